/*
 * Turns one guest sampler descriptor into a Vulkan sampler. BuildSampler depends only on its
 * arguments (device caps, descriptor, depth-compare flag, extra LOD bias and a border-colour
 * reader), so it can run without a device. The Sampler constructor feeds it the device's caps and
 * ReadGuestBorderColor, chains a custom border-colour structure when the build carries one, and
 * creates the handle. The forced anisotropy level is a process-wide relaxed atomic, so a change
 * reaches only samplers built afterwards. A Sampler owns its handle: moves hand it over and leave
 * the source null, and the destructor destroys it.
 */
#include "video_core/texture_cache/sampler.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "common/assert.h"
#include "common/log.h"
#include "runtime/memory.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VideoCore {

namespace {
// Relaxed ordering is enough because the level is a lone setting; nothing else is published with
// it.
std::atomic<s32> forced_anisotropy{0};
} // namespace

s32 ForcedAnisotropy() {
    return forced_anisotropy.load(std::memory_order_relaxed);
}

void SetForcedAnisotropy(s32 level) {
    forced_anisotropy.store(level, std::memory_order_relaxed);
}

bool ReadGuestBorderColor(u64 address, std::array<f32, 4>& color) {
    // Reads four floats (16 bytes). Only a return of 1 counts as success; any other result makes
    // BuildSampler use transparent black.
    return runtime_memory_read_backing(address, color.data(), sizeof(color)) == 1;
}

SamplerCaps SamplerCapsOf(const Vulkan::Instance& instance) {
    return SamplerCaps{
        .sampler_anisotropy = instance.GetEnabledCoreFeatures().samplerAnisotropy != VK_FALSE,
        .max_sampler_anisotropy = instance.GetLimits().maxSamplerAnisotropy,
        .max_sampler_lod_bias = instance.GetLimits().maxSamplerLodBias,
        .custom_border_color = instance.GetExtensionFlags().has_ext_custom_border_color,
    };
}

