/*
 * Keeps reduced-size proxy images that stand in for native scene-resolution render targets, and
 * for half-size targets when the raster size is even. Each proxy is a single-level image per
 * (image uid, mip level), created on first use by Get and Insert. Views and layouts are tracked
 * per entry, and Transition is called only when a proxy's layout has to change. Two flags track
 * state: Attachment marks an entry valid and dirty, and NativeAccess, which the runtime reaches
 * through a registered thunk, passes dirty entries to Copy and clears both flags on writes.
 * SetSize and the destructor wait on the scheduler before destroying proxies.
 */
#include "video_core/renderer_vulkan/vk_scene_targets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "runtime/common/optimization_toggles.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

namespace {

/// Bit of the disabled-optimizations mask: no half-size proxies.
constexpr unsigned kNoHalfSizeProxiesBit = 50;

/// Writes that invalidate a proxy: shader, colour and depth-stencil attachment, transfer and
/// memory writes (0x11540), and shader-storage writes, which also change the native image.
constexpr vk::AccessFlags2 kNativeWrites =
    vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eColorAttachmentWrite |
    vk::AccessFlagBits2::eDepthStencilAttachmentWrite | vk::AccessFlagBits2::eTransferWrite |
    vk::AccessFlagBits2::eMemoryWrite | vk::AccessFlagBits2::eShaderStorageWrite;

// A free function, so the runtime can take a plain function pointer and still reach NativeAccess
// on this instance.
void NativeAccessThunk(SceneTargets* targets, VideoCore::Image& image, vk::AccessFlags2 access) {
    targets->NativeAccess(image, access);
}

// Only the depth aspect counts, so a stencil-only image is treated like a colour image.
bool IsDepth(const VideoCore::Image& image) {
    return static_cast<bool>(image.aspect_mask & vk::ImageAspectFlagBits::eDepth);
}

// Prefers the backing image's creation format, which may differ from the guest pixel format.
vk::Format BackingFormat(const VideoCore::Image& image) {
    return image.backing != nullptr ? image.backing->image.image_ci.format
                                    : image.info.pixel_format;
}

} // namespace

// ---- Sizes ----

std::optional<SceneResolution::Size> SceneResolution::Parse(const char* text) {
    // A missing variable yields nullopt, so NativeScene falls through to the next source.
    if (text == nullptr) {
        return std::nullopt;
    }
    unsigned width = 0;
    unsigned height = 0;
    // For example, "1280x720" gives {1280, 720} and "0x720" is rejected; text after the height is
    // ignored because sscanf stops once both fields match.
    if (std::sscanf(text, "%ux%u", &width, &height) != 2 || width == 0 || height == 0) {
        return std::nullopt;
    }
    return Size{width, height};
}

SceneResolution::Size SceneResolution::NativeScene() {
    // Computed once in a function-local static, so environment changes after the first call are
    // never seen. VT_SCENE_RES takes priority over VT_GAME_RES, and 1920x1080 is the default.
    static const Size native = [] {
        if (auto size = Parse(std::getenv("VT_SCENE_RES"))) {
            return *size;
        }
        if (auto size = Parse(std::getenv("VT_GAME_RES"))) {
            return *size;
        }
        return Size{1920, 1080};
    }();
    return native;
}

// Returns 1 for native-size images and 2 for exact half-size images. Any other size returns 0,
// which means no proxy. For example, with a 1920x1080 native size, a 960x540 image rasterised at
// 1280x720 gets 2; at 1281x720 it gets 0, because odd raster sizes cannot be halved evenly.
u32 SizeDivisor(const VideoCore::ImageInfo& info, SceneResolution::Size raster) {
    const auto native = SceneResolution::NativeScene();
    if (info.width == native.width && info.height == native.height) {
        return 1;
    }
    if (info.width == native.width >> 1 && info.height == native.height >> 1 &&
        raster.width % 2 == 0 && raster.height % 2 == 0 &&
        !runtime_optimization_disabled(kNoHalfSizeProxiesBit)) {
        return 2;
    }
    return 0;
}

// ---- Construction ----

