// The presenter with DLSS Frame Generation through the wrapper, the bridge and the fake NGX
// (lavapipe seen as an NVIDIA GPU, host folder layout), under an X display: every flip yields
// three generated frames, shown before the real one at a quarter of the flip interval apart.

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/exit_hooks.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/presenter/frame_gen_capture.h"

namespace {

TEST(PresenterDlss, FlipShowsThreeGeneratedFramesEvenlySpaced) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') {
        GTEST_SKIP() << "no X display";
    }
    PresenterTest::CheckFrameGenerationFlips(2, 4, 3);
    Common::RunHostExitHooks();
}

} // namespace
