/*
 * Tests sfo_lookup, which finds a key in parameter-file bytes already in memory, and sfo_value and
 * sfo_check_readable, which read such a file from disk and print their warnings only once.
 * BuildSfo lays out a 20-byte header, a 16-byte index row per entry, a NUL-terminated key table
 * padded to four bytes, and then a data table. Lookup copies those bytes into an exact-size heap
 * block before each parse. The in-memory tests cover text and integer values, cutting text to the
 * caller's capacity, malformed headers, offsets that wrap or point past the end, and the 64 KiB
 * read limit. The SfoFile fixture writes real files into a fresh temporary directory and checks
 * the captured standard output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "runtime/common/sfo.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian, low byte first: 0x0204 is pushed as 04 then 02.
void Put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Same little-endian order over four bytes: 0x101 becomes 01 01 00 00.
void Put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// format is stored in the index as given; the tests use 0x0204 for text and 0x0404 for integers.
struct Entry {
    std::string key;
    std::uint16_t format;
    Bytes value;
};

// Packs a parameter file as struct.pack('<4sIIII', ...) + '<HHIII' entries
// + key table + data table would.
Bytes BuildSfo(const std::vector<Entry>& entries) {
    Bytes index, keys, data;
    for (const auto& e : entries) {
        // Each index row holds the key offset relative to the key table, the format, the used
        // length, the maximum length (here equal to the used length) and the data offset relative
        // to the data table.
        Put16(index, static_cast<std::uint16_t>(keys.size()));
        Put16(index, e.format);
        Put32(index, static_cast<std::uint32_t>(e.value.size()));
        Put32(index, static_cast<std::uint32_t>(e.value.size()));
        Put32(index, static_cast<std::uint32_t>(data.size()));
        keys.insert(keys.end(), e.key.begin(), e.key.end());
        keys.push_back(0);
        data.insert(data.end(), e.value.begin(), e.value.end());
    }
    // Padding keeps the data table four-byte aligned. For GameSfo the keys take 8 + 10 + 6 + 9 =
    // 33 bytes and are padded to 36.
    while (keys.size() % 4) {
        keys.push_back(0);
    }
    // Header: magic, version, key table offset, data table offset and entry count, 20 bytes in
    // all. With four entries the index is 64 bytes, so the key table starts at 84 and the data
    // table at 120.
    Bytes out = {0x00, 'P', 'S', 'F'};
    Put32(out, 0x101);
    const auto key_table = static_cast<std::uint32_t>(20 + index.size());
    Put32(out, key_table);
    Put32(out, static_cast<std::uint32_t>(key_table + keys.size()));
    Put32(out, static_cast<std::uint32_t>(entries.size()));
    out.insert(out.end(), index.begin(), index.end());
    out.insert(out.end(), keys.begin(), keys.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The NUL counts in the stored length, so Text("01.02") is six bytes.
Bytes Text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
Bytes Int(std::uint32_t v) {
    Bytes b;
    Put32(b, v);
    return b;
}

// TITLE's 21-byte value is longer than the 16-byte capacity used below, and TITLE_ID is both the
// last index row and the last value in the data table.
Bytes GameSfo() {
    return BuildSfo({{"APP_VER", 0x0204, Text("01.02")},
                     {"ATTRIBUTE", 0x0404, Int(0x12345678)},
                     {"TITLE", 0x0204, Text("Korvath 8 Long Title")}, // 20 bytes + NUL
                     {"TITLE_ID", 0x0204, Text("KVXX00001")}});
}

SfoStatus Lookup(const Bytes& b, const char* key, char* text, std::size_t cap,
                 std::uint32_t* value) {
    // An exact-size heap copy, so sanitizers catch reads past the end.
    auto copy = std::make_unique<std::uint8_t[]>(b.size() ? b.size() : 1);
    // An empty input still gets a one-byte block, while the length passed to sfo_lookup stays
    // zero.
    if (!b.empty()) { // an empty vector's data may be null, which memcpy must not get
        std::memcpy(copy.get(), b.data(), b.size());
    }
    return sfo_lookup(copy.get(), b.size(), key, text, cap, value);
}

TEST(Sfo, ReadsTextAndIntegerKeys) {
    const Bytes sfo = GameSfo();
    char text[128];
    std::uint32_t value = 0;
    ASSERT_EQ(Lookup(sfo, "TITLE_ID", text, sizeof(text), &value), SfoStatus::Found);
    EXPECT_STREQ(text, "KVXX00001");
    ASSERT_EQ(Lookup(sfo, "ATTRIBUTE", text, sizeof(text), &value), SfoStatus::Found);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(Lookup(sfo, "MISSING", text, sizeof(text), &value), SfoStatus::NotFound);
    // Keys are compared whole.
    EXPECT_EQ(Lookup(sfo, "TITLE_", text, sizeof(text), &value), SfoStatus::NotFound);
    // "TITL" is a prefix of both TITLE and TITLE_ID but matches neither.
    EXPECT_EQ(Lookup(sfo, "TITL", text, sizeof(text), &value), SfoStatus::NotFound);
}

TEST(Sfo, CapacityCutsTextAndAlwaysTerminates) {
    const Bytes sfo = GameSfo();
    char text[32];
    std::memset(text, 'Z', sizeof(text));
    // A capacity of 16 holds 15 bytes of the title plus a terminator, which is why the expected
    // string is 15 characters long.
    ASSERT_EQ(Lookup(sfo, "TITLE", text, 16, nullptr), SfoStatus::Found);
    EXPECT_EQ(std::string(text), "Korvath 8 Long ");
    EXPECT_EQ(text[16], 'Z'); // nothing written beyond the capacity
    std::memset(text, 'Z', sizeof(text));
    // A capacity of 1 leaves room only for the terminator.
    ASSERT_EQ(Lookup(sfo, "TITLE", text, 1, nullptr), SfoStatus::Found);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], 'Z');
    // Found but nothing delivered is still found.
    EXPECT_EQ(Lookup(sfo, "TITLE", nullptr, 0, nullptr), SfoStatus::Found);
    // A zero capacity writes nothing, not even a terminator, but the key still counts as found.
    EXPECT_EQ(Lookup(sfo, "TITLE", text, 0, nullptr), SfoStatus::Found);
}

TEST(Sfo, IntegerAsTextGivesItsRawBytes) {
    // 0x00434241 is stored as bytes 41 42 43 00. Delivered as text, these four raw bytes are
    // followed by a terminator, which is why five bytes are compared.
    const Bytes sfo = BuildSfo({{"ATTRIBUTE", 0x0404, Int(0x00434241)}});
    char text[16];
    ASSERT_EQ(Lookup(sfo, "ATTRIBUTE", text, sizeof(text), nullptr), SfoStatus::Found);
    EXPECT_EQ(std::memcmp(text, "ABC\0\0", 5), 0);
    // A text key is not delivered as an integer.
    const Bytes text_sfo = BuildSfo({{"ATTRIBUTE", 0x0204, Text("ab")}});
    // Starting value is 7, so an untouched output shows that nothing was delivered.
    std::uint32_t value = 7;
    EXPECT_EQ(Lookup(text_sfo, "ATTRIBUTE", nullptr, 0, &value), SfoStatus::Found);
    EXPECT_EQ(value, 7u);
    // A short integer is not delivered as an integer either.
    const Bytes short_int = BuildSfo({{"ATTRIBUTE", 0x0404, Bytes{1, 2}}});
    EXPECT_EQ(Lookup(short_int, "ATTRIBUTE", text, sizeof(text), &value), SfoStatus::Found);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(std::memcmp(text, "\x01\x02\0", 3), 0);
}

TEST(Sfo, MalformedFilesAreRejectedSafely) {
    const Bytes good = GameSfo();
    char text[64];
    std::uint32_t value = 0;

    // Any prefix shorter than 20 bytes, including exactly 19.
    for (std::size_t n = 0; n < 20; ++n) {
        EXPECT_EQ(Lookup(Bytes(good.begin(), good.begin() + n), "TITLE", text, 64, &value),
                  SfoStatus::TooShort)
            << n;
    }
    Bytes magic = good;
    // Offset 1 is inside the four magic bytes.
    magic[1] = 'X';
    EXPECT_EQ(Lookup(magic, "TITLE", text, 64, &value), SfoStatus::BadMagic);

    Bytes none = good;
    // Bytes 16 to 19 are the entry count; a count of zero is reported as NoEntries before any
    // index row is read.
    none[16] = none[17] = none[18] = none[19] = 0;
    EXPECT_EQ(Lookup(none, "TITLE", text, 64, &value), SfoStatus::NoEntries);

    // Every truncation of a good file gives a clean answer, never a crash.
    for (std::size_t n = 20; n < good.size(); ++n) {
        const SfoStatus s =
            Lookup(Bytes(good.begin(), good.begin() + n), "TITLE_ID", text, 64, &value);
        EXPECT_TRUE(s == SfoStatus::Truncated || s == SfoStatus::NotFound) << n;
    }

    // A huge entry count: the index runs past the end.
    Bytes many = good;
    // An entry count of 0xFFFFFFFF puts index rows beyond the four real ones past the buffer. A
    // key that is never met scans into that region and gives Truncated.
    many[16] = many[17] = many[18] = many[19] = 0xFF;
    EXPECT_EQ(Lookup(many, "NOPE", text, 64, &value), SfoStatus::Truncated);
    // ... but entries before the end are still found.
    EXPECT_EQ(Lookup(many, "TITLE_ID", text, 64, &value), SfoStatus::Found);
}

// Each case is one entry over a 48-byte buffer: 20 header bytes, one 16-byte row and 12 key bytes.
// In "key table wraps", 0xFFFFFFF0 + 0x20 wraps in 32 bits to 0x10, which lies inside the buffer
// at the entry count, so a wrapped sum must not be used as a position.
TEST(Sfo, OffsetsThatWrapOrPointPastTheEndAreSkipped) {
    struct Case {
        const char* what;
        std::uint32_t key_table, data_table;
        std::uint16_t key_offset;
        std::uint32_t length, data_offset;
    } cases[] = {
        {"key table wraps", 0xFFFFFFF0u, 0, 0x20, 4, 0},
        {"data table wraps", 0, 0xFFFFFFF0u, 0, 4, 0x20},
        {"data offset wraps", 0, 0, 0, 4, 0xFFFFFFFEu},
        {"length wraps", 0, 0, 0, 0xFFFFFFFFu, 2},
        {"key past end", 1000, 0, 0, 4, 0},
        {"data past end", 0, 1000, 0, 4, 0},
    };
    for (const auto& c : cases) {
        Bytes b = {0x00, 'P', 'S', 'F'};
        Put32(b, 0x101);
        Put32(b, c.key_table);
        Put32(b, c.data_table);
        Put32(b, 1);
        Put16(b, c.key_offset);
        Put16(b, 0x0204);
        Put32(b, c.length);
        Put32(b, c.length);
        Put32(b, c.data_offset);
        for (char ch : std::string("TITLE\0TITLE\0", 12)) {
            b.push_back(static_cast<std::uint8_t>(ch));
        }
        char text[64];
        EXPECT_EQ(Lookup(b, "TITLE", text, sizeof(text), nullptr), SfoStatus::NotFound) << c.what;
    }
}

TEST(Sfo, KeyWithoutTerminatorAtTheEndDoesNotMatch) {
    // The key table's last key runs to the end of the data with no NUL.
    Bytes b = {0x00, 'P', 'S', 'F'};
    Put32(b, 0x101);
    // The key starts at 20 + 16 = 36, right after the only index row.
    Put32(b, 36); // key table right after the single entry
    Put32(b, 20); // data table: the header's tail, in range
    Put32(b, 1);
    Put16(b, 0);
    Put16(b, 0x0204);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, 0);
    for (char ch : std::string("TITLE")) {
        b.push_back(static_cast<std::uint8_t>(ch));
    }
    char text[8];
    // The five key bytes run to the end of the buffer without a NUL, so the key cannot be
    // confirmed whole and does not match.
    EXPECT_EQ(Lookup(b, "TITLE", text, sizeof(text), nullptr), SfoStatus::NotFound);
    b.push_back(0);
    EXPECT_EQ(Lookup(b, "TITLE", text, sizeof(text), nullptr), SfoStatus::Found);
    // The entry's length is zero, so only the terminator is delivered.
    EXPECT_STREQ(text, "");
}

TEST(Sfo, FirstMatchWinsAndOnly64KiBAreRead) {
    Bytes b = BuildSfo({{"TITLE", 0x0204, Text("first")}, {"TITLE", 0x0204, Text("second")}});
    char text[16];
    ASSERT_EQ(Lookup(b, "TITLE", text, sizeof(text), nullptr), SfoStatus::Found);
    // Both index rows carry the key TITLE; the first row is the one answered.
    EXPECT_STREQ(text, "first");

    // A value placed beyond the first 65,536 bytes is out of reach.
    Bytes far = BuildSfo({{"TITLE", 0x0204, Text("x")}});
    const std::uint32_t data_table = 70000;
    for (int i = 0; i < 4; ++i) {
        // Bytes 12 to 15 of the header hold the data table offset.
        far[12 + i] = static_cast<std::uint8_t>(data_table >> (8 * i));
    }
    // The value is really present at 70000, inside the 70010-byte buffer, but it lies beyond the
    // first 65,536 bytes, so the entry is skipped.
    far.resize(70010, 'x');
    EXPECT_EQ(Lookup(far, "TITLE", text, sizeof(text), nullptr), SfoStatus::NotFound);
}

// Each test gets its own mkdtemp directory, which TearDown removes; Write stores the bytes and
// returns the full path. mkdtemp fills in the XXXXXX in place, so it needs the writable buffer
// from templ.data().
class SfoFile : public testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "kv8-sfo-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
    }
    void TearDown() override {
        fs::remove_all(dir_);
    }
    std::string Write(const std::string& name, const Bytes& b) {
        const fs::path p = dir_ / name;
        std::FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
        return p.string();
    }
    fs::path dir_;
};

TEST_F(SfoFile, ReadsFilesAndReportsMalformedOnes) {
    char text[64];
    std::uint32_t value = 0;
    const std::string good = Write("param.sfo", GameSfo());
    EXPECT_TRUE(sfo_value(good.c_str(), "TITLE_ID", text, sizeof(text), nullptr));
    EXPECT_STREQ(text, "KVXX00001");
    EXPECT_TRUE(sfo_value(good.c_str(), "ATTRIBUTE", nullptr, 0, &value));
    EXPECT_EQ(value, 0x12345678u);

    // A missing key or a missing file prints nothing through sfo_value; a missing path is reported
    // only by sfo_check_readable below.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sfo_value(good.c_str(), "NOPE", text, sizeof(text), nullptr));
    EXPECT_FALSE(sfo_value((dir_ / "missing.sfo").c_str(), "TITLE", text, sizeof(text), nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const Bytes full = GameSfo();
    // 19 bytes is one short of the header, the boundary case for the "malformed" message.
    const std::string short19 = Write("short.sfo", Bytes(full.begin(), full.begin() + 19));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sfo_value(short19.c_str(), "TITLE", text, sizeof(text), nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: param.sfo " + short19 +
                  " is malformed (shorter than its 20-byte header); values it does not give "
                  "keep their defaults\n");
    // Once per file, however many keys are asked for.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sfo_value(short19.c_str(), "TITLE_ID", text, sizeof(text), nullptr));
    EXPECT_FALSE(sfo_value(short19.c_str(), "APP_VER", text, sizeof(text), nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // A file that cannot be read: the system's reason, once, whoever asks first.
    testing::internal::CaptureStdout();
    // A directory as the path: the warning carries the system's error text, "Is a directory".
    EXPECT_FALSE(sfo_value(dir_.c_str(), "TITLE", text, sizeof(text), nullptr));
    EXPECT_FALSE(sfo_check_readable(dir_.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: cannot read the game's parameter file " + dir_.string() +
                  ": Is a directory\n");
    testing::internal::CaptureStdout();
    const std::string missing = (dir_ / "absent.sfo").string();
    EXPECT_FALSE(sfo_check_readable(missing.c_str()));
    // The second check of the same missing path returns false without printing again; a readable
    // file returns true and prints nothing.
    EXPECT_FALSE(sfo_check_readable(missing.c_str()));
    EXPECT_TRUE(sfo_check_readable(good.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: cannot read the game's parameter file " + missing +
                  ": No such file or directory\n");
}

TEST(SfoFixture, PythonPackedFile) {
    // Packed by Python's struct module (tests/data/fuzz/sfo/game.sfo).
    const std::string path = std::string(KV8_TEST_DATA_DIR) + "/fuzz/sfo/game.sfo";
    char text[64];
    std::uint32_t value = 0;
    ASSERT_TRUE(sfo_value(path.c_str(), "TITLE", text, sizeof(text), nullptr));
    EXPECT_STREQ(text, "Korvath 8");
    ASSERT_TRUE(sfo_value(path.c_str(), "APP_VER", text, sizeof(text), nullptr));
    EXPECT_STREQ(text, "01.00");
    ASSERT_TRUE(sfo_value(path.c_str(), "ATTRIBUTE", nullptr, 0, &value));
    EXPECT_EQ(value, 0x12u);
    const std::string wrap = std::string(KV8_TEST_DATA_DIR) + "/fuzz/sfo/wrap.sfo";
    testing::internal::CaptureStdout();
    // wrap.sfo gives no value and prints nothing.
    EXPECT_FALSE(sfo_value(wrap.c_str(), "TITLE", text, sizeof(text), nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
