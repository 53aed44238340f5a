// Host network facts inside a private network namespace with virtual adapters: the first
// adapter's hardware address, the last netmask, the gateway of an adapter that is up, and
// the outbound address. The test runs itself again under `unshare -rn`; without that
// facility it is skipped.

#include <cstdlib>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/libraries/network/net_util.h"

namespace {

bool Inside() {
    return std::getenv("KV8_NET_FACTS_INSIDE") != nullptr;
}

std::string Self() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

TEST(NetFacts, InAPrivateNamespace) {
    if (Inside()) {
        GTEST_SKIP() << "runs outside only";
    }
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0 ||
        std::system("command -v ip >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private network namespaces here";
    }
    const std::string script =
        "set -e; ip link set lo up; "
        "ip link add d0 type veth peer name p0; ip link set d0 address 02:00:00:00:00:aa; "
        "ip link set p0 address 02:00:00:00:00:a0; "
        "ip addr add 10.1.0.2/24 dev d0; ip link set d0 up; "
        "ip link add d1 type veth peer name p1; ip link set d1 address 02:00:00:00:00:bb; "
        "ip link set p1 address 02:00:00:00:00:b0; "
        "ip addr add 10.2.0.2/16 dev d1; ip link set d1 up; "
        "ip route add default via 10.1.0.1 dev d0; "
        "KV8_NET_FACTS_INSIDE=1 exec '" +
        Self() + "' --gtest_filter=NetFactsInside.*";
    const int status = std::system(("unshare -rn sh -c \"" + script + "\"").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NetFactsInside, AdaptersRoutesAndAddresses) {
    if (!Inside()) {
        GTEST_SKIP() << "runs inside the private namespace only";
    }
    NetUtil::NetUtilInternal facts;
    ASSERT_TRUE(facts.RetrieveEthernetAddr());
    const auto mac = facts.GetEthernetAddr();
    EXPECT_EQ(mac[0], 0x02); // not the loopback adapter's zero address
    EXPECT_TRUE(mac[5] == 0xaa || mac[5] == 0xa0) << int(mac[5]); // d0 or its peer
    ASSERT_TRUE(facts.RetrieveNetmask());
    EXPECT_EQ(facts.GetNetmask(), "255.255.0.0"); // the last address walked decides
    ASSERT_TRUE(facts.RetrieveDefaultGateway());
    EXPECT_EQ(facts.GetDefaultGateway(), "10.1.0.1");
    ASSERT_TRUE(facts.RetrieveIp()); // chooses the route; nothing is sent
    EXPECT_EQ(facts.GetIp(), "10.1.0.2");

    // The adapter with the gateway goes down: no gateway, no route outward; the last
    // retrieved texts stay.
    ASSERT_EQ(std::system("ip link set d0 down"), 0);
    EXPECT_FALSE(facts.RetrieveDefaultGateway());
    EXPECT_EQ(facts.GetDefaultGateway(), "10.1.0.1");
    EXPECT_FALSE(facts.RetrieveIp());
    EXPECT_EQ(facts.GetIp(), "10.1.0.2");
    ASSERT_TRUE(facts.RetrieveNetmask());
    EXPECT_EQ(facts.GetNetmask(), "255.255.0.0");
    ASSERT_EQ(std::system("ip link set d1 down"), 0);
    EXPECT_FALSE(facts.RetrieveNetmask()); // loopback is never considered
}

TEST(NetFacts, HostNameLookupAndErrorText) {
    NetUtil::NetUtilInternal facts;
    u32 address = 0x77;
    EXPECT_EQ(facts.ResolveHostname("127.0.0.9", &address), 0); // a literal address
    EXPECT_EQ(address, 0x0900007Fu);
    // A failing lookup (injected: the machine's resolver may be slow or absent).
    NetUtil::NetUtilInternal::SetLookupForTests([](const char*, u32*) { return -2; });
    address = 0x77;
    EXPECT_EQ(facts.ResolveHostname("name.invalid", &address), 205);
    EXPECT_EQ(address, 0x77u);
    NetUtil::NetUtilInternal::SetLookupForTests(nullptr);
    EXPECT_EQ(Common::NativeErrorToString(ECONNREFUSED), "Connection refused");
    EXPECT_EQ(Common::NativeErrorToString(123456), "(FormatMessageA failed to format error)");
    EXPECT_EQ(facts.GetExternalIp(), 0u);
    EXPECT_EQ(facts.GetNatType(), 0);
}

} // namespace
