#pragma once

// Guest epoll objects: each guest epoll is one host epoll instance watching the host
// sockets behind guest sockets; resolvers added to it are queued and reported once by a
// wait, after their pending lookup has run.

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Libraries::Net {

struct OrbisNetEpollEvent {
    u32 events;
    u32 reserved;
    u64 ident;
    u64 data;
};
static_assert(sizeof(OrbisNetEpollEvent) == 24);

enum OrbisNetEpollFlag : int {
    ORBIS_NET_EPOLL_CTL_ADD = 1,
    ORBIS_NET_EPOLL_CTL_MOD = 2,
    ORBIS_NET_EPOLL_CTL_DEL = 3,
};

constexpr u32 ORBIS_NET_EPOLLIN = 0x1;
constexpr u32 ORBIS_NET_EPOLLOUT = 0x2;
constexpr u32 ORBIS_NET_EPOLLERR = 0x8;
constexpr u32 ORBIS_NET_EPOLLHUP = 0x10;
constexpr u32 ORBIS_NET_EPOLLDESCID = 0x10000; // a resolver finished

/// Guest interest bits → host registration bits (readable, writable; nothing else).
u32 ConvertEpollEventsIn(u32 events);
/// Host result bits → guest bits (readable, writable, error, hang-up).
u32 ConvertEpollEventsOut(u32 events);

class Epoll {
public:
    explicit Epoll(const char* name);
    ~Epoll();

    bool IsValid() const {
        return epoll_fd >= 0;
    }
    void Destroy();

    /// Guards the registrations and the pending resolvers; never held across a host wait.
    std::mutex lock;
    std::vector<std::pair<u32, OrbisNetEpollEvent>> events;
    std::string name;
    int epoll_fd = -1;
    std::deque<u32> async_resolutions;
};

const char* NameOfEpollOp(int op);

} // namespace Libraries::Net
