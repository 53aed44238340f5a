// Stand-in for the texture cache's host image (see image.h).

#include "video_core/texture_cache/image.h"

#include <utility>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace VideoCore {

std::atomic<u64> Image::global_image_uid{0};

namespace {

constexpr vk::AccessFlags2 kWriteAccess = vk::AccessFlagBits2::eShaderWrite |
                                          vk::AccessFlagBits2::eTransferWrite |
                                          vk::AccessFlagBits2::eMemoryWrite;

bool Unchanged(const Image::State& state, vk::ImageLayout layout, vk::AccessFlags2 access) {
    return state.layout == layout && state.access_mask == access &&
           !(state.access_mask & kWriteAccess);
}

vk::FormatFeatureFlags2 FeaturesOf(vk::ImageUsageFlags usage) {
    vk::FormatFeatureFlags2 features{};
    if (usage & vk::ImageUsageFlagBits::eTransferSrc) {
        features |= vk::FormatFeatureFlagBits2::eTransferSrc;
    }
    if (usage & vk::ImageUsageFlagBits::eTransferDst) {
        features |= vk::FormatFeatureFlagBits2::eTransferDst;
    }
    if (usage & vk::ImageUsageFlagBits::eSampled) {
        features |= vk::FormatFeatureFlagBits2::eSampledImage;
    }
    if (usage & vk::ImageUsageFlagBits::eColorAttachment) {
        features |= vk::FormatFeatureFlagBits2::eColorAttachment;
    }
    if (usage & vk::ImageUsageFlagBits::eDepthStencilAttachment) {
        features |= vk::FormatFeatureFlagBits2::eDepthStencilAttachment;
    }
    return features;
}

} // namespace

vk::ImageType ConvertImageType(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
    case AmdGpu::ImageType::Color1DArray:
        return vk::ImageType::e1D;
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Color2DArray:
    case AmdGpu::ImageType::Color2DMsaa:
        return vk::ImageType::e2D;
    case AmdGpu::ImageType::Color3D:
        return vk::ImageType::e3D;
    default:
        UNREACHABLE_MSG("Unexpected image type {}", static_cast<u32>(type));
    }
}

// UniqueImage

UniqueImage::UniqueImage(vk::Device device_, Vulkan::Allocator& allocator_)
    : device{device_}, allocator{&allocator_} {}

UniqueImage::~UniqueImage() {
    Destroy();
}

UniqueImage::UniqueImage(UniqueImage&& other) noexcept
    : device{other.device}, allocator{other.allocator}, allocation{std::exchange(other.allocation,
                                                                                 nullptr)},
      image{std::exchange(other.image, vk::Image{})}, image_ci{other.image_ci},
      allocation_size{std::exchange(other.allocation_size, 0)} {}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    if (this != &other) {
        Destroy();
        device = other.device;
        allocator = other.allocator;
        allocation = std::exchange(other.allocation, nullptr);
        image = std::exchange(other.image, vk::Image{});
        image_ci = other.image_ci;
        allocation_size = std::exchange(other.allocation_size, 0);
    }
    return *this;
}

