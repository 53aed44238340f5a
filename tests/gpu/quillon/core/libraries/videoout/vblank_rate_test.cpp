// The present thread's vblanks on real threads at 240 Hz: the long-run rate holds within 10%.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"

using namespace Libraries::VideoOut;

TEST(VblankRate, RealThreadsAt240Hz) {
    Core::Loader::SymbolsResolver symbols;
    RegisterLib(&symbols);
    // A busy machine can hold the vblank thread back for a while; a wrong period shows in every
    // window, so the rate is measured up to three times.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    double rate = 0.0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        SceVideoOutVblankStatus start{}, end{};
        ASSERT_EQ(sceVideoOutGetVblankStatus(1, &start), 0);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds{1000});
        ASSERT_EQ(sceVideoOutGetVblankStatus(1, &end), 0);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rate = static_cast<double>(end.count - start.count) / seconds;
        if (std::abs(rate - 240.0) <= 24.0) {
            break;
        }
    }
    EXPECT_NEAR(rate, 240.0, 24.0);
    driver.reset();
}
