// Resource discovery and patching: descriptor patterns, slot order and merging, the buffer
// address formulas (checked by running the program before and after patching), typed buffer
// loads and stores of every data and number format against a CPU decoder, and image operands.

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include <boost/container/throw_exception.hpp>
#include <gtest/gtest.h>

#include "ir_eval.h"
#include "ir_verify.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/profile.h"

namespace {

using namespace Shader::IR;
using namespace Shader::Optimization;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using Kv8Test::EvalInputs;
using Kv8Test::EvalResult;

// Base address of the only memory region Inputs hands to the evaluator; MakeBuffer points every
// descriptor here so guest addresses fall inside that region.
constexpr u64 RegionBase = 0x10000;

/// A one-block program whose descriptors come from user data.
struct Rig {
    Shader::Pools pools;
    Shader::Info info;
    Program program{info};
    Block* block;
    // Emits into block; block is declared before ir, so it is set before the emitter is built from
    // it.
    IREmitter ir;
    // Sixteen register words, room for four four-word descriptors at bases 0, 4, 8 and 12.
    std::vector<u32> user_data = std::vector<u32>(16, 0);
    Shader::Profile profile{};

    // The single block is both the block list and the post order.
    Rig() : block{pools.block_pool.Create(pools.inst_pool)}, ir{*block} {
        program.blocks = {block};
        program.post_order_blocks = {block};
        info.stage = Shader::HwStage::Compute;
        info.l_stage = Shader::SwStage::Compute;
    }
    /// The four words of user-data registers base..base+3 as a descriptor value.
    Value Sharp(u32 base) {
        // Each call emits new GetUserData instructions, so two descriptors with the same base are
        // separate values that read the same registers.
        return ir.CompositeConstruct(
            ir.GetUserData(ScalarReg(base)), ir.GetUserData(ScalarReg(base + 1)),
            ir.GetUserData(ScalarReg(base + 2)), ir.GetUserData(ScalarReg(base + 3)));
    }
    // Writes the four descriptor words into user_data; this must run before Bind or Inputs read
    // the registers.
    void SetBuffer(u32 base, const AmdGpu::Buffer& buffer) {
        for (u32 i = 0; i < 4; ++i) {
            user_data[base + i] = buffer.Word(i);
        }
    }
    /// Points the info at the user data (the flat buffer's first words are the user data).
    void Bind() {
        info.user_data = user_data;
        info.flat_buf = user_data;
    }
    // The evaluator sees the same register words as user data and as flat buffer, matching what
    // Bind gives the info, plus one memory region at RegionBase.
    EvalInputs Inputs(std::vector<u8> memory) const {
        EvalInputs in;
        in.user_data = user_data;
        in.flat_buf = user_data;
        in.memory.push_back({RegionBase, std::move(memory)});
        return in;
    }
    // Discovery must run before patching, because patching consumes the list that discovery
    // returns.
    void Patch() {
        Bind();
        const DiscoveredResources resources = ResourceDiscoverPass(program, profile);
        ResourcePatchingPass(info, resources, profile);
    }
};

// Starts from all-zero words and sets the fields; destination selects 4 to 7 map x, y, z and w to
// themselves, per the select values in the destination-select test.
AmdGpu::Buffer MakeBuffer(u32 stride, u32 num_records) {
    AmdGpu::Buffer buffer = AmdGpu::Buffer::FromWords(0, 0, 0, 0);
    buffer.base_address = RegionBase;
    buffer.stride = stride;
    buffer.num_records = num_records;
    buffer.dst_sel_x = 4;
    buffer.dst_sel_y = 5;
    buffer.dst_sel_z = 6;
    buffer.dst_sel_w = 7;
    buffer.data_format = static_cast<u32>(DataFormat::Format32);
    buffer.num_format = static_cast<u32>(NumberFormat::Float);
    return buffer;
}

// Buffer address operand in the order index, vector offset, scalar offset.
Value Address(IREmitter& ir, const Value& index, const Value& voffset, const Value& soffset) {
    return ir.CompositeConstruct(index, voffset, soffset);
}

// Turns the booleans into the 0/1 bit fields of BufferInstInfo.
BufferInstInfo Flags(bool idx_en, bool off_en, u32 imm_offset) {
    BufferInstInfo flags{};
    flags.idx_en = idx_en ? 1 : 0;
    flags.off_en = off_en ? 1 : 0;
    flags.imm_offset = imm_offset;
    return flags;
}

// ---- discovery and slots ----------------------------------------------------------------------

TEST(ResourceDiscovery, RecordsPatternsAndSlotsInOrder) {
    Rig t;
    IREmitter& ir = t.ir;
    // One all-zero address shared by every buffer access below.
    const Value zero_address = Address(ir, ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    // 0: a load through registers 0-3.
    Inst* const load = ir.LoadBufferU32(1, t.Sharp(0), zero_address, {}).Inst();
    // 1: a store through the same words: the same slot, now written.
    ir.StoreBufferU32(1, t.Sharp(0), zero_address, ir.Imm32(5u), {});
    // The store yields no value, so the instruction is taken from the end of the block.
    Inst* const store = &*std::prev(t.block->end());
    // 2: the same words behind ReadFirstLane: still the same slot, 16-bit use added.
    const Value rfl = ir.CompositeConstruct(ir.ReadFirstLane(ir.GetUserData(ScalarReg{0})),
                                            ir.ReadFirstLane(ir.GetUserData(ScalarReg{1})),
                                            ir.ReadFirstLane(ir.GetUserData(ScalarReg{2})),
                                            ir.ReadFirstLane(ir.GetUserData(ScalarReg{3})));
    Inst* const half = ir.LoadBufferU16(rfl, zero_address, {}).Inst();
    // 3: word 1 ORed with an immediate (stride patch): a new slot with the pattern.
    const Value patched =
        ir.CompositeConstruct(ir.GetUserData(ScalarReg{4}),
                              ir.BitwiseOr(ir.GetUserData(ScalarReg{5}), ir.Imm32(0x00100000u)),
                              ir.GetUserData(ScalarReg{6}), ir.GetUserData(ScalarReg{7}));
    Inst* const strided = ir.LoadBufferU32(1, patched, zero_address, {}).Inst();
    // 4: an inline constant buffer relative to the program counter.
    const Value inline_cbuf = ir.CompositeConstruct(
        ir.IAdd(ir.GetPcLo(ir.Imm32(0x100u)), ir.Imm32(0x20u)), ir.GetUserData(ScalarReg{9}),
        ir.GetUserData(ScalarReg{10}), ir.GetUserData(ScalarReg{11}));
    Inst* const cbuf = ir.ReadConstBuffer(inline_cbuf, ir.Imm32(3u), {}).Inst();
    // 5: a global data share append.
    Inst* const append = ir.DataAppend(ir.Imm32(2u)).Inst();

    t.Bind();
    const DiscoveredResources resources = ResourceDiscoverPass(t.program, t.profile);
    // One entry per instruction that uses a resource, in program order, even when several share a
    // descriptor.
    ASSERT_EQ(resources.size(), 6u);
    const Inst* const expected[] = {load, store, half, strided, cbuf, append};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(resources[i].inst, expected[i]) << i;
    }
    EXPECT_EQ(resources[0].sharp.num_dwords, 4u);
    EXPECT_EQ(resources[2].sharp.dwords[1].Inst()->GetOpcode(), Opcode::GetUserData);
    EXPECT_EQ(resources[3].sharp.pattern, Shader::SharpPatternStridePatch);
    EXPECT_EQ(resources[3].sharp.pattern_imm, 0x00100000u);
    EXPECT_EQ(resources[4].sharp.pattern, Shader::SharpPatternInlineConstant);
    // GetPcLo(0x100) plus the immediate 0x20 is recorded as the single constant 0x120.
    EXPECT_EQ(resources[4].sharp.dwords[0], Value{0x120u});
    EXPECT_EQ(resources[4].sharp.dwords[1], Value{0u});
    EXPECT_EQ(resources[5].sharp.num_dwords, 0u);

    ResourcePatchingPass(t.info, resources, t.profile);
    ASSERT_EQ(t.info.buffers.size(), 4u); // guest 0-3, strided, cbuf, the data share
    // Patching replaces each descriptor operand with its slot index; load, store and half share
    // slot 0.
    EXPECT_EQ(load->Arg(0), Value{0u});
    EXPECT_EQ(store->Arg(0), Value{0u});
    EXPECT_EQ(half->Arg(0), Value{0u});
    EXPECT_EQ(strided->Arg(0), Value{1u});
    EXPECT_EQ(cbuf->Arg(0), Value{2u});
    const Shader::BufferResource& first = t.info.buffers[0];
    EXPECT_TRUE(first.is_written);
    // The slot's used types combine U32 from the load and store with U16 from the half-word load.
    EXPECT_EQ(first.used_types, Type::U32 | Type::U16);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(first.word_index[i], i);
        // Each of slot 0's four words has its flat bit set and an index equal to its register
        // number.
        EXPECT_EQ((first.word_from_flat >> i) & 1, 1);
    }
    EXPECT_EQ(t.info.buffers[1].sharp_pattern, Shader::SharpPatternStridePatch);
    EXPECT_EQ(t.info.buffers[1].word_index[0], 4u);
    EXPECT_EQ(t.info.buffers[2].inline_words[0], 0x120u);
    // Bits 2 and 3 are set; word 0 comes from inline_words instead of the flat buffer.
    EXPECT_EQ(t.info.buffers[2].word_from_flat, 0b1100); // word 1 is the constant 0
    EXPECT_EQ(t.info.buffers[3].buffer_type, Shader::BufferType::GdsBuffer);
    // The append became an atomic on the data-share slot.
    EXPECT_FALSE(append->HasUses());
}

