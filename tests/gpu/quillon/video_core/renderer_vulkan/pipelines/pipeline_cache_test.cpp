// The pipeline cache on lavapipe: fixture draws and dispatches get pipelines that run, each
// permutation is compiled once, preparation selects without compiling, the SPIR-V size limit,
// the oversized-shader list and the background build with its hand-over.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/mman.h>

#include "common/path_util.h"
#include "gpu/shim/settings/vt_settings.h"
#include "shader_recompiler/info.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/pipeline_rig.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/stub_recompiler.h"
#include "video_core/renderer_vulkan/vk_big_shader.h"

namespace {

using namespace PipelineTest;
using Vulkan::PermutationHash;
namespace Reg = AmdGpu::Reg;

// Hashes that key the stub recompiler's StubShader definitions. The tests compare pipeline keys
// against PermutationHash of these values, never against the raw hash alone.
constexpr u64 kVs = 0xAAAA000000000001ull;
constexpr u64 kPs = 0xBBBB000000000002ull;
constexpr u64 kCs = 0xCCCC000000000003ull;
// Width and height of the draw target in texels, so Draw copies back 16 * 16 = 256 words of 4
// bytes each.
constexpr u32 kSize = 16;

// Builds a cache with the given options and registers stubs for the vertex and pixel hashes. It
// then sets up a basic draw whose stages read guest code placed at offsets 0 and 0x1000. The pixel
// stub writes to render target 0 only (mrt_mask 1), which is why Draw needs a single color
// attachment.
struct Rig : CacheRig {
    explicit Rig(const Vulkan::PipelineCache::Options& options = NoDiskCache())
        : CacheRig{options} {
        StubShader ps;
        ps.mrt_mask = 1;
        ps.color = {1.0f, 0.0f, 1.0f, 1.0f};
        SetStubShader(kPs, ps);
        SetStubShader(kVs, StubShader{});
        gpu.BasicDraw(guest.PlaceShader(0x0000, kVs), guest.PlaceShader(0x1000, kPs));
    }
    // Validates the modules emitted during the test, then empties the stub table so stubs
    // registered by one test do not leak into the next.
    ~Rig() {
        ExpectEmittedModulesValid();
        ClearStubShaders();
    }

    /// Draws three vertices into a fresh 16x16 RGBA8 target and returns its texels.
    std::vector<u32> Draw(Vulkan::GraphicsPipeline* pipeline, u32 vertices = 3) {
        // A new target per call, moved out of eUndefined, so no texel from an earlier draw can
        // survive into this readback.
        Target color{vk::Format::eR8G8B8A8Unorm, kSize, kSize,
                     vk::ImageUsageFlagBits::eColorAttachment, vk::ImageAspectFlagBits::eColor};
        auto& sch = *scheduler;
        sch.Record([&](vk::CommandBuffer cmd) {
            Transition(cmd, color.image, color.aspect, vk::ImageLayout::eUndefined,
                       vk::ImageLayout::eColorAttachmentOptimal);
        });
        // One color attachment covering the whole 16x16 target in a single layer, matching the
        // pixel stub's single render target.
        Vulkan::RenderState state{};
        state.color_attachments[0] = {color.view, vk::ImageLayout::eColorAttachmentOptimal, {}, 1};
        state.num_color_attachments = 1;
        state.width = kSize;
        state.height = kSize;
        state.num_layers = 1;
        sch.BeginRendering(state);
        // Resources are bound with no descriptor writes and zeroed push data before the pipeline
        // bind is recorded.
        pipeline->BindResources({}, Shader::PushData{});
        // Read once outside the recorded lambda and captured by reference. It is still alive when
        // the lambda runs, because Finish is called before Draw returns.
        const Vulkan::PipelineCaps caps = cache->GetCaps();
        sch.Record([&](vk::CommandBuffer cmd) {
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline->Handle());
            SetDynamicState(cmd, caps, kSize, kSize, false);
            cmd.draw(vertices, 1, 0, 0);
        });
        sch.EndRendering();
        sch.Record([&](vk::CommandBuffer cmd) {
            color.RecordReadback(cmd, vk::ImageLayout::eColorAttachmentOptimal);
        });
        // The submission has to complete before color.Data() is copied; otherwise the copy could
        // read texels the GPU has not written yet.
        sch.Finish();
        std::vector<u32> texels(kSize * kSize);
        // texels.size() * 4 bytes: 256 texels of RGBA8 give 1024 bytes.
        std::memcpy(texels.data(), color.Data(), texels.size() * 4);
        return texels;
    }

