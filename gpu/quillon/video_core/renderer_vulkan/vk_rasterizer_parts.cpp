// The texture cache and the scene targets behind the rasterizer's interfaces. The rasterizer's
// descriptions carry what it looks images up for; the texture cache's carry the binding type.

#include "video_core/renderer_vulkan/vk_rasterizer_parts.h"

#include <cstring>

#include "video_core/amdgpu/target_regs.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

using VideoCore::ImageId;
using VideoCore::TextureCache;

// Color and depth targets keep their target binding. Any other kind becomes Storage when written
// is nonzero and Texture otherwise.
TextureCache::ImageDesc ToCacheDesc(const VideoCore::ImageDesc& desc) {
    TextureCache::BindingType type = TextureCache::BindingType::Texture;
    switch (desc.kind) {
    case VideoCore::ImageDesc::ColorTarget:
        type = TextureCache::BindingType::RenderTarget;
        break;
    case VideoCore::ImageDesc::DepthTarget:
        type = TextureCache::BindingType::DepthTarget;
        break;
    default:
        type = desc.written != 0 ? TextureCache::BindingType::Storage
                                 : TextureCache::BindingType::Texture;
        break;
    }
    return TextureCache::ImageDesc{.info = desc.info, .view_info = desc.view, .type = type};
}

// Carries the view handle plus the base level and layer and the level and layer counts of the
// view's subresource range.
VideoCore::TargetView ToTargetView(const VideoCore::ImageView& view) {
    const VideoCore::SubresourceRange& range = view.info.range;
    return VideoCore::TargetView{view.image_view, range.base.level, range.base.layer,
                                 range.extent.levels, range.extent.layers};
}

// The caller's opaque memo holds the texture cache's own.
static_assert(sizeof(TextureCache::ViewMemo) <= sizeof(VideoCore::ViewMemo::words));
static_assert(std::is_trivially_copyable_v<TextureCache::ViewMemo>);

// Owns a TextureCache and forwards each interface call to it, converting descriptions, views and
// memos between the rasterizer's types and the cache's.
class HostTextures final : public VideoCore::RasterTextureCache {
public:
    HostTextures(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                 AmdGpu::Liverpool* liverpool, VideoCore::BufferCache& buffer_cache,
                 VideoCore::PageManager& page_manager)
        : cache{instance, scheduler, runtime, liverpool, buffer_cache, page_manager} {}

    // What the buffer cache asks.
    u64 Generation() const override {
        return cache.Generation();
    }
    std::optional<MetaType> FindMetaData(VAddr address) const override {
        return cache.FindMetaData(address);
    }
    u32 FindImageFromRange(VAddr address, u64 size, bool strict) override {
        return cache.FindImageFromRange(address, size, strict);
    }
    void TouchImage(u32 image) override {
        cache.TouchImage(image);
    }
    ImageLayout GetImageLayout(u32 image) const override {
        return cache.GetImageLayout(image);
    }
    void TileImage(u32 image, std::span<const vk::BufferImageCopy> regions,
                   const VideoCore::Buffer& buffer, u64 offset) override {
        cache.TileImage(image, regions, buffer, offset);
    }

