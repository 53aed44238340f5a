// The mod library: folder rules, mod.json, the user's mods.json and its
// writer, and the scan throttle.
#include <gtest/gtest.h>

#include "launcher/core/json.h"
#include "launcher/core/mods.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using kv8test::ReadFile;
using kv8test::TempDir;
using kv8test::WriteFile;

// Each test gets a fresh temporary folder as its data root, and the one `lib_` is kept across
// every `Scan` within that test. A later scan therefore works on the library the earlier scan left
// behind.
class Mods : public testing::Test {
protected:
    void SetUp() override {
        // With `data` pointing at the temporary folder, `Mods()` and `ModsConfig()` resolve inside
        // it, so each file the tests write lands under that folder.
        paths_.data = dir_.path();
    }
    fs::path Mod(const std::string& id) const {
        return paths_.Mods() / id;
    }
    // The throttle skips a scan that comes within three seconds of the last one. `Scan` pushes
    // `scanned_at` back to -100 first, so every call really rescans: with `now` = 0 the gap is 100
    // seconds.
    void Scan(double now = 0.0) {
        lib_.scanned_at = -100.0;
        kv8l::ScanMods(lib_, paths_, now);
    }
    std::vector<std::string> Ids() const {
        std::vector<std::string> ids;
        for (const auto& m : lib_.mods)
            ids.push_back(m.id);
        return ids;
    }
    // Returns a function-level static, default-built `ModInfo` after recording a failure. A
    // missing id then fails the test, while the checks that follow still read a valid object.
    const kv8l::ModInfo& Find(const std::string& id) const {
        for (const auto& m : lib_.mods) {
            if (m.id == id)
                return m;
        }
        static kv8l::ModInfo none;
        ADD_FAILURE() << "no mod " << id;
        return none;
    }

    TempDir dir_;
    kv8l::Paths paths_;
    kv8l::ModLibrary lib_;
};

// `mods.json` is applied even when there is no mods folder. Only a real JSON `false` switches the
// library off, and text that does not parse leaves `enabled` at its default of true.
TEST_F(Mods, NoFolderGivesAnEmptyLibraryThatStillFollowsModsJson) {
    WriteFile(paths_.ModsConfig(), R"({"enabled": false})");
    Scan();
    EXPECT_TRUE(lib_.mods.empty());
    EXPECT_FALSE(lib_.enabled);
    WriteFile(paths_.ModsConfig(), R"({"enabled": "false"})"); // a string is not a boolean
    Scan();
    EXPECT_TRUE(lib_.enabled);
    WriteFile(paths_.ModsConfig(), "{broken");
    Scan();
    EXPECT_TRUE(lib_.enabled);
}

// The hidden `.git` folder and a plain file are skipped. Without `mods.json`, the remaining
// folders come back in name order.
TEST_F(Mods, FolderOrderUserOrderAndSwitches) {
    for (const char* id : {"b", "A", "c", ".git"})
        WriteFile(Mod(id) / "LINKDATA0/1.bin", "x");
    WriteFile(paths_.Mods() / "plain file", "x");
    Scan();
    EXPECT_EQ(Ids(), (std::vector<std::string>{"A", "b", "c"}));
    // Listed ids come first, in list order. The unknown "x", the second "c" and the number 5 are
    // dropped, and the unlisted A and b follow in folder order. In "disabled", the number 1 is
    // ignored.
    WriteFile(paths_.ModsConfig(), R"({"order": ["c", "x", "c", 5], "disabled": ["A", "b", 1]})");
    Scan();
    EXPECT_EQ(Ids(), (std::vector<std::string>{"c", "A", "b"}));
    EXPECT_TRUE(Find("c").enabled);
    EXPECT_FALSE(Find("A").enabled);
    EXPECT_FALSE(Find("b").enabled);
    WriteFile(paths_.ModsConfig(), R"({"disabled": ["a"]})"); // letter case counts
    Scan();
    // "a" does not match the folder "A", so A stays switched on.
    EXPECT_TRUE(Find("A").enabled);
}

