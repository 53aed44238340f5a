// The HTTP library's URI and header text functions: parse into a caller's pool, build,
// percent-escape and unescape, merge a relative reference, remove dot segments, and read
// a status line or a header field. No state; nothing but the arguments is touched.

#include <cstring>
#include <string>

#include "common/log.h"
#include "core/libraries/network/http.h"

namespace Libraries::Http {

namespace {

// Gives log calls printable text for a C string that may be null.
const char* Show(const char* text) {
    return text != nullptr ? text : "(null)";
}

// Passes a pointer on as const void* so the logger prints it as an address.
const void* Ptr(const void* p) {
    return p;
}

bool IsAlpha(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool IsAlnum(unsigned char c) {
    return IsAlpha(c) || IsDigit(c);
}
// Lowers ASCII letters only; every other byte, including bytes above 127, passes through
// unchanged.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Returns true when text begins with prefix, ignoring ASCII case. An empty prefix always matches,
// and the '\0' test stops at the end of text, so "HTT" checked against "HTTP" fails.
bool PrefixIgnoreCase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (*text == '\0' || Lower(*text) != Lower(*prefix)) {
            return false;
        }
    }
    return true;
}

// Gives the port a scheme's leading letters imply. HTTPS is tested first because HTTP is its
// prefix, so "https" gives 443, while "http" or anything starting "TTP" gives 80. Any other
// scheme, or a null one, gives 0, which callers treat as having no default.
u16 DefaultPort(const char* scheme) {
    if (scheme == nullptr) {
        return 0;
    }
    if (PrefixIgnoreCase(scheme, "HTTPS")) {
        return 443;
    }
    if (PrefixIgnoreCase(scheme, "HTTP") || PrefixIgnoreCase(scheme, "TTP")) {
        return 80;
    }
    return 0;
}

// Lists the characters accepted in the user-info part. ':' is among them, so the password
// separator is scanned over, while '@' is not, so the scan stops on it.
bool IsUserInfoChar(unsigned char c) {
    return IsAlnum(c) || std::strchr("!$%&'()*+,-.:;=_~", c) != nullptr;
}

// Sets the longest path, query, fragment or merged path accepted, in bytes, not counting the
// terminator.
constexpr std::size_t kMaxPart = 16383;

// Dot-segment removal shared by the parser and sceHttpUriSweepPath.
void Sweep(char* dst, const char* src, u64 src_size) {
    // src_size counts the terminator. A path that does not start with '/' is copied unchanged, and
    // an empty path (size 1) becomes an empty string.
    if (src[0] != '/') {
        std::memcpy(dst, src, src_size - 1);
        dst[src_size - 1] = '\0';
        return;
    }
    // Only "./" and "../" segments are removed. A final "." or ".." with no slash stays as text.
    // Example: "/a/./b/../c" (size 12) writes "/a/", skips "./", writes "b/", backs out to "/a/"
    // on "../", then appends "c", giving "/a/c". The output is never longer than the input.
    std::size_t out = 0;
    dst[out++] = '/';
    dst[out] = '\0';
    // A source of just "/" (size 2) ends here as "/".
    if (src_size < 3) {
        return;
    }
    const u64 end = src_size - 1;
    u64 i = 1;
    while (i < end) {
        // A "./" segment adds nothing, so both characters are skipped.
        if (i + 1 < end + 1 && src[i] == '.' && i + 1 < end && src[i + 1] == '/') {
            i += 2;
        } else if (i + 2 < end && src[i] == '.' && src[i + 1] == '.' && src[i + 2] == '/') {
            // When only the leading '/' has been written, a "../" is dropped rather than climbing
            // above the root.
            if (out > 1) {
                // Back to the '/' before the last written segment, keeping that '/'.
                std::size_t k = out - 1; // dst[out-1] is '/'
                while (k > 0 && dst[k - 1] != '/') {
                    --k;
                }
                out = k;
            }
            i += 3;
        } else {
            // Any other segment is copied through its trailing '/', or up to the end of the
            // source.
            while (i < end) {
                const char c = src[i++];
                dst[out++] = c;
                if (c == '/') {
                    break;
                }
            }
        }
        // Keeps dst terminated after each step, so it is a valid string even when the loop ends
        // partway through a segment.
        dst[out] = '\0';
    }
}

// Bump allocator over the caller's pool buffer. Strings are laid end to end, each with its own
// terminator, and nothing is ever freed. With writing false every Put fails, so callers test
// writing before relying on it.
struct Pool {
    char* base;
    u64 size;
    u64 used = 0;
    bool writing;
    bool overflow = false;

