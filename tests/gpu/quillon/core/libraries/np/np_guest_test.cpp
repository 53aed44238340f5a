// The NP manager end to end: the host runs a guest (tests/data/np_guest_src) with online
// play on against the scripted QuillNet server; start-up signs the profile user in, and
// the guest's state callback hears user 1 signed in and reads its NP id, then records a
// score (its rank comes back in tmpRank) and reads a range of the board synchronously.

#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/gpu/quillon/quillnet/quillnet_test_util.h"
#include "tests/runtime/child_process.h"

namespace {

using quillnettest::Json;

const std::string kHost = std::string(KV8_BINARY_DIR) + "/runtime/Korvath8";
const std::string kBoot = std::string(KV8_BINARY_DIR) + "/tests/data/np_guest/boot.bin";

// The game folder holds only sce_sys/npbind.dat, the title's NP communication id.
const std::string kGame = std::string(KV8_TEST_DATA_DIR) + "/np_score_game";

TEST(NpGuest, HearsSignInReadsItsNpIdAndRecordsAScore) {
    ASSERT_EQ(access(kBoot.c_str(), R_OK), 0) << kBoot;
    const Json range = {{"error", 0},
                        {"msg",
                         {"GetScoreResponse",
                          {{"rankArray",
                            {{{"npId", "alice"}, {"rank", 1}, {"score", "4321"}},
                             {{"npId", "bob"}, {"rank", 2}, {"score", "17"}}}},
                           {"totalRecord", 2}}}}};
    const Json replies = {{"31", {{"error", 0}, {"body_hex", "07000000"}}}, {"34", range}};
    quillnettest::ScriptedServer server(Json::array(
        {Json::array({{{"server_info", 1}}}), // the start-up probe
         quillnettest::Then(quillnettest::SignInActions(), quillnettest::Serve(replies))}));
    ChildResult r =
        RunChild({kHost, kBoot, "--cpu-only", "--app0", kGame},
                 {"VT_ONLINE=1", "VT_QUILLNET_NPID=alice", "VT_QUILLNET_PASSWORD=pw-s3cret-777",
                  "VT_UPNP=0", "VT_QUILLNET_SERVER=127.0.0.1:" + std::to_string(server.Port())});
    EXPECT_EQ(r.exit_code, 42) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    EXPECT_EQ(r.err.find("pw-s3cret-777"), std::string::npos);
    // The probe, then one sign-in.
    EXPECT_EQ(server.Accepted(), 2);
    EXPECT_FALSE(server.WaitForCommand(31).is_null());
    EXPECT_FALSE(server.WaitForCommand(34).is_null());
}

} // namespace
