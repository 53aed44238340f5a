#pragma once

// Facts about the host's own network: the first adapter's hardware address, the default
// gateway, the netmask, the local address used for outbound traffic, the external
// address learned from outside, and host-name lookups for the guest resolver.

#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "common/types.h"

namespace Common {
/// The system's text for a host error number; "(FormatMessageA failed to format error)"
/// when it has none.
std::string NativeErrorToString(int code);
/// NativeErrorToString of the calling thread's last host error.
std::string GetLastErrorMsg();
} // namespace Common

namespace Libraries::Net {
using OrbisNetInAddr = u32; // IPv4, network byte order
}

namespace NetUtil {

/// The public resolver address whose route decides the local address; also reported to
/// the guest as its DNS servers.
inline constexpr const char* kPublicResolverAddress = "8.8.8.8";

/// The host lookup behind ResolveHostname: the first IPv4 address of a name (network
/// byte order) and 0, or a non-zero host error code. Replaceable for tests.
using LookupFn = int (*)(const char* name, u32* address);

class NetUtilInternal {
public:
    using MacAddress = std::array<u8, 6>;

    bool RetrieveEthernetAddr();
    MacAddress GetEthernetAddr() const;
    bool RetrieveDefaultGateway();
    std::string GetDefaultGateway() const;
    bool RetrieveNetmask();
    std::string GetNetmask() const;
    bool RetrieveIp();
    std::string GetIp() const;

    u32 GetExternalIp() const {
        return external_ip.load(std::memory_order_relaxed);
    }
    void SetExternalIp(u32 address) {
        external_ip.store(address, std::memory_order_relaxed);
    }
    s32 GetNatType() const {
        return nat_type.load(std::memory_order_relaxed);
    }

    /// IPv4 lookup of a host name: 0 with the address written, 205 on failure.
    int ResolveHostname(const char* name, Libraries::Net::OrbisNetInAddr* address);

    /// Replaces the host lookup (null restores getaddrinfo).
    static void SetLookupForTests(LookupFn fn);
    /// The public address RetrieveIp routes toward (tests point it elsewhere).
    static void SetRouteProbeAddressForTests(const char* dotted);

private:
    mutable std::mutex lock;
    MacAddress ether_address{};
    std::string default_gateway;
    std::string netmask;
    std::string ip;
    std::atomic<u32> external_ip{0};
    std::atomic<s32> nat_type{0};
};

} // namespace NetUtil
