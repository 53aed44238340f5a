// The first web-API library's library contexts, user contexts, handles and time-outs,
// and its requests over the HTTP library.

#include "core/libraries/np/np_web_api/np_web_api_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/network/http.h"
#include "core/libraries/np/np_handler.h"

namespace Libraries::Np::NpWebApi {

namespace {

// Keeps the web-API library's process-wide state: a table of library contexts with ids 1 to
// 0x7fff, each owning user contexts, handles, timer handles and push filters, with each user
// context owning its requests. Ids nest so that one value locates its owners: a user context id
// carries its library context id in the upper 16 bits, and a request id carries its user context
// id in the upper 32 bits. Each lookup raises a reference count under the context's lock, and the
// Hold structs lower it when their scope ends. Deletion either refuses with a busy code or, at
// newer compiled SDK versions, aborts and polls until the counts drop. sendRequest builds HTTP
// template, connection and request objects on first use and maps error responses to codes, while
// checkTimeout marks overdue requests and handles as aborted.
constexpr const char* kLog = "Lib.NpWebApi";
// Compiled-SDK thresholds compared by SdkAtLeast: at or above kSdkTimerHandles each new handle
// also gets a timer handle; at or above kSdkWaitForHolders deletions abort and wait for holders
// instead of returning a busy code.
constexpr u32 kSdkTimerHandles = 0x3000000;
constexpr u32 kSdkWaitForHolders = 0x4000000;
// Poll interval in microseconds, passed to sceKernelUsleep, so a waiting deletion rechecks every
// 50 ms.
constexpr u32 kDeletionPollUs = 50000;

// Guards g_contexts and g_library_context_count; where a context's lock is also needed, it is
// taken after this one.
std::recursive_mutex g_global_mutex;
std::map<s32, ContextRef> g_contexts;
// Stays 0 until initializeLibrary runs, so before then every SdkAtLeast check with a nonzero
// threshold fails and the older refuse-when-busy paths run.
std::atomic<u32> g_sdk_ver{0};
// Last library context id drawn; the next draw starts one above it and wraps to 1 past 0x7fff.
s32 g_library_context_count = 0;
std::mutex g_counter_mutex; // each draw of the process-wide counters is one step
s32 g_user_context_count = 0;
u32 g_handle_count = 0;
u64 g_request_count = 0;
// Now() value of the last timeout sweep, used to run checkTimeout at most once per 1000 units.
std::atomic<u64> g_last_timeout_check{0};
// Bumped whenever a library context enters or leaves g_contexts, so a reader of ContextsGeneration
// can tell that an earlier snapshot is stale.
std::atomic<u64> g_contexts_generation{0};
// Per thread: the last code parsed from a web-API error body on this thread, read back by
// getLastWebApiError.
thread_local s32 g_last_webapi_error = 0;

// Request and handle timeouts are added to this value, so they share its units.
u64 Now() {
    return Kernel::sceKernelGetProcessTime();
}

bool SdkAtLeast(u32 version) {
    return g_sdk_ver.load() >= version;
}

/// Takes a context's lock for a scope and can give every level back for a wait.
class ContextLock {
public:
    // Locks at construction; held records whether the destructor still owes an unlock, so a scope
    // that called Unlock early is not unlocked twice.
    explicit ContextLock(OrbisNpWebApiContext* context_) : context(context_) {
        context->lock.lock();
    }
    ~ContextLock() {
        if (held) {
            context->lock.unlock();
        }
    }
    ContextLock(const ContextLock&) = delete;
    ContextLock& operator=(const ContextLock&) = delete;
    /// Gives the lock back, sleeps one deletion poll and takes it again.
    void SleepUnlocked() {
        // Dropping the lock lets the holders being waited for reach their release calls, which
        // take this same lock to lower their counts.
        context->lock.unlock();
        Kernel::sceKernelUsleep(kDeletionPollUs);
        context->lock.lock();
    }
    void Unlock() {
        if (held) {
            context->lock.unlock();
            held = false;
        }
    }

private:
    OrbisNpWebApiContext* context;
    bool held = true;
};

/// A found library context, given back when the scope ends.
struct ContextHold {
    // Set from findAndValidateContext, which has already raised the context's refCount; the
    // destructor lowers it once, and an empty ref releases nothing.
    ContextRef ref;
    ~ContextHold() {
        if (ref) {
            releaseContext(ref.get());
        }
    }
    OrbisNpWebApiContext* operator->() const {
        return ref.get();
    }
    explicit operator bool() const {
        return ref != nullptr;
    }
};
// Same pattern for a user context found through findUserContext or findUserContextByUserId.
struct UserHold {
    UserContextRef ref;
    ~UserHold() {
        if (ref) {
            releaseUserContext(ref.get());
        }
    }
    OrbisNpWebApiUserContext* operator->() const {
        return ref.get();
    }
    explicit operator bool() const {
        return ref != nullptr;
    }
};
// Counterpart of findRequestAndMarkBusy; the count is guarded by the owning library context's
// lock, reached through the request's context pointer.
void releaseRequest(OrbisNpWebApiRequest* request) {
    std::lock_guard guard(request->context->lock);
    --request->refCount;
}
// Pairs a findRequestAndMarkBusy mark with releaseRequest when the scope ends.
struct RequestHold {
    RequestRef ref;
    ~RequestHold() {
        if (ref) {
            releaseRequest(ref.get());
        }
    }
    OrbisNpWebApiRequest* operator->() const {
        return ref.get();
    }
    explicit operator bool() const {
        return ref != nullptr;
    }
};

// On a hit, raises the request's refCount under the context lock so that deleteRequest sees it as
// held; unknown ids return null and change nothing. Aborted requests are still returned.
RequestRef findRequestAndMarkBusy(OrbisNpWebApiUserContext* userContext, s64 requestId) {
    std::lock_guard guard(userContext->context->lock);
    auto it = userContext->requests.find(requestId);
    if (it == userContext->requests.end()) {
        return nullptr;
    }
    ++it->second->refCount;
    return it->second;
}

/// Finds the three owners of a request id; the first missing one gives its code.
struct RequestChain {
    // Members are destroyed in reverse order, so the request and user counts are lowered before
    // the context's count.
    ContextHold context;
    UserHold user;
    RequestHold request;
    s32 Find(s64 requestId) {
        // The top 16 bits of a request id are the library context id: for request
        // 0x0003000500000007, requestId >> 48 is 3 and requestId >> 32 is the user context id
        // 0x30005.
        context.ref = findAndValidateContext(static_cast<s32>(requestId >> 48));
        if (!context) {
            return kErrLibContextNotFound;
        }
        user.ref = findUserContext(context.ref.get(), static_cast<s32>(requestId >> 32));
        if (!user) {
            return kErrUserContextNotFound;
        }
        request.ref = findRequestAndMarkBusy(user.ref.get(), requestId);
        if (!request) {
            return kErrRequestNotFound;
        }
        return 0;
    }
};

/// Finds a library context and a user context from a user context id.
struct UserChain {
    ContextHold context;
    UserHold user;
    s32 Find(s32 userCtxId) {
        // A user context id is libCtxId << 16 | n, so 0x30005 >> 16 gives library context 3.
        context.ref = findAndValidateContext(userCtxId >> 16);
        if (!context) {
            return kErrLibContextNotFound;
        }
        user.ref = findUserContext(context.ref.get(), userCtxId);
        if (!user) {
            return kErrUserContextNotFound;
        }
        return 0;
    }
};

// Sets the handle's aborted flag if its id is still in the table; an id already deleted is
// ignored.
void abortHandleInContext(OrbisNpWebApiContext* context, s32 handleId) {
    std::lock_guard guard(context->lock);
    if (auto it = context->handles.find(handleId); it != context->handles.end()) {
        it->second->aborted = true;
    }
}

// Starts the deadline only if a timeout is set and none is running, so repeated sends or reads in
// one window do not push it back. Example: timeout 5000 at Now() = 100000 gives endTime 105000.
void startRequestTimer(OrbisNpWebApiRequest* request) {
    std::lock_guard guard(request->context->lock);
    if (request->timeout != 0 && request->endTime == 0) {
        request->endTime = Now() + request->timeout;
    }
}

// Ends the deadline after a read, so the next send or read starts a fresh window; checkTimeout
// skips requests whose endTime is 0.
void clearRequestEndTime(OrbisNpWebApiRequest* request) {
    std::lock_guard guard(request->context->lock);
    request->endTime = 0;
}

// Used only for the log line in sendRequest; unknown values print as '?'.
const char* MethodEnumName(s32 method) {
    switch (method) {
    case ORBIS_NP_WEBAPI_HTTP_METHOD_GET:
        return "ORBIS_NP_WEBAPI_HTTP_METHOD_GET";
    case ORBIS_NP_WEBAPI_HTTP_METHOD_POST:
        return "ORBIS_NP_WEBAPI_HTTP_METHOD_POST";
    case ORBIS_NP_WEBAPI_HTTP_METHOD_PUT:
        return "ORBIS_NP_WEBAPI_HTTP_METHOD_PUT";
    case ORBIS_NP_WEBAPI_HTTP_METHOD_DELETE:
        return "ORBIS_NP_WEBAPI_HTTP_METHOD_DELETE";
    case ORBIS_NP_WEBAPI_HTTP_METHOD_PATCH:
        return "ORBIS_NP_WEBAPI_HTTP_METHOD_PATCH";
    default:
        return "?";
    }
}

// Folds only ASCII A to Z, independent of locale.
char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// Hosts that WarnIfTokenInClear counts as this machine: localhost, any address starting with 127.,
// and IPv6 ::1 with or without brackets.
bool IsLoopbackHost(std::string_view host) {
    return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

/// Deletes the HTTP objects of a request whose ids are set, and clears them.
void DeleteHttpObjects(OrbisNpWebApiRequest* request) {
    // Deletes in the order request, connection, template, the reverse of creation in sendRequest;
    // each id is zeroed, so a second call does nothing.
    if (request->httpReqId != 0) {
        Http::sceHttpDeleteRequest(request->httpReqId);
        request->httpReqId = 0;
    }
    if (request->httpConnId != 0) {
        Http::sceHttpDeleteConnection(request->httpConnId);
        request->httpConnId = 0;
    }
    if (request->httpTmplId != 0) {
        Http::sceHttpDeleteTemplate(request->httpTmplId);
        request->httpTmplId = 0;
    }
}

} // namespace

// ---- shared helpers ----

std::string WebApiServerBase() {
    // Read from settings on every call, so a changed server setting applies to the next request
    // whose HTTP objects are built.
    return EmulatorSettingsImpl::GetQuillNetWebApiServer();
}

// Matches by substring after lowering, so names such as X-Auth-Token or Set-Cookie count as
// secret, as well as Authorization itself.
bool IsSecretHeaderName(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), LowerAscii);
    return lower.find("authorization") != std::string::npos ||
           lower.find("cookie") != std::string::npos || lower.find("token") != std::string::npos;
}

