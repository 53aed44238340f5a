// The cheat engine against a fake game image and arena built by a Python script with
// struct.pack, and against the bytes that script expects after each tick and edit.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "extras/vt_cheats.h"
#include "extras/vt_game.h"
#include "extras/vtport_overlay.h"

namespace {

namespace fs = std::filesystem;

// These point at the test's local vectors while the test runs, and every hook below dereferences
// them. They must be set before the hooks are installed, and the hooks must be uninstalled
// (TearDown does this) before the vectors are destroyed.
std::vector<std::uint8_t>* g_image = nullptr;
std::vector<std::uint8_t>* g_arena = nullptr;
// The block handed out as the patch variable. A "reset" step refills it with 0xEE, so any byte the
// engine did not write shows up as a mismatch in expect_block.
std::uint8_t g_block[VtCheats::kBlockSize];

std::uint8_t* FakeBase() {
    return g_image->data();
}
std::uint64_t FakeSize() {
    return g_image->size();
}
// Accepts a span only if it lies wholly inside the arena. The offset is taken before the length is
// compared, so address plus length never has to be formed and cannot wrap. For example, with the
// 0x170000-byte arena, an offset of 0x16FFFE passes the first test but a length of 8 fails,
// because 8 > 0x170000 - 0x16FFFE = 2.
bool FakeMapped(std::uint64_t address, std::uint64_t length) {
    const auto arena = reinterpret_cast<std::uint64_t>(g_arena->data());
    const std::uint64_t size = g_arena->size();
    return address >= arena && address - arena <= size && length <= size - (address - arena);
}
// Only the exact offset and size the engine asks for get g_block. Any other request gets nullptr,
// which the engine treats as having no block.
void* FakeBlock(std::uint64_t offset, std::uint64_t size) {
    return offset == VtCheats::kBlockOffset && size == VtCheats::kBlockSize ? g_block : nullptr;
}

// Reads the whole file as bytes. A missing file yields an empty vector, which then fails the size
// asserts or the FirstDiff comparison instead of throwing.
std::vector<std::uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first differing byte of two buffers, for a readable failure.
std::string FirstDiff(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
    // An empty string means the buffers are equal, which is why callers compare the result with
    // "".
    if (got.size() != want.size()) {
        return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            std::ostringstream text;
            text << "offset 0x" << std::hex << i << ": got 0x" << int{got[i]} << ", want 0x"
                 << int{want[i]};
            return text.str();
        }
    }
    return {};
}

