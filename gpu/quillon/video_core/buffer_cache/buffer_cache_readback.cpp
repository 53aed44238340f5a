// Readbacks: GPU-written bytes back into guest memory when the CPU reads or overwrites them.

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "core/memory/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace VideoCore {

namespace {

// Copies bytes the GPU wrote into buffer arenas back into guest memory through host-cached staging
// memory, when the CPU reads or invalidates a range. ReadMemory walks the range one arena at a
// time and hands GPU-modified pieces to DownloadMemory. Off the GPU thread, with offload on, a
// range inside one window first goes through OffloadReadback. That path tries TryDirectReadback on
// the second queue, or posts RecordReadback and then waits on a fence or the master semaphore
// before FinishReadback. All paths share inflight_windows under readback_mutex, with readback_cv
// to wake waiters, and written_ranges, which CollectDownloads drains and readback_returns refills.
constexpr u64 kWindow = BufferCache::READBACK_WINDOW_SIZE;

// Rounds up to a multiple of 64, e.g. 100 becomes 128 and 64 stays 64, so each packed copy in
// staging starts 64-byte aligned.
u64 Align64(u64 value) {
    return (value + 63) & ~u64{63};
}

// Steady-clock nanoseconds, used only as a start/end pair for the fast-wait timing statistic.
u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Records the copy and then a transfer-write to host-read barrier, so the host sees the copied
// bytes in mapped staging once the submission's fence has signalled.
void RecordCopyForHost(vk::CommandBuffer cmdbuf, vk::Buffer src, vk::Buffer dst,
                       std::span<const vk::BufferCopy> copies) {
    cmdbuf.copyBuffer(src, dst, static_cast<u32>(copies.size()), copies.data());
    const vk::MemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
        .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eHost,
        .dstAccessMask = vk::AccessFlagBits2::eHostRead,
    };
    cmdbuf.pipelineBarrier2(
        vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
}

} // namespace

// Emits the same transfer-to-host-read barrier on the scheduler's stream, after
// runtime.FlushBarriers, for copies recorded through runtime.CopyBuffer.
void BufferCache::RecordHostReadBarrier() {
    runtime.FlushBarriers();
    scheduler.Record([](vk::CommandBuffer cmdbuf) {
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eHost,
            .dstAccessMask = vk::AccessFlagBits2::eHostRead,
        };
        cmdbuf.pipelineBarrier2(
            vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
    });
}

// Each in-flight window covers [w, w + kWindow); the test is half-open, so a range ending exactly
// at w does not count as pending.
bool BufferCache::IsReadbackPending(VAddr address, u64 size) const {
    std::scoped_lock guard{readback_mutex};
    const VAddr end = address + size;
    return std::any_of(inflight_windows.begin(), inflight_windows.end(),
                       [&](VAddr w) { return w < end && address < w + kWindow; });
}

void BufferCache::ReadbackWait(VAddr window) {
    std::unique_lock guard{readback_mutex};
    // The predicate form re-checks after every wakeup; TryDirectReadback and FinishReadback call
    // notify_all after removing their window.
    readback_cv.wait(guard, [&] {
        return std::none_of(inflight_windows.begin(), inflight_windows.end(),
                            [&](VAddr w) { return w < window + kWindow && window < w + kWindow; });
    });
}

// Callers hold readback_mutex. Re-adds ranges that FinishReadback copied but could not unmark, so
// the next CollectDownloads copies them again.
void BufferCache::MergeReadbackReturns() {
    for (const auto& [address, size] : readback_returns) {
        written_ranges.Add(address, address + size);
    }
    readback_returns.clear();
}

