/*
 * Thin kernel calls for time and process facts: most forward to the runtime layer, the TSC is read
 * directly on the CPU, and the game's SDK version is a process-wide atomic that
 * SetCompiledSdkVersion writes and sceKernelGetCompiledSdkVersion reads.
 */
#include "core/libraries/kernel/kernel_time.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <x86intrin.h>

#include "runtime/thread/thread.h"
#include "runtime/time/time.h"

namespace Libraries::Kernel {
namespace {
// Stays zero until SetCompiledSdkVersion runs.
std::atomic<u32> g_sdk_version{0};
} // namespace

void SetCompiledSdkVersion(u32 version) {
    g_sdk_version.store(version);
}

u64 sceKernelGetTscFrequency() {
    return runtime_tsc_frequency();
}

u64 sceKernelReadTsc() {
    // The fences on both sides keep the counter read from running ahead of earlier instructions or
    // behind later ones.
    _mm_lfence();
    const u64 value = __rdtsc();
    _mm_lfence();
    return value;
}

u64 sceKernelGetProcessTime() {
    return runtime_process_time_us();
}

u64 sceKernelGetProcessTimeCounter() {
    return runtime_process_time_counter();
}

u64 sceKernelGetProcessTimeCounterFrequency() {
    return 1'000'000'000ULL;
}

s32 sceKernelIsNeoMode() {
    return 0;
}

s32 sceKernelGetCompiledSdkVersion(u32* version) {
    if (version == nullptr) {
        return static_cast<s32>(0x80020016u);
    }
    *version = g_sdk_version.load();
    return 0;
}

s32 sceKernelUsleep(u32 microseconds) {
    if (microseconds != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    }
    return 0;
}

int* __Error() {
    return runtime_errno();
}

} // namespace Libraries::Kernel
