// Frame bookkeeping (the GPU profiler's frame, the frame counter and the lag histogram), the
// per-draw binding reset, prepared-stage lookup, debug labels and the draw profile.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/common/optimization_toggles.h"
#include "shader_recompiler/info.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_draw_profile.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

namespace {

// Bit index handed to runtime_optimization_disabled. When that bit is set, FindPreparedStage
// always returns null.
constexpr unsigned kPreparedBit = 12;

bool BufferStats() {
    // The environment variable is read once. Stats are on only when its value starts with '1'.
    static const bool on = [] {
        const char* v = std::getenv("VT_BUFFER_STATS");
        return v != nullptr && v[0] == '1';
    }();
    return on;
}

// frame_ticks is a ring of 16 scheduler ticks, one per frame start. histogram counts frames by how
// many earlier frames were still unfinished. output falls back to stdout when null.
struct LagStats {
    std::array<u64, 16> frame_ticks{};
    std::array<u64, 17> histogram{};
    std::FILE* output = nullptr;
};
LagStats lag_stats;

/// One label command: begin (0), end (1) or insert (2), with its text and colour.
struct LabelCommand {
    // The label text is stored inline, so a recorded command owns its string until it runs on the
    // command buffer.
    std::array<char, 256> name{};
    std::array<f32, 4> color{};
    u32 kind = 0;

    void operator()(vk::CommandBuffer cmdbuf) const {
        const vk::DebugUtilsLabelEXT label{.pLabelName = name.data(), .color = color};
        switch (kind) {
        case 0:
            cmdbuf.beginDebugUtilsLabelEXT(label);
            break;
        case 1:
            cmdbuf.endDebugUtilsLabelEXT();
            break;
        default:
            cmdbuf.insertDebugUtilsLabelEXT(label);
            break;
        }
    }
};

LabelCommand MakeLabel(std::string_view text, u32 kind, std::array<f32, 4> color = {}) {
    LabelCommand command{};
    // Copies at most 255 characters, and the zero-initialised array keeps the text NUL-terminated.
    // A 300-character label keeps only its first 255 characters.
    const std::size_t length = std::min(text.size(), command.name.size() - 1);
    std::memcpy(command.name.data(), text.data(), length);
    command.color = color;
    command.kind = kind;
    return command;
}

} // namespace

void ResetLagStatsForTesting(std::FILE* output) {
    lag_stats = LagStats{};
    lag_stats.output = output;
}

void Rasterizer::NoteFrameStart() {
    if (GpuProfiler::instance_ptr != nullptr) {
        GpuProfiler::instance_ptr->BeginFrame();
    }
    // fetch_add returns the count before the increment, so the first frame is numbered 1.
    const u64 previous = VtStats::gpu_frames.fetch_add(1, std::memory_order_relaxed);
    const u64 frame = previous + 1;
    if (!BufferStats()) {
        return;
    }
    u32 lag = 0;
    // Looks back over at most 15 earlier frames, and fewer while fewer than 15 have been counted.
    const u64 window = std::min<u64>(previous, 15);
    for (u64 k = 0; k < window; ++k) {
        const u64 tick = lag_stats.frame_ticks[(previous - k) % 16];
        // Empty slots and ticks the GPU has already passed are skipped. The semaphore is refreshed
        // only when the cached GPU tick looks behind.
        if (tick == 0 || scheduler.GpuTick() >= tick) {
            continue;
        }
        scheduler.GetMasterSemaphore()->Refresh();
        if (scheduler.GpuTick() < tick) {
            // As k grows, lag keeps the oldest unfinished frame. If only the two most recent
            // frames are unfinished, lag is 2. The index stays within the 17 buckets.
            lag = static_cast<u32>(k + 1);
        }
    }
    ++lag_stats.histogram[lag];
    // This frame's tick is recorded after the lag check, so the current frame is never counted
    // against itself.
    lag_stats.frame_ticks[frame % 16] = scheduler.CurrentTick();
    // Every 600 frames, the non-zero buckets are printed and the histogram is zeroed, so each
    // report covers its own window.
    if (frame % 600 == 0) {
        std::FILE* out = lag_stats.output != nullptr ? lag_stats.output : stdout;
        std::fprintf(out, "GPU lag at frame start (frames not finished: count):");
        for (u32 i = 0; i < lag_stats.histogram.size(); ++i) {
            if (lag_stats.histogram[i] != 0) {
                std::fprintf(out, " %u:%llu", i,
                             static_cast<unsigned long long>(lag_stats.histogram[i]));
            }
        }
        std::fprintf(out, "\n");
        std::fflush(out);
        lag_stats.histogram.fill(0);
    }
}

