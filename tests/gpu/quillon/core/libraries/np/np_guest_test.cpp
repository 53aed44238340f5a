// The NP manager end to end: the host runs a guest (tests/data/np_guest_src) with online
// play on against the scripted QuillNet server; start-up signs the profile user in, and
// the guest's state callback hears user 1 signed in and reads its NP id.

#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/gpu/quillon/quillnet/quillnet_test_util.h"
#include "tests/runtime/child_process.h"

namespace {

using quillnettest::Json;

const std::string kHost = std::string(KV8_BINARY_DIR) + "/runtime/Korvath8";
const std::string kBoot = std::string(KV8_BINARY_DIR) + "/tests/data/np_guest/boot.bin";

TEST(NpGuest, HearsSignInAndReadsItsNpId) {
    ASSERT_EQ(access(kBoot.c_str(), R_OK), 0) << kBoot;
    quillnettest::ScriptedServer server(
        Json::array({Json::array({{{"server_info", 1}}}), // the start-up probe
                     quillnettest::Then(quillnettest::SignInActions(), quillnettest::Serve())}));
    ChildResult r =
        RunChild({kHost, kBoot, "--cpu-only"},
                 {"VT_ONLINE=1", "VT_QUILLNET_NPID=alice", "VT_QUILLNET_PASSWORD=pw-s3cret-777",
                  "VT_UPNP=0", "VT_QUILLNET_SERVER=127.0.0.1:" + std::to_string(server.Port())});
    EXPECT_EQ(r.exit_code, 42) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    EXPECT_EQ(r.err.find("pw-s3cret-777"), std::string::npos);
    // The probe, then one sign-in.
    EXPECT_EQ(server.Accepted(), 2);
}

} // namespace
