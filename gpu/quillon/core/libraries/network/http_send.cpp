// Sending HTTP requests: sceHttpSendRequest freezes a plan and starts one detached
// worker per request; the worker performs the exchange with cpp-httplib (OpenSSL, zlib),
// follows redirects itself, stores the response, wakes waiters and posts the epoll event.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <httplib.h>
#include <openssl/x509.h>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "core/libraries/network/http.h"
#include "core/libraries/network/http_internal.h"

namespace Libraries::Http {

namespace {

// Turns a request handle into a self-contained send plan, runs the exchange on a detached thread
// and publishes the outcome back into shared state. sceHttpSendRequest holds the state mutex while
// it checks the request's lifecycle, marks it InFlight and copies the URL path, settings and the
// template, connection and request headers into the plan. It then releases the lock before
// applying the seamless route and starting the thread. Worker calls RunRealHttpRequest, which
// loops over redirects with a fresh client per hop and rebuilds a raw header blob. The worker then
// takes the mutex again and either drops the result for a deleted, aborted or shut-down request,
// or stores it, notifies done_cv and queues the epoll event.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Converts microseconds to whole seconds, rounding up: 1 us becomes 1 s and 1,500,000 us becomes 2
// s. Zero means unset and yields the fallback, and the u64 widening keeps the addition from
// overflowing near the u32 maximum.
time_t Seconds(u32 us, time_t fallback) {
    return us == 0 ? fallback : static_cast<time_t>((u64{us} + 999'999) / 1'000'000);
}

// Used on redirect targets: a CR or LF in a host or path would end the request line or a header
// early.
bool HasCrLf(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// A Host header value: the host, with the port unless it is the scheme's default.
std::string HostValue(const std::string& scheme, const std::string& host, u16 port) {
    // Same rule as RewriteHostHeader, but built from explicit parts so a redirect can apply it to
    // the updated plan.
    if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) {
        return host;
    }
    return host + ":" + std::to_string(port);
}

// Headers that carry the caller's credentials for one server.
bool IsCredentialHeader(std::string_view name) {
    return EqualsIgnoreCase(name, "Authorization") || EqualsIgnoreCase(name, "Cookie") ||
           EqualsIgnoreCase(name, "Proxy-Authorization");
}

// The largest decoded response body kept. The game's answers (web-API records, rankings,
// title storage) are kilobytes, a few megabytes at most; a body past this is no answer of
// theirs but, say, a compressed body that inflates without end, and ends the exchange.
constexpr std::size_t kMaxResponseBody = std::size_t{64} << 20;

} // namespace

const char* MethodName(s32 method) {
    static constexpr const char* kNames[] = {"GET",    "POST",  "HEAD",    "OPTIONS", "PUT",
                                             "DELETE", "TRACE", "CONNECT", "CUSTOM"};
    // Ids 0 to 8 index the table; anything else, including negative ids, yields "?".
    return method >= 0 && method <= 8 ? kNames[method] : "?";
}

std::string HttpStatusLabel(s32 status) {
    switch (status) {
    case 0:
        return "0 (no status)";
    case 200:
        return "200 OK";
    case 204:
        return "204 No Content";
    case 301:
        return "301 Moved Permanently";
    case 302:
        return "302 Found";
    case 304:
        return "304 Not Modified";
    case 400:
        return "400 Bad Request";
    case 401:
        return "401 Unauthorized";
    case 403:
        return "403 Forbidden";
    case 404:
        return "404 Not Found";
    case 500:
        return "500 Internal Server Error";
    case 502:
        return "502 Bad Gateway";
    case 503:
        return "503 Service Unavailable";
    default:
        return std::to_string(status);
    }
}

bool EnvFlagEnabled(const char* key) {
    const char* value = std::getenv(key);
    // Set means present, non-empty and not exactly "0", so "00" or "false" both count as enabled.
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// Scans CRLF-separated lines for the first one whose name before the colon equals name, ignoring
// case. The value is everything after the colon with leading spaces and tabs removed; trailing
// whitespace is kept. The returned view points into blob and is valid only while blob is.
std::optional<std::string_view> FindResponseHeader(std::string_view blob, std::string_view name) {
    std::size_t start = 0;
    while (start < blob.size()) {
        std::size_t end = blob.find("\r\n", start);
        const std::string_view line = blob.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && EqualsIgnoreCase(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            return value;
        }
        if (end == std::string_view::npos) {
            break;
        }
        // Skips the two-byte CRLF. A blob with no final CRLF ends at its last line through the
        // npos check above.
        start = end + 2;
    }
    return std::nullopt;
}

// Follows 300, 301, 302, 303 and 307, but follows a POST (method 1) only on 303; 308 is not in the
// set. Example: a 302 answering a POST gives false, while a 303 answering a POST gives true.
bool IsFollowableRedirect(s32 status, s32 method) {
    const bool redirect =
        status == 300 || status == 301 || status == 302 || status == 303 || status == 307;
    return redirect && (status == 303 || method != 1);
}

// Only 303 changes the method, to GET (0), unless the request was HEAD (2); every other case keeps
// the method.
s32 MethodAfterRedirect(s32 status, s32 method) {
    return status == 303 && method != 2 ? 0 : method;
}

// Accepts an absolute http or https URL or an absolute path. Relative references such as "next" or
// "../x", and other schemes, yield nullopt. A path-only location keeps the current scheme, host
// and port.
std::optional<ResolvedRedirect> ResolveRedirectLocation(std::string_view scheme,
                                                        std::string_view host, u16 port,
                                                        std::string_view location) {
    if (location.empty()) {
        return std::nullopt;
    }
    if (const std::size_t sep = location.find("://"); sep != std::string_view::npos) {
        ResolvedRedirect r;
        r.scheme = LowerAscii(location.substr(0, sep));
        if (r.scheme != "http" && r.scheme != "https") {
            return std::nullopt;
        }
        const std::string_view rest = location.substr(sep + 3);
        const std::size_t slash = rest.find('/');
        const std::string_view authority = rest.substr(0, slash);
        if (authority.empty()) {
            return std::nullopt;
        }
        // For an explicit port, leading spaces are skipped and digits are read up to the first
        // non-digit; any text after them is ignored. The loop stops once value passes 65535 so it
        // cannot overflow: "99999" is read whole and rejected, and ":0" or a bare ":" are rejected
        // as well.
        if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
            r.host = std::string(authority.substr(0, colon));
            std::string_view digits = authority.substr(colon + 1);
            while (!digits.empty() && digits.front() == ' ') {
                digits.remove_prefix(1);
            }
            u32 value = 0;
            std::size_t count = 0;
            while (count < digits.size() && digits[count] >= '0' && digits[count] <= '9' &&
                   value <= 65535) {
                value = value * 10 + static_cast<u32>(digits[count] - '0');
                ++count;
            }
            if (count == 0 || value < 1 || value > 65535) {
                return std::nullopt;
            }
            r.port = static_cast<u16>(value);
        } else {
            r.host = std::string(authority);
            r.port = r.scheme == "https" ? 443 : 80;
        }
        // With no slash after the authority the path defaults to "/".
        r.path =
            slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
        return r;
    }
    if (location.front() == '/') {
        return ResolvedRedirect{std::string(scheme), std::string(host), port,
                                std::string(location)};
    }
    return std::nullopt;
}

// Maps the client library's error enum to ORBIS_HTTP error codes. The int is cast back to the
// enum, so values it does not list fall to the default, UNKNOWN.
s32 MapClientError(int error, bool read_timed_out) {
    switch (static_cast<httplib::Error>(error)) {
    case httplib::Error::Success:
        return 0;
    case httplib::Error::Connection:
        return ORBIS_HTTP_ERROR_RESOLVER_ENOHOST;
    case httplib::Error::Read:
        // This client reports a read time-out as a read failure.
        return read_timed_out ? ORBIS_HTTP_ERROR_TIMEOUT : ORBIS_HTTP_ERROR_BROKEN;
    case httplib::Error::Write:
        return ORBIS_HTTP_ERROR_BROKEN;
    case httplib::Error::ExceedRedirectCount:
        return ORBIS_HTTP_ERROR_NETWORK;
    case httplib::Error::Canceled:
        return ORBIS_HTTP_ERROR_ABORTED;
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
        return ORBIS_HTTP_ERROR_SSL;
    case httplib::Error::ConnectionTimeout:
        return ORBIS_HTTP_ERROR_TIMEOUT;
    default:
        return ORBIS_HTTP_ERROR_UNKNOWN;
    }
}

// Works on a copy so that redirects can rewrite the target, method and headers without touching
// the caller's plan. It returns 0 with bits set to kEventsCompleted whenever a response arrived,
// whatever its status. A transport failure returns a mapped error, leaves bits at 0 and resets the
// response.
s32 RunRealHttpRequest(const SendRequestPlan& original, HttpResponse* response, u32* bits) {
    *bits = 0;
    SendRequestPlan plan = original;
    int redirects = 0;
    for (;;) {
        // The base URL leaves out the port only when it is the scheme's default.
        std::string base = plan.scheme + "://" + plan.host;
        if ((plan.scheme == "http" && plan.port != 80) ||
            (plan.scheme == "https" && plan.port != 443)) {
            base += ":" + std::to_string(plan.port);
        }
        // A new client is built for each hop, because a redirect may change the scheme, host or
        // port that the client is constructed with.
        httplib::Client client(base, std::string(), std::string());
        // Unset timeouts default to 30 s for connect and 120 s for send and receive. read_seconds
        // is kept so a read time-out can be recognised further down.
        const time_t read_seconds = Seconds(plan.settings.recv_timeout_us, 120);
        client.set_connection_timeout(Seconds(plan.settings.connect_timeout_us, 30), 0);
        client.set_read_timeout(read_seconds, 0);
        client.set_write_timeout(Seconds(plan.settings.send_timeout_us, 120), 0);
        // The loop below follows redirects itself, so the depth limit, method changes and header
        // pruning stay under this code's control.
        client.set_follow_location(false);
        // When on, the client decodes compressed bodies before the receiver sees them, so the size
        // cap applies to decoded bytes.
        client.set_decompress(plan.settings.inflate_gzip);
        if (plan.scheme == "https") {
            // Verification stays on unless the game switched it off for this object; the
            // authorities a game loads never turn it off.
            const bool verify = (plan.settings.ssl_flags & 0x01) != 0;
            if (!verify) {
                LOG_WARNING("Lib.Http",
                            "{}://{}: server cert verification disabled "
                            "(ssl_flags={:#x})",
                            plan.scheme, plan.host, plan.settings.ssl_flags);
            }
            client.enable_server_certificate_verification(verify);
            if (verify && !plan.custom_cas.empty()) {
                // The context's own authorities are trusted besides the host's store.
                X509_STORE* store = X509_STORE_new();
                X509_STORE_set_default_paths(store);
                for (const std::string& der : plan.custom_cas) {
                    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
                    // d2i_X509 advances bytes, and a blob that fails to parse is skipped without
                    // error. X509_STORE_add_cert takes its own reference, so the local one is
                    // freed.
                    if (X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()))) {
                        X509_STORE_add_cert(store, cert);
                        X509_free(cert);
                    }
                }
                client.set_ca_cert_store(store); // the client owns the store
            }
        }
        httplib::Headers headers;
        // Records whether the caller already named an encoding, so gzip is not added a second
        // time.
        bool has_accept_encoding = false;
        // The body's type goes to the client with the body: as a header too it would
        // leave twice.
        const bool typed_body = plan.method == 1 || plan.method == 4 || plan.method == 5;
        for (const auto& [name, value] : plan.headers) {
            if (typed_body && EqualsIgnoreCase(name, "Content-Type")) {
                continue;
            }
            headers.emplace(name, value);
            has_accept_encoding |= EqualsIgnoreCase(name, "Accept-Encoding");
        }
        if (plan.settings.accept_encoding_gzip && !has_accept_encoding) {
            headers.emplace("Accept-Encoding", "gzip");
        }
        // Every method goes out as one request whose body arrives through a receiver, so
        // that the decoded body is bounded while it is read, not after.
        httplib::Request request;
        request.path = plan.path;
        request.headers = std::move(headers);
        // Methods 0 to 5 take their names from the table, and CUSTOM (8) uses the caller's text.
        // TRACE (6), CONNECT (7) and unknown ids are sent as GET.
        switch (plan.method) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
            request.method = MethodName(plan.method);
            break;
        case 8:
            request.method = plan.method_text.empty() ? "GET" : plan.method_text;
            break;
        default:
            LOG_ERROR("Lib.Http", "Unsupported method {}; using GET", plan.method);
            request.method = "GET";
            break;
        }
        // POST, PUT and DELETE carry the body with Content-Type set here. CUSTOM carries the body
        // too, but its type stayed among the copied headers. GET, HEAD and OPTIONS send no body.
        if (typed_body) {
            if (!plan.content_type.empty()) {
                request.headers.emplace("Content-Type", plan.content_type);
            }
            request.body.assign(plan.body.begin(), plan.body.end());
        } else if (plan.method == 8) {
            request.body.assign(plan.body.begin(), plan.body.end());
        }
        std::vector<u8> received;
        bool too_large = false;
        bool no_memory = false;
        // Appends each chunk; returning false stops the transfer and fails the send, and the flags
        // record why. The test is written as size > cap - received so it cannot overflow, since
        // received never exceeds the cap: with 63 MiB already received, a 2 MiB chunk is refused.
        request.content_receiver = [&](const char* data, std::size_t size, u64, u64) {
            if (size > kMaxResponseBody - received.size()) {
                too_large = true;
                return false;
            }
            try {
                const auto* bytes = reinterpret_cast<const u8*>(data);
                received.insert(received.end(), bytes, bytes + size);
            } catch (const std::bad_alloc&) {
                no_memory = true;
                return false;
            }
            return true;
        };
        const auto started = std::chrono::steady_clock::now();
        // Starts as a failed result, so if send throws, the result still reports an error rather
        // than an empty success.
        httplib::Result result{nullptr, httplib::Error::Unknown};
        try {
            result = client.send(request);
        } catch (const std::exception& e) {
            // Whatever the client throws ends this exchange as a failed one.
            LOG_ERROR("Lib.Http", "cpp-httplib threw for {} {}{}: {}", MethodName(plan.method),
                      base, plan.path, e.what());
            no_memory |= dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
        }
        // On failure, the too-large and no-memory flags only choose the log message; the returned
        // code comes from the client error.
        if (!result) {
            const httplib::Error e = result.error();
            const double waited =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (too_large) {
                LOG_ERROR("Lib.Http", "response body of {} {}{} exceeds {} bytes; exchange ended",
                          MethodName(plan.method), base, plan.path, kMaxResponseBody);
            } else if (no_memory) {
                LOG_ERROR("Lib.Http", "no memory for the response of {} {}{}",
                          MethodName(plan.method), base, plan.path);
            }
            LOG_ERROR("Lib.Http", "cpp-httplib failed for {} {}{}: error={} ({})",
                      MethodName(plan.method), base, plan.path, static_cast<int>(e),
                      httplib::to_string(e));
            *response = HttpResponse{};
            // A read error counts as a time-out when the wait reached the read timeout minus 50
            // ms. With 120 s configured, a read failing after 119.97 s maps to TIMEOUT, and one
            // failing after 3 s maps to BROKEN.
            return MapClientError(static_cast<int>(e),
                                  waited + 0.05 >= static_cast<double>(read_seconds));
        }
        const httplib::Response& res = result.value();
        // These fields are overwritten on each hop, so after redirects only the last hop's
        // response remains.
        response->status_code = res.status;
        response->body = std::move(received);
        response->content_length = response->body.size();
        response->content_length_result = 0;
        response->read_cursor = 0;
        // Rebuilds a raw status line and header block for FindResponseHeader. The phrase is the
        // label after its first space, so "404 Not Found" gives "HTTP/1.1 404 Not Found".
        const std::string label = HttpStatusLabel(res.status);
        const std::size_t blank = label.find(' ');
        std::string blob = "HTTP/1.1 " + std::to_string(res.status) + " " +
                           (blank == std::string::npos ? label : label.substr(blank + 1)) + "\r\n";
        for (const auto& [name, value] : res.headers) {
            blob += name + ": " + value + "\r\n";
        }
        blob += "\r\n";
        response->headers_blob = std::move(blob);

