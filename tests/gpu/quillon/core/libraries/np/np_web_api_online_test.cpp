// The web-API libraries online, their exports called by NID, against the scripted HTTP
// server (tests/data/net/http_server.py, which records every request as received) and a
// user signed in against the scripted QuillNet server, whose kind-17 pushes reach the
// game's callbacks through sceNpCheckCallback.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/emulator_settings.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/network/http.h"
#include "core/libraries/np/np_common.h"
#include "core/libraries/np/np_manager.h"
#include "core/libraries/np/np_web_api/np_web_api.h"
#include "core/libraries/np/np_web_api2/np_web_api2.h"
#include "tests/gpu/quillon/core/libraries/network/net_test_util.h"
#include "tests/gpu/quillon/core/libraries/np/np_routing_util.h"
#include "tests/gpu/quillon/core/libraries/np/np_test_util.h"
#include "tests/gpu/quillon/core/libraries/np/np_web_server_util.h"
#include "tests/support/shell.h"

namespace {

using namespace nptest;
namespace W1 = Libraries::Np::NpWebApi;
namespace W2 = Libraries::Np::NpWebApi2;
using quillnettest::Serve;
using quillnettest::SignInActions;
using quillnettest::Then;

using TestSupport::Shell;

// Calls the two web-API libraries online, each export looked up by NID in a resolver that holds
// only these two libraries and is built once and kept until the process exits. The suite setup
// turns online on, makes one HTTP context, starts the scripted sign-in server, whose script
// answers the sign-in, sends three kind-17 push notices and then serves, and signs user 1 in, so
// requests carry bearer token tok-abc. Each test starts a WebApiServer that records requests,
// creates a library context and a user context, sends requests through the exports, and compares
// what the server received with what the calls returned. The push test delivers queued notices to
// registered callbacks through sceNpCheckCallback.
const Core::Loader::SymbolsResolver& Symbols() {
    static Core::Loader::SymbolsResolver* sym = [] {
        auto* s = new Core::Loader::SymbolsResolver();
        W1::RegisterLib(s);
        W2::RegisterLib(s);
        return s;
    }();
    return *sym;
}

template <typename F>
F ByNid(const char* nid) {
    const auto* symbol = Symbols().FindByNid(nid);
    EXPECT_NE(symbol, nullptr) << nid;
    return reinterpret_cast<F>(symbol->address);
}

// Pushes the scripted QuillNet server sends right after the sign-in.
Json Pushes() {
    Json pairs = Json::array();
    // 300 pairs are more than the client keeps, so the extd callback can show where the list is
    // cut.
    for (int i = 0; i < 300; ++i) {
        pairs.push_back({"key" + std::to_string(i), "v" + std::to_string(i)});
    }
    // The first push names no service; the second names svcA with label 3; the third names SVCA,
    // which does not match a filter on svcA.
    Json first = {{"data_type", "evt"}, {"data", "hello"}, {"from", "bob"}, {"to", "alice"}};
    first["pairs"] = pairs;
    const Json second = {
        {"service", "svcA"}, {"label", 3}, {"data_type", "evt"}, {"data", "second"}};
    // Service names match with their case.
    const Json third = {{"service", "SVCA"}, {"data_type", "evt"}, {"data", "third"}};
    Json out = Json::array();
    // Each push is wrapped as a notify action of kind 17, one per push, and the server script
    // sends them in order.
    for (const Json& push : {first, second, third}) {
        Json notify = {{"kind", 17}};
        notify["push"] = push;
        Json action = Json::object();
        action["notify"] = notify;
        out.push_back(action);
    }
    return out;
}

class NpWebApiOnline : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Online must be on before sign-in. UseServer sets the server address before
        // ConnectUserById, so the process-wide handler connects to the scripted server.
        EmulatorSettingsImpl::GetInstance().online_disabled.store(false);
        http_ctx = Libraries::Http::sceHttpInit(0, 0, 1 << 20);
        quillnet =
            new ScriptedServer(Json::array({Then(SignInActions(), Then(Pushes(), Serve()))}));
        UseServer(*quillnet);
        auto& handler = NpHandler::GetInstance();
        handler.SetClientTimings(QuickTimings());
        ASSERT_TRUE(handler.ConnectUserById(1));
        ASSERT_EQ(handler.GetBearerToken(1), "tok-abc");
        // Builds the resolver now, before any test looks up a NID.
        Symbols();
    }
    static void TearDownTestSuite() {
        // User 1 is signed out before the server it is connected to is deleted.
        NpHandler::GetInstance().DisconnectUser(1);
        delete quillnet;
    }
    void SetUp() override {
        // Every test starts with the same compiled SDK version, whichever test ran before it.
        Libraries::Kernel::SetCompiledSdkVersion(0x4500000);
    }
    /// A library context and a user context of the first library for user 1.
    s32 UserContext1() {
        // Creates a library context on the shared HTTP context, then a user context for user 1 on
        // it.
        const s32 ctx = ByNid<s32 (*)(s32, u64)>("G3AnLNdRBjE")(http_ctx, 0);
        return ByNid<s32 (*)(s32, s32)>("zk6c65xoyO0")(ctx, 1);
    }
    static inline s32 http_ctx = 0;
    static inline ScriptedServer* quillnet = nullptr;
};

