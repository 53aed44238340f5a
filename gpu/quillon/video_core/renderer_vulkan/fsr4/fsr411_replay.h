#pragma once

// The FSR 4.1.1 pass replay: 29 compute passes loaded from one variant folder, each module's
// bindings reflected and matched by name to the replay's own images and buffers or the caller's
// images, fixed constant blocks in an 8-slot ring, push descriptors, and dispatch sizes derived
// from the pass names. Not thread-safe; at most 8 recorded frames may be outstanding on the GPU.

#include <memory>
#include <string>

#include <vulkan/vulkan.h>

namespace Fsr411 {

struct Size {
    uint32_t width;
    uint32_t height;
};

struct Frame {
    VkCommandBuffer commandBuffer;
    VkImage colorImage;
    VkImageView colorView;
    VkImage depthImage;
    VkImageView depthView;
    VkImage velocityImage;
    VkImageView velocityView;
    VkImage outputImage;
    VkImageView outputView;
    Size outputSize;
    Size renderSize;
    uint8_t secondModel;
    float jitter[2];
    float motionVectorScale[2];
    float preExposure;
    float sharpness;
    uint8_t sharpen;
    uint8_t reset;
    uint8_t autoExposure;
};

class Upscaler {
public:
    /// `own_set`: the folder holds the build's own assets, which must match its manifest.
    Upscaler(VkPhysicalDevice physical, VkDevice device, std::string folder, bool own_set = false);
    ~Upscaler();
    Upscaler(const Upscaler&) = delete;
    Upscaler& operator=(const Upscaler&) = delete;

    bool Record(const Frame& frame);
    const std::string& Error() const;
    /// The loaded variant and output size, e.g. "t1080_m0 output 1920x1080".
    const std::string& Describe() const;

    struct Impl;
    /// The state (fsr411_replay_internal.h), for the recording benchmark.
    Impl& Internals() {
        return *impl;
    }

private:
    std::unique_ptr<Impl> impl;
};

/// The post passes' dispatch width term E for a level, output size rounded up to 8 and the tier's
/// width (exposed for tests).
uint32_t PostPassExtent(uint32_t level, uint32_t width8, uint32_t height8, uint32_t tier_width);
/// The cbRCAS factor's binary16 form (round to nearest even; 0 below the range, infinity above).
uint16_t HalfOf(float value);

} // namespace Fsr411
