// Graphics keys from register fixtures, the stage selection, the per-stage run-time facts, the
// export-slot map and the search for the shaders' binary info.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <sys/mman.h>

#include "common/path_util.h"
#include "gcn_fixture.h"
#include "shader_recompiler/motion_vectors.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/pipeline_rig.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/stub_recompiler.h"
#include "video_core/amdgpu/shader_binary_info.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace {

using namespace PipelineTest;
using Vulkan::GraphicsPipelineKey;
using Vulkan::PermutationHash;
namespace Reg = AmdGpu::Reg;

constexpr u64 kVs = 0x1111000000000001ull;
constexpr u64 kPs = 0x2222000000000002ull;

/// A draw of the fixture vertex and pixel shaders.
struct DrawRig : CacheRig {
    explicit DrawRig(u8 mrt_mask = 1) {
        StubShader ps;
        ps.mrt_mask = mrt_mask;
        SetStubShader(kPs, ps);
        SetStubShader(kVs, StubShader{});
        vs = guest.PlaceShader(0x0000, kVs);
        ps_address = guest.PlaceShader(0x1000, kPs);
        gpu.BasicDraw(vs, ps_address);
    }
    ~DrawRig() {
        ExpectEmittedModulesValid();
        ClearStubShaders();
    }

    // Points the cache's selection at this rig's registers and checks that RefreshGraphicsKey
    // returns expect, where false means the draw is turned away. The returned reference is the
    // selection's own key, so the next Refresh overwrites what an earlier caller still holds.
    const GraphicsPipelineKey& Refresh(bool expect = true) {
        Vulkan::PipelineSelection& sel = cache->GetSelection();
        sel.regs = gpu.regs.get();
        EXPECT_EQ(cache->RefreshGraphicsKey(sel), expect);
        return sel.key;
    }

    /// The key a basic draw starts from: both stages at permutation 0, one 8_8_8_8 target.
    GraphicsPipelineKey BaseKey() const {
        // Fields not set below stay zero, and ExpectKey's byte-by-byte comparison depends on that.
        GraphicsPipelineKey key{};
        // Slot 0 holds the pixel stage and slot 3 the vertex stage. Both use permutation 0 because
        // no run-time fact such as the motion flag is set.
        key.stage_hashes[0] = PermutationHash(kPs, 0);
        key.stage_hashes[3] = PermutationHash(kVs, 0);
        key.raster_state = 4 | (2u << 5) | (1u << 9);
        key.depth_state = 1u << 3;
        // This is the same 0xCC that the colour-mode test writes into CbColorControl from bit 16,
        // and it comes out unchanged as logic_op.
        key.logic_op = 0xCC;
        // There is one nibble per target: 0xF for one target here, 0xFF for two and 0xFFF for
        // three in the tests below.
        key.cb_shader_mask = 0xF;
        key.num_samples = 1;
        key.depth_samples = 1;
        key.mrt_mask = 1;
        key.num_color_attachments = 1;
        // Of the format word, only the data format 10 is set here, with number type 0 and no
        // export format. FormatWordFields shows where the other fields sit.
        key.color_buffers[0] = {10, AmdGpu::MrtSwizzle(AmdGpu::DataFormat::Format8_8_8_8, 0)};
        key.write_masks[0] = 0xF;
        key.color_samples[0] = 1;
        return key;
    }

    u64 vs = 0;
    u64 ps_address = 0;
};

// Compares the raw bytes rather than the named fields, so any differing byte fails and is reported
// by its offset, including bytes outside every named field.
void ExpectKey(const GraphicsPipelineKey& got, const GraphicsPipelineKey& want) {
    const auto* a = reinterpret_cast<const u8*>(&got);
    const auto* b = reinterpret_cast<const u8*>(&want);
    for (std::size_t i = 0; i < sizeof(GraphicsPipelineKey); ++i) {
        EXPECT_EQ(a[i], b[i]) << "key byte " << i;
    }
}

TEST(GraphicsKey, BasicDraw) {
    DrawRig rig;
    ExpectKey(rig.Refresh(), rig.BaseKey());
}

