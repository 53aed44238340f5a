// The host-socket back end of guest sockets: address, flag and option translation onto
// the host's BSD sockets, and the conversion of host errors into the console's numbers.

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/network/net_error.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/network/sockets.h"

namespace Libraries::Net {

// Writes through the kernel library's errno pointer, so the value is what the guest reads after a
// failed socket call. Every error path in this file sets it before returning -1.
void SetGuestErrno(int value) {
    *Libraries::Kernel::__Error() = value;
}

// Reads the same per-thread slot; GetSocketOptions uses it to return SO_ERROR_EX failures as the
// call's result.
int GuestErrno() {
    return *Libraries::Kernel::__Error();
}

int HostErrnoToGuest(int host_errno) {
    // Each host errno maps case by case to the guest's number. For example, ECONNRESET gives 54
    // and EAGAIN gives 35, which is why later code sets 35 directly for "not ready". Any host
    // value without a case here gives 204.
    switch (host_errno) {
    case EINTR:
        return 4;
    case EBADF:
        return 9;
    case EACCES:
        return 13;
    case EFAULT:
        return 14;
    case EINVAL:
        return 22;
    case EMFILE:
        return 24;
    case EPIPE:
        return 32;
    case EAGAIN:
        return 35;
    case EINPROGRESS:
        return 36;
    case EALREADY:
        return 37;
    case ENOTSOCK:
        return 38;
    case EDESTADDRREQ:
        return 39;
    case EMSGSIZE:
        return 40;
    case EPROTOTYPE:
        return 41;
    case ENOPROTOOPT:
        return 42;
    case EPROTONOSUPPORT:
        return 43;
    case EOPNOTSUPP:
        return 45;
    case EAFNOSUPPORT:
        return 47;
    case EADDRINUSE:
        return 48;
    case EADDRNOTAVAIL:
        return 49;
    case ENETDOWN:
        return 50;
    case ENETUNREACH:
        return 51;
    case ENETRESET:
        return 52;
    case ECONNABORTED:
        return 53;
    case ECONNRESET:
        return 54;
    case ENOBUFS:
        return 55;
    case EISCONN:
        return 56;
    case ENOTCONN:
        return 57;
    case ETIMEDOUT:
        return 60;
    case ECONNREFUSED:
        return 61;
    case ELOOP:
        return 62;
    case ENAMETOOLONG:
        return 63;
    case EHOSTUNREACH:
        return 65;
    case ENOTEMPTY:
        return 66;
    default:
        return 204;
    }
}

// A negative host result reads errno, so this must run before anything else can change it. For
// example, a send of 5 bytes returns 5, while a send returning -1 with ECONNRESET sets guest errno
// 54 and returns -1.
int ConvertReturnErrorCode(long result) {
    if (result >= 0) {
        return static_cast<int>(result);
    }
    SetGuestErrno(HostErrnoToGuest(errno));
    return -1;
}

namespace HostSocket {

int CloseAndWake(Socket& socket, std::atomic<int>& sock, std::atomic<bool>& closing) {
    // The descriptor is read once; -1 means the socket is already closed, reported as guest 9, the
    // value given for EBADF.
    const int fd = sock.load();
    if (fd < 0) {
        SetGuestErrno(9);
        return -1;
    }
    // A thread blocked in accept, connect, send or receive on this socket holds one of
    // the two locks; shutting the socket down first makes its host call return.
    closing.store(true);
    ::shutdown(fd, SHUT_RDWR);
    // Taking both locks waits until in-flight sends, option calls, accepts, connects and receives
    // have left. std::scoped_lock takes the pair without deadlocking against a thread that holds
    // either one.
    std::scoped_lock guard(socket.socket_lock, socket.receive_lock);
    // Another Close may have finished while this one waited for the locks and set the descriptor
    // to -1; this call then reports guest 9 instead of closing it twice.
    if (sock.load() != fd) {
        SetGuestErrno(9);
        return -1;
    }
    const int result = ::close(fd);
    // Storing -1 after the close makes IsValid false and Native empty for every later caller.
    sock.store(-1);
    return ConvertReturnErrorCode(result);
}

// Each guest bit is tested on its own; for example, 0x82 (peek plus don't-wait) becomes MSG_PEEK |
// MSG_DONTWAIT, and bits outside the five listed are dropped.
int GuestFlagsToHost(int flags) {
    int host = 0;
    if (flags & 0x1) {
        host |= MSG_OOB;
    }
    if (flags & ORBIS_NET_MSG_PEEK) {
        host |= MSG_PEEK;
    }
    if (flags & 0x4) {
        host |= MSG_DONTROUTE;
    }
    if (flags & ORBIS_NET_MSG_WAITALL) {
        host |= MSG_WAITALL;
    }
    if (flags & ORBIS_NET_MSG_DONTWAIT) {
        host |= MSG_DONTWAIT;
    }
    return host;
}

int FillSocketStat(Libraries::Kernel::OrbisKernelStat* stat) {
    LOG_ERROR("Lib.Net", "(STUBBED) called");
    // A null stat is skipped and the call still reports success.
    if (stat != nullptr) {
        const u16 mode = 0xC1FF;
        std::memcpy(reinterpret_cast<u8*>(stat) + 8, &mode, sizeof(mode));
    }
    return 0;
}

} // namespace HostSocket

namespace {

// Only the guest IPv6 number (28) is renumbered; every other family value, AF_INET included,
// passes through unchanged.
int HostFamily(int guest_family) {
    return guest_family == ORBIS_NET_AF_INET6 ? AF_INET6 : guest_family;
}

// Guest IPv4 address → host address. The guest's length byte is not read.
void ToHostAddress(const OrbisNetSockaddr* guest, sockaddr_storage* host) {
    // The storage is zeroed so sin_zero and any bytes past sockaddr_in are 0. Port and address are
    // copied as raw bytes from sa_data offsets 0-1 and 2-5, so both keep network byte order.
    std::memset(host, 0, sizeof(*host));
    auto* in = reinterpret_cast<sockaddr_in*>(host);
    in->sin_family = static_cast<sa_family_t>(HostFamily(guest->sa_family));
    std::memcpy(&in->sin_port, guest->sa_data, 2);
    std::memcpy(&in->sin_addr, guest->sa_data + 2, 4);
}

// Host address → guest IPv4 form (length byte 0, as the console's host side writes it).
void ToGuestAddress(const sockaddr_storage* host, OrbisNetSockaddr* guest) {
    // Zeroing the guest record leaves sa_len 0, and leaves the address bytes 0 for any family
    // other than AF_INET.
    std::memset(guest, 0, sizeof(*guest));
    const auto* in = reinterpret_cast<const sockaddr_in*>(host);
    guest->sa_family = in->sin_family == AF_INET6 ? static_cast<u8>(ORBIS_NET_AF_INET6)
                                                  : static_cast<u8>(in->sin_family & 0xFF);
    std::memcpy(guest->sa_data, &in->sin_port, 2);
    if (in->sin_family == AF_INET) {
        std::memcpy(guest->sa_data + 2, &in->sin_addr, 4);
    }
}

// The zero-time-out readiness poll of the don't-wait flag: 0 when ready, -1 with the
// guest errno set otherwise.
int PollReady(int fd, bool write) {
    // A time-out of 0 makes poll return at once: 1 when the descriptor is ready, 0 when not,
    // negative on error.
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const int r = ::poll(&p, 1, 0);
    if (r < 0) {
        return ConvertReturnErrorCode(r);
    }
    if (r == 0) {
        // Not ready is reported as guest 35, the value HostErrnoToGuest gives for EAGAIN.
        SetGuestErrno(35);
        return -1;
    }
    return 0;
}

int KeptSet(int* field, const void* optval, u32 optlen) {
    // The length must be exactly sizeof(int). A 1-byte or 8-byte value fails with guest 14 and
    // leaves the kept field unchanged.
    if (optlen != sizeof(int) || optval == nullptr) {
        SetGuestErrno(14);
        return -1;
    }
    std::memcpy(field, optval, sizeof(int));
    return 0;
}

int KeptGet(int value, void* optval, u32* optlen) {
    if (optlen == nullptr) {
        SetGuestErrno(14);
        return -1;
    }
    // *optlen is set to sizeof(int) before the checks, so a caller with too small a buffer still
    // learns the size needed. For example, a given length of 2 becomes 4, and the call fails with
    // guest 14.
    const u32 given = *optlen;
    *optlen = sizeof(int);
    if (given < sizeof(int) || optval == nullptr) {
        SetGuestErrno(14);
        return -1;
    }
    std::memcpy(optval, &value, sizeof(int));
    return 0;
}

int HostSet(int fd, int level, int name, const void* optval, u32 optlen) {
    return ConvertReturnErrorCode(::setsockopt(fd, level, name, optval, optlen));
}

int HostGet(int fd, int level, int name, void* optval, u32* optlen) {
    if (optlen == nullptr) {
        SetGuestErrno(14);
        return -1;
    }
    // The in-out length goes through socklen_t and is written back whether or not getsockopt
    // succeeds.
    socklen_t len = *optlen;
    const int r = ::getsockopt(fd, level, name, optval, &len);
    *optlen = len;
    return ConvertReturnErrorCode(r);
}

int UnknownOption(int level, int optname) {
    LOG_ERROR("Lib.Net", "Unknown level ={} optname ={}", level, optname);
    // Guest 42 is the value HostErrnoToGuest gives for ENOPROTOOPT.
    SetGuestErrno(42);
    return -1;
}

int HostIpOption(int optname) {
    // Returns -1 for any name without a host counterpart, which the callers treat as an unknown
    // option. TTLCHK and MAXTTL are handled by the callers before this is reached.
    switch (optname) {
    case ORBIS_NET_IP_HDRINCL:
        return IP_HDRINCL;
    case ORBIS_NET_IP_TOS:
        return IP_TOS;
    case ORBIS_NET_IP_TTL:
        return IP_TTL;
    case ORBIS_NET_IP_MULTICAST_IF:
        return IP_MULTICAST_IF;
    case ORBIS_NET_IP_MULTICAST_TTL:
        return IP_MULTICAST_TTL;
    case ORBIS_NET_IP_MULTICAST_LOOP:
        return IP_MULTICAST_LOOP;
    case ORBIS_NET_IP_ADD_MEMBERSHIP:
        return IP_ADD_MEMBERSHIP;
    case ORBIS_NET_IP_DROP_MEMBERSHIP:
        return IP_DROP_MEMBERSHIP;
    default:
        return -1;
    }
}

// A library error code rather than an errno number; the time-out and ONESBCAST setters store it as
// the guest errno when the length or pointer is bad.
constexpr int kBadOptionLength = static_cast<int>(ORBIS_NET_ERROR_BAD_OPTION_LENGTH);

} // namespace

// own_socket_type keeps the guest type for the type checks in the option, send and receive code.
// If ::socket fails, sock holds -1 and IsValid reports false.
PosixSocket::PosixSocket(int family, int type, int protocol)
    : Socket(type), sock(::socket(HostFamily(family), type, protocol)), own_socket_type(type) {}

// An accepted socket gets guest type 0. It therefore fails the RAW and STREAM checks on IP_HDRINCL
// and SO_LINGER with guest 76, and never has MSG_WAITALL forwarded in sends or receives.
PosixSocket::PosixSocket(int host_socket) : Socket(0), sock(host_socket), own_socket_type(0) {}

bool PosixSocket::IsValid() const {
    return sock.load() >= 0;
}

int PosixSocket::Close() {
    // Close goes through the shared helper, so a thread blocked in this socket's host calls is
    // woken before the descriptor is released.
    return HostSocket::CloseAndWake(*this, sock, closing);
}

int PosixSocket::Shutdown(int how) {
    // how is passed to the host unchanged.
    std::lock_guard guard(socket_lock);
    return ConvertReturnErrorCode(::shutdown(sock.load(), how));
}

int PosixSocket::SetSocketOptions(int level, int optname, const void* optval, u32 optlen) {
    // Options are set under socket_lock only, so they do not wait behind a blocked receive.
    std::lock_guard guard(socket_lock);
    const int fd = sock.load();
    switch (level) {
    case ORBIS_NET_IPPROTO_IP:
        switch (optname) {
        case ORBIS_NET_IP_HDRINCL:
            // IP_HDRINCL is accepted only on guest raw sockets; any other type gets guest 76.
            if (own_socket_type != ORBIS_NET_SOCK_RAW) {
                SetGuestErrno(76);
                return -1;
            }
            return HostSet(fd, IPPROTO_IP, IP_HDRINCL, optval, optlen);
        case ORBIS_NET_IP_TTLCHK:
            // TTLCHK, MAXTTL and MSS_TO_ADVERTISE are only kept in fields and read back by
            // GetSocketOptions; the host socket is not changed.
            return KeptSet(&sockopt_ip_ttlchk, optval, optlen);
        case ORBIS_NET_IP_MAXTTL:
            return KeptSet(&sockopt_ip_maxttl, optval, optlen);
        default:
            if (const int host = HostIpOption(optname); host >= 0) {
                return HostSet(fd, IPPROTO_IP, host, optval, optlen);
            }
            return UnknownOption(level, optname);
        }
    case ORBIS_NET_IPPROTO_TCP:
        switch (optname) {
        case ORBIS_NET_TCP_NODELAY:
            return HostSet(fd, IPPROTO_TCP, TCP_NODELAY, optval, optlen);
        case ORBIS_NET_TCP_MAXSEG:
            return HostSet(fd, IPPROTO_TCP, TCP_MAXSEG, optval, optlen);
        case ORBIS_NET_TCP_MSS_TO_ADVERTISE:
            return KeptSet(&sockopt_tcp_mss_to_advertise, optval, optlen);
        default:
            return UnknownOption(level, optname);
        }
    case ORBIS_NET_SOL_SOCKET:
        switch (optname) {
        case ORBIS_NET_SO_REUSEADDR:
            return HostSet(fd, SOL_SOCKET, SO_REUSEADDR, optval, optlen);
        case ORBIS_NET_SO_KEEPALIVE:
            return HostSet(fd, SOL_SOCKET, SO_KEEPALIVE, optval, optlen);
        case ORBIS_NET_SO_BROADCAST:
            return HostSet(fd, SOL_SOCKET, SO_BROADCAST, optval, optlen);
        case ORBIS_NET_SO_SNDBUF:
            return HostSet(fd, SOL_SOCKET, SO_SNDBUF, optval, optlen);
        case ORBIS_NET_SO_RCVBUF:
            return HostSet(fd, SOL_SOCKET, SO_RCVBUF, optval, optlen);
        case ORBIS_NET_SO_LINGER: {
            if (own_socket_type != ORBIS_NET_SOCK_STREAM) {
                SetGuestErrno(76);
                return -1;
            }
            // The checks run in order (type, then length, then null pointer), so a short length on
            // a stream socket gives guest 22 even with a null optval.
            if (optlen < sizeof(OrbisNetLinger)) {
                LOG_ERROR("Lib.Net", "size missmatched! optlen = {} OrbisNetLinger={}", optlen,
                          sizeof(OrbisNetLinger));
                SetGuestErrno(22);
                return -1;
            }
            if (optval == nullptr) {
                SetGuestErrno(14);
                return -1;
            }
            OrbisNetLinger guest{};
            std::memcpy(&guest, optval, sizeof(guest));
            linger host{};
            // The guest's two 32-bit fields are copied into the host's own linger record before
            // setsockopt.
            host.l_onoff = static_cast<u16>(guest.l_onoff);
            host.l_linger = static_cast<u16>(guest.l_linger);
            return HostSet(fd, SOL_SOCKET, SO_LINGER, &host, sizeof(host));
        }
        case ORBIS_NET_SO_REUSEPORT:
            return KeptSet(&sockopt_so_reuseport, optval, optlen);
        case ORBIS_NET_SO_ERROR:
        case ORBIS_NET_SO_TYPE:
        case ORBIS_NET_SO_ERROR_EX:
            // These options are read-only here; setting them fails with guest 42.
            SetGuestErrno(42);
            return -1;
        case ORBIS_NET_SO_SNDTIMEO:
        case ORBIS_NET_SO_RCVTIMEO: {
            if (optlen != sizeof(int) || optval == nullptr) {
                SetGuestErrno(kBadOptionLength);
                return -1;
            }
            int micros = 0;
            std::memcpy(&micros, optval, sizeof(micros));
            // Microseconds become whole milliseconds (rounded toward zero). A negative
            // time-out has no host form; it waits without limit, as zero does.
            int millis = micros / 1000;
            if (millis < 0) {
                millis = 0;
            }
            // Whole milliseconds are split into seconds and microseconds. For example, 2500000 µs
            // gives 2500 ms and tv {2, 500000}, and 1500 µs gives 1 ms and tv {0, 1000}.
            timeval tv{millis / 1000, (millis % 1000) * 1000};
            return HostSet(fd, SOL_SOCKET,
                           optname == ORBIS_NET_SO_SNDTIMEO ? SO_SNDTIMEO : SO_RCVTIMEO, &tv,
                           sizeof(tv));
        }
        case ORBIS_NET_SO_ACCEPTTIMEO:
            LOG_ERROR("Lib.Net", "Unhandled option ORBIS_NET_SO_ACCEPTTIMEO");
            // The option is logged and reported as set, but nothing is stored or passed to the
            // host.
            return 0;
        case ORBIS_NET_SO_CONNECTTIMEO:
            return KeptSet(&sockopt_so_connecttimeo, optval, optlen);
        case ORBIS_NET_SO_NBIO: {
            if (optlen < sizeof(int)) {
                SetGuestErrno(22);
                return -1;
            }
            if (optval == nullptr) {
                SetGuestErrno(14);
                return -1;
            }
            // The value is kept before the ioctl, so GetSocketOptions returns it even if the host
            // call fails. A nonzero value turns host non-blocking mode on and 0 turns it off.
            std::memcpy(&sockopt_so_nbio, optval, sizeof(int));
            int value = sockopt_so_nbio;
            return ConvertReturnErrorCode(::ioctl(fd, FIONBIO, &value));
        }
        case ORBIS_NET_SO_NAME:
            SetGuestErrno(22);
            return -1;
        case ORBIS_NET_SO_ONESBCAST: {
            if (optlen != sizeof(int) || optval == nullptr) {
                SetGuestErrno(kBadOptionLength);
                return -1;
            }
            std::memcpy(&sockopt_so_onesbcast, optval, sizeof(int));
            // The kept value is also handed to the host as SO_BROADCAST.
            return HostSet(fd, SOL_SOCKET, SO_BROADCAST, &sockopt_so_onesbcast, sizeof(int));
        }
        case ORBIS_NET_SO_USECRYPTO:
            return KeptSet(&sockopt_so_usecrypto, optval, optlen);
        case ORBIS_NET_SO_USESIGNATURE:
            return KeptSet(&sockopt_so_usesignature, optval, optlen);
        default:
            return UnknownOption(level, optname);
        }
    default:
        return UnknownOption(level, optname);
    }
}

int PosixSocket::GetSocketOptions(int level, int optname, void* optval, u32* optlen) {
    // Reads take socket_lock like the setters, so a get never runs alongside a set on the same
    // socket.
    std::lock_guard guard(socket_lock);
    const int fd = sock.load();
    switch (level) {
    case ORBIS_NET_IPPROTO_IP:
        switch (optname) {
        case ORBIS_NET_IP_TTLCHK:
            return KeptGet(sockopt_ip_ttlchk, optval, optlen);
        case ORBIS_NET_IP_MAXTTL:
            return KeptGet(sockopt_ip_maxttl, optval, optlen);
        default:
            if (const int host = HostIpOption(optname); host >= 0) {
                return HostGet(fd, IPPROTO_IP, host, optval, optlen);
            }
            return UnknownOption(level, optname);
        }
    case ORBIS_NET_IPPROTO_TCP:
        switch (optname) {
        case ORBIS_NET_TCP_NODELAY:
            return HostGet(fd, IPPROTO_TCP, TCP_NODELAY, optval, optlen);
        case ORBIS_NET_TCP_MAXSEG:
            return HostGet(fd, IPPROTO_TCP, TCP_MAXSEG, optval, optlen);
        case ORBIS_NET_TCP_MSS_TO_ADVERTISE:
            return KeptGet(sockopt_tcp_mss_to_advertise, optval, optlen);
        default:
            return UnknownOption(level, optname);
        }
    case ORBIS_NET_SOL_SOCKET:
        switch (optname) {
        case ORBIS_NET_SO_REUSEADDR:
            return HostGet(fd, SOL_SOCKET, SO_REUSEADDR, optval, optlen);
        case ORBIS_NET_SO_KEEPALIVE:
            return HostGet(fd, SOL_SOCKET, SO_KEEPALIVE, optval, optlen);
        case ORBIS_NET_SO_BROADCAST:
            return HostGet(fd, SOL_SOCKET, SO_BROADCAST, optval, optlen);
        case ORBIS_NET_SO_SNDBUF:
            return HostGet(fd, SOL_SOCKET, SO_SNDBUF, optval, optlen);
        case ORBIS_NET_SO_RCVBUF:
            return HostGet(fd, SOL_SOCKET, SO_RCVBUF, optval, optlen);
        case ORBIS_NET_SO_TYPE:
            return HostGet(fd, SOL_SOCKET, SO_TYPE, optval, optlen);
        case ORBIS_NET_SO_LINGER: {
            if (optlen == nullptr || optval == nullptr) {
                SetGuestErrno(14);
                return -1;
            }
            // A guest buffer shorter than 8 bytes fails with guest 22 before the host is asked.
            if (*optlen < sizeof(OrbisNetLinger)) {
                SetGuestErrno(22);
                return -1;
            }
            linger host{};
            socklen_t len = sizeof(host);
            if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, &host, &len) < 0) {
                // ConvertReturnErrorCode(-1) reads the errno left by getsockopt and sets the guest
                // errno from it.
                return ConvertReturnErrorCode(-1);
            }
            const OrbisNetLinger guest{host.l_onoff, host.l_linger};
            std::memcpy(optval, &guest, sizeof(guest));
            *optlen = sizeof(guest);
            return 0;
        }
        case ORBIS_NET_SO_REUSEPORT:
            return KeptGet(sockopt_so_reuseport, optval, optlen);
        case ORBIS_NET_SO_ERROR:
        case ORBIS_NET_SO_ERROR_EX: {
            if (optlen == nullptr || optval == nullptr || *optlen < sizeof(int)) {
                SetGuestErrno(14);
                return -1;
            }
            int pending = 0;
            socklen_t len = sizeof(pending);
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) < 0) {
                // For SO_ERROR_EX, a failed host read is returned as the guest error number
                // itself, with the guest errno cleared to 0. SO_ERROR instead returns -1 with the
                // errno set.
                const int converted = ConvertReturnErrorCode(-1);
                if (optname == ORBIS_NET_SO_ERROR_EX) {
                    const int number = GuestErrno();
                    SetGuestErrno(0);
                    return number;
                }
                return converted;
            }
            // The pending error is reported in the console's numbering.
            const int guest = pending == 0 ? 0 : HostErrnoToGuest(pending);
            // For example, a pending ECONNREFUSED is written as 61; with no pending error, 0 is
            // written.
            std::memcpy(optval, &guest, sizeof(guest));
            *optlen = sizeof(guest);
            return 0;
        }
        case ORBIS_NET_SO_SNDTIMEO:
        case ORBIS_NET_SO_RCVTIMEO: {
            if (optlen == nullptr || optval == nullptr || *optlen < sizeof(int)) {
                SetGuestErrno(14);
                return -1;
            }
            timeval tv{};
            socklen_t len = sizeof(tv);
            const int host = optname == ORBIS_NET_SO_SNDTIMEO ? SO_SNDTIMEO : SO_RCVTIMEO;
            if (::getsockopt(fd, SOL_SOCKET, host, &tv, &len) < 0) {
                return ConvertReturnErrorCode(-1);
            }
            // The host time-out returns to guest microseconds through whole milliseconds. For
            // example, tv {2, 500000} gives 2500 ms and then 2500000 µs, and any sub-millisecond
            // remainder is dropped.
            const long millis = tv.tv_sec * 1000L + tv.tv_usec / 1000L;
            const int micros = static_cast<int>(millis * 1000L);
            std::memcpy(optval, &micros, sizeof(micros));
            *optlen = sizeof(micros);
            return 0;
        }
        case ORBIS_NET_SO_CONNECTTIMEO:
            return KeptGet(sockopt_so_connecttimeo, optval, optlen);
        case ORBIS_NET_SO_NBIO:
            return KeptGet(sockopt_so_nbio, optval, optlen);
        case ORBIS_NET_SO_NAME: {
            if (optlen == nullptr) {
                SetGuestErrno(14);
                return -1;
            }
            const u32 given = *optlen;
            *optlen = 1;
            if (given == 0 || optval == nullptr) {
                SetGuestErrno(14);
                return -1;
            }
            *static_cast<u8*>(optval) = 0;
            return 0;
        }
        case ORBIS_NET_SO_ONESBCAST:
            return KeptGet(sockopt_so_onesbcast, optval, optlen);
        case ORBIS_NET_SO_USECRYPTO:
            return KeptGet(sockopt_so_usecrypto, optval, optlen);
        case ORBIS_NET_SO_USESIGNATURE:
            return KeptGet(sockopt_so_usesignature, optval, optlen);
        default:
            return UnknownOption(level, optname);
        }
    default:
        return UnknownOption(level, optname);
    }
}

