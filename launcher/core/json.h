// A small JSON value tree that keeps object members in file order, its
// reader with exact error texts, and string quoting for hand-built output.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kv8l {

struct JsonMember;

struct Json {
    enum Kind : std::int32_t {
        Null = 0,
        Boolean = 1,
        Number = 2,
        String = 3,
        Array = 4,
        Object = 5
    };

    std::int32_t kind = Null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<Json> items;
    std::vector<JsonMember> members; // (key, value) pairs

    // First member with this key (byte-wise), or nullptr (also for non-objects).
    const Json* Find(const std::string& key) const;
    // First member with this key as text: strings as they are, booleans as
    // "true"/"false", whole numbers as "%lld", others as "%g"; else def.
    std::string Str(const std::string& key, const std::string& def) const;
};

// One object member: `first` is the key, `second` the value.
struct JsonMember {
    std::string first;
    Json second;
};

// Values nest at most this deep (the top value is depth 0).
inline constexpr int kJsonMaxDepth = 64;

// Which numbers ParseJson takes: what strtod reads in the C locale from a '-'
// or a digit on (the launcher's files; also "0x1f", "1." and "-inf"), or only
// JSON's own grammar -?digits[.digits][(e|E)[+|-]digits] (the in-game menu's).
enum class JsonNumbers : std::int32_t { Strtod = 0, Strict = 1 };

// How JsonQuote and JsonQuoteName write a backspace and a form feed: as \u0008
// and \u000c (the launcher's files) or as \b and \f (the in-game menu's).
enum class JsonControls : std::int32_t { Hex = 0, Short = 1 };

// Resets `out`, parses `text` into it. On failure `out` keeps what was built
// and `error` (when given) receives e.g. "expected ':' at offset 5".
bool ParseJson(const std::string& text, Json& out, std::string* error = nullptr,
               JsonNumbers numbers = JsonNumbers::Strtod);

// `text` as a JSON string literal, quotes included.
std::string JsonQuote(const std::string& text, JsonControls controls = JsonControls::Hex);

// A file name's bytes as a JSON string literal. Valid UTF-8 is written as
// JsonQuote writes it; each byte that is not part of valid UTF-8 becomes the
// escape of the lone surrogate U+DC80..U+DCFF that stands for it (0x83 is
// \udc83, as Python's "surrogateescape" error handler does). Valid UTF-8 never
// holds a surrogate, so no valid name is written that way, and the in-game menu
// writes and reads the same form.
std::string JsonQuoteName(const std::string& name, JsonControls controls = JsonControls::Hex);
// The name's bytes from its string as ParseJson gives it: the three-byte forms
// of U+DC80..U+DCFF (what ParseJson makes of those escapes) become the byte
// they stand for; everything else is kept.
std::string JsonNameBytes(const std::string& text);

} // namespace kv8l
