// The whole recompiler end to end: GCN compute kernels assembled by llvm-mc are translated, run
// through the passes, emitted, validated and dispatched on lavapipe; their output must equal a
// lane-by-lane model of what the instructions do on the console (64-lane waves, EXEC masking,
// VCC, LDS).

#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "tests/gpu/quillon/shader_recompiler/gcn_kernel_rig.h"

namespace {

using namespace Shader;

using Kv8Test::BufferDescriptor;
using Kv8Test::GcnKernel;
using Kv8Test::kPrefix;

// Console wave width. Output indexes below are group * 64 + lane, and the kernels form them as s8
// << 6 plus v0.
constexpr u32 kWave = 64;

// Skips the test when the assembler is missing, because every kernel is assembled from text. The
// do/while makes the macro a single statement.
#define REQUIRE_TOOLS()                                                                            \
    do {                                                                                           \
        if (!Kv8Test::HaveLlvmMc()) {                                                              \
            GTEST_SKIP() << "llvm-mc-14 not installed";                                            \
        }                                                                                          \
    } while (0)

// Guest addresses of the output and input buffers; k.memory is keyed by them.
constexpr u64 kOut = 0x100000;
constexpr u64 kIn = 0x200000;

// ---- Scalar and vector ALU --------------------------------------------------------------------

TEST(Recompiler, ScalarAndVectorArithmetic) {
    REQUIRE_TOOLS();
    constexpr u32 kGroups = 4;
    GcnKernel k;
    k.BindBuffer(0, kOut, std::vector<u32>(kGroups * kWave * 2));
    // Kernel view: s4 = 0x9E3779B9, s5 = 13, s8 = group id, v0 = lane.
    k.user_data[4] = 0x9E3779B9u;
    k.user_data[5] = 13;
    ASSERT_TRUE(k.Build(R"(
        s_lshl_b32 s9, s8, 6
        v_add_i32 v1, vcc, s9, v0
        s_mul_i32 s10, s5, 3
        s_add_u32 s10, s10, 1
        v_mul_lo_u32 v2, v1, s10
        v_xor_b32 v2, s4, v2
        v_lshrrev_b32 v3, 3, v2
        v_bfe_u32 v4, v2, 5, 7
        v_add_i32 v3, vcc, v3, v4
        v_cvt_f32_u32 v5, v1
        v_mul_f32 v5, 0.5, v5
        v_mad_f32 v5, v5, v5, 1.0
        v_cvt_u32_f32 v5, v5
        v_lshlrev_b32 v6, 3, v1
        buffer_store_dword v3, v6, s[0:3], 0 offen
        buffer_store_dword v5, v6, s[0:3], 0 offen offset:4
    )"));
    ASSERT_TRUE(k.Run(kGroups));
    const auto& out = k.memory[kOut];
    for (u32 gid = 0; gid < kGroups * kWave; ++gid) {
        // s10 = 13 * 3 + 1 = 40, and v2 is the global id times 40, xored with s4.
        const u32 mul = 13 * 3 + 1;
        const u32 v2 = 0x9E3779B9u ^ (gid * mul);
        // v_bfe_u32 v2, 5, 7 takes seven bits from bit 5, which is (v2 >> 5) & 0x7F.
        const u32 v3 = (v2 >> 3) + ((v2 >> 5) & 0x7F);
        const f32 half = static_cast<f32>(gid) * 0.5f;
        // For example, gid 3 gives 1.5 * 1.5 + 1 = 3.25, which is truncated to 3.
        const u32 v5 = static_cast<u32>(half * half + 1.0f);
        ASSERT_EQ(out[gid * 2], v3) << gid;
        ASSERT_EQ(out[gid * 2 + 1], v5) << gid;
    }
}

// Bit sets on 64-bit scalar pairs: the module must validate (Vulkan has no 64-bit bit-field
// insert) and each bit land in the right half, the position taken modulo 64.
TEST(Recompiler, SixtyFourBitScalarBitSets) {
    REQUIRE_TOOLS();
    GcnKernel k;
    k.BindBuffer(0, kOut, std::vector<u32>(kWave * 4));
    // Bit positions 40, 70, 63 and 0. Position 70 wraps modulo 64 to bit 6.
    k.user_data[4] = 40;
    k.user_data[5] = 70;
    k.user_data[6] = 63;
    k.user_data[7] = 0;
    ASSERT_TRUE(k.Build(R"(
        s_mov_b32 s10, 0
        s_mov_b32 s11, 0
        s_bitset1_b64 s[10:11], s4
        s_bitset1_b64 s[10:11], s5
        s_mov_b32 s12, -1
        s_mov_b32 s13, -1
        s_bitset0_b64 s[12:13], s6
        s_bitset0_b64 s[12:13], s7
        v_lshlrev_b32 v6, 4, v0
        v_mov_b32 v1, s10
        v_mov_b32 v2, s11
        v_mov_b32 v3, s12
        v_mov_b32 v4, s13
        buffer_store_dword v1, v6, s[0:3], 0 offen
        buffer_store_dword v2, v6, s[0:3], 0 offen offset:4
        buffer_store_dword v3, v6, s[0:3], 0 offen offset:8
        buffer_store_dword v4, v6, s[0:3], 0 offen offset:12
    )"));
    ASSERT_TRUE(k.Run(1));
    const auto& out = k.memory[kOut];
    for (u32 lane = 0; lane < kWave; ++lane) {
        // Bit 6 gives the low word 0x40, and bit 40 is bit 8 of the high word, 0x100. Clearing bit
        // 0 of all ones gives 0xFFFFFFFE, and clearing bit 63 gives 0x7FFFFFFF. Each lane stores
        // four words, 16 bytes apart (v0 << 4).
        ASSERT_EQ(out[lane * 4 + 0], 0x40u) << lane;
        ASSERT_EQ(out[lane * 4 + 1], 0x100u) << lane;
        ASSERT_EQ(out[lane * 4 + 2], 0xFFFFFFFEu) << lane;
        ASSERT_EQ(out[lane * 4 + 3], 0x7FFFFFFFu) << lane;
    }
}

// ---- Branches, loops and EXEC masking --------------------------------------------------------

TEST(Recompiler, UniformLoopAndScalarBranches) {
    REQUIRE_TOOLS();
    GcnKernel k;
    k.BindBuffer(0, kOut, std::vector<u32>(kWave));
    // The loop compares after the increment, so the body runs while s10 goes from 1 to 6, which is
    // six times. Since s4 equals 6, the branch to skip is not taken and 1000 is added.
    k.user_data[4] = 6; // loop count
    ASSERT_TRUE(k.Build(R"(
        s_mov_b32 s10, 0
        v_mov_b32 v1, 1
    loop:
        v_mul_lo_u32 v1, v1, 3
        v_add_i32 v1, vcc, v0, v1
        s_add_u32 s10, s10, 1
        s_cmp_lt_u32 s10, s4
        s_cbranch_scc1 loop
        s_cmp_eq_u32 s4, 6
        s_cbranch_scc0 skip
        v_add_i32 v1, vcc, 1000, v1
    skip:
        v_lshlrev_b32 v2, 2, v0
        buffer_store_dword v1, v2, s[0:3], 0 offen
    )"));
    ASSERT_TRUE(k.Run(1));
    for (u32 lane = 0; lane < kWave; ++lane) {
        u32 v1 = 1;
        for (u32 i = 0; i < 6; ++i) {
            v1 = v1 * 3 + lane;
        }
        // For lane 0: 1, 3, 9, 27, 81, 243, 729, plus 1000 gives 1729.
        ASSERT_EQ(k.memory[kOut][lane], v1 + 1000) << lane;
    }
}

TEST(Recompiler, DivergentIfElseAndLoopUnderExec) {
    REQUIRE_TOOLS();
    GcnKernel k;
    k.BindBuffer(0, kOut, std::vector<u32>(kWave * 2));
    // v_cmp_gt_u32 40, v0 selects lanes below 40. s_and_saveexec keeps the old EXEC in s[12:13],
    // the xor switches to the other lanes, and the or restores all of them. In the loop each pass
    // drops lanes whose v3 reached 0 until EXEC is empty, and s[14:15] brings the full mask back.
    ASSERT_TRUE(k.Build(R"(
        v_mov_b32 v1, 0
        v_and_b32 v3, 7, v0
        ; if (lane < 40) v1 = lane * 5 else v1 = 77
        v_cmp_gt_u32 vcc, 40, v0
        s_and_saveexec_b64 s[12:13], vcc
        s_cbranch_execz else_part
        v_mul_lo_u32 v1, v0, 5
    else_part:
        s_xor_b64 exec, exec, s[12:13]
        s_cbranch_execz done_if
        v_mov_b32 v1, 77
    done_if:
        s_or_b64 exec, exec, s[12:13]
        ; per-lane loop: v2 = sum of 1..(lane & 7)
        v_mov_b32 v2, 0
        s_mov_b64 s[14:15], exec
    count:
        v_cmp_ne_u32 vcc, 0, v3
        s_and_b64 exec, exec, vcc
        s_cbranch_execz count_done
        v_add_i32 v2, vcc, v2, v3
        v_subrev_i32 v3, vcc, 1, v3
        s_branch count
    count_done:
        s_mov_b64 exec, s[14:15]
        v_lshlrev_b32 v4, 3, v0
        buffer_store_dword v1, v4, s[0:3], 0 offen
        buffer_store_dword v2, v4, s[0:3], 0 offen offset:4
    )"));
    ASSERT_TRUE(k.Run(1));
    for (u32 lane = 0; lane < kWave; ++lane) {
        const u32 v1 = lane < 40 ? lane * 5 : 77;
        const u32 n = lane & 7;
        ASSERT_EQ(k.memory[kOut][lane * 2], v1) << lane;
        // v2 sums n, n - 1, ..., 1. For example, lane 13 has n = 5 and stores 15.
        ASSERT_EQ(k.memory[kOut][lane * 2 + 1], n * (n + 1) / 2) << lane;
    }
}

// ---- Buffer loads and LDS --------------------------------------------------------------------

TEST(Recompiler, BufferLoadsAndStoresThroughDescriptorsInUserData) {
    REQUIRE_TOOLS();
    constexpr u32 kGroups = 2;
    GcnKernel k;
    std::vector<u32> input(kGroups * kWave);
    for (u32 i = 0; i < input.size(); ++i) {
        // Input word i is the float i * 0.25 - 3.
        input[i] = std::bit_cast<u32>(static_cast<f32>(i) * 0.25f - 3.0f);
    }
    k.BindBuffer(0, kOut, std::vector<u32>(kGroups * kWave));
    k.BindBuffer(4, kIn, input);
    // v3 = v2 ^ 4 is the byte offset of the neighbouring element i ^ 1.
    ASSERT_TRUE(k.Build(R"(
        s_lshl_b32 s9, s8, 6
        v_add_i32 v1, vcc, s9, v0
        v_lshlrev_b32 v2, 2, v1
        v_xor_b32 v3, 4, v2
        buffer_load_dword v4, v2, s[4:7], 0 offen
        buffer_load_dword v5, v3, s[4:7], 0 offen
        s_waitcnt vmcnt(0)
        v_mul_f32 v4, 2.0, v4
        v_add_f32 v4, v4, v5
        v_max_f32 v4, 0, v4
        buffer_store_dword v4, v2, s[0:3], 0 offen
    )"));
    ASSERT_TRUE(k.Run(kGroups));
    for (u32 i = 0; i < kGroups * kWave; ++i) {
        const f32 a = std::bit_cast<f32>(input[i]);
        const f32 b = std::bit_cast<f32>(input[i ^ 1]);
        // For example, i = 20 gives a = 2, b = 2.25 and stores 6.25, while i = 0 gives -8.75 and
        // is clamped to 0.
        const f32 expected = std::max(0.0f, 2.0f * a + b);
        ASSERT_EQ(std::bit_cast<f32>(k.memory[kOut][i]), expected) << i;
    }
}

/// Descriptors and constants read through nested tables: user data holds the address of a table
/// in (host) memory with the output descriptor and the address of a second table, whose words
/// the shader adds. The resource-table walker copies them into the flat buffer at translation
/// and again for the draw; changed table words show up in the next run.
TEST(Recompiler, DescriptorsAndConstantsThroughNestedTables) {
    REQUIRE_TOOLS();
    GcnKernel k;
    std::vector<u32> root(16), child(16);
    const auto out = BufferDescriptor(kOut, kWave * 4);
    std::copy(out.begin(), out.end(), root.begin());
    // Root words 0 to 3 hold the output descriptor and words 8 and 9 the child table's address.
    // These are the immediate offsets 0x0 and 0x8 loaded below.
    root[8] = static_cast<u32>(reinterpret_cast<u64>(child.data()));
    root[9] = static_cast<u32>(reinterpret_cast<u64>(child.data()) >> 32);
    child[2] = 1000;
    child[5] = 7;
    child[6] = 3; // an index into the child table
    // s[4:5] carries the root table's host address.
    k.user_data[4] = static_cast<u32>(reinterpret_cast<u64>(root.data()));
    k.user_data[5] = static_cast<u32>(reinterpret_cast<u64>(root.data()) >> 32);
    k.memory[kOut] = std::vector<u32>(kWave);
    // The immediate offsets 0x2, 0x5 and 0x6 read child words 2, 5 and 6 (1000, 7, 3). s20 = 3 <<
    // 2 = 12 is used as a byte offset and reads child word 3.
    ASSERT_TRUE(k.Build(R"(
        s_load_dwordx4 s[12:15], s[4:5], 0x0
        s_load_dwordx2 s[16:17], s[4:5], 0x8
        s_waitcnt lgkmcnt(0)
        s_load_dword s18, s[16:17], 0x2
        s_load_dword s19, s[16:17], 0x5
        s_load_dword s20, s[16:17], 0x6
        s_waitcnt lgkmcnt(0)
        s_lshl_b32 s20, s20, 2
        s_load_dword s21, s[16:17], s20
        s_waitcnt lgkmcnt(0)
        v_mov_b32 v1, s18
        v_add_i32 v1, vcc, s19, v1
        v_add_i32 v1, vcc, s21, v1
        v_add_i32 v1, vcc, v0, v1
        v_lshlrev_b32 v2, 2, v0
        buffer_store_dword v1, v2, s[12:15], 0 offen
    )"));
    // The shader reads through addresses it loads from user data, so translation must have set up
    // the table walker.
    ASSERT_NE(k.info->srt_info.walker, nullptr);
    ASSERT_TRUE(k.Run(1));
    // Set only after the first run, so that run saw child word 3 as zero: lane + 1000 + 7 + 0.
    child[3] = 20000;
    for (u32 lane = 0; lane < kWave; ++lane) {
        ASSERT_EQ(k.memory[kOut][lane], lane + 1007) << lane;
    }
    // The next draw's refresh copies the tables' current words.
    child[2] = 2000;
    // The refresh copies both changes: 2000 + 7 + 20000 + lane.
    k.info->RefreshFlatBuf();
    ASSERT_TRUE(k.Run(1));
    for (u32 lane = 0; lane < kWave; ++lane) {
        ASSERT_EQ(k.memory[kOut][lane], lane + 2007 + 20000) << lane;
    }
}

TEST(Recompiler, LdsExchangeAcrossTheWorkgroupWithBarriers) {
    REQUIRE_TOOLS();
    constexpr u32 kGroups = 2;
    GcnKernel k;
    // One word of LDS per lane of the wave.
    k.runtime.hw.cs_info.shared_memory_size = kWave * 4;
    k.BindBuffer(0, kOut, std::vector<u32>(kGroups * kWave));
    // Each lane writes lane * lane + group at lane * 4 and reads the word of lane 63 - lane. The
    // barrier orders each write before another lane's read.
    ASSERT_TRUE(k.Build(R"(
        s_mov_b32 m0, -1
        v_lshlrev_b32 v1, 2, v0
        v_mul_lo_u32 v2, v0, v0
        v_add_i32 v2, vcc, s8, v2
        ds_write_b32 v1, v2
        s_waitcnt lgkmcnt(0)
        s_barrier
        v_sub_i32 v3, vcc, 63, v0
        v_lshlrev_b32 v3, 2, v3
        ds_read_b32 v4, v3
        s_waitcnt lgkmcnt(0)
        s_lshl_b32 s9, s8, 6
        v_add_i32 v5, vcc, s9, v0
        v_lshlrev_b32 v5, 2, v5
        buffer_store_dword v4, v5, s[0:3], 0 offen
    )"));
    ASSERT_TRUE(k.Run(kGroups));
    for (u32 group = 0; group < kGroups; ++group) {
        for (u32 lane = 0; lane < kWave; ++lane) {
            const u32 other = 63 - lane;
            // For example, group 1, lane 0 reads lane 63's word: 63 * 63 + 1 = 3970.
            ASSERT_EQ(k.memory[kOut][group * kWave + lane], other * other + group)
                << group << " " << lane;
        }
    }
}

} // namespace

namespace {

// ---- Wave operations on a host subgroup of 8 -------------------------------------------------

TEST(Recompiler, WaveMasksLaneReadsAndCountsOnNarrowSubgroups) {
    REQUIRE_TOOLS();
    constexpr u32 kGroups = 2;
    GcnKernel k;
    // Eight words per invocation (v6 << 5 is 32 bytes); seven are stored.
    k.BindBuffer(0, kOut, std::vector<u32>(kGroups * kWave * 8));
    // s[20:21] holds lanes below 45. The mbcnt pair counts the lanes below each lane in an
    // all-ones mask, which is the lane index. vcc_hi is copied to s28 before the v_add_i32 that
    // writes vcc overwrites it.
    ASSERT_TRUE(k.Build(R"(
        v_cmp_gt_u32_e64 s[20:21], 45, v0
        s_bcnt1_i32_b64 s22, s[20:21]
        v_mbcnt_lo_u32_b32_e64 v5, -1, 0
        v_mbcnt_hi_u32_b32_e64 v5, -1, v5
        v_mul_lo_u32 v1, v0, 7
        v_add_i32 v1, vcc, s8, v1
        v_readfirstlane_b32 s23, v1
        v_readlane_b32 s24, v1, 37
        v_and_b32 v7, 1, v0
        v_cmp_eq_u32 vcc, 1, v7
        s_ff1_i32_b64 s25, vcc
        s_and_b64 s[26:27], vcc, s[20:21]
        s_bcnt1_i32_b64 s26, s[26:27]
        s_mov_b32 s28, vcc_hi
        s_lshl_b32 s9, s8, 6
        v_add_i32 v6, vcc, s9, v0
        v_lshlrev_b32 v6, 5, v6
        buffer_store_dword v5, v6, s[0:3], 0 offen
        v_mov_b32 v2, s22
        buffer_store_dword v2, v6, s[0:3], 0 offen offset:4
        v_mov_b32 v2, s23
        buffer_store_dword v2, v6, s[0:3], 0 offen offset:8
        v_mov_b32 v2, s24
        buffer_store_dword v2, v6, s[0:3], 0 offen offset:12
        v_mov_b32 v2, s25
        buffer_store_dword v2, v6, s[0:3], 0 offen offset:16
        v_mov_b32 v2, s26
        buffer_store_dword v2, v6, s[0:3], 0 offen offset:20
        v_mov_b32 v2, s28
        buffer_store_dword v2, v6, s[0:3], 0 offen offset:24
    )"));
    ASSERT_TRUE(k.Run(kGroups));
    for (u32 group = 0; group < kGroups; ++group) {
        for (u32 lane = 0; lane < kWave; ++lane) {
            const u32* row = &k.memory[kOut][(group * kWave + lane) * 8];
            ASSERT_EQ(row[0], lane);
            ASSERT_EQ(row[1], 45u);
            ASSERT_EQ(row[2], group);          // lane 0's 7 * 0 + group
            ASSERT_EQ(row[3], 7 * 37 + group); // lane 37
            ASSERT_EQ(row[4], 1u);             // first odd lane
            // Odd lanes from 1 to 43 make 22 lanes.
            ASSERT_EQ(row[5], 22u);            // odd lanes below 45
            // Odd lanes 33 to 63 set the odd bits of the high word.
            ASSERT_EQ(row[6], 0xAAAAAAAAu);    // odd lanes 32 to 63
        }
    }
}

// ---- Formatted buffer accesses ---------------------------------------------------------------

u16 HalfBits(f32 value) {
    // The console's half-precision bits for a float; used to model the 16-bit float output.
    return std::bit_cast<u16>(static_cast<_Float16>(value));
}

TEST(Recompiler, FormattedLoadsAndStoresConvertThroughTheDescriptorFormats) {
    REQUIRE_TOOLS();
    GcnKernel k;
    std::vector<u32> input(kWave);
    for (u32 i = 0; i < kWave; ++i) {
        input[i] = (i * 0x01030507u) ^ 0x80FF40C0u;
    }
    k.BindBuffer(0, kOut, std::vector<u32>(kWave * 2));
    k.BindBuffer(4, kIn, input);
    // Input: 8_8_8_8 unorm, stride 4. Output: 16_16_16_16 float, stride 8.
    k.user_data[5] |= 4u << 16;
    k.user_data[7] = (k.user_data[7] & 0xFFFu) | (0u << 12) | (10u << 15);
    k.user_data[1] |= 8u << 16;
    k.user_data[3] = (k.user_data[3] & 0xFFFu) | (7u << 12) | (12u << 15);
    // idxen makes v0 an element index, so lane i reads element i at i * 4 bytes and writes it at i
    // * 8.
    ASSERT_TRUE(k.Build(R"(
        buffer_load_format_xyzw v[1:4], v0, s[4:7], 0 idxen
        s_waitcnt vmcnt(0)
        buffer_store_format_xyzw v[1:4], v0, s[0:3], 0 idxen
    )"));
    ASSERT_TRUE(k.Run(1));
    for (u32 i = 0; i < kWave; ++i) {
        u16 halves[4];
        for (u32 c = 0; c < 4; ++c) {
            const u32 byte = (input[i] >> (8 * c)) & 0xFF;
            // Each unorm byte becomes byte / 255, so 0xFF gives half 1.0. Two halves are packed
            // per output word.
            halves[c] = HalfBits(static_cast<f32>(byte) / 255.0f);
        }
        ASSERT_EQ(k.memory[kOut][i * 2], u32{halves[0]} | (u32{halves[1]} << 16)) << i;
        ASSERT_EQ(k.memory[kOut][i * 2 + 1], u32{halves[2]} | (u32{halves[3]} << 16)) << i;
    }
}

} // namespace

namespace {

// ---- Translation driver ----------------------------------------------------------------------

TEST(Recompiler, VectorSkipOnSccSkipsTheFollowingVectorInstructions) {
    REQUIRE_TOOLS();
    // Run with the skip taken (s4 = 1) and not taken (s4 = 0).
    for (const u32 skip : {1u, 0u}) {
        SCOPED_TRACE(skip);
        GcnKernel k;
        k.BindBuffer(0, kOut, std::vector<u32>(kWave));
        k.user_data[4] = skip;
        ASSERT_TRUE(k.Build(R"(
            v_mov_b32 v1, 5
            s_cmp_eq_u32 s4, 1
            s_setvskip scc, 0
            v_add_i32 v1, vcc, 10, v1
            v_add_i32 v1, vcc, 20, v1
            v_mad_u32_u24 v1, v1, 2, 0
            s_nop 0
            v_lshlrev_b32 v2, 2, v0
            buffer_store_dword v1, v2, s[0:3], 0 offen
        )"));
        // The skip became a branch over the three vector instructions (16 bytes, 4 words).
        ASSERT_GE(k.instructions.size(), 4u);
        // The branch offset counts the skipped bytes: two v_add_i32 with inline constants at 4
        // bytes each and the three-operand v_mad_u32_u24 at 8 bytes.
        EXPECT_EQ(k.instructions[3].opcode, Gcn::Opcode::S_CBRANCH_SCC1);
        EXPECT_EQ(k.instructions[3].Simm16(), 4u);
        ASSERT_TRUE(k.Run(1));
        for (u32 lane = 0; lane < kWave; ++lane) {
            // Without the skip: (5 + 10 + 20) * 2 = 70.
            ASSERT_EQ(k.memory[kOut][lane], skip ? 5u : 70u) << lane;
        }
    }
}

TEST(RecompilerDeathTest, AnInstructionWithoutTranslationStopsTheProcess) {
    REQUIRE_TOOLS();
    const auto code =
        Kv8Test::AssembleProgramText(std::string{kPrefix} + "ds_rsub_u32 v0, v1\ns_endpgm");
    ASSERT_TRUE(code.has_value());
    // Runs in the death test's child process; ds_rsub_u32 is expected to have no translation, so
    // translating stops the child with code 23.
    const auto translate = [&code] {
        Pools pools;
        Info info{HwStage::Compute, SwStage::Compute, 1, {}, 0};
        RuntimeInfo runtime{SwStage::Compute, HwStage::Compute};
        const Profile profile = Kv8Test::LavapipeProfile();
        (void)TranslateProgram(*code, pools, info, runtime, profile);
    };
    EXPECT_EXIT(translate(), testing::ExitedWithCode(23), "Shader translation has failed");
}

// ---- Exports ---------------------------------------------------------------------------------

/// One export in a shader of one hardware stage.
struct ExportCase {
    // Assembly text of one export instruction; s_endpgm is appended by AssembleExport.
    const char* source;
    SwStage sw;
    HwStage hw;
};

/// Translates and emits the case's shader; a refusal of the translation stops the process.
std::vector<u32> TranslateExport(const ExportCase& c, const std::vector<u32>& code) {
    Pools pools;
    Info info{c.hw, c.sw, 0xE4, {}, 0};
    RuntimeInfo runtime{c.sw, c.hw};
    // The exports read v1 to v4.
    runtime.allocated_vgprs = 8;
    if (c.hw == HwStage::Compute) {
        // A compute stage gets a workgroup of one console wave.
        runtime.hw.cs_info.workgroup_size = {64, 1, 1};
    }
    // Render target 0 takes 32_ABGR floats, depth 32_R.
    runtime.hw.fs_info.z_export_format = 1;
    runtime.hw.fs_info.export_flags = 1;
    runtime.hw.fs_info.color_buffers[0].format = 10 | (9u << 13);
    runtime.hw.fs_info.color_buffers[0].swizzle = {
        AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green, AmdGpu::CompSwizzle::Blue,
        AmdGpu::CompSwizzle::Alpha};
    const Profile profile = Kv8Test::LavapipeProfile();
    const IR::Program program = TranslateProgram(code, pools, info, runtime, profile);
    Backend::Bindings bindings{};
    // Bindings start empty and are filled during emission; the returned words are the SPIR-V
    // module.
    return Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
}

std::vector<u32> AssembleExport(const ExportCase& c) {
    const auto code = Kv8Test::AssembleProgramText(std::string{kPrefix} + c.source + "\ns_endpgm");
    // A failed assembly is recorded and gives empty code, so the loop moves on to the next case.
    EXPECT_TRUE(code.has_value()) << c.source;
    return code.value_or(std::vector<u32>{});
}

TEST(Recompiler, ExportsOfTheirOwnStageGiveValidModules) {
    REQUIRE_TOOLS();
    const ExportCase cases[] = {
        {"exp pos0 v1, v2, v3, v4 done", SwStage::Vertex, HwStage::Vertex},
        {"exp param3 v1, v2, off, off", SwStage::Vertex, HwStage::Vertex},
        {"exp mrt0 v1, v2, v3, v4 done vm", SwStage::Fragment, HwStage::Fragment},
        {"exp mrtz v1, off, off, off done", SwStage::Fragment, HwStage::Fragment},
    };
    for (const ExportCase& c : cases) {
        SCOPED_TRACE(c.source);
        const std::vector<u32> spirv = TranslateExport(c, AssembleExport(c));
        ASSERT_FALSE(spirv.empty());
        // ValidationFailure gives an empty string for a module that validates.
        EXPECT_EQ(Kv8Test::ValidationFailure(spirv), "");
    }
}

TEST(RecompilerDeathTest, AnExportItsStageLacksStopsTheTranslation) {
    REQUIRE_TOOLS();
    // The first is the fuzzer's find: a compute kernel's position export once gave a module
    // whose stores went through the null id (compute shaders have no position).
    const ExportCase cases[] = {
        {"exp pos0 v1, v2, v3, v4 done", SwStage::Compute, HwStage::Compute},
        {"exp param0 v1, v2, v3, v4", SwStage::Compute, HwStage::Compute},
        {"exp mrt0 v1, v2, v3, v4 done", SwStage::Compute, HwStage::Compute},
        {"exp pos0 v1, v2, v3, v4 done", SwStage::Fragment, HwStage::Fragment},
        {"exp param1 v1, v2, v3, v4", SwStage::Fragment, HwStage::Fragment},
        {"exp mrt0 v1, v2, v3, v4 done", SwStage::Vertex, HwStage::Vertex},
        {"exp mrtz v1, off, off, off done", SwStage::Vertex, HwStage::Vertex},
        {"exp pos0 v1, v2, v3, v4 done", SwStage::Vertex, HwStage::Export},
        {"exp param0 v1, v2, v3, v4", SwStage::Vertex, HwStage::Local},
    };
    for (const ExportCase& c : cases) {
        SCOPED_TRACE(c.source);
        const std::vector<u32> code = AssembleExport(c);
        // Each target here has no output in the stage it is translated for, and the message names
        // the target number and the stage.
        EXPECT_EXIT((void)TranslateExport(c, code), testing::ExitedWithCode(23),
                    "Export to target [0-9]+ in a [a-z]+ shader, which has no such output");
    }
    // Reserved targets (10, 11, 16 to 31) in no stage.
    std::vector<u32> reserved = AssembleExport({"exp pos0 v1, v2, v3, v4 done", {}, {}});
    ASSERT_GE(reserved.size(), 3u);
    for (const u32 target : {10u, 11u, 16u, 31u}) {
        // The export target sits in bits 4 to 9 of word 2. For example, target 31 is written as 31
        // << 4 = 0x1F0 after the field is cleared.
        reserved[2] = (reserved[2] & ~(0x3Fu << 4)) | (target << 4);
        const ExportCase c{"reserved", SwStage::Vertex, HwStage::Vertex};
        EXPECT_EXIT((void)TranslateExport(c, reserved), testing::ExitedWithCode(23),
                    "Export to target " + std::to_string(target) + " in a vs shader");
    }
}

} // namespace

namespace {

/// What a formatted load of one element gives on the console, per component (raw words).
struct FormatCase {
    // Label used in the trace output.
    const char* name;
    u32 data_format;
    u32 number_format;
    u32 stride;
    // Models the console's four result words from the element's bytes at its stride.
    std::function<std::array<u32, 4>(const u8* element)> decode;
    /// Destination selectors (x, y, z, w); formats with fewer components select constants.
    u32 dst_sel = 4 | (5 << 3) | (6 << 6) | (7 << 9);
};

/// Selectors x, y, zero, one.
constexpr u32 kSelXY01 = 4 | (5 << 3) | (0 << 6) | (1 << 9);
/// Selectors x, zero, zero, zero.
constexpr u32 kSelX000 = 4;

u32 FloatWord(f32 value) {
    return std::bit_cast<u32>(value);
}

TEST(Recompiler, FormattedLoadsOfEveryComponentLayout) {
    REQUIRE_TOOLS();
    // Little-endian 16-bit field i of an element.
    const auto u16_at = [](const u8* p, u32 i) { return u32{p[2 * i]} | (u32{p[2 * i + 1]} << 8); };
    const auto u32_at = [](const u8* p, u32 i) {
        u32 v;
        std::memcpy(&v, p + 4 * i, 4);
        return v;
    };
    const FormatCase cases[]{
        {"16_16 unorm", 5, 0, 4,
         [&](const u8* p) {
             return std::array<u32, 4>{FloatWord(u16_at(p, 0) / 65535.0f),
                                       FloatWord(u16_at(p, 1) / 65535.0f), 0, FloatWord(1.0f)};
         },
         kSelXY01},
        {"8_8 snorm", 3, 1, 2,
         [](const u8* p) {
             const auto snorm = [](u8 b) {
                 // s8 -128 gives -128 / 127, about -1.008, which is clamped to -1.
                 return FloatWord(std::max(static_cast<f32>(static_cast<s8>(b)) / 127.0f, -1.0f));
             };
             return std::array<u32, 4>{snorm(p[0]), snorm(p[1]), 0, FloatWord(1.0f)};
         },
         kSelXY01},
        {"16_16_16_16 sint", 12, 5, 8,
         [&](const u8* p) {
             std::array<u32, 4> r{};
             for (u32 c = 0; c < 4; ++c) {
                 r[c] = static_cast<u32>(static_cast<s32>(static_cast<s16>(u16_at(p, c))));
             }
             return r;
         }},
        {"2_10_10_10 unorm", 9, 0, 4,
         [&](const u8* p) {
             const u32 v = u32_at(p, 0);
             return std::array<u32, 4>{
                 FloatWord((v & 0x3FF) / 1023.0f), FloatWord(((v >> 10) & 0x3FF) / 1023.0f),
                 FloatWord(((v >> 20) & 0x3FF) / 1023.0f), FloatWord((v >> 30) / 3.0f)};
         }},
        {"32_32 float", 11, 7, 8,
         [&](const u8* p) {
             return std::array<u32, 4>{u32_at(p, 0), u32_at(p, 1), 0, FloatWord(1.0f)};
         },
         kSelXY01},
        {"8 uint", 1, 4, 1,
         [](const u8* p) {
             // One component; the selectors turn y, z and w into zeros.
             return std::array<u32, 4>{p[0], 0, 0, 0};
         },
         kSelX000},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        GcnKernel k;
        std::vector<u32> input(kWave * 2);
        for (u32 i = 0; i < input.size(); ++i) {
            // Two words per lane, so the widest stride, 8 bytes for 64 elements, stays inside the
            // 128 input words.
            input[i] = (i * 0x9E3779B9u) ^ (i << 7);
        }
        k.BindBuffer(0, kOut, std::vector<u32>(kWave * 4));
        k.BindBuffer(4, kIn, input);
        // Stride at bit 16 of word 5; the selectors, number format and data format replace word 7.
        k.user_data[5] |= c.stride << 16;
        k.user_data[7] = c.dst_sel | (c.number_format << 12) | (c.data_format << 15);
        ASSERT_TRUE(k.Build(R"(
            buffer_load_format_xyzw v[1:4], v0, s[4:7], 0 idxen
            s_waitcnt vmcnt(0)
            v_lshlrev_b32 v5, 4, v0
            buffer_store_dwordx4 v[1:4], v5, s[0:3], 0 offen
        )"));
        ASSERT_TRUE(k.Run(1));
        const u8* bytes = reinterpret_cast<const u8*>(input.data());
        for (u32 i = 0; i < kWave; ++i) {
            const auto expected = c.decode(bytes + i * c.stride);
            for (u32 comp = 0; comp < 4; ++comp) {
                const u32 got = k.memory[kOut][i * 4 + comp];
                // Exact words are compared first; only a mismatch falls back to a float tolerance.
                if (got != expected[comp]) {
                    // Unorm and snorm divisions may differ in the last place.
                    ASSERT_NEAR(std::bit_cast<f32>(got), std::bit_cast<f32>(expected[comp]), 1e-6)
                        << "element " << i << " component " << comp;
                }
            }
        }
    }
}

// ---- Images at a level --------------------------------------------------------------------

/// A 16 x 16 R32 uint 2D image with five levels (linear), as T# words.
std::array<u32, 8> MipChainDescriptor() {
    const u32 dst_sel = 4 | (5 << 3) | (6 << 6) | (7 << 9);
    return {0x1000u,
            (4u << 20) | (4u << 26), // Format32, Uint
            15u | (15u << 14),
            dst_sel | (4u << 16) | (8u << 20) | (9u << 28), // last level 4, linear, Color2D
            15u << 13,
            0,
            0,
            0};
}

/// The bindings of the image for the kernel's image records, as the host makes them: records
/// that choose a level at run time get one view per level, written ones are storage images.
std::vector<Kv8Test::LvpCompute::Image> MipChainBindings(const Info& info, u32 size, u32 levels) {
    // One binding per image record. Every record after the first aliases binding 0 (same_as), so
    // all records see one image.
    std::vector<Kv8Test::LvpCompute::Image> images;
    for (const ImageResource& record : info.images) {
        EXPECT_NE(record.mip_mode, 2) << "the level is chosen at run time";
        Kv8Test::LvpCompute::Image image;
        image.format = VK_FORMAT_R32_UINT;
        image.width = image.height = size;
        image.levels = levels;
        // Records written by stores or atomics are bound as storage images.
        image.storage = record.is_written || record.is_atomic;
        // Mode 1 records get one view per level.
        image.per_level = record.mip_mode == 1;
        image.same_as = images.empty() ? -1 : 0;
        images.push_back(std::move(image));
    }
    return images;
}

constexpr u32 kChainSize = 16;
constexpr u32 kChainLevels = 5;

/// Level m of the chain starts at this texel offset.
std::array<u32, kChainLevels + 1> ChainStarts() {
    // Texel offsets 0, 256, 320, 336, 340 and 341: each level has a quarter of the texels of the
    // one above it.
    std::array<u32, kChainLevels + 1> start{};
    for (u32 m = 0; m < kChainLevels; ++m) {
        start[m + 1] = start[m] + (kChainSize >> m) * (kChainSize >> m);
    }
    return start;
}

std::vector<u32> ChainTexels(u32 seed) {
    std::vector<u32> texels(ChainStarts()[kChainLevels]);
    for (u32 i = 0; i < texels.size(); ++i) {
        // The shift keeps each texel below 2^12, so a level-4 sum of 256 base texels stays below
        // 2^20.
        texels[i] = ((i + seed) * 2654435761u) >> 20;
    }
    return texels;
}

/// Each dispatch builds level N of the chain from level N-1: texel (x, y) of level N gets the sum
/// of the 2 x 2 texels below it, read with image_load_mip and written with image_store_mip.
/// Without load and store at a level on the device (lavapipe), the writes go through one view
/// per level, and so must the reads.
TEST(Recompiler, ImageReadAndStoreAtLevelsReduceAMipChain) {
    REQUIRE_TOOLS();
    // Twelve user SGPRs precede the group id.
    GcnKernel k{12}; // s[0:7] T#, s8 level, s9 mask, s10 shift, s11 texels; s12 group id
    const auto words = MipChainDescriptor();
    std::copy(words.begin(), words.end(), k.user_data.begin());
    ASSERT_TRUE(k.Build(R"(
        v_cmp_gt_u32 vcc, s11, v0
        s_and_saveexec_b64 s[14:15], vcc
        v_and_b32 v1, s9, v0
        v_lshrrev_b32 v2, s10, v0
        v_and_b32 v2, s9, v2
        v_lshlrev_b32 v3, 1, v1
        v_lshlrev_b32 v4, 1, v2
        s_sub_u32 s13, s8, 1
        v_mov_b32 v5, s13
        image_load_mip v10, v[3:5], s[0:7] dmask:0x1 unorm
        v_add_i32 v3, vcc, 1, v3
        image_load_mip v11, v[3:5], s[0:7] dmask:0x1 unorm
        v_add_i32 v4, vcc, 1, v4
        image_load_mip v12, v[3:5], s[0:7] dmask:0x1 unorm
        v_add_i32 v3, vcc, -1, v3
        image_load_mip v13, v[3:5], s[0:7] dmask:0x1 unorm
        s_waitcnt vmcnt(0)
        v_add_i32 v10, vcc, v10, v11
        v_add_i32 v10, vcc, v10, v12
        v_add_i32 v10, vcc, v10, v13
        v_mov_b32 v6, v1
        v_mov_b32 v7, v2
        v_mov_b32 v8, s8
        image_store_mip v10, v[6:8], s[0:7] dmask:0x1 unorm glc
    )"));
    auto images = MipChainBindings(*k.info, kChainSize, kChainLevels);
    ASSERT_FALSE(images.empty());
    const auto start = ChainStarts();
    std::vector<u32> texels = ChainTexels(0);
    std::vector<u32> expected = texels;
    for (u32 level = 1; level < kChainLevels; ++level) {
        const u32 w = kChainSize >> level;
        k.user_data[8] = level;
        // Lane l maps to x = l & mask and y = (l >> shift) & mask. Lanes at or above w * w are
        // turned off by the first compare. For example, level 1 has w = 8 (mask 7, shift 3, 64
        // texels), and level 4 uses one lane.
        k.user_data[9] = w - 1;
        k.user_data[10] = static_cast<u32>(std::countr_zero(w));
        k.user_data[11] = w * w;
        // The image is uploaded from texels before each run and copied back after it, so level N
        // reads what the previous run wrote into level N - 1.
        images[0].data.assign(reinterpret_cast<const u8*>(texels.data()),
                              reinterpret_cast<const u8*>(texels.data() + texels.size()));
        ASSERT_TRUE(k.Run(1, images)) << "level " << level;
        std::memcpy(texels.data(), images[0].data.data(), texels.size() * 4);
        const u32 below = kChainSize >> (level - 1);
        const auto at = [&](u32 x, u32 y) { return expected[start[level - 1] + y * below + x]; };
        for (u32 y = 0; y < w; ++y) {
            for (u32 x = 0; x < w; ++x) {
                // Expected values are built from the expected chain, not from the device's output,
                // so an early error does not propagate unnoticed.
                expected[start[level] + y * w + x] = at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) +
                                                     at(2 * x, 2 * y + 1) +
                                                     at(2 * x + 1, 2 * y + 1);
            }
        }
    }
    for (u32 level = 0; level < kChainLevels; ++level) {
        for (u32 i = start[level]; i < start[level + 1]; ++i) {
            ASSERT_EQ(texels[i], expected[i]) << "level " << level << " texel " << i - start[level];
        }
    }
}

/// A read at a level of an image the shader writes without naming a level (its base level):
/// level 0 becomes level L (from user data) enlarged, each texel of L covering 2^L x 2^L.
TEST(Recompiler, ImageReadAtALevelOfAnImageWrittenAtItsBase) {
    REQUIRE_TOOLS();
    GcnKernel k{9}; // s[0:7] T#, s8 level; s9 group id
    const auto words = MipChainDescriptor();
    std::copy(words.begin(), words.end(), k.user_data.begin());
    // The global id gives x = id & 15 and y = id >> 4. Level L is read at (x >> L, y >> L) and
    // stored at (x, y) of the base level.
    ASSERT_TRUE(k.Build(R"(
        s_lshl_b32 s10, s9, 6
        v_add_i32 v1, vcc, s10, v0
        v_and_b32 v2, 15, v1
        v_lshrrev_b32 v3, 4, v1
        v_lshrrev_b32 v4, s8, v2
        v_lshrrev_b32 v5, s8, v3
        v_mov_b32 v6, s8
        image_load_mip v10, v[4:6], s[0:7] dmask:0x1 unorm
        s_waitcnt vmcnt(0)
        image_store v10, v[2:3], s[0:7] dmask:0x1 unorm glc
    )"));
    auto images = MipChainBindings(*k.info, kChainSize, kChainLevels);
    ASSERT_FALSE(images.empty());
    const auto start = ChainStarts();
    for (u32 level : {1u, 3u}) {
        // Different seeds give the two levels different data.
        std::vector<u32> texels = ChainTexels(level);
        std::vector<u32> expected = texels;
        const u32 w = kChainSize >> level;
        for (u32 y = 0; y < kChainSize; ++y) {
            for (u32 x = 0; x < kChainSize; ++x) {
                // For example, L = 1, x = 5, y = 3 reads texel 256 + 1 * 8 + 2 = 266.
                expected[y * kChainSize + x] =
                    texels[start[level] + (y >> level) * w + (x >> level)];
            }
        }
        k.user_data[8] = level;
        images[0].data.assign(reinterpret_cast<const u8*>(texels.data()),
                              reinterpret_cast<const u8*>(texels.data() + texels.size()));
        // 256 texels over 64-lane groups is four groups.
        ASSERT_TRUE(k.Run(kChainSize * kChainSize / kWave, images)) << "level " << level;
        std::memcpy(texels.data(), images[0].data.data(), texels.size() * 4);
        for (u32 i = 0; i < texels.size(); ++i) {
            ASSERT_EQ(texels[i], expected[i]) << "level " << level << " texel " << i;
        }
    }
}

// ---- Image atomics ----------------------------------------------------------------------------

TEST(Recompiler, ImageAtomicsNeedOneThirtyTwoBitTexelOfTheirKind) {
    REQUIRE_TOOLS();
    struct Case {
        const char* op;
        u32 data_format;
        u32 number_format;
        bool float_atomics; // the device's float image atomics
        bool takes;
    };
    const Case cases[] = {
        {"image_atomic_xor", 4, 4, true, true},   // 32 uint
        {"image_atomic_smax", 4, 5, true, true},  // 32 sint
        {"image_atomic_add", 4, 0, true, true},   // 32 unorm, stored as uint
        {"image_atomic_fmin", 4, 7, true, true},  // 32 float
        {"image_atomic_fmax", 4, 4, false, true}, // on the raw bits of uint texels
        // The fuzzer's find: an xor on 8_8_8_8 unorm texels gave a module whose texel pointer
        // did not match the image's texel type.
        {"image_atomic_xor", 10, 0, true, false},
        {"image_atomic_add", 4, 7, true, false},   // integer atomic on float texels
        {"image_atomic_or", 2, 4, true, false},    // 16-bit texels
        {"image_atomic_swap", 4, 1, true, false},  // 32 snorm
        {"image_atomic_fmax", 4, 4, true, false},  // float atomic on uint texels
        {"image_atomic_fmin", 4, 7, false, false}, // float texels without float atomics
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << " data format " << c.data_format
                                        << " number format " << c.number_format);
        GcnKernel k{8}; // s[0:7] T#
        auto words = MipChainDescriptor();
        words[1] = (c.data_format << 20) | (c.number_format << 26);
        // Clears the last-level field so that the image has a single level.
        words[3] &= ~(0xFu << 16); // one level
        std::copy(words.begin(), words.end(), k.user_data.begin());
        // Turns the device's float image min/max atomics on or off for the case.
        k.profile.has_image_float_minmax = c.float_atomics;
        const std::string source = std::string{R"(
            v_and_b32 v6, 15, v0
            v_lshrrev_b32 v7, 4, v0
            v_mov_b32 v2, 1
        )"} + c.op + " v2, v[6:7], s[0:7] dmask:0x1 unorm glc";
        // A refused case must throw ShaderRefused with this message; any build that returns
        // instead, even with false, counts as translated.
        if (c.takes) {
            EXPECT_TRUE(k.Build(source));
        } else {
            try {
                (void)k.Build(source);
                ADD_FAILURE() << "translated";
            } catch (const Optimization::ShaderRefused& e) {
                EXPECT_NE(std::string_view{e.what()}.find("no atomic on images of data format"),
                          std::string_view::npos)
                    << e.what();
            }
        }
    }
}

} // namespace
