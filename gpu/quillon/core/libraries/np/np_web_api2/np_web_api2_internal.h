/*
 * Declares the library's error codes, the guest-visible records whose layouts are pinned by size
 * checks, the host-side bookkeeping records and the operations over them. A LibraryContext owns
 * its user contexts, push-event handles and filters, and its one mutex guards those maps. A
 * UserContext owns its requests, the two callback tables and its push contexts. The operations
 * identify records by number, and a user context id carries its library context id in its high 16
 * bits. The operations look records up by id and take a reference on each lookup, which the caller
 * gives back when it is done.
 */
#pragma once

// The second web-API library below its exports: library and user contexts, push-event
// handles, filters, callbacks and push contexts (kept, never delivered), and requests
// over the HTTP/2 library.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"
#include "core/libraries/np/np_types.h"

namespace Libraries::Np::NpWebApi2 {

// These are the error results of the operations below. Each has its top bit set, so as an s32 each
// is negative, while the push-event operations return 0 or a positive id when they succeed.
inline constexpr s32 kErrInvalidArgument = static_cast<s32>(0x80553402);
inline constexpr s32 kErrInvalidLibContextId = static_cast<s32>(0x80553403);
inline constexpr s32 kErrLibContextNotFound = static_cast<s32>(0x80553404);
inline constexpr s32 kErrUserContextNotFound = static_cast<s32>(0x80553405);
inline constexpr s32 kErrRequestNotFound = static_cast<s32>(0x80553406);
inline constexpr s32 kErrNotSignedIn = static_cast<s32>(0x80553407);
inline constexpr s32 kErrInvalidContentParameter = static_cast<s32>(0x80553408);
inline constexpr s32 kErrAborted = static_cast<s32>(0x80553409);
inline constexpr s32 kErrUserContextAlreadyExists = static_cast<s32>(0x8055340A);
inline constexpr s32 kErrPushEventFilterNotFound = static_cast<s32>(0x8055340B);
inline constexpr s32 kErrPushEventCallbackNotFound = static_cast<s32>(0x8055340C);
inline constexpr s32 kErrHandleNotFound = static_cast<s32>(0x8055340D);
inline constexpr s32 kErrPartIndexZero = static_cast<s32>(0x80553414);
inline constexpr s32 kErrApiGroupTooLong = static_cast<s32>(0x80553416);
inline constexpr s32 kErrLibContextMax = static_cast<s32>(0x80553418);
inline constexpr s32 kErrUserContextMax = static_cast<s32>(0x80553419);
inline constexpr s32 kErrAlreadySent = static_cast<s32>(0x8055341A);
inline constexpr s32 kErrTimedOut = static_cast<s32>(0x8055341B);
inline constexpr s32 kErrPushContextNotFound = static_cast<s32>(0x8055341C);

// The value stored in LibraryContext::kind; a new context defaults to kKindOrdinary.
inline constexpr s32 kKindOrdinary = 1;
inline constexpr s32 kKindInternal = 2;
inline constexpr s32 kKindPresence = 3;

// ---- guest records ----
struct OrbisNpWebApi2ContentParameter {
    u64 contentLength;
    const char* contentType;
};
struct OrbisNpWebApi2ResponseInformationOption {
    s32 httpStatus;
};
struct OrbisNpWebApi2PushEventDataType {
    char val[65];
};
struct OrbisNpWebApi2PushEventExtdDataKey {
    char val[33];
};
struct OrbisNpWebApi2PushEventFilterParameter {
    OrbisNpWebApi2PushEventDataType dataType;
    // This padding brings the 65-byte dataType up to 72 bytes so the pointer is 8-aligned: 72 + 8
    // for the pointer + 8 for the count = 88, as asserted below.
    u8 padding[7];
    OrbisNpWebApi2PushEventExtdDataKey* extdDataKey;
    u64 extdDataKeyNum;
};
static_assert(sizeof(OrbisNpWebApi2PushEventFilterParameter) == 88);
struct OrbisNpWebApi2PushEventPushContextId {
    u8 id[37];
};
// The push-context code stores an s64 id in the first 8 of these 37 bytes and leaves the other 29
// bytes zero.
static_assert(sizeof(OrbisNpWebApi2PushEventPushContextId) == 37);
struct OrbisNpWebApi2MemoryPoolStats {
    u64 poolSize;
    u64 reserved[3];
};
static_assert(sizeof(OrbisNpWebApi2MemoryPoolStats) == 32);
struct OrbisNpWebApi2IntInitializeArgs {
    s32 libHttpCtxId;
    u8 padding[4];
    u64 poolSize;
    const char* name;
    u64 structSize;
};
// 4 for the id + 4 padding + 8 pool size + 8 name pointer + 8 struct size = 32.
static_assert(sizeof(OrbisNpWebApi2IntInitializeArgs) == 32);
struct OrbisNpWebApi2IntInitialize2Args {
    s32 libHttpCtxId;
    u8 padding[4];
    u64 poolSize;
    const char* name;
    u32 pushConfigGroup;
    u8 padding2[4];
    u64 structSize;
};
// This is the first layout with a u32 push config group plus 4 bytes of padding inserted before
// structSize: 4 + 4 + 8 + 8 + 4 + 4 + 8 = 40.
static_assert(sizeof(OrbisNpWebApi2IntInitialize2Args) == 40);

/// The game's callbacks: kept, never called by this library.
using OrbisNpWebApi2PushEventCallback = void*;
using OrbisNpWebApi2PushContextCallback = void*;

// ---- host records ----
struct LibraryContext;
struct UserContext;

// One web-API request of a user context, keyed by its s64 id in UserContext::requests and tied
// back to its library context.
struct Request {
    struct HttpRequestHeader {
        std::string name;
        std::string value;
    };
    s64 id = 0;
    u64 contentLength = 0;
    char* responseHeaders = nullptr;
    u64 responseHeadersSize = 0;
    // Counts the holders taken through UserContext::GetRequest, each of which must give its
    // reference back.
    s32 refCount = 0;
    s32 http2RequestId = 0;
    u32 timeout = 0;
    s32 bytesSent = 0;
    s32 state = 0;
    bool multipart = false;
    bool sent = false;
    bool aborted = false;
    bool timedOut = false;
    bool deleting = false;
    u64 deadline = 0;
    LibraryContext* libraryContext = nullptr;
    std::string apiGroup;
    std::string path;
    std::string method;
    std::string contentType;
    std::vector<HttpRequestHeader> headers;
    /// The plain body collected until the content length is complete.
    std::string body;