// A descriptor word made by adding two registers fits no known pattern, so discovery throws
// ShaderRefused.
TEST(ResourceDiscovery, DescriptorsOfComputedWordsRefuseTheShader) {
    Rig t;
    IREmitter& ir = t.ir;
    const Value computed = ir.CompositeConstruct(
        ir.IAdd(ir.GetUserData(ScalarReg{0}), ir.GetUserData(ScalarReg{1})),
        ir.GetUserData(ScalarReg{1}), ir.GetUserData(ScalarReg{2}), ir.GetUserData(ScalarReg{3}));
    (void)ir.LoadBufferU32(1, computed, Address(ir, ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)), {});
    t.Bind();
    EXPECT_THROW((void)ResourceDiscoverPass(t.program, t.profile), ShaderRefused);
}

// The four ReadConstBuffer results that build a descriptor get SharpSourceFlag; the read at index
// 9 feeds no descriptor and must stay unmarked.
TEST(ResourceDiscovery, SharpReadsFromMemoryAreMarked) {
    Rig t;
    IREmitter& ir = t.ir;
    const Value table =
        ir.CompositeConstruct(ir.GetUserData(ScalarReg{0}), ir.GetUserData(ScalarReg{1}),
                              ir.GetUserData(ScalarReg{2}), ir.GetUserData(ScalarReg{3}));
    Inst* words[4];
    for (u32 i = 0; i < 4; ++i) {
        words[i] = ir.ReadConstBuffer(table, ir.Imm32(i), {}).Inst();
    }
    Inst* const other = ir.ReadConstBuffer(table, ir.Imm32(9u), {}).Inst();
    const Value sharp =
        ir.CompositeConstruct(Value{words[0]}, Value{words[1]}, Value{words[2]}, Value{words[3]});
    (void)ir.LoadBufferU32(1, sharp, Address(ir, ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)), {});
    t.Bind();
    (void)ResourceDiscoverPass(t.program, t.profile);
    for (Inst* const word : words) {
        EXPECT_NE(word->RawFlags() & SharpSourceFlag, 0u);
    }
    EXPECT_EQ(other->RawFlags() & SharpSourceFlag, 0u);
}

