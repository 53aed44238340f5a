#pragma once

// The host's model of the console's display output: the one video-out port, its display
// buffers, labels and status records, the queue of flip requests, and the present side that
// paces flips by vblank (present thread "Quillon:PresentThread") and runs the presenter's work
// (swap thread "vt:Present").
//
// Flips arrive on two roads that both end on the GPU command thread, so requests are queued in
// command-stream order: the export (queued to the command processor as a host command) and the
// flip interrupt of a command buffer the graphics driver patched.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/types.h"
#include "common/unique_function.h"
#include "core/libraries/videoout/buffer.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace Vulkan {
struct Frame;
}
namespace AmdGpu {
class Liverpool;
}

namespace Libraries::VideoOut {

/// What the video-out driver asks of the presenter (the Vulkan presenter implements it).
class FramePresenter {
public:
    virtual ~FramePresenter() = default;
    /// The prepared frame of a flipped display buffer (recorded at this point of the GPU work).
    virtual Vulkan::Frame* PrepareFrame(const BufferAttributeGroup& group, u64 address) = 0;
    virtual Vulkan::Frame* PrepareBlankFrame(bool present_thread) = 0;
    /// The frame shown last, readied to be shown again; null before the first present.
    virtual Vulkan::Frame* PrepareLastFrame() = 0;
    virtual void Present(Vulkan::Frame* frame, bool reused, bool measured) = 0;
    virtual void RegisterVideoOutSurface(const BufferAttributeGroup& group, u64 address) = 0;
    /// The swapchain can show HDR output.
    virtual bool HasHDR() const = 0;
    /// Switches the swapchain's HDR output and the post-processing HDR flag.
    virtual void SetHDR(bool on) = 0;
    /// The post-processing gamma (from the game's colour adjustment).
    virtual void SetGamma(f32 gamma) = 0;
};

/// The process-wide presenter the driver hands frames to (null: flips show nothing).
void SetPresenter(FramePresenter* presenter);
FramePresenter* GetPresenter();
/// The command processor that runs export flips and waits on labels (the graphics driver's).
void SetCommandProcessor(AmdGpu::Liverpool* liverpool);

/// The pacing decisions of the present thread, as functions of the times it is given.
struct VblankPacing {
    VblankPacing(u32 vblank_hz, s64 start_ns, bool immediate_flips);

    /// Reads the frame limit (flips per second, 0 none) and the movie state into `frame_ns`
    /// and `movie_hold`; `fast_path` is the immediate-flips loop, which looks at movies
    /// whenever the limit allows. Returns the line to print when the movie hold changes.
    const char* UpdateLimit(u32 limit, u64 last_decode_ns, s64 now_ns, bool fast_path);
    /// Whether a request is taken at a vblank.
    bool FlipDue(s64 t_now, u64 vblank_count, s32 flip_rate) const;
    /// A request with a frame was taken at `t_now`.
    void FlipTaken(s64 t_now);
    /// Whether the fast flips run after the vblank (`pacing` 1: variable).
    bool FastFlips(u32 pacing, s32 flip_rate) const;
    /// Vblanks between flips plus one; never 0, a negative rate counts as 0.
    static u64 Divisor(s32 flip_rate);

    u32 vblank_hz;
    s64 period;
    s64 next_flip_time;
    s64 frame_ns = 0;
    bool movie_hold = false;
    bool high_rate;
    bool immediate_flips;
    bool idle_at_vblank = false;
};

class VideoOutDriver : public AmdGpu::VideoPortInterface {
public:
    struct Request {
        Vulkan::Frame* frame = nullptr;
        VideoOutPort* port = nullptr;
        s64 flip_arg = 0;
        s32 index = -1;
        bool eop = false;
    };

    /// What the driver talks to; unset members use the process-wide ones.
    struct Connections {
        AmdGpu::Liverpool* liverpool = nullptr;
    };

    VideoOutDriver(u32 width, u32 height);
    VideoOutDriver(u32 width, u32 height, Connections connections);
    ~VideoOutDriver() override;

    VideoOutDriver(const VideoOutDriver&) = delete;
    VideoOutDriver& operator=(const VideoOutDriver&) = delete;

    s32 Open(const void* params);
    void Close(s32 handle);
    VideoOutPort* GetPort(s32 handle);

    s32 RegisterBuffers(VideoOutPort* port, s32 start_index, const void* const* addresses,
                        s32 buffer_num, const BufferAttribute* attribute);
    s32 UnregisterBuffers(VideoOutPort* port, s32 attribute_index);
    s32 ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index,
                              const BufferAttribute* attribute);
    /// False only when 17 flips are pending.
    bool SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool eop);
    /// Prepares the frame and queues the request (GPU command thread). `group` and `address`
    /// are the buffer as it was when the flip was accepted; absent: read from the slot now.
    void SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool eop,
                            std::optional<std::pair<BufferAttributeGroup, u64>> buffer = {});

    // The command processor's view of the port.
    const volatile u64* FlipLabels() const override;
    bool WaitVoLabel(const std::function<bool()>& test, u32 timeout_us) override;

    /// Sets a slot's label to 0 and wakes one label waiter.
    void ClearLabel(VideoOutPort& port, s32 index);

    // Present side.
    void Flip(const Request& request);
    void RunPresenter(Common::UniqueFunction<void> task, bool skip_if_busy);
    void DrawBlankFrame();
    void DrawLastFrame();
    /// Takes the oldest request (false when none).
    bool TakeRequest(Request& out);
    /// A request that cannot be shown leaves the queue: its pending count is lowered all the
    /// same, so the game does not see it pending for ever.
    void DropRequest(const Request& request);
    /// One vblank: events, counters and waiters.
    void SignalVblank();

    bool UsesSwapThread() const {
        return use_swap_thread;
    }
    std::size_t QueuedRequests();

private:
    void PresentThread(std::stop_token stop);
    void SwapThread(std::stop_token stop);
    AmdGpu::Liverpool* Gpu() const;
    /// Checks the attribute fields shared by registration and attribute changes.
    static s32 CheckAttribute(const BufferAttribute& attribute);

    Connections connections;
    /// The vblank rate of the present thread (read once).
    const u32 vblank_hz;
    std::mutex swap_mutex;
    std::condition_variable_any swap_cv;
    std::deque<Common::UniqueFunction<void>> swap_tasks;
    bool swap_busy = false;
    bool use_swap_thread = true;
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    VideoOutPort main_port;
    std::deque<Request> requests;
    // Started last, stopped first.
    std::jthread swap_thread;
    std::jthread present_thread;
};

/// The process-wide driver (made by RegisterLib).
extern std::unique_ptr<VideoOutDriver> driver;

u64 EopFlipsReached();
void WaitEopFlipsReached(u64 target, u32 timeout_ms);

} // namespace Libraries::VideoOut