TEST(GraphicsKey, ColourModeZeroKeepsOnlyTheShaderAttachmentCount) {
    DrawRig rig{0b11};
    rig.gpu.SetColorBuffer(1);
    // With mode 0, the expected key keeps mrt_mask and the attachment count of 2. It leaves
    // color_buffers, write_masks and color_samples all zero.
    rig.gpu[Reg::CbColorControl] = 0xCCu << 16; // mode 0
    // 32-bit float depth with two samples.
    rig.gpu[Reg::DbZInfo] = 3 | (1u << 2);
    // The nonzero read base is what makes the depth target count. DepthAndRasterState shows that a
    // base of 0 drops it.
    rig.gpu[Reg::DbZReadBase] = 0x100;
    GraphicsPipelineKey want{};
    want.stage_hashes = rig.BaseKey().stage_hashes;
    want.raster_state = rig.BaseKey().raster_state;
    // Z format 3 sits in the low bits, and bit 3 is set as in the base key. num_samples and
    // depth_samples both become 2 from the depth sample field written above.
    want.depth_state = 3 | (1u << 3);
    want.logic_op = 0xCC;
    want.cb_shader_mask = 0xFF;
    want.num_samples = 2;
    want.depth_samples = 2;
    want.mrt_mask = 0b11;
    want.num_color_attachments = 2;
    ExpectKey(rig.Refresh(), want);
}

TEST(GraphicsKey, UnwrittenOutputZeroesItsColourBuffer) {
    DrawRig rig{0b101};
    rig.gpu.SetColorBuffer(1);
    rig.gpu.SetColorBuffer(2);
    // Blending on target 0; on target 2 as well, but bypassed there.
    rig.gpu[Reg::CbBlend0Control] = (1u << 30) | 0x0504;
    rig.gpu[Reg::CbBlend0Control + 2] = (1u << 30) | 0x0201;
    // Bit 16 of target 2's info word bypasses blending there, so blend_controls[2] stays zero even
    // though its blend register is written.
    rig.gpu[Reg::CbColor0Base + 2 * Reg::CbColorStride + Reg::CbColorInfoOffset] |= 1u << 16;
    GraphicsPipelineKey want = rig.BaseKey();
    want.mrt_mask = 0b101;
    want.num_color_attachments = 3;
    want.cb_shader_mask = 0xFFF;
    want.blend_controls[0] = (1u << 30) | 0x0504;
    // Target 1 is not in the shader's mask 0b101, so its format, write mask and blend stay zero.
    // It still counts toward the three attachments and keeps a sample count of 1.
    want.color_buffers[2] = want.color_buffers[0];
    want.write_masks[2] = 0xF;
    want.color_samples[1] = 1;
    want.color_samples[2] = 1;
    ExpectKey(rig.Refresh(), want);
}

TEST(GraphicsKey, ReversedSwizzleMovesTheWriteMask) {
    DrawRig rig;
    // Component swap 2 of a four-component format reverses the components: r selects alpha.
    rig.gpu[Reg::CbColor0Base + Reg::CbColorInfoOffset] |= 2u << 11;
    rig.gpu[Reg::CbTargetMask] = 0x1;
    const GraphicsPipelineKey& key = rig.Refresh();
    // Each byte of the packed swizzle names a source. 0x04050607 is the reverse of the 0x07060504
    // order that the motion test expects on its added target.
    EXPECT_EQ(key.color_buffers[0].swizzle.Packed(), 0x04050607u);
    // Target mask 0x1 enables the red channel only. Because red now reads alpha, the enabled bit
    // moves to bit 3, giving 0b1000.
    EXPECT_EQ(key.write_masks[0], 0b1000u);
}

TEST(GraphicsKey, FormatWordFields) {
    DrawRig rig;
    // 32-bit unorm (read as Uint), export format 9 for output 0, and the min/max mark: colour
    // source factor SRC_COLOR, MAX, destination DST_COLOR.
    rig.gpu[Reg::CbColor0Base + Reg::CbColorInfoOffset] = 4u << 2;
    rig.gpu[Reg::SpiShaderColFormat] = 9;
    const u32 blend = (1u << 30) | (8u << 8) | (3u << 5) | 2;
    rig.gpu[Reg::CbBlend0Control] = blend;
    const GraphicsPipelineKey& key = rig.Refresh();
    // Layout of the format word: the data format is below bit 6, the number type starts at bit 6,
    // the export format at bit 13, and the min/max mark is bit 17. Here that gives 4 | 4<<6 |
    // 9<<13 | 1<<17.
    EXPECT_EQ(key.color_buffers[0].format, 4u | (4u << 6) | (9u << 13) | (1u << 17));
    EXPECT_EQ(key.blend_controls[0], blend);
    // sRGB number type 6 reads as 9.
    rig.gpu[Reg::CbColor0Base + Reg::CbColorInfoOffset] = (10u << 2) | (6u << 8);
    rig.gpu[Reg::CbBlend0Control] = 0;
    // With the blend word cleared, the bit-17 mark is gone. Export format 9 from
    // SpiShaderColFormat remains, and number type 6 comes out as 9.
    EXPECT_EQ(rig.Refresh().color_buffers[0].format, 10u | (9u << 6) | (9u << 13));
}

