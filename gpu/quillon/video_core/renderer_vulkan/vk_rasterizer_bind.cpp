// Resource binding: the push-descriptor writes and push constants of a draw or dispatch, with
// buffers bound here (guest buffers, flat user data, the page table, fault buffer, GDS, emulated
// shared memory and clip planes, or ring snapshots of posted draws) and textures either inline or
// on the bind helper thread.

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <x86intrin.h>

#include "common/assert.h"
#include "common/log.h"
#include "core/memory/memory.h"
#include "runtime/common/optimization_toggles.h"
#include "runtime/memory.h"
#include "video_core/amdgpu/raster_regs.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/vk_bind_helper.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_draw_profile.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_rasterizer_stats.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan {

void CheckRingSnapshot(const Shader::Info& info, u64 address, const u8* ring, u32 size);

namespace R = AmdGpu::RasterRegs;

namespace {

// Bit indices passed to runtime_optimization_disabled. kTargetCachesBit, kHelperBit30 and
// kHelperBit34 each make HelperEligible refuse the helper. kDeferredInputsBit stops vertex and
// index resolution from overlapping the helper's work, and kSceneBiasBit keeps scene_lod_bias at
// zero.
constexpr unsigned kTargetCachesBit = 10;
constexpr unsigned kHelperBit30 = 30;
constexpr unsigned kHelperBit34 = 34;
constexpr unsigned kDeferredInputsBit = 35;
constexpr unsigned kSceneBiasBit = 57;

// The function-local static reads the environment once, on the first call. Any value enables the
// helper statistics printed by BindResources, even an empty one, because only the variable's
// presence is tested.
bool FrameStatsSet() {
    static const bool set = std::getenv("VT_FRAME_STATS") != nullptr;
    return set;
}

// Read once and true only when the value starts with '1'. It gates every OnVextralConstants feed
// in BindBuffers.
bool VextralCamera() {
    static const bool on = [] {
        const char* v = std::getenv("VT_VEXTRAL_CAMERA");
        return v != nullptr && v[0] == '1';
    }();
    return on;
}

// Uses the same convention as VextralCamera and gates the per-buffer printf in BindBuffers, which
// is capped at 3000 lines.
bool CamLog() {
    static const bool on = [] {
        const char* v = std::getenv("VT_CAM_LOG");
        return v != nullptr && v[0] == '1';
    }();
    return on;
}

} // namespace

// Unlike the cached switches above, this reads the environment on every call. The result is true
// only when the value starts with '1'.
bool Rasterizer::BindHelperWanted() {
    const char* v = std::getenv("VT_TEXTURE_HELPER");
    return v != nullptr && v[0] == '1';
}

// Appends to the fixed-size buffer_infos array. When the array is full, it marks the draw refused
// and returns false without writing. The warning and the list_full count fire only for the first
// overflow while draw_refused is still clear, so a draw that overflows many times is counted once.
bool Rasterizer::AddBufferInfo(vk::Buffer buffer, u64 offset, u64 range) {
    if (buffer_info_count == buffer_infos.size()) {
        if (!draw_refused) {
            ++refusals.list_full;
            LOG_WARNING("Render.Vulkan", "A draw binds more than {} buffers; it is skipped",
                        buffer_infos.size());
        }
        draw_refused = true;
        return false;
    }
    buffer_infos[buffer_info_count++] =
        vk::DescriptorBufferInfo{.buffer = buffer, .offset = offset, .range = range};
    return true;
}

// Works the same way as AddBufferInfo but for image_infos, and it shares the same draw_refused
// flag and list_full counter.
bool Rasterizer::AddImageInfo(const vk::DescriptorImageInfo& info) {
    if (image_info_count == image_infos.size()) {
        if (!draw_refused) {
            ++refusals.list_full;
            LOG_WARNING("Render.Vulkan",
                        "A draw binds more than {} images and samplers; it is "
                        "skipped",
                        image_infos.size());
        }
        draw_refused = true;
        return false;
    }
    image_infos[image_info_count++] = info;
    return true;
}

