// The command processor's queues, its GPU command thread, host commands and the register
// packets shared with draw preparation.

#include "video_core/amdgpu/liverpool.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <semaphore>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/thread.h"
#include "core/libraries/kernel/kernel_time.h"
#include "extras/vtport_sampler.h"
#include "runtime/memory.h"
#include "video_core/amdgpu/gpu_stats.h"
#include "video_core/amdgpu/liverpool_internal.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"

namespace VtStats {
// Nanoseconds the GPU command thread has spent waiting for work, summed over every wait in
// Process. It grows while the process runs and is never reset here.
std::atomic<u64> gpu_idle_ns{0};
std::atomic<u64> submit_lag_ns{0};
std::atomic<u64> submit_lag_count{0};
std::atomic<u64> submit_lag_max_ns{0};
std::atomic<u64> submissions{0};
// The CPU-time clock id of the GPU command thread, or -1 when no thread is running. Process stores
// it and a scope guard puts -1 back on every exit.
std::atomic<s64> gpu_thread_clock{-1};
// The values from here down are overwritten on each sample, not added to, because getrusage with
// RUSAGE_THREAD already reports totals since the thread started.
std::atomic<u64> gpu_user_us{0};
std::atomic<u64> gpu_sys_us{0};
std::atomic<u64> gpu_invol_switches{0};
std::atomic<u64> gpu_vol_switches{0};
std::atomic<u64> gpu_minor_faults{0};

// The environment is read once per process. Only a value that begins with '1' enables statistics,
// so "10" turns them on and "0" or an unset variable leaves them off.
bool Enabled() {
    static const bool on = [] {
        const char* v = std::getenv("VT_FRAME_STATS");
        return v != nullptr && v[0] == '1';
    }();
    return on;
}
} // namespace VtStats

