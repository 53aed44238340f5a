#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/assert.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "runtime/common/optimization_toggles.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/vk_record_chunk.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

/// Time and wait counters of the schedulers, summed over all of them (the frame statistics read
/// them).
namespace VtStats {
extern std::atomic<u64> sync_recording_ns;
extern std::atomic<u64> tick_wait_ns;
extern std::atomic<u64> host_copy_waits;
extern std::atomic<u64> host_copies_wait_ns;
extern std::atomic<u64> copy_threads_wait_ns;
} // namespace VtStats

namespace Vulkan {

class Instance;

/// Bits of the disabled-optimizations mask read by the scheduler.
inline constexpr unsigned kThreadedRecordingBit = 4; ///< Set: record directly, no recorder.
inline constexpr unsigned kRecordPrefetchBit = 32;   ///< Set: no prefetch of the write position.
inline constexpr unsigned kEagerTickReadBit = 3;     ///< Set: read the counter on every pop.
inline constexpr unsigned kSkipSignalWaitBit = 49;   ///< Set: WaitDeferredSignals returns at once.

/// What a caller adds to a submission: waits, signals and a fence. The scheduler appends its own
/// timeline signal, so a caller uses at most three signals. Wait 0 takes effect at the
/// all-commands stage, wait 1 at colour-attachment output, waits 2 and 3 at all commands.
struct SubmitInfo {
    static constexpr u32 MaxSemaphores = 4;

    std::array<vk::Semaphore, MaxSemaphores> wait_semas{};
    std::array<u64, MaxSemaphores> wait_ticks{};
    std::array<vk::Semaphore, MaxSemaphores> signal_semas{};
    std::array<u64, MaxSemaphores> signal_ticks{};
    vk::Fence fence{};
    u32 num_wait_semas = 0;
    u32 num_signal_semas = 0;

    void AddWait(vk::Semaphore semaphore, u64 value = 0) {
        ASSERT_MSG(num_wait_semas < MaxSemaphores, "Too many wait semaphores in one submission");
        wait_semas[num_wait_semas] = semaphore;
        wait_ticks[num_wait_semas++] = value;
    }
    void AddSignal(vk::Semaphore semaphore, u64 value = 0) {
        ASSERT_MSG(num_signal_semas < MaxSemaphores,
                   "Too many signal semaphores in one submission");
        signal_semas[num_signal_semas] = semaphore;
        signal_ticks[num_signal_semas++] = value;
    }
};

/// One dynamic-rendering pass. Two states describe the same pass exactly when their bytes are
/// equal, so fill every field (start from a value-initialised state); the struct has no padding.
struct RenderState {
    struct ColorAttachment {
        vk::ImageView image_view{};
        vk::ImageLayout layout{};
        vk::ClearValue clear_value{};
        u32 clear = 0; ///< Non-zero: clear on load.
    };
    static constexpr std::size_t MaxColorAttachments = 8;

    std::array<ColorAttachment, MaxColorAttachments> color_attachments{};
    vk::ImageView depth_view{}; ///< Shared by the depth and the stencil attachment.
    u64 tag = 0;                ///< The producer's own value; compared, never read.
    vk::ImageLayout depth_layout{};
    f32 depth_clear_value = 0.0f;
    u32 stencil_clear_value = 0;
    u8 has_depth = 0;
    u8 clear_depth = 0; ///< Depth load operation: 0 load, 1 clear.
    u8 has_stencil = 0;
    u8 clear_stencil = 0;
    u16 width = 0;
    u16 height = 0;
    u16 num_layers = 0;
    u16 num_color_attachments = 0;

    bool operator==(const RenderState& other) const {
        return std::memcmp(this, &other, sizeof(RenderState)) == 0;
    }
};
static_assert(sizeof(RenderState) == 296, "RenderState must have no padding");

/// One recorded command as the recording log sees it (tests compare two recordings).
struct RecordedCommand {
    std::string_view type;               ///< The closure's type, demangled.
    std::span<const std::byte> captures; ///< The closure's bytes (its captured values).
    std::span<const std::byte> data;     ///< Record data the command reads; may be empty.
};
using RecordLogFn = std::function<void(const RecordedCommand&)>;

namespace Detail {
/// The demangled name of a type, computed once per type.
std::string_view DemangledName(const std::type_info& type);
} // namespace Detail

/// One stream of GPU work: the command buffer being recorded, a timeline semaphore whose counter
/// ("tick") identifies each submission, the host operations waiting for ticks, and the dynamic
/// state. Recording sites hand closures to Record; with a recorder thread they are stored in
/// 128 KiB chunks and replayed by "vt:VkRecorder" into the command buffer, without one they run
/// at once. Recording into one scheduler is single-producer.
class Scheduler {
public:
    using PendingFn = Common::UniqueFunction<void>;
    using SubmitHook = Common::UniqueFunction<void, SubmitInfo&>;

