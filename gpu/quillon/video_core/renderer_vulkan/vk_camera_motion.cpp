/*
 * Recovers the game's camera each frame from constant data and turns it into camera motion vectors
 * on the GPU. Several recognizers (OnConstants, OnKv8Constants, OnVextralConstants,
 * CaptureGpuCamera and OnVelocityConstants) each look for a different layout. OnVextralConstants
 * and CaptureGpuCamera call Shift to move current into previous, OnKv8Constants sets previous
 * itself, and OnVelocityConstants fills separate velocity fields. In OnConstants, OnKv8Constants
 * and OnVextralConstants, found_this_frame makes only the first match of a frame count, and
 * OnDisplayPass ends the frame by clearing it. ReprojectionMatrix combines the two states, and
 * RecordMotion and RecordPass dispatch a compute shader with push descriptors and push constants,
 * optionally reading object motion and writing a hair mask. Overlay runs a second shader that
 * draws onto the display image when VT_DEBUG_MOTION is set.
 */
#include "video_core/renderer_vulkan/vk_camera_motion.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/shim/settings/vt_settings.h"
#include "runtime/common/optimization_toggles.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/motion_shaders/camera_motion_comp.h"
#include "video_core/renderer_vulkan/motion_shaders/camera_motion_debug_comp.h"
#include "video_core/renderer_vulkan/vk_camera_yaw.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

namespace {

using Row = CameraMotion::Row;

// Used to turn the radian results of atan2 and asin into degrees.
constexpr f32 Degrees = 57.29578f;

// True only when the variable is set and its first character is c, so "1abc" counts as '1'.
bool EnvStartsWith(const char* name, char c) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] == c;
}

/// "%ux%u" with both numbers read and non-zero.
bool ParseSize(const char* text, std::array<u32, 2>& size) {
    // Example: "2560x1440" gives {2560, 1440}, while "0x1080" fails; on failure size is left
    // untouched, so the caller can try the next source.
    unsigned w = 0;
    unsigned h = 0;
    if (text == nullptr || std::sscanf(text, "%ux%u", &w, &h) != 2 || w == 0 || h == 0) {
        return false;
    }
    size = {w, h};
    return true;
}

/// Hexadecimal numbers separated by commas ("0x" allowed), low 32 bits of each; stops where no
/// number can be read.
std::vector<u64> ParseShaderList(const char* text) {
    // Example: "0xA1,B2;C3" gives {0xA1, 0xB2} and stops at ';'; a trailing comma simply ends the
    // loop, and a value wider than 32 bits keeps only its low half.
    std::vector<u64> list;
    if (text == nullptr) {
        return list;
    }
    const char* p = text;
    while (*p != '\0') {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(p, &end, 16);
        if (end == p) {
            break;
        }
        list.push_back(value & 0xFFFFFFFFull);
        p = end;
        if (*p != ',') {
            break;
        }
        ++p;
    }
    return list;
}

f32 Dot3(const f32* a, const f32* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

f32 Length3(const f32* a) {
    return std::sqrt(Dot3(a, a));
}

/// The rigid inverse of world-to-view rows: transposed rotation, position
/// -(right.w * right + up.w * up + forward.w * forward).
std::array<Row, 3> RigidInverse(const std::array<Row, 3>& view) {
    // Correct only for orthonormal rotation rows; for example, identity rotation with 5 in the
    // forward row's w gives the position (0, 0, -5).
    std::array<f32, 3> p{};
    for (u32 i = 0; i < 3; ++i) {
        p[i] = -(view[0][3] * view[0][i] + view[1][3] * view[1][i] + view[2][3] * view[2][i]);
    }
    std::array<Row, 3> inverse{};
    for (u32 i = 0; i < 3; ++i) {
        inverse[i] = {view[0][i], view[1][i], view[2][i], p[i]};
    }
    return inverse;
}

bool Finite(f32 v) {
    return std::isfinite(v);
}

vk::DescriptorImageInfo ImageInfo(vk::ImageView view) {
    // Every image is bound in the General layout, so images must already be in General when the
    // dispatch runs.
    return {.imageView = view, .imageLayout = vk::ImageLayout::eGeneral};
}

/// One push-descriptor write of an image (in the General layout) or of a storage buffer.
vk::WriteDescriptorSet ImageWrite(u32 binding, vk::DescriptorType type,
                                  const vk::DescriptorImageInfo& info) {
    // The write stores a pointer to info, so info must outlive the descriptor push; callers keep
    // the infos as locals beside the writes array.
    return {
        .dstBinding = binding, .descriptorCount = 1, .descriptorType = type, .pImageInfo = &info};
}
vk::WriteDescriptorSet BufferWrite(u32 binding, const vk::DescriptorBufferInfo& info) {
    return {.dstBinding = binding,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .pBufferInfo = &info};
}

// Shared state for the candidate scan in OnVextralConstants; VT_CAM_LOG is read once, when the
// object is first built, and the counters only need relaxed increments.
struct CamLog {
    bool on = EnvStartsWith("VT_CAM_LOG", '1');
    std::atomic<u32> calls{0};
    std::atomic<u32> dumps{0};
};

CamLog& CamScanLog() {
    static CamLog log;
    return log;
}

} // namespace

