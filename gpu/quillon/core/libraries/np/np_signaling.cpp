// The signaling library's exports: argument checks in the console's order, and the work
// handed to the contexts, the peer protocol and the runtime.

#include "core/libraries/np/np_signaling.h"

#include "common/log.h"
#include "common/singleton.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/network/netctl.h"
#include "core/libraries/np/np_manager.h"
#include "core/libraries/np/np_signaling_internal.h"
#include "core/libraries/np/np_signaling_transport.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Np::NpSignaling {

namespace {

// Callers hold the signaling lock when they ask this, so the answer stays true for the rest of
// their locked block. The few exports that read g_initialized bare do so only as a quick first
// check.
bool InitializedLocked() {
    return g_initialized;
}

// Checks shared by the exports that name a connection of a context.
s32 CheckConnectionOfContextLocked(s32 ctx_id, s32 conn_id, ConnectionInfo** out) {
    // The context is checked before the connection, so a bad context always reports
    // kErrContextNotFound even when the connection id is also bad. *out is written only when 0 is
    // returned.
    if (!IsContextValidLocked(ctx_id)) {
        return kErrContextNotFound;
    }
    ConnectionInfo* conn = FindConnectionLocked(conn_id);
    // A connection that exists but belongs to another context is reported as not found, so one
    // context cannot reach another context's connection through these exports.
    if (conn == nullptr || conn->ctxId != ctx_id) {
        return kErrConnectionNotFound;
    }
    *out = conn;
    return 0;
}

// Checks shared by the exports that name a peer by its NpId, in the console's order: the
// library is up (asked under the lock, which is let go again), both pointers are given and
// the NpId is well formed. Writes the normalized NpId.
s32 CheckNpIdArguments(const OrbisNpId* np_id, const void* out, OrbisNpId* normalized) {
    {
        // Of the three checks, only this one needs the lock. The pointer and NpId checks below run
        // after it is released, so a caller that takes the lock again must ask about
        // initialization again.
        SignalingMutexGuard guard;
        if (!InitializedLocked()) {
            return kErrNotInitialized;
        }
    }
    // out is only null-checked here and never written; it stands for whatever output pointer the
    // calling export must fill.
    if (np_id == nullptr || out == nullptr) {
        return kErrInvalidArgument;
    }
    // Any nonzero status from normalization becomes kErrInvalidArgument, so the caller cannot tell
    // why the NpId was refused.
    if (NormalizeNpId(np_id, normalized, nullptr) != 0) {
        return kErrInvalidArgument;
    }
    return 0;
}

// Checks shared by the exports that name a peer by account, under the lock and in the
// console's order: the library is up, both pointers are given and the context exists and
// was created for a user.
s32 CheckAccountContextLocked(s32 ctx_id, const void* peer, const void* out) {
    // The order matters for which error the game sees. With the library down and null pointers,
    // kErrNotInitialized wins. With null pointers and an unknown context, kErrInvalidArgument
    // wins.
    if (!InitializedLocked()) {
        return kErrNotInitialized;
    }
    if (peer == nullptr || out == nullptr) {
        return kErrInvalidArgument;
    }
    const NpSignalingContext* ctx = FindContextLocked(ctx_id);
    if (ctx == nullptr) {
        return kErrContextNotFound;
    }
    // Contexts made by sceNpSignalingCreateContext lack kContextFlagUserId. The account-based
    // exports therefore return kErrInvalidArgument for them rather than treating them as missing.
    if ((ctx->flags & kContextFlagUserId) == 0) {
        return kErrInvalidArgument;
    }
    return 0;
}

// EnsureTransport runs before the lock is taken and SendStunPing after it is released, so neither
// runs while the signaling lock is held. The transport result is taken early only to decide on the
// ping.
s32 CreateContextCommon(const OrbisNpId& owner, OrbisNpSignalingHandler handler, void* arg,
                        s32* ctx_id, bool from_user, s32 user_id) {
    const bool transport_up = Stubs::EnsureTransport();
    s32 id = 0;
    {
        SignalingMutexGuard guard;
        if (!InitializedLocked()) {
            return kErrNotInitialized;
        }
        // A negative id means no context id is free. Nothing has been stored yet, so there is
        // nothing to undo.
        id = AllocateContextIdLocked();
        if (id < 0) {
            return kErrOutOfContexts;
        }
        NpSignalingContext& ctx = g_contexts[id];
        ctx.handler = handler;
        ctx.arg = arg;
        ctx.active = true;
        // Both kinds of context start with kContextFlagOption1 set, which
        // sceNpSignalingGetContextOption reports as 1. Only user-created contexts also carry
        // kContextFlagUserId, the flag CheckAccountContextLocked demands.
        ctx.flags = from_user ? (kContextFlagOption1 | kContextFlagUserId) : kContextFlagOption1;
        ctx.accountId = 0;
        ctx.platform = 0;
        ctx.ownerNpId = owner;
        // Copies the leading bytes of the owner NpId, as many as ownerOnlineId holds, so both
        // fields come from the one normalized or looked-up NpId.
        std::memcpy(&ctx.ownerOnlineId, &owner, sizeof(ctx.ownerOnlineId));
        ctx.compiledSdkVersion = CaptureCompiledSdkVersion();
        // Seeds the activation budget that ConsumeActivationBudgetGatedLocked spends from. The
        // value is stamped with NowUs() so the budget's time base starts at creation.
        ctx.activationCredit = 600'000'000;
        ctx.activationCreditTime = NowUs();
        ctx.p2pPort = Stubs::ConfiguredPort();
        *ctx_id = id;
        if (from_user) {
            LOG_INFO(kSigLog, "ctxId={} userId={} owner='{}' accountId={:#x}", id, user_id,
                     OnlineIdToString(ctx.ownerOnlineId), ctx.accountId);
        } else {
            LOG_INFO(kSigLog, "ctxId={} owner='{}' callback={} arg={} sdk={:#x} p2p_port={}", id,
                     OnlineIdToString(ctx.ownerOnlineId), reinterpret_cast<const void*>(handler),
                     arg, ctx.compiledSdkVersion, ctx.p2pPort);
        }
    }
    // The ping is sent only if the transport was up when the call began; a context made without a
    // transport gets no ping here.
    if (transport_up) {
        SendStunPing(id);
    }
    return 0;
}

// Only these four fields are written. The caller's size field is left alone, since callers have
// already checked it.
void WriteNetInfo(OrbisNpSignalingNetInfo* info, u32 local, u32 mapped, u32 nat) {
    info->localAddr = local;
    info->mappedAddr = mapped;
    info->natStatus = nat;
    info->reserved = 0;
}

} // namespace

