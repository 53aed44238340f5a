// Texture replacement: the format table, DDS header recognition and loading (fixtures from a
// Python packer and ImageMagick), the set scan with its name rules and HD marker, the search
// order and switches, the HD budget, replacement keys against python3-xxhash, and dumps (read
// back by Pillow and fed back as replacements).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/gpu/quillon/video_core/texture_cache/replace_surface.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/tex_replace.h"
#include "video_core/texture_cache/tex_replace_format.h"

namespace {

namespace fs = std::filesystem;
using namespace VideoCore;
using namespace VideoCore::TexReplace;
using vk::Format;

// Collects everything the shell command writes to stdout. If popen fails the result is empty, and
// the exit status is ignored, so callers judge the command by its printed output alone.
std::string RunCommand(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) {
            out.append(buf, n);
        }
        pclose(p);
    }
    return out;
}

// mkdtemp fills in the XXXXXX of the pattern in place. On failure the pattern comes back unchanged
// after the recorded test failure.
fs::path MakeTempDir(const char* tag) {
    std::string pattern = (fs::temp_directory_path() / (std::string("kv8_") + tag + "_XXXXXX"));
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return fs::path(pattern);
}

// Empty until Fixtures() first runs. It is shared by every test in the program and removed once,
// at the end.
fs::path fixture_dir;

/// Removes the fixture folder when the program ends.
class FixtureCleanup : public testing::Environment {
public:
    void TearDown() override {
        if (!fixture_dir.empty()) {
            std::error_code ec;
            fs::remove_all(fixture_dir, ec);
        }
    }
};
// gtest takes ownership of the environment. Registering it during static initialisation means its
// TearDown runs after the last test.
[[maybe_unused]] const auto* const cleanup = testing::AddGlobalTestEnvironment(new FixtureCleanup);

/// The fixture folder, made once per program by the Python packer (and ImageMagick).
const fs::path& Fixtures() {
    // The fixtures are generated only once. If the packer fails, the folder stays empty and each
    // later lookup fails on the missing file's name.
    if (fixture_dir.empty()) {
        fixture_dir = MakeTempDir("dds");
        RunCommand(fmt::format("{} {}/dds_fixtures.py {}", KV8_PYTHON, TEX_TEST_SOURCE_DIR,
                               fixture_dir.string()));
    }
    return fixture_dir;
}

// A missing or unreadable file gives an empty vector.
std::vector<u8> ReadFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first. An existing file is truncated.
void WriteFile(const fs::path& path, const std::vector<u8>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

/// A DX10 file of one level, made with the dump header.
void WriteDx10(const fs::path& path, Format format, u32 width, u32 height, u8 fill = 0x5A) {
    const auto* row = FormatOf(format);
    ASSERT_NE(row, nullptr);
    // This is the DX10 header form, so the level's bytes begin at offset 148.
    const auto header = DumpHeader(*row, width, height);
    std::vector<u8> bytes(header.begin(), header.end());
    bytes.resize(bytes.size() + LevelBytes(*row, width, height), fill);
    WriteFile(path, bytes);
}

/// A surface description whose first mip is `data`.
ImageInfo Surface(u32 width, u32 height, Format format, u32 levels = 1,
                  const std::vector<u8>* data = nullptr) {
    return Kv8Test::ReplaceSurface(width, height, format, levels, data);
}

/// Sets the environment for a fresh replacement state and clears it afterwards.
class EnvScope {
public:
    // All six variables are cleared first, so nothing from an earlier scope or the outer
    // environment leaks in. Only then are the given ones set, and the reset comes last so the
    // service reads them on next use.
    explicit EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (const char* name : kNames) {
            unsetenv(name);
        }
        for (const auto& [name, value] : vars) {
            setenv(name, value, 1);
        }
        Detail::ResetForTesting();
    }
    // Clears the variables, then resets, so no state from this scope reaches the next test.
    ~EnvScope() {
        for (const char* name : kNames) {
            unsetenv(name);
        }
        Detail::ResetForTesting();
    }

private:
    static constexpr const char* kNames[] = {"VT_TEX_DIR", "VT_GPU_USER_DIR", "VT_TEX_DUMP",
                                             "VT_HD_OFF",  "VT_HD_BUDGET_MB", "VT_HD_MIPS"};
};

// ---------------------------------------------------------------------------------------------

TEST(ReplaceFormats, Table) {
    ASSERT_NE(FormatOf(Format::eBc1RgbUnormBlock), nullptr);
    // The family is a DXGI number shared by a format's unorm and sRGB forms, while dxgi is the
    // row's own number.
    EXPECT_EQ(FormatOf(Format::eBc1RgbUnormBlock)->family, 71u);
    EXPECT_EQ(FormatOf(Format::eBc1RgbSrgbBlock)->dxgi, 72u);
    EXPECT_EQ(FormatOf(Format::eBc4UnormBlock)->block_bytes, 8u);
    EXPECT_EQ(FormatOf(Format::eR16G16B16A16Sfloat)->block_bytes, 8u);
    EXPECT_FALSE(FormatOf(Format::eR16G16B16A16Sfloat)->compressed);
    // Formats without a table row give nullptr.
    EXPECT_EQ(FormatOf(Format::eBc6HUfloatBlock), nullptr);
    EXPECT_EQ(FormatOf(Format::eBc4SnormBlock), nullptr);
    // The first row of a DXGI number wins: BC1 RGBA, never BC1 RGB.
    EXPECT_EQ(FormatOfDxgi(71)->vk_format, Format::eBc1RgbaUnormBlock);
    EXPECT_EQ(FormatOfDxgi(72)->name, "Bc1RgbaSrgbBlock");
    EXPECT_EQ(FormatOfDxgi(10)->vk_format, Format::eR16G16B16A16Sfloat);
    // DXGI numbers with no row give nullptr.
    EXPECT_EQ(FormatOfDxgi(9), nullptr);
    EXPECT_EQ(FormatOfDxgi(95), nullptr);
    EXPECT_EQ(FormatOfDxgi(100), nullptr);
    for (u32 family : {28u, 87u, 71u, 74u, 77u, 98u}) {
        EXPECT_TRUE(IsColorFamily(family)) << family;
    }
    // 80 and 83 are the numbers that the BC4 and BC5 fixtures report in HeaderRecognition, so
    // neither counts as a colour family.
    for (u32 family : {80u, 83u, 61u, 49u, 10u}) {
        EXPECT_FALSE(IsColorFamily(family)) << family;
    }
    EXPECT_TRUE(IsSrgbFormat(Format::eA8B8G8R8SrgbPack32));
    EXPECT_TRUE(IsSrgbFormat(Format::eBc7SrgbBlock));
    EXPECT_FALSE(IsSrgbFormat(Format::eBc7UnormBlock));
}