CameraMotion::CameraMotion(const Instance& instance_, Scheduler& scheduler_,
                           VideoCore::RasterTextureCache& texture_cache_, Runtime& runtime_,
                           ObjectMotion* object_motion_)
    : instance{instance_}, scheduler{scheduler_}, texture_cache{texture_cache_}, runtime{runtime_},
      object_motion{object_motion_} {
    // Starts null, so OnDisplayPass does not run the overlay until a depth image is assigned.
    gbuffer_depth = VideoCore::NullImageId;
    debug_overlay = EnvStartsWith("VT_DEBUG_MOTION", '1');
    // Tries VT_SCENE_RES, then VT_GAME_RES, then 1920x1080; recognizers that find a render size
    // overwrite it later.
    if (!ParseSize(std::getenv("VT_SCENE_RES"), scene_size) &&
        !ParseSize(std::getenv("VT_GAME_RES"), scene_size)) {
        scene_size = {1920, 1080};
    }
    const char* upscaler = std::getenv("VT_UPSCALER");
    // An unset VT_UPSCALER counts as enabled; only the exact text "none" disables.
    enabled = upscaler == nullptr || std::strcmp(upscaler, "none") != 0;
    velocity_shaders = ParseShaderList(std::getenv("VT_VELOCITY_PS"));
    // Velocity mode needs both the upscaler path and at least one parsed shader hash.
    velocity_mode = enabled && !velocity_shaders.empty();
    if (velocity_mode) {
        std::printf("Camera motion: from the game's velocity pass (%zu shaders)\n",
                    velocity_shaders.size());
    }
    // 256 bytes hold two 128-byte slots that CaptureGpuCamera fills alternately; both passes bind
    // the whole buffer.
    camera_buffer =
        std::make_unique<VideoCore::Buffer>(instance, 0, 256, VideoCore::MemoryType::DeviceLocal);
    if (enabled) {
        // Binding 3 is not used.
        static constexpr std::array<Binding, 5> types{
            Binding{0, vk::DescriptorType::eSampledImage},
            Binding{1, vk::DescriptorType::eStorageImage},
            Binding{2, vk::DescriptorType::eSampledImage},
            Binding{4, vk::DescriptorType::eStorageBuffer},
            Binding{5, vk::DescriptorType::eStorageImage}};
        motion_pipeline = CreatePipeline(types, CAMERA_MOTION_COMP);
    }
    if (debug_overlay) {
        // Must match the writes recorded in Overlay; the two frame buffers are alternated through
        // debug_frame_index.
        static constexpr std::array<Binding, 5> types{
            Binding{0, vk::DescriptorType::eSampledImage},
            Binding{1, vk::DescriptorType::eStorageImage},
            Binding{2, vk::DescriptorType::eStorageBuffer},
            Binding{3, vk::DescriptorType::eStorageBuffer},
            Binding{4, vk::DescriptorType::eStorageBuffer}};
        debug_pipeline = CreatePipeline(types, CAMERA_MOTION_DEBUG_COMP);
        for (auto& frame : debug_frames) {
            frame = std::make_unique<VideoCore::Buffer>(instance, 0, DebugFrameBytes,
                                                        VideoCore::MemoryType::DeviceLocal);
        }
        std::printf("GPU: camera motion debug overlay on\n");
    }
}

CameraMotion::~CameraMotion() {
    // The scheduler is finished first because commands recorded earlier bind these pipelines.
    scheduler.Finish();
    DestroyPipeline(motion_pipeline);
    DestroyPipeline(debug_pipeline);
}

CameraMotion::PassPipeline CameraMotion::CreatePipeline(std::span<const Binding> types,
                                                        std::span<const u32> code) {
    const vk::Device device = instance.GetDevice();
    // The binding array holds at most 8 entries; both callers pass 5.
    std::array<vk::DescriptorSetLayoutBinding, 8> bindings{};
    u32 count = 0;
    for (const Binding& binding : types) {
        bindings[count++] = vk::DescriptorSetLayoutBinding{
            .binding = binding.binding,
            .descriptorType = binding.type,
            .descriptorCount = 1,
            .stageFlags = vk::ShaderStageFlagBits::eCompute,
        };
    }
    PassPipeline pass;
    // The push-descriptor flag means no descriptor pool or set is ever allocated; RecordPass and
    // Overlay push the descriptors at record time.
    auto [r1, set_layout] = device.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo{
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = count,
        .pBindings = bindings.data(),
    });
    Check(r1);
    pass.set_layout = set_layout;
    const vk::PushConstantRange range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = sizeof(Constants)};
    auto [r2, layout] = device.createPipelineLayout(vk::PipelineLayoutCreateInfo{
        .setLayoutCount = 1,
        .pSetLayouts = &pass.set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &range,
    });
    Check(r2);
    pass.layout = layout;
    const vk::ShaderModule module = CompileSPV(code, device);
    auto [r3, pipeline] =
        device.createComputePipeline({}, vk::ComputePipelineCreateInfo{
                                             .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                       .module = module,
                                                       .pName = "main"},
                                             .layout = pass.layout,
                                         });
    // Vulkan allows the module to be destroyed once the pipeline exists; it is released before r3
    // is checked, whatever the result.
    device.destroyShaderModule(module);
    Check(r3);
    pass.pipeline = pipeline;
    return pass;
}

