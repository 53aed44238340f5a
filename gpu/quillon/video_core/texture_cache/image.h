#pragma once

// Host images: the GPU-side copy of one guest surface (a texture, a colour or depth target, or
// a video-out buffer). A host image owns one or more backing images: the native one made here
// with the guest's sample count, and those the transfer runtime adds for another sample count
// or for an HD replacement. Each backing image keeps its own layout state and its own views.

#include <array>
#include <atomic>
#include <deque>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {
class Instance;
class Runtime;
} // namespace Vulkan

namespace VideoCore {

using ImageId = Common::SlotId;
using ImageViewId = Common::SlotId;

/// The image state bits.
enum ImageFlagBits : u32 {
    MaybeCpuDirty = 0x01, ///< a watched page of the image was written; contents may differ
    CpuDirty = 0x02,      ///< the CPU wrote bytes of the image, or it must be uploaded again
    GpuDirty = 0x04,      ///< the GPU wrote the image's memory through a buffer
    Dirty = 0x07,
    GpuModified = 0x08, ///< the GPU rendered or stored into the image
    Registered = 0x40,  ///< in the page table and the LRU list
    Picked = 0x80,      ///< transient mark of page walks (the cache's walks keep their own list)
};

/// A value that several threads read and change: every access is one relaxed atomic operation
/// (a change is a single read-modify-write). Copyable, so that its owner can move.
template <typename T>
class RelaxedAtomic {
public:
    RelaxedAtomic(T value_ = T{}) noexcept : value{value_} {}
    RelaxedAtomic(const RelaxedAtomic& other) noexcept : value{other.Load()} {}
    RelaxedAtomic& operator=(const RelaxedAtomic& other) noexcept {
        Store(other.Load());
        return *this;
    }
    RelaxedAtomic& operator=(T v) noexcept {
        Store(v);
        return *this;
    }
    operator T() const noexcept {
        return Load();
    }
    T Load() const noexcept {
        return value.load(std::memory_order_relaxed);
    }
    void Store(T v) noexcept {
        value.store(v, std::memory_order_relaxed);
    }
    RelaxedAtomic& operator|=(T v) noexcept {
        value.fetch_or(v, std::memory_order_relaxed);
        return *this;
    }
    RelaxedAtomic& operator&=(T v) noexcept {
        value.fetch_and(v, std::memory_order_relaxed);
        return *this;
    }
    /// Clears the bits of `clear`, then sets those of `set`, in one step.
    void Update(T clear, T set) noexcept {
        T old = value.load(std::memory_order_relaxed);
        while (!value.compare_exchange_weak(old, (old & ~clear) | set, std::memory_order_relaxed)) {
        }
    }

private:
    std::atomic<T> value;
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
    /// The same, but an allocation failure is returned (the handle stays empty) instead of
    /// stopping. A handle that already holds an image still stops.
    vk::Result TryCreate(const vk::ImageCreateInfo& ci);
    void Destroy();

    operator vk::Image() const {
        return image;
    }

    /// Makes the next `count` creations fail with an out-of-memory result (tests).
    static void FailNextCreationsForTesting(u32 count);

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
        boost::container::small_vector<ImageViewInfo, 4> image_view_infos;
        boost::container::small_vector<u32, 4> image_view_ids;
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

    /// Binding bits (`binding`).
    static constexpr u8 BindingBound = 0x01;  ///< bound for the current draw
    static constexpr u8 BindingTarget = 0x02; ///< bound as a target
    static constexpr u8 BindingNeedsRebind = 0x04;
    static constexpr u8 BindingWritten = 0x08; ///< bound again by a resource that writes it
    /// Usage bits (`usage`).
    static constexpr u8 UsageTexture = 0x01;
    static constexpr u8 UsageStorage = 0x02;
    static constexpr u8 UsageRenderTarget = 0x04;
    static constexpr u8 UsageDepthTarget = 0x08;
    static constexpr u8 UsageVideoOut = 0x10;

    Image(const Vulkan::Instance& instance, Vulkan::Runtime& runtime,
          Common::SlotVector<ImageView>& slot_image_views, const ImageInfo& info);
    ~Image();

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    /// Moves between slots of the cache's storage: the backing images stay where they are.
    Image(Image&& other) noexcept = default;
    Image& operator=(Image&&) = delete;

    /// The view for the description on the current backing image, made on first use. With
    /// `match_samples` a backing with the guest's sample count (on the same side of 2) is made
    /// current first.
    ImageView& FindView(const ImageViewInfo& view_info, bool match_samples);

    /// Appends the barriers that move the current backing (the whole image, or the named
    /// subresources) to the new use, and records the new use.
    void GetBarriers(ImageBarrierList& barriers, vk::ImageLayout dst_layout,
                     vk::AccessFlags2 dst_access, vk::PipelineStageFlags2 dst_stage,
                     std::optional<SubresourceRange> range = std::nullopt);

    /// Whether the watched range is set (both bounds non-zero).
    bool IsTracked() const {
        return track_addr.Load() != 0 && track_addr_end.Load() != 0;
    }
    /// Whether the state's four low bits read exactly `GpuModified`.
    bool IsGpuOnlyModified() const {
        return (flags & 0x0F) == GpuModified;
    }
    /// Why the native backing could not be made (success for images without one).
    vk::Result CreationResult() const {
        return creation_result;
    }

    static std::atomic<u64> global_image_uid;

    RelaxedAtomic<u32> flags = Dirty;
    u8 binding = 0;
    u8 usage = 0;
    bool has_scene_proxy = false;
    RelaxedAtomic<u64> track_addr = 0;
    RelaxedAtomic<u64> track_addr_end = 0;
    u64 guest_address = 0;
    u64 guest_address_end = 0;
    BackingImage* backing = nullptr;
    RelaxedAtomic<u64> tick_accessed_last = ~0ull;
    u64 last_gpu_tick = 0;
    u32 depth_link_id = Common::SlotId::INVALID_INDEX;
    u64 depth_link_uid = 0;
    u64 uid = 0;
    ImageInfo info;
    Vulkan::Runtime* runtime = nullptr;
    Common::SlotVector<ImageView>* slot_image_views = nullptr;
    const Vulkan::Instance* instance = nullptr;
    vk::ImageAspectFlags aspect_mask = vk::ImageAspectFlagBits::eColor;
    vk::SampleCountFlags supported_samples = vk::SampleCountFlagBits::e1;
    vk::ImageUsageFlags usage_flags{};
    vk::FormatFeatureFlags2 format_features{};
    std::deque<BackingImage> backing_images;
    boost::container::small_vector<u64, 16> mip_hashes;
    u64 lru_id = 0;
    u64 hash = 0;
    u64 replacement_key = 0;

private:
    vk::Result creation_result = vk::Result::eSuccess;
};

/// The Vulkan image type of a guest image type; other types are an unreachable state.
vk::ImageType ConvertImageType(AmdGpu::ImageType type);

/// The format features the usage asks of a format (storage asks none).
vk::FormatFeatureFlags2 FormatFeaturesOf(vk::ImageUsageFlags usage);

} // namespace VideoCore