void BufferCache::ReadMemory(VAddr address, u64 size, bool invalidate, bool gpu_thread) {
    // Zero-size or out-of-range requests do nothing, and do not mark anything CPU-modified either.
    if (size == 0 || address >= AddressLimit) {
        return;
    }
    // Only non-GPU-thread callers try the offloaded path; if it declines or gives up, the arena
    // walk below runs through Post instead.
    if (!gpu_thread && readback_offload && OffloadReadback(address, size, invalidate)) {
        return;
    }
    auto step = [this, address, size, invalidate] {
        // One arena at a time, and only where the GPU wrote: a large invalidation (an unmap)
        // never asks for an arena range it cannot have.
        const VAddr end = std::min(address + size, AddressLimit);
        for (VAddr at = address; at < end;) {
            // End of the arena holding at, so no piece crosses an arena; e.g. with log2_arena_size
            // 4, at 0x25 gives (2 + 1) << 4 = 0x30.
            const VAddr arena_end = ((at >> log2_arena_size) + 1) << log2_arena_size;
            const VAddr piece_end = std::min(end, arena_end);
            if ((at >> log2_block_size) < total_blocks &&
                tracker.IsRegionGpuModified(at, piece_end - at)) {
                const Buffer* arena =
                    GetArena(at >> log2_block_size, (piece_end - 1) >> log2_block_size);
                if (arena != nullptr) {
                    // Widens the download to whole windows inside the arena: with kWindow 0x1000,
                    // at 0x1234 and piece_end 0x1300 give lo 0x1000 and hi 0x2000, unless the
                    // arena ends sooner.
                    const VAddr lo = std::max(arena->CpuAddr(), at & ~(kWindow - 1));
                    const VAddr hi = std::min(arena->CpuAddr() + arena->SizeBytes(),
                                              std::max(lo + kWindow, piece_end));
                    DownloadMemory(arena, lo, hi - lo);
                }
            }
            at = piece_end;
        }
        if (invalidate) {
            // Uses the unclamped request, so the whole range passed in is marked CPU-modified
            // after the downloads.
            tracker.MarkRegionAsCpuModified(address, size);
        }
    };
    if (gpu_thread) {
        step();
    } else {
        Post(step, true);
    }
}

bool BufferCache::OffloadReadback(VAddr address, u64 size, bool invalidate) {
    // Aligns down with a mask; e.g. with kWindow 0x1000, address 0x1234 gives window 0x1000, and a
    // range reaching past 0x2000 is declined.
    const VAddr window = address & ~(kWindow - 1);
    const VAddr window_end = window + kWindow;
    if (address + size > window_end) {
        return false;
    }
    u32 attempts = 0;
    for (;;) {
        // Two counted attempts that still leave the range GPU-modified end in false. A conflict
        // wait does not count as an attempt.
        if (attempts == 2) {
            return false;
        }
        Readback r;
        r.window = window;
        if (TryDirectReadback(window)) {
            ++attempts;
            VtStats::readback_direct.fetch_add(1, std::memory_order_relaxed);
        } else {
            // r is filled on the other thread and read right after Post returns. conflict means an
            // overlapping window was already in flight.
            Post([this, &r] { RecordReadback(r); }, true);
            if (r.conflict) {
                ReadbackWait(window);
            } else {
                ++attempts;
                if (!r.copies.empty()) {
                    // A negative slot means the copy went into the scheduler's stream at r.tick,
                    // so that tick must complete before staging is read.
                    if (r.fast_slot < 0) {
                        scheduler.GetMasterSemaphore()->Wait(r.tick);
                        FinishReadback(r);
                    } else {
                        FastReadbackSlot& slot = fast_slots[r.fast_slot];
                        const u64 start = VtStats::TimingEnabled() ? NowNs() : 0;
                        Vulkan::Check(
                            instance.GetDevice().waitForFences(slot.fence, VK_TRUE, ~u64{0}));
                        if (VtStats::TimingEnabled()) {
                            VtStats::t_fast_wait.fetch_add(NowNs() - start,
                                                           std::memory_order_relaxed);
                        }
                        FinishReadback(r);
                        // The slot is released only after its fence wait, because the next
                        // RecordFastReadback resets that fence and re-records its command buffer.
                        fast_busy[r.fast_slot].store(false, std::memory_order_release);
                    }
                }
            }
        }
        bool done = true;
        if (!invalidate) {
            // Without invalidation the loop ends once no GPU-modified bytes remain, so a GPU write
            // landing meanwhile triggers another attempt.
            done = !tracker.IsRegionGpuModified(address, size);
        } else {
            tracker.ForEachRegion(address, size, false, [&](RegionManager& region, VAddr a, u64 s) {
                std::scoped_lock guard{region.lock};
                // Test and state change happen under the same region lock. Pieces still
                // GPU-modified stay as they are and force another attempt, unless ReadbacksMode()
                // is 0.
                if (ReadbacksMode() == 0 || !region.IsGpuModified(a, s)) {
                    region.ChangeRegionState(RegionManager::Type::CPU, true, a, s);
                } else {
                    done = false;
                }
            });
        }
        if (done) {
            return true;
        }
    }
}

