#pragma once

// The frame generator: up to three extra frames that the presenter shows between two real
// frames, made by DLSS Frame Generation (through the DLSS wrapper) or by FSR 3.1 frame
// interpolation (through the FSR 3.1.6 frame-generation context). Both need, besides the finished
// frame, the scene's depth and motion vectors at the render size: the generator owns two input
// images that the upscaler fills at the scene point of every frame. When the game's picture
// before its UI is captured, the UI stays out of the interpolation and is pasted back afterwards.
//
// Threads: the captures run on the rasterizer's recording side, `Hudless` and `Generate` on the
// presentation side; the callers run them one after another in GPU command order, so the object
// takes no lock. Settings are read and written through their atomic fields.

#include <array>
#include <deque>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"

struct FfxVkFsr3_3_1_6FrameGenerationContext;

namespace Vulkan {

class Instance;
class Scheduler;

/// What the generator needs of DLSS Frame Generation. The DLSS wrapper provides it in the
/// product; tests hand in their own.
class FrameGenDlss {
public:
    struct Resource {
        VkImage image = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkFormat format = VK_FORMAT_UNDEFINED;
        VkImageAspectFlags aspect = 0;
        u32 width = 0;
        u32 height = 0;
    };
    struct Desc {
        u32 width = 0;
        u32 height = 0;
        VkFormat backbuffer_format = VK_FORMAT_UNDEFINED;
        u32 internal_width = 0;
        u32 internal_height = 0;
        bool operator==(const Desc&) const = default;
    };
    struct Frame {
        Resource backbuffer;
        Resource depth;
        Resource motion;
        Resource output;
        Resource hudless; ///< all zero when the UI is not kept out
        f32 jitter_x = 0.0f;
        f32 jitter_y = 0.0f;
        f32 near_plane = 0.0f;
        f32 far_plane = 0.0f;
        f32 fov = 0.0f;
        bool depth_inverted = false;
        bool reset = false;
        u32 count = 1;
        u32 index = 1; ///< 1-based
    };

    virtual ~FrameGenDlss() = default;
    virtual bool Available() const = 0;
    virtual s32 FrameGenMaxCount() const = 0;
    virtual bool HasFrameGen(const Desc& desc) const = 0;
    virtual bool CreateFrameGen(VkCommandBuffer cmd, const Desc& desc) = 0;
    virtual bool EvaluateFrameGen(VkCommandBuffer cmd, const Frame& frame) = 0;
    virtual void ReleaseFrameGen() = 0;
};

/// The DLSS wrapper's frame generation, or null when there is no DLSS wrapper.
FrameGenDlss* ProductFrameGenDlss();

class FrameGenerator {
public:
    /// One generated-frame target, owned by the presenter.
    struct Output {
        vk::Image image{};
        vk::ImageView view{};
    };
    /// An FSR frame and the scheduler tick whose completion frees its resources.
    struct Pending {
        u64 frame_id = 0;
        u64 tick = 0;
    };
    /// A view of the hudless image in one format.
    struct HudlessView {
        vk::Format format{};
        vk::ImageView view{};
    };

    /// `dlss` is the DLSS wrapper's frame generation (not owned; null: no DLSS wrapper).
    FrameGenerator(const Instance& instance, Scheduler& scheduler,
                   FrameGenDlss* dlss = ProductFrameGenDlss());
    ~FrameGenerator();

    FrameGenerator(const FrameGenerator&) = delete;
    FrameGenerator& operator=(const FrameGenerator&) = delete;

