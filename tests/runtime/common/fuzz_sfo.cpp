// libFuzzer target: the parameter-file reader must never read outside its
// input, whatever the offsets and counts say.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/common/sfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that any read past the end is caught.
    std::vector<std::uint8_t> copy(data, data + size);
    static const char* const kKeys[] = {"TITLE",     "TITLE_ID", "APP_VER", "INSTALL_DIR_SAVEDATA",
                                        "ATTRIBUTE", ""};
    for (const char* key : kKeys) {
        char text[16];
        std::uint32_t value = 0;
        sfo_lookup(copy.data(), copy.size(), key, text, sizeof(text), &value);
        sfo_lookup(copy.data(), copy.size(), key, text, sizeof(text), nullptr);
        char big[4096];
        if (sfo_lookup(copy.data(), copy.size(), key, big, sizeof(big), nullptr) ==
            SfoStatus::Found) {
            (void)std::strlen(big);
        }
        sfo_lookup(copy.data(), copy.size(), key, nullptr, 0, nullptr);
    }
    return 0;
}
