// Room members' peer contacts over the P2P transport's matchmaking channel.

#include "core/libraries/np/np_matching2/np_matching2_signaling.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include "common/log.h"
#include "core/libraries/network/p2p_sockets.h"
#include "core/libraries/np/np_signaling_transport.h"

namespace Libraries::Np::NpMatching2 {

namespace Stubs = Libraries::Np::NpSignaling::Stubs;

namespace {

// The four intervals below are in nanoseconds, matching io.now(): a STUN ping every 5 s, a
// handshake resend after 350 ms of silence, a dead peer after 10 s without a send, and at most one
// endpoint query or unresolved-endpoint warning per peer each second.
constexpr const char* kLog = "Lib.NpMatching2";
constexpr s64 kStunIntervalNs = 5'000'000'000;
constexpr s64 kResendNs = 350'000'000;
constexpr s64 kGiveUpNs = 10'000'000'000;
constexpr s64 kResolveIntervalNs = 1'000'000'000;

// Guards only the swap and lazy creation of g_io. Callers keep their own shared_ptr copy, so a
// table replaced mid-pass stays alive until that pass drops it.
std::mutex g_io_mutex;
std::shared_ptr<const Matching2PeerIo> g_io;

// Builds the default table on first use, so a pass or handshake that runs before any
// SetMatching2PeerIo call still has working send, receive and clock hooks.
std::shared_ptr<const Matching2PeerIo> Io() {
    std::lock_guard guard(g_io_mutex);
    if (!g_io) {
        g_io = std::make_shared<const Matching2PeerIo>(DefaultMatching2PeerIo());
    }
    return g_io;
}

// Start, stop and the running query serialize on this mutex. The loop itself polls only the atomic
// stop flag.
std::mutex g_matching2_thread_mutex;
std::thread g_matching2_thread;
std::atomic<bool> g_matching2_stop{false};
// Together these decide when the next STUN ping goes out. g_stun_ran forces a ping on the first
// pass whatever the clock reads, and after ResetMatching2StunTimer.
std::atomic<s64> g_last_stun_ns{0};
std::atomic<bool> g_stun_ran{false};

std::string OnlineIdToString(const OrbisNpOnlineId& id) {
    return std::string(OnlineIdText(id));
}

// Little-endian writers and readers for the handshake fields, so the byte order does not depend on
// the host. For example, PutLE16(p, 0x1234) stores 34 12, and GetLE16 reads those bytes back as
// 0x1234.
void PutLE16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
void PutLE64(u8* p, u64 v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<u8>(v >> (8 * i));
    }
}
u16 GetLE16(const u8* p) {
    return static_cast<u16>(p[0] | p[1] << 8);
}
// Walks from the last byte to the first and shifts each earlier byte in below it. Bytes 01 00 00
// 00 00 00 00 00 therefore give 1.
u64 GetLE64(const u8* p) {
    u64 v = 0;
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}

// Only the first character is checked, so an id counts as empty exactly when its text starts with
// the terminator.
bool OnlineIdEmpty(const OrbisNpOnlineId& id) {
    return id.data[0] == '\0';
}

/// The peer's endpoint from its record or from the member cache. Never asks the server:
/// that query blocks, so only the handshake thread makes it, outside every lock.
bool ResolvePeerEndpoint(const MemberCache& member, PeerInfo& peer) {
    // An endpoint already on the peer record wins. A member-cache endpoint is copied only when the
    // record lacks one, so addresses learned from datagrams are not overwritten.
    if (peer.addr != 0 && peer.port != 0) {
        return true;
    }
    if (member.addr != 0 && member.port != 0) {
        peer.addr = member.addr;
        peer.port = member.port;
        if (OnlineIdEmpty(peer.onlineId)) {
            peer.onlineId = member.npId.handle;
        }
        return true;
    }
    // Even when no endpoint is found, the online id is still filled in. The handshake pass needs
    // it to queue a server query for this peer.
    if (OnlineIdEmpty(peer.onlineId) && !OnlineIdEmpty(member.npId.handle)) {
        peer.onlineId = member.npId.handle;
    }
    return false;
}

// With the context's lock held.
void SendMatching2Handshake(ContextObject& ctx, const Matching2PeerIo& io, u64 roomId, u16 memberId,
                            u8 kind, u64 value) {
    // Returns quietly when the room or member is no longer cached, for example after the member
    // left between a datagram and this reply.
    const auto room = ctx.rooms.find(roomId);
    if (room == ctx.rooms.end()) {
        return;
    }
    const auto member = room->second.members.find(memberId);
    if (member == room->second.members.end()) {
        return;
    }
    // operator[] creates the peer record when absent, so a reply to an unseen member starts
    // tracking it.
    PeerInfo& peer = ctx.peers[memberId];
    peer.memberId = memberId;
    if (!ResolvePeerEndpoint(member->second, peer)) {
        // Retried on every pass: said once a second, not every 5 milliseconds.
        const s64 now = io.now();
        if (peer.lastWarnNs == 0 || now - static_cast<s64>(peer.lastWarnNs) >= kResolveIntervalNs) {
            peer.lastWarnNs = static_cast<u64>(now);
            LOG_WARNING(kLog, "Matching2 signaling: unresolved endpoint room={} member={}", roomId,
                        memberId);
        }
        return;
    }
    // Layout: magic in bytes 0-5 with the kind at 5, room at 6, sender member at 14, receiver at
    // 16, 16-byte online id at 18, advertised address at 34, configured port at 38 and the value
    // at 42. Bytes 40-41 stay zero. HandleDatagram reads the same offsets.
    u8 d[kHandshakeSize] = {};
    std::memcpy(d, "QUIL", 4);
    d[4] = 0x21;
    d[5] = kind;
    PutLE64(d + 6, roomId);
    PutLE16(d + 14, ctx.myMemberId);
    PutLE16(d + 16, memberId);
    std::memcpy(d + 18, ctx.onlineId.data, 16);
    // The address is copied in host memory order, while the port is converted with htons. The
    // receiver copies both back raw into peer.addr and peer.port, so the fields must keep this
    // order to match.
    const u32 advertised = io.advertisedAddr ? io.advertisedAddr() : 0;
    std::memcpy(d + 34, &advertised, 4);
    const u16 configured = htons(io.configuredPort ? io.configuredPort() : 0);
    std::memcpy(d + 38, &configured, 2);
    PutLE64(d + 42, value);
    // lastSendNs is stamped even when sendTo fails or is missing (-1). Only an unresolved
    // endpoint, which returned above, leaves it unchanged, and that unchanged stamp is what the
    // give-up check counts from.
    const s32 sent = io.sendTo ? io.sendTo(d, kHandshakeSize, peer.addr, peer.port) : -1;
    const s64 now = io.now();
    peer.lastSendNs = static_cast<u64>(now);
    // Only a kind-3 send starts the RTT clock. The matching kind-4 echo stops it in
    // HandleDatagram.
    if (kind == 3) {
        peer.pingSentNs = static_cast<u64>(now);
    }
    LOG_DEBUG(kLog, "handshake kind={} ctx={} room={} {}->{} to {:#x}:{} result={}", kind, ctx.id,
              roomId, ctx.myMemberId, memberId, peer.addr, ntohs(peer.port), sent);
}

// Caller holds ctx.lock. Member 0 and our own id are never marked, so no established event is
// queued for ourselves.
void MarkActiveLocked(ContextObject& ctx, u64 roomId, u16 memberId, u32 addr, u16 port) {
    if (memberId == 0 || memberId == ctx.myMemberId) {
        return;
    }
    PeerInfo& peer = ctx.peers[memberId];
    peer.memberId = memberId;
    // Zero address or port arguments keep what the record already has. HandleDatagram's kind-3
    // path passes the peer's own values back, so they are unchanged.
    if (addr != 0) {
        peer.addr = addr;
    }
    if (port != 0) {
        peer.port = port;
    }
    const bool was = peer.state == 2;
    peer.state = 2;
    peer.active = true;
    // establishedReported is never cleared in the code here, so a peer yields at most one
    // established event per record, even after a dead event and a new handshake.
    if (!was && !peer.establishedReported) {
        peer.establishedReported = true;
        QueueMatching2SignalingEvent(ctx, roomId, memberId, kEventSignalingEstablished, 0);
        LOG_INFO(kLog, "Matching2 signaling established: ctx={} room={} member={} addr={:#x}:{}",
                 ctx.id, roomId, memberId, peer.addr, ntohs(peer.port));
    }
}

// The caller has already checked the size and magic, so every offset read here lies inside the
// buffer. Processing stops at the first context that owns the room and receiver.
void HandleDatagram(const Matching2PeerIo& io, const u8* d, u32 srcAddr, u16 srcPort) {
    const u64 roomId = GetLE64(d + 6);
    const u16 sender = GetLE16(d + 14);
    const u16 receiver = GetLE16(d + 16);
    const u8 kind = d[5];
    const u64 value = GetLE64(d + 42);
    u32 dgAddr = 0;
    u16 dgPort = 0;
    std::memcpy(&dgAddr, d + 34, 4);
    std::memcpy(&dgPort, d + 38, 2);
    auto& manager = ContextManager::Instance();
    // Context ids 1 to 10 are probed. A null from Get means no context with that id.
    for (u16 id = 1; id <= 10; ++id) {
        ContextObject* ctx = manager.Get(id);
        if (ctx == nullptr) {
            continue;
        }
        std::lock_guard guard(ctx->lock);
        // Room 0 is never matched, so a context that is not in a room ignores every datagram, even
        // one carrying room 0.
        if (ctx->roomId != roomId || ctx->myMemberId != receiver || roomId == 0) {
            continue;
        }
        const auto room = ctx->rooms.find(roomId);
        if (room == ctx->rooms.end()) {
            continue;
        }
        // Returning rather than continuing means a datagram claiming to come from member 0 or from
        // ourselves is dropped, not offered to other contexts.
        if (sender == 0 || sender == ctx->myMemberId) {
            return;
        }
        // Only members of the room take part: a datagram naming anyone else is dropped.
        if (room->second.members.count(sender) == 0) {
            LOG_DEBUG(kLog, "handshake from member {} not in room {} dropped", sender, roomId);
            return;
        }
        PeerInfo& peer = ctx->peers[sender];
        peer.memberId = sender;
        // The observed source address beats the one the peer advertised, because NAT may rewrite
        // it. The advertised values serve only when recvFrom reported none.
        peer.addr = srcAddr != 0 ? srcAddr : dgAddr;
        peer.port = srcPort != 0 ? srcPort : dgPort;
        // An established peer stays established. Anything else becomes handshaking, so a datagram
        // from a dead peer revives it.
        peer.state = peer.state == 2 ? 2 : 1;
        peer.active = true;
        // The online id is taken from the datagram, and the terminator is forced so the 16 copied
        // bytes always end as a string.
        std::memcpy(peer.onlineId.data, d + 18, 16);
        peer.onlineId.term = 0;
        // Exchange: A sends 1, B answers 2; A marks answered and sends 3 with its tag; B echoes 4
        // with that tag and marks A active; A checks the tag, records RTT and marks B active.
        switch (kind) {
        case 1:
            SendMatching2Handshake(*ctx, io, roomId, sender, 2, 0);
            break;
        case 2:
            peer.answered = true;
            SendMatching2Handshake(*ctx, io, roomId, sender, 3, peer.handshakeTag);
            break;
        // The reply is sent before marking active, and the peer's address is re-read after the
        // send because the send path may have filled it from the member cache.
        case 3: {
            SendMatching2Handshake(*ctx, io, roomId, sender, 4, value);
            const PeerInfo& p = ctx->peers[sender];
            MarkActiveLocked(*ctx, roomId, sender, p.addr, p.port);
            break;
        }
        case 4:
            // A value of 0 is also accepted, as well as our own tag, so an echo carrying no tag
            // still completes the handshake.
            if (value == 0 || value == peer.handshakeTag) {
                if (peer.pingSentNs != 0) {
                    const s64 elapsed = io.now() - static_cast<s64>(peer.pingSentNs);
                    // Elapsed nanoseconds become microseconds, clamped to 0..0xFFFFFFFF. For
                    // example, 2,500,000 ns gives rttUs 2500.
                    const s64 us = std::max<s64>(0, elapsed / 1000);
                    peer.rttUs = static_cast<u32>(std::min<s64>(us, 0xFFFFFFFF));
                    peer.pingSentNs = 0;
                }
                MarkActiveLocked(*ctx, roomId, sender, peer.addr, peer.port);
            }
            break;
        default:
            break;
        }
        return;
    }
    LOG_DEBUG(kLog, "handshake for room={} member={} matches no context", roomId, receiver);
}

// Runs a pass about every 5 ms until StopMatching2HandshakeThread sets the flag. A stop therefore
// waits at most one pass plus one sleep.
void Matching2HandshakeThreadMain() {
    while (!g_matching2_stop.load()) {
        Matching2HandshakePass();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

// Wires the P2P matchmaking channel and the steady clock in. Tests replace this table through
// SetMatching2PeerIo.
Matching2PeerIo DefaultMatching2PeerIo() {
    Matching2PeerIo io;
    io.sendTo = &Libraries::Net::P2PMatching2SendTo;
    io.recvFrom = &Libraries::Net::P2PMatching2RecvFrom;
    io.advertisedAddr = &Libraries::Net::GetP2PAdvertisedAddr;
    io.configuredPort = &Libraries::Net::GetP2PConfiguredPort;
    io.ensureTransport = &Libraries::Net::EnsureP2PTransport;
    io.now = &SteadyNowNs;
    return io;
}

// The new table is allocated before taking the mutex, so the lock covers only the pointer swap.
void SetMatching2PeerIo(Matching2PeerIo io) {
    auto next = std::make_shared<const Matching2PeerIo>(std::move(io));
    std::lock_guard guard(g_io_mutex);
    g_io = std::move(next);
}

// The context is taken as const, yet its lock must be acquired, hence the cast. The id and online
// id are copied under the lock and the send runs without it.
bool SendMatching2StunPing(const ContextObject& constCtx) {
    auto& ctx = const_cast<ContextObject&>(constCtx);
    OrbisNpOnlineId online{};
    u16 id = 0;
    {
        std::lock_guard guard(ctx.lock);
        online = ctx.onlineId;
        id = ctx.id;
    }
    // No ping is sent for a context that is not started or has no online id, or when matchmaking
    // signaling is off. The server could not map an empty id to an endpoint.
    if (!Stubs::Matching2Enabled() || !ContextManager::Instance().IsStarted(id) ||
        OnlineIdEmpty(online)) {
        return false;
    }
    if (!Stubs::EnsureTransport()) {
        return false;
    }
    const u32 server = Stubs::MmServerAddr();
    const u16 port = Stubs::MmServerUdpPort();
    if (server == 0 || port == 0) {
        return false;
    }
    // Ping layout: byte 0 is 1, bytes 1-16 hold the online id, and bytes 17-20 the advertised
    // address in host memory order. The rest stays zero.
    u8 d[kStunPingSize] = {};
    d[0] = 1;
    std::memcpy(d + 1, online.data, 16);
    const u32 advertised = Stubs::AdvertisedAddr();
    std::memcpy(d + 17, &advertised, 4);
    const s32 sent = Stubs::SignalingSendTo(d, kStunPingSize, server, port);
    LOG_DEBUG(kLog, "stun ping ctx={} online_id={} server={:#x}:{} local={:#x} result={}", id,
              OnlineIdToString(online), server, ntohs(port), advertised, sent);
    // A short send counts as failure. The result is only returned, and the pass ignores it.
    return sent == static_cast<s32>(kStunPingSize);
}

// Starts or restarts the exchange for one member by sending kind 1. The handshake thread then
// resends and completes it.
void StartMatching2PeerHandshake(ContextObject& ctx, u64 roomId, u16 memberId) {
    // The table is fetched before ctx.lock, so g_io_mutex is never taken while a context lock is
    // held here.
    const auto io = Io();
    std::lock_guard guard(ctx.lock);
    const auto room = ctx.rooms.find(roomId);
    if (room == ctx.rooms.end() || memberId == 0 || memberId == ctx.myMemberId) {
        return;
    }
    const auto member = room->second.members.find(memberId);
    if (member == room->second.members.end()) {
        return;
    }
    if (io->ensureTransport) {
        io->ensureTransport();
    }
    PeerInfo& peer = ctx.peers[memberId];
    peer.memberId = memberId;
    // An established peer is left alone, so calling this again for every room member does not
    // disturb working links.
    if (peer.state == 2) {
        return;
    }
    ResolvePeerEndpoint(member->second, peer);
    peer.state = 1;
    peer.active = true;
    peer.answered = false;
    // The tag mixes the clock with the member id shifted by 16 and the context id shifted by 48.
    // For now=0x1000, member 3 and ctx 1 it is 0x0001000000031000. It is kept once set.
    if (peer.handshakeTag == 0) {
        peer.handshakeTag = static_cast<u64>(io->now()) ^ (static_cast<u64>(memberId) << 16) ^
                            (static_cast<u64>(ctx.id) << 48);
    }
    SendMatching2Handshake(ctx, *io, roomId, memberId, 1, 0);
}

// Member ids are copied under the lock and the lock is released before each
// StartMatching2PeerHandshake, which takes ctx.lock itself. Member 0 and ourselves are filtered
// there.
void StartMatching2SignalingForRoomPeers(ContextObject& ctx, u64 roomId) {
    std::vector<u16> ids;
    {
        std::lock_guard guard(ctx.lock);
        const auto room = ctx.rooms.find(roomId);
        if (room == ctx.rooms.end()) {
            return;
        }
        for (const auto& [id, member] : room->second.members) {
            ids.push_back(id);
        }
    }
    for (u16 id : ids) {
        StartMatching2PeerHandshake(ctx, roomId, id);
    }
}

// Every other cached member gets a dead event, including members that never had a peer record.
// Existing records are reset to state 0 so the pass stops resending to them.
void QueueMatching2DeadForRoomPeers(ContextObject& ctx, u64 roomId, s32 errorCode) {
    std::lock_guard guard(ctx.lock);
    const auto room = ctx.rooms.find(roomId);
    if (room == ctx.rooms.end()) {
        return;
    }
    for (const auto& [id, member] : room->second.members) {
        if (id == 0 || id == ctx.myMemberId) {
            continue;
        }
        if (auto peer = ctx.peers.find(id); peer != ctx.peers.end()) {
            peer->second.state = 0;
            peer->second.active = false;
            peer->second.answered = false;
        }
        QueueMatching2SignalingEvent(ctx, roomId, id, kEventSignalingDead, errorCode);
        LOG_INFO(kLog, "Matching2 signaling dead: ctx={} room={} member={} reason={:#x}", ctx.id,
                 roomId, id, static_cast<u32>(errorCode));
    }
}

// The due time is SteadyNowNs rather than io.now, so a test clock set through SetMatching2PeerIo
// does not move it.
void QueueMatching2SignalingEvent(ContextObject& ctx, u64 roomId, u16 memberId, u16 event,
                                  s32 errorCode) {
    PendingEvent e;
    e.kind = static_cast<u32>(EventKind::Signaling);
    e.ctxId = ctx.id;
    e.due = SteadyNowNs();
    e.roomId = roomId;
    e.signalingMemberId = memberId;
    e.signalingEvent = event;
    e.errorCode = errorCode;
    ScheduleEvent(std::move(e));
}

// Locking wrapper for callers outside this file that do not hold ctx.lock.
void MarkMatching2PeerActive(ContextObject& ctx, u64 roomId, u16 memberId, u32 addr, u16 port) {
    std::lock_guard guard(ctx.lock);
    MarkActiveLocked(ctx, roomId, memberId, addr, port);
}

// A pass receives at most one datagram, sends STUN pings when due, drives resends and timeouts for
// handshaking peers, then makes any blocking endpoint queries outside the lock.
void Matching2HandshakePass() {
    const auto io = Io();
    u8 buffer[128];
    u32 addr = 0;
    u16 port = 0;
    // A missing recvFrom counts as -1. Only datagrams of exactly kHandshakeSize bytes with the
    // magic are handled, so shorter or longer ones are ignored.
    const s32 n = io->recvFrom ? io->recvFrom(buffer, sizeof(buffer), &addr, &port) : -1;
    if (n == static_cast<s32>(kHandshakeSize) && std::memcmp(buffer, "QUIL", 4) == 0 &&
        buffer[4] == 0x21) {
        HandleDatagram(*io, buffer, addr, port);
    }

    const s64 now = io->now();
    // stun is decided once per pass, so every context pings in the same pass and the timer is
    // stamped after the loop.
    const bool stun = !g_stun_ran.load() || now - g_last_stun_ns.load() >= kStunIntervalNs;
    struct Query {
        u16 member;
        u64 room;
        std::string onlineId;
    };
    auto& manager = ContextManager::Instance();
    for (u16 id = 1; id <= 10; ++id) {
        ContextObject* ctx = manager.Get(id);
        if (ctx == nullptr) {
            continue;
        }
        if (stun) {
            SendMatching2StunPing(*ctx);
        }
        std::vector<Query> queries;
        {
            std::lock_guard guard(ctx->lock);
            const u64 roomId = ctx->roomId;
            const auto room = ctx->rooms.find(roomId);
            if (roomId == 0 || room == ctx->rooms.end()) {
                continue;
            }
            // Ids are collected first and each record is then looked up by id again. No map
            // iterator is held while handshakes are sent.
            std::vector<u16> ids;
            for (const auto& [memberId, peer] : ctx->peers) {
                ids.push_back(memberId);
            }
            for (u16 memberId : ids) {
                PeerInfo& peer = ctx->peers[memberId];
                if (peer.state != 1 || !peer.active) {
                    continue;
                }
                // A query is queued only when neither the peer record nor the member cache has an
                // endpoint, the member has an online id, and a second has passed since the last
                // query. For example, at now=3.2 s with lastResolveNs=2.5 s nothing is queued.
                const bool resolved = peer.addr != 0 && peer.port != 0;
                const auto member = room->second.members.find(memberId);
                if (!resolved && member != room->second.members.end() &&
                    (member->second.addr == 0 || member->second.port == 0) &&
                    !OnlineIdEmpty(member->second.npId.handle) &&
                    (peer.lastResolveNs == 0 ||
                     now - static_cast<s64>(peer.lastResolveNs) >= kResolveIntervalNs)) {
                    peer.lastResolveNs = static_cast<u64>(now);
                    queries.push_back(
                        {memberId, roomId, std::string(OnlineIdText(member->second.npId.handle))});
                }
                // Before the answer arrives the pass keeps sending 1. After it, it repeats 3 with
                // the tag, which also restarts the RTT clock.
                const u8 kind = peer.answered ? 3 : 1;
                const u64 value = peer.answered ? peer.handshakeTag : 0;
                // A peer that has never been sent to is tried on every pass with no timeout,
                // because its endpoint is still unresolved and lastSendNs stays 0.
                if (peer.lastSendNs == 0) {
                    SendMatching2Handshake(*ctx, *io, roomId, memberId, kind, value);
                } else if (now - static_cast<s64>(peer.lastSendNs) > kGiveUpNs) {
                    peer.state = 0;
                    QueueMatching2SignalingEvent(*ctx, roomId, memberId, kEventSignalingDead,
                                                 kErrPeerTimedOut);
                } else if (now - static_cast<s64>(peer.lastSendNs) >= kResendNs) {
                    SendMatching2Handshake(*ctx, *io, roomId, memberId, kind, value);
                }
            }
        }
        // Endpoint queries wait for the server's answer: made here, with no lock held.
        for (const auto& q : queries) {
            u32 peerAddr = 0;
            u16 peerPort = 0;
            if (!Stubs::ResolvePeer(q.onlineId, &peerAddr, &peerPort)) {
                continue;
            }
            std::lock_guard guard(ctx->lock);
            // The context may have left or changed rooms while the query blocked. The answer is
            // then discarded.
            if (ctx->roomId != q.room) {
                continue;
            }
            auto peer = ctx->peers.find(q.member);
            // An endpoint learned meanwhile, for example from a datagram, is kept. The queried one
            // fills only a record that is still unresolved.
            if (peer != ctx->peers.end() && (peer->second.addr == 0 || peer->second.port == 0)) {
                peer->second.addr = peerAddr;
                peer->second.port = peerPort;
            }
        }
    }
    if (stun) {
        g_last_stun_ns.store(now);
        g_stun_ran.store(true);
    }
}

// The next pass will ping the server whatever the last ping time was.
void ResetMatching2StunTimer() {
    g_stun_ran.store(false);
    g_last_stun_ns.store(0);
}

// Does nothing while a thread is already running. After StopMatching2HandshakeThread moves the
// thread out, this can start a fresh one.
void StartMatching2HandshakeThread() {
    std::lock_guard guard(g_matching2_thread_mutex);
    if (g_matching2_thread.joinable()) {
        return;
    }
    g_matching2_stop.store(false);
    g_matching2_thread = std::thread(&Matching2HandshakeThreadMain);
    // A thread still running when the process ends would end it abnormally.
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(&StopMatching2HandshakeThread); });
}

// The thread is moved out under the mutex and joined after releasing it, so Start and the running
// query do not block during the join.
void StopMatching2HandshakeThread() {
    std::thread thread;
    {
        std::lock_guard guard(g_matching2_thread_mutex);
        g_matching2_stop.store(true);
        thread = std::move(g_matching2_thread);
    }
    if (thread.joinable()) {
        thread.join();
    }
}

// True from a start until the matching stop, even if the loop has already seen the stop flag.
bool Matching2HandshakeThreadRunning() {
    std::lock_guard guard(g_matching2_thread_mutex);
    return g_matching2_thread.joinable();
}

// Averages only measured peers, skipping ourselves and any peer whose rttUs is 0. For RTTs of 1000
// and 3000 and one unmeasured peer it returns 2000. It returns 0 when none is measured.
u32 GetRoomPingUs(ContextObject& ctx, u64 roomId) {
    std::lock_guard guard(ctx.lock);
    const auto room = ctx.rooms.find(roomId);
    if (room == ctx.rooms.end()) {
        return 0;
    }
    u64 sum = 0;
    u64 count = 0;
    for (const auto& [id, member] : room->second.members) {
        if (id == ctx.myMemberId) {
            continue;
        }
        const auto peer = ctx.peers.find(id);
        if (peer != ctx.peers.end() && peer->second.rttUs != 0) {
            sum += peer->second.rttUs;
            ++count;
        }
    }
    return count == 0 ? 0 : static_cast<u32>(sum / count);
}

// The payload is reset before each use, so the returned pointer is valid only until the next build
// into p.
const OrbisNpMatching2SignalingGetPingInfoResponse*
BuildSignalingGetPingInfoPayload(ContextObject& ctx, CallbackPayload& p, u64 roomId) {
    std::lock_guard guard(ctx.lock);
    p.Reset();
    auto* info = p.Alloc<OrbisNpMatching2SignalingGetPingInfoResponse>();
    const auto room = ctx.rooms.find(roomId);
    if (room != ctx.rooms.end()) {
        // A cached room supplies its own server, world and room ids from roomData. Without one,
        // the context's ids and the requested room id are reported.
        info->serverId = static_cast<u16>(room->second.roomData.f6);
        info->worldId = room->second.roomData.f7;
        info->roomId = room->second.roomData.f9;
    } else {
        info->serverId = ctx.serverId;
        info->worldId = ctx.worldId;
        info->roomId = roomId;
    }
    info->rtt = GetRoomPingUs(ctx, roomId);
    p.data = info;
    return info;
}

// Writes a 4-byte A-variant or 36-byte result for one member, preferring peer-record data over the
// member cache. A null out is the only error raised before the lock is taken.
s32 FillMatching2ConnectionInfo(ContextObject& ctx, u64 roomId, u16 memberId, u32 type, void* out,
                                bool aVariant) {
    if (out == nullptr) {
        LOG_ERROR(kLog, "connInfo null");
        return kErrInvalidArgument;
    }
    std::lock_guard guard(ctx.lock);
    const auto room = ctx.rooms.find(roomId);
    // An uncached room yields zeroed output and success, before the type is checked, so an
    // unsupported type is not reported in that case.
    if (room == ctx.rooms.end()) {
        LOG_INFO(kLog, "room={} not cached for connection info", roomId);
        std::memset(out, 0, aVariant ? 4 : 36);
        return 0;
    }
    const auto memberIt = room->second.members.find(memberId);
    const MemberCache* member =
        memberIt != room->second.members.end() ? &memberIt->second : nullptr;
    const auto peerIt = ctx.peers.find(memberId);
    const PeerInfo* peer = peerIt != ctx.peers.end() ? &peerIt->second : nullptr;
    auto* bytes = static_cast<u8*>(out);
    // Types 1 to 7 are accepted, except that the A variant rejects type 3.
    const bool accepted =
        aVariant ? (type >= 1 && type <= 7 && type != 3) : (type >= 1 && type <= 7);
    if (!accepted) {
        if (aVariant) {
            LOG_WARNING(kLog, "unsupported connection info A type={}", type);
        } else {
            LOG_WARNING(kLog, "unsupported connection info type={}", type);
        }
        return kErrUnsupportedInfo;
    }
    // Types 2 and 6 write nothing, so their result is this zero fill.
    std::memset(out, 0, aVariant ? 4 : 36);
    switch (type) {
    case 1: {
        const u32 rtt = peer != nullptr ? peer->rttUs : 0;
        std::memcpy(bytes, &rtt, 4);
        break;
    }
    case 2:
    case 6:
        break;
    case 3:
        if (member != nullptr) {
            std::memcpy(bytes, &member->npId, sizeof(OrbisNpId));
        }
        break;
    case 4:
    // The endpoint learned by signaling is preferred over the one cached with the member.
    case 5: {
        u32 addr = 0;
        u16 port = 0;
        if (peer != nullptr) {
            addr = peer->addr;
            port = peer->port;
        } else if (member != nullptr) {
            addr = member->addr;
            port = member->port;
        }
        std::memcpy(bytes, &addr, 4);
        std::memcpy(bytes + 4, &port, 2);
        break;
    }
    // In the A variant, type 7 gives the account id and platform. Otherwise it gives the member's
    // NP id, the same as type 3.
    case 7:
        if (aVariant) {
            const u64 account = member != nullptr ? member->accountId : 0;
            const u32 platform = member != nullptr ? member->platform : 0;
            std::memcpy(bytes, &account, 8);
            std::memcpy(bytes + 8, &platform, 4);
        } else if (member != nullptr) {
            std::memcpy(bytes, &member->npId, sizeof(OrbisNpId));
        }
        break;
    default:
        break;
    }
    LOG_INFO(kLog, "connection info{} room={} member={} type={}", aVariant ? " A" : "", roomId,
             memberId, type);
    return 0;
}

} // namespace Libraries::Np::NpMatching2