// Only folders named LINKDATA plus digits, sitting directly in the mod folder, are read; the
// folder name's letter case is normalised to upper case. Within them only files whose stem is
// decimal digits within 32 bits and whose extension is `.bin` in any case count. Leading zeros are
// allowed, so 0001.bin is entry 1. Subfolders, a folder named like an entry and any other names
// are passed over in silence.
TEST_F(Mods, EntriesProblemsAndDescription) {
    WriteFile(Mod("m") / "linkdata0/12.bin", "twelve");
    WriteFile(Mod("m") / "LINKDATA0/3.BIN", "333"); // the same archive on a case-blind system
    WriteFile(Mod("m") / "LINKDATA1/0001.bin", "1");
    WriteFile(Mod("m") / "LINKDATA1/5.bin", "");
    WriteFile(Mod("m") / "LINKDATA1/readme.txt", "x");
    WriteFile(Mod("m") / "LINKDATA1/12a.bin", "x");
    WriteFile(Mod("m") / "LINKDATA1/.bin", "x");
    WriteFile(Mod("m") / "LINKDATA1/7.bin.bak", "x");
    WriteFile(Mod("m") / "LINKDATA1/99999999999.bin", "x"); // beyond 32 bits: not an entry
    WriteFile(Mod("m") / "LINKDATA1/deeper/8.bin", "x");
    fs::create_directories(Mod("m") / "LINKDATA1/9.bin");
    WriteFile(Mod("m") / "LINKDATA_0/1.bin", "x");
    WriteFile(Mod("m") / "LINKDATA0a/1.bin", "x");
    WriteFile(Mod("m") / "sub/LINKDATA2/1.bin", "x");
    WriteFile(Mod("m") / "preview.jpg", "j");
    // An empty name falls back to the folder id. Numbers and booleans in text fields become their
    // text ("2", "true"). `env` keeps its file order, giving 1.5 as "1.5" and null as "".
    WriteFile(Mod("m") / "mod.json",
              R"({"name": "", "author": "Ann", "version": 2, "description": true,
                  "requires": {"model_pool": "0x70000,0x20000"},
                  "env": {"VT_SKIP_INTRO": "1", "VT_X": 1.5, "VT_N": null}})");
    Scan();
    const kv8l::ModInfo& m = Find("m");
    // The copy is sorted, so the comparison does not depend on the order in which the file system
    // lists entries.
    std::vector<std::tuple<std::string, int, std::uint64_t>> entries;
    for (const auto& e : m.entries)
        entries.emplace_back(e.folder, e.entry, e.size);
    std::sort(entries.begin(), entries.end()); // 12.bin and 3.BIN sit in two folders here
    EXPECT_EQ(entries, (std::vector<std::tuple<std::string, int, std::uint64_t>>{
                           {"LINKDATA0", 3, 3}, {"LINKDATA0", 12, 6}, {"LINKDATA1", 1, 1}}));
    // The library's own list must already be strictly ascending by folder and then entry number.
    // This also means no folder/entry pair appears twice.
    for (std::size_t i = 1; i < m.entries.size(); ++i) {
        const auto& a = m.entries[i - 1];
        const auto& b = m.entries[i];
        EXPECT_TRUE(a.folder < b.folder || (a.folder == b.folder && a.entry < b.entry));
    }
    // Of all the rejected files, only the empty one is reported as a problem.
    EXPECT_EQ(m.problems, (std::vector<std::string>{"LINKDATA1/5.bin: empty file, ignored"}));
    EXPECT_EQ(m.name, "m");
    EXPECT_EQ(m.author, "Ann");
    EXPECT_EQ(m.version, "2");
    EXPECT_EQ(m.description, "true");
    EXPECT_EQ(m.model_pool, "0x70000,0x20000");
    EXPECT_EQ(m.env, (std::vector<std::pair<std::string, std::string>>{
                         {"VT_SKIP_INTRO", "1"}, {"VT_X", "1.5"}, {"VT_N", ""}}));
    // When `preview.png` and `preview.jpg` both exist, the png is chosen.
    EXPECT_EQ(m.preview, Mod("m") / "preview.jpg");
    EXPECT_EQ(m.dir, Mod("m"));
    WriteFile(Mod("m") / "preview.png", "p");
    Scan();
    EXPECT_EQ(Find("m").preview, Mod("m") / "preview.png");
}

// A `mod.json` that is not an object, and one that fails to parse, each give a "mod.json: "
// problem. A mod without entries gets a second problem. The plain folder LINKDATA is accepted,
// since "seven" reports nothing.
TEST_F(Mods, BadModJsonAndModsWithoutEntries) {
    WriteFile(Mod("list") / "mod.json", "[1, 2]");
    WriteFile(Mod("broken") / "mod.json", "{\"name\": ");
    WriteFile(Mod("seven") / "mod.json", R"({"name": 7})");
    WriteFile(Mod("seven") / "LINKDATA/4.bin", "4");
    Scan();
    EXPECT_EQ(Find("list").problems,
              (std::vector<std::string>{
                  "mod.json: not a JSON object",
                  "replaces no LINKDATA entries (expected LINKDATA<n>/<entry>.bin)"}));
    // The parser's wording for the broken file is not fixed here. Only the prefix, and that some
    // text follows it, are checked.
    ASSERT_EQ(Find("broken").problems.size(), 2u);
    EXPECT_EQ(Find("broken").problems[0].rfind("mod.json: ", 0), 0u);
    EXPECT_GT(Find("broken").problems[0].size(), std::string("mod.json: ").size());
    EXPECT_EQ(Find("seven").name, "7");
    EXPECT_TRUE(Find("seven").problems.empty());
}

