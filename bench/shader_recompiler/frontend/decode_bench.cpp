// Decoder throughput: instructions per second over a large mixed program, compared with a
// memcpy of the same bytes and with a walk that only finds each instruction's length.

#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "shader_recompiler/frontend/decode.h"

using namespace Shader::Gcn;

namespace {

// One block of typical shader code (words as a compiler emits them).
const std::vector<u32> kBlock = {
    0xBEEB03FF, 0x00000010, // s_mov_b32 vcc_hi, literal
    0xC0820310,             // s_load_dwordx4 s[4:7], s[2:3], 0x10
    0xBF8C0F70,             // s_waitcnt vmcnt(0)
    0x7E0202FF, 0x40400000, // v_mov_b32 v1, literal
    0x10040302,             // v_mul_f32 v2, v2, v1
    0x06060503,             // v_add_f32 v3, v3, v2
    0xD2960001, 0x03E1D302, // v_fma_f32 v1, v2, v1(9-bit code), -1
    0xD24A0401, 0x00020702, // v_add_i32_e64 v1, s[4:5], v2, v3
    0xD0040002, 0x00020501, // v_cmp_eq_f32_e64 s[2:3], v1, v2
    0x7C240501,             // v_cmpx_eq_f32 vcc, v1, v2
    0xE03C100C, 0x80020004, // buffer_load_dwordx3
    0xF0EC0F00, 0x00820004, // image_sample_c_d_cl_o
    0xD9DC0201, 0x00000004, // ds_read2_b64
    0xC8040D02,             // v_interp_p1_f32
    0x80017F04,             // s_add_u32 s1, s4, exec_hi
    0xBF840001,             // s_cbranch_scc0 1
    0xF800080F, 0x04030201, // exp pos0
};

std::vector<u32> MakeProgram(std::size_t target_words) {
    std::vector<u32> code;
    code.reserve(target_words + kBlock.size());
    while (code.size() < target_words) {
        code.insert(code.end(), kBlock.begin(), kBlock.end());
    }
    code.push_back(0xBF810000); // s_endpgm
    return code;
}

const std::vector<u32>& Program() {
    static const std::vector<u32> program = MakeProgram(256 * 1024);
    return program;
}

std::size_t CountInstructions(const std::vector<u32>& code) {
    GcnCodeSlice slice{std::span<const u32>{code}};
    GcnDecodeContext ctx;
    std::size_t count = 0;
    while (!slice.atEnd()) {
        (void)ctx.decodeInstruction(slice);
        ++count;
    }
    return count;
}

double MemcpySeconds(const std::vector<u32>& code) {
    std::vector<u32> dst(code.size());
    constexpr int kReps = 50;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReps; ++i) {
        std::memcpy(dst.data(), code.data(), code.size() * sizeof(u32));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / kReps;
}

std::size_t WalkLengths(const std::vector<u32>& code) {
    std::size_t i = 0;
    std::size_t insts = 0;
    while (i < code.size()) {
        const u32 w = code[i];
        const InstEncoding enc = GetInstructionEncoding(w);
        u32 words = GcnDecodeContext::getEncodingLength(enc) / 4;
        if (words == 1) {
            const bool vector =
                enc == InstEncoding::VOP1 || enc == InstEncoding::VOP2 || enc == InstEncoding::VOPC;
            const u32 src0 = vector ? (w & 0x1FF) : (w & 0xFF);
            const bool src1_literal = (enc == InstEncoding::SOP2 || enc == InstEncoding::SOPC) &&
                                      ((w >> 8) & 0xFF) == 255;
            if (src0 == 255 || src1_literal) {
                ++words;
            }
        }
        i += words;
        ++insts;
    }
    return insts;
}

double LengthOnlySeconds(const std::vector<u32>& code) {
    constexpr int kReps = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReps; ++i) {
        benchmark::DoNotOptimize(WalkLengths(code));
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / kReps;
}

void BM_Decode(benchmark::State& state) {
    const auto& code = Program();
    const std::size_t insts = CountInstructions(code);
    const double memcpy_seconds = MemcpySeconds(code);
    const double length_seconds = LengthOnlySeconds(code);
    GcnDecodeContext ctx;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        GcnCodeSlice slice{std::span<const u32>{code}};
        while (!slice.atEnd()) {
            GcnInst inst = ctx.decodeInstruction(slice);
            benchmark::DoNotOptimize(inst);
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double pass_seconds = elapsed.count() / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * insts));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * code.size() * 4));
    state.counters["instructions"] = static_cast<double>(insts);
    // Time of one decoding pass relative to the references over the same code.
    state.counters["ratio_vs_memcpy"] = pass_seconds / memcpy_seconds;
    state.counters["ratio_vs_length_only"] = pass_seconds / length_seconds;
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
    const auto& code = Program();
    std::vector<u32> dst(code.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), code.data(), code.size() * sizeof(u32));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * code.size() * 4));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// Reference: find each instruction's length only (encoding, literal and extra words).
void BM_LengthOnly(benchmark::State& state) {
    const auto& code = Program();
    std::size_t insts = 0;
    for (auto _ : state) {
        insts = WalkLengths(code);
        benchmark::DoNotOptimize(insts);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * insts));
}
BENCHMARK(BM_LengthOnly)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
