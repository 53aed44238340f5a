// The scheduler on lavapipe, with the validation layer and synchronization validation on:
// recording and replay, hand-over thresholds, reservations, direct recording, submission and
// ticks, deferred operations, rendering passes, dynamic state, host copies, the recording log
// and the overlap report.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "video_core/renderer_vulkan/vk_record_log.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"
#include "video_core/renderer_vulkan/vt_copy.h"
#include "vk_test_common.h"

namespace {

using namespace std::chrono_literals;
using VkTest::Gate;
using VkTest::HostBuffer;
using VkTest::ScopedMask;
using VkTest::SharedInstance;
using VkTest::WaitUntil;
using Vulkan::RenderState;
using Vulkan::Scheduler;

// When this bit is set through ScopedMask's first argument, deferred recording is off and the next
// Record runs on the caller.
constexpr u64 kBit4 = 1ull << Vulkan::kThreadedRecordingBit;

/// A command whose closure is `Bytes` large and which notes its index and thread when replayed.
template <std::size_t Bytes>
struct Marker {
    // Both vectors belong to the test. Whichever thread replays writes to them, so the test reads
    // them only after a sync, a drain or a direct run.
    std::vector<int>* order;
    std::vector<std::thread::id>* threads;
    int index;
    // Zero-filled padding whose only role is to make the closure Bytes large in the recording.
    std::array<u8, Bytes> payload{};
    void operator()(vk::CommandBuffer) const {
        order->push_back(index);
        threads->push_back(std::this_thread::get_id());
    }
};

/// A timeline semaphore the host signals, to hold the GPU at a submission.
struct HostGate {
    // The timeline semaphore starts at value 0, so a submission that waits for value 1 stays
    // blocked until Signal(1).
    explicit HostGate(vk::Device device_) : device{device_} {
        const vk::SemaphoreTypeCreateInfo type{.semaphoreType = vk::SemaphoreType::eTimeline};
        auto [result, semaphore] = device.createSemaphore(vk::SemaphoreCreateInfo{.pNext = &type});
        EXPECT_EQ(result, vk::Result::eSuccess);
        handle = semaphore;
    }
    ~HostGate() {
        device.destroySemaphore(handle);
    }
    void Signal(u64 value) {
        // A host-side signal with no submission. A timeline value must be greater than the
        // semaphore's current one.
        Vulkan::Check(device.signalSemaphore({.semaphore = handle, .value = value}));
    }
    vk::Device device;
    vk::Semaphore handle{};
};

void BufferBarrier(vk::CommandBuffer cmdbuf, vk::Buffer buffer, vk::PipelineStageFlags2 src_stage,
                   vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                   vk::AccessFlags2 dst_access) {
    // Covers the whole buffer, with no queue family transfer.
    const vk::BufferMemoryBarrier2 barrier{
        .srcStageMask = src_stage,
        .srcAccessMask = src_access,
        .dstStageMask = dst_stage,
        .dstAccessMask = dst_access,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .buffer = buffer,
        .offset = 0,
        .size = VK_WHOLE_SIZE,
    };
    cmdbuf.pipelineBarrier2(
        vk::DependencyInfo{.bufferMemoryBarrierCount = 1, .pBufferMemoryBarriers = &barrier});
}

/// Host reads of what transfers wrote, after the submission completes.
void ToHost(Scheduler& scheduler, vk::Buffer buffer) {
    // Only records the barrier. The caller still has to finish the submission and invalidate the
    // mapping before reading.
    scheduler.Record([buffer](vk::CommandBuffer cmdbuf) {
        BufferBarrier(cmdbuf, buffer, vk::PipelineStageFlagBits2::eAllTransfer,
                      vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eHost,
                      vk::AccessFlagBits2::eHostRead);
    });
}

TEST(SchedulerTicks, SubmissionsAdvanceTheTimeline) {
    Scheduler scheduler{SharedInstance()};
    // A fresh scheduler records tick 1 while the GPU has completed tick 0.
    EXPECT_EQ(scheduler.CurrentTick(), 1u);
    EXPECT_EQ(scheduler.GpuTick(), 0u);
    scheduler.WaitSubmitted(); // nothing submitted: returns at once
    EXPECT_EQ(scheduler.CurrentTick(), 1u);
    // Submits tick 1 and moves recording to tick 2.
    scheduler.Flush();
    EXPECT_EQ(scheduler.CurrentTick(), 2u);
    scheduler.WaitSubmitted();
    EXPECT_GE(scheduler.GpuTick(), 1u);
    // Waiting for the tick being recorded submits it first.
    const u64 tick = scheduler.CurrentTick();
    // Waiting on the tick still being recorded submits it, so recording moves on to tick + 1.
    scheduler.Wait(tick);
    EXPECT_EQ(scheduler.CurrentTick(), tick + 1);
    EXPECT_GE(scheduler.GpuTick(), tick);
    // Finish submits the tick being recorded and waits for it, so the GPU reaches tick + 1.
    scheduler.Finish();
    EXPECT_EQ(scheduler.GpuTick(), tick + 1);
}

TEST(SchedulerTicks, CallerSignalsAndFenceRideAlong) {
    auto& instance = SharedInstance();
    Scheduler scheduler{instance};
    HostGate extra{instance.GetDevice()};
    auto [fr, fence] = instance.GetDevice().createFence({});
    ASSERT_EQ(fr, vk::Result::eSuccess);
    Vulkan::SubmitInfo info{};
    // The caller's signal fills slot 0. The scheduler's own timeline signal goes after it, with
    // tick 1 as the value for this first submission.
    info.AddSignal(extra.handle, 7);
    info.fence = fence;
    scheduler.Flush(info);
    EXPECT_EQ(info.num_signal_semas, 2u) << "the scheduler appends its own signal";
    EXPECT_EQ(info.signal_ticks[1], 1u);
    // ~0ull waits with no timeout.
    EXPECT_EQ(instance.GetDevice().waitForFences(fence, VK_TRUE, ~0ull), vk::Result::eSuccess);
    // Lavapipe may publish a timeline value a moment after the fence of the same submission, so
    // the caller's signal is awaited (bounded) rather than read once.
    const u64 want = 7;
    vk::SemaphoreWaitInfo wait{};
    wait.semaphoreCount = 1;
    wait.pSemaphores = &extra.handle;
    wait.pValues = &want;
    // A 5-second bound, given in nanoseconds.
    EXPECT_EQ(instance.GetDevice().waitSemaphores(wait, 5'000'000'000ull), vk::Result::eSuccess);
    // Read only after the wait, so the counter shows exactly the caller's value.
    EXPECT_EQ(instance.GetDevice().getSemaphoreCounterValue(extra.handle).value, 7u);
    instance.GetDevice().destroyFence(fence);
}

// Work recorded with and without the recorder thread reaches the GPU; the array of copy
// regions travels as record data.
TEST(SchedulerRecording, RecordedWorkReadsBack) {
    auto& instance = SharedInstance();
    // The same work with the recorder off, then on. Each iteration has its own scheduler and
    // buffers.
    for (bool threaded : {false, true}) {
        Scheduler scheduler{instance, threaded};
        EXPECT_EQ(scheduler.IsRecorderEnabled(), threaded);
        HostBuffer source{instance, 4096};
        HostBuffer target{instance, 4096};
        // The source gets a pattern, and the barrier makes the fill visible to the copy's read.
        scheduler.Record([buffer = source.buffer](vk::CommandBuffer cmdbuf) {
            cmdbuf.fillBuffer(buffer, 0, 4096, 0x11223344);
            BufferBarrier(cmdbuf, buffer, vk::PipelineStageFlagBits2::eAllTransfer,
                          vk::AccessFlagBits2::eTransferWrite,
                          vk::PipelineStageFlagBits2::eAllTransfer,
                          vk::AccessFlagBits2::eTransferRead);
        });
        // The target is zeroed, and the write-after-write barrier orders the zeroing before the
        // copy.
        scheduler.Record([buffer = target.buffer](vk::CommandBuffer cmdbuf) {
            cmdbuf.fillBuffer(buffer, 0, 4096, 0);
            BufferBarrier(cmdbuf, buffer, vk::PipelineStageFlagBits2::eAllTransfer,
                          vk::AccessFlagBits2::eTransferWrite,
                          vk::PipelineStageFlagBits2::eAllTransfer,
                          vk::AccessFlagBits2::eTransferWrite);
        });
        // Region one copies source [0,16) to target [0,16). Region two copies source [64,72) to
        // target [1024,1032).
        const std::vector<vk::BufferCopy> regions{{.srcOffset = 0, .dstOffset = 0, .size = 16},
                                                  {.srcOffset = 64, .dstOffset = 1024, .size = 8}};
        // The regions are stored with the command and reach the lambda as a pointer and a count,
        // not through the captured vector.
        scheduler.RecordWithData(std::span<const vk::BufferCopy>{regions},
                                 [src = source.buffer, dst = target.buffer](
                                     vk::CommandBuffer cmdbuf, const vk::BufferCopy* copies,
                                     u32 count) { cmdbuf.copyBuffer(src, dst, count, copies); });
        ToHost(scheduler, target.buffer);
        scheduler.Finish();
        target.Invalidate();
        u32 word = 0;
        // Inside the regions: 0 and 12 fall in the first, 1024 and 1028 in the second.
        for (u64 offset : {0u, 12u, 1024u, 1028u}) {
            std::memcpy(&word, target.Data() + offset, 4);
            EXPECT_EQ(word, 0x11223344u) << offset << (threaded ? " threaded" : " direct");
        }
        // Just outside: 16 ends region one, 1020 precedes region two and 1032 follows it, so these
        // keep the zero fill.
        for (u64 offset : {16u, 1020u, 1032u}) {
            std::memcpy(&word, target.Data() + offset, 4);
            EXPECT_EQ(word, 0u) << offset << (threaded ? " threaded" : " direct");
        }
    }
}

TEST(SchedulerRecording, KickThresholds) {
    // true asks for the recorder thread, and the ASSERT confirms it came up.
    Scheduler scheduler{SharedInstance(), true};
    ASSERT_TRUE(scheduler.IsRecorderEnabled());
    std::atomic<bool> replayed{false};
    std::thread::id replay_thread;
    scheduler.Record([&](vk::CommandBuffer) {
        replay_thread = std::this_thread::get_id();
        replayed = true;
    });
    // An unforced kick with only one small command keeps it stored. The 30 ms sleep gives the
    // recorder time to show it did not run.
    scheduler.KickRecording(false);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(replayed.load()) << "a few bytes are not handed over without force";
    // Forcing hands the recording over whatever its size.
    scheduler.KickRecording(true);
    ASSERT_TRUE(WaitUntil([&] { return replayed.load(); }));
    // Replay happened on the recorder, not on this thread.
    EXPECT_NE(replay_thread, std::this_thread::get_id());

    // 32 KiB recorded: handed over without force.
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    // Nine 4096-byte payloads put at least 36 KiB into the recording, past the 32 KiB the comment
    // names.
    for (int i = 0; i < 9; ++i) {
        scheduler.Record(Marker<4096>{&order, &threads, i});
    }
    std::atomic<bool> all_replayed{false};
    // Recorded last, so in-order replay sets it only after all nine markers have run.
    scheduler.Record([&](vk::CommandBuffer) { all_replayed = true; });
    scheduler.KickRecording(false);
    ASSERT_TRUE(WaitUntil([&] { return all_replayed.load(); }));
    EXPECT_EQ(order.size(), 9u);
    // Waits for the recorder so it no longer touches the local vectors.
    scheduler.SyncRecording();
}

TEST(SchedulerRecording, ReplayKeepsOrderAcrossChunks) {
    Scheduler scheduler{SharedInstance(), true};
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    // Every third command carries 2000 bytes and the rest 8, about 200 KB of payload in total.
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 0) {
            scheduler.Record(Marker<2000>{&order, &threads, i});
        } else {
            scheduler.Record(Marker<8>{&order, &threads, i});
        }
    }
    // Waits until every stored command has been replayed.
    scheduler.SyncRecording();
    ASSERT_EQ(order.size(), 300u);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(order[i], i);
    }
    // All replays ran on one thread, and that thread is not the caller.
    const std::set<std::thread::id> distinct(threads.begin(), threads.end());
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_FALSE(distinct.count(std::this_thread::get_id()));
    scheduler.Finish();
}

