#include "video_core/renderer_vulkan/vk_dlss.h"

namespace Vulkan {

u32 DlssSeenVendor(u32 vendor_id) {
#ifdef VT_DLSS_TEST_NVIDIA_VENDOR
    // Test builds only: any GPU passes as NVIDIA's, so the DLSS road runs on a software GPU.
    static_cast<void>(vendor_id);
    return Dlss::NvidiaVendor;
#else
    return vendor_id;
#endif
}

} // namespace Vulkan
