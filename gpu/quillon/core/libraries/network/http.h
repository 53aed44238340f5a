/*
 * Declares the state and entry points of an emulated HTTP library. A single HttpState, guarded by
 * one mutex, keeps every context, template, connection, request and epoll, each keyed by an
 * integer id. Templates, connections and requests each carry their own HttpSettings and
 * HeaderList, and ResolveSettings reaches any of the three by id. Sending turns a request into a
 * SendRequestPlan that RunRealHttpRequest executes into the request's HttpResponse. The redirect,
 * header-lookup and host-override helpers decide where the plan goes. Completion reaches waiters
 * through a request's done_cv and through an Epoll's event queue.
 */
#pragma once

// The console's HTTP library: library contexts, templates, connections and requests with
// their settings and header lists, real requests performed by a worker thread per sent
// request (cpp-httplib with OpenSSL and zlib), HTTP epolls, non-blocking mode, host
// overrides and the URI and header text functions.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Core::Loader {
// Only pointers to this type appear here, so a forward declaration is enough for RegisterLib.
class SymbolsResolver;
}

namespace Libraries::Ssl {
// The CA list type taken by sceHttpsGetCaList and sceHttpsFreeCaList.
struct OrbisSslCaList {
    void* caCerts;
    int caNum;
};
} // namespace Libraries::Ssl

