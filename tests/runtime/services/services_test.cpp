// System, user, dialog, trophy, PlayGo and device services; the offline
// network and online answers; the two name tables and their resolvers.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "common/emulator_settings.h"
#include "core/loader/symbols_resolver.h"
#include "runtime/fs/fs.h"
#include "runtime/services/content.h"
#include "runtime/services/entries.h"
#include "runtime/services/services.h"

namespace {

using namespace Kv8Services;

// Every test starts and ends with the three switches unset and the service state reset. Without
// that, one test's setting (the online switch is read only once) would carry into the next.
class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("VT_ONLINE");
        unsetenv("VT_USER_NAME");
        unsetenv("VT_LANGUAGE");
        ResetForTests();
    }
    void TearDown() override {
        unsetenv("VT_ONLINE");
        unsetenv("VT_USER_NAME");
        unsetenv("VT_LANGUAGE");
        ResetForTests();
    }
};

// Looks the name up in the service table and casts the entry to F. The caller must name the
// signature the entry really has.
template <typename F>
F Resolve(const char* name) {
    return reinterpret_cast<F>(runtime_services_resolve(name));
}

// Runs fn with stdout captured and returns what it printed.
std::string Capture(void (*fn)()) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
}

// ---- tables and resolvers ----

TEST_F(ServicesTest, TablesHoldTheirNamesOnce) {
    // The fixed sizes of the two tables; a duplicate or dropped row changes them.
    EXPECT_EQ(ServiceTableSize(), 273u);
    EXPECT_EQ(OfflineTableSize(), 85u);
}

// Several names share one entry. Terminate maps to ReturnZero and the SaveData GetStatus to
// UpdateStatus. Abort maps to ImeDialogTerm, and Ntohs to Htons, since swapping the two bytes
// undoes itself. Lookup is by exact name: "sceNet" and "sceNetInit2" find nothing even though
// "sceNetInit" is in the table.
TEST_F(ServicesTest, ServiceNamesResolveToTheirEntries) {
    struct Row {
        const char* name;
        void* entry;
    } rows[] = {
        {"sceUserServiceInitialize", reinterpret_cast<void*>(&UserServiceInitialize)},
        {"sceUserServiceTerminate", reinterpret_cast<void*>(&ReturnZero)},
        {"sceSystemServiceLoadExec", reinterpret_cast<void*>(&SystemServiceLoadExec)},
        {"sceSaveDataDialogGetStatus", reinterpret_cast<void*>(&SaveDataDialogUpdateStatus)},
        {"sceImeDialogAbort", reinterpret_cast<void*>(&ImeDialogTerm)},
        {"sceNpTrophyUnlockTrophy", reinterpret_cast<void*>(&TrophyUnlockTrophy)},
        {"scePlayGoGetLocus", reinterpret_cast<void*>(&PlayGoGetLocus)},
        {"sceMouseOpen", reinterpret_cast<void*>(&ReturnNewId)},
        {"sceDiscMap_8A828CAEE7EDD5E9", reinterpret_cast<void*>(&ReturnDiscMapNoData)},
        {"sceNetNtohs", reinterpret_cast<void*>(&NetHtons)},
        {"sceNetResolverStartAton", reinterpret_cast<void*>(&NetUnreachable)},
        {"sceHttpCreateEpoll", reinterpret_cast<void*>(&HttpCreateEpoll)},
        {"sceNpScorePollAsync", reinterpret_cast<void*>(&NpPollAsync)},
        {"sceNpSignalingGetPeerNetInfo", reinterpret_cast<void*>(&ReturnSignedOut)},
        {"sceInvitationDialogTerminate", reinterpret_cast<void*>(&ReturnZero)},
        {"sceAudioInClose", reinterpret_cast<void*>(&AudioInUnavailable)},
        {"sceAppContentAddcontMount", reinterpret_cast<void*>(&Kv8Content::AddcontMount)},
        {"sceAppContentDownloadDataGetAvailableSpaceKb",
         reinterpret_cast<void*>(&Kv8Content::DownloadDataGetAvailableSpaceKb)},
        // Not in the service table.
        {"sceGameLiveStreamingInitialize", nullptr},
        {"scePlayGoClose", nullptr},
        {"sceKernelWaitSema", nullptr},
        {"sceNetInit2", nullptr},
        {"sceNet", nullptr},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(runtime_services_resolve(r.name), r.entry) << r.name;
    }
    // A null name finds nothing.
    EXPECT_EQ(runtime_services_resolve(nullptr), nullptr);
}

// Maps three canonical names to symbol names and returns null for any other. A null makes the
// resolver compare the name as given.
const char* FakeSymbols(const char* name) {
    if (std::strcmp(name, "AAAAAAAAAAA#x#y") == 0) {
        return "sceUserServiceGetInitialUser";
    }
    if (std::strcmp(name, "BBBBBBBBBBB#x#y") == 0) {
        return "sceNpGetState";
    }
    if (std::strcmp(name, "CCCCCCCCCCC#x#y") == 0) {
        return "sceGameLiveStreamingInitialize";
    }
    return nullptr;
}

// A canonical name goes through the mapper and then through the table. CCCCCCCCCCC maps to a
// symbol only the offline table holds, so only runtime_offline_resolve finds it. DDDDDDDDDDD is
// unknown to both the mapper and the tables, so it resolves to null.
TEST_F(ServicesTest, CanonicalNamesAreLookedUpByTheirSymbol) {
    SetSymbolMapper(&FakeSymbols);
    EXPECT_EQ(runtime_services_resolve("AAAAAAAAAAA#x#y"),
              reinterpret_cast<void*>(&UserServiceGetInitialUser));
    EXPECT_EQ(runtime_services_resolve("BBBBBBBBBBB#x#y"), reinterpret_cast<void*>(&NpGetState));
    EXPECT_EQ(runtime_services_resolve("CCCCCCCCCCC#x#y"), nullptr);
    EXPECT_EQ(runtime_offline_resolve("CCCCCCCCCCC#x#y"), reinterpret_cast<void*>(&ReturnZero));
    // A name the mapper lacks is compared as given.
    EXPECT_EQ(runtime_services_resolve("sceNetInit"), reinterpret_cast<void*>(&ReturnZero));
    EXPECT_EQ(runtime_services_resolve("DDDDDDDDDDD#x#y"), nullptr);
}

// The DiscMap query is matched on the part before the first '#'. Any suffix, or none, is accepted,
// but a part one character longer or shorter is not. The offline table has its own
// InvitationDialogTerminate, unlike the service table's, and it does not serve the user-service
// names.
TEST_F(ServicesTest, OfflineResolverServesItsTableAndTheDiscMapQuery) {
    using Query = s32 (*)();
    for (const char* name : {"ioKMruft1ek#a#b", "ioKMruft1ek#libSceDiscMap", "ioKMruft1ek"}) {
        Query q = reinterpret_cast<Query>(runtime_offline_resolve(name));
        ASSERT_NE(q, nullptr) << name;
        EXPECT_EQ(q(), kDiscMapNoData);
    }
    EXPECT_EQ(runtime_offline_resolve("ioKMruft1ekX#a#b"), nullptr);
    EXPECT_EQ(runtime_offline_resolve("ioKMruft1e#a#b"), nullptr);
    EXPECT_NE(runtime_offline_resolve("sceInvitationDialogTerminate"), nullptr);
    EXPECT_NE(runtime_offline_resolve("sceInvitationDialogTerminate"),
              runtime_services_resolve("sceInvitationDialogTerminate"));
    EXPECT_EQ(runtime_offline_resolve("sceAppContentAddcontUnmount"),
              reinterpret_cast<void*>(&Kv8Content::AddcontUnmount));
    EXPECT_EQ(runtime_offline_resolve("sceUserServiceInitialize"), nullptr);
    EXPECT_EQ(runtime_offline_resolve(nullptr), nullptr);
}

// ---- online routing ----

std::vector<std::string>* g_asked = nullptr;
// Only its address matters; FakeOnline returns it as the "online" entry.
int g_online_sentinel;

// Records every name it is asked for and answers only sceNpGetState and sceNetCtlGetState.
void* FakeOnline(const char* name) {
    g_asked->push_back(name);
    return std::strcmp(name, "sceNpGetState") == 0 || std::strcmp(name, "sceNetCtlGetState") == 0
               ? &g_online_sentinel
               : nullptr;
}

