/*
 * Converts text between UTF-8, UTF-16 and wide strings, and offers ASCII lower-casing and
 * splitting. Decoding goes through DecodeUtf8 and encoding through AppendUtf8. Any malformed input
 * makes the whole conversion return an empty string, which callers cannot tell from empty input.
 */
#include "common/string_util.h"

#include <optional>

#include "common/types.h"

namespace Common {

namespace {

// Decodes the UTF-8 sequence at text[i]; advances i. nullopt when malformed.
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<u8>(text[k]); };
    // The caller must ensure i is below text.size().
    const u8 lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int extra;
    char32_t cp;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        // Continuation bytes and leads from 0xF8 up start no sequence.
        return std::nullopt;
    }
    // The remaining length includes the lead byte, so it must exceed extra; a lead 0xE2 followed
    // by only one byte fails here.
    if (text.size() - i <= static_cast<std::size_t>(extra)) {
        return std::nullopt;
    }
    for (int k = 1; k <= extra; ++k) {
        const u8 b = byte(i + static_cast<std::size_t>(k));
        if ((b & 0xC0) != 0x80) {
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (0xC0 0x80 decodes to 0, below 0x80), values past 0x10FFFF such as
    // those from leads 0xF5 to 0xF7, and surrogates.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

// Expects a code point no higher than 0x10FFFF; every caller has already rejected larger values
// and surrogates.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

template <typename Unit>
std::string Utf16UnitsToUtf8(std::basic_string_view<Unit> text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast to char16_t keeps the low 16 bits of each unit.
        char32_t cp = static_cast<char16_t>(text[i]);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= text.size()) {
                return {};
            }
            const char32_t low = static_cast<char16_t>(text[i + 1]);
            if (low < 0xDC00 || low > 0xDFFF) {
                return {};
            }
            // For example 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return {};
        }
        AppendUtf8(out, cp);
    }
    return out;
}

template <typename Unit>
std::basic_string<Unit> Utf8ToUtf16Units(std::string_view text) {
    std::basic_string<Unit> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto cp = DecodeUtf8(text, i);
        if (!cp) {
            return {};
        }
        if (*cp >= 0x10000) {
            const char32_t v = *cp - 0x10000;
            // This reverses the pair formula: 0x1F600 gives v = 0xF600, so the output is 0xD83D
            // then 0xDE00.
            out.push_back(static_cast<Unit>(0xD800 + (v >> 10)));
            out.push_back(static_cast<Unit>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<Unit>(*cp));
        }
    }
    return out;
}

} // namespace

std::string ToLower(std::string_view text) {
    std::string out{text};
    ToLowerInPlace(out);
    return out;
}

void ToLowerInPlace(std::string& text) {
    for (char& c : text) {
        // Only ASCII letters change; bytes of 0x80 and up are left alone, so UTF-8 text stays
        // valid.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

std::vector<std::string> SplitString(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Empty text gives no pieces, and a trailing delimiter adds no empty piece while inner ones
    // do: "a,,b," splits into "a", "", "b".
    while (start < text.size()) {
        const std::size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            pieces.emplace_back(text.substr(start));
            break;
        }
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string U8stringToString(std::u8string_view text) {
    // Copies the bytes unchanged without checking that they are UTF-8.
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string UTF16ToUTF8(std::u16string_view text) {
    return Utf16UnitsToUtf8<char16_t>(text);
}

std::u16string UTF8ToUTF16(std::string_view text) {
    return Utf8ToUtf16Units<char16_t>(text);
}

std::string UTF16ToUTF8(std::wstring_view text) {
    // A two-byte wchar_t holds UTF-16 units; otherwise each wchar_t is taken as one code point.
    if constexpr (sizeof(wchar_t) == 2) {
        return Utf16UnitsToUtf8<wchar_t>(text);
    } else {
        std::string out;
        out.reserve(text.size());
        for (const wchar_t w : text) {
            const auto cp = static_cast<char32_t>(w);
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                return {};
            }
            AppendUtf8(out, cp);
        }
        return out;
    }
}

std::wstring UTF8ToUTF16W(std::string_view text) {
    if constexpr (sizeof(wchar_t) == 2) {
        return Utf8ToUtf16Units<wchar_t>(text);
    } else {
        std::wstring out;
        out.reserve(text.size());
        std::size_t i = 0;
        while (i < text.size()) {
            const auto cp = DecodeUtf8(text, i);
            if (!cp) {
                return {};
            }
            // Each code point becomes one wchar_t, so no surrogate pairs are produced here.
            out.push_back(static_cast<wchar_t>(*cp));
        }
        return out;
    }
}

} // namespace Common
