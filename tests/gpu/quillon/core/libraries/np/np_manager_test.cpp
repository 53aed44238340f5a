// The NP manager and NP authorisation without online play: the request table, the
// request-bound checks, state events and callbacks, hooks, the account-fact texts, the
// SDK gates and the offline answers. The profile has an npid, country "usa" and
// language "Fr" (see CMakeLists.txt).

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_auth.h"
#include "core/libraries/np/np_manager.h"

namespace {

using namespace Libraries::Np::NpManager;
using Libraries::Np::OrbisNpId;
using Libraries::Np::OrbisNpOnlineId;

// Each test starts from a reset manager, so request ids begin again at 0x20000001 and no callback,
// hook or slot left by an earlier test shifts the exact values asserted below.
class NpManagerTest : public testing::Test {
protected:
    void SetUp() override {
        ResetForTests();
        // With these arguments the queries answer as signed out (see OfflineAnswers), and calls
        // for user -1 follow the 0x9000000 row of SdkGatesForUserMinusOne.
        SetStateForTests(false, 0x9000000);
    }
};

// Error codes come back as negative s32 values. Casting them to u32 lets them compare with
// unsigned hex literals such as 0x80550013u.
u32 U(s32 v) {
    return static_cast<u32>(v);
}

TEST_F(NpManagerTest, RequestLifecycle) {
    // Ids are handed out in order. The loop fills every slot, from 0x20000001 to 0x20000001 +
    // kMaxRequests - 1, so the next create has no room.
    for (s32 i = 0; i < kMaxRequests; ++i) {
        EXPECT_EQ(sceNpCreateRequest(), 0x20000001 + i);
    }
    EXPECT_EQ(U(sceNpCreateRequest()), 0x80550013u); // the 33rd
    EXPECT_EQ(sceNpDeleteRequest(0x20000005), 0);
    EXPECT_EQ(U(sceNpDeleteRequest(0x20000005)), 0x80550014u);
    // The only free slot is the one just deleted, so creation hands back the same id rather than a
    // new one past the end.
    EXPECT_EQ(sceNpCreateRequest(), 0x20000005);              // the freed slot again
    // 0x10000001 is the first NpAuth request id (see the NpAuth tests), and the manager refuses it
    // as unknown.
    EXPECT_EQ(U(sceNpAbortRequest(0x10000001)), 0x80550014u); // an NpAuth id
    EXPECT_EQ(U(sceNpDeleteRequest(0x20000021)), 0x80550014u);
}

// A request serves one check only. A synchronous request returns the check's code directly. An
// asynchronous one returns 0 and keeps the code for sceNpWaitAsync and sceNpPollAsync.
TEST_F(NpManagerTest, CompletionRule) {
    s32 result = 0;
    // Synchronous, signed out: the code is returned; a second use is refused.
    const s32 sync = sceNpCreateRequest();
    // Waiting on a synchronous request fails both before and after it is used, so wait and poll
    // work only for requests made with sceNpCreateAsyncRequest.
    EXPECT_EQ(U(sceNpWaitAsync(sync, &result)), 0x80550015u); // never used
    EXPECT_EQ(U(sceNpCheckNpAvailabilityA(sync, 1)), 0x80550006u);
    EXPECT_EQ(U(sceNpWaitAsync(sync, &result)), 0x80550015u); // not asynchronous
    // The first check used the request, so the same availability check now gets 0x80550003 instead
    // of the signed-out code.
    EXPECT_EQ(U(sceNpCheckNpAvailabilityA(sync, 1)), 0x80550003u);
    // Asynchronous: 0 now, the code through wait and poll.
    const OrbisNpCreateAsyncRequestParameter param{24, 0, 0, {}};
    const s32 async = sceNpCreateAsyncRequest(&param);
    EXPECT_EQ(sceNpCheckNpAvailabilityA(async, 1), 0);
    EXPECT_EQ(sceNpWaitAsync(async, &result), 0);
    EXPECT_EQ(U(result), 0x80550006u);
    // Aborting after completion returns 0 but keeps the stored code: the poll below still reads
    // 0x80550006.
    EXPECT_EQ(sceNpAbortRequest(async), 0); // a completed request stays completed
    result = 0;
    EXPECT_EQ(sceNpPollAsync(async, &result), 0);
    EXPECT_EQ(U(result), 0x80550006u);
    // A second use of a completed asynchronous request is refused directly. The refusal also
    // replaces the stored result, as the next poll reads 0x80550003.
    EXPECT_EQ(sceNpCheckNpReachability(async, 1), static_cast<s32>(0x80550003u));
    EXPECT_EQ(sceNpPollAsync(async, &result), 0);
    EXPECT_EQ(U(result), 0x80550003u);
    // Aborted before use.
    const s32 aborted = sceNpCreateAsyncRequest(&param);
    // Aborting twice is accepted. A later use returns 0x80550012, and the same code is what the
    // wait reports.
    EXPECT_EQ(sceNpAbortRequest(aborted), 0);
    EXPECT_EQ(sceNpAbortRequest(aborted), 0);
    EXPECT_EQ(U(sceNpCheckNpReachability(aborted, 1)), 0x80550012u);
    EXPECT_EQ(sceNpWaitAsync(aborted, &result), 0);
    EXPECT_EQ(U(result), 0x80550012u);
    // Argument checks.
    const OrbisNpCreateAsyncRequestParameter bad{16, 0, 0, {}};
    EXPECT_EQ(U(sceNpCreateAsyncRequest(nullptr)), 0x80550003u);
    EXPECT_EQ(U(sceNpCreateAsyncRequest(&bad)), 0x80550011u);
    EXPECT_EQ(U(sceNpCheckNpAvailabilityA(sync, -1)), 0x80550003u);
    EXPECT_EQ(U(sceNpCheckNpAvailabilityA(0, 1)), 0x80550003u);
    EXPECT_EQ(U(sceNpWaitAsync(async, nullptr)), 0x80550003u);
    OrbisNpOnlineId nobody{};
    std::memcpy(nobody.data, "nobody", 6);
    // sync was already used, yet the answer is 0x80550007, the code an unknown user gets in
    // OfflineAnswers. An online id other than the profile's is therefore checked before the
    // request's used state.
    EXPECT_EQ(U(sceNpCheckNpAvailability(sync, &nobody)), 0x80550007u);
}

TEST_F(NpManagerTest, CheckPlusArgumentsFailBeforeTheRequest) {
    const s32 req = sceNpCreateRequest();
    OrbisNpCheckPlusResult out{};
    // Builds a parameter from size, user and features with every reserved byte zero, so each case
    // differs from a valid one in one field.
    auto param = [](u64 size, s32 user, u64 features) {
        OrbisNpCheckPlusParameter p{};
        p.size = size;
        p.user_id = user;
        p.features = features;
        return p;
    };
    auto reserved = param(56, 1, 1);
    reserved.reserved[31] = 1;
    const struct {
        OrbisNpCheckPlusParameter p;
        u32 code;
    } cases[] = {{param(56, 1, 0), 0x80550003},
                 {param(56, 1, 4), 0x80550003},
                 {param(48, 1, 1), 0x80550011},
                 {param(56, -1, 1), 0x80550003},
                 {reserved, 0x80550003}};
    for (const auto& c : cases) {
        EXPECT_EQ(U(sceNpCheckPlus(req, &c.p, &out)), c.code);
    }
    const auto ok = param(56, 1, 3);
    EXPECT_EQ(U(sceNpCheckPlus(0, &ok, &out)), 0x80550003u);
    // out.authorized stays false because the request fails as signed out.
    EXPECT_EQ(U(sceNpCheckPlus(req, &ok, &out)), 0x80550006u); // still usable; signed out
    EXPECT_FALSE(out.authorized);
}

TEST_F(NpManagerTest, SetTimeout) {
    const s32 req = sceNpCreateRequest();
    // Rows 1 and 2 pass. Zero timeouts pass with count 1, but the same zeros fail with count 0.
    // Nonzero timeouts meet floors: 1000000 passes and 999999 fails for the first, and 10000000
    // passes while 5000000, 9999999 and 1 fail for the others. Id 0 is refused with the argument
    // code. 0x20000010 was never created and gets the unknown-request code.
    const struct {
        s32 id, count;
        u32 t1, t2, t3, t4;
        u32 code;
    } cases[] = {
        {req, 1, 0, 0, 0, 0, 0},
        {req, 0, 1000000, 10000000, 10000000, 10000000, 0},
        {req, 1, 0, 5000000, 0, 0, 0x80550003},
        {req, 1, 999999, 0, 0, 0, 0x80550003},
        {req, -1, 0, 0, 0, 0, 0x80550003},
        {req, 0, 0, 0, 0, 0, 0x80550003},
        {req, 1, 0, 0, 9999999, 0, 0x80550003},
        {req, 1, 0, 0, 0, 1, 0x80550003},
        {0, 1, 0, 0, 0, 0, 0x80550003},
        {0x20000010, 1, 0, 0, 0, 0, 0x80550014},
    };
    for (const auto& c : cases) {
        // Streaming the row's values identifies which case failed, since every row shares the same
        // id and most share the code.
        EXPECT_EQ(U(sceNpSetTimeout(c.id, c.count, c.t1, c.t2, c.t3, c.t4)), c.code)
            << c.count << " " << c.t1 << " " << c.t2 << " " << c.t3 << " " << c.t4;
    }
}

// ---- events and callbacks ----

std::vector<std::string> g_calls;

// Notes whether an NpId pointer came with the event. The expected lists below show one for
// SignedIn (state 2) and none for SignedOut (state 1).
void Legacy(s32 user, OrbisNpState state, OrbisNpId* id, void*) {
    g_calls.push_back("legacy " + std::to_string(user) + " " +
                      std::to_string(static_cast<u32>(state)) + (id ? " id" : " null"));
}
// The user data is a C string label, so the record shows which of the two A slots ran.
void SlotA(s32 user, OrbisNpState state, void* ud) {
    g_calls.push_back(std::string(static_cast<const char*>(ud)) + " " + std::to_string(user) + " " +
                      std::to_string(static_cast<u32>(state)));
}
void SlotB(s32 user, OrbisNpState state, void* ud) {
    SlotA(user, state, ud);
}
void Toolkit(s32 user, OrbisNpState state, void*) {
    g_calls.push_back("toolkit " + std::to_string(user) + " " +
                      std::to_string(static_cast<u32>(state)));
}
void Reach(s32 user, OrbisNpReachabilityState state, void*) {
    g_calls.push_back("reach " + std::to_string(user) + " " +
                      std::to_string(static_cast<u32>(state)));
}

TEST_F(NpManagerTest, DispatchOrderAndReachabilityChanges) {
    g_calls.clear();
    QueueNpStateEvent(1, OrbisNpState::SignedIn);
    // The queued event is consumed even though nothing is registered, so it never reaches the
    // callbacks registered afterwards.
    EXPECT_EQ(sceNpCheckCallback(), 0); // consumed with nobody listening
    EXPECT_TRUE(g_calls.empty());

    char a[] = "A", b[] = "B";
    EXPECT_EQ(sceNpRegisterStateCallback(&Legacy, nullptr), 0);
    EXPECT_EQ(U(sceNpRegisterStateCallback(&Legacy, nullptr)), 0x80550008u);
    // The A variant returns slot numbers from 1 upward, while the legacy, toolkit and reachability
    // registrations return 0.
    EXPECT_EQ(sceNpRegisterStateCallbackA(&SlotA, a), 1);
    EXPECT_EQ(sceNpRegisterStateCallbackA(&SlotB, b), 2);
    EXPECT_EQ(sceNpRegisterStateCallbackForToolkit(&Toolkit, nullptr), 0);
    EXPECT_EQ(sceNpRegisterNpReachabilityStateCallback(&Reach, nullptr), 0);
    QueueNpStateEvent(1, OrbisNpState::SignedIn);
    QueueNpStateEvent(1, OrbisNpState::SignedOut);
    QueueNpStateEvent(1, OrbisNpState::SignedIn);
    // Each event runs every state callback in the order legacy, A slots by slot number, then
    // toolkit. Reachability reports follow after all three events, one per change: SignedIn gives
    // 2 and SignedOut gives 0.
    EXPECT_EQ(sceNpCheckCallbackForLib(), 0);
    const std::vector<std::string> expected = {
        "legacy 1 2 id", "A 1 2",       "B 1 2",       "toolkit 1 2",   "legacy 1 1 null",
        "A 1 1",         "B 1 1",       "toolkit 1 1", "legacy 1 2 id", "A 1 2",
        "B 1 2",         "toolkit 1 2", "reach 1 2",   "reach 1 0",     "reach 1 2"};
    EXPECT_EQ(g_calls, expected);

    g_calls.clear();
    QueueNpStateEvent(1, OrbisNpState::SignedIn);
    QueueNpStateEvent(1, OrbisNpState::SignedIn);
    EXPECT_EQ(sceNpUnregisterStateCallback(), 0);
    EXPECT_EQ(sceNpUnregisterStateCallbackA(1), 0);
    EXPECT_EQ(sceNpUnregisterStateCallbackForToolkit(), 0);
    sceNpCheckCallback();
    // Only B remains registered, so it runs once per event. Reachability stays 2 from the last
    // round, so no report is made.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"B 1 2", "B 1 2"})); // no reach: unchanged

    // Registering the reachability callback again forgets the last value.
    g_calls.clear();
    EXPECT_EQ(sceNpUnregisterNpReachabilityStateCallback(), 0);
    EXPECT_EQ(U(sceNpUnregisterNpReachabilityStateCallback()), 0x80550009u);
    EXPECT_EQ(sceNpRegisterNpReachabilityStateCallback(&Reach, nullptr), 0);
    QueueNpStateEvent(1, OrbisNpState::SignedIn);
    sceNpCheckCallback();
    // A fresh registration starts with no remembered value, so reachability 2 is reported again
    // although it did not change.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"B 1 2", "reach 1 2"}));
}

TEST_F(NpManagerTest, UserServiceEventsOffline) {
    g_calls.clear();
    EXPECT_EQ(sceNpRegisterStateCallback(&Legacy, nullptr), 0);
    // The first argument is the event kind. Kinds 0 and 1 each queue SignedOut with a null id for
    // user 1 while offline, and kind 7 queues nothing.
    NotifyNpStateFromUserServiceEvent(0, 1); // signed-in report while offline: signed out
    NotifyNpStateFromUserServiceEvent(1, 1);
    NotifyNpStateFromUserServiceEvent(7, 1); // not a sign-in event
    sceNpCheckCallback();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"legacy 1 1 null", "legacy 1 1 null"}));
}

