// The second web-API library's library and user contexts, their deletion once no other
// caller uses them, and the time-out sweep.

#include <algorithm>

#include "common/log.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/network/http2.h"
#include "core/libraries/np/np_web_api2/np_web_api2_internal.h"

namespace Libraries::Np::NpWebApi2 {

namespace {

constexpr const char* kLog2 = "Lib.NpWebApi2";
// Poll interval passed to sceKernelUsleep while a deletion waits for other holders to drop their
// references.
constexpr u32 kDeletionPollUs2 = 50000;

// Guards the context map, the id counter and the last sweep time. getLibraryContext takes this
// before a context's own mutex, and terminateLibraryContext drops the context mutex before taking
// this one, which keeps that order.
std::recursive_mutex g_mutex;
// Held as shared_ptr, so a caller that got a context before it was erased keeps it alive until its
// own copy goes away.
std::map<s32, std::shared_ptr<LibraryContext>> g_lib_contexts;
// Last library id handed out; the next search starts just after it.
s32 g_current_lib_context_id = 0;
// Process time of the last sweep, used to throttle checkTimeout.
u64 g_last_timeout_check = 0;
// Counter for user context ids shared by all library contexts. It is taken while a context mutex
// is held.
std::mutex g_user_counter_mutex;
s32 g_current_user_context_id = 0;

// Drops one reference taken by GetUserContext or GetUserContextByUserId. The owning library
// context's mutex guards user refCounts, so it is taken here.
void ReleaseUser(UserContext* user) {
    std::lock_guard guard(user->libraryContext->mutex);
    --user->refCount;
}

/// Gives every level of a context lock back for one deletion poll.
void SleepUnlocked(std::unique_lock<std::recursive_mutex>& lock) {
    // Other threads take this mutex to drop their references, so the wait must let go of it or the
    // busy loop could never end.
    lock.unlock();
    Kernel::sceKernelUsleep(kDeletionPollUs2);
    lock.lock();
}

} // namespace

// ---- LibraryContext ----

void LibraryContext::RemoveUser() {
    // Pairs with the increment made by getLibraryContext. Every successful lookup must end with
    // exactly one of these.
    std::lock_guard guard(mutex);
    --refCount;
}

// Unknown ids and users already marked deleted both give null, so new operations cannot start on a
// user that deleteUserContext is tearing down. On success the caller owns one refCount increment.
std::shared_ptr<UserContext> LibraryContext::GetUserContext(s32 userCtxId) {
    std::lock_guard guard(mutex);
    auto it = userContexts.find(userCtxId);
    if (it == userContexts.end() || it->second->deleted) {
        return nullptr;
    }
    ++it->second->refCount;
    return it->second;
}

std::shared_ptr<UserContext> LibraryContext::GetUserContextByUserId(s32 userId) {
    // -1 never matches a user and returns before locking.
    if (userId == -1) {
        return nullptr;
    }
    std::lock_guard guard(mutex);
    // Linear scan that returns the first match and does not look at the deleted flag.
    for (const auto& [id, user] : userContexts) {
        if (user->userId == userId) {
            ++user->refCount;
            return user;
        }
    }
    return nullptr;
}

// Like GetUserContext, but with no deleted or aborted check; the caller owns the refCount
// increment.
std::shared_ptr<PushEventHandle> LibraryContext::GetPushEventHandle(s32 handleId) {
    std::lock_guard guard(mutex);
    auto it = handles.find(handleId);
    if (it == handles.end()) {
        return nullptr;
    }
    ++it->second->refCount;
    return it->second;
}

void LibraryContext::SetHandleEndTime(s32 handleId) {
    std::lock_guard guard(mutex);
    auto it = handles.find(handleId);
    // A timeout of 0 means no deadline, and the call is a no-op. Otherwise, with now 5000 and
    // timeout 300, the deadline becomes 5300.
    if (it != handles.end() && it->second->timeout != 0) {
        it->second->deadline = Kernel::sceKernelGetProcessTime() + it->second->timeout;
    }
}

// Abort locks the same recursive mutex again, which is why it can be called here while the guard
// is held.
void LibraryContext::CheckTimeout() {
    std::lock_guard guard(mutex);
    const u64 now = Kernel::sceKernelGetProcessTime();
    for (const auto& [id, user] : userContexts) {
        for (const auto& [request_id, request] : user->requests) {
            // Deadline 0 means none. The comparison is strict, so a deadline equal to now waits
            // for the next sweep. timedOut makes each request expire only once.
            if (request->deadline != 0 && request->deadline < now && !request->timedOut) {
                request->timedOut = true;
                request->Abort();
            }
        }
    }
    for (const auto& [id, handle] : handles) {
        // Handles are only flagged; there is no HTTP request to cancel for them.
        if (handle->deadline != 0 && handle->deadline < now && !handle->timedOut) {
            handle->timedOut = true;
            handle->aborted = true;
        }
    }
}

// ---- library contexts ----

s32 createLibraryContext(s32 httpCtxId, s32 kind, u64 poolSize, const char* name) {
    std::lock_guard guard(g_mutex);
    // The limit is checked before the search, so the loop below always finds a free id.
    if (g_lib_contexts.size() >= 0x7FFF) {
        LOG_ERROR(kLog2, "Too many library contexts");
        return kErrLibContextMax;
    }
    s32 id = g_current_lib_context_id;
    do {
        // Ids run 1..0x7FFF and wrap; 0 is never issued. From 0x7FFF the next id is 1, or 2 if 1
        // is still in use. The result fits in 16 bits, which the user and request id layouts rely
        // on.
        id = id >= 0x7FFF ? 1 : id + 1;
    } while (g_lib_contexts.contains(id));
    g_current_lib_context_id = id;
    auto context = std::make_shared<LibraryContext>();
    context->id = id;
    context->httpCtxId = httpCtxId;
    context->kind = kind;
    context->poolSize = poolSize;
    // A null name leaves the name empty, and UserContext::Initialize then builds the agent string
    // without a name.
    if (name != nullptr) {
        context->name = name;
    }
    g_lib_contexts.emplace(id, std::move(context));
    return id;
}

// Gives null for unknown ids and for contexts being terminated. On success the caller must call
// RemoveUser once.
std::shared_ptr<LibraryContext> getLibraryContext(s32 id) {
    std::lock_guard guard(g_mutex);
    auto it = g_lib_contexts.find(id);
    if (it == g_lib_contexts.end()) {
        return nullptr;
    }
    std::lock_guard context_guard(it->second->mutex);
    if (it->second->terminating) {
        return nullptr;
    }
    ++it->second->refCount;
    return it->second;
}

s32 getMemoryPoolStats(s32 libCtxId, OrbisNpWebApi2MemoryPoolStats* stats) {
    auto context = getLibraryContext(libCtxId);
    if (!context) {
        LOG_ERROR(kLog2, "No library context with id {:#x}", libCtxId);
        return kErrLibContextNotFound;
    }
    // The whole struct is zeroed, and only poolSize is filled in. A null stats pointer still
    // succeeds.
    if (stats != nullptr) {
        *stats = {};
        stats->poolSize = context->poolSize;
    }
    context->RemoveUser();
    return 0;
}

s32 terminateLibraryContext(s32 libCtxId) {
    auto context = getLibraryContext(libCtxId);
    if (!context) {
        LOG_ERROR(kLog2, "No library context with id {:#x}", libCtxId);
        return kErrLibContextNotFound;
    }
    // The ids are copied and the lock is released before each deleteUserContext, whose sleep
    // releases only its own lock level. terminating must still be false here, or getLibraryContext
    // inside deleteUserContext would fail.
    std::vector<s32> users;
    {
        std::lock_guard guard(context->mutex);
        for (const auto& [id, user] : context->userContexts) {
            users.push_back(id);
        }
    }
    for (const s32 id : users) {
        deleteUserContext(id);
    }
    std::unique_lock lock(context->mutex);
    context->userContexts.clear();
    for (const auto& [id, handle] : context->handles) {
        // Flags every handle so its holders stop and drop their references during the wait below.
        handle->aborted = true;
    }
    if (context->terminating) {
        LOG_ERROR(kLog2, "Library context with id {:#x} is already deleted", libCtxId);
        --context->refCount;
        return kErrLibContextNotFound;
    }
    context->terminating = true;
    // This caller's own reference counts as one, hence the test for more than 1. A handle with
    // refCount above 1 is likewise still in use elsewhere.
    const auto busy = [&] {
        return context->refCount > 1 ||
               std::any_of(context->handles.begin(), context->handles.end(),
                           [](const auto& entry) { return entry.second->refCount > 1; });
    };
    while (busy()) {
        SleepUnlocked(lock);
    }
    // The own reference is dropped only after every other holder has left.
    --context->refCount;
    lock.unlock();
    {
        // Once erased, new lookups fail. The local shared_ptr keeps the context alive for the
        // final clears.
        std::lock_guard guard(g_mutex);
        g_lib_contexts.erase(libCtxId);
    }
    std::lock_guard guard(context->mutex);
    context->handles.clear();
    context->filters.clear();
    return 0;
}

// ---- user contexts ----

s32 createUserContext(s32 libCtxId, s32 userId) {
    auto context = getLibraryContext(libCtxId);
    if (!context) {
        LOG_ERROR(kLog2, "No library context with id {:#x}", libCtxId);
        return kErrLibContextNotFound;
    }
    if (auto existing = context->GetUserContextByUserId(userId)) {
        LOG_ERROR(kLog2, "User context already exists for user id {}", userId);
        ReleaseUser(existing.get());
        context->RemoveUser();
        return kErrUserContextAlreadyExists;
    }
    std::shared_ptr<UserContext> user;
    {
        std::lock_guard guard(context->mutex);
        if (context->userContexts.size() >= 0xFFFF) {
            LOG_ERROR(kLog2, "Too many user contexts");
            context->RemoveUser();
            return kErrUserContextMax;
        }
        const s32 base = static_cast<s32>(static_cast<u32>(libCtxId) << 16);
        s32 id;
        {
            std::lock_guard counter(g_user_counter_mutex);
            s32 n = g_current_user_context_id;
            do {
                n = n + 1 >= 0x10000 ? 1 : n + 1;
                id = base | n;
            } while (context->userContexts.contains(id));
            g_current_user_context_id = n;
        }
        user = std::make_shared<UserContext>();
        user->id = id;
        user->userId = userId;
        user->libraryContext = context.get();
        context->userContexts.emplace(id, user);
    }
    s32 result = user->Initialize();
    if (result < 0) {
        std::lock_guard guard(context->mutex);
        context->userContexts.erase(user->id);
    } else {
        result = user->id;
    }
    context->RemoveUser();
    return result;
}

s32 deleteUserContext(s32 userCtxId) {
    auto context = getLibraryContext(userCtxId >> 16);
    if (!context) {
        LOG_ERROR(kLog2, "No library context for user context id {:#x}", userCtxId);
        return kErrLibContextNotFound;
    }
    {
        std::unique_lock lock(context->mutex);
        auto user = context->GetUserContext(userCtxId);
        if (!user) {
            LOG_ERROR(kLog2, "No user context with id {:#x}", userCtxId);
            --context->refCount;
            return kErrUserContextNotFound;
        }
        user->AbortAllRequests();
        user->deleted = true;
        while (user->refCount > 1 || user->HasBusyRequests()) {
            SleepUnlocked(lock);
        }
        context->userContexts.erase(userCtxId);
        --user->refCount;
        user->Delete();
        --context->refCount;
    }
    return 0;
}

// ---- the sweep ----

void checkTimeout() {
    const u64 now = Kernel::sceKernelGetProcessTime();
    std::lock_guard guard(g_mutex);
    if (now < g_last_timeout_check + 1000) {
        return;
    }
    g_last_timeout_check = now;
    for (const auto& [id, context] : g_lib_contexts) {
        context->CheckTimeout();
    }
}

void processPushEvents() {}

void ResetForTests() {
    std::lock_guard guard(g_mutex);
    g_lib_contexts.clear();
    g_current_lib_context_id = 0;
    g_last_timeout_check = 0;
    {
        std::lock_guard counter(g_user_counter_mutex);
        g_current_user_context_id = 0;
    }
    ResetRequestCounterForTests();
    ResetPushCountersForTests();
}

} // namespace Libraries::Np::NpWebApi2
