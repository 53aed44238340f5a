#pragma once

// The presenter: turns the game's video-out buffers into pictures in the game window. It owns
// the Vulkan instance and device, three schedulers (drawing, presenting, re-showing the last
// frame), the swapchain, the transfer runtime, the rasterizer, the FSR 1 and post-processing
// passes and a ring of frames, one per swapchain image, that circulate between preparation (on
// the GPU command thread, at each flip) and presentation (on the video-out swap thread).

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "core/libraries/videoout/buffer.h"
#include "core/libraries/videoout/driver.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_frame.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"

namespace Frontend {
class WindowSDL;
}
namespace AmdGpu {
class Liverpool;
class RasterizerInterface;
struct ColorBuffer;
} // namespace AmdGpu
namespace VideoCore {
struct Image;
struct ImageInfo;
} // namespace VideoCore

namespace Vulkan {

class FrameGenerator;
class TemporalUpscaler;

// Blit regions (colour aspect, level 0, layer 0, one layer on both sides).
vk::ImageSubresourceLayers MakeImageSubresourceLayers();
vk::ImageBlit MakeImageBlit(s32 src_width, s32 src_height, s32 dst_width, s32 dst_height, s32 dst_x,
                            s32 dst_y);
vk::ImageBlit MakeImageBlitStretch(s32 src_width, s32 src_height, s32 dst_width, s32 dst_height);
/// The whole source into the centred largest rectangle of its aspect ratio.
vk::ImageBlit MakeImageBlitFit(u32 src_width, u32 src_height, u32 dst_width, u32 dst_height);
bool CanBlitToSwapchain(vk::PhysicalDevice physical_device, vk::Format format);

/// The view format of a display buffer's pixel format; others stop the process.
vk::Format GetFrameViewFormat(u32 pixel_format);
/// The largest rectangle of `aspect` inside width x height (both sides at least 1); nothing
/// for a side of 0 or less.
bool FitGameSize(f32 aspect, s32 width, s32 height, u32& out_width, u32& out_height);
/// The flip-interval average after a gap (milliseconds): gaps strictly between 1 and 100 ms
/// move it by a tenth of the difference.
f64 NextFlipInterval(f64 average, f64 gap_ms);
/// Whether frame generation works on a prepared frame's picture: only on the game's own display
/// buffer in SDR, not on the temporal upscaler's picture shown in its place (`display_override`)
/// nor on an HDR frame.
bool FrameGenerationTakesPicture(bool display_override, bool hdr);

/// Records a copy of the image into a host buffer and writes the raw dump file
/// ("%s/%s_%03d_%ux%u.raw" under VT_DUMP_DIR, else "out/dump") once the GPU has passed the
/// scheduler's current tick.
void DumpRaw(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd, vk::Image image,
             vk::ImageLayout layout, u32 width, u32 height, const char* tag, s32 index);

/// Where the presenter finds the image of a display buffer. The texture cache takes this over;
/// until then a small cache of its own makes one image per buffer and copies linear guest
/// pixels into it at every flip.
class DisplayImageSource {
public:
    virtual ~DisplayImageSource() = default;
    /// Finds or makes the image of a display buffer and brings it up to date.
    virtual VideoCore::Image& Find(const VideoCore::ImageInfo& info, bool update) = 0;
    /// A 2D colour view of the image in `format` with alpha read as one.
    virtual vk::ImageView View(VideoCore::Image& image, vk::Format format) = 0;
};

class Presenter {
public:
    Presenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool);
    ~Presenter();

    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    Frame* GetRenderFrame();
    void RecreateFrame(Frame* frame, u32 width, u32 height);
    void EnsureGenerated(Frame* frame);
    void DestroyGenerated(Frame* frame);
    /// Frame generation for a prepared frame: the picture before the UI through the same passes,
    /// then the generated frames; returns their count.
    u32 GenerateFrames(vk::CommandBuffer cmd, Frame* frame, vk::Format view_format,
                       vk::Extent2D game_size, const HostPasses::FsrPass::Settings& fsr);
    void SetExpectedGameSize(s32 width, s32 height);
    VideoCore::Image&
    RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup& group, u64 address);
    bool IsVideoOutSurface(const AmdGpu::ColorBuffer& buffer) const;

    Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group, u64 address);
    Frame* PrepareBlankFrame(bool present_thread);
    Frame* PrepareLastFrame();
    void Present(Frame* frame, bool reused, bool measured);
    bool PresentImage(Frame* frame, vk::Image image, bool real);

    /// The video-out driver's view of this presenter.
    Libraries::VideoOut::FramePresenter& Port();
    /// Replaces the display-buffer image source (tests hand in their own).
    void SetDisplaySource(std::unique_ptr<DisplayImageSource> source);

    Instance& GetInstance() {
        return instance;
    }
    Swapchain& GetSwapchain() {
        return swapchain;
    }
    Scheduler& GetDrawScheduler() {
        return draw_scheduler;
    }
    Runtime& GetRuntime() {
        return runtime;
    }
    FrameGenerator* GetFrameGenerator() {
        return frame_generator.get();
    }
    u32 FrameWidth() const {
        return frame_width;
    }
    u32 FrameHeight() const {
        return frame_height;
    }
    f32 GameAspect() const {
        return game_aspect;
    }
    f64 FlipIntervalMs() const {
        return flip_interval_ms.load();
    }
    std::size_t NumFrames() const {
        return present_frames.size();
    }
    std::size_t FreeFrames();
    Frame& FrameAt(std::size_t i) {
        return present_frames[i];
    }
    const std::vector<u64>& VideoOutSurfaces() const {
        return vo_surfaces;
    }
    /// When each image of the last `Present` was handed to the swapchain and when that returned,
    /// in nanoseconds after the frame's arrival: the generated frames first, the real frame last.
    struct PresentMark {
        s64 start = 0;
        s64 end = 0;
    };
    const std::vector<PresentMark>& PresentOffsets() const {
        return present_offsets;
    }

    HostPasses::FsrPass::Settings fsr_settings{};
    HostPasses::PostProcessingPass::Settings pp_settings{};

