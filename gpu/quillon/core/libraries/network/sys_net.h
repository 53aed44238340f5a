#pragma once

// The guest socket calls: each looks the id up in the shared id table and runs the
// socket's operation. Failures set the guest thread's errno and return -1.

#include <string_view>

#include "core/libraries/network/sockets.h"

namespace Libraries::Net {

int sys_connect(int s, const OrbisNetSockaddr* addr, u32 addrlen);
int sys_bind(int s, const OrbisNetSockaddr* addr, u32 addrlen);
int sys_listen(int s, int backlog);
int sys_accept(int s, OrbisNetSockaddr* addr, u32* paddrlen);
int sys_getsockname(int s, OrbisNetSockaddr* addr, u32* paddrlen);
int sys_getpeername(int s, OrbisNetSockaddr* addr, u32* paddrlen);
int sys_getsockopt(int s, int level, int optname, void* optval, u32* optlen);
int sys_setsockopt(int s, int level, int optname, const void* optval, u32 optlen);
int sys_socketex(const char* name, int family, int type, int protocol);
int sys_socket(int family, int type, int protocol);
int sys_netabort(int s, int flags);
int sys_socketclose(int s);
int sys_sendto(int s, const void* buf, u64 len, int flags, const OrbisNetSockaddr* addr,
               u32 addrlen);
int sys_sendmsg(int s, const OrbisNetMsghdr* msg, int flags);
int sys_send(int s, const void* buf, u64 len, int flags);
s64 sys_recvfrom(int s, void* buf, u64 len, int flags, OrbisNetSockaddr* addr, u32* paddrlen);
s64 sys_recvmsg(int s, OrbisNetMsghdr* msg, int flags);
s64 sys_recv(int s, void* buf, u64 len, int flags);
int sys_shutdown(int s, int how);
int sys_socketpair(int family, int type, int protocol, int sv[2]);
u16 sys_htons(u16 value);
u32 sys_htonl(u32 value);

// Enumerator names for log lines; a value outside an enumeration gives "".
std::string_view NameOfFamily(int family);
std::string_view NameOfSocketType(int type);
std::string_view NameOfProtocol(int protocol);
std::string_view NameOfIpOption(int option);
std::string_view NameOfTcpOption(int option);
std::string_view NameOfSoOption(int option);

} // namespace Libraries::Net
