/*
 * Tests the parsing of communication IDs from an npbind blob, the process-wide game record that
 * SetGame and FillElfInfo fill, its assertion when read before it is set, and the parsing of
 * environment values in the emulator settings. NpBind builds each blob in memory, and the record
 * tests write it under sce_sys in a temporary folder. SetGame and FillElfInfo both write the same
 * singleton, so their expectations depend on the order of calls within the test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/elf_info.h"
#include "common/emulator_settings.h"
#include "test_dir.h"

namespace fs = std::filesystem;

namespace {

// Builds a 128-byte header of 0xAA followed by records, each a big-endian 16-bit tag, a big-endian
// 16-bit length and the data. For example, {0x0010, "A"} puts 00 10 00 01 at bytes 128 to 131 and
// 'A' at byte 132.
std::vector<u8> NpBind(const std::vector<std::pair<u16, std::string>>& records) {
    std::vector<u8> out(128, 0xAA);
    for (const auto& [tag, data] : records) {
        out.push_back(static_cast<u8>(tag >> 8));
        out.push_back(static_cast<u8>(tag));
        out.push_back(static_cast<u8>(data.size() >> 8));
        out.push_back(static_cast<u8>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

TEST(NpBind, ReadsCommunicationIds) {
    // The string is built with an explicit length of 16, so its four trailing NULs are part of the
    // data. The expectations show that they are dropped, that the 0x0011 record and the empty
    // record give no entry, and that order is kept.
    const std::string id1("NPWR12345_00\0\0\0\0", 16);
    const auto data =
        NpBind({{0x0010, id1}, {0x0011, "ignored"}, {0x0010, ""}, {0x0010, "NPWR99999_01"}});
    const auto ids = Core::Emulator::ParseNpCommIds(data);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], "NPWR12345_00");
    EXPECT_EQ(ids[1], "NPWR99999_01");
}

TEST(NpBind, ShortAndTruncatedFiles) {
    using Core::Emulator::ParseNpCommIds;
    auto data = NpBind({{0x0010, "NPWR12345_00"}});
    // Every prefix shorter than 132 bytes (the 128-byte header plus one 4-byte record head) gives
    // no IDs.
    for (std::size_t n = 0; n < 132; ++n) {
        EXPECT_TRUE(ParseNpCommIds(std::span(data.data(), n)).empty()) << n;
    }
    // A record running past the end stops the walk.
    EXPECT_TRUE(ParseNpCommIds(std::span(data.data(), data.size() - 1)).empty());
    EXPECT_EQ(ParseNpCommIds(data).size(), 1u);
    // Lengths near 0xFFFF do not read beyond the data.
    auto huge = NpBind({{0x0010, "A"}});
    // Bytes 130 and 131 are the length field of the first record, so this claims 0xFFFF data bytes
    // when only one follows.
    huge[130] = 0xFF;
    huge[131] = 0xFF;
    EXPECT_TRUE(ParseNpCommIds(huge).empty());
}

// SetGame reads npbind.dat from the folder's sce_sys directory. A null app version is stored as an
// empty string.
TEST(ElfInfoTest, SetGameReadsNpBindFromSceSys) {
    TestDir tmp;
    fs::create_directories(tmp.path() / "sce_sys");
    const auto data = NpBind({{0x0010, "NPWR00001_00"}});
    std::ofstream(tmp.path() / "sce_sys" / "npbind.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    Core::Emulator::SetGame(tmp.path(), "KVXX00001", "Korvath 8", nullptr);
    auto& info = Common::ElfInfo::Instance();
    EXPECT_EQ(info.GameSerial(), "KVXX00001");
    EXPECT_EQ(info.Title(), "Korvath 8");
    EXPECT_EQ(info.app_ver, "");
    EXPECT_EQ(info.game_folder, tmp.path());
    ASSERT_EQ(info.npCommIds.size(), 1u);
    EXPECT_EQ(info.npCommIds[0], "NPWR00001_00");
    EXPECT_EQ(&info, Common::Singleton<Common::ElfInfo>::Instance());

    // With null serial and title, the serial reads "UNKNOWN" and the title is empty. The last
    // argument becomes the PSF attributes, and the IDs from the earlier SetGame stay.
    Core::Emulator::FillElfInfo(nullptr, nullptr, 0x4508001, 0x12);
    EXPECT_EQ(info.GameSerial(), "UNKNOWN");
    EXPECT_EQ(info.Title(), "");
    EXPECT_EQ(info.GetPSFAttributes(), 0x12u);
    EXPECT_EQ(info.npCommIds.size(), 1u); // kept

    // SetGame on a folder with no npbind.dat clears the IDs, and its last argument sets the app
    // version.
    Core::Emulator::SetGame(tmp.path() / "missing", nullptr, nullptr, "01.00");
    EXPECT_TRUE(info.npCommIds.empty());
    EXPECT_EQ(info.app_ver, "01.00");
}

using ElfInfoDeathTest = testing::Test;

TEST(ElfInfoDeathTest, ReadingBeforeSetStops) {
    // A fresh process: the record must not have been set by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both reads end the process with code 23 after a critical log line that names the getter.
    EXPECT_EXIT(Common::ElfInfo::Instance().GameSerial(), testing::ExitedWithCode(23),
                "GPU \\[Debug\\] <Critical> elf_info.cpp:[0-9]+ GameSerial: Assertion Failed!");
    EXPECT_EXIT(Common::ElfInfo::Instance().GetPSFAttributes(), testing::ExitedWithCode(23),
                "GetPSFAttributes: Assertion Failed!");
}

// The flag table shows that an unset variable gives the default, that only "yes", "1" and "true"
// give true, and that anything else, including "" and other cases, gives false whatever the
// default is.
TEST(EmulatorSettings, FlagAndNumber) {
    struct FlagCase {
        const char* value; // null: unset
        bool def;
        bool expected;
    } flags[] = {
        {nullptr, true, true}, {nullptr, false, false}, {"yes", false, true},  {"no", true, false},
        {"", true, false},     {"1", false, true},      {"true", false, true}, {"0", true, false},
        {"Yes", false, false}, {"T", false, false},
    };
    for (const auto& c : flags) {
        if (c.value) {
            ::setenv("KV8_TEST_FLAG", c.value, 1);
        } else {
            ::unsetenv("KV8_TEST_FLAG");
        }
        EXPECT_EQ(EmulatorSettingsImpl::Flag("KV8_TEST_FLAG", c.def), c.expected)
            << (c.value ? c.value : "(unset)");
    }
    // The number table shows that leading blanks and a sign are accepted and trailing text is
    // ignored, and that text without digits gives 0, not the default. Also, "4294967297" is 2^32 +
    // 1, which comes back as 1 in the 32-bit result, while a value too large for 64 bits gives 0.
    struct NumberCase {
        const char* value;
        s64 def;
        s32 expected;
    } numbers[] = {
        {nullptr, 2, 2}, {nullptr, -1, -1},    {"42abc", 0, 42},
        {"abc", 5, 0},   {"", 5, 0},           {"  -7", 0, -7},
        {"+12", 0, 12},  {"4294967297", 0, 1}, {"99999999999999999999999", 0, 0},
    };
    for (const auto& c : numbers) {
        if (c.value) {
            ::setenv("KV8_TEST_NUMBER", c.value, 1);
        } else {
            ::unsetenv("KV8_TEST_NUMBER");
        }
        EXPECT_EQ(EmulatorSettingsImpl::Number("KV8_TEST_NUMBER", c.def), c.expected)
            << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("KV8_TEST_FLAG");
    ::unsetenv("KV8_TEST_NUMBER");
}

// VT_ONLINE turns the network on, and online_disabled overrides it at run time. That flag is reset
// afterwards so later tests see it off.
TEST(EmulatorSettings, OnlineNeedsSwitchAndNoRunTimeDisable) {
    ::setenv("VT_ONLINE", "1", 1);
    EXPECT_TRUE(EmulatorSettingsImpl::IsConnectedToNetwork());
    EmulatorSettingsImpl::GetInstance().online_disabled = true;
    EXPECT_FALSE(EmulatorSettingsImpl::IsConnectedToNetwork());
    EmulatorSettingsImpl::GetInstance().online_disabled = false;
    EXPECT_EQ(EmulatorSettingsImpl::GetReadbacksMode(), 2);
    EXPECT_TRUE(EmulatorSettingsImpl::IsPipelineCacheEnabled());
}

} // namespace