    /// Runs the pipeline over `groups` workgroups with `buffer` bound at binding 0.
    void Dispatch(Vulkan::ComputePipeline* pipeline, HostBuffer& buffer, u32 groups,
                  u32 first_user_word) {
        // The whole buffer is exposed as one storage buffer at binding 0, the only binding the
        // OneBuffer stub declares.
        const vk::DescriptorBufferInfo info{buffer.buffer, 0, buffer.size};
        std::array<vk::WriteDescriptorSet, 1> writes{vk::WriteDescriptorSet{
            .dstBinding = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .pBufferInfo = &info,
        }};
        // The shader sees first_user_word as user-data register 0 through the push data.
        // DispatchRuns expects word i of the buffer to read first_user_word + i.
        Shader::PushData push{};
        push.ud_regs[0] = first_user_word;
        auto& sch = *scheduler;
        pipeline->BindResources(writes, push);
        sch.Record([&](vk::CommandBuffer cmd) {
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline->Handle());
            cmd.dispatch(groups, 1, 1);
        });
        sch.Finish();
    }
};

// Traced byte by byte: R = 0xFF is the lowest byte, then G = 0x00, B = 0xFF, and A = 0xFF is the
// highest, giving 0xFFFF00FF.
constexpr u32 kMagenta = 0xFFFF00FF; // RGBA8 (1, 0, 1, 1) read as a little-endian word

// The first lookup translates and compiles, and the result must fill every texel with magenta.
// Three further lookups must return the same pointer and leave both the compile and translation
// counters unchanged.
TEST(PipelineCache, FixtureDrawRunsAndRepeatsCompileNothing) {
    Rig rig;
    Vulkan::GraphicsPipeline* pipeline = rig.cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(pipeline, nullptr);
    // No prepared draw was passed, so the cache records none.
    EXPECT_EQ(rig.cache->LastPreparedDraw(), nullptr);
    for (const u32 texel : rig.Draw(pipeline)) {
        ASSERT_EQ(texel, kMagenta);
    }
    // Snapshots are taken after the first lookup, so any later translation or compile would show
    // up as a difference.
    const u32 compiles = Vulkan::g_gm_compiles;
    const u32 translations = Translations();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.cache->GetGraphicsPipeline({}, nullptr), pipeline);
    }
    EXPECT_EQ(Vulkan::g_gm_compiles, compiles);
    EXPECT_EQ(Translations(), translations);
    EXPECT_EQ(rig.cache->NumGraphicsPipelines(), 1u);
    EXPECT_EQ(rig.cache->PipelinesCompiled(), 1u);
}

// Each rounding mode written into the vertex stage's register makes a new permutation. Permutation
// indices follow first use: mode n becomes module n. Going back to mode 1 must select the stored
// pipeline without any new work.
TEST(PipelineCache, PermutationsInFirstUseOrder) {
    Rig rig;
    // The register at PgmRsrc1Offset from stage 1's program-low register. The loop writes the mode
    // at bit 12, so mode 2 is written as 0x2000.
    const u32 rsrc1 = Reg::ShaderPgmLo(1) + Reg::PgmRsrc1Offset;
    std::vector<Vulkan::GraphicsPipeline*> pipelines;
    // Three rounding modes of the vertex stage: three permutations, three pipelines.
    for (const u32 mode : {0u, 1u, 2u}) {
        rig.gpu[rsrc1] = mode << 12;
        Vulkan::GraphicsPipeline* pipeline = rig.cache->GetGraphicsPipeline({}, nullptr);
        ASSERT_NE(pipeline, nullptr);
        // stage_hashes[3] holds the vertex stage. It carries the permuted hash, so two modes of
        // one shader never share a key.
        EXPECT_EQ(pipeline->GetKey().stage_hashes[3], PermutationHash(kVs, mode));
        EXPECT_NE(pipeline->GetKey().stage_hashes[3], kVs);
        pipelines.push_back(pipeline);
    }
    const Vulkan::Program* program = rig.cache->FindProgram(kVs);
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(program->modules.size(), 3u);
    for (u32 n = 0; n < 3; ++n) {
        EXPECT_EQ(program->modules[n].specialization.runtime_info.fp_round_mode32, n);
    }
    const u32 compiles = Vulkan::g_gm_compiles;
    const u32 translations = Translations();
    // Mode 1 again must pick pipelines[1] and set last_perm to 1 with both counters unchanged.
    rig.gpu[rsrc1] = 1u << 12;
    EXPECT_EQ(rig.cache->GetGraphicsPipeline({}, nullptr), pipelines[1]);
    EXPECT_EQ(program->last_perm, 1u);
    EXPECT_EQ(Vulkan::g_gm_compiles, compiles);
    EXPECT_EQ(Translations(), translations);
    // The pixel shader was compiled once.
    EXPECT_EQ(rig.cache->FindProgram(kPs)->modules.size(), 1u);
}