const auto CreateRequest1 = [](s32 user, const char* path, W1::OrbisNpWebApiHttpMethod method,
                               const W1::OrbisNpWebApiContentParameter* content) {
    // Returns 0 when the create fails, after the EXPECT has recorded the failure.
    s64 id = 0;
    EXPECT_EQ(ByNid<decltype(&W1::sceNpWebApiCreateRequest)>("rdgs5Z1MyFw")(user, "grp", path,
                                                                            method, content, &id),
              0);
    return id;
};
const auto AddHeader1 = [](s64 id, const char* name, const char* value) {
    return ByNid<decltype(&W1::sceNpWebApiAddHttpRequestHeader)>("joRjtRXTFoc")(id, name, value);
};
const auto Send2 = [](s64 id, const void* data, u64 size,
                      W1::OrbisNpWebApiResponseInformationOption* info) {
    return ByNid<decltype(&W1::sceNpWebApiSendRequest2)>("KjNeZ-29ysQ")(id, data, size, info);
};

TEST_F(NpWebApiOnline, RequestsCarryTheTokenAndOneContentType) {
    WebApiServer web;
    const s32 user = UserContext1();
    const W1::OrbisNpWebApiContentParameter json{2, "application/json"};
    const s64 typed =
        CreateRequest1(user, "/web/typed", W1::ORBIS_NP_WEBAPI_HTTP_METHOD_POST, &json);
    // The Content-Type from the content parameter wins: the server sees application/json once,
    // despite the added header in another letter case.
    EXPECT_EQ(AddHeader1(typed, "CONTENT-TYPE", "text/evil"), 0);
    EXPECT_EQ(AddHeader1(typed, "X-Extra", "1"), 0);
    W1::OrbisNpWebApiResponseInformationOption info{};
    EXPECT_EQ(Send2(typed, "{}", 2, &info), 0);
    EXPECT_EQ(info.httpStatus, 200);
    const s64 untyped =
        CreateRequest1(user, "/web/untyped", W1::ORBIS_NP_WEBAPI_HTTP_METHOD_PUT, nullptr);
    // With no content parameter, the added Content-Type header is sent as given.
    EXPECT_EQ(AddHeader1(untyped, "content-type", "text/plain"), 0);
    EXPECT_EQ(Send2(untyped, nullptr, 0, &info), 0);
    const auto requests = web.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["request_line"], "POST /web/typed HTTP/1.1");
    EXPECT_EQ(WebApiServer::Header(requests[0], "Authorization"),
              std::vector<std::string>{"Bearer tok-abc"});
    EXPECT_EQ(WebApiServer::Header(requests[0], "Content-Type"),
              std::vector<std::string>{"application/json"});
    EXPECT_EQ(WebApiServer::Header(requests[0], "X-Extra"), std::vector<std::string>{"1"});
    EXPECT_EQ(BodyText(requests[0]["body_hex"]), "{}");
    EXPECT_EQ(requests[1]["request_line"], "PUT /web/untyped HTTP/1.1");
    EXPECT_EQ(WebApiServer::Header(requests[1], "Content-Type"),
              std::vector<std::string>{"text/plain"});
}