        // Without auto_redirect the first response is final. With it, once five hops have been
        // followed, the next response is returned as it is, even if it is a redirect.
        if (!plan.settings.auto_redirect) {
            break;
        }
        if (redirects >= 5) {
            LOG_INFO("Lib.Http",
                     "redirect depth limit ({}) reached; returning final response "
                     "status={}",
                     5, res.status);
            break;
        }
        if (!IsFollowableRedirect(res.status, plan.method)) {
            break;
        }
        // The first Location header wins, matched without regard to case.
        std::string location;
        for (const auto& [name, value] : res.headers) {
            if (EqualsIgnoreCase(name, "Location")) {
                location = value;
                break;
            }
        }
        if (location.empty()) {
            LOG_INFO("Lib.Http", "{} response without Location header; returning as-is",
                     res.status);
            break;
        }
        auto next = ResolveRedirectLocation(plan.scheme, plan.host, plan.port, location);
        // Hosts or paths containing CR or LF are refused, as is anything ResolveRedirectLocation
        // rejects; the redirect response then becomes the final one.
        if (!next || HasCrLf(next->host) || HasCrLf(next->path)) {
            LOG_INFO("Lib.Http",
                     "{} response Location='{}' unresolvable (relative or malformed); returning "
                     "as-is",
                     res.status, location);
            break;
        }
        if (plan.scheme == "https" && next->scheme == "http") {
            // Never follow from an encrypted exchange to a plain one.
            LOG_WARNING("Lib.Http", "{} redirect from https to http ({}) not followed", res.status,
                        location);
            break;
        }
        // port_changed counts only when the host stays the same, because a host change already
        // rewrites Host together with its port. origin_changed also covers a change of scheme
        // alone, which drops credentials without touching Host.
        const bool host_changed = next->host != plan.host;
        const bool port_changed = !host_changed && next->port != plan.port;
        const bool origin_changed =
            host_changed || next->port != plan.port || next->scheme != plan.scheme;
        const s32 old_method = plan.method;
        plan.scheme = next->scheme;
        plan.host = next->host;
        plan.port = next->port;
        plan.path = next->path;
        plan.method = MethodAfterRedirect(res.status, old_method);
        // A 303 makes the request bodiless, so its body, type and length headers are removed; a
        // HEAD keeps both its method and its body.
        if (res.status == 303 && old_method != 2) {
            plan.body.clear();
            plan.content_type.clear();
            std::erase_if(plan.headers, [](const auto& h) {
                return EqualsIgnoreCase(h.first, "Content-Type") ||
                       EqualsIgnoreCase(h.first, "Content-Length");
            });
        }
        // Only existing Host headers are rewritten, to the new host plus its port unless that port
        // is the scheme's default.
        if (host_changed || port_changed) {
            const std::string value = HostValue(plan.scheme, plan.host, plan.port);
            for (auto& [name, v] : plan.headers) {
                if (EqualsIgnoreCase(name, "Host")) {
                    v = value;
                }
            }
        }
        if (origin_changed) {
            // Credentials meant for one origin (scheme, host and port) are not handed to
            // another.
            std::erase_if(plan.headers, [](const auto& h) { return IsCredentialHeader(h.first); });
        }
        LOG_INFO("Lib.Http", "redirect: depth={} status={} {} -> {} {}://{}:{}{}", redirects,
                 res.status, MethodName(old_method), MethodName(plan.method), plan.scheme,
                 plan.host, plan.port, plan.path);
        // Counted only after the hop is prepared, so the logged depth starts at 0.
        ++redirects;
    }
    *bits = kEventsCompleted;
    return 0;
}