void CameraMotion::DestroyPipeline(PassPipeline& pass) {
    const vk::Device device = instance.GetDevice();
    // Only handles that exist are destroyed, and pass is reset, so a pipeline that was never built
    // or was already destroyed costs nothing.
    if (pass.pipeline) {
        device.destroyPipeline(pass.pipeline);
    }
    if (pass.layout) {
        device.destroyPipelineLayout(pass.layout);
    }
    if (pass.set_layout) {
        device.destroyDescriptorSetLayout(pass.set_layout);
    }
    pass = {};
}

bool CameraMotion::Enabled() const {
    // The overlay forces the pass on; otherwise the environment switch must be on together with
    // the upscaler or frame-generation setting.
    if (debug_overlay) {
        return true;
    }
    const auto& settings = VtSettings::Get();
    return enabled && (settings.upscaler.load(std::memory_order_relaxed) != 0 ||
                       settings.frame_gen.load(std::memory_order_relaxed) != 0);
}

bool CameraMotion::IsVelocityShader(u64 hash) const {
    // Only the low 32 bits are compared, matching the masking in ParseShaderList.
    const u64 low = hash & 0xFFFFFFFFull;
    return std::find(velocity_shaders.begin(), velocity_shaders.end(), low) !=
           velocity_shaders.end();
}

void CameraMotion::Shift() {
    // Keeps the last recognized state as previous before current is overwritten, so reprojection
    // compares consecutive recognized cameras.
    const bool valid = current.valid;
    previous = current;
    previous.valid = valid;
}

void CameraMotion::OnConstants(const f32* f) {
    // The negated comparisons also reject NaN; f[0] must be exactly 3000 and f[1] its reciprocal
    // within 0.001, f[4] and f[5] (the render size) at least 64, and only the first match per
    // frame is taken.
    if (!(f[0] == 3000.0f) || !(f[4] >= 64.0f) || !(f[5] >= 64.0f) ||
        !(std::abs(f[1] * 3000.0f - 1.0f) <= 0.001f) || found_this_frame) {
        return;
    }
    Shift();
    for (u32 i = 0; i < 3; ++i) {
        // View rows come from floats 8-19 and inverse-view rows from floats 180-191, so the block
        // must hold at least 192 floats.
        std::memcpy(current.view[i].data(), f + 8 + 4 * i, sizeof(Row));
        std::memcpy(current.inverse_view[i].data(), f + 180 + 4 * i, sizeof(Row));
    }
    current.projection = {f[52], f[57], f[62], f[63]};
    // Valid only when both scale terms are non-zero, so a zeroed projection leaves current
    // unusable for reprojection.
    current.valid = f[52] != 0.0f && f[57] != 0.0f;
    // The render size is truncated from float, and only a change is logged.
    const std::array<u32, 2> size{static_cast<u32>(f[4]), static_cast<u32>(f[5])};
    if (size != scene_size) {
        scene_size = size;
        std::printf("Camera motion: scene render size %ux%u\n", size[0], size[1]);
    }
    found_this_frame = true;
}

