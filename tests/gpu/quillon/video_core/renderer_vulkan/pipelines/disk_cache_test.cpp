// The disk cache's pieces without a device: the archive, the blob store and the records, which
// must survive any damage as stale records and never stop the process.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/path_util.h"
#include "shader_recompiler/walker_inputs.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/pipeline_rig.h"
#include "video_core/renderer_vulkan/vk_blob_store.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/vk_serialization.h"

namespace {

[[maybe_unused]] testing::Environment* const kEnvironment = PipelineTest::TestEnvironment();

namespace fs = std::filesystem;
using Serialization::Archive;
using Serialization::Reader;
using Serialization::Writer;
using Storage::BlobType;
using Storage::DataBase;

// ---- Archive -----------------------------------------------------------------------------------

TEST(Archive, GoldenBytes) {
    // Writes one value of each kind the writer offers into an empty archive; the expected bytes
    // below fix the format as little-endian values, with list lengths and text lengths written as
    // 8-byte counts ahead of their elements, so an empty list is just a zero count.
    Archive archive;
    Writer w{archive};
    w.Write<u32>(0x11223344);
    w.Write<u64>(5);
    w.Write<u8>(7);
    w.WriteList(std::vector<u32>{1, 2});
    w.WriteText("ab");
    w.WriteList(std::vector<u16>{});
    // A second writer over the same archive continues where the first stopped.
    Writer{archive}.Write<u16>(0xBEEF);
    const std::vector<u8> expected{
        0x44, 0x33, 0x22, 0x11,                         // u32
        5,    0,    0,    0,    0, 0, 0, 0,             // u64
        7,                                              // u8
        2,    0,    0,    0,    0, 0, 0, 0, 1, 0, 0, 0, // list of two u32
        2,    0,    0,    0,                            //
        2,    0,    0,    0,    0, 0, 0, 0,             // text length
        'a',  'b',                                      // text
        0,    0,    0,    0,    0, 0, 0, 0,             // empty list
        0xEF, 0xBE,                                     // second writer
    };
    EXPECT_EQ(archive.data, expected);
    // The offset ends at the total length (48 bytes here), confirming the writers only appended.
    EXPECT_EQ(archive.offset, expected.size());
}

TEST(Archive, ReadsPastTheEndFailWithoutStopping) {
    // Five bytes: a u32 takes four, Skip(1) takes the last, and Skip(0) still succeeds at the very
    // end without setting the failure flag.
    Archive archive{std::vector<u8>{1, 2, 3, 4, 5}};
    Reader r{archive};
    EXPECT_EQ(r.Read<u32>(), 0x04030201u);
    EXPECT_TRUE(r.Skip(1)); // exactly the rest
    EXPECT_TRUE(r.Skip(0));
    EXPECT_FALSE(r.failed());
    u8 byte = 0xAA;
    // Reading past the end returns false, zeroes the output (0xAA becomes 0) and leaves the
    // reader's failed() flag set.
    EXPECT_FALSE(r.Read(byte));
    EXPECT_EQ(byte, 0);
    EXPECT_TRUE(r.failed());
    // A count the bytes cannot hold fails before anything is appended.
    Archive counts;
    // A list count of about 2^63 elements cannot be backed by the zero bytes that follow it, so
    // ReadList must refuse it rather than try to grow the vector to that size.
    Writer{counts}.Write<u64>(~u64{0} / 2);
    std::vector<u32> list;
    Reader c{counts};
    EXPECT_FALSE(c.ReadList(list));
    EXPECT_TRUE(list.empty());
    Archive text;
    // A text length of 1000 with no bytes after it is refused the same way.
    Writer{text}.Write<u64>(1000);
    std::string s;
    Reader t{text};
    EXPECT_FALSE(t.ReadText(s));
}

TEST(Archive, SealedRecords) {
    // Sealing three payload bytes gives 11 bytes, so the seal adds 8 bytes to the payload.
    std::vector<u8> record = Serialization::Seal({1, 2, 3});
    ASSERT_EQ(record.size(), 11u);
    std::vector<u8> copy = record;
    // Unseal works in place: on success it strips the seal and leaves only the payload, which is
    // why the test unseals a copy.
    ASSERT_TRUE(Serialization::Unseal(copy));
    EXPECT_EQ(copy, (std::vector<u8>{1, 2, 3}));
    // Each byte gets its lowest and its highest bit flipped in turn, and each prefix shorter than
    // the full record (lengths 0 through 10) is tried; every one of these must be rejected.
    for (std::size_t i = 0; i < record.size(); ++i) {
        for (const u8 flip : {0x01, 0x80}) {
            std::vector<u8> damaged = record;
            damaged[i] ^= flip;
            EXPECT_FALSE(Serialization::Unseal(damaged)) << i;
        }
        std::vector<u8> short_record(record.begin(), record.begin() + i);
        EXPECT_FALSE(Serialization::Unseal(short_record)) << i;
    }
}

TEST(Archive, VersionWords) {
    // Each version word keeps the format number in its low 16 bits (10, 7 and 6 here) and, as the
    // last check shows for the meta word, the layout fingerprint in its high 16 bits.
    EXPECT_EQ(Serialization::ShaderMetaVersion() & 0xFFFF, 10u);
    EXPECT_EQ(Serialization::ShaderBinaryVersion() & 0xFFFF, 7u);
    EXPECT_EQ(Serialization::PipelineKeyVersion() & 0xFFFF, 6u);
    EXPECT_EQ(Serialization::ShaderMetaVersion() >> 16, Serialization::LayoutFingerprint());
}

TEST(Archive, VersionWordsWithDmaTables) {
    // The threadsafe style re-runs the test binary for the child, so the environment variable set
    // below affects only the child and not the later tests in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With VT_DMA_TABLES set, each low half is 1000 higher than the plain one (10 becomes 1010, 7
    // becomes 1007, 6 becomes 1006), and the high half is still the fingerprint. The child reports
    // through std::_Exit, which skips destructors and exit handlers.
    EXPECT_EXIT(
        {
            setenv("VT_DMA_TABLES", "1", 1);
            const u32 fingerprint = Serialization::LayoutFingerprint();
            const bool ok = Serialization::ShaderMetaVersion() == ((fingerprint << 16) | 1010) &&
                            Serialization::ShaderBinaryVersion() == ((fingerprint << 16) | 1007) &&
                            Serialization::PipelineKeyVersion() == ((fingerprint << 16) | 1006);
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// ---- Blob store --------------------------------------------------------------------------------

fs::path FreshFolder(const char* name) {
    // The folder sits under the user cache directory and is emptied but not created; opening the
    // store or the test itself creates it when needed.
    const fs::path folder = Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / name;
    fs::remove_all(folder);
    return folder;
}

std::vector<u8> Bytes(std::string_view text) {
    // Copies the characters byte for byte, with no terminator, so Bytes("x") has size 1.
    return {text.begin(), text.end()};
}

TEST(BlobStore, ClosedStoreDoesNothing) {
    // No OpenAt call, so the store is closed: Save reports false, Load leaves its output as it was
    // (the 9 survives), Flush has nothing to wait for and Clear deletes nothing.
    DataBase store;
    EXPECT_FALSE(store.Save(BlobType::ShaderMeta, "a", Bytes("x")));
    std::vector<u8> untouched{9};
    store.Load(BlobType::ShaderMeta, "a", untouched);
    EXPECT_EQ(untouched, std::vector<u8>{9});
    store.Flush();
    EXPECT_EQ(store.Clear(), 0u);
}

TEST(BlobStore, WritesLandInOrderThroughTemporaryFiles) {
    const fs::path folder = FreshFolder("store");
    DataBase store;
    ASSERT_TRUE(store.OpenAt(folder));
    EXPECT_TRUE(store.Save(BlobType::ShaderMeta, "0x01", Bytes("first")));
    // Two saves to one name are applied in order, so after Flush the file holds the later
    // "second".
    EXPECT_TRUE(store.Save(BlobType::ShaderMeta, "0x01", Bytes("second")));
    // Two u32 words are stored as their 8 raw bytes, as the size check further down confirms.
    EXPECT_TRUE(store.Save(BlobType::ShaderBinary, "0x01_0", std::vector<u32>{0x07230203, 1}));
    // Saves are queued; Flush waits until they reach the disk, and only then are the file checks
    // below meaningful.
    store.Flush();
    std::vector<u8> bytes;
    store.Load(BlobType::ShaderMeta, "0x01", bytes);
    EXPECT_EQ(bytes, Bytes("second"));
    store.Load(BlobType::ShaderBinary, "0x01_0", bytes);
    EXPECT_EQ(bytes.size(), 8u);
    // A ShaderMeta blob named "0x01" lives in "0x01.meta", and no "0x01.meta.tmp" is left behind
    // once the write has finished.
    EXPECT_TRUE(fs::exists(folder / "0x01.meta"));
    EXPECT_FALSE(fs::exists(folder / "0x01.meta.tmp"));
    // For an open store, a missing blob clears the output, unlike the closed store above, which
    // leaves it alone.
    store.Load(BlobType::ShaderMeta, "missing", bytes);
    EXPECT_TRUE(bytes.empty());
    // Enumeration passes over temporary files and other kinds.
    std::ofstream{folder / "g_x.key.tmp"} << "half";
    std::ofstream{folder / "g_y.key"} << "whole";
    std::map<std::string, std::string> seen;
    // Only complete ".key" files are listed for PipelineKey; "g_x.key.tmp" is skipped, and the
    // ".meta" and shader-binary files in the same folder are too.
    store.ForEachBlob(BlobType::PipelineKey, [&](std::string_view name, std::vector<u8>&& b) {
        seen[std::string{name}] = std::string{b.begin(), b.end()};
    });
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"g_y", "whole"}}));
    // Removal is ordered with the writes.
    store.Save(BlobType::PipelineKey, "g_z", Bytes("z"));
    store.Remove(BlobType::PipelineKey, "g_z");
    store.Flush();
    EXPECT_FALSE(fs::exists(folder / "g_z.key"));
    // Clearing deletes regular files only, temporary ones included.
    fs::create_directory(folder / "sub");
    // Four regular files remain by this point: "0x01.meta", the shader binary, "g_x.key.tmp" and
    // "g_y.key", since "g_z.key" was already removed. The "sub" directory is left in place.
    EXPECT_EQ(store.Clear(), 4u);
    EXPECT_TRUE(fs::exists(folder / "sub"));
}

TEST(BlobStore, AFailedWriteKeepsTheOldFile) {
    const fs::path folder = FreshFolder("atomic");
    DataBase store;
    ASSERT_TRUE(store.OpenAt(folder));
    store.Save(BlobType::PipelineKey, "k", Bytes("old"));
    store.Flush();
    // The temporary file cannot be created: the old file stays whole.
    fs::create_directory(folder / "k.key.tmp");
    // The return value is ignored on purpose: the test only checks what ends up on disk.
    store.Save(BlobType::PipelineKey, "k", Bytes("new"));
    store.Flush();
    std::vector<u8> bytes;
    store.Load(BlobType::PipelineKey, "k", bytes);
    EXPECT_EQ(bytes, Bytes("old"));
}

TEST(BlobStore, QueuedWritesDrainOnClose) {
    const fs::path folder = FreshFolder("drain");
    {
        DataBase store;
        ASSERT_TRUE(store.OpenAt(folder));
        // 200 distinct names, "0" to "199", each becoming a ".meta" file.
        for (u32 i = 0; i < 200; ++i) {
            store.Save(BlobType::ShaderMeta, fmt::format("{}", i), Bytes("x"));
        }
    } // no flush: the destructor carries the queue out
    // Every entry counts, so the 200 also shows that no temporary files were left over.
    u32 files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator{folder}) {
        ++files;
    }
    EXPECT_EQ(files, 200u);
}

TEST(BlobStore, UncreatableFolderLeavesTheStoreClosed) {
    const fs::path file = FreshFolder("blocker");
    // The path is now a regular file, so no folder can be created beneath it.
    std::ofstream{file} << "a file, not a folder";
    DataBase store;
    EXPECT_FALSE(store.OpenAt(file / "cache"));
    EXPECT_FALSE(store.IsOpened());
    EXPECT_FALSE(store.Save(BlobType::ShaderMeta, "a", Bytes("x")));
    // Removes the blocking file so that a later run starts from nothing.
    fs::remove(file);
}

TEST(BlobStore, FolderNames) {
    // One row per FolderName call: the inputs in order, then the expected name.
    struct Row {
        bool dma;
        const char* suffix;
        bool upscaler, motion, hair;
        const char* name;
    };
    // As the rows show, "-dma-tables" comes first whenever dma is set. A non-empty suffix replaces
    // the "-motion" and "-hair" tags. A null or empty suffix falls back to those tags, which
    // appear only when upscaler is set. A suffix holding "/", "\\" or ".." is ignored like an
    // empty one, so "/../evil" gives the same "KVXX00001-motion" as "".
    const Row rows[]{
        {false, nullptr, false, true, true, "KVXX00001"},
        {true, nullptr, true, true, true, "KVXX00001-dma-tables-motion-hair"},
        {false, nullptr, true, false, true, "KVXX00001-hair"},
        {false, "", true, true, false, "KVXX00001-motion"},
        {false, "-mine", true, true, true, "KVXX00001-mine"},
        {true, "-mine", false, false, false, "KVXX00001-dma-tables-mine"},
        {false, "/../evil", true, true, false, "KVXX00001-motion"},
        {false, "..", false, true, false, "KVXX00001"},
        {false, "a\\b", false, false, false, "KVXX00001"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DataBase::FolderName("KVXX00001", row.dma, row.suffix, row.upscaler, row.motion,
                                       row.hair),
                  row.name);
    }
}

// ---- Records -----------------------------------------------------------------------------------

struct MetaFixture {
    MetaFixture() {
        // A vertex shader identified by hash 0xABCDEF12345, whose user data are the 16 words
        // declared below, 1 through 16.
        info = Shader::Info{Shader::HwStage::Vertex, Shader::SwStage::Vertex, 0xABCDEF12345ull,
                            user_data, 0};
        Shader::BufferResource buffer{};
        // One buffer resource; its word indices and flat mask are fixed values, so that the record
        // bytes stay the same from run to run.
        buffer.word_index[0] = 0;
        buffer.word_index[1] = 1;
        buffer.word_index[2] = 2;
        buffer.word_index[3] = 3;
        buffer.word_from_flat = 0xF;
        info.AddBuffer(buffer);
        info.ud_mask = 0b101;
        info.has_fetch_shader = true;
        // The flat buffer starts as a copy of the 16 user-data words; GiveWalker later grows it to
        // 17.
        info.flat_buf.assign(user_data.begin(), user_data.end());
        runtime = Shader::RuntimeInfo{Shader::SwStage::Vertex, Shader::HwStage::Vertex};
        runtime.sw.vs_info.step_rate_0 = 3;
        fetch.code_bytes = 64;
        fetch.base_vertex_sgpr = 5;
        // Both attributes read from SGPR base 104, at dword offsets 4 and 8. The round-trip test
        // expects the stored replay descriptors to equal user_data[4..7] and user_data[8..11].
        fetch.attributes = {
            Shader::Gcn::VertexAttribute{.slot = 0, .sgpr_base = 104, .dword_offset = 4},
            Shader::Gcn::VertexAttribute{
                .slot = 1, .sgpr_base = 104, .dword_offset = 8, .index_vgpr = 1},
        };
        // The specialization is built from this fixture's info, runtime and fetch data, with
        // bindings 2, 1, 0. Tests that change those members rebuild it when it matters.
        specialization = Shader::StageSpecialization{info, runtime, Shader::Profile{},
                                                     Shader::Backend::Bindings{2, 1, 0}, fetch};
    }
    std::vector<u8> Record() const {
        // Permutation hash 0x1111 and index 2, which the loader and the Python parser both read
        // back. The optional is dereferenced without a check because the fixture is always
        // storable.
        return *Vulkan::ShaderMetaRecord(info, &fetch, specialization, 0x1111, 2);
    }

    std::array<u32, 16> user_data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Shader::Info info;
    Shader::RuntimeInfo runtime;
    Shader::Gcn::FetchShaderData fetch;
    Shader::StageSpecialization specialization;
};

// Holds everything LoadShaderMeta fills in. replay is optional so that an absent replay section
// can be told apart from a present but empty one.
struct Loaded {
    Shader::Info info;
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    Shader::StageSpecialization specialization;
    u64 index = 0;
    std::optional<std::vector<Shader::Info::ReplaySharp>> replay;
};

// Takes the record by value because Unseal strips the seal in place. A bad seal fails here, before
// the parser runs; register_walker is passed through unchanged.
bool Load(std::vector<u8> record, Loaded& out, bool register_walker = true) {
    if (!Serialization::Unseal(record)) {
        return false;
    }
    Archive archive{std::move(record)};
    return Vulkan::LoadShaderMeta(archive, out.info, out.fetch, out.specialization, out.index,
                                  &out.replay, register_walker);
}

TEST(Records, MetaRoundTripIsByteExact) {
    MetaFixture f;
    const std::vector<u8> record = f.Record();
    Loaded loaded;
    ASSERT_TRUE(Load(record, loaded));
    EXPECT_EQ(loaded.index, 2u);
    EXPECT_EQ(loaded.info.pgm_hash, f.info.pgm_hash);
    EXPECT_EQ(loaded.info.buffers.size(), 1u);
    EXPECT_EQ(loaded.info.flat_buf, f.info.flat_buf);
    ASSERT_TRUE(loaded.fetch.has_value());
    EXPECT_EQ(loaded.fetch->attributes, f.fetch.attributes);
    ASSERT_TRUE(loaded.replay.has_value());
    ASSERT_EQ(loaded.replay->size(), 2u);
    // The replay entries hold the descriptors the attributes read from the user data.
    EXPECT_EQ(std::memcmp((*loaded.replay)[0].desc, &f.user_data[4], 16), 0);
    EXPECT_EQ(std::memcmp((*loaded.replay)[1].desc, &f.user_data[8], 16), 0);
    // The loaded specialization is pointed at the loaded info before comparing, so that the
    // comparison looks at contents rather than at two different objects.
    loaded.specialization.info = &loaded.info;
    EXPECT_TRUE(loaded.specialization == f.specialization);
    // Written again from what was read, the record is the same.
    loaded.info.user_data = f.user_data;
    EXPECT_EQ(
        *Vulkan::ShaderMetaRecord(loaded.info, &*loaded.fetch, loaded.specialization, 0x1111, 2),
        record);
}

TEST(Records, EveryTruncationIsStale) {
    MetaFixture f;
    std::vector<u8> record = f.Record();
    ASSERT_TRUE(Serialization::Unseal(record));
    const std::size_t payload = record.size();
    // Cuts of every length from 0 up to one byte short of the full payload are tried.
    for (std::size_t n = 0; n < payload; ++n) {
        // Cut short and sealed again, so that the parser itself meets the end.
        std::vector<u8> cut(record.begin(), record.begin() + n);
        Loaded loaded;
        const bool usable = Load(Serialization::Seal(std::move(cut)), loaded);
        // Only a cut inside the optional replay section leaves a usable record (without it).
        EXPECT_TRUE(!usable || !loaded.replay.has_value() || loaded.replay->empty()) << n;
        // A cut is accepted only if it falls within the final 56 bytes (8 + 48) of the payload,
        // which is where the optional replay section lies.
        EXPECT_TRUE(!usable || n >= payload - 8 - 48) << n;
    }
}

TEST(Records, ReplaySectionBounds) {
    MetaFixture f;
    const auto with_entries = [&](u32 count) {
        // Each call overwrites the fixture's attributes, so later checks in this test see the last
        // count used.
        f.fetch.attributes.assign(count, Shader::Gcn::VertexAttribute{.sgpr_base = 104});
        return f.Record();
    };
    Loaded loaded;
    // 64 replay entries are accepted and 65 are not. An over-long section rejects the whole
    // record, not just the section.
    EXPECT_TRUE(Load(with_entries(64), loaded));
    EXPECT_EQ(loaded.replay->size(), 64u);
    Loaded rejected;
    EXPECT_FALSE(Load(with_entries(65), rejected));
    // No fetch shader: a section of tag and count 0, read as present and empty.
    f.fetch.attributes.clear();
    Loaded empty;
    ASSERT_TRUE(
        Load(*Vulkan::ShaderMetaRecord(f.info, nullptr, f.specialization, 0x1111, 2), empty));
    ASSERT_TRUE(empty.replay.has_value());
    EXPECT_TRUE(empty.replay->empty());
}

/// A test walker generator: notes what it got and gives a walker that writes marked words.
Shader::WalkerInputs g_generated;
// Counts generator calls; each check resets it before loading.
u32 g_generations = 0;
void MarkedWalker(const u32*, u32* flat_buf) {
    // Slot 16 is the 17th word, so callers must size the flat buffer to at least 17 dwords, as
    // GiveWalker does.
    flat_buf[16] = 0x5A5A5A5A;
}
// Always succeeds. It records the inputs it was given and sizes the flat buffer from those inputs,
// so a test can check that the loader passed the stored recipe through.
bool TestGenerator(const Shader::WalkerInputs& inputs, Shader::PersistentSrtInfo& srt) {
    g_generated = inputs;
    ++g_generations;
    srt.walker = &MarkedWalker;
    srt.flat_buf_size = inputs.flat_dwords;
    return true;
}

void GiveWalker(MetaFixture& f) {
    // Five operations. Operation 3 reads using the results of operations 0 and 2, and operation 4
    // stores the result of operation 3 into slot 16, the one word past the 16 user-data words.
    f.info.walker_inputs.flat_dwords = 17;
    f.info.walker_inputs.ops = {
        Shader::WalkerOp{.code = Shader::WalkerOp::UserData, .value = 0},
        Shader::WalkerOp{.code = Shader::WalkerOp::UserData, .value = 1},
        Shader::WalkerOp{.code = Shader::WalkerOp::Immediate, .value = 3},
        Shader::WalkerOp{.code = Shader::WalkerOp::ReadConst, .args = {0, 2}},
        Shader::WalkerOp{.code = Shader::WalkerOp::Store, .slot = 16, .args = {3}},
    };
    // A walker and a 17-word flat buffer are set, matching the recipe, so the record has a walker
    // that it must store as inputs rather than as code.
    f.info.srt_info.walker = &MarkedWalker;
    f.info.srt_info.flat_buf_size = 17;
    f.info.flat_buf.push_back(0);
}

TEST(Records, WalkerInputsAreStoredInsteadOfCode) {
    MetaFixture f;
    GiveWalker(f);
    const std::vector<u8> record = f.Record();
    // The record holds no machine code: the walker's address and length fields are zero.
    std::vector<u8> payload = record;
    ASSERT_TRUE(Serialization::Unseal(payload));
    // Searches the payload for the first 16 bytes of MarkedWalker's code; they must not appear
    // anywhere.
    EXPECT_EQ(std::search(payload.begin(), payload.end(),
                          reinterpret_cast<const u8*>(&MarkedWalker),
                          reinterpret_cast<const u8*>(&MarkedWalker) + 16),
              payload.end());
    // Without a generator the shader is not taken from the cache.
    Shader::SetWalkerGenerator(nullptr);
    Loaded none;
    EXPECT_FALSE(Load(record, none));
    Shader::SetWalkerGenerator(&TestGenerator);
    Loaded loaded;
    g_generations = 0;
    ASSERT_TRUE(Load(record, loaded));
    EXPECT_EQ(g_generations, 1u);
    EXPECT_EQ(g_generated.ops.size(), 5u);
    EXPECT_EQ(loaded.info.srt_info.walker, &MarkedWalker);
    EXPECT_EQ(loaded.info.srt_info.flat_buf_size, 17u);
    // The recipe's inspection leaves the walker unmade.
    Loaded inspected;
    // With register_walker false the record still loads, but no walker is made and the call count
    // stays at 1.
    ASSERT_TRUE(Load(record, inspected, false));
    EXPECT_EQ(inspected.info.srt_info.walker, nullptr);
    EXPECT_EQ(g_generations, 1u);
    // Tampered inputs, sealed again so that only their parse can refuse them: an operand that
    // names a later operation, a store into the user data, and bytes that are not whole
    // operations never reach the generator.
    const auto tamper = [&](auto&& edit) {
        MetaFixture t;
        GiveWalker(t);
        edit(t.info.walker_inputs);
        Loaded out;
        g_generations = 0;
        const bool usable = Load(t.Record(), out);
        // A case counts as a failure if the record loaded or the generator was called even once.
        return usable || g_generations != 0;
    };
    // Operand 4 names the store, which comes after operation 3.
    EXPECT_FALSE(tamper([](Shader::WalkerInputs& w) { w.ops[3].args[0] = 4; }));
    // Slot 3 lies inside the 16 user-data words.
    EXPECT_FALSE(tamper([](Shader::WalkerInputs& w) { w.ops[4].slot = 3; }));
    // 99 is not an operation code the parser accepts.
    EXPECT_FALSE(tamper([](Shader::WalkerInputs& w) { w.ops[0].code = 99; }));
    std::vector<u8> bytes = f.info.walker_inputs.Serialize();
    // Dropping the last byte leaves a partial operation, and Parse must refuse it.
    bytes.pop_back();
    Shader::WalkerInputs parsed;
    EXPECT_FALSE(Shader::WalkerInputs::Parse(bytes, parsed));
    // A walker without inputs cannot be stored at all.
    f.info.walker_inputs = {};
    // The walker pointer is still set but its inputs are empty, so ShaderMetaRecord gives no
    // record at all.
    EXPECT_FALSE(Vulkan::ShaderMetaRecord(f.info, &f.fetch, f.specialization, 1, 0).has_value());
    Shader::SetWalkerGenerator(nullptr);
}

TEST(Records, VertexPermutationWithObjectMotionIsNotReused) {
    MetaFixture f;
    // The specialization is rebuilt after the change so that the record carries object motion;
    // such a vertex permutation must not be loaded back.
    f.runtime.hw.vs_info.object_motion = 1;
    f.specialization = Shader::StageSpecialization{f.info, f.runtime, Shader::Profile{},
                                                   Shader::Backend::Bindings{}, f.fetch};
    Loaded loaded;
    EXPECT_FALSE(Load(f.Record(), loaded));
}

Vulkan::GraphicsPipelineKey ValidKey() {
    Vulkan::GraphicsPipelineKey key{};
    // Stage slot 3 needs a non-zero hash; zeroing it is one of the refused cases below.
    key.stage_hashes[3] = 0x77;
    // 4 | (2 << 5) = 4 + 64 = 68, the raster_state value the Python parser prints.
    key.raster_state = 4 | (2u << 5);
    key.num_samples = 1;
    key.depth_samples = 1;
    key.logic_op = 0xCC;
    key.num_color_attachments = 1;
    key.color_buffers[0].format = 10;
    key.color_samples[0] = 1;
    return key;
}

TEST(Records, KeyRecordsRoundTripAndRefuseBadValues) {
    Vulkan::GraphicsPipeline::SerializationSupport support;
    support.vertex_attributes.push_back({0, 0, vk::Format::eR32G32B32A32Sfloat, 0});
    support.vertex_bindings.push_back({0, 16, vk::VertexInputRate::eInstance});
    support.vertex_divisors.push_back({0, 3});
    support.multisample_state.rasterizationSamples = vk::SampleCountFlagBits::e4;
    support.discard_fs_spirv = {Vulkan::SpirvMagic, 0x10000, 0, 5, 0};
    // A key record opens with its version word, which is read first. The Reader moves the
    // archive's offset, so ReadPipelineKeyRecord carries on just after that word.
    const auto read = [](std::vector<u8> record, Vulkan::PipelineKeyRecord& out) {
        if (!Serialization::Unseal(record)) {
            return false;
        }
        Archive archive{std::move(record)};
        Reader r{archive};
        return r.Read<u32>() == Serialization::PipelineKeyVersion() &&
               Vulkan::ReadPipelineKeyRecord(archive, out);
    };
    Vulkan::PipelineKeyRecord out;
    ASSERT_TRUE(read(Vulkan::GraphicsKeyRecord(ValidKey(), support, true), out));
    const Vulkan::GraphicsPipelineKey valid = ValidKey();
    EXPECT_EQ(std::memcmp(&out.graphics_key, &valid, sizeof(valid)), 0);
    EXPECT_EQ(out.support.vertex_divisors[0].divisor, 3u);
    EXPECT_EQ(out.support.multisample_state.rasterizationSamples, vk::SampleCountFlagBits::e4);
    EXPECT_TRUE(out.discard_stage);
    EXPECT_EQ(out.support.discard_fs_spirv, support.discard_fs_spirv);
    Vulkan::PipelineKeyRecord compute;
    ASSERT_TRUE(read(Vulkan::ComputeKeyRecord(0x1234), compute));
    // Compute records are kind 1; graphics records are kind 0, as the Python parser reports.
    EXPECT_EQ(compute.kind, 1u);
    EXPECT_EQ(compute.compute_key, 0x1234u);
    // Values the pipeline constructors would stop on, each on its own.
    const auto refused = [&](auto&& edit) {
        Vulkan::GraphicsPipelineKey key = ValidKey();
        Vulkan::GraphicsPipeline::SerializationSupport s = support;
        bool discard = true;
        edit(key, s, discard);
        Vulkan::PipelineKeyRecord r;
        return !read(Vulkan::GraphicsKeyRecord(key, s, discard), r);
    };
    using Support = Vulkan::GraphicsPipeline::SerializationSupport;
    using Key = Vulkan::GraphicsPipelineKey;
    EXPECT_TRUE(refused([](Key& k, Support&, bool&) { k.raster_state = 0; }));
    EXPECT_TRUE(refused([](Key& k, Support&, bool&) { k.raster_state = 18; }));
    EXPECT_TRUE(refused([](Key& k, Support&, bool&) { k.depth_state = 2; }));
    EXPECT_TRUE(refused([](Key& k, Support&, bool&) { k.num_samples = 3; }));
    EXPECT_TRUE(refused([](Key& k, Support&, bool&) { k.blend_controls[0] = 11; }));
    EXPECT_TRUE(refused([](Key& k, Support&, bool&) { k.logic_op = 0x5B; }));
    EXPECT_TRUE(refused([](Key& k, Support&, bool&) { k.color_buffers[0].format = 7; }));
    EXPECT_TRUE(refused([](Key& k, Support&, bool&) { k.stage_hashes[3] = 0; }));
    EXPECT_TRUE(refused([](Key&, Support& s, bool&) { s.vertex_attributes[0].location = 40; }));
    EXPECT_TRUE(refused([](Key&, Support& s, bool&) { s.discard_fs_spirv[0] = 0; }));
    EXPECT_TRUE(refused([](Key&, Support& s, bool&) { s.discard_fs_spirv.clear(); }));
    // Every truncation of a valid key record is stale.
    std::vector<u8> payload = Vulkan::GraphicsKeyRecord(ValidKey(), support, true);
    ASSERT_TRUE(Serialization::Unseal(payload));
    // Unlike meta records, key records have no optional tail, so every cut, down to length 0, must
    // fail.
    for (std::size_t n = 0; n < payload.size(); ++n) {
        Vulkan::PipelineKeyRecord r;
        EXPECT_FALSE(read(Serialization::Seal({payload.begin(), payload.begin() + n}), r)) << n;
    }
}

std::map<std::string, std::string> ParseWithPython(const char* kind, const fs::path& file) {
    // KV8_PYTHON and KV8_PIPELINE_TEST_DIR come from the build. The script gets the record kind
    // and the file path as arguments.
    const std::string command = fmt::format("{} {}/parse_records.py {} {}", KV8_PYTHON,
                                            KV8_PIPELINE_TEST_DIR, kind, file.string());
    std::FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::map<std::string, std::string> fields;
    char line[512];
    // Each output line is "name value", split at the first space. A line with no space gives an
    // empty value, and a repeated name keeps its last value.
    while (pipe != nullptr && std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text{line};
        // Removes the trailing newline before splitting.
        text.pop_back();
        const auto space = text.find(' ');
        fields[text.substr(0, space)] = space == std::string::npos ? "" : text.substr(space + 1);
    }
    // pclose returns the script's exit status, which must be 0. A pipe that never opened counts as
    // -1, which fails the check.
    EXPECT_EQ(pipe != nullptr ? pclose(pipe) : -1, 0);
    return fields;
}

TEST(Records, AnIndependentParserReadsThem) {
    const fs::path folder = FreshFolder("python");
    fs::create_directories(folder);
    MetaFixture f;
    // Record() is deterministic, so the two calls give the same bytes for data and size.
    std::ofstream{folder / "r.meta", std::ios::binary}.write(
        reinterpret_cast<const char*>(f.Record().data()),
        static_cast<std::streamsize>(f.Record().size()));
    const auto meta = ParseWithPython("meta", folder / "r.meta");
    // Versions appear as their low halves (10 and 7), without the fingerprint.
    EXPECT_EQ(meta.at("meta_version"), "10");
    EXPECT_EQ(meta.at("spv_version"), "7");
    EXPECT_EQ(meta.at("perm_hash"), "0x1111");
    EXPECT_EQ(meta.at("perm_index"), "2");
    // These echo the fixture: bindings 2 1 0, permutation hash 0x1111 and index 2, 64 fetch code
    // bytes, base vertex SGPR 5 and two attributes.
    EXPECT_EQ(meta.at("bindings"), "2 1 0");
    EXPECT_EQ(meta.at("runtime_stage"), "3 1");
    EXPECT_EQ(meta.at("fetch_marker"), "40");
    EXPECT_EQ(meta.at("fetch_code_bytes"), "64");
    EXPECT_EQ(meta.at("fetch_regs"), "5 -1");
    EXPECT_EQ(meta.at("fetch_attributes"), "2");
    EXPECT_EQ(meta.at("vs_attribs"), "2");
    EXPECT_EQ(meta.at("buffers"), "1");
    EXPECT_EQ(meta.at("info_counts"), "1 0 0 0");
    EXPECT_EQ(meta.at("info_hash"), "0xabcdef12345");
    EXPECT_EQ(meta.at("info_stages"), "1 3");
    // The flat buffer reports the fixture's 16 words, beginning 1 2 3 4, the same as the user
    // data.
    EXPECT_EQ(meta.at("flat_buf"), "16 1 2 3 4");
    EXPECT_EQ(meta.at("srt"), "0 0 16 0");
    // Zero walker bytes: the fixture has no walker.
    EXPECT_EQ(meta.at("walker_bytes"), "0");
    EXPECT_EQ(meta.at("replay_tag"), "0x50524853");
    EXPECT_EQ(meta.at("replay_count"), "2");
    EXPECT_EQ(meta.at("rest"), "0");

    Vulkan::GraphicsPipeline::SerializationSupport support;
    support.vertex_bindings.push_back({0, 16, vk::VertexInputRate::eVertex});
    support.multisample_state.rasterizationSamples = vk::SampleCountFlagBits::e1;
    // The auxiliary SPIR-V is six words, which the parser reports as aux_tcs 6.
    support.aux_tcs_spirv = {Vulkan::SpirvMagic, 1, 2, 3, 4, 5};
    const std::vector<u8> key = Vulkan::GraphicsKeyRecord(ValidKey(), support, false);
    std::ofstream{folder / "g.key", std::ios::binary}.write(
        reinterpret_cast<const char*>(key.data()), static_cast<std::streamsize>(key.size()));
    const auto parsed = ParseWithPython("key", folder / "g.key");
    EXPECT_EQ(parsed.at("key_version"), "6");
    EXPECT_EQ(parsed.at("kind"), "0");
    // Only slot 3 carries a hash, 0x77 from ValidKey.
    EXPECT_EQ(parsed.at("stage_hashes"), "0x0 0x0 0x0 0x77 0x0 0x0");
    EXPECT_EQ(parsed.at("raster_state"), "68");
    EXPECT_EQ(parsed.at("attributes"), "0");
    EXPECT_EQ(parsed.at("bindings"), "1");
    EXPECT_EQ(parsed.at("multisample"), "24 1");
    EXPECT_EQ(parsed.at("aux_tcs"), "6");
    EXPECT_EQ(parsed.at("aux_tes"), "0");
    // discard is 0 because false was passed for the discard stage.
    EXPECT_EQ(parsed.at("discard"), "0");
    EXPECT_EQ(parsed.at("rest"), "0");
}

} // namespace
