#pragma once

// The achievement icon's PNG subset: 8-bit grey, grey and alpha, RGB or RGBA, not interlaced,
// 1..2048 pixels a side, resampled to 128 x 128 RGBA by box averaging.

#include <cstdint>
#include <vector>

namespace VtExtras {

inline constexpr std::uint32_t kIconSide = 128;

/// Decodes `size` bytes of PNG into 128 x 128 RGBA (rows top to bottom); false (and `out`
/// empty) for anything outside the subset, a chunk that does not fit or a corrupt stream.
bool DecodeIcon(const std::uint8_t* data, std::uint64_t size, std::vector<std::uint8_t>& out);

/// Box-averages `channels`-channel 8-bit pixels (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA) of
/// width x height into 128 x 128 RGBA.
void ResampleIcon(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                  std::uint32_t channels, std::vector<std::uint8_t>& out);

} // namespace VtExtras
