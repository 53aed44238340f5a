// Host network facts on Linux: adapters from getifaddrs, gateways from the kernel's
// routing table, the outbound address from a connected UDP socket (nothing is sent), and
// host-name lookups through getaddrinfo.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"
#include "core/libraries/network/net_util.h"

namespace Common {

std::string NativeErrorToString(int code) {
    // glibc returns the untranslated description here, and null for a number it does not know.
    const char* text = strerrordesc_np(code);
    if (text == nullptr) {
        return "(FormatMessageA failed to format error)";
    }
    return text;
}

std::string GetLastErrorMsg() {
    // errno is read right away, before another call can overwrite it.
    return NativeErrorToString(errno);
}

} // namespace Common

namespace NetUtil {

namespace {

int HostLookup(const char* name, u32* address) {
    addrinfo hints{};
    // With AF_INET only, every returned ai_addr is a sockaddr_in, so the cast below holds; only
    // the first result is used.
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_ADDRCONFIG | AI_V4MAPPED;
    addrinfo* result = nullptr;
    const int r = ::getaddrinfo(name, nullptr, &hints, &result);
    // A non-zero result is the EAI_ code from getaddrinfo, passed through unchanged.
    if (r != 0) {
        return r;
    }
    if (result == nullptr) {
        return EAI_NONAME;
    }
    *address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(result);
    return 0;
}

// Atomic so a test can swap the lookup while ResolveHostname loads it.
std::atomic<LookupFn> g_lookup{&HostLookup};
std::mutex g_probe_lock;
// Guarded by its own lock, not the per-object one, because the setters for tests are static.
std::string g_probe_address = kPublicResolverAddress;

// Returns an empty string on failure; every caller treats empty text as a failed retrieval.
std::string Dotted(const void* in_addr) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, in_addr, text, sizeof(text)) == nullptr) {
        return {};
    }
    return text;
}

struct IfAddrs {
    ifaddrs* list = nullptr;
    // On failure the list stays null, so every loop over it does nothing.
    IfAddrs() {
        if (::getifaddrs(&list) != 0) {
            list = nullptr;
        }
    }
    ~IfAddrs() {
        if (list != nullptr) {
            ::freeifaddrs(list);
        }
    }
};

bool InterfaceUp(const std::string& name) {
    IfAddrs addrs;
    for (ifaddrs* a = addrs.list; a != nullptr; a = a->ifa_next) {
        // The first entry with the name decides; getifaddrs repeats the interface flags on each of
        // its entries.
        if (a->ifa_name != nullptr && name == a->ifa_name) {
            return (a->ifa_flags & IFF_UP) != 0;
        }
    }
    return false;
}

} // namespace

void NetUtilInternal::SetLookupForTests(LookupFn fn) {
    g_lookup.store(fn != nullptr ? fn : &HostLookup);
}

void NetUtilInternal::SetRouteProbeAddressForTests(const char* dotted) {
    std::lock_guard guard(g_probe_lock);
    g_probe_address = dotted != nullptr ? dotted : kPublicResolverAddress;
}

bool NetUtilInternal::RetrieveEthernetAddr() {
    std::lock_guard guard(lock);
    IfAddrs addrs;
    // The loopback adapter, which has no hardware address, is never the first adapter.
    for (ifaddrs* a = addrs.list; a != nullptr; a = a->ifa_next) {
        // AF_PACKET entries carry the link-layer address; loopback is skipped because it has none.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET ||
            (a->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // Only a 6-byte hardware address fits MacAddress; other lengths are skipped.
        if (ll->sll_halen != ether_address.size()) {
            continue;
        }
        std::memcpy(ether_address.data(), ll->sll_addr, ether_address.size());
        return true;
    }
    return false;
}

NetUtilInternal::MacAddress NetUtilInternal::GetEthernetAddr() const {
    std::lock_guard guard(lock);
    return ether_address;
}

bool NetUtilInternal::RetrieveDefaultGateway() {
    std::lock_guard guard(lock);
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line); // header
    // Each row gives Iface, Destination and Gateway; the first row with a non-zero gateway on an
    // up interface wins, whatever its destination.
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway;
        if (!(fields >> iface >> destination >> gateway)) {
            continue;
        }
        const u32 address = static_cast<u32>(std::stoul(gateway, nullptr, 16));
        if (address == 0 || !InterfaceUp(iface)) {
            continue;
        }
        const std::string text = Dotted(&address);
        if (!text.empty()) {
            default_gateway = text;
            return true;
        }
    }
    return false;
}

std::string NetUtilInternal::GetDefaultGateway() const {
    std::lock_guard guard(lock);
    return default_gateway;
}

bool NetUtilInternal::RetrieveNetmask() {
    std::lock_guard guard(lock);
    IfAddrs addrs;
    std::string found;
    // Every IPv4 address of an adapter that is up and not a loopback adapter is walked;
    // the last one decides.
    for (ifaddrs* a = addrs.list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET ||
            a->ifa_netmask == nullptr || (a->ifa_flags & IFF_LOOPBACK) ||
            !(a->ifa_flags & IFF_UP)) {
            continue;
        }
        const std::string text =
            Dotted(&reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr);
        if (!text.empty()) {
            found = text;
        }
    }
    // On failure the previous netmask stays stored.
    if (found.empty()) {
        return false;
    }
    netmask = found;
    return true;
}

std::string NetUtilInternal::GetNetmask() const {
    std::lock_guard guard(lock);
    return netmask;
}

bool NetUtilInternal::RetrieveIp() {
    std::lock_guard guard(lock);
    std::string probe;
    {
        // The order is lock, then g_probe_lock; the probe setter takes only g_probe_lock.
        std::lock_guard probe_guard(g_probe_lock);
        probe = g_probe_address;
    }
    // Connecting a UDP socket only chooses the route and binds the local address; no
    // packet leaves the host and nothing waits on the network.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    // The port only completes the address; connect on a UDP socket sends nothing to it.
    target.sin_port = htons(80);
    bool ok = ::inet_pton(AF_INET, probe.c_str(), &target.sin_addr) == 1 &&
              ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0;
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    ::close(fd);
    if (!ok) {
        return false;
    }
    const std::string text = Dotted(&local.sin_addr);
    if (text.empty()) {
        return false;
    }
    ip = text;
    return true;
}

std::string NetUtilInternal::GetIp() const {
    std::lock_guard guard(lock);
    return ip;
}

int NetUtilInternal::ResolveHostname(const char* name, Libraries::Net::OrbisNetInAddr* address) {
    u32 found = 0;
    // A null name skips the lookup and fails as EAI_NONAME; a null address still runs the lookup
    // and drops the result.
    const int r = name == nullptr ? EAI_NONAME : g_lookup.load()(name, &found);
    if (r != 0) {
        LOG_ERROR("Lib.Net", "address resolution for {} failed: {}", name ? name : "(null)", r);
        return 205;
    }
    LOG_DEBUG("Lib.Net", "resolved address for {}: {}", name, Dotted(&found));
    if (address != nullptr) {
        *address = found;
    }
    return 0;
}

} // namespace NetUtil
