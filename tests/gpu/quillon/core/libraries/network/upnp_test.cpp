// The UPnP port mapper. Discovery multicasts on the network, so everything that discovers
// runs in a private network namespace whose loopback carries multicast: the test runs
// itself again under `unshare -rn` (skipped where that is unavailable). Inside, discovery
// meets either nothing (the fast fallback) or a small Python gateway (tests/data/net/
// fake_igd.py) that logs the mapping requests: leases, renewals, a gateway that takes
// only permanent mappings, a refused mapping, and removal at the host's exit.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/exit_hooks.h"
#include "core/libraries/network/net_upnp.h"
#include "tests/gpu/quillon/core/libraries/network/net_test_util.h"

using Libraries::Net::UPnPClient;
using namespace std::chrono_literals;

namespace {

// Runs during static initialisation, before any test, so the info-level UPnP messages that the
// tests search for in captured stderr are actually emitted.
const bool kInfoLog = [] {
    setenv("VT_GPU_LOG", "info", 1);
    return true;
}();

// Set only by the outer test for the copy of this binary it runs inside the private namespace.
bool Inside() {
    return std::getenv("KV8_UPNP_INSIDE") != nullptr;
}

// Path of the running test binary. readlink does not add a terminator, so only n bytes are used;
// the result is empty on failure.
std::string Self() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

TEST(UPnP, WithoutDiscovery) {
    // Nothing here touches the network: discovery is never started.
    UPnPClient client;
    EXPECT_EQ(client.GetExternalIpString(), "");
    EXPECT_FALSE(client.IsReady());
    client.AddMapping(3658); // no gateway: nothing, not even the port is recorded
    EXPECT_EQ(client.GetExternalPort(), 0);
    EXPECT_TRUE(client.MappedPorts().empty());
    // With P2P features off, Start only logs the skip and never starts, so WaitReady(100) stays
    // false.
    client.SetP2PFeaturesEnabled(false);
    testing::internal::CaptureStderr();
    client.Start();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("UPNP: skipped because Matching2 is disabled"), std::string::npos) << log;
    EXPECT_FALSE(client.WaitReady(100));
    EXPECT_FALSE(client.IsReady());
    // The second Shutdown must be harmless.
    client.Shutdown();
    client.Shutdown();
}

TEST(UPnP, InAPrivateNamespace) {
    if (Inside()) {
        GTEST_SKIP() << "runs outside only";
    }
    // The test is skipped when unshare or ip is unavailable.
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0 ||
        std::system("command -v ip >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private network namespaces here";
    }
    // Inside the namespace the script brings up loopback, enables multicast on it and routes the
    // multicast range through it, so discovery can reach the fake gateway. It then runs this
    // binary with the marker set and only the UPnPInside tests selected. set -e stops the script
    // at the first failing step.
    const std::string script = "set -e; ip link set lo up; ip link set lo multicast on; "
                               "ip route add 224.0.0.0/4 dev lo src 127.0.0.1; "
                               "KV8_UPNP_INSIDE=1 exec '" +
                               Self() + "' --gtest_filter=UPnPInside.*";
    const int status = std::system(("unshare -rn sh -c \"" + script + "\"").c_str());
    // The status is the inner gtest run's exit code, so any inner failure fails this test.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The fake gateway, its request log and its process.
class Gateway {
public:
    // The log file is unique per process and per instance, and it is created empty so Actions can
    // read it before any request arrives. The script and log paths go in front of the caller's
    // arguments. The wrapper drops its own argv entry and runs the script as the main module, and
    // the gateway's first stdout line is its port.
    explicit Gateway(std::vector<std::string> args = {}) {
        log_path = "/tmp/kv8-igd-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        std::ofstream(log_path).close();
        args.insert(args.begin(), {std::string(KV8_TEST_DATA_DIR) + "/net/fake_igd.py", log_path});
        peer = std::make_unique<nettest::PythonPeer>(
            "import runpy, sys; sys.argv = sys.argv[1:]; "
            "runpy.run_path(sys.argv[0], run_name='__main__')",
            args);
        port = std::atoi(peer->Line().c_str());
    }
    // The peer process is torn down before its log file is removed.
    ~Gateway() {
        peer.reset();
        std::remove(log_path.c_str());
    }
    /// The SOAP actions received, with their arguments.
    std::vector<nlohmann::json> Actions(const std::string& name = "") const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_path);
        std::string line;
        while (std::getline(in, line)) {
            // Parsing without exceptions turns a partial or non-JSON line into a discarded value
            // with no "action" key, so that line is skipped.
            auto e = nlohmann::json::parse(line, nullptr, false);
            if (e.contains("action") && (name.empty() || e["action"] == name)) {
                out.push_back(e);
            }
        }
        return out;
    }
    // Polls the log every 20 ms until it holds at least count entries for the action or the
    // time-out passes.
    bool WaitFor(const std::string& name, std::size_t count,
                 std::chrono::milliseconds timeout = 5000ms) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (Actions(name).size() >= count) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    int port = 0;

