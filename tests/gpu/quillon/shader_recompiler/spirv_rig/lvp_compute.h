#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "common/types.h"

namespace Kv8Test {

/// A minimal Vulkan compute runner on the software device (lavapipe): runs one SPIR-V compute
/// module over storage buffers bound at set 0, bindings 0..n-1, and reads them back. The
/// validation layer is on when installed; an error it reports fails the run.
class LvpCompute {
public:
    ~LvpCompute();

    /// The process-wide runner, or null when no Vulkan device is available (`Error()` tells why).
    static LvpCompute* Get();
    static const std::string& InitError();

    /// Runs `spirv` (entry point "main") with `groups_x` workgroups. Every buffer is uploaded
    /// before and read back after the dispatch. `push` (up to 128 bytes) fills the push
    /// constants. Returns false with a message in `error` when Vulkan reports a failure.
    /// `prepare`, when given, sees the buffers' device addresses before the upload and may
    /// change their contents (tables of device addresses).
    using PrepareFn =
        std::function<void(std::span<const u64> addresses, std::vector<std::vector<u32>>& buffers)>;
    bool Run(std::span<const u32> spirv, std::vector<std::vector<u32>>& buffers, u32 groups_x,
             std::span<const u8> push = {}, std::string* error = nullptr,
             const PrepareFn& prepare = {});

    /// An image bound after the buffers (one binding each, in order): sampled, or storage (read
    /// back after the dispatch into `data`). `data` holds the texels of every layer, tightly
    /// packed, layer after layer.
    struct Image {
        VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
        u32 width = 1;
        u32 height = 1;
        u32 layers = 1;
        u32 texel_bytes = 4;
        VkImageViewType view_type = VK_IMAGE_VIEW_TYPE_2D;
        bool storage = false;
        std::vector<u8> data;
        /// Levels of a 2D image; `data` then holds level after level (each at its own size).
        u32 levels = 1;
        /// Bound as an array of single-level views, one descriptor per level, as the host binds
        /// images whose shaders choose a level at run time.
        bool per_level = false;
        /// Not an image of its own: another binding of image `same_as` (an earlier entry),
        /// whose data it shares (its format, size and data are not read).
        s32 same_as = -1;
    };
    /// A sampler bound after the images.
    struct Sampler {
        VkFilter filter = VK_FILTER_NEAREST;
        VkSamplerAddressMode address_mode = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    };
    bool RunWithImages(std::span<const u32> spirv, std::vector<std::vector<u32>>& buffers,
                       std::vector<Image>& images, const std::vector<Sampler>& samplers,
                       u32 groups_x, std::span<const u8> push = {}, std::string* error = nullptr);

    [[nodiscard]] const std::string& DeviceName() const;
    /// The validation layer is on (its errors fail `Run`).
    [[nodiscard]] bool HasValidation() const;
    /// Device features the emitted shaders may use.
    [[nodiscard]] bool HasBufferFloatMinMax() const;
    [[nodiscard]] bool HasShaderClock() const;

    /// The device for tests that record their own work (graphics). `TakeValidationErrors`
    /// returns what the validation layer reported since the last call.
    struct Native {
        VkPhysicalDevice physical;
        VkDevice device;
        VkQueue queue;
        u32 queue_family;
    };
    [[nodiscard]] Native GetNative() const;
    /// A memory type with all of `flags` among `type_bits`, or ~0.
    [[nodiscard]] u32 FindMemoryType(u32 type_bits, VkMemoryPropertyFlags flags) const;
    std::string TakeValidationErrors();

private:
    LvpCompute();
    bool RunImpl(std::span<const u32> spirv, std::vector<std::vector<u32>>& buffers,
                 std::vector<Image>& images, const std::vector<Sampler>& samplers, u32 groups_x,
                 std::span<const u8> push, std::string* error, const PrepareFn& prepare);
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace Kv8Test
