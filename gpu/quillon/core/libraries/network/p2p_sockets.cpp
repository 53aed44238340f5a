// The P2P transport (one host UDP socket shared by every P2P socket and the internal
// channels) and the P2P sockets on top of it.

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"
#include "common/singleton.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/network/p2p_sockets.h"

namespace Libraries::Net {

namespace {

// Virtual port reserved for the internal channels. RegisterSocket refuses it for sockets. Deliver
// sends frames addressed to it to the channel queues instead of looking it up in the registry.
constexpr u16 kInternalVport = 0xFFFF;
// Compared with the four payload bytes after the vport header. Both sides are read with memcpy in
// host byte order.
constexpr u32 kMagic = 0x4C495551; // "QUIL"
// Host-order start of the ephemeral virtual port range. The cursor wraps back here before reaching
// kInternalVport, so it only produces 30000..65534.
constexpr u16 kFirstEphemeral = 30000;
// Upper bound on candidates tried per RegisterSocket call, so the search ends even when every
// candidate is taken.
constexpr int kEphemeralCandidates = 35000;

// The values double as indices into P2PTransport::channels.
enum class InternalChannel { Signaling = 0, Control = 1, Matching2 = 2 };

// An internal-channel datagram. The sender address and port are kept in network order, and the
// payload has the 4-byte vport header already removed.
struct QueuedPacket {
    u32 src_addr;
    u16 src_port;
    std::vector<u8> payload;
};

// Counters are bumped with relaxed increments from the receive thread and from EnqueuePacket.
// GetP2PDropCounters loads them one by one, so the four values are not one consistent snapshot.
std::atomic<u64> g_drop_full{0};
std::atomic<u64> g_drop_foreign{0};
std::atomic<u64> g_drop_no_socket{0};
std::atomic<u64> g_drop_short{0};

// Reads the current flags and ORs in O_NONBLOCK, so the other status flags are kept. Returns false
// if either fcntl call fails.
bool SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Owns the host UDP socket, the receive thread, the map from virtual port to P2PSocket, and the
// three internal channel queues. Sends go straight out on the caller's thread. Receives are split
// by Deliver into socket queues or channel queues.
class P2PTransport {
public:
    // A function-local static, so it is built on first use, with initialization safe across
    // threads, and destroyed at program exit.
    static P2PTransport& Instance() {
        static P2PTransport transport;
        return transport;
    }

