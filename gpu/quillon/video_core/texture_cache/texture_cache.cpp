/*
 * Maps guest GPU surfaces to host images and keeps those images in step with guest memory.
 * FindImage first tries a lock-free memo keyed by the surface's fields. On a miss, FindImageLocked
 * gathers overlapping images from the page registry, takes an exact match, resolves overlaps or
 * creates a new image. Registering or unregistering an image updates the page lists, the LRU and
 * used_memory, and bumps registry_epoch, which makes older memo entries stale. The view lookups
 * mark use, then go through UpdateImage and RefreshImage. RefreshImage uploads changed guest data
 * through the buffer cache and tile manager, or applies a texture replacement or writes a dump.
 * The file also derives the GC thresholds, keeps metadata surfaces under meta_mutex and caches
 * samplers by hash.
 */
#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include <xxhash.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "core/libraries/videodec/vt_movie.h"
#include "runtime/common/optimization_toggles.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache_stats.h"
#include "video_core/texture_cache/texture_cache_util.h"

namespace VideoCore {

using namespace TextureCacheUtil;

namespace {

// Bit numbers passed to runtime_optimization_disabled. They switch off the lookup memo, the fast
// exit in UpdateImage and the view memo.
constexpr unsigned kNoLookupMemoBit = 7;
constexpr unsigned kNoUpdateFastExitBit = 30;
constexpr unsigned kNoViewMemoBit = 33;

constexpr u64 GiB = 1ull << 30;
constexpr u64 MiB = 1ull << 20;

/// VT_GAME_RES ("<width>x<height>") as a luma-plane size, 0 when unset or unparsable.
u64 DisplayLuma() {
    // Parsed once per process. "1920x1080" gives AlignUp(1080, 64) * AlignUp(1920, 64) = 1088 *
    // 1920 = 2,088,960.
    static const u64 luma = [] {
        const char* value = std::getenv("VT_GAME_RES");
        unsigned width = 0;
        unsigned height = 0;
        if (value == nullptr || std::sscanf(value, "%ux%u", &width, &height) != 2) {
            return u64{0};
        }
        return AlignUp(height, 64) * AlignUp(width, 64);
    }();
    return luma;
}

/// The movie slot containing the address (the first from slot 0 up), or -1.
int MovieSlotContaining(VAddr address) {
    // A begin of 0 marks an empty slot. Ranges are half-open, so an address equal to end belongs
    // to no slot.
    for (int i = 0; i < VtMovie::kSlots; ++i) {
        const u64 begin = VtMovie::frame_begin[i].load(std::memory_order_acquire);
        const u64 end = VtMovie::frame_end[i].load(std::memory_order_acquire);
        if (begin != 0 && begin <= address && address < end) {
            return i;
        }
    }
    return -1;
}

bool ReadbackLinearSwitch() {
    // Read once and copied into readback_linear by each cache built afterwards.
    static const bool on = EmulatorSettingsImpl::Flag("VT_READBACK_LINEAR", false);
    return on;
}

// ~0 means no test override, so ForcedGcBudget falls back to the environment.
std::atomic<u64> forced_gc_budget_override{~0ull};

} // namespace

// A test override wins. Otherwise VT_GC_BUDGET_MB is read once as MiB, and 0 means unset. "512"
// gives 536,870,912 bytes; text that strtoull cannot parse gives 0.
u64 TextureCacheUtil::ForcedGcBudget() {
    const u64 forced = forced_gc_budget_override.load(std::memory_order_relaxed);
    if (forced != ~0ull) {
        return forced;
    }
    static const u64 from_env = [] {
        const char* value = std::getenv("VT_GC_BUDGET_MB");
        if (value == nullptr) {
            return u64{0};
        }
        return static_cast<u64>(std::strtoull(value, nullptr, 10)) * MiB;
    }();
    return from_env;
}

// ---- Device facts and thresholds ----

TextureCache::DeviceFacts TextureCache::FactsOf(const Vulkan::Instance& instance) {
    // The two lambdas capture the instance by reference, so the instance must outlive the cache
    // that stores these facts.
    DeviceFacts facts;
    facts.memory_budget = instance.GetExtensionFlags().has_ext_memory_budget;
    facts.integrated = instance.IsIntegrated();
    facts.driver_id = instance.GetDriverID();
    facts.max_sampler_allocations = instance.GetLimits().maxSamplerAllocationCount;
    facts.budget = static_cast<s64>(instance.GetUsableMemory());
    facts.usage_now = [&instance] { return instance.GetDeviceMemoryUsage(); };
    facts.budget_now = [&instance] { return instance.GetDeviceMemoryBudgetNow(); };
    return facts;
}

TextureCache::GcThresholds TextureCache::InitialGcThresholds(bool memory_budget, s64 budget) {
    if (!memory_budget) {
        return {0, 0x60000000ull, 0xC0000000ull};
    }
    const s64 b = budget;
    const s64 m = std::min<s64>(b, static_cast<s64>(8 * GiB));
    // Both the minimum and the maximum compare signed values: a budget below 1 GiB keeps the
    // floors instead of wrapping round to a threshold no memory use can reach.
    const s64 pressure = std::max<s64>(std::min<s64>(b - static_cast<s64>(GiB), b - 6 * m / 10),
                                       static_cast<s64>(3 * GiB / 2));
    const s64 critical = std::max<s64>(std::min<s64>(b - static_cast<s64>(512 * MiB), b - m / 5),
                                       static_cast<s64>(3 * GiB));
    const s64 trigger = std::max<s64>((b - m) / 2, 0);
    return {static_cast<u64>(trigger), static_cast<u64>(pressure), static_cast<u64>(critical)};
}

// Dividing first drops the low digits. A budget of 1000 gives 700, 850 and 950.
TextureCache::GcThresholds TextureCache::BudgetGcThresholds(u64 budget) {
    return {(budget / 10) * 7, (budget / 100) * 85, (budget / 100) * 95};
}

// A budget of 4000 samplers gives 3000, 3500 and 3750.
TextureCache::GcThresholds TextureCache::SamplerGcThresholds(u32 sampler_budget) {
    return {sampler_budget * 3 / 4, sampler_budget * 7 / 8, sampler_budget * 15 / 16};
}

// Driver 28 always gets 1024, whatever the device reports.
u32 TextureCache::SamplerBudget(u32 driver_id, u32 max_sampler_allocations) {
    return driver_id == 28 ? 1024 : max_sampler_allocations;
}

void TextureCache::SetForcedGcBudgetForTesting(u64 bytes) {
    forced_gc_budget_override.store(bytes);
}

// ---- Construction ----

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                           BufferCache& buffer_cache_, PageManager& page_manager_)
    : TextureCache(instance_, scheduler_, runtime_, liverpool_, buffer_cache_, page_manager_,
                   FactsOf(instance_)) {}

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                           BufferCache& buffer_cache_, PageManager& page_manager_,
                           DeviceFacts facts_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, liverpool{liverpool_},
      buffer_cache{buffer_cache_}, page_manager{page_manager_}, facts{std::move(facts_)},
      blit_helper{instance_, scheduler_}, tile_manager{instance_, scheduler_, runtime_,
                                                       buffer_cache_.GetStreamBuffer()} {
    // Room for 2048 images and views before the slot vectors must grow.
    slot_images.Reserve(2048);
    slot_image_views.Reserve(2048);
    readback_linear = ReadbackLinearSwitch();

    // Both threshold sets are fixed here for the cache's lifetime. Only ForcedGcBudget can change
    // the memory budget afterwards.
    const u32 sampler_budget = SamplerBudget(facts.driver_id, facts.max_sampler_allocations);
    const GcThresholds sampler_thresholds = SamplerGcThresholds(sampler_budget);
    sampler_gc_trigger = sampler_thresholds.trigger;
    sampler_gc_pressure = sampler_thresholds.pressure;
    sampler_gc_critical = sampler_thresholds.critical;

    const GcThresholds thresholds = InitialGcThresholds(facts.memory_budget, facts.budget);
    gc_trigger = thresholds.trigger;
    gc_pressure = thresholds.pressure;
    gc_critical = thresholds.critical;
}