TEST_F(NpWebApiOnline, MultipartBodyParsesWithPythonEmail) {
    WebApiServer web;
    const s32 user = UserContext1();
    s64 id = 0;
    // Sending waits until the last part has its data.
    ASSERT_EQ(ByNid<decltype(&W1::sceNpWebApiCreateMultipartRequest)>("KBxgeNpoRIQ")(
                  user, "grp", "/web/multi", W1::ORBIS_NP_WEBAPI_HTTP_METHOD_POST, &id),
              0);
    const W1::OrbisNpWebApiHttpHeader headers[] = {
        {"Content-Type", "application/json"}, {"content-length", "999"}, {"X-Part", "one"}};
    const W1::OrbisNpWebApiMultipartPartParameter first{headers, 3, 10};
    const W1::OrbisNpWebApiMultipartPartParameter second{nullptr, 0, 5};
    s32 index = 0;
    const auto add = ByNid<decltype(&W1::sceNpWebApiAddMultipartPart)>("19KgfJXgM+U");
    ASSERT_EQ(add(id, &first, &index), 0);
    EXPECT_EQ(index, 1);
    ASSERT_EQ(add(id, &second, &index), 0);
    EXPECT_EQ(index, 2);
    const auto send = ByNid<decltype(&W1::sceNpWebApiSendMultipartRequest)>("KCItz6QkeGs");
    // Part 1 of 2 is buffered; the request goes out only once part 2 arrives.
    EXPECT_EQ(send(id, 1, "0123456789", 10), 0);
    EXPECT_TRUE(web.Requests().empty()); // waits for part 2
    EXPECT_EQ(send(id, 2, "abcde", 5), 0);
    ASSERT_TRUE(WaitUntil([&] { return web.Requests().size() == 1; }));
    const Json request = web.Requests()[0];
    const auto type = WebApiServer::Header(request, "Content-Type");
    ASSERT_EQ(type.size(), 1u);
    // The boundary ends in the request id as 16 hex digits.
    EXPECT_EQ(type[0], fmt::format("multipart/mixed; boundary=----QuillonBoundary{:016x}",
                                   static_cast<u64>(id)));
    // The file name includes the process id so parallel runs do not collide. The file holds a
    // Content-Type line and the body, so the email module can parse it as one message.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("kv8-multipart-" + std::to_string(getpid())))
            .string();
    {
        std::ofstream out(path, std::ios::binary);
        out << "Content-Type: " << type[0] << "\r\n\r\n" << BodyText(request["body_hex"]);
    }
    // The script prints whether the message is multipart, then each part's X-Part, Content-Length
    // and payload; X-Part shows None on the part that has no headers.
    const std::string parsed =
        Shell(std::string(KV8_PYTHON) +
              " -c \"import email, sys\n"
              "m = email.message_from_bytes(open(sys.argv[1], 'rb').read())\n"
              "print(m.is_multipart())\n"
              "for p in m.get_payload():\n"
              "    print(p.get('X-Part'), p.get('Content-Length'), p.get_payload())\" " +
              path);
    // The file is removed before the check, so a failed check leaves no file behind.
    std::filesystem::remove(path);
    EXPECT_EQ(parsed, "True\none 10 0123456789\nNone 5 abcde\n");
}

TEST_F(NpWebApiOnline, ErrorAnswersMapToCodes) {
    WebApiServer web;
    const s32 user = UserContext1();
    struct Case {
        const char* path;
        u32 expected;
        s32 last_error; // 0: unchanged
        u64 body_size;
    };
    // 404 with a code in the body maps to 0x82000000 | code and sets the last error to that code.
    // A non-JSON body maps to 0x82F00000 | status and leaves the last error as it was. Status 700
    // gives 0x82FFFFFF. A JSON body whose code is -12 sets the last error but still maps the
    // status. A 100000-byte body reports kMaxErrorBody as its size, and 399 counts as success.
    const Case cases[] = {
        {"/web/e?status=404&code=2105", 0x82000000u | 2105, 2105, 0},
        {"/web/e?status=404&raw=missing", 0x82F00000u | 404, 0, 7},
        {"/web/e?status=700&raw=odd", 0x82FFFFFFu, 0, 3},
        {"/web/e?status=404&raw=%7B%22code%22%20%3A%20%22-12%22%7D", 0x82F00000u | 404, -12, 0},
        {"/web/e?status=500&size=100000", 0x82F00000u | 500, 0, W1::kMaxErrorBody},
        {"/web/e?status=399&raw=fine", 0, 0, 0},
    };
    const auto error_code = ByNid<s32 (*)()>("2qSZ0DgwTsc");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The last error is read before each case so the unchanged cases can be compared with it.
        const s32 before = error_code();
        const s64 id = CreateRequest1(user, c.path, W1::ORBIS_NP_WEBAPI_HTTP_METHOD_GET, nullptr);
        char buffer[8];
        // The 8-byte buffer takes at most 7 characters plus the terminator: "missing" gives length
        // 7 and "odd" gives 3.
        W1::OrbisNpWebApiResponseInformationOption info{0, {}, buffer, sizeof(buffer), 0};
        EXPECT_EQ(static_cast<u32>(Send2(id, nullptr, 0, &info)), c.expected);
        EXPECT_EQ(error_code(), c.last_error != 0 ? c.last_error : before);
        if (c.body_size != 0) {
            EXPECT_EQ(info.responseDataSize, c.body_size);
            EXPECT_EQ(std::strlen(buffer), std::min<u64>(7, c.body_size));
        }
    }
}

