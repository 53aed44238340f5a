// Draw filtering (draws that are colour or depth block operations rather than drawings),
// fast-clear elimination, resolves and depth-stencil copies, post-pass switches and pass names.

#include <bit>
#include <cstring>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/log.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/raster_regs.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan {

namespace R = AmdGpu::RasterRegs;

namespace {

// Compared against the colour-control mode read from the registers. FilterDraw and
// FilterDrawPasses both test these three modes before anything else and must agree on them.
constexpr u32 kFmaskDecompress = 5;
constexpr u32 kResolve = 3;
constexpr u32 kEliminateFastClear = 2;

} // namespace

// Forwards only the raw index of the id to the texture cache. Every image looked up in this file
// is touched before it is used.
void Rasterizer::TouchImage(VideoCore::ImageId id) {
    texture_cache->TouchImage(id.index);
}

bool Rasterizer::DepthOverride() const {
    const AmdGpu::Regs& regs = Regs();
    const u32 override_bits = regs[R::DbRenderOverride];
    // The depth part needs all of the following: bits 27 and 29 of the override register set,
    // non-zero read and write bases, non-zero low two bits of the Z info register, and write and
    // read bases that differ. A read base equal to the write base never counts as an override.
    const bool depth = ((override_bits >> 27) & 1) && ((override_bits >> 29) & 1) &&
                       regs[R::DbZReadBase] != 0 && (regs[R::DbZInfo] & 3) != 0 &&
                       regs[R::DbZWriteBase] != 0 && regs[R::DbZWriteBase] != regs[R::DbZReadBase];
    // The stencil part mirrors the depth test, but uses bits 28 and 30 and only the lowest bit of
    // the stencil info register.
    const bool stencil = ((override_bits >> 28) & 1) && ((override_bits >> 30) & 1) &&
                         regs[R::DbStencilReadBase] != 0 && (regs[R::DbStencilInfo] & 1) != 0 &&
                         regs[R::DbStencilWriteBase] != 0 &&
                         regs[R::DbStencilWriteBase] != regs[R::DbStencilReadBase];
    return depth || stencil;
}

// Returns true when the caller should record an ordinary draw. Returns false when the draw was
// skipped, or was handled here as a block operation.
bool Rasterizer::FilterDraw() {
    const AmdGpu::Regs& regs = Regs();
    const u32 mode = R::ColorControlMode(regs);
    if (mode == kFmaskDecompress) {
        LOG_TRACE("Render.Vulkan", "FMask decompression pass skipped");
        if (host_markers) {
            ScopedMarkerInsert("FmaskDecompress", false);
        }
        return false;
    }
    // For a resolve, colour buffer 0 is the source and colour buffer 1 is the destination (see
    // Resolve). Nothing is drawn.
    if (mode == kResolve) {
        LOG_TRACE("Render.Vulkan", "Resolve pass");
        Resolve();
        return false;
    }
    if (mode == kEliminateFastClear) {
        EliminateFastClear();
        return false;
    }
    // A primitive type of zero skips the draw, but only after the three special modes have been
    // ruled out, so those modes run even with no primitive.
    if (regs[R::VgtPrimitiveType] == 0) {
        LOG_TRACE("Render.Vulkan", "Primitive type 'None' skipped");
        if (host_markers) {
            ScopedMarkerInsert("PrimitiveTypeNone", false);
        }
        return false;
    }
    // Only mode 0 with an active depth/stencil override becomes a copy. Any other non-zero mode,
    // or mode 0 without an override, draws normally.
    if (mode != 0 || !DepthOverride()) {
        return true;
    }
    LOG_TRACE("Render.Vulkan", "Performing depth-stencil override copy");
    DepthStencilCopy(false, false);
    return false;
}

// Side-effect-free twin of FilterDraw. It returns the same verdict without copying, resolving,
// clearing or logging, so its conditions must be kept in step with FilterDraw.
bool Rasterizer::FilterDrawPasses() const {
    const AmdGpu::Regs& regs = Regs();
    const u32 mode = R::ColorControlMode(regs);
    if (mode == kEliminateFastClear || mode == kResolve || mode == kFmaskDecompress ||
        regs[R::VgtPrimitiveType] == 0) {
        return false;
    }
    return mode != 0 || !DepthOverride();
}