int PosixSocket::Bind(const OrbisNetSockaddr* addr, u32 addrlen) {
    std::lock_guard guard(socket_lock);
    // With a null address the host is still called, so the host's own error becomes the guest
    // errno.
    if (addr == nullptr) {
        return ConvertReturnErrorCode(::bind(sock.load(), nullptr, 0));
    }
    sockaddr_storage host;
    ToHostAddress(addr, &host);
    // The host length is always sizeof(sockaddr_in); addrlen is not read.
    return ConvertReturnErrorCode(
        ::bind(sock.load(), reinterpret_cast<sockaddr*>(&host), sizeof(sockaddr_in)));
}

int PosixSocket::Listen(int backlog) {
    std::lock_guard guard(socket_lock);
    return ConvertReturnErrorCode(::listen(sock.load(), backlog));
}

int PosixSocket::SendPacket(const void* msg, u32 len, int flags, const OrbisNetSockaddr* to,
                            u32 tolen) {
    std::lock_guard guard(socket_lock);
    const int fd = sock.load();
    // With don't-wait set, the socket must be writable now; otherwise the call fails with guest 35
    // before anything is sent.
    if ((flags & ORBIS_NET_MSG_DONTWAIT) && PollReady(fd, true) < 0) {
        return -1;
    }
    // MSG_NOSIGNAL stops a send on a broken connection from raising SIGPIPE in the process; the
    // failure comes back as EPIPE, which is guest 32.
    int host_flags = MSG_NOSIGNAL | (flags & ORBIS_NET_MSG_PEEK ? MSG_PEEK : 0);
    // MSG_WAITALL is forwarded only for the two stream types. For datagram, raw and accepted (type
    // 0) sockets the flag is dropped.
    if ((flags & ORBIS_NET_MSG_WAITALL) && (own_socket_type == ORBIS_NET_SOCK_STREAM ||
                                            own_socket_type == ORBIS_NET_SOCK_STREAM_P2P)) {
        host_flags |= MSG_WAITALL;
    }
    if (to != nullptr) {
        sockaddr_storage host;
        ToHostAddress(to, &host);
        // The given length is capped at sizeof(sockaddr_storage), so an oversized tolen never
        // reaches the host.
        const socklen_t length = tolen > sizeof(host) ? sizeof(host) : tolen;
        return ConvertReturnErrorCode(
            ::sendto(fd, msg, len, host_flags, reinterpret_cast<sockaddr*>(&host), length));
    }
    return ConvertReturnErrorCode(::send(fd, msg, len, host_flags));
}

