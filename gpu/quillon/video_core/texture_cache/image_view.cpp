/*
 * Turns descriptor and render-target state into view descriptions, then into Vulkan image views
 * over a cached image. The ImageViewInfo constructors record format, type, swizzle and subresource
 * range. BuildImageView, with no Vulkan calls, clamps that range to the image and picks usage,
 * levels, min LOD, format and aspect, including for backings flagged is_hd. The ImageView
 * constructor feeds it the image's state, then creates and names the view. ImageView owns its
 * handle: a move takes it and the destructor frees it.
 */
#include "video_core/texture_cache/image_view.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/liverpool_to_vk_formats.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_utils.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

namespace {

using AmdGpu::ImageType;
using F = vk::Format;

// Used only in the incompatible-type log message; an unlisted value yields an empty string.
std::string_view ImageTypeName(ImageType type) {
    switch (type) {
    case ImageType::Invalid:
        return "Invalid";
    case ImageType::Color1D:
        return "Color1D";
    case ImageType::Color2D:
        return "Color2D";
    case ImageType::Color3D:
        return "Color3D";
    case ImageType::Cube:
        return "Cube";
    case ImageType::Color1DArray:
        return "Color1DArray";
    case ImageType::Color2DArray:
        return "Color2DArray";
    case ImageType::Color2DMsaa:
        return "Color2DMsaa";
    case ImageType::Color2DMsaaArray:
        return "Color2DMsaaArray";
    }
    return "";
}

// Canonicalises the data format before the lookup, in the same order ImageInfo's constructors use,
// so view and image formats are derived alike.
vk::Format TranslateFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format) {
    return Vulkan::LiverpoolToVK::SurfaceFormat(AmdGpu::CanonicalDataFormat(data_format),
                                                num_format);
}

// Used for storage views. It maps the listed 8-bit sRGB formats to their UNORM counterparts with
// the same layout; other formats pass through.
vk::Format UnormOfSrgb(vk::Format format) {
    switch (format) {
    case F::eR8Srgb:
        return F::eR8Unorm;
    case F::eR8G8Srgb:
        return F::eR8G8Unorm;
    case F::eR8G8B8A8Srgb:
        return F::eR8G8B8A8Unorm;
    case F::eB8G8R8A8Srgb:
        return F::eB8G8R8A8Unorm;
    case F::eA8B8G8R8SrgbPack32:
        return F::eA8B8G8R8UnormPack32;
    default:
        return format;
    }
}

// Chooses between the sRGB and UNORM BC7 format for HD views. It is true only for the listed
// formats, so R8 and R8G8 sRGB count as UNORM.
bool IsSrgbForHd(vk::Format format) {
    switch (format) {
    case F::eR8G8B8A8Srgb:
    case F::eB8G8R8A8Srgb:
    case F::eA8B8G8R8SrgbPack32:
    case F::eBc1RgbaSrgbBlock:
    case F::eBc2SrgbBlock:
    case F::eBc3SrgbBlock:
        return true;
    default:
        return false;
    }
}

} // namespace

