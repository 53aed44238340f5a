/*
 * Checks how the shader front end turns GCN vector memory instructions (buffer, typed buffer and
 * image loads, stores, atomics, samples and queries) into IR. It inspects the flags on the emitted
 * instruction and also runs the translated program on an evaluator. Each test assembles text
 * through AssembleProgram or AssembleRows and translates it in a TranslatedShader. It then either
 * finds the IR instruction with FindInst or runs the shader with EvalInputs that hold registers
 * and guest memory. BufferInputs sets up a descriptor over words of known value, so each expected
 * result is index arithmetic, and WordAt reads memory back afterwards. Image and formatted
 * accesses go through EvalHooks, which record what the evaluator asks for and answer with fixed
 * data.
 */
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "translate_rig.h"

using namespace Kv8Test;
namespace IR = Shader::IR;

namespace {

// Guest address of the test buffer. It is below 4 GiB, so the descriptor's second word needs no
// high address bits and carries only the stride.
constexpr u64 kBufferBase = 0x30000;

/// A buffer descriptor over kBufferBase in s[8:11] with the given stride; word i of the memory
/// holds 0x1000 + i.
EvalInputs BufferInputs(u32 stride = 32) {
    EvalInputs in;
    // 4096 bytes, or 1024 words, where word i at byte 4 × i holds 0x1000 + i. For example, the
    // word at byte 92 holds 0x1017.
    std::vector<u8> bytes(4096);
    for (u32 i = 0; i < bytes.size() / 4; ++i) {
        const u32 word = 0x1000 + i;
        std::memcpy(bytes.data() + 4 * i, &word, 4);
    }
    in.memory.push_back({kBufferBase, std::move(bytes)});
    in.sgpr[8] = static_cast<u32>(kBufferBase);
    in.sgpr[9] = stride << 16;
    in.sgpr[10] = 64; // records
    // Destination selects 4 to 7 sit in three-bit fields, then number format 4 at bit 12 and data
    // format 4 at bit 15. The formatted test sees these as the pair (4, 4) for its untyped store.
    in.sgpr[11] = (4u << 0) | (5u << 3) | (6u << 6) | (7u << 9) | (4u << 12) | (4u << 15);
    return in;
}

// Reads the little-endian word from the first region that holds all four bytes. An address in no
// region records a non-fatal failure and yields 0, so the test goes on.
u32 WordAt(const EvalResult& r, u64 address) {
    for (const GuestRegion& region : r.memory) {
        if (address >= region.base && address + 4 <= region.base + region.bytes.size()) {
            u32 word;
            std::memcpy(&word, region.bytes.data() + (address - region.base), 4);
            return word;
        }
    }
    ADD_FAILURE() << "no memory at " << address;
    return 0;
}

/// The first instruction of the program with one of the opcodes.
const IR::Inst* FindInst(const TranslatedShader& shader, std::initializer_list<IR::Opcode> ops) {
    // Walks the blocks in program order and returns the first instruction whose opcode is any in
    // the list. Returns nullptr when nothing matches, which callers assert against before
    // dereferencing.
    for (const IR::Block* block : shader.program->blocks) {
        for (const IR::Inst& inst : *block) {
            for (const IR::Opcode op : ops) {
                if (inst.GetOpcode() == op) {
                    return &inst;
                }
            }
        }
    }
    return nullptr;
}

// Each case checks the BufferInstInfo fields taken from one encoding: index and offset enables,
// immediate offset, cache bits and formats.
TEST(BufferMemory, InstructionInfoWords) {
    REQUIRE_LLVM_MC();
    struct Case {
        std::string code;
        IR::Opcode op;
        u32 idx_en, off_en, offset, slc, glc, formatted, dfmt, nfmt;
    };
    // Columns follow Case: code, opcode, idx_en, off_en, offset, slc, glc, formatted, dfmt, nfmt.
    // By the formula below, 21 splits as dfmt 5 and nfmt 1, and 68 splits as 4 and 4.
    const std::vector<Case> cases = {
        {"buffer_load_dwordx3 v[4:6], v[0:1], s[8:11], 0 idxen offen offset:20",
         IR::Opcode::LoadBufferU32x3, 1, 1, 20, 0, 0, 0, 0, 0},
        {"buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen glc", IR::Opcode::LoadBufferFormatF32,
         1, 0, 0, 0, 1, 1, 0, 0},
        // A typed load carries its data and number formats; an untyped one clears them.
        // Formats as data format + 16 x number format: 21 is 16_16 snorm, 68 is 32 uint.
        {"tbuffer_load_format_xy v[4:5], v0, s[8:11], 0 format:21 idxen slc",
         IR::Opcode::LoadBufferFormatF32, 1, 0, 0, 1, 0, 1, 5, 1},
        {"buffer_store_dword v4, v0, s[8:11], s1 offen offset:4095", IR::Opcode::StoreBufferU32, 0,
         1, 4095, 0, 0, 0, 0, 0},
        {"buffer_store_format_xyzw v[4:7], v0, s[8:11], 0 offen", IR::Opcode::StoreBufferFormatF32,
         0, 1, 0, 0, 0, 1, 0, 0},
        {"tbuffer_store_format_x v4, v0, s[8:11], 0 format:68 offen",
         IR::Opcode::StoreBufferFormatF32, 0, 1, 0, 0, 0, 1, 4, 4},
        {"buffer_atomic_add v4, v0, s[8:11], 0 offen glc", IR::Opcode::BufferAtomicIAdd32, 0, 1, 0,
         0, 1, 0, 0, 0},
        {"buffer_load_ubyte v4, v0, s[8:11], 0 offen offset:3", IR::Opcode::LoadBufferU8, 0, 1, 3,
         0, 0, 0, 0, 0},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) {
        lines.push_back(c.code);
    }
    // One assembled row per line, in order, so rows[i] belongs to cases[i]; the size check guards
    // that indexing.
    const auto rows = AssembleRows(lines);
    ASSERT_EQ(rows.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.code);
        TranslatedShader shader;
        shader.Translate(rows[i]);
        ASSERT_FALSE(shader.info.translation_failed);
        const IR::Inst* inst = FindInst(shader, {c.op});
        ASSERT_NE(inst, nullptr);
        const auto info = inst->Flags<IR::BufferInstInfo>();
        EXPECT_EQ(info.idx_en, c.idx_en);
        EXPECT_EQ(info.off_en, c.off_en);
        EXPECT_EQ(info.imm_offset, c.offset);
        EXPECT_EQ(info.slc, c.slc);
        EXPECT_EQ(info.glc, c.glc);
        EXPECT_EQ(info.formatted, c.formatted);
        EXPECT_EQ(info.data_format, c.dfmt);
        EXPECT_EQ(info.number_format, c.nfmt);
    }
}

