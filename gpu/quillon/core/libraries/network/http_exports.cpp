// The HTTP library's stubs and its export table.

#include <iterator>

#include "common/log.h"
#include "core/libraries/network/http.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Http {

namespace {
// A null C string never reaches the formatter; it is logged as "(null)" instead.
const char* Show(const char* text) {
    return text != nullptr ? text : "(null)";
}
} // namespace

// Declared ahead of the export list's expansion, so any entry naming one of these has a
// declaration whose address can be taken.
s32 sceHttpsGetSslError(int id, int* errNum, u32* detail);
s32 sceHttpsSetMinSslVersion(int id, int version);
s32 sceHttpsSetSslVersion(int id, int version);
s32 sceHttpsSetSslCallback(int id, void* cbfunc, void* userArg);

// Parameterless stubs: whatever arguments a caller passes are neither read nor logged, and 0 is
// returned.
#define HTTP_STUB0(name)                                                                           \
    s32 name() {                                                                                   \
        LOG_ERROR("Lib.Http", "(STUBBED) called");                                                 \
        return 0;                                                                                  \
    }
HTTP_STUB0(sceHttpAddQuery)
HTTP_STUB0(sceHttpAddRequestHeaderRaw)
HTTP_STUB0(sceHttpAuthCacheExport)
HTTP_STUB0(sceHttpAuthCacheImport)
HTTP_STUB0(sceHttpDbgEnableProfile)
HTTP_STUB0(sceHttpDbgGetConnectionStat)
HTTP_STUB0(sceHttpDbgGetRequestStat)
HTTP_STUB0(sceHttpDbgSetPrintf)
HTTP_STUB0(sceHttpDbgShowConnectionStat)
HTTP_STUB0(sceHttpDbgShowMemoryPoolStat)
HTTP_STUB0(sceHttpDbgShowRequestStat)
HTTP_STUB0(sceHttpDbgShowStat)
HTTP_STUB0(sceHttpGetConnectionStat)
HTTP_STUB0(sceHttpGetEpollId)
HTTP_STUB0(sceHttpGetRegisteredCtxIds)
HTTP_STUB0(sceHttpRequestGetAllHeaders)
HTTP_STUB0(sceHttpSetEpollId)
HTTP_STUB0(sceHttpSetPolicyOption)
HTTP_STUB0(sceHttpSetPriorityOption)
HTTP_STUB0(sceHttpSetSocketCreationCallback)
HTTP_STUB0(sceHttpUriCopy)
#undef HTTP_STUB0

s32 sceHttpAddCookie(int libhttpCtxId, const char* url, const char* cookie, u64 cookieLength) {
    // Only logs and stores no cookie; both strings go through Show, so null pointers can be
    // logged.
    LOG_ERROR("Lib.Http", "(STUBBED) called libhttpCtxId={}, url={}, cookie={}, cookieLength={}",
              libhttpCtxId, Show(url), Show(cookie), cookieLength);
    return 0;
}

s32 sceHttpGetCookie(int libhttpCtxId, const char* url, char* cookie, u64* required, u64 prepared,
                     int isSecure) {
    // cookie and required are output parameters, and neither is written. Both are cast to void* so
    // fmt prints their addresses rather than reading cookie as a string.
    LOG_ERROR("Lib.Http",
              "(STUBBED) called libhttpCtxId={}, url={}, cookie={}, required={}, prepared={}, "
              "isSecure={}",
              libhttpCtxId, Show(url), static_cast<void*>(cookie), static_cast<void*>(required),
              prepared, isSecure);
    return 0;
}

s32 sceHttpCookieExport(int libhttpCtxId, void* buffer, u64 bufferSize, u64* exportSize) {
    // exportSize is cast to void* because fmt prints only void pointers as addresses; buffer
    // already is one. Nothing is written through either.
    LOG_ERROR("Lib.Http",
              "(STUBBED) called libhttpCtxId={}, buffer={}, bufferSize={}, exportSize={}",
              libhttpCtxId, buffer, bufferSize, static_cast<void*>(exportSize));
    return 0;
}

s32 sceHttpCookieImport(int libhttpCtxId, const void* buffer, u64 bufferSize) {
    LOG_ERROR("Lib.Http", "(STUBBED) called libhttpCtxId={}, buffer={}, bufferSize={}",
              libhttpCtxId, buffer, bufferSize);
    return 0;
}

// Stubs that take only a context id, log it, and return 0.
#define HTTP_STUB_CTX(name)                                                                        \
    s32 name(int libhttpCtxId) {                                                                   \
        LOG_ERROR("Lib.Http", "(STUBBED) called libhttpCtxId={}", libhttpCtxId);                   \
        return 0;                                                                                  \
    }
HTTP_STUB_CTX(sceHttpAuthCacheFlush)
HTTP_STUB_CTX(sceHttpCookieFlush)
HTTP_STUB_CTX(sceHttpRedirectCacheFlush)
#undef HTTP_STUB_CTX