void WarnIfTokenInClear(const std::string& base, const char* log_class) {
    static std::atomic<bool> warned{false};
    if (base.size() < 7 || !EqualsNoCase(std::string_view(base).substr(0, 7), "http://")) {
        return;
    }
    std::string_view rest = std::string_view(base).substr(7);
    rest = rest.substr(0, rest.find('/'));
    std::string_view host = rest;
    if (!rest.empty() && rest.front() == '[') {
        host = rest.substr(0, rest.find(']') + 1);
    } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
    }
    // The once-only flag is used up only by a non-loopback host, because the loopback test
    // short-circuits before the exchange.
    if (IsLoopbackHost(host) || warned.exchange(true)) {
        return;
    }
    LOG_WARNING(log_class,
                "the web-API server {} is reached over plain HTTP and is not this machine: the "
                "user's bearer token travels unencrypted (use https)",
                base);
}

// ---- library-wide ----

s32 initializeLibrary() {
    // Stores the version even when the kernel call fails, leaving 0 and the older behaviours; the
    // kernel's result is returned unchanged.
    u32 version = 0;
    const s32 result = Kernel::sceKernelGetCompiledSdkVersion(&version);
    g_sdk_ver.store(version);
    return result;
}

u32 getCompiledSdkVersion() {
    return g_sdk_ver.load();
}

// Library context ids run from 1 to 0x7fff. The counter advances first, and the scan then steps
// downward past ids still in use: with the counter at 4 and ids 5 and 4 taken, the new context
// gets 3. If every id down to 1 is taken, the result is kErrLibContextMax.
s32 createLibraryContext(s32 libHttpCtxId, u64 poolSize, const char* name, s32 kind) {
    (void)poolSize;
    std::lock_guard guard(g_global_mutex);
    s32 candidate = g_library_context_count < 0x7fff ? g_library_context_count + 1 : 1;
    g_library_context_count = candidate;
    while (g_contexts.contains(candidate)) {
        --candidate;
    }
    if (candidate <= 0) {
        return kErrLibContextMax;
    }
    auto context = std::make_shared<OrbisNpWebApiContext>();
    context->kind = kind;
    context->id = candidate;
    context->libHttpCtxId = libHttpCtxId;
    if (name != nullptr) {
        context->name = name;
    }
    g_contexts.emplace(candidate, std::move(context));
    ++g_contexts_generation;
    return candidate;
}

