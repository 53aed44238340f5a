/*
 * Ends the process when an assertion fails or an unreachable path is hit. stdout is flushed first
 * so earlier output comes before the stderr notice. The process then leaves through `_exit`, which
 * skips atexit handlers and static destructors.
 */
#include "common/assert.h"

#include <cstdio>
#include <unistd.h>

namespace {
[[noreturn]] void StopProcess() {
    std::fflush(stdout);
    std::fputs("STOP: GPU library assertion failed (see GPU log above)\n", stderr);
    std::fflush(stderr);
    _exit(23);
}
} // namespace

void assert_fail_impl() {
    StopProcess();
}

void unreachable_impl() {
    StopProcess();
}

void assert_fail_debug_msg(const char* message) {
    if (Common::Log::ShouldLog(spdlog::level::Critical)) {
        Common::Log::Write("Debug", spdlog::level::Critical, __FILE__, __LINE__, __func__,
                           std::string("Assertion Failed!\n") + message);
    }
    assert_fail_impl();
}
