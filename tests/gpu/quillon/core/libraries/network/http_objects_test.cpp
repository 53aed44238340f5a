// HTTP library objects with online play off: ids, checks, settings inheritance, options
// and header lists, HTTPS option masks, HTTP epolls and non-blocking mode, the offline
// completion of sent requests, host overrides and the export tables.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/libraries/network/http.h"
#include "core/libraries/network/http2.h"
#include "core/libraries/network/ssl.h"
#include "core/loader/symbols_resolver.h"
#include "tests/gpu/quillon/core/libraries/network/net_test_util.h"

using namespace Libraries::Http;

namespace {

// The lambda runs during static initialisation, so VT_ONLINE is already unset when the first test
// starts and every request below takes the offline path.
const bool kOffline = [] {
    unsetenv("VT_ONLINE");
    return true;
}();

// Each test starts from a fresh library context and ends with the last one terminated.
class Http : public testing::Test {
protected:
    // Each test gets a context with a 65536 pool and one template; a failed ASSERT here stops the
    // test body from running with a zero id.
    void SetUp() override {
        ctx = sceHttpInit(0, 0, 65536);
        ASSERT_GT(ctx, 0);
        tmpl = sceHttpCreateTemplate(ctx, "ua", 1, 0);
        ASSERT_GT(tmpl, 0);
    }
    void TearDown() override {
        // Starts at the fixture's ctx, which a test may have replaced with a later init; each id
        // that sceHttpTerm accepts returns 0 and the loop steps to the next one.
        while (sceHttpTerm(ctx) == 0) {
            ++ctx; // terminates nothing else; the loop ends at the first unknown id
        }
    }
    // Plain http connection made from the fixture's template, so it inherits whatever the test set
    // on that template beforehand; defaults are host "h" and port 8080.
    s32 Connection(const char* host = "h", u16 port = 8080) {
        return sceHttpCreateConnection(tmpl, host, "http", port, 1);
    }
    // Ids of the fixture's context and template; TearDown begins its terminating loop at ctx.
    int ctx = 0;
    int tmpl = 0;
};

TEST_F(Http, IdsChecksAndTermination) {
    const s32 conn = Connection();
    const s32 req = sceHttpCreateRequest(conn, 0, "/a", 0);
    void* eh = nullptr;
    ASSERT_EQ(sceHttpCreateEpoll(ctx, &eh), 0);
    // One counter for templates, connections, requests and epolls; failures take no id.
    EXPECT_EQ(conn, tmpl + 1);
    // Method 3 is refused as unknown, and the req == conn + 1 check below shows that this failure
    // used up no id.
    EXPECT_EQ(sceHttpCreateRequest(conn, 3, "/a", 0), ORBIS_HTTP_ERROR_UNKNOWN_METHOD);
    EXPECT_EQ(req, conn + 1);
    // The epoll handle is a pointer-sized value holding an id from the same counter, so it comes
    // right after the request.
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(eh), req + 1);

