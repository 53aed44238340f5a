// The frame capture: a scripted hook sequence against golden capture, draws and light-log files
// made by a Python model of the file format; the text pieces; the trigger and light-log file
// handling; the display-buffer registry (also under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "video_core/capture/vk_frame_capture.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/tex_replace.h"

namespace fs = std::filesystem;
namespace FC = Vulkan::FrameCapture;

namespace {

// Guest addresses: A and B are display buffers, T an offscreen colour target, D and D2 two depth
// targets, TEX the sampled texture mapped below, RT a sampled render target with an invalid
// format.
constexpr u64 A = 0x10000000, B = 0x10400000, T = 0x20000000, D = 0x30000000, D2 = 0x30800000,
              TEX = 0x50000000, RT = 0x60000000;

std::string ReadFile(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sizes assume 4 bytes per pixel whatever the format, e.g. 1920x1080 gives 8294400 bytes.
VideoCore::ImageInfo Info(u64 address, vk::Format format, u32 width, u32 height) {
    VideoCore::ImageInfo info{};
    info.guest_address = address;
    info.pixel_format = format;
    info.width = width;
    info.height = height;
    info.mips_layout[0].size = width * height * 4;
    info.guest_size = width * height * 4;
    return info;
}

// Float i is (i - 7) * scale, so with scale 0.25 the list starts -1.75, -1.5.
std::vector<u8> Pattern(u32 count, float scale) {
    std::vector<u8> bytes(count * 4);
    for (u32 i = 0; i < count; ++i) {
        const float v = (static_cast<float>(i) - 7.0f) * scale;
        std::memcpy(bytes.data() + 4 * i, &v, 4);
    }
    return bytes;
}

std::vector<u8> guest_bytes;

// Serves only address 0x70000000 and lengths up to the buffer; the scripted BufferGuest asks for
// 5000 bytes, exactly the 1250 floats of Pattern.
int FakeGuestRead(u64 address, void* destination, u64 length) {
    if (address != 0x70000000 || length > guest_bytes.size()) {
        return 0;
    }
    std::memcpy(destination, guest_bytes.data(), length);
    return 1;
}

class FrameCaptureTest : public testing::Test {
protected:
    // Each test gets a directory named by process id and test name, and every capture variable is
    // cleared so settings from an earlier test cannot leak in.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("kv8_capture_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const char* name :
             {"VT_CAPTURE_TRIGGER", "VT_CAPTURE_BURST", "VT_CAPTURE_MIN_PASSES", "VT_CAPTURE_DIR",
              "VT_CAPTURE_DRAWS", "VT_CAPTURE_LIGHT", "VT_CAPTURE_WATCH"}) {
            ::unsetenv(name);
        }
        FC::Detail::ResetForTesting();
    }
    void TearDown() override {
        FC::Detail::ResetForTesting();
        FC::Detail::SetGuestReader(nullptr);
        fs::remove_all(dir);
    }

    // BeginPass takes a pointer and a count, so the initializer list is first copied into
    // contiguous storage.
    void Pass(std::initializer_list<const VideoCore::ImageInfo*> colours,
              const VideoCore::ImageInfo* depth) {
        std::vector<const VideoCore::ImageInfo*> list{colours};
        FC::BeginPass(list.data(), static_cast<u32>(list.size()), depth);
    }

    fs::path dir;
};