SceneTargets::SceneTargets(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                           LookupFn lookup_)
    : size{SceneResolution::NativeScene()}, instance{&instance_}, scheduler{&scheduler_},
      runtime{&runtime_}, lookup{std::move(lookup_)} {
    // After registration the runtime can call NativeAccess, so this has to come before any proxy
    // exists. The destructor unregisters it.
    runtime->SetSceneTargets(this, &NativeAccessThunk);
    const char* bits = std::getenv("VT_SCENE_STENCIL_BITS");
    // Only a value whose first character is '1' enables stencil_bits; any other value, or none,
    // leaves it off.
    stencil_bits = bits != nullptr && bits[0] == '1';
    CreateResampleResources();
}

SceneTargets::~SceneTargets() {
    // Waits for submitted work before any pipeline, shader or proxy the GPU may still use is
    // destroyed.
    scheduler->Finish();
    runtime->SetSceneTargets(nullptr, nullptr);
    const vk::Device device = instance->GetDevice();
    for (auto it = pipelines.rbegin(); it != pipelines.rend(); ++it) {
        device.destroyPipeline(it->second);
    }
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyDescriptorSetLayout(descriptor_set_layout);
    device.destroyShaderModule(depth_stencil_bits_frag);
    device.destroyShaderModule(depth_stencil_resample_frag);
    device.destroyShaderModule(depth_resample_frag);
    device.destroyShaderModule(fs_tri_vert);
    DestroyEntries();
}

void SceneTargets::DestroyEntries() {
    const vk::Device device = instance->GetDevice();
    for (auto& [key, entry] : entries) {
        // Views are destroyed before the proxy image they reference.
        for (auto& [info, view] : entry->views) {
            device.destroyImageView(view);
        }
        entry->proxy.Destroy();
    }
    entries.clear();
}

// ---- Queries ----

bool SceneTargets::Reduced() const {
    const auto native = SceneResolution::NativeScene();
    // True whenever the raster size differs from native; for example 1280x720 against 1920x1080.
    return size.width != native.width || size.height != native.height;
}

vk::FormatFeatureFlags SceneTargets::Features(vk::Format format) const {
    const u32 value = static_cast<u32>(format);
    // Format values below the array's length are cached in the array, with a separate known flag
    // because zero is a valid feature set. Larger values go to the map, where try_emplace inserts
    // a 0 placeholder that is overwritten with the queried features only on first insertion.
    if (value < format_features.size()) {
        if (!format_known[value]) {
            format_features[value] = static_cast<u32>(
                instance->GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures);
            format_known[value] = true;
        }
        return vk::FormatFeatureFlags{format_features[value]};
    }
    auto [it, inserted] = format_features_large.try_emplace(value, 0);
    if (inserted) {
        it->second = static_cast<u32>(
            instance->GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures);
    }
    return vk::FormatFeatureFlags{it->second};
}

void SceneTargets::OverrideFeaturesForTesting(vk::Format format, vk::FormatFeatureFlags features) {
    const u32 value = static_cast<u32>(format);
    if (value < format_features.size()) {
        format_features[value] = static_cast<u32>(features);
        format_known[value] = true;
    } else {
        format_features_large[value] = static_cast<u32>(features);
    }
}

bool SceneTargets::Blittable(vk::Format format) const {
    const auto features = Features(format);
    return (features & vk::FormatFeatureFlagBits::eBlitSrc) &&
           (features & vk::FormatFeatureFlagBits::eBlitDst);
}

bool SceneTargets::ShaderResampled(const VideoCore::Image& image) const {
    if (!IsDepth(image)) {
        return false;
    }
    const vk::Format format = BackingFormat(image);
    // A blittable format uses the blit path unless stencil_bits forces the shader path.
    if (Blittable(format) && !stencil_bits) {
        return false;
    }
    const auto features = Features(format);
    if (!(features & vk::FormatFeatureFlagBits::eSampledImage) ||
        !(features & vk::FormatFeatureFlagBits::eDepthStencilAttachment)) {
        return false;
    }
    // Stencil can only be resampled by shader with stencil export support or the stencil_bits
    // path.
    return !(image.aspect_mask & vk::ImageAspectFlagBits::eStencil) ||
           instance->GetExtensionFlags().has_ext_shader_stencil_export || stencil_bits;
}