    /// `record_thread` asks for the recorder thread; VT_VK_RECORD_THREAD beginning with "0"
    /// refuses it.
    explicit Scheduler(const Instance& instance, bool record_thread = false);
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Recording.

    /// Records one command: a callable taking a vk::CommandBuffer.
    template <typename F>
    void Record(F&& f);

    /// Room kept after record data for the command that reads it.
    static constexpr u64 RecordDataSlack = 1024;

    /// Prepares the current chunk for `bytes` of record data followed by its command.
    void ReserveRecordData(u64 bytes);

    /// Places `bytes` of record data for the command recorded next and returns where that
    /// command must read it: a copy in the current chunk while commands are stored, the caller's
    /// own data while they run at once. Call ReserveRecordData first.
    const void* PlaceRecordData(const void* data, u64 bytes);

    /// Records a command that reads an array (copy regions, barriers): reserves, places the data
    /// and records `f(cmdbuf, const T* data, u32 count)` so that both land in one chunk, deciding
    /// once whether commands are stored. The closure must stay below 1 KiB.
    template <typename T, typename F>
    void RecordWithData(std::span<const T> data, F&& f);

    /// Records a host copy (a callable without arguments) at this point of the stream: with the
    /// recorder thread it runs there when replayed, before the GPU commands recorded after it,
    /// and the submission waits for it; otherwise it runs at once.
    template <typename F>
    void RecordHostCopy(F&& f);

    /// An empty chunk (a reused one when available).
    std::unique_ptr<RecordChunk> AcquireChunk();

    /// Hands the filled chunks, and the current one when worthwhile or forced, to the recorder.
    void KickRecording(bool force);

    /// Returns when every command recorded so far has been replayed.
    void SyncRecording();

    /// The current command buffer for recording Vulkan calls directly; first switches to direct
    /// recording (until the next hand-over).
    vk::CommandBuffer CommandBuffer();

    bool IsRecorderEnabled() const {
        return recorder_enabled;
    }
    /// True when commands are stored for the recorder at this moment (not run at once).
    bool IsRecordingDeferred() const {
        return recorder_enabled && !direct_recording &&
               !runtime_optimization_disabled(kThreadedRecordingBit);
    }

    // Submission and ticks.

    void Flush(SubmitInfo& info);
    void Flush();
    void SubmitExecution(SubmitInfo& info);
    /// Submits and waits until the GPU has completed that submission.
    void Finish();
    /// Waits until the GPU has reached the tick, submitting first when it is not submitted yet.
    void Wait(u64 tick);
    /// Waits until the GPU has reached the last submitted tick.
    void WaitSubmitted();

    /// Runs the operation once the GPU has reached the current tick, on whichever thread next
    /// pops pending operations.
    void DeferOperation(PendingFn&& op);
    /// The same on the priority thread, as soon as the tick is reached.
    void DeferPriorityOperation(PendingFn&& op);
    /// Runs every deferred operation whose tick the GPU has reached.
    void PopPendingOperations();

    /// The hook that sees every submission record first; replaces any earlier one.
    void SetSubmitHook(SubmitHook&& hook) {
        on_submit = std::move(hook);
    }

    // Rendering passes.

    void BeginRendering(const RenderState& state);
    void EndRendering();
    bool IsRendering() const {
        return rendering;
    }
    const RenderState& GetRenderState() const {
        return render_state;
    }

    // Host copies.

    /// Waits until every recorded host copy has run and the copy pool is idle.
    void WaitHostCopies();
    /// Runs the callback after every host copy queued so far (at once without a recorder).
    void SignalAfterHostCopies(PendingFn&& callback);
    /// Waits until every requested host-copy signal has run (unless mask bit 49 is set).
    void WaitDeferredSignals();

    // State.

    u64 CurrentTick() const {
        return master_semaphore.NextTick();
    }
    u64 GpuTick() const {
        return master_semaphore.CompletedTick();
    }
    Semaphore* GetMasterSemaphore() {
        return &master_semaphore;
    }
    const Instance& GetInstance() const {
        return instance;
    }
    DynamicState& GetDynamicState() {
        return dynamic_state;
    }

