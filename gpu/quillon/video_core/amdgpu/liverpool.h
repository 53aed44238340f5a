#pragma once

// The PM4 command processor: the GPU register file, the graphics queue and 56 compute queues,
// the GPU command thread that interprets every queue's command buffers through resumable
// tasks, host commands run on that thread, and the writes queued ahead of their execution.

#include <array>
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/amdgpu/asc_queue.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/amdgpu/regs.h"

namespace AmdGpu {

class RasterizerInterface;
class VideoPortInterface;

class Liverpool {
public:
    static constexpr u32 NumGfxRings = 1;
    static constexpr u32 NumComputeRings = 56;
    static constexpr u32 NumTotalQueues = NumGfxRings + NumComputeRings;
    static constexpr u64 NoSubmission = ~0ull;
    /// The constant engine's RAM.
    static constexpr u32 ConstantRamBytes = 48 * 1024;

    /// The resumable task of a queue: created suspended, resumed only by the GPU command
    /// thread (or by its parent, for a nested buffer), destroyed after it reports done.
    struct Task {
        struct promise_type {
            Task get_return_object() {
                return Task{std::coroutine_handle<promise_type>::from_promise(*this)};
            }
            std::suspend_always initial_suspend() noexcept {
                return {};
            }
            std::suspend_always final_suspend() noexcept {
                return {};
            }
            void return_void() {}
            void unhandled_exception();
        };
        using Handle = std::coroutine_handle<promise_type>;

        Task() = default;
        explicit Task(Handle h) : handle(h) {}
        Task(Task&& other) noexcept : handle(std::exchange(other.handle, {})) {}
        Task& operator=(Task&& other) noexcept {
            Destroy();
            handle = std::exchange(other.handle, {});
            return *this;
        }
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;
        ~Task() {
            Destroy();
        }

        void Destroy() {
            if (handle) {
                handle.destroy();
                handle = {};
            }
        }
        Handle Release() {
            return std::exchange(handle, {});
        }

        Handle handle{};
    };

    /// A guest write queued behind recorded work and not yet performed.
    struct PendingFence {
        VAddr address;
        u64 value; // the first `size` bytes, little-endian, are written
        u32 size;
        u64 pipe_tick;
    };

    struct GpuQueue {
        std::mutex queue_mutex;
        std::atomic<u32> dcb_copy_offset{0};
        std::atomic<u32> ccb_copy_offset{0};
        std::vector<u32> dcb_copy;
        std::vector<u32> ccb_copy;
        std::deque<Task::Handle> tasks;
        ComputeProgram cs_regs;
    };

    explicit Liverpool(Platform::IrqController& irq = Platform::IrqController::Instance());
    ~Liverpool();
    Liverpool(const Liverpool&) = delete;
    Liverpool& operator=(const Liverpool&) = delete;

    // ---- Submission (game threads) ----

    void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb);
    /// vqid 1 to 56.
    void SubmitAsc(u32 vqid, std::span<const u32> acb);
    void SubmitDone();
    bool IsGpuIdle() const;
    void ReserveCopyBufferSpace();
    std::pair<std::span<const u32>, std::span<const u32>> CopyCmdBuffers(std::span<const u32> dcb,
                                                                         std::span<const u32> ccb);
    AscQueueTable& AscQueues() {
        return asc_rings;
    }

    // ---- Host commands ----

    /// Runs `func` on the GPU command thread (at once when called there); the waiting form
    /// returns after it has run.
    template <bool wait>
    void SendCommand(Common::UniqueFunction<void> func) {
        SendCommandImpl(std::move(func), wait);
    }
    /// Runs every queued host command; GPU command thread only.
    void ProcessCommands() {
        if (pending_commands.load(std::memory_order_relaxed) != 0) [[unlikely]] {
            RunCommands();
        }
    }

    // ---- Connections ----

    void SetRasterizer(RasterizerInterface* r) {
        rasterizer = r;
    }
    RasterizerInterface* GetRasterizer() const {
        return rasterizer;
    }
    void SetVideoPort(VideoPortInterface* port) {
        video_port = port;
    }
    bool IsGpuThread() const {
        return std::this_thread::get_id() == gpu_thread_id.load();
    }
    u32 GpuThreadOsId() const {
        return gpu_thread_os_id.load();
    }

    /// The compute registers of the queue being served.
    const ComputeProgram& CurrentComputeProgram() const {
        return queues[current_queue < 0 ? 0 : current_queue].cs_regs;
    }
    const ComputeProgram& QueueComputeProgram(u32 queue) const {
        return queues[queue].cs_regs;
    }
    s32 CurrentQueue() const {
        return current_queue;
    }

    // ---- Register packets (also used by draw preparation on its own copies) ----

