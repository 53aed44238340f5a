#include "core/libraries/videodec/nv12.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace Libraries::Videodec {

Nv12Layout LayoutOf(std::uint32_t width, std::uint32_t height) {
    Nv12Layout l{};
    l.width = width;
    l.height = height;
    l.pitch = (width + 63) & ~63u;
    l.rows = (height + 15) & ~15u;
    l.size = std::uint64_t{l.pitch} * l.rows * 3 / 2;
    return l;
}

namespace {

void CopyPlane(std::uint8_t* destination, std::uint32_t pitch, const std::uint8_t* source,
               int line_size, std::uint32_t width, std::uint32_t rows) {
    if (width == pitch && line_size == static_cast<int>(pitch)) {
        std::memcpy(destination, source, std::size_t{pitch} * rows);
        return;
    }
    for (std::uint32_t y = 0; y < rows; ++y) {
        std::memcpy(destination + std::size_t{y} * pitch,
                    source + static_cast<std::ptrdiff_t>(y) * line_size, width);
    }
}

} // namespace

bool CopyNV12Data(std::uint8_t* destination, std::uint64_t destination_size, const AVFrame* frame) {
    if (destination == nullptr || frame == nullptr || frame->format != AV_PIX_FMT_NV12 ||
        frame->width <= 0 || frame->height <= 0 || frame->data[0] == nullptr ||
        frame->data[1] == nullptr) {
        return false;
    }
    const Nv12Layout l = LayoutOf(static_cast<std::uint32_t>(frame->width),
                                  static_cast<std::uint32_t>(frame->height));
    if (destination_size < l.size) {
        return false;
    }
    // Y plane, then its last row repeated down to the rounded height.
    CopyPlane(destination, l.pitch, frame->data[0], frame->linesize[0], l.width, l.height);
    for (std::uint32_t y = l.height; y < l.rows; ++y) {
        std::memcpy(destination + std::size_t{y} * l.pitch,
                    destination + std::size_t{l.height - 1} * l.pitch, l.width);
    }
    // UV plane: one row per two picture rows (an odd height keeps its last chroma row).
    std::uint8_t* uv = destination + std::size_t{l.pitch} * l.rows;
    // Each UV row holds a U and V byte per two pixels: an odd width keeps its last pair.
    const std::uint32_t uv_rows = (l.height + 1) / 2;
    const std::uint32_t uv_width = (l.width + 1) & ~1u;
    CopyPlane(uv, l.pitch, frame->data[1], frame->linesize[1], uv_width, uv_rows);
    for (std::uint32_t y = uv_rows; y < l.rows / 2; ++y) {
        std::memcpy(uv + std::size_t{y} * l.pitch, uv + std::size_t{uv_rows - 1} * l.pitch,
                    uv_width);
    }
    return true;
}

} // namespace Libraries::Videodec