namespace {

// Logs the request's URL, its connection and template, its settings and all three header layers,
// but only when Info logging is on. Each header value is passed through SecretText together with
// its name.
void LogSendRequestSettings(HttpState& s, const HttpRequest& request, s32 reqId, u64 size) {
    if (!Common::Log::ShouldLog(spdlog::level::Info)) {
        return;
    }
    LOG_INFO("Lib.Http", "--- SendRequest dump reqId={} ---", reqId);
    LOG_INFO("Lib.Http", "  method={} url={} body_size={}",
             !request.method_text.empty()                 ? request.method_text
             : request.method >= 0 && request.method <= 8 ? std::string(MethodName(request.method))
                                                          : std::string("(unset)"),
             request.url.empty() ? std::string("(unset)") : request.url, size);
    const HttpConnection* conn = nullptr;
    const HttpTemplate* tmpl = nullptr;
    if (auto c = s.connections.find(request.conn_id); c != s.connections.end()) {
        conn = &c->second;
        LOG_INFO("Lib.Http", "  connection: {}://{}:{} keep_alive={} secure={}", conn->scheme,
                 conn->host, conn->port, conn->keep_alive, conn->secure);
        if (auto t = s.templates.find(conn->tmpl_id); t != s.templates.end()) {
            tmpl = &t->second;
            LOG_INFO("Lib.Http", "  template: ua=\"{}\" http_ver={} auto_proxy_conf={}", tmpl->ua,
                     tmpl->http_ver, tmpl->auto_proxy_conf);
        }
    }
    const HttpSettings& st = request.settings;
    LOG_INFO("Lib.Http",
             "  timeouts: connect={}us send={}us recv={}us resolve={}us resolve_retry={}",
             st.connect_timeout_us, st.send_timeout_us, st.recv_timeout_us, st.resolve_timeout_us,
             st.resolve_retry);
    LOG_INFO("Lib.Http",
             "  flags: auto_redirect={} inflate_gzip={} accept_encoding_gzip={} "
             "nonblock={}",
             st.auto_redirect, st.inflate_gzip, st.accept_encoding_gzip, st.nonblock);
    LOG_INFO("Lib.Http", "  buffers: recv_block_size={} response_header_max={}", st.recv_block_size,
             st.response_header_max);
    LOG_INFO("Lib.Http", "  ssl_flags={:#x}", st.ssl_flags);
    if (!st.proxy_host.empty() || st.http_proxy_conf != 0 || st.wlan_proxy_conf != 0) {
        LOG_INFO("Lib.Http", "  proxy: {}:{} http_conf={} wlan_conf={}",
                 st.proxy_host.empty() ? std::string("(empty)") : st.proxy_host, st.proxy_port,
                 st.http_proxy_conf, st.wlan_proxy_conf);
    }
    if (request.epoll_id != 0) {
        LOG_INFO("Lib.Http", "  epoll: bound to epoll_id={} user_arg={}", request.epoll_id,
                 request.user_arg);
    }
    auto dump = [](const char* label, const HeaderList& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            LOG_INFO("Lib.Http", "  header[{}] {}: {}", label, list[i].first,
                     SecretText(list[i].second, list[i].first));
        }
    };
    if (tmpl != nullptr) {
        dump("template", tmpl->headers);
    }
    if (conn != nullptr) {
        dump("connection", conn->headers);
    }
    dump("request", request.headers);
    LOG_INFO("Lib.Http", "--- end dump reqId={} ---", reqId);
}