    /// Test support: the function sees every command as it is recorded (stored or run at once)
    /// with its closure's bytes, so that two recordings can be compared command by command.
    /// Closures are placed in cleared memory while a log is set, so their padding reads as zero.
    void SetRecordLogForTesting(RecordLogFn fn) {
        record_log = std::move(fn);
    }

    /// Notes which thread records into the scheduler while it lives and reports when another
    /// thread is already doing so (active only when VT_RECORD_OVERLAP_LOG is set).
    class RecordOverlapCheck {
    public:
        RecordOverlapCheck(Scheduler& scheduler, const void* caller);
        ~RecordOverlapCheck();

        RecordOverlapCheck(const RecordOverlapCheck&) = delete;
        RecordOverlapCheck& operator=(const RecordOverlapCheck&) = delete;

    private:
        Scheduler* scheduler = nullptr;
        u32 self = 0;
        u32 previous = 0;
    };

    static void ReportRecordOverlap(u32 other_thread, u32 this_thread, const void* caller);
    static void TraceDirectRecording(const void* caller);
    /// Whether the overlap check is active (VT_RECORD_OVERLAP_LOG set, read once).
    static bool OverlapCheckActive();

    /// Serialises every queue submission and swapchain present of every scheduler.
    static std::mutex submit_mutex;
    /// How often a scheduler switched to direct recording through CommandBuffer().
    static std::atomic<u64> direct_recordings;

private:
    struct PendingOp {
        PendingFn op;
        u64 tick;
    };

    template <typename F>
    void RunNow(F& f);
    template <typename F>
    void LogRecorded(const F& f, std::span<const std::byte> data);
    template <typename F>
    void StoreCommand(F&& f);
    void MoveToNewChunk();
    /// ReserveRecordData without the test of the recording mode.
    void ReserveInChunk(u64 bytes);
    void AllocateWorkerCommandBuffers();
    void RecorderThread(std::stop_token stop);
    void PriorityThread(std::stop_token stop);

    const Instance& instance;
    Semaphore master_semaphore;
    CommandPool command_pool;
    DynamicState dynamic_state;
    SubmitHook on_submit;
    vk::CommandBuffer current_cmdbuf{};
    RecordLogFn record_log;

    // Recording state.
    std::atomic<u32> owner_thread{0};
    std::unique_ptr<RecordChunk> current_chunk;
    std::vector<std::unique_ptr<RecordChunk>> filled_chunks;
    std::mutex recorder_mutex;
    std::condition_variable_any recorder_cv;
    std::condition_variable_any sync_cv;
    std::deque<std::unique_ptr<RecordChunk>> recorder_queue;
    std::vector<std::unique_ptr<RecordChunk>> free_chunks;
    bool replaying = false;
    std::atomic<u64> queued_count{0};
    bool recorder_waiting = false;
    bool direct_recording = false;
    bool recorder_enabled = false;

    // Deferred operations.
    std::deque<PendingOp> pending_ops;
    std::mutex pending_mutex;
    std::thread::id popping_thread{};
    s32 pop_calls = 0;
    std::atomic<u32> pending_count{0};
    std::deque<PendingOp> priority_ops;
    std::mutex priority_mutex;
    std::condition_variable_any priority_cv;

    // Rendering pass.
    RenderState render_state{};
    bool rendering = false;

    // Host copies.
    u64 host_copy_seq = 0;
    std::atomic<u64> host_copy_done_seq{0};
    std::atomic<u64> signals_requested{0};
    std::shared_ptr<std::atomic<u64>> signals_done = std::make_shared<std::atomic<u64>>(0);

