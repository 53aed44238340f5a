// The first web-API library's exports: argument checks, logs and the hand-over to the
// internal operations; the initialization count, the NpId text parser and the
// registration with its check-callback hook.

#include "core/libraries/np/np_web_api/np_web_api.h"

#include <atomic>
#include <cstring>
#include <string>

#include "common/log.h"
#include "core/libraries/np/np_manager.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Np::NpWebApi {

namespace {

// Log class name given to each LOG_* call in this file, including the generated stubs.
constexpr const char* kLog = "Lib.NpWebApi";

// Set by the first Initialize and cleared when the last library context is terminated. While it is
// false, sceNpWebApiCheckTimeout does nothing and the next Initialize runs initializeLibrary
// again.
std::atomic<bool> g_is_initialized{false};
// Number of library contexts created successfully and not yet terminated. When
// sceNpWebApiTerminate brings it to zero, g_is_initialized is cleared.
std::atomic<s32> g_active_library_contexts{0};

// Replaces a null C string with the literal "null", so the formatter is never given a null pointer
// as a string.
const char* Text(const char* s) {
    return s != nullptr ? s : "null";
}

// Converts any object pointer to const void* so the logger prints it as an address; struct
// pointers are not accepted by the formatter as they are.
const void* Ptr(const void* p) {
    return p;
}

/// A header value as a log line may show it.
std::string ShownValue(const char* name, const char* value) {
    // Null values are shown as "null". A null name skips the secret check, and the value is then
    // shown as it is.
    if (value == nullptr) {
        return "null";
    }
    // Values of headers that IsSecretHeaderName accepts are replaced, so they do not appear in the
    // log line.
    if (name != nullptr && IsSecretHeaderName(name)) {
        return "<redacted>";
    }
    return value;
}

// Shared by the four initialize exports. They differ only in kind (0 for sceNpWebApiInitialize, 3
// for ForPresence, 4 for Vsh, 2 for Int) and in whether a name is passed.
s32 Initialize(s32 libHttpCtxId, u64 poolSize, const char* name, s32 kind) {
    // exchange lets exactly one caller run initializeLibrary while the flag is clear; later calls
    // go straight to creating a context. If initializeLibrary fails, its error is returned before
    // any context is created or counted.
    if (!g_is_initialized.exchange(true)) {
        if (const s32 result = initializeLibrary(); result < 0) {
            return result;
        }
    }
    // Each successful call adds one library context. Two Initialize calls therefore need two
    // successful Terminate calls before the flag clears.
    const s32 result = createLibraryContext(libHttpCtxId, poolSize, name, kind);
    if (result >= 0) {
        g_active_library_contexts.fetch_add(1);
    }
    return result;
}

// True only when a body length is declared without a content type. A null parameter or a zero
// length passes; for example, contentLength 0 with pContentType null is accepted.
bool ContentParameterLacksType(const OrbisNpWebApiContentParameter* content) {
    return content != nullptr && content->contentLength != 0 && content->pContentType == nullptr;
}

// Refuses method values 4 and above only for titles whose compiled SDK version is at least
// 0x2500000. For example, method 4 is accepted below that version and refused at or above it.
bool MethodGated(OrbisNpWebApiHttpMethod method) {
    return getCompiledSdkVersion() >= 0x2500000 && static_cast<s32>(method) >= 4;
}

} // namespace

// First expansion of the export list: each NP_WEBAPI_STUB entry becomes a function that logs an
// error and returns 0. NP_WEBAPI_EXPORT entries expand to nothing here.
#define NP_WEBAPI_STUB(name, nid)                                                                  \
    s32 name() {                                                                                   \
        LOG_ERROR(kLog, "(STUBBED) called");                                                       \
        return 0;                                                                                  \
    }
#define NP_WEBAPI_EXPORT(name, nid, compat)
#include "core/libraries/np/np_web_api/np_web_api_exports.inc"
#undef NP_WEBAPI_EXPORT
#undef NP_WEBAPI_STUB

// ---- initialization, contexts, handles, utilities ----

s32 sceNpWebApiInitialize(s32 libHttpCtxId, u64 poolSize) {
    LOG_INFO(kLog, "called libHttpCtxId = {}, poolSize = {}", libHttpCtxId, poolSize);
    return Initialize(libHttpCtxId, poolSize, nullptr, 0);
}

s32 sceNpWebApiInitializeForPresence(s32 libHttpCtxId, u64 poolSize) {
    LOG_INFO(kLog, "called libHttpCtxId = {}, poolSize = {}", libHttpCtxId, poolSize);
    return Initialize(libHttpCtxId, poolSize, nullptr, 3);
}

