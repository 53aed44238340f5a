// The resource-table walker: code generated from walker inputs against a C++ walker over the
// same inputs (every index operation in all operand forms, refused inputs, the instruction
// forms), and the flattening pass on random pointer trees in host memory against a model of
// the tables (slots shared by equal reads, reads left in memory, the address simplification).

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "shader_recompiler/flat_buf_override.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "shader_recompiler/ir/pools.h"
#include "walker_reference.h"

namespace {

using namespace Shader::IR;
using Kv8Test::CheckWalkerForms;
using Kv8Test::FoldWalkerOp;
using Kv8Test::ReferenceWalk;
using Kv8Test::WalkerBuilder;
using Shader::PersistentSrtInfo;
using Shader::WalkerInputs;
using Shader::WalkerOp;
using Shader::Optimization::GetFlatbufOffset;
using Shader::Optimization::SharpSourceFlag;

std::span<const u8> CodeOf(const PersistentSrtInfo& srt) {
    return {reinterpret_cast<const u8*>(srt.walker), srt.code_size};
}

u64 Address(const void* p) {
    return reinterpret_cast<u64>(p);
}

u64 Address(PersistentSrtInfo::Walker walker) {
    return reinterpret_cast<u64>(walker);
}

/// Runs a generated walker on a copy of `user_data` and returns the flat buffer.
std::vector<u32> RunWalker(const PersistentSrtInfo& srt, const std::array<u32, 16>& user_data) {
    std::vector<u32> flat(srt.flat_buf_size, 0xDEADBEEFu);
    std::copy(user_data.begin(), user_data.end(), flat.begin());
    srt.walker(flat.data(), flat.data());
    return flat;
}

std::vector<u32> RunReference(const WalkerInputs& inputs, const std::array<u32, 16>& user_data) {
    std::vector<u32> flat(inputs.flat_dwords, 0xDEADBEEFu);
    std::copy(user_data.begin(), user_data.end(), flat.begin());
    ReferenceWalk(inputs, user_data.data(), flat.data());
    return flat;
}

void SetPointer(std::array<u32, 16>& user_data, u32 reg, const void* table) {
    user_data[reg] = static_cast<u32>(Address(table));
    user_data[reg + 1] = static_cast<u32>(Address(table) >> 32);
}

// ---- generated code from inputs ----------------------------------------------------------------

/// Every index operation, with both operands computed, one computed and both immediate, on
/// edge and random values; each result is read back byte by byte through a table of 256 words
/// holding their own index.
TEST(SrtWalkerCode, IndexOperationsMatchTheirDefinition) {
    std::array<u32, 256> bytes{};
    for (u32 i = 0; i < 256; ++i) {
        bytes[i] = i;
    }
    std::array<u32, 16> user_data{};
    SetPointer(user_data, 0, bytes.data());
    std::mt19937 rng{1234};
    constexpr u32 Edges[] = {0, 1, 2, 31, 32, 33, 63, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    const auto pick = [&] {
        return rng() % 3 == 0 ? Edges[rng() % std::size(Edges)] : static_cast<u32>(rng());
    };
    for (u32 r = 2; r < 16; ++r) {
        user_data[r] = pick();
    }
    user_data[2] = 0;  // a zero count, offset and shift
    user_data[3] = 32; // a count and shift of 32 (taken modulo 32)

    constexpr u8 Binary[] = {WalkerOp::IAdd,      WalkerOp::ISub,       WalkerOp::IMul,
                             WalkerOp::ShiftLeft, WalkerOp::ShiftRight, WalkerOp::BitwiseAnd,
                             WalkerOp::BitwiseOr, WalkerOp::BitwiseXor, WalkerOp::UMin,
                             WalkerOp::UMax};
    for (int batch = 0; batch < 6; ++batch) {
        WalkerBuilder b;
        const u32 table = b.UserData(0);
        std::vector<std::pair<std::array<u32, 4>, u32>> expected; // (read ops, value)
        std::vector<std::pair<u32, u32>> copied;                  // (read op, value)
        // An operand: a user-data word, an immediate, an earlier copy, or a nested operation.
        std::function<std::pair<u32, u32>(int)> operand = [&](int depth) -> std::pair<u32, u32> {
            const u32 kind = rng() % (depth > 0 ? 5 : 3);
            if (kind == 0) {
                const u32 reg = 2 + rng() % 14;
                return {b.UserData(reg), user_data[reg]};
            }
            if (kind == 1) {
                const u32 value = pick();
                return {b.Imm(value), value};
            }
            if (kind == 2 && !copied.empty()) {
                return copied[rng() % copied.size()];
            }
            const auto a = operand(depth - 1);
            const auto c = operand(depth - 1);
            const u8 code = Binary[rng() % std::size(Binary)];
            return {b.Add(code, a.first, c.first), FoldWalkerOp(code, a.second, c.second, 0)};
        };
        for (int i = 0; i < 120; ++i) {
            const u32 form = rng() % 13;
            std::pair<u32, u32> result;
            if (form < 10) {
                const u8 code = Binary[form];
                const auto a = operand(1);
                const auto c = operand(1);
                result = {b.Add(code, a.first, c.first), FoldWalkerOp(code, a.second, c.second, 0)};
            } else if (form == 10) {
                const auto a = operand(1);
                result = {b.Add(WalkerOp::BitwiseNot, a.first),
                          FoldWalkerOp(WalkerOp::BitwiseNot, a.second, 0, 0)};
            } else {
                const auto a = operand(1);
                const auto o = operand(1);
                const auto n = operand(1);
                result = {b.Add(WalkerOp::BitFieldUExtract, a.first, o.first, n.first),
                          FoldWalkerOp(WalkerOp::BitFieldUExtract, a.second, o.second, n.second)};
            }
            std::array<u32, 4> reads{};
            for (u32 byte = 0; byte < 4; ++byte) {
                const u32 shifted = b.Add(WalkerOp::ShiftRight, result.first, b.Imm(byte * 8));
                reads[byte] = b.Copy(table, b.Add(WalkerOp::BitwiseAnd, shifted, b.Imm(255)));
            }
            expected.emplace_back(reads, result.second);
            // The low byte's copy is an operand of later expressions (its value is the byte).
            copied.emplace_back(reads[0], result.second & 255);
        }
        const WalkerInputs inputs = b.Finish();
        PersistentSrtInfo srt;
        ASSERT_TRUE(Shader::GenerateWalker(inputs, srt));
        EXPECT_EQ(CheckWalkerForms(CodeOf(srt), Address(srt.walker)), "");
        const std::vector<u32> flat = RunWalker(srt, user_data);
        EXPECT_EQ(flat, RunReference(inputs, user_data));
        // Slot of each read: the builder numbers stores in order.
        std::map<u32, u16> slot_of;
        for (const WalkerOp& op : inputs.ops) {
            if (op.code == WalkerOp::Store) {
                slot_of[op.args[0]] = op.slot;
            }
        }
        for (const auto& [reads, value] : expected) {
            u32 got = 0;
            for (u32 byte = 0; byte < 4; ++byte) {
                got |= flat[slot_of[reads[byte]]] << (8 * byte);
            }
            EXPECT_EQ(got, value);
        }
    }
}

TEST(SrtWalkerCode, EdgeCasesOfShiftsAndFieldExtracts) {
    std::array<u32, 64> table{};
    for (u32 i = 0; i < 64; ++i) {
        table[i] = 0x100 + i;
    }
    std::array<u32, 16> user_data{};
    SetPointer(user_data, 0, table.data());
    user_data[2] = 33;
    user_data[3] = 0;
    user_data[4] = 32;
    user_data[5] = 0xFFFFFFFF;
    WalkerBuilder b;
    const u32 t = b.UserData(0);
    std::vector<std::pair<u16, u32>> checks;
    const auto copy = [&](u32 index_op, u32 index) {
        checks.emplace_back(b.Store(b.Read(t, index_op)), table[index]);
    };
    // Immediate index 0 reads the table's first word.
    copy(b.Imm(0), 0);
    // Shifts of 32 or more use the count modulo 32: 33 >> 33 = 16, 1 << 33 = 2.
    copy(b.Add(WalkerOp::ShiftRight, b.UserData(2), b.Imm(33)), 16);
    copy(b.Add(WalkerOp::ShiftLeft, b.Imm(1), b.UserData(2)), 2);
    copy(b.Add(WalkerOp::ShiftRight, b.UserData(2), b.UserData(4)), 33 & 63);
    // A field of 0 or 32 bits is 0.
    copy(b.Add(WalkerOp::BitFieldUExtract, b.UserData(5), b.Imm(0), b.Imm(32)), 0);
    copy(b.Add(WalkerOp::BitFieldUExtract, b.UserData(5), b.Imm(0), b.UserData(3)), 0);
    copy(b.Add(WalkerOp::BitFieldUExtract, b.UserData(5), b.UserData(3), b.UserData(4)), 0);
    // 5 bits from bit 1 of 33 (computed offset, immediate count): 16.
    copy(b.Add(WalkerOp::BitFieldUExtract, b.UserData(2),
               b.Add(WalkerOp::IAdd, b.UserData(3), b.Imm(1)), b.Imm(5)),
         16);
    // Immediate minus computed, minimum and maximum with an immediate.
    copy(b.Add(WalkerOp::ISub, b.Imm(40), b.UserData(2)), 7);
    copy(b.Add(WalkerOp::UMin, b.Imm(9), b.UserData(5)), 9);
    copy(b.Add(WalkerOp::UMax, b.UserData(3), b.Imm(11)), 11);
    copy(b.Add(WalkerOp::UMin, b.UserData(2), b.UserData(5)), 33);
    // Operations on immediates only are folded.
    copy(b.Add(WalkerOp::IAdd, b.Imm(20), b.Imm(3)), 23);
    const WalkerInputs inputs = b.Finish();
    PersistentSrtInfo srt;
    ASSERT_TRUE(Shader::GenerateWalker(inputs, srt));
    EXPECT_EQ(CheckWalkerForms(CodeOf(srt), Address(srt.walker)), "");
    const std::vector<u32> flat = RunWalker(srt, user_data);
    EXPECT_EQ(flat, RunReference(inputs, user_data));
    for (const auto& [slot, value] : checks) {
        EXPECT_EQ(flat[slot], value) << "slot " << slot;
    }
}

/// Nested tables, a computed table index, a buffer descriptor whose second word carries a
/// stride above the address bits, and an index of 2^30 or more (added without sign).
TEST(SrtWalkerCode, FollowsNestedTablesAndBufferDescriptors) {
    std::vector<u32> leaf(64), middle(64), root(64);
    for (u32 i = 0; i < 64; ++i) {
        leaf[i] = 0xA000 + i;
        middle[i] = 0xB000 + i;
        root[i] = 0xC000 + i;
    }
    const auto point = [](std::vector<u32>& table, u32 at, const void* to, u32 high_bits) {
        table[at] = static_cast<u32>(Address(to));
        table[at + 1] = static_cast<u32>(Address(to) >> 32) | high_bits;
    };
    point(root, 10, middle.data(), 0);
    point(middle, 20, leaf.data(), 0x00100000u); // stride bits of a buffer descriptor
    // Index 0x40000002 is 8 bytes once multiplied by 4 in 32 bits: it reads leaf[2].
    std::array<u32, 16> user_data{};
    SetPointer(user_data, 4, root.data());
    user_data[7] = 5; // root[5 + 5] is the middle pointer
    WalkerBuilder b;
    const u32 r = b.UserData(4);
    const u32 first = b.Copy(r, b.Imm(3));
    const u32 to_middle = b.Copy(r, b.Add(WalkerOp::IAdd, b.UserData(7), b.Imm(5)));
    b.Copy(r, b.Imm(11));
    const u32 to_leaf = b.Copy(to_middle, b.Imm(20));
    b.Copy(to_middle, b.Imm(21));
    const u32 buffer_read = b.Add(WalkerOp::ReadConstBuffer, to_leaf, b.Imm(7));
    const u16 buffer_slot = b.Store(buffer_read);
    const u16 wrapped = b.Store(b.Read(to_leaf, b.Imm(0x40000002)));
    const u16 back_up = b.Store(b.Read(r, b.Imm(63)));
    (void)first;
    const WalkerInputs inputs = b.Finish();
    PersistentSrtInfo srt;
    ASSERT_TRUE(Shader::GenerateWalker(inputs, srt));
    EXPECT_EQ(CheckWalkerForms(CodeOf(srt), Address(srt.walker)), "");
    EXPECT_EQ(srt.flat_buf_size, inputs.flat_dwords);
    EXPECT_EQ(srt.dma_start, 0u);
    const std::vector<u32> flat = RunWalker(srt, user_data);
    EXPECT_EQ(flat, RunReference(inputs, user_data));
    EXPECT_EQ(flat[16], root[3]);
    EXPECT_EQ(flat[17], root[10]);
    EXPECT_EQ(flat[18], root[11]);
    EXPECT_EQ(flat[buffer_slot], leaf[7]);
    EXPECT_EQ(flat[wrapped], leaf[2]);
    EXPECT_EQ(flat[back_up], root[63]);
    EXPECT_TRUE(Shader::IsSrtWalkerCode(reinterpret_cast<const void*>(srt.walker)));
    EXPECT_TRUE(Shader::IsSrtWalkerCode(CodeOf(srt).data() + srt.code_size - 1));
    EXPECT_FALSE(Shader::IsSrtWalkerCode(CodeOf(srt).data() + Shader::SrtCodeUsed()));
    EXPECT_FALSE(Shader::IsSrtWalkerCode(&flat));
}

/// The stored form of the inputs gives the same walker again, at another address.
TEST(SrtWalkerCode, RegeneratesFromStoredInputs) {
    std::vector<u32> table(64);
    for (u32 i = 0; i < 64; ++i) {
        table[i] = i * 7;
    }
    std::array<u32, 16> user_data{};
    SetPointer(user_data, 2, table.data());
    user_data[9] = 13;
    WalkerBuilder b;
    const u32 t = b.UserData(2);
    b.Copy(t, b.Imm(1));
    b.Copy(t, b.Add(WalkerOp::IMul, b.UserData(9), b.Imm(3)));
    const WalkerInputs inputs = b.Finish(true);
    const std::vector<u8> stored = inputs.Serialize();
    WalkerInputs parsed;
    ASSERT_TRUE(WalkerInputs::Parse(stored, parsed));
    PersistentSrtInfo first, second;
    ASSERT_TRUE(Shader::GenerateWalker(inputs, first));
    ASSERT_TRUE(Shader::RegenerateWalker(parsed, second)); // the installed generator
    EXPECT_NE(first.walker, second.walker);
    EXPECT_EQ(second.flat_buf_size, 19u); // 18 dwords and one mask word
    EXPECT_EQ(second.dma_start, 18u);
    const std::vector<u32> a = RunWalker(first, user_data);
    const std::vector<u32> c = RunWalker(second, user_data);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a[16], 7u);
    EXPECT_EQ(a[17], 39u * 7);
    // The code differs at most in the NOP filler before the tail.
    const std::vector<u8> assembled = Shader::AssembleWalker(parsed);
    EXPECT_EQ(CheckWalkerForms(assembled, 0), "");
}

/// Inputs that are not exactly what the flattening pass writes are refused before any code is
/// placed; so are lists beyond the generator's limits.
TEST(SrtWalkerCode, RefusesMalformedInputs) {
    const auto base = [] {
        WalkerBuilder b;
        const u32 t = b.UserData(0);
        const u32 p = b.Copy(t, b.Imm(2));
        b.Copy(p, b.UserData(5));
        return b;
    };
    struct Case {
        const char* name;
        std::function<void(WalkerBuilder&)> edit;
        bool dma = false;
    };
    const std::vector<Case> cases = {
        {"nothing copied",
         [](WalkerBuilder& b) {
             b = WalkerBuilder{};
             b.UserData(0);
         }},
        {"store of a non-read",
         [](WalkerBuilder& b) { b.Add(WalkerOp::Store, b.Imm(1), 0, 0, 0, b.next_slot++); }},
        {"slot out of order", [](WalkerBuilder& b) { b.inputs.ops[3].slot = 17; }},
        {"slot in the user data",
         [](WalkerBuilder& b) {
             b.inputs.ops[3].slot = 5;
             b.inputs.ops[6].slot = 6;
         }},
        {"read stored twice",
         [](WalkerBuilder& b) { b.Add(WalkerOp::Store, 2, 0, 0, 0, b.next_slot++); }},
        {"table that is a computed value",
         [](WalkerBuilder& b) { b.Copy(b.Add(WalkerOp::IAdd, 0, 1), b.Imm(0)); }},
        {"table read not copied yet",
         [](WalkerBuilder& b) {
             const u32 p = b.Read(0, b.Imm(8));
             b.Copy(p, b.Imm(0));
             b.Store(p);
         }},
        {"index from a read not copied yet",
         [](WalkerBuilder& b) {
             const u32 later = b.Read(0, b.Imm(9));
             b.Copy(0, b.Add(WalkerOp::BitwiseAnd, later, b.Imm(3)));
             b.Store(later);
         }},
        {"root pointer past the user data",
         [](WalkerBuilder& b) { b.Copy(b.UserData(15), b.Imm(0)); }},
        {"user-data register 16", [](WalkerBuilder& b) { b.inputs.ops[0].value = 16; }},
        {"operand naming a later operation", [](WalkerBuilder& b) { b.inputs.ops[2].args[1] = 9; }},
        {"operand naming a store", [](WalkerBuilder& b) { b.Copy(0, 3); }},
        {"unknown code", [](WalkerBuilder& b) { b.inputs.ops[1].code = WalkerOp::NumCodes; }},
        {"reserved byte set", [](WalkerBuilder& b) { b.inputs.ops[1].reserved = 1; }},
        {"tables nested 17 deep",
         [](WalkerBuilder& b) {
             u32 t = 2;
             for (int i = 0; i < 17; ++i) {
                 t = b.Copy(t, b.Imm(0));
             }
         }},
        {"index expression that doubles 40 times",
         [](WalkerBuilder& b) {
             u32 e = b.UserData(3);
             for (int i = 0; i < 40; ++i) {
                 e = b.Add(WalkerOp::IAdd, e, e);
             }
             b.Copy(0, e);
         }},
    };
    for (const Case& c : cases) {
        WalkerBuilder b = base();
        c.edit(b);
        WalkerInputs inputs = b.Finish(c.dma);
        const u64 used = Shader::SrtCodeUsed();
        PersistentSrtInfo srt;
        srt.flat_buf_size = 77;
        EXPECT_FALSE(Shader::GenerateWalker(inputs, srt)) << c.name;
        EXPECT_EQ(srt.walker, nullptr) << c.name;
        EXPECT_EQ(srt.flat_buf_size, 77u) << c.name;
        EXPECT_EQ(Shader::SrtCodeUsed(), used) << c.name;
        EXPECT_TRUE(Shader::AssembleWalker(inputs).empty()) << c.name;
    }
    // Sizes that disagree with the copies.
    WalkerInputs sizes = base().Finish();
    PersistentSrtInfo srt;
    ++sizes.flat_dwords;
    EXPECT_FALSE(Shader::GenerateWalker(sizes, srt));
    sizes = base().Finish(true);
    --sizes.dma_mask_dword;
    EXPECT_FALSE(Shader::GenerateWalker(sizes, srt));
    // The unedited list is accepted.
    EXPECT_TRUE(Shader::GenerateWalker(base().Finish(), srt));
    EXPECT_TRUE(Shader::GenerateWalker(base().Finish(true), srt));
}

// ---- the flattening pass
// -------------------------------------------------------------------------

constexpr u32 TableWords = 64;
/// Words at and above this index may hold pointers; the ones below only data.
constexpr u32 PointerArea = 40;

/// A one-block program over pointer tables in host memory, with a model of every read.
struct TreeRig {
    struct Table {
        std::unique_ptr<u32[]> words;
    };
    struct Read {
        Inst* inst;
        const u32* table;
        u32 index;
        bool must; ///< the pass must flatten it
    };
    struct Operand {
        Value ir;
        u32 value;
        bool uses_read; ///< depends on a read
    };
    struct Pointer {
        Value base;       ///< the address composite (or descriptor) as the shader builds it
        const u32* table; ///< what it addresses
        bool must;        ///< its own reads can all be flattened
        bool buffer;      ///< reads through a buffer descriptor
    };