int PosixSocket::ReceivePacket(void* buf, u32 len, int flags, OrbisNetSockaddr* from,
                               u32* fromlen) {
    // Receives hold only receive_lock, so while a thread waits here, sends and option calls under
    // socket_lock carry on.
    std::lock_guard guard(receive_lock);
    const int fd = sock.load();
    if ((flags & ORBIS_NET_MSG_DONTWAIT) && PollReady(fd, false) < 0) {
        return -1;
    }
    int host_flags = flags & ORBIS_NET_MSG_PEEK ? MSG_PEEK : 0;
    if ((flags & ORBIS_NET_MSG_WAITALL) && (own_socket_type == ORBIS_NET_SOCK_STREAM ||
                                            own_socket_type == ORBIS_NET_SOCK_STREAM_P2P)) {
        host_flags |= MSG_WAITALL;
    }
    if (from == nullptr) {
        return ConvertReturnErrorCode(::recv(fd, buf, len, host_flags));
    }
    // A guest length of 16 or less is the host's in-out length; a longer one is left as
    // it was and the host gets 16.
    sockaddr_storage host{};
    const bool report_length = fromlen != nullptr && *fromlen <= sizeof(sockaddr_in);
    socklen_t host_len = report_length ? *fromlen : sizeof(sockaddr_in);
    const ssize_t r =
        ::recvfrom(fd, buf, len, host_flags, reinterpret_cast<sockaddr*>(&host), &host_len);
    if (r >= 0 && report_length) {
        *fromlen = host_len;
    }
    // The address is converted only when data arrived; a zero-byte result leaves from as the
    // caller had it.
    if (r > 0) {
        ToGuestAddress(&host, from);
    }
    return ConvertReturnErrorCode(r);
}

