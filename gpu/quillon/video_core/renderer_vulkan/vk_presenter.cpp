/*
 * Turns the game's display buffers into shown pictures. PrepareFrame takes a free Frame and
 * samples the game's image through fsr_pass and pp_pass into the frame's own image on the drawing
 * scheduler. That image comes from the upscaler's display override, the texture cache or guest
 * memory, and generated in-between images may be added. Present then blits the frame onto the
 * swapchain on the present scheduler, pacing any generated images across the measured flip
 * interval, after the frame's ready tick. Frames circulate through free_queue under free_mutex,
 * and a frame's present_done fence, signalled by its real presentation, is waited before reuse.
 * PortAdapter forwards the video-out driver's calls into these methods.
 */
#include "video_core/renderer_vulkan/vk_presenter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/exit_hooks.h"
#include "common/log.h"
#include "core/libraries/videodec/vt_movie.h"
#include "extras/vt_passes.h"
#include "extras/vtport_overlay.h"
#include "gpu/shim/window/window.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/target_regs.h"
#include "video_core/capture/renderdoc.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_frame_capture_hooks.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "video_core/renderer_vulkan/vk_motion_factories.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_rasterizer_parts.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/vk_utils.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

/// A 2D view of a display buffer for sampling only (its format need not support the image's
/// other usages), with alpha read as one.
vk::ImageView MakeOpaqueSampledView(vk::Device device, vk::Image image, vk::Format format) {
    // Narrowing the view's usage to sampling means the driver checks the view format only for
    // sampled support. The image itself may carry usages that format lacks.
    const vk::ImageViewUsageCreateInfo usage{.usage = vk::ImageUsageFlagBits::eSampled};
    // Only alpha is swizzled. The other three components keep their zero default, the identity
    // swizzle. The range covers mip 0 and layer 0 only.
    auto [result, view] = device.createImageView(vk::ImageViewCreateInfo{
        .pNext = &usage,
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .components = {.a = vk::ComponentSwizzle::eOne},
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    });
    Check(result);
    return view;
}

constexpr const char* kLog = "Render.Vulkan";
// The frame image is made with the mutable-format flag, so an sRGB twin of this format can also
// view it.
constexpr vk::Format kFrameFormat = vk::Format::eR8G8B8A8Unorm;
// Transfer source covers the blit to the swapchain and the raw dumps. Transfer destination,
// sampled and colour attachment cover the passes that fill and read the frame.
constexpr vk::ImageUsageFlags kFrameUsage =
    vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
    vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment;

// Monotonic nanoseconds, used for flip pacing, the movie-sharpening window and present offsets.
s64 SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sleeps to within 1.5 ms of the target, then yields in a loop until it is reached, so sleep
// overshoot falls inside the margin. For example, a target 10 ms away gives an 8.5 ms sleep
// followed by about 1.5 ms of yielding. A target already passed returns at once.
void WaitUntil(s64 target) {
    constexpr s64 kMargin = 1'500'000;
    const s64 now = SteadyNs();
    if (target - now > kMargin) {
        std::this_thread::sleep_for(std::chrono::nanoseconds{target - now - kMargin});
    }
    while (SteadyNs() < target) {
        std::this_thread::yield();
    }
}

// Colour-aspect barrier over every remaining array layer unless a layer count is given.
vk::ImageMemoryBarrier2 ImageBarrier(vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                                     vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                                     vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
                                     u32 layers = VK_REMAINING_ARRAY_LAYERS) {
    return MakeImageBarrier(image, from, to, src_stage, src_access, dst_stage, dst_access,
                            vk::ImageAspectFlagBits::eColor, layers);
}

void Barrier(vk::CommandBuffer cmd, const vk::ImageMemoryBarrier2& barrier) {
    cmd.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
}