TEST(GraphicsKey, DepthAndRasterState) {
    DrawRig rig;
    rig.gpu[Reg::DbZInfo] = 1; // 16-bit depth
    rig.gpu[Reg::DbZReadBase] = 0x200;
    rig.gpu[Reg::DbStencilInfo] = 1;
    rig.gpu[Reg::DbStencilReadBase] = 0x300;
    rig.gpu[Reg::DbRenderOverride] = 1u << 16;                         // clamp off
    rig.gpu[Reg::PaSuScModeCntl] = (1u << 3) | (1u << 5) | (1u << 19); // lines, provoking last
    rig.gpu[Reg::PaClClipCntl] = (1u << 19) | (1u << 26);              // clip space, no clip
    const GraphicsPipelineKey& key = rig.Refresh();
    // Z format 1 is in the low bits and stencil presence is bit 2. Bit 3, set in the base key, is
    // cleared by the clamp-off override.
    EXPECT_EQ(key.depth_state, 1u | (1u << 2));
    // Compared with the base key's 4 | 2<<5 | 1<<9, the three register writes above change the
    // field at bit 5 to 1, clear bit 9 and set bits 7 and 8.
    EXPECT_EQ(key.raster_state, 4u | (1u << 5) | (1u << 7) | (1u << 8));
    // A read base of 0 means no depth target, whatever the format.
    rig.gpu[Reg::DbZReadBase] = 0;
    rig.gpu[Reg::DbStencilReadBase] = 0;
    // Without either read base the whole depth word is zero, including the bits the format and
    // override would otherwise set.
    EXPECT_EQ(rig.Refresh().depth_state, 0u);
}

TEST(GraphicsKey, SampleReconciliation) {
    DrawRig rig{0b11};
    rig.gpu.SetColorBuffer(1);
    // Four samples on target 0, one on target 1; single-sampled 32-bit depth.
    rig.gpu[Reg::CbColor0Base + Reg::CbColorAttribOffset] = 2u << 15;
    rig.gpu[Reg::DbZInfo] = 3;
    rig.gpu[Reg::DbZReadBase] = 0x100;
    {
        // No mixed-sample extension (this device): every colour count falls back to depth's.
        const GraphicsPipelineKey& key = rig.Refresh();
        EXPECT_EQ(key.color_samples[0], 1);
        EXPECT_EQ(key.color_samples[1], 1);
        EXPECT_EQ(key.num_samples, 1);
    }
    // A copy of the caps is pushed back with single flags changed. Later steps keep editing this
    // same copy, so each step differs only in the flags set just before it.
    Vulkan::PipelineCaps mixed = rig.cache->GetCaps();
    mixed.amd_mixed_samples = true;
    rig.cache->SetCapsForTesting(mixed);
    {
        const GraphicsPipelineKey& key = rig.Refresh();
        EXPECT_EQ(key.color_samples[0], 4);
        EXPECT_EQ(key.color_samples[1], 1);
        EXPECT_EQ(key.num_samples, 4);
    }
    // Equal colour counts that differ from depth's: only the NVIDIA extension keeps them too.
    rig.gpu[Reg::CbColor0Base + Reg::CbColorStride + Reg::CbColorAttribOffset] = 2u << 15;
    mixed.amd_mixed_samples = false;
    mixed.nv_mixed_samples = true;
    rig.cache->SetCapsForTesting(mixed);
    // Both targets now have four samples, so only the two counts are unequal to depth's single
    // sample. Only the nv flag keeps 4; with it off, the count falls back to 1.
    EXPECT_EQ(rig.Refresh().num_samples, 4);
    mixed.nv_mixed_samples = false;
    rig.cache->SetCapsForTesting(mixed);
    EXPECT_EQ(rig.Refresh().num_samples, 1);
}

TEST(GraphicsKey, DepthOnlyDrawKeepsColourSamplesZero) {
    // With mask 0 there are no colour attachments. The two-sample depth target must not leak a
    // count into color_samples.
    DrawRig rig{0};
    rig.gpu[Reg::DbZInfo] = 3;
    rig.gpu[Reg::DbZReadBase] = 0x100;
    const GraphicsPipelineKey& key = rig.Refresh();
    EXPECT_EQ(key.num_color_attachments, 0u);
    for (u8 samples : key.color_samples) {
        EXPECT_EQ(samples, 0);
    }
}

// ---- Object motion -----------------------------------------------------------------------------