// Accepts only ids from 1 to 0x7fff that are present in the table; when terminatedAllowed is 0, a
// context marked terminated is also rejected. On success refCount is raised under the context
// lock, taken inside g_global_mutex, and the caller pairs it with releaseContext, as ContextHold
// does.
ContextRef findAndValidateContext(s32 libCtxId, s32 terminatedAllowed) {
    std::lock_guard guard(g_global_mutex);
    if (libCtxId < 1 || libCtxId > 0x7fff) {
        return nullptr;
    }
    auto it = g_contexts.find(libCtxId);
    if (it == g_contexts.end()) {
        return nullptr;
    }
    std::lock_guard context_guard(it->second->lock);
    if (terminatedAllowed == 0 && it->second->terminated) {
        return nullptr;
    }
    ++it->second->refCount;
    return it->second;
}

// Callers compare this against a value they saved earlier to see whether g_contexts has changed.
u64 ContextsGeneration() {
    return g_contexts_generation.load(std::memory_order_acquire);
}

// Copies the references under g_global_mutex so callers can walk them without holding it; unlike
// findAndValidateContext, it does not raise refCount.
std::vector<ContextRef> SnapshotContexts() {
    std::lock_guard guard(g_global_mutex);
    std::vector<ContextRef> out;
    out.reserve(g_contexts.size());
    for (const auto& [id, context] : g_contexts) {
        out.push_back(context);
    }
    return out;
}

void releaseContext(OrbisNpWebApiContext* context) {
    std::lock_guard guard(context->lock);
    --context->refCount;
}

bool isContextTerminated(OrbisNpWebApiContext* context) {
    std::lock_guard guard(context->lock);
    return context->terminated;
}

// The threshold is 2 because the caller's own lookup already holds one count; any second holder
// makes the context busy.
bool isContextBusy(OrbisNpWebApiContext* context) {
    std::lock_guard guard(context->lock);
    return context->refCount >= 2;
}

// A handle counts as busy while any getHandle caller has not yet called releaseHandle.
bool areContextHandlesBusy(OrbisNpWebApiContext* context) {
    std::lock_guard guard(context->lock);
    return std::any_of(context->handles.begin(), context->handles.end(),
                       [](const auto& entry) { return entry.second->refCount > 0; });
}

// Deletes the user contexts first. At newer SDK versions it then aborts every handle, marks the
// context terminated and waits until only this call holds it before erasing it. At older versions
// a second holder makes it return kErrLibContextBusy at once.
s32 terminateContext(s32 libCtxId) {
    ContextHold context{findAndValidateContext(libCtxId)};
    if (!context) {
        return kErrLibContextNotFound;
    }
    const bool wait = SdkAtLeast(kSdkWaitForHolders);
    if (!wait && isContextBusy(context.ref.get())) {
        return kErrLibContextBusy;
    }
    std::vector<s32> users;
    {
        std::lock_guard guard(context->lock);
        for (const auto& [id, user] : context->userContexts) {
            users.push_back(id);
        }
    }
    for (const s32 id : users) {
        const s32 result = deleteUserContext(id);
        // In wait mode, a user context that is already gone, for example one deleted by another
        // thread after the copy, is not an error; any other failure stops termination and leaves
        // the context in the table.
        if (result == 0 || (wait && result == kErrUserContextNotFound)) {
            continue;
        }
        return result;
    }
    {
        ContextLock lock(context.ref.get());
        if (wait) {
            for (const auto& [id, handle] : context->handles) {
                handle->aborted = true;
            }
            // If a concurrent terminate got here first and set the flag, this call reports
            // not-found instead of waiting as well.
            if (context->terminated) {
                return kErrLibContextNotFound;
            }
            context->terminated = true;
            // A refCount above 1 means holders other than this call's own ContextHold; the loop
            // also waits for every handle holder, each of which can see aborted and leave.
            while (context->refCount > 1 ||
                   std::any_of(context->handles.begin(), context->handles.end(),
                               [](const auto& entry) { return entry.second->refCount > 0; })) {
                lock.SleepUnlocked();
            }
        }
    }
    // Runs after ContextLock is gone, so g_global_mutex is still taken before the context lock,
    // the same order findAndValidateContext uses.
    return deleteContext(libCtxId);
}

// Clears the handle, timer and push filter tables under the context lock and bumps the context's
// own generation, then removes the context from g_contexts. User contexts are left to
// terminateContext, which deletes them before calling this.
s32 deleteContext(s32 libCtxId) {
    std::lock_guard guard(g_global_mutex);
    auto it = g_contexts.find(libCtxId);
    if (it == g_contexts.end()) {
        return kErrLibContextNotFound;
    }
    {
        std::lock_guard context_guard(it->second->lock);
        it->second->handles.clear();
        it->second->timerHandles.clear();
        it->second->pushEventFilters.clear();
        it->second->servicePushEventFilters.clear();
        it->second->extendedPushEventFilters.clear();
        ++it->second->generation;
    }
    g_contexts.erase(it);
    ++g_contexts_generation;
    return 0;
}

// ---- user contexts ----

s32 createUserContext(s32 libCtxId, s32 userId) {
    LOG_INFO(kLog, "libCtxId = {}, userId = {}", libCtxId, userId);
    ContextHold context{findAndValidateContext(libCtxId)};
    if (!context) {
        return kErrLibContextNotFound;
    }
    // A second user context for the same userId is refused; the count on the one found is released
    // when existing goes out of scope at the end of the if.
    if (UserHold existing{findUserContextByUserId(context.ref.get(), userId)}) {
        return kErrUserContextAlreadyExists;
    }
    std::lock_guard guard(context->lock);
    s32 n;
    {
        std::lock_guard counter(g_counter_mutex);
        // n comes from a single process-wide counter shared by all library contexts, wrapping from
        // 0xffff back to 1.
        n = g_user_context_count < 0xffff ? g_user_context_count + 1 : 1;
        g_user_context_count = n;
    }
    // Example: library context 3 and n = 5 give 0x30005. Taken ids are skipped downward; reaching
    // base itself means n ran out, which is reported as kErrUserContextMax.
    const s32 base = static_cast<s32>(static_cast<u32>(libCtxId) << 16);
    s32 candidate = base | n;
    while (context->userContexts.contains(candidate)) {
        --candidate;
    }
    if (candidate <= base) {
        return kErrUserContextMax;
    }
    auto user = std::make_shared<OrbisNpWebApiUserContext>();
    user->context = context.ref.get();
    user->id = candidate;
    user->userId = userId;
    context->userContexts.emplace(candidate, std::move(user));
    ++context->generation;
    return candidate;
}

s32 createUserContextWithOnlineId(s32 libCtxId, const OrbisNpOnlineId* onlineId) {
    (void)onlineId;
    LOG_WARNING(kLog, "called libCtxId = {}", libCtxId);
    // The user service reports user 1 as the initial user.
    return createUserContext(libCtxId, 1);
}

// Rejects user contexts marked deleted, so no new holder can appear once a waiting
// deleteUserContext has set the flag; on success the caller must call releaseUserContext.
UserContextRef findUserContext(OrbisNpWebApiContext* context, s32 userCtxId) {
    std::lock_guard guard(context->lock);
    auto it = context->userContexts.find(userCtxId);
    if (it == context->userContexts.end() || it->second->deleted) {
        return nullptr;
    }
    ++it->second->refCount;
    return it->second;
}

