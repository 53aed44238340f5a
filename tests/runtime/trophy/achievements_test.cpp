// Trophies recorded as achievements.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fs/fs.h"
#include "runtime/trophy/achievements.h"
#include "tests/runtime/fs/test_util.h"

namespace {

using namespace Kv8Trophy;
using Kv8Test::Exists;
using Kv8Test::ReadFile;
using Kv8Test::TempDir;
using Kv8Test::WriteFile;

// One captured notice; `icon` holds the bytes the callback was given, or stays empty when it got a
// null icon.
struct Toast {
    std::string name;
    std::string description;
    char grade;
    std::string icon;
};
// Notices in the order the runtime sent them; SetUp clears it, so each test sees only its own.
std::vector<Toast> g_toasts;

// Installed through runtime_achievements_set_notice; it copies the text and `size` icon bytes so
// tests can inspect them after the callback returns.
void CollectToast(const char* name, const char* description, char grade, const void* icon,
                  std::size_t size) {
    g_toasts.push_back(
        {name, description, grade,
         icon != nullptr ? std::string(static_cast<const char*>(icon), size) : std::string()});
}

int g_json_writes = 0;
Kv8Fs::WriteStage g_fail_stage = Kv8Fs::WriteStage::OpenTemp;
bool g_fail = false;
// Write-fault hook for every file write; it counts one write per OpenTemp stage of
// achievements.json, and returns EIO at `g_fail_stage` while `g_fail` is set.
int JsonHook(Kv8Fs::WriteStage stage, const std::string& target) {
    // A substring match, so both the file and its `.tmp` sibling count as targets; writes to other
    // files pass untouched.
    if (target.find("achievements.json") == std::string::npos) {
        return 0;
    }
    if (stage == Kv8Fs::WriteStage::OpenTemp) {
        ++g_json_writes;
    }
    return g_fail && stage == g_fail_stage ? EIO : 0;
}

// Stores the low `bytes` bytes of `v` big-endian at `off`, e.g. v = 0x0102 with 4 bytes gives 00
// 00 01 02; `s` must already reach off + bytes, since operator[] never grows it.
void PutBe(std::string& s, std::size_t off, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        s[off + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
    }
}

// A trophy package with the given entries (name, data).
std::string MakeTrp(const std::vector<std::pair<std::string, std::string>>& entries,
                    std::uint32_t entry_size = 64) {
    // A 96-byte header, then one `entry_size`-byte row per entry; the entry data is appended after
    // the table.
    std::string s(96 + entries.size() * entry_size, '\0');
    // ContainerRejections zeroes byte 0 to make ReadTrp refuse the package.
    s[0] = static_cast<char>(0xDC);
    s[1] = static_cast<char>(0xA2);
    // The entry count goes at offset 16 and the row size at 20, each as 4 bytes.
    PutBe(s, 16, entries.size(), 4);
    PutBe(s, 20, entry_size, 4);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t e = 96 + i * entry_size;
        // Each row begins with the entry name.
        s.replace(e, entries[i].first.size(), entries[i].first);
        // The data offset is the current length, where this entry's data is about to be appended;
        // with one 64-byte row it is 96 + 64 = 160.
        PutBe(s, e + 32, s.size(), 8);
        PutBe(s, e + 40, entries[i].second.size(), 8);
        // Appending only after the offset is written keeps each later entry's offset pointing at
        // its own data.
        s += entries[i].second;
    }
    return s;
}

// Different bytes for each id, so a test can tell which trophy's icon it received.
std::string Icon(int id) {
    return "\x89PNG\r\n\x1a\nicon-" + std::to_string(id);
}

