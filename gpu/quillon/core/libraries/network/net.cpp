// The network library's exports: socket forwarders, byte order, address text, the MAC
// address, pool ids, guest epoll and resolvers, and the registration of all 219 symbols.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <sys/epoll.h>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/singleton.h"
#include "core/file_sys/fs.h"
#include "core/libraries/network/net.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/network/sys_net.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Net {

// Guest-visible errno, one per host thread; sceNetErrnoLoc hands out its address.
thread_local s32 net_errno = 0;

using Core::FileSys::FileType;

namespace {

// The handle table shared with the file system. Epolls and resolvers are entries in it, looked up
// by id.
Core::FileSys::HandleTable& Table() {
    return *Common::Singleton<Core::FileSys::HandleTable>::Instance();
}

// Source of sceNetPoolCreate's return values, starting at 1. It is atomic so that concurrent
// callers get distinct ids.
std::atomic<s32> g_next_pool_id{1};

// The forwarders' shared wrapper: an interrupted call is made again.
template <typename Call>
s32 Forward(Call&& call) {
    for (;;) {
        // A negative result is turned into a net error code. Only when that lookup returns nothing
        // (an interrupted call) does the loop run the call again. A non-negative result is cut to
        // s32.
        const s64 r = call();
        if (r >= 0) {
            return static_cast<s32>(r);
        }
        if (const auto code = NetErrorFromGuestErrno()) {
            return *code;
        }
    }
}

// ORed into the caller's flags by every receive forwarder.
constexpr int kRecvFlags = 0x40000000;
// ORed into the caller's flags by every send forwarder.
constexpr int kSendFlags = 0x40020000;

const char* freebsd_inet_ntop4(const u8* src, char* dst, u32 size) {
    char tmp[16];
    const int n = std::snprintf(tmp, sizeof(tmp), "%u.%u.%u.%u", src[0], src[1], src[2], src[3]);
    if (n <= 0 || static_cast<u32>(n) >= size) {
        return nullptr;
    }
    std::memcpy(dst, tmp, static_cast<std::size_t>(n) + 1);
    return dst;
}

} // namespace

// Converts the guest errno left by a failed sys_ call into a net error code. Returning nullopt
// means the call was interrupted, and Forward retries it.
std::optional<s32> NetErrorFromGuestErrno() {
    const s64 e = GuestErrno();
    // The sign is ignored, so 4 and -4 are handled alike.
    const s64 a = e < 0 ? -e : e;
    if (a & 0x0FFF0000) {
        // The errno already holds a whole error code.
        net_errno = ORBIS_NET_ERESOLVER_ENODNS;
        return static_cast<s32>(-a);
    }
    if (a == ORBIS_NET_EINTR) {
        return std::nullopt;
    }
    const int n = a == 38 ? 9 : a == 167 ? 4 : static_cast<int>(a);
    return NetError(n);
}