TEST(ResourcePatching, AFullBufferListThrowsTheCapacityException) {
    Rig t;
    for (u32 i = 0; i < 3; ++i) {
        (void)t.ir.LoadBufferU32(1, t.Sharp(4 * i),
                                 Address(t.ir, t.ir.Imm32(0u), t.ir.Imm32(0u), t.ir.Imm32(0u)), {});
    }
    // Fills the list to two below MaxBuffers, so the three distinct descriptors need one slot more
    // than is left and patching throws.
    while (t.info.buffers.size() < Shader::MaxBuffers - 2) {
        Shader::BufferResource filler{};
        filler.buffer_type = Shader::BufferType::Flatbuf;
        filler.inline_words[0] = static_cast<u32>(t.info.buffers.size());
        ASSERT_TRUE(t.info.buffers.try_push_back(filler));
    }
    t.user_data[4] = 1; // three different descriptors
    t.user_data[8] = 2;
    EXPECT_THROW(t.Patch(), std::bad_alloc);
}

// ---- buffer addresses -------------------------------------------------------------------------

struct AddressRow {
    const char* name;
    Opcode op;
    bool idx_en;
    bool off_en;
    u32 imm_offset;
    // True uses the immediate 16 as scalar offset; false reads register 6 (36).
    bool soffset_imm;
    u32 stride;
    bool swizzle;
    u32 index_stride; // field value: 8 << n lanes
    u32 element_size; // field value: 2 << n bytes
    bool add_tid;
    // True when the patched address must contain no ShiftRightLogical32.
    bool fast_path;
};

TEST(BufferAddress, PatchedAddressesReadWhatTheGuestAddressesRead) {
    // Each row is checked only by comparing the evaluation before and after patching, so no row
    // holds an expected address.
    const AddressRow rows[] = {
        {"index fast path", Opcode::LoadBufferU32, true, false, 8, true, 16, false, 0, 0, false,
         true},
        {"index and offset", Opcode::LoadBufferU32, true, true, 4, true, 24, false, 0, 0, false,
         false},
        {"offset only", Opcode::LoadBufferU32, false, true, 12, false, 0, false, 0, 0, false,
         false},
        {"scalar offset register", Opcode::LoadBufferU32, true, false, 0, false, 32, false, 0, 0,
         false, false},
        {"16-bit elements", Opcode::LoadBufferU16, true, true, 2, true, 6, false, 0, 0, false,
         false},
        {"16-bit fast path", Opcode::LoadBufferU16, true, false, 2, true, 6, false, 0, 0, false,
         true},
        {"bytes", Opcode::LoadBufferU8, true, true, 3, true, 5, false, 0, 0, false, false},
        {"64-bit elements", Opcode::LoadBufferU64, true, true, 4, true, 16, false, 0, 0, false,
         false},
        {"stride not a unit multiple", Opcode::LoadBufferU32, true, false, 2, true, 10, false, 0, 0,
         false, false},
        {"swizzled", Opcode::LoadBufferU32, true, true, 4, true, 16, true, 0, 1, false, false},
        {"swizzled wide", Opcode::LoadBufferU32, true, true, 8, true, 32, true, 1, 2, false, false},
        {"thread id", Opcode::LoadBufferU32, true, false, 0, true, 8, false, 0, 0, true, false},
        {"vector of four", Opcode::LoadBufferU32x4, true, true, 16, true, 48, false, 0, 0, false,
         false},
    };
    for (const AddressRow& row : rows) {
        SCOPED_TRACE(row.name);
        Rig t;
        IREmitter& ir = t.ir;
        // 1000 records leave every row's element inside the buffer.
        AmdGpu::Buffer buffer = MakeBuffer(row.stride, 1000);
        buffer.swizzle_enable = row.swizzle ? 1 : 0;
        buffer.index_stride = row.index_stride;
        buffer.element_size = row.element_size;
        buffer.add_tid_enable = row.add_tid ? 1 : 0;
        t.SetBuffer(0, buffer);
        t.user_data[4] = 5;  // vertex index
        t.user_data[5] = 20; // vector offset
        t.user_data[6] = 36; // scalar offset
        const Value soffset = row.soffset_imm ? ir.Imm32(16u) : ir.GetUserData(ScalarReg{6});
        const Value address =
            Address(ir, ir.GetUserData(ScalarReg{4}), ir.GetUserData(ScalarReg{5}), soffset);
        const BufferInstInfo flags = Flags(row.idx_en, row.off_en, row.imm_offset);
        Value value;
        switch (row.op) {
        case Opcode::LoadBufferU8:
            value = ir.UConvert(32, ir.LoadBufferU8(t.Sharp(0), address, flags));
            break;
        case Opcode::LoadBufferU16:
            value = ir.UConvert(32, ir.LoadBufferU16(t.Sharp(0), address, flags));
            break;
        case Opcode::LoadBufferU64:
            value = ir.CompositeExtract(
                ir.UnpackUint2x32(ir.LoadBufferU64(t.Sharp(0), address, flags)), 1);
            break;
        case Opcode::LoadBufferU32x4:
            value = ir.CompositeExtract(ir.LoadBufferU32(4, t.Sharp(0), address, flags), 3);
            break;
        default:
            value = ir.LoadBufferU32(1, t.Sharp(0), address, flags);
            break;
        }
        // The loaded value is exported so that CompareObservable sees it.
        ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(U32{value}), 0);
        if (row.op == Opcode::LoadBufferU32) {
            // U32 rows also store through the same address, so the written memory is compared too.
            ir.StoreBufferU32(1, t.Sharp(0), address, ir.Imm32(0xA5A5A5A5u), flags);
        }

        // The fill pattern gives neighbouring bytes different values, so a load from a wrong
        // address is likely to export a different value.
        std::vector<u8> memory(64 * 1024);
        for (size_t i = 0; i < memory.size(); ++i) {
            memory[i] = static_cast<u8>(i * 7 + (i >> 8));
        }
        EvalInputs in = t.Inputs(memory);
        // The lane id matters only for the thread-id row.
        in.lane_id = 3;
        const EvalResult before = Kv8Test::Evaluate(t.program, in);
        ASSERT_TRUE(before.Ok()) << before.error;
        // The guest evaluation must stay in bounds, so any out-of-range access after patching
        // comes from the patched address.
        ASSERT_EQ(before.out_of_range, 0u);
        t.Patch();
        EXPECT_EQ(Kv8Test::VerifyProgram(t.program), "");
        const EvalResult after = Kv8Test::Evaluate(t.program, in);
        ASSERT_TRUE(after.Ok()) << after.error;
        EXPECT_EQ(after.out_of_range, 0u);
        EXPECT_EQ(Kv8Test::CompareObservable(before, after), "");
        // The fast path multiplies the index by the stride in units and adds a constant.
        bool shifts = false;
        for (const Inst& inst : *t.block) {
            shifts = shifts || inst.GetOpcode() == Opcode::ShiftRightLogical32;
        }
        // Shifts are counted for every other opcode: fast-path rows must have none, and all others
        // must have one.
        if (row.op != Opcode::LoadBufferU8) { // byte addresses never shift
            EXPECT_EQ(!shifts, row.fast_path);
        }
    }
}