private:
    class PortAdapter;

    f32 game_aspect = 16.0f / 9.0f;
    u32 frame_width = 1920;
    u32 frame_height = 1080;
    Frontend::WindowSDL& window;
    Instance instance;
    HostPasses::FsrPass fsr_pass;
    HostPasses::PostProcessingPass pp_pass;
    AmdGpu::Liverpool* liverpool;
    Scheduler draw_scheduler;
    std::deque<u64> pending_ticks;
    Scheduler present_scheduler;
    Scheduler flip_scheduler;
    Swapchain swapchain;
    Runtime runtime;
    /// The one frame generator; the upscaler holds a pointer to it, so it outlives the
    /// rasterizer.
    std::unique_ptr<FrameGenerator> frame_generator;
    /// The rasterizer, through the command processor's interface: a stand-in that does nothing
    /// until the rasterizer exists (it is not handed to the command processor meanwhile).
    std::unique_ptr<AmdGpu::RasterizerInterface> rasterizer;
    /// The rasterizer's temporal upscaler (null without one): its host images stand in for
    /// display buffers when the UI is drawn at the output size.
    TemporalUpscaler* temporal_upscaler = nullptr;
    std::unique_ptr<DisplayImageSource> display_source;
    std::vector<Frame> present_frames;
    std::deque<Frame*> free_queue;
    Frame* last_submit_frame = nullptr;
    std::mutex free_mutex;
    std::condition_variable free_cv;
    std::vector<u64> vo_surfaces;
    Frame hudless_frame{};
    s64 last_flip_time = 0;
    std::vector<PresentMark> present_offsets;
    std::atomic<f64> flip_interval_ms{16.7};
    std::unique_ptr<PortAdapter> port;
};

} // namespace Vulkan