s32 sceNpWebApiVshInitialize(s32 libHttpCtxId, u64 poolSize) {
    LOG_INFO(kLog, "called libHttpCtxId = {}, poolSize = {}", libHttpCtxId, poolSize);
    return Initialize(libHttpCtxId, poolSize, nullptr, 4);
}

s32 sceNpWebApiIntInitialize(const OrbisNpWebApiIntInitializeArgs* args) {
    LOG_INFO(kLog, "called");
    // structSize must match this build's struct size exactly. A caller built against a larger or
    // smaller layout gets kErrInvalidArgument before anything is initialized.
    if (args == nullptr || args->structSize != sizeof(OrbisNpWebApiIntInitializeArgs)) {
        return kErrInvalidArgument;
    }
    // Only this path forwards a caller-supplied name; the other three pass nullptr.
    return Initialize(args->libHttpCtxId, args->poolSize, args->name, 2);
}

s32 sceNpWebApiTerminate(s32 libCtxId) {
    LOG_INFO(kLog, "called libCtxId = {:#x}", libCtxId);
    // The count falls only when terminateContext returns exactly 0. fetch_sub returns the old
    // value, so an old value of 1 means this was the last context and the next Initialize reruns
    // initializeLibrary.
    const s32 result = terminateContext(libCtxId);
    if (result == 0 && g_active_library_contexts.fetch_sub(1) - 1 == 0) {
        g_is_initialized.store(false);
    }
    return result;
}

void sceNpWebApiCheckTimeout() {
    LOG_TRACE(kLog, "called");
    // Before the first Initialize, or after the last successful Terminate, timeouts are not
    // checked at all.
    if (g_is_initialized.load()) {
        checkTimeout();
    }
}

s32 sceNpWebApiCreateContext(s32 libCtxId, const OrbisNpOnlineId* onlineId) {
    // IDs above 0x7fff are refused with the context error before the null check, so a bad ID with
    // a null onlineId still reports kErrInvalidLibContextId.
    if (libCtxId > 0x7fff) {
        return kErrInvalidLibContextId;
    }
    if (onlineId == nullptr) {
        return kErrInvalidArgument;
    }
    return createUserContextWithOnlineId(libCtxId, onlineId);
}

s32 sceNpWebApiCreateContextA(s32 libCtxId, s32 userId) {
    if (libCtxId > 0x7fff) {
        return kErrInvalidLibContextId;
    }
    // -1 is the only user ID refused here; other values go to createUserContext unchanged.
    if (userId == -1) {
        return kErrInvalidArgument;
    }
    return createUserContext(libCtxId, userId);
}

s32 sceNpWebApiDeleteContext(s32 titleUserCtxId) {
    LOG_INFO(kLog, "called titleUserCtxId = {:#x}", titleUserCtxId);
    return deleteUserContext(titleUserCtxId);
}

s32 sceNpWebApiRegisterNotificationCallback(s32 titleUserCtxId,
                                            OrbisNpWebApiNotificationCallback cbFunc,
                                            void* userArg) {
    // Checked before logging, so a rejected registration leaves no log line.
    if (cbFunc == nullptr) {
        return kErrInvalidArgument;
    }
    LOG_INFO(kLog, "called titleUserCtxId = {:#x}, cbFunc = {}, userArg = {}", titleUserCtxId,
             reinterpret_cast<const void*>(cbFunc), userArg);
    return registerNotificationCallback(titleUserCtxId, cbFunc, userArg);
}

s32 sceNpWebApiUnregisterNotificationCallback(s32 titleUserCtxId) {
    LOG_INFO(kLog, "called titleUserCtxId = {:#x}", titleUserCtxId);
    return unregisterNotificationCallback(titleUserCtxId);
}

// No check or log here; the ID goes to createHandle unchanged.
s32 sceNpWebApiCreateHandle(s32 libCtxId) {
    return createHandle(libCtxId);
}

s32 sceNpWebApiDeleteHandle(s32 libCtxId, s32 handleId) {
    LOG_INFO(kLog, "called libCtxId = {:#x}, handleId = {:#x}", libCtxId, handleId);
    return deleteHandle(libCtxId, handleId);
}

s32 sceNpWebApiAbortHandle(s32 libCtxId, s32 handleId) {
    LOG_INFO(kLog, "called libCtxId = {:#x}, handleId = {:#x}", libCtxId, handleId);
    return abortHandle(libCtxId, handleId);
}

s32 sceNpWebApiSetHandleTimeout(s32 libCtxId, s32 handleId, u32 timeout) {
    LOG_INFO(kLog, "called libCtxId = {:#x}, handleId = {:#x}, timeout = {}", libCtxId, handleId,
             timeout);
    return setHandleTimeout(libCtxId, handleId, timeout);
}