// Fields after `accepted` are checked only for accepted files. Refused cases leave them zero by
// aggregate initialisation.
struct HeaderCase {
    const char* file;
    bool accepted;
    u32 width, height, mips, dxgi, offset;
};

// Each file is parsed twice: whole, and cut to its first 148 bytes. Both parses must report the
// same DXGI number.
void CheckHeaders(const std::vector<HeaderCase>& cases) {
    for (const auto& c : cases) {
        const fs::path path = Fixtures() / c.file;
        ASSERT_TRUE(fs::exists(path)) << c.file;
        const std::vector<u8> bytes = ReadFile(path);
        const auto header = ParseDdsHeader(bytes);
        ASSERT_EQ(header.has_value(), c.accepted) << c.file;
        if (!header) {
            continue;
        }
        EXPECT_EQ(header->width, c.width) << c.file;
        EXPECT_EQ(header->height, c.height) << c.file;
        EXPECT_EQ(header->mips, c.mips) << c.file;
        EXPECT_EQ(header->dxgi, c.dxgi) << c.file;
        EXPECT_EQ(header->data_offset, c.offset) << c.file;
        // The scan reads only 148 bytes and must come to the same answer.
        const auto head =
            ParseDdsHeader(std::span<const u8>(bytes.data(), std::min<size_t>(148, bytes.size())));
        ASSERT_TRUE(head.has_value()) << c.file;
        EXPECT_EQ(head->dxgi, c.dxgi) << c.file;
    }
}

TEST(Dds, HeaderRecognition) {
    // Offset 128 is the 4-byte magic plus the 124-byte header. The DX10 extension adds 20 bytes,
    // giving 148. ati2 and bc5u both map to 83, while dxt2, dxt4, ati1 and bc4u are refused.
    CheckHeaders({
        {"dxt1.dds", true, 16, 8, 3, 71, 128},
        {"dxt3.dds", true, 16, 8, 1, 74, 128},
        {"dxt5.dds", true, 16, 8, 1, 77, 128},
        {"ati2.dds", true, 8, 8, 1, 83, 128},
        {"bc5u.dds", true, 8, 8, 1, 83, 128},
        {"bc7_dx10.dds", true, 32, 16, 2, 98, 148},
        {"bc4_dx10.dds", true, 8, 8, 1, 80, 148},
        {"rgba_red_ff.dds", true, 4, 4, 1, 28, 128},
        {"bgra.dds", true, 4, 4, 1, 87, 128},
        {"rgba16_noflag.dds", true, 16, 16, 1, 28, 128},
        {"rgba16_zero.dds", true, 16, 16, 1, 28, 128},
        {"rgb24.dds", false},
        {"dxt2.dds", false},
        {"dxt4.dds", false},
        {"ati1.dds", false},
        {"bc4u.dds", false},
        {"dxgi95.dds", false},
        {"short_dx10.dds", false},
        {"bad_size.dds", false},
        {"bad_magic.dds", false},
        {"tiny.dds", false},
        {"empty.dds", false},
    });
}

TEST(Dds, ImageMagickFiles) {
    // The packer writes the im folder only when ImageMagick's convert ran.
    if (!fs::exists(Fixtures() / "im" / "dxt5.dds")) {
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    }
    // ImageMagick writes the mip chain it was asked for plus the base level, and uncompressed
    // images with alpha as BGRA.
    CheckHeaders({
        {"im/dxt1.dds", true, 16, 8, 4, 71, 128},
        {"im/dxt5.dds", true, 16, 8, 5, 77, 128},
        {"im/bgra.dds", true, 16, 8, 5, 87, 128},
        {"im/rgb24.dds", false},
    });
    // A whole ImageMagick chain loads as a same-size replacement of a BGRA surface.
    const ImageInfo surface = Surface(16, 8, Format::eB8G8R8A8Unorm, 5);
    const auto r = Load(Fixtures() / "im" / "bgra.dds", surface, *FormatOf(surface.pixel_format));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->copies.size(), 5u);
    // A five-level 16x8 chain holds 16*8 + 8*4 + 4*2 + 2*1 + 1*1 = 171 texels, which at 4 bytes
    // each is 684 bytes.
    EXPECT_EQ(r->data.size(), (16u * 8 + 8 * 4 + 4 * 2 + 2 * 1 + 1) * 4);
}

/// Loads a fixture and captures the log.
std::optional<Replacement> LoadFixture(const char* file, const ImageInfo& surface,
                                       std::string* log = nullptr) {
    // Load reports refusals on stderr, so the log is captured around the call and handed back only
    // when asked.
    testing::internal::CaptureStderr();
    auto r = Load(Fixtures() / file, surface, *FormatOf(surface.pixel_format));
    const std::string err = testing::internal::GetCapturedStderr();
    if (log) {
        *log = err;
    }
    return r;
}

// Each level halves width and height, clamps them at 1 and rounds up to whole 4x4 blocks. Example:
// level 0 of 4096x2048 BC7 is 1024*512 blocks of 16 bytes, which is 8388608 bytes.
u64 ChainBytes(u32 w, u32 h, u32 levels, u32 block) {
    u64 total = 0;
    for (u32 j = 0; j < levels; ++j) {
        total += u64(std::max((std::max(w >> j, 1u) + 3) / 4, 1u)) *
                 std::max((std::max(h >> j, 1u) + 3) / 4, 1u) * block;
    }
    return total;
}