    s32 Abort();
    s32 AddHttpRequestHeader(const char* name, const char* value);
    s32 CreateHttpRequest(s32 templateId, const std::string& url, s32 userId);
    s32 SendHttpRequest(const void* data, u64 size);
    s32 GetAllHttpResponseHeaders();
    /// Deletes the HTTP/2 request (when made) and hands its id out through `http_id`
    /// instead when that is given.
    void Delete(s32* http_id);
};

// A push-event handle of a library context. Filters can be created through it only while it is not
// deleted, timed out or aborted.
struct PushEventHandle {
    s32 id = 0;
    u32 timeout = 0;
    // References taken through GetPushEventHandle. The push-event operations drop theirs under the
    // context mutex, and deletion waits until only its own reference remains.
    s32 refCount = 0;
    bool aborted = false;
    bool deleted = false;
    bool timedOut = false;
    u64 deadline = 0;
};

// A filter created through a handle but stored at library level, keyed by its id in
// LibraryContext::filters.
struct PushEventFilter {
    s32 id = 0;
    u32 serviceLabel = 0;
    bool flag = false;
    // These are shallow copies of the game's parameters: each extdDataKey still points at the
    // game's array, whose contents are copied into keys.
    std::vector<OrbisNpWebApi2PushEventFilterParameter> params;
    // Holds one copied key array per parameter that had a non-null pointer and a non-zero count,
    // so its indexes need not match those of params. For example, parameters with 3 keys and with
    // none give params two entries but keys only one.
    std::vector<std::vector<OrbisNpWebApi2PushEventExtdDataKey>> keys;
    std::string serviceName;
};

// The shape of an entry in both callback tables of a user context: the registration id, the filter
// it names, and the game's function and argument, stored as given.
struct PushEventCallback {
    s32 id = 0;
    s32 filterId = 0;
    void* callback = nullptr;
    void* userArg = nullptr;
};

struct PushEventPushContext {
    // Points back at the owning UserContext, the context whose map holds this record.
    UserContext* userContext = nullptr;
    OrbisNpWebApi2PushEventPushContextId record{};
    // Only startPushContextCallback sets this flag, and nothing reads it here.
    bool started = false;
};

// One signed-in user within a library context. Its id's high 16 bits give the library context id:
// 0x00030005 belongs to library context 3.
struct UserContext {
    s32 id = 0;
    s32 userId = 0;
    // GetUserContext takes a reference, and the push-event code drops it under the library
    // context's mutex when each operation ends.
    s32 refCount = 0;
    s32 templateId = 0;
    bool deleted = false;
    LibraryContext* libraryContext = nullptr;
    std::string userAgent;
    std::map<s64, std::shared_ptr<Request>> requests;
    std::map<s32, PushEventCallback> pushEventCallbacks;
    // Keyed by the s64 held in the first 8 bytes of each record's id.
    std::map<s64, PushEventPushContext> pushContexts;
    // This table is kept apart from pushEventCallbacks, and its ids come from a separate counter,
    // so the same id can appear in both tables.
    std::map<s32, PushEventCallback> pushContextCallbacks;

