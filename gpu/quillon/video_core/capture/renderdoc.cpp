#include "video_core/capture/renderdoc.h"

#include <cstdio>
#include <mutex>

#include <dlfcn.h>

namespace VideoCore {

void LoadRenderDoc() {}
void StartCapture() {}
void EndCapture() {}
void SetOutputDir(const char*) {}
void RequestScreenshot() {}
bool IsRenderDocLoaded() {
    return false;
}
bool ConsumeScreenshotRequest() {
    return false;
}
bool ConsumeScreenshotRawRequest() {
    return false;
}
bool ConsumeScreenshotPngRequest() {
    return false;
}

void TriggerCapture() {
    // The frame debugger's capture layer is a shared library that is already in the
    // process when capturing was switched on; it is never loaded from here.
    static void* module = [] { return dlopen("librenderdoc.so", RTLD_NOW | RTLD_NOLOAD); }();
    if (module == nullptr || dlsym(module, "RENDERDOC_GetAPI") == nullptr) {
        std::printf("RenderDoc: %s\n", "layer not loaded (set ENABLE_VULKAN_RENDERDOC_CAPTURE=1)");
        return;
    }
    std::printf("RenderDoc: %s\n", "capture requests are not supported in this build");
}

} // namespace VideoCore
