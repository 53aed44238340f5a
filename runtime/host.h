#pragma once

// Start-up of the host: command line, content profile, start-up order, exit codes.

#include <atomic>
#include <cstdint>

#include "runtime/common/stop.h" // fail, runtime_exit_now

struct HostOptions {
    const char* boot_file = nullptr;
    bool cpu_only = false;
    bool strict_imports = false;
    const char* content_profile = nullptr;
    const char* app0 = nullptr;
    const char* app0_patch = nullptr;
    const char* user = nullptr;
    const char* patches = nullptr;
};

// Parses the command line (arguments after the program name). Returns 0 with the
// options filled, or 1 after printing the usage text or "Unknown option: %s".
int runtime_parse_options(int argc, char** argv, HostOptions* out);

// The usage text on standard error.
void runtime_print_usage(const char* program);

// Reads a content profile ("GMCONT01", 28 bytes). Returns null and fills the five
// application parameters, or the message of the failure.
const char* runtime_read_content_profile(const char* path, std::uint32_t parameters[5]);

// The five application parameters of the content profile; false when none was given.
bool runtime_content_profile(std::uint32_t parameters[5]);

// The exit callback handed to the game's entry point.
void guest_exit();

// Restarts the game through VT_RESTART_COMMAND and ends the host.
[[noreturn]] void runtime_restart();
// The same when the player asks for it through the in-game menu.
[[noreturn]] void runtime_restart_for_player();

// Set when the graphics side was started.
extern std::atomic<bool> gpu_enabled;
// entered_game, set immediately before the game's entry point is called, is kept by the
// import resolver, whose report reads it (runtime/imports.h).

// The whole start-up; returns only for usage errors (and the Vulkan self-test).
int runtime_host_main(int argc, char** argv);