int PosixSocket::MessageLoop(OrbisNetMsghdr* msg, int flags, bool send) {
    // The lock matches the direction, as in SendPacket and ReceivePacket: sends take socket_lock
    // and receives take receive_lock.
    std::unique_lock guard(send ? socket_lock : receive_lock);
    if (msg == nullptr) {
        SetGuestErrno(14);
        return -1;
    }
    // A zero or negative buffer count returns 0 without any host call.
    if (msg->msg_iovlen <= 0) {
        return 0;
    }
    const int fd = sock.load();
    const bool dont_wait = flags & ORBIS_NET_MSG_DONTWAIT;
    const bool wait_all = flags & ORBIS_NET_MSG_WAITALL;
    long total = 0;
    const bool stream =
        own_socket_type == ORBIS_NET_SOCK_STREAM || own_socket_type == ORBIS_NET_SOCK_STREAM_P2P;
    if (stream && msg->msg_iovlen >= 2) {
        // Gathered: one host call covers every buffer still to be done.
        std::vector<iovec> vec(static_cast<std::size_t>(msg->msg_iovlen));
        for (std::size_t i = 0; i < vec.size(); ++i) {
            vec[i].iov_base = msg->msg_iov[i].iov_base;
            vec[i].iov_len = msg->msg_iov[i].iov_len;
        }
        std::size_t first = 0;
        while (first < vec.size()) {
            // Empty buffers at the front are skipped before each call, so a leading zero-length
            // buffer cannot make the host call return 0.
            if (vec[first].iov_len == 0) {
                ++first;
                continue;
            }
            if (dont_wait && PollReady(fd, send) < 0) {
                return -1;
            }
            msghdr host{};
            host.msg_iov = &vec[first];
            host.msg_iovlen = vec.size() - first;
            const ssize_t r = send ? ::sendmsg(fd, &host, MSG_NOSIGNAL) : ::recvmsg(fd, &host, 0);
            if (r < 0) {
                return ConvertReturnErrorCode(r);
            }
            total += r;
            // Without wait-all, the first host result is the answer. On a receive, 0 means the
            // peer closed, which also ends the loop.
            if (!wait_all || (!send && r == 0)) {
                break;
            }
            std::size_t left = static_cast<std::size_t>(r);
            // Fully consumed buffers are dropped and the next one is trimmed. For example, lengths
            // {4, 8, 4} with r = 6 drop the first buffer and leave the second at offset 2 with
            // length 6.
            while (first < vec.size() && left >= vec[first].iov_len) {
                left -= vec[first].iov_len;
                ++first;
            }
            if (first < vec.size()) {
                vec[first].iov_base = static_cast<u8*>(vec[first].iov_base) + left;
                vec[first].iov_len -= left;
            }
        }
        // total is the bytes moved over all host calls, returned as int.
        return static_cast<int>(total);
    }
    // Datagram, raw and single-buffer messages go one buffer at a time, so on datagram sockets
    // each buffer is its own host send or receive.
    for (int i = 0; i < msg->msg_iovlen; ++i) {
        u8* position = static_cast<u8*>(msg->msg_iov[i].iov_base);
        u64 remaining = msg->msg_iov[i].iov_len;
        while (remaining != 0) {
            if (dont_wait && PollReady(fd, send) < 0) {
                return -1;
            }
            // Each host call moves at most UINT32_MAX bytes; a larger buffer takes several calls
            // when wait-all is set.
            const std::size_t chunk = remaining > UINT32_MAX ? UINT32_MAX : remaining;
            const ssize_t r =
                send ? ::send(fd, position, chunk, MSG_NOSIGNAL) : ::recv(fd, position, chunk, 0);
            if (r < 0) {
                return ConvertReturnErrorCode(r);
            }
            if (!send && r == 0) {
                break;
            }
            total += r;
            remaining -= static_cast<u64>(r);
            position += r;
            // Without wait-all, exactly one call is made per non-empty buffer, even if it moved
            // fewer bytes than the buffer holds, before going on to the next buffer.
            if (!wait_all) {
                break;
            }
        }
    }
    return static_cast<int>(total);
}

