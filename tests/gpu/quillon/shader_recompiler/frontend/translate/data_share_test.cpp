/*
 * Checks how data-share (DS) instructions are lowered by assembling short programs, translating
 * them and running the result in the test evaluator with chosen register inputs. Each test then
 * reads back either the lane's registers or the shared-memory bytes the evaluator reports. The
 * tests cover addressing and atomics, the fragment-stage mapping of shared memory onto extra
 * registers, swizzle lane maps, append/consume counter calls, and opcodes that must fail.
 * Cross-lane operations are answered by evaluator hooks, so each run models one lane.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "translate_rig.h"

using namespace Kv8Test;
using Shader::HwStage;
using Shader::SwStage;
namespace IR = Shader::IR;

namespace {

// Copies the 32-bit word at a byte address of the evaluator's shared memory. An address whose four
// bytes don't all fit records a test failure and yields 0, so a wrong expectation fails instead of
// reading past the buffer.
u32 LdsWord(const EvalResult& r, u32 address) {
    u32 word = 0;
    if (address + 4 <= r.lds.size()) {
        std::memcpy(&word, r.lds.data() + address, 4);
    } else {
        ADD_FAILURE() << "LDS address " << address;
    }
    return word;
}

TEST(DataShare, PairAndStride64Addresses) {
    REQUIRE_LLVM_MC();
    TranslatedShader shader;
    // With v0 = 16, the st64 pair uses 256-byte units, so v1 goes to 16 + 256 and v2 to 16 + 512.
    // The plain pair uses dword units: 16 + 12 and 16 + 20. The b64 write fills bytes 1040-1047,
    // which the b64 pair read finds at 16 + 8 * 128. Its second address, 1048, was never written.
    shader.Translate(AssembleProgram(R"(
        ds_write2st64_b32 v0, v1, v2 offset0:1 offset1:2
        ds_write2_b32 v0, v3, v4 offset0:3 offset1:5
        ds_write_b64 v0, v[5:6] offset:1024
        ds_read2_b64 v[8:11], v0 offset0:128 offset1:129
        ds_read2st64_b32 v[12:13], v0 offset0:1 offset1:2
    )"));
    ASSERT_FALSE(shader.info.translation_failed);
    EvalInputs in;
    in.vgpr[0] = 16;
    in.vgpr[1] = 0x11111111;
    in.vgpr[2] = 0x22222222;
    in.vgpr[3] = 0x33333333;
    in.vgpr[4] = 0x44444444;
    in.vgpr[5] = 0x55555555;
    in.vgpr[6] = 0x66666666;
    const EvalResult r = shader.Run(in);
    ASSERT_TRUE(r.Ok()) << r.error;
    // ST64: offsets in units of 64 dwords.
    EXPECT_EQ(LdsWord(r, 16 + 256), 0x11111111u);
    EXPECT_EQ(LdsWord(r, 16 + 512), 0x22222222u);
    EXPECT_EQ(LdsWord(r, 16 + 12), 0x33333333u);
    EXPECT_EQ(LdsWord(r, 16 + 20), 0x44444444u);
    // The 64-bit pair read takes ADDR + 8 x 128 and ADDR + 8 x 129 into four registers.
    EXPECT_EQ(r.vgpr[8], 0x55555555u);
    EXPECT_EQ(r.vgpr[9], 0x66666666u);
    // v10 reads back 0 because nothing was stored at byte 1048.
    EXPECT_EQ(r.vgpr[10], 0u);
    // The st64 read uses the same offsets as the first write, so it returns the two words stored
    // there.
    EXPECT_EQ(r.vgpr[12], 0x11111111u);
    EXPECT_EQ(r.vgpr[13], 0x22222222u);
}

TEST(DataShare, SmallAccessesCompareStoreAtomicsAndWrapping) {
    REQUIRE_LLVM_MC();
    TranslatedShader shader;
    // With v0 = 0, byte 8 goes through these steps. The store writes 100. The returning compare
    // sees 100 == v5, stores v6 = 200 and returns 100. The second compare sees 200 != v7 and
    // stores nothing. The add returns 200 and leaves 207, and max with 7 keeps 207. The 16-bit
    // store keeps only 0x8765, read back zero-extended. The increment at byte 16 turns 0 into 1
    // because 0 is below v9 = 7.
    shader.Translate(AssembleProgram(R"(
        ds_write_b32 v0, v1 offset:8
        ds_write_b16 v0, v2 offset:12
        ds_read_u16 v3, v0 offset:12
        ds_cmpst_rtn_b32 v4, v0, v5, v6 offset:8
        ds_cmpst_b32 v0, v7, v6 offset:8
        ds_add_rtn_u32 v8, v0, v9 offset:8
        ds_max_u32 v0, v9 offset:8
        ds_inc_u32 v0, v9 offset:16
        ds_write_b32 v10, v1 offset:8
    )"));
    ASSERT_FALSE(shader.info.translation_failed);
    EvalInputs in;
    in.vgpr[0] = 0;
    in.vgpr[1] = 100;
    in.vgpr[2] = 0xABCD8765;
    in.vgpr[5] = 100; // compare: equal, so the store happens
    in.vgpr[6] = 200;
    in.vgpr[7] = 100; // compare: not equal any more
    in.vgpr[9] = 7;
    in.vgpr[10] = 0xFFFFFFFC; // ADDR + 8 wraps around to 4
    const EvalResult r = shader.Run(in);
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.vgpr[3], 0x8765u);
    EXPECT_EQ(r.vgpr[4], 100u);
    EXPECT_EQ(r.vgpr[8], 200u);
    EXPECT_EQ(LdsWord(r, 8), 207u);
    EXPECT_EQ(LdsWord(r, 16), 1u);
    EXPECT_EQ(LdsWord(r, 4), 100u);
}

TEST(DataShare, FragmentScratchRegisters) {
    REQUIRE_LLVM_MC();
    // In fragment shaders the data share is per-lane scratch: registers above the shader's.
    TranslatedShader shader{SwStage::Fragment, HwStage::Fragment};
    // The checks below find the stored words at and just past the 32 registers the shader owns.
    // Offset 256, written first, lands in v32 and offset 0 in v33.
    shader.runtime.allocated_vgprs = 32;
    shader.Translate(AssembleProgram(R"(
        ds_write_b32 v0, v1 offset:256
        ds_write_b32 v0, v2
        ds_read_b32 v3, v0 offset:256
        ds_read_b32 v4, v0
    )"));
    ASSERT_FALSE(shader.info.translation_failed);
    EvalInputs in;
    in.vgpr[1] = 11;
    in.vgpr[2] = 22;
    const EvalResult r = shader.Run(in);
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.vgpr[3], 11u);
    EXPECT_EQ(r.vgpr[4], 22u);
    EXPECT_EQ(r.vgpr[32], 11u);
    EXPECT_EQ(r.vgpr[33], 22u);
    // In this stage nothing reaches the evaluator's shared memory, so every byte stays 0.
    EXPECT_TRUE(std::all_of(r.lds.begin(), r.lds.end(), [](u8 b) { return b == 0; }));

    // Offsets 0 and 256 are accepted above, but 260 makes the translator abort with this message
    // rather than set translation_failed, hence the death test. The lambda builds its own shader
    // so the whole translation runs inside the death-test child.
    const auto misaligned = AssembleProgram("ds_write_b32 v0, v1 offset:260");
    const auto translate = [&] {
        TranslatedShader fs{SwStage::Fragment, HwStage::Fragment};
        fs.Translate(misaligned);
    };
    EXPECT_DEATH(translate(), "Unexpected shared memory offset alignment: 260");
}

// The lane a swizzle reads, as the translation computes it: each lane holds its own id, and the
// lane operations return the id of the lane read.
std::vector<u32> SwizzleMap(const std::vector<u32>& code) {
    // Translates once, then runs 64 times, one lane per run. Entry i of the result is what v1 held
    // after lane i's run. The hook captures its lane by value, since each iteration builds a new
    // one.
    TranslatedShader shader;
    shader.Translate(code);
    EXPECT_FALSE(shader.info.translation_failed);
    std::vector<u32> map;
    for (u32 lane = 0; lane < 64; ++lane) {
        EvalHooks hooks;
        hooks.lane_op = [lane](const IR::Inst& inst,
                               std::span<const EvalValue> args) -> std::optional<EvalValue> {
            switch (inst.GetOpcode()) {
            case IR::Opcode::Shuffle:
                return EvalValue::U32(args[1].w[0]);
            case IR::Opcode::ShuffleXor:
                return EvalValue::U32(lane ^ args[1].w[0]);
            case IR::Opcode::QuadBroadcast:
                // QuadBroadcast keeps the lane's quad base (lane & ~3) and picks the quad member
                // from the low two bits of its argument.
                return EvalValue::U32((lane & ~3u) | (args[1].w[0] & 3));
            default:
                return std::nullopt;
            }
        };
        EvalInputs in;
        in.lane_id = lane;
        in.vgpr[0] = lane;
        const EvalResult r = shader.Run(in, hooks);
        EXPECT_TRUE(r.Ok()) << r.error;
        map.push_back(r.vgpr[1]);
    }
    return map;
}

TEST(DataShare, SwizzleLaneMaps) {
    REQUIRE_LLVM_MC();
    struct Case {
        std::string pattern;
        std::function<u32(u32)> expected;
    };
    // Bit 5 of the lane is kept and the low five bits become ((lane & and) | or) ^ xor. For
    // BROADCAST,8,3, lane 45 keeps 32 and maps 13 to (13 & 0x18) | 3 = 11, so it reads lane 43.
    // For "01pip", lane 5 gives ((5 & 7) | 8) ^ 2 = 15.
    const auto bitmask = [](u32 and_mask, u32 or_mask, u32 xor_mask) {
        return [=](u32 lane) {
            return (lane & ~31u) | ((((lane & 31) & and_mask) | or_mask) ^ xor_mask);
        };
    };
    // With QUAD_PERM,1,0,3,1, lane 6 is position 2 in its quad, which selects 3, so it reads lane
    // 7. REVERSE,8 flips the low three bits.
    const std::vector<Case> cases = {
        {"swizzle(SWAP,1)", [](u32 lane) { return lane ^ 1; }},
        {"swizzle(SWAP,16)", [](u32 lane) { return lane ^ 16; }},
        {"swizzle(REVERSE,8)", [](u32 lane) { return lane ^ 7; }},
        {"swizzle(QUAD_PERM,2,2,2,2)", [](u32 lane) { return (lane & ~3u) | 2; }},
        {"swizzle(QUAD_PERM,3,2,1,0)", [](u32 lane) { return (lane & ~3u) | (3 - (lane & 3)); }},
        {"swizzle(QUAD_PERM,1,0,3,1)",
         [](u32 lane) {
             constexpr u32 sel[4] = {1, 0, 3, 1};
             return (lane & ~3u) | sel[lane & 3];
         }},
        {"swizzle(BROADCAST,8,3)", bitmask(0x18, 3, 0)},
        {"swizzle(BITMASK_PERM,\"01pip\")", bitmask(0x07, 0x08, 0x02)},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) {
        lines.push_back("ds_swizzle_b32 v1, v0 offset:" + c.pattern);
    }
    // All swizzle lines are assembled in one batch; the size check makes sure each case has its
    // own row before they are paired by index.
    const auto rows = AssembleRows(lines);
    ASSERT_EQ(rows.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].pattern);
        const std::vector<u32> map = SwizzleMap(rows[i]);
        for (u32 lane = 0; lane < 64; ++lane) {
            EXPECT_EQ(map[lane], cases[i].expected(lane)) << "lane " << lane;
        }
    }
    // The simple forms use the cheaper lane operations.
    TranslatedShader swap;
    // rows[0] is SWAP,1. Only the first block of its translated program is scanned for ShuffleXor.
    swap.Translate(rows[0]);
    bool has_xor = false;
    for (const IR::Inst& inst : *swap.program->blocks.front()) {
        has_xor |= inst.GetOpcode() == IR::Opcode::ShuffleXor;
    }
    EXPECT_TRUE(has_xor);
}

TEST(DataShare, AppendConsumeCounters) {
    REQUIRE_LLVM_MC();
    TranslatedShader shader;
    shader.Translate(AssembleProgram(R"(
        ds_append v1 offset:8
        ds_consume v2 offset:4
    )"));
    std::vector<std::pair<IR::Opcode, u32>> calls;
    EvalHooks hooks;
    // Logs each counter call with its first argument (the dword address) and returns 40 plus the
    // number of calls so far. So v1 must get 41 from the append and v2 42 from the consume, which
    // fixes both the call order and the register each result reaches.
    hooks.lane_op = [&](const IR::Inst& inst,
                        std::span<const EvalValue> args) -> std::optional<EvalValue> {
        if (inst.GetOpcode() == IR::Opcode::DataAppend ||
            inst.GetOpcode() == IR::Opcode::DataConsume) {
            calls.emplace_back(inst.GetOpcode(), args[0].w[0]);
            return EvalValue::U32(40 + static_cast<u32>(calls.size()));
        }
        return std::nullopt;
    };
    EvalInputs in;
    in.m0 = 0x00100000;
    const EvalResult r = shader.Run(in, hooks);
    ASSERT_TRUE(r.Ok()) << r.error;
    // M0 bits 16-31 plus the offset, in dwords: (0x10 + 8) / 4 and (0x10 + 4) / 4.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::pair{IR::Opcode::DataAppend, 6u}));
    EXPECT_EQ(calls[1], (std::pair{IR::Opcode::DataConsume, 5u}));
    EXPECT_EQ(r.vgpr[1], 41u);
    EXPECT_EQ(r.vgpr[2], 42u);
}

TEST(DataShare, UnhandledOpcodesFailTheShader) {
    REQUIRE_LLVM_MC();
    for (const char* line :
         {"ds_rsub_u32 v0, v1", "ds_write_b8 v0, v1", "ds_read_i8 v1, v0", "ds_min_f32 v0, v1",
          "ds_add_rtn_u64 v[2:3], v0, v[4:5]", "ds_ordered_count v1, v0 offset:8 gds"}) {
        // Each line is translated alone so one failing opcode can't hide another. stderr is
        // captured only to keep the unknown-opcode log out of the test output.
        SCOPED_TRACE(line);
        TranslatedShader shader;
        testing::internal::CaptureStderr();
        shader.Translate(AssembleProgram(line));
        (void)testing::internal::GetCapturedStderr();
        EXPECT_TRUE(shader.info.translation_failed);
    }
}

} // namespace
