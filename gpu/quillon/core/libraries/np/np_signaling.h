/*
 * Declares the signaling library's error codes, callback event numbers, the fixed-layout structs
 * it exchanges with game code, and its exported entry points. Contexts and connections are named
 * by s32 ids that the create and activate calls write through out-pointers and that later calls
 * take back. Each struct's size is pinned by a static_assert because game code reads or fills it
 * through a raw pointer, so a layout change would break that contract.
 */
#pragma once

// The console's peer-signaling library: contexts that speak for a local user, direct
// peer connections named by NP id, and a callback that tells the game when a connection
// comes up, goes down, or was activated or deactivated from the other side. Datagrams
// travel over the P2P transport through the signaling transport table.

#include "common/types.h"
#include "core/libraries/np/np_types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Np::NpSignaling {

// Each code is written as its unsigned bit pattern and cast, so every value is negative as an s32
// and cannot be confused with a success result of 0 or a positive id.
inline constexpr s32 kErrNotInitialized = static_cast<s32>(0x80552701u);
inline constexpr s32 kErrAlreadyInitialized = static_cast<s32>(0x80552702u);
inline constexpr s32 kErrOutOfConnections = static_cast<s32>(0x80552703u);
inline constexpr s32 kErrOutOfContexts = static_cast<s32>(0x80552704u);
inline constexpr s32 kErrContextNotFound = static_cast<s32>(0x80552705u);
inline constexpr s32 kErrRequestNotFound = static_cast<s32>(0x80552707u);
inline constexpr s32 kErrConnectionNotFound = static_cast<s32>(0x8055270eu);
inline constexpr s32 kErrPeerClosed = static_cast<s32>(0x80552710u);
// The helpers report this when a connection's connect or linger timer runs out, and when an
// established peer has been silent for 60 seconds.
inline constexpr s32 kErrTimedOut = static_cast<s32>(0x80552711u);
inline constexpr s32 kErrResultNotFound = static_cast<s32>(0x80552713u);
inline constexpr s32 kErrInfoUnavailable = static_cast<s32>(0x80552714u);
inline constexpr s32 kErrInvalidArgument = static_cast<s32>(0x80552715u);
inline constexpr s32 kErrOwnNpId = static_cast<s32>(0x80552716u);
inline constexpr s32 kErrTerminatedByUser = static_cast<s32>(0x80552718u);
inline constexpr s32 kErrBudgetExhausted = static_cast<s32>(0x8055271au);
// The two codes in the 0x805596xx range come from start-up: InitSignalingHeap returns this for a
// non-positive pool size or a second heap set-up, and StartMainRuntime returns the next one when
// no runtime hooks were registered.
inline constexpr s32 kErrPoolInvalid = static_cast<s32>(0x80559608u);
inline constexpr s32 kErrRuntimeNotRegistered = static_cast<s32>(0x8055960bu);

/// Event codes of the signaling callback.
enum : s32 {
    // The values are not contiguous: 0 to 3 cover connection life and net-info requests, and 10 to
    // 12 cover activation by the peer, so code must not index a table by event.
    kEventDead = 0,
    kEventEstablished = 1,
    kEventNetInfoError = 2,
    kEventNetInfoResult = 3,
    kEventPeerActivated = 10,
    kEventPeerDeactivated = 11,
    kEventMutualActivated = 12,
};

/// The game's signaling callback (System V, the host's own convention here).
using OrbisNpSignalingHandler = void (*)(u32 ctx_id, u32 conn_id, s32 event, s32 error_code,
                                         void* arg);

struct OrbisNpSignalingNetInfo {
    // Set to 24, the struct's own size, before the call; the static_assert below keeps that number
    // true.
    u64 size; // 24 on entry
    u32 localAddr;
    u32 mappedAddr;
    u32 natStatus;
    u32 reserved;
};
static_assert(sizeof(OrbisNpSignalingNetInfo) == 24);