    // Started last, stopped first.
    std::jthread priority_thread;
    std::jthread recorder_thread;
};

template <typename F>
void Scheduler::RunNow(F& f) {
    if (record_log) [[unlikely]] {
        LogRecorded(f, {});
    }
    f(current_cmdbuf);
}

template <typename F>
void Scheduler::LogRecorded(const F& f, std::span<const std::byte> data) {
    using Closure = std::decay_t<F>;
    // Copy the closure into cleared memory so that its padding reads as zero.
    alignas(Closure) std::byte bytes[sizeof(Closure)];
    std::memset(bytes, 0, sizeof(bytes));
    if constexpr (std::is_copy_constructible_v<Closure>) {
        auto* copy = new (bytes) Closure(f);
        record_log(RecordedCommand{Detail::DemangledName(typeid(Closure)),
                                   std::span<const std::byte>{bytes, sizeof(bytes)}, data});
        copy->~Closure();
    } else {
        record_log(RecordedCommand{
            Detail::DemangledName(typeid(Closure)),
            std::span<const std::byte>{reinterpret_cast<const std::byte*>(&f), sizeof(Closure)},
            data});
    }
}

template <typename F>
void Scheduler::StoreCommand(F&& f) {
    const bool zero = static_cast<bool>(record_log);
    auto* command = current_chunk->TryPlace(std::forward<F>(f), zero);
    if (command == nullptr) [[unlikely]] {
        MoveToNewChunk();
        command = current_chunk->TryPlace(std::forward<F>(f), zero);
        ASSERT_MSG(command != nullptr, "Recorded command of {} bytes does not fit a chunk",
                   sizeof(*command));
    }
    if (zero) [[unlikely]] {
        const auto& closure = command->Closure();
        record_log(
            RecordedCommand{Detail::DemangledName(typeid(std::decay_t<F>)),
                            std::span<const std::byte>{reinterpret_cast<const std::byte*>(&closure),
                                                       sizeof(closure)},
                            {}});
    }
    if (!runtime_optimization_disabled(kRecordPrefetchBit)) {
        __builtin_prefetch(current_chunk->End() + 384, 1);
        __builtin_prefetch(current_chunk->End() + 448, 1);
    }
}

template <typename F>
void Scheduler::Record(F&& f) {
    static_assert(std::is_invocable_v<std::decay_t<F>&, vk::CommandBuffer>,
                  "a recorded command takes a vk::CommandBuffer");
    static_assert(sizeof(RecordChunk::TypedCommand<std::decay_t<F>>) <= RecordChunk::Size,
                  "a recorded command must fit in one chunk");
    if (!recorder_enabled || direct_recording) {
        RecordOverlapCheck check{*this, __builtin_return_address(0)};
        RunNow(f);
        return;
    }
    if (runtime_optimization_disabled(kThreadedRecordingBit)) {
        SyncRecording();
        direct_recording = true;
        RunNow(f);
        return;
    }
    StoreCommand(std::forward<F>(f));
}

template <typename T, typename F>
void Scheduler::RecordWithData(std::span<const T> data, F&& f) {
    static_assert(std::is_trivially_copyable_v<T>, "record data is copied bytewise");
    using Closure = std::decay_t<F>;
    const u32 count = static_cast<u32>(data.size());
    if (!IsRecordingDeferred()) {
        const T* pointer = data.data();
        auto command = [&f, pointer, count](vk::CommandBuffer cmdbuf) {
            f(cmdbuf, pointer, count);
        };
        if (record_log) [[unlikely]] {
            LogRecorded(f, std::as_bytes(data));
        }
        if (!recorder_enabled || direct_recording) {
            RecordOverlapCheck check{*this, __builtin_return_address(0)};
            command(current_cmdbuf);
        } else {
            SyncRecording();
            direct_recording = true;
            command(current_cmdbuf);
        }
        return;
    }
    struct DataCommand {
        Closure closure;
        const T* pointer;
        u32 count;
        void operator()(vk::CommandBuffer cmdbuf) {
            closure(cmdbuf, pointer, count);
        }
    };
    static_assert(sizeof(RecordChunk::TypedCommand<DataCommand>) + 32 <= RecordDataSlack,
                  "a command that reads record data must stay below 1 KiB");
    ReserveInChunk(data.size_bytes());
    const auto* copy =
        static_cast<const T*>(current_chunk->TryPlaceData(data.data(), data.size_bytes()));
    if (record_log) [[unlikely]] {
        LogRecorded(f, std::as_bytes(data));
    }
    auto* command = current_chunk->TryPlace(DataCommand{Closure(std::forward<F>(f)), copy, count});
    ASSERT_MSG(command != nullptr, "Record data and its command did not fit one chunk");
}

template <typename F>
void Scheduler::RecordHostCopy(F&& f) {
    const u64 sequence = ++host_copy_seq;
    Record([copy = std::decay_t<F>(std::forward<F>(f)), sequence,
            done = &host_copy_done_seq](vk::CommandBuffer) mutable {
        copy();
        done->store(sequence, std::memory_order_release);
    });
}

} // namespace Vulkan
