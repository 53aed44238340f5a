// Signaling contexts and connections, and the peer protocol that moves a connection
// through its states: activation queue, handshake, control messages, echo probes, STUN
// echoes, closing and the staging of the game's events.

#include <algorithm>
#include <array>
#include <mutex>
#include <random>

#include "common/log.h"
#include "common/singleton.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/np/np_signaling_internal.h"
#include "core/libraries/np/np_signaling_transport.h"

namespace Libraries::Np::NpSignaling {

// ---- State ---------------------------------------------------------------------------

std::atomic<bool> g_initialized{false};
// Keyed by context id, which AllocateContextIdLocked keeps in 1..8. Inactive contexts can stay in
// the map, but FindContextLocked hides them, so most lookups treat them as absent.
std::map<s32, NpSignalingContext> g_contexts;
// Keyed by connection id, which AllocateConnectionIdLocked keeps in 1..32767. Entries are erased
// only through RemoveConnectionLocked or ClearAllStateLocked, so their timers are stopped first.
std::map<s32, ConnectionInfo> g_connections;
// Finds the single connection of a (context, peer NpId) pair. An entry can outlive its connection
// for a moment; readers check the id with FindConnectionLocked before using it.
std::map<CtxNpIdKey, s32> g_npid_to_conn;
// Staged peer network results, keyed by the request id that StagePeerNetInfoResultLocked returns.
// Each is removed once it is taken or dropped.
std::map<s32, PeerNetInfoResult> g_peer_netinfo_results;
// Raised by SnapshotConnectionStatisticsLocked whenever the live count exceeds it.
// ClearAllStateLocked leaves it as it is.
u32 g_peak_connection_count = 0;
s32 g_last_assigned_context_id = 0;
// Zero means not seeded yet. Afterwards it holds the next id that AllocateConnectionIdLocked
// tries.
s32 g_connection_id_seed = 0;
// Counter that forms the low bits of peer network request ids. It starts at 1, so the first
// request id is 1 with the high bits ORed in.
u32 g_peer_netinfo_next_id = 1;
// Appended under the lock by QueueActivationLocked. ProcessPendingActivations swaps the whole
// vector out, so entries queued while it works wait for its next run.
std::vector<PendingActivation> g_pending_activations;

namespace {

// The lock lives for the whole run: an export racing terminate never meets a destroyed
// mutex. It is an NP lightweight mutex, recursive.
void* g_mutex_storage = nullptr;
// call_once lets concurrent first guards race without creating the mutex twice.
std::once_flag g_mutex_once;

// Atomic, so Testing::SetClock can swap the clock while worker threads read it.
std::atomic<s64 (*)()> g_test_clock{nullptr};

NetUtil::NetUtilInternal& NetFacts() {
    return *Common::Singleton<NetUtil::NetUtilInternal>::Instance();
}

// The external address that the net utility singleton currently holds. HandleStunEcho updates it.
u32 ExternalIp() {
    return NetFacts().GetExternalIp();
}

} // namespace

// Only the call that runs the initialization returns its result. Every later call returns 0, even
// if that first init failed.
s32 InitSignalingMutex() {
    s32 result = 0;
    std::call_once(g_mutex_once, [&] {
        result = NpCommon::sceNpLwMutexInit(&g_mutex_storage, "SceNpSignalingLock", 1);
    });
    return result;
}

// Returns 0 and destroys nothing, so a guard built after terminate still locks a live mutex.
s32 DestroySignalingMutex() {
    // Kept for the rest of the run (see above).
    return 0;
}

// Initialises the lock lazily, so a guard taken before the library is initialised still works.
SignalingMutexGuard::SignalingMutexGuard() {
    InitSignalingMutex();
    NpCommon::sceNpLwMutexLock(&g_mutex_storage);
}

SignalingMutexGuard::~SignalingMutexGuard() {
    NpCommon::sceNpLwMutexUnlock(&g_mutex_storage);
}

// ---- Helpers -------------------------------------------------------------------------

s64 NowUs() {
    // An installed test clock is read as microseconds and returned unchanged.
    if (auto clock = g_test_clock.load(std::memory_order_acquire)) {
        return clock();
    }
    // Nanoseconds since the steady clock's epoch, truncated to microseconds.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           1000;
}

s64 NowMs() {
    // The test clock is in microseconds, so 2'500'000 becomes 2500 ms.
    if (auto clock = g_test_clock.load(std::memory_order_acquire)) {
        return clock() / 1000;
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           1000000;
}

void Testing::SetClock(s64 (*clock)()) {
    g_test_clock.store(clock, std::memory_order_release);
}

// strnlen bounds the read to the array, so an id that fills every byte with no terminator is kept
// whole rather than overrun.
std::string OnlineIdToString(const OrbisNpOnlineId& id) {
    const std::size_t n = strnlen(id.data, sizeof(id.data));
    return std::string(id.data, n);
}

// Wire names are 16 bytes and may lack a terminator. A name using all 16 bytes yields a
// 16-character string.
std::string WireNameToString(const char (&name)[16]) {
    return std::string(name, strnlen(name, sizeof(name)));
}

// Compares through a view, so nothing is allocated on the receive path.
bool OnlineIdEqualsString(const OrbisNpOnlineId& id, std::string_view text) {
    const std::size_t n = strnlen(id.data, sizeof(id.data));
    return std::string_view(id.data, n) == text;
}

// Copies the whole NpId into out before validating its handle. On kErrInvalidArgument, out has
// still been written, but out_online has not.
s32 NormalizeNpId(const void* src, OrbisNpId* out, OrbisNpOnlineId* out_online) {
    if (src == nullptr || out == nullptr) {
        return kErrInvalidArgument;
    }
    std::memcpy(out, src, sizeof(OrbisNpId));
    if (NpCommon::sceNpIntIsValidOnlineId(&out->handle) == 0) {
        return kErrInvalidArgument;
    }
    if (out_online != nullptr) {
        // The online id is taken from the start of the copied NpId. The activation paths below
        // build peerOnlineId the same way.
        std::memcpy(out_online, out, sizeof(OrbisNpOnlineId));
    }
    return 0;
}

// The key copies every byte of the NpId, and CtxNpIdKey compares with memcmp. Two ids that differ
// anywhere, even past the handle, are therefore different keys.
CtxNpIdKey MakeCtxNpIdKey(s32 ctx_id, const OrbisNpId& np_id) {
    CtxNpIdKey key;
    key.ctxId = ctx_id;
    std::memcpy(&key.npId, &np_id, sizeof(np_id));
    return key;
}

NpSignalingContext* FindContextLocked(s32 ctx_id) {
    auto it = g_contexts.find(ctx_id);
    return it != g_contexts.end() && it->second.active ? &it->second : nullptr;
}

bool IsContextValidLocked(s32 ctx_id) {
    return FindContextLocked(ctx_id) != nullptr;
}

ConnectionInfo* FindConnectionLocked(s32 conn_id) {
    auto it = g_connections.find(conn_id);
    return it != g_connections.end() ? &it->second : nullptr;
}

// Tries at most the eight ids, going up from the last one assigned and wrapping 8 to 1. For
// example, last 3 with 4 taken gives 5. Returns -1 when all eight are in use.
s32 AllocateContextIdLocked() {
    s32 candidate = g_last_assigned_context_id >= 8 ? 1 : g_last_assigned_context_id + 1;
    for (int i = 0; i < 8; ++i) {
        if (!g_contexts.contains(candidate)) {
            g_last_assigned_context_id = candidate;
            return candidate;
        }
        candidate = candidate >= 8 ? 1 : candidate + 1;
    }
    return -1;
}

// Seeds on first use: the random value is divided by 16385, then taken mod 32768, and 0 becomes 1.
// For example, r = 16385 × 40000 gives 40000 % 32768 = 7232.
s32 AllocateConnectionIdLocked() {
    if (g_connection_id_seed == 0) {
        std::random_device source;
        const u32 r = source();
        g_connection_id_seed = static_cast<s32>((r / 16385u) % 32768u);
        if (g_connection_id_seed == 0) {
            g_connection_id_seed = 1;
        }
    }
    s32 c = g_connection_id_seed;
    s32 next = c;
    // Makes up to 65536 steps over a 32767-id ring that wraps 32767 to 1. Any free id is therefore
    // found, and id 0 is never handed out.
    for (int i = 0; i < 65536; ++i) {
        next = c < 32767 ? c + 1 : 1;
        if (c != 0 && !g_connections.contains(c)) {
            // The seed moves past the returned id, so returning 100 makes the next search start at
            // 101 even if 100 is later freed.
            g_connection_id_seed = next;
            return c;
        }
        c = next;
    }
    // Every id is in use. The seed is still advanced, and the caller reports out of connections.
    g_connection_id_seed = next;
    return -1;
}

// Stops both timers before erasing, so no armed callout is left for a removed connection.
void RemoveConnectionLocked(s32 conn_id) {
    auto it = g_connections.find(conn_id);
    if (it == g_connections.end()) {
        return;
    }
    ConnectionInfo& conn = it->second;
    StopTimerLocked(conn.timeoutEntry, conn.timeoutArmed);
    StopTimerLocked(conn.stepEntry, conn.stepArmed);
    auto key = g_npid_to_conn.find(MakeCtxNpIdKey(conn.ctxId, conn.peerNpId));
    // Erases the pair mapping only if it still names this id. A newer connection for the same pair
    // may already own the key.
    if (key != g_npid_to_conn.end() && key->second == conn_id) {
        g_npid_to_conn.erase(key);
    }
    g_connections.erase(it);
}

// Gathers the ids first, because RemoveConnectionLocked erases from the map that is being walked.
void RemoveContextConnectionsLocked(s32 ctx_id) {
    std::vector<s32> ids;
    for (const auto& [id, conn] : g_connections) {
        if (conn.ctxId == ctx_id) {
            ids.push_back(id);
        }
    }
    for (s32 id : ids) {
        RemoveConnectionLocked(id);
    }
}

// Names used only in logs; any other value reads as UNKNOWN.
const char* SignalingEventName(u32 event) {
    switch (event) {
    case 0:
        return "DEAD";
    case 1:
        return "ESTABLISHED";
    case 2:
        return "NETINFO_ERROR";
    case 3:
        return "NETINFO_RESULT";
    case 10:
        return "PEER_ACTIVATED";
    case 11:
        return "PEER_DEACTIVATED";
    case 12:
        return "MUTUAL_ACTIVATED";
    default:
        return "UNKNOWN";
    }
}

// Maps the connection status to the exported state: 2 (active) gives 10, 1 (pending) gives 1,
// anything else gives 0.
s32 ConnectionStateFromStatus(s32 status) {
    return status == 2 ? 10 : status == 1 ? 1 : 0;
}

// A failing kernel call yields 0, which ConsumeActivationBudgetGatedLocked treats as below its
// version threshold.
u32 CaptureCompiledSdkVersion() {
    u32 version = 0;
    if (Libraries::Kernel::sceKernelGetCompiledSdkVersion(&version) < 0) {
        return 0;
    }
    return version;
}

// A token bucket measured in microseconds of elapsed time. It holds 600 s when full, and each
// activation costs 6 s, so 100 can run back to back before the rate drops to one per 6 s. An
// unused context (time 0) starts full.
bool ConsumeActivationBudgetLocked(NpSignalingContext& ctx) {
    constexpr s64 kFull = 600'000'000;
    constexpr s64 kCost = 6'000'000;
    const s64 now = NowUs();
    s64 credit = kFull;
    if (ctx.activationCreditTime != 0) {
        // max(0, …) keeps a clock step backwards from draining credit. Refill stops at the full
        // amount.
        credit = ctx.activationCredit + std::max<s64>(0, now - ctx.activationCreditTime);
        if (credit >= kFull) {
            credit = kFull;
        }
    }
    // The time is stamped on refusals as well, and the credit is saved either way. Example: 0
    // credit, then a refusal 3 s later keeps 3 s, and a call 3 s after that passes with 6 s and
    // leaves 0.
    ctx.activationCreditTime = now;
    if (credit >= kCost) {
        ctx.activationCredit = credit - kCost;
        return true;
    }
    ctx.activationCredit = credit;
    return false;
}

bool ConsumeActivationBudgetGatedLocked(NpSignalingContext& ctx) {
    // Contexts whose compiled SDK version is below 0x1700000 are never limited. This includes
    // those whose version could not be read and stayed 0.
    if (ctx.compiledSdkVersion < 0x1700000u) {
        return true;
    }
    return ConsumeActivationBudgetLocked(ctx);
}

u32 ParseIpv4Nbo(std::string_view text) {
    std::array<u8, 4> bytes{};
    int dots = 0;
    int value = 0;
    bool digit = false;
    for (char ch : text) {
        if (ch >= '0' && ch <= '9') {
            value = value * 10 + (ch - '0');
            // Checks the value after each digit, so long digit runs fail before value can
            // overflow.
            if (value > 255) {
                return 0;
            }
            digit = true;
        } else if (ch == '.') {
            if (!digit || dots == 3) {
                return 0;
            }
            bytes[dots++] = static_cast<u8>(value);
            value = 0;
            digit = false;
        } else {
            return 0;
        }
    }
    if (dots != 3 || !digit) {
        return 0;
    }
    bytes[3] = static_cast<u8>(value);
    u32 out = 0;
    std::memcpy(&out, bytes.data(), 4);
    return out;
}

// Six-slot ring. rttNext holds the slot after the one written, so after slot 5 it is 6 and the
// modulo sends the next sample to slot 0. A connection that no longer exists gets no sample.
void RecordRttSampleLocked(s32 conn_id, s32 sample) {
    ConnectionInfo* conn = FindConnectionLocked(conn_id);
    if (conn == nullptr) {
        return;
    }
    const u32 i = conn->rttNext % 6;
    conn->rttSamples[i] = sample;
    conn->rttNext = i + 1;
}

// Counts only positive samples: -1 marks an unused slot and 0 a lost probe. Samples {100, 200, 0,
// -1, -1, -1} average 150.
u32 AverageProbeRtt(const ConnectionInfo& conn) {
    u64 sum = 0;
    u32 n = 0;
    for (s32 s : conn.rttSamples) {
        if (s > 0) {
            sum += static_cast<u64>(s);
            ++n;
        }
    }
    return n == 0 ? 0 : static_cast<u32>(sum / n);
}

// Lost probes (0) as a percentage of the filled slots. For {100, 200, 0, -1, -1, -1} that is 1 ×
// 100 / 3 = 33. With no samples it gives 0.
u32 ProbeLossPercent(const ConnectionInfo& conn) {
    u32 n = 0;
    u32 z = 0;
    for (s32 s : conn.rttSamples) {
        if (s != -1) {
            ++n;
        }
        if (s == 0) {
            ++z;
        }
    }
    return n == 0 ? 0 : z * 100 / n;
}

// Counts status 1 as pending and status 2 as active, and their sum is the total. It raises the
// peak as a side effect. Null outputs are skipped.
void SnapshotConnectionStatisticsLocked(u32* peak, u32* total, u32* pending, u32* active) {
    u32 p = 0;
    u32 a = 0;
    for (const auto& [id, conn] : g_connections) {
        p += conn.status == 1 ? 1 : 0;
        a += conn.status == 2 ? 1 : 0;
    }
    const u32 t = p + a;
    if (t > g_peak_connection_count) {
        g_peak_connection_count = t;
    }
    if (peak != nullptr) {
        *peak = g_peak_connection_count;
    }
    if (total != nullptr) {
        *total = t;
    }
    if (pending != nullptr) {
        *pending = p;
    }
    if (active != nullptr) {
        *active = a;
    }
}

// The request id is the counter ORed with 0x21000000, so counter 5 gives 0x21000005. The result is
// staged at once: local address 0, mapped address from the current external address, and the NAT
// type from the net utility.
u32 StagePeerNetInfoResultLocked(s32 ctx_id) {
    const u32 id = g_peer_netinfo_next_id++;
    const s32 request_id = static_cast<s32>(id | 0x21000000u);
    g_peer_netinfo_results[request_id] = PeerNetInfoResult{
        ctx_id, request_id, 0, ExternalIp(), static_cast<u32>(NetFacts().GetNatType())};
    return static_cast<u32>(request_id);
}

// A result is found only under its own context. A request id from another context leaves the entry
// in place and returns false.
bool TakePeerNetInfoResultLocked(s32 ctx_id, s32 request_id, PeerNetInfoResult* out) {
    auto it = g_peer_netinfo_results.find(request_id);
    if (it == g_peer_netinfo_results.end() || it->second.ctxId != ctx_id) {
        return false;
    }
    if (out != nullptr) {
        *out = it->second;
    }
    g_peer_netinfo_results.erase(it);
    return true;
}

bool DropPeerNetInfoResultLocked(s32 ctx_id, s32 request_id) {
    return TakePeerNetInfoResultLocked(ctx_id, request_id, nullptr);
}

// Order of failures: context, then connection ownership, then code range. Codes 1, 2, 4, 5 and 6
// need an active connection and write into both buffers. Code 3 fills info alone, whatever the
// status. Code 7 fills info_a alone from the context.
s32 GetConnectionInfoInternal(s32 ctx_id, s32 conn_id, s32 code, void* info, void* info_a) {
    NpSignalingContext* ctx = FindContextLocked(ctx_id);
    if (ctx == nullptr) {
        return kErrContextNotFound;
    }
    ConnectionInfo* conn = FindConnectionLocked(conn_id);
    if (conn == nullptr || conn->ctxId != ctx_id) {
        return kErrConnectionNotFound;
    }
    if (code < 1 || code > 7) {
        return kErrInvalidArgument;
    }
    const bool active = conn->status == 2;
    // Copies the same bytes, at the same offset, into each buffer that is not null. If both are
    // null, nothing is written and success is still returned.
    auto write = [&](std::size_t offset, const void* data, std::size_t size) {
        for (void* target : {info, info_a}) {
            if (target != nullptr) {
                std::memcpy(static_cast<u8*>(target) + offset, data, size);
            }
        }
    };
    switch (code) {
    case 1:
    case 2:
    case 6: {
        if (!active) {
            return kErrInfoUnavailable;
        }
        // Code 1 is the average probe RTT, 2 the bandwidth field, and 6 the probe loss percent.
        // Each is written as 4 bytes.
        const u32 value = code == 1   ? AverageProbeRtt(*conn)
                          : code == 2 ? conn->bandwidth
                                      : ProbeLossPercent(*conn);
        write(0, &value, 4);
        return 0;
    }
    case 3:
        if (info == nullptr) {
            return kErrInvalidArgument;
        }
        std::memcpy(info, &conn->peerNpId, sizeof(OrbisNpId));
        return 0;
    case 4:
    case 5: {
        if (!active) {
            return kErrInfoUnavailable;
        }
        // Code 4 gives the peer endpoint and code 5 the mapped endpoint. Each is 6 bytes: the
        // 4-byte address at offset 0, then the 2-byte port at offset 4.
        const u32 addr = code == 4 ? conn->peerAddr : conn->mappedAddr;
        const u16 port = code == 4 ? conn->peerPort : conn->mappedPort;
        write(0, &addr, 4);
        write(4, &port, 2);
        return 0;
    }
    default: { // 7
        // Code 7 must come with info null and info_a set; any other combination is an invalid
        // argument.
        if (info != nullptr || info_a == nullptr) {
            return kErrInvalidArgument;
        }
        if (ctx->accountId == 0 && ctx->platform == 0) {
            return kErrInfoUnavailable;
        }
        // Fills 16 bytes: the account id at offset 0, the platform at offset 8, and zeros at
        // offset 12.
        const u32 zero = 0;
        std::memcpy(info_a, &ctx->accountId, 8);
        std::memcpy(static_cast<u8*>(info_a) + 8, &ctx->platform, 4);
        std::memcpy(static_cast<u8*>(info_a) + 12, &zero, 4);
        return 0;
    }
    }
}

// Removes each connection through RemoveConnectionLocked before the maps are cleared, so every
// armed timer is stopped.
void ClearAllStateLocked() {
    std::vector<s32> ids;
    for (const auto& [id, conn] : g_connections) {
        ids.push_back(id);
    }
    for (s32 id : ids) {
        RemoveConnectionLocked(id);
    }
    g_contexts.clear();
    g_connections.clear();
    g_npid_to_conn.clear();
    g_peer_netinfo_results.clear();
}

// ---- Peer protocol -------------------------------------------------------------------

namespace {

// Whether a datagram from src may speak for the connection: before its endpoint is known
// anyone may; afterwards only the endpoint itself or the source first seen for it.
bool SourceMatchesLocked(ConnectionInfo& conn, u32 src_addr, u16 src_port) {
    // While the endpoint is unresolved, any source is accepted. This is what lets the first OFFER
    // or request set the endpoint.
    if (conn.peerAddr == 0 || conn.peerPort == 0) {
        return true;
    }
    if (src_addr == conn.peerAddr && src_port == conn.peerPort) {
        return true;
    }
    // The observed source counts only once it has been recorded.
    return conn.observedAddr != 0 && src_addr == conn.observedAddr && src_port == conn.observedPort;
}

// Only the first nonzero source is recorded; later sources never replace it.
void NoteSourceLocked(ConnectionInfo& conn, u32 src_addr, u16 src_port) {
    if (conn.observedAddr == 0 && src_addr != 0 && src_port != 0) {
        conn.observedAddr = src_addr;
        conn.observedPort = src_port;
    }
}

// A payload address replaces the peer's address (peers behind address translation rely
// on it); each change is logged.
void TakePayloadAddressLocked(ConnectionInfo& conn, u32 addr, const char* what) {
    // A zero or unchanged address is ignored. Only the address changes; the port stays whatever
    // the caller set.
    if (addr == 0 || addr == conn.peerAddr) {
        return;
    }
    LOG_INFO(kSigLog, "connection {} peer address {:#x} -> {:#x} from the {}", conn.id,
             conn.peerAddr, addr, what);
    conn.peerAddr = addr;
}

// The connection a handshake or control datagram belongs to, by its sender name.
ConnectionInfo* MatchConnectionLocked(std::string_view sender) {
    // Walks in ascending id order and returns the first live match. Connections that are dead or
    // closed cannot capture a sender's datagrams.
    for (auto& [id, conn] : g_connections) {
        if (conn.handshakeState != kStateDead && !conn.closed &&
            OnlineIdEqualsString(conn.peerOnlineId, sender)) {
            return &conn;
        }
    }
    return nullptr;
}

void FillNames(const ConnectionInfo& conn, char (&sender)[16], char (&receiver)[16]) {
    // If the owning context is missing or inactive, sender keeps the zeros of the
    // value-initialised datagram.
    if (const NpSignalingContext* ctx = FindContextLocked(conn.ctxId)) {
        std::memcpy(sender, ctx->ownerOnlineId.data, 16);
    }
    std::memcpy(receiver, conn.peerOnlineId.data, 16);
}

void SendControlLocked(const ConnectionInfo& conn, u8 kind) {
    // Quietly does nothing until the endpoint is resolved, whereas SendControlCloseLocked logs a
    // skipped close.
    if (conn.peerAddr == 0 || conn.peerPort == 0) {
        return;
    }
    const SignalingControl c = MakeControlLocked(conn, kind);
    const s32 rc = Stubs::ControlSendTo(&c, sizeof(c), conn.peerAddr, conn.peerPort);
    LOG_DEBUG(kSigLog, "Control[{}] SEND kind={} -> {:#x}:{} rc={}", conn.id, kind, conn.peerAddr,
              conn.peerPort, rc);
}

// Re-finds the connection by id and sends the handshake datagram of `kind` (a CONFIRM
// carries a fresh timestamp; an ACK repeats `timestamp`).
void SendHandshakeById(s32 conn_id, u8 kind, u64 timestamp) {
    // Takes the lock itself, so handlers call it after releasing theirs. It re-finds the
    // connection because the connection may have been removed in between.
    SignalingMutexGuard guard;
    ConnectionInfo* conn = FindConnectionLocked(conn_id);
    if (conn == nullptr) {
        return;
    }
    SignalingHandshake h = MakeHandshakeLocked(*conn, kind);
    if (kind == kConfirm) {
        h.timestamp = static_cast<u64>(NowUs());
    } else if (kind == kAck) {
        h.timestamp = timestamp;
    }
    SendHandshakeLocked(*conn, h);
}

// Answerer connections that are not yet established, compared against kMaxPendingAnswerers before
// creating another.
std::size_t PendingAnswerersLocked() {
    std::size_t n = 0;
    for (const auto& [id, conn] : g_connections) {
        n += conn.peerRequested && !conn.established ? 1 : 0;
    }
    return n;
}

bool StartDue(const ConnectionInfo& conn) {
    return conn.handshakeState == kStateDead;
}

} // namespace

// The timestamp stays 0 here; SendHandshakeById fills it for CONFIRM and ACK. connId is our own
// id, and externalAddr is our current external address.
SignalingHandshake MakeHandshakeLocked(const ConnectionInfo& conn, u8 kind) {
    SignalingHandshake h{};
    std::memcpy(h.magic, kMagic, 4);
    h.type = kTypeHandshake;
    h.kind = kind;
    FillNames(conn, h.sender, h.receiver);
    h.connId = conn.id;
    h.externalAddr = ExternalIp();
    return h;
}

void SendHandshakeLocked(const ConnectionInfo& conn, const SignalingHandshake& datagram) {
    if (conn.peerAddr == 0 || conn.peerPort == 0) {
        return;
    }
    const s32 rc =
        Stubs::SignalingSendTo(&datagram, sizeof(datagram), conn.peerAddr, conn.peerPort);
    LOG_DEBUG(kSigLog, "Handshake[{}] SEND kind={} -> {:#x}:{} ({} bytes, rc={})", conn.id,
              datagram.kind, conn.peerAddr, conn.peerPort, sizeof(datagram), rc);
}

// reason stays 0 (kReasonTerminate) unless the caller overrides it, as SendControlCloseLocked
// does.
SignalingControl MakeControlLocked(const ConnectionInfo& conn, u8 kind) {
    SignalingControl c{};
    std::memcpy(c.magic, kMagic, 4);
    c.type = kTypeControl;
    c.kind = kind;
    FillNames(conn, c.sender, c.receiver);
    c.connId = conn.id;
    c.externalAddr = ExternalIp();
    return c;
}

void SendControlCloseLocked(const ConnectionInfo& conn, u16 reason) {
    if (conn.peerAddr == 0 || conn.peerPort == 0) {
        LOG_WARNING(kSigLog, "Control Close SEND skipped: connId={} reason={} unresolved endpoint",
                    conn.id, reason);
        return;
    }
    SignalingControl c = MakeControlLocked(conn, kClose);
    c.reason = reason;
    const s32 rc = Stubs::ControlSendTo(&c, sizeof(c), conn.peerAddr, conn.peerPort);
    LOG_INFO(kSigLog, "Control Close SEND: connId={} reason={} dst={:#x}:{} rc={}", conn.id, reason,
             conn.peerAddr, conn.peerPort, rc);
}

void QueueActivationLocked(s32 conn_id, std::string_view peer, bool start_handshake) {
    // Copies the peer name, since the view may not outlive the queued entry.
    g_pending_activations.push_back(PendingActivation{conn_id, std::string(peer), start_handshake});
}

// Reuses the pair's existing connection unless that one is dead, in which case it is removed and a
// new one is made. A first local activation on a live connection queues work. A repeat queues
// nothing and only asks for establishment when the connection is already established.
LocalActivation ActivateLocallyLocked(s32 ctx_id, const OrbisNpId& peer) {
    LocalActivation result;
    const std::string peer_name = OnlineIdToString(peer.handle);
    auto key_it = g_npid_to_conn.find(MakeCtxNpIdKey(ctx_id, peer));
    if (key_it != g_npid_to_conn.end()) {
        const s32 id = key_it->second;
        ConnectionInfo* conn = FindConnectionLocked(id);
        if (conn != nullptr && conn->handshakeState == kStateDead) {
            RemoveConnectionLocked(id);
        } else if (conn != nullptr) {
            const u32 s = conn->handshakeState;
            const char* status;
            // The first local activation on a connection the peer began clears any linger and
            // timeout and queues an activation. The handshake is started only if the connection is
            // not yet established.
            if (!conn->localActivated) {
                conn->localActivated = true;
                ClearLingerAndTimeoutLocked(id);
                QueueActivationLocked(id, peer_name, s != kStateEstablished);
                result.queued = true;
                status = s == kStateEstablished
                             ? "queued local activation on established connection"
                             : "queued local activation on existing connection";
            } else {
                status = s == kStateEstablished
                             ? "queued local activation on established connection"
                             : "reused transient";
                // Already activated locally: nothing is queued. establishAfter asks the caller to
                // run establishment so that owner events are raised.
                result.establishAfter = s == kStateEstablished;
            }
            LOG_INFO(kSigLog, "ctxId={} peer='{}' connId={} Status: {}", ctx_id, peer_name, id,
                     status);
            result.connId = id;
            return result;
        }
    }
    // A new connection starts pending in SENDING_OFFER. Being not DEAD is what stops
    // ProcessPendingActivations from skipping it, and StartHandshakeInitiator accepts that state.
    const s32 id = AllocateConnectionIdLocked();
    if (id < 0) {
        result.connId = kErrOutOfConnections;
        return result;
    }
    ConnectionInfo& conn = g_connections[id];
    conn.id = id;
    conn.ctxId = ctx_id;
    conn.status = 1;
    std::memcpy(&conn.peerNpId, &peer, sizeof(peer));
    std::memcpy(&conn.peerOnlineId, &peer, sizeof(conn.peerOnlineId));
    conn.handshakeState = kStateSendingOffer;
    conn.localActivated = true;
    g_npid_to_conn[MakeCtxNpIdKey(ctx_id, peer)] = id;
    // The timeout is armed at creation, so a peer that never resolves ends through the connect
    // timeout.
    ArmConnectTimeoutLocked(id);
    QueueActivationLocked(id, peer_name, true);
    LOG_INFO(kSigLog, "ctxId={} peer='{}' connId={} Status: {}", ctx_id, peer_name, id,
             "queued, async");
    result.connId = id;
    result.queued = true;
    return result;
}

// Swaps the queue out under the lock, then handles each entry without holding the lock across
// ResolvePeer. The connection is checked before and after resolving, because it can close or die
// in between.
void ProcessPendingActivations() {
    std::vector<PendingActivation> pending;
    {
        SignalingMutexGuard guard;
        pending.swap(g_pending_activations);
    }
    for (const PendingActivation& entry : pending) {
        {
            SignalingMutexGuard guard;
            const ConnectionInfo* conn = FindConnectionLocked(entry.connId);
            if (conn == nullptr || conn->handshakeState == kStateDead) {
                continue;
            }
        }
        u32 addr = 0;
        u16 port = 0;
        // A failure, or a zero address or port, leaves the connection waiting on its connect
        // timeout; it is not queued again.
        if (!Stubs::ResolvePeer(entry.peer, &addr, &port) || addr == 0 || port == 0) {
            LOG_WARNING(kSigLog, "peer '{}' endpoint unresolved; connection {} 30s timeout",
                        entry.peer, entry.connId);
            continue;
        }
        u32 state = 0;
        {
            SignalingMutexGuard guard;
            ConnectionInfo* conn = FindConnectionLocked(entry.connId);
            if (conn == nullptr || conn->handshakeState == kStateDead) {
                continue;
            }
            // The state is read under the lock so the choice below reflects a handshake that
            // completed while the peer was resolving.
            state = conn->handshakeState;
            conn->peerAddr = addr;
            conn->peerPort = port;
            // Every processed entry sends an activation request, including those for connections
            // that are already established.
            SendControlLocked(*conn, kActivationRequest);
            LOG_INFO(kSigLog, "connection {} sent local activation to '{}' at {:#x}:{}{}",
                     entry.connId, entry.peer, addr, port,
                     entry.startHandshake ? "" : " (existing connection)");
        }
        // A connection that the peer's crossing handshake established while this entry
        // waited is not sent back into the handshake: it only gets its events.
        if (entry.startHandshake && state != kStateEstablished) {
            StartHandshakeInitiator(entry.connId);
        } else if (state == kStateEstablished) {
            EstablishConnection(entry.connId, false);
        }
    }
}

// Starts or restarts only from DEAD or SENDING_OFFER. It marks the connection pending, keeps an
// armed connect timeout, arms the step callout 500'000 µs out and sends the first OFFER.
void StartHandshakeInitiator(s32 conn_id) {
    SignalingMutexGuard guard;
    ConnectionInfo* conn = FindConnectionLocked(conn_id);
    if (conn == nullptr) {
        return;
    }
    if (conn->handshakeState != kStateDead && conn->handshakeState != kStateSendingOffer) {
        // The peer's handshake got here first (an OFFER or ANSWER arrived while this
        // start waited): going back to SENDING_OFFER would leave a peer that has already
        // established ignoring our OFFERs until the connect timeout.
        LOG_DEBUG(kSigLog, "Handshake[{}]: already in state {}, not restarted", conn_id,
                  conn->handshakeState);
        return;
    }
    conn->handshakeState = kStateSendingOffer;
    conn->status = 1;
    if (!conn->timeoutArmed) {
        ArmConnectTimeoutLocked(conn_id);
    }
    ArmStepCalloutLocked(*conn, 500'000);
    SendHandshakeLocked(*conn, MakeHandshakeLocked(*conn, kOffer));
    LOG_DEBUG(kSigLog, "Handshake[{}]: -> SENDING_OFFER", conn_id);
}

// All decisions are made under the lock. The reply and the establishment run after it is released,
// because SendHandshakeById and EstablishConnection take the lock themselves.
void HandleHandshakePacket(u32 src_addr, u16 src_port, const SignalingHandshake& h) {
    const std::string sender = WireNameToString(h.sender);
    s32 conn_id = 0;
    u8 reply = 0;
    u64 ack_timestamp = 0;
    bool establish = false;
    {
        SignalingMutexGuard guard;
        ConnectionInfo* conn = MatchConnectionLocked(sender);
        if (conn == nullptr) {
            return;
        }
        if (!SourceMatchesLocked(*conn, src_addr, src_port)) {
            LOG_WARNING(kSigLog,
                        "Handshake RECV dropped: kind={} from='{}' src={:#x}:{} is not the "
                        "endpoint of connection {}",
                        h.kind, sender, src_addr, src_port, conn->id);
            return;
        }
        conn_id = conn->id;
        conn->lastHeardUs = NowUs();
        switch (h.kind) {
        case kOffer:
            // An OFFER sets the endpoint to its source, and a nonzero payload address may then
            // replace the address but not the port.
            conn->peerAddr = src_addr;
            conn->peerPort = src_port;
            NoteSourceLocked(*conn, src_addr, src_port);
            TakePayloadAddressLocked(*conn, h.externalAddr, "OFFER");
            // An established connection only refreshes its endpoint and sends no ANSWER.
            if (conn->handshakeState == kStateEstablished) {
                return;
            }
            conn->handshakeState = kStateOfferReceived;
            conn->status = 1;
            if (!conn->timeoutArmed) {
                ArmConnectTimeoutLocked(conn_id);
            }
            ArmStepCalloutLocked(*conn, 500'000);
            reply = kAnswer;
            break;
        case kAnswer:
            NoteSourceLocked(*conn, src_addr, src_port);
            // With a payload address the port stays as it was; without one, the whole endpoint
            // becomes the source.
            if (h.externalAddr != 0) {
                TakePayloadAddressLocked(*conn, h.externalAddr, "ANSWER");
            } else {
                conn->peerAddr = src_addr;
                conn->peerPort = src_port;
            }
            // Only SENDING_OFFER or OFFER_RECEIVED moves to CONFIRMING and sends a CONFIRM. A
            // repeated ANSWER in any other state gets no reply.
            if (conn->handshakeState == kStateSendingOffer ||
                conn->handshakeState == kStateOfferReceived) {
                conn->handshakeState = kStateConfirming;
                conn->status = 1;
                ArmStepCalloutLocked(*conn, 500'000);
                reply = kConfirm;
            }
            break;
        case kConfirm:
            // Every CONFIRM is acknowledged, and the ACK echoes its timestamp so the confirmer can
            // measure the round trip.
            reply = kAck;
            ack_timestamp = h.timestamp;
            if (conn->handshakeState == kStateOfferReceived) {
                conn->handshakeState = kStateConfirming;
                conn->status = 1;
            }
            break;
        case kAck: {
            // RTT is now minus the echoed timestamp, capped at 0x7fffffff. A CONFIRM sent at
            // 1'000'000 and acknowledged at 1'040'000 records 40'000 µs, and a negative result is
            // discarded.
            const s64 d = NowUs() - static_cast<s64>(h.timestamp);
            if (d >= 0) {
                RecordRttSampleLocked(conn_id, static_cast<s32>(std::min<s64>(d, 0x7fffffff)));
            }
            // Only an ACK that reaches a connection not yet established triggers
            // EstablishConnection.
            establish = conn->handshakeState != kStateEstablished;
            break;
        }
        default:
            return;
        }
    }
    if (reply != 0) {
        SendHandshakeById(conn_id, reply, ack_timestamp);
    }
    if (establish) {
        EstablishConnection(conn_id, true);
    }
}

// Decides under the lock, then acts after releasing it in a fixed order: start the handshake,
// dispatch peer deactivation, close, establish.
void HandleControlPacket(u32 src_addr, u16 src_port, const SignalingControl& c) {
    const std::string sender = WireNameToString(c.sender);
    s32 conn_id = 0;
    bool start = false;
    bool establish = false;
    s32 close_code = 0;
    bool peer_deactivated = false;
    {
        SignalingMutexGuard guard;
        ConnectionInfo* conn = MatchConnectionLocked(sender);
        // The source check applies only when a connection matched by name. Unmatched activation
        // requests are checked below once their connection is found.
        if (conn != nullptr && !SourceMatchesLocked(*conn, src_addr, src_port)) {
            LOG_WARNING(kSigLog,
                        "Control RECV dropped: kind={} from='{}' src={:#x}:{} is not the "
                        "endpoint of connection {}",
                        c.kind, sender, src_addr, src_port, conn->id);
            return;
        }
        if (c.kind == kActivationRequest) {
            if (conn == nullptr) {
                const std::string receiver = WireNameToString(c.receiver);
                s32 target = 0;
                // The request is routed to the first active context, in id order, whose owner
                // online id equals the receiver name. If there is none, or the sender is empty,
                // the request is dropped.
                for (const auto& [id, ctx] : g_contexts) {
                    if (ctx.active && OnlineIdEqualsString(ctx.ownerOnlineId, receiver)) {
                        target = id;
                        break;
                    }
                }
                if (target == 0 || sender.empty()) {
                    return;
                }
                OrbisNpId peer{};
                // The peer NpId holds only the sender's 16 bytes, with the rest zero. It must
                // match the way local activation keys the same peer, or the pair gets two
                // connections.
                std::memcpy(peer.handle.data, c.sender, 16);
                const CtxNpIdKey key = MakeCtxNpIdKey(target, peer);
                auto existing = g_npid_to_conn.find(key);
                // A dead or closed connection is invisible to MatchConnectionLocked but still
                // holds its key, so the lookup by key can find it and the source check is
                // repeated.
                if (existing != g_npid_to_conn.end() &&
                    FindConnectionLocked(existing->second) != nullptr) {
                    // One connection per sender and context: a request for a pair that
                    // already has one reuses it.
                    conn = FindConnectionLocked(existing->second);
                    if (!SourceMatchesLocked(*conn, src_addr, src_port)) {
                        return;
                    }
                } else {
                    // Dropped when 32 answerers are already pending, before any id is allocated.
                    if (PendingAnswerersLocked() >= kMaxPendingAnswerers) {
                        LOG_WARNING(kSigLog,
                                    "Control: ActivationRequest from '{}' dropped: {} answerer "
                                    "connections pending",
                                    sender, kMaxPendingAnswerers);
                        return;
                    }
                    const s32 id = AllocateConnectionIdLocked();
                    if (id < 0) {
                        return;
                    }
                    // A new answerer connection starts DEAD with status 0 and not locally
                    // activated, so it is started below and later raises PEER_ACTIVATED rather
                    // than owner events.
                    ConnectionInfo& created = g_connections[id];
                    created.id = id;
                    created.ctxId = target;
                    std::memcpy(&created.peerNpId, &peer, sizeof(peer));
                    std::memcpy(&created.peerOnlineId, &peer, sizeof(created.peerOnlineId));
                    created.peerRequested = true;
                    g_npid_to_conn[key] = id;
                    LOG_INFO(kSigLog,
                             "Control: ActivationRequest from '{}' -> created answerer "
                             "connection {}",
                             sender, id);
                    conn = &created;
                }
            }
            conn_id = conn->id;
            // The address comes from the payload when it is nonzero, otherwise from the source.
            // The port always comes from the source.
            conn->peerAddr = c.externalAddr != 0 ? c.externalAddr : src_addr;
            conn->peerPort = src_port;
            NoteSourceLocked(*conn, src_addr, src_port);
            // Only a DEAD connection is started, and StartDue then holds. A live connection keeps
            // its handshake and just updates its endpoint.
            if (conn->handshakeState == kStateDead) {
                if (!conn->timeoutArmed) {
                    ArmConnectTimeoutLocked(conn_id);
                }
                start = StartDue(*conn);
            }
            // Every accepted request is acknowledged, new connection or reused.
            SendControlLocked(*conn, kActivationAck);
        } else if (conn == nullptr) {
            LOG_INFO(kSigLog,
                     "Control RECV ignored: kind={} from='{}' src={:#x}:{} no matching connection",
                     c.kind, sender, src_addr, src_port);
            return;
        } else {
            conn_id = conn->id;
            NoteSourceLocked(*conn, src_addr, src_port);
            switch (c.kind) {
            case kActivationAck:
                TakePayloadAddressLocked(*conn, c.externalAddr, "activation acknowledgement");
                break;
            case kClose:
                LOG_INFO(kSigLog,
                         "Control Close RECV: connId={} from='{}' reason={} src={:#x}:{} "
                         "state={}",
                         conn_id, sender, c.reason, src_addr, src_port, conn->handshakeState);
                // A deactivate on an established connection raises PEER_DEACTIVATED and keeps the
                // connection. Any other close kills it with kErrPeerClosed.
                if (c.reason == kReasonDeactivate && conn->handshakeState == kStateEstablished) {
                    peer_deactivated = true;
                } else {
                    close_code = kErrPeerClosed;
                }
                break;
            case kEstablishedNotice:
                // Establishment runs now only if we are already established. Otherwise the flag
                // waits until EstablishConnection raises MUTUAL_ACTIVATED.
                conn->peerEstablished = true;
                establish = conn->handshakeState == kStateEstablished;
                break;
            default:
                return;
            }
        }
    }
    if (start) {
        StartHandshakeInitiator(conn_id);
    }
    if (peer_deactivated) {
        DispatchConnectionEvent(conn_id, kEventPeerDeactivated, 0);
    }
    if (close_code != 0) {
        CloseConnectionAndDispatchDead(conn_id, close_code);
    }
    if (establish) {
        EstablishConnection(conn_id, false);
    }
}

// Accepted only from the configured server endpoint. The first 4 bytes are the external address
// and the next 2 the port, so data must hold at least 6 bytes.
void HandleStunEcho(u32 src_addr, u16 src_port, const u8* data) {
    const u32 server_addr = Stubs::MmServerAddr();
    const u16 server_port = Stubs::MmServerUdpPort();
    if (server_addr == 0 || server_port == 0 || src_addr != server_addr ||
        src_port != server_port) {
        LOG_WARNING(kSigLog, "STUN echo dropped: src={:#x}:{} is not the server {:#x}:{}", src_addr,
                    src_port, server_addr, server_port);
        return;
    }
    u32 ext_addr = 0;
    u16 ext_port = 0;
    std::memcpy(&ext_addr, data, 4);
    std::memcpy(&ext_port, data + 4, 2);
    SignalingMutexGuard guard;
    // The result is stored on the first active context in id order only, and the shared external
    // address is updated once.
    for (auto& [id, ctx] : g_contexts) {
        if (!ctx.active) {
            continue;
        }
        ctx.stunExternalAddr.store(ext_addr, std::memory_order_relaxed);
        ctx.stunExternalPort.store(ext_port, std::memory_order_relaxed);
        NetFacts().SetExternalIp(ext_addr);
        LOG_DEBUG(kSigLog, "STUN echo: ctxId={} ext_addr={:#x} ext_port={}", id, ext_addr,
                  ext_port);
        break;
    }
}

// Echoes the request with only its type changed, so the connId and timestamp go back unchanged for
// HandleEchoReply.
void HandleEchoRequest(u32 src_addr, u16 src_port, const SignalingEcho& e) {
    {
        // Answered only to the endpoint of a live connection: no reflection toward
        // strangers.
        SignalingMutexGuard guard;
        bool live = false;
        for (auto& [id, conn] : g_connections) {
            if (conn.status == 2 && !conn.closed &&
                ((conn.peerAddr == src_addr && conn.peerPort == src_port) ||
                 (conn.observedAddr == src_addr && conn.observedPort == src_port))) {
                live = true;
                break;
            }
        }
        if (!live) {
            LOG_DEBUG(kSigLog, "echo request from {:#x}:{} ignored: no live peer there", src_addr,
                      src_port);
            return;
        }
    }
    SignalingEcho reply = e;
    reply.type = kTypeEchoReply;
    Stubs::SignalingSendTo(&reply, sizeof(reply), src_addr, src_port);
}

void HandleEchoReply(const SignalingEcho& e) {
    // Uses the low 32 bits of both times, and unsigned subtraction copes with wrap. Sent
    // 0xFFFFFF00 and now 0x00000100 give 512 µs.
    const u32 now = static_cast<u32>(static_cast<u64>(NowUs()));
    const u32 sent = static_cast<u32>(e.timestamp);
    s32 sample = static_cast<s32>(now - sent);
    // A sample of zero or less is stored as 0, which ProbeLossPercent counts as lost and
    // AverageProbeRtt skips.
    if (sample <= 0) {
        sample = 0;
    }
    SignalingMutexGuard guard;
    RecordRttSampleLocked(e.connId, sample);
}

// The first call makes the connection established and active, stops the connect timeout and rearms
// the step callout 45'000'000 µs out. The flags below raise each event at most once. A local owner
// gets ESTABLISHED, then MUTUAL once the peer has announced; a peer-begun one gets PEER_ACTIVATED
// on the first call only.
void EstablishConnection(s32 conn_id, bool /*peer_activated*/) {
    bool first = false;
    bool notice = false;
    bool raise_established = false;
    bool raise_mutual = false;
    bool raise_peer_activated = false;
    {
        SignalingMutexGuard guard;
        ConnectionInfo* conn = FindConnectionLocked(conn_id);
        if (conn == nullptr) {
            return;
        }
        if (!conn->established) {
            first = true;
            conn->handshakeState = kStateEstablished;
            conn->status = 2;
            conn->established = true;
            StopTimerLocked(conn->timeoutEntry, conn->timeoutArmed);
            ArmStepCalloutLocked(*conn, 45'000'000);
            conn->lastHeardUs = NowUs();
            // The established notice goes out only when the endpoint is known. It is sent under a
            // second, separate lock.
            notice = conn->peerAddr != 0 && conn->peerPort != 0;
        }
        if (conn->localActivated && conn->handshakeState == kStateEstablished) {
            if (!conn->establishedDispatched) {
                conn->establishedDispatched = true;
                raise_established = true;
            }
            if (conn->peerEstablished && !conn->mutualDispatched) {
                conn->mutualDispatched = true;
                raise_mutual = true;
            }
        } else if (!conn->localActivated && first && !conn->peerActivatedDispatched) {
            conn->peerActivatedDispatched = true;
            raise_peer_activated = true;
        }
    }
    if (notice) {
        SignalingMutexGuard guard;
        if (const ConnectionInfo* conn = FindConnectionLocked(conn_id)) {
            SendControlLocked(*conn, kEstablishedNotice);
        }
    }
    if (first) {
        LOG_DEBUG(kSigLog, "Connection {} -> ESTABLISHED ({})", conn_id,
                  raise_established ? "owner" : "answerer/non-owner");
    }
    // Events are staged in this order: peer activated, established, mutual.
    if (raise_peer_activated) {
        DispatchPeerActivatedEvent(conn_id);
    }
    if (raise_established) {
        DispatchConnectionEvent(conn_id, kEventEstablished, 0);
    }
    if (raise_mutual) {
        DispatchConnectionEvent(conn_id, kEventMutualActivated, 0);
    }
}

// The closed flag makes a second close a no-op. DEAD is staged while the connection and its
// context can still be found; the connection is removed only afterwards.
void CloseConnectionAndDispatchDead(s32 conn_id, s32 error_code) {
    {
        SignalingMutexGuard guard;
        ConnectionInfo* conn = FindConnectionLocked(conn_id);
        if (conn == nullptr || conn->handshakeState == kStateDead || conn->closed) {
            return;
        }
        conn->handshakeState = kStateDead;
        conn->status = 0;
        conn->closed = true;
        StopTimerLocked(conn->timeoutEntry, conn->timeoutArmed);
        StopTimerLocked(conn->stepEntry, conn->stepArmed);
    }
    LOG_DEBUG(kSigLog, "Connection {} -> DEAD (errorCode={:#x})", conn_id,
              static_cast<u32>(error_code));
    DispatchConnectionEvent(conn_id, kEventDead, error_code);
    SignalingMutexGuard guard;
    RemoveConnectionLocked(conn_id);
}

// A connection that is not established is closed with kErrTerminatedByUser. An established one
// sends a deactivate close, drops local activation, stops its step callout and lingers until the
// linger timer. A repeat call while lingering does nothing.
void DeactivateConnectionFaithful(s32 conn_id) {
    bool close = false;
    {
        SignalingMutexGuard guard;
        ConnectionInfo* conn = FindConnectionLocked(conn_id);
        if (conn == nullptr || conn->closed) {
            return;
        }
        if (conn->handshakeState != kStateEstablished) {
            close = true;
        } else if (!conn->lingering) {
            SendControlCloseLocked(*conn, kReasonDeactivate);
            conn->localActivated = false;
            conn->lingering = true;
            StopTimerLocked(conn->stepEntry, conn->stepArmed);
            ArmLingerTimeoutLocked(*conn);
            LOG_DEBUG(kSigLog,
                      "Connection {} deactivated (established) -> 60s keepalive linger before DEAD",
                      conn_id);
        }
    }
    if (close) {
        CloseConnectionAndDispatchDead(conn_id, kErrTerminatedByUser);
    }
}

// The terminate close is sent in any state, though it is skipped while the endpoint is unresolved.
// The connection is then closed with kErrTerminatedByUser.
void TerminateConnectionFaithful(s32 conn_id) {
    {
        SignalingMutexGuard guard;
        ConnectionInfo* conn = FindConnectionLocked(conn_id);
        if (conn == nullptr) {
            return;
        }
        SendControlCloseLocked(*conn, kReasonTerminate);
    }
    CloseConnectionAndDispatchDead(conn_id, kErrTerminatedByUser);
}

// Nothing is staged if the connection or its context is gone or inactive.
void DispatchConnectionEvent(s32 conn_id, s32 event, s32 error_code) {
    SignalingMutexGuard guard;
    const ConnectionInfo* conn = FindConnectionLocked(conn_id);
    if (conn == nullptr) {
        return;
    }
    if (const NpSignalingContext* ctx = FindContextLocked(conn->ctxId)) {
        StageBasicCallbackLocked(*ctx, conn->ctxId, conn_id, event, error_code);
    }
}

// PEER_ACTIVATED goes to every other active context with the same owner NpId, never to the
// connection's own context.
void DispatchPeerActivatedEvent(s32 conn_id) {
    SignalingMutexGuard guard;
    const ConnectionInfo* conn = FindConnectionLocked(conn_id);
    if (conn == nullptr) {
        return;
    }
    OrbisNpId owner{};
    if (const NpSignalingContext* own = FindContextLocked(conn->ctxId)) {
        owner = own->ownerNpId;
    }
    for (const auto& [id, ctx] : g_contexts) {
        if (id == conn->ctxId || !ctx.active ||
            std::memcmp(&ctx.ownerNpId, &owner, sizeof(owner)) != 0) {
            continue;
        }
        StageBasicCallbackLocked(ctx, id, conn_id, kEventPeerActivated, 0);
    }
}

// Sends nothing unless matching is enabled, the context is active, the transport is ready and the
// server endpoint is known.
void SendStunPing(s32 ctx_id) {
    if (!Stubs::Matching2Enabled()) {
        return;
    }
    OrbisNpOnlineId online{};
    {
        SignalingMutexGuard guard;
        const NpSignalingContext* ctx = FindContextLocked(ctx_id);
        if (ctx == nullptr) {
            return;
        }
        online = ctx->ownerOnlineId;
    }
    if (!Stubs::EnsureTransport()) {
        return;
    }
    const u32 server = Stubs::MmServerAddr();
    const u16 port = Stubs::MmServerUdpPort();
    if (server == 0 || port == 0) {
        LOG_WARNING(kSigLog, "ctxId={} skipped (server_addr={:#x} udp_port={})", ctx_id, server,
                    port);
        return;
    }
    // A 21-byte ping: byte 0 is 1, then the 16-byte owner online id, then the 4-byte advertised
    // local address. The initializer zeroes the rest.
    u8 ping[kStunPingSize] = {1};
    std::memcpy(ping + 1, online.data, 16);
    const u32 local = Stubs::AdvertisedAddr();
    std::memcpy(ping + 17, &local, 4);
    Stubs::SignalingSendTo(ping, sizeof(ping), server, port);
    LOG_DEBUG(kSigLog, "ctxId={} online_id='{}' server={:#x}:{} local_ip={:#x}", ctx_id,
              OnlineIdToString(online), server, port, local);
}

// Pings each active connection with a known endpoint at most once per 1'000'000 µs. With the last
// echo at 5'000'000, the call at 5'900'000 skips and one at 6'000'000 sends. The times are stamped
// under the lock and sending happens after release; every ping carries the same now.
void SendEchoPings() {
    struct Target {
        s32 id;
        u32 addr;
        u16 port;
    };
    std::vector<Target> targets;
    const s64 now = NowUs();
    {
        SignalingMutexGuard guard;
        for (auto& [id, conn] : g_connections) {
            if (conn.status == 2 && conn.peerAddr != 0 && conn.peerPort != 0 &&
                (conn.lastEchoUs == 0 || conn.lastEchoUs <= now - 1'000'000)) {
                conn.lastEchoUs = now;
                targets.push_back({id, conn.peerAddr, conn.peerPort});
            }
        }
    }
    for (const Target& t : targets) {
        SignalingEcho e{};
        std::memcpy(e.magic, kMagic, 4);
        e.type = kTypeEchoRequest;
        e.connId = t.id;
        e.timestamp = static_cast<u64>(now);
        Stubs::SignalingSendTo(&e, sizeof(e), t.addr, t.port);
    }
}

} // namespace Libraries::Np::NpSignaling