// Each instantiation has its own function address, so the slot tests can register distinct
// functions without writing nine of them.
template <int N>
void Numbered(s32, OrbisNpState, void*) {}

TEST_F(NpManagerTest, StateCallbackSlots) {
    using Fn = OrbisNpStateCallbackA;
    const Fn fns[] = {&Numbered<1>, &Numbered<2>, &Numbered<3>, &Numbered<4>, &Numbered<5>,
                      &Numbered<6>, &Numbered<7>, &Numbered<8>, &Numbered<9>};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(sceNpRegisterStateCallbackA(fns[i], nullptr), i + 1);
    }
    // With all eight slots taken, a function already registered gets the repeat code 0x80550008
    // rather than the full-table code 0x8055001d given to a new function.
    EXPECT_EQ(U(sceNpRegisterStateCallbackA(fns[0], nullptr)), 0x80550008u); // full, same fn
    EXPECT_EQ(U(sceNpRegisterStateCallbackA(fns[8], nullptr)), 0x8055001du);
    EXPECT_EQ(sceNpUnregisterStateCallbackA(3), 0);
    // Freeing slot 3 lets the ninth function take that slot number.
    EXPECT_EQ(sceNpRegisterStateCallbackA(fns[8], nullptr), 3);
    // Slot numbers outside 1 to 8 are refused as arguments.
    EXPECT_EQ(U(sceNpUnregisterStateCallbackA(0)), 0x80550003u);
    EXPECT_EQ(U(sceNpUnregisterStateCallbackA(9)), 0x80550003u);
    EXPECT_EQ(U(sceNpRegisterStateCallbackA(nullptr, nullptr)), 0x80550003u);
    EXPECT_EQ(U(sceNpUnregisterStateCallbackForToolkit()), 0x80550009u);
    EXPECT_EQ(U(sceNpUnregisterStateCallback()), 0x80550009u);
}

