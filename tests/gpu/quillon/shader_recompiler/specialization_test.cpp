/*
 * Tests that StageSpecialization keys capture the descriptor, fetch and runtime state a shader
 * permutation depends on, and that key equality decides reuse. The Shader_ fixture holds user
 * data, an Info built over it and a Profile. A test writes descriptor words into the Info's flat
 * buffer with SetFlat, or maps tables into fake guest memory, and then calls Key to snapshot
 * everything into a new key. Equality is directional: the left key is the stored one and the right
 * key is the new draw, so a resource unbound in the new draw is skipped. The last test checks
 * which RuntimeInfo fields take part in RuntimeInfo equality.
 */
#include <array>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "fake_guest_memory.h"
#include "shader_recompiler/specialization.h"

using namespace Shader;

namespace {

// Component select codes for the destination-select fields of descriptor word 3.
constexpr u32 kX = 4, kY = 5, kZ = 6, kW = 7;
// Packs four 3-bit selects into bits 0-11, e.g. Sel(4, 5, 6, 7) = 4 + 40 + 384 + 3584 = 4012;
// callers OR format fields in from bit 12 upward.
constexpr u32 Sel(u32 x, u32 y, u32 z, u32 w) {
    return x | (y << 3) | (z << 6) | (w << 9);
}

// Builds a buffer resource whose four descriptor words sit at consecutive flat-buffer indices
// starting at first; word_from_flat carries one bit per word index.
BufferResource FlatBuffer(u16 first, bool formatted = false) {
    BufferResource r{};
    for (u16 i = 0; i < 4; ++i) {
        r.word_index[i] = first + i;
    }
    r.word_from_flat = 0xF;
    r.is_formatted = formatted;
    return r;
}

// Image descriptors span eight words, so the mask widens to 0xFF.
ImageResource FlatImage(u16 first) {
    ImageResource r{};
    for (u16 i = 0; i < 8; ++i) {
        r.word_index[i] = first + i;
    }
    r.word_from_flat = 0xFF;
    return r;
}

SamplerResource FlatSampler(u16 first) {
    SamplerResource s{};
    for (u16 i = 0; i < 4; ++i) {
        s.word_index[i] = first + i;
    }
    s.word_from_flat = 0xF;
    return s;
}

// user_data is declared before info so it is initialised first; Info keeps seeing later writes to
// it, which the vertex and tessellation tests rely on when they store guest addresses there.
struct Shader_ {
    std::array<u32, 16> user_data{};
    Info info{HwStage::Vertex, SwStage::Vertex, 0x42, user_data, 0};
    Profile profile{};