bool SceneTargets::Eligible(const VideoCore::Image& image) const {
    const u32 d = SizeDivisor(image.info, size);
    if (d == 0) {
        return false;
    }
    // Only plain 2D, single-layer, single-sample images qualify, and the backing must also be
    // single-sample.
    if (image.info.depth != 1 || image.info.layers != 1 || image.info.num_samples != 1) {
        return false;
    }
    if (image.info.IsBlockCoded()) {
        return false;
    }
    if (image.backing == nullptr || image.backing->num_samples != 1) {
        return false;
    }
    const vk::Format format = BackingFormat(image);
    // Single-level images may use either blit or shader resampling. Mipped images must be colour,
    // half-size, blittable and have at most 16 levels, the same cap NativeAccess walks.
    if (image.info.levels <= 1) {
        return Blittable(format) || ShaderResampled(image);
    }
    if (IsDepth(image) || d != 2 || image.info.levels > 16) {
        return false;
    }
    return Blittable(format);
}

bool SceneTargets::EligibleScene(const VideoCore::Image& image) const {
    // Restricts eligibility to full native-size images, excluding the half-size case that Eligible
    // accepts.
    const auto native = SceneResolution::NativeScene();
    return image.info.width == native.width && image.info.height == native.height &&
           Eligible(image);
}

vk::Extent2D SceneTargets::ProxySize(const VideoCore::Image& image, u32 level) const {
    u32 d = SizeDivisor(image.info, size);
    if (d == 0) {
        d = 1;
    }
    // A divisor of 0 is treated as 1 so ineligible images still get a size. Each level halves,
    // with a minimum of 1. For example, raster 1280x720 with d = 2 at level 1 gives (640 >> 1, 360
    // >> 1) = 320x180.
    return {std::max(1u, (size.width / d) >> level), std::max(1u, (size.height / d) >> level)};
}

// ---- Entries and views ----

SceneTargets::Entry* SceneTargets::FindEntry(u64 image_id, u32 level) {
    const auto it = entries.find(Key(image_id, level));
    return it != entries.end() ? it->second.get() : nullptr;
}

SceneTargets::Entry& SceneTargets::Get(SlotId slot, u32 level) {
    // The image is always resolved through the slot, and its uid forms the key, so a slot that now
    // holds a different image gets a separate entry.
    VideoCore::Image* image = Lookup(slot, 0);
    ASSERT_MSG(image != nullptr, "Scene target lookup of slot {} found no image", slot);
    const u64 key = Key(image->uid, level);
    Entry* found = nullptr;
    // The small recent ring is checked before Insert. Insert still finds existing entries through
    // the map, so a miss here does not create a duplicate.
    for (const auto& [recent_key, recent_entry] : recent) {
        if (recent_entry != nullptr && recent_key == key) {
            found = recent_entry;
            break;
        }
    }
    if (found == nullptr) {
        found = &Insert(slot, *image, level, key);
    }
    Entry& entry = *found;
    // Invalid entries are refilled by Copy with false as the third argument, unlike the
    // dirty-entry calls that pass true.
    if (!entry.valid) {
        Copy(entry, *image, false);
    }
    return entry;
}

