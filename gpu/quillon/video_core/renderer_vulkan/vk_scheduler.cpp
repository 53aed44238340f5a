/*
 * Drives one Vulkan command stream. Record either runs a closure at once on the current command
 * buffer or stores it in a chunk; KickRecording queues filled chunks for the recorder thread,
 * which replays them into that same buffer and returns each chunk to a free list for reuse.
 * SubmitExecution ends any open rendering pass and calls SyncRecording and WaitHostCopies, so
 * every stored command and host copy has run. It then ends and submits the buffer with a timeline
 * signal at a fresh tick, begins a new buffer and runs the deferred operations whose tick the GPU
 * has reached. Deferred work waits in two queues: pending operations run on whichever thread pops
 * them, and priority operations run on a dedicated thread that waits for each tick. CommandBuffer
 * drains the recorder before switching to direct recording so that commands keep their order, and
 * the next hand-over switches back to stored mode.
 */
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_scheduler_stats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/thread.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_utils.h"
#include "video_core/renderer_vulkan/vt_copy.h"
#include "video_core/renderer_vulkan/vt_threads.h"

namespace VtStats {
// Process-wide totals with relaxed adds: SyncRecording adds its blocking time here, and Wait adds
// its semaphore wait to tick_wait_ns.
std::atomic<u64> sync_recording_ns{0};
std::atomic<u64> tick_wait_ns{0};
std::atomic<u64> host_copy_waits{0};
std::atomic<u64> host_copies_wait_ns{0};
std::atomic<u64> copy_threads_wait_ns{0};
// Grows only when VT_FRAME_STATS begins with '1', and then covers the whole of WaitHostCopies from
// entry.
std::atomic<u64> t_host_wait{0};
} // namespace VtStats