TextureCache::~TextureCache() {
    // Wait for the GPU, so that every image, view and sampler can go now.
    scheduler.Finish();
    // Both steps come before the reap, so that nothing the GPU still reads is destroyed.
    scheduler.PopPendingOperations();
    std::scoped_lock lock{mutex};
    ReapDeletedImages();
}

// ---- Lookup ----

void TextureCache::ApplyMovieFrameRule(ImageInfo& info) const {
    // Only 8- and 16-bit surfaces can be planes of a decoded frame.
    if (info.num_bits != 8 && info.num_bits != 16) {
        return;
    }
    const u64 last_decode = VtMovie::last_decode_ns.load(std::memory_order_relaxed);
    // The rule applies only while a decode stamp exists and is at most 249,999,999 units of
    // VtMovie::Now() old.
    if (last_decode == 0 || VtMovie::Now() - last_decode > 249'999'999) {
        return;
    }
    int slot = -1;
    const VAddr address = info.guest_address;
    if (info.num_bits == 16) {
        // A 16-bit surface is taken as a chroma plane that lies right after a luma plane. It tries
        // a luma of twice its own size, aligned to 64, and then the display's luma. The slot must
        // begin exactly at address - luma.
        const u64 l1 = AlignUp(2ull * info.width, 64) * AlignUp(2ull * info.height, 64);
        for (const u64 luma : {l1, DisplayLuma()}) {
            // Skips a luma that is 0 or not below the address, so that address - luma cannot wrap.
            if (luma == 0 || address <= luma) {
                continue;
            }
            const int s = MovieSlotContaining(address - luma);
            if (s >= 0 &&
                VtMovie::frame_begin[s].load(std::memory_order_acquire) == address - luma &&
                VtMovie::frame_width[s].load(std::memory_order_relaxed) != 0 &&
                VtMovie::frame_height[s].load(std::memory_order_relaxed) != 0) {
                slot = s;
                break;
            }
        }
    }
    if (slot < 0) {
        // Fallback for both widths: any slot holding the address itself, as long as its frame has
        // a size.
        const int s = MovieSlotContaining(address);
        if (s >= 0 && VtMovie::frame_width[s].load(std::memory_order_relaxed) != 0 &&
            VtMovie::frame_height[s].load(std::memory_order_relaxed) != 0) {
            slot = s;
        }
    }
    if (slot < 0) {
        return;
    }
    const u64 begin = VtMovie::frame_begin[slot].load(std::memory_order_acquire);
    const u32 w = VtMovie::frame_width[slot].load(std::memory_order_relaxed);
    const u32 h = VtMovie::frame_height[slot].load(std::memory_order_relaxed);
    u64 new_address;
    u32 new_width;
    u32 new_height;
    u32 new_pitch;
    if (info.num_bits == 8) {
        new_address = begin;
        new_width = w;
        new_height = h;
        new_pitch = static_cast<u32>(AlignUp(w, 64));
    } else {
        // For a 1920x1080 frame, the 8-bit plane becomes 1920x1080 with pitch 1920. The 16-bit
        // plane starts 1088*1920 bytes after begin and becomes 960x540 with pitch 960.
        new_address = begin + AlignUp(h, 16) * AlignUp(w, 64);
        new_width = w / 2;
        new_height = h / 2;
        new_pitch = static_cast<u32>(AlignUp(w, 64) / 2);
    }
    // An already rewritten surface returns before UpdateSize, so a repeat lookup does no work.
    if (new_width == info.width && new_height == info.height && new_address == info.guest_address) {
        return;
    }
    info.guest_address = new_address;
    info.width = new_width;
    info.height = new_height;
    info.pitch = new_pitch;
    // The frame is read as one linear untiled level, whatever tiling the game gave.
    info.levels = 1;
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    info.array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
    info.properties.tiled = 0;
    info.UpdateSize();
    // One message per process, whichever slot or size comes first.
    static std::once_flag printed;
    std::call_once(printed, [w, h] {
        std::printf("Video: frame textures resized to the decoded %ux%u frame\n", w, h);
        std::fflush(stdout);
    });
}

// Callers hold the cache mutex. Results come in page order and, within a page, in list order;
// FindImageLocked lets the last exact match win, so this order matters.
TextureCache::ImageIds TextureCache::GatherImages(VAddr address, u64 size) const {
    ImageIds found;
    // An address at or past the limit returns nothing. The end is clamped to the limit, and a size
    // of 0 is counted as one byte.
    if (address >= AddressLimit) {
        return found;
    }
    const VAddr end = std::min(address + std::max<u64>(size, 1), AddressLimit);
    // The list of images visited belongs to this walk alone: concurrent walks never share marks.
    ImageIds visited;
    for (u64 page = address >> RegistryPageBits; page <= (end - 1) >> RegistryPageBits; ++page) {
        const auto* entry = page_table.Find(page);
        if (entry == nullptr) {
            continue;
        }
        for (const ImageId id : *entry) {
            // An image that spans several pages sits in each page's list, so it is checked once.
            // The search is linear in the number of images seen.
            if (std::find(visited.begin(), visited.end(), id) != visited.end()) {
                continue;
            }
            visited.push_back(id);
            const Image& image = slot_images[id];
            // Both ranges are half-open. An image that ends exactly at address does not count.
            if (image.guest_address < end && address < image.guest_address_end) {
                found.push_back(id);
            }
        }
    }
    return found;
}