TEST(BufferMemory, LoadsStoresAndAtomics) {
    REQUIRE_LLVM_MC();
    // Index 2 at stride 32, offset 8 from the next address register, 20 from the instruction:
    // byte 92, words 23 to 25.
    {
        TranslatedShader shader;
        shader.Translate(AssembleProgram(
            "buffer_load_dwordx3 v[4:6], v[0:1], s[8:11], 0 idxen offen offset:20"));
        EvalInputs in = BufferInputs();
        in.vgpr[0] = 2;
        in.vgpr[1] = 8;
        const EvalResult r = shader.Run(in);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.vgpr[4], 0x1000u + 23);
        EXPECT_EQ(r.vgpr[5], 0x1000u + 24);
        EXPECT_EQ(r.vgpr[6], 0x1000u + 25);
    }
    // Small loads extend as their sign says; the scalar offset adds in.
    {
        TranslatedShader shader;
        shader.Translate(AssembleProgram(R"(
            buffer_load_sbyte v4, v0, s[8:11], s2 offen
            buffer_load_ubyte v5, v0, s[8:11], s2 offen
            buffer_load_sshort v6, v0, s[8:11], s2 offen offset:2
            buffer_load_ushort v7, v0, s[8:11], s2 offen offset:2
        )"));
        // Stride 0, with the record count raised from 64 to 4096 to match the region's 4096 bytes.
        EvalInputs in = BufferInputs(0);
        in.sgpr[10] = 4096;
        in.vgpr[0] = 1;
        in.sgpr[2] = 0;
        // The address is v0 + s2 = 1. Byte 1 becomes 0x9A, so sbyte yields 0xFFFFFF9A and ubyte
        // 0x9A. The shorts read bytes 3 and 4 (offset 2): 0x80 then 0x01, or 0x0180 little-endian.
        // Its sign bit is clear, so both short loads agree.
        in.memory[0].bytes[1] = 0x9A;
        in.memory[0].bytes[3] = 0x80;
        in.memory[0].bytes[4] = 0x01;
        const EvalResult r = shader.Run(in);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.vgpr[4], 0xFFFFFF9Au);
        EXPECT_EQ(r.vgpr[5], 0x9Au);
        EXPECT_EQ(r.vgpr[6], 0x00000180u);
        EXPECT_EQ(r.vgpr[7], 0x00000180u);
    }
    // Stores of bytes and dword pairs.
    {
        TranslatedShader shader;
        shader.Translate(AssembleProgram(R"(
            buffer_store_byte v4, v0, s[8:11], 0 offen
            buffer_store_dwordx2 v[5:6], v0, s[8:11], 0 offen offset:8
        )"));
        EvalInputs in = BufferInputs(0);
        in.sgpr[10] = 4096;
        // The byte store at 4 replaces the low byte of word 1 (0x1001), giving 0x1077. The pair
        // lands at 4 + 8 = 12 as words 3 and 4.
        in.vgpr[0] = 4;
        in.vgpr[4] = 0xABCDEF77;
        in.vgpr[5] = 0x11111111;
        in.vgpr[6] = 0x22222222;
        const EvalResult r = shader.Run(in);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(WordAt(r, kBufferBase + 4), 0x00001077u);
        EXPECT_EQ(WordAt(r, kBufferBase + 12), 0x11111111u);
        EXPECT_EQ(WordAt(r, kBufferBase + 16), 0x22222222u);
    }
    // Atomics: the old value returns to VDATA only with GLC.
    {
        TranslatedShader shader;
        shader.Translate(AssembleProgram(R"(
            buffer_atomic_add v4, v0, s[8:11], 0 offen
            buffer_atomic_add v5, v0, s[8:11], 0 offen glc
            buffer_atomic_cmpswap v[6:7], v1, s[8:11], 0 offen glc
            buffer_atomic_umax_x2 v[8:9], v1, s[8:11], 0 offen offset:8
        )"));
        EvalInputs in = BufferInputs(0);
        in.sgpr[10] = 4096;
        // Trace: the first add (no GLC) turns word 0 from 0x1000 into 0x1005 and leaves v4 at 5.
        // The second add returns 0x1005 to v5 and leaves 0x100C. Cmpswap at byte 4 finds 0x1001
        // equal to the compare value, stores 0x77 and returns 0x1001. The 64-bit umax at byte 12
        // compares 0x2000_00000000 with 0x1004_00001003 and stores the larger, so words 3 and 4
        // become 0 and 0x2000.
        in.vgpr[0] = 0;
        in.vgpr[1] = 4;
        in.vgpr[4] = 5;
        in.vgpr[5] = 7;
        in.vgpr[6] = 0x77;   // new value
        in.vgpr[7] = 0x1001; // compare
        in.vgpr[8] = 0;
        in.vgpr[9] = 0x2000;
        const EvalResult r = shader.Run(in);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.vgpr[4], 5u);
        EXPECT_EQ(r.vgpr[5], 0x1000u + 5);
        EXPECT_EQ(WordAt(r, kBufferBase), 0x1000u + 12);
        EXPECT_EQ(r.vgpr[6], 0x1001u);
        EXPECT_EQ(WordAt(r, kBufferBase + 4), 0x77u);
        EXPECT_EQ(WordAt(r, kBufferBase + 12), 0u);
        EXPECT_EQ(WordAt(r, kBufferBase + 16), 0x2000u);
    }
}