// Thread-id addressing is accepted only in compute, so a vertex-stage program is refused at
// patching.
TEST(BufferAddress, ThreadIdAddressingOutsideComputeRefuses) {
    Rig t;
    t.info.stage = Shader::HwStage::Vertex;
    AmdGpu::Buffer buffer = MakeBuffer(4, 100);
    buffer.add_tid_enable = 1;
    t.SetBuffer(0, buffer);
    (void)t.ir.LoadBufferU32(1, t.Sharp(0),
                             Address(t.ir, t.ir.Imm32(0u), t.ir.Imm32(0u), t.ir.Imm32(0u)),
                             Flags(true, false, 0));
    EXPECT_THROW(t.Patch(), ShaderRefused);
}

// ---- typed buffer accesses --------------------------------------------------------------------

/// Field widths from the lowest bits, and which value component each field is.
struct Layout {
    // Field widths from the lowest bit upward; component[f] is the value component that field f
    // fills.
    std::array<u32, 4> bits{};
    std::array<u32, 4> component{0, 1, 2, 3};
    // Number of fields, and the element size in bytes.
    u32 count{};
    u32 bytes{};
};

std::optional<Layout> LayoutOf(DataFormat format) {
    switch (format) {
    case DataFormat::Format8:
        return Layout{{8}, {0}, 1, 1};
    case DataFormat::Format16:
        return Layout{{16}, {0}, 1, 2};
    case DataFormat::Format8_8:
        return Layout{{8, 8}, {0, 1}, 2, 2};
    case DataFormat::Format32:
        return Layout{{32}, {0}, 1, 4};
    case DataFormat::Format16_16:
        return Layout{{16, 16}, {0, 1}, 2, 4};
    case DataFormat::Format10_11_11:
        return Layout{{11, 11, 10}, {0, 1, 2}, 3, 4};
    case DataFormat::Format11_11_10:
        // The reversed packing: x is the top field.
        return Layout{{11, 11, 10}, {2, 1, 0}, 3, 4};
    case DataFormat::Format10_10_10_2:
        // The lowest 10-bit field is w and the top 2-bit field is x; 2_10_10_10 below is the
        // reverse.
        return Layout{{10, 10, 10, 2}, {3, 2, 1, 0}, 4, 4};
    case DataFormat::Format2_10_10_10:
        return Layout{{10, 10, 10, 2}, {0, 1, 2, 3}, 4, 4};
    case DataFormat::Format8_8_8_8:
        return Layout{{8, 8, 8, 8}, {0, 1, 2, 3}, 4, 4};
    case DataFormat::Format32_32:
        return Layout{{32, 32}, {0, 1}, 2, 8};
    case DataFormat::Format16_16_16_16:
        return Layout{{16, 16, 16, 16}, {0, 1, 2, 3}, 4, 8};
    case DataFormat::Format32_32_32:
        return Layout{{32, 32, 32}, {0, 1, 2}, 3, 12};
    case DataFormat::Format32_32_32_32:
        return Layout{{32, 32, 32, 32}, {0, 1, 2, 3}, 4, 16};
    default:
        return std::nullopt;
    }
}

// Unsigned small float with a 5-bit exponent biased by 15: exponent 31 gives infinity or NaN, and
// 0 gives a denormal. Example: 0x3C0 with 6 mantissa bits has exponent 15 and mantissa 0, giving
// 1.0.
f32 SmallFloat(u32 bits, u32 mantissa_bits) {
    const u32 exponent = bits >> mantissa_bits;
    const u32 mantissa = bits & ((1u << mantissa_bits) - 1);
    if (exponent == 31) {
        return mantissa == 0 ? INFINITY : NAN;
    }
    if (exponent == 0) {
        return std::ldexp(static_cast<f32>(mantissa), -14 - static_cast<int>(mantissa_bits));
    }
    return std::ldexp(1.0f + static_cast<f32>(mantissa) / static_cast<f32>(1u << mantissa_bits),
                      static_cast<int>(exponent) - 15);
}