class AchievementTest : public ::testing::Test {
protected:
    void SetUp() override {
        game = tmp / "game";
        user = tmp / "user";
        Kv8Fs::MakeDirs(game);
        ASSERT_EQ(runtime_file_configure(game.c_str(), user.c_str()), 0);
        // Clears the achievement state, so no trophy list carries over from a previous test.
        ResetForTests();
        g_toasts.clear();
        g_json_writes = 0;
        g_fail = false;
        runtime_achievements_set_notice(CollectToast);
        Kv8Fs::SetWriteFaultHook(JsonHook);
        ::unsetenv("KV8_ACHIEVEMENT_TEST");
    }
    void TearDown() override {
        // Both hooks point at this file's globals, so they are removed before the fixture goes
        // away.
        Kv8Fs::SetWriteFaultHook(nullptr);
        runtime_achievements_set_notice(nullptr);
        ResetForTests();
        // These are the mounts TearDown undoes after runtime_file_configure.
        for (const char* p : {"/app0", "/hostapp", "/temp0", "/download0", "/data"}) {
            runtime_file_unmount(p);
        }
    }
    void Tsv(const std::string& text) {
        WriteFile(user + "/achievements/trophies.tsv", text);
    }
    std::string Json() {
        return ReadFile(user + "/achievements.json");
    }

    // Output without the file library's not-found lines (most tests have no package).
    static std::string Filtered(const std::string& out) {
        std::string kept;
        std::size_t pos = 0;
        while (pos < out.size()) {
            std::size_t end = out.find('\n', pos);
            // `end + 1` includes the newline in the line just read.
            end = end == std::string::npos ? out.size() : end + 1;
            const std::string line = out.substr(pos, end - pos);
            if (line.rfind("Runtime: open(", 0) != 0) {
                kept += line;
            }
            pos = end;
        }
        return kept;
    }
    // Stdout of the call with the file library's not-found lines removed.
    std::string Register() {
        testing::internal::CaptureStdout();
        runtime_achievements_register();
        return Filtered(testing::internal::GetCapturedStdout());
    }
    std::string Unlock(int id) {
        testing::internal::CaptureStdout();
        runtime_achievements_unlock(id);
        return Filtered(testing::internal::GetCapturedStdout());
    }

    TempDir tmp;
    std::string game;
    std::string user;
};