/// A G-buffer draw: three targets, single-sampled depth, one vertex buffer of `records` records
/// of 16 bytes.
struct MotionRig : DrawRig {
    // The four user-data words form the vertex buffer's descriptor for stage 1: base, stride 16
    // from bit 16, the record count, and a data format from bit 15. The buffer size D is therefore
    // records × 16. The vertex stub is replaced with one that reads one buffer.
    explicit MotionRig(u32 records) : DrawRig{0b111} {
        StubShader vs_shader;
        vs_shader.num_buffers = 1;
        SetStubShader(kVs, vs_shader);
        gpu.SetColorBuffer(1);
        gpu.SetColorBuffer(2);
        gpu[Reg::DbZInfo] = 3;
        gpu[Reg::DbZReadBase] = 0x100;
        gpu.SetUserData(1, 0, 0x10000);   // base
        gpu.SetUserData(1, 1, 16u << 16); // stride 16
        gpu.SetUserData(1, 2, records);   // records
        gpu.SetUserData(1, 3, 4u << 15);  // 32-bit data format
        // This global is set only for the rig's lifetime and reset to 0 in the destructor, so
        // other tests run with it at 0.
        Shader::MotionVectors::positions_address = 0x1000;
    }
    ~MotionRig() {
        Shader::MotionVectors::positions_address = 0;
    }
};

TEST(ObjectMotion, SizeRules) {
    // Each pair is a buffer size D in bytes and whether it is selected. Under the second table's
    // rule, 864 and 160 are refused and 96 is accepted.
    const std::pair<u32, bool> normal[]{{768, true},  {80, false},   {864, true},
                                        {640, true},  {144, true},   {160, true},
                                        {176, false}, {16384, true}, {16400, false}};
    for (const auto& [d, selected] : normal) {
        EXPECT_EQ(Vulkan::ClassifyMotionBuffer(d, false), selected) << d;
    }
    const std::pair<u32, bool> rule_g[]{
        {864, false}, {96, true}, {144, true}, {160, false}, {768, true}};
    for (const auto& [d, selected] : rule_g) {
        EXPECT_EQ(Vulkan::ClassifyMotionBuffer(d, true), selected) << d;
    }
}

TEST(ObjectMotion, SelectedDrawGetsTheVariantAttachment) {
    // 48 records × 16 bytes = 768, which the size table selects. The added target takes slot 7, so
    // the mask becomes 0b10000111 and the attachment count 8, gap included.
    MotionRig rig{48}; // D = 768
    const GraphicsPipelineKey& key = rig.Refresh();
    EXPECT_EQ(key.motion_variant, 1u);
    EXPECT_EQ(key.mrt_mask, 0b10000111u);
    EXPECT_EQ(key.num_color_attachments, 8u);
    EXPECT_EQ(key.color_buffers[7].format & 0x3FF, 0x1CEu);
    EXPECT_EQ(key.color_buffers[7].swizzle.Packed(), 0x07060504u);
    EXPECT_EQ(key.write_masks[7], 0xFu);
    EXPECT_EQ(key.color_samples[7], 1);
    // The motion flag is a run-time fact of both stages: their second permutations.
    EXPECT_EQ(key.stage_hashes[3], PermutationHash(kVs, 1));
    EXPECT_EQ(key.stage_hashes[0], PermutationHash(kPs, 1));
}

TEST(ObjectMotion, SmallBufferIsNotSelected) {
    // 5 × 16 = 80, which the size table refuses, so the key keeps three attachments and
    // permutation 0.
    MotionRig rig{5}; // D = 80
    const GraphicsPipelineKey& key = rig.Refresh();
    EXPECT_EQ(key.motion_variant, 0u);
    EXPECT_EQ(key.num_color_attachments, 3u);
    EXPECT_EQ(key.stage_hashes[3], PermutationHash(kVs, 0));
}

TEST(ObjectMotion, HugeBufferIsNotSelected) {
    // 16 times the count is 4 GiB + 144 bytes, not 144.
    MotionRig rig{0x10000009};
    EXPECT_EQ(rig.Refresh().motion_variant, 0u);
}

