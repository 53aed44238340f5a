/*
 * Checks the param.sfo reader and the game folder check against inputs built here. BuildSfo lays
 * out an image in memory: a 20-byte header, one 16-byte entry per SfoEntry, the NUL-ended keys,
 * then the values, with fields that can be overridden to make malformed files. ParseSfo and
 * ReadSfo results are compared as key-to-text maps. MakeDump writes a game folder on disk from a
 * Dump description, and CheckGame's checks are flattened into Row values so whole tables can be
 * compared in order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "launcher/core/game_check.h"
#include "test_util.h"

namespace {

using kv8test::TempDir;
namespace fs = std::filesystem;

// Builds param.sfo images: entries with their key, format and value bytes;
// offsets can be overridden to make malformed files.
struct SfoEntry {
    std::string key;
    // In the tests below 0x0204 and 0x0004 are read as text and 0x0404 as an integer, while 0x0104
    // is skipped.
    std::uint16_t format = 0x0204;
    std::string value;           // bytes stored in the data table
    // Written as the entry's used length; a used length larger than the stored bytes makes a text
    // value absent.
    std::uint32_t used = ~0u;    // default: value size
    // Only the low 16 bits are written, so 0xFFFF points past the end of a small file.
    std::int64_t keyOffset = -1; // default: computed
    std::int64_t valueOffset = -1;
};

// Little-endian writes into bytes that must already exist, since operator[] does not grow the
// string.
void Put16(std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The overrides replace only the header's count or data table offset; entries, keys and values are
// still written for every element, so the header can disagree with the contents.
std::string BuildSfo(const std::vector<SfoEntry>& entries, std::int64_t countOverride = -1,
                     std::int64_t dataTableOverride = -1) {
    std::string keys, data;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> offsets;
    for (const auto& e : entries) {
        offsets.emplace_back(static_cast<std::uint32_t>(keys.size()),
                             static_cast<std::uint32_t>(data.size()));
        keys += e.key;
        keys += '\0';
        data += e.value;
    }
    // Header plus entry table: five entries put the key table at 20 + 16 * 5 = 100.
    const std::uint32_t keyTable = 20 + 16 * static_cast<std::uint32_t>(entries.size());
    const std::uint32_t dataTable = keyTable + static_cast<std::uint32_t>(keys.size());
    // Header and entries are written into this zero-filled prefix; keys and values are appended
    // after it with no padding.
    std::string b(keyTable, '\0');
    std::memcpy(b.data(), "\0PSF", 4);
    Put32(b, 4, 0x101);
    Put32(b, 8, keyTable);
    Put32(b, 12,
          dataTableOverride >= 0 ? static_cast<std::uint32_t>(dataTableOverride) : dataTable);
    Put32(b, 16,
          countOverride >= 0 ? static_cast<std::uint32_t>(countOverride)
                             : static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const std::size_t at = 20 + 16 * i;
        Put16(b, at, static_cast<std::uint16_t>(e.keyOffset >= 0 ? e.keyOffset : offsets[i].first));
        Put16(b, at + 2, e.format);
        // Offset 4 of an entry holds the used length, offset 8 the stored size and offset 12 the
        // value's place in the data table.
        Put32(b, at + 4, e.used != ~0u ? e.used : static_cast<std::uint32_t>(e.value.size()));
        Put32(b, at + 8, static_cast<std::uint32_t>(e.value.size()));
        Put32(b, at + 12,
              e.valueOffset >= 0 ? static_cast<std::uint32_t>(e.valueOffset) : offsets[i].second);
    }
    return b + keys + data;
}

// Pads to a reserved size with NULs; the parser stops at the first NUL, so only s is read back.
std::string Text(const std::string& s, std::size_t reserved) {
    std::string v = s;
    v.resize(reserved, '\0');
    return v;
}

std::string U32(std::uint32_t v) {
    std::string b(4, '\0');
    Put32(b, 0, v);
    return b;
}

// ATTRIBUTE is the largest 32-bit value, so the parsed text must show it as unsigned.
const std::vector<SfoEntry> kGood = {
    {"APP_VER", 0x0204, Text("01.02", 8)},
    {"ATTRIBUTE", 0x0404, U32(4294967295u)},
    {"TITLE", 0x0204, Text("KV8 TQ Complete Edition", 128)},
    {"TITLE_ID", 0x0204, Text("KVXX00001", 12)},
    {"VERSION", 0x0204, Text("01.00", 8)},
};

using Params = kv8l::SfoParams;

TEST(ParseSfo, WellFormed) {
    const Params p = kv8l::ParseSfo(BuildSfo(kGood));
    EXPECT_EQ(p, Params({{"APP_VER", "01.02"},
                         {"ATTRIBUTE", "4294967295"},
                         {"TITLE", "KV8 TQ Complete Edition"},
                         {"TITLE_ID", "KVXX00001"},
                         {"VERSION", "01.00"}}));
}

TEST(ParseSfo, MalformedTable) {
    const std::string good = BuildSfo(kGood);
    std::string badMagic = good;
    badMagic[1] = 'X';
    // Malformed inputs yield either nothing or only the entries that stay inside the file. A used
    // length of 10 over 3 stored bytes hides A, B's 2 bytes are too short for an integer and read
    // 0, and offsets whose sum with the data table wraps past 32 bits count as outside rather than
    // landing near the start.
    struct Case {
        const char* what;
        std::string bytes;
        Params expected;
    } cases[] = {
        {"empty", "", {}},
        {"19 bytes", good.substr(0, 19), {}},
        {"wrong magic", badMagic, {}},
        {"count 0", BuildSfo(kGood, 0), {}},
        {"header only, count 1", good.substr(0, 20), {}},
        {"cut inside the third entry: two complete entries, their data gone",
         good.substr(0, 20 + 16 * 2 + 10),
         {}},
        {"count 5000 with five entries", BuildSfo(kGood, 5000), {}}, // filled below
        {"text value past the end is absent; integer past the end reads 0",
         BuildSfo({{"A", 0x0204, "abc", 10}, {"C", 0x0004, "xyz"}, {"B", 0x0404, "\x01\x02", ~0u}}),
         {{"B", "0"}, {"C", "xyz"}}},
        {"text format 0x0004 without terminator; NUL cuts a value",
         BuildSfo({{"RAW", 0x0004, "ab"}, {"CUT", 0x0204, std::string("a\0b", 3)}}),
         {{"CUT", "a"}, {"RAW", "ab"}}},
        {"other formats are skipped",
         BuildSfo({{"X", 0x0104, "1234"}, {"Y", 0x0204, "y"}}),
         {{"Y", "y"}}},
        {"key offset outside the file is skipped",
         BuildSfo({{"K", 0x0204, "v", ~0u, 0xFFFF}, {"L", 0x0204, "w"}}),
         {{"L", "w"}}},
        {"later duplicate replaces",
         BuildSfo({{"D", 0x0204, "one"}, {"D", 0x0204, "two"}}),
         {{"D", "two"}}},
        {"value offsets that wrap in 32 bits are outside",
         BuildSfo(
             {{"W", 0x0204, "zz", 0x20, 0, 0xFFFFFFF0}, {"I", 0x0404, "", ~0u, -1, 0xFFFFFFFE}}, -1,
             0x40),
         {{"I", "0"}}},
        {"data table offset that wraps", BuildSfo({{"T", 0x0204, "t"}}, -1, 0xFFFFFFFF), {}},
        {"huge used length", BuildSfo({{"H", 0x0204, "h", 0xFFFFFFFE}}), {}},
    };
    for (Case& c : cases) {
        if (std::string(c.what).find("5000") != std::string::npos) {
            // A count of 5000 must still give what the well-formed file gives, so the expected map
            // is taken from parsing that file.
            c.expected = kv8l::ParseSfo(good);
        }
        EXPECT_EQ(kv8l::ParseSfo(c.bytes), c.expected) << c.what;
    }
}

TEST(ParseSfo, KeyWithoutTerminatorRunsToTheEnd) {
    std::string b = BuildSfo({{"NUM", 0x0404, U32(7)}});
    b.pop_back(); // cut the value: the integer reads 0
    EXPECT_EQ(kv8l::ParseSfo(b), Params({{"NUM", "0"}}));
    // Point the key at the last byte of the file, which is not a NUL.
    std::string c = BuildSfo({{"K", 0x0404, U32(7), ~0u, 0}}) + "Z";
    const std::uint32_t keyTable = 36;
    // The file is 36 header bytes, K and its NUL, four value bytes and Z, 43 in all, so the key
    // offset becomes 43 - 1 - 36 = 6, pointing at Z, which is read up to the end of the file.
    Put16(c, 20, static_cast<std::uint16_t>(c.size() - 1 - keyTable));
    EXPECT_EQ(kv8l::ParseSfo(c), Params({{"Z", "7"}}));
}

// Of 1100 entries only the first 1024, K0 to K1023, are kept.
TEST(ParseSfo, AtMost1024Entries) {
    std::vector<SfoEntry> many;
    for (int i = 0; i < 1100; ++i)
        many.push_back({"K" + std::to_string(i), 0x0404, U32(static_cast<std::uint32_t>(i))});
    const Params p = kv8l::ParseSfo(BuildSfo(many));
    EXPECT_EQ(p.size(), 1024u);
    EXPECT_EQ(p.count("K1023"), 1u);
    EXPECT_EQ(p.count("K1024"), 0u);
}

// A file that cannot be read gives an empty map.
TEST(ReadSfo, MissingFileIsEmpty) {
    EXPECT_TRUE(kv8l::ReadSfo("/no/such/param.sfo").empty());
}

// --- CheckGame -------------------------------------------------------------------------------

struct Dump {
    // The defaults describe a complete dump; each case switches off one part.
    bool eboot = true, movie = true, module = true;
    std::string sfo = BuildSfo(kGood);
    bool writeSfo = true;
    std::vector<std::string> skip; // archive files to leave out
};

void MakeDump(const fs::path& root, const Dump& d) {
    fs::create_directories(root);
    // 1600 bytes, which the eboot row shows as 2 KB.
    if (d.eboot)
        kv8test::WriteFile(root / "eboot.bin", std::string(1600, 'e'));
    if (d.writeSfo)
        kv8test::WriteFile(root / "sce_sys/param.sfo", d.sfo);
    int i = 0;
    for (const char* name : {"LINKDATA", "LINKDATA1", "LINKDATA2", "LINKDATA3"}) {
        for (const char* ext : {".IDX", ".BIN"}) {
            const std::string file = std::string(name) + ext;
            if (std::find(d.skip.begin(), d.skip.end(), file) != d.skip.end())
                continue;
            // Each BIN gets one more MiB than the BIN written before it, and each IDX 100 bytes;
            // all four pairs give 1 + 2 + 3 + 4 = 10 MiB of BIN data, and the archives row reports
            // 10.0 MB.
            kv8test::WriteFile(root / file,
                               std::string(ext[1] == 'B' ? 1024u * 1024u * (++i) : 100u, 'x'));
        }
    }
    if (d.module)
        fs::create_directories(root / "sce_module");
    if (d.movie)
        fs::create_directories(root / "movie");
}

// A plain copy of one check so gtest can compare whole tables with operator== and print a mismatch
// with PrintTo.
struct Row {
    std::string name, detail;
    bool ok, optional;
};

std::vector<Row> Rows(const kv8l::GameInfo& g) {
    std::vector<Row> rows;
    for (const auto& c : g.checks)
        rows.push_back({c.name, c.detail, c.ok, c.optional});
    return rows;
}

bool operator==(const Row& a, const Row& b) {
    return a.name == b.name && a.detail == b.detail && a.ok == b.ok && a.optional == b.optional;
}
void PrintTo(const Row& r, std::ostream* os) {
    *os << "{" << r.name << " | " << r.detail << " | ok=" << r.ok << " opt=" << r.optional << "}";
}

// Rows expected for the dump built by Dump{}; kMovies is the only optional one.
const Row kEboot{"eboot.bin", "2 KB", true, false};
// The detail is the title, two spaces and APP_VER in parentheses.
const Row kTitle{"Title KVXX00001", "KV8 TQ Complete Edition  (version 01.02)", true, false};
const Row kArchives{"Game archives (LINKDATA)", "4 archives, 10.0 MB", true, false};
const Row kModule{"sce_module", "", true, false};
const Row kMovies{"Movies", "", true, true};

// An empty path reports not chosen, and a missing path or a regular file reports not found, each
// as the only row with ready false.
TEST(CheckGame, FolderNotChosenOrNotFound) {
    TempDir dir;
    kv8l::GameInfo g = kv8l::CheckGame({});
    EXPECT_EQ(Rows(g), std::vector<Row>({{"Game folder", "not chosen", false, false}}));
    EXPECT_FALSE(g.ready);
    EXPECT_EQ(g.title + g.version + g.titleId, "");
    g = kv8l::CheckGame(dir / "missing");
    EXPECT_EQ(Rows(g), std::vector<Row>({{"Game folder", "not found", false, false}}));
    kv8test::WriteFile(dir / "file", "x");
    g = kv8l::CheckGame(dir / "file");
    EXPECT_EQ(Rows(g), std::vector<Row>({{"Game folder", "not found", false, false}}));
    EXPECT_FALSE(g.ready);
}

// Each case builds a fresh folder named KVXX00001 and expects rows in the order eboot.bin, title,
// archives, sce_module, movies. ready is false whenever a non-optional row fails, while a missing
// movie folder leaves it true. The title id must match exactly, letter case included; APP_VER is
// used before VERSION; a param.sfo without a usable entry reads as missing; an archive pair with
// either file absent is listed by its base name.
TEST(CheckGame, RowTable) {
    // Takes the entries by value so each case can pass a braced list.
    auto sfoWith = [](std::vector<SfoEntry> entries) { return BuildSfo(entries); };
    struct Case {
        const char* what;
        Dump dump;
        std::vector<Row> rows;
        bool ready;
    } cases[] = {
        {"complete dump", Dump{}, {kEboot, kTitle, kArchives, kModule, kMovies}, true},
        {"no movie folder: a warning only",
         Dump{.movie = false},
         {kEboot, kTitle, kArchives, kModule, {"Movies", "missing (cutscene movies)", false, true}},
         true},
        {"no eboot.bin",
         Dump{.eboot = false},
         {{"eboot.bin", "missing (a decrypted dump is needed)", false, false},
          kTitle,
          kArchives,
          kModule,
          kMovies},
         false},
        {"no sce_module",
         Dump{.module = false},
         {kEboot, kTitle, kArchives, {"sce_module", "", false, false}, kMovies},
         false},
        {"another title",
         Dump{.sfo = sfoWith({{"TITLE", 0x0204, "Other"}, {"TITLE_ID", 0x0204, "KVXX00002"}})},
         {kEboot,
          {"Title KVXX00002", "the port is made for KVXX00001 (KV8 TQ Complete Edition)", false,
           false},
          kArchives,
          kModule,
          kMovies},
         false},
        {"no title id",
         Dump{.sfo = sfoWith({{"TITLE", 0x0204, "Other"}})},
         {kEboot,
          {"Title ?", "the port is made for KVXX00001 (KV8 TQ Complete Edition)", false, false},
          kArchives,
          kModule,
          kMovies},
         false},
        {"title id in other letter case",
         Dump{.sfo = sfoWith({{"TITLE_ID", 0x0204, "kvxx00001"}})},
         {kEboot,
          {"Title kvxx00001", "the port is made for KVXX00001 (KV8 TQ Complete Edition)", false,
           false},
          kArchives,
          kModule,
          kMovies},
         false},
        {"no TITLE: the detail begins with two spaces",
         Dump{.sfo = sfoWith({{"APP_VER", 0x0204, "01.05"}, {"TITLE_ID", 0x0204, "KVXX00001"}})},
         {kEboot,
          {"Title KVXX00001", "  (version 01.05)", true, false},
          kArchives,
          kModule,
          kMovies},
         true},
        {"VERSION when APP_VER is absent",
         Dump{.sfo = sfoWith({{"TITLE", 0x0204, "T"},
                              {"TITLE_ID", 0x0204, "KVXX00001"},
                              {"VERSION", 0x0204, "02.00"}})},
         {kEboot,
          {"Title KVXX00001", "T  (version 02.00)", true, false},
          kArchives,
          kModule,
          kMovies},
         true},
        {"no version at all",
         Dump{.sfo = sfoWith({{"TITLE", 0x0204, "T"}, {"TITLE_ID", 0x0204, "KVXX00001"}})},
         {kEboot, {"Title KVXX00001", "T", true, false}, kArchives, kModule, kMovies},
         true},
        {"param.sfo missing",
         Dump{.writeSfo = false},
         {kEboot,
          {"sce_sys/param.sfo", "missing or unreadable", false, false},
          kArchives,
          kModule,
          kMovies},
         false},
        {"param.sfo of 19 bytes",
         Dump{.sfo = BuildSfo(kGood).substr(0, 19)},
         {kEboot,
          {"sce_sys/param.sfo", "missing or unreadable", false, false},
          kArchives,
          kModule,
          kMovies},
         false},
        {"param.sfo without a usable entry",
         Dump{.sfo = sfoWith({{"X", 0x0104, "1"}})},
         {kEboot,
          {"sce_sys/param.sfo", "missing or unreadable", false, false},
          kArchives,
          kModule,
          kMovies},
         false},
        {"LINKDATA2.BIN missing",
         Dump{.skip = {"LINKDATA2.BIN"}},
         {kEboot,
          kTitle,
          {"Game archives (LINKDATA)", "missing: LINKDATA2", false, false},
          kModule,
          kMovies},
         false},
        {"two pairs incomplete",
         Dump{.skip = {"LINKDATA1.IDX", "LINKDATA3.BIN", "LINKDATA3.IDX"}},
         {kEboot,
          kTitle,
          {"Game archives (LINKDATA)", "missing: LINKDATA1, LINKDATA3", false, false},
          kModule,
          kMovies},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        MakeDump(dir / "KVXX00001", c.dump);
        const kv8l::GameInfo g = kv8l::CheckGame(dir / "KVXX00001");
        EXPECT_EQ(Rows(g), c.rows);
        EXPECT_EQ(g.ready, c.ready);
    }
}

// Title, version and id are filled from param.sfo even when the id is not the expected one, and
// APP_VER 09.99 is chosen over VERSION 01.00.
TEST(CheckGame, InfoFieldsAreFilledWhateverTheTitle) {
    TempDir dir;
    MakeDump(dir.path(), Dump{.sfo = BuildSfo({{"APP_VER", 0x0204, "09.99"},
                                               {"TITLE", 0x0204, "Other region"},
                                               {"TITLE_ID", 0x0204, "KVYY00001"},
                                               {"VERSION", 0x0204, "01.00"}})});
    const kv8l::GameInfo g = kv8l::CheckGame(dir.path());
    EXPECT_EQ(g.title, "Other region");
    EXPECT_EQ(g.version, "09.99");
    EXPECT_EQ(g.titleId, "KVYY00001");
    EXPECT_FALSE(g.ready);
}

// A LINKDATA.BIN that is a folder counts as missing, while a LINKDATA1.BIN symlink to a 2 MiB file
// elsewhere counts as present, so only LINKDATA is listed in the archives row, the third.
TEST(CheckGame, ArchiveThatIsAFolderCountsAsMissingAndLinksAreFollowed) {
    TempDir dir;
    MakeDump(dir / "game", Dump{.skip = {"LINKDATA.BIN", "LINKDATA1.BIN"}});
    fs::create_directories(dir / "game/LINKDATA.BIN");
    kv8test::WriteFile(dir / "elsewhere/LINKDATA1.BIN", std::string(2u << 20, 'x'));
    fs::create_symlink(dir / "elsewhere/LINKDATA1.BIN", dir / "game/LINKDATA1.BIN");
    const kv8l::GameInfo g = kv8l::CheckGame(dir / "game");
    ASSERT_EQ(g.checks.size(), 5u);
    EXPECT_EQ(g.checks[2].detail, "missing: LINKDATA");
}

// Records every path with its modification time, removes write permission from every entry, and
// expects CheckGame still to report ready with nothing changed.
TEST(CheckGame, NeverWritesToTheGameFolder) {
    TempDir dir;
    MakeDump(dir / "game", Dump{});
    auto snapshot = [&]() {
        std::vector<std::pair<std::string, std::int64_t>> s;
        for (const auto& e : fs::recursive_directory_iterator(dir / "game")) {
            s.emplace_back(e.path().string(), e.last_write_time().time_since_epoch().count());
        }
        // Sorted so the comparison does not depend on directory iteration order.
        std::sort(s.begin(), s.end());
        return s;
    };
    const auto before = snapshot();
    // Read-only everywhere: the check still gives its full answer.
    for (const auto& e : fs::recursive_directory_iterator(dir / "game")) {
        fs::permissions(e.path(),
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }
    const kv8l::GameInfo g = kv8l::CheckGame(dir / "game");
    EXPECT_TRUE(g.ready);
    EXPECT_EQ(snapshot(), before);
}

} // namespace

namespace {

// A param.sfo made by Python's struct module (tests/data/launcher/param.sfo).
TEST(ReadSfo, FileBuiltByAnIndependentWriter) {
    // This file's ATTRIBUTE is 4, unlike the largest value used by kGood.
    EXPECT_EQ(kv8l::ReadSfo(kv8test::DataDir() / "param.sfo"),
              kv8l::SfoParams({{"APP_VER", "01.02"},
                               {"ATTRIBUTE", "4"},
                               {"TITLE", "KV8 TQ Complete Edition"},
                               {"TITLE_ID", "KVXX00001"},
                               {"VERSION", "01.00"}}));
}

} // namespace
