// The first web-API library offline, its exports called by NID: identifiers and their
// limits, waits and refusals that depend on the game's SDK version, the time-out sweep,
// push-event matching, order and delivery (with callbacks that change the tables under
// the walk), the bounded queue, the NpId parser against Python's base64, the error-body
// and header parsers, and the registration.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/network/http.h"
#include "core/libraries/np/np_handler.h"
#include "core/libraries/np/np_manager.h"
#include "core/libraries/np/np_web_api/np_web_api.h"
#include "core/libraries/np/np_web_api2/np_web_api2.h"
#include "tests/gpu/quillon/core/libraries/np/np_nid_util.h"
#include "tests/gpu/quillon/core/libraries/np/np_routing_util.h"
#include "tests/support/shell.h"

namespace {

using namespace Libraries::Np;
using namespace Libraries::Np::NpWebApi;
namespace Kernel = Libraries::Kernel;

using TestSupport::Shell;

/// The exports, registered once and reached by their NIDs.
const Core::Loader::SymbolsResolver& Symbols() {
    // A static pointer that is never deleted keeps the resolver alive for every test; the lambda
    // runs once, on first use, and registers the library's exports into it.
    static Core::Loader::SymbolsResolver* sym = [] {
        auto* s = new Core::Loader::SymbolsResolver();
        RegisterLib(s);
        return s;
    }();
    return *sym;
}

template <typename F>
F ByNid(const char* nid) {
    // An unknown NID fails the current test and yields a null function pointer.
    const auto* symbol = Symbols().FindByNid(nid);
    EXPECT_NE(symbol, nullptr) << nid;
    return symbol != nullptr ? reinterpret_cast<F>(symbol->address) : nullptr;
}

// The exports used here, by NID.
const auto Initialize = [](s32 http, u64 pool) {
    // Each wrapper looks its export up on every call and casts the address to the signature
    // written here, so a call goes through the same entry a game would reach by NID.
    return ByNid<s32 (*)(s32, u64)>("G3AnLNdRBjE")(http, pool);
};
const auto Terminate = [](s32 ctx) { return ByNid<s32 (*)(s32)>("asz3TtIqGF8")(ctx); };
const auto CreateContextA = [](s32 ctx, s32 user) {
    return ByNid<s32 (*)(s32, s32)>("zk6c65xoyO0")(ctx, user);
};
const auto DeleteContext = [](s32 user) { return ByNid<s32 (*)(s32)>("XUjdsSTTZ3U")(user); };
const auto CreateHandle = [](s32 ctx) { return ByNid<s32 (*)(s32)>("79M-JqvvGo0")(ctx); };
const auto DeleteHandle = [](s32 ctx, s32 h) {
    return ByNid<s32 (*)(s32, s32)>("5Mn7TYwpl30")(ctx, h);
};
const auto SetHandleTimeout = [](s32 ctx, s32 h, u32 t) {
    return ByNid<s32 (*)(s32, s32, u32)>("6g6q-g1i4XU")(ctx, h, t);
};
const auto CheckTimeout = [] { ByNid<void (*)()>("gVNNyxf-1Sg")(); };
const auto CreateRequest = [](s32 user, const char* group, const char* path,
                              OrbisNpWebApiHttpMethod method,
                              const OrbisNpWebApiContentParameter* content, s64* id) {
    // Casting to the decltype of the library's own declaration keeps the signature in step with
    // that declaration.
    return ByNid<decltype(&sceNpWebApiCreateRequest)>("rdgs5Z1MyFw")(user, group, path, method,
                                                                     content, id);
};
const auto CreateMultipartRequest = [](s32 user, const char* group, const char* path,
                                       OrbisNpWebApiHttpMethod method, s64* id) {
    return ByNid<decltype(&sceNpWebApiCreateMultipartRequest)>("KBxgeNpoRIQ")(user, group, path,
                                                                              method, id);
};
const auto SendRequest = [](s64 id, const void* data, u64 size) {
    return ByNid<decltype(&sceNpWebApiSendRequest)>("kVbL4hL3K7w")(id, data, size);
};
const auto SendMultipart = [](s64 id, s32 part, const void* data, u64 size) {
    return ByNid<decltype(&sceNpWebApiSendMultipartRequest)>("KCItz6QkeGs")(id, part, data, size);
};
const auto AddPart = [](s64 id, const OrbisNpWebApiMultipartPartParameter* p, s32* index) {
    return ByNid<decltype(&sceNpWebApiAddMultipartPart)>("19KgfJXgM+U")(id, p, index);
};
const auto CreateFilter = [](s32 ctx, const OrbisNpWebApiPushEventFilterParameter* p, u64 n) {
    return ByNid<decltype(&sceNpWebApiCreatePushEventFilter)>("y5Ta5JCzQHY")(ctx, p, n);
};
const auto CreateIntServiceFilter = [](s32 ctx, s32 h, const char* name, u32 label,
                                       const OrbisNpWebApiServicePushEventFilterParameter* p,
                                       u64 n) {
    return ByNid<decltype(&sceNpWebApiIntCreateServicePushEventFilter)>("TZSep4xB4EY")(ctx, h, name,
                                                                                       label, p, n);
};
const auto CreateExtdFilter = [](s32 ctx, s32 h, const char* name, u32 label,
                                 const OrbisNpWebApiExtdPushEventFilterParameter* p, u64 n) {
    return ByNid<decltype(&sceNpWebApiCreateExtdPushEventFilter)>("M2BUB+DNEGE")(ctx, h, name,
                                                                                 label, p, n);
};
const auto RegisterPush = [](s32 user, s32 filter, OrbisNpWebApiPushEventCallback cb, void* arg) {
    return ByNid<decltype(&sceNpWebApiRegisterPushEventCallback)>("PfSTDCgNMgc")(user, filter, cb,
                                                                                 arg);
};
const auto RegisterService = [](s32 user, s32 filter, OrbisNpWebApiServicePushEventCallback cb,
                                void* arg) {
    return ByNid<decltype(&sceNpWebApiRegisterServicePushEventCallback)>("kJQJE0uKm5w")(
        user, filter, cb, arg);
};
const auto RegisterExtd = [](s32 user, s32 filter, OrbisNpWebApiExtdPushEventCallback cb,
                             void* arg) {
    return ByNid<decltype(&sceNpWebApiRegisterExtdPushEventCallback)>("vrM02A5Gy1M")(user, filter,
                                                                                     cb, arg);
};
const auto UnregisterPush = [](s32 user, s32 cb) {
    return ByNid<s32 (*)(s32, s32)>("qK4o2656W4w")(user, cb);
};
const auto ParseNpId = [](const char* text, OrbisNpId* id) {
    return ByNid<decltype(&sceNpWebApiUtilityParseNpId)>("or0e885BlXo")(text, id);
};

// The parameter is zero-initialized and at most 64 bytes are copied, so a shorter type such as "A"
// leaves one byte set and the rest zero.
OrbisNpWebApiPushEventFilterParameter Param(const std::string& type) {
    OrbisNpWebApiPushEventFilterParameter p{};
    std::memcpy(p.dataType.val, type.data(), std::min<std::size_t>(type.size(), 64));
    return p;
}
OrbisNpWebApiServicePushEventFilterParameter ServiceParam(const std::string& type) {
    OrbisNpWebApiServicePushEventFilterParameter p{};
    std::memcpy(p.dataType.val, type.data(), std::min<std::size_t>(type.size(), 64));
    return p;
}
OrbisNpWebApiExtdPushEventFilterParameter ExtdParam(const std::string& type) {
    OrbisNpWebApiExtdPushEventFilterParameter p{};
    std::memcpy(p.dataType.val, type.data(), std::min<std::size_t>(type.size(), 64));
    return p;
}

// ---- what the game's callbacks saw ----
struct Seen {
    // "plain", "service" or "extd", after the callback that recorded the call.
    std::string family;
    // The user context id passed to the callback, compared against the id the fixture created.
    s32 userCtxId;
    s32 callbackId;
    std::string name; // "<null>" for a null service name
    u32 label;
    std::string dataType;
    bool dataNull;
    u64 dataLength;
    std::string from; // "<null>" for a null extended sender, "" for an all-zero record
    // The count of extended key-value pairs; the plain and service callbacks always record 0.
    u64 pairs;
    std::string firstKey;
};
// Every callback is registered with a null argument, so calls are collected in this global
// instead; tests clear it before each drain they inspect.
std::vector<Seen> g_seen;
// When set, runs after each recorded call, so a test can act from inside a callback while the
// drain is still walking the tables.
std::function<void(const Seen&)> g_on_call;

// Every reserved byte of the peer record must be zero; the online id is returned as text, which is
// empty for an all-zero record.
std::string PeerText(const OrbisNpPeerAddress* peer) {
    for (u8 b : peer->reserved) {
        EXPECT_EQ(b, 0);
    }
    return std::string(OnlineIdText(peer->onlineId));
}

// The hook is given the copy stored in the vector, after it has been appended.
void Record(Seen seen) {
    g_seen.push_back(seen);
    if (g_on_call) {
        g_on_call(g_seen.back());
    }
}

// A plain callback carries no service name or label, so it records "" and 0 for them.
void PlainCb(s32 user, s32 cb, const OrbisNpPeerAddress* to, const OrbisNpPeerAddress* from,
             const OrbisNpWebApiPushEventDataType* type, const char* data, u64 length, void*) {
    (void)to;
    Record({"plain", user, cb, "", 0, type->val, data == nullptr, length, PeerText(from), 0, ""});
}
void ServiceCb(s32 user, s32 cb, const char* name, u32 label, const OrbisNpPeerAddress* to,
               const OrbisNpPeerAddress* from, const OrbisNpWebApiPushEventDataType* type,
               const char* data, u64 length, void*) {
    (void)to;
    Record({"service", user, cb, name != nullptr ? name : "<null>", label, type->val,
            data == nullptr, length, PeerText(from), 0, ""});
}
// The extended callback must receive null account addresses; a null sender is recorded as
// "<null>", and the first key only when at least one pair came.
void ExtdCb(s32 user, s32 cb, const char* name, u32 label, const void* toA,
            const OrbisNpOnlineId* to, const void* fromA, const OrbisNpOnlineId* from,
            const OrbisNpWebApiPushEventDataType* type, const char* data, u64 length,
            const OrbisNpWebApiExtdPushEventExtdData* pairs, u64 count, void*) {
    EXPECT_EQ(toA, nullptr);
    EXPECT_EQ(fromA, nullptr);
    (void)to;
    Record({"extd", user, cb, name != nullptr ? name : "<null>", label, type->val, data == nullptr,
            length, from != nullptr ? std::string(OnlineIdText(*from)) : "<null>", count,
            count != 0 ? std::string(pairs[0].extdDataKey.val) : ""});
}

// Every event is for user 1 with label 9, addressed to "alice", and carries two extended pairs;
// only the service name, type, data and sender vary.
PushEventInput Event(const std::string& service, const std::string& type,
                     const std::string& data = "payload", const std::string& from = "bob") {
    PushEventInput e;
    e.user_id = 1;
    e.service_name = service;
    e.label = 9;
    e.data_type = type;
    e.data = data;
    // An empty sender leaves has_from false, so the callbacks receive an all-zero peer record.
    if (!from.empty()) {
        e.from = MakeNpId(from).handle;
        e.has_from = true;
    }
    e.to = MakeNpId("alice").handle;
    e.has_to = true;
    e.extended = {{"k1", "v1"}, {"k2", "v2"}};
    return e;
}

class NpWebApiTest : public ::testing::Test {
protected:
    // Touching Symbols() first makes the exports registered before any test calls them; the SDK
    // version is set before the reset, and earlier calls and any hook are cleared.
    void SetUp() override {
        Symbols();
        Kernel::SetCompiledSdkVersion(0x4500000);
        ResetLibraryForTests(0);
        g_seen.clear();
        g_on_call = nullptr;
    }
    // The hook is cleared so that no lambda capturing a finished test's locals outlives that test.
    void TearDown() override {
        g_on_call = nullptr;
        ResetLibraryForTests(0);
    }
};

// ---- identifiers ----

TEST_F(NpWebApiTest, LibraryContextIdsSearchDownward) {
    // The first two library contexts get ids 1 and 2.
    EXPECT_EQ(Initialize(1, 0), 1);
    EXPECT_EQ(Initialize(1, 0), 2);
    // Library contexts are created up to 0x7fff, the highest id, so every id from 1 to 0x7fff is
    // taken.
    for (s32 id = 3; id <= 0x7fff; ++id) {
        ASSERT_EQ(createLibraryContext(1, 0, nullptr, 0), id);
    }
    // Ids 4 to 0x7fff are freed again, leaving only 1, 2 and 3 alive.
    for (s32 id = 4; id <= 0x7fff; ++id) {
        ASSERT_EQ(deleteContext(id), 0);
    }
    // The counter wraps to 1: 1 is taken, the search reaches 0, though 4.. are free.
    EXPECT_EQ(createLibraryContext(1, 0, nullptr, 0), kErrLibContextMax);
    // Counter at 1, ids 1 and 3 live: the candidate 2 is free.
    ASSERT_EQ(deleteContext(2), 0);
    // The search takes 2, the first free candidate from where its counter stands.
    EXPECT_EQ(createLibraryContext(1, 0, nullptr, 0), 2);
    // Zero, a negative id and 0x8000 are outside the id range and never resolve to a context.
    for (const s32 id : {0, -1, 0x8000}) {
        EXPECT_EQ(findAndValidateContext(id), nullptr) << id;
    }
}

TEST_F(NpWebApiTest, UserContextIdsShareOneCounter) {
    // The two library contexts get ids 1 and 2.
    const s32 a = Initialize(1, 0);
    const s32 b = Initialize(1, 0);
    // A user context id holds its library context id in the upper 16 bits and a counter in the
    // lower: 1 << 16 | 1 = 0x10001.
    EXPECT_EQ(CreateContextA(a, 1), 0x10001);
    // The lower half reads 2 in library context 2 as well, because the second user context takes
    // the next value of the same counter: 2 << 16 | 2 = 0x20002.
    EXPECT_EQ(CreateContextA(b, 1), 0x20002);
    // A second user context for the same user in the same library context is refused.
    EXPECT_EQ(CreateContextA(a, 1), kErrUserContextAlreadyExists);
    // The export refuses user -1; the internal operation lets two of them live.
    EXPECT_EQ(CreateContextA(a, -1), kErrInvalidArgument);
    EXPECT_GT(createUserContext(a, -1), 0);
    EXPECT_GT(createUserContext(a, -1), 0);
    // 0x8000 is beyond the library context id range and is refused before any lookup.
    EXPECT_EQ(CreateContextA(0x8000, 1), kErrInvalidLibContextId);
    // The first request of a user context, then one in another: one process-wide number.
    s64 r1 = 0;
    s64 r2 = 0;
    ASSERT_EQ(CreateRequest(0x10001, "g", "/p", ORBIS_NP_WEBAPI_HTTP_METHOD_GET, nullptr, &r1), 0);
    ASSERT_EQ(CreateRequest(0x20002, "g", "/p", ORBIS_NP_WEBAPI_HTTP_METHOD_GET, nullptr, &r2), 0);
    // A request id is its user context id shifted 32 bits up, with a process-wide counter in the
    // low half: 0x10001 << 32 | 1.
    EXPECT_EQ(r1, (s64{0x10001} << 32) | 1);
    EXPECT_EQ(r2, (s64{0x20002} << 32) | 2);
    // Termination deletes both user contexts, and a second termination finds nothing.
    EXPECT_EQ(Terminate(a), 0);
    EXPECT_EQ(Terminate(a), kErrLibContextNotFound);
    // Once the library context is gone, deleting its user context reports the library context as
    // not found.
    EXPECT_EQ(DeleteContext(0x10001), kErrLibContextNotFound);
}

// ---- SDK-dependent refusal or wait while another thread holds the object ----

TEST_F(NpWebApiTest, DeletionRefusesOrWaitsWhileHeld) {
    // One row: which object is held, the SDK version the library is reset to, the deletion's
    // expected result, and whether the deletion returns only after the holder has let go.
    struct Case {
        const char* what;
        u32 sdk;
        s32 expected;
        bool waits;
    };
    // At SDK 0x3500000 deleting a held object is refused with its busy error; at 0x4000000 the
    // deletion waits for the holder and then succeeds.
    const Case cases[] = {
        {"library context", 0x3500000, kErrLibContextBusy, false},
        {"library context", 0x4000000, 0, true},
        {"user context", 0x3500000, kErrUserContextBusy, false},
        {"user context", 0x4000000, 0, true},
        {"handle", 0x3500000, kErrHandleBusy, false},
        {"handle", 0x4000000, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " sdk " + std::to_string(c.sdk));
        // Each row starts from a library reset with its own SDK version, so ids and objects from
        // the row before are gone.
        ResetLibraryForTests(c.sdk);
        const s32 ctx = createLibraryContext(1, 0, nullptr, 0);
        const s32 user = createUserContext(ctx, 1);
        s32 handle;
        {
            ContextRef found = findAndValidateContext(ctx);
            handle = createHandleInternal(found.get());
            releaseContext(found.get());
        }
        // The context, and for two rows the user context or handle, are held here and let go only
        // by the holder thread.
        ContextRef held = findAndValidateContext(ctx);
        UserContextRef held_user;
        OrbisNpWebApiHandle* held_handle = nullptr;
        const std::string what = c.what;
        if (what == "user context") {
            held_user = findUserContext(held.get(), user);
        } else if (what == "handle") {
            ASSERT_EQ(getHandle(held.get(), handle, &held_handle), 0);
        }
        std::atomic<bool> released{false};
        // The holder sets the flag before releasing anything, so a deletion that waits sees true
        // on return, while a refusal returns during the 120 ms sleep and sees false.
        std::thread holder([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
            released = true;
            if (held_user) {
                releaseUserContext(held_user.get());
            }
            releaseHandle(held.get(), held_handle);
            releaseContext(held.get());
        });
        // Only the deletion of the held object's kind is called, on this thread, while the holder
        // sleeps.
        s32 result;
        if (what == "library context") {
            result = terminateContext(ctx);
        } else if (what == "user context") {
            result = deleteUserContext(user);
        } else {
            result = deleteHandle(ctx, handle);
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(released.load(), c.waits);
        holder.join();
    }
}

// ---- the sweep ----

TEST_F(NpWebApiTest, SweepOncePerMillisecondAndNeverStartedTimers) {
    // Both handles share one library context, so a single sweep walks both.
    const s32 ctx = Initialize(1, 0);
    const s32 idle = CreateHandle(ctx);
    const s32 started = CreateHandle(ctx);
    ASSERT_EQ(SetHandleTimeout(ctx, idle, 10'000'000), 0);
    ASSERT_EQ(SetHandleTimeout(ctx, started, 10'000'000), 0);
    const auto p = ServiceParam("t");
    // Creating a filter on a handle starts that handle's timer; the idle handle's timer is set but
    // never started.
    ASSERT_GT(CreateIntServiceFilter(ctx, started, nullptr, kNoServiceLabel, &p, 1), 0);
    ContextRef context = findAndValidateContext(ctx);
    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // past the first millisecond
    // The abort flag is read under the context's lock, because the sweep writes it.
    const auto aborted = [&](s32 h) {
        std::lock_guard guard(context->lock);
        return context->handles.at(h)->aborted;
    };
    // The sweep counts its millisecond from its own start, so the guard below measures from
    // before the first sweep (a busy machine may take longer than that between the two).
    const u64 first_sweep = Kernel::sceKernelGetProcessTime();
    CheckTimeout();
    EXPECT_TRUE(aborted(idle)); // a timer never started counts as expired
    EXPECT_FALSE(aborted(started));
    // A second sweep within the same millisecond does nothing.
    const s32 late = CreateHandle(ctx);
    ASSERT_EQ(SetHandleTimeout(ctx, late, 5), 0);
    CheckTimeout();
    // The check only holds while the sweep's millisecond has not passed; less than 900 units of
    // process time since the first sweep keeps it inside that window.
    if (Kernel::sceKernelGetProcessTime() - first_sweep < 900) {
        EXPECT_FALSE(aborted(late));
    }
    // Three milliseconds later a new sweep runs, and the late handle's timeout of 5 has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    CheckTimeout();
    EXPECT_TRUE(aborted(late));
    // The test's own reference is released first, so deleting the handle does not run into a held
    // context.
    releaseContext(context.get());
    EXPECT_EQ(DeleteHandle(ctx, idle), 0);
    EXPECT_EQ(DeleteHandle(ctx, idle), kErrHandleNotFound);
    // Under an SDK before 0x3000000 a handle has no timer.
    ResetLibraryForTests(0x2000000);
    const s32 old_ctx = createLibraryContext(1, 0, nullptr, 0);
    // The handle exists, but setting its timeout reports it not found at this SDK version.
    EXPECT_EQ(setHandleTimeout(old_ctx, createHandle(old_ctx), 5), kErrHandleNotFound);
}

// ---- requests offline ----

TEST_F(NpWebApiTest, OfflineSendMakesNoHttpObjectAndMultipartIndexIsChecked) {
    const s32 ctx = Initialize(1, 0);
    const s32 user = CreateContextA(ctx, 1);
    s64 id = 0;
    ASSERT_EQ(CreateRequest(user, "g", "/p", ORBIS_NP_WEBAPI_HTTP_METHOD_POST, nullptr, &id), 0);
    // Sending while no user is signed in fails after the request was created.
    EXPECT_EQ(SendRequest(id, "x", 1), kErrNotSignedIn);
    ContextRef context = findAndValidateContext(ctx);
    {
        // After the failed send no HTTP template, connection or request was created, and the send
        // left no reference on the request.
        std::lock_guard guard(context->lock);
        const auto& request = context->userContexts.at(user)->requests.at(id);
        EXPECT_EQ(request->httpTmplId, 0);
        EXPECT_EQ(request->httpConnId, 0);
        EXPECT_EQ(request->httpReqId, 0);
        EXPECT_EQ(request->refCount, 0);
    }
    releaseContext(context.get());
    s64 multi = 0;
    ASSERT_EQ(CreateMultipartRequest(user, "g", "/m", ORBIS_NP_WEBAPI_HTTP_METHOD_POST, &multi), 0);
    // Two parts of 10 and 5 bytes are declared; they take indexes 1 and 2.
    for (const u64 length : {10u, 5u}) {
        OrbisNpWebApiMultipartPartParameter part{nullptr, 0, length};
        s32 index = 0;
        ASSERT_EQ(AddPart(multi, &part, &index), 0);
    }
    // Index 3 names no declared part, and index 0 is refused because part indexes start at 1.
    EXPECT_EQ(SendMultipart(multi, 3, "abc", 3), kErrInvalidArgument);
    EXPECT_EQ(SendMultipart(multi, 0, "abc", 3), kErrInvalidArgument);
    EXPECT_EQ(SendMultipart(multi, 1, "0123456789", 10), 0); // part 2 still missing
    // The last part completes the body, and only then does the send reach the sign-in check and
    // fail.
    EXPECT_EQ(SendMultipart(multi, 2, "abcde", 5), kErrNotSignedIn);
    // PATCH is gated for this SDK version; a content length without a type is refused.
    EXPECT_EQ(CreateRequest(user, "g", "/p", ORBIS_NP_WEBAPI_HTTP_METHOD_PATCH, nullptr, &id),
              kErrInvalidArgument);
    // A content length of 5 with a null content type.
    const OrbisNpWebApiContentParameter no_type{5, nullptr};
    EXPECT_EQ(CreateRequest(user, "g", "/p", ORBIS_NP_WEBAPI_HTTP_METHOD_GET, &no_type, &id),
              kErrInvalidContentParameter);
    // A null API group is refused as an invalid argument even though the content is also invalid,
    // so the argument check comes first.
    EXPECT_EQ(CreateRequest(user, nullptr, "/p", ORBIS_NP_WEBAPI_HTTP_METHOD_GET, &no_type, &id),
              kErrInvalidArgument);
}

// ---- push events ----

class NpWebApiPush : public NpWebApiTest {
protected:
    // Every push test starts with one library context, a user context for user 1 and one handle
    // that the service and extended filters are made on.
    void SetUp() override {
        NpWebApiTest::SetUp();
        ctx = Initialize(1, 0);
        user = CreateContextA(ctx, 1);
        handle = CreateHandle(ctx);
    }
    // Each registration gets its own filter, so two registrations of the same type are two
    // callbacks.
    s32 Plain(const std::string& type) {
        const auto p = Param(type);
        const s32 filter = CreateFilter(ctx, &p, 1);
        return RegisterPush(user, filter, &PlainCb, nullptr);
    }
    s32 Service(const char* name, u32 label, const std::string& type) {
        const auto p = ServiceParam(type);
        const s32 filter = CreateIntServiceFilter(ctx, handle, name, label, &p, 1);
        return RegisterService(user, filter, &ServiceCb, nullptr);
    }
    s32 Extd(const std::string& type) {
        const auto p = ExtdParam(type);
        // Extended filters have a null service name and label 1234.
        const s32 filter = CreateExtdFilter(ctx, handle, nullptr, 1234, &p, 1);
        return RegisterExtd(user, filter, &ExtdCb, nullptr);
    }
    // Enqueues one event and drains it on this thread through the NP callback check, returning
    // each call as "family:callbackId" in the order the callbacks ran.
    std::vector<std::string> Deliver(const PushEventInput& event) {
        g_seen.clear();
        EnqueuePushEvent(event);
        NpManager::sceNpCheckCallback();
        std::vector<std::string> out;
        for (const auto& s : g_seen) {
            out.push_back(s.family + ":" + std::to_string(s.callbackId));
        }
        return out;
    }
    s32 ctx = 0;
    s32 user = 0;
    s32 handle = 0;
};

TEST_F(NpWebApiPush, MatchingTable) {
    const s32 plain_a = Plain("A");
    const s32 plain_lower = Plain("a");
    // A service filter without a label, matched as kNoServiceLabel.
    const s32 service_none = Service(nullptr, kNoServiceLabel, "A");
    const s32 service_five = Service(nullptr, 5, "A");
    const s32 extd_none = Extd("A");
    // The event type is 70 characters long; the plain filter below holds only its first 64.
    const std::string long_type(70, 'L');
    const s32 plain_long = Plain(long_type.substr(0, 64));
    using V = std::vector<std::string>;
    const auto id = [](const char* family, s32 cb) {
        return std::string(family) + ":" + std::to_string(cb);
    };
    struct Case {
        const char* what;
        PushEventInput event;
        V expected;
    };
    // Matching is case-sensitive and needs the service name to agree; for one event the extended
    // callbacks run first, then service, then plain.
    const Case cases[] = {
        {"no service, A: extended, service, plain",
         Event("", "A"),
         {id("extd", extd_none), id("service", service_none), id("plain", plain_a)}},
        {"no service, a", Event("", "a"), {id("plain", plain_lower)}},
        {"a service name reaches no filter without one", Event("svc", "A"), {}},
        {"70 characters match no 64-character entry", Event("", long_type), {}},
        {"empty data, no sender", Event("", "a", "", ""), {id("plain", plain_lower)}},
    };
    (void)service_five;
    (void)plain_long;
    for (const Case& c : cases) {
        EXPECT_EQ(Deliver(c.event), c.expected) << c.what;
    }
    // What the callbacks saw of the first and last events.
    Deliver(Event("", "A"));
    // The three calls come in the order of the first row: extended, service, plain.
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0].name, "<null>");
    EXPECT_EQ(g_seen[0].label, kNoServiceLabel); // an extended filter without a name
    EXPECT_EQ(g_seen[0].from, "bob");
    EXPECT_EQ(g_seen[0].pairs, 2u);
    EXPECT_EQ(g_seen[0].firstKey, "k1");
    EXPECT_EQ(g_seen[1].name, "<null>");
    // The plain callback sees the length of the default data, "payload": 7 bytes.
    EXPECT_EQ(g_seen[2].dataLength, 7u);
    EXPECT_EQ(g_seen[2].userCtxId, user);
    Deliver(Event("", "a", "", ""));
    // Only the lowercase plain callback matches the last row's event.
    ASSERT_EQ(g_seen.size(), 1u);
    // Empty data reaches the callback as a null pointer with length 0.
    EXPECT_TRUE(g_seen[0].dataNull);
    EXPECT_EQ(g_seen[0].dataLength, 0u);
    EXPECT_EQ(g_seen[0].from, ""); // all-zero peer record
    // A type of 70 characters reaches an extended filter of the same 70? No entry can
    // hold it: none fires, and the event is gone after the drain.
    EXPECT_EQ(GetPushQueueStats().queued, 0u);
}