void CameraMotion::OnKv8Constants(const f32* f, u32 n, const f32* v) {
    // At least 20 floats are needed because floats 4-19 are read.
    if (n < 20 || found_this_frame) {
        return;
    }
    // The clip matrix at floats 4-19, stored by columns.
    const f32 R0[4]{f[4], f[8], f[12], f[16]};
    const f32 R1[4]{f[5], f[9], f[13], f[17]};
    const f32 R2[4]{f[6], f[10], f[14], f[18]};
    const f32 R3[4]{f[7], f[11], f[15], f[19]};
    const f32 sx = Length3(R0);
    const f32 sy = Length3(R1);
    // Each row's xyz length is its scale; a near-zero scale would make the division below blow up.
    if (!(sx > 0.1f) || !(sy > 0.1f)) {
        return;
    }
    const f32 ratio = sy / sx;
    // The w row must have unit length, and the ratio of sy to sx must lie between 1 and 3.6; for
    // example, sx 1.0 and sy 1.78 pass.
    if (!(std::abs(Length3(R3) - 1.0f) < 0.01f) || !(ratio >= 1.0f && ratio <= 3.6f)) {
        return;
    }
    Row r{R0[0] / sx, R0[1] / sx, R0[2] / sx, R0[3] / sx};
    Row u{R1[0] / sy, R1[1] / sy, R1[2] / sy, R1[3] / sy};
    const f32 w[3]{R3[0], R3[1], R3[2]};
    const f32 D = f[19];
    // The right, up and w rows must be mutually orthogonal within 0.01, or the rigid inverse below
    // would be wrong.
    if (!(std::abs(Dot3(r.data(), u.data())) <= 0.01f) || !(std::abs(Dot3(r.data(), w)) <= 0.01f) ||
        !(std::abs(Dot3(u.data(), w)) <= 0.01f)) {
        return;
    }
    // C is the third row projected onto w and must lie near 1; E is the remaining depth offset and
    // must be negative.
    const f32 C = Dot3(R2, w);
    const f32 E = f[18] - C * D;
    if (!(C >= 0.9f && C <= 1.1f) || !(E < 0.0f)) {
        return;
    }
    // The viewport signs decide the axis directions: a negative v[0] flips right, and a positive
    // v[1] flips up.
    if (v[0] < 0.0f) {
        for (f32& x : r) {
            x = -x;
        }
    }
    if (v[1] > 0.0f) {
        for (f32& x : u) {
            x = -x;
        }
    }
    f32 p[3];
    for (u32 i = 0; i < 3; ++i) {
        // Position from the rigid inverse, with D as the translation along w.
        p[i] = -(r[3] * r[i] + u[3] * u[i] + D * w[i]);
    }
    // A turn where the new and old forward rows have a dot below 0.94 (about 20 degrees), or a
    // move of more than 1000 units (squared distance above 1e6), counts as a cut; previous is then
    // cleared, so no motion is produced across it.
    bool cut = !current.valid || Dot3(current.view[2].data(), w) < 0.94f;
    if (!cut) {
        f32 distance = 0.0f;
        for (u32 i = 0; i < 3; ++i) {
            const f32 d = p[i] - current.inverse_view[i][3];
            distance += d * d;
        }
        cut = distance > 1000000.0f;
    }
    if (cut) {
        previous = CameraState{};
    } else {
        previous = current;
        previous.valid = true;
    }
    current.view = {r, u, Row{w[0], w[1], w[2], D}};
    current.inverse_view = {Row{r[0], u[0], w[0], p[0]}, Row{r[1], u[1], w[1], p[1]},
                            Row{r[2], u[2], w[2], p[2]}};
    // Example: C 1.0, E -0.1, v[2] 1, v[3] 0 give the depth terms 1.0 and -0.1.
    current.projection = {sx, sy, C * v[2] + v[3], E * v[2]};
    current.valid = true;
    // The static flag logs once per process, not once per instance.
    static bool reported = false;
    if (!reported) {
        reported = true;
        std::printf("Camera motion: KV8 camera found (projection %.4f %.4f %.6f %.4f, viewport %g "
                    "%g %g %g, position %.1f %.1f %.1f)\n",
                    current.projection[0], current.projection[1], current.projection[2],
                    current.projection[3], v[0], v[1], v[2], v[3], p[0], p[1], p[2]);
    }
    found_this_frame = true;
}