// g_initialized is read once without the lock and again under it. The first read refuses a second
// Initialize before InitSignalingMutex runs again; the second settles a race between two callers.
s32 sceNpSignalingInitialize(s64 pool_size, s32 thread_priority, s32 cpu_affinity_mask,
                             s64 thread_stack_size) {
    if (g_initialized) {
        return kErrAlreadyInitialized;
    }
    // The mutex must exist before any SignalingMutexGuard below can be taken.
    InitSignalingMutex();
    {
        SignalingMutexGuard guard;
        if (g_initialized) {
            return kErrAlreadyInitialized;
        }
        Helpers::CheckInitializeAppType(nullptr);
        // Zero selects a default for pool size, priority and stack size. For example, (0, 0, mask,
        // 0) becomes pool 131072, priority 700 and stack 16384. cpu_affinity_mask has no default
        // and is passed through.
        if (pool_size == 0) {
            pool_size = 131072;
        }
        if (thread_priority == 0) {
            thread_priority = 700;
        }
        if (thread_stack_size == 0) {
            thread_stack_size = 16384;
        }
        LOG_INFO(kSigLog, "memorySize={} threadPriority={} cpuAffinityMask={} threadStackSize={}",
                 pool_size, thread_priority, cpu_affinity_mask, thread_stack_size);
        // A heap failure returns its code with g_initialized still false and nothing else started.
        const s32 result = Helpers::InitSignalingHeap(pool_size);
        if (result < 0) {
            return result;
        }
        RegisterRuntimeHooks();
        Helpers::CheckAppType();
        // The flag is raised before StartMainRuntime runs. If that start fails, the flag is
        // lowered and the heap torn down, all within this one locked block.
        g_initialized = true;
        const s32 started =
            Helpers::StartMainRuntime(thread_priority, cpu_affinity_mask, thread_stack_size);
        if (started != 0) {
            g_initialized = false;
            Helpers::ShutdownSignalingHeap();
            return started;
        }
    }
    // The rest runs without the lock: undoing it joins threads that take the lock.
    s32 result = Helpers::StartEchoRuntime(thread_priority, cpu_affinity_mask);
    // The callout context is set up only if the echo runtime started, so result holds the first
    // failure of the two.
    if (result == 0) {
        // The mask goes through u32 before widening, so a negative mask zero-extends. For example,
        // -1 becomes 0xFFFFFFFF rather than all 64 bits set.
        result = NpCommon::sceNpCalloutInitCtx(
            &g_callout_ctx, "SceNpSignalingCallout", static_cast<u64>(thread_stack_size),
            thread_priority, static_cast<u64>(static_cast<u32>(cpu_affinity_mask)));
    }
    // On failure, the flag is lowered under the lock first, so other exports start refusing work.
    // The runtimes are then shut down unlocked, and the heap is freed under the lock again.
    if (result != 0) {
        {
            SignalingMutexGuard guard;
            g_initialized = false;
        }
        Helpers::ShutdownRuntime();
        SignalingMutexGuard guard;
        Helpers::ShutdownSignalingHeap();
        return result;
    }
    // The flag is set only after every step succeeded. Terminate uses it to decide whether the
    // callout context needs tearing down.
    g_callout_ctx_active.store(true);
    return 0;
}