TEST_F(NpWebApiOnline, ReadDataAndHeaderValues) {
    WebApiServer web;
    const s32 user = UserContext1();
    // The query asks the server to answer with header X-Id: 42 and body "hello".
    const s64 id = CreateRequest1(user, "/web/r?header=X-Id:42&raw=hello",
                                  W1::ORBIS_NP_WEBAPI_HTTP_METHOD_GET, nullptr);
    EXPECT_EQ(ByNid<decltype(&W1::sceNpWebApiSendRequest)>("kVbL4hL3K7w")(id, nullptr, 0), 0);
    s32 status = 0;
    EXPECT_EQ(ByNid<decltype(&W1::sceNpWebApiGetHttpStatusCode)>("k210oKgP80Y")(id, &status), 0);
    EXPECT_EQ(status, 200);
    char value[8];
    // Header names match without regard to case: "x-id" finds X-Id. The length call below gives 2,
    // the length of "42".
    EXPECT_EQ(ByNid<decltype(&W1::sceNpWebApiGetHttpResponseHeaderValue)>("VwJ5L0Higg0")(
                  id, "x-id", value, sizeof(value)),
              0);
    EXPECT_STREQ(value, "42");
    u64 length = 0;
    EXPECT_EQ(ByNid<decltype(&W1::sceNpWebApiGetHttpResponseHeaderValueLength)>("743ZzEBzlV8")(
                  id, "X-Id", &length),
              0);
    EXPECT_EQ(length, 2u);
    char body[16] = {};
    // ReadData returns the number of bytes read: 5 for "hello".
    EXPECT_EQ(ByNid<decltype(&W1::sceNpWebApiReadData)>("CQtPRSF6Ds8")(id, body, sizeof(body)), 5);
    EXPECT_STREQ(body, "hello");
    EXPECT_EQ(ByNid<s32 (*)(s64)>("noQgleu+KLE")(id), 0);
}

// ---- push events from the QuillNet server ----

struct PushSeen {
    std::string family;
    std::string name;
    u32 label;
    std::string data;
    u64 pairs;
    std::string lastKey;
};
// Filled by the callbacks during sceNpCheckCallback on the test thread, and cleared just before
// that call.
std::vector<PushSeen> g_push_seen;

// The data is copied by its length, so it need not end in a terminator. The count and the last
// pair's key show how many pairs came through.
void ExtdCb(s32, s32, const char* name, u32 label, const void*,
            const Libraries::Np::OrbisNpOnlineId*, const void*,
            const Libraries::Np::OrbisNpOnlineId*, const W1::OrbisNpWebApiPushEventDataType*,
            const char* data, u64 length, const W1::OrbisNpWebApiExtdPushEventExtdData* pairs,
            u64 count, void*) {
    g_push_seen.push_back({"extd", name != nullptr ? name : "<null>", label,
                           std::string(data, length), count,
                           count != 0 ? pairs[count - 1].extdDataKey.val : ""});
}
// Keeps the label the callback receives, so the test can tell the filter's label from the event's.
void ServiceCb(s32, s32, const char* name, u32 label, const W1::OrbisNpPeerAddress*,
               const W1::OrbisNpPeerAddress*, const W1::OrbisNpWebApiPushEventDataType*,
               const char* data, u64 length, void*) {
    g_push_seen.push_back(
        {"service", name != nullptr ? name : "<null>", label, std::string(data, length), 0, ""});
}

