#include "runtime/common/stop.h"

#include <cstdio>
#include <unistd.h>

void runtime_stop_va(int code, const char* format, va_list args) {
    std::fflush(stdout);
    std::vfprintf(stderr, format, args);
    std::fflush(nullptr);
    _exit(code);
}
