// The shader recipe prebuild: the zip reader against Info-ZIP and Python archives, the recipe
// hash against Python's zipfile, the packed game shaders, the thread-count switch and key-entry
// names; then on lavapipe a recipe recorded by one start is prepared by the next (once), its
// counters, the SPIR-V size limit, hostile entry names, and a translation that kills the process
// on entry 17 (a separate start) which the following start marks bad.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <zlib.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/path_util.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/pipeline_rig.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/stub_recompiler.h"
#include "video_core/renderer_vulkan/vk_blob_store.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/vk_shader_recipe.h"
#include "video_core/renderer_vulkan/vk_zip_archive.h"

namespace {

namespace fs = std::filesystem;
using namespace PipelineTest;
using Vulkan::PermutationHash;
using Vulkan::RecipeCounters;
using Vulkan::ZipArchive;
namespace Reg = AmdGpu::Reg;

// Distinct guest program hashes that the stub shaders, the packed file and the record file names
// are keyed by; the tests only need them to differ from each other.
constexpr u64 kVs = 0x7A00000000000001ull;
constexpr u64 kPs = 0x7B00000000000002ull;
// Compute shader i gets hash kCsBase + i through Cs, so Cs(16) is kCsBase + 16 and twenty computes
// use twenty neighbouring hashes.
constexpr u64 kCsBase = 0x7C00000000000100ull;
// kGs + 1 and kCopy + 1 are also used as hashes: a second geometry shader, and a copy shader that
// the packed file does not hold.
constexpr u64 kGs = 0x7D00000000000004ull;
constexpr u64 kCopy = 0x7E00000000000005ull;
constexpr u64 kTess = 0x7F00000000000006ull;

u64 Cs(u32 i) {
    return kCsBase + i;
}

// Both the cache folder and the work folder live under this directory; RunDyingStart hands it to
// the child process so that both processes use the same cache folder.
fs::path UserDir() {
    return Common::FS::GetUserPath(Common::FS::PathType::UserDir);
}

// The tests read, delete and plant files here (records, recipe.done, recipe.attempt, recipe.bad),
// so it must be the folder the pipeline cache writes to.
fs::path CacheFolder() {
    return Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / "KVXX00001-hair";
}

/// Scratch files of the tests, outside the cache folder.
fs::path Work() {
    // Created on every call because RecipeTest::SetUp removes the whole work folder before each
    // test.
    const fs::path dir = UserDir() / "recipe-work";
    fs::create_directories(dir);
    return dir;
}

// A failed read is reported as a test failure but still returns an empty vector, so the caller
// goes on and its own checks fail.
std::vector<u8> ReadFile(const fs::path& path) {
    auto bytes = Storage::ReadWhole(path);
    EXPECT_TRUE(bytes.has_value()) << path;
    return bytes.value_or(std::vector<u8>{});
}

// Truncating means a shorter rewrite of the same path leaves no tail of the older, longer file;
// write errors are not checked here.
void WriteFile(const fs::path& path, std::span<const u8> bytes) {
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as an empty string, so comparisons against marker files fail as a plain
// mismatch.
std::string ReadText(const fs::path& path) {
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/// Runs a shell command; its standard output.
std::string Shell(const std::string& command) {
    // Reads the command's output in 512-byte chunks until end of file; a nonzero exit status, or a
    // pipe that could not be opened (compared as -1), fails the test.
    std::FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    std::string out;
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        out += buffer;
    }
    EXPECT_EQ(pipe != nullptr ? pclose(pipe) : -1, 0) << command;
    return out;
}

std::string Tool(const std::string& args) {
    // KV8_PYTHON and KV8_PIPELINE_TEST_DIR are macros supplied to the build; the tool's standard
    // output is returned, which the hash comparisons rely on.
    return Shell(fmt::format("{} {}/recipe_tool.py {}", KV8_PYTHON, KV8_PIPELINE_TEST_DIR, args));
}

/// An archive made by recipe_tool.py from (entry name, file) pairs in order.
fs::path MakeZip(const std::string& name,
                 const std::vector<std::pair<std::string, fs::path>>& entries, bool deflate = true,
                 bool zip64 = false) {
    // The archive mode argument is zip64 when asked, else deflate or store, so zip64 takes
    // precedence over the deflate flag.
    const fs::path path = Work() / name;
    std::string args =
        fmt::format("make {} {}", path.string(), zip64 ? "zip64" : (deflate ? "deflate" : "store"));
    for (const auto& [entry, file] : entries) {
        // Each pair is passed single-quoted so that names such as "../../x.key" reach the tool as
        // one argument without shell expansion.
        args += fmt::format(" '{}={}'", entry, file.string());
    }
    Tool(args);
    return path;
}

// ---- The zip reader ----------------------------------------------------------------------------

/// Files of several kinds: random bytes, repetitive text, an empty file.
std::vector<std::pair<std::string, std::vector<u8>>> SampleFiles() {
    // The fixed seed gives the same random bytes on every run, so a failure repeats.
    std::mt19937 rng{7};
    std::vector<u8> random(10000);
    for (u8& b : random) {
        b = static_cast<u8>(rng());
    }
    std::string text;
    // Lines repeat with a period of 37, which makes the text compress well; ExpectSameEntries
    // relies on that when it demands a deflated size under a quarter of the original.
    for (int i = 0; i < 2000; ++i) {
        text += fmt::format("line {} of a repetitive text\n", i % 37);
    }
    // The order matters to callers: index 0 is the random bytes, index 1 the text, index 2 the
    // empty file.
    return {{"random.bin", random}, {"text.txt", {text.begin(), text.end()}}, {"empty", {}}};
}

void ExpectSameEntries(const fs::path& zip_path,
                       const std::vector<std::pair<std::string, std::vector<u8>>>& files,
                       bool expect_deflate) {
    // Checks the archive entry by entry in index order against files: name, size, and for a
    // deflated text.txt method 8 with strong compression; then each extraction must equal the
    // source bytes.
    auto archive = ZipArchive::Open(ReadFile(zip_path));
    ASSERT_TRUE(archive.has_value()) << zip_path;
    ASSERT_EQ(archive->NumEntries(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ZipArchive::Entry& entry = archive->GetEntry(i);
        EXPECT_EQ(entry.name, files[i].first);
        EXPECT_EQ(entry.size, files[i].second.size());
        if (expect_deflate && files[i].first == "text.txt") {
            EXPECT_EQ(entry.method, 8);
            EXPECT_LT(entry.compressed_size, entry.size / 4);
        }
        const auto bytes = archive->Extract(i);
        ASSERT_TRUE(bytes.has_value()) << files[i].first;
        EXPECT_EQ(*bytes, files[i].second) << files[i].first;
    }
}

// Info-ZIP adds the files in the order given on the command line, which is SampleFiles' order, so
// entry i matches files[i]; -0 stores and -9 deflates.
TEST(Zip, InfoZipStoredAndDeflatedArchives) {
    const auto files = SampleFiles();
    const fs::path dir = Work() / "infozip";
    // Starting from an empty folder keeps zip from updating an archive left by an earlier run.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string names;
    for (const auto& [name, bytes] : files) {
        WriteFile(dir / name, bytes);
        names += " " + name;
    }
    Shell(fmt::format("cd {} && zip -q -X -0 stored.zip{} && zip -q -X -9 deflated.zip{}",
                      dir.string(), names, names));
    ExpectSameEntries(dir / "stored.zip", files, false);
    ExpectSameEntries(dir / "deflated.zip", files, true);
    // Info-ZIP writing to a pipe uses data descriptors and ZIP64 fields.
    Shell(fmt::format("cd {} && cat text.txt | zip -q -X - - > piped.zip", dir.string()));
    auto piped = ZipArchive::Open(ReadFile(dir / "piped.zip"));
    ASSERT_TRUE(piped.has_value());
    ASSERT_EQ(piped->NumEntries(), 1u);
    // An entry read from standard input gets the name "-", the only entry of the piped archive.
    EXPECT_EQ(piped->GetEntry(0).name, "-");
    const auto piped_bytes = piped->Extract(0);
    ASSERT_TRUE(piped_bytes.has_value());
    // files[1] is text.txt, the bytes fed through the pipe.
    EXPECT_EQ(*piped_bytes, files[1].second);
}

TEST(Zip, PythonArchivesInIndexOrderAndTheRecipeHash) {
    const auto files = SampleFiles();
    std::vector<std::pair<std::string, fs::path>> entries;
    for (const auto& [name, bytes] : files) {
        WriteFile(Work() / name, bytes);
    }
    // The index order is the order of the central directory, not of names.
    entries = {{"z_last_name_first.bin", Work() / "random.bin"},
               {"text.txt", Work() / "text.txt"},
               {"a/empty", Work() / "empty"}};
    // The same three entries are checked in a stored and in a deflated archive.
    for (const bool deflate : {false, true}) {
        const fs::path zip = MakeZip(deflate ? "py_deflate.zip" : "py_store.zip", entries, deflate);
        auto archive = ZipArchive::Open(ReadFile(zip));
        ASSERT_TRUE(archive.has_value());
        ASSERT_EQ(archive->NumEntries(), 3u);
        // The names are not sorted by the reader: the entry named z_... stays first and a/empty
        // stays last because that is their directory order.
        EXPECT_EQ(archive->GetEntry(0).name, "z_last_name_first.bin");
        EXPECT_EQ(archive->GetEntry(2).name, "a/empty");
        EXPECT_EQ(*archive->Extract(0), files[0].second);
        EXPECT_EQ(*archive->Extract(1), files[1].second);
        // An empty entry, deflated into an empty final block in the deflated archive.
        EXPECT_EQ(archive->GetEntry(2).method, deflate ? 8 : 0);
        const auto empty = archive->Extract(2);
        ASSERT_TRUE(empty.has_value());
        EXPECT_TRUE(empty->empty());
        // The archive is hashed with three sets of versions, from small numbers to values with
        // high bits set in every word, and each result must equal Python's output exactly.
        for (const auto& versions : std::vector<std::array<u32, 3>>{
                 {6, 10, 7}, {1006, 1010, 1007}, {0x12340006, 0x5678000A, 0x9ABC0007}}) {
            const std::string python = Tool(fmt::format("hash {} {} {} {}", zip.string(),
                                                        versions[0], versions[1], versions[2]));
            // Formatted as 16 zero-padded hex digits and a newline, which is the text the tool
            // prints and Tool captures.
            EXPECT_EQ(fmt::format("{:016x}\n", Vulkan::RecipeHash(*archive, versions[0],
                                                                  versions[1], versions[2])),
                      python);
        }
    }
}

TEST(Zip, Zip64FieldsAndEndRecord) {
    const auto files = SampleFiles();
    std::vector<std::pair<std::string, fs::path>> entries;
    for (const auto& [name, bytes] : files) {
        WriteFile(Work() / name, bytes);
        entries.emplace_back(name, Work() / name);
    }
    // zip64 is true, so the tool writes ZIP64 fields; the entries must still read back the same.
    const fs::path zip = MakeZip("zip64.zip", entries, true, true);
    ExpectSameEntries(zip, files, true);
    // The same archive whose end record defers its counts to the ZIP64 end record.
    std::vector<u8> bytes = ReadFile(zip);
    // 22 bytes is the size of the end of central directory record without a comment, so with no
    // comment the record starts 22 bytes before the end.
    ASSERT_GE(bytes.size(), 22u);
    const std::size_t end = bytes.size() - 22;
    // Bytes 0 and 3 of the end record's signature (0x50 ... 0x06) confirm the offset really points
    // at it.
    ASSERT_EQ(bytes[end], 0x50);
    ASSERT_EQ(bytes[end + 3], 0x06);
    // Offsets 8 to 11 hold the entry counts on this disk and in total, offsets 12 to 19 the
    // directory size and offset; all-ones values tell a reader to take them from the ZIP64 end
    // record.
    std::memset(bytes.data() + end + 8, 0xFF, 4);  // entry counts
    std::memset(bytes.data() + end + 12, 0xFF, 8); // directory size and offset
    WriteFile(Work() / "deferred.zip", bytes);
    ExpectSameEntries(Work() / "deferred.zip", files, true);
    // Without the ZIP64 end record those values cannot be read.
    std::vector<u8> broken = bytes;
    // The 20-byte ZIP64 locator sits directly before the end record; breaking its signature leaves
    // no way to reach the deferred counts and offsets, so opening must fail.
    broken[end - 20] ^= 0xFF; // the locator's signature
    EXPECT_FALSE(ZipArchive::Open(broken).has_value());
}

TEST(Zip, DamagedArchivesAreRefusedWithoutStopping) {
    const auto files = SampleFiles();
    WriteFile(Work() / "text.txt", files[1].second);
    WriteFile(Work() / "random.bin", files[0].second);
    const fs::path zip = MakeZip("damaged_src.zip", {{"text.txt", Work() / "text.txt"},
                                                     {"random.bin", Work() / "random.bin"}});
    const std::vector<u8> good = ReadFile(zip);
    // Every cut: either no archive, or entries that extract exactly or not at all.
    for (std::size_t n = 0; n < good.size(); n += (n < 64 || good.size() - n < 256) ? 1 : 97) {
        auto archive = ZipArchive::Open({good.begin(), good.begin() + n});
        if (archive) {
            for (std::size_t i = 0; i < archive->NumEntries(); ++i) {
                const auto bytes = archive->Extract(i);
                if (bytes) {
                    // Entry 0 is text.txt (files[1]) and entry 1 is random.bin (files[0]), hence
                    // the swapped index.
                    EXPECT_EQ(*bytes, files[i == 0 ? 1 : 0].second);
                }
            }
        }
    }
    // Flipped bytes anywhere: what extracts has its CRC-32.
    std::mt19937 rng{11};
    // 3000 rounds of one flipped bit each; an archive that still opens may list entries, but
    // whatever extracts must carry the CRC-32 its directory records, computed here with zlib.
    for (int round = 0; round < 3000; ++round) {
        std::vector<u8> bytes = good;
        bytes[rng() % bytes.size()] ^= static_cast<u8>(1u << (rng() % 8));
        auto archive = ZipArchive::Open(std::move(bytes));
        if (!archive) {
            continue;
        }
        for (std::size_t i = 0; i < archive->NumEntries(); ++i) {
            const auto out = archive->Extract(i);
            if (out) {
                EXPECT_EQ(static_cast<u32>(crc32(0, out->data(), static_cast<uInt>(out->size()))),
                          archive->GetEntry(i).crc32);
            }
        }
    }
    // A flipped byte inside the deflated text fails its CRC-32 or its stream.
    auto archive = ZipArchive::Open(good);
    ASSERT_TRUE(archive.has_value());
    std::vector<u8> flipped = good;
    // 30 is the fixed size of a local file header and 8 the length of "text.txt", so for entry 0
    // at offset 0 with no extra field this lands in the middle of its compressed data.
    flipped[30 + 8 + archive->GetEntry(0).compressed_size / 2] ^= 0x10;
    // Only entry data changed, so the archive still opens; extracting that entry must fail.
    EXPECT_FALSE(ZipArchive::Open(flipped)->Extract(0).has_value());
    // An entry larger than the bound is not extracted.
    EXPECT_FALSE(archive->Extract(0, archive->GetEntry(0).size - 1).has_value());
    EXPECT_TRUE(archive->Extract(0, archive->GetEntry(0).size).has_value());
    // The archive has only two entries, so index 2 is out of range and yields nothing.
    EXPECT_FALSE(archive->Extract(2).has_value());
    // Not a zip archive at all.
    EXPECT_FALSE(ZipArchive::Open(std::vector<u8>(100, 'x')).has_value());
    // Neither 100 bytes of text nor empty input is accepted as an archive.
    EXPECT_FALSE(ZipArchive::Open({}).has_value());
}

// ---- Parts -------------------------------------------------------------------------------------

struct PackEntry {
    // One program for PackBytes; kind 0 is a program, GcnPack::CopyShaderKind a copy shader, and
    // LoadRules also uses 5 and 6.
    u64 hash;
    std::vector<u32> code;
    u32 kind = 0;
};

// Layout: a 16-byte header (8-byte signature, u32 count, 4 zero bytes), one 24-byte FileEntry per
// entry, then the code words; with 4 entries the table ends and the first code starts at 112.
std::vector<u8> PackBytes(const std::vector<PackEntry>& entries) {
    std::vector<u8> bytes(16 + 24 * entries.size());
    std::memcpy(bytes.data(), "GMGCN002", 8);
    const u32 count = static_cast<u32>(entries.size());
    std::memcpy(bytes.data() + 8, &count, 4);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The entry's offset is the vector's size before its code is appended, so each entry
        // points at its own words; the size is in bytes, four per word.
        Vulkan::GcnPack::FileEntry entry{entries[i].hash, static_cast<u32>(bytes.size()),
                                         static_cast<u32>(entries[i].code.size() * 4),
                                         entries[i].kind, 0};
        // Each FileEntry is copied into its 24-byte slot in the table.
        std::memcpy(bytes.data() + 16 + 24 * i, &entry, sizeof(entry));
        const auto* code = reinterpret_cast<const u8*>(entries[i].code.data());
        bytes.insert(bytes.end(), code, code + entries[i].code.size() * 4);
    }
    return bytes;
}

void PatchEntry(std::vector<u8>& bytes, std::size_t index, u32 offset, u32 size) {
    // In a 24-byte entry the u64 hash comes first, so the offset is at +8 and the size at +12.
    std::memcpy(bytes.data() + 16 + 24 * index + 8, &offset, 4);
    std::memcpy(bytes.data() + 16 + 24 * index + 12, &size, 4);
}

TEST(GcnPackTable, LoadRules) {
    Vulkan::GcnPack pack;
    // A pack with a header and zero entries parses and holds no programs.
    EXPECT_TRUE(pack.Parse(PackBytes({})));
    EXPECT_TRUE(pack.programs.empty());
    std::vector<u8> fifteen = PackBytes({});
    // 15 bytes is one short of the header.
    fifteen.resize(15);
    EXPECT_FALSE(pack.Parse(fifteen));
    std::vector<u8> signature = PackBytes({});
    // Changing one character of the signature makes the file unreadable.
    signature[7] = '1';
    EXPECT_FALSE(pack.Parse(signature));

    const std::vector<PackEntry> entries{
        {1, {10, 11, 12}}, {2, {20}, 6}, {1, {99}}, {3, {30, 31}, 5}};
    const std::vector<u8> good = PackBytes(entries);
    ASSERT_TRUE(pack.Parse(good));
    ASSERT_EQ(pack.programs.size(), 2u);
    ASSERT_EQ(pack.copy_shaders.size(), 1u);
    // The first entry of a hash stays; kind 6 is a copy shader, other kinds are programs.
    EXPECT_EQ(std::vector<u32>(pack.programs.at(1).begin(), pack.programs.at(1).end()),
              (std::vector<u32>{10, 11, 12}));
    EXPECT_EQ(pack.copy_shaders.at(2)[0], 20u);
    EXPECT_EQ(pack.programs.at(3).size(), 2u);

    // The entry table must fit.
    std::vector<u8> short_table(good.begin(), good.begin() + 16 + 24 * 4 - 1);
    EXPECT_FALSE(pack.Parse(short_table));
    // Offsets and sizes.
    const u32 base = 16 + 24 * 4;
    std::vector<u8> bad = good;
    // An offset of 2 points into the header.
    PatchEntry(bad, 0, 2, 4);
    EXPECT_FALSE(pack.Parse(bad));
    bad = good;
    // A size of 0 is refused.
    PatchEntry(bad, 1, base, 0);
    EXPECT_FALSE(pack.Parse(bad));
    bad = good;
    // A size of 6 is not a whole number of words.
    PatchEntry(bad, 1, base, 6);
    EXPECT_FALSE(pack.Parse(bad));
    bad = good;
    PatchEntry(bad, 3, static_cast<u32>(good.size()) - 4, 8); // one word past the end
    EXPECT_FALSE(pack.Parse(bad));
    // A failed Parse leaves no programs, even though the previous call had loaded some.
    EXPECT_TRUE(pack.programs.empty());
    bad = good;
    PatchEntry(bad, 3, static_cast<u32>(good.size()) - 8, 8); // up to the end exactly
    EXPECT_TRUE(pack.Parse(bad));
    bad = good;
    // 0xFFFFFFFC + 8 wraps to 4 in 32 bits, which would look in range if the sum were taken in a
    // u32.
    PatchEntry(bad, 3, 0xFFFFFFFC, 8); // offset + size past 32 bits
    EXPECT_FALSE(pack.Parse(bad));
    // One byte past the end with a size that is a multiple of 4.
    std::vector<u8> odd = good;
    // Dropping the last byte makes the last entry's range run one byte past the end of the file.
    odd.pop_back();
    EXPECT_FALSE(pack.Parse(odd));
    // Loading a path that does not exist fails.
    EXPECT_FALSE(pack.Load(Work() / "no such pack"));
}

TEST(RecipeSwitches, ThreadCountTable) {
    struct Case {
        const char* value;
        u32 threads;
    };
    // Unset, empty, zero, non-numeric and negative values give 1; numbers clamp to 32, even ones
    // too large for any integer; leading digits count, so "4x" gives 4.
    for (const Case& c :
         {Case{nullptr, 1}, Case{"", 1}, Case{"0", 1}, Case{"abc", 1}, Case{"1", 1}, Case{"2", 2},
          Case{"8", 8}, Case{"31", 31}, Case{"32", 32}, Case{"33", 32}, Case{"100", 32},
          Case{"99999999999999999999999", 32}, Case{"-3", 1}, Case{"4x", 4}}) {
        EXPECT_EQ(Vulkan::RecipeThreadCount(c.value), c.threads) << (c.value ? c.value : "unset");
    }
}

TEST(RecipeSwitches, KeyEntryNames) {
    // Accepted: g_ or c_, then 0x and 16 lowercase hex digits, then .key; each rejected name
    // breaks exactly one of these, or adds a path part, a slash or an extra digit.
    EXPECT_TRUE(Vulkan::IsRecipeKeyName("g_0x0123456789abcdef.key"));
    EXPECT_TRUE(Vulkan::IsRecipeKeyName("c_0x0000000000000000.key"));
    for (const char* name :
         {"../../x.key", "g_0x0123456789ABCDEF.key", "x_0x0123456789abcdef.key",
          "g_0x0123456789abcde.key", "g_0x0123456789abcdef0.key", "g_0123456789abcdef00.key",
          "g_0x0123456789abcdef.ke", "dir/g_0x0123456789abcdef.key", "g_0x0123456789abcdeg.key",
          ".key", "g_0x0123456789abcdef.key/"}) {
        EXPECT_FALSE(Vulkan::IsRecipeKeyName(name)) << name;
    }
}

// ---- The prebuild on lavapipe ------------------------------------------------------------------

void DescribeShaders(u32 computes) {
    // The pixel stub writes one render target and each compute stub uses one buffer with mask 0xF;
    // the preparing start must see the same stubs as the recording, since differing values make a
    // translation fail.
    StubShader ps;
    ps.mrt_mask = 1;
    SetStubShader(kPs, ps);
    SetStubShader(kVs, StubShader{});
    for (u32 i = 0; i < computes; ++i) {
        StubShader cs;
        cs.num_buffers = 1;
        cs.ud_mask = 0xF;
        SetStubShader(Cs(i), cs);
    }
}

/// The code words of the guest shaders in the packed file (any words: the stub only checks
/// that it is given them).
std::vector<u32> CodeOf(u64 hash) {
    // The hash's low and high words sit between two fixed words, so each shader's code differs and
    // a test can tell which code a translation was given.
    return {0xBF810000u, static_cast<u32>(hash), static_cast<u32>(hash >> 32), 0xBF810000u};
}

/// One start with the disk cache on.
struct Start {
    // The translation count is taken before the rig exists, because the prebuild runs while the
    // rig is constructed and TranslationsSinceStart must include it.
    Start() {
        store = std::make_unique<Storage::DataBase>();
        Vulkan::PipelineCache::Options options;
        options.store = store.get();
        translations_before = Translations();
        // Standard output is captured only around construction, which is where the "Shaders: " and
        // warm-up lines are printed.
        testing::internal::CaptureStdout();
        rig = std::make_unique<CacheRig>(options);
        out = testing::internal::GetCapturedStdout();
    }
    ~Start() {
        // The rig goes before the store because the cache options hold a plain pointer to the
        // store.
        rig.reset();
        store.reset();
        ExpectEmittedModulesValid();
    }
    Vulkan::PipelineCache& Cache() {
        return *rig->cache;
    }
    const RecipeCounters& Counters() {
        return Cache().LastRecipe();
    }
    void UseGraphics() {
        // Three values of one field of shader stage 1's resource register (0, 0x1000 and 0x2000
        // after the shift) make three graphics pipelines, which Record's comment counts as three
        // vertex permutations.
        rig->gpu.BasicDraw(rig->guest.PlaceShader(0x0000, kVs),
                           rig->guest.PlaceShader(0x1000, kPs));
        for (u32 mode = 0; mode < 3; ++mode) {
            rig->gpu[Reg::ShaderPgmLo(1) + Reg::PgmRsrc1Offset] = mode << 12;
            ASSERT_NE(Cache().GetGraphicsPipeline({}, nullptr), nullptr);
        }
    }
    void UseCompute(u32 i) {
        // Each compute shader gets its own address 0x1000 apart (i = 2 is at 0x12000), run as 64
        // by 1 by 1.
        rig->gpu.SetCompute(rig->guest.PlaceShader(0x10000 + 0x1000 * i, Cs(i)), 64, 1, 1);
        ASSERT_NE(Cache().GetComputePipeline(), nullptr);
    }
    u32 TranslationsSinceStart() const {
        return Translations() - translations_before;
    }
    /// The "Shaders: " lines.
    std::vector<std::string> ShaderLines() const {
        // Only lines captured during construction are searched; anything printed later is not in
        // out.
        std::vector<std::string> lines;
        std::istringstream text{out};
        for (std::string line; std::getline(text, line);) {
            if (line.starts_with("Shaders: ")) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    std::unique_ptr<Storage::DataBase> store;
    std::unique_ptr<CacheRig> rig;
    std::string out;
    u32 translations_before = 0;
};

std::string WarmUpLine(const std::string& out) {
    std::smatch m;
    std::regex_search(out, m, std::regex{"Pipeline warm-up: (\\d+) of (\\d+) pipelines"});
    // Yields "N of M" from the warm-up line, or the whole output when the line is missing, so the
    // failing assertion shows what was printed.
    return m.size() == 3 ? m[1].str() + " of " + m[2].str() : out;
}

/// The records one start wrote, kept outside the cache folder: file name to copy.
std::map<std::string, fs::path> KeepRecords() {
    // The copies survive the removal of the cache folder; the map is ordered by name, which fixes
    // the order AllEntries puts them in.
    const fs::path dir = Work() / "records";
    std::map<std::string, fs::path> records;
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator{CacheFolder()}) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".meta") || name.ends_with(".key")) {
            fs::copy_file(entry.path(), dir / name, fs::copy_options::overwrite_existing);
            records[name] = dir / name;
        }
    }
    return records;
}

