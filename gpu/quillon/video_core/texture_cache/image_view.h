#pragma once

// Views of host images: the description of a view (made from an image descriptor and the
// shader's use of it, or from colour or depth target registers), which is also the key under
// which a backing image keeps its views, and the Vulkan view itself.

#include <atomic>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/target_regs.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace Shader {
struct ImageResource;
}

namespace VideoCore {

struct Image;
struct ImageInfo;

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

struct ImageViewInfo {
    ImageViewInfo() = default;
    /// A sampled or storage image as the shader uses it.
    ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc) noexcept;
    /// A colour target.
    explicit ImageViewInfo(const AmdGpu::ColorBuffer& col_buffer) noexcept;
    /// A depth target.
    ImageViewInfo(const AmdGpu::DepthBuffer& depth_buffer, AmdGpu::DepthView view,
                  AmdGpu::DepthControl ctl) noexcept;

    /// The image-resource form from the resource's three flags (what it reads of the resource).
    static ImageViewInfo FromDescriptor(const AmdGpu::Image& image, bool is_depth, bool is_array,
                                        bool is_written) noexcept;

    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    SubresourceRange range;
    vk::ComponentMapping mapping{};
    u32 min_lod = 0; ///< unsigned 4.8 fixed point; 0 means none
    bool is_storage = false;

    bool operator==(const ImageViewInfo&) const = default;
};

/// What the view's create-info is built from (everything else is read from the image).
struct ImageViewBuildInput {
    ImageViewInfo info;   ///< as asked
    u32 image_levels = 1; ///< the host image description's counts
    u32 image_layers = 1;
    vk::Format pixel_format = vk::Format::eUndefined;
    vk::ImageAspectFlags aspect_mask = vk::ImageAspectFlagBits::eColor;
    vk::ImageUsageFlags usage{}; ///< of the current backing (HD usage for an HD one)
    bool hd = false;             ///< the current backing holds an HD replacement
    u32 hd_mips = 1;
    vk::Format hd_format = vk::Format::eUndefined;
    bool min_lod_extension = false; ///< VK_EXT_image_view_min_lod is enabled
};

/// The pieces of a view's create-info, before the device's format substitution.
struct ImageViewBuild {
    ImageViewInfo clamped; ///< the description with its range clamped
    bool was_clamped = false;
    vk::ImageViewType view_type{};
    vk::Format format{}; ///< before Instance::GetSupportedFormat
    vk::ImageAspectFlags aspect{};
    u32 base_level = 0;
    u32 levels = 1; ///< Vulkan level count (all HD mips when they apply)
    u32 base_layer = 0;
    u32 layers = 1;
    vk::ImageUsageFlags usage{};
    bool has_min_lod = false; ///< chain a minimum-LOD structure
    f32 min_lod = 0.0f;
};

/// Reconciles a view description with the image (clamps, aspects, format swaps, usage).
ImageViewBuild BuildImageView(const ImageViewBuildInput& input);

struct ImageView {
    ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info, const Image& image);
    ~ImageView();

    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;
    ImageView(ImageView&& other) noexcept;
    ImageView& operator=(ImageView&&) = delete;

    /// Clamp messages printed so far (the first 32 of the process are printed).
    static std::atomic<u32> reported;

    ImageViewInfo info;
    vk::ImageView image_view{};
    vk::Device device{};
};

/// The Vulkan view type of a view's guest type; Cube and other types are unreachable.
vk::ImageViewType ConvertImageViewType(AmdGpu::ImageType type);
/// Whether a view of `view_type` may be made of an image of `image_type`.
bool IsViewTypeCompatible(AmdGpu::ImageType view_type, AmdGpu::ImageType image_type);

} // namespace VideoCore
