#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_fakes.h"

#include <fmt/format.h>

#include "common/assert.h"
#include "video_core/amdgpu/pipeline_regs.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace RasterTest {

// ---- FakeTextureCache --------------------------------------------------------------------------

FakeTextureCache::FakeTextureCache(const Vulkan::Instance& instance_, Vulkan::Runtime& runtime_)
    : instance{instance_}, runtime{runtime_} {}

// Destroys every view made by View, including those of dropped images, and every cached sampler.
// The images themselves are owned by the entries' unique_ptrs and go with the vector.
FakeTextureCache::~FakeTextureCache() {
    const vk::Device device = instance.GetDevice();
    for (auto& entry : images) {
        for (auto& [info, view] : entry.views) {
            device.destroyImageView(view);
        }
    }
    for (auto& [key, sampler] : samplers) {
        device.destroySampler(sampler);
    }
}

// The mutex guards only the text log, so Log and ClearLog may run against Notes made on another
// thread; the counters and other tables are not guarded.
void FakeTextureCache::Note(std::string text) {
    std::scoped_lock lock{log_mutex};
    log.push_back(std::move(text));
}

// Returns a copy, so the caller can read it without holding the lock while new notes arrive.
std::vector<std::string> FakeTextureCache::Log() const {
    std::scoped_lock lock{log_mutex};
    return log;
}

void FakeTextureCache::ClearLog() {
    std::scoped_lock lock{log_mutex};
    log.clear();
}

// Only addresses registered by FindRenderTarget as CMask or FMask have a type; every other address
// gives nullopt.
std::optional<VideoCore::TextureCacheHooks::MetaType>
FakeTextureCache::FindMetaData(VAddr address) const {
    const auto it = fast_clears.find(address);
    if (it == fast_clears.end()) {
        return std::nullopt;
    }
    return static_cast<MetaType>(it->second.kind);
}

// Takes the first alive image whose guest address matches exactly. Size and flag play no part, and
// dropped images are skipped, so a dropped image's address can resolve to a later one.
u32 FakeTextureCache::FindImageFromRange(VAddr address, u64, bool) {
    for (u32 i = 0; i < images.size(); ++i) {
        if (images[i].alive && images[i].image->info.guest_address == address) {
            return i;
        }
    }
    return NullImage;
}

// Touches are kept only while record_touches is set; otherwise the call does nothing.
void FakeTextureCache::TouchImage(u32 image) {
    if (record_touches) {
        touched.push_back(ImageId{image});
    }
}

// Fills only address, width and height; every other layout field stays value-initialised.
VideoCore::TextureCacheHooks::ImageLayout FakeTextureCache::GetImageLayout(u32 image) const {
    ImageLayout layout{};
    const auto& info = images[image].image->info;
    layout.guest_address = info.guest_address;
    layout.width = info.width;
    layout.height = info.height;
    return layout;
}

// Asserts on an out-of-range or dropped id instead of handing back a dead image.
VideoCore::Image& FakeTextureCache::GetImage(ImageId id) {
    ASSERT_MSG(id.index < images.size() && images[id.index].alive, "image {} is not alive", id);
    return *images[id.index].image;
}

bool FakeTextureCache::IsAlive(ImageId id) const {
    return id.index < images.size() && images[id.index].alive;
}

// An id is its position in the vector, and entries are never erased, so each id stays valid as an
// index. Each create and each drop bumps generation.
ImageId FakeTextureCache::Create(const VideoCore::ImageDesc& desc) {
    Entry entry;
    entry.image =
        std::make_unique<VideoCore::Image>(instance, runtime, slot_image_views, desc.info);
    entry.desc = desc;
    images.push_back(std::move(entry));
    ++generation;
    return ImageId{static_cast<u32>(images.size() - 1)};
}

// The entry stays in place so the indices of later images do not shift; its views live until the
// destructor.
void FakeTextureCache::Drop(ImageId id) {
    images[id.index].alive = false;
    ++generation;
}

