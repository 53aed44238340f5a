// libFuzzer target: the toggle file parser takes any bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/common/optimization_toggles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<char> copy(data, data + size);
    std::uint64_t value = 0;
    runtime_toggle_parse(copy.data(), copy.size(), &value);
    return 0;
}