// Linear scan for the first user context with this userId, deleted or not, so one still being
// deleted blocks a new one for the same user; userId -1 never matches.
UserContextRef findUserContextByUserId(OrbisNpWebApiContext* context, s32 userId) {
    if (userId == -1) {
        return nullptr;
    }
    std::lock_guard guard(context->lock);
    for (const auto& [id, user] : context->userContexts) {
        if (user->userId == userId) {
            ++user->refCount;
            return user;
        }
    }
    return nullptr;
}

void releaseUserContext(OrbisNpWebApiUserContext* userContext) {
    std::lock_guard guard(userContext->context->lock);
    --userContext->refCount;
}

// Same threshold as isContextBusy: the caller's own lookup counts as one holder.
bool isUserContextBusy(OrbisNpWebApiUserContext* userContext) {
    std::lock_guard guard(userContext->context->lock);
    return userContext->refCount >= 2;
}

// A request's refCount is raised only by findRequestAndMarkBusy, so a threshold of 1 means some
// call is using it.
bool areUserContextRequestsBusy(OrbisNpWebApiUserContext* userContext) {
    std::lock_guard guard(userContext->context->lock);
    return std::any_of(userContext->requests.begin(), userContext->requests.end(),
                       [](const auto& entry) { return entry.second->refCount >= 1; });
}

// The lookup under ContextLock adds this call's own count to user->refCount; every later return
// lowers it by hand, because a bare UserContextRef has no hold to do it.
s32 deleteUserContext(s32 userCtxId) {
    ContextHold context{findAndValidateContext(userCtxId >> 16)};
    if (!context) {
        return kErrLibContextNotFound;
    }
    UserContextRef user;
    {
        ContextLock lock(context.ref.get());
        user = findUserContext(context.ref.get(), userCtxId);
        if (!user) {
            return kErrUserContextNotFound;
        }
        const auto requests_busy = [&] {
            return std::any_of(user->requests.begin(), user->requests.end(),
                               [](const auto& entry) { return entry.second->refCount >= 1; });
        };
        if (!SdkAtLeast(kSdkWaitForHolders)) {
            if (user->refCount >= 2 || requests_busy()) {
                --user->refCount;
                return kErrUserContextBusy;
            }
        } else {
            // Aborting first lets senders and readers that are using a request return kErrAborted
            // and drop their marks, which the wait below depends on.
            for (auto& [id, request] : user->requests) {
                request->aborted = true;
            }
            if (user->deleted) {
                --user->refCount;
                return kErrUserContextNotFound;
            }
            // Setting deleted makes findUserContext refuse new lookups during the wait.
            user->deleted = true;
            while (user->refCount > 1 || requests_busy()) {
                lock.SleepUnlocked();
            }
        }
        // Callbacks and requests are dropped while the lock is still held, before the entry leaves
        // userContexts.
        user->extdPushEventCallbacks.clear();
        user->servicePushEventCallbacks.clear();
        user->pushEventCallbacks.clear();
        user->requests.clear();
        --user->refCount;
        context->userContexts.erase(userCtxId);
        ++context->generation;
    }
    return 0;
}

// Both pointers are written under the context lock, so a reader holding that lock sees a matching
// pair; null for both is how unregisterNotificationCallback clears them.
s32 registerNotificationCallback(s32 userCtxId, OrbisNpWebApiNotificationCallback function,
                                 void* userArg) {
    UserChain chain;
    if (const s32 error = chain.Find(userCtxId); error != 0) {
        return error;
    }
    std::lock_guard guard(chain.context->lock);
    chain.user->notificationCallback = function;
    chain.user->notificationUserArg = userArg;
    return 0;
}

s32 unregisterNotificationCallback(s32 userCtxId) {
    return registerNotificationCallback(userCtxId, nullptr, nullptr);
}

// ---- handles ----

s32 createHandleInternal(OrbisNpWebApiContext* context) {
    // Handle ids come from a process-wide counter that wraps to 1 when the next value would reach
    // 0xF0000000, so ids stay positive as s32. Example: after 0xEFFFFFFF the next id is 1.
    s32 id;
    {
        std::lock_guard counter(g_counter_mutex);
        g_handle_count = g_handle_count + 1 >= 0xF0000000u ? 1 : g_handle_count + 1;
        id = static_cast<s32>(g_handle_count);
    }
    std::lock_guard guard(context->lock);
    auto handle = std::make_shared<OrbisNpWebApiHandle>();
    handle->handleId = id;
    context->handles[id] = std::move(handle);
    // Timer handles exist only at newer SDK versions, so setHandleTimeoutInternal reports
    // kErrHandleNotFound for handles without one.
    if (SdkAtLeast(kSdkTimerHandles)) {
        OrbisNpWebApiTimerHandle timer;
        timer.handleId = id;
        context->timerHandles[id] = timer;
    }
    return id;
}

s32 createHandle(s32 libCtxId) {
    ContextHold context{findAndValidateContext(libCtxId)};
    if (!context) {
        return kErrLibContextNotFound;
    }
    return createHandleInternal(context.ref.get());
}

// On success, raises the handle's refCount and writes the pointer when one is asked for;
// releaseHandle lowers the count through that pointer.
s32 getHandle(OrbisNpWebApiContext* context, s32 handleId, OrbisNpWebApiHandle** handle) {
    std::lock_guard guard(context->lock);
    auto it = context->handles.find(handleId);
    if (it == context->handles.end()) {
        return kErrHandleNotFound;
    }
    ++it->second->refCount;
    if (handle != nullptr) {
        *handle = it->second.get();
    }
    return 0;
}

void releaseHandle(OrbisNpWebApiContext* context, OrbisNpWebApiHandle* handle) {
    if (handle != nullptr) {
        std::lock_guard guard(context->lock);
        --handle->refCount;
    }
}

// Requires both the timer handle and the handle itself; the short getHandle and releaseHandle pair
// checks that the handle is still in the table.
s32 setHandleTimeoutInternal(OrbisNpWebApiContext* context, s32 handleId, u32 timeout) {
    std::lock_guard guard(context->lock);
    auto timer = context->timerHandles.find(handleId);
    if (timer == context->timerHandles.end()) {
        return kErrHandleNotFound;
    }
    OrbisNpWebApiHandle* handle = nullptr;
    if (getHandle(context, handleId, &handle) != 0) {
        return kErrHandleNotFound;
    }
    timer->second.timeout = timeout;
    releaseHandle(context, handle);
    return 0;
}

s32 setHandleTimeout(s32 libCtxId, s32 handleId, u32 timeout) {
    ContextHold context{findAndValidateContext(libCtxId)};
    if (!context) {
        return kErrLibContextNotFound;
    }
    return setHandleTimeoutInternal(context.ref.get(), handleId, timeout);
}

