// Resource tables in GPU-written memory (VT_DMA_TABLES=1, set for this program): the walker
// copies the words of pages the CPU may read into the flat buffer and marks in its mask the words
// of pages the GPU writes; the shader then reads a marked word from guest memory through the page
// table ("read_const_masked"), and every other word from the flat buffer. Run on lavapipe, every
// read gives what the guest wrote.

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "runtime/fault/walker_patch.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "tests/gpu/quillon/shader_recompiler/backend/spirv/emit_rig.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/lvp_compute.h"

namespace {

using namespace Shader;

constexpr u64 kPage = 4096;
/// Three guest pages: the root table (read by the CPU), a child table on a page the GPU writes
/// (resident in the shader's page table) and a second one the GPU writes that is not resident.
constexpr u64 kRoot = 0x6000000;
constexpr u64 kChild = kRoot + kPage;
constexpr u64 kAbsent = kRoot + 2 * kPage;
constexpr u32 kRootReads = 8;
constexpr u32 kChildReads = 8;
constexpr u32 kAbsentReads = 4;
constexpr u32 kReads = kRootReads + kChildReads + kAbsentReads;

struct GuestPages {
    GuestPages() {
        memory = mmap(reinterpret_cast<void*>(kRoot), 3 * kPage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    }
    ~GuestPages() {
        if (memory != MAP_FAILED) {
            munmap(memory, 3 * kPage);
        }
    }
    u32* Words(u64 address) const {
        return reinterpret_cast<u32*>(address);
    }
    void* memory;
};

TEST(SpirvDmaTables, MarkedWordsAreReadFromGpuMemoryAndTheRestFromTheFlatBuffer) {
    ASSERT_TRUE(VtWalkerPatch::DmaTables());
    Kv8Test::LvpCompute* rig = Kv8Test::LvpCompute::Get();
    ASSERT_NE(rig, nullptr);
    GuestPages pages;
    ASSERT_EQ(pages.memory, reinterpret_cast<void*>(kRoot));
    u32* const root = pages.Words(kRoot);
    u32* const child = pages.Words(kChild);
    u32* const absent = pages.Words(kAbsent);
    for (u32 i = 0; i < 64; ++i) {
        root[i] = 0xA000 + i;
        child[i] = 0xB000 + i * 3;
        absent[i] = 0xC000 + i;
    }
    root[28] = static_cast<u32>(kChild);
    root[29] = static_cast<u32>(kChild >> 32);
    root[30] = static_cast<u32>(kAbsent);
    root[31] = static_cast<u32>(kAbsent >> 32);

    // out[k] = the k-th read: root words 0-7, child words 0-7 and absent words 0-3.
    Kv8Test::IrProgram p;
    p.local_size = 1;
    const u32 out = p.AddBuffer(IR::Type::U32);
    IR::IREmitter ir = p.Ir();
    const IR::Value base =
        ir.CompositeConstruct(ir.GetUserData(IR::ScalarReg{0}), ir.GetUserData(IR::ScalarReg{1}));
    const IR::Value child_base =
        ir.CompositeConstruct(ir.ReadConst(base, ir.Imm32(28)), ir.ReadConst(base, ir.Imm32(29)));
    const IR::Value absent_base =
        ir.CompositeConstruct(ir.ReadConst(base, ir.Imm32(30)), ir.ReadConst(base, ir.Imm32(31)));
    u32 k = 0;
    for (u32 i = 0; i < kRootReads; ++i, ++k) {
        ir.StoreBufferU32(1, ir.Imm32(out), ir.Imm32(k), ir.ReadConst(base, ir.Imm32(i)), {});
    }
    for (u32 i = 0; i < kChildReads; ++i, ++k) {
        ir.StoreBufferU32(1, ir.Imm32(out), ir.Imm32(k), ir.ReadConst(child_base, ir.Imm32(i)), {});
    }
    for (u32 i = 0; i < kAbsentReads; ++i, ++k) {
        ir.StoreBufferU32(1, ir.Imm32(out), ir.Imm32(k), ir.ReadConst(absent_base, ir.Imm32(i)),
                          {});
    }
    p.program->post_order_blocks = p.program->blocks;

    // The walk, as the GPU's page tracker leaves it: the two table pages the GPU writes are
    // read-protected.
    std::vector<u8> page_states((kAbsent >> 12) + 1, 0);
    page_states[kRoot >> 12] = 0x01;
    page_states[kChild >> 12] = 0x80;
    page_states[kAbsent >> 12] = 0x80;
    WalkerHooks hooks;
    hooks.set_dma_walk = &VtWalkerPatch::SetDmaWalk;
    SetWalkerHooks(hooks);
    VtWalkerPatch::globals.page_table = page_states.data();
    std::array<u32, NumUserDataRegs> user_data{};
    user_data[0] = static_cast<u32>(kRoot);
    user_data[1] = static_cast<u32>(kRoot >> 32);
    p.info.user_data = user_data;
    Optimization::FlattenExtendedUserdataPass(*p.program);
    VtWalkerPatch::globals.page_table = nullptr;
    SetWalkerHooks({});
    const u32 dma_start = p.info.srt_info.dma_start;
    ASSERT_NE(dma_start, 0u);
    ASSERT_EQ(p.info.flat_buf.size(), p.info.srt_info.flat_buf_size);

    testing::internal::CaptureStderr();
    const std::vector<u32> words = p.Emit();
    (void)testing::internal::GetCapturedStderr();
    ASSERT_EQ(Kv8Test::ValidationFailure(words), "");
    EXPECT_NE(Kv8Test::Disassemble(words).find("%read_const_masked = OpFunction"),
              std::string::npos);
    ASSERT_TRUE(p.info.dma_enabled);
    ASSERT_EQ(p.info.buffers.size(), 4u);
    ASSERT_EQ(p.info.buffers[1].buffer_type, BufferType::Flatbuf);
    ASSERT_EQ(p.info.buffers[2].buffer_type, BufferType::PageTable);
    ASSERT_EQ(p.info.buffers[3].buffer_type, BufferType::FaultBuffer);

    // The words the walker left to the GPU are zero in the flat buffer and marked in its mask.
    u32 marked = 0;
    for (u32 i = 0; i < dma_start; ++i) {
        marked += (p.info.flat_buf[dma_start + i / 32] >> (i % 32)) & 1;
    }
    EXPECT_EQ(marked, kChildReads + kAbsentReads);

    PushData push{};
    push.ud_regs[0] = user_data[0];
    push.ud_regs[1] = user_data[1];
    const u32 table_entries = static_cast<u32>(kAbsent >> 12) + 1;
    // The GPU's copy of the child page: what the guest wrote there.
    std::vector<u32> gpu_child(child, child + kPage / 4);
    std::vector<std::vector<u32>> buffers{std::vector<u32>(kReads, 0xDEAD), p.info.flat_buf,
                                          std::vector<u32>(table_entries * 2),
                                          std::vector<u32>(table_entries / 32 + 1), gpu_child};
    const auto map_child = [&](std::span<const u64> addresses, std::vector<std::vector<u32>>& b) {
        const u64 entry = addresses[4];
        b[2][(kChild >> 12) * 2] = static_cast<u32>(entry);
        b[2][(kChild >> 12) * 2 + 1] = static_cast<u32>(entry >> 32);
    };
    std::string error;
    ASSERT_TRUE(rig->Run(words, buffers, 1,
                         std::span<const u8>(reinterpret_cast<const u8*>(&push), sizeof(push)),
                         &error, map_child))
        << error;
    for (u32 i = 0; i < kRootReads; ++i) {
        EXPECT_EQ(buffers[0][i], root[i]) << "root word " << i;
    }
    for (u32 i = 0; i < kChildReads; ++i) {
        EXPECT_EQ(buffers[0][kRootReads + i], child[i]) << "child word " << i;
    }
    // A page that is not resident reads the flat buffer's word and asks for the page; the
    // root table, read by the walker, never goes to the page table.
    for (u32 i = 0; i < kAbsentReads; ++i) {
        EXPECT_EQ(buffers[0][kRootReads + kChildReads + i], 0u) << "absent word " << i;
    }
    const u32 absent_page = static_cast<u32>(kAbsent >> 12);
    for (u32 w = 0; w < buffers[3].size(); ++w) {
        EXPECT_EQ(buffers[3][w], w == absent_page / 32 ? 1u << (absent_page % 32) : 0u) << w;
    }
}

} // namespace
