// The transport table: defaults without hooks, the ready test standing in for a missing
// start function, whole-table swaps while other threads call through it.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_signaling_transport.h"

namespace Stubs = Libraries::Np::NpSignaling::Stubs;

namespace {

// Tests the signaling transport table in Stubs. With no hooks installed, every send and receive
// returns -1, the queries return false or zero, and the resolver leaves its outputs alone. With
// hooks installed, each call goes through its own slot, and EnsureTransport uses its own slot when
// set and the ready test otherwise. The fixture clears hooks, resolver, matching flag and server
// endpoint after each test, so no test sees state left by another. The last test swaps whole
// tables from the main thread while three threads call through them, and counts any send result
// that is neither the hook's nor the no-hook value.
std::atomic<int> g_sent{0};
// Read only by Ready() and written only on the main test thread; the threaded test installs Starts
// instead, so no other thread reads it.
bool g_ready = false;

// Used for both send slots: it counts each call and returns the size, so a forwarded call (size)
// can be told apart from the no-hook result (-1).
s32 CountingSend(const void*, u32 size, u32, u16) {
    g_sent.fetch_add(1);
    return static_cast<s32>(size);
}
// Used for both receive slots: it writes one fixed byte and a fixed address and port, and returns
// 1; with zero capacity it writes nothing and returns 0.
s32 OneByte(void* buf, u32 capacity, u32* addr, u16* port) {
    if (capacity < 1) {
        return 0;
    }
    static_cast<u8*>(buf)[0] = 0x5A;
    *addr = 0x0100007F;
    *port = 0x3930;
    return 1;
}
bool Ready() {
    return g_ready;
}
bool Starts() {
    return true;
}
u16 Port() {
    return 0x1234;
}
u32 Addr() {
    return 0x0A00000A;
}

class TransportHooksTest : public ::testing::Test {
protected:
    // An empty TransportHooks clears every slot at once; the other three calls reset the separate
    // resolver, matching flag and endpoint state.
    void TearDown() override {
        Stubs::SetTransportHooks({});
        Stubs::SetPeerResolver(nullptr);
        Stubs::SetMatching2Enabled(false);
        Stubs::SetMmServerEndpoint(0, 0);
    }
};

TEST_F(TransportHooksTest, WithoutHooksNothingMoves) {
    u8 buf[4] = {};
    u32 addr = 7;
    u16 port = 9;
    // addr and port start at 7 and 9, so any write by a receive or by the resolver would show in
    // the checks below.
    EXPECT_EQ(Stubs::SignalingSendTo(buf, 4, 1, 2), -1);
    EXPECT_EQ(Stubs::ControlSendTo(buf, 4, 1, 2), -1);
    EXPECT_EQ(Stubs::SignalingRecvFrom(buf, 4, &addr, &port), -1);
    EXPECT_EQ(Stubs::ControlRecvFrom(buf, 4, &addr, &port), -1);
    EXPECT_FALSE(Stubs::TransportIsReady());
    EXPECT_FALSE(Stubs::EnsureTransport());
    EXPECT_EQ(Stubs::ConfiguredPort(), 0);
    EXPECT_EQ(Stubs::AdvertisedAddr(), 0u);
    // No resolver: false, outputs left alone.
    EXPECT_FALSE(Stubs::ResolvePeer("bob", &addr, &port));
    EXPECT_EQ(addr, 7u);
    EXPECT_EQ(port, 9);
    EXPECT_FALSE(Stubs::Matching2Enabled());
}

TEST_F(TransportHooksTest, SlotsAreCalledAndEnsureFallsBackToTheReadyTest) {
    Stubs::TransportHooks hooks;
    hooks.signalingSendTo = CountingSend;
    hooks.signalingRecvFrom = OneByte;
    hooks.controlSendTo = CountingSend;
    hooks.controlRecvFrom = OneByte;
    hooks.isReady = Ready;
    hooks.configuredPort = Port;
    hooks.advertisedAddr = Addr;
    Stubs::SetTransportHooks(hooks);

    // g_sent is process-wide and may hold counts from earlier tests, so it is zeroed before
    // counting.
    g_sent = 0;
    u8 buf[8] = {};
    // CountingSend hands back the sizes 8 and 3 unchanged, and g_sent ends at 2, one call for each
    // send slot.
    EXPECT_EQ(Stubs::SignalingSendTo(buf, 8, 1, 2), 8);
    EXPECT_EQ(Stubs::ControlSendTo(buf, 3, 1, 2), 3);
    EXPECT_EQ(g_sent.load(), 2);
    u32 addr = 0;
    u16 port = 0;
    EXPECT_EQ(Stubs::ControlRecvFrom(buf, 8, &addr, &port), 1);
    EXPECT_EQ(buf[0], 0x5A);
    EXPECT_EQ(addr, 0x0100007Fu);
    EXPECT_EQ(port, 0x3930);
    EXPECT_EQ(Stubs::ConfiguredPort(), 0x1234);
    EXPECT_EQ(Stubs::AdvertisedAddr(), 0x0A00000Au);

    // Slot 7 null, slot 4 set: the ready test answers.
    g_ready = false;
    EXPECT_FALSE(Stubs::EnsureTransport());
    g_ready = true;
    EXPECT_TRUE(Stubs::EnsureTransport());
    // Slot 7 set: it answers, whatever slot 4 says.
    g_ready = false;
    // Starts returns true while Ready now returns false, so a true EnsureTransport next to a false
    // TransportIsReady shows that the set slot wins.
    hooks.ensureTransport = Starts;
    Stubs::SetTransportHooks(hooks);
    EXPECT_TRUE(Stubs::EnsureTransport());
    EXPECT_FALSE(Stubs::TransportIsReady());
}

TEST_F(TransportHooksTest, ResolverSwitchAndEndpoint) {
    // The resolver fills its outputs only for "carol" and returns false for every other id.
    Stubs::SetPeerResolver([](std::string_view id, u32* addr, u16* port) {
        if (id != "carol") {
            return false;
        }
        *addr = 0x0200007F;
        *port = 0x5000;
        return true;
    });
    u32 addr = 0;
    u16 port = 0;
    EXPECT_FALSE(Stubs::ResolvePeer("dave", &addr, &port));
    ASSERT_TRUE(Stubs::ResolvePeer("carol", &addr, &port));
    EXPECT_EQ(addr, 0x0200007Fu);
    EXPECT_EQ(port, 0x5000);

    Stubs::SetMatching2Enabled(true);
    EXPECT_TRUE(Stubs::Matching2Enabled());
    // 0xFFFF, the largest u16, must come back unchanged from the port getter.
    Stubs::SetMmServerEndpoint(0x0100007F, 0xFFFF);
    EXPECT_EQ(Stubs::MmServerAddr(), 0x0100007Fu);
    EXPECT_EQ(Stubs::MmServerUdpPort(), 0xFFFF);
}

// Attach and detach swap the table while signaling threads send through it: every call
// sees either the whole table or none of it.
TEST_F(TransportHooksTest, SwapsWhileOtherThreadsCall) {
    // Only the signaling send slot and the ready test are set; every other slot stays null.
    Stubs::TransportHooks hooks;
    hooks.signalingSendTo = CountingSend;
    hooks.isReady = Starts;
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    std::atomic<int> bad{0};
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            u8 byte = 0;
            while (!stop.load()) {
                // The result is 1 while the hooked table is installed and -1 while the empty one
                // is, so any other value means a call saw a mix of two tables.
                const s32 sent = Stubs::SignalingSendTo(&byte, 1, 1, 1);
                if (sent != 1 && sent != -1) {
                    bad.fetch_add(1);
                }
                (void)Stubs::EnsureTransport();
                (void)Stubs::ResolvePeer("x", nullptr, nullptr);
            }
        });
    }
    // Even i installs the hooked table and a resolver that always returns false; odd i installs
    // empty ones. After 2000 rounds the last one (i = 1999) leaves both empty.
    for (int i = 0; i < 2000; ++i) {
        Stubs::SetTransportHooks(i % 2 ? Stubs::TransportHooks{} : hooks);
        Stubs::SetPeerResolver(i % 2 ? Stubs::PeerResolver{}
                                     : [](std::string_view, u32*, u16*) { return false; });
    }
    // The callers are joined before bad is read, so every count they made is included.
    stop = true;
    for (auto& thread : callers) {
        thread.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