// Unlike startRequestTimer, this restarts the deadline on every call; a zero timeout leaves the
// timer unarmed.
void startHandleTimer(OrbisNpWebApiContext* context, s32 handleId) {
    std::lock_guard guard(context->lock);
    auto timer = context->timerHandles.find(handleId);
    if (timer != context->timerHandles.end() && timer->second.timeout != 0) {
        timer->second.endTime = Now() + timer->second.timeout;
    }
}

// The getHandle count keeps the handle marked as held while aborted is set, and is released
// afterwards.
s32 abortHandle(s32 libCtxId, s32 handleId) {
    ContextHold context{findAndValidateContext(libCtxId)};
    if (!context) {
        return kErrLibContextNotFound;
    }
    OrbisNpWebApiHandle* handle = nullptr;
    if (const s32 result = getHandle(context.ref.get(), handleId, &handle); result != 0) {
        return result;
    }
    {
        std::lock_guard guard(context->lock);
        handle->aborted = true;
    }
    releaseHandle(context.ref.get(), handle);
    return 0;
}

// At newer SDK versions a second concurrent delete sees deleting and gets not-found, while the
// first aborts the handle and polls until its holders release it. Older versions return
// kErrHandleBusy if anyone holds it.
s32 deleteHandleInternal(OrbisNpWebApiContext* context, s32 handleId) {
    ContextLock lock(context);
    auto it = context->handles.find(handleId);
    if (it == context->handles.end()) {
        return kErrHandleNotFound;
    }
    // The shared_ptr copy keeps the handle object alive while the lock is dropped during the wait,
    // even if the table entry is removed meanwhile, for example by deleteContext clearing handles.
    const std::shared_ptr<OrbisNpWebApiHandle> handle = it->second;
    if (SdkAtLeast(kSdkWaitForHolders)) {
        if (handle->deleting) {
            return kErrHandleNotFound;
        }
        handle->deleting = true;
        handle->aborted = true;
        while (handle->refCount > 0) {
            lock.SleepUnlocked();
        }
    } else if (handle->refCount > 0) {
        return kErrHandleBusy;
    }
    context->handles.erase(handleId);
    // Timer handles were only created at this SDK level, so only then is there one to erase.
    if (SdkAtLeast(kSdkTimerHandles)) {
        context->timerHandles.erase(handleId);
    }
    return 0;
}

s32 deleteHandle(s32 libCtxId, s32 handleId) {
    ContextHold context{findAndValidateContext(libCtxId)};
    if (!context) {
        return kErrLibContextNotFound;
    }
    return deleteHandleInternal(context.ref.get(), handleId);
}

// Each request past its endTime gets timedOut and aborted, and each handle timer that has a
// timeout and an endTime before the sweep time gets timedOut and aborts its handle. A call less
// than 1000 time units after the previous sweep returns at once.
void checkTimeout() {
    const u64 now = Now();
    if (now < g_last_timeout_check.load() + 1000) {
        return;
    }
    g_last_timeout_check.store(now);
    std::lock_guard guard(g_global_mutex);
    for (const auto& [id, context] : g_contexts) {
        const u64 sweep_time = Now();
        std::lock_guard context_guard(context->lock);
        for (const auto& [user_id, user] : context->userContexts) {
            for (const auto& [request_id, request] : user->requests) {
                const u64 time = Now();
                // timedOut is set only once, so later sweeps skip the request; endTime 0 means no
                // deadline is running.
                if (!request->timedOut && request->endTime != 0 && request->endTime < time) {
                    request->timedOut = true;
                    request->aborted = true;
                }
            }
        }
        for (auto& [handle_id, timer] : context->timerHandles) {
            if (!timer.timedOut && timer.timeout != 0 && timer.endTime < sweep_time) {
                timer.timedOut = true;
                abortHandleInContext(context.get(), handle_id);
            }
        }
    }
}

// ---- requests ----

s32 createRequest(s32 userCtxId, const char* apiGroup, const char* path,
                  OrbisNpWebApiHttpMethod method, const OrbisNpWebApiContentParameter* content,
                  const OrbisNpWebApiIntCreateRequestExtraArgs* extra, s64* requestId,
                  bool multipart) {
    // The library context id is the top 16 bits of the user context id.
    ContextHold context{findAndValidateContext(userCtxId >> 16)};
    if (!context) {
        return kErrLibContextNotFound;
    }
    UserHold user{findUserContext(context.ref.get(), userCtxId)};
    if (!user) {
        return kErrUserContextNotFound;
    }
    s64 id;
    {
        std::lock_guard guard(context->lock);
        // Checked again under the lock because a waiting deleteUserContext may have set deleted
        // after findUserContext returned.
        if (SdkAtLeast(kSdkWaitForHolders) && user->deleted) {
            return kErrUserContextNotFound;
        }
        u64 n;
        {
            std::lock_guard counter(g_counter_mutex);
            // The request counter is process-wide and wraps to 1 at 2^32, so n always fits in the
            // low 32 bits.
            n = g_request_count + 1 >= (1ull << 32) ? 1 : g_request_count + 1;
            g_request_count = n;
        }
        // The cast through u32 keeps the user context id from sign-extending: 0x30005 with n = 7
        // gives request id 0x0003000500000007. Taken ids are skipped downward; reaching base means
        // no free id is left.
        const s64 base = static_cast<s64>(static_cast<u64>(static_cast<u32>(userCtxId)) << 32);
        id = base | static_cast<s64>(n);
        while (user->requests.contains(id)) {
            --id;
        }
        if (id <= base) {
            LOG_CRITICAL("Debug", "Assertion Failed!\nToo many requests!");
            assert_fail_impl();
        }
        auto request = std::make_shared<OrbisNpWebApiRequest>();
        request->context = context.ref.get();
        request->id = id;
        request->method = method;
        request->multipart = multipart;
        if (apiGroup != nullptr) {
            request->apiGroup = apiGroup;
        }
        if (path != nullptr) {
            request->path = path;
        }
        if (content != nullptr) {
            request->contentLength = content->contentLength;
            if (content->pContentType != nullptr) {
                request->contentType = content->pContentType;
            }
        }
        user->requests.emplace(id, std::move(request));
        if (extra != nullptr && (extra->unk0 != 0 || extra->unk1 != 0 || extra->unk2 != 0)) {
            LOG_CRITICAL("Debug",
                         "Assertion Failed!\nInternal arguments for requests not supported");
        }
    }
    if (requestId != nullptr) {
        *requestId = id;
    }
    return 0;
}

// The new value takes effect when the next send or read starts a deadline, because a deadline
// already running is not changed.
s32 setRequestTimeout(s64 requestId, u32 timeout) {
    RequestChain chain;
    if (const s32 error = chain.Find(requestId); error != 0) {
        return error;
    }
    std::lock_guard guard(chain.context->lock);
    chain.request->timeout = timeout;
    return 0;
}