// With the switch on, only names that have an online counterpart are offered to the online
// resolver. Of the first five lookups only sceNpGetState is asked; trophies, the commerce and
// profile dialogs and the user service keep their own entries. Names the online resolver does not
// answer fall back to the offline entry with one "Co-op" line each.
TEST_F(ServicesTest, OnlineNamesGoToTheHleTableFirst) {
    std::vector<std::string> asked;
    g_asked = &asked;
    setenv("VT_ONLINE", "1", 1);
    // ResetForTests follows setenv because the switch is read only once after a reset.
    ResetForTests();
    SetOnlineResolver(&FakeOnline);

    EXPECT_EQ(runtime_services_resolve("sceNpGetState"), &g_online_sentinel);
    EXPECT_EQ(runtime_services_resolve("sceNpTrophyUnlockTrophy"),
              reinterpret_cast<void*>(&TrophyUnlockTrophy));
    EXPECT_EQ(runtime_services_resolve("sceNpCommerceDialogOpen"),
              reinterpret_cast<void*>(&CommerceDialogOpen));
    EXPECT_EQ(runtime_services_resolve("sceNpProfileDialogOpen"),
              reinterpret_cast<void*>(&ProfileDialogOpen));
    EXPECT_EQ(runtime_services_resolve("sceUserServiceInitialize"),
              reinterpret_cast<void*>(&UserServiceInitialize));
    EXPECT_EQ(asked, std::vector<std::string>{"sceNpGetState"});

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(runtime_services_resolve("sceNetSocket"), reinterpret_cast<void*>(&NetUnreachable));
    EXPECT_EQ(runtime_services_resolve("sceHttpInit"), reinterpret_cast<void*>(&ReturnNewId));
    EXPECT_EQ(runtime_services_resolve("sceSslInit"), reinterpret_cast<void*>(&ReturnNewId));
    EXPECT_EQ(runtime_services_resolve("sceNpCheckPlus"),
              reinterpret_cast<void*>(&ReturnSignedOut));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Co-op: sceNetSocket has no online version; using the offline one\n"
              "Co-op: sceHttpInit has no online version; using the offline one\n"
              "Co-op: sceSslInit has no online version; using the offline one\n"
              "Co-op: sceNpCheckPlus has no online version; using the offline one\n");
    g_asked = nullptr;
}

// A symbol added to the global symbol table is found through the mapper's name whether the online
// switch is off or on. In both cases its registered address comes back.
TEST_F(ServicesTest, OnlineRoutingAsksTheRealHleTableWithTheCanonicalName) {
    static int registered;
    Core::Loader::g_symbols.AddSymbol("EEEEEEEEEEE", "libSceNpManager", "libSceNpManager",
                                      Core::Loader::SymbolType::Function,
                                      reinterpret_cast<u64>(&registered));
    SetSymbolMapper([](const char* name) -> const char* {
        return std::strncmp(name, "EEEEEEEEEEE", 11) == 0 ? "sceNpGetOnlineId" : nullptr;
    });
    // Off: the library that registered the name answers all the same.
    EXPECT_EQ(runtime_services_resolve("EEEEEEEEEEE#x#y"), &registered);
    // "10" turns routing on because only its first character is checked.
    setenv("VT_ONLINE", "10", 1); // begins with '1'
    ResetForTests();
    // The mapper is installed again after ResetForTests, so the second lookup goes through the
    // same mapping.
    SetSymbolMapper([](const char* name) -> const char* {
        return std::strncmp(name, "EEEEEEEEEEE", 11) == 0 ? "sceNpGetOnlineId" : nullptr;
    });
    EXPECT_EQ(runtime_services_resolve("EEEEEEEEEEE#x#y"), &registered);
}

