// Translation of a 2,000-instruction shader into IR (decode, control-flow graph, every block
// through the translator, prologue) against decode and control-flow graph alone.

#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/pools.h"

using namespace Shader;
using namespace Shader::Gcn;

namespace {

// One stretch of typical compute code (words as llvm-mc encodes them for Sea Islands); the
// conditional branch over one instruction splits it into three blocks.
const std::vector<u32> kBlock = {
    0xC0820310,             // s_load_dwordx4 s[4:7], s[2:3], 0x10
    0xC2460504,             // s_buffer_load_dwordx2 s[12:13], s[4:7], 0x4
    0xBF8C007F,             // s_waitcnt lgkmcnt(0)
    0x80080D0C,             // s_add_u32 s8, s12, s13
    0x8F098208,             // s_lshl_b32 s9, s8, 2
    0x878A6A7E,             // s_and_b64 s[10:11], exec, vcc
    0x7E0202FF, 0x40400000, // v_mov_b32 v1, 0x40400000
    0x10040302,             // v_mul_f32 v2, v2, v1
    0x06060503,             // v_add_f32 v3, v3, v2
    0xD2960001, 0x03CE0302, // v_fma_f32 v1, v2, v1, -1.0
    0x4A080608,             // v_add_i32 v4, vcc, s8, v3
    0x7C080501,             // v_cmp_gt_f32 vcc, v1, v2
    0x000A0501,             // v_cndmask_b32 v5, v1, v2, vcc
    0x7E0C0D04,             // v_cvt_f32_u32 v6, v4
    0xD2820007, 0x040E0306, // v_mad_f32 v7, v6, v1, v3
    0xD2900008, 0x02211104, // v_bfe_u32 v8, v4, 8, 8
    0xE0341010, 0x80010A04, // buffer_load_dwordx2 v[10:11], v4, s[4:7], 0 offen offset:16
    0xF0800F00, 0x00C40C01, // image_sample v[12:15], v[1:2], s[16:23], s[24:27] dmask:0xf
    0xD8D80040, 0x09000004, // ds_read_b32 v9, v4 offset:64
    0xD2D20009, 0x00021109, // v_mul_lo_u32 v9, v9, v8
    0xBF068008,             // s_cmp_eq_u32 s8, 0
    0xBF850001,             // s_cbranch_scc1 1
    0x20061303,             // v_max_f32 v3, v3, v9
    0xBF800000,             // s_nop 0
};
constexpr u32 kInstsPerBlock = 24;
constexpr u32 kInstructions = 2000;

const std::vector<u32>& Program() {
    static const std::vector<u32> program = [] {
        std::vector<u32> code{0xBEEB03FF, 0x00000010}; // s_mov_b32 vcc_hi, literal
        for (u32 i = 0; i < (kInstructions + kInstsPerBlock - 1) / kInstsPerBlock; ++i) {
            code.insert(code.end(), kBlock.begin(), kBlock.end());
        }
        code.push_back(0xBF810000); // s_endpgm
        return code;
    }();
    return program;
}

void Decode(const std::vector<u32>& code, std::vector<GcnInst>& insts) {
    insts.clear();
    GcnDecodeContext ctx;
    GcnCodeSlice slice{std::span<const u32>{code}};
    while (!slice.atEnd()) {
        insts.push_back(ctx.decodeInstruction(slice));
    }
}

/// Decode and control-flow graph: the part of the translation driver before the translator.
double DecodeCfgPass(const std::vector<u32>& code, std::vector<GcnInst>& insts) {
    const auto start = std::chrono::steady_clock::now();
    Decode(code, insts);
    Common::ObjectPool<Block> block_pool{64};
    CFG cfg{block_pool, insts};
    benchmark::DoNotOptimize(cfg.blocks.size());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The same plus every block through one translator and the prologue.
double TranslatePass(const std::vector<u32>& code, std::vector<GcnInst>& insts, Pools& pools,
                     Info& info, const RuntimeInfo& runtime, const Profile& profile) {
    const auto start = std::chrono::steady_clock::now();
    Decode(code, insts);
    pools.ReleaseContents();
    Common::ObjectPool<Block> block_pool{64};
    CFG cfg{block_pool, insts};
    Translator translator{info, runtime, profile};
    IR::Block* first = nullptr;
    for (Block& block : cfg.blocks) {
        IR::Block* ir_block = pools.block_pool.Create(pools.inst_pool);
        ir_block->SetGcnBlock(&block);
        block.ir_block = ir_block;
        translator.Translate(ir_block, block.begin, block.cond,
                             std::span<const GcnInst>{insts}.subspan(
                                 block.begin_index, block.end_index - block.begin_index + 1));
        if (first == nullptr) {
            first = ir_block;
        }
    }
    translator.EmitPrologue(first);
    for (Block& block : cfg.blocks) {
        if (block.branch_true) {
            block.ir_block->AddBranch(block.branch_true->ir_block);
        }
        if (block.branch_false) {
            block.ir_block->AddBranch(block.branch_false->ir_block);
        }
    }
    benchmark::DoNotOptimize(first);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TranslateProgram(benchmark::State& state) {
    const auto& code = Program();
    std::vector<GcnInst> insts;
    insts.reserve(code.size());
    Pools pools;
    Info info{HwStage::Compute, SwStage::Compute, 0x1234, {}, 0};
    RuntimeInfo runtime{SwStage::Compute, HwStage::Compute};
    runtime.user_sgpr_count = 4;
    runtime.allocated_vgprs = 32;
    runtime.hw.cs_info.tgid_enable = {1, 1, 0};
    const Profile profile{};
    // Reference: decode and graph alone, best of several passes.
    double reference = 1e9;
    for (int i = 0; i < 20; ++i) {
        reference = std::min(reference, DecodeCfgPass(code, insts));
    }
    double best = 1e9;
    for (auto _ : state) {
        best = std::min(best, TranslatePass(code, insts, pools, info, runtime, profile));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * insts.size()));
    state.counters["instructions"] = static_cast<double>(insts.size());
    state.counters["failed"] = info.translation_failed ? 1.0 : 0.0;
    std::size_t ir_insts = 0;
    for (std::size_t i = 0; i < pools.inst_pool.NumChunks(); ++i) {
        ir_insts += pools.inst_pool.ChunkUsed(i);
    }
    state.counters["ir_per_inst"] = static_cast<double>(ir_insts) / insts.size();
    state.counters["reference_us"] = reference * 1e6;
    state.counters["translate_us"] = best * 1e6;
    // Whole translation relative to decode and graph alone (best passes of each).
    state.counters["ratio_vs_decode_cfg"] = best / reference;
}
BENCHMARK(BM_TranslateProgram)->Unit(benchmark::kMicrosecond);

void BM_DecodeCfg(benchmark::State& state) {
    const auto& code = Program();
    std::vector<GcnInst> insts;
    insts.reserve(code.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(DecodeCfgPass(code, insts));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * insts.size()));
}
BENCHMARK(BM_DecodeCfg)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