    Shader::Pools pools;
    Shader::Info info;
    Program program{info};
    Block* block;
    IREmitter ir;
    std::array<u32, 16> user_data{};
    std::vector<Table> tables;
    std::vector<Read> reads;
    std::vector<std::pair<Inst*, Inst*>> duplicates;
    std::vector<Inst*> left_in_memory;
    std::mt19937 rng;

    explicit TreeRig(u32 seed)
        : block{pools.block_pool.Create(pools.inst_pool)}, ir{*block}, rng{seed} {
        program.blocks = {block};
        program.post_order_blocks = {block};
        info.stage = Shader::HwStage::Compute;
        info.l_stage = Shader::SwStage::Compute;
    }

    u32* NewTable() {
        tables.push_back({std::make_unique<u32[]>(TableWords)});
        u32* const words = tables.back().words.get();
        for (u32 i = 0; i < TableWords; ++i) {
            words[i] = rng();
        }
        return words;
    }

    u32 Random(u32 n) {
        return static_cast<u32>(rng() % n);
    }

    /// A user-data word, an earlier read or an immediate.
    Operand Leaf() {
        const u32 kind = Random(3);
        if (kind == 0 && !reads.empty()) {
            const Read& r = reads[Random(static_cast<u32>(reads.size()))];
            return {Value{r.inst}, r.table[r.index], true};
        }
        if (kind <= 1) {
            const u32 reg = 8 + Random(8);
            return {ir.GetUserData(ScalarReg(reg)), user_data[reg], false};
        }
        const u32 value = rng();
        return {ir.Imm32(value), value, false};
    }