// Runs without the mutex until the exchange ends. plan is the worker's own copy, and the
// shared_ptr keeps the request object alive even if its table entry is erased meanwhile.
void Worker(std::shared_ptr<HttpRequest> request, s32 reqId, SendRequestPlan plan, bool online) {
    HttpResponse response;
    u32 bits = 0;
    s32 result;
    // When offline, the network is skipped and the result is RESOLVER_ENODNS; the capture below
    // still runs.
    if (online) {
        try {
            result = RunRealHttpRequest(plan, &response, &bits);
            // Placement headers are taken only from exchanges that completed.
            if (result == 0) {
                GravemireHostPlacementStep(plan, response);
            }
        } catch (const std::exception& e) {
            // The game sees a failed exchange; the process goes on.
            LOG_ERROR("Lib.Http", "reqId={}: exchange failed ({})", reqId, e.what());
            response = HttpResponse{};
            bits = 0;
            result = ORBIS_HTTP_ERROR_UNKNOWN;
        }
    } else {
        result = ORBIS_HTTP_ERROR_RESOLVER_ENODNS;
    }
    // Runs before the lock is taken, so file writes never hold the mutex.
    CaptureGravemireSummon(plan, response, result);
    HttpState& s = State();
    std::lock_guard guard(s.mutex);
    // A request that was deleted, aborted or caught by shutdown keeps its current state and gets
    // no epoll event, but waiters on done_cv are still woken.
    if (s.shutting_down.load() || request->deleted || request->state == RequestState::Aborted) {
        const char* why = s.shutting_down.load() ? "shutdown"
                          : request->deleted     ? "deleted"
                                                 : "aborted";
        LOG_INFO("Lib.Http",
                 "reqId={} worker finished but request was {} before completion; dropping result "
                 "(would have been status={}, errno={:#x})",
                 reqId, why, response.status_code, static_cast<u32>(result));
        request->done_cv.notify_all();
        return;
    }
    // Status and size are read before the response is moved into the request.
    const s32 status = response.status_code;
    const std::size_t body_size = response.body.size();
    request->response = std::move(response);
    request->state = RequestState::Sent;
    request->last_errno = result;
    if (result == 0) {
        LOG_INFO("Lib.Http", "(SUCCESS) reqId={} status={} body={} bytes", reqId, status,
                 body_size);
    } else {
        LOG_INFO("Lib.Http", "(TRANSPORT FAIL) reqId={} -> {} (body {} bytes, errno={:#x})", reqId,
                 status, body_size, static_cast<u32>(result));
    }
    request->done_cv.notify_all();
    if (request->epoll_id != 0) {
        auto it = s.epolls.find(request->epoll_id);
        if (it != s.epolls.end() && !it->second->destroyed) {
            // A failed exchange reports kEventsFailed instead of the completed bits. The event
            // goes only to an epoll that is still registered and not destroyed.
            const u32 event_bits = result == 0 ? bits : kEventsFailed;
            OrbisHttpNBEvent event{event_bits, event_bits, reqId, 0,
                                   reinterpret_cast<u64>(request->user_arg)};
            it->second->pending_events.push_back(event);
            it->second->cv.notify_all();
            LOG_DEBUG("Lib.Http", "pushed epoll event for reqId={} on epoll={} bits={:#x}", reqId,
                      request->epoll_id, event_bits);
        }
    }
}

} // namespace

