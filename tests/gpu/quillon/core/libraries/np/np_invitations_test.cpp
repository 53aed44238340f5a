// Session invitations and web-API push events against the scripted HTTP server
// (tests/data/net/http_server.py, which records every request as received), with a
// handler signed in against the scripted QuillNet server for its bearer token.

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/emulator_settings.h"
#include "tests/gpu/quillon/core/libraries/network/net_test_util.h"
#include "tests/gpu/quillon/core/libraries/np/np_test_util.h"
#include "tests/gpu/quillon/core/libraries/np/np_web_server_util.h"

namespace {

using namespace nptest;
using Libraries::Np::EncodePathSegment;
using Libraries::Np::JsonEscape;
using quillnettest::Serve;
using quillnettest::SignInActions;
using quillnettest::Then;

// Tests sending, accepting and declining session invitations and the recording of pushed web-API
// events, by driving an NpHandler against a scripted HTTP server that records each request. The
// fixture turns online play on and then signs user 1 in against a scripted QuillNet server, which
// supplies the bearer token the web requests must carry. Each test starts its own WebApiServer,
// whose "--v1-status" argument sets the status it answers every v1 request with, and then reads
// the recorded request lines, headers and bodies back.
class NpInvitations : public testing::Test {
protected:
    void SetUp() override {
        EmulatorSettingsImpl::GetInstance().online_disabled.store(false);
        handler = MakeHandler();
        quillnet = std::make_unique<ScriptedServer>(Json::array({Then(SignInActions(), Serve())}));
        UseServer(*quillnet);
        ASSERT_TRUE(handler->ConnectUserById(1));
    }
    std::unique_ptr<NpHandler> handler;
    std::unique_ptr<ScriptedServer> quillnet;
};

TEST_F(NpInvitations, InvitationIsOneMultipartPost) {
    WebApiServer web{{"--v1-status", std::to_string(204)}};
    EXPECT_TRUE(
        handler->SendSessionInvitation(1, "sess-1", {"bob", "say \"hi\"", "\x01x"}, "come\tplay"));
    const auto requests = web.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["request_line"], "POST /v1/sessions/sess-1/invitations HTTP/1.1");
    const std::string json =
        "{\"to\":[\"bob\",\"say \\\"hi\\\"\",\"\\u0001x\"],\"message\":\"come\\tplay\"}";
    const std::string expected = "--quilloninvite1\r\n"
                                 "Content-Type: application/json; charset=utf-8\r\n"
                                 "Content-Description: invitation-request\r\n\r\n" +
                                 json + "\r\n--quilloninvite1--\r\n";
    EXPECT_EQ(BodyText(requests[0]["body_hex"]), expected);
    // Headers are matched as whole lines, so both the token from sign-in and the multipart
    // boundary must match byte for byte.
    bool auth = false, type = false;
    for (const auto& h : requests[0]["headers"]) {
        auth |= h.get<std::string>() == "Authorization: Bearer tok-abc";
        type |= h.get<std::string>() == "Content-Type: multipart/mixed; boundary=quilloninvite1";
    }
    EXPECT_TRUE(auth);
    EXPECT_TRUE(type);

    // Without a message the member is left out.
    EXPECT_TRUE(handler->SendSessionInvitation(1, "s", {"bob"}, ""));
    // This is the second recorded request, and its JSON closes right after the "to" array, just
    // before the CRLF that precedes the closing boundary.
    EXPECT_NE(BodyText(web.Requests()[1]["body_hex"]).find("{\"to\":[\"bob\"]}\r\n"),
              std::string::npos);
}

TEST_F(NpInvitations, OnlyOkAndNoContentCount) {
    // Only 200 and 204 make the send return true; 201 counts as a failure even though it is a
    // success status.
    const struct {
        int status;
        bool ok;
    } cases[] = {{200, true}, {204, true}, {201, false}, {404, false}, {500, false}};
    for (const auto& c : cases) {
        WebApiServer web{{"--v1-status", std::to_string(c.status)}};
        EXPECT_EQ(handler->SendSessionInvitation(1, "s", {"bob"}, "m"), c.ok) << c.status;
    }
    // No recipients, no session, or a user without a token: nothing is sent.
    WebApiServer web{{"--v1-status", std::to_string(204)}};
    EXPECT_FALSE(handler->SendSessionInvitation(1, "", {"bob"}, ""));
    EXPECT_FALSE(handler->SendSessionInvitation(1, "s", {}, ""));
    EXPECT_FALSE(handler->SendSessionInvitation(2, "s", {"bob"}, ""));
    EXPECT_TRUE(web.Requests().empty());
}

// Builds a sessionInvitation push from "carol" to "alice" that carries the ids and validUntil as
// strings; in these tests, "0" stays pending while "1000" counts as expired.
QuillNet::NotifyWebApiPushEvent Invitation(const std::string& id, const std::string& session,
                                           const std::string& valid_until) {
    QuillNet::NotifyWebApiPushEvent e;
    e.service_name = "sessionInvitation";
    e.data_type = "sessionInvitation";
    e.from = "carol";
    e.to = "alice";
    e.extended = {{"invitationId", id}, {"sessionId", session}, {"validUntil", valid_until}};
    return e;
}