    /// A random index expression of the twelve operations, ending in a mask into the table.
    Operand Expression(int depth) {
        if (depth == 0 || Random(3) == 0) {
            Operand leaf = Leaf();
            if (leaf.ir.IsImmediate()) {
                // Give every operation at least one computed operand.
                const u32 reg = 8 + Random(8);
                leaf = {ir.GetUserData(ScalarReg(reg)), user_data[reg], false};
            }
            return leaf;
        }
        const Operand a = Expression(depth - 1);
        const u32 kind = Random(12);
        const auto other = [&] { return Random(2) == 0 ? Leaf() : Expression(depth - 1); };
        const auto binary = [&](u8 code, auto make) {
            const Operand b = other();
            return Operand{make(U32{a.ir}, U32{b.ir}), FoldWalkerOp(code, a.value, b.value, 0),
                           a.uses_read || b.uses_read};
        };
        switch (kind) {
        case 0:
            return binary(WalkerOp::IAdd, [&](U32 x, U32 y) { return U32{ir.IAdd(x, y)}; });
        case 1:
            return binary(WalkerOp::ISub, [&](U32 x, U32 y) { return U32{ir.ISub(x, y)}; });
        case 2:
            return binary(WalkerOp::IMul, [&](U32 x, U32 y) { return U32{ir.IMul(x, y)}; });
        case 3:
            return binary(WalkerOp::BitwiseAnd,
                          [&](U32 x, U32 y) { return U32{ir.BitwiseAnd(x, y)}; });
        case 4:
            return binary(WalkerOp::BitwiseOr,
                          [&](U32 x, U32 y) { return U32{ir.BitwiseOr(x, y)}; });
        case 5:
            return binary(WalkerOp::BitwiseXor,
                          [&](U32 x, U32 y) { return U32{ir.BitwiseXor(x, y)}; });
        case 6:
            return binary(WalkerOp::UMin, [&](U32 x, U32 y) { return ir.UMin(x, y); });
        case 7:
            return binary(WalkerOp::UMax, [&](U32 x, U32 y) { return ir.UMax(x, y); });
        case 8:
        case 9: {
            const u32 count = Random(32);
            const u8 code = kind == 8 ? WalkerOp::ShiftLeft : WalkerOp::ShiftRight;
            const U32 x{a.ir};
            const Value result = kind == 8 ? Value{ir.ShiftLeftLogical(x, ir.Imm32(count))}
                                           : Value{ir.ShiftRightLogical(x, ir.Imm32(count))};
            return {result, FoldWalkerOp(code, a.value, count, 0), a.uses_read};
        }
        case 10:
            return {ir.BitwiseNot(U32{a.ir}), ~a.value, a.uses_read};
        default: {
            const u32 offset = Random(24);
            const u32 count = 1 + Random(8);
            return {ir.BitFieldExtract(U32{a.ir}, ir.Imm32(offset), ir.Imm32(count), false),
                    FoldWalkerOp(WalkerOp::BitFieldUExtract, a.value, offset, count), a.uses_read};
        }
        }
    }