    // What the rasterizer asks.
    VideoCore::Image& GetImage(ImageId id) override {
        return cache.GetImage(id);
    }
    bool IsAlive(ImageId id) const override {
        // A null id is never alive; otherwise the slot must still be valid in the image pool.
        // Images() is not const, hence the cast.
        return id && const_cast<TextureCache&>(cache).Images().is_valid(id);
    }
    // The cache may adjust the description it receives, so info and view are copied back into the
    // caller's desc.
    ImageId FindImage(VideoCore::ImageDesc& desc, bool exact) override {
        TextureCache::ImageDesc cache_desc = ToCacheDesc(desc);
        const ImageId id = cache.FindImage(cache_desc, exact);
        desc.info = cache_desc.info;
        desc.view = cache_desc.view_info;
        return id;
    }
    VideoCore::TargetView FindRenderTarget(ImageId id, const VideoCore::ImageDesc& desc) override {
        return ToTargetView(cache.FindRenderTarget(id, ToCacheDesc(desc)));
    }
    VideoCore::TargetView FindDepthTarget(ImageId id, const VideoCore::ImageDesc& desc) override {
        return ToTargetView(cache.FindDepthTarget(id, ToCacheDesc(desc)));
    }
    // Without a memo the view is looked up directly. With one, the words are copied into a cache
    // memo only when some word is nonzero; otherwise the memo starts default. After the lookup, it
    // is written back for the next call. The last argument is ignored.
    vk::ImageView FindTexture(ImageId id, const VideoCore::ImageDesc& desc,
                              VideoCore::ViewMemo* memo, bool) override {
        if (memo == nullptr) {
            return cache.FindTexture(id, ToCacheDesc(desc)).image_view;
        }
        TextureCache::ViewMemo cache_memo{};
        if (memo->words != std::array<u64, 4>{}) {
            std::memcpy(static_cast<void*>(&cache_memo), memo->words.data(), sizeof(cache_memo));
        }
        const vk::ImageView view = cache.FindTexture(id, ToCacheDesc(desc), &cache_memo).image_view;
        std::memcpy(memo->words.data(), &cache_memo, sizeof(cache_memo));
        return view;
    }
    vk::Sampler GetSampler(const AmdGpu::Sampler& sampler, u64 border_color_address,
                           bool depth_compare, f32 lod_bias) override {
        // The table base register's value is passed on unchanged.
        return cache.GetSampler(sampler,
                                AmdGpu::BorderColorBuffer{static_cast<u32>(border_color_address)},
                                depth_compare, lod_bias);
    }
    void UpdateImage(ImageId id) override {
        cache.UpdateImage(id);
    }
    bool IsUpToDate(ImageId id) const override {
        return cache.IsUpToDate(id);
    }
    // The depth link is returned only while its slot is alive and holds an image with the recorded
    // uid. A stale link, e.g. a slot reused by another image, is cleared in place, so later calls
    // return NullImageId at once.
    ImageId LiveCompanion(ImageId id) override {
        VideoCore::Image& image = cache.GetImage(id);
        const ImageId link{image.depth_link_id};
        if (!link) {
            return VideoCore::NullImageId;
        }
        if (!IsAlive(link) || cache.GetImage(link).uid != image.depth_link_uid) {
            image.depth_link_id = Common::SlotId::INVALID_INDEX;
            image.depth_link_uid = 0;
            return VideoCore::NullImageId;
        }
        return link;
    }
    u64 CurrentTick() const override {
        return cache.GcTick();
    }

    void InvalidateMemory(VAddr address, u64 size) override {
        cache.InvalidateMemory(address, size);
    }
    void InvalidateMemoryFromGPU(VAddr address, u64 size) override {
        cache.InvalidateMemoryFromGPU(address, size);
    }
    void UnmapMemory(VAddr address, u64 size) override {
        cache.UnmapMemory(address, size);
    }
    void ProcessDownloadImages() override {
        cache.ProcessDownloadImages();
    }
    void RunGarbageCollector() override {
        cache.RunGarbageCollector();
    }
    void DumpGuestTexture(ImageId id, u64 key) override {
        cache.DumpGuestTexture(id, key);
    }

    std::optional<VideoCore::MetaDataInfo> GetMetaData(VAddr address) const override {
        const auto meta = cache.GetMetaData(address);
        if (!meta) {
            return std::nullopt;
        }
        // The metadata type is passed on as its integer value, together with the clear mask.
        return VideoCore::MetaDataInfo{static_cast<u32>(meta->type), meta->clear_mask};
    }
    bool SetMetaClearMask(VAddr address, u32 clear_mask) override {
        return cache.SetMetaClearMask(address, clear_mask);
    }

    TextureCache cache;
};

// Owns SceneTargets and gives them a resolver from slot and uid to an image in the texture cache.
class HostScene final : public RasterSceneTargets {
public:
    // The resolver keeps a reference to textures, which must outlive this object. It yields null
    // for a dead slot or a uid mismatch, so a reused slot is not taken for the old image. A uid of
    // 0 accepts whatever image is live in the slot.
    HostScene(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
              VideoCore::RasterTextureCache& textures)
        : targets{instance, scheduler, runtime,
                  [&textures](SceneTargets::SlotId slot, unsigned long long uid) {
                      const ImageId id{slot};
                      if (!textures.IsAlive(id)) {
                          return static_cast<VideoCore::Image*>(nullptr);
                      }
                      VideoCore::Image& image = textures.GetImage(id);
                      return uid == 0 || image.uid == uid ? &image : nullptr;
                  }} {}