// Follows the same unlocked-then-locked check as Initialize. Once the flag is lowered under the
// lock, every export that checks it refuses new work before the runtimes are stopped.
s32 sceNpSignalingTerminate() {
    if (!g_initialized) {
        return kErrNotInitialized;
    }
    if (OnDispatchThread()) {
        // Terminate joins the thread that runs the game's callbacks: from inside one of
        // them it would wait for itself.
        LOG_ERROR(kSigLog, "called from a signaling callback; refused");
        return kErrInvalidArgument;
    }
    {
        SignalingMutexGuard guard;
        if (!g_initialized) {
            return kErrNotInitialized;
        }
        g_initialized = false;
    }
    Helpers::ShutdownRuntime();
    // The flag is cleared before the callout context is torn down, so only one terminate tears it
    // down.
    if (g_callout_ctx_active.load()) {
        g_callout_ctx_active.store(false);
        NpCommon::sceNpCalloutTermCtx(&g_callout_ctx);
    }
    {
        SignalingMutexGuard guard;
        // The heap and all contexts and connections are cleared together under the lock, after the
        // runtime threads are gone.
        Helpers::ShutdownSignalingHeap();
        ClearAllStateLocked();
    }
    // The mutex is destroyed only after the last guard is released. A later Initialize creates it
    // again through InitSignalingMutex.
    DestroySignalingMutex();
    LOG_INFO(kSigLog, "cleared all state");
    return 0;
}

// Only the NpId and ctx_id are checked; the handler is stored as given. user_id 0 is passed but is
// used only for the user-context log.
s32 sceNpSignalingCreateContext(const OrbisNpId* np_id, OrbisNpSignalingHandler handler, void* arg,
                                s32* ctx_id) {
    OrbisNpId owner{};
    if (const s32 rc = CheckNpIdArguments(np_id, ctx_id, &owner); rc != 0) {
        return rc;
    }
    return CreateContextCommon(owner, handler, arg, ctx_id, false, 0);
}

