// With every log line on (VT_GPU_LOG=trace), a sign-in, a score request, a reconnect
// and an invitation never print the profile's password or token, nor the bearer token
// the server handed out.

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/log.h"
#include "tests/gpu/quillon/core/libraries/np/np_test_util.h"

namespace {

using namespace nptest;
using quillnettest::Serve;
using quillnettest::SignInActions;
using quillnettest::Then;

TEST(NpSecrets, NeverLogged) {
    ASSERT_EQ(Common::Log::Threshold(), Common::Log::Level::Trace);
    Common::ElfInfo::Instance().npCommIds = {"NPWR12345_00"};
    ScriptedServer server(Json::array(
        {Then(SignInActions(),
              Json::array(
                  {{{"expect", 31}}, {{"reply", {{"hex", "0001000000"}}}}, {{"close", true}}})),
         Then(SignInActions(), Serve())}));
    UseServer(server);
    setenv("VT_QUILLNET_WEBAPI", "http://127.0.0.1:1", 1); // refused
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    {
        std::atomic<s64> now{0}; // outlives the handler's worker
        auto handler = MakeHandler();
        ASSERT_TRUE(handler->ConnectUserById(1));
        auto request = std::make_shared<Libraries::Np::NpScore::ScoreRequestCtx>();
        ASSERT_EQ(handler->RecordScore(1, 0, 1, 0, 5, "gg", 2, nullptr, 0, request), 0);
        EXPECT_EQ(request->Wait(), 0);
        // The drop is noticed and the user signed in again (each clock reading is a
        // second later, so the back-off passes quickly).
        handler->SetWorkerClock([&] { return now += 1'000'000'000; },
                                [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
        handler->StartWorker();
        EXPECT_TRUE(WaitUntil([&] { return server.Accepted() >= 2 && handler->IsPsnSignedIn(1); }));
        EXPECT_FALSE(handler->SendSessionInvitation(1, "s", {"bob"}, "hi"));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("signed in npid='alice'"), std::string::npos) << err;
    for (const char* secret : {"pw-s3cret-777", "tk-s3cret-888", "tok-abc"}) {
        EXPECT_EQ(err.find(secret), std::string::npos) << secret;
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    }
}

} // namespace