// Written views swap sRGB for UNORM at the number-format level and keep an identity swizzle, since
// Vulkan requires identity swizzles on storage views.
ImageViewInfo ImageViewInfo::FromDescriptor(const AmdGpu::Image& image, bool is_depth,
                                            bool is_array, bool is_written) noexcept {
    ImageViewInfo view;
    view.is_storage = is_written;

    AmdGpu::NumberFormat num_format = image.GetNumberFmt();
    if (num_format == AmdGpu::NumberFormat::Srgb && view.is_storage) {
        num_format = AmdGpu::NumberFormat::Unorm;
    }
    view.format = TranslateFormat(image.GetDataFmt(), num_format);
    if (is_depth) {
        view.format = Vulkan::LiverpoolToVK::PromoteFormatToDepth(view.format);
    }

    const ImageType type = image.GetType();
    const u32 base_level = static_cast<u32>(image.base_level);
    const u32 last_level = static_cast<u32>(image.last_level);
    const u32 base_array = static_cast<u32>(image.base_array);
    const u32 last_array = static_cast<u32>(image.last_array);
    view.range.base.level = base_level;

    // The whole image's layer count as ImageInfo computes it: cubes count 6 faces each, pow2
    // padding rounds arrays up, and 3D images have one layer.
    u32 descriptor_layers = 1;
    if (type != ImageType::Color3D) {
        descriptor_layers = static_cast<u32>(image.depth) + 1;
        if (type == ImageType::Cube) {
            descriptor_layers *= 6;
        }
        if (image.pow2pad && descriptor_layers >= 2) {
            descriptor_layers = std::bit_ceil(descriptor_layers);
        }
    }
    // The base is clamped into the image, so base_array 20 on a 12-layer array becomes 11.
    view.range.base.layer = std::min(base_array, descriptor_layers - 1);

    if (type == ImageType::Color2DMsaa || type == ImageType::Color2DMsaaArray) {
        view.range.extent.levels = 1;
    } else {
        // Signed math keeps last_level below base_level from wrapping; such a range becomes one
        // level. Base 2 with last 5 gives 4 levels.
        const s64 levels = s64{last_level} + 1 - s64{base_level};
        view.range.extent.levels = levels > 0 ? static_cast<u32>(levels) : 1;
    }

    // Counts from base_array to last_array, capped at the image's layers, with at least 1. Base 2,
    // last 7 and 12 layers give min(12,8)-2 = 6.
    const auto array_layers = [&] {
        const s64 layers = s64{std::min(descriptor_layers, last_array + 1)} - s64{base_array};
        return layers > 0 ? static_cast<u32>(layers) : 1u;
    };
    // Cubes always view their layer range, since they become 2D arrays of faces. Array types view
    // one layer unless the shader declares an array.
    switch (type) {
    case ImageType::Cube:
        view.range.extent.layers = array_layers();
        break;
    case ImageType::Color1DArray:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaaArray:
        view.range.extent.layers = is_array ? array_layers() : 1;
        break;
    default:
        view.range.extent.layers = 1;
        break;
    }

    switch (type) {
    case ImageType::Cube:
        view.type = ImageType::Color2DArray;
        break;
    case ImageType::Color1DArray:
        view.type = is_array ? type : ImageType::Color1D;
        break;
    case ImageType::Color2DArray:
        view.type = is_array ? type : ImageType::Color2D;
        break;
    case ImageType::Color2DMsaaArray:
        view.type = is_array ? type : ImageType::Color2DMsaa;
        break;
    default:
        view.type = type;
        break;
    }

    // Kept in the descriptor's units; BuildImageView divides it by 256.
    view.min_lod = static_cast<u32>(image.min_lod);
    if (view.is_storage) {
        view.mapping = vk::ComponentMapping{};
    } else {
        view.mapping = Vulkan::LiverpoolToVK::ComponentMapping(image.DstSelect());
    }
    return view;
}

ImageViewInfo::ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc) noexcept
    : ImageViewInfo{FromDescriptor(image, desc.is_depth, desc.is_array, desc.is_written)} {}

// Linear general targets start at layer 0 whatever SliceStart holds. More than one layer makes the
// view a 2D array.
ImageViewInfo::ImageViewInfo(const AmdGpu::ColorBuffer& col_buffer) noexcept {
    range.base.layer = col_buffer.IsLinearGeneral() ? 0 : col_buffer.SliceStart();
    range.extent.layers = col_buffer.SliceMax() + 1 - range.base.layer;
    type = range.extent.layers > 1 ? ImageType::Color2DArray : ImageType::Color2D;
    format = TranslateFormat(col_buffer.GetDataFmt(), col_buffer.GetNumberFmt());
}

// is_storage follows depth-write enable, which decides whether BuildImageView keeps storage usage
// on the view.
ImageViewInfo::ImageViewInfo(const AmdGpu::DepthBuffer& depth_buffer, AmdGpu::DepthView view,
                             AmdGpu::DepthControl ctl) noexcept {
    format = Vulkan::LiverpoolToVK::DepthFormat(depth_buffer.GetZFormat(),
                                                depth_buffer.GetStencilFormat());
    is_storage = ctl.DepthWriteEnable();
    range.base.layer = view.SliceStart();
    range.extent.layers = view.SliceMax() + 1 - view.SliceStart();
    type = range.extent.layers > 1 ? ImageType::Color2DArray : ImageType::Color2D;
}

// MSAA types map to plain 2D view types, which carry no sample count. Other types, such as Cube,
// go to UNREACHABLE_MSG.
vk::ImageViewType ConvertImageViewType(AmdGpu::ImageType type) {
    switch (type) {
    case ImageType::Color1D:
        return vk::ImageViewType::e1D;
    case ImageType::Color2D:
    case ImageType::Color2DMsaa:
        return vk::ImageViewType::e2D;
    case ImageType::Color3D:
        return vk::ImageViewType::e3D;
    case ImageType::Color1DArray:
        return vk::ImageViewType::e1DArray;
    case ImageType::Color2DArray:
    // A multisampled array addressed as an array is a 2D array view of the multisampled image.
    case ImageType::Color2DMsaaArray:
        return vk::ImageViewType::e2DArray;
    default:
        UNREACHABLE_MSG("Unexpected image view type {}", static_cast<u32>(type));
    }
}

