// The temporal upscaler's scaled road. With a fixed render size the game draws its scene at the
// render size; when its UI starts, the scene is rebuilt at the output size (FSR 3.1, FSR 4, DLSS,
// or a plain stretch) into the UI image, the UI is drawn there at the output size, and the game's
// copy into a video-out buffer goes to a host image that the presenter shows instead. Display
// mode rebuilds the tonemapped frame at the display size with DLSS.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "gpu/shim/settings/vt_settings.h"
#include "video_core/capture/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/vk_upscaler_config.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

namespace {

using VideoCore::ImageId;
using VideoCore::NullImageId;
using Stage = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;

// Returns the milliseconds since the previous call and moves `last` on. A gap above 200 ms, or one
// of zero or less (such as on the first call, if `last` starts far back), gives 16.6: a 250 ms
// stall yields 16.6, while 33.3 stays 33.3.
f32 ScaledFrameTime(std::chrono::steady_clock::time_point& last) {
    const auto now = std::chrono::steady_clock::now();
    const f32 t = std::chrono::duration<f32, std::milli>(now - last).count();
    last = now;
    return t > 200.0f || t <= 0.0f ? 16.6f : t;
}

// Does nothing without a profiler. A key's first name is kept and later names are ignored; then a
// timestamp is written under that key.
void ProfilerScope(u64 key, const char* name) {
    if (GpuProfiler* profiler = GpuProfiler::instance_ptr) {
        auto& names = profiler->Names();
        if (!names.contains(key)) {
            names.emplace(key, name);
        }
        profiler->WriteTimestamp(key);
    }
}

// Far corner of a blit region. z is 1 because a 2D blit spans depth 0 to 1.
vk::Offset3D Corner(u32 w, u32 h) {
    return vk::Offset3D{static_cast<s32>(w), static_cast<s32>(h), 1};
}

// True when the upscaler setting equals 4. The setting is read anew on each call, so callers that
// ask twice may see different answers.
bool TaaChosen() {
    return VtSettings::Get().upscaler.load(std::memory_order_relaxed) == 4;
}

bool SameMapping(const vk::ComponentMapping& a, const vk::ComponentMapping& b) {
    return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

} // namespace

// D32S8 is answered by the stored depth_stencil_blit flag; other formats need both blit source and
// blit destination support in optimal tiling.
bool TemporalUpscaler::DepthBlit(vk::Format format) const {
    if (format == vk::Format::eD32SfloatS8Uint) {
        return depth_stencil_blit;
    }
    const vk::FormatProperties p = instance.GetPhysicalDevice().getFormatProperties(format);
    return (p.optimalTilingFeatures & vk::FormatFeatureFlagBits::eBlitSrc) &&
           (p.optimalTilingFeatures & vk::FormatFeatureFlagBits::eBlitDst);
}

// Views are cached per format and component mapping in `list`, so repeated redirects reuse one
// view. The usage chain limits a new view to sampled and colour attachment use, so a reinterpreted
// format need not support the image's storage or transfer usage. The list owns the views until
// DestroyMirrors.
vk::ImageView TemporalUpscaler::Mirror(vk::Image image, std::vector<MirrorView>& list,
                                       vk::Format format, vk::ComponentMapping mapping) {
    for (const MirrorView& m : list) {
        if (m.format == format && SameMapping(m.mapping, mapping)) {
            return m.view;
        }
    }
    const vk::ImageViewUsageCreateInfo usage{.usage = vk::ImageUsageFlagBits::eSampled |
                                                      vk::ImageUsageFlagBits::eColorAttachment};
    auto [r, view] = instance.GetDevice().createImageView(vk::ImageViewCreateInfo{
        .pNext = &usage,
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .components = mapping,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    });
    Check(r);
    list.push_back(MirrorView{format, mapping, view});
    return view;
}

// Must run before the viewed image is replaced or destroyed, since the views point at it.
void TemporalUpscaler::DestroyMirrors(std::vector<MirrorView>& list) {
    for (const MirrorView& m : list) {
        instance.GetDevice().destroyImageView(m.view);
    }
    list.clear();
}

// ---- UI resources ----

void TemporalUpscaler::EnsureUiResources(u32 width, u32 height, vk::Format colour,
                                         vk::Format depth) {
    // Fast path: same size, same formats and both images present.
    if (width == ui_width && height == ui_height && ui_depth_image.image && ui_image.image &&
        colour == ui_format && depth == ui_depth_format) {
        return;
    }
    // Waits on the scheduler before any image or view below is released, because recorded work may
    // still use them.
    scheduler.Finish();
    const bool resized = width != ui_width || height != ui_height;
    ui_width = width;
    ui_height = height;
    using U = vk::ImageUsageFlagBits;
    // The colour image is rebuilt on a resize, a format change or when it is missing. Its mirrors
    // and ldr_view view the old image, so they go first. Mutable format with extended usage lets
    // mirrors take other formats.
    if (resized || colour != ui_format || !ui_image.image) {
        DestroyMirrors(ui_mirrors);
        instance.GetDevice().destroyImageView(ldr_view);
        ldr_view = vk::ImageView{};
        ui_image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
        ui_image.Create(vk::ImageCreateInfo{
            .flags =
                vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage,
            .imageType = vk::ImageType::e2D,
            .format = colour,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage =
                U::eTransferSrc | U::eTransferDst | U::eSampled | U::eStorage | U::eColorAttachment,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = Layout::eUndefined,
        });
        ui_format = colour;
    }
    // The depth image is rebuilt on a resize, a format change or when it is missing. Its view
    // covers depth and stencil for D32S8 and depth only otherwise, which matches the aspects
    // PrepareUiDepth uses.
    if (resized || !ui_depth_image.image || depth != ui_depth_format) {
        instance.GetDevice().destroyImageView(ui_depth_view);
        ui_depth_view = vk::ImageView{};
        ui_depth_image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
        ui_depth_image.Create(vk::ImageCreateInfo{
            .imageType = vk::ImageType::e2D,
            .format = depth,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            // Transfer source besides: frame dumps and tests read it back.
            .usage = U::eTransferSrc | U::eTransferDst | U::eDepthStencilAttachment,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = Layout::eUndefined,
        });
        auto [r, view] = instance.GetDevice().createImageView(vk::ImageViewCreateInfo{
            .image = ui_depth_image.image,
            .viewType = vk::ImageViewType::e2D,
            .format = depth,
            .subresourceRange = {depth == vk::Format::eD32SfloatS8Uint
                                     ? vk::ImageAspectFlagBits::eDepth |
                                           vk::ImageAspectFlagBits::eStencil
                                     : vk::ImageAspectFlagBits::eDepth,
                                 0, 1, 0, 1},
        });
        Check(r);
        ui_depth_view = view;
        ui_depth_format = depth;
    }
    // Printed each time something here was rebuilt, not on the fast path.
    std::printf("UI: native composition %ux%u (scene %ux%u), independent of FSR history\n", width,
                height, render_width, render_height);
    std::fflush(stdout);
}

// Each call clears the UI depth to 1.0 with stencil 0. When the game's depth has the UI depth's
// format and blits of it are supported, the game's depth is then stretched over it, for example
// 1920 x 1080 onto 3840 x 2160. Otherwise the UI draws against a cleared depth. Rendering ends
// first because transfer commands cannot be recorded inside it.
void TemporalUpscaler::PrepareUiDepth(ImageId depth) {
    scheduler.EndRendering();
    VideoCore::Image* source = depth != NullImageId ? &texture_cache.GetImage(depth) : nullptr;
    // A copy needs blits of that depth format both ways (the UI depth has the same format).
    const bool copy = source != nullptr && source->info.pixel_format == ui_depth_format &&
                      DepthBlit(ui_depth_format);
    if (copy) {
        runtime.Transit(*source, Layout::eTransferSrcOptimal, Stage::eTransfer,
                        AccessBit::eTransferRead);
        runtime.FlushBarriers();
    }
    const vk::ImageAspectFlags aspect =
        ui_depth_format == vk::Format::eD32SfloatS8Uint
            ? vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil
            : vk::ImageAspectFlagBits::eDepth;
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    const vk::Image target = ui_depth_image.image;
    // Coming from Undefined drops the old contents, which is fine because the clear overwrites
    // everything.
    RecordImageBarrier(cmd, MakeImageBarrier(target, Layout::eUndefined,
                                             Layout::eTransferDstOptimal, Stage::eAllCommands,
                                             AccessBit::eMemoryRead | AccessBit::eMemoryWrite,
                                             Stage::eTransfer, AccessBit::eTransferWrite, aspect));
    cmd.clearDepthStencilImage(target, Layout::eTransferDstOptimal,
                               vk::ClearDepthStencilValue{1.0f, 0},
                               vk::ImageSubresourceRange{aspect, 0, 1, 0, 1});
    if (copy) {
        // Orders the blit's write after the clear's write on the same image.
        RecordImageBarrier(cmd, MakeImageBarrier(target, Layout::eTransferDstOptimal,
                                                 Layout::eTransferDstOptimal, Stage::eTransfer,
                                                 AccessBit::eTransferWrite, Stage::eTransfer,
                                                 AccessBit::eTransferWrite, aspect));
        // Only the depth aspect is blitted; for D32S8 the stencil keeps the cleared 0.
        const vk::ImageAspectFlags blit_aspect = vk::ImageAspectFlagBits::eDepth;
        const vk::ImageBlit region{
            .srcSubresource = {blit_aspect, 0, 0, 1},
            .srcOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{}, Corner(source->info.width,
                                                                             source->info.height)},
            .dstSubresource = {blit_aspect, 0, 0, 1},
            .dstOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{}, Corner(ui_width, ui_height)},
        };
        cmd.blitImage(source->backing->image.image, Layout::eTransferSrcOptimal, target,
                      Layout::eTransferDstOptimal, region, vk::Filter::eNearest);
    }
    // Leaves the UI depth in General, ready for depth tests and writes by the UI draws.
    RecordImageBarrier(cmd, MakeImageBarrier(target, Layout::eTransferDstOptimal, Layout::eGeneral,
                                             Stage::eTransfer, AccessBit::eTransferWrite,
                                             Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                                             AccessBit::eDepthStencilAttachmentRead |
                                                 AccessBit::eDepthStencilAttachmentWrite,
                                             aspect));
}