namespace {

/// The lookup memo's key: the fields a lookup compares, packed exactly. The address is below
/// 2^40 (FindImage checks it first), so it shares its word with the surface type and the
/// exact-format flag; a type of 2^23 or more is never memoized.
inline std::array<u64, 5> MemoKeyOf(const TextureCache::ImageDesc& desc, bool exact_format) {
    // Type goes into bits 40..62 and the exact-format flag into bit 63. A type of 2^23 or more
    // would spill into bit 63, which is why such surfaces skip the memo.
    const ImageInfo& info = desc.info;
    const u64 format = static_cast<u32>(info.pixel_format);
    return {
        info.guest_address | (static_cast<u64>(info.type) << 40) | (u64{exact_format} << 63),
        u64{info.guest_size} | (format << 32),
        u64{info.width} | (u64{info.height} << 32),
        u64{info.depth} | (u64{info.levels} << 32),
        u64{info.layers} | (u64{static_cast<u32>(desc.type)} << 32),
    };
}

/// The memo entry of a key: its main words folded and spread by one multiply.
inline u32 MemoIndexOf(const std::array<u64, 5>& key) {
    static_assert(TextureCache::MemoEntries == 1024);
    // key[3] (depth and levels) is left out, and only the low byte of key[4] survives the shift.
    // Keys that differ only there share an entry and tell each other apart by the full key
    // compare.
    const u64 folded = key[0] ^ std::rotl(key[1], 17) ^ std::rotl(key[2], 29) ^ (key[4] << 56);
    // Keeping the top 10 bits of the product gives an index in 0..1023, which matches MemoEntries.
    return static_cast<u32>((folded * 0x9E3779B97F4A7C15ull) >> 54);
}

} // namespace

// Sequence-lock reader. An odd seq means a write is in progress. A hit also needs the entry's
// epoch, GC tick and GPU tick to equal the current ones, so lock-free hits happen only until the
// next registry change or tick.
inline bool TextureCache::ProbeMemoLockFree(const MemoEntry& entry, const MemoKey& key,
                                            ImageDesc& desc, ImageId& id) const {
    // The registry epoch and both ticks only grow, and an entry stamped with them stays true
    // for as long as they keep those values, so each may be read before or after the entry's
    // word. Every word is folded into one difference as soon as it is loaded: only the
    // difference, the slot and the view stay live across the sequence check.
    const u64 seq = entry.seq.load(std::memory_order_acquire);
    static_assert(std::tuple_size_v<MemoKey> == 5);
    u64 differ = seq & 1;
    differ |= entry.key[0].load(std::memory_order_relaxed) ^ key[0];
    differ |= entry.key[1].load(std::memory_order_relaxed) ^ key[1];
    differ |= entry.key[2].load(std::memory_order_relaxed) ^ key[2];
    differ |= entry.key[3].load(std::memory_order_relaxed) ^ key[3];
    differ |= entry.key[4].load(std::memory_order_relaxed) ^ key[4];
    differ |= entry.epoch.load(std::memory_order_relaxed) ^
              registry_epoch.load(std::memory_order_acquire);
    differ |=
        entry.gc_tick.load(std::memory_order_relaxed) ^ gc_tick.load(std::memory_order_relaxed);
    differ |= entry.gpu_tick.load(std::memory_order_relaxed) ^ scheduler.CurrentTick();
    const u64 slot = entry.slot.load(std::memory_order_relaxed);
    const u64 view = entry.view.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    // Re-reading seq after the acquire fence catches a WriteMemo that ran during the loads. Any
    // change sends the lookup to the locked path.
    if ((differ | (entry.seq.load(std::memory_order_relaxed) ^ seq)) != 0) {
        return false;
    }
    // -1 is stored as 0xFFFFFFFF and reads back as -1. Only offsets above 0 change the view, so
    // the caller's base stays as it was otherwise.
    const s32 level = static_cast<s32>(static_cast<u32>(view));
    const s32 layer = static_cast<s32>(static_cast<u32>(view >> 32));
    if (level > 0) [[unlikely]] {
        desc.view_info.range.base.level = static_cast<u32>(level);
    }
    if (layer > 0) [[unlikely]] {
        desc.view_info.range.base.layer = static_cast<u32>(layer);
    }
    id = ImageId{static_cast<u32>(slot)};
    return true;
}

// Returns a null id. At most 16 warnings are printed per process, counted across all caches.
ImageId TextureCache::RejectSurface(const ImageInfo& info) {
    ASSERT(info.guest_address != 0);
    static std::atomic<u32> warned{0};
    if (warned.fetch_add(1) < 16) {
        LOG_WARNING("Render.Vulkan", "No image for a surface at {:#x}+{:#x}: beyond 2^40",
                    info.guest_address, info.guest_size);
    }
    return ImageId{};
}

ImageId TextureCache::FindImage(ImageDesc& desc, bool exact_format) {
    // Runs before the key is built, so the memo sees the rewritten address and size.
    if (desc.info.num_bits == 8 || desc.info.num_bits == 16) [[unlikely]] {
        ApplyMovieFrameRule(desc.info);
    }
    const ImageInfo& info = desc.info;
    // Zero and anything reaching past 2^40 go the cold way. Past the first test the address is
    // in [1, 2^40), so the end cannot wrap, and an empty surface (counted as one byte) fits.
    if (info.guest_address - 1 >= AddressLimit - 1 ||
        info.guest_address + info.guest_size > AddressLimit) [[unlikely]] {
        return RejectSurface(info);
    }

    const std::array<u64, 5> memo_key = MemoKeyOf(desc, exact_format);
    // A disabled memo, or a type too large for the key, skips both the lock-free probe and the
    // locked memo read.
    const bool memo_on = !runtime_optimization_disabled(kNoLookupMemoBit) &&
                         static_cast<u64>(desc.info.type) < (1ull << 23);
    MemoEntry& memo = lookup_memo[MemoIndexOf(memo_key)];
    // While the graveyard holds ids, the lock-free probe is skipped so that the locked path reaps
    // them first.
    if (memo_on && graveyard->count.load(std::memory_order_acquire) == 0) [[likely]] {
        ImageId hit{};
        if (ProbeMemoLockFree(memo, memo_key, desc, hit)) [[likely]] {
            return hit;
        }
    }
    // memo is the entry already picked by the index, and the locked path reuses it.
    return FindImageLocked(desc, exact_format, memo, memo_on);
}

