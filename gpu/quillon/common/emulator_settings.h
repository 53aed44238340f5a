#pragma once

#include <atomic>
#include <string>

#include "common/types.h"

// Readers of the class layer's environment switches. Flag and Number read the
// variable at each call; the accessors below read theirs once, on first use.
struct EmulatorSettingsImpl {
    /// Unset gives the default; a value whose first character is '1', 't' or
    /// 'y' is true; any other value, the empty one included, is false.
    static bool Flag(const char* name, bool default_value);

    /// Unset gives the default; otherwise the value as a decimal number
    /// (leading white space and a sign accepted, parsing stops at the first
    /// non-digit, no digits give 0), truncated to 32 bits.
    static s32 Number(const char* name, s64 default_value);

    /// The process-wide settings object.
    static EmulatorSettingsImpl& GetInstance();

    /// Set when online play was switched off during the run (the server probe
    /// failed or reported a protocol mismatch); never cleared.
    std::atomic<bool> online_disabled{false};

    static s32 GetGpuId();                     // VT_GPU_ID, default -1
    static bool IsVkValidationEnabled();       // VT_VK_VALIDATION, off
    static bool IsVkValidationSyncEnabled();   // VT_VK_VALIDATION_SYNC, off
    static bool IsHdrAllowed();                // VT_HDR, off
    static bool IsDumpShaders();               // VT_DUMP_SHADERS, off
    static bool IsDirectMemoryAccessEnabled(); // VT_DIRECT_MEMORY_ACCESS, off
    static bool IsPipelineCacheEnabled();      // VT_PIPELINE_CACHE, on
    static bool IsVkHostMarkersEnabled();      // VT_VK_MARKERS, off
    static bool IsVkGuestMarkersEnabled();     // VT_VK_MARKERS, off
    static bool IsNullGPU();                   // VT_NULL_GPU, off
    static s32 GetReadbacksMode();             // VT_READBACKS, 2
    static bool IsFsrEnabled();                // VT_FSR1, off
    static bool IsRcasEnabled();               // VT_RCAS, on
    static s32 GetRcasAttenuation();           // VT_RCAS_ATTENUATION, 250
    static bool IsCopyGpuBuffers();            // VT_COPY_GPU_BUFFERS, off
    static s32 GetInternalScreenWidth();       // VT_INTERNAL_WIDTH, 1920
    static s32 GetInternalScreenHeight();      // VT_INTERNAL_HEIGHT, 1080
    static bool IsUPnPEnabled();               // VT_UPNP, on
    /// VT_ONLINE as set now (off): the one reading of the switch, for the runtime's
    /// services as for the libraries here.
    static bool IsOnlineRequested();
    /// VT_ONLINE (off, read once), and online play not switched off during the run.
    static bool IsConnectedToNetwork();
    /// The web-API server's base address (scheme, host and port, no trailing slash):
    /// VT_QUILLNET_WEBAPI when set and not empty, else http://127.0.0.1:31315. Read at
    /// each call.
    static std::string GetQuillNetWebApiServer();
    /// The start-up vblank rate (VtSettings::StartupVblankHz); defined with
    /// the settings (library vt_settings).
    static s32 GetVblankFrequency();
};