// The order is initialization, then user_id and ctx_id, then the NpId lookup. An error from
// sceNpGetNpId is returned unchanged.
s32 sceNpSignalingCreateContextA(s32 user_id, OrbisNpSignalingHandler handler, void* arg,
                                 s32* ctx_id) {
    {
        SignalingMutexGuard guard;
        if (!InitializedLocked()) {
            return kErrNotInitialized;
        }
    }
    // Only -1 is rejected here; any other user id is left for sceNpGetNpId to judge.
    if (user_id == -1 || ctx_id == nullptr) {
        return kErrInvalidArgument;
    }
    OrbisNpId owner{};
    const s32 result = NpManager::sceNpGetNpId(user_id, &owner);
    if (result != 0) {
        return result;
    }
    return CreateContextCommon(owner, handler, arg, ctx_id, true, user_id);
}

// Does not check that the context exists. An unknown ctx_id matches nothing, erases nothing and
// returns 0.
s32 sceNpSignalingDeleteContext(s32 ctx_id) {
    std::vector<s32> live;
    {
        SignalingMutexGuard guard;
        if (!InitializedLocked()) {
            return kErrNotInitialized;
        }
        LOG_INFO(kSigLog, "ctxId={}", ctx_id);
        for (const auto& [id, conn] : g_connections) {
            // Only connections with a nonzero status are closed with a dead event; those with
            // status 0 are simply removed below.
            if (conn.ctxId == ctx_id && conn.status != 0) {
                live.push_back(id);
            }
        }
    }
    // Each close runs without the lock, one connection at a time, with kErrPeerClosed as the
    // reason.
    for (s32 id : live) {
        CloseConnectionAndDispatchDead(id, kErrPeerClosed);
    }
    SignalingMutexGuard guard;
    RemoveContextConnectionsLocked(ctx_id);
    // Staged peer-netinfo results of this context are dropped too, so a later GetPeerNetInfoResult
    // cannot find them.
    std::erase_if(g_peer_netinfo_results,
                  [&](const auto& entry) { return entry.second.ctxId == ctx_id; });
    g_contexts.erase(ctx_id);
    return 0;
}

s32 sceNpSignalingActivateConnection(s32 ctx_id, const OrbisNpId* peer, s32* conn_id) {
    LOG_INFO(kSigLog, "t={} ctxId={} peerNpId={} connId={}", NowMs(), ctx_id, fmt::ptr(peer),
             fmt::ptr(conn_id));
    OrbisNpId peer_id{};
    if (const s32 rc = CheckNpIdArguments(peer, conn_id, &peer_id); rc != 0) {
        return rc;
    }
    LocalActivation activation;
    {
        SignalingMutexGuard guard;
        // Initialization is asked again because CheckNpIdArguments released the lock, and
        // Terminate may have run since.
        if (!InitializedLocked()) {
            return kErrNotInitialized;
        }
        NpSignalingContext* ctx = FindContextLocked(ctx_id);
        if (ctx == nullptr) {
            return kErrContextNotFound;
        }
        // Compares the normalized peer bytewise with the stored owner, so activating a connection
        // to the context's own NpId is refused.
        if (std::memcmp(&ctx->ownerNpId, &peer_id, sizeof(peer_id)) == 0) {
            return kErrOwnNpId;
        }
        // The budget is spent before local activation is tried. An activation that then fails
        // still leaves that budget spent.
        if (!ConsumeActivationBudgetGatedLocked(*ctx)) {
            return kErrBudgetExhausted;
        }
        activation = ActivateLocallyLocked(ctx_id, peer_id);
        // A negative connId is an error code and is returned unchanged to the game.
        if (activation.connId < 0) {
            return activation.connId;
        }
    }
    *conn_id = activation.connId;
    // Both the dispatch wake-up and the establish step run after the lock is released.
    if (activation.queued) {
        NotifyDispatch();
    }
    if (activation.establishAfter) {
        EstablishConnection(activation.connId, false);
    }
    return 0;
}