// GetProgram advances the caller's bindings by what the stage uses. The advance must be the same
// when the module is compiled (round 0) and when it is taken from the stored permutation (round
// 1).
TEST(PipelineCache, StoredPermutationAdvancesBindingsAsItsCompilation) {
    Rig rig;
    StubShader vs;
    vs.num_buffers = 2;
    vs.images = {StubImage{.first_word = 8, .mip_mode = 1}};
    vs.num_samplers = 0;
    // Bits 0 and 2 are set, so two user-data registers count in the last two binding fields.
    vs.ud_mask = 0b101;
    SetStubShader(kVs, vs);
    // T# in user-data words 8-15: a 2D image with levels 2 to 5.
    rig.gpu.SetUserData(1, 8 + 3, (9u << 28) | (5u << 16) | (2u << 12));
    // The cache's own selection. regs must point at the rig's registers before GetProgram reads
    // stage state.
    Vulkan::PipelineSelection& sel = rig.cache->GetSelection();
    sel.regs = rig.gpu.regs.get();
    const u32 pgm = Reg::ShaderPgmLo(1);
    // The user data is 16 words starting four registers past stage 1's program-low register. The
    // code span is 8 words at guest offset 0, where the rig placed kVs.
    const Vulkan::ShaderParams params{
        .user_data = std::span<const u32>{&rig.gpu.regs->reg_array[pgm + 4], 16},
        .code = std::span<const u32>{reinterpret_cast<const u32*>(rig.guest.Address(0)), 8},
        .hash = kVs,
    };
    for (int round = 0; round < 2; ++round) {
        Shader::Backend::Bindings bindings{3, 1, 1};
        const Vulkan::StageProgram program = rig.cache->GetProgram(
            sel, Shader::HwStage::Vertex, Shader::SwStage::Vertex, params, bindings);
        ASSERT_TRUE(program.module);
        // Two buffers, four mip levels, two user-data registers.
        EXPECT_EQ(bindings, (Shader::Backend::Bindings{3 + 2 + 4, 1 + 2, 1 + 2})) << round;
    }
    // Both rounds used the one module compiled in round 0.
    EXPECT_EQ(rig.cache->FindProgram(kVs)->modules.size(), 1u);
}

/// A resource-table walker: copies the eight words at the guest address in user-data words 0
/// and 1 to flat-buffer words 16 to 23.
void TableWalker(const u32* user_data, u32* flat_buf) {
    // The low half comes from user-data word 0 and the high half from word 1. The eight copied
    // words land at flat-buffer words 16 to 23, where TableWalkedShader's image reads its T#.
    const u64 address = u64{user_data[0]} | (u64{user_data[1]} << 32);
    std::memcpy(flat_buf + 16, reinterpret_cast<const void*>(address), 8 * sizeof(u32));
}

// A stage with one image whose T# the table walker reads from guest memory behind the user data.
StubShader TableWalkedShader() {
    StubShader shader;
    shader.images = {StubImage{.first_word = 16, .mip_mode = 1}};
    shader.walker = &TableWalker;
    // 16 + 8 words: exactly enough for the T# the walker copies to words 16 to 23.
    shader.flat_buf_size = 24;
    return shader;
}

// Writes a 2D T# whose view spans the mip levels base..last.
void SetMipLevels(u32* tsharp, u32 base, u32 last) {
    // Only words 0 and 3 are written; the other words of the T# keep whatever the guest memory
    // held.
    tsharp[0] = 0x100;
    tsharp[3] = (9u << 28) | (last << 16) | (base << 12);
}