// Returns 0 once the worker is started, or after recording the failure to start one. The
// exchange's own outcome reaches the game through last_errno, the stored response, done_cv and the
// epoll event.
s32 sceHttpSendRequest(int reqId, const void* postData, u64 size) {
    LOG_INFO("Lib.Http", "called reqId={}, postData={}, size={}", reqId, postData, size);
    HttpState& s = State();
    SendRequestPlan plan;
    std::shared_ptr<HttpRequest> request;
    {
        std::lock_guard guard(s.mutex);
        if (!s.initialized) {
            LOG_ERROR("Lib.Http", "Not initialized");
            return ORBIS_HTTP_ERROR_BEFORE_INIT;
        }
        auto it = s.requests.find(reqId);
        if (it == s.requests.end()) {
            LOG_ERROR("Lib.Http", "Invalid reqId={}", reqId);
            return ORBIS_HTTP_ERROR_INVALID_ID;
        }
        request = it->second;
        // Each request is sent once: InFlight and Sent reject a second send with
        // AFTER_SEND_ALREADY, and Aborted rejects it with ABORTED.
        if (request->state == RequestState::InFlight || request->state == RequestState::Sent) {
            LOG_ERROR("Lib.Http", "Request already sent (reqId={})", reqId);
            return ORBIS_HTTP_ERROR_AFTER_SEND_ALREADY;
        }
        if (request->state == RequestState::Aborted) {
            LOG_ERROR("Lib.Http", "Request was aborted (reqId={})", reqId);
            return ORBIS_HTTP_ERROR_ABORTED;
        }
        // Marked InFlight while still locked, so a concurrent second send for the same id is
        // refused.
        request->state = RequestState::InFlight;
        LogSendRequestSettings(s, *request, reqId, size);
        plan.method = request->method;
        plan.method_text = request->method_text;
        // A CUSTOM method with no text is sent as PATCH.
        if (plan.method == 8 && plan.method_text.empty()) {
            plan.method_text = "PATCH";
        }
        plan.path = "/";
        if (const std::size_t sep = request->url.find("://"); sep != std::string::npos) {
            if (const std::size_t slash = request->url.find('/', sep + 3);
                slash != std::string::npos) {
                plan.path = request->url.substr(slash);
            }
        }
        plan.settings = request->settings;
        std::string user_agent;
        // The target comes from the connection, not the URL. Headers stack in the order template,
        // connection, request, and later layers are appended without removing earlier entries of
        // the same name.
        if (auto c = s.connections.find(request->conn_id); c != s.connections.end()) {
            plan.scheme = c->second.scheme;
            plan.host = c->second.host;
            plan.port = c->second.port;
            if (auto t = s.templates.find(c->second.tmpl_id); t != s.templates.end()) {
                plan.headers = t->second.headers;
                user_agent = t->second.ua;
                // custom_ca records whether the template's context has custom authorities
                // registered; custom_cas copies their DER blobs for the worker.
                plan.custom_ca = s.custom_ca_contexts.contains(t->second.libhttp_ctx_id);
                if (auto cas = s.custom_cas.find(t->second.libhttp_ctx_id);
                    cas != s.custom_cas.end()) {
                    plan.custom_cas = cas->second;
                }
            }
            plan.headers.insert(plan.headers.end(), c->second.headers.begin(),
                                c->second.headers.end());
        }
        plan.headers.insert(plan.headers.end(), request->headers.begin(), request->headers.end());
        // The template's user agent goes out unless a header names another one.
        if (!user_agent.empty() &&
            std::none_of(plan.headers.begin(), plan.headers.end(),
                         [](const auto& h) { return EqualsIgnoreCase(h.first, "User-Agent"); })) {
            plan.headers.emplace_back("User-Agent", user_agent);
        }
        // The first Content-Type in stacking order becomes the body type, so a template value is
        // chosen over a request one.
        for (const auto& [name, value] : plan.headers) {
            if (EqualsIgnoreCase(name, "Content-Type")) {
                plan.content_type = value;
                break;
            }
        }
        // The body is copied so postData need not outlive the call; a null pointer or zero size
        // leaves the body empty.
        if (postData != nullptr && size != 0) {
            const u8* bytes = static_cast<const u8*>(postData);
            plan.body.assign(bytes, bytes + size);
        }
    }
    // Applied outside the lock to the private copy, after all headers are assembled, so the Host
    // rewrite sees them.
    ApplyGravemireSeamlessRoute(plan);
    const bool online = EmulatorSettingsImpl::IsConnectedToNetwork();
    LOG_INFO("Lib.Http", "reqId={} dispatched to async worker [{} {} {}://{}:{}{}]", reqId,
             online ? "ONLINE" : "OFFLINE", MethodName(plan.method), plan.scheme, plan.host,
             plan.port, plan.path);
    try {
        // The thread takes ownership of the plan and a request reference. It is detached, so
        // nothing joins it, and completion is observed only through the shared state and events.
        std::thread(Worker, std::move(request), reqId, std::move(plan), online).detach();
    } catch (const std::system_error& e) {
        // No thread: the request completes at once as a failed exchange.
        LOG_ERROR("Lib.Http", "reqId={}: no worker thread ({})", reqId, e.what());
        // The id is looked up again because the table may have changed while unlocked; no epoll
        // event is queued on this path.
        std::lock_guard guard(s.mutex);
        if (auto it = s.requests.find(reqId); it != s.requests.end()) {
            it->second->state = RequestState::Sent;
            it->second->last_errno = ORBIS_HTTP_ERROR_UNKNOWN;
            it->second->done_cv.notify_all();
        }
    }
    return 0;
}

} // namespace Libraries::Http