TEST_F(NpWebApiPush, LowerLibraryContextFirstAndLateRegistrationsMissOldEvents) {
    // The second library context gets id 2 and registers its callback first.
    const s32 ctx2 = Initialize(1, 0);
    const s32 user2 = CreateContextA(ctx2, 1);
    const auto p = Param("T");
    const s32 f2 = CreateFilter(ctx2, &p, 1);
    const s32 cb2 = RegisterPush(user2, f2, &PlainCb, nullptr);
    // Events are matched at the drain, not when they are enqueued, so the registration that
    // follows still receives this event.
    EnqueuePushEvent(Event("", "T")); // before the first context registers
    const s32 cb1 = Plain("T");
    g_seen.clear();
    NpManager::sceNpCheckCallback();
    ASSERT_EQ(g_seen.size(), 2u);
    // The callback of library context 1 runs first although it was registered after the one in
    // context 2.
    EXPECT_EQ(g_seen[0].callbackId, cb1);
    EXPECT_EQ(g_seen[1].callbackId, cb2);
    EXPECT_EQ(Deliver(Event("", "T")).size(), 2u);
    g_seen.clear();
    // The drain emptied the queue, so a second drain calls nothing.
    NpManager::sceNpCheckCallback(); // nothing queued: nothing comes back
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(NpWebApiPush, CallbacksChangeTheTablesMidDrain) {
    // Each row: what the first callback does; which of the later calls still come.
    enum class Action { Unregister, DeleteUser, Terminate, TerminateWhileHeld };
    // One row: what the first callback does from inside the drain, and how many calls the drain
    // makes in all.
    struct Case {
        const char* what;
        Action action;
        std::size_t calls;
    };
    // Unregistering the second callback leaves the first and third; deleting the user context or
    // terminating the library context stops the drain after the first call, also when another
    // thread holds the context during termination.
    const Case cases[] = {
        {"unregisters the next callback", Action::Unregister, 2},
        {"deletes its user context", Action::DeleteUser, 1},
        {"terminates its library context", Action::Terminate, 1},
        {"terminates while another thread holds the context", Action::TerminateWhileHeld, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row resets at SDK 0x4500000, a version at which deleting a held object waits
        // instead of refusing.
        ResetLibraryForTests(0x4500000);
        ctx = Initialize(1, 0);
        user = CreateContextA(ctx, 1);
        handle = CreateHandle(ctx);
        // Three plain callbacks on the same type, so one event calls up to three of them in turn.
        const s32 first = Plain("X");
        const s32 second = Plain("X");
        const s32 third = Plain("X");
        (void)third;
        std::thread holder;
        // The hook acts only on the first callback's call; later calls are only recorded.
        g_on_call = [&](const Seen& seen) {
            if (seen.callbackId != first) {
                return;
            }
            switch (c.action) {
            case Action::Unregister:
                EXPECT_EQ(UnregisterPush(user, second), 0);
                break;
            case Action::DeleteUser:
                EXPECT_EQ(DeleteContext(user), 0);
                break;
            case Action::Terminate:
                EXPECT_EQ(Terminate(ctx), 0);
                break;
            case Action::TerminateWhileHeld: {
                ContextRef held = findAndValidateContext(ctx);
                // The holder thread copies the reference and releases it after 100 ms, so
                // Terminate has to wait for it inside the callback.
                holder = std::thread([held] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    releaseContext(held.get());
                });
                EXPECT_EQ(Terminate(ctx), 0);
                break;
            }
            }
        };
        g_seen.clear();
        EnqueuePushEvent(Event("", "X"));
        NpManager::sceNpCheckCallback();
        // The holder is joined before the next row, whose reset would otherwise run under a live
        // thread.
        if (holder.joinable()) {
            holder.join();
        }
        g_on_call = nullptr;
        EXPECT_EQ(g_seen.size(), c.calls);
    }
}

TEST_F(NpWebApiPush, QueueStaysBoundedWhenNothingDrains) {
    testing::internal::CaptureStderr();
    // Events are enqueued with nothing registered and no drain, so the queue only fills.
    for (int i = 0; i < 100000; ++i) {
        EnqueuePushEvent(Event("", "F", std::to_string(i)));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const PushQueueStats stats = GetPushQueueStats();
    // The queue keeps kMaxQueuedPushEvents events and counts every other one as dropped.
    EXPECT_EQ(stats.queued, kMaxQueuedPushEvents);
    EXPECT_EQ(stats.dropped, 100000 - kMaxQueuedPushEvents);
    std::size_t warnings = 0;
    // Counts each "queue full" in stderr; only one warning is written, however many events are
    // dropped.
    for (std::size_t at = err.find("queue full"); at != std::string::npos;
         at = err.find("queue full", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
    const s32 cb = Plain("F");
    g_seen.clear();
    NpManager::sceNpCheckCallback();
    ASSERT_EQ(g_seen.size(), kMaxQueuedPushEvents);
    EXPECT_EQ(g_seen.front().callbackId, cb);
    // The first call gets the data of event number 100000 - kMaxQueuedPushEvents, consistent with
    // the oldest events having been dropped; only the length of that number's text is compared.
    EXPECT_EQ(g_seen.front().dataLength, std::to_string(100000 - kMaxQueuedPushEvents).size());
}

TEST_F(NpWebApiPush, ReaderEnqueueGameDrainAndDeletesAtOnce) {
    std::atomic<bool> stop{false};
    std::atomic<int> enqueued{0};
    // This thread enqueues events without pause until the test stops it.
    std::thread reader([&] {
        while (!stop) {
            EnqueuePushEvent(Event("", "R"));
            enqueued.fetch_add(1);
        }
    });
    // Meanwhile another thread creates user contexts for user 2, registers on them and deletes
    // them again, 200 times.
    std::thread other([&] {
        for (int i = 0; i < 200; ++i) {
            const s32 u = createUserContext(ctx, 2);
            const auto p = Param("R");
            const s32 f = CreateFilter(ctx, &p, 1);
            RegisterPush(u, f, &PlainCb, nullptr);
            DeleteContext(u);
        }
    });
    // This thread's registration is taken while both other threads run; the number enqueued at
    // that point marks the events it can miss.
    Plain("R");
    const int registered_at = enqueued.load();
    // Two hundred drains race the enqueues and the deletions on the other thread.
    for (int i = 0; i < 200; ++i) {
        NpManager::sceNpCheckCallback();
    }
    other.join();
    // The reader may not have run yet: let it push a few events the registration sees.
    while (enqueued.load() < registered_at + 16) {
        std::this_thread::yield();
    }
    stop = true;
    reader.join();
    NpManager::sceNpCheckCallback();
    // At least one event reaches a callback once the reader has pushed events after the
    // registration.
    EXPECT_FALSE(g_seen.empty());
}

// ---- the NpId parser against Python's base64 ----

TEST_F(NpWebApiTest, ParseNpIdAgreesWithLenientBase64) {
    const std::vector<std::string> texts = {
        "",
        "YWxpY2VAYS4xL2I=",                             // alice@a.1/b
        "YWxpY2U=ignored",                              // stops at '='
        "YW xp\nY2-V_A",                                // blanks, line breaks, '-' and '_' skipped
        "QGxvbmdvcHRpb25zMTI=",                         // begins with an at sign
        "dHdlbnR5Ynl0ZWhhbmRsZXh4eHhAb3B0aW9uczEyMzQ=", // 20-byte handle, 12-byte option
        "YWJj",
        "YQ",
    };
    // The script decodes each text the lenient way: it cuts at the first '=', drops characters
    // outside the alphabet, drops one trailing character when the length leaves 1 over 4, and
    // pads; "YQ" has length 2, so -2 % 4 = 2 padding characters.
    std::string script =
        "import base64, string, sys\n"
        "alpha = string.ascii_letters + string.digits + '+/'\n"
        "for t in sys.argv[1:]:\n"
        "    t = t.split('=')[0]\n"
        "    t = ''.join(c for c in t if c in alpha)\n"
        "    t = t[:len(t) - (len(t) % 4 == 1)]\n"
        "    raw = base64.b64decode(t + '=' * (-len(t) % 4))\n"
        "    h, at, o = raw.partition(b'@')\n"
        "    o = bytes(c for c in o if c not in b'./')\n"
        "    rec = (h[:16].ljust(16, b'\\0') + b'\\0' * 4 + o[:8].ljust(8, b'\\0') + b'\\1' + "
        "b'\\0' * 7)\n"
        "    print(rec.hex())\n";
    // The expected records come from the script run once over all texts, one hex line per text.
    std::string command = std::string(KV8_PYTHON) + " -c \"" + script + "\"";
    for (const auto& t : texts) {
        std::string quoted;
        for (char c : t) {
            // Each text is passed in single quotes, with an embedded single quote written as '\''
            // so the shell keeps it in the argument.
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        command += " '" + quoted + "'";
    }
    const std::string expected = Shell(command);
    std::string actual;
    for (const auto& t : texts) {
        OrbisNpId id;
        // Filling the record with 0xEE first makes any byte the parser fails to write show up in
        // the comparison.
        std::memset(&id, 0xEE, sizeof(id));
        ASSERT_EQ(ParseNpId(t.c_str(), &id), 0);
        const auto* bytes = reinterpret_cast<const u8*>(&id);
        char hex[3];
        for (std::size_t i = 0; i < sizeof(id); ++i) {
            std::snprintf(hex, sizeof(hex), "%02x", bytes[i]);
            actual += hex;
        }
        actual += "\n";
    }
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(ParseNpId(nullptr, nullptr), kErrNpInvalidArgument);
    // A null record with valid text still succeeds.
    EXPECT_EQ(ParseNpId("YWJj", nullptr), 0);
}

// ---- parsers ----

TEST(NpWebApiParsers, ErrorCodes) {
    // One row: the body, whether a code is found, and the code expected when one is.
    struct Case {
        std::string body;
        bool found;
        s32 code;
    };
    // A code can be quoted or signed; the first "code" key wins, so +7 beats the later 9; a value
    // too large for 32 bits keeps its low 32 bits; a non-numeric value, a missing key or a key
    // with no value finds nothing.
    const Case cases[] = {
        {R"({"error":{"code":2105}})", true, 2105},
        {R"({"error": {"code" : "-12"}})", true, -12},
        {R"({"code":+7,"code":9})", true, 7},
        {R"({"code":99999999999})", true, static_cast<s32>(99999999999ull & 0xFFFFFFFFu)},
        {R"({"code":"x"})", false, 0},
        {R"({"message":"no code"})", false, 0},
        {R"("code")", false, 0},
        {"short", false, 0},
    };
    for (const Case& c : cases) {
        s32 code = 0;
        EXPECT_EQ(parseErrorCode(c.body.data(), c.body.size(), &code), c.found) << c.body;
        if (c.found) {
            EXPECT_EQ(code, c.code) << c.body;
        }
    }
}

TEST(NpWebApiParsers, HeaderValues) {
    // The block has a status line, the same name twice in different cases, a line without a colon,
    // and a tab before a value on a last line ending in a bare line feed.
    const std::string block = "HTTP/1.1 200 OK\r\nX-Id:  42\r\nx-id: second\r\nBad line\r\n"
                              "Content-Type:\tapplication/json\n";
    struct Case {
        const char* name;
        bool found;
        const char* value;
    };
    // Names match ignoring case and whole names only, the first of two equal names wins, and
    // leading blanks or a tab are removed from the value.
    const Case cases[] = {{"x-id", true, "42"},
                          {"X-I", false, ""},
                          {"CONTENT-TYPE", true, "application/json"},
                          {"Bad line", false, ""},
                          {"missing", false, ""}};
    for (const Case& c : cases) {
        std::string_view value;
        EXPECT_EQ(findHeaderValue(block, c.name, &value), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.name;
        }
    }
    // iEquals compares exactly the given count: the first 12 characters match "content-type"
    // ignoring case, while 11 characters against a 12-character name do not.
    EXPECT_TRUE(iEquals("Content-TypeXX", 12, "content-type"));
    EXPECT_FALSE(iEquals("Content-Typ", 11, "content-type"));
}

TEST(NpWebApiParsers, TokenInClearWarnsOnceForRemotePlainHttp) {
    testing::internal::CaptureStderr();
    // Loopback addresses and https never warn.
    WarnIfTokenInClear("http://127.0.0.1:31315", "Lib.NpWebApi");
    WarnIfTokenInClear("http://localhost:1", "Lib.NpWebApi");
    WarnIfTokenInClear("https://example.invalid", "Lib.NpWebApi");
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("unencrypted"), std::string::npos);
    testing::internal::CaptureStderr();
    // The first plain-http remote address warns and names its host; the second warns no more,
    // since the warning is written once.
    WarnIfTokenInClear("http://192.0.2.7:80", "Lib.NpWebApi");
    WarnIfTokenInClear("http://192.0.2.8", "Lib.NpWebApi");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("192.0.2.7"), std::string::npos);
    EXPECT_EQ(err.find("192.0.2.8"), std::string::npos);
}

// ---- registration ----

using ExportRows = std::vector<std::pair<std::string, std::string>>;

/// Each (name, NID) row against the NID the import-name generator computes for the name.
void ExpectGeneratorNids(const ExportRows& rows) {
    // The names are collected so the generator is run once for all of them.
    std::vector<std::string> names;
    for (const auto& [name, nid] : rows) {
        names.push_back(name);
    }
    const auto nids = nptest::GeneratorNids(names);
    for (const auto& [name, nid] : rows) {
        EXPECT_EQ(nids.at(name), nid) << name;
    }
}

/// The "Func_<hex>" names of unnamed stubs, from an independent decoder of their NIDs.
void ExpectStubNamesOfNids(const ExportRows& stubs) {
    // The decoder reads the first 10 NID characters as base-64 digits, 60 bits, and adds the top 4
    // bits of the 11th character's index, giving the 64-bit number printed as 16 hex digits after
    // "Func_".
    std::string command = std::string(KV8_PYTHON) +
                          " -c \"import sys\n"
                          "a = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-'\n"
                          "for n in sys.argv[1:]:\n"
                          "    v = 0\n"
                          "    for c in n[:10]: v = v * 64 + a.index(c)\n"
                          "    print('Func_%016X' % (v * 16 + (a.index(n[10]) >> 2)))\"";
    std::string expected;
    for (const auto& [name, nid] : stubs) {
        command += " '" + nid + "'";
        expected += name + "\n";
    }
    EXPECT_EQ(Shell(command), expected);
}

TEST(NpWebApiRegistration, SymbolsNamesAndRouting) {
    std::vector<std::pair<std::string, std::string>> named;
    std::vector<bool> compat;
    std::vector<std::pair<std::string, std::string>> stubs;
// Each export line of the table appends its name and NID and whether it is also registered in the
// compat library; each stub line appends only its name and NID.
#define NP_WEBAPI_EXPORT(name, nid, c)                                                             \
    named.emplace_back(#name, nid);                                                                \
    compat.push_back(c != 0);
#define NP_WEBAPI_STUB(name, nid) stubs.emplace_back(#name, nid);
#include "core/libraries/np/np_web_api/np_web_api_exports.inc"
#undef NP_WEBAPI_STUB
#undef NP_WEBAPI_EXPORT
    // The table lists 56 named exports and 44 stubs.
    ASSERT_EQ(named.size(), 56u);
    ASSERT_EQ(stubs.size(), 44u);
    ExpectGeneratorNids(named);
    ExpectStubNamesOfNids(stubs);

    const auto regs = nptest::Registrations(Symbols());
    // 112 registrations: 12 compat entries, then the 56 named exports, then the 44 stubs.
    ASSERT_EQ(regs.size(), 112u);
    std::size_t i = 0;
    // The compat registrations come first, in the table's order, under the compat library name but
    // the same module.
    for (std::size_t n = 0; n < named.size(); ++n) {
        if (compat[n]) {
            EXPECT_EQ(regs[i].nid, named[n].second);
            EXPECT_EQ(regs[i].library, "libSceNpWebApiCompat");
            EXPECT_EQ(regs[i].module, "libSceNpWebApi");
            ++i;
        }
    }
    EXPECT_EQ(i, 12u);
    for (const auto& [name, nid] : named) {
        EXPECT_EQ(regs[i].nid, nid);
        EXPECT_EQ(regs[i].library, "libSceNpWebApi");
        ++i;
    }
    for (const auto& [name, nid] : stubs) {
        EXPECT_EQ(regs[i].nid, nid);
        // Every stub, called with no arguments, returns 0.
        EXPECT_EQ(reinterpret_cast<s32 (*)()>(regs[i].address)(), 0);
        ++i;
    }
    // Offline the library answers the game's web-API names itself, so the library context id
    // its initialization hands out reaches its own context and request exports.
    Core::Loader::g_symbols = Core::Loader::SymbolsResolver();
    RegisterLib(&Core::Loader::g_symbols);
    EXPECT_TRUE(nptest::BindsToLibrary("G3AnLNdRBjE", "sceNpWebApiInitialize"));
    EXPECT_TRUE(nptest::BindsToLibrary("zk6c65xoyO0", "sceNpWebApiCreateContextA"));
    EXPECT_TRUE(nptest::BindsToLibrary("rdgs5Z1MyFw", "sceNpWebApiCreateRequest"));
}

// ---- the second library ----

namespace W2 = Libraries::Np::NpWebApi2;

namespace web2 {

const Core::Loader::SymbolsResolver& Symbols2() {
    // Like Symbols(), a resolver that is never freed, filled once with the second library's
    // exports.
    static Core::Loader::SymbolsResolver* sym = [] {
        auto* s = new Core::Loader::SymbolsResolver();
        W2::RegisterLib(s);
        return s;
    }();
    return *sym;
}

template <typename F>
F ByNid2(const char* nid) {
    const auto* symbol = Symbols2().FindByNid(nid);
    EXPECT_NE(symbol, nullptr) << nid;
    return reinterpret_cast<F>(symbol->address);
}

// Both initializations ask for a pool of 4096, the size the pool statistics report back below.
const auto Init = [](s32 http) { return ByNid2<s32 (*)(s32, u64)>("+o9816YQhqQ")(http, 4096); };
const auto InitPresence = [](s32 http) {
    return ByNid2<s32 (*)(s32, u64)>("dowMWFgowXY")(http, 4096);
};
const auto IntInit = [](s32 http, u64 size) {
    // The last field of the arguments is the size the export checks: 31 and 33 are refused and 32
    // is accepted.
    const W2::OrbisNpWebApi2IntInitializeArgs args{http, {}, 4096, "component", size};
    return ByNid2<decltype(&W2::sceNpWebApi2IntInitialize)>("zXaFo7euxsQ")(&args);
};
const auto User = [](s32 ctx, s32 user) {
    return ByNid2<s32 (*)(s32, s32)>("sk54bi6FtYM")(ctx, user);
};
const auto DeleteUser = [](s32 user) { return ByNid2<s32 (*)(s32)>("9X9+cneTGUU")(user); };
const auto Create = [](s32 user, const char* group, const char* method,
                       const W2::OrbisNpWebApi2ContentParameter* content, s64* id) {
    return ByNid2<decltype(&W2::sceNpWebApi2CreateRequest)>("3EI-OSJ65Xc")(user, group, "/p",
                                                                           method, content, id);
};
const auto CreateMultipart = [](s32 user, s64* id) {
    return ByNid2<decltype(&W2::sceNpWebApi2CreateMultipartRequest)>("+nz1Vq-NrDA")(user, "g", "/m",
                                                                                    "POST", id);
};
const auto Send = [](s64 id, const void* data, u64 size) {
    return ByNid2<decltype(&W2::sceNpWebApi2SendRequest)>("lQOCF84lvzw")(id, data, size, nullptr);
};
const auto Header = [](s64 id, const char* name, const char* value) {
    return ByNid2<decltype(&W2::sceNpWebApi2AddHttpRequestHeader)>("egOOvrnF6mI")(id, name, value);
};
const auto Abort = [](s64 id) { return ByNid2<s32 (*)(s64)>("zpiPsH7dbFQ")(id); };
const auto Delete = [](s64 id) { return ByNid2<s32 (*)(s64)>("vvzWO-DvG1s")(id); };

class NpWebApi2Test : public ::testing::Test {
protected:
    void SetUp() override {
        Symbols2();
        W2::ResetForTests();
        if (http_ctx == 0) {
            http_ctx = Libraries::Http::sceHttpInit(0, 0, 1 << 16);
        }
    }
    void TearDown() override {
        W2::ResetForTests();
    }
    // One HTTP context is made for the whole fixture and survives ResetForTests, which clears only
    // the second web-API library.
    static inline s32 http_ctx = 0;
};

TEST_F(NpWebApi2Test, ContextIdsAndChecks) {
    const s32 a = Init(http_ctx);
    const s32 b = Init(http_ctx);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    // User context ids follow the same layout as in the first library: 1 << 16 | 1 and 2 << 16 |
    // 2.
    EXPECT_EQ(User(a, 1), 0x10001);
    EXPECT_EQ(User(b, 1), 0x20002);
    EXPECT_EQ(User(a, 1), W2::kErrUserContextAlreadyExists);
    EXPECT_EQ(User(0x8000, 1), W2::kErrInvalidLibContextId);
    // A negative library context id is reported not found, while 0x8000 is refused as out of
    // range.
    EXPECT_EQ(User(-5, 1), W2::kErrLibContextNotFound);
    EXPECT_EQ(User(a, -1), W2::kErrInvalidArgument);
    EXPECT_EQ(IntInit(http_ctx, 31), W2::kErrInvalidArgument);
    EXPECT_EQ(IntInit(http_ctx, 33), W2::kErrInvalidArgument);
    // The upper 16 bits of 0x7fff0001 name library context 0x7fff, which does not exist.
    EXPECT_EQ(DeleteUser(0x7fff0001), W2::kErrLibContextNotFound);
    EXPECT_EQ(DeleteUser(0x10001), 0);
    EXPECT_EQ(DeleteUser(0x10001), W2::kErrUserContextNotFound);
    W2::OrbisNpWebApi2MemoryPoolStats stats;
    // The 0xEE fill shows that the call writes the pool size and zeroes the reserved words.
    std::memset(&stats, 0xEE, sizeof(stats));
    const auto pool = ByNid2<decltype(&W2::sceNpWebApi2GetMemoryPoolStats)>("Xweb+naPZ8Y");
    EXPECT_EQ(pool(a, &stats), 0);
    EXPECT_EQ(stats.poolSize, 4096u);
    EXPECT_EQ(stats.reserved[2], 0u);
    // A null statistics pointer is accepted and returns 0.
    EXPECT_EQ(pool(a, nullptr), 0);
    const auto terminate = ByNid2<s32 (*)(s32)>("bEvXpcEk200");
    EXPECT_EQ(terminate(a), 0);
    EXPECT_EQ(terminate(a), W2::kErrLibContextNotFound);
}

TEST_F(NpWebApi2Test, RequestsOffline) {
    const s32 user = User(Init(http_ctx), 1);
    s64 id = 0;
    // An API group of 62 characters is accepted and one of 63 is too long.
    EXPECT_EQ(Create(user, std::string(62, 'g').c_str(), "GET", nullptr, &id), 0);
    EXPECT_EQ(Create(user, std::string(63, 'g').c_str(), "GET", nullptr, &id),
              W2::kErrApiGroupTooLong);
    // A null id pointer is accepted; the request is created, but its id is not delivered.
    EXPECT_EQ(Create(user, "g", "GET", nullptr, nullptr), 0); // no id delivered
    const W2::OrbisNpWebApi2ContentParameter no_type{5, nullptr};
    EXPECT_EQ(Create(user, "g", "GET", &no_type, &id), W2::kErrInvalidContentParameter);
    // A zero length with a null type is accepted; only a length without a type is refused.
    const W2::OrbisNpWebApi2ContentParameter empty{0, nullptr};
    EXPECT_EQ(Create(user, "g", "GET", &empty, &id), 0);
    EXPECT_EQ(Create(user, nullptr, "GET", nullptr, &id), W2::kErrInvalidArgument);

    s64 multi = 0;
    ASSERT_EQ(CreateMultipart(user, &multi), 0);
    // Sending a multipart request through the plain send is refused with the part-index-zero
    // error.
    EXPECT_EQ(Send(multi, nullptr, 0), W2::kErrPartIndexZero);
    EXPECT_EQ(ByNid2<decltype(&W2::sceNpWebApi2SendMultipartRequest)>("NKCwS8+5Fx8")(multi, 0, "x",
                                                                                     1, nullptr),
              W2::kErrInvalidArgument);

    s64 plain = 0;
    ASSERT_EQ(Create(user, "g", "GET", nullptr, &plain), 0);
    // The send fails offline, but the request now counts as sent, so a header added later is
    // refused.
    EXPECT_EQ(Send(plain, nullptr, 0), W2::kErrNotSignedIn);
    EXPECT_EQ(Header(plain, "X-Late", "1"), W2::kErrAlreadySent);
    s64 aborted = 0;
    ASSERT_EQ(Create(user, "g", "GET", nullptr, &aborted), 0);
    // After an abort, sending or reading the request reports it as aborted, and aborting again
    // still returns 0.
    EXPECT_EQ(Abort(aborted), 0);
    EXPECT_EQ(Send(aborted, nullptr, 0), W2::kErrAborted);
    char buffer[4];
    EXPECT_EQ(ByNid2<decltype(&W2::sceNpWebApi2ReadData)>("OOY9+ObfKec")(aborted, buffer, 4),
              W2::kErrAborted);
    EXPECT_EQ(Abort(aborted), 0);
    EXPECT_EQ(Delete(aborted), 0);
    EXPECT_EQ(Delete(aborted), W2::kErrRequestNotFound);
    // A request id whose user context lies in library context 0x7fff reports that library context
    // as missing.
    EXPECT_EQ(Delete((s64{0x7fff0001} << 32) | 1), W2::kErrLibContextNotFound);
    // 0x1fff1 names library context 1, which exists, and a user context 0xfff1 within it, which
    // does not.
    EXPECT_EQ(Delete((s64{0x1fff1} << 32) | 1), W2::kErrUserContextNotFound);
}

TEST_F(NpWebApi2Test, ReservedHeadersByContextKind) {
    // Two public initializations and one internal one, with the accepted size of 32.
    const s32 contexts[] = {Init(http_ctx), InitPresence(http_ctx), IntInit(http_ctx, 32)};
    const bool internal[] = {false, false, true};
    const char* reserved[] = {"Content-Type",  "USER-AGENT",
                              "authorization", "X-Psn-Np-Title-Token",
                              "npdebug",       "x-psn-fake-rate-limit-targets"};
    // Every reserved name is accepted with 0 in each kind of context, but it is stored only in the
    // internal one.
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const s32 user = User(contexts[k], 1);
        s64 id = 0;
        ASSERT_EQ(Create(user, "g", "GET", nullptr, &id), 0);
        for (const char* name : reserved) {
            EXPECT_EQ(Header(id, name, "v"), 0);
        }
        EXPECT_EQ(Header(id, "X-Psn-Np-Title-Id-Extra", "v"), 0); // whole names only
        // The trace tag is stored as a header named "X-Psn-WebTrace-Tag".
        EXPECT_EQ(ByNid2<decltype(&W2::sceNpWebApi2AddWebTraceTag)>("MgsTa76wlEk")(id, "tag"), 0);
        auto context = W2::getLibraryContext(contexts[k]);
        std::vector<std::string> stored;
        {
            std::lock_guard guard(context->mutex);
            for (const auto& h : context->userContexts.at(user)->requests.at(id)->headers) {
                stored.push_back(h.name);
            }
        }
        context->RemoveUser();
        std::vector<std::string> expected;
        if (internal[k]) {
            expected.assign(std::begin(reserved), std::end(reserved));
        }
        expected.push_back("X-Psn-Np-Title-Id-Extra");
        expected.push_back("X-Psn-WebTrace-Tag");
        EXPECT_EQ(stored, expected);
    }
}

TEST_F(NpWebApi2Test, PushHandlesFiltersAndContexts) {
    const s32 ctx = Init(http_ctx);
    const s32 user = User(ctx, 1);
    const auto create_handle = ByNid2<s32 (*)(s32)>("WV1GwM32NgY");
    const auto set_timeout = ByNid2<s32 (*)(s32, s32, u32)>("KWkc6Q3tjXc");
    const auto abort_handle = ByNid2<s32 (*)(s32, s32)>("1OLgvahaSco");
    const auto delete_handle = ByNid2<s32 (*)(s32, s32)>("fIATVMo4Y1w");
    const auto create_filter =
        ByNid2<decltype(&W2::sceNpWebApi2PushEventCreateFilter)>("MsaFhR+lPE4");
    // The filter matches type "evt" with two extended keys, the second left empty.
    W2::OrbisNpWebApi2PushEventFilterParameter param{};
    std::strcpy(param.dataType.val, "evt");
    W2::OrbisNpWebApi2PushEventExtdDataKey keys[2] = {};
    std::strcpy(keys[0].val, "k0");
    param.extdDataKey = keys;
    param.extdDataKeyNum = 2;

    const s32 timed = create_handle(ctx);
    ASSERT_EQ(set_timeout(ctx, timed, 1000), 0);
    ASSERT_GT(create_filter(ctx, timed, "svc", 1, &param, 1), 0); // starts the deadline
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Five milliseconds after the deadline started, this sweep expires the timed handle, so later
    // filters on it report a time-out.
    ByNid2<void (*)()>("3Tt9zL3tkoc")();
    EXPECT_EQ(create_filter(ctx, timed, "svc", 1, &param, 1), W2::kErrTimedOut);
    const s32 aborted = create_handle(ctx);
    ASSERT_EQ(abort_handle(ctx, aborted), 0);
    // On an aborted handle a null name with label 0xFFFFFFFF reports the abort, while a name with
    // that label is refused as an invalid argument first.
    EXPECT_EQ(create_filter(ctx, aborted, nullptr, 0xFFFFFFFFu, &param, 1), W2::kErrAborted);
    EXPECT_EQ(create_filter(ctx, aborted, "svc", 0xFFFFFFFFu, &param, 1), W2::kErrInvalidArgument);
    // Handle 999 was never created.
    EXPECT_EQ(create_filter(ctx, 999, nullptr, 0, &param, 1), W2::kErrHandleNotFound);
    EXPECT_EQ(delete_handle(ctx, aborted), 0);
    EXPECT_EQ(delete_handle(ctx, aborted), W2::kErrHandleNotFound);

    const s32 handle = create_handle(ctx);
    const s32 filter = create_filter(ctx, handle, nullptr, 0, &param, 1);
    ASSERT_GT(filter, 0);
    const auto reg = ByNid2<decltype(&W2::sceNpWebApi2PushEventRegisterCallback)>("fY3QqeNkF8k");
    int dummy = 0;
    // A null callback is refused; any non-null pointer is taken, and this one is never called in
    // this test.
    EXPECT_EQ(reg(user, filter, nullptr, nullptr), W2::kErrInvalidArgument);
    const s32 cb = reg(user, filter, &dummy, nullptr);
    EXPECT_GT(cb, 0);
    // A filter id that was never created is reported as a missing filter.
    EXPECT_EQ(reg(user, 12345, &dummy, nullptr), W2::kErrPushEventFilterNotFound);
    const auto unreg = ByNid2<s32 (*)(s32, s32)>("hOnIlcGrO6g");
    EXPECT_EQ(unreg(user, cb), 0);
    EXPECT_EQ(unreg(user, cb), W2::kErrPushEventCallbackNotFound);

    W2::OrbisNpWebApi2PushEventPushContextId record;
    std::memset(&record, 0xEE, sizeof(record));
    ASSERT_EQ(
        ByNid2<decltype(&W2::sceNpWebApi2PushEventCreatePushContext)>("NNVf18SlbT8")(user, &record),
        0);
    // The first push context of the process carries 1 in its first 8 bytes and zero in every byte
    // after, overwriting the 0xEE fill.
    u64 first = 0;
    std::memcpy(&first, record.id, 8);
    EXPECT_EQ(first, 1u);
    for (std::size_t i = 8; i < sizeof(record.id); ++i) {
        EXPECT_EQ(record.id[i], 0);
    }
    const auto start =
        ByNid2<decltype(&W2::sceNpWebApi2PushEventStartPushContextCallback)>("AAj9X+4aGYA");
    const auto remove =
        ByNid2<decltype(&W2::sceNpWebApi2PushEventDeletePushContext)>("QafxeZM3WK4");
    EXPECT_EQ(start(user, &record), 0);
    EXPECT_EQ(remove(user, &record), 0);
    // After deletion the same record no longer names a push context, and a null record is refused.
    EXPECT_EQ(start(user, &record), W2::kErrPushContextNotFound);
    EXPECT_EQ(start(user, nullptr), W2::kErrInvalidArgument);
    // The hook runs and delivers nothing.
    NpManager::sceNpCheckCallback();
}

TEST_F(NpWebApi2Test, UserContextDeletionWaitsForAHolder) {
    const s32 ctx = Init(http_ctx);
    const s32 user = User(ctx, 1);
    // The user context is taken from the library context, which the holder thread leaves with
    // RemoveUser afterwards.
    auto context = W2::getLibraryContext(ctx);
    auto held = context->GetUserContext(user);
    std::atomic<bool> released{false};
    // After 120 ms the holder drops the user context's reference under the context mutex;
    // DeleteUser may only return after that.
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        released = true;
        {
            std::lock_guard guard(context->mutex);
            --held->refCount;
        }
        context->RemoveUser();
    });
    EXPECT_EQ(DeleteUser(user), 0);
    EXPECT_TRUE(released.load());
    holder.join();
}

TEST(NpWebApi2Registration, FortyTwoSymbols) {
    std::vector<std::pair<std::string, std::string>> named;
    std::vector<std::pair<std::string, std::string>> unnamed;
    std::vector<std::string> libraries;
// Named exports all belong to "libSceNpWebApi2"; stubs carry their library, and those named
// "Func_" count as unnamed.
#define NP_WEBAPI2_EXPORT(name, nid)                                                               \
    named.emplace_back(#name, nid);                                                                \
    libraries.push_back("libSceNpWebApi2");
#define NP_WEBAPI2_STUB(name, nid, library)                                                        \
    (std::string(#name).starts_with("Func_") ? unnamed : named).emplace_back(#name, nid);          \
    libraries.push_back(library);
#include "core/libraries/np/np_web_api2/np_web_api2_exports.inc"
#undef NP_WEBAPI2_STUB
#undef NP_WEBAPI2_EXPORT
    // 38 named and 4 unnamed entries make up the 42 registrations, checked one by one in table
    // order.
    ASSERT_EQ(named.size(), 38u);
    ASSERT_EQ(unnamed.size(), 4u);
    ExpectGeneratorNids(named);
    ExpectStubNamesOfNids(unnamed);
    const auto regs = nptest::Registrations(Symbols2());
    ASSERT_EQ(regs.size(), 42u);
    for (std::size_t i = 0; i < regs.size(); ++i) {
        EXPECT_EQ(regs[i].library, libraries[i]) << regs[i].nid;
        EXPECT_EQ(regs[i].module, "libSceNpWebApi2");
    }
    // Three of the entries belong to "libSceNpWebApi2AsyncRestricted".
    EXPECT_EQ(std::count(libraries.begin(), libraries.end(), "libSceNpWebApi2AsyncRestricted"), 3);
    // The named entries must appear in strictly ascending order of name, which also rules out a
    // name listed twice.
    for (std::size_t i = 1; i < named.size(); ++i) {
        EXPECT_LT(named[i - 1].first, named[i].first);
    }
}

} // namespace web2

} // namespace