// When depth_view_levels is nonzero, a depth-target request has its view level count overwritten,
// which is why desc is taken by non-const reference. A match needs the same address, width and
// height, at least as many layers and levels, and the same format or, when not exact, a compatible
// one. An image with 4 levels therefore serves a request for 1. With no match a new image is
// created.
ImageId FakeTextureCache::FindImage(VideoCore::ImageDesc& desc, bool exact) {
    ++find_image_calls;
    Note(fmt::format("FindImage {:#x} {} exact {}", desc.info.guest_address,
                     vk::to_string(desc.info.pixel_format), exact));
    if (depth_view_levels != 0 && desc.kind == VideoCore::ImageDesc::DepthTarget) {
        desc.view.range.extent.levels = depth_view_levels;
    }
    for (u32 i = 0; i < images.size(); ++i) {
        const Entry& e = images[i];
        if (!e.alive) {
            continue;
        }
        const auto& info = e.image->info;
        if (info.guest_address == desc.info.guest_address && info.width == desc.info.width &&
            info.height == desc.info.height && info.layers >= desc.info.layers &&
            info.levels >= desc.info.levels &&
            (info.pixel_format == desc.info.pixel_format ||
             (!exact &&
              VideoCore::IsVulkanFormatCompatible(info.pixel_format, desc.info.pixel_format)))) {
            return ImageId{i};
        }
    }
    return Create(desc);
}

// Views are cached per image by equality of ImageViewInfo, found by a linear search. An undefined
// view format, or any depth-stencil image, takes the image's own creation format; the aspect
// always comes from the image.
vk::ImageView FakeTextureCache::View(ImageId id, const VideoCore::ImageViewInfo& view) {
    Entry& entry = images[id.index];
    for (const auto& [info, handle] : entry.views) {
        if (info == view) {
            return handle;
        }
    }
    VideoCore::Image& image = *entry.image;
    vk::ImageAspectFlags aspect = image.aspect_mask;
    const vk::Format format = view.format == vk::Format::eUndefined || image.info.IsDepthStencil()
                                  ? image.backing->image.image_ci.format
                                  : view.format;
    auto [result, handle] = instance.GetDevice().createImageView(vk::ImageViewCreateInfo{
        .image = image.backing->image.image,
        .viewType = VideoCore::ConvertImageViewType(view.type),
        .format = format,
        .components = view.mapping,
        .subresourceRange = {aspect, view.range.base.level, view.range.extent.levels,
                             view.range.base.layer, view.range.extent.layers},
    });
    ASSERT(result == vk::Result::eSuccess);
    entry.views.emplace_back(view, handle);
    return handle;
}

// Marks the image as a colour target. try_emplace keeps the first metadata entry registered for a
// CMask or FMask address, so a later target at the same address does not replace it.
VideoCore::TargetView FakeTextureCache::FindRenderTarget(ImageId id,
                                                         const VideoCore::ImageDesc& desc) {
    Note(fmt::format("FindRenderTarget {}", id));
    GetImage(id).usage |= VideoCore::TargetColor;
    if (desc.info.cmask_address != 0) {
        fast_clears.try_emplace(desc.info.cmask_address,
                                VideoCore::MetaDataInfo{VideoCore::MetaDataInfo::CMask, ~0u});
    }
    if (desc.info.fmask_address != 0) {
        fast_clears.try_emplace(desc.info.fmask_address,
                                VideoCore::MetaDataInfo{VideoCore::MetaDataInfo::FMask, ~0u});
    }
    return VideoCore::TargetView{View(id, desc.view), desc.view.range.base.level,
                                 desc.view.range.base.layer, desc.view.range.extent.levels,
                                 desc.view.range.extent.layers};
}

VideoCore::TargetView FakeTextureCache::FindDepthTarget(ImageId id,
                                                        const VideoCore::ImageDesc& desc) {
    Note(fmt::format("FindDepthTarget {}", id));
    GetImage(id).usage |= VideoCore::TargetDepth;
    return VideoCore::TargetView{View(id, desc.view), desc.view.range.base.level,
                                 desc.view.range.base.layer, desc.view.range.extent.levels,
                                 desc.view.range.extent.layers};
}

// The memo and the flag are ignored; each call counts and returns the cached or new view.
vk::ImageView FakeTextureCache::FindTexture(ImageId id, const VideoCore::ImageDesc& desc,
                                            VideoCore::ViewMemo*, bool) {
    ++find_texture_calls;
    return View(id, desc.view);
}

