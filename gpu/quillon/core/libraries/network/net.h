#pragma once

// The console's network library as the game sees it: socket entry points, byte order,
// address text, the MAC address, pool ids, guest epoll and resolvers.

#include <optional>

#include "common/types.h"
#include "core/libraries/network/net_epoll.h"
#include "core/libraries/network/net_error.h"
#include "core/libraries/network/net_resolver.h"
#include "core/libraries/network/sockets.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::NetCtl {
struct OrbisNetEtherAddr {
    u8 data[6];
};
} // namespace Libraries::NetCtl

namespace Libraries::Net {

/// Registers the 219 exports of "libSceNet" and "libSceNetDebug".
void RegisterLib(Core::Loader::SymbolsResolver* sym);

/// One registered export (for tests and reports).
struct NetExport {
    const char* name;
    const char* nid;
    const char* library;
    bool implemented;
};
const NetExport* NetExports(std::size_t* count);

int* sceNetErrnoLoc();
s32 sceNetInit();
s32 sceNetSocket(const char* name, int family, int type, int protocol);
s32 sceNetSocketClose(int s);
s32 sceNetSocketAbort(int s, int flags);
s32 sceNetConnect(int s, const OrbisNetSockaddr* addr, u32 addrlen);
s32 sceNetBind(int s, const OrbisNetSockaddr* addr, u32 addrlen);
s32 sceNetListen(int s, int backlog);
s32 sceNetAccept(int s, OrbisNetSockaddr* addr, u32* paddrlen);
s32 sceNetGetsockname(int s, OrbisNetSockaddr* addr, u32* paddrlen);
s32 sceNetGetpeername(int s, OrbisNetSockaddr* addr, u32* paddrlen);
s32 sceNetGetsockopt(int s, int level, int optname, void* optval, u32* optlen);
s32 sceNetSetsockopt(int s, int level, int optname, const void* optval, u32 optlen);
s32 sceNetSend(int s, const void* buf, u64 len, int flags);
s32 sceNetSendto(int s, const void* buf, u64 len, int flags, const OrbisNetSockaddr* addr,
                 u32 addrlen);
s32 sceNetSendmsg(int s, const OrbisNetMsghdr* msg, int flags);
s32 sceNetRecv(int s, void* buf, u64 len, int flags);
s32 sceNetRecvfrom(int s, void* buf, u64 len, int flags, OrbisNetSockaddr* addr, u32* paddrlen);
s32 sceNetRecvmsg(int s, OrbisNetMsghdr* msg, int flags);
s32 sceNetShutdown(int s, int how);
u32 sceNetHtonl(u32 host32);
u64 sceNetHtonll(u64 host64);
u16 sceNetHtons(u16 host16);
u32 sceNetNtohl(u32 net32);
u64 sceNetNtohll(u64 net64);
u16 sceNetNtohs(u16 net16);
const char* sceNetInetNtop(int af, const void* src, char* dst, u32 size);
int sceNetInetPton(int af, const char* src, void* dst);
int sceNetInetPtonEx(int af, const char* src, void* dst, int flags);
s32 sceNetGetMacAddress(Libraries::NetCtl::OrbisNetEtherAddr* addr, int flags);
s32 sceNetPoolCreate(const char* name, int size, int flags);
s32 sceNetIoctl();

s32 sceNetEpollCreate(const char* name, int flags);
s32 sceNetEpollControl(s32 epollid, int op, s32 id, OrbisNetEpollEvent* event);
s32 sceNetEpollWait(s32 epollid, OrbisNetEpollEvent* events, int maxevents, int timeout);
s32 sceNetEpollDestroy(s32 epollid);
s32 sceNetEpollAbort();

s32 sceNetResolverCreate(const char* name, s32 poolid, s32 flags);
s32 sceNetResolverDestroy(s32 rid);
s32 sceNetResolverStartNtoa(s32 rid, const char* hostname, OrbisNetInAddr* addr, s32 timeout,
                            s32 retry, s32 flags);
s32 sceNetResolverStartNtoaMultipleRecords(s32 rid, const char* hostname,
                                           OrbisNetResolverInfo* info, s32 timeout, s32 retry,
                                           s32 flags);
s32 sceNetResolverGetError(s32 rid, s32* status);

/// A failed socket call's guest errno as the export's result: 0x80410100 | n with n in the
/// net error cell (38 becomes 9, 167 becomes 4); an errno that holds a whole error code is
/// returned as that code with 205 in the cell; nothing for an interrupted call (4), which
/// the forwarders make again.
std::optional<s32> NetErrorFromGuestErrno();

/// The FreeBSD IPv6 text form; null when it does not fit in `size`.
const char* freebsd_inet_ntop6(const u8* src, char* dst, u32 size);

} // namespace Libraries::Net
