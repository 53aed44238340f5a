#pragma once

// Frame capture with an external frame debugger, used only when it is already loaded
// into the process.
namespace VideoCore {

void LoadRenderDoc();
void StartCapture();
void EndCapture();
void SetOutputDir(const char* path);
/// Asks the frame debugger to capture the next frames, when it is loaded.
void TriggerCapture();
void RequestScreenshot();
bool IsRenderDocLoaded();
bool ConsumeScreenshotRequest();
bool ConsumeScreenshotRawRequest();
bool ConsumeScreenshotPngRequest();

} // namespace VideoCore
