/*
 * Reads JSON text into a Json tree and writes strings back out as JSON literals. ParseJson resets
 * the tree and runs a recursive-descent Parser, which moves one byte position through the text,
 * skips a leading UTF-8 byte order mark, parses one value, demands that only whitespace follows,
 * and keeps only the first error with its offset. Json::Find and Json::Str look up object members
 * in file order. JsonQuoteName and JsonNameBytes form a round trip for file names: invalid UTF-8
 * bytes go out as lone-surrogate escapes, the parser turns those into three-byte forms, and
 * JsonNameBytes maps these back to the original bytes.
 */
#include "launcher/core/json.h"

#include <cmath>

#include "launcher/core/text.h"
#include "launcher/core/utf.h"

namespace kv8l {

namespace {

// Holds a reference to the caller's text, not a copy, so the text must outlive the parser;
// ParseJson keeps both on its stack for the whole parse.
class Parser {
public:
    Parser(const std::string& text, JsonNumbers numbers) : s_(text), numbers_(numbers) {}

    bool Run(Json& out) {
        // Skips the three bytes of a UTF-8 byte order mark so a file saved with one still parses;
        // the offsets in error texts still count those bytes.
        if (s_.size() >= 3 && static_cast<unsigned char>(s_[0]) == 0xEF &&
            static_cast<unsigned char>(s_[1]) == 0xBB &&
            static_cast<unsigned char>(s_[2]) == 0xBF) {
            pos_ = 3;
        }
        if (!Value(out, 0))
            return false;
        SkipSpace();
        // Anything but whitespace after the value fails: for "1 2" the number ends at offset 1,
        // SkipSpace moves to 2, and the error is "trailing characters at offset 2".
        if (pos_ != s_.size()) {
            error_ = "trailing characters at offset " + std::to_string(pos_);
            return false;
        }
        return true;
    }

    const std::string& Error() const {
        return error_;
    }

private:
    // Only the first message is kept, so the innermost failure survives as the recursion unwinds;
    // it always returns false, so callers can return its result directly.
    bool Fail(const char* message) {
        if (error_.empty())
            error_ = std::string(message) + " at offset " + std::to_string(pos_);
        return false;
    }

    void SkipSpace() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                break;
            ++pos_;
        }
    }

    // True only when at least one ASCII digit was consumed.
    bool Digits() {
        const std::size_t from = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
            ++pos_;
        return pos_ > from;
    }

