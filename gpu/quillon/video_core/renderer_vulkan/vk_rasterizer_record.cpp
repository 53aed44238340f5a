// The four recorders: a guest draw or dispatch turned into commands in the scheduler's chunks,
// in a fixed sequence (render state, resources, pass, vertex and index buffers, barriers,
// descriptors and push constants, dynamic state, the command, the epilogue), with the frame
// boundary of the upscaler and motion objects and the capture notes around it.

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/log.h"
#include "common/path_util.h"
#include "gpu/shim/settings/vt_settings.h"
#include "runtime/memory.h"
#include "video_core/amdgpu/raster_regs.h"
#include "video_core/buffer_cache/shader_hle_host.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_draw_profile.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"

namespace Vulkan {

namespace R = AmdGpu::RasterRegs;

// Reads VT_FULL_BARRIERS once, on the first call, through the function-local static. Any value
// whose first character is '1' turns it on, so "1" and "10" both do, while an unset variable or
// "0" leaves it off. The answer then stays fixed for the rest of the run.
bool VtFullBarriers() {
    static const bool on = [] {
        const char* v = std::getenv("VT_FULL_BARRIERS");
        return v != nullptr && v[0] == '1';
    }();
    return on;
}

namespace {

// DispatchRecord compares each compute program's hash with this value. On a match it calls
// ScaleVideoOutput after the dispatch is recorded.
constexpr u64 kVideoOutputShader = 0xc85d9816;

bool PresetFile() {
    // The variable only has to exist, so even an empty value turns this on. It is read once.
    static const bool on = std::getenv("VT_PRESET_FILE") != nullptr;
    return on;
}

/// The scene-debug trigger file (VT_SCENE_DEBUG), or empty.
const std::string& SceneDebugPath() {
    // Read once; an unset variable gives an empty string, and callers test for that before calling
    // ConsumeTrigger.
    static const std::string path = [] {
        const char* v = std::getenv("VT_SCENE_DEBUG");
        return std::string{v != nullptr ? v : ""};
    }();
    return path;
}

/// Removes the trigger file when it is a regular file (not a link) inside the user folder;
/// whether it was there and is gone now.
bool ConsumeTrigger(const std::string& path) {
    // ec is passed to the non-throwing filesystem overloads, and the check below refuses the
    // trigger when it reports an error.
    std::error_code ec;
    std::filesystem::path user;
    // Any exception while the user folder is resolved means the trigger is left in place and false
    // is returned.
    try {
        user = std::filesystem::weakly_canonical(
            Common::FS::GetUserPath(Common::FS::PathType::UserDir), ec);
    } catch (...) {
        return false;
    }
    const std::filesystem::path file{path};
    // The trigger's directory is made canonical, so ".." parts and linked directories are folded
    // before the containment test.
    const std::filesystem::path parent =
        std::filesystem::weakly_canonical(std::filesystem::absolute(file, ec).parent_path(), ec);
    if (ec || user.empty()) {
        return false;
    }
    // The test compares whole path components, not characters. With the user folder /home/a/u, a
    // parent of /home/a/u/dbg passes because every component of the user folder matches. A parent
    // of /home/a/u2 fails because "u" and "u2" differ.
    const auto [end, at] = std::mismatch(user.begin(), user.end(), parent.begin(), parent.end());
    if (end != user.end()) {
        return false; // outside the user folder
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link is seen as a link and S_ISREG rejects it. A
    // missing file fails lstat and also returns false.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    // True only when the unlink succeeds, so one trigger file enables scene debugging for a single
    // display pass.
    return ::unlink(path.c_str()) == 0;
}

} // namespace

// ---- Pieces shared by the recorders ----

void Rasterizer::Epilogue(bool compute) {
    // Every recorder ends here after recording its command. It clears the graphics or compute
    // bindings before kicking the recording.
    ResetBindings(compute);
    scheduler.KickRecording(false);
}

void Rasterizer::BarrierStep() {
    // With VT_FULL_BARRIERS set, a full barrier is issued before every draw and dispatch.
    // Otherwise barriers are flushed only when an earlier step, such as a buffer-access check, set
    // barrier_needed.
    if (VtFullBarriers()) {
        runtime.FullBarrier();
    } else if (barrier_needed) {
        runtime.FlushBarriers();
    }
}

void Rasterizer::ScalePushData() {
    // Scales the viewport transform in place by the per-axis raster scale. For example, xscale 960
    // and xoffset 960 with a scale of 0.5 become 480 and 480. Because it works in place, each
    // recorder calls it once, before push_data reaches the pipeline's BindResources.
    push_data.xoffset *= raster_scale[0];
    push_data.xscale *= raster_scale[0];
    push_data.yoffset *= raster_scale[1];
    push_data.yscale *= raster_scale[1];
}

std::span<const u32> Rasterizer::StageUserData(const Shader::Info& info) const {
    return info.GetUserDataSource().user_data;
}

std::pair<u32, u32> Rasterizer::DrawOffsets(const GraphicsPipeline* pipeline) const {
    // Starts from VGT_INDX_OFFSET. When that register is zero and the fetch shader names a
    // base-vertex SGPR, the vertex offset is taken from that user-data word instead. For example,
    // a register of 0 with base_vertex_sgpr 4 and user data [4] = 100 gives 100. An SGPR of 0xFF,
    // or one past the end of the user data, is skipped. The instance offset stays 0 unless a
    // base-instance SGPR is found the same way.
    const AmdGpu::Regs& regs = Regs();
    u32 vertex_offset = regs[R::VgtIndxOffset];
    u32 instance_offset = 0;
    const auto& fetch = pipeline->GetFetchShader();
    const Shader::Info* vs = pipeline->GetStages()[3];
    if (fetch && vs != nullptr) {
        const std::span<const u32> ud = StageUserData(*vs);
        if (vertex_offset == 0 && fetch->base_vertex_sgpr != 0xFF &&
            fetch->base_vertex_sgpr < ud.size()) {
            vertex_offset = ud[fetch->base_vertex_sgpr];
        }
        if (fetch->base_instance_sgpr != 0xFF && fetch->base_instance_sgpr < ud.size()) {
            instance_offset = ud[fetch->base_instance_sgpr];
        }
    }
    return {vertex_offset, instance_offset};
}

bool Rasterizer::UpscalingWanted() const {
    // False without a camera, so every upscaling branch in DrawRecord can dereference camera.
    if (camera == nullptr) {
        return false;
    }
    return camera->Enabled();
}

VideoCore::ImageId Rasterizer::SceneDepth() const {
    return camera != nullptr ? camera->gbuffer_depth : VideoCore::NullImageId;
}

bool Rasterizer::IsDisplayTarget() const {
    // Without a capture object nothing counts as a display target. Base address 0, or a zero
    // five-bit field at bit 2 of CB_COLOR0_INFO, also returns false before the capture is asked.
    const AmdGpu::Regs& regs = Regs();
    if (options.capture == nullptr || regs[R::CbColor0Base] == 0 ||
        ((regs[R::CbColor0Base + R::CbColorInfo] >> 2) & 0x1F) == 0) {
        return false;
    }
    return options.capture->IsDisplayBuffer(R::ColorBufferAddress(regs, 0));
}

void Rasterizer::DisplayPass() {
    // The rasterizer cannot know whether OnFrameStart returns true before it calls it. When it
    // does, the draw history advances two frames and both camera states are invalidated. Jitter
    // then rotates: the previous value takes the current one, and the current becomes zero once
    // the scene is done, or the upscaler's jitter otherwise. Callers reach this only with a
    // camera, since UpscalingWanted requires one.
    scene_latch = false;
    upscaler->OnDisplayPass();
    // The camera's own display-pass hook waits for this flag in DrawRecord, after
    // PrepareRenderState has set color_slots.
    camera_boundary_pending = true;
    if (upscaler->OnFrameStart()) {
        if (object_motion != nullptr) {
            object_motion->NextHistoryFrame();
            object_motion->NextHistoryFrame();
        }
        camera->current.valid = false;
        camera->previous.valid = false;
    }
    camera->previous_jitter = camera->jitter;
    camera->jitter = upscaler->scene_done ? std::array<f32, 2>{} : upscaler->jitter;
    if (object_motion != nullptr) {
        object_motion->OnFrameStart();
    }
    NoteFrameStart();
    // Short-circuit: the trigger file is touched only when VT_SCENE_DEBUG is set.
    const bool debug = !SceneDebugPath().empty() && ConsumeTrigger(SceneDebugPath());
    scene_debug_frame = debug;
    if (scene_targets != nullptr) {
        scene_targets->SetDebug(debug);
    }
}

void Rasterizer::MotionFrameBoundary() {
    // The frame boundary without an upscaler. There is no jitter, so the current jitter is cleared
    // after it is copied to previous.
    camera_boundary_pending = true;
    camera->previous_jitter = camera->jitter;
    camera->jitter = {};
    if (object_motion != nullptr) {
        object_motion->OnFrameStart();
    }
}

void Rasterizer::UpscalerDrawHook(const GraphicsPipeline* pipeline) {
    // Only pipelines that write exactly one of the eight colour targets are reported. An mrt_mask
    // of 0b0001 passes, while 0b0011 returns early.
    if (upscaler == nullptr || !upscaler->enabled ||
        std::popcount(pipeline->GetKey().mrt_mask & 0xFFu) != 1) {
        return;
    }
    const AmdGpu::Regs& regs = Regs();
    const f32 xscale = R::F32(regs, R::PaClVport0XScale + R::VportXScale);
    const f32 yscale = R::F32(regs, R::PaClVport0XScale + R::VportYScale);
    // The viewport counts as full screen when it spans 1920x1080 within half a pixel, whatever its
    // sign. For example, xscale -960 gives 2 * 960 = 1920.
    const bool full_screen = std::abs(2.0f * std::abs(xscale) - 1920.0f) < 0.5f &&
                             std::abs(2.0f * std::abs(yscale) - 1080.0f) < 0.5f;
    const Shader::Info* vs = pipeline->GetStages()[3];
    upscaler->OnDraw(vs != nullptr ? vs->pgm_hash : 0, color_slots[0].id, depth_slot.id,
                     full_screen);
}

void Rasterizer::CaptureNotes(const GraphicsPipeline* pipeline, u32 count, u32 instances) {
    // The caller guarantees options.capture is set; this function dereferences it unchecked.
    CaptureHooks& capture = *options.capture;
    const auto& stages = pipeline->GetStages();
    const AmdGpu::Regs& regs = Regs();
    if (capture.DrawRecords()) {
        // When draw records are on, this adds a "K" note with each stage hash in hex followed by a
        // dot.
        std::string text = "K";
        for (const u64 hash : pipeline->GetKey().stage_hashes) {
            text += fmt::format("{:x}.", hash);
        }
        capture.Note(text);
    }
    const u64 ps = stages[0] != nullptr ? stages[0]->pgm_hash : 0;
    capture.Draw(stages[3] != nullptr ? stages[3]->pgm_hash : 0, ps, count, instances);
    const f32 xscale = R::F32(regs, R::PaClVport0XScale + R::VportXScale);
    const f32 xoffset = R::F32(regs, R::PaClVport0XScale + R::VportXOffset);
    const f32 yscale = R::F32(regs, R::PaClVport0XScale + R::VportYScale);
    const f32 yoffset = R::F32(regs, R::PaClVport0XScale + R::VportYOffset);
    const u32 gtl = regs[R::PaScGenericScissorTl];
    const u32 gbr = regs[R::PaScGenericScissorBr];
    const u32 stl = regs[R::PaScScreenScissorTl];
    const u32 sbr = regs[R::PaScScreenScissorBr];
    char line[160];
    // Converts the viewport transform back into a rectangle. For example, xscale 960 and xoffset
    // 960 give a width of 1920 at x 0, and yscale -540 with yoffset 540 give a height of 1080 at y
    // 0. The generic scissor uses 15-bit fields, while the screen scissor is read as signed 16-bit
    // halves.
    std::snprintf(
        line, sizeof(line), "\n  viewport %gx%g at %g,%g; scissor %u,%u-%u,%u; screen %d,%d-%d,%d",
        static_cast<double>(2.0f * xscale), static_cast<double>(-2.0f * yscale),
        static_cast<double>(xoffset - xscale), static_cast<double>(yscale + yoffset), gtl & 0x7FFF,
        (gtl >> 16) & 0x7FFF, gbr & 0x7FFF, (gbr >> 16) & 0x7FFF, static_cast<s16>(stl & 0xFFFF),
        static_cast<s16>(stl >> 16), static_cast<s16>(sbr & 0xFFFF), static_cast<s16>(sbr >> 16));
    // The function-local copy keeps a run of draws with an unchanged viewport and scissor to a
    // single note.
    static std::string last;
    if (last != line) {
        last = line;
        capture.Note(last);
    }
    const u32 blend = regs[R::CbBlend0Control];
    // The blend note is written only when bit 30 of CB_BLEND0_CONTROL is set and colour target 0
    // is bound. It records bits 0–4, 8–12 and 5–7 as src, dst and func, plus bits 1 and 2 of
    // DB_DEPTH_CONTROL.
    if (((blend >> 30) & 1) && color_slots[0].id != VideoCore::NullImageId) {
        char text[128];
        const u32 depth = regs[R::DbDepthControl];
        std::snprintf(text, sizeof(text), "\n  blend ps %08x idx %u: src %u dst %u func %u z %u%u",
                      static_cast<u32>(ps), count, blend & 0x1F, (blend >> 8) & 0x1F,
                      (blend >> 5) & 7, (depth >> 1) & 1, (depth >> 2) & 1);
        capture.Note(text);
    }
}

// ---- DrawRecord ----

void Rasterizer::DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* prepared,
                            bool is_indexed, u32 index_offset) {
    // The profiling scopes time each phase only when profiling is on. pre_bind is closed by hand
    // before the render-state phase starts.
    const bool profile = VtDrawProfile::Enabled();
    auto& side = VtDrawProfile::side_b;
    VtDrawProfile::Scope pre_bind{side, VtDrawProfile::PreBind, profile};
    // Capture polling and the scheduler's pending operations are handled here only on stage B.
    if (DrawPipe::on_stage_b) {
        if (options.capture != nullptr) {
            options.capture->Poll();
        }
        scheduler.PopPendingOperations();
    }
    // Texture dumps queued since the previous draw are written before this draw's recording
    // begins.
    for (const auto& [id, key] : pending_dumps) {
        texture_cache->DumpGuestTexture(id, key);
    }
    pending_dumps.clear();
    const AmdGpu::Regs& regs = Regs();

    const bool upscaling = UpscalingWanted();
    const bool display = IsDisplayTarget();
    if (PresetFile() && display && !upscaling && upscaler != nullptr) {
        upscaler->PollPresetFile();
    }
    // A display draw starts a new upscaler frame unless a frame is already running and its scene
    // is not done. The first display draw ever always starts one, because frame_started is false.
    // Without an upscaler, only the first draw of a run of display draws marks the motion
    // boundary.
    if (upscaling && display && upscaler != nullptr &&
        !(upscaler->frame_started && !upscaler->scene_done)) {
        DisplayPass();
    } else if (upscaling && display && upscaler == nullptr && !motion_on_display) {
        MotionFrameBoundary();
    }
    motion_on_display = display;
    current_prepared = prepared;
    // Only pipelines with motion_variant 1 take part in object motion. The vertex hash is cleared,
    // so PrepareObjectMotion runs only if a later step sets it.
    object_motion_draw = object_motion != nullptr && pipeline->GetKey().motion_variant == 1;
    motion_vertex_hash = 0;

    // The local static turns EndFrame into one call per run of display draws: it fires on each
    // change from a non-display draw to a display draw.
    static bool on_display = false;
    if (display && !on_display && options.passes != nullptr) {
        options.passes->EndFrame();
    }
    on_display = display;

    if (profile) {
        side[VtDrawProfile::DrawCount].fetch_add(1, std::memory_order_relaxed);
    }
    pre_bind.Close();
    {
        VtDrawProfile::Scope scope{side, VtDrawProfile::RenderState, profile};
        PrepareRenderState(pipeline);
    }
    if (camera_boundary_pending) {
        // After the display draw's targets are known, so the overlay draws into them.
        camera_boundary_pending = false;
        camera->OnDisplayPass(color_slots[0].id);
    }
    // A refused or skipped draw records nothing. It still drops current_prepared and the bindings,
    // so the next draw starts clean.
    if (draw_refused || SkipPostPass(pipeline)) {
        current_prepared = nullptr;
        ResetBindings(false);
        return;
    }
    UpscalerDrawHook(pipeline);

    // BindResources may resolve the vertex and index inputs through this request. If it did not,
    // the input step below resolves them instead.
    input_request = InputRequest{pipeline, current_prepared, index_offset, is_indexed, true, false};
    input_direct = true;
    bool bound;
    {
        VtDrawProfile::Scope scope{side, VtDrawProfile::Bind, profile};
        bound = BindResources(pipeline);
    }
    current_prepared = nullptr;
    const bool resolved = input_request.resolved;
    input_request.requested = false;
    // When binding fails, the function returns without resetting bindings; every later refusal
    // does reset them.
    if (!bound) {
        return;
    }
    if (draw_refused) {
        ResetBindings(false);
        return;
    }
    RenderState state;
    {
        VtDrawProfile::Scope scope{side, VtDrawProfile::Begin, profile};
        state = BeginRendering(pipeline);
    }
    if (draw_refused) {
        ResetBindings(false);
        return;
    }
    {
        VtDrawProfile::Scope scope{side, VtDrawProfile::Inputs, profile};
        if (!resolved) {
            ResolveVertexBuffers(pipeline, prepared);
            if (is_indexed) {
                ResolveIndexBuffer(index_offset);
            }
        }
        if (draw_refused) {
            ResetBindings(false);
            return;
        }
        EmitVertexBuffers();
        if (is_indexed) {
            EmitIndexBuffer();
        }
    }

    VtDrawProfile::Scope record{side, VtDrawProfile::Record, profile};
    BarrierStep();
    ScalePushData();
    const auto [vertex_offset, instance_offset] = DrawOffsets(pipeline);
    if (object_motion_draw && motion_vertex_hash != 0) {
        PrepareObjectMotion(pipeline, is_indexed, vertex_offset, instance_offset);
    }
    {
        VtDrawProfile::Scope scope{side, VtDrawProfile::Descriptors, profile};
        pipeline->BindResources(std::span<vk::WriteDescriptorSet>{writes.data(), write_count},
                                push_data);
    }

    const u32 count = regs[R::VgtNumIndices];
    // A register value of 0 instances is drawn as one instance.
    const u32 instances = std::max<u32>(regs[R::VgtNumInstances], 1);
    viewport_jitter = {0.0f, 0.0f};
    // Only G-buffer draws with more than six indices, or with two or more instances, are jittered.
    // A draw of three vertices and one instance gets no jitter, while one of 36 vertices does.
    if (upscaler != nullptr && upscaler->enabled && camera != nullptr &&
        depth_slot.id != VideoCore::NullImageId && depth_slot.id == camera->gbuffer_depth &&
        (count > 6 || instances >= 2)) {
        viewport_jitter = upscaler->scene_done ? std::array<f32, 2>{} : upscaler->jitter;
    }
    {
        VtDrawProfile::Scope scope{side, VtDrawProfile::Dynamic, profile};
        UpdateDynamicState(pipeline, is_indexed);
    }

    VtDrawProfile::Scope command{side, VtDrawProfile::Command, profile};
    // MarkPass runs before the scheduler begins the render pass.
    MarkPass(pipeline, state);
    scheduler.BeginRendering(state);
    // Every captured byte is set (no padding), so that recordings compare byte for byte.
    struct DrawArgs {
        u32 indexed;
        u32 count;
        u32 instances;
        u32 vertex_offset;
        u32 instance_offset;
        u32 zero;
    };
    static_assert(sizeof(DrawArgs) == 24);
    const DrawArgs args{is_indexed ? 1u : 0u, count, instances, vertex_offset, instance_offset, 0};
    scheduler.Record([handle = pipeline->Handle(), args](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
        if (args.indexed != 0) {
            // The first index is always 0. The guest vertex offset is passed as Vulkan's signed
            // vertexOffset.
            cmdbuf.drawIndexed(args.count, args.instances, 0, static_cast<s32>(args.vertex_offset),
                               args.instance_offset);
        } else {
            cmdbuf.draw(args.count, args.instances, args.vertex_offset, args.instance_offset);
        }
    });

    // Velocity constants for the camera motion.
    const Shader::Info* fs = pipeline->GetStages()[0];
    // For the camera's velocity pass, guest buffer 0 of the fragment stage is read from guest
    // memory. The prepared copy of the buffer is used when its count matches, and the descriptor
    // is read otherwise.
    if (camera != nullptr && camera->velocity_mode && fs != nullptr &&
        camera->IsVelocityShader(fs->pgm_hash) && !fs->buffers.empty() &&
        fs->buffers[0].buffer_type == Shader::BufferType::Guest) {
        const PreparedStage* stage = FindPreparedStage(*fs);
        const AmdGpu::Buffer sharp = stage != nullptr && stage->num_buffers == fs->buffers.size()
                                         ? stage->buffers[0]
                                         : fs->buffers[0].GetSharp(*fs);
        const u64 address = sharp.base_address & ((1ull << 40) - 1);
        // A stride of 0 counts as 1. The range is accepted at 256 to 65536 bytes when it ends
        // below 2^40. For example, stride 16 with 64 records gives 1024 bytes, or 256 floats.
        const u64 size = std::max<u64>(sharp.stride, 1) * u64{sharp.num_records};
        if (address != 0 && size >= 256 && address + size < (1ull << 40) && size <= 0x10000) {
            thread_local std::vector<f32> constants;
            constants.resize(size / 4);
            // The thread_local buffer is reused between draws. The constants reach the camera only
            // when the read returns nonzero.
            if (runtime_memory_read_backing(address, constants.data(), size) != 0) {
                camera->OnVelocityConstants(constants.data(), static_cast<u32>(size / 4));
            }
        }
    }
    if (upscaler != nullptr && upscaler->enabled && color_slots[0].id != VideoCore::NullImageId) {
        upscaler->OnDrawRecorded(fs != nullptr ? fs->pgm_hash : 0, color_slots[0].id);
    }
    // Notes are written only while a capture is armed or recording, or while its light file is
    // open.
    if (options.capture != nullptr &&
        (options.capture->State() != 0 || options.capture->LightFileOpen())) {
        CaptureNotes(pipeline, count, instances);
    }
    Epilogue(false);
}

// ---- DrawIndirectRecord ----

void Rasterizer::DrawIndirectRecord(const GraphicsPipeline* pipeline, bool is_indexed,
                                    const IndirectDraw& record) {
    // Unlike DrawRecord, this path has no profiling scopes and no object motion.
    if (DrawPipe::on_stage_b) {
        if (options.capture != nullptr) {
            options.capture->Poll();
        }
        scheduler.PopPendingOperations();
    }
    // The recorder needs the argument layout of Vulkan's indirect commands.
    const u32 expected_stride = is_indexed ? 20 : 16;
    // Only the first eight dropped draws are logged, but the counter keeps counting.
    if (record.stride != expected_stride) {
        ++refusals.indirect_stride;
        if (refusals.indirect_stride <= 8) {
            LOG_WARNING("Render.Vulkan",
                        "Indirect draw with stride {} (expected {}) is dropped ({} so far)",
                        record.stride, expected_stride, refusals.indirect_stride);
        }
        return;
    }
    object_motion_draw = false;
    motion_vertex_hash = 0;
    // With no input request, vertex and index inputs are always resolved here, with no prepared
    // draw and an index offset of 0.
    input_direct = false;
    PrepareRenderState(pipeline);
    if (draw_refused) {
        ResetBindings(false);
        return;
    }
    UpscalerDrawHook(pipeline);
    if (!BindResources(pipeline)) {
        return;
    }
    if (draw_refused) {
        ResetBindings(false);
        return;
    }
    const RenderState state = BeginRendering(pipeline);
    if (draw_refused) {
        ResetBindings(false);
        return;
    }
    ResolveVertexBuffers(pipeline, nullptr);
    if (draw_refused) {
        ResetBindings(false);
        return;
    }
    EmitVertexBuffers();
    if (is_indexed) {
        ResolveIndexBuffer(0);
        EmitIndexBuffer();
    }
    // The argument range is stride times max_count; for example, 20 * 100 gives 2000 bytes. The
    // size handed to ObtainBuffer is clamped to 32 bits, while the access check gets the full
    // value.
    const u64 argument_bytes = u64{record.stride} * record.max_count;
    const auto [arguments, argument_offset] = buffer_cache->ObtainBuffer(
        record.argument_address, static_cast<u32>(std::min<u64>(argument_bytes, 0xFFFFFFFF)), false,
        false, 0, 0);
    if (arguments == nullptr) {
        ResetBindings(false);
        return;
    }
    barrier_needed |= runtime.IsBufferAccessed(*arguments, argument_offset, argument_bytes, false);
    vk::Buffer count_buffer{};
    u64 count_offset = 0;
    // A zero count address means max_count draws are issued. Otherwise a 4-byte count is read from
    // GPU memory.
    if (record.count_address != 0) {
        const auto [buffer, offset] =
            buffer_cache->ObtainBuffer(record.count_address, 4, false, false, 0, 0);
        if (buffer == nullptr) {
            ResetBindings(false);
            return;
        }
        barrier_needed |= runtime.IsBufferAccessed(*buffer, offset, 4, false);
        count_buffer = buffer->Handle();
        count_offset = offset;
    }
    BarrierStep();
    ScalePushData();
    pipeline->BindResources(std::span<vk::WriteDescriptorSet>{writes.data(), write_count},
                            push_data);
    viewport_jitter = {0.0f, 0.0f};
    // Unlike direct draws, this path applies no minimum count before jittering, since the counts
    // are only known on the GPU.
    if (upscaler != nullptr && upscaler->enabled && camera != nullptr &&
        depth_slot.id != VideoCore::NullImageId && depth_slot.id == camera->gbuffer_depth) {
        viewport_jitter = upscaler->scene_done ? std::array<f32, 2>{} : upscaler->jitter;
    }
    UpdateDynamicState(pipeline, is_indexed);
    MarkPass(pipeline, state);
    scheduler.BeginRendering(state);
    // Eight-byte captures first and no bool: every captured byte is set.
    scheduler.Record([handle = pipeline->Handle(), indexed = u64{is_indexed ? 1u : 0u},
                      count_buffer, argument_buffer = arguments->Handle(),
                      argument_offset = u64{argument_offset}, count_offset,
                      max_count = record.max_count,
                      stride = record.stride](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
        if (indexed != 0) {
            if (count_buffer) {
                cmdbuf.drawIndexedIndirectCount(argument_buffer, argument_offset, count_buffer,
                                                count_offset, max_count, stride);
            } else {
                cmdbuf.drawIndexedIndirect(argument_buffer, argument_offset, max_count, stride);
            }
        } else if (count_buffer) {
            cmdbuf.drawIndirectCount(argument_buffer, argument_offset, count_buffer, count_offset,
                                     max_count, stride);
        } else {
            cmdbuf.drawIndirect(argument_buffer, argument_offset, max_count, stride);
        }
    });
    Epilogue(false);
}

// ---- DispatchRecord ----

void Rasterizer::DispatchRecord(const ComputePipeline* pipeline) {
    // The capture is polled on every dispatch, not only on stage B.
    if (options.capture != nullptr) {
        options.capture->Poll();
    }
    gbuffer_pass = false;
    scheduler.PopPendingOperations();
    const AmdGpu::ComputeProgram& cs = ComputeProgram();
    const AmdGpu::Regs& regs = Regs();
    const Shader::Info& info = *pipeline->GetStages()[5];
    // The upscaler sees each dispatch before HLE, so it also sees dispatches that HLE replaces.
    if (upscaler != nullptr && upscaler->enabled) {
        upscaler->OnDispatch(info.pgm_hash);
    }
    // A dispatch handled by HLE records nothing and skips the epilogue.
    if (ExecuteShaderHLE(info, regs, cs, *hle_host)) {
        return;
    }
    if (!BindResources(pipeline)) {
        return;
    }
    if (draw_refused) {
        ResetBindings(true);
        return;
    }
    BarrierStep();
    // Vulkan does not allow a dispatch inside a render pass, so any open rendering is ended first.
    scheduler.EndRendering();
    const u32 x = cs.DimX();
    const u32 y = cs.DimY();
    const u32 z = cs.DimZ();
    if (GpuProfiler* profiler = GpuProfiler::instance_ptr) {
        const u64 key = info.pgm_hash ^ 0xd15a;
        auto& names = profiler->Names();
        // Each profiler key is named once, the first time it is seen; a timestamp is written on
        // every dispatch.
        if (!names.contains(key)) {
            names.emplace(
                key, fmt::format("dispatch cs {:016x} ({}x{}x{} groups)", info.pgm_hash, x, y, z));
        }
        profiler->WriteTimestamp(key);
    }
    pipeline->BindResources(std::span<vk::WriteDescriptorSet>{writes.data(), write_count},
                            push_data);
    if (options.capture != nullptr &&
        (options.capture->State() != 0 || options.capture->LightFileOpen())) {
        options.capture->Dispatch(info.pgm_hash, x, y, z);
    }
    // The group counts padded to 16 bytes: every captured byte is set.
    scheduler.Record([handle = pipeline->Handle(),
                      groups = std::array<u32, 4>{x, y, z, 0}](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        cmdbuf.dispatch(groups[0], groups[1], groups[2]);
    });
    if (info.pgm_hash == kVideoOutputShader) {
        // Runs after the dispatch is recorded.
        ScaleVideoOutput(info);
    }
    Epilogue(true);
}

// ---- DispatchIndirectRecord ----

void Rasterizer::DispatchIndirectRecord(const ComputePipeline* pipeline, u64 address, u32 size) {
    // This path has no capture poll, no HLE and no upscaler hook; it only binds, checks the
    // argument buffer and records.
    scheduler.PopPendingOperations();
    if (!BindResources(pipeline)) {
        return;
    }
    if (draw_refused) {
        ResetBindings(true);
        return;
    }
    // The argument buffer must be obtained. If it cannot be, the bindings are reset and nothing is
    // recorded.
    const auto [buffer, offset] = buffer_cache->ObtainBuffer(address, size, false, false, 0, 0);
    if (buffer == nullptr) {
        ResetBindings(true);
        return;
    }
    barrier_needed |= runtime.IsBufferAccessed(*buffer, offset, size, false);
    BarrierStep();
    scheduler.EndRendering();
    pipeline->BindResources(std::span<vk::WriteDescriptorSet>{writes.data(), write_count},
                            push_data);
    scheduler.Record([handle = pipeline->Handle(), argument = buffer->Handle(),
                      argument_offset = offset](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        cmdbuf.dispatchIndirect(argument, argument_offset);
    });
    Epilogue(true);
}

} // namespace Vulkan