// The scan at 10.0 sets the stamp. At 12.9 only 2.9 seconds have passed, so nothing changes. At
// exactly 13.0 the scan runs, so a gap of three seconds is enough.
TEST_F(Mods, ScanIsThrottledToThreeSeconds) {
    WriteFile(Mod("a") / "LINKDATA0/1.bin", "x");
    kv8l::ScanMods(lib_, paths_, 10.0);
    EXPECT_EQ(lib_.mods.size(), 1u);
    WriteFile(Mod("b") / "LINKDATA0/1.bin", "x");
    kv8l::ScanMods(lib_, paths_, 12.9);
    EXPECT_EQ(lib_.mods.size(), 1u);
    kv8l::ScanMods(lib_, paths_, 13.0);
    EXPECT_EQ(lib_.mods.size(), 2u);
    WriteFile(Mod("c") / "LINKDATA0/1.bin", "x");
    lib_.scanned_at = -100.0; // a rescan request
    kv8l::ScanMods(lib_, paths_, 13.1);
    EXPECT_EQ(lib_.mods.size(), 3u);
}

// After the swap the list is c\d, be"ta, alpha, with the last two switched off. The writer keeps
// the list order for both arrays and escapes each quote and backslash. It uses a fixed two-space
// layout with a final newline.
TEST_F(Mods, WriterIsByteExactAndReadsBack) {
    for (const char* id : {"alpha", "be\"ta", "c\\d"})
        WriteFile(Mod(id) / "LINKDATA0/1.bin", "x");
    Scan();
    lib_.enabled = false;
    std::swap(lib_.mods[0], lib_.mods[2]);
    lib_.mods[1].enabled = false;
    lib_.mods[2].enabled = false;
    ASSERT_TRUE(kv8l::SaveModsConfig(lib_, paths_));
    EXPECT_EQ(ReadFile(paths_.ModsConfig()),
              "{\n  \"enabled\": false,\n  \"order\": [\"c\\\\d\", \"be\\\"ta\", \"alpha\"],\n"
              "  \"disabled\": [\"be\\\"ta\", \"alpha\"]\n}\n");
    // Reading the file back restores the order, both switches and the library-wide flag.
    Scan();
    EXPECT_EQ(Ids(), (std::vector<std::string>{"c\\d", "be\"ta", "alpha"}));
    EXPECT_FALSE(lib_.enabled);
    EXPECT_TRUE(lib_.mods[0].enabled);
    EXPECT_FALSE(lib_.mods[2].enabled);
    // The in-game menu's own layout reads the same.
    WriteFile(paths_.ModsConfig(),
              "{\n  \"order\": [\n    \"alpha\",\n    \"c\\\\d\"\n  ],\n  \"disabled\": [\n"
              "    \"alpha\"\n  ],\n  \"enabled\": true\n}\n");
    // Key order and line breaks do not matter. be"ta, which is missing from "order", is put after
    // the listed ids.
    Scan();
    EXPECT_EQ(Ids(), (std::vector<std::string>{"alpha", "c\\d", "be\"ta"}));
    EXPECT_TRUE(lib_.enabled);
    EXPECT_FALSE(lib_.mods[0].enabled);
    lib_.mods.clear();
    lib_.enabled = true;
    // `ModsConfigText` yields the same text without writing a file. Empty lists come out as [].
    EXPECT_EQ(kv8l::ModsConfigText(lib_),
              "{\n  \"enabled\": true,\n  \"order\": [],\n  \"disabled\": []\n}\n");
}

