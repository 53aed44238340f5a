#pragma once

// The texture cache: the host images of the surfaces the guest GPU reads and writes, found by
// guest address, kept coherent with guest memory through page write watches, refreshed from
// guest memory (detiled on the GPU) or from replacement textures, and evicted by age when the
// memory budget runs short; with the views and samplers that draws bind.
//
// Threads and locks. Lookups, view lookups, refreshes, write-backs and garbage collection run
// on the thread that records GPU work. Write faults reach InvalidateMemory on the faulting guest
// thread, and unmaps arrive on the unmapping thread. The cache mutex (recursive) guards the
// registry (images, page table, LRU list, memo) and every image's tracking state; it is taken
// before the page manager's locks and before `download_mutex`, and the fault path reaches it
// without any page-manager lock held. `sampler_mutex` guards the sampler cache and
// `meta_mutex` the metadata-surface map (readers share it). Page walks keep their own list of
// the images they visited, so that concurrent walks never share marks.
//
// Deleted images live on until the GPU has passed the tick at which they were deleted: the
// scheduler's deferred operation then hands their ids back, and the cache destroys them (and
// frees their slots) at its next lookup, collection or allocation retry, on its own thread.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "common/lru_cache.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/buffer_cache/memory_hooks.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/page_table.h"
#include "video_core/texture_cache/sampler.h"
#include "video_core/texture_cache/tex_replace.h"
#include "video_core/texture_cache/tile_manager.h"

namespace AmdGpu {
class Liverpool;
}
namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;
class PageManager;

class TextureCache final : public TextureCacheHooks {
public:
    static constexpr u32 MemoEntries = 1024;
    /// Guest addresses at or above this limit have no images.
    static constexpr u64 AddressLimit = 1ull << 40;
    static constexpr u32 RegistryPageBits = 20;
    static constexpr u64 TrackPageSize = 4096;
    /// Scheduler ticks an image must have gone unused before an overlap may free it.
    static constexpr u64 SafeToDeleteAge = 33;

    enum class BindingType : u32 {
        Texture = 0,
        Storage = 1,
        RenderTarget = 2,
        DepthTarget = 3,
        VideoOut = 4,
    };

    struct MetaDataInfo {
        MetaType type;
        u32 clear_mask;
    };

    struct ImageDesc {
        ImageInfo info;
        ImageViewInfo view_info;
        BindingType type = BindingType::Texture;
    };

    /// The caller's memo of the view a texture lookup returned.
    struct ViewMemo {
        u32 image_id = Common::SlotId::INVALID_INDEX;
        const Image::BackingImage* backing = nullptr;
        u32 view_id = Common::SlotId::INVALID_INDEX;
    };

    struct Traits {
        using Entry = boost::container::small_vector<ImageId, 16>;
        static constexpr u64 AddressSpaceBits = 40;
        static constexpr u64 FirstLevelBits = 10;
        static constexpr u64 PageBits = RegistryPageBits;
    };

    /// What the budgets read of the device; built from the instance, or given by a test that
    /// stands in for a device with other capabilities.
    struct DeviceFacts {
        bool memory_budget = false; ///< VK_EXT_memory_budget is enabled
        bool integrated = false;    ///< an integrated GPU
        u32 driver_id = 0;
        u32 max_sampler_allocations = 4000;
        s64 budget = 0;                  ///< device-local budget collected at start-up
        std::function<u64()> usage_now;  ///< current usage of the counted heaps
        std::function<u64()> budget_now; ///< current budget of the counted heaps
    };
    static DeviceFacts FactsOf(const Vulkan::Instance& instance);