// Formats 16 bytes as IPv6 text. The longest run of two or more zero words becomes "::", with the
// first run winning a tie. An address with six leading zero words, or five followed by ffff, ends
// in dotted-quad form. Example: 2001:db8:0:0:0:0:0:1 gives "2001:db8::1". Fails when the text and
// its terminator exceed size.
const char* freebsd_inet_ntop6(const u8* src, char* dst, u32 size) {
    u16 words[8];
    for (int i = 0; i < 8; ++i) {
        words[i] = static_cast<u16>((src[2 * i] << 8) | src[2 * i + 1]);
    }
    // Tracks the current zero run and the best run so far. A run still open at the end is judged
    // after the loop.
    int best_base = -1, best_len = 0, cur_base = -1, cur_len = 0;
    for (int i = 0; i < 8; ++i) {
        if (words[i] == 0) {
            if (cur_base == -1) {
                cur_base = i;
                cur_len = 1;
            } else {
                ++cur_len;
            }
        } else if (cur_base != -1) {
            if (best_base == -1 || cur_len > best_len) {
                best_base = cur_base;
                best_len = cur_len;
            }
            cur_base = -1;
        }
    }
    if (cur_base != -1 && (best_base == -1 || cur_len > best_len)) {
        best_base = cur_base;
        best_len = cur_len;
    }
    // A single zero word is written as "0", not compressed.
    if (best_base != -1 && best_len < 2) {
        best_base = -1;
    }
    char tmp[46];
    char* tp = tmp;
    for (int i = 0; i < 8; ++i) {
        // Inside the run only one ':' is written, at its start; the ':' before the next word
        // completes the "::".
        if (best_base != -1 && i >= best_base && i < best_base + best_len) {
            if (i == best_base) {
                *tp++ = ':';
            }
            continue;
        }
        if (i != 0) {
            *tp++ = ':';
        }
        if (i == 6 && best_base == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff))) {
            const u32 room = static_cast<u32>(sizeof(tmp) - (tp - tmp));
            if (freebsd_inet_ntop4(src + 12, tp, room) == nullptr) {
                return nullptr;
            }
            tp += std::strlen(tp);
            break;
        }
        tp += std::snprintf(tp, sizeof(tmp) - (tp - tmp), "%x", words[i]);
    }
    // A run reaching the last word leaves the text ending in a single ':', so a second one is
    // added; all zeros become "::".
    if (best_base != -1 && best_base + best_len == 8) {
        *tp++ = ':';
    }
    *tp++ = '\0';
    // tp - tmp includes the terminator.
    if (static_cast<u32>(tp - tmp) > size) {
        return nullptr;
    }
    std::memcpy(dst, tmp, static_cast<std::size_t>(tp - tmp));
    return dst;
}

int* sceNetErrnoLoc() {
    LOG_TRACE("Lib.Net", "called");
    return &net_errno;
}

// Does nothing and reports success.
s32 sceNetInit() {
    LOG_ERROR("Lib.Net", "(DUMMY) called");
    return 0;
}

s32 sceNetSocket(const char* name, int family, int type, int protocol) {
    return Forward([&] { return sys_socketex(name, family, type, protocol); });
}

s32 sceNetSocketClose(int s) {
    return Forward([&] { return sys_socketclose(s); });
}

s32 sceNetSocketAbort(int s, int flags) {
    return Forward([&] { return sys_netabort(s, flags); });
}

s32 sceNetConnect(int s, const OrbisNetSockaddr* addr, u32 addrlen) {
    return Forward([&] { return sys_connect(s, addr, addrlen); });
}

s32 sceNetBind(int s, const OrbisNetSockaddr* addr, u32 addrlen) {
    return Forward([&] { return sys_bind(s, addr, addrlen); });
}

s32 sceNetListen(int s, int backlog) {
    return Forward([&] { return sys_listen(s, backlog); });
}

s32 sceNetAccept(int s, OrbisNetSockaddr* addr, u32* paddrlen) {
    return Forward([&] { return sys_accept(s, addr, paddrlen); });
}

s32 sceNetGetsockname(int s, OrbisNetSockaddr* addr, u32* paddrlen) {
    return Forward([&] { return sys_getsockname(s, addr, paddrlen); });
}

s32 sceNetGetpeername(int s, OrbisNetSockaddr* addr, u32* paddrlen) {
    return Forward([&] { return sys_getpeername(s, addr, paddrlen); });
}

s32 sceNetGetsockopt(int s, int level, int optname, void* optval, u32* optlen) {
    return Forward([&] { return sys_getsockopt(s, level, optname, optval, optlen); });
}

s32 sceNetSetsockopt(int s, int level, int optname, const void* optval, u32 optlen) {
    return Forward([&] { return sys_setsockopt(s, level, optname, optval, optlen); });
}

// Every send goes through sys_sendto or sys_sendmsg with kSendFlags added to the caller's flags;
// Send passes no address.
s32 sceNetSend(int s, const void* buf, u64 len, int flags) {
    return Forward([&] { return sys_sendto(s, buf, len, flags | kSendFlags, nullptr, 0); });
}