void BufferCache::SubmitOnSecondQueue(const vk::SubmitInfo2& submit, vk::Fence fence, bool* ok) {
    // Caller holds the second-queue mutex. The main queue also needs the process-wide lock.
    vk::Result result;
    // When the second queue is the main queue, the scheduler also submits to it, so its submit
    // mutex is taken as well. ok is true only on eSuccess.
    if (second_is_main) {
        std::scoped_lock guard{Vulkan::Scheduler::submit_mutex};
        result = second_queue.submit2(submit, fence);
    } else {
        result = second_queue.submit2(submit, fence);
    }
    *ok = result == vk::Result::eSuccess;
}

// Created once, on first use. Each direct slot gets one resettable primary command buffer and one
// unsignalled fence, allocated from the main queue family.
void BufferCache::EnsureDirectPool() {
    if (direct_pool) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    auto [r1, pool] = device.createCommandPoolUnique(vk::CommandPoolCreateInfo{
        .flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
        .queueFamilyIndex = instance.GetQueueFamilyIndex(),
    });
    Vulkan::Check(r1);
    direct_pool = std::move(pool);
    auto [r2, buffers] = device.allocateCommandBuffers(vk::CommandBufferAllocateInfo{
        .commandPool = *direct_pool,
        .level = vk::CommandBufferLevel::ePrimary,
        .commandBufferCount = static_cast<u32>(direct_slots.size()),
    });
    Vulkan::Check(r2);
    for (std::size_t i = 0; i < direct_slots.size(); ++i) {
        direct_slots[i].cmdbuf = buffers[i];
        auto [r3, fence] = device.createFence(vk::FenceCreateInfo{});
        Vulkan::Check(r3);
        direct_slots[i].fence = fence;
    }
}

// Same as EnsureDirectPool, but for the fast slots; fences are reset before each use.
void BufferCache::EnsureFastPool() {
    if (fast_pool) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    auto [r1, pool] = device.createCommandPoolUnique(vk::CommandPoolCreateInfo{
        .flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
        .queueFamilyIndex = instance.GetQueueFamilyIndex(),
    });
    Vulkan::Check(r1);
    fast_pool = std::move(pool);
    auto [r2, buffers] = device.allocateCommandBuffers(vk::CommandBufferAllocateInfo{
        .commandPool = *fast_pool,
        .level = vk::CommandBufferLevel::ePrimary,
        .commandBufferCount = static_cast<u32>(fast_slots.size()),
    });
    Vulkan::Check(r2);
    for (std::size_t i = 0; i < fast_slots.size(); ++i) {
        fast_slots[i].cmdbuf = buffers[i];
        auto [r3, fence] = device.createFence(vk::FenceCreateInfo{});
        Vulkan::Check(r3);
        fast_slots[i].fence = fence;
    }
}

