// Reads arbitrary bytes as a param.sfo image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "launcher/core/game_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const kv8l::SfoParams params = kv8l::ParseSfo(bytes);
    for (const auto& [key, value] : params) {
        // ParseSfo takes keys and values from the image, so neither can be longer than the whole
        // input; a longer one aborts the run.
        if (key.size() > size || value.size() > size)
            std::abort();
    }
    return 0;
}