void Presence(const OrbisNpOnlineId*, void*) {}
void Plus(s32, s32, void*) {}

// Unlike state slots, presence ids keep counting up: after unregistering 1, the next registration
// gets 3, not 1.
TEST_F(NpManagerTest, PresenceAndPlusRegistrations) {
    EXPECT_EQ(sceNpRegisterGamePresenceCallbackA(&Presence, nullptr), 1);
    EXPECT_EQ(sceNpRegisterGamePresenceCallbackA(&Presence, nullptr), 2);
    EXPECT_EQ(sceNpUnregisterGamePresenceCallbackA(1), 0);
    EXPECT_EQ(U(sceNpUnregisterGamePresenceCallbackA(1)), 0x80550009u);
    EXPECT_EQ(sceNpRegisterGamePresenceCallbackA(&Presence, nullptr), 3);
    // The legacy presence registration accepts a null function and returns 0.
    EXPECT_EQ(sceNpRegisterGamePresenceCallback(nullptr, nullptr), 0);
    EXPECT_EQ(sceNpRegisterPlusEventCallback(&Plus, nullptr), 0);
    // Only one plus-event callback can be registered. Once it is removed, removing again gets
    // 0x80550009.
    EXPECT_EQ(U(sceNpRegisterPlusEventCallback(&Plus, nullptr)), 0x80550008u);
    EXPECT_EQ(sceNpUnregisterPlusEventCallback(), 0);
    EXPECT_EQ(U(sceNpUnregisterPlusEventCallback()), 0x80550009u);
}