// Only sets the flag, which sendRequest, readDataInternal and deleteRequest check.
s32 abortRequest(s64 requestId) {
    RequestChain chain;
    if (const s32 error = chain.Find(requestId); error != 0) {
        return error;
    }
    std::lock_guard guard(chain.context->lock);
    chain.request->aborted = true;
    return 0;
}

// Keeps the context lock from the user lookup to the erase, giving it up only while sleeping in
// the wait.
s32 deleteRequest(s64 requestId) {
    ContextHold context{findAndValidateContext(static_cast<s32>(requestId >> 48))};
    if (!context) {
        return kErrLibContextNotFound;
    }
    ContextLock lock(context.ref.get());
    UserHold user{findUserContext(context.ref.get(), static_cast<s32>(requestId >> 32))};
    if (!user) {
        return kErrUserContextNotFound;
    }
    RequestRef request = findRequestAndMarkBusy(user.ref.get(), requestId);
    if (!request) {
        return kErrRequestNotFound;
    }
    if (!SdkAtLeast(kSdkWaitForHolders)) {
        // The count includes this call's own mark, so 2 or more means another holder; the mark is
        // undone before reporting busy.
        if (request->refCount >= 2) {
            --request->refCount;
            return kErrRequestBusy;
        }
    } else {
        request->aborted = true;
        // After the abort, waits for every other holder to leave, until only this call's own mark
        // remains.
        while (request->refCount > 1) {
            lock.SleepUnlocked();
        }
    }
    // Drops this call's own mark, then removes the table entry; the local RequestRef still points
    // to the record for the HTTP cleanup below.
    --request->refCount;
    user->requests.erase(requestId);
    lock.Unlock();
    // The record left its table: nothing else can reach its HTTP objects now.
    DeleteHttpObjects(request.get());
    return 0;
}

// Headers are kept in call order and copied into the HTTP request only when sendRequest first
// builds it, so headers added after that are not sent.
s32 addHttpRequestHeaderInternal(s64 requestId, const char* name, const char* value) {
    RequestChain chain;
    if (const s32 error = chain.Find(requestId); error != 0) {
        return error;
    }
    std::lock_guard guard(chain.context->lock);
    chain.request->headers.emplace_back(name, value);
    return 0;
}

// Null arguments become empty strings, which sendRequest replaces with multipart/mixed and a
// boundary made from the request id.
s32 setMultipartContentType(s64 requestId, const char* contentType, const char* boundary) {
    RequestChain chain;
    if (const s32 error = chain.Find(requestId); error != 0) {
        return error;
    }
    std::lock_guard guard(chain.context->lock);
    chain.request->multipartContentType = contentType != nullptr ? contentType : "";
    chain.request->multipartBoundary = boundary != nullptr ? boundary : "";
    return 0;
}

// Builds the part's header block at once: every header that has both a name and a value, except
// any Content-Length, then a Content-Length line from the parameter and the blank line that ends
// the block.
s32 addMultipartPart(s64 requestId, const OrbisNpWebApiMultipartPartParameter* param,
                     s32* partIndex) {
    if (param == nullptr) {
        return kErrInvalidArgument;
    }
    RequestChain chain;
    if (const s32 error = chain.Find(requestId); error != 0) {
        return error;
    }
    OrbisNpWebApiRequest::MultipartPart part;
    for (u64 i = 0; param->pHeaders != nullptr && i < param->headerNum; ++i) {
        const OrbisNpWebApiHttpHeader& header = param->pHeaders[i];
        if (header.pName == nullptr || header.pValue == nullptr ||
            EqualsNoCase(header.pName, "content-length")) {
            continue;
        }
        part.headers += fmt::format("{}: {}\r\n", header.pName, header.pValue);
    }
    part.headers += fmt::format("Content-Length: {}\r\n\r\n", param->contentLength);
    part.contentLength = param->contentLength;
    std::lock_guard guard(chain.context->lock);
    chain.request->parts.push_back(std::move(part));
    // Returns the 1-based position, which is the partIndex sendRequest expects: the first part
    // added is 1.
    if (partIndex != nullptr) {
        *partIndex = static_cast<s32>(chain.request->parts.size());
    }
    return 0;
}

