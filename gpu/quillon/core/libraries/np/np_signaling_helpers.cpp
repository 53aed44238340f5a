// The signaling library's runtime: the dispatch, receive and ping threads, the callout
// timers of each connection, the memory pool and the socket probe of start-up.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "core/libraries/network/net.h"
#include "core/libraries/np/np_signaling_internal.h"
#include "core/libraries/np/np_signaling_transport.h"
#include "gpu/shim/vtnet/vtnet_glue.h"

namespace Libraries::Np::NpSignaling {

// Context for the connection timers. Arming is skipped while g_callout_ctx_active is false, even
// in manual-timer mode, and StopTimerLocked then skips the callout call.
NpCommon::OrbisNpCalloutContext g_callout_ctx{};
std::atomic<bool> g_callout_ctx_active{false};

namespace {

// A null handle means the thread is not running. CreateThread leaves a non-null handle alone, and
// JoinThread nulls it again.
void* g_dispatch_thread = nullptr;
void* g_receive_thread = nullptr;
void* g_ping_thread = nullptr;
std::atomic<bool> g_receive_stop{false};
std::atomic<bool> g_ping_stop{false};
// Paired with g_ping_cv so that StopPingThread can cut short the ping thread's sleep between
// passes.
std::mutex g_ping_mutex;
std::condition_variable g_ping_cv;
// The number of threads created minus the number joined, read by tests through RunningThreads.
std::atomic<int> g_threads_running{0};

std::mutex g_dispatch_mutex;
std::condition_variable g_dispatch_cv;
// Ordered by due time. A multimap keeps entries with equal keys in insertion order, so callbacks
// staged with the same timestamp run first in, first out.
std::multimap<std::chrono::steady_clock::time_point, QueuedDispatch> g_dispatch_queue;
// Set by DiscardDispatchQueue. While it is set, staging is refused and the dispatch loop exits;
// each start clears it again.
bool g_dispatch_stop = false;

// True on the dispatch thread and during any Invoke, so OnDispatchThread can tell whether the
// caller runs inside a game callback.
thread_local bool t_on_dispatch = false;

std::atomic<bool> g_manual_threads{false};
std::atomic<bool> g_manual_timers{false};

// Manual timers of the tests: (entry, due, handler, arg) in arming order.
struct ManualTimer {
    NpCommon::OrbisNpCalloutEntry* entry;
    s64 due;
    NpCommon::NpCalloutHandler handler;
    u64 arg;
    u64 seq;
};
std::mutex g_manual_mutex;
std::vector<ManualTimer> g_manual_list;
u64 g_manual_seq = 0;

// In manual mode, any pending timer for the same entry is removed first, so each entry has at most
// one timer, due at NowUs plus the delay. Otherwise the handler pointer travels to the callout as
// a u64.
void StartTimerLocked(NpCommon::OrbisNpCalloutEntry& entry, s64 delay_us,
                      NpCommon::NpCalloutHandler handler, u64 arg) {
    if (g_manual_timers.load()) {
        std::scoped_lock lock{g_manual_mutex};
        std::erase_if(g_manual_list, [&](const ManualTimer& t) { return t.entry == &entry; });
        g_manual_list.push_back({&entry, NowUs() + delay_us, handler, arg, ++g_manual_seq});
        return;
    }
    NpCommon::sceNpCalloutStartOnCtx64(&g_callout_ctx, &entry, delay_us,
                                       reinterpret_cast<u64>(handler), arg);
}

// ---- Threads -------------------------------------------------------------------------

// Takes the first due entry, waiting as the dispatch loop does; false when none was
// taken this pass. Called with the dispatch mutex held through `lock`.
bool TakeDispatch(std::unique_lock<std::mutex>& lock, QueuedDispatch& out, bool wait) {
    // When the head entry is not yet due, a waiting caller sleeps until its time or a notify, but
    // still returns false, so the loop rechecks the stop flag and pending activations before
    // taking anything. An empty queue waits at most 1 second. With wait false it never blocks.
    if (!g_dispatch_queue.empty()) {
        auto first = g_dispatch_queue.begin();
        if (first->first > std::chrono::steady_clock::now()) {
            if (wait) {
                g_dispatch_cv.wait_until(lock, first->first);
            }
            return false;
        }
        out = first->second;
        g_dispatch_queue.erase(first);
        return true;
    }
    if (wait) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        g_dispatch_cv.wait_until(lock, deadline,
                                 [] { return g_dispatch_stop || !g_dispatch_queue.empty(); });
    }
    return false;
}

// The previous flag is saved and restored, so a call from DispatchPending on a test thread counts
// as dispatch only while the handler runs.
void Invoke(const QueuedDispatch& d) {
    if (d.handler == nullptr) {
        return;
    }
    LOG_INFO(kSigLog, "t={} ctxId={} connId={} event={}({}) delay={}ms", NowMs(), d.ctxId, d.connId,
             d.event, SignalingEventName(static_cast<u32>(d.event)), d.delayMs);
    LOG_DEBUG(kSigLog,
              "INVOKE signaling_cb={} ctxId={} connId={} event={}({}) errorCode={:#x} "
              "arg={}",
              reinterpret_cast<const void*>(d.handler), d.ctxId, d.connId, d.event,
              SignalingEventName(static_cast<u32>(d.event)), static_cast<u32>(d.errorCode), d.arg);
    const bool was = t_on_dispatch;
    t_on_dispatch = true;
    d.handler(static_cast<u32>(d.ctxId), static_cast<u32>(d.connId), d.event, d.errorCode, d.arg);
    t_on_dispatch = was;
}

// Pending activations are processed once before the loop and again after every pass, always with
// the dispatch mutex released.
void* DispatchThreadFunc(void*) {
    t_on_dispatch = true;
    ProcessPendingActivations();
    std::unique_lock lock{g_dispatch_mutex};
    while (!g_dispatch_stop) {
        QueuedDispatch d;
        const bool taken = TakeDispatch(lock, d, true);
        // The handler runs without the dispatch mutex, because a handler that stages another
        // callback takes that mutex in StageBasicCallbackLocked and would otherwise deadlock.
        lock.unlock();
        if (taken) {
            Invoke(d);
        }
        ProcessPendingActivations();
        lock.lock();
    }
    return nullptr;
}

// The thread sleeps 5 ms only when a pass found nothing on the signaling socket, so a burst of
// datagrams is read back to back.
void* ReceiveThreadFunc(void*) {
    while (!g_receive_stop.load(std::memory_order_acquire)) {
        if (!ReceivePass()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return nullptr;
}

void* PingThreadFunc(void*) {
    while (!g_ping_stop.load(std::memory_order_acquire)) {
        // PingPass returns the next interval, 500 ms or 5000 ms.
        const u32 sleep_ms = PingPass();
        // A stop ends the sleep at once.
        std::unique_lock lock{g_ping_mutex};
        // StopPingThread sets the flag under this same mutex, so the flag cannot flip between the
        // predicate check and the wait, and the notify is not lost.
        g_ping_cv.wait_for(lock, std::chrono::milliseconds(sleep_ms),
                           [] { return g_ping_stop.load(std::memory_order_acquire); });
    }
    return nullptr;
}

void CreateThread(void*& handle, NpCommon::NpThreadEntry entry, s32 priority, u64 affinity,
                  u64 stack, const char* name) {
    // Starting twice is a no-op. On failure the handle stays null and the running count is not
    // raised.
    if (handle != nullptr) {
        return;
    }
    if (NpCommon::sceNpCreateThread(&handle, entry, nullptr, priority, stack, affinity, name) ==
        0) {
        g_threads_running.fetch_add(1);
    } else {
        handle = nullptr;
        LOG_ERROR(kSigLog, "thread {} could not be created", name);
    }
}

void JoinThread(void*& handle) {
    if (handle == nullptr) {
        return;
    }
    NpCommon::sceNpJoinThread(handle, nullptr);
    handle = nullptr;
    g_threads_running.fetch_sub(1);
}

void StartDispatchThread(s32 priority, u64 affinity, u64 stack) {
    std::scoped_lock lock{g_dispatch_mutex};
    // Cleared under the dispatch mutex before the thread exists, because a previous stop left it
    // true and the new loop would otherwise exit at once.
    g_dispatch_stop = false;
    CreateThread(g_dispatch_thread, &DispatchThreadFunc, priority, affinity, stack,
                 "SceNpSignalingMain");
}

void StartReceiveThread(s32 priority, u64 affinity, u64 stack) {
    g_receive_stop.store(false);
    CreateThread(g_receive_thread, &ReceiveThreadFunc, priority, affinity, stack,
                 "SceNpSignalingRecv");
}

void StartPingThread(s32 priority, u64 affinity, u64 stack) {
    g_ping_stop.store(false);
    CreateThread(g_ping_thread, &PingThreadFunc, priority, affinity, stack, "SceNpSignalingPing");
}

void StopPingThread() {
    {
        std::scoped_lock lock{g_ping_mutex};
        g_ping_stop.store(true, std::memory_order_release);
    }
    g_ping_cv.notify_all();
    JoinThread(g_ping_thread);
}

void StopReceiveThread() {
    {
        SignalingMutexGuard guard;
        g_receive_stop.store(true, std::memory_order_release);
    }
    JoinThread(g_receive_thread);
}

// Callbacks still queued are dropped, not delivered. The notify wakes a loop that is waiting, so
// it can see the stop flag and return before the join.
void StopDispatchThread() {
    DiscardDispatchQueue();
    g_dispatch_cv.notify_all();
    JoinThread(g_dispatch_thread);
}

// No thread is created; tests drain the queue with DispatchPending.
void StartDispatchManual(s32, u64, u64) {
    std::scoped_lock lock{g_dispatch_mutex};
    g_dispatch_stop = false;
}

void StopDispatchManual() {
    DiscardDispatchQueue();
}

} // namespace

// ---- Timers --------------------------------------------------------------------------

void StopTimerLocked(NpCommon::OrbisNpCalloutEntry& entry, bool& armed) {
    // Always asked of the callout, whatever the flag says: a handler that fired while the
    // entry was being armed again must not leave a queued entry behind a cleared flag.
    if (g_manual_timers.load()) {
        std::scoped_lock lock{g_manual_mutex};
        std::erase_if(g_manual_list, [&](const ManualTimer& t) { return t.entry == &entry; });
    } else if (g_callout_ctx_active.load()) {
        u32 removed = 0;
        NpCommon::sceNpCalloutStopOnCtx(&g_callout_ctx, &entry, &removed);
    }
    // Cleared in every mode, including when the callout context is inactive and nothing was asked
    // of it.
    armed = false;
}

// Sets a 30 s (30,000,000 µs) deadline from now. Calling it again restarts the deadline rather
// than adding a second one. It does nothing without an active callout context or for an unknown
// id.
void ArmConnectTimeoutLocked(s32 conn_id) {
    if (!g_callout_ctx_active.load()) {
        return;
    }
    ConnectionInfo* conn = FindConnectionLocked(conn_id);
    if (conn == nullptr) {
        return;
    }
    StopTimerLocked(conn->timeoutEntry, conn->timeoutArmed);
    StartTimerLocked(conn->timeoutEntry, 30'000'000, &TimeoutCalloutHandler,
                     static_cast<u64>(conn_id));
    conn->timeoutArmed = true;
}

// Uses the same timeoutEntry as the connect timeout, so arming the 60 s linger replaces any
// pending connect deadline.
void ArmLingerTimeoutLocked(ConnectionInfo& conn) {
    if (!g_callout_ctx_active.load()) {
        return;
    }
    StopTimerLocked(conn.timeoutEntry, conn.timeoutArmed);
    StartTimerLocked(conn.timeoutEntry, 60'000'000, &TimeoutCalloutHandler,
                     static_cast<u64>(conn.id));
    conn.timeoutArmed = true;
}

void ClearLingerAndTimeoutLocked(s32 conn_id) {
    ConnectionInfo* conn = FindConnectionLocked(conn_id);
    if (conn == nullptr) {
        return;
    }
    conn->lingering = false;
    StopTimerLocked(conn->timeoutEntry, conn->timeoutArmed);
}

void ArmStepCalloutLocked(ConnectionInfo& conn, s64 delay_us) {
    if (!g_callout_ctx_active.load()) {
        return;
    }
    StopTimerLocked(conn.stepEntry, conn.stepArmed);
    StartTimerLocked(conn.stepEntry, delay_us, &StepCalloutHandler, static_cast<u64>(conn.id));
    conn.stepArmed = true;
}

// A timeout that reaches an established, non-lingering connection is stale and is ignored.
// Otherwise the connection closes with kErrTimedOut after the guard is released.
void TimeoutCalloutHandler(u64 arg) {
    const s32 conn_id = static_cast<s32>(arg);
    {
        SignalingMutexGuard guard;
        ConnectionInfo* conn = FindConnectionLocked(conn_id);
        if (conn == nullptr) {
            return;
        }
        conn->timeoutArmed = false;
        if (conn->handshakeState == kStateEstablished && !conn->lingering) {
            return;
        }
    }
    CloseConnectionAndDispatchDead(conn_id, kErrTimedOut);
}

void StepCalloutHandler(u64 arg) {
    const s32 conn_id = static_cast<s32>(arg);
    bool close = false;
    {
        SignalingMutexGuard guard;
        ConnectionInfo* conn = FindConnectionLocked(conn_id);
        if (conn == nullptr) {
            return;
        }
        conn->stepArmed = false;
        // Each handshake state resends its packet every 500 ms until the state changes: sending
        // offer resends the offer, offer received resends the answer, and confirming resends the
        // confirm.
        switch (conn->handshakeState) {
        case kStateSendingOffer:
        case kStateOfferReceived:
        case kStateConfirming: {
            const u8 kind = conn->handshakeState == kStateSendingOffer    ? kOffer
                            : conn->handshakeState == kStateOfferReceived ? kAnswer
                                                                          : kConfirm;
            SignalingHandshake h = MakeHandshakeLocked(*conn, kind);
            if (kind == kConfirm) {
                h.timestamp = static_cast<u64>(NowUs());
            }
            SendHandshakeLocked(*conn, h);
            ArmStepCalloutLocked(*conn, 500'000);
            break;
        }
        // An established connection sends a confirm keepalive every 45 s. A lingering one, or one
        // without a peer address, is neither pinged nor re-armed, so its step timer stops.
        case kStateEstablished:
            if (conn->lingering || conn->peerAddr == 0 || conn->peerPort == 0) {
                break;
            }
            // lastHeardUs of 0 means nothing has been heard yet and never closes. For example, if
            // the peer was last heard at 10 s and the step fires at 75 s, 65 s ≥ 60 s and the
            // connection closes.
            if (conn->lastHeardUs != 0 && NowUs() - conn->lastHeardUs >= 60'000'000) {
                close = true;
                break;
            }
            {
                SignalingHandshake h = MakeHandshakeLocked(*conn, kConfirm);
                h.timestamp = static_cast<u64>(NowUs());
                SendHandshakeLocked(*conn, h);
            }
            ArmStepCalloutLocked(*conn, 45'000'000);
            break;
        default:
            break;
        }
    }
    // The close happens after the guard is released, like in TimeoutCalloutHandler.
    if (close) {
        CloseConnectionAndDispatchDead(conn_id, kErrTimedOut);
    }
}

// ---- Dispatch queue ------------------------------------------------------------------

void StageBasicCallbackLocked(const NpSignalingContext& ctx, s32 ctx_id, s32 conn_id, s32 event,
                              s32 error_code) {
    if (ctx.handler == nullptr) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    {
        std::scoped_lock lock{g_dispatch_mutex};
        if (g_dispatch_stop) {
            return;
        }
        g_dispatch_queue.emplace(
            now, QueuedDispatch{now, 0, ctx_id, conn_id, event, error_code, ctx.handler, ctx.arg});
    }
    g_dispatch_cv.notify_all();
}

void NotifyDispatch() {
    g_dispatch_cv.notify_all();
}

void DiscardDispatchQueue() {
    std::scoped_lock lock{g_dispatch_mutex};
    g_dispatch_stop = true;
    g_dispatch_queue.clear();
}

bool OnDispatchThread() {
    return t_on_dispatch;
}

// ---- Receive and ping passes ---------------------------------------------------------

bool ReceivePass() {
    u8 buffer[256];
    u32 addr = 0;
    u16 port = 0;
    for (;;) {
        const s32 n = Stubs::ControlRecvFrom(buffer, sizeof(buffer), &addr, &port);
        if (n < 1) {
            break;
        }
        if (n == static_cast<s32>(kControlSize) && std::memcmp(buffer, kMagic, 4) == 0 &&
            buffer[4] == kTypeControl) {
            SignalingControl c;
            std::memcpy(&c, buffer, sizeof(c));
            HandleControlPacket(addr, port, c);
        } else {
            LOG_WARNING(kSigLog, "ReceiveThread: bad control packet (size={})", n);
        }
    }
    const s32 n = Stubs::SignalingRecvFrom(buffer, sizeof(buffer), &addr, &port);
    if (n < 1) {
        return false;
    }
    // The size alone identifies the server's echo, checked before the magic, so this packet needs
    // no prefix.
    if (n == static_cast<s32>(kStunEchoSize)) {
        HandleStunEcho(addr, port, buffer);
        return true;
    }
    LOG_DEBUG(kSigLog,
              "ReceiveThread DATA from {:#x}:{} size={} b0-4={:02x},{:02x},{:02x},{:02x},{:02x}",
              addr, port, n, buffer[0], n > 1 ? buffer[1] : 0, n > 2 ? buffer[2] : 0,
              n > 3 ? buffer[3] : 0, n > 4 ? buffer[4] : 0);
    // Every other datagram must start with the 4-byte magic, and byte 4 carries the type. Each
    // type is accepted only at its exact struct size before it is copied into that struct.
    if (n > 4 && std::memcmp(buffer, kMagic, 4) == 0) {
        const u8 type = buffer[4];
        if ((type == kTypeEchoRequest || type == kTypeEchoReply) &&
            n == static_cast<s32>(kEchoSize)) {
            SignalingEcho e;
            std::memcpy(&e, buffer, sizeof(e));
            if (type == kTypeEchoRequest) {
                HandleEchoRequest(addr, port, e);
            } else {
                HandleEchoReply(e);
            }
        } else if (type == kTypeHandshake && n == static_cast<s32>(kHandshakeSize)) {
            SignalingHandshake h;
            std::memcpy(&h, buffer, sizeof(h));
            HandleHandshakePacket(addr, port, h);
        } else {
            LOG_WARNING(kSigLog, "ReceiveThread: unexpected QUIL packet type={} size={}", type, n);
        }
    } else {
        LOG_WARNING(kSigLog, "ReceiveThread: dropping non-QUIL packet (size={})", n);
    }
    return true;
}

// The snapshot of active contexts is taken under the guard, so no sends happen while it is held. A
// context counts as answered once its STUN external address is non-zero.
u32 PingPass() {
    if (!Stubs::EnsureTransport()) {
        // A missing transport retries in 500 ms.
        return 500;
    }
    struct Entry {
        s32 id;
        OrbisNpOnlineId online;
        bool answered;
    };
    std::vector<Entry> snapshot;
    {
        SignalingMutexGuard guard;
        for (const auto& [id, ctx] : g_contexts) {
            if (ctx.active) {
                snapshot.push_back({id, ctx.ownerOnlineId,
                                    ctx.stunExternalAddr.load(std::memory_order_relaxed) != 0});
            }
        }
    }
    const u32 server = Stubs::MmServerAddr();
    const u16 port = Stubs::MmServerUdpPort();
    if (Stubs::Matching2Enabled() && server != 0 && port != 0) {
        for (const Entry& e : snapshot) {
            // Byte 0 is set to 1 and the rest starts at zero. Bytes 1 to 16 carry the online id
            // and bytes 17 to 20 the advertised address.
            u8 ping[kStunPingSize] = {1};
            std::memcpy(ping + 1, e.online.data, 16);
            const u32 local = Stubs::AdvertisedAddr();
            std::memcpy(ping + 17, &local, 4);
            Stubs::SignalingSendTo(ping, sizeof(ping), server, port);
        }
    }
    SendEchoPings();
    const bool waiting =
        std::any_of(snapshot.begin(), snapshot.end(), [](const Entry& e) { return !e.answered; });
    // The result is 500 ms while any active context still lacks an external address, else 5000 ms,
    // which includes the case of no active contexts.
    return waiting ? 500 : 5000;
}

// ---- Runtime hooks and start-up helpers ----------------------------------------------

namespace Helpers {

SignalingRuntimeHooks g_runtime_hooks{};
bool g_runtime_hooks_registered = false;

namespace {
Testing::RuntimeArgs g_last_args;
bool g_signaling_heap_initialized = false;
void* g_signaling_heap_base = nullptr;
u64 g_signaling_heap_size = 0;
} // namespace

// This always writes 0 and succeeds.
s32 CheckInitializeAppType(u32* out) {
    if (out != nullptr) {
        *out = 0;
    }
    return 0;
}

// The size is rounded up to a multiple of 16 KiB: 20000 becomes 32768, and 16384 stays 16384. A
// failed map returns the kernel result unchanged and leaves the heap uninitialized, so a later
// call can try again.
s32 InitSignalingHeap(s64 pool_size) {
    LOG_DEBUG(kSigLog, "pool_size={}", pool_size);
    if (pool_size <= 0 || g_signaling_heap_initialized) {
        return kErrPoolInvalid;
    }
    const u64 size = (static_cast<u64>(pool_size) + 16383u) & ~u64{16383u};
    void* base = nullptr;
    const s32 result =
        Libraries::Kernel::sceKernelMapNamedFlexibleMemory(&base, size, 3, 0, "SceNpSignaling");
    if (result != 0) {
        return result;
    }
    g_signaling_heap_base = base;
    g_signaling_heap_size = size;
    g_last_args.pool = size;
    g_signaling_heap_initialized = true;
    return 0;
}

void ShutdownSignalingHeap() {
    if (!g_signaling_heap_initialized) {
        return;
    }
    g_signaling_heap_initialized = false;
    if (g_signaling_heap_base != nullptr) {
        Libraries::Kernel::sceKernelMunmap(g_signaling_heap_base, g_signaling_heap_size);
        g_signaling_heap_base = nullptr;
        g_signaling_heap_size = 0;
    }
}

bool SignalingHeapPresent() {
    return g_signaling_heap_initialized;
}

s32 CheckAppType() {
    LOG_DEBUG(kSigLog, "SetAppTypeMarker: marker={:#x}", 0x245a);
    return 0;
}

// The mask passes through u32 so that a negative mask is not sign-extended; -1 becomes 0xFFFFFFFF.
// Dispatch, receive and ping start in that order, and null hooks are skipped, so in manual mode
// only the dispatch hook runs.
s32 StartMainRuntime(s32 priority, s32 affinity_mask, s64 stack_size) {
    LOG_DEBUG(kSigLog, "thread_priority={} cpu_affinity_mask={} thread_stack_size={}", priority,
              affinity_mask, stack_size);
    if (!g_runtime_hooks_registered) {
        return kErrRuntimeNotRegistered;
    }
    const u64 affinity = static_cast<u64>(static_cast<u32>(affinity_mask));
    const u64 stack = static_cast<u64>(stack_size);
    g_last_args.priority = priority;
    g_last_args.stack = stack;
    if (g_runtime_hooks.startDispatch) {
        g_runtime_hooks.startDispatch(priority, affinity, stack);
    }
    if (g_runtime_hooks.startReceive) {
        g_runtime_hooks.startReceive(priority, affinity, stack);
    }
    if (g_runtime_hooks.startPing) {
        g_runtime_hooks.startPing(priority, affinity, stack);
    }
    return 0;
}

// This only probes the network stack: it opens a socket, runs the ioctl and closes the socket. The
// result is the ioctl's, or the negative socket error; priority and mask are only logged.
s32 StartEchoRuntime(s32 priority, s32 affinity_mask) {
    LOG_DEBUG(kSigLog, "thread_priority={} cpu_affinity_mask={}", priority, affinity_mask);
    const s32 socket = Libraries::Net::sceNetSocket("SceNpSignalingIoctl", 2, 6, 0);
    if (socket < 0) {
        return socket;
    }
    const s32 result = Libraries::Net::sceNetIoctl();
    Libraries::Net::sceNetSocketClose(socket);
    return result;
}

// The threads stop in the reverse of their start order, so the dispatch thread, which discards the
// queued callbacks, stops last.
void ShutdownRuntime() {
    if (!g_runtime_hooks_registered) {
        return;
    }
    if (g_runtime_hooks.stopPing) {
        g_runtime_hooks.stopPing();
    }
    if (g_runtime_hooks.stopReceive) {
        g_runtime_hooks.stopReceive();
    }
    if (g_runtime_hooks.stopDispatch) {
        g_runtime_hooks.stopDispatch();
    }
}

} // namespace Helpers

// g_manual_threads is read only here, so SetManualThreads must come before registration to take
// effect. The hook fields run start dispatch, start receive, start ping, stop ping, stop receive,
// stop dispatch.
void RegisterRuntimeHooks() {
    using Helpers::g_runtime_hooks;
    if (g_manual_threads.load()) {
        g_runtime_hooks = {&StartDispatchManual, nullptr, nullptr, nullptr, nullptr,
                           &StopDispatchManual};
    } else {
        g_runtime_hooks = {&StartDispatchThread, &StartReceiveThread, &StartPingThread,
                           &StopPingThread,      &StopReceiveThread,  &StopDispatchThread};
    }
    Helpers::g_runtime_hooks_registered = true;
}

// ---- Test seams ----------------------------------------------------------------------

void Testing::SetManualThreads(bool manual) {
    g_manual_threads.store(manual);
}

// Any pending manual timers are dropped in either direction.
void Testing::SetManualTimers(bool manual) {
    g_manual_timers.store(manual);
    std::scoped_lock lock{g_manual_mutex};
    g_manual_list.clear();
}

// One timer fires per loop: the earliest due, with ties broken by arming order. For example, with
// A due at 100 (seq 2), B due at 100 (seq 1) and now 150, B fires first. The lock is released
// before the handler runs, so a handler can re-arm, and a re-armed timer due at or before now
// fires in the same call.
void Testing::RunDueTimers(s64 now_us) {
    for (;;) {
        ManualTimer fire{};
        {
            std::scoped_lock lock{g_manual_mutex};
            auto best = g_manual_list.end();
            for (auto it = g_manual_list.begin(); it != g_manual_list.end(); ++it) {
                if (it->due <= now_us && (best == g_manual_list.end() || it->due < best->due ||
                                          (it->due == best->due && it->seq < best->seq))) {
                    best = it;
                }
            }
            if (best == g_manual_list.end()) {
                return;
            }
            fire = *best;
            g_manual_list.erase(best);
        }
        fire.handler(fire.arg);
    }
}

// This returns -1 when no manual timer is pending.
s64 Testing::NextTimerDue() {
    std::scoped_lock lock{g_manual_mutex};
    s64 due = -1;
    for (const ManualTimer& t : g_manual_list) {
        if (due < 0 || t.due < due) {
            due = t.due;
        }
    }
    return due;
}

// Entries are taken without waiting, so callbacks due later stay queued. Activations then run
// flagged as dispatch, as they would on the thread.
void Testing::DispatchPending() {
    for (;;) {
        QueuedDispatch d;
        bool taken = false;
        {
            std::unique_lock lock{g_dispatch_mutex};
            taken = TakeDispatch(lock, d, false);
        }
        if (!taken) {
            break;
        }
        Invoke(d);
    }
    const bool was = t_on_dispatch;
    t_on_dispatch = true;
    ProcessPendingActivations();
    t_on_dispatch = was;
}

int Testing::RunningThreads() {
    return g_threads_running.load();
}

Testing::RuntimeArgs Testing::LastRuntimeArgs() {
    return Helpers::g_last_args;
}

} // namespace Libraries::Np::NpSignaling