// Hooks are keyed by name. Registering a taken name keeps the first hook, so "dropped" never runs.
TEST_F(NpManagerTest, HooksRunInNameOrderFromACopy) {
    std::vector<std::string> ran;
    int depth = 0;
    RegisterNpCallback("npwebapi_push", [&] { ran.push_back("v1"); });
    RegisterNpCallback("npwebapi_push", [&] { ran.push_back("dropped"); });
    RegisterNpCallback("npwebapi2_push", [&] {
        ran.push_back("v2");
        // A hook may check callbacks again and register a hook: no lock is held.
        if (depth++ == 0) {
            sceNpCheckCallback();
            RegisterNpCallback("zz_late", [&] { ran.push_back("late"); });
        }
    });
    EXPECT_EQ(sceNpCheckCallback(), 0);
    // "npwebapi2_push" sorts before "npwebapi_push" because '2' is below '_'. The outer pass runs
    // v2, whose nested check runs v2 and v1. The outer pass then finishes with v1. It iterates the
    // set it took at its start, so zz_late, registered mid-pass, does not run yet.
    EXPECT_EQ(ran, (std::vector<std::string>{"v2", "v2", "v1", "v1"}));
    ran.clear();
    sceNpCheckCallbackForLib(); // never runs hooks
    EXPECT_TRUE(ran.empty());
    DeregisterNpCallback("npwebapi_push");
    sceNpCheckCallback();
    // With v1 gone, the next pass runs v2 and then the hook added during the previous pass. depth
    // is already past zero, so v2 nests nothing.
    EXPECT_EQ(ran, (std::vector<std::string>{"v2", "late"}));
}

