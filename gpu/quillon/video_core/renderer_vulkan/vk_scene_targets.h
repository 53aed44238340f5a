#pragma once

// Scene targets: render targets of the native scene size (or half of it) get a proxy of the
// raster size (or half of it) that the rasterizer draws into instead. The proxy is filled from
// the native image before its first use (scaled down), and resolved back into it (scaled up)
// whenever anything needs the native contents. Colour and blittable depth targets are copied
// with blits; other depth targets through small resampling draws (with the stencil exported, or
// copied one bit per draw).

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;

struct SceneResolution {
    /// A size in pixels; passed as one 64-bit word with the width in the low half.
    struct Size {
        u32 width = 0;
        u32 height = 0;
        bool operator==(const Size&) const = default;
    };
    static_assert(sizeof(Size) == 8);

    /// The native scene size: VT_SCENE_RES, else VT_GAME_RES ("%ux%u", both non-zero), else
    /// 1920x1080. Read once.
    static Size NativeScene();
    /// The size a "%ux%u" text gives, when it gives two non-zero numbers.
    static std::optional<Size> Parse(const char* text);
};

/// 0 (no proxy), 1 (full size) or 2 (half size) for an image at a raster size.
u32 SizeDivisor(const VideoCore::ImageInfo& info, SceneResolution::Size raster);

class SceneTargets {
public:
    /// A texture-cache slot (the texture cache's slot id).
    using SlotId = u32;
    /// Finds the live image of a slot; image id 0 accepts any image, another id only that one.
    using LookupFn = std::function<VideoCore::Image*(SlotId, unsigned long long)>;

    struct Entry {
        SlotId slot = 0;
        u64 image_id = 0;
        u32 level = 0;
        VideoCore::UniqueImage proxy;
        std::vector<std::pair<VideoCore::ImageViewInfo, vk::ImageView>> views;
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        bool valid = false;
        bool dirty = false;
    };

    struct ProxyView {
        vk::Image image{};
        vk::ImageView view{};
        vk::ImageLayout layout{};
        vk::ImageUsageFlags usage{};
    };

    SceneTargets(const Instance& instance, Scheduler& scheduler, Runtime& runtime, LookupFn lookup);
    ~SceneTargets();

    SceneTargets(const SceneTargets&) = delete;
    SceneTargets& operator=(const SceneTargets&) = delete;

    // Queries.
    bool Reduced() const;
    vk::FormatFeatureFlags Features(vk::Format format) const;
    bool Blittable(vk::Format format) const;
    bool ShaderResampled(const VideoCore::Image& image) const;
    bool Eligible(const VideoCore::Image& image) const;
    bool EligibleScene(const VideoCore::Image& image) const;
    vk::Extent2D ProxySize(const VideoCore::Image& image, u32 level) const;

    // Access.
    Entry& Get(SlotId slot, u32 level);
    vk::ImageView View(Entry& entry, const VideoCore::Image& image,
                       const VideoCore::ImageViewInfo& info);
    ProxyView Attachment(SlotId slot, const VideoCore::ImageViewInfo& info);
    ProxyView Read(SlotId slot, const VideoCore::ImageViewInfo& info, vk::PipelineStageFlags2 stage,
                   vk::AccessFlags2 access);
    bool ProxyCurrent(const VideoCore::Image& image, u32 level, u32 level_count) const;
    vk::ImageLayout PrepareSample(const VideoCore::Image& image, u32 level);
    std::optional<ProxyView> SampleProxy(const VideoCore::Image& image,
                                         const VideoCore::ImageViewInfo& info);
    void NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access);

    // Size.
    bool SetSize(SceneResolution::Size size);
    void ResolveAll();

    // GPU work.
    void Copy(Entry& entry, VideoCore::Image& image, bool to_native);
    void Transition(Entry& entry, vk::ImageAspectFlags aspect, vk::ImageLayout layout,
                    vk::PipelineStageFlags2 stage, vk::AccessFlags2 access);
    void Resample(vk::Image source, vk::Image destination, const VideoCore::Image& image,
                  vk::Extent2D extent);
    vk::Pipeline ResamplePipeline(vk::Format format, bool has_stencil);

    /// Makes the feature query answer `features` for `format` (tests stand in for a device
    /// whose depth formats cannot be blitted).
    void OverrideFeaturesForTesting(vk::Format format, vk::FormatFeatureFlags features);
    /// The entry of (image id, level), or null.
    Entry* FindEntry(u64 image_id, u32 level);
    bool HasExportModule() const {
        return static_cast<bool>(depth_stencil_resample_frag);
    }
    std::size_t NumEntries() const {
        return entries.size();
    }

    bool debug = false;
    SceneResolution::Size size{};
    u64 generation = 0;

private:
    static u64 Key(u64 image_id, u32 level) {
        return (image_id << 4) | level;
    }
    void CreateResampleResources();
    Entry& Insert(SlotId slot, VideoCore::Image& image, u32 level, u64 key);
    VideoCore::Image* Lookup(SlotId slot, u64 image_id) const {
        return lookup(slot, image_id);
    }
    void DestroyEntries();

    const Instance* instance;
    Scheduler* scheduler;
    Runtime* runtime;
    LookupFn lookup;
    std::unordered_map<u64, std::unique_ptr<Entry>> entries;
    bool busy = false;
    bool stencil_bits = false;
    mutable std::array<u32, 256> format_features{};
    mutable std::array<bool, 256> format_known{};
    mutable std::unordered_map<u32, u32> format_features_large;
    std::array<std::pair<u64, Entry*>, 8> recent{};
    u32 recent_counter = 0;
    vk::ShaderModule fs_tri_vert{};
    vk::ShaderModule depth_resample_frag{};
    vk::ShaderModule depth_stencil_resample_frag{};
    vk::ShaderModule depth_stencil_bits_frag{};
    vk::DescriptorSetLayout descriptor_set_layout{};
    vk::PipelineLayout pipeline_layout{};
    std::vector<std::pair<std::pair<vk::Format, bool>, vk::Pipeline>> pipelines;
};

} // namespace Vulkan
