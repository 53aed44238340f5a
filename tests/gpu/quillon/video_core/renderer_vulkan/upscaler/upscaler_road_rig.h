// A rasterizer with the host's camera and object motion and the temporal upscaler on lavapipe,
// with one scene colour, depth and display buffer, and the rasterizer's hook order of a frame.
// Shared by the upscaler road tests.

#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/shim/settings/vt_settings.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/host_passes/pass_harness.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace UpscalerRoadTest {

constexpr u32 W = 48;
constexpr u32 H = 24;

/// Settings of a test, put back afterwards: an upscaler, no sharpening, jitter on or off.
struct SettingsScope {
    explicit SettingsScope(u32 upscaler = 1, bool jitter = true) {
        VtSettings::Reset();
        auto& settings = VtSettings::Get();
        settings.upscaler.store(upscaler);
        settings.sharpen.store(false);
        settings.jitter.store(jitter);
    }
    ~SettingsScope() {
        VtSettings::Reset();
    }
};

/// Float to half, rounding to nearest (values below the normal range become 0, above it inf).
inline u16 ToHalf(f32 v) {
    u32 bits;
    std::memcpy(&bits, &v, 4);
    const u32 sign = (bits >> 16) & 0x8000;
    const s32 exponent = static_cast<s32>((bits >> 23) & 0xFF) - 127 + 15;
    if (exponent <= 0) {
        return static_cast<u16>(sign);
    }
    if (exponent >= 31) {
        return static_cast<u16>(sign | 0x7C00);
    }
    u32 half = sign | (static_cast<u32>(exponent) << 10) | ((bits >> 13) & 0x3FF);
    if ((bits & 0x1000) != 0) {
        ++half;
    }
    return static_cast<u16>(half);
}

/// A rasterizer rig with the host's camera and object motion, scene targets and the temporal
/// upscaler.
inline RasterTest::RigOptions UpscalerRigOptions() {
    RasterTest::RigOptions o;
    o.motion = true;
    o.scene_targets = true;
    o.upscaler_factory = &Vulkan::MakeTemporalUpscaler;
    return o;
}

/// A colour or depth render target of the rig's texture cache at a guest address.
inline VideoCore::ImageId MakeTarget(RasterTest::RasterRig& rig, vk::Format format, u64 address,
                                     u32 width, u32 height, bool is_depth) {
    VideoCore::ImageDesc desc{};
    desc.info.pixel_format = format;
    desc.info.width = width;
    desc.info.height = height;
    desc.info.guest_address = address;
    desc.info.num_bits =
        format == vk::Format::eR16G16B16A16Sfloat || format == vk::Format::eD32SfloatS8Uint ? 64
                                                                                            : 32;
    desc.info.properties.depth_format = is_depth;
    desc.kind = is_depth ? VideoCore::ImageDesc::DepthTarget : VideoCore::ImageDesc::ColorTarget;
    return rig.textures->Create(desc);
}

/// Uploads `bytes` into the whole of the image's level 0 through the runtime (so that its layout
/// record stays true; a write, so proxies of it are dropped).
inline void UploadTarget(RasterTest::RasterRig& rig, VideoCore::ImageId id, const void* bytes,
                         u64 size, vk::ImageAspectFlags aspect) {
    VkTest::HostBuffer staging{rig.instance, size};
    std::memcpy(staging.Data(), bytes, size);
    rig.Gpu([&] {
        VideoCore::Image& image = rig.textures->GetImage(id);
        rig.runtime->Transit(image, vk::ImageLayout::eTransferDstOptimal,
                             vk::PipelineStageFlagBits2::eCopy,
                             vk::AccessFlagBits2::eTransferWrite);
        rig.runtime->FlushBarriers();
        const vk::BufferImageCopy region{.imageSubresource = {aspect, 0, 0, 1},
                                         .imageExtent = {image.info.width, image.info.height, 1}};
        rig.scheduler->CommandBuffer().copyBufferToImage(staging.buffer, image.backing->image.image,
                                                         vk::ImageLayout::eTransferDstOptimal,
                                                         region);
    });
    rig.Finish();
}