TEST_F(FrameCaptureTest, ScriptedFramesMatchTheGoldenFiles) {
    // The sampled texture's pixels live at its guest address, where the replacement key reads.
    void* texels = ::mmap(reinterpret_cast<void*>(TEX), 256 * 128 * 4, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (texels != reinterpret_cast<void*>(TEX)) {
        GTEST_SKIP() << "cannot map the texture at its guest address";
    }
    for (u32 i = 0; i < 256 * 128 * 4; ++i) {
        static_cast<u8*>(texels)[i] = static_cast<u8>(i * 7);
    }
    const fs::path trigger = dir / "trigger";
    std::ofstream{trigger} << "go";
    ::setenv("VT_CAPTURE_TRIGGER", trigger.c_str(), 1);
    ::setenv("VT_CAPTURE_BURST", "2", 1);
    ::setenv("VT_CAPTURE_MIN_PASSES", "2", 1);
    ::setenv("VT_CAPTURE_DIR", dir.c_str(), 1);
    ::setenv("VT_CAPTURE_DRAWS", "1", 1);
    ::setenv("VT_CAPTURE_LIGHT", (dir / "light.log").c_str(), 1);
    ::setenv("VT_CAPTURE_WATCH", "dd,ff", 1);
    guest_bytes = Pattern(1250, 0.25f);
    FC::Detail::SetGuestReader(FakeGuestRead);

    const auto a = Info(A, vk::Format::eB8G8R8A8Srgb, 1920, 1080);
    const auto b = Info(B, vk::Format::eB8G8R8A8Srgb, 1920, 1080);
    const auto t = Info(T, vk::Format::eR16G16B16A16Sfloat, 1920, 1080);
    auto d = Info(D, vk::Format::eD32Sfloat, 1920, 1080);
    auto d2 = Info(D2, vk::Format::eD32Sfloat, 960, 540);
    const auto tex = Info(TEX, vk::Format::eR8G8B8A8Unorm, 256, 128);
    // Its format is no enum member, so the goldens cover the invalid-format description.
    const auto rt = Info(RT, static_cast<vk::Format>(1000000000), 64, 32);
    ASSERT_TRUE(VideoCore::TexReplace::Eligible(tex));
    const u64 key = VideoCore::TexReplace::Key(tex);
    std::vector<u8> uniform = Pattern(50, 0.5f);
    // Two extra bytes make the uniform 202 bytes, not a multiple of four floats.
    uniform.push_back(1);
    uniform.push_back(2);

    FC::AddDisplayBuffer(A);
    FC::AddDisplayBuffer(B);
    // A is registered a second time as a duplicate.
    FC::AddDisplayBuffer(A);
    FC::OnFlip(0); // the trigger arms a burst of two
    // Arming consumes the trigger: the file is removed and state 1 means armed.
    EXPECT_FALSE(fs::exists(trigger));
    EXPECT_EQ(FC::state.load(), 1u);

    // Passes that target no display buffer, and draws in them, leave the capture armed.
    Pass({&t}, &d); // not a display pass: still armed
    FC::Draw(1, 2, 3, 1);
    EXPECT_EQ(FC::state.load(), 1u);

    Pass({&a}, nullptr); // the capture begins
    // State 2 means capturing; it starts at the first pass on a display buffer.
    EXPECT_EQ(FC::state.load(), 2u);
    FC::Sampled(tex, false);
    FC::Sampled(rt, true);
    FC::Note(nullptr, "vp 1920x1080");
    FC::Buffer(0x1122334455667788ull, 0, 0, uniform.data(), uniform.size());
    FC::Upload(0x40000000, 4096);
    FC::Draw(0xAAAA0000BBBB1111ull, 0xCCCC2222ull, 6, 0);
    FC::Draw(0xAAAA0000BBBB1111ull, 0, 3, 2);
    FC::Note("\n  blend on");
    FC::BufferGuest(0, 100, 0x70000000, 5000);
    FC::Dispatch(0xDD, 8, 4, 1);
    FC::Dispatch(0xDD, 2, 2, 2);
    Pass({&t}, &d);
    FC::Draw(0x11, 0x22, 4, 1);
    Pass({&a}, nullptr); // more than two entries: this display pass closes the capture
    FC::Draw(0x33, 0x44, 5, 1);
    FC::OnFlip(A);

    // The pass after the closing flip writes the first capture; with a burst of two the next
    // capture opens immediately.
    Pass({&b}, nullptr); // written; the second capture of the burst begins at once
    EXPECT_EQ(FC::state.load(), 2u);
    FC::Draw(0x55, 0x66, 1, 1);
    Pass({&t}, &d);
    FC::Draw(0x55, 0x66, 2, 1);
    Pass({&t}, &d); // the same pass: no new entry
    FC::Draw(0x55, 0x66, 3, 1);
    Pass({&t}, &d2); // the same colours with another depth: a new entry
    FC::Draw(0x55, 0x66, 4, 1);
    Pass({&b}, nullptr);
    FC::Draw(0x55, 0x66, 5, 1);
    FC::OnFlip(0);
    // This pass writes the second capture and, with the burst spent, state returns to 0.
    Pass({&t}, &d); // written; the burst is over
    EXPECT_EQ(FC::state.load(), 0u);
    FC::Draw(0x77, 0x88, 9, 1);
    FC::Detail::ResetForTesting(); // closes the light log
    ::munmap(texels, 256 * 128 * 4);

    const fs::path golden = dir / "golden";
    fs::create_directories(golden);
    char key_hex[32];
    std::snprintf(key_hex, sizeof(key_hex), "%llx", static_cast<unsigned long long>(key));
    // The goldens are made by a Python model of the file format, given the texture's replacement
    // key in hex since it depends on the mapped texels.
    const std::string command = std::string{KV8_PYTHON} + " " + KV8_TEST_SOURCE_DIR +
                                "/capture_goldens.py " + golden.string() + " " + key_hex;
    ASSERT_EQ(std::system(command.c_str()), 0);

    std::vector<fs::path> captures, draws;
    for (const auto& file : fs::directory_iterator{dir}) {
        const std::string name = file.path().filename().string();
        // Only "frame_" files count; those containing "_draws.txt" are draw lists, the rest
        // captures.
        if (name.rfind("frame_", 0) == 0) {
            (name.find("_draws.txt") != std::string::npos ? draws : captures)
                .push_back(file.path());
        }
    }
    // Sorting on the last 7 characters ("000.txt") orders captures by sequence number alone; draw
    // files use 13 ("000_draws.txt") for the same.
    std::sort(captures.begin(), captures.end(), [](const fs::path& l, const fs::path& r) {
        return l.filename().string().substr(l.filename().string().size() - 7) <
               r.filename().string().substr(r.filename().string().size() - 7);
    });
    std::sort(draws.begin(), draws.end(), [](const fs::path& l, const fs::path& r) {
        return l.filename().string().substr(l.filename().string().size() - 13) <
               r.filename().string().substr(r.filename().string().size() - 13);
    });
    ASSERT_EQ(captures.size(), 2u);
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_NE(captures[0].filename().string().find("_000.txt"), std::string::npos);
    EXPECT_NE(captures[1].filename().string().find("_001.txt"), std::string::npos);
    EXPECT_EQ(ReadFile(captures[0]), ReadFile(golden / "capture0.txt"));
    EXPECT_EQ(ReadFile(captures[1]), ReadFile(golden / "capture1.txt"));
    EXPECT_EQ(ReadFile(draws[0]), ReadFile(golden / "draws0.txt"));
    EXPECT_EQ(ReadFile(draws[1]), ReadFile(golden / "draws1.txt"));
    EXPECT_EQ(ReadFile(dir / "light.log"), ReadFile(golden / "light.txt"));
}

TEST_F(FrameCaptureTest, MinPassesHoldTheCaptureOpenAcrossFrames) {
    const fs::path trigger = dir / "t";
    // An empty trigger file still arms a capture.
    std::ofstream{trigger} << "";
    ::setenv("VT_CAPTURE_TRIGGER", trigger.c_str(), 1);
    ::setenv("VT_CAPTURE_DIR", dir.c_str(), 1);
    ::setenv("VT_CAPTURE_MIN_PASSES", "-4", 1); // below 2 counts as 1
    const auto a = Info(A, vk::Format::eB8G8R8A8Srgb, 1920, 1080);
    const auto t = Info(T, vk::Format::eR16G16B16A16Sfloat, 1920, 1080);
    FC::AddDisplayBuffer(A);
    FC::OnFlip(0);
    Pass({&a}, nullptr);
    FC::Draw(1, 2, 3, 1);
    Pass({&a}, nullptr); // the same pass: neither closes nor adds
    EXPECT_EQ(FC::Detail::Entries().size(), 1u);
    // The dispatch becomes the second entry; the draw that follows it, with no new pass, is not
    // added to any entry, so the first entry's count stays 1.
    FC::Dispatch(5, 1, 1, 1); // a dispatch right after the display pass is captured
    FC::Draw(1, 2, 3, 1);     // draws after a dispatch without a pass are not
    EXPECT_EQ(FC::Detail::Entries().size(), 2u);
    EXPECT_EQ(FC::Detail::Entries()[0].count, 1u);
    FC::Note("x");
    // A note is appended to the last entry: "groups 1x1x1" plus "x".
    EXPECT_EQ(FC::Detail::Entries()[1].note, "groups 1x1x1x");
    Pass({&a}, nullptr); // two entries > 1: closes
    // The pass that closes the capture leaves state at 2; the next pass writes the file.
    EXPECT_EQ(FC::state.load(), 2u);
    Pass({&t}, nullptr); // written
    EXPECT_EQ(FC::state.load(), 0u);
    int files = 0;
    for (const auto& file : fs::directory_iterator{dir}) {
        files += file.path().filename().string().rfind("frame_", 0) == 0;
    }
    // Only one capture file is written, matching the default burst of one.
    EXPECT_EQ(files, 1);
    // Nothing is armed again until the trigger file reappears.
    FC::OnFlip(0);
    EXPECT_EQ(FC::state.load(), 0u);
}

TEST_F(FrameCaptureTest, TriggerAndLightLogNeverTouchWhatIsNotARegularFile) {
    const fs::path target = dir / "precious";
    std::ofstream{target} << "keep me";
    const fs::path link = dir / "link";
    fs::create_symlink(target, link);
    ::setenv("VT_CAPTURE_TRIGGER", link.c_str(), 1);
    ::setenv("VT_CAPTURE_LIGHT", link.c_str(), 1);
    testing::internal::CaptureStdout();
    FC::OnFlip(0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The light log refuses the symlink with "(cannot open)", yet the trigger through the same
    // link still arms the capture.
    EXPECT_NE(out.find("Frame capture: light log " + link.string() + " (cannot open)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Frame capture: armed (burst 1)"), std::string::npos) << out;
    EXPECT_EQ(FC::light_file.load(), nullptr);
    EXPECT_TRUE(fs::is_symlink(link)) << "a link named by the trigger is not removed";
    EXPECT_EQ(ReadFile(target), "keep me") << "the light log does not write through a link";

    // A folder as the light log is refused as well; a missing file is created.
    FC::Detail::ResetForTesting();
    ::unsetenv("VT_CAPTURE_TRIGGER");
    ::setenv("VT_CAPTURE_LIGHT", dir.c_str(), 1);
    testing::internal::CaptureStdout();
    FC::OnFlip(0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("(cannot open)"), std::string::npos);
    FC::Detail::ResetForTesting();
    ::setenv("VT_CAPTURE_LIGHT", (dir / "new.log").c_str(), 1);
    testing::internal::CaptureStdout();
    FC::OnFlip(0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("(on)"), std::string::npos);
    EXPECT_NE(FC::light_file.load(), nullptr);
}

TEST_F(FrameCaptureTest, UnwritableFolderReportsAndCountsTheSequence) {
    ::setenv("VT_CAPTURE_DIR", (dir / "missing").c_str(), 1);
    testing::internal::CaptureStdout();
    // Both writes fail on the missing directory; each still takes a sequence number, so the
    // messages show 000 and 001.
    FC::Write(0);
    FC::Write(0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Frame capture: cannot write " + (dir / "missing").string() + "/frame_"),
              std::string::npos);
    EXPECT_NE(out.find("_000.txt"), std::string::npos);
    EXPECT_NE(out.find("_001.txt"), std::string::npos) << "failed writes count too";
}

TEST(FrameCaptureText, FloatListAndExcerptBounds) {
    // 300 floats, each holding its own index as its value, so listed values reveal which part of
    // the buffer is shown.
    std::vector<u8> data(1200);
    for (std::size_t i = 0; i < data.size() / 4; ++i) {
        const float v = static_cast<float>(i);
        std::memcpy(data.data() + 4 * i, &v, 4);
    }
    const auto count_floats = [](const std::string& record) -> int {
        const auto at = record.find(" F:");
        if (at == std::string::npos) {
            return -1;
        }
        // Counts the commas after " F:" plus one, or -1 when the record has no float list.
        return static_cast<int>(std::count(record.begin() + at, record.end(), ',')) + 1;
    };
    // These cases fit a list that skips the first 24 floats and shows at most 48: 175 bytes leave
    // 19 floats past them (no list), 176 leave 20, 287 leave 47, and 288 or more give 48.
    EXPECT_EQ(count_floats(FC::BufferRecord(1, 2, 0, data.data(), 175)), -1);
    EXPECT_EQ(count_floats(FC::BufferRecord(1, 2, 0, data.data(), 176)), 20);
    EXPECT_EQ(count_floats(FC::BufferRecord(1, 2, 0, data.data(), 287)), 47);
    EXPECT_EQ(count_floats(FC::BufferRecord(1, 2, 0, data.data(), 288)), 48);
    EXPECT_EQ(count_floats(FC::BufferRecord(1, 2, 0, data.data(), 1200)), 48);
    // A nonzero offset gives no float list at all.
    EXPECT_EQ(count_floats(FC::BufferRecord(1, 2, 0x100, data.data(), 1200)), -1);
    EXPECT_EQ(FC::BufferRecord(1, 2, 0, data.data(), 176).find(" F:24,25,26"), 34u);
    // With no data the bytes print as zeros; the address shows its low 32 bits, then the slot
    // after "." and the offset in hex after "@", then the size.
    EXPECT_EQ(FC::BufferRecord(0x123456789ull, 3, 0x10, nullptr, 64),
              " 23456789.3@10/64:0000000000000000");

    const std::string excerpt = FC::BufferExcerpt(0xAB, 1, 0, data.data(), 1200);
    // 32 line breaks, an index [248] and a final float 255 fit 8 floats per line over the first
    // 256 floats.
    EXPECT_EQ(std::count(excerpt.begin(), excerpt.end(), '\n'), 32);
    EXPECT_NE(excerpt.find("\n    [248]"), std::string::npos);
    EXPECT_EQ(excerpt.back(), '5'); // float 255, no line break at the end
    // An empty buffer yields only the header, with no trailing colon content.
    EXPECT_EQ(FC::BufferExcerpt(0xAB, 1, 0, data.data(), 0),
              "  buffer stage 00000000000000ab slot 1 at 0x0 size 0:");
    // Null data hashes to 0 while empty data yields the starting basis, so the two cases are told
    // apart.
    EXPECT_EQ(FC::ContentHash(nullptr, 10), 0u);
    EXPECT_EQ(FC::ContentHash(data.data(), 0), 0xCBF29CE484222325ull);
    // One byte: (basis ^ byte) * prime.
    const u8 byte = 0x61;
    EXPECT_EQ(FC::ContentHash(&byte, 1), (0xCBF29CE484222325ull ^ 0x61) * 0x100000001B3ull);
}

TEST(FrameCaptureText, DescribeForms) {
    // A value-initialised description prints "-".
    EXPECT_EQ(FC::Describe({}), "-");
    EXPECT_EQ(FC::Describe({0x1000, 37, 640, 480, 0}), "0x1000 R8G8B8A8Unorm 640x480");
    EXPECT_EQ(FC::Describe({0x1000, 126, 8, 8, 0}), "0x1000 D32Sfloat 8x8");
    EXPECT_EQ(FC::Describe({0x1000, 145, 4, 4, 0}), "0x1000 Bc7UnormBlock 4x4");
    // An unknown format prints its raw value in hex between brackets.
    EXPECT_EQ(FC::Describe({0x2000, 1000000000, 1, 2, 0}), "0x2000 invalid ( 3b9aca00 ) 1x2");
    // A nonzero key is appended as 16 hex digits.
    EXPECT_EQ(FC::Describe({0x3000, 37, 4, 4, 0xABCull}),
              "0x3000 R8G8B8A8Unorm 4x4 key 0000000000000abc");
}

TEST(FrameCaptureRegistry, SeventeenthBufferAndConcurrentUse) {
    FC::Detail::ResetForTesting();
    for (u64 i = 0; i < 17; ++i) {
        FC::AddDisplayBuffer(0x1000 * (i + 1));
    }
    // 0x1000 is added again as a duplicate; 0x12000, an 18th address, was never added and must not
    // be found.
    FC::AddDisplayBuffer(0x1000);
    EXPECT_TRUE(FC::IsDisplayBuffer(0x1000));
    EXPECT_TRUE(FC::IsDisplayBuffer(0x11000)) << "the 17th, through the locked list";
    EXPECT_FALSE(FC::IsDisplayBuffer(0x12000));

    // Registration on one thread while others look up, as the game and the recorder do.
    FC::Detail::ResetForTesting();
    std::atomic<bool> done{false};
    std::atomic<u64> found{0};
    std::vector<std::thread> readers;
    // Three readers look up all 40 addresses while the main thread registers them, so
    // ThreadSanitizer sees lookups race with registration.
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                for (u64 i = 0; i < 40; ++i) {
                    found += FC::IsDisplayBuffer(0x1000 * (i + 1));
                }
            }
        });
    }
    for (u64 i = 0; i < 40; ++i) {
        FC::AddDisplayBuffer(0x1000 * (i + 1));
    }
    done = true;
    for (auto& th : readers) {
        th.join();
    }
    // Once registration is done, every address must be found.
    for (u64 i = 0; i < 40; ++i) {
        EXPECT_TRUE(FC::IsDisplayBuffer(0x1000 * (i + 1)));
    }
    FC::Detail::ResetForTesting();
}

} // namespace