s32 sceNetSendto(int s, const void* buf, u64 len, int flags, const OrbisNetSockaddr* addr,
                 u32 addrlen) {
    return Forward([&] { return sys_sendto(s, buf, len, flags | kSendFlags, addr, addrlen); });
}

s32 sceNetSendmsg(int s, const OrbisNetMsghdr* msg, int flags) {
    return Forward([&] { return sys_sendmsg(s, msg, flags | kSendFlags); });
}

// Every receive goes through sys_recvfrom or sys_recvmsg with kRecvFlags added; Recv asks for no
// source address.
s32 sceNetRecv(int s, void* buf, u64 len, int flags) {
    return Forward([&] { return sys_recvfrom(s, buf, len, flags | kRecvFlags, nullptr, nullptr); });
}

s32 sceNetRecvfrom(int s, void* buf, u64 len, int flags, OrbisNetSockaddr* addr, u32* paddrlen) {
    return Forward([&] { return sys_recvfrom(s, buf, len, flags | kRecvFlags, addr, paddrlen); });
}

s32 sceNetRecvmsg(int s, OrbisNetMsghdr* msg, int flags) {
    return Forward([&] { return sys_recvmsg(s, msg, flags | kRecvFlags); });
}

s32 sceNetShutdown(int s, int how) {
    return Forward([&] { return sys_shutdown(s, how); });
}

u32 sceNetHtonl(u32 host32) {
    return htonl(host32);
}

// Converts each 32-bit half with htonl and swaps the halves, so a little-endian host gets a full
// 8-byte reversal.
u64 sceNetHtonll(u64 host64) {
    return (static_cast<u64>(htonl(static_cast<u32>(host64))) << 32) |
           htonl(static_cast<u32>(host64 >> 32));
}

u16 sceNetHtons(u16 host16) {
    return htons(host16);
}

u32 sceNetNtohl(u32 net32) {
    return ntohl(net32);
}

// The swap is its own inverse, so network-to-host reuses it.
u64 sceNetNtohll(u64 net64) {
    return sceNetHtonll(net64);
}

u16 sceNetNtohs(u16 net16) {
    return ntohs(net16);
}

// Null pointers and a result that does not fit are both reported as ENOSPC in net_errno, and an
// unknown family as EAFNOSUPPORT. Returns dst on success.
const char* sceNetInetNtop(int af, const void* src, char* dst, u32 size) {
    if (src == nullptr || dst == nullptr) {
        net_errno = ORBIS_NET_ENOSPC;
        LOG_ERROR("Lib.Net", "returned ORBIS_NET_ENOSPC");
        return nullptr;
    }
    const char* result;
    if (af == ORBIS_NET_AF_INET) {
        result = freebsd_inet_ntop4(static_cast<const u8*>(src), dst, size);
    } else if (af == ORBIS_NET_AF_INET6) {
        result = freebsd_inet_ntop6(static_cast<const u8*>(src), dst, size);
    } else {
        net_errno = ORBIS_NET_EAFNOSUPPORT;
        LOG_ERROR("Lib.Net", "returned ORBIS_NET_EAFNOSUPPORT");
        return nullptr;
    }
    if (result == nullptr) {
        net_errno = ORBIS_NET_ENOSPC;
        LOG_ERROR("Lib.Net", "returned ORBIS_NET_ENOSPC");
        return nullptr;
    }
    LOG_DEBUG("Lib.Net", "{}: {}", NameOfFamily(af), dst);
    return dst;
}

// Returns the host inet_pton result: 1 on success, 0 for text it cannot parse. A null src or dst
// also gives 0 without setting net_errno, while an unknown family gives -1 with EAFNOSUPPORT.
int sceNetInetPton(int af, const char* src, void* dst) {
    int host_family;
    if (af == ORBIS_NET_AF_INET) {
        host_family = AF_INET;
    } else if (af == ORBIS_NET_AF_INET6) {
        host_family = AF_INET6;
    } else {
        // Another family is refused as the host's own parser refuses it.
        LOG_ERROR("Lib.Net", "unsupported socket family {}", af);
        net_errno = ORBIS_NET_EAFNOSUPPORT;
        return -1;
    }
    if (src == nullptr || dst == nullptr) {
        return 0;
    }
    return inet_pton(host_family, src, dst);
}