    /// An index into the table: a constant, or an expression masked to the table.
    Operand Index(u32 limit) {
        if (Random(3) == 0) {
            const u32 k = Random(limit);
            return {ir.Imm32(k), k, false};
        }
        const Operand e = Expression(1 + Random(3));
        return {ir.BitwiseAnd(U32{e.ir}, ir.Imm32(limit - 1)), e.value & (limit - 1), e.uses_read};
    }

    Inst* ReadAt(const Pointer& p, const Value& index) {
        if (p.buffer) {
            Inst* const read = ir.ReadConstBuffer(p.base, U32{index}, {}).Inst();
            read->SetRawFlags(read->RawFlags() | SharpSourceFlag);
            return read;
        }
        return ir.ReadConst(p.base, U32{index}).Inst();
    }

    /// Points the table of `p` at its children and descends into them, then reads from it (so
    /// that every word is final when a read's value is taken).
    void Grow(const Pointer& p, u32* table, int depth) {
        std::vector<std::pair<Pointer, u32*>> next_level;
        const u32 children = depth == 0 ? 0 : 1 + Random(2);
        const u32 first_at = Random((TableWords - PointerArea) / 2);
        for (u32 c = 0; c < children; ++c) {
            u32* const child = NewTable();
            // Distinct pointer words for each child.
            const u32 at = PointerArea + 2 * ((first_at + c) % ((TableWords - PointerArea) / 2));
            const bool buffer = Random(4) == 0;
            table[at] = static_cast<u32>(Address(child));
            table[at + 1] = static_cast<u32>(Address(child) >> 32) | (buffer ? 0x00200000u : 0);
            // The pointer's index: constant, or computed from a user-data word.
            Value lo_index = ir.Imm32(at);
            Value hi_index = ir.Imm32(at + 1);
            if (Random(2) == 0) {
                const u32 reg = 8 + Random(8);
                const U32 ud = ir.GetUserData(ScalarReg(reg));
                lo_index = ir.IAdd(ud, ir.Imm32(at - user_data[reg]));
                hi_index = ir.IAdd(ud, ir.Imm32(at + 1 - user_data[reg]));
            }
            Inst* const lo = ReadAt(p, lo_index);
            Inst* const hi = ReadAt(p, hi_index);
            reads.push_back({lo, table, at, p.must});
            reads.push_back({hi, table, at + 1, p.must});
            Pointer next;
            next.table = child;
            next.must = p.must;
            next.buffer = buffer;
            next.base = buffer ? ir.CompositeConstruct(Value{lo}, Value{hi}, ir.Imm32(0u),
                                                       ir.Imm32(0x00027FACu))
                               : ir.CompositeConstruct(Value{lo}, Value{hi});
            next_level.emplace_back(next, child);
        }
        for (const auto& [next, child] : next_level) {
            Grow(next, child, depth - 1);
        }
        const u32 count = 2 + Random(6);
        for (u32 i = 0; i < count; ++i) {
            const Operand index = Index(TableWords);
            Inst* const read = ReadAt(p, index.ir);
            reads.push_back({read, table, index.value, p.must && !index.uses_read});
            if (Random(4) == 0) {
                // The same read again: one slot.
                duplicates.emplace_back(read, ReadAt(p, index.ir));
            }
        }
    }

