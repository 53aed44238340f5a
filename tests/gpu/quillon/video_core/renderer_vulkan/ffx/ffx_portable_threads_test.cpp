// Upscale contexts created, used for memory queries and destroyed on two threads at once (the
// creation's tracking record is per thread); run under ThreadSanitizer by scripts/tsan.sh.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/gpu/quillon/video_core/renderer_vulkan/ffx/ffx_test_rig.h"

namespace {

TEST(FfxPortableThreads, CreatesOnTwoThreads) {
    const FfxVkPortableDeviceInfo device = FfxTest::DeviceInfo();
    // A first context loads the device functions before the threads start.
    FfxVkPortableUpscaleContext* first = nullptr;
    const FfxVkPortableUpscaleCreateInfo small{sizeof(small), 0, 16, 16, 32, 32};
    ASSERT_EQ(ffxVkPortableUpscaleContextCreate(&device, &small, &first), 0);
    std::vector<int> results(2 * 3, -100);
    auto work = [&](int thread) {
        for (int i = 0; i < 3; ++i) {
            const FfxVkPortableUpscaleCreateInfo create{
                sizeof(create), thread ? 0x21u : 0u, 16u + 8u * i, 16, 48, 32};
            FfxVkPortableUpscaleContext* context = nullptr;
            int rc = ffxVkPortableUpscaleContextCreate(&device, &create, &context);
            if (rc == 0) {
                FfxVkPortableMemoryUsage usage{};
                usage.structSize = sizeof(usage);
                rc = ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage);
                if (rc == 0 && usage.totalBytes == 0) {
                    rc = -100;
                }
                const int destroyed = ffxVkPortableUpscaleContextDestroy(context);
                rc = rc ? rc : destroyed;
            }
            results[thread * 3 + i] = rc;
        }
    };
    std::thread a{work, 0};
    std::thread b{work, 1};
    a.join();
    b.join();
    for (int rc : results) {
        EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(first), 0);
}

} // namespace
