// Resolvers and network control with online play on (read once per process, so this
// program switches it on before anything reads it). Lookups go through an injected
// host lookup: the machine's own resolver may be slow or absent.

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/network/net.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/network/netctl.h"
#include "tests/gpu/quillon/core/libraries/network/net_test_util.h"

using namespace Libraries::Net;

namespace {

// Runs during static initialisation, before any test body, so VT_ONLINE is already "1" when the
// library first reads it; the overwrite flag 1 replaces any value inherited from the shell.
const bool kOnline = [] {
    setenv("VT_ONLINE", "1", 1);
    return true;
}();

using nettest::Code;

// Counts every FakeLookup call, so the deferred test can check that a start looks nothing up until
// the epoll wait runs.
std::atomic<int> g_lookups{0};

// Answers only the two names the tests use, writing the address in network order and returning 0;
// any other name returns -2 and leaves *address untouched, which the callers then see as Code(205)
// with their own value kept.
int FakeLookup(const char* name, u32* address) {
    ++g_lookups;
    if (std::strcmp(name, "good.example") == 0) {
        *address = htonl(0x01020304);
        return 0;
    }
    if (std::strcmp(name, "other.example") == 0) {
        *address = htonl(0x05060708);
        return 0;
    }
    return -2; // EAI_NONAME
}

// Installs FakeLookup before each test and removes it after, so the fake never outlives the test
// that uses it.
class Online : public testing::Test {
protected:
    void SetUp() override {
        NetUtil::NetUtilInternal::SetLookupForTests(&FakeLookup);
    }
    void TearDown() override {
        NetUtil::NetUtilInternal::SetLookupForTests(nullptr);
    }
};

// A last argument of 0 makes each start resolve at once inside the call.
TEST_F(Online, SynchronousLookups) {
    const int r = sceNetResolverCreate("sync", 0, 0);
    OrbisNetInAddr addr = 0;
    ASSERT_EQ(sceNetResolverStartNtoa(r, "good.example", &addr, 0, 0, 0), 0);
    EXPECT_EQ(addr, htonl(0x01020304));
    s32 status = -1;
    ASSERT_EQ(sceNetResolverGetError(r, &status), 0);
    EXPECT_EQ(status, 0);
    addr = 0x99;
    // A failing synchronous lookup returns Code(205), puts 205 in the net error cell and leaves
    // addr at 0x99.
    EXPECT_EQ(sceNetResolverStartNtoa(r, "bad.example", &addr, 0, 0, 0), Code(205));
    EXPECT_EQ(*sceNetErrnoLoc(), 205);
    EXPECT_EQ(addr, 0x99u);
    ASSERT_EQ(sceNetResolverGetError(r, &status), 0);
    EXPECT_EQ(status, 0); // a synchronous start leaves the resolution error alone

    OrbisNetResolverInfo info;
    // Filling with 0xAB makes any byte the call does not write recognisable, so the checks below
    // can tell written fields from leftovers.
    std::memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(sceNetResolverStartNtoaMultipleRecords(r, "other.example", &info, 0, 0, 0), 0);
    u32 first;
    // The IPv4 address takes the first four of the record's sixteen address bytes; bytes 4 to 15
    // must be zero.
    std::memcpy(&first, info.records[0].addr, 4);
    EXPECT_EQ(first, htonl(0x05060708));
    // Family 2 is the IPv4 family value, the same as AF_INET on the host.
    EXPECT_EQ(info.records[0].family, 2u);
    for (int i = 4; i < 16; ++i) {
        EXPECT_EQ(info.records[0].addr[i], 0);
    }
    EXPECT_EQ(info.records_num, 1u);
    EXPECT_EQ(info.recordsv4_num, 1u);
    EXPECT_EQ(info.records[1].family, 0xABABABABu); // only record 0 is written
    EXPECT_EQ(sceNetResolverDestroy(r), 0);
}

TEST_F(Online, AsynchronousLookupsRunInTheEpollWait) {
    const int r = sceNetResolverCreate("async", 0, 0);
    const int bad = sceNetResolverCreate("async-bad", 0, 0);
    const int records = sceNetResolverCreate("async-records", 0, 0);
    OrbisNetInAddr addr = 0;
    OrbisNetInAddr bad_addr = 0x42;
    OrbisNetResolverInfo info{};
    const int before = g_lookups.load();
    ASSERT_EQ(sceNetResolverStartNtoa(r, "good.example", &addr, 0, 0, 1), 0);
    // A last argument of 1 defers the lookup; starting the same resolver again while one is
    // pending is refused with Code(221).
    EXPECT_EQ(sceNetResolverStartNtoa(r, "good.example", &addr, 0, 0, 1), Code(221));
    ASSERT_EQ(sceNetResolverStartNtoa(bad, "bad.example", &bad_addr, 0, 0, 1), 0);
    ASSERT_EQ(sceNetResolverStartNtoaMultipleRecords(records, "other.example", &info, 0, 0, 1), 0);
    EXPECT_EQ(g_lookups.load(), before); // nothing looked up yet
    EXPECT_EQ(addr, 0u);

    const int ep = sceNetEpollCreate("resolvers", 0);
    OrbisNetEpollEvent ev{0, 0, 0, 0};
    for (int id : {r, bad, records}) {
        // Each resolver gets different data, 0x100 plus its id, so the check on out[0].data shows
        // that the registered data is echoed back.
        ev.data = 0x100 + static_cast<u64>(id);
        ASSERT_EQ(sceNetEpollControl(ep, 1, id, &ev), 0);
    }
    OrbisNetEpollEvent out[4]{};
    // With the -1 time-out the wait returns once the lookups have run. Only r and records are
    // reported, in the order they were added; the failing one is not.
    ASSERT_EQ(sceNetEpollWait(ep, out, 4, -1), 2);
    EXPECT_EQ(out[0].events, ORBIS_NET_EPOLLDESCID);
    EXPECT_EQ(out[0].ident, static_cast<u64>(r));
    EXPECT_EQ(out[0].data, 0x100u + r);
    EXPECT_EQ(out[1].ident, static_cast<u64>(records));
    EXPECT_EQ(addr, htonl(0x01020304));
    // The failed deferred lookup leaves its target alone; its Code(205) is visible only through
    // sceNetResolverGetError, unlike the synchronous failure, whose stored status stayed 0.
    EXPECT_EQ(bad_addr, 0x42u);
    EXPECT_EQ(info.records_num, 1u); // delivered into the caller's record
    u32 delivered;
    std::memcpy(&delivered, info.records[0].addr, 4);
    EXPECT_EQ(delivered, htonl(0x05060708));
    s32 status = 0;
    ASSERT_EQ(sceNetResolverGetError(bad, &status), 0);
    EXPECT_EQ(status, Code(205));
    // Reported once: later waits see nothing more.
    EXPECT_EQ(sceNetEpollWait(ep, out, 4, 0), 0);
    EXPECT_EQ(sceNetEpollDestroy(ep), 0);

    // A resolver queued without a start is reported (its error is 0).
    const int idle = sceNetResolverCreate("idle", 0, 0);
    const int ep2 = sceNetEpollCreate("idle", 0);
    ASSERT_EQ(sceNetEpollControl(ep2, 1, idle, &ev), 0);
    // Even with a zero time-out the idle resolver is reported straight away.
    ASSERT_EQ(sceNetEpollWait(ep2, out, 4, 0), 1);
    EXPECT_EQ(out[0].ident, static_cast<u64>(idle));
    EXPECT_EQ(sceNetEpollDestroy(ep2), 0);
    // The deferred many-records form needs a record to deliver into.
    const int lost = sceNetResolverCreate("lost", 0, 0);
    EXPECT_EQ(sceNetResolverStartNtoaMultipleRecords(lost, "good.example", nullptr, 0, 0, 1),
              Code(22));
}

// With room for one event per wait, the two pending resolvers come out on successive waits, in the
// order they were added.
TEST_F(Online, OneMaxEventWithTwoResolvers) {
    const int a = sceNetResolverCreate("a", 0, 0), b = sceNetResolverCreate("b", 0, 0);
    OrbisNetInAddr addr_a = 0, addr_b = 0;
    ASSERT_EQ(sceNetResolverStartNtoa(a, "good.example", &addr_a, 0, 0, 1), 0);
    ASSERT_EQ(sceNetResolverStartNtoa(b, "other.example", &addr_b, 0, 0, 1), 0);
    const int ep = sceNetEpollCreate("two", 0);
    OrbisNetEpollEvent ev{0, 0, 0, 0};
    ASSERT_EQ(sceNetEpollControl(ep, 1, a, &ev), 0);
    ASSERT_EQ(sceNetEpollControl(ep, 1, b, &ev), 0);
    OrbisNetEpollEvent out[1]{};
    ASSERT_EQ(sceNetEpollWait(ep, out, 1, 0), 1);
    EXPECT_EQ(out[0].ident, static_cast<u64>(a));
    // The time-out is in microseconds, so this wait allows up to 20 ms for b's lookup to finish.
    ASSERT_EQ(sceNetEpollWait(ep, out, 1, 20'000), 1);
    EXPECT_EQ(out[0].ident, static_cast<u64>(b));
    EXPECT_EQ(addr_b, htonl(0x05060708));
    // DEL of a resolver removes it from the queue too.
    EXPECT_EQ(sceNetEpollControl(ep, 3, a, nullptr), 0);
    EXPECT_EQ(sceNetEpollDestroy(ep), 0);
}

TEST(NetCtlOnline, InfoCodes) {
    using namespace Libraries::NetCtl;
    int state = -1;
    ASSERT_EQ(sceNetCtlGetState(&state), 0);
    // With online play on the state is 3; the offline program sees 0.
    EXPECT_EQ(state, 3);
    OrbisNetCtlInfo info;
    struct Case {
        int code;
        u32 value;
    } words[] = {{1, 0}, {3, 1500}, {4, 1}, {11, 1}, {19, 0}};
    for (const Case& c : words) {
        // Refilling with 0xEE before each call shows which codes write the field: the second
        // loop's codes return 0 yet leave 0xEEEEEEEE.
        std::memset(&info, 0xEE, sizeof(info));
        ASSERT_EQ(sceNetCtlGetInfo(c.code, &info), 0);
        EXPECT_EQ(info.device, c.value) << c.code;
    }
    for (int code : {5, 10, 12, 13, 22, 100}) {
        std::memset(&info, 0xEE, sizeof(info));
        ASSERT_EQ(sceNetCtlGetInfo(code, &info), 0);
        EXPECT_EQ(info.device, 0xEEEEEEEEu) << code; // nothing written
    }
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(sceNetCtlGetInfo(17, &info), 0);
    // Code 17 writes the library's public resolver address as text into primary_dns.
    EXPECT_STREQ(info.primary_dns, NetUtil::kPublicResolverAddress);
    ASSERT_EQ(sceNetCtlGetInfo(20, &info), 0);
    EXPECT_EQ(info.http_proxy_server[0], 0);
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(sceNetCtlGetInfo(21, &info), 0);
    EXPECT_EQ(info.http_proxy_port, 0);
    // Code 21 writes the port but leaves this dhcp_hostname byte at the fill, so it does not
    // rewrite the whole structure.
    EXPECT_EQ(static_cast<u8>(info.dhcp_hostname[2]), 0xEE);
    // The local address: the route toward the probe address picks it; a probe on this
    // machine gives loopback. Sixteen bytes, zero-filled.
    NetUtil::NetUtilInternal::SetRouteProbeAddressForTests("127.0.0.1");
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(sceNetCtlGetInfo(14, &info), 0);
    EXPECT_STREQ(info.ip_address, "127.0.0.1");
    for (int i = 9; i < 16; ++i) {
        EXPECT_EQ(info.ip_address[i], 0);
    }
    OrbisNetCtlNatInfo nat{};
    // 16 is the size accepted; the offline program shows 12 being refused.
    nat.size = 16;
    ASSERT_EQ(sceNetCtlGetNatInfo(&nat), 0);
    EXPECT_EQ(nat.stun_status, 0);
    // With no external address stored, mapped_addr falls back to loopback with stun_status 0; once
    // SetExternalIp stores a nonzero address, the same call reports it with stun_status 1.
    EXPECT_EQ(nat.mapped_addr, htonl(INADDR_LOOPBACK));
    Common::Singleton<NetUtil::NetUtilInternal>::Instance()->SetExternalIp(htonl(0xC6336401));
    ASSERT_EQ(sceNetCtlGetNatInfo(&nat), 0);
    EXPECT_EQ(nat.stun_status, 1);
    EXPECT_EQ(nat.mapped_addr, htonl(0xC6336401));
    // Both process-wide settings go back to their defaults so later tests are not affected.
    Common::Singleton<NetUtil::NetUtilInternal>::Instance()->SetExternalIp(0);
    NetUtil::NetUtilInternal::SetRouteProbeAddressForTests(nullptr);
}

} // namespace