ImageId TextureCache::FindImageLocked(ImageDesc& desc, bool exact_format, MemoEntry& memo,
                                      bool memo_on) {
    const ImageInfo& info = desc.info;
    // Recomputed from desc.info, which FindImage has already passed through the movie rule.
    const MemoKey memo_key = MemoKeyOf(desc, exact_format);
    std::scoped_lock lock{mutex};
    // Reaping before the lookup keeps freed images out of both the memo check and the gather.
    ReapDeletedImages();

    // Memo probe under the lock: also accepts an entry of an older registry whose image (with
    // no view offset) is still registered with the same surface, and stamps and touches the
    // image.
    const u64 epoch = registry_epoch.load(std::memory_order_relaxed);
    MemoValue memo_value;
    // An entry from an older epoch is still used when it has no view offsets and its slot holds a
    // registered image. That image must have the same address, size, width, height, depth and
    // pixel format; levels, layers and type are not compared.
    const auto memo_valid = [&] {
        if (memo_value.epoch == epoch) {
            return true;
        }
        if (memo_value.level >= 0 || memo_value.layer >= 0 ||
            memo_value.slot == Common::SlotId::INVALID_INDEX) {
            return false;
        }
        const ImageId id{memo_value.slot};
        if (!slot_images.is_valid(id)) {
            return false;
        }
        const Image& image = slot_images[id];
        return (image.flags & Registered) != 0 && image.info.guest_address == info.guest_address &&
               image.info.guest_size == info.guest_size && image.info.width == info.width &&
               image.info.height == info.height && image.info.depth == info.depth &&
               image.info.pixel_format == info.pixel_format;
    };
    // A hit touches the image and restamps the entry with the current epoch and ticks, so the next
    // lock-free probe in this tick can succeed.
    if (memo_on && ReadMemoLocked(memo, memo_key, memo_value) && memo_valid()) {
        Image& image = slot_images[ImageId{memo_value.slot}];
        const u64 gpu_tick = scheduler.CurrentTick();
        const u64 touch_tick = gc_tick.load(std::memory_order_relaxed);
        image.last_gpu_tick = gpu_tick;
        TouchImageLocked(image, touch_tick);
        if (memo_value.level > 0) {
            desc.view_info.range.base.level = static_cast<u32>(memo_value.level);
        }
        if (memo_value.layer > 0) {
            desc.view_info.range.base.layer = static_cast<u32>(memo_value.layer);
        }
        memo_value.epoch = epoch;
        memo_value.gpu_tick = gpu_tick;
        memo_value.gc_tick = touch_tick;
        WriteMemo(memo, memo_key, memo_value);
        return ImageId{memo_value.slot};
    }

    const ImageIds candidates = GatherImages(info.guest_address, info.guest_size);
    // lookup_guard lists the images this lookup still needs. If CreateImage fails once,
    // EvictForAllocation skips every id in it.
    lookup_guard = candidates;

    // Exact match: the last one gathered wins.
    ImageId image_id{};
    s32 view_mip = -1;
    s32 view_slice = -1;
    for (const ImageId candidate : candidates) {
        const Image& cached = slot_images[candidate];
        const ImageInfo& old = cached.info;
        if (old.guest_address != info.guest_address || old.guest_size != info.guest_size ||
            old.width != info.width || old.height != info.height || old.depth != info.depth) {
            continue;
        }
        if (!IsVulkanFormatCompatible(old.pixel_format, info.pixel_format)) {
            continue;
        }
        // A 1x1x1 surface matches regardless of image type. Any other surface needs the same type.
        const bool unit = info.width == 1 && info.height == 1 && info.depth == 1;
        if (old.type != info.type && !unit) {
            continue;
        }
        if (exact_format && old.pixel_format != info.pixel_format) {
            continue;
        }
        image_id = candidate;
    }

    // Overlap resolution.
    if (!image_id) {
        // merged carries the image built so far, and the next candidate is compared against its
        // info. view_mip and view_slice always reflect the last candidate alone: -1 when that one
        // gave no image.
        ImageId merged{};
        for (const ImageId candidate : candidates) {
            const ImageInfo requested = merged ? slot_images[merged].info : info;
            const OverlapResult result = ResolveOverlap(requested, desc.type, candidate, merged);
            if (result.image_id) {
                merged = result.image_id;
                // A merged image is added to the guard, so eviction cannot free it later in this
                // lookup.
                lookup_guard.push_back(merged);
            }
            view_mip = result.image_id ? result.level : -1;
            view_slice = result.image_id ? result.layer : -1;
        }
        image_id = merged;
    }

    if (image_id) {
        Image& found = slot_images[image_id];
        // A found image in another format is dropped for an exact-format lookup but left
        // registered.
        if (exact_format && found.info.pixel_format != info.pixel_format) {
            image_id = ImageId{};
            view_mip = -1;
            view_slice = -1;
        } else if (std::tie(found.info.levels, found.info.layers) <
                   std::tie(info.levels, info.layers)) {
            // The comparison takes levels first and looks at layers only when levels are equal. A
            // found (1 level, 6 layers) against a request for (2, 1) is freed; (2, 1) against (1,
            // 6) is kept.
            FreeImage(image_id);
            LOG_WARNING("Render.Vulkan", "Image overlap resolve failed");
            image_id = ImageId{};
            view_mip = -1;
            view_slice = -1;
        }
    }

    if (!image_id) {
        // CreateImage registers the new image, so registry_epoch has already moved when the memo
        // below is stamped.
        image_id = CreateImage(info);
    }
    // The guard only holds during this lookup. Left filled, it would keep those images from
    // eviction later.
    lookup_guard.clear();

    Image& image = slot_images[image_id];
    const u64 gpu_tick = scheduler.CurrentTick();
    const u64 touch_tick = gc_tick.load(std::memory_order_relaxed);
    image.last_gpu_tick = gpu_tick;
    TouchImageLocked(image, touch_tick);
    if (view_mip > 0) {
        desc.view_info.range.base.level = static_cast<u32>(view_mip);
    }
    if (view_slice > 0) {
        desc.view_info.range.base.layer = static_cast<u32>(view_slice);
    }
    // Surfaces whose type is too large for the key get an image but no memo entry.
    if (static_cast<u64>(info.type) < (1ull << 23)) {
        WriteMemo(memo, memo_key,
                  MemoValue{
                      .epoch = registry_epoch.load(std::memory_order_relaxed),
                      .slot = image_id.index,
                      .level = view_mip,
                      .layer = view_slice,
                      .gpu_tick = gpu_tick,
                      .gc_tick = touch_tick,
                  });
    }
    return image_id;
}

// Called with the mutex held, and every WriteMemo runs under it, so no write can tear this read
// and seq is not checked.
bool TextureCache::ReadMemoLocked(const MemoEntry& entry, const MemoKey& key, MemoValue& value) {
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (entry.key[i].load(std::memory_order_relaxed) != key[i]) {
            return false;
        }
    }
    const u64 view = entry.view.load(std::memory_order_relaxed);
    value = MemoValue{
        .epoch = entry.epoch.load(std::memory_order_relaxed),
        .slot = static_cast<u32>(entry.slot.load(std::memory_order_relaxed)),
        .level = static_cast<s32>(static_cast<u32>(view)),
        .layer = static_cast<s32>(static_cast<u32>(view >> 32)),
        .gpu_tick = entry.gpu_tick.load(std::memory_order_relaxed),
        .gc_tick = entry.gc_tick.load(std::memory_order_relaxed),
    };
    return true;
}

// Sequence-lock writer. seq is odd while the words change and even again after the release store,
// so a reader that overlaps sees either an odd seq or a changed seq.
void TextureCache::WriteMemo(MemoEntry& entry, const MemoKey& key, const MemoValue& value) {
    const u64 seq = entry.seq.load(std::memory_order_relaxed);
    // Callers hold the mutex, so a plain load-then-store cannot lose an increment.
    entry.seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < key.size(); ++i) {
        entry.key[i].store(key[i], std::memory_order_relaxed);
    }
    entry.epoch.store(value.epoch, std::memory_order_relaxed);
    entry.slot.store(value.slot, std::memory_order_relaxed);
    entry.view.store(u64{static_cast<u32>(value.level)} |
                         (u64{static_cast<u32>(value.layer)} << 32),
                     std::memory_order_relaxed);
    entry.gpu_tick.store(value.gpu_tick, std::memory_order_relaxed);
    entry.gc_tick.store(value.gc_tick, std::memory_order_relaxed);
    entry.seq.store(seq + 2, std::memory_order_release);
}

