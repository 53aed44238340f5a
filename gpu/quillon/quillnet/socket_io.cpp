/*
 * Thin POSIX socket wrappers for IPv4 TCP: name lookup, socket creation, a connect bounded by a
 * time-out, exact receives, full sends, shutdown, close and address queries. Every bounded wait
 * goes through WaitFor, which polls in slices of at most kSlice so an optional stop flag and a
 * deadline are rechecked between polls. ConnectWithin makes the socket non-blocking only for the
 * connect and, on success, makes it blocking again, so ReceiveExact and SendAll then run on a
 * blocking descriptor. connect, poll, recv and send are retried when interrupted by a signal
 * (EINTR).
 */
#include "quillnet/socket_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace QuillNet::SocketIo {

namespace {

// Upper bound on one poll, so the stop flag and the deadline are rechecked at least this often.
constexpr auto kSlice = std::chrono::milliseconds(100);

// A null flag means nobody can request a stop.
bool Stopped(const std::atomic<bool>* stop) {
    return stop != nullptr && stop->load();
}

// Waits for the events on the socket: 1 ready, 0 deadline passed or stopped, -1 error.
int WaitFor(int fd, short events, std::optional<Clock::time_point> deadline,
            const std::atomic<bool>* stop) {
    // Each pass rechecks the stop flag and then polls for at most one slice; a poll that times out
    // or is interrupted just loops.
    for (;;) {
        if (Stopped(stop)) {
            return 0;
        }
        auto slice = kSlice;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            // The remaining time is truncated to whole milliseconds, so a deadline less than 1 ms
            // away already counts as passed.
            if (left.count() <= 0) {
                return 0;
            }
            // The last poll is shortened to the time left, e.g. 250 ms left is polled as 100, 100
            // and 50 ms.
            slice = std::min(slice, left);
        } else if (stop == nullptr) {
            // With no deadline and no stop flag there is nothing to recheck, so poll blocks
            // indefinitely (-1).
            slice = std::chrono::milliseconds(-1);
        }
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, static_cast<int>(slice.count()));
        // Any reported event counts as ready, including error or hang-up conditions in revents;
        // the caller's next socket call sees the actual failure.
        if (r > 0) {
            return 1;
        }
        // EINTR only restarts the slice; the deadline still bounds the total wait.
        if (r < 0 && errno != EINTR) {
            return -1;
        }
    }
}

// Reads the current file status flags and sets or clears only O_NONBLOCK, keeping every other
// flag.
bool SetNonBlocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// Asks for the peer or local name; a failed query or a non-IPv4 family gives no value. The address
// is returned as stored in sin_addr, in network byte order.
std::optional<u32> AddressOf(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    const int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length)
                       : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    if (r != 0 || a.sin_family != AF_INET) {
        return std::nullopt;
    }
    return a.sin_addr.s_addr;
}

} // namespace

// Only the first getaddrinfo entry is examined; if it is not a full IPv4 address the call fails
// even when later entries would qualify.
bool ResolveIPv4(const std::string& host, u16 port, sockaddr_in& out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    // On failure result may still be null, so it is freed only when it was set.
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0 || result == nullptr) {
        if (result != nullptr) {
            freeaddrinfo(result);
        }
        return false;
    }
    bool found = false;
    if (result->ai_family == AF_INET && result->ai_addrlen >= sizeof(sockaddr_in)) {
        std::memcpy(&out, result->ai_addr, sizeof(sockaddr_in));
        found = true;
    }
    freeaddrinfo(result);
    return found;
}

// SOCK_CLOEXEC keeps the descriptor from being inherited by programs started with exec.
int CreateTcp() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return fd < 0 ? kInvalid : fd;
}

bool ConnectWithin(int fd, const sockaddr_in& address, std::chrono::milliseconds timeout,
                   const std::atomic<bool>* stop) {
    // Non-blocking mode lets connect return EINPROGRESS, so the wait can be bounded and stopped.
    if (!SetNonBlocking(fd, true)) {
        return false;
    }
    int r;
    do {
        r = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (r != 0 && errno == EINTR);
    // Zero means the connection completed at once; otherwise only EINPROGRESS is a pending
    // connect, and any other error fails.
    if (r != 0) {
        if (errno != EINPROGRESS) {
            return false;
        }
        // The socket becoming writable means the connect finished, successfully or not; a
        // time-out, stop or poll error returns false.
        if (WaitFor(fd, POLLOUT, Clock::now() + timeout, stop) != 1) {
            return false;
        }
        int error = 0;
        socklen_t length = sizeof(error);
        // SO_ERROR tells which: zero is success, anything else is the connect's error.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return false;
        }
    }
    // Restores blocking mode for later receives and sends; if that fails, the connect is reported
    // as failed too.
    return SetNonBlocking(fd, false);
}

// With a deadline, each chunk first waits through WaitFor. Without one, recv blocks and the stop
// flag is only checked between chunks, so a blocked receive is woken by Shutdown.
bool ReceiveExact(int fd, u8* buffer, std::size_t count, std::optional<Clock::time_point> deadline,
                  const std::atomic<bool>* stop) {
    std::size_t got = 0;
    while (got < count) {
        if (Stopped(stop)) {
            return false;
        }
        if (deadline && WaitFor(fd, POLLIN, deadline, stop) != 1) {
            return false;
        }
        const ssize_t n = recv(fd, buffer + got, count - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed before count bytes arrived; bytes already read stay in the
        // buffer but the call reports failure.
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. There is no
// deadline or stop check, so this blocks as long as send does.
bool SendAll(int fd, const u8* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void Shutdown(int fd) {
    // kInvalid is ignored, so the call is harmless on a socket that was never created.
    if (fd != kInvalid) {
        shutdown(fd, SHUT_RDWR);
    }
}

void Close(int fd) {
    // kInvalid is ignored; the descriptor number is not reset for the caller.
    if (fd != kInvalid) {
        close(fd);
    }
}

std::optional<u32> LocalAddress(int fd) {
    return AddressOf(fd, false);
}

std::optional<u32> PeerAddress(int fd) {
    return AddressOf(fd, true);
}

} // namespace QuillNet::SocketIo
