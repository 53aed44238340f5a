/*
 * Supplies what the FSR 4 runtime tests build on: a Vulkan instance and its device, SPIR-V and
 * blob files read from the build's asset directory, a Runtime that owns the context memory, and a
 * 2D device Image with a host buffer. V07Assets reads one preset and tier into sixteen shader
 * slots and two blobs. Fill then points a create info at that storage, so the assets must outlive
 * context creation. Runtime creates the context in its own memory and destroys it on scope exit.
 * Half and ToHalf convert between 16-bit floats and float to prepare and check image data.
 */
#pragma once

// Shared pieces of the FSR 4 tests on lavapipe: the build's asset files, runtime contexts over
// the shared test device, and images with upload and read-back.

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/gpu/quillon/video_core/renderer_vulkan/vk_test_common.h"
#include "video_core/renderer_vulkan/fsr4/fsr4_vk.h"

namespace Fsr4Test {

// With KV8_FSR4_TEST_NO_VALIDATION defined, a separate instance is built on first call and kept
// for the whole process. Otherwise every caller gets the shared test instance, so all images and
// contexts live on one device.
inline Vulkan::Instance& Instance() {
#ifdef KV8_FSR4_TEST_NO_VALIDATION
    // Programs that watch the process's own allocations run without the layer (its message
    // callback formats text in this program).
    static Vulkan::Instance instance{-1, false};
    return instance;
#else
    return VkTest::SharedInstance();
#endif
}

inline VkDevice Device() {
    return static_cast<VkDevice>(Instance().GetDevice());
}

inline VkPhysicalDevice Physical() {
    return static_cast<VkPhysicalDevice>(Instance().GetPhysicalDevice());
}

// Returns the file as 32-bit words. A length that is not a multiple of four is padded with zero
// bytes because the vector is zero-filled before the copy; for example, 10 bytes give 3 words with
// the last two bytes zero. A missing or empty file records a failure and returns an empty vector.
inline std::vector<uint32_t> ReadWords(const std::string& path) {
    std::ifstream f{path, std::ios::binary};
    std::vector<char> bytes{std::istreambuf_iterator<char>(f), {}};
    EXPECT_FALSE(bytes.empty()) << path;
    std::vector<uint32_t> words((bytes.size() + 3) / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

// A missing file gives an empty vector and records no failure, so Fill then passes a null pointer
// and size zero.
inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream f{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(f), {}};
}

inline std::string AssetRoot() {
    return KV8_FSR4_ASSET_ROOT;
}

/// The v07 assets of one preset and tier, as the front end loads them.
struct V07Assets {
    // Slot 0 holds the pre-pass, 1 to 12 the model passes, 13 the post-pass, 14 sharpen and 15
    // auto-exposure. Only the model passes get their own entry names; the loop below gives the
    // rest "main". The preset picks both blobs, while the tier changes only the per-preset shader
    // file names.
    explicit V07Assets(const std::string& preset = "quality", const std::string& tier = "1080") {
        std::string dir = AssetRoot();
        dir.append("/fsr4_shaders/");
        std::string base = dir;
        base.append("fsr4_model_v07_i8_").append(preset).append("_").append(tier).append("_");
        shaders[0] = ReadWords(base + "pre.spv");
        for (int n = 1; n <= 12; ++n) {
            shaders[n] = ReadWords(base + "pass" + std::to_string(n) + ".spv");
            entries[n] = "fsr4_model_v07_i8_pass" + std::to_string(n);
        }
        shaders[13] = ReadWords(base + "post.spv");
        shaders[14] = ReadWords(dir + "rcas.spv");
        shaders[15] = ReadWords(dir + "spd_auto_exposure.spv");
        initializer = ReadBytes(dir + "fsr4_model_v07_i8_" + preset + "_initializers.bin");
        weights = ReadBytes(dir + "fsr4_model_v07_i8_" + preset + "_pre_weights.bin");
        for (int s = 0; s < 16; ++s) {
            if (entries[s].empty()) {
                entries[s] = "main";
            }
        }
    }
    // Sizes are in bytes, four per word. An empty slot gives a null pointer and size zero, which
    // the runtime treats as an absent shader. Code and entry names point into this object, so it
    // must stay alive and unchanged while info is in use.
    void Fill(Fsr4VkCreateInfo& info) const {
        for (int s = 0; s < 16; ++s) {
            info.shaders[s] = {shaders[s].empty() ? nullptr : shaders[s].data(),
                               shaders[s].size() * 4, entries[s].c_str()};
        }
        info.initializer = {initializer.empty() ? nullptr : initializer.data(), initializer.size()};
        info.prePassWeights = {weights.empty() ? nullptr : weights.data(), weights.size()};
    }
    // Indexed by shader slot 0 to 15, in the same order as info.shaders.
    std::vector<uint32_t> shaders[16];
    std::string entries[16];
    std::vector<uint8_t> initializer;
    std::vector<uint8_t> weights;
};

/// A runtime context over the shared device.
struct Runtime {
    // The context is created inside memory, which this object owns. result keeps the creation
    // code, and iface.context stays null on failure. With no assets, every shader slot and blob is
    // left empty.
    explicit Runtime(const V07Assets* assets = nullptr,
                     size_t memory_size = FSR4_CONTEXT_MEMORY_SIZE)
        : memory(memory_size) {
        Fsr4VkCreateInfo info{};
        info.device = Device();
        info.physicalDevice = Physical();
        if (assets != nullptr) {
            assets->Fill(info);
        }
        info.contextMemory = {memory.data(), memory.size()};
        result = ffxFsr4VkCreateContext(&info, &iface);
    }
    // The destructor body runs before the members are released, so the context is destroyed while
    // its memory still exists.
    ~Runtime() {
        if (iface.context != nullptr) {
            ffxFsr4VkDestroyContext(iface.context);
        }
    }
    // A copy would own a second buffer while its iface still held the first context pointer, and
    // both destructors would destroy that context.
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::vector<uint8_t> memory;
    Fsr4BackendInterface iface{};
    VkResult result = VK_ERROR_UNKNOWN;
};

/// A device image in the general layout, with a host buffer for uploads and read-backs.
struct Image {
    // The host buffer is width × height × texel_bytes computed in 64 bits, for example 4×4×4 = 64
    // bytes. texel_bytes must match format for Upload and Download to cover the image. The
    // constructor moves the image from undefined to general in its own submission, so every later
    // barrier can start from general.
    Image(vk::Format format_, u32 width_, u32 height_, u32 texel_bytes)
        : format{format_}, width{width_}, height{height_}, host{Instance(), u64{width_} * height_ *
                                                                                texel_bytes} {
        Vulkan::Check(Instance().GetAllocator().CreateImage(
            vk::ImageCreateInfo{.imageType = vk::ImageType::e2D,
                                .format = format,
                                .extent = {width, height, 1},
                                .mipLevels = 1,
                                .arrayLayers = 1,
                                .samples = vk::SampleCountFlagBits::e1,
                                .tiling = vk::ImageTiling::eOptimal,
                                .usage = vk::ImageUsageFlagBits::eSampled |
                                         vk::ImageUsageFlagBits::eStorage |
                                         vk::ImageUsageFlagBits::eTransferDst |
                                         vk::ImageUsageFlagBits::eTransferSrc,
                                .initialLayout = vk::ImageLayout::eUndefined},
            Vulkan::AllocationCreateInfo{}, image, allocation));
        auto [r, v] = Instance().GetDevice().createImageView(vk::ImageViewCreateInfo{
            .image = image,
            .viewType = vk::ImageViewType::e2D,
            .format = format,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
        Vulkan::Check(r);
        view = v;
        VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) { ToGeneral(cmd, true); });
    }
    ~Image() {
        // The view is destroyed before the image it refers to.
        Instance().GetDevice().destroyImageView(view);
        Instance().GetAllocator().DestroyImage(image, allocation);
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // Orders all commands and all memory reads and writes on both sides. That is broad, but it
    // lets any recorded use of the image come before or after without a finer barrier.
    void Barrier(vk::CommandBuffer cmd, vk::ImageLayout from, vk::ImageLayout to) const {
        const vk::ImageMemoryBarrier2 b{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite | vk::AccessFlagBits2::eMemoryRead,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstAccessMask = vk::AccessFlagBits2::eMemoryWrite | vk::AccessFlagBits2::eMemoryRead,
            .oldLayout = from,
            .newLayout = to,
            .image = image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
    }
    void ToGeneral(vk::CommandBuffer cmd, bool first) const {
        // With first set, the undefined contents are discarded; later calls act only as an
        // execution and memory barrier.
        Barrier(cmd, first ? vk::ImageLayout::eUndefined : vk::ImageLayout::eGeneral,
                vk::ImageLayout::eGeneral);
    }
    /// Copies the host buffer into the image (general layout before and after).
    void Upload(vk::CommandBuffer cmd) const {
        // The whole host buffer goes to mip 0, layer 0, packed tightly because the region leaves
        // row length and image height at zero. host must be filled and cmd submitted before the
        // image holds the data.
        Barrier(cmd, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferDstOptimal);
        const vk::BufferImageCopy region{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {width, height, 1}};
        cmd.copyBufferToImage(host.buffer, image, vk::ImageLayout::eTransferDstOptimal, region);
        Barrier(cmd, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
    }
    void Download(vk::CommandBuffer cmd) const {
        // The reverse of Upload: host holds the texels only once cmd has been submitted and has
        // finished.
        Barrier(cmd, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal);
        const vk::BufferImageCopy region{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {width, height, 1}};
        cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, host.buffer, region);
        Barrier(cmd, vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral);
    }
    /// The external state the front end announces for its images.
    Fsr4ExternalImageState State(bool output) const {
        // Both the first and the second layout, stage and access groups are general layout at the
        // compute stage with read access. Only the last access adds write, and only for output
        // images.
        return {sizeof(Fsr4ExternalImageState),
                static_cast<VkImage>(image),
                static_cast<VkImageView>(view),
                VK_IMAGE_LAYOUT_GENERAL,
                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                VK_ACCESS_SHADER_READ_BIT,
                VK_IMAGE_LAYOUT_GENERAL,
                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                static_cast<VkAccessFlags>(output ? VK_ACCESS_SHADER_READ_BIT |
                                                        VK_ACCESS_SHADER_WRITE_BIT
                                                  : VK_ACCESS_SHADER_READ_BIT)};
    }
    FfxApiResource Resource(uint32_t surface_format, uint32_t state) const {
        FfxApiResource r{};
        // The view, not the image, is passed as the resource, since registration looks up external
        // states by view. The description has type 2 with a depth and mip count of 1.
        r.resource = static_cast<void*>(static_cast<VkImageView>(view));
        r.description = {2, surface_format, width, height, 1, 1, 0, 0};
        r.state = state;
        return r;
    }

    vk::Format format;
    u32 width;
    u32 height;
    VkTest::HostBuffer host;
    vk::Image image{};
    vk::ImageView view{};
    Vulkan::Allocation* allocation = nullptr;
};

/// Reads one 16-bit float.
inline float Half(uint16_t h) {
    // Bit 15 is the sign, bits 10 to 14 the exponent and bits 0 to 9 the mantissa.
    const uint32_t sign = (h >> 15) & 1;
    const uint32_t exp = (h >> 10) & 31;
    const uint32_t man = h & 1023;
    float v;
    if (exp == 0) {
        // Exponent 0 is subnormal: man / 1024 × 2^-14, so man 512 gives 2^-15.
        v = static_cast<float>(man) / 1024.0f / 16384.0f;
    } else if (exp == 31) {
        v = man != 0 ? NAN : INFINITY;
    } else {
        // For example, 0x3C00 has exp 15 and man 0, which gives 1.0.
        v = (1.0f + static_cast<float>(man) / 1024.0f) *
            std::ldexp(1.0f, static_cast<int>(exp) - 15);
    }
    return sign ? -v : v;
}

/// Writes one 16-bit float (round to nearest, finite values of the test range).
inline uint16_t ToHalf(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000u;
    // Rebias from 127 to 15: 1.0f has exponent field 127, which gives 15, and man 0, so the result
    // is 0x3C00. Values that would be half subnormals flush to signed zero, and exponents of 31 or
    // more become infinity.
    const int exp = static_cast<int>((x >> 23) & 0xFF) - 127 + 15;
    uint32_t man = x & 0x7FFFFFu;
    if (exp <= 0) {
        return static_cast<uint16_t>(sign);
    }
    if (exp >= 31) {
        return static_cast<uint16_t>(sign | 0x7C00u);
    }
    uint32_t h = sign | (static_cast<uint32_t>(exp) << 10) | (man >> 13);
    // Bit 12 is the first mantissa bit dropped. When it is set the result rounds up, and a carry
    // out of the ten mantissa bits moves into the exponent, so an all-ones mantissa becomes the
    // next power of two.
    if ((man >> 12) & 1) {
        ++h;
    }
    return static_cast<uint16_t>(h);
}

} // namespace Fsr4Test
