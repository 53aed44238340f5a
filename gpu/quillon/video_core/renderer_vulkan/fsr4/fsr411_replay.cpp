/*
 * Upscaler forwards construction, recording and its error and description strings to Impl. Two
 * free helpers compute the post-pass dispatch term and a float-to-binary16 conversion for the
 * sharpening constants.
 */
#include "video_core/renderer_vulkan/fsr4/fsr411_replay.h"

#include "video_core/renderer_vulkan/fsr4/fsr411_replay_internal.h"

namespace Fsr411 {

// Example: level 1, 1920, 1080, tier 1920 gives w=960, h=540, p=1, so 541*2+1920+1=3003. A p of 5
// or more, or below 0, becomes 5.
uint32_t PostPassExtent(uint32_t level, uint32_t width8, uint32_t height8, uint32_t tier_width) {
    const uint32_t w = width8 >> level;
    const uint32_t h = height8 >> level;
    const int64_t p_raw = static_cast<int64_t>(tier_width >> level) - w + 1;
    const uint32_t p = p_raw >= 5 || p_raw < 0 ? 5u : static_cast<uint32_t>(p_raw);
    return (h + 1) * (p + 1) + 2 * w + p;
}

uint16_t HalfOf(float value) {
    uint32_t x;
    std::memcpy(&x, &value, 4);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t abs = x & 0x7FFFFFFFu;
    if (abs >= 0x7F800000u) {
        return static_cast<uint16_t>(sign | 0x7C00u | (abs > 0x7F800000u ? 0x200u : 0u));
    }
    const int exp = static_cast<int>(abs >> 23) - 127 + 15;
    if (exp >= 31) {
        return static_cast<uint16_t>(sign | 0x7C00u);
    }
    if (exp <= 0) {
        return static_cast<uint16_t>(sign);
    }
    const uint32_t mant = abs & 0x7FFFFFu;
    uint32_t h = (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
    const uint32_t rest = mant & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) {
        ++h;
    }
    return static_cast<uint16_t>(sign | h);
}

Upscaler::Upscaler(VkPhysicalDevice physical, VkDevice device, std::string folder, bool own_set)
    : impl{std::make_unique<Impl>(physical, device, std::move(folder), own_set)} {}

Upscaler::~Upscaler() = default;

bool Upscaler::Record(const Frame& frame) {
    return impl->Record(frame);
}

const std::string& Upscaler::Error() const {
    return impl->error;
}

const std::string& Upscaler::Describe() const {
    return impl->description;
}

} // namespace Fsr411