s32 sceNpWebApiGetErrorCode() {
    // Logged as unsigned hex, so a negative error code shows its full bit pattern instead of a
    // minus sign.
    const s32 code = getLastWebApiError();
    LOG_INFO(kLog, "called -> {:#x}", static_cast<u32>(code));
    return code;
}

s32 sceNpWebApiUtilityParseNpId(const char* pJsonNpId, OrbisNpId* pNpId) {
    // Only the input text is required. A null pNpId still decodes, logs the result and returns 0.
    if (pJsonNpId == nullptr) {
        return kErrNpInvalidArgument;
    }
    std::string decoded;
    // bits holds the undecoded tail and pending counts its valid low bits. Each Base64 character
    // adds 6 bits, and each time 8 or more are pending, one byte is emitted from the top of them.
    u32 bits = 0;
    int pending = 0;
    // Stops at the first '=' padding or at the terminator. Characters outside the Base64 alphabet,
    // such as whitespace or newlines, are skipped rather than rejected, and leftover bits under 8
    // are dropped.
    for (const char* p = pJsonNpId; *p != '\0' && *p != '='; ++p) {
        const char c = *p;
        int value;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else {
            continue;
        }
        // 16 bits are enough because at most 7 bits stay pending before 6 more are added. Worked
        // example: "QUJD" gives values 16, 20, 9, 3. After U, bits is 1044 with 12 pending, which
        // emits (1044>>4)&0xFF = 65 'A'. J then emits 66 'B' and D emits 67 'C', leaving 0
        // pending.
        bits = ((bits << 6) | static_cast<u32>(value)) & 0xFFFFu;
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            decoded.push_back(static_cast<char>((bits >> pending) & 0xFF));
        }
    }
    // Without an '@', the whole decoded text is the handle and the option stays empty.
    std::string handle = decoded;
    std::string option;
    if (const std::size_t at = decoded.find('@'); at != std::string::npos) {
        handle = decoded.substr(0, at);
        for (const char c : decoded.substr(at + 1)) {
            if (c != '.' && c != '/') {
                option.push_back(c);
            }
        }
    }
    if (pNpId != nullptr) {
        // Zeroing first leaves every byte after a short value at zero. At most 16 handle bytes and
        // 8 option bytes are copied, so longer values are cut off.
        std::memset(pNpId, 0, sizeof(*pNpId));
        std::memcpy(pNpId->handle.data, handle.data(), std::min<std::size_t>(handle.size(), 16));
        std::memcpy(pNpId->opt, option.data(), std::min<std::size_t>(option.size(), 8));
        // reserved[0] is set to 1 on every filled result, whatever was decoded.
        pNpId->reserved[0] = 1;
    }
    LOG_INFO(kLog, "handle = '{}', option = '{}'", handle, option);
    return 0;
}

// ---- requests ----

s32 sceNpWebApiCreateRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath,
                             OrbisNpWebApiHttpMethod method,
                             const OrbisNpWebApiContentParameter* pContentParameter,
                             s64* pRequestId) {
    // The order of checks fixes which error a caller sees: missing group or path first, then a
    // body length without a type, then a gated method. Nothing is logged for a rejected call.
    if (pApiGroup == nullptr || pPath == nullptr) {
        return kErrInvalidArgument;
    }
    if (ContentParameterLacksType(pContentParameter)) {
        return kErrInvalidContentParameter;
    }
    if (MethodGated(method)) {
        return kErrInvalidArgument;
    }
    LOG_INFO(kLog,
             "called titleUserCtxId = {:#x}, pApiGroup = '{}', pPath = '{}', method = {}, "
             "pContentParameter = {}, pRequestId = {}",
             titleUserCtxId, pApiGroup, pPath, static_cast<s32>(method), Ptr(pContentParameter),
             Ptr(pRequestId));
    // No internal extra arguments and a false multipart flag; the multipart export passes true.
    return createRequest(titleUserCtxId, pApiGroup, pPath, method, pContentParameter, nullptr,
                         pRequestId, false);
}

s32 sceNpWebApiIntCreateRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath,
                                OrbisNpWebApiHttpMethod method,
                                const OrbisNpWebApiContentParameter* pContentParameter,
                                const OrbisNpWebApiIntCreateRequestExtraArgs* pInternalArgs,
                                s64* pRequestId) {
    LOG_INFO(kLog, "called");
    // Unlike the public export, method values 5 and above are refused for every SDK version, and 4
    // is always allowed.
    if (pApiGroup == nullptr || pPath == nullptr || static_cast<s32>(method) >= 5) {
        return kErrInvalidArgument;
    }
    if (ContentParameterLacksType(pContentParameter)) {
        return kErrInvalidContentParameter;
    }
    LOG_INFO(kLog,
             "called titleUserCtxId = {:#x}, pApiGroup = '{}', pPath = '{}', method = {}, "
             "pContentParameter = {}, pInternalArgs = {}, pRequestId = {}",
             titleUserCtxId, pApiGroup, pPath, static_cast<s32>(method), Ptr(pContentParameter),
             Ptr(pInternalArgs), Ptr(pRequestId));
    return createRequest(titleUserCtxId, pApiGroup, pPath, method, pContentParameter, pInternalArgs,
                         pRequestId, false);
}

s32 sceNpWebApiCreateMultipartRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath,
                                      OrbisNpWebApiHttpMethod method, s64* pRequestId) {
    // Multipart requests take no content parameter, so only the group, the path and the SDK-gated
    // method are checked.
    if (pApiGroup == nullptr || pPath == nullptr || MethodGated(method)) {
        return kErrInvalidArgument;
    }
    LOG_INFO(kLog,
             "called titleUserCtxId = {:#x}, pApiGroup = '{}', pPath = '{}', method = {}, "
             "pRequestId = {}",
             titleUserCtxId, pApiGroup, pPath, static_cast<s32>(method), Ptr(pRequestId));
    return createRequest(titleUserCtxId, pApiGroup, pPath, method, nullptr, nullptr, pRequestId,
                         true);
}

s32 sceNpWebApiDeleteRequest(s64 requestId) {
    LOG_INFO(kLog, "called requestId = {:#x}", static_cast<u64>(requestId));
    return deleteRequest(requestId);
}

s32 sceNpWebApiAbortRequest(s64 requestId) {
    LOG_INFO(kLog, "called requestId = {:#x}", static_cast<u64>(requestId));
    return abortRequest(requestId);
}

s32 sceNpWebApiSetRequestTimeout(s64 requestId, u32 timeout) {
    LOG_INFO(kLog, "called requestId = {:#x}, timeout = {}", static_cast<u64>(requestId), timeout);
    return setRequestTimeout(requestId, timeout);
}

s32 sceNpWebApiAddHttpRequestHeader(s64 requestId, const char* pFieldName, const char* pValue) {
    // Logging happens before the null check, which is why the name goes through Text and the value
    // through ShownValue.
    LOG_INFO(kLog, "called requestId = {:#x}, pFieldName = '{}', pValue = '{}'",
             static_cast<u64>(requestId), Text(pFieldName), ShownValue(pFieldName, pValue));
    if (pFieldName == nullptr || pValue == nullptr) {
        return kErrInvalidArgument;
    }
    return addHttpRequestHeaderInternal(requestId, pFieldName, pValue);
}

s32 sceNpWebApiAddMultipartPart(s64 requestId, const OrbisNpWebApiMultipartPartParameter* pParam,
                                s32* pIndex) {
    // pParam may be null here. The counts are then logged as 0, and the pointer is passed to
    // addMultipartPart as it is.
    LOG_INFO(kLog, "called requestId = {:#x}, headerNum = {}, contentLength = {}",
             static_cast<u64>(requestId), pParam != nullptr ? pParam->headerNum : 0,
             pParam != nullptr ? pParam->contentLength : 0);
    return addMultipartPart(requestId, pParam, pIndex);
}

s32 sceNpWebApiSetMultipartContentType(s64 requestId, const char* pTypeName,
                                       const char* pBoundary) {
    LOG_INFO(kLog, "called requestId = {:#x}, pTypeName = '{}', pBoundary = '{}'",
             static_cast<u64>(requestId), Text(pTypeName), Text(pBoundary));
    return setMultipartContentType(requestId, pTypeName, pBoundary);
}

s32 sceNpWebApiSendRequest(s64 requestId, const void* pData, u64 dataSize) {
    LOG_INFO(kLog, "called requestId = {:#x}, pData = {}, dataSize = {}",
             static_cast<u64>(requestId), pData, dataSize);
    // The plain send uses part index 0, flag 0 and no option; the Send...2 exports pass flag 1
    // with the caller's option.
    return sendRequest(requestId, 0, pData, dataSize, 0, nullptr);
}

s32 sceNpWebApiSendRequest2(s64 requestId, const void* pData, u64 dataSize,
                            OrbisNpWebApiResponseInformationOption* pRespInfoOption) {
    LOG_INFO(kLog, "called requestId = {:#x}, pData = {}, dataSize = {}, pRespInfoOption = {}",
             static_cast<u64>(requestId), pData, dataSize, Ptr(pRespInfoOption));
    return sendRequest(requestId, 0, pData, dataSize, 1, pRespInfoOption);
}