class CheatsImage : public testing::Test {
protected:
    void SetUp() override {
        // The directory name includes the process id so that concurrent runs do not share it. It
        // is removed first so that files left by an earlier run cannot satisfy this run's
        // expectations.
        dir_ = fs::path{testing::TempDir()} / ("kv8_cheats_image_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // All three resets are needed: without them the next test would find the engine, the
        // overlay services or the memory hooks still pointing at this test's freed vectors.
        VtCheats::Testing::Reset();
        VtOverlay::ResetServices();
        VtGame::Testing::Reset();
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(CheatsImage, EditsMatchTheScriptsBytes) {
    // The arena's size is the script's; it is allocated first so that its address can be given.
    std::vector<std::uint8_t> arena(0x170000, 0);
    std::ostringstream base;
    base << std::hex << reinterpret_cast<std::uint64_t>(arena.data());
    // KV8_PYTHON and KV8_TEST_DATA_DIR are build-time strings. The script writes image.bin,
    // steps.txt and the named byte files into dir_. A nonzero exit status stops the test before
    // any file is read.
    const std::string command = std::string{KV8_PYTHON} + " " + KV8_TEST_DATA_DIR +
                                "/cheats/fake_image.py " + dir_.string() + " " + base.str();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    std::vector<std::uint8_t> image = ReadFile(dir_ / "image.bin");
    // The image must be exactly this long, because the slot offsets in steps.txt are image offsets
    // and the memory hook reports the vector's size.
    ASSERT_EQ(image.size(), 0x11D0000u);
    g_image = &image;
    g_arena = &arena;
    VtGame::GetMemory() = {&FakeBase, &FakeSize, &FakeMapped};
    // Services are reset first so that patch_variable is the only service that differs from its
    // default.
    VtOverlay::ResetServices();
    VtOverlay::GetServices().patch_variable = &FakeBlock;

    std::ifstream steps(dir_ / "steps.txt");
    std::string line;
    int number = 0, expectations = 0;
    // Each line is an op followed by hex or decimal words, and SCOPED_TRACE attaches the line to
    // any failure inside the step. Unlike the cheats_test fixture, the engine is not reset between
    // steps unless a "reset" line asks for it.
    while (std::getline(steps, line)) {
        ++number;
        std::istringstream in(line);
        std::string op;
        in >> op;
        SCOPED_TRACE("step " + std::to_string(number) + ": " + line);
        if (op == "arena") {
            std::string size;
            in >> size;
            // Hex, like every size and offset in the file.
            ASSERT_EQ(std::stoull(size, nullptr, 16), arena.size());
        } else if (op == "reset") {
            VtCheats::Testing::Reset();
            std::memset(g_block, 0xEE, sizeof(g_block));
        } else if (op == "game") {
            std::string name;
            in >> name;
            const std::vector<std::uint8_t> bytes = ReadFile(dir_ / name);
            ASSERT_EQ(bytes.size(), arena.size());
            // The snapshot is copied into the existing storage, so the arena is never reallocated
            // and the arena addresses the script placed in the image stay valid.
            std::memcpy(arena.data(), bytes.data(), bytes.size());
        } else if (op == "slot") {
            std::string at, value;
            in >> at >> value;
            const std::uint64_t offset = std::stoull(at, nullptr, 16);
            const std::uint64_t pointer = std::stoull(value, nullptr, 16);
            // Keeps the 8-byte pointer write inside the image. Only the image is checked, so the
            // pointer value itself can point anywhere.
            ASSERT_LE(offset + 8, image.size());
            std::memcpy(image.data() + offset, &pointer, 8);
        } else if (op == "expect") {
            std::string name;
            in >> name;
            ++expectations;
            EXPECT_EQ(FirstDiff(arena, ReadFile(dir_ / name)), "");
        } else if (op == "expect_block") {
            std::string name;
            in >> name;
            ++expectations;
            EXPECT_EQ(FirstDiff({g_block, g_block + sizeof(g_block)}, ReadFile(dir_ / name)), "");
        } else {
            // The remaining ops take up to two decimal integers. A missing one leaves the value at
            // 0, and only "factor" uses b.
            std::int64_t a = 0, b = 0;
            std::string word;
            if (op == "gold_get") {
                in >> word;
                std::int32_t gold = 0;
                const bool found = VtCheats::GetResource(VtCheats::Gold, gold);
                if (word == "none") {
                    EXPECT_FALSE(found);
                } else {
                    ASSERT_TRUE(found);
                    EXPECT_EQ(gold, std::stoll(word));
                }
                // Skips the a/b parse below, because this op's argument is a word, not a number.
                continue;
            }
            in >> a >> b;
            // Truncates to int32, which is the width every engine setter takes.
            const auto i = static_cast<std::int32_t>(a);
            if (op == "tick") {
                VtCheats::Tick();
            } else if (op == "enable") {
                VtCheats::Enabled(static_cast<VtCheats::Cheat>(i)).store(true);
            } else if (op == "factor") {
                VtCheats::Factor(static_cast<VtCheats::Multiplier>(i))
                    .store(static_cast<std::int32_t>(b));
            } else if (op == "aura_mode") {
                VtCheats::AuraModeSetting().store(i);
            } else if (op == "aura_colour") {
                VtCheats::AuraColourSetting().store(i);
            } else if (op == "target") {
                VtCheats::SetOfficerTarget(i);
            } else if (op == "level") {
                VtCheats::SetOfficerLevel(i);
            } else if (op == "max_all") {
                VtCheats::MaxAllOfficers();
            } else if (op == "gold") {
                VtCheats::SetResource(VtCheats::Gold, i);
            } else if (op == "last_played") {
                EXPECT_EQ(VtCheats::LastPlayedOfficer(), i);
            } else if (op == "officer_level") {
                VtCheats::Officer officer;
                ASSERT_TRUE(VtCheats::GetOfficer(officer));
                EXPECT_EQ(officer.level, i);
            } else {
                FAIL() << "unknown step";
            }
        }
    }
    // Guards against a truncated or empty steps file passing with no comparisons made.
    EXPECT_GT(expectations, 20);
}

} // namespace