    Shader_() {
        // Sixty-four zero words, enough for the highest descriptor used here (words 40..43);
        // all-zero descriptors count as unbound.
        info.flat_buf.assign(64, 0);
    }
    // Overwrites words starting at index with no bounds check, so index plus the word count must
    // stay within 64.
    void SetFlat(u32 index, std::initializer_list<u32> words) {
        std::copy(words.begin(), words.end(), info.flat_buf.begin() + index);
    }
    // Each call builds a fresh key from the current fixture state; by default it uses zero start
    // bindings, no fetch data and a vertex runtime.
    StageSpecialization Key(Backend::Bindings start = {},
                            std::optional<Gcn::FetchShaderData> fetch = std::nullopt,
                            RuntimeInfo runtime = RuntimeInfo{SwStage::Vertex, HwStage::Vertex}) {
        return StageSpecialization(info, runtime, profile, start, std::move(fetch));
    }
};

// Places the data format at bit 20 and the number format at bit 26 of image word 1, e.g.
// ImageWord1(10, 0) = 0xA00000.
u32 ImageWord1(u32 data_format, u32 num_format) {
    return (data_format << 20) | (num_format << 26);
}

TEST(StageSpecialization, UnboundResourcesMatchWhateverStartAndSamplers) {
    Shader_ s;
    s.info.AddBuffer(FlatBuffer(16));
    s.info.AddImage(FlatImage(24));
    s.info.AddSampler(FlatSampler(40));
    const auto a = s.Key({0, 0, 0});
    // Both the sampler words and the start bindings change between a and b; since a has no bound
    // bits, neither change is compared.
    s.SetFlat(40, {1u << 15, 0, 0, 0});
    const auto b = s.Key({3, 2, 1});
    EXPECT_TRUE(a.bound_mask.none());
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(StageSpecialization{} == a); // a key without info never matches
}

TEST(StageSpecialization, BufferKeys) {
    Shader_ s;
    s.info.AddBuffer(FlatBuffer(16, true));
    // 11_11_10 float with (X, Y, Z, W): canonical 10_11_11, x and z swapped.
    s.SetFlat(16, {0x1000, 12u << 16, 10, Sel(kX, kY, kZ, kW) | (7u << 12) | (7u << 15)});
    const auto key = s.Key();
    ASSERT_EQ(key.buffers.size(), 1u);
    EXPECT_TRUE(key.bound_mask.test(0));
    EXPECT_EQ(key.buffers[0].stride, 12u);
    EXPECT_EQ(key.buffers[0].data_format, 6u);
    EXPECT_EQ(key.buffers[0].num_format, 7u);
    EXPECT_EQ(key.buffers[0].dst_select[0], kZ);
    EXPECT_EQ(key.buffers[0].dst_select[2], kX);

    // R8 unorm: W reads X.
    s.SetFlat(16, {0x1000, 0, 10, Sel(kX, kY, kZ, kW) | (0u << 12) | (1u << 15)});
    const auto r8 = s.Key();
    EXPECT_EQ(r8.buffers[0].dst_select[3], kX);
    EXPECT_EQ(r8.buffers[0].data_format, 1u);

    // Uscaled becomes uint with a conversion; a different stride is another permutation.
    s.SetFlat(16, {0x1000, 4u << 16, 10, Sel(kX, kY, kZ, kW) | (2u << 12) | (4u << 15)});
    const auto uscaled = s.Key();
    EXPECT_EQ(uscaled.buffers[0].num_format, 4u);
    EXPECT_EQ(uscaled.buffers[0].num_conversion,
              static_cast<u32>(AmdGpu::NumberConversion::UintToFloat));
    // Both are bound in each key, so they differ in either direction.
    EXPECT_FALSE(uscaled == r8);
    EXPECT_FALSE(r8 == uscaled);

    // A buffer unbound in the new draw is not compared.
    s.SetFlat(16, {0x1000, 0, 0, 0});
    const auto unbound = s.Key();
    EXPECT_FALSE(unbound.bound_mask.test(0));
    EXPECT_TRUE(r8 == unbound);
    EXPECT_FALSE(unbound == r8); // the stored key is zero where the new one is bound
}

TEST(StageSpecialization, SwizzledBuffersCompareSwizzleFields) {
    Shader_ s;
    s.info.AddBuffer(FlatBuffer(16));
    // Bit 31 of word 1 turns on swizzling; word 3 carries element size at bit 19 and index stride
    // at bit 21.
    s.SetFlat(16, {0x1000, (1u << 31) | (16u << 16), 10, (1u << 19) | (2u << 21)});
    const auto a = s.Key();
    EXPECT_EQ(a.buffers[0].element_size, 1u);
    EXPECT_EQ(a.buffers[0].index_stride, 2u);
    // Only the index stride changes, from 2 to 3, and that alone breaks the match.
    s.SetFlat(16, {0x1000, (1u << 31) | (16u << 16), 10, (1u << 19) | (3u << 21)});
    EXPECT_FALSE(a == s.Key());
}

TEST(StageSpecialization, ImageKeys) {
    Shader_ s;
    // Resources share one bound_mask, so the buffer takes bit 0 and the two images take bits 1 and
    // 2.
    s.info.AddBuffer(FlatBuffer(8)); // unbound buffer: image bits start after it
    ImageResource cube = FlatImage(16);
    s.info.AddImage(cube);
    ImageResource array = FlatImage(24);
    array.mip_mode = 1;
    array.is_written = true;
    s.info.AddImage(array);
    // Type 11 in bits 28 and up is stored in the key as a 2D array with is_cube set.
    s.SetFlat(16, {0x100, ImageWord1(10, 0), 0, Sel(kX, kY, kZ, kW) | (11u << 28), 0, 0, 0, 0});
    // With mip_mode set, the 2 at bit 12 and the 5 at bit 16 give four mip levels; number format 4
    // makes the image integer.
    s.SetFlat(24, {0x200, ImageWord1(16, 4), 0,
                   Sel(kX, kY, kZ, kW) | (2u << 12) | (5u << 16) | (13u << 28), 0, 0, 0, 0});
    const auto key = s.Key();
    ASSERT_EQ(key.images.size(), 2u);
    EXPECT_FALSE(key.bound_mask.test(0));
    EXPECT_TRUE(key.bound_mask.test(1));
    EXPECT_TRUE(key.bound_mask.test(2));
    EXPECT_EQ(key.images[0].type, static_cast<u64>(AmdGpu::ImageType::Color2DArray));
    EXPECT_TRUE(key.images[0].is_cube);
    EXPECT_FALSE(key.images[0].is_integer);
    EXPECT_TRUE(key.images[0].force_degamma); // 8_8_8_8 unorm
    EXPECT_EQ(key.images[1].type, static_cast<u64>(AmdGpu::ImageType::Color2D));
    EXPECT_EQ(key.images[1].num_mips, 4u);
    EXPECT_TRUE(key.images[1].is_integer);
    EXPECT_EQ(key.images[1].is_storage, 1u);
    EXPECT_EQ(key.images[1].dst_select[0], kZ); // 5_6_5 stores b, g, r
    // An unbound image (zero base address) keeps type 2D and its bit clear.
    s.SetFlat(16, {0, 0, 0, 0, 0, 0, 0, 0});
    const auto unbound = s.Key();
    EXPECT_FALSE(unbound.bound_mask.test(1));
    EXPECT_EQ(unbound.images[0].type, static_cast<u64>(AmdGpu::ImageType::Color2D));
}

TEST(StageSpecialization, ForceDegamma) {
    const auto degamma_of = [](u32 num_format) {
        Shader_ s;
        s.info.AddImage(FlatImage(16));
        s.SetFlat(16, {0x100, ImageWord1(10, num_format), 0, Sel(kX, kY, kZ, kW) | (9u << 28), 0, 0,
                       0, 0});
        return s.Key().images[0].force_degamma;
    };
    // Number format 9 never gets degamma here; format 0 follows ForceDegammaApplies, whose
    // arguments are number format and data format.
    EXPECT_FALSE(degamma_of(9));
    EXPECT_EQ(degamma_of(0), ForceDegammaApplies(0, 10));
    EXPECT_TRUE(ForceDegammaApplies(0, 10));
    EXPECT_FALSE(ForceDegammaApplies(0, 4));
    // The switch is read once per process: check it in a child.
    EXPECT_EXIT(
        {
            setenv("VT_FORCE_DEGAMMA_ALL", "1", 1);
            const bool unorm = degamma_of(0);
            const bool srgb = degamma_of(9);
            std::exit(unorm && !srgb ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StageSpecialization, FMasksAndSamplers) {
    Shader_ s;
    s.info.AddFMask({32});
    s.info.AddSampler(FlatSampler(40));
    // Word 2 packs width 99 in the low bits and height 49 from bit 14.
    s.SetFlat(32, {0x100, 0, 99 | (49u << 14), 0});
    s.SetFlat(40, {(1u << 15) | (1u << 20), 0, 0, 0});
    const auto key = s.Key();
    EXPECT_TRUE(key.bound_mask.test(0));
    EXPECT_EQ(key.fmasks[0].width, 99u);
    EXPECT_EQ(key.fmasks[0].height, 49u);
    EXPECT_EQ(key.samplers[0].bits, 3u);
    // Dropping bit 20 from the sampler word alone gives a different key.
    s.SetFlat(40, {1u << 15, 0, 0, 0});
    EXPECT_FALSE(key == s.Key());
    // A width change of one also breaks the match.
    s.SetFlat(32, {0x100, 0, 98 | (49u << 14), 0});
    EXPECT_FALSE(key == s.Key());
}

TEST(StageSpecialization, VertexAttributes) {
    Kv8Test::FakeGuestMemory memory;
    // Two four-word buffer descriptors; attribute 0 reads the first (base 0x1000) and attribute 1
    // the second, whose record count is zero.
    std::array<u32, 8> table = {
        0x1000, 16u << 16, 100, Sel(kX, kY, kZ, kW) | (0u << 12) | (1u << 15),  // R8 unorm
        0x2000, 0,         0,   Sel(kX, kY, kZ, kW) | (7u << 12) | (14u << 15), // no records
    };
    // An address above 4 GiB, so both user-data halves matter.
    const u64 guest = 0x7'0000'0000;
    memory.Map(guest, table.data(), sizeof(table));
    Shader_ s;
    // The fetch attributes find the table through user data words 2 and 3, holding the low and
    // high halves of its address.
    s.user_data[2] = static_cast<u32>(guest);
    s.user_data[3] = static_cast<u32>(guest >> 32);
    Gcn::FetchShaderData fetch{};
    fetch.attributes.push_back({0, 4, 4, 2, 0, 1, 0, 0, 0});
    fetch.attributes.push_back({1, 8, 4, 2, 4, 0, 0, 0, 0});
    RuntimeInfo runtime{SwStage::Vertex, HwStage::Vertex};
    // Attribute 0's step rate in the key comes from this runtime field.
    runtime.sw.vs_info.step_rate_0 = 3;
    const auto key = s.Key({}, fetch, runtime);
    ASSERT_EQ(key.vs_attribs.size(), 2u);
    EXPECT_EQ(key.vs_attribs[0].step_rate, 3u);
    EXPECT_EQ(key.vs_attribs[0].num_class, 0u);
    EXPECT_EQ(key.vs_attribs[0].dst_select[3], kX);
    EXPECT_EQ(key.vs_attribs[1].step_rate, 0u); // zero records: the entry stays zero
    EXPECT_EQ(key.vs_attribs[1].dst_select[0], 0u);
    EXPECT_EQ(fetch.attributes[0].GetSharp(s.info).base_address, 0x1000u);

    // A typed fetch overrides the descriptor's formats; the offset adds to the base.
    const Gcn::VertexAttribute typed{0, 4, 4, 2, 0, 0, 8, 14, 7};
    const auto typed_sharp = typed.GetSharp(s.info);
    // The typed attribute's buffer offset of 8 gives 0x1000 + 8 = 0x1008.
    EXPECT_EQ(typed_sharp.base_address, 0x1008u);
    EXPECT_EQ(typed_sharp.data_format, 14u);
    EXPECT_EQ(typed_sharp.num_format, 7u);

    // Another step rate is another permutation; other fetch data never matches.
    runtime.sw.vs_info.step_rate_0 = 4;
    EXPECT_FALSE(key == s.Key({}, fetch, runtime));
    auto other_fetch = fetch;
    other_fetch.attributes[1].first_vgpr = 12;
    EXPECT_FALSE(key == s.Key({}, other_fetch, RuntimeInfo{SwStage::Vertex, HwStage::Vertex}));
    EXPECT_FALSE(key == s.Key({}, std::nullopt, RuntimeInfo{SwStage::Vertex, HwStage::Vertex}));
    // A fetch shader rewritten with only another typed format or load offset is another
    // permutation too: the format is compiled into the conversion and the vertex input.
    const RuntimeInfo plain{SwStage::Vertex, HwStage::Vertex};
    const auto plain_key = s.Key({}, fetch, plain);
    EXPECT_TRUE(plain_key == s.Key({}, fetch, plain));
    for (const auto change : {&Gcn::VertexAttribute::dfmt, &Gcn::VertexAttribute::nfmt,
                              &Gcn::VertexAttribute::buffer_offset}) {
        auto changed = fetch;
        // Each copy changes just one of the three fields to 3, and each change must give a new
        // key.
        changed.attributes[0].*change = 3;
        EXPECT_FALSE(plain_key == s.Key({}, changed, plain));
    }

    // An unmapped descriptor table reads as zeros instead of faulting.
    s.user_data[3] = 0x10;
    EXPECT_EQ(fetch.attributes[0].GetSharp(s.info).num_records, 0u);
}

TEST(StageSpecialization, TessellationConstantsEnterTheKey) {
    Shader_ s;
    s.info.l_stage = SwStage::TessellationControl;
    s.info.stage = HwStage::Hull;
    // The constant-buffer address is read from user data words 4 and 5.
    s.info.tess_consts_dword_offset = 4;
    Kv8Test::FakeGuestMemory memory;
    TessellationDataConstantBuffer consts{};
    consts.ls_stride = 48;
    consts.hs_cp_stride = 64;
    consts.hs_output_base = 0x200;
    const u64 guest = 0x1'0000'0000;
    memory.Map(guest, &consts, sizeof(consts));
    s.user_data[4] = static_cast<u32>(guest);
    s.user_data[5] = static_cast<u32>(guest >> 32);
    // The key copies ls_stride, hs_cp_stride and hs_output_base from guest memory into hs_info.
    const auto key =
        s.Key({}, std::nullopt, RuntimeInfo{SwStage::TessellationControl, HwStage::Hull});
    EXPECT_EQ(key.runtime_info.sw.hs_info.hs_output_cp_stride, 64u);
    EXPECT_EQ(key.runtime_info.sw.hs_info.ls_stride, 48u);
    EXPECT_EQ(key.runtime_info.sw.hs_info.hs_output_base, 0x200u);
    // The write happens after mapping; the test relies on the fake memory reading consts in place,
    // so the next key sees stride 80.
    consts.hs_cp_stride = 80;
    EXPECT_FALSE(key ==
                 s.Key({}, std::nullopt, RuntimeInfo{SwStage::TessellationControl, HwStage::Hull}));
}

TEST(RuntimeInfo, Comparison) {
    RuntimeInfo a{SwStage::Compute, HwStage::Compute};
    a.hw.cs_info.workgroup_size = {64, 1, 1};
    a.hw.cs_info.shared_memory_size = 1024;
    // Each block below starts again from a copy of a, so each check isolates one field.
    RuntimeInfo b = a;
    EXPECT_TRUE(a == b);
    b.hw.cs_info.workgroup_size[1] = 2;
    EXPECT_FALSE(a == b);
    b = a;
    b.hw.cs_info.shared_memory_size = 2048; // a different shared memory size is another module
    EXPECT_FALSE(a == b);
    b = a;
    b.user_sgpr_count = 5;
    EXPECT_FALSE(a == b);

    RuntimeInfo fs{SwStage::Fragment, HwStage::Fragment};
    fs.hw.fs_info.num_inputs = 1;
    fs.hw.fs_info.ps_inputs[0] = {3, 0, 1, 0};
    RuntimeInfo fs2 = fs;
    // Three changes in fields that are not compared, so fs and fs2 stay equal.
    fs2.hw.fs_info.ps_inputs[5] = {9, 9, 9, 9};         // beyond the input count
    fs2.hw.fs_info.ps_input_ena |= 0x10000;             // above the low 16 bits
    fs2.hw.fs_info.color_buffers[0].format |= 1u << 20; // above the low 18 bits
    EXPECT_TRUE(fs == fs2);
    // Changing the flat flag of an input inside the input count does count.
    fs2.hw.fs_info.ps_inputs[0].flat = 0;
    EXPECT_FALSE(fs == fs2);
    fs2 = fs;
    // front_face_all_bits is compared.
    fs2.hw.fs_info.front_face_all_bits = 1;
    EXPECT_FALSE(fs == fs2);

    RuntimeInfo gs{SwStage::Geometry, HwStage::Geometry};
    gs.hw.gs_info.num_invocations = 1;
    gs.hw.gs_info.vs_copy_hash = 7;
    RuntimeInfo gs2 = gs;
    EXPECT_TRUE(gs == gs2);
    gs2.hw.gs_info.num_invocations = 2; // invocation count changes the module
    EXPECT_FALSE(gs == gs2);
    gs2 = gs;
    // The vs_copy address is ignored; only vs_copy_hash stands for the copy shader.
    gs2.hw.gs_info.vs_copy = 0x1234; // the address alone does not
    EXPECT_TRUE(gs == gs2);
    gs2.hw.gs_info.vs_copy_hash = 8;
    EXPECT_FALSE(gs == gs2);

    RuntimeInfo vs{SwStage::Vertex, HwStage::Vertex};
    RuntimeInfo vs2 = vs;
    // Vertex output mappings and the base-instance offset each take part in equality.
    vs2.hw.vs_info.outputs[1][2] = Output::ClipDist0;
    EXPECT_FALSE(vs == vs2);
    vs2 = vs;
    vs2.sw.vs_info.base_instance_sh_offset = 12;
    EXPECT_FALSE(vs == vs2);
}

} // namespace
