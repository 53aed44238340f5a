/*
 * Builds and tracks host images and the Vulkan images behind them. The Image constructor picks
 * create flags and usage from the guest surface's properties, asks the device which sample counts
 * that format and usage allow (retrying without storage usage if the format rejects it), then
 * makes the native backing through UniqueImage::TryCreate and leaves any failure to the owner.
 * FindView keeps each backing image's views in the shared slot vector and remembers the last one
 * found. GetBarriers keeps each backing's layout and access state, for the whole image or per
 * subresource, and emits a barrier only when that state must change. A test hook makes the next
 * creations fail.
 */
#include "video_core/texture_cache/image.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_utils.h"
#include "video_core/texture_cache/texture_cache_stats.h"

namespace VideoCore {

// Shared counter of image uids; the constructor takes fetch_add(1) + 1, so the first image gets
// uid 1 and uid 0 stays on images made with an undefined format.
std::atomic<u64> Image::global_image_uid{0};

namespace {

// A state whose access includes any of these is never treated as unchanged, so two writes of the
// same kind in a row still get a barrier between them.
constexpr vk::AccessFlags2 kWriteAccess = vk::AccessFlagBits2::eShaderWrite |
                                          vk::AccessFlagBits2::eTransferWrite |
                                          vk::AccessFlagBits2::eMemoryWrite;

// Number of coming TryCreate calls, across all handles, that are made to fail; set by
// FailNextCreationsForTesting.
std::atomic<u32> fail_next_creations{0};

// True only when layout and access already match and the old access holds no write bit:
// shader-read to shader-read needs no barrier, transfer-write to transfer-write does.
bool Unchanged(const Image::State& state, vk::ImageLayout layout, vk::AccessFlags2 access) {
    return state.layout == layout && state.access_mask == access &&
           !(state.access_mask & kWriteAccess);
}

bool ImageLogEnabled() {
    // The environment is read once, on the first call; any value starting with '1' turns the log
    // on, and an unset variable turns it off.
    static const bool enabled = [] {
        const char* value = std::getenv("VT_IMAGE_LOG");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

/// Adds the nanoseconds since construction to the image-creation time, on every way out.
class CreateTimer {
public:
    // Whether timing is on is read once here, so the destructor adds time only if it was on at
    // construction.
    CreateTimer() : active{VtStats::TextureTimingEnabled()} {
        if (active) {
            start = std::chrono::steady_clock::now();
        }
    }
    ~CreateTimer() {
        if (active) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            VtStats::t_image_create.fetch_add(
                static_cast<u64>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
                std::memory_order_relaxed);
        }
    }
    CreateTimer(const CreateTimer&) = delete;
    CreateTimer& operator=(const CreateTimer&) = delete;

private:
    bool active;
    std::chrono::steady_clock::time_point start{};
};

} // namespace

// Multisampled 2D becomes a plain 2D type; the sample count goes separately into the create info.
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

// Builds the feature set handed to the instance's format choice; storage usage adds no feature, so
// storage support never changes which format is picked.
vk::FormatFeatureFlags2 FormatFeaturesOf(vk::ImageUsageFlags usage) {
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

// UniqueImage

UniqueImage::UniqueImage(vk::Device device_, Vulkan::Allocator& allocator_)
    : device{device_}, allocator{&allocator_} {}

UniqueImage::~UniqueImage() {
    Destroy();
}

// The source is left with no image and no allocation, so its own destructor frees nothing; device
// and allocator are copied, not cleared.
UniqueImage::UniqueImage(UniqueImage&& other) noexcept
    : device{other.device}, allocator{other.allocator}, allocation{std::exchange(other.allocation,
                                                                                 nullptr)},
      image{std::exchange(other.image, vk::Image{})}, image_ci{other.image_ci},
      allocation_size{std::exchange(other.allocation_size, 0)} {}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    // Without this check, moving into itself would free the image through Destroy and then take
    // back the null handle.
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

void UniqueImage::FailNextCreationsForTesting(u32 count) {
    fail_next_creations.store(count);
}

vk::Result UniqueImage::TryCreate(const vk::ImageCreateInfo& ci) {
    // The create info is stored before any check, so it stays recorded even when creation fails.
    image_ci = ci;
    ASSERT(!image);
    // The loop takes one forced failure only while the counter is non-zero; `pending` keeps the
    // value before the decrement. With a count of 2, the first two calls return out-of-memory and
    // the third really allocates.
    u32 pending = fail_next_creations.load(std::memory_order_relaxed);
    while (pending != 0 && !fail_next_creations.compare_exchange_weak(pending, pending - 1)) {
    }
    if (pending != 0) {
        return vk::Result::eErrorOutOfDeviceMemory;
    }
    vk::Image created{};
    Vulkan::Allocation* memory = nullptr;
    Vulkan::AllocationInfo info{};
    // Device-local memory, kept within the budget; on failure the handle is left as it was, empty.
    const vk::Result result = allocator->CreateImage(
        ci,
        Vulkan::AllocationCreateInfo{.usage = Vulkan::MemoryUsage::DeviceLocal,
                                     .within_budget = true},
        created, memory, &info);
    if (result != vk::Result::eSuccess) {
        return result;
    }
    image = created;
    allocation = memory;
    allocation_size = info.size;
    return result;
}

void UniqueImage::Create(const vk::ImageCreateInfo& ci) {
    const vk::Result result = TryCreate(ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed allocating image with error {}",
               vk::to_string(result));
}

// All fields are reset, so a second call, or the destructor after a move, frees nothing; a
// default-made handle has no allocator and skips the free.
void UniqueImage::Destroy() {
    if (image && allocator != nullptr) {
        allocator->DestroyImage(image, allocation);
    }
    image = vk::Image{};
    allocation = nullptr;
    allocation_size = 0;
}

// Image

Image::Image(const Vulkan::Instance& instance_, Vulkan::Runtime& runtime_,
             Common::SlotVector<ImageView>& slot_image_views_, const ImageInfo& info_)
    : guest_address{info_.guest_address}, guest_address_end{info_.guest_address + info_.guest_size},
      info{info_}, runtime{&runtime_}, slot_image_views{&slot_image_views_}, instance{&instance_} {
    // Made first so that its destructor counts every way out, the early returns included.
    const CreateTimer timer;
    // An undefined format gets no backing image: backing stays null, uid stays 0 and
    // CreationResult reports success.
    if (info.pixel_format == vk::Format::eUndefined) {
        return;
    }
    uid = global_image_uid.fetch_add(1) + 1;
    // One hash slot per mip level, at most 16: an image of 20 levels gets 16 slots.
    mip_hashes.assign(std::min<u32>(info.levels, 16), 0);

    // These flags let views use other compatible formats and ask for usages the view format
    // supports even if the image format does not.
    vk::ImageCreateFlags create_flags =
        vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage;
    const auto& props = info.properties;
    // Volume images may be viewed as 2D arrays; 2D views of a slice are added only when the
    // extension and both of its features are present.
    if (props.volume) {
        create_flags |= vk::ImageCreateFlagBits::e2DArrayCompatible;
        const auto& view_features = instance_.GetView2DOf3DFeatures();
        if (instance_.GetExtensionFlags().has_ext_image_2d_view_of_3d &&
            view_features.image2DViewOf3D && view_features.sampler2DViewOf3D) {
            create_flags |= vk::ImageCreateFlagBits::e2DViewCompatibleEXT;
        }
    }
    // Block-compressed images get no attachment usage, depth images no storage, and colour images
    // every usage listed here.
    if (props.block_compressed) {
        usage_flags = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                      vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
        if (instance_.IsBlockTexelViewSupported()) {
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
    // Depth formats use the depth aspect, with stencil added when the format has one.
    if (props.depth_format) {
        aspect_mask = vk::ImageAspectFlagBits::eDepth;
        if (props.has_stencil) {
            aspect_mask |= vk::ImageAspectFlagBits::eStencil;
        }
    }
    format_features = FormatFeaturesOf(usage_flags);
    // The instance may pick another format that has these features; all queries and the creation
    // below use that format.
    const vk::Format format = instance_.GetSupportedFormat(info.pixel_format, format_features);
    const vk::ImageType type = ConvertImageType(info.type);

    const auto query = [&](vk::ImageUsageFlags usage) {
        return instance_.GetPhysicalDevice().getImageFormatProperties2(
            vk::PhysicalDeviceImageFormatInfo2{
                .format = format,
                .type = type,
                .tiling = vk::ImageTiling::eOptimal,
                .usage = usage,
                .flags = create_flags,
            });
    };
    const auto report = [&] {
        LOG_ERROR("Render.Vulkan", "image format {} type {} is not supported (flags {}, usage {})",
                  vk::to_string(format), vk::to_string(type), vk::to_string(create_flags),
                  vk::to_string(usage_flags));
    };
    // On success the allowed sample counts come from the query; an unsupported format with storage
    // usage is retried without storage, which is then dropped from the usage if the retry works.
    // Any other failure falls back to one sample, and only a not-supported result is logged;
    // creation is still tried.
    const auto [result, properties] = query(usage_flags);
    if (result == vk::Result::eSuccess) {
        supported_samples = properties.imageFormatProperties.sampleCounts;
    } else if (result == vk::Result::eErrorFormatNotSupported &&
               (usage_flags & vk::ImageUsageFlagBits::eStorage)) {
        const auto without = usage_flags & ~vk::ImageUsageFlagBits::eStorage;
        const auto [retry, retry_properties] = query(without);
        if (retry == vk::Result::eSuccess) {
            usage_flags = without;
            format_features = FormatFeaturesOf(usage_flags);
            supported_samples = retry_properties.imageFormatProperties.sampleCounts;
        } else {
            supported_samples = vk::SampleCountFlagBits::e1;
            if (retry == vk::Result::eErrorFormatNotSupported) {
                report();
            }
        }
    } else {
        supported_samples = vk::SampleCountFlagBits::e1;
        if (result == vk::Result::eErrorFormatNotSupported) {
            report();
        }
    }

    // A deque keeps the address of each backing image fixed when the runtime appends more, so
    // `backing` stays valid.
    BackingImage& native = backing_images.emplace_back();
    backing = &native;
    native.num_samples = info.num_samples;
    native.image = UniqueImage{instance_.GetDevice(), instance_.GetAllocator()};
    // The sample count comes from the guest count together with the counts the device allows for
    // this format.
    creation_result = native.image.TryCreate(vk::ImageCreateInfo{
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
    if (creation_result != vk::Result::eSuccess) {
        // The owner decides: the texture cache frees memory and tries again, or stops.
        backing = nullptr;
        // Clearing frees the empty handle; CreationResult keeps the error for the owner to read.
        backing_images.clear();
        return;
    }

    if (ImageLogEnabled()) {
        const std::string usage_text = vk::to_string(usage_flags);
        std::printf("Image 0x%llx: %ux%ux%u %s guest 0x%llx+0x%llx mips %u layers %u samples %u "
                    "tile %s usage %s host 0x%llx bytes\n",
                    static_cast<unsigned long long>(
                        reinterpret_cast<u64>(static_cast<VkImage>(native.image.image))),
                    info.width, info.height, info.depth, vk::to_string(format).c_str(),
                    static_cast<unsigned long long>(info.guest_address),
                    static_cast<unsigned long long>(info.guest_size), info.levels, info.layers,
                    info.num_samples, std::string{AmdGpu::NameOf(info.tile_mode)}.c_str(),
                    usage_text.c_str(),
                    static_cast<unsigned long long>(native.image.allocation_size));
        // Flushed at once so each line shows up even when stdout is buffered.
        std::fflush(stdout);
    }
    // Names the Vulkan image with its size, tiling, guest format, guest range, layers, levels and
    // samples.
    Vulkan::SetObjectName(instance_.GetDevice(), native.image.image,
                          "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{}", info.width,
                          info.height, info.depth, AmdGpu::NameOf(info.tile_mode),
                          vk::to_string(info.pixel_format), info.guest_address, info.guest_size,
                          info.layers, info.levels, info.num_samples);
}

Image::~Image() = default;

ImageView& Image::FindView(const ImageViewInfo& view_info, bool match_samples) {
    ASSERT(backing != nullptr);
    // Only a change across the line of two samples switches backing: a 4-sample guest with a
    // 1-sample backing switches, while a 2-sample backing is kept.
    if (match_samples && ((backing->num_samples >= 2) != (info.num_samples >= 2))) {
        runtime->SetBackingSamples(*this, info.num_samples, true);
    }
    // Read only after the switch, since SetBackingSamples may make another backing current.
    BackingImage& current = *backing;
    auto& views = *slot_image_views;
    // The last view found is checked first, then every view of this backing in order; views belong
    // to a backing, so switching backing finds or makes its own.
    if (current.last_view < current.image_view_infos.size() &&
        current.image_view_infos[current.last_view] == view_info) {
        return views[ImageViewId{current.image_view_ids[current.last_view]}];
    }
    for (u32 i = 0; i < current.image_view_infos.size(); ++i) {
        if (current.image_view_infos[i] == view_info) {
            current.last_view = i;
            return views[ImageViewId{current.image_view_ids[i]}];
        }
    }
    // The new view is made in the shared slot vector and only its index is stored in this
    // backing's list.
    const ImageViewId id = views.insert(*instance, view_info, *this);
    current.image_view_infos.push_back(view_info);
    current.image_view_ids.push_back(id.index);
    return views[id];
}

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
    // A range that starts at level 0 and layer 0 and covers every level and layer counts as the
    // whole image.
    const bool whole =
        !range || (range->base.level == 0 && range->base.layer == 0 &&
                   range->extent.levels == info.levels && range->extent.layers == info.layers);
    // While no subresource differs, a whole-image change is a single barrier over all levels and
    // layers.
    if (whole && b.subresource_states.empty()) {
        if (Unchanged(b.state, dst_layout, dst_access)) {
            return;
        }
        barrier(b.state, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS);
        b.state = target;
        return;
    }
    if (b.subresource_states.empty()) {
        // The first partial change splits the image into one state per level and layer, each a
        // copy of the common state.
        b.subresource_states.assign(std::size_t{info.levels} * info.layers, b.state);
    }
    const u32 first_mip = whole ? 0 : range->base.level;
    const u32 end_mip = whole ? info.levels : range->base.level + range->extent.levels;
    const u32 first_layer = whole ? 0 : range->base.layer;
    const u32 end_layer = whole ? info.layers : range->base.layer + range->extent.layers;
    for (u32 mip = first_mip; mip < end_mip; ++mip) {
        for (u32 layer = first_layer; layer < end_layer; ++layer) {
            // Level-major order: with 3 layers, level 1 layer 2 is index 5.
            const std::size_t index = std::size_t{mip} * info.layers + layer;
            ASSERT(index < b.subresource_states.size());
            State& state = b.subresource_states[index];
            if (Unchanged(state, dst_layout, dst_access)) {
                continue;
            }
            // One barrier per subresource whose state changes; subresources already in the target
            // read-only state are skipped.
            barrier(state, mip, 1, layer, 1);
            state = target;
        }
    }
    if (whole) {
        // After a whole-image change every subresource holds the target, so the split states are
        // dropped and the common state takes over.
        b.subresource_states.clear();
    }
    // The common state is read only while no split states exist, so after a partial change it just
    // records the last use.
    b.state = target;
}

} // namespace VideoCore