// Does nothing unless colour buffer 0 has a base address, a non-zero data format and fast clear
// enabled.
void Rasterizer::EliminateFastClear() {
    const AmdGpu::Regs& regs = Regs();
    const AmdGpu::ColorBuffer cb = R::ColorBufferAt(regs, 0);
    if (cb.base == 0 || static_cast<u32>(cb.GetDataFmt()) == 0 || !cb.FastClear()) {
        return;
    }
    VideoCore::ImageDesc desc{
        .info = VideoCore::ImageInfo{cb, AmdGpu::CbDbExtent{ColorExtent(0)}},
        .view = VideoCore::ColorTargetViewInfo(cb),
        .kind = VideoCore::ImageDesc::ColorTarget,
    };
    // The image is looked up and then registered as a render target before its metadata is
    // checked, so the target exists even when no clear is pending.
    const VideoCore::ImageId id = texture_cache->FindImage(desc, false);
    texture_cache->FindRenderTarget(id, desc);

    const auto meta = texture_cache->GetMetaData(cb.CmaskAddress());
    // The metadata keeps one pending-clear bit per slice, taken modulo 32. If the first slice's
    // bit is already clear, the clear is treated as already resolved.
    if (!meta || ((meta->clear_mask >> (cb.SliceStart() % 32)) & 1) == 0) {
        return;
    }
    // Clears the bit of every slice in [start, max]. For example, slices 2..4 on mask 0b11111 give
    // 0b00011. Slices 32 apart share a bit, so slice 33 clears bit 1.
    u32 clear_mask = meta->clear_mask;
    for (u32 slice = cb.SliceStart(); slice <= cb.SliceMax(); ++slice) {
        clear_mask &= ~(1u << (slice % 32));
    }
    // The mask is stored before the GPU clear is recorded, so a second eliminate pass on the same
    // slices returns early at the check above.
    texture_cache->SetMetaClearMask(cb.CmaskAddress(), clear_mask);
    TouchImage(id);
    vk::ClearValue clear{};
    // The colour written comes from the colour buffer's own clear-value registers, so the image
    // ends up holding what the fast clear stood for.
    clear.color = LiverpoolToVK::ColorBufferClearValue(cb);
    if (host_markers) {
        ScopeMarkerBegin(fmt::format("EliminateFastClear:MRT={:#x}:M={:#x}",
                                     R::ColorBufferAddress(regs, 0), cb.CmaskAddress()),
                         false);
    }
    runtime.ClearImage(texture_cache->GetImage(id), VideoCore::ViewRange(desc.view), clear);
    if (host_markers) {
        ScopeMarkerEnd(false);
    }
}

// Returns true only when the pass is disabled and its targets were cleared instead of drawn. Every
// other path returns false and the caller draws as usual.
bool Rasterizer::SkipPostPass(const GraphicsPipeline* pipeline) {
    const Shader::Info* ps =
        pipeline->IsCompute() ? pipeline->GetStages()[5] : pipeline->GetStages()[0];
    const AmdGpu::Regs& regs = Regs();
    const VideoCore::ImageId target = color_slots[0].id;
    // Only small draws qualify: at most 6 indices and a single instance, with a pixel-stage
    // program and a bound colour target 0.
    if (ps == nullptr || target == VideoCore::NullImageId || regs[R::VgtNumIndices] > 6 ||
        regs[R::VgtNumInstances] > 1) {
        return false;
    }
    const u64 hash = ps->pgm_hash;
    if (upscaler != nullptr && upscaler->enabled) {
        upscaler->OnDispatch(hash);
        upscaler->OnPostTarget(hash, target);
    }
    TouchImage(target);
    const u32 mask = pipeline->GetKey().mrt_mask;
    if (options.passes != nullptr) {
        const VideoCore::Image& image = texture_cache->GetImage(target);
        // The recorded target count is the number of set bits in the low 8 bits of the MRT mask.
        // For example, mask 0x0B gives 3.
        options.passes->Note(hash, image.info.width, image.info.height, image.info.pixel_format,
                             static_cast<u32>(std::popcount(mask & 0xFFu)));
    }
    if (options.passes == nullptr || !options.passes->Disabled(hash)) {
        return false;
    }
    // Each bound slot whose bit is set in the MRT mask is cleared to an all-zero value in place of
    // the skipped draw.
    for (u32 i = 0; i < 8; ++i) {
        const VideoCore::ImageId id = color_slots[i].id;
        if (id == VideoCore::NullImageId || ((mask >> i) & 1) == 0) {
            continue;
        }
        TouchImage(id);
        runtime.ClearImage(texture_cache->GetImage(id),
                           VideoCore::ViewRange(color_slots[i].desc.view), vk::ClearValue{});
    }
    return true;
}

