// KV8Launcher --screenshot under the test display: eight opaque PNGs of the
// asked size, nothing written or started in the port and data folders, pages
// 1 and 2 within a tolerance of their references, and pixel probes of the
// frame's colours and sizes at scale 1.25.
//
// KV8_UPDATE_REFERENCES=1 writes the references anew from this run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <stb_image.h>
#include <stb_image_write.h>

#include "launcher/core/text.h"
#include "tests/launcher/app/ui_test_util.h"
#include "tests/launcher/launch_fixture.h"

namespace {

namespace fs = std::filesystem;
using kv8test::Image;

const char* const kShots[] = {"launcher_1_play.png",     "launcher_2_folder.png",
                              "launcher_3_settings.png", "launcher_4_controllers.png",
                              "launcher_5_keyboard.png", "launcher_6_mods.png",
                              "launcher_7_saves.png",    "launcher_8_achievements.png"};

// Every file below a folder with its time stamp and size.
std::map<fs::path, kv8l::FileStamp> Snapshot(const fs::path& root) {
    std::map<fs::path, kv8l::FileStamp> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        out[entry.path()] = kv8l::FileStampOf(entry.path());
    return out;
}

class Screenshots : public testing::Test, public kv8test::GameFixture {
protected:
    void SetUp() override {
        if (!kv8test::HaveDisplay())
            GTEST_SKIP() << "needs the test display (DISPLAY)";
        Build(dir_ / "case");
        kv8test::WriteFile(data_ / "kv8port.ini", "frame_rate=144\nvrr=1\nanti_aliasing=taa\n");
    }
    kv8test::TempDir dir_;
};

TEST_F(Screenshots, EightOpaquePagesMatchingTheReferences) {
    const auto before = Snapshot(root_);
    const fs::path out = dir_ / "shots";
    std::string output;
    ASSERT_EQ(
        kv8test::RunLauncher(
            {"--screenshot", out.string(), "--size", "1600x900", "--scale", "1.25"}, env_, &output),
        0)
        << output;
    // Nothing in the port, data and game folders was written, and no tool
    // or host ran.
    EXPECT_EQ(Snapshot(root_), before);
    EXPECT_FALSE(fs::exists(toolLog_));
    EXPECT_FALSE(fs::exists(hostLog_));

    for (const char* name : kShots) {
        Image image;
        ASSERT_TRUE(image.Load(out / name)) << name;
        EXPECT_EQ(image.width, 1600) << name;
        EXPECT_EQ(image.height, 900) << name;
        EXPECT_TRUE(image.Opaque()) << name;
    }

    const bool update = std::getenv("KV8_UPDATE_REFERENCES") != nullptr;
    for (const char* name : {"launcher_1_play.png", "launcher_2_folder.png"}) {
        const fs::path reference = kv8test::DataDir() / "ui" / name;
        if (update) {
            fs::create_directories(reference.parent_path());
            fs::copy_file(out / name, reference, fs::copy_options::overwrite_existing);
            continue;
        }
        Image a, b;
        ASSERT_TRUE(a.Load(out / name));
        ASSERT_TRUE(b.Load(reference)) << reference;
        // Pixels off by more than 48 in a channel: at most 1% (the temporary
        // folder's name shows in a few rows of text).
        const double off = kv8test::DifferingFraction(a, b, 48);
        EXPECT_LE(off, 0.01) << name << ": " << off * 100 << "% of the pixels differ";
    }

    Image play, folder;
    ASSERT_TRUE(play.Load(out / "launcher_1_play.png"));
    ASSERT_TRUE(folder.Load(out / "launcher_2_folder.png"));
    // Title bar #080605, 38 x 1.25 high; banner below it.
    EXPECT_TRUE(play.Near(800, 20, 0x080605, 3));
    EXPECT_TRUE(play.Near(800, 44, 0x080605, 3));
    EXPECT_FALSE(play.Near(800, 50, 0x080605, 3));
    // The banner's accent, 3 x 1.25 high at its bottom (y 232..234): gold
    // over the left 22%, red after.
    EXPECT_TRUE(play.Near(10, 233, 0xD9B45F, 3));
    EXPECT_TRUE(play.Near(340, 233, 0xD9B45F, 3));
    EXPECT_TRUE(play.Near(364, 233, 0xA8231B, 3));
    EXPECT_TRUE(play.Near(1590, 233, 0xA8231B, 3));
    // Side bar #15100E, 232 x 1.25 = 290 wide, then the content #0D0A09.
    EXPECT_TRUE(play.Near(286, 700, 0x15100E, 3));
    EXPECT_TRUE(play.Near(293, 700, 0x0D0A09, 3));
    // The selected entry's gold edge, 4 x 1.25 wide: Play on page 1, Game
    // folder on page 2 (entries 46 x 1.25 high from 10 x 1.25 below the banner).
    EXPECT_TRUE(play.Near(2, 276, 0xD9B45F, 3));
    EXPECT_FALSE(play.Near(2, 334, 0xD9B45F, 3));
    EXPECT_TRUE(play.Near(7, 250, 0x961E17, 24));
    EXPECT_TRUE(folder.Near(2, 334, 0xD9B45F, 3));
    EXPECT_FALSE(folder.Near(2, 276, 0xD9B45F, 3));
    EXPECT_TRUE(folder.Near(800, 44, 0x080605, 3));
}

// The game's own pictures: icon0.png in the title bar, pic1.png as the
// banner (tinted at alpha 235 over the window's background).
TEST_F(Screenshots, GamePicturesInTheTitleBarAndBanner) {
    const auto solid = [](int w, int h, unsigned rgb) {
        std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 4);
        for (std::size_t i = 0; i < px.size(); i += 4) {
            px[i] = static_cast<unsigned char>(rgb >> 16);
            px[i + 1] = static_cast<unsigned char>(rgb >> 8);
            px[i + 2] = static_cast<unsigned char>(rgb);
            px[i + 3] = 255;
        }
        return px;
    };
    const std::vector<unsigned char> icon = solid(64, 64, 0x20C040);
    const std::vector<unsigned char> banner = solid(1920, 1080, 0x2040C0);
    ASSERT_NE(stbi_write_png((game_ / "sce_sys/icon0.png").c_str(), 64, 64, 4, icon.data(), 64 * 4),
              0);
    ASSERT_NE(stbi_write_png((game_ / "sce_sys/pic1.png").c_str(), 1920, 1080, 4, banner.data(),
                             1920 * 4),
              0);
    const fs::path out = dir_ / "shots";
    std::string output;
    ASSERT_EQ(kv8test::RunLauncher({"--screenshot", out.string()}, env_, &output), 0) << output;
    Image play;
    ASSERT_TRUE(play.Load(out / "launcher_1_play.png"));
    EXPECT_EQ(play.width, 1280);
    EXPECT_EQ(play.height, 860);
    // The icon: 24 x 24 at (12, 7); the title text starts after it.
    EXPECT_TRUE(play.Near(13, 8, 0x20C040, 2));
    EXPECT_TRUE(play.Near(35, 30, 0x20C040, 2));
    EXPECT_FALSE(play.Near(38, 19, 0x20C040, 40));
    // The banner's top right, outside both fades: 235/255 of the picture
    // over #0D0A09.
    const unsigned blended = (30u << 16) | (60u << 8) | 178u;
    EXPECT_TRUE(play.Near(1200, 60, blended, 4));
}

} // namespace