// One retry after eviction. A second failure stops at the assertion. RegisterImage locks the mutex
// again while FindImageLocked holds it, so that mutex is taken recursively.
ImageId TextureCache::CreateImage(const ImageInfo& info) {
    ImageId id = slot_images.insert(instance, runtime, slot_image_views, info);
    vk::Result result = slot_images[id].CreationResult();
    if (result != vk::Result::eSuccess) {
        // The failed image is erased before eviction, so its slot is not counted or walked.
        slot_images.erase(id);
        LOG_WARNING("Render.Vulkan",
                    "Image allocation failed ({}) for {}x{} at {:#x}; freeing unused images and "
                    "retrying",
                    vk::to_string(result), info.width, info.height, info.guest_address);
        EvictForAllocation();
        id = slot_images.insert(instance, runtime, slot_image_views, info);
        result = slot_images[id].CreationResult();
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed allocating image with error {}",
                   vk::to_string(result));
    }
    RegisterImage(id);
    return id;
}

void TextureCache::EvictForAllocation() {
    const u64 tick = gc_tick.load(std::memory_order_relaxed);
    if (tick != 0) {
        // Only images last touched before gc_tick - 1 are candidates; at tick 0 none are. Images
        // in lookup_guard are skipped.
        image_lru.ForEachItemBelow(tick - 1, [&](ImageId id) {
            if (std::find(lookup_guard.begin(), lookup_guard.end(), id) != lookup_guard.end()) {
                return;
            }
            Image& image = slot_images[id];
            // An image changed only on the GPU is written back to guest memory first when it is
            // linear. A tiled one is kept instead of losing its contents.
            if (image.IsGpuOnlyModified()) {
                if (image.info.tile_mode != AmdGpu::TileMode::DisplayLinearAligned) {
                    return;
                }
                DownloadImageMemory(id);
                ++written_back_since_report;
            }
            ++evicted_since_report;
            FreeImage(id);
        });
    }
    // Wait until the GPU is done with everything deleted, then destroy it.
    scheduler.Finish();
    // The GPU has finished, so ReapDeletedImages can destroy every freed image before the retry
    // allocates.
    scheduler.PopPendingOperations();
    ReapDeletedImages();
}

void TextureCache::TouchImage(Image& image) {
    std::scoped_lock lock{mutex};
    TouchImageLocked(image);
}

void TextureCache::TouchImageLocked(Image& image) {
    TouchImageLocked(image, gc_tick.load(std::memory_order_relaxed));
}

void TextureCache::TouchImageLocked(Image& image, u64 tick) {
    // Already touched this tick: the LRU is left alone. An unregistered image only records the
    // tick, because it has no LRU entry.
    if (image.tick_accessed_last.Load() == tick) {
        return;
    }
    image.tick_accessed_last = tick;
    if (image.flags & Registered) {
        image_lru.Touch(image.lru_id, tick);
    }
}

void TextureCache::RegisterImage(ImageId image_id) {
    VtStats::images_registered.fetch_add(1, std::memory_order_relaxed);
    std::scoped_lock lock{mutex};
    Image& image = slot_images[image_id];
    ASSERT_MSG(!(image.flags & Registered), "Trying to register an already registered image");
    image.flags |= Registered;
    // Bumping the epoch makes every memo entry stamped earlier fail the lock-free probe.
    registry_epoch.fetch_add(1, std::memory_order_relaxed);
    // Counted in 1 KiB steps: a guest size of 1 adds 1024, and 1025 adds 2048. UnregisterImage
    // subtracts the same amount.
    used_memory += static_cast<u32>(AlignUp(image.info.guest_size, 1024));
    const u64 tick = gc_tick.load(std::memory_order_relaxed);
    image.lru_id = image_lru.Insert(image_id, tick);
    image.tick_accessed_last = tick;
    // A zero-size image is still listed under its first page, so GatherImages can find it.
    const u64 size = std::max<u64>(image.info.guest_size, 1);
    const u64 last = (image.guest_address + size - 1) >> RegistryPageBits;
    for (u64 page = image.guest_address >> RegistryPageBits; page <= last; ++page) {
        page_table[page].push_back(image_id);
    }
}

void TextureCache::UnregisterImage(ImageId image_id) {
    std::scoped_lock lock{mutex};
    Image& image = slot_images[image_id];
    ASSERT_MSG(image.flags & Registered, "Trying to unregister an already unregistered image");
    image.flags &= ~static_cast<u32>(Registered);
    // Any memo entry that could point at this image becomes stale on the lock-free path.
    registry_epoch.fetch_add(1, std::memory_order_relaxed);
    image_lru.Free(image.lru_id);
    used_memory -= static_cast<u32>(AlignUp(image.info.guest_size, 1024));
    const u64 size = std::max<u64>(image.info.guest_size, 1);
    const u64 last = (image.guest_address + size - 1) >> RegistryPageBits;
    for (u64 page = image.guest_address >> RegistryPageBits; page <= last; ++page) {
        auto* entry = page_table.Find(page);
        // Each page the image was registered under must still list it. A missing page or id is a
        // broken registry and stops at the assertion.
        if (entry == nullptr) {
            UNREACHABLE_MSG("Unregistering unregistered page=0x{:x}", page << RegistryPageBits);
        }
        const auto it = std::find(entry->begin(), entry->end(), image_id);
        ASSERT_MSG(it != entry->end(), "Unregistering unregistered image in page=0x{:x}",
                   page << RegistryPageBits);
        entry->erase(it);
    }
}

// ---- What the buffer cache uses ----

u64 TextureCache::Generation() const {
    // Moves on each register and unregister, so a caller can tell whether the image set changed
    // between two reads.
    return registry_epoch.load(std::memory_order_relaxed);
}

std::optional<TextureCacheHooks::MetaType> TextureCache::FindMetaData(VAddr address) const {
    // Readers share meta_mutex. Inserts and clear-mask updates take it alone.
    std::shared_lock lock{meta_mutex};
    const auto it = meta_surfaces.find(address);
    if (it == meta_surfaces.end()) {
        return std::nullopt;
    }
    return it->second.type;
}

u32 TextureCache::FindImageFromRange(VAddr address, u64 size, bool gpu_only) {
    // The walk reads page lists that unmapping threads change: it holds the cache mutex.
    std::scoped_lock lock{mutex};
    // Only images that start exactly at address qualify. With gpu_only, images not changed only on
    // the GPU are left out.
    ImageIds found;
    for (const ImageId id : GatherImages(address, size)) {
        const Image& image = slot_images[id];
        if (image.guest_address != address) {
            continue;
        }
        if (gpu_only && !image.IsGpuOnlyModified()) {
            continue;
        }
        found.push_back(id);
    }
    if (found.empty()) {
        return NullImage;
    }
    // One candidate is returned whatever its size. With several, the first whose guest size equals
    // size wins; none of them gives NullImage and a warning.
    if (found.size() == 1) {
        return found[0].index;
    }
    for (const ImageId id : found) {
        if (slot_images[id].info.guest_size == size) {
            return id.index;
        }
    }
    LOG_WARNING("Render.Vulkan", "Failed to find exact image match for copy addr={:#x}, size={:#x}",
                address, size);
    return NullImage;
}

void TextureCache::TouchImage(u32 image) {
    std::scoped_lock lock{mutex};
    TouchImageLocked(slot_images[ImageId{image}]);
}

