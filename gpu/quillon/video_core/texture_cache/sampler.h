#pragma once

// Samplers: one guest sampler descriptor, with the draw's depth-compare flag and extra LOD
// bias, as one Vulkan sampler. A process-wide forced anisotropy level (the menu's
// anisotropic-filtering setting) raises the anisotropy of linearly filtered samplers.

#include <array>
#include <optional>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/target_regs.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

/// The forced anisotropy level (0 and 1: not forced).
s32 ForcedAnisotropy();
void SetForcedAnisotropy(s32 level);

/// What the sampler's create-info depends on besides the descriptor.
struct SamplerCaps {
    bool sampler_anisotropy = false;   ///< the samplerAnisotropy feature is enabled
    f32 max_sampler_anisotropy = 1.0f; ///< device limit
    f32 max_sampler_lod_bias = 0.0f;   ///< device limit
    bool custom_border_color = false;  ///< VK_EXT_custom_border_color is enabled
};

struct SamplerBuild {
    vk::SamplerCreateInfo ci{};
    /// The colour of a custom border, chained when set.
    std::optional<std::array<f32, 4>> custom_border;
    /// The custom border colour was asked for without the extension (opaque black instead).
    bool border_fallback = false;
};

/// The sampler's create-info. `read_border` reads the 16-byte entry at a guest address into
/// the array and returns whether it could (an unreadable entry gives transparent black).
SamplerBuild BuildSampler(const SamplerCaps& caps, const AmdGpu::Sampler& sampler,
                          AmdGpu::BorderColorBuffer border_color_base, bool depth_compare,
                          f32 extra_lod_bias, bool (*read_border)(u64, std::array<f32, 4>&));

/// Reads a border-colour entry through the guest memory's backing store.
bool ReadGuestBorderColor(u64 address, std::array<f32, 4>& color);

class Sampler {
public:
    Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
            AmdGpu::BorderColorBuffer border_color_base, bool depth_compare, f32 extra_lod_bias);
    ~Sampler();

    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;
    Sampler(Sampler&& other) noexcept;
    Sampler& operator=(Sampler&& other) noexcept;

    vk::Sampler Handle() const {
        return handle;
    }

    /// The LRU item of the sampler cache.
    u64 lru_id = 0;

private:
    vk::Device device{};
    vk::Sampler handle{};
};

/// The caps of a device.
SamplerCaps SamplerCapsOf(const Vulkan::Instance& instance);

} // namespace VideoCore
