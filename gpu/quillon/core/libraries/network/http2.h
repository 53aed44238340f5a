#pragma once

// The console's HTTP/2 library, served by the HTTP library: ten calls forward, one makes a
// connection and a request from one URL and remembers the pair, the rest are stubs.

#include <cstddef>

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Http2 {

s32 sceHttp2Init(int libnetMemId, int libsslCtxId, u64 poolSize, int maxConcurrentRequest);
s32 sceHttp2CreateTemplate(int libhttpCtxId, const char* userAgent, int httpVer,
                           int isAutoProxyConf);
s32 sceHttp2DeleteTemplate(int tmplId);
s32 sceHttp2CreateRequestWithURL(int tmplId, const char* method, const char* url,
                                 u64 contentLength);
s32 sceHttp2DeleteRequest(int reqId);
s32 sceHttp2AddRequestHeader(int id, const char* name, const char* value, u32 mode);
s32 sceHttp2SetRequestContentLength(int id, u64 contentLength);
s32 sceHttp2SendRequest(int reqId, const void* postData, u64 size);
s32 sceHttp2ReadData(int reqId, void* data, u64 size);
s32 sceHttp2GetStatusCode(int reqId, int* statusCode);
s32 sceHttp2GetAllResponseHeaders(int reqId, char** header, u64* headerSize);
s32 sceHttp2AbortRequest(int reqId);
s32 sceHttp2SetPreSendCallback(int id, void* callback, void* userArg);

/// Registers the 55 exports of "libSceHttp2".
void RegisterLib(Core::Loader::SymbolsResolver* sym);
std::size_t Http2ExportCount();

} // namespace Libraries::Http2
