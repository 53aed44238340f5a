// libFuzzer target: any bytes as a bindings file. The reader must not crash, and what it
// keeps must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/input/bindings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    using namespace runtime::input;
    Bindings b = DefaultBindings();
    ApplyBindingsText(std::string_view(reinterpret_cast<const char*>(data), size), b, "fuzz");
    const std::string text = FormatBindingsText(b);
    Bindings again = DefaultBindings();
    if (ApplyBindingsText(text, again, "fuzz") != 0 || FormatBindingsText(again) != text) {
        std::abort();
    }
    return 0;
}