// Searches only the stage_rings entries whose info pointer is this exact Shader::Info object;
// pointer identity is compared, not content. It returns the first binding whose slot equals the
// buffer index. On a null return, BindBuffers binds from guest memory instead. `end` is cleared
// and never set here.
const Rasterizer::RingBinding* Rasterizer::FindRingBinding(const Shader::Info& info, u32 slot,
                                                           const RingBinding*& end) {
    end = nullptr;
    for (u32 s = 0; s < stage_count; ++s) {
        if (stage_rings[s].info != &info) {
            continue;
        }
        for (u32 i = 0; i < stage_rings[s].count; ++i) {
            if (stage_rings[s].bindings[i].slot == slot) {
                return &stage_rings[s].bindings[i];
            }
        }
    }
    return nullptr;
}

// Returns false, binding nothing, for compute image copies, meta clears and image clears. Every
// other pipeline gets its push data, buffer and texture descriptor writes built here, and the call
// returns true even when AddBufferInfo or AddImageInfo refused the draw.
bool Rasterizer::BindResources(const Pipeline* pipeline) {
    if (IsComputeImageCopy(pipeline) || IsComputeMetaClear(pipeline) ||
        IsComputeImageClear(pipeline)) {
        return false;
    }
    // The counters restart at zero for each draw. Every write built later holds a pointer into
    // buffer_infos, so these arrays must not be refilled while a previous draw's writes are still
    // in use.
    write_count = 0;
    buffer_info_count = 0;
    image_info_count = 0;
    scene_lod_bias = 0.0f;

    // The bias applies only to graphics pipelines with an upscaler and at least five of the low
    // eight mrt_mask bits set. For example, mask 0x1F has a popcount of 5 and takes the bias,
    // while 0x0F has 4 and keeps 0.
    if (!pipeline->IsCompute() && upscaler != nullptr &&
        std::popcount(static_cast<const GraphicsPipeline*>(pipeline)->GetKey().mrt_mask & 0xFFu) >=
            5 &&
        !runtime_optimization_disabled(kSceneBiasBit)) {
        scene_lod_bias = upscaler->SceneMipBias();
        // Prints only when the bias changes from the last printed value. Because this starts at 0,
        // a bias of 0 is never printed.
        static f32 reported = 0.0f;
        if (scene_lod_bias != reported) {
            reported = scene_lod_bias;
            std::printf("Upscaler: scene texture LOD bias %.2f\n", static_cast<double>(reported));
        }
    }

    if (FrameStatsSet()) {
        // The check runs only when the counter total is a multiple of 1024, including 0 right
        // after a reset. The first qualifying call starts the window. Later qualifying calls print
        // when at least five seconds have passed, then reset the counters and both cycle totals.
        const u64 total = helper_stats.parallel + helper_stats.partly + helper_stats.serial;
        static std::chrono::steady_clock::time_point window{};
        if (total % 1024 == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (window == std::chrono::steady_clock::time_point{}) {
                window = now;
            } else if (now - window >= std::chrono::seconds{5}) {
                window = now;
                // Forks are binds that reached the helper, clamped to at least 1 so the averages
                // never divide by zero. task_cycles is read and zeroed atomically with exchange,
                // while wait_cycles is read and zeroed as a plain field.
                const double forks = static_cast<double>(
                    std::max<u64>(helper_stats.parallel + helper_stats.partly, 1));
                std::printf("Texture helper: %llu binds in parallel, %llu partly, %llu serial; per "
                            "fork %.0f cycles helper task, %.0f cycles GPU thread wait\n",
                            static_cast<unsigned long long>(helper_stats.parallel),
                            static_cast<unsigned long long>(helper_stats.partly),
                            static_cast<unsigned long long>(helper_stats.serial),
                            static_cast<double>(bind_helper->task_cycles.exchange(0)) / forks,
                            static_cast<double>(bind_helper->wait_cycles) / forks);
                helper_stats = HelperStats{};
                bind_helper->wait_cycles = 0;
            }
        }
    }

    // Push data: the viewport transform of viewport 0, the rest zeroed.
    const AmdGpu::Regs& regs = Regs();
    // Bits 0 to 3 of the VTE control enable x scale, x offset, y scale and y offset. A disabled
    // scale becomes 1 and a disabled offset becomes 0. For example, vte 0x3 reads the x scale and
    // offset from viewport 0 and leaves y as the identity.
    const u32 vte = regs[R::PaClVteCntl];
    const u32 vp = R::PaClVport0XScale;
    // Reset before any stage pushes user data or buffer offsets, so nothing carries over from the
    // previous draw.
    push_data = Shader::PushData{};
    push_data.xoffset = ((vte >> 1) & 1) ? R::F32(regs, vp + R::VportXOffset) : 0.0f;
    push_data.yoffset = ((vte >> 3) & 1) ? R::F32(regs, vp + R::VportYOffset) : 0.0f;
    push_data.xscale = (vte & 1) ? R::F32(regs, vp + R::VportXScale) : 1.0f;
    push_data.yscale = ((vte >> 2) & 1) ? R::F32(regs, vp + R::VportYScale) : 1.0f;
    Shader::Backend::Bindings bindings{};

    // Compute uses only slot 5. Graphics takes slots 0 to 4 in order and skips nulls, so binding
    // numbers are handed out in stage order.
    std::array<const Shader::Info*, 6> stages{};
    u32 num_stages = 0;
    const auto& slots = pipeline->GetStages();
    if (pipeline->IsCompute()) {
        if (slots[5] != nullptr) {
            stages[num_stages++] = slots[5];
        }
    } else {
        for (u32 i = 0; i < 5; ++i) {
            if (slots[i] != nullptr) {
                stages[num_stages++] = slots[i];
            }
        }
    }
    // A stage without a prepared entry gets null here, and BindBuffers then reads each sharp from
    // the shader info.
    std::array<const PreparedStage*, 6> prepared{};
    for (u32 s = 0; s < num_stages; ++s) {
        prepared[s] = FindPreparedStage(*stages[s]);
    }
    // Only ever enlarges writes, to hold this stage's buffers, images and samplers after
    // write_count.
    const auto grow = [&](const Shader::Info& info) {
        const u32 needed = write_count + static_cast<u32>(info.buffers.size() + info.images.size() +
                                                          info.samplers.size());
        if (writes.size() < needed) {
            writes.resize(needed);
        }
    };
    // Set when any stage has DMA enabled with dma_start 0. The buffer cache is synchronized once,
    // after all stages are bound.
    bool dma = false;
    const bool profile = VtDrawProfile::Enabled();

    // Helper path. A first pass lays out each stage's binding numbers and write positions without
    // binding anything, so that the texture half, run on the helper thread, and the buffer half,
    // run here, each know their slots in advance.
    if (HelperEligible(pipeline)) {
        BindHelperState& helper = *helper_state;
        helper.count = 0;
        helper.finished = 0;
        helper.barrier = false;
        u32 position = 0;
        for (u32 s = 0; s < num_stages; ++s) {
            const Shader::Info& info = *stages[s];
            grow(info);
            info.PushUd(bindings, push_data);
            const u32 nb = static_cast<u32>(info.buffers.size());
            const u32 total = nb + static_cast<u32>(info.images.size() + info.samplers.size());
            // Each entry saves the stage's starting bindings and position for buffers and, nb
            // further on, for textures. For example, a stage with 3 buffers, 2 images and 1
            // sampler at position 0 gets buffers at 0 to 2 and textures from 3, and the next stage
            // starts at 6. user_data is not advanced for textures.
            helper.entries[helper.count++] = BindHelperEntry{
                &info,
                prepared[s],
                bindings,
                position,
                Shader::Backend::Bindings{.unified = bindings.unified + nb,
                                          .buffer = bindings.buffer + nb,
                                          .user_data = bindings.user_data},
                position + nb,
            };
            bindings.unified += total;
            bindings.buffer += nb;
            position += total;
            dma |= info.dma_enabled && info.srt_info.dma_start == 0;
        }
        // write_count is set directly because BindBuffers below advances copies of the saved
        // per-entry positions, not write_count.
        write_count = position;
        // Posted only after every entry is filled, because the helper task reads helper.count and
        // the entries.
        bind_helper->Post(&Rasterizer::RunTextureTask, this);
        // Copies of the saved buffer bindings and positions are passed in, so the entries keep
        // their starting values.
        for (u32 e = 0; e < helper.count; ++e) {
            BindHelperEntry& entry = helper.entries[e];
            Shader::Backend::Bindings b = entry.buffers;
            u32 p = entry.buffer_position;
            BindBuffers(*entry.info, entry.prepared, b, push_data, p);
        }
        // Vertex and index buffers are resolved here while the helper is busy. The resolved flag
        // keeps a request from being handled twice.
        if (input_request.requested && !input_request.resolved &&
            !runtime_optimization_disabled(kDeferredInputsBit)) {
            ResolveVertexBuffers(input_request.pipeline, input_request.prepared);
            if (input_request.indexed) {
                ResolveIndexBuffer(input_request.index_offset);
            }
            input_request.resolved = true;
        }
        // The helper must have finished before finished and barrier are read. Its barrier result
        // is merged into barrier_needed.
        bind_helper->Join();
        barrier_needed |= helper.barrier;
        if (helper.finished == helper.count) {
            ++helper_stats.parallel;
        } else if (helper.finished == 0) {
            ++helper_stats.serial;
        } else {
            ++helper_stats.partly;
        }
        // The helper stops at the first stage it cannot bind. This loop picks up at finished, so
        // the helper binds stages 0 to finished-1 and this thread binds the rest, each exactly
        // once. The final false marks the call as made on this thread.
        for (u32 e = helper.finished; e < helper.count; ++e) {
            BindHelperEntry& entry = helper.entries[e];
            Shader::Backend::Bindings b = entry.textures;
            u32 p = entry.texture_position;
            BindTextures(*entry.info, entry.prepared, b, p, barrier_needed, false);
        }
    } else {
        // Serial path. Each stage binds buffers, then textures, sharing bindings and write_count,
        // so binding numbers and positions follow on from stage to stage. When profiling is on,
        // buffers and textures are timed separately.
        for (u32 s = 0; s < num_stages; ++s) {
            const Shader::Info& info = *stages[s];
            grow(info);
            info.PushUd(bindings, push_data);
            {
                VtDrawProfile::Scope scope{VtDrawProfile::side_b, VtDrawProfile::Buffers, profile};
                BindBuffers(info, prepared[s], bindings, push_data, write_count);
            }
            {
                VtDrawProfile::Scope scope{VtDrawProfile::side_b, VtDrawProfile::Textures, profile};
                BindTextures(info, prepared[s], bindings, write_count, barrier_needed, false);
            }
            dma |= info.dma_enabled && info.srt_info.dma_start == 0;
        }
        // Every bind not made through the helper is counted as serial in the statistics.
        ++helper_stats.serial;
    }
    // dma_pending is left set for later handling of this draw.
    if (dma) {
        buffer_cache->SynchronizeDmaBuffers();
        dma_pending = true;
    }
    return true;
}

