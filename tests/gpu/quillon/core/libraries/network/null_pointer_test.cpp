// Null guest pointers given to the network and network-control exports: each returns its
// error and writes nothing through them (a write through null would end the host).

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/network/net.h"
#include "core/libraries/network/netctl.h"
#include "tests/gpu/quillon/core/libraries/network/net_test_util.h"

using namespace Libraries::Net;

namespace {

// Online play stays off in this program (read once per process).
const bool kOffline = [] {
    // The lambda runs during static initialisation, before any test body calls into the library,
    // so the network-control calls below see the variable as absent and stay on their offline
    // path; only the unsetenv side effect matters, the stored true is never consulted.
    unsetenv("VT_ONLINE");
    return true;
}();

using nettest::Code;

// One table row: a label for failure output, the export call wrapped in a function so it runs only
// inside RunTable under its own trace, and the exact value it must return.
struct NullCase {
    const char* name;
    std::function<s32()> call;
    s32 result;
};

// Rows run in the order given, and some have side effects (the recvfrom row sends a datagram
// first). SCOPED_TRACE tags any failure with the row's name, and EXPECT_EQ keeps going after a
// mismatch, so one wrong export does not hide the rows after it.
void RunTable(const std::vector<NullCase>& cases) {
    for (const NullCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
    }
}

TEST(NetNullPointers, NetworkControlAnswersWithItsNullCode) {
    using namespace Libraries::NetCtl;
    // The network-control null code is written out because it lies outside the 0x804101xx range
    // that Code() builds; the offline answer below, 0x80412108, is one above it.
    constexpr s32 kNull = static_cast<s32>(0x80412107u);
    RunTable({
        // Offline, the information call says so before it looks at the record.
        {"sceNetCtlGetInfo", [] { return sceNetCtlGetInfo(2, nullptr); },
         static_cast<s32>(0x80412108u)},
        {"sceNetCtlGetNatInfo", [] { return sceNetCtlGetNatInfo(nullptr); }, kNull},
        {"sceNetCtlGetResult", [] { return sceNetCtlGetResult(0, nullptr); }, kNull},
        {"sceNetCtlGetState", [] { return sceNetCtlGetState(nullptr); }, kNull},
        {"sceNetCtlRegisterCallback id",
         [] { return sceNetCtlRegisterCallback([](int, void*) {}, nullptr, nullptr); }, kNull},
        {"sceNetCtlRegisterCallbackForNpToolkit id",
         [] { return sceNetCtlRegisterCallbackForNpToolkit([](int, void*) {}, nullptr, nullptr); },
         kNull},
    });
}

TEST(NetNullPointers, AddressTextAndFacts) {
    char text[64];
    *sceNetErrnoLoc() = 0;
    // The library errno is zeroed before each call so that a 28 left over from an earlier failure
    // cannot satisfy the check; the result must be null with 28 whether the source address or the
    // text buffer is missing.
    EXPECT_EQ(sceNetInetNtop(2, nullptr, text, sizeof(text)), nullptr);
    EXPECT_EQ(*sceNetErrnoLoc(), 28);
    const u32 address = 0x0100007F;
    *sceNetErrnoLoc() = 0;
    EXPECT_EQ(sceNetInetNtop(2, &address, nullptr, 16), nullptr);
    EXPECT_EQ(*sceNetErrnoLoc(), 28);
    // The MAC query answers 22 as a plain number, not as a Code() value like the socket calls.
    EXPECT_EQ(sceNetGetMacAddress(nullptr, 0), 22);
    // A successful conversion returns 1, so any result below 1 means nothing was converted, with
    // either the destination or the text null.
    EXPECT_LT(sceNetInetPton(2, "127.0.0.1", nullptr), 1);
    EXPECT_LT(sceNetInetPton(2, nullptr, text), 1);
}

TEST(NetNullPointers, SocketCallsFailWithoutWriting) {
    const s32 udp = sceNetSocket("null-udp", 2, 2, 0);
    ASSERT_GE(udp, 0);
    const s32 tcp = sceNetSocket("null-tcp", 2, 1, 0);
    ASSERT_GE(tcp, 0);
    const OrbisNetSockaddr loopback = nettest::GuestAddr("127.0.0.1", 0);
    // Port 0 lets the host choose a free port; getsockname then stores the real one in self, which
    // the recvfrom row uses to send to itself.
    ASSERT_EQ(sceNetBind(udp, &loopback, sizeof(loopback)), 0);
    OrbisNetSockaddr self{};
    u32 self_length = sizeof(self);
    ASSERT_EQ(sceNetGetsockname(udp, &self, &self_length), 0);
    OrbisNetSockaddr out{};
    u32 length = sizeof(out);
    int value = 0;
    char buffer[8];
    RunTable({
        // No address asked for: nothing is written, the length included.
        {"sceNetGetsockname both", [&] { return sceNetGetsockname(udp, nullptr, nullptr); }, 0},
        {"sceNetGetsockname length", [&] { return sceNetGetsockname(udp, &out, nullptr); },
         Code(14)},
        {"sceNetGetpeername length", [&] { return sceNetGetpeername(udp, &out, nullptr); },
         Code(14)},
        {"sceNetGetsockopt value",
         [&] { return sceNetGetsockopt(udp, 0xFFFF, 4, nullptr, &length); }, Code(14)},
        {"sceNetGetsockopt length",
         [&] { return sceNetGetsockopt(udp, 0xFFFF, 4, &value, nullptr); }, Code(14)},
        {"sceNetSetsockopt value", [&] { return sceNetSetsockopt(udp, 0xFFFF, 4, nullptr, 4); },
         Code(14)},
        {"sceNetRecvmsg", [&] { return sceNetRecvmsg(udp, nullptr, 0x80); }, Code(14)},
        {"sceNetSendmsg", [&] { return sceNetSendmsg(udp, nullptr, 0); }, Code(14)},
        {"sceNetAccept length", [&] { return sceNetAccept(tcp, &out, nullptr); }, Code(22)},
        {"sceNetConnect", [&] { return sceNetConnect(tcp, nullptr, 16); }, Code(22)},
        {"sceNetBind", [&] { return sceNetBind(tcp, nullptr, 16); }, Code(22)},
        // A datagram waits, so the call gets as far as the source address: without a length
        // the address record's own 16 bytes are used and the length is not written.
        {"sceNetRecvfrom length",
         [&] {
             // Sending to its own name queues a datagram, so the receive does not stop on an empty
             // queue and reaches the step that stores the source address.
             EXPECT_EQ(sceNetSendto(udp, "ping", 4, 0, &self, sizeof(self)), 4);
             // Clearing out first means the family check below can only pass if this call wrote
             // the address.
             out = {};
             const s32 r = sceNetRecvfrom(udp, buffer, sizeof(buffer), 0, &out, nullptr);
             EXPECT_EQ(out.sa_family, 2);
             return r;
         },
         4},
    });
    // Both closes returning 0 show the failed calls left the descriptors open and usable.
    EXPECT_EQ(sceNetSocketClose(udp), 0);
    EXPECT_EQ(sceNetSocketClose(tcp), 0);
}

TEST(NetNullPointers, EpollAndResolver) {
    const s32 epoll = sceNetEpollCreate("null-epoll", 0);
    ASSERT_GE(epoll, 0);
    const s32 resolver = sceNetResolverCreate("null-resolver", 0, 0);
    ASSERT_GE(resolver, 0);
    // Every row here expects Code(22), which is 0x80410116: a null event array for wait, a null
    // event record for an add (operation 1), a null error slot, and a null record array for the
    // lookup.
    RunTable({
        {"sceNetEpollWait", [&] { return sceNetEpollWait(epoll, nullptr, 4, 0); }, Code(22)},
        {"sceNetEpollControl add", [&] { return sceNetEpollControl(epoll, 1, resolver, nullptr); },
         Code(22)},
        {"sceNetResolverGetError", [&] { return sceNetResolverGetError(resolver, nullptr); },
         Code(22)},
        {"sceNetResolverStartNtoaMultipleRecords deferred",
         [&] {
             // The row's label marks this as the deferred form; the null record array is still
             // refused when the call is made, with the same Code(22), rather than being accepted
             // for later use.
             return sceNetResolverStartNtoaMultipleRecords(resolver, "localhost", nullptr, 0, 0, 1);
         },
         Code(22)},
    });
    // The resolver never joined the epoll set because the add failed, so the two can be destroyed
    // in either order.
    EXPECT_EQ(sceNetResolverDestroy(resolver), 0);
    EXPECT_EQ(sceNetEpollDestroy(epoll), 0);
}

} // namespace