    // Stores a string; returns its place, or null when it does not fit.
    char* Put(const char* text, std::size_t length) {
        if (!writing) {
            return nullptr;
        }
        // The +1 is the terminator. For example, size 8, used 5 and length 2 need exactly 8 bytes
        // and fit.
        if (used + length + 1 > size) {
            overflow = true;
            return nullptr;
        }
        char* at = base + used;
        std::memcpy(at, text, length);
        at[length] = '\0';
        used += length + 1;
        return at;
    }
};

} // namespace

s32 sceHttpUriSweepPath(char* dst, const char* src, u64 srcSize) {
    LOG_TRACE("Lib.Http", "called dst={}, src={}, srcSize={}", Ptr(dst), Show(src), srcSize);
    // A zero size writes nothing and reports success; this check comes before the null checks.
    if (srcSize == 0) {
        return 0;
    }
    if (dst == nullptr || src == nullptr) {
        LOG_ERROR("Lib.Http", "Invalid parameters: dst={}, src={}", Ptr(dst), Ptr(src));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    Sweep(dst, src, srcSize);
    return 0;
}

s32 sceHttpUriParse(OrbisHttpUriElement* out, const char* srcUri, void* pool, u64* require,
                    u64 prepare) {
    LOG_TRACE("Lib.Http", "called out={}, srcUri={}, pool={}, require={}, prepare={}", Ptr(out),
              Show(srcUri), pool, Ptr(require), prepare);
    if (srcUri == nullptr) {
        LOG_ERROR("Lib.Http", "invalid url: srcUri is null");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    if ((out == nullptr || pool == nullptr) && require == nullptr) {
        LOG_ERROR("Lib.Http", "Invalid value");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const bool writing = out != nullptr && pool != nullptr;
    Pool p{static_cast<char*>(pool), prepare, 0, writing};
    if (writing) {
        // Clears out first, so any field not reached before an early failure is left null or zero.
        std::memset(out, 0, sizeof(*out));
    }
    const unsigned char* s = reinterpret_cast<const unsigned char*>(srcUri);
    u64 need = 0;
    std::size_t pos = 0;

    // Scheme.
    std::size_t scheme_len = 0;
    {
        std::size_t i = 0;
        while (IsAlnum(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.') {
            ++i;
        }
        if (i >= 1 && i <= 32 && s[i] == ':' && IsAlpha(s[0])) {
            scheme_len = i;
            pos = i + 1;
        }
    }
    need += scheme_len + 1;
    if (writing) {
        out->scheme = p.Put(srcUri, scheme_len);
        if (out->scheme == nullptr) {
            LOG_ERROR("Lib.Http", "Out of memory");
            return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
        }
    }
    // Authority marker.
    if (s[pos] == '/' && s[pos + 1] == '/') {
        pos += 2;
    } else if (writing) {
        // Without "//" the URI is marked opaque. sceHttpUriBuild reads this flag to leave out
        // "//", and sceHttpUriMerge reads it to decide whether to merge at all.
        out->opaque = true;
    }
    // User info.
    std::size_t user_start = pos, user_len = 0, pass_start = pos, pass_len = 0;
    {
        std::size_t i = pos;
        std::size_t colon = std::string::npos;
        while (s[i] != '\0' && s[i] != '@' && IsUserInfoChar(s[i])) {
            if (s[i] == ':' && colon == std::string::npos) {
                colon = i;
            }
            ++i;
        }
        // User info counts only if the scan ends on '@'. The first ':' splits it, so "u:p:x@h"
        // gives user "u" and password "p:x". Without '@', pos does not move and both parts are
        // stored empty.
        if (s[i] == '@') {
            if (colon != std::string::npos) {
                user_len = colon - pos;
                pass_start = colon + 1;
                pass_len = i - colon - 1;
            } else {
                user_len = i - pos;
            }
            pos = i + 1;
        }
    }
    need += user_len + 1 + pass_len + 1;
    if (writing) {
        out->username = p.Put(srcUri + user_start, user_len);
        out->password = p.Put(srcUri + pass_start, pass_len);
        if (out->username == nullptr || out->password == nullptr) {
            return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
        }
    }
    // Host.
    std::size_t host_start = pos, host_len = 0;
    // A bracketed host allows up to 253 characters between '[' and ']' and is stored without the
    // brackets. A missing ']' runs into the terminator and fails.
    if (s[pos] == '[') {
        std::size_t i = pos + 1;
        while (s[i] != ']') {
            const unsigned char c = s[i];
            if (c == '\0' || !(IsAlnum(c) || c == '-' || c == '.' || c == ':' || c == '_') ||
                i - pos - 1 >= 253) {
                return ORBIS_HTTP_ERROR_INVALID_URL;
            }
            ++i;
        }
        host_start = pos + 1;
        host_len = i - pos - 1;
        pos = i + 1;
    } else if (s[pos] != '.') {
        // A plain host is the run of letters, digits, '-', '.' and '_'. A host starting with '.'
        // is left empty and pos does not move.
        std::size_t i = pos;
        while (IsAlnum(s[i]) || s[i] == '-' || s[i] == '.' || s[i] == '_') {
            ++i;
        }
        if (i - pos > 254) {
            return ORBIS_HTTP_ERROR_INVALID_URL;
        }
        host_len = i - pos;
        pos = i;
    }
    need += host_len + 1;
    if (writing) {
        out->hostname = p.Put(srcUri + host_start, host_len);
        if (out->hostname == nullptr) {
            return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
        }
    }
    // Port.
    if (s[pos] == ':') {
        ++pos;
        u32 value = 0;
        int digits = 0;
        while (digits < 5 && IsDigit(s[pos])) {
            value = value * 10 + (s[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 5 && value > 65535) {
            LOG_ERROR("Lib.Http", "Invalid URL");
            return ORBIS_HTTP_ERROR_INVALID_URL;
        }
        if (s[pos] != '/' && s[pos] != '\0') {
            return ORBIS_HTTP_ERROR_INVALID_URL;
        }
        if (writing) {
            out->port = digits > 0 ? static_cast<u16>(value) : DefaultPort(out->scheme);
        }
    } else if (writing) {
        // With no port given, the scheme default is used, or 0 when the scheme has none.
        out->port = DefaultPort(out->scheme);
    }
    // Path.
    const std::size_t path_start = pos;
    while (s[pos] != '\0' && s[pos] != '?' && s[pos] != '#') {
        ++pos;
    }
    const std::size_t path_len = pos - path_start;
    if (path_len > kMaxPart) {
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    need += path_len + 1;
    if (writing) {
        out->path = p.Put(srcUri + path_start, path_len);
        if (out->path == nullptr) {
            LOG_ERROR("Lib.Http", "Out of memory");
            return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
        }
        // Sweep writes over the same bytes it reads, so the raw path is copied out first. The
        // swept path is never longer than the raw one, so it fits in the slot Put reserved.
        const std::string copy(srcUri + path_start, path_len);
        Sweep(out->path, copy.c_str(), path_len + 1);
    }
    // Query.
    std::size_t query_start = pos, query_len = 0;
    // The query keeps its leading '?' and runs to '#' or the end. Without a '?', the query is
    // stored empty.
    if (s[pos] == '?') {
        while (s[pos] != '\0' && s[pos] != '#') {
            ++pos;
        }
        query_len = pos - query_start;
        if (query_len > kMaxPart) {
            return ORBIS_HTTP_ERROR_INVALID_URL;
        }
    }
    need += query_len + 1;
    if (writing) {
        out->query = p.Put(srcUri + query_start, query_len);
        if (out->query == nullptr) {
            return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
        }
    }
    // Fragment.
    std::size_t frag_start = pos, frag_len = 0;
    // The fragment keeps its '#' and takes the rest of the string.
    if (s[pos] == '#') {
        frag_len = std::strlen(srcUri + pos);
        if (frag_len > kMaxPart) {
            return ORBIS_HTTP_ERROR_INVALID_URL;
        }
    }
    need += frag_len + 1;
    if (writing) {
        out->fragment = p.Put(srcUri + frag_start, frag_len);
        if (out->fragment == nullptr) {
            return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
        }
    }
    if (require != nullptr) {
        *require = need;
    }
    LOG_TRACE("Lib.Http", "parsed successfully, poolUsed={}", need);
    return 0;
}

// Joins the element's parts into one URI, choosing parts with option bits: 0x01 scheme, 0x02 host,
// 0x04 port, 0x08 path, 0x10 user, 0x20 password, 0x40 query, 0x80 fragment. Null parts count as
// empty. Query and fragment are appended as stored, so they must carry their own '?' and '#',
// which is how sceHttpUriParse keeps them.
s32 sceHttpUriBuild(char* out, u64* require, u64 prepare, const OrbisHttpUriElement* srcElement,
                    u32 option) {
    LOG_INFO("Lib.Http", "called out={}, require={}, prepare={}, srcElement={}, option={:#x}",
             Ptr(out), Ptr(require), prepare, Ptr(srcElement), option);
    if (srcElement == nullptr) {
        LOG_ERROR("Lib.Http", "Invalid url");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    if (out == nullptr && require == nullptr) {
        LOG_ERROR("Lib.Http", "Invalid value");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    auto text = [](const char* p) { return std::string(p != nullptr ? p : ""); };
    const std::string scheme = text(srcElement->scheme), user = text(srcElement->username),
                      pass = text(srcElement->password);
    std::string uri;
    if ((option & 0x01) && !scheme.empty()) {
        uri += scheme + ":";
    }
    // Whether "//" is written depends only on opaque, not on any option bit.
    if (!srcElement->opaque) {
        uri += "//";
    }
    if ((option & 0x10) && !user.empty()) {
        uri += user;
        if ((option & 0x20) && !pass.empty()) {
            uri += ":" + pass;
        }
        uri += "@";
    } else if ((option & 0x20) && !pass.empty()) {
        uri += ":" + pass + "@";
    }
    if (option & 0x02) {
        uri += text(srcElement->hostname);
    }
    // The port is written only when it is nonzero and not the scheme's default. "https" with 443
    // adds nothing, while 8443 adds ":8443". For a scheme without a default, any nonzero port is
    // shown.
    if ((option & 0x04) && srcElement->port != 0) {
        const u16 def = DefaultPort(srcElement->scheme);
        if (def == 0 || def != srcElement->port) {
            uri += ":" + std::to_string(srcElement->port);
        }
    }
    if (option & 0x08) {
        uri += text(srcElement->path);
    }
    if (option & 0x40) {
        uri += text(srcElement->query);
    }
    if (option & 0x80) {
        uri += text(srcElement->fragment);
    }
    // *require is set even when out is too small, so the caller can retry with need bytes. Nothing
    // is written to out in that case.
    const u64 need = uri.size() + 1;
    if (require != nullptr) {
        *require = need;
    }
    if (out != nullptr) {
        if (need > prepare) {
            return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
        }
        std::memcpy(out, uri.c_str(), need);
    }
    return 0;
}

namespace {
// Characters sceHttpUriEscape keeps as they are; every other byte is escaped.
bool Unreserved(unsigned char c) {
    return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
// Returns the value of one hex digit in either case, or -1 for any other byte, including the
// terminator.
int HexValue(unsigned char c) {
    if (IsDigit(c)) {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}
} // namespace

// Makes two passes with the same test. The first sizes the output: 1 byte per kept character, 3
// per escaped one, plus the terminator. The second writes it. Example: "a b" needs 1+3+1+1 = 6
// bytes and becomes "a%20b". With out null, only *require is filled.
s32 sceHttpUriEscape(char* out, u64* require, u64 prepare, const char* in) {
    LOG_TRACE("Lib.Http", "called out={}, require={}, prepare={}, in={}", Ptr(out), Ptr(require),
              prepare, Show(in));
    if (in == nullptr) {
        LOG_ERROR("Lib.Http", "Invalid input string");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    u64 need = 1;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; ++p) {
        need += Unreserved(*p) ? 1 : 3;
    }
    if (require != nullptr) {
        *require = need;
    }
    if (out == nullptr) {
        LOG_INFO("Lib.Http", "out is null, only computing required size: {}", need);
        return 0;
    }
    if (prepare < need) {
        LOG_ERROR("Lib.Http", "Buffer too small: need {} but only {} available", need, prepare);
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }
    // Escapes use uppercase hex digits, high nibble first.
    static constexpr char kHex[] = "0123456789ABCDEF";
    char* o = out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; ++p) {
        if (Unreserved(*p)) {
            *o++ = static_cast<char>(*p);
        } else {
            *o++ = '%';
            *o++ = kHex[*p >> 4];
            *o++ = kHex[*p & 15];
        }
    }
    *o = '\0';
    return 0;
}

// Decodes into a temporary string first, so the exact size is known before out is checked. "%XX"
// with two hex digits becomes one byte. A '%' not followed by two hex digits, as in "%4" or "%zz",
// is copied unchanged. Decoded bytes may include '\0', and memcpy copies them all.
s32 sceHttpUriUnescape(char* out, u64* require, u64 prepare, const char* in) {
    LOG_TRACE("Lib.Http", "called out={}, require={}, prepare={}, in={}", Ptr(out), Ptr(require),
              prepare, Show(in));
    if (in == nullptr) {
        LOG_ERROR("Lib.Http", "Invalid input string");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    std::string decoded;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    while (*p != '\0') {
        // The terminator tests stop p[2] from being read when p[1] already ends the string.
        if (*p == '%' && p[1] != '\0' && p[2] != '\0' && HexValue(p[1]) >= 0 &&
            HexValue(p[2]) >= 0) {
            decoded.push_back(static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2])));
            p += 3;
        } else {
            decoded.push_back(static_cast<char>(*p++));
        }
    }
    const u64 need = decoded.size() + 1;
    if (require != nullptr) {
        *require = need;
    }
    if (out == nullptr) {
        LOG_INFO("Lib.Http", "out is null, only computing required size: {}", need);
        return 0;
    }
    if (prepare < need) {
        LOG_ERROR("Lib.Http", "Buffer too small: need {} but only {} available", need, prepare);
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }
    std::memcpy(out, decoded.data(), decoded.size());
    out[decoded.size()] = '\0';
    return 0;
}

namespace {
// Merges rel onto base's directory. Everything after base's last '/' is dropped, or a '/' is added
// when base has none, and then rel is appended; a rel starting with '/' replaces base entirely.
// Example: base "/a/b" with rel "c" gives "/a/c", and base "" with rel "c" gives "/c". The result
// is cut to kMaxPart bytes.
void NormalizeAndAppendPath(std::string& base, const char* rel) {
    const std::size_t slash = base.rfind('/');
    if (slash == std::string::npos) {
        base += '/';
    } else {
        base.resize(slash + 1);
    }
    if (rel[0] == '/') {
        base.clear();
    }
    base += rel;
    if (base.size() > kMaxPart) {
        base.resize(kMaxPart);
    }
}
} // namespace

// Resolves relativeUri against url. Both are first parsed for size only, so an invalid URI fails
// before anything is written. The size requested is url's parse size plus twice both lengths plus
// 2, with each length capped at kMaxPart by strnlen.
s32 sceHttpUriMerge(char* mergedUrl, const char* url, const char* relativeUri, u64* require,
                    u64 prepare, u32 option) {
    LOG_TRACE("Lib.Http",
              "called mergedUrl={}, url={}, relativeUri={}, require={}, prepare={}, option={:#x}",
              Ptr(mergedUrl), Show(url), Show(relativeUri), Ptr(require), prepare, option);
    // Only option 0 is accepted.
    if (url == nullptr || relativeUri == nullptr || option != 0) {
        LOG_ERROR("Lib.Http", "Invalid value: option={:#x}, url={}, relativeUri={}", option,
                  Show(url), Show(relativeUri));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    u64 url_pool = 0, rel_pool = 0;
    s32 r = sceHttpUriParse(nullptr, url, nullptr, &url_pool, 0);
    if (r < 0) {
        LOG_ERROR("Lib.Http", "sceHttpUriParse(url) returned {:#x}", static_cast<u32>(r));
        return r;
    }
    r = sceHttpUriParse(nullptr, relativeUri, nullptr, &rel_pool, 0);
    if (r < 0) {
        LOG_ERROR("Lib.Http", "sceHttpUriParse(relativeUri) returned {:#x}", static_cast<u32>(r));
        return r;
    }
    const u64 url_len = strnlen(url, kMaxPart);
    const u64 rel_len = strnlen(relativeUri, kMaxPart);
    const u64 need = url_pool + 2 * (url_len + rel_len) + 2;
    if (require != nullptr) {
        *require = need;
    }
    if (mergedUrl == nullptr) {
        LOG_INFO("Lib.Http", "mergedUrl is null, only returning required size: {}", need);
        return 0;
    }
    if (prepare < need) {
        LOG_ERROR("Lib.Http", "Out of memory: need {} but only {} available", need, prepare);
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }
    OrbisHttpUriElement element{};
    // Scratch pool for the element strings, sized prepare minus both lengths and a terminator.
    // Each parse reuses it from its start.
    std::vector<char> pool(prepare - (url_len + rel_len + 1));
    r = sceHttpUriParse(&element, relativeUri, pool.data(), nullptr, pool.size());
    if (r < 0) {
        LOG_ERROR("Lib.Http", "second sceHttpUriParse(relativeUri) returned {:#x}",
                  static_cast<u32>(r));
        return r;
    }
    // A relative URI with "//" after its scheme, or at its start, is treated as complete and
    // copied unchanged, and *require is lowered to its own size.
    if (!element.opaque) {
        std::memset(mergedUrl, 0, need);
        std::memcpy(mergedUrl, relativeUri, rel_len);
        if (require != nullptr) {
            *require = rel_len + 1;
        }
        return 0;
    }
    // Reparsing url into the same element clears it and overwrites the relative parse, leaving
    // url's scheme, user, host, port and path.
    r = sceHttpUriParse(&element, url, pool.data(), nullptr, pool.size());
    if (r < 0) {
        LOG_ERROR("Lib.Http", "second sceHttpUriParse(url) returned {:#x}", static_cast<u32>(r));
        return r;
    }
    // path owns the merged text and element.path points into it, so path must stay alive until the
    // build below has copied it.
    std::string path = element.path != nullptr ? element.path : "";
    NormalizeAndAppendPath(path, relativeUri);
    element.path = path.data();
    // 0x3F takes scheme, host, port, path, user and password, but not url's query or fragment. Any
    // query or fragment in relativeUri was already appended along with the path.
    r = sceHttpUriBuild(mergedUrl, nullptr, prepare - (url_len + rel_len) - 1, &element, 0x3F);
    if (r < 0) {
        LOG_ERROR("Lib.Http", "sceHttpUriBuild returned {:#x}", static_cast<u32>(r));
        return r;
    }
    return 0;
}

// Reads "HTTP/<major>.<minor> <3 digits><phrase>\n" from the first lineLen bytes and, on success,
// returns the byte count through the '\n'. The phrase pointer points into statusLine and starts
// right after the code, so it includes the separating space; a '\r' before the '\n' is left out of
// its length. Example: "HTTP/1.1 200 OK\r\n" gives 1, 1, 200 and phrase " OK" of length 3, and
// returns 17.
s32 sceHttpParseStatusLine(const char* statusLine, u64 lineLen, s32* httpMajorVer,
                           s32* httpMinorVer, s32* responseCode, const char** reasonPhrase,
                           u64* phraseLen) {
    LOG_INFO("Lib.Http",
             "called statusLine={}, lineLen={}, httpMajorVer={}, httpMinorVer={}, "
             "responseCode={}, reasonPhrase={}, phraseLen={}",
             Ptr(statusLine), lineLen, Ptr(httpMajorVer), Ptr(httpMinorVer), Ptr(responseCode),
             Ptr(reasonPhrase), Ptr(phraseLen));
    if (statusLine == nullptr) {
        LOG_ERROR("Lib.Http", "Invalid Response");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE;
    }
    if (!httpMajorVer || !httpMinorVer || !responseCode || !reasonPhrase || !phraseLen) {
        LOG_ERROR("Lib.Http", "Invalid value");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE;
    }
    *httpMajorVer = 0;
    *httpMinorVer = 0;
    // Anything below 8 bytes fails, which also keeps the 5-byte compare within lineLen.
    if (lineLen < 8) {
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE;
    }
    const unsigned char* s = reinterpret_cast<const unsigned char*>(statusLine);
    if (std::memcmp(s, "HTTP/", 5) != 0) {
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE;
    }
    u64 i = 5;
    // Adds decimal digits onto *out, which is why both versions are zeroed first. It needs at
    // least one digit followed by the terminator character, and leaves i just past that
    // terminator. The number of digits is not limited.
    auto version = [&](s32* out, char terminator) {
        const u64 start = i;
        while (i < lineLen && IsDigit(s[i])) {
            *out = *out * 10 + (s[i] - '0');
            ++i;
        }
        if (i == start || i >= lineLen || s[i] != terminator) {
            return false;
        }
        ++i;
        return true;
    };
    if (!version(httpMajorVer, '.') || !version(httpMinorVer, ' ')) {
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE;
    }
    // Exactly three digits are taken as the code; anything after them, even another digit, becomes
    // part of the phrase.
    if (i + 3 > lineLen || !IsDigit(s[i]) || !IsDigit(s[i + 1]) || !IsDigit(s[i + 2])) {
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE;
    }
    *responseCode = (s[i] - '0') * 100 + (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
    i += 3;
    const u64 phrase = i;
    while (i < lineLen && s[i] != '\n') {
        ++i;
    }
    if (i >= lineLen) {
        LOG_ERROR("Lib.Http", "no '\\n' found in status line");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE;
    }
    *reasonPhrase = statusLine + phrase;
    u64 length = i - phrase;
    if (length > 0 && s[i - 1] == '\r') {
        --length;
    }
    *phraseLen = length;
    const u64 consumed = i + 1;
    LOG_INFO("Lib.Http", "parsed HTTP/{}.{} {}, phraseLen={}, bytes consumed={}", *httpMajorVer,
             *httpMinorVer, *responseCode, length, consumed);
    return static_cast<s32>(consumed);
}

// Finds the first header line whose name matches fieldStr, ignoring ASCII case, and is followed
// directly by ':'. The value pointer points into header. Leading blanks are skipped, continuation
// lines starting with space or tab are included, and a final '\r' before the '\n' is dropped.
// Returns the offset just past the value's '\n', or headerLen when the value runs to the end.
s32 sceHttpParseResponseHeader(const char* header, u64 headerLen, const char* fieldStr,
                               const char** fieldValue, u64* valueLen) {
    LOG_TRACE("Lib.Http", "called header={}, headerLen={}, fieldStr={}, fieldValue={}, valueLen={}",
              Ptr(header), headerLen, Show(fieldStr), Ptr(fieldValue), Ptr(valueLen));
    if (header == nullptr) {
        LOG_ERROR("Lib.Http", "Invalid response");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE;
    }
    if (fieldStr == nullptr || fieldValue == nullptr || valueLen == nullptr) {
        LOG_ERROR("Lib.Http", "Invalid value");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE;
    }
    // fieldStr is read for at most 4095 bytes.
    const u64 n = strnlen(fieldStr, 4095);
    const unsigned char* h = reinterpret_cast<const unsigned char*>(header);
    auto space = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    for (u64 i = 0; i < headerLen; ++i) {
        // Candidates are line starts that are not whitespace and leave room for the name plus one
        // more byte, so h[i + n] below stays inside headerLen. Example: "Host: a\r\nX: b\r\n"
        // searched for "x" matches at 9, finds value "b" at 12 with length 1, and returns 15.
        if (!(i == 0 || h[i - 1] == '\n') || space(h[i]) || n >= headerLen - i) {
            continue;
        }
        bool match = true;
        for (u64 k = 0; k < n; ++k) {
            if (Lower(static_cast<char>(h[i + k])) != Lower(fieldStr[k])) {
                match = false;
                break;
            }
        }
        if (!match || h[i + n] != ':') {
            continue;
        }
        u64 v = i + n + 1;
        while (v < headerLen && h[v] != '\n' && space(h[v])) {
            ++v;
        }
        // A name with no value on its line, as in "X:\r\n", gives a null pointer, length 0 and a
        // result of 0.
        if (v >= headerLen || h[v] == '\n') {
            *fieldValue = nullptr;
            *valueLen = 0;
            return 0;
        }
        u64 e = v;
        while (e < headerLen) {
            // A '\n' followed by a space or tab carries the value onto the next line.
            if (h[e] == '\n' && !(e + 1 < headerLen && (h[e + 1] == ' ' || h[e + 1] == '\t'))) {
                break;
            }
            ++e;
        }
        u64 end = e;
        if (e < headerLen && end > v && h[end - 1] == '\r') {
            --end;
        }
        *fieldValue = header + v;
        *valueLen = end - v;
        return static_cast<s32>(e < headerLen ? e + 1 : headerLen);
    }
    return ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND;
}

} // namespace Libraries::Http