    // Clears running and writes a byte to the wake pipe, so poll returns at once instead of after
    // its 100 ms timeout. The thread is joined before the socket is closed, so ReceiveMain never
    // reads from a closed descriptor.
    ~P2PTransport() {
        std::lock_guard guard(start_lock);
        running.store(false);
        if (wake_write >= 0) {
            const u8 byte = 1;
            [[maybe_unused]] ssize_t w = ::write(wake_write, &byte, 1);
        }
        if (thread.joinable()) {
            thread.join();
        }
        CloseSocket();
        for (int fd : {wake_read, wake_write}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // Double-checked start. The fast path is a lock-free acquire load. The recheck under
    // start_lock keeps two concurrent callers from creating two sockets. Every failure path closes
    // the socket and leaves running false, so a later call tries again from scratch.
    bool Start() {
        if (running.load(std::memory_order_acquire)) {
            return true;
        }
        std::lock_guard guard(start_lock);
        if (running.load()) {
            return true;
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            LOG_ERROR("Lib.Net", "P2P transport socket() failed error={}", errno);
            return false;
        }
        host_socket = fd;
        // No address reuse: on this host it would let two instances pinned to one port
        // share it, and one of them would then receive nothing.
        if (!SetNonBlocking(fd)) {
            LOG_ERROR("Lib.Net", "P2P transport failed to make socket nonblocking error={}", errno);
            CloseSocket();
            return false;
        }
        // Port 0 lets the kernel pick a free port; getsockname below reads back which one it
        // chose.
        u16 port = 0;
        const char* env = std::getenv("QUILLON_P2P_PORT");
        if (env != nullptr && env[0] != '\0') {
            char* end = nullptr;
            errno = 0;
            // strtol accepts leading whitespace and a sign. The checks that follow still demand a
            // full parse of 1..65535. For example, "8080" gives 8080, "123x" fails on *end,
            // "70000" fails the range check and "abc" fails because end equals env.
            const long value = std::strtol(env, &end, 10);
            const char* const stop = end;
            // Requires at least one decimal digit among the consumed characters, on top of strtol
            // having consumed something.
            const bool digits =
                end != env && std::any_of(env, stop, [](char c) { return c >= '0' && c <= '9'; });
            if (!digits || *end != '\0' || errno == ERANGE || value < 1 || value > 65535) {
                LOG_ERROR("Lib.Net", "Invalid QUILLON_P2P_PORT='{}'", env);
                CloseSocket();
                return false;
            }
            port = static_cast<u16>(value);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        // Every interface by default; QUILLON_P2P_BIND names one address (tests keep the
        // transport on loopback with it).
        const char* bind_env = std::getenv("QUILLON_P2P_BIND");
        // On success inet_pton overwrites the INADDR_ANY set above. Any result other than 1 is
        // treated as an invalid address.
        if (bind_env != nullptr && bind_env[0] != '\0' &&
            ::inet_pton(AF_INET, bind_env, &addr.sin_addr) != 1) {
            LOG_ERROR("Lib.Net", "Invalid QUILLON_P2P_BIND='{}'", bind_env);
            CloseSocket();
            return false;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            LOG_ERROR("Lib.Net", "P2P transport bind(port={}) failed error={}", port, errno);
            CloseSocket();
            return false;
        }
        // Reads back the port actually bound, which is needed when port was 0.
        socklen_t length = sizeof(addr);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            LOG_ERROR("Lib.Net", "P2P transport getsockname() failed error={}", errno);
            CloseSocket();
            return false;
        }
        // The wake pipe is created once and kept across restarts. It is nonblocking so
        // ReceiveMain's drain loop stops when the pipe is empty.
        if (wake_read < 0) {
            int pipe_fds[2];
            if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
                LOG_ERROR("Lib.Net", "P2P transport socket() failed error={}", errno);
                CloseSocket();
                return false;
            }
            wake_read = pipe_fds[0];
            wake_write = pipe_fds[1];
        }
        // Stored in host order; callers convert with htons when building guest addresses.
        physical_port.store(ntohs(addr.sin_port));
        // This release store pairs with the acquire load at the top of Start, so a caller that
        // sees running true also sees host_socket and the pipe descriptors.
        running.store(true, std::memory_order_release);
        // Assigning to a still-joinable std::thread calls std::terminate, so a thread left from an
        // earlier run is joined first.
        if (thread.joinable()) {
            thread.join();
        }
        thread = std::thread([this] { ReceiveMain(); });
        LOG_INFO("Lib.Net",
                 "P2P transport ready: UDP physical_port={} (set QUILLON_P2P_PORT to pin it)",
                 physical_port.load());
        return true;
    }

    bool IsRunning() const {
        return running.load();
    }
    u16 PhysicalPort() const {
        return physical_port.load();
    }

    // vport is in network order, and 0 asks for an ephemeral one. The cursor is kept in host order
    // and converted per candidate; on a little-endian host 30000 (0x7530) becomes 0x3075.
    // *assigned is written only on success. An explicit vport that is already taken fails rather
    // than being replaced.
    bool RegisterSocket(P2PSocket* socket, u16 vport, u16* assigned) {
        std::lock_guard guard(registry_lock);
        if (vport == 0) {
            for (int i = 0; i < kEphemeralCandidates; ++i) {
                if (next_ephemeral == kInternalVport) {
                    next_ephemeral = kFirstEphemeral;
                }
                const u16 candidate = htons(next_ephemeral++);
                if (candidate != kInternalVport && !registry.contains(candidate)) {
                    vport = candidate;
                    break;
                }
            }
        }
        // Also catches an exhausted ephemeral search, where vport is still 0.
        if (vport == 0 || vport == kInternalVport || registry.contains(vport)) {
            return false;
        }
        registry[vport] = socket;
        *assigned = vport;
        return true;
    }

    // Erases only if the entry still points at this socket, so an unregister for a port now owned
    // by another socket leaves that registration alone.
    void UnregisterSocket(u16 vport, P2PSocket* socket) {
        std::lock_guard guard(registry_lock);
        auto it = registry.find(vport);
        if (it != registry.end() && it->second == socket) {
            registry.erase(it);
        }
    }

    // Ports and address are in network order. Starts the transport lazily. Builds a 4-byte vport
    // header plus payload and returns the payload length, not the frame length: 100 bytes of data
    // go out as a 104-byte datagram and 100 is returned.
    s32 SendFrame(u16 src_vport, u16 dst_vport, const void* data, u32 length, u32 dst_addr,
                  u16 dst_port) {
        if (!Start()) {
            return -1;
        }
        const int fd = host_socket;
        if (fd < 0 || dst_port == 0 || dst_addr == 0 || length > kP2PMaxPayload ||
            (data == nullptr && length != 0)) {
            return -1;
        }
        // A per-thread buffer, so concurrent senders never share it, and repeated sends reuse its
        // capacity instead of allocating.
        thread_local std::vector<u8> frame;
        frame.resize(length + 4);
        // The vports are copied as given (already network order), so the header is big-endian on
        // the wire.
        std::memcpy(frame.data(), &src_vport, 2);
        std::memcpy(frame.data() + 2, &dst_vport, 2);
        if (length != 0) {
            std::memcpy(frame.data() + 4, data, length);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = dst_addr;
        to.sin_port = dst_port;
        // The host socket is nonblocking, so a full send buffer makes sendto fail and this call
        // report -1 instead of waiting.
        const ssize_t sent = ::sendto(fd, frame.data(), frame.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<sockaddr*>(&to), sizeof(to));
        if (sent < 0) {
            LOG_DEBUG("Lib.Net", "P2P sendto failed error={} dst={:#x}:{}", errno, dst_addr,
                      ntohs(dst_port));
            return -1;
        }
        if (static_cast<std::size_t>(sent) < frame.size()) {
            LOG_WARNING("Lib.Net", "P2P short UDP send: {} of {} bytes", sent, frame.size());
            return -1;
        }
        return static_cast<s32>(length);
    }

    // A nonblocking pop from one channel queue that returns -1 when it is empty. A payload larger
    // than capacity is cut and the rest is lost: a 300-byte payload read with capacity 200 copies
    // 200. With a null buffer the packet is still consumed and 0 is returned.
    s32 ReceiveInternal(InternalChannel channel, void* buffer, u32 capacity, u32* src_addr,
                        u16* src_port) {
        std::lock_guard guard(channel_lock);
        auto& queue = channels[static_cast<int>(channel)];
        if (queue.empty()) {
            return -1;
        }
        QueuedPacket packet = std::move(queue.front());
        queue.pop_front();
        const u32 count = std::min<u32>(static_cast<u32>(packet.payload.size()), capacity);
        if (buffer != nullptr && count != 0) {
            std::memcpy(buffer, packet.payload.data(), count);
        }
        if (src_addr != nullptr) {
            *src_addr = packet.src_addr;
        }
        if (src_port != nullptr) {
            *src_port = packet.src_port;
        }
        return buffer != nullptr ? static_cast<s32>(count) : 0;
    }

private:
    P2PTransport() = default;

    // Resetting physical_port to 0 makes PhysicalPort report 0 whenever no host socket is open.
    void CloseSocket() {
        if (host_socket >= 0) {
            ::close(host_socket);
        }
        host_socket = -1;
        physical_port.store(0);
    }

    // Runs on the receive thread. Frames under 4 bytes have no full header and are dropped. Frames
    // to kInternalVport pick a channel from byte 8 when the magic is present, and go to signaling
    // otherwise. Queued payloads exclude the vport header, so channel readers see the magic at
    // offset 0.
    void Deliver(const u8* data, std::size_t size, const sockaddr_in& from) {
        if (size < 4) {
            g_drop_short.fetch_add(1, std::memory_order_relaxed);
            LOG_DEBUG("Lib.Net", "P2P dropping too-short UDP frame size={}", size);
            return;
        }
        u16 src_vport, dst_vport;
        std::memcpy(&src_vport, data, 2);
        std::memcpy(&dst_vport, data + 2, 2);
        if (dst_vport == kInternalVport) {
            InternalChannel channel = InternalChannel::Signaling;
            // Nine bytes are the minimum that hold the magic (bytes 4..7) and the selector (byte
            // 8).
            if (size >= 9) {
                u32 magic;
                std::memcpy(&magic, data + 4, 4);
                if (magic == kMagic) {
                    channel = data[8] == 0x10   ? InternalChannel::Control
                              : data[8] == 0x21 ? InternalChannel::Matching2
                                                : InternalChannel::Signaling;
                }
            }
            std::lock_guard guard(channel_lock);
            auto& queue = channels[static_cast<int>(channel)];
            // When a channel is at its bound, the newest datagram is dropped and older ones are
            // kept.
            if (queue.size() >= kP2PChannelQueueDatagrams) {
                g_drop_full.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            queue.push_back(QueuedPacket{from.sin_addr.s_addr, from.sin_port,
                                         std::vector<u8>(data + 4, data + size)});
            return;
        }
        // registry_lock stays held through EnqueuePacket. P2PSocket::Close, which the destructor
        // calls, must take this lock to unregister, so the pointer cannot be destroyed while it is
        // being delivered to. The lock order is registry_lock, then receive_lock.
        std::lock_guard guard(registry_lock);
        auto it = registry.find(dst_vport);
        if (it == registry.end()) {
            g_drop_no_socket.fetch_add(1, std::memory_order_relaxed);
            LOG_TRACE("Lib.Net", "P2P RX no socket for dst_vport={}", ntohs(dst_vport));
            return;
        }
        P2PDatagram datagram;
        datagram.src_addr = from.sin_addr.s_addr;
        datagram.src_port = from.sin_port;
        datagram.src_vport = src_vport;
        datagram.payload.assign(data + 4, data + size);
        it->second->EnqueuePacket(std::move(datagram));
    }

    // Captures the socket once at thread start and polls it together with the wake pipe. The 100
    // ms timeout means running is rechecked at least that often. The 64 KiB buffer holds any UDP
    // datagram whole, so recvfrom never truncates.
    void ReceiveMain() {
        std::vector<u8> buffer(65536);
        const int fd = host_socket;
        while (running.load()) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
            const int ready = ::poll(fds, 2, 100);
            // On a failing poll the loop backs off 5 ms so it does not spin; EINTR just retries.
            if (ready < 0) {
                if (errno != EINTR) {
                    LOG_WARNING("Lib.Net", "P2P recvfrom failed error={}", errno);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                continue;
            }
            // Emptying the pipe stops it from staying readable, which would make every later poll
            // return at once.
            if (fds[1].revents != 0) {
                u8 drain[16];
                while (::read(wake_read, drain, sizeof(drain)) > 0) {
                }
            }
            // Deliver everything that is waiting, in arrival order.
            while (running.load()) {
                sockaddr_in from{};
                socklen_t from_len = sizeof(from);
                const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                               reinterpret_cast<sockaddr*>(&from), &from_len);
                if (got < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                        LOG_WARNING("Lib.Net", "P2P recvfrom failed error={}", errno);
                        // This 5 ms back-off keeps a persistent socket error from turning into a
                        // busy loop.
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    break;
                }
                Deliver(buffer.data(), static_cast<std::size_t>(got), from);
            }
        }
    }

    // Serializes Start and the destructor. running is also read without it, as an atomic.
    std::mutex start_lock;
    std::atomic<bool> running{false};
    std::thread thread;
    // Written only under start_lock. SendFrame reads it after Start has returned true.
    int host_socket = -1;
    int wake_read = -1;
    int wake_write = -1;
    std::atomic<u16> physical_port{0};
    std::mutex registry_lock;
    // Keyed by network-order vport. The pointers are not owned; sockets remove themselves in
    // Close.
    std::unordered_map<u16, P2PSocket*> registry;
    // The host-order cursor for the ephemeral search, guarded by registry_lock.
    u16 next_ephemeral = kFirstEphemeral;
    std::mutex channel_lock;
    // One queue per InternalChannel, guarded by channel_lock.
    std::array<std::deque<QueuedPacket>, 3> channels;
};

// Guest IPv4 address fields (network order) of a 16-byte guest address.
u16 AddrPort(const u8* a) {
    // The guest layout is byte 0 length, byte 1 family, bytes 2..3 port, 4..7 IPv4, 8..9 virtual
    // port. memcpy avoids unaligned loads.
    u16 v;
    std::memcpy(&v, a + 2, 2);
    return v;
}
u32 AddrIp(const u8* a) {
    u32 v;
    std::memcpy(&v, a + 4, 4);
    return v;
}
u16 AddrVport(const u8* a) {
    u16 v;
    std::memcpy(&v, a + 8, 2);
    return v;
}

void SetAddr(u8* a, u16 port, u32 ip, u16 vport) {
    a[0] = 16;
    a[1] = ORBIS_NET_AF_INET;
    std::memcpy(a + 2, &port, 2);
    std::memcpy(a + 4, &ip, 4);
    std::memcpy(a + 8, &vport, 2);
}

// Sets the guest errno and returns -1, so call sites can fail in a single return statement.
int Fail(int number) {
    SetGuestErrno(number);
    return -1;
}

} // namespace

// Each counter is loaded separately; see the counter definitions above.
P2PDropCounters GetP2PDropCounters() {
    return P2PDropCounters{g_drop_full.load(), g_drop_foreign.load(), g_drop_no_socket.load(),
                           g_drop_short.load()};
}

// ---- transport functions ----

bool EnsureP2PTransport() {
    // Safe to call repeatedly; after the first success it returns true from Start's lock-free
    // check.
    return P2PTransport::Instance().Start();
}

bool P2PTransportIsReady() {
    return P2PTransport::Instance().IsRunning();
}

u16 GetP2PConfiguredPort() {
    return P2PTransport::Instance().PhysicalPort();
}

// Comes from NetUtil's external IP, not from the address the host socket is bound to.
u32 GetP2PAdvertisedAddr() {
    return Common::Singleton<NetUtil::NetUtilInternal>::Instance()->GetExternalIp();
}

// Both vports are kInternalVport, so the receiving Deliver queues the frame on a channel. The
// receiver chooses the channel from the payload's magic and selector byte, which is why the
// control and matchmaking senders below just forward here.
s32 P2PSignalingSendTo(const void* data, u32 length, u32 addr, u16 port) {
    return P2PTransport::Instance().SendFrame(kInternalVport, kInternalVport, data, length, addr,
                                              port);
}

s32 P2PControlSendTo(const void* data, u32 length, u32 addr, u16 port) {
    return P2PSignalingSendTo(data, length, addr, port);
}

s32 P2PMatching2SendTo(const void* data, u32 length, u32 addr, u16 port) {
    return P2PSignalingSendTo(data, length, addr, port);
}

// Nonblocking; returns -1 at once when nothing is queued for the channel.
s32 P2PSignalingRecvFrom(void* buffer, u32 capacity, u32* addr, u16* port) {
    return P2PTransport::Instance().ReceiveInternal(InternalChannel::Signaling, buffer, capacity,
                                                    addr, port);
}

s32 P2PControlRecvFrom(void* buffer, u32 capacity, u32* addr, u16* port) {
    return P2PTransport::Instance().ReceiveInternal(InternalChannel::Control, buffer, capacity,
                                                    addr, port);
}

s32 P2PMatching2RecvFrom(void* buffer, u32 capacity, u32* addr, u16* port) {
    return P2PTransport::Instance().ReceiveInternal(InternalChannel::Matching2, buffer, capacity,
                                                    addr, port);
}

// ---- P2P sockets ----

P2PSocket::P2PSocket(int family, int type, int protocol) : Socket(type) {
    // The readiness pair is a loopback UDP reader bound to a kernel-chosen port and a writer
    // connected to it. EnqueuePacket sends a byte when the queue goes from empty to non-empty, and
    // ReceivePacket consumes it when the queue empties again, so Native()'s descriptor can be
    // polled. If setup fails, both descriptors are closed and the socket reports invalid.
    open = true;
    // The readiness pair: the reader is readable exactly while datagrams are queued.
    reader = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    // getsockname yields the kernel-chosen port that the writer must connect to.
    bool ok = reader >= 0 &&
              ::bind(reader, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              ::getsockname(reader, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
    if (ok) {
        writer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ok = writer >= 0 &&
             ::connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
             SetNonBlocking(reader) && SetNonBlocking(writer);
    }
    if (!ok) {
        // errno is saved before close can overwrite it.
        const int error = errno;
        for (int* fd : {&reader, &writer}) {
            if (*fd >= 0) {
                ::close(*fd);
            }
            *fd = -1;
        }
        LOG_ERROR("Lib.Net", "P2P readiness socket pair failed error={}", error);
        open = false;
    }
}

P2PSocket::~P2PSocket() {
    Close();
}

bool P2PSocket::IsValid() const {
    return open;
}

// Unregisters first so the receive thread stops handing datagrams to this socket. Then, under
// receive_lock, it clears open and notifies, so a blocked ReceivePacket wakes and fails with 9. A
// second call finds everything already closed and returns 0. Queued datagrams are not cleared.
int P2PSocket::Close() {
    std::lock_guard guard(socket_lock);
    if (bound) {
        P2PTransport::Instance().UnregisterSocket(local_vport, this);
        bound = false;
    }
    std::lock_guard queue_guard(receive_lock);
    if (!open && reader < 0 && writer < 0) {
        return 0;
    }
    open = false;
    connected = false;
    wakeup.notify_all();
    for (int* fd : {&writer, &reader}) {
        if (*fd >= 0) {
            ::close(*fd);
        }
        *fd = -1;
    }
    return 0;
}

int P2PSocket::Shutdown(int how) {
    return Fail(45);
}

// A level other than SOL_SOCKET, and any option outside the list, returns 0 without storing
// anything. A listed option is read as an int and stored in the map. Crypto and signature are
// mirrored into their own fields. nbio is written under receive_lock because ReceivePacket reads
// it under that lock.
int P2PSocket::SetSocketOptions(int level, int optname, const void* optval, u32 optlen) {
    if (level != ORBIS_NET_SOL_SOCKET) {
        LOG_WARNING("Lib.Net", "P2P setsockopt ignoring non-SOL_SOCKET level={} opt={}", level,
                    optname);
        return 0;
    }
    switch (optname) {
    case ORBIS_NET_SO_REUSEADDR:
    case ORBIS_NET_SO_KEEPALIVE:
    case ORBIS_NET_SO_BROADCAST:
    case ORBIS_NET_SO_REUSEPORT:
    case ORBIS_NET_SO_SNDBUF:
    case ORBIS_NET_SO_RCVBUF:
    case ORBIS_NET_SO_NBIO:
    case ORBIS_NET_SO_PRIORITY:
    case ORBIS_NET_SO_ONESBCAST:
    case ORBIS_NET_SO_USECRYPTO:
    case ORBIS_NET_SO_USESIGNATURE:
        break;
    default:
        LOG_WARNING("Lib.Net", "P2P setsockopt opt={:#x} accepted as no-op", optname);
        return 0;
    }
    // Pointer and length are checked only for options that get stored; ignored ones succeed with
    // any arguments.
    if (optval == nullptr) {
        return Fail(14);
    }
    if (optlen < sizeof(int)) {
        return Fail(22);
    }
    int value;
    std::memcpy(&value, optval, sizeof(value));
    {
        std::lock_guard guard(options_lock);
        options[optname] = value;
        if (optname == ORBIS_NET_SO_USECRYPTO) {
            crypto = value;
        } else if (optname == ORBIS_NET_SO_USESIGNATURE) {
            signature = value;
        }
    }
    if (optname == ORBIS_NET_SO_NBIO) {
        std::lock_guard guard(receive_lock);
        nbio = value;
    }
    return 0;
}

// SO_ERROR and SO_ERROR_EX always report 0. nbio, crypto and signature come from their fields, and
// other options from the stored map. An option never set fails with 42 before optval and optlen
// are checked.
int P2PSocket::GetSocketOptions(int level, int optname, void* optval, u32* optlen) {
    if (level != ORBIS_NET_SOL_SOCKET) {
        return Fail(42);
    }
    int value = 0;
    switch (optname) {
    case ORBIS_NET_SO_ERROR:
    case ORBIS_NET_SO_ERROR_EX:
        value = 0;
        break;
    case ORBIS_NET_SO_TYPE:
        value = socket_type;
        break;
    case ORBIS_NET_SO_NBIO: {
        std::lock_guard guard(receive_lock);
        value = nbio;
        break;
    }
    case ORBIS_NET_SO_USECRYPTO:
    case ORBIS_NET_SO_USESIGNATURE: {
        std::lock_guard guard(options_lock);
        value = optname == ORBIS_NET_SO_USECRYPTO ? crypto : signature;
        break;
    }
    default: {
        std::lock_guard guard(options_lock);
        auto it = options.find(optname);
        if (it == options.end()) {
            return Fail(42);
        }
        value = it->second;
    }
    }
    if (optval == nullptr || optlen == nullptr) {
        return Fail(14);
    }
    if (*optlen < sizeof(int)) {
        return Fail(22);
    }
    std::memcpy(optval, &value, sizeof(value));
    *optlen = sizeof(int);
    return 0;
}

// Starts the transport and registers the guest's virtual port (0 asks for an ephemeral one).
// local_addr keeps the guest's IP and assigned vport, but its port is replaced by the host
// physical port. Binding a second time fails with 22, and a vport already taken fails with 48.
int P2PSocket::Bind(const OrbisNetSockaddr* addr, u32 addrlen) {
    if (socket_type != ORBIS_NET_SOCK_DGRAM_P2P) {
        return Fail(45);
    }
    if (addr == nullptr) {
        return Fail(14);
    }
    if (addrlen < 16) {
        return Fail(22);
    }
    if (addr->sa_family != ORBIS_NET_AF_INET) {
        return Fail(47);
    }
    auto& transport = P2PTransport::Instance();
    if (!transport.Start()) {
        return Fail(50);
    }
    std::lock_guard guard(socket_lock);
    if (!open) {
        return Fail(9);
    }
    if (bound) {
        return Fail(22);
    }
    const u8* bytes = reinterpret_cast<const u8*>(addr);
    u16 assigned = 0;
    if (!transport.RegisterSocket(this, AddrVport(bytes), &assigned)) {
        return Fail(48);
    }
    std::memcpy(local_addr, bytes, 16);
    // For example, a guest bind with vport 0 while the host listens on 40000 records port
    // htons(40000), the guest IP and an ephemeral vport such as htons(30000).
    SetAddr(local_addr, htons(transport.PhysicalPort()), AddrIp(bytes), assigned);
    local_vport = assigned;
    bound = true;
    LOG_INFO("Lib.Net", "P2P bind: physical_port={} virtual_port={}", transport.PhysicalPort(),
             ntohs(assigned));
    return 0;
}

int P2PSocket::Listen(int backlog) {
    LOG_WARNING("Lib.Net", "P2P STREAM listen not implemented (backlog={})", backlog);
    return Fail(45);
}

std::shared_ptr<Socket> P2PSocket::Accept(OrbisNetSockaddr* addr, u32* addrlen) {
    LOG_WARNING("Lib.Net", "P2P STREAM accept not implemented");
    SetGuestErrno(45);
    return nullptr;
}

// The first send on an unbound socket binds it implicitly to an ephemeral vport with IP 0. An
// explicit destination overrides the connected peer. Without either, the call fails with 57. Guest
// port, IP and vport are passed on in network order. Returns len on success.
int P2PSocket::SendPacket(const void* msg, u32 len, int flags, const OrbisNetSockaddr* to,
                          u32 tolen) {
    if (socket_type != ORBIS_NET_SOCK_DGRAM_P2P) {
        return Fail(45);
    }
    if (msg == nullptr && len != 0) {
        return Fail(14);
    }
    if (len > kP2PMaxPayload) {
        return Fail(40);
    }
    auto& transport = P2PTransport::Instance();
    if (!transport.Start()) {
        return Fail(50);
    }
    std::lock_guard guard(socket_lock);
    if (!open) {
        return Fail(9);
    }
    if (!bound) {
        u16 assigned = 0;
        if (!transport.RegisterSocket(this, 0, &assigned)) {
            return Fail(48);
        }
        std::memset(local_addr, 0, sizeof(local_addr));
        SetAddr(local_addr, htons(transport.PhysicalPort()), 0, assigned);
        local_vport = assigned;
        bound = true;
    }
    u16 port, vport;
    u32 ip;
    if (to != nullptr) {
        if (tolen < 16) {
            return Fail(22);
        }
        if (to->sa_family != ORBIS_NET_AF_INET) {
            return Fail(47);
        }
        const u8* bytes = reinterpret_cast<const u8*>(to);
        port = AddrPort(bytes);
        ip = AddrIp(bytes);
        vport = AddrVport(bytes);
    } else {
        if (!connected) {
            return Fail(57);
        }
        port = AddrPort(peer_addr);
        ip = AddrIp(peer_addr);
        vport = AddrVport(peer_addr);
    }
    // Every SendFrame failure maps to 65, including a destination with a zero address or port.
    if (transport.SendFrame(local_vport, vport, msg, len, ip, port) < 0) {
        return Fail(65);
    }
    LOG_TRACE("Lib.Net", "P2P TX {} bytes vport {} -> {} dst={:#x}:{}", len, ntohs(local_vport),
              ntohs(vport), ip, ntohs(port));
    return static_cast<int>(len);
}

// Gathers the iovecs into one contiguous block, because each call sends exactly one datagram. The
// total is checked after each iovec so an oversized list fails before anything is copied. Lengths
// 100 and 50 go out as a single 150-byte frame.
int P2PSocket::SendMessage(const OrbisNetMsghdr* msg, int flags) {
    if (msg == nullptr || msg->msg_iovlen < 0) {
        return Fail(22);
    }
    u64 total = 0;
    for (int i = 0; i < msg->msg_iovlen; ++i) {
        total += msg->msg_iov[i].iov_len;
        if (total > kP2PMaxPayload) {
            return Fail(40);
        }
    }
    // With a total of 0, block.data() may be null; SendPacket accepts a null message when its
    // length is 0.
    std::vector<u8> block(total);
    u64 offset = 0;
    for (int i = 0; i < msg->msg_iovlen; ++i) {
        const u64 n = msg->msg_iov[i].iov_len;
        if (n != 0) {
            std::memcpy(block.data() + offset, msg->msg_iov[i].iov_base, n);
            offset += n;
        }
    }
    return SendPacket(block.data(), static_cast<u32>(total), flags,
                      static_cast<const OrbisNetSockaddr*>(msg->msg_name), msg->msg_namelen);
}

// Blocks on the condition variable until a datagram arrives or the socket closes, unless nbio or
// DONTWAIT is set, in which case it fails with 35. Data beyond len is discarded with the datagram
// unless PEEK keeps it queued.
int P2PSocket::ReceivePacket(void* buf, u32 len, int flags, OrbisNetSockaddr* from, u32* fromlen) {
    if (buf == nullptr && len != 0) {
        return Fail(14);
    }
    std::unique_lock guard(receive_lock);
    // The loop rechecks after each wake, to cover spurious wakeups and a datagram taken by another
    // reader first.
    while (queue.empty() && open) {
        if (nbio != 0 || (flags & ORBIS_NET_MSG_DONTWAIT)) {
            return Fail(35);
        }
        wakeup.wait(guard);
    }
    if (!open) {
        return Fail(9);
    }
    // The reference stays valid because receive_lock is held until the datagram is popped.
    P2PDatagram& datagram = queue.front();
    const u32 size = static_cast<u32>(datagram.payload.size());
    const u32 copied = std::min(size, len);
    if (from != nullptr && fromlen != nullptr) {
        // Checked before anything is popped, so this failure leaves the datagram queued.
        if (*fromlen < 16) {
            return Fail(22);
        }
        u8 bytes[16] = {};
        SetAddr(bytes, datagram.src_port, datagram.src_addr, datagram.src_vport);
        std::memcpy(from, bytes, 16);
        *fromlen = 16;
    }
    if (copied != 0) {
        std::memcpy(buf, datagram.payload.data(), copied);
    }
    // A 1000-byte datagram read with len 200 copies 200 and returns 200. It returns 1000 only when
    // both PEEK and the 0x400000 flag bit are set.
    const int result = (flags & 0x400000) && (flags & ORBIS_NET_MSG_PEEK)
                           ? static_cast<int>(size)
                           : static_cast<int>(copied);
    if (flags & ORBIS_NET_MSG_PEEK) {
        return result;
    }
    // The full payload size is subtracted, not the copied count, to match what EnqueuePacket
    // added.
    queued_bytes -= datagram.payload.size();
    queue.pop_front();
    // Consumes the single readiness byte sent when the queue became non-empty, so reader stops
    // polling readable. DONTWAIT keeps this from blocking if the byte is absent.
    if (queue.empty() && reader >= 0) {
        u8 byte;
        [[maybe_unused]] ssize_t r = ::recv(reader, &byte, 1, MSG_DONTWAIT);
    }
    return result;
}

// Receives into one contiguous block capped at kP2PMaxPayload, then scatters it across the iovecs
// in order. With iovecs of 8 and 100 bytes and a 50-byte datagram, 8 bytes go to the first and 42
// to the second. left is clamped to the block, since a peek result can exceed it.
int P2PSocket::ReceiveMessage(OrbisNetMsghdr* msg, int flags) {
    if (msg == nullptr || msg->msg_iovlen < 0) {
        return Fail(22);
    }
    u64 total = 0;
    for (int i = 0; i < msg->msg_iovlen; ++i) {
        total += msg->msg_iov[i].iov_len;
    }
    // ReceivePacket takes a u32 length, so totals beyond that range are refused.
    if (total > UINT32_MAX) {
        return Fail(40);
    }
    // A datagram never exceeds the largest payload, so the block need not be larger.
    std::vector<u8> block(std::min<u64>(total, kP2PMaxPayload));
    // A local copy lets ReceivePacket update the name length; it is written back only when a name
    // buffer was given.
    u32 name_length = msg->msg_name != nullptr ? msg->msg_namelen : 0;
    const int result = ReceivePacket(block.data(), static_cast<u32>(block.size()), flags,
                                     static_cast<OrbisNetSockaddr*>(msg->msg_name),
                                     msg->msg_name != nullptr ? &name_length : nullptr);
    if (result < 0) {
        return result;
    }
    if (msg->msg_name != nullptr) {
        msg->msg_namelen = name_length;
    }
    // Always 0, so truncation is not reported through msg_flags.
    msg->msg_flags = 0;
    u64 left = std::min<u64>(static_cast<u64>(result), block.size());
    u64 offset = 0;
    for (int i = 0; i < msg->msg_iovlen && left != 0; ++i) {
        const u64 n = std::min<u64>(msg->msg_iov[i].iov_len, left);
        std::memcpy(msg->msg_iov[i].iov_base, block.data() + offset, n);
        offset += n;
        left -= n;
    }
    return result;
}

// Stores the guest address as given (port, IP and vport in network order) and does not bind. While
// connected, SendPacket without a destination uses this address and EnqueuePacket drops datagrams
// from anyone else. receive_lock is taken because EnqueuePacket reads peer_addr and connected
// under it. A later call replaces the peer.
int P2PSocket::Connect(const OrbisNetSockaddr* addr, u32 namelen) {
    if (socket_type != ORBIS_NET_SOCK_DGRAM_P2P) {
        return Fail(45);
    }
    if (addr == nullptr) {
        return Fail(14);
    }
    if (namelen < 16) {
        return Fail(22);
    }
    if (addr->sa_family != ORBIS_NET_AF_INET) {
        return Fail(47);
    }
    if (!P2PTransport::Instance().Start()) {
        return Fail(50);
    }
    std::lock_guard guard(socket_lock);
    std::lock_guard queue_guard(receive_lock);
    std::memcpy(peer_addr, addr, 16);
    connected = true;
    return 0;
}

// Reports local_addr. Before any bind it is all zeros, so the result holds only the family and the
// current physical port. Start is called for that port, and its failure is ignored, which then
// reports port 0.
int P2PSocket::GetSocketAddress(OrbisNetSockaddr* name, u32* namelen) {
    if (name == nullptr || namelen == nullptr) {
        return Fail(14);
    }
    if (*namelen < 16) {
        return Fail(22);
    }
    std::lock_guard guard(socket_lock);
    u8 bytes[16];
    std::memcpy(bytes, local_addr, 16);
    bytes[0] = 16;
    bytes[1] = ORBIS_NET_AF_INET;
    if (!bound) {
        auto& transport = P2PTransport::Instance();
        transport.Start();
        const u16 port = htons(transport.PhysicalPort());
        std::memcpy(bytes + 2, &port, 2);
    }
    std::memcpy(name, bytes, 16);
    *namelen = 16;
    return 0;
}

// The connected check comes first, so an unconnected socket fails with 57 even when the pointers
// are null.
int P2PSocket::GetPeerName(OrbisNetSockaddr* addr, u32* namelen) {
    std::lock_guard guard(socket_lock);
    if (!connected) {
        return Fail(57);
    }
    if (addr == nullptr || namelen == nullptr) {
        return Fail(14);
    }
    if (*namelen < 16) {
        return Fail(22);
    }
    std::memcpy(addr, peer_addr, 16);
    *namelen = 16;
    return 0;
}

// Leaves *stat untouched and reports success.
int P2PSocket::fstat(Libraries::Kernel::OrbisKernelStat* stat) {
    LOG_DEBUG("Lib.Net", "P2P fstat called");
    return 0;
}

// Exposes the readiness reader for polling; returns nullopt after Close or after failed setup.
std::optional<int> P2PSocket::Native() {
    std::lock_guard guard(receive_lock);
    if (reader < 0) {
        return std::nullopt;
    }
    return reader;
}

// Runs on the receive thread under registry_lock. It drops datagrams for a closed socket, from a
// foreign sender when connected, or past either queue bound. The byte bound is 8 MiB (8388608):
// with 8388000 bytes queued, a 1000-byte datagram would reach 8389000 and is dropped.
void P2PSocket::EnqueuePacket(P2PDatagram&& datagram) {
    std::lock_guard guard(receive_lock);
    if (!open) {
        return;
    }
    if (connected &&
        (datagram.src_addr != AddrIp(peer_addr) || datagram.src_port != AddrPort(peer_addr) ||
         datagram.src_vport != AddrVport(peer_addr))) {
        // A connected socket takes datagrams from its peer only.
        g_drop_foreign.fetch_add(1, std::memory_order_relaxed);
        LOG_TRACE("Lib.Net", "P2P RX dropped from {:#x}:{} (not the connected peer)",
                  datagram.src_addr, ntohs(datagram.src_port));
        return;
    }
    if (queue.size() >= kP2PSocketQueueDatagrams ||
        queued_bytes + datagram.payload.size() > kP2PSocketQueueBytes) {
        g_drop_full.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    LOG_TRACE("Lib.Net", "P2P RX {} bytes vport {} <- {} src={:#x}:{}", datagram.payload.size(),
              ntohs(local_vport), ntohs(datagram.src_vport), datagram.src_addr,
              ntohs(datagram.src_port));
    const bool was_empty = queue.empty();
    queued_bytes += datagram.payload.size();
    queue.push_back(std::move(datagram));
    // A byte is sent only on the empty-to-non-empty transition, matching the single byte
    // ReceivePacket consumes when the queue empties.
    if (was_empty && writer >= 0) {
        const u8 byte = 1;
        if (::send(writer, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            LOG_WARNING("Lib.Net", "P2P readiness signal failed error={}", errno);
        }
    }
    // Wakes every ReceivePacket caller blocked on this socket; each rechecks the queue under the
    // lock.
    wakeup.notify_all();
}

} // namespace Libraries::Net
