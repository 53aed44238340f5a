// Feeds arbitrary bytes to the boot-file reader: it must answer with a message or
// accept, never crash, hang or read past what it validated.

#include <cstdint>
#include <cstdio>

#include "runtime/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (!file) {
        return 0;
    }
    BootFile boot;
    const char* error = boot_read_tables(file, 4096, &boot, nullptr);
    if (!error) {
        // Everything accepted must be self-consistent.
        for (const BootRelocation& r : boot.relocations) {
            if (r.kind != 0 && r.value >= boot.import_count()) {
                __builtin_trap();
            }
        }
    }
    std::fclose(file);
    return 0;
}