    // JSON's own number grammar from pos_ on; pos_ ends after what was matched.
    bool StrictNumber() {
        // An optional minus only: JSON's grammar allows no plus sign and no leading dot.
        Literal("-");
        if (!Digits())
            return false;
        // A dot must be followed by digits, so "1." fails here in strict mode although strtod
        // would accept it.
        if (Literal(".") && !Digits())
            return false;
        // The exponent letter needs at least one digit after its optional sign, so "1e" and "1e+"
        // fail.
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (!Literal("+"))
                Literal("-");
            return Digits();
        }
        return true;
    }

    // compare clamps the count at the end of the string, so a word that would run past the end
    // simply does not match; pos_ moves only on a match.
    bool Literal(const char* word) {
        const std::size_t n = std::char_traits<char>::length(word);
        if (s_.compare(pos_, n, word) != 0)
            return false;
        pos_ += n;
        return true;
    }

    // Dispatches on the first non-space byte. out.kind is set before the contents are parsed, so
    // after a failure the partly built node keeps its kind.
    bool Value(Json& out, int depth) {
        if (depth > kJsonMaxDepth)
            return Fail("nested too deeply");
        SkipSpace();
        if (pos_ >= s_.size())
            return Fail("unexpected end");
        const char c = s_[pos_];
        if (c == '"') {
            out.kind = Json::String;
            return String(out.text);
        }
        if (c == '[') {
            out.kind = Json::Array;
            ++pos_;
            SkipSpace();
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            for (;;) {
                // The element is appended first and parsed in place, so a failing element stays in
                // items, which is how out keeps what was built.
                out.items.emplace_back();
                if (!Value(out.items.back(), depth + 1))
                    return false;
                SkipSpace();
                // After a comma another value must follow: in "[1,]" Value meets the ']' and fails
                // with "unexpected character".
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (pos_ < s_.size() && s_[pos_] == ']') {
                    ++pos_;
                    return true;
                }
                return Fail("expected ',' or ']'");
            }
        }
        if (c == '{') {
            out.kind = Json::Object;
            ++pos_;
            SkipSpace();
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            for (;;) {
                // Keys must be strings. Duplicate keys are all kept in order, and Find returns the
                // first of them.
                SkipSpace();
                std::string key;
                if (!String(key))
                    return false;
                SkipSpace();
                if (pos_ >= s_.size() || s_[pos_] != ':')
                    return Fail("expected ':'");
                ++pos_;
                out.members.push_back(JsonMember{std::move(key), Json{}});
                if (!Value(out.members.back().second, depth + 1))
                    return false;
                SkipSpace();
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (pos_ < s_.size() && s_[pos_] == '}') {
                    ++pos_;
                    return true;
                }
                return Fail("expected ',' or '}'");
            }
        }
        // The keywords match only in lower case. Bytes right after them are left for the caller,
        // so "trueX" fails there as trailing characters or as a missing separator.
        if (Literal("true")) {
            out.kind = Json::Boolean;
            out.boolean = true;
            return true;
        }
        if (Literal("false")) {
            out.kind = Json::Boolean;
            out.boolean = false;
            return true;
        }
        if (Literal("null")) {
            out.kind = Json::Null;
            return true;
        }
        // A number has to start with '-' or a digit, so "+1" and ".5" end up as "unexpected
        // character".
        if (c == '-' || (c >= '0' && c <= '9')) {
            out.kind = Json::Number;
            if (numbers_ == JsonNumbers::Strict) {
                // (Where strtod would read on past the match, the parse fails right after it.)
                const std::size_t from = pos_;
                const bool ok = StrictNumber();
                const std::size_t to = pos_;
                // pos_ goes back to the number's start so that a failure reports the offset where
                // the number began.
                pos_ = from;
                if (!ok)
                    return Fail("bad number");
                out.number = CStrtod(s_.c_str() + from, nullptr);
                pos_ = to;
                return true;
            }
            // Lenient mode takes whatever CStrtod reads, such as "1." as 1. When end == begin
            // nothing was read, as for a lone '-', and the parse fails.
            const char* begin = s_.c_str() + pos_;
            char* end = nullptr;
            const double v = CStrtod(begin, &end);
            if (end == begin)
                return Fail("bad number");
            out.number = v;
            pos_ += static_cast<std::size_t>(end - begin);
            return true;
        }
        return Fail("unexpected character");
    }

    // Four hexadecimal digits at pos_; the position is left unchanged on failure.
    bool Hex4(char32_t& value) {
        // pos_ never passes the end, so the subtraction cannot wrap; fewer than four bytes left
        // fails.
        if (s_.size() - pos_ < 4)
            return false;
        char32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const char h = s_[pos_ + i];
            // Builds the value one nibble at a time, e.g. "00e9" gives 0xE9. value and pos_ change
            // only after all four digits pass.
            v <<= 4;
            if (h >= '0' && h <= '9') {
                v |= static_cast<char32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                v |= static_cast<char32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                v |= static_cast<char32_t>(h - 'A' + 10);
            } else {
                return false;
            }
        }
        pos_ += 4;
        value = v;
        return true;
    }

    // Raw bytes, including control characters and invalid UTF-8, are copied unchanged; only the
    // escapes are translated.
    bool String(std::string& out) {
        if (pos_ >= s_.size() || s_[pos_] != '"')
            return Fail("expected a string");
        ++pos_;
        for (;;) {
            // Copy the plain run up to the next quote or backslash at once.
            std::size_t stop = s_.find_first_of("\"\\", pos_);
            if (stop == std::string::npos) {
                // With no closing quote the rest of the text is still appended, so out holds the
                // partial string, and the error offset is the end of the input.
                out.append(s_, pos_, std::string::npos);
                pos_ = s_.size();
                return Fail("unterminated string");
            }
            out.append(s_, pos_, stop - pos_);
            pos_ = stop;
            if (s_[pos_] == '"') {
                ++pos_;
                return true;
            }
            ++pos_; // the backslash
            if (pos_ >= s_.size())
                return Fail("unterminated string");
            const char e = s_[pos_++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                char32_t cp = 0;
                if (!Hex4(cp))
                    return Fail("bad \\u escape");
                if (cp >= 0xD800 && cp <= 0xDBFF && s_.size() - pos_ >= 6 && s_[pos_] == '\\' &&
                    s_[pos_ + 1] == 'u') {
                    pos_ += 2;
                    char32_t low = 0;
                    if (!Hex4(low))
                        return Fail("bad \\u escape");
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        utf::AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
                    } else {
                        // Not a pair: both halves stand alone.
                        utf::AppendUtf8(out, cp);
                        utf::AppendUtf8(out, low);
                    }
                } else {
                    utf::AppendUtf8(out, cp);
                }
                break;
            }
            default:
                return Fail("bad escape");
            }
        }
    }

    const std::string& s_;
    const JsonNumbers numbers_;
    std::size_t pos_ = 0;
    std::string error_;
};

} // namespace