TEST_F(NpWebApiOnline, KindSeventeenPushesReachTheCallbacks) {
    // Waits until all three pushes are queued before registering, so the dispatch below finds
    // them.
    ASSERT_TRUE(WaitUntil([] { return W1::GetPushQueueStats().queued >= 3; }));
    const s32 ctx = ByNid<s32 (*)(s32, u64)>("G3AnLNdRBjE")(http_ctx, 0);
    const s32 user = ByNid<s32 (*)(s32, s32)>("zk6c65xoyO0")(ctx, 1);
    const s32 handle = ByNid<s32 (*)(s32)>("79M-JqvvGo0")(ctx);
    // Matches data type evt, with no service given (null and 0).
    W1::OrbisNpWebApiExtdPushEventFilterParameter extd{};
    std::strcpy(extd.dataType.val, "evt");
    const s32 extd_filter = ByNid<decltype(&W1::sceNpWebApiCreateExtdPushEventFilter)>(
        "M2BUB+DNEGE")(ctx, handle, nullptr, 0, &extd, 1);
    ASSERT_GT(extd_filter, 0);
    ASSERT_GT(ByNid<decltype(&W1::sceNpWebApiRegisterExtdPushEventCallback)>("vrM02A5Gy1M")(
                  user, extd_filter, &ExtdCb, nullptr),
              0);
    W1::OrbisNpWebApiServicePushEventFilterParameter service{};
    std::strcpy(service.dataType.val, "evt");
    // Matches service svcA with label 7 and data type evt.
    const s32 service_filter = ByNid<decltype(&W1::sceNpWebApiCreateServicePushEventFilter)>(
        "sIFx734+xys")(ctx, handle, "svcA", 7, &service, 1);
    ASSERT_GT(service_filter, 0);
    ASSERT_GT(ByNid<decltype(&W1::sceNpWebApiRegisterServicePushEventCallback)>("kJQJE0uKm5w")(
                  user, service_filter, &ServiceCb, nullptr),
              0);
    g_push_seen.clear();
    // Of the three queued pushes, the first reaches the extd callback and the second the service
    // callback. SVCA matches neither filter, which leaves two entries.
    EXPECT_EQ(Libraries::Np::NpManager::sceNpCheckCallback(), 0);
    ASSERT_EQ(g_push_seen.size(), 2u);
    EXPECT_EQ(g_push_seen[0].family, "extd");
    EXPECT_EQ(g_push_seen[0].data, "hello");
    EXPECT_EQ(g_push_seen[0].pairs, 256u); // the client keeps 256 of the 300 pairs
    EXPECT_EQ(g_push_seen[0].lastKey, "key255");
    EXPECT_EQ(g_push_seen[1].family, "service");
    EXPECT_EQ(g_push_seen[1].name, "svcA");
    EXPECT_EQ(g_push_seen[1].label, 7u); // the filter's label, not the event's
    EXPECT_EQ(g_push_seen[1].data, "second");
}

TEST_F(NpWebApiOnline, ShimRowsGiveWay) {
    // Resets the global resolver and registers only the first library. Each row's NID must then
    // bind to the named function, as judged by BindsToLibrary.
    Core::Loader::g_symbols = Core::Loader::SymbolsResolver();
    W1::RegisterLib(&Core::Loader::g_symbols);
    const std::pair<const char*, const char*> rows[] = {
        {"G3AnLNdRBjE", "sceNpWebApiInitialize"},
        {"asz3TtIqGF8", "sceNpWebApiTerminate"},
        {"noQgleu+KLE", "sceNpWebApiDeleteRequest"},
        {"JzhYTP2fG18", "sceNpWebApiAbortRequest"},
        {"XUjdsSTTZ3U", "sceNpWebApiDeleteContext"},
        {"zE+R6Rcx3W0", "sceNpWebApiDeletePushEventFilter"},
        {"qK4o2656W4w", "sceNpWebApiUnregisterPushEventCallback"},
        {"x1Y7yiYSk7c", "sceNpWebApiCreateContext"},
        {"rdgs5Z1MyFw", "sceNpWebApiCreateRequest"},
        {"kVbL4hL3K7w", "sceNpWebApiSendRequest"},
        {"CQtPRSF6Ds8", "sceNpWebApiReadData"},
        {"k210oKgP80Y", "sceNpWebApiGetHttpStatusCode"},
        {"VwJ5L0Higg0", "sceNpWebApiGetHttpResponseHeaderValue"},
        {"743ZzEBzlV8", "sceNpWebApiGetHttpResponseHeaderValueLength"},
        {"y5Ta5JCzQHY", "sceNpWebApiCreatePushEventFilter"},
        {"PfSTDCgNMgc", "sceNpWebApiRegisterPushEventCallback"},
        {"or0e885BlXo", "sceNpWebApiUtilityParseNpId"},
    };
    for (const auto& [nid, name] : rows) {
        EXPECT_TRUE(nptest::BindsToLibrary(nid, name)) << name;
    }
}