/// Removes a trigger file: only a regular file, never through a link (1 when removed).
bool TakeTrigger(const char* path) {
    // lstat does not follow links, so a link at the path reports a link type and fails the
    // regular-file test. True only when the unlink succeeds, so each created file fires once.
    struct stat st {};
    if (path == nullptr || ::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    return ::unlink(path) == 0;
}

// ---- Stand-ins for parts that are not built yet ----

/// The rasterizer's place: records nothing (the rasterizer replaces it).
class NullRasterizer final : public AmdGpu::RasterizerInterface {
public:
    // Every call does nothing or reports false, zero or null, so callers see no draw pipe and
    // nothing pending.
    bool HasDrawPipe() const override {
        return false;
    }
    u64 DrawPipeWritePosition() const override {
        return 0;
    }
    u64 DrawPipeReadPosition() const override {
        return 0;
    }
    void DrainDrawPipe(u32, u32, const char*) override {}
    // Runs the payload's function at once on the calling thread against this object, and reports
    // false.
    bool RunInOrder(InOrderFunc fn, const void* payload, u32, u64) override {
        fn(*this, static_cast<const u8*>(payload));
        return false;
    }
    bool OnRecordingThread() const override {
        return false;
    }
    void NotePendingGpuWrite(VAddr, u64) override {}
    void Draw(bool, u32, const Vulkan::PreparedDraw*) override {}
    void DrawIndirect(bool, VAddr, u32, u32, u32, VAddr, u16, u16) override {}
    void DispatchDirect() override {}
    void DispatchIndirect(VAddr, u32, u32) override {}
    void FillBuffer(VAddr, u32, u32, bool) override {}
    void CopyBuffer(VAddr, VAddr, u32, bool, bool) override {}
    u32 ReadDataFromGds(u32) override {
        return 0;
    }
    void ProcessDownloadImages() override {}
    bool HostMarkersEnabled() const override {
        return false;
    }
    void ScopeMarkerBegin(std::string_view, bool) override {}
    void ScopeMarkerEnd(bool) override {}
    void ScopedMarkerInsertColor(std::string_view, u32, bool) override {}
    void RetireSubmission() override {}
    void OnSubmit() override {}
    void Flush() override {}
    void Finish() override {}
    Vulkan::DrawPreparation* GetDrawPreparation() override {
        return nullptr;
    }
    void WaitDeferredSignals() override {}
    void WaitHostCopies() override {}
    // Nothing is ever pending here, so the continuation runs immediately.
    void SignalAfterHostCopies(Common::UniqueFunction<void> fn) override {
        fn();
    }
};

/// One image per display buffer, refreshed from linear guest memory at every flip (the texture
/// cache, which also detiles, takes this over).
class GuestDisplaySource final : public DisplayImageSource {
public:
    GuestDisplaySource(const Instance& instance_, Runtime& runtime_, Scheduler& scheduler_)
        : instance{instance_}, runtime{runtime_}, scheduler{scheduler_} {}
    // Finish waits for the submitted work, so no recorded command still uses a view when it is
    // destroyed.
    ~GuestDisplaySource() override {
        scheduler.Finish();
        for (auto& [key, view] : views) {
            instance.GetDevice().destroyImageView(view);
        }
    }

    // Images are keyed by guest address. A slot is rebuilt when width, height or pixel format
    // change, and its old views are dropped only after Finish has drained the GPU. Contents are
    // refreshed only when update is set, the buffer is linear and the address is nonzero, so tiled
    // buffers are never uploaded here.
    VideoCore::Image& Find(const VideoCore::ImageInfo& info, bool update) override {
        auto& slot = images[info.guest_address];
        if (!slot || slot->info.width != info.width || slot->info.height != info.height ||
            slot->info.pixel_format != info.pixel_format) {
            if (slot) {
                scheduler.Finish();
                DropViews(*slot);
            }
            slot = std::make_unique<VideoCore::Image>(instance, runtime, image_views, info);
        }
        if (update && !info.IsTiled() && info.guest_address != 0) {
            Upload(*slot);
        }
        return *slot;
    }

    // One view per image and format is made on first request and reused until DropViews or the
    // destructor removes it.
    vk::ImageView View(VideoCore::Image& image, vk::Format format) override {
        const auto key = std::pair{&image, format};
        if (const auto it = views.find(key); it != views.end()) {
            return it->second;
        }
        const vk::ImageView view =
            MakeOpaqueSampledView(instance.GetDevice(), image.backing->image.image, format);
        views.emplace(key, view);
        return view;
    }

private:
    /// The images' own view slots (unused here: this source makes its views itself).
    Common::SlotVector<VideoCore::ImageView> image_views;
    struct KeyHash {
        std::size_t operator()(const std::pair<VideoCore::Image*, vk::Format>& k) const {
            // Combines the pointer's hash with the format's enum value by XOR.
            return std::hash<const void*>{}(k.first) ^ static_cast<std::size_t>(k.second);
        }
    };

    // erase returns the next element, so the iterator advances only when the view is kept.
    void DropViews(VideoCore::Image& image) {
        for (auto it = views.begin(); it != views.end();) {
            if (it->first.first == &image) {
                instance.GetDevice().destroyImageView(it->second);
                it = views.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Reads pitch times height pixels of four bytes each. For example, pitch 1920 and height 1080
    // give 7680-byte rows and 8,294,400 bytes. When the staging buffer cannot be made, the image
    // keeps its previous contents.
    void Upload(VideoCore::Image& image) {
        const u64 row = u64{image.info.pitch} * 4;
        const u64 size = row * image.info.height;
        Allocator& allocator = instance.GetAllocator();
        vk::Buffer buffer{};
        Allocation* allocation = nullptr;
        AllocationInfo info{};
        if (allocator.CreateBuffer(
                vk::BufferCreateInfo{.size = size, .usage = vk::BufferUsageFlagBits::eTransferSrc},
                AllocationCreateInfo{.usage = MemoryUsage::Upload, .mapped = true}, buffer,
                allocation, &info) != vk::Result::eSuccess) {
            return;
        }
        // The guest address is used directly as a host pointer. Flush then makes the written range
        // visible to the device.
        std::memcpy(info.mapped_data, reinterpret_cast<const void*>(image.info.guest_address),
                    size);
        static_cast<void>(allocator.Flush(allocation, 0, size));
        // The layout transition must reach the command buffer before the copy that expects
        // TransferDstOptimal.
        runtime.Transit(image, vk::ImageLayout::eTransferDstOptimal,
                        vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite);
        runtime.FlushBarriers();
        const vk::Image target = image.backing->image.image;
        // bufferRowLength is the pitch, so pixels past the width in each row are skipped.
        const vk::BufferImageCopy region{
            .bufferRowLength = image.info.pitch,
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {image.info.width, image.info.height, 1}};
        scheduler.Record([buffer, target, region](vk::CommandBuffer cmd) {
            cmd.copyBufferToImage(buffer, target, vk::ImageLayout::eTransferDstOptimal, region);
        });
        // The buffer is handed to the scheduler's deferred operations rather than destroyed now,
        // because the copy recorded above still reads it.
        scheduler.DeferOperation(
            [&allocator, buffer, allocation] { allocator.DestroyBuffer(buffer, allocation); });
    }

    const Instance& instance;
    Runtime& runtime;
    Scheduler& scheduler;
    std::unordered_map<u64, std::unique_ptr<VideoCore::Image>> images;
    std::unordered_map<std::pair<VideoCore::Image*, vk::Format>, vk::ImageView, KeyHash> views;
};

} // namespace

// ---- The video-out driver's view ----

class Presenter::PortAdapter final : public Libraries::VideoOut::FramePresenter {
public:
    // Each call forwards to the presenter. The adapter holds only a reference, so it must not
    // outlive the presenter, which owns it through port.
    explicit PortAdapter(Presenter& p) : presenter{p} {}
    Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group,
                        u64 address) override {
        return presenter.PrepareFrame(group, address);
    }
    Frame* PrepareBlankFrame(bool present_thread) override {
        return presenter.PrepareBlankFrame(present_thread);
    }
    Frame* PrepareLastFrame() override {
        return presenter.PrepareLastFrame();
    }
    void Present(Frame* frame, bool reused, bool measured) override {
        presenter.Present(frame, reused, measured);
    }
    void RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup& group,
                                 u64 address) override {
        presenter.RegisterVideoOutSurface(group, address);
    }
    bool HasHDR() const override {
        return presenter.swapchain.HasHDR();
    }
    // Keeps post-processing's HDR flag in step with the swapchain state.
    void SetHDR(bool on) override {
        presenter.swapchain.SetHDR(on);
        presenter.pp_settings.hdr = on ? 1 : 0;
    }
    // The gamma takes effect in the next pp_pass render.
    void SetGamma(f32 gamma) override {
        presenter.pp_settings.gamma = gamma;
    }

private:
    Presenter& presenter;
};

// The adapter is created in the constructor, so the dereference is always of a live object.
Libraries::VideoOut::FramePresenter& Presenter::Port() {
    return *port;
}

// ---- Free functions ----

vk::ImageSubresourceLayers MakeImageSubresourceLayers() {
    return {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
}

// Maps the whole source rectangle onto the dw by dh rectangle at (dx, dy). The second offsets are
// far corners, hence dx+dw and dy+dh.
vk::ImageBlit MakeImageBlit(s32 sw, s32 sh, s32 dw, s32 dh, s32 dx, s32 dy) {
    return vk::ImageBlit{
        .srcSubresource = MakeImageSubresourceLayers(),
        .srcOffsets = std::array{vk::Offset3D{0, 0, 0}, vk::Offset3D{sw, sh, 1}},
        .dstSubresource = MakeImageSubresourceLayers(),
        .dstOffsets = std::array{vk::Offset3D{dx, dy, 0}, vk::Offset3D{dx + dw, dy + dh, 1}},
    };
}

vk::ImageBlit MakeImageBlitStretch(s32 sw, s32 sh, s32 dw, s32 dh) {
    return MakeImageBlit(sw, sh, dw, dh, 0, 0);
}

// Letterboxes: the source is scaled to touch two opposite sides of the target and centred on the
// other axis. For example, 1920x1080 into 1280x1024 gives a source aspect of 1.78, above 1.25, so
// w=1280, h=720, x=0 and y=(1024-720)/2=152.
vk::ImageBlit MakeImageBlitFit(u32 sw, u32 sh, u32 dw, u32 dh) {
    const f32 src_aspect = static_cast<f32>(sw) / static_cast<f32>(sh);
    const f32 dst_aspect = static_cast<f32>(dw) / static_cast<f32>(dh);
    u32 w, h;
    if (src_aspect > dst_aspect) {
        w = dw;
        h = static_cast<u32>(static_cast<f32>(dw) / src_aspect);
    } else {
        w = static_cast<u32>(static_cast<f32>(dh) * src_aspect);
        h = dh;
    }
    const u32 x = (dw - w) / 2;
    const u32 y = (dh - h) / 2;
    return MakeImageBlit(static_cast<s32>(sw), static_cast<s32>(sh), static_cast<s32>(w),
                         static_cast<s32>(h), static_cast<s32>(x), static_cast<s32>(y));
}

// Checks the blit-destination feature of optimal tiling, the tiling swapchain images are used
// with.
bool CanBlitToSwapchain(vk::PhysicalDevice physical_device, vk::Format format) {
    return static_cast<bool>(physical_device.getFormatProperties(format).optimalTilingFeatures &
                             vk::FormatFeatureFlagBits::eBlitDst);
}

// Maps the video-out pixelFormat value to the format frames sample it with. Any value not listed
// stops the process.
vk::Format GetFrameViewFormat(u32 pixel_format) {
    switch (pixel_format) {
    case 0x80000000u:
        return vk::Format::eB8G8R8A8Srgb;
    case 0x80002200u:
        return vk::Format::eR8G8B8A8Srgb;
    case 0x88000000u:
    case 0x88060000u:
    case 0x88740000u:
        return vk::Format::eA2R10G10B10UnormPack32;
    default:
        UNREACHABLE_MSG("Unknown format={}", pixel_format);
    }
}

// Largest size of the given aspect inside width by height. For example, aspect 16/9 in 1280x1024
// has a box ratio of 1.25, not above 1.78, so the height becomes 1280/1.78 = 720. In 2560x1080 the
// ratio of 2.37 is above it, so the width becomes 1.78*1080 = 1920. Non-positive sizes return
// false and leave the outputs unchanged.
bool FitGameSize(f32 aspect, s32 width, s32 height, u32& out_width, u32& out_height) {
    if (width <= 0 || height <= 0) {
        return false;
    }
    out_width = static_cast<u32>(width);
    out_height = static_cast<u32>(height);
    if (static_cast<f32>(width) / static_cast<f32>(height) > aspect) {
        out_width = static_cast<u32>(aspect * static_cast<f32>(height));
    } else {
        out_height = static_cast<u32>(static_cast<f32>(width) / aspect);
    }
    // A one-pixel side with another aspect would fit to 0; frames keep both sides at least 1.
    out_width = std::max(out_width, 1u);
    out_height = std::max(out_height, 1u);
    return true;
}

// Exponential average with weight 0.1. Gaps of 1 ms or less, or 100 ms or more, leave it
// unchanged, so pauses and bursts do not distort the pacing. For example, an average of 16.7 with
// a 33.3 ms gap gives 16.7 + 1.66 = 18.36.
f64 NextFlipInterval(f64 average, f64 gap_ms) {
    if (gap_ms > 1.0 && gap_ms < 100.0) {
        return average + 0.1 * (gap_ms - average);
    }
    return average;
}

// Generation takes the picture only for the display buffer's own image (no upscaler override) in
// SDR.
bool FrameGenerationTakesPicture(bool display_override, bool hdr) {
    return !display_override && !hdr;
}

/// Dump files being written, or waiting for their frame on the GPU.
static std::atomic<u32> dumps_pending{0};

/// At the host's exit, lets the dumps already asked for reach their files (for a few seconds at
/// most): the process ends without waiting for its threads, and a dump cut short is a file that
/// lies about its frame.
static void WaitForDumps() {
    // 300 rounds of 10 ms give about three seconds at most.
    for (int i = 0; i < 300 && dumps_pending.load() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}

// Records a copy of width by height by 4 bytes from the image, which must be in a layout valid for
// transfer reads, into a mapped download buffer on cmd. The file is written later from the
// scheduler's priority deferred operation. With VT_DUMP_DIR unset, tag display and index 7 at
// 1920x1080 give out/dump/display_007_1920x1080.raw. A failed buffer allocation skips the dump
// without touching the pending count.
void DumpRaw(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd, vk::Image image,
             vk::ImageLayout layout, u32 width, u32 height, const char* tag, s32 index) {
    // The static initialiser registers the exit wait exactly once, on the first dump.
    static const bool hooked = [] {
        Common::AtHostExit(&WaitForDumps);
        return true;
    }();
    static_cast<void>(hooked);
    Allocator& allocator = instance.GetAllocator();
    const u64 size = u64{width} * height * 4;
    vk::Buffer buffer{};
    Allocation* allocation = nullptr;
    AllocationInfo info{};
    if (allocator.CreateBuffer(
            vk::BufferCreateInfo{.size = size, .usage = vk::BufferUsageFlagBits::eTransferDst},
            AllocationCreateInfo{.usage = MemoryUsage::Download, .mapped = true}, buffer,
            allocation, &info) != vk::Result::eSuccess) {
        return;
    }
    cmd.copyImageToBuffer(image, layout, buffer,
                          vk::BufferImageCopy{.imageSubresource = MakeImageSubresourceLayers(),
                                              .imageExtent = {width, height, 1}});
    const char* dir = std::getenv("VT_DUMP_DIR");
    char name[512];
    std::snprintf(name, sizeof(name), "%s/%s_%03d_%ux%u.raw",
                  dir != nullptr && dir[0] != '\0' ? dir : "out/dump", tag, index, width, height);
    // Counted before the deferred operation is queued, so an exit in between still waits for this
    // file.
    dumps_pending.fetch_add(1);
    scheduler.DeferPriorityOperation(
        [&allocator, buffer, allocation, info, size, file_name = std::string{name}] {
            static_cast<void>(allocator.Invalidate(allocation, 0, size));
            if (std::FILE* f = std::fopen(file_name.c_str(), "wb"); f != nullptr) {
                std::fwrite(info.mapped_data, 1, size, f);
                std::fclose(f);
            }
            allocator.DestroyBuffer(buffer, allocation);
            dumps_pending.fetch_sub(1);
        });
}

/// Display buffers from the rasterizer's texture cache: the image the game rendered into, or
/// the guest memory of a buffer written by the CPU.
class TextureCacheDisplaySource final : public DisplayImageSource {
public:
    // Find asks the texture cache for a video-out binding and stops the process when no image
    // matches. update makes the cache refresh the image before it is returned.
    TextureCacheDisplaySource(const Instance& instance_, Scheduler& scheduler_,
                              VideoCore::TextureCache& cache_)
        : instance{instance_}, scheduler{scheduler_}, cache{cache_} {}
    ~TextureCacheDisplaySource() override {
        scheduler.Finish();
        for (auto& [key, view] : views) {
            instance.GetDevice().destroyImageView(view);
        }
    }

    VideoCore::Image& Find(const VideoCore::ImageInfo& info, bool update) override {
        VideoCore::TextureCache::ImageDesc desc{
            .info = info, .type = VideoCore::TextureCache::BindingType::VideoOut};
        const VideoCore::ImageId id = cache.FindImage(desc);
        ASSERT_MSG(static_cast<bool>(id), "No image for the display buffer at {:#x}",
                   info.guest_address);
        if (update) {
            cache.UpdateImage(id);
        }
        return cache.GetImage(id);
    }

    // Views are keyed by the Vulkan image handle and format, so the same backing image and format
    // reuse one view. Views are destroyed only in the destructor, after Finish.
    vk::ImageView View(VideoCore::Image& image, vk::Format format) override {
        const vk::Image handle = image.backing->image.image;
        const auto key = std::pair{static_cast<VkImage>(handle), format};
        if (const auto it = views.find(key); it != views.end()) {
            return it->second;
        }
        const vk::ImageView view = MakeOpaqueSampledView(instance.GetDevice(), handle, format);
        views.emplace(key, view);
        return view;
    }

private:
    struct KeyHash {
        std::size_t operator()(const std::pair<VkImage, vk::Format>& k) const {
            return std::hash<const void*>{}(k.first) ^ static_cast<std::size_t>(k.second);
        }
    };
    const Instance& instance;
    Scheduler& scheduler;
    VideoCore::TextureCache& cache;
    std::unordered_map<std::pair<VkImage, vk::Format>, vk::ImageView, KeyHash> views;
};

// ---- Construction ----

Presenter::Presenter(Frontend::WindowSDL& window_, AmdGpu::Liverpool* liverpool_)
    : window{window_}, instance{window_, EmulatorSettingsImpl::GetGpuId(),
                                EmulatorSettingsImpl::IsVkValidationEnabled(), false},
      liverpool{liverpool_}, draw_scheduler{instance, true}, present_scheduler{instance, false},
      flip_scheduler{instance, false}, swapchain{instance, window_},
      runtime{instance, draw_scheduler}, port{std::make_unique<PortAdapter>(*this)} {
    // Frame generation records into the drawing scheduler, where the upscaler captures its
    // inputs.
    frame_generator = std::make_unique<FrameGenerator>(instance, draw_scheduler);
    // The command-processor path and the guest-memory path differ in both the rasterizer and where
    // display buffers come from. The rest of construction is shared.
    if (liverpool != nullptr) {
        // The rasterizer records the command processor's draws into the draw scheduler; the
        // display buffers come from its texture cache.
        RasterizerOptions raster_options;
        raster_options.capture = &FrameCaptureHooks::Instance();
        raster_options.upscaler = &MakeTemporalUpscaler;
        raster_options.passes = &VtPasses::Hooks();
        auto raster = std::make_unique<Rasterizer>(instance, draw_scheduler, runtime, liverpool,
                                                   WithMotion(std::move(raster_options)));
        // The display source needs the rasterizer's texture cache, so its absence stops the
        // process.
        VideoCore::TextureCache* texture_cache = HostTextureCache(raster->GetTextureCache());
        ASSERT(texture_cache != nullptr);
        // Null when the rasterizer's upscaler is not a TemporalUpscaler. PrepareFrame then never
        // takes a display override, and no upscaler feeds the frame generator.
        temporal_upscaler = dynamic_cast<TemporalUpscaler*>(raster->GetUpscaler());
        if (temporal_upscaler) {
            temporal_upscaler->frame_generator = frame_generator.get();
        }
        rasterizer = std::move(raster);
        display_source =
            std::make_unique<TextureCacheDisplaySource>(instance, draw_scheduler, *texture_cache);
    } else {
        // Without a command processor nothing draws: display buffers are shown from guest
        // memory.
        rasterizer = std::make_unique<NullRasterizer>();
        display_source = std::make_unique<GuestDisplaySource>(instance, runtime, draw_scheduler);
        std::printf("GPU: no command processor: draws are not recorded; display buffers are "
                    "shown from guest memory\n");
    }
    // These values are partly replaced from the emulator settings below; sharpen_native stays
    // false.
    fsr_settings = {
        .enable = true, .use_rcas = true, .rcas_attenuation = 0.25f, .sharpen_native = false};
    pp_settings = {.gamma = 1.0f, .hdr = 0, .srgb_input = 0};
    const vk::Device device = instance.GetDevice();
    present_offsets.reserve(4);
    // One Frame per swapchain image. Each fence is created signalled, so the first wait in
    // GetRenderFrame returns at once. Frame images themselves are made later by GetRenderFrame,
    // when a frame's size or HDR state differs from the wanted one.
    present_frames.resize(swapchain.GetImageCount());
    for (std::size_t i = 0; i < present_frames.size(); ++i) {
        Frame& frame = present_frames[i];
        frame.id = static_cast<u8>(i);
        auto [result, fence] =
            device.createFence(vk::FenceCreateInfo{.flags = vk::FenceCreateFlagBits::eSignaled});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to {}: vk::Result={}",
                   "create present done fence", ResultName(result));
        frame.present_done = fence;
        free_queue.push_back(&frame);
    }
    fsr_settings.enable = EmulatorSettingsImpl::IsFsrEnabled();
    fsr_settings.use_rcas = EmulatorSettingsImpl::IsRcasEnabled();
    // The setting is in thousandths, so 250 gives 0.25.
    fsr_settings.rcas_attenuation =
        static_cast<f32>(EmulatorSettingsImpl::GetRcasAttenuation()) / 1000.0f;
    fsr_pass.Create(device, instance.GetAllocator(), swapchain.GetImageCount());
    pp_pass.Create(device, kFrameFormat);
    VtOverlay::Init(instance, swapchain.GetSurfaceFormat().format, swapchain.GetImageCount(),
                    present_scheduler);
}

// All three schedulers are drained before anything they may still use is destroyed.
Presenter::~Presenter() {
    draw_scheduler.Finish();
    present_scheduler.Finish();
    flip_scheduler.Finish();
    VtOverlay::Shutdown();
    // Reset before the frames go, because the source's own destructor finishes the drawing
    // scheduler and frees its views.
    display_source.reset();
    const vk::Device device = instance.GetDevice();
    Allocator& allocator = instance.GetAllocator();
    for (Frame& frame : present_frames) {
        DestroyGenerated(&frame);
        device.destroyImageView(frame.image_view);
        device.destroyImageView(frame.srgb_view);
        if (frame.image) {
            allocator.DestroyImage(frame.image, frame.allocation);
        }
        device.destroyFence(frame.present_done);
    }
    if (hudless_frame.image) {
        device.destroyImageView(hudless_frame.image_view);
        allocator.DestroyImage(hudless_frame.image, hudless_frame.allocation);
    }
}

void Presenter::SetDisplaySource(std::unique_ptr<DisplayImageSource> source) {
    // The old source's images and views may still be in use by recorded work, so the scheduler is
    // drained before they are destroyed.
    draw_scheduler.Finish();
    display_source = std::move(source);
}

// A snapshot under the lock, which may change as soon as the lock is released.
std::size_t Presenter::FreeFrames() {
    std::scoped_lock lock{free_mutex};
    return free_queue.size();
}

// ---- Frames ----

namespace {
// Retries any result other than success, such as a timeout, and stops the process on device loss.
void WaitFence(vk::Device device, vk::Fence fence) {
    while (true) {
        const vk::Result result = device.waitForFences(fence, VK_TRUE, UINT64_MAX);
        if (result == vk::Result::eSuccess) {
            return;
        }
        ASSERT_MSG(result != vk::Result::eErrorDeviceLost,
                   "Device lost during waiting for a frame");
    }
}
} // namespace

// Blocks until Present gives a frame back, taking frames in the order they were returned. The
// fence wait happens after the lock is released, so other threads can return frames meanwhile.
Frame* Presenter::GetRenderFrame() {
    Frame* frame;
    {
        std::unique_lock lock{free_mutex};
        free_cv.wait(lock, [&] { return !free_queue.empty(); });
        LOG_DEBUG(kLog, "Got render frame, remaining {}", free_queue.size() - 1);
        frame = free_queue.front();
        free_queue.pop_front();
    }
    WaitFence(instance.GetDevice(), frame->present_done);
    // frame_width and frame_height follow the swapchain extent through SetExpectedGameSize. A
    // resize or an HDR switch therefore rebuilds each frame as it next comes round.
    if (frame->width != frame_width || frame->height != frame_height ||
        frame->is_hdr != swapchain.GetHDR()) {
        RecreateFrame(frame, frame_width, frame_height);
    }
    return frame;
}

// The caller must ensure the GPU no longer uses the frame. GetRenderFrame does so by waiting the
// frame's fence. Generated images are dropped too, since they share the frame's size.
void Presenter::RecreateFrame(Frame* frame, u32 width, u32 height) {
    const vk::Device device = instance.GetDevice();
    Allocator& allocator = instance.GetAllocator();
    if (frame->image_view) {
        device.destroyImageView(frame->image_view);
        frame->image_view = vk::ImageView{};
    }
    if (frame->srgb_view) {
        device.destroyImageView(frame->srgb_view);
        frame->srgb_view = vk::ImageView{};
    }
    if (frame->image) {
        allocator.DestroyImage(frame->image, frame->allocation);
        frame->image = vk::Image{};
        frame->allocation = nullptr;
    }
    DestroyGenerated(frame);
    // The mutable-format flag allows the sRGB twin view created below. Allocation failure stops
    // the process.
    const vk::Result result = allocator.CreateImage(
        vk::ImageCreateInfo{
            .flags = vk::ImageCreateFlagBits::eMutableFormat,
            .imageType = vk::ImageType::e2D,
            .format = kFrameFormat,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = kFrameUsage,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = vk::ImageLayout::eUndefined,
        },
        AllocationCreateInfo{.usage = MemoryUsage::DeviceLocal, .within_budget = true},
        frame->image, frame->allocation);
    if (result != vk::Result::eSuccess) {
        LOG_CRITICAL(kLog, "Failed allocating texture with error {}", ResultName(result));
        UNREACHABLE();
    }
    SetObjectName(device, frame->image, "Frame image #{}", frame->id);
    auto [view_result, view] = device.createImageView(vk::ImageViewCreateInfo{
        .image = frame->image,
        .viewType = vk::ImageViewType::e2D,
        .format = kFrameFormat,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    });
    ASSERT_MSG(view_result == vk::Result::eSuccess, "Failed to {}: vk::Result={}",
               "create frame image view", ResultName(view_result));
    frame->image_view = view;
    // Post-processing's standard encoding is done by the store of this view.
    auto [srgb_result, srgb_view] = device.createImageView(vk::ImageViewCreateInfo{
        .image = frame->image,
        .viewType = vk::ImageViewType::e2D,
        .format = HostPasses::PostProcessingPass::SrgbTwin(kFrameFormat),
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    });
    ASSERT_MSG(srgb_result == vk::Result::eSuccess, "Failed to {}: vk::Result={}",
               "create frame sRGB view", ResultName(srgb_result));
    frame->srgb_view = srgb_view;
    frame->width = width;
    frame->height = height;
    // Recorded so GetRenderFrame can detect a later HDR switch and so the passes know the frame's
    // mode.
    frame->is_hdr = swapchain.GetHDR();
}

// The first generated image stands for all three. Any failed allocation destroys all of them, so
// the check stays true only for a complete set. Storage usage lets the generator write them from
// compute.
void Presenter::EnsureGenerated(Frame* frame) {
    if (frame->generated[0].image) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    for (u32 k = 0; k < 3; ++k) {
        auto& g = frame->generated[k];
        const vk::Result result = instance.GetAllocator().CreateImage(
            vk::ImageCreateInfo{
                .imageType = vk::ImageType::e2D,
                .format = kFrameFormat,
                .extent = {frame->width, frame->height, 1},
                .mipLevels = 1,
                .arrayLayers = 1,
                .samples = vk::SampleCountFlagBits::e1,
                .tiling = vk::ImageTiling::eOptimal,
                .usage = vk::ImageUsageFlagBits::eTransferSrc |
                         vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled |
                         vk::ImageUsageFlagBits::eStorage,
                .initialLayout = vk::ImageLayout::eUndefined,
            },
            AllocationCreateInfo{.usage = MemoryUsage::DeviceLocal}, g.image, g.allocation);
        if (result != vk::Result::eSuccess) {
            LOG_ERROR(kLog, "Frame generation: no memory for the generated frames");
            DestroyGenerated(frame);
            return;
        }
        SetObjectName(device, g.image, "Generated frame #{}.{}", frame->id, k);
        auto [view_result, view] = device.createImageView(vk::ImageViewCreateInfo{
            .image = g.image,
            .viewType = vk::ImageViewType::e2D,
            .format = kFrameFormat,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        });
        ASSERT_MSG(view_result == vk::Result::eSuccess, "Failed to {}: vk::Result={}",
                   "create generated frame view", ResultName(view_result));
        g.image_view = view;
    }
}

// Returns the number of in-between images the generator wrote, or 0 when the images cannot be
// allocated. The pre-UI picture is used only when its size equals the game size. Otherwise the
// generator gets null handles for it.
u32 Presenter::GenerateFrames(vk::CommandBuffer cmd, Frame* frame, vk::Format view_format,
                              vk::Extent2D game_size, const HostPasses::FsrPass::Settings& fsr) {
    EnsureGenerated(frame);
    if (!frame->generated[0].image) {
        return 0;
    }
    // The picture before the UI gets the same sharpening and post-processing as the frame.
    vk::Extent2D hudless_size{};
    const vk::ImageView hudless = frame_generator->Hudless(view_format, hudless_size);
    const bool kept_out = hudless && hudless_size == game_size;
    if (kept_out) {
        // The shared pre-UI frame follows the size of the frame being generated. It is rebuilt
        // only after the scheduler's submitted work is waited.
        if (!hudless_frame.image || hudless_frame.width != frame->width ||
            hudless_frame.height != frame->height) {
            draw_scheduler.WaitSubmitted();
            RecreateFrame(&hudless_frame, frame->width, frame->height);
        }
        hudless_frame.is_hdr = frame->is_hdr;
        // The old layout is Undefined because post-processing overwrites the whole image and its
        // previous contents are not needed.
        Barrier(cmd, ImageBarrier(hudless_frame.image, vk::ImageLayout::eUndefined,
                                  vk::ImageLayout::eColorAttachmentOptimal,
                                  vk::PipelineStageFlagBits2::eAllCommands,
                                  vk::AccessFlagBits2::eShaderRead,
                                  vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                  vk::AccessFlagBits2::eColorAttachmentWrite));
        const vk::Extent2D frame_size{frame->width, frame->height};
        const vk::ImageView sharpened =
            fsr_pass.Render(cmd, hudless, game_size, frame_size, fsr, frame->is_hdr);
        pp_pass.Render(cmd, sharpened, HostPasses::FsrPass::ResultSize(game_size, frame_size, fsr),
                       hudless_frame, pp_settings);
    }
    // The generator always receives three output slots, one per generated image.
    std::array<FrameGenerator::Output, 3> outputs{};
    for (u32 k = 0; k < 3; ++k) {
        outputs[k] = {frame->generated[k].image, frame->generated[k].image_view};
    }
    return frame_generator->Generate(cmd, frame->image, frame->image_view, kFrameUsage,
                                     kept_out ? hudless_frame.image : vk::Image{},
                                     kept_out ? hudless_frame.image_view : vk::ImageView{},
                                     frame->width, frame->height, outputs);
}

// Each handle is checked before destruction and every slot is reset to empty, so an already empty
// frame passes through unchanged.
void Presenter::DestroyGenerated(Frame* frame) {
    const vk::Device device = instance.GetDevice();
    for (auto& g : frame->generated) {
        if (g.image_view) {
            device.destroyImageView(g.image_view);
        }
        if (g.image) {
            instance.GetAllocator().DestroyImage(g.image, g.allocation);
        }
        g = {};
    }
    frame->generated_count = 0;
}

// Fits the last game aspect into the given size, normally the swapchain extent. For example, a
// 16:9 game in a 2560x1600 window gives 2560x1440. Invalid sizes keep the previous frame size.
void Presenter::SetExpectedGameSize(s32 width, s32 height) {
    u32 w, h;
    if (FitGameSize(game_aspect, width, height, w, h)) {
        frame_width = w;
        frame_height = h;
    }
}

VideoCore::Image&
Presenter::RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup& group,
                                   u64 address) {
    // Addresses are appended without a duplicate check. IsVideoOutSurface only tests membership,
    // so duplicates do not change its answer.
    vo_surfaces.push_back(address);
    // update is false, so registration never uploads or refreshes contents.
    VideoCore::Image& image = display_source->Find(VideoCore::ImageInfo{group, address}, false);
    image.flags |= 0x10;
    return image;
}

bool Presenter::IsVideoOutSurface(const AmdGpu::ColorBuffer& buffer) const {
    // For linear-general buffers the low byte of view is ORed into the address before comparison.
    // Lookup is a linear scan of the registered addresses.
    const u64 address = buffer.Address() | (buffer.IsLinearGeneral() ? (buffer.view & 0xFFu) : 0u);
    return std::find(vo_surfaces.begin(), vo_surfaces.end(), address) != vo_surfaces.end();
}

// ---- Frame preparation ----

Frame* Presenter::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group,
                               u64 address) {
    // These environment values are read once, on the first call.
    static const char* renderdoc_trigger = std::getenv("VT_RENDERDOC_TRIGGER");
    static const char* frame_dump_trigger = std::getenv("VT_FRAME_DUMP_TRIGGER");
    // Values below 2, or unset, give 1. For example, "5" dumps five consecutive flips.
    static const s32 frame_dump_burst = [] {
        const char* value = std::getenv("VT_FRAME_DUMP_BURST");
        const int n = value != nullptr ? std::atoi(value) : 1;
        return n < 2 ? 1 : n;
    }();
    static s32 frame_dump_left = 0;
    static s32 frame_dump_index = 0;
    static const bool movie_sharpen = [] {
        const char* value = std::getenv("VT_MOVIE_SHARPEN");
        return value != nullptr && value[0] == '1';
    }();
    static bool reported_fast = false;
    // Unset gives 1, and zero or negative gives 0, which turns the frames-ahead limit off.
    static const s32 frames_ahead = [] {
        const char* value = std::getenv("VT_FRAMES_AHEAD");
        const int n = value != nullptr ? std::atoi(value) : 1;
        return n <= 0 ? 0 : n;
    }();

    // Trigger files are checked at each flip. Removing the file makes one creation fire one
    // capture.
    if (renderdoc_trigger != nullptr && TakeTrigger(renderdoc_trigger)) {
        VideoCore::TriggerCapture();
    }
    // A new burst starts only after the previous one has finished.
    if (frame_dump_trigger != nullptr && frame_dump_left == 0 && TakeTrigger(frame_dump_trigger)) {
        frame_dump_left = frame_dump_burst;
    }
    const bool dump = frame_dump_left > 0;
    if (dump) {
        --frame_dump_left;
    }

    // With the UI drawn at the output size the frame is the upscaler's host image. No lock of
    // the scheduler is held here: the upscaler's own lock guards its host images. The rasterizer
    // records into this same drawing scheduler and a flip runs in order with its draws, so the
    // read recorded below follows the flipped frame's display pass, and the next frame's writes
    // into the image come after it (their barriers wait for all earlier commands).
    TemporalUpscaler::Display display_override{};
    // With an override, the display source is never asked and image stays null. Only the override
    // branch runs below.
    const bool has_override = temporal_upscaler != nullptr &&
                              temporal_upscaler->DisplayOverride(address, display_override);
    const vk::Image override_image = display_override.image;
    const u32 override_width = display_override.width;
    const u32 override_height = display_override.height;
    VideoCore::Image* image = nullptr;
    if (!has_override) {
        image = &display_source->Find(VideoCore::ImageInfo{group, address}, true);
    }

    // May block until Present returns a frame.
    Frame* frame = GetRenderFrame();
    // Ends any open rendering scope before the barriers and passes are recorded on this command
    // buffer.
    draw_scheduler.EndRendering();
    const vk::CommandBuffer cmd = draw_scheduler.CommandBuffer();
    // The old layout is Undefined because the passes below overwrite the whole frame, so its
    // previous contents are discarded.
    Barrier(cmd, ImageBarrier(frame->image, vk::ImageLayout::eUndefined,
                              vk::ImageLayout::eColorAttachmentOptimal,
                              vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                              vk::AccessFlagBits2::eColorAttachmentRead,
                              vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                              vk::AccessFlagBits2::eColorAttachmentWrite));
    const vk::Format view_format = GetFrameViewFormat(group.attribute.pixelFormat);

    vk::ImageView source_view{};
    vk::Extent2D game_size{};
    if (has_override) {
        // A view made for this flip only. It is destroyed through the scheduler's deferred
        // operations because the passes recorded below sample through it.
        auto [result, view] = instance.GetDevice().createImageView(vk::ImageViewCreateInfo{
            .image = override_image,
            .viewType = vk::ImageViewType::e2D,
            .format = view_format,
            .components = {.a = vk::ComponentSwizzle::eOne},
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        });
        Check(result);
        source_view = view;
        draw_scheduler.DeferOperation(
            [device = instance.GetDevice(), view = view] { device.destroyImageView(view); });
        // Only the first layer leaves General for sampling. The image stays in the shader-read
        // layout afterwards.
        Barrier(cmd, ImageBarrier(override_image, vk::ImageLayout::eGeneral,
                                  vk::ImageLayout::eShaderReadOnlyOptimal,
                                  vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                  vk::AccessFlagBits2::eColorAttachmentWrite,
                                  vk::PipelineStageFlagBits2::eAllCommands,
                                  vk::AccessFlagBits2::eShaderRead, 1));
        game_size = vk::Extent2D{override_width, override_height};
    } else {
        // The display image is dumped before the passes read it, so its layout goes to transfer
        // source first and is moved back for sampling just below.
        if (dump) {
            runtime.Transit(*image, vk::ImageLayout::eTransferSrcOptimal,
                            vk::PipelineStageFlagBits2::eTransfer,
                            vk::AccessFlagBits2::eTransferRead);
            runtime.FlushBarriers();
            DumpRaw(instance, draw_scheduler, draw_scheduler.CommandBuffer(),
                    image->backing->image.image, vk::ImageLayout::eTransferSrcOptimal,
                    image->info.width, image->info.height, "display", frame_dump_index);
        }
        source_view = display_source->View(*image, view_format);
        game_size = vk::Extent2D{image->info.width, image->info.height};
        // FSR samples the source in compute, post-processing in the fragment stage.
        runtime.Transit(*image, vk::ImageLayout::eShaderReadOnlyOptimal,
                        vk::PipelineStageFlagBits2::eFragmentShader |
                            vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderRead);
        runtime.FlushBarriers();
    }
    // Kept for SetExpectedGameSize, so later frames take the game's aspect.
    game_aspect = static_cast<f32>(game_size.width) / static_cast<f32>(game_size.height);

    HostPasses::FsrPass::Settings settings = fsr_settings;
    const u64 last_decode = VtMovie::last_decode_ns.load();
    // A movie frame decoded within the last 250 ms switches to stronger sharpening that also
    // applies at native size. For example, a decode 100 ms ago selects it, and one 300 ms ago does
    // not.
    if (movie_sharpen && last_decode != 0 &&
        static_cast<u64>(SteadyNs()) - last_decode < 250'000'000) {
        settings = {
            .enable = true, .use_rcas = true, .rcas_attenuation = 0.4f, .sharpen_native = true};
    }
    const vk::CommandBuffer pass_cmd = draw_scheduler.CommandBuffer();
    const vk::Extent2D frame_size{frame->width, frame->height};
    const vk::ImageView sharpened =
        fsr_pass.Render(pass_cmd, source_view, game_size, frame_size, settings, frame->is_hdr);
    // Only one pixel format value marks the input for post-processing's srgb_input flag.
    pp_settings.srgb_input = group.attribute.pixelFormat == 0x88000000u ? 1 : 0;
    pp_pass.Render(pass_cmd, sharpened,
                   HostPasses::FsrPass::ResultSize(game_size, frame_size, settings), *frame,
                   pp_settings);
    // Cleared first, so a frame without generation presents no stale in-between images.
    frame->generated_count = 0;

    if (frame_generator && frame_generator->Wanted()) {
        // An average flip interval under 6 ms pauses generation. The message is printed only the
        // first time.
        if (flip_interval_ms.load() < 6.0) {
            if (!reported_fast) {
                reported_fast = true;
                std::printf("Frame generation: paused while the game runs above 165 FPS\n");
                std::fflush(stdout);
            }
        } else if (!FrameGenerationTakesPicture(has_override, frame->is_hdr)) {
            // The generation passes are made for SDR pictures of the game's display buffer: an
            // HDR picture would come out in wrong colours. The generator drops this frame's
            // captures and history, so the next SDR frame is not interpolated from this one or
            // from the frames before it.
            frame_generator->SkipFrame();
        } else {
            frame->generated_count =
                GenerateFrames(pass_cmd, frame, view_format, game_size, settings);
        }
    }

    if (dump) {
        // Makes every earlier write, including the passes' and the generator's, visible to the
        // dump copies that follow.
        const vk::MemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                         .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                         .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
                                         .dstAccessMask = vk::AccessFlagBits2::eTransferRead};
        pass_cmd.pipelineBarrier2(
            vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        // Generated images and the output are read in General, the layout frames rest in between
        // steps.
        for (u32 k = 0; k < frame->generated_count; ++k) {
            char tag[32];
            std::snprintf(tag, sizeof(tag), "generated%u", k);
            DumpRaw(instance, draw_scheduler, pass_cmd, frame->generated[k].image,
                    vk::ImageLayout::eGeneral, frame->width, frame->height, tag, frame_dump_index);
        }
        DumpRaw(instance, draw_scheduler, pass_cmd, frame->image, vk::ImageLayout::eGeneral,
                frame->width, frame->height, "output", frame_dump_index);
        ++frame_dump_index;
    }

    // Present waits on this timeline value before reading the frame, so the blit follows every
    // pass recorded above.
    frame->ready_semaphore = draw_scheduler.GetMasterSemaphore()->Handle();
    frame->ready_tick = draw_scheduler.CurrentTick();
    SubmitInfo info{};
    draw_scheduler.Flush(info);

    // Keeps at most frames_ahead flushed ticks outstanding. For example, with a limit of 1 the
    // second frame's push makes two entries, so the older tick is removed and waited. Only the
    // last tick removed is passed to Wait.
    if (frames_ahead != 0) {
        pending_ticks.push_back(frame->ready_tick);
        u64 removed = 0;
        bool waited = false;
        while (pending_ticks.size() > static_cast<std::size_t>(frames_ahead)) {
            removed = pending_ticks.front();
            pending_ticks.pop_front();
            waited = true;
        }
        if (waited) {
            draw_scheduler.Wait(removed);
        }
    }
    return frame;
}

