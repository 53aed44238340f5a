// libFuzzer target: the patch-file reader over arbitrary bytes, against a small image.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/patch/patch.h"

// Feeds each fuzzer input, exposed as a read-only memory stream through fmemopen, to
// patch_file_apply against a static 16 KiB image with three segments (the last of zero size) and
// two relocations. runtime_patch_reset then runs so that writable ranges registered by one input
// do not remain for the next. The image buffer is static, so bytes written by earlier inputs stay
// in it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<std::uint8_t> image(0x4000);
    static const BootSegment segments[] = {{0, 0x1000, 5}, {0x1000, 0x800, 6}, {0x2000, 0, 6}};
    static const BootRelocation relocations[] = {{0x1100, 0, 0, 0}, {0x1108, 1, 0, 0}};
    std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (!f) {
        return 0;
    }
    PatchSummary summary;
    patch_file_apply(f, image.data(), segments, 3, relocations, 2, &summary);
    std::fclose(f);
    runtime_patch_reset();
    return 0;
}