// Looks for an image overlapping the range. Only when the image starts exactly at the address and
// is larger than the range is the image's whole guest size synced to the buffer. For example, a 64
// KiB image and a 4 KiB buffer both at 0x1000 sync 64 KiB, while an image starting elsewhere or no
// larger syncs nothing.
void Rasterizer::KeepAliasedImage(VAddr address, u32 size) {
    const VideoCore::ImageId id{texture_cache->FindImageFromRange(address, size, true)};
    if (id == VideoCore::NullImageId) {
        return;
    }
    const VideoCore::ImageInfo& info = texture_cache->GetImage(id).info;
    if (info.guest_address == address && info.guest_size > size) {
        buffer_cache->SyncImageToBuffer(address, info.guest_size);
    }
}

// Each buffer resource gets one AddBufferInfo call, taken from a constant-ring snapshot if one
// exists and otherwise by buffer type, and one descriptor write at position. Each resource
// advances position, bindings.unified and bindings.buffer by one, so later stages and textures
// land after it.
void Rasterizer::BindBuffers(const Shader::Info& info, const PreparedStage* prepared,
                             Shader::Backend::Bindings& bindings, Shader::PushData& push,
                             u32& position) {
    const AmdGpu::Regs& regs = Regs();
    // This alignment is used both for stream-buffer copies and for splitting guest offsets into a
    // bound part and a pushed remainder.
    const u64 alignment = instance.GetLimits().minStorageBufferOffsetAlignment;
    const bool vertex_stage = info.l_stage == Shader::SwStage::Vertex;
    const bool camera_on = camera != nullptr && camera->Enabled();
    const bool vextral = vertex_stage && VextralCamera() && camera_on && camera->WantsGpuCamera();
    // The camera hooks run only until the camera has been found in the current frame.
    const bool camera_hooks = vertex_stage && camera_pass && camera_on && !camera->found_this_frame;
    // Falls back to 1920x1080 whenever the camera is missing or its scene size is still zero.
    const u32 cam_width =
        camera != nullptr && camera->scene_size[0] != 0 ? camera->scene_size[0] : 1920;
    const u32 cam_height =
        camera != nullptr && camera->scene_size[1] != 0 ? camera->scene_size[1] : 1080;
    const bool capture = options.capture != nullptr && options.capture->State() != 0;
    // Flat user data goes to the camera only when it holds at least 64 dwords.
    if (vextral) {
        const std::span<const u32> flat = info.GetUserDataSource().flat_buf;
        if (flat.size() >= 64) {
            camera->OnVextralConstants(reinterpret_cast<const f32*>(flat.data()),
                                       static_cast<u32>(flat.size()), cam_width, cam_height);
        }
    }
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        const u32 slot = bindings.buffer;
        bool bound = false;
        const RingBinding* end = nullptr;
        // Snapshot path. A ring binding is used only when a constant ring exists and stage rings
        // were recorded, and it is matched by buffer index i.
        if (constant_ring != nullptr && stage_count != 0) {
            if (const RingBinding* ring = FindRingBinding(info, i, end)) {
                const u8* data = constant_ring->Data(ring->offset);
                // Only guest buffers get a pushed offset, and it is 0 because the ring offset is
                // bound exactly. The camera reads the snapshot bytes directly, not guest memory.
                if (resource.buffer_type == Shader::BufferType::Guest) {
                    if (ring->size == 864 && gbuffer_pass && ring->guest_address < (1ull << 40) &&
                        camera_on) {
                        camera->OnConstants(reinterpret_cast<const f32*>(data));
                    }
                    if (camera_hooks && ring->size >= 80 && ring->size <= 512) {
                        // The 512-byte upper limit equals 128 floats, so the memcpy stays inside
                        // the array.
                        std::array<f32, 128> copy;
                        std::memcpy(copy.data(), data, ring->size);
                        camera->OnKv8Constants(copy.data(), ring->size / 4, pass_viewport.data());
                    }
                    if (vextral && ring->size % 16 == 0 && ring->size >= 256 &&
                        ring->size <= 4096) {
                        camera->OnVextralConstants(reinterpret_cast<const f32*>(data),
                                                   ring->size / 4, cam_width, cam_height);
                    }
                    push.AddOffset(slot, 0);
                }
                AddBufferInfo(constant_ring->GetBuffer().Handle(),
                              ConstantRing::Offset(ring->offset), ring->size);
                // A snapshot with guest address 0 skips the check.
                if (ring->guest_address != 0) {
                    CheckRingSnapshot(info, ring->guest_address, data, ring->size);
                }
                // At most 1024 bytes of the snapshot are captured.
                if (capture && options.capture->DrawRecords()) {
                    options.capture->Buffer(info.pgm_hash, slot, ring->guest_address, data,
                                            std::min<u32>(ring->size, 1024));
                }
                bound = true;
            }
        }
        if (!bound) {
            switch (resource.buffer_type) {
            case Shader::BufferType::Guest: {
                // The prepared sharps are used only when their count matches the shader's buffer
                // count; otherwise each sharp is read from the info.
                const AmdGpu::Buffer sharp =
                    prepared != nullptr && prepared->num_buffers == info.buffers.size()
                        ? prepared->buffers[i]
                        : resource.GetSharp(info);
                // The address keeps its low 40 bits. The size is stride (at least 1) times
                // records. For example, stride 0 with 256 records gives 256 bytes, and stride 16
                // with 64 records gives 1024.
                const u64 address = sharp.base_address & ((1ull << 40) - 1);
                const u64 size = std::max<u64>(sharp.stride, 1) * u64{sharp.num_records};
                // Read only for read-only buffers of 80 to 512 bytes whose range is not
                // GPU-modified, copied from backing memory into 128 floats, which always fits.
                if (camera_hooks && !resource.is_written && size >= 80 && size <= 512 &&
                    address != 0 && address + size < (1ull << 40) &&
                    !buffer_cache->IsRegionGpuModified(address, size)) {
                    std::array<f32, 128> copy;
                    if (runtime_memory_read_backing(address, copy.data(), size) != 0) {
                        camera->OnKv8Constants(copy.data(), static_cast<u32>(size / 4),
                                               pass_viewport.data());
                    }
                }
                if (size == 864 && gbuffer_pass && camera_on && address != 0) {
                    // 864 bytes are exactly 216 floats.
                    std::array<f32, 216> copy;
                    if (runtime_memory_read_backing(address, copy.data(), 864) != 0) {
                        camera->OnConstants(copy.data());
                    }
                }
                if (capture && address != 0 && size != 0) {
                    options.capture->BufferGuest(info.pgm_hash, slot, address,
                                                 memory.ClampRangeSize(address, size));
                }
                // A null buffer is still given an info and a write, so the slot is filled and
                // later binding numbers stay in step.
                if (address == 0 || size == 0) {
                    AddBufferInfo(vk::Buffer{}, 0, VK_WHOLE_SIZE);
                    break;
                }
                // Trimmed to the mapped part of the range. A difference is logged, and a range
                // trimmed to nothing binds null.
                const u64 clamped = memory.ClampRangeSize(address, size);
                if (clamped != size) {
                    LOG_ERROR("Render", "Clamped size from {} to {} for stage {:#x}", size, clamped,
                              info.pgm_hash);
                }
                if (clamped == 0) {
                    AddBufferInfo(vk::Buffer{}, 0, VK_WHOLE_SIZE);
                    break;
                }
                // The size is capped to 32 bits before the buffer cache clamps it to its arenas.
                const u32 request = buffer_cache->ClampToArenas(
                    address, static_cast<u32>(std::min<u64>(clamped, 0xFFFFFFFFull)));
                // For formatted writes, an image starting at the same address and reaching past
                // the range is synced to the buffer before the buffer is obtained.
                if (resource.is_written && resource.is_formatted) {
                    KeepAliasedImage(address, request);
                }
                const auto [buffer, offset] = buffer_cache->ObtainBuffer(
                    address, request, resource.is_written, resource.is_formatted, 0, 0);
                if (buffer == nullptr) {
                    AddBufferInfo(vk::Buffer{}, 0, VK_WHOLE_SIZE);
                    break;
                }
                // Requests of 256 to 1024 bytes fit the 256-float copy.
                if (vextral && request % 16 == 0 && request >= 256 && request <= 1024 &&
                    !resource.is_written && !buffer_cache->IsRegionGpuModified(address, request)) {
                    std::array<f32, 256> copy;
                    if (runtime_memory_read_backing(address, copy.data(), request) != 0) {
                        camera->OnVextralConstants(copy.data(), request / 4, cam_width, cam_height);
                    }
                }
                if (CamLog() && request <= 1024 && vextral_pass) {
                    // The static counter is shared across calls, so at most 3000 lines are printed
                    // for the whole run.
                    static std::atomic<u32> logged{0};
                    if (logged.fetch_add(1) < 3000) {
                        std::printf("Cam log: stage %u slot %u size %llu written %d wants %d\n",
                                    static_cast<u32>(info.l_stage), slot,
                                    static_cast<unsigned long long>(request),
                                    resource.is_written ? 1 : 0,
                                    camera != nullptr && camera->WantsGpuCamera() ? 1 : 0);
                    }
                }
                // Rendering is ended first so the capture can record into the command buffer
                // outside a render pass.
                if (vextral_pass && request == 272 && !resource.is_written && vertex_stage &&
                    camera != nullptr && camera->WantsGpuCamera()) {
                    scheduler.EndRendering();
                    camera->CaptureGpuCamera(scheduler.CommandBuffer(), buffer->Handle(),
                                             offset + 144);
                }
                // Binds at the offset rounded down to the alignment and pushes the remainder for
                // the shader to add back. For example, alignment 64 and offset 200 give remainder
                // 8, binding at 192 with range request+8. A remainder that is not a multiple of 4
                // is only warned about.
                const u64 remainder = offset % alignment;
                if (remainder % 4 != 0) {
                    LOG_WARNING("Render.Vulkan",
                                "Buffer binding in shader {:#x} isn't dword aligned",
                                info.pgm_hash);
                }
                push.AddOffset(slot, static_cast<u32>(remainder));
                AddBufferInfo(buffer->Handle(), offset - remainder, request + remainder);
                // bound_buffers has a fixed capacity. When it is full the draw is refused, but the
                // info added above stays in place.
                if (bound_buffers.size() == bound_buffers.capacity()) {
                    if (!draw_refused) {
                        ++refusals.list_full;
                        LOG_WARNING("Render.Vulkan",
                                    "A draw binds more than {} guest buffers; it "
                                    "is skipped",
                                    bound_buffers.capacity());
                    }
                    draw_refused = true;
                } else {
                    bound_buffers.push_back(
                        BoundBuffer{buffer, offset, request, resource.is_written});
                }
                // Written ranges invalidate the texture cache. The barrier is needed when the
                // buffer range was already accessed.
                if (resource.is_written) {
                    texture_cache->InvalidateMemoryFromGPU(address, request);
                }
                barrier_needed |=
                    runtime.IsBufferAccessed(*buffer, offset, request, resource.is_written);
                break;
            }
            // The flat user data (dwords times 4 bytes) is copied into the stream buffer on every
            // call and captured with address 0. Empty data binds null.
            case Shader::BufferType::Flatbuf: {
                const std::span<const u32> flat = info.GetUserDataSource().flat_buf;
                const u64 length = flat.size() * 4;
                if (capture) {
                    options.capture->Buffer(info.pgm_hash, slot, 0, flat.data(),
                                            static_cast<u32>(length));
                }
                if (length == 0) {
                    AddBufferInfo(vk::Buffer{}, 0, VK_WHOLE_SIZE);
                    break;
                }
                VideoCore::StreamBuffer& stream = buffer_cache->GetStreamBuffer();
                const u64 stream_offset = stream.Copy(flat.data(), length, alignment);
                AddBufferInfo(stream.Handle(), stream_offset, length);
                break;
            }
            // The page table is bound whole, from offset 0, and the fault and GDS cases below do
            // the same with their own buffers.
            case Shader::BufferType::PageTable: {
                const VideoCore::Buffer& table = buffer_cache->GetPageTableBuffer();
                AddBufferInfo(table.Handle(), 0, table.SizeBytes());
                break;
            }
            case Shader::BufferType::FaultBuffer: {
                const VideoCore::Buffer& faults = buffer_cache->GetFaultManager().GetFaultBuffer();
                AddBufferInfo(faults.Handle(), 0, faults.SizeBytes());
                break;
            }
            // GDS is also checked as a read access to decide whether a barrier is needed.
            case Shader::BufferType::GdsBuffer: {
                const VideoCore::Buffer& gds = buffer_cache->GetGdsBuffer();
                AddBufferInfo(gds.Handle(), 0, gds.SizeBytes());
                barrier_needed |= runtime.IsBufferAccessed(gds, 0, gds.SizeBytes(), false);
                break;
            }
            // Size is workgroup count times bits 15 to 23 of Rsrc2, times 512 bytes. For example,
            // a field of 4 with dims 8x1x1 gives 16384 bytes. A zero size or one above 0x4000000
            // binds null, and a failed map binds null too.
            case Shader::BufferType::SharedMemory: {
                const AmdGpu::ComputeProgram& cs = ComputeProgram();
                const u64 length = u64{cs.DimX()} * cs.DimY() * cs.DimZ() *
                                   (((cs.Rsrc2() >> 15) & 0x1FF) * 512ull);
                if (length == 0 || length > 0x4000000) {
                    AddBufferInfo(vk::Buffer{}, 0, VK_WHOLE_SIZE);
                    break;
                }
                VideoCore::StreamBuffer& stream = buffer_cache->GetStreamBuffer();
                const auto [pointer, stream_offset] = stream.Map(length, alignment);
                if (pointer == nullptr) {
                    AddBufferInfo(vk::Buffer{}, 0, VK_WHOLE_SIZE);
                    break;
                }
                // A fresh zeroed region is mapped for every bind, so nothing survives from the
                // previous one.
                std::memset(pointer, 0, length);
                stream.Commit();
                AddBufferInfo(stream.Handle(), stream_offset, length);
                break;
            }
            case Shader::BufferType::ClipPlanes: {
                // When any of the low six clip-control bits is set, 96 bytes of registers starting
                // at the first user clip plane are copied into the stream buffer. Otherwise null
                // is bound.
                if ((regs[R::PaClClipCntl] & 0x3F) == 0) {
                    AddBufferInfo(vk::Buffer{}, 0, VK_WHOLE_SIZE);
                    break;
                }
                VideoCore::StreamBuffer& stream = buffer_cache->GetStreamBuffer();
                const u64 stream_offset = stream.Copy(&regs.reg_array[R::PaClUcp0X], 96, alignment);
                AddBufferInfo(stream.Handle(), stream_offset, 96);
                break;
            }
            default:
                UNREACHABLE_MSG("Unexpected buffer type {}",
                                static_cast<u32>(resource.buffer_type));
            }
        }
        // Grown here as well as in grow, because positions come from the caller.
        if (position >= writes.size()) {
            writes.resize(position + 1);
        }
        // Points at the info appended for this resource; the index guard avoids reading before the
        // start when nothing was added.
        writes[position++] = vk::WriteDescriptorSet{
            .dstBinding = bindings.unified,
            .dstArrayElement = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .pBufferInfo = &buffer_infos[buffer_info_count == 0 ? 0 : buffer_info_count - 1],
        };
        ++bindings.unified;
        ++bindings.buffer;
    }
}

