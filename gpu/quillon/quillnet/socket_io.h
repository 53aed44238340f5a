#pragma once

// The few TCP operations of the online client and the server probe, over the host's
// sockets: IPv4 name resolution, a connect with a time-out, exact receives with an
// optional deadline, whole sends, shutdown and close. Every wait is cut into slices of
// at most 100 ms so a stop flag is noticed quickly.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "common/types.h"

struct sockaddr_in;

namespace QuillNet::SocketIo {

using Clock = std::chrono::steady_clock;

inline constexpr int kInvalid = -1;

/// Resolves the host with the port as the service, IPv4 stream addresses only; the first
/// address goes to `out`. False when resolution fails or gives nothing.
bool ResolveIPv4(const std::string& host, u16 port, sockaddr_in& out);

/// A TCP socket (close-on-exec), or kInvalid.
int CreateTcp();

/// Connects without blocking longer than the time-out (and returns early once `stop`
/// is set); the socket is blocking again afterwards. True when connected.
bool ConnectWithin(int fd, const sockaddr_in& address, std::chrono::milliseconds timeout,
                   const std::atomic<bool>* stop);

/// Receives exactly `count` bytes. False when the peer closes, a receive fails, `stop`
/// is set, or the deadline (when given) passes first.
bool ReceiveExact(int fd, u8* buffer, std::size_t count, std::optional<Clock::time_point> deadline,
                  const std::atomic<bool>* stop);

/// Sends every byte (no SIGPIPE). False at the first failing send.
bool SendAll(int fd, const u8* data, std::size_t size);

/// Shuts both directions down (wakes blocked receives and sends); the descriptor stays.
void Shutdown(int fd);
void Close(int fd);

/// Local and peer IPv4 address in network byte order, when the query succeeds.
std::optional<u32> LocalAddress(int fd);
std::optional<u32> PeerAddress(int fd);

} // namespace QuillNet::SocketIo