// The vertex stage's T# lies in guest memory behind a user-data pointer. With every register
// unchanged, a new T# in that memory still selects (or compiles) the permutation it needs, and
// the old T# its old permutation again.
TEST(PipelineCache, DescriptorMemoryBehindTheUserDataSelectsThePermutation) {
    // Mip counts select the permutation, not base levels. Levels 2..5 (four) and 1..4 (four) both
    // give permutation 0, while 0..1 (two) and 3..4 (two) both give permutation 1.
    Rig rig;
    const StubShader vs = TableWalkedShader();
    SetStubShader(kVs, vs);
    const u64 table = rig.guest.Address(0x3000);
    // The table address is split low then high across user-data words 0 and 1, the order
    // TableWalker reassembles it in.
    rig.gpu.SetUserData(1, 0, static_cast<u32>(table));
    rig.gpu.SetUserData(1, 1, static_cast<u32>(table >> 32));
    u32* tsharp = rig.guest.Words(0x3000);
    const auto set_levels = [&](u32 base, u32 last) { SetMipLevels(tsharp, base, last); };
    const auto vs_hash = [&] {
        Vulkan::GraphicsPipeline* pipeline = rig.cache->GetGraphicsPipeline({}, nullptr);
        return pipeline != nullptr ? pipeline->GetKey().stage_hashes[3] : 0;
    };

    set_levels(2, 5);
    EXPECT_EQ(vs_hash(), PermutationHash(kVs, 0));
    EXPECT_EQ(vs_hash(), PermutationHash(kVs, 0));
    set_levels(0, 1);
    EXPECT_EQ(vs_hash(), PermutationHash(kVs, 1));
    EXPECT_EQ(vs_hash(), PermutationHash(kVs, 1));
    // Both permutations exist from here on, so the next lookups change only guest memory and must
    // neither translate nor compile.
    const u32 compiles = Vulkan::g_gm_compiles;
    const u32 translations = Translations();
    set_levels(1, 4); // four levels again: the first permutation
    EXPECT_EQ(vs_hash(), PermutationHash(kVs, 0));
    set_levels(3, 4);
    EXPECT_EQ(vs_hash(), PermutationHash(kVs, 1));
    EXPECT_EQ(Translations(), translations);
    EXPECT_EQ(Vulkan::g_gm_compiles, compiles);
    const Vulkan::Program* program = rig.cache->FindProgram(kVs);
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(program->modules.size(), 2u);
    EXPECT_EQ(program->modules[0].specialization.images[0].num_mips, 4u);
    EXPECT_EQ(program->modules[1].specialization.images[0].num_mips, 2u);
    // A register change with the same memory: a new permutation, then the old one back.
    const u32 rsrc1 = Reg::ShaderPgmLo(1) + Reg::PgmRsrc1Offset;
    rig.gpu[rsrc1] = 1u << 12;
    // The rounding mode is part of the permutation, so a two-level T# with mode 1 gets a third
    // module, index 2.
    EXPECT_EQ(vs_hash(), PermutationHash(kVs, 2));
    rig.gpu[rsrc1] = 0;
    // With the mode back at 0 and the memory still holding levels 3..4, the two-level permutation
    // 1 matches again.
    EXPECT_EQ(vs_hash(), PermutationHash(kVs, 1));
}

// A draw whose lookup registers did not change since the last lookup reuses its pipeline after
// checking guest memory. Each step changes one input; the pipeline must be the one the full
// lookup (without the write record) returns, and the reuse happens only where nothing the
// lookup reads changed.
TEST(PipelineCache, WriteRecordReusesThePipelineOnlyWhileItsInputsHold) {
    // A second hash sharing the same stub definition. It is placed later at offset 0 to change the
    // code while every register stays as it was.
    constexpr u64 kOtherVs = 0xAAAA000000000011ull;
    Rig rig;
    const StubShader vs = TableWalkedShader();
    SetStubShader(kVs, vs);
    SetStubShader(kOtherVs, vs);
    u32* tsharp = rig.guest.Words(0x3000);
    const auto set_levels = [&](u32 base, u32 last) { SetMipLevels(tsharp, base, last); };
    // An identical table at 0x3100. Pointing the user data there changes registers but not what
    // the walker reads, so the lookup runs in full and still finds the old pipeline.
    std::memcpy(rig.guest.Words(0x3100), tsharp, 8 * sizeof(u32));
    const auto point_at = [&](u64 offset) {
        const u64 table = rig.guest.Address(offset);
        rig.gpu.SetUserData(1, 0, static_cast<u32>(table));
        rig.gpu.SetUserData(1, 1, static_cast<u32>(table >> 32));
    };
    point_at(0x3000);
    set_levels(2, 5);
    Vulkan::DrawIndirectParams params{};

    // reused means the ReusedLookups counter must advance. new_pipeline means the returned pointer
    // must differ from the previous step's.
    struct Step {
        const char* what;
        std::function<void()> change;
        bool reused;
        bool new_pipeline;
    };
    // The "same value written again" step expects reuse, which relies on CbColorControl already
    // holding this value in the rig's draw.
    const u32 color_control = (1u << 4) | (0xCCu << 16);
    const Step steps[] = {
        {"first draw", [] {}, false, true},
        {"nothing changed", [] {}, true, false},
        {"same value written again", [&] { rig.gpu[Reg::CbColorControl] = color_control; }, true,
         false},
        {"index count of the draw packet", [&] { rig.gpu[0xC24C] = 123; }, true, false},
        {"every group marked, no value changed", [&] { rig.gpu.dirty.MarkReset(); }, true, false},
        {"logic op", [&] { rig.gpu[Reg::CbColorControl] = (1u << 4) | (0x88u << 16); }, false,
         true},
        {"logic op back", [&] { rig.gpu[Reg::CbColorControl] = color_control; }, false, true},
        {"T# in guest memory", [&] { set_levels(0, 1); }, false, true},
        {"T# back", [&] { set_levels(2, 5); }, false, true},
        {"user data at a copy of the table", [&] { point_at(0x3100); }, false, false},
        {"vertex stage's rounding mode",
         [&] { rig.gpu[Reg::ShaderPgmLo(1) + Reg::PgmRsrc1Offset] = 1u << 12; }, false, true},
        {"draw parameters", [&] { params.base_vertex_pos = 2; }, false, true},
        {"other code at the same address", [&] { rig.guest.PlaceShader(0x0000, kOtherVs); }, false,
         true},
        {"nothing changed after all that", [] {}, true, false},
    };
    // previous starts as null, so the first draw always counts as a new pipeline.
    Vulkan::GraphicsPipeline* previous = nullptr;
    for (const Step& step : steps) {
        step.change();
        const u64 reused_before = rig.cache->ReusedLookups();
        Vulkan::GraphicsPipeline* found = rig.cache->GetGraphicsPipeline(params, nullptr);
        // Compared as a change in the counter, so the check does not depend on how many reuses
        // earlier steps made.
        EXPECT_EQ(rig.cache->ReusedLookups() != reused_before, step.reused) << step.what;
        EXPECT_EQ(found != previous, step.new_pipeline) << step.what;
        // With write tracking off, the same call takes the full lookup path. Its result is the
        // reference the shortcut must match, and tracking is restored before the next step's
        // change.
        rig.gpu.track_writes = false;
        Vulkan::GraphicsPipeline* full = rig.cache->GetGraphicsPipeline(params, nullptr);
        rig.gpu.track_writes = true;
        ASSERT_NE(found, nullptr) << step.what;
        EXPECT_EQ(found, full) << step.what;
        previous = found;
    }
    // The program for kOtherVs was built from the code placed at offset 0, so the lookup took the
    // hash from guest code rather than from the earlier program.
    EXPECT_EQ(rig.cache->FindProgram(kOtherVs)->info.pgm_hash, kOtherVs);
}