/// Records a copy of level 0 of an image that sits in the General layout into `buffer`, after
/// a barrier from any earlier write.
inline void RecordGeneralReadback(vk::CommandBuffer cmd, vk::Image image, u32 w, u32 h,
                                  vk::ImageAspectFlags aspect, vk::Buffer buffer) {
    const vk::ImageMemoryBarrier2 b{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                    .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                    .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
                                    .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
                                    .oldLayout = vk::ImageLayout::eGeneral,
                                    .newLayout = vk::ImageLayout::eGeneral,
                                    .image = image,
                                    .subresourceRange = {aspect, 0, 1, 0, 1}};
    cmd.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
    cmd.copyImageToBuffer(
        image, vk::ImageLayout::eGeneral, buffer,
        vk::BufferImageCopy{.imageSubresource = {aspect, 0, 0, 1}, .imageExtent = {w, h, 1}});
}

/// A level-0 copy of an image that sits in the General layout (w x h texels of
/// `bytes_per_pixel` each), read back after ending any open rendering.
inline std::vector<u8> ReadGeneral(RasterTest::RasterRig& rig, vk::Image image, u32 w, u32 h,
                                   u32 bytes_per_pixel, vk::ImageAspectFlags aspect) {
    RasterTest::Readback readback{rig.instance, u64{w} * h * bytes_per_pixel};
    rig.Gpu([&] {
        rig.scheduler->EndRendering();
        RecordGeneralReadback(rig.scheduler->CommandBuffer(), image, w, h, aspect, readback.buffer);
    });
    rig.Finish();
    return std::vector<u8>(readback.Data(), readback.Data() + readback.size);
}

/// A bilinear stretch (clamped at the edges) of a w x h rgba picture to out_w x out_h; alpha 1.
inline std::vector<f32> Stretch(const std::vector<f32>& low, u32 w, u32 h, u32 out_w, u32 out_h) {
    std::vector<f32> out(out_w * out_h * 4, 1.0f);
    for (u32 y = 0; y < out_h; ++y) {
        for (u32 x = 0; x < out_w; ++x) {
            const f32 u = (static_cast<f32>(x) + 0.5f) * w / out_w - 0.5f;
            const f32 v = (static_cast<f32>(y) + 0.5f) * h / out_h - 0.5f;
            const s32 bx = static_cast<s32>(std::floor(u));
            const s32 by = static_cast<s32>(std::floor(v));
            const f32 fx = u - static_cast<f32>(bx);
            const f32 fy = v - static_cast<f32>(by);
            const auto at = [&](s32 px, s32 py, u32 c) {
                px = std::clamp<s32>(px, 0, static_cast<s32>(w) - 1);
                py = std::clamp<s32>(py, 0, static_cast<s32>(h) - 1);
                return low[(py * w + px) * 4 + c];
            };
            for (u32 c = 0; c < 3; ++c) {
                out[(y * out_w + x) * 4 + c] =
                    (at(bx, by, c) * (1 - fx) + at(bx + 1, by, c) * fx) * (1 - fy) +
                    (at(bx, by + 1, c) * (1 - fx) + at(bx + 1, by + 1, c) * fx) * fy;
            }
        }
    }
    return out;
}

/// The frame boundary as the rasterizer calls it at a display draw; true where the upscaler saw
/// a change (its history and the motion histories are reset).
inline bool FrameBoundary(RasterTest::RasterRig& rig, Vulkan::TemporalUpscaler* upscaler,
                          Vulkan::CameraMotion* camera, Vulkan::ObjectMotionHooks* objects,
                          VideoCore::ImageId display) {
    bool changed = false;
    rig.Gpu([&] {
        upscaler->OnDisplayPass();
        camera->OnDisplayPass(display);
        changed = upscaler->OnFrameStart();
        if (changed) {
            objects->NextHistoryFrame();
            objects->NextHistoryFrame();
            camera->current.valid = false;
            camera->previous.valid = false;
        }
        camera->previous_jitter = camera->jitter;
        camera->jitter = upscaler->jitter;
        objects->OnFrameStart();
    });
    return changed;
}

/// A rasterizer with the host's motion and upscaler, one scene colour, depth and display buffer.
struct Road {
    RasterTest::RasterRig rig;
    Vulkan::TemporalUpscaler* upscaler = nullptr;
    Vulkan::CameraMotion* camera = nullptr;
    Vulkan::ObjectMotionHooks* objects = nullptr;
    VideoCore::ImageId color{};
    VideoCore::ImageId depth{};
    VideoCore::ImageId display{};
    std::vector<f32> scene; ///< the colour uploaded each frame (rgba)