namespace Vulkan {

// One static mutex for every scheduler, so submissions from different schedulers never reach the
// graphics queue at the same time.
std::mutex Scheduler::submit_mutex;
std::atomic<u64> Scheduler::direct_recordings{0};

namespace {

using Clock = std::chrono::steady_clock;

// A non-forced KickRecording hands over nothing until a chunk has filled or the current one holds
// 32768 bytes, so small batches do not wake the recorder.
constexpr u64 kKickThreshold = 32 * 1024;
// Counted across all schedulers; after 20 reports further overlaps are ignored.
constexpr u32 kMaxOverlapReports = 20;
constexpr int kOverlapStackFrames = 24;
constexpr u64 kTraceInterval = 2000;
// Bounds how long the priority thread can miss a stop request while it waits for a tick.
constexpr std::chrono::milliseconds kPriorityWaitSlice{10};
/// The profiler label of the time from one submission to the next.
constexpr u64 kIdleLabel = 0x5B317;

/// The wait stage of each wait entry of a submission.
constexpr std::array<vk::PipelineStageFlags, SubmitInfo::MaxSemaphores> kWaitStageMasks{
    vk::PipelineStageFlagBits::eAllCommands,
    vk::PipelineStageFlagBits::eColorAttachmentOutput,
    vk::PipelineStageFlagBits::eAllCommands,
    vk::PipelineStageFlagBits::eAllCommands,
};

u64 NanosecondsSince(Clock::time_point start) {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// The kernel thread id fits the u32 owner_thread slot, where 0 means that no thread owns the
// scheduler.
u32 CurrentThreadId() {
    return static_cast<u32>(::syscall(SYS_gettid));
}

/// The base address of the module that holds the address (0 when unknown).
uintptr_t ModuleBase(const void* address) {
    Dl_info info{};
    // dladdr fills dli_fbase with the load address of the object that contains the address, so the
    // reported offsets do not depend on where that object was loaded.
    if (address != nullptr && dladdr(address, &info) != 0) {
        return reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
    return 0;
}

bool RecordThreadAllowed() {
    const char* value = std::getenv("VT_VK_RECORD_THREAD");
    return value == nullptr || value[0] != '0';
}

/// Replays `commands` of a begin-rendering pass; holds its structures by value and points the
/// info at its own copies when it runs, so that it can be stored anywhere.
struct BeginRenderingCommand {
    vk::RenderingInfo info;
    std::array<vk::RenderingAttachmentInfo, RenderState::MaxColorAttachments> colors;
    vk::RenderingAttachmentInfo depth;
    vk::RenderingAttachmentInfo stencil;
    bool has_depth;
    bool has_stencil;

    // The attachment pointers are set only at replay, because the command's final address is known
    // only after it has been placed in a chunk; at that point they point into this object.
    void operator()(vk::CommandBuffer cmdbuf) const {
        vk::RenderingInfo rendering = info;
        rendering.pColorAttachments = colors.data();
        // Vulkan reads no depth or stencil attachment when its pointer is null.
        rendering.pDepthAttachment = has_depth ? &depth : nullptr;
        rendering.pStencilAttachment = has_stencil ? &stencil : nullptr;
        cmdbuf.beginRendering(rendering);
    }
};

} // namespace

namespace Detail {

std::string_view DemangledName(const std::type_info& type) {
    static std::mutex mutex;
    static std::unordered_map<std::type_index, std::string> names;
    // The map is shared by every thread that logs records, hence the lock. Views into an
    // unordered_map value stay valid when later insertions rehash, so the returned view outlives
    // the lock.
    std::scoped_lock lock{mutex};
    auto [it, inserted] = names.try_emplace(std::type_index{type});
    if (inserted) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
        // If demangling fails, the mangled name is kept. free on a null pointer does nothing.
        it->second = (status == 0 && demangled != nullptr) ? demangled : type.name();
        std::free(demangled);
    }
    return it->second;
}

} // namespace Detail

Scheduler::Scheduler(const Instance& instance_, bool record_thread)
    : instance{instance_}, master_semaphore{instance_}, command_pool{instance_, &master_semaphore} {
    dynamic_state.Reset();
    // The first chunk is acquired before the recorder thread starts. current_chunk exists only in
    // this mode, and every path that touches it is guarded by recorder_enabled.
    if (record_thread && RecordThreadAllowed()) {
        current_chunk = AcquireChunk();
        recorder_enabled = true;
        recorder_thread = std::jthread{[this](std::stop_token stop) { RecorderThread(stop); }};
    }
    // A command buffer is begun before any recording, and the priority thread starts last.
    AllocateWorkerCommandBuffers();
    priority_thread = std::jthread{[this](std::stop_token stop) { PriorityThread(stop); }};
}

Scheduler::~Scheduler() {
    if (recorder_enabled) {
        // Replays everything still stored before the recorder thread is told to stop, so no
        // command is lost.
        SyncRecording();
        recorder_thread.request_stop();
        recorder_thread.join();
    }
    current_chunk.reset();
    filled_chunks.clear();
    recorder_queue.clear();
    free_chunks.clear();
    // A priority thread stopped while waiting puts its operation back at the front, so the loop
    // below runs it.
    priority_thread.request_stop();
    priority_thread.join();
    // The command buffers must be idle before their pool goes.
    WaitSubmitted();
    // Deferred operations release what the GPU used; the GPU is idle now and work recorded
    // since the last submission never runs, so they all run here rather than leak.
    for (auto* queue : {&priority_ops, &pending_ops}) {
        while (!queue->empty()) {
            PendingFn op = std::move(queue->front().op);
            queue->pop_front();
            op();
        }
    }
    pending_count.store(0);
}

// Recording.

std::unique_ptr<RecordChunk> Scheduler::AcquireChunk() {
    // Locked because the recorder thread pushes replayed chunks onto free_chunks.
    std::scoped_lock lock{recorder_mutex};
    if (free_chunks.empty()) {
        return RecordChunk::Create();
    }
    std::unique_ptr<RecordChunk> chunk = std::move(free_chunks.back());
    free_chunks.pop_back();
    return chunk;
}

void Scheduler::MoveToNewChunk() {
    // A filled chunk stays with the producer until the next KickRecording hands it over.
    filled_chunks.push_back(std::move(current_chunk));
    current_chunk = AcquireChunk();
}

void Scheduler::ReserveRecordData(u64 bytes) {
    if (!IsRecordingDeferred()) {
        return;
    }
    ReserveInChunk(bytes);
}

void Scheduler::ReserveInChunk(u64 bytes) {
    ASSERT_MSG(bytes <= RecordChunk::Size - RecordDataSlack,
               "Record data of {} bytes exceeds a chunk", bytes);
    // Example: with 3000 bytes free, reserving 2048 needs 2048 + 1024 = 3072, so a new chunk is
    // taken and the command that follows the data still fits beside it.
    if (current_chunk->Free() < bytes + RecordDataSlack) {
        MoveToNewChunk();
    }
}

const void* Scheduler::PlaceRecordData(const void* data, u64 bytes) {
    if (!IsRecordingDeferred()) {
        return data;
    }
    // TryPlaceData yields null when the bytes do not fit, which is why ReserveRecordData must come
    // first.
    const void* copy = current_chunk->TryPlaceData(data, bytes);
    ASSERT_MSG(copy != nullptr, "Record data of {} bytes does not fit; reserve it first", bytes);
    return copy;
}

void Scheduler::KickRecording(bool force) {
    if (!recorder_enabled) {
        return;
    }
    // Any kick, even one that hands over nothing, returns to stored mode after direct recording.
    direct_recording = false;
    if (!force && filled_chunks.empty() && current_chunk->used < kKickThreshold) {
        return;
    }
    // Nothing to hand over: no filled chunks and an empty current chunk, even on a forced kick.
    if (filled_chunks.empty() && !current_chunk->HasCommands()) {
        return;
    }
    bool handed_current = false;
    bool waiting = false;
    {
        std::scoped_lock lock{recorder_mutex};
        for (auto& chunk : filled_chunks) {
            recorder_queue.push_back(std::move(chunk));
        }
        if (current_chunk->HasCommands()) {
            recorder_queue.push_back(std::move(current_chunk));
            handed_current = true;
        }
        // Released so that the recorder's spin loop, which reads the count without the lock, sees
        // the new chunks.
        queued_count.store(recorder_queue.size(), std::memory_order_release);
        // Read under the lock. A notify is needed only when the recorder sleeps on the condition
        // variable; a spinning recorder sees queued_count instead.
        waiting = recorder_waiting;
    }
    filled_chunks.clear();
    if (waiting) {
        recorder_cv.notify_one();
    }
    if (handed_current) {
        // A fresh chunk is needed only if the current one left; otherwise the empty one stays.
        current_chunk = AcquireChunk();
    }
}

void Scheduler::SyncRecording() {
    if (!recorder_enabled) {
        return;
    }
    const auto start = Clock::now();
    KickRecording(true);
    {
        std::unique_lock lock{recorder_mutex};
        // An empty queue alone is not enough, because the recorder pops a chunk before replaying
        // it. replaying is cleared only after that replay ends.
        sync_cv.wait(lock, [this] { return recorder_queue.empty() && !replaying; });
    }
    VtStats::sync_recording_ns.fetch_add(NanosecondsSince(start), std::memory_order_relaxed);
}

vk::CommandBuffer Scheduler::CommandBuffer() {
    // The drain comes first, so Vulkan calls made directly land after every stored command.
    if (recorder_enabled && !direct_recording) {
        SyncRecording();
        direct_recording = true;
        direct_recordings.fetch_add(1, std::memory_order_relaxed);
        TraceDirectRecording(__builtin_return_address(0));
    }
    return current_cmdbuf;
}

void Scheduler::RecorderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("vt:VkRecorder");
    // Example: with fewer than 12 available threads the recorder spins 20 µs before sleeping, and
    // 200 µs otherwise.
    static const auto spin_time = std::chrono::microseconds{VtThreads::Available() < 12 ? 20 : 200};
    while (true) {
        const auto deadline = Clock::now() + spin_time;
        for (u32 turn = 1; queued_count.load(std::memory_order_acquire) == 0; ++turn) {
            __builtin_ia32_pause();
            // The clock and the stop token are checked only every 256th turn, which keeps the spin
            // cheap.
            if ((turn & 255) == 0 && (stop.stop_requested() || Clock::now() >= deadline)) {
                break;
            }
        }
        std::unique_lock lock{recorder_mutex};
        recorder_waiting = true;
        // With a stop token this returns on a stop request. An empty queue then ends the thread,
        // while chunks still queued are replayed first.
        recorder_cv.wait(lock, stop, [this] { return !recorder_queue.empty(); });
        recorder_waiting = false;
        if (recorder_queue.empty()) {
            return;
        }
        std::unique_ptr<RecordChunk> chunk = std::move(recorder_queue.front());
        recorder_queue.pop_front();
        queued_count.store(recorder_queue.size(), std::memory_order_release);
        replaying = true;
        // Read under the lock. The submission replaces current_cmdbuf only after SyncRecording, so
        // each chunk replays into the buffer of its own submission.
        const vk::CommandBuffer cmdbuf = current_cmdbuf;
        lock.unlock();

        // Replay runs unlocked so that the producer can queue more chunks meanwhile.
        chunk->Replay(cmdbuf);

        lock.lock();
        free_chunks.push_back(std::move(chunk));
        replaying = false;
        // Sync waiters are woken only once the queue has drained.
        if (recorder_queue.empty()) {
            sync_cv.notify_all();
        }
    }
}

// Overlap check and trace.

bool Scheduler::OverlapCheckActive() {
    static const bool active = std::getenv("VT_RECORD_OVERLAP_LOG") != nullptr;
    return active;
}

Scheduler::RecordOverlapCheck::RecordOverlapCheck(Scheduler& scheduler_, const void* caller) {
    if (!OverlapCheckActive()) {
        return;
    }
    scheduler = &scheduler_;
    self = CurrentThreadId();
    // Takes ownership and learns the previous owner. A nonzero owner other than this thread means
    // another thread is inside a recording section.
    previous = scheduler->owner_thread.exchange(self, std::memory_order_acq_rel);
    if (previous != 0 && previous != self) {
        ReportRecordOverlap(previous, self, caller);
    }
}

Scheduler::RecordOverlapCheck::~RecordOverlapCheck() {
    if (scheduler == nullptr) {
        return;
    }
    u32 expected = self;
    // A nested section on the same thread restores that thread as owner, and an outer one clears
    // the slot. The compare-exchange leaves alone a slot that another thread took over meanwhile.
    scheduler->owner_thread.compare_exchange_strong(expected, previous == self ? self : 0,
                                                    std::memory_order_acq_rel);
}

void Scheduler::ReportRecordOverlap(u32 other_thread, u32 this_thread, const void* caller) {
    static std::atomic<u32> reports{0};
    if (reports.fetch_add(1, std::memory_order_relaxed) >= kMaxOverlapReports) {
        return;
    }
    // Frame addresses are printed as offsets from the base of the module that holds this function.
    const uintptr_t base = ModuleBase(reinterpret_cast<const void*>(&ReportRecordOverlap));
    std::string text =
        fmt::format("Record overlap: thread {} records while thread {} does (caller +{:#x})\n",
                    this_thread, other_thread, reinterpret_cast<uintptr_t>(caller) - base);
    void* frames[kOverlapStackFrames];
    const int count = backtrace(frames, kOverlapStackFrames);
    text += fmt::format("Record overlap: thread {} stack", this_thread);
    for (int i = 0; i < count; ++i) {
        text += fmt::format(" +{:#x}", reinterpret_cast<uintptr_t>(frames[i]) - base);
    }
    text += '\n';
    std::fputs(text.c_str(), stderr);
}

void Scheduler::TraceDirectRecording(const void* caller) {
    static const bool active = [] {
        const char* value = std::getenv("VT_RECORDER_TRACE");
        return value != nullptr && value[0] == '1';
    }();
    if (!active) {
        return;
    }
    static std::mutex mutex;
    static std::map<const void*, u64> counts;
    static u64 total = 0;
    std::scoped_lock lock{mutex};
    ++counts[caller];
    // Every 2000th switch prints up to 8 callers, most frequent first with ties ordered by higher
    // address, then starts counting afresh.
    if (++total % kTraceInterval != 0) {
        return;
    }
    std::vector<std::pair<u64, const void*>> sorted;
    sorted.reserve(counts.size());
    for (const auto& [address, count] : counts) {
        sorted.emplace_back(count, address);
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) {
            return a.first > b.first;
        }
        return reinterpret_cast<uintptr_t>(a.second) > reinterpret_cast<uintptr_t>(b.second);
    });
    for (std::size_t i = 0; i < sorted.size() && i < 8; ++i) {
        std::printf("Recorder sync caller: %llu x %s+0x%lx\n",
                    static_cast<unsigned long long>(sorted[i].first), "?",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(sorted[i].second) &
                                               0xFFFFFFFFu));
    }
    counts.clear();
}