    /// `frame_gen` is not 0.
    bool Wanted() const;
    /// Copies the scene depth (a view in layout GENERAL, readable by compute) into the depth
    /// input and returns the motion input's view for the caller's motion pass (none when frame
    /// generation is off or the arguments are empty).
    vk::ImageView BeginCapture(vk::CommandBuffer cmd, vk::ImageView depth_view, u32 width,
                               u32 height);
    void EndCapture(vk::CommandBuffer cmd, std::array<f32, 2> jitter, bool camera_valid);
    /// Copies the picture before the UI (source in transfer-source layout).
    void CaptureHudless(vk::CommandBuffer cmd, vk::Image source, vk::Format format, u32 width,
                        u32 height);
    /// This frame's picture before the UI in `format` (alpha read as one), or none.
    vk::ImageView Hudless(vk::Format format, vk::Extent2D& extent);
    /// Generates frames into `outputs` (the real and hudless frames in layout GENERAL) and returns
    /// how many (0 to 3).
    u32 Generate(vk::CommandBuffer cmd, vk::Image image, vk::ImageView view,
                 vk::ImageUsageFlags usage, vk::Image hudless_image, vk::ImageView hudless_view,
                 u32 width, u32 height, std::span<const Output> outputs);
    /// In place of `Generate` for a frame that gets no generated frames: drops this frame's
    /// captures, so that the next frame needs its own, and starts a new history, so that the
    /// next generation does not interpolate from the frames before this one.
    void SkipFrame();

    /// The frame time passed to FSR for the time since the previous generation: 16.6 ms unless
    /// it lies strictly between 0 and 200 ms.
    static f32 FrameTimeMs(s64 elapsed_ns);

    // State for tests and diagnostics.
    bool ResetPending() const {
        return reset;
    }
    bool HasFsrContext() const {
        return fsr_context != nullptr;
    }
    std::size_t PendingFrames() const {
        return pending.size();
    }
    vk::Image DepthInput() const {
        return depth_input.image;
    }
    vk::Image MotionInput() const {
        return motion_input.image;
    }
    std::size_t HudlessViews() const {
        return hudless_views.size();
    }

private:
    void CreatePipeline();
    void EnsureInputs(u32 width, u32 height);
    void DumpIfRequested(vk::CommandBuffer cmd, vk::Image image, u32 width, u32 height,
                         const char* name);
    void ComposeUi(vk::CommandBuffer cmd, vk::ImageView real_view, vk::ImageView hudless_view,
                   const Output& target, u32 width, u32 height);
    u32 GenerateDlss(vk::CommandBuffer cmd, vk::Image image, vk::ImageView view,
                     vk::Image hudless_image, vk::ImageView hudless_view, u32 width, u32 height,
                     std::span<const Output> outputs, u32 count);
    u32 GenerateFsr3(vk::CommandBuffer cmd, vk::Image image, vk::ImageUsageFlags usage, u32 width,
                     u32 height, const Output& output, f32 frame_time);
    void DestroyFsr3();
    void Fail(u32 mode, const char* reason);
    void DestroyHudless();

    struct Pass {
        vk::DescriptorSetLayout set_layout{};
        vk::PipelineLayout layout{};
        vk::Pipeline pipeline{};
    };

    const Instance& instance;
    Scheduler& scheduler;
    FrameGenDlss* dlss;
    VideoCore::UniqueImage depth_input;
    VideoCore::UniqueImage motion_input;
    vk::ImageView depth_input_view{};
    vk::ImageView motion_input_view{};
    u32 input_width = 0;
    u32 input_height = 0;
    Pass input_pass;
    Pass compose_pass;
    VideoCore::UniqueImage hudless_image;
    vk::Format hudless_format{};
    u32 hudless_width = 0;
    u32 hudless_height = 0;
    std::vector<HudlessView> hudless_views;
    bool hudless_captured = false;
    bool inputs_captured = false;
    std::array<f32, 2> jitter{};
    bool reset = true;
    s32 last_mode = 0;
    bool ui_kept_out = false;
    bool depth_inverted = false;
    s64 last_time = 0;
    FfxVkFsr3_3_1_6FrameGenerationContext* fsr_context = nullptr;
    u32 fsr_output_width = 0;
    u32 fsr_output_height = 0;
    std::array<u32, 2> fsr_input_size{};
    u64 frame_counter = 0;
    std::deque<Pending> pending;
};

} // namespace Vulkan
