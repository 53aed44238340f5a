// The first web-API library's push-event filters and callbacks, and the delivery of the
// queued push events to the game's callbacks on the thread that calls sceNpCheckCallback.

#include <algorithm>
#include <cstring>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "core/libraries/np/np_web_api/np_web_api_internal.h"

namespace Libraries::Np::NpWebApi {

namespace {

// Log class for every line this file writes.
constexpr const char* kLog = "Lib.NpWebApi";
// Threshold on getCompiledSdkVersion() at or above which plain and service callback registration
// rejects an unknown filter id.
constexpr u32 kSdkFilterChecked = 0x2500000;

// Guards the four id counters below. They are process-wide, so filter ids of one family never
// repeat across contexts until a counter wraps.
std::mutex g_push_counter_mutex;
u32 g_push_event_filter_count = 0;
u32 g_service_push_event_filter_count = 0;
u32 g_extended_push_event_filter_count = 0;
// Shared by all three callback families, so a callback id drawn for one family is never drawn for
// another until it wraps.
u32 g_registered_callback_count = 0;

// Advances the counter and returns the new value, wrapping back to 1 instead of reaching
// 0xF0000000. So ids run from 1 to 0xEFFFFFFF and are never 0. For example, a counter at
// 0xEFFFFFFF yields 1. Values above 0x7FFFFFFF come out negative once cast to s32.
s32 Draw(u32& counter) {
    std::lock_guard guard(g_push_counter_mutex);
    counter = counter + 1 >= 0xF0000000u ? 1 : counter + 1;
    return static_cast<s32>(counter);
}

/// The text of a 65-byte data-type record, up to its first NUL.
std::string_view DataTypeText(const OrbisNpWebApiPushEventDataType& type) {
    // strnlen caps the scan at 65 bytes, so a record with no NUL yields all 65 characters without
    // reading past it.
    return std::string_view(type.val, strnlen(type.val, sizeof(type.val)));
}

// Ties a found context to one releaseContext at scope exit. When nothing is found, ref stays null
// and nothing is released.
struct ContextScope {
    ContextRef ref;
    explicit ContextScope(s32 libCtxId) : ref(findAndValidateContext(libCtxId)) {}
    ~ContextScope() {
        if (ref) {
            releaseContext(ref.get());
        }
    }
};
// Finds the library context and then the user context, recording which lookup failed in error. The
// destructor releases whatever was found, user context first.
struct UserScope {
    ContextRef context;
    UserContextRef user;
    s32 error = 0;
    explicit UserScope(s32 userCtxId) {
        // The library context id is taken from the bits above 16; for example, user-context id
        // 0x00030005 names library context 3.
        context = findAndValidateContext(userCtxId >> 16);
        if (!context) {
            error = kErrLibContextNotFound;
            return;
        }
        user = findUserContext(context.get(), userCtxId);
        if (!user) {
            error = kErrUserContextNotFound;
        }
    }
    ~UserScope() {
        if (user) {
            releaseUserContext(user.get());
        }
        if (context) {
            releaseContext(context.get());
        }
    }
};

/// Filter matching shared by service and extended filters.
template <typename Param>
bool filterMatches(const std::string& filterName, u32 filterLabel, const std::vector<Param>& params,
                   const std::string& eventName, bool eventHasName, const std::string& eventType) {
    // A filter with a service name or a real label needs the event's name to be present and equal
    // to its own. A filter with neither accepts only nameless events. After that, any one
    // parameter whose data type text equals the event's type suffices, so an empty parameter list
    // never matches.
    if (!filterName.empty() || filterLabel != kNoServiceLabel) {
        if (!eventHasName || eventName != filterName) {
            return false;
        }
    } else if (eventHasName) {
        return false;
    }
    return std::any_of(params.begin(), params.end(),
                       [&](const Param& p) { return DataTypeText(p.dataType) == eventType; });
}

// Also the order in which CollectCalls gathers each user's calls: extended, then service, then
// plain.
enum class Family { Extended, Service, Plain };

/// One call the drain will make, with what it needs to find the record again.
struct PendingCall {
    Family family;
    s32 userCtxId;
    s32 callbackId;
    void* function;
    void* userArg;
    std::string serviceName;
    bool hasServiceName;
    u32 serviceLabel;
};

// An absent peer yields an all-zero record. A present one copies only the online id, and the
// reserved bytes stay zero.
OrbisNpPeerAddress PeerOf(const OrbisNpOnlineId& id, bool present) {
    OrbisNpPeerAddress peer{};
    if (present) {
        peer.onlineId = id;
    }
    return peer;
}

// Walks every user context whose userId equals the event's, in key order, and appends that user's
// matching calls. It returns the generation read under the same lock, so the caller can tell later
// whether the tables changed after collection.
u64 CollectCalls(OrbisNpWebApiContext* context, const PushEventInput& event,
                 std::vector<PendingCall>& calls) {
    const bool hasName = !event.service_name.empty();
    std::lock_guard guard(context->lock);
    // A relaxed load is enough because every writer advances the counter while holding this lock.
    const u64 generation = context->generation.load(std::memory_order_relaxed);
    for (const auto& [userCtxId, user] : context->userContexts) {
        if (user->userId != event.user_id) {
            continue;
        }
        for (const auto& [id, cb] : user->extdPushEventCallbacks) {
            // An entry with neither function is skipped, so it never becomes a call.
            if (cb.cbFuncA == nullptr && cb.cbFunc == nullptr) {
                continue;
            }
            auto f = context->extendedPushEventFilters.find(cb.filterId);
            if (f == context->extendedPushEventFilters.end() ||
                !filterMatches(f->second.serviceName, f->second.serviceLabel,
                               f->second.filterParams, event.service_name, hasName,
                               event.data_type)) {
                continue;
            }
            // Prefers cbFuncA. Extended filters have no noServiceName flag, so the name is passed
            // only when it is non-empty.
            calls.push_back(
                {Family::Extended, userCtxId, id,
                 reinterpret_cast<void*>(cb.cbFuncA != nullptr ? cb.cbFuncA : cb.cbFunc),
                 cb.userArg, f->second.serviceName, !f->second.serviceName.empty(),
                 f->second.serviceLabel});
        }
        for (const auto& [id, cb] : user->servicePushEventCallbacks) {
            if (cb.cbFunc == nullptr) {
                continue;
            }
            auto f = context->servicePushEventFilters.find(cb.filterId);
            if (f == context->servicePushEventFilters.end() ||
                !filterMatches(f->second.serviceName, f->second.serviceLabel,
                               f->second.filterParams, event.service_name, hasName,
                               event.data_type)) {
                continue;
            }
            // Uses noServiceName, so a filter created with an empty but non-null name passes ""
            // where a filter created with a null name passes null.
            calls.push_back({Family::Service, userCtxId, id, reinterpret_cast<void*>(cb.cbFunc),
                             cb.userArg, f->second.serviceName, !f->second.noServiceName,
                             f->second.serviceLabel});
        }
        // Plain filters carry no service, so an event with a service name reaches only extended
        // and service callbacks.
        if (hasName) {
            continue;
        }
        for (const auto& [id, cb] : user->pushEventCallbacks) {
            if (cb.cbFunc == nullptr) {
                continue;
            }
            auto f = context->pushEventFilters.find(cb.filterId);
            // A filter with no parameters matches nothing, the same outcome any_of would give on
            // an empty list.
            if (f == context->pushEventFilters.end() || f->second.filterParams.empty()) {
                continue;
            }
            const bool match = std::any_of(
                f->second.filterParams.begin(), f->second.filterParams.end(),
                [&](const auto& p) { return DataTypeText(p.dataType) == event.data_type; });
            if (match) {
                calls.push_back({Family::Plain,
                                 userCtxId,
                                 id,
                                 reinterpret_cast<void*>(cb.cbFunc),
                                 cb.userArg,
                                 {},
                                 false,
                                 0});
            }
        }
    }
    return generation;
}

/// Whether the registration behind a collected call is still there, unchanged: an
/// earlier callback of the same drain may have removed it.
bool StillRegistered(OrbisNpWebApiContext* context, const PendingCall& call) {
    std::lock_guard guard(context->lock);
    auto user = context->userContexts.find(call.userCtxId);
    if (user == context->userContexts.end()) {
        return false;
    }
    // function_of applies the same pointer choice as CollectCalls, so an unchanged extended entry
    // compares equal.
    const auto same = [&](const auto& table, auto function_of) {
        auto it = table.find(call.callbackId);
        return it != table.end() && function_of(it->second) == call.function &&
               it->second.userArg == call.userArg;
    };
    switch (call.family) {
    case Family::Extended:
        return same(user->second->extdPushEventCallbacks, [](const auto& cb) {
            return reinterpret_cast<void*>(cb.cbFuncA != nullptr ? cb.cbFuncA : cb.cbFunc);
        });
    case Family::Service:
        return same(user->second->servicePushEventCallbacks,
                    [](const auto& cb) { return reinterpret_cast<void*>(cb.cbFunc); });
    case Family::Plain:
        return same(user->second->pushEventCallbacks,
                    [](const auto& cb) { return reinterpret_cast<void*>(cb.cbFunc); });
    }
    // Reached only for a Family value outside the three cases.
    return false;
}

/// The records of one event that its calls point to, built once per event.
struct EventRecords {
    explicit EventRecords(const PushEventInput& event_)
        : event(event_), to(PeerOf(event_.to, event_.has_to)),
          from(PeerOf(event_.from, event_.has_from)) {
        // The zeroed record receives at most 64 bytes, so the type text stays NUL-terminated even
        // when it is longer.
        std::memcpy(dataType.val, event.data_type.data(),
                    std::min<std::size_t>(event.data_type.size(), 64));
    }
    const OrbisNpWebApiExtdPushEventExtdData* Pairs() {
        if (!pairsBuilt) {
            // resize value-initializes each element, so every key starts zeroed. A key copied in
            // at 32 bytes or fewer therefore ends in NUL.
            pairs.resize(event.extended.size());
            for (std::size_t i = 0; i < event.extended.size(); ++i) {
                const auto& [key, value] = event.extended[i];
                std::memcpy(pairs[i].extdDataKey.val, key.data(),
                            std::min<std::size_t>(key.size(), 32));
                // pData points into the event's own string, valid only while the event lives.
                pairs[i].pData = value.c_str();
                pairs[i].dataLen = value.size();
            }
            pairsBuilt = true;
        }
        // An event without extended pairs passes a null array and a count of 0.
        return pairs.empty() ? nullptr : pairs.data();
    }
    const PushEventInput& event;
    OrbisNpWebApiPushEventDataType dataType{};
    OrbisNpPeerAddress to;
    OrbisNpPeerAddress from;
    std::vector<OrbisNpWebApiExtdPushEventExtdData> pairs;
    bool pairsBuilt = false;
};

// An empty payload is passed as null with length 0. A call without a service name passes a null
// name.
void Deliver(EventRecords& records, const PendingCall& call) {
    const PushEventInput& event = records.event;
    const char* data = event.data.empty() ? nullptr : event.data.data();
    const u64 length = event.data.size();
    const char* name = call.hasServiceName ? call.serviceName.c_str() : nullptr;
    if (call.family == Family::Extended) {
        const OrbisNpWebApiExtdPushEventExtdData* pairs = records.Pairs();
        LOG_INFO(kLog, "invoking extd cb ctx={:#x} cbId={} dataType='{}'", call.userCtxId,
                 call.callbackId, event.data_type);
        // The extended form gets null for both address-A arguments and points straight at the
        // event's online ids, or gets null where a peer is absent.
        reinterpret_cast<OrbisNpWebApiExtdPushEventCallback>(call.function)(
            call.userCtxId, call.callbackId, name, call.serviceLabel, nullptr,
            event.has_to ? &event.to : nullptr, nullptr, event.has_from ? &event.from : nullptr,
            &records.dataType, data, length, pairs, records.pairs.size(), call.userArg);
        return;
    }
    // Each call gets its own copy of the peer records, as the records a callback sees
    // live only for its call.
    const OrbisNpPeerAddress to = records.to;
    const OrbisNpPeerAddress from = records.from;
    if (call.family == Family::Service) {
        reinterpret_cast<OrbisNpWebApiServicePushEventCallback>(call.function)(
            call.userCtxId, call.callbackId, name, call.serviceLabel, &to, &from, &records.dataType,
            data, length, call.userArg);
        return;
    }
    LOG_INFO(kLog, "invoking basic cb ctx={:#x} cbId={} dataType='{}'", call.userCtxId,
             call.callbackId, event.data_type);
    reinterpret_cast<OrbisNpWebApiPushEventCallback>(call.function)(
        call.userCtxId, call.callbackId, &to, &from, &records.dataType, data, length, call.userArg);
}

/// Whether two events reach the same callbacks of a context that did not change.
bool SameMatch(const PushEventInput& a, const PushEventInput& b) {
    return a.user_id == b.user_id && a.service_name == b.service_name && a.data_type == b.data_type;
}

} // namespace

// ---- filters ----

s32 createPushEventFilter(s32 libCtxId, const OrbisNpWebApiPushEventFilterParameter* params,
                          u64 count) {
    // The id is drawn and the filter stored under the context lock, and the generation is advanced
    // after insertion.
    ContextScope scope(libCtxId);
    if (!scope.ref) {
        return kErrLibContextNotFound;
    }
    OrbisNpWebApiContext* context = scope.ref.get();
    std::lock_guard guard(context->lock);
    const s32 id = Draw(g_push_event_filter_count);
    OrbisNpWebApiPushEventFilter filter;
    filter.filterId = id;
    filter.context = context;
    LOG_INFO(kLog, "filterId={} dataTypeParams={}", id, count);
    // A null params pointer with a non-zero count yields a filter with no parameters, which
    // matches no event.
    for (u64 i = 0; params != nullptr && i < count; ++i) {
        LOG_INFO(kLog, "  filterParam[{}] dataType='{}'", i, DataTypeText(params[i].dataType));
        filter.filterParams.push_back(params[i]);
    }
    context->pushEventFilters[id] = std::move(filter);
    ++context->generation;
    return id;
}

namespace {
/// A filter made by `make(context)` under the library context's lock while the handle is held:
/// its id, or the error of a missing context or handle, or kErrOffline where the filter needs
/// the network (it names a service) and quillNet is disabled.
template <typename Make>
s32 CreateFilterWithHandle(s32 libCtxId, s32 handleId, bool needs_network, const char* what,
                           Make&& make) {
    // The handle timer is started before the context lock is taken. Any handle found is released
    // on both the offline path and the success path.
    ContextScope scope(libCtxId);
    if (!scope.ref) {
        return kErrLibContextNotFound;
    }
    OrbisNpWebApiContext* context = scope.ref.get();
    startHandleTimer(context, handleId);
    std::lock_guard guard(context->lock);
    OrbisNpWebApiHandle* handle = nullptr;
    // A failed lookup acquired nothing, so there is no handle to release here.
    if (getHandle(context, handleId, &handle) != 0) {
        return kErrHandleNotFound;
    }
    if (needs_network && !EmulatorSettingsImpl::IsConnectedToNetwork()) {
        LOG_DEBUG(kLog, "Cannot create {} while quillNet is disabled", what);
        releaseHandle(context, handle);
        return kErrOffline;
    }
    const s32 id = make(context);
    // Advanced after make has inserted the filter, while the lock is still held.
    ++context->generation;
    releaseHandle(context, handle);
    return id;
}
} // namespace

s32 createServicePushEventFilter(s32 libCtxId, s32 handleId, const char* serviceName, u32 label,
                                 const OrbisNpWebApiServicePushEventFilterParameter* params,
                                 u64 count) {
    // Only a filter that names a service needs the network.
    return CreateFilterWithHandle(libCtxId, handleId, serviceName != nullptr, "service push event",
                                  [&](OrbisNpWebApiContext* context) {
                                      const s32 id = Draw(g_service_push_event_filter_count);
                                      OrbisNpWebApiServicePushEventFilter filter;
                                      filter.filterId = id;
                                      filter.noServiceName = serviceName == nullptr;
                                      filter.serviceName =
                                          serviceName != nullptr ? serviceName : "";
                                      filter.serviceLabel = label;
                                      filter.context = context;
                                      LOG_INFO(kLog, "filterId={} dataTypeParams={}", id, count);
                                      for (u64 i = 0; params != nullptr && i < count; ++i) {
                                          LOG_INFO(kLog, "  filterParam[{}] data_type='{}'", i,
                                                   DataTypeText(params[i].dataType));
                                          filter.filterParams.push_back(params[i]);
                                      }
                                      context->servicePushEventFilters[id] = std::move(filter);
                                      return id;
                                  });
}

s32 createExtendedPushEventFilter(s32 libCtxId, s32 handleId, const char* serviceName, u32 label,
                                  const OrbisNpWebApiExtdPushEventFilterParameter* params,
                                  u64 count, bool contextIndependent) {
    return CreateFilterWithHandle(
        libCtxId, handleId, serviceName != nullptr, "extended push event",
        [&](OrbisNpWebApiContext* context) {
            const s32 id = Draw(g_extended_push_event_filter_count);
            OrbisNpWebApiExtendedPushEventFilter filter;
            filter.filterId = id;
            filter.contextIndependent = contextIndependent;
            filter.serviceName = serviceName != nullptr ? serviceName : "";
            // Without a name the label is forced to kNoServiceLabel, which makes the filter accept
            // only nameless events.
            filter.serviceLabel = serviceName != nullptr ? label : kNoServiceLabel;
            filter.context = context;
            LOG_INFO(kLog, "filterId={} service='{}' label={:#x} dataTypeParams={}", id,
                     serviceName != nullptr ? serviceName : "null", filter.serviceLabel, count);
            for (u64 i = 0; params != nullptr && i < count; ++i) {
                const auto& p = params[i];
                LOG_INFO(kLog, "  filterParam[{}] dataType='{}' extdKeys={}", i,
                         DataTypeText(p.dataType), p.extdDataKeyNum);
                for (u64 k = 0; p.pExtdDataKey != nullptr && k < p.extdDataKeyNum; ++k) {
                    LOG_INFO(kLog, "    extdDataKey[{}]='{}'", k,
                             std::string_view(
                                 p.pExtdDataKey[k].val,
                                 strnlen(p.pExtdDataKey[k].val, sizeof(p.pExtdDataKey[k].val))));
                }
                // The copy keeps the guest's pExtdDataKey pointer; the key array itself is not
                // copied.
                filter.filterParams.push_back(p);
            }
            context->extendedPushEventFilters[id] = std::move(filter);
            return id;
        });
}

namespace {
// table selects which of the context's three maps to erase from. An id absent from that map
// returns the given missing code, and the generation advances only when an entry was removed.
template <typename Table>
s32 EraseFilter(s32 libCtxId, Table OrbisNpWebApiContext::*table, s32 filterId, s32 missing) {
    ContextScope scope(libCtxId);
    if (!scope.ref) {
        return kErrLibContextNotFound;
    }
    std::lock_guard guard(scope.ref->lock);
    if ((scope.ref.get()->*table).erase(filterId) == 0) {
        return missing;
    }
    ++scope.ref->generation;
    return 0;
}
} // namespace

s32 deletePushEventFilter(s32 libCtxId, s32 filterId) {
    return EraseFilter(libCtxId, &OrbisNpWebApiContext::pushEventFilters, filterId,
                       kErrPushEventFilterNotFound);
}

s32 deleteServicePushEventFilter(s32 libCtxId, s32 filterId) {
    return EraseFilter(libCtxId, &OrbisNpWebApiContext::servicePushEventFilters, filterId,
                       kErrServiceFilterNotFound);
}

s32 deleteExtendedPushEventFilter(s32 libCtxId, s32 filterId) {
    return EraseFilter(libCtxId, &OrbisNpWebApiContext::extendedPushEventFilters, filterId,
                       kErrExtdFilterNotFound);
}

// ---- callbacks ----

s32 registerPushEventCallback(s32 userCtxId, s32 filterId, OrbisNpWebApiPushEventCallback function,
                              void* userArg) {
    // The filter is checked only when the compiled SDK version is at or above the threshold. Below
    // it, an unknown filterId is stored and simply never matches at delivery.
    UserScope scope(userCtxId);
    if (scope.error != 0) {
        return scope.error;
    }
    std::lock_guard guard(scope.context->lock);
    if (getCompiledSdkVersion() >= kSdkFilterChecked &&
        !scope.context->pushEventFilters.contains(filterId)) {
        return kErrPushEventFilterNotFound;
    }
    // Drawn while the context lock is held, so the new entry and the generation change appear
    // together.
    const s32 id = Draw(g_registered_callback_count);
    scope.user->pushEventCallbacks[id] = {id, filterId, function, userArg};
    ++scope.context->generation;
    return id;
}

s32 registerServicePushEventCallback(s32 userCtxId, s32 filterId,
                                     OrbisNpWebApiServicePushEventCallback function,
                                     void* internalFunction, void* internalAFunction,
                                     void* userArg) {
    UserScope scope(userCtxId);
    if (scope.error != 0) {
        return scope.error;
    }
    std::lock_guard guard(scope.context->lock);
    if (getCompiledSdkVersion() >= kSdkFilterChecked &&
        !scope.context->servicePushEventFilters.contains(filterId)) {
        return kErrServiceFilterNotFound;
    }
    // Any one of the three pointers is enough to register. The entry yields calls only if cbFunc
    // is set.
    if (function == nullptr && internalFunction == nullptr && internalAFunction == nullptr) {
        return kErrInvalidArgument;
    }
    const s32 id = Draw(g_registered_callback_count);
    scope.user->servicePushEventCallbacks[id] = {
        id, filterId, function, internalFunction, internalAFunction, userArg};
    ++scope.context->generation;
    return id;
}

s32 registerExtdPushEventCallback(s32 userCtxId, s32 filterId,
                                  OrbisNpWebApiExtdPushEventCallback function,
                                  OrbisNpWebApiExtdPushEventCallback aFunction, void* userArg) {
    UserScope scope(userCtxId);
    if (scope.error != 0) {
        return scope.error;
    }
    std::lock_guard guard(scope.context->lock);
    // Extended registration checks the filter whatever the SDK version.
    if (!scope.context->extendedPushEventFilters.contains(filterId)) {
        return kErrExtdFilterNotFound;
    }
    const s32 id = Draw(g_registered_callback_count);
    if (function == nullptr && aFunction == nullptr) {
        return kErrInvalidArgument; // the drawn id stays spent
    }
    scope.user->extdPushEventCallbacks[id] = {id, filterId, function, aFunction, userArg};
    ++scope.context->generation;
    return id;
}

s32 registerExtdPushEventCallbackA(s32 userCtxId, s32 filterId,
                                   OrbisNpWebApiExtdPushEventCallback aFunction, void* userArg) {
    // Passes a null plain function, so only aFunction can be delivered.
    return registerExtdPushEventCallback(userCtxId, filterId, nullptr, aFunction, userArg);
}

namespace {
// Like EraseFilter, but erases from one of the user context's three callback maps.
template <typename Table>
s32 EraseCallback(s32 userCtxId, Table OrbisNpWebApiUserContext::*table, s32 callbackId,
                  s32 missing) {
    UserScope scope(userCtxId);
    if (scope.error != 0) {
        return scope.error;
    }
    std::lock_guard guard(scope.context->lock);
    if ((scope.user.get()->*table).erase(callbackId) == 0) {
        return missing;
    }
    ++scope.context->generation;
    return 0;
}
} // namespace

s32 unregisterPushEventCallback(s32 userCtxId, s32 callbackId) {
    return EraseCallback(userCtxId, &OrbisNpWebApiUserContext::pushEventCallbacks, callbackId,
                         kErrPushEventCallbackNotFound);
}

s32 unregisterServicePushEventCallback(s32 userCtxId, s32 callbackId) {
    return EraseCallback(userCtxId, &OrbisNpWebApiUserContext::servicePushEventCallbacks,
                         callbackId, kErrServiceCallbackNotFound);
}

s32 unregisterExtdPushEventCallback(s32 userCtxId, s32 callbackId) {
    return EraseCallback(userCtxId, &OrbisNpWebApiUserContext::extdPushEventCallbacks, callbackId,
                         kErrExtdCallbackNotFound);
}

// ---- delivery ----

void DrainPushEvents() {
    // Takes every queued event at once. The vector lives until the drain ends, which keeps
    // EventRecords references and Collected::key pointers valid.
    const std::vector<PushEventInput> events = TakeQueuedPushEvents();
    if (events.empty()) {
        return;
    }
    // Each context's calls are collected under its lock and made with no web-API lock
    // held, so a callback may unregister, delete or terminate (and wait for other
    // threads) freely. A call whose context changed since its collection is looked up
    // again first. Events alike reuse the calls collected for the previous one.
    struct Collected {
        // key is the event the calls were collected for, and generation is the context's
        // generation at that collection.
        const PushEventInput* key = nullptr;
        u64 generation = 0;
        std::vector<PendingCall> calls;
    };
    std::vector<ContextRef> contexts;
    std::vector<Collected> collected;
    // Starts at ~0, so the first event takes a snapshot whenever ContextsGeneration reports any
    // other value.
    u64 contexts_generation = ~u64{0};
    for (const PushEventInput& event : events) {
        // A context created or deleted since the last snapshot replaces the list and clears every
        // cached slot, because slots are matched to contexts by position.
        if (const u64 now = ContextsGeneration(); now != contexts_generation) {
            contexts = SnapshotContexts();
            collected.assign(contexts.size(), Collected{});
            contexts_generation = now;
        }
        EventRecords records(event);
        for (std::size_t i = 0; i < contexts.size(); ++i) {
            OrbisNpWebApiContext* context = contexts[i].get();
            Collected& c = collected[i];
            // Recollects when the slot is empty, when the event would match different callbacks,
            // or when the context's tables changed since the last collection.
            if (c.key == nullptr || !SameMatch(*c.key, event) ||
                context->generation.load(std::memory_order_acquire) != c.generation) {
                c.calls.clear();
                c.generation = CollectCalls(context, event, c.calls);
                c.key = &event;
            }
            for (const PendingCall& call : c.calls) {
                // Only when a callback of this drain changed the context since collection is each
                // remaining call checked again. For example, if the first callback unregisters the
                // second, the generation moves and StillRegistered skips the second.
                if (context->generation.load(std::memory_order_acquire) != c.generation &&
                    !StillRegistered(context, call)) {
                    continue;
                }
                Deliver(records, call);
            }
        }
    }
}

// After this, the next Draw on each counter returns 1.
void ResetPushCountersForTests() {
    std::lock_guard guard(g_push_counter_mutex);
    g_push_event_filter_count = 0;
    g_service_push_event_filter_count = 0;
    g_extended_push_event_filter_count = 0;
    g_registered_callback_count = 0;
}

} // namespace Libraries::Np::NpWebApi