private:
    static inline int counter = 0;
    std::string log_path;
    std::unique_ptr<nettest::PythonPeer> peer;
};

// A 500 ms discovery delay; the lease defaults to 3600 seconds.
UPnPClient::Options Quick(u32 lease = 3600) {
    UPnPClient::Options o;
    o.discovery_delay_ms = 500;
    o.lease_seconds = lease;
    return o;
}

TEST(UPnPInside, NoGatewayIsAFastFallback) {
    if (!Inside()) {
        GTEST_SKIP() << "runs inside the private namespace only";
    }
    UPnPClient client(Quick());
    // With the features off, Start does nothing, so the client is not even ready.
    client.SetP2PFeaturesEnabled(false);
    client.Start();
    EXPECT_FALSE(client.WaitReady(200));
    EXPECT_FALSE(client.IsReady()); // switched off: never started
    client.SetP2PFeaturesEnabled(true);
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    // The second Start is a no-op, so exactly one "starting discovery thread" line appears in the
    // log.
    client.Start();
    client.Start(); // a second start does nothing
    // With no gateway, WaitReady reports false, yet discovery has finished: IsReady is true and
    // IsAvailable is false.
    EXPECT_FALSE(client.WaitReady(20000));
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(client.IsReady());
    EXPECT_FALSE(client.IsAvailable());
    // The library searches for four kinds of device, each for the delay (at least 1 s).
    EXPECT_LT(took, 6s);
    EXPECT_NE(log.find("UPNP: no IGD found (error="), std::string::npos) << log;
    std::size_t starts = 0;
    for (auto at = log.find("UPNP: starting discovery thread"); at != std::string::npos;
         at = log.find("UPNP: starting discovery thread", at + 1)) {
        ++starts;
    }
    EXPECT_EQ(starts, 1u);
    // No gateway was found, so AddMapping records nothing at all.
    client.AddMapping(3658);
    EXPECT_EQ(client.GetExternalPort(), 0);
    EXPECT_EQ(client.GetExternalIpString(), "");
}

TEST(UPnPInside, MapsWithALeaseAndRemoves) {
    if (!Inside()) {
        GTEST_SKIP() << "runs inside the private namespace only";
    }
    Gateway gateway;
    ASSERT_GT(gateway.port, 0);
    UPnPClient client(Quick());
    client.Start();
    ASSERT_TRUE(client.WaitReady(10000));
    EXPECT_TRUE(client.IsAvailable());
    EXPECT_EQ(client.GetExternalIpString(), "11.22.33.44");
    // GetExternalIp is compared with inet_addr of the same text, so it is in network byte order.
    EXPECT_EQ(client.GetExternalIp(), inet_addr("11.22.33.44"));

    // The external port is the one mapped last, and MappedPorts lists the ports in the order they
    // were added.
    client.AddMapping(3658);
    client.AddMapping(3659);
    EXPECT_EQ(client.GetExternalPort(), 3659);
    EXPECT_EQ(client.MappedPorts(), (std::vector<u16>{3658, 3659}));
    // The log is read right after AddMapping with no wait, so each request has reached the gateway
    // by the time AddMapping returns.
    const auto adds = gateway.Actions("AddPortMapping");
    ASSERT_EQ(adds.size(), 2u);
    const auto& a = adds[0]["args"];
    EXPECT_EQ(a["NewExternalPort"], "3658");
    EXPECT_EQ(a["NewInternalPort"], "3658");
    EXPECT_EQ(a["NewProtocol"], "UDP");
    EXPECT_EQ(a["NewInternalClient"], "127.0.0.1");
    EXPECT_EQ(a["NewPortMappingDescription"], "Quillon");
    EXPECT_EQ(a["NewLeaseDuration"], "3600"); // a lease, not a permanent mapping

    client.RemoveMapping(3658);
    auto deletes = gateway.Actions("DeletePortMapping");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0]["args"]["NewExternalPort"], "3658");
    EXPECT_EQ(deletes[0]["args"]["NewProtocol"], "UDP");
    EXPECT_EQ(client.MappedPorts(), std::vector<u16>{3659});

    // What is still mapped goes at shutdown; nothing is mapped afterwards.
    client.Shutdown();
    deletes = gateway.Actions("DeletePortMapping");
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(deletes[1]["args"]["NewExternalPort"], "3659");
    // After Shutdown, AddMapping sends nothing: the gateway still has only the 2 adds.
    client.AddMapping(4000);
    EXPECT_EQ(gateway.Actions("AddPortMapping").size(), 2u);

    // With the P2P features off no mapping is requested.
    UPnPClient off(Quick());
    off.Start();
    ASSERT_TRUE(off.WaitReady(10000));
    off.SetP2PFeaturesEnabled(false);
    off.AddMapping(5000);
    EXPECT_EQ(off.GetExternalPort(), 0);
    EXPECT_EQ(gateway.Actions("AddPortMapping").size(), 2u);
}

