/*
 * Checks the kernel time calls: fixed answers for the process time counter frequency and Neo mode,
 * and a compiled SDK version that reads back what SetCompiledSdkVersion stored. It also checks
 * that the TSC and process time advance across a 2000 µs sleep, that a zero sleep returns 0, and
 * that __Error gives one stable non-null pointer.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/libraries/kernel/kernel_time.h"

namespace {

using namespace Libraries::Kernel;

TEST(KernelTime, FixedAnswersAndSdkVersion) {
    EXPECT_EQ(sceKernelGetProcessTimeCounterFrequency(), 1'000'000'000ULL);
    EXPECT_EQ(sceKernelIsNeoMode(), 0);
    // A null output pointer is refused with this code before any version is written.
    EXPECT_EQ(sceKernelGetCompiledSdkVersion(nullptr), static_cast<s32>(0x80020016u));
    SetCompiledSdkVersion(0x05508001);
    u32 version = 0;
    EXPECT_EQ(sceKernelGetCompiledSdkVersion(&version), 0);
    EXPECT_EQ(version, 0x05508001u);
}

TEST(KernelTime, CountersMoveForwardAndUsleepSleeps) {
    EXPECT_GT(sceKernelGetTscFrequency(), 0u);
    const u64 tsc0 = sceKernelReadTsc();
    const u64 t0 = sceKernelGetProcessTime();
    const auto wall0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sceKernelUsleep(2000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - wall0, std::chrono::microseconds(2000));
    EXPECT_GT(sceKernelReadTsc(), tsc0);
    // The process time must have grown by at least the 2000 slept, on top of the wall-clock check
    // above.
    EXPECT_GE(sceKernelGetProcessTime(), t0 + 2000);
    EXPECT_EQ(sceKernelUsleep(0), 0);
    EXPECT_NE(__Error(), nullptr);
    EXPECT_EQ(__Error(), __Error());
}

} // namespace
