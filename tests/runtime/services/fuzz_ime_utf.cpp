// libFuzzer target for the text-input conversions: any bytes decode within the
// bound, lone surrogates coming only from their own three-byte forms; any units
// encode and decode back to themselves; display text is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/services/services.h"

namespace {

using Kv8Services::ReplaceEncodedSurrogates;
using Kv8Services::Utf16ToUtf8;
using Kv8Services::Utf8ToUtf16;

void Check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// The number of surrogate units that are not half of a pair.
std::size_t LoneSurrogates(const char16_t* units, std::size_t count) {
    std::size_t lone = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            ++lone;
        }
    }
    return lone;
}

// True when the units hold no lone surrogate.
bool WellFormed(const char16_t* units, std::size_t count) {
    return LoneSurrogates(units, count) == 0;
}

// The number of three-byte surrogate forms in text.
std::size_t EncodedSurrogates(const std::string& text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(text[i + 1]);
        const auto c = static_cast<unsigned char>(text[i + 2]);
        n += a == 0xED && b >= 0xA0 && b <= 0xBF && c >= 0x80 && c <= 0xBF;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Bytes as UTF-8 (up to the first NUL), with a bound taken from the input.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t max = size == 0 ? 0 : data[0] % (size + 2);
    std::vector<char16_t> wide(max + 1, 0xEEEE);
    const std::size_t n = Utf8ToUtf16(text.c_str(), wide.data(), max);
    Check(n <= max);
    Check(wide[n] == 0);
    Check(LoneSurrogates(wide.data(), n) <= EncodedSurrogates(text.c_str()));

    // Well-formed units encode and decode back to themselves.
    std::vector<char> narrow(3 * n + 8);
    const std::size_t bytes = Utf16ToUtf8(wide.data(), n, narrow.data(), narrow.size());
    Check(narrow[bytes] == '\0');
    Check(std::strlen(narrow.data()) == bytes);
    std::vector<char16_t> again(n + 1);
    const std::size_t m = Utf8ToUtf16(narrow.data(), again.data(), n);
    bool same = m == n;
    for (std::size_t i = 0; same && i < n; ++i) {
        same = again[i] == wide[i] || (wide[i] == 0xFFFD && again[i] == 0xFFFD);
    }
    Check(same);

    // Bytes as UTF-16 units: the UTF-8 result fits its capacity and decodes back
    // to the units it holds; for display it is valid UTF-8.
    const std::size_t count = size / 2;
    std::vector<char16_t> units(count);
    std::memcpy(units.data(), data, count * 2);
    const std::size_t capacity = size == 0 ? 1 : 1 + data[size - 1] % (3 * count + 8);
    std::vector<char> out(capacity + 1, '\x7f');
    const std::size_t written = Utf16ToUtf8(units.data(), count, out.data(), capacity);
    Check(written < capacity);
    Check(out[written] == '\0');
    Check(out[capacity] == '\x7f');
    std::vector<char16_t> decoded(written + 1);
    const std::size_t k = Utf8ToUtf16(out.data(), decoded.data(), written);
    Check(k <= count && std::memcmp(decoded.data(), units.data(), k * 2) == 0);
    std::vector<char> re(3 * k + 8);
    const std::size_t rewritten = Utf16ToUtf8(decoded.data(), k, re.data(), re.size());
    Check(rewritten == written && std::memcmp(re.data(), out.data(), written) == 0);
    ReplaceEncodedSurrogates(out.data());
    std::vector<char16_t> shown(written + 1);
    const std::size_t s = Utf8ToUtf16(out.data(), shown.data(), written);
    Check(WellFormed(shown.data(), s));
    return 0;
}