s32 sceNpWebApiSendMultipartRequest(s64 requestId, s32 partIndex, const void* pData, u64 dataSize) {
    // Parts are numbered from 1 and must carry data, so index 0, a null buffer or a zero size is
    // refused before logging.
    if (partIndex <= 0 || pData == nullptr || dataSize == 0) {
        return kErrInvalidArgument;
    }
    LOG_INFO(kLog, "called requestId = {:#x}, partIndex = {}, pData = {}, dataSize = {}",
             static_cast<u64>(requestId), partIndex, pData, dataSize);
    return sendRequest(requestId, partIndex, pData, dataSize, 0, nullptr);
}

s32 sceNpWebApiSendMultipartRequest2(s64 requestId, s32 partIndex, const void* pData, u64 dataSize,
                                     OrbisNpWebApiResponseInformationOption* pRespInfoOption) {
    if (partIndex <= 0 || pData == nullptr || dataSize == 0) {
        return kErrInvalidArgument;
    }
    LOG_INFO(kLog,
             "called requestId = {:#x}, partIndex = {}, pData = {}, dataSize = {}, "
             "pRespInfoOption = {}",
             static_cast<u64>(requestId), partIndex, pData, dataSize, Ptr(pRespInfoOption));
    return sendRequest(requestId, partIndex, pData, dataSize, 1, pRespInfoOption);
}

s32 sceNpWebApiReadData(s64 requestId, void* pData, u64 size) {
    LOG_INFO(kLog, "called requestId = {:#x}, pData = {}, size = {}", static_cast<u64>(requestId),
             pData, size);
    // The buffer and size are checked after logging, so refused reads still appear in the log.
    if (pData == nullptr || size == 0) {
        return kErrInvalidArgument;
    }
    return readDataInternal(requestId, pData, size);
}

s32 sceNpWebApiGetHttpStatusCode(s64 requestId, s32* pStatusCode) {
    LOG_INFO(kLog, "called requestId = {:#x}", static_cast<u64>(requestId));
    // Titles compiled below 0x1000001 may pass a null pStatusCode, which getHttpStatusCodeInternal
    // then receives as it is.
    if (getCompiledSdkVersion() >= 0x1000001 && pStatusCode == nullptr) {
        return kErrInvalidArgument;
    }
    return getHttpStatusCodeInternal(requestId, pStatusCode);
}

s32 sceNpWebApiGetHttpResponseHeaderValue(s64 requestId, const char* pFieldName, char* pValue,
                                          u64 valueSize) {
    LOG_INFO(kLog, "called requestId = {:#x}, pFieldName = '{}', valueSize = {}",
             static_cast<u64>(requestId), Text(pFieldName), valueSize);
    if (pFieldName == nullptr || pValue == nullptr || valueSize == 0) {
        return kErrInvalidArgument;
    }
    // Value lookup: a buffer and its size, with no length pointer. The Length export below calls
    // the same function with those roles swapped.
    return getHttpResponseHeaderValueInternal(requestId, pFieldName, pValue, valueSize, nullptr);
}

s32 sceNpWebApiGetHttpResponseHeaderValueLength(s64 requestId, const char* pFieldName,
                                                u64* pValueLength) {
    LOG_INFO(kLog, "called requestId = {:#x}, pFieldName = '{}'", static_cast<u64>(requestId),
             Text(pFieldName));
    if (pFieldName == nullptr || pValueLength == nullptr) {
        return kErrInvalidArgument;
    }
    // Length lookup: no buffer, size 0, and only the length pointer.
    return getHttpResponseHeaderValueInternal(requestId, pFieldName, nullptr, 0, pValueLength);
}

// ---- push events ----

s32 sceNpWebApiCreatePushEventFilter(s32 libCtxId,
                                     const OrbisNpWebApiPushEventFilterParameter* pFilterParam,
                                     u64 filterParamNum) {
    // Checked before the warning-level log, so only accepted filter creations are logged.
    if (pFilterParam == nullptr || filterParamNum == 0) {
        return kErrInvalidArgument;
    }
    LOG_WARNING(kLog, "called, libCtxId = {:#x}", libCtxId);
    return createPushEventFilter(libCtxId, pFilterParam, filterParamNum);
}