TEST_F(AchievementTest, JsonStringEscaping) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak\ttab", "\"line\\u000abreak\\u0009tab\""},
        {"\x01\x1f", "\"\\u0001\\u001f\""},
        {"caf\xc3\xa9 \xe2\x98\x85", "\"caf\xc3\xa9 \xe2\x98\x85\""}, // UTF-8 passes through
        {"", "\"\""},
        {"/slash", "\"/slash\""},
    };
    for (const auto& c : cases) {
        std::string s;
        AppendJsonString(s, c.in);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST_F(AchievementTest, TsvParsing) {
    // The header row and the `#` line are skipped, id 200 is dropped, extra fields are ignored,
    // and the second row for id 5 overrides the first.
    Tsv("id\tgrade\thidden\tname\tdescription\r\n"
        "0\tP\t0\tAll of them\tEvery trophy\r\n"
        "1\tG\t1\tGold one\tHidden gold\textra\tfields\n"
        "2\tS\n"
        "5\tG\t1\tFirst name\tfirst\n"
        "5\tG\t1\t\tSecond description\n"
        "7\tX\t0\tOdd grade\n"
        "200\tB\t0\tToo big\n"
        "# comment\n"
        "3\tP\t0\tLater platinum\n");
    const std::string out = Register();
    // The highest id kept is 7, so the count is 8 even though ids 4 and 6 have no row.
    EXPECT_EQ(out, "Achievements: 8 trophies, 0 unlocked before\n");
    EXPECT_EQ(Total(), 8);
    EXPECT_EQ(Platinum(), 3); // the last P wins
    EXPECT_EQ(Grade(0), 'P');
    EXPECT_EQ(Grade(1), 'G');
    EXPECT_TRUE(Hidden(1));
    EXPECT_STREQ(Name(1), "Gold one");
    EXPECT_STREQ(Description(1), "Hidden gold");
    EXPECT_EQ(Grade(2), 'S');
    EXPECT_EQ(Name(2), nullptr);
    EXPECT_FALSE(Hidden(2));
    EXPECT_STREQ(Name(5), "First name"); // an empty name field keeps the earlier name
    EXPECT_STREQ(Description(5), "Second description");
    // An unknown grade letter is stored as 0, and the JSON calls it "unknown".
    EXPECT_EQ(Grade(7), 0);
    EXPECT_STREQ(Name(7), "Odd grade");
    // The file is written at first load when it was missing.
    EXPECT_EQ(g_json_writes, 1);
    EXPECT_NE(
        Json().find(
            "{\"id\": 7, \"name\": \"Odd grade\", \"description\": \"\", \"grade\": \"unknown\", "
            "\"hidden\": false, \"icon\": \"achievements/TROP007.png\", \"unlocked_at\": null, "
            "\"unlocked_unix\": 0}\n]\n"),
        std::string::npos)
        << Json();
    // Id 4 has no row and gets the generated name.
    EXPECT_NE(Json().find("{\"id\": 4, \"name\": \"Trophy 4\""), std::string::npos);
}

TEST_F(AchievementTest, PlatinumUnlocksWhenAllOthersAre) {
    Tsv("0\tP\t0\tPlatinum\tAll\n1\tG\t0\tOne\tFirst\n2\tB\t1\tTwo\n");
    // Unlocking without a prior Register loads the list first, which prints the count line.
    EXPECT_EQ(
        Unlock(1),
        "Achievements: 3 trophies, 0 unlocked before\nAchievements: unlocked 1 (One, gold)\n");
    ASSERT_EQ(g_toasts.size(), 1u);
    EXPECT_EQ(g_toasts[0].name, "One");
    EXPECT_EQ(g_toasts[0].description, "First");
    EXPECT_EQ(g_toasts[0].grade, 'G');
    // The platinum stays locked while trophy 2 is still locked.
    EXPECT_EQ(UnlockTime(0), 0u);
    EXPECT_EQ(
        Unlock(2),
        "Achievements: unlocked 2 (Two, bronze)\nAchievements: unlocked 0 (Platinum, platinum)\n");
    ASSERT_EQ(g_toasts.size(), 3u);
    EXPECT_EQ(g_toasts[1].name, "Two");
    EXPECT_EQ(g_toasts[1].description, "");
    EXPECT_EQ(g_toasts[2].name, "Platinum");
    EXPECT_EQ(g_toasts[2].grade, 'P');
    for (int id = 0; id < 3; ++id) {
        EXPECT_NE(UnlockTime(id), 0u) << id;
    }
    const std::string json = Json();
    // All three trophies now carry a time in the file.
    EXPECT_EQ(json.find("\"unlocked_at\": null"), std::string::npos) << json;
}

TEST_F(AchievementTest, UnlockTwiceWritesAndToastsOnce) {
    Tsv("0\tP\t0\tP\n1\tG\t0\tOne\n2\tG\t0\tTwo\n");
    Register();
    const int writes = g_json_writes;
    Unlock(1);
    // A repeat unlock of the same id gives no second notice and no second write.
    Unlock(1);
    EXPECT_EQ(g_toasts.size(), 1u);
    EXPECT_EQ(g_json_writes, writes + 1);
}

// Ids below 0 or above 127 return before anything is loaded: nothing is printed, Total stays 0 and
// no JSON file is created.
TEST_F(AchievementTest, OutOfRangeIdsAreIgnoredWithoutLoading) {
    Tsv("0\tP\t0\tP\n1\tG\t0\tOne\n");
    EXPECT_EQ(Unlock(200), "");
    EXPECT_EQ(Unlock(128), "");
    EXPECT_EQ(Unlock(-1), "");
    EXPECT_EQ(Total(), 0);
    EXPECT_FALSE(Exists(user + "/achievements.json"));
}

TEST_F(AchievementTest, ContainerGivesCountAndIcons) {
    std::vector<std::pair<std::string, std::string>> entries = {{"TROPCONF.SFM", "<xml/>"},
                                                                {"TROP.SFM", "x"}};
    // Only the TROPnnn.PNG entries count as trophies, so 12 of the 15 entries; the SFM files and
    // ICON0.PNG are not counted.
    for (int i = 0; i < 12; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "TROP%03d.PNG", i);
        entries.emplace_back(name, Icon(i));
    }
    entries.emplace_back("ICON0.PNG", "not a trophy");
    WriteFile(game + "/sce_sys/trophy/trophy00.trp", MakeTrp(entries));
    EXPECT_EQ(ReadTrp(-1, nullptr), 12);
    std::vector<std::uint8_t> icon;
    EXPECT_EQ(ReadTrp(4, &icon), 5); // the scan stops at the wanted entry
    EXPECT_EQ(std::string(icon.begin(), icon.end()), Icon(4));
    // An id with no icon scans the whole table and returns the full count with an empty icon.
    EXPECT_EQ(ReadTrp(50, &icon), 12);
    EXPECT_TRUE(icon.empty());

    EXPECT_EQ(
        Register(),
        "Achievements: 12 trophies, 0 unlocked before (no achievements/trophies.tsv: names are "
        "Trophy <id>; tools/kv8_achievements.py)\n");
    EXPECT_EQ(Total(), 12);
    // Without a TSV, id 0 is graded platinum and the other ids get grade 0.
    EXPECT_EQ(Platinum(), 0);
    EXPECT_EQ(Grade(0), 'P');
    Unlock(3);
    ASSERT_EQ(g_toasts.size(), 1u);
    EXPECT_EQ(g_toasts[0].name, "Trophy 3");
    EXPECT_EQ(g_toasts[0].grade, 0);
    // The notice's icon is read from the package.
    EXPECT_EQ(g_toasts[0].icon, Icon(3));
}

