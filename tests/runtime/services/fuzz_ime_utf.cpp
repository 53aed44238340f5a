// libFuzzer target for the text-input conversions: any bytes decode into
// well-formed UTF-16 (no lone surrogates) within the bound, and any units
// encode into well-formed UTF-8; both directions round-trip well-formed text.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/services/services.h"

namespace {

using Kv8Services::Utf16ToUtf8;
using Kv8Services::Utf8ToUtf16;

void Check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// True when the units hold no lone surrogate.
bool WellFormed(const char16_t* units, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
                return false;
            }
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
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
    Check(WellFormed(wide.data(), n));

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

    // Bytes as UTF-16 units: the UTF-8 result decodes without replacements
    // other than those for lone surrogates, and fits its capacity.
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
    Check(WellFormed(decoded.data(), k));
    std::vector<char> re(3 * k + 8);
    const std::size_t rewritten = Utf16ToUtf8(decoded.data(), k, re.data(), re.size());
    Check(rewritten == written && std::memcmp(re.data(), out.data(), written) == 0);
    return 0;
}
