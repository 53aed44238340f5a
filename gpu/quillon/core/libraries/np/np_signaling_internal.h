#pragma once

// The signaling library's state, protocol and runtime, shared by its three sources and
// its tests. Every table here is guarded by the one library lock; functions whose names
// end in Locked expect the caller to hold it.

#include <atomic>
#include <chrono>
#include <compare>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "core/libraries/np/np_common.h"
#include "core/libraries/np/np_signaling.h"
#include "core/libraries/np/np_types.h"

namespace Libraries::Np::NpSignaling {

inline constexpr const char* kSigLog = "Lib.NpSignaling";

// ---- Records -------------------------------------------------------------------------

struct NpSignalingContext {
    OrbisNpSignalingHandler handler = nullptr;
    void* arg = nullptr;
    bool active = false;
    u32 flags = 0; // 2: option 1; 4: created from a user id
    u32 compiledSdkVersion = 0;
    u64 accountId = 0;
    u32 platform = 0;
    OrbisNpId ownerNpId{};
    OrbisNpOnlineId ownerOnlineId{};
    u16 p2pPort = 0;
    std::atomic<u32> stunExternalAddr{0};
    std::atomic<u16> stunExternalPort{0};
    s64 activationCredit = 0;
    s64 activationCreditTime = 0;
};

inline constexpr u32 kContextFlagOption1 = 2;
inline constexpr u32 kContextFlagUserId = 4;

struct ConnectionInfo {
    s32 id = 0;
    s32 ctxId = 0;
    u32 peerAddr = 0;
    u16 peerPort = 0;
    u32 mappedAddr = 0;
    u16 mappedPort = 0;
    u32 status = 0; // 0 inactive, 1 pending, 2 active
    OrbisNpId peerNpId{};
    OrbisNpOnlineId peerOnlineId{};
    s32 rttSamples[6] = {-1, -1, -1, -1, -1, -1};
    u32 rttNext = 0;
    s64 lastEchoUs = 0;
    s64 lastHeardUs = 0;
    u32 handshakeState = 0;
    bool established = false;
    bool establishedDispatched = false;
    bool localActivated = false;
    bool peerActivatedDispatched = false;
    bool peerEstablished = false;
    bool mutualDispatched = false;
    bool closed = false;
    NpCommon::OrbisNpCalloutEntry timeoutEntry{};
    bool timeoutArmed = false;
    NpCommon::OrbisNpCalloutEntry stepEntry{};
    bool stepArmed = false;
    bool lingering = false;
    u32 bandwidth = 0;
    // The source the peer's datagrams were first seen from (network order): with
    // peerAddr/peerPort, the only sources accepted once the endpoint is known.
    u32 observedAddr = 0;
    u16 observedPort = 0;
    bool peerRequested = false; // made on a peer's activation request
};

enum HandshakeState : u32 {
    kStateDead = 0,
    kStateSendingOffer = 5,
    kStateConfirming = 7,
    kStateOfferReceived = 8,
    kStateEstablished = 10,
};

struct CtxNpIdKey {
    s32 ctxId = 0;
    OrbisNpId npId{};
    bool operator<(const CtxNpIdKey& other) const {
        if (ctxId != other.ctxId) {
            return ctxId < other.ctxId;
        }
        return std::memcmp(&npId, &other.npId, sizeof(npId)) < 0;
    }
    bool operator==(const CtxNpIdKey& other) const {
        return ctxId == other.ctxId && std::memcmp(&npId, &other.npId, sizeof(npId)) == 0;
    }
};

struct PeerNetInfoResult {
    s32 ctxId;
    s32 requestId;
    u32 localAddr;
    u32 mappedAddr;
    u32 natStatus;
};
static_assert(sizeof(PeerNetInfoResult) == 20);

struct PendingActivation {
    s32 connId;
    std::string peer;
    bool startHandshake;
};

struct QueuedDispatch {
    std::chrono::steady_clock::time_point enqueuedAt;
    s32 delayMs = 0;
    s32 ctxId = 0;
    s32 connId = 0;
    s32 event = 0;
    s32 errorCode = 0;
    OrbisNpSignalingHandler handler = nullptr;
    void* arg = nullptr;
};

// ---- Wire formats --------------------------------------------------------------------

inline constexpr u8 kMagic[4] = {'Q', 'U', 'I', 'L'};
inline constexpr u8 kTypeEchoRequest = 5;
inline constexpr u8 kTypeEchoReply = 6;
inline constexpr u8 kTypeHandshake = 7;
inline constexpr u8 kTypeControl = 16;
inline constexpr u32 kHandshakeSize = 62;
inline constexpr u32 kControlSize = 50;
inline constexpr u32 kEchoSize = 17;
inline constexpr u32 kStunEchoSize = 6;
inline constexpr u32 kStunPingSize = 21;

enum HandshakeKind : u8 { kOffer = 1, kAnswer = 2, kConfirm = 3, kAck = 4 };
enum ControlKind : u8 {
    kActivationRequest = 1,
    kActivationAck = 2,
    kClose = 3,
    kEstablishedNotice = 4
};
enum ControlReason : u16 { kReasonTerminate = 0, kReasonDeactivate = 1 };

#pragma pack(push, 1)
struct SignalingHandshake {
    u8 magic[4];
    u8 type;
    u8 kind;
    char sender[16];
    char receiver[16];
    s32 connId;
    u32 zero1;
    u32 externalAddr;
    u16 zero2;
    u16 zero3;
    u64 timestamp;
};
static_assert(sizeof(SignalingHandshake) == kHandshakeSize);

struct SignalingControl {
    u8 magic[4];
    u8 type;
    u8 kind;
    char sender[16];
    char receiver[16];
    s32 connId;
    u32 externalAddr;
    u16 zero;
    u16 reason;
};
static_assert(sizeof(SignalingControl) == kControlSize);

struct SignalingEcho {
    u8 magic[4];
    u8 type;
    s32 connId;
    u64 timestamp;
};
static_assert(sizeof(SignalingEcho) == kEchoSize);
#pragma pack(pop)

// ---- State ---------------------------------------------------------------------------

extern std::atomic<bool> g_initialized;
extern std::map<s32, NpSignalingContext> g_contexts;
extern std::map<s32, ConnectionInfo> g_connections;
extern std::map<CtxNpIdKey, s32> g_npid_to_conn;
extern std::map<s32, PeerNetInfoResult> g_peer_netinfo_results;
extern u32 g_peak_connection_count;
extern s32 g_last_assigned_context_id;
extern s32 g_connection_id_seed;
extern u32 g_peer_netinfo_next_id;
extern std::vector<PendingActivation> g_pending_activations;

extern NpCommon::OrbisNpCalloutContext g_callout_ctx;
extern std::atomic<bool> g_callout_ctx_active;

// The most answerer connections (made on peers' requests, not yet established) alive at
// once: a flood of activation requests cannot take the id space.
inline constexpr std::size_t kMaxPendingAnswerers = 32;

// ---- The library lock ----------------------------------------------------------------

s32 InitSignalingMutex();
s32 DestroySignalingMutex();

class SignalingMutexGuard {
public:
    SignalingMutexGuard();
    ~SignalingMutexGuard();
    SignalingMutexGuard(const SignalingMutexGuard&) = delete;
    SignalingMutexGuard& operator=(const SignalingMutexGuard&) = delete;
};

// ---- Helpers (contexts and connections) ----------------------------------------------

s64 NowMs();
s64 NowUs();
std::string OnlineIdToString(const OrbisNpOnlineId& id);
std::string WireNameToString(const char (&name)[16]);
bool OnlineIdEqualsString(const OrbisNpOnlineId& id, std::string_view text);
s32 NormalizeNpId(const void* src, OrbisNpId* out, OrbisNpOnlineId* out_online);
CtxNpIdKey MakeCtxNpIdKey(s32 ctx_id, const OrbisNpId& np_id);
bool IsContextValidLocked(s32 ctx_id);
NpSignalingContext* FindContextLocked(s32 ctx_id); // active ones only
ConnectionInfo* FindConnectionLocked(s32 conn_id);
s32 AllocateContextIdLocked();
s32 AllocateConnectionIdLocked();
void RemoveConnectionLocked(s32 conn_id);
void RemoveContextConnectionsLocked(s32 ctx_id);
const char* SignalingEventName(u32 event);
s32 ConnectionStateFromStatus(s32 status);
u32 CaptureCompiledSdkVersion();
bool ConsumeActivationBudgetLocked(NpSignalingContext& ctx);
bool ConsumeActivationBudgetGatedLocked(NpSignalingContext& ctx);
u32 ParseIpv4Nbo(std::string_view text);
void RecordRttSampleLocked(s32 conn_id, s32 sample);
u32 AverageProbeRtt(const ConnectionInfo& conn);
u32 ProbeLossPercent(const ConnectionInfo& conn);
void SnapshotConnectionStatisticsLocked(u32* peak, u32* total, u32* pending, u32* active);
u32 StagePeerNetInfoResultLocked(s32 ctx_id);
bool TakePeerNetInfoResultLocked(s32 ctx_id, s32 request_id, PeerNetInfoResult* out);
bool DropPeerNetInfoResultLocked(s32 ctx_id, s32 request_id);
s32 GetConnectionInfoInternal(s32 ctx_id, s32 conn_id, s32 code, void* info, void* info_a);

// ---- Peer protocol -------------------------------------------------------------------

void QueueActivationLocked(s32 conn_id, std::string_view peer, bool start_handshake);
void ProcessPendingActivations();
void StartHandshakeInitiator(s32 conn_id);
SignalingHandshake MakeHandshakeLocked(const ConnectionInfo& conn, u8 kind);
void SendHandshakeLocked(const ConnectionInfo& conn, const SignalingHandshake& datagram);
SignalingControl MakeControlLocked(const ConnectionInfo& conn, u8 kind);
void SendControlCloseLocked(const ConnectionInfo& conn, u16 reason);
void HandleHandshakePacket(u32 src_addr, u16 src_port, const SignalingHandshake& h);
void HandleControlPacket(u32 src_addr, u16 src_port, const SignalingControl& c);
void HandleStunEcho(u32 src_addr, u16 src_port, const u8* data);
void HandleEchoRequest(u32 src_addr, u16 src_port, const SignalingEcho& e);
void HandleEchoReply(const SignalingEcho& e);
void EstablishConnection(s32 conn_id, bool peer_activated);
void CloseConnectionAndDispatchDead(s32 conn_id, s32 error_code);
void DeactivateConnectionFaithful(s32 conn_id);
void TerminateConnectionFaithful(s32 conn_id);
void DispatchConnectionEvent(s32 conn_id, s32 event, s32 error_code);
void DispatchPeerActivatedEvent(s32 conn_id);
void StageBasicCallbackLocked(const NpSignalingContext& ctx, s32 ctx_id, s32 conn_id, s32 event,
                              s32 error_code);
void SendStunPing(s32 ctx_id);
void SendEchoPings();
/// The result of local activation for the export: the connection id, or a negative code.
struct LocalActivation {
    s32 connId = -1;
    bool queued = false;
    bool establishAfter = false;
};
LocalActivation ActivateLocallyLocked(s32 ctx_id, const OrbisNpId& peer);

// ---- Threads and timers --------------------------------------------------------------

void ArmConnectTimeoutLocked(s32 conn_id);
void ArmLingerTimeoutLocked(ConnectionInfo& conn);
void ClearLingerAndTimeoutLocked(s32 conn_id);
void ArmStepCalloutLocked(ConnectionInfo& conn, s64 delay_us);
void StopTimerLocked(NpCommon::OrbisNpCalloutEntry& entry, bool& armed);
void TimeoutCalloutHandler(u64 conn_id);
void StepCalloutHandler(u64 conn_id);

/// Wakes the dispatch thread (after an activation was queued).
void NotifyDispatch();
/// Discards every queued callback and stops accepting new ones until the next start.
void DiscardDispatchQueue();
/// True on the dispatch thread (where the game's callbacks run).
bool OnDispatchThread();

/// One pass of the receive loop: drains the control channel, then handles at most one
/// signaling datagram; false when the signaling channel was empty.
bool ReceivePass();
/// One pass of the ping loop; returns the sleep it asks for, in milliseconds.
u32 PingPass();

void RegisterRuntimeHooks();
void ClearAllStateLocked();

namespace Helpers {
struct SignalingRuntimeHooks {
    void (*startDispatch)(s32 priority, u64 affinity, u64 stack) = nullptr;
    void (*startReceive)(s32 priority, u64 affinity, u64 stack) = nullptr;
    void (*startPing)(s32 priority, u64 affinity, u64 stack) = nullptr;
    void (*stopPing)() = nullptr;
    void (*stopReceive)() = nullptr;
    void (*stopDispatch)() = nullptr;
};
extern SignalingRuntimeHooks g_runtime_hooks;
extern bool g_runtime_hooks_registered;

s32 CheckInitializeAppType(u32* out);
s32 InitSignalingHeap(s64 pool_size);
void ShutdownSignalingHeap();
bool SignalingHeapPresent();
s32 CheckAppType();
s32 StartMainRuntime(s32 priority, s32 affinity_mask, s64 stack_size);
s32 StartEchoRuntime(s32 priority, s32 affinity_mask);
void ShutdownRuntime();
} // namespace Helpers

// ---- Test seams ----------------------------------------------------------------------

namespace Testing {
/// Replaces the clock of NowUs/NowMs (microseconds); null restores the steady clock.
void SetClock(s64 (*clock)());
/// With manual threads, initialize starts none of the three threads; tests drive
/// ReceivePass, PingPass and DispatchPending themselves.
void SetManualThreads(bool manual);
/// With manual timers, the connection timers are kept in a list of their own (no callout
/// thread) and fire only from RunDueTimers.
void SetManualTimers(bool manual);
/// Fires every manual timer due at or before `now_us`, earliest first, one at a time.
void RunDueTimers(s64 now_us);
/// The due time of the earliest manual timer, or -1.
s64 NextTimerDue();
/// Calls every queued callback that is due (without waiting), then serves activations.
void DispatchPending();
/// Threads that the library started and has not joined yet.
int RunningThreads();
/// What the last initialize handed to the runtime: priority, stack and pool size.
struct RuntimeArgs {
    s32 priority = 0;
    u64 stack = 0;
    u64 pool = 0;
};
RuntimeArgs LastRuntimeArgs();
} // namespace Testing

} // namespace Libraries::Np::NpSignaling