SceneTargets::Entry& SceneTargets::Insert(SlotId slot, VideoCore::Image& image_ref, u32 level,
                                          u64 key) {
    VideoCore::Image* image = &image_ref;
    auto [it, inserted] = entries.try_emplace(key);
    // Set even when the entry already exists; NativeAccess, ProxyCurrent and SampleProxy skip
    // images without this flag.
    image->has_scene_proxy = true;
    if (inserted) {
        auto entry = std::make_unique<Entry>();
        entry->slot = slot;
        entry->image_id = image->uid;
        entry->level = level;
        entry->proxy = VideoCore::UniqueImage{instance->GetDevice(), instance->GetAllocator()};
        vk::ImageCreateInfo ci = image->backing->image.image_ci;
        // The native image's create info is reused, but its pNext chain is dropped and the image
        // is reduced to one level at the proxy size.
        ci.pNext = nullptr;
        const vk::Extent2D extent = ProxySize(*image, level);
        ci.extent = vk::Extent3D{extent.width, extent.height, 1};
        ci.mipLevels = 1;
        entry->proxy.Create(ci);
        SetObjectName(instance->GetDevice(), entry->proxy.image, "Scene proxy {:#x} level {}",
                      image->info.guest_address, level);
        it->second = std::move(entry);
        // Only new entries enter the ring; the counter modulo the ring's length overwrites the
        // oldest slot.
        recent[recent_counter % recent.size()] = {key, it->second.get()};
        ++recent_counter;
    }
    return *it->second;
}

vk::ImageView SceneTargets::View(Entry& entry, const VideoCore::Image& image,
                                 const VideoCore::ImageViewInfo& info) {
    // Views are cached per entry by a linear search on the view info, so each distinct info
    // creates its view only once.
    for (const auto& [known, view] : entry.views) {
        if (known == info) {
            return view;
        }
    }
    vk::Format format = info.format;
    vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor;
    if (IsDepth(image)) {
        format = BackingFormat(image);
        // Depth proxies use the backing format. Storage views cover every aspect of the image,
        // while other views cover depth only; the range is always level 0 and layer 0, because the
        // proxy has a single level.
        aspect = info.is_storage ? image.aspect_mask : vk::ImageAspectFlagBits::eDepth;
    }
    auto [result, view] = instance->GetDevice().createImageView(vk::ImageViewCreateInfo{
        .image = entry.proxy.image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .components = info.mapping,
        .subresourceRange = {aspect, 0, 1, 0, 1},
    });
    Check(result);
    entry.views.emplace_back(info, view);
    return view;
}

SceneTargets::ProxyView SceneTargets::Attachment(SlotId slot,
                                                 const VideoCore::ImageViewInfo& info) {
    VideoCore::Image* image = Lookup(slot, 0);
    // The proxy entry is chosen by the view's base level, and Transition is called only when the
    // recorded layout differs from the attachment layout.
    Entry& entry = Get(slot, info.range.base.level);
    const bool depth = IsDepth(*image);
    const vk::ImageLayout target = depth ? vk::ImageLayout::eDepthStencilAttachmentOptimal
                                         : vk::ImageLayout::eColorAttachmentOptimal;
    if (entry.layout != target) {
        if (depth) {
            Transition(entry, image->aspect_mask, target,
                       vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                           vk::PipelineStageFlagBits2::eLateFragmentTests,
                       vk::AccessFlagBits2::eDepthStencilAttachmentRead |
                           vk::AccessFlagBits2::eDepthStencilAttachmentWrite);
        } else {
            Transition(entry, image->aspect_mask, target,
                       vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                       vk::AccessFlagBits2::eColorAttachmentRead |
                           vk::AccessFlagBits2::eColorAttachmentWrite);
        }
    }
    // Marked valid and dirty, so a later NativeAccess or ResolveAll passes this entry to Copy.
    entry.valid = true;
    entry.dirty = true;
    // Requested as a storage view, so depth attachments get a view with the full aspect mask.
    VideoCore::ImageViewInfo storage_info = info;
    storage_info.is_storage = true;
    const vk::ImageView view = View(entry, *image, storage_info);
    return {entry.proxy.image, view, entry.layout, entry.proxy.image_ci.usage};
}

SceneTargets::ProxyView SceneTargets::Read(SlotId slot, const VideoCore::ImageViewInfo& info,
                                           vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) {
    VideoCore::Image* image = Lookup(slot, 0);
    Entry& entry = Get(slot, 0);
    // Always transitions to General with the caller's stage and access, even when the layout is
    // already General, and the view uses the caller's info unchanged.
    Transition(entry, image->aspect_mask, vk::ImageLayout::eGeneral, stage, access);
    return {entry.proxy.image, View(entry, *image, info), vk::ImageLayout::eGeneral,
            entry.proxy.image_ci.usage};
}