s32 sceNpWebApiCreateServicePushEventFilter(
    s32 libCtxId, s32 handleId, const char* pNpServiceName, u32 npServiceLabel,
    const OrbisNpWebApiServicePushEventFilterParameter* pFilterParam, u64 filterParamNum) {
    if (pNpServiceName == nullptr || pFilterParam == nullptr || filterParamNum == 0) {
        return kErrInvalidArgument;
    }
    // From compiled SDK version 0x2000000, the service label must not be kNoServiceLabel; older
    // titles may pass it.
    if (getCompiledSdkVersion() >= 0x2000000 && npServiceLabel == kNoServiceLabel) {
        return kErrInvalidArgument;
    }
    LOG_WARNING(kLog,
                "called, libCtxId = {:#x}, handleId = {:#x}, pNpServiceName = '{}', "
                "npServiceLabel = {:#x}",
                libCtxId, handleId, pNpServiceName, npServiceLabel);
    return createServicePushEventFilter(libCtxId, handleId, pNpServiceName, npServiceLabel,
                                        pFilterParam, filterParamNum);
}

s32 sceNpWebApiIntCreateServicePushEventFilter(
    s32 libCtxId, s32 handleId, const char* pNpServiceName, u32 npServiceLabel,
    const OrbisNpWebApiServicePushEventFilterParameter* pFilterParam, u64 filterParamNum) {
    // Internal variant: the service name may be null and any label is accepted. Only the filter
    // array and its count are checked.
    if (pFilterParam == nullptr || filterParamNum == 0) {
        return kErrInvalidArgument;
    }
    LOG_WARNING(kLog,
                "called, libCtxId = {:#x}, handleId = {:#x}, pNpServiceName = '{}', "
                "npServiceLabel = {:#x}",
                libCtxId, handleId, Text(pNpServiceName), npServiceLabel);
    return createServicePushEventFilter(libCtxId, handleId, pNpServiceName, npServiceLabel,
                                        pFilterParam, filterParamNum);
}

s32 sceNpWebApiCreateExtdPushEventFilter(
    s32 libCtxId, s32 handleId, const char* pNpServiceName, u32 npServiceLabel,
    const OrbisNpWebApiExtdPushEventFilterParameter* pFilterParam, u64 filterParamNum) {
    // A service name requires a label other than kNoServiceLabel, but a null name is allowed with
    // any label. For example, a null name with kNoServiceLabel passes.
    if ((pNpServiceName != nullptr && npServiceLabel == kNoServiceLabel) ||
        pFilterParam == nullptr || filterParamNum == 0) {
        return kErrInvalidArgument;
    }
    LOG_INFO(kLog,
             "called libCtxId = {:#x}, handleId = {:#x}, pNpServiceName = '{}', "
             "npServiceLabel = {:#x}, filterParamNum = {}",
             libCtxId, handleId, Text(pNpServiceName), npServiceLabel, filterParamNum);
    return createExtendedPushEventFilter(libCtxId, handleId, pNpServiceName, npServiceLabel,
                                         pFilterParam, filterParamNum, false);
}

s32 sceNpWebApiIntCreateCtxIndExtdPushEventFilter(
    s32 libCtxId, s32 handleId, const OrbisNpWebApiExtdPushEventFilterParameter* pFilterParam,
    u64 filterParamNum) {
    if (pFilterParam == nullptr || filterParamNum == 0) {
        return kErrInvalidArgument;
    }
    LOG_INFO(kLog, "called libCtxId = {:#x}, handleId = {:#x}, filterParamNum = {}", libCtxId,
             handleId, filterParamNum);
    // Context-independent filter: no service name, kNoServiceLabel, and the trailing flag true,
    // where the public Extd export passes false.
    return createExtendedPushEventFilter(libCtxId, handleId, nullptr, kNoServiceLabel, pFilterParam,
                                         filterParamNum, true);
}

s32 sceNpWebApiDeletePushEventFilter(s32 libCtxId, s32 filterId) {
    LOG_INFO(kLog, "called libCtxId = {:#x}, filterId = {:#x}", libCtxId, filterId);
    return deletePushEventFilter(libCtxId, filterId);
}

s32 sceNpWebApiDeleteServicePushEventFilter(s32 libCtxId, s32 filterId) {
    LOG_INFO(kLog, "called libCtxId = {:#x}, filterId = {:#x}", libCtxId, filterId);
    return deleteServicePushEventFilter(libCtxId, filterId);
}

s32 sceNpWebApiDeleteExtdPushEventFilter(s32 libCtxId, s32 filterId) {
    LOG_INFO(kLog, "called libCtxId = {:#x}, filterId = {:#x}", libCtxId, filterId);
    return deleteExtendedPushEventFilter(libCtxId, filterId);
}

