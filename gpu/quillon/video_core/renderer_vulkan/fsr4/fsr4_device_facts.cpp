#include "video_core/renderer_vulkan/fsr4/fsr4_device_facts.h"

namespace Fsr4 {

DeviceFacts ReviewDeviceFacts(const DeviceFacts& reported) {
#ifdef KV8_FSR4_TEST_DEVICE_FACTS
    // Test programs only: the software device runs our own FSR 4 passes, which use none of
    // these, so its missing derivative and mixed dot-product support is filled in.
    DeviceFacts f = reported;
    f.derivativesExtension = true;
    f.derivativeGroupLinear = true;
    f.mixedFloatDotExtension = true;
    return f;
#else
    return reported;
#endif
}

} // namespace Fsr4
