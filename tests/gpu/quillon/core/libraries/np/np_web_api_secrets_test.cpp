// With every log line on (VT_GPU_LOG=trace), requests of both web-API libraries with a
// bearer token, a cookie and a title token never print those values, and a response body
// is logged only as far as it was read.

#include <gtest/gtest.h>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "core/libraries/network/http.h"
#include "core/libraries/np/np_web_api/np_web_api.h"
#include "core/libraries/np/np_web_api2/np_web_api2.h"
#include "tests/gpu/quillon/core/libraries/network/net_test_util.h"
#include "tests/gpu/quillon/core/libraries/np/np_test_util.h"

namespace {

using namespace nptest;
namespace W1 = Libraries::Np::NpWebApi;
namespace W2 = Libraries::Np::NpWebApi2;
using quillnettest::Serve;
using quillnettest::SignInActions;
using quillnettest::Then;

TEST(NpWebApiSecrets, NeverLogged) {
    // The check on redaction only counts when every log line is on, so a lower threshold fails the
    // test here instead of letting it pass with nothing logged.
    ASSERT_EQ(Common::Log::Threshold(), Common::Log::Level::Trace);
    // Online use is switched on so that both libraries build and send real HTTP requests instead
    // of refusing as offline.
    EmulatorSettingsImpl::GetInstance().online_disabled.store(false);
    // The peer runs the HTTP server script as a main program, with its own path shifted into
    // argv[0]; the line it prints is used as the port in the base URL below.
    nettest::PythonPeer web("import runpy, sys; sys.argv = sys.argv[1:]; "
                            "runpy.run_path(sys.argv[0], run_name='__main__')",
                            {std::string(KV8_TEST_DATA_DIR) + "/net/http_server.py"});
    const std::string base = "http://127.0.0.1:" + web.Line();
    // The web-API base URL is set to the local server, so every request in this test reaches it.
    setenv("VT_QUILLNET_WEBAPI", base.c_str(), 1);
    // The scripted NP server signs the user in and then serves, giving the handler a signed-in
    // user whose requests carry credentials.
    ScriptedServer server(Json::array({Then(SignInActions(), Serve())}));
    UseServer(server);
    auto& handler = NpHandler::GetInstance();
    handler.SetClientTimings(QuickTimings());
    // Both streams are captured before sign-in, so log lines from the connection and from every
    // request fall inside the capture.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(handler.ConnectUserById(1));
    // One HTTP library context, with 1 << 16 = 65536 as its last argument, is shared by both
    // web-API libraries below.
    const s32 http = Libraries::Http::sceHttpInit(0, 0, 1 << 16);
    {
        const s32 ctx = W1::sceNpWebApiInitialize(http, 0);
        const s32 user = W1::sceNpWebApiCreateContextA(ctx, 1);
        s64 id = 0;
        ASSERT_EQ(W1::sceNpWebApiCreateRequest(user, "g", "/web/a?size=10",
                                               W1::ORBIS_NP_WEBAPI_HTTP_METHOD_GET, nullptr, &id),
                  0);
        EXPECT_EQ(W1::sceNpWebApiAddHttpRequestHeader(id, "Cookie", "c00kie-s3cret"), 0);
        EXPECT_EQ(W1::sceNpWebApiAddHttpRequestHeader(id, "X-Np-Title-Token", "tt-s3cret"), 0);
        EXPECT_EQ(W1::sceNpWebApiAddHttpRequestHeader(id, "authorization", "Basic au-s3cret"), 0);
        EXPECT_EQ(W1::sceNpWebApiSendRequest(id, nullptr, 0), 0);
        char body[4]; // four of the ten bytes read; the rest of the answer is not
        // The read returns the number of bytes copied, and this is the only read made from the
        // answer.
        EXPECT_EQ(W1::sceNpWebApiReadData(id, body, sizeof(body)), 4);
    }
    {
        // The second library takes a pool size of 4096 where the first took 0.
        const s32 ctx = W2::sceNpWebApi2Initialize(http, 4096);
        const s32 user = W2::sceNpWebApi2CreateUserContext(ctx, 1);
        s64 id = 0;
        ASSERT_EQ(W2::sceNpWebApi2CreateRequest(user, "g", "/web/b", "GET", nullptr, &id), 0);
        EXPECT_EQ(W2::sceNpWebApi2AddHttpRequestHeader(id, "Cookie", "c00kie-s3cret"), 0);
        EXPECT_EQ(W2::sceNpWebApi2SendRequest(id, nullptr, 0, nullptr), 0);
    }
    // The user is disconnected before the captures end, so any log lines written on disconnect are
    // checked too.
    handler.DisconnectUser(1);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // The read must be logged with its count and exactly the bytes the game received, ending the
    // line after the fourth.
    EXPECT_NE(err.find("-> 4 bytes: xxxx\n"), std::string::npos);
    // Five bytes in a row would mean more of the ten-byte answer reached the log than was read.
    EXPECT_EQ(err.find("xxxxx"), std::string::npos);
    // Each value must be absent from both streams; the last three are the header values set above,
    // and the checks cover requests of both libraries.
    for (const char* secret : {"tok-abc", "c00kie-s3cret", "tt-s3cret", "au-s3cret"}) {
        EXPECT_EQ(err.find(secret), std::string::npos) << secret;
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    }
}

} // namespace
