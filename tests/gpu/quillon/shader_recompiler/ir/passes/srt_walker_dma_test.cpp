// The walker's DMA mask (VT_DMA_TABLES=1, set for this program): the flat buffer gets one mask
// bit per dword after the copies, and words on pages the GPU page table marks as read-protected
// are not read but marked in the mask. Shader dumps are on too (VT_DUMP_SHADERS=1): the walker's
// disassembly is written next to the IR dumps.

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "common/path_util.h"
#include "runtime/fault/walker_patch.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"
#include "walker_reference.h"

namespace {

using namespace Shader::IR;
using Shader::Optimization::GetFlatbufOffset;

/// Two tables below 2^40 (the page table covers only those): the root, and a child on a page
/// of its own.
constexpr u64 TablesAt = 0x3000000000ull;

TEST(SrtWalkerDma, FortyCopiesLeaveTheMaskAtDword56) {
    ASSERT_TRUE(VtWalkerPatch::DmaTables());
    void* const memory = mmap(reinterpret_cast<void*>(TablesAt), 2 * 4096, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(memory, reinterpret_cast<void*>(TablesAt));
    auto* const root = static_cast<u32*>(memory);
    u32* const child = root + 1024;
    for (u32 i = 0; i < 64; ++i) {
        root[i] = 0xA00 + i;
        child[i] = 0xB00 + i;
    }
    root[28] = static_cast<u32>(TablesAt + 4096);
    root[29] = static_cast<u32>((TablesAt + 4096) >> 32);

    Shader::Pools pools;
    Shader::Info info;
    info.stage = Shader::HwStage::Compute;
    info.pgm_hash = 0xD3A;
    Program program{info};
    Block* const block = pools.block_pool.Create(pools.inst_pool);
    program.blocks = {block};
    program.post_order_blocks = {block};
    IREmitter ir{*block};
    std::array<u32, 16> user_data{};
    user_data[0] = static_cast<u32>(TablesAt);
    user_data[1] = static_cast<u32>(TablesAt >> 32);
    const Value base =
        ir.CompositeConstruct(ir.GetUserData(ScalarReg(0)), ir.GetUserData(ScalarReg(1)));
    std::vector<Inst*> root_reads, child_reads;
    for (u32 i = 0; i < 30; ++i) {
        root_reads.push_back(ir.ReadConst(base, ir.Imm32(i)).Inst());
    }
    const Value child_base = ir.CompositeConstruct(Value{root_reads[28]}, Value{root_reads[29]});
    for (u32 i = 0; i < 10; ++i) {
        child_reads.push_back(ir.ReadConst(child_base, ir.Imm32(i * 3)).Inst());
    }

    // The child's page is read-protected for the GPU page tracker.
    constexpr u64 TableBytes = u64{1} << 28;
    void* const pages = mmap(nullptr, TableBytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    static_cast<u8*>(pages)[(TablesAt + 4096) >> 12] = 0x80;
    static_cast<u8*>(pages)[TablesAt >> 12] = 0x01;
    Shader::WalkerHooks hooks;
    hooks.set_dma_walk = &VtWalkerPatch::SetDmaWalk;
    Shader::SetWalkerHooks(hooks);
    VtWalkerPatch::globals.page_table = static_cast<u8*>(pages);
    const u64 dma_words = VtStats::walker_dma_words.load();

    info.user_data = user_data;
    Shader::Optimization::FlattenExtendedUserdataPass(program);
    VtWalkerPatch::globals.page_table = nullptr;

    // 40 copied dwords after the 16 user-data words: the mask starts at 56 and takes 2 words.
    EXPECT_EQ(info.srt_info.dma_start, 56u);
    EXPECT_EQ(info.srt_info.flat_buf_size, 58u);
    EXPECT_EQ(info.walker_inputs.dma_mask_dword, 56u);
    EXPECT_EQ(info.walker_inputs.flat_dwords, 58u);
    ASSERT_EQ(info.flat_buf.size(), 58u);
    std::array<u32, 2> mask{};
    for (u32 i = 0; i < 30; ++i) {
        const u16 slot = GetFlatbufOffset(root_reads[i]);
        ASSERT_EQ(slot, 16 + i);
        EXPECT_EQ(info.flat_buf[slot], root[i]);
    }
    for (Inst* const read : child_reads) {
        const u16 slot = GetFlatbufOffset(read);
        ASSERT_GE(slot, 46);
        EXPECT_EQ(info.flat_buf[slot], 0u); // not read: marked instead
        mask[slot / 32] |= 1u << (slot % 32);
    }
    EXPECT_EQ(info.flat_buf[56], mask[0]);
    EXPECT_EQ(info.flat_buf[57], mask[1]);
    EXPECT_EQ(VtStats::walker_dma_words.load() - dma_words, 10u);

    // Without the page table every word is read, and the mask stays clear.
    info.RefreshFlatBuf();
    EXPECT_EQ(info.flat_buf[56], 0u);
    EXPECT_EQ(info.flat_buf[57], 0u);
    EXPECT_EQ(info.flat_buf[GetFlatbufOffset(child_reads[9])], child[27]);

    // The stored inputs give the same layout again.
    Shader::WalkerInputs parsed;
    ASSERT_TRUE(Shader::WalkerInputs::Parse(info.walker_inputs.Serialize(), parsed));
    Shader::PersistentSrtInfo again;
    ASSERT_TRUE(Shader::RegenerateWalker(parsed, again));
    EXPECT_EQ(again.dma_start, 56u);
    EXPECT_EQ(again.flat_buf_size, 58u);
    Shader::SetWalkerHooks({});

    const auto dump = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps" /
                      "cs_0x0000000000000d3a.srtprogram.txt";
    std::ifstream file{dump};
    ASSERT_TRUE(file.good()) << dump;
    const std::string text{std::istreambuf_iterator<char>{file}, {}};
    EXPECT_NE(text.find("mov r10d, [rax]\n"), std::string::npos);
    EXPECT_NE(text.find("call [rax+0x08]\n"), std::string::npos);
    EXPECT_NE(text.find("\nret\n"), std::string::npos);
    munmap(pages, TableBytes);
    munmap(memory, 2 * 4096);
}

} // namespace