TEST_F(AchievementTest, ContainerRejections) {
    EXPECT_EQ(ReadTrp(-1, nullptr), -1); // missing
    WriteFile(game + "/sce_sys/trophy/trophy00.trp", std::string(50, '\0'));
    EXPECT_EQ(ReadTrp(-1, nullptr), -1); // short header
    std::string bad = MakeTrp({{"TROP000.PNG", "x"}});
    bad[0] = 0;
    WriteFile(game + "/sce_sys/trophy/trophy00.trp", bad);
    EXPECT_EQ(ReadTrp(-1, nullptr), -1); // wrong magic
    std::string small = MakeTrp({{"TROP000.PNG", "x"}});
    PutBe(small, 20, 40, 4);
    WriteFile(game + "/sce_sys/trophy/trophy00.trp", small);
    // A bad row size gives 0 trophies instead of the -1 of an unreadable package.
    EXPECT_EQ(ReadTrp(-1, nullptr), 0); // entry size out of range
    // An icon whose size lies beyond the file gives no icon.
    std::string big = MakeTrp({{"TROP000.PNG", "abc"}});
    // 96 + 40 is the size field of the first row; 1000 bytes reaches beyond the file.
    PutBe(big, 96 + 40, 1000, 8);
    WriteFile(game + "/sce_sys/trophy/trophy00.trp", big);
    std::vector<std::uint8_t> icon;
    // The entry still counts, but its icon is not read.
    EXPECT_EQ(ReadTrp(0, &icon), 1);
    EXPECT_TRUE(icon.empty());
}

TEST_F(AchievementTest, EarlierUnlocksAreReadBack) {
    Tsv("0\tP\t0\tP\n1\tG\t0\tOne\n2\tG\t0\tTwo\n");
    WriteFile(user + "/achievements.json",
              "[\n"
              "  {\"id\": 1, \"name\": \"One\", \"unlocked_unix\": 1700000000},\n"
              "  {\"id\": 2, \"name\": \"Two\", \"unlocked_unix\": 0},\n"
              "  {\"id\": 9, \"name\": \"Nine\", \"unlocked_unix\": 1700000500}\n"
              "]\n");
    EXPECT_EQ(Register(), "Achievements: 10 trophies, 2 unlocked before\n");
    EXPECT_EQ(g_json_writes, 0); // the file existed: not rewritten at load
    EXPECT_EQ(UnlockTime(1), 1700000000u);
    EXPECT_EQ(UnlockTime(9), 1700000500u);
    EXPECT_EQ(Total(), 10); // raised by id 9
    Unlock(1);
    // Id 1 is already unlocked from the file, so unlocking it gives no notice.
    EXPECT_TRUE(g_toasts.empty());
    Unlock(2);
    // Rewriting after Unlock(2) keeps the time of id 1 read from the file.
    EXPECT_NE(
        Json().find("\"unlocked_at\": \"2023-11-14T22:13:20Z\", \"unlocked_unix\": 1700000000"),
        std::string::npos)
        << Json();
}

