/*
 * Ends the process at once after flushing output, skipping exit handlers and static destructors.
 * Also holds the exit-report callback that start-up installs and that libraries call.
 */
#include "runtime/common/stop.h"

#include <atomic>
#include <cstdio>
#include <unistd.h>

namespace {
// Atomic, so a library can read it while start-up stores it.
std::atomic<void (*)()> g_exit_report{nullptr};
} // namespace

void runtime_set_exit_report(void (*report)()) {
    g_exit_report.store(report);
}

void runtime_exit_report() {
    if (void (*report)() = g_exit_report.load()) {
        report();
    }
}

void runtime_stop_va(int code, const char* format, va_list args) {
    std::fflush(stdout);
    std::vfprintf(stderr, format, args);
    std::fflush(nullptr);
    _exit(code);
}

void runtime_exit_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

void fail(const char* message) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR: %s\n", message);
    runtime_exit_now(1);
}