TEST(Dds, LoadHdAndSameSize) {
    EnvScope env{};
    const ImageInfo bc1 = Surface(1024, 512, Format::eBc1RgbUnormBlock, 10);
    const ImageInfo bc1_srgb = Surface(1024, 512, Format::eBc1RgbSrgbBlock, 10);

    // A 4096x2048 BC7 picture for a 1024x512 BC1 surface is taken as HD. It keeps the file's
    // format and the surface's 10 levels.
    auto hd = LoadFixture("hd_bc7_4096.dds", bc1);
    ASSERT_TRUE(hd.has_value());
    EXPECT_TRUE(hd->hd);
    EXPECT_EQ(hd->format, Format::eBc7UnormBlock);
    EXPECT_EQ(hd->width, 4096u);
    EXPECT_EQ(hd->height, 2048u);
    EXPECT_EQ(hd->levels, 10u);
    ASSERT_EQ(hd->copies.size(), 10u);
    EXPECT_EQ(hd->data.size(), ChainBytes(4096, 2048, 10, 16));
    // Level 9 of 4096x2048 is 4096>>9 by 2048>>9, which is 8x4.
    EXPECT_EQ(hd->copies[9].imageExtent, (vk::Extent3D{8, 4, 1}));
    EXPECT_EQ(hd->copies[9].imageSubresource.mipLevel, 9u);
    // The second level starts right after level 0's 8388608 bytes.
    EXPECT_EQ(hd->copies[1].bufferOffset, 4096u * 2048);
    // A row length of 0 tells Vulkan the buffer rows are tightly packed.
    EXPECT_EQ(hd->copies[0].bufferRowLength, 0u);
    // The bytes are the file's, from the end of its header.
    const std::vector<u8> file = ReadFile(Fixtures() / "hd_bc7_4096.dds");
    // The loaded bytes are the file's own, taken from the end of the 148-byte header.
    EXPECT_TRUE(std::equal(hd->data.begin(), hd->data.end(), file.begin() + 148));

    auto hd_srgb = LoadFixture("hd_bc7_4096.dds", bc1_srgb);
    ASSERT_TRUE(hd_srgb.has_value());
    // For an sRGB surface the HD format is the sRGB form of the file's family.
    EXPECT_EQ(hd_srgb->format, Format::eBc7SrgbBlock);

    // The same family keeps the surface's own format.
    auto x2 = LoadFixture("hd_dxt1_2048.dds", bc1_srgb);
    ASSERT_TRUE(x2.has_value());
    EXPECT_TRUE(x2->hd);
    EXPECT_EQ(x2->format, Format::eBc1RgbSrgbBlock);
    EXPECT_EQ(x2->levels, 10u);

    auto same = LoadFixture("same_dxt1_1024.dds", bc1_srgb);
    ASSERT_TRUE(same.has_value());
    EXPECT_FALSE(same->hd);
    // Undefined format together with hd false means the surface keeps its own image and format.
    EXPECT_EQ(same->format, Format::eUndefined);
    EXPECT_EQ(same->levels, 1u);
    EXPECT_EQ(same->copies.size(), 1u);

    // A same-size file that ends inside level 3: levels 0 to 2.
    auto cut = LoadFixture("same_dxt1_cut.dds", bc1);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->copies.size(), 3u);
    EXPECT_EQ(cut->data.size(), ChainBytes(1024, 512, 3, 8));
    EXPECT_EQ(cut->levels, 1u);

    // An HD file that ends inside a level the surface needs: none, silently.
    std::string log;
    // Unlike the refusals below, this one writes nothing to the log.
    EXPECT_FALSE(LoadFixture("hd_dxt1_cut.dds", bc1, &log).has_value());
    EXPECT_EQ(log, "");

    const ImageInfo rgba16 = Surface(16, 16, Format::eR8G8B8A8Unorm, 5);
    for (const char* file : {"rgba16_noflag.dds", "rgba16_zero.dds"}) {
        // These files hold one 16x16 level, so one copy of 16*16*4 = 1024 bytes comes back even
        // though the surface has 5 levels.
        auto one = LoadFixture(file, rgba16);
        ASSERT_TRUE(one.has_value()) << file;
        EXPECT_EQ(one->copies.size(), 1u) << file;
        EXPECT_EQ(one->data.size(), 1024u) << file;
    }
}

TEST(Dds, LoadWithTheFullHdChain) {
    // With VT_HD_MIPS set, an HD entry keeps the file's full chain: a 4096x2048 chain runs down to
    // 1x1 in 13 levels, instead of stopping at the surface's 10.
    EnvScope env{{"VT_HD_MIPS", "1"}};
    const ImageInfo bc1 = Surface(1024, 512, Format::eBc1RgbUnormBlock, 10);
    auto hd = LoadFixture("hd_bc7_4096.dds", bc1);
    ASSERT_TRUE(hd.has_value());
    EXPECT_EQ(hd->levels, 13u);
    EXPECT_EQ(hd->data.size(), ChainBytes(4096, 2048, 13, 16));
    // A same-size file keeps the surface's own level count.
    auto same = LoadFixture("same_dxt1_cut.dds", bc1);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->copies.size(), 3u);
}

TEST(Dds, LoadRefusals) {
    EnvScope env{};
    const ImageInfo bc1 = Surface(1024, 512, Format::eBc1RgbUnormBlock, 10);
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        {"hd_bc7_16384.dds", "is 16384x8192 DXGI 98 (1 mips), unusable for the game's image "
                             "1024x512 Bc1RgbUnormBlock (10 mips)"},
        {"same_dxt5_1024.dds", "is 1024x512 DXGI 77 (1 mips), unusable for the game's image "
                               "1024x512 Bc1RgbUnormBlock (10 mips)"},
        {"hd_off_by_two.dds", "is 2050x1024 DXGI 71 (10 mips), unusable"},
        {"hd_few_mips.dds", "is 2048x1024 DXGI 71 (4 mips), unusable"},
        {"empty.dds", "cannot be read"},
        {"no_such_file.dds", "cannot be read"},
    };
    for (const auto& c : cases) {
        std::string log;
        EXPECT_FALSE(LoadFixture(c.file, bc1, &log).has_value()) << c.file;
        EXPECT_NE(
            log.find(std::string("textures: ") + (Fixtures() / c.file).string() + " " + c.message),
            std::string::npos)
            << c.file << ": " << log;
    }
    // A header the loader does not recognise: none, without a message (the scan warned).
    std::string log;
    // dxt2 is one of the headers that HeaderRecognition refuses.
    EXPECT_FALSE(LoadFixture("dxt2.dds", bc1, &log).has_value());
    EXPECT_EQ(log, "");
}

