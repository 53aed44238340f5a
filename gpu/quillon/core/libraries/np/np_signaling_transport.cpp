/*
 * Keeps the transport callbacks, a peer resolver and matchmaking settings that signaling code
 * reaches only through these free functions. Hook tables and the resolver are swapped whole under
 * one mutex, and each wrapper calls the copied hook, returning -1, false or 0 when it is unset.
 * The Matching2 flag and matchmaking server endpoint live in atomics, so reading them takes no
 * lock.
 */
#include "core/libraries/np/np_signaling_transport.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace Libraries::Np::NpSignaling::Stubs {
namespace {

// The slots change only when matchmaking attaches or detaches, while the signaling
// threads keep calling them: each call copies the slot it needs under the lock and calls
// it outside, so a swap never tears a table and never waits for a send.
std::mutex g_lock;
TransportHooks g_transport;
std::shared_ptr<const PeerResolver> g_peer_resolver;
std::atomic<bool> g_matching2_enabled{false};
std::atomic<u64> g_mm_server{0}; // address in the low 32 bits, port above

template <typename Slot>
Slot Read(Slot TransportHooks::*slot) {
    std::scoped_lock lock{g_lock};
    return g_transport.*slot;
}

} // namespace

void SetTransportHooks(const TransportHooks& hooks) {
    std::scoped_lock lock{g_lock};
    g_transport = hooks;
}

TransportHooks GetTransportHooks() {
    std::scoped_lock lock{g_lock};
    return g_transport;
}

s32 SignalingSendTo(const void* data, u32 size, u32 addr, u16 port) {
    const auto fn = Read(&TransportHooks::signalingSendTo);
    // Returns -1 when no send hook is installed.
    return fn ? fn(data, size, addr, port) : -1;
}

s32 SignalingRecvFrom(void* buf, u32 capacity, u32* addr, u16* port) {
    const auto fn = Read(&TransportHooks::signalingRecvFrom);
    return fn ? fn(buf, capacity, addr, port) : -1;
}

s32 ControlSendTo(const void* data, u32 size, u32 addr, u16 port) {
    const auto fn = Read(&TransportHooks::controlSendTo);
    return fn ? fn(data, size, addr, port) : -1;
}

s32 ControlRecvFrom(void* buf, u32 capacity, u32* addr, u16* port) {
    const auto fn = Read(&TransportHooks::controlRecvFrom);
    return fn ? fn(buf, capacity, addr, port) : -1;
}

bool TransportIsReady() {
    const auto fn = Read(&TransportHooks::isReady);
    return fn ? fn() : false;
}

u16 ConfiguredPort() {
    const auto fn = Read(&TransportHooks::configuredPort);
    return fn ? fn() : 0;
}

u32 AdvertisedAddr() {
    const auto fn = Read(&TransportHooks::advertisedAddr);
    return fn ? fn() : 0;
}

// ensureTransport wins when set; otherwise readiness falls back to isReady, and with neither hook
// it reports false.
bool EnsureTransport() {
    const TransportHooks hooks = GetTransportHooks();
    if (hooks.ensureTransport) {
        return hooks.ensureTransport();
    }
    return hooks.isReady ? hooks.isReady() : false;
}

void SetPeerResolver(PeerResolver resolver) {
    // An empty resolver is stored as null so ResolvePeer returns false; the allocation happens
    // before taking the lock.
    auto shared = resolver ? std::make_shared<const PeerResolver>(std::move(resolver)) : nullptr;
    std::scoped_lock lock{g_lock};
    g_peer_resolver = std::move(shared);
}

bool ResolvePeer(std::string_view online_id, u32* addr, u16* port) {
    std::shared_ptr<const PeerResolver> resolver;
    {
        std::scoped_lock lock{g_lock};
        // Holding a copy of the shared_ptr keeps the resolver alive even if SetPeerResolver
        // replaces it mid-call.
        resolver = g_peer_resolver;
    }
    return resolver ? (*resolver)(online_id, addr, port) : false;
}

void SetMatching2Enabled(bool enabled) {
    g_matching2_enabled.store(enabled, std::memory_order_release);
}

bool Matching2Enabled() {
    return g_matching2_enabled.load(std::memory_order_acquire);
}

void SetMmServerEndpoint(u32 addr, u16 port) {
    // Example: addr 0x0A000001, port 3658 (0xE4A) packs to 0x00000E4A0A000001.
    g_mm_server.store(u64{addr} | (u64{port} << 32), std::memory_order_release);
}

u32 MmServerAddr() {
    return static_cast<u32>(g_mm_server.load(std::memory_order_acquire));
}

u16 MmServerUdpPort() {
    // Shifting by 32 drops the address; the cast then keeps the 16 port bits.
    return static_cast<u16>(g_mm_server.load(std::memory_order_acquire) >> 32);
}

} // namespace Libraries::Np::NpSignaling::Stubs