void CameraMotion::OnVextralConstants(const f32* f, u32 n, u32 width, u32 height) {
    if (found_this_frame) {
        return;
    }
    CamLog& log = CamScanLog();
    // Debug scan only: it steps one float at a time and prints at most 12 candidates in the whole
    // process; -9 stands in for the w row when fewer than 4 floats precede the candidate.
    if (log.on) {
        if (n < 16) {
            return;
        }
        const u32 calls = log.calls.fetch_add(1, std::memory_order_relaxed) + 1;
        if (calls % 5000 == 0) {
            std::printf("Cam scan: %u blocks scanned\n", calls);
        }
        if (log.dumps.load(std::memory_order_relaxed) < 12) {
            for (u32 k = 0; k + 16 <= n; ++k) {
                const f32* q = f + k;
                if (q[14] == 1.0f && q[15] == 0.0f && q[12] == 0.0f && q[13] == 0.0f &&
                    q[10] > 0.9f && q[10] < 1.1f && q[11] < 0.0f && std::abs(q[0]) > 0.1f &&
                    std::abs(q[5]) > 0.1f) {
                    if (log.dumps.fetch_add(1, std::memory_order_relaxed) >= 12) {
                        break;
                    }
                    const f32 w[4]{k >= 4 ? q[-4] : -9.0f, k >= 4 ? q[-3] : -9.0f,
                                   k >= 4 ? q[-2] : -9.0f, k >= 4 ? q[-1] : -9.0f};
                    std::printf("Cam scan: candidate at float %u of %u: %g %g %g %g | %g %g %g %g "
                                "| %g %g %g %g | w-row %g %g %g %g\n",
                                k, n, q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], q[8], q[9],
                                q[10], q[11], w[0], w[1], w[2], w[3]);
                }
            }
        }
    }
    // 32 floats are needed because a match needs 16 view floats before a 16-float projection.
    if (n < 32) {
        return;
    }
    // Starts at 16 so that q-16 is in range, and steps by 4 so that candidates sit on four-float
    // boundaries; for example, at k = 16 the view rows are floats 0-11, floats 12-15 must be 0, 0,
    // 0, 1, and the projection is floats 16-31.
    for (u32 k = 16; k + 16 <= n; k += 4) {
        const f32* q = f + k;
        if (!(q[14] == 1.0f && q[15] == 0.0f && q[12] == 0.0f && q[13] == 0.0f)) {
            continue;
        }
        if (q[1] != 0.0f || q[2] != 0.0f || q[3] != 0.0f || q[4] != 0.0f || q[6] != 0.0f ||
            q[7] != 0.0f || q[8] != 0.0f || q[9] != 0.0f) {
            continue;
        }
        if (!(std::abs(q[0]) >= 0.1f) || !(std::abs(q[5]) >= 0.1f)) {
            continue;
        }
        // Example: q[0] -1.0 and q[5] 1.78 give a ratio of 1.78, which passes.
        const f32 ratio = std::abs(q[5] / q[0]);
        if (!(ratio >= 1.2f && ratio <= 3.6f) || !(q[10] >= 0.9f && q[10] <= 1.1f) ||
            !(q[11] < 0.0f)) {
            continue;
        }
        // The four floats before the projection must be the view matrix's last row, 0, 0, 0, 1.
        if (!(q[-4] == 0.0f && q[-3] == 0.0f && q[-2] == 0.0f && q[-1] == 1.0f)) {
            continue;
        }
        Shift();
        // Only the view rows are copied; the inverse is derived, so the block needs no inverse of
        // its own.
        for (u32 i = 0; i < 3; ++i) {
            std::memcpy(current.view[i].data(), q - 16 + 4 * i, sizeof(Row));
        }
        current.inverse_view = RigidInverse(current.view);
        current.projection = {q[0], q[5], q[10], q[11]};
        current.valid = true;
        // The size comes from the caller's width and height, and the match is logged only when it
        // changes.
        if (std::array<u32, 2>{width, height} != scene_size) {
            scene_size = {width, height};
            std::printf("Camera motion: Vextral camera found (projection %.3f %.3f %.5f %.4f), "
                        "scene %ux%u\n",
                        q[0], q[5], q[10], q[11], width, height);
        }
        found_this_frame = true;
        return;
    }
}

void CameraMotion::CaptureGpuCamera(vk::CommandBuffer cmd, vk::Buffer buffer, u64 offset) {
    const vk::MemoryBarrier2 before{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
        .dstAccessMask = vk::AccessFlagBits2::eTransferRead | vk::AccessFlagBits2::eTransferWrite,
    };
    cmd.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &before});
    // Slots alternate starting from 1, so the two 128-byte slots hold the latest capture and the
    // one before it.
    gpu_camera_slot ^= 1;
    cmd.copyBuffer(
        buffer, camera_buffer->Handle(),
        vk::BufferCopy{.srcOffset = offset, .dstOffset = gpu_camera_slot * 128u, .size = 128});
    const vk::MemoryBarrier2 after{
        .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
        .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead,
    };
    cmd.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &after});
    // The real camera lives only on the GPU; the CPU state gets an identity view and a fixed
    // projection the first time, so both current and previous read as valid.
    const bool was_valid = current.valid;
    Shift();
    if (!was_valid) {
        current.view = {Row{1, 0, 0, 0}, Row{0, 1, 0, 0}, Row{0, 0, 1, 0}};
        current.inverse_view = current.view;
        current.projection = {-2.41421f, 4.29193f, 1.00005f, -0.24002f};
    }
    current.valid = true;
    static bool reported = false;
    if (!reported) {
        reported = true;
        std::printf("Camera motion: camera from the GPU-written scene constants (Vextral)\n");
    }
    // Recorded for GpuCameraBits, which fills the gpu_camera field of the constants.
    gpu_camera_active = true;
    found_this_frame = true;
}