int PosixSocket::SendMessage(const OrbisNetMsghdr* msg, int flags) {
    // MessageLoop only reads the message on the send path, and the gathered path works on its own
    // copy of the buffer records.
    return MessageLoop(const_cast<OrbisNetMsghdr*>(msg), flags, true);
}

int PosixSocket::ReceiveMessage(OrbisNetMsghdr* msg, int flags) {
    return MessageLoop(msg, flags, false);
}

std::shared_ptr<Socket> PosixSocket::Accept(OrbisNetSockaddr* addr, u32* addrlen) {
    // The accept blocks while holding socket_lock; the shutdown in Close is what makes it return.
    std::lock_guard guard(socket_lock);
    sockaddr_storage host{};
    socklen_t host_len = sizeof(sockaddr_in);
    const int fd = ::accept(sock.load(), reinterpret_cast<sockaddr*>(&host), &host_len);
    if (fd < 0) {
        // The guest errno is set from the host's, and no socket object is made.
        ConvertReturnErrorCode(-1);
        return nullptr;
    }
    if (addr != nullptr && addrlen != nullptr) {
        ToGuestAddress(&host, addr);
        *addrlen = sizeof(OrbisNetSockaddr);
    }
    // The new socket wraps the accepted descriptor with guest type 0.
    return std::make_shared<PosixSocket>(fd);
}

