// Real HTTP and HTTPS requests against local Python servers (tests/data/net/http_server.py)
// with online play on: statuses, methods, bodies, redirects, refused and timed-out
// exchanges, abort and delete in flight, TLS with a certificate authority made here by
// openssl, and gzip. Loopback only; the servers are stopped by the test.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "core/libraries/network/http.h"
#include "core/libraries/network/http2.h"
#include "gpu/shim/vtnet/vtnet_notices.h"
#include "runtime/common/sanitizers.h"
#include "tests/gpu/quillon/core/libraries/network/net_test_util.h"

using namespace Libraries::Http;

namespace {

const bool kOnline = [] {
    setenv("VT_ONLINE", "1", 1);
    return true;
}();

const std::string kServer = std::string(KV8_TEST_DATA_DIR) + "/net/http_server.py";

struct Outcome {
    s32 send = 0;
    s32 status_result = 0;
    int status = 0;
    int last_errno = 0;
    std::string body;
    std::string headers;
};

class HttpRequests : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::filesystem::temp_directory_path() / ("kv8-http-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        const std::string d = dir.string();
        std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
        const std::string script =
            "cd '" + d +
            "' && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=kv8-test-ca >/dev/null 2>&1 && "
            "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr "
            "-subj /CN=127.0.0.1 >/dev/null 2>&1 && "
            "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
            "-days 2 -extfile ext.cnf >/dev/null 2>&1";
        ASSERT_EQ(std::system(script.c_str()), 0);
        plain = new nettest::PythonPeer("import runpy, sys; sys.argv = sys.argv[1:]; "
                                        "runpy.run_path(sys.argv[0], run_name='__main__')",
                                        {kServer});
        plain_port = static_cast<u16>(std::stoi(plain->Line()));
        tls = new nettest::PythonPeer("import runpy, sys; sys.argv = sys.argv[1:]; "
                                      "runpy.run_path(sys.argv[0], run_name='__main__')",
                                      {kServer, "--tls", d + "/srv.pem", d + "/srv.key"});
        tls_port = static_cast<u16>(std::stoi(tls->Line()));
        setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete plain;
        delete tls;
        std::filesystem::remove_all(dir);
    }
    void SetUp() override {
        ctx = sceHttpInit(0, 0, 65536);
        tmpl = sceHttpCreateTemplate(ctx, "kv8-test", 2, 0);
        ASSERT_GT(tmpl, 0);
    }
    void TearDown() override {
        sceHttpTerm(ctx);
    }

    static std::string Plain(const std::string& path, const char* host = "127.0.0.1") {
        return "http://" + std::string(host) + ":" + std::to_string(plain_port) + path;
    }
    static std::string Tls(const std::string& path, const char* host = "127.0.0.1") {
        return "https://" + std::string(host) + ":" + std::to_string(tls_port) + path;
    }

    // Creates the request (method by number, or by text when given), lets the caller
    // adjust it, sends it and waits for the outcome through the blocking reading calls.
    template <typename Adjust>
    Outcome Run(const std::string& url, int method, const std::string& body, Adjust&& adjust,
                const char* method_text = nullptr) {
        Outcome o;
        const s32 conn = sceHttpCreateConnectionWithURL(tmpl, url.c_str(), false);
        EXPECT_GT(conn, 0) << url;
        const s32 req = method_text != nullptr
                            ? sceHttpCreateRequestWithURL2(conn, method_text, url.c_str(), 0)
                            : sceHttpCreateRequestWithURL(conn, method, url.c_str(), 0);
        EXPECT_GT(req, 0) << url;
        adjust(req);
        o.send = sceHttpSendRequest(req, body.empty() ? nullptr : body.data(), body.size());
        o.status_result = sceHttpGetStatusCode(req, &o.status);
        sceHttpGetLastErrno(req, &o.last_errno);
        int length_result = 0;
        u64 length = 0;
        if (sceHttpGetResponseContentLength(req, &length_result, &length) == 0 &&
            length_result == 0) {
            o.body.reserve(length);
        }
        std::vector<char> buffer(65536);
        s32 n;
        while ((n = sceHttpReadData(req, buffer.data(), buffer.size())) > 0) {
            o.body.append(buffer.data(), static_cast<std::size_t>(n));
        }
        char* header = nullptr;
        u64 size = 0;
        if (sceHttpGetAllResponseHeaders(req, &header, &size) == 0 && header != nullptr) {
            o.headers.assign(header, size);
        }
        sceHttpDeleteRequest(req);
        sceHttpDeleteConnection(conn);
        return o;
    }
    Outcome Run(const std::string& url, int method = 0, const std::string& body = "") {
        return Run(url, method, body, [](s32) {});
    }

