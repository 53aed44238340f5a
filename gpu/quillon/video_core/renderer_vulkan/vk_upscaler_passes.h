#pragma once

// The temporal upscaler's own compute passes: TAA, its sharpening (16-bit and 8-bit results),
// the merge back into the scene colour, the reactive mask and FXAA. Each is one dispatch of
// 8 x 8 groups with push descriptors and push constants, recorded into the caller's command
// buffer; the caller owns the images, their layouts and the barriers around a pass. Pipelines
// are built on first use (FXAA separately, when first asked for) and live with this object.

#include <array>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class UpscalerPasses {
public:
    /// TAA push constants: jitter, history reset, diagnostic level (bits 0 to 7) and variant bits
    /// (from bit 8), the current and previous projection (x scale, y scale, depth terms) and the
    /// row that gives the previous view depth of a current view-space position.
    struct TaaParams {
        std::array<f32, 2> jitter{};
        u32 reset_history = 0;
        u32 pad = 0;
        std::array<f32, 4> proj{};
        std::array<f32, 4> prev_proj{};
        std::array<f32, 4> previous_z{};
    };
    static_assert(sizeof(TaaParams) == 64);

    /// Images of a TAA dispatch, all in the General layout: colour, depth, motion, previous
    /// history, hair (read through the nearest sampler); result (16-bit float), next history
    /// (32-bit float) and the diagnostic image (16-bit float) written.
    struct TaaViews {
        vk::ImageView color, depth, motion, history, result, next_history, diagnostic, hair;
    };

    struct ReactiveParams {
        f32 scale = 1.0f;
        f32 max_value = 1.0f;
        f32 threshold = 0.0f;
    };

    struct FxaaParams {
        f32 subpix = 0.75f;
        f32 edge_thr = 0.125f;
        f32 edge_thr_min = 0.0312f;
    };

    explicit UpscalerPasses(vk::Device device);
    ~UpscalerPasses();
    UpscalerPasses(const UpscalerPasses&) = delete;
    UpscalerPasses& operator=(const UpscalerPasses&) = delete;

    /// Merge, reactive, both sharpen pipelines, the TAA layout, sampler and pipeline; nothing when
    /// they exist.
    void CreatePipelines();
    bool Created() const {
        return merge.pipeline != vk::Pipeline{};
    }
    /// The FXAA sampler, layout and pipeline; true when they were made by this call.
    bool CreateFxaa();

    /// TAA over width x height (the result's size).
    void RecordTaa(vk::CommandBuffer cmd, const TaaViews& views, const TaaParams& params, u32 width,
                   u32 height) const;
    /// Sharpens `resolved` (32-bit float storage image) into `result` (16-bit float, or 8-bit
    /// unorm with `ldr`).
    void RecordSharpen(vk::CommandBuffer cmd, bool ldr, vk::ImageView resolved,
                       vk::ImageView result, f32 strength, u32 width, u32 height) const;
    /// Writes `upscaled` into `scene` (both storage, 16-bit float), keeping its alpha; `reactive`
    /// is a storage image, motion, objects and hair are sampled.
    void RecordMerge(vk::CommandBuffer cmd, vk::ImageView upscaled, vk::ImageView scene,
                     vk::ImageView reactive, vk::ImageView motion, vk::ImageView objects,
                     vk::ImageView hair, u32 mode, u32 width, u32 height) const;
    void RecordReactive(vk::CommandBuffer cmd, vk::ImageView opaque, vk::ImageView scene,
                        vk::ImageView reactive, const ReactiveParams& params, u32 width,
                        u32 height) const;
    /// FXAA from `source` (sampled, shader-read-only layout) into `target` (storage, General).
    void RecordFxaa(vk::CommandBuffer cmd, vk::ImageView source, vk::ImageView target,
                    const FxaaParams& params, u32 width, u32 height) const;

private:
    struct Pass {
        vk::DescriptorSetLayout set_layout{};
        vk::PipelineLayout layout{};
        vk::Pipeline pipeline{};
    };

    Pass MakePass(std::span<const vk::DescriptorType> types, u32 push_bytes);
    vk::Pipeline MakePipeline(vk::PipelineLayout layout, std::span<const u32> code);
    void Destroy(Pass& pass);

    vk::Device device;
    Pass merge;
    Pass reactive;
    Pass sharpen;
    vk::Pipeline sharpen_ldr{};
    Pass taa;
    vk::Sampler taa_sampler{};
    Pass fxaa;
    vk::Sampler fxaa_sampler{};
};

} // namespace Vulkan