// Builds the HTTP objects on the first call and reuses them afterwards. For a multipart request
// each call adds data to one part, and nothing is sent until every part has received its declared
// length. With responseCheck nonzero, a status of 400 or more reads up to kMaxErrorBody bytes of
// the body and turns them into an error code.
s32 sendRequest(s64 requestId, s32 partIndex, const void* data, u64 size, s8 responseCheck,
                OrbisNpWebApiResponseInformationOption* info) {
    RequestChain chain;
    if (const s32 error = chain.Find(requestId); error != 0) {
        return error;
    }
    OrbisNpWebApiRequest* request = chain.request.ref.get();
    // The deadline starts before the work, so checkTimeout can mark a slow send; a timed-out
    // request is still sent, and only readDataInternal reports the timeout.
    startRequestTimer(request);
    std::string body;
    const void* send_data = data;
    u64 send_size = size;
    std::string content_type;
    std::string path;
    s32 method;
    u64 content_length;
    std::vector<std::pair<std::string, std::string>> headers;
    {
        std::lock_guard guard(chain.context->lock);
        if (request->multipart) {
            if (partIndex < 1 || static_cast<std::size_t>(partIndex) > request->parts.size()) {
                return kErrInvalidArgument;
            }
            auto& part = request->parts[static_cast<std::size_t>(partIndex - 1)];
            if (data != nullptr && size != 0) {
                part.body.append(static_cast<const char*>(data), size);
            }
            part.counted += size;
            // While any part is still short of its declared length, more sends are expected, so
            // the call returns 0 without sending.
            for (const auto& p : request->parts) {
                if (p.counted < p.contentLength) {
                    return 0;
                }
            }
            std::string boundary = request->multipartBoundary;
            if (boundary.empty()) {
                // The default boundary embeds the request id as 16 hex digits: id
                // 0x0003000500000007 gives the suffix 0003000500000007.
                boundary = fmt::format("----QuillonBoundary{:016x}", static_cast<u64>(request->id));
            }
            const std::string type = request->multipartContentType.empty()
                                         ? std::string("multipart/mixed")
                                         : request->multipartContentType;
            // Each part is '--' and the boundary, CRLF, its prepared header block, its data and
            // CRLF; the body closes with '--boundary--'. The request's content type and length are
            // then replaced by the assembled ones.
            for (const auto& p : request->parts) {
                body += "--" + boundary + "\r\n" + p.headers + p.body + "\r\n";
            }
            body += "--" + boundary + "--\r\n";
            request->contentType = type + "; boundary=" + boundary;
            request->contentLength = body.size();
            // send_data now points into body, which lives until this function returns.
            send_data = body.data();
            send_size = body.size();
        }
        // An abort set by checkTimeout comes with timedOut and does not stop the send; only an
        // explicit abort does.
        if (request->aborted && !request->timedOut) {
            return kErrAborted;
        }
        content_type = request->contentType;
        path = request->path;
        method = request->method;
        content_length = request->contentLength;
        headers = request->headers;
    }
    // Checked after the multipart assembly, so part data is kept even when offline.
    if (!EmulatorSettingsImpl::IsConnectedToNetwork()) {
        return kErrNotSignedIn;
    }
    // Built once per request. When creating the connection or the request fails, the objects made
    // so far are deleted and their ids reset to 0.
    if (request->httpReqId == 0) {
        const std::string base = WebApiServerBase();
        const s32 tmpl = Http::sceHttpCreateTemplate(chain.context->libHttpCtxId, "libhttp", 2, 0);
        if (tmpl < 0) {
            LOG_ERROR(kLog, "sceHttpCreateTemplate failed: {:#x}", static_cast<u32>(tmpl));
            return tmpl;
        }
        request->httpTmplId = tmpl;
        const s32 conn = Http::sceHttpCreateConnectionWithURL(tmpl, base.c_str(), true);
        if (conn < 0) {
            LOG_ERROR(kLog, "sceHttpCreateConnectionWithURL failed: {:#x}", static_cast<u32>(conn));
            Http::sceHttpDeleteTemplate(tmpl);
            request->httpTmplId = 0;
            return conn;
        }
        request->httpConnId = conn;
        // Maps the method enum values 0 to 4 to the HTTP library's method values by position; the
        // unsigned cast also rejects negative values, since -1 becomes 0xFFFFFFFF.
        static constexpr s32 kHttpMethods[] = {0, 1, 4, 5, 8};
        if (static_cast<u32>(method) > 4) {
            LOG_ERROR(kLog, "unknown method enum value {}", method);
            return kErrInvalidArgument;
        }
        // The URL is the server base followed directly by the request path, with no separator
        // added.
        const std::string url = base + path;
        const s32 req = Http::sceHttpCreateRequestWithURL(conn, kHttpMethods[method], url.c_str(),
                                                          content_length);
        if (req < 0) {
            LOG_ERROR(kLog, "sceHttpCreateRequestWithURL failed: {:#x}", static_cast<u32>(req));
            Http::sceHttpDeleteConnection(conn);
            Http::sceHttpDeleteTemplate(tmpl);
            request->httpConnId = 0;
            request->httpTmplId = 0;
            return req;
        }
        request->httpReqId = req;
        if (!content_type.empty()) {
            Http::sceHttpAddRequestHeader(req, "Content-Type", content_type.c_str(), 0);
        }
        // The token is looked up by the user context's userId; without one, the request still goes
        // out with no Authorization header.
        const std::string token = NpHandler::GetInstance().GetBearerToken(chain.user->userId);
        if (!token.empty()) {
            WarnIfTokenInClear(base, kLog);
            const std::string value = "Bearer " + token;
            Http::sceHttpAddRequestHeader(req, "Authorization", value.c_str(), 0);
        } else {
            LOG_WARNING(kLog,
                        "no bearer token for user_id={}; request to '{}' will be "
                        "unauthenticated (expect 401 from server)",
                        chain.user->userId, path);
        }
        for (const auto& [name, value] : headers) {
            // When a Content-Type was already set from the request, the caller's own content-type
            // header, in any case, is skipped so that only one is sent.
            if (!content_type.empty() && name.size() == 12 && EqualsNoCase(name, "content-type")) {
                continue;
            }
            Http::sceHttpAddRequestHeader(req, name.c_str(), value.c_str(), 0);
        }
    }
    // A request whose objects already exist skips the building step and its headers and is simply
    // sent again.
    const s32 sent = Http::sceHttpSendRequest(request->httpReqId, send_data, send_size);
    if (sent < 0) {
        LOG_ERROR(kLog, "sceHttpSendRequest failed: {:#x}", static_cast<u32>(sent));
        return sent;
    }
    LOG_INFO(kLog, "requestId={:#x} apiGroup='{}' path='{}' method={} httpReqId={}",
             static_cast<u64>(requestId), request->apiGroup, path, MethodEnumName(method),
             request->httpReqId);
    // With responseCheck 0, success is returned as soon as the send succeeds, without a status
    // check.
    if (responseCheck == 0) {
        return 0;
    }
    s32 status = 0;
    // A status that cannot be read is reported as success.
    if (Http::sceHttpGetStatusCode(request->httpReqId, &status) < 0) {
        return 0;
    }
    if (info != nullptr) {
        info->httpStatus = status;
    }
    if (status < 400) {
        return 0;
    }
    std::string error_body;
    char piece[256];
    // Reads at most kMaxErrorBody bytes in 256-byte pieces; the min with want guards against a
    // read that reports more bytes than were asked for.
    while (error_body.size() < kMaxErrorBody) {
        const u64 want = std::min<u64>(sizeof(piece), kMaxErrorBody - error_body.size());
        const s32 read = Http::sceHttpReadData(request->httpReqId, piece, want);
        if (read <= 0) {
            break;
        }
        error_body.append(piece, std::min<u64>(static_cast<u64>(read), want));
    }
    if (info != nullptr) {
        info->responseDataSize = error_body.size();
        // The copy is cut to errorObjectSize - 1 bytes and always NUL-terminated, while
        // responseDataSize still gives the full captured length.
        if (info->pErrorObject != nullptr && info->errorObjectSize != 0) {
            const u64 n = std::min<u64>(info->errorObjectSize - 1, error_body.size());
            std::memcpy(info->pErrorObject, error_body.data(), n);
            info->pErrorObject[n] = '\0';
        }
    }
    // A parsed code from 1 to 0xBFFFFF is placed under 0x82000000, so 4096 gives 0x82001000.
    // Otherwise an HTTP status is placed under 0x82F00000, so 404 (0x194) gives 0x82F00194.
    // Anything else gives 0x82FFFFFF; zero or negative codes fall through to the status.
    const s32 code = captureWebApiError(error_body.data(), error_body.size());
    if (code >= 1 && code <= 0xBFFFFF) {
        return static_cast<s32>(0x82000000u | static_cast<u32>(code));
    }
    if (status >= 100 && status <= 599) {
        return static_cast<s32>(0x82F00000u | static_cast<u32>(status));
    }
    return static_cast<s32>(0x82FFFFFFu);
}