// ---- the second library ----

const auto Init2 = [](s32 http) { return ByNid<s32 (*)(s32, u64)>("+o9816YQhqQ")(http, 4096); };
const auto IntInit2 = [](s32 http, const char* name) {
    // The name given here is appended to the User-Agent as " (component)".
    const W2::OrbisNpWebApi2IntInitializeArgs args{http, {}, 4096, name, 32};
    return ByNid<decltype(&W2::sceNpWebApi2IntInitialize)>("zXaFo7euxsQ")(&args);
};
const auto User2 = [](s32 ctx, s32 user) {
    return ByNid<s32 (*)(s32, s32)>("sk54bi6FtYM")(ctx, user);
};
const auto Create2 = [](s32 user, const char* path, const char* method,
                        const W2::OrbisNpWebApi2ContentParameter* content) {
    s64 id = 0;
    EXPECT_EQ(ByNid<decltype(&W2::sceNpWebApi2CreateRequest)>("3EI-OSJ65Xc")(user, "grp", path,
                                                                             method, content, &id),
              0);
    return id;
};
const auto Header2 = [](s64 id, const char* name, const char* value) {
    return ByNid<decltype(&W2::sceNpWebApi2AddHttpRequestHeader)>("egOOvrnF6mI")(id, name, value);
};
const auto Send2b = [](s64 id, const void* data, u64 size,
                       W2::OrbisNpWebApi2ResponseInformationOption* option) {
    return ByNid<decltype(&W2::sceNpWebApi2SendRequest)>("lQOCF84lvzw")(id, data, size, option);
};

TEST_F(NpWebApiOnline, SecondLibraryUserAgentAndReservedHeadersByKind) {
    WebApiServer web;
    char version[8] = {};
    Libraries::Np::NpCommon::sceNpGetSdkVersion(version);
    struct Case {
        bool internal;
        std::string agent;
        std::vector<std::string> type;
    };
    const Case cases[] = {
        {false, std::string("NpWebApi2/") + version, {""}},
        {true, std::string("NpWebApi2/") + version + " (component)", {"x/y"}},
    };
    for (const Case& c : cases) {
        const s32 ctx = c.internal ? IntInit2(http_ctx, "component") : Init2(http_ctx);
        const s32 user = User2(ctx, 1);
        ASSERT_GT(user, 0);
        const s64 id = Create2(user, "/web/ua", "GET", nullptr);
        EXPECT_EQ(Header2(id, "Content-Type", "x/y"), 0);
        EXPECT_EQ(Header2(id, "X-Custom", "1"), 0);
        W2::OrbisNpWebApi2ResponseInformationOption option{};
        EXPECT_EQ(Send2b(id, nullptr, 0, &option), 0);
        EXPECT_EQ(option.httpStatus, 200);
        // Adding a header after the request has been sent is refused with kErrAlreadySent.
        EXPECT_EQ(Header2(id, "X-Late", "1"), W2::kErrAlreadySent);
        // Each case adds one request, so the last one recorded belongs to this case.
        const Json request = web.Requests().back();
        EXPECT_EQ(WebApiServer::Header(request, "User-Agent"), std::vector<std::string>{c.agent});
        EXPECT_EQ(WebApiServer::Header(request, "Authorization"),
                  std::vector<std::string>{"Bearer tok-abc"});
        EXPECT_EQ(WebApiServer::Header(request, "X-Custom"), std::vector<std::string>{"1"});
        EXPECT_EQ(WebApiServer::Header(request, "Content-Type"), c.type);
        EXPECT_EQ(ByNid<s32 (*)(s32)>("bEvXpcEk200")(ctx), 0);
    }
}

