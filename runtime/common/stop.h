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

// The report printed when the guest ends the process (the runtime's counters and every
// runtime library's report). Start-up sets it; libraries that end the process print it
// through runtime_exit_report without knowing who keeps the counters. None until set.
void runtime_set_exit_report(void (*report)());
void runtime_exit_report();

// Writes "ERROR: %s" with the message on standard error and ends the process with
// code 1: every boot-file, patch-file, profile and mapping error ends here.
[[noreturn]] void fail(const char* message);