// Bit 15 is the sign and the rest is a small float with 10 mantissa bits; 0x3C00 decodes to 1.0.
f32 Half(u32 bits) {
    const f32 magnitude = SmallFloat(bits & 0x7FFF, 10);
    return (bits & 0x8000) ? -magnitude : magnitude;
}

/// What a typed load returns for one field (as float bits), or nullopt for a combination that
/// has no meaning (the pass refuses it).
std::optional<u32> DecodeField(u32 raw, u32 bits, NumberFormat nfmt, DataFormat dfmt) {
    // Largest unsigned value of the field, 255 for 8 bits.
    const u64 max = (u64{1} << bits) - 1;
    // Sign-extends by shifting the field up to bit 63 and arithmetically back; for example, an
    // 8-bit 0x80 becomes -128.
    const s64 signed_value =
        bits == 32 ? static_cast<s32>(raw) : (static_cast<s64>(raw) << (64 - bits)) >> (64 - bits);
    const bool packed_float =
        dfmt == DataFormat::Format10_11_11 || dfmt == DataFormat::Format11_11_10;
    // The packed float layouts are defined only with Float.
    if (packed_float && nfmt != NumberFormat::Float) {
        return std::nullopt;
    }
    switch (nfmt) {
    case NumberFormat::Unorm:
        if (bits == 32) {
            // 32-bit unorm divides by 2^32 instead of max, so 0x80000000 gives 0.5, as the store
            // test encodes.
            return std::bit_cast<u32>(static_cast<f32>(raw) / 4294967296.0f);
        }
        return std::bit_cast<u32>(static_cast<f32>(raw) / static_cast<f32>(max));
    case NumberFormat::Snorm:
        if (bits == 32) {
            return std::nullopt;
        }
        // Divides by 127 for 8 bits and clamps, so -128 maps to -1 like -127.
        return std::bit_cast<u32>(
            std::max(static_cast<f32>(signed_value) / static_cast<f32>((max >> 1)), -1.0f));
    case NumberFormat::Uscaled:
        return std::bit_cast<u32>(static_cast<f32>(raw));
    case NumberFormat::Sscaled:
        return std::bit_cast<u32>(static_cast<f32>(signed_value));
    case NumberFormat::Uint:
        return raw;
    case NumberFormat::Sint:
        return static_cast<u32>(signed_value);
    case NumberFormat::SnormNz:
        if (bits != 8 && bits != 16) {
            return std::nullopt;
        }
        // Maps v to (2v+1)/max, so for 8 bits 127 gives 1.0 and -128 gives -1.0, with no exact
        // zero.
        return std::bit_cast<u32>(static_cast<f32>(2 * signed_value + 1) / static_cast<f32>(max));
    case NumberFormat::Float:
        if (bits == 32) {
            return raw;
        }
        if (bits == 16) {
            return std::bit_cast<u32>(Half(raw));
        }
        if (packed_float && bits == 11) {
            return std::bit_cast<u32>(SmallFloat(raw, 6));
        }
        if (packed_float && bits == 10) {
            return std::bit_cast<u32>(SmallFloat(raw, 5));
        }
        return std::nullopt; // 8-bit and 2_10_10_10 floats do not exist
    default:
        return std::nullopt;
    }
}

/// The four components a typed load of `bytes` returns, or nullopt when the pass must refuse.
std::optional<std::array<u32, 4>> Decode(DataFormat dfmt, NumberFormat nfmt, const u8* bytes) {
    const auto layout = LayoutOf(dfmt);
    if (!layout) {
        return std::nullopt;
    }
    // An 8-bit float load is checked as the raw byte, so the case is decoded as Uint.
    if (dfmt == DataFormat::Format8 && nfmt == NumberFormat::Float) {
        nfmt = NumberFormat::Uint; // the one 8-bit float reading: the raw byte
    }
    std::array<u32, 4> out{0, 0, 0, 0};
    u32 bit = 0;
    for (u32 f = 0; f < layout->count; ++f) {
        const u32 width = layout->bits[f];
        u64 raw = 0;
        // Copies the bytes that cover the field from its starting byte; for a 10-bit field at bit
        // 22, that is 2 bytes from byte 2, then a shift by 6 and a 10-bit mask.
        std::memcpy(&raw, bytes + bit / 8, std::min<u32>(8, (bit % 8 + width + 7) / 8));
        raw = (raw >> (bit % 8)) & ((u64{1} << width) - 1);
        const auto value = DecodeField(static_cast<u32>(raw), width, nfmt, dfmt);
        if (!value) {
            return std::nullopt;
        }
        // Places the field into the component it feeds, which reorders the reversed layouts.
        out[layout->component[f]] = *value;
        bit += width;
    }
    if (layout->count == 1) {
        out[3] = out[0]; // one-component formats read their w selector from x
    }
    return out;
}

// Equal bits, two NaNs, or a relative difference within 2e-7 all pass; below magnitude 1 the bound
// is absolute.
bool CloseBits(u32 a, u32 b) {
    if (a == b) {
        return true;
    }
    const f32 x = std::bit_cast<f32>(a);
    const f32 y = std::bit_cast<f32>(b);
    if (std::isnan(x) && std::isnan(y)) {
        return true;
    }
    return std::abs(x - y) <= 2e-7f * std::max(1.0f, std::abs(y));
}

