// libFuzzer target: the DDS level table never reaches past the file, whatever its header says.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "extras/vtport_dds.h"

// For each block code, checks that ParseDds returns levels in ascending, non-overlapping order,
// each wholly inside the input with non-zero width and height, and that an Ok outcome has at least
// one level; any breach aborts so the fuzzer records the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const auto& [code, block] : {std::pair{"DXT1", 8u}, std::pair{"DXT5", 16u}}) {
        const VtOverlay::DdsLayout layout = VtOverlay::ParseDds(data, size, code, block);
        u64 end = 0;
        for (const VtOverlay::DdsLevel& level : layout.levels) {
            // size - level.size is evaluated only after level.size > size is false, so the
            // subtraction cannot wrap.
            if (level.offset < end || level.size > size || level.offset > size - level.size ||
                level.width == 0 || level.height == 0) {
                std::abort();
            }
            end = level.offset + level.size;
        }
        if (layout.outcome == VtOverlay::DdsLayout::Outcome::Ok && layout.levels.empty()) {
            std::abort();
        }
    }
    return 0;
}