    struct GcThresholds {
        u64 trigger;
        u64 pressure;
        u64 critical;
        bool operator==(const GcThresholds&) const = default;
    };
    /// The thresholds at start: from the budget with the memory-budget extension (never below
    /// the 1.5 and 3 GiB floors), else fixed.
    static GcThresholds InitialGcThresholds(bool memory_budget, s64 budget);
    /// The thresholds of a budget known at collection time (forced or integrated).
    static GcThresholds BudgetGcThresholds(u64 budget);
    /// The sampler thresholds of a sampler budget.
    static GcThresholds SamplerGcThresholds(u32 sampler_budget);
    /// The sampler budget of a driver and its allocation limit.
    static u32 SamplerBudget(u32 driver_id, u32 max_sampler_allocations);

    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool, BufferCache& buffer_cache,
                 PageManager& page_manager);
    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool, BufferCache& buffer_cache,
                 PageManager& page_manager, DeviceFacts facts);
    ~TextureCache() override;

    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    // ---- Registry and lookup ----

    /// The image for the surface, created when needed. May rewrite `desc` (movie frames, and
    /// the view's base level and layer for a subresource). The null id for a surface at or
    /// above 2^40.
    [[nodiscard]] ImageId FindImage(ImageDesc& desc, bool exact_format = false);
    /// Keeps an image used without a lookup from being collected.
    void TouchImage(Image& image);
    void RegisterImage(ImageId image_id);
    void UnregisterImage(ImageId image_id);

    Image& GetImage(ImageId id) {
        return slot_images[id];
    }
    ImageView& GetImageView(ImageViewId id) {
        return slot_image_views[id];
    }
    Common::SlotVector<Image>& Images() {
        return slot_images;
    }
    Common::SlotVector<ImageView>& ImageViews() {
        return slot_image_views;
    }

    // ---- Views, refresh and samplers ----

    ImageView& FindTexture(ImageId image_id, const ImageDesc& desc, ViewMemo* memo = nullptr,
                           bool refresh = true);
    ImageView& FindRenderTarget(ImageId image_id, const ImageDesc& desc);
    ImageView& FindDepthTarget(ImageId image_id, const ImageDesc& desc);
    /// Tracks, touches and refreshes the image.
    void UpdateImage(ImageId image_id);
    /// Whether UpdateImage would leave at once (no lock).
    [[nodiscard]] bool IsUpToDate(ImageId image_id) const;
    void RefreshImage(Image& image);
    [[nodiscard]] vk::Sampler GetSampler(const AmdGpu::Sampler& sampler,
                                         AmdGpu::BorderColorBuffer border_color_base,
                                         bool depth_compare, f32 lod_bias);
    void UploadReplacement(Image& image, const TexReplace::Replacement& replacement);
    void ReplaceOrDump(Image& image, u64 key,
                       std::shared_ptr<const TexReplace::Replacement> replacement);
    void DumpGuestTexture(ImageId image_id, u64 key);

    // ---- Tracking, invalidation and write-back ----

    void TrackImage(ImageId image_id);
    void UntrackImage(ImageId image_id);
    void TrackImageHead(ImageId image_id);
    void TrackImageTail(ImageId image_id);
    void UntrackImageHead(ImageId image_id);
    void UntrackImageTail(ImageId image_id);
    /// A CPU write to guest memory (the write-fault path).
    void InvalidateMemory(VAddr address, u64 size);
    /// The GPU wrote guest memory through a buffer.
    void InvalidateMemoryFromGPU(VAddr address, u64 size);
    /// Guest memory was unmapped: every image there is deleted.
    void UnmapMemory(VAddr address, u64 size);
    void DownloadImageMemory(ImageId image_id);
    void ProcessDownloadImages();

    // ---- Garbage collection ----

    void RunGarbageCollector();
    void GarbageCollectImages();
    void GarbageCollectSamplers();
    /// Untracks, unregisters and deletes.
    void FreeImage(ImageId image_id);
    void DeleteImage(ImageId image_id);

    // ---- Metadata surfaces ----

    [[nodiscard]] std::optional<MetaDataInfo> GetMetaData(VAddr address) const;
    /// Inserts the record unless the address has one; whether it was inserted.
    bool InsertMetaData(VAddr address, MetaDataInfo info);
    /// Changes the clear mask of a present record; whether there was one.
    bool SetMetaClearMask(VAddr address, u32 clear_mask);

    // ---- What the buffer cache uses ----

    u64 Generation() const override;
    std::optional<MetaType> FindMetaData(VAddr address) const override;
    /// The image that starts at the address: of several, the one of exactly `size` bytes.
    /// With `gpu_only`, only images whose contents the GPU rendered and nothing dirtied.
    u32 FindImageFromRange(VAddr address, u64 size, bool gpu_only) override;
    void TouchImage(u32 image) override;
    ImageLayout GetImageLayout(u32 image) const override;
    void TileImage(u32 image, std::span<const vk::BufferImageCopy> regions, const Buffer& buffer,
                   u64 offset) override;

    // ---- Inspection (tests, statistics) ----

    u64 UsedMemory() const {
        return used_memory;
    }
    GcThresholds ImageThresholds() const {
        return {gc_trigger, gc_pressure, gc_critical};
    }
    GcThresholds SamplerThresholds() const {
        return {sampler_gc_trigger, sampler_gc_pressure, sampler_gc_critical};
    }
    u64 GcTick() const {
        return gc_tick.load(std::memory_order_relaxed);
    }
    u64 RegistryEpoch() const {
        return registry_epoch.load(std::memory_order_relaxed);
    }
    std::size_t NumSamplers() const;
    std::size_t NumPendingDownloads() const;
    u64 NumRegistryBlocks() const;
    /// The ids on the registry page of the address, in order.
    std::vector<ImageId> PageImages(VAddr address) const;
    /// Images deleted whose destruction has not run yet (tests).
    std::size_t NumDeletedPending() const;
    TileManager& GetTileManager() {
        return tile_manager;
    }
    /// Destroys the deleted images the GPU is done with (normally at the next lookup).
    void ReapDeletedImages();
    /// Replaces VT_GC_BUDGET_MB (in bytes; 0 none; ~0 reads the switch again).
    static void SetForcedGcBudgetForTesting(u64 bytes);
    /// Replaces VT_READBACK_LINEAR for this cache.
    void SetReadbackLinearForTesting(bool on) {
        readback_linear = on;
    }

