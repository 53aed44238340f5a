/*
 * Decodes a restricted PNG into a 128 x 128 RGBA icon in three stages. DecodeIcon walks the chunk
 * list to read the header and join the compressed image data. It inflates that data with zlib and
 * reverses each row's filter into a packed pixel buffer. ResampleIcon then box-averages the buffer
 * down or up to the icon size. Every failure returns false before ResampleIcon runs, so the
 * caller's vector stays empty.
 */
#include "extras/vt_png.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

namespace VtExtras {
namespace {

std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Paeth predictor: returns whichever of left (a), above (b) or upper-left (c) is closest to a + b
// - c, preferring a, then b, on ties. Example: a=10, b=20, c=15 gives p=15 and distances 5, 5 and
// 0, so c is returned.
std::uint8_t Paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) {
        return static_cast<std::uint8_t>(a);
    }
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

} // namespace

void ResampleIcon(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                  std::uint32_t channels, std::vector<std::uint8_t>& out) {
    out.assign(std::size_t{kIconSide} * kIconSide * 4, 0);
    const std::uint64_t stride = std::uint64_t{width} * channels;
    for (std::uint32_t y = 0; y < kIconSide; ++y) {
        // Each output row covers source rows [y0, y1), and y1 is at least y0 + 1, so upscaling
        // repeats source rows. Example: height 300 gives output row 0 the source rows 0..1 (300 /
        // 128 = 2). Height 64 makes output rows 0 and 1 both read source row 0.
        const std::uint64_t y0 = std::uint64_t{y} * height / kIconSide;
        const std::uint64_t y1 = std::min<std::uint64_t>(
            std::max(std::uint64_t{y + 1} * height / kIconSide, y0 + 1), height);
        for (std::uint32_t x = 0; x < kIconSide; ++x) {
            const std::uint64_t x0 = std::uint64_t{x} * width / kIconSide;
            const std::uint64_t x1 = std::min<std::uint64_t>(
                std::max(std::uint64_t{x + 1} * width / kIconSide, x0 + 1), width);
            std::uint64_t sum[4] = {};
            std::uint64_t count = 0;
            for (std::uint64_t sy = y0; sy < y1; ++sy) {
                const std::uint8_t* row = pixels + sy * stride;
                for (std::uint64_t sx = x0; sx < x1; ++sx) {
                    const std::uint8_t* p = row + sx * channels;
                    // Grey inputs (1 or 2 channels) copy the grey value into R, G and B. Alpha
                    // comes from the fourth or second channel, or is 255 when there is none.
                    const bool grey = channels < 3;
                    sum[0] += p[0];
                    sum[1] += grey ? p[0] : p[1];
                    sum[2] += grey ? p[0] : p[2];
                    sum[3] += channels == 4 ? p[3] : channels == 2 ? p[1] : 255;
                    ++count;
                }
            }
            if (count == 0) {
                continue;
            }
            std::uint8_t* o = out.data() + (std::size_t{y} * kIconSide + x) * 4;
            for (int c = 0; c < 4; ++c) {
                o[c] = static_cast<std::uint8_t>(sum[c] / count);
            }
        }
    }
}

bool DecodeIcon(const std::uint8_t* data, std::uint64_t size, std::vector<std::uint8_t>& out) {
    out.clear();
    // 33 bytes is the smallest input that can hold the signature (8), one chunk header (8), the
    // 13-byte IHDR body and its 4-byte CRC.
    if (data == nullptr || size < 33 || std::memcmp(data, kSignature, 8) != 0) {
        return false;
    }
    std::uint32_t width = 0, height = 0, channels = 0;
    bool have_header = false;
    std::vector<std::uint8_t> stream;
    // Offsets and lengths in 64-bit arithmetic: a chunk length near 2^32 cannot wrap.
    std::uint64_t at = 8;
    while (at + 8 <= size) {
        const std::uint64_t length = Be32(data + at);
        const std::uint8_t* type = data + at + 4;
        const std::uint64_t body = at + 8;
        // Both tests subtract instead of adding, so they cannot wrap: the body must fit, then 4
        // more bytes for the CRC that follows it.
        if (length > size - body || 4 > size - body - length) {
            return false;
        }
        const std::uint8_t* chunk = data + body;
        if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (length <= 12) {
                return false;
            }
            width = Be32(chunk);
            height = Be32(chunk + 4);
            const std::uint8_t depth = chunk[8];
            const std::uint8_t colour = chunk[9];
            const std::uint8_t interlace = chunk[12];
            // PNG colour types 0, 2, 4 and 6 map to 1, 3, 2 and 4 channels. Palette and any other
            // type give 0 and are rejected below.
            channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 0;
            if (width < 1 || width > 2048 || height < 1 || height > 2048 || depth != 8 ||
                interlace != 0 || channels == 0) {
                return false;
            }
            have_header = true;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // Image data may be split over several IDAT chunks; their bodies form one zlib stream
            // only when joined in order.
            stream.insert(stream.end(), chunk, chunk + length);
        }
        at = body + length + 4;
    }
    if (!have_header || stream.empty()) {
        return false;
    }
    // Each scanline starts with one filter-type byte. Example: 100 RGBA pixels give 4 * 100 + 1 =
    // 401 bytes per row.
    const std::uint64_t row_bytes = std::uint64_t{channels} * width + 1;
    std::vector<std::uint8_t> raw(row_bytes * height);
    uLongf raw_size = static_cast<uLongf>(raw.size());
    if (uncompress(raw.data(), &raw_size, stream.data(), static_cast<uLong>(stream.size())) !=
            Z_OK ||
        raw_size != raw.size()) {
        return false;
    }
    // Undo the row filters in place; the unfiltered pixels go to `pixels`.
    const std::uint64_t stride = row_bytes - 1;
    std::vector<std::uint8_t> pixels(stride * height);
    for (std::uint64_t y = 0; y < height; ++y) {
        const std::uint8_t filter = raw[y * row_bytes];
        const std::uint8_t* in = raw.data() + y * row_bytes + 1;
        std::uint8_t* row = pixels.data() + y * stride;
        const std::uint8_t* above = y > 0 ? row - stride : nullptr;
        for (std::uint64_t i = 0; i < stride; ++i) {
            // a, b and c are the same channel's byte one pixel left, directly above and
            // above-left, taken from rows already reconstructed. Neighbours past the left edge or
            // the top row count as 0.
            const int a = i >= channels ? row[i - channels] : 0;
            const int b = above != nullptr ? above[i] : 0;
            const int c = above != nullptr && i >= channels ? above[i - channels] : 0;
            int value = in[i];
            switch (filter) {
            case 1:
                value += a;
                break;
            case 2:
                value += b;
                break;
            case 3:
                // Rounds down; the uint8_t cast below wraps every sum modulo 256, as the filters
                // require.
                value += (a + b) / 2;
                break;
            case 4:
                value += Paeth(a, b, c);
                break;
            default:
                break;
            }
            row[i] = static_cast<std::uint8_t>(value);
        }
    }
    ResampleIcon(pixels.data(), width, height, channels, out);
    return true;
}

} // namespace VtExtras
