#pragma once

// Host images: the GPU-side copy of one guest surface, with its backing images.
//
// This is the transfer runtime's stand-in for the texture cache's host image: it has the members
// and operations the runtime uses (flags, description, aspect, supported samples, usage and
// format features, backing images with their layout states, GetBarriers, UniqueImage) and
// creates its native backing image as the texture cache does. Views, page tracking, hashes and
// the other texture-cache fields are not here. The texture cache's own Image replaces this file.

#include <atomic>
#include <deque>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
class Instance;
class Runtime;
} // namespace Vulkan

namespace VideoCore {

struct SubresourceBase {
    u32 level = 0;
    u32 layer = 0;
    bool operator==(const SubresourceBase&) const = default;
};

struct SubresourceExtent {
    u32 levels = 1;
    u32 layers = 1;
    bool operator==(const SubresourceExtent&) const = default;
};

/// Mips [base.level, base.level + extent.levels) of layers [base.layer, + extent.layers).
struct SubresourceRange {
    SubresourceBase base;
    SubresourceExtent extent;
    bool operator==(const SubresourceRange&) const = default;
};

/// The image state bits.
enum ImageFlagBits : u32 {
    MaybeCpuDirty = 0x01,
    CpuDirty = 0x02,
    GpuDirty = 0x04,
    Dirty = 0x07,
    GpuModified = 0x08,
    Registered = 0x40,
    Picked = 0x80,
};

/// The barriers collected for one pipeline-barrier command.
using ImageBarrierList = boost::container::small_vector<vk::ImageMemoryBarrier2, 32>;

/// One Vulkan image with its device memory. Move-only; empty until Create.
class UniqueImage {
public:
    UniqueImage() = default;
    UniqueImage(vk::Device device, Vulkan::Allocator& allocator);
    ~UniqueImage();

    UniqueImage(const UniqueImage&) = delete;
    UniqueImage& operator=(const UniqueImage&) = delete;
    UniqueImage(UniqueImage&& other) noexcept;
    UniqueImage& operator=(UniqueImage&& other) noexcept;

    /// Creates the image and its memory; stops the process on failure or when the handle
    /// already holds an image.
    void Create(const vk::ImageCreateInfo& ci);
    void Destroy();

    operator vk::Image() const {
        return image;
    }

    vk::Device device{};
    Vulkan::Allocator* allocator = nullptr;
    Vulkan::Allocation* allocation = nullptr;
    vk::Image image{};
    vk::ImageCreateInfo image_ci{};
    u64 allocation_size = 0;
};

struct Image {
    struct State {
        vk::PipelineStageFlags2 pl_stage = vk::PipelineStageFlagBits2::eAllCommands;
        vk::AccessFlags2 access_mask = vk::AccessFlagBits2::eNone;
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    };

    struct BackingImage {
        UniqueImage image;
        State state{};
        std::vector<State> subresource_states;
        u32 last_view = 0;
        u32 num_samples = 0;
        bool is_hd = false;
        vk::Format hd_format = vk::Format::eUndefined;
        vk::ImageUsageFlags hd_usage{};
        vk::FormatFeatureFlags2 hd_format_features{};
        u32 hd_width = 0;
        u32 hd_height = 0;
        u32 hd_mips = 1;
        u64 hd_bytes = 0;
    };

    Image(const Vulkan::Instance& instance, Vulkan::Runtime& runtime, const ImageInfo& info);
    ~Image();

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    /// Appends the barriers that move the current backing (the whole image, or the named
    /// subresources) to the new use, and records the new use.
    void GetBarriers(ImageBarrierList& barriers, vk::ImageLayout dst_layout,
                     vk::AccessFlags2 dst_access, vk::PipelineStageFlags2 dst_stage,
                     std::optional<SubresourceRange> range = std::nullopt);

    static std::atomic<u64> global_image_uid;

    u32 flags = Dirty;
    u64 guest_address = 0;
    u64 guest_address_end = 0;
    BackingImage* backing = nullptr;
    u64 uid = 0;
    ImageInfo info;
    Vulkan::Runtime* runtime = nullptr;
    vk::ImageAspectFlags aspect_mask = vk::ImageAspectFlagBits::eColor;
    vk::SampleCountFlags supported_samples = vk::SampleCountFlagBits::e1;
    vk::ImageUsageFlags usage_flags{};
    vk::FormatFeatureFlags2 format_features{};
    std::deque<BackingImage> backing_images;
    /// The scene targets made a proxy for some level of this image.
    bool has_scene_proxy = false;
    /// How the current draw uses the image (ImageBindingBits); cleared after each draw.
    u32 binding = 0;
    /// The render-target uses the image has had (ImageTargetBits).
    u32 target_usage = 0;
    /// How shaders have bound the image (ImageSampledBits).
    u32 sampled = 0;
    /// The texture cache's tick at the image's last use.
    u64 tick_accessed_last = 0;
};

/// Bits of Image::binding: the current draw's use of the image.
enum ImageBindingBits : u32 {
    BindingBound = 1u << 0,        ///< bound as a shader resource by the current draw
    BindingRenderTarget = 1u << 1, ///< a render target of the current draw
    BindingRebind = 1u << 2,       ///< replaced while bound: look it up again
    BindingWritten = 1u << 3,      ///< bound again in the same draw by a resource that writes it
};

/// Bits of Image::target_usage.
enum ImageTargetBits : u32 {
    TargetColor = 1u << 0,
    TargetDepth = 1u << 1,
};

/// Bits of Image::sampled.
enum ImageSampledBits : u32 {
    SampledRead = 1u << 0,
    SampledStorage = 1u << 1,
};

/// The Vulkan image type of a guest image type; other types are an unreachable state.
vk::ImageType ConvertImageType(AmdGpu::ImageType type);

} // namespace VideoCore
