#pragma once

// Camera motion. The game never says where its camera is, so this object finds it in the
// constant data the game binds while it draws (its 864-byte scene block, the combined camera
// matrix of the G-buffer pass, a view and projection pair of a related title with a GPU-written
// copy, or the constants of the game's own velocity pass), keeps the current and previous camera,
// and records the compute pass that turns scene depth and the two cameras into motion vectors
// (in pixels, pointing from a pixel to where its surface was in the previous frame) and a hair
// mask, with object motion folded in. With VT_DEBUG_MOTION it also draws a diagnostic view into
// the display image at each display pass.
//
// Threads: the rasterizer calls every hook from its recording side, one call at a time; the
// upscaler records the motion pass on the same side. Only the shown yaw (vk_camera_yaw.h) is
// read elsewhere.

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_rasterizer_services.h"

namespace VideoCore {
class Buffer;
}

namespace Vulkan {

class Instance;
class ObjectMotion;
class Runtime;
class Scheduler;

class CameraMotion final : public CameraHooks {
public:
    using Row = std::array<f32, 4>;

    /// The motion pass's push constants (116 bytes).
    struct Constants {
        std::array<Row, 3> reproject;
        Row proj;
        Row prev_proj;
        std::array<f32, 2> size;
        std::array<f32, 2> jitter;
        std::array<f32, 2> previous_jitter;
        u32 mode; ///< 0 camera, 1 camera and objects, 2 velocity-pass constants, 3 zero motion
        u32 gpu_camera;
        f32 hair_strength;
    };
    static_assert(sizeof(Constants) == 116);

    /// What the TAA needs of the depth: the current and previous projection and the third row of
    /// the reprojection matrix.
    struct DepthParameters {
        Row projection;
        Row previous_projection;
        Row reproject_z;
    };

    /// The largest display image the debug overlay draws into.
    static constexpr u32 OverlayMaxWidth = 3840;
    static constexpr u32 OverlayMaxHeight = 2160;
    static constexpr u64 DebugFrameBytes = u64{OverlayMaxWidth} * OverlayMaxHeight * 4;

    CameraMotion(const Instance& instance, Scheduler& scheduler,
                 VideoCore::RasterTextureCache& texture_cache, Runtime& runtime,
                 ObjectMotion* object_motion);
    ~CameraMotion() override;

    CameraMotion(const CameraMotion&) = delete;
    CameraMotion& operator=(const CameraMotion&) = delete;

    // Hooks of the rasterizer.
    bool Enabled() const override;
    bool WantsGpuCamera() const override {
        return Enabled() && !found_this_frame;
    }
    void OnGBufferPass(VideoCore::ImageId depth) override {
        gbuffer_depth = depth;
    }
    void OnDisplayPass(VideoCore::ImageId display) override;
    bool IsVelocityShader(u64 hash) const override;
    void OnVelocityConstants(const f32* data, u32 count) override;
    void OnConstants(const f32* data) override;
    void OnKv8Constants(const f32* data, u32 count, const f32* viewport) override;
    void OnVextralConstants(const f32* data, u32 count, u32 width, u32 height) override;
    void CaptureGpuCamera(vk::CommandBuffer cmd, vk::Buffer buffer, u64 offset) override;

    // Queries of the upscaler.
    /// Radians; 1.0 before any camera.
    f32 VerticalFov() const;
    /// 0.1 before any camera.
    f32 Near() const;
    DepthParameters TaaDepthParameters() const;
    /// The object-motion image's view when object motion or the hair mask is on; else null.
    vk::ImageView ObjectMotionView() const;
    /// The object-motion image when, besides, it has this size and holds this frame's motion.
    vk::Image ObjectMotionImage(u32 width, u32 height) const;
    bool HairMaskEnabled() const;
    /// 0 before the first GPU capture, else slot * 2 + 1.
    u32 GpuCameraBits() const {
        return gpu_camera_active ? gpu_camera_slot * 2 + 1 : 0;
    }
    vk::DescriptorBufferInfo CameraBufferInfo() const;
    /// Previous view times the current inverse view: maps a current view-space point (x, y, z, 1)
    /// to previous view space.
    std::array<Row, 3> ReprojectionMatrix() const;

    /// Records the motion pass: depth (readable by compute shaders) in, motion (two 16-bit
    /// floats) and hair (one 8-bit unorm) out, both already in the General layout.
    void RecordMotion(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView motion,
                      vk::ImageView hair, u32 width, u32 height);
    /// The dispatch of the motion pass alone, with the given constants and object-motion view
    /// (RecordMotion's last step).
    void RecordPass(vk::CommandBuffer cmd, const Constants& constants, vk::ImageView depth,
                    vk::ImageView object, vk::ImageView motion, vk::ImageView hair, u32 width,
                    u32 height) const;
    /// The constants RecordMotion pushes for this size and object-motion validity.
    Constants MotionConstants(u32 width, u32 height, bool object_motion_valid) const;

    bool DebugOverlay() const {
        return debug_overlay;
    }
    bool VelocityValid() const {
        return velocity_valid;
    }
    const std::vector<u64>& VelocityShaders() const {
        return velocity_shaders;
    }

    /// The overlay's view from the runtime's mask of disabled optimizations (bits 20 to 23).
    static u32 OverlayView(u64 mask);

private:
    struct PassPipeline {
        vk::DescriptorSetLayout set_layout{};
        vk::PipelineLayout layout{};
        vk::Pipeline pipeline{};
    };

    struct Binding {
        u32 binding;
        vk::DescriptorType type;
    };

    PassPipeline CreatePipeline(std::span<const Binding> bindings, std::span<const u32> code);
    void DestroyPipeline(PassPipeline& pass);
    /// Moves the current camera to the previous one.
    void Shift();
    void Overlay(VideoCore::ImageId display);

    std::unique_ptr<VideoCore::Buffer> camera_buffer;
    u32 gpu_camera_slot = 0;
    bool gpu_camera_active = false;
    const Instance& instance;
    Scheduler& scheduler;
    VideoCore::RasterTextureCache& texture_cache;
    Runtime& runtime;
    bool debug_overlay = false;
    bool enabled = false;
    PassPipeline motion_pipeline;
    ObjectMotion* object_motion = nullptr;
    std::vector<u64> velocity_shaders;
    std::array<Row, 3> velocity_reproject{};
    Row velocity_unproject{};
    std::array<f32, 2> velocity_depth{};
    bool velocity_valid = false;
    PassPipeline debug_pipeline;
    std::array<std::unique_ptr<VideoCore::Buffer>, 2> debug_frames;
    u32 debug_frame_index = 0;
};

} // namespace Vulkan
