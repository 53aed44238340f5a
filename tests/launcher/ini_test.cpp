/*
 * Tests IniFile, which loads a file into its lines and a key-to-value map, changes keys with Set
 * and writes the lines back through Save or Render, and LauncherSettings, which reads its fields
 * from an IniFile and stores them back into it. Most cases write bytes to a temp file, load, apply
 * sets, save and compare the exact bytes, so trimming, duplicates, line ends and the header rule
 * are pinned byte for byte.
 */
#include <gtest/gtest.h>

#include "launcher/core/ini.h"
#include "test_util.h"

namespace {

using kv8test::TempDir;
namespace fs = std::filesystem;
using Values = std::map<std::string, std::string>;

// Loads `bytes` from disk, applies the sets and saves; checks values and bytes.
struct IniCase {
    const char* what;
    std::string in;
    Values values;                                         // after Load
    std::vector<std::pair<std::string, std::string>> sets; // then Set each
    // Passed to Save; the empty string adds no header.
    std::string header;
    std::string saved; // the file after Save
};

TEST(IniFile, LoadSetSaveTable) {
    // Key and value are split at the first '=' and trimmed of spaces and tabs. The line end drops
    // one CR and value trimming another, so "a=1\r\r\n" loads as 1 yet saves as a=1\r\n. Only a
    // leading '#' makes a comment, so "  # indented=2" and ";a=b" are keys; nothing marks an
    // inline remark, so "2 ; remark" is the value. The last duplicate wins, keys are
    // case-sensitive, and lines without '=' are kept but give no key.
    const IniCase cases[] = {
        {"CR LF lines lose the CR and are saved with LF",
         "a=1\r\nb=2\r\n",
         {{"a", "1"}, {"b", "2"}},
         {},
         "",
         "a=1\nb=2\n"},
        {"last line without LF still counts",
         "a=1\nb=2",
         {{"a", "1"}, {"b", "2"}},
         {},
         "",
         "a=1\nb=2\n"},
        {"only one CR is dropped", "a=1\r\r\n", {{"a", "1"}}, {}, "", "a=1\r\n"},
        {"spaces around key, = and value",
         "  key  =  some value \t\n",
         {{"key", "some value"}},
         {},
         "",
         "  key  =  some value \t\n"},
        {"line beginning with = gives the empty key", "=x\n", {{"", "x"}}, {}, "", "=x\n"},
        {"comments, blanks, headings and junk survive",
         "# c=1\n\n[section]\njunk line\n  # indented=2\n",
         {{"# indented", "2"}},
         {},
         "",
         "# c=1\n\n[section]\njunk line\n  # indented=2\n"},
        {"semicolon line is active", ";a=b\n", {{";a", "b"}}, {}, "", ";a=b\n"},
        {"duplicates: last wins, Set rewrites all",
         "a=1\nx=0\na = 2 ; remark\n",
         {{"a", "2 ; remark"}, {"x", "0"}},
         {{"a", "3"}},
         "",
         "a=3\nx=0\na=3\n"},
        {"Set of a commented-out key appends",
         "#a=1\nb=2",
         {{"b", "2"}},
         {{"a", "5"}},
         "",
         "#a=1\nb=2\na=5\n"},
        {"keys are case-sensitive",
         "Key=1\n",
         {{"Key", "1"}},
         {{"key", "2"}},
         "",
         "Key=1\nkey=2\n"},
        {"Set keeps other lines byte for byte",
         "# top\r\nfoo = bar  \r\n\tweird\tline\r\nn=1\r\n",
         {{"foo", "bar"}, {"n", "1"}},
         {{"n", "2"}},
         "",
         "# top\nfoo = bar  \n\tweird\tline\nn=2\n"},
        {"header above a first line that is not a comment",
         "a=1\n",
         {{"a", "1"}},
         {},
         "# H",
         "# H\na=1\n"},
        {"header above a blank first line", "\na=1\n", {{"a", "1"}}, {}, "# H", "# H\n\na=1\n"},
        {"no header above a comment", "#mine\na=1\n", {{"a", "1"}}, {}, "# H", "#mine\na=1\n"},
        {"empty file gets header and new keys", "", {}, {{"k", "v"}}, "# H", "# H\nk=v\n"},
        {"value with = keeps the rest", "url=a=b=c\n", {{"url", "a=b=c"}}, {}, "", "url=a=b=c\n"},
        {"bytes above 0x7F pass",
         "n\xC3\xA4me=w\xC3\xA9rt\xFF\n",
         {{"n\xC3\xA4me", "w\xC3\xA9rt\xFF"}},
         {},
         "",
         "n\xC3\xA4me=w\xC3\xA9rt\xFF\n"},
    };
    for (const IniCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path file = dir / "x.ini";
        kv8test::WriteFile(file, c.in);
        kv8l::IniFile ini;
        ASSERT_TRUE(ini.Load(file));
        EXPECT_EQ(ini.values, c.values);
        // Set rewrites every line holding the key as a bare key=value, losing spacing and remarks,
        // and appends key=value when no line has it, adding the LF a last line lacked. Untouched
        // lines are written back unchanged apart from CR LF becoming LF.
        for (const auto& [k, v] : c.sets)
            ini.Set(k, v);
        // The header goes on top only when the first line is not a comment: an empty file, a key
        // line or a blank line gets it, "#mine" does not.
        ASSERT_TRUE(ini.Save(c.header));
        EXPECT_EQ(kv8test::ReadFile(file), c.saved);
    }
}

// Loading a missing file fails yet keeps the path, and Save creates the file with its missing
// folder. Saving again with the same header adds nothing, since the file now begins with that
// comment.
TEST(IniFile, HeaderIsAddedOnce) {
    TempDir dir;
    kv8l::IniFile ini;
    EXPECT_FALSE(ini.Load(dir / "new/launcher.ini"));
    EXPECT_EQ(ini.path, dir / "new/launcher.ini");
    ini.Set("a", "1");
    ASSERT_TRUE(ini.Save("# H"));
    kv8l::IniFile again;
    ASSERT_TRUE(again.Load(dir / "new/launcher.ini"));
    ASSERT_TRUE(again.Save("# H"));
    EXPECT_EQ(kv8test::ReadFile(dir / "new/launcher.ini"), "# H\na=1\n");
}

// A failed Load empties what an earlier Load read, so Get falls back to its default instead of
// finding x=1.
TEST(IniFile, FailedLoadEmptiesAndStillSaves) {
    TempDir dir;
    kv8l::IniFile ini;
    kv8test::WriteFile(dir / "a.ini", "x=1\n");
    ASSERT_TRUE(ini.Load(dir / "a.ini"));
    EXPECT_FALSE(ini.Load(dir / "missing.ini"));
    EXPECT_TRUE(ini.lines.empty());
    EXPECT_TRUE(ini.values.empty());
    EXPECT_EQ(ini.Get("x", "def"), "def");
}

// Get is case-sensitive and returns an empty value as "", not the default. GetInt reads a leading
// number after trimming and ignores the rest ("1.9" is 1, "12abc" is 12), takes a leading 0 as
// octal and 0x or 0X as hex ("010" is 8), clamps to the int limits and gives the default for empty
// or non-numeric text.
TEST(IniFile, GetAndGetInt) {
    kv8l::IniFile ini;
    ini.Parse("empty=\nyes=yes\nneg=-5\nfrac=1.9\noct=010\nhex=0x10\nHEX=0X1f\nplus=+7\ntail="
              "12abc\nbig=99999999999\n"
              "small=-99999999999\nspace= 42 \nzero=0\n");
    EXPECT_EQ(ini.Get("empty", "d"), "");
    EXPECT_EQ(ini.Get("absent", "d"), "d");
    EXPECT_EQ(ini.Get("YES", "d"), "d");
    struct Case {
        const char* key;
        int value;
    } cases[] = {{"empty", 77}, {"absent", 77}, {"yes", 77},         {"neg", -5},
                 {"frac", 1},   {"oct", 8},     {"hex", 16},         {"HEX", 31},
                 {"plus", 7},   {"tail", 12},   {"big", 2147483647}, {"small", -2147483647 - 1},
                 {"space", 42}, {"zero", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(ini.GetInt(c.key, 77), c.value) << c.key;
}

// The loaded file was missing, so k=v is the only content. A read-only file makes Save return
// false yet the value stays, and once writing is allowed again the next Save replaces the "old"
// bytes.
TEST(IniFile, SaveFailureKeepsChanges) {
    TempDir dir;
    kv8l::IniFile ini;
    ini.Load(dir / "a.ini");
    ini.Set("k", "v");
    kv8test::WriteFile(dir / "a.ini", "old\n");
    fs::permissions(dir / "a.ini", fs::perms::owner_read, fs::perm_options::replace);
    EXPECT_FALSE(ini.Save(""));
    EXPECT_EQ(ini.Get("k", ""), "v");
    fs::permissions(dir / "a.ini", fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(ini.Save(""));
    EXPECT_EQ(kv8test::ReadFile(dir / "a.ini"), "k=v\n");
}

// Each of the 400000 dropped CRs removes one byte and the LF added to the last 4 MiB line adds one
// back, hence text.size() - 400000 + 1.
TEST(IniFile, LargeFileLoadsInLinearTime) {
    std::string text;
    for (int i = 0; i < 400000; ++i)
        text += "key" + std::to_string(i) + " = value " + std::to_string(i) + "\r\n";
    text += std::string(4 << 20, 'x'); // one 4 MiB line without an equals sign or line feed
    kv8l::IniFile ini;
    ini.Parse(text);
    EXPECT_EQ(ini.lines.size(), 400001u);
    EXPECT_EQ(ini.Get("key399999", ""), "value 399999");
    EXPECT_EQ(ini.Render("").size(), text.size() - 400000 + 1);
}

// Load sets every field, defaults included, so values set beforehand (shader_prebuild false, page
// 5) do not survive an empty file.
TEST(LauncherSettings, DefaultsFromEmptyFile) {
    kv8l::IniFile ini;
    ini.Parse("");
    kv8l::LauncherSettings s;
    s.shader_prebuild = false;
    s.page = 5;
    s.Load(ini);
    EXPECT_EQ(s.game_dir, "");
    EXPECT_EQ(s.physics120, "0");
    EXPECT_TRUE(s.shader_prebuild);
    EXPECT_TRUE(s.frame_stats);
    EXPECT_FALSE(s.close_on_play);
    EXPECT_EQ(s.page, 0);
}

// Store appends the nine keys in a fixed order below kLauncherIniHeader, booleans written as 1 or
// 0.
TEST(LauncherSettings, NewFileHasHeaderAndNineKeys) {
    TempDir dir;
    kv8l::IniFile ini;
    ini.Load(dir / "launcher.ini");
    kv8l::LauncherSettings s;
    s.Load(ini);
    s.game_dir = "/games/KVXX00001";
    s.Store(ini);
    ASSERT_TRUE(ini.Save(kv8l::kLauncherIniHeader));
    EXPECT_EQ(kv8test::ReadFile(dir / "launcher.ini"),
              "# KV8 launcher settings (the game's own are in kv8port.ini)\n"
              "game_dir=/games/"
              "KVXX00001\npython=\ndll_dir=\nextra_env=\nphysics120=0\nshader_prebuild=1\n"
              "frame_stats=1\nclose_on_play=0\npage=0\n");
}

// Store rewrites existing keys in place as bare key=value, so "page = 3 # remark" becomes page=3,
// keeps unknown and comment lines, and appends the keys the file lacked. "yes" is no number and
// reads as the default 0, and the "# mine" first line keeps the header out.
TEST(LauncherSettings, StoreKeepsUserLinesAndRoundTrips) {
    TempDir dir;
    kv8test::WriteFile(
        dir / "launcher.ini",
        "# mine\r\nunknown = keep me\r\npage = 3 # remark\r\nframe_stats=0\r\nphysics120=hz\r\n"
        "close_on_play=yes\r\n");
    kv8l::IniFile ini;
    ASSERT_TRUE(ini.Load(dir / "launcher.ini"));
    kv8l::LauncherSettings s;
    s.Load(ini);
    EXPECT_EQ(s.page, 3);
    EXPECT_FALSE(s.frame_stats);
    EXPECT_EQ(s.physics120, "hz");
    EXPECT_FALSE(s.close_on_play) << "yes reads as the default 0";
    s.close_on_play = true;
    s.Store(ini);
    ASSERT_TRUE(ini.Save(kv8l::kLauncherIniHeader));
    EXPECT_EQ(kv8test::ReadFile(dir / "launcher.ini"),
              "# mine\nunknown = keep me\npage=3\nframe_stats=0\nphysics120=hz\nclose_on_play=1\n"
              "game_dir=\npython=\ndll_dir=\nextra_env=\nshader_prebuild=1\n");
    kv8l::IniFile back;
    ASSERT_TRUE(back.Load(dir / "launcher.ini"));
    kv8l::LauncherSettings t;
    t.Load(back);
    EXPECT_TRUE(t.close_on_play);
    EXPECT_EQ(t.page, 3);
}

} // namespace