// Clears a frame to transparent black and leaves it in General, the layout the present blit
// expects. The recording goes on the present scheduler or the drawing scheduler, whichever matches
// the calling thread.
Frame* Presenter::PrepareBlankFrame(bool present_thread) {
    Frame* frame = GetRenderFrame();
    frame->generated_count = 0;
    Scheduler& scheduler = present_thread ? present_scheduler : draw_scheduler;
    scheduler.EndRendering();
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    Barrier(cmd, ImageBarrier(frame->image, vk::ImageLayout::eUndefined,
                              vk::ImageLayout::eColorAttachmentOptimal,
                              vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                              vk::AccessFlagBits2::eColorAttachmentRead,
                              vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                              vk::AccessFlagBits2::eColorAttachmentWrite));
    const vk::RenderingAttachmentInfo attachment{
        .imageView = frame->image_view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eClear,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{.color = vk::ClearColorValue{std::array{0.f, 0.f, 0.f, 0.f}}},
    };
    cmd.beginRendering(vk::RenderingInfo{
        .renderArea = {{0, 0}, {frame->width, frame->height}},
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &attachment,
    });
    cmd.endRendering();
    Barrier(cmd, ImageBarrier(frame->image, vk::ImageLayout::eColorAttachmentOptimal,
                              vk::ImageLayout::eGeneral,
                              vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                              vk::AccessFlagBits2::eColorAttachmentWrite,
                              vk::PipelineStageFlagBits2::eFragmentShader,
                              vk::AccessFlagBits2::eShaderRead));
    frame->ready_semaphore = scheduler.GetMasterSemaphore()->Handle();
    frame->ready_tick = scheduler.CurrentTick();
    SubmitInfo info{};
    scheduler.Flush(info);
    return frame;
}

