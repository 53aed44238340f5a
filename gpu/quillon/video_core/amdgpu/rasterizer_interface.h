#pragma once

// What the command processor asks of the rasterizer, which implements it: the draw,
// dispatch and DMA entry points, its draw pipe (the queue of work recorded on its own
// thread), operations run in order with that work, debug labels, the end-of-submission
// work, and the scheduler waits the command processor needs. Every entry point is called
// on the GPU command thread unless noted.

#include <functional>
#include <string_view>

#include "common/types.h"
#include "common/unique_function.h"

namespace Vulkan {
struct PreparedDraw;
class DrawPreparation;
} // namespace Vulkan

namespace AmdGpu {

class RasterizerInterface {
public:
    /// An operation run in order with the recorded work: called with the rasterizer and a
    /// copy of the caller's bytes.
    using InOrderFunc = void (*)(RasterizerInterface& rasterizer, const u8* payload);

    virtual ~RasterizerInterface() = default;

    // ---- The draw pipe ----

    /// Whether the draw pipe runs (recording on its own thread).
    virtual bool HasDrawPipe() const = 0;
    /// Positions of the pipe: the producer's (after the last queued packet) and the
    /// consumer's; they are equal when every queued packet has been consumed.
    virtual u64 DrawPipeWritePosition() const = 0;
    virtual u64 DrawPipeReadPosition() const = 0;
    /// Waits until the pipe has consumed every queued packet; no effect off the GPU
    /// command thread. Reasons: a PM4 opcode below 256; 256 constant-engine RAM dump, 257
    /// host command, 258 compute packet, 259 end of a batch, 261 host-copy wait or an
    /// operation run at once.
    virtual void DrainDrawPipe(u32 reason, u32 site_line, const char* site_name) = 0;
    /// Lets the recording thread see every packet queued so far (packets are handed over in
    /// batches); the command processor calls it whenever a queue's task stops running.
    virtual void PublishDrawPipe() {}
    /// Queues `fn` with a copy of the bytes behind every draw queued before (true), or, with
    /// no pipe, debug labels on, or a bit of `mask` set in the disabled optimizations, drains
    /// and runs it at once (false).
    virtual bool RunInOrder(InOrderFunc fn, const void* payload, u32 length, u64 mask) = 0;
    /// True on the pipe's own recording thread.
    virtual bool OnRecordingThread() const = 0;
    /// Records that work queued up to the pipe's current position writes the range.
    virtual void NotePendingGpuWrite(VAddr address, u64 size) = 0;

    // ---- Draws, dispatches and DMA ----

    virtual void Draw(bool is_indexed, u32 index_offset, const Vulkan::PreparedDraw* prepared) = 0;
    virtual void DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride,
                              u32 max_count, VAddr count_address, u16 base_vertex_location,
                              u16 start_instance_location) = 0;
    virtual void DispatchDirect() = 0;
    virtual void DispatchIndirect(VAddr address, u32 offset, u32 size) = 0;
    virtual void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) = 0;
    virtual void CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) = 0;
    virtual u32 ReadDataFromGds(u32 gds_offset) = 0;
    virtual void ProcessDownloadImages() = 0;

    // ---- Debug labels (only while VT_VK_MARKERS is on) ----

    virtual bool HostMarkersEnabled() const = 0;
    virtual void ScopeMarkerBegin(std::string_view label, bool from_guest) = 0;
    virtual void ScopeMarkerEnd(bool from_guest) = 0;
    virtual void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) = 0;

    // ---- Submissions ----

    virtual void RetireSubmission() = 0;
    virtual void OnSubmit() = 0;
    virtual void Flush() = 0;
    virtual void Finish() = 0;
    /// Draw preparation, or null when there is none.
    virtual Vulkan::DrawPreparation* GetDrawPreparation() = 0;

    // ---- The main scheduler ----

    /// Waits until the deferred host-copy signals recorded so far have run.
    virtual void WaitDeferredSignals() = 0;
    /// Waits until the host copies queued so far have finished.
    virtual void WaitHostCopies() = 0;
    /// Records a command that runs `fn` once the host copies queued before it have finished.
    virtual void SignalAfterHostCopies(Common::UniqueFunction<void> fn) = 0;
};

/// The main video-out port as the command processor sees it: its 16 flip labels, and a
/// wait on them that the port wakes when a flip completes.
class VideoPortInterface {
public:
    virtual ~VideoPortInterface() = default;
    /// The first of the 16 labels (64-bit words in guest-visible memory).
    virtual const volatile u64* FlipLabels() const = 0;
    /// Waits at most `timeout_us` under the port's signal lock until `test` holds; whether
    /// it held.
    virtual bool WaitVoLabel(const std::function<bool()>& test, u32 timeout_us) = 0;
};

} // namespace AmdGpu
