// The guest socket calls over the shared id table and the socket factory.

#include <memory>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"
#include "common/singleton.h"
#include "core/file_sys/fs.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/network/p2p_sockets.h"
#include "core/libraries/network/sys_net.h"

namespace Libraries::Net {

using Core::FileSys::FileType;

namespace {

// Every guest socket id lives in this one process-wide handle table. FindSocket reads from it,
// StoreSocket adds to it and sys_socketclose deletes from it.
Core::FileSys::HandleTable& Table() {
    return *Common::Singleton<Core::FileSys::HandleTable>::Instance();
}

// Holds a shared owner of the socket, so the object outlives the lookup even if another thread
// removes the id. An empty socket field means the lookup failed.
struct Found {
    std::shared_ptr<Socket> socket;
    std::string name;
};

// Returns an empty Found in three cases: the id is unknown, the handle is not a socket, or the
// socket handle has no socket attached. Callers test only found.socket.
Found FindSocket(int s) {
    auto file = Table().FindHandle(s);
    if (!file || file->type.load() != FileType::Socket || !file->socket) {
        return {};
    }
    return {file->socket, file->name};
}

// Adds a new socket-type handle and returns its id. The callback copies the shared pointer into
// the file, so the table becomes a co-owner of the socket.
int StoreSocket(std::shared_ptr<Socket> socket, std::string name) {
    return Table().CreateOpened(FileType::Socket, std::move(name),
                                [&](Core::FileSys::File& file) { file.socket = socket; });
}

} // namespace

// Looks the id up (the socket stays alive for the whole call, even when another thread
// closes the id meanwhile); an id that names no socket fails with 9.
#define FIND_SOCKET_OR_FAIL(s, found)                                                              \
    Found found = FindSocket(s);                                                                   \
    if (!found.socket) {                                                                           \
        SetGuestErrno(9);                                                                          \
        LOG_ERROR("Lib.Net", "socket id is invalid = {}", s);                                      \
        return -1;                                                                                 \
    }

// An unknown family yields an empty string, so the log line shows a blank instead of failing.
std::string_view NameOfFamily(int family) {
    switch (family) {
    case ORBIS_NET_AF_UNIX:
        return "ORBIS_NET_AF_UNIX";
    case ORBIS_NET_AF_INET:
        return "ORBIS_NET_AF_INET";
    case ORBIS_NET_AF_INET6:
        return "ORBIS_NET_AF_INET6";
    default:
        return "";
    }
}

std::string_view NameOfSocketType(int type) {
    switch (type) {
    case ORBIS_NET_SOCK_STREAM:
        return "ORBIS_NET_SOCK_STREAM";
    case ORBIS_NET_SOCK_DGRAM:
        return "ORBIS_NET_SOCK_DGRAM";
    case ORBIS_NET_SOCK_RAW:
        return "ORBIS_NET_SOCK_RAW";
    case ORBIS_NET_SOCK_DGRAM_P2P:
        return "ORBIS_NET_SOCK_DGRAM_P2P";
    case ORBIS_NET_SOCK_STREAM_P2P:
        return "ORBIS_NET_SOCK_STREAM_P2P";
    default:
        return "";
    }
}

std::string_view NameOfProtocol(int protocol) {
    switch (protocol) {
    case ORBIS_NET_IPPROTO_IP:
        return "ORBIS_NET_IPPROTO_IP";
    case ORBIS_NET_IPPROTO_ICMP:
        return "ORBIS_NET_IPPROTO_ICMP";
    case ORBIS_NET_IPPROTO_IGMP:
        return "ORBIS_NET_IPPROTO_IGMP";
    case ORBIS_NET_IPPROTO_TCP:
        return "ORBIS_NET_IPPROTO_TCP";
    case ORBIS_NET_IPPROTO_UDP:
        return "ORBIS_NET_IPPROTO_UDP";
    case ORBIS_NET_IPPROTO_IPV6:
        return "ORBIS_NET_IPPROTO_IPV6";
    case ORBIS_NET_SOL_SOCKET:
        return "ORBIS_NET_SOL_SOCKET";
    default:
        return "";
    }
}

std::string_view NameOfIpOption(int option) {
    switch (option) {
    case ORBIS_NET_IP_HDRINCL:
        return "ORBIS_NET_IP_HDRINCL";
    case ORBIS_NET_IP_TOS:
        return "ORBIS_NET_IP_TOS";
    case ORBIS_NET_IP_TTL:
        return "ORBIS_NET_IP_TTL";
    case ORBIS_NET_IP_MULTICAST_IF:
        return "ORBIS_NET_IP_MULTICAST_IF";
    case ORBIS_NET_IP_MULTICAST_TTL:
        return "ORBIS_NET_IP_MULTICAST_TTL";
    case ORBIS_NET_IP_MULTICAST_LOOP:
        return "ORBIS_NET_IP_MULTICAST_LOOP";
    case ORBIS_NET_IP_ADD_MEMBERSHIP:
        return "ORBIS_NET_IP_ADD_MEMBERSHIP";
    case ORBIS_NET_IP_DROP_MEMBERSHIP:
        return "ORBIS_NET_IP_DROP_MEMBERSHIP";
    case ORBIS_NET_IP_TTLCHK:
        return "ORBIS_NET_IP_TTLCHK";
    case ORBIS_NET_IP_MAXTTL:
        return "ORBIS_NET_IP_MAXTTL";
    default:
        return "";
    }
}

std::string_view NameOfTcpOption(int option) {
    switch (option) {
    case ORBIS_NET_TCP_NODELAY:
        return "ORBIS_NET_TCP_NODELAY";
    case ORBIS_NET_TCP_MAXSEG:
        return "ORBIS_NET_TCP_MAXSEG";
    case ORBIS_NET_TCP_MSS_TO_ADVERTISE:
        return "ORBIS_NET_TCP_MSS_TO_ADVERTISE";
    default:
        return "";
    }
}

std::string_view NameOfSoOption(int option) {
    switch (option) {
// SO_NAME turns each constant into a case that returns its own spelling. For example,
// ORBIS_NET_SO_LINGER returns "ORBIS_NET_SO_LINGER". The macro is undefined right after the list.
#define SO_NAME(n)                                                                                 \
    case n:                                                                                        \
        return #n;
        SO_NAME(ORBIS_NET_SO_REUSEADDR)
        SO_NAME(ORBIS_NET_SO_KEEPALIVE)
        SO_NAME(ORBIS_NET_SO_BROADCAST)
        SO_NAME(ORBIS_NET_SO_LINGER)
        SO_NAME(ORBIS_NET_SO_REUSEPORT)
        SO_NAME(ORBIS_NET_SO_SNDBUF)
        SO_NAME(ORBIS_NET_SO_RCVBUF)
        SO_NAME(ORBIS_NET_SO_ERROR)
        SO_NAME(ORBIS_NET_SO_TYPE)
        SO_NAME(ORBIS_NET_SO_SNDTIMEO)
        SO_NAME(ORBIS_NET_SO_RCVTIMEO)
        SO_NAME(ORBIS_NET_SO_ERROR_EX)
        SO_NAME(ORBIS_NET_SO_ACCEPTTIMEO)
        SO_NAME(ORBIS_NET_SO_CONNECTTIMEO)
        SO_NAME(ORBIS_NET_SO_NBIO)
        SO_NAME(ORBIS_NET_SO_POLICY)
        SO_NAME(ORBIS_NET_SO_NAME)
        SO_NAME(ORBIS_NET_SO_PRIORITY)
        SO_NAME(ORBIS_NET_SO_ONESBCAST)
        SO_NAME(ORBIS_NET_SO_USECRYPTO)
        SO_NAME(ORBIS_NET_SO_USESIGNATURE)
#undef SO_NAME
    default:
        return "";
    }
}

namespace {
// Picks the name table by level. A level other than IP, TCP or SOL_SOCKET gives "unknown", while a
// known level with an unknown option gives "". For example, level ORBIS_NET_IPPROTO_TCP with
// ORBIS_NET_TCP_NODELAY yields "ORBIS_NET_TCP_NODELAY".
std::string_view OptionName(int level, int optname) {
    switch (level) {
    case ORBIS_NET_IPPROTO_IP:
        return NameOfIpOption(optname);
    case ORBIS_NET_IPPROTO_TCP:
        return NameOfTcpOption(optname);
    case ORBIS_NET_SOL_SOCKET:
        return NameOfSoOption(optname);
    default:
        return "unknown";
    }
}
} // namespace

int sys_connect(int s, const OrbisNetSockaddr* addr, u32 addrlen) {
    FIND_SOCKET_OR_FAIL(s, found);
    LOG_DEBUG("Lib.Net", "s = {} ({})", s, found.name);
    // On failure, the errno read below is whatever the socket's Connect left in the guest errno.
    const int r = found.socket->Connect(addr, addrlen);
    if (r >= 0) {
        return r;
    }
    const int e = GuestErrno();
    // Failures with guest errno 36 or 56 still return -1 but are not written to the error log.
    if (e != 36 && e != 56) {
        LOG_ERROR("Lib.Net", "s = {} ({}) returned error code: {}", s, found.name, e);
    }
    return -1;
}

int sys_bind(int s, const OrbisNetSockaddr* addr, u32 addrlen) {
    FIND_SOCKET_OR_FAIL(s, found);
    LOG_DEBUG("Lib.Net", "s = {} ({})", s, found.name);
    const int r = found.socket->Bind(addr, addrlen);
    if (r >= 0) {
        return r;
    }
    LOG_ERROR("Lib.Net", "error code returned: {}", GuestErrno());
    return -1;
}

int sys_listen(int s, int backlog) {
    FIND_SOCKET_OR_FAIL(s, found);
    LOG_DEBUG("Lib.Net", "s = {} ({}), backlog = {}", s, found.name, backlog);
    const int r = found.socket->Listen(backlog);
    if (r >= 0) {
        return r;
    }
    LOG_ERROR("Lib.Net", "error code returned: {}", GuestErrno());
    return -1;
}

int sys_accept(int s, OrbisNetSockaddr* addr, u32* paddrlen) {
    FIND_SOCKET_OR_FAIL(s, found);
    LOG_DEBUG("Lib.Net", "s = {} ({})", s, found.name);
    // Accept returns a new socket object on success or null on failure. The listening socket
    // itself stays under id s.
    std::shared_ptr<Socket> accepted = found.socket->Accept(addr, paddrlen);
    if (!accepted) {
        const int e = GuestErrno();
        // Errno 35 is not logged, but the call still fails with -1.
        if (e != 35) {
            LOG_ERROR("Lib.Net",
                      "s = {} ({}) returned error code creating new socket for accepting: {}", s,
                      found.name, e);
        }
        return -1;
    }
    // The accepted socket gets a fresh id with an empty name, so later log lines for it show "()".
    return StoreSocket(std::move(accepted), "");
}

int sys_getsockname(int s, OrbisNetSockaddr* addr, u32* paddrlen) {
    FIND_SOCKET_OR_FAIL(s, found);
    LOG_DEBUG("Lib.Net", "s = {} ({})", s, found.name);
    const int r = found.socket->GetSocketAddress(addr, paddrlen);
    if (r >= 0) {
        return r;
    }
    LOG_ERROR("Lib.Net", "error code returned: {}", GuestErrno());
    return -1;
}

int sys_getpeername(int s, OrbisNetSockaddr* addr, u32* paddrlen) {
    FIND_SOCKET_OR_FAIL(s, found);
    LOG_DEBUG("Lib.Net", "s = {} ({})", s, found.name);
    const int r = found.socket->GetPeerName(addr, paddrlen);
    if (r >= 0) {
        return r;
    }
    LOG_ERROR("Lib.Net", "error code returned: {}", GuestErrno());
    return -1;
}

int sys_getsockopt(int s, int level, int optname, void* optval, u32* optlen) {
    FIND_SOCKET_OR_FAIL(s, found);
    LOG_DEBUG("Lib.Net", "s = {} ({}), level = {}, optname = {}", s, found.name,
              NameOfProtocol(level), OptionName(level, optname));
    const int r = found.socket->GetSocketOptions(level, optname, optval, optlen);
    if (r >= 0) {
        // The test compares optname alone, not level. The first four bytes of optval are logged
        // only when the call succeeded and a buffer was given.
        if (optname == ORBIS_NET_SO_ERROR && optval != nullptr) {
            LOG_DEBUG("Lib.Net", "so_error = {}", *static_cast<const s32*>(optval));
        }
        return r;
    }
    LOG_ERROR("Lib.Net", "error code returned: {}", GuestErrno());
    return -1;
}

int sys_setsockopt(int s, int level, int optname, const void* optval, u32 optlen) {
    FIND_SOCKET_OR_FAIL(s, found);
    LOG_DEBUG("Lib.Net", "s = {} ({}), level = {}, optname = {}", s, found.name,
              NameOfProtocol(level), OptionName(level, optname));
    const int r = found.socket->SetSocketOptions(level, optname, optval, optlen);
    if (r >= 0) {
        return r;
    }
    LOG_ERROR("Lib.Net", "error code returned: {}", GuestErrno());
    return -1;
}

// The name is used only for logs. The back end is chosen by type and then family. Stream or
// datagram on the local family gives a UnixSocket, and on any other family a PosixSocket. Raw
// gives a PosixSocket for every family, and both P2P types give a P2PSocket. For example, the
// local family with type RAW still gets a PosixSocket.
int sys_socketex(const char* name, int family, int type, int protocol) {
    // A null name becomes "anon", which is what sys_socket always passes.
    const std::string socket_name = name != nullptr ? name : "anon";
    LOG_INFO("Lib.Net", "name = {} family = {} type = {} protocol = {}", socket_name,
             NameOfFamily(family), NameOfSocketType(type), protocol);
    std::shared_ptr<Socket> socket;
    switch (type) {
    case ORBIS_NET_SOCK_STREAM:
    case ORBIS_NET_SOCK_DGRAM:
        if (family == ORBIS_NET_AF_UNIX) {
            socket = std::make_shared<UnixSocket>(type, protocol);
        } else {
            socket = std::make_shared<PosixSocket>(family, type, protocol);
        }
        break;
    case ORBIS_NET_SOCK_RAW:
        socket = std::make_shared<PosixSocket>(family, type, protocol);
        break;
    case ORBIS_NET_SOCK_DGRAM_P2P:
    case ORBIS_NET_SOCK_STREAM_P2P:
        socket = std::make_shared<P2PSocket>(family, type, protocol);
        break;
    default:
        // A type the console does not know is refused instead of stopping the host.
        LOG_ERROR("Lib.Net", "Unknown type {}", type);
        SetGuestErrno(43);
        return -1;
    }
    // A socket that reports itself invalid gets no id and fails with errno 43. For UnixSocket this
    // happens when the host socket() call returned a negative descriptor.
    if (!socket->IsValid()) {
        SetGuestErrno(43);
        return -1;
    }
    // The name chosen above is shown in later log lines for this id.
    return StoreSocket(std::move(socket), socket_name);
}

// Equivalent to sys_socketex with a null name, so every socket made here is named "anon".
int sys_socket(int family, int type, int protocol) {
    return sys_socketex(nullptr, family, type, protocol);
}

// Ignores s and flags and returns -1 on every call.
int sys_netabort(int s, int flags) {
    LOG_ERROR("Lib.Net", "(STUBBED) called");
    return -1;
}

int sys_socketclose(int s) {
    FIND_SOCKET_OR_FAIL(s, found);
    LOG_DEBUG("Lib.Net", "s = {} ({})", s, found.name);
    // The id is deleted only after Close succeeds. If Close fails, the id stays in the table and
    // the guest can close it again.
    const int r = found.socket->Close();
    if (r < 0) {
        LOG_ERROR("Lib.Net", "error code returned: {}", GuestErrno());
        return -1;
    }
    // Even after the id is gone, the socket stays alive until this call returns, because found
    // still holds it.
    Table().DeleteHandle(s);
    return r;
}

int sys_sendto(int s, const void* buf, u64 len, int flags, const OrbisNetSockaddr* addr,
               u32 addrlen) {
    FIND_SOCKET_OR_FAIL(s, found);
    LOG_DEBUG("Lib.Net", "s = {} ({}), len = {}, flags = {:#x}", s, found.name, len, flags);
    // The length reaches the socket as 32 bits. A null address with length 0 means no explicit
    // destination.
    const int r = found.socket->SendPacket(buf, static_cast<u32>(len), flags, addr, addrlen);
    if (r >= 0) {
        return r;
    }
    LOG_ERROR("Lib.Net", "error code returned: {}", GuestErrno());
    return -1;
}

int sys_sendmsg(int s, const OrbisNetMsghdr* msg, int flags) {
    FIND_SOCKET_OR_FAIL(s, found);
    LOG_DEBUG("Lib.Net", "s = {} ({}), flags = {:#x}", s, found.name, flags);
    const int r = found.socket->SendMessage(msg, flags);
    if (r >= 0) {
        return r;
    }
    LOG_ERROR("Lib.Net", "error code returned: {}", GuestErrno());
    return -1;
}

int sys_send(int s, const void* buf, u64 len, int flags) {
    // Passes no destination. UnixSocket::SendPacket turns that into a plain send on the connected
    // socket.
    return sys_sendto(s, buf, len, flags, nullptr, 0);
}

s64 sys_recvfrom(int s, void* buf, u64 len, int flags, OrbisNetSockaddr* addr, u32* paddrlen) {
    FIND_SOCKET_OR_FAIL(s, found);
    LOG_DEBUG("Lib.Net", "s = {} ({}), len = {}, flags = {:#x}", s, found.name, len, flags);
    // The length is narrowed to 32 bits here, as in sys_sendto.
    const int r = found.socket->ReceivePacket(buf, static_cast<u32>(len), flags, addr, paddrlen);
    if (r >= 0) {
        return r;
    }
    const int e = GuestErrno();
    // As in sys_accept, errno 35 is not logged, but the call still returns -1.
    if (e != 35) {
        LOG_ERROR("Lib.Net", "s = {} ({}) returned error code: {}", s, found.name, e);
    }
    return -1;
}

s64 sys_recvmsg(int s, OrbisNetMsghdr* msg, int flags) {
    FIND_SOCKET_OR_FAIL(s, found);
    LOG_DEBUG("Lib.Net", "s = {} ({}), flags = {:#x}", s, found.name, flags);
    // Unlike sys_recvfrom, every failure here is logged, including errno 35.
    const int r = found.socket->ReceiveMessage(msg, flags);
    if (r >= 0) {
        return r;
    }
    LOG_ERROR("Lib.Net", "s = {} ({}) returned error code: {}", s, found.name, GuestErrno());
    return -1;
}

s64 sys_recv(int s, void* buf, u64 len, int flags) {
    // With both the address and length pointers null, UnixSocket::ReceivePacket takes its plain
    // recv path.
    return sys_recvfrom(s, buf, len, flags, nullptr, nullptr);
}

int sys_shutdown(int s, int how) {
    FIND_SOCKET_OR_FAIL(s, found);
    LOG_DEBUG("Lib.Net", "s = {} ({}), how = {}", s, found.name, how);
    const int r = found.socket->Shutdown(how);
    if (r >= 0) {
        return r;
    }
    LOG_ERROR("Lib.Net", "error code returned: {}", GuestErrno());
    return -1;
}

int sys_socketpair(int family, int type, int protocol, int sv[2]) {
    // The checks run in this order and before any host call, so sv is left untouched. A null sv
    // gives errno 22, a non-local family gives 43, and a non-stream type gives 43.
    if (sv == nullptr) {
        SetGuestErrno(22);
        return -1;
    }
    if (family != ORBIS_NET_AF_UNIX) {
        SetGuestErrno(43);
        return -1;
    }
    if (type != ORBIS_NET_SOCK_STREAM) {
        SetGuestErrno(43);
        LOG_ERROR("Lib.Net", "socketpair failed with {}", "unsupported socket type");
        return -1;
    }
    int host[2];
    // SOCK_CLOEXEC stops the two host descriptors from being inherited by programs the host
    // process starts. The guest's protocol is passed through unchanged.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, protocol, host) != 0) {
        LOG_ERROR("Lib.Net", "socketpair failed with {}", Common::GetLastErrorMsg());
        return -1;
    }
    // Each connected end is wrapped by the descriptor-taking constructor, which records socket
    // type 0. Each end gets its own id, so sv[0] and sv[1] can be closed independently.
    sv[0] = StoreSocket(std::make_shared<UnixSocket>(host[0]), "anon_sock0");
    sv[1] = StoreSocket(std::make_shared<UnixSocket>(host[1]), "anon_sock1");
    return 0;
}

u16 sys_htons(u16 value) {
    // Swaps the two bytes on every call, so 0x1234 becomes 0x3412. This gives network order only
    // on a little-endian host.
    return static_cast<u16>((value >> 8) | (value << 8));
}

u32 sys_htonl(u32 value) {
    // Reverses all four bytes, so 0x12345678 becomes 0x78563412.
    return __builtin_bswap32(value);
}

} // namespace Libraries::Net