private:
    /// The memo's key: the surface fields a lookup compares, packed exactly into five words.
    using MemoKey = std::array<u64, 5>;

    /// One lookup memo entry. Hits read it without the cache mutex: `seq` is odd while the
    /// writer (who always holds the mutex) rewrites the words, and a reader keeps what it read
    /// only when `seq` was even and unchanged around its reads. An entry answers a lock-free
    /// hit only while the registry is at `epoch` and the scheduler and collection ticks are the
    /// ones at which the locked path last stamped and touched the image, so such a hit has
    /// nothing left to update.
    struct alignas(64) MemoEntry {
        std::atomic<u64> seq{0};
        std::array<std::atomic<u64>, 5> key{};
        std::atomic<u64> epoch{~0ull};
        std::atomic<u64> slot{Common::SlotId::INVALID_INDEX};
        std::atomic<u64> view{~0ull}; ///< level (low half) and layer (high half), -1 when none
        std::atomic<u64> gpu_tick{~0ull};
        std::atomic<u64> gc_tick{~0ull};
    };
    /// What a memo entry holds besides its key.
    struct MemoValue {
        u64 epoch = ~0ull;
        u32 slot = Common::SlotId::INVALID_INDEX;
        s32 level = -1;
        s32 layer = -1;
        u64 gpu_tick = ~0ull;
        u64 gc_tick = ~0ull;
    };

    struct OverlapResult {
        ImageId image_id;
        s32 level = -1;
        s32 layer = -1;
    };

    /// Ids handed back by deferred destructions, shared with the scheduler's closures so that
    /// a closure running after the cache is gone harms nothing.
    struct Graveyard {
        std::mutex mutex;
        std::vector<ImageId> ids;
        std::atomic<u32> count{0}; ///< ids.size(), read without the lock
    };

    using ImageIds = boost::container::small_vector<ImageId, 16>;

    /// Every image whose guest range overlaps [address, address + size), once each, in
    /// page-table order. Call with the cache mutex held.
    ImageIds GatherImages(VAddr address, u64 size) const;
    /// Rewrites a chroma or luma plane of a recently decoded movie frame.
    void ApplyMovieFrameRule(ImageInfo& info) const;
    OverlapResult ResolveOverlap(const ImageInfo& requested, BindingType binding,
                                 ImageId cache_image_id, ImageId merged_image_id);
    ImageId ResolveDepthOverlap(const ImageInfo& requested, BindingType binding,
                                ImageId cache_image_id);
    ImageId ExpandImage(const ImageInfo& info, ImageId image_id);
    void ReportUnresolvableOverlap(const ImageInfo& old, const ImageInfo& requested,
                                   BindingType binding, ImageId cache_image_id,
                                   ImageId merged_image_id);
    bool SafeToDelete(const Image& image) const;
    /// Frees the cached image when it is safe to delete.
    void FreeIfSafe(ImageId image_id);
    /// Constructs and registers an image; on an allocation failure frees memory and tries once
    /// more, then stops.
    ImageId CreateImage(const ImageInfo& info);
    /// Frees every image not used in this tick (except those of the lookup in progress) and
    /// waits for the deletions.
    void EvictForAllocation();
    /// Handles one image of a collection walk; see RunGarbageCollector.
    void CollectImage(ImageId image_id, s32& budget, bool& pressured, bool& aggressive);
    void TouchImageLocked(Image& image);
    void TouchImageLocked(Image& image, u64 tick);
    /// The lock-free memo hit; see MemoEntry. Whether it answered (then `desc` is rewritten
    /// and `id` set).
    [[gnu::always_inline]] inline bool ProbeMemoLockFree(const MemoEntry& entry, const MemoKey& key,
                                                         ImageDesc& desc, ImageId& id) const;
    /// FindImage of a null address or of a surface reaching past AddressLimit.
    [[gnu::cold, gnu::noinline]] static ImageId RejectSurface(const ImageInfo& info);
    /// FindImage past a lock-free memo hit.
    [[gnu::noinline]] ImageId FindImageLocked(ImageDesc& desc, bool exact_format, MemoEntry& memo,
                                              bool memo_on);
    /// Reads an entry with the cache mutex held; whether its key is `key`.
    static bool ReadMemoLocked(const MemoEntry& entry, const MemoKey& key, MemoValue& value);
    /// Rewrites an entry (cache mutex held).
    static void WriteMemo(MemoEntry& entry, const MemoKey& key, const MemoValue& value);
    /// Marks an image whose pages may change unseen: hashed (if it has no hash) and maybe dirty.
    void MarkMaybeDirty(Image& image);
    void QueueDownload(ImageId image_id);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    AmdGpu::Liverpool* liverpool;
    BufferCache& buffer_cache;
    PageManager& page_manager;
    DeviceFacts facts;
    BlitHelper blit_helper;
    TileManager tile_manager;
    Common::SlotVector<Image> slot_images;
    u32 replacement_generation = 0;
    Common::SlotVector<ImageView> slot_image_views;
    tsl::robin_map<u64, Sampler> samplers;
    tsl::robin_set<u32> pending_downloads;
    u64 used_memory = 0;
    u64 evicted_since_report = 0;
    u64 written_back_since_report = 0;
    s64 last_pressure_report = 0;
    u64 gc_trigger = 0;
    u64 gc_pressure = 0;
    u64 gc_critical = 0;
    u64 sampler_count = 0;
    u64 sampler_gc_trigger = 0;
    u64 sampler_gc_pressure = 0;
    u64 sampler_gc_critical = 0;
    std::atomic<u64> gc_tick{0};
    Common::LeastRecentlyUsedCache<ImageId, u64> image_lru;
    Common::LeastRecentlyUsedCache<u64, u64> sampler_lru;
    bool readback_linear = false;
    MultiLevelPageTable<Traits> page_table;
    mutable std::recursive_mutex mutex;
    std::array<MemoEntry, MemoEntries> lookup_memo{};
    std::atomic<u64> registry_epoch{0};
    mutable std::mutex sampler_mutex;
    mutable std::mutex download_mutex;
    mutable std::shared_mutex meta_mutex;
    tsl::robin_map<VAddr, MetaDataInfo> meta_surfaces;
    std::shared_ptr<Graveyard> graveyard = std::make_shared<Graveyard>();
    /// The images of the lookup in progress, which an allocation retry must not free.
    ImageIds lookup_guard;
    /// Level storage for GetImageLayout (recording thread only).
    mutable std::array<ImageLayout::Level, 16> layout_levels{};
};

} // namespace VideoCore
