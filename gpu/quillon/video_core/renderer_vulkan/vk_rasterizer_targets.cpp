// Render-target preparation: the colour and depth targets of a draw looked up through two key
// caches, and the classification of the pass for the camera motion and the upscaler.

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "runtime/common/optimization_toggles.h"
#include "video_core/amdgpu/raster_regs.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

// Builds the colour-target view description straight from the colour buffer registers;
// PrepareRenderState's build step calls it only when both target caches miss.
ImageViewInfo ColorTargetViewInfo(const AmdGpu::ColorBuffer& buffer) {
    return ImageViewInfo{buffer};
}

// Wraps the raw DB_DEPTH_VIEW and depth-control register words in their typed forms, so the view
// can pick its slice range and aspects from them.
ImageViewInfo DepthTargetViewInfo(const AmdGpu::DepthBuffer& buffer, u32 depth_view,
                                  u32 depth_control) {
    return ImageViewInfo{buffer, AmdGpu::DepthView{depth_view},
                         AmdGpu::DepthControl{depth_control}};
}

// Texture view description for a shader image resource; the second argument to FromDescriptor is
// always false here, and array and written usage come from the resource.
ImageViewInfo TextureViewInfo(const AmdGpu::Image& image, bool is_array, bool is_written) {
    return ImageViewInfo::FromDescriptor(image, false, is_array, is_written);
}

} // namespace VideoCore