    static inline std::filesystem::path dir;
    static inline nettest::PythonPeer* plain = nullptr;
    static inline nettest::PythonPeer* tls = nullptr;
    static inline u16 plain_port = 0;
    static inline u16 tls_port = 0;
    int ctx = 0;
    int tmpl = 0;
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A raw loopback server: takes connections one after another, keeps every byte each one
// sends (a second request in the same stream included) and answers each with `reply` once
// the head of its request is in, then closes it.
class RawServer {
public:
    explicit RawServer(std::string reply) : reply_(std::move(reply)) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listen_fd_, 8);
        socklen_t l = sizeof(a);
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~RawServer() {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    std::string Received() {
        std::lock_guard guard(mutex_);
        return received_;
    }
    u16 port = 0;

private:
    // Waits up to `ms` for fd to become readable.
    static bool Readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    void Serve() {
        while (!stop_) {
            if (!Readable(listen_fd_, 50)) {
                continue;
            }
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            std::string got;
            char buffer[4096];
            // The head, then whatever follows it closely.
            for (int quiet = 0; quiet < 3 && got.size() < (1 << 20);) {
                if (!Readable(fd, 100)) {
                    quiet += got.find("\r\n\r\n") != std::string::npos ? 1 : 0;
                    quiet += stop_ ? 3 : 0;
                    continue;
                }
                const ssize_t n = read(fd, buffer, sizeof(buffer));
                if (n <= 0) {
                    break;
                }
                got.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard guard(mutex_);
                received_ += got;
            }
            (void)!write(fd, reply_.data(), reply_.size());
            close(fd);
        }
    }

    std::string reply_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

// Kibibytes of one line ("VmRSS", "VmHWM") of /proc/self/status.
long StatusKiB(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stol(line.substr(key.size() + 1));
        }
    }
    return -1;
}