// ---------------------------------------------------------------------------------------------

std::string CapturedStdout() {
    // C stdio buffers are flushed first, so printed lines still waiting in them land inside the
    // capture.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// kKeyName is kKey written as 16 lowercase hex digits.
constexpr u64 kKey = 0x0123456789abcdefull;
const char* const kKeyName = "0123456789abcdef";

// Counted entries: the lowercase name, the uppercase one in a subfolder, a1 and a2 (4 in all). The
// names with a non-hex digit, the .DDS extension, the 0x prefix or a short name are skipped, and
// a3's unsupported header only draws a warning.
TEST(ReplaceSets, NameRulesAndSizes) {
    const fs::path root = MakeTempDir("names");
    WriteDx10(root / "replace" / "0123456789abcdef.dds", Format::eBc1RgbaUnormBlock, 16, 8);
    WriteDx10(root / "replace" / "sub" / "0123456789ABCDE0.dds", Format::eR8G8B8A8Unorm, 8, 8);
    WriteDx10(root / "replace" / "0123456789abcdeg.dds", Format::eBc1RgbaUnormBlock, 16, 8);
    WriteDx10(root / "replace" / "0123456789abcde1.DDS", Format::eBc1RgbaUnormBlock, 16, 8);
    WriteDx10(root / "replace" / "0x23456789abcde2.dds", Format::eBc1RgbaUnormBlock, 16, 8);
    WriteDx10(root / "replace" / "short.dds", Format::eBc1RgbaUnormBlock, 16, 8);
    // Named as an HD file of a 512x256 surface, with a 2048x1024 picture: an HD entry.
    WriteDx10(root / "replace" / "00000000000000a1_512x256_.dds", Format::eBc1RgbaUnormBlock, 2048,
              1024);
    // Quotients 4 and 3: a same-size entry of 2048x768.
    WriteDx10(root / "replace" / "00000000000000a2_512x256_.dds", Format::eBc1RgbaUnormBlock, 2048,
              768);
    // This copies a header the parser refuses into a file with a valid key name.
    WriteFile(root / "replace" / "00000000000000a3.dds", ReadFile(Fixtures() / "dxt2.dds"));
    EnvScope env{{"VT_TEX_DIR", root.c_str()}};

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Active());
    const std::string out = CapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "Textures: 4 replacement(s) in " + (root / "replace").string() + "\n");
    EXPECT_NE(err.find("textures: " + (root / "replace" / "00000000000000a3.dds").string() +
                       " is not a supported DDS file"),
              std::string::npos)
        << err;
    // Known only reports that a file was indexed under the key; loading it can still fail.
    EXPECT_TRUE(Known(kKey));
    EXPECT_TRUE(Known(0x0123456789abcde0ull)); // upper-case digits, in a subfolder
    EXPECT_FALSE(Known(0x0123456789abcde1ull));
    EXPECT_FALSE(Known(0x0123456789abcde2ull));
    EXPECT_TRUE(Known(0xa1));
    EXPECT_TRUE(Known(0xa2));
    EXPECT_FALSE(Known(0xa3));

    // The same-size entry answers only at its own 16x8 size and in the BC1 family.
    EXPECT_TRUE(MightReplace(Surface(16, 8, Format::eBc1RgbUnormBlock)));
    EXPECT_FALSE(MightReplace(Surface(16, 16, Format::eBc1RgbUnormBlock)));
    EXPECT_FALSE(MightReplace(Surface(16, 8, Format::eBc3UnormBlock)));
    EXPECT_FALSE(MightReplace(Surface(16, 8, Format::eR32Sfloat)));
    // HD entries answer for every colour family at the game size.
    EXPECT_TRUE(MightReplace(Surface(512, 256, Format::eR8G8B8A8Srgb)));
    EXPECT_TRUE(MightReplace(Surface(512, 256, Format::eBc7UnormBlock)));
    EXPECT_FALSE(MightReplace(Surface(512, 256, Format::eBc4UnormBlock)));
    // The HD entry answers at the size in its name (512x256), never at its picture's size.
    EXPECT_FALSE(MightReplace(Surface(2048, 1024, Format::eBc1RgbUnormBlock)));
    // a2's picture is 4 times wider but only 3 times taller than its name, so it became a
    // same-size entry at 2048x768.
    EXPECT_TRUE(MightReplace(Surface(2048, 768, Format::eBc1RgbUnormBlock)));
    fs::remove_all(root);
}

// With VT_HD_OFF, files named as HD are dropped from every folder, the glyph folders included,
// while plain names stay.
TEST(ReplaceSets, HdOffSkipsHdFilesEverywhere) {
    const fs::path root = MakeTempDir("hdoff");
    WriteDx10(root / "replace" / "00000000000000a1_512x256_.dds", Format::eBc1RgbaUnormBlock, 2048,
              1024);
    WriteDx10(root / "glyphs-ps5" / "00000000000000a4_4x4_.dds", Format::eBc1RgbaUnormBlock, 16,
              16);
    WriteDx10(root / "replace" / "00000000000000a2.dds", Format::eBc1RgbaUnormBlock, 64, 64);
    EnvScope env{{"VT_TEX_DIR", root.c_str()}, {"VT_HD_OFF", "1"}};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Active());
    CapturedStdout();
    EXPECT_FALSE(Known(0xa1));
    EXPECT_FALSE(Known(0xa4));
    EXPECT_TRUE(Known(0xa2));
    EXPECT_FALSE(MightReplace(Surface(512, 256, Format::eBc1RgbUnormBlock)));
    fs::remove_all(root);
}