// Submission and ticks.

void Scheduler::AllocateWorkerCommandBuffers() {
    // A new buffer from the pool, begun for one submission. It carries no state, so all dynamic
    // state is marked dirty and is set again.
    current_cmdbuf = command_pool.Commit();
    Check(current_cmdbuf.begin(vk::CommandBufferBeginInfo{
        .flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit,
    }));
    dynamic_state.MarkAllDirty();
}

void Scheduler::Flush(SubmitInfo& info) {
    SubmitExecution(info);
}

void Scheduler::Flush() {
    SubmitInfo info{};
    SubmitExecution(info);
}

void Scheduler::SubmitExecution(SubmitInfo& info) {
    {
        // Catches a submission that overlaps recording on another thread.
        RecordOverlapCheck check{*this, __builtin_return_address(0)};
        std::scoped_lock lock{submit_mutex};
        // This submission signals the tick it takes, and later work gets the next one.
        const u64 tick = master_semaphore.next_tick.fetch_add(1, std::memory_order_acq_rel);
        // The hook sees the info before the scheduler's own signal is added, so it can add waits
        // and up to three signals.
        if (on_submit) {
            on_submit(info);
        }
        // Ends any open pass before SyncRecording, so its endRendering is replayed into this
        // buffer.
        EndRendering();
        // Only the profiler bound to this scheduler gets the idle timestamp.
        if (GpuProfiler* profiler = GpuProfiler::instance_ptr;
            profiler != nullptr && &profiler->GetScheduler() == this) {
            profiler->Names().try_emplace(kIdleLabel, "(between submissions: GPU idle)");
            profiler->WriteTimestamp(kIdleLabel);
        }
        // Stored commands must be replayed and recorded host copies must have run before the
        // buffer is ended.
        SyncRecording();
        WaitHostCopies();
        Check(current_cmdbuf.end());

        info.AddSignal(master_semaphore.Handle(), tick);
        const vk::TimelineSemaphoreSubmitInfo timeline{
            .waitSemaphoreValueCount = info.num_wait_semas,
            .pWaitSemaphoreValues = info.wait_ticks.data(),
            .signalSemaphoreValueCount = info.num_signal_semas,
            .pSignalSemaphoreValues = info.signal_ticks.data(),
        };
        const vk::SubmitInfo submit{
            .pNext = &timeline,
            .waitSemaphoreCount = info.num_wait_semas,
            .pWaitSemaphores = info.wait_semas.data(),
            .pWaitDstStageMask = kWaitStageMasks.data(),
            .commandBufferCount = 1,
            .pCommandBuffers = &current_cmdbuf,
            .signalSemaphoreCount = info.num_signal_semas,
            .pSignalSemaphores = info.signal_semas.data(),
        };
        const vk::Result result = instance.GetGraphicsQueue().submit(submit, info.fence);
        ASSERT_MSG(result != vk::Result::eErrorDeviceLost, "Device lost during submit");

        master_semaphore.Refresh();
        // Recording after this submission goes into a freshly begun buffer.
        AllocateWorkerCommandBuffers();
    }
    // Deferred operations run outside the submit lock: one that submits or waits itself must
    // not find the lock taken by its own thread.
    PopPendingOperations();
}