s32 sceNpSignalingActivateConnectionA(s32 ctx_id, const OrbisNpSignalingAccountPlatformPair* peer,
                                      s32* conn_id) {
    // The whole export runs under the lock. A zero accountId or zero platform counts as an invalid
    // argument, just like a null pointer.
    SignalingMutexGuard guard;
    if (!InitializedLocked()) {
        return kErrNotInitialized;
    }
    if (peer == nullptr || peer->accountId == 0 || conn_id == nullptr || peer->platform == 0) {
        return kErrInvalidArgument;
    }
    NpSignalingContext* ctx = FindContextLocked(ctx_id);
    if (ctx == nullptr) {
        return kErrContextNotFound;
    }
    if (!ConsumeActivationBudgetGatedLocked(*ctx)) {
        return kErrBudgetExhausted;
    }
    // The new connection gets status 1 and its context, but no peer address or NpId. Nothing here
    // starts establishing it.
    const s32 id = AllocateConnectionIdLocked();
    if (id < 0) {
        return kErrOutOfConnections;
    }
    ConnectionInfo& conn = g_connections[id];
    conn.id = id;
    conn.ctxId = ctx_id;
    conn.status = 1;
    *conn_id = id;
    LOG_INFO(kSigLog, "ctxId={} accountId={:#x} platform={} connId={}", ctx_id, peer->accountId,
             peer->platform, id);
    return 0;
}

s32 sceNpSignalingDeactivateConnection(s32 ctx_id, s32 conn_id) {
    {
        SignalingMutexGuard guard;
        if (!InitializedLocked()) {
            return kErrNotInitialized;
        }
        ConnectionInfo* conn = nullptr;
        if (const s32 rc = CheckConnectionOfContextLocked(ctx_id, conn_id, &conn); rc != 0) {
            return rc;
        }
        LOG_INFO(kSigLog, "t={} ctxId={} connId={} peer='{}' status={}", NowMs(), ctx_id, conn_id,
                 OnlineIdToString(conn->peerOnlineId), conn->status);
    }
    // Runs without the lock. The export returns 0 whatever the deactivation does.
    DeactivateConnectionFaithful(conn_id);
    return 0;
}

s32 sceNpSignalingTerminateConnection(s32 ctx_id, s32 conn_id) {
    {
        SignalingMutexGuard guard;
        if (!InitializedLocked()) {
            return kErrNotInitialized;
        }
        ConnectionInfo* conn = nullptr;
        if (const s32 rc = CheckConnectionOfContextLocked(ctx_id, conn_id, &conn); rc != 0) {
            return rc;
        }
        LOG_INFO(kSigLog, "ctxId={} connId={}", ctx_id, conn_id);
    }
    // The terminate step runs unlocked. The record is then removed under a fresh guard, so the
    // connection id is freed only after termination has run.
    TerminateConnectionFaithful(conn_id);
    SignalingMutexGuard guard;
    RemoveConnectionLocked(conn_id);
    return 0;
}

s32 sceNpSignalingGetConnectionStatus(s32 ctx_id, s32 conn_id, s32* conn_status, u32* peer_addr,
                                      u16* peer_port) {
    SignalingMutexGuard guard;
    if (!InitializedLocked()) {
        return kErrNotInitialized;
    }
    // The order is initialization, the status pointer, then the context. The address and port
    // pointers are optional.
    if (conn_status == nullptr) {
        return kErrInvalidArgument;
    }
    if (!IsContextValidLocked(ctx_id)) {
        return kErrContextNotFound;
    }
    const ConnectionInfo* conn = FindConnectionLocked(conn_id);
    // An unknown connection, or one of another context, is not an error here. It is reported as
    // status 0 with return value 0.
    if (conn == nullptr || conn->ctxId != ctx_id) {
        *conn_status = 0;
        return 0;
    }
    *conn_status = conn->status == 2 ? 2 : conn->status == 1 ? 1 : 0;
    // The address and port are written only for status 2, and only through the pointers that are
    // given.
    if (conn->status == 2) {
        if (peer_addr != nullptr) {
            *peer_addr = conn->peerAddr;
        }
        if (peer_port != nullptr) {
            *peer_port = conn->peerPort;
        }
    }
    LOG_INFO(kSigLog, "t={} ctxId={} connId={} peer='{}' status={}", NowMs(), ctx_id, conn_id,
             OnlineIdToString(conn->peerOnlineId), *conn_status);
    return 0;
}