// The same key lives in replace (0x11) and glyphs-xbox (0x22). Key 2 has a replace file of another
// family and an hd file; key 3 exists only in kv3r.
TEST(ReplaceSets, SearchOrderSwitchesAndFailedEntries) {
    const fs::path root = MakeTempDir("order");
    const std::string name = std::string(kKeyName) + ".dds";
    WriteDx10(root / "replace" / name, Format::eR8G8B8A8Unorm, 8, 8, 0x11);
    WriteDx10(root / "glyphs-xbox" / name, Format::eR8G8B8A8Unorm, 8, 8, 0x22);
    // Key 2: a broken "replace" file (another family) and a good "hd" one.
    WriteDx10(root / "replace" / "0000000000000002.dds", Format::eBc1RgbaUnormBlock, 8, 8);
    WriteDx10(root / "hd" / "0000000000000002.dds", Format::eR8G8B8A8Unorm, 8, 8, 0x44);
    const std::string marker = "kv8-hd-set 1\nlevel 0 complete\n";
    WriteFile(root / "hd" / "kv8-hd-set.txt", {marker.begin(), marker.end()});
    // Key 3: only in the ground set.
    WriteDx10(root / "kv3r" / "0000000000000003.dds", Format::eR8G8B8A8Unorm, 8, 8, 0x55);
    EnvScope env{{"VT_TEX_DIR", root.c_str()}};

    testing::internal::CaptureStdout();
    const ImageInfo surface = Surface(8, 8, Format::eR8G8B8A8Srgb);
    // The surface is sRGB while the files are unorm, which still matches because both share a
    // family.
    auto first = Find(kKey, surface);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data[0], 0x11);
    // Glyph set 1 reads glyphs-xbox before replace.
    SetGlyphSet(1);
    auto glyph = Find(kKey, surface);
    ASSERT_TRUE(glyph);
    EXPECT_EQ(glyph->data[0], 0x22);
    SetGlyphSet(2); // no such folder: "replace" again
    EXPECT_EQ(Find(kKey, surface)->data[0], 0x11);
    // Each change of setting raises the generation by one (0, then 1, then 2). Setting the same
    // value again leaves it unchanged.
    EXPECT_EQ(Generation(), 2u);
    SetGlyphSet(2);
    EXPECT_EQ(Generation(), 2u);
    std::string out = CapturedStdout();
    EXPECT_NE(out.find("Textures: replacing 0123456789abcdef with 0123456789abcdef.dds\n"),
              std::string::npos)
        << out;

    // The broken file warns once and is passed over for good.
    testing::internal::CaptureStderr();
    // The replace file of the wrong family is refused with a warning and the search moves on to
    // hd. The second lookup stays silent, so the refused entry is remembered.
    auto two = Find(2, surface);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->data[0], 0x44);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("unusable for the game's image"), std::string::npos) << err;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Find(2, surface)->data[0], 0x44);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The marker's "level 0 complete" line marks the hd set as built.
    EXPECT_TRUE(HasHd());

    // The ground set answers only while switched on; HD off hides the "hd" set.
    testing::internal::CaptureStdout();
    // kv3r files are indexed, but Find passes them over until the set is switched on.
    EXPECT_TRUE(Known(3));
    EXPECT_EQ(Find(3, surface), nullptr);
    EXPECT_TRUE(HasKv3r());
    const u32 before = Generation();
    SetKv3rEnabled(true);
    EXPECT_EQ(Generation(), before + 1);
    EXPECT_EQ(Find(3, surface)->data[0], 0x55);
    // HD is already on here, so this call changes nothing and prints no "on" line.
    SetHdEnabled(true); // already on: nothing
    EXPECT_EQ(Generation(), before + 1);
    SetHdEnabled(false);
    EXPECT_EQ(Generation(), before + 2);
    // With hd hidden, key 2 is left with only its refused replace file.
    EXPECT_EQ(Find(2, surface), nullptr);
    out = CapturedStdout();
    EXPECT_NE(out.find("Textures: KV3 Remastered set on\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Textures: HD textures off\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("HD textures on"), std::string::npos) << out;
    // A surface in a format outside the table has no replacement.
    EXPECT_EQ(Find(kKey, Surface(8, 8, Format::eR32Sfloat)), nullptr);
    fs::remove_all(root);
}

// Only the markers that are ready have "kv8-hd-set 1" as their first full line and a later "level
// N complete" line. A wrong version, a header that is not first, or no complete level all leave
// the set unbuilt.
TEST(ReplaceSets, HdMarker) {
    const struct {
        const char* marker; ///< nullptr: no marker file
        bool ready;
    } cases[] = {
        {nullptr, false},
        {"kv8-hd-set 1\nbuilding\nlevel 2 complete\n", true},
        {"kv8-hd-set 1\nlevel 0 started\nlevel 1 incomplete\n", false},
        {"kv8-hd-set 2\nlevel 0 complete\n", false},
        {"kv8-hd-set 1", false},
        {"level 0 complete\nkv8-hd-set 1\n", false},
    };
    for (const auto& c : cases) {
        const fs::path root = MakeTempDir("marker");
        WriteDx10(root / "hd" / "00000000000000b1.dds", Format::eR8G8B8A8Unorm, 8, 8, 0x77);
        if (c.marker) {
            const std::string text = c.marker;
            WriteFile(root / "hd" / "kv8-hd-set.txt", {text.begin(), text.end()});
        }
        EnvScope env{{"VT_TEX_DIR", root.c_str()}};
        testing::internal::CaptureStdout();
        // SetHdEnabled(true) lets the lookup use hd files only from a built set. Otherwise the "no
        // built HD set" line is printed and HD stays off.
        EXPECT_EQ(HasHd(), c.ready) << (c.marker ? c.marker : "none");
        SetHdEnabled(true);
        EXPECT_EQ(Find(0xb1, Surface(8, 8, Format::eR8G8B8A8Unorm)) != nullptr, c.ready);
        const std::string out = CapturedStdout();
        const std::string line = "Textures: no built HD set in " + (root / "hd").string() +
                                 " (the launcher's \"Build HD textures\" makes one): HD "
                                 "textures off\n";
        EXPECT_EQ(out.find(line) != std::string::npos, !c.ready) << out;
        fs::remove_all(root);
    }
}

TEST(ReplaceSets, HdReplacementsAreHeldWeakly) {
    const fs::path root = MakeTempDir("weak");
    WriteDx10(root / "replace" / "00000000000000c1_8x8_.dds", Format::eR8G8B8A8Unorm, 32, 32);
    EnvScope env{{"VT_TEX_DIR", root.c_str()}};
    testing::internal::CaptureStdout();
    const ImageInfo surface = Surface(8, 8, Format::eR8G8B8A8Unorm);
    auto hd = Find(0xc1, surface);
    ASSERT_TRUE(hd);
    EXPECT_TRUE(hd->hd);
    EXPECT_EQ(hd->format, Format::eR8G8B8A8Unorm);
    // While a caller holds the HD replacement, a second Find returns the same object.
    EXPECT_EQ(Find(0xc1, surface), hd); // still in use: the same object
    std::weak_ptr<const Replacement> watch = hd;
    hd.reset();
    // The service keeps no strong reference, so releasing the last holder frees the data.
    EXPECT_TRUE(watch.expired()); // the last user let it go
    // After release the file is loaded again, but the "replacing" line is printed only for the
    // first use.
    auto again = Find(0xc1, surface);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->width, 32u);
    const std::string out = CapturedStdout();
    EXPECT_EQ(out.find("replacing"), out.rfind("replacing")) << out; // one line only
    EXPECT_NE(out.find(" (HD)\n"), std::string::npos) << out;
    fs::remove_all(root);
}