namespace Vulkan {

namespace R = AmdGpu::RasterRegs;

namespace {

// Bit of the runtime optimization toggles; while it is disabled, LookupTarget ignores both key
// caches and rebuilds every target, though it still refreshes them.
constexpr unsigned kTargetCachesBit = 10;

// Read once on first use; any value starting with '1' turns on the extra g-buffer detection branch
// in ClassifyPass.
bool VextralCameraMode() {
    static const bool on = [] {
        const char* v = std::getenv("VT_VEXTRAL_CAMERA");
        return v != nullptr && v[0] == '1';
    }();
    return on;
}

// Any non-empty value is enough, so ClassifyPass tests for the camera pass even with no camera;
// BindTextures opens the terrain log only on a camera pass.
bool TerrainLogOpen() {
    static const bool on = [] {
        const char* v = std::getenv("VT_TERRAIN_LOG");
        return v != nullptr && v[0] != '\0';
    }();
    return on;
}

} // namespace

// Maps a target key of up to 256 bytes to one of 64 shared-cache slots. The key is copied into a
// zeroed buffer and read as 8-byte words, so a 68-byte colour key makes 9 words (the last holds 4
// key bytes and 4 zero bytes) and a 56-byte depth key makes 7. A longer length would overrun the
// buffer.
u32 Rasterizer::TargetKeyHashIndex(const u8* key, u32 length) {
    constexpr u64 Basis = 0xcbf29ce484222325ull;
    constexpr u64 Prime = 0x100000001b3ull;
    std::array<u8, 256> padded{};
    std::memcpy(padded.data(), key, length);
    const u32 words = (length + 7) / 8;
    u64 w;
    std::memcpy(&w, padded.data(), 8);
    u64 h = (w ^ Basis) * Prime;
    for (u32 i = 1; i < words; ++i) {
        std::memcpy(&w, padded.data() + 8 * i, 8);
        h = ((h >> 29) ^ w ^ h) * Prime;
    }
    // Folds the high bits down once more and keeps the low 6 bits, so the index is always 0 to 63.
    return static_cast<u32>(((h >> 29) ^ h) & 63);
}

// The bound list has a fixed capacity. Once it is full the draw is marked refused and false is
// returned; the warning and counter fire only while draw_refused is still false, so one refused
// draw logs once.
bool Rasterizer::AddBoundImage(VideoCore::ImageId id) {
    if (bound_images.size() == bound_images.capacity()) {
        if (!draw_refused) {
            ++refusals.bound_list_full;
            LOG_WARNING("Render.Vulkan",
                        "A draw binds more than {} images; it is skipped ({} so far)",
                        bound_images.capacity(), refusals.bound_list_full);
        }
        draw_refused = true;
        return false;
    }
    bound_images.push_back(id);
    return true;
}

// Two-level cache in front of the texture cache. The per-slot entry (slots 0 to 7 colour, 8 depth)
// is checked first, then the 64-slot shared table, and only then does build fill desc for
// FindImage. Entries count only while CombinedGeneration still equals the value stored with them.
// On a per-slot hit desc is left untouched, which is why callers pass the slot's own desc, kept
// from the lookup that filled it.
VideoCore::ImageId
Rasterizer::LookupTarget(u32 slot_index, const u8* key, u32 length, VideoCore::ImageDesc& desc,
                         bool& from_cache,
                         const std::function<void(VideoCore::ImageDesc&)>& build) {
    const u64 generation = CombinedGeneration();
    const bool caches = !runtime_optimization_disabled(kTargetCachesBit);
    TargetKeyEntry& entry = slot_keys[slot_index];
    from_cache = true;
    if (caches && entry.generation == generation && entry.length == length &&
        std::memcmp(entry.key.data(), key, length) == 0) {
        // The hit skips the texture cache lookup, so the image's last-access tick is stamped here
        // instead.
        texture_cache->GetImage(entry.id).tick_accessed_last = scheduler.CurrentTick();
        return entry.id;
    }
    // Two keys can share a hash slot; the full length and byte compare below keeps a colliding key
    // from reusing another target.
    SharedKeyEntry& shared = shared_keys[TargetKeyHashIndex(key, length)];
    if (caches && shared.generation == generation && shared.length == length &&
        std::memcmp(shared.key.data(), key, length) == 0) {
        desc = shared.desc;
        texture_cache->GetImage(shared.id).tick_accessed_last = scheduler.CurrentTick();
        // Promotes the shared hit into this slot's entry, so the next draw with the same key stops
        // at the first test.
        std::memcpy(entry.key.data(), key, length);
        entry.length = length;
        entry.generation = generation;
        entry.id = shared.id;
        return shared.id;
    }
    from_cache = false;
    build(desc);
    const VideoCore::ImageId id = texture_cache->FindImage(desc, false);
    // If FindImage changed the generation, the result is not stored. The slot entry is set to ~0
    // so it cannot match any generation.
    if (CombinedGeneration() == generation) {
        std::memcpy(shared.key.data(), key, length);
        shared.length = length;
        shared.generation = generation;
        shared.id = id;
        shared.desc = desc;
        std::memcpy(entry.key.data(), key, length);
        entry.length = length;
        entry.generation = generation;
        entry.id = id;
    } else {
        entry.generation = ~0ull;
    }
    return id;
}

// Resolves the colour targets up to the highest bit of the pipeline's MRT mask and then the depth
// target, binding each found image as a render target. ClassifyPass must run last because it reads
// color_slots[0] and depth_slot as set here.
void Rasterizer::PrepareRenderState(const GraphicsPipeline* pipeline) {
    const AmdGpu::Regs& regs = Regs();
    // Bit 3 of CB_COLOR_CONTROL only produces a warning; nothing else changes.
    if ((regs[R::CbColorControl] >> 3) & 1) {
        LOG_WARNING("Render.Vulkan", "Color buffers require gamma correction");
    }
    const u32 mask = pipeline->GetKey().mrt_mask & 0xFF;
    const u32 mode = R::ColorControlMode(regs);
    const u32 target_mask = regs[R::CbTargetMask];
    // bit_width gives one past the highest set bit. For example, mask 0b101 gives 3, so slots 0 to
    // 2 are visited and slot 1 is nulled by its mask test.
    const u32 last = mask == 0 ? 0 : static_cast<u32>(std::bit_width(mask));

    // The slot keeps the id even when the bound list is full; the image is then neither touched
    // nor flagged as a render target.
    const auto take = [this](TargetSlot& slot, VideoCore::ImageId id) {
        slot.id = id;
        if (!AddBoundImage(id)) {
            return;
        }
        TouchImage(id);
        texture_cache->GetImage(id).binding |= VideoCore::BindingRenderTarget;
    };

    for (u32 i = 0; i < last; ++i) {
        TargetSlot& slot = color_slots[i];
        const AmdGpu::ColorBuffer cb = R::ColorBufferAt(regs, i);
        // A slot is live only if the colour control mode is non-zero, the 4-bit write mask of
        // target i is non-zero (bits 8 to 11 for i = 2), the buffer has a base and a data format,
        // and the MRT mask bit is set.
        const bool on = mode != 0 && ((target_mask >> (4 * i)) & 0xF) != 0 && cb.base != 0 &&
                        static_cast<u32>(cb.GetDataFmt()) != 0 && ((mask >> i) & 1) != 0;
        if (!on) {
            slot.id = VideoCore::NullImageId;
            continue;
        }
        // Key layout: kind 1 at byte 0, the colour buffer registers from byte 4, and the extent at
        // byte 64, so the buffer must fit in 60 bytes. The kind keeps colour and depth keys apart
        // in the shared table.
        std::array<u8, 68> key{};
        const u32 kind = 1;
        const u32 extent = ColorExtent(i);
        std::memcpy(key.data(), &kind, 4);
        std::memcpy(key.data() + 4, &cb, sizeof(cb));
        std::memcpy(key.data() + 64, &extent, 4);
        bool cached = false;
        const VideoCore::ImageId id =
            LookupTarget(i, key.data(), 68, slot.desc, cached, [&](VideoCore::ImageDesc& desc) {
                desc.info = VideoCore::ImageInfo{cb, AmdGpu::CbDbExtent{extent}};
                desc.view = VideoCore::ColorTargetViewInfo(cb);
                desc.kind = VideoCore::ImageDesc::ColorTarget;
                desc.written = 0;
            });
        take(slot, id);
    }

    // Depth counts as present when bit 1 of the depth control is set with a Z read base and
    // non-zero Z info format bits, or when bit 0 is set with a stencil read base and stencil info
    // bit 0.
    const u32 depth_control = regs[R::DbDepthControl];
    const bool has_depth =
        (((depth_control >> 1) & 1) && regs[R::DbZReadBase] != 0 && (regs[R::DbZInfo] & 3) != 0) ||
        ((depth_control & 1) && regs[R::DbStencilReadBase] != 0 &&
         (regs[R::DbStencilInfo] & 1) != 0);
    if (!has_depth) {
        depth_slot.id = VideoCore::NullImageId;
    } else {
        const AmdGpu::DepthBuffer db = R::DepthBufferOf(regs);
        const u32 depth_view = regs[R::DbDepthView];
        // The register is scaled by 256 to give the HTILE byte address, which takes part in both
        // the key and the image info.
        const u64 htile = u64{regs[R::DbHtileDataBase]} << 8;
        const u32 extent = DepthExtent();
        // Key layout: kind 2, the depth buffer at byte 4 (at most 32 bytes), then the view at 36,
        // the control at 40, the HTILE address at 44 and the extent at 52, for 56 bytes in all.
        std::array<u8, 56> key{};
        const u32 kind = 2;
        std::memcpy(key.data(), &kind, 4);
        std::memcpy(key.data() + 4, &db, sizeof(db));
        std::memcpy(key.data() + 36, &depth_view, 4);
        std::memcpy(key.data() + 40, &depth_control, 4);
        std::memcpy(key.data() + 44, &htile, 8);
        std::memcpy(key.data() + 52, &extent, 4);
        bool cached = false;
        const VideoCore::ImageId id = LookupTarget(
            8, key.data(), 56, depth_slot.desc, cached, [&](VideoCore::ImageDesc& desc) {
                // Bits 13 to 23 of the depth view give the last slice; a field of 5 gives 6
                // slices.
                const u32 slices = ((depth_view >> 13) & 0x7FF) + 1;
                desc.info =
                    VideoCore::ImageInfo{db, slices, htile, AmdGpu::CbDbExtent{extent}, false};
                desc.view = VideoCore::DepthTargetViewInfo(db, depth_view, depth_control);
                desc.kind = VideoCore::ImageDesc::DepthTarget;
                desc.written = 0;
            });
        take(depth_slot, id);
    }
    ClassifyPass(pipeline);
}

// Recomputes gbuffer_pass, camera_pass and vextral_pass for every draw, tells the camera which
// depth image belongs to the g-buffer, and reports colour and scene draws to the upscaler.
void Rasterizer::ClassifyPass(const GraphicsPipeline* pipeline) {
    const AmdGpu::Regs& regs = Regs();
    const u32 mask = pipeline->GetKey().mrt_mask & 0xFF;
    const bool camera_on = camera != nullptr && camera->Enabled();
    const VideoCore::ImageId color0 = color_slots[0].id;
    const VideoCore::ImageId depth = depth_slot.id;
    const bool has_color0 = color0 != VideoCore::NullImageId && (mask & 1) != 0;
    const bool has_depth = depth != VideoCore::NullImageId;
    const u32 indices = regs[R::VgtNumIndices];
    const u32 instances = regs[R::VgtNumInstances];
    const bool z_write = (regs[R::DbDepthControl] >> 2) & 1;
    // For example, 6 indices with one instance is not a big draw, while 7 indices, or 2 or more
    // instances, is.
    const bool big_draw = indices > 6 || instances >= 2;

    // A g-buffer pass needs the camera, at least five colour targets in the MRT mask, and a bound
    // depth target.
    gbuffer_pass = camera_on && std::popcount(mask) >= 5 && has_depth;
    camera_pass = false;
    vextral_pass = false;

    // Camera-pass test: exactly three of the low seven MRT bits, depth writes on (bit 2 of the
    // depth control), a big draw, and colour 0 and depth both bound. gbuffer_pass excludes it, so
    // the two flags are never both set.
    if ((camera_on || TerrainLogOpen()) && !gbuffer_pass && has_depth && has_color0 &&
        std::popcount(mask & 0x7Fu) == 3 && z_write && big_draw) {
        TouchImage(color0);
        TouchImage(depth);
        const VideoCore::Image& c = texture_cache->GetImage(color0);
        const VideoCore::Image& d = texture_cache->GetImage(depth);
        // Colour 0 must be RGBA8 at the depth target's size and at least 640 pixels wide.
        if (c.info.pixel_format == vk::Format::eR8G8B8A8Unorm && c.info.width == d.info.width &&
            c.info.height == d.info.height && c.info.width >= 640) {
            // Each viewport term is read only when its VTE enable bit (0, 2, 4 or 5) is set;
            // otherwise scale defaults to 1 and offset to 0.
            const u32 vte = regs[R::PaClVteCntl];
            const u32 base = R::PaClVport0XScale;
            pass_viewport = {
                (vte & 1) ? R::F32(regs, base + R::VportXScale) : 1.0f,
                ((vte >> 2) & 1) ? R::F32(regs, base + R::VportYScale) : 1.0f,
                ((vte >> 4) & 1) ? R::F32(regs, base + R::VportZScale) : 1.0f,
                ((vte >> 5) & 1) ? R::F32(regs, base + R::VportZOffset) : 0.0f,
            };
            const f32 width = static_cast<f32>(c.info.width);
            const f32 height = static_cast<f32>(c.info.height);
            // Full-screen viewport check within 2 pixels. For a 1920x1080 target, an X scale of
            // 960 gives 1920 and passes, while 480 gives 960 and fails.
            if (std::abs(2.0f * std::abs(pass_viewport[0]) - width) < 2.0f &&
                std::abs(2.0f * std::abs(pass_viewport[1]) - height) < 2.0f) {
                camera_pass = true;
                // When only the terrain log asked for the test, camera_pass is set but the camera
                // is not told.
                if (camera_on) {
                    camera->OnGBufferPass(depth);
                }
            }
        }
    }
    if (gbuffer_pass) {
        camera->OnGBufferPass(depth);
    } else if (!camera_pass && VextralCameraMode() && camera_on && has_depth) {
        const std::array<u32, 2> scene = camera->scene_size;
        if (!has_color0 && indices >= 7 && z_write) {
            TouchImage(depth);
            const VideoCore::Image& d = texture_cache->GetImage(depth);
            // The scene[0] != 0 test keeps an unset scene size from matching anything.
            if (scene[0] != 0 && scene[0] == d.info.width && scene[1] == d.info.height) {
                camera->OnGBufferPass(depth);
            }
        } else if (has_color0 && std::popcount(mask) == 1 && indices >= 7) {
            TouchImage(color0);
            TouchImage(depth);
            const VideoCore::Image& c = texture_cache->GetImage(color0);
            const VideoCore::Image& d = texture_cache->GetImage(depth);
            if (c.info.pixel_format == vk::Format::eR16G16B16A16Sfloat &&
                c.info.width == scene[0] && c.info.height == scene[1] && d.info.width == scene[0] &&
                d.info.height == scene[1]) {
                camera->OnGBufferPass(depth);
                vextral_pass = true;
            }
        }
    }

    // The upscaler reports below do not depend on the pass flags set above.
    if (upscaler == nullptr || !upscaler->enabled) {
        return;
    }
    if (has_color0) {
        upscaler->OnColorTarget(color0);
    }
    // Scene colour is reported when the depth target is the camera's g-buffer depth and colour 0
    // is one of at most two targets.
    if (upscaler->enabled && camera != nullptr && has_depth && depth == camera->gbuffer_depth &&
        has_color0 && std::popcount(mask) <= 2) {
        TouchImage(color0);
        TouchImage(depth);
        const VideoCore::Image& c = texture_cache->GetImage(color0);
        const VideoCore::Image& d = texture_cache->GetImage(depth);
        if (c.info.pixel_format == vk::Format::eR16G16B16A16Sfloat &&
            c.info.width == d.info.width && c.info.height == d.info.height) {
            upscaler->OnSceneColor(color0);
        }
        // Bit 30 of the blend-0 control and bit 16 of colour 0's info register choose between the
        // two reports below.
        const bool blend = (regs[R::CbBlend0Control] >> 30) & 1;
        const bool bypass = (regs[R::CbColor0Base + R::CbColorInfo] >> 16) & 1;
        // A composite is reported only for draws that are not big; a big draw that is unblended,
        // bypassed or writes depth reports neither.
        if (blend && !bypass && !z_write && big_draw) {
            upscaler->OnBlendedSceneDraw();
        } else if (indices <= 6 && instances <= 1) {
            upscaler->OnSceneComposite();
        }
    }
}

} // namespace Vulkan
