/*
 * Declares the web-API library's internal state and operations, which its exported functions sit
 * on. The fixed-size guest records carry size asserts because games read and write them in place.
 * The host records form a tree. A library context owns user contexts, handles, timer handles and
 * three tables of push-event filters. A user context owns its requests and three tables of
 * registered callbacks. A finder returns a shared reference that is handed back through the
 * matching release call. Changes to the context's tables happen under the context's recursive lock
 * and advance its generation counter, which the push-event drain compares to spot changes.
 */
#pragma once

// The first web-API library's records and operations below its exports: library
// contexts, user contexts, handles and their time-outs, requests over the HTTP library,
// push-event filters and callbacks, and the delivery of queued push events.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"
#include "core/libraries/np/np_types.h"
#include "core/libraries/np/np_web_api/np_web_api_push.h"

namespace Libraries::Np::NpWebApi {

// ---- error codes ----
inline constexpr s32 kErrInvalidArgument = static_cast<s32>(0x80552902);
// Every code from here down has its top bit set, so as s32 each one is a negative value.
inline constexpr s32 kErrInvalidLibContextId = static_cast<s32>(0x80552903);
inline constexpr s32 kErrLibContextNotFound = static_cast<s32>(0x80552904);
inline constexpr s32 kErrUserContextNotFound = static_cast<s32>(0x80552905);
inline constexpr s32 kErrRequestNotFound = static_cast<s32>(0x80552906);
inline constexpr s32 kErrNotSignedIn = static_cast<s32>(0x80552907);
inline constexpr s32 kErrInvalidContentParameter = static_cast<s32>(0x80552908);
inline constexpr s32 kErrAborted = static_cast<s32>(0x80552909);
inline constexpr s32 kErrUserContextAlreadyExists = static_cast<s32>(0x8055290a);
inline constexpr s32 kErrPushEventFilterNotFound = static_cast<s32>(0x8055290b);
inline constexpr s32 kErrPushEventCallbackNotFound = static_cast<s32>(0x8055290c);
inline constexpr s32 kErrHandleNotFound = static_cast<s32>(0x8055290d);
inline constexpr s32 kErrServiceFilterNotFound = static_cast<s32>(0x8055290e);
inline constexpr s32 kErrServiceCallbackNotFound = static_cast<s32>(0x8055290f);
inline constexpr s32 kErrOffline = static_cast<s32>(0x80552910);
inline constexpr s32 kErrLibContextBusy = static_cast<s32>(0x80552911);
inline constexpr s32 kErrUserContextBusy = static_cast<s32>(0x80552912);
inline constexpr s32 kErrRequestBusy = static_cast<s32>(0x80552913);
inline constexpr s32 kErrHandleBusy = static_cast<s32>(0x80552919);
inline constexpr s32 kErrLibContextMax = static_cast<s32>(0x8055291a);
inline constexpr s32 kErrUserContextMax = static_cast<s32>(0x8055291b);
inline constexpr s32 kErrExtdFilterNotFound = static_cast<s32>(0x8055291c);
inline constexpr s32 kErrExtdCallbackNotFound = static_cast<s32>(0x8055291d);
inline constexpr s32 kErrTimedOut = static_cast<s32>(0x8055291f);
// Unlike the codes above, this value lies outside the 0x805529xx run.
inline constexpr s32 kErrNpInvalidArgument = static_cast<s32>(0x80550003);

// Means "no label". Extended filters get this label whenever they are created without a service
// name. To filterMatches, a filter whose name is empty and whose label is this value accepts only
// events that carry no service name.
inline constexpr u32 kNoServiceLabel = 0xFFFFFFFFu;
/// Error bodies are collected up to this many bytes.
inline constexpr std::size_t kMaxErrorBody = 65537;

// The method values are s32, matching the width in which the guest passes them.
enum OrbisNpWebApiHttpMethod : s32 {
    ORBIS_NP_WEBAPI_HTTP_METHOD_GET = 0,
    ORBIS_NP_WEBAPI_HTTP_METHOD_POST = 1,
    ORBIS_NP_WEBAPI_HTTP_METHOD_PUT = 2,
    ORBIS_NP_WEBAPI_HTTP_METHOD_DELETE = 3,
    ORBIS_NP_WEBAPI_HTTP_METHOD_PATCH = 4,
};

// ---- guest records ----
struct OrbisNpWebApiPushEventDataType {
    // 65 bytes hold up to 64 characters and a terminator. EventRecords copies at most 64 bytes
    // into a zeroed record, so the last byte stays NUL there.
    char val[65];
};
// The size asserts pin these records to the layout the guest uses. Changing a field's width shifts
// every element of the arrays the library indexes by pointer.
static_assert(sizeof(OrbisNpWebApiPushEventDataType) == 65);
struct OrbisNpWebApiPushEventFilterParameter {
    OrbisNpWebApiPushEventDataType dataType;
};
struct OrbisNpWebApiServicePushEventFilterParameter {
    OrbisNpWebApiPushEventDataType dataType;
};
static_assert(sizeof(OrbisNpWebApiServicePushEventFilterParameter) == 65);
struct OrbisNpWebApiExtdPushEventExtdDataKey {
    // 33 bytes hold up to 32 characters and a terminator. EventRecords::Pairs copies at most 32
    // bytes into a zeroed key.
    char val[33];
};
// Worked layout: the 65-byte data type plus 7 bytes of padding puts the key pointer at offset 72.
// The pointer and the key count then bring the size to 88.
struct OrbisNpWebApiExtdPushEventFilterParameter {
    OrbisNpWebApiPushEventDataType dataType;
    u8 padding[7];
    OrbisNpWebApiExtdPushEventExtdDataKey* pExtdDataKey;
    u64 extdDataKeyNum;
};
static_assert(sizeof(OrbisNpWebApiExtdPushEventFilterParameter) == 88);
// Worked layout: the 33-byte key plus 7 bytes of padding puts pData at offset 40. pData and
// dataLen make the size 56.
struct OrbisNpWebApiExtdPushEventExtdData {
    OrbisNpWebApiExtdPushEventExtdDataKey extdDataKey;
    u8 padding[7];
    const char* pData;
    u64 dataLen;
};
static_assert(sizeof(OrbisNpWebApiExtdPushEventExtdData) == 56);
/// The peer record of the plain and service callbacks: an online id and four zero bytes.
struct OrbisNpPeerAddress {
    // With the 24-byte assert and 4 reserved bytes, onlineId must take 20 bytes. PeerOf leaves the
    // whole record zeroed when no peer is present.
    OrbisNpOnlineId onlineId;
    u8 reserved[4];
};
static_assert(sizeof(OrbisNpPeerAddress) == 24);

// contentLength and the content type name are read once, when the request is created.
struct OrbisNpWebApiContentParameter {
    u64 contentLength;
    const char* pContentType;
};
struct OrbisNpWebApiIntCreateRequestExtraArgs {
    u64 unk0;
    u64 unk1;
    u64 unk2;
};
struct OrbisNpWebApiHttpHeader {
    const char* pName;
    const char* pValue;
};
// pHeaders points at headerNum name/value pairs. The three 8-byte fields make up the 24 bytes.
struct OrbisNpWebApiMultipartPartParameter {
    const OrbisNpWebApiHttpHeader* pHeaders;
    u64 headerNum;
    u64 contentLength;
};
static_assert(sizeof(OrbisNpWebApiMultipartPartParameter) == 24);
// Worked layout: httpStatus plus padding takes 8 bytes, then the error-object pointer, its buffer
// size and the response size add 8 bytes each, giving 32.
struct OrbisNpWebApiResponseInformationOption {
    s32 httpStatus;
    u8 padding[4];
    char* pErrorObject;
    u64 errorObjectSize;
    u64 responseDataSize;
};
static_assert(sizeof(OrbisNpWebApiResponseInformationOption) == 32);
// Worked layout: the s32 context id plus padding takes 8 bytes, then poolSize, name and structSize
// add 8 bytes each, giving 32.
struct OrbisNpWebApiIntInitializeArgs {
    s32 libHttpCtxId;
    u8 padding[4];
    u64 poolSize;
    const char* name;
    u64 structSize;
};
static_assert(sizeof(OrbisNpWebApiIntInitializeArgs) == 32);

// ---- the game's callbacks ----
using OrbisNpWebApiPushEventCallback = void (*)(s32 userCtxId, s32 callbackId,
                                                const OrbisNpPeerAddress* to,
                                                const OrbisNpPeerAddress* from,
                                                const OrbisNpWebApiPushEventDataType* dataType,
                                                const char* data, u64 dataLen, void* userArg);
using OrbisNpWebApiServicePushEventCallback = void (*)(
    s32 userCtxId, s32 callbackId, const char* serviceName, u32 serviceLabel,
    const OrbisNpPeerAddress* to, const OrbisNpPeerAddress* from,
    const OrbisNpWebApiPushEventDataType* dataType, const char* data, u64 dataLen, void* userArg);
using OrbisNpWebApiExtdPushEventCallback =
    void (*)(s32 userCtxId, s32 callbackId, const char* serviceName, u32 serviceLabel,
             const void* toPeerAddressA, const OrbisNpOnlineId* to, const void* fromPeerAddressA,
             const OrbisNpOnlineId* from, const OrbisNpWebApiPushEventDataType* dataType,
             const char* data, u64 dataLen, const OrbisNpWebApiExtdPushEventExtdData* extdData,
             u64 extdDataNum, void* userArg);
using OrbisNpWebApiNotificationCallback = void (*)(s32 userCtxId, void* userArg);

// ---- host records ----
struct OrbisNpWebApiContext;

// Host-side state of one request, held by shared_ptr in its user context's requests map under the
// 64-bit id. context is a raw back pointer and holds no ownership.
struct OrbisNpWebApiRequest {
    struct MultipartPart {
        std::string headers;
        u64 contentLength = 0;
        std::string body;
        u64 counted = 0;
    };
    OrbisNpWebApiContext* context = nullptr;
    s32 refCount = 0;
    s64 id = 0;
    std::string apiGroup;
    std::string path;
    s32 method = 0;
    u64 contentLength = 0;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    bool multipart = false;
    std::string multipartContentType;
    std::string multipartBoundary;
    std::vector<MultipartPart> parts;
    bool aborted = false;
    // Same timeout, end time and timed-out triple as OrbisNpWebApiTimerHandle.
    u32 timeout = 0;
    u64 endTime = 0;
    bool timedOut = false;
    // Ids of the objects this request uses in the HTTP library context named by the owning
    // context's libHttpCtxId. Each is zero by default.
    s32 httpConnId = 0;
    s32 httpReqId = 0;
    s32 httpTmplId = 0;
};

// id is this entry's key in pushEventCallbacks, and filterId is looked up in the context's
// pushEventFilters at delivery. CollectCalls skips an entry whose cbFunc is null or whose filter
// is gone.
struct OrbisNpWebApiRegisteredPushEventCallback {
    s32 id = 0;
    s32 filterId = 0;
    OrbisNpWebApiPushEventCallback cbFunc = nullptr;
    void* userArg = nullptr;
};
// Registration accepts any of the three function pointers. Delivery calls only cbFunc, and
// CollectCalls skips entries where cbFunc is null.
struct OrbisNpWebApiRegisteredServicePushEventCallback {
    s32 id = 0;
    s32 filterId = 0;
    OrbisNpWebApiServicePushEventCallback cbFunc = nullptr;
    void* internalFunc = nullptr;
    void* internalAFunc = nullptr;
    void* userArg = nullptr;
};
// When both pointers are set, delivery calls cbFuncA rather than cbFunc.
struct OrbisNpWebApiRegisteredExtendedPushEventCallback {
    s32 id = 0;
    s32 filterId = 0;
    OrbisNpWebApiExtdPushEventCallback cbFunc = nullptr;
    OrbisNpWebApiExtdPushEventCallback cbFuncA = nullptr;
    void* userArg = nullptr;
};

// id is the user-context id, whose bits above 16 give the library context's id, as UserScope
// decodes it. Push events reach this context's callbacks only when userId equals the event's user
// id.
struct OrbisNpWebApiUserContext {
    OrbisNpWebApiContext* context = nullptr;
    s32 refCount = 0;
    s32 id = 0;
    s32 userId = -1;
    std::map<s64, std::shared_ptr<OrbisNpWebApiRequest>> requests;
    std::map<s32, OrbisNpWebApiRegisteredPushEventCallback> pushEventCallbacks;
    std::map<s32, OrbisNpWebApiRegisteredServicePushEventCallback> servicePushEventCallbacks;
    std::map<s32, OrbisNpWebApiRegisteredExtendedPushEventCallback> extdPushEventCallbacks;
    bool deleted = false;
    OrbisNpWebApiNotificationCallback notificationCallback = nullptr;
    void* notificationUserArg = nullptr;
};

// Shared through the context's handles map. Each successful getHandle is paired with a
// releaseHandle, as CreateFilterWithHandle does on both its exit paths.
struct OrbisNpWebApiHandle {
    s32 handleId = 0;
    bool aborted = false;
    bool deleting = false;
    s32 refCount = 0;
};
// Kept by value in timerHandles, separate from OrbisNpWebApiHandle, under the same handle id.
struct OrbisNpWebApiTimerHandle {
    s32 handleId = 0;
    u32 timeout = 0;
    u64 endTime = 0;
    bool timedOut = false;
};

// filterId is this filter's key in the context's table. The parameters are copied at creation, so
// the caller's array need not outlive the call.
struct OrbisNpWebApiPushEventFilter {
    s32 filterId = 0;
    std::vector<OrbisNpWebApiPushEventFilterParameter> filterParams;
    OrbisNpWebApiContext* context = nullptr;
};
struct OrbisNpWebApiServicePushEventFilter {
    s32 filterId = 0;
    // Set when the filter was created with a null service name. Delivery then passes a null name
    // rather than the empty serviceName.
    bool noServiceName = false;
    std::vector<OrbisNpWebApiServicePushEventFilterParameter> filterParams;
    std::string serviceName;
    u32 serviceLabel = 0;
    OrbisNpWebApiContext* context = nullptr;
};
struct OrbisNpWebApiExtendedPushEventFilter {
    s32 filterId = 0;
    // Stored at creation. Nothing in delivery reads it.
    bool contextIndependent = false;
    std::vector<OrbisNpWebApiExtdPushEventFilterParameter> filterParams;
    std::string serviceName;
    u32 serviceLabel = kNoServiceLabel;
    OrbisNpWebApiContext* context = nullptr;
};

struct OrbisNpWebApiContext {
    s32 kind = 0;
    s32 refCount = 0;
    s32 id = 0;
    s32 libHttpCtxId = 0;
    // Recursive, so a thread already holding it can call helpers that take it again, as
    // CreateFilterWithHandle does around getHandle and make.
    std::recursive_mutex lock;
    // Keyed by user-context id; StillRegistered looks entries up by that id.
    std::map<s32, std::shared_ptr<OrbisNpWebApiUserContext>> userContexts;
    std::map<s32, std::shared_ptr<OrbisNpWebApiHandle>> handles;
    std::map<s32, OrbisNpWebApiTimerHandle> timerHandles;
    std::map<s32, OrbisNpWebApiPushEventFilter> pushEventFilters;
    std::map<s32, OrbisNpWebApiServicePushEventFilter> servicePushEventFilters;
    std::map<s32, OrbisNpWebApiExtendedPushEventFilter> extendedPushEventFilters;
    std::string name;
    bool terminated = false;
    /// Advanced under the context lock by every change of the user-context, filter and
    /// callback tables, so a delivery can tell that what it collected still stands.
    std::atomic<u64> generation{0};
};

using ContextRef = std::shared_ptr<OrbisNpWebApiContext>;
using UserContextRef = std::shared_ptr<OrbisNpWebApiUserContext>;
using RequestRef = std::shared_ptr<OrbisNpWebApiRequest>;

// ---- library-wide (contexts, user contexts, handles) ----
s32 initializeLibrary();
u32 getCompiledSdkVersion();
void checkTimeout();

s32 createLibraryContext(s32 libHttpCtxId, u64 poolSize, const char* name, s32 kind);
// Returns null when no usable context exists, and ContextScope turns that into
// kErrLibContextNotFound. Each non-null result must be handed back through releaseContext.
ContextRef findAndValidateContext(s32 libCtxId, s32 terminatedAllowed = 0);
void releaseContext(OrbisNpWebApiContext* context);
bool isContextTerminated(OrbisNpWebApiContext* context);
bool isContextBusy(OrbisNpWebApiContext* context);
bool areContextHandlesBusy(OrbisNpWebApiContext* context);
s32 terminateContext(s32 libCtxId);
s32 deleteContext(s32 libCtxId);

s32 createUserContext(s32 libCtxId, s32 userId);
s32 createUserContextWithOnlineId(s32 libCtxId, const OrbisNpOnlineId* onlineId);
// Each non-null result must be handed back through releaseUserContext before the context is
// released, as UserScope's destructor does.
UserContextRef findUserContext(OrbisNpWebApiContext* context, s32 userCtxId);
UserContextRef findUserContextByUserId(OrbisNpWebApiContext* context, s32 userId);
void releaseUserContext(OrbisNpWebApiUserContext* userContext);
bool isUserContextBusy(OrbisNpWebApiUserContext* userContext);
bool areUserContextRequestsBusy(OrbisNpWebApiUserContext* userContext);
s32 deleteUserContext(s32 userCtxId);
s32 registerNotificationCallback(s32 userCtxId, OrbisNpWebApiNotificationCallback function,
                                 void* userArg);
s32 unregisterNotificationCallback(s32 userCtxId);

s32 createHandleInternal(OrbisNpWebApiContext* context);
s32 createHandle(s32 libCtxId);
// Returns 0 and fills handle on success. Only then must the caller pair it with releaseHandle.
s32 getHandle(OrbisNpWebApiContext* context, s32 handleId, OrbisNpWebApiHandle** handle);
void releaseHandle(OrbisNpWebApiContext* context, OrbisNpWebApiHandle* handle);
s32 setHandleTimeoutInternal(OrbisNpWebApiContext* context, s32 handleId, u32 timeout);
s32 setHandleTimeout(s32 libCtxId, s32 handleId, u32 timeout);
// CreateFilterWithHandle calls this before taking the context lock and before looking up the
// handle.
void startHandleTimer(OrbisNpWebApiContext* context, s32 handleId);
s32 abortHandle(s32 libCtxId, s32 handleId);
s32 deleteHandleInternal(OrbisNpWebApiContext* context, s32 handleId);
s32 deleteHandle(s32 libCtxId, s32 handleId);

// ---- requests ----
s32 createRequest(s32 userCtxId, const char* apiGroup, const char* path,
                  OrbisNpWebApiHttpMethod method, const OrbisNpWebApiContentParameter* content,
                  const OrbisNpWebApiIntCreateRequestExtraArgs* extra, s64* requestId,
                  bool multipart);
s32 setRequestTimeout(s64 requestId, u32 timeout);
s32 abortRequest(s64 requestId);
s32 deleteRequest(s64 requestId);
s32 addHttpRequestHeaderInternal(s64 requestId, const char* name, const char* value);
s32 setMultipartContentType(s64 requestId, const char* contentType, const char* boundary);
s32 addMultipartPart(s64 requestId, const OrbisNpWebApiMultipartPartParameter* param,
                     s32* partIndex);
s32 sendRequest(s64 requestId, s32 partIndex, const void* data, u64 size, s8 responseCheck,
                OrbisNpWebApiResponseInformationOption* info);
s32 readDataInternal(s64 requestId, void* data, u64 size);
s32 getHttpStatusCodeInternal(s64 requestId, s32* status);
s32 getHttpResponseHeaderValueInternal(s64 requestId, const char* name, char* buffer,
                                       u64 bufferSize, u64* length);
s32 captureWebApiError(const char* body, u64 length);
s32 getLastWebApiError();
bool parseErrorCode(const char* text, u64 length, s32* code);
bool findHeaderValue(std::string_view headers, std::string_view name, std::string_view* value);
bool iEquals(const char* text, u64 length, const char* name);

// ---- push events ----
s32 createPushEventFilter(s32 libCtxId, const OrbisNpWebApiPushEventFilterParameter* params,
                          u64 count);
s32 createServicePushEventFilter(s32 libCtxId, s32 handleId, const char* serviceName, u32 label,
                                 const OrbisNpWebApiServicePushEventFilterParameter* params,
                                 u64 count);
// A null serviceName makes the filter need no network, and its label is stored as kNoServiceLabel
// whatever label is passed.
s32 createExtendedPushEventFilter(s32 libCtxId, s32 handleId, const char* serviceName, u32 label,
                                  const OrbisNpWebApiExtdPushEventFilterParameter* params,
                                  u64 count, bool contextIndependent);
s32 deletePushEventFilter(s32 libCtxId, s32 filterId);
s32 deleteServicePushEventFilter(s32 libCtxId, s32 filterId);
s32 deleteExtendedPushEventFilter(s32 libCtxId, s32 filterId);
// The filter id is checked against the context's filters only when the compiled SDK version is at
// or above kSdkFilterChecked.
s32 registerPushEventCallback(s32 userCtxId, s32 filterId, OrbisNpWebApiPushEventCallback function,
                              void* userArg);
s32 registerServicePushEventCallback(s32 userCtxId, s32 filterId,
                                     OrbisNpWebApiServicePushEventCallback function,
                                     void* internalFunction, void* internalAFunction,
                                     void* userArg);
// The filter id is always checked here, whatever the SDK version.
s32 registerExtdPushEventCallback(s32 userCtxId, s32 filterId,
                                  OrbisNpWebApiExtdPushEventCallback function,
                                  OrbisNpWebApiExtdPushEventCallback aFunction, void* userArg);
// The same as registerExtdPushEventCallback with a null function.
s32 registerExtdPushEventCallbackA(s32 userCtxId, s32 filterId,
                                   OrbisNpWebApiExtdPushEventCallback aFunction, void* userArg);
s32 unregisterPushEventCallback(s32 userCtxId, s32 callbackId);
s32 unregisterServicePushEventCallback(s32 userCtxId, s32 callbackId);
s32 unregisterExtdPushEventCallback(s32 userCtxId, s32 callbackId);
/// The live library contexts in ascending id order.
std::vector<ContextRef> SnapshotContexts();
/// Advanced whenever a library context is created or deleted.
u64 ContextsGeneration();
/// Delivers every queued push event to the matching callbacks (hook "npwebapi_push").
void DrainPushEvents();

// ---- shared helpers ----
/// The web-API server's base address: VT_QUILLNET_WEBAPI, else this machine at 31315.
std::string WebApiServerBase();
/// Header names whose values never reach a log line (credentials and tokens).
bool IsSecretHeaderName(std::string_view name);
/// Warns once per process when a bearer token is about to leave over plain HTTP for a
/// host that is not this machine.
void WarnIfTokenInClear(const std::string& base, const char* log_class);

/// Resets the filter and callback id counters (tests).
void ResetPushCountersForTests();
/// Forgets every context, counter and queued event and sets the SDK version (tests).
void ResetForTests(u32 sdk_version);

} // namespace Libraries::Np::NpWebApi
