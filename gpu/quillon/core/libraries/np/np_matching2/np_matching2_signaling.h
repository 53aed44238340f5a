#pragma once

// Room members' peer contacts: the STUN ping to the matchmaking server, the four-step
// handshake with every other member of the current room over the matchmaking channel of
// the P2P transport, round-trip times, and the connection and ping information.

#include <functional>

#include "core/libraries/np/np_matching2/np_matching2_internal.h"

namespace Libraries::Np::NpMatching2 {

inline constexpr u32 kHandshakeSize = 50;
inline constexpr u32 kStunPingSize = 21;

/// What the handshake reaches the network and the clock through. The product uses the
/// P2P transport's matchmaking channel and the steady clock; tests put queues and a
/// clock of their own in.
struct Matching2PeerIo {
    std::function<s32(const void*, u32, u32, u16)> sendTo;
    std::function<s32(void*, u32, u32*, u16*)> recvFrom;
    std::function<u32()> advertisedAddr;
    std::function<u16()> configuredPort;
    std::function<bool()> ensureTransport;
    std::function<s64()> now; // steady nanoseconds
};
Matching2PeerIo DefaultMatching2PeerIo();
void SetMatching2PeerIo(Matching2PeerIo io);

bool SendMatching2StunPing(const ContextObject& ctx);
void StartMatching2PeerHandshake(ContextObject& ctx, u64 roomId, u16 memberId);
void StartMatching2SignalingForRoomPeers(ContextObject& ctx, u64 roomId);
void QueueMatching2DeadForRoomPeers(ContextObject& ctx, u64 roomId, s32 errorCode);
void QueueMatching2SignalingEvent(ContextObject& ctx, u64 roomId, u16 memberId, u16 event,
                                  s32 errorCode);
void MarkMatching2PeerActive(ContextObject& ctx, u64 roomId, u16 memberId, u32 addr, u16 port);
void StartMatching2HandshakeThread();
void StopMatching2HandshakeThread();
bool Matching2HandshakeThreadRunning();
/// One pass of the handshake thread: at most one datagram in, then retries, time-outs,
/// endpoint queries and (every 5 seconds) the STUN pings.
void Matching2HandshakePass();
/// Forgets when the last STUN pass ran (tests).
void ResetMatching2StunTimer();
u32 GetRoomPingUs(ContextObject& ctx, u64 roomId);
const OrbisNpMatching2SignalingGetPingInfoResponse*
BuildSignalingGetPingInfoPayload(ContextObject& ctx, CallbackPayload& target, u64 roomId);
s32 FillMatching2ConnectionInfo(ContextObject& ctx, u64 roomId, u16 memberId, u32 type, void* out,
                                bool aVariant);

} // namespace Libraries::Np::NpMatching2