s32 sceNpWebApiRegisterPushEventCallback(s32 titleUserCtxId, s32 filterId,
                                         OrbisNpWebApiPushEventCallback cbFunc, void* pUserArg) {
    // A null callback is refused only for titles compiled at 0x1000000 or later.
    if (getCompiledSdkVersion() >= 0x1000000 && cbFunc == nullptr) {
        return kErrInvalidArgument;
    }
    LOG_INFO(kLog, "called titleUserCtxId = {:#x}, filterId = {:#x}, cbFunc = {}, pUserArg = {}",
             titleUserCtxId, filterId, reinterpret_cast<const void*>(cbFunc), pUserArg);
    return registerPushEventCallback(titleUserCtxId, filterId, cbFunc, pUserArg);
}

s32 sceNpWebApiRegisterServicePushEventCallback(s32 titleUserCtxId, s32 filterId,
                                                OrbisNpWebApiServicePushEventCallback cbFunc,
                                                void* pUserArg) {
    if (getCompiledSdkVersion() >= 0x1000000 && cbFunc == nullptr) {
        return kErrInvalidArgument;
    }
    LOG_INFO(kLog, "called titleUserCtxId = {:#x}, filterId = {:#x}, cbFunc = {}, pUserArg = {}",
             titleUserCtxId, filterId, reinterpret_cast<const void*>(cbFunc), pUserArg);
    // registerServicePushEventCallback has three callback slots. This export fills the first, the
    // Int export the second and the IntA export the third, leaving the other two null.
    return registerServicePushEventCallback(titleUserCtxId, filterId, cbFunc, nullptr, nullptr,
                                            pUserArg);
}

s32 sceNpWebApiIntRegisterServicePushEventCallback(s32 titleUserCtxId, s32 filterId, void* cbFunc,
                                                   void* pUserArg) {
    if (cbFunc == nullptr) {
        return kErrInvalidArgument;
    }
    LOG_INFO(kLog, "called titleUserCtxId = {:#x}, filterId = {:#x}, cbFunc = {}, pUserArg = {}",
             titleUserCtxId, filterId, cbFunc, pUserArg);
    return registerServicePushEventCallback(titleUserCtxId, filterId, nullptr, cbFunc, nullptr,
                                            pUserArg);
}

s32 sceNpWebApiIntRegisterServicePushEventCallbackA(s32 titleUserCtxId, s32 filterId, void* cbFunc,
                                                    void* pUserArg) {
    if (cbFunc == nullptr) {
        return kErrInvalidArgument;
    }
    LOG_INFO(kLog, "called titleUserCtxId = {:#x}, filterId = {:#x}, cbFunc = {}, pUserArg = {}",
             titleUserCtxId, filterId, cbFunc, pUserArg);
    return registerServicePushEventCallback(titleUserCtxId, filterId, nullptr, nullptr, cbFunc,
                                            pUserArg);
}

s32 sceNpWebApiRegisterExtdPushEventCallback(s32 titleUserCtxId, s32 filterId,
                                             OrbisNpWebApiExtdPushEventCallback cbFunc,
                                             void* pUserArg) {
    // A null callback is refused for every SDK version, unlike the plain and service
    // registrations.
    if (cbFunc == nullptr) {
        return kErrInvalidArgument;
    }
    LOG_INFO(kLog, "called titleUserCtxId = {:#x}, filterId = {:#x}, cbFunc = {}, pUserArg = {}",
             titleUserCtxId, filterId, reinterpret_cast<const void*>(cbFunc), pUserArg);
    // The plain Extd export goes through registerExtdPushEventCallback with a null second
    // callback; the A export calls registerExtdPushEventCallbackA instead.
    return registerExtdPushEventCallback(titleUserCtxId, filterId, cbFunc, nullptr, pUserArg);
}

s32 sceNpWebApiRegisterExtdPushEventCallbackA(s32 titleUserCtxId, s32 filterId,
                                              OrbisNpWebApiExtdPushEventCallback cbFunc,
                                              void* pUserArg) {
    if (cbFunc == nullptr) {
        return kErrInvalidArgument;
    }
    LOG_INFO(kLog, "called titleUserCtxId = {:#x}, filterId = {:#x}, cbFunc = {}, pUserArg = {}",
             titleUserCtxId, filterId, reinterpret_cast<const void*>(cbFunc), pUserArg);
    return registerExtdPushEventCallbackA(titleUserCtxId, filterId, cbFunc, pUserArg);
}

s32 sceNpWebApiUnregisterPushEventCallback(s32 titleUserCtxId, s32 callbackId) {
    LOG_INFO(kLog, "called titleUserCtxId = {:#x}, callbackId = {:#x}", titleUserCtxId, callbackId);
    return unregisterPushEventCallback(titleUserCtxId, callbackId);
}

s32 sceNpWebApiUnregisterServicePushEventCallback(s32 titleUserCtxId, s32 callbackId) {
    LOG_INFO(kLog, "called titleUserCtxId = {:#x}, callbackId = {:#x}", titleUserCtxId, callbackId);
    return unregisterServicePushEventCallback(titleUserCtxId, callbackId);
}

