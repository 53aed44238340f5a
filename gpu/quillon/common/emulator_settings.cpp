/*
 * Reads the class layer's settings from environment variables. Flag and Number parse one variable
 * at each call. The macros below turn them into accessors that each parse their variable once, on
 * first use, and keep the result. GetInstance holds the one shared object, and
 * IsConnectedToNetwork combines its online_disabled switch with the cached VT_ONLINE reading.
 */
#include "common/emulator_settings.h"

#include <cstdlib>

bool EmulatorSettingsImpl::Flag(const char* name, bool default_value) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return default_value;
    }
    // Only the first character counts, and the test is case-sensitive: "yes" and "1" give true,
    // while "Yes", "TRUE" and "0" give false.
    return value[0] == '1' || value[0] == 't' || value[0] == 'y';
}

s32 EmulatorSettingsImpl::Number(const char* name, s64 default_value) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return static_cast<s32>(default_value);
    }
    const char* p = value;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    u64 magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + static_cast<u64>(*p - '0');
        // Clamping after each digit keeps the magnitude at most 2^62, so the signed conversion
        // below stays in range.
        if (magnitude > (1ull << 62)) {
            magnitude = 1ull << 62; // saturate; the low 32 bits are kept below
        }
    }
    const s64 result = negative ? -static_cast<s64>(magnitude) : static_cast<s64>(magnitude);
    // Only the low 32 bits survive, read as signed: "-1" gives -1, "4294967297" gives 1, and
    // "3000000000" gives -1294967296.
    return static_cast<s32>(static_cast<u32>(static_cast<u64>(result)));
}

EmulatorSettingsImpl& EmulatorSettingsImpl::GetInstance() {
    // A function-local static is built once, on the first call, and its initialisation is
    // thread-safe.
    static EmulatorSettingsImpl instance;
    return instance;
}

// Each accessor caches its value in its own static on the first call, so changing the variable
// later in the run has no effect on it.
#define VT_FLAG_ONCE(fn, name, def)                                                                \
    bool EmulatorSettingsImpl::fn() {                                                              \
        static const bool value = Flag(name, def);                                                 \
        return value;                                                                              \
    }
#define VT_NUMBER_ONCE(fn, name, def)                                                              \
    s32 EmulatorSettingsImpl::fn() {                                                               \
        static const s32 value = Number(name, def);                                                \
        return value;                                                                              \
    }

VT_NUMBER_ONCE(GetGpuId, "VT_GPU_ID", -1)
VT_FLAG_ONCE(IsVkValidationEnabled, "VT_VK_VALIDATION", false)
VT_FLAG_ONCE(IsVkValidationSyncEnabled, "VT_VK_VALIDATION_SYNC", false)
VT_FLAG_ONCE(IsHdrAllowed, "VT_HDR", false)
VT_FLAG_ONCE(IsDumpShaders, "VT_DUMP_SHADERS", false)
VT_FLAG_ONCE(IsDirectMemoryAccessEnabled, "VT_DIRECT_MEMORY_ACCESS", false)
VT_FLAG_ONCE(IsPipelineCacheEnabled, "VT_PIPELINE_CACHE", true)
VT_FLAG_ONCE(IsVkHostMarkersEnabled, "VT_VK_MARKERS", false)
VT_FLAG_ONCE(IsVkGuestMarkersEnabled, "VT_VK_MARKERS", false)
VT_FLAG_ONCE(IsNullGPU, "VT_NULL_GPU", false)
VT_NUMBER_ONCE(GetReadbacksMode, "VT_READBACKS", 2)
VT_FLAG_ONCE(IsFsrEnabled, "VT_FSR1", false)
VT_FLAG_ONCE(IsRcasEnabled, "VT_RCAS", true)
VT_NUMBER_ONCE(GetRcasAttenuation, "VT_RCAS_ATTENUATION", 250)
VT_FLAG_ONCE(IsCopyGpuBuffers, "VT_COPY_GPU_BUFFERS", false)
VT_NUMBER_ONCE(GetInternalScreenWidth, "VT_INTERNAL_WIDTH", 1920)
VT_NUMBER_ONCE(GetInternalScreenHeight, "VT_INTERNAL_HEIGHT", 1080)
VT_FLAG_ONCE(IsUPnPEnabled, "VT_UPNP", true)

bool EmulatorSettingsImpl::IsOnlineRequested() {
    return Flag("VT_ONLINE", false);
}

bool EmulatorSettingsImpl::IsConnectedToNetwork() {
    // VT_ONLINE is read once, but online_disabled is read at every call, so switching online play
    // off takes effect at once.
    static const bool online = IsOnlineRequested();
    return online && !GetInstance().online_disabled.load();
}

std::string EmulatorSettingsImpl::GetQuillNetWebApiServer() {
    const char* value = std::getenv("VT_QUILLNET_WEBAPI");
    if (value == nullptr || value[0] == '\0') {
        return "http://127.0.0.1:31315";
    }
    return value;
}