std::atomic<int> g_delivered{0};
void CountEvent(s32, OrbisNpState, void*) {
    ++g_delivered;
}

// The handler's threads queue events while a game thread checks callbacks and changes
// its registrations.
TEST_F(NpManagerTest, EventsFromOtherThreads) {
    g_delivered = 0;
    // CountEvent holds slot 1 for the whole test, so the register and unregister in the loop
    // always take and free slot 2.
    ASSERT_EQ(sceNpRegisterStateCallbackA(&CountEvent, nullptr), 1);
    constexpr int kEach = 500;
    std::atomic<int> running{2};
    std::vector<std::thread> producers;
    for (int t = 0; t < 2; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each producer queues kEach alternating events for its own user, 2 * kEach events
                // in all.
                QueueNpStateEvent(t + 1, i % 2 ? OrbisNpState::SignedIn : OrbisNpState::SignedOut);
            }
            --running;
        });
    }
    int checks = 0;
    // While producers run, checks is not incremented. Once both finish, the short-circuit lets it
    // count, giving two more passes.
    while (running.load() > 0 || checks++ < 2) {
        sceNpCheckCallback();
        EXPECT_EQ(sceNpRegisterStateCallbackA(&Numbered<20>, nullptr), 2);
        EXPECT_EQ(sceNpUnregisterStateCallbackA(2), 0);
    }
    for (auto& p : producers) {
        p.join();
    }
    // After the joins this pass delivers whatever the last loop pass left queued. The exact total
    // shows no event was lost or delivered twice despite the concurrent registration changes.
    sceNpCheckCallback();
    EXPECT_EQ(g_delivered.load(), 2 * kEach);
}