void CameraMotion::OnVelocityConstants(const f32* f, u32 n) {
    // Floats up to index 58 are read, so at least 60 are required; this recognizer does not check
    // found_this_frame, so a later call in the same frame overwrites an earlier one.
    if (n < 60) {
        return;
    }
    // Multiplies the 3x4 rows A by the 3x4 rows M, treating M as affine with an implicit 0, 0, 0,
    // 1 row, which is why A's fourth column is added only to column 3.
    const f32* A[3]{f + 40, f + 44, f + 52};
    const f32* M[3]{f + 12, f + 16, f + 20};
    bool finite = true;
    for (u32 i = 0; i < 3; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            f32 value = A[i][0] * M[0][j] + A[i][1] * M[1][j] + A[i][2] * M[2][j];
            if (j == 3) {
                value += A[i][3];
            }
            velocity_reproject[i][j] = value;
            finite = finite && Finite(value);
        }
    }
    velocity_unproject = {f[0], f[1], f[2], f[3]};
    velocity_depth = {f[8], f[9]};
    // Valid only with a non-zero f[9] and all 12 entries finite, and only a valid block marks the
    // frame as found.
    if (f[9] != 0.0f && finite) {
        velocity_valid = true;
        found_this_frame = true;
    } else {
        velocity_valid = false;
    }
    // Yaw in degrees is atan2(f[14], f[22]) and is skipped when both are zero or either is not
    // finite.
    const f32 y = f[14];
    const f32 x = f[22];
    if (Finite(y) && Finite(x) && (y != 0.0f || x != 0.0f)) {
        CameraYaw::Show(std::atan2(y, x) * Degrees);
    }
    static const bool camera_log = std::getenv("VT_CAMERA_LOG") != nullptr;
    if (camera_log) {
        // Pitch is the asin of f[18] over the length of (f[14], f[18], f[22]), clamped to -1..1.
        const f32 length = std::sqrt(f[14] * f[14] + f[18] * f[18] + f[22] * f[22]);
        const f32 pitch = std::asin(std::clamp(f[18] / length, -1.0f, 1.0f)) * Degrees;
        std::printf("Camera: t=%.4f yaw=%.3f pitch=%.3f\n", CameraYaw::Now(),
                    CameraYaw::shown_camera_yaw.load(std::memory_order_relaxed), pitch);
    }
    static bool reported = false;
    // Reports once, and only when the stencil offset in floats 56-58 is non-zero.
    if (!reported && (f[56] != 0.0f || f[57] != 0.0f || f[58] != 0.0f)) {
        reported = true;
        std::printf("Camera motion: the velocity pass moves stencil-marked pixels by (%g, %g, %g); "
                    "not reproduced\n",
                    f[56], f[57], f[58]);
    }
}

void CameraMotion::OnDisplayPass(VideoCore::ImageId display) {
    // Without a recognized camera nothing resets, and gbuffer_depth keeps its value into the next
    // frame.
    if (!found_this_frame) {
        return;
    }
    // The overlay needs both images still alive and both camera states valid.
    if (debug_overlay && display != VideoCore::NullImageId && texture_cache.IsAlive(display) &&
        gbuffer_depth != VideoCore::NullImageId && texture_cache.IsAlive(gbuffer_depth) &&
        current.valid && previous.valid) {
        Overlay(display);
    }
    found_this_frame = false;
    gbuffer_depth = VideoCore::NullImageId;
    velocity_valid = false;
}

f32 CameraMotion::VerticalFov() const {
    const f32 y = current.projection[1];
    // Example: projection[1] 1.0 gives 2 * atan(1), about 1.571 radians; zero falls back to 1
    // radian.
    return y == 0.0f ? 1.0f : 2.0f * std::atan(1.0f / y);
}

f32 CameraMotion::Near() const {
    const f32 a = current.projection[2];
    // Example: projection[2] 1.0 and projection[3] -0.1 give 0.1; zero falls back to 0.1.
    return a == 0.0f ? 0.1f : -current.projection[3] / a;
}

std::array<Row, 3> CameraMotion::ReprojectionMatrix() const {
    std::array<Row, 3> m{};
    for (u32 i = 0; i < 3; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            f32 value = 0.0f;
            for (u32 k = 0; k < 3; ++k) {
                // The product of previous.view and current.inverse_view, as 3x4 affine matrices,
                // maps a current view-space point into the previous view; with identical rigid
                // states it gives identity rotation and zero translation.
                value += previous.view[i][k] * current.inverse_view[k][j];
            }
            m[i][j] = value;
        }
        m[i][3] += previous.view[i][3];
    }
    return m;
}

CameraMotion::DepthParameters CameraMotion::TaaDepthParameters() const {
    // Only the forward row of the reprojection is passed, which is enough to compute previous
    // view-space depth.
    return {current.projection, previous.projection, ReprojectionMatrix()[2]};
}

vk::ImageView CameraMotion::ObjectMotionView() const {
    // Null unless object motion exists and either motion or the hair mask is on.
    if (object_motion == nullptr || !(object_motion->Enabled() || object_motion->HairMask())) {
        return {};
    }
    return object_motion->AttachmentView();
}

vk::Image CameraMotion::ObjectMotionImage(u32 width, u32 height) const {
    // Null as well when the attachment size differs from the request or nothing was attached this
    // frame.
    if (!ObjectMotionView() ||
        object_motion->AttachmentSize() != std::array<u32, 2>{width, height} ||
        !object_motion->AttachedThisFrame()) {
        return {};
    }
    return object_motion->AttachmentImage();
}

bool CameraMotion::HairMaskEnabled() const {
    return object_motion != nullptr && object_motion->HairMask();
}

vk::DescriptorBufferInfo CameraMotion::CameraBufferInfo() const {
    // Covers both 128-byte slots.
    return {.buffer = camera_buffer->Handle(), .offset = 0, .range = 256};
}