    bool Reduced() const override {
        return targets.Reduced();
    }
    bool EligibleScene(const VideoCore::Image& image) const override {
        return targets.EligibleScene(image);
    }
    bool Eligible(const VideoCore::Image& image) const override {
        return targets.Eligible(image);
    }
    vk::Extent2D ProxySize(const VideoCore::Image& image, u32 level) const override {
        return targets.ProxySize(image, level);
    }
    ProxyView Attachment(ImageId id, const VideoCore::ImageViewInfo& view) override {
        // Scene targets key attachments and reads by the slot index alone.
        const SceneTargets::ProxyView proxy = targets.Attachment(id.index, view);
        return ProxyView{proxy.image, proxy.view, proxy.layout};
    }
    std::optional<ProxyView> SampleProxy(const VideoCore::Image& image,
                                         const VideoCore::ImageViewInfo& view) override {
        const auto proxy = targets.SampleProxy(image, view);
        if (!proxy) {
            return std::nullopt;
        }
        return ProxyView{proxy->image, proxy->view, proxy->layout};
    }
    bool ProxyCurrent(const VideoCore::Image& image, u32 level, u32 level_count) const override {
        return targets.ProxyCurrent(image, level, level_count);
    }
    vk::ImageLayout PrepareSample(const VideoCore::Image& image, u32 level) override {
        return targets.PrepareSample(image, level);
    }
    bool IsRedirected(ImageId) const override {
        // The scene targets keep proxies beside the images; none is redirected.
        return false;
    }
    vk::Extent2D SceneSize() const override {
        return vk::Extent2D{targets.size.width, targets.size.height};
    }
    vk::Extent2D NativeSceneSize() const override {
        // Taken from SceneResolution rather than from these targets' current size.
        const SceneResolution::Size native = SceneResolution::NativeScene();
        return vk::Extent2D{native.width, native.height};
    }
    u64 ChangeCounter() const override {
        return targets.generation;
    }
    void SetDebug(bool on) override {
        targets.debug = on;
    }
    void SetSize(vk::Extent2D size) override {
        targets.SetSize(SceneResolution::Size{size.width, size.height});
    }
    ProxyView Read(ImageId id, const VideoCore::ImageViewInfo& view, vk::PipelineStageFlags2 stage,
                   vk::AccessFlags2 access) override {
        const SceneTargets::ProxyView proxy = targets.Read(id.index, view, stage, access);
        return ProxyView{proxy.image, proxy.view, proxy.layout};
    }

    SceneTargets targets;
};

} // namespace

// Each factory returns its adapter behind the interface; HostTextureCache and HostSceneTargets
// recover the wrapped objects.
std::unique_ptr<VideoCore::RasterTextureCache>
MakeRasterTextureCache(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                       AmdGpu::Liverpool* liverpool, VideoCore::BufferCache& buffer_cache,
                       VideoCore::PageManager& page_manager) {
    return std::make_unique<HostTextures>(instance, scheduler, runtime, liverpool, buffer_cache,
                                          page_manager);
}

std::unique_ptr<RasterSceneTargets>
MakeRasterSceneTargets(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                       VideoCore::RasterTextureCache& textures) {
    return std::make_unique<HostScene>(instance, scheduler, runtime, textures);
}

VideoCore::TextureCache* HostTextureCache(VideoCore::RasterTextureCache& textures) {
    // dynamic_cast yields null for any other implementation, and then this returns null too.
    auto* host = dynamic_cast<HostTextures*>(&textures);
    return host != nullptr ? &host->cache : nullptr;
}

SceneTargets* HostSceneTargets(RasterSceneTargets& targets) {
    auto* host = dynamic_cast<HostScene*>(&targets);
    return host != nullptr ? &host->targets : nullptr;
}

} // namespace Vulkan