// ---- The UI start ----

void TemporalUpscaler::RunScaled() {
    // The profiler label and the path chosen at 896 each read the setting separately.
    ProfilerScope(TaaChosen() ? 0x7ab0ull : 0xf5b0ull,
                  TaaChosen() ? "upscaler RunScaled (TAA)" : "upscaler RunScaled (FSR)");
    // Returns without recording anything and without setting scene_done or ui_active.
    if (ui_scene_target == NullImageId || !texture_cache.IsAlive(ui_scene_target) ||
        !texture_cache.IsAlive(camera.gbuffer_depth)) {
        return;
    }
    VideoCore::Image& S = texture_cache.GetImage(ui_scene_target);
    VideoCore::Image& D = texture_cache.GetImage(camera.gbuffer_depth);
    const u32 w = S.info.width;
    const u32 h = S.info.height;
    // Colour and depth must match in size, and the output must be at least the render size;
    // otherwise the scene is left as drawn.
    const auto [rw, rh] = SceneSize(w, h);
    if (w != D.info.width || h != D.info.height || output_width < rw || output_height < rh) {
        return;
    }
    // On failure only `failed` is set; scene_done stays false.
    if (!EnsureResources(rw, rh, output_width, output_height, false)) {
        failed = true;
        return;
    }
    // UI images are created at the output size in the game's own colour and depth formats.
    EnsureUiResources(output_width, output_height, S.info.pixel_format, D.info.pixel_format);
    PrepareUiDepth(camera.gbuffer_depth);
    Touch(ui_scene_target);
    Touch(camera.gbuffer_depth);
    const vk::ImageView colour_view =
        CachedView(S, S.info.pixel_format, vk::ImageAspectFlagBits::eColor);
    const vk::ImageView depth_view =
        CachedView(D, D.info.pixel_format, vk::ImageAspectFlagBits::eDepth);
    // Both game images go to General for compute reads by the upscaler.
    runtime.Transit(S, Layout::eGeneral, Stage::eComputeShader, AccessBit::eShaderRead);
    runtime.Transit(D, Layout::eGeneral, Stage::eComputeShader, AccessBit::eShaderRead);
    runtime.FlushBarriers();
    scheduler.EndRendering();
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    const vk::Image ui = ui_image.image;
    // Coming from Undefined discards the UI image's old contents: either path below overwrites it
    // completely.
    RecordImageBarrier(cmd, MakeImageBarrier(ui, Layout::eUndefined, Layout::eGeneral,
                                             Stage::eAllCommands, {}, Stage::eAllCommands,
                                             AccessBit::eShaderRead | AccessBit::eShaderWrite));
    RecordHostMotion(cmd, depth_view, rw, rh);
    const f32 t = ScaledFrameTime(last_run_time);
    const bool taa = TaaChosen();
    // FSR 4, DLSS and TAA write output_image, which is then blitted into the UI image. FSR 3, in
    // the else branch, writes the UI image directly.
    if (UseFsr4() || UseDlss() || taa) {
        RecordImageBarrier(cmd, MakeImageBarrier(output_image.image.image, Layout::eUndefined,
                                                 Layout::eGeneral, Stage::eAllCommands, {},
                                                 Stage::eAllCommands,
                                                 AccessBit::eShaderRead | AccessBit::eShaderWrite));
        if (taa) {
            RecordTaa(cmd, colour_view, depth_view);
        } else if (UseDlss()) {
            // A failed DLSS or FSR 4 record sets scene_done without ui_active, so no redirect to
            // the UI image happens this frame.
            if (!RecordDlss(
                    cmd,
                    {S.backing->image.image, colour_view,
                     static_cast<VkFormat>(S.info.pixel_format), VK_IMAGE_ASPECT_COLOR_BIT, w, h},
                    {D.backing->image.image, depth_view, static_cast<VkFormat>(D.info.pixel_format),
                     VK_IMAGE_ASPECT_DEPTH_BIT, w, h},
                    rw, rh, output_width, output_height, t, false)) {
                scene_done = true;
                return;
            }
        } else if (!RecordFsr4(cmd, {S.backing->image.image, colour_view, w, h},
                               {D.backing->image.image, depth_view, w, h}, rw, rh, output_width,
                               output_height, t)) {
            scene_done = true;
            return;
        }
        // Only results that did not come from TAA get the extra sharpening, applied to
        // output_image.
        if (!taa) {
            ExtraSharpen(cmd, output_image.image.image, false, output_width, output_height);
        }
        RecordImageBarrier(cmd, MakeImageBarrier(output_image.image.image, Layout::eGeneral,
                                                 Layout::eGeneral, Stage::eAllCommands,
                                                 AccessBit::eShaderRead | AccessBit::eShaderWrite,
                                                 Stage::eBlit, AccessBit::eTransferRead));
        RecordImageBarrier(cmd, MakeImageBarrier(ui, Layout::eGeneral, Layout::eGeneral,
                                                 Stage::eAllCommands,
                                                 AccessBit::eShaderRead | AccessBit::eShaderWrite,
                                                 Stage::eBlit, AccessBit::eTransferWrite));
        // Same-size blit: unlike a copy, a blit converts between output_image's format and the UI
        // image's format.
        const vk::ImageBlit region{
            .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .srcOffsets =
                std::array<vk::Offset3D, 2>{vk::Offset3D{}, Corner(output_width, output_height)},
            .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .dstOffsets =
                std::array<vk::Offset3D, 2>{vk::Offset3D{}, Corner(output_width, output_height)},
        };
        cmd.blitImage(output_image.image.image, Layout::eGeneral, ui, Layout::eGeneral, region,
                      vk::Filter::eNearest);
        // Makes the blit's write visible to the UI's colour attachment reads and writes.
        RecordImageBarrier(
            cmd,
            MakeImageBarrier(ui, Layout::eGeneral, Layout::eGeneral, Stage::eBlit,
                             AccessBit::eTransferWrite, Stage::eColorAttachmentOutput,
                             AccessBit::eColorAttachmentRead | AccessBit::eColorAttachmentWrite));
        history_reset = false;
        upscaled_this_frame = true;
        // DumpFrame returns -1 except on frames of a dump run.
        if (const int frame = DumpFrame(); frame >= 0) {
            DumpRun(cmd, frame, {S.backing->image.image, w, h, 4, "input", "rgba"}, D, rw, rh,
                    output_width, output_height, taa);
        }
    } else {
        // Reactive input is passed only when a reactive mask was recorded this frame and reactive
        // is enabled.
        FfxVkPortableUpscaleDispatchInfo d = Fsr3Dispatch(cmd, rw, rh, output_width, output_height,
                                                          t, reactive_recorded && ReactiveOn());
        d.color = ffxVkPortableMakeImage(
            S.backing->image.image, static_cast<VkFormat>(S.info.pixel_format), w, h,
            static_cast<VkImageUsageFlags>(S.backing->image.image_ci.usage),
            VK_IMAGE_ASPECT_COLOR_BIT, 3);
        d.depth = ffxVkPortableMakeImage(
            D.backing->image.image, static_cast<VkFormat>(D.info.pixel_format), w, h,
            static_cast<VkImageUsageFlags>(D.backing->image.image_ci.usage),
            VK_IMAGE_ASPECT_DEPTH_BIT, 3);
        // The output is always described as R8G8B8A8_UNORM over the UI image, whatever ui_format
        // holds.
        d.output = ffxVkPortableMakeImage(ui, VK_FORMAT_R8G8B8A8_UNORM, output_width, output_height,
                                          static_cast<VkImageUsageFlags>(ui_image.image_ci.usage),
                                          VK_IMAGE_ASPECT_COLOR_BIT, 3);
        // Create info for validation only; its sizes must agree with the dispatch's.
        const FfxVkPortableUpscaleCreateInfo create{
            sizeof(FfxVkPortableUpscaleCreateInfo), 0u, rw, rh, output_width, output_height};
        // Hands the UI image to colour attachment use; it runs after a successful dispatch and on
        // failure alike.
        const auto attachment = [&] {
            RecordImageBarrier(
                cmd, MakeImageBarrier(ui, Layout::eGeneral, Layout::eGeneral, Stage::eAllCommands,
                                      AccessBit::eShaderRead | AccessBit::eShaderWrite,
                                      Stage::eColorAttachmentOutput,
                                      AccessBit::eColorAttachmentRead |
                                          AccessBit::eColorAttachmentWrite));
        };
        // A nonzero result is a bit set of problems; it is printed, and the frame counts as failed
        // below.
        if (const u64 issues = ffxVkPortableValidateUpscaleDispatchInfo(&create, &d); issues != 0) {
            PrintIssues("scaled dispatch", issues);
        } else {
            // Frames the GPU has finished are retired before a new frame is begun at the recording
            // tick.
            ffxVkPortableUpscaleContextRetireFrames(fsr3_context, scheduler.GpuTick());
            ffxVkPortableUpscaleContextBeginFrame(fsr3_context, scheduler.CurrentTick());
            if (ffxVkPortableUpscaleContextRecordDispatch(fsr3_context, &d) == 0) {
                history_reset = false;
                upscaled_this_frame = true;
                ExtraSharpen(cmd, ui, true, output_width, output_height);
                attachment();
                scene_done = true;
                ui_active = true;
                ui_target = ui_scene_target;
                ui_depth_source = camera.gbuffer_depth;
                return;
            }
            std::printf("Upscaler: FSR 3 scaled dispatch failed\n");
            std::fflush(stdout);
        }
        // Failure sets `failed` and scene_done without ui_active, so the UI is not redirected.
        failed = true;
        attachment();
        scene_done = true;
        return;
    }
    // Reached only from the output_image path: the UI draws into ui_scene_target and
    // ui_depth_source now go to the UI images.
    scene_done = true;
    ui_active = true;
    ui_target = ui_scene_target;
    ui_depth_source = camera.gbuffer_depth;
}

