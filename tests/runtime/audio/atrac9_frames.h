#pragma once

// Hand-built ATRAC9 superframes for the tests. FFmpeg cannot encode ATRAC9, so the
// tests build the simplest valid frames straight from the bitstream format: every
// block says "new parameters, the lowest band count, no band extension, a flat
// allocation gradient, all scale factors 8", so every quantisation unit is read with
// a fixed precision above the Huffman range, and all its coefficients are 0: the
// frames decode to silence. One coefficient can be set to make a tone in channel 0.

#include <cstdint>
#include <vector>

namespace atrac9_test {

class BitWriter {
public:
    void Put(std::uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (bit_ % 8 == 0) {
                bytes_.push_back(0);
            }
            if ((value >> i) & 1u) {
                bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (bit_ % 8));
            }
            ++bit_;
        }
    }
    void Zeros(int bits) {
        for (int i = 0; i < bits; ++i) {
            Put(0, 1);
        }
    }
    void Align() {
        bit_ = (bit_ + 7) / 8 * 8;
    }
    std::vector<std::uint8_t>& Bytes() {
        return bytes_;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t bit_ = 0;
};

// Quantisation units of a band count, and the first coefficient of a unit.
constexpr int kBandUnits[] = {0,  4,  8,  10, 12, 13, 14, 15, 16, 18,
                              20, 21, 22, 23, 24, 25, 26, 28, 30};
constexpr int kUnitStart[] = {0,   2,   4,   6,   8,   10,  12,  14,  16, 20, 24,
                              28,  32,  40,  48,  56,  64,  72,  80,  88, 96, 112,
                              128, 144, 160, 176, 192, 208, 224, 240, 256};

enum class Block { Single, Pair, Lfe };

inline std::vector<Block> Layout(int channel_config) {
    switch (channel_config) {
    case 0:
        return {Block::Single};
    case 1:
        return {Block::Single, Block::Single};
    case 2:
        return {Block::Pair};
    case 3:
        return {Block::Pair, Block::Single, Block::Lfe, Block::Pair};
    case 4:
        return {Block::Pair, Block::Single, Block::Lfe, Block::Pair, Block::Pair};
    default:
        return {Block::Pair, Block::Pair};
    }
}

// Bits of one channel's coefficients. Against a gradient of 1 at the first unit and 0
// elsewhere, scale factor 8 gives precisions 8 and 9 (fixed-length fields); scale
// factor 25 gives 16-bit coarse fields plus fine fields of 10 and 11 bits.
inline int CoefficientBits(int units, bool loud) {
    return (loud ? 27 : 9) * kUnitStart[units] - kUnitStart[1];
}

// loud: scale factors 25, and the first coefficient of channel 0's second unit gets the
// coarse value 30000 (a tone); everything else stays 0.
inline void WriteBlock(BitWriter& w, Block block, bool high_rate, bool loud) {
    w.Put(0, 1); // first block of its packet (no parameters reused)
    w.Put(0, 1); // parameters follow
    if (block == Block::Lfe) {
        w.Zeros(2 * 5 + 4 * 5); // two scale factors, four 5-bit coefficients
        w.Align();
        return;
    }
    const int units = kBandUnits[high_rate ? 1 : 3];
    w.Put(0, 4); // band count: the lowest
    if (block == Block::Pair) {
        w.Put(0, 4); // stereo band count: the same
    }
    w.Put(0, 1);                // no band extension
    w.Put(0, 2);                // gradient mode 0
    w.Zeros(6 + 6 + 5 + 5 + 4); // gradient range 0..1, values 0 and 0, boundary 0
    if (block == Block::Pair) {
        w.Put(0, 1); // base channel 0
        w.Put(0, 1); // no intensity-stereo signs
    }
    w.Put(0, 1); // no band-extension data
    // Channel 0: scale factors as fixed-length offsets (mode 1), 2-bit fields over base 8.
    w.Put(1, 2);
    w.Put(0, 2);
    w.Put(loud ? 25 : 8, 5);
    w.Zeros(2 * units);
    if (loud) {
        w.Zeros(2 * 16);
        w.Put(30000, 16);
        w.Zeros(CoefficientBits(units, true) - 2 * 16 - 16);
    } else {
        w.Zeros(CoefficientBits(units, false));
    }
    if (block == Block::Pair) {
        // Channel 1: offsets from channel 0 (mode 3): base 16 - 16 = 0, 1-bit first
        // value 0, then the 1-bit code of a zero delta for every further unit.
        w.Put(2, 2);
        w.Put(16, 5);
        w.Put(0, 2);
        w.Put(0, 1);
        w.Zeros(units - 1);
        w.Zeros(CoefficientBits(units, loud));
    }
    w.Align();
}

/// One superframe for the configuration word (superframe-size bytes): silent, or with a
/// tone in channel 0 of frame loud_frame.
inline std::vector<std::uint8_t> Superframe(const std::uint8_t config[4], int loud_frame = -1) {
    const std::uint32_t word =
        (std::uint32_t{config[1]} << 16) | (std::uint32_t{config[2]} << 8) | config[3];
    const int rate_index = static_cast<int>((word >> 20) & 0xF);
    const int channel_config = static_cast<int>((word >> 17) & 0x7);
    const int frame_bytes = static_cast<int>((word >> 5) & 0x7FF) + 1;
    const int frames = 1 << ((word >> 3) & 3);
    BitWriter w;
    for (int f = 0; f < frames; ++f) {
        bool first = true;
        for (Block b : Layout(channel_config)) {
            WriteBlock(w, b, rate_index > 7, first && f == loud_frame && b != Block::Lfe);
            first = false;
        }
    }
    std::vector<std::uint8_t> out = w.Bytes();
    out.resize(static_cast<std::size_t>(frame_bytes * frames), 0);
    return out;
}

/// Configuration words used by the tests: {config, channels, rate, samples per frame,
/// frames per superframe, superframe bytes}.
struct Config {
    std::uint8_t word[4];
    int channels;
    int rate;
    int frame_samples;
    int frames;
    int superframe;
};

inline const Config kConfigs[] = {
    {{0xFE, 0x70, 0x07, 0xF0}, 1, 48000, 256, 4, 256}, // mono, 4 x 64 bytes
    {{0xFE, 0x74, 0x0F, 0xF0}, 2, 48000, 256, 4, 512}, // stereo, 4 x 128 bytes
    {{0xFE, 0x62, 0x0B, 0xE0}, 2, 44100, 256, 1, 96},  // dual mono, 1 x 96 bytes
    {{0xFE, 0x90, 0x03, 0xF0}, 1, 48000, 64, 4, 128},  // high-rate mono, 64-sample frames
    {{0xFE, 0x76, 0x1F, 0xE0}, 6, 48000, 256, 1, 256}, // 5.1, 1 x 256 bytes
};

} // namespace atrac9_test
