#pragma once

// Result codes of the network library: a failing call stores a net error number n in the
// calling thread's net error cell and returns 0x80410100 | n.

#include "common/types.h"

namespace Libraries::Net {

constexpr u32 ORBIS_NET_ERROR_BASE = 0x80410100;
constexpr s32 NetErrorCode(int n) {
    return static_cast<s32>(ORBIS_NET_ERROR_BASE | static_cast<u32>(n));
}

constexpr int ORBIS_NET_EINTR = 4;
constexpr int ORBIS_NET_EBADF = 9;
constexpr int ORBIS_NET_EEXIST = 17;
constexpr int ORBIS_NET_EINVAL = 22;
constexpr int ORBIS_NET_ENOSPC = 28;
constexpr int ORBIS_NET_EAFNOSUPPORT = 47;
constexpr int ORBIS_NET_EINTERNAL = 204;
constexpr int ORBIS_NET_ERESOLVER_ENODNS = 205; // a failed host-name lookup
constexpr int ORBIS_NET_ERESOLVER_EBUSY = 221;
constexpr int ORBIS_NET_ERESOLVER_ENOTONLINE = 225;

constexpr s32 ORBIS_NET_ERROR_EBADF = NetErrorCode(ORBIS_NET_EBADF);         // 0x80410109
constexpr s32 ORBIS_NET_ERROR_EEXIST = NetErrorCode(ORBIS_NET_EEXIST);       // 0x80410111
constexpr s32 ORBIS_NET_ERROR_EINVAL = NetErrorCode(ORBIS_NET_EINVAL);       // 0x80410116
constexpr s32 ORBIS_NET_ERROR_EINTR = NetErrorCode(ORBIS_NET_EINTR);         // 0x80410104
constexpr s32 ORBIS_NET_ERROR_EINTERNAL = NetErrorCode(ORBIS_NET_EINTERNAL); // 0x804101CC
constexpr s32 ORBIS_NET_ERROR_RESOLVER_EBUSY = NetErrorCode(221);            // 0x804101DD
constexpr s32 ORBIS_NET_ERROR_RESOLVER_ENOTONLINE = NetErrorCode(225);       // 0x804101E1

/// The guest errno value a wrong-length time-out or one-shot-broadcast option leaves.
constexpr u32 ORBIS_NET_ERROR_BAD_OPTION_LENGTH = 0x8041010E;

/// The calling thread's net error cell.
extern thread_local s32 net_errno;

/// Stores n in the net error cell and returns 0x80410100 | n.
inline s32 NetError(int n) {
    net_errno = n;
    return NetErrorCode(n);
}

} // namespace Libraries::Net