// out is reset first so nothing from an earlier value mixes into the new tree; error is written
// only on failure.
bool ParseJson(const std::string& text, Json& out, std::string* error, JsonNumbers numbers) {
    out = Json{};
    Parser parser(text, numbers);
    if (parser.Run(out))
        return true;
    if (error)
        *error = parser.Error();
    return false;
}

// Linear scan in file order, so with duplicate keys the first one wins.
const Json* Json::Find(const std::string& key) const {
    if (kind != Object)
        return nullptr;
    for (const auto& member : members) {
        if (member.first == key)
            return &member.second;
    }
    return nullptr;
}

// Null, arrays and objects give def, just as a missing key does.
std::string Json::Str(const std::string& key, const std::string& def) const {
    const Json* v = Find(key);
    if (!v)
        return def;
    switch (v->kind) {
    case String:
        return v->text;
    case Boolean:
        return v->boolean ? "true" : "false";
    case Number: {
        const double x = v->number;
        // Only finite values inside the 64-bit range may be converted to an integer.
        if (std::isfinite(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
            const long long whole = static_cast<long long>(x);
            // Whole values print without a fraction, e.g. 3.0 as "3"; 2.5 fails the round trip and
            // prints with %g as "2.5".
            if (static_cast<double>(whole) == x)
                return CFormat("%lld", whole);
        }
        return CFormat("%g", x);
    }
    default:
        return def;
    }
}

// Works byte by byte: bytes from 0x80 up are copied unchanged, so UTF-8 passes through as it is.
std::string JsonQuote(const std::string& text, JsonControls controls) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
        case '\f':
            if (controls == JsonControls::Short) {
                out += c == '\b' ? "\\b" : "\\f";
                break;
            }
            [[fallthrough]];
        default:
            if (c < 0x20) {
                static const char digits[] = "0123456789abcdef";
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::string JsonQuoteName(const std::string& name, JsonControls controls) {
    std::string out = "\"";
    std::size_t plain = 0; // start of the valid run not yet written
    // JsonQuote's result always has both quotes, so size() - 2 never wraps, even for an empty run.
    const auto flush = [&](std::size_t end) {
        const std::string quoted = JsonQuote(name.substr(plain, end - plain), controls);
        out.append(quoted, 1, quoted.size() - 2);
    };
    // The callback gets each decoded unit with its byte offset and length. A valid unit only
    // extends the pending run; an invalid one first flushes that run, then writes its own bytes.
    utf::DecodeUtf8(name, [&](char32_t, bool valid, std::size_t offset, std::size_t length) {
        if (valid)
            return;
        flush(offset);
        static const char digits[] = "0123456789abcdef";
        for (std::size_t i = offset; i < offset + length; ++i) {
            const auto b = static_cast<unsigned char>(name[i]);
            out += "\\udc";
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        plain = offset + length;
    });
    // Writes the run after the last invalid byte, or the whole name when every byte was valid.
    flush(name.size());
    out += '"';
    return out;
}

// Undoes JsonQuoteName's escape: ED, then B2 or B3, then a continuation byte becomes one byte. ED
// B2 83 gives 0x80 | (0 << 6) | 0x03 = 0x83, and ED B3 BF gives 0x80 | 0x40 | 0x3F = 0xFF.
std::string JsonNameBytes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // b1 and b2 are read only when two bytes follow. Otherwise they are 0 and cannot match, so
        // a cut-off sequence at the end is copied unchanged.
        const auto b1 = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const auto b2 = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        // ED B2 80 .. ED B3 BF: U+DC80 .. U+DCFF.
        if (static_cast<unsigned char>(text[i]) == 0xED && (b1 == 0xB2 || b1 == 0xB3) &&
            (b2 & 0xC0) == 0x80) {
            out += static_cast<char>(0x80 | ((b1 & 1) << 6) | (b2 & 0x3F));
            // Steps over the two bytes that were folded into the output byte.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace kv8l
