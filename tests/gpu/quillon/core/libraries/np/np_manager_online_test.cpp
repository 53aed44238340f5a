// The NP manager and NP authorisation registered as start-up registers them, with online
// play on against the scripted QuillNet server: registration signs the profile user
// "alice" in, the exports answer for her, every row of the runtime's service table that
// names one of these exports gives way to it, and the registered NIDs are the ones the
// import-name generator computes.

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/libraries/np/np_auth.h"
#include "core/libraries/np/np_manager.h"
#include "core/loader/symbols_resolver.h"
#include "runtime/services/services.h"
#include "tests/gpu/quillon/core/libraries/network/net_test_util.h"
#include "tests/gpu/quillon/core/libraries/np/np_test_util.h"

namespace {

using namespace Libraries::Np::NpManager;
using Libraries::Np::OrbisNpId;
using Libraries::Np::OrbisNpOnlineId;
using nptest::Json;

// Registers NP authorisation and then the NP manager into the global symbol table once per suite,
// with online play on. The tests check the registered NIDs and their positions, the sign-in of
// user 1 as "alice" that registration performs, the values the exports return, and which runtime
// service-table rows resolve to these exports. g_server answers the start-up probe on its first
// connection and sign-in on its second, and it lives for the whole suite. The symbol counts taken
// around each registration let the tests index the symbols each library added.
std::unique_ptr<nptest::ScriptedServer> g_server;
std::size_t g_first = 0;
std::size_t g_after_auth = 0;
std::size_t g_after_manager = 0;

class NpManagerOnline : public testing::Test {
protected:
    // Timings are set before registration because registration itself connects and signs in;
    // registering auth first splits the counts into auth's block and then the manager's.
    static void SetUpTestSuite() {
        // Connection 0 is the start-up probe, connection 1 the sign-in.
        g_server = std::make_unique<nptest::ScriptedServer>(Json::array(
            {Json::array({{{"server_info", 1}}}),
             quillnettest::Then(quillnettest::SignInActions(), quillnettest::Serve())}));
        nptest::UseServer(*g_server);
        Libraries::Np::NpHandler::GetInstance().SetClientTimings(nptest::QuickTimings());
        auto& symbols = Core::Loader::g_symbols;
        g_first = symbols.Count();
        Libraries::Np::NpAuth::RegisterLib(&symbols);
        g_after_auth = symbols.Count();
        RegisterLib(&symbols);
        g_after_manager = symbols.Count();
    }
    // The handler is shut down while the server it talks to still exists.
    static void TearDownTestSuite() {
        Libraries::Np::NpHandler::GetInstance().Shutdown();
        g_server.reset();
    }
};

TEST_F(NpManagerOnline, RegistrationSignsTheUserIn) {
    EXPECT_EQ(g_after_auth - g_first, 15u);
    EXPECT_EQ(g_after_manager - g_after_auth, 58u);
    EXPECT_TRUE(IsQuillnetEnabled());
    EXPECT_TRUE(Libraries::Np::NpHandler::GetInstance().IsPsnSignedIn(1));
    const auto& s = Core::Loader::g_symbols.Symbols();
    // g_after_auth indexes the manager's first symbol, g_after_manager - 1 its last, and
    // g_after_auth - 1 auth's last.
    EXPECT_EQ(s[g_after_auth].nid, "GpLQDNKICac");
    EXPECT_EQ(s[g_after_auth + 48].library, "libSceNpManagerForToolkit");
    EXPECT_EQ(s[g_after_auth + 51].library, "libSceNpManagerCompat");
    EXPECT_EQ(s[g_after_auth + 51].nid, "2rsFmlGWleQ");
    EXPECT_EQ(s[g_after_manager - 1].nid, "ilwLM4zOmu4");
    EXPECT_EQ(s[g_after_auth - 1].library, "libSceNpAuthCompat");
    // A NID registered twice resolves to its first registration.
    EXPECT_EQ(Core::Loader::g_symbols.FindByNid("JELHf4xPufo")->library, "libSceNpManager");
}

TEST_F(NpManagerOnline, StartUpSignInReachesTheGameOnce) {
    // State lives in statics so the lambda captures nothing and can convert to a plain function
    // pointer.
    static int calls = 0;
    static s32 heard_user = 0;
    static OrbisNpState heard_state{};
    ResetForTests(); // drops the start-up event: queue it again as the handler did
    QueueNpStateEvent(1, OrbisNpState::SignedIn);
    auto callback = [](s32 user, OrbisNpState state, void*) {
        heard_user = user;
        heard_state = state;
        ++calls;
    };
    EXPECT_EQ(sceNpRegisterStateCallbackA(callback, nullptr), 1);
    sceNpCheckCallback();
    // A second check still leaves calls at 1, showing the queued SignedIn event is not delivered
    // again.
    sceNpCheckCallback();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(heard_user, 1);
    EXPECT_EQ(heard_state, OrbisNpState::SignedIn);
}

TEST_F(NpManagerOnline, SignedInAnswers) {
    OrbisNpState state{};
    EXPECT_EQ(sceNpGetState(1, &state), 0);
    EXPECT_EQ(state, OrbisNpState::SignedIn);
    OrbisNpReachabilityState reach{};
    EXPECT_EQ(sceNpGetNpReachabilityState(1, &reach), 0);
    EXPECT_EQ(reach, OrbisNpReachabilityState::Reachable);
    OrbisNpId id;
    // Filling the id with 0xff first shows the export writes the handle's terminator and zeroes
    // reserved[7] instead of leaving stale bytes.
    std::memset(&id, 0xff, sizeof(id));
    EXPECT_EQ(sceNpGetNpId(1, &id), 0);
    EXPECT_STREQ(id.handle.data, "alice");
    EXPECT_EQ(id.reserved[7], 0);
    OrbisNpOnlineId online{};
    EXPECT_EQ(sceNpGetOnlineId(1, &online), 0);
    EXPECT_STREQ(online.data, "alice");
    u64 account = 0;
    EXPECT_EQ(sceNpGetAccountIdA(1, &account), 0);
    EXPECT_EQ(account, 1u);
    EXPECT_EQ(sceNpGetAccountId(&online, &account), 0);
    s32 user = 0;
    EXPECT_EQ(sceNpGetUserIdByAccountId(1, &user), 0);
    EXPECT_EQ(user, 1);
    EXPECT_EQ(sceNpGetUserIdByOnlineId(&online, &user), 0);
    OrbisNpCountryCode country{};
    EXPECT_EQ(sceNpGetAccountCountry(&online, &country), 0);
    // Only the two country bytes are compared, not a terminated string.
    EXPECT_EQ(std::string(country.data, 2), "us");
    OrbisNpDate date{};
    EXPECT_EQ(sceNpGetAccountDateOfBirthA(1, &date), 0);
    EXPECT_EQ(date.year, 1994);
    OrbisNpGamePresenseStatus presence = 0;
    EXPECT_EQ(sceNpGetGamePresenceStatusA(1, &presence), 0);
    EXPECT_EQ(presence, 1u);

    // Each query gets its own request from sceNpCreateRequest, except that req3 serves both the
    // Plus check and the presence call.
    const s32 req = sceNpCreateRequest();
    OrbisNpLanguageCode language{};
    EXPECT_EQ(sceNpGetAccountLanguageA(req, 1, &language), 0);
    EXPECT_STREQ(language.code, "en");
    const s32 req2 = sceNpCreateRequest();
    s8 age = 0;
    // The flags start true, so the check below shows the export cleared all three.
    OrbisNpParentalControlInfo info{true, true, true};
    EXPECT_EQ(sceNpGetParentalControlInfo(req2, &online, &age, &info), 0);
    EXPECT_EQ(age, 30);
    EXPECT_FALSE(info.content_restriction || info.chat_restriction || info.ugc_restriction);
    const s32 req3 = sceNpCreateRequest();
    OrbisNpCheckPlusParameter plus{};
    plus.size = 56;
    plus.user_id = 1;
    plus.features = 1;
    OrbisNpCheckPlusResult result{};
    EXPECT_EQ(sceNpCheckPlus(req3, &plus, &result), 0);
    EXPECT_TRUE(result.authorized);
    EXPECT_EQ(sceNpSetGamePresenceOnlineA(req3, 1, 0), 0);
}

// The service-table rows that give way to these exports with online play on.
TEST_F(NpManagerOnline, ServiceTableRowsGiveWay) {
    const std::map<std::string, std::string> rows = {
        {"eQH7nWPcAgc", "sceNpGetState"},
        {"VfRSmPmj8Q8", "sceNpRegisterStateCallback"},
        {"GImICnh+boA", "sceNpRegisterPlusEventCallback"},
        {"uFJpaKNBAj4", "sceNpRegisterGamePresenceCallback"},
        {"eiqMCt9UshI", "sceNpCreateAsyncRequest"},
        {"uqcPJLWL08M", "sceNpPollAsync"},
        {"mjjTXh+NHWY", "sceNpUnregisterStateCallback"},
        {"xViqJdDgKl0", "sceNpUnregisterPlusEventCallback"},
        {"3Zl8BePTh9Y", "sceNpCheckCallback"},
        {"Ec63y59l9tw", "sceNpSetNpTitleId"},
        {"A2CQ3kgSopQ", "sceNpSetContentRestriction"},
        {"S7QTn72PrDw", "sceNpDeleteRequest"},
        {"OzKvTvg3ZYU", "sceNpAbortRequest"},
        {"XDncXQIJUSk", "sceNpGetOnlineId"},
        {"p-o74CnoNzY", "sceNpGetNpId"},
        {"2rsFmlGWleQ", "sceNpCheckNpAvailability"},
        {"ilwLM4zOmu4", "sceNpGetParentalControlInfo"},
        {"r6MyYJkryz8", "sceNpCheckPlus"},
        {"IPb1hd1wAGc", "sceNpGetGamePresenceStatus"},
        {"N+mr7GjTvr8", "sceNpAuthCreateAsyncRequest"},
        {"gjSyfzSsDcE", "sceNpAuthPollAsync"},
        {"H8wG9Bk-nPc", "sceNpAuthDeleteRequest"},
        {"KxGkOrQJTqY", "sceNpAuthGetAuthorizationCode"},
    };
    // The captureless mapper reaches this local map through a static pointer, which is valid only
    // while this test runs.
    static const std::map<std::string, std::string>* table = &rows;
    Kv8Services::ResetForTests();
    Kv8Services::SetSymbolMapper([](const char* canonical) -> const char* {
        // The lookup keys on the first 11 characters of the canonical name, so "nid#a#b" matches
        // by its NID alone, while "sceNpLookupNpId" truncates to "sceNpLookup" and matches
        // nothing.
        auto it = table->find(std::string(canonical).substr(0, 11));
        return it != table->end() ? it->second.c_str() : nullptr;
    });
    EXPECT_EQ(rows.size(), 23u);
    for (const auto& [nid, name] : rows) {
        const auto* symbol = Core::Loader::g_symbols.FindByNid(nid);
        ASSERT_NE(symbol, nullptr) << name;
        // Each row must resolve to exactly the address registered for its NID.
        EXPECT_EQ(runtime_services_resolve((nid + "#a#b").c_str()),
                  reinterpret_cast<void*>(symbol->address))
            << name;
    }
    // Rows that no library here exports keep their offline answer.
    EXPECT_NE(runtime_services_resolve("sceNpNotifyPlusFeature"), nullptr);
    // Neither name maps to an export, yet both still resolve to something non-null.
    EXPECT_NE(runtime_services_resolve("sceNpLookupNpId"), nullptr);
}

TEST_F(NpManagerOnline, RegisteredNidsAreTheGeneratorsOwn) {
    // The script loads the generator, extracts each _EXPORT(name, "nid", "library") row with a
    // regex, and prints each file's row count, followed by " bad" and the offending names wherever
    // nid_of(name) differs from the listed NID.
    const std::string script =
        "import importlib.util, re, sys\n"
        "loc = importlib.util.spec_from_file_location('g', sys.argv[1])\n"
        "g = importlib.util.module_from_spec(loc); loc.loader.exec_module(g)\n"
        "counts = []\n"
        "for path in sys.argv[2:]:\n"
        "    rows = re.findall(r'_EXPORT\\((\\w+), \"([^\"]+)\", \"(\\w+)\"\\)', "
        "open(path).read())\n"
        "    bad = [n for n, nid, lib in rows if g.nid_of(n) != nid]\n"
        "    counts.append(str(len(rows)) + ('' if not bad else ' bad ' + ','.join(bad)))\n"
        "print(' '.join(counts))\n";
    const std::string root = std::string(KV8_TEST_DATA_DIR) + "/../..";
    nettest::PythonPeer python(script,
                               {root + "/runtime/gen_import_names.py",
                                root + "/gpu/quillon/core/libraries/np/np_manager_exports.inc",
                                root + "/gpu/quillon/core/libraries/np/np_auth_exports.inc"});
    // "48 13" means 48 rows in the manager file and 13 in the auth file, with no mismatches in
    // either.
    EXPECT_EQ(python.Line(), "48 13");
}

} // namespace