// Writes one profiler timestamp at the start of each distinct render pass. The pass is keyed by
// its size, vertex and pixel program hashes, and attachment formats.
void Rasterizer::MarkPass(const GraphicsPipeline* pipeline, const RenderState& state) {
    GpuProfiler* profiler = GpuProfiler::instance_ptr;
    if (profiler == nullptr) {
        return;
    }
    // A draw that continues the current render state belongs to the pass already timestamped, so
    // nothing is written.
    if (scheduler.IsRendering() && scheduler.GetRenderState() == state) {
        return;
    }
    struct PassKey {
        u32 width;
        u32 height;
        u64 vs_hash;
        u64 ps_hash;
        u64 depth_format;
        std::array<u64, 8> colors;
        std::array<u8, 16> zero;
    };
    // The fields add up to exactly 112 bytes with no padding, and key{} zeroes every byte. Because
    // of this, hashing the raw bytes gives the same hash for equal passes.
    static_assert(sizeof(PassKey) == 112);
    PassKey key{};
    key.width = state.width;
    key.height = state.height;
    const auto& stages = pipeline->GetStages();
    key.vs_hash = stages[3] != nullptr ? stages[3]->pgm_hash : 0;
    key.ps_hash = stages[0] != nullptr ? stages[0]->pgm_hash : 0;
    std::array<vk::Format, 8> formats{};
    vk::Format depth_format = vk::Format::eUndefined;
    if (depth_slot.id != VideoCore::NullImageId) {
        TouchImage(depth_slot.id);
        depth_format = texture_cache->GetImage(depth_slot.id).info.pixel_format;
        key.depth_format = static_cast<u64>(depth_format);
    }
    for (u32 i = 0; i < 8 && i < state.num_color_attachments; ++i) {
        const VideoCore::ImageId id = color_slots[i].id;
        if (id == VideoCore::NullImageId) {
            continue;
        }
        TouchImage(id);
        formats[i] = texture_cache->GetImage(id).info.pixel_format;
        // The format is stored plus one, so a bound attachment whose format is eUndefined (0)
        // still differs from an empty slot, which stays 0.
        key.colors[i] = static_cast<u64>(formats[i]) + 1;
    }
    const u64 hash = XXH3_64bits(&key, sizeof(key));
    auto& names = profiler->Names();
    // The readable name is built only the first time a hash is seen. Later passes with the same
    // key reuse it.
    if (!names.contains(hash)) {
        std::string colors;
        for (u32 i = 0; i < state.num_color_attachments && i < 8; ++i) {
            colors += color_slots[i].id == VideoCore::NullImageId ? "-" : vk::to_string(formats[i]);
            colors += ' ';
        }
        names.emplace(hash, fmt::format("pass {}x{} [{}] depth {} vs {:016x} ps {:016x}",
                                        state.width, state.height, colors,
                                        depth_slot.id == VideoCore::NullImageId
                                            ? std::string{"-"}
                                            : vk::to_string(depth_format),
                                        key.vs_hash, key.ps_hash));
    }
    profiler->WriteTimestamp(hash);
}