std::string MetaFile(u64 hash, u64 index = 0) {
    // The meta record file name of one permutation of a hash, index 0 by default.
    return Vulkan::MetaName(PermutationHash(hash, index)) + ".meta";
}

std::string ComputeKeyFile(u32 i) {
    // The key file name of compute shader i's first permutation.
    return Vulkan::ComputeKeyName(PermutationHash(Cs(i), 0)) + ".key";
}

struct RecipeTest : testing::Test {
    void SetUp() override {
        // Each test starts with no records, no markers and no scratch files, and with the default
        // thread count.
        fs::remove_all(CacheFolder());
        fs::remove_all(Work());
        unsetenv("VT_SHADER_RECIPE_THREADS");
    }
    void TearDown() override {
        // Switches and stub shaders set by one test must not reach the next.
        unsetenv("VT_SHADER_RECIPE");
        unsetenv("VT_GCN_SHADERS");
        unsetenv("VT_SHADER_RECIPE_THREADS");
        ClearStubShaders();
    }

    /// Records the graphics pipelines (three vertex permutations and a pixel shader) and
    /// `computes` compute pipelines, keeps the records and empties the cache folder.
    std::map<std::string, fs::path> Record(bool graphics, u32 computes) {
        // The stubs are described before the start so the recording can translate; the inner scope
        // ends the start before KeepRecords reads the folder.
        DescribeShaders(computes);
        {
            Start start;
            if (graphics) {
                start.UseGraphics();
            }
            for (u32 i = 0; i < computes; ++i) {
                start.UseCompute(i);
            }
        }
        auto records = KeepRecords();
        // Emptied so the next start has nothing but the recipe to prepare from.
        fs::remove_all(CacheFolder());
        return records;
    }

