// Render-pass setup: the dynamic-rendering pass of a draw from its render targets, with reduced
// (scene-proxy) passes, passes the upscaler redirects, load-time clears and a one-entry memo.

#include <bit>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "common/log.h"
#include "runtime/common/optimization_toggles.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/gpu_stats.h"
#include "video_core/amdgpu/raster_regs.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_rasterizer_stats.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace VtStats {
// Both counters are bumped once per full pass build, and only while VtStats::Enabled():
// reduced_draws by one when the pass renders to scene proxies, scene_draws by one when the scene
// latch is set. Relaxed order suffices because they are only totals.
std::atomic<u64> reduced_draws{0};
std::atomic<u64> scene_draws{0};
} // namespace VtStats

namespace Vulkan {

namespace R = AmdGpu::RasterRegs;

namespace {

// These are optimization toggle numbers. When kMemoBit is disabled, BeginRendering drops its memo
// and always builds the state in full. When kAllSlotScanBit is disabled, the reduced-pass colour
// scan checks all eight slots rather than stopping at the highest target bit of the pipeline's
// mask.
constexpr unsigned kMemoBit = 44;
constexpr unsigned kAllSlotScanBit = 47;

// Counts "pass not redirected" messages. BeginRenderingFull checks it against 8 before each print,
// so the log stays short while the count stays readable through RedirectWarnings.
std::atomic<u32> redirect_warnings{0};

// Per-subresource states are stored level-major, so the index is level * layers + layer. For
// example, with 6 layers, level 2 and layer 3 give index 15. An image without per-subresource
// states, or an index past the end, falls back to the whole image's layout.
vk::ImageLayout LayoutOf(const VideoCore::Image& image, u32 level, u32 layer) {
    const auto& backing = *image.backing;
    if (backing.subresource_states.empty()) {
        return backing.state.layout;
    }
    const std::size_t index = std::size_t{level} * image.info.layers + layer;
    return index < backing.subresource_states.size() ? backing.subresource_states[index].layout
                                                     : backing.state.layout;
}

// Scans every colour attachment slot, not only the first num_color_attachments. Slots past the
// pass's targets are value-initialized, so they never report a clear.
bool HasClear(const RenderState& state) {
    for (const auto& attachment : state.color_attachments) {
        if (attachment.clear != 0) {
            return true;
        }
    }
    return state.clear_depth != 0 || state.clear_stencil != 0;
}

} // namespace

u32 Rasterizer::RedirectWarnings() {
    return redirect_warnings.load();
}

// A memo hit needs every field to match. Because the combined generation is included, any
// generation change forces a full rebuild even when all targets look the same.
bool Rasterizer::BeginSignature::operator==(const BeginSignature& other) const {
    return ids == other.ids && views == other.views && color_mask == other.color_mask &&
           num_samples == other.num_samples && target_samples == other.target_samples &&
           object_motion == other.object_motion && scene_latch == other.scene_latch &&
           raster_scaling == other.raster_scaling && redirect_word == other.redirect_word &&
           generation == other.generation && depth_control == other.depth_control &&
           depth_present == other.depth_present && stencil_present == other.stencil_present;
}

// The fast-clear flags live in per-address metadata, one bit per layer taken modulo 32. For
// example, layers 3 and 35 share bit 3. The bit is cleared when it is found, so a pending clear is
// handed to exactly one pass. An address with no metadata reports no clear.
bool Rasterizer::ConsumeFastClear(VAddr key, u32 layer) {
    const auto meta = texture_cache->GetMetaData(key);
    if (!meta) {
        return false;
    }
    const u32 bit = 1u << (layer % 32);
    const bool pending = (meta->clear_mask & bit) != 0;
    if (pending) {
        texture_cache->SetMetaClearMask(key, meta->clear_mask & ~bit);
    }
    return pending;
}

// Builds log text for a slot's image: "-" for the null id or an image the cache has dropped,
// otherwise its guest address, size and format.
std::string Rasterizer::DescribeImage(VideoCore::ImageId id) {
    if (id == VideoCore::NullImageId || !texture_cache->IsAlive(id)) {
        return "-";
    }
    const VideoCore::Image& image = texture_cache->GetImage(id);
    return fmt::format("{:#x} {}x{} {}", image.info.guest_address, image.info.width,
                       image.info.height, vk::to_string(image.info.pixel_format));
}

// Gathers the inputs that BeginRendering compares against the memo. Colour slots are taken up to
// the highest set bit of the target mask. For example, mask 0b101 gives bit_width 3, so slots 0 to
// 2 are recorded, including the unset slot 1. Views are read only for non-null ids, and entry 8
// holds the depth slot.
Rasterizer::BeginSignature Rasterizer::MakeBeginSignature(const GraphicsPipeline* pipeline) const {
    const AmdGpu::Regs& regs = Regs();
    const auto& key = pipeline->GetKey();
    BeginSignature sig;
    const u32 mask = key.mrt_mask & 0xFF;
    if (mask != 0) {
        const u32 last = static_cast<u32>(std::bit_width(mask));
        for (u32 i = 0; i < last; ++i) {
            sig.ids[i] = color_slots[i].id;
            if (sig.ids[i] != VideoCore::NullImageId) {
                sig.views[i] = color_slots[i].desc.view;
            }
            sig.target_samples[i] = key.color_samples[i];
        }
    }
    sig.ids[8] = depth_slot.id;
    if (depth_slot.id != VideoCore::NullImageId) {
        sig.views[8] = depth_slot.desc.view;
    }
    sig.color_mask = mask;
    sig.num_samples = key.num_samples;
    sig.object_motion = key.motion_variant != 0;
    sig.scene_latch = scene_latch;
    sig.raster_scaling = upscaler != nullptr && upscaler->RasterScaling();
    // Packs the upscaler's redirect inputs into one word: enabled in bit 0, scene_done in bit 1,
    // the scene colour index from bit 8 and the scene depth index from bit 36.
    if (upscaler != nullptr) {
        sig.redirect_word = (upscaler->enabled ? 1ull : 0) | (upscaler->scene_done ? 2ull : 0) |
                            (u64{upscaler->scene_color.index} << 8) |
                            (u64{SceneDepth().index} << 36);
    }
    sig.generation = CombinedGeneration();
    sig.depth_control = regs[R::DbDepthControl];
    // These are the same register tests BeginRenderingFull uses to set has_depth and has_stencil,
    // so a change in either one misses the memo.
    sig.depth_present = regs[R::DbZReadBase] != 0 && (regs[R::DbZInfo] & 3) != 0;
    sig.stencil_present = regs[R::DbStencilReadBase] != 0 && (regs[R::DbStencilInfo] & 1) != 0;
    return sig;
}

RenderState Rasterizer::BeginRendering(const GraphicsPipeline* pipeline) {
    // The stats print fires when the hit and miss total has all its low 18 bits set, which means
    // once per 262143 calls since the last reset. All the counters are then zeroed.
    if (VtStats::Enabled() && ((memo_hits + memo_misses) & 0x3FFFF) == 0x3FFFF) {
        std::printf("Render state memo: %llu hits, %llu misses; texture sets: %llu hits, %llu "
                    "misses\n",
                    static_cast<unsigned long long>(memo_hits),
                    static_cast<unsigned long long>(memo_misses),
                    static_cast<unsigned long long>(texture_set_hits),
                    static_cast<unsigned long long>(texture_set_misses));
        std::printf("  texture set misses: other key %llu, generation %llu, image check %llu, "
                    "other %llu\n",
                    static_cast<unsigned long long>(texture_set_miss_reasons[0]),
                    static_cast<unsigned long long>(texture_set_miss_reasons[1]),
                    static_cast<unsigned long long>(texture_set_miss_reasons[2]),
                    static_cast<unsigned long long>(texture_set_miss_reasons[3]));
        std::printf("  scene proxies sampled directly: %llu bindings\n",
                    static_cast<unsigned long long>(scene_proxies_sampled));
        memo_hits = memo_misses = texture_set_hits = texture_set_misses = 0;
        texture_set_miss_reasons.fill(0);
        scene_proxies_sampled = 0;
    }
    // A state that clears on load must begin a pass of its own: the scheduler keeps an open pass
    // whose state is byte-identical, which would drop a clear pending since that pass began (a
    // fast clear armed again by a skipped metadata update, for example).
    const auto full = [&] {
        const RenderState state = BeginRenderingFull(pipeline);
        if (HasClear(state)) {
            scheduler.EndRendering();
        }
        return state;
    };
    // While a capture is active, every pass goes through BeginRenderingFull so that the capture
    // receives its BeginPass call. The memo is also invalidated so it is not reused after the
    // capture ends.
    const bool capture = options.capture != nullptr && options.capture->State() != 0;
    if (runtime_optimization_disabled(kMemoBit) || capture) {
        memo_valid = false;
        return full();
    }
    const BeginSignature sig = MakeBeginSignature(pipeline);
    // A hit needs four things: a valid memo, an open scheduler pass whose state still equals the
    // memo, no depth or stencil load-clear bits in DbRenderControl, and an unchanged signature.
    bool hit = memo_valid && scheduler.IsRendering() && scheduler.GetRenderState() == memo_state &&
               (Regs()[R::DbRenderControl] & 3) == 0 && sig == memo_signature;
    // Even with a matching signature, an image that has since become bound as a resource or been
    // marked for rebind forces a rebuild, because the full path would transition it differently or
    // look it up again. The loop stops at the first such image.
    for (u32 i = 0; hit && i < 9; ++i) {
        const VideoCore::ImageId id = sig.ids[i];
        if (id == VideoCore::NullImageId) {
            continue;
        }
        TouchImage(id);
        hit = (texture_cache->GetImage(id).binding &
               (VideoCore::BindingBound | VideoCore::BindingRebind)) == 0;
    }
    // BeginRenderingFull sets raster_scale as a side effect, so a hit restores the scale saved
    // with the memo.
    if (hit) {
        ++memo_hits;
        not_memoizable = false;
        raster_scale = memo_scale;
        return memo_state;
    }
    ++memo_misses;
    // The memo is dropped before the rebuild, so a build that cannot be memoized leaves no stale
    // entry behind.
    memo_valid = false;
    const RenderState state = full();
    // A state is not cached when it uses a feedback loop (not_memoizable), when the draw was
    // refused, or when it clears on load. A clearing state would otherwise be replayed without its
    // clear.
    if (not_memoizable || draw_refused || HasClear(state)) {
        return state;
    }
    // The signature is taken again after the build, because BeginRenderingFull can set scene_latch
    // and replace slot ids (rebinds, dropped images) that the first signature captured.
    memo_signature = MakeBeginSignature(pipeline);
    memo_state = state;
    memo_scale = raster_scale;
    memo_valid = true;
    return state;
}

// Decides whether the pass renders to scene proxies, transitions the targets, fills the
// attachments and clears, applies upscaler redirection, and then sets the extent, layer count and
// raster_scale. The memo in BeginRendering depends on these side effects.
RenderState Rasterizer::BeginRenderingFull(const GraphicsPipeline* pipeline) {
    const AmdGpu::Regs& regs = Regs();
    const auto& key = pipeline->GetKey();
    const u32 mask = key.mrt_mask & 0xFF;
    const u32 depth_control = regs[R::DbDepthControl];
    const u32 render_control = regs[R::DbRenderControl];
    not_memoizable = false;
    feedback_loop = false;
    const VideoCore::ImageId depth_id = depth_slot.id;

    // Reduced candidate.
    bool candidate = true;
    // The scene latch is set the first time a draw with depth either has more than four colour
    // targets among slots 0 to 6, or has bit 2 of DbDepthControl set with at least 7 indices,
    // provided its depth image is scene-eligible. This function never clears the latch.
    if (!scene_latch) {
        if (depth_id == VideoCore::NullImageId) {
            candidate = false;
        } else if (std::popcount(mask & 0x7Fu) > 4 ||
                   (((depth_control >> 2) & 1) && regs[R::VgtNumIndices] >= 7)) {
            TouchImage(depth_id);
            if (scene_targets != nullptr &&
                scene_targets->EligibleScene(texture_cache->GetImage(depth_id))) {
                scene_latch = true;
            } else {
                candidate = false;
            }
        } else {
            candidate = false;
        }
    }
    // Once latched, candidacy rests on upscaler raster scaling and single sampling. The scans
    // below can still rule the pass out.
    if (scene_latch) {
        candidate = upscaler != nullptr && upscaler->RasterScaling() && key.num_samples == 1;
    }

    const bool debug_text = scene_debug_frame && scene_latch;
    std::string text;
    if (debug_text) {
        const auto& stages = pipeline->GetStages();
        text = fmt::format("pass vs {:08x} ps {:08x} mrt {:#x} samples {} raster_scaling {}:",
                           stages[3] != nullptr ? stages[3]->pgm_hash : 0,
                           mask != 0 && stages[0] != nullptr ? stages[0]->pgm_hash : 0, mask,
                           key.num_samples,
                           upscaler != nullptr && upscaler->RasterScaling() ? "true" : "false");
    }

    // Colour scan.
    const u32 last = mask == 0 ? 0 : static_cast<u32>(std::bit_width(mask));
    // Normally the scan ends at the highest target slot. For example, mask 0b0110 gives 3, so slot
    // 0 is still checked.
    const u32 scan_end = runtime_optimization_disabled(kAllSlotScanBit) ? 8 : last;
    std::optional<vk::Extent2D> common;
    for (u32 i = 0; i < scan_end; ++i) {
        TargetSlot& slot = color_slots[i];
        if (slot.id == VideoCore::NullImageId) {
            continue;
        }
        if (!texture_cache->IsAlive(slot.id)) {
            // A slot above this draw's targets still names an image an earlier draw used, and
            // the texture cache has dropped it since.
            slot.id = VideoCore::NullImageId;
            continue;
        }
        TouchImage(slot.id);
        const VideoCore::Image& image = texture_cache->GetImage(slot.id);
        // A colour target can use a proxy only if it is eligible, neither bound nor awaiting
        // rebind, and starts at layer 0. Every qualifying target must share one proxy size: the
        // first one sets common, and any different size drops the reduced pass.
        const bool eligible = scene_targets != nullptr && scene_targets->Eligible(image);
        if (eligible &&
            (image.binding & (VideoCore::BindingBound | VideoCore::BindingRebind)) == 0 &&
            slot.desc.view.range.base.layer == 0) {
            const vk::Extent2D size =
                scene_targets->ProxySize(image, slot.desc.view.range.base.level);
            if (common && *common != size) {
                candidate = false;
            }
            if (!common) {
                common = size;
            }
        } else {
            candidate = false;
        }
        if (debug_text) {
            text += fmt::format(" [{} {}x{} eligible {} bound {} rebind {} level {} layer {}]",
                                vk::to_string(image.info.pixel_format), image.info.width,
                                image.info.height, eligible ? "true" : "false",
                                image.binding & VideoCore::BindingBound ? 1 : 0,
                                image.binding & VideoCore::BindingRebind ? 1 : 0,
                                slot.desc.view.range.base.level, slot.desc.view.range.base.layer);
        }
    }
    // Depth is sized by its level-0 proxy and must agree with the common size that the colour
    // targets set.
    if (depth_id != VideoCore::NullImageId) {
        TouchImage(depth_id);
        const VideoCore::Image& image = texture_cache->GetImage(depth_id);
        const bool eligible = scene_targets != nullptr && scene_targets->Eligible(image);
        if (eligible) {
            const vk::Extent2D size = scene_targets->ProxySize(image, 0);
            if (common && *common != size) {
                candidate = false;
            }
            if (!common) {
                common = size;
            }
        } else {
            candidate = false;
        }
        if (debug_text) {
            text +=
                fmt::format(" depth [{} {}x{} eligible {}]", vk::to_string(image.info.pixel_format),
                            image.info.width, image.info.height, eligible ? "true" : "false");
        }
    }
    if (debug_text) {
        std::printf("Scene pass: reduced %d %s\n", candidate ? 1 : 0, text.c_str());
    }
    const bool reduced = candidate;
    if (VtStats::Enabled()) {
        VtStats::reduced_draws.fetch_add(reduced ? 1 : 0, std::memory_order_relaxed);
        VtStats::scene_draws.fetch_add(scene_latch ? 1 : 0, std::memory_order_relaxed);
    }

    // The state.
    RenderState state{};
    const auto& limits = instance.GetLimits();
    // The extent starts at the device maximum, capped at 0xFFFF because the state stores u16
    // fields. Each target then narrows it. A layer count of 0xFFFF means no target was seen and
    // becomes 1 later.
    u32 width = std::min<u32>(limits.maxFramebufferWidth, 0xFFFF);
    u32 height = std::min<u32>(limits.maxFramebufferHeight, 0xFFFF);
    u32 layers = 0xFFFF;
    state.num_color_attachments = static_cast<u16>(last);
    const bool feedback_layout_ok = instance.GetExtensionFlags().has_ext_attachment_feedback_loop;
    bool color_redirected = false;
    bool depth_redirected = false;
    vk::ImageView saved_view{};
    vk::ImageLayout saved_layout{};
    u32 native_width = 0;
    u32 native_height = 0;
    UpscalerHooks::Target target{};
    const bool upscaler_active = upscaler != nullptr && upscaler->enabled;

    for (u32 i = 0; i < last; ++i) {
        TargetSlot& slot = color_slots[i];
        auto& attachment = state.color_attachments[i];
        if (slot.id == VideoCore::NullImageId) {
            attachment = RenderState::ColorAttachment{};
            continue;
        }
        TouchImage(slot.id);
        // A slot whose image is marked for rebind is looked up again from its descriptor and
        // registered as bound. Its slot key generation is set to all ones.
        if (texture_cache->GetImage(slot.id).binding & VideoCore::BindingRebind) {
            slot_keys[i].generation = ~0ull;
            slot.id = texture_cache->FindImage(slot.desc, false);
            AddBoundImage(slot.id);
            TouchImage(slot.id);
        }
        const VideoCore::ImageId id = slot.id;
        VideoCore::Image& image = texture_cache->GetImage(id);
        texture_cache->UpdateImage(id);
        runtime.SetBackingHd(image, 0, 0, vk::Format::eUndefined, 0, 0);
        runtime.SetBackingSamples(image, std::max<u32>(key.color_samples[i], 1), true);
        const VideoCore::TargetView view = texture_cache->FindRenderTarget(id, slot.desc);
        const u32 cmask_reg = regs[R::CbColor0Base + R::CbColorStride * i + R::CbColorCmask];
        // The CMASK base register shifted left by 8 forms the metadata key, in the same way the
        // HTILE base does for depth below.
        const bool clear = ConsumeFastClear(u64{cmask_reg} << 8, view.base_layer);
        const VideoCore::SubresourceRange range{
            .base = {slot.desc.view.range.base.level, slot.desc.view.range.base.layer},
            .extent = {slot.desc.view.range.extent.levels, slot.desc.view.range.extent.layers}};
        // A reduced pass renders to proxies, so the real targets are not transitioned.
        if (!reduced) {
            // An image that is also bound as a resource is handled two ways. If the draw also
            // writes it, the draw is refused, with the warning logged once per refused draw. If it
            // is only read, it moves to a feedback-loop layout (or General when the extension is
            // missing), and the pass is marked not memoizable.
            if (image.binding & VideoCore::BindingBound) {
                if (image.binding & VideoCore::BindingWritten) {
                    if (!draw_refused) {
                        ++refusals.storage_and_target;
                        LOG_WARNING("Render.Vulkan",
                                    "Having image both as storage and render target is "
                                    "unsupported; the draw is skipped ({} so far)",
                                    refusals.storage_and_target);
                    }
                    draw_refused = true;
                } else {
                    runtime.FlushBarriers();
                    barrier_needed |= runtime.Transit(
                        image,
                        feedback_layout_ok ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                                           : vk::ImageLayout::eGeneral,
                        vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                        vk::AccessFlagBits2::eColorAttachmentRead |
                            vk::AccessFlagBits2::eColorAttachmentWrite);
                    not_memoizable = true;
                    feedback_loop = true;
                }
            } else {
                barrier_needed |=
                    runtime.Transit(image, vk::ImageLayout::eColorAttachmentOptimal,
                                    vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                    vk::AccessFlagBits2::eColorAttachmentRead |
                                        vk::AccessFlagBits2::eColorAttachmentWrite,
                                    range);
            }
        }
        // Colour extents are taken at the view's mip level and never drop below 1. For example,
        // width 1920 at level 2 gives 480.
        width = std::min(width, std::max(1u, image.info.width >> slot.desc.view.range.base.level));
        height =
            std::min(height, std::max(1u, image.info.height >> slot.desc.view.range.base.level));
        layers = std::min(layers, slot.desc.view.range.extent.layers);
        attachment.image_view = view.handle;
        attachment.layout =
            LayoutOf(image, slot.desc.view.range.base.level, slot.desc.view.range.base.layer);
        attachment.clear_value = vk::ClearValue{};
        if (clear) {
            attachment.clear_value.color =
                LiverpoolToVK::ColorBufferClearValue(R::ColorBufferAt(regs, i));
        }
        attachment.clear = clear ? 1 : 0;
        // The proxy's view and layout replace the real ones after the clear value is set, so a
        // reduced pass still clears on load.
        if (reduced) {
            const auto proxy = scene_targets->Attachment(id, slot.desc.view);
            attachment.image_view = proxy.view;
            attachment.layout = proxy.layout;
        }
        image.usage |= VideoCore::TargetColor;
        // Only slot 0 can be redirected. Its own view and layout are saved so that a rejected
        // redirection can restore them.
        if (i == 0 && upscaler_active) {
            if (upscaler->RedirectColor(id, slot.desc.view, target)) {
                native_width = image.info.width;
                native_height = image.info.height;
                saved_view = attachment.image_view;
                saved_layout = attachment.layout;
                attachment.image_view = target.view;
                attachment.layout = target.layout;
                color_redirected = true;
            }
        }
    }
    for (u32 i = last; i < RenderState::MaxColorAttachments; ++i) {
        state.color_attachments[i] = RenderState::ColorAttachment{};
    }

    // Depth.
    bool depth_usable = depth_id != VideoCore::NullImageId;
    // Rendering needs a single-level depth view of a current image. A multi-level view or an image
    // awaiting rebind refuses the draw and leaves the pass without depth.
    if (depth_usable &&
        (depth_slot.desc.view.range.extent.levels != 1 ||
         (texture_cache->GetImage(depth_id).binding & VideoCore::BindingRebind) != 0)) {
        // Rendering needs a one-level view of a current image; the draw is skipped.
        if (!draw_refused) {
            ++refusals.depth_view;
            LOG_WARNING("Render.Vulkan",
                        "A depth target of {} levels (rebind {}) cannot be rendered to; the draw "
                        "is skipped ({} so far)",
                        depth_slot.desc.view.range.extent.levels,
                        (texture_cache->GetImage(depth_id).binding & VideoCore::BindingRebind) != 0,
                        refusals.depth_view);
        }
        draw_refused = true;
        depth_usable = false;
    }
    if (depth_usable) {
        VideoCore::Image& image = texture_cache->GetImage(depth_id);
        const VideoCore::TargetView view =
            texture_cache->FindDepthTarget(depth_id, depth_slot.desc);
        TouchImage(depth_id);
        // Depth clears on load when bit 0 of DbRenderControl and bits 1 and 2 of DbDepthControl
        // are all set, or when an HTILE fast clear is pending for the view's layer.
        bool clear_depth =
            (render_control & 1) && ((depth_control >> 1) & 1) && ((depth_control >> 2) & 1);
        const bool htile_clear =
            ConsumeFastClear(u64{regs[R::DbHtileDataBase]} << 8, view.base_layer);
        clear_depth = clear_depth || htile_clear;
        const bool has_stencil = image.info.properties.has_stencil;
        const bool stencil_enabled = depth_control & 1;
        const bool depth_written = depth_slot.desc.view.is_storage;
        // A view marked for storage gets a writable depth layout, and any other view a read-only
        // one. Images with stencil use combined layouts, and bit 0 of the depth control chooses
        // between a writable stencil and a read-only one.
        vk::ImageLayout layout;
        if (!has_stencil) {
            layout = depth_written ? vk::ImageLayout::eDepthAttachmentOptimal
                                   : vk::ImageLayout::eDepthReadOnlyOptimal;
        } else if (stencil_enabled) {
            layout = depth_written ? vk::ImageLayout::eDepthStencilAttachmentOptimal
                                   : vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal;
        } else {
            layout = depth_written ? vk::ImageLayout::eDepthStencilAttachmentOptimal
                                   : vk::ImageLayout::eDepthStencilReadOnlyOptimal;
        }
        if (!reduced) {
            barrier_needed |= runtime.Transit(image, layout,
                                              vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                                                  vk::PipelineStageFlagBits2::eLateFragmentTests,
                                              vk::AccessFlagBits2::eDepthStencilAttachmentRead |
                                                  vk::AccessFlagBits2::eDepthStencilAttachmentWrite,
                                              VideoCore::ViewRange(depth_slot.desc.view));
        }
        // Unlike colour, the depth extent uses the image's full size rather than a per-level size.
        width = std::min(width, image.info.width);
        height = std::min(height, image.info.height);
        layers = std::min(layers, depth_slot.desc.view.range.extent.layers);
        state.depth_view = view.handle;
        state.depth_layout = LayoutOf(image, depth_slot.desc.view.range.base.level,
                                      depth_slot.desc.view.range.base.layer);
        // The depth view is attached whenever depth is usable, but has_depth and clear_depth are
        // set only when Z has a read base and a format. Stencil follows the same rule with its own
        // registers.
        if (regs[R::DbZReadBase] != 0 && (regs[R::DbZInfo] & 3) != 0) {
            state.depth_clear_value = clear_depth ? R::F32(regs, R::DbDepthClear) : 0.0f;
            state.has_depth = 1;
            state.clear_depth = clear_depth ? 1 : 0;
        }
        if (regs[R::DbStencilReadBase] != 0 && (regs[R::DbStencilInfo] & 1) != 0) {
            const bool clear_stencil = (render_control >> 1) & 1;
            state.stencil_clear_value = clear_stencil ? regs[R::DbStencilClear] : 0;
            state.has_stencil = 1;
            state.clear_stencil = clear_stencil ? 1 : 0;
        }
        if (reduced) {
            const auto proxy = scene_targets->Attachment(depth_id, depth_slot.desc.view);
            state.depth_view = proxy.view;
            state.depth_layout = proxy.layout;
        }
        image.usage |= VideoCore::TargetDepth;
        // A redirected depth target supplies the native size and target only when colour was not
        // redirected. Colour takes precedence.
        if (upscaler_active) {
            UpscalerHooks::Target depth_target{};
            if (upscaler->RedirectDepth(depth_id, depth_target)) {
                if (!color_redirected) {
                    native_width = image.info.width;
                    native_height = image.info.height;
                    target = depth_target;
                }
                state.depth_view = depth_target.view;
                state.depth_layout = depth_target.layout;
                depth_redirected = true;
            }
        }
    }

    raster_scale = {1.0f, 1.0f};
    // A redirection is accepted only when every present target was redirected and at most one
    // colour view is bound. For example, redirected colour with a depth image that was not
    // redirected is rejected, and both are restored.
    if (color_redirected || depth_redirected) {
        u32 bound_colors = 0;
        for (u32 i = 0; i < last; ++i) {
            bound_colors += state.color_attachments[i].image_view ? 1 : 0;
        }
        const bool accepted = (bound_colors == 0 || color_redirected) &&
                              (depth_id == VideoCore::NullImageId || depth_redirected) &&
                              bound_colors < 2;
        if (accepted) {
            width = target.width;
            height = target.height;
            const f32 xscale = R::F32(regs, R::PaClVport0XScale + R::VportXScale);
            const f32 yscale = R::F32(regs, R::PaClVport0XScale + R::VportYScale);
            // The viewport scale is half the viewport size, so an xscale of 960 means 1920 pixels
            // wide. The check allows half a unit of error in each axis.
            const bool full_viewport = std::abs(2.0f * std::abs(xscale) - 1920.0f) < 0.5f &&
                                       std::abs(2.0f * std::abs(yscale) - 1080.0f) < 0.5f;
            const u32 vte = regs[R::PaClVteCntl];
            // Bit 16 of the clip control, or primitive type 0x11, together with clear VTE bits 0
            // and 2, counts as a pass without viewport transform.
            const bool no_transform =
                (((regs[R::PaClClipCntl] >> 16) & 1) || regs[R::VgtPrimitiveType] == 0x11) &&
                (vte & 1) == 0 && ((vte >> 2) & 1) == 0;
            // Scene passes that cover the full viewport scale from 1920x1080. For example, a
            // 3840x2160 target gives 2.0 on each axis. Other passes scale from the native image
            // size, such as 1280x720 to 2560x1440, which also gives 2.0.
            if (target.scene && (full_viewport || no_transform)) {
                raster_scale = {static_cast<f32>(target.width) / 1920.0f,
                                static_cast<f32>(target.height) / 1080.0f};
            } else if (native_width != 0 && native_height != 0) {
                raster_scale = {static_cast<f32>(target.width) / static_cast<f32>(native_width),
                                static_cast<f32>(target.height) / static_cast<f32>(native_height)};
            }
        } else {
            if (redirect_warnings.load() < 8) {
                redirect_warnings.fetch_add(1);
                std::printf("Upscaler: pass not redirected (color %s: %s, depth %s: %s, %u "
                            "targets)\n",
                            color_redirected ? "yes" : "no",
                            DescribeImage(color_slots[0].id).c_str(),
                            depth_redirected ? "yes" : "no", DescribeImage(depth_id).c_str(),
                            static_cast<u32>(state.num_color_attachments));
            }
            if (color_redirected) {
                state.color_attachments[0].image_view = saved_view;
                state.color_attachments[0].layout = saved_layout;
            }
            // The depth view is found again from the cache, because the redirected view replaced
            // it in the state.
            if (depth_redirected) {
                VideoCore::Image& image = texture_cache->GetImage(depth_id);
                state.depth_view = texture_cache->FindDepthTarget(depth_id, depth_slot.desc).handle;
                state.depth_layout = LayoutOf(image, depth_slot.desc.view.range.base.level,
                                              depth_slot.desc.view.range.base.layer);
            }
        }
    }
    // No target narrowed the layer count, so the pass gets a single layer.
    if (layers == 0xFFFF) {
        layers = 1;
    }
    // A reduced pass takes the shared proxy size, or the scene size when no target set one. It
    // scales by the current scene size over the native one. For example, 1280x720 over 1920x1080
    // gives about 0.667.
    if (reduced) {
        const vk::Extent2D scene = common ? *common : scene_targets->SceneSize();
        width = scene.width;
        height = scene.height;
        const vk::Extent2D current = scene_targets->SceneSize();
        const vk::Extent2D native = scene_targets->NativeSceneSize();
        raster_scale = {static_cast<f32>(current.width) / static_cast<f32>(native.width),
                        static_cast<f32>(current.height) / static_cast<f32>(native.height)};
    }
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.num_layers = static_cast<u16>(layers);

    // The capture receives the image info of each non-null colour target, with null entries for
    // empty slots, plus the depth info when a depth slot is set.
    if (options.capture != nullptr && options.capture->State() != 0) {
        std::array<const VideoCore::ImageInfo*, 8> infos{};
        for (u32 i = 0; i < last; ++i) {
            if (color_slots[i].id != VideoCore::NullImageId) {
                infos[i] = &texture_cache->GetImage(color_slots[i].id).info;
            }
        }
        options.capture->BeginPass(
            infos.data(), last,
            depth_id != VideoCore::NullImageId ? &texture_cache->GetImage(depth_id).info : nullptr);
    }
    // Motion-variant pipelines get the object-motion attachment, sized to the pass's final extent.
    if (key.motion_variant != 0 && object_motion != nullptr) {
        object_motion->Attach(state, width, height);
    }
    return state;
}

} // namespace Vulkan
