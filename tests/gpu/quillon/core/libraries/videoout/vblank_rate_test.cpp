// The present thread's vblanks on real threads at 240 Hz: the rate holds within 10%, also on a
// busy machine.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"

using namespace Libraries::VideoOut;

TEST(VblankRate, RealThreadsAt240Hz) {
    Core::Loader::SymbolsResolver symbols;
    RegisterLib(&symbols);
    // A busy machine holds the vblank thread back now and then; it catches up on the vblanks it
    // owes, so one second holds the rate.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    SceVideoOutVblankStatus start{}, end{};
    ASSERT_EQ(sceVideoOutGetVblankStatus(1, &start), 0);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds{1000});
    ASSERT_EQ(sceVideoOutGetVblankStatus(1, &end), 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = static_cast<double>(end.count - start.count) / seconds;
    EXPECT_NEAR(rate, 240.0, 24.0);
    driver.reset();
}