    /// The packed game shaders with the given programs (and copy shaders).
    void UsePack(const std::vector<u64>& programs, const std::vector<u64>& copies = {}) {
        std::vector<PackEntry> entries;
        for (const u64 hash : programs) {
            entries.push_back({hash, CodeOf(hash), 0});
        }
        for (const u64 hash : copies) {
            entries.push_back({hash, CodeOf(hash), Vulkan::GcnPack::CopyShaderKind});
        }
        // The pack always goes to the same path in the work folder, and the switch points the
        // cache at it.
        pack_path = Work() / "shaders.gcnpack";
        WriteFile(pack_path, PackBytes(entries));
        setenv("VT_GCN_SHADERS", pack_path.c_str(), 1);
    }

    void UseRecipe(const fs::path& zip) {
        // Kept so a test can hash the same archive with the Python tool.
        recipe_path = zip;
        setenv("VT_SHADER_RECIPE", zip.c_str(), 1);
    }

    /// Every record of a recording in a recipe: meta entries first, then key entries.
    static std::vector<std::pair<std::string, fs::path>>
    AllEntries(const std::map<std::string, fs::path>& records) {
        // The map's name order holds within each group, and this order becomes the archive's index
        // order.
        std::vector<std::pair<std::string, fs::path>> entries;
        for (const auto& [name, path] : records) {
            if (name.ends_with(".meta")) {
                entries.emplace_back(name, path);
            }
        }
        for (const auto& [name, path] : records) {
            if (name.ends_with(".key")) {
                entries.emplace_back(name, path);
            }
        }
        return entries;
    }

