/*
 * Prints a formatted message on standard error, flushes every stream and ends the process through
 * _exit, skipping exit handlers.
 */
#include "runtime/kernel/kernel_common.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace runtime::kernel {

void stop(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(nullptr);
    _exit(code);
}

} // namespace runtime::kernel
