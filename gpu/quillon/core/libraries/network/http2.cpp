/*
 * Serves the HTTP/2 entry points through the HTTP library. Most calls pass their arguments to the
 * matching Http call and return its result, and Checked logs any negative result. Creating a
 * request by URL makes both a connection and a request, then records the request-to-connection
 * pair in a locked map; deleting a request reads that map to delete the connection as well. One
 * include of export entries is expanded three times with different macros: to define zero-argument
 * stubs, to count entries, and to register every entry with the symbol resolver.
 */
#include <iterator>
#include <map>
#include <mutex>

#include "common/log.h"
#include "core/libraries/network/http.h"
#include "core/libraries/network/http2.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Http2 {

namespace {
std::mutex g_map_lock;
// Heap-allocated and never deleted, so the map still exists if a call arrives while static objects
// are being destroyed at exit. Keys are request ids and values are the connection each request was
// made on; g_map_lock guards every access.
std::map<s32, s32>& RequestsToConnections() {
    static auto* const map = new std::map<s32, s32>();
    return *map;
}

// Logs a negative result as an unsigned hex code and returns it unchanged, so wrapping an Http
// call never alters what the caller gets back; for example, -2 is logged as 0xfffffffe. message is
// a runtime string, hence fmt::runtime, and it needs exactly one {} for the code.
s32 Checked(s32 result, const char* message) {
    if (result < 0) {
        LOG_ERROR("Lib.Http2", fmt::runtime(message), static_cast<u32>(result));
    }
    return result;
}
} // namespace

s32 sceHttp2Init(int libnetMemId, int libsslCtxId, u64 poolSize, int maxConcurrentRequest) {
    LOG_ERROR("Lib.Http2", "(DUMMY) called");
    return Checked(Http::sceHttpInit(libnetMemId, libsslCtxId, poolSize),
                   "Failed to init HTTP context, error = {:#x}");
}

s32 sceHttp2CreateTemplate(int libhttpCtxId, const char* userAgent, int httpVer,
                           int isAutoProxyConf) {
    LOG_ERROR("Lib.Http2", "(STUBBED) called");
    return Checked(Http::sceHttpCreateTemplate(libhttpCtxId, userAgent, httpVer, isAutoProxyConf),
                   "Failed to create HTTP template, error = {:#x}");
}

s32 sceHttp2DeleteTemplate(int tmplId) {
    LOG_ERROR("Lib.Http2", "(STUBBED) called");
    return Checked(Http::sceHttpDeleteTemplate(tmplId),
                   "Failed to delete HTTP template, error = {:#x}");
}

s32 sceHttp2AddRequestHeader(int id, const char* name, const char* value, u32 mode) {
    LOG_ERROR("Lib.Http2", "(STUBBED) called");
    return Checked(Http::sceHttpAddRequestHeader(id, name, value, static_cast<s32>(mode)),
                   "Failed to add HTTP response header, error = {:#x}");
}

s32 sceHttp2SetRequestContentLength(int id, u64 contentLength) {
    LOG_ERROR("Lib.Http2", "(STUBBED) called");
    return Checked(Http::sceHttpSetRequestContentLength(id, contentLength),
                   "Failed to set HTTP request content length, error = {:#x}");
}

s32 sceHttp2SendRequest(int reqId, const void* postData, u64 size) {
    LOG_ERROR("Lib.Http2", "(STUBBED) called");
    return Checked(Http::sceHttpSendRequest(reqId, postData, size),
                   "Failed to send HTTP request, error = {:#x}");
}

s32 sceHttp2ReadData(int reqId, void* data, u64 size) {
    LOG_ERROR("Lib.Http2", "(STUBBED) called");
    return Checked(Http::sceHttpReadData(reqId, data, size),
                   "Failed to read HTTP data, error = {:#x}");
}

s32 sceHttp2GetStatusCode(int reqId, int* statusCode) {
    LOG_ERROR("Lib.Http2", "(STUBBED) called");
    return Checked(Http::sceHttpGetStatusCode(reqId, statusCode),
                   "Failed to get HTTP status code, error = {:#x}");
}

