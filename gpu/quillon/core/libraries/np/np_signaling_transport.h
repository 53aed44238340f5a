#pragma once

// The signaling library and the room members' peer connections reach the network only
// through this table of eight transport functions and three values kept beside it: a
// peer resolver, the matchmaking switch and the matchmaking server's UDP endpoint.
// Matchmaking fills the table with the P2P transport's functions when the online client
// attaches and empties it when the client detaches; everyone else calls the wrappers.
// Addresses and ports are in network byte order throughout.

#include <functional>
#include <string_view>

#include "common/types.h"

namespace Libraries::Np::NpSignaling::Stubs {

using SendToFn = s32 (*)(const void* data, u32 size, u32 addr, u16 port);
using RecvFromFn = s32 (*)(void* buf, u32 capacity, u32* addr, u16* port);

struct TransportHooks {
    SendToFn signalingSendTo = nullptr;     // 0: one datagram of the signaling channel
    RecvFromFn signalingRecvFrom = nullptr; // 1: the oldest waiting one, never blocking
    SendToFn controlSendTo = nullptr;       // 2: the same on the control channel
    RecvFromFn controlRecvFrom = nullptr;   // 3
    bool (*isReady)() = nullptr;            // 4: the transport runs
    u16 (*configuredPort)() = nullptr;      // 5: its configured UDP port
    u32 (*advertisedAddr)() = nullptr;      // 6: the address this host advertises
    bool (*ensureTransport)() = nullptr;    // 7: starts it when needed; true when it runs
};

/// Gives a peer's endpoint from its online id; false when unknown.
using PeerResolver = std::function<bool(std::string_view online_id, u32* addr, u16* port)>;

/// Replaces all eight slots at once (an all-null table empties it).
void SetTransportHooks(const TransportHooks& hooks);
/// The table as it stands.
TransportHooks GetTransportHooks();

s32 SignalingSendTo(const void* data, u32 size, u32 addr, u16 port);  // -1 without slot 0
s32 SignalingRecvFrom(void* buf, u32 capacity, u32* addr, u16* port); // -1 without slot 1
s32 ControlSendTo(const void* data, u32 size, u32 addr, u16 port);    // -1 without slot 2
s32 ControlRecvFrom(void* buf, u32 capacity, u32* addr, u16* port);   // -1 without slot 3
bool TransportIsReady();                                              // false without slot 4
u16 ConfiguredPort();                                                 // 0 without slot 5
u32 AdvertisedAddr();                                                 // 0 without slot 6
bool EnsureTransport(); // slot 7; without it, slot 4; false without both

void SetPeerResolver(PeerResolver resolver);
/// False, outputs untouched, when no resolver is installed.
bool ResolvePeer(std::string_view online_id, u32* addr, u16* port);

void SetMatching2Enabled(bool enabled);
bool Matching2Enabled();

void SetMmServerEndpoint(u32 addr, u16 port);
u32 MmServerAddr();
u16 MmServerUdpPort();

} // namespace Libraries::Np::NpSignaling::Stubs
