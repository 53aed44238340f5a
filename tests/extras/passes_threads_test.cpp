// The pass log under two threads: the rasterizer's recording thread notes and asks about passes
// while the menu replaces the user list (ThreadSanitizer through scripts/tsan.sh).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "extras/vt_passes.h"

namespace {

TEST(PassesThreads, UserListRacesWithTheRecordingThread) {
    VtPasses::Testing::Reset();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> skipped{0};
    std::thread recorder{[&] {
        std::uint64_t i = 0;
        while (!stop.load()) {
            const std::uint64_t hash = 0x10 + (i % 7);
            VtPasses::Note(hash, 1, 1, 37, 1);
            if (VtPasses::Disabled(hash)) {
                skipped.fetch_add(1);
            }
            ++i;
        }
    }};
    for (int i = 0; i < 2000; ++i) {
        VtPasses::SetUserList(i % 2 != 0 ? "0x10,0x11" : "");
        EXPECT_TRUE(VtPasses::UserList().empty() == (i % 2 == 0));
        (void)VtPasses::LastFrame();
    }
    stop = true;
    recorder.join();
    VtPasses::Testing::Reset();
}

} // namespace