s32 sceNpSignalingGetConnectionInfo(s32 ctx_id, s32 conn_id, s32 code, void* info) {
    SignalingMutexGuard guard;
    if (!InitializedLocked()) {
        return kErrNotInitialized;
    }
    if (info == nullptr) {
        return kErrInvalidArgument;
    }
    // The plain and A exports differ only in which slot of GetConnectionInfoInternal gets the
    // buffer. Its code is returned unchanged.
    const s32 rc = GetConnectionInfoInternal(ctx_id, conn_id, code, info, nullptr);
    LOG_INFO(kSigLog, "ctxId={} connId={} infoCode={} rc={:#x}", ctx_id, conn_id, code,
             static_cast<u32>(rc));
    return rc;
}

s32 sceNpSignalingGetConnectionInfoA(s32 ctx_id, s32 conn_id, s32 code, void* info) {
    SignalingMutexGuard guard;
    if (!InitializedLocked()) {
        return kErrNotInitialized;
    }
    if (info == nullptr) {
        return kErrInvalidArgument;
    }
    const s32 rc = GetConnectionInfoInternal(ctx_id, conn_id, code, nullptr, info);
    LOG_INFO(kSigLog, "ctxId={} connId={} infoCode={} rc={:#x}", ctx_id, conn_id, code,
             static_cast<u32>(rc));
    return rc;
}

s32 sceNpSignalingGetConnectionFromNpId(s32 ctx_id, const OrbisNpId* np_id, s32* conn_id) {
    OrbisNpId peer{};
    if (const s32 rc = CheckNpIdArguments(np_id, conn_id, &peer); rc != 0) {
        return rc;
    }
    SignalingMutexGuard guard;
    // The lock was released inside CheckNpIdArguments, so initialization is asked again here.
    if (!InitializedLocked()) {
        return kErrNotInitialized;
    }
    if (!IsContextValidLocked(ctx_id)) {
        return kErrContextNotFound;
    }
    // Looks up by context plus normalized NpId. A map entry whose connection no longer exists
    // counts as not found.
    auto it = g_npid_to_conn.find(MakeCtxNpIdKey(ctx_id, peer));
    if (it == g_npid_to_conn.end() || FindConnectionLocked(it->second) == nullptr) {
        return kErrConnectionNotFound;
    }
    *conn_id = it->second;
    LOG_INFO(kSigLog, "ctxId={} npid='{}' connId={}", ctx_id, OnlineIdToString(peer.handle),
             it->second);
    return 0;
}

s32 sceNpSignalingGetConnectionFromPeerAddress(s32 ctx_id, u32 peer_addr, u16 peer_port,
                                               s32* conn_id) {
    SignalingMutexGuard guard;
    if (!InitializedLocked()) {
        return kErrNotInitialized;
    }
    if (conn_id == nullptr) {
        return kErrInvalidArgument;
    }
    if (!IsContextValidLocked(ctx_id)) {
        return kErrContextNotFound;
    }
    // Only status 2 connections match. The first match the iteration reaches is returned.
    for (const auto& [id, conn] : g_connections) {
        if (conn.ctxId == ctx_id && conn.peerAddr == peer_addr && conn.peerPort == peer_port &&
            conn.status == 2) {
            *conn_id = id;
            LOG_INFO(kSigLog, "ctxId={} addr={:#x} port={} connId={}", ctx_id, peer_addr, peer_port,
                     id);
            return 0;
        }
    }
    LOG_INFO(kSigLog, "ctxId={} addr={:#x} port={} connId={}", ctx_id, peer_addr, peer_port, -1);
    return kErrConnectionNotFound;
}

s32 sceNpSignalingGetConnectionFromPeerAddressA(s32 ctx_id,
                                                const OrbisNpSignalingAccountPlatformPair* peer,
                                                s32* conn_id) {
    SignalingMutexGuard guard;
    if (const s32 rc = CheckAccountContextLocked(ctx_id, peer, conn_id); rc != 0) {
        return rc;
    }
    LOG_INFO(kSigLog, "ctxId={} accountId={:#x}", ctx_id, peer->accountId);
    // After the checks pass, the answer is always kErrConnectionNotFound, since no connection here
    // carries an account.
    return kErrConnectionNotFound;
}