int PosixSocket::Connect(const OrbisNetSockaddr* addr, u32 namelen) {
    std::lock_guard guard(socket_lock);
    int result;
    if (addr == nullptr) {
        result = ::connect(sock.load(), nullptr, 0);
    } else {
        sockaddr_storage host;
        ToHostAddress(addr, &host);
        result = ::connect(sock.load(), reinterpret_cast<sockaddr*>(&host), sizeof(sockaddr_in));
    }
    // A host EAGAIN from connect is reported as EINPROGRESS, so the guest sees 36 for a connection
    // still under way.
    if (result < 0 && errno == EAGAIN) {
        errno = EINPROGRESS;
    }
    // Logging can call functions that change errno, so errno is saved and restored before
    // ConvertReturnErrorCode reads it.
    const int saved = errno;
    LOG_DEBUG("Lib.Net", "raw connect result = {}, errno = {}", result,
              result == -1 ? Common::GetLastErrorMsg() : std::string("none"));
    errno = saved;
    return ConvertReturnErrorCode(result);
}

namespace {
int HostName(int fd, bool peer, OrbisNetSockaddr* name, u32* namelen) {
    // A name buffer without a length pointer fails with guest 14. With both null, only the host
    // call's result is returned.
    if (name != nullptr && namelen == nullptr) {
        SetGuestErrno(14);
        return -1;
    }
    if (namelen != nullptr && name != nullptr) {
        *namelen = sizeof(OrbisNetSockaddr);
    }
    sockaddr_storage host{};
    // The host gets the full storage size, while the guest still receives the 16-byte form from
    // ToGuestAddress.
    socklen_t host_len = sizeof(host);
    const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&host), &host_len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&host), &host_len);
    if (r == 0) {
        if (name != nullptr) {
            ToGuestAddress(&host, name);
        }
        if (namelen != nullptr) {
            *namelen = sizeof(OrbisNetSockaddr);
        }
    }
    return ConvertReturnErrorCode(r);
}
} // namespace

int PosixSocket::GetSocketAddress(OrbisNetSockaddr* name, u32* namelen) {
    std::lock_guard guard(socket_lock);
    return HostName(sock.load(), false, name, namelen);
}

int PosixSocket::GetPeerName(OrbisNetSockaddr* addr, u32* namelen) {
    std::lock_guard guard(socket_lock);
    return HostName(sock.load(), true, addr, namelen);
}

int PosixSocket::fstat(Libraries::Kernel::OrbisKernelStat* stat) {
    return HostSocket::FillSocketStat(stat);
}

std::optional<int> PosixSocket::Native() {
    // A value of -1, left by Close or by a failed ::socket, means there is no descriptor for a
    // readiness wait to watch.
    const int fd = sock.load();
    if (fd < 0) {
        return std::nullopt;
    }
    return fd;
}

} // namespace Libraries::Net
