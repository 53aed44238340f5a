// libFuzzer target: the DDS reader of texture replacement. Header recognition and the loading
// of a file for a surface must never read outside the file, whatever its sizes, level count and
// format say, and every level taken must lie inside the bytes returned.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "tests/gpu/quillon/video_core/texture_cache/replace_surface.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/tex_replace_format.h"

namespace {

using namespace VideoCore;
using namespace VideoCore::TexReplace;

using Kv8Test::ReplaceSurface;

void Check(const std::optional<Replacement>& r) {
    if (!r) {
        return;
    }
    for (const vk::BufferImageCopy& copy : r->copies) {
        if (copy.bufferOffset > r->data.size()) {
            __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that any read past the end is caught.
    const std::vector<u8> copy(data, data + size);
    const auto header = ParseDdsHeader(copy);
    if (!header) {
        return 0;
    }
    (void)LevelBytes(*header->format, header->width, header->height);

    // The loader reads a file: the same bytes through an anonymous memory file.
    static const int fd = memfd_create("fuzz_dds", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        pwrite(fd, copy.data(), copy.size(), 0) != static_cast<ssize_t>(copy.size())) {
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const Format& own = *header->format;
    // The file's own size and format, a quarter-size surface (an HD replacement), a
    // colour surface of another family and a surface of size 0.
    const u32 w = header->width, h = header->height;
    const u32 levels = 1 + (header->mips % 16);
    Check(Load(path, ReplaceSurface(w, h, own.vk_format, 1), own));
    Check(Load(path, ReplaceSurface(w / 2, h / 2, own.vk_format, levels), own));
    Check(Load(path, ReplaceSurface(w / 4, h / 4, vk::Format::eR8G8B8A8Unorm, levels),
               *FormatOf(vk::Format::eR8G8B8A8Unorm)));
    Check(Load(path, ReplaceSurface(0, 0, own.vk_format, 1), own));
    return 0;
}
