#pragma once

// Converts guest surfaces between the GPU's tiled layouts and linear rows with compute shaders:
// detiling before an upload into a host image, tiling when guest memory is written back from
// one.

#include <span>
#include <unordered_map>
#include <utility>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class Buffer;
class StreamBuffer;
struct Image;
struct ImageInfo;

/// The grid of a tiling dispatch of `groups` workgroups: X up to the device's limit, then as
/// many rows as the rest needs (the shaders number elements along X, then down the rows; the
/// last row's surplus invocations fall past the surface and do nothing).
vk::Extent2D SplitTilingGroups(u32 groups, const vk::PhysicalDeviceLimits& limits);

class TileManager {
public:
    /// Surfaces that share a key share a pipeline. `alt_tile` (the enhanced model's macro-tile
    /// extents, which decide where later levels fall back to micro tiling) is part of it.
    struct TilingKey {
        u32 tile_mode;
        u32 num_bits;
        u32 num_samples;
        bool is_tiler;
        bool alt_tile;
        bool operator==(const TilingKey&) const = default;

        struct Hash {
            size_t operator()(const TilingKey& key) const;
        };
    };

    TileManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, StreamBuffer& stream_buffer);
    ~TileManager();

    TileManager(const TileManager&) = delete;
    TileManager& operator=(const TileManager&) = delete;

    /// The compute pipeline of a surface's tile mode, element width and sample count, built on
    /// first use.
    vk::Pipeline GetTilingPipeline(const ImageInfo& info, bool is_tiler);

    /// Records one dispatch of `groups` workgroups with the three buffer ranges bound, laid out
    /// within the device's workgroup-count limits.
    void RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& input,
                              const vk::DescriptorBufferInfo& output,
                              const vk::DescriptorBufferInfo& params, u32 groups);

    /// Detiles a tiled surface read from `in_buffer` at `in_offset` into a staging buffer and
    /// returns where the linear data lies; a linear surface is returned as it is.
    std::pair<const Buffer*, u64> DetileImage(const Buffer& in_buffer, u64 in_offset,
                                              const ImageInfo& info);

    /// Writes the image's levels named by `copies` (levels 0 to n-1, buffer offsets relative to
    /// the surface's linear layout), in the guest's tiled layout, to `out_buffer` at
    /// `out_offset`. Only the bytes of those levels are written. A multisampled tiled image is
    /// declined with a warning, and an image shown through an HD replacement has no guest
    /// contents to write.
    void TileImage(Image& image, std::span<vk::BufferImageCopy> copies, const Buffer& out_buffer,
                   u64 out_offset);

    size_t NumPipelines() const {
        return pipelines.size();
    }

private:
    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    StreamBuffer& stream_buffer;
    vk::DescriptorSetLayout desc_layout{};
    vk::PipelineLayout pl_layout{};
    std::unordered_map<TilingKey, vk::Pipeline, TilingKey::Hash> pipelines;
};

} // namespace VideoCore