// Resolves colour buffer 0 into colour buffer 1. Both images are looked up, and touched, before
// the resolve is recorded.
void Rasterizer::Resolve() {
    const AmdGpu::Regs& regs = Regs();
    const AmdGpu::ColorBuffer cb0 = R::ColorBufferAt(regs, 0);
    const AmdGpu::ColorBuffer cb1 = R::ColorBufferAt(regs, 1);
    VideoCore::ImageDesc src_desc{
        .info = VideoCore::ImageInfo{cb0, AmdGpu::CbDbExtent{ColorExtent(0)}},
        .view = VideoCore::ColorTargetViewInfo(cb0),
        .kind = VideoCore::ImageDesc::ColorTarget,
    };
    VideoCore::ImageDesc dst_desc{
        .info = VideoCore::ImageInfo{cb1, AmdGpu::CbDbExtent{ColorExtent(1)}},
        .view = VideoCore::ColorTargetViewInfo(cb1),
        .kind = VideoCore::ImageDesc::ColorTarget,
    };
    const VideoCore::ImageId src = texture_cache->FindImage(src_desc, true);
    TouchImage(src);
    const VideoCore::ImageId dst = texture_cache->FindImage(dst_desc, true);
    TouchImage(dst);
    if (host_markers) {
        ScopeMarkerBegin(fmt::format("Resolve:MRT0={:#x}:MRT1={:#x}",
                                     R::ColorBufferAddress(regs, 0),
                                     R::ColorBufferAddress(regs, 1)),
                         false);
    }
    runtime.ResolveImage(texture_cache->GetImage(src), texture_cache->GetImage(dst),
                         VideoCore::ViewRange(src_desc.view), VideoCore::ViewRange(dst_desc.view));
    if (host_markers) {
        ScopeMarkerEnd(false);
    }
}

// Both flags are ignored. The copy runs from the depth buffer's read surface to its write surface,
// described by the same registers.
void Rasterizer::DepthStencilCopy(bool, bool) {
    const AmdGpu::Regs& regs = Regs();
    const AmdGpu::DepthBuffer db = R::DepthBufferOf(regs);
    const u32 depth_view = regs[R::DbDepthView];
    // The depth-view register packs the first slice in bits 0..10 and the last slice in bits
    // 13..23.
    const u32 slice_start = depth_view & 0x7FF;
    const u32 slice_max = (depth_view >> 13) & 0x7FF;
    // The HTILE base register is scaled by 256 (a shift by 8) to get the address used to describe
    // the image.
    const u64 htile = u64{regs[R::DbHtileDataBase]} << 8;
    const AmdGpu::CbDbExtent extent{DepthExtent()};
    const auto make = [&](bool write) {
        return VideoCore::ImageDesc{
            .info = VideoCore::ImageInfo{db, slice_max + 1, htile, extent, write},
            .view = VideoCore::DepthTargetViewInfo(db, depth_view, regs[R::DbDepthControl]),
            .kind = VideoCore::ImageDesc::DepthTarget,
        };
    };
    // The source and destination descriptions differ only in the write flag. Each image is sized
    // to slice_max + 1 slices.
    VideoCore::ImageDesc src_desc = make(false);
    VideoCore::ImageDesc dst_desc = make(true);
    const VideoCore::ImageId src = texture_cache->FindImage(src_desc, false);
    TouchImage(src);
    const VideoCore::ImageId dst = texture_cache->FindImage(dst_desc, false);
    TouchImage(dst);
    // Covers one level starting at slice_start. For example, start 2 and max 5 copy 4 slices. If
    // max is below start, exactly one slice is copied.
    const VideoCore::SubresourceRange range{
        .base = {0, slice_start},
        .extent = {1, slice_max >= slice_start ? slice_max - slice_start + 1 : 1},
    };
    if (host_markers) {
        ScopeMarkerBegin(fmt::format("DepthStencilCopy:DR={:#x}:SR={:#x}:DW={:#x}:SW={:#x}",
                                     db.ZReadAddress(), db.StencilReadAddress(), db.ZWriteAddress(),
                                     db.StencilWriteAddress()),
                         false);
    }
    runtime.CopyDepthStencil(texture_cache->GetImage(src), texture_cache->GetImage(dst), range);
    if (host_markers) {
        ScopeMarkerEnd(false);
    }
}

} // namespace Vulkan