CameraMotion::Constants CameraMotion::MotionConstants(u32 width, u32 height,
                                                      bool object_motion_valid) const {
    Constants c{};
    // Velocity mode passes the game's own matrices: mode 2 when this frame's block was valid, 3
    // otherwise, with the depth pair in the first two prev_proj values.
    if (velocity_mode) {
        c.reproject = velocity_reproject;
        c.proj = velocity_unproject;
        c.prev_proj = {velocity_depth[0], velocity_depth[1], 0.0f, 0.0f};
        c.mode = velocity_valid ? 2 : 3;
        c.gpu_camera = 0;
    } else {
        c.reproject = ReprojectionMatrix();
        c.proj = current.projection;
        c.prev_proj = previous.projection;
        // Otherwise mode is 1 when the object-motion read is valid and 0 when it is not.
        c.mode = object_motion_valid ? 1 : 0;
        c.gpu_camera = GpuCameraBits();
    }
    c.size = {static_cast<f32>(width), static_cast<f32>(height)};
    c.jitter = jitter;
    c.previous_jitter = previous_jitter;
    c.hair_strength = 0.0f;
    // Hair strength stays 0 unless the hair mask is on, and the setting is clamped to 0..1.
    if (HairMaskEnabled()) {
        c.hair_strength = std::clamp(
            VtSettings::Get().hair_aa_strength.load(std::memory_order_relaxed), 0.0f, 1.0f);
    }
    return c;
}

void CameraMotion::RecordMotion(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView motion,
                                vk::ImageView hair, u32 width, u32 height) {
    // Defaults to the depth view, so binding 2 always holds a valid image; PrepareRead replaces it
    // only outside velocity mode and reports through valid.
    vk::ImageView object_view = depth;
    bool valid = false;
    if (object_motion != nullptr && (object_motion->Enabled() || object_motion->HairMask()) &&
        !velocity_mode) {
        object_view = object_motion->PrepareRead(cmd, width, height, valid);
    }
    RecordPass(cmd, MotionConstants(width, height, valid), depth, object_view, motion, hair, width,
               height);
}

void CameraMotion::RecordPass(vk::CommandBuffer cmd, const Constants& constants,
                              vk::ImageView depth, vk::ImageView object_view, vk::ImageView motion,
                              vk::ImageView hair, u32 width, u32 height) const {
    const vk::DescriptorImageInfo depth_info = ImageInfo(depth);
    const vk::DescriptorImageInfo motion_info = ImageInfo(motion);
    const vk::DescriptorImageInfo object_info = ImageInfo(object_view);
    const vk::DescriptorImageInfo hair_info = ImageInfo(hair);
    const vk::DescriptorBufferInfo camera_info = CameraBufferInfo();
    const std::array<vk::WriteDescriptorSet, 5> writes{
        ImageWrite(0, vk::DescriptorType::eSampledImage, depth_info),
        ImageWrite(1, vk::DescriptorType::eStorageImage, motion_info),
        ImageWrite(2, vk::DescriptorType::eSampledImage, object_info),
        BufferWrite(4, camera_info),
        ImageWrite(5, vk::DescriptorType::eStorageImage, hair_info),
    };
    // The descriptor infos are locals that must live until pushDescriptorSetKHR copies them.
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, motion_pipeline.pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, motion_pipeline.layout, 0, writes);
    cmd.pushConstants(motion_pipeline.layout, vk::ShaderStageFlagBits::eCompute, 0,
                      sizeof(Constants), &constants);
    // 8x8 groups, rounded up: 1366x768 gives 171 by 96 groups.
    cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
}

// The lowest set bit among bits 20-23 wins; a mask with bits 21 and 23 set gives 2, and none of
// them gives 0.
u32 CameraMotion::OverlayView(u64 mask) {
    if ((mask >> 20) & 1) {
        return 1;
    }
    if ((mask >> 21) & 1) {
        return 2;
    }
    if ((mask >> 22) & 1) {
        return 3;
    }
    if ((mask >> 23) & 1) {
        return 4;
    }
    return 0;
}