// flags is dropped.
int sceNetInetPtonEx(int af, const char* src, void* dst, int flags) {
    LOG_WARNING("Lib.Net", "ignored flags, redirecting to sceNetInetPton");
    return sceNetInetPton(af, src, dst);
}

// Reads the host's address again on every call, then copies as many bytes as the stored address
// holds.
s32 sceNetGetMacAddress(Libraries::NetCtl::OrbisNetEtherAddr* addr, int flags) {
    if (addr == nullptr) {
        LOG_ERROR("Lib.Net", "addr is null!");
        return ORBIS_NET_EINVAL;
    }
    LOG_DEBUG("Lib.Net", "called");
    auto* facts = Common::Singleton<NetUtil::NetUtilInternal>::Instance();
    facts->RetrieveEthernetAddr();
    const auto mac = facts->GetEthernetAddr();
    std::memcpy(addr->data, mac.data(), mac.size());
    return 0;
}

// No pool is made. Each call only returns the next id from g_next_pool_id, and name, size and
// flags are just logged.
s32 sceNetPoolCreate(const char* name, int size, int flags) {
    LOG_ERROR("Lib.Net", "(DUMMY) name = {} size = {} flags = {} ", name ? name : "(null)", size,
              flags);
    return g_next_pool_id.fetch_add(1);
}

// ---- guest epoll ----

namespace {

// Returns null when id is not in the table or refers to another kind of handle.
std::shared_ptr<Epoll> FindEpoll(s32 id) {
    auto file = Table().FindHandle(id);
    if (!file || file->type.load() != FileType::Epoll) {
        return nullptr;
    }
    return file->epoll;
}

// A failed host registration change as a net error (a socket closed before it was
// removed from the set gives 9).
s32 HostControlError(int host_errno) {
    LOG_ERROR("Lib.Net", "epoll_ctl failed with {}", Common::NativeErrorToString(host_errno));
    switch (host_errno) {
    case EBADF:
    case ENOENT:
        return NetError(ORBIS_NET_EBADF);
    case EEXIST:
        return NetError(ORBIS_NET_EEXIST);
    case EINVAL:
    case EPERM:
        return NetError(ORBIS_NET_EINVAL);
    default:
        return NetError(ORBIS_NET_EINTERNAL);
    }
}

} // namespace

// Only flags 0 is accepted. errno is read right after the failed host create, before logging can
// change it. On success the epoll is stored in a new table entry, and that entry's id is returned.
s32 sceNetEpollCreate(const char* name, int flags) {
    LOG_INFO("Lib.Net", "called, name = {}, flags = {}", name ? name : "(null)", flags);
    if (flags != 0) {
        return NetError(ORBIS_NET_EINVAL);
    }
    auto epoll = std::make_shared<Epoll>(name);
    if (!epoll->IsValid()) {
        const int guest = HostErrnoToGuest(errno);
        LOG_ERROR("Lib.Net", "epoll_create1 failed with {}", Common::GetLastErrorMsg());
        return NetError(guest);
    }
    std::string epoll_name = epoll->name;
    return Table().CreateOpened(FileType::Epoll, std::move(epoll_name),
                                [&](Core::FileSys::File& file) { file.epoll = epoll; });
}