// The runtime reads VT_ONLINE as the class layer's libraries do (1, t or y is on), so
// sockets, the resolver and HTTP agree on whether the game is online.
TEST_F(ServicesTest, OnlineRoutingReadsTheSwitchAsTheClassLayerDoes) {
    // The switch is on only when its first character is '1', 't' or 'y'. So "01", "no", "false"
    // and the empty string are off, while "10", "true" and "yes" are on.
    const struct {
        const char* value; // null: unset
        bool online;
    } cases[] = {{nullptr, false}, {"0", false},     {"", false},   {"01", false},
                 {"no", false},    {"false", false}, {"1", true},   {"10", true},
                 {"true", true},   {"t", true},      {"yes", true}, {"y", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        std::vector<std::string> asked;
        g_asked = &asked;
        if (c.value) {
            setenv("VT_ONLINE", c.value, 1);
        } else {
            unsetenv("VT_ONLINE");
        }
        ResetForTests();
        SetOnlineResolver(&FakeOnline);
        // The setting and the routing read the switch the same way.
        EXPECT_EQ(EmulatorSettingsImpl::IsOnlineRequested(), c.online);
        EXPECT_EQ(runtime_services_resolve("sceNetCtlGetState"),
                  c.online ? static_cast<void*>(&g_online_sentinel)
                           : reinterpret_cast<void*>(&NetCtlGetState));
        // When the switch is off the online resolver is never asked.
        EXPECT_EQ(asked.size(), c.online ? 1u : 0u);
    }
    g_asked = nullptr;
}

// Routing reads the switch on the first lookup. The later setenv has no effect until the next
// reset, so FakeOnline is never asked.
TEST_F(ServicesTest, OnlineSettingIsReadOnce) {
    std::vector<std::string> asked;
    g_asked = &asked;
    SetOnlineResolver(&FakeOnline);
    EXPECT_EQ(runtime_services_resolve("sceNetCtlGetState"),
              reinterpret_cast<void*>(&NetCtlGetState));
    setenv("VT_ONLINE", "1", 1);
    EXPECT_EQ(runtime_services_resolve("sceNetCtlGetState"),
              reinterpret_cast<void*>(&NetCtlGetState));
    EXPECT_TRUE(asked.empty());
    g_asked = nullptr;
}

// Offline every NP library answers from one side, so the ids one call hands out are taken by
// the calls that use them: a name the class layer's library registered goes to it (it answers
// as a signed-out console), the rows here serve the NP libraries it lacks and any name no
// library registered; trophies, the two dialogs and the other families are never asked for.
const std::set<std::string>* g_library_names = nullptr;

// Answers with the sentinel only for names in g_library_names. For any other name it returns null,
// so the service table's row is used.
void* FakeLibraries(const char* name) {
    g_asked->push_back(name);
    return g_library_names->count(name) != 0 ? &g_online_sentinel : nullptr;
}

// Each NP name is offered to the library resolver first. Names it registered get its entry, and
// the rest (lookup, notify, online id) get the table's rows. The trophy, dialog, network, HTTP,
// SSL and user-service names are never offered. Routing offline prints no "Co-op" line.
TEST_F(ServicesTest, OfflineNpLibrariesAnswerFromOneSide) {
    const std::set<std::string> registered = {"sceNpCreateAsyncRequest",
                                              "sceNpCheckNpAvailabilityA",
                                              "sceNpWaitAsync",
                                              "sceNpPollAsync",
                                              "sceNpDeleteRequest",
                                              "sceNpGetState",
                                              "sceNpCheckCallback",
                                              "sceNpCmpNpId",
                                              "sceNpCmpOnlineId",
                                              "sceNpAuthCreateAsyncRequest",
                                              "sceNpAuthPollAsync",
                                              "sceNpMatching2Initialize",
                                              "sceNpMatching2CreateContext",
                                              "sceNpMatching2CreateContextA",
                                              "sceNpSignalingInitialize",
                                              "sceNpSignalingCreateContext",
                                              "sceNpWebApiInitialize",
                                              "sceNpWebApiCreateContext",
                                              "sceNpWebApiCreateRequest",
                                              "sceNpScoreCreateRequest",
                                              "sceNpTusCreateRequest"};
    std::vector<std::string> asked;
    g_asked = &asked;
    g_library_names = &registered;
    SetOnlineResolver(&FakeLibraries);
    void* const library = &g_online_sentinel;
    struct Row {
        const char* name;
        void* entry;
        bool asked;
    } rows[] = {
        {"sceNpCreateAsyncRequest", library, true},
        {"sceNpCheckNpAvailabilityA", library, true},
        {"sceNpWaitAsync", library, true},
        {"sceNpPollAsync", library, true},
        {"sceNpDeleteRequest", library, true},
        {"sceNpGetState", library, true},
        {"sceNpCheckCallback", library, true},
        {"sceNpCmpNpId", library, true},
        {"sceNpCmpOnlineId", library, true},
        {"sceNpAuthCreateAsyncRequest", library, true},
        {"sceNpAuthPollAsync", library, true},
        {"sceNpMatching2Initialize", library, true},
        {"sceNpMatching2CreateContext", library, true},
        {"sceNpMatching2CreateContextA", library, true},
        {"sceNpSignalingInitialize", library, true},
        {"sceNpSignalingCreateContext", library, true},
        {"sceNpWebApiInitialize", library, true},
        {"sceNpWebApiCreateContext", library, true},
        {"sceNpWebApiCreateRequest", library, true},
        {"sceNpScoreCreateRequest", library, true},
        {"sceNpTusCreateRequest", library, true},
        // NP names no library registered: the rows here.
        {"sceNpLookupCreateTitleCtx", reinterpret_cast<void*>(&ReturnNewId), true},
        {"sceNpLookupPollAsync", reinterpret_cast<void*>(&NpPollAsync), true},
        {"sceNpNotifyPlusFeature", reinterpret_cast<void*>(&ReturnZero), true},
        {"sceNpGetOnlineId", reinterpret_cast<void*>(&ReturnSignedOut), true},
        // Never asked for.
        {"sceNpTrophyUnlockTrophy", reinterpret_cast<void*>(&TrophyUnlockTrophy), false},
        {"sceNpCommerceDialogOpen", reinterpret_cast<void*>(&CommerceDialogOpen), false},
        {"sceNpProfileDialogOpen", reinterpret_cast<void*>(&ProfileDialogOpen), false},
        {"sceNetSocket", reinterpret_cast<void*>(&NetUnreachable), false},
        {"sceNetCtlGetState", reinterpret_cast<void*>(&NetCtlGetState), false},
        {"sceHttpInit", reinterpret_cast<void*>(&ReturnNewId), false},
        {"sceSslInit", reinterpret_cast<void*>(&ReturnNewId), false},
        {"sceUserServiceInitialize", reinterpret_cast<void*>(&UserServiceInitialize), false},
    };
    ::testing::internal::CaptureStdout();
    for (const Row& r : rows) {
        // Cleared each time so that each row sees only its own lookups.
        asked.clear();
        EXPECT_EQ(runtime_services_resolve(r.name), r.entry) << r.name;
        EXPECT_EQ(asked, r.asked ? std::vector<std::string>{r.name} : std::vector<std::string>{})
            << r.name;
    }
    // Offline nothing is reported missing.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    g_asked = nullptr;
    g_library_names = nullptr;
}

// ---- ids ----

TEST_F(ServicesTest, IdsAreUniqueAcrossFamilies) {
    // Every family draws its ids from one counter, so the ids are unique and each is the previous
    // one plus one.
    std::set<u64> seen;
    std::vector<u64> order;
    auto take = [&](u64 id) {
        EXPECT_TRUE(seen.insert(id).second) << id;
        order.push_back(id);
    };
    s32 context = 0, handle = 0, callback = 0;
    ASSERT_EQ(TrophyCreateContext(&context, 1, 0, 0), 0);
    take(static_cast<u64>(context));
    ASSERT_EQ(TrophyCreateHandle(&handle), 0);
    take(static_cast<u64>(handle));
    take(static_cast<u64>(Resolve<s32 (*)()>("sceHttpCreateTemplate")()));
    take(static_cast<u64>(Resolve<s32 (*)()>("sceMouseOpen")()));
    take(static_cast<u64>(Resolve<s32 (*)()>("sceNetPoolCreate")()));
    take(static_cast<u64>(Resolve<s32 (*)()>("sceNpScoreCreateRequest")()));
    ASSERT_EQ(NetCtlRegisterCallback(nullptr, nullptr, &callback), 0);
    take(static_cast<u64>(callback));
    u32 port = 0;
    ASSERT_EQ(VoiceCreatePort(nullptr, &port), 0);
    take(port);
    u64 epoll = 0;
    // HttpCreateEpoll hands out its id plus 256. If the previous id was 10, epoll is 267 and the
    // id taken was 11.
    ASSERT_EQ(HttpCreateEpoll(0, &epoll), 0);
    ASSERT_GE(epoll, 256u);
    take(epoll - 256); // the id it took
    for (std::size_t i = 1; i < order.size(); ++i) {
        EXPECT_EQ(order[i], order[i - 1] + 1); // one counter
    }
}

// 8 threads × 2000 calls must give 16000 distinct ids.
TEST_F(ServicesTest, IdsStayUniqueUnderConcurrentCallers) {
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::vector<std::vector<u32>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only its own vector, so the test needs no lock of its own.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                got[t].push_back(NewId());
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::set<u32> all;
    for (const auto& v : got) {
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// ---- user service ----

TEST_F(ServicesTest, UserServiceAnswersForOneUser) {
    EXPECT_EQ(Capture([] { UserServiceInitialize(nullptr); }),
              "Runtime: UserService initialized (user 1 logged in)\n");
    s32 user = 0;
    EXPECT_EQ(UserServiceGetInitialUser(nullptr), kUserInvalidArgument);
    EXPECT_EQ(UserServiceGetInitialUser(&user), 0);
    EXPECT_EQ(user, 1);
    // The list always names user 1 and fills the other three slots with -1.
    s32 list[4] = {9, 9, 9, 9};
    EXPECT_EQ(UserServiceGetLoginUserIdList(nullptr), kUserInvalidArgument);
    EXPECT_EQ(UserServiceGetLoginUserIdList(list), 0);
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[1], -1);
    EXPECT_EQ(list[2], -1);
    EXPECT_EQ(list[3], -1);
}

// The buffer size must exceed the name's length. "Zazive" is 6 characters, so 6 is too short and 7
// fits. Any user but 1 is rejected, and a null buffer too.
TEST_F(ServicesTest, UserNameNeedsRoomForItsTerminator) {
    char buffer[32];
    EXPECT_EQ(UserServiceGetUserName(2, buffer, sizeof(buffer)), kUserInvalidArgument);
    EXPECT_EQ(UserServiceGetUserName(1, nullptr, sizeof(buffer)), kUserInvalidArgument);
    EXPECT_EQ(UserServiceGetUserName(1, buffer, 6), kUserBufferTooShort); // "Zazive"
    EXPECT_EQ(UserServiceGetUserName(1, buffer, 7), 0);
    EXPECT_STREQ(buffer, "Zazive");
    setenv("VT_USER_NAME", "Ann", 1);
    EXPECT_EQ(UserServiceGetUserName(1, buffer, 3), kUserBufferTooShort);
    EXPECT_EQ(UserServiceGetUserName(1, buffer, 4), 0);
    EXPECT_STREQ(buffer, "Ann");
    // A set but empty VT_USER_NAME gives the empty name, which fits in one byte, rather than the
    // "Zazive" default.
    setenv("VT_USER_NAME", "", 1); // set but empty: the empty name
    EXPECT_EQ(UserServiceGetUserName(1, buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
}

// The first call gets the login event for user 1. The next call reports no event and leaves its
// output as it was.
TEST_F(ServicesTest, LoginEventIsDeliveredOnce) {
    EXPECT_EQ(UserServiceGetEvent(nullptr), kUserInvalidArgument);
    s32 event[2] = {7, 7};
    EXPECT_EQ(UserServiceGetEvent(event), 0);
    EXPECT_EQ(event[0], 0); // login
    EXPECT_EQ(event[1], 1);
    s32 again[2] = {7, 7};
    EXPECT_EQ(UserServiceGetEvent(again), kUserNoEvent);
    EXPECT_EQ(again[0], 7);
    EXPECT_EQ(again[1], 7);
}

// ---- system service ----

TEST_F(ServicesTest, SystemParameters) {
    // Each row gives a parameter id and the value expected with the environment clear. Id 1 can be
    // changed through VT_LANGUAGE, as the end of the test shows.
    struct Row {
        s32 id;
        s32 value;
    } rows[] = {{1, 1}, {2, 1}, {3, 1}, {5, 0}, {7, 0}, {1000, 1}};
    for (const Row& r : rows) {
        s32 value = 12345;
        EXPECT_EQ(SystemServiceParamGetInt(r.id, &value), 0) << r.id;
        EXPECT_EQ(value, r.value) << r.id;
    }
    // A null pointer is checked before the id. Id 6 with a null pointer returns kSystemParameter,
    // while id 6 with a real pointer stops the process (see UnsupportedSystemParameterStops).
    EXPECT_EQ(SystemServiceParamGetInt(1, nullptr), kSystemParameter);
    EXPECT_EQ(SystemServiceParamGetInt(6, nullptr), kSystemParameter);
    setenv("VT_LANGUAGE", "12", 1);
    s32 language = 0;
    EXPECT_EQ(SystemServiceParamGetInt(1, &language), 0);
    EXPECT_EQ(language, 12);
}

// TZ offsets are west of UTC, so "ABC-5:30" means +330 minutes and "ABC3:30" means -210. Seconds
// are cut toward zero, not floored. -30 s gives 0, +90 s gives 1, and -90 s gives -1, not -2.
TEST_F(ServicesTest, TimeZoneParameterIsMinutesTruncatedTowardZero) {
    // The caller's TZ is kept and restored afterwards, with tzset, so the rest of the process
    // keeps its zone.
    const char* saved = std::getenv("TZ");
    std::string saved_tz = saved ? saved : "";
    struct Row {
        const char* tz;
        s32 minutes;
    } rows[] = {
        {"UTC0", 0},        {"ABC-5:30", 330}, {"ABC3:30", -210}, {"ABC0:00:30", 0}, // -30 s
        {"ABC-0:01:30", 1},                                                          // +90 s
        {"ABC0:01:30", -1},                                                          // -90 s
    };
    for (const Row& r : rows) {
        setenv("TZ", r.tz, 1);
        tzset();
        s32 value = 999;
        EXPECT_EQ(SystemServiceParamGetInt(4, &value), 0);
        EXPECT_EQ(value, r.minutes) << r.tz;
    }
    if (saved) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// An unsupported id, negative ones included, ends the process with code 21 and a STOP line on
// stderr.
TEST_F(ServicesTest, UnsupportedSystemParameterStops) {
    s32 value;
    EXPECT_EXIT(SystemServiceParamGetInt(6, &value), ::testing::ExitedWithCode(21),
                "^STOP: unsupported system parameter 6\n$");
    EXPECT_EXIT(SystemServiceParamGetInt(-3, &value), ::testing::ExitedWithCode(21),
                "^STOP: unsupported system parameter -3\n$");
}

// Exactly 12 status bytes are zeroed; byte 12 keeps its 0xEE.
TEST_F(ServicesTest, SystemServiceOtherEntries) {
    unsigned char status[16];
    std::memset(status, 0xEE, sizeof(status));
    EXPECT_EQ(SystemServiceGetStatus(nullptr), kSystemParameter);
    EXPECT_EQ(SystemServiceGetStatus(status), 0);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(status[i], 0) << i;
    }
    EXPECT_EQ(status[12], 0xEE);
    EXPECT_EQ(SystemServiceReceiveEvent(status), kSystemNoEvent);
    EXPECT_EQ(Capture([] { SystemServiceHideSplashScreen(); }),
              "Runtime: SystemService: splash screen hidden\n");
    EXPECT_EQ(Capture([] { SystemServiceLaunchWebBrowser("http://x", nullptr); }),
              "Runtime: SystemService: web browser request ignored (offline)\n");
}

int g_restarts = 0;
// Counts the restarts instead of ending the process, so LoadExec can be called several times in
// one test.
void FakeRestart() {
    ++g_restarts;
}

TEST_F(ServicesTest, WithoutTheStartUpCodeLoadExecRestartsItself) {
    EXPECT_EQ(CurrentRestart(), &RestartThroughCommand);
    SetRestart(&FakeRestart);
    EXPECT_EQ(CurrentRestart(), &FakeRestart);
}

// Each call prints the path and its arguments, sets VT_NEXT_GAME to vx1, calls the installed
// restart and returns 0 once that returns. A null path prints as "(null)". Of the ten arguments
// only x0 to x7 are printed.
TEST_F(ServicesTest, LoadExecPrintsTagsAndRestarts) {
    SetRestart(&FakeRestart);
    g_restarts = 0;
    unsetenv("VT_NEXT_GAME");
    ::testing::internal::CaptureStdout();
    // "b c" is printed without quotes, so the log does not show where arguments split.
    char a0[] = "-a", a1[] = "b c";
    char* args[] = {a0, a1, nullptr};
    EXPECT_EQ(SystemServiceLoadExec("/app0/other.bin", args), 0);
    char* many_storage[10];
    char names[10][4];
    for (int i = 0; i < 10; ++i) {
        names[i][0] = 'x';
        names[i][1] = static_cast<char>('0' + i);
        names[i][2] = '\0';
        many_storage[i] = names[i];
    }
    char* many[11];
    std::memcpy(many, many_storage, sizeof(many_storage));
    many[10] = nullptr;
    EXPECT_EQ(SystemServiceLoadExec(nullptr, many), 0);
    EXPECT_EQ(SystemServiceLoadExec("p", nullptr), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: SystemService: LoadExec(/app0/other.bin -a b c) -> GAME=vx1\n"
              "Runtime: SystemService: LoadExec((null) x0 x1 x2 x3 x4 x5 x6 x7) -> GAME=vx1\n"
              "Runtime: SystemService: LoadExec(p) -> GAME=vx1\n");
    EXPECT_EQ(g_restarts, 3);
    ASSERT_NE(std::getenv("VT_NEXT_GAME"), nullptr);
    EXPECT_STREQ(std::getenv("VT_NEXT_GAME"), "vx1");
    unsetenv("VT_NEXT_GAME");
}

// ---- common dialogs ----

struct MsgParams {
    // Mode sits at offset 56. The pointer to the sub-block goes at offset 64 for mode 1, 72 for
    // mode 2 and 80 for any other mode. In the sub-block, the system message type is at offset 0
    // and the text pointer at 8.
    unsigned char param[96] = {};
    unsigned char sub[16] = {};
    void Set(u32 mode, const char* text, bool with_sub = true) {
        std::memcpy(param + 56, &mode, 4);
        // Without a sub-block, the pointer written is null and the dialog prints empty text.
        const void* sub_ptr = with_sub ? static_cast<const void*>(sub) : nullptr;
        const std::size_t offset = mode == 1 ? 64 : mode == 2 ? 72 : 80;
        // Clears all three pointer slots first, so only the one for the current mode is set.
        std::memset(param + 64, 0, 24);
        std::memcpy(param + offset, &sub_ptr, sizeof(sub_ptr));
        std::memcpy(sub + 8, &text, sizeof(text));
    }
};

// Each field starts at a sentinel, so the test can see which ones GetResult writes. The order is
// mode, result, button.
struct DialogResult {
    u32 mode = 0xEEEE;
    s32 result = 0x7777;
    u32 button = 0xEEEE;
};

// Every dialog starts at status 0, refuses a second Initialize, and can be initialized again after
// Terminate. The loop leaves each one initialized, so the Error dialog's Initialize returns
// kDialogAlreadyInitialized and the Commerce dialog's Terminate succeeds.
TEST_F(ServicesTest, DialogInitialiseAndTerminateRules) {
    for (Dialog d :
         {Dialog::Message, Dialog::SaveData, Dialog::Profile, Dialog::Commerce, Dialog::Error}) {
        EXPECT_EQ(DialogStatus(d), 0);
        EXPECT_EQ(DialogTerminate(d), kDialogNotInitialized);
        EXPECT_EQ(DialogInitialize(d), 0);
        EXPECT_EQ(DialogStatus(d), 1);
        EXPECT_EQ(DialogInitialize(d), kDialogAlreadyInitialized);
        EXPECT_EQ(DialogTerminate(d), 0);
        EXPECT_EQ(DialogStatus(d), 0);
        EXPECT_EQ(DialogInitialize(d), 0); // again after terminate
    }
    using Fn = s32 (*)();
    EXPECT_EQ(Resolve<Fn>("sceErrorDialogInitialize")(), kDialogAlreadyInitialized);
    EXPECT_EQ(Resolve<Fn>("sceNpCommerceDialogTerminate")(), 0);
    EXPECT_EQ(Resolve<Fn>("sceNpCommerceDialogUpdateStatus")(), 0);
    EXPECT_EQ(Resolve<Fn>("sceCommonDialogInitialize")(), 0);
}

// Mode 2 is the progress bar. Its status stays 2, and it has no result, until Close. Then the
// status becomes 3 and the result reports button 1.
TEST_F(ServicesTest, ProgressBarRunsUntilClosed) {
    MsgParams p;
    p.Set(2, "Saving...");
    EXPECT_EQ(MsgDialogOpen(p.param), kDialogNotInitialized);
    ASSERT_EQ(MsgDialogInitialize(), 0);
    EXPECT_EQ(MsgDialogOpen(nullptr), kDialogParameter);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(MsgDialogOpen(p.param), 0);
    EXPECT_EQ(
        ::testing::internal::GetCapturedStdout(),
        "Runtime: MsgDialog mode 2, system message 0: \"Saving...\" (running until closed)\n");
    EXPECT_EQ(MsgDialogUpdateStatus(), 2);
    DialogResult r;
    EXPECT_EQ(MsgDialogGetResult(&r), kDialogNotFinished);
    EXPECT_EQ(MsgDialogUpdateStatus(), 2);
    EXPECT_EQ(MsgDialogClose(), 0);
    EXPECT_EQ(MsgDialogUpdateStatus(), 3);
    EXPECT_EQ(MsgDialogGetResult(nullptr), kDialogParameter);
    EXPECT_EQ(MsgDialogGetResult(&r), 0);
    EXPECT_EQ(r.mode, 2u);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.button, 1u);
    EXPECT_EQ(MsgDialogTerminate(), 0);
    EXPECT_EQ(MsgDialogClose(), kDialogNotInitialized);
}

// Modes 1, 3 and other values finish at once with status 3. Mode 2 runs until closed. The button
// is 1 except for one question, which mode 1 answers with button 2. The same text cut short under
// mode 2 still gives button 1. Only mode 3 prints the system message type, and mode 9 prints no
// text.
TEST_F(ServicesTest, MessageDialogAnswers) {
    struct Row {
        u32 mode;
        const char* text;
        bool with_sub;
        u32 system_type;
        u32 button;
        s32 status;
        const char* line;
    } rows[] = {
        {1, "Quit?", true, 0, 1, 3,
         "Runtime: MsgDialog mode 1, system message 0: \"Quit?\" (answered OK/YES, no dialog UI "
         "yet)\n"},
        {1, "Carry over save data from the PlayStation 3?", true, 0, 2, 3,
         "Runtime: MsgDialog mode 1, system message 0: \"Carry over save data from the "
         "PlayStation 3?\" (answered NO, no dialog UI yet)\n"},
        {2, "Carry over save data from the PlayStation", true, 0, 2, 2,
         "Runtime: MsgDialog mode 2, system message 0: \"Carry over save data from the "
         "PlayStation\" (running until closed)\n"},
        {1, nullptr, true, 0, 1, 3,
         "Runtime: MsgDialog mode 1, system message 0: \"\" (answered OK/YES, no dialog UI yet)\n"},
        {1, "ignored", false, 0, 1, 3,
         "Runtime: MsgDialog mode 1, system message 0: \"\" (answered OK/YES, no dialog UI yet)\n"},
        {2, "ignored", false, 0, 1, 2,
         "Runtime: MsgDialog mode 2, system message 0: \"\" (running until closed)\n"},
        {3, "", true, 4, 1, 3,
         "Runtime: MsgDialog mode 3, system message 4: \"\" (answered OK/YES, no dialog UI yet)\n"},
        {3, "", false, 0, 1, 3,
         "Runtime: MsgDialog mode 3, system message 0: \"\" (answered OK/YES, no dialog UI yet)\n"},
        {9, "x", true, 0, 1, 3,
         "Runtime: MsgDialog mode 9, system message 0: \"\" (answered OK/YES, no dialog UI yet)\n"},
    };
    ASSERT_EQ(MsgDialogInitialize(), 0);
    for (const Row& r : rows) {
        MsgParams p;
        p.Set(r.mode, r.text, r.with_sub);
        // Writes the system message type at offset 0 of the sub-block.
        std::memcpy(p.sub, &r.system_type, 4); // system message type at 0
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(MsgDialogOpen(p.param), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), r.line);
        EXPECT_EQ(MsgDialogUpdateStatus(), r.status);
        // A mode-2 dialog must be closed before it has a result.
        if (r.status == 2) {
            EXPECT_EQ(MsgDialogClose(), 0);
        }
        DialogResult result;
        EXPECT_EQ(MsgDialogGetResult(&result), 0);
        EXPECT_EQ(result.mode, r.mode);
        EXPECT_EQ(result.result, 0);
        EXPECT_EQ(result.button, r.button) << r.line;
    }
}

// The mode is at offset 52. Mode 3 finishes at once with button 1, and opening it twice prints one
// line. Mode 5 runs with status 2 and runtime_save_in_progress set to 1 until Close, then reports
// button 0. Mode 40 opens silently. Close with nothing running returns kDialogNotRunning.
TEST_F(ServicesTest, SaveDataDialogModes) {
    unsigned char param[64] = {};
    auto set_mode = [&](u32 mode) { std::memcpy(param + 52, &mode, 4); };
    set_mode(3);
    EXPECT_EQ(SaveDataDialogOpen(param), kDialogNotInitialized);
    ASSERT_EQ(SaveDataDialogInitialize(), 0);
    EXPECT_EQ(SaveDataDialogOpen(nullptr), kDialogParameter);
    EXPECT_EQ(SaveDataDialogClose(nullptr), kDialogNotRunning);
    DialogResult r;
    EXPECT_EQ(SaveDataDialogGetResult(&r), kDialogNotFinished);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(SaveDataDialogOpen(param), 0);
    EXPECT_EQ(SaveDataDialogOpen(param), 0); // printed once
    EXPECT_EQ(SaveDataDialogUpdateStatus(), 3);
    EXPECT_EQ(SaveDataDialogClose(nullptr), kDialogNotRunning);
    EXPECT_EQ(SaveDataDialogGetResult(&r), 0);
    EXPECT_EQ(r.mode, 3u);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.button, 1u);
    EXPECT_EQ(runtime_save_in_progress(), 0);

    set_mode(5);
    EXPECT_EQ(SaveDataDialogOpen(param), 0);
    EXPECT_EQ(SaveDataDialogUpdateStatus(), 2);
    // The GetStatus name resolves to the UpdateStatus entry, so both report 2.
    EXPECT_EQ(Resolve<s32 (*)()>("sceSaveDataDialogGetStatus")(), 2);
    EXPECT_EQ(runtime_save_in_progress(), 1);
    EXPECT_EQ(SaveDataDialogGetResult(&r), kDialogNotFinished);
    EXPECT_EQ(SaveDataDialogClose(nullptr), 0);
    EXPECT_EQ(runtime_save_in_progress(), 0);
    EXPECT_EQ(SaveDataDialogGetResult(nullptr), kDialogParameter);
    EXPECT_EQ(SaveDataDialogGetResult(&r), 0);
    EXPECT_EQ(r.mode, 5u);
    EXPECT_EQ(r.button, 0u);

    set_mode(40); // beyond the reported set: never printed
    EXPECT_EQ(SaveDataDialogOpen(param), 0);
    EXPECT_EQ(SaveDataDialogOpen(param), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: SaveDataDialog mode 3 opened (completed immediately, no dialog UI yet)\n"
              "Runtime: SaveDataDialog mode 5 opened (running until closed)\n");
    EXPECT_EQ(SaveDataDialogIsReadyToDisplay(), 1);
}

// Each of these dialogs refuses Open before Initialize, then finishes with status 3 as soon as it
// is opened.
TEST_F(ServicesTest, ImmediateDialogs) {
    struct Row {
        s32 (*init)();
        s32 (*open)(const void*);
        s32 (*status)();
        const char* line;
    } rows[] = {
        {&ProfileDialogInitialize, &ProfileDialogOpen, &ProfileDialogUpdateStatus,
         "Runtime: NpProfileDialog opened; completed immediately (no dialog UI yet)\n"},
        {&CommerceDialogInitialize, &CommerceDialogOpen, &CommerceDialogUpdateStatus,
         "Runtime: NpCommerceDialog opened; completed immediately (no dialog UI yet)\n"},
        {&ErrorDialogInitialize, &ErrorDialogOpen, &ErrorDialogUpdateStatus,
         "Runtime: ErrorDialog opened; completed immediately (no dialog UI yet)\n"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.open(nullptr), kDialogNotInitialized);
        ASSERT_EQ(r.init(), 0);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(r.open(nullptr), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), r.line);
        EXPECT_EQ(r.status(), 3);
    }
    s32 result = 5;
    // The profile result is always 0, and a null pointer is accepted.
    EXPECT_EQ(ProfileDialogGetResult(&result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ProfileDialogGetResult(nullptr), 0);
}

// ---- trophies ----

int g_registered = 0;
std::vector<int> g_unlocked;

// RegisterContext calls the first hook once. Each unlock calls the second hook with the trophy id
// and prints a line. It also writes -1 to the platinum output when one is given.
TEST_F(ServicesTest, TrophiesBecomeAchievements) {
    g_registered = 0;
    g_unlocked.clear();
    SetAchievements([] { ++g_registered; }, [](int id) { g_unlocked.push_back(id); });
    EXPECT_EQ(TrophyCreateContext(nullptr, 1, 0, 0), kTrophyParameter);
    EXPECT_EQ(TrophyCreateHandle(nullptr), kTrophyParameter);
    EXPECT_EQ(TrophyRegisterContext(1, 2, 0), 0);
    EXPECT_EQ(g_registered, 1);
    ::testing::internal::CaptureStdout();
    s32 platinum = 0;
    EXPECT_EQ(TrophyUnlockTrophy(1, 2, 7, &platinum), 0);
    EXPECT_EQ(TrophyUnlockTrophy(1, 2, 9, nullptr), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: trophy 7 unlocked\nRuntime: trophy 9 unlocked\n");
    EXPECT_EQ(platinum, -1);
    EXPECT_EQ(g_unlocked, (std::vector<int>{7, 9}));
    using Fn = s32 (*)(s32);
    EXPECT_EQ(Resolve<Fn>("sceNpTrophyDestroyContext")(1), 0);
    EXPECT_EQ(Resolve<Fn>("sceNpTrophyDestroyHandle")(2), 0);
}

// The first 8 bytes of each record hold its size. Bytes 8 to size - 1 are cleared only when 9 ≤
// size < 4096. With size 100, bytes 8–99 become 0 and byte 100 stays 0xCC. Sizes 0, 8 and 4096
// clear nothing past the size field, which itself is never changed.
TEST_F(ServicesTest, TrophyInfoRecordsAreClearedAfterTheirSize) {
    struct Row {
        u64 size;
        bool cleared;
    } rows[] = {{0, false}, {8, false}, {9, true}, {100, true}, {4095, true}, {4096, false}};
    for (const Row& r : rows) {
        std::vector<unsigned char> a(4200, 0xCC), b(4200, 0xCC);
        std::memcpy(a.data(), &r.size, 8);
        std::memcpy(b.data(), &r.size, 8);
        EXPECT_EQ(TrophyGetGameInfo(1, 2, a.data(), nullptr), 0);
        EXPECT_EQ(TrophyGetTrophyInfo(1, 2, 3, nullptr, b.data()), 0);
        for (const auto* v : {&a, &b}) {
            u64 size;
            std::memcpy(&size, v->data(), 8);
            EXPECT_EQ(size, r.size);
            const std::size_t end = r.cleared ? r.size : 8;
            for (std::size_t i = 8; i < end; ++i) {
                ASSERT_EQ((*v)[i], 0) << r.size << " at " << i;
            }
            EXPECT_EQ((*v)[end], 0xCC) << r.size;
        }
    }
    EXPECT_EQ(TrophyGetGameInfo(1, 2, nullptr, nullptr), 0);
    unsigned char flags[20];
    std::memset(flags, 0xCC, sizeof(flags));
    u32 count = 9;
    // Clears 16 flag bytes and reports 0 unlocked; byte 16 stays 0xCC. Null outputs are accepted.
    EXPECT_EQ(TrophyGetTrophyUnlockState(1, 2, flags, &count), 0);
    EXPECT_EQ(count, 0u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(flags[i], 0);
    }
    EXPECT_EQ(flags[16], 0xCC);
    EXPECT_EQ(TrophyGetTrophyUnlockState(1, 2, nullptr, nullptr), 0);
}

// ---- PlayGo ----

class PlayGoTest : public ServicesTest {
protected:
    // Gives each test a fresh game directory with sce_sys and a user directory, and points the
    // file layer at them.
    void SetUp() override {
        ServicesTest::SetUp();
        char dir[] = "/tmp/kv8_playgo_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        ASSERT_EQ(std::system(("mkdir -p " + root_ + "/game/sce_sys " + root_ + "/user").c_str()),
                  0);
        runtime_file_configure((root_ + "/game").c_str(), (root_ + "/user").c_str());
    }
    void TearDown() override {
        std::system(("rm -rf " + root_).c_str());
        ServicesTest::TearDown();
    }
    // Writes size bytes of 0x11, with the chunk count little-endian at bytes 10–11 when the file
    // has at least 12 bytes.
    void WriteChunkFile(std::size_t size, std::uint16_t chunks) {
        std::vector<unsigned char> bytes(size, 0x11);
        if (size >= 12) {
            bytes[10] = static_cast<unsigned char>(chunks);
            bytes[11] = static_cast<unsigned char>(chunks >> 8);
        }
        std::ofstream f(root_ + "/game/sce_sys/playgo-chunk.dat", std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    }
    std::string root_;
};

// With no file, or one too short to hold bytes 10–11, the count is 1. Otherwise it is the 16-bit
// value read there.
TEST_F(PlayGoTest, ChunkCountComesFromTheChunkFile) {
    struct Row {
        long size; // -1: no file
        std::uint16_t chunks;
        u32 expected;
    } rows[] = {{-1, 0, 1}, {11, 0, 1}, {12, 10, 10}, {64, 0x1234, 0x1234}};
    for (const Row& r : rows) {
        if (r.size >= 0) {
            WriteChunkFile(static_cast<std::size_t>(r.size), r.chunks);
        }
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(PlayGoInitialize(nullptr), 0);
        // (The file system may add its own line about the missing file first.)
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string line = "Runtime: PlayGo initialized; " + std::to_string(r.expected) +
                                 " chunks, all installed locally\n";
        ASSERT_GE(out.size(), line.size());
        // Only the end of the output is compared, because the file layer may print its own line
        // first.
        EXPECT_EQ(out.substr(out.size() - line.size()), line);
        EXPECT_EQ(PlayGoChunks(), r.expected);
    }
}

// Only handle 1, the one Open hands out, is valid. Every chunk id below the count has locus 3. Ids
// are handled in order and the first out-of-range id stops the call: for {3, 12}, loci[0] becomes
// 3, 12 ≥ 10 returns kPlayGoBadChunk, and loci[1] keeps -7.
TEST_F(PlayGoTest, LociAndChunkIds) {
    WriteChunkFile(12, 10);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(PlayGoInitialize(nullptr), 0);
    ::testing::internal::GetCapturedStdout();

    std::uint16_t ids[2] = {3, 12};
    std::int8_t loci[2] = {-7, -7};
    EXPECT_EQ(PlayGoGetLocus(1, ids, 2, loci), kPlayGoBadHandle); // not open
    EXPECT_EQ(PlayGoOpen(nullptr, nullptr), kPlayGoBadPointer);
    u32 handle = 0;
    ASSERT_EQ(PlayGoOpen(&handle, nullptr), 0);
    EXPECT_EQ(handle, 1u);
    EXPECT_EQ(PlayGoGetLocus(0, ids, 2, loci), kPlayGoBadHandle);
    EXPECT_EQ(PlayGoGetLocus(2, ids, 2, loci), kPlayGoBadHandle);
    EXPECT_EQ(PlayGoGetLocus(1, nullptr, 2, loci), kPlayGoBadPointer);
    EXPECT_EQ(PlayGoGetLocus(1, ids, 2, nullptr), kPlayGoBadPointer);
    EXPECT_EQ(PlayGoGetLocus(1, ids, 0, loci), kPlayGoBadSize);
    EXPECT_EQ(PlayGoGetLocus(1, ids, 2, loci), kPlayGoBadChunk);
    EXPECT_EQ(loci[0], 3);
    EXPECT_EQ(loci[1], -7);
    std::uint16_t all[10];
    for (std::uint16_t i = 0; i < 10; ++i) {
        all[i] = i;
    }
    std::int8_t all_loci[10] = {};
    EXPECT_EQ(PlayGoGetLocus(1, all, 10, all_loci), 0);
    for (std::int8_t l : all_loci) {
        EXPECT_EQ(l, 3);
    }

    u32 count = 0;
    EXPECT_EQ(PlayGoGetChunkId(1, nullptr, 0, nullptr), kPlayGoBadPointer);
    // A null list with a count pointer reports the total, 10. With a list, size 0 is refused, and
    // otherwise min(size, total) ids are written, each equal to its index.
    EXPECT_EQ(PlayGoGetChunkId(1, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 10u);
    std::uint16_t list[16];
    std::memset(list, 0xFF, sizeof(list));
    EXPECT_EQ(PlayGoGetChunkId(1, list, 0, &count), kPlayGoBadSize);
    EXPECT_EQ(PlayGoGetChunkId(1, list, 4, &count), 0);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(list[3], 3);
    EXPECT_EQ(list[4], 0xFFFF);
    EXPECT_EQ(PlayGoGetChunkId(1, list, 16, &count), 0);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(list[9], 9);
    EXPECT_EQ(list[10], 0xFFFF);
    EXPECT_EQ(PlayGoGetChunkId(3, list, 16, &count), kPlayGoBadHandle);
}

// Before Open every query reports a bad handle. After it, the null checks come first and then
// fixed answers: ETA 0, speed 2, every language bit set, progress 1 of 1 and an empty to-do list.
TEST_F(PlayGoTest, OtherQueries) {
    u32 handle = 0;
    EXPECT_EQ(PlayGoGetEta(1, nullptr, 0, nullptr), kPlayGoBadHandle);
    ASSERT_EQ(PlayGoOpen(&handle, nullptr), 0);
    u64 eta = 9, mask = 0, progress[2] = {0, 0};
    u32 speed = 0, todo = 9;
    EXPECT_EQ(PlayGoGetEta(1, nullptr, 0, nullptr), kPlayGoBadPointer);
    EXPECT_EQ(PlayGoGetEta(1, nullptr, 0, &eta), 0);
    EXPECT_EQ(eta, 0u);
    EXPECT_EQ(PlayGoGetInstallSpeed(1, nullptr), kPlayGoBadPointer);
    EXPECT_EQ(PlayGoGetInstallSpeed(1, &speed), 0);
    EXPECT_EQ(speed, 2u);
    EXPECT_EQ(PlayGoGetLanguageMask(1, nullptr), kPlayGoBadPointer);
    EXPECT_EQ(PlayGoGetLanguageMask(1, &mask), 0);
    EXPECT_EQ(mask, ~0ull);
    EXPECT_EQ(PlayGoGetProgress(1, nullptr, 0, nullptr), kPlayGoBadPointer);
    EXPECT_EQ(PlayGoGetProgress(1, nullptr, 0, progress), 0);
    EXPECT_EQ(progress[0], 1u);
    EXPECT_EQ(progress[1], 1u);
    EXPECT_EQ(PlayGoGetToDoList(1, nullptr, 0, nullptr), kPlayGoBadPointer);
    EXPECT_EQ(PlayGoGetToDoList(1, nullptr, 0, &todo), 0);
    EXPECT_EQ(todo, 0u);
    EXPECT_EQ(PlayGoSetInstallSpeed(1, 1), 0);
    EXPECT_EQ(PlayGoSetInstallSpeed(0, 1), kPlayGoBadHandle);
    EXPECT_EQ(PlayGoSetLanguageMask(1, 1), 0);
    EXPECT_EQ(PlayGoPrefetch(1, nullptr, 0, 0), 0);
    EXPECT_EQ(PlayGoPrefetch(5, nullptr, 0, 0), kPlayGoBadHandle);
    using Fn = s32 (*)(u32);
    EXPECT_EQ(reinterpret_cast<Fn>(runtime_offline_resolve("scePlayGoClose"))(1), 0);
}

// ---- devices ----

TEST_F(ServicesTest, MouseAndDiscMap) {
    unsigned char data[48];
    std::memset(data, 0xCC, sizeof(data));
    // Rejects a null buffer and any count of 0 or less. Otherwise one record of 40 zero bytes is
    // written and 1 is returned, whatever the count.
    EXPECT_EQ(MouseRead(1, nullptr, 1), kMouseParameter);
    EXPECT_EQ(MouseRead(1, data, 0), kMouseParameter);
    EXPECT_EQ(MouseRead(1, data, -1), kMouseParameter);
    EXPECT_EQ(MouseRead(1, data, 8), 1);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(data[i], 0);
    }
    EXPECT_EQ(data[40], 0xCC);
    EXPECT_EQ(Resolve<s32 (*)()>("sceDiscMapIsRequestOnHDD")(), kDiscMapNoData);
    EXPECT_EQ(Resolve<s32 (*)()>("sceMouseInit")(), 0);
    EXPECT_EQ(Resolve<s32 (*)()>("scePadSetLightBar")(), 0);
}

// ---- network and online (offline answers) ----

TEST_F(ServicesTest, ByteOrder) {
    EXPECT_EQ(NetHtons(0x1234), 0x3412);
    EXPECT_EQ(Resolve<std::uint16_t (*)(std::uint16_t)>("sceNetNtohs")(0xABCD), 0xCDAB);
    EXPECT_EQ(NetHtonl(0x12345678u), 0x78563412u);
    EXPECT_EQ(Resolve<u32 (*)(u32)>("sceNetNtohl")(0x000000FFu), 0xFF000000u);
}

TEST_F(ServicesTest, AddressConversions) {
    s32* err = NetErrnoLoc();
    ASSERT_EQ(err, Resolve<s32* (*)()>("sceNetErrnoLoc")());
    *err = 0;
    unsigned char addr[4] = {};
    EXPECT_EQ(NetInetPton(10, "::1", addr), kNetBadFamily);
    EXPECT_EQ(*err, 47);
    *err = 0;
    EXPECT_EQ(NetInetPton(2, "192.168.1.20", addr), 1);
    EXPECT_EQ(addr[0], 192);
    EXPECT_EQ(addr[3], 20);
    EXPECT_EQ(NetInetPton(2, "300.1.1.1", addr), 0);
    EXPECT_EQ(NetInetPton(2, "localhost", addr), 0);
    EXPECT_EQ(*err, 0);
    char text[16];
    const unsigned char loop[4] = {127, 0, 0, 1};
    EXPECT_EQ(NetInetNtop(2, loop, text, sizeof(text)), text);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(NetInetNtop(2, loop, text, 5), nullptr); // too small
    EXPECT_EQ(NetInetNtop(28, loop, text, sizeof(text)), nullptr);
    EXPECT_EQ(*err, 47);
}

TEST_F(ServicesTest, NetworkIsUnreachable) {
    using Fn = s32 (*)();
    // Every resolved network call returns kNetUnreachable and sets the net errno to 51.
    for (const char* name : {"sceNetSocket", "sceNetConnect", "sceNetRecvfrom", "sceNetEpollWait",
                             "sceNetResolverStartNtoa"}) {
        *NetErrnoLoc() = 0;
        EXPECT_EQ(Resolve<Fn>(name)(), kNetUnreachable) << name;
        EXPECT_EQ(*NetErrnoLoc(), 51) << name;
    }
    s32 state = 9;
    EXPECT_EQ(NetCtlGetState(nullptr), kNetCtlParameter);
    EXPECT_EQ(NetCtlGetState(&state), 0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(NetCtlGetInfo(1, nullptr), kNetCtlNoInfo);
    EXPECT_EQ(NetCtlRegisterCallback(nullptr, nullptr, nullptr), kNetCtlParameter);
    unsigned char nat[20];
    std::memset(nat, 0xCC, sizeof(nat));
    EXPECT_EQ(NetCtlGetNatInfo(nullptr), kNetCtlParameter);
    // Writes three u32 values at offsets 4–15 and leaves the 4-byte size field and byte 16
    // untouched.
    EXPECT_EQ(NetCtlGetNatInfo(nat), 0);
    u32 f[3];
    std::memcpy(f, nat + 4, 12);
    EXPECT_EQ(nat[0], 0xCC); // the size is untouched
    EXPECT_EQ(f[0], 0u);
    EXPECT_EQ(f[1], 3u);
    EXPECT_EQ(f[2], 0u);
    EXPECT_EQ(nat[16], 0xCC);
}

TEST_F(ServicesTest, HttpAndNpAreOffline) {
    using Fn = s32 (*)();
    EXPECT_EQ(Resolve<Fn>("sceHttpSendRequest")(), kHttpNoConnection);
    EXPECT_EQ(Resolve<Fn>("sceHttpReadData")(), kHttpNoConnection);
    EXPECT_EQ(HttpCreateEpoll(1, nullptr), kHttpParameter);
    const auto start = std::chrono::steady_clock::now();
    // A timeout of 20000 must block for at least 19 ms. A negative timeout returns 0.
    EXPECT_EQ(HttpWaitRequest(1, nullptr, 1, 20000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
    EXPECT_EQ(HttpWaitRequest(1, nullptr, 1, -5), 0);
    s32 state = 0;
    EXPECT_EQ(NpGetState(1, nullptr), kNpParameter);
    EXPECT_EQ(NpGetState(1, &state), 0);
    // The state is always 1, and polling an async request always reports kNpSignedOut.
    EXPECT_EQ(state, 1);
    s32 result = 0;
    EXPECT_EQ(NpPollAsync(5, &result), 0);
    EXPECT_EQ(result, kNpSignedOut);
    EXPECT_EQ(NpPollAsync(5, nullptr), 0);
    EXPECT_EQ(Resolve<Fn>("sceNpGetOnlineId")(), kNpSignedOut);
    EXPECT_EQ(Resolve<Fn>("sceNpMatching2CreateContext")(), kNpSignedOut);
    EXPECT_EQ(Resolve<Fn>("sceNpMatching2Initialize")(), 0);
    EXPECT_EQ(NpRegisterGamePresenceCallback(nullptr, nullptr), 0);
}

// The two id comparisons of the rows here: the online id (bytes 0-15) as a string of at most
// 16 bytes, then, for NP ids, the option bytes (20-27, the platform tag in 24-27) and the
// reserved bytes (28-35) byte for byte. The terminator and filler (16-19) never count.
struct NpIdCase {
    // The label shown by SCOPED_TRACE for each case.
    const char* what;
    const char* a; // online id of the first
    const char* b; // online id of the second
    int at;        // a byte of the second set to value (-1: none)
    unsigned char value;
    bool same_np_id;
    bool same_online_id;
};

// Copies at most 16 bytes of the online id and leaves the rest of bytes 0–19 zero. Bytes 20, 24–26
// and 30 get fixed non-zero values, so the option and reserved bytes have content to compare.
std::array<unsigned char, 36> MakeNpId(const char* online) {
    std::array<unsigned char, 36> id{};
    std::memcpy(id.data(), online, std::min<std::size_t>(std::strlen(online), 16));
    id[20] = 'o';
    id[24] = 'p';
    id[25] = 's';
    id[26] = '4';
    id[30] = 7;
    return id;
}

// Each pair is compared both ways round, so the result must not depend on argument order. In
// "bytes after a common NUL", both ids end after "abc" at byte 3, so the 'x' at byte 10 does not
// count. A 16-character id has no NUL in bytes 0–15, so all 16 are compared.
TEST_F(ServicesTest, NpIdsCompareByOnlineIdOptionAndReservedBytes) {
    const NpIdCase cases[] = {
        {"equal", "alice", "alice", -1, 0, true, true},
        {"case matters", "abc", "ABC", -1, 0, false, false},
        {"a prefix differs", "ab", "abc", -1, 0, false, false},
        {"bytes after a common NUL", "abc", "abc", 10, 'x', true, true},
        {"byte 15 after a common NUL", "abc", "abc", 15, 9, true, true},
        {"the terminator", "abc", "abc", 16, 'z', true, true},
        {"the filler", "abc", "abc", 19, 1, true, true},
        {"sixteen characters, terminator differs", "abcdefghijklmnop", "abcdefghijklmnop", 16, 'q',
         true, true},
        {"the sixteenth character", "abcdefghijklmnop", "abcdefghijklmnoq", -1, 0, false, false},
        {"high bytes", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", -1, 0, true, true},
        {"high byte against low", "\xc3", "C", -1, 0, false, false},
        {"an option byte", "alice", "alice", 21, 'x', false, true},
        {"the platform tag", "alice", "alice", 26, '5', false, true},
        {"a reserved byte", "alice", "alice", 35, 1, false, true},
        {"the first reserved byte", "alice", "alice", 28, 1, false, true},
    };
    using Cmp = s32 (*)(const void*, const void*);
    const Cmp np_id = reinterpret_cast<Cmp>(runtime_services_resolve("sceNpCmpNpId"));
    const Cmp online_id = reinterpret_cast<Cmp>(runtime_services_resolve("sceNpCmpOnlineId"));
    ASSERT_EQ(np_id, &NpCmpNpId);
    ASSERT_EQ(online_id, &NpCmpOnlineId);
    for (const NpIdCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto a = MakeNpId(c.a);
        auto b = MakeNpId(c.b);
        if (c.at >= 0) {
            b[static_cast<std::size_t>(c.at)] = c.value;
        }
        EXPECT_EQ(np_id(a.data(), b.data()), c.same_np_id ? 0 : kNpIdMismatch);
        EXPECT_EQ(np_id(b.data(), a.data()), c.same_np_id ? 0 : kNpIdMismatch);
        EXPECT_EQ(online_id(a.data(), b.data()), c.same_online_id ? 0 : kNpIdMismatch);
        EXPECT_EQ(online_id(b.data(), a.data()), c.same_online_id ? 0 : kNpIdMismatch);
    }
    const auto a = MakeNpId("alice");
    // Either argument null, or both, gives kNpParameter from both comparisons.
    for (Cmp cmp : {np_id, online_id}) {
        EXPECT_EQ(cmp(nullptr, a.data()), kNpParameter);
        EXPECT_EQ(cmp(a.data(), nullptr), kNpParameter);
        EXPECT_EQ(cmp(nullptr, nullptr), kNpParameter);
    }
}

TEST_F(ServicesTest, VoiceAndAudioIn) {
    EXPECT_EQ(VoiceCreatePort(nullptr, nullptr), kVoiceParameter);
    unsigned char info[48];
    std::memset(info, 0xCC, sizeof(info));
    EXPECT_EQ(VoiceGetPortInfo(1, nullptr), kVoiceParameter);
    // Clears 40 bytes of port info; byte 40 keeps 0xCC.
    EXPECT_EQ(VoiceGetPortInfo(1, info), 0);
    EXPECT_EQ(info[39], 0);
    EXPECT_EQ(info[40], 0xCC);
    u32 size = 100;
    EXPECT_EQ(VoiceReadFromOPort(1, nullptr, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(VoiceReadFromOPort(1, nullptr, nullptr), 0);
    EXPECT_EQ(Resolve<s32 (*)()>("sceAudioInOpen")(), kAudioInUnavailable);
}

// ---- offline table ----

TEST_F(ServicesTest, OfflineDialogsFinishAsCancelled) {
    // Each of these four offline dialogs goes through the same cycle. Init moves it to status 1,
    // and Open prints one line and finishes it at status 3 with result 1 (cancelled). Term returns
    // it to 0. Close exists only for the web browser, where it also moves the status to 3.
    const char* names[] = {"GameCustomData", "Invitation", "WebBrowser", "NpSnsFacebook"};
    for (const char* n : names) {
        auto fn = [&](const char* suffix) {
            return runtime_offline_resolve((std::string("sce") + n + "Dialog" + suffix).c_str());
        };
        auto init = reinterpret_cast<s32 (*)()>(fn("Initialize"));
        auto term = reinterpret_cast<s32 (*)()>(fn("Terminate"));
        auto open = reinterpret_cast<s32 (*)(const void*)>(fn("Open"));
        auto status = reinterpret_cast<s32 (*)()>(fn("UpdateStatus"));
        auto result = reinterpret_cast<s32 (*)(void*)>(fn("GetResult"));
        ASSERT_TRUE(init && term && open && status && result) << n;
        EXPECT_EQ(term(), kDialogNotInitialized) << n;
        EXPECT_EQ(open(nullptr), kDialogNotInitialized) << n;
        s32 out = 0;
        EXPECT_EQ(result(&out), kDialogNotFinished) << n;
        EXPECT_EQ(init(), 0);
        EXPECT_EQ(init(), kDialogAlreadyInitialized) << n;
        EXPECT_EQ(status(), 1);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(open(nullptr), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  std::string("Runtime: ") + n +
                      "Dialog opened; finished as cancelled (not available in this port)\n");
        EXPECT_EQ(status(), 3);
        EXPECT_EQ(init(), kDialogAlreadyInitialized);
        EXPECT_EQ(result(nullptr), kDialogParameter);
        EXPECT_EQ(result(&out), 0);
        EXPECT_EQ(out, 1);
        EXPECT_EQ(term(), 0);
        EXPECT_EQ(status(), 0);
        EXPECT_EQ(term(), kDialogNotInitialized);
    }
    auto close = reinterpret_cast<s32 (*)()>(runtime_offline_resolve("sceWebBrowserDialogClose"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(runtime_offline_resolve("sceInvitationDialogClose"), nullptr);
    EXPECT_EQ(close(), kDialogNotInitialized);
    EXPECT_EQ(OfflineDialogInitialize(OfflineDialog::WebBrowser), 0);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(OfflineDialogStatus(OfflineDialog::WebBrowser), 3);
}

// The offline ids come from their own counter, which gives 2 after a reset, and the shared counter
// advances independently.
TEST_F(ServicesTest, OfflineIdsStartAtTwo) {
    using Fn = s32 (*)();
    const s32 shared = Resolve<Fn>("sceHttpInit")(); // the shared counter is separate
    EXPECT_EQ(reinterpret_cast<Fn>(runtime_offline_resolve("sceNpWordFilterCreateTitleCtx"))(), 2);
    EXPECT_EQ(reinterpret_cast<Fn>(runtime_offline_resolve("sceNpInGameMessageCreateHandle"))(), 3);
    EXPECT_EQ(Resolve<Fn>("sceHttpInit")(), shared + 1);
}

TEST_F(ServicesTest, OfflineAnswers) {
    using Fn = s32 (*)();
    EXPECT_EQ(reinterpret_cast<Fn>(runtime_offline_resolve("sceContentExportStart"))(),
              kContentExportUnavailable);
    EXPECT_EQ(reinterpret_cast<Fn>(runtime_offline_resolve("sceRtcParseDateTime"))(),
              kRtcParameter);
    EXPECT_EQ(reinterpret_cast<Fn>(runtime_offline_resolve("sceNpBandwidthTestInitStart"))(),
              kNpSignedOut);
    EXPECT_EQ(reinterpret_cast<Fn>(runtime_offline_resolve("sceVideoRecordingOpen"))(), 0);

    unsigned char status[80];
    std::memset(status, 0xCC, sizeof(status));
    auto live = reinterpret_cast<s32 (*)(void*)>(
        runtime_offline_resolve("sceGameLiveStreamingGetCurrentStatus"));
    // Clears 72 bytes of the status record; byte 72 stays 0xCC. A null pointer is accepted.
    EXPECT_EQ(live(status), 0);
    EXPECT_EQ(status[71], 0);
    EXPECT_EQ(status[72], 0xCC);
    EXPECT_EQ(live(nullptr), 0);

    auto feedback = reinterpret_cast<s32 (*)(u32, u32*)>(
        runtime_offline_resolve("sceGameLiveStreamingGetSocialFeedbackMessagesCount"));
    u32 count = 5;
    EXPECT_EQ(feedback(0, &count), 0);
    EXPECT_EQ(count, 0u);

    auto poll =
        reinterpret_cast<s32 (*)(s32, s32*)>(runtime_offline_resolve("sceNpWordFilterPollAsync"));
    s32 result = 0;
    EXPECT_EQ(poll(1, &result), 0);
    EXPECT_EQ(result, kNpSignedOut);

    auto color =
        reinterpret_cast<s32 (*)(s32, u32*)>(runtime_offline_resolve("sceUserServiceGetUserColor"));
    u32 c = 7;
    EXPECT_EQ(color(1, &c), 0);
    EXPECT_EQ(c, 0u);
}

// One minute is 60,000,000 ticks, so -1 minute gives in - 60000000 and 2 minutes give in +
// 120000000.
TEST_F(ServicesTest, RtcTickAddMinutes) {
    auto add = reinterpret_cast<s32 (*)(u64*, const u64*, std::int64_t)>(
        runtime_offline_resolve("sceRtcTickAddMinutes"));
    ASSERT_EQ(add, &RtcTickAddMinutes);
    u64 in = 1000000000ull, out = 0;
    EXPECT_EQ(add(&out, &in, -1), 0);
    EXPECT_EQ(out, in - 60000000ull);
    EXPECT_EQ(add(&out, &in, 2), 0);
    EXPECT_EQ(out, in + 120000000ull);
    EXPECT_EQ(add(nullptr, &in, 1), kRtcParameter);
    EXPECT_EQ(add(&out, nullptr, 1), kRtcParameter);
}

// After a reset and two NewId calls the counter stands at 2. The PlayGo count reads 1 without a
// PlayGoInitialize, and the offline counters stay at 0.
TEST_F(ServicesTest, Reports) {
    ResetForTests();
    NewId();
    NewId();
    ::testing::internal::CaptureStdout();
    runtime_services_report();
    runtime_offline_report();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: Services ids=2, dialogs opened=0, trophies unlocked=0, PlayGo chunks=1, "
              "LoadExec=0\n"
              "Runtime: Offline services ids=0, dialogs opened=0\n");
}

} // namespace