TEST(BufferFormats, EveryLoadMatchesTheCpuDecoder) {
    // Every data format 1 to 14 with every number format 0 to 7; combinations the decoder rejects
    // must be refused.
    for (u32 d = 1; d <= 14; ++d) {
        for (u32 n = 0; n <= 7; ++n) {
            const auto dfmt = static_cast<DataFormat>(d);
            const auto nfmt = static_cast<NumberFormat>(n);
            SCOPED_TRACE(::testing::Message() << "data format " << d << " number format " << n);
            Rig t;
            IREmitter& ir = t.ir;
            AmdGpu::Buffer buffer = MakeBuffer(16, 100);
            buffer.data_format = d;
            buffer.num_format = n;
            t.SetBuffer(0, buffer);
            // Index 1 with stride 16 selects the element copied to byte 16 below.
            t.user_data[4] = 1;
            const Value value = ir.LoadBufferFormat(
                t.Sharp(0), Address(ir, ir.GetUserData(ScalarReg{4}), ir.Imm32(0u), ir.Imm32(0u)),
                Flags(true, false, 0));
            for (u32 c = 0; c < 4; ++c) {
                ir.SetAttribute(Attribute::Param0, F32{ir.CompositeExtract(value, c)}, c);
            }
            std::vector<u8> memory(4096);
            for (size_t i = 0; i < memory.size(); ++i) {
                memory[i] = static_cast<u8>(0x3C + i * 0x9D + (i >> 3) * 0x51);
            }
            // Element 1 (byte 16): a few fields with edge values.
            const u8 element[16] = {0x80, 0x7F, 0xFF, 0x01, 0x00, 0x3C, 0x00, 0xBC,
                                    0xFF, 0x7B, 0x01, 0x80, 0x12, 0x34, 0x56, 0x78};
            std::memcpy(&memory[16], element, 16);
            const auto expected = Decode(dfmt, nfmt, &memory[16]);
            // Patching succeeds for every combination; a refused combination throws only from
            // LowerBufferFormatToRaw.
            t.Patch();
            if (!expected) {
                EXPECT_THROW(LowerBufferFormatToRaw(t.program), ShaderRefused);
                continue;
            }
            ASSERT_NO_THROW(LowerBufferFormatToRaw(t.program));
            for (const Inst& inst : *t.block) {
                EXPECT_NE(inst.GetOpcode(), Opcode::LoadBufferFormatF32);
            }
            const EvalResult r = Kv8Test::Evaluate(t.program, t.Inputs(memory));
            ASSERT_TRUE(r.Ok()) << r.error;
            for (u32 c = 0; c < 4; ++c) {
                // Outputs are keyed by attribute, component and a third index, which is always 0
                // here.
                const u32 got = r.outputs.at({Attribute::Param0, c, 0});
                EXPECT_TRUE(CloseBits(got, (*expected)[c])) << "component " << c << ": " << std::hex
                                                            << got << " against " << (*expected)[c];
            }
        }
    }
}

TEST(BufferFormats, DestinationSelectsApplyToLoadsAndInverselyToStores) {
    Rig t;
    IREmitter& ir = t.ir;
    AmdGpu::Buffer buffer = MakeBuffer(16, 100);
    buffer.data_format = static_cast<u32>(DataFormat::Format8_8_8_8);
    buffer.num_format = static_cast<u32>(NumberFormat::Uint);
    buffer.dst_sel_x = 6; // z
    buffer.dst_sel_y = 1; // one
    buffer.dst_sel_z = 4; // x
    buffer.dst_sel_w = 0; // zero
    t.SetBuffer(0, buffer);
    const Value address = Address(ir, ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    // The load reads bytes 0 to 3; the store below has its offset enabled with vector offset 4, so
    // it writes bytes 4 to 7.
    const Value value = ir.LoadBufferFormat(t.Sharp(0), address, Flags(false, false, 0));
    for (u32 c = 0; c < 4; ++c) {
        ir.SetAttribute(Attribute::Param0, F32{ir.CompositeExtract(value, c)}, c);
    }
    // The buffer is Uint, so the stored components are the integer bits 0x11 to 0x44 carried as
    // floats.
    const Value stored = ir.CompositeConstruct(
        ir.BitCast<F32, U32>(ir.Imm32(0x11u)), ir.BitCast<F32, U32>(ir.Imm32(0x22u)),
        ir.BitCast<F32, U32>(ir.Imm32(0x33u)), ir.BitCast<F32, U32>(ir.Imm32(0x44u)));
    ir.StoreBufferFormat(t.Sharp(0), Address(ir, ir.Imm32(0u), ir.Imm32(4u), ir.Imm32(0u)), stored,
                         Flags(false, true, 0));
    t.Patch();
    LowerBufferFormatToRaw(t.program);
    std::vector<u8> memory(256, 0);
    memory[0] = 0xA1;
    memory[1] = 0xB2;
    memory[2] = 0xC3;
    memory[3] = 0xD4;
    const EvalResult r = Kv8Test::Evaluate(t.program, t.Inputs(memory));
    ASSERT_TRUE(r.Ok()) << r.error;
    // x selects memory z (byte 2, 0xC3), y is the constant one, z selects memory x (byte 0, 0xA1),
    // and w is zero.
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 0, 0}), 0xC3u);
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 1, 0}), std::bit_cast<u32>(1.0f));
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 2, 0}), 0xA1u);
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 3, 0}), 0u);
    // Memory x takes value z (0x33), memory z takes value x (0x11); y and w are selected by no
    // component and store 0.
    const std::vector<u8>& out = r.memory[0].bytes;
    EXPECT_EQ(out[4], 0x33);
    EXPECT_EQ(out[5], 0x00);
    EXPECT_EQ(out[6], 0x11);
    EXPECT_EQ(out[7], 0x00);
}