TEST_F(AchievementTest, FailedWritesKeepTheOldFile) {
    Tsv("0\tP\t0\tP\n1\tG\t0\tOne\n2\tG\t0\tTwo\n");
    Register();
    const std::string before = Json();
    ASSERT_FALSE(before.empty());
    g_fail = true;
    g_fail_stage = Kv8Fs::WriteStage::OpenTemp;
    // A failure while opening the temporary file names the `.tmp` path.
    EXPECT_NE(Unlock(1).find("Achievements: cannot write " + user + "/achievements.json.tmp\n"),
              std::string::npos);
    EXPECT_EQ(Json(), before);
    for (auto stage :
         {Kv8Fs::WriteStage::Write, Kv8Fs::WriteStage::Sync, Kv8Fs::WriteStage::Rename}) {
        // Resetting the state makes each stage's Unlock(2) load the unchanged file again and try a
        // new write.
        ResetForTests();
        g_fail_stage = stage;
        // Later stages name the final file, remove the temporary one and leave the old content in
        // place.
        EXPECT_NE(Unlock(2).find("Achievements: cannot replace " + user + "/achievements.json\n"),
                  std::string::npos);
        EXPECT_EQ(Json(), before);
        EXPECT_FALSE(Exists(user + "/achievements.json.tmp"));
    }
    g_fail = false;
    // The file still lacks id 1, so this unlock writes and changes it.
    Unlock(1);
    EXPECT_NE(Json(), before);
}

TEST_F(AchievementTest, TestNotice) {
    Tsv("0\tP\t0\tP\n1\tG\t0\tOne\tDesc\n");
    ::setenv("KV8_ACHIEVEMENT_TEST", "1", 1);
    // Registration with the variable set shows a notice for trophy 1.
    EXPECT_NE(Register().find("Achievements: test notice for 1 (KV8_ACHIEVEMENT_TEST)\n"),
              std::string::npos);
    ::unsetenv("KV8_ACHIEVEMENT_TEST");
    ASSERT_EQ(g_toasts.size(), 1u);
    EXPECT_EQ(g_toasts[0].name, "One");
    EXPECT_EQ(UnlockTime(1), 0u); // shown, not unlocked
}

TEST_F(AchievementTest, FileIsValidJsonForPython) {
    Tsv("0\tP\t0\tPlat \"quoted\"\tback\\slash\n"
        "1\tG\t1\tCtrl\x01name\tcaf\xc3\xa9\n"
        "2\tS\t0\tTwo\n");
    Unlock(1);
    const std::string path = user + "/achievements.json";
    const std::string script = tmp / "check.py";
    WriteFile(
        script,
        "import json, sys\n"
        "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "assert len(d) == 3, d\n"
        "assert d[0]['name'] == 'Plat \"quoted\"', d[0]\n"
        "assert d[0]['description'] == 'back\\\\slash', d[0]\n"
        "assert d[1]['name'] == 'Ctrl\\x01name', d[1]\n"
        "assert d[1]['description'] == 'caf\\u00e9', d[1]\n"
        "assert d[1]['hidden'] is True and d[1]['grade'] == 'gold'\n"
        "assert d[1]['unlocked_unix'] > 0 and d[1]['unlocked_at'].endswith('Z')\n"
        "assert d[2]['unlocked_at'] is None and d[2]['icon'] == 'achievements/TROP002.png'\n");
    const std::string cmd = "python3 " + script + " " + path;
    // Needs python3 on PATH; the exit status is 0 only if the JSON parses and every assertion in
    // the script holds.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << Json();
}

} // namespace
