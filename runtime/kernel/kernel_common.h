#pragma once

// Shared pieces of the kernel synchronisation objects: the console's result
// codes, monotonic deadlines, stops and ThreadSanitizer annotations.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "common/types.h"
#include "runtime/common/sanitizers.h"
#include "runtime/common/thread_counter.h"

namespace runtime::kernel {

// Console kernel result codes: 0x80020000 plus the console's error number.
inline constexpr u32 kOk = 0;
inline constexpr u32 kEPERM = 0x80020001;
inline constexpr u32 kENOENT = 0x80020002;
inline constexpr u32 kESRCH = 0x80020003;
inline constexpr u32 kEBADF = 0x80020009;
inline constexpr u32 kEDEADLK = 0x8002000B;
inline constexpr u32 kENOMEM = 0x8002000C;
inline constexpr u32 kEACCES = 0x8002000D;
inline constexpr u32 kEFAULT = 0x8002000E;
inline constexpr u32 kEBUSY = 0x80020010;
inline constexpr u32 kEINVAL = 0x80020016;
inline constexpr u32 kENOSPC = 0x8002001C;
inline constexpr u32 kEAGAIN = 0x80020023;
inline constexpr u32 kETIMEDOUT = 0x8002003C;
inline constexpr u32 kENAMETOOLONG = 0x8002003F;
inline constexpr u32 kECANCELED = 0x80020055;

/// The console's result code for an error number of the host's pthread calls;
/// false for one the console has no code for here.
inline bool host_pthread_code(int e, u32* code) {
    switch (e) {
    case 0:
        *code = kOk;
        return true;
    case EPERM:
        *code = kEPERM;
        return true;
    case EAGAIN:
        *code = kEAGAIN;
        return true;
    case ENOMEM:
        *code = kENOMEM;
        return true;
    case EBUSY:
        *code = kEBUSY;
        return true;
    case EINVAL:
        *code = kEINVAL;
        return true;
    case EDEADLK:
        *code = kEDEADLK;
        return true;
    case ETIMEDOUT:
        *code = kETIMEDOUT;
        return true;
    default:
        return false;
    }
}

/// The POSIX-named twin of a kernel call returns the console's errno number.
constexpr int posix_code(u32 code) {
    return static_cast<int>(code & 0xFFFF);
}

/// Prints the formatted line on standard error, flushes all output and ends the
/// process at once with the given code (no exit handlers: guest threads may run).
[[noreturn]] void stop(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// All waits of the kernel objects measure time on the monotonic clock, so a
/// change of the wall clock neither shortens nor stretches a time-out.
using Clock = std::chrono::steady_clock;

/// A deadline `usec` microseconds from now.
inline Clock::time_point deadline_after_us(u64 usec) {
    return Clock::now() + std::chrono::microseconds(usec);
}

/// Microseconds left until the deadline, 0 once it has passed.
inline u32 remaining_us(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (deadline <= now) {
        return 0;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    return left > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<u32>(left);
}

/// Microseconds left until a CLOCK_MONOTONIC deadline, 0 once it has passed.
inline u32 remaining_us(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const s64 left_ns = (static_cast<s64>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
                        (deadline.tv_nsec - now.tv_nsec);
    if (left_ns <= 0) {
        return 0;
    }
    const s64 left = left_ns / 1000;
    return left > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<u32>(left);
}

/// A CLOCK_MONOTONIC timespec `usec` microseconds from now, for the host's
/// clock-taking lock and wait calls.
inline timespec monotonic_after_us(u64 usec) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const u64 ns = static_cast<u64>(ts.tv_nsec) + (usec % 1000000) * 1000;
    ts.tv_sec += static_cast<time_t>(usec / 1000000 + ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

/// A 64-bit counter for the exit reports: exact, counted per thread (one plain
/// add on the fast paths) and summed when printed.
using Counter = runtime::ThreadCounter;

} // namespace runtime::kernel

// ThreadSanitizer does not intercept the host's clock-taking lock calls
// (pthread_mutex_clocklock, pthread_rwlock_clock*lock); these annotations tell
// it about the acquisitions they make.
#ifdef KV8_SANITIZE_THREAD
#include <sanitizer/tsan_interface.h>
#define KV8_TSAN_PRE_LOCK(addr, flags) __tsan_mutex_pre_lock((addr), (flags))
#define KV8_TSAN_POST_LOCK(addr, flags, ok)                                                        \
    __tsan_mutex_post_lock((addr), (ok) ? (flags) : ((flags) | __tsan_mutex_try_lock_failed), 0)
#define KV8_TSAN_READ_LOCK __tsan_mutex_read_lock
#else
#define KV8_TSAN_PRE_LOCK(addr, flags) ((void)0)
#define KV8_TSAN_POST_LOCK(addr, flags, ok) ((void)0)
#define KV8_TSAN_READ_LOCK 0
#endif
