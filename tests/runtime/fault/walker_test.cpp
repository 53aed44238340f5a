/*
 * Tests VtWalkerPatch, which completes a faulting 32-bit guest load from the backing store and
 * remembers where the loaded word went. Defer takes a saved signal context and a fault address.
 * The cases show it claims only a load into r10d covering the faulting byte, using rax with an r9
 * index or r9 alone, followed by a store of r10d through rsi with no index and a non-negative
 * displacement. On a claim it puts the backing word in r10, moves rip past the load and queues a
 * Patch of destination base, destination offset and guest address. SlowLoad reads the backing
 * store and queues a patch while patching is on, reads directly otherwise, and marks unavailable
 * DMA words.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <ucontext.h>

#include "core/signals/signals.h"
#include "runtime/fault/decoder.h"
#include "runtime/fault/fault.h"
#include "runtime/fault/walker_patch.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"

// As the real-fault test shows, loads the word at base+8+4*index and stores it at output offset
// 0x10.
extern "C" void walker_load(std::uint64_t base, std::uint32_t* output, std::uint64_t index);
extern "C" void walker_load_rdi(std::uint64_t base, std::uint32_t* output);
extern "C" char walker_load_insn[];

namespace {

using VtWalkerPatch::Patch;

// ---- Defer on a prepared context ----------------------------------------------------

struct Case {
    const char* name;
    // Machine code that begins with the load under test, then the store; it is padded with 0xCC to
    // 32 bytes before use.
    std::vector<std::uint8_t> code;
    const char* first_text;   // Zydis's text of the first instruction (checks the encoding)
    std::int64_t fault_delta; // fault address minus the effective address
    // Whether Defer is expected to claim the fault.
    bool claimed;
};

// Guest memory with a known backing word, mapped for the whole test program.
std::uint64_t guest_page() {
    // Built once per process. It reserves the guest range and, under the memory write lock, maps
    // one read-write page at reservation base + 0x40000000. After flushing hooks, every call
    // returns that same address.
    static std::uint64_t address = [] {
        runtime_memory_reserve();
        EXPECT_TRUE(runtime_memory::pool());
        std::uint64_t at = kRuntimeReservationBase + 0x40000000ull;
        {
            runtime_memory::MemoryWriteLock lock;
            EXPECT_EQ(runtime_memory::place(
                          &at, kRuntimeGuestPage,
                          runtime_memory::kProtCpuRead | runtime_memory::kProtCpuWrite,
                          runtime_memory::kMapFixed, 0, runtime_memory::kKindDirect, 0, 0),
                      runtime_memory::kOk);
        }
        runtime_memory::flush_hooks();
        return at;
    }();
    return address;
}

void set_word(std::uint64_t address, std::uint32_t value) {
    // Writes the word through runtime_memory_write_backing, which must report 1.
    ASSERT_EQ(runtime_memory_write_backing(address, &value, 4), 1);
}

TEST(WalkerDefer, AcceptsOnlyTheWalkerLoadAndStore) {
    const std::uint64_t guest = guest_page();
    const std::vector<Case> cases = {
        {"scaled index",
         {0x46, 0x8B, 0x54, 0x88, 0x08, 0x44, 0x89, 0x56, 0x10},
         "mov r10d, [rax+r9*4+0x08]",
         0,
         true},
        {"last byte of the word",
         {0x46, 0x8B, 0x54, 0x88, 0x08, 0x44, 0x89, 0x56, 0x10},
         "mov r10d, [rax+r9*4+0x08]",
         3,
         true},
        {"four bytes past",
         {0x46, 0x8B, 0x54, 0x88, 0x08, 0x44, 0x89, 0x56, 0x10},
         "mov r10d, [rax+r9*4+0x08]",
         4,
         false},
        {"below",
         {0x46, 0x8B, 0x54, 0x88, 0x08, 0x44, 0x89, 0x56, 0x10},
         "mov r10d, [rax+r9*4+0x08]",
         -1,
         false},
        {"index r9, scale 1",
         {0x46, 0x8B, 0x54, 0x08, 0x08, 0x44, 0x89, 0x56, 0x10},
         "mov r10d, [rax+r9*1+0x08]",
         0,
         true},
        {"no base",
         {0x46, 0x8B, 0x14, 0x8D, 0x08, 0, 0, 0, 0x44, 0x89, 0x56, 0x10},
         "mov r10d, [r9*4+0x08]",
         0,
         true},
        {"store through rdi",
         {0x46, 0x8B, 0x54, 0x88, 0x08, 0x44, 0x89, 0x57, 0x10},
         "mov r10d, [rax+r9*4+0x08]",
         0,
         false},
        {"store with an index",
         {0x46, 0x8B, 0x54, 0x88, 0x08, 0x44, 0x89, 0x14, 0x06},
         "mov r10d, [rax+r9*4+0x08]",
         0,
         false},
        {"negative store displacement",
         {0x46, 0x8B, 0x54, 0x88, 0x08, 0x44, 0x89, 0x56, 0xFC},
         "mov r10d, [rax+r9*4+0x08]",
         0,
         false},
        {"base rbp",
         {0x44, 0x8B, 0x55, 0x08, 0x44, 0x89, 0x56, 0x10},
         "mov r10d, [rbp+0x08]",
         0,
         false},
        {"base r12",
         {0x45, 0x8B, 0x54, 0x24, 0x08, 0x44, 0x89, 0x56, 0x10},
         "mov r10d, [r12+0x08]",
         0,
         false},
        {"rip relative",
         {0x44, 0x8B, 0x15, 0x08, 0, 0, 0, 0x44, 0x89, 0x56, 0x10},
         "mov r10d, [0x000000000000000F]",
         0,
         false},
        {"other register",
         {0x44, 0x8B, 0x58, 0x08, 0x44, 0x89, 0x5E, 0x10},
         "mov r11d, [rax+0x08]",
         0,
         false},
        {"64-bit load",
         {0x4C, 0x8B, 0x50, 0x08, 0x44, 0x89, 0x56, 0x10},
         "mov r10, [rax+0x08]",
         0,
         false},
    };
    // The word every claimed case should load, at guest+0x100.
    const std::uint64_t value_address = guest + 0x100;
    set_word(value_address, 0xC0FFEE11u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> code = c.code;
        // Padding lets the decoder read its full 15 bytes even past short encodings.
        code.resize(32, 0xCC);
        // Check the encoding with the decoder's own text.
        ZydisDecodedInstruction instruction;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        const auto& decoder = Common::DecoderImpl::Instance();
        ASSERT_EQ(decoder.decodeInstruction(instruction, operands, code.data(), 15), 0);
        // Formatted at runtime address 0, so the rip-relative case prints its 0x08 displacement
        // plus its 7-byte length as 0xF.
        std::string text = decoder.disassembleInst(instruction, operands, 0);
        // The formatter spells the operand size out; compare without it.
        if (auto at = text.find("dword ptr "); at != std::string::npos) {
            text.erase(at, 10);
        }
        if (auto at = text.find("qword ptr "); at != std::string::npos) {
            text.erase(at, 10);
        }
        EXPECT_EQ(text, c.first_text);

        ucontext_t uc{};
        greg_t* g = uc.uc_mcontext.gregs;
        // Registers such that every addressing form above names value_address.
        std::uint64_t index = 0x10;
        g[REG_R9] = static_cast<greg_t>(index);
        g[REG_RAX] = static_cast<greg_t>(value_address - 8 - 4 * index);
        // The scale-1 encoding is recognised by its bytes and gets rax = value_address - 8 - 0x10
        // instead.
        if (c.code[3] == 0x08 && c.code[0] == 0x46 && c.code[2] == 0x54) {
            g[REG_RAX] = static_cast<greg_t>(value_address - 8 - index); // scale 1
        }
        if (c.code[2] == 0x14) {
            // The page is aligned, so value_address-8 = guest+0xF8 divides by 4 evenly, and r9*4+8
            // is exactly value_address, matching effective.
            g[REG_R9] = static_cast<greg_t>((value_address - 8) / 4); // no base
        }
        // rbp and r12 also name value_address, so those forms fail only because of their
        // addressing, not a wrong address.
        g[REG_RBP] = static_cast<greg_t>(value_address - 8);
        g[REG_R12] = static_cast<greg_t>(value_address - 8);
        // Both 0x7000, so a claimed patch must report destination base 0x7000 with the store's
        // displacement 0x10 as offset.
        g[REG_RSI] = 0x7000;
        g[REG_RDI] = 0x7000;
        g[REG_RIP] = reinterpret_cast<greg_t>(code.data());
        // Marker value: an unchanged r10 and rip show that a declined case left the context alone.
        g[REG_R10] = 0x5555;
        siginfo_t info{};
        Core::SignalContext context{&info, &uc};
        std::uint64_t effective =
            c.code[2] == 0x14 ? ((value_address - 8) / 4) * 4 + 8 : value_address;
        // A delta of 3 is the word's last byte and is claimed; 4 and -1 fall outside the word and
        // are not.
        auto* fault = reinterpret_cast<void*>(effective + c.fault_delta);
        // Empties the queue so Pending holds only this case's patch.
        VtWalkerPatch::Clear();
        bool claimed = VtWalkerPatch::Defer(&context, fault);
        EXPECT_EQ(claimed, c.claimed);
        if (claimed) {
            EXPECT_EQ(static_cast<std::uint64_t>(g[REG_R10]), 0xC0FFEE11u);
            EXPECT_EQ(g[REG_RIP], reinterpret_cast<greg_t>(code.data() + instruction.length));
            ASSERT_EQ(VtWalkerPatch::Pending().size(), 1u);
            const Patch& p = VtWalkerPatch::Pending()[0];
            EXPECT_EQ(p.destination_base, 0x7000u);
            EXPECT_EQ(p.destination_offset, 0x10u);
            EXPECT_EQ(p.guest_address, value_address);
        } else {
            EXPECT_EQ(g[REG_R10], 0x5555);
            EXPECT_EQ(g[REG_RIP], reinterpret_cast<greg_t>(code.data()));
            EXPECT_TRUE(VtWalkerPatch::Pending().empty());
        }
    }
    VtWalkerPatch::Clear();
}

TEST(WalkerDefer, UnmappedGuestWordIsNotClaimed) {
    // A plain rax+8 load of r10d followed by the rsi store, aimed at a reserved but never-mapped
    // guest word, which Defer must decline.
    const std::uint8_t code[32] = {0x44, 0x8B, 0x50, 0x08, 0x44, 0x89, 0x56, 0x10};
    ucontext_t uc{};
    std::uint64_t address = kRuntimeReservationBase + 0x50000000ull; // reserved, never mapped
    uc.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(address - 8);
    uc.uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(code);
    siginfo_t info{};
    Core::SignalContext context{&info, &uc};
    // Ensures the reservation exists before Defer looks the address up.
    guest_page();
    EXPECT_FALSE(VtWalkerPatch::Defer(&context, reinterpret_cast<void*>(address)));
}

// ---- A real fault on a protected page ------------------------------------------------

bool walker_handler(void* context, void* address) {
    // Installed at priority 1, so real access faults reach Defer through the dispatch.
    return VtWalkerPatch::Defer(context, address);
}

TEST(WalkerDefer, EmulatesTheFaultingLoadFromTheBackingStore) {
    const std::uint64_t guest = guest_page();
    // Index 3's word sits at guest+20. Once the page loses all access, walker_load faults and
    // Defer completes it, so out[4] at offset 0x10 holds that word and the one patch names
    // guest+20 and out. The later rdi store is declined and becomes the fatal report.
    EXPECT_EXIT(
        {
            runtime_fault_install();
            Common::Singleton<Core::SignalDispatch>::Instance()->InstallAccessViolationHandler(
                &walker_handler, 1);
            set_word(guest + 8 + 4 * 3, 0xABCD1234u);
            set_word(guest + 8, 0x600DF00Du);
            // The GPU side takes all access away.
            runtime_memory_gpu_protect(guest, kRuntimeGuestPage, 0, 0);
            std::uint32_t out[8] = {};
            walker_load(guest, out, 3);
            if (out[4] != 0xABCD1234u || VtWalkerPatch::Pending().size() != 1 ||
                VtWalkerPatch::Pending()[0].guest_address != guest + 20 ||
                VtWalkerPatch::Pending()[0].destination_base !=
                    reinterpret_cast<std::uint64_t>(out) ||
                VtWalkerPatch::Pending()[0].destination_offset != 0x10) {
                std::_Exit(10);
            }
            // A store through rdi is not the walker's: the fault is fatal.
            walker_load_rdi(guest, out);
            std::_Exit(11);
        },
        testing::ExitedWithCode(3), "Fault: read access to 0x[0-9a-f]+ at runtime_walker_test\\+");
}

// ---- Slow path ----------------------------------------------------------------------------

TEST(WalkerSlowLoad, ReadsTheBackingStoreWhilePatching) {
    const std::uint64_t guest = guest_page();
    set_word(guest + 0x200, 0x11112222u);
    VtWalkerPatch::Clear();
    // With patching on, SlowLoad reads the backing word, queues a patch with the given base and
    // offset, and counts one walker_patches.
    VtWalkerPatch::SetPatching(true);
    std::uint64_t before = VtStats::walker_patches.load();
    EXPECT_EQ(VtWalkerPatch::SlowLoad(guest + 0x200, 0x9000, 0x24), 0x11112222u);
    ASSERT_EQ(VtWalkerPatch::Pending().size(), 1u);
    EXPECT_EQ(VtWalkerPatch::Pending()[0].destination_offset, 0x24u);
    EXPECT_EQ(VtStats::walker_patches.load(), before + 1);
    VtWalkerPatch::SetPatching(false);
    VtWalkerPatch::Clear();
    EXPECT_TRUE(VtWalkerPatch::Pending().empty());
    EXPECT_FALSE(VtWalkerPatch::Touched().empty()); // kept by Clear
}

TEST(WalkerSlowLoad, WithoutPatchingReadsTheGuestWordDirectly) {
    // With patching off, SlowLoad reads the given address as it is.
    std::uint32_t word = 0x31415926u;
    VtWalkerPatch::SetPatching(false);
    EXPECT_EQ(VtWalkerPatch::SlowLoad(reinterpret_cast<std::uint64_t>(&word), 0, 0), 0x31415926u);
    // Patching on, but the address is not guest memory: also a direct read.
    VtWalkerPatch::SetPatching(true);
    EXPECT_EQ(VtWalkerPatch::SlowLoad(reinterpret_cast<std::uint64_t>(&word), 0, 0), 0x31415926u);
    VtWalkerPatch::SetPatching(false);
}

TEST(WalkerSlowLoad, JumpsToTheRecoveryBufferInsteadOfFaulting) {
    VtWalkerPatch::SetPatching(false);
    VtJmpBuf buffer;
    // volatile so its value after the jump is the one vt_setjmp returned; reading 0x10 jumps back
    // with 1 and leaves the slot cleared.
    volatile int result = vt_setjmp(&buffer);
    if (result == 0) {
        runtime_fault_set_recovery(&buffer);
        VtWalkerPatch::SlowLoad(0x10, 0, 0); // never read
        FAIL() << "returned";
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(runtime_fault_recovery(), nullptr);
}

TEST(WalkerSlowLoad, DmaWalkMarksWordsThatAreNotAvailable) {
    std::uint32_t target[2] = {0, 0};
    std::uint32_t source[2] = {0, 1u << 1}; // word 33 available
    std::uint32_t word = 77;
    // A 40-word walk in which word n is offset/4. A word whose bit in source is clear gets its bit
    // set in target and reads 0; offset 4*5 marks bit 5.
    VtWalkerPatch::SetDmaWalk(target, 40, source);
    std::uint64_t before = VtStats::walker_dma_words.load();
    auto address = reinterpret_cast<std::uint64_t>(&word);
    EXPECT_EQ(VtWalkerPatch::SlowLoad(address, 0, 4 * 5), 0u);   // word 5: marked, reads 0
    EXPECT_EQ(VtWalkerPatch::SlowLoad(address, 0, 4 * 33), 77u); // available: loaded
    EXPECT_EQ(VtWalkerPatch::SlowLoad(address, 0, 4 * 40), 77u); // beyond the walk
    EXPECT_EQ(target[0], 1u << 5);
    EXPECT_EQ(target[1], 0u);
    // Only the word marked unavailable is counted.
    EXPECT_EQ(VtStats::walker_dma_words.load(), before + 1);
    VtWalkerPatch::SetDmaWalk(nullptr, 0, nullptr);
    // With the walk cleared, the same word loads normally.
    EXPECT_EQ(VtWalkerPatch::SlowLoad(address, 0, 4 * 5), 77u);
}

TEST(WalkerSlowLoad, TouchedListIsCapped) {
    std::uint32_t word = 1;
    // 5000 loads to destination base 0x100 at offsets 4*i. The checks need the list to stop at
    // kMaxTouched and keep the earliest entries, its last being i = 4095.
    std::thread([&] {
        for (int i = 0; i < 5000; ++i) {
            VtWalkerPatch::SlowLoad(reinterpret_cast<std::uint64_t>(&word), 0x100,
                                    4u * static_cast<std::uint32_t>(i));
        }
        EXPECT_EQ(VtWalkerPatch::Touched().size(), VtWalkerPatch::kMaxTouched);
        EXPECT_EQ(VtWalkerPatch::Touched().back().destination_offset, 4u * 4095u);
    }).join();
}

} // namespace
