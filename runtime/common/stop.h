#pragma once

// Ending the host at once on a condition it cannot go on from.

#include <cstdarg>

// Flushes standard output, writes the formatted text on standard error, flushes
// every stream and ends the process with the code. No exit handlers run: guest
// threads may still be running.
[[noreturn]] void runtime_stop_va(int code, const char* format, va_list args);

// Ends the process at once with the code, after flushing the output streams
// (no exit handlers or static destructors: guest threads may still run).
[[noreturn]] void runtime_exit_now(int code);

// Writes "ERROR: %s" with the message on standard error and ends the process with
// code 1: every boot-file, patch-file, profile and mapping error ends here.
[[noreturn]] void fail(const char* message);