// Ends a draw's or dispatch's binding bookkeeping. It clears the binding field of each live bound
// image, reports each bound buffer's access to the runtime, then empties both lists and resets the
// flags.
void Rasterizer::ResetBindings(bool compute) {
    for (const VideoCore::ImageId id : bound_images) {
        // Images that have since left the cache are skipped, not touched.
        if (!texture_cache->IsAlive(id)) {
            continue;
        }
        TouchImage(id);
        texture_cache->GetImage(id).binding = 0;
    }
    const vk::PipelineStageFlags2 stage = compute ? vk::PipelineStageFlagBits2::eComputeShader
                                                  : vk::PipelineStageFlagBits2::eAllGraphics;
    for (const BoundBuffer& bound : bound_buffers) {
        // The access stage is the compute shader for dispatches and all graphics stages otherwise.
        // Buffers that were written report read plus write, and the rest report read only.
        runtime.AccessBuffer(*bound.buffer, bound.offset, bound.size, stage,
                             bound.written ? vk::AccessFlagBits2::eShaderRead |
                                                 vk::AccessFlagBits2::eShaderWrite
                                           : vk::AccessFlagBits2::eShaderRead);
    }
    bound_images.clear();
    bound_buffers.clear();
    barrier_needed = false;
    draw_refused = false;
}

const PreparedStage* Rasterizer::FindPreparedStage(const Shader::Info& info) const {
    if (current_prepared == nullptr || runtime_optimization_disabled(kPreparedBit)) {
        return nullptr;
    }
    // Bounded by both num_stages and the array size, so a count larger than the array cannot read
    // past it.
    for (u32 i = 0; i < current_prepared->num_stages && i < current_prepared->stages.size(); ++i) {
        const PreparedStage& stage = current_prepared->stages[i];
        const auto* program = static_cast<const Program*>(stage.program);
        // A stage matches only when its program's info is the very object passed in. Comparing
        // addresses means an equal copy never matches.
        if (program == nullptr || &program->info != &info) {
            continue;
        }
        if (stage.num_images == info.images.size() && stage.num_samplers == info.samplers.size() &&
            stage.num_buffers == info.buffers.size()) {
            return &stage;
        }
        // The first matching stage decides the result: if its image, sampler or buffer counts
        // differ from the info's, null is returned without searching further.
        return nullptr;
    }
    return nullptr;
}

void Rasterizer::ScopeMarkerBegin(std::string_view label, bool from_guest) {
    // The draw pipe is drained before the enable check, so it happens even when markers are off.
    // This applies to each marker call below.
    DrainDrawPipe(261, 4420, "ScopeMarkerBegin");
    // from_guest selects which switch applies, guest_markers or host_markers, and the debug-utils
    // extension must also be enabled.
    if (!(from_guest ? guest_markers : host_markers) || !IsDebugUtilsEnabled()) {
        return;
    }
    scheduler.Record(MakeLabel(label, 0));
}

void Rasterizer::ScopeMarkerEnd(bool from_guest) {
    DrainDrawPipe(261, 4432, "ScopeMarkerEnd");
    if (!(from_guest ? guest_markers : host_markers) || !IsDebugUtilsEnabled()) {
        return;
    }
    scheduler.Record(MakeLabel({}, 1));
}

void Rasterizer::ScopedMarkerInsert(std::string_view label, bool from_guest) {
    DrainDrawPipe(261, 4442, "ScopedMarkerInsert");
    if (!(from_guest ? guest_markers : host_markers) || !IsDebugUtilsEnabled()) {
        return;
    }
    scheduler.Record(MakeLabel(label, 2));
}

