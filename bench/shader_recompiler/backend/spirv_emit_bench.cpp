// The SPIR-V backend's speed, as ratios against SPIRV-Tools on the same module:
// - a 2,000-instruction GCN compute shader through the whole recompiler (translation, passes,
//   emission) against validating the module it produces ("ratio_vs_validate", aim below 1);
// - emitting a 5,000-instruction IR program against assembling the text of the same module
//   ("ratio_vs_assemble", aim 0.1 or below).

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <spirv-tools/libspirv.hpp>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"

using namespace Shader;

namespace {

// Compute code as llvm-mc encodes it for Sea Islands: buffer loads and stores through
// descriptors in user data, float and integer arithmetic, LDS, a compare and a branch.
const std::vector<u32> kBlock = {
    0x8F098608,             // s_lshl_b32 s9, s8, 6
    0x4A020009,             // v_add_i32 v1, vcc, s9, v0
    0x34040282,             // v_lshlrev_b32 v2, 2, v1
    0xE0301000, 0x80010302, // buffer_load_dword v3, v2, s[4:7], 0 offen
    0xBF8C0F70,             // s_waitcnt vmcnt(0)
    0x100806FF, 0x3FC00000, // v_mul_f32 v4, 0x3fc00000, v3
    0x06080704,             // v_add_f32 v4, v4, v3
    0xD2820005, 0x03CA0704, // v_mad_f32 v5, v4, v3, 1.0
    0x7E0C0F05,             // v_cvt_u32_f32 v6, v5
    0x3A0C0C0A,             // v_xor_b32 v6, s10, v6
    0xD2900007, 0x02210906, // v_bfe_u32 v7, v6, 4, 8
    0xD2D20007, 0x00020307, // v_mul_lo_u32 v7, v7, v1
    0x7D880D07,             // v_cmp_gt_u32 vcc, v7, v6
    0x00100F06,             // v_cndmask_b32 v8, v6, v7, vcc
    0x20080B04,             // v_max_f32 v4, v4, v5
    0xD8340000, 0x00000802, // ds_write_b32 v2, v8
    0xBF8C007F,             // s_waitcnt lgkmcnt(0)
    0xD8D80004, 0x09000002, // ds_read_b32 v9, v2 offset:4
    0xBF8C007F,             // s_waitcnt lgkmcnt(0)
    0x4A121109,             // v_add_i32 v9, vcc, v9, v8
    0xBF06800A,             // s_cmp_eq_u32 s10, 0
    0xBF850001,             // s_cbranch_scc1 1
    0x1E081304,             // v_min_f32 v4, v4, v9
    0xE0701000, 0x80000902, // buffer_store_dword v9, v2, s[0:3], 0 offen
};
constexpr u32 kInstsPerBlock = 24;
constexpr u32 kInstructions = 2000;

std::vector<u32> GcnProgram() {
    std::vector<u32> code{0xBEEB03FF, 0x00000010}; // s_mov_b32 vcc_hi, literal
    for (u32 i = 0; i < (kInstructions + kInstsPerBlock - 1) / kInstsPerBlock; ++i) {
        code.insert(code.end(), kBlock.begin(), kBlock.end());
    }
    code.push_back(0xBF810000); // s_endpgm
    return code;
}

Profile BenchProfile() {
    Profile p{};
    p.spirv_version = 0x10600;
    p.subgroup_size = 64;
    p.shared_memory_limit = 65536;
    p.has_int8 = p.has_int16 = p.has_int64 = p.has_float16 = p.has_float64 = true;
    p.signed_zero_inf_nan_32 = true;
    p.has_buffer_float_minmax = true;
    return p;
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool Validate(spvtools::SpirvTools& tools, const std::vector<u32>& words) {
    return tools.Validate(words.data(), words.size(), spvtools::ValidatorOptions{});
}

void BM_RecompileVsValidate(benchmark::State& state) {
    const std::vector<u32> code = GcnProgram();
    std::array<u32, 16> user_data{};
    const u32 descriptor_word3 = 0xFACu | (4u << 12) | (4u << 15);
    user_data[0] = 0x100000;
    user_data[2] = 0x100000;
    user_data[3] = descriptor_word3;
    user_data[4] = 0x200000;
    user_data[6] = 0x100000;
    user_data[7] = descriptor_word3;
    RuntimeInfo runtime{SwStage::Compute, HwStage::Compute};
    runtime.user_sgpr_count = 12;
    runtime.allocated_vgprs = 32;
    runtime.hw.cs_info.workgroup_size = {64, 1, 1};
    runtime.hw.cs_info.tgid_enable = {1, 0, 0};
    runtime.hw.cs_info.shared_memory_size = 512;
    runtime.fp_denorm_mode32 = 3;
    const Profile profile = BenchProfile();
    Pools pools;
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::vector<u32> spirv;
    double best = 1e9;
    for (auto _ : state) {
        Info info{HwStage::Compute, SwStage::Compute, 0xBE4C, user_data, 0};
        RuntimeInfo run = runtime;
        const auto start = std::chrono::steady_clock::now();
        const IR::Program program = TranslateProgram(code, pools, info, run, profile);
        Backend::Bindings bindings{};
        spirv = Backend::SPIRV::EmitSPIRV(profile, run, program, bindings);
        best = std::min(best, Seconds(start));
        benchmark::DoNotOptimize(spirv.data());
    }
    double validate = 1e9;
    bool valid = true;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        valid &= Validate(tools, spirv);
        validate = std::min(validate, Seconds(start));
    }
    state.counters["gcn_instructions"] = kInstructions;
    state.counters["spirv_words"] = static_cast<double>(spirv.size());
    state.counters["valid"] = valid ? 1.0 : 0.0;
    state.counters["recompile_us"] = best * 1e6;
    state.counters["validate_us"] = validate * 1e6;
    state.counters["ratio_vs_validate"] = best / validate;
}
BENCHMARK(BM_RecompileVsValidate)->Unit(benchmark::kMillisecond)->MinTime(1.0);

/// A program of `count` arithmetic instructions over buffer loads, ending in a store.
struct IrBenchProgram {
    explicit IrBenchProgram(u32 count) : info{HwStage::Compute, SwStage::Compute, 1, {}, 0} {
        BufferResource buffer{};
        buffer.used_types = IR::Type::U32 | IR::Type::F32;
        buffer.is_written = true;
        (void)info.buffers.try_push_back(buffer);
        block = pools.block_pool.Create(pools.inst_pool);
        program.blocks = {block};
        program.post_order_blocks = {block};
        program.syntax_list = {
            IR::AbstractSyntaxNode{.data{.block = block},
                                   .type = IR::AbstractSyntaxNode::Type::Block},
            IR::AbstractSyntaxNode{.type = IR::AbstractSyntaxNode::Type::Return}};
        IR::IREmitter ir{*block};
        const IR::U32 lid = ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
        IR::U32 a{ir.LoadBufferU32(1, ir.Imm32(0u), lid, {})};
        IR::F32 f = ir.BitCast<IR::F32, IR::U32>(a);
        for (u32 i = 0; i < count / 4; ++i) {
            a = IR::U32{ir.IAdd(a, ir.Imm32(i & 31))};
            a = IR::U32{ir.BitwiseXor(a, IR::U32{ir.ShiftLeftLogical(a, ir.Imm32(3u))})};
            f = IR::F32{ir.FPFma(f, ir.Imm32(1.5f), ir.BitCast<IR::F32, IR::U32>(a))};
            f = IR::F32{ir.FPMax(f, ir.Imm32(static_cast<f32>(i & 7)))};
        }
        ir.StoreBufferU32(1, ir.Imm32(0u), lid, ir.BitCast<IR::U32, IR::F32>(f), {});
        runtime.hw.cs_info.workgroup_size = {64, 1, 1};
        runtime.fp_denorm_mode32 = 3;
        Optimization::CollectShaderInfoPass(program, BenchProfile());
    }

    Pools pools;
    Info info;
    IR::Program program{info};
    RuntimeInfo runtime{SwStage::Compute, HwStage::Compute};
    IR::Block* block{};
};

void BM_EmitVsAssemble(benchmark::State& state) {
    IrBenchProgram source{5000};
    const Profile profile = BenchProfile();
    std::vector<u32> spirv;
    double best = 1e9;
    for (auto _ : state) {
        Backend::Bindings bindings{};
        const auto start = std::chrono::steady_clock::now();
        spirv = Backend::SPIRV::EmitSPIRV(profile, source.runtime, source.program, bindings);
        best = std::min(best, Seconds(start));
        benchmark::DoNotOptimize(spirv.data());
    }
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string text;
    tools.Disassemble(spirv, &text, SPV_BINARY_TO_TEXT_OPTION_NONE);
    double assemble = 1e9;
    std::vector<u32> assembled;
    assembled.reserve(spirv.size());
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        tools.Assemble(text, &assembled, SPV_TEXT_TO_BINARY_OPTION_PRESERVE_NUMERIC_IDS);
        assemble = std::min(assemble, Seconds(start));
    }
    u32 ir_insts = 0;
    for (const auto& inst : *source.block) {
        (void)inst;
        ++ir_insts;
    }
    state.counters["ir_instructions"] = ir_insts;
    state.counters["spirv_words"] = static_cast<double>(spirv.size());
    state.counters["emit_us"] = best * 1e6;
    state.counters["assemble_us"] = assemble * 1e6;
    state.counters["ratio_vs_assemble"] = best / assemble;
}
BENCHMARK(BM_EmitVsAssemble)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

} // namespace

BENCHMARK_MAIN();