// Keeps two records in step under epoll->lock: events pairs each guest id with its event, and the
// host epoll holds the sockets' native handles. Resolver ids never reach the host set; they are
// kept in async_resolutions for sceNetEpollWait to resolve.
s32 sceNetEpollControl(s32 epollid, int op, s32 id, OrbisNetEpollEvent* event) {
    auto epoll = FindEpoll(epollid);
    if (!epoll) {
        return NetError(ORBIS_NET_EBADF);
    }
    std::lock_guard guard(epoll->lock);
    LOG_WARNING("Lib.Net", "called, epollid = {} ({}), op = {}, id = {}", epollid, epoll->name,
                NameOfEpollOp(op), id);
    auto registered = std::find_if(epoll->events.begin(), epoll->events.end(),
                                   [&](const auto& e) { return e.first == static_cast<u32>(id); });
    const bool known = registered != epoll->events.end();
    switch (op) {
    case ORBIS_NET_EPOLL_CTL_ADD:
    case ORBIS_NET_EPOLL_CTL_MOD:
    case ORBIS_NET_EPOLL_CTL_DEL:
        break;
    default:
        return NetError(ORBIS_NET_EINVAL);
    }
    // DEL must come without an event, and ADD or MOD must come with one.
    if (op == ORBIS_NET_EPOLL_CTL_DEL ? event != nullptr : event == nullptr) {
        return NetError(ORBIS_NET_EINVAL);
    }
    // A duplicate ADD gives EEXIST, and a MOD or DEL of an id not in the set gives EBADF.
    if (op == ORBIS_NET_EPOLL_CTL_ADD && known) {
        return NetError(ORBIS_NET_EEXIST);
    }
    if (op != ORBIS_NET_EPOLL_CTL_ADD && !known) {
        return NetError(ORBIS_NET_EBADF);
    }
    auto file = Table().FindHandle(id);
    if (!file) {
        LOG_ERROR("Lib.Net", "file id is invalid = {}", id);
        if (op == ORBIS_NET_EPOLL_CTL_DEL) {
            // Closed before it was removed: the host forgot it with its socket; forget the
            // registration too, so the id can be added again once it is handed out anew.
            std::erase(epoll->async_resolutions, static_cast<u32>(id));
            epoll->events.erase(registered);
        }
        return NetError(ORBIS_NET_EBADF);
    }
    const FileType type = file->type.load();
    // For a resolver, ADD or DEL only changes the two lists.
    if (type == FileType::Resolver && op != ORBIS_NET_EPOLL_CTL_MOD) {
        if (op == ORBIS_NET_EPOLL_CTL_ADD) {
            epoll->async_resolutions.push_back(static_cast<u32>(id));
            epoll->events.emplace_back(static_cast<u32>(id), *event);
        } else {
            std::erase(epoll->async_resolutions, static_cast<u32>(id));
            epoll->events.erase(registered);
        }
        return 0;
    }
    // Any other kind of handle is logged and accepted with nothing registered.
    if (type != FileType::Socket) {
        LOG_ERROR("Lib.Net", "file type {} ({}) passed", Core::FileSys::FileTypeName(type),
                  file->name);
        return 0;
    }
    std::optional<int> native = file->socket ? file->socket->Native() : std::nullopt;
    if (!native) {
        LOG_ERROR("Lib.Net", "Socket has no native epoll readiness handle");
        if (op == ORBIS_NET_EPOLL_CTL_DEL) {
            epoll->events.erase(registered);
        }
        return NetError(ORBIS_NET_EBADF);
    }
    epoll_event host{};
    // The host event carries the guest id, so sceNetEpollWait can map a host event back to its
    // registration.
    host.data.u64 = static_cast<u32>(id);
    int r;
    if (op == ORBIS_NET_EPOLL_CTL_DEL) {
        r = epoll_ctl(epoll->epoll_fd, EPOLL_CTL_DEL, *native, nullptr);
    } else {
        host.events = ConvertEpollEventsIn(event->events);
        r = epoll_ctl(epoll->epoll_fd,
                      op == ORBIS_NET_EPOLL_CTL_ADD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, *native,
                      &host);
    }
    if (r != 0) {
        const int host_errno = errno;
        if (op == ORBIS_NET_EPOLL_CTL_DEL && host_errno == EBADF) {
            // The socket was closed before it was removed: its registration is gone with
            // the host socket; forget it here too and report the stale id.
            epoll->events.erase(registered);
        }
        return HostControlError(host_errno);
    }
    // events changes only after the host has accepted the change, so a host failure leaves both
    // sides as they were.
    if (op == ORBIS_NET_EPOLL_CTL_ADD) {
        epoll->events.emplace_back(static_cast<u32>(id), *event);
    } else if (op == ORBIS_NET_EPOLL_CTL_MOD) {
        registered->second = *event;
    } else {
        epoll->events.erase(registered);
    }
    return 0;
}