// Shows the most recently given-back frame again, or returns null before any frame has been
// presented. The frame is not taken from free_queue, so Present must be called with reused set.
// The fence wait makes the earlier presentation finish before the new ready tick is taken from the
// flip scheduler.
Frame* Presenter::PrepareLastFrame() {
    Frame* frame = last_submit_frame;
    if (frame == nullptr) {
        return nullptr;
    }
    WaitFence(instance.GetDevice(), frame->present_done);
    flip_scheduler.EndRendering();
    const vk::CommandBuffer cmd = flip_scheduler.CommandBuffer();
    // Frame images rest in GENERAL between the presenter's steps.
    Barrier(cmd, ImageBarrier(frame->image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                              vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                              vk::AccessFlagBits2::eColorAttachmentRead,
                              vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                              vk::AccessFlagBits2::eColorAttachmentWrite));
    frame->ready_semaphore = flip_scheduler.GetMasterSemaphore()->Handle();
    frame->ready_tick = flip_scheduler.CurrentTick();
    SubmitInfo info{};
    flip_scheduler.Flush(info);
    return frame;
}

// ---- Presentation ----

void Presenter::Present(Frame* frame, bool reused, bool measured) {
    // Records the frame as the one to repeat, returns it to the queue and wakes one thread waiting
    // in GetRenderFrame.
    const auto give_back = [&] {
        last_submit_frame = frame;
        {
            std::scoped_lock lock{free_mutex};
            free_queue.push_back(frame);
        }
        free_cv.notify_one();
    };
    // VT_SKIP_PRESENT=1 (for measurements): frames are prepared but never shown, as when
    // the window has no area.
    static const bool skip_present = [] {
        const char* value = std::getenv("VT_SKIP_PRESENT");
        return value != nullptr && value[0] == '1';
    }();
    // With no window area the frame is returned unshown. Its fence was waited in GetRenderFrame
    // and not reset, so the next wait on it returns at once.
    const s32 window_width = skip_present ? 0 : window.GetWidth();
    const s32 window_height = skip_present ? 0 : window.GetHeight();
    if (window_width == 0 || window_height == 0) {
        if (!reused) {
            give_back();
        }
        return;
    }
    // The swapchain is matched to the window before any image is acquired.
    if (static_cast<u32>(window_width) != swapchain.GetWidth() ||
        static_cast<u32>(window_height) != swapchain.GetHeight()) {
        swapchain.Recreate(static_cast<u32>(window_width), static_cast<u32>(window_height));
    }
    const s64 now = SteadyNs();
    present_offsets.clear();
    u32 count = 0;
    // A reused frame shows no generated images and does not move the flip timing.
    if (!reused) {
        count = frame->generated_count;
        if (measured) {
            // Milliseconds since the previous measured flip. For example, 33,300,000 ns gives a
            // gap of 33.3.
            const f64 gap = static_cast<f64>(now - last_flip_time) / 1'000'000.0;
            flip_interval_ms.exchange(NextFlipInterval(flip_interval_ms.load(), gap));
            last_flip_time = now;
        }
    }
    const auto free_empty = [&] {
        std::scoped_lock lock{free_mutex};
        return free_queue.empty();
    };
    // Generated images are shown only while another frame is free. When none is, the game is
    // waiting for one, and the real frame goes out without pacing delays.
    if (count > 0 && !free_empty()) {
        // The interval is split into count+1 equal slots. For example, 33.3 ms with three images
        // gives a step of 8.3 ms: images at 0, 8.3 and 16.7 ms and the real frame at 25 ms. With
        // one image the step is 16.7 ms.
        const s64 step =
            static_cast<s64>(flip_interval_ms.load() / static_cast<f64>(count + 1) * 1'000'000.0);
        u32 shown = 0;
        for (u32 i = 0; i < count; ++i) {
            // The first generated image goes out at once. Later ones wait for their slot, and the
            // loop stops early once no frame is free.
            if (i > 0) {
                if (free_empty()) {
                    break;
                }
                WaitUntil(now + step * i);
            }
            const s64 start = SteadyNs() - now;
            PresentImage(frame, frame->generated[i].image, false);
            // Start and end of each presentation in nanoseconds from now.
            present_offsets.push_back({start, SteadyNs() - now});
            ++shown;
        }
        // Holds the real frame until its slot after the shown generated images, unless the game is
        // now waiting for a frame.
        if (!free_empty()) {
            WaitUntil(now + step * shown);
        }
    }
    const s64 start = SteadyNs() - now;
    PresentImage(frame, frame->image, true);
    present_offsets.push_back({start, SteadyNs() - now});
    // A reused frame was never taken from the queue, so it is not given back.
    if (reused) {
        return;
    }
    give_back();
}