void Rasterizer::ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) {
    DrainDrawPipe(261, 4455, "ScopedMarkerInsertColor");
    if (!(from_guest ? guest_markers : host_markers) || !IsDebugUtilsEnabled()) {
        return;
    }
    // The colour is packed with alpha in the top byte, then red, green and blue. For example,
    // 0x80FF0000 gives red 1.0, green 0, blue 0 and alpha about 0.502.
    const std::array<f32, 4> rgba{
        static_cast<f32>((color >> 16) & 0xFF) / 255.0f,
        static_cast<f32>((color >> 8) & 0xFF) / 255.0f,
        static_cast<f32>(color & 0xFF) / 255.0f,
        static_cast<f32>((color >> 24) & 0xFF) / 255.0f,
    };
    scheduler.Record(MakeLabel(label, 2, rgba));
}

} // namespace Vulkan

namespace VtDrawProfile {

// Per-phase counters for two report lines. The DrawCount slot counts draws, and each phase slot
// accumulates Now() ticks spent in that phase.
std::array<std::atomic<u64>, 16> side_a{};
std::array<std::atomic<u64>, 16> side_b{};

namespace {

std::FILE* output = nullptr;

constexpr const char* kNames[15] = {
    "select", "post",   "packet", "render-state", "bind",        "buffers", "textures", "begin",
    "inputs", "record", "apply",  "pre-bind",     "descriptors", "dynamic", "command",
};

} // namespace

bool Enabled() {
    static const bool on = [] {
        const char* v = std::getenv("VT_DRAW_PROFILE");
        return v != nullptr && v[0] == '1';
    }();
    return on;
}

const char* Name(u32 phase) {
    // Indexes 0..14 name phases. Any other index, including the draw-count slot, reads as "draws".
    return phase < 15 ? kNames[phase] : "draws";
}

void SetOutputForTesting(std::FILE* file) {
    output = file;
}

// Called once per draw. The first call only starts the window. After that, a report is printed and
// the counters reset once at least 5 seconds have passed.
void Tick() {
    if (!Enabled()) {
        return;
    }
    static std::chrono::steady_clock::time_point window{};
    static u64 window_tsc = 0;
    static bool started = false;
    side_a[DrawCount].fetch_add(1, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    if (!started) {
        started = true;
        window = now;
        window_tsc = Now();
        return;
    }
    const f64 elapsed = std::chrono::duration<f64>(now - window).count();
    if (elapsed < 5.0) {
        return;
    }
    const u64 tsc = Now();
    // Calibrates Now() ticks against wall time over the window. For example, 5e9 ticks in 5 s
    // gives 1000 ticks per microsecond.
    const f64 cycles_per_us = static_cast<f64>(tsc - window_tsc) / (elapsed * 1e6);
    window = now;
    window_tsc = tsc;
    std::FILE* out = output != nullptr ? output : stdout;
    const auto line = [&](std::array<std::atomic<u64>, 16>& side, const char* name, u32 first,
                          u32 last) {
        // The count is taken at least 1, so an empty window does not divide by zero.
        const u64 count = std::max<u64>(side[DrawCount].exchange(0), 1);
        char text[1024];
        int n = std::snprintf(text, sizeof(text), "Draw profile %s (%.0f draws/s):", name,
                              static_cast<f64>(count) / elapsed);
        // Stops adding phases once snprintf reports an error or the 1024-byte buffer is full.
        for (u32 phase = first; phase <= last && n > 0 && n < static_cast<int>(sizeof(text));
             ++phase) {
            // Each phase is shown as the average microseconds per draw and as a share of wall
            // time. For example, 2e6 ticks over 1000 draws at 1000 ticks per microsecond gives
            // 2.00us, which is 0.04% of 5 s.
            const f64 us =
                static_cast<f64>(side[phase].exchange(0)) / cycles_per_us / static_cast<f64>(count);
            n += std::snprintf(text + n, sizeof(text) - static_cast<std::size_t>(n),
                               " %s %.2fus %.1f%%", Name(phase), us,
                               us * 100.0 * static_cast<f64>(count) / (elapsed * 1e6));
        }
        std::fprintf(out, "%s\n", text);
    };
    // Side A reports the phases from Select to Post, and side B from Packet to Command. Each
    // exchange resets its counter for the next window.
    line(side_a, "A", Select, Post);
    line(side_b, "B", Packet, Command);
    std::fflush(out);
}

} // namespace VtDrawProfile