// Returns the byte count, kErrTimedOut once checkTimeout has marked the request, or kErrAborted
// for an explicit abort, which also prevents the read.
s32 readDataInternal(s64 requestId, void* data, u64 size) {
    RequestChain chain;
    if (const s32 error = chain.Find(requestId); error != 0) {
        return error;
    }
    OrbisNpWebApiRequest* request = chain.request.ref.get();
    startRequestTimer(request);
    s32 result = 0;
    s32 read = 0;
    bool refused = false;
    // A zero size skips the HTTP read and returns 0, unless the request is aborted or timed out.
    if (size != 0) {
        {
            std::lock_guard guard(chain.context->lock);
            refused = request->aborted && !request->timedOut;
        }
        if (!refused) {
            read = Http::sceHttpReadData(request->httpReqId, data, size);
            // HTTP read errors are turned into 0 bytes rather than passed back.
            if (read < 0) {
                read = 0;
            }
        }
    }
    {
        std::lock_guard guard(chain.context->lock);
        // Timeout takes precedence over abort because checkTimeout sets both flags.
        if (request->timedOut) {
            result = kErrTimedOut;
        } else if (request->aborted || refused) {
            result = kErrAborted;
        } else {
            result = read;
        }
    }
    // For an error status, the bytes just read are parsed for a web-API code, which updates this
    // thread's last error; the log shows at most the first 256 bytes.
    if (result > 0) {
        s32 status = 0;
        const u64 n = std::min<u64>(static_cast<u64>(read), size);
        if (Http::sceHttpGetStatusCode(request->httpReqId, &status) >= 0 && status >= 400) {
            captureWebApiError(static_cast<const char*>(data), n);
        }
        LOG_INFO(kLog, "reqId={:#x} -> {} bytes: {}", static_cast<u64>(requestId), read,
                 std::string_view(static_cast<const char*>(data), std::min<u64>(n, 256)));
    }
    // Every read, successful or not, ends the running deadline.
    clearRequestEndTime(request);
    return result;
}

// Passes the HTTP library's result through; status is written only on success and only when it is
// non-null.
s32 getHttpStatusCodeInternal(s64 requestId, s32* status) {
    RequestChain chain;
    if (const s32 error = chain.Find(requestId); error != 0) {
        return error;
    }
    s32 code = 0;
    const s32 result = Http::sceHttpGetStatusCode(chain.request->httpReqId, &code);
    if (result >= 0 && status != nullptr) {
        *status = code;
    }
    return result;
}

// Searches the full response header block. An absent header is not an error: the length is 0, a
// non-empty buffer gets an empty string, and 0 is returned.
s32 getHttpResponseHeaderValueInternal(s64 requestId, const char* name, char* buffer,
                                       u64 bufferSize, u64* length) {
    RequestChain chain;
    if (const s32 error = chain.Find(requestId); error != 0) {
        return error;
    }
    char* block = nullptr;
    u64 block_size = 0;
    const s32 result =
        Http::sceHttpGetAllResponseHeaders(chain.request->httpReqId, &block, &block_size);
    if (result < 0) {
        return result;
    }
    std::string_view value;
    const bool found = block != nullptr && name != nullptr &&
                       findHeaderValue(std::string_view(block, block_size), name, &value);
    if (!found) {
        value = {};
    }
    if (length != nullptr) {
        *length = value.size();
    }
    if (buffer != nullptr && bufferSize != 0) {
        // Copies at most bufferSize - 1 bytes and always terminates, so a short buffer truncates
        // the value while length still reports its full size.
        const u64 n = std::min<u64>(bufferSize - 1, value.size());
        std::memcpy(buffer, value.data(), n);
        buffer[n] = '\0';
    }
    return 0;
}

// Finds the first "code" key anywhere in the text and reads the integer after it, skipping spaces,
// quotes and colons, so both "code": 4096 and "code":"4096" give 4096. An optional sign is
// accepted; no digit after the separators means failure.
bool parseErrorCode(const char* text, u64 length, s32* code) {
    // Six is the length of the quoted key itself, so shorter text cannot contain it.
    if (text == nullptr || length < 6) {
        return false;
    }
    const std::string_view body(text, length);
    const std::size_t key = body.find("\"code\"");
    if (key == std::string_view::npos) {
        return false;
    }
    std::size_t i = key + 6;
    while (i < body.size() && (body[i] == ' ' || body[i] == '"' || body[i] == ':')) {
        ++i;
    }
    bool negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
        negative = body[i] == '-';
        ++i;
    }
    if (i >= body.size() || body[i] < '0' || body[i] > '9') {
        return false;
    }
    u32 value = 0; // wraps around in 32 bits, as the console's parser does
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
        value = value * 10u + static_cast<u32>(body[i] - '0');
    }
    // Negation is done in u32, so 1 with a minus sign becomes 0xFFFFFFFF and reads back as -1 when
    // cast to s32.
    if (negative) {
        value = 0u - value;
    }
    if (code != nullptr) {
        *code = static_cast<s32>(value);
    }
    return true;
}

// A parsed code, zero included, replaces this thread's last error; text without a code leaves it
// unchanged and returns 0.
s32 captureWebApiError(const char* body, u64 length) {
    s32 code = 0;
    if (body == nullptr || length == 0 || !parseErrorCode(body, length, &code)) {
        return 0;
    }
    g_last_webapi_error = code;
    return code;
}

s32 getLastWebApiError() {
    return g_last_webapi_error;
}

// Case-insensitive match of a counted text, which need not be NUL-terminated, against a
// NUL-terminated name; a null pointer on either side gives false.
bool iEquals(const char* text, u64 length, const char* name) {
    return text != nullptr && name != nullptr &&
           EqualsNoCase(std::string_view(text, length), std::string_view(name));
}

// Splits the block on LF and drops a trailing CR, then returns the first line whose text before
// its first colon equals name in any case. Leading spaces and tabs are cut from the value and
// trailing ones are kept. Example: 'Content-Type: text/plain' followed by CRLF, with name
// 'content-type', gives 'text/plain'.
bool findHeaderValue(std::string_view headers, std::string_view name, std::string_view* value) {
    while (!headers.empty()) {
        const std::size_t end = headers.find('\n');
        std::string_view line = headers.substr(0, end);
        // A last line without LF is still examined, and the loop ends after it.
        headers = end == std::string_view::npos ? std::string_view{} : headers.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !EqualsNoCase(line.substr(0, colon), name)) {
            continue;
        }
        std::string_view rest = line.substr(colon + 1);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
            rest.remove_prefix(1);
        }
        if (value != nullptr) {
            *value = rest;
        }
        return true;
    }
    return false;
}

// Clears every table and counter and sets the SDK version directly, so a test can choose which
// behaviours apply; the push queue and push counters are reset as well.
void ResetForTests(u32 sdk_version) {
    std::lock_guard guard(g_global_mutex);
    g_contexts.clear();
    g_sdk_ver.store(sdk_version);
    g_library_context_count = 0;
    {
        std::lock_guard counter(g_counter_mutex);
        g_user_context_count = 0;
        g_handle_count = 0;
        g_request_count = 0;
    }
    g_last_timeout_check.store(0);
    g_last_webapi_error = 0;
    ResetPushQueueForTests();
    ResetPushCountersForTests();
}

} // namespace Libraries::Np::NpWebApi