// One typed load and one untyped store run through the hooks, so the format each one requests can
// be recorded and compared.
TEST(BufferMemory, FormattedAccessesGoThroughTheFormats) {
    REQUIRE_LLVM_MC();
    TranslatedShader shader;
    shader.Translate(AssembleProgram(R"(
        tbuffer_load_format_xy v[4:5], v0, s[8:11], 0 format:21 idxen
        buffer_store_format_xyz v[4:6], v0, s[8:11], 0 idxen
    )"));
    ASSERT_FALSE(shader.info.translation_failed);
    std::vector<std::pair<u32, u32>> formats;
    std::vector<u32> stored;
    EvalHooks hooks;
    // Records the formats each load asks for and returns four fixed floats. The xy load keeps only
    // the first two, in v4 and v5.
    hooks.format_load = [&](const IR::Inst&, u32 dfmt, u32 nfmt, std::span<const u8>,
                            u64) -> std::optional<EvalValue> {
        formats.emplace_back(dfmt, nfmt);
        const std::array<u32, 4> words = {Bits(0.5f), Bits(-1.0f), Bits(9.0f), Bits(1.0f)};
        return EvalValue::Vector(IR::Type::F32x4, words);
    };
    // Records the store's formats and the first four words of the value it would write.
    hooks.format_store = [&](const IR::Inst&, u32 dfmt, u32 nfmt, std::span<u8>, u64,
                             const EvalValue& value) {
        formats.emplace_back(dfmt, nfmt);
        stored.assign(value.w.begin(), value.w.begin() + 4);
        return true;
    };
    EvalInputs in = BufferInputs();
    // v6 supplies the third stored component; v4 and v5 come from the load just before.
    in.vgpr[6] = Bits(3.0f);
    const EvalResult r = shader.Run(in, hooks);
    ASSERT_TRUE(r.Ok()) << r.error;
    ASSERT_EQ(formats.size(), 2u);
    // The typed load's own format; the untyped store the descriptor's (32, uint).
    EXPECT_EQ(formats[0], (std::pair<u32, u32>{5, 1}));
    EXPECT_EQ(formats[1], (std::pair<u32, u32>{4, 4}));
    EXPECT_EQ(r.vgpr[4], Bits(0.5f));
    EXPECT_EQ(r.vgpr[5], Bits(-1.0f));
    // Three components stored, padded with 0.0.
    EXPECT_EQ(stored, (std::vector<u32>{Bits(0.5f), Bits(-1.0f), Bits(3.0f), Bits(0.0f)}));
}

// ---- images -------------------------------------------------------------------------------

struct ImageCall {
    IR::Opcode op;
    IR::TextureInstInfo info;
    std::vector<EvalValue> args;
};

// Logs each image instruction's opcode, texture flags and copied arguments, then answers by
// opcode. Dimension queries get result as U32x4, writes get an empty value, atomics get result[0]
// and everything else gets result as F32x4. The atomic check treats the opcodes from
// ImageAtomicIAdd32 to ImageAtomicCmpSwap32 as one contiguous range. calls is captured by
// reference, so it must outlive the run.
EvalHooks RecordImages(std::vector<ImageCall>& calls, std::array<u32, 4> result) {
    EvalHooks hooks;
    hooks.image = [&calls, result](const IR::Inst& inst,
                                   std::span<const EvalValue> args) -> std::optional<EvalValue> {
        calls.push_back({inst.GetOpcode(), inst.Flags<IR::TextureInstInfo>(),
                         std::vector<EvalValue>(args.begin(), args.end())});
        if (inst.GetOpcode() == IR::Opcode::ImageQueryDimensions) {
            return EvalValue::Vector(IR::Type::U32x4, result);
        }
        if (inst.GetOpcode() == IR::Opcode::ImageWrite) {
            return EvalValue{};
        }
        if (inst.GetOpcode() >= IR::Opcode::ImageAtomicIAdd32 &&
            inst.GetOpcode() <= IR::Opcode::ImageAtomicCmpSwap32) {
            return EvalValue::U32(result[0]);
        }
        return EvalValue::Vector(IR::Type::F32x4, result);
    };
    return hooks;
}

// v(4 + i) holds i + 0.5, so a float argument names its source register: 10.5 is address register
// 10, which is v14. s(8 + i) holds 0x100 + i, so the resource words read 0x100 to 0x107 and the
// sampler words start at 0x108.
EvalInputs ImageInputs() {
    EvalInputs in;
    for (u32 i = 0; i < 16; ++i) {
        in.vgpr[4 + i] = Bits(0.5f + static_cast<f32>(i));
    }
    for (u32 i = 0; i < 12; ++i) {
        in.sgpr[8 + i] = 0x100 + i;
    }
    return in;
}

// Checks that DMASK picks which texel components fill, or come from, consecutive data registers.
TEST(ImageMemory, DmaskOrderForLoadsAndStores) {
    REQUIRE_LLVM_MC();
    std::vector<ImageCall> calls;
    const std::array<u32, 4> texel = {Bits(10.0f), Bits(11.0f), Bits(12.0f), Bits(13.0f)};
    {
        TranslatedShader shader;
        shader.Translate(AssembleProgram("image_load v[0:1], v[4:7], s[8:15] dmask:0xa"));
        const EvalResult r = shader.Run(ImageInputs(), RecordImages(calls, texel));
        ASSERT_TRUE(r.Ok()) << r.error;
        // DMASK 0b1010: component 1 to the first register, component 3 to the next.
        EXPECT_EQ(r.vgpr[0], Bits(11.0f));
        EXPECT_EQ(r.vgpr[1], Bits(13.0f));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].op, IR::Opcode::ImageRead);
        // The handle holds all eight descriptor words.
        EXPECT_EQ(calls[0].args[0].w[0], 0x100u);
        EXPECT_EQ(calls[0].args[0].w[7], 0x107u);
    }
    // calls is shared by both blocks, so it is emptied before the store run.
    calls.clear();
    {
        TranslatedShader shader;
        shader.Translate(AssembleProgram("image_store_mip v[0:1], v[4:7], s[8:15] dmask:0x5 da"));
        EvalInputs in = ImageInputs();
        in.vgpr[0] = Bits(7.0f);
        in.vgpr[1] = Bits(8.0f);
        const EvalResult r = shader.Run(in, RecordImages(calls, texel));
        ASSERT_TRUE(r.Ok()) << r.error;
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].op, IR::Opcode::ImageWrite);
        // DMASK 0b0101 stores (VDATA, 0.0, VDATA + 1, 0.0).
        const EvalValue& color = calls[0].args[4];
        EXPECT_EQ(color.w[0], Bits(7.0f));
        EXPECT_EQ(color.w[1], Bits(0.0f));
        EXPECT_EQ(color.w[2], Bits(8.0f));
        EXPECT_EQ(color.w[3], Bits(0.0f));
        EXPECT_EQ(calls[0].info.lod_operand, 1u);
        EXPECT_EQ(calls[0].info.arrayed, 1u);
    }
}