// Waits on the host epoll when needed, then fills the remaining slots by resolving pending
// resolvers one by one. Returns the number of events written.
s32 sceNetEpollWait(s32 epollid, OrbisNetEpollEvent* events, int maxevents, int timeout) {
    auto epoll = FindEpoll(epollid);
    if (!epoll) {
        return NetError(ORBIS_NET_EBADF);
    }
    int fd;
    bool host_watch;
    {
        std::lock_guard guard(epoll->lock);
        LOG_DEBUG("Lib.Net", "called, epollid = {} ({}), maxevents = {}, timeout = {}", epollid,
                  epoll->name, maxevents, timeout);
        fd = epoll->epoll_fd;
        // The host set is waited on only when events holds more entries than async_resolutions.
        host_watch = epoll->events.size() != epoll->async_resolutions.size();
    }
    if (maxevents < 0 || (events == nullptr && maxevents > 0)) {
        return NetError(ORBIS_NET_EINVAL);
    }
    int count = 0;
    if (host_watch) {
        std::vector<epoll_event> native(static_cast<std::size_t>(maxevents));
        // timeout is taken in microseconds and cut to whole milliseconds: 2500 gives 2, and 999
        // gives 0, which is a poll. A negative timeout passes through and waits without limit.
        const int wait_ms = timeout >= 0 ? timeout / 1000 : timeout;
        // The lock is not held during the host wait, so sceNetEpollControl can run meanwhile; the
        // results are matched against events afterwards.
        const int n = epoll_wait(fd, native.data(), maxevents, wait_ms);
        if (n < 0) {
            const int host_errno = errno;
            LOG_ERROR("Lib.Net", "epoll_wait failed with {}",
                      Common::NativeErrorToString(host_errno));
            switch (host_errno) {
            case EINVAL:
                return NetError(ORBIS_NET_EINVAL);
            case EBADF:
                return NetError(ORBIS_NET_EBADF);
            case EINTR:
                return NetError(ORBIS_NET_EINTR);
            default:
                return NetError(ORBIS_NET_EINTERNAL);
            }
        }
        if (n == 0) {
            LOG_TRACE("Lib.Net", "timed out");
        }
        std::lock_guard guard(epoll->lock);
        for (int i = 0; i < n; ++i) {
            const u32 id = static_cast<u32>(native[i].data.u64);
            const u32 host_events = native[i].events;
            const u64 host_data = native[i].data.u64;
            LOG_DEBUG("Lib.Net", "native_event[{}] = ( .events = {}, .data = {:#x} )", i,
                      host_events, host_data);
            auto it = std::find_if(epoll->events.begin(), epoll->events.end(),
                                   [&](const auto& e) { return e.first == id; });
            if (it == epoll->events.end()) {
                continue; // removed by another thread during the wait
            }
            OrbisNetEpollEvent& out = events[count];
            out.events = ConvertEpollEventsOut(host_events);
            out.reserved = 0;
            out.ident = id;
            out.data = it->second.data;
            LOG_DEBUG("Lib.Net", "event[{}] = ( .events = {:#x}, .ident = {}, .data = {:#x} )",
                      count, out.events, out.ident, out.data);
            ++count;
        }
    } else {
        LOG_TRACE("Lib.Net", "timed out");
    }
    // Each pending resolver is popped, so it is reported at most once. It is resolved outside the
    // lock, and one that fails is dropped without an event.
    while (count < maxevents) {
        u32 rid;
        {
            std::lock_guard guard(epoll->lock);
            if (epoll->async_resolutions.empty()) {
                break;
            }
            rid = epoll->async_resolutions.front();
            epoll->async_resolutions.pop_front();
        }
        auto file = Table().FindHandle(static_cast<int>(rid));
        if (!file || file->type.load() != FileType::Resolver || !file->resolver) {
            LOG_ERROR("Lib.Net", "resolver {} does not exist", rid);
            continue;
        }
        file->resolver->Resolve();
        if (file->resolver->Error() != 0) {
            continue;
        }
        std::lock_guard guard(epoll->lock);
        auto it = std::find_if(epoll->events.begin(), epoll->events.end(),
                               [&](const auto& e) { return e.first == rid; });
        OrbisNetEpollEvent& out = events[count];
        out.events = ORBIS_NET_EPOLLDESCID;
        out.reserved = 0;
        out.ident = rid;
        // If the id was removed from events meanwhile, the event is still sent, with data 0.
        out.data = it != epoll->events.end() ? it->second.data : 0;
        LOG_DEBUG("Lib.Net", "event[{}] = ( .events = {:#x}, .ident = {}, .data = {:#x} )", count,
                  out.events, out.ident, out.data);
        ++count;
    }
    return count;
}