// ---- queries ----

TEST_F(NpManagerTest, OfflineAnswers) {
    OrbisNpState state{};
    EXPECT_EQ(sceNpGetState(1, &state), 0);
    EXPECT_EQ(state, OrbisNpState::SignedOut);
    OrbisNpReachabilityState reach = OrbisNpReachabilityState::Reachable;
    EXPECT_EQ(sceNpGetNpReachabilityState(1, &reach), 0);
    EXPECT_EQ(reach, OrbisNpReachabilityState::Unavailable);
    OrbisNpId id;
    // Filling with 0x5a shows the failing call writes nothing into the output.
    std::memset(&id, 0x5a, sizeof(id));
    EXPECT_EQ(U(sceNpGetNpId(1, &id)), 0x80550006u);
    EXPECT_EQ(id.handle.data[0], 0x5a); // untouched
    u64 account = 9;
    EXPECT_EQ(U(sceNpGetAccountIdA(1, &account)), 0x80550006u);
    // Unlike the NpId, the account id output is cleared to 0 even though the call fails.
    EXPECT_EQ(account, 0u);
    bool signed_up = false;
    EXPECT_EQ(sceNpHasSignedUp(1, &signed_up), 0);
    EXPECT_TRUE(signed_up); // VT_QUILLNET_NPID is set
    EXPECT_EQ(U(sceNpHasSignedUp(2, &signed_up)), 0x80550007u);
    bool plus = true;
    EXPECT_EQ(sceNpIsPlusMember(1, &plus), 0);
    EXPECT_FALSE(plus);
    s32 user = 0;
    // Account id 0 is refused as an argument, while a nonzero id gets the signed-out code.
    EXPECT_EQ(U(sceNpGetUserIdByAccountId(0, &user)), 0x80550003u);
    EXPECT_EQ(U(sceNpGetUserIdByAccountId(5, &user)), 0x80550006u);
    OrbisNpCountryCode country{};
    EXPECT_EQ(U(sceNpGetAccountCountryA(2, &country)), 0x80550007u);
    EXPECT_EQ(U(sceNpGetAccountCountryA(1, &country)), 0x80550006u);
    OrbisNpGamePresenseStatus presence = 7;
    OrbisNpOnlineId nobody{};
    EXPECT_EQ(sceNpGetGamePresenceStatus(&nobody, &presence), 0);
    // Any online id gets presence 0 while offline, overwriting the 7.
    EXPECT_EQ(presence, 0u);
    EXPECT_EQ(U(sceNpGetAccountCountry(&nobody, &country)), 0x80550007u);
}

// For user -1 the answers depend on the SDK value. At 0x3000000 both the state and reachability
// queries succeed. At 0x4000000 only the state query does. At 0x9000000 all three are refused with
// 0x80550003.
TEST_F(NpManagerTest, SdkGatesForUserMinusOne) {
    const struct {
        s32 sdk;
        u32 state, reach, np_id;
    } cases[] = {{0x3000000, 0, 0, 0x80550007},
                 {0x4000000, 0, 0x80550003, 0x80550007},
                 {0x9000000, 0x80550003, 0x80550003, 0x80550003}};
    for (const auto& c : cases) {
        SetStateForTests(false, c.sdk);
        OrbisNpState state{};
        OrbisNpReachabilityState reach{};
        OrbisNpId id{};
        EXPECT_EQ(U(sceNpGetState(-1, &state)), c.state) << c.sdk;
        EXPECT_EQ(U(sceNpGetNpReachabilityState(-1, &reach)), c.reach) << c.sdk;
        EXPECT_EQ(U(sceNpGetNpId(-1, &id)), c.np_id) << c.sdk;
        bool signed_up = true;
        EXPECT_EQ(U(sceNpHasSignedUp(-1, &signed_up)),
                  c.sdk >= 0x9000000 ? 0x80550003u : 0x80550007u);
        // signed_up is cleared to false whichever code is returned.
        EXPECT_FALSE(signed_up);
    }
}

