// The HTTP library's URI and header text functions: the parse, build, sweep and merge
// examples, escape and unescape against Python's urllib.parse on random bytes, and the
// status-line and header parsers.

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/libraries/network/http.h"
#include "tests/gpu/quillon/core/libraries/network/net_test_util.h"

using namespace Libraries::Http;

namespace {

// Keeps the pool next to the element, so the buffer given to the second parse call stays alive for
// as long as a test reads the element's fields.
struct Parsed {
    s32 result = 0;
    u64 require = 0;
    OrbisHttpUriElement e{};
    std::vector<char> pool;
    // Maps a null field to "<null>", so an absent part compares unequal to an expected empty
    // string instead of building a std::string from a null pointer.
    std::string S(const char* p) const {
        return p != nullptr ? p : "<null>";
    }
};

// Parses in two passes: first with no element and no pool, to learn the needed pool size in
// require, then for real into a zeroed pool. A failing first pass returns with an empty pool and a
// zeroed element.
Parsed Parse(const char* uri, std::optional<u64> pool_size = std::nullopt) {
    Parsed p;
    p.result = sceHttpUriParse(nullptr, uri, nullptr, &p.require, 0);
    if (p.result < 0) {
        return p;
    }
    // An explicit pool_size overrides the reported size, so the tests can pass the exact size or
    // one byte less.
    p.pool.assign(pool_size.value_or(p.require), 0);
    p.result = sceHttpUriParse(&p.e, uri, p.pool.data(), nullptr, p.pool.size());
    return p;
}

// The table pins down the defaults. http and unknown schemes such as httpx get port 80, https gets
// 443, ftp and mailto get 0, and an empty port ("H:") still gives 80. Dot segments are removed
// from the path. Inputs without "//" are opaque, and "p/q" puts p in the hostname.
TEST(HttpUri, ParseExamples) {
    struct Case {
        const char* uri;
        const char *scheme, *user, *pass, *host, *path, *query, *fragment;
        u16 port;
        bool opaque;
    } cases[] = {
        {"http://u@h:8080/a/./b/../c?x=1#top", "http", "u", "", "h", "/a/c", "?x=1", "#top", 8080,
         false},
        {"http://u:p:q@h/", "http", "u", "p:q", "h", "/", "", "", 80, false},
        {"https://[::1]/", "https", "", "", "::1", "/", "", "", 443, false},
        {"http://h", "http", "", "", "h", "", "", "", 80, false},
        {"ftp://h/", "ftp", "", "", "h", "/", "", "", 0, false},
        {"httpx://h/", "httpx", "", "", "h", "/", "", "", 80, false},
        {"http://h:65535/", "http", "", "", "h", "/", "", "", 65535, false},
        {"mailto:u@h", "mailto", "u", "", "h", "", "", "", 0, true},
        {"/p/q?x", "", "", "", "", "/p/q", "?x", "", 0, true},
        {"p/q", "", "", "", "p", "/q", "", "", 0, true},
        {"HTTP://H:/x", "HTTP", "", "", "H", "/x", "", "", 80, false},
    };
    for (const Case& c : cases) {
        const Parsed p = Parse(c.uri);
        ASSERT_EQ(p.result, 0) << c.uri;
        EXPECT_EQ(p.S(p.e.scheme), c.scheme) << c.uri;
        EXPECT_EQ(p.S(p.e.username), c.user) << c.uri;
        EXPECT_EQ(p.S(p.e.password), c.pass) << c.uri;
        EXPECT_EQ(p.S(p.e.hostname), c.host) << c.uri;
        EXPECT_EQ(p.S(p.e.path), c.path) << c.uri;
        EXPECT_EQ(p.S(p.e.query), c.query) << c.uri;
        EXPECT_EQ(p.S(p.e.fragment), c.fragment) << c.uri;
        EXPECT_EQ(p.e.port, c.port) << c.uri;
        EXPECT_EQ(p.e.opaque, c.opaque) << c.uri;
    }
    // The example URI needs a 32-byte pool; the checks below use this number as the boundary.
    EXPECT_EQ(Parse("http://u@h:8080/a/./b/../c?x=1#top").require, 32u);
    // A port followed directly by '?' or '#', a port above 65535, an unclosed bracket and a space
    // inside brackets are all rejected as invalid URLs.
    for (const char* bad : {"http://h:8080?x", "http://h:80#f", "http://h:65536/",
                            "http://h:123456/", "http://[::1/", "http://[a b]/"}) {
        EXPECT_EQ(Parse(bad).result, ORBIS_HTTP_ERROR_INVALID_URL) << bad;
    }
    EXPECT_EQ(sceHttpUriParse(nullptr, nullptr, nullptr, nullptr, 0), ORBIS_HTTP_ERROR_INVALID_URL);
    OrbisHttpUriElement e{};
    // An element with neither a pool nor a size pointer is an invalid value, not an invalid URL.
    EXPECT_EQ(sceHttpUriParse(&e, "http://h/", nullptr, nullptr, 0),
              ORBIS_HTTP_ERROR_INVALID_VALUE);
    // Exact pool size works, one byte short does not.
    const u64 need = Parse("http://u@h:8080/a/./b/../c?x=1#top").require;
    EXPECT_EQ(Parse("http://u@h:8080/a/./b/../c?x=1#top", need).result, 0);
    EXPECT_EQ(Parse("http://u@h:8080/a/./b/../c?x=1#top", need - 1).result,
              ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
    // Size-only mode with an element but no pool leaves the element alone.
    std::memset(&e, 0x5A, sizeof(e));
    u64 size = 0;
    EXPECT_EQ(sceHttpUriParse(&e, "http://h/", nullptr, &size, 0), 0);
    EXPECT_EQ(reinterpret_cast<u8*>(&e)[0], 0x5A);
}

TEST(HttpUri, BuildSweepAndMerge) {
    const Parsed p = Parse("http://u@h:8080/a/./b/../c?x=1#top");
    char out[128];
    u64 need = 0;
    // The rebuilt text has the dot segments already swept by the parse. need counts the
    // terminator: the 27 characters of the output plus 1 give 28.
    ASSERT_EQ(sceHttpUriBuild(out, &need, sizeof(out), &p.e, 0xFF), 0);
    EXPECT_STREQ(out, "http://u@h:8080/a/c?x=1#top");
    EXPECT_EQ(need, std::strlen(out) + 1);
    EXPECT_EQ(sceHttpUriBuild(out, &need, need - 1, &p.e, 0xFF), ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
    Parsed q = Parse("HTTP://h:80/x");
    ASSERT_EQ(sceHttpUriBuild(out, nullptr, sizeof(out), &q.e, 0xFF), 0);
    EXPECT_STREQ(out, "HTTP://h/x"); // the scheme's default port is left out
    Parsed r = Parse("http://user:pw@h/");
    // With only these three flag bits, the username and the path are dropped while the password
    // and host stay, so the output starts with ":pw@".
    ASSERT_EQ(sceHttpUriBuild(out, nullptr, sizeof(out), &r.e, 0x01 | 0x02 | 0x20), 0);
    EXPECT_STREQ(out, "http://:pw@h");
    EXPECT_EQ(sceHttpUriBuild(out, nullptr, 0, nullptr, 0), ORBIS_HTTP_ERROR_INVALID_URL);
    EXPECT_EQ(sceHttpUriBuild(nullptr, nullptr, 0, &r.e, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);

    struct Sweep {
        const char *in, *out;
    } sweeps[] = {{"/a/./b/../c", "/a/c"}, {"/../a", "/a"},      {"/a/b/..", "/a/b/.."},
                  {"a/./b", "a/./b"},      {"//x/./y", "//x/y"}, {"/", "/"}};
    // The size passed includes the terminator. Only dot segments inside a slash-bounded absolute
    // path are removed. A ".." above the root is dropped, while a trailing ".." with no slash
    // after it and a relative path are kept as written.
    for (const Sweep& s : sweeps) {
        char dst[64];
        ASSERT_EQ(sceHttpUriSweepPath(dst, s.in, std::strlen(s.in) + 1), 0);
        EXPECT_STREQ(dst, s.out) << s.in;
    }
    EXPECT_EQ(sceHttpUriSweepPath(nullptr, "/a", 3), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // With all arguments null and size zero, the call succeeds without doing anything.
    EXPECT_EQ(sceHttpUriSweepPath(nullptr, nullptr, 0), 0);

    struct Merge {
        const char *rel, *out;
    } merges[] = {{"c/d?x", "http://h/a/c/d?x"}, {"/x", "http://h/x"}, {"//g/y", "//g/y"}};
    for (const Merge& m : merges) {
        u64 size = 0;
        // The first call, with no output buffer, only fills size; the second call uses that exact
        // size.
        ASSERT_EQ(sceHttpUriMerge(nullptr, "http://h/a/b?q#f", m.rel, &size, 0, 0), 0);
        std::vector<char> merged(size);
        ASSERT_EQ(sceHttpUriMerge(merged.data(), "http://h/a/b?q#f", m.rel, &size, size, 0), 0)
            << m.rel;
        EXPECT_STREQ(merged.data(), m.out) << m.rel;
        EXPECT_EQ(sceHttpUriMerge(merged.data(), "http://h/a/b?q#f", m.rel, nullptr,
                                  merged.size() - 1, 0),
                  ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
    }
    // A nonzero last argument is rejected even though the other inputs are valid.
    EXPECT_EQ(sceHttpUriMerge(nullptr, "http://h/", "x", nullptr, 0, 1),
              ORBIS_HTTP_ERROR_INVALID_VALUE);
}

TEST(HttpUri, EscapeAndUnescapeMatchPython) {
    char out[64];
    u64 need = 0;
    // "a b/~" escapes to the 9 characters "a%20b%2F~": space and slash are encoded and tilde is
    // not. With the terminator that gives need of 10, which is why 9 fails.
    ASSERT_EQ(sceHttpUriEscape(nullptr, &need, 0, "a b/~"), 0);
    EXPECT_EQ(need, 10u);
    EXPECT_EQ(sceHttpUriEscape(out, &need, 9, "a b/~"), ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
    ASSERT_EQ(sceHttpUriEscape(out, &need, 10, "a b/~"), 0);
    EXPECT_STREQ(out, "a%20b%2F~");
    // Valid pairs decode with either hex case (%4a gives J). The malformed "%zz" and the truncated
    // "%4" are copied through literally.
    ASSERT_EQ(sceHttpUriUnescape(out, &need, sizeof(out), "%41%4a%zz%4"), 0);
    EXPECT_STREQ(out, "AJ%zz%4");
    EXPECT_EQ(sceHttpUriEscape(out, nullptr, 0, nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE);

    // Random byte strings (no zero byte) checked against urllib.parse.quote/unquote.
    std::mt19937 rng(77);
    std::vector<std::string> inputs;
    std::vector<std::string> args;
    for (int i = 0; i < 200; ++i) {
        std::string s;
        // Lengths run from 0 to 23. One pick in four is '%', so unescape meets many valid and
        // malformed sequences. Other bytes run from 1 to 255, so no zero byte cuts c_str() short.
        const int n = static_cast<int>(rng() % 24);
        for (int k = 0; k < n; ++k) {
            const int pick = static_cast<int>(rng() % 4);
            s.push_back(pick == 0 ? '%' : static_cast<char>(1 + rng() % 255));
        }
        inputs.push_back(s);
        std::string hex;
        for (unsigned char c : s) {
            hex += fmt::format("{:02x}", c);
        }
        // Arguments carry arbitrary bytes only as hex. An empty string is sent as "-", which the
        // script maps back to empty bytes.
        args.push_back(hex.empty() ? "-" : hex);
    }
    // quote with safe='' encodes '/' as well. The script's "or '-'" keeps both columns present on
    // each line, even for empty results.
    nettest::PythonPeer python(R"(
import sys, urllib.parse
for h in sys.argv[1:]:
    b = b'' if h == '-' else bytes.fromhex(h)
    print(urllib.parse.quote(b, safe='').encode().hex() or '-',
          urllib.parse.unquote_to_bytes(b).hex() or '-')
)",
                               args);
    // The script prints one line per argument, in argument order, so the i-th line belongs to
    // inputs[i].
    for (const std::string& s : inputs) {
        const std::string line = python.Line();
        const std::size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos);
        // Reverses the hex encoding and turns "-" back into an empty string.
        auto unhex = [](std::string h) {
            std::string r;
            if (h == "-") {
                return r;
            }
            for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
                r.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
            }
            return r;
        };
        const std::string want_escaped = unhex(line.substr(0, blank));
        const std::string want_unescaped = unhex(line.substr(blank + 1));
        // The worst case escapes every byte to three characters, plus a terminator; for example,
        // 23 bytes need 70. Unescaping never produces more bytes than the input has.
        std::vector<char> buffer(s.size() * 3 + 1);
        ASSERT_EQ(sceHttpUriEscape(buffer.data(), &need, buffer.size(), s.c_str()), 0);
        EXPECT_EQ(std::string(buffer.data()), want_escaped);
        ASSERT_EQ(sceHttpUriUnescape(buffer.data(), &need, buffer.size(), s.c_str()), 0);
        // Uses need - 1 as the length rather than stopping at the first zero, because "%00"
        // decodes to a zero byte inside the result.
        EXPECT_EQ(std::string(buffer.data(), need - 1), want_unescaped);
    }
}

TEST(HttpUri, StatusLineAndHeaderFields) {
    s32 major = -1, minor = -1, code = 0;
    const char* phrase = nullptr;
    u64 phrase_len = 0;
    const char line[] = "HTTP/1.1 200 OK\r\n";
    // The return value is the number of bytes consumed, including the CRLF. The reason phrase
    // keeps its leading space.
    ASSERT_EQ(sceHttpParseStatusLine(line, 17, &major, &minor, &code, &phrase, &phrase_len), 17);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(std::string(phrase, phrase_len), " OK");
    // A line without its CRLF, or with a status code shorter than three digits, is an invalid
    // response.
    EXPECT_EQ(
        sceHttpParseStatusLine("HTTP/1.1 200", 12, &major, &minor, &code, &phrase, &phrase_len),
        ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE);
    EXPECT_EQ(
        sceHttpParseStatusLine("HTTP/1.1 20", 11, &major, &minor, &code, &phrase, &phrase_len),
        ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE);
    // A null out-pointer is an invalid value.
    EXPECT_EQ(sceHttpParseStatusLine(line, 17, nullptr, &minor, &code, &phrase, &phrase_len),
              ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE);

    const std::string block = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:\r\nX-B: a\r\n b\r\n"
                              "X-C : no\r\nX-D:  spaced \r\n";
    const char* value = nullptr;
    u64 len = 0;
    // The name matches case-insensitively. The result 36 is the offset just past the matched line:
    // 17 bytes of status line plus 19 bytes of "Content-Length: 5\r\n".
    ASSERT_EQ(
        sceHttpParseResponseHeader(block.data(), block.size(), "content-length", &value, &len), 36);
    EXPECT_EQ(std::string(value, len), "5");
    // A header with an empty value returns 0, a null value and a zero length.
    EXPECT_EQ(sceHttpParseResponseHeader(block.data(), block.size(), "X-A", &value, &len), 0);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(len, 0u);
    ASSERT_GT(sceHttpParseResponseHeader(block.data(), block.size(), "x-b", &value, &len), 0);
    // The folded continuation is returned raw, CRLF and leading space included.
    EXPECT_EQ(std::string(value, len), "a\r\n b");
    // A space before the colon means the name does not match.
    EXPECT_EQ(sceHttpParseResponseHeader(block.data(), block.size(), "X-C", &value, &len),
              ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND);
    ASSERT_GT(sceHttpParseResponseHeader(block.data(), block.size(), "X-D", &value, &len), 0);
    // Leading blanks of the value are skipped and trailing blanks are kept.
    EXPECT_EQ(std::string(value, len), "spaced ");
    EXPECT_EQ(sceHttpParseResponseHeader(nullptr, 0, "X", &value, &len),
              ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE);
    EXPECT_EQ(sceHttpParseResponseHeader(block.data(), block.size(), nullptr, &value, &len),
              ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE);

    // The helpers of the send path.
    EXPECT_EQ(FindResponseHeader("HTTP/1.1 200 OK\r\nx-y:  v \r\n", "X-Y").value(), "v ");
    EXPECT_FALSE(FindResponseHeader("HTTP/1.1 200 OK\r\n", "X-Y").has_value());
    // Known codes get a reason phrase; any other code, negative ones too, is rendered as the bare
    // number.
    EXPECT_EQ(HttpStatusLabel(404), "404 Not Found");
    EXPECT_EQ(HttpStatusLabel(418), "418");
    EXPECT_EQ(HttpStatusLabel(-1), "-1");
}

TEST(HttpUri, RedirectRules) {
    struct Case {
        const char* location;
        bool ok;
        const char *scheme, *host;
        u16 port;
        const char* path;
    } cases[] = {
        {"HTTPS://Other.Example/p?q", true, "https", "Other.Example", 443, "/p?q"},
        {"http://h", true, "http", "h", 80, "/"},
        {"http://h:8080/x", true, "http", "h", 8080, "/x"},
        {"http://h:0/x", false, "", "", 0, ""},
        {"http://h:65536/x", false, "", "", 0, ""},
        {"ftp://h/x", false, "", "", 0, ""},
        {"/local?x", true, "https", "cur", 8443, "/local?x"},
        {"//twice/y", true, "https", "cur", 8443, "//twice/y"},
        {"relative/z", false, "", "", 0, ""},
        {"", false, "", "", 0, ""},
    };
    for (const Case& c : cases) {
        // A location starting with '/' keeps the current scheme, host and port, and "//twice/y" is
        // taken as a path, not a host. A relative path or an empty location fails.
        auto r = ResolveRedirectLocation("https", "cur", 8443, c.location);
        ASSERT_EQ(r.has_value(), c.ok) << c.location;
        if (c.ok) {
            EXPECT_EQ(r->scheme, c.scheme);
            EXPECT_EQ(r->host, c.host);
            EXPECT_EQ(r->port, c.port);
            EXPECT_EQ(r->path, c.path);
        }
    }
    EXPECT_TRUE(IsFollowableRedirect(302, 0));
    EXPECT_FALSE(IsFollowableRedirect(302, 1)); // POST follows only 303
    EXPECT_TRUE(IsFollowableRedirect(303, 1));
    EXPECT_FALSE(IsFollowableRedirect(308, 0));
    // A 303 redirect of method 1 switches it to 0, other methods are kept on 303, and 307 keeps
    // the method it was given.
    EXPECT_EQ(MethodAfterRedirect(303, 1), 0);
    EXPECT_EQ(MethodAfterRedirect(303, 2), 2);
    EXPECT_EQ(MethodAfterRedirect(307, 4), 4);
}

} // namespace