TEST(ReplaceSets, RootFromTheUserFolderAndNoSets) {
    const fs::path user = MakeTempDir("user");
    WriteDx10(user / "textures" / "replace" / "00000000000000d1.dds", Format::eR8Unorm, 4, 4);
    {
        // With VT_TEX_DIR unset, the sets are looked for under the user folder's textures
        // subfolder.
        EnvScope env{{"VT_GPU_USER_DIR", user.c_str()}};
        testing::internal::CaptureStdout();
        EXPECT_TRUE(Known(0xd1));
        CapturedStdout();
    }
    {
        const fs::path empty = MakeTempDir("empty");
        EnvScope env{{"VT_TEX_DIR", empty.c_str()}};
        // A folder with no sets and dumping off leaves the service inactive, and no dump folder is
        // created.
        EXPECT_FALSE(Active());
        EXPECT_FALSE(MightReplace(Surface(4, 4, Format::eR8Unorm)));
        EXPECT_FALSE(HasHd());
        EXPECT_FALSE(HasKv3r());
        EXPECT_FALSE(fs::exists(empty / "dump"));
        fs::remove_all(empty);
    }
    fs::remove_all(user);
}

TEST(ReplaceBudget, ReserveAndRelease) {
    {
        EnvScope env{};
        // The default budget is exactly 4096 MiB: the whole of it fits, one more byte does not,
        // and a release makes room again.
        EXPECT_TRUE(HdReserve(u64{4096} << 20));
        EXPECT_FALSE(HdReserve(1));
        HdRelease(u64{1} << 20);
        EXPECT_TRUE(HdReserve(u64{1} << 20));
        EXPECT_FALSE(HdReserve(1));
    }
    {
        // A budget of 0 MiB admits only zero-byte reservations.
        EnvScope env{{"VT_HD_BUDGET_MB", "0"}};
        EXPECT_FALSE(HdReserve(1));
        EXPECT_TRUE(HdReserve(0));
    }
    {
        // A value that is not a number admits no HD reservation of even one byte.
        EnvScope env{{"VT_HD_BUDGET_MB", "not a number"}};
        EXPECT_FALSE(HdReserve(1));
    }
    {
        // With 3 MiB, taking 2 MiB leaves exactly 1 MiB, so 1 MiB + 1 is refused and 1 MiB fits.
        // The largest u64 request is refused as well.
        EnvScope env{{"VT_HD_BUDGET_MB", "3"}};
        EXPECT_TRUE(HdReserve(2 << 20));
        EXPECT_FALSE(HdReserve((1 << 20) + 1));
        EXPECT_TRUE(HdReserve(1 << 20));
        EXPECT_FALSE(HdReserve(~u64{0}));
    }
}

TEST(ReplaceKeys, EligibilityAndKeysAgainstPython) {
    std::vector<u8> pixels(256 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<u8>(i * 31 + 7);
    }
    // Passing `pixels` makes the first mip the hashed data: 16*16*4 = 1024 bytes at the vector's
    // own address.
    ImageInfo info = Surface(16, 16, Format::eR8G8B8A8Srgb, 1, &pixels);
    EXPECT_TRUE(Eligible(info));
    // Each check changes one field of a copy and expects that copy to be refused.
    const auto not_eligible = [&](auto change) {
        ImageInfo copy = info;
        change(copy);
        return !Eligible(copy);
    };
    EXPECT_TRUE(not_eligible([](ImageInfo& i) { i.width = 3; }));
    EXPECT_TRUE(not_eligible([](ImageInfo& i) { i.height = 4097; }));
    EXPECT_TRUE(not_eligible([](ImageInfo& i) { i.layers = 2; }));
    EXPECT_TRUE(not_eligible([](ImageInfo& i) { i.num_samples = 4; }));
    EXPECT_TRUE(not_eligible([](ImageInfo& i) { i.properties.depth_format = 1; }));
    EXPECT_TRUE(not_eligible([](ImageInfo& i) { i.type = AmdGpu::ImageType::Color3D; }));
    EXPECT_TRUE(not_eligible([](ImageInfo& i) { i.pixel_format = Format::eR32Sfloat; }));
    EXPECT_TRUE(not_eligible([](ImageInfo& i) { i.guest_size = 0; }));
    EXPECT_TRUE(not_eligible([](ImageInfo& i) { i.mips_layout[0].size = 0; }));
    // A first mip that does not start at offset 0 is refused.
    EXPECT_TRUE(not_eligible([](ImageInfo& i) { i.mips_layout[0].offset = 4; }));
    // Width 4096 stays eligible, while height 4097 is refused above.
    EXPECT_FALSE(not_eligible([](ImageInfo& i) { i.width = 4096; }));

    // The key, computed independently with python3-xxhash.
    const fs::path dir = MakeTempDir("key");
    WriteFile(dir / "mip.bin", pixels);
    // The key is the XXH3-64 of the first mip XORed with (width<<32 | height<<8 | family) times
    // 0x9E3779B97F4A7C15, kept to 64 bits. Here that is 16, 16 and family 28.
    const std::string script = "import xxhash,sys\n"
                               "d=open(sys.argv[1],'rb').read()\n"
                               "h=xxhash.xxh3_64_intdigest(d)\n"
                               "mix=((16<<32)|(16<<8)|28)*0x9E3779B97F4A7C15 & (2**64-1)\n"
                               "print('%016x' % (h ^ mix))\n";
    WriteFile(dir / "key.py", {script.begin(), script.end()});
    const std::string expected =
        RunCommand(std::string(KV8_PYTHON) + " " + (dir / "key.py").string() + " " +
                   (dir / "mip.bin").string());
    // print ends with a newline, so the expected text carries one too.
    EXPECT_EQ(fmt::format("{:016x}\n", Key(info)), expected);
    // Size and family enter the key.
    ImageInfo other_size = info;
    other_size.width = 32;
    other_size.height = 8;
    EXPECT_NE(Key(other_size), Key(info));
    ImageInfo same_family = info;
    same_family.pixel_format = Format::eR8G8B8A8Unorm;
    // Unorm and sRGB share family 28, so the format's form does not change the key.
    EXPECT_EQ(Key(same_family), Key(info));
    fs::remove_all(dir);
}