SamplerBuild BuildSampler(const SamplerCaps& caps, const AmdGpu::Sampler& sampler,
                          AmdGpu::BorderColorBuffer border_color_base, bool depth_compare,
                          f32 extra_lod_bias, bool (*read_border)(u64, std::array<f32, 4>&)) {
    using namespace Vulkan::LiverpoolToVK;
    SamplerBuild out;
    const s32 forced = ForcedAnisotropy();
    // Forcing skips depth-compare samplers and needs a level of at least 2 and a minification
    // filter that maps to linear. For example, forced 16 with a linear descriptor whose filters
    // are below 2 still enables anisotropy.
    const bool forced_applies =
        !depth_compare && forced >= 2 && Filter(sampler.xy_min_filter) == vk::Filter::eLinear;
    // Filter values of 2 and above are the descriptor's own anisotropic modes.
    const bool asks_aniso = sampler.xy_mag_filter >= 2 || sampler.xy_min_filter >= 2;
    // Without the device feature anisotropy stays off whatever is asked, and maxAnisotropy stays
    // 1.
    const bool aniso = (forced_applies || asks_aniso) && caps.sampler_anisotropy;
    f32 max_aniso = 1.0f;
    if (aniso) {
        const f32 forced_level = forced_applies ? static_cast<f32>(forced) : 1.0f;
        const f32 own_level = asks_aniso ? sampler.MaxAniso() : 1.0f;
        // The larger of the two levels, capped by the device: forced 8 with descriptor 4 gives 8,
        // or 4 on a device whose maximum is 4.
        max_aniso = std::min(caps.max_sampler_anisotropy, std::max(forced_level, own_level));
    }

    vk::BorderColor border = BorderColor(sampler.border_color_type);
    if (border == vk::BorderColor::eFloatCustomEXT) {
        if (caps.custom_border_color) {
            std::array<f32, 4> color{};
            // Entries are 16 bytes apart, so border_color_ptr 3 reads at base + 48.
            const u64 address = border_color_base.Address() + 16ull * sampler.border_color_ptr;
            // A null reader is handled like an unreadable entry.
            if (read_border == nullptr || !read_border(address, color)) {
                LOG_WARNING("Render.Vulkan",
                            "Border colour table entry at {:#x} is not mapped; using transparent "
                            "black",
                            address);
                color = {};
            }
            out.custom_border = color;
        } else {
            LOG_WARNING("Render.Vulkan", "Custom border color is not supported, falling back to "
                                         "black");
            out.border_fallback = true;
            border = vk::BorderColor::eFloatOpaqueBlack;
        }
    }

    // 14-bit signed LOD bias with 8 fraction bits.
    const s32 raw_bias = static_cast<s32>(static_cast<u32>(sampler.lod_bias) << 18) >> 18;
    // Example: a raw field of 0x3F00 sign-extends to -256, which is -1.0 before the extra bias is
    // added; the sum is then clamped to the device limit.
    const f32 bias = static_cast<f32>(raw_bias) / 256.0f + extra_lod_bias;
    // Minimum and maximum LOD are in 1/256 units, so 512 becomes 2.0.
    out.ci = vk::SamplerCreateInfo{
        .magFilter = Filter(sampler.xy_mag_filter),
        .minFilter = Filter(sampler.xy_min_filter),
        .mipmapMode = MipFilter(sampler.mip_filter),
        .addressModeU = ClampMode(sampler.clamp_x),
        .addressModeV = ClampMode(sampler.clamp_y),
        .addressModeW = ClampMode(sampler.clamp_z),
        .mipLodBias = std::clamp(bias, -caps.max_sampler_lod_bias, caps.max_sampler_lod_bias),
        .anisotropyEnable = aniso ? VK_TRUE : VK_FALSE,
        .maxAnisotropy = max_aniso,
        .compareEnable = depth_compare ? VK_TRUE : VK_FALSE,
        .compareOp = DepthCompare(sampler.depth_compare_func),
        .minLod = static_cast<f32>(sampler.min_lod) / 256.0f,
        // A descriptor whose maximum lies below its minimum would be an invalid sampler:
        // it samples the minimum level.
        .maxLod = static_cast<f32>(std::max(sampler.max_lod, sampler.min_lod)) / 256.0f,
        .borderColor = border,
        .unnormalizedCoordinates = VK_FALSE,
    };
    return out;
}

Sampler::Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
                 AmdGpu::BorderColorBuffer border_color_base, bool depth_compare,
                 f32 extra_lod_bias)
    : device{instance.GetDevice()} {
    const SamplerBuild build = BuildSampler(SamplerCapsOf(instance), sampler, border_color_base,
                                            depth_compare, extra_lod_bias, &ReadGuestBorderColor);
    // Declared in the constructor's scope so that the pNext pointer in ci stays valid through
    // createSampler.
    vk::SamplerCustomBorderColorCreateInfoEXT custom{};
    vk::SamplerCreateInfo ci = build.ci;
    if (build.custom_border) {
        std::memcpy(custom.customBorderColor.float32.data(), build.custom_border->data(),
                    sizeof(f32) * 4);
        // The colour is given as four 32-bit floats, which matches how BuildSampler filled it.
        custom.format = vk::Format::eR32G32B32A32Sfloat;
        ci.pNext = &custom;
    }
    auto [result, created] = device.createSampler(ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create sampler: {}",
               vk::to_string(result));
    handle = created;
}

Sampler::~Sampler() {
    // A moved-from sampler holds a null handle and destroys nothing.
    if (handle) {
        device.destroySampler(handle);
    }
}

Sampler::Sampler(Sampler&& other) noexcept
    : lru_id{other.lru_id}, device{other.device}, handle{std::exchange(other.handle, {})} {}

Sampler& Sampler::operator=(Sampler&& other) noexcept {
    if (this != &other) {
        // The old handle is destroyed with this object's device before the other's device is taken
        // over.
        if (handle) {
            device.destroySampler(handle);
        }
        lru_id = other.lru_id;
        device = other.device;
        handle = std::exchange(other.handle, {});
    }
    return *this;
}

} // namespace VideoCore