// Settings strengths of 100, 50 and 0 give dof_level 0, 5 and 10 in permutations 0, 1 and 2 of the
// pixel shader at stage 0. The setting is saved and put back at the end because VtSettings::Get()
// returns a shared object that outlives the test.
TEST(PipelineCache, DepthOfFieldLevels) {
    constexpr u64 kDof = 0x985DA567BF9C1768ull;
    Rig rig;
    StubShader ps;
    ps.mrt_mask = 1;
    SetStubShader(kDof, ps);
    rig.gpu.SetStage(0, rig.guest.PlaceShader(0x2000, kDof));
    const u32 saved = VtSettings::Get().dof_strength;
    const std::pair<u32, u8> rows[]{{100, 0}, {50, 5}, {0, 10}};
    for (u32 n = 0; n < 3; ++n) {
        VtSettings::Get().dof_strength = rows[n].first;
        Vulkan::GraphicsPipeline* pipeline = rig.cache->GetGraphicsPipeline({}, nullptr);
        ASSERT_NE(pipeline, nullptr);
        // Here stage_hashes[0] is the pixel stage the test replaced through SetStage(0, ...).
        EXPECT_EQ(pipeline->GetKey().stage_hashes[0], PermutationHash(kDof, n));
        EXPECT_EQ(rig.cache->FindProgram(kDof)
                      ->modules[n]
                      .specialization.runtime_info.hw.fs_info.dof_level,
                  rows[n].second);
    }
    VtSettings::Get().dof_strength = saved;
}

// ---- Draw preparation --------------------------------------------------------------------------