TEST(ReplaceKeys, MixingTerm) {
    // A zero-length first mip hashes to XXH3 of nothing; the rest is the mixing term.
    std::vector<u8> none;
    // An empty vector gives a first mip of size 0, so only the mixing term varies.
    ImageInfo info = Surface(256, 256, Format::eBc1RgbUnormBlock, 1, &none);
    const u64 empty_hash = 0x2d06800538d394c2ull; // XXH3-64 of zero bytes, seed 0
    const u64 mix = ((u64{256} << 32) | (u64{256} << 8) | 71) * 0x9E3779B97F4A7C15ull;
    EXPECT_EQ(Key(info), empty_hash ^ mix);
}

// ---------------------------------------------------------------------------------------------

TEST(ReplaceDumps, OffByDefault) {
    const fs::path root = MakeTempDir("nodump");
    {
        // VT_TEX_DUMP set to 0 turns dumping off just as leaving it unset does.
        EnvScope env{{"VT_TEX_DIR", root.c_str()}, {"VT_TEX_DUMP", "0"}};
        EXPECT_FALSE(DumpEnabled());
        EXPECT_FALSE(WantDump(1, Surface(4, 4, Format::eBc1RgbaUnormBlock)));
        EXPECT_FALSE(fs::exists(root / "dump"));
    }
    {
        EnvScope env{{"VT_TEX_DIR", root.c_str()}};
        EXPECT_FALSE(WantDump(1, Surface(4, 4, Format::eBc1RgbaUnormBlock)));
        // Without sets and without dumping the service is inactive.
        EXPECT_FALSE(Active());
    }
    fs::remove_all(root);
}