    // Each result is taken while the array is built, in order, so ids are fixed before any check
    // runs. The first case, an HTTPS connection with a scheme in capitals and port 0, is the only
    // expected success. It takes tmpl + 4, after conn, req and the epoll.
    struct Case {
        s32 result, want;
    } checks[] = {
        {sceHttpCreateConnection(tmpl, "h", "HTTPS", 0, 0), tmpl + 4},
        {sceHttpCreateConnection(tmpl, "h", "ftp", 1, 0), ORBIS_HTTP_ERROR_UNKNOWN_SCHEME},
        {sceHttpCreateConnection(tmpl, "h", nullptr, 1, 0), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpCreateConnection(tmpl, nullptr, "http", 1, 0), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpCreateConnection(99999, "h", "http", 1, 0), ORBIS_HTTP_ERROR_INVALID_ID},
        {sceHttpCreateConnectionWithURL(tmpl, nullptr, true), ORBIS_HTTP_ERROR_INVALID_URL},
        {sceHttpCreateConnectionWithURL(99999, nullptr, true), ORBIS_HTTP_ERROR_INVALID_ID},
        {sceHttpCreateConnectionWithURL(tmpl, "ftp://h/", true), ORBIS_HTTP_ERROR_UNKNOWN_SCHEME},
        {sceHttpCreateConnectionWithURL(tmpl, "http:///x", true), ORBIS_HTTP_ERROR_INVALID_URL},
        {sceHttpCreateRequest(conn, 0, nullptr, 0), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpCreateRequest(conn, 0, "/a\nHost: evil", 0), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpCreateRequestWithURL(conn, 7, "http://h/", 0), ORBIS_HTTP_ERROR_UNKNOWN_METHOD},
        {sceHttpCreateRequestWithURL(conn, -1, "http://h/", 0), ORBIS_HTTP_ERROR_UNKNOWN_METHOD},
        {sceHttpCreateRequestWithURL(conn, 0, nullptr, 0), ORBIS_HTTP_ERROR_INVALID_URL},
        // Unsafe text is refused: a line break in a URL, a method or a header.
        {sceHttpCreateRequestWithURL(conn, 0, "http://h/\r\nX: y", 0),
         ORBIS_HTTP_ERROR_INVALID_URL},
        {sceHttpCreateConnectionWithURL(tmpl, "http://h/\nx", true), ORBIS_HTTP_ERROR_INVALID_URL},
        {sceHttpCreateRequest2(conn, "GET /x HTTP/1.1\r\n", "/", 0),
         ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpCreateRequest2(conn, nullptr, "/", 0), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpCreateRequest2(conn, "GET", nullptr, 0), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpAddRequestHeader(req, "X-A", "v\r\nEvil: 1", 1), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpAddRequestHeader(req, "X-A\n", "v", 1), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpDeleteTemplate(99999), ORBIS_HTTP_ERROR_INVALID_ID},
        {sceHttpInit(0, 0, 0), static_cast<s32>(0x80020016)},
    };
    // The index in the failure message names the case that failed.
    for (std::size_t i = 0; i < std::size(checks); ++i) {
        EXPECT_EQ(checks[i].result, checks[i].want) << "case " << i;
    }
    // A second context; terminating the first keeps the objects, the last clears them.
    const int ctx2 = sceHttpInit(0, 0, 1);
    // Context ids count apart from object ids: the second init is ctx + 1 despite the objects made
    // in between.
    EXPECT_EQ(ctx2, ctx + 1);
    EXPECT_EQ(sceHttpTerm(ctx), 0);
    // Once terminated, a context id is unknown to a second term.
    EXPECT_EQ(sceHttpTerm(ctx), ORBIS_HTTP_ERROR_INVALID_ID);
    // req + 1 went to the epoll and req + 2 to the HTTPS connection, so the next request gets req
    // + 3; conn still works because ctx2 keeps the objects alive.
    EXPECT_EQ(sceHttpCreateRequest(conn, 0, "/b", 0), req + 3); // one success among the checks
    EXPECT_EQ(sceHttpTerm(ctx2), 0);
    // With no context left the objects are cleared, and the call reports BEFORE_INIT rather than
    // an unknown id.
    EXPECT_EQ(sceHttpCreateRequest(conn, 0, "/c", 0), ORBIS_HTTP_ERROR_BEFORE_INIT);
    // Ids continue after a new init.
    ctx = sceHttpInit(0, 0, 1);
    EXPECT_EQ(ctx, ctx2 + 1);
    // The object counter survives the termination: the new template takes req + 4, right after the
    // request made at req + 3.
    EXPECT_EQ(sceHttpCreateTemplate(ctx, nullptr, 0, 0), req + 4);
}