namespace Libraries::Http {

// ---- result codes ----
constexpr s32 ORBIS_HTTP_ERROR_BEFORE_INIT = static_cast<s32>(0x80431001);
// Every code has its top bit set, so the static_cast to s32 makes each one negative.
constexpr s32 ORBIS_HTTP_ERROR_AFTER_SEND = static_cast<s32>(0x80431021);
constexpr s32 ORBIS_HTTP_ERROR_OUT_OF_MEMORY = static_cast<s32>(0x80431022);
constexpr s32 ORBIS_HTTP_ERROR_NOT_FOUND = static_cast<s32>(0x80431025);
constexpr s32 ORBIS_HTTP_ERROR_UNKNOWN_SCHEME = static_cast<s32>(0x80431061);
constexpr s32 ORBIS_HTTP_ERROR_NETWORK = static_cast<s32>(0x80431063);
constexpr s32 ORBIS_HTTP_ERROR_BEFORE_SEND = static_cast<s32>(0x80431065);
constexpr s32 ORBIS_HTTP_ERROR_AFTER_SEND_ALREADY = static_cast<s32>(0x80431066);
constexpr s32 ORBIS_HTTP_ERROR_TIMEOUT = static_cast<s32>(0x80431068);
constexpr s32 ORBIS_HTTP_ERROR_UNKNOWN_METHOD = static_cast<s32>(0x8043106B);
constexpr s32 ORBIS_HTTP_ERROR_NO_CONTENT_LENGTH = static_cast<s32>(0x80431071);
constexpr s32 ORBIS_HTTP_ERROR_SSL = static_cast<s32>(0x80431075);
constexpr s32 ORBIS_HTTP_ERROR_ABORTED = static_cast<s32>(0x80431080);
constexpr s32 ORBIS_HTTP_ERROR_UNKNOWN = static_cast<s32>(0x80431081);
constexpr s32 ORBIS_HTTP_ERROR_EAGAIN = static_cast<s32>(0x80431082);
constexpr s32 ORBIS_HTTP_ERROR_PROXY = static_cast<s32>(0x80431084);
constexpr s32 ORBIS_HTTP_ERROR_BROKEN = static_cast<s32>(0x80431085);
constexpr s32 ORBIS_HTTP_ERROR_INVALID_ID = static_cast<s32>(0x80431100);
constexpr s32 ORBIS_HTTP_ERROR_INVALID_VALUE = static_cast<s32>(0x804311FE);
constexpr s32 ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND = static_cast<s32>(0x80432025);
constexpr s32 ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE = static_cast<s32>(0x80432060);
constexpr s32 ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE = static_cast<s32>(0x804321FE);
constexpr s32 ORBIS_HTTP_ERROR_INVALID_URL = static_cast<s32>(0x80433060);
constexpr s32 ORBIS_HTTP_ERROR_RESOLVER_ENODNS = static_cast<s32>(0x80436002);
constexpr s32 ORBIS_HTTP_ERROR_RESOLVER_ENOHOST = static_cast<s32>(0x80436007);

constexpr u32 kEventsCompleted = 0x00010003;
constexpr u32 kEventsFailed = 0x00020010;

// ---- records ----

struct HttpSettings {
    // Timeouts are in microseconds, matching the usec parameters of the sceHttpSet*TimeOut
    // setters; they start at zero.
    u32 connect_timeout_us = 0;
    u32 send_timeout_us = 0;
    u32 recv_timeout_us = 0;
    u32 resolve_timeout_us = 0;
    s32 resolve_retry = 0;
    // Held as u64 although sceHttpSetRecvBlockSize takes a u32, so any value the setter passes
    // fits.
    u64 recv_block_size = 0;
    u64 response_header_max = 0;
    // These three start enabled in every new settings record; the library-wide default set by
    // sceHttpSetDefaultAcceptEncodingGZIPEnabled lives separately in HttpState.
    bool auto_redirect = true;
    bool inflate_gzip = true;
    bool accept_encoding_gzip = true;
    // Starting SSL option mask; sceHttpsEnableOption and sceHttpsDisableOption take masks of the
    // same 32-bit width.
    u32 ssl_flags = 0xA5;
    bool nonblock = false;
    std::string proxy_host;
    u16 proxy_port = 0;
    s32 http_proxy_conf = 0;
    s32 wlan_proxy_conf = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Headers are kept as a vector of pairs rather than a map, so their order is preserved and a name
// may appear more than once.
struct HttpTemplate {
    s32 libhttp_ctx_id = 0;
    std::string ua;
    s32 http_ver = 0;
    s32 auto_proxy_conf = 0;
    HttpSettings settings;
    s32 epoll_id = 0;
    void* user_arg = nullptr;
    HeaderList headers;
};

// Keeps both the URL text and its split scheme, host and port, because sceHttpCreateConnection
// supplies the parts while sceHttpCreateConnectionWithURL supplies a whole URL.
struct HttpConnection {
    s32 tmpl_id = 0;
    std::string url;
    std::string scheme;
    std::string host;
    u16 port = 0;
    bool keep_alive = false;
    // ApplyHostOverride takes this flag by reference together with scheme, host and port, so an
    // override can change whether the connection is secure.
    bool secure = false;
    HttpSettings settings;
    s32 epoll_id = 0;
    void* user_arg = nullptr;
    HeaderList headers;
};

// content_length_result starts as ORBIS_HTTP_ERROR_NO_CONTENT_LENGTH, and that value stays in
// place until something overwrites it.
struct HttpResponse {
    s32 status_code = 0;
    u64 content_length = 0;
    s32 content_length_result = ORBIS_HTTP_ERROR_NO_CONTENT_LENGTH;
    std::vector<u8> body;
    u64 read_cursor = 0;
    // FindResponseHeader returns a view into this text, so the view is valid only while the
    // response lives and this string is unchanged.
    std::string headers_blob;
};

// Explicit s32 values keep the numbering fixed if states are reordered.
enum class RequestState : s32 { Created = 0, InFlight = 1, Sent = 2, Aborted = 3 };

// The condition_variable makes HttpRequest neither copyable nor movable. Requests are therefore
// held through shared_ptr, and any holder of that pointer keeps the request alive after its map
// entry is erased.
struct HttpRequest {
    s32 conn_id = 0;
    s32 method = 0;
    std::string method_text;
    std::string url;
    u64 content_length = 0;
    RequestState state = RequestState::Created;
    bool deleted = false;
    s32 last_errno = 0;
    HttpSettings settings;
    HttpResponse response;
    std::condition_variable done_cv;
    s32 epoll_id = 0;
    void* user_arg = nullptr;
    HeaderList headers;
};

// The layout adds up to 4+4+4+4+8 = 24 bytes. The padding field places user_arg at offset 16, its
// 8-byte boundary, and the static_assert holds the size at 24.
struct OrbisHttpNBEvent {
    u32 events;
    u32 event_detail;
    s32 id;
    u32 padding;
    u64 user_arg;
};
static_assert(sizeof(OrbisHttpNBEvent) == 24);

// pending_events is a double-ended queue, so events can be taken in the order they were queued. cv
// lets a waiter sleep until the queue changes, and the two flags give a waiter a reason to stop
// other than an event.
struct Epoll {
    s32 ctx_id = 0;
    std::deque<OrbisHttpNBEvent> pending_events;
    std::condition_variable cv;
    bool destroyed = false;
    bool aborted = false;
};

// ResolveSettings looks a single id up among templates, connections and requests, so the answer is
// unambiguous only while no id is used by two of those kinds.
struct HttpState {
    std::mutex mutex;
    bool initialized = false;
    s32 next_ctx_id = 0;
    s32 next_id = 0;
    bool default_accept_encoding_gzip = true;
    std::unordered_set<s32> contexts;
    std::unordered_set<s32> custom_ca_contexts;
    /// The authorities each context loaded (DER), added to the host's trust store.
    std::unordered_map<s32, std::vector<std::string>> custom_cas;
    std::unordered_map<s32, HttpTemplate> templates;
    std::unordered_map<s32, HttpConnection> connections;
    std::unordered_map<s32, std::shared_ptr<HttpRequest>> requests;
    // Epolls are shared_ptr too, so a waiter holding one outlives its removal from this map.
    std::unordered_map<s32, std::shared_ptr<Epoll>> epolls;
    // Atomic, so it can be read without taking mutex.
    std::atomic<bool> shutting_down{false};
};

/// The library state. Never destroyed: detached request workers may outlive exit.
HttpState& State();

/// The settings of the template, connection or request with this id and its kind text;
/// null (kind "") when none. The caller holds the state's mutex.
HttpSettings* ResolveSettings(s32 id, std::string* kind);

// ---- send path ----

struct SendRequestPlan {
    // Every field is held by value, so a plan stays valid after the request, connection or
    // template it was built from changes or is deleted.
    std::string scheme;
    std::string host;
    u16 port = 0;
    std::string path;
    s32 method = 0;
    std::string method_text;
    std::string content_type;
    std::vector<u8> body;
    HeaderList headers;
    HttpSettings settings;
    bool custom_ca = false;
    std::vector<std::string> custom_cas; // DER, trusted besides the host's store
};

// ResolveRedirectLocation receives the current scheme, host and port alongside the Location text,
// which lets it complete a location that lacks them. It returns nullopt when it yields no target.
struct ResolvedRedirect {
    std::string scheme;
    std::string host;
    u16 port = 0;
    std::string path;
};

// Returns a result code and writes its outcome through response and bits.
s32 RunRealHttpRequest(const SendRequestPlan& plan, HttpResponse* response, u32* bits);
bool IsFollowableRedirect(s32 status, s32 method);
// Given the redirect status and the current method, returns the method for the next hop, which may
// differ from the one passed in.
s32 MethodAfterRedirect(s32 status, s32 method);
std::optional<ResolvedRedirect> ResolveRedirectLocation(std::string_view scheme,
                                                        std::string_view host, u16 port,
                                                        std::string_view location);
// The result points into blob, not into a copy, so blob must outlive it.
std::optional<std::string_view> FindResponseHeader(std::string_view blob, std::string_view name);
bool EnvFlagEnabled(const char* key);
std::string HttpStatusLabel(s32 status);
const char* MethodName(s32 method);
/// The error code of a failed exchange, by the client library's error (cpp-httplib).
s32 MapClientError(int error, bool read_timed_out);

// ---- the other game's request routes ----

bool IsGravemireSummonPath(const std::string& path);
// Takes the plan by reference and changes it in place.
void RewriteHostHeader(SendRequestPlan& plan);
bool ApplyGravemireSeamlessRoute(SendRequestPlan& plan);
// These take the plan and response as const and run after an exchange; CaptureGravemireSummon also
// receives the result code, so it is called for failed exchanges as well.
void GravemireHostPlacementStep(const SendRequestPlan& plan, const HttpResponse& response);
bool ShouldCaptureGravemireSummon(const SendRequestPlan& plan);
void CaptureGravemireSummon(const SendRequestPlan& plan, const HttpResponse& response, s32 result);

// ---- host overrides ----

struct HostOverrideTarget {
    std::string scheme;
    std::string host;
    u16 port = 0;
};
// ParseHostOverridesJson maps each key string to a target in this same form.
HostOverrideTarget ParseHostOverrideTarget(std::string_view text);
std::unordered_map<std::string, HostOverrideTarget> ParseHostOverridesJson(std::string_view text);
// Rewrites the four connection values in place; the request path is passed in so the decision can
// depend on it.
bool ApplyHostOverride(std::string& scheme, std::string& host, u16& port, bool& secure,
                       std::string_view path);
/// Forgets the loaded overrides so the next connection loads them again (tests).
void ResetHostOverridesForTests();

// ---- URI and header text ----

struct OrbisHttpUriElement {
    // The layout adds up to 8 bytes of flag and reserve, 7 pointers of 8 bytes (56), and 2 bytes
    // of port plus 14 reserved, giving 8 + 56 + 16 = 80, which the static_assert fixes.
    bool opaque;
    char reserved[7];
    char* scheme;
    char* username;
    char* password;
    char* hostname;
    char* path;
    char* query;
    char* fragment;
    u16 port;
    u8 reserved2[14];
};
static_assert(sizeof(OrbisHttpUriElement) == 80);

s32 sceHttpUriParse(OrbisHttpUriElement* out, const char* srcUri, void* pool, u64* require,
                    u64 prepare);
s32 sceHttpUriBuild(char* out, u64* require, u64 prepare, const OrbisHttpUriElement* srcElement,
                    u32 option);
s32 sceHttpUriEscape(char* out, u64* require, u64 prepare, const char* in);
s32 sceHttpUriUnescape(char* out, u64* require, u64 prepare, const char* in);
s32 sceHttpUriMerge(char* mergedUrl, const char* url, const char* relativeUri, u64* require,
                    u64 prepare, u32 option);
s32 sceHttpUriSweepPath(char* dst, const char* src, u64 srcSize);
s32 sceHttpParseStatusLine(const char* statusLine, u64 lineLen, s32* httpMajorVer,
                           s32* httpMinorVer, s32* responseCode, const char** reasonPhrase,
                           u64* phraseLen);
// The field value comes back as a pointer plus a length instead of a NUL-terminated copy.
s32 sceHttpParseResponseHeader(const char* header, u64 headerLen, const char* fieldStr,
                               const char** fieldValue, u64* valueLen);

// ---- exports ----

s32 sceHttpInit(int libnetMemId, int libsslCtxId, u64 poolSize);
s32 sceHttpTerm(int libhttpCtxId);
s32 sceHttpCreateTemplate(int libhttpCtxId, const char* userAgent, int httpVer,
                          int isAutoProxyConf);
s32 sceHttpCreateConnection(int tmplId, const char* serverName, const char* scheme, u16 port,
                            int isEnableKeepalive);
s32 sceHttpCreateConnectionWithURL(int tmplId, const char* url, bool enableKeepalive);
s32 sceHttpCreateRequest(int connId, int method, const char* path, u64 contentLength);
s32 sceHttpCreateRequestWithURL(int connId, int method, const char* url, u64 contentLength);
s32 sceHttpCreateRequest2(int connId, const char* method, const char* path, u64 contentLength);
s32 sceHttpCreateRequestWithURL2(int connId, const char* method, const char* url,
                                 u64 contentLength);
s32 sceHttpDeleteTemplate(int tmplId);
s32 sceHttpDeleteConnection(int connId);
s32 sceHttpDeleteRequest(int reqId);

s32 sceHttpsLoadCert(int libhttpCtxId, int caCertNum, const void** caList, const void* cert,
                     const void* privKey);
s32 sceHttpsUnloadCert(int libhttpCtxId);
s32 sceHttpsGetCaList(int httpCtxId, Libraries::Ssl::OrbisSslCaList* list);
s32 sceHttpsFreeCaList(int libhttpCtxId, Libraries::Ssl::OrbisSslCaList* caList);

// Takes the body as a pointer and size.
s32 sceHttpSendRequest(int reqId, const void* postData, u64 size);

s32 sceHttpGetStatusCode(int reqId, int* statusCode);
s32 sceHttpGetResponseContentLength(int reqId, int* result, u64* contentLength);
s32 sceHttpGetAllResponseHeaders(int reqId, char** header, u64* headerSize);
s32 sceHttpReadData(int reqId, void* data, u64 size);
s32 sceHttpGetLastErrno(int reqId, int* errNum);
s32 sceHttpAbortRequest(int reqId);
s32 sceHttpAbortRequestForce(int reqId);

s32 sceHttpCreateEpoll(int libhttpCtxId, void** eh);
s32 sceHttpDestroyEpoll(int libhttpCtxId, void* eh);
s32 sceHttpSetEpoll(int id, void* eh, void* userArg);
s32 sceHttpGetEpoll(int id, void** eh, void** userArg);
s32 sceHttpUnsetEpoll(int id);
s32 sceHttpWaitRequest(void* eh, OrbisHttpNBEvent* nbev, int maxevents, int timeout);
s32 sceHttpAbortWaitRequest(void* eh);
s32 sceHttpGetNonblock(int id, int* isEnable);
s32 sceHttpSetNonblock(int id, int isEnable);
s32 sceHttpTryGetNonblock(int id, int* isEnable);
s32 sceHttpTrySetNonblock(int id, int isEnable);

s32 sceHttpSetConnectTimeOut(int id, u32 usec);
s32 sceHttpSetSendTimeOut(int id, u32 usec);
s32 sceHttpSetRecvTimeOut(int id, u32 usec);
s32 sceHttpSetResolveTimeOut(int id, u32 usec);
s32 sceHttpSetResolveRetry(int id, int retry);
s32 sceHttpSetRecvBlockSize(int id, u32 blockSize);
s32 sceHttpSetResponseHeaderMaxSize(int id, u64 headerSize);
s32 sceHttpSetAutoRedirect(int id, int isEnable);
s32 sceHttpGetAutoRedirect(int id, int* isEnable);
s32 sceHttpSetInflateGZIPEnabled(int id, int isEnable);
s32 sceHttpSetAcceptEncodingGZIPEnabled(int id, int isEnable);
s32 sceHttpGetAcceptEncodingGZIPEnabled(int id, int* isEnable);
s32 sceHttpSetDefaultAcceptEncodingGZIPEnabled(int libhttpCtxId, int isEnable);
s32 sceHttpsEnableOption(int id, u32 sslFlags);
s32 sceHttpsDisableOption(int id, u32 sslFlags);
s32 sceHttpsEnableOptionPrivate(int id, u32 sslFlags);
s32 sceHttpsDisableOptionPrivate(int id, u32 sslFlags);
s32 sceHttpSetProxy(int id, int httpProxyConf, int wlanProxyConf, const char* host, u16 port);
s32 sceHttpAddRequestHeader(int id, const char* name, const char* value, s32 mode);
s32 sceHttpRemoveRequestHeader(int id, const char* name);
s32 sceHttpSetRequestContentLength(int id, u64 contentLength);

/// Registers the 115 exports of "libSceHttp".
void RegisterLib(Core::Loader::SymbolsResolver* sym);

// Each export pairs a symbol name with its nid string.
struct HttpExport {
    const char* name;
    const char* nid;
};
// Returns the table of exports and writes its number of entries to count.
const HttpExport* HttpExports(std::size_t* count);

} // namespace Libraries::Http
