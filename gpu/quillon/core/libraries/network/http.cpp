// The HTTP library's state and objects, HTTPS certificate calls, options and header
// lists, HTTP epolls and non-blocking mode, response access, and the export table.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/log.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/network/http.h"
#include "core/libraries/network/http_internal.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Http {

// Every call here reaches the shared state through this; the local static is initialized once even
// if threads race on the first call, and the object is heap-allocated so no exit-time destructor
// runs.
HttpState& State() {
    static HttpState* const state = new HttpState(); // never destroyed: workers may outlive exit
    return *state;
}

namespace {

// Keeps the logging of optional C strings from handing a null pointer to the formatter.
const char* Show(const char* text) {
    return text != nullptr ? text : "(null)";
}

// Converting to const void* lets the log formatter print any object pointer, such as int* or u64*,
// as a plain address.
const void* Ptr(const void* p) {
    return p;
}

// Used to refuse any text that goes into a request line or header, so it cannot end that line
// early and start another.
bool HasCrLf(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Header names match without regard to case: "Content-Type" equals "content-type", while strings
// of different lengths never match.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Schemes are compared in this form, so "HTTPS" and "https" are accepted alike.
std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Templates, connections, requests and epolls all draw from this one counter, so an id names at
// most one of them and the lookups below can try each map in turn. Call only with the mutex held.
s32 NextId(HttpState& s) {
    return ++s.next_id;
}

// Returns from the enclosing function, so it fits only functions returning s32; every caller has
// taken s.mutex first, under which initialized is read.
#define REQUIRE_INIT(s)                                                                            \
    if (!(s).initialized) {                                                                        \
        LOG_ERROR("Lib.Http", "Not initialized");                                                  \
        return ORBIS_HTTP_ERROR_BEFORE_INIT;                                                       \
    }

// Pointers into the owning object's fields, valid only while the mutex is held and the entry stays
// in its map; kind is a static string used in logs.
struct Binding {
    s32* epoll_id;
    void** user_arg;
    const char* kind;
};

// Tries templates, then connections, then requests; since ids are unique across these, the order
// never has to choose between two hits. Request entries are reached through their shared pointer,
// so the binding points into the HttpRequest itself.
std::optional<Binding> ResolveEpollBinding(HttpState& s, s32 id) {
    if (auto it = s.templates.find(id); it != s.templates.end()) {
        return Binding{&it->second.epoll_id, &it->second.user_arg, "template"};
    }
    if (auto it = s.connections.find(id); it != s.connections.end()) {
        return Binding{&it->second.epoll_id, &it->second.user_arg, "connection"};
    }
    if (auto it = s.requests.find(id); it != s.requests.end()) {
        return Binding{&it->second->epoll_id, &it->second->user_arg, "request"};
    }
    return std::nullopt;
}

// Same lookup as ResolveEpollBinding but for header lists; on a miss kind is cleared and null is
// returned, which callers turn into INVALID_ID.
HeaderList* ResolveHeaders(HttpState& s, s32 id, std::string* kind) {
    if (auto it = s.templates.find(id); it != s.templates.end()) {
        *kind = "template";
        return &it->second.headers;
    }
    if (auto it = s.connections.find(id); it != s.connections.end()) {
        *kind = "connection";
        return &it->second.headers;
    }
    if (auto it = s.requests.find(id); it != s.requests.end()) {
        *kind = "request";
        return &it->second->headers;
    }
    kind->clear();
    return nullptr;
}

// An epoll handle is its id stored as a pointer value, not an address: id 7 is handed out as
// handle 0x7 and comes back here as 7 from the low 32 bits.
s32 EpollIdOf(const void* eh) {
    return static_cast<s32>(reinterpret_cast<std::uintptr_t>(eh) & 0xFFFFFFFFu);
}

} // namespace

// Decides what the logs show of a header value: names containing authorization, cookie or token in
// any case are always masked, and other values appear only when debug logging is on. For example
// name "X-Auth-Token" with value "abc123" logs as "<6 bytes hidden>".
std::string SecretText(std::string_view value, std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const bool secret = lower.find("authorization") != std::string::npos ||
                        lower.find("cookie") != std::string::npos ||
                        lower.find("token") != std::string::npos;
    if (!secret && Common::Log::ShouldLog(spdlog::level::Debug)) {
        return std::string(value);
    }
    return fmt::format("<{} bytes hidden>", value.size());
}

// Settings live at three levels; a child copies its parent's settings only when it is created, so
// a change through this affects that object and children created afterwards, not existing ones.
// Must be called with the state mutex held.
HttpSettings* ResolveSettings(s32 id, std::string* kind) {
    HttpState& s = State();
    if (auto it = s.templates.find(id); it != s.templates.end()) {
        *kind = "template";
        return &it->second.settings;
    }
    if (auto it = s.connections.find(id); it != s.connections.end()) {
        *kind = "connection";
        return &it->second.settings;
    }
    if (auto it = s.requests.find(id); it != s.requests.end()) {
        *kind = "request";
        return &it->second->settings;
    }
    kind->clear();
    return nullptr;
}

// ---- library contexts and objects ----

s32 sceHttpInit(int libnetMemId, int libsslCtxId, u64 poolSize) {
    // Each successful call adds a new context id from a counter separate from next_id, so several
    // contexts can be live at once; the library stays initialized until the last of them is
    // terminated.
    LOG_INFO("Lib.Http", "called libnetMemId={}, libsslCtxId={}, poolSize={}", libnetMemId,
             libsslCtxId, poolSize);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    if (poolSize == 0) {
        LOG_ERROR("Lib.Http", "poolSize is zero");
        return static_cast<s32>(0x80020016);
    }
    const s32 id = ++s.next_ctx_id;
    s.contexts.insert(id);
    s.initialized = true;
    // Clears the flag that terminating the last context set, so waits block normally again after
    // re-initialization.
    s.shutting_down.store(false);
    LOG_INFO("Lib.Http", "initialized -> ctxId={} (active contexts: {})", id, s.contexts.size());
    return id;
}

s32 sceHttpTerm(int libhttpCtxId) {
    LOG_INFO("Lib.Http", "called libhttpCtxId={}", libhttpCtxId);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    // Removing one of several contexts drops only its certificate data; templates, connections and
    // requests stay.
    if (s.contexts.erase(libhttpCtxId) == 0) {
        LOG_ERROR("Lib.Http", "Invalid or already-terminated ctxId={}", libhttpCtxId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    s.custom_ca_contexts.erase(libhttpCtxId);
    s.custom_cas.erase(libhttpCtxId);
    if (!s.contexts.empty()) {
        LOG_INFO("Lib.Http", "ctxId={} terminated, {} contexts still active", libhttpCtxId,
                 s.contexts.size());
        return 0;
    }
    LOG_INFO("Lib.Http", "last context terminated, clearing state");
    // Set first so that threads blocked in Gate or sceHttpWaitRequest, once woken below, see
    // shutdown and return instead of waiting again.
    s.shutting_down.store(true);
    const auto in_flight = std::count_if(s.requests.begin(), s.requests.end(), [](const auto& r) {
        return r.second->state == RequestState::InFlight;
    });
    if (in_flight > 0) {
        LOG_INFO("Lib.Http", "Term: {} request(s) still in flight,results will be abandoned",
                 in_flight);
    }
    // Waiters in Gate hold their own shared pointer to the request, so marking it Aborted and
    // notifying before the maps are cleared lets them wake, see the changed state and return
    // ABORTED on an object that is still alive.
    for (auto& [id, request] : s.requests) {
        request->deleted = true;
        request->state = RequestState::Aborted;
        request->done_cv.notify_all();
    }
    // Epoll waiters likewise keep a shared pointer; destroyed wakes them and they return whatever
    // events were still queued.
    for (auto& [id, epoll] : s.epolls) {
        epoll->destroyed = true;
        epoll->cv.notify_all();
    }
    s.requests.clear();
    s.connections.clear();
    s.templates.clear();
    s.epolls.clear();
    s.custom_ca_contexts.clear();
    s.custom_cas.clear();
    // With initialized false every call guarded by REQUIRE_INIT returns BEFORE_INIT until
    // sceHttpInit runs again.
    s.initialized = false;
    return 0;
}

s32 sceHttpCreateTemplate(int libhttpCtxId, const char* userAgent, int httpVer,
                          int isAutoProxyConf) {
    LOG_INFO("Lib.Http", "called libhttpCtxId={}, userAgent={}, httpVer={}, isAutoProxyConf={}",
             libhttpCtxId, Show(userAgent), httpVer, isAutoProxyConf);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    if (!s.contexts.contains(libhttpCtxId)) {
        LOG_ERROR("Lib.Http", "Invalid libhttpCtxId={}", libhttpCtxId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // A null user agent is accepted and stored as empty text.
    if (userAgent != nullptr && HasCrLf(userAgent)) {
        // The user agent goes out as a header value.
        LOG_ERROR("Lib.Http", "userAgent contains CR/LF (CRLF-injection rejected)");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const s32 id = NextId(s);
    // operator[] creates the entry; the id is new, so nothing is overwritten.
    HttpTemplate& t = s.templates[id];
    t.libhttp_ctx_id = libhttpCtxId;
    t.ua = userAgent != nullptr ? userAgent : "";
    t.http_ver = httpVer;
    t.auto_proxy_conf = isAutoProxyConf;
    // The library default is copied here, so sceHttpSetDefaultAcceptEncodingGZIPEnabled changes
    // only templates created after it.
    t.settings.accept_encoding_gzip = s.default_accept_encoding_gzip;
    LOG_INFO("Lib.Http", "created template tmplId={}", id);
    return id;
}

namespace {
// The connection copies the template's settings, epoll binding and user argument at this moment;
// later changes to the template do not reach it. Requires the mutex.
void StoreConnection(HttpState& s, s32 id, s32 tmpl_id, const HttpTemplate& tmpl, std::string url,
                     std::string scheme, std::string host, u16 port, bool keep_alive, bool secure) {
    HttpConnection& c = s.connections[id];
    c.tmpl_id = tmpl_id;
    c.url = std::move(url);
    c.scheme = std::move(scheme);
    c.host = std::move(host);
    c.port = port;
    c.keep_alive = keep_alive;
    c.secure = secure;
    c.settings = tmpl.settings;
    c.epoll_id = tmpl.epoll_id;
    c.user_arg = tmpl.user_arg;
}
} // namespace

s32 sceHttpCreateConnection(int tmplId, const char* serverName, const char* scheme, u16 port,
                            int isEnableKeepalive) {
    LOG_INFO("Lib.Http",
             "called tmplId={}, serverName={}, scheme={}, port={}, isEnableKeepalive={}", tmplId,
             Show(serverName), Show(scheme), port, isEnableKeepalive);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    auto tmpl = s.templates.find(tmplId);
    if (tmpl == s.templates.end()) {
        LOG_ERROR("Lib.Http", "Invalid tmplId={}", tmplId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    if (serverName == nullptr) {
        LOG_ERROR("Lib.Http", "serverName is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (HasCrLf(serverName)) {
        LOG_ERROR("Lib.Http", "serverName contains CR/LF (CRLF-injection rejected)");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // Null scheme gives INVALID_VALUE, any text other than http or https in any case gives
    // UNKNOWN_SCHEME; the lowered form is what gets stored.
    const std::string lower = scheme != nullptr ? LowerAscii(scheme) : "";
    if (scheme == nullptr || (lower != "http" && lower != "https")) {
        const s32 code =
            scheme == nullptr ? ORBIS_HTTP_ERROR_INVALID_VALUE : ORBIS_HTTP_ERROR_UNKNOWN_SCHEME;
        LOG_ERROR("Lib.Http", "scheme rejected: '{}' -> {:#x}", Show(scheme),
                  static_cast<u32>(code));
        return code;
    }
    std::string stored_scheme = lower;
    std::string host = serverName;
    bool secure = lower == "https";
    ApplyHostOverride(stored_scheme, host, port, secure, "");
    const s32 id = NextId(s);
    std::string url = stored_scheme + "://" + host + ":" + std::to_string(port);
    StoreConnection(s, id, tmplId, tmpl->second, url, stored_scheme, host, port,
                    isEnableKeepalive != 0, secure);
    LOG_INFO("Lib.Http", "created connection connId={} url={}", id, url);
    return id;
}

s32 sceHttpCreateConnectionWithURL(int tmplId, const char* url, bool enableKeepalive) {
    LOG_INFO("Lib.Http", "called tmplId={}, url={}, enableKeepalive={}", tmplId, Show(url),
             enableKeepalive);
    HttpState& s = State();
    {
        std::lock_guard guard(s.mutex);
        REQUIRE_INIT(s);
        if (!s.templates.contains(tmplId)) {
            LOG_ERROR("Lib.Http", "Invalid tmplId={}", tmplId);
            return ORBIS_HTTP_ERROR_INVALID_ID;
        }
    }
    if (url == nullptr) {
        LOG_ERROR("Lib.Http", "url is null");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    if (HasCrLf(url)) {
        LOG_ERROR("Lib.Http", "url contains CR/LF (CRLF-injection rejected)");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    // Two-pass parse: the first call, with no element and no pool, only reports in need how many
    // bytes the parsed parts take; the second fills element with pointers into pool.
    u64 need = 0;
    s32 r = sceHttpUriParse(nullptr, url, nullptr, &need, 0);
    if (r < 0) {
        LOG_ERROR("Lib.Http", "URI pre-parse failed: {:#x}", static_cast<u32>(r));
        return r;
    }
    // pool must outlive every use of element, since scheme, hostname and path point into it.
    std::vector<char> pool(need, 0);
    OrbisHttpUriElement element{};
    r = sceHttpUriParse(&element, url, pool.data(), nullptr, pool.size());
    if (r < 0) {
        LOG_ERROR("Lib.Http", "URI parse failed: {:#x}", static_cast<u32>(r));
        return r;
    }
    const std::string lower = element.scheme != nullptr ? LowerAscii(element.scheme) : "";
    if (element.scheme == nullptr || (lower != "http" && lower != "https")) {
        const s32 code = element.scheme == nullptr ? ORBIS_HTTP_ERROR_INVALID_VALUE
                                                   : ORBIS_HTTP_ERROR_UNKNOWN_SCHEME;
        LOG_ERROR("Lib.Http", "URL scheme rejected: '{}' -> {:#x}",
                  element.scheme ? element.scheme : "", static_cast<u32>(code));
        return code;
    }
    if (element.hostname == nullptr || element.hostname[0] == '\0') {
        LOG_ERROR("Lib.Http", "URL has no hostname");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    std::string scheme = lower;
    std::string host = element.hostname;
    u16 port = element.port;
    bool secure = lower == "https";
    ApplyHostOverride(scheme, host, port, secure, element.path != nullptr ? element.path : "/");
    // Checked again under the lock because another thread may have terminated the library or
    // deleted the template while the URL was parsed unlocked.
    std::lock_guard guard(s.mutex);
    if (!s.initialized) {
        LOG_ERROR("Lib.Http", "Not initialized (raced with Term?)");
        return ORBIS_HTTP_ERROR_BEFORE_INIT;
    }
    auto tmpl = s.templates.find(tmplId);
    if (tmpl == s.templates.end()) {
        LOG_ERROR("Lib.Http", "Invalid tmplId={} (raced with DeleteTemplate?)", tmplId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    const s32 id = NextId(s);
    // Unlike sceHttpCreateConnection, the stored url is the caller's original text, while host,
    // port and scheme are the parsed values after the override.
    StoreConnection(s, id, tmplId, tmpl->second, url, scheme, host, port, enableKeepalive, secure);
    LOG_INFO("Lib.Http", "created connection connId={} host={} port={} scheme={}", id, host, port,
             scheme);
    return id;
}

s32 sceHttpCreateRequestWithURL(int connId, int method, const char* url, u64 contentLength) {
    LOG_INFO("Lib.Http", "called connId={}, method={}, url={}, contentLength={}", connId, method,
             Show(url), contentLength);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    auto conn = s.connections.find(connId);
    if (conn == s.connections.end()) {
        LOG_ERROR("Lib.Http", "Invalid connId={}", connId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    if (url == nullptr) {
        LOG_ERROR("Lib.Http", "url is null");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    if (HasCrLf(url)) {
        LOG_ERROR("Lib.Http", "url contains CR/LF (CRLF-injection rejected)");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    // The accepted numbers are exactly those MethodNumber can produce: the six named methods plus
    // 8 for any other method text.
    if (!(method == 0 || method == 1 || method == 2 || method == 4 || method == 5 || method == 6 ||
          method == 8)) {
        LOG_ERROR("Lib.Http", "method {} not accepted", method);
        return ORBIS_HTTP_ERROR_UNKNOWN_METHOD;
    }
    const s32 id = NextId(s);
    // Requests are owned by shared pointers so waiters and readers can keep one alive after it
    // leaves the map; it copies the connection's settings and epoll binding now, not later.
    auto request = std::make_shared<HttpRequest>();
    request->conn_id = connId;
    request->method = method;
    request->url = url;
    request->content_length = contentLength;
    request->settings = conn->second.settings;
    request->epoll_id = conn->second.epoll_id;
    request->user_arg = conn->second.user_arg;
    s.requests[id] = std::move(request);
    LOG_INFO("Lib.Http", "created request reqId={}", id);
    return id;
}

namespace {
// The connection's URL with the path appended; the error when the checks fail. The lock
// is held by the caller.
s32 BuildRequestUrl(HttpState& s, int connId, const char* path, std::string* url) {
    REQUIRE_INIT(s);
    auto conn = s.connections.find(connId);
    if (conn == s.connections.end()) {
        LOG_ERROR("Lib.Http", "Invalid connId={}", connId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    if (path == nullptr) {
        LOG_ERROR("Lib.Http", "path is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (HasCrLf(path)) {
        LOG_ERROR("Lib.Http", "path contains CR/LF (CRLF-injection rejected): {}", path);
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const HttpConnection& c = conn->second;
    *url = c.scheme + "://" + c.host + ":" + std::to_string(c.port);
    if (path[0] != '\0') {
        if (path[0] != '/') {
            *url += "/";
        }
        *url += path;
    }
    return 0;
}

// Matching is case sensitive: "GET" gives 0 but "get" falls through to 8, the slot
// sceHttpCreateRequestWithURL accepts for any other method.
int MethodNumber(const char* text) {
    static constexpr std::pair<const char*, int> kNames[] = {
        {"GET", 0}, {"POST", 1}, {"HEAD", 2}, {"PUT", 4}, {"DELETE", 5}, {"TRACE", 6}};
    for (const auto& [name, number] : kNames) {
        if (std::strcmp(name, text) == 0) {
            return number;
        }
    }
    LOG_INFO("Lib.Http", "method '{}' not in standard table; routing via CUSTOM slot", text);
    return 8;
}

s32 CheckMethodText(const char* method) {
    if (method == nullptr) {
        LOG_ERROR("Lib.Http", "method is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // A method is one token: no blanks, controls or separators that would split the line.
    if (method[0] == '\0' || std::strpbrk(method, "\r\n \t") != nullptr) {
        LOG_ERROR("Lib.Http", "method text rejected (not a single token)");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    return 0;
}

// Takes the mutex itself, so callers must not hold it; if the request is no longer in the map,
// nothing is stored and id still comes back.
s32 StoreMethodText(s32 id, const char* method) {
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    if (auto it = s.requests.find(id); it != s.requests.end()) {
        it->second->method_text = method;
    }
    return id;
}
} // namespace

s32 sceHttpCreateRequest(int connId, int method, const char* path, u64 contentLength) {
    LOG_INFO("Lib.Http", "called connId={}, method={}, path={}, contentLength={}", connId, method,
             Show(path), contentLength);
    HttpState& s = State();
    std::string url;
    {
        std::lock_guard guard(s.mutex);
        if (const s32 r = BuildRequestUrl(s, connId, path, &url); r < 0) {
            return r;
        }
    }
    // The mutex is released before this call because sceHttpCreateRequestWithURL locks it itself
    // and std::mutex is not recursive; holding it here would deadlock.
    return sceHttpCreateRequestWithURL(connId, method, url.c_str(), contentLength);
}

// Validates path and method text under the lock, maps the text to a number, creates the request
// through sceHttpCreateRequestWithURL, then records the original text so a custom method keeps its
// name.
s32 sceHttpCreateRequest2(int connId, const char* method, const char* path, u64 contentLength) {
    LOG_INFO("Lib.Http", "called connId={}, method={}, path={}, contentLength={}", connId,
             Show(method), Show(path), contentLength);
    HttpState& s = State();
    std::string url;
    int number;
    {
        std::lock_guard guard(s.mutex);
        if (const s32 r = BuildRequestUrl(s, connId, path, &url); r < 0) {
            return r;
        }
        if (const s32 r = CheckMethodText(method); r < 0) {
            return r;
        }
        number = MethodNumber(method);
    }
    const s32 id = sceHttpCreateRequestWithURL(connId, number, url.c_str(), contentLength);
    // Failures arrive as negative codes and stop here; a positive id goes on to have its method
    // text stored.
    return id < 1 ? id : StoreMethodText(id, method);
}

// Same path as sceHttpCreateRequest2 except the caller gives a full URL, which
// sceHttpCreateRequestWithURL checks for null and CR/LF.
s32 sceHttpCreateRequestWithURL2(int connId, const char* method, const char* url,
                                 u64 contentLength) {
    LOG_INFO("Lib.Http", "called connId={}, method={}, url={}, contentLength={}", connId,
             Show(method), Show(url), contentLength);
    HttpState& s = State();
    int number;
    {
        std::lock_guard guard(s.mutex);
        REQUIRE_INIT(s);
        if (!s.connections.contains(connId)) {
            LOG_ERROR("Lib.Http", "Invalid connId={}", connId);
            return ORBIS_HTTP_ERROR_INVALID_ID;
        }
        if (const s32 r = CheckMethodText(method); r < 0) {
            return r;
        }
        number = MethodNumber(method);
    }
    const s32 id = sceHttpCreateRequestWithURL(connId, number, url, contentLength);
    return id < 1 ? id : StoreMethodText(id, method);
}

// Connections made from the template stay, holding their own copies of its settings.
s32 sceHttpDeleteTemplate(int tmplId) {
    LOG_INFO("Lib.Http", "called tmplId={}", tmplId);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    if (s.templates.erase(tmplId) == 0) {
        LOG_ERROR("Lib.Http", "Invalid tmplId={}", tmplId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    return 0;
}

// Requests made on the connection stay until deleted, holding their own copies of its settings.
s32 sceHttpDeleteConnection(int connId) {
    LOG_INFO("Lib.Http", "called connId={}", connId);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    if (s.connections.erase(connId) == 0) {
        LOG_ERROR("Lib.Http", "Invalid connId={}", connId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    return 0;
}

s32 sceHttpDeleteRequest(int reqId) {
    LOG_INFO("Lib.Http", "called reqId={}", reqId);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    auto it = s.requests.find(reqId);
    if (it == s.requests.end()) {
        LOG_ERROR("Lib.Http", "Invalid reqId={}", reqId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Kept as a local shared pointer; a thread blocked in Gate holds its own copy, so erasing the
    // map entry below does not destroy the object under it.
    std::shared_ptr<HttpRequest> request = it->second;
    if (request->state == RequestState::Created) {
        LOG_INFO("Lib.Http",
                 "reqId={} abandoned before sceHttpSendRequest (state=Created); {} headers, "
                 "content_length={} were prepared but never transmitted",
                 reqId, request->headers.size(), request->content_length);
    }
    // Wakes any thread waiting on this request so it returns ABORTED.
    request->deleted = true;
    request->state = RequestState::Aborted;
    request->done_cv.notify_all();
    s.requests.erase(it);
    return 0;
}

// ---- HTTPS certificate calls ----

namespace {
// The game's certificates: an array of pointers to {data, size} records holding PEM or DER.
// Each one that parses as a certificate is kept in DER form; the rest are skipped.
std::vector<std::string> LoadGuestCertificates(int count, const void** list) {
    // The layout each list entry points at: a data pointer followed by a byte count.
    struct GuestData {
        const char* ptr;
        u64 size;
    };
    std::vector<std::string> result;
    // At most 256 entries, each 1 byte to 1 MiB; the size cap also keeps the casts to int and long
    // below in range.
    if (list == nullptr || count <= 0 || count > 256) {
        return result;
    }
    for (int i = 0; i < count; ++i) {
        const auto* data = static_cast<const GuestData*>(list[i]);
        if (data == nullptr || data->ptr == nullptr || data->size == 0 || data->size > (1u << 20)) {
            LOG_WARNING("Lib.Http", "CA certificate {} skipped (no data)", i);
            continue;
        }
        X509* cert = nullptr;
        // PEM is tried first; a buffer that does not parse as PEM is then read as DER.
        if (BIO* bio = BIO_new_mem_buf(data->ptr, static_cast<int>(data->size))) {
            cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
        }
        if (cert == nullptr) {
            const auto* der = reinterpret_cast<const unsigned char*>(data->ptr);
            // d2i_X509 advances its pointer argument, so a local copy is passed and data->ptr
            // stays unchanged.
            cert = d2i_X509(nullptr, &der, static_cast<long>(data->size));
        }
        if (cert == nullptr) {
            LOG_WARNING("Lib.Http", "CA certificate {} skipped (neither PEM nor DER)", i);
            continue;
        }
        unsigned char* out = nullptr;
        // With a null output pointer i2d_X509 allocates the DER buffer, which is copied into a
        // string and then released with OPENSSL_free.
        const int length = i2d_X509(cert, &out);
        if (length > 0) {
            result.emplace_back(reinterpret_cast<const char*>(out),
                                static_cast<std::size_t>(length));
        }
        OPENSSL_free(out);
        X509_free(cert);
    }
    return result;
}
} // namespace

s32 sceHttpsLoadCert(int libhttpCtxId, int caCertNum, const void** caList, const void* cert,
                     const void* privKey) {
    LOG_INFO("Lib.Http", "called libhttpCtxId={}, caCertNum={}, caList={}, cert={}, privKey={}",
             libhttpCtxId, caCertNum, Ptr(caList), cert, privKey);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    if (!s.contexts.contains(libhttpCtxId)) {
        LOG_ERROR("Lib.Http", "Invalid libhttpCtxId={}", libhttpCtxId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // The marker is set even when none of the certificates load, and a later call replaces this
    // context's list rather than adding to it.
    s.custom_ca_contexts.insert(libhttpCtxId);
    // The game's own authorities never switch verification off: they are trusted besides
    // the host's store, and HTTPS requests of this context keep verifying servers.
    std::vector<std::string> loaded = LoadGuestCertificates(caCertNum, caList);
    LOG_INFO("Lib.Http", "ctxId={} loaded {} of {} CA certificates; server verification stays on",
             libhttpCtxId, loaded.size(), caCertNum);
    s.custom_cas[libhttpCtxId] = std::move(loaded);
    return 0;
}

s32 sceHttpsUnloadCert(int libhttpCtxId) {
    LOG_INFO("Lib.Http", "called libhttpCtxId={}", libhttpCtxId);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    if (!s.contexts.contains(libhttpCtxId)) {
        LOG_ERROR("Lib.Http", "Invalid libhttpCtxId={}", libhttpCtxId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    s.custom_ca_contexts.erase(libhttpCtxId);
    s.custom_cas.erase(libhttpCtxId);
    LOG_INFO("Lib.Http", "ctxId={} cleared custom-CA marker", libhttpCtxId);
    return 0;
}

s32 sceHttpsGetCaList(int httpCtxId, Libraries::Ssl::OrbisSslCaList* list) {
    LOG_INFO("Lib.Http", "called httpCtxId={}, list={}", httpCtxId, Ptr(list));
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    if (!s.contexts.contains(httpCtxId)) {
        LOG_ERROR("Lib.Http", "Invalid httpCtxId={}", httpCtxId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    if (list == nullptr) {
        LOG_ERROR("Lib.Http", "list output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    list->caNum = 0;
    LOG_ERROR("Lib.Http", "returning empty CA list (libSceSsl integration not implemented)");
    return 0;
}

s32 sceHttpsFreeCaList(int libhttpCtxId, Libraries::Ssl::OrbisSslCaList* caList) {
    LOG_INFO("Lib.Http", "called libhttpCtxId={}, caList={}", libhttpCtxId, Ptr(caList));
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    if (!s.contexts.contains(libhttpCtxId)) {
        LOG_ERROR("Lib.Http", "Invalid libhttpCtxId={}", libhttpCtxId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    if (caList == nullptr) {
        LOG_ERROR("Lib.Http", "caList is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    caList->caNum = 0;
    return 0;
}

s32 sceHttpsGetSslError(int id, int* errNum, u32* detail) {
    LOG_ERROR("Lib.Http", "(STUBBED) called id={}, errNum={}, detail={}", id, Ptr(errNum),
              Ptr(detail));
    return 0;
}

s32 sceHttpsSetMinSslVersion(int id, int version) {
    LOG_ERROR("Lib.Http", "(STUBBED) called id={}, version={}", id, version);
    return 0;
}

s32 sceHttpsSetSslVersion(int id, int version) {
    LOG_ERROR("Lib.Http", "(STUBBED) called id={}, version={}", id, version);
    return 0;
}

s32 sceHttpsSetSslCallback(int id, void* cbfunc, void* userArg) {
    LOG_ERROR("Lib.Http", "(STUBBED) called id={}, cbfunc={}, userArg={}", id, cbfunc, userArg);
    return 0;
}

// ---- options ----

namespace {
// Shared path for per-object options: under the mutex it checks initialization, runs check before
// looking up id (so a bad argument is reported even with a bad id), resolves the template,
// connection or request settings, then lets apply write or read them. invalid_line is a format
// string that receives the id.
template <typename Check, typename Apply>
s32 SetOption(int id, Check&& check, Apply&& apply, const char* invalid_line) {
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    if (const s32 r = check(); r < 0) {
        return r;
    }
    std::string kind;
    HttpSettings* settings = ResolveSettings(id, &kind);
    if (settings == nullptr) {
        LOG_ERROR("Lib.Http", fmt::runtime(invalid_line), id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    apply(*settings, kind);
    return 0;
}

// Check for options that accept any value.
constexpr auto kNoCheck = [] { return 0; };
} // namespace

s32 sceHttpSetConnectTimeOut(int id, u32 usec) {
    LOG_INFO("Lib.Http", "called id={}, usec={}", id, usec);
    return SetOption(
        id, kNoCheck, [&](HttpSettings& st, const std::string&) { st.connect_timeout_us = usec; },
        "Invalid Id");
}

s32 sceHttpSetSendTimeOut(int id, u32 usec) {
    LOG_INFO("Lib.Http", "called id={}, usec={}", id, usec);
    return SetOption(
        id, kNoCheck, [&](HttpSettings& st, const std::string&) { st.send_timeout_us = usec; },
        "Invalid Id");
}

s32 sceHttpSetRecvTimeOut(int id, u32 usec) {
    LOG_INFO("Lib.Http", "called id={}, usec={}", id, usec);
    return SetOption(
        id, kNoCheck, [&](HttpSettings& st, const std::string&) { st.recv_timeout_us = usec; },
        "Invalid Id");
}

s32 sceHttpSetResolveTimeOut(int id, u32 usec) {
    LOG_INFO("Lib.Http", "called id={}, usec={}", id, usec);
    return SetOption(
        id,
        [&] {
            // Values below one second are refused only when the game's SDK version is at least
            // 0x01700000; with the version left at 0 any value is stored. Example: usec 500000
            // with that version gives INVALID_VALUE.
            u32 sdk = 0;
            Libraries::Kernel::sceKernelGetCompiledSdkVersion(&sdk);
            if (usec <= 999'999 && sdk >= 0x01700000) {
                LOG_ERROR("Lib.Http", "Invalid usec={} (sdk_ver={:#x})", usec, sdk);
                return ORBIS_HTTP_ERROR_INVALID_VALUE;
            }
            return 0;
        },
        [&](HttpSettings& st, const std::string& kind) {
            st.resolve_timeout_us = usec;
            LOG_INFO("Lib.Http", "set {} id={} resolve_timeout_us={}", kind, id, usec);
        },
        "Invalid id={}");
}

s32 sceHttpSetResolveRetry(int id, int retry) {
    LOG_INFO("Lib.Http", "called id={}, retry={}", id, retry);
    return SetOption(
        id,
        [&] {
            // Negative counts are refused; zero is allowed.
            if (retry < 0) {
                LOG_ERROR("Lib.Http", "Invalid retry={} (must be >= 0)", retry);
                return ORBIS_HTTP_ERROR_INVALID_VALUE;
            }
            return 0;
        },
        [&](HttpSettings& st, const std::string& kind) {
            st.resolve_retry = retry;
            LOG_INFO("Lib.Http", "set {} id={} resolve_retry={}", kind, id, retry);
        },
        "Invalid id={}");
}

s32 sceHttpSetRecvBlockSize(int id, u32 blockSize) {
    LOG_INFO("Lib.Http", "called id={}, blockSize={}", id, blockSize);
    return SetOption(
        id, kNoCheck,
        [&](HttpSettings& st, const std::string& kind) {
            st.recv_block_size = blockSize;
            LOG_INFO("Lib.Http", "set {} id={} recv_block_size={}", kind, id, blockSize);
        },
        "Invalid id={}");
}

s32 sceHttpSetResponseHeaderMaxSize(int id, u64 headerSize) {
    LOG_INFO("Lib.Http", "called id={}, headerSize={}", id, headerSize);
    return SetOption(
        id, kNoCheck,
        [&](HttpSettings& st, const std::string& kind) {
            st.response_header_max = headerSize;
            LOG_INFO("Lib.Http", "set {} id={} response_header_max={}", kind, id, headerSize);
        },
        "Invalid id={}");
}

s32 sceHttpSetAutoRedirect(int id, int isEnable) {
    LOG_INFO("Lib.Http", "called id={}, isEnable={}", id, isEnable);
    return SetOption(
        id, kNoCheck,
        [&](HttpSettings& st, const std::string& kind) {
            st.auto_redirect = isEnable != 0;
            LOG_INFO("Lib.Http", "auto_redirect={} at {} level (id={})", st.auto_redirect, kind,
                     id);
        },
        "Invalid Id");
}

// Uses SetOption only for its checks and lookup; apply reads the flag into *isEnable instead of
// writing settings.
s32 sceHttpGetAutoRedirect(int id, int* isEnable) {
    LOG_INFO("Lib.Http", "called id={}, isEnable={}", id, Ptr(isEnable));
    return SetOption(
        id,
        [&] {
            if (isEnable == nullptr) {
                LOG_ERROR("Lib.Http", "Invalid Value");
                return ORBIS_HTTP_ERROR_INVALID_VALUE;
            }
            return 0;
        },
        [&](HttpSettings& st, const std::string&) { *isEnable = st.auto_redirect ? 1 : 0; },
        "Invalid Id");
}

s32 sceHttpSetInflateGZIPEnabled(int id, int isEnable) {
    LOG_INFO("Lib.Http", "called id={}, isEnable={}", id, isEnable);
    return SetOption(
        id,
        [&] {
            // Only 0 and 1 pass here, whereas sceHttpSetAcceptEncodingGZIPEnabled treats any
            // non-zero value as on.
            if (isEnable != 0 && isEnable != 1) {
                LOG_ERROR("Lib.Http", "isEnable={} is not 0 or 1", isEnable);
                return ORBIS_HTTP_ERROR_INVALID_VALUE;
            }
            return 0;
        },
        [&](HttpSettings& st, const std::string& kind) {
            st.inflate_gzip = isEnable != 0;
            LOG_INFO("Lib.Http", "inflate_gzip={} at {} level (id={})", st.inflate_gzip, kind, id);
        },
        "Invalid Id");
}

s32 sceHttpSetAcceptEncodingGZIPEnabled(int id, int isEnable) {
    LOG_INFO("Lib.Http", "called id={}, isEnable={}", id, isEnable);
    return SetOption(
        id, kNoCheck,
        [&](HttpSettings& st, const std::string& kind) {
            st.accept_encoding_gzip = isEnable != 0;
            LOG_INFO("Lib.Http", "set {} id={} accept_encoding_gzip={}", kind, id,
                     st.accept_encoding_gzip);
        },
        "Invalid id={}");
}

// Reports the flag at whichever level id names, as 1 or 0 from the bool.
s32 sceHttpGetAcceptEncodingGZIPEnabled(int id, int* isEnable) {
    LOG_INFO("Lib.Http", "called id={}", id);
    return SetOption(
        id,
        [&] {
            if (isEnable == nullptr) {
                LOG_ERROR("Lib.Http", "isEnable output pointer is null");
                return ORBIS_HTTP_ERROR_INVALID_VALUE;
            }
            return 0;
        },
        [&](HttpSettings& st, const std::string&) { *isEnable = st.accept_encoding_gzip; },
        "Invalid id={}");
}

// libhttpCtxId is not checked; the value only seeds templates created afterwards, see
// sceHttpCreateTemplate.
s32 sceHttpSetDefaultAcceptEncodingGZIPEnabled(int libhttpCtxId, int isEnable) {
    LOG_INFO("Lib.Http", "called libhttpCtxId={}, isEnable={}", libhttpCtxId, isEnable);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    s.default_accept_encoding_gzip = isEnable != 0;
    LOG_INFO("Lib.Http", "set library default accept_encoding_gzip={}",
             s.default_accept_encoding_gzip);
    return 0;
}

namespace {
// Sets or clears flag bits in the settings of id after refusing any bit outside mask. Example:
// flags 0x3 with disable 0x1 leave 0x2, and because bit 0x01 was cleared a warning is logged.
s32 SslOption(int id, u32 flags, u32 mask, bool enable) {
    return SetOption(
        id,
        [&] {
            if ((flags & ~mask) != 0) {
                LOG_ERROR("Lib.Http", "sslFlags={:#x} contains unknown bits {:#x}", flags,
                          flags & ~mask);
                return ORBIS_HTTP_ERROR_INVALID_VALUE;
            }
            return 0;
        },
        [&](HttpSettings& st, const std::string& kind) {
            st.ssl_flags = enable ? (st.ssl_flags | flags) : (st.ssl_flags & ~flags);
            LOG_INFO("Lib.Http", "ssl_flags now {:#x} at {} level (id={})", st.ssl_flags, kind, id);
            if (!enable && (flags & 0x01)) {
                LOG_WARNING("Lib.Http",
                            "server certificate verification switched off by the game at {} "
                            "level (id={})",
                            kind, id);
            }
        },
        "Invalid id={} (not a template, connection, or request)");
}
} // namespace

s32 sceHttpsEnableOption(int id, u32 sslFlags) {
    LOG_INFO("Lib.Http", "called id={}, sslFlags={:#x}", id, sslFlags);
    // The public calls accept bits within 0x20FF; the Private variants below allow the wider
    // 0x2DFF.
    return SslOption(id, sslFlags, 0x20FF, true);
}

s32 sceHttpsDisableOption(int id, u32 sslFlags) {
    LOG_INFO("Lib.Http", "called id={}, sslFlags={:#x}", id, sslFlags);
    return SslOption(id, sslFlags, 0x20FF, false);
}

s32 sceHttpsEnableOptionPrivate(int id, u32 sslFlags) {
    LOG_INFO("Lib.Http", "called id={}, sslFlags={:#x}", id, sslFlags);
    return SslOption(id, sslFlags, 0x2DFF, true);
}

s32 sceHttpsDisableOptionPrivate(int id, u32 sslFlags) {
    LOG_INFO("Lib.Http", "called id={}, sslFlags={:#x}", id, sslFlags);
    return SslOption(id, sslFlags, 0x2DFF, false);
}

// host must be non-null; both proxy configuration values and the port are stored as given, with no
// range checks.
s32 sceHttpSetProxy(int id, int httpProxyConf, int wlanProxyConf, const char* host, u16 port) {
    LOG_INFO("Lib.Http", "called id={}, httpProxyConf={}, wlanProxyConf={}, host={}, port={}", id,
             httpProxyConf, wlanProxyConf, Show(host), port);
    return SetOption(
        id,
        [&] {
            if (host == nullptr) {
                LOG_ERROR("Lib.Http", "host is null");
                return ORBIS_HTTP_ERROR_INVALID_VALUE;
            }
            return 0;
        },
        [&](HttpSettings& st, const std::string& kind) {
            st.http_proxy_conf = httpProxyConf;
            st.wlan_proxy_conf = wlanProxyConf;
            st.proxy_host = host;
            st.proxy_port = port;
            LOG_INFO("Lib.Http", "set {} id={} proxy={}:{} (httpConf={}, wlanConf={})", kind, id,
                     host, port, httpProxyConf, wlanProxyConf);
        },
        "Invalid id={}");
}

s32 sceHttpAddRequestHeader(int id, const char* name, const char* value, s32 mode) {
    LOG_INFO("Lib.Http", "called id={}, name={}, value={}, mode={}", id, Show(name),
             value != nullptr ? SecretText(value, name != nullptr ? name : "")
                              : std::string("(null)"),
             mode);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    // The cast makes negative modes huge, so -1 becomes 0xFFFFFFFF and is refused along with every
    // value above 1.
    if (static_cast<u32>(mode) > 1) {
        LOG_ERROR("Lib.Http", "Invalid mode={} (must be OVERWRITE=0 or ADD=1)", mode);
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (name == nullptr || value == nullptr) {
        LOG_ERROR("Lib.Http", "name or value is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // A name must be non-empty and free of ':', and neither part may hold CR or LF, so the pair
    // cannot break the header line it is written into.
    if (HasCrLf(name) || HasCrLf(value) || name[0] == '\0' || std::strchr(name, ':') != nullptr) {
        LOG_ERROR("Lib.Http", "header rejected: name or value contains CR/LF or the name is "
                              "not a field name (CRLF-injection rejected)");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    std::string kind;
    HeaderList* list = ResolveHeaders(s, id, &kind);
    if (list == nullptr) {
        LOG_ERROR("Lib.Http", "Invalid id={} (not a template, connection, or request)", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Mode 0 replaces: every existing header with the same name in any case is removed before the
    // new one is appended. Mode 1 only appends, so two Accept entries can stand side by side.
    if (mode == 0) {
        std::erase_if(*list, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
    }
    list->emplace_back(name, value);
    LOG_INFO("Lib.Http", "added header at {} id={}: {}: {} (mode={}, total now {})", kind, id, name,
             SecretText(value, name), mode, list->size());
    return 0;
}

s32 sceHttpRemoveRequestHeader(int id, const char* name) {
    LOG_INFO("Lib.Http", "called id={}, name={}", id, Show(name));
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    // A null name reports NOT_FOUND, not INVALID_VALUE.
    if (name == nullptr) {
        LOG_ERROR("Lib.Http", "name is null");
        return ORBIS_HTTP_ERROR_NOT_FOUND;
    }
    std::string kind;
    HeaderList* list = ResolveHeaders(s, id, &kind);
    if (list == nullptr) {
        LOG_ERROR("Lib.Http", "Invalid id={} (not a template, connection, or request)", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Every matching entry goes at once, names compared without case.
    const std::size_t removed =
        std::erase_if(*list, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
    if (removed == 0) {
        LOG_INFO("Lib.Http", "no header '{}' found at {} id={}", name, kind, id);
        return ORBIS_HTTP_ERROR_NOT_FOUND;
    }
    LOG_INFO("Lib.Http", "removed {} occurrence(s) of '{}' from {} id={} (total now {})", removed,
             name, kind, id, list->size());
    return 0;
}

s32 sceHttpSetRequestContentLength(int id, u64 contentLength) {
    LOG_INFO("Lib.Http", "called id={}, contentLength={}", id, contentLength);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    auto it = s.requests.find(id);
    if (it == s.requests.end()) {
        LOG_ERROR("Lib.Http", "Invalid reqId={}", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Only a request still in Created may change its length; after sending the call fails with
    // AFTER_SEND.
    if (it->second->state != RequestState::Created) {
        LOG_ERROR("Lib.Http", "reqId={} already sent or in-flight; cannot set content length", id);
        return ORBIS_HTTP_ERROR_AFTER_SEND;
    }
    it->second->content_length = contentLength;
    return 0;
}

// ---- HTTP epolls and non-blocking mode ----

s32 sceHttpCreateEpoll(int libhttpCtxId, void** eh) {
    LOG_INFO("Lib.Http", "called libhttpCtxId={}, eh={}", libhttpCtxId, Ptr(eh));
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    if (!s.contexts.contains(libhttpCtxId)) {
        LOG_ERROR("Lib.Http", "Invalid libhttpCtxId={}", libhttpCtxId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    if (eh == nullptr) {
        LOG_ERROR("Lib.Http", "eh output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // The epoll id comes from the shared counter, so it never equals a template, connection or
    // request id; the handle written to *eh carries that id as its pointer value and EpollIdOf
    // turns it back.
    const s32 id = NextId(s);
    auto epoll = std::make_shared<Epoll>();
    epoll->ctx_id = libhttpCtxId;
    s.epolls[id] = std::move(epoll);
    *eh = reinterpret_cast<void*>(static_cast<std::intptr_t>(id));
    LOG_INFO("Lib.Http", "created epoll id={} (handle={})", id, *eh);
    return 0;
}

s32 sceHttpDestroyEpoll(int libhttpCtxId, void* eh) {
    LOG_INFO("Lib.Http", "called libhttpCtxId={}, eh={}", libhttpCtxId, eh);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    if (!s.contexts.contains(libhttpCtxId)) {
        LOG_ERROR("Lib.Http", "Invalid libhttpCtxId={}", libhttpCtxId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    if (eh == nullptr) {
        LOG_ERROR("Lib.Http", "eh is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const s32 id = EpollIdOf(eh);
    auto it = s.epolls.find(id);
    if (it == s.epolls.end()) {
        LOG_ERROR("Lib.Http", "Invalid epoll handle (id={})", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // A context mismatch is only logged; the epoll is destroyed anyway.
    if (it->second->ctx_id != libhttpCtxId) {
        LOG_ERROR("Lib.Http", "ctxId mismatch: epoll ctx_id={} but caller passed {}",
                  it->second->ctx_id, libhttpCtxId);
    }
    // Waiters in sceHttpWaitRequest keep their own shared pointer, so they wake on destroyed and
    // return their queued events even though the entry is erased here.
    it->second->destroyed = true;
    it->second->cv.notify_all();
    s.epolls.erase(it);
    LOG_INFO("Lib.Http", "destroyed epoll id={}", id);
    return 0;
}

// A binding is copied down only when a child is created: setting an epoll on a template after a
// connection was made from it does not change that connection.
s32 sceHttpSetEpoll(int id, void* eh, void* userArg) {
    LOG_INFO("Lib.Http", "called id={}, eh={}, userArg={}", id, eh, userArg);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    const s32 epoll_id = EpollIdOf(eh);
    if (eh == nullptr || !s.epolls.contains(epoll_id)) {
        LOG_ERROR("Lib.Http", "Invalid epoll handle (id={})", epoll_id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    auto binding = ResolveEpollBinding(s, id);
    if (!binding) {
        LOG_ERROR("Lib.Http", "Invalid id={} (not a template, connection, or request)", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    *binding->epoll_id = epoll_id;
    *binding->user_arg = userArg;
    LOG_INFO("Lib.Http", "set epoll={} userArg={} at {} level (id={})", epoll_id, userArg,
             binding->kind, id);
    return 0;
}

s32 sceHttpGetEpoll(int id, void** eh, void** userArg) {
    LOG_INFO("Lib.Http", "called id={}, eh={}, userArg={}", id, Ptr(eh), Ptr(userArg));
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    if (eh == nullptr) {
        LOG_ERROR("Lib.Http", "eh output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    auto binding = ResolveEpollBinding(s, id);
    if (!binding) {
        LOG_ERROR("Lib.Http", "Invalid id={} (not a template, connection, or request)", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    *eh = reinterpret_cast<void*>(static_cast<std::intptr_t>(*binding->epoll_id));
    // userArg is optional here; eh is not.
    if (userArg != nullptr) {
        *userArg = *binding->user_arg;
    }
    LOG_INFO("Lib.Http", "got epoll id={} userArg={} from {} id={}", *binding->epoll_id,
             *binding->user_arg, binding->kind, id);
    return 0;
}

s32 sceHttpUnsetEpoll(int id) {
    LOG_INFO("Lib.Http", "called id={}", id);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    // Only requests are looked up; the binding is cleared by writing id 0 and a null user
    // argument.
    auto it = s.requests.find(id);
    if (it == s.requests.end()) {
        LOG_ERROR("Lib.Http", "Invalid reqId={}", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    it->second->epoll_id = 0;
    it->second->user_arg = nullptr;
    LOG_INFO("Lib.Http", "cleared epoll binding from reqId={}", id);
    return 0;
}

// Queued events are handed out first without waiting; if none, a timeout of 0, a destroyed epoll
// or library shutdown returns 0 at once, a negative timeout waits without limit and a positive one
// waits that many microseconds. The waits release s.mutex while blocked.
s32 sceHttpWaitRequest(void* eh, OrbisHttpNBEvent* nbev, int maxevents, int timeout) {
    LOG_DEBUG("Lib.Http", "called eh={}, nbev={}, maxevents={}, timeout={}", eh, Ptr(nbev),
              maxevents, timeout);
    HttpState& s = State();
    std::unique_lock lock(s.mutex);
    REQUIRE_INIT(s);
    if (eh == nullptr || maxevents <= 0 || nbev == nullptr) {
        LOG_ERROR("Lib.Http", "InvalidValue (maxevents={}, eh={}, nbev={})", maxevents, eh,
                  Ptr(nbev));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const s32 id = EpollIdOf(eh);
    auto it = s.epolls.find(id);
    if (it == s.epolls.end()) {
        LOG_ERROR("Lib.Http", "Invalid epoll handle (id={})", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // A local shared pointer keeps the epoll alive if sceHttpDestroyEpoll or sceHttpTerm erases it
    // during the wait.
    std::shared_ptr<Epoll> epoll = it->second;
    if (epoll->aborted) {
        LOG_INFO("Lib.Http", "epoll id={} already aborted, returning ABORTED", id);
        return ORBIS_HTTP_ERROR_ABORTED;
    }
    // Copies at most maxevents events in queue order: with 6 queued and maxevents 4, 4 are
    // returned and 2 stay for the next call.
    auto take = [&] {
        int n = 0;
        while (n < maxevents && !epoll->pending_events.empty()) {
            nbev[n++] = epoll->pending_events.front();
            epoll->pending_events.pop_front();
        }
        return n;
    };
    if (const int n = take(); n > 0) {
        LOG_INFO("Lib.Http", "epoll id={} returned {} events (no wait)", id, n);
        return n;
    }
    if (timeout == 0 || epoll->destroyed || s.shutting_down.load()) {
        return 0;
    }
    auto ready = [&] {
        return !epoll->pending_events.empty() || epoll->destroyed || epoll->aborted ||
               s.shutting_down.load();
    };
    if (timeout < 0) {
        epoll->cv.wait(lock, ready);
    } else {
        epoll->cv.wait_until(
            lock, std::chrono::steady_clock::now() + std::chrono::microseconds(timeout), ready);
    }
    // An abort wins over events that arrived with it; those stay queued.
    if (epoll->aborted) {
        LOG_INFO("Lib.Http", "epoll id={} woken by abort, returning ABORTED", id);
        return ORBIS_HTTP_ERROR_ABORTED;
    }
    const int n = take();
    if (epoll->destroyed) {
        LOG_INFO("Lib.Http", "epoll id={} woken because destroyed; returning {} events", id, n);
    } else {
        LOG_INFO("Lib.Http", "epoll id={} returned {} events after wait", id, n);
    }
    return n;
}

s32 sceHttpAbortWaitRequest(void* eh) {
    LOG_INFO("Lib.Http", "called eh={}", eh);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    if (eh == nullptr) {
        LOG_ERROR("Lib.Http", "eh is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const s32 id = EpollIdOf(eh);
    auto it = s.epolls.find(id);
    if (it == s.epolls.end()) {
        LOG_ERROR("Lib.Http", "Invalid epoll handle (id={})", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Wakes current waiters, which return ABORTED, and a new wait also returns ABORTED at once
    // while the flag is set.
    it->second->aborted = true;
    it->second->cv.notify_all();
    LOG_INFO("Lib.Http", "epoll id={} abort requested", id);
    return 0;
}

// Reads the flag at whichever level id names; a request's flag was copied from its connection when
// it was created.
s32 sceHttpGetNonblock(int id, int* isEnable) {
    LOG_INFO("Lib.Http", "called id={}, isEnable={}", id, Ptr(isEnable));
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    if (isEnable == nullptr) {
        LOG_ERROR("Lib.Http", "isEnable output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    std::string kind;
    HttpSettings* settings = ResolveSettings(id, &kind);
    if (settings == nullptr) {
        LOG_ERROR("Lib.Http", "Invalid id={}", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    *isEnable = settings->nonblock ? 1 : 0;
    return 0;
}

s32 sceHttpSetNonblock(int id, int isEnable) {
    LOG_INFO("Lib.Http", "called id={}, isEnable={}", id, isEnable);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    std::string kind;
    HttpSettings* settings = ResolveSettings(id, &kind);
    if (settings == nullptr) {
        LOG_ERROR("Lib.Http", "Invalid id={}", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    settings->nonblock = isEnable != 0;
    LOG_INFO("Lib.Http", "set {} id={} nonblock={}", kind, id, settings->nonblock);
    return 0;
}

s32 sceHttpTryGetNonblock(int id, int* isEnable) {
    LOG_INFO("Lib.Http", "called id={}, isEnable={}", id, Ptr(isEnable));
    return sceHttpGetNonblock(id, isEnable);
}

s32 sceHttpTrySetNonblock(int id, int isEnable) {
    LOG_INFO("Lib.Http", "called id={}, isEnable={}", id, isEnable);
    return sceHttpSetNonblock(id, isEnable);
}

// ---- waiting and reading ----

namespace {
// Which reader is asking; Gate uses it only to pick the code returned for a non-blocking request
// still in flight.
enum class Reader { Status, Length, Headers, Data };

// The completion gate: 0 when the request is Sent (the lock held), or the call's code.
s32 Gate(HttpState& s, std::unique_lock<std::mutex>& lock, s32 reqId, Reader reader,
         std::shared_ptr<HttpRequest>* out) {
    // Precondition: lock holds s.mutex. Aborted gives ABORTED, Created gives BEFORE_SEND, InFlight
    // either returns at once (non-blocking) or waits, and any other state passes with the request
    // in out.
    auto it = s.requests.find(reqId);
    if (it == s.requests.end()) {
        LOG_DEBUG("Lib.Http", "Invalid reqId={}", reqId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    std::shared_ptr<HttpRequest> request = it->second;
    auto fail = [&](s32 code) {
        LOG_ERROR("Lib.Http", "Wait failed for reqId={}: {:#x}", reqId, static_cast<u32>(code));
        return code;
    };
    if (request->state == RequestState::Aborted) {
        return fail(ORBIS_HTTP_ERROR_ABORTED);
    }
    if (request->state == RequestState::Created) {
        return fail(ORBIS_HTTP_ERROR_BEFORE_SEND);
    }
    if (request->state == RequestState::InFlight) {
        // Non-blocking mode never waits: status, header and data readers get EAGAIN, the length
        // reader gets BEFORE_SEND.
        if (request->settings.nonblock) {
            switch (reader) {
            case Reader::Status:
                LOG_DEBUG("Lib.Http", "reqId={}: response not yet ready, returning EAGAIN", reqId);
                return ORBIS_HTTP_ERROR_EAGAIN;
            case Reader::Length:
                LOG_DEBUG("Lib.Http", "reqId={}: response not yet ready, returning BEFORE_SEND",
                          reqId);
                return ORBIS_HTTP_ERROR_BEFORE_SEND;
            default:
                LOG_DEBUG("Lib.Http", "reqId={}: EAGAIN (response not yet ready)", reqId);
                return ORBIS_HTTP_ERROR_EAGAIN;
            }
        }
        // done_cv releases s.mutex while blocked and wakes when the request leaves InFlight or the
        // library shuts down; the predicate absorbs spurious wakeups.
        request->done_cv.wait(lock, [&] {
            return request->state != RequestState::InFlight || s.shutting_down.load();
        });
        // A wait that ended by shutdown or abort reports ABORTED instead of reading a response.
        if (s.shutting_down.load() || request->state == RequestState::Aborted) {
            return fail(ORBIS_HTTP_ERROR_ABORTED);
        }
    }
    *out = std::move(request);
    return 0;
}
} // namespace

s32 sceHttpGetStatusCode(int reqId, int* statusCode) {
    LOG_DEBUG("Lib.Http", "called reqId={}", reqId);
    HttpState& s = State();
    std::unique_lock lock(s.mutex);
    REQUIRE_INIT(s);
    if (statusCode == nullptr) {
        LOG_ERROR("Lib.Http", "statusCode output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    std::shared_ptr<HttpRequest> request;
    if (const s32 r = Gate(s, lock, reqId, Reader::Status, &request); r != 0) {
        return r;
    }
    // A status of 0 with a recorded errno means the transfer failed before any response came; that
    // is reported as BEFORE_SEND instead of a status of 0.
    if (request->response.status_code == 0 && request->last_errno != 0) {
        LOG_INFO("Lib.Http", "reqId={} transport failure, errno={:#x}, returning BEFORE_SEND",
                 reqId, static_cast<u32>(request->last_errno));
        return ORBIS_HTTP_ERROR_BEFORE_SEND;
    }
    *statusCode = request->response.status_code;
    LOG_INFO("Lib.Http", "reqId={} status={}", reqId, HttpStatusLabel(*statusCode));
    return 0;
}

s32 sceHttpGetResponseContentLength(int reqId, int* result, u64* contentLength) {
    LOG_INFO("Lib.Http", "called reqId={}, result={}, contentLength={}", reqId, Ptr(result),
             Ptr(contentLength));
    HttpState& s = State();
    std::unique_lock lock(s.mutex);
    REQUIRE_INIT(s);
    if (result == nullptr || contentLength == nullptr) {
        LOG_ERROR("Lib.Http", "result or contentLength output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    std::shared_ptr<HttpRequest> request;
    if (const s32 r = Gate(s, lock, reqId, Reader::Length, &request); r != 0) {
        return r;
    }
    *result = request->response.content_length_result;
    *contentLength = request->response.content_length;
    LOG_INFO("Lib.Http", "reqId={} result={:#x} contentLength={}", reqId, static_cast<u32>(*result),
             *contentLength);
    return 0;
}

s32 sceHttpGetAllResponseHeaders(int reqId, char** header, u64* headerSize) {
    LOG_INFO("Lib.Http", "called reqId={}, header={}, headerSize={}", reqId, Ptr(header),
             Ptr(headerSize));
    HttpState& s = State();
    std::unique_lock lock(s.mutex);
    REQUIRE_INIT(s);
    if (header == nullptr || headerSize == nullptr) {
        LOG_ERROR("Lib.Http", "header or headerSize output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    std::shared_ptr<HttpRequest> request;
    if (const s32 r = Gate(s, lock, reqId, Reader::Headers, &request); r != 0) {
        return r;
    }
    // The pointer handed out is into the request's own blob, not a copy, so it is usable only
    // while that request object lives and the blob is unchanged; an empty blob gives null and size
    // 0.
    std::string& blob = request->response.headers_blob;
    if (blob.empty()) {
        *header = nullptr;
        *headerSize = 0;
        LOG_INFO("Lib.Http", "reqId={} returning empty headers blob", reqId);
    } else {
        *header = blob.data();
        *headerSize = blob.size();
        LOG_INFO("Lib.Http", "reqId={} returning {} bytes of headers", reqId, blob.size());
    }
    return 0;
}

s32 sceHttpReadData(int reqId, void* data, u64 size) {
    LOG_INFO("Lib.Http", "called reqId={}, data={}, size={}", reqId, data, size);
    HttpState& s = State();
    std::unique_lock lock(s.mutex);
    REQUIRE_INIT(s);
    if (data == nullptr) {
        LOG_ERROR("Lib.Http", "data output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    std::shared_ptr<HttpRequest> request;
    if (const s32 r = Gate(s, lock, reqId, Reader::Data, &request); r != 0) {
        return r;
    }
    HttpResponse& response = request->response;
    // read_cursor counts bytes already handed out, so each call continues where the last stopped.
    const u64 available = response.body.size() - response.read_cursor;
    // One read hands out at most 1 GiB, so the count fits the signed 32-bit result.
    const u64 n = std::min<u64>({available, size, u64{1} << 30});
    // Example: a 10-byte body with cursor 4 and size 100 copies 6 bytes and moves the cursor to
    // 10; the next call returns 0.
    if (n != 0) {
        std::memcpy(data, response.body.data() + response.read_cursor, n);
        response.read_cursor += n;
    }
    LOG_INFO("Lib.Http", "reqId={} copied {} bytes (cursor {}/{}) ", reqId, n, response.read_cursor,
             response.body.size());
    return static_cast<s32>(n);
}

// No gate here: the errno is read in any request state, without waiting.
s32 sceHttpGetLastErrno(int reqId, int* errNum) {
    LOG_INFO("Lib.Http", "called reqId={}, errNum={}", reqId, Ptr(errNum));
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    if (errNum == nullptr) {
        LOG_ERROR("Lib.Http", "errNum output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    auto it = s.requests.find(reqId);
    if (it == s.requests.end()) {
        LOG_DEBUG("Lib.Http", "Invalid reqId={}", reqId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    *errNum = it->second->last_errno;
    return 0;
}

s32 sceHttpAbortRequest(int reqId) {
    LOG_INFO("Lib.Http", "called reqId={}", reqId);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    REQUIRE_INIT(s);
    auto it = s.requests.find(reqId);
    if (it == s.requests.end()) {
        LOG_ERROR("Lib.Http", "Invalid reqId={}", reqId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    HttpRequest& request = *it->second;
    // Only Created and InFlight requests move to Aborted, waking any waiter; a Sent request keeps
    // its response. The entry stays in the map until sceHttpDeleteRequest.
    if (request.state == RequestState::Created || request.state == RequestState::InFlight) {
        request.state = RequestState::Aborted;
        request.done_cv.notify_all();
        LOG_INFO("Lib.Http", "reqId={} marked Aborted", reqId);
    } else {
        LOG_INFO("Lib.Http", "reqId={} already Sent/Aborted, no-op", reqId);
    }
    return 0;
}

s32 sceHttpAbortRequestForce(int reqId) {
    LOG_INFO("Lib.Http", "called reqId={}", reqId);
    // Same effect as sceHttpAbortRequest.
    return sceHttpAbortRequest(reqId);
}

} // namespace Libraries::Http