s32 sceNetEpollDestroy(s32 epollid) {
    auto epoll = FindEpoll(epollid);
    if (!epoll) {
        return NetError(ORBIS_NET_EBADF);
    }
    LOG_DEBUG("Lib.Net", "called, epollid = {} ({})", epollid, epoll->name);
    epoll->Destroy();
    Table().DeleteHandle(epollid);
    return 0;
}

// Returns success without doing anything.
s32 sceNetEpollAbort() {
    LOG_TRACE("Lib.Net", "(STUBBED) called");
    return 0;
}

// ---- resolvers ----

namespace {
std::shared_ptr<Resolver> FindResolver(s32 id) {
    auto file = Table().FindHandle(id);
    if (!file || file->type.load() != FileType::Resolver) {
        return nullptr;
    }
    return file->resolver;
}
} // namespace

// Only flags 0 is accepted, and poolid is only logged. The resolver lives in a new table entry,
// and that entry's id is returned.
s32 sceNetResolverCreate(const char* name, s32 poolid, s32 flags) {
    const std::string resolver_name = name != nullptr ? name : "";
    LOG_INFO("Lib.Net", "name = {}, poolid = {}, flags = {}", resolver_name, poolid, flags);
    if (flags != 0) {
        return NetError(ORBIS_NET_EINVAL);
    }
    auto resolver = std::make_shared<Resolver>(name);
    return Table().CreateOpened(FileType::Resolver, resolver_name,
                                [&](Core::FileSys::File& file) { file.resolver = resolver; });
}

s32 sceNetResolverDestroy(s32 rid) {
    LOG_INFO("Lib.Net", "called rid = {}", rid);
    if (!FindResolver(rid)) {
        LOG_ERROR("Lib.Net", "invalid resolverid {}", rid);
        return NetError(ORBIS_NET_EBADF);
    }
    Table().DeleteHandle(rid);
    return 0;
}

namespace {
// Shared body of both start calls. When offline, the resolver's error is set so
// sceNetResolverGetError reports it, as well as being returned. Bit 0 of flags defers the lookup
// to the resolver, using the records form when info is given and the address form otherwise.
// Without that bit the name is resolved now, and the address goes to whichever of addr and info
// are non-null.
s32 StartLookup(s32 rid, const char* hostname, OrbisNetInAddr* addr, OrbisNetResolverInfo* info,
                s32 timeout, s32 retry, s32 flags) {
    auto resolver = FindResolver(rid);
    if (!resolver) {
        LOG_ERROR("Lib.Net", "invalid resolverid {}", rid);
        return NetError(ORBIS_NET_EBADF);
    }
    if (!EmulatorSettingsImpl::IsConnectedToNetwork()) {
        resolver->SetError(ORBIS_NET_ERROR_RESOLVER_ENOTONLINE);
        return NetError(ORBIS_NET_ERESOLVER_ENOTONLINE);
    }
    if (flags & 1) {
        return info != nullptr
                   ? resolver->ResolveAsyncRecords(hostname, info, timeout, retry, flags)
                   : resolver->ResolveAsync(hostname, addr, timeout, retry, flags);
    }
    OrbisNetInAddr address = 0;
    const int r = Common::Singleton<NetUtil::NetUtilInternal>::Instance()->ResolveHostname(
        hostname, &address);
    if (r != 0) {
        return NetError(r);
    }
    if (addr != nullptr) {
        *addr = address;
    }
    if (info != nullptr) {
        FillResolverInfo(info, address);
    }
    return 0;
}
} // namespace

