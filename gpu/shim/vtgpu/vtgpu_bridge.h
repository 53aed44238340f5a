#pragma once

// Start-up of the class layer: the kernel libraries the game binds by NID, and the
// graphics side (settings, game information, window).

#include <cstdint>

struct VtGpuConfig {
    const char* title;       // default "Korvath 8"
    const char* title_id;    // default "UNKNOWN"
    const char* user_folder; // the user folder
    std::uint32_t sdk_version;
    std::uint32_t attribute; // the parameter file's "ATTRIBUTE" word
    std::uint32_t width;     // 1920
    std::uint32_t height;    // 1080
    const char* game_folder; // the --app0 folder, or null
};

/// Records the SDK version the game was built with (its process parameters' word), which
/// sceKernelGetCompiledSdkVersion reports. Call it before vtgpu_register_kernel: libraries
/// keep the version when they register.
void vtgpu_set_sdk_version(std::uint32_t sdk_version);

/// Starts the kernel service thread and registers the event-queue library, the movie player
/// and video decoder libraries and the network libraries in the HLE symbol table.
void vtgpu_register_kernel();

/// Starts the graphics side; returns 0. Failures end the process inside the callees.
int vtgpu_init(const VtGpuConfig* config);

/// Whether the graphics-driver and video-out libraries are part of this build; the host
/// reports honestly when they are not.
bool vtgpu_presenter_available();

/// The SDK version recorded by vtgpu_set_sdk_version or vtgpu_init.
std::uint32_t vtgpu_sdk_version();

/// The display refresh rate in whole hertz, never below 60; computed once.
std::uint32_t VtDisplayRefreshHz();

/// Rounds a reported refresh rate: a positive rate to the nearest integer, never below 60;
/// no rate gives 60.
std::uint32_t VtRoundRefreshHz(float hz);

/// Prints "Startup: +N ms <label>" when VT_STARTUP_TIMING begins with "1" (the first mark is the
/// origin); `label` may be null. Defined with the extras.
extern "C" void vtgpu_startup_mark(const char* label);