    fs::path pack_path;
    fs::path recipe_path;
};

std::vector<u64> GraphicsAndComputes(u32 computes) {
    // Every program a recording may use, for UsePack.
    std::vector<u64> hashes{kVs, kPs};
    for (u32 i = 0; i < computes; ++i) {
        hashes.push_back(Cs(i));
    }
    return hashes;
}

TEST_F(RecipeTest, PreparedOnceThenPreloadedWithoutTranslations) {
    const auto records = Record(true, 2);
    // Meta records: three vertex permutations, one pixel shader and two computes; keys: three
    // graphics pipelines and two computes.
    ASSERT_EQ(records.size(), 6u + 5u); // 3 + 1 + 2 meta, 3 + 2 keys
    UsePack(GraphicsAndComputes(2));
    UseRecipe(MakeZip("recipe.zip", AllEntries(records)));
    u32 translations_in_prebuild = 0;
    {
        Start second;
        translations_in_prebuild = second.TranslationsSinceStart();
        const RecipeCounters& c = second.Counters();
        EXPECT_EQ(c.registered, 6u);
        EXPECT_EQ(c.pipelines, 5u);
        EXPECT_EQ(c.failed + c.not_usable + c.not_in_game + c.already_cached + c.large + c.left_out,
                  0u);
        // One translation per registered shader, and none beyond them, during the prebuild.
        EXPECT_EQ(translations_in_prebuild, 6u);
        EXPECT_EQ(WarmUpLine(second.out), "5 of 5");
        const auto lines = second.ShaderLines();
        ASSERT_EQ(lines.size(), 2u) << second.out;
        EXPECT_EQ(lines[0], "Shaders: preparing 6 shaders of the recipe for this GPU (once)");
        EXPECT_TRUE(std::regex_match(
            lines[1],
            std::regex{"Shaders: recipe prepared in [0-9.]+ s: 6 shaders in [0-9.]+ s \\(0 "
                       "already in the cache, 0 not in this game's files, 0 not usable, 0 "
                       "failed, 0 large ones left for the background\\), 5 pipelines in "
                       "[0-9.]+ s \\(0 left out\\)"}))
            << lines[1];
        // The hash is the one Python computes, and the done marker holds it.
        const std::string python = Tool(fmt::format(
            "hash {} {} {} {}", recipe_path.string(), Serialization::PipelineKeyVersion(),
            Serialization::ShaderMetaVersion(), Serialization::ShaderBinaryVersion()));
        EXPECT_EQ(fmt::format("{:016x}\n", second.Cache().RecipeHash()), python);
        // A successful prebuild leaves the hash text in recipe.done and removes the attempt
        // marker.
        EXPECT_EQ(ReadText(CacheFolder() / "recipe.done"), python);
        EXPECT_FALSE(fs::exists(CacheFolder() / "recipe.attempt"));
        // Play compiles nothing.
        const u32 compiles = Vulkan::g_gm_compiles;
        second.UseGraphics();
        second.UseCompute(0);
        second.UseCompute(1);
        EXPECT_EQ(Vulkan::g_gm_compiles, compiles);
        EXPECT_EQ(second.TranslationsSinceStart(), translations_in_prebuild);
    }
    // The stored records are the ones the recording made (same shaders, same keys).
    for (const auto& [name, path] : records) {
        EXPECT_TRUE(fs::exists(CacheFolder() / name)) << name;
    }
    // A finished recipe prints nothing at all.
    Start third;
    EXPECT_TRUE(third.ShaderLines().empty()) << third.out;
    EXPECT_EQ(third.TranslationsSinceStart(), 0u);
    EXPECT_EQ(WarmUpLine(third.out), "5 of 5");
}

TEST_F(RecipeTest, InfoZipRecipeStoredAndDeflated) {
    // Only computes are recorded, so the folder holds two meta records and two keys.
    const auto records = Record(false, 2);
    UsePack(GraphicsAndComputes(2));
    const fs::path dir = Work() / "records";
    for (const char* level : {"-0", "-9"}) {
        // Each compression level starts from an empty cache folder so the recipe is prepared
        // again.
        fs::remove_all(CacheFolder());
        const fs::path zip = Work() / fmt::format("infozip{}.zip", level);
        Shell(fmt::format("cd {} && zip -q -X {} {} *.meta *.key", dir.string(), level,
                          zip.string()));
        UseRecipe(zip);
        Start start;
        EXPECT_EQ(start.Counters().registered, 2u) << start.out;
        EXPECT_EQ(start.Counters().pipelines, 2u);
        EXPECT_EQ(WarmUpLine(start.out), "2 of 2");
    }
}

TEST_F(RecipeTest, ThreadCounts) {
    const auto records = Record(false, 5);
    UsePack(GraphicsAndComputes(5));
    UseRecipe(MakeZip("recipe.zip", AllEntries(records)));
    struct Case {
        const char* value;
        u32 started;
        const char* suffix;
    };
    // With five jobs, 8 starts 5 threads while the line names 8, and 100 names the clamped 32; 1
    // and invalid values start none and add no suffix.
    for (const Case& c :
         {Case{"8", 5, ", 8 threads"}, Case{"100", 5, ", 32 threads"}, Case{"2", 2, ", 2 threads"},
          Case{"abc", 0, ""}, Case{"0", 0, ""}, Case{"1", 0, ""}}) {
        // Cleared so each case prepares the recipe again instead of finding recipe.done.
        fs::remove_all(CacheFolder());
        setenv("VT_SHADER_RECIPE_THREADS", c.value, 1);
        Start start;
        EXPECT_EQ(start.Counters().threads, c.started) << c.value;
        EXPECT_EQ(start.Counters().registered, 5u) << c.value;
        EXPECT_EQ(start.Counters().pipelines, 5u) << c.value;
        const auto lines = start.ShaderLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], fmt::format("Shaders: preparing 5 shaders of the recipe for this GPU "
                                        "(once{})",
                                        c.suffix));
    }
    // One job runs on the calling thread whatever the switch says.
    fs::remove_all(CacheFolder());
    // A recipe of one meta record and no keys gives a single job.
    UseRecipe(MakeZip("one.zip", {{MetaFile(Cs(0)), records.at(MetaFile(Cs(0)))}}));
    setenv("VT_SHADER_RECIPE_THREADS", "8", 1);
    Start start;
    EXPECT_EQ(start.Counters().jobs, 1u);
    EXPECT_EQ(start.Counters().threads, 0u);
    EXPECT_EQ(start.Counters().registered, 1u);
}

TEST_F(RecipeTest, SpirvOfFourMiBPassesOneWordMoreFails) {
    const auto records = Record(false, 2);
    UsePack(GraphicsAndComputes(2));
    UseRecipe(MakeZip("recipe.zip", AllEntries(records)));
    StubShader at_limit;
    at_limit.num_buffers = 1;
    at_limit.ud_mask = 0xF;
    // pad_to_words sets the module size in words: 4,194,304 bytes is exactly 4 MiB, and the next
    // case is one word more.
    at_limit.pad_to_words = 4'194'304 / 4;
    SetStubShader(Cs(0), at_limit);
    StubShader above = at_limit;
    above.pad_to_words = 4'194'308 / 4;
    SetStubShader(Cs(1), above);
    Start start;
    EXPECT_EQ(start.Counters().registered, 1u);
    EXPECT_EQ(start.Counters().failed, 1u);
    EXPECT_EQ(start.Counters().pipelines, 1u);
    // The key of the failed shader is left out because its shader was not registered.
    EXPECT_EQ(start.Counters().left_out, 1u);
    const auto spv = ReadFile(CacheFolder() / (Vulkan::BinaryName(Cs(0), 0) + ".spv"));
    EXPECT_EQ(spv.size(), 4'194'304u + 8u); // and its checksum
    EXPECT_FALSE(fs::exists(CacheFolder() / (Vulkan::BinaryName(Cs(1), 0) + ".spv")));
}

TEST_F(RecipeTest, TranslationsThatDisagreeWithTheRecordingFail) {
    const auto records = Record(false, 5);
    UsePack(GraphicsAndComputes(5));
    UseRecipe(MakeZip("recipe.zip", AllEntries(records)));
    // The four stubs each disagree with the recording in one way: no translation, two buffers,
    // mask 0x3, or a refusal; only Cs(4) matches.
    StubShader base;
    base.num_buffers = 1;
    base.ud_mask = 0xF;
    StubShader untranslatable = base;
    untranslatable.untranslatable = true;
    SetStubShader(Cs(0), untranslatable);
    StubShader more_buffers = base;
    more_buffers.num_buffers = 2;
    SetStubShader(Cs(1), more_buffers);
    StubShader other_mask = base;
    other_mask.ud_mask = 0x3;
    SetStubShader(Cs(2), other_mask);
    StubShader refused = base;
    refused.refuse = true;
    SetStubShader(Cs(3), refused);
    // The translation is given the game's code for the shader.
    StubShader inspected = base;
    std::vector<u32> seen;
    inspected.inspect = [&seen](std::span<const u32> code, const Shader::RuntimeInfo&) {
        seen.assign(code.begin(), code.end());
    };
    SetStubShader(Cs(4), inspected);
    Start start;
    EXPECT_EQ(start.Counters().failed, 4u);
    EXPECT_EQ(start.Counters().registered, 1u);
    EXPECT_EQ(start.Counters().pipelines, 1u);
    EXPECT_EQ(start.Counters().left_out, 4u);
    EXPECT_EQ(seen, CodeOf(Cs(4)));
}

/// A recorded compute record made into another stage and hash.
fs::path Restage(const fs::path& source, u64 hash, Shader::HwStage hw, Shader::SwStage sw,
                 u64 copy_hash = 0) {
    auto bytes = ReadFile(source);
    EXPECT_TRUE(Serialization::Unseal(bytes));
    Serialization::Archive archive{std::move(bytes)};
    Shader::Info info;
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    Shader::StageSpecialization specialization;
    u64 index = 0;
    std::optional<std::vector<Shader::Info::ReplaySharp>> replay;
    EXPECT_TRUE(
        Vulkan::LoadShaderMeta(archive, info, fetch, specialization, index, &replay, false));
    info.pgm_hash = hash;
    info.stage = hw;
    info.l_stage = sw;
    specialization.runtime_info = Shader::RuntimeInfo{sw, hw};
    if (hw == Shader::HwStage::Geometry) {
        specialization.runtime_info.hw.gs_info.vs_copy_hash = copy_hash;
    }
    const auto record = Vulkan::ShaderMetaRecord(info, nullptr, specialization,
                                                 PermutationHash(hash, index), index);
    // The file is named after the new hash only for storage; the archive entry name is chosen by
    // the caller.
    const fs::path path = Work() / fmt::format("{:x}.meta", hash);
    WriteFile(path, *record);
    return path;
}

TEST_F(RecipeTest, EntriesThatCannotBeUsedAndShadersThatAreNotInTheGame) {
    const auto records = Record(false, 3);
    const fs::path cs0 = records.at(MetaFile(Cs(0)));
    // A damaged record.
    auto damaged = ReadFile(records.at(MetaFile(Cs(1))));
    // Flipping one byte breaks the record's checksum.
    damaged[40] ^= 1;
    WriteFile(Work() / "damaged.meta", damaged);
    StubShader base;
    base.num_buffers = 1;
    base.ud_mask = 0xF;
    SetStubShader(kGs, base);
    SetStubShader(kGs + 1, base);
    SetStubShader(kTess, base);
    std::vector<u32> copy_seen;
    StubShader gs = base;
    // Copies the copy shader words handed to the geometry translation, to compare them with the
    // copy shader in the pack.
    gs.inspect = [&copy_seen](std::span<const u32>, const Shader::RuntimeInfo& info) {
        const auto& g = info.hw.gs_info;
        const auto* words = reinterpret_cast<const u32*>(g.vs_copy);
        copy_seen.assign(words, words + g.vs_copy_size);
    };
    SetStubShader(kGs, gs);
    const std::vector<std::pair<std::string, fs::path>> entries{
        {"readme.txt", Work() / "damaged.meta"},    // ignored, but hashed
        {MetaFile(Cs(2)), cs0},                     // a name that is not its record's
        {MetaFile(Cs(1)), Work() / "damaged.meta"}, // checksum mismatch
        {MetaFile(kTess),
         Restage(cs0, kTess, Shader::HwStage::Hull, Shader::SwStage::TessellationControl)},
        {MetaFile(kGs),
         Restage(cs0, kGs, Shader::HwStage::Geometry, Shader::SwStage::Geometry, kCopy)},
        {MetaFile(kGs + 1), Restage(cs0, kGs + 1, Shader::HwStage::Geometry,
                                    Shader::SwStage::Geometry, kCopy + 1)}, // no copy shader
        {MetaFile(Cs(0)), cs0}, // not in the packed file
        {"0xnothex.meta", cs0},
    };
    // The pack holds Cs(1) and Cs(2) but not Cs(0), and kCopy but not kCopy + 1.
    UsePack({kGs, kGs + 1, kTess, Cs(1), Cs(2)}, {kCopy});
    UseRecipe(MakeZip("recipe.zip", entries));
    Start start;
    const RecipeCounters& c = start.Counters();
    // The 4 not usable, 2 not in the game and 1 registered make up the 7 shaders the first line
    // reports; readme.txt is counted in none of them but is still part of the hash.
    EXPECT_EQ(c.not_usable, 4u);
    EXPECT_EQ(c.not_in_game, 2u);
    EXPECT_EQ(c.registered, 1u);
    EXPECT_EQ(copy_seen, CodeOf(kCopy));
    EXPECT_TRUE(fs::exists(CacheFolder() / MetaFile(kGs)));
    EXPECT_EQ(start.ShaderLines()[0],
              "Shaders: preparing 7 shaders of the recipe for this GPU (once)");
}

TEST_F(RecipeTest, HostileKeyNamesAreLeftOut) {
    const auto records = Record(true, 1);
    UsePack(GraphicsAndComputes(1));
    auto entries = AllEntries(records);
    fs::path graphics_key;
    for (const auto& [name, path] : records) {
        if (name.starts_with("g_")) {
            graphics_key = path;
        }
    }
    const fs::path compute_key = records.at(ComputeKeyFile(0));
    const std::string compute_name = ComputeKeyFile(0);
    std::string upper = compute_name;
    // Upper-cases the 16 hex digits that follow "c_0x", at positions 4 to 19.
    std::transform(upper.begin() + 4, upper.begin() + 20, upper.begin() + 4,
                   [](char ch) { return static_cast<char>(std::toupper(ch)); });
    const std::vector<std::pair<std::string, fs::path>> hostile{
        {"../../x.key", compute_key},
        {"../" + compute_name, compute_key},
        {upper, compute_key},
        {"g_0x0000000000000001.key", graphics_key}, // not the key's hash
        {"c_0x0000000000000001.key", compute_key},  // not the key
        {"g_0x0000000000000002.key", compute_key},  // a compute record under a graphics name
    };
    // The hostile entries go before the real ones, so they come first in the archive.
    entries.insert(entries.begin(), hostile.begin(), hostile.end());
    UseRecipe(MakeZip("recipe.zip", entries));
    Start start;
    // Five meta records (three vertex permutations, the pixel shader, one compute) and four
    // pipelines (three graphics, one compute); each hostile entry is left out.
    EXPECT_EQ(start.Counters().registered, 5u);
    EXPECT_EQ(start.Counters().pipelines, 4u);
    EXPECT_EQ(start.Counters().left_out, hostile.size());
    // Nothing was written outside the cache folder, and inside it only the real names.
    EXPECT_FALSE(fs::exists(CacheFolder() / ".." / ".." / "x.key"));
    EXPECT_FALSE(fs::exists(CacheFolder() / ".." / "x.key"));
    EXPECT_FALSE(fs::exists(CacheFolder() / ".." / compute_name));
    u32 keys = 0;
    for (const auto& entry : fs::directory_iterator{CacheFolder()}) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".key")) {
            ++keys;
            EXPECT_TRUE(records.contains(name)) << name;
        }
    }
    // Only the four recorded key names exist in the cache folder.
    EXPECT_EQ(keys, 4u);
    EXPECT_EQ(WarmUpLine(start.out), "4 of 4");
}

TEST_F(RecipeTest, KnownRecordsAndDuplicateKeysAreNotBuiltAgain) {
    const auto records = Record(false, 2);
    UsePack(GraphicsAndComputes(2));
    auto entries = AllEntries(records);
    // The same key a second time; its pipeline already exists when this copy is reached.
    entries.emplace_back(ComputeKeyFile(0), records.at(ComputeKeyFile(0))); // a second copy
    UseRecipe(MakeZip("recipe.zip", entries));
    {
        Start first;
        EXPECT_EQ(first.Counters().pipelines, 2u);
        EXPECT_EQ(first.Counters().left_out, 1u); // the duplicate: its pipeline exists
    }
    // A start that dies after the shader step: the shaders are cached and the key files there
    // are skipped by name.
    fs::remove(CacheFolder() / "recipe.done");
    fs::remove(CacheFolder() / ComputeKeyFile(1));
    Start again;
    const RecipeCounters& c = again.Counters();
    EXPECT_EQ(c.already_cached, 2u);
    EXPECT_EQ(c.registered, 0u);
    EXPECT_EQ(c.pipelines, 0u);
    EXPECT_EQ(c.left_out, 1u); // its shader was not registered by this prebuild
    // Only the remaining compute key file is warmed up.
    EXPECT_EQ(WarmUpLine(again.out), "1 of 1");
}

TEST_F(RecipeTest, MissingPackOrUnreadableRecipeMarksNothing) {
    const auto records = Record(false, 1);
    UseRecipe(MakeZip("recipe.zip", AllEntries(records)));
    // The pack path points at a file that does not exist.
    setenv("VT_GCN_SHADERS", (Work() / "missing.gcnpack").c_str(), 1);
    {
        Start start;
        const auto lines = start.ShaderLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], fmt::format("Shaders: no game shaders at {}; the recipe waits for "
                                        "the next start",
                                        (Work() / "missing.gcnpack").string()));
        // The recipe waits: nothing is marked done.
        EXPECT_FALSE(fs::exists(CacheFolder() / "recipe.done"));
    }
    UsePack(GraphicsAndComputes(1));
    // 64 bytes that are not an archive.
    WriteFile(Work() / "not.zip", std::vector<u8>(64, 'z'));
    UseRecipe(Work() / "not.zip");
    {
        Start start;
        const auto lines = start.ShaderLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], fmt::format("Shaders: the shader recipe {} could not be read",
                                        (Work() / "not.zip").string()));
    }
    // The next start with both files prepares it.
    UseRecipe(Work() / "recipe.zip");
    Start start;
    EXPECT_EQ(start.Counters().registered, 1u);
    EXPECT_TRUE(fs::exists(CacheFolder() / "recipe.done"));
}

// ---- A start that dies in a translation --------------------------------------------------------

TEST(RecipeChild, Start) {
    // Runs only as the child started by RunDyingStart, which sets this variable to the victim's
    // hash in hex.
    const char* abort_hash = std::getenv("KV8_RECIPE_ABORT");
    if (abort_hash == nullptr) {
        GTEST_SKIP() << "run by the crash tests";
    }
    const u32 computes = static_cast<u32>(std::stoul(std::getenv("KV8_RECIPE_COMPUTES")));
    DescribeShaders(computes);
    const u64 victim = std::stoull(abort_hash, nullptr, 16);
    StubShader dies;
    dies.num_buffers = 1;
    dies.ud_mask = 0xF;
    // The victim's translation aborts the process, so the start never finishes; the printf runs
    // only if it survived, and then the exit status is 0, which the parent reports.
    dies.on_translate = [] { std::abort(); };
    SetStubShader(victim, dies);
    Start start; // does not return
    std::printf("the prebuild survived\n");
}

/// Runs this program as a start that dies translating `victim`.
void RunDyingStart(u64 victim, u32 computes) {
    // Re-runs this test binary through /proc/self/exe, with core dumps off and its output kept in
    // child.txt for the failure message.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const std::string command = fmt::format(
        "ulimit -c 0; env KV8_PIPELINE_USER_DIR={} KV8_RECIPE_ABORT={:x} KV8_RECIPE_COMPUTES={} "
        "{} --gtest_filter=RecipeChild.Start > {} 2>&1",
        UserDir().string(), victim, computes, self.string(), (Work() / "child.txt").string());
    // The VT_ switches set with setenv are inherited by the child; only a nonzero status is
    // expected.
    const int status = std::system(command.c_str());
    EXPECT_NE(status, 0) << ReadText(Work() / "child.txt");
}

/// The archive entries of 20 compute shaders with a text entry first, so that entry 17 is the
/// meta record of shader 16.
std::vector<std::pair<std::string, fs::path>>
TwentyShaders(const std::map<std::string, fs::path>& records) {
    // Index 0 is a text entry, indices 1 to 20 the meta records of Cs(0) to Cs(19) and 21 to 40
    // their keys; so entry 17 is Cs(16)'s meta record.
    std::vector<std::pair<std::string, fs::path>> entries{{"about.txt", records.begin()->second}};
    for (u32 i = 0; i < 20; ++i) {
        entries.emplace_back(MetaFile(Cs(i)), records.at(MetaFile(Cs(i))));
    }
    for (u32 i = 0; i < 20; ++i) {
        entries.emplace_back(ComputeKeyFile(i), records.at(ComputeKeyFile(i)));
    }
    return entries;
}

TEST_F(RecipeTest, AShaderThatKillsTheProcessIsBadFromTheNextStartOn) {
    const auto records = Record(false, 20);
    UsePack(GraphicsAndComputes(20));
    UseRecipe(MakeZip("recipe.zip", TwentyShaders(records)));
    RunDyingStart(Cs(16), 20);
    // The dead start left one line: the recipe's 16-digit hash and the number of the entry being
    // translated.
    const std::string attempt = ReadText(CacheFolder() / "recipe.attempt");
    ASSERT_TRUE(std::regex_match(attempt, std::regex{"[0-9a-f]{16} 17\n"})) << attempt;
    EXPECT_FALSE(fs::exists(CacheFolder() / "recipe.done"));
    const std::string hash_text = attempt.substr(0, 16);
    {
        Start next;
        EXPECT_EQ(fmt::format("{:016x}", next.Cache().RecipeHash()), hash_text);
        // The next start counts entry 17 as failed instead of translating it, and its key is left
        // out.
        EXPECT_EQ(next.Counters().failed, 1u);
        EXPECT_EQ(next.Counters().registered, 19u);
        EXPECT_EQ(next.Counters().pipelines, 19u);
        EXPECT_EQ(next.Counters().left_out, 1u);
        // The attempt line moves into recipe.bad, followed by one more newline, and the attempt
        // marker is removed.
        EXPECT_EQ(ReadText(CacheFolder() / "recipe.bad"), attempt + "\n");
        EXPECT_FALSE(fs::exists(CacheFolder() / "recipe.attempt"));
    }
    // The bad entry stays bad for this recipe; the file only grows.
    fs::remove(CacheFolder() / "recipe.done");
    // Removing every SPIR-V file, every key and recipe.done makes the next start prepare
    // everything again.
    for (u32 i = 0; i < 20; ++i) {
        fs::remove(CacheFolder() / (Vulkan::BinaryName(Cs(i), 0) + ".spv"));
        fs::remove(CacheFolder() / ComputeKeyFile(i));
    }
    Start again;
    EXPECT_EQ(again.Counters().failed, 1u);
    EXPECT_EQ(again.Counters().registered, 19u);
    // The bad entry still fails, and recipe.bad keeps exactly the same content.
    EXPECT_EQ(ReadText(CacheFolder() / "recipe.bad"), attempt + "\n");
}

TEST_F(RecipeTest, WithSeveralThreadsEveryShaderInTranslationIsBad) {
    const auto records = Record(false, 20);
    UsePack(GraphicsAndComputes(20));
    UseRecipe(MakeZip("recipe.zip", TwentyShaders(records)));
    setenv("VT_SHADER_RECIPE_THREADS", "4", 1);
    RunDyingStart(Cs(16), 20);
    const std::string attempt = ReadText(CacheFolder() / "recipe.attempt");
    std::istringstream lines{attempt};
    std::set<u32> in_translation;
    std::string hash_text;
    // The attempt file has a hash and an entry number for each entry being translated when the
    // process died, at most one per thread.
    u32 entry;
    while (lines >> hash_text >> entry) {
        in_translation.insert(entry);
    }
    ASSERT_TRUE(in_translation.contains(17)) << attempt;
    ASSERT_LE(in_translation.size(), 4u);
    Start next;
    // Every entry that was in translation counts as failed; the rest of the 20 are registered.
    EXPECT_EQ(next.Counters().failed, in_translation.size());
    EXPECT_EQ(next.Counters().registered, 20u - in_translation.size());
}

TEST_F(RecipeTest, MarkersOfAnotherRecipeDoNotCount) {
    const auto records = Record(false, 2);
    UsePack(GraphicsAndComputes(2));
    UseRecipe(MakeZip("recipe.zip", AllEntries(records)));
    fs::create_directories(CacheFolder());
    // Markers written with a fixed hash text that this recipe's markers do not use.
    std::ofstream{CacheFolder() / "recipe.done"} << "0123456789abcdef\n";
    std::ofstream{CacheFolder() / "recipe.attempt"} << "0123456789abcdef 1\n";
    std::ofstream{CacheFolder() / "recipe.bad"} << "0123456789abcdef 1 0123456789abcdef 2\n";
    Start start;
    // Both shaders are prepared and none fail, and recipe.bad is left exactly as it was written.
    EXPECT_EQ(start.Counters().registered, 2u);
    EXPECT_EQ(start.Counters().failed, 0u);
    EXPECT_EQ(ReadText(CacheFolder() / "recipe.bad"), "0123456789abcdef 1 0123456789abcdef 2\n");
}

} // namespace
