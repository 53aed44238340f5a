// The local-family back end of guest sockets on host AF_UNIX sockets. The guest's length
// byte of a local address counts the path alone, in both directions.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/log.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/network/sockets.h"

namespace Libraries::Net {

namespace {

// Every host call is given this full size rather than a length computed from the path. ToHost
// zero-fills the record, so the path ends at the first zero byte.
constexpr socklen_t kHostLength = sizeof(sockaddr_un);   // 110
// Every address written back to the guest reports this full record size as its length, whatever
// the path length.
constexpr u32 kGuestLength = sizeof(OrbisNetSockaddrUn); // 106

// The family is copied unchanged, and the path is copied into a zeroed record. For example,
// sun_len 10 with guest_len 8 copies 6 bytes, because the record's first two bytes hold the length
// and the family.
void ToHost(const OrbisNetSockaddr* guest, u32 guest_len, sockaddr_un* host) {
    std::memset(host, 0, sizeof(*host));
    host->sun_family = guest->sa_family;
    const auto* un = reinterpret_cast<const OrbisNetSockaddrUn*>(guest);
    // Never read past the guest's record: at most its 104 path bytes, and no more than
    // the length the guest handed in.
    std::size_t count = std::min<std::size_t>(un->sun_len, sizeof(un->sun_path));
    // When the guest length is below 2, this bound is skipped, and only sun_len and the path size
    // limit the copy.
    if (guest_len >= 2) {
        count = std::min<std::size_t>(count, guest_len - 2);
    }
    std::memcpy(host->sun_path, un->sun_path, count);
}

// sun_len is set from strnlen over the host path, and only the low byte of the family is kept. For
// example, the path "/tmp/s" gives sun_len 6 and six path bytes with the rest zero, while
// *guest_len is set to 106.
void ToGuest(const sockaddr_un* host, OrbisNetSockaddr* guest, u32* guest_len) {
    auto* un = reinterpret_cast<OrbisNetSockaddrUn*>(guest);
    std::memset(un->sun_path, 0, sizeof(un->sun_path));
    const std::size_t length = strnlen(host->sun_path, sizeof(host->sun_path));
    un->sun_len = static_cast<u8>(length);
    un->sun_family = static_cast<u8>(host->sun_family & 0xFF);
    std::memcpy(un->sun_path, host->sun_path, std::min(length, sizeof(un->sun_path)));
    if (guest_len != nullptr) {
        *guest_len = kGuestLength;
    }
}

} // namespace

// type and protocol go straight to the host socket(). If that fails, sock is left negative, and
// IsValid reports it.
UnixSocket::UnixSocket(int type, int protocol)
    : Socket(type), sock(::socket(AF_UNIX, type, protocol)), own_socket_type(type) {}

// Wraps a descriptor that is already open and connected, as accept and socketpair produce. It
// records socket type 0.
UnixSocket::UnixSocket(int host_socket) : Socket(0), sock(host_socket), own_socket_type(0) {}

bool UnixSocket::IsValid() const {
    return sock.load() >= 0;
}

int UnixSocket::Close() {
    return HostSocket::CloseAndWake(*this, sock, closing);
}

// how is passed to the host unchanged.
int UnixSocket::Shutdown(int how) {
    std::lock_guard guard(socket_lock);
    return ConvertReturnErrorCode(::shutdown(sock.load(), how));
}

// No option is handled here. Every call logs and returns -1.
int UnixSocket::SetSocketOptions(int level, int optname, const void* optval, u32 optlen) {
    LOG_ERROR("Lib.Net", "Unknown level = {} optname = {}", level, optname);
    return -1;
}

int UnixSocket::GetSocketOptions(int level, int optname, void* optval, u32* optlen) {
    LOG_ERROR("Lib.Net", "Unknown level = {} optname = {}", level, optname);
    SetGuestErrno(HostErrnoToGuest(errno));
    return -1;
}

int UnixSocket::Bind(const OrbisNetSockaddr* addr, u32 addrlen) {
    std::lock_guard guard(socket_lock);
    // A null address goes to the host as a null pointer with length 0. Otherwise the guest address
    // is converted first.
    if (addr == nullptr) {
        return ConvertReturnErrorCode(::bind(sock.load(), nullptr, 0));
    }
    sockaddr_un host;
    ToHost(addr, addrlen, &host);
    return ConvertReturnErrorCode(
        ::bind(sock.load(), reinterpret_cast<sockaddr*>(&host), kHostLength));
}

int UnixSocket::Listen(int backlog) {
    std::lock_guard guard(socket_lock);
    return ConvertReturnErrorCode(::listen(sock.load(), backlog));
}

// Only the name is converted, and the guest's buffer array is used in place. A negative count
// becomes 0, and guest control data is not forwarded. A null msg fails with errno 14.
int UnixSocket::SendMessage(const OrbisNetMsghdr* msg, int flags) {
    std::lock_guard guard(socket_lock);
    if (msg == nullptr) {
        SetGuestErrno(14);
        return -1;
    }
    msghdr host{};
    sockaddr_un name;
    if (msg->msg_name != nullptr) {
        ToHost(static_cast<const OrbisNetSockaddr*>(msg->msg_name), msg->msg_namelen, &name);
        host.msg_name = &name;
        host.msg_namelen = kHostLength;
    }
    // The guest's buffer records have the host's iovec layout.
    host.msg_iov = reinterpret_cast<iovec*>(msg->msg_iov);
    host.msg_iovlen = msg->msg_iovlen > 0 ? static_cast<std::size_t>(msg->msg_iovlen) : 0;
    return ConvertReturnErrorCode(
        ::sendmsg(sock.load(), &host, HostSocket::GuestFlagsToHost(flags) | MSG_NOSIGNAL));
}

int UnixSocket::SendPacket(const void* msg, u32 len, int flags, const OrbisNetSockaddr* to,
                           u32 tolen) {
    std::lock_guard guard(socket_lock);
    LOG_ERROR("Lib.Net", "called");
    const int host_flags = HostSocket::GuestFlagsToHost(flags) | MSG_NOSIGNAL;
    // With no destination, this uses send and so needs a connected socket. Otherwise it uses
    // sendto with the converted address.
    if (to != nullptr) {
        sockaddr_un host;
        ToHost(to, tolen, &host);
        return ConvertReturnErrorCode(::sendto(sock.load(), msg, len, host_flags,
                                               reinterpret_cast<sockaddr*>(&host), kHostLength));
    }
    return ConvertReturnErrorCode(::send(sock.load(), msg, len, host_flags));
}

std::shared_ptr<Socket> UnixSocket::Accept(OrbisNetSockaddr* addr, u32* addrlen) {
    // socket_lock is held across a possibly blocking accept, so other socket_lock users of this
    // listening socket wait until it returns.
    std::lock_guard guard(socket_lock);
    sockaddr_un host{};
    socklen_t host_len = kHostLength;
    const int fd = ::accept(sock.load(), reinterpret_cast<sockaddr*>(&host), &host_len);
    if (fd < 0) {
        // This call only sets the guest errno from the host errno; its result is discarded.
        ConvertReturnErrorCode(-1);
        return nullptr;
    }
    // The peer address is written back only when both the buffer and the length pointer are given.
    if (addr != nullptr && addrlen != nullptr) {
        ToGuest(&host, addr, addrlen);
    }
    return std::make_shared<UnixSocket>(fd);
}

int UnixSocket::ReceiveMessage(OrbisNetMsghdr* msg, int flags) {
    // Receives take receive_lock instead of socket_lock, so a blocked receive does not hold up
    // sends or Shutdown on the same socket.
    std::lock_guard guard(receive_lock);
    if (msg == nullptr) {
        SetGuestErrno(14);
        return -1;
    }
    msghdr host{};
    sockaddr_un name{};
    if (msg->msg_name != nullptr) {
        host.msg_name = &name;
        host.msg_namelen = kHostLength;
    }
    host.msg_iov = reinterpret_cast<iovec*>(msg->msg_iov);
    host.msg_iovlen = msg->msg_iovlen > 0 ? static_cast<std::size_t>(msg->msg_iovlen) : 0;
    // The guest flags are not used; the host call always gets 0.
    const ssize_t r = ::recvmsg(sock.load(), &host, 0);
    // The sender's name is converted back only when the receive succeeded and the guest asked for
    // it.
    if (r >= 0 && msg->msg_name != nullptr) {
        ToGuest(&name, static_cast<OrbisNetSockaddr*>(msg->msg_name), &msg->msg_namelen);
    }
    return ConvertReturnErrorCode(r);
}

int UnixSocket::ReceivePacket(void* buf, u32 len, int flags, OrbisNetSockaddr* from, u32* fromlen) {
    std::lock_guard guard(receive_lock);
    LOG_ERROR("Lib.Net", "called");
    const int host_flags = HostSocket::GuestFlagsToHost(flags);
    if (from == nullptr) {
        return ConvertReturnErrorCode(::recv(sock.load(), buf, len, host_flags));
    }
    sockaddr_un host{};
    socklen_t host_len = kHostLength;
    // The sender address is written back only on success, through the same conversion as Accept.
    const ssize_t r = ::recvfrom(sock.load(), buf, len, host_flags,
                                 reinterpret_cast<sockaddr*>(&host), &host_len);
    if (r >= 0) {
        ToGuest(&host, from, fromlen);
    }
    return ConvertReturnErrorCode(r);
}

int UnixSocket::Connect(const OrbisNetSockaddr* addr, u32 namelen) {
    std::lock_guard guard(socket_lock);
    sockaddr_un host;
    if (addr != nullptr) {
        ToHost(addr, namelen, &host);
    }
    int result;
    // The connect is retried while a signal interrupts it. errno is saved around the log call
    // because building the message can change it, and the loop test then reads it.
    do {
        result = addr != nullptr
                     ? ::connect(sock.load(), reinterpret_cast<sockaddr*>(&host), kHostLength)
                     : ::connect(sock.load(), nullptr, 0);
        const int saved = errno;
        LOG_DEBUG("Lib.Net", "raw connect result = {}, errno = {}", result,
                  result == -1 ? Common::GetLastErrorMsg() : std::string("none"));
        errno = saved;
    } while (result == -1 && errno == EINTR);
    return ConvertReturnErrorCode(result);
}

namespace {
// A name buffer without a length pointer fails with errno 14 before any host call. With only a
// length pointer, just the length 106 is written, and only on success.
int LocalName(int fd, bool peer, OrbisNetSockaddr* name, u32* namelen) {
    if (name != nullptr && namelen == nullptr) {
        SetGuestErrno(14);
        return -1;
    }
    sockaddr_un host{};
    socklen_t host_len = kHostLength;
    const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&host), &host_len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&host), &host_len);
    if (r == 0) {
        if (name != nullptr) {
            ToGuest(&host, name, namelen);
        } else if (namelen != nullptr) {
            *namelen = kGuestLength;
        }
    }
    return ConvertReturnErrorCode(r);
}
} // namespace

int UnixSocket::GetSocketAddress(OrbisNetSockaddr* name, u32* namelen) {
    std::lock_guard guard(socket_lock);
    return LocalName(sock.load(), false, name, namelen);
}

int UnixSocket::GetPeerName(OrbisNetSockaddr* addr, u32* namelen) {
    std::lock_guard guard(socket_lock);
    LOG_DEBUG("Lib.Net", "called");
    return LocalName(sock.load(), true, addr, namelen);
}

int UnixSocket::fstat(Libraries::Kernel::OrbisKernelStat* stat) {
    return HostSocket::FillSocketStat(stat);
}

// Returns the host descriptor, or nothing while it is negative.
std::optional<int> UnixSocket::Native() {
    const int fd = sock.load();
    if (fd < 0) {
        return std::nullopt;
    }
    return fd;
}

} // namespace Libraries::Net