TEST_F(NpManagerTest, AccountFactTexts) {
    // Two-letter texts are kept with their case as given. A three-letter text, a text with a digit
    // and an empty text all come out as "us".
    const std::pair<std::string, std::string> countries[] = {
        {"gb", "gb"}, {"Fr", "Fr"}, {"usa", "us"}, {"a1", "us"}, {"", "us"}};
    for (const auto& [in, out] : countries) {
        const auto code = CountryCodeFromText(in);
        EXPECT_EQ(std::string(code.data, 2), out) << in;
        // The byte after the two letters is always a terminator, so the code reads as a C string.
        EXPECT_EQ(code.term, '\0');
    }
    const std::pair<std::string, std::string> languages[] = {
        {"de", "de"}, {"Ja", "Ja"}, {"eng", "en"}, {"e1", "en"}, {"", "en"}};
    for (const auto& [in, out] : languages) {
        const auto code = LanguageCodeFromText(in);
        EXPECT_EQ(std::string(code.code), out) << in;
    }
    const struct {
        const char* text;
        u16 y;
        u8 m, d;
    } dates[] = {
        {"1994-01-01", 1994, 1, 1},   {"1899-05-05", 2000, 1, 1}, {"2000-13-01", 2000, 1, 1},
        {"1990/01/01", 2000, 1, 1},   {"", 2000, 1, 1},           {"2001-02-31", 2001, 2, 31},
        {"2100-12-31", 2100, 12, 31}, {"199a-01-01", 2000, 1, 1}};
    for (const auto& c : dates) {
        const auto date = DateOfBirthFromText(c.text);
        EXPECT_EQ(date.year, c.y) << c.text;
        EXPECT_EQ(date.month, c.m) << c.text;
        EXPECT_EQ(date.day, c.d) << c.text;
    }
}

TEST_F(NpManagerTest, Setters) {
    std::vector<u8> entries(8);
    // Size 24 with 256 entries is accepted. 257 entries, a nonzero count with a null pointer, and
    // a null struct are refused with 0x80550003, while size 16 gets the size code 0x80550011.
    OrbisNpContentRestriction r{24, 0, {}, 256, entries.data()};
    EXPECT_EQ(sceNpSetContentRestriction(&r), 0);
    r.age_restriction_count = 257;
    EXPECT_EQ(U(sceNpSetContentRestriction(&r)), 0x80550003u);
    r.age_restriction_count = 1;
    r.age_restriction = nullptr;
    EXPECT_EQ(U(sceNpSetContentRestriction(&r)), 0x80550003u);
    r.size = 16;
    EXPECT_EQ(U(sceNpSetContentRestriction(&r)), 0x80550011u);
    EXPECT_EQ(U(sceNpSetContentRestriction(nullptr)), 0x80550003u);
    OrbisNpTitleId title{};
    std::memcpy(title.id, "NPXX00000_00", 12);
    OrbisNpTitleSecret secret{};
    EXPECT_EQ(sceNpSetNpTitleId(&title, &secret), 0);
    // A title id needs its secret: a null secret is refused.
    EXPECT_EQ(U(sceNpSetNpTitleId(&title, nullptr)), 0x80550003u);
}

// ---- NP authorisation ----

namespace Auth = Libraries::Np::NpAuth;

