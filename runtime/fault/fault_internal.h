#pragma once

// Shared between the fault handler, the watch thread and the write log.

#include <csignal>
#include <cstdint>

#include <ucontext.h>

namespace runtime_fault {

// The image base given by runtime_fault_set_image (null before).
const std::uint8_t* image_base();

// The watch's share of SIGTRAP: true when the trap was a watch hit (recorded).
bool watch_on_trap(const siginfo_t* info, const ucontext_t* uc);

// Where fault reports go.
inline constexpr int kReportFd = 2;

} // namespace runtime_fault

namespace runtime_fault {
// Parses a VT_WATCH value: "<object pointer offset>:<field offset>[:rw]" in hex.
bool parse_watch(const char* text, std::uint64_t* object_offset, std::uint64_t* field,
                 bool* read_write);
// The armed watch address (0: none), and the printing of new hits (the watch
// thread's own steps, open for tests).
void watch_set_address(std::uint64_t address);
void watch_print_hits();
} // namespace runtime_fault