s32 sceNetResolverStartNtoa(s32 rid, const char* hostname, OrbisNetInAddr* addr, s32 timeout,
                            s32 retry, s32 flags) {
    LOG_INFO("Lib.Net",
             "called, resolverid = {}, hostname = {}, timeout = {}, retry = {}, flags = {}", rid,
             hostname ? hostname : "(null)", timeout, retry, flags);
    return StartLookup(rid, hostname, addr, nullptr, timeout, retry, flags);
}

s32 sceNetResolverStartNtoaMultipleRecords(s32 rid, const char* hostname,
                                           OrbisNetResolverInfo* info, s32 timeout, s32 retry,
                                           s32 flags) {
    LOG_WARNING("Lib.Net", "redirected to sceNetResolverStartNtoa");
    if (info == nullptr) {
        // With no record, the synchronous answer lands in a local cell and is discarded; only the
        // result code reaches the caller.
        OrbisNetInAddr cell = 0;
        if (flags & 1) {
            // Nowhere to deliver a deferred answer.
            return NetError(ORBIS_NET_EINVAL);
        }
        return StartLookup(rid, hostname, &cell, nullptr, timeout, retry, flags);
    }
    // The deferred form delivers into the caller's record itself, never into a cell of
    // this call's own frame.
    return StartLookup(rid, hostname, nullptr, info, timeout, retry, flags);
}

// status receives the resolver's stored error; the call itself succeeds for any valid id.
s32 sceNetResolverGetError(s32 rid, s32* status) {
    if (status == nullptr) {
        LOG_ERROR("Lib.Net", "status == nullptr");
        return NetError(ORBIS_NET_EINVAL);
    }
    auto resolver = FindResolver(rid);
    if (!resolver) {
        LOG_ERROR("Lib.Net", "invalid resolverid {}", rid);
        return NetError(ORBIS_NET_EBADF);
    }
    *status = resolver->Error();
    LOG_INFO("Lib.Net", "called rid = {}, error = {:#x}", rid, *status);
    return 0;
}

// ---- stubs and registration ----

#define NET_EXPORT(name, nid, library)
// net_exports.inc lists each export once and is included three times with different macro
// meanings. This first pass defines a logging function that returns 0 for each NET_STUB entry, and
// nothing for NET_EXPORT entries, whose functions are defined above.
#define NET_STUB(name, nid, library)                                                               \
    s32 name() {                                                                                   \
        LOG_ERROR("Lib.Net", "(STUBBED) called");                                                  \
        return 0;                                                                                  \
    }
#include "core/libraries/network/net_exports.inc"
#undef NET_EXPORT
#undef NET_STUB

namespace {
#define NET_EXPORT(name, nid, library) {#name, nid, library, true},
#define NET_STUB(name, nid, library) {#name, nid, library, false},
// Second pass: one table row per entry, flagged true for implemented exports and false for stubs.
constexpr NetExport kExports[] = {
#include "core/libraries/network/net_exports.inc"
};
#undef NET_EXPORT
#undef NET_STUB
} // namespace

// Hands out the table and its row count.
const NetExport* NetExports(std::size_t* count) {
    *count = std::size(kExports);
    return kExports;
}

// Third pass: each entry, implemented or stub, is registered under libSceNet with its id, its
// library and its function address.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
#define NET_EXPORT(name, nid, library)                                                             \
    sym->AddSymbol(nid, library, "libSceNet", 0, reinterpret_cast<const void*>(&name));
#define NET_STUB(name, nid, library) NET_EXPORT(name, nid, library)
#include "core/libraries/network/net_exports.inc"
#undef NET_EXPORT
#undef NET_STUB
}

} // namespace Libraries::Net