// Every request is logged, even on a cache hit. The key is sampler word 0, the depth-compare flag
// and the exact bits of lod_bias, so 0.0f and -0.0f give two samplers. Only xy_mag_filter picks
// the filter: nonzero makes both magnification and minification linear.
vk::Sampler FakeTextureCache::GetSampler(const AmdGpu::Sampler& sampler, u64, bool depth_compare,
                                         f32 lod_bias) {
    ++sampler_calls;
    sampler_requests.emplace_back(sampler.Word(0), depth_compare, lod_bias);
    const auto key = std::make_tuple(sampler.Word(0), depth_compare, std::bit_cast<u32>(lod_bias));
    if (const auto it = samplers.find(key); it != samplers.end()) {
        return it->second;
    }
    const bool linear = sampler.xy_mag_filter != 0;
    auto [result, handle] = instance.GetDevice().createSampler(vk::SamplerCreateInfo{
        .magFilter = linear ? vk::Filter::eLinear : vk::Filter::eNearest,
        .minFilter = linear ? vk::Filter::eLinear : vk::Filter::eNearest,
        .mipmapMode = vk::SamplerMipmapMode::eNearest,
        .addressModeU = vk::SamplerAddressMode::eClampToEdge,
        .addressModeV = vk::SamplerAddressMode::eClampToEdge,
        .addressModeW = vk::SamplerAddressMode::eClampToEdge,
        .mipLodBias = lod_bias,
        .maxLod = VK_LOD_CLAMP_NONE,
    });
    ASSERT(result == vk::Result::eSuccess);
    samplers.emplace(key, handle);
    return handle;
}

void FakeTextureCache::UpdateImage(ImageId id) {
    Note(fmt::format("UpdateImage {}", id));
}

bool FakeTextureCache::IsUpToDate(ImageId id) const {
    return images[id.index].up_to_date;
}

// A link to a dropped companion is cleared on first sight, so later calls return NullImageId
// directly.
ImageId FakeTextureCache::LiveCompanion(ImageId id) {
    const ImageId companion = images[id.index].companion;
    if (companion != NullImageId && !IsAlive(companion)) {
        images[id.index].companion = NullImageId;
        return NullImageId;
    }
    return companion;
}

void FakeTextureCache::InvalidateMemory(VAddr address, u64 size) {
    Note(fmt::format("InvalidateMemory {:#x} {:#x}", address, size));
}

void FakeTextureCache::InvalidateMemoryFromGPU(VAddr address, u64 size) {
    Note(fmt::format("InvalidateMemoryFromGPU {:#x} {:#x}", address, size));
}

// Keeps the id of the calling thread so a test can check which thread unmapped.
void FakeTextureCache::UnmapMemory(VAddr address, u64 size) {
    unmap_thread = std::this_thread::get_id();
    Note(fmt::format("UnmapMemory {:#x} {:#x}", address, size));
}

void FakeTextureCache::ProcessDownloadImages() {
    Note("ProcessDownloadImages");
}

void FakeTextureCache::RunGarbageCollector() {
    Note("RunGarbageCollector");
}

void FakeTextureCache::DumpGuestTexture(ImageId id, u64 key) {
    Note(fmt::format("DumpGuestTexture {} {:#x}", id, key));
}

// ---- FakeSceneTargets --------------------------------------------------------------------------

namespace {
bool Contains(const std::vector<VAddr>& list, VAddr address) {
    return std::find(list.begin(), list.end(), address) != list.end();
}
} // namespace

bool FakeSceneTargets::EligibleScene(const VideoCore::Image& image) const {
    return Contains(eligible_scene, image.info.guest_address);
}

bool FakeSceneTargets::Eligible(const VideoCore::Image& image) const {
    return Contains(eligible, image.info.guest_address);
}

// A per-address entry in proxy_sizes wins. Otherwise the result is half of the level's size, at
// least 1: width 64 at level 1 gives 32, then 16, and width 1 at level 0 gives 0, raised to 1.
vk::Extent2D FakeSceneTargets::ProxySize(const VideoCore::Image& image, u32 level) const {
    if (const auto it = proxy_sizes.find(image.info.guest_address); it != proxy_sizes.end()) {
        return it->second;
    }
    return vk::Extent2D{std::max(1u, (image.info.width >> level) / 2),
                        std::max(1u, (image.info.height >> level) / 2)};
}