void CameraMotion::Overlay(VideoCore::ImageId display_id) {
    // Both images are touched before use; the checks below need a float depth format (with or
    // without stencil), an RGBA8 display with storage usage, and equal sizes, and each skip reason
    // is logged once.
    texture_cache.TouchImage(gbuffer_depth.index);
    texture_cache.TouchImage(display_id.index);
    VideoCore::Image& depth = texture_cache.GetImage(gbuffer_depth);
    VideoCore::Image& display = texture_cache.GetImage(display_id);
    const vk::Format depth_format = depth.info.pixel_format;
    const vk::Format display_format = display.info.pixel_format;
    const u32 width = display.info.width;
    const u32 height = display.info.height;
    static bool warned = false;
    if ((depth_format != vk::Format::eD32SfloatS8Uint && depth_format != vk::Format::eD32Sfloat) ||
        display_format != vk::Format::eR8G8B8A8Unorm ||
        !(display.usage_flags & vk::ImageUsageFlagBits::eStorage) || depth.info.width != width ||
        depth.info.height != height) {
        if (!warned) {
            warned = true;
            std::printf("Camera motion: overlay skipped (depth %s, frame %s %ux%u)\n",
                        vk::to_string(depth_format).c_str(), vk::to_string(display_format).c_str(),
                        width, height);
        }
        return;
    }
    // The two frame buffers hold at most a 3840x2160 frame.
    static bool too_large = false;
    if (width > OverlayMaxWidth || height > OverlayMaxHeight) {
        if (!too_large) {
            too_large = true;
            std::printf("Camera motion: overlay skipped (frame %ux%u above %ux%u)\n", width, height,
                        OverlayMaxWidth, OverlayMaxHeight);
        }
        return;
    }

    // Temporary single-level views; they are destroyed through the deferred operation at the end.
    const vk::Device device = instance.GetDevice();
    auto [r1, depth_view] = device.createImageView(vk::ImageViewCreateInfo{
        .image = depth.backing->image.image,
        .viewType = vk::ImageViewType::e2D,
        .format = depth_format,
        .subresourceRange = {vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1},
    });
    Check(r1);
    auto [r2, display_view] = device.createImageView(vk::ImageViewCreateInfo{
        .image = display.backing->image.image,
        .viewType = vk::ImageViewType::e2D,
        .format = vk::Format::eR8G8B8A8Unorm,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    });
    Check(r2);

    // Rendering is ended because a compute dispatch cannot be recorded inside a render pass; both
    // images then go to General for compute access.
    scheduler.EndRendering();
    runtime.Transit(depth, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.Transit(display, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
    runtime.FlushBarriers();

    Constants c{};
    c.reproject = ReprojectionMatrix();
    c.proj = current.projection;
    c.prev_proj = previous.projection;
    c.size = {static_cast<f32>(width), static_cast<f32>(height)};
    c.jitter = jitter;
    c.previous_jitter = previous_jitter;
    // The view choice comes from the runtime optimization toggle bits.
    c.mode = OverlayView(runtime_disabled_optimizations.load(std::memory_order_relaxed));
    c.gpu_camera = GpuCameraBits();
    c.hair_strength = 0.0f;

    static u32 log_counter = 0;
    // Logs the matrices on every 200th overlay.
    if (++log_counter % 200 == 0) {
        const auto& cv = current.view;
        const auto rp = c.reproject;
        std::printf(
            "Camera motion: proj %g %g %g %g prev %g %g %g %g\n"
            "  view  %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f %9.3f\n"
            "  reproj %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f "
            "%9.4f\n"
            "  depth %s %ux%u, frame %ux%u\n",
            c.proj[0], c.proj[1], c.proj[2], c.proj[3], c.prev_proj[0], c.prev_proj[1],
            c.prev_proj[2], c.prev_proj[3], cv[0][0], cv[0][1], cv[0][2], cv[0][3], cv[1][0],
            cv[1][1], cv[1][2], cv[1][3], cv[2][0], cv[2][1], cv[2][2], cv[2][3], rp[0][0],
            rp[0][1], rp[0][2], rp[0][3], rp[1][0], rp[1][1], rp[1][2], rp[1][3], rp[2][0],
            rp[2][1], rp[2][2], rp[2][3], vk::to_string(depth_format).c_str(), depth.info.width,
            depth.info.height, width, height);
    }

    // previous_frame is the buffer written by the last overlay and next_frame the one written now;
    // the index then flips for the next call.
    const vk::Buffer previous_frame = debug_frames[debug_frame_index ^ 1]->Handle();
    const vk::Buffer next_frame = debug_frames[debug_frame_index]->Handle();
    debug_frame_index ^= 1;
    const vk::Buffer camera = camera_buffer->Handle();
    // Everything the lambda uses is captured by value, including the constants, so it does not
    // depend on this object's state when it runs.
    scheduler.Record([pipeline = debug_pipeline.pipeline, layout = debug_pipeline.layout,
                      depth_view = depth_view, display_view = display_view, previous_frame,
                      next_frame, camera, c, width, height](vk::CommandBuffer cmd) {
        const vk::DescriptorImageInfo depth_info = ImageInfo(depth_view);
        const vk::DescriptorImageInfo color_info = ImageInfo(display_view);
        const vk::DescriptorBufferInfo prev_info{.buffer = previous_frame, .range = VK_WHOLE_SIZE};
        const vk::DescriptorBufferInfo next_info{.buffer = next_frame, .range = VK_WHOLE_SIZE};
        const vk::DescriptorBufferInfo camera_info{.buffer = camera, .range = 256};
        const std::array<vk::WriteDescriptorSet, 5> writes{
            ImageWrite(0, vk::DescriptorType::eSampledImage, depth_info),
            ImageWrite(1, vk::DescriptorType::eStorageImage, color_info),
            BufferWrite(2, prev_info),
            BufferWrite(3, next_info),
            BufferWrite(4, camera_info),
        };
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(Constants), &c);
        // Orders earlier compute writes before this dispatch reads and writes.
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .dstAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
        };
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
    });
    // The views are handed to DeferOperation rather than destroyed here, because the recorded
    // dispatch still uses them.
    scheduler.DeferOperation([device, depth_view = depth_view, display_view = display_view] {
        device.destroyImageView(depth_view);
        device.destroyImageView(display_view);
    });
}

} // namespace Vulkan