// Returns false when no swapchain image can be acquired even after one recreate. Only the real
// image (real true) is tied to the frame's fence, so the fence signals after the frame's final
// presentation.
bool Presenter::PresentImage(Frame* frame, vk::Image image, bool real) {
    if (!swapchain.AcquireNextImage()) {
        swapchain.Recreate(static_cast<u32>(window.GetWidth()),
                           static_cast<u32>(window.GetHeight()));
        if (!swapchain.AcquireNextImage()) {
            LOG_WARNING(kLog, "Skipping frame!");
            // An empty submission carrying the fence keeps the frame's fence from staying
            // unsignalled, which would block GetRenderFrame forever.
            if (real) {
                // The frame stays free to take, but only once the generated images already
                // submitted from it have been shown: an empty submission signals its fence
                // after them.
                const vk::Result reset = instance.GetDevice().resetFences(frame->present_done);
                ASSERT_MSG(reset == vk::Result::eSuccess,
                           "Unexpected error resetting present done fence: {}", ResultName(reset));
                SubmitInfo info{};
                info.fence = frame->present_done;
                present_scheduler.Flush(info);
            }
            return false;
        }
    }
    const vk::Device device = instance.GetDevice();
    if (real) {
        const vk::Result result = device.resetFences(frame->present_done);
        ASSERT_MSG(result == vk::Result::eSuccess,
                   "Unexpected error resetting present done fence: {}", ResultName(result));
    }
    const vk::Image swap_image = swapchain.GetImage();
    const vk::CommandBuffer cmd = present_scheduler.CommandBuffer();
    const bool markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled() && IsDebugUtilsEnabled();
    if (markers) {
        cmd.beginDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{.pLabelName = "Present"});
    }
    // Each presentation feeds the current extent back, so frames prepared later take the window's
    // size.
    const vk::Extent2D extent = swapchain.GetExtent();
    SetExpectedGameSize(static_cast<s32>(extent.width), static_cast<s32>(extent.height));

    // The swapchain image starts from Undefined because it is cleared and overwritten. The source
    // leaves General for transfer reads after all earlier writes.
    const std::array pre{
        ImageBarrier(swap_image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                     vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eNone,
                     vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite),
        ImageBarrier(image, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal,
                     vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eColorAttachmentWrite | vk::AccessFlagBits2::eShaderWrite,
                     vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead),
    };
    cmd.pipelineBarrier2(vk::DependencyInfo{.dependencyFlags = vk::DependencyFlagBits::eByRegion,
                                            .imageMemoryBarrierCount = 2,
                                            .pImageMemoryBarriers = pre.data()});
    // Opaque black fills the bars that MakeImageBlitFit leaves around the picture.
    cmd.clearColorImage(swap_image, vk::ImageLayout::eTransferDstOptimal,
                        vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 1.0f}},
                        vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
    // The clear and the blit both write the swapchain image, so the blit's writes must follow the
    // clear's.
    const vk::MemoryBarrier2 clear_done{.srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
                                        .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                        .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
                                        .dstAccessMask = vk::AccessFlagBits2::eTransferWrite};
    cmd.pipelineBarrier2(vk::DependencyInfo{.dependencyFlags = vk::DependencyFlagBits::eByRegion,
                                            .memoryBarrierCount = 1,
                                            .pMemoryBarriers = &clear_done});
    cmd.blitImage(image, vk::ImageLayout::eTransferSrcOptimal, swap_image,
                  vk::ImageLayout::eTransferDstOptimal,
                  MakeImageBlitFit(frame->width, frame->height, extent.width, extent.height),
                  vk::Filter::eLinear);
    // The in-game menu draws over the picture (never holding the submission lock here: the
    // menu takes its own lock, then that one).
    VtOverlay::NotePresent();
    const bool visible = VtOverlay::Visible();
    // The swapchain image goes to colour attachment when the overlay draws, otherwise straight to
    // present. The source returns to General for the presenter's next step.
    const std::array post{
        ImageBarrier(swap_image, vk::ImageLayout::eTransferDstOptimal,
                     visible ? vk::ImageLayout::eColorAttachmentOptimal
                             : vk::ImageLayout::ePresentSrcKHR,
                     vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                     vk::PipelineStageFlagBits2::eAllCommands,
                     visible ? vk::AccessFlagBits2::eColorAttachmentRead |
                                   vk::AccessFlagBits2::eColorAttachmentWrite
                             : vk::AccessFlagBits2::eNone),
        ImageBarrier(image, vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral,
                     vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead,
                     vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eColorAttachmentWrite),
    };
    cmd.pipelineBarrier2(vk::DependencyInfo{.dependencyFlags = vk::DependencyFlagBits::eByRegion,
                                            .imageMemoryBarrierCount = 2,
                                            .pImageMemoryBarriers = post.data()});
    if (visible) {
        VtOverlay::Render(cmd, swapchain.GetImageView(), extent,
                          swapchain.GetHDR() ? SURFACE_FORMAT_HDR.format
                                             : swapchain.GetSurfaceFormat().format);
        // After the overlay draws, the swapchain image still needs the move to the present layout.
        Barrier(cmd,
                ImageBarrier(swap_image, vk::ImageLayout::eColorAttachmentOptimal,
                             vk::ImageLayout::ePresentSrcKHR,
                             vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                             vk::AccessFlagBits2::eColorAttachmentWrite,
                             vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eNone));
    }
    if (markers) {
        cmd.endDebugUtilsLabelEXT();
    }
    // Waits for the acquired image and the frame's ready tick, then signals the semaphore the
    // swapchain presents on. The fence is attached only for the real image.
    SubmitInfo info{};
    info.AddWait(swapchain.GetImageAcquiredSemaphore(), 1);
    info.AddWait(frame->ready_semaphore, frame->ready_tick);
    info.AddSignal(swapchain.GetPresentReadySemaphore(), 1);
    if (real) {
        info.fence = frame->present_done;
    }
    present_scheduler.Flush(info);
    {
        // The present runs under the scheduler's submission lock. A failed present recreates the
        // swapchain only when the window has an area.
        std::scoped_lock lock{Scheduler::submit_mutex};
        if (!swapchain.Present() && window.GetWidth() != 0 && window.GetHeight() != 0) {
            swapchain.Recreate(static_cast<u32>(window.GetWidth()),
                               static_cast<u32>(window.GetHeight()));
        }
    }
    return true;
}

} // namespace Vulkan