Vulkan::RasterSceneTargets::ProxyView
FakeSceneTargets::Attachment(ImageId id, const VideoCore::ImageViewInfo&) {
    // Every call is appended, repeats for the same id included.
    attachments.push_back(id);
    // A handle the test recognises; the proxies of these tests are never drawn into.
    return ProxyView{{},
                     vk::ImageView{reinterpret_cast<VkImageView>(0x9000 + u64{id.index})},
                     vk::ImageLayout::eColorAttachmentOptimal};
}

// No image has a sample proxy, none is current and none is redirected, so these paths always take
// their fallbacks.
std::optional<Vulkan::RasterSceneTargets::ProxyView>
FakeSceneTargets::SampleProxy(const VideoCore::Image&, const VideoCore::ImageViewInfo&) {
    return std::nullopt;
}

bool FakeSceneTargets::ProxyCurrent(const VideoCore::Image&, u32, u32) const {
    return false;
}

vk::ImageLayout FakeSceneTargets::PrepareSample(const VideoCore::Image&, u32) {
    return vk::ImageLayout::eShaderReadOnlyOptimal;
}

bool FakeSceneTargets::IsRedirected(ImageId) const {
    return false;
}

// ---- FakeUpscaler ------------------------------------------------------------------------------

bool FakeUpscaler::RedirectColor(ImageId id, const VideoCore::ImageViewInfo&, Target& target) {
    // The call is logged before the lookup, so misses appear too. On a miss the target is left
    // untouched.
    calls.push_back(fmt::format("RedirectColor {}", id));
    const auto it = color_targets.find(id);
    if (it == color_targets.end()) {
        return false;
    }
    target = it->second;
    return true;
}

bool FakeUpscaler::RedirectDepth(ImageId id, Target& target) {
    // Same pattern as RedirectColor, but over depth_targets.
    calls.push_back(fmt::format("RedirectDepth {}", id));
    const auto it = depth_targets.find(id);
    if (it == depth_targets.end()) {
        return false;
    }
    target = it->second;
    return true;
}

void FakeUpscaler::OnDraw(u64 vs_hash, ImageId color, ImageId depth, bool full_screen) {
    calls.push_back(fmt::format("OnDraw {:#x} {} {} {}", vs_hash, color, depth, full_screen));
}
void FakeUpscaler::OnDrawRecorded(u64 ps_hash, ImageId color) {
    calls.push_back(fmt::format("OnDrawRecorded {:#x} {}", ps_hash, color));
}
void FakeUpscaler::OnDispatch(u64 hash) {
    calls.push_back(fmt::format("OnDispatch {:#x}", hash));
}
void FakeUpscaler::OnPostTarget(u64 hash, ImageId image) {
    calls.push_back(fmt::format("OnPostTarget {:#x} {}", hash, image));
}
void FakeUpscaler::OnDisplayPass() {
    calls.push_back("OnDisplayPass");
}
// Starts a new frame by clearing scene_done and returns whatever answer the test set.
bool FakeUpscaler::OnFrameStart() {
    calls.push_back("OnFrameStart");
    frame_started = true;
    scene_done = false;
    return frame_start_answer;
}
void FakeUpscaler::PollPresetFile() {
    calls.push_back("PollPresetFile");
}
void FakeUpscaler::OnColorTarget(ImageId id) {
    calls.push_back(fmt::format("OnColorTarget {}", id));
}
void FakeUpscaler::OnSceneColor(ImageId id) {
    calls.push_back(fmt::format("OnSceneColor {}", id));
}
void FakeUpscaler::OnBlendedSceneDraw() {
    calls.push_back("OnBlendedSceneDraw");
}
void FakeUpscaler::OnSceneComposite() {
    calls.push_back("OnSceneComposite");
}

// ---- FakeCapture -------------------------------------------------------------------------------

bool FakeCapture::IsDisplayBuffer(u64 address) const {
    return std::find(display_buffers.begin(), display_buffers.end(), address) !=
           display_buffers.end();
}

