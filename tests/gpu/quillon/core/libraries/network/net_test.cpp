// The network library's exports with online play off: the export tables, error mapping,
// byte order, address text against the host's own formatter, guest epoll control and
// waits, resolvers and network control while offline.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/libraries/network/net.h"
#include "core/libraries/network/netctl.h"
#include "core/loader/symbols_resolver.h"
#include "tests/gpu/quillon/core/libraries/network/net_test_util.h"

using namespace Libraries::Net;
using nettest::GuestAddr;

namespace {

// Online play stays off in this program (read once per process).
const bool kOffline = [] {
    // Removes any VT_ONLINE inherited from the environment during static initialisation, so the
    // library sees online play off when it reads the setting.
    unsetenv("VT_ONLINE");
    return true;
}();

using nettest::Code;

TEST(NetExports, TablesAndRegistration) {
    std::size_t count = 0;
    const NetExport* exports = NetExports(&count);
    // 219 entries here, and 219 in both sets below, means no NID and no name is repeated in the
    // net table.
    ASSERT_EQ(count, 219u);
    std::set<std::string> nids, names;
    std::size_t debug = 0, implemented = 0;
    for (std::size_t i = 0; i < count; ++i) {
        nids.insert(exports[i].nid);
        names.insert(exports[i].name);
        // Adds 1 for each entry whose library is libSceNetDebug, since the bool converts to 0 or
        // 1.
        debug += std::string(exports[i].library) == "libSceNetDebug";
        implemented += exports[i].implemented;
    }
    EXPECT_EQ(nids.size(), 219u);
    EXPECT_EQ(names.size(), 219u);
    EXPECT_EQ(debug, 2u);
    EXPECT_EQ(std::string(exports[0].name), "in6addr_any");
    EXPECT_EQ(std::string(exports[count - 1].name), "sceNetEmulationSet");
    EXPECT_EQ(implemented, 41u); // the forwarders and working calls, and the 64-bit swap back

    std::size_t ctl_count = 0;
    const auto* ctl = Libraries::NetCtl::NetCtlExports(&ctl_count);
    ASSERT_EQ(ctl_count, 98u);
    std::set<std::string> ctl_nids;
    for (std::size_t i = 0; i < ctl_count; ++i) {
        ctl_nids.insert(ctl[i].nid);
    }
    EXPECT_EQ(ctl_nids.size(), 93u); // the five V6 functions appear twice

    Core::Loader::SymbolsResolver table;
    RegisterLib(&table);
    Libraries::NetCtl::RegisterLib(&table);
    // The total is the sum of both tables, so the five repeated V6 NIDs still count as entries:
    // Count counts registrations, not distinct NIDs.
    ASSERT_EQ(table.Count(), 219u + 98u);
    const auto* socket = table.FindByNid("Q4qBuN-c0ZM#A#B");
    ASSERT_NE(socket, nullptr);
    // The registered address is the host function itself, so a call through the table lands in
    // sceNetSocket.
    EXPECT_EQ(socket->address, reinterpret_cast<u64>(&sceNetSocket));
    EXPECT_EQ(socket->module, "libSceNet");
    const auto* v6 = table.FindByNid("Jy1EO5GdlcM");
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(v6->library, "libSceNetCtlV6"); // the first registration wins
    EXPECT_EQ(table.FindByNid("obuxdTiwkF8")->address,
              reinterpret_cast<u64>(&Libraries::NetCtl::sceNetCtlGetInfo));
    // Stubs answer 0 and leave the net error cell alone.
    *sceNetErrnoLoc() = 77;
    using Stub = s32 (*)();
    // Casting the registered address to a function with no arguments and calling it runs the stub
    // directly; the cell was set to 77 beforehand to show the stub leaves it alone.
    EXPECT_EQ(reinterpret_cast<Stub>(table.FindByNid("ghqRRVQxqKo")->address)(), 0); // ioctl
    EXPECT_EQ(*sceNetErrnoLoc(), 77);
}

// Each case sets the guest errno, then checks the code returned and what the net error cell holds:
// 38 and 167 map to other numbers, while a value that is already a full error code is passed
// through and the cell gets 205.
TEST(NetExports, GuestErrnoBecomesNetError) {
    struct Case {
        int guest_errno;
        s32 code;
        int cell;
    } cases[] = {
        {38, Code(9), 9},      {167, Code(4), 4},
        {61, Code(61), 61},    {9, Code(9), 9},
        {204, Code(204), 204}, {static_cast<int>(0x8041010Eu), static_cast<s32>(0x8041010Eu), 205}};
    for (const Case& c : cases) {
        SetGuestErrno(c.guest_errno);
        const auto code = NetErrorFromGuestErrno();
        ASSERT_TRUE(code.has_value()) << c.guest_errno;
        EXPECT_EQ(*code, c.code) << c.guest_errno;
        EXPECT_EQ(*sceNetErrnoLoc(), c.cell) << c.guest_errno;
    }
    // 167 above maps to cell value 4, but setting 4 directly yields no code at all.
    SetGuestErrno(4);
    EXPECT_FALSE(NetErrorFromGuestErrno().has_value()); // interrupted: made again
}

TEST(NetExports, ByteOrderPoolsAndMac) {
    EXPECT_EQ(sceNetHtons(0x1234), 0x3412);
    EXPECT_EQ(sceNetNtohs(0x3412), 0x1234);
    EXPECT_EQ(sceNetHtonl(0x01020304u), 0x04030201u);
    EXPECT_EQ(sceNetNtohl(0x04030201u), 0x01020304u);
    EXPECT_EQ(sceNetHtonll(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(sceNetNtohll(0x0807060504030201ull), 0x0102030405060708ull);
    // Pool ids are handed out one after another whatever the arguments, even with a null name and
    // a negative size.
    const s32 first = sceNetPoolCreate("a", 1, 2);
    EXPECT_EQ(sceNetPoolCreate(nullptr, -1, 9), first + 1);
    EXPECT_EQ(sceNetPoolCreate("c", 0, 0), first + 2);
    // A null buffer returns plain 22, not a Code value.
    EXPECT_EQ(sceNetGetMacAddress(nullptr, 0), 22);
    Libraries::NetCtl::OrbisNetEtherAddr mac{};
    EXPECT_EQ(sceNetGetMacAddress(&mac, 0), 0);
}

TEST(NetExports, AddressTextMatchesTheHostFormatter) {
    char text[64];
    const u8 all_ones[4] = {255, 255, 255, 255};
    EXPECT_EQ(sceNetInetNtop(2, all_ones, text, 15), nullptr);
    EXPECT_EQ(*sceNetErrnoLoc(), 28);
    ASSERT_EQ(sceNetInetNtop(2, all_ones, text, 16), text);
    EXPECT_STREQ(text, "255.255.255.255");
    EXPECT_EQ(sceNetInetNtop(2, all_ones, nullptr, 16), nullptr);
    EXPECT_EQ(*sceNetErrnoLoc(), 28);
    // Family 1 is neither 2 nor 28, so it is refused with 47 in the cell.
    EXPECT_EQ(sceNetInetNtop(1, all_ones, text, 16), nullptr);
    EXPECT_EQ(*sceNetErrnoLoc(), 47);

    struct Six {
        const char* text;
    } examples[] = {{"::"},
                    {"::1"},
                    {"::ffff:192.0.2.1"},
                    {"::192.0.2.1"},
                    {"2001:db8::1:0:0:1"},
                    {"1::"},
                    {"1:2:3:4:5:6:7:8"},
                    {"0:1::"}};
    for (const Six& e : examples) {
        u8 bytes[16];
        // The host parses each text, the library formats the bytes, and the result must match the
        // text exactly: this covers the longest zero run being compressed, embedded IPv4 forms,
        // and a single zero word that stays written out.
        ASSERT_EQ(inet_pton(AF_INET6, e.text, bytes), 1) << e.text;
        ASSERT_EQ(sceNetInetNtop(28, bytes, text, sizeof(text)), text);
        EXPECT_STREQ(text, e.text);
    }
    // The same algorithm as the host's own formatter, on random and zero-heavy input.
    std::mt19937 rng(1234);
    for (int i = 0; i < 20000; ++i) {
        u8 bytes[16];
        for (int w = 0; w < 8; ++w) {
            // About a third of the words are zero and a quarter of the rest are 0xffff, so zero
            // runs and the ::ffff: form turn up often.
            const u16 word = (rng() % 3 == 0) ? 0 : (rng() % 4 == 0 ? 0xffff : rng() & 0xffff);
            bytes[2 * w] = static_cast<u8>(word >> 8);
            bytes[2 * w + 1] = static_cast<u8>(word);
        }
        char want[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, bytes, want, sizeof(want)), nullptr);
        ASSERT_EQ(sceNetInetNtop(28, bytes, text, sizeof(text)), text);
        ASSERT_STREQ(text, want);
        // exact is the text length plus the terminator; for "::1" that is 4, so a 4-byte buffer
        // succeeds and a 3-byte one fails.
        const u32 exact = static_cast<u32>(std::strlen(want)) + 1;
        EXPECT_EQ(sceNetInetNtop(28, bytes, text, exact), text);
        EXPECT_EQ(sceNetInetNtop(28, bytes, text, exact - 1), nullptr);
    }

    u8 v4[4];
    // The return is 1 for a full dotted address and 0 for "1.2.3", as with the host's inet_pton.
    EXPECT_EQ(sceNetInetPton(2, "1.2.3", v4), 0);
    EXPECT_EQ(sceNetInetPton(2, "10.0.0.1", v4), 1);
    EXPECT_EQ(v4[0], 10);
    EXPECT_EQ(sceNetInetPtonEx(2, "10.0.0.2", v4, 0x7777), 1);
    EXPECT_EQ(v4[3], 2);
    u8 v6[16];
    EXPECT_EQ(sceNetInetPton(28, "::1", v6), 1);
    EXPECT_EQ(v6[15], 1);
    // Another family is refused instead of stopping the host.
    EXPECT_EQ(sceNetInetPton(5, "1.2.3.4", v4), -1);
    // An unknown family gets 47 in the cell, the same as Ntop above.
    EXPECT_EQ(*sceNetErrnoLoc(), 47);
}

// The rows run in order and depend on each other: the first successful ADD makes the second fail
// with Code(17), and the final MOD and DEL act on that entry.
TEST(NetEpoll, ControlTable) {
    const int ep = sceNetEpollCreate("ctl", 0);
    ASSERT_GE(ep, 3);
    // Flags 1 refuses creation.
    EXPECT_EQ(sceNetEpollCreate("bad", 1), Code(22));
    const int s = sceNetSocket("watched", 2, 2, 0);
    OrbisNetEpollEvent ev{ORBIS_NET_EPOLLIN, 0, 0, 1};
    struct Case {
        int epoll, op, id;
        bool with_event;
        s32 want;
    } cases[] = {
        {ep, 1, s, false, Code(22)},    // ADD without an event
        {ep, 1, s, true, 0},            // ADD
        {ep, 1, s, true, Code(17)},     // ADD twice
        {ep, 2, 99999, true, Code(9)},  // MOD of an id never added
        {ep, 3, 99999, false, Code(9)}, // DEL of an id never added
        {ep, 3, s, true, Code(22)},     // DEL with an event
        {ep, 4, s, true, Code(22)},     // unknown operation
        {ep, 0, s, true, Code(22)},
        {s, 1, s, true, Code(9)}, // not an epoll
        {-1, 1, s, true, Code(9)},
        {ep, 1, 99999, true, Code(9)}, // no such entry
        {ep, 2, s, false, Code(22)},   // MOD without an event
        {ep, 2, s, true, 0},
        {ep, 3, s, false, 0},
        {ep, 3, s, false, Code(9)}, // deleted already
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sceNetEpollControl(c.epoll, c.op, c.id, c.with_event ? &ev : nullptr), c.want)
            << c.epoll << " " << c.op << " " << c.id;
    }
    EXPECT_EQ(sceNetSocketClose(s), 0);
    EXPECT_EQ(sceNetEpollDestroy(ep), 0);
    // The second destroy finds no such id and returns Code(9).
    EXPECT_EQ(sceNetEpollDestroy(ep), Code(9));
}

TEST(NetEpoll, WaitTimeoutsAndEvents) {
    const int ep = sceNetEpollCreate("wait", 0);
    OrbisNetEpollEvent out[4]{};
    // Nothing registered: no host wait, whatever the time-out.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sceNetEpollWait(ep, out, 4, -1), 0);
    EXPECT_LT(nettest::MsSince(start), 50.0);

    const int s = sceNetSocket("idle", 2, 2, 0);
    auto any = GuestAddr("127.0.0.1", 0);
    // Binding to port 0 lets the host choose a port, which getsockname reads back below.
    ASSERT_EQ(sceNetBind(s, &any, 16), 0);
    OrbisNetEpollEvent ev{ORBIS_NET_EPOLLIN, 0, 0, 0xD};
    ASSERT_EQ(sceNetEpollControl(ep, 1, s, &ev), 0);
    struct Timing {
        int timeout_us;
        double min_ms, max_ms;
    } timings[] = {{0, 0, 30}, {999, 0, 30}, {1500, 0.9, 40}, {50'000, 45, 150}};
    for (const Timing& t : timings) {
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(sceNetEpollWait(ep, out, 4, t.timeout_us), 0) << t.timeout_us;
        const double ms = nettest::MsSince(start);
        EXPECT_GE(ms, t.min_ms) << t.timeout_us;
        EXPECT_LE(ms, t.max_ms) << t.timeout_us;
    }
    EXPECT_EQ(sceNetEpollWait(ep, out, 0, 0), Code(22)); // the host refuses no room
    EXPECT_EQ(sceNetEpollWait(ep, out, -1, 0), Code(22));
    // A socket id given where an epoll id belongs is Code(9).
    EXPECT_EQ(sceNetEpollWait(s, out, 4, 0), Code(9));

    // Readable and writable; the data follows MOD.
    OrbisNetSockaddr self{};
    u32 len = 16;
    ASSERT_EQ(sceNetGetsockname(s, &self, &len), 0);
    // Sending one byte to the socket's own address makes it readable, so the next wait reports
    // EPOLLIN with the data given at ADD.
    ASSERT_EQ(sceNetSendto(s, "x", 1, 0, &self, 16), 1);
    ASSERT_EQ(sceNetEpollWait(ep, out, 4, 1'000'000), 1);
    EXPECT_EQ(out[0].events, ORBIS_NET_EPOLLIN);
    EXPECT_EQ(out[0].ident, static_cast<u64>(s));
    EXPECT_EQ(out[0].data, 0xDu);
    // ERR is requested too, but only IN and OUT come back, together with MOD's data 0xE.
    OrbisNetEpollEvent mod{ORBIS_NET_EPOLLIN | ORBIS_NET_EPOLLOUT | ORBIS_NET_EPOLLERR, 0, 0, 0xE};
    ASSERT_EQ(sceNetEpollControl(ep, 2, s, &mod), 0);
    ASSERT_EQ(sceNetEpollWait(ep, out, 4, 0), 1);
    EXPECT_EQ(out[0].events, ORBIS_NET_EPOLLIN | ORBIS_NET_EPOLLOUT);
    EXPECT_EQ(out[0].data, 0xEu);
    // reserved comes back zero.
    EXPECT_EQ(out[0].reserved, 0u);
    EXPECT_EQ(sceNetEpollDestroy(ep), 0);
    EXPECT_EQ(sceNetSocketClose(s), 0);
}

TEST(NetEpoll, ClosingBeforeRemovingIsAnErrorNotAStop) {
    const int ep = sceNetEpollCreate("stale", 0);
    const int s = sceNetSocket("closed-first", 2, 2, 0);
    OrbisNetEpollEvent ev{ORBIS_NET_EPOLLIN, 0, 0, 0};
    ASSERT_EQ(sceNetEpollControl(ep, 1, s, &ev), 0);
    ASSERT_EQ(sceNetSocketClose(s), 0);
    // Once the socket is closed, DEL returns Code(9) instead of stopping the process.
    EXPECT_EQ(sceNetEpollControl(ep, 3, s, nullptr), Code(9));
    // The id can be handed out again and added anew.
    const int again = sceNetSocket("reused", 2, 2, 0);
    // The closed socket's id is handed to the next socket.
    EXPECT_EQ(again, s);
    EXPECT_EQ(sceNetEpollControl(ep, 1, again, &ev), 0);
    OrbisNetEpollEvent out[1]{};
    // The re-added socket has nothing to read, so a zero time-out reports no events.
    EXPECT_EQ(sceNetEpollWait(ep, out, 1, 0), 0);
    EXPECT_EQ(sceNetSocketClose(again), 0);
    EXPECT_EQ(sceNetEpollDestroy(ep), 0);
}

TEST(NetResolver, OfflineAnswers) {
    const int r = sceNetResolverCreate(nullptr, 0, 0);
    ASSERT_GE(r, 3);
    // A nonzero last argument refuses creation.
    EXPECT_EQ(sceNetResolverCreate("bad", 0, 1), Code(22));
    OrbisNetInAddr addr = 0x55;
    // Offline, the synchronous (0) and deferred (1) starts both fail at once with Code(225), and
    // neither writes addr.
    for (int flags : {0, 1}) {
        EXPECT_EQ(sceNetResolverStartNtoa(r, "localhost", &addr, 0, 0, flags), Code(225));
        EXPECT_EQ(*sceNetErrnoLoc(), 225);
    }
    EXPECT_EQ(addr, 0x55u);
    s32 status = 0;
    ASSERT_EQ(sceNetResolverGetError(r, &status), 0);
    // The stored status is a raw 32-bit code with the top bit set, so it is compared as unsigned.
    EXPECT_EQ(static_cast<u32>(status), 0x804101E1u);
    EXPECT_EQ(sceNetResolverGetError(r, nullptr), Code(22));
    EXPECT_EQ(sceNetResolverGetError(99999, &status), Code(9));
    OrbisNetResolverInfo info{};
    info.records_num = 0x77;
    EXPECT_EQ(sceNetResolverStartNtoaMultipleRecords(99999, "x", &info, 0, 0, 0), Code(9));
    // An unknown resolver id fails before the record is touched, so records_num keeps 0x77.
    EXPECT_EQ(info.records_num, 0x77u);
    // A resolver queued in an epoll while offline stores the offline code, reports nothing.
    const int ep = sceNetEpollCreate("res", 0);
    OrbisNetEpollEvent ev{0, 0, 0, 3};
    ASSERT_EQ(sceNetEpollControl(ep, 1, r, &ev), 0);
    OrbisNetEpollEvent out[2]{};
    EXPECT_EQ(sceNetEpollWait(ep, out, 2, 0), 0);
    EXPECT_EQ(sceNetEpollDestroy(ep), 0);
    EXPECT_EQ(sceNetResolverDestroy(r), 0);
    // A second destroy finds no such id.
    EXPECT_EQ(sceNetResolverDestroy(r), Code(9));
}

TEST(NetCtl, OfflineAnswers) {
    using namespace Libraries::NetCtl;
    int state = -1;
    ASSERT_EQ(sceNetCtlGetState(&state), 0);
    EXPECT_EQ(state, 0);
    OrbisNetCtlInfo info{};
    for (int code : {1, 3, 5, 14, 22}) {
        EXPECT_EQ(sceNetCtlGetInfo(code, &info), ORBIS_NET_CTL_ERROR_NOT_CONNECTED);
    }
    OrbisNetCtlNatInfo nat{};
    nat.size = 12;
    // Size 12 is refused before anything is written; 16 below is accepted.
    EXPECT_EQ(sceNetCtlGetNatInfo(&nat), ORBIS_NET_CTL_ERROR_INVALID_SIZE);
    EXPECT_EQ(sceNetCtlGetNatInfo(nullptr), ORBIS_NET_CTL_ERROR_INVALID_ADDR);
    nat.size = 16;
    ASSERT_EQ(sceNetCtlGetNatInfo(&nat), 0); // answered offline too
    EXPECT_EQ(nat.stun_status, 0);
    EXPECT_EQ(nat.nat_type, 0);
    // mapped_addr is filled even when offline.
    EXPECT_NE(nat.mapped_addr, 0u);
    int error = -1;
    EXPECT_EQ(sceNetCtlGetResult(1, nullptr), ORBIS_NET_CTL_ERROR_INVALID_ADDR);
    ASSERT_EQ(sceNetCtlGetResult(1, &error), 0);
    EXPECT_EQ(error, 0);

    // calls is static so that the lambda, which captures nothing and so converts to a plain
    // function pointer, can still reach it.
    static std::atomic<int> calls{0};
    auto callback = [](int, void*) { ++calls; };
    int id = -1;
    EXPECT_EQ(sceNetCtlRegisterCallback(callback, nullptr, nullptr),
              ORBIS_NET_CTL_ERROR_INVALID_ADDR);
    EXPECT_EQ(sceNetCtlRegisterCallback(nullptr, nullptr, &id), ORBIS_NET_CTL_ERROR_INVALID_ADDR);
    // Eight callbacks get ids 0 to 7; a ninth registration is refused with CALLBACK_MAX.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(sceNetCtlRegisterCallback(callback, nullptr, &id), 0);
        EXPECT_EQ(id, i);
    }
    EXPECT_EQ(sceNetCtlRegisterCallback(callback, nullptr, &id), ORBIS_NET_CTL_ERROR_CALLBACK_MAX);
    // NpToolkit registrations have their own ids, so the first gets 0 even though the regular
    // slots are full.
    ASSERT_EQ(sceNetCtlRegisterCallbackForNpToolkit(callback, nullptr, &id), 0);
    EXPECT_EQ(id, 0); // counted separately
    EXPECT_EQ(sceNetCtlCheckCallback(), 0);
    EXPECT_EQ(calls.load(), 0); // registered callbacks are never called
}

} // namespace