s32 sceNpSignalingSetContextOption(s32 ctx_id, s32 option, s32 value) {
    SignalingMutexGuard guard;
    if (!InitializedLocked()) {
        return kErrNotInitialized;
    }
    // The context is looked up before the option and value are validated. For example, (1, 2) on a
    // valid context gives kErrInvalidArgument, while on an unknown context it gives
    // kErrContextNotFound.
    NpSignalingContext* ctx = FindContextLocked(ctx_id);
    if (ctx == nullptr) {
        return kErrContextNotFound;
    }
    if (option != 1 || (value != 0 && value != 1)) {
        return kErrInvalidArgument;
    }
    if (value == 1) {
        ctx->flags |= kContextFlagOption1;
    } else {
        ctx->flags &= ~kContextFlagOption1;
    }
    return 0;
}

s32 sceNpSignalingGetContextOption(s32 ctx_id, s32 option, s32* value) {
    SignalingMutexGuard guard;
    if (!InitializedLocked()) {
        return kErrNotInitialized;
    }
    // Unlike Set, the output pointer is checked before the context, and the option after it.
    if (value == nullptr) {
        return kErrInvalidArgument;
    }
    const NpSignalingContext* ctx = FindContextLocked(ctx_id);
    if (ctx == nullptr) {
        return kErrContextNotFound;
    }
    if (option != 1) {
        return kErrInvalidArgument;
    }
    *value = (ctx->flags & kContextFlagOption1) != 0 ? 1 : 0;
    return 0;
}

// ctx_id is ignored. Initialization is checked under the lock, which is released before the
// network queries below.
s32 sceNpSignalingGetLocalNetInfo(s32 /*ctx_id*/, OrbisNpSignalingNetInfo* info) {
    {
        SignalingMutexGuard guard;
        if (!InitializedLocked()) {
            return kErrNotInitialized;
        }
    }
    if (info == nullptr || info->size != sizeof(OrbisNpSignalingNetInfo)) {
        return kErrInvalidArgument;
    }
    auto& facts = *Common::Singleton<NetUtil::NetUtilInternal>::Instance();
    // The local address is kept in network byte order, the form the mapped address fallbacks are
    // compared against.
    const u32 local = ParseIpv4Nbo(facts.GetIp());
    u32 mapped = 0;
    u32 nat = 0;
    NetCtl::OrbisNetCtlNatInfo nat_info{};
    nat_info.size = sizeof(nat_info);
    // NAT facts are used only when the query returns 0; otherwise mapped and nat stay 0 until the
    // fallback below.
    if (NetCtl::sceNetCtlGetNatInfo(&nat_info) == 0) {
        mapped = nat_info.mapped_addr;
        nat = static_cast<u32>(nat_info.nat_type);
    }
    // Fallback order is the NAT-mapped address, then the external IP, then the local address. For
    // example, a failed NAT query with no external IP reports mapped equal to local and natStatus
    // 0.
    if (mapped == 0) {
        mapped = facts.GetExternalIp() != 0 ? facts.GetExternalIp() : local;
    }
    WriteNetInfo(info, local, mapped, nat);
    LOG_INFO(kSigLog, "localAddr={:#x} mappedAddr={:#x} natStatus={}", local, mapped, nat);
    return 0;
}

s32 sceNpSignalingGetPeerNetInfo(s32 ctx_id, const OrbisNpId* peer, s32* request_id) {
    OrbisNpId peer_id{};
    if (const s32 rc = CheckNpIdArguments(peer, request_id, &peer_id); rc != 0) {
        return rc;
    }
    // The normalized peer is only validated. The staged request depends on ctx_id alone.
    SignalingMutexGuard guard;
    if (!IsContextValidLocked(ctx_id)) {
        return kErrContextNotFound;
    }
    *request_id = static_cast<s32>(StagePeerNetInfoResultLocked(ctx_id));
    LOG_INFO(kSigLog, "ctxId={} reqId={:#x}", ctx_id, static_cast<u32>(*request_id));
    return 0;
}