    void Build() {
        for (u32 r = 8; r < 16; ++r) {
            user_data[r] = Random(4) == 0 ? rng() : Random(100);
        }
        // Roots in registers 0, 2, 4 or 6 (some left empty).
        for (u32 reg = 0; reg < 8; reg += 2) {
            if (Random(3) == 0 && reg != 0) {
                continue;
            }
            u32* const root = NewTable();
            SetPointer(user_data, reg, root);
            Pointer p;
            p.table = root;
            p.must = true;
            p.buffer = false;
            p.base = ir.CompositeConstruct(ir.GetUserData(ScalarReg(reg)),
                                           ir.GetUserData(ScalarReg(reg + 1)));
            Grow(p, root, 1 + static_cast<int>(Random(3)));
        }
        // A base whose low word is a lane read stays in memory.
        const Value lane_base = ir.CompositeConstruct(
            ir.ReadFirstLane(ir.GetUserData(ScalarReg(0))), ir.GetUserData(ScalarReg(1)));
        left_in_memory.push_back(ir.ReadConst(lane_base, ir.Imm32(1u)).Inst());
    }

    void Run() {
        info.user_data = user_data;
        Shader::Optimization::FlattenExtendedUserdataPass(program);
    }
};

TEST(FlattenExtendedUserdata, RandomPointerTreesCopyLikeTheReference) {
    u32 flattened_with_read_index = 0;
    for (u32 seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(seed);
        TreeRig t{seed};
        t.Build();
        t.Run();
        const Shader::Info& info = t.info;
        ASSERT_NE(info.srt_info.walker, nullptr);
        ASSERT_EQ(info.flat_buf.size(), info.srt_info.flat_buf_size);
        EXPECT_EQ(info.srt_info.dma_start, 0u);
        EXPECT_EQ(CheckWalkerForms(CodeOf(info.srt_info), Address(info.srt_info.walker)), "");
        std::map<u16, std::pair<const u32*, u32>> slot_owner;
        for (const TreeRig::Read& read : t.reads) {
            const u16 slot = GetFlatbufOffset(read.inst);
            if (read.must) {
                EXPECT_NE(slot, 0) << "a read of constant or user-data index is flattened";
            }
            if (slot == 0) {
                continue;
            }
            ASSERT_GE(slot, 16);
            ASSERT_LT(slot, info.flat_buf.size());
            EXPECT_EQ(info.flat_buf[slot], read.table[read.index]);
            if (!read.must) {
                ++flattened_with_read_index;
            }
            // A shared slot is shared only by reads of the same word.
            const auto [it, added] = slot_owner.try_emplace(slot, read.table, read.index);
            EXPECT_TRUE(added ||
                        (it->second.first == read.table && it->second.second == read.index));
        }
        for (const auto& [first, again] : t.duplicates) {
            EXPECT_EQ(GetFlatbufOffset(first), GetFlatbufOffset(again));
        }
        for (Inst* const read : t.left_in_memory) {
            EXPECT_EQ(GetFlatbufOffset(read), 0);
        }
        // The walker's inputs, run by the C++ walker, give the same flat buffer; and again after
        // the data words of every table change.
        std::vector<u32> reference(info.flat_buf.size());
        std::copy_n(t.user_data.begin(), 16, reference.begin());
        ReferenceWalk(info.walker_inputs, t.user_data.data(), reference.data());
        EXPECT_EQ(reference, info.flat_buf);
        for (auto& table : t.tables) {
            for (u32 i = 0; i < PointerArea; ++i) {
                table.words[i] = t.rng();
            }
        }
        t.info.RefreshFlatBuf();
        ReferenceWalk(info.walker_inputs, t.user_data.data(), reference.data());
        EXPECT_EQ(reference, info.flat_buf);
    }
    // Indices computed from copied reads are flattened too when the read came first.
    EXPECT_GT(flattened_with_read_index, 20u);
}

/// A one-block program over user-data registers (no memory is read unless the test runs the
/// walker).
struct SmallRig {
    Shader::Pools pools;
    Shader::Info info;
    Program program{info};
    Block* block;
    IREmitter ir;
    std::array<u32, 16> user_data{};

