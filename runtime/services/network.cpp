// Offline answers of the network, HTTP, NP and voice libraries: objects are
// created with fresh ids, connections fail as unreachable, and online queries
// fail as signed out.

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "runtime/compat/compat.h"
#include "runtime/services/entries.h"
#include "runtime/services/services.h"

namespace Kv8Services {

namespace {

constexpr s32 kNetErrnoUnreachable = 51; // ENETUNREACH
constexpr s32 kNetErrnoBadFamily = 47;   // EAFNOSUPPORT
constexpr s32 kFamilyInet = 2;

// The network library's error word. The game reads it through the pointer
// that NetErrnoLoc hands out, so it stays a plain word; the host writes it
// with relaxed atomic stores because any guest thread may fail a call.
s32 g_net_errno = 0;

void SetNetErrno(s32 value) {
    __atomic_store_n(&g_net_errno, value, __ATOMIC_RELAXED);
}

} // namespace

s32* NetErrnoLoc() {
    return &g_net_errno;
}

std::uint16_t NetHtons(std::uint16_t value) {
    return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

u32 NetHtonl(u32 value) {
    return __builtin_bswap32(value);
}

s32 NetInetPton(s32 family, const char* text, void* address) {
    if (family != kFamilyInet) {
        SetNetErrno(kNetErrnoBadFamily);
        return kNetBadFamily;
    }
    return inet_pton(AF_INET, text, address) == 1 ? 1 : 0;
}

const char* NetInetNtop(s32 family, const void* address, char* text, u32 size) {
    if (family != kFamilyInet) {
        SetNetErrno(kNetErrnoBadFamily);
        return nullptr;
    }
    return inet_ntop(AF_INET, address, text, static_cast<socklen_t>(size));
}

s32 NetUnreachable() {
    SetNetErrno(kNetErrnoUnreachable);
    return kNetUnreachable;
}

s32 NetCtlGetState(s32* state) {
    if (state == nullptr) {
        return kNetCtlParameter;
    }
    *state = 0; // disconnected
    return 0;
}

s32 NetCtlGetInfo(s32, void*) {
    return kNetCtlNoInfo;
}

s32 NetCtlRegisterCallback(void*, void*, s32* id) {
    if (id == nullptr) {
        return kNetCtlParameter;
    }
    *id = static_cast<s32>(NewId());
    return 0;
}

s32 NetCtlGetNatInfo(void* record) {
    if (record == nullptr) {
        return kNetCtlParameter;
    }
    const u32 fields[3] = {0 /* STUN status */, 3 /* NAT type */, 0 /* mapped address */};
    std::memcpy(static_cast<char*>(record) + 4, fields, sizeof(fields));
    return 0;
}

s32 HttpNoConnection() {
    return kHttpNoConnection;
}

s32 HttpCreateEpoll(s32, u64* handle) {
    if (handle == nullptr) {
        return kHttpParameter;
    }
    *handle = static_cast<u64>(NewId()) + 256;
    return 0;
}

s32 HttpWaitRequest(u64, void*, s32, s32 timeout_us) {
    if (timeout_us > 0) {
        compat_sleep_ns(static_cast<std::uint64_t>(timeout_us) * 1000);
    }
    return 0;
}

s32 NpGetState(s32, s32* state) {
    if (state == nullptr) {
        return kNpParameter;
    }
    *state = 1; // signed out
    return 0;
}

s32 NpRegisterGamePresenceCallback(void*, void*) {
    return 0;
}

s32 NpPollAsync(s32, s32* result) {
    if (result != nullptr) {
        *result = kNpSignedOut;
    }
    return 0;
}

namespace {

// Online ids compare as byte strings of at most 16 characters: unsigned bytes, case kept,
// up to the first difference, a NUL both hold at the same place, or the 16th byte. What
// follows a common NUL, the terminator byte and the filler never count.
int CompareOnlineIds(const unsigned char* a, const unsigned char* b) {
    for (int i = 0; i < 16; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
        if (a[i] == 0) {
            break;
        }
    }
    return 0;
}

} // namespace

s32 NpCmpNpId(const void* a, const void* b) {
    if (a == nullptr || b == nullptr) {
        return kNpParameter;
    }
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    // The online id, then the option bytes (20-27) and the reserved bytes (28-35).
    if (CompareOnlineIds(x, y) != 0 || std::memcmp(x + 20, y + 20, 16) != 0) {
        return kNpIdMismatch;
    }
    return 0;
}

s32 NpCmpOnlineId(const void* a, const void* b) {
    if (a == nullptr || b == nullptr) {
        return kNpParameter;
    }
    return CompareOnlineIds(static_cast<const unsigned char*>(a),
                            static_cast<const unsigned char*>(b)) == 0
               ? 0
               : kNpIdMismatch;
}

s32 VoiceCreatePort(const void*, u32* id) {
    if (id == nullptr) {
        return kVoiceParameter;
    }
    *id = NewId();
    return 0;
}

s32 VoiceGetPortInfo(u32, void* info) {
    if (info == nullptr) {
        return kVoiceParameter;
    }
    std::memset(info, 0, 40);
    return 0;
}

s32 VoiceReadFromOPort(u32, void*, u32* size) {
    if (size != nullptr) {
        *size = 0;
    }
    return 0;
}

s32 AudioInUnavailable() {
    return kAudioInUnavailable;
}

} // namespace Kv8Services