TEST(ObjectMotion, RuleGRefuses864) {
    // The threadsafe style runs the block in a fresh child process, so setenv and the rig live
    // only there. The exit code reports the child's result, and the parent's check below still
    // runs under the normal rule.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("VT_MOTION_RULE", "g", 1);
            MotionRig rig{54}; // D = 864
            const bool selected = rig.Refresh().motion_variant != 0;
            std::_Exit(selected ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
    // 54 × 16 = 864, which the normal rule selects, unlike rule g in the child.
    MotionRig rig{54};
    EXPECT_EQ(rig.Refresh().motion_variant, 1u);
}

// ---- Stage selection ---------------------------------------------------------------------------

TEST(StageSelection, TessellationGeometryAndRejections) {
    DrawRig rig;
    constexpr u64 kHs = 0x3333000000000003ull;
    constexpr u64 kEs = 0x4444000000000004ull;
    constexpr u64 kLs = 0x5555000000000005ull;
    constexpr u64 kGs = 0x6666000000000006ull;
    // Stages 4, 3, 5 and 2 get the hull, export, local and geometry shaders. Stage 1 keeps the
    // vertex hash so that the same code can serve as evaluation stage or copy shader.
    rig.gpu.SetStage(4, rig.guest.PlaceShader(0x2000, kHs));
    rig.gpu.SetStage(3, rig.guest.PlaceShader(0x3000, kEs));
    rig.gpu.SetStage(5, rig.guest.PlaceShader(0x4000, kLs));
    rig.gpu.SetStage(2, rig.guest.PlaceShader(0x5000, kGs));
    rig.gpu.SetStage(1, rig.guest.PlaceShader(0x6000, kVs)); // the copy shader for geometry
    // The tessellation stages' constants (all zero) at 0x7000.
    for (const u32 stage : {1u, 4u}) {
        // User-data words 0 and 1 carry the low and high halves of the 0x7000 constants address
        // for stages 1 and 4.
        rig.gpu.SetUserData(stage, 0, static_cast<u32>(rig.guest.Address(0x7000)));
        rig.gpu.SetUserData(stage, 1, static_cast<u32>(rig.guest.Address(0x7000) >> 32));
    }

    // Tessellation without geometry: hull, vertex as evaluation, local as vertex.
    rig.gpu[Reg::VgtShaderStagesEn] = 0x45;
    // The field at bit 8 gives the 3 patch control points expected below.
    rig.gpu[Reg::VgtLsHsConfig] = 3u << 8;
    {
        const GraphicsPipelineKey& key = rig.Refresh();
        EXPECT_EQ(key.stage_hashes[1], PermutationHash(kHs, 0));
        EXPECT_EQ(key.stage_hashes[2], PermutationHash(kVs, 0));
        EXPECT_EQ(key.stage_hashes[3], PermutationHash(kLs, 0));
        EXPECT_EQ(key.stage_hashes[4], 0u);
        EXPECT_EQ(key.patch_control_points, 3u);
    }
    // Geometry without tessellation: export as vertex.
    rig.gpu[Reg::VgtShaderStagesEn] = 0xB0;
    {
        const GraphicsPipelineKey& key = rig.Refresh();
        EXPECT_EQ(key.stage_hashes[3], PermutationHash(kEs, 0));
        EXPECT_EQ(key.stage_hashes[4], PermutationHash(kGs, 0));
        // The geometry stage's run-time info records the copy shader taken from stage 1: its
        // address, its hash read from the footer, and a size equal to the fixture's word count.
        const Shader::RuntimeInfo& gs = rig.cache->GetSelection().runtime_infos[4];
        EXPECT_EQ(gs.hw.gs_info.vs_copy, rig.guest.Address(0x6000));
        EXPECT_EQ(gs.hw.gs_info.vs_copy_hash, kVs);
        EXPECT_EQ(gs.hw.gs_info.vs_copy_size, kGcnCode.size());
    }
    // Stream-out turns geometry draws away; so does an unknown stage set.
    rig.gpu[Reg::VgtStrmoutConfig] = 1;
    // Refresh(false) expects RefreshGraphicsKey to return false for the configuration just
    // written.
    rig.Refresh(false);
    rig.gpu[Reg::VgtStrmoutConfig] = 0;
    rig.gpu[Reg::VgtShaderStagesEn] = 0x12;
    rig.Refresh(false);
    // A missing stage turns the draw away.
    rig.gpu[Reg::VgtShaderStagesEn] = 0x45;
    // A zero address for the hull stage counts as missing even though the enable word asks for it.
    rig.gpu.SetStage(4, 0);
    rig.Refresh(false);
}

TEST(StageSelection, DevicesWithoutTessellationOrGeometry) {
    DrawRig rig;
    rig.gpu.SetStage(4, rig.guest.PlaceShader(0x2000, 0x77));
    rig.gpu.SetStage(5, rig.guest.PlaceShader(0x3000, 0x78));
    rig.gpu[Reg::VgtShaderStagesEn] = 0x45;
    rig.cache->SetCapsForTesting(
        rig.cache->GetCaps().Without(Vulkan::PipelineCaps::HideTessellation));
    rig.Refresh(false);
    rig.gpu[Reg::VgtShaderStagesEn] = 0xB0;
    // This builds on caps already lacking tessellation, so the geometry draw is refused on a
    // device missing both.
    rig.cache->SetCapsForTesting(rig.cache->GetCaps().Without(Vulkan::PipelineCaps::HideGeometry));
    rig.Refresh(false);
}

// ---- Runtime info ------------------------------------------------------------------------------

TEST(RuntimeInfo, MapOutputs) {
    using Shader::Output;
    std::array<Shader::OutputMap, 3> slots{};
    // Each output vector the word enables takes the next slot, and the return value counts them.
    // Slot 0 comes out all None, and ClipDist0 from bit 0 lands first in slot 1, giving 2.
    EXPECT_EQ(Vulkan::MapOutputs(slots, 0x00600001), 2u);
    EXPECT_EQ(slots[0],
              (Shader::OutputMap{Output::None, Output::None, Output::None, Output::None}));
    EXPECT_EQ(slots[1],
              (Shader::OutputMap{Output::ClipDist0, Output::None, Output::None, Output::None}));
    slots = {};
    // With only the bit-23 vector enabled, it takes slot 0, and bit 12 fills that slot's first
    // entry.
    EXPECT_EQ(Vulkan::MapOutputs(slots, (1u << 23) | (1u << 12)), 1u);
    EXPECT_EQ(slots[0][0], static_cast<Output>(11));
    slots = {};
    // Misc vector with point size, edge flag, kill flag and viewport index.
    EXPECT_EQ(
        Vulkan::MapOutputs(slots, (1u << 21) | (1u << 16) | (1u << 17) | (1u << 20) | (1u << 19)),
        1u);
    EXPECT_EQ(slots[0], (Shader::OutputMap{Output::PointSize, Output::EdgeFlag, Output::KillFlag,
                                           Output::ViewportIndex}));
    // A zero word enables no vectors and returns 0.
    EXPECT_EQ(Vulkan::MapOutputs(slots, 0), 0u);
}

TEST(RuntimeInfo, RegisterFields) {
    DrawRig rig;
    Vulkan::PipelineSelection& sel = rig.cache->GetSelection();
    sel.regs = rig.gpu.regs.get();
    // Vertex stage: 63 in RSRC1 bits 0-5 gives 256 VGPRs.
    rig.gpu[Reg::ShaderPgmLo(1) + Reg::PgmRsrc1Offset] = 63 | (1u << 12) | (2u << 16) | (3u << 24);
    // The field at bit 1 of RSRC2 becomes user_sgpr_count 5.
    rig.gpu[Reg::ShaderPgmLo(1) + Reg::PgmRsrc2Offset] = 5u << 1;
    // This is the word from MapOutputs, so num_outputs is 2 here as well.
    rig.gpu[Reg::PaClVsOutCntl] = 0x00600001;
    // The low six bits become clip_plane_mask 0x3F, and bit 16 sets clip_disable.
    rig.gpu[Reg::PaClClipCntl] = 0x3F | (1u << 16);
    rig.gpu[Reg::VgtInstanceStepRate0] = 7;
    // The two indirect parameters become the base-vertex and base-instance offsets 3 and 9.
    sel.indirect_params = {3, 9};
    const Shader::RuntimeInfo vs =
        rig.cache->BuildRuntimeInfo(sel, Shader::HwStage::Vertex, Shader::SwStage::Vertex);
    EXPECT_EQ(vs.allocated_vgprs, 256u);
    EXPECT_EQ(vs.fp_round_mode32, 1u);
    EXPECT_EQ(vs.fp_denorm_mode32, 2u);
    EXPECT_EQ(vs.input_vgpr_count, 3u);
    EXPECT_EQ(vs.user_sgpr_count, 5u);
    EXPECT_EQ(vs.sw.vs_info.step_rate_0, 7u);
    EXPECT_EQ(vs.sw.vs_info.base_vertex_sh_offset, 3);
    EXPECT_EQ(vs.sw.vs_info.base_instance_sh_offset, 9);
    EXPECT_EQ(vs.hw.vs_info.num_outputs, 2u);
    EXPECT_EQ(vs.hw.vs_info.clip_disable, 1);
    EXPECT_EQ(vs.hw.vs_info.clip_plane_mask, 0x3Fu);
    // Compute: the same field gives 252, with no input VGPRs.
    rig.gpu.compute.regs[Reg::ComputePgmRsrc1] = 63 | (3u << 24);
    // Field 2 at bit 15 gives 1024 bytes of shared memory. Bit 8 enables only the second
    // thread-group id.
    rig.gpu.compute.regs[Reg::ComputePgmRsrc2] = (2u << 15) | (1u << 8);
    rig.gpu.SetCompute(0, 64, 2, 0x10001);
    const Shader::RuntimeInfo cs =
        rig.cache->BuildRuntimeInfo(sel, Shader::HwStage::Compute, Shader::SwStage::Compute);
    EXPECT_EQ(cs.allocated_vgprs, 252u);
    EXPECT_EQ(cs.input_vgpr_count, 0u);
    EXPECT_EQ(cs.hw.cs_info.shared_memory_size, 1024u);
    EXPECT_EQ(cs.hw.cs_info.workgroup_size, (std::array<u32, 3>{64, 2, 1}));
    EXPECT_EQ(cs.hw.cs_info.tgid_enable, (std::array<u8, 3>{0, 1, 0}));
    // Bytes no field sets stay zero.
    Shader::RuntimeInfo want{Shader::SwStage::Compute, Shader::HwStage::Compute};
    want.allocated_vgprs = 252;
    want.hw.cs_info.shared_memory_size = 1024;
    want.hw.cs_info.workgroup_size = {64, 2, 1};
    want.hw.cs_info.tgid_enable = {0, 1, 0};
    // The whole-struct memcmp means any byte BuildRuntimeInfo writes beyond the fields listed in
    // want fails the test.
    EXPECT_EQ(std::memcmp(&cs, &want, sizeof(cs)), 0);
}

TEST(RuntimeInfo, FragmentFacts) {
    DrawRig rig;
    Vulkan::PipelineSelection& sel = rig.cache->GetSelection();
    sel.regs = rig.gpu.regs.get();
    // Bit 14 is enabled in SpiPsInputEna, but with SpiPsInputAddr at 0 the sample count stays 1.
    // Setting the same bit in Addr below gives 4 from PaScAaConfig 2.
    rig.gpu[Reg::SpiPsInputEna] = 1u << 14;
    rig.gpu[Reg::SpiPsInputAddr] = 0;
    rig.gpu[Reg::PaScAaConfig] = 2;
    rig.gpu[Reg::SpiPsInControl] = 2;
    // Input 1's control word encodes param index 5, use-default at bit 5, default value 2 at bit 8
    // and flat at bit 10.
    rig.gpu[Reg::SpiPsInputCntl0 + 1] = 5 | (1u << 5) | (2u << 8) | (1u << 10);
    // Bits 0, 2 and 7 of the shader control word come out as export_flags 0b1011.
    rig.gpu[Reg::DbShaderControl] = 1 | (1u << 2) | (1u << 7);
    rig.gpu[Reg::CbBlend0Control] = (1u << 30) | (1u << 29) | (17u << 16);
    auto fs = rig.cache->BuildRuntimeInfo(sel, Shader::HwStage::Fragment, Shader::SwStage::Fragment)
                  .hw.fs_info;
    EXPECT_EQ(fs.num_samples, 1); // coverage enabled but not addressed
    EXPECT_EQ(fs.num_inputs, 2u);
    EXPECT_EQ(fs.ps_inputs[1].param_index, 5);
    EXPECT_EQ(fs.ps_inputs[1].use_default, 1);
    EXPECT_EQ(fs.ps_inputs[1].default_value, 2);
    EXPECT_EQ(fs.ps_inputs[1].flat, 1);
    EXPECT_EQ(fs.export_flags, 0b1011);
    EXPECT_EQ(fs.dual_source_blending, 1);
    EXPECT_EQ(fs.clip_distance_emulation, 0); // no user planes, no clip outputs
    rig.gpu[Reg::SpiPsInputAddr] = 1u << 14;
    fs = rig.cache->BuildRuntimeInfo(sel, Shader::HwStage::Fragment, Shader::SwStage::Fragment)
             .hw.fs_info;
    EXPECT_EQ(fs.num_samples, 4);
}

// ---- Binary info -------------------------------------------------------------------------------

TEST(BinaryInfo, FoundWhereTheLeadingWordSaysWithoutScanning) {
    GuestSpace guest;
    const u64 address = guest.PlaceShader(0x10000, 0xABCDEF);
    const auto* code = reinterpret_cast<const u32*>(address);
    EXPECT_EQ(AmdGpu::SearchBinaryInfo(code).shader_hash, 0xABCDEFu);
    guest.reads = 0;
    const AmdGpu::BinaryInfo info = AmdGpu::SearchBinaryInfoBacked(code);
    EXPECT_EQ(info.shader_hash, 0xABCDEFu);
    EXPECT_EQ(info.NumWords(), kGcnCode.size());
    EXPECT_EQ(guest.reads, 2u); // the first two words, then the footer
}

TEST(BinaryInfo, ScanThroughAProtectedPageAndTheThreadCache) {
    GuestSpace guest;
    // No leading word; the footer sits in the fifth chunk, behind an inaccessible page.
    constexpr u64 kOffset = 0x20000;
    // The copy skips the fixture's first two words, so no leading word points at the footer and
    // the search must scan forward.
    std::memcpy(guest.Words(kOffset), kGcnCode.data() + 2, (kGcnCode.size() - 2) * 4);
    guest.PlaceFooter(kOffset, 4100, 0x5151, 6);
    // The protected page lies between the code and the footer, so the scan has to step over an
    // inaccessible region.
    guest.Protect(kOffset + 0x2000, 0x1000, PROT_NONE);
    const auto* code = reinterpret_cast<const u32*>(guest.Address(kOffset));
    guest.reads = 0;
    EXPECT_EQ(AmdGpu::SearchBinaryInfoBacked(code).shader_hash, 0x5151u);
    EXPECT_EQ(guest.reads, 1u + 5u); // the first words, then five chunks
    guest.reads = 0;
    EXPECT_EQ(AmdGpu::SearchBinaryInfoBacked(code).shader_hash, 0x5151u);
    // The second search finds the position cached for this thread and reads only the first words
    // and the footer.
    EXPECT_EQ(guest.reads, 2u); // the first words, then the cached position
    // New code at the same address is scanned again.
    guest.Words(kOffset)[0] ^= 1;
    guest.PlaceFooter(kOffset, 3000, 0x6262, 6);
    EXPECT_EQ(AmdGpu::SearchBinaryInfoBacked(code).shader_hash, 0x6262u);
    // Restores read and write access to the page protected above.
    guest.Protect(kOffset + 0x2000, 0x1000, PROT_READ | PROT_WRITE);
}

TEST(BinaryInfo, MissingFooterStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // When no footer is found, the search ends the process with code 23 and that message, so it
    // runs in a child.
    EXPECT_EXIT(
        {
            GuestSpace guest;
            (void)AmdGpu::SearchBinaryInfoBacked(
                reinterpret_cast<const u32*>(guest.Address(0x30000)));
        },
        testing::ExitedWithCode(23), "Shader binary info not found.");
}

} // namespace