s32 sceNpSignalingGetPeerNetInfoA(s32 ctx_id, const void* peer, s32* request_id) {
    SignalingMutexGuard guard;
    if (const s32 rc = CheckAccountContextLocked(ctx_id, peer, request_id); rc != 0) {
        return rc;
    }
    *request_id = static_cast<s32>(StagePeerNetInfoResultLocked(ctx_id));
    LOG_INFO(kSigLog, "ctxId={} reqId={:#x}", ctx_id, static_cast<u32>(*request_id));
    return 0;
}

s32 sceNpSignalingCancelPeerNetInfo(s32 ctx_id, s32 request_id) {
    SignalingMutexGuard guard;
    if (!InitializedLocked()) {
        return kErrNotInitialized;
    }
    if (!IsContextValidLocked(ctx_id)) {
        return kErrContextNotFound;
    }
    // A request id unknown to this context is reported as kErrRequestNotFound.
    if (!DropPeerNetInfoResultLocked(ctx_id, request_id)) {
        return kErrRequestNotFound;
    }
    LOG_INFO(kSigLog, "ctxId={} reqOrConnId={:#x}", ctx_id, static_cast<u32>(request_id));
    return 0;
}

s32 sceNpSignalingGetPeerNetInfoResult(s32 ctx_id, s32 request_id, OrbisNpSignalingNetInfo* info) {
    SignalingMutexGuard guard;
    if (!InitializedLocked()) {
        return kErrNotInitialized;
    }
    if (info == nullptr) {
        return kErrInvalidArgument;
    }
    if (!IsContextValidLocked(ctx_id)) {
        return kErrContextNotFound;
    }
    // The size is checked only after the context, so a bad size on an unknown context gives
    // kErrContextNotFound.
    if (info->size != sizeof(OrbisNpSignalingNetInfo)) {
        return kErrInvalidArgument;
    }
    PeerNetInfoResult result{};
    if (!TakePeerNetInfoResultLocked(ctx_id, request_id, &result)) {
        return kErrResultNotFound;
    }
    // localAddr is written as 0. Only the mapped address and NAT status come from the staged
    // result.
    WriteNetInfo(info, 0, result.mappedAddr, result.natStatus);
    LOG_INFO(kSigLog, "ctxId={} connId={:#x} ext={:#x}", ctx_id, static_cast<u32>(request_id),
             result.mappedAddr);
    return 0;
}

s32 sceNpSignalingGetMemoryInfo(OrbisNpSignalingMemoryInfo* info) {
    // g_initialized is read without the lock here.
    if (!g_initialized) {
        return kErrNotInitialized;
    }
    if (info == nullptr) {
        return kErrInvalidArgument;
    }
    // Fixed figures are reported whatever pool_size Initialize was given.
    info->totalMemSize = 0;
    info->currentMemUsage = 0;
    info->maxMemUsage = 131072;
    return 0;
}

s32 sceNpSignalingGetConnectionStatistics(OrbisNpSignalingConnectionStatistics* stats) {
    // The initialization check is unlocked; the four counters are then read together under the
    // lock, so they form one snapshot.
    if (!g_initialized) {
        return kErrNotInitialized;
    }
    if (stats == nullptr) {
        return kErrInvalidArgument;
    }
    SignalingMutexGuard guard;
    SnapshotConnectionStatisticsLocked(&stats->peak, &stats->total, &stats->pending,
                                       &stats->active);
    return 0;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
// Each entry of the included list expands to one AddSymbol call. Every listed export is registered
// under its nid as part of libSceNpSignaling.
#define NP_SIGNALING_EXPORT(name, nid)                                                             \
    sym->AddSymbol(nid, "libSceNpSignaling", "libSceNpSignaling", 0,                               \
                   reinterpret_cast<const void*>(&name));
#include "core/libraries/np/np_signaling_exports.inc"
#undef NP_SIGNALING_EXPORT
}

} // namespace Libraries::Np::NpSignaling