// ---- FakePipelines -----------------------------------------------------------------------------

FakePipelines::~FakePipelines() {
    // Without Attach there is no device to destroy with, and no pipelines were built. Each
    // pipeline is released before the shader modules it was built from.
    if (instance == nullptr) {
        return;
    }
    const vk::Device device = instance->GetDevice();
    for (auto& [select, entry] : graphics) {
        entry.pipeline.reset();
        for (const vk::ShaderModule module : entry.modules) {
            device.destroyShaderModule(module);
        }
    }
    for (auto& [select, entry] : compute) {
        entry.pipeline.reset();
        device.destroyShaderModule(entry.module);
    }
}

void FakePipelines::Attach(Vulkan::PipelineCache& cache_, const Vulkan::Instance& instance_,
                           Vulkan::Scheduler& scheduler_) {
    cache = &cache_;
    instance = &instance_;
    scheduler = &scheduler_;
}

// Null both when nothing is registered for select and when that entry had no fragment shader.
const Vulkan::Program* FakePipelines::FragmentProgram(u32 select) const {
    const auto it = graphics.find(select);
    return it != graphics.end() ? it->second.fs_program.get() : nullptr;
}

// Slot 0 of stage_hashes is the fragment stage and slot 3 the vertex stage, the same slots
// AddGraphics uses for infos and modules. raster_state works out to 68.
Vulkan::GraphicsPipelineKey FakePipelines::SimpleKey(u64 vs_hash, u64 ps_hash) {
    Vulkan::GraphicsPipelineKey key{};
    key.stage_hashes[0] = ps_hash;
    key.stage_hashes[3] = vs_hash;
    key.num_color_attachments = 1;
    // 8_8_8_8 (data format 10) unorm (number format 0).
    key.color_buffers[0].format = 10;
    key.color_buffers[0].swizzle =
        AmdGpu::CompMapping{AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                            AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Alpha};
    key.write_masks[0] = 0xF;
    key.mrt_mask = 1;
    key.num_samples = 1;
    key.depth_samples = 1;
    key.color_samples[0] = 1;
    key.raster_state = 4 | (2u << 5); // triangle list, filled
    key.logic_op = 0xCC;
    return key;
}

Vulkan::GraphicsPipeline* FakePipelines::AddGraphics(Graphics specialization, u32 select) {
    ASSERT_MSG(cache != nullptr, "FakePipelines::Attach first");
    const vk::Device device = instance->GetDevice();
    GraphicsEntry entry;
    // Each stage's user data is a 16-word span into the live register array, so writes the test
    // makes later are seen at the next RefreshFlatBuf.
    const u32 vs_ud = AmdGpu::Reg::ShaderPgmLo(static_cast<u32>(Shader::HwStage::Vertex)) +
                      AmdGpu::Reg::UserDataOffset;
    const u32 ps_ud = AmdGpu::Reg::ShaderPgmLo(0) + AmdGpu::Reg::UserDataOffset;
    entry.vs_info = std::make_unique<Shader::Info>(specialization.vs_info);
    entry.vs_info->stage = Shader::HwStage::Vertex;
    entry.vs_info->l_stage = Shader::SwStage::Vertex;
    entry.vs_info->user_data = std::span<const u32>{&liverpool.regs.reg_array[vs_ud], 16};
    entry.vs_info->has_fetch_shader = specialization.fetch.has_value();
    entry.vs_info->RefreshFlatBuf();
    std::array<const Shader::Info*, 6> infos{};
    std::array<vk::ShaderModule, 6> modules{};
    std::array<Shader::RuntimeInfo, 6> runtime_infos{};
    infos[3] = entry.vs_info.get();
    modules[3] = Vulkan::CompileSPV(specialization.vs, device);
    entry.modules.push_back(modules[3]);
    runtime_infos[3] = Shader::RuntimeInfo{Shader::SwStage::Vertex, Shader::HwStage::Vertex};
    runtime_infos[3].hw.vs_info.object_motion = specialization.object_motion ? 1 : 0;
    runtime_infos[0] = Shader::RuntimeInfo{Shader::SwStage::Fragment, Shader::HwStage::Fragment};
    // The fragment stage is optional. Without it only the vertex module is compiled and slot 0 of
    // infos stays null, while its runtime info is still set.
    if (!specialization.fs.empty()) {
        const std::span<const u32> user_data{&liverpool.regs.reg_array[ps_ud], 16};
        entry.fs_program =
            std::make_unique<Vulkan::Program>(Shader::HwStage::Fragment, Shader::SwStage::Fragment,
                                              specialization.fs_info.pgm_hash, user_data, 0);
        Shader::Info& fs_info = entry.fs_program->info;
        fs_info = specialization.fs_info;
        fs_info.stage = Shader::HwStage::Fragment;
        fs_info.l_stage = Shader::SwStage::Fragment;
        fs_info.user_data = user_data;
        fs_info.RefreshFlatBuf();
        infos[0] = &fs_info;
        modules[0] = Vulkan::CompileSPV(specialization.fs, device);
        entry.modules.push_back(modules[0]);
    }
    Vulkan::GraphicsPipeline::SerializationSupport support;
    entry.pipeline = std::make_unique<Vulkan::GraphicsPipeline>(
        *instance, cache->GetCaps(), *scheduler, cache->GetDescriptorHeap(), cache->GetProfile(),
        specialization.key, cache->GetVkPipelineCache(), infos, runtime_infos, specialization.fetch,
        modules, support, false);
    Vulkan::GraphicsPipeline* pipeline = entry.pipeline.get();
    // The returned pointer stays valid after the move because the pipeline lives on the heap
    // behind the entry's unique_ptr.
    graphics[select] = std::move(entry);
    return pipeline;
}