namespace {

// ---- Shader names, dumps and patches -----------------------------------------------------------

TEST(ShaderFiles, NamesDumpsAndPatches) {
    // A name is the stage prefix followed by the 64-bit hash as 16 hex digits. ShaderName appends
    // the permutation index after an underscore.
    EXPECT_EQ(Vulkan::PipelineCache::GetShaderName(Shader::HwStage::Compute, 1),
              "cs_0x0000000000000001");
    EXPECT_EQ(Vulkan::ShaderName(1, 0xDEADBEEF, 2), "vs_0x00000000deadbeef_2");
    const auto shader_dir = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir);
    // Dumping is off (VT_DUMP_SHADERS unset): no folder appears.
    const std::array<u32, 2> words{1, 2};
    // With dumping off, the call writes nothing and does not create the dumps folder.
    Vulkan::DumpShader(words, 0xDEADBEEF, 1, 2, "spv");
    EXPECT_FALSE(std::filesystem::exists(shader_dir / "dumps"));
    // A patch lookup creates its folder; patches are read in whole words.
    EXPECT_FALSE(Vulkan::GetShaderPatch(0xDEADBEEF, 1, 2, "spv").has_value());
    EXPECT_TRUE(std::filesystem::is_directory(shader_dir / "patch"));
    const auto write = [&](const char* bytes, std::size_t size) {
        // Opening with ofstream's default mode truncates the file, so each write replaces the
        // previous patch.
        std::ofstream{shader_dir / "patch" / "vs_0x00000000deadbeef_2.spv", std::ios::binary}.write(
            bytes, static_cast<std::streamsize>(size));
    };
    write("\x01\x02\x03\x04\x05\x06\x07", 7);
    const auto seven = Vulkan::GetShaderPatch(0xDEADBEEF, 1, 2, "spv");
    ASSERT_TRUE(seven.has_value());
    // Bytes are read as little-endian words. Of the 7 bytes, the first four make 0x04030201 and
    // the trailing three are dropped.
    EXPECT_EQ(*seven, (std::vector<u32>{0x04030201}));
    write("\x01\x02\x03", 3);
    const auto three = Vulkan::GetShaderPatch(0xDEADBEEF, 1, 2, "spv");
    ASSERT_TRUE(three.has_value());
    // Three bytes make no whole word, so the patch exists but is empty.
    EXPECT_TRUE(three->empty());
}

} // namespace
