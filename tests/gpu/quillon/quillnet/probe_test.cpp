// The server probe against the scripted Python server on loopback: every status, the
// result word's layout, and its time bounds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "quillnet/server_probe.h"
#include "tests/gpu/quillon/quillnet/quillnet_test_util.h"

using namespace QuillNet;
using namespace quillnettest;
using namespace std::chrono_literals;

namespace {

// Runs during static initialization, before any test body, and its last argument of 1 replaces any
// value the environment already holds, so the log lines searched below come out at info level.
const bool kInfoLog = [] {
    setenv("VT_GPU_LOG", "info", 1);
    return true;
}();

// Each case scripts a single connection and probes it with a 300 ms time-out. It then checks the
// status, the version, one log line, the elapsed time, and that the server got no packets.
TEST(ServerProbe, StatusTable) {
    struct Case {
        const char* what;
        Json script;
        ProbeStatus status;
        u32 version;
        const char* line;
    };
    // The closed and silent cases end with the same log line, so the line alone does not tell them
    // apart. In the silent case, and in the last case after its header, the server sleeps 5000 ms,
    // longer than the probe's time-out.
    const Case cases[] = {
        {"version 1", Json::array({{{"server_info", 1}}}), ProbeStatus::Ok, 1,
         "is reachable (protocol v1)"},
        {"no version", Json::array({{{"server_info", nullptr}}}), ProbeStatus::Ok, 0,
         "is reachable (no version field in ServerInfo)"},
        {"three bytes", Json::array({{{"server_info_hex", "020000"}}}), ProbeStatus::Ok, 0,
         "no version field"},
        {"version 2", Json::array({{{"server_info", 2}}}), ProbeStatus::VersionMismatch, 2,
         "protocol version mismatch (server v2, ours v1)"},
        {"reply first", Json::array({{{"packet", {{"type", 1}}}}}), ProbeStatus::ProtocolError, 0,
         "sent packet type 01 instead of ServerInfo"},
        {"total 14", Json::array({{{"packet", {{"type", 3}, {"total", 14}}}}}),
         ProbeStatus::ProtocolError, 0, "sent corrupt ServerInfo (total_sz=14)"},
        {"total 8 MiB + 1", Json::array({{{"packet", {{"type", 3}, {"total", 8388609}}}}}),
         ProbeStatus::ProtocolError, 0, "sent corrupt ServerInfo (total_sz=8388609)"},
        {"closed", Json::array({{{"close", true}}}), ProbeStatus::ProtocolError, 0,
         "reachable but no ServerInfo header received"},
        {"silent", Json::array({{{"sleep", 5000}}}), ProbeStatus::ProtocolError, 0,
         "reachable but no ServerInfo header received"},
        {"payload missing",
         Json::array({{{"raw", "03"
                               "0000"
                               "13000000"
                               "0000000000000000"}},
                      {{"sleep", 5000}}}),
         ProbeStatus::ProtocolError, 0, "ServerInfo payload read failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The constructor takes a list of connections, so wrapping the one script makes a server
        // that accepts a single connection.
        ScriptedServer server(Json::array({c.script}));
        // Capture starts before the probe so every line it logs is caught, and `Text()` below ends
        // the capture before reading.
        StderrCapture capture;
        const auto start = std::chrono::steady_clock::now();
        const ProbeResult r = ProbeServer("127.0.0.1", server.Port(), 300);
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string log = capture.Text();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.server_version, c.version);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        // The sleeping cases would hold a probe without its own time-out for the whole 5000 ms, so
        // this bound shows each read phase gave up on its own.
        EXPECT_LT(took, 5s); // bounded by the time-out per phase, not the server's sleep
        // The probe only reads: the server receives nothing before the probe closes.
        const bool sleeping = c.script.back().contains("sleep");
        EXPECT_TRUE(sleeping || server.WaitFor([](const std::vector<Json>& log) {
            for (const auto& e : log) {
                if (e.value("event", "") == "closed" || e.value("event", "") == "done") {
                    return true;
                }
            }
            return false;
        }));
        EXPECT_TRUE(server.Packets().empty());
    }
}

// One capture spans all three probes, so a single read of the log must hold all three lines. The
// empty host is refused before any connection, whatever its 3000 ms time-out.
TEST(ServerProbe, UnreachableCases) {
    StderrCapture capture;
    auto r = ProbeServer("", 31313, 3000);
    EXPECT_EQ(r.status, ProbeStatus::Unreachable);
    // Nothing listens on this port, so the connection attempt fails.
    r = ProbeServer("127.0.0.1", TestSupport::UnusedLoopbackPort(SOCK_STREAM), 300);
    EXPECT_EQ(r.status, ProbeStatus::Unreachable);
    // Names under the reserved `.invalid` top-level domain never resolve, so this checks the DNS
    // failure path.
    r = ProbeServer("no-such-host.invalid", 31313, 300);
    EXPECT_EQ(r.status, ProbeStatus::Unreachable);
    const std::string log = capture.Text();
    EXPECT_NE(log.find("probe skipped: empty quillNet host"), std::string::npos) << log;
    EXPECT_NE(log.find("is unreachable (timeout 300 ms)"), std::string::npos) << log;
    EXPECT_NE(log.find("probe: DNS resolution failed for 'no-such-host.invalid'"),
              std::string::npos)
        << log;
}

// Reads the first 8 bytes of the result as one word: the server version sits in the high 32 bits
// and the status in the low 32. For version 2 this gives 2 << 32 | 2 = 0x200000002, with 2 as the
// number of the version-mismatch status.
TEST(ServerProbe, ResultIsOneWordWithTheVersionHigh) {
    ScriptedServer server(Json::array({Json::array({{{"server_info", 2}}})}));
    const ProbeResult r = ProbeServer("127.0.0.1", server.Port(), 1000);
    u64 word = 0;
    std::memcpy(&word, &r, sizeof(word));
    EXPECT_EQ(word, (2ull << 32) | 2u);
}

} // namespace
