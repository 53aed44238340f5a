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

// Resets `out`, parses `text` into it. On failure `out` keeps what was built
// and `error` (when given) receives e.g. "expected ':' at offset 5".
bool ParseJson(const std::string& text, Json& out, std::string* error = nullptr);

// `text` as a JSON string literal, quotes included.
std::string JsonQuote(const std::string& text);

} // namespace kv8l