Vulkan::ComputePipeline* FakePipelines::AddCompute(Compute specialization, u32 select) {
    ASSERT_MSG(cache != nullptr, "FakePipelines::Attach first");
    ComputeEntry entry;
    // Unlike graphics, no user data is bound here; GetComputePipeline binds it from the current
    // compute program at each lookup.
    entry.info = std::make_unique<Shader::Info>(specialization.info);
    entry.info->stage = Shader::HwStage::Compute;
    entry.info->l_stage = Shader::SwStage::Compute;
    entry.info->RefreshFlatBuf();
    entry.module = Vulkan::CompileSPV(specialization.cs, instance->GetDevice());
    Vulkan::ComputePipeline::SerializationSupport support;
    entry.pipeline = std::make_unique<Vulkan::ComputePipeline>(
        *instance, cache->GetCaps(), *scheduler, cache->GetDescriptorHeap(), cache->GetProfile(),
        cache->GetVkPipelineCache(), select, *entry.info, entry.module, support, false);
    Vulkan::ComputePipeline* pipeline = entry.pipeline.get();
    compute[select] = std::move(entry);
    return pipeline;
}

Vulkan::GraphicsPipeline* FakePipelines::GetGraphicsPipeline(const Vulkan::DrawIndirectParams&,
                                                             const Vulkan::PreparedDraw*) {
    ++graphics_lookups;
    // The pipeline is chosen only by the value in PsProgramLo, and the draw parameters are
    // ignored. An unregistered value gives null.
    const auto it = graphics.find(liverpool.regs[PsProgramLo]);
    if (it == graphics.end()) {
        return nullptr;
    }
    // Flat buffers are rebuilt at each lookup so they reflect the register values current at this
    // draw.
    it->second.vs_info->RefreshFlatBuf();
    if (it->second.fs_program) {
        it->second.fs_program->info.RefreshFlatBuf();
    }
    return it->second.pipeline.get();
}

Vulkan::ComputePipeline* FakePipelines::GetComputePipeline() {
    ++compute_lookups;
    const AmdGpu::ComputeProgram& cs = liverpool.CurrentComputeProgram();
    // Selection uses the ComputePgmLo register of the program current at the call, and an
    // unregistered value gives null.
    const auto it = compute.find(cs.regs[AmdGpu::Reg::ComputePgmLo]);
    if (it == compute.end()) {
        return nullptr;
    }
    Shader::Info& info = *it->second.info;
    info.user_data = std::span<const u32>{cs.UserData(), 16};
    info.RefreshFlatBuf();
    return it->second.pipeline.get();
}

} // namespace RasterTest