void Scheduler::Finish() {
    // The tick read before Flush is the one that Flush submits, so Wait waits for exactly this
    // submission.
    const u64 tick = CurrentTick();
    Flush();
    Wait(tick);
}

void Scheduler::Wait(u64 tick) {
    // Example: with CurrentTick 5, waiting for tick 5 means it is not submitted yet, so Flush
    // submits it first.
    if (tick >= CurrentTick()) {
        Flush();
    }
    const auto start = Clock::now();
    master_semaphore.Wait(tick);
    VtStats::tick_wait_ns.fetch_add(NanosecondsSince(start), std::memory_order_relaxed);
}

void Scheduler::WaitSubmitted() {
    const u64 next = CurrentTick();
    // If the next tick is 0 or 1 there is no earlier tick to wait for; otherwise next - 1 is the
    // last one handed out.
    if (next < 2) {
        return;
    }
    Wait(next - 1);
}

void Scheduler::DeferOperation(PendingFn&& op) {
    std::scoped_lock lock{pending_mutex};
    // Tagged with the tick not yet submitted, so the operation runs only after the submission
    // holding current work completes.
    pending_ops.push_back(PendingOp{std::move(op), CurrentTick()});
    // Lets PopPendingOperations return without locking when nothing is pending.
    pending_count.fetch_add(1, std::memory_order_release);
}