bool SceneTargets::ProxyCurrent(const VideoCore::Image& image, u32 level, u32 level_count) const {
    // Mirrors the checks in SampleProxy, without preparing the proxy.
    if (busy || !image.has_scene_proxy || level_count != 1 || IsDepth(image)) {
        return false;
    }
    const auto it = entries.find(Key(image.uid, level));
    return it != entries.end() && it->second->valid;
}

vk::ImageLayout SceneTargets::PrepareSample(const VideoCore::Image& image, u32 level) {
    Entry* entry = FindEntry(image.uid, level);
    // Callers must ensure an entry exists; SampleProxy checks this before calling.
    ASSERT_MSG(entry != nullptr, "No scene proxy for level {}", level);
    if (entry->layout != vk::ImageLayout::eShaderReadOnlyOptimal) {
        Transition(*entry, image.aspect_mask, vk::ImageLayout::eShaderReadOnlyOptimal,
                   vk::PipelineStageFlagBits2::eVertexShader |
                       vk::PipelineStageFlagBits2::eFragmentShader |
                       vk::PipelineStageFlagBits2::eComputeShader,
                   vk::AccessFlagBits2::eShaderSampledRead);
    }
    return vk::ImageLayout::eShaderReadOnlyOptimal;
}

std::optional<SceneTargets::ProxyView>
SceneTargets::SampleProxy(const VideoCore::Image& image, const VideoCore::ImageViewInfo& info) {
    if (busy || !image.has_scene_proxy || info.range.extent.levels != 1 || IsDepth(image)) {
        return std::nullopt;
    }
    Entry* entry = FindEntry(image.uid, info.range.base.level);
    if (entry == nullptr || !entry->valid) {
        return std::nullopt;
    }
    PrepareSample(image, info.range.base.level);
    return ProxyView{entry->proxy.image, View(*entry, image, info),
                     vk::ImageLayout::eShaderReadOnlyOptimal, entry->proxy.image_ci.usage};
}

void SceneTargets::NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access) {
    // Each level up to the 16-level cap is checked. Dirty proxies go to Copy first, and any access
    // in kNativeWrites then clears valid and dirty, so the next Get refills that level.
    if (busy || !image.has_scene_proxy || image.info.levels == 0) {
        return;
    }
    const u32 levels = std::min(image.info.levels, 16u);
    const bool writes = static_cast<bool>(access & kNativeWrites);
    for (u32 level = 0; level < levels; ++level) {
        Entry* entry = FindEntry(image.uid, level);
        if (entry == nullptr) {
            continue;
        }
        if (entry->dirty) {
            Copy(*entry, image, true);
        }
        if (writes) {
            entry->valid = false;
            entry->dirty = false;
        }
    }
}

// ---- Size ----

bool SceneTargets::SetSize(SceneResolution::Size new_size) {
    // An unchanged size returns false and keeps every proxy.
    if (new_size == size) {
        return false;
    }
    // Dirty proxies are handed to Copy while they still exist. Finish then waits for that work
    // before the entries are destroyed.
    ResolveAll();
    scheduler->Finish();
    DestroyEntries();
    // The ring holds raw entry pointers, which DestroyEntries has just freed.
    recent = {};
    ++generation;
    size = new_size;
    const auto native = SceneResolution::NativeScene();
    std::printf("Scene resolution: raster %ux%u, half-resolution targets %ux%u, native %ux%u "
                "(live)\n",
                size.width, size.height, size.width >> 1, size.height >> 1, native.width,
                native.height);
    return true;
}

void SceneTargets::ResolveAll() {
    for (auto& [key, entry] : entries) {
        if (!entry->dirty) {
            continue;
        }
        // The uid comparison skips entries whose slot no longer resolves to the image they were
        // made for.
        VideoCore::Image* image = Lookup(entry->slot, entry->image_id);
        if (image != nullptr && image->uid == entry->image_id) {
            Copy(*entry, *image, true);
        }
    }
}

} // namespace Vulkan