TextureCacheHooks::ImageLayout TextureCache::GetImageLayout(u32 image_index) const {
    // The levels go into the member layout_levels, and the returned span points into it. It holds
    // until the next call, and the call takes no lock.
    const Image& image = slot_images[ImageId{image_index}];
    const ImageInfo& info = image.info;
    // At most 16 levels are reported, which bounds the writes into layout_levels.
    const u32 levels = std::min<u32>(info.levels, 16);
    for (u32 m = 0; m < levels; ++m) {
        const MipInfo& mip = info.mips_layout[m];
        layout_levels[m] = ImageLayout::Level{mip.offset, mip.size, mip.pitch, mip.height};
    }
    ImageLayout layout;
    layout.guest_address = info.guest_address;
    layout.width = info.width;
    layout.height = info.height;
    layout.depth = info.depth;
    layout.layers = info.layers;
    layout.aspect = image.aspect_mask;
    layout.levels = std::span{layout_levels.data(), levels};
    return layout;
}

void TextureCache::TileImage(u32 image, std::span<const vk::BufferImageCopy> regions,
                             const Buffer& buffer, u64 offset) {
    // The regions are copied into a local vector, and the tile manager receives a span over that
    // copy.
    boost::container::small_vector<vk::BufferImageCopy, 14> copies(regions.begin(), regions.end());
    tile_manager.TileImage(slot_images[ImageId{image}], std::span{copies.data(), copies.size()},
                           buffer, offset);
}

// ---- Metadata surfaces ----

