// The second web-API library's push-event handles, filters, callbacks and push contexts:
// bookkeeping only, since this library delivers no push event.

#include <cstring>

#include "common/log.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/np/np_web_api2/np_web_api2_internal.h"

namespace Libraries::Np::NpWebApi2 {

namespace {

constexpr const char* kLogPush = "Lib.NpWebApi2";

// A single lock covers all five counters, which are shared by every library context, so ids are
// unique across contexts. It is always taken after, never before, a context mutex.
std::mutex g_push_counter_mutex;
s32 g_current_push_event_handle_id = 0;
s32 g_current_push_event_filter_id = 0;
s32 g_current_push_event_callback_id = 0;
s32 g_current_push_context_callback_id = 0;
s64 g_current_push_event_push_context_id = 0;

// Returns the next id: it counts up from 1 and wraps back to 1 instead of reaching 0xF0000000. For
// example, a counter at 0xEFFFFFFE yields 0xEFFFFFFF, and the call after that yields 1.
s32 NextId(s32& counter) {
    std::lock_guard guard(g_push_counter_mutex);
    const u32 next = static_cast<u32>(counter) + 1;
    counter = next < 0xF0000000u ? static_cast<s32>(next) : 1;
    return counter;
}

// Holds the library context for one operation and calls RemoveUser when the operation leaves by
// any path. When the lookup fails it only logs, and the caller checks context.
struct LibraryScope {
    std::shared_ptr<LibraryContext> context;
    explicit LibraryScope(s32 libCtxId) : context(getLibraryContext(libCtxId)) {
        if (!context) {
            LOG_ERROR(kLogPush, "No library context with id {:#x}", libCtxId);
        }
    }
    ~LibraryScope() {
        if (context) {
            context->RemoveUser();
        }
    }
};

// Resolves the library context from the id's high 16 bits, then the user context. error is set to
// the first lookup that failed. The destructor drops the user reference under the mutex first, and
// then the library reference.
struct UserScope {
    std::shared_ptr<LibraryContext> context;
    std::shared_ptr<UserContext> user;
    s32 error = 0;
    explicit UserScope(s32 userCtxId) {
        context = getLibraryContext(userCtxId >> 16);
        if (!context) {
            LOG_ERROR(kLogPush, "No library context for user context id {:#x}", userCtxId);
            error = kErrLibContextNotFound;
            return;
        }
        user = context->GetUserContext(userCtxId);
        if (!user) {
            LOG_ERROR(kLogPush, "No user context with id {:#x}", userCtxId);
            error = kErrUserContextNotFound;
        }
    }
    ~UserScope() {
        if (user) {
            std::lock_guard guard(context->mutex);
            --user->refCount;
        }
        if (context) {
            context->RemoveUser();
        }
    }
};

// Reverses the memcpy in createPushContext: it reads the first 8 bytes of the record as the id and
// ignores the other 29.
s64 PushContextIdOf(const OrbisNpWebApi2PushEventPushContextId* record) {
    s64 id = 0;
    std::memcpy(&id, record->id, sizeof(id));
    return id;
}

} // namespace

// ---- handles ----

s32 createPushEventHandle(s32 libCtxId) {
    // The new handle starts with refCount 0, not aborted and with no timeout.
    LibraryScope scope(libCtxId);
    if (!scope.context) {
        return kErrLibContextNotFound;
    }
    std::lock_guard guard(scope.context->mutex);
    const s32 id = NextId(g_current_push_event_handle_id);
    auto handle = std::make_shared<PushEventHandle>();
    handle->id = id;
    scope.context->handles[id] = std::move(handle);
    return id;
}

namespace {
/// Finds the context and the handle, runs `work` under the context lock with the handle.
template <typename Work>
s32 WithHandle(s32 libCtxId, s32 handleId, Work work) {
    // The handle is looked up before the lock is taken, so work must drop the reference the lookup
    // took. work also receives the lock, so it can release the lock to wait or to log.
    LibraryScope scope(libCtxId);
    if (!scope.context) {
        return kErrLibContextNotFound;
    }
    auto handle = scope.context->GetPushEventHandle(handleId);
    if (!handle) {
        LOG_ERROR(kLogPush, "No handle with id {:#x}", handleId);
        return kErrHandleNotFound;
    }
    std::unique_lock lock(scope.context->mutex);
    return work(*scope.context, handle, lock);
}
} // namespace

s32 setHandleTimeout(s32 libCtxId, s32 handleId, u32 timeout) {
    return WithHandle(libCtxId, handleId, [&](LibraryContext&, auto& handle, auto&) {
        handle->timeout = timeout;
        // This gives back the reference taken in WithHandle.
        --handle->refCount;
        return 0;
    });
}

s32 abortPushEventHandle(s32 libCtxId, s32 handleId) {
    return WithHandle(libCtxId, handleId, [&](LibraryContext&, auto& handle, auto&) {
        handle->aborted = true;
        --handle->refCount;
        return 0;
    });
}

s32 deletePushEventHandle(s32 libCtxId, s32 handleId) {
    return WithHandle(libCtxId, handleId, [&](LibraryContext& context, auto& handle, auto& lock) {
        // A handle already marked deleted may still be in the map while another delete call waits,
        // so a second delete call returns not-found.
        if (handle->deleted) {
            --handle->refCount;
            lock.unlock();
            LOG_ERROR(kLogPush, "handle with id {:#x} is already deleted", handleId);
            return kErrHandleNotFound;
        }
        // Both flags are set before the wait so that createPushEventFilter refuses the handle
        // during it.
        handle->aborted = true;
        handle->deleted = true;
        // Polls every 50 ms with the lock released so that other holders can finish and drop their
        // references. The deleter's own reference is not counted while it sleeps, and the loop
        // ends once that reference is the only one left.
        while (handle->refCount > 1) {
            --handle->refCount;
            lock.unlock();
            Kernel::sceKernelUsleep(50000);
            lock.lock();
            ++handle->refCount;
        }
        // The local shared_ptr keeps the handle alive until the lambda returns, even after it is
        // erased from the map.
        context.handles.erase(handleId);
        return 0;
    });
}

// ---- filters ----

s32 createPushEventFilter(s32 libCtxId, s32 handleId, const char* serviceName, u32 serviceLabel,
                          const OrbisNpWebApi2PushEventFilterParameter* params, u64 count,
                          bool flag) {
    LibraryScope scope(libCtxId);
    if (!scope.context) {
        return kErrLibContextNotFound;
    }
    LibraryContext& context = *scope.context;
    context.SetHandleEndTime(handleId);
    std::lock_guard guard(context.mutex);
    auto found = context.handles.find(handleId);
    if (found == context.handles.end()) {
        LOG_ERROR(kLogPush, "No push event handle with id {:#x}", handleId);
        return kErrHandleNotFound;
    }
    const std::shared_ptr<PushEventHandle> handle = found->second;
    ++handle->refCount;
    s32 result = 0;
    // The order of checks decides the error: a deleted handle, which is also aborted, reports
    // not-found rather than aborted.
    if (handle->deleted) {
        LOG_ERROR(kLogPush, "handle {:#x} is invalid", handleId);
        result = kErrHandleNotFound;
    } else if (handle->timedOut) {
        LOG_ERROR(kLogPush, "handle {:#x} has timed out", handleId);
        result = kErrTimedOut;
    } else if (handle->aborted) {
        LOG_ERROR(kLogPush, "handle {:#x} was aborted", handleId);
        result = kErrAborted;
    }
    if (result == 0) {
        const s32 id = NextId(g_current_push_event_filter_id);
        PushEventFilter filter;
        filter.id = id;
        // A null service name is stored as an empty string.
        filter.serviceName = serviceName != nullptr ? serviceName : "";
        filter.serviceLabel = serviceLabel;
        filter.flag = flag;
        // A null params pointer makes count irrelevant, and the filter then has no parameters.
        for (u64 i = 0; params != nullptr && i < count; ++i) {
            if (params[i].extdDataKey != nullptr && params[i].extdDataKeyNum != 0) {
                filter.keys.emplace_back(params[i].extdDataKey,
                                         params[i].extdDataKey + params[i].extdDataKeyNum);
            }
            filter.params.push_back(params[i]);
        }
        context.filters[id] = std::move(filter);
        result = id;
    }
    --handle->refCount;
    return result;
}

s32 deletePushEventFilter(s32 libCtxId, s32 filterId) {
    LibraryScope scope(libCtxId);
    if (!scope.context) {
        return kErrLibContextNotFound;
    }
    std::lock_guard guard(scope.context->mutex);
    // Callbacks registered with this filter id stay in their tables.
    if (scope.context->filters.erase(filterId) == 0) {
        LOG_ERROR(kLogPush, "No filter with id {:#x}", filterId);
        return kErrPushEventFilterNotFound;
    }
    return 0;
}

// ---- callbacks ----

namespace {
// The pointer-to-member `table` selects which of the user context's two callback maps gets the
// entry, and `counter` is that map's own id counter. The filter must exist in the library context
// that owns the user.
s32 RegisterCallback(s32 userCtxId, s32 filterId, void* callback, void* userArg,
                     std::map<s32, PushEventCallback> UserContext::*table, s32& counter) {
    UserScope scope(userCtxId);
    if (scope.error != 0) {
        return scope.error;
    }
    std::lock_guard guard(scope.context->mutex);
    if (!scope.context->filters.contains(filterId)) {
        LOG_ERROR(kLogPush, "No push event filter with id {:#x}", filterId);
        return kErrPushEventFilterNotFound;
    }
    const s32 id = NextId(counter);
    (scope.user.get()->*table)[id] = {id, filterId, callback, userArg};
    return id;
}

s32 UnregisterCallback(s32 userCtxId, s32 callbackId,
                       std::map<s32, PushEventCallback> UserContext::*table, const char* missing) {
    // missing is only the log text for an unknown id; the result is the same error for both
    // tables.
    UserScope scope(userCtxId);
    if (scope.error != 0) {
        return scope.error;
    }
    std::lock_guard guard(scope.context->mutex);
    if ((scope.user.get()->*table).erase(callbackId) == 0) {
        LOG_ERROR(kLogPush, "{} {:#x}", missing, callbackId);
        return kErrPushEventCallbackNotFound;
    }
    return 0;
}
} // namespace

s32 registerPushEventCallback(s32 userCtxId, s32 filterId, void* callback, void* userArg) {
    return RegisterCallback(userCtxId, filterId, callback, userArg,
                            &UserContext::pushEventCallbacks, g_current_push_event_callback_id);
}

s32 unregisterPushEventCallback(s32 userCtxId, s32 callbackId) {
    return UnregisterCallback(userCtxId, callbackId, &UserContext::pushEventCallbacks,
                              "No push event callback with id");
}

s32 registerPushContextCallback(s32 userCtxId, s32 filterId, void* callback, void* userArg) {
    return RegisterCallback(userCtxId, filterId, callback, userArg,
                            &UserContext::pushContextCallbacks, g_current_push_context_callback_id);
}

s32 unregisterPushContextCallback(s32 userCtxId, s32 callbackId) {
    return UnregisterCallback(userCtxId, callbackId, &UserContext::pushContextCallbacks,
                              "No push event push context callback with id");
}

// ---- push contexts ----

s32 createPushContext(s32 userCtxId, OrbisNpWebApi2PushEventPushContextId* record) {
    UserScope scope(userCtxId);
    if (scope.error != 0) {
        return scope.error;
    }
    std::lock_guard guard(scope.context->mutex);
    s64 id;
    {
        // Ids start at 1, and the counter is shared by every user context.
        std::lock_guard counter(g_push_counter_mutex);
        id = g_current_push_event_push_context_id + 1 > 0 ? g_current_push_event_push_context_id + 1
                                                          : 1;
        g_current_push_event_push_context_id = id;
    }
    PushEventPushContext context;
    context.userContext = scope.user.get();
    // record was value-initialized, so the 29 bytes after the id stay zero.
    std::memcpy(context.record.id, &id, sizeof(id));
    if (record != nullptr) {
        *record = context.record;
    }
    // Keyed by the same s64 written into the record, which is how PushContextIdOf finds the
    // context again.
    scope.user->pushContexts[id] = context;
    return 0;
}

s32 startPushContextCallback(s32 userCtxId, const OrbisNpWebApi2PushEventPushContextId* record) {
    UserScope scope(userCtxId);
    if (scope.error != 0) {
        return scope.error;
    }
    std::lock_guard guard(scope.context->mutex);
    const s64 id = PushContextIdOf(record);
    auto it = scope.user->pushContexts.find(id);
    if (it == scope.user->pushContexts.end()) {
        LOG_ERROR(kLogPush, "No push context with id {}", id);
        return kErrPushContextNotFound;
    }
    // This only marks the push context; nothing is delivered.
    it->second.started = true;
    return 0;
}

s32 deletePushContext(s32 userCtxId, const OrbisNpWebApi2PushEventPushContextId* record) {
    UserScope scope(userCtxId);
    if (scope.error != 0) {
        return scope.error;
    }
    std::lock_guard guard(scope.context->mutex);
    const s64 id = PushContextIdOf(record);
    if (scope.user->pushContexts.erase(id) == 0) {
        LOG_ERROR(kLogPush, "No push context with id {}", id);
        return kErrPushContextNotFound;
    }
    return 0;
}

void ResetPushCountersForTests() {
    std::lock_guard guard(g_push_counter_mutex);
    g_current_push_event_handle_id = 0;
    g_current_push_event_filter_id = 0;
    g_current_push_event_callback_id = 0;
    g_current_push_context_callback_id = 0;
    g_current_push_event_push_context_id = 0;
}

} // namespace Libraries::Np::NpWebApi2