    /// Applies one type-3 packet of `words` dwords (header included) to a register file,
    /// marks dirty groups when a record is given, and folds the packet into the hash.
    static void ApplyGraphicsRegisterPacket(Regs& regs, const u32* packet, u64& hash,
                                            RegDirty* dirty);
    static u64 HashRegisterPacket(u64 seed, const u32* values, u32 count) {
        // h = (h ^ value) * K; h ^= h >> 29, for each value. The next value is folded in
        // beside the shift, so a word costs the multiply and two steps, not three.
        if (count == 0) {
            return seed;
        }
        u64 x = seed ^ values[0];
        for (u32 i = 1; i < count; ++i) {
            const u64 y = x * 0x9E3779B97F4A7C15ull;
            u64 t = y ^ values[i];
#if defined(__GNUC__) || defined(__clang__)
            // Keeps the compiler from regrouping the two xors back into a chain of three.
            asm("" : "+r"(t));
#endif
            x = t ^ (y >> 29);
        }
        const u64 y = x * 0x9E3779B97F4A7C15ull;
        return y ^ (y >> 29);
    }

    // ---- Pending writes (GPU command thread) ----

    /// The value a queued, not yet performed write will store at a 4-byte address.
    bool PendingFenceValue(VAddr address, u32& value) const;
    size_t NumPendingWrites() const {
        return pending_writes.size();
    }

    // ---- State read by the rasterizer and the tests ----

    Regs regs;
    std::array<u32, 8> cb_extents{};
    u32 db_extent = 0;
    RegDirty reg_dirty{};
    u64 reg_hash = 0;
    u64 indirect_base = 0;
    u32 occlusion_pairs = 8;
    u64 pixel_counter = 0;
    u32 ce_count = 0;
    u32 de_count = 0;
    /// When each recent submission was queued (by submission id), for the lag statistics: the
    /// submitting thread writes a slot while the GPU thread may still read the one 64 ids back.
    std::array<std::atomic<u64>, 64> submit_stamps{};
    /// Indirect buffers started (calls and jumps, every queue) since construction.
    u64 indirect_buffers_started = 0;
    /// Packets, host commands and finished tasks so far (read once the GPU is idle).
    u64 Progress() const {
        return progress;
    }
    /// The constant engine's RAM.
    std::array<u8, ConstantRamBytes> constants_heap{};

private:
    struct CeWait;

    Task ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb, u64 submission_id);
    Task ProcessCeUpdate(std::span<const u32> ccb);
    template <bool is_indirect>
    Task ProcessCompute(std::span<const u32> acb, u32 vqid);

    void Process(std::stop_token stoken);
    void SendCommandImpl(Common::UniqueFunction<void> func, bool wait);
    void RunCommands();
    void Wake();

    // Fences and ordered writes.
    void NotePendingWrite(VAddr address, const void* data, u32 size);
    template <typename Packet>
    void NotePendingFences(const Packet* packet);
    void PrunePendingWrites();
    u64 PipeWritePosition() const;
    /// Drains the pipe and waits for the scheduler's host copies and deferred signals.
    void WaitHostCopiesAll();
    void QueueEventWriteEop(const u32* packet);
    void QueueEventWriteEos(const u32* packet);
    void QueueWriteData(const u32* packet, u32 words);
    void QueueDmaData(const u32* packet);
    void QueueReleaseMem(const u32* packet, u32 pipe);

public:
    /// The fence and interrupt of an end-of-pipe event.
    void SignalEop(const u32* packet);
    /// The data write and interrupt of a release; `irq_id` is the queue's pipe.
    void SignalReleaseMem(const u32* packet, u32 irq_id);
    /// Raises the flip interrupt after the scheduler's deferred signals.
    void SignalFlip();
    /// Performs a queued data write.
    void RunWriteData(const u32* packet, u32 words);
    /// Performs a DMA packet through the rasterizer.
    void RunDmaData(const u32* packet);
    /// Performs an end-of-shader event write.
    void RunEventWriteEos(const u32* packet);
    /// Runs an end-of-pipe event from the recording road.
    void RunEventWriteEop(const u32* packet);
    Platform::IrqController& Irq() {
        return irq;
    }

private:
    Platform::IrqController& irq;
    RasterizerInterface* rasterizer = nullptr;
    VideoPortInterface* video_port = nullptr;
    bool guest_markers = false;

    AscQueueTable asc_rings;
    std::array<GpuQueue, NumTotalQueues> queues;
    std::atomic<u32> mapped_queue_count{1};
    s32 current_queue = -1;
    u64 next_submission_id = 0;
    std::deque<PendingFence> pending_writes;

    std::atomic<s32> pending_submits{0};
    std::atomic<bool> gpu_idle{true};
    std::atomic<s32> pending_commands{0};
    std::atomic<bool> submit_done{false};
    /// Packets, host commands and finished tasks so far: the GPU thread sleeps a little after
    /// a full rotation over the queues in which it did not move.
    u64 progress = 0;
    /// Counts wake-ups (submissions, host commands, submit-done) for the waiting loop.
    std::atomic<u64> wake_count{0};

    std::mutex submit_mutex;
    std::condition_variable_any submit_cv;
    std::deque<Common::UniqueFunction<void>> command_queue;
    std::atomic<std::thread::id> gpu_thread_id{};
    std::stop_token gpu_stop;
    std::atomic<u32> gpu_thread_os_id{0};
    std::jthread gpu_thread;
};

} // namespace AmdGpu