// 2D-family views may sit on 2D or 3D images. 1D views need a 1D image, and 3D views a 3D image.
bool IsViewTypeCompatible(AmdGpu::ImageType view_type, AmdGpu::ImageType image_type) {
    switch (view_type) {
    case ImageType::Color2D:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        return image_type == ImageType::Color2D || image_type == ImageType::Color3D;
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        return image_type == ImageType::Color1D;
    case ImageType::Color3D:
        return image_type == ImageType::Color3D;
    default:
        UNREACHABLE_MSG("Unexpected image view type {}", static_cast<u32>(view_type));
    }
}

// Steps run in a fixed order: clamp the range, then pick usage, levels, min LOD, format and
// aspect. The storage sRGB mapping reads the clamped is_storage, and the HD substitution runs last
// so that it overrides every earlier format choice.
ImageViewBuild BuildImageView(const ImageViewBuildInput& in) {
    ImageViewBuild out;
    out.clamped = in.info;
    auto& range = out.clamped.range;

    // Clamp the range to the image's mips and layers.
    const u32 mips = std::max(in.image_levels, 1u);
    const u32 layers = std::max(in.image_layers, 1u);
    const auto& asked = in.info.range;
    // A request is clamped when its base lies outside the image, a count is zero, or a count runs
    // past the end. Writing mips - min(base, mips) avoids unsigned wraparound. Example: 10 mips
    // with base 8 and 4 levels requested yields base 8 and 2 levels.
    out.was_clamped = asked.base.level >= mips || asked.extent.levels == 0 ||
                      asked.extent.levels > mips - std::min(asked.base.level, mips) ||
                      asked.base.layer >= layers || asked.extent.layers == 0 ||
                      asked.extent.layers > layers - std::min(asked.base.layer, layers);
    if (out.was_clamped) {
        range.base.level = std::min(range.base.level, mips - 1);
        range.extent.levels =
            range.extent.levels == 0 ? 1 : std::min(range.extent.levels, mips - range.base.level);
        range.base.layer = std::min(range.base.layer, layers - 1);
        range.extent.layers =
            range.extent.layers == 0 ? 1 : std::min(range.extent.layers, layers - range.base.layer);
    }

    out.usage = in.usage;
    // usage goes into ImageViewUsageCreateInfo, narrowing the image's usage for this view;
    // non-storage views lose the storage bit.
    if (!out.clamped.is_storage) {
        out.usage &= ~vk::ImageUsageFlagBits::eStorage;
    }

    out.levels = range.extent.levels;
    // An HD backing with more mips than the guest gets all of them, but only when the view covers
    // the guest's full chain from level 0. Guest 1 mip, HD 11 mips and a view of 0+1 give 11
    // levels.
    if (in.hd && in.hd_mips > mips && range.base.level == 0 && range.extent.levels == mips) {
        out.levels = in.hd_mips;
    }

    // min_lod has 8 fractional bits, so 384 becomes 1.5. It is capped at the view's last level, so
    // base 0 with 2 levels caps it at 1.0.
    if (out.clamped.min_lod != 0 && in.min_lod_extension) {
        out.has_min_lod = true;
        out.min_lod = std::min(static_cast<f32>(range.extent.levels + range.base.level - 1),
                               static_cast<f32>(out.clamped.min_lod) / 256.0f);
    }

    vk::Format format = out.clamped.format;
    vk::ImageAspectFlags aspect = in.aspect_mask;
    // For a depth aspect, the listed 16- and 32-bit colour and depth formats give way to the
    // image's own format, and the aspect narrows to depth.
    if (in.aspect_mask & vk::ImageAspectFlagBits::eDepth) {
        switch (format) {
        case F::eR16Unorm:
        case F::eR32Uint:
        case F::eR32Sfloat:
        case F::eD16Unorm:
        case F::eD32Sfloat:
            format = in.pixel_format;
            aspect = vk::ImageAspectFlagBits::eDepth;
            break;
        default:
            break;
        }
    }
    // The same applies to stencil with the listed 8-bit formats. A format already replaced by the
    // depth branch is the image's format, so it changes here only if it is itself listed.
    if (in.aspect_mask & vk::ImageAspectFlagBits::eStencil) {
        switch (format) {
        case F::eR8Unorm:
        case F::eR8Uint:
        case F::eS8Uint:
            format = in.pixel_format;
            aspect = vk::ImageAspectFlagBits::eStencil;
            break;
        default:
            break;
        }
    }
    if (out.clamped.is_storage) {
        format = UnormOfSrgb(format);
    }
    // HD backings whose format differs from the guest's are viewed as BC7. Because this runs after
    // the storage mapping, a storage view of R8G8B8A8 sRGB gets BC7 UNORM.
    if (in.hd && in.hd_format != in.pixel_format) {
        format = IsSrgbForHd(format) ? F::eBc7SrgbBlock : F::eBc7UnormBlock;
    }
    out.format = format;
    out.aspect = aspect;
    out.view_type = ConvertImageViewType(out.clamped.type);
    out.base_level = range.base.level;
    out.base_layer = range.base.layer;
    out.layers = range.extent.layers;
    return out;
}