s32 sceHttpGetCookieStats(int libhttpCtxId, void* stats) {
    // stats is logged as an address and never written.
    LOG_ERROR("Lib.Http", "(STUBBED) called libhttpCtxId={}, stats={}", libhttpCtxId, stats);
    return 0;
}

s32 sceHttpGetMemoryPoolStats(int libhttpCtxId, void* currentStat) {
    LOG_ERROR("Lib.Http", "(STUBBED) called libhttpCtxId={}, currentStat={}", libhttpCtxId,
              currentStat);
    return 0;
}

// field must be a string literal, because it is joined with its neighbouring literals into one
// format string. For example, HTTP_STUB_CTX_U32(sceHttpSetCookieMaxNum, "num") called with 3 and
// 10 logs "libhttpCtxId=3, num=10".
#define HTTP_STUB_CTX_U32(name, field)                                                             \
    s32 name(int libhttpCtxId, u32 value) {                                                        \
        LOG_ERROR("Lib.Http", "(STUBBED) called libhttpCtxId={}, " field "={}", libhttpCtxId,      \
                  value);                                                                          \
        return 0;                                                                                  \
    }
HTTP_STUB_CTX_U32(sceHttpSetCookieMaxNum, "num")
HTTP_STUB_CTX_U32(sceHttpSetCookieMaxNumPerDomain, "num")
HTTP_STUB_CTX_U32(sceHttpSetCookieMaxSize, "size")
HTTP_STUB_CTX_U32(sceHttpSetCookieTotalMaxSize, "size")
#undef HTTP_STUB_CTX_U32

#define HTTP_STUB_ENABLE(name)                                                                     \
    s32 name(int id, int isEnable) {                                                               \
        LOG_ERROR("Lib.Http", "(STUBBED) called id={}, isEnable={}", id, isEnable);                \
        return 0;                                                                                  \
    }
HTTP_STUB_ENABLE(sceHttpSetAuthEnabled)
HTTP_STUB_ENABLE(sceHttpSetChunkedTransferEnabled)
HTTP_STUB_ENABLE(sceHttpSetCookieEnabled)
HTTP_STUB_ENABLE(sceHttpSetDelayBuildRequestEnabled)
HTTP_STUB_ENABLE(sceHttpSetHttp09Enabled)
HTTP_STUB_ENABLE(sceHttpCacheRedirectedConnectionEnabled)
#undef HTTP_STUB_ENABLE

#define HTTP_STUB_GET_ENABLE(name)                                                                 \
    s32 name(int id, int* isEnable) {                                                              \
        LOG_ERROR("Lib.Http", "(STUBBED) called id={}, isEnable={}", id,                           \
                  static_cast<void*>(isEnable));                                                   \
        return 0;                                                                                  \
    }
HTTP_STUB_GET_ENABLE(sceHttpGetAuthEnabled)
HTTP_STUB_GET_ENABLE(sceHttpGetCookieEnabled)
#undef HTTP_STUB_GET_ENABLE

#define HTTP_STUB_CALLBACK(name)                                                                   \
    s32 name(int id, void* cbfunc, void* userArg) {                                                \
        LOG_ERROR("Lib.Http", "(STUBBED) called id={}, cbfunc={}, userArg={}", id, cbfunc,         \
                  userArg);                                                                        \
        return 0;                                                                                  \
    }
HTTP_STUB_CALLBACK(sceHttpSetAuthInfoCallback)
HTTP_STUB_CALLBACK(sceHttpSetCookieRecvCallback)
HTTP_STUB_CALLBACK(sceHttpSetCookieSendCallback)
HTTP_STUB_CALLBACK(sceHttpSetRedirectCallback)
HTTP_STUB_CALLBACK(sceHttpSetRequestStatusCallback)
#undef HTTP_STUB_CALLBACK

namespace {
// Stringizing turns each entry into a pair: HTTP_EXPORT(sceHttpAddQuery, nid) becomes
// {"sceHttpAddQuery", nid}, and the trailing comma lets the entries follow one another inside the
// initializer.
#define HTTP_EXPORT(name, nid) {#name, nid},
// Sized by the include, so an entry added there grows this table and the registration below
// together.
constexpr HttpExport kExports[] = {
#include "core/libraries/network/http_exports.inc"
};
#undef HTTP_EXPORT
} // namespace

// count must not be null, and it receives the number of entries. The returned pointer refers to a
// static array that lives for the whole program.
const HttpExport* HttpExports(std::size_t* count) {
    *count = std::size(kExports);
    return kExports;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
// Expands the same include as the table, so every entry listed there is also registered in
// libSceHttp under its nid, by function address.
#define HTTP_EXPORT(name, nid)                                                                     \
    sym->AddSymbol(nid, "libSceHttp", "libSceHttp", 0, reinterpret_cast<const void*>(&name));
#include "core/libraries/network/http_exports.inc"
#undef HTTP_EXPORT
}

} // namespace Libraries::Http