// No upscaling: the game's colour is stretched linearly into the UI image. history_reset is set
// because temporal history missed this frame.
void TemporalUpscaler::RunUiOnly(ImageId colour, ImageId depth) {
    ProfilerScope(0x51b0ull, "upscaler RunUiOnly");
    VideoCore::Image& C = texture_cache.GetImage(colour);
    // Without a depth image, D32S8 is used and PrepareUiDepth only clears.
    const vk::Format depth_format = depth != NullImageId
                                        ? texture_cache.GetImage(depth).info.pixel_format
                                        : vk::Format::eD32SfloatS8Uint;
    EnsureUiResources(output_width, output_height, C.info.pixel_format, depth_format);
    PrepareUiDepth(depth);
    vk::Image source{};
    Layout layout = Layout::eTransferSrcOptimal;
    u32 sw = C.info.width;
    u32 sh = C.info.height;
    // When scene targets are reduced and this colour is eligible, the blit reads its render-size
    // proxy. For example, a 1280 x 720 proxy stretches over a 2560 x 1440 UI image.
    if (!fixed_render_size && camera.gbuffer_depth != NullImageId && scene_targets != nullptr &&
        scene_targets->Reduced() && scene_targets->EligibleScene(C)) {
        VideoCore::ImageViewInfo info{};
        info.format = C.info.pixel_format;
        const auto proxy =
            scene_targets->Read(colour, info, Stage::eTransfer, AccessBit::eTransferRead);
        source = proxy.image;
        layout = proxy.layout;
        sw = render_width;
        sh = render_height;
    } else {
        runtime.Transit(C, Layout::eTransferSrcOptimal, Stage::eTransfer, AccessBit::eTransferRead);
        runtime.FlushBarriers();
        source = C.backing->image.image;
    }
    scheduler.EndRendering();
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    const vk::Image ui = ui_image.image;
    RecordImageBarrier(cmd, MakeImageBarrier(ui, Layout::eUndefined, Layout::eTransferDstOptimal,
                                             Stage::eAllCommands,
                                             AccessBit::eMemoryRead | AccessBit::eMemoryWrite,
                                             Stage::eTransfer, AccessBit::eTransferWrite));
    // With no source image only the layout change happens, and the UI image keeps undefined
    // contents.
    if (source) {
        const vk::ImageBlit region{
            .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .srcOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{}, Corner(sw, sh)},
            .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .dstOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{}, Corner(ui_width, ui_height)},
        };
        cmd.blitImage(source, layout, ui, Layout::eTransferDstOptimal, region, vk::Filter::eLinear);
    }
    RecordImageBarrier(
        cmd, MakeImageBarrier(ui, Layout::eTransferDstOptimal, Layout::eGeneral, Stage::eTransfer,
                              AccessBit::eTransferWrite, Stage::eColorAttachmentOutput,
                              AccessBit::eColorAttachmentRead | AccessBit::eColorAttachmentWrite));
    history_reset = true;
    ui_active = true;
    scene_done = true;
    ui_target = colour;
    ui_depth_source = depth;
}