TEST(NpAuth, OnlineAndOfflineAnswers) {
    char scope[] = "psn:s2s";
    int client = 0;
    Auth::OrbisNpAuthGetAuthorizationCodeParameterA code_a{32, 1, {}, &client, scope};
    Auth::OrbisNpAuthGetIdTokenParameterA token_a{40, 1, {}, &client, &client, scope};
    OrbisNpOnlineId online{};
    Auth::OrbisNpAuthGetIdTokenParameter token_o{40, &online, &client, &client, scope};
    const Auth::OrbisNpAuthCreateAsyncRequestParameter async_param{24, 0, 0, {}};
    Libraries::Np::OrbisNpAuthorizationCode code{};
    Libraries::Np::OrbisNpIdToken token{};
    s32 issuer = 0, result = 0;

    // With true, authorization answers with the placeholder code and issuer 100 instead of
    // failing.
    Auth::ResetForTests(true);
    s32 req = Auth::sceNpAuthCreateRequest();
    EXPECT_EQ(req, 0x10000001);
    EXPECT_EQ(Auth::sceNpAuthGetAuthorizationCodeA(req, &code_a, &code, &issuer), 0);
    EXPECT_STREQ(code.code, Auth::kPlaceholderCode);
    EXPECT_EQ(std::strlen(code.code), 8u);
    EXPECT_EQ(issuer, 100);
    // An NpAuth request also serves one call. The second use is refused with 0x80550301.
    EXPECT_EQ(U(Auth::sceNpAuthGetAuthorizationCodeA(req, &code_a, &code, &issuer)), 0x80550301u);
    req = Auth::sceNpAuthCreateRequest();
    EXPECT_EQ(Auth::sceNpAuthGetIdToken(req, &token_o, &token), 0);
    EXPECT_STREQ(token.token, Auth::kPlaceholderIdToken);

    Auth::ResetForTests(false);
    req = Auth::sceNpAuthCreateAsyncRequest(&async_param);
    // The online-id form fails with 0x80550007 without using the request, so the A form can still
    // use it below.
    EXPECT_EQ(U(Auth::sceNpAuthGetIdToken(req, &token_o, &token)), 0x80550007u); // untouched
    EXPECT_EQ(Auth::sceNpAuthGetIdTokenA(req, &token_a, &token), 0);
    EXPECT_EQ(Auth::sceNpAuthWaitAsync(req, &result), 0);
    EXPECT_EQ(U(result), 0x80550006u);
    const s32 sync = Auth::sceNpAuthCreateRequest();
    EXPECT_EQ(U(Auth::sceNpAuthGetIdTokenA(sync, &token_a, &token)), 0x80550006u);
    code_a.user_id = -1;
    // User -1 is refused before the request id is looked up, so 0x7777, which is no request, gets
    // the argument code instead of an unknown-request code.
    EXPECT_EQ(U(Auth::sceNpAuthGetAuthorizationCodeA(0x7777, &code_a, &code, nullptr)),
              0x80550301u); // before the lookup
    const s32 aborted = Auth::sceNpAuthCreateAsyncRequest(&async_param);
    EXPECT_EQ(Auth::sceNpAuthAbortRequest(aborted), 0);
    EXPECT_EQ(U(Auth::sceNpAuthGetIdTokenA(aborted, &token_a, &token)), 0x80550304u);
    EXPECT_EQ(Auth::sceNpAuthPollAsync(aborted, &result), 0);
    EXPECT_EQ(U(result), 0x80550304u);
    // 0x20000001 is in the manager's id range, which NpAuth does not recognise.
    EXPECT_EQ(U(Auth::sceNpAuthWaitAsync(0x20000001, &result)), 0x80550306u);
}

TEST(NpAuth, SixteenRequestsAtMost) {
    Auth::ResetForTests(true);
    for (s32 i = 0; i < Auth::kMaxRequests; ++i) {
        EXPECT_EQ(Auth::sceNpAuthCreateRequest(), 0x10000001 + i);
    }
    // One past kMaxRequests is refused with 0x80550305.
    EXPECT_EQ(U(Auth::sceNpAuthCreateRequest()), 0x80550305u);
    EXPECT_EQ(Auth::sceNpAuthDeleteRequest(0x10000003), 0);
    const Auth::OrbisNpAuthCreateAsyncRequestParameter p{24, 0, 0, {}};
    const s32 again = Auth::sceNpAuthCreateAsyncRequest(&p);
    // The freed third slot is reused even though the new request is asynchronous.
    EXPECT_EQ(again, 0x10000003);
    char scope[] = "s";
    int client = 0;
    Auth::OrbisNpAuthGetAuthorizationCodeParameterA a{32, 1, {}, &client, scope};
    Libraries::Np::OrbisNpAuthorizationCode code{};
    s32 result = -1;
    EXPECT_EQ(Auth::sceNpAuthGetAuthorizationCodeA(again, &a, &code, nullptr), 0);
    EXPECT_EQ(Auth::sceNpAuthWaitAsync(again, &result), 0);
    // result starts at -1, so reading 0 shows the wait reported the success of this use rather
    // than anything left from the slot's earlier request.
    EXPECT_EQ(result, 0); // a reused slot starts with result 0
}

} // namespace