TEST_F(HttpRequests, StatusesMethodsAndBodies) {
    // A ten-byte body read four bytes at a time: 4, 4, 2, then 0.
    const s32 conn = sceHttpCreateConnectionWithURL(tmpl, Plain("/ten").c_str(), true);
    const s32 req = sceHttpCreateRequestWithURL(conn, 0, Plain("/ten").c_str(), 0);
    ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
    char buffer[4];
    EXPECT_EQ(sceHttpReadData(req, buffer, 4), 4);
    EXPECT_EQ(sceHttpReadData(req, buffer, 0), 0);
    EXPECT_EQ(sceHttpReadData(req, buffer, 4), 4);
    EXPECT_EQ(sceHttpReadData(req, buffer, 4), 2);
    EXPECT_EQ(std::string(buffer, 2), "89");
    EXPECT_EQ(sceHttpReadData(req, buffer, 4), 0);
    int result = -1;
    u64 length = 0;
    ASSERT_EQ(sceHttpGetResponseContentLength(req, &result, &length), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(length, 10u);
    char* h1 = nullptr;
    char* h2 = nullptr;
    u64 s1 = 0, s2 = 0;
    ASSERT_EQ(sceHttpGetAllResponseHeaders(req, &h1, &s1), 0);
    ASSERT_EQ(sceHttpGetAllResponseHeaders(req, &h2, &s2), 0);
    EXPECT_EQ(h1, h2);
    EXPECT_EQ(std::string(h1, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(sceHttpAbortRequest(req), 0); // a sent request stays readable
    EXPECT_EQ(sceHttpGetResponseContentLength(req, &result, &length), 0);

    Outcome o = Run(Plain("/status/404"));
    EXPECT_EQ(o.status, 404);
    EXPECT_EQ(o.body, "status 404");
    EXPECT_TRUE(Contains(o.headers, "HTTP/1.1 404 Not Found\r\n"));
    o = Run(Plain("/status/418"));
    EXPECT_TRUE(Contains(o.headers, "HTTP/1.1 418 418\r\n"));
    o = Run(Plain("/ten"), 2); // HEAD
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "");
    o = Run(Plain("/echo?q=1"), 1, "hello",
            [](s32 r) { sceHttpAddRequestHeader(r, "Content-Type", "text/plain", 0); });
    EXPECT_TRUE(Contains(o.body, "\"method\": \"POST\"")) << o.body;
    EXPECT_TRUE(Contains(o.body, "\"path\": \"/echo?q=1\"")) << o.body;
    EXPECT_TRUE(Contains(o.body, "\"body\": \"hello\"")) << o.body;
    EXPECT_TRUE(Contains(o.body, "\"Content-Type\", \"text/plain\"")) << o.body;
    o = Run(Plain("/echo"), 8, "x"); // CUSTOM by number goes out as PATCH
    EXPECT_TRUE(Contains(o.body, "\"method\": \"PATCH\"")) << o.body;
    o = Run(
        Plain("/echo"), 0, "", [](s32) {}, "OPTIONS");
    EXPECT_TRUE(Contains(o.body, "\"method\": \"OPTIONS\"")) << o.body;
    o = Run(Plain("/empty"));
    EXPECT_EQ(o.status, 204);
}

TEST_F(HttpRequests, Redirects) {
    auto redir = [](int status, const std::string& to) {
        return Plain("/redir?status=" + std::to_string(status) + "&to=" + to);
    };
    Outcome o = Run(redir(302, "/echo"), 1, "data");
    EXPECT_EQ(o.status, 302); // a POST follows only 303
    o = Run(redir(303, "/echo"), 1, "data",
            [](s32 r) { sceHttpAddRequestHeader(r, "Content-Type", "text/plain", 0); });
    EXPECT_EQ(o.status, 200);
    EXPECT_TRUE(Contains(o.body, "\"method\": \"GET\"")) << o.body;
    EXPECT_TRUE(Contains(o.body, "\"body\": \"\"")) << o.body;
    EXPECT_FALSE(Contains(o.body, "text/plain")) << o.body;
    o = Run(redir(307, "/echo"), 4, "kept");
    EXPECT_TRUE(Contains(o.body, "\"method\": \"PUT\"")) << o.body;
    EXPECT_TRUE(Contains(o.body, "\"body\": \"kept\"")) << o.body;
    o = Run(Plain("/chain/6"));
    EXPECT_EQ(o.status, 302); // five followed, the sixth redirect is the result
    o = Run(Plain("/chain/5"));
    EXPECT_EQ(o.status, 200);
    o = Run(Plain("/chain/1"), 0, "", [](s32 r) { sceHttpSetAutoRedirect(r, 0); });
    EXPECT_EQ(o.status, 302);
    for (const char* location : {"x", "http://127.0.0.1:0/echo", "http://127.0.0.1:65536/"}) {
        o = Run(redir(302, location));
        EXPECT_EQ(o.status, 302) << location;
    }
    // Another host: the Host header follows, credentials do not.
    const std::string elsewhere = "http://localhost:" + std::to_string(plain_port) + "/echo";
    o = Run(redir(302, elsewhere), 0, "", [](s32 r) {
        sceHttpAddRequestHeader(r, "Host", "127.0.0.1", 0);
        sceHttpAddRequestHeader(r, "Authorization", "Bearer secret-token", 0);
        sceHttpAddRequestHeader(r, "X-Kept", "1", 0);
    });
    EXPECT_EQ(o.status, 200);
    EXPECT_TRUE(Contains(o.body, "[\"Host\", \"localhost:" + std::to_string(plain_port) + "\"]"))
        << o.body;
    EXPECT_FALSE(Contains(o.body, "secret-token")) << o.body;
    EXPECT_TRUE(Contains(o.body, "X-Kept")) << o.body;
    // The same host keeps them.
    o = Run(redir(302, "/echo"), 0, "",
            [](s32 r) { sceHttpAddRequestHeader(r, "Authorization", "Bearer same-host", 0); });
    EXPECT_TRUE(Contains(o.body, "same-host")) << o.body;
}

TEST_F(HttpRequests, RefusedTimedOutAndGzip) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    close(fd);
    Outcome o = Run("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
    EXPECT_EQ(o.status_result, ORBIS_HTTP_ERROR_BEFORE_SEND);
    EXPECT_EQ(o.last_errno, ORBIS_HTTP_ERROR_RESOLVER_ENOHOST);

    const auto start = std::chrono::steady_clock::now();
    o = Run(Plain("/slow/3000"), 0, "", [](s32 r) { sceHttpSetRecvTimeOut(r, 1); });
    const double ms = nettest::MsSince(start);
    EXPECT_EQ(o.last_errno, ORBIS_HTTP_ERROR_TIMEOUT);
    EXPECT_GE(ms, 900.0);
    EXPECT_LT(ms, 2500.0);

    o = Run(Plain("/gzip"));
    EXPECT_EQ(o.body, [] {
        std::string s;
        for (int i = 0; i < 64; ++i) {
            s += "compressed body ";
        }
        return s;
    }());
    o = Run(Plain("/gzip"), 0, "", [](s32 r) { sceHttpSetInflateGZIPEnabled(r, 0); });
    ASSERT_GE(o.body.size(), 2u);
    EXPECT_EQ(static_cast<u8>(o.body[0]), 0x1f);
    EXPECT_EQ(static_cast<u8>(o.body[1]), 0x8b);
    // Accept-Encoding: gzip by default; the game's own header replaces it.
    o = Run(Plain("/echo"));
    EXPECT_TRUE(Contains(o.body, "[\"Accept-Encoding\", \"gzip\"]")) << o.body;
    o = Run(Plain("/echo"), 0, "",
            [](s32 r) { sceHttpAddRequestHeader(r, "accept-encoding", "identity", 0); });
    EXPECT_FALSE(Contains(o.body, "\"gzip\"")) << o.body;
    EXPECT_TRUE(Contains(o.body, "identity")) << o.body;
}

TEST_F(HttpRequests, ResponseBodyIsBounded) {
    // The decoded body may reach 64 MiB; one byte more ends the exchange as a failed one.
    constexpr std::size_t kBound = std::size_t{64} << 20;
    Outcome o = Run(Plain("/web/x?size=" + std::to_string(kBound)));
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body.size(), kBound);
    o = Run(Plain("/web/x?size=" + std::to_string(kBound + 1)));
    EXPECT_EQ(o.status_result, ORBIS_HTTP_ERROR_BEFORE_SEND);
    EXPECT_EQ(o.last_errno, ORBIS_HTTP_ERROR_ABORTED);
    EXPECT_EQ(o.body.size(), 0u);
    o = Outcome{};

    // 1 GiB of zeros in about 1 MiB of gzip: the inflated body is cut off at the bound,
    // the request fails and the memory used while reading stays far below the inflated
    // size. A body held whole would make the resident peak grow by at least that size.
    // The figure compared is half of it, not a margin above the bound: the resident growth
    // of a bounded read depends on what the allocator still holds or reuses of earlier
    // requests (from about 60 to 210 MiB here, the most under a sanitizer, whose allocator
    // keeps freed blocks resident for a while), never on the size of the inflated body.
    constexpr std::size_t kInflated = std::size_t{1} << 30;
    const std::string bomb = Plain("/bomb/" + std::to_string(kInflated >> 20));
    std::ofstream("/proc/self/clear_refs") << "5"; // restarts the resident peak
    const long before = StatusKiB("VmRSS");
    o = Run(bomb);
    const long peak = StatusKiB("VmHWM");
    EXPECT_EQ(o.status_result, ORBIS_HTTP_ERROR_BEFORE_SEND);
    EXPECT_EQ(o.last_errno, ORBIS_HTTP_ERROR_ABORTED);
    EXPECT_EQ(o.body.size(), 0u);
    ASSERT_GT(before, 0);
    EXPECT_LT(peak - before, static_cast<long>(kInflated >> 10) / 2)
        << "resident before " << before << " KiB, peak " << peak << " KiB";
    // The bound is on the decoded body: without inflation the compressed bytes arrive.
    o = Run(bomb, 0, "", [](s32 r) { sceHttpSetInflateGZIPEnabled(r, 0); });
    EXPECT_EQ(o.status, 200);
    ASSERT_GE(o.body.size(), 2u);
    EXPECT_LT(o.body.size(), std::size_t{4} << 20);
    EXPECT_EQ(static_cast<u8>(o.body[0]), 0x1f);
    EXPECT_EQ(static_cast<u8>(o.body[1]), 0x8b);
}

TEST_F(HttpRequests, AllocationFailureFailsTheRequest) {
    // A child process whose address space ends 40 MiB past what it maps: a 48 MiB body
    // (below the bound) cannot be held, the request fails and the process lives on.
#if defined(KV8_SANITIZE_ADDRESS) || defined(KV8_SANITIZE_THREAD)
    GTEST_SKIP() << "the sanitizer's allocator ends the process when the cap refuses memory";
#endif
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);
        mallopt(M_ARENA_MAX, 1); // the worker allocates from the one arena, within the cap
        const rlim_t cap = (static_cast<rlim_t>(StatusKiB("VmSize")) << 10) + (rlim_t{40} << 20);
        const rlimit limit{cap, cap};
        setrlimit(RLIMIT_AS, &limit);
        const Outcome big = Run(Plain("/web/x?size=" + std::to_string(48 << 20)));
        const Outcome after = Run(Plain("/ten"));
        const bool failed = big.status_result == ORBIS_HTTP_ERROR_BEFORE_SEND &&
                            big.last_errno != 0 && big.body.empty();
        _exit(failed && after.body == "0123456789" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST_F(HttpRequests, UserAgentIsCheckedLikeOtherHeaderValues) {
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/agent";
    const int plain_tmpl = tmpl;
    const char* const agents[] = {
        "kv8\r\nX-Injected: yes\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: victim",
        "kv8\nX-Injected: yes",
        "kv8\rX-Injected: yes",
    };
    for (const char* agent : agents) {
        for (bool http2 : {false, true}) {
            const s32 t = http2 ? Libraries::Http2::sceHttp2CreateTemplate(ctx, agent, 3, 0)
                                : sceHttpCreateTemplate(ctx, agent, 2, 0);
            EXPECT_EQ(t, ORBIS_HTTP_ERROR_INVALID_VALUE) << agent;
            if (t > 0) {
                tmpl = t;
                Run(url);
            }
        }
    }
    // A plain user agent goes out as the User-Agent header.
    tmpl = sceHttpCreateTemplate(ctx, "kv8-agent/1.0", 2, 0);
    ASSERT_GT(tmpl, 0);
    const Outcome o = Run(url);
    tmpl = plain_tmpl;
    EXPECT_EQ(o.status, 200);
    const std::string received = server.Received();
    EXPECT_TRUE(Contains(received, "\r\nUser-Agent: kv8-agent/1.0\r\n")) << received;
    EXPECT_FALSE(Contains(received, "X-Injected")) << received;
    EXPECT_FALSE(Contains(received, "smuggled")) << received;
    EXPECT_EQ(received.find("GET "), received.rfind("GET ")) << received;
}

TEST_F(HttpRequests, CredentialsStayWithTheirOrigin) {
    // Same host, another port: another origin, so the credentials stay behind while the
    // other headers follow and Host names the new port.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    const std::string raw = "http://127.0.0.1:" + std::to_string(server.port) + "/collect";
    auto credentials = [](s32 r) {
        sceHttpAddRequestHeader(r, "Host", "127.0.0.1", 0);
        sceHttpAddRequestHeader(r, "Authorization", "Bearer secret-token", 0);
        sceHttpAddRequestHeader(r, "Cookie", "session=secret-cookie", 0);
        sceHttpAddRequestHeader(r, "Proxy-Authorization", "Basic secret-proxy", 0);
        sceHttpAddRequestHeader(r, "X-Kept", "1", 0);
    };
    Outcome o = Run(Plain("/redir?status=302&to=" + raw), 0, "", credentials);
    EXPECT_EQ(o.status, 200);
    const std::string received = server.Received();
    EXPECT_TRUE(Contains(received, "GET /collect HTTP/1.1\r\n")) << received;
    EXPECT_TRUE(Contains(received, "X-Kept: 1\r\n")) << received;
    EXPECT_TRUE(Contains(received, "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n"))
        << received;
    EXPECT_FALSE(Contains(received, "secret")) << received;
    EXPECT_FALSE(Contains(received, "Authorization")) << received;
    EXPECT_FALSE(Contains(received, "Cookie")) << received;
    // From plain http to https on the same host (scheme and port change).
    o = Run(Plain("/redir?status=302&to=" + Tls("/echo")), 0, "", credentials);
    EXPECT_EQ(o.status, 200);
    EXPECT_TRUE(Contains(o.body, "X-Kept")) << o.body;
    EXPECT_FALSE(Contains(o.body, "secret")) << o.body;
}

TEST_F(HttpRequests, AbortAndDeleteInFlight) {
    void* eh = nullptr;
    ASSERT_EQ(sceHttpCreateEpoll(ctx, &eh), 0);
    for (bool remove : {false, true}) {
        const s32 conn = sceHttpCreateConnectionWithURL(tmpl, Plain("/slow/700").c_str(), true);
        const s32 req = sceHttpCreateRequestWithURL(conn, 0, Plain("/slow/700").c_str(), 0);
        ASSERT_EQ(sceHttpSetEpoll(req, eh, nullptr), 0);
        ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
        // Non-blocking reads say "not yet" while the worker runs.
        ASSERT_EQ(sceHttpSetNonblock(req, 1), 0);
        int status = 0, result = 0;
        u64 length = 0;
        EXPECT_EQ(sceHttpGetStatusCode(req, &status), ORBIS_HTTP_ERROR_EAGAIN);
        EXPECT_EQ(sceHttpGetResponseContentLength(req, &result, &length),
                  ORBIS_HTTP_ERROR_BEFORE_SEND);
        ASSERT_EQ(sceHttpSetNonblock(req, 0), 0);
        std::atomic<s32> waited{1};
        std::thread waiter([&] {
            int s = 0;
            waited = sceHttpGetStatusCode(req, &s);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(remove ? sceHttpDeleteRequest(req) : sceHttpAbortRequest(req), 0);
        waiter.join();
        EXPECT_LT(nettest::MsSince(start), 300.0);
        EXPECT_EQ(waited.load(), ORBIS_HTTP_ERROR_ABORTED);
        // The worker finishes later and posts nothing.
        OrbisHttpNBEvent events[2];
        EXPECT_EQ(sceHttpWaitRequest(eh, events, 2, 1'200'000), 0);
        sceHttpDeleteConnection(conn);
        if (!remove) {
            sceHttpDeleteRequest(req);
        }
    }
    // A completed request bound to the epoll posts one success event.
    const s32 conn = sceHttpCreateConnectionWithURL(tmpl, Plain("/ten").c_str(), true);
    const s32 req = sceHttpCreateRequestWithURL(conn, 0, Plain("/ten").c_str(), 0);
    static int arg;
    ASSERT_EQ(sceHttpSetEpoll(req, eh, &arg), 0);
    ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
    OrbisHttpNBEvent events[2];
    ASSERT_EQ(sceHttpWaitRequest(eh, events, 2, 5'000'000), 1);
    EXPECT_EQ(events[0].events, kEventsCompleted);
    EXPECT_EQ(events[0].id, req);
    EXPECT_EQ(events[0].user_arg, reinterpret_cast<u64>(&arg));
}

TEST_F(HttpRequests, TlsVerification) {
    const std::string ca = (dir / "ca.pem").string();
    Outcome o = Run(Tls("/ten"));
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "0123456789");
    // The name in the certificate is 127.0.0.1, not localhost.
    o = Run(Tls("/ten", "localhost"));
    EXPECT_EQ(o.last_errno, ORBIS_HTTP_ERROR_SSL);
    // Without the authority the server is not trusted, even after the game loads its own
    // authorities; the game's explicit switch turns the check off for that request.
    setenv("SSL_CERT_FILE", (dir / "missing.pem").c_str(), 1);
    o = Run(Tls("/ten"));
    EXPECT_EQ(o.last_errno, ORBIS_HTTP_ERROR_SSL);
    ASSERT_EQ(sceHttpsLoadCert(ctx, 0, nullptr, nullptr, nullptr), 0);
    o = Run(Tls("/ten"));
    EXPECT_EQ(o.last_errno, ORBIS_HTTP_ERROR_SSL);
    o = Run(Tls("/ten"), 0, "", [](s32 r) { sceHttpsDisableOption(r, 0x01); });
    EXPECT_EQ(o.status, 200);
    // The authority the game loads itself is trusted, with verification still on: the
    // name check still applies, and an unrelated certificate is skipped.
    std::ifstream pem_file(ca);
    const std::string pem((std::istreambuf_iterator<char>(pem_file)),
                          std::istreambuf_iterator<char>());
    struct GuestData {
        const char* ptr;
        u64 size;
    } good{pem.data(), pem.size()}, junk{"not a certificate", 17};
    const void* list[] = {&junk, &good};
    ASSERT_EQ(sceHttpsLoadCert(ctx, 2, list, nullptr, nullptr), 0);
    o = Run(Tls("/ten"));
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "0123456789");
    o = Run(Tls("/ten", "localhost"));
    EXPECT_EQ(o.last_errno, ORBIS_HTTP_ERROR_SSL);
    ASSERT_EQ(sceHttpsUnloadCert(ctx), 0);
    o = Run(Tls("/ten"));
    EXPECT_EQ(o.last_errno, ORBIS_HTTP_ERROR_SSL);
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    // No redirect from https down to plain http.
    o = Run(Tls("/redir?status=302&to=" + Plain("/echo")));
    EXPECT_EQ(o.status, 302);
    o = Run(Tls("/redir?status=302&to=/ten"));
    EXPECT_EQ(o.body, "0123456789");
}

TEST_F(HttpRequests, OtherGameRoutes) {
    // Switches off: the request goes to its own server; a placement is still remembered.
    unsetenv("QUILLON_GRAVEMIRE_SEAMLESS_COOP");
    Outcome o = Run(Plain("/summon_messenger/create?place=room-7"));
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(Core::Gravemire::GetSeamlessHostPlacementHeader().value_or(""), "room-7");
    EXPECT_FALSE(Contains(o.body, "X-Quillon-Gravemire-Seamless")) << o.body;
    // A placement with control characters is not remembered.
    o = Run(Plain("/summon_messenger/request?place=bad%01value"));
    EXPECT_EQ(Core::Gravemire::GetSeamlessHostPlacementHeader().value_or(""), "room-7");

    // Switched on ("0" is off, any other text on): an https search goes to the web-API
    // server as plain http, carries the placement, and Host follows.
    setenv("QUILLON_GRAVEMIRE_SEAMLESS_COOP", "0", 1);
    o = Run(Tls("/summon_messenger/get"));
    EXPECT_FALSE(Contains(o.body, "room-7")) << o.body;
    setenv("QUILLON_GRAVEMIRE_SEAMLESS_COOP", "false", 1);
    setenv("VT_QUILLNET_WEBAPI", ("http://127.0.0.1:" + std::to_string(plain_port)).c_str(), 1);
    const std::string home = (dir / "user").string();
    Common::FS::InitUserPaths(home);
    setenv("QUILLON_CAPTURE_GRAVEMIRE_SUMMON", "1", 1);
    o = Run(Tls("/summon_messenger/get"), 1, "search",
            [](s32 r) { sceHttpAddRequestHeader(r, "Host", "game.example", 0); });
    EXPECT_EQ(o.status, 200);
    EXPECT_TRUE(Contains(o.body, "[\"X-Quillon-Gravemire-Seamless\", \"1\"]")) << o.body;
    EXPECT_TRUE(Contains(o.body, "[\"X-Quillon-Gravemire-Host-Placement\", \"room-7\"]")) << o.body;
    EXPECT_TRUE(Contains(o.body, "[\"Host\", \"127.0.0.1:" + std::to_string(plain_port))) << o.body;
    // A create without a placement in the answer forgets it; the capture was written.
    o = Run(Tls("/summon_messenger/create"));
    EXPECT_FALSE(Core::Gravemire::GetSeamlessHostPlacementHeader().has_value());
    unsetenv("QUILLON_GRAVEMIRE_SEAMLESS_COOP");
    unsetenv("QUILLON_CAPTURE_GRAVEMIRE_SUMMON");
    unsetenv("VT_QUILLNET_WEBAPI");
    int texts = 0;
    bool search_seen = false;
    for (const auto& entry :
         std::filesystem::directory_iterator(dir / "user" / "captures" / "gravemire-summon")) {
        if (entry.path().extension() == ".txt") {
            ++texts;
            std::ifstream in(entry.path());
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            if (Contains(text, "method=POST\n")) {
                search_seen = true;
                EXPECT_TRUE(Contains(text, "request_bytes=6\n")) << text;
                EXPECT_TRUE(Contains(text, "status=200\n")) << text;
                EXPECT_TRUE(Contains(text, "request_error=0\n")) << text;
                EXPECT_TRUE(Contains(text, "host_placement_request=room-7\n")) << text;
            }
        }
    }
    EXPECT_EQ(texts, 2);
    EXPECT_TRUE(search_seen);
}

} // namespace
