// The generated resource-table walker copying a three-level table (a root table in user data
// with 4 pointers and 8 words read, 4 tables below it with 4 pointers and 8 words each, and 16
// tables below those with 16 words each, some at computed indices: 336 dwords) against the C++
// walker over the same inputs (counter "ratio": generated time / C++ time; the target is at most
// 1), and against a memcpy of as many dwords (counter "vs_memcpy"). BM_WalkerWithPageTable runs
// the generated walker with the GPU page table set (no page marked), so that every copy makes
// its page test.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include "runtime/fault/walker_patch.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "walker_reference.h"

namespace {

using Clock = std::chrono::steady_clock;
using Shader::WalkerOp;

/// Tables below 2^40, where the page table has a byte for each page.
constexpr u64 TablesAt = 0x3100000000ull;
constexpr u32 TableWords = 64;

struct Tree {
    u32* memory = nullptr;
    u32 next_table = 0;
    Shader::WalkerInputs inputs;
    Shader::PersistentSrtInfo srt;
    std::array<u32, 16> user_data{};
    u32 copies = 0;

    u32* NewTable() {
        u32* const table = memory + TableWords * next_table++;
        for (u32 i = 0; i < TableWords; ++i) {
            table[i] = i * 0x01010101u;
        }
        return table;
    }

    Tree() {
        memory = static_cast<u32*>(mmap(reinterpret_cast<void*>(TablesAt), 1 << 20,
                                        PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0));
        if (memory != reinterpret_cast<u32*>(TablesAt)) {
            std::abort();
        }
        Kv8Test::WalkerBuilder b;
        u32* const root = NewTable();
        user_data[0] = static_cast<u32>(reinterpret_cast<u64>(root));
        user_data[1] = static_cast<u32>(reinterpret_cast<u64>(root) >> 32);
        user_data[4] = 3;
        Grow(b, b.UserData(0), root, 2);
        inputs = b.Finish();
        copies = inputs.flat_dwords - 16;
        if (!Shader::GenerateWalker(inputs, srt)) {
            std::abort();
        }
    }

    /// Reads 8 words (16 at the last level, every fourth at a computed index) and, above the
    /// last level, four pointers to the next one.
    void Grow(Kv8Test::WalkerBuilder& b, u32 table_op, u32* table, int depth) {
        const u32 words = depth == 0 ? 16 : 8;
        for (u32 i = 0; i < words; ++i) {
            const u32 index =
                i % 4 == 3 ? b.Add(WalkerOp::IAdd, b.UserData(4), b.Imm(i)) : b.Imm(i);
            b.Copy(table_op, index);
        }
        if (depth == 0) {
            return;
        }
        std::vector<std::pair<u32, u32*>> children;
        for (u32 c = 0; c < 4; ++c) {
            u32* const child = NewTable();
            const u32 at = 32 + 2 * c;
            table[at] = static_cast<u32>(reinterpret_cast<u64>(child));
            table[at + 1] = static_cast<u32>(reinterpret_cast<u64>(child) >> 32);
            const u32 lo = b.Copy(table_op, b.Imm(at));
            b.Copy(table_op, b.Imm(at + 1));
            children.emplace_back(lo, child);
        }
        for (const auto& [lo, child] : children) {
            Grow(b, lo, child, depth - 1);
        }
    }

    std::vector<u32> Flat() const {
        std::vector<u32> flat(inputs.flat_dwords);
        std::copy(user_data.begin(), user_data.end(), flat.begin());
        return flat;
    }
};

Tree& GetTree() {
    static Tree tree;
    return tree;
}

void BM_GeneratedWalker(benchmark::State& state) {
    Tree& t = GetTree();
    std::vector<u32> flat = t.Flat();
    for (auto _ : state) {
        t.srt.walker(flat.data(), flat.data());
        benchmark::ClobberMemory();
    }
    state.counters["dwords"] = t.copies;
    state.counters["ns_per_dword"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * t.copies,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GeneratedWalker);

void BM_ReferenceWalker(benchmark::State& state) {
    Tree& t = GetTree();
    std::vector<u32> flat = t.Flat();
    for (auto _ : state) {
        Kv8Test::ReferenceWalk(t.inputs, t.user_data.data(), flat.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_dword"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * t.copies,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReferenceWalker);

void BM_WalkerVsReferenceRatio(benchmark::State& state) {
    Tree& t = GetTree();
    std::vector<u32> a = t.Flat(), b = t.Flat(), c = t.Flat();
    std::vector<u32> source(t.copies);
    Clock::duration generated{}, reference{}, copy{};
    for (auto _ : state) {
        constexpr int Rounds = 64;
        const auto t0 = Clock::now();
        for (int i = 0; i < Rounds; ++i) {
            t.srt.walker(a.data(), a.data());
            benchmark::ClobberMemory();
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < Rounds; ++i) {
            Kv8Test::ReferenceWalk(t.inputs, t.user_data.data(), b.data());
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        for (int i = 0; i < Rounds; ++i) {
            std::memcpy(c.data() + 16, source.data(), t.copies * 4);
            benchmark::ClobberMemory();
        }
        const auto t3 = Clock::now();
        generated += t1 - t0;
        reference += t2 - t1;
        copy += t3 - t2;
    }
    if (a != b) {
        state.SkipWithError("the walkers disagree");
    }
    state.counters["ratio"] = static_cast<double>(generated.count()) /
                              static_cast<double>(std::max<long>(reference.count(), 1));
    state.counters["vs_memcpy"] = static_cast<double>(generated.count()) /
                                  static_cast<double>(std::max<long>(copy.count(), 1));
}
BENCHMARK(BM_WalkerVsReferenceRatio);

void BM_WalkerWithPageTable(benchmark::State& state) {
    Tree& t = GetTree();
    constexpr u64 TableBytes = u64{1} << 28;
    void* const pages = mmap(nullptr, TableBytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    VtWalkerPatch::globals.page_table = static_cast<u8*>(pages);
    std::vector<u32> flat = t.Flat();
    for (auto _ : state) {
        t.srt.walker(flat.data(), flat.data());
        benchmark::ClobberMemory();
    }
    VtWalkerPatch::globals.page_table = nullptr;
    munmap(pages, TableBytes);
    state.counters["ns_per_dword"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * t.copies,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WalkerWithPageTable);

} // namespace
BENCHMARK_MAIN();