namespace AmdGpu {

// The dword count is widened before it is multiplied by 4, so the byte length cannot wrap even for
// the largest u32 count. Answers true only when every byte of the buffer is guest memory;
// otherwise it logs the engine and address and answers false.
bool IndirectBufferInGuestMemory(const u32* address, u32 dwords, const char* engine) {
    const u64 at = reinterpret_cast<u64>(address);
    if (runtime_memory_is_guest(at, u64{dwords} * 4) != 0) {
        return true;
    }
    LOG_ERROR("Render",
              "Indirect buffer of the {} at {:#x} ({} dwords) lies outside the guest's memory; "
              "skipped",
              engine, at, dwords);
    return false;
}

namespace {

using Clock = std::chrono::steady_clock;

// Steady-clock nanoseconds, used only for differences and for submission stamps, never as a
// wall-clock time.
u64 NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

/// The calling thread's usage into the statistics (the GPU command thread, between batches).
void NoteThreadUsage() {
    rusage usage{};
    // If the call fails, the statistics keep their previous sample.
    if (getrusage(RUSAGE_THREAD, &usage) != 0) {
        return;
    }
    // Example: 2 s and 500 µs give 2'000'500 µs.
    const auto us = [](const timeval& t) {
        return static_cast<u64>(t.tv_sec) * 1'000'000 + static_cast<u64>(t.tv_usec);
    };
    VtStats::gpu_user_us.store(us(usage.ru_utime), std::memory_order_relaxed);
    VtStats::gpu_sys_us.store(us(usage.ru_stime), std::memory_order_relaxed);
    VtStats::gpu_invol_switches.store(static_cast<u64>(usage.ru_nivcsw), std::memory_order_relaxed);
    VtStats::gpu_vol_switches.store(static_cast<u64>(usage.ru_nvcsw), std::memory_order_relaxed);
    VtStats::gpu_minor_faults.store(static_cast<u64>(usage.ru_minflt), std::memory_order_relaxed);
}

/// VT_WORK_RETIRED: on unless set and beginning with '0'.
bool WorkRetiredCheck() {
    // Read once per process. The check stays on when the variable is unset or starts with anything
    // but '0', and while it is on IsGpuIdle also requires the thread to have set gpu_idle.
    static const bool on = [] {
        const char* v = std::getenv("VT_WORK_RETIRED");
        return v == nullptr || v[0] != '0';
    }();
    return on;
}

// 2 MiB expressed in dwords, which is 524288 dwords per copy arena.
constexpr u32 kCopyArenaDwords = 0x200000 / 4;

} // namespace

void Liverpool::Task::promise_type::unhandled_exception() {
    try {
        // The pending exception is rethrown so that its message can reach the unreachable report.
        std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
        UNREACHABLE_MSG("Unhandled exception: {}", e.what());
    }
}

Liverpool::Liverpool(Platform::IrqController& irq_) : irq(irq_) {
    guest_markers = EmulatorSettingsImpl::IsVkGuestMarkersEnabled();
    // The occlusion query pair count is 16 in Neo mode and 8 otherwise.
    occlusion_pairs = Libraries::Kernel::sceKernelIsNeoMode() != 0 ? 16 : 8;
    regs.reg_array.fill(0);
    // The thread is started last in the body, so it sees the settings and the zeroed register file
    // already in place.
    gpu_thread = std::jthread([this](std::stop_token stoken) { Process(stoken); });
}

Liverpool::~Liverpool() {
    // Stop is requested first and waiters are then notified, so both the idle wait and the
    // back-off wait return before the join.
    gpu_thread.request_stop();
    submit_cv.notify_all();
    if (gpu_thread.joinable()) {
        gpu_thread.join();
    }
    // Tasks still queued are dropped without being resumed.
    for (GpuQueue& q : queues) {
        // This runs only after the join, so no thread can be resuming these coroutines while they
        // are destroyed.
        for (Task::Handle h : q.tasks) {
            h.destroy();
        }
        q.tasks.clear();
    }
}

void Liverpool::Wake() {
    // The counter lets the back-off wait in Process notice any new work, even a wake-up that
    // changes none of its other conditions.
    wake_count.fetch_add(1, std::memory_order_relaxed);
    submit_cv.notify_one();
}

void Liverpool::SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb) {
    if (EmulatorSettingsImpl::IsCopyGpuBuffers()) {
        std::tie(dcb, ccb) = CopyCmdBuffers(dcb, ccb);
    }
    // The draw preparation is built outside every lock. Only the enqueue, the id and the task push
    // happen under the queue lock, so submission ids and the order of tasks agree.
    Vulkan::DrawPreparation* prep = rasterizer ? rasterizer->GetDrawPreparation() : nullptr;
    std::shared_ptr<Vulkan::DrawPreparation::Submission> prepared;
    if (prep != nullptr) {
        prepared = prep->Build(dcb);
    }
    GpuQueue& queue = queues[0];
    {
        std::scoped_lock lk{queue.queue_mutex};
        u64 id = NoSubmission;
        if (prep != nullptr) {
            id = next_submission_id++;
            prep->Enqueue(id, std::move(prepared));
            // Each id stamps slot id % 64, so id 70 writes slot 6.
            submit_stamps[id % submit_stamps.size()].store(NowNs(), std::memory_order_relaxed);
        }
        // Release hands the coroutine handle to the queue; from then on the queue's owner destroys
        // it, not the Task object.
        queue.tasks.push_back(ProcessGraphics(dcb, ccb, id).Release());
    }
    // The count and the flag change under submit_mutex, so the GPU thread cannot miss them between
    // checking its wait predicate and going to sleep.
    std::scoped_lock lk{submit_mutex};
    ++pending_submits;
    gpu_idle = false;
    Wake();
}

void Liverpool::SubmitAsc(u32 vqid, std::span<const u32> acb) {
    ASSERT_MSG(vqid >= 1 && vqid <= NumComputeRings, "Invalid virtual ASC queue index");
    // Virtual queues 1 to 56 map to queues[1] to queues[56]; the compute task receives the
    // zero-based ring index vqid - 1.
    GpuQueue& queue = queues[vqid];
    {
        std::scoped_lock lk{queue.queue_mutex};
        queue.tasks.push_back(ProcessCompute<false>(acb, vqid - 1).Release());
    }
    std::scoped_lock lk{submit_mutex};
    // The count only grows and bounds the rotation in Process. For example, vqid 3 makes it 4, so
    // queues 0 to 3 are visited.
    if (mapped_queue_count.load() < vqid + 1) {
        mapped_queue_count = vqid + 1;
    }
    ++pending_submits;
    gpu_idle = false;
    Wake();
}

void Liverpool::SubmitDone() {
    std::scoped_lock lk{submit_mutex};
    // The next frame's copies start again at the beginning of the graphics arenas.
    queues[0].dcb_copy_offset = 0;
    queues[0].ccb_copy_offset = 0;
    submit_done = true;
    Wake();
}