TEST(SchedulerRecording, ReservationUpTo127KiB) {
    Scheduler scheduler{SharedInstance(), true};
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    scheduler.Record(Marker<8>{&order, &threads, 0});
    // 127 KiB is the largest reservation allowed. Reserving makes room before Place copies the
    // bytes in.
    scheduler.ReserveRecordData(127 * 1024);
    std::vector<u8> big(127 * 1024, 0x5A);
    // The command payload is a copy inside the chunk, so the caller's vector may change
    // afterwards.
    const void* placed = scheduler.PlaceRecordData(big.data(), big.size());
    EXPECT_NE(placed, big.data()) << "stored commands read a copy in the chunk";
    EXPECT_EQ(std::memcmp(placed, big.data(), big.size()), 0);
    scheduler.Record(Marker<8>{&order, &threads, 1});
    scheduler.SyncRecording();
    // Reserving and placing data leaves command order intact.
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

void ReserveTooMuch() {
    // The child builds its own instance rather than using the shared one.
    Vulkan::Instance instance{-1, true};
    Scheduler scheduler{instance, true};
    // One byte above the 127 KiB limit.
    scheduler.ReserveRecordData(127 * 1024 + 1);
    // Reached only if the reservation did not stop the program, and exit code 0 then fails the
    // expectation below.
    std::_Exit(0);
}

TEST(SchedulerRecordingDeathTest, ReservationAbove127KiBStops) {
    // The threadsafe style re-runs the test binary for the child, which is needed when the parent
    // already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passes only if the child stops with exit code 23 and prints the assertion text.
    EXPECT_EXIT(ReserveTooMuch(), testing::ExitedWithCode(23), "Assertion Failed!");
}

// Setting mask bit 4 while recording: the next command drains the queue and runs at once, and
// commands keep running at once until the next hand-over tests the bit again.
TEST(SchedulerRecording, MaskBit4SwitchesToDirectRecording) {
    Scheduler scheduler{SharedInstance(), true};
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    const auto self = std::this_thread::get_id();
    // Stored, not run: with the recorder on, nothing replays yet.
    scheduler.Record(Marker<8>{&order, &threads, 0});
    EXPECT_TRUE(order.empty());
    {
        // Sets the bit for this block only.
        ScopedMask mask{kBit4, 0};
        EXPECT_FALSE(scheduler.IsRecordingDeferred());
        // Marker 0 is drained first on the recorder thread, then marker 1 runs on this thread.
        scheduler.Record(Marker<8>{&order, &threads, 1});
        ASSERT_EQ(order, (std::vector<int>{0, 1}));
        EXPECT_NE(threads[0], self);
        EXPECT_EQ(threads[1], self);
    }
    // The mask is restored here, but the scheduler only re-tests the bit at a hand-over.
    scheduler.Record(Marker<8>{&order, &threads, 2});
    EXPECT_EQ(order.size(), 3u) << "still direct until the next hand-over";
    EXPECT_EQ(threads[2], self);
    // This hand-over sees the bit clear and goes back to storing commands.
    scheduler.KickRecording(false);
    scheduler.Record(Marker<8>{&order, &threads, 3});
    EXPECT_EQ(order.size(), 3u) << "stored again";
    scheduler.SyncRecording();
    ASSERT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    // Marker 3 was replayed on the recorder again.
    EXPECT_NE(threads[3], self);
}

TEST(SchedulerRecording, RecordThreadRefusedByEnvironment) {
    // The variable is set only around construction, and the scheduler keeps its decision
    // afterwards.
    setenv("VT_VK_RECORD_THREAD", "0", 1);
    Scheduler scheduler{SharedInstance(), true};
    unsetenv("VT_VK_RECORD_THREAD");
    EXPECT_FALSE(scheduler.IsRecorderEnabled());
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    scheduler.Record(Marker<8>{&order, &threads, 0});
    // Without a recorder, Record runs the command at once on the caller.
    ASSERT_EQ(order.size(), 1u);
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    // Kick and sync must still return when there is no recorder.
    scheduler.KickRecording(true);
    scheduler.SyncRecording();
    scheduler.Finish();
}

TEST(SchedulerRecording, CommandBufferDrainsAndCountsOnce) {
    Scheduler scheduler{SharedInstance(), true};
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    scheduler.Record(Marker<8>{&order, &threads, 0});
    // direct_recordings is a static counter shared by every scheduler, so the test compares
    // against a snapshot.
    const u64 before = Scheduler::direct_recordings.load();
    // Taking the command buffer drains the stored marker first, so anything recorded earlier runs
    // before direct use.
    const vk::CommandBuffer first = scheduler.CommandBuffer();
    EXPECT_EQ(order.size(), 1u) << "drained before direct use";
    // A second call returns the same buffer and does not count again.
    const vk::CommandBuffer second = scheduler.CommandBuffer();
    EXPECT_EQ(first, second);
    EXPECT_EQ(Scheduler::direct_recordings.load(), before + 1);
    // After direct use, recording stays direct until the next hand-over, so this marker runs at
    // once.
    scheduler.Record(Marker<8>{&order, &threads, 1});
    EXPECT_EQ(order.size(), 2u) << "direct until the next hand-over";
    scheduler.Finish();
}

// The command pool's host memory: blocks of every size keep their bytes and alignment, grow and
// shrink with their contents, and freed small blocks serve the next allocations.
TEST(CommandHostMemory, BlocksKeepBytesAndAlignmentAndComeBack) {
    Vulkan::CommandHostMemory memory;
    struct Case {
        std::size_t size;
        std::size_t alignment;
    };
    // Sizes on both sides of 16 and of 2048, plus alignments up to 256, including a 64-byte block
    // aligned to 64.
    const std::vector<Case> cases{{1, 8},    {16, 8},   {17, 8},  {100, 16},
                                  {2048, 8}, {2049, 8}, {64, 64}, {5000, 256}};
    // The pattern is seed + 7i with seed i*31 per block, so each block's bytes differ from its
    // neighbours'.
    const auto fill = [](void* p, std::size_t size, u8 seed) {
        for (std::size_t i = 0; i < size; ++i) {
            static_cast<u8*>(p)[i] = static_cast<u8>(seed + i * 7);
        }
    };
    const auto holds = [](const void* p, std::size_t size, u8 seed) {
        for (std::size_t i = 0; i < size; ++i) {
            if (static_cast<const u8*>(p)[i] != static_cast<u8>(seed + i * 7)) {
                return false;
            }
        }
        return true;
    };
    const auto& callbacks = memory.Callbacks();
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The Vulkan allocation callback, given size, alignment and scope, returning the block.
        void* p = callbacks.pfnAllocation(callbacks.pUserData, cases[i].size, cases[i].alignment,
                                          VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % cases[i].alignment, 0u) << i;
        fill(p, cases[i].size, static_cast<u8>(i * 31));
        blocks.push_back(p);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(holds(blocks[i], cases[i].size, static_cast<u8>(i * 31))) << i;
        // Grown past its size class (or its malloc block), then shrunk: the bytes follow.
        void* grown =
            callbacks.pfnReallocation(callbacks.pUserData, blocks[i], cases[i].size * 3 + 40,
                                      cases[i].alignment, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(grown) % cases[i].alignment, 0u) << i;
        EXPECT_TRUE(holds(grown, cases[i].size, static_cast<u8>(i * 31))) << i;
        // Shrinking to 1 byte must keep the first byte. For example, case 0 grows from 1 to 43
        // bytes and comes back.
        void* shrunk = callbacks.pfnReallocation(callbacks.pUserData, grown, 1, cases[i].alignment,
                                                 VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
        ASSERT_NE(shrunk, nullptr);
        EXPECT_TRUE(holds(shrunk, 1, static_cast<u8>(i * 31))) << i;
        blocks[i] = shrunk;
    }
    // By the Vulkan callback rules, reallocating to size 0 frees the block and returns null. So
    // blocks[0] is already gone, and the loop below starts at 1.
    EXPECT_EQ(callbacks.pfnReallocation(callbacks.pUserData, blocks[0], 0, 8,
                                        VK_SYSTEM_ALLOCATION_SCOPE_OBJECT),
              nullptr);
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        callbacks.pfnFree(callbacks.pUserData, blocks[i]);
    }
    // Freeing null must do nothing.
    callbacks.pfnFree(callbacks.pUserData, nullptr);
    // Reallocating from null acts as a fresh allocation.
    void* fresh = callbacks.pfnReallocation(callbacks.pUserData, nullptr, 40, 8,
                                            VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
    ASSERT_NE(fresh, nullptr);
    callbacks.pfnFree(callbacks.pUserData, fresh);

    // A frame's worth of small blocks, freed and allocated again, takes no more memory.
    std::vector<void*> frame;
    for (u32 i = 0; i < 4000; ++i) {
        // 4000 blocks of 16 to 1015 bytes, with sizes spread by the stride of 37.
        frame.push_back(memory.Allocate(16 + (i * 37) % 1000, 8));
    }
    // The memory reserved after the first round is the baseline.
    const std::size_t reserved = memory.ReservedBytes();
    for (void* p : frame) {
        memory.Free(p);
    }
    for (u32 i = 0; i < 4000; ++i) {
        frame[i] = memory.Allocate(16 + (i * 37) % 1000, 8);
    }
    // The same sizes again after freeing everything: the freed blocks must cover them without
    // reserving more.
    EXPECT_EQ(memory.ReservedBytes(), reserved);
    for (void* p : frame) {
        memory.Free(p);
    }
}

// One thread allocates and fills blocks (as a recording thread records commands) while another
// checks and frees them (as the command thread begins the buffer again).
TEST(CommandHostMemory, OneThreadAllocatesWhileAnotherFrees) {
    Vulkan::CommandHostMemory memory;
    std::mutex mutex;
    // Blocks handed to the freer, each paired with the index written into it.
    std::deque<std::pair<void*, u32>> handed;
    std::atomic<bool> done{false};
    std::atomic<u32> wrong{0};
    // Pops under the lock, checks the index stored at byte 12 and frees the block on this thread.
    std::thread freer{[&] {
        for (;;) {
            std::pair<void*, u32> block{nullptr, 0};
            {
                std::scoped_lock lock{mutex};
                if (!handed.empty()) {
                    block = handed.front();
                    handed.pop_front();
                }
            }
            if (block.first == nullptr) {
                // done is stored after the last push. Once it is seen, an empty queue under the
                // lock means nothing more will arrive.
                if (done.load()) {
                    std::scoped_lock lock{mutex};
                    if (handed.empty()) {
                        return;
                    }
                }
                std::this_thread::yield();
                continue;
            }
            u32 value = 0;
            // Every block is at least 16 bytes, so bytes 12 to 15 hold the index.
            std::memcpy(&value, static_cast<u8*>(block.first) + 12, sizeof(value));
            if (value != block.second) {
                wrong.fetch_add(1);
            }
            memory.Free(block.first);
        }
    }};
    for (u32 i = 0; i < 20000; ++i) {
        // Sizes from 16 to 3015 bytes.
        void* p = memory.Allocate(16 + (i * 53) % 3000, 8);
        ASSERT_NE(p, nullptr);
        std::memcpy(static_cast<u8*>(p) + 12, &i, sizeof(i));
        std::scoped_lock lock{mutex};
        handed.emplace_back(p, i);
    }
    done.store(true);
    freer.join();
    // A mismatch would mean a block was reused or overwritten before the freer checked it.
    EXPECT_EQ(wrong.load(), 0u);
}

// An operation deferred before a submission runs in the first pop after the GPU completed that
// submission; one deferred after it waits for the next.
TEST(SchedulerDeferred, RunsOnlyOnceTheGpuPassesItsTick) {
    auto& instance = SharedInstance();
    Scheduler scheduler{instance};
    HostGate gate{instance.GetDevice()};
    int first = 0, second = 0;
    // Deferred before the flush, so it is tied to the tick about to be submitted.
    scheduler.DeferOperation([&] { ++first; });
    Vulkan::SubmitInfo info{};
    // The submission waits for gate value 1, so the GPU cannot complete it before Signal.
    info.AddWait(gate.handle, 1);
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush(info); // held by the gate
    // Deferred after the flush, so it is tied to the next tick.
    scheduler.DeferOperation([&] { ++second; });
    // Two pops, 10 ms apart, while the gate holds the GPU; neither runs the first operation.
    scheduler.PopPendingOperations();
    std::this_thread::sleep_for(10ms);
    scheduler.PopPendingOperations();
    EXPECT_EQ(first, 0);
    gate.Signal(1);
    // Waits on the master semaphore for the submitted tick, so the next pop sees it complete.
    scheduler.GetMasterSemaphore()->Wait(tick);
    scheduler.PopPendingOperations();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    // Finish submits the second operation's tick and waits for it.
    scheduler.Finish();
    scheduler.PopPendingOperations(); // the submission has completed now
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

// Deferred operations may submit, wait and defer more work themselves.
TEST(SchedulerDeferred, OperationsMayCallBackIntoTheScheduler) {
    VkTest::Watchdog watchdog{60s};
    Scheduler scheduler{SharedInstance(), true};
    std::vector<std::string> events;
    // The outer operation defers another one and calls Finish from inside the pop that runs it.
    scheduler.DeferOperation([&] {
        events.push_back("outer begins");
        scheduler.DeferOperation([&] { events.push_back("nested"); });
        scheduler.Finish(); // submits, waits and pops again from inside an operation
        events.push_back("outer ends");
    });
    scheduler.DeferOperation([&] { events.push_back("second"); });
    scheduler.Finish();
    scheduler.PopPendingOperations();
    scheduler.Finish();
    scheduler.PopPendingOperations();
    // The nested submission pops again: "second" runs inside the outer operation; "nested"
    // runs there too or at a later pop, depending on how fast the GPU is.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "outer begins");
    EXPECT_EQ(events[1], "second");
    EXPECT_TRUE((events[2] == "nested" && events[3] == "outer ends") ||
                (events[2] == "outer ends" && events[3] == "nested"));

    // From another thread while the recording thread submits.
    std::atomic<int> ran{0};
    // Defers and pops from a second thread while this thread submits twenty times with the
    // recorder on.
    std::thread other{[&] {
        for (int i = 0; i < 200; ++i) {
            scheduler.DeferOperation([&] { ran.fetch_add(1); });
            scheduler.PopPendingOperations();
        }
    }};
    for (int i = 0; i < 20; ++i) {
        scheduler.Flush();
    }
    other.join();
    // A final submission and pop run whatever the other thread's pops left behind, so the count
    // reaches exactly 200.
    scheduler.Finish();
    scheduler.PopPendingOperations();
    EXPECT_EQ(ran.load(), 200);
}

TEST(SchedulerDeferred, PriorityOperationsRunOnTheirThread) {
    Scheduler scheduler{SharedInstance()};
    std::atomic<bool> ran{false};
    std::string thread_name;
    // A priority operation runs on its own runner thread once its tick is submitted, not in a pop.
    scheduler.DeferPriorityOperation([&] {
        thread_name = Common::GetCurrentThreadName();
        ran = true;
    });
    // 20 ms without a flush shows it does not run before submission.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ran.load()) << "its tick is not submitted yet";
    scheduler.Flush();
    ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
    // The runner thread's name is matched exactly.
    EXPECT_EQ(thread_name, "Quillon:GpuSchedPriorityPendingOpsRunner");
}

// Destruction neither hangs on a priority operation whose tick was never submitted nor drops
// deferred releases: with the GPU idle, what is still queued runs, in order.
TEST(SchedulerDeferred, DestructionRunsWhatIsStillQueued) {
    VkTest::Watchdog watchdog{30s};
    std::vector<int> ran;
    {
        Scheduler scheduler{SharedInstance()};
        // A priority operation on a tick that is never submitted, then two ordinary ones.
        scheduler.DeferPriorityOperation([&] { ran.push_back(1); });
        scheduler.DeferOperation([&] { ran.push_back(2); });
        scheduler.DeferOperation([&] { ran.push_back(3); });
        // Nothing runs before destruction.
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(ran.empty());
    }
    // The destructor ran all three in queue order, the priority one first.
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

struct TestImage {
    // A 4x4 RGBA8 image usable as a color attachment and as a copy source, with a view of its only
    // mip level and layer.
    explicit TestImage(Vulkan::Instance& instance) : allocator{&instance.GetAllocator()} {
        const vk::ImageCreateInfo info{
            .imageType = vk::ImageType::e2D,
            .format = vk::Format::eR8G8B8A8Unorm,
            .extent = {4, 4, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage =
                vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eTransferSrc,
        };
        EXPECT_EQ(allocator->CreateImage(info, {}, image, allocation), vk::Result::eSuccess);
        auto [result, v] = instance.GetDevice().createImageView(vk::ImageViewCreateInfo{
            .image = image,
            .viewType = vk::ImageViewType::e2D,
            .format = vk::Format::eR8G8B8A8Unorm,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        });
        EXPECT_EQ(result, vk::Result::eSuccess);
        view = v;
        device = instance.GetDevice();
    }
    // The view is destroyed before its image.
    ~TestImage() {
        device.destroyImageView(view);
        allocator->DestroyImage(image, allocation);
    }
    Vulkan::Allocator* allocator;
    vk::Device device;
    vk::Image image{};
    Vulkan::Allocation* allocation = nullptr;
    vk::ImageView view{};
};

void ImageBarrier(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout old_layout,
                  vk::ImageLayout new_layout, vk::PipelineStageFlags2 src_stage,
                  vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                  vk::AccessFlags2 dst_access) {
    // Covers the one mip level and layer of the test image.
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = src_stage,
        .srcAccessMask = src_access,
        .dstStageMask = dst_stage,
        .dstAccessMask = dst_access,
        .oldLayout = old_layout,
        .newLayout = new_layout,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
    cmdbuf.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
}

// Two equal states record one begin; a state that differs only in its clear value ends the pass
// and begins another, whose clear is what the image holds afterwards.
TEST(SchedulerRendering, BeginRenderingDeduplicatesAndClears) {
    auto& instance = SharedInstance();
    for (bool threaded : {false, true}) {
        Scheduler scheduler{instance, threaded};
        TestImage image{instance};
        HostBuffer readback{instance, 4 * 4 * 4};
        // Moves the image from undefined to the attachment layout before the pass. It is recorded
        // before the log is attached, so it is not counted.
        scheduler.Record([image = image.image](vk::CommandBuffer cmdbuf) {
            ImageBarrier(cmdbuf, image, vk::ImageLayout::eUndefined,
                         vk::ImageLayout::eColorAttachmentOptimal,
                         vk::PipelineStageFlagBits2::eNone, vk::AccessFlagBits2::eNone,
                         vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                         vk::AccessFlagBits2::eColorAttachmentWrite);
        });
        // From here on, the log captures each recorded command.
        Vulkan::RecordingLog log;
        log.Attach(scheduler);
        RenderState state{};
        state.color_attachments[0] = {
            .image_view = image.view,
            .layout = vk::ImageLayout::eColorAttachmentOptimal,
            .clear_value = vk::ClearValue{.color = {.float32 = std::array{1.0f, 0.0f, 0.0f, 1.0f}}},
            .clear = 1,
        };
        state.num_color_attachments = 1;
        state.width = 4;
        state.height = 4;
        state.num_layers = 1;
        scheduler.BeginRendering(state);
        // An identical state records nothing more, so the log still holds one begin.
        scheduler.BeginRendering(state);
        EXPECT_EQ(log.Size(), 1u);
        // Only the green clear component changes to 1, which ends the pass and begins a new one.
        state.color_attachments[0].clear_value.color.float32[1] = 1.0f;
        scheduler.BeginRendering(state);
        EXPECT_TRUE(scheduler.IsRendering());
        scheduler.EndRendering();
        // The second EndRendering finds no pass open and records nothing, so there are four
        // entries: begin, end, begin, end.
        scheduler.EndRendering();
        EXPECT_FALSE(scheduler.IsRendering());
        const auto entries = log.Entries();
        ASSERT_EQ(entries.size(), 4u);
        // Entries 0 and 2 are begins; 1 and 3 are ends.
        EXPECT_NE(entries[0].type.find("BeginRenderingCommand"), std::string::npos);
        EXPECT_EQ(entries[2].type, entries[0].type);
        EXPECT_EQ(entries[1].type, entries[3].type);
        log.Detach();

        // Moves the image to a copy source after the pass's writes, then copies its 16 texels into
        // the 64-byte buffer.
        scheduler.Record([image = image.image, buffer = readback.buffer](vk::CommandBuffer cmdbuf) {
            ImageBarrier(cmdbuf, image, vk::ImageLayout::eColorAttachmentOptimal,
                         vk::ImageLayout::eTransferSrcOptimal,
                         vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                         vk::AccessFlagBits2::eColorAttachmentWrite,
                         vk::PipelineStageFlagBits2::eAllTransfer,
                         vk::AccessFlagBits2::eTransferRead);
            const vk::BufferImageCopy region{
                .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                .imageExtent = {4, 4, 1},
            };
            cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
        });
        ToHost(scheduler, readback.buffer);
        scheduler.Finish();
        readback.Invalidate();
        // The last clear (1, 1, 0, 1) in UNORM is 255, 255, 0, 255 in every texel. The first
        // clear's red-only value must not remain.
        for (u32 i = 0; i < 16; ++i) {
            const u8* texel = readback.Data() + i * 4;
            ASSERT_EQ(texel[0], 255);
            ASSERT_EQ(texel[1], 255);
            ASSERT_EQ(texel[2], 0);
            ASSERT_EQ(texel[3], 255);
        }
    }
}

TEST(SchedulerDynamicState, EveryStateDirtyAfterSubmissionAndCommitIsValid) {
    auto& instance = SharedInstance();
    Scheduler scheduler{instance, true};
    auto& state = scheduler.GetDynamicState();
    // A new scheduler starts with every state dirty.
    EXPECT_EQ(state.dirty, Vulkan::DynamicState::AllDirty);
    state.num_viewports = 1;
    state.viewports[0] = vk::Viewport{0, 0, 64, 64, 0, 1};
    state.num_scissors = 1;
    state.scissors[0] = vk::Rect2D{{0, 0}, {64, 64}};
    state.line_width = 1.0f;
    state.cull_mode = vk::CullModeFlagBits::eBack;
    state.depth_test_enabled = true;
    state.depth_compare_op = vk::CompareOp::eLessOrEqual;
    state.stencil_test_enabled = true;
    state.stencil_front_reference = state.stencil_back_reference = 0x80;
    state.color_write_masks.fill(vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                                 vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA);
    // Captures state by reference, so the values set above are read when the recorder runs Commit.
    scheduler.Record([&state, &instance](vk::CommandBuffer cmdbuf) {
        // Commit reads the values when it runs; nothing else touches them meanwhile.
        state.Commit(instance, cmdbuf);
    });
    // Once the recorder has run Commit, the viewport bit is cleared.
    scheduler.SyncRecording();
    const u32 waiting = state.dirty;
    EXPECT_EQ(waiting & (1u << Vulkan::DynamicState::Viewports), 0u);
    // A submission marks every state dirty again.
    scheduler.Finish();
    EXPECT_EQ(state.dirty, Vulkan::DynamicState::AllDirty);
}

TEST(SchedulerHostCopies, RecordedCopiesRunOnTheRecorderBeforeSubmission) {
    Scheduler scheduler{SharedInstance(), true};
    std::atomic<int> copies{0};
    std::thread::id copy_thread;
    for (int i = 0; i < 10; ++i) {
        // With the recorder on, host copies run on the recorder thread.
        scheduler.RecordHostCopy([&] {
            copy_thread = std::this_thread::get_id();
            copies.fetch_add(1);
        });
    }
    scheduler.Flush();
    EXPECT_EQ(copies.load(), 10) << "the submission waits for recorded host copies";
    // copy_thread is written by the recorder and read only after Flush has waited for every copy.
    EXPECT_NE(copy_thread, std::this_thread::get_id());
    scheduler.WaitHostCopies();
    scheduler.Finish();
}

TEST(SchedulerHostCopies, SignalWithoutRecorderRunsAtOnce) {
    Scheduler scheduler{SharedInstance()};
    bool ran = false;
    // Without a recorder there is nothing queued ahead, so the signal runs inside the call.
    scheduler.SignalAfterHostCopies([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// With the recorder, the signal follows every copy queued before it; mask bit 49 (set at start)
// lets WaitDeferredSignals return without waiting.
TEST(SchedulerHostCopies, SignalFollowsQueuedCopies) {
    // Clearing this bit must leave VtCopy enabled, which the ASSERT checks before the test relies
    // on it.
    ScopedMask pool_on{0, 1ull << 17};
    ASSERT_TRUE(VtCopy::Enabled());
    Scheduler scheduler{SharedInstance(), true};
    Gate gate;
    std::atomic<bool> copied{false};
    std::atomic<bool> signalled{false};
    std::atomic<bool> in_order{false};
    // A copy held by the gate, queued before the signal.
    VtCopy::Async([&] {
        gate.Wait();
        copied = true;
    });
    // in_order records whether the copy had finished when the signal ran.
    scheduler.SignalAfterHostCopies([&] {
        in_order = copied.load();
        signalled = true;
    });
    {
        // With the skip bit set, WaitDeferredSignals returns without waiting. The signal has not
        // run because the copy is still held.
        ScopedMask skip{1ull << Vulkan::kSkipSignalWaitBit, 0};
        scheduler.WaitDeferredSignals();
        EXPECT_FALSE(signalled.load());
    }
    // Releasing the copy lets the signal follow it.
    gate.Open();
    {
        // With the bit cleared, the wait blocks until the signal has run.
        ScopedMask wait{0, 1ull << Vulkan::kSkipSignalWaitBit};
        scheduler.WaitDeferredSignals();
    }
    EXPECT_TRUE(signalled.load());
    EXPECT_TRUE(in_order.load());
    scheduler.Finish();
}

TEST(SchedulerRecordLog, TwoRecordingsCompareCommandByCommand) {
    auto& instance = SharedInstance();
    Scheduler scheduler{instance, true};
    HostBuffer buffer{instance, 256};
    // Records one fill, one barrier and one copy with region data, with the log attached for just
    // those three.
    const auto record = [&](u32 value, Vulkan::RecordingLog& log) {
        log.Attach(scheduler);
        scheduler.Record([b = buffer.buffer, value](vk::CommandBuffer cmdbuf) {
            cmdbuf.fillBuffer(b, 0, 256, value);
        });
        // The first region's size depends on value: 11 bytes for 7, 12 for 8.
        const std::array<vk::BufferCopy, 2> regions{
            vk::BufferCopy{.srcOffset = 0, .dstOffset = 128, .size = value % 64 + 4},
            vk::BufferCopy{.srcOffset = 4, .dstOffset = 192, .size = 4}};
        scheduler.Record([b = buffer.buffer](vk::CommandBuffer cmdbuf) {
            BufferBarrier(cmdbuf, b, vk::PipelineStageFlagBits2::eAllTransfer,
                          vk::AccessFlagBits2::eTransferWrite,
                          vk::PipelineStageFlagBits2::eAllTransfer,
                          vk::AccessFlagBits2::eTransferRead | vk::AccessFlagBits2::eTransferWrite);
        });
        scheduler.RecordWithData(
            std::span<const vk::BufferCopy>{regions},
            [b = buffer.buffer](vk::CommandBuffer cmdbuf, const vk::BufferCopy* copies, u32 count) {
                cmdbuf.copyBuffer(b, b, count, copies);
            });
        log.Detach();
        // Finish comes after Detach, so submitting adds nothing to the log.
        scheduler.Finish();
    };
    Vulkan::RecordingLog a, b, c;
    record(7, a);
    record(7, b);
    record(8, c);
    ASSERT_EQ(a.Size(), 3u);
    // Identical recordings compare equal, which shows as an empty string.
    EXPECT_EQ(Vulkan::RecordingLog::Compare(a, b), "");
    // With 8 instead of 7, the fill's captured value differs at command 0, and the report names
    // that command.
    const std::string diff = Vulkan::RecordingLog::Compare(a, c);
    EXPECT_NE(diff.find("command 0"), std::string::npos) << diff;
    EXPECT_NE(diff.find("captures differ"), std::string::npos) << diff;
    // The copy's entry keeps its record data: the two regions as stored.
    EXPECT_EQ(a.Entries()[2].data.size(), 2 * sizeof(vk::BufferCopy));
}

// Overlap reports: two threads recording into one scheduler at once are reported; after 20
// reports nothing more is printed.
void OverlapChild() {
    setenv("VT_RECORD_OVERLAP_LOG", "", 1);
    // The child builds its own instance rather than using the shared one.
    Vulkan::Instance instance{-1, true};
    Scheduler scheduler{instance};
    Gate inside, release;
    // The default scheduler has no recorder, so this command runs inside Record on the first
    // thread and holds it there until release opens.
    std::thread first{[&] {
        scheduler.Record([&](vk::CommandBuffer) {
            inside.Open();
            release.Wait();
        });
    }};
    inside.Wait();
    // This Record starts while the first thread is still inside its own Record, which is the
    // overlap that gets reported.
    scheduler.Record([](vk::CommandBuffer) {});
    release.Open();
    first.join();
    // Flushed so the first report does not end up in the capture.
    std::fflush(stderr);
    // Count what 25 more reports print.
    std::FILE* capture = std::tmpfile();
    // stderr is pointed at a temporary file for the extra reports, then restored.
    const int saved = dup(fileno(stderr));
    dup2(fileno(capture), fileno(stderr));
    for (int i = 0; i < 25; ++i) {
        // 25 direct reports, of which the limit lets only the remaining allowance through.
        Scheduler::ReportRecordOverlap(1, 2, nullptr);
    }
    std::fflush(stderr);
    dup2(saved, fileno(stderr));
    std::rewind(capture);
    int lines = 0;
    for (int ch; (ch = std::fgetc(capture)) != EOF;) {
        lines += ch == '\n';
    }
    // Printed to the restored stderr so the death test can match the count.
    std::fprintf(stderr, "captured %d lines\n", lines);
    std::_Exit(0);
}

TEST(SchedulerOverlapDeathTest, OverlapsAreReportedTwentyTimes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The regex matches the first overlap's two lines, then the count. The overlap used one of 20
    // reports, so 19 of the 25 extra reports print, at two lines each: 38 lines.
    EXPECT_EXIT(OverlapChild(), testing::ExitedWithCode(0),
                "Record overlap: thread [0-9]+ records while thread [0-9]+ does \\(caller "
                "\\+0x[0-9a-f]+\\)\nRecord overlap: thread [0-9]+ stack( \\+0x[0-9a-f]+)+\n"
                "(.|\n)*captured 38 lines");
}

// The program runs with synchronization validation: a hazard stops it.
void HazardChild() {
    Vulkan::Instance instance{-1, true};
    Scheduler scheduler{instance};
    HostBuffer buffer{instance, 256};
    scheduler.Record([b = buffer.buffer](vk::CommandBuffer cmdbuf) {
        // Two fills of one buffer with no barrier between them, a write after write.
        cmdbuf.fillBuffer(b, 0, 256, 1);
        cmdbuf.fillBuffer(b, 0, 256, 2);
    });
    scheduler.Finish();
    // Reached only if nothing stopped the child, and exit code 0 then fails the expectation.
    std::_Exit(0);
}

TEST(SchedulerSyncValidationDeathTest, HazardsStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must stop with exit code 24 and the hazard name in its output.
    EXPECT_EXIT(HazardChild(), testing::ExitedWithCode(24), "SYNC-HAZARD-WRITE.AFTER.WRITE");
}

} // namespace
