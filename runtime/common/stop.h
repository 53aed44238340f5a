#pragma once

// Ending the host at once on a condition it cannot go on from.

#include <cstdarg>

// Flushes standard output, writes the formatted text on standard error, flushes
// every stream and ends the process with the code. No exit handlers run: guest
// threads may still be running.
[[noreturn]] void runtime_stop_va(int code, const char* format, va_list args);