TEST(PipelineCache, PreparationSelectsWithoutCompiling) {
    // Before any lookup has compiled the fixture, preparation reports failure and translates
    // nothing. Once the pipeline exists, preparation fills the key and one worker entry per stage,
    // in pixel-then-vertex order, without compiling.
    Rig rig;
    Vulkan::PrepWorker worker;
    Vulkan::PipelineSelection prep;
    prep.regs = rig.gpu.regs.get();
    prep.worker = &worker;
    const u32 translations = Translations();
    EXPECT_FALSE(rig.cache->PrepareGraphicsPipeline(prep));
    EXPECT_TRUE(worker.failed);
    EXPECT_EQ(Translations(), translations);

    Vulkan::GraphicsPipeline* pipeline = rig.cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(pipeline, nullptr);
    // The failed attempt left the worker's failed flag set and its stage count in place, and
    // ResetDraw clears the selection's per-draw state. Preparing again without these resets would
    // build on the first attempt's leftovers.
    worker.failed = false;
    worker.num_stages = 0;
    prep.ResetDraw();
    ASSERT_TRUE(rig.cache->PrepareGraphicsPipeline(prep));
    // Compared bytewise, so every byte of the prepared key, padding included, must equal the
    // pipeline's key.
    EXPECT_EQ(std::memcmp(&prep.key, &pipeline->GetKey(), sizeof(prep.key)), 0);
    ASSERT_EQ(worker.num_stages, 2u);
    EXPECT_EQ(worker.stages[0].shader_hash, kPs);
    EXPECT_EQ(worker.stages[1].shader_hash, kVs);
    EXPECT_EQ(worker.stages[1].base_address, rig.guest.Address(0));
    EXPECT_EQ(worker.stages[1].user_data.size(), 16u);
    EXPECT_NE(prep.vs_info, nullptr);

    // The prepared draw as draw preparation stores it: the GPU thread takes its pipeline.
    Vulkan::PreparedDraw draw{};
    draw.status = 1;
    // The draw is taken only while reg_hash equals the rig's current hash; the rig.gpu.hash = 1
    // case below shows the other branch.
    draw.reg_hash = rig.gpu.hash;
    std::memcpy(draw.key.data(), &prep.key, sizeof(prep.key));
    draw.num_stages = worker.num_stages;
    for (u32 i = 0; i < worker.num_stages; ++i) {
        const Vulkan::PrepStageEntry& entry = worker.stages[i];
        draw.stages[i].program = entry.program;
        draw.stages[i].shader_hash = entry.shader_hash;
        draw.stages[i].stage = entry.hw_stage;
        draw.stages[i].base_address = entry.base_address;
        draw.stages[i].user_data = entry.user_data.data();
        draw.stages[i].num_user_data = static_cast<u32>(entry.user_data.size());
    }
    const u32 compiles = Vulkan::g_gm_compiles;
    EXPECT_EQ(rig.cache->GetGraphicsPipeline({}, &draw), pipeline);
    EXPECT_EQ(rig.cache->LastPreparedDraw(), &draw);
    // Prepared at other register state, or with other user data: looked up normally.
    rig.gpu.hash = 1;
    EXPECT_EQ(rig.cache->GetGraphicsPipeline({}, &draw), pipeline);
    EXPECT_EQ(rig.cache->LastPreparedDraw(), nullptr);
    rig.gpu.hash = 0;
    // Stage 0's user data now differs from the copy the prepared draw points at, so the draw is
    // not taken either.
    rig.gpu.SetUserData(0, 5, 0x1234);
    EXPECT_EQ(rig.cache->GetGraphicsPipeline({}, &draw), pipeline);
    EXPECT_EQ(rig.cache->LastPreparedDraw(), nullptr);
    // None of the three lookups compiled anything.
    EXPECT_EQ(Vulkan::g_gm_compiles, compiles);
}

/// A resource-table walker that reads guest memory the test can make inaccessible.
constexpr u64 kWalkedWord = GuestSpace::Base + 0x40000;
void FaultingWalker(const u32*, u32* flat_buf) {
    // The read goes through a volatile pointer so the load cannot be dropped. It is stored at
    // flat-buffer word 16, which is why the shader below uses 17 words.
    flat_buf[16] = *reinterpret_cast<const volatile u32*>(kWalkedWord);
}

// The pipeline is built while the page is readable. After the page is made inaccessible,
// preparation must turn the fault into a failed record, and the same thread must prepare
// successfully once the page is readable again.
TEST(PipelineCache, GuestFaultInPreparationOnlyFailsTheRecord) {
    Rig rig;
    StubShader ps;
    ps.mrt_mask = 1;
    ps.walker = &FaultingWalker;
    ps.flat_buf_size = 17;
    SetStubShader(kPs, ps);
    ASSERT_NE(rig.cache->GetGraphicsPipeline({}, nullptr), nullptr);
    rig.guest.Protect(0x40000, 0x1000, PROT_NONE);
    Vulkan::PrepWorker worker;
    Vulkan::PipelineSelection prep;
    prep.regs = rig.gpu.regs.get();
    prep.worker = &worker;
    EXPECT_FALSE(rig.cache->PrepareGraphicsPipeline(prep));
    EXPECT_TRUE(worker.failed);
    // The thread carries on: a later preparation with the page readable succeeds.
    rig.guest.Protect(0x40000, 0x1000, PROT_READ | PROT_WRITE);
    worker.failed = false;
    worker.num_stages = 0;
    prep.ResetDraw();
    EXPECT_TRUE(rig.cache->PrepareGraphicsPipeline(prep));
}

// ---- Compute -----------------------------------------------------------------------------------