// Runs on the calling thread without the GPU thread. It returns true once a submitted copy
// finishes or there is nothing to copy. It returns false when a feature or predicate is off, the
// window's write tick is unknown or not yet complete, no arena covers the whole window, no slot is
// free, the window overlaps one in flight, or submission fails.
bool BufferCache::TryDirectReadback(VAddr window) {
    if (!direct_readback || !second_queue || !direct_predicate || !direct_predicate()) {
        return false;
    }
    const u64 t = WindowWriteTick(window);
    Vulkan::Semaphore& master = *scheduler.GetMasterSemaphore();
    master.Refresh();
    // A zero tick means no write was stamped. Requiring completion means the semaphore wait in the
    // submit below is already satisfied when it is queued.
    if (t == 0 || master.CompletedTick() < t) {
        return false;
    }
    const Buffer* arena = ArenaAt(window >> log2_arena_size);
    // The staging buffer is kWindow bytes with window-relative offsets, so one arena must hold the
    // whole window.
    if (arena == nullptr || arena->CpuAddr() > window ||
        arena->CpuAddr() + arena->SizeBytes() < window + kWindow) {
        return false;
    }
    // direct_busy.size() marks "none found". A compare-exchange from 0 to 1 claims a slot against
    // other calling threads.
    std::size_t slot = direct_busy.size();
    for (std::size_t i = 0; i < direct_busy.size(); ++i) {
        u8 expected = 0;
        if (direct_busy[i].compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            slot = i;
            break;
        }
    }
    if (slot == direct_busy.size()) {
        return false;
    }
    {
        // Overlap check and registration share one lock hold, so no other readback of an
        // overlapping window can register in between.
        std::scoped_lock guard{readback_mutex};
        const bool overlap =
            std::any_of(inflight_windows.begin(), inflight_windows.end(),
                        [&](VAddr w) { return w < window + kWindow && window < w + kWindow; });
        if (overlap) {
            direct_busy[slot].store(0, std::memory_order_release);
            return false;
        }
        inflight_windows.push_back(window);
    }
    boost::container::small_vector<vk::BufferCopy, 8> copies;
    tracker.ForEachDownloadRange(window, kWindow, [&](VAddr a, u64 l) {
        copies.push_back(
            vk::BufferCopy{.srcOffset = a - arena->CpuAddr(), .dstOffset = a - window, .size = l});
    });
    const u64 sequence = tracker.GpuWriteSeq(window, kWindow);
    bool result = true;
    if (!copies.empty()) {
        DirectSlot& s = direct_slots[slot];
        bool submitted = false;
        {
            std::scoped_lock guard{second_queue_mutex};
            EnsureDirectPool();
            // Each slot's staging is created lazily and reused. Being host-cached, it is
            // invalidated before reading.
            if (!s.staging) {
                s.staging = std::make_unique<Buffer>(instance, 0, kWindow, MemoryType::HostCached,
                                                     "Direct readback");
            }
            const vk::Device device = instance.GetDevice();
            // The fence was left signalled by the previous wait, so it is reset before this
            // submission.
            Vulkan::Check(device.resetFences(s.fence));
            (void)s.cmdbuf.begin(vk::CommandBufferBeginInfo{
                .flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
            RecordCopyForHost(s.cmdbuf, arena->Handle(), s.staging->Handle(), AsSpan(copies));
            (void)s.cmdbuf.end();
            const vk::SemaphoreSubmitInfo wait{
                .semaphore = master.Handle(),
                .value = t,
                .stageMask = vk::PipelineStageFlagBits2::eTransfer,
            };
            const vk::CommandBufferSubmitInfo command{.commandBuffer = s.cmdbuf};
            SubmitOnSecondQueue(vk::SubmitInfo2{.waitSemaphoreInfoCount = 1,
                                                .pWaitSemaphoreInfos = &wait,
                                                .commandBufferInfoCount = 1,
                                                .pCommandBufferInfos = &command},
                                s.fence, &submitted);
        }
        if (!submitted) {
            result = false;
        } else {
            Vulkan::Check(instance.GetDevice().waitForFences(s.fence, VK_TRUE, ~u64{0}));
            s.staging->Invalidate(0, kWindow);
            for (const vk::BufferCopy& copy : copies) {
                memory->TryWriteBacking(window + copy.dstOffset,
                                        s.staging->MappedData() + copy.dstOffset, copy.size);
            }
            tracker.TryUnmarkRegionAsGpuModified(window, kWindow, sequence);
        }
    }
    // Released only after the guest writes, since the next owner overwrites this slot's staging.
    direct_busy[slot].store(0, std::memory_order_release);
    {
        std::scoped_lock guard{readback_mutex};
        std::erase(inflight_windows, window);
    }
    readback_cv.notify_all();
    return result;
}

// Runs through Post and fills r for OffloadReadback. The conflict check and the merge of returned
// ranges share one lock hold. The window goes into inflight_windows only when copies were
// recorded, and FinishReadback removes it.
void BufferCache::RecordReadback(Readback& r) {
    {
        std::scoped_lock guard{readback_mutex};
        const bool overlap =
            std::any_of(inflight_windows.begin(), inflight_windows.end(),
                        [&](VAddr w) { return w < r.window + kWindow && r.window < w + kWindow; });
        if (overlap) {
            r.conflict = true;
            return;
        }
        MergeReadbackReturns();
    }
    if ((r.window >> log2_block_size) >= total_blocks) {
        return;
    }
    // Only the arena holding the window's first block is used; lo and hi clip the window to it.
    const Buffer* arena = GetArena(r.window >> log2_block_size, r.window >> log2_block_size);
    if (arena == nullptr) {
        return;
    }
    const VAddr lo = std::max(arena->CpuAddr(), r.window);
    const VAddr hi = std::min(arena->CpuAddr() + arena->SizeBytes(), r.window + kWindow);
    if (lo >= hi) {
        return;
    }
    const u64 total = CollectDownloads(arena, lo, hi - lo, r.copies);
    if (total == 0) {
        return;
    }
    r.staging = staging.Request(total, MemoryType::HostCached, 0, true);
    // CollectDownloads packs from zero, so destinations are shifted into the staging
    // sub-allocation; FinishReadback subtracts the offset again to index mapped.
    for (vk::BufferCopy& copy : r.copies) {
        copy.dstOffset += r.staging.offset;
    }
    r.arena_base = arena->CpuAddr();
    r.write_sequence = tracker.GpuWriteSeq(r.window, kWindow);
    const u64 t = WindowWriteTick(r.window);
    Vulkan::Semaphore& master = *scheduler.GetMasterSemaphore();
    master.Refresh();
    // Counts the window's last write as unknown, submitted but unfinished, still being recorded,
    // or finished. Only the finished case may use the second queue.
    if (t == 0) {
        VtStats::readback_unknown.fetch_add(1, std::memory_order_relaxed);
    } else if (master.CompletedTick() < t) {
        (t < scheduler.CurrentTick() ? VtStats::readback_running : VtStats::readback_recording)
            .fetch_add(1, std::memory_order_relaxed);
    } else {
        VtStats::readback_done.fetch_add(1, std::memory_order_relaxed);
        if (fast_readback && second_queue) {
            r.fast_slot = RecordFastReadback(r, arena, t);
            if (r.fast_slot >= 0) {
                VtStats::readback_fast.fetch_add(1, std::memory_order_relaxed);
                std::scoped_lock guard{readback_mutex};
                inflight_windows.push_back(r.window);
                return;
            }
        }
    }
    runtime.CopyBuffer(*arena, *r.staging.buffer, AsSpan(r.copies));
    RecordHostReadBarrier();
    // Taken before Flush, so r.tick names the submission carrying this copy, which OffloadReadback
    // waits on.
    r.tick = scheduler.CurrentTick();
    scheduler.Flush();
    std::scoped_lock guard{readback_mutex};
    inflight_windows.push_back(r.window);
}

// Returns a slot index whose fence signals when the copy is done, or -1 when every slot is busy or
// submission fails; callers then fall back to the scheduler.
s32 BufferCache::RecordFastReadback(Readback& r, const Buffer* arena, u64 tick) {
    EnsureFastPool();
    s32 slot = -1;
    for (std::size_t i = 0; i < fast_slots.size(); ++i) {
        // Claimed with a load followed by a separate store. The release comes from whoever waits
        // on the fence.
        if (!fast_busy[i].load(std::memory_order_acquire)) {
            slot = static_cast<s32>(i);
            break;
        }
    }
    if (slot < 0) {
        return -1;
    }
    fast_busy[slot].store(true, std::memory_order_relaxed);
    FastReadbackSlot& s = fast_slots[slot];
    const vk::Device device = instance.GetDevice();
    Vulkan::Check(device.resetFences(s.fence));
    (void)s.cmdbuf.begin(
        vk::CommandBufferBeginInfo{.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
    RecordCopyForHost(s.cmdbuf, arena->Handle(), r.staging.buffer->Handle(), AsSpan(r.copies));
    (void)s.cmdbuf.end();
    // The copy waits at the transfer stage until the master semaphore reaches tick, the last write
    // to the source.
    const vk::SemaphoreSubmitInfo wait{
        .semaphore = scheduler.GetMasterSemaphore()->Handle(),
        .value = tick,
        .stageMask = vk::PipelineStageFlagBits2::eTransfer,
    };
    const vk::CommandBufferSubmitInfo command{.commandBuffer = s.cmdbuf};
    bool submitted = false;
    {
        std::scoped_lock guard{second_queue_mutex};
        SubmitOnSecondQueue(vk::SubmitInfo2{.waitSemaphoreInfoCount = 1,
                                            .pWaitSemaphoreInfos = &wait,
                                            .commandBufferInfoCount = 1,
                                            .pCommandBufferInfos = &command},
                            s.fence, &submitted);
    }
    if (!submitted) {
        fast_busy[slot].store(false, std::memory_order_release);
        return -1;
    }
    return slot;
}

void BufferCache::FinishReadback(const Readback& r) {
    // Runs after the copy has completed. Guest addresses come from arena_base plus each
    // arena-relative source offset.
    r.staging.buffer->Invalidate(r.staging.offset, r.staging.size);
    for (const vk::BufferCopy& copy : r.copies) {
        memory->TryWriteBacking(r.arena_base + copy.srcOffset,
                                r.staging.mapped + (copy.dstOffset - r.staging.offset), copy.size);
    }
    const bool unmarked = tracker.TryUnmarkRegionAsGpuModified(r.window, kWindow, r.write_sequence);
    {
        std::scoped_lock guard{readback_mutex};
        // A failed unmark returns the copied ranges to readback_returns. CollectDownloads had
        // already removed them from written_ranges, so the next download copies them again.
        if (!unmarked) {
            for (const vk::BufferCopy& copy : r.copies) {
                readback_returns.emplace_back(r.arena_base + copy.srcOffset, copy.size);
            }
        }
        std::erase(inflight_windows, r.window);
    }
    readback_cv.notify_all();
    // r is the caller's local, so a copy of the staging reference is captured to free it later
    // through Post.
    const Vulkan::StagingBufferRef held = r.staging;
    Post([this, held] { staging.FreeDeferred(held); }, false);
}

void BufferCache::DownloadMemory(const Buffer* arena, VAddr address, u64 size) {
    if (readback_offload) {
        // With offload on, waits until no overlapping readback is in flight, then merges returned
        // ranges so CollectDownloads sees them.
        std::unique_lock guard{readback_mutex};
        readback_cv.wait(guard, [&] {
            return std::none_of(inflight_windows.begin(), inflight_windows.end(), [&](VAddr w) {
                return w < address + size && address < w + kWindow;
            });
        });
        MergeReadbackReturns();
    }
    DownloadCopies copies;
    const u64 total = CollectDownloads(arena, address, size, copies);
    if (total == 0) {
        // GPU-modified pages without a written byte and with no readback in flight have
        // nothing to bring back: leaving them marked would make every access fault again.
        tracker.UnmarkRegionAsGpuModified(address, size);
        return;
    }
    const Vulkan::StagingBufferRef ref = staging.Request(total, MemoryType::HostCached, 0, false);
    for (vk::BufferCopy& copy : copies) {
        copy.dstOffset += ref.offset;
    }
    bool done = false;
    if (fast_readback && second_queue) {
        u64 newest = 0;
        bool stamped = true;
        // Covers each window touched; e.g. a range of kWindow bytes starting 10 bytes into window
        // 3 visits windows 3 and 4. Ticks sit in a ring indexed w % WindowTicks and are read
        // atomically.
        for (u64 w = address >> ReadbackWindowBits; w <= (address + size - 1) >> ReadbackWindowBits;
             ++w) {
            const u64 tick =
                std::atomic_ref<u64>(window_ticks[w % WindowTicks]).load(std::memory_order_relaxed);
            stamped = stamped && tick != 0;
            newest = std::max(newest, tick);
        }
        Vulkan::Semaphore& master = *scheduler.GetMasterSemaphore();
        master.Refresh();
        // The second queue is used only when every touched window has a stamped tick and the
        // newest of them has completed.
        if (stamped && master.CompletedTick() >= newest) {
            Readback r;
            r.copies = copies;
            r.staging = ref;
            const s32 slot = RecordFastReadback(r, arena, newest);
            if (slot >= 0) {
                const u64 start = VtStats::TimingEnabled() ? NowNs() : 0;
                Vulkan::Check(
                    instance.GetDevice().waitForFences(fast_slots[slot].fence, VK_TRUE, ~u64{0}));
                if (VtStats::TimingEnabled()) {
                    VtStats::t_fast_wait.fetch_add(NowNs() - start, std::memory_order_relaxed);
                }
                fast_busy[slot].store(false, std::memory_order_release);
                VtStats::download_fast.fetch_add(1, std::memory_order_relaxed);
                done = true;
            }
        }
    }
    if (!done) {
        VtStats::download_drain.fetch_add(1, std::memory_order_relaxed);
        runtime.CopyBuffer(*arena, *ref.buffer, AsSpan(copies));
        RecordHostReadBarrier();
        // Finish waits for the scheduler's work, so staging holds the bytes before the host reads
        // them below.
        scheduler.Finish();
    }
    ref.buffer->Invalidate(ref.offset, total);
    for (const vk::BufferCopy& copy : copies) {
        memory->TryWriteBacking(arena->CpuAddr() + copy.srcOffset,
                                ref.mapped + (copy.dstOffset - ref.offset), copy.size);
    }
    tracker.UnmarkRegionAsGpuModified(address, size);
}

// For each GPU-modified run, under its region lock, every overlapping written sub-range becomes
// one copy, packed at 64-byte aligned offsets. Written pieces of 100 and 30 bytes get dst 0 and
// 128, and 160 is returned.
u64 BufferCache::CollectDownloads(const Buffer* arena, VAddr address, u64 size,
                                  DownloadCopies& copies) {
    if (size == 0) {
        return 0;
    }
    u64 running = 0;
    tracker.ForEachRegion(address, size, false, [&](RegionManager& region, VAddr a, u64 s) {
        std::scoped_lock guard{region.lock};
        region.ForEachGpuModifiedRun(a, s, [&](VAddr h, u64 length) {
            const VAddr l = h + length;
            written_ranges.ForEachInRange(h, l, [&](u64 lo, u64 hi) {
                copies.push_back(vk::BufferCopy{
                    .srcOffset = lo - arena->CpuAddr(), .dstOffset = running, .size = hi - lo});
                running += Align64(hi - lo);
            });
            // The whole run is removed from written_ranges, so these bytes are claimed by this
            // download until MergeReadbackReturns adds them back.
            written_ranges.Subtract(h, l);
        });
    });
    return running;
}

} // namespace VideoCore