TEST(ImageMemory, SamplesGathersAndQueries) {
    REQUIRE_LLVM_MC();
    const std::array<u32, 4> texel = {Bits(0.25f), Bits(0.5f), Bits(0.75f), Bits(0.875f)};
    // A compare sample writes its one result to x, y, z and 1.0 to w.
    {
        std::vector<ImageCall> calls;
        TranslatedShader shader;
        shader.Translate(
            AssembleProgram("image_sample_c v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf"));
        const EvalResult r = shader.Run(ImageInputs(), RecordImages(calls, texel));
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.vgpr[0], Bits(0.25f));
        EXPECT_EQ(r.vgpr[1], Bits(0.25f));
        EXPECT_EQ(r.vgpr[2], Bits(0.25f));
        EXPECT_EQ(r.vgpr[3], Bits(1.0f));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].op, IR::Opcode::ImageSampleRaw);
        EXPECT_EQ(calls[0].info.depth_compare, 1u);
        // Four plus one address registers read, the rest zero.
        EXPECT_EQ(calls[0].args[2].w[0], Bits(0.5f));
        // 4.5 is v8, the fifth address register read.
        EXPECT_EQ(calls[0].args[3].w[0], Bits(4.5f));
        EXPECT_EQ(calls[0].args[3].w[1], Bits(0.0f));
    }
    // A gather names its component by the DMASK bit.
    {
        std::vector<ImageCall> calls;
        TranslatedShader shader;
        shader.Translate(
            AssembleProgram("image_gather4 v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x4"));
        const EvalResult r = shader.Run(ImageInputs(), RecordImages(calls, texel));
        ASSERT_TRUE(r.Ok()) << r.error;
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].info.gather, 1u);
        EXPECT_EQ(calls[0].info.gather_channel, 2u);
        // The gather's answer fills all four registers, so v3 gets result[3].
        EXPECT_EQ(r.vgpr[3], Bits(0.875f));
    }
    // Offset and derivatives: 4 + 1 + 6 = 11 address registers, whatever the encoded width.
    {
        std::vector<ImageCall> calls;
        TranslatedShader shader;
        shader.Translate(
            AssembleProgram("image_sample_d_o v0, v[4:11], s[8:15], s[16:19] dmask:0x1"));
        const EvalResult r = shader.Run(ImageInputs(), RecordImages(calls, texel));
        ASSERT_TRUE(r.Ok()) << r.error;
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].info.gradient_operands, 1u);
        EXPECT_EQ(calls[0].info.offset_operand, 1u);
        EXPECT_EQ(calls[0].args[4].w[2], Bits(10.5f)); // register 10
        EXPECT_EQ(calls[0].args[4].w[3], Bits(0.0f));  // register 11: not read
        EXPECT_EQ(r.vgpr[0], Bits(0.25f));
    }
    // Address registers near the top of the register file: the ones past it read 0.0 and the
    // shader stays valid.
    {
        std::vector<ImageCall> calls;
        TranslatedShader shader;
        shader.Translate(
            AssembleProgram("image_sample v[0:3], v[254:255], s[8:15], s[16:19] dmask:0xf"));
        ASSERT_FALSE(shader.info.translation_failed);
        EvalInputs in = ImageInputs();
        in.vgpr[254] = Bits(0.125f);
        in.vgpr[255] = Bits(0.375f);
        const EvalResult r = shader.Run(in, RecordImages(calls, texel));
        ASSERT_TRUE(r.Ok()) << r.error;
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args[2].w[0], Bits(0.125f));
        EXPECT_EQ(calls[0].args[2].w[1], Bits(0.375f));
        EXPECT_EQ(calls[0].args[2].w[2], Bits(0.0f));
        EXPECT_EQ(calls[0].args[2].w[3], Bits(0.0f));
    }
    // Size queries: the level count is asked for by DMASK bit 3.
    {
        std::vector<ImageCall> calls;
        TranslatedShader shader;
        shader.Translate(AssembleProgram("image_get_resinfo v[0:2], v4, s[8:15] dmask:0xb"));
        const EvalResult r = shader.Run(ImageInputs(), RecordImages(calls, {64, 32, 1, 7}));
        ASSERT_TRUE(r.Ok()) << r.error;
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args[2].w[0], 1u);
        // DMASK 0xb takes components 0, 1 and 3 and packs them into v0 to v2. That gives width 64,
        // height 32 and level count 7, skipping component 2 (the 1).
        EXPECT_EQ(r.vgpr[0], 64u);
        EXPECT_EQ(r.vgpr[1], 32u);
        EXPECT_EQ(r.vgpr[2], 7u);
    }
    {
        std::vector<ImageCall> calls;
        TranslatedShader shader;
        shader.Translate(AssembleProgram(R"(
            image_atomic_add v0, v[4:7], s[8:15] dmask:0x1 glc
            image_atomic_add v1, v[4:7], s[8:15] dmask:0x1
            image_get_lod v[2:3], v[4:7], s[8:15], s[16:19] dmask:0x3
        )"));
        EvalInputs in = ImageInputs();
        in.vgpr[1] = 99;
        const EvalResult r = shader.Run(in, RecordImages(calls, {5, Bits(2.5f), 0, 0}));
        ASSERT_TRUE(r.Ok()) << r.error;
        // The hook answers atomics with result[0] = 5. Only the GLC add writes it back; the other
        // add leaves v1 at 99. get_lod takes the F32x4 answer, and DMASK 0x3 keeps words 0 and 1.
        EXPECT_EQ(r.vgpr[0], 5u);
        EXPECT_EQ(r.vgpr[1], 99u);
        EXPECT_EQ(r.vgpr[2], 5u);
        EXPECT_EQ(r.vgpr[3], Bits(2.5f));
    }
}