bool Liverpool::IsGpuIdle() const {
    // Idle means no task is queued and, unless VT_WORK_RETIRED starts with '0', that the GPU
    // thread has drained a batch since the last submission.
    return pending_submits.load() == 0 && (gpu_idle.load() || !WorkRetiredCheck());
}

void Liverpool::ReserveCopyBufferSpace() {
    GpuQueue& queue = queues[0];
    std::scoped_lock lk{queue.queue_mutex};
    for (std::vector<u32>* arena : {&queue.ccb_copy, &queue.dcb_copy}) {
        // Each arena grows to the full capacity while keeping its contents. Reserving here means
        // the resize in CopyCmdBuffers never reallocates, so the spans it has already handed out
        // stay valid.
        if (arena->capacity() < kCopyArenaDwords) {
            std::vector<u32> fresh;
            fresh.reserve(kCopyArenaDwords);
            fresh.assign(arena->begin(), arena->end());
            arena->swap(fresh);
        }
    }
}

std::pair<std::span<const u32>, std::span<const u32>>
Liverpool::CopyCmdBuffers(std::span<const u32> dcb, std::span<const u32> ccb) {
    GpuQueue& queue = queues[0];
    ASSERT_MSG(queue.dcb_copy.capacity() >= queue.dcb_copy_offset + dcb.size(),
               "dcb copy buffer out of reserved space");
    ASSERT_MSG(queue.ccb_copy.capacity() >= queue.ccb_copy_offset + ccb.size(),
               "ccb copy buffer out of reserved space");
    // Empty spans are returned as they are. Otherwise the words land at the current offset: with
    // offset 100 and 20 dwords, the copy fills [100, 120), the offset becomes 120, and the
    // returned span points into the arena.
    auto copy = [](std::vector<u32>& arena, std::atomic<u32>& offset, std::span<const u32> span) {
        if (span.empty()) {
            return span;
        }
        const u32 at = offset.load();
        if (arena.size() < at + span.size()) {
            arena.resize(at + span.size()); // within the reserved capacity: never moves
        }
        std::copy(span.begin(), span.end(), arena.begin() + at);
        offset.fetch_add(static_cast<u32>(span.size()));
        return std::span<const u32>(arena.data() + at, span.size());
    };
    return {copy(queue.dcb_copy, queue.dcb_copy_offset, dcb),
            copy(queue.ccb_copy, queue.ccb_copy_offset, ccb)};
}

void Liverpool::SendCommandImpl(Common::UniqueFunction<void> func, bool wait) {
    // Called on the GPU command thread, the function runs inline, because waiting there would
    // block the only thread that runs commands.
    if (IsGpuThread()) {
        func();
        return;
    }
    std::binary_semaphore done{0};
    {
        std::scoped_lock lk{submit_mutex};
        // The semaphore lives on the caller's stack and is released only in the waiting form,
        // where the caller stays blocked until that release.
        command_queue.emplace_back([func = std::move(func), &done, wait] {
            func();
            if (wait) {
                done.release();
            }
        });
        ++pending_commands;
        Wake();
    }
    if (wait) {
        done.acquire();
    }
}

void Liverpool::RunCommands() {
    // Before each command the draw pipe is drained. One command is popped under submit_mutex and
    // then run outside the lock, so a command can itself send more commands.
    while (pending_commands.load() != 0) {
        if (rasterizer) {
            rasterizer->DrainDrawPipe(257, __LINE__, "ProcessCommands");
        }
        Common::UniqueFunction<void> command;
        {
            std::scoped_lock lk{submit_mutex};
            command = std::move(command_queue.front());
            command_queue.pop_front();
            --pending_commands;
        }
        command();
        ++progress;
    }
}