// ---- Redirects ----

bool TemporalUpscaler::RedirectColor(ImageId id, const VideoCore::ImageViewInfo& view_info,
                                     Target& target) {
    // The UI target always draws into a mirror of the UI image, so UI draws land at the output
    // size.
    if (ui_active && id == ui_target) {
        target = Target{Mirror(ui_image.image, ui_mirrors, view_info.format, {}), Layout::eGeneral,
                        ui_width, ui_height, true};
        return true;
    }
    VideoCore::Image& image = texture_cache.GetImage(id);
    // Any other target that is not a display buffer turns the display redirect off.
    if (!FrameCapture::IsDisplayBuffer(image.info.guest_address)) {
        display_redirect = false;
        return false;
    }
    std::scoped_lock lock{display_lock};
    RetireDisplayImages();
    // operator[] makes an empty entry the first time a display address is seen.
    DisplayImage& entry = display_images[image.info.guest_address];
    // Marks the entry unwritten, so DisplayOverride leaves this buffer to the game.
    if (!display_redirect) {
        entry.written = false;
        return false;
    }
    // A new host buffer is made when one is missing or when the format or the UI size changed.
    if (!entry.image.image || entry.format != image.info.pixel_format || entry.width != ui_width ||
        entry.height != ui_height) {
        // No waiting here (the presenter may wait for this lock): the old image dies once every
        // frame that may use it has completed.
        if (entry.image.image) {
            // Tick 0 means the entry is not yet stamped. DisplayOverride stamps it with the
            // current tick, and RetireDisplayImages frees it once the GPU passes that tick.
            retired_displays.emplace_back(0, std::move(entry));
            entry = DisplayImage{};
        }
        std::printf("Display: host buffer %ux%u (live)\n", ui_width, ui_height);
        std::fflush(stdout);
        entry.format = image.info.pixel_format;
        entry.width = ui_width;
        entry.height = ui_height;
        using U = vk::ImageUsageFlagBits;
        entry.image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
        entry.image.Create(vk::ImageCreateInfo{
            .flags = vk::ImageCreateFlagBits::eMutableFormat,
            .imageType = vk::ImageType::e2D,
            .format = entry.format,
            .extent = {ui_width, ui_height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = U::eTransferSrc | U::eSampled | U::eColorAttachment,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = Layout::eUndefined,
        });
    }
    scheduler.EndRendering();
    // Coming from Undefined discards old contents; the game's copy draws the whole buffer.
    RecordImageBarrier(scheduler.CommandBuffer(),
                       MakeImageBarrier(entry.image.image, Layout::eUndefined, Layout::eGeneral,
                                        Stage::eAllCommands, {}, Stage::eColorAttachmentOutput,
                                        AccessBit::eColorAttachmentWrite));
    entry.written = true;
    target = Target{Mirror(entry.image.image, entry.mirrors, view_info.format, {}),
                    Layout::eGeneral, ui_width, ui_height, false};
    return true;
}

bool TemporalUpscaler::RedirectDepth(ImageId id, Target& target) {
    // Needs an active UI, the matching depth image and an existing UI depth view.
    if (ui_active && id == ui_depth_source && ui_depth_view) {
        target = Target{ui_depth_view, Layout::eGeneral, ui_width, ui_height, true};
        return true;
    }
    return false;
}

// Must stay in step with the conditions that RedirectSampled tests.
bool TemporalUpscaler::RedirectsSampled(ImageId id) const {
    return (display_ready && id == post_target && display_image.image) ||
           (display_redirect && id == ui_target && ui_image.image);
}

void TemporalUpscaler::RedirectSampled(ImageId id, const VideoCore::ImageViewInfo& view_info,
                                       vk::ImageView& view, vk::ImageLayout& layout) {
    const vk::ComponentMapping mapping = view_info.mapping;
    // Display mode: the game's reads of its tonemapped target see the upscaled display image.
    if (display_ready && id == post_target && display_image.image) {
        view = Mirror(display_image.image, display_mirrors, view_info.format, mapping);
        layout = Layout::eGeneral;
        return;
    }
    if (display_redirect && id == ui_target && ui_image.image) {
        // Only the first sample after ui_target_sampled is cleared records the barrier from colour
        // attachment writes to shader reads; later samples reuse it.
        if (!ui_target_sampled) {
            ui_target_sampled = true;
            scheduler.EndRendering();
            RecordImageBarrier(scheduler.CommandBuffer(),
                               MakeImageBarrier(ui_image.image, Layout::eGeneral, Layout::eGeneral,
                                                Stage::eColorAttachmentOutput,
                                                AccessBit::eColorAttachmentWrite,
                                                Stage::eAllCommands, AccessBit::eShaderRead));
        }
        view = Mirror(ui_image.image, ui_mirrors, view_info.format, mapping);
        layout = Layout::eGeneral;
    }
}

// Called under display_lock. Entries with tick 0 are kept because they are not yet stamped; a
// stamped entry is freed once GpuTick reaches it. For example, a stamp of 120 survives at GPU tick
// 119 and is freed at 120.
void TemporalUpscaler::RetireDisplayImages() {
    const u64 done = scheduler.GpuTick();
    std::erase_if(retired_displays, [&](std::pair<u64, DisplayImage>& r) {
        if (r.first == 0 || r.first > done) {
            return false;
        }
        DestroyMirrors(r.second.mirrors);
        r.second.image.Destroy();
        return true;
    });
}

bool TemporalUpscaler::DisplayOverride(u64 address, Display& display) {
    std::scoped_lock lock{display_lock};
    // The presenter's frames of replaced images are recorded by now: they die after the work
    // being recorded now.
    for (auto& [tick, entry] : retired_displays) {
        // Presenter frames that used the retired images were recorded before this call, so work
        // after the current tick no longer needs them.
        if (tick == 0) {
            tick = scheduler.CurrentTick();
        }
    }
    const auto it = display_images.find(address);
    // False when the address has no entry, when it was not drawn this way, or when it has no
    // image; the presenter then uses the game's buffer.
    if (it == display_images.end() || !it->second.written || !it->second.image.image) {
        return false;
    }
    display =
        Display{it->second.image.image, it->second.format, it->second.width, it->second.height};
    PresentDump(display);
    return true;
}

// Removing the trigger file starts a run of VT_PRESENT_DUMP_COUNT frames, at least 1, so a count
// of 0 or less gives 1. The file is only looked for between runs. The frame index keeps counting
// across runs.
void TemporalUpscaler::PresentDump(const Display& display) {
    static const char* trigger = std::getenv("VT_PRESENT_DUMP_TRIGGER");
    static const int count = [] {
        const char* v = std::getenv("VT_PRESENT_DUMP_COUNT");
        return v != nullptr ? std::max(1, std::atoi(v)) : 1;
    }();
    static std::atomic<int> remaining{0};
    static std::atomic<int> index{0};
    if (trigger == nullptr) {
        return;
    }
    if (remaining.load() == 0 && std::remove(trigger) == 0) {
        remaining.store(count);
    }
    // Without a run in progress, nothing is dumped.
    if (remaining.load() <= 0) {
        return;
    }
    remaining.store(remaining.load() - 1);
    const int frame = index.load();
    index.store(frame + 1);
    const bool bgra =
        display.format == vk::Format::eB8G8R8A8Unorm || display.format == vk::Format::eB8G8R8A8Srgb;
    // The file holds the image's own texels: only formats of four bytes a pixel are dumped.
    static constexpr vk::Format kFourBytes[] = {
        vk::Format::eR8G8B8A8Unorm,          vk::Format::eR8G8B8A8Srgb,
        vk::Format::eB8G8R8A8Unorm,          vk::Format::eB8G8R8A8Srgb,
        vk::Format::eA2B10G10R10UnormPack32, vk::Format::eA2R10G10B10UnormPack32,
        vk::Format::eB10G11R11UfloatPack32};
    // A frame skipped for its format still uses up one frame of the run and one index.
    if (std::find(std::begin(kFourBytes), std::end(kFourBytes), display.format) ==
        std::end(kFourBytes)) {
        std::printf("Dump: present image of format %s not dumped\n",
                    vk::to_string(display.format).c_str());
        std::fflush(stdout);
        return;
    }
    // Rendering ends because DumpImages records barriers and copies.
    scheduler.EndRendering();
    DumpImages(
        instance, scheduler, scheduler.CommandBuffer(), frame,
        {{display.image, display.width, display.height, 4, "present", bgra ? "bgra" : "rgba"}});
}

// ---- Display mode ----

void TemporalUpscaler::EnsureDisplayImage(u32 width, u32 height) {
    // Always RGBA8 unorm, and rebuilt only when the display size changes or the image is missing.
    if (display_image.image && display_width == width && display_height == height) {
        return;
    }
    // Finish, then drop the mirrors, before the old image is released.
    scheduler.Finish();
    DestroyMirrors(display_mirrors);
    using U = vk::ImageUsageFlagBits;
    display_image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
    display_image.Create(vk::ImageCreateInfo{
        .flags = vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage,
        .imageType = vk::ImageType::e2D,
        .format = vk::Format::eR8G8B8A8Unorm,
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = U::eTransferSrc | U::eTransferDst | U::eSampled | U::eColorAttachment,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = Layout::eUndefined,
    });
    display_width = width;
    display_height = height;
}

void TemporalUpscaler::RunDisplay() {
    if (!texture_cache.IsAlive(post_target) || !texture_cache.IsAlive(camera.gbuffer_depth)) {
        return;
    }
    VideoCore::Image& T = texture_cache.GetImage(post_target);
    VideoCore::Image& D = texture_cache.GetImage(camera.gbuffer_depth);
    const u32 w = T.info.width;
    const u32 h = T.info.height;
    // The mismatch is reported only once per process; later frames return silently.
    if (w != D.info.width || h != D.info.height || output_width < w || output_height < h) {
        static bool reported = false;
        if (!reported) {
            reported = true;
            std::printf("Upscaler: tonemapped frame %ux%u, scene depth %ux%u, display %ux%u: no "
                        "display upscale\n",
                        w, h, D.info.width, D.info.height, output_width, output_height);
            std::fflush(stdout);
        }
        return;
    }
    // The render size becomes the tonemapped frame's size and is also published in the settings.
    render_width = w;
    render_height = h;
    VtSettings::Get().render_width.store(static_cast<s32>(w));
    VtSettings::Get().render_height.store(static_cast<s32>(h));
    if (!EnsureResources(w, h, output_width, output_height, false)) {
        failed = true;
        return;
    }
    EnsureDisplayImage(output_width, output_height);
    Touch(post_target);
    Touch(camera.gbuffer_depth);
    const vk::ImageView depth_view =
        CachedView(D, D.info.pixel_format, vk::ImageAspectFlagBits::eDepth);
    const vk::ImageView colour_view =
        CachedView(T, T.info.pixel_format, vk::ImageAspectFlagBits::eColor);
    scheduler.EndRendering();
    runtime.Transit(D, Layout::eGeneral, Stage::eComputeShader, AccessBit::eShaderRead);
    runtime.Transit(T, Layout::eGeneral, Stage::eComputeShader, AccessBit::eShaderRead);
    runtime.FlushBarriers();
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    RecordImageBarrier(cmd, MakeImageBarrier(output_image.image.image, Layout::eUndefined,
                                             Layout::eGeneral, Stage::eAllCommands, {},
                                             Stage::eAllCommands,
                                             AccessBit::eShaderRead | AccessBit::eShaderWrite));
    RecordHostMotion(cmd, depth_view, w, h);
    const f32 t = ScaledFrameTime(last_run_time);
    // On failure display_ready stays false, so sampling keeps the game's own tonemapped target.
    if (!RecordDlss(cmd,
                    {T.backing->image.image, colour_view,
                     static_cast<VkFormat>(T.info.pixel_format), VK_IMAGE_ASPECT_COLOR_BIT, w, h},
                    {D.backing->image.image, depth_view, static_cast<VkFormat>(D.info.pixel_format),
                     VK_IMAGE_ASPECT_DEPTH_BIT, w, h},
                    w, h, output_width, output_height, t, false)) {
        return;
    }
    history_reset = false;
    upscaled_this_frame = true;
    // output_image goes to transfer source and the display image goes to transfer destination from
    // Undefined. The same-size nearest blit converts to RGBA8. Afterwards output_image returns to
    // General for the next compute pass, and the display image goes to General for sampling
    // through its mirrors.
    RecordImageBarrier(cmd, MakeImageBarrier(output_image.image.image, Layout::eGeneral,
                                             Layout::eTransferSrcOptimal, Stage::eAllCommands,
                                             AccessBit::eShaderRead | AccessBit::eShaderWrite,
                                             Stage::eTransfer, AccessBit::eTransferRead));
    RecordImageBarrier(cmd, MakeImageBarrier(display_image.image, Layout::eUndefined,
                                             Layout::eTransferDstOptimal, Stage::eAllCommands, {},
                                             Stage::eTransfer, AccessBit::eTransferWrite));
    const vk::ImageBlit region{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .srcOffsets =
            std::array<vk::Offset3D, 2>{vk::Offset3D{}, Corner(output_width, output_height)},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .dstOffsets =
            std::array<vk::Offset3D, 2>{vk::Offset3D{}, Corner(output_width, output_height)},
    };
    cmd.blitImage(output_image.image.image, Layout::eTransferSrcOptimal, display_image.image,
                  Layout::eTransferDstOptimal, region, vk::Filter::eNearest);
    RecordImageBarrier(cmd, MakeImageBarrier(output_image.image.image, Layout::eTransferSrcOptimal,
                                             Layout::eGeneral, Stage::eTransfer,
                                             AccessBit::eTransferRead, Stage::eAllCommands,
                                             AccessBit::eShaderRead | AccessBit::eShaderWrite));
    RecordImageBarrier(cmd, MakeImageBarrier(display_image.image, Layout::eTransferDstOptimal,
                                             Layout::eGeneral, Stage::eTransfer,
                                             AccessBit::eTransferWrite, Stage::eAllCommands,
                                             AccessBit::eShaderRead));
    // Enables RedirectSampled and RedirectsSampled for post_target.
    display_ready = true;
}

} // namespace Vulkan