struct ComputeRig : Rig {
    // Keeps the graphics setup of Rig and adds a compute stage at guest offset 0x8000, with 64, 1,
    // 1 passed to SetCompute.
    explicit ComputeRig(const StubShader& shader = OneBuffer(),
                        const Vulkan::PipelineCache::Options& options = NoDiskCache())
        : Rig{options} {
        SetStubShader(kCs, shader);
        gpu.SetCompute(guest.PlaceShader(0x8000, kCs), 64, 1, 1);
    }
    static StubShader OneBuffer() {
        StubShader cs;
        cs.num_buffers = 1;
        return cs;
    }
};

// Two groups fill 128 words, 64 per group, matching the 64 given to SetCompute. Word i must read
// 1000 + i, and a repeat lookup must not compile.
TEST(PipelineCache, DispatchRuns) {
    ComputeRig rig;
    Vulkan::ComputePipeline* pipeline = rig.cache->GetComputePipeline();
    ASSERT_NE(pipeline, nullptr);
    // The pipeline's key and the cache's current compute key both carry permutation 0 of kCs.
    EXPECT_EQ(pipeline->GetKey(), PermutationHash(kCs, 0));
    EXPECT_EQ(rig.cache->GetComputeKey(), PermutationHash(kCs, 0));
    HostBuffer buffer{128 * 4};
    rig.Dispatch(pipeline, buffer, 2, 1000);
    for (u32 i = 0; i < 128; ++i) {
        ASSERT_EQ(buffer.Words()[i], 1000 + i);
    }
    const u32 compiles = Vulkan::g_gm_compiles;
    EXPECT_EQ(rig.cache->GetComputePipeline(), pipeline);
    EXPECT_EQ(Vulkan::g_gm_compiles, compiles);
}

// A refused stub yields no pipeline, and asking again gives null again rather than a pipeline.
// Setting the vertex stub to the refused one makes the graphics lookup fail too, since no graphics
// pipeline was built before the change.
TEST(PipelineCache, RefusedShaderSkipsItsDrawsAndDispatches) {
    StubShader refused;
    refused.refuse = true;
    ComputeRig rig{refused};
    EXPECT_EQ(rig.cache->GetComputePipeline(), nullptr);
    EXPECT_EQ(rig.cache->GetComputePipeline(), nullptr);
    SetStubShader(kVs, refused);
    EXPECT_EQ(rig.cache->GetGraphicsPipeline({}, nullptr), nullptr);
}

