/*
 * Declares the exports that games reach through the loader, plus RegisterLib and the test reset.
 * The stub entries of np_web_api_exports.inc are declared by expanding that list with
 * NP_WEBAPI_STUB as a parameterless s32 function and NP_WEBAPI_EXPORT as nothing. The source
 * expands the same list again to define the stubs and to register every entry. The remaining
 * exports are declared by hand in groups: initialization and contexts, requests, push events, and
 * connection exports that only log. Most of them check arguments, log, and hand over to the
 * operations from np_web_api_internal.h, which also supplies the Orbis types used in these
 * signatures.
 */
#pragma once

// The console's first web-API library ("libSceNpWebApi", with "libSceNpWebApiCompat"):
// the game's REST requests to the web-API server with the user's bearer token, and the
// server's push events delivered to the game's callbacks inside sceNpCheckCallback.

#include <cstddef>

#include "common/types.h"
#include "core/libraries/np/np_web_api/np_web_api_internal.h"

namespace Core::Loader {
// A forward declaration is enough because RegisterLib only takes a pointer, so including this
// header does not pull in the loader.
class SymbolsResolver;
}

namespace Libraries::Np::NpWebApi {

// Each stub entry becomes the declaration of a parameterless function returning s32, and
// RegisterLib takes the addresses of these functions.
#define NP_WEBAPI_STUB(name, nid) s32 name();
#define NP_WEBAPI_EXPORT(name, nid, compat)
#include "core/libraries/np/np_web_api/np_web_api_exports.inc"
#undef NP_WEBAPI_EXPORT
#undef NP_WEBAPI_STUB

// All four initialize variants share one path that counts library contexts. sceNpWebApiTerminate
// must succeed once for each successful initialize before the library state is cleared.
s32 sceNpWebApiInitialize(s32 libHttpCtxId, u64 poolSize);
s32 sceNpWebApiInitializeForPresence(s32 libHttpCtxId, u64 poolSize);
s32 sceNpWebApiVshInitialize(s32 libHttpCtxId, u64 poolSize);
// args->structSize must equal sizeof(OrbisNpWebApiIntInitializeArgs), or the call fails before
// anything is initialized.
s32 sceNpWebApiIntInitialize(const OrbisNpWebApiIntInitializeArgs* args);
s32 sceNpWebApiTerminate(s32 libCtxId);
void sceNpWebApiCheckTimeout();
// A libCtxId above 0x7fff is refused before the other arguments are looked at.
s32 sceNpWebApiCreateContext(s32 libCtxId, const OrbisNpOnlineId* onlineId);
s32 sceNpWebApiCreateContextA(s32 libCtxId, s32 userId);
s32 sceNpWebApiDeleteContext(s32 titleUserCtxId);
s32 sceNpWebApiRegisterNotificationCallback(s32 titleUserCtxId,
                                            OrbisNpWebApiNotificationCallback cbFunc,
                                            void* userArg);
s32 sceNpWebApiUnregisterNotificationCallback(s32 titleUserCtxId);
s32 sceNpWebApiCreateHandle(s32 libCtxId);
s32 sceNpWebApiDeleteHandle(s32 libCtxId, s32 handleId);
s32 sceNpWebApiAbortHandle(s32 libCtxId, s32 handleId);
s32 sceNpWebApiSetHandleTimeout(s32 libCtxId, s32 handleId, u32 timeout);
s32 sceNpWebApiGetErrorCode();
// Decodes Base64 text and splits it at '@' into handle and option. It returns 0 even when pNpId is
// null.
s32 sceNpWebApiUtilityParseNpId(const char* pJsonNpId, OrbisNpId* pNpId);

// Methods 4 and above are refused for titles compiled at SDK version 0x2500000 or later. A body
// length without a content type is refused in every case.
s32 sceNpWebApiCreateRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath,
                             OrbisNpWebApiHttpMethod method,
                             const OrbisNpWebApiContentParameter* pContentParameter,
                             s64* pRequestId);
s32 sceNpWebApiIntCreateRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath,
                                OrbisNpWebApiHttpMethod method,
                                const OrbisNpWebApiContentParameter* pContentParameter,
                                const OrbisNpWebApiIntCreateRequestExtraArgs* pInternalArgs,
                                s64* pRequestId);
s32 sceNpWebApiCreateMultipartRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath,
                                      OrbisNpWebApiHttpMethod method, s64* pRequestId);
s32 sceNpWebApiDeleteRequest(s64 requestId);
s32 sceNpWebApiAbortRequest(s64 requestId);
s32 sceNpWebApiSetRequestTimeout(s64 requestId, u32 timeout);
s32 sceNpWebApiAddHttpRequestHeader(s64 requestId, const char* pFieldName, const char* pValue);
s32 sceNpWebApiAddMultipartPart(s64 requestId, const OrbisNpWebApiMultipartPartParameter* pParam,
                                s32* pIndex);
s32 sceNpWebApiSetMultipartContentType(s64 requestId, const char* pTypeName, const char* pBoundary);
s32 sceNpWebApiSendRequest(s64 requestId, const void* pData, u64 dataSize);
s32 sceNpWebApiSendRequest2(s64 requestId, const void* pData, u64 dataSize,
                            OrbisNpWebApiResponseInformationOption* pRespInfoOption);
s32 sceNpWebApiSendMultipartRequest(s64 requestId, s32 partIndex, const void* pData, u64 dataSize);
s32 sceNpWebApiSendMultipartRequest2(s64 requestId, s32 partIndex, const void* pData, u64 dataSize,
                                     OrbisNpWebApiResponseInformationOption* pRespInfoOption);
s32 sceNpWebApiReadData(s64 requestId, void* pData, u64 size);
s32 sceNpWebApiGetHttpStatusCode(s64 requestId, s32* pStatusCode);
s32 sceNpWebApiGetHttpResponseHeaderValue(s64 requestId, const char* pFieldName, char* pValue,
                                          u64 valueSize);
s32 sceNpWebApiGetHttpResponseHeaderValueLength(s64 requestId, const char* pFieldName,
                                                u64* pValueLength);

// Each filter creator refuses a null parameter array or a count of 0.
s32 sceNpWebApiCreatePushEventFilter(s32 libCtxId,
                                     const OrbisNpWebApiPushEventFilterParameter* pFilterParam,
                                     u64 filterParamNum);
s32 sceNpWebApiCreateServicePushEventFilter(
    s32 libCtxId, s32 handleId, const char* pNpServiceName, u32 npServiceLabel,
    const OrbisNpWebApiServicePushEventFilterParameter* pFilterParam, u64 filterParamNum);
s32 sceNpWebApiIntCreateServicePushEventFilter(
    s32 libCtxId, s32 handleId, const char* pNpServiceName, u32 npServiceLabel,
    const OrbisNpWebApiServicePushEventFilterParameter* pFilterParam, u64 filterParamNum);
s32 sceNpWebApiCreateExtdPushEventFilter(
    s32 libCtxId, s32 handleId, const char* pNpServiceName, u32 npServiceLabel,
    const OrbisNpWebApiExtdPushEventFilterParameter* pFilterParam, u64 filterParamNum);
s32 sceNpWebApiIntCreateCtxIndExtdPushEventFilter(
    s32 libCtxId, s32 handleId, const OrbisNpWebApiExtdPushEventFilterParameter* pFilterParam,
    u64 filterParamNum);
s32 sceNpWebApiDeletePushEventFilter(s32 libCtxId, s32 filterId);
s32 sceNpWebApiDeleteServicePushEventFilter(s32 libCtxId, s32 filterId);
s32 sceNpWebApiDeleteExtdPushEventFilter(s32 libCtxId, s32 filterId);
// The plain and service registrations accept a null callback for titles compiled below 0x1000000.
// The Extd and internal registrations never do.
s32 sceNpWebApiRegisterPushEventCallback(s32 titleUserCtxId, s32 filterId,
                                         OrbisNpWebApiPushEventCallback cbFunc, void* pUserArg);
s32 sceNpWebApiRegisterServicePushEventCallback(s32 titleUserCtxId, s32 filterId,
                                                OrbisNpWebApiServicePushEventCallback cbFunc,
                                                void* pUserArg);
s32 sceNpWebApiIntRegisterServicePushEventCallback(s32 titleUserCtxId, s32 filterId, void* cbFunc,
                                                   void* pUserArg);
s32 sceNpWebApiIntRegisterServicePushEventCallbackA(s32 titleUserCtxId, s32 filterId, void* cbFunc,
                                                    void* pUserArg);
s32 sceNpWebApiRegisterExtdPushEventCallback(s32 titleUserCtxId, s32 filterId,
                                             OrbisNpWebApiExtdPushEventCallback cbFunc,
                                             void* pUserArg);
s32 sceNpWebApiRegisterExtdPushEventCallbackA(s32 titleUserCtxId, s32 filterId,
                                              OrbisNpWebApiExtdPushEventCallback cbFunc,
                                              void* pUserArg);
s32 sceNpWebApiUnregisterPushEventCallback(s32 titleUserCtxId, s32 callbackId);
s32 sceNpWebApiUnregisterServicePushEventCallback(s32 titleUserCtxId, s32 callbackId);
s32 sceNpWebApiUnregisterExtdPushEventCallback(s32 titleUserCtxId, s32 callbackId);

// Log-only exports that return 0 without writing through their output pointers.
s32 sceNpWebApiClearAllUnusedConnection(s32 userCtxId, bool bRemainKeepAliveConnection);
s32 sceNpWebApiClearUnusedConnection(s32 userCtxId, const char* pApiGroup,
                                     bool bRemainKeepAliveConnection);
s32 sceNpWebApiGetConnectionStats(s32 userCtxId, const char* pApiGroup, void* pStats);
s32 sceNpWebApiGetMemoryPoolStats(s32 libCtxId, void* pCurrentStat);
s32 sceNpWebApiSetMaxConnection(s32 libCtxId, s32 maxConnection);

/// Hooks the push-event delivery into sceNpCheckCallback ("npwebapi_push") and
/// registers the 112 symbols.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

/// Clears the initialization state besides the internal reset (tests).
void ResetLibraryForTests(u32 sdk_version);

} // namespace Libraries::Np::NpWebApi
