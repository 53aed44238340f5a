#pragma once

// The host's only contact with NVIDIA DLSS: the DLSS bridge library loaded at run time from the
// program's own folder, its extension negotiation during instance and device creation, and the
// super-resolution and frame-generation features. Every failure turns DLSS off for the run with
// one printed reason; the callers then fall back to other upscalers or frame generators.
//
// Threads: `Get` is safe from any thread. Every call into the bridge is serialised by the
// wrapper (the upscaler records on the rasterizer's thread while the frame generator records on
// the presentation thread, and the bridge itself takes no locks).

#include <memory>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "common/types.h"

struct DlssBridgeApi;

namespace Vulkan {

/// The vendor id the DLSS check sees for a GPU (the real one, except in test builds that compile
/// the NVIDIA stand-in so the DLSS road runs on any GPU).
u32 DlssSeenVendor(u32 vendor_id);

class Dlss {
public:
    static constexpr u32 NvidiaVendor = 0x10DE;

    struct Resource {
        VkImage image = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkFormat format = VK_FORMAT_UNDEFINED;
        VkImageAspectFlags aspect = 0;
        u32 width = 0;
        u32 height = 0;
    };

    struct FeatureDesc {
        u32 render_width = 0;
        u32 render_height = 0;
        u32 output_width = 0;
        u32 output_height = 0;
        s32 quality = 0; ///< 0..4, see `QualityForScale`
        bool hdr = false;
        u32 preset = 0;
        bool operator==(const FeatureDesc&) const = default;
    };

    struct Frame {
        Resource color;  ///< render size
        Resource depth;  ///< render size
        Resource motion; ///< render size, two 16-bit float channels
        Resource output; ///< output size
        f32 jitter_x = 0.0f;
        f32 jitter_y = 0.0f;
        bool reset = false;
        f32 frame_time_ms = 0.0f;
        f32 sharpness = 0.0f;
        Resource hair_mask; ///< image null when there is none
    };

    struct FrameGenDesc {
        u32 width = 0;
        u32 height = 0;
        VkFormat backbuffer_format = VK_FORMAT_UNDEFINED;
        u32 internal_width = 0;
        u32 internal_height = 0;
        bool operator==(const FrameGenDesc&) const = default;
    };

    struct FrameGenFrame {
        Resource backbuffer;
        Resource depth;
        Resource motion;
        Resource output;
        Resource hudless; ///< image null when there is none
        f32 jitter_x = 0.0f;
        f32 jitter_y = 0.0f;
        f32 near_plane = 0.0f;
        f32 far_plane = 0.0f;
        f32 fov = 0.0f; ///< vertical, radians
        bool depth_inverted = false;
        bool reset = false;
        u32 count = 1; ///< frames generated in this call
        u32 index = 1; ///< 1-based
    };

    /// The process-wide wrapper, made on the first call; null for good when `VT_DLSS` begins
    /// with "0" or when the bridge or the super-resolution runtime is not a regular file in the
    /// program's folder. The object is never freed; `Shutdown` runs at host exit.
    static Dlss* Get();
    /// The running program's folder (from /proc/self/exe, any length).
    static std::string ExecutableDirectory();
    /// 4 from scale 2.9, 3 from 1.95, 2 from 1.65, 1 above 1.01, else 0 (NaN too).
    static s32 QualityForScale(f32 scale);

    /// Loads the bridge from `folder` and configures it (`Get` passes the program's folder).
    explicit Dlss(const std::string& folder);
    ~Dlss();
    Dlss(const Dlss&) = delete;
    Dlss& operator=(const Dlss&) = delete;

    void AppendInstanceExtensions(std::vector<const char*>& names);
    void AppendDeviceExtensions(VkInstance instance, VkPhysicalDevice physical_device,
                                std::vector<const char*>& names);
    void Initialize(VkInstance instance, VkPhysicalDevice physical_device, VkDevice device);

    bool Available() const;
    std::string Problem() const;
    u32 Abi() const;
    s32 FrameGenMaxCount() const;

    bool HasFeature(const FeatureDesc& desc) const;
    bool CreateFeature(VkCommandBuffer cmd, const FeatureDesc& desc);
    bool Evaluate(VkCommandBuffer cmd, const Frame& frame);
    void ReleaseFeature();

    bool HasFrameGen(const FrameGenDesc& desc) const;
    bool CreateFrameGen(VkCommandBuffer cmd, const FrameGenDesc& desc);
    bool EvaluateFrameGen(VkCommandBuffer cmd, const FrameGenFrame& frame);
    void ReleaseFrameGen();

    void Shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace Vulkan
