// libFuzzer target: any bytes as a pad file, a recording to replay and a poke file. None
// may crash, and pokes must never touch memory outside the ranges they were given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/input/sources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    using namespace runtime::input;
    // A small "image" whose writable range lies inside; the guard bytes around it must stay.
    static std::uint8_t image[256];
    std::memset(image, 0xA5, sizeof(image));
    const PokeRange ranges[] = {{0, 64, false}, {64, 128, true}};
    SetPokeImage(image, ranges, 2);
    const std::string text(reinterpret_cast<const char*>(data), size);
    ApplyPadFileText(text);
    LoadReplayText(text);
    ApplyPokeText(text);
    for (std::size_t i = 0; i < 64; ++i) {
        if (image[i] != 0xA5 || image[192 + i] != 0xA5) {
            __builtin_trap();
        }
    }
    return 0;
}