s32 sceHttp2GetAllResponseHeaders(int reqId, char** header, u64* headerSize) {
    LOG_ERROR("Lib.Http2", "(STUBBED) called");
    return Checked(Http::sceHttpGetAllResponseHeaders(reqId, header, headerSize),
                   "Failed to get HTTP response headers, error = {:#x}");
}

s32 sceHttp2AbortRequest(int reqId) {
    LOG_ERROR("Lib.Http2", "(STUBBED) called");
    return Checked(Http::sceHttpAbortRequest(reqId),
                   "Failed to get abort HTTP request, error = {:#x}");
}

s32 sceHttp2CreateRequestWithURL(int tmplId, const char* method, const char* url,
                                 u64 contentLength) {
    LOG_ERROR("Lib.Http2", "(STUBBED) called");
    // The connection is built from the same URL as the request, so each request made here gets a
    // connection of its own.
    const s32 conn = Http::sceHttpCreateConnectionWithURL(tmplId, url, true);
    if (conn < 0) {
        LOG_ERROR("Lib.Http2", "Failed to create HTTP connection, error = {:#x}",
                  static_cast<u32>(conn));
        return conn;
    }
    const s32 req = Http::sceHttpCreateRequestWithURL2(conn, method, url, contentLength);
    if (req < 0) {
        LOG_ERROR("Lib.Http2", "Failed to create HTTP request, error = {:#x}",
                  static_cast<u32>(req));
        // Nothing else refers to the new connection, and it was never recorded, so it is deleted
        // here before the error is returned.
        Http::sceHttpDeleteConnection(conn);
        return req;
    }
    // Recorded only after both ids came back non-negative, so every pair in the map holds two
    // successfully created ids.
    std::lock_guard guard(g_map_lock);
    RequestsToConnections()[req] = conn;
    return req;
}

s32 sceHttp2DeleteRequest(int reqId) {
    LOG_ERROR("Lib.Http2", "(STUBBED) called");
    // The request is deleted before its connection; if that fails, the error is returned and the
    // connection is left as it is.
    const s32 r = Http::sceHttpDeleteRequest(reqId);
    if (r < 0) {
        LOG_ERROR("Lib.Http2", "Failed to delete HTTP request, error = {:#x}", static_cast<u32>(r));
        return r;
    }
    s32 conn = 0;
    {
        std::lock_guard guard(g_map_lock);
        if (auto it = RequestsToConnections().find(reqId); it != RequestsToConnections().end()) {
            conn = it->second;
        }
    }
    return Checked(Http::sceHttpDeleteConnection(conn),
                   "Failed to delete HTTP connection, error = {:#x}");
}

s32 sceHttp2SetPreSendCallback(int id, void* callback, void* userArg) {
    LOG_ERROR("Lib.Http2", "(STUBBED) called");
    return 0;
}

// First expansion: export entries produce nothing here, while each stub entry defines a
// parameterless function that logs and returns 0.
#define HTTP2_EXPORT(name, nid)
#define HTTP2_STUB(name, nid)                                                                      \
    s32 name() {                                                                                   \
        LOG_ERROR("Lib.Http2", "(STUBBED) called");                                                \
        return 0;                                                                                  \
    }
#include "core/libraries/network/http2_exports.inc"
#undef HTTP2_EXPORT
#undef HTTP2_STUB

std::size_t Http2ExportCount() {
    std::size_t n = 0;
// Both kinds of entry add one, so n counts every entry in the include.
#define HTTP2_EXPORT(name, nid) ++n;
#define HTTP2_STUB(name, nid) ++n;
#include "core/libraries/network/http2_exports.inc"
#undef HTTP2_EXPORT
#undef HTTP2_STUB
    return n;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
// Stub and export entries register the same way: each function's address goes to the resolver
// under its nid, with library and module both named libSceHttp2.
#define HTTP2_EXPORT(name, nid)                                                                    \
    sym->AddSymbol(nid, "libSceHttp2", "libSceHttp2", 0, reinterpret_cast<const void*>(&name));
#define HTTP2_STUB(name, nid) HTTP2_EXPORT(name, nid)
#include "core/libraries/network/http2_exports.inc"
#undef HTTP2_EXPORT
#undef HTTP2_STUB
}

} // namespace Libraries::Http2