void Scheduler::PopPendingOperations() {
    if (pending_count.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::unique_lock lock{pending_mutex};
    const std::thread::id self = std::this_thread::get_id();
    // One thread runs operations at a time, in order; another thread that arrives meanwhile
    // leaves them to it (the runner re-checks the GPU tick before each one). The runner's own
    // operations may pop again (through a submission): those calls continue the queue.
    if (popping_thread != std::thread::id{} && popping_thread != self) {
        return;
    }
    if (pending_ops.empty()) {
        return;
    }
    // Operations are in tick order, so an unreached front means none can run. The semaphore is
    // refreshed only on every 32nd such call, unless kEagerTickReadBit is set.
    if (pending_ops.front().tick > master_semaphore.CompletedTick()) {
        ++pop_calls;
        if (pop_calls % 32 != 0 && !runtime_optimization_disabled(kEagerTickReadBit)) {
            return;
        }
        master_semaphore.Refresh();
    }
    // A nested pop from an operation on the same thread must not clear popping_thread, which only
    // the outermost call does.
    const bool outer = popping_thread == std::thread::id{};
    popping_thread = self;
    while (!pending_ops.empty() && pending_ops.front().tick <= master_semaphore.CompletedTick()) {
        PendingFn op = std::move(pending_ops.front().op);
        pending_ops.pop_front();
        pending_count.fetch_sub(1, std::memory_order_acq_rel);
        // The lock is dropped so the operation can defer or pop more. Reset destroys the
        // operation's captures before the lock is taken again.
        lock.unlock();
        op();
        op.Reset();
        lock.lock();
    }
    if (outer) {
        popping_thread = std::thread::id{};
    }
}

void Scheduler::DeferPriorityOperation(PendingFn&& op) {
    {
        std::scoped_lock lock{priority_mutex};
        priority_ops.push_back(PendingOp{std::move(op), CurrentTick()});
    }
    priority_cv.notify_one();
}

void Scheduler::PriorityThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Quillon:GpuSchedPriorityPendingOpsRunner");
    while (true) {
        PendingOp op;
        {
            std::unique_lock lock{priority_mutex};
            // Returns false only on a stop request with an empty queue.
            if (!priority_cv.wait(lock, stop, [this] { return !priority_ops.empty(); })) {
                return;
            }
            op = std::move(priority_ops.front());
            priority_ops.pop_front();
        }
        // The tick may not be submitted yet; wait in slices so that a stop is seen. A stopped
        // runner hands the operation back for the destructor to run.
        while (!master_semaphore.WaitFor(op.tick, kPriorityWaitSlice) && !stop.stop_requested()) {
        }
        if (stop.stop_requested()) {
            std::scoped_lock lock{priority_mutex};
            priority_ops.push_front(std::move(op));
            return;
        }
        op.op();
    }
}