// memcpy reads the field without alignment; the value comes back in host byte order.
u32 U32At(const std::vector<u8>& bytes, size_t offset) {
    u32 v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

TEST(ReplaceDumps, FilesAndHeaders) {
    const fs::path root = MakeTempDir("dump");
    EnvScope env{{"VT_TEX_DIR", root.c_str()}, {"VT_TEX_DUMP", "1"}};
    EXPECT_TRUE(DumpEnabled());
    EXPECT_TRUE(Active());
    // With dumping on, the service is active and the dump folder exists even though there are no
    // sets.
    EXPECT_TRUE(fs::is_directory(root / "dump"));

    const ImageInfo bc1 = Surface(4, 4, Format::eBc1RgbaUnormBlock);
    // A dump is granted once per key. Asking again, even for a different surface, is refused.
    EXPECT_TRUE(WantDump(kKey, bc1));
    EXPECT_FALSE(WantDump(kKey, bc1));
    EXPECT_FALSE(WantDump(kKey, Surface(8, 8, Format::eR8G8B8A8Unorm))); // the key, not the surface
    // These R8 and R8G8 surfaces are refused, although their keys have not been seen.
    EXPECT_FALSE(WantDump(5, Surface(8, 8, Format::eR8Unorm)));
    EXPECT_FALSE(WantDump(6, Surface(8, 8, Format::eR8G8Unorm)));

    // 4x4 BC1 is one 8-byte block. 6x6 BC3 rounds up to 2x2 blocks of 16 bytes, which is 64.
    // 256x128 RGBA8 is 256*128*4 = 131072.
    EXPECT_EQ(FirstMipBytes(bc1), 8u);
    EXPECT_EQ(FirstMipBytes(Surface(6, 6, Format::eBc3UnormBlock)), 64u);
    EXPECT_EQ(FirstMipBytes(Surface(256, 128, Format::eR8G8B8A8Srgb)), 131072u);

    EXPECT_FALSE(HasDump(kKey, bc1));
    const std::vector<u8> block{1, 2, 3, 4, 5, 6, 7, 8};
    WriteDump(kKey, bc1, block.data(), block.size());
    EXPECT_TRUE(HasDump(kKey, bc1));
    const fs::path bc1_path = root / "dump" / "0123456789abcdef_4x4_Bc1RgbaUnormBlock.dds";
    std::vector<u8> file = ReadFile(bc1_path);
    // The file is 148 header bytes plus the one 8-byte block.
    ASSERT_EQ(file.size(), 156u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "DDS ");
    EXPECT_EQ(U32At(file, 4), 124u);
    // By the DDS header layout this is caps, height, width and pixel format (0x1007) plus linear
    // size (0x80000). Offset 20 then holds the level's byte size, 8.
    EXPECT_EQ(U32At(file, 8), 0x81007u);
    EXPECT_EQ(U32At(file, 12), 4u);
    EXPECT_EQ(U32At(file, 16), 4u);
    EXPECT_EQ(U32At(file, 20), 8u);
    EXPECT_EQ(U32At(file, 28), 1u);
    EXPECT_EQ(U32At(file, 76), 32u);
    EXPECT_EQ(U32At(file, 80), 4u);
    EXPECT_EQ(std::string(file.begin() + 84, file.begin() + 88), "DX10");
    EXPECT_EQ(U32At(file, 108), 0x1000u);
    EXPECT_EQ(U32At(file, 128), 71u);
    EXPECT_EQ(U32At(file, 132), 3u);
    // Offset 128 holds DXGI 71, 132 the resource dimension 3 and 140 an array size of 1.
    EXPECT_EQ(U32At(file, 140), 1u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), file.begin() + 148));
    // An existing dump is never replaced.
    const std::vector<u8> other(8, 0xEE);
    WriteDump(kKey, bc1, other.data(), other.size());
    // The second write leaves the file byte for byte as it was.
    EXPECT_EQ(ReadFile(bc1_path), file);

    // An sRGB RGBA8 dump, read back by Pillow pixel for pixel.
    std::vector<u8> pixels(256 * 128 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<u8>(i * 13 + i / 1024);
    }
    const ImageInfo rgba = Surface(256, 128, Format::eR8G8B8A8Srgb);
    WriteDump(0xfeed, rgba, pixels.data(), pixels.size());
    const fs::path rgba_path = root / "dump" / "000000000000feed_256x128_R8G8B8A8Srgb.dds";
    file = ReadFile(rgba_path);
    ASSERT_EQ(file.size(), 148u + 131072);
    // For uncompressed data the flags carry pitch (0x8) instead of linear size, and offset 20
    // holds the row pitch: 256*4 = 1024.
    EXPECT_EQ(U32At(file, 8), 0x100Fu);
    EXPECT_EQ(U32At(file, 20), 1024u);
    // DXGI 29 is the sRGB RGBA8 number.
    EXPECT_EQ(U32At(file, 128), 29u);
    WriteFile(root / "pixels.bin", pixels);
    const std::string script =
        "from PIL import Image\nimport sys\n"
        "im=Image.open(sys.argv[1]); im.load()\n"
        "ok = im.tobytes() == open(sys.argv[2],'rb').read()\n"
        "print(im.size[0], im.size[1], im.mode, 'same' if ok else 'different')\n";
    WriteFile(root / "read.py", {script.begin(), script.end()});
    // Pillow must report the size, RGBA mode and exactly the bytes that were written.
    EXPECT_EQ(RunCommand(std::string(KV8_PYTHON) + " " + (root / "read.py").string() + " " +
                         rgba_path.string() + " " + (root / "pixels.bin").string()),
              "256 128 RGBA same\n");

    // A block-compressed dump Pillow decodes (its DDS reader knows BC7 in DX10 headers; BC1 it
    // reads only from four-character-code headers, so the BC1 dump above is checked by bytes).
    const ImageInfo bc7 = Surface(8, 8, Format::eBc7UnormBlock);
    std::vector<u8> blocks(FirstMipBytes(bc7));
    for (size_t i = 0; i < blocks.size(); ++i) {
        blocks[i] = static_cast<u8>(i % 16 == 0 ? 0x40 : i * 29);
    }
    WriteDump(0xbc7, bc7, blocks.data(), blocks.size());
    const fs::path bc7_path = root / "dump" / "0000000000000bc7_8x8_Bc7UnormBlock.dds";
    // 8x8 BC7 is 2x2 blocks of 16 bytes, which is 64 bytes after the header.
    ASSERT_EQ(fs::file_size(bc7_path), 148u + 64);
    const std::string open_script = "from PIL import Image\nimport sys\n"
                                    "im=Image.open(sys.argv[1]); im.load()\n"
                                    "print(im.size[0], im.size[1], im.mode)\n";
    WriteFile(root / "open.py", {open_script.begin(), open_script.end()});
    EXPECT_EQ(RunCommand(std::string(KV8_PYTHON) + " " + (root / "open.py").string() + " " +
                         bc7_path.string()),
              "8 8 RGBA\n");
    fs::remove_all(root);
}

TEST(ReplaceDumps, DumpThenReplace) {
    const fs::path root = MakeTempDir("roundtrip");
    std::vector<u8> mip(16 * 8 * 4);
    for (size_t i = 0; i < mip.size(); ++i) {
        mip[i] = static_cast<u8>(i ^ 0x5C);
    }
    // `mip` is the surface's first mip, so the key hashes these 512 bytes.
    const ImageInfo surface = Surface(16, 8, Format::eB8G8R8A8Srgb, 1, &mip);
    u64 key;
    fs::path dumped;
    {
        EnvScope env{{"VT_TEX_DIR", root.c_str()}, {"VT_TEX_DUMP", "1"}};
        ASSERT_TRUE(Eligible(surface));
        key = Key(surface);
        ASSERT_TRUE(WantDump(key, surface));
        // The texture cache reads the uploaded level back; here the guest bytes stand for it.
        WriteDump(key, surface, mip.data(), FirstMipBytes(surface));
        dumped = root / "dump" / fmt::format("{:016x}_16x8_B8G8R8A8Srgb.dds", key);
        ASSERT_TRUE(fs::exists(dumped));
    }
    fs::create_directories(root / "replace");
    // The dump's name carries the surface's own size, so in replace it is read as a same-size
    // entry rather than an HD one.
    fs::copy_file(dumped, root / "replace" / dumped.filename());
    {
        EnvScope env{{"VT_TEX_DIR", root.c_str()}};
        testing::internal::CaptureStdout();
        EXPECT_TRUE(MightReplace(surface));
        EXPECT_TRUE(Known(Key(surface)));
        auto r = Find(Key(surface), surface);
        CapturedStdout();
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->hd);
        // The loaded level is exactly the dumped bytes.
        EXPECT_EQ(r->data, mip);
        EXPECT_EQ(r->copies.size(), 1u);
    }
    // Running again with dumps on writes nothing new for an existing file.
    {
        EnvScope env{{"VT_TEX_DIR", root.c_str()}, {"VT_TEX_DUMP", "1"}};
        const auto before = fs::last_write_time(dumped);
        std::vector<u8> changed(mip.size(), 0);
        WriteDump(key, surface, changed.data(), changed.size());
        // The dump already exists, so the write with changed bytes leaves its time and size as
        // they were.
        EXPECT_EQ(fs::last_write_time(dumped), before);
        EXPECT_EQ(ReadFile(dumped).size(), 148u + mip.size());
    }
    fs::remove_all(root);
}

} // namespace
