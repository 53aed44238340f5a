/*
 * Translates epoll interest and result bits between guest and host, and owns the host epoll
 * instance behind each guest epoll object, closing it at most once.
 */
#include <sys/epoll.h>
#include <unistd.h>

#include "core/libraries/network/net_epoll.h"

namespace Libraries::Net {

// Any guest bit other than readable or writable, such as error or hang-up interest, is dropped
// here.
u32 ConvertEpollEventsIn(u32 events) {
    u32 host = 0;
    if (events & ORBIS_NET_EPOLLIN) {
        host |= EPOLLIN;
    }
    if (events & ORBIS_NET_EPOLLOUT) {
        host |= EPOLLOUT;
    }
    return host;
}

u32 ConvertEpollEventsOut(u32 events) {
    u32 guest = 0;
    if (events & EPOLLIN) {
        guest |= ORBIS_NET_EPOLLIN;
    }
    if (events & EPOLLOUT) {
        guest |= ORBIS_NET_EPOLLOUT;
    }
    if (events & EPOLLERR) {
        guest |= ORBIS_NET_EPOLLERR;
    }
    if (events & EPOLLHUP) {
        guest |= ORBIS_NET_EPOLLHUP;
    }
    return guest;
}

// A null name becomes empty; if epoll_create1 fails, epoll_fd is -1 and IsValid reports false.
Epoll::Epoll(const char* name_)
    : name(name_ != nullptr ? name_ : ""), epoll_fd(epoll_create1(EPOLL_CLOEXEC)) {}

Epoll::~Epoll() {
    Destroy();
}

void Epoll::Destroy() {
    std::lock_guard guard(lock);
    events.clear();
    if (epoll_fd >= 0) {
        ::close(epoll_fd);
        // Resetting to -1 makes the destructor's later Destroy skip the close.
        epoll_fd = -1;
    }
    name.clear();
}

const char* NameOfEpollOp(int op) {
    switch (op) {
    case ORBIS_NET_EPOLL_CTL_ADD:
        return "ORBIS_NET_EPOLL_CTL_ADD";
    case ORBIS_NET_EPOLL_CTL_MOD:
        return "ORBIS_NET_EPOLL_CTL_MOD";
    case ORBIS_NET_EPOLL_CTL_DEL:
        return "ORBIS_NET_EPOLL_CTL_DEL";
    default:
        // Unknown ops give an empty name.
        return "";
    }
}

} // namespace Libraries::Net