TEST_F(NpWebApiOnline, SecondLibraryBodyInPiecesGoesOutOnce) {
    WebApiServer web;
    const s32 ctx = Init2(http_ctx);
    const s32 user = User2(ctx, 1);
    const W2::OrbisNpWebApi2ContentParameter content{100, "application/octet-stream"};
    const s64 id = Create2(user, "/web/body", "POST", &content);
    const std::string first(60, 'a');
    const std::string second(60, 'b');
    // httpStatus starts at -1, so an unchanged value shows that no answer has arrived yet.
    W2::OrbisNpWebApi2ResponseInformationOption option{-1};
    // Null data with a nonzero size is rejected.
    EXPECT_EQ(Send2b(id, nullptr, 5, &option), W2::kErrInvalidArgument);
    EXPECT_EQ(Send2b(id, first.data(), first.size(), &option), 0);
    EXPECT_EQ(option.httpStatus, -1); // no status yet
    EXPECT_TRUE(web.Requests().empty());
    // The declared length is 100, so the second piece fills it and the body sent is 60 'a'
    // followed by the first 40 'b'.
    EXPECT_EQ(Send2b(id, second.data(), second.size(), &option), 0);
    EXPECT_EQ(option.httpStatus, 200);
    const auto requests = web.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(BodyText(requests[0]["body_hex"]), first + second.substr(0, 40));
    // A 404 maps to its status code.
    const s64 missing = Create2(user, "/web/m?status=404&raw=no", "GET", nullptr);
    EXPECT_EQ(static_cast<u32>(Send2b(missing, nullptr, 0, &option)), 0x82F00000u | 404);
    EXPECT_EQ(option.httpStatus, 404);
    EXPECT_EQ(ByNid<s32 (*)(s32)>("bEvXpcEk200")(ctx), 0);
}

TEST_F(NpWebApiOnline, SecondLibraryAbortDuringASlowAnswerAndShortHeaderBuffer) {
    WebApiServer web;
    const s32 ctx = Init2(http_ctx);
    const s32 user = User2(ctx, 1);
    // The server waits 4000 ms before answering. Aborting after 300 ms must end the send with
    // kErrAborted within 3000 ms, well before the answer.
    const s64 slow = Create2(user, "/web/s?delay=4000", "GET", nullptr);
    std::atomic<s32> result{1};
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] { result = Send2b(slow, nullptr, 0, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ByNid<s32 (*)(s64)>("zpiPsH7dbFQ")(slow), 0);
    sender.join();
    EXPECT_EQ(result.load(), W2::kErrAborted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    // A second abort also returns 0. Deleting works once, and a second delete finds no request.
    EXPECT_EQ(ByNid<s32 (*)(s64)>("zpiPsH7dbFQ")(slow), 0); // a second abort
    EXPECT_EQ(ByNid<s32 (*)(s64)>("vvzWO-DvG1s")(slow), 0);
    EXPECT_EQ(ByNid<s32 (*)(s64)>("vvzWO-DvG1s")(slow), W2::kErrRequestNotFound);

    const s64 id = Create2(user, "/web/h?header=X-Long:abcdefghij&raw=body", "GET", nullptr);
    EXPECT_EQ(Send2b(id, nullptr, 0, nullptr), 0);
    char buffer[6];
    std::memset(buffer, '#', sizeof(buffer));
    // With size 4, exactly "abcd" is copied with no terminator, and bytes 4–5 keep their '#'.
    EXPECT_EQ(ByNid<decltype(&W2::sceNpWebApi2GetHttpResponseHeaderValue)>("hksbskNToEA")(
                  id, "X-Long", buffer, 4),
              0);
    EXPECT_EQ(std::string(buffer, 6), "abcd##");
    u64 length = 0;
    // The length call still reports all 10 characters of the value.
    EXPECT_EQ(ByNid<decltype(&W2::sceNpWebApi2GetHttpResponseHeaderValueLength)>("HwP3aM+c85c")(
                  id, "X-Long", &length),
              0);
    EXPECT_EQ(length, 10u);
    char body[8] = {};
    // ReadData returns 4, the length of "body", and the zeroed buffer ends the string.
    EXPECT_EQ(ByNid<decltype(&W2::sceNpWebApi2ReadData)>("OOY9+ObfKec")(id, body, sizeof(body)), 4);
    EXPECT_STREQ(body, "body");
    EXPECT_EQ(ByNid<s32 (*)(s32)>("bEvXpcEk200")(ctx), 0);
}

} // namespace