// ---- The bind helper ----

bool Rasterizer::HelperEligible(const Pipeline* pipeline) const {
    // Refused for compute pipelines, a stopped helper, an active capture, or any of the three
    // helper bits disabled. Any stage with an image whose mip_mode is nonzero, or with a written
    // guest buffer, also keeps the bind on this thread.
    if (pipeline->IsCompute() || !bind_helper->Running() ||
        (options.capture != nullptr && options.capture->State() != 0) ||
        runtime_optimization_disabled(kTargetCachesBit) ||
        runtime_optimization_disabled(kHelperBit30) ||
        runtime_optimization_disabled(kHelperBit34)) {
        return false;
    }
    for (const Shader::Info* info : pipeline->GetStages()) {
        if (info == nullptr) {
            continue;
        }
        for (const Shader::ImageResource& image : info->images) {
            if (image.mip_mode != 0) {
                return false;
            }
        }
        for (const Shader::BufferResource& buffer : info->buffers) {
            if (buffer.buffer_type == Shader::BufferType::Guest && buffer.is_written) {
                return false;
            }
        }
    }
    return true;
}

// Runs as the helper's posted task. It binds stage textures in order and stops at the first stage
// TexturesBindableOnHelper rejects. finished is updated after each stage so the GPU thread knows
// where to resume after Join. Barrier needs collect in helper.barrier, not barrier_needed, and the
// final true marks the helper thread.
void Rasterizer::RunTextureTask(void* rasterizer) {
    auto* self = static_cast<Rasterizer*>(rasterizer);
    BindHelperState& helper = *self->helper_state;
    u64 textures = 0;
    for (u32 e = 0; e < helper.count; ++e) {
        BindHelperEntry& entry = helper.entries[e];
        if (!self->TexturesBindableOnHelper(*entry.info, entry.prepared)) {
            break;
        }
        Shader::Backend::Bindings b = entry.textures;
        u32 p = entry.texture_position;
        self->BindTextures(*entry.info, entry.prepared, b, p, helper.barrier, true);
        helper.finished = e + 1;
        textures += entry.info->images.size();
    }
    // The atomic statistics counter is touched only when textures were bound, and the relaxed
    // order is enough because it is only a counter.
    if (textures != 0) {
        VtStats::helper_textures.fetch_add(textures, std::memory_order_relaxed);
    }
}

// Returns without waiting when BindHelper::on_helper is set. Otherwise it waits for the posted
// helper task. It takes a void pointer, the same form as RunTextureTask.
void Rasterizer::JoinBindHelper(void* rasterizer) {
    if (BindHelper::on_helper) {
        return;
    }
    static_cast<Rasterizer*>(rasterizer)->bind_helper->Join();
}

} // namespace Vulkan