std::optional<TextureCache::MetaDataInfo> TextureCache::GetMetaData(VAddr address) const {
    std::shared_lock lock{meta_mutex};
    const auto it = meta_surfaces.find(address);
    if (it == meta_surfaces.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool TextureCache::InsertMetaData(VAddr address, MetaDataInfo info) {
    std::unique_lock lock{meta_mutex};
    // An existing entry is never replaced. A duplicate address returns false and keeps the old
    // type and clear mask.
    return meta_surfaces.emplace(address, info).second;
}

bool TextureCache::SetMetaClearMask(VAddr address, u32 clear_mask) {
    std::unique_lock lock{meta_mutex};
    const auto it = meta_surfaces.find(address);
    if (it == meta_surfaces.end()) {
        return false;
    }
    it.value().clear_mask = clear_mask;
    return true;
}

// ---- Views ----

void TextureCache::QueueDownload(ImageId image_id) {
    std::scoped_lock lock{download_mutex};
    // pending_downloads is a set, so queueing an image twice leaves one entry.
    pending_downloads.insert(image_id.index);
}

ImageView& TextureCache::FindTexture(ImageId image_id, const ImageDesc& desc, ViewMemo* memo,
                                     bool refresh) {
    Image& image = slot_images[image_id];
    // A storage binding counts as a GPU write. With VT_READBACK_LINEAR on, linear images and
    // images 8 texels wide or less are queued for download.
    if (desc.type == BindingType::Storage) {
        image.flags |= GpuModified;
        if (readback_linear && image.info.guest_address != 0 &&
            (!image.info.IsTiled() || image.info.width <= 8)) {
            QueueDownload(image_id);
        }
    }
    if (refresh) {
        UpdateImage(image_id);
    }
    Image& current = slot_images[image_id];
    // Without a memo, or with the view memo turned off, the view is looked up each time.
    if (memo == nullptr || runtime_optimization_disabled(kNoViewMemoBit)) {
        return current.FindView(desc.view_info, true);
    }
    // A memo hit needs the same image index, the same backing pointer and a stored view. After a
    // backing change the memo misses and is refilled.
    if (memo->image_id == image_id.index && memo->backing == current.backing &&
        memo->view_id != Common::SlotId::INVALID_INDEX) {
        return slot_image_views[ImageViewId{memo->view_id}];
    }
    ImageView& view = current.FindView(desc.view_info, true);
    const Image::BackingImage& backing = *current.backing;
    memo->image_id = image_id.index;
    memo->backing = current.backing;
    // The returned view's id is stored when it is the backing's last_view. Otherwise the last id
    // in the backing's list is stored.
    if (backing.last_view < backing.image_view_ids.size() &&
        &slot_image_views[ImageViewId{backing.image_view_ids[backing.last_view]}] == &view) {
        memo->view_id = backing.image_view_ids[backing.last_view];
    } else {
        memo->view_id = backing.image_view_ids.back();
    }
    return view;
}

ImageView& TextureCache::FindRenderTarget(ImageId image_id, const ImageDesc& desc) {
    Image& image = slot_images[image_id];
    image.flags |= GpuModified;
    // Unlike FindTexture, this path does not check for a guest address of 0 before queueing a
    // download.
    if (readback_linear && (!image.info.IsTiled() || image.info.width <= 8)) {
        QueueDownload(image_id);
    }
    image.usage |= Image::UsageRenderTarget;
    UpdateImage(image_id);
    Image& current = slot_images[image_id];
    const u64 cmask = desc.info.cmask_address;
    const u64 fmask = desc.info.fmask_address;
    // The cache mutex is taken before InsertMetaData takes meta_mutex. This order (mutex, then
    // meta_mutex) is the one shown in this file.
    if (cmask != 0 || fmask != 0) {
        // Deletion reads these addresses on other threads (unmapping): under the cache mutex.
        std::scoped_lock lock{mutex};
        if (cmask != 0) {
            // The clear mask starts at all ones. A CMask or FMask address already known keeps its
            // first entry.
            InsertMetaData(cmask, MetaDataInfo{MetaType::CMask, 0xFFFFFFFF});
            current.info.cmask_address = cmask;
        }
        if (fmask != 0) {
            InsertMetaData(fmask, MetaDataInfo{MetaType::FMask, 0xFFFFFFFF});
            current.info.fmask_address = fmask;
        }
    }
    return current.FindView(desc.view_info, false);
}

ImageView& TextureCache::FindDepthTarget(ImageId image_id, const ImageDesc& desc) {
    Image& image = slot_images[image_id];
    image.flags |= GpuModified;
    image.usage |= Image::UsageDepthTarget;
    UpdateImage(image_id);
    {
        Image& current = slot_images[image_id];
        // The HTile entry takes the depth image's current clear mask. An address already present
        // keeps its old entry.
        if (const u64 htile = desc.info.htile_address; htile != 0) {
            std::scoped_lock lock{mutex};
            InsertMetaData(htile, MetaDataInfo{MetaType::HTile, current.info.htile_clear_mask});
            current.info.htile_address = htile;
        }
    }
    const u64 stencil_address = desc.info.stencil_address;
    // The stencil surface is handled only when its start is non-zero and its range (counted as at
    // least one byte) ends within the 2^40 limit.
    if (stencil_address != 0 &&
        stencil_address + std::max<u64>(desc.info.stencil_size, 1) <= AddressLimit) {
        // Creating and registering the stencil image changes the registry: under the lock.
        std::scoped_lock lock{mutex};
        ImageId stencil_id{};
        // Matched by start address alone, and the last image gathered wins.
        for (const ImageId id : GatherImages(stencil_address, desc.info.stencil_size)) {
            if (slot_images[id].guest_address == stencil_address) {
                stencil_id = id;
            }
        }
        if (!stencil_id) {
            // A missing stencil image is made as one linear level with an undefined format, the
            // depth image's width, height and depth, and the stencil's own address and size.
            ImageInfo info{};
            info.htile_clear_mask = 0xFFFFFFFF;
            info.pixel_format = vk::Format::eUndefined;
            info.levels = 1;
            info.layers = 1;
            info.width = desc.info.width;
            info.height = desc.info.height;
            info.depth = desc.info.depth;
            info.num_bits = 0;
            info.num_samples = 1;
            info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
            info.array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
            info.guest_address = stencil_address;
            info.guest_size = desc.info.stencil_size;
            stencil_id = CreateImage(info);
        }
        Image& stencil = slot_images[stencil_id];
        TouchImageLocked(stencil);
        // The stencil image records the depth image's index and uid, so the link can be checked
        // against a reused slot.
        stencil.depth_link_id = image_id.index;
        stencil.depth_link_uid = slot_images[image_id].uid;
    }
    return slot_images[image_id].FindView(desc.view_info, false);
}

bool TextureCache::IsUpToDate(ImageId image_id) const {
    // Lock-free test that nothing needs doing. The image must be registered and not dirty, be
    // tracked over exactly its guest range, and be touched in the current GC tick.
    const Image& image = slot_images[image_id];
    return (image.flags & (Registered | Dirty)) == Registered &&
           image.track_addr.Load() == image.guest_address &&
           image.track_addr_end.Load() == image.guest_address_end &&
           image.tick_accessed_last.Load() == gc_tick.load(std::memory_order_relaxed);
}

void TextureCache::UpdateImage(ImageId image_id) {
    // The fast exit can be switched off. Otherwise an image that is up to date returns without
    // taking the lock.
    if (!runtime_optimization_disabled(kNoUpdateFastExitBit) && IsUpToDate(image_id)) {
        return;
    }
    std::scoped_lock lock{mutex};
    Image& image = slot_images[image_id];
    // Tracking is refreshed only for registered images. Touch and refresh run either way.
    if (image.flags & Registered) {
        TrackImage(image_id);
    }
    TouchImageLocked(image);
    RefreshImage(image);
}

// ---- Refresh ----

void TextureCache::RefreshImage(Image& image) {
    const u32 state = image.flags;
    // Clean images, images with 2 or more samples and images without a backing are never uploaded.
    if (!(state & Dirty) || image.info.num_samples >= 2 || image.backing == nullptr) {
        return;
    }
    const bool timing = VtStats::TextureTimingEnabled();
    const auto start =
        timing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    // The Timer's destructor adds the elapsed time on every return path below, including the early
    // ones.
    struct Timer {
        bool on;
        std::chrono::steady_clock::time_point start;
        ~Timer() {
            if (on) {
                VtStats::t_refresh.fetch_add(
                    static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()),
                    std::memory_order_relaxed);
            }
        }
    } const timer{timing, start};

    const ImageInfo& info = image.info;
    // A maybe-dirty image is compared with the hash of its whole guest range (taken when its
    // pages were last known to hold the uploaded bytes), so that no change is missed.
    bool hash_current = false;
    // Maybe-dirty but not surely dirty: if the hash of the whole guest range is unchanged, both
    // flags are cleared and nothing is uploaded.
    if ((state & (MaybeCpuDirty | CpuDirty)) == MaybeCpuDirty) {
        const u64 h = HashGuestMemory(info.guest_address, info.guest_size);
        if (h == image.hash) {
            image.flags &= ~static_cast<u32>(MaybeCpuDirty | CpuDirty);
            return;
        }
        image.hash = h;
        hash_current = true;
    }
    VtStats::image_upload_bytes.fetch_add(info.guest_size, std::memory_order_relaxed);

    boost::container::small_vector<vk::BufferImageCopy, 14> copies;
    // Changed only on the GPU, with no GPU-dirty flag: each level whose guest hash is unchanged is
    // skipped, and changed levels get a new hash.
    const bool gpu_only = (state & (GpuDirty | GpuModified)) == GpuModified;
    // The stencil aspect is removed from every copy, so these uploads never write stencil.
    const vk::ImageAspectFlags aspect = image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil;
    for (u32 m = 0; m < info.levels && m < info.mips_layout.size(); ++m) {
        const MipInfo& mip = info.mips_layout[m];
        if (gpu_only && m < image.mip_hashes.size()) {
            const u64 h = HashGuestMemory(info.guest_address + mip.offset, mip.size);
            if (h == image.mip_hashes[m]) {
                continue;
            }
            image.mip_hashes[m] = h;
        }
        // The extent shrinks per level and is clamped to the level's pitch and height. Width 100
        // at level 3 gives 12, unless the pitch is smaller. Depth shrinks only for volume images.
        copies.push_back(vk::BufferImageCopy{
            .bufferOffset = mip.offset,
            .bufferRowLength = mip.pitch,
            .bufferImageHeight = mip.height,
            .imageSubresource =
                vk::ImageSubresourceLayers{
                    .aspectMask = aspect,
                    .mipLevel = m,
                    .baseArrayLayer = 0,
                    .layerCount = info.layers,
                },
            .imageOffset = {0, 0, 0},
            .imageExtent =
                {
                    std::min(std::max(info.width >> m, 1u), mip.pitch),
                    std::min(std::max(info.height >> m, 1u), mip.height),
                    info.properties.volume ? std::max(info.depth >> m, 1u) : 1u,
                },
        });
    }
    // Every level matched its hash: the image is marked clean without any transfer.
    if (copies.empty()) {
        image.flags &= ~static_cast<u32>(Dirty);
        return;
    }

    // Rendering ends before the transfer commands, which cannot be recorded inside a render pass.
    scheduler.EndRendering();

    bool armed = false;
    u64 key = 0;
    std::shared_ptr<const TexReplace::Replacement> replacement;
    // Replacement and dumps apply only to images not changed on the GPU. The key is hashed only
    // when dumps are on or some entry has this size and format family.
    if (!(state & GpuModified) && TexReplace::Active() && TexReplace::Eligible(info) &&
        (TexReplace::DumpEnabled() || TexReplace::MightReplace(info))) {
        key = TexReplace::Key(info);
        // replacement_key holds the key whenever any set knows it, whatever the switches.
        // DumpGuestTexture uses a non-zero key to skip replaced images.
        image.replacement_key = TexReplace::Known(key) ? key : 0;
        armed = true;
        if (image.replacement_key != 0) {
            replacement = TexReplace::Find(key, info);
        }
        // An HD replacement replaces the guest upload entirely when SetBackingHd accepts it. If it
        // fails, the replacement is dropped and the normal path runs.
        if (replacement && replacement->hd) {
            if (runtime.SetBackingHd(image, replacement->width, replacement->height,
                                     replacement->format, replacement->data.size(),
                                     replacement->levels)) {
                UploadReplacement(image, *replacement);
                // Keeps the hash only if it was taken in this call; otherwise 0, because the guest
                // bytes were not uploaded.
                image.hash = hash_current ? image.hash : 0;
                return;
            }
            replacement.reset();
        }
    }

    // Back to the normal backing before uploading guest data, so an earlier HD backing is not
    // kept.
    runtime.SetBackingHd(image, 0, 0, vk::Format::eUndefined, 0, 0);
    const auto [buffer, offset] =
        buffer_cache.ObtainBufferForImage(info.guest_address, info.guest_size);
    // With no buffer the image stays dirty, and the next refresh tries again.
    if (buffer == nullptr) {
        LOG_WARNING("Render.Vulkan", "No guest memory for the image at {:#x}+{:#x}",
                    info.guest_address, info.guest_size);
        return;
    }
    const auto [detiled, detiled_offset] = tile_manager.DetileImage(*buffer, offset, info);
    // Mip offsets are relative to the surface, so each one is shifted to where DetileImage put the
    // detiled data.
    for (auto& copy : copies) {
        copy.bufferOffset += detiled_offset;
    }
    runtime.UploadImage(image, *detiled, std::span{copies.data(), copies.size()});
    // The stored hash must describe the uploaded bytes, or be none.
    if (!hash_current) {
        image.hash = 0;
    }
    // A same-size replacement is uploaded over the guest data just written. Without one, the image
    // may be dumped.
    if (armed) {
        ReplaceOrDump(image, key, std::move(replacement));
    }
}

void TextureCache::UploadReplacement(Image& image, const TexReplace::Replacement& replacement) {
    const u64 size = replacement.data.size();
    // The data is staged in host-uncached memory at 16-byte alignment and flushed before the copy
    // is recorded.
    const Vulkan::StagingBufferRef staging =
        runtime.GetStaging().Request(size, MemoryType::HostUncached, 16, false);
    std::memcpy(staging.mapped, replacement.data.data(), size);
    staging.buffer->Flush(staging.offset, size);
    boost::container::small_vector<vk::BufferImageCopy, 14> copies(replacement.copies.begin(),
                                                                   replacement.copies.end());
    // The file's offsets are relative to its data, so they are shifted by the staging offset. The
    // aspect comes from the image, without stencil.
    for (auto& copy : copies) {
        copy.bufferOffset += staging.offset;
        copy.imageSubresource.aspectMask = image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil;
    }
    runtime.UploadImage(image, *staging.buffer, std::span{copies.data(), copies.size()});
}

namespace {

/// Downloads mip 0, layer 0 of the image and writes it as the key's dump.
void DumpFirstMip(Vulkan::Runtime& runtime, Vulkan::Scheduler& scheduler, Image& image, u64 key) {
    const ImageInfo& info = image.info;
    // FirstMipBytes gives 0 when there is nothing to dump, and then no staging is requested.
    const u32 n = TexReplace::FirstMipBytes(info);
    if (n == 0) {
        return;
    }
    const Vulkan::StagingBufferRef staging =
        runtime.GetStaging().Request(n, MemoryType::HostCached, 16, false);
    const vk::BufferImageCopy copy{
        .bufferOffset = staging.offset,
        .bufferRowLength = 0,
        .bufferImageHeight = 0,
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageOffset = {0, 0, 0},
        .imageExtent = {info.width, info.height, 1},
    };
    runtime.DownloadImage(image, *staging.buffer, std::span{&copy, 1});
    // Blocks until the GPU has finished, so the download has landed before the mapped bytes are
    // read.
    scheduler.Finish();
    // The mapped range is invalidated after the wait and before WriteDump reads it.
    staging.buffer->Invalidate(staging.offset, n);
    TexReplace::WriteDump(key, info, staging.mapped, n);
}

} // namespace

void TextureCache::ReplaceOrDump(Image& image, u64 key,
                                 std::shared_ptr<const TexReplace::Replacement> replacement) {
    if (replacement) {
        UploadReplacement(image, *replacement);
        return;
    }
    // WantDump is true only the first time a key is offered, so each key is downloaded at most
    // once while dumps are on.
    if (TexReplace::DumpEnabled() && TexReplace::WantDump(key, image.info)) {
        DumpFirstMip(runtime, scheduler, image, key);
    }
}

void TextureCache::DumpGuestTexture(ImageId image_id, u64 key) {
    Image& image = slot_images[image_id];
    // Only a registered image with no replacement, an eligible surface and a key that still
    // matches its guest memory is dumped. Any other call does nothing.
    if (!(image.flags & Registered) || image.replacement_key != 0 ||
        !TexReplace::Eligible(image.info) || TexReplace::Key(image.info) != key) {
        return;
    }
    // Rendering ends before the download is recorded.
    scheduler.EndRendering();
    DumpFirstMip(runtime, scheduler, image, key);
}

// ---- Samplers ----

vk::Sampler TextureCache::GetSampler(const AmdGpu::Sampler& sampler,
                                     AmdGpu::BorderColorBuffer border_color_base,
                                     bool depth_compare, f32 lod_bias) {
    // The key hashes the raw sampler bytes and mixes in depth compare, the bias bits and the
    // forced anisotropy. The border colour base is not part of the key.
    u64 h = XXH3_64bits(&sampler, sizeof(sampler));
    const auto combine = [&h](u64 v) { h ^= v + 0x9e3779b9 + (h << 12) + (h >> 4); };
    combine(depth_compare ? 1 : 0);
    combine(std::bit_cast<u32>(lod_bias));
    combine(static_cast<u64>(static_cast<s64>(ForcedAnisotropy())));
    // The tick is read before the lock, and a new or found sampler is stamped with it in
    // sampler_lru.
    const u64 tick = gc_tick.load(std::memory_order_relaxed);
    std::scoped_lock lock{sampler_mutex};
    auto it = samplers.find(h);
    // The first request for a hash builds the sampler and adds it to the LRU. Later requests only
    // touch it.
    if (it == samplers.end()) {
        it = samplers
                 .emplace(h, Sampler{instance, sampler, border_color_base, depth_compare, lod_bias})
                 .first;
        it.value().lru_id = sampler_lru.Insert(h, tick);
    } else {
        sampler_lru.Touch(it->second.lru_id, tick);
    }
    return it->second.Handle();
}

// ---- Inspection ----

std::size_t TextureCache::NumSamplers() const {
    // Each count takes the lock that guards its container, so it never sees a container in
    // mid-change.
    std::scoped_lock lock{sampler_mutex};
    return samplers.size();
}

std::size_t TextureCache::NumPendingDownloads() const {
    std::scoped_lock lock{download_mutex};
    return pending_downloads.size();
}

u64 TextureCache::NumRegistryBlocks() const {
    std::scoped_lock lock{mutex};
    return page_table.NumBlocks();
}

// A copy of one registry page's list, so the caller may walk it after the lock is released.
std::vector<ImageId> TextureCache::PageImages(VAddr address) const {
    std::scoped_lock lock{mutex};
    const auto* entry = page_table.Find(address >> RegistryPageBits);
    if (entry == nullptr) {
        return {};
    }
    return {entry->begin(), entry->end()};
}

std::size_t TextureCache::NumDeletedPending() const {
    std::scoped_lock lock{graveyard->mutex};
    return graveyard->ids.size();
}

} // namespace VideoCore