s32 sceNpWebApiUnregisterExtdPushEventCallback(s32 titleUserCtxId, s32 callbackId) {
    LOG_INFO(kLog, "called titleUserCtxId = {:#x}, callbackId = {:#x}", titleUserCtxId, callbackId);
    return unregisterExtdPushEventCallback(titleUserCtxId, callbackId);
}

// ---- named exports without behaviour ----

s32 sceNpWebApiClearAllUnusedConnection(s32 userCtxId, bool bRemainKeepAliveConnection) {
    // These named exports only log at error level and report success with 0. Output pointers such
    // as pStats are left unwritten.
    LOG_ERROR(kLog, "called (STUBBED), userCtxId = {:#x}, bRemainKeepAliveConnection = {}",
              userCtxId, bRemainKeepAliveConnection);
    return 0;
}

s32 sceNpWebApiClearUnusedConnection(s32 userCtxId, const char* pApiGroup,
                                     bool bRemainKeepAliveConnection) {
    LOG_ERROR(kLog,
              "called (STUBBED), userCtxId = {:#x}, pApiGroup = '{}', "
              "bRemainKeepAliveConnection = {}",
              userCtxId, Text(pApiGroup), bRemainKeepAliveConnection);
    return 0;
}

s32 sceNpWebApiGetConnectionStats(s32 userCtxId, const char* pApiGroup, void* pStats) {
    LOG_ERROR(kLog, "called (STUBBED), userCtxId = {:#x}, pApiGroup = '{}', pStats = {}", userCtxId,
              Text(pApiGroup), pStats);
    return 0;
}

s32 sceNpWebApiGetMemoryPoolStats(s32 libCtxId, void* pCurrentStat) {
    LOG_ERROR(kLog, "called (STUBBED), libCtxId = {:#x}, pCurrentStat = {}", libCtxId,
              pCurrentStat);
    return 0;
}

s32 sceNpWebApiSetMaxConnection(s32 libCtxId, s32 maxConnection) {
    LOG_ERROR(kLog, "called (STUBBED), libCtxId = {:#x}, maxConnection = {}", libCtxId,
              maxConnection);
    return 0;
}

// ---- registration ----

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // The hook runs DrainPushEvents whenever NpManager calls the callbacks registered under
    // "npwebapi_push", which is how push events reach the game's callbacks.
    NpManager::RegisterNpCallback("npwebapi_push", [] { DrainPushEvents(); });
// First pass: stubs expand to nothing, and each export whose compat flag is set is also added
// under the "libSceNpWebApiCompat" library name.
#define NP_WEBAPI_STUB(name, nid)
#define NP_WEBAPI_EXPORT(name, nid, compat)                                                        \
    if (compat) {                                                                                  \
        sym->AddSymbol(nid, "libSceNpWebApiCompat", "libSceNpWebApi", 0,                           \
                       reinterpret_cast<const void*>(&name));                                      \
    }
#include "core/libraries/np/np_web_api/np_web_api_exports.inc"
#undef NP_WEBAPI_EXPORT
// Second pass: each NP_WEBAPI_EXPORT entry is added under "libSceNpWebApi", whether or not it is
// compat.
#define NP_WEBAPI_EXPORT(name, nid, compat)                                                        \
    sym->AddSymbol(nid, "libSceNpWebApi", "libSceNpWebApi", 0,                                     \
                   reinterpret_cast<const void*>(&name));
#include "core/libraries/np/np_web_api/np_web_api_exports.inc"
#undef NP_WEBAPI_EXPORT
#undef NP_WEBAPI_STUB
// Third pass: only the NP_WEBAPI_STUB entries, whose bodies were generated at the top of this
// file, are added under "libSceNpWebApi".
#define NP_WEBAPI_EXPORT(name, nid, compat)
#define NP_WEBAPI_STUB(name, nid)                                                                  \
    sym->AddSymbol(nid, "libSceNpWebApi", "libSceNpWebApi", 0,                                     \
                   reinterpret_cast<const void*>(&name));
#include "core/libraries/np/np_web_api/np_web_api_exports.inc"
#undef NP_WEBAPI_EXPORT
#undef NP_WEBAPI_STUB
}

void ResetLibraryForTests(u32 sdk_version) {
    // The internal reset runs first. Clearing the flag and the count afterwards makes the next
    // Initialize call initializeLibrary again, as on a fresh start.
    ResetForTests(sdk_version);
    g_is_initialized.store(false);
    g_active_library_contexts.store(0);
}

} // namespace Libraries::Np::NpWebApi