/// Bytes a typed store writes for one element, from a CPU encoder, for the formats whose values
/// below have an exact encoding.
TEST(BufferFormats, StoresEncodeAsTheCpuDoes) {
    struct Row {
        DataFormat dfmt;
        NumberFormat nfmt;
        std::array<f32, 4> value;
        std::vector<u8> bytes;
    };
    // Reinterprets integer bits as a float, for the Uint and Sint rows.
    const auto bits = [](u32 v) { return std::bit_cast<f32>(v); };
    // Examples: unorm 0.2 × 255 = 51 = 0x33, and 2.0 clamps to 0xFF; 2_10_10_10 Uint 1, 2, 3, 1
    // packs to 1 | 2<<10 | 3<<20 | 1<<30 = 0x40300801.
    const Row rows[] = {
        {DataFormat::Format8_8_8_8,
         NumberFormat::Unorm,
         {0.0f, 1.0f, 0.2f, 2.0f},
         {0x00, 0xFF, 0x33, 0xFF}},
        {DataFormat::Format8_8_8_8,
         NumberFormat::Snorm,
         {-1.0f, 1.0f, -0.5f, 0.0f},
         {0x81, 0x7F, 0xC0, 0x00}},
        {DataFormat::Format8_8, NumberFormat::Uscaled, {3.0f, 200.0f, 0, 0}, {0x03, 0xC8}},
        {DataFormat::Format16_16,
         NumberFormat::Float,
         {1.0f, -2.0f, 0, 0},
         {0x00, 0x3C, 0x00, 0xC0}},
        {DataFormat::Format16, NumberFormat::Sint, {bits(0xFFFFFFFEu), 0, 0, 0}, {0xFE, 0xFF}},
        {DataFormat::Format32_32,
         NumberFormat::Uint,
         {bits(7), bits(0xDEADBEEFu), 0, 0},
         {0x07, 0x00, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE}},
        {DataFormat::Format2_10_10_10,
         NumberFormat::Uint,
         {bits(1), bits(2), bits(3), bits(1)},
         {0x01, 0x08, 0x30, 0x40}},
        {DataFormat::Format10_11_11,
         NumberFormat::Float,
         {1.0f, 2.0f, 0.5f, 0},
         // x: 1.0 = 0x3C0 (11 bits), y: 2.0 = 0x400, z: 0.5 = 0x1C0 (10 bits)
         {0xC0, 0x03, 0x20, 0x70}},
        {DataFormat::Format8, NumberFormat::SnormNz, {1.0f, 0, 0, 0}, {0x7F}},
        {DataFormat::Format32, NumberFormat::Unorm, {0.5f, 0, 0, 0}, {0x00, 0x00, 0x00, 0x80}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "data format " << static_cast<u32>(row.dfmt)
                                          << " number format " << static_cast<u32>(row.nfmt));
        Rig t;
        IREmitter& ir = t.ir;
        AmdGpu::Buffer buffer = MakeBuffer(16, 100);
        buffer.data_format = static_cast<u32>(row.dfmt);
        buffer.num_format = static_cast<u32>(row.nfmt);
        t.SetBuffer(0, buffer);
        const Value value = ir.CompositeConstruct(ir.Imm32(row.value[0]), ir.Imm32(row.value[1]),
                                                  ir.Imm32(row.value[2]), ir.Imm32(row.value[3]));
        // Index 2 times stride 16 puts the element at byte 32, which is where the checks below
        // look.
        ir.StoreBufferFormat(t.Sharp(0), Address(ir, ir.Imm32(2u), ir.Imm32(0u), ir.Imm32(0u)),
                             value, Flags(true, false, 0));
        t.Patch();
        LowerBufferFormatToRaw(t.program);
        // Filling memory with 0xEE shows any byte the store writes outside the element.
        const EvalResult r = Kv8Test::Evaluate(t.program, t.Inputs(std::vector<u8>(256, 0xEE)));
        ASSERT_TRUE(r.Ok()) << r.error;
        const std::vector<u8>& out = r.memory[0].bytes;
        for (size_t i = 0; i < row.bytes.size(); ++i) {
            EXPECT_EQ(out[32 + i], row.bytes[i]) << "byte " << i;
        }
        EXPECT_EQ(out[32 + row.bytes.size()], 0xEE); // nothing beyond the element
        // The byte just before the element must be untouched as well.
        EXPECT_EQ(out[31], 0xEE);
    }
}

// ---- images -----------------------------------------------------------------------------------

/// An image sampled with a sampler, both from user data (image in 0-7, sampler in 8-11).
struct ImageRig : Rig {
    AmdGpu::Image image = AmdGpu::Image::Null();

