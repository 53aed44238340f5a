#include "runtime/common/stop.h"

#include <cstdio>
#include <unistd.h>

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
