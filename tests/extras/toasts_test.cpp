/*
 * Tests a PNG icon decoder and the achievement toast queue that shows those icons. MakePng writes
 * PNG files by hand: it filters every row with one filter type, zlib-compresses the data, splits
 * it across two IDAT chunks around a tEXt chunk, and writes zero CRCs. DecodeIcon's output is
 * checked as 128 x 128 RGBA against the source pixels, including scaling down, scaling up and
 * rejected inputs. The Toasts fixture resets settings, extras and overlay state, and installs a
 * fake nanosecond clock and hooks so that each overlay Render ages the queue. Notices then arrive
 * through vtgpu_achievement_notice.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <vulkan/vulkan.hpp>
#include <zlib.h>

#include "extras/vt_extras.h"
#include "extras/vt_png.h"
#include "extras/vt_toasts.h"
#include "extras/vtport_overlay.h"
#include "gpu/shim/settings/vt_settings.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Big-endian: 0x01020304 becomes 01 02 03 04.
void Be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// Writes a PNG chunk as length, 4-byte type, data, then a 4-byte CRC field.
void Chunk(Bytes& png, const char* type, const Bytes& data) {
    Be32(png, static_cast<std::uint32_t>(data.size()));
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    Be32(png, 0); // the decoder ignores CRCs
}

// A PNG of `pixels` (rows of width * channels bytes); every row uses `filter` (0..4), encoded
// here with the PNG filter formulas.
Bytes MakePng(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type,
              const Bytes& pixels, std::uint8_t filter = 0, std::uint8_t depth = 8,
              std::uint8_t interlace = 0) {
    // Colour type 0 has 1 channel, 2 has 3 and 4 has 2. Every other type, including 6 and the
    // palette type 3, is treated as 4 channels.
    const std::uint32_t channels = colour_type == 0   ? 1
                                   : colour_type == 2 ? 3
                                   : colour_type == 4 ? 2
                                                      : 4;
    const std::size_t stride = std::size_t{width} * channels;
    Bytes raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        // Each raw row starts with its filter byte.
        raw.push_back(filter);
        for (std::size_t i = 0; i < stride; ++i) {
            const int x = pixels[y * stride + i];
            // a is the same channel one pixel to the left, b the one above and c the one
            // above-left. Any of them outside the image counts as 0.
            const int a = i >= channels ? pixels[y * stride + i - channels] : 0;
            const int b = y > 0 ? pixels[(y - 1) * stride + i] : 0;
            const int c = y > 0 && i >= channels ? pixels[(y - 1) * stride + i - channels] : 0;
            int predicted = 0;
            if (filter == 1) {
                predicted = a;
            } else if (filter == 2) {
                predicted = b;
            } else if (filter == 3) {
                predicted = (a + b) / 2;
            } else if (filter == 4) {
                // Paeth predictor with ties going to a, then b. For a=10, b=20, c=15: p=15, pa=5,
                // pb=5, pc=0, so c wins.
                const int p = a + b - c;
                const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            // The difference wraps modulo 256: x=3 with prediction 10 stores 249.
            raw.push_back(static_cast<std::uint8_t>(x - predicted));
        }
    }
    // compressBound gives the worst-case size, and compress shrinks size to the bytes actually
    // written.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(size);
    EXPECT_EQ(compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
    packed.resize(size);
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes header;
    Be32(header, width);
    Be32(header, height);
    // Bit depth, colour type, compression method 0, filter method 0 and interlace flag.
    header.insert(header.end(), {depth, colour_type, 0, 0, interlace});
    Chunk(png, "IHDR", header);
    // Two IDAT chunks: the stream is their concatenation.
    const std::size_t half = packed.size() / 2;
    Chunk(png, "IDAT", Bytes(packed.begin(), packed.begin() + half));
    Chunk(png, "tEXt", Bytes{'a', 0, 'b'});
    Chunk(png, "IDAT", Bytes(packed.begin() + half, packed.end()));
    Chunk(png, "IEND", {});
    return png;
}

// A deterministic byte pattern that changes between neighbours. For example, i=7 gives 7*37+1=260,
// stored as 4.
Bytes Pattern(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    Bytes pixels(std::size_t{width} * height * channels);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>((i * 37 + i / 7) & 0xFF);
    }
    return pixels;
}

// Covers all four colour types with all five filters. Grey fills R, G and B, alpha comes from the
// second or fourth channel, and types without alpha get 255.
TEST(ToastIcon, ColourTypesAndFilters) {
    struct Case {
        std::uint8_t colour_type;
        std::uint32_t channels;
    };
    for (const Case c : {Case{0, 1}, Case{2, 3}, Case{4, 2}, Case{6, 4}}) {
        for (std::uint8_t filter = 0; filter <= 4; ++filter) {
            SCOPED_TRACE("colour type " + std::to_string(c.colour_type) + " filter " +
                         std::to_string(filter));
            const Bytes pixels = Pattern(128, 128, c.channels);
            const Bytes png = MakePng(128, 128, c.colour_type, pixels, filter);
            Bytes out;
            ASSERT_TRUE(VtExtras::DecodeIcon(png.data(), png.size(), out));
            ASSERT_EQ(out.size(), 128u * 128 * 4);
            // 128 x 128 maps one to one.
            for (std::size_t p = 0; p < 128u * 128; ++p) {
                const std::uint8_t* in = pixels.data() + p * c.channels;
                const bool grey = c.channels < 3;
                const std::uint8_t expected[4] = {in[0], grey ? in[0] : in[1], grey ? in[0] : in[2],
                                                  static_cast<std::uint8_t>(c.channels == 4 ? in[3]
                                                                            : c.channels == 2
                                                                                ? in[1]
                                                                                : 255)};
                ASSERT_EQ(std::memcmp(out.data() + p * 4, expected, 4), 0) << "pixel " << p;
            }
        }
    }
}

// Samples every 13th row and 7th column of the 256 to 128 reduction. Each output is the 4-sample
// sum divided by 4, rounded down.
TEST(ToastIcon, ResampleIsABoxMean) {
    // 256 x 256 RGBA averages 2 x 2 blocks (truncated mean).
    const Bytes big = Pattern(256, 256, 4);
    Bytes out;
    const Bytes png = MakePng(256, 256, 6, big, 4);
    ASSERT_TRUE(VtExtras::DecodeIcon(png.data(), png.size(), out));
    for (std::uint32_t y = 0; y < 128; y += 13) {
        for (std::uint32_t x = 0; x < 128; x += 7) {
            for (int ch = 0; ch < 4; ++ch) {
                unsigned sum = 0;
                for (int dy = 0; dy < 2; ++dy) {
                    for (int dx = 0; dx < 2; ++dx) {
                        sum += big[((2 * y + dy) * 256 + 2 * x + dx) * 4 + ch];
                    }
                }
                ASSERT_EQ(out[(y * 128 + x) * 4 + ch], sum / 4) << x << "," << y << " " << ch;
            }
        }
    }
    // 64 x 64 repeats each pixel over 2 x 2; 1 x 1 grey fills everything.
    const Bytes small = Pattern(64, 64, 3);
    // At 64 x 64, output pixel (x, y) must equal source pixel (x/2, y/2) with alpha 255.
    const Bytes small_png = MakePng(64, 64, 2, small);
    ASSERT_TRUE(VtExtras::DecodeIcon(small_png.data(), small_png.size(), out));
    for (std::uint32_t y = 0; y < 128; ++y) {
        for (std::uint32_t x = 0; x < 128; ++x) {
            const std::uint8_t* in = small.data() + ((y / 2) * 64 + x / 2) * 3;
            const std::uint8_t* o = out.data() + (y * 128 + x) * 4;
            ASSERT_TRUE(o[0] == in[0] && o[1] == in[1] && o[2] == in[2] && o[3] == 255);
        }
    }
    // A single grey pixel of 77 must fill all 128 x 128 outputs.
    const Bytes dot = MakePng(1, 1, 0, Bytes{77});
    ASSERT_TRUE(VtExtras::DecodeIcon(dot.data(), dot.size(), out));
    for (std::size_t p = 0; p < 128u * 128; ++p) {
        ASSERT_TRUE(out[p * 4] == 77 && out[p * 4 + 1] == 77 && out[p * 4 + 2] == 77 &&
                    out[p * 4 + 3] == 255);
    }
}

TEST(ToastIcon, OutsideTheSubsetFails) {
    const Bytes pixels = Pattern(4, 4, 4);
    const Bytes good = MakePng(4, 4, 6, pixels);
    // Each case must fail and leave out empty: 16-bit depth, palette, interlacing, a file cut 30
    // bytes short, a missing first signature byte, only 32 bytes, and a width of 2049.
    std::vector<std::pair<const char*, Bytes>> cases = {
        {"16-bit", MakePng(4, 4, 6, Pattern(4, 4, 8), 0, 16)},
        {"palette", MakePng(4, 4, 3, Pattern(4, 4, 4))},
        {"interlaced", MakePng(4, 4, 6, pixels, 0, 8, 1)},
        {"cut", Bytes(good.begin(), good.end() - 30)},
        {"no signature", Bytes(good.begin() + 1, good.end())},
        {"too short", Bytes(good.begin(), good.begin() + 32)},
        {"wide", MakePng(2049, 1, 0, Bytes(2049, 1))},
    };
    // A chunk length near 2^32 after IHDR: its end must not wrap around.
    Bytes huge(good.begin(), good.begin() + 33);
    Be32(huge, 0xFFFFFFF8u);
    huge.insert(huge.end(), {'I', 'D', 'A', 'T', 1, 2, 3, 4, 5, 6, 7, 8});
    cases.emplace_back("huge chunk", huge);
    // A corrupt stream.
    Bytes corrupt = good;
    // Skips the signature and IHDR (33 bytes), then the IDAT length and type (8), then the 2-byte
    // zlib header, and flips the first byte of compressed data.
    corrupt[33 + 8 + 2] ^= 0xFF;
    cases.emplace_back("corrupt", corrupt);
    for (auto& [name, png] : cases) {
        SCOPED_TRACE(name);
        // Starts non-empty so the test proves that a failure clears the output.
        Bytes out = {1};
        EXPECT_FALSE(VtExtras::DecodeIcon(png.data(), png.size(), out));
        EXPECT_TRUE(out.empty());
    }
    Bytes out;
    EXPECT_TRUE(VtExtras::DecodeIcon(good.data(), good.size(), out));
}

// Fake time in nanoseconds, read through GetServices().steady_ns.
std::int64_t g_now = 0;
std::int64_t FakeNow() {
    return g_now;
}

class Toasts : public testing::Test {
protected:
    void SetUp() override {
        VtSettings::Reset();
        VtExtras::Testing::Reset();
        VtOverlay::Testing::Reset();
        VtOverlay::ResetServices();
        // Hooks are installed after ResetServices so they survive the reset, and they let the
        // overlay ask about and draw the toasts.
        VtOverlay::GetServices().steady_ns = &FakeNow; // fake clock (test only)
        VtOverlay::GetHooks().toast_showing = &VtExtras::ToastVisible;
        VtOverlay::GetHooks().draw_toasts = &VtExtras::DrawToasts;
        g_now = 5'000'000'000;
        VtOverlay::Testing::InitHeadless();
    }
    void TearDown() override {
        VtExtras::Testing::ResetToasts();
        // Clears the hooks so overlay use in later tests never reaches the toast functions.
        VtOverlay::GetHooks() = {};
        VtOverlay::Testing::Reset();
        VtOverlay::ResetServices();
        VtExtras::Testing::Reset();
        VtSettings::Reset();
    }
    static void Frame() {
        // Draws one overlay frame with null Vulkan handles at 1280 x 720, relying on the headless
        // init.
        VtOverlay::Render(vk::CommandBuffer{}, vk::ImageView{}, vk::Extent2D{1280, 720});
    }
};

TEST_F(Toasts, QueueOnlyWhileOnAndAtMostEight) {
    // The setting is still off, so this notice is dropped.
    vtgpu_achievement_notice("A", "d", 'B', nullptr, 0);
    EXPECT_EQ(VtExtras::Testing::QueuedToasts(), 0u);
    EXPECT_FALSE(VtExtras::ToastVisible());
    VtExtras::SetSetting("achievement_toasts", "1");
    const Bytes png = MakePng(8, 8, 2, Pattern(8, 8, 3));
    for (int i = 0; i < 9; ++i) {
        vtgpu_achievement_notice(std::to_string(i).c_str(), nullptr, 'G', png.data(), png.size());
    }
    // Nine notices were sent, and the queue holds 8.
    EXPECT_EQ(VtExtras::Testing::QueuedToasts(), 8u);
    EXPECT_TRUE(VtExtras::ToastVisible());
    EXPECT_TRUE(VtExtras::Testing::FrontToastHasIcon());
    EXPECT_TRUE(VtOverlay::Visible());
}

TEST_F(Toasts, SixSecondsEachInOrder) {
    VtExtras::SetSetting("achievement_toasts", "1");
    const char cut[] = "\x89PNG\r\n\x1a\n0000000000000000000000000"; // a cut file: the cup
    // Title-only, description-only and title-only notices are all accepted with or without their
    // text.
    vtgpu_achievement_notice("one", "", 'S', cut, sizeof(cut) - 1);
    vtgpu_achievement_notice(nullptr, "two", 'X', nullptr, 0);
    vtgpu_achievement_notice("three", nullptr, 'P', nullptr, 0);
    EXPECT_FALSE(VtExtras::Testing::FrontToastHasIcon());
    const std::int64_t s = 1'000'000'000;
    // Each toast stays 6 s from the first Frame. The queue holds 3 at 5 s, 2 from 6 s, 1 from 12 s
    // and 0 at 18 s.
    const std::pair<std::int64_t, std::size_t> steps[] = {
        {0, 3}, {5 * s, 3}, {6 * s, 2}, {11 * s, 2}, {12 * s, 1}, {17 * s, 1}, {18 * s, 0},
    };
    const std::int64_t start = g_now;
    for (const auto& [at, left] : steps) {
        g_now = start + at;
        Frame();
        EXPECT_EQ(VtExtras::Testing::QueuedToasts(), left) << at / s;
    }
    EXPECT_FALSE(VtExtras::ToastVisible());
}

} // namespace