TEST_F(Mods, ANameThatIsNotUtf8IsWrittenEscapedAndReadBack) {
    // The name holds bytes that are not valid UTF-8. The folder is still listed, and the test sees
    // it at the end of the name-ordered list.
    const std::string sjis = "sjis_\x83\x82\x83\x68";
    for (const std::string& id : {std::string("a"), std::string("b"), sjis})
        WriteFile(Mod(id) / "LINKDATA0/1.bin", "x");
    Scan();
    ASSERT_EQ(Ids(), (std::vector<std::string>{"a", "b", sjis}));
    std::swap(lib_.mods[0], lib_.mods[2]);
    lib_.mods[0].enabled = false;
    ASSERT_TRUE(kv8l::SaveModsConfig(lib_, paths_));
    EXPECT_EQ(ReadFile(paths_.ModsConfig()),
              "{\n  \"enabled\": true,\n  \"order\": [\"sjis_\\udc83\\udc82\\udc83h\", \"b\", "
              "\"a\"],\n  \"disabled\": [\"sjis_\\udc83\\udc82\\udc83h\"]\n}\n");
    // Those escapes map back to the same raw bytes, so the folder is matched and no `config_error`
    // is set.
    Scan();
    EXPECT_EQ(Ids(), (std::vector<std::string>{sjis, "b", "a"}));
    EXPECT_FALSE(lib_.mods[0].enabled);
    EXPECT_TRUE(lib_.config_error.empty());
    // A file written before, with the name's raw bytes, still reads.
    WriteFile(paths_.ModsConfig(),
              "{\"order\": [\"b\", \"" + sjis + "\"], \"disabled\": [\"" + sjis + "\"]}");
    // The raw-byte form matches the folder as well. "a", which is not listed, comes last.
    Scan();
    EXPECT_EQ(Ids(), (std::vector<std::string>{"b", sjis, "a"}));
    EXPECT_FALSE(lib_.mods[1].enabled);
}

// A truncated object and a top-level array both set `config_error`. The library then shows the
// defaults, and `SaveModsConfig` fails and leaves the user's text byte for byte as it was.
TEST_F(Mods, AModsJsonThatCannotBeReadIsLeftAsItIs) {
    WriteFile(Mod("a") / "LINKDATA0/1.bin", "x");
    // Each text is copied into a `std::string` so it can be compared with the file's contents
    // afterwards.
    for (const std::string text : {"{\"order\": [\"a\"], \"disabled\": [\"a\"", "[\"a\"]"}) {
        WriteFile(paths_.ModsConfig(), text);
        Scan();
        EXPECT_NE(lib_.config_error.find("mods.json cannot be read ("), std::string::npos) << text;
        EXPECT_TRUE(lib_.mods[0].enabled); // the defaults are shown
        lib_.mods[0].enabled = false;
        EXPECT_FALSE(kv8l::SaveModsConfig(lib_, paths_));
        EXPECT_EQ(ReadFile(paths_.ModsConfig()), text);
    }
    // An empty file holds nothing to keep.
    WriteFile(paths_.ModsConfig(), "");
    // An empty `mods.json` is not an error, and saving over it succeeds.
    Scan();
    EXPECT_TRUE(lib_.config_error.empty());
    EXPECT_TRUE(kv8l::SaveModsConfig(lib_, paths_));
}

// The merged model pool shown on the Mods and Play pages: largest sizes,
// floors 0x69000 and 0x19000, mods switched off add nothing.
TEST(ModsMergedModelPool, Table) {
    struct Case {
        std::vector<std::pair<std::string, bool>> pools; // model_pool, enabled
        std::string merged;
    };
    // Each slot takes the largest value among switched-on mods. The first case gives max(0x70000,
    // 0x50000) and 0x30000. Values below the floors are raised to 0x69000 and 0x19000. A decimal
    // value is read, so 524288 becomes 0x80000. Text that does not parse is raised to the floor,
    // and pools that are empty or absent give "".
    const Case cases[] = {
        {{{"0x70000", true}, {"0x50000,0x30000", true}}, "0x70000,0x30000"},
        {{{"0x1000", true}}, "0x69000"},
        {{{"0x1000,0x10", true}}, "0x69000,0x19000"},
        {{{"0x70000", true}, {"0x90000,0x40000", false}}, "0x70000"},
        {{{"", true}, {"", true}}, ""},
        {{}, ""},
        {{{"524288", true}}, "0x80000"},
        {{{"abc", true}}, "0x69000"},
    };
    for (const Case& c : cases) {
        kv8l::ModLibrary lib;
        for (const auto& [pool, on] : c.pools) {
            kv8l::ModInfo mod;
            mod.model_pool = pool;
            mod.enabled = on;
            lib.mods.push_back(mod);
        }
        // The expected text is streamed so that a failure names the case.
        EXPECT_EQ(kv8l::MergedModelPool(lib), c.merged) << c.merged;
    }
}

} // namespace