TEST_F(Http, InheritanceAndOptions) {
    ASSERT_EQ(sceHttpSetConnectTimeOut(tmpl, 5), 0);
    ASSERT_EQ(sceHttpSetNonblock(tmpl, 1), 0);
    // This connection copies timeout 5, non-blocking mode and auto-redirect on from the template
    // at creation time.
    const s32 before = Connection();
    ASSERT_EQ(sceHttpSetConnectTimeOut(tmpl, 7), 0); // reaches only later connections
    ASSERT_EQ(sceHttpSetAutoRedirect(tmpl, 0), 0);
    const s32 after = Connection();
    // Requests take their settings from their connection, so req_before keeps auto-redirect on
    // while req_after, from the later connection, has it off.
    const s32 req_before = sceHttpCreateRequest(before, 0, "", 0);
    const s32 req_after = sceHttpCreateRequest(after, 0, "", 0);
    int flag = -1;
    ASSERT_EQ(sceHttpGetAutoRedirect(req_before, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(sceHttpGetAutoRedirect(req_after, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(sceHttpGetNonblock(req_before, &flag), 0);
    EXPECT_EQ(flag, 1);
    // Any non-zero value turns non-blocking mode on, and it reads back as 1; the Try variants
    // accept a request id.
    EXPECT_EQ(sceHttpTrySetNonblock(req_after, 5), 0);
    ASSERT_EQ(sceHttpTryGetNonblock(req_after, &flag), 0);
    EXPECT_EQ(flag, 1);

    // Value checks come before the id.
    EXPECT_EQ(sceHttpSetInflateGZIPEnabled(99999, 2), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // -1 is refused for the gzip inflate switch, while the value 2 for the accept-encoding switch
    // below is taken and reads back as 1.
    EXPECT_EQ(sceHttpSetInflateGZIPEnabled(req_after, -1), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // The resolve retry count accepts zero but not a negative value.
    EXPECT_EQ(sceHttpSetResolveRetry(req_after, -1), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpSetResolveRetry(req_after, 0), 0);
    EXPECT_EQ(sceHttpSetAcceptEncodingGZIPEnabled(req_after, 2), 0);
    ASSERT_EQ(sceHttpGetAcceptEncodingGZIPEnabled(req_after, &flag), 0);
    EXPECT_EQ(flag, 1);
    // A proxy with a null host is refused as a value error.
    EXPECT_EQ(sceHttpSetProxy(req_after, 1, 2, nullptr, 8080), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // With valid values, an unknown id is reported as such.
    EXPECT_EQ(sceHttpSetConnectTimeOut(99999, 1), ORBIS_HTTP_ERROR_INVALID_ID);

    // HTTPS option masks.
    EXPECT_EQ(sceHttpsEnableOption(req_after, 0x100), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpsEnableOptionPrivate(req_after, 0x100), 0);
    EXPECT_EQ(sceHttpsEnableOption(req_after, 0x200), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpsEnableOptionPrivate(req_after, 0x200), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpsEnableOption(req_after, 0x2000), 0);
    EXPECT_EQ(sceHttpsDisableOption(req_after, 0x01), 0);

    // The library default reaches templates created afterwards only.
    ASSERT_EQ(sceHttpSetDefaultAcceptEncodingGZIPEnabled(ctx, 0), 0);
    const s32 t2 = sceHttpCreateTemplate(ctx, "ua", 1, 0);
    ASSERT_EQ(sceHttpGetAcceptEncodingGZIPEnabled(t2, &flag), 0);
    EXPECT_EQ(flag, 0);
    // The template made before the default changed keeps the enabled setting.
    ASSERT_EQ(sceHttpGetAcceptEncodingGZIPEnabled(tmpl, &flag), 0);
    EXPECT_EQ(flag, 1);
    // Puts the default back so that templates made later in this context start enabled again.
    ASSERT_EQ(sceHttpSetDefaultAcceptEncodingGZIPEnabled(ctx, 1), 0);

    // Content length only while Created.
    EXPECT_EQ(sceHttpSetRequestContentLength(tmpl, 5), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttpSetRequestContentLength(req_after, 5), 0);
    // With online play off the send still returns 0; once sent, the request has left the Created
    // state, so a new length is refused with AFTER_SEND.
    ASSERT_EQ(sceHttpSendRequest(req_after, nullptr, 0), 0);
    EXPECT_EQ(sceHttpSetRequestContentLength(req_after, 6), ORBIS_HTTP_ERROR_AFTER_SEND);
}

TEST_F(Http, HeaderListsOverwriteAndRemove) {
    const s32 req = sceHttpCreateRequest(Connection(), 0, "/", 0);
    ASSERT_EQ(sceHttpAddRequestHeader(req, "X-A", "1", 1), 0);
    ASSERT_EQ(sceHttpAddRequestHeader(req, "Z", "2", 1), 0);
    // With the last argument 1, a second X-A is added next to the first rather than replacing it.
    ASSERT_EQ(sceHttpAddRequestHeader(req, "X-A", "4", 1), 0);
    ASSERT_EQ(sceHttpAddRequestHeader(req, "x-a", "3", 0), 0); // overwrite
    // A null name fails as a value error, and an unknown request fails as an id error.
    EXPECT_EQ(sceHttpAddRequestHeader(req, nullptr, "v", 2), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpAddRequestHeader(99999, "A", "v", 0), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttpRemoveRequestHeader(req, "nope"), ORBIS_HTTP_ERROR_NOT_FOUND);
    EXPECT_EQ(sceHttpRemoveRequestHeader(req, nullptr), ORBIS_HTTP_ERROR_NOT_FOUND);
    // Names are matched without regard to case: "z" removes "Z", after which no Z is left and a
    // second removal reports not found.
    EXPECT_EQ(sceHttpRemoveRequestHeader(req, "z"), 0);
    EXPECT_EQ(sceHttpRemoveRequestHeader(req, "Z"), ORBIS_HTTP_ERROR_NOT_FOUND);
}

TEST_F(Http, EpollWaitAbortDestroyAndOfflineCompletion) {
    void* eh = nullptr;
    ASSERT_EQ(sceHttpCreateEpoll(ctx, &eh), 0);
    OrbisHttpNBEvent events[4]{};
    // Zero event slots, a null handle and an unknown handle are all refused before any waiting.
    EXPECT_EQ(sceHttpWaitRequest(eh, events, 0, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpWaitRequest(nullptr, events, 1, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpWaitRequest(reinterpret_cast<void*>(99999), events, 1, 0),
              ORBIS_HTTP_ERROR_INVALID_ID);
    // Nothing is bound to the epoll yet, so a zero timeout returns 0 events at once. A 150000 µs
    // timeout waits the whole time out, checked as at least 140 ms.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sceHttpWaitRequest(eh, events, 4, 0), 0);
    EXPECT_EQ(sceHttpWaitRequest(eh, events, 4, 150'000), 0);
    EXPECT_GE(nettest::MsSince(start), 140.0);

    // Bound at template level before the connection: offline requests post failure events.
    static int user_arg;
    // Bound at the template, so the connection and the requests created from it below inherit both
    // the epoll and user_arg.
    ASSERT_EQ(sceHttpSetEpoll(tmpl, eh, &user_arg), 0);
    // Passing the epoll's own id as the target is refused, because that id names no template,
    // connection or request.
    EXPECT_EQ(sceHttpSetEpoll(reinterpret_cast<std::intptr_t>(eh), eh, &user_arg),
              ORBIS_HTTP_ERROR_INVALID_ID);
    const s32 conn = Connection();
    s32 reqs[3];
    for (s32& r : reqs) {
        r = sceHttpCreateRequest(conn, 0, "/", 0);
        // Each send returns 0 at once; the offline failure arrives afterwards as an epoll event.
        ASSERT_EQ(sceHttpSendRequest(r, nullptr, 0), 0);
    }
    // Sending an already sent request has its own error code.
    EXPECT_EQ(sceHttpSendRequest(reqs[0], nullptr, 0), ORBIS_HTTP_ERROR_AFTER_SEND_ALREADY);
    std::set<s32> seen;
    for (int i = 0; i < 3; ++i) {
        // One event per wait, each within 2 s. events and event_detail both carry kEventsFailed,
        // and user_arg is the address given at the template.
        ASSERT_EQ(sceHttpWaitRequest(eh, events, 1, 2'000'000), 1);
        EXPECT_EQ(events[0].events, kEventsFailed);
        EXPECT_EQ(events[0].event_detail, kEventsFailed);
        EXPECT_EQ(events[0].user_arg, reinterpret_cast<u64>(&user_arg));
        seen.insert(events[0].id);
    }
    // Three waits produced three distinct ids, so each request posted exactly once, in whatever
    // order.
    EXPECT_EQ(seen, (std::set<s32>{reqs[0], reqs[1], reqs[2]}));
    // The offline outcome as the reading calls see it.
    int status = 777, err = 0, result = 0;
    u64 length = 9;
    char* header = reinterpret_cast<char*>(1);
    char data[4];
    // No status ever arrived, so the call reports BEFORE_SEND and leaves the 777 in the output
    // untouched.
    EXPECT_EQ(sceHttpGetStatusCode(reqs[0], &status), ORBIS_HTTP_ERROR_BEFORE_SEND);
    EXPECT_EQ(status, 777);
    ASSERT_EQ(sceHttpGetLastErrno(reqs[0], &err), 0);
    // The offline failure is reported as the DNS resolver error.
    EXPECT_EQ(err, ORBIS_HTTP_ERROR_RESOLVER_ENODNS);
    // Reading the body of the failed request gives 0 bytes, not an error.
    EXPECT_EQ(sceHttpReadData(reqs[0], data, sizeof(data)), 0);
    ASSERT_EQ(sceHttpGetAllResponseHeaders(reqs[0], &header, &length), 0);
    // The header pointer and length are overwritten with null and 0, replacing the values set
    // above.
    EXPECT_EQ(header, nullptr);
    EXPECT_EQ(length, 0u);
    ASSERT_EQ(sceHttpGetResponseContentLength(reqs[0], &result, &length), 0);
    // The call itself succeeds; the missing length is reported through result.
    EXPECT_EQ(result, ORBIS_HTTP_ERROR_NO_CONTENT_LENGTH);
    // A null output is refused as a value error before the unknown id is looked at.
    EXPECT_EQ(sceHttpGetStatusCode(99999, nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE);

    // Never sent: every reading call says so; unbound after unset.
    const s32 idle = sceHttpCreateRequest(conn, 0, "/", 0);
    // This request inherited the epoll but was never sent, so the reading calls report
    // BEFORE_SEND.
    EXPECT_EQ(sceHttpReadData(idle, data, 4), ORBIS_HTTP_ERROR_BEFORE_SEND);
    // Unset accepts request ids only; a template id is unknown to it.
    EXPECT_EQ(sceHttpUnsetEpoll(tmpl), ORBIS_HTTP_ERROR_INVALID_ID);
    ASSERT_EQ(sceHttpUnsetEpoll(idle), 0);
    void* got = reinterpret_cast<void*>(1);
    void* arg = reinterpret_cast<void*>(1);
    // After the unset, both outputs of GetEpoll are overwritten with null, replacing the
    // placeholder 1s.
    ASSERT_EQ(sceHttpGetEpoll(idle, &got, &arg), 0);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(arg, nullptr);
    // Aborting a created request makes it unsendable.
    ASSERT_EQ(sceHttpAbortRequest(idle), 0);
    EXPECT_EQ(sceHttpSendRequest(idle, nullptr, 0), ORBIS_HTTP_ERROR_ABORTED);
    // A forced abort of an already aborted request still returns 0.
    EXPECT_EQ(sceHttpAbortRequestForce(idle), 0);

    // Abort and destroy wake a blocked waiter.
    std::atomic<s32> woke{1};
    // The waiter blocks with timeout -1, meaning no limit; the 50 ms sleep gives it time to enter
    // the wait before the abort.
    std::thread waiter([&] {
        OrbisHttpNBEvent ev[1];
        woke = sceHttpWaitRequest(eh, ev, 1, -1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(sceHttpAbortWaitRequest(eh), 0);
    waiter.join();
    EXPECT_EQ(woke.load(), ORBIS_HTTP_ERROR_ABORTED);
    // The epoll stays aborted: a later wait with a zero timeout also gets ABORTED.
    EXPECT_EQ(sceHttpWaitRequest(eh, events, 1, 0), ORBIS_HTTP_ERROR_ABORTED);
    void* eh2 = nullptr;
    ASSERT_EQ(sceHttpCreateEpoll(ctx, &eh2), 0);
    std::thread waiter2([&] {
        OrbisHttpNBEvent ev[1];
        woke = sceHttpWaitRequest(eh2, ev, 1, -1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Destroying an epoll that a thread waits on wakes the thread with 0 events, and the handle is
    // unknown from then on.
    ASSERT_EQ(sceHttpDestroyEpoll(ctx, eh2), 0);
    waiter2.join();
    EXPECT_EQ(woke.load(), 0);
    EXPECT_EQ(sceHttpDestroyEpoll(ctx, eh2), ORBIS_HTTP_ERROR_INVALID_ID);
}

TEST_F(Http, CertificateCallsKeepVerification) {
    // Loading with a count of 3 and null lists is accepted, as is unloading twice below.
    EXPECT_EQ(sceHttpsLoadCert(ctx, 3, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(sceHttpsLoadCert(99999, 0, nullptr, nullptr, nullptr), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttpsUnloadCert(ctx), 0);
    EXPECT_EQ(sceHttpsUnloadCert(ctx), 0);
    Libraries::Ssl::OrbisSslCaList list{reinterpret_cast<void*>(0x1234), 7};
    // The call reports zero certificates and leaves caCerts at its prior value of 0x1234.
    ASSERT_EQ(sceHttpsGetCaList(ctx, &list), 0);
    EXPECT_EQ(list.caNum, 0);
    EXPECT_EQ(list.caCerts, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(sceHttpsGetCaList(ctx, nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // Id 0 is not a context.
    EXPECT_EQ(sceHttpsGetCaList(0, &list), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttpsFreeCaList(ctx, &list), 0);
}

TEST(HttpOverrides, TargetsAndPrecedence) {
    struct Target {
        const char* text;
        const char *scheme, *host;
        u16 port;
    } targets[] = {{"https://a.b:8443", "https", "a.b", 8443},
                   {"HTTP://x", "http", "x", 0},
                   {"ftp://x:1", "", "x", 1},
                   {"h:0", "", "h", 0},
                   {"h:65536", "", "h", 0},
                   {"h: 99x", "", "h", 99},
                   {"h/p", "", "h/p", 0}};
    // The expected fields show how the parse works. The scheme is lower-cased and kept only for
    // http and https. A port of 0 or one above 65535 becomes 0, " 99x" reads as 99, and a path
    // stays part of the host.
    for (const Target& t : targets) {
        const HostOverrideTarget got = ParseHostOverrideTarget(t.text);
        EXPECT_EQ(got.scheme, t.scheme) << t.text;
        EXPECT_EQ(got.host, t.host) << t.text;
        EXPECT_EQ(got.port, t.port) << t.text;
    }
    // A comment before the object is allowed; an array or an empty object yields no entries.
    EXPECT_TRUE(ParseHostOverridesJson("// comment\n{}").empty());
    EXPECT_TRUE(ParseHostOverridesJson("[1]").empty());
    // The underscore key, the number value and the empty string are all dropped, which leaves only
    // "c".
    const auto parsed = ParseHostOverridesJson(R"({"_note": "x", "a": 5, "b": "", "c": "d"})");
    EXPECT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed.at("c").host, "d");

    const std::string file = std::filesystem::temp_directory_path() /
                             ("kv8-overrides-" + std::to_string(getpid()) + ".json");
    std::ofstream(file) << R"({
        "http://game.example:80": "k1",
        "game.example:80": "k2",
        "game.example": "k3",
        "*": "star",
        "game.example/api": "prefix",
        "game.example/api/v2/": "longer",
        "secure.example": "https://up.example",
        "Upper.example": "never"
    })";
    // The overrides are read from the file this variable names; the reset makes the next lookup
    // load it.
    setenv("QUILLON_HTTP_HOST_OVERRIDES_JSON", file.c_str(), 1);
    ResetHostOverridesForTests();
    struct Case {
        const char *scheme, *host;
        u16 port;
        const char* path;
        const char *want_scheme, *want_host;
        u16 want_port;
    } cases[] = {
        {"http", "game.example", 80, "", "http", "k1", 80},
        {"https", "game.example", 80, "", "https", "k2", 80},
        {"http", "game.example", 81, "", "http", "k3", 81},
        {"http", "other.example", 81, "", "http", "star", 81},
        {"http", "upper.example", 1, "", "http", "star", 1},
        {"http", "game.example", 80, "/api", "http", "prefix", 80},
        {"http", "game.example", 80, "/api/", "http", "prefix", 80},
        {"http", "game.example", 80, "/api/v2/x", "http", "longer", 80},
        {"http", "game.example", 80, "/apix", "http", "k1", 80},
        {"http", "secure.example", 80, "", "https", "up.example", 443},
        {"http", "secure.example", 8080, "", "https", "up.example", 8080},
    };
    for (const Case& c : cases) {
        std::string scheme = c.scheme, host = c.host;
        u16 port = c.port;
        bool secure = scheme == "https";
        // Every case is expected to match, and secure must end up true exactly when the resulting
        // scheme is https.
        EXPECT_TRUE(ApplyHostOverride(scheme, host, port, secure, c.path)) << c.host << c.path;
        EXPECT_EQ(scheme, c.want_scheme) << c.host << c.path;
        EXPECT_EQ(host, c.want_host) << c.host << c.path;
        EXPECT_EQ(port, c.want_port) << c.host << c.path;
        EXPECT_EQ(secure, scheme == "https");
    }
    unsetenv("QUILLON_HTTP_HOST_OVERRIDES_JSON");
    std::filesystem::remove(file);
    // Reset after unsetting, so later lookups no longer use this file.
    ResetHostOverridesForTests();
}

TEST(HttpExports, TablesRegisterInOrderAndSslSharesResolveFirst) {
    std::size_t count = 0;
    const HttpExport* exports = HttpExports(&count);
    // 115 HTTP exports, and the set confirms that all their NIDs are distinct.
    ASSERT_EQ(count, 115u);
    std::set<std::string> nids;
    for (std::size_t i = 0; i < count; ++i) {
        nids.insert(exports[i].nid);
    }
    EXPECT_EQ(nids.size(), 115u);
    EXPECT_EQ(Libraries::Http2::Http2ExportCount(), 55u);
    EXPECT_EQ(Libraries::Ssl::SslExportCount(), 208u);
    EXPECT_EQ(Libraries::Ssl2::SslExportCount(), 56u);
    Core::Loader::SymbolsResolver table;
    RegisterLib(&table);
    Libraries::Http2::RegisterLib(&table);
    Libraries::Ssl::RegisterLib(&table);
    Libraries::Ssl2::RegisterLib(&table);
    // The table keeps every entry of all four libraries, so a NID shared by both SSL tables
    // appears twice.
    ASSERT_EQ(table.Count(), 115u + 55u + 208u + 56u);
    EXPECT_EQ(table.FindByNid("1e2BNwI-XzE")->address, reinterpret_cast<u64>(&sceHttpSendRequest));
    // FindByNid returns the entry registered first, so these two addresses are the Libraries::Ssl
    // functions, not the Ssl2 ones.
    EXPECT_EQ(table.FindByNid("hdpVEUDFW3s")->address,
              reinterpret_cast<u64>(&Libraries::Ssl::sceSslInit));
    EXPECT_EQ(table.FindByNid("TDfQqO-gMbY")->address,
              reinterpret_cast<u64>(&Libraries::Ssl::sceSslGetCaCerts));
    EXPECT_EQ(table.FindByNid("jltWpVKtetg")->library, "libSceSsl"); // sceSslRead: second only
    // The SSL context counters and certificate lists.
    const int first = Libraries::Ssl::sceSslInit(0);
    // Each init returns the next id, whatever its argument.
    EXPECT_EQ(Libraries::Ssl::sceSslInit(123), first + 1);
    Libraries::Ssl::OrbisSslCaCerts certs;
    // Filled with 0x77 so that the zero fields checked below prove the call wrote them.
    std::memset(&certs, 0x77, sizeof(certs));
    ASSERT_EQ(Libraries::Ssl::sceSslGetCaCerts(1, &certs), 0);
    EXPECT_EQ(certs.certData, nullptr);
    EXPECT_EQ(certs.certDataNum, 0u);
    ASSERT_EQ(Libraries::Ssl2::sceSslGetCaCerts(1, &certs), 0);
    // Ssl2 instead returns one certificate whose data is the text "dummy"; freeing it succeeds,
    // and freeing a null list is refused.
    EXPECT_EQ(certs.certDataNum, 1u);
    EXPECT_STREQ(certs.certData[0].ptr, "dummy");
    EXPECT_EQ(Libraries::Ssl2::sceSslFreeCaCerts(1, &certs), 0);
    EXPECT_EQ(Libraries::Ssl2::sceSslFreeCaCerts(1, nullptr),
              Libraries::Ssl::ORBIS_SSL_ERROR_INVALID_VALUE);
    // Connection and transfer stubs do not claim success.
    using Call = int (*)();
    // Calls the registered address through a pointer with no arguments and expects NOT_SUPPORTED
    // rather than success.
    EXPECT_EQ(reinterpret_cast<Call>(table.FindByNid("zXvd6iNyfgc")->address)(), // sceSslConnect
              Libraries::Ssl::ORBIS_SSL_ERROR_NOT_SUPPORTED);
}

TEST(Http2, PairsAreCreatedAndDeletedTogether) {
    const int ctx = Libraries::Http2::sceHttp2Init(0, 0, 1024, 4);
    ASSERT_GT(ctx, 0);
    const int tmpl = Libraries::Http2::sceHttp2CreateTemplate(ctx, "ua", 2, 0);
    const int req = Libraries::Http2::sceHttp2CreateRequestWithURL(tmpl, "GET", "http://h/x", 0);
    ASSERT_GT(req, 0);
    // The HTTP/2 request comes with its own connection, created just before it, so the connection
    // id is req - 1.
    const int conn = req - 1;
    EXPECT_EQ(Libraries::Http2::sceHttp2DeleteRequest(req), 0);
    EXPECT_EQ(sceHttpDeleteConnection(conn), ORBIS_HTTP_ERROR_INVALID_ID); // gone with it
    EXPECT_EQ(Libraries::Http2::sceHttp2DeleteRequest(req), ORBIS_HTTP_ERROR_INVALID_ID);
    const int plain_conn = sceHttpCreateConnectionWithURL(tmpl, "http://h/", true);
    const int plain = sceHttpCreateRequest(plain_conn, 0, "/", 0);
    // A plain HTTP request is not an HTTP/2 request, so the HTTP/2 delete refuses it as an unknown
    // id.
    EXPECT_EQ(Libraries::Http2::sceHttp2DeleteRequest(plain), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(Libraries::Http2::sceHttp2CreateRequestWithURL(99999, "GET", "http://h/", 0),
              ORBIS_HTTP_ERROR_INVALID_ID);
    // The plain term accepts the context that the HTTP/2 init returned.
    EXPECT_EQ(sceHttpTerm(ctx), 0);
}

// Null guest pointers: every call that writes through an output pointer answers with its
// code, and none reads or writes through a null one.
TEST_F(Http, NullPointersAreRefusedWithTheirCodes) {
    const s32 conn = Connection();
    const s32 req = sceHttpCreateRequest(conn, 0, "/a", 0);
    ASSERT_GT(req, 0);
    int value = 0;
    u64 size = 0;
    char* header = nullptr;
    void* eh = nullptr;
    ASSERT_EQ(sceHttpCreateEpoll(ctx, &eh), 0);
    OrbisHttpNBEvent events[1];
    OrbisHttpUriElement element{};
    char text[64];
    const char* found = nullptr;
    s32 major = 0, minor = 0, code = 0;
    constexpr s32 kValue = ORBIS_HTTP_ERROR_INVALID_VALUE;
    // Each result is taken once while the array is built. The parser calls answer with their own
    // PARSE codes, and the URI calls without a source or element report INVALID_URL instead of a
    // value error.
    const struct {
        const char* name;
        s32 result;
        s32 expected;
    } cases[] = {
        {"sceHttpGetStatusCode", sceHttpGetStatusCode(req, nullptr), kValue},
        {"sceHttpGetResponseContentLength result",
         sceHttpGetResponseContentLength(req, nullptr, &size), kValue},
        {"sceHttpGetResponseContentLength length",
         sceHttpGetResponseContentLength(req, &value, nullptr), kValue},
        {"sceHttpGetAllResponseHeaders header", sceHttpGetAllResponseHeaders(req, nullptr, &size),
         kValue},
        {"sceHttpGetAllResponseHeaders size", sceHttpGetAllResponseHeaders(req, &header, nullptr),
         kValue},
        {"sceHttpReadData", sceHttpReadData(req, nullptr, 16), kValue},
        {"sceHttpGetLastErrno", sceHttpGetLastErrno(req, nullptr), kValue},
        {"sceHttp2GetStatusCode", Libraries::Http2::sceHttp2GetStatusCode(req, nullptr), kValue},
        {"sceHttp2GetAllResponseHeaders",
         Libraries::Http2::sceHttp2GetAllResponseHeaders(req, nullptr, nullptr), kValue},
        {"sceHttp2ReadData", Libraries::Http2::sceHttp2ReadData(req, nullptr, 16), kValue},
        {"sceHttpCreateEpoll", sceHttpCreateEpoll(ctx, nullptr), kValue},
        {"sceHttpGetEpoll", sceHttpGetEpoll(req, nullptr, nullptr), kValue},
        {"sceHttpWaitRequest events", sceHttpWaitRequest(eh, nullptr, 1, 0), kValue},
        {"sceHttpWaitRequest handle", sceHttpWaitRequest(nullptr, events, 1, 0), kValue},
        {"sceHttpGetNonblock", sceHttpGetNonblock(req, nullptr), kValue},
        {"sceHttpGetAutoRedirect", sceHttpGetAutoRedirect(req, nullptr), kValue},
        {"sceHttpGetAcceptEncodingGZIPEnabled", sceHttpGetAcceptEncodingGZIPEnabled(req, nullptr),
         kValue},
        {"sceHttpsGetCaList", sceHttpsGetCaList(ctx, nullptr), kValue},
        {"sceHttpsFreeCaList", sceHttpsFreeCaList(ctx, nullptr), kValue},
        {"sceHttpUriParse source", sceHttpUriParse(&element, nullptr, text, &size, sizeof(text)),
         ORBIS_HTTP_ERROR_INVALID_URL},
        {"sceHttpUriParse outputs", sceHttpUriParse(nullptr, "http://h/", nullptr, nullptr, 0),
         kValue},
        {"sceHttpUriBuild element", sceHttpUriBuild(text, &size, sizeof(text), nullptr, 0),
         ORBIS_HTTP_ERROR_INVALID_URL},
        {"sceHttpUriBuild outputs", sceHttpUriBuild(nullptr, nullptr, 0, &element, 0), kValue},
        {"sceHttpUriEscape input", sceHttpUriEscape(text, &size, sizeof(text), nullptr), kValue},
        {"sceHttpUriUnescape input", sceHttpUriUnescape(text, &size, sizeof(text), nullptr),
         kValue},
        {"sceHttpUriMerge url", sceHttpUriMerge(text, nullptr, "/b", &size, sizeof(text), 0),
         kValue},
        {"sceHttpUriSweepPath", sceHttpUriSweepPath(nullptr, "/a/../b", 7), kValue},
        {"sceHttpParseStatusLine line",
         sceHttpParseStatusLine(nullptr, 15, &major, &minor, &code, &found, &size),
         ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE},
        {"sceHttpParseStatusLine outputs",
         sceHttpParseStatusLine("HTTP/1.1 200 OK", 15, &major, nullptr, &code, &found, &size),
         ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE},
        {"sceHttpParseResponseHeader outputs",
         sceHttpParseResponseHeader("A: b\r\n", 6, "a", nullptr, &size),
         ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE},
    };
    for (const auto& c : cases) {
        // The name in the message identifies which call or pointer failed.
        EXPECT_EQ(c.result, c.expected) << c.name;
    }
    // Destroys the epoll that was made only for the wait cases.
    EXPECT_EQ(sceHttpDestroyEpoll(ctx, eh), 0);
}

} // namespace