void UniqueImage::Create(const vk::ImageCreateInfo& ci) {
    image_ci = ci;
    ASSERT(!image);
    vk::Image created{};
    Vulkan::Allocation* memory = nullptr;
    Vulkan::AllocationInfo info{};
    const vk::Result result = allocator->CreateImage(
        ci,
        Vulkan::AllocationCreateInfo{.usage = Vulkan::MemoryUsage::DeviceLocal,
                                     .within_budget = true},
        created, memory, &info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed allocating image with error {}", result);
    image = created;
    allocation = memory;
    allocation_size = info.size;
}

void UniqueImage::Destroy() {
    if (image && allocator != nullptr) {
        allocator->DestroyImage(image, allocation);
    }
    image = vk::Image{};
    allocation = nullptr;
    allocation_size = 0;
}

// Image

Image::Image(const Vulkan::Instance& instance, Vulkan::Runtime& runtime_, const ImageInfo& info_)
    : guest_address{info_.guest_address},
      guest_address_end{info_.guest_address + info_.guest_size}, info{info_}, runtime{&runtime_} {
    if (info.pixel_format == vk::Format::eUndefined) {
        return;
    }
    uid = global_image_uid.fetch_add(1) + 1;

    vk::ImageCreateFlags create_flags =
        vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage;
    if (info.properties.volume) {
        create_flags |= vk::ImageCreateFlagBits::e2DArrayCompatible;
    }
    const auto& props = info.properties;
    if (props.block_compressed) {
        usage_flags = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                      vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
        if (instance.IsBlockTexelViewSupported()) {
            create_flags |= vk::ImageCreateFlagBits::eBlockTexelViewCompatible;
        }
    } else if (props.depth_format) {
        usage_flags = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                      vk::ImageUsageFlagBits::eSampled |
                      vk::ImageUsageFlagBits::eDepthStencilAttachment;
    } else {
        usage_flags = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                      vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                      vk::ImageUsageFlagBits::eColorAttachment;
    }
    if (props.depth_format) {
        aspect_mask = vk::ImageAspectFlagBits::eDepth;
        if (props.has_stencil) {
            aspect_mask |= vk::ImageAspectFlagBits::eStencil;
        }
    }
    format_features = FeaturesOf(usage_flags);
    const vk::Format format = instance.GetSupportedFormat(info.pixel_format, format_features);
    const vk::ImageType type = ConvertImageType(info.type);

    const auto query = [&](vk::ImageUsageFlags usage) {
        return instance.GetPhysicalDevice().getImageFormatProperties2(
            vk::PhysicalDeviceImageFormatInfo2{
                .format = format,
                .type = type,
                .tiling = vk::ImageTiling::eOptimal,
                .usage = usage,
                .flags = create_flags,
            });
    };
    auto [result, properties] = query(usage_flags);
    if (result == vk::Result::eSuccess) {
        supported_samples = properties.imageFormatProperties.sampleCounts;
    } else if (result == vk::Result::eErrorFormatNotSupported &&
               (usage_flags & vk::ImageUsageFlagBits::eStorage)) {
        const auto without = usage_flags & ~vk::ImageUsageFlagBits::eStorage;
        auto [retry, retry_properties] = query(without);
        if (retry == vk::Result::eSuccess) {
            usage_flags = without;
            format_features = FeaturesOf(usage_flags);
            supported_samples = retry_properties.imageFormatProperties.sampleCounts;
        }
    }

    BackingImage& native = backing_images.emplace_back();
    backing = &native;
    native.num_samples = info.num_samples;
    native.image = UniqueImage{instance.GetDevice(), instance.GetAllocator()};
    native.image.Create(vk::ImageCreateInfo{
        .flags = create_flags,
        .imageType = type,
        .format = format,
        .extent = {info.width, info.height, info.depth},
        .mipLevels = info.levels,
        .arrayLayers = info.layers,
        .samples = Vulkan::LiverpoolToVK::NumSamples(info.num_samples, supported_samples),
        .tiling = vk::ImageTiling::eOptimal,
        .usage = usage_flags,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = vk::ImageLayout::eUndefined,
    });
    Vulkan::SetObjectName(instance.GetDevice(), native.image.image,
                          "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{}", info.width,
                          info.height, info.depth, AmdGpu::NameOf(info.tile_mode),
                          vk::to_string(info.pixel_format), info.guest_address, info.guest_size,
                          info.layers, info.levels, info.num_samples);
}

Image::~Image() = default;

void Image::GetBarriers(ImageBarrierList& barriers, vk::ImageLayout dst_layout,
                        vk::AccessFlags2 dst_access, vk::PipelineStageFlags2 dst_stage,
                        std::optional<SubresourceRange> range) {
    ASSERT(backing != nullptr);
    BackingImage& b = *backing;
    const auto barrier = [&](const State& old, u32 base_mip, u32 mips, u32 base_layer, u32 layers) {
        barriers.push_back(vk::ImageMemoryBarrier2{
            .srcStageMask = old.pl_stage,
            .srcAccessMask = old.access_mask,
            .dstStageMask = dst_stage,
            .dstAccessMask = dst_access,
            .oldLayout = old.layout,
            .newLayout = dst_layout,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = b.image.image,
            .subresourceRange = {aspect_mask, base_mip, mips, base_layer, layers},
        });
    };
    const State target{dst_stage, dst_access, dst_layout};
    const bool whole =
        !range || (range->base.level == 0 && range->base.layer == 0 &&
                   range->extent.levels == info.levels && range->extent.layers == info.layers);
    if (whole && b.subresource_states.empty()) {
        if (Unchanged(b.state, dst_layout, dst_access)) {
            return;
        }
        barrier(b.state, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS);
        b.state = target;
        return;
    }
    if (b.subresource_states.empty()) {
        b.subresource_states.assign(std::size_t{info.levels} * info.layers, b.state);
    }
    const u32 first_mip = whole ? 0 : range->base.level;
    const u32 end_mip = whole ? info.levels : range->base.level + range->extent.levels;
    const u32 first_layer = whole ? 0 : range->base.layer;
    const u32 end_layer = whole ? info.layers : range->base.layer + range->extent.layers;
    for (u32 mip = first_mip; mip < end_mip; ++mip) {
        for (u32 layer = first_layer; layer < end_layer; ++layer) {
            const std::size_t index = std::size_t{mip} * info.layers + layer;
            ASSERT(index < b.subresource_states.size());
            State& state = b.subresource_states[index];
            if (Unchanged(state, dst_layout, dst_access)) {
                continue;
            }
            barrier(state, mip, 1, layer, 1);
            state = target;
        }
    }
    if (whole) {
        b.subresource_states.clear();
    }
    b.state = target;
}

} // namespace VideoCore