    s32 Initialize();
    /// The request with one reference taken, or none.
    std::shared_ptr<Request> GetRequest(s64 id);
    bool HasBusyRequests();
    void AbortAllRequests();
    /// Deletes the template, every request and every push-event record.
    void Delete();
};

struct LibraryContext {
    s32 id = 0;
    s32 httpCtxId = 0;
    // Each successful getLibraryContext must be paired with one RemoveUser, as the push-event
    // code's scope objects do on every return path.
    s32 refCount = 0;
    s32 kind = kKindOrdinary;
    u64 poolSize = 0;
    bool terminating = false;
    // Guards the maps here, the maps of the user contexts and the reference counts of the records
    // in them.
    std::recursive_mutex mutex;
    std::string name;
    // Keyed by the full user context id, including the library id in its high 16 bits.
    std::map<s32, std::shared_ptr<UserContext>> userContexts;
    std::map<s32, std::shared_ptr<PushEventHandle>> handles;
    std::map<s32, PushEventFilter> filters;

    void RemoveUser();
    std::shared_ptr<UserContext> GetUserContext(s32 id);
    std::shared_ptr<UserContext> GetUserContextByUserId(s32 userId);
    std::shared_ptr<PushEventHandle> GetPushEventHandle(s32 id);
    void SetHandleEndTime(s32 handleId);
    void CheckTimeout();
};

// ---- operations (contexts and push events) ----
s32 createLibraryContext(s32 httpCtxId, s32 kind, u64 poolSize, const char* name);
// Returns null when no context has this id; otherwise the caller must give the reference back with
// RemoveUser.
std::shared_ptr<LibraryContext> getLibraryContext(s32 id);
s32 getMemoryPoolStats(s32 libCtxId, OrbisNpWebApi2MemoryPoolStats* stats);
s32 terminateLibraryContext(s32 libCtxId);
s32 createUserContext(s32 libCtxId, s32 userId);
s32 deleteUserContext(s32 userCtxId);
s32 createPushEventHandle(s32 libCtxId);
s32 setHandleTimeout(s32 libCtxId, s32 handleId, u32 timeout);
s32 abortPushEventHandle(s32 libCtxId, s32 handleId);
s32 deletePushEventHandle(s32 libCtxId, s32 handleId);
s32 createPushEventFilter(s32 libCtxId, s32 handleId, const char* serviceName, u32 serviceLabel,
                          const OrbisNpWebApi2PushEventFilterParameter* params, u64 count,
                          bool flag);
s32 deletePushEventFilter(s32 libCtxId, s32 filterId);
s32 registerPushEventCallback(s32 userCtxId, s32 filterId, void* callback, void* userArg);
s32 unregisterPushEventCallback(s32 userCtxId, s32 callbackId);
// The record may be null; the push context is still created, but its id is not handed back.
s32 createPushContext(s32 userCtxId, OrbisNpWebApi2PushEventPushContextId* record);
// The record must not be null; only its first 8 bytes are used to find the push context.
s32 startPushContextCallback(s32 userCtxId, const OrbisNpWebApi2PushEventPushContextId* record);
s32 deletePushContext(s32 userCtxId, const OrbisNpWebApi2PushEventPushContextId* record);
s32 registerPushContextCallback(s32 userCtxId, s32 filterId, void* callback, void* userArg);
s32 unregisterPushContextCallback(s32 userCtxId, s32 callbackId);
void processPushEvents();
void checkTimeout();

// ---- operations (requests) ----
s32 createRequest(s32 userCtxId, const char* apiGroup, const char* path, const char* method,
                  const OrbisNpWebApi2ContentParameter* content, bool multipart, s64* requestId);
s32 addHttpRequestHeader(s64 requestId, const char* name, const char* value);
s32 setRequestTimeout(s64 requestId, u32 timeout);
s32 sendRequest(s64 requestId, s32 partIndex, const void* data, u64 size,
                OrbisNpWebApi2ResponseInformationOption* info);
s32 getHttpResponseHeaderData(s64 requestId, const char* name, char* buffer, u64 size, u64* length);
s32 readData(s64 requestId, void* buffer, u64 size);
s32 abortRequest(s64 requestId);
s32 deleteRequest(s64 requestId);

/// Forgets every context and counter (tests).
void ResetForTests();
void ResetRequestCounterForTests();
// Resets only the five push-event id counters; contexts and their maps are left untouched.
void ResetPushCountersForTests();

} // namespace Libraries::Np::NpWebApi2