TEST_F(NpInvitations, PushedInvitationsAreRecordedAndForwarded) {
    std::vector<NpHandler::PushEventInput> forwarded;
    // The sink receives every push event, whatever its data type, so the replaced, expired and
    // gameCustomData pushes all arrive, and the last one has no "to".
    handler->SetPushEventSink([&](const NpHandler::PushEventInput& e) { forwarded.push_back(e); });
    handler->OnWebApiPushEvent(1, Invitation("inv-1", "sess-1", "0"));
    handler->OnWebApiPushEvent(1, Invitation("inv-1", "sess-2", "0"));      // replaces
    handler->OnWebApiPushEvent(1, Invitation("inv-old", "sess-3", "1000")); // expired
    QuillNet::NotifyWebApiPushEvent other;
    other.data_type = "gameCustomData";
    handler->OnWebApiPushEvent(1, other);
    ASSERT_EQ(forwarded.size(), 4u);
    EXPECT_TRUE(forwarded[0].has_from);
    EXPECT_STREQ(forwarded[0].from.data, "carol");
    EXPECT_FALSE(forwarded[3].has_to);

    auto pending = handler->GetPendingInvitations(1);
    // Only sess-2 is left: the second inv-1 replaced the first, and inv-old is left out of the
    // list because it has expired.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].session_id, "sess-2");

    WebApiServer web{{"--v1-status", std::to_string(200)}};
    // Accepting ignores expiry, sends a PUT with {"usedFlag":true} and removes the entry, so the
    // second accept fails without sending anything.
    EXPECT_TRUE(handler->AcceptSessionInvitation(1, "inv-old"));  // expired, still accepted
    EXPECT_FALSE(handler->AcceptSessionInvitation(1, "inv-old")); // consumed
    const auto requests = web.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["request_line"], "PUT /v1/users/me/invitations/inv-old HTTP/1.1");
    EXPECT_EQ(BodyText(requests[0]["body_hex"]), "{\"usedFlag\":true}");
    handler->DeclineSessionInvitation(1, "inv-1");
    EXPECT_TRUE(handler->GetPendingInvitations(1).empty());
}

TEST_F(NpInvitations, PendingInvitationsAreCapped) {
    // Pushing kMaxPendingInvitations + 2 distinct ids evicts the oldest entries, inv-0 and inv-1,
    // so the list starts at inv-2.
    for (std::size_t i = 0; i < Libraries::Np::kMaxPendingInvitations + 2; ++i) {
        handler->OnWebApiPushEvent(1, Invitation("inv-" + std::to_string(i), "s", "0"));
    }
    const auto pending = handler->GetPendingInvitations(1);
    ASSERT_EQ(pending.size(), Libraries::Np::kMaxPendingInvitations);
    EXPECT_EQ(pending.front().invitation_id, "inv-2");
}

// Ids are percent-encoded into a single path segment: % becomes %25, slash becomes %2F, space %20,
// ? %3F and # %23. A bare ".." becomes %2E%2E, while the dots in "/../admin" stay literal. An id
// containing CR or LF is refused, so only four requests arrive.
TEST_F(NpInvitations, IdsTravelAsOnePathSegment) {
    WebApiServer web{{"--v1-status", std::to_string(204)}};
    const struct {
        std::string id;
        std::string path; // empty: refused, nothing sent
    } cases[] = {
        {"%0d%0a", "/v1/users/me/invitations/%250d%250a"},
        {"/../admin", "/v1/users/me/invitations/%2F..%2Fadmin"},
        {"..", "/v1/users/me/invitations/%2E%2E"},
        {"a b?c#d", "/v1/users/me/invitations/a%20b%3Fc%23d"},
        {"evil\r\nX-Injected: 1", ""},
    };
    for (const auto& c : cases) {
        handler->OnWebApiPushEvent(1, Invitation(c.id, "s", "0"));
        EXPECT_EQ(handler->AcceptSessionInvitation(1, c.id), !c.path.empty()) << c.id;
    }
    const auto requests = web.Requests();
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(requests[i]["request_line"], "PUT " + cases[i].path + " HTTP/1.1");
    }
    // Session ids follow the same rules: a newline refuses the send, and a slash is encoded.
    EXPECT_FALSE(handler->SendSessionInvitation(1, "bad\nsession", {"bob"}, ""));
    EXPECT_TRUE(handler->SendSessionInvitation(1, "a/b", {"bob"}, ""));
    EXPECT_EQ(web.Requests().back()["request_line"],
              "POST /v1/sessions/a%2Fb/invitations HTTP/1.1");
}

TEST(NpJson, EscapeTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"tab\there", "tab\\there"},
        {"a\nb\rc", "a\\nb\\rc"},
        {"q\"b\\", "q\\\"b\\\\"},
        {std::string("\x01\x08\x1f", 3), "\\u0001\\u0008\\u001f"},
        {"caf\xc3\xa9 \x7f", "caf\xc3\xa9 \x7f"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(JsonEscape(in), out) << in;
    }
    // An empty segment or one containing a NUL byte yields no value, while letters, digits, '-',
    // '_', '.' and '~' are left as they are.
    EXPECT_FALSE(EncodePathSegment("").has_value());
    EXPECT_FALSE(EncodePathSegment(std::string("a\0b", 3)).has_value());
    EXPECT_EQ(EncodePathSegment("A-z_0.9~"), "A-z_0.9~");
}

} // namespace