    // Writes the image's eight words into registers 0 to 7; the descriptor fields must be set
    // before they are copied.
    void SetImage(AmdGpu::ImageType type) {
        image.type = static_cast<u64>(type);
        image.data_format = static_cast<u64>(DataFormat::Format8_8_8_8);
        image.num_format = static_cast<u64>(NumberFormat::Float);
        image.width = 63;
        image.height = 31;
        for (u32 i = 0; i < 8; ++i) {
            user_data[i] = image.Word(i);
        }
    }
    Value ImageHandleValue() {
        // The eight image words are passed as two four-word descriptors, from registers 0 to 3 and
        // 4 to 7.
        return ir.ImageHandle(Sharp(0), Sharp(4));
    }
    /// The sampled value and the recorded arguments of the sampling instruction after patching.
    std::vector<Kv8Test::EvalValue> SampleArgs(TextureInstInfo flags, std::array<f32, 12> regs,
                                               Opcode* opcode) {
        const Value handle = ImageHandleValue();
        const Value sampler = Sharp(8);
        // Group g turns regs[4g] to regs[4g+3] into immediates; three groups cover all twelve
        // values.
        const auto group = [&](u32 g) {
            return ir.CompositeConstruct(ir.Imm32(regs[4 * g]), ir.Imm32(regs[4 * g + 1]),
                                         ir.Imm32(regs[4 * g + 2]), ir.Imm32(regs[4 * g + 3]));
        };
        const Value sampled =
            ir.ImageSampleRaw(handle, sampler, group(0), group(1), group(2), ir.Imm32(0.0f), flags);
        ir.SetAttribute(Attribute::Param0, F32{ir.CompositeExtract(sampled, 0)}, 0);
        Patch();
        std::vector<Kv8Test::EvalValue> seen;
        Kv8Test::EvalHooks hooks;
        // Every image instruction overwrites seen and opcode, so after evaluation they hold the
        // last image instruction that ran. A size query answers 64 by 32, which the unnormalized
        // test divides by; any other instruction returns a zero texel.
        hooks.image =
            [&](const Inst& inst,
                std::span<const Kv8Test::EvalValue> args) -> std::optional<Kv8Test::EvalValue> {
            *opcode = inst.GetOpcode();
            seen.assign(args.begin(), args.end());
            if (inst.GetOpcode() == Opcode::ImageQueryDimensions) {
                const u32 size[4] = {64, 32, 1, 1};
                return Kv8Test::EvalValue::Vector(Type::U32x4, size);
            }
            const u32 texel[4] = {0, 0, 0, 0};
            return Kv8Test::EvalValue::Vector(Type::F32x4, texel);
        };
        // Image tests read no buffer memory, so the region is empty.
        EvalInputs in = Inputs({});
        const EvalResult r = Kv8Test::Evaluate(program, in, hooks);
        EXPECT_TRUE(r.Ok()) << r.error;
        return seen;
    }
};

TEST(ImageLowering, CubeFaceAndArrayLayerBecomeALayer) {
    ImageRig t;
    t.SetImage(AmdGpu::ImageType::Cube);
    t.profile = {};
    TextureInstInfo flags{};
    flags.arrayed = 1;
    Opcode op{};
    // Coordinates x, y in cube-face units [1, 2], face 8 * 2 + 3 (cube 2, face 3).
    const auto args = t.SampleArgs(flags, {1.25f, 1.75f, 19.0f}, &op);
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(op, Opcode::ImageSampleImplicitLod);
    const Kv8Test::EvalValue& coords = args[1];
    EXPECT_EQ(coords.NumComponents(), 3u);
    EXPECT_FLOAT_EQ(std::bit_cast<f32>(coords.w[0]), 0.25f);
    EXPECT_FLOAT_EQ(std::bit_cast<f32>(coords.w[1]), 0.75f);
    EXPECT_FLOAT_EQ(std::bit_cast<f32>(coords.w[2]), 15.0f);
}

TEST(ImageLowering, PackedOperandsInTheirOrder) {
    ImageRig t;
    t.SetImage(AmdGpu::ImageType::Color2D);
    TextureInstInfo flags{};
    flags.offset_operand = 1;
    flags.depth_compare = 1;
    flags.lod_operand = 1;
    Opcode op{};
    // Offsets, reference, x, y, lod.
    const auto args =
        t.SampleArgs(flags, {std::bit_cast<f32>(0x003F01u), 0.5f, 0.25f, 0.75f, 3.0f}, &op);
    EXPECT_EQ(op, Opcode::ImageSampleDrefExplicitLod);
    ASSERT_GE(args.size(), 5u);
    EXPECT_FLOAT_EQ(std::bit_cast<f32>(args[1].w[0]), 0.25f);
    EXPECT_FLOAT_EQ(std::bit_cast<f32>(args[1].w[1]), 0.75f);
    EXPECT_FLOAT_EQ(std::bit_cast<f32>(args[2].w[0]), 0.5f); // reference
    EXPECT_FLOAT_EQ(std::bit_cast<f32>(args[3].w[0]), 3.0f); // lod
    EXPECT_EQ(static_cast<s32>(args[4].w[0]), 1);            // offset x
    EXPECT_EQ(static_cast<s32>(args[4].w[1]), -1);           // offset y
}

TEST(ImageLowering, UnnormalizedCoordinatesDivideByTheSize) {
    ImageRig t;
    t.SetImage(AmdGpu::ImageType::Color2D);
    TextureInstInfo flags{};
    flags.unnormalized = 1;
    Opcode op{};
    // The coordinates are divided by the queried size: 16 / 64 and 8 / 32 both give 0.25.
    const auto args = t.SampleArgs(flags, {16.0f, 8.0f}, &op);
    ASSERT_GE(args.size(), 2u);
    EXPECT_FLOAT_EQ(std::bit_cast<f32>(args[1].w[0]), 16.0f / 64.0f);
    EXPECT_FLOAT_EQ(std::bit_cast<f32>(args[1].w[1]), 8.0f / 32.0f);
}

TEST(ImageLowering, FMaskReadsTheIdentityMapping) {
    ImageRig t;
    t.SetImage(AmdGpu::ImageType::Color2D);
    t.image.data_format = 44; // an FMask format
    // SetImage copied the words before the format changed, so they are written again.
    for (u32 i = 0; i < 8; ++i) {
        t.user_data[i] = t.image.Word(i);
    }
    Opcode op{};
    (void)op;
    IREmitter& ir = t.ir;
    const Value handle = t.ImageHandleValue();
    const Value read =
        ir.ImageRead(handle, ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u)), U32{}, U32{}, {});
    ir.SetAttribute(Attribute::Param0, F32{ir.CompositeExtract(read, 0)}, 0);
    ir.SetAttribute(Attribute::Param0, F32{ir.CompositeExtract(read, 1)}, 1);
    t.Patch();
    const EvalResult r = Kv8Test::Evaluate(t.program, t.Inputs({}));
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 0, 0}), 0x76543210u);
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 1, 0}), 0xFEDCBA98u);
    // The read becomes constants, so no image slot is recorded.
    EXPECT_TRUE(t.info.images.empty());
}

} // namespace