// Rendering passes.

void Scheduler::BeginRendering(const RenderState& state) {
    // The same state while a pass is open keeps the pass running, with no end and begin. Equality
    // is a byte comparison.
    if (rendering && state == render_state) {
        return;
    }
    EndRendering();
    rendering = true;
    render_state = state;

    BeginRenderingCommand command{};
    for (std::size_t i = 0; i < RenderState::MaxColorAttachments; ++i) {
        const auto& slot = state.color_attachments[i];
        // All eight slots are filled, but Vulkan reads only the first colorAttachmentCount of
        // them.
        command.colors[i] = vk::RenderingAttachmentInfo{
            .imageView = slot.image_view,
            .imageLayout = slot.layout,
            .loadOp = slot.clear != 0 ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = slot.clear_value,
        };
    }
    command.has_depth = state.has_depth != 0;
    command.has_stencil = state.has_stencil != 0;
    command.depth = vk::RenderingAttachmentInfo{
        .imageView = state.depth_view,
        .imageLayout = state.depth_layout,
        .loadOp =
            state.clear_depth != 0 ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{.depthStencil = {.depth = state.depth_clear_value}},
    };
    // Stencil uses the same view and layout as depth.
    command.stencil = vk::RenderingAttachmentInfo{
        .imageView = state.depth_view,
        .imageLayout = state.depth_layout,
        .loadOp =
            state.clear_stencil != 0 ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{.depthStencil = {.stencil = state.stencil_clear_value}},
    };
    command.info = vk::RenderingInfo{
        .renderArea = {.offset = {0, 0}, .extent = {state.width, state.height}},
        .layerCount = state.num_layers,
        .viewMask = 0,
        .colorAttachmentCount = state.num_color_attachments,
    };
    // The command is stored by value, and its pointers are fixed when it replays.
    Record(command);
}

void Scheduler::EndRendering() {
    if (!rendering) {
        return;
    }
    rendering = false;
    Record([](vk::CommandBuffer cmdbuf) { cmdbuf.endRendering(); });
}

// Host copies.

void Scheduler::WaitHostCopies() {
    static const bool stats = [] {
        const char* v = std::getenv("VT_FRAME_STATS");
        return v != nullptr && v[0] == '1';
    }();
    const auto entered = stats ? Clock::now() : Clock::time_point{};
    // host_copy_seq counts the recorded copies, and done_seq is the last sequence a replayed copy
    // published; a lower value means some copy has not run.
    if (host_copy_done_seq.load(std::memory_order_acquire) < host_copy_seq) {
        VtStats::host_copy_waits.fetch_add(1, std::memory_order_relaxed);
        // Forced, so that the chunk holding the copy reaches the recorder; otherwise the loop
        // below could wait on a copy that is never replayed.
        KickRecording(true);
        const auto start = Clock::now();
        while (host_copy_done_seq.load(std::memory_order_acquire) < host_copy_seq) {
            std::this_thread::yield();
        }
        VtStats::host_copies_wait_ns.fetch_add(NanosecondsSince(start), std::memory_order_relaxed);
    }
    const auto start = Clock::now();
    VtCopy::WaitAsync();
    VtStats::copy_threads_wait_ns.fetch_add(NanosecondsSince(start), std::memory_order_relaxed);
    if (stats) {
        VtStats::t_host_wait.fetch_add(NanosecondsSince(entered), std::memory_order_relaxed);
    }
}

void Scheduler::SignalAfterHostCopies(PendingFn&& callback) {
    // Without stored recording every host copy has already run or is awaited here, so the callback
    // runs at once.
    if (!recorder_enabled || direct_recording ||
        runtime_optimization_disabled(kThreadedRecordingBit)) {
        WaitHostCopies();
        callback();
        return;
    }
    VtCopy::FlushBatch();
    // Counted before recording, so a WaitDeferredSignals that starts now includes this signal.
    signals_requested.fetch_add(1, std::memory_order_acq_rel);
    // The counter is captured as a shared_ptr copy, so it stays alive as long as the stored
    // closure. Replay queues the callback behind the copies through VtCopy::AfterCopies.
    Record([callback = std::move(callback), done = signals_done](vk::CommandBuffer) mutable {
        VtCopy::AfterCopies([callback = std::move(callback), done]() mutable {
            callback();
            done->fetch_add(1, std::memory_order_acq_rel);
        });
    });
    KickRecording(true);
}

void Scheduler::WaitDeferredSignals() {
    // A snapshot: signals requested after this point are not awaited.
    const u64 target = signals_requested.load(std::memory_order_acquire);
    if (signals_done->load(std::memory_order_acquire) >= target) {
        return;
    }
    if (runtime_optimization_disabled(kSkipSignalWaitBit)) {
        return;
    }
    // The recorded signal commands run only once replayed, so they are handed over first.
    KickRecording(true);
    const auto start = Clock::now();
    while (signals_done->load(std::memory_order_acquire) < target) {
        VtCopy::WaitAsync();
        std::this_thread::yield();
    }
    VtStats::host_copies_wait_ns.fetch_add(NanosecondsSince(start), std::memory_order_relaxed);
}

} // namespace Vulkan