// Counts clamped views across threads; only the first 32 (counter values 0 to 31) are printed.
std::atomic<u32> ImageView::reported{0};

// image.backing must be set. For HD backings, usage and format features come from the backing
// rather than the image.
ImageView::ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info_,
                     const Image& image)
    : info{info_}, device{instance.GetDevice()} {
    ASSERT(image.backing != nullptr);
    const Image::BackingImage& backing = *image.backing;
    const ImageInfo& desc = image.info;
    const ImageViewBuild build = BuildImageView(ImageViewBuildInput{
        .info = info_,
        .image_levels = desc.levels,
        .image_layers = desc.layers,
        .pixel_format = desc.pixel_format,
        .aspect_mask = image.aspect_mask,
        .usage = backing.is_hd ? backing.hd_usage : image.usage_flags,
        .hd = backing.is_hd,
        .hd_mips = backing.hd_mips,
        .hd_format = backing.hd_format,
        .min_lod_extension = instance.GetExtensionFlags().has_ext_image_view_min_lod,
    });
    if (build.was_clamped && reported.fetch_add(1) < 32) {
        std::printf("Texture cache: clamped image view of %ux%ux%u image at 0x%llx (%u mips, %u "
                    "layers): asked for mips %u+%u, layers %u+%u\n",
                    desc.width, desc.height, desc.depth,
                    static_cast<unsigned long long>(desc.guest_address), std::max(desc.levels, 1u),
                    std::max(desc.layers, 1u), info_.range.base.level, info_.range.extent.levels,
                    info_.range.base.layer, info_.range.extent.layers);
        std::fflush(stdout);
    }
    // info keeps the clamped range, so later reads of info.range match the created view.
    info = build.clamped;

    const vk::Format format = instance.GetSupportedFormat(
        build.format, backing.is_hd ? backing.hd_format_features : image.format_features);

    // Chained only when a min LOD was computed. Both structs live on the stack until
    // createImageView returns.
    vk::ImageViewMinLodCreateInfoEXT min_lod_ci{.minLod = build.min_lod};
    vk::ImageViewUsageCreateInfo usage_ci{
        .pNext = build.has_min_lod ? &min_lod_ci : nullptr,
        .usage = build.usage,
    };
    const vk::ImageViewCreateInfo ci{
        .pNext = &usage_ci,
        .image = backing.image.image,
        .viewType = build.view_type,
        .format = format,
        .components = info.mapping,
        .subresourceRange =
            {
                .aspectMask = build.aspect,
                .baseMipLevel = build.base_level,
                .levelCount = build.levels,
                .baseArrayLayer = build.base_layer,
                .layerCount = build.layers,
            },
    };
    // An incompatible type is logged, not rejected; creation still goes ahead.
    if (!IsViewTypeCompatible(info.type, desc.type)) {
        LOG_ERROR("Render.Vulkan", "image view type {} is incompatible with image type {}",
                  ImageTypeName(info.type), ImageTypeName(desc.type));
    }
    auto [result, view] = device.createImageView(ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}",
               vk::to_string(result));
    image_view = view;
    const char* aspect_name = (build.aspect & vk::ImageAspectFlagBits::eDepth)     ? "Depth"
                              : (build.aspect & vk::ImageAspectFlagBits::eStencil) ? "Stencil"
                                                                                   : "Color";
    // The level end uses info's clamped count, not build.levels, so HD views are named by their
    // guest level range.
    Vulkan::SetObjectName(device, image_view, "ImageView {}x{}x{} {:#x}:{:#x} {}:{} {}:{} ({})",
                          desc.width, desc.height, desc.depth, desc.guest_address, desc.guest_size,
                          build.base_level, build.base_level + info.range.extent.levels - 1,
                          build.base_layer, build.base_layer + build.layers - 1, aspect_name);
}

// The source is left holding a null handle, so only one object destroys the view.
ImageView::ImageView(ImageView&& other) noexcept
    : info{other.info},
      image_view{std::exchange(other.image_view, vk::ImageView{})}, device{other.device} {}

// A moved-from view holds a null handle and frees nothing.
ImageView::~ImageView() {
    if (image_view) {
        device.destroyImageView(image_view);
    }
}

} // namespace VideoCore