    Road() : rig{UpscalerRigOptions()} {
        upscaler = dynamic_cast<Vulkan::TemporalUpscaler*>(rig.Raster().GetUpscaler());
        camera = dynamic_cast<Vulkan::CameraMotion*>(rig.Raster().GetCamera());
        objects = rig.Raster().GetObjectMotion();
        color = MakeImage(vk::Format::eR16G16B16A16Sfloat, 0x100000, false);
        depth = MakeImage(vk::Format::eD32Sfloat, 0x200000, true);
        display = MakeImage(vk::Format::eR8G8B8A8Unorm, 0x300000, false);
        scene.resize(W * H * 4);
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                f32* p = &scene[(y * W + x) * 4];
                // A high-frequency HDR pattern with a distinct alpha per pixel.
                p[0] = ((x + y) % 2) * 2.0f;
                p[1] = static_cast<f32>(x % 5) * 0.25f;
                p[2] = static_cast<f32>(y % 3) * 0.5f;
                p[3] = static_cast<f32>((x * 3 + y) % 16) / 16.0f;
            }
        }
    }

    VideoCore::ImageId MakeImage(vk::Format format, u64 address, bool is_depth) {
        return MakeTarget(rig, format, address, W, H, is_depth);
    }

    /// Uploads `bytes` into the image through the runtime (so that its layout record stays true).
    void Upload(VideoCore::ImageId id, const void* bytes, u64 size, vk::ImageAspectFlags aspect) {
        UploadTarget(rig, id, bytes, size, aspect);
    }

    /// A flat depth over the whole scene.
    void UploadFlatDepth() {
        const std::vector<f32> values(W * H, 0.98f);
        Upload(depth, values.data(), values.size() * 4, vk::ImageAspectFlagBits::eDepth);
    }

    void UploadScene() {
        UploadColor(scene);
    }

    void UploadColor(const std::vector<f32>& rgba) {
        std::vector<u16> halves(rgba.size());
        for (std::size_t i = 0; i < rgba.size(); ++i) {
            halves[i] = ToHalf(rgba[i]);
        }
        Upload(color, halves.data(), halves.size() * 2, vk::ImageAspectFlagBits::eColor);
    }

    std::vector<f32> ReadScene() {
        VideoCore::Image& image = rig.textures->GetImage(color);
        RasterTest::Readback readback{rig.instance, u64{W} * H * 8};
        rig.Gpu([&] {
            rig.runtime->Transit(image, vk::ImageLayout::eTransferSrcOptimal,
                                 vk::PipelineStageFlagBits2::eCopy,
                                 vk::AccessFlagBits2::eTransferRead);
            rig.runtime->FlushBarriers();
            RasterTest::RecordImageReadback(rig.scheduler->CommandBuffer(), image,
                                            vk::ImageLayout::eTransferSrcOptimal, readback);
        });
        rig.Finish();
        std::vector<u8> bytes(readback.Data(), readback.Data() + readback.size);
        return PassTest::HalvesToFloats(bytes);
    }

    /// A static camera looking down +z (device depth 1 - 0.1 / z).
    static Vulkan::CameraHooks::CameraState StaticCamera() {
        Vulkan::CameraHooks::CameraState s;
        s.view = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        s.inverse_view = s.view;
        s.projection = {1.2f, 2.1f, 1.0f, -0.1f};
        s.valid = true;
        return s;
    }

    /// The frame boundary as the rasterizer calls it at a display draw; true where the upscaler
    /// saw a change (its history and the motion histories are reset).
    bool FrameBoundary() {
        return UpscalerRoadTest::FrameBoundary(rig, upscaler, camera, objects, display);
    }

    /// The scene draws' hooks: the G-buffer pass finds the camera, the scene colour is drawn,
    /// then a blended draw and a composite over it.
    void SceneDraws() {
        rig.Gpu([&] {
            camera->OnGBufferPass(depth);
            camera->previous = camera->current.valid ? camera->current : StaticCamera();
            camera->current = StaticCamera();
            upscaler->OnColorTarget(color);
            upscaler->OnSceneColor(color);
            upscaler->OnBlendedSceneDraw();
            upscaler->OnSceneComposite();
        });
    }

    void ScenePoint(u64 hash) {
        rig.Gpu([&] { upscaler->OnDispatch(hash); });
        rig.Finish();
    }

    /// One whole frame in the rasterizer's hook order, ending at the scene point.
    void Frame() {
        FrameBoundary();
        UploadScene();
        SceneDraws();
        ScenePoint(upscaler->upscale_before_cs);
    }
};

} // namespace UpscalerRoadTest