struct OrbisNpSignalingMemoryInfo {
    u64 totalMemSize;
    u64 currentMemUsage;
    u64 maxMemUsage;
};
static_assert(sizeof(OrbisNpSignalingMemoryInfo) == 24);

struct OrbisNpSignalingConnectionStatistics {
    u32 peak;
    u32 total;
    u32 pending;
    u32 active;
};
static_assert(sizeof(OrbisNpSignalingConnectionStatistics) == 16);

// The trailing pad rounds the struct up to 16 bytes, a multiple of the u64 alignment, so arrays of
// pairs keep the layout game code expects.
struct OrbisNpSignalingAccountPlatformPair {
    u64 accountId;
    u32 platform;
    u32 pad;
};
static_assert(sizeof(OrbisNpSignalingAccountPlatformPair) == 16);

s32 sceNpSignalingInitialize(s64 pool_size, s32 thread_priority, s32 cpu_affinity_mask,
                             s64 thread_stack_size);
s32 sceNpSignalingTerminate();
s32 sceNpSignalingCreateContext(const OrbisNpId* np_id, OrbisNpSignalingHandler handler, void* arg,
                                s32* ctx_id);
s32 sceNpSignalingCreateContextA(s32 user_id, OrbisNpSignalingHandler handler, void* arg,
                                 s32* ctx_id);
s32 sceNpSignalingDeleteContext(s32 ctx_id);
s32 sceNpSignalingActivateConnection(s32 ctx_id, const OrbisNpId* peer, s32* conn_id);
s32 sceNpSignalingActivateConnectionA(s32 ctx_id, const OrbisNpSignalingAccountPlatformPair* peer,
                                      s32* conn_id);
s32 sceNpSignalingDeactivateConnection(s32 ctx_id, s32 conn_id);
s32 sceNpSignalingTerminateConnection(s32 ctx_id, s32 conn_id);
s32 sceNpSignalingGetConnectionStatus(s32 ctx_id, s32 conn_id, s32* conn_status, u32* peer_addr,
                                      u16* peer_port);
s32 sceNpSignalingGetConnectionInfo(s32 ctx_id, s32 conn_id, s32 code, void* info);
s32 sceNpSignalingGetConnectionInfoA(s32 ctx_id, s32 conn_id, s32 code, void* info);
s32 sceNpSignalingGetConnectionFromNpId(s32 ctx_id, const OrbisNpId* np_id, s32* conn_id);
s32 sceNpSignalingGetConnectionFromPeerAddress(s32 ctx_id, u32 peer_addr, u16 peer_port,
                                               s32* conn_id);
s32 sceNpSignalingGetConnectionFromPeerAddressA(s32 ctx_id,
                                                const OrbisNpSignalingAccountPlatformPair* peer,
                                                s32* conn_id);
s32 sceNpSignalingSetContextOption(s32 ctx_id, s32 option, s32 value);
s32 sceNpSignalingGetContextOption(s32 ctx_id, s32 option, s32* value);
s32 sceNpSignalingGetLocalNetInfo(s32 ctx_id, OrbisNpSignalingNetInfo* info);
s32 sceNpSignalingGetPeerNetInfo(s32 ctx_id, const OrbisNpId* peer, s32* request_id);
s32 sceNpSignalingGetPeerNetInfoA(s32 ctx_id, const void* peer, s32* request_id);
s32 sceNpSignalingCancelPeerNetInfo(s32 ctx_id, s32 request_id);
s32 sceNpSignalingGetPeerNetInfoResult(s32 ctx_id, s32 request_id, OrbisNpSignalingNetInfo* info);
s32 sceNpSignalingGetMemoryInfo(OrbisNpSignalingMemoryInfo* info);
s32 sceNpSignalingGetConnectionStatistics(OrbisNpSignalingConnectionStatistics* stats);

/// Enters the 24 exports under "libSceNpSignaling".
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpSignaling
