// The disk cache on lavapipe: what one start compiles, the next start rebuilds before any draw
// without compiling; the profile check; stale records; the clip-distance discard stage after a
// restart. Two of the tests run the program itself as separate starts.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <fmt/format.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/path_util.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/pipeline_rig.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/stub_recompiler.h"
#include "video_core/renderer_vulkan/vk_blob_store.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"

namespace {

namespace fs = std::filesystem;
using namespace PipelineTest;
using Storage::BlobType;
using Vulkan::PermutationHash;
namespace Reg = AmdGpu::Reg;

// Hashes of the three test shaders. The stub descriptions are keyed by them, and the cache records
// are named after them (PermutationHash(kVs, n), BinaryName(kCs, 0)), which lets the tests find
// and edit those records.
constexpr u64 kVs = 0x7A00000000000001ull;
constexpr u64 kPs = 0x7B00000000000002ull;
constexpr u64 kCs = 0x7C00000000000003ull;
// Side of the square depth target in DrawDiscard; also the row length used to turn a readback
// index into a column.
constexpr u32 kSize = 16;

/// The cache folder of this game and the default settings.
fs::path CacheFolder() {
    // Every record the tests read, edit or delete lives under this folder; SetUp removes it so
    // that each test begins with no records.
    return Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / "KVXX00001-hair";
}

// Start's destructor clears all stub descriptions, so each start (and the child process) describes
// the shaders again. The fragment shader writes green to target 0 only (mrt_mask 1), the vertex
// shader takes the defaults, and the compute shader reads one storage buffer from user-data words
// 0 to 3.
void DescribeShaders() {
    StubShader ps;
    ps.mrt_mask = 1;
    ps.color = {0.0f, 1.0f, 0.0f, 1.0f};
    SetStubShader(kPs, ps);
    SetStubShader(kVs, StubShader{});
    StubShader cs;
    cs.num_buffers = 1;
    SetStubShader(kCs, cs);
}

/// One start: a pipeline cache with the disk cache on, over its own store object.
struct Start {
    // The order matters: the shaders are described and the store exists before the rig is built,
    // because the cache warms up during that construction. The translation count is taken before
    // it, so warm-up translations count in TranslationsSinceStart. Stdout is captured only around
    // construction, where the warm-up line is printed.
    explicit Start(std::function<void(Shader::Profile&)> adjust = {}) {
        DescribeShaders();
        store = std::make_unique<Storage::DataBase>();
        Vulkan::PipelineCache::Options options;
        options.store = store.get();
        options.adjust_profile = std::move(adjust);
        translations_before = Translations();
        testing::internal::CaptureStdout();
        rig = std::make_unique<CacheRig>(options);
        warm_up = testing::internal::GetCapturedStdout();
        // Places the shaders in guest memory and sets the draw and compute state, so later
        // pipeline lookups find these stages.
        rig->gpu.BasicDraw(rig->guest.PlaceShader(0x0000, kVs),
                           rig->guest.PlaceShader(0x1000, kPs));
        rig->gpu.SetCompute(rig->guest.PlaceShader(0x2000, kCs), 64, 1, 1);
    }
    ~Start() {
        // The cache holds only a raw pointer to the store, so the rig must go first.
        rig.reset();
        store.reset(); // carries out the queued writes
        // Runs after both resets, so it also covers modules emitted while the rig shuts down.
        ExpectEmittedModulesValid();
        ClearStubShaders();
    }
    Vulkan::PipelineCache& Cache() {
        return *rig->cache;
    }
    /// Three graphics pipelines (vertex rounding modes) and one compute pipeline.
    void UseEverything() {
        // Bits 12 and up of the vertex stage's PGM_RSRC1 select modes 0, 1 and 2, giving three
        // vertex permutations. With the fragment and compute shaders that makes the five
        // translations of a cold start. A failed ASSERT here returns only from this method.
        for (u32 mode = 0; mode < 3; ++mode) {
            rig->gpu[Reg::ShaderPgmLo(1) + Reg::PgmRsrc1Offset] = mode << 12;
            ASSERT_NE(Cache().GetGraphicsPipeline({}, nullptr), nullptr);
        }
        ASSERT_NE(Cache().GetComputePipeline(), nullptr);
    }
    u32 TranslationsSinceStart() const {
        // Unsigned difference of the global counter, so it holds only while the counter grows
        // during the start.
        return Translations() - translations_before;
    }

    std::unique_ptr<Storage::DataBase> store;
    std::unique_ptr<CacheRig> rig;
    std::string warm_up;
    u32 translations_before = 0;
};

struct WarmUp : testing::Test {
    void SetUp() override {
        fs::remove_all(CacheFolder());
    }
};

// Turns "Pipeline warm-up: 4 of 4 pipelines" into "4 of 4". With no match it returns the whole
// output, so a failed EXPECT_EQ shows what was actually logged.
std::string WarmUpLine(const std::string& out) {
    std::smatch m;
    std::regex_search(out, m, std::regex{"Pipeline warm-up: (\\d+) of (\\d+) pipelines"});
    return m.size() == 3 ? m[1].str() + " of " + m[2].str() : out;
}

TEST_F(WarmUp, SecondStartRebuildsEverythingWithoutCompiling) {
    {
        Start first;
        EXPECT_EQ(WarmUpLine(first.warm_up), "0 of 0");
        first.UseEverything();
        // Three vertex permutations, the fragment and the compute shader.
        EXPECT_EQ(first.TranslationsSinceStart(), 5u);
    }
    Start second;
    // Four pipelines: the three vertex permutations and the compute pipeline.
    EXPECT_EQ(WarmUpLine(second.warm_up), "4 of 4");
    EXPECT_EQ(second.Cache().NumGraphicsPipelines(), 3u);
    EXPECT_EQ(second.Cache().NumComputePipelines(), 1u);
    // If the compile counter is unchanged after UseEverything, every lookup was served by a
    // pipeline the warm-up had already built.
    const u32 compiles = Vulkan::g_gm_compiles;
    second.UseEverything();
    EXPECT_EQ(Vulkan::g_gm_compiles, compiles);
    EXPECT_EQ(second.TranslationsSinceStart(), 0u);
}

TEST_F(WarmUp, ProfileOfAnotherSizeClearsTheCache) {
    {
        Start first;
        first.UseEverything();
    }
    // 63 bytes: the size and compatibility warnings, then a clear of every file.
    std::vector<u8> profile(63, 0);
    // Sealed, so the record passes the seal check and reaches the size check, which rejects it.
    Storage::WriteAtomically(CacheFolder() / "profile.bin",
                             Serialization::Seal(std::move(profile)));
    // Stderr is captured across the second start's destruction as well, because the clear may be
    // logged before or after the warm-up.
    testing::internal::CaptureStderr();
    {
        Start second;
        EXPECT_EQ(WarmUpLine(second.warm_up), "0 of 0");
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Pipeline cache profile has unexpected size (63 != 64)"), std::string::npos);
    EXPECT_NE(log.find("Pipeline cache isn't compatible with current system"), std::string::npos);
    EXPECT_NE(log.find("Pipeline cache cleared ("), std::string::npos);
}

TEST_F(WarmUp, TheProfilesLastByteIsNotCompared) {
    {
        Start first;
        first.UseEverything();
    }
    auto stored = Storage::ReadWhole(CacheFolder() / "profile.bin");
    ASSERT_TRUE(stored.has_value());
    ASSERT_TRUE(Serialization::Unseal(*stored));
    ASSERT_EQ(stored->size(), 64u);
    (*stored)[63] ^= 0x5A;
    Storage::WriteAtomically(CacheFolder() / "profile.bin",
                             Serialization::Seal(std::move(*stored)));
    Start second;
    EXPECT_EQ(WarmUpLine(second.warm_up), "4 of 4");
}

TEST_F(WarmUp, MissingStageRecordMakesThePipelineStale) {
    {
        Start first;
        // Only one graphics pipeline and no compute one, so exactly one key record exists; its
        // path is kept to check later that it was deleted.
        ASSERT_NE(first.Cache().GetGraphicsPipeline({}, nullptr), nullptr);
    }
    // The vertex stage's meta record is gone.
    ASSERT_TRUE(fs::remove(CacheFolder() / (Vulkan::MetaName(PermutationHash(kVs, 0)) + ".meta")));
    std::vector<fs::path> keys;
    for (const auto& entry : fs::directory_iterator{CacheFolder()}) {
        if (entry.path().extension() == ".key") {
            keys.push_back(entry.path());
        }
    }
    ASSERT_EQ(keys.size(), 1u);
    Start second;
    EXPECT_EQ(WarmUpLine(second.warm_up), "0 of 1");
    // The fragment stage was loaded before the vertex stage failed: its program stays.
    EXPECT_NE(second.Cache().FindProgram(kPs), nullptr);
    // Deletions of stale records are queued, so the store is flushed before the file is checked.
    second.store->Flush();
    EXPECT_FALSE(fs::exists(keys[0]));
}

/// Reads, edits and seals again a stored record.
std::vector<u8> Edit(const fs::path& path, const std::function<void(std::vector<u8>&)>& edit) {
    auto bytes = Storage::ReadWhole(path);
    EXPECT_TRUE(bytes.has_value() && Serialization::Unseal(*bytes));
    edit(*bytes);
    return Serialization::Seal(std::move(*bytes));
}

TEST_F(WarmUp, PermutationConflictIsReportedAndStale) {
    {
        Start first;
        first.UseEverything();
    }
    // A copy of permutation 1's records that calls itself permutation 3, with a pipeline key
    // that names it: the same specialization at two indices.
    const fs::path folder = CacheFolder();
    const std::string meta1 = Vulkan::MetaName(PermutationHash(kVs, 1));
    const std::string meta3 = Vulkan::MetaName(PermutationHash(kVs, 3));
    Storage::WriteAtomically(folder / (meta3 + ".meta"),
                             Edit(folder / (meta1 + ".meta"), [](std::vector<u8>& b) {
                                 // The 8 bytes at offset 16 of the unsealed meta record receive
                                 // the new permutation index.
                                 const u64 index = 3;
                                 std::memcpy(b.data() + 16, &index, 8);
                             }));
    fs::copy_file(folder / (Vulkan::BinaryName(kVs, 1) + ".spv"),
                  folder / (Vulkan::BinaryName(kVs, 3) + ".spv"));
    Vulkan::GraphicsPipelineKey key{};
    // Finds the pipeline key (a "g_" file; the key sits at offset 8 of the unsealed record) whose
    // slot 3 names vertex permutation 1. It repoints that slot to permutation 3 and writes the
    // copy under the name derived from the XXH3 hash of the new key.
    for (const auto& entry : fs::directory_iterator{folder}) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("g_")) {
            auto record = Storage::ReadWhole(entry.path());
            ASSERT_TRUE(Serialization::Unseal(*record));
            std::memcpy(&key, record->data() + 8, sizeof(key));
            if (key.stage_hashes[3] != PermutationHash(kVs, 1)) {
                continue;
            }
            key.stage_hashes[3] = PermutationHash(kVs, 3);
            std::memcpy(record->data() + 8, &key, sizeof(key));
            Storage::WriteAtomically(
                folder / (Vulkan::GraphicsKeyName(XXH3_64bits(&key, sizeof(key))) + ".key"),
                Serialization::Seal(std::move(*record)));
            break;
        }
    }
    testing::internal::CaptureStderr();
    {
        Start second;
        // Five keys: the four original pipelines load, and the fifth fails because permutation 3
        // repeats permutation 1.
        EXPECT_EQ(WarmUpLine(second.warm_up), "4 of 5");
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("conflicts with index"),
              std::string::npos);
}

TEST_F(WarmUp, DamagedRecordsAreRemovedNotFatal) {
    {
        Start first;
        first.UseEverything();
    }
    const fs::path folder = CacheFolder();
    // A flipped byte in a SPIR-V record, a meta record cut short, and a key record of a
    // duplicate name are stale; their files go.
    auto spv = Storage::ReadWhole(folder / (Vulkan::BinaryName(kCs, 0) + ".spv"));
    (*spv)[20] ^= 1;
    Storage::WriteAtomically(folder / (Vulkan::BinaryName(kCs, 0) + ".spv"), *spv);
    const fs::path ps_meta = folder / (Vulkan::MetaName(PermutationHash(kPs, 0)) + ".meta");
    auto meta = Storage::ReadWhole(ps_meta);
    meta->resize(meta->size() / 2);
    Storage::WriteAtomically(ps_meta, *meta);
    Start second;
    // All four fail: the compute pipeline uses the damaged SPIR-V, and every graphics pipeline
    // shares the truncated fragment meta record.
    EXPECT_EQ(WarmUpLine(second.warm_up), "0 of 4");
    second.store->Flush();
    EXPECT_FALSE(fs::exists(folder / (Vulkan::BinaryName(kCs, 0) + ".spv")));
    EXPECT_FALSE(fs::exists(ps_meta));
    u32 keys = 0;
    for (const auto& entry : fs::directory_iterator{folder}) {
        keys += entry.path().extension() == ".key" ? 1 : 0;
    }
    // Every key record was stale and has gone, along with the damaged files.
    EXPECT_EQ(keys, 0u);
}

// ---- The clip-distance discard stage -----------------------------------------------------------

/// A depth-only draw whose clip distance (the x coordinate) is honoured by the generated discard
/// stage, read back from a 32-bit depth target.
std::vector<f32> DrawDiscard(Start& start) {
    FakeGpu& gpu = start.rig->gpu;
    // No pixel shader, so only depth is written, and the clip-distance discard stage is what
    // decides which pixels survive.
    gpu.SetStage(0, 0); // no pixel shader
    gpu[Reg::CbColorControl] = 0xCCu << 16;
    gpu[Reg::DbZInfo] = 3;
    gpu[Reg::DbZReadBase] = 0x100;
    gpu[Reg::PaClClipCntl] = 1 | (1u << 19); // one user plane, 0..w clip space
    gpu[Reg::PaClVsOutCntl] = 0x00600001;    // clip distance 0 in the second slot
    // On failure an empty vector is returned, so the caller's size ASSERT fails instead of drawing
    // with no pipeline.
    Vulkan::GraphicsPipeline* pipeline = start.Cache().GetGraphicsPipeline({}, nullptr);
    EXPECT_NE(pipeline, nullptr);
    if (pipeline == nullptr) {
        return {};
    }
    Target depth{vk::Format::eD32Sfloat, kSize, kSize,
                 vk::ImageUsageFlagBits::eDepthStencilAttachment, vk::ImageAspectFlagBits::eDepth};
    auto& sch = *start.rig->scheduler;
    // The depth image must be in attachment layout before rendering. The clear to 1.0 means
    // discarded pixels read back as 1.0.
    sch.Record([&](vk::CommandBuffer cmd) {
        Transition(cmd, depth.image, depth.aspect, vk::ImageLayout::eUndefined,
                   vk::ImageLayout::eDepthAttachmentOptimal);
    });
    Vulkan::RenderState state{};
    state.depth_view = depth.view;
    state.depth_layout = vk::ImageLayout::eDepthAttachmentOptimal;
    state.has_depth = 1;
    state.clear_depth = 1;
    state.depth_clear_value = 1.0f;
    state.width = kSize;
    state.height = kSize;
    state.num_layers = 1;
    sch.BeginRendering(state);
    pipeline->BindResources({}, Shader::PushData{});
    const Vulkan::PipelineCaps caps = start.Cache().GetCaps();
    sch.Record([&](vk::CommandBuffer cmd) {
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline->Handle());
        SetDynamicState(cmd, caps, kSize, kSize, true);
        cmd.draw(3, 1, 0, 0);
    });
    sch.EndRendering();
    sch.Record([&](vk::CommandBuffer cmd) {
        depth.RecordReadback(cmd, vk::ImageLayout::eDepthAttachmentOptimal);
    });
    sch.Finish();
    // kSize * kSize floats; the caller reads i % kSize as the column.
    const auto* values = reinterpret_cast<const f32*>(depth.Data());
    return {values, values + kSize * kSize};
}

TEST_F(WarmUp, DiscardStageSurvivesARestart) {
    // The clip-distance emulation of a driver that needs it.
    const auto nvidia = [](Shader::Profile& profile) { profile.driver_is_nvidia = true; };
    std::vector<f32> before;
    {
        Start first{nvidia};
        before = DrawDiscard(first);
    }
    ASSERT_EQ(before.size(), kSize * kSize);
    for (u32 i = 0; i < before.size(); ++i) {
        // Left half discarded, right half drawn at 0.5. For example i = 21 is column 5 (< 8),
        // giving 1.0, and i = 9 is column 9, giving 0.5.
        ASSERT_EQ(before[i], (i % kSize) < kSize / 2 ? 1.0f : 0.5f) << i;
    }
    Start second{nvidia};
    // One graphics pipeline, the only pipeline DrawDiscard creates.
    EXPECT_EQ(WarmUpLine(second.warm_up), "1 of 1");
    const u32 compiles = Vulkan::g_gm_compiles;
    EXPECT_EQ(DrawDiscard(second), before);
    EXPECT_EQ(Vulkan::g_gm_compiles, compiles);
}

// ---- Separate starts ---------------------------------------------------------------------------

/// Runs this program as another start in the same user folder; its output.
std::string RunStart(const char* mode, const std::string& extra_env = {}) {
    // Reruns this executable, located through Linux's /proc/self/exe, filtered to
    // WarmUpChild.Start and pointed at the same user folder. Stdout and stderr go together into
    // child.txt; extra_env is added as one more env assignment. std::system returns 0 only when
    // the child's tests pass.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path out = Common::FS::GetUserPath(Common::FS::PathType::UserDir) / "child.txt";
    const std::string command =
        fmt::format("env KV8_PIPELINE_USER_DIR={} KV8_PIPELINE_CHILD={} {} {} "
                    "--gtest_filter=WarmUpChild.Start > {} 2>&1",
                    Common::FS::GetUserPath(Common::FS::PathType::UserDir).string(), mode,
                    extra_env, self.string(), out.string());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file{out};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(WarmUpChild, Start) {
    // Only whether the variable is set matters: "compile" and "warm" differ only in what is
    // already on disk.
    const char* mode = std::getenv("KV8_PIPELINE_CHILD");
    if (mode == nullptr) {
        GTEST_SKIP() << "run by the separate-start tests";
    }
    DescribeShaders();
    // Default options, so this start uses the process-wide store instead of a Start's own.
    CacheRig rig{Vulkan::PipelineCache::Options{}}; // the process-wide store
    rig.gpu.BasicDraw(rig.guest.PlaceShader(0x0000, kVs), rig.guest.PlaceShader(0x1000, kPs));
    rig.gpu.SetCompute(rig.guest.PlaceShader(0x2000, kCs), 64, 1, 1);
    const u32 translations = Translations();
    for (u32 mode_bits = 0; mode_bits < 3; ++mode_bits) {
        rig.gpu[Reg::ShaderPgmLo(1) + Reg::PgmRsrc1Offset] = mode_bits << 12;
        ASSERT_NE(rig.cache->GetGraphicsPipeline({}, nullptr), nullptr);
    }
    ASSERT_NE(rig.cache->GetComputePipeline(), nullptr);
    // These printed lines are what the parent searches for in the child's output.
    std::printf("translations during play: %u\n", Translations() - translations);
    std::printf("cache folder exists: %d\n", fs::exists(CacheFolder()) ? 1 : 0);
}

TEST_F(WarmUp, TwoStartsInTwoProcesses) {
    // The first child finds no records and translates all five stages; the second child warms all
    // four pipelines and translates none.
    const std::string first = RunStart("compile");
    EXPECT_EQ(WarmUpLine(first), "0 of 0");
    EXPECT_NE(first.find("translations during play: 5"), std::string::npos) << first;
    const std::string second = RunStart("warm");
    EXPECT_EQ(WarmUpLine(second), "4 of 4");
    EXPECT_NE(second.find("translations during play: 0"), std::string::npos) << second;
}

TEST_F(WarmUp, SwitchedOffCacheMakesNoFolder) {
    // With the cache switched off, the child must print no warm-up line and must not create the
    // cache folder.
    const std::string out = RunStart("off", "VT_PIPELINE_CACHE=0");
    EXPECT_EQ(out.find("Pipeline warm-up"), std::string::npos) << out;
    EXPECT_NE(out.find("cache folder exists: 0"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(CacheFolder()));
}

} // namespace
