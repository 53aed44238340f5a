#pragma once

// The NV12 layout movie frames are handed to the game in: pitch = width rounded up to
// 64, a Y plane of (height rounded up to 16) rows, then the interleaved UV plane of
// half as many rows. Shared by the video decoder and the movie player.

#include <cstdint>

struct AVFrame;

namespace Libraries::Videodec {

/// The geometry of a picture in that layout.
struct Nv12Layout {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t pitch; // width rounded up to 64
    std::uint32_t rows;  // height rounded up to 16
    std::uint64_t size;  // pitch x rows x 3 / 2
};
Nv12Layout LayoutOf(std::uint32_t width, std::uint32_t height);

/// Writes an NV12 frame into the destination in that layout: the picture's rows, then
/// its last Y and UV rows repeated down to the rounded height; bytes of each row beyond
/// the width are left as they were. False (nothing written) when the destination is
/// smaller than the layout's size or the frame is not NV12.
bool CopyNV12Data(std::uint8_t* destination, std::uint64_t destination_size, const AVFrame* frame);

} // namespace Libraries::Videodec