std::string SkipFile() {
    // If the file does not exist, the stream fails and the function returns an empty string.
    std::ifstream file{Common::FS::GetUserPath(Common::FS::PathType::UserDir) / "shader_skip.txt"};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteSkipFile(const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the list reset
    // below rereads the new contents.
    std::ofstream{Common::FS::GetUserPath(Common::FS::PathType::UserDir) / "shader_skip.txt"}
        << text;
    Vulkan::ResetOversizedListForTesting();
}

// Lines are read as hex hashes until "zz", so "ab" after it is never listed. The built-in hash is
// known without being in the file. Remembering a hash that is already listed leaves the file as it
// was. A new one is appended as 16 zero-padded lowercase digits, so 0x123 becomes
// 0000000000000123.
TEST(OversizedShaders, SkipListReadsUntilTheFirstNonNumber) {
    WriteSkipFile("1f\n00000000000000ff\nzz\nab\n");
    EXPECT_TRUE(Vulkan::IsKnownOversizedShader(0x1F));
    EXPECT_TRUE(Vulkan::IsKnownOversizedShader(0xFF));
    EXPECT_FALSE(Vulkan::IsKnownOversizedShader(0xAB));
    EXPECT_TRUE(Vulkan::IsKnownOversizedShader(Vulkan::PipelineCache::BuiltinOversizedHash));
    Vulkan::RememberOversized(0x1F);
    EXPECT_EQ(SkipFile(), "1f\n00000000000000ff\nzz\nab\n");
    Vulkan::RememberOversized(0x123);
    EXPECT_EQ(SkipFile(), "1f\n00000000000000ff\nzz\nab\n0000000000000123\n");
    EXPECT_TRUE(Vulkan::KnownOversized(0x123));
    // Empties the file so later tests start without these entries.
    WriteSkipFile("");
}

TEST(OversizedShaders, WordLimit) {
    // Starts from an empty list, so only size decides whether a shader is oversized.
    WriteSkipFile("");
    constexpr u64 kLimit = Vulkan::PipelineCache::DefaultSpirvWordLimit;
    StubShader at_limit = ComputeRig::OneBuffer();
    at_limit.pad_to_words = kLimit;
    ComputeRig rig{at_limit};
    testing::internal::CaptureStdout();
    Vulkan::ComputePipeline* pipeline = rig.cache->GetComputePipeline();
    // At exactly the limit nothing is printed, the pipeline is built, and the key is not marked
    // large.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(pipeline, nullptr);
    EXPECT_FALSE(rig.cache->IsLarge(rig.cache->GetComputeKey()));

    // One word more: remembered as oversized, its dispatches skipped (the default setting).
    constexpr u64 kBig = 0xCCCC000000000004ull;
    StubShader over = at_limit;
    over.pad_to_words = kLimit + 1;
    SetStubShader(kBig, over);
    rig.gpu.SetCompute(rig.guest.PlaceShader(0x9000, kBig), 64, 1, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(rig.cache->GetComputePipeline(), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Shader 0xcccc000000000004: 4 MB of SPIR-V\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Shader 0xcccc000000000004: skipped (Display > Large effect shaders)\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(rig.cache->IsLarge(PermutationHash(kBig, 0)));
    // Under the default setting the shader is skipped rather than built in the background, so no
    // big job exists for it.
    EXPECT_FALSE(rig.cache->HasBigJob(PermutationHash(kBig, 0)));
    EXPECT_EQ(SkipFile(), "cccc000000000004\n");
    // The second lookup stays null because the shader is now remembered.
    EXPECT_EQ(rig.cache->GetComputePipeline(), nullptr);

    // An oversized vertex shader gets the placeholder module and is not compiled.
    constexpr u64 kBigVs = 0xAAAA000000000005ull;
    StubShader big_vs;
    big_vs.pad_to_words = kLimit + 1;
    SetStubShader(kBigVs, big_vs);
    // Empties the list so it holds no entry from the compute case before the vertex stage is
    // judged.
    WriteSkipFile("");
    Vulkan::PipelineSelection& sel = rig.cache->GetSelection();
    sel.regs = rig.gpu.regs.get();
    Shader::Backend::Bindings bindings{};
    const Vulkan::ShaderParams params{
        .user_data = {},
        .code = std::span<const u32>{reinterpret_cast<const u32*>(rig.guest.Address(0)), 8},
        .hash = kBigVs,
    };
    testing::internal::CaptureStdout();
    const Vulkan::StageProgram program = rig.cache->GetProgram(
        sel, Shader::HwStage::Vertex, Shader::SwStage::Vertex, params, bindings);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("not compiled"), std::string::npos);
    // The module the stage got is the pending placeholder, not a compiled one.
    EXPECT_TRUE(rig.cache->IsPending(program.module));
    WriteSkipFile("");
}

TEST(PipelineCache, ReplaceShaderDropsItsPipelines) {
    ComputeRig rig;
    Vulkan::ComputePipeline* pipeline = rig.cache->GetComputePipeline();
    ASSERT_NE(pipeline, nullptr);
    const vk::ShaderModule old_module = rig.cache->FindProgram(kCs)->modules[0].module;
    std::vector<u32> words(Vulkan::PipelineCache::PlaceholderSpirv().begin(),
                           Vulkan::PipelineCache::PlaceholderSpirv().end());
    // Swaps the module in every permutation holding old_module. This test holds it only in
    // permutation 0 of kCs, and the swap drops the compute pipelines built from it.
    const auto replaced = rig.cache->ReplaceShader(old_module, words);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(rig.cache->FindProgram(kCs)->modules[0].module, *replaced);
    EXPECT_EQ(rig.cache->NumComputePipelines(), 0u);
    // Once the GPU has finished, the next lookup builds a fresh pipeline from the replacement,
    // costing exactly one compile.
    rig.scheduler->Finish(); // the old pipeline and module go once the GPU has passed them
    const u32 compiles = Vulkan::g_gm_compiles;
    EXPECT_NE(rig.cache->GetComputePipeline(), nullptr);
    EXPECT_EQ(Vulkan::g_gm_compiles, compiles + 1);
    // A module no permutation holds: nothing replaced.
    EXPECT_FALSE(rig.cache->ReplaceShader(old_module, words).has_value());
}

TEST(PipelineCache, TessellationTopologyFourFeedingGeometryStops) {
    // The threadsafe style runs the death test's child by re-executing the test binary rather than
    // forking the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Rig rig;
            rig.gpu[Reg::VgtShaderStagesEn] = 0xAD;
            rig.gpu[Reg::VgtTfParam] = 4u << 5;
            for (const u32 stage : {2u, 3u, 4u, 5u}) {
                // Stages 2 to 5 get stubs hashed by their own stage number, placed one page apart
                // from 0x4000 up to 0x7000.
                rig.gpu.SetStage(stage, rig.guest.PlaceShader(0x2000 + stage * 0x1000, stage));
            }
            (void)rig.cache->GetGraphicsPipeline({}, nullptr);
        },
        testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace
