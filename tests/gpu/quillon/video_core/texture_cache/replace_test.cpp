// Refreshes that consult the replacement sets: a same-size replacement uploaded over the guest
// data, an HD replacement on its own backing, and a dump of a texture without one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "tex_cache_fixture.h"
#include "video_core/texture_cache/tex_replace.h"
#include "video_core/texture_cache/tex_replace_format.h"

namespace TexTest {
namespace {

namespace fs = std::filesystem;
namespace TR = VideoCore::TexReplace;

// mkdtemp replaces the trailing XXXXXX in the string's own buffer, so the returned path is the
// folder it created. If it fails, the test records a failure and the unchanged pattern is
// returned.
fs::path MakeTempDir() {
    std::string pattern = (fs::temp_directory_path() / "kv8_texcache_XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    return fs::path(pattern);
}

// Writes the same header a dump gets, followed by one level of `fill` bytes. If the format has no
// table row, ASSERT_NE returns from this void helper before any file is written.
void WriteDds(const fs::path& path, vk::Format format, u32 width, u32 height, u8 fill) {
    const TR::Format* row = TR::FormatOf(format);
    ASSERT_NE(row, nullptr);
    const auto header = TR::DumpHeader(*row, width, height);
    std::vector<char> bytes(header.begin(), header.end());
    bytes.resize(bytes.size() + TR::LevelBytes(*row, width, height), static_cast<char>(fill));
    fs::create_directories(path.parent_path());
    std::ofstream{path, std::ios::binary}.write(bytes.data(), static_cast<long>(bytes.size()));
}

/// Points the replacement service at a folder for the scope of a test.
struct TexDir {
    // The variables are set before any reset, so the service reads this folder the next time it
    // starts over.
    explicit TexDir(bool dump = false) : root{MakeTempDir()} {
        setenv("VT_TEX_DIR", root.c_str(), 1);
        if (dump) {
            setenv("VT_TEX_DUMP", "1", 1);
        }
    }
    // The variables are unset before the reset, so the next test's service cannot pick up this
    // folder. remove_all with an error_code reports a failure there instead of throwing.
    ~TexDir() {
        unsetenv("VT_TEX_DIR");
        unsetenv("VT_TEX_DUMP");
        TR::Detail::ResetForTesting();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    /// Starts the service over with the folder's files of now.
    void Rescan() const {
        // Files written after construction are seen only after this reset, so each test writes its
        // DDS files first and then calls Rescan.
        TR::Detail::ResetForTesting();
    }
    fs::path root;
};

TEST(TextureReplacement, SameSizeReplacementIsUploadedOverTheGuestData) {
    TexCache t;
    const TexDir dir;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageInfo info = Surface(base, 64, 64, 10, 0);
    // Key hashes the first mip's guest bytes, so the guest must be filled before the key is taken.
    FillGuest(base, info.guest_size, 4);
    const u64 key = TR::Key(info);
    // Named by the 16 lowercase hex digits of the key. The fill 0x77 stands out against
    // FillGuest's pseudo-random bytes, so an all-0x77 level shows the file was uploaded.
    WriteDds(dir.root / "replace" / fmt::format("{:016x}.dds", key), vk::Format::eR8G8B8A8Unorm, 64,
             64, 0x77);
    dir.Rescan();
    // Stdout is captured because using a replacement prints a line there.
    testing::internal::CaptureStdout();
    const ImageId id = t.FindAndUpdate(info);
    (void)testing::internal::GetCapturedStdout();
    Image& image = t.Get(id);
    EXPECT_EQ(image.replacement_key, key);
    EXPECT_FALSE(image.backing->is_hd);
    // ReadLevel returns rows of the level's pitch, and Texels cuts each row down to the surface
    // width before the bytes are compared.
    const auto held = TexCache::Texels(info, 0, t.ReadLevel(image, 0).data());
    EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](u8 b) { return b == 0x77; }));
}

TEST(TextureReplacement, HdReplacementGetsItsOwnBacking) {
    TexCache t;
    const TexDir dir;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageInfo info = Surface(base, 32, 32, 10, 0);
    FillGuest(base, info.guest_size, 5);
    const u64 key = TR::Key(info);
    // An HD file names the game's size after its key.
    WriteDds(dir.root / "replace" / fmt::format("{:016x}_32x32_x4.dds", key),
             vk::Format::eR8G8B8A8Unorm, 128, 128, 0x33);
    dir.Rescan();
    testing::internal::CaptureStdout();
    const ImageId id = t.FindAndUpdate(info);
    (void)testing::internal::GetCapturedStdout();
    Image& image = t.Get(id);
    ASSERT_NE(image.backing, nullptr);
    EXPECT_TRUE(image.backing->is_hd);
    EXPECT_EQ(image.backing->hd_width, 128u);
    // The refresh leaves the image without the Dirty flag, so nothing is queued to upload over the
    // HD picture.
    EXPECT_EQ(image.flags & VideoCore::Dirty, 0u);
    // Sampling views are made on the HD backing.
    const auto desc = Desc(info);
    EXPECT_TRUE(t.cache->FindTexture(id, desc).image_view);
    EXPECT_EQ(image.backing->image_view_ids.size(), 1u);
    // Deleting the image gives the HD reservation back (no budget left over).
    t.cache->FreeImage(id);
    t.Drain();
    t.cache->ReapDeletedImages();
    // The default budget admits exactly 4096 MiB, so a full reservation succeeds only if freeing
    // the image returned all of its share. The release then hands it back.
    EXPECT_TRUE(TR::HdReserve(4096ull << 20));
    TR::HdRelease(4096ull << 20);
}

TEST(TextureReplacement, TexturesWithoutOneAreDumpedOnce) {
    TexCache t;
    // The flag switches dumping on.
    const TexDir dir{true};
    const VAddr base = NewGuestRange(1 << 20);
    const ImageInfo info = Surface(base, 16, 16, 10, 0);
    FillGuest(base, info.guest_size, 6);
    // The reset makes the service read the variables that TexDir set.
    dir.Rescan();
    const ImageId id = t.FindAndUpdate(info);
    const u64 key = TR::Key(info);
    const fs::path dump = dir.root / "dump" / fmt::format("{:016x}_16x16_R8G8B8A8Unorm.dds", key);
    ASSERT_TRUE(fs::exists(dump)) << dump;
    std::ifstream in{dump, std::ios::binary};
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    // The file is 148 header bytes plus one 16x16 level of 4 bytes per texel (1024 bytes), so the
    // texels start at offset 148.
    ASSERT_EQ(bytes.size(), 148u + 16 * 16 * 4);
    const auto guest = GuestBytes(base, info.guest_size);
    const auto texels = TexCache::Texels(info, 0, guest.data());
    EXPECT_TRUE(
        std::equal(texels.begin(), texels.end(), reinterpret_cast<const u8*>(bytes.data()) + 148));
    // A key of 0 marks an image that got no replacement.
    EXPECT_EQ(t.Get(id).replacement_key, 0u);
}

} // namespace
} // namespace TexTest