void Liverpool::Process(std::stop_token stoken) {
    VtSampler::RegisterCurrentThread("A");
    Common::SetCurrentThreadName("Quillon:GpuCommandProcessor");
    gpu_thread_id = std::this_thread::get_id();
    gpu_thread_os_id = static_cast<u32>(gettid());
    gpu_stop = stoken;
    const bool stats = VtStats::Enabled();
    if (stats) {
        clockid_t clock{};
        if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
            VtStats::gpu_thread_clock.store(static_cast<s64>(clock), std::memory_order_relaxed);
        }
    }
    // The clock names this thread only while it runs.
    struct ClockReset {
        ~ClockReset() {
            VtStats::gpu_thread_clock.store(-1, std::memory_order_relaxed);
        }
    } clock_reset;

    while (!stoken.stop_requested()) {
        if (stats) {
            NoteThreadUsage();
        }
        const u64 idle_start = NowNs();
        {
            std::unique_lock lk{submit_mutex};
            // The wait also returns when stop is requested, which is checked right after.
            submit_cv.wait(lk, stoken, [this] {
                return pending_commands.load() != 0 || pending_submits.load() != 0 ||
                       submit_done.load();
            });
        }
        VtStats::gpu_idle_ns.fetch_add(NowNs() - idle_start, std::memory_order_relaxed);
        if (stoken.stop_requested()) {
            return;
        }

        // Starting at -1 makes the first rotation step serve queue 0.
        current_queue = -1;
        u64 progress_at_rotation = progress;
        u32 fruitless = 0;
        while (pending_submits.load() != 0 || pending_commands.load() != 0) {
            if (stoken.stop_requested()) {
                return;
            }
            ProcessCommands();
            const s32 queue_count = static_cast<s32>(mapped_queue_count.load());
            // With four mapped queues and current_queue 3, the step wraps to 0 and ends a
            // rotation.
            const bool wrapped = current_queue + 1 >= queue_count;
            current_queue = wrapped ? 0 : current_queue + 1;
            if (wrapped) {
                // A full rotation in which no task moved: every wait failed. Give the CPU
                // back, longer the longer it lasts, unless new work arrives.
                if (progress == progress_at_rotation) {
                    ++fruitless;
                    if (fruitless < 16) {
                        std::this_thread::yield();
                    } else {
                        // The pause grows from fruitless rotation 16 on: 50, 100, 200, 400 and 800
                        // µs, then it is capped at 1000 µs.
                        const auto pause = std::chrono::microseconds(
                            std::min<u32>(50u << std::min<u32>(fruitless - 16, 5), 1000));
                        // The count is read before the lock is taken, so any Wake after this point
                        // ends the pause early.
                        const u64 seen = wake_count.load();
                        std::unique_lock lk{submit_mutex};
                        submit_cv.wait_for(lk, stoken, pause, [&] {
                            return wake_count.load() != seen || pending_commands.load() != 0;
                        });
                    }
                } else {
                    fruitless = 0;
                }
                progress_at_rotation = progress;
            }
            GpuQueue& queue = queues[current_queue];
            Task::Handle task;
            {
                std::scoped_lock lk{queue.queue_mutex};
                if (queue.tasks.empty()) {
                    continue;
                }
                // The handle is copied and the lock is dropped before the resume, so submitters
                // can push while the task runs. Only this thread pops, so the front cannot change
                // underneath it.
                task = queue.tasks.front();
            }
            task.resume();
            if (rasterizer) {
                // Whatever the task queued must reach the recording thread before the task
                // waits, perhaps on that very work.
                rasterizer->PublishDrawPipe();
            }
            // A task that is not done is suspended on a wait; the rotation moves on to the next
            // queue.
            if (!task.done()) {
                continue;
            }
            task.destroy();
            ++progress;
            // The locks are taken queue first, then submit; the submit paths never hold both locks
            // at once.
            std::scoped_lock lk{queue.queue_mutex};
            queue.tasks.pop_front();
            --pending_submits;
            std::scoped_lock lk2{submit_mutex};
            submit_cv.notify_all();
        }

        // The submit-done flush runs only after every pending task and command in this batch has
        // finished.
        if (submit_done.load()) {
            if (rasterizer) {
                rasterizer->OnSubmit();
                rasterizer->Flush();
            }
            submit_done = false;
        }
        if (rasterizer) {
            rasterizer->DrainDrawPipe(259, __LINE__, "Process");
            rasterizer->WaitDeferredSignals();
        }
        {
            // The flag is checked and set under submit_mutex, so a submission that has just
            // cleared gpu_idle is never overwritten by a stale true.
            std::scoped_lock lk{submit_mutex};
            if (pending_submits.load() == 0) {
                gpu_idle = true;
            }
        }
        // The GpuIdle interrupt is raised after every batch, whether or not gpu_idle was set.
        irq.Signal(Platform::InterruptId::GpuIdle);
    }
}

} // namespace AmdGpu