    SmallRig() : block{pools.block_pool.Create(pools.inst_pool)}, ir{*block} {
        program.blocks = {block};
        program.post_order_blocks = {block};
        info.stage = Shader::HwStage::Fragment;
        info.l_stage = Shader::SwStage::Fragment;
    }
    Value Root(u32 reg) {
        return ir.CompositeConstruct(ir.GetUserData(ScalarReg(reg)),
                                     ir.GetUserData(ScalarReg(reg + 1)));
    }
    Inst* Read(const Value& base, u32 index) {
        return ir.ReadConst(base, ir.Imm32(index)).Inst();
    }
    void Run() {
        info.user_data = user_data;
        Shader::Optimization::FlattenExtendedUserdataPass(program);
    }
};

TEST(FlattenExtendedUserdata, EqualReadsShareOneSlotAndOneCopy) {
    std::vector<u32> root(64), child(64);
    for (u32 i = 0; i < 64; ++i) {
        root[i] = 0x500 + i;
        child[i] = 0x600 + i;
    }
    root[8] = static_cast<u32>(Address(child.data()));
    root[9] = static_cast<u32>(Address(child.data()) >> 32);
    SmallRig t;
    SetPointer(t.user_data, 2, root.data());
    // The same word through two GetUserData pairs of the same registers, and twice through one.
    Inst* const a = t.Read(t.Root(2), 5);
    Inst* const b = t.Read(t.Root(2), 5);
    const Value base = t.Root(2);
    Inst* const c = t.Read(base, 5);
    Inst* const d = t.Read(base, 6);
    // The child pointer read twice: both children's reads go under one pointer.
    const Value child1 = t.ir.CompositeConstruct(Value{t.Read(base, 8)}, Value{t.Read(base, 9)});
    const Value child2 =
        t.ir.CompositeConstruct(Value{t.Read(t.Root(2), 8)}, Value{t.Read(t.Root(2), 9)});
    Inst* const e = t.Read(child1, 3);
    Inst* const f = t.Read(child2, 3);
    Inst* const g = t.Read(child2, 4);
    // A buffer read of the same word is another read (another opcode).
    Inst* const h = t.ir.ReadConstBuffer(t.ir.CompositeConstruct(t.ir.GetUserData(ScalarReg(2)),
                                                                 t.ir.GetUserData(ScalarReg(3)),
                                                                 t.ir.Imm32(0u), t.ir.Imm32(0u)),
                                         t.ir.Imm32(5u), {})
                        .Inst();
    h->SetRawFlags(h->RawFlags() | SharpSourceFlag);
    t.Run();
    const auto slot = [](Inst* inst) { return GetFlatbufOffset(inst); };
    EXPECT_NE(slot(a), 0);
    EXPECT_EQ(slot(a), slot(b));
    EXPECT_EQ(slot(a), slot(c));
    EXPECT_NE(slot(a), slot(d));
    EXPECT_EQ(slot(e), slot(f));
    EXPECT_NE(slot(e), slot(g));
    // A buffer read of the same word is another opcode, but the same word: the same slot.
    EXPECT_EQ(slot(h), slot(a));
    // Root words 5, 6, 8, 9 and child words 3, 4: six words copied once each, and the child's
    // reads go through one table.
    EXPECT_EQ(t.info.srt_info.flat_buf_size, 16u + 6u);
    u32 stores = 0;
    std::set<u32> tables;
    for (const WalkerOp& op : t.info.walker_inputs.ops) {
        stores += op.code == WalkerOp::Store ? 1 : 0;
        if (op.code == WalkerOp::ReadConst || op.code == WalkerOp::ReadConstBuffer) {
            tables.insert(op.args[0]);
        }
    }
    EXPECT_EQ(stores, 6u);
    EXPECT_EQ(tables.size(), 2u);
    const std::vector<u32>& flat = t.info.flat_buf;
    EXPECT_EQ(flat[slot(a)], root[5]);
    EXPECT_EQ(flat[slot(d)], root[6]);
    EXPECT_EQ(flat[slot(h)], root[5]);
    EXPECT_EQ(flat[slot(e)], child[3]);
    EXPECT_EQ(flat[slot(g)], child[4]);
    // Root reads in index order first, then the child's: slots 16.. in that order.
    EXPECT_EQ(slot(a), 16);
    EXPECT_EQ(slot(d), 17);
    EXPECT_EQ(slot(e), 20);
    EXPECT_EQ(slot(g), 21);
}

TEST(FlattenExtendedUserdata, AddressAddWithCarryMovesIntoTheIndex) {
    std::vector<u32> root(64);
    for (u32 i = 0; i < 64; ++i) {
        root[i] = 0x700 + i;
    }
    SmallRig t;
    SetPointer(t.user_data, 0, root.data());
    IREmitter& ir = t.ir;
    const U32 lo = ir.GetUserData(ScalarReg(0));
    const U32 hi = ir.GetUserData(ScalarReg(1));
    const U32 sum = U32{ir.IAdd(lo, ir.Imm32(40u))};
    const U1 carry = ir.ILessThan(sum, lo, false);
    const U32 high = U32{ir.IAdd(hi, U32{ir.Select(carry, ir.Imm32(1u), ir.Imm32(0u))})};
    const Value base = ir.CompositeConstruct(sum, high);
    Inst* const read = ir.ReadConst(base, ir.Imm32(2u)).Inst();
    // A byte offset in a register: divided by 4 at walk time.
    t.user_data[9] = 16;
    const U32 sum2 = U32{ir.IAdd(lo, ir.GetUserData(ScalarReg(9)))};
    const U32 high2 = U32{ir.IAdd(hi, U32{ir.Select(carry, ir.Imm32(1u), ir.Imm32(0u))})};
    Inst* const read2 = ir.ReadConst(ir.CompositeConstruct(sum2, high2), ir.Imm32(1u)).Inst();
    t.Run();
    ASSERT_TRUE(read->Arg(1).IsImmediate());
    EXPECT_EQ(read->Arg(1).U32(), 12u);
    EXPECT_EQ(read->Arg(0).Inst()->Arg(0), Value{lo});
    EXPECT_EQ(read->Arg(0).Inst()->Arg(1), Value{hi});
    ASSERT_NE(GetFlatbufOffset(read), 0);
    EXPECT_EQ(t.info.flat_buf[GetFlatbufOffset(read)], root[12]);
    ASSERT_NE(GetFlatbufOffset(read2), 0);
    EXPECT_EQ(t.info.flat_buf[GetFlatbufOffset(read2)], root[5]);
}

TEST(FlattenExtendedUserdata, ReadsTheWalkerCannotReachStayInMemory) {
    std::vector<u32> root(64);
    for (u32 i = 0; i < 64; ++i) {
        root[i] = i;
    }
    SmallRig t;
    SetPointer(t.user_data, 4, root.data());
    IREmitter& ir = t.ir;
    const Value base = t.Root(4);
    root[8] = static_cast<u32>(Address(root.data()));
    root[9] = static_cast<u32>(Address(root.data()) >> 32);
    // An index from a read of a nested table: the walker copies the root table's reads before
    // it descends, so this read cannot use that copy.
    const Value nested = ir.CompositeConstruct(Value{t.Read(base, 8)}, Value{t.Read(base, 9)});
    Inst* const later = t.Read(nested, 2);
    Inst* const early =
        ir.ReadConst(base, U32{ir.BitwiseAnd(U32{Value{later}}, ir.Imm32(3u))}).Inst();
    // The same through a read that is copied before: fine.
    Inst* const after =
        ir.ReadConst(nested, U32{ir.BitwiseAnd(U32{Value{later}}, ir.Imm32(3u))}).Inst();
    // A root in register 15 would need user-data word 16.
    Inst* const past = t.Read(
        t.ir.CompositeConstruct(ir.GetUserData(ScalarReg(15)), ir.GetUserData(ScalarReg(14))), 0);
    // A computed base address and an index from an unsupported operation.
    Inst* const computed =
        t.Read(ir.CompositeConstruct(ir.IAdd(ir.GetUserData(ScalarReg(4)), ir.Imm32(8u)),
                                     ir.GetUserData(ScalarReg(5))),
               0);
    Inst* const odd_index =
        ir.ReadConst(base, U32{ir.IMulHi(ir.GetUserData(ScalarReg(10)), ir.Imm32(3u))}).Inst();
    Inst* const fine = t.Read(base, 7);
    t.Run();
    EXPECT_NE(GetFlatbufOffset(later), 0);
    EXPECT_NE(GetFlatbufOffset(fine), 0);
    ASSERT_NE(GetFlatbufOffset(after), 0);
    EXPECT_EQ(t.info.flat_buf[GetFlatbufOffset(after)], 2u);
    EXPECT_EQ(GetFlatbufOffset(past), 0);
    EXPECT_EQ(GetFlatbufOffset(computed), 0);
    EXPECT_EQ(GetFlatbufOffset(odd_index), 0);
    EXPECT_EQ(GetFlatbufOffset(early), 0);
    EXPECT_EQ(t.info.flat_buf[GetFlatbufOffset(fine)], 7u);
}

TEST(FlattenExtendedUserdata, WithoutUserDataRootsThereIsNoWalker) {
    SmallRig t;
    IREmitter& ir = t.ir;
    // Reads through a lane-read address only.
    Inst* const read = t.Read(ir.CompositeConstruct(ir.ReadFirstLane(ir.GetUserData(ScalarReg(0))),
                                                    ir.GetUserData(ScalarReg(1))),
                              3);
    t.user_data[3] = 99;
    t.Run();
    EXPECT_EQ(t.info.srt_info.walker, nullptr);
    EXPECT_EQ(t.info.srt_info.flat_buf_size, 16u);
    EXPECT_TRUE(t.info.walker_inputs.Empty());
    EXPECT_EQ(GetFlatbufOffset(read), 0);
    // The flat buffer still holds the user data.
    ASSERT_EQ(t.info.flat_buf.size(), 16u);
    EXPECT_EQ(t.info.flat_buf[3], 99u);
}

} // namespace