TEST(UPnPInside, LeasesAreRenewed) {
    if (!Inside()) {
        GTEST_SKIP() << "runs inside the private namespace only";
    }
    Gateway gateway;
    UPnPClient client(Quick(2)); // renewed every second
    client.Start();
    ASSERT_TRUE(client.WaitReady(10000));
    client.AddMapping(3658);
    // With a 2-second lease, three adds within 4 s are the first request plus two renewals.
    EXPECT_TRUE(gateway.WaitFor("AddPortMapping", 3, 4000ms));
    for (const auto& add : gateway.Actions("AddPortMapping")) {
        EXPECT_EQ(add["args"]["NewExternalPort"], "3658");
        EXPECT_EQ(add["args"]["NewLeaseDuration"], "2");
    }
    client.Shutdown();
    const std::size_t after = gateway.Actions("AddPortMapping").size();
    std::this_thread::sleep_for(1500ms);
    // Shutdown stops the renewals and removes the mapping exactly once.
    EXPECT_EQ(gateway.Actions("AddPortMapping").size(), after); // no renewal after shutdown
    EXPECT_EQ(gateway.Actions("DeletePortMapping").size(), 1u);
}

TEST(UPnPInside, GatewayWithPermanentMappingsOnly) {
    if (!Inside()) {
        GTEST_SKIP() << "runs inside the private namespace only";
    }
    // This gateway rejects a leased mapping. The client retries with lease 0, so there are two
    // adds; a permanent mapping is never renewed and is removed once at shutdown.
    Gateway gateway({"--permanent-only"});
    UPnPClient client(Quick(2));
    client.Start();
    ASSERT_TRUE(client.WaitReady(10000));
    client.AddMapping(3658);
    const auto adds = gateway.Actions("AddPortMapping");
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0]["args"]["NewLeaseDuration"], "2");
    EXPECT_EQ(adds[1]["args"]["NewLeaseDuration"], "0");
    EXPECT_EQ(client.MappedPorts(), std::vector<u16>{3658});
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(gateway.Actions("AddPortMapping").size(), 2u); // nothing to renew
    client.Shutdown();
    EXPECT_EQ(gateway.Actions("DeletePortMapping").size(), 1u);
}

TEST(UPnPInside, RefusedMappingStillRecordsThePort) {
    if (!Inside()) {
        GTEST_SKIP() << "runs inside the private namespace only";
    }
    // The gateway refuses the mapping. The external port is still recorded, but MappedPorts stays
    // empty, so shutdown deletes nothing.
    Gateway gateway({"--refuse", "718"});
    UPnPClient client(Quick());
    client.Start();
    ASSERT_TRUE(client.WaitReady(10000));
    testing::internal::CaptureStderr();
    client.AddMapping(3658);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(client.GetExternalPort(), 3658);
    EXPECT_TRUE(client.MappedPorts().empty());
    EXPECT_NE(log.find("UPNP: failed to map port 3658 (ConflictInMappingEntry)"), std::string::npos)
        << log;
    client.Shutdown();
    EXPECT_TRUE(gateway.Actions("DeletePortMapping").empty());
}

TEST(UPnPInside, HostExitRemovesTheProcessMappings) {
    if (!Inside()) {
        GTEST_SKIP() << "runs inside the private namespace only";
    }
    Gateway gateway;
    // The process-wide instance is the one the host exit hooks cover. Running the hooks deletes
    // both mappings in the order they were added and empties the list.
    auto& client = UPnPClient::Instance();
    client.Start();
    ASSERT_TRUE(client.WaitReady(10000));
    client.AddMapping(4100);
    client.AddMapping(4101);
    Common::RunHostExitHooks();
    const auto deletes = gateway.Actions("DeletePortMapping");
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(deletes[0]["args"]["NewExternalPort"], "4100");
    EXPECT_EQ(deletes[1]["args"]["NewExternalPort"], "4101");
    EXPECT_TRUE(client.MappedPorts().empty());
}

} // namespace