TEST(ImageMemoryDeathTest, GatherWithTwoComponentsStops) {
    REQUIRE_LLVM_MC();
    // llvm-mc refuses such a DMASK: the encoding of DMASK 0x4 is patched to 0x3.
    auto code = AssembleProgram("image_gather4 v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x4");
    // Going by this mask, DMASK occupies bits 8 to 11 of the first word. 0x3 selects two
    // components where a gather takes one.
    code[0] = (code[0] & ~0xF00u) | 0x300u;
    // The translation runs inside the death statement, so the stop ends the death test's child
    // process and not the test binary.
    EXPECT_DEATH(
        {
            TranslatedShader shader;
            shader.Translate(code);
        },
        "Unexpected bits in gather dmask");
}

// Each opcode must be refused by setting translation_failed, with the process carrying on.
TEST(VectorMemory, UnhandledOpcodesFailTheShader) {
    REQUIRE_LLVM_MC();
    for (const char* line : {"buffer_atomic_sub v4, v0, s[8:11], 0 offen",
                             "buffer_atomic_add_x2 v[4:5], v0, s[8:11], 0 offen",
                             "image_sample_cl v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf",
                             "image_load_pck v[0:1], v[4:7], s[8:15] dmask:0x3"}) {
        SCOPED_TRACE(line);
        TranslatedShader shader;
        // Anything the refusal prints to stderr is captured and thrown away.
        testing::internal::CaptureStderr();
        shader.Translate(AssembleProgram(line));
        (void)testing::internal::GetCapturedStderr();
        EXPECT_TRUE(shader.info.translation_failed);
    }
}

} // namespace
