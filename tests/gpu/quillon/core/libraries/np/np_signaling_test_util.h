/*
 * Provides an in-memory network for the signaling tests. FakeNet keeps two inbound queues
 * (signaling and control) and a log of every send, and InstallFakeNet routes the library's
 * transport hooks and peer resolver into that one static instance. While delivery is on, a send
 * addressed to kHostAddr:kHostPort is also queued on the matching inbound queue, so the library
 * reads its own datagrams back. Recorder collects each callback event under its own mutex.
 * Handshake, Control and SentOf build and filter raw datagrams that start with the four magic
 * bytes, then a type byte and a kind byte.
 */
#pragma once

// Helpers of the signaling tests: an in-memory transport (one host endpoint whose sends
// to itself loop back, everything else recorded), a peer resolver over a name table, a
// recorder of the game's callback, and datagram builders.

#include <arpa/inet.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/libraries/np/np_signaling_internal.h"
#include "core/libraries/np/np_signaling_transport.h"

namespace sigtest {

namespace sig = Libraries::Np::NpSignaling;
using Libraries::Np::OrbisNpId;

// Returns the address in network byte order as inet_pton writes it; an unparsable string leaves it
// zero because the inet_pton result is not checked.
inline u32 Addr(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}
// Converts a host-order port to the network order used by every address/port pair in these
// helpers.
inline u16 Port(u16 host) {
    return htons(host);
}

// The fake host's own endpoint, both values in network order, which is what Send compares against
// to decide on loopback.
inline const u32 kHostAddr = Addr("127.0.0.1");
inline const u16 kHostPort = Port(9303);

// One logged or queued datagram: control selects the channel, and addr/port are the destination
// for a logged send and the source for queued input.
struct Datagram {
    bool control;
    u32 addr;
    u16 port;
    std::vector<u8> bytes;
};

/// The in-memory network of one host.
class FakeNet {
public:
    // Function-local static, so the capture-less hook lambdas can reach it; its state outlives a
    // test, which is why tests call Reset first.
    static FakeNet& Get() {
        static FakeNet net;
        return net;
    }
    void Reset() {
        std::scoped_lock lock{mutex};
        signaling_in.clear();
        control_in.clear();
        sent.clear();
        deliver = true;
        endpoints.clear();
    }
    void SetDeliver(bool on) {
        std::scoped_lock lock{mutex};
        deliver = on;
    }
    void SetEndpoint(const std::string& name, u32 addr, u16 port) {
        std::scoped_lock lock{mutex};
        endpoints[name] = {addr, port};
    }
    // Queues a datagram as if it arrived from addr:port, bypassing both the sent log and the
    // deliver flag.
    void Inject(bool control, u32 addr, u16 port, const void* data, std::size_t size) {
        std::scoped_lock lock{mutex};
        const auto* p = static_cast<const u8*>(data);
        (control ? control_in : signaling_in).push_back({control, addr, port, {p, p + size}});
    }
    std::vector<Datagram> Sent() {
        std::scoped_lock lock{mutex};
        return sent;
    }
    void ClearSent() {
        std::scoped_lock lock{mutex};
        sent.clear();
    }
    // Only the inbound queues count; the sent log is ignored.
    bool Idle() {
        std::scoped_lock lock{mutex};
        return signaling_in.empty() && control_in.empty();
    }

    // Every send is logged, and the full size is always returned, so a send never fails; only a
    // send to the host endpoint with delivery on is also queued, carrying the host endpoint as its
    // source.
    s32 Send(bool control, const void* data, u32 size, u32 addr, u16 port) {
        std::scoped_lock lock{mutex};
        const auto* p = static_cast<const u8*>(data);
        sent.push_back({control, addr, port, {p, p + size}});
        if (deliver && addr == kHostAddr && port == kHostPort) {
            (control ? control_in : signaling_in)
                .push_back({control, kHostAddr, kHostPort, {p, p + size}});
        }
        return static_cast<s32>(size);
    }
    // Pops the oldest datagram of the chosen queue and returns -1 when it is empty; a larger
    // datagram is truncated, e.g. 40 bytes into a 32-byte buffer returns 32 and the last 8 bytes
    // are lost.
    s32 Recv(bool control, void* buf, u32 capacity, u32* addr, u16* port) {
        std::scoped_lock lock{mutex};
        auto& queue = control ? control_in : signaling_in;
        if (queue.empty()) {
            return -1;
        }
        Datagram d = std::move(queue.front());
        queue.pop_front();
        const u32 n = std::min<u32>(capacity, static_cast<u32>(d.bytes.size()));
        std::memcpy(buf, d.bytes.data(), n);
        if (addr != nullptr) {
            *addr = d.addr;
        }
        if (port != nullptr) {
            *port = d.port;
        }
        return static_cast<s32>(n);
    }
    // Looks up a name registered with SetEndpoint; an unknown name returns false and leaves addr
    // and port untouched.
    bool Resolve(std::string_view name, u32* addr, u16* port) {
        std::scoped_lock lock{mutex};
        auto it = endpoints.find(std::string(name));
        if (it == endpoints.end()) {
            return false;
        }
        *addr = it->second.first;
        *port = it->second.second;
        return true;
    }

private:
    std::mutex mutex;
    std::deque<Datagram> signaling_in;
    std::deque<Datagram> control_in;
    std::vector<Datagram> sent;
    // When false, sends to the host endpoint are only logged, which models lost datagrams.
    bool deliver = true;
    // Name to (address, port), both in network order.
    std::map<std::string, std::pair<u32, u16>> endpoints;
};

// Every hook goes through FakeNet or a constant: the transport always reports ready and ensured,
// and it advertises the host address. configuredPort returns 9303 in host order, while kHostPort
// holds the same port in network order.
inline void InstallFakeNet() {
    namespace st = Libraries::Np::NpSignaling::Stubs;
    st::TransportHooks hooks;
    hooks.signalingSendTo = [](const void* d, u32 s, u32 a, u16 p) {
        return FakeNet::Get().Send(false, d, s, a, p);
    };
    hooks.signalingRecvFrom = [](void* b, u32 c, u32* a, u16* p) {
        return FakeNet::Get().Recv(false, b, c, a, p);
    };
    hooks.controlSendTo = [](const void* d, u32 s, u32 a, u16 p) {
        return FakeNet::Get().Send(true, d, s, a, p);
    };
    hooks.controlRecvFrom = [](void* b, u32 c, u32* a, u16* p) {
        return FakeNet::Get().Recv(true, b, c, a, p);
    };
    hooks.isReady = [] { return true; };
    hooks.configuredPort = [] { return static_cast<u16>(9303); };
    hooks.advertisedAddr = [] { return kHostAddr; };
    hooks.ensureTransport = [] { return true; };
    st::SetTransportHooks(hooks);
    st::SetPeerResolver([](std::string_view name, u32* addr, u16* port) {
        return FakeNet::Get().Resolve(name, addr, port);
    });
}

// One callback invocation; the defaulted == lets tests compare whole event lists.
struct Event {
    u32 ctx;
    u32 conn;
    s32 event;
    s32 error;
    bool operator==(const Event&) const = default;
};

/// Records the game's callback.
class Recorder {
public:
    static Recorder& Get() {
        static Recorder r;
        return r;
    }
    // Matches the handler signature, so it can be passed to context creation; the user argument is
    // ignored.
    static void Handler(u32 ctx, u32 conn, s32 event, s32 error, void* /*arg*/) {
        Get().Add({ctx, conn, event, error});
    }
    void Add(const Event& e) {
        std::scoped_lock lock{mutex};
        events.push_back(e);
    }
    std::vector<Event> Events() {
        std::scoped_lock lock{mutex};
        return events;
    }
    // Filters a snapshot from Events, so the lock is held only while the list is copied.
    std::vector<Event> Of(u32 ctx) {
        std::vector<Event> out;
        for (const Event& e : Events()) {
            if (e.ctx == ctx) {
                out.push_back(e);
            }
        }
        return out;
    }
    int Count(u32 ctx, s32 event) {
        int n = 0;
        for (const Event& e : Events()) {
            n += e.ctx == ctx && e.event == event ? 1 : 0;
        }
        return n;
    }
    void Clear() {
        std::scoped_lock lock{mutex};
        events.clear();
    }

private:
    std::mutex mutex;
    std::vector<Event> events;
};

inline OrbisNpId NpId(const char* name) {
    return Libraries::Np::MakeNpId(name);
}

// Zero-pads into the 16-byte field; a name of 16 or more characters fills the field with no
// terminator, and anything past 16 is cut.
inline void CopyName(char (&out)[16], const char* name) {
    std::memset(out, 0, 16);
    std::memcpy(out, name, std::min<std::size_t>(16, std::strlen(name)));
}

// The timestamp and the external address default to zero, which is what most handshake tests need.
inline sig::SignalingHandshake Handshake(u8 kind, const char* from, const char* to, s32 conn_id,
                                         u32 ext = 0, u64 timestamp = 0) {
    sig::SignalingHandshake h{};
    std::memcpy(h.magic, sig::kMagic, 4);
    h.type = sig::kTypeHandshake;
    h.kind = kind;
    CopyName(h.sender, from);
    CopyName(h.receiver, to);
    h.connId = conn_id;
    h.externalAddr = ext;
    h.timestamp = timestamp;
    return h;
}

// The external address and the reason default to zero.
inline sig::SignalingControl Control(u8 kind, const char* from, const char* to, s32 conn_id,
                                     u32 ext = 0, u16 reason = 0) {
    sig::SignalingControl c{};
    std::memcpy(c.magic, sig::kMagic, 4);
    c.type = sig::kTypeControl;
    c.kind = kind;
    CopyName(c.sender, from);
    CopyName(c.receiver, to);
    c.connId = conn_id;
    c.externalAddr = ext;
    c.reason = reason;
    return c;
}

/// The datagrams sent so far of one type (and kind, when not 0).
inline std::vector<Datagram> SentOf(u8 type, u8 kind = 0) {
    std::vector<Datagram> out;
    for (const Datagram& d : FakeNet::Get().Sent()) {
        // More than 5 bytes are required so that bytes[5] can be read; because kind 0 means any
        // kind, a kind whose value is 0 cannot be selected on its own.
        if (d.bytes.size() > 5 && std::memcmp(d.bytes.data(), sig::kMagic, 4) == 0 &&
            d.bytes[4] == type && (kind == 0 || d.bytes[5] == kind)) {
            out.push_back(d);
        }
    }
    return out;
}

} // namespace sigtest
