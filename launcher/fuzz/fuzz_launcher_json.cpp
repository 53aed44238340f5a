// Parses arbitrary bytes as JSON and walks the result.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "launcher/core/json.h"

namespace {

// Gives the depth of the deepest value below `v`.
int Walk(const kv8l::Json& v, int depth) {
    // A failed parse may leave one empty placeholder one level below the limit.
    if (depth > kv8l::kJsonMaxDepth + 1)
        std::abort();
    int deepest = depth;
    for (const auto& item : v.items)
        deepest = std::max(deepest, Walk(item, depth + 1));
    for (const auto& [key, member] : v.members) {
        (void)v.Str(key, "");
        (void)kv8l::JsonQuote(key);
        deepest = std::max(deepest, Walk(member, depth + 1));
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kv8l::Json value;
    std::string error;
    const bool ok = kv8l::ParseJson(text, value, &error);
    if (ok != error.empty())
        std::abort();
    if (Walk(value, 0) > kv8l::kJsonMaxDepth && ok)
        std::abort();
    if (ok && value.kind == kv8l::Json::String) {
        // A quoted string parses back to itself.
        kv8l::Json back;
        if (!kv8l::ParseJson(kv8l::JsonQuote(value.text), back) || back.text != value.text)
            std::abort();
    }
    return 0;
}
