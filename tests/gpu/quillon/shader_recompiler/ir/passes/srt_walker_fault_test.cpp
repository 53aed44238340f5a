// The walker over guest memory that faults: tables in the runtime's guest memory, one of them on
// a page the GPU side has made inaccessible. Loads from it fault and are answered in the fault
// handler from the backing store (also while other threads run the same walker); with the page
// table set, the walker takes its slow path there instead, on an aligned stack. Unmapped,
// non-canonical and high table addresses read as 0 or go around the page table.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "core/signals/signals.h"
#include "runtime/fault/fault.h"
#include "runtime/fault/walker_patch.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "walker_reference.h"

namespace {

using Kv8Test::CheckWalkerForms;
using Kv8Test::WalkerBuilder;
using Shader::PersistentSrtInfo;
using Shader::WalkerOp;

constexpr u64 Base = kRuntimeGuestBase + 0x48000000ull;
constexpr u64 Page = kRuntimeGuestPage; // 16 KiB
constexpr u64 RootTable = Base;
constexpr u64 Protected = Base + Page;           // made inaccessible by the GPU side
constexpr u64 Leaf = Base + 2 * Page;            // reached through a pointer on the protected page
constexpr u64 Unmapped = Base + 0x100000;        // reserved, never mapped
constexpr u64 NonCanonical = 0x0000900000000000; // bit 47 set after the 48-bit mask

void SetWord(u64 address, u32 value) {
    ASSERT_EQ(runtime_memory_write_backing(address, &value, 4), 1);
}

void SetPointer(u64 address, u64 target) {
    SetWord(address, static_cast<u32>(target));
    SetWord(address + 4, static_cast<u32>(target >> 32));
}

u32 WordAt(u64 table, u32 index) {
    return 0x10000000u + static_cast<u32>((table - Base) / 4) + index;
}

/// Maps three guest pages, fills them, and installs the fault handlers (once per process).
void PrepareGuest() {
    static const bool ready = [] {
        runtime_memory_reserve();
        EXPECT_TRUE(runtime_memory::pool());
        {
            runtime_memory::MemoryWriteLock lock;
            u64 at = Base;
            EXPECT_EQ(runtime_memory::place(
                          &at, 3 * Page,
                          runtime_memory::kProtCpuRead | runtime_memory::kProtCpuWrite,
                          runtime_memory::kMapFixed, 0, runtime_memory::kKindDirect, 0, 0),
                      runtime_memory::kOk);
        }
        runtime_memory::flush_hooks();
        for (u64 table : {RootTable, Protected, Leaf}) {
            for (u32 i = 0; i < 64; ++i) {
                SetWord(table + 4 * i, WordAt(table, i));
            }
        }
        SetPointer(RootTable + 4 * 10, Protected);
        SetPointer(RootTable + 4 * 12, Unmapped);
        SetPointer(RootTable + 4 * 14, NonCanonical);
        SetPointer(Protected + 4 * 20, Leaf);
        runtime_fault_install();
        Shader::InstallSrtWalkerSignalHandler();
        runtime_memory_gpu_protect(Protected, Page, 0, 0);
        return true;
    }();
    ASSERT_TRUE(ready);
    runtime_fault_thread_init();
}

struct Walk {
    Shader::WalkerInputs inputs;
    struct Copy {
        u16 slot;
        u32 value;
        u64 table;
    };
    std::vector<Copy> expected;
    std::array<u32, 16> user_data{};
};

/// Root table in user data 2: words 3 and 40 of it, the protected table's words 5 and 7 and the
/// leaf's word 9 through the protected table's pointer, word 1 of an unmapped table and of a
/// non-canonical one (0), and the root's word 30 at an index read from the protected table.
Walk MakeWalk() {
    Walk w;
    w.user_data[2] = static_cast<u32>(RootTable);
    w.user_data[3] = static_cast<u32>(RootTable >> 32);
    w.user_data[6] = 30;
    WalkerBuilder b;
    const u32 root = b.UserData(2);
    std::map<u32, u64> tables{{root, RootTable}};
    const auto copy = [&](u32 table, u32 index_op, u32 value) {
        const u32 read = b.Read(table, index_op);
        w.expected.push_back({b.Store(read), value, tables.at(table)});
        return read;
    };
    copy(root, b.Imm(3), WordAt(RootTable, 3));
    copy(root, b.Imm(40), WordAt(RootTable, 40));
    const u32 protected_table = copy(root, b.Imm(10), static_cast<u32>(Protected));
    tables[protected_table] = Protected;
    copy(root, b.Imm(11), static_cast<u32>(Protected >> 32));
    const u32 unmapped = copy(root, b.Imm(12), static_cast<u32>(Unmapped));
    tables[unmapped] = Unmapped;
    const u32 odd = copy(root, b.Imm(14), static_cast<u32>(NonCanonical));
    tables[odd] = NonCanonical;
    const u32 five = copy(protected_table, b.Imm(5), WordAt(Protected, 5));
    copy(protected_table, b.Imm(7), WordAt(Protected, 7));
    const u32 leaf = copy(protected_table, b.Imm(20), static_cast<u32>(Leaf));
    tables[leaf] = Leaf;
    copy(leaf, b.Imm(9), WordAt(Leaf, 9));
    copy(unmapped, b.Imm(1), 0);
    copy(odd, b.Imm(1), 0);
    // An index from a word of the protected table: (word 5 & 0) + user data 6 = 30.
    copy(root, b.Add(WalkerOp::IAdd, b.Add(WalkerOp::BitwiseAnd, five, b.Imm(0)), b.UserData(6)),
         WordAt(RootTable, 30));
    w.inputs = b.Finish();
    return w;
}

std::vector<u32> Walker(const PersistentSrtInfo& srt, const Walk& w) {
    std::vector<u32> flat(srt.flat_buf_size, 0xDEADBEEFu);
    std::copy(w.user_data.begin(), w.user_data.end(), flat.begin());
    srt.walker(flat.data(), flat.data());
    return flat;
}

::testing::AssertionResult Matches(const std::vector<u32>& flat, const Walk& w) {
    for (const Walk::Copy& c : w.expected) {
        if (flat[c.slot] != c.value) {
            return ::testing::AssertionFailure()
                   << "slot " << c.slot << ": " << std::hex << flat[c.slot] << " != " << c.value;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(SrtWalkerFaults, ProtectedPagesAreReadInTheHandlerWhileOtherThreadsWalk) {
    PrepareGuest();
    const Walk w = MakeWalk();
    PersistentSrtInfo srt;
    ASSERT_TRUE(Shader::GenerateWalker(w.inputs, srt));
    ASSERT_EQ(VtWalkerPatch::globals.page_table, nullptr);
    const std::vector<u8> before(reinterpret_cast<const u8*>(srt.walker),
                                 reinterpret_cast<const u8*>(srt.walker) + srt.code_size);
    const u64 faults = Shader::SrtWalkerFaultCount();
    EXPECT_TRUE(Matches(Walker(srt, w), w));
    // Six loads fault per walk: the protected table's three words, the leaf's pointer on it,
    // and the words of the unmapped and the non-canonical table.
    EXPECT_EQ(Shader::SrtWalkerFaultCount() - faults, 6u);

    constexpr int Threads = 4;
    constexpr int Walks = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            runtime_fault_thread_init();
            for (int i = 0; i < Walks; ++i) {
                if (!Matches(Walker(srt, w), w)) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(Shader::SrtWalkerFaultCount() - faults, 6u * (1 + Threads * Walks));
    // The code is never rewritten.
    EXPECT_EQ(std::memcmp(before.data(), reinterpret_cast<const void*>(srt.walker), before.size()),
              0);
    EXPECT_EQ(CheckWalkerForms(before, reinterpret_cast<u64>(srt.walker)), "");
}

TEST(SrtWalkerFaults, GuardedWalkRecoversWhereNothingIsBacked) {
    PrepareGuest();
    const Walk w = MakeWalk();
    PersistentSrtInfo srt;
    ASSERT_TRUE(Shader::GenerateWalker(w.inputs, srt));
    VtJmpBuf jump;
    std::vector<u32> flat(srt.flat_buf_size);
    std::copy(w.user_data.begin(), w.user_data.end(), flat.begin());
    volatile int landed = vt_setjmp(&jump);
    if (landed == 0) {
        runtime_fault_set_recovery(&jump);
        srt.walker(flat.data(), flat.data());
        runtime_fault_set_recovery(nullptr);
        FAIL() << "the unmapped table did not end the guarded walk";
    }
    EXPECT_EQ(landed, 1);
    EXPECT_EQ(runtime_fault_recovery(), nullptr);
    // What was copied before the unmapped table was reached is there (the protected words
    // came from the backing store).
    EXPECT_EQ(flat[16], WordAt(RootTable, 3));
}

/// The handler claims only a walker's guest load whose address covers the fault.
TEST(SrtWalkerFaults, HandlerClaimsOnlyTheWalkerLoads) {
    PrepareGuest();
    const Walk w = MakeWalk();
    PersistentSrtInfo srt;
    ASSERT_TRUE(Shader::GenerateWalker(w.inputs, srt));
    const auto* const code = reinterpret_cast<const u8*>(srt.walker);
    // mov r10d, dword [rax]
    static constexpr u8 Load[] = {0x44, 0x8B, 0x10};
    const u8* const load =
        std::search(code, code + srt.code_size, std::begin(Load), std::end(Load));
    ASSERT_NE(load, code + srt.code_size);
    ucontext_t uc{};
    siginfo_t info{};
    Core::SignalContext context{&info, &uc};
    const auto at = [&](const void* rip) {
        uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(reinterpret_cast<u64>(rip));
    };
    const u64 word = Leaf + 4 * 9;
    uc.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(word);
    uc.uc_mcontext.gregs[REG_R10] = 0x1234;
    // Outside walker code, on a walker instruction that does not load from the guest, and on
    // the load with a fault address it does not cover.
    at(reinterpret_cast<const void*>(&CheckWalkerForms));
    EXPECT_FALSE(SrtWalkerSignalHandler(&context, reinterpret_cast<void*>(word)));
    at(code);
    EXPECT_FALSE(SrtWalkerSignalHandler(&context, reinterpret_cast<void*>(word)));
    at(load);
    EXPECT_FALSE(SrtWalkerSignalHandler(&context, reinterpret_cast<void*>(word + 4)));
    EXPECT_EQ(uc.uc_mcontext.gregs[REG_RIP], static_cast<greg_t>(reinterpret_cast<u64>(load)));
    // Covered: the backed word, the thread moves past the load.
    EXPECT_TRUE(SrtWalkerSignalHandler(&context, reinterpret_cast<void*>(word + 2)));
    EXPECT_EQ(uc.uc_mcontext.gregs[REG_R10], static_cast<greg_t>(WordAt(Leaf, 9)));
    EXPECT_EQ(uc.uc_mcontext.gregs[REG_RIP],
              static_cast<greg_t>(reinterpret_cast<u64>(load) + sizeof(Load)));
    // Nothing backed there: 0.
    at(load);
    uc.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(Unmapped);
    EXPECT_TRUE(SrtWalkerSignalHandler(&context, reinterpret_cast<void*>(Unmapped)));
    EXPECT_EQ(uc.uc_mcontext.gregs[REG_R10], 0);
}

/// A slow path that checks the walker's call: the stack is 16-byte aligned, the arguments name
/// the guest word, the flat buffer and the slot.
struct SlowCalls {
    std::atomic<int> calls{0};
    std::atomic<int> misaligned{0};
    std::atomic<int> wrong_word{0};
};
SlowCalls g_slow;

__attribute__((noinline)) u32 CheckedSlowLoad(u64 address, u64 base, u32 offset) {
    // With the frame pointer set up, the frame address is 16-byte aligned exactly when the call
    // came from an aligned stack.
    if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) % 16 != 0) {
        g_slow.misaligned.fetch_add(1);
    }
    g_slow.calls.fetch_add(1);
    u32 value = 0;
    runtime_memory_read_backing(address, &value, 4);
    if (offset % 4 != 0 || base == 0) {
        g_slow.wrong_word.fetch_add(1);
    }
    return value ^ 0xFFFFFFFFu; // marks what came through the slow path
}

TEST(SrtWalkerFaults, MarkedPagesTakeTheSlowPathOnAnAlignedStack) {
    PrepareGuest();
    const Walk w = MakeWalk();
    PersistentSrtInfo srt;
    ASSERT_TRUE(Shader::GenerateWalker(w.inputs, srt));
    // A page table of 2^28 bytes followed by 1 GiB that faults on any access.
    constexpr u64 TableBytes = u64{1} << 28;
    void* const reserve = mmap(nullptr, TableBytes + (u64{1} << 30), PROT_NONE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(reserve, MAP_FAILED);
    ASSERT_EQ(mprotect(reserve, TableBytes, PROT_READ | PROT_WRITE), 0);
    auto* const table = static_cast<u8*>(reserve);
    // The root table's and the protected table's pages are marked: their words are copied at
    // two stack depths (one and two saved tables).
    for (u64 page = RootTable >> 12; page < (Protected + Page) >> 12; ++page) {
        table[page] = 0x80;
    }
    table[Leaf >> 12] = 0x01; // tracked but readable: direct load
    const auto saved = VtWalkerPatch::globals;
    VtWalkerPatch::globals.page_table = table;
    VtWalkerPatch::globals.slow_load = &CheckedSlowLoad;
    const u64 faults = Shader::SrtWalkerFaultCount();
    std::vector<u32> flat = Walker(srt, w);
    VtWalkerPatch::globals = saved;
    Walk slow = w;
    u32 slow_words = 0;
    for (Walk::Copy& c : slow.expected) {
        if (c.table == RootTable || c.table == Protected) {
            c.value ^= 0xFFFFFFFFu;
            ++slow_words;
        }
    }
    EXPECT_TRUE(Matches(flat, slow));
    EXPECT_EQ(g_slow.calls.load(), static_cast<int>(slow_words));
    EXPECT_EQ(g_slow.misaligned.load(), 0);
    EXPECT_EQ(g_slow.wrong_word.load(), 0);
    // Only the protected table's pointer load and the two unbacked tables still fault.
    EXPECT_EQ(Shader::SrtWalkerFaultCount() - faults, 3u);

    // With the runtime's slow path and patching on, the words come from the backing store and
    // are remembered for a later refresh.
    for (u64 page = RootTable >> 12; page < Protected >> 12; ++page) {
        table[page] = 0x01;
    }
    VtWalkerPatch::globals.page_table = table;
    VtWalkerPatch::SetPatching(true);
    VtWalkerPatch::Clear();
    flat = Walker(srt, w);
    VtWalkerPatch::SetPatching(false);
    VtWalkerPatch::globals.page_table = nullptr;
    EXPECT_TRUE(Matches(flat, w));
    ASSERT_EQ(VtWalkerPatch::Pending().size(), 3u);
    EXPECT_EQ(VtWalkerPatch::Pending()[0].guest_address, Protected + 4 * 5);
    EXPECT_EQ(VtWalkerPatch::Pending()[0].destination_base, reinterpret_cast<u64>(flat.data()));
    EXPECT_EQ(VtWalkerPatch::Pending()[0].destination_offset, 4u * w.expected[6].slot);
    VtWalkerPatch::Clear();

    // A table at 2^41: its page has no byte in the table, so the walker loads it directly and
    // never reads past the table (the reserve after it would fault).
    constexpr u64 High = u64{1} << 41;
    void* const high = mmap(reinterpret_cast<void*>(High), 4096, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(high, reinterpret_cast<void*>(High));
    static_cast<u32*>(high)[6] = 0x600D600Du;
    WalkerBuilder b;
    b.Copy(b.UserData(4), b.Imm(6));
    PersistentSrtInfo high_srt;
    ASSERT_TRUE(Shader::GenerateWalker(b.Finish(), high_srt));
    std::array<u32, 16> user_data{};
    user_data[4] = static_cast<u32>(High);
    user_data[5] = static_cast<u32>(High >> 32);
    std::vector<u32> high_flat(17);
    std::copy(user_data.begin(), user_data.end(), high_flat.begin());
    std::memset(table, 0x80, 4096); // marks pages of low addresses only
    VtWalkerPatch::globals.page_table = table;
    high_srt.walker(high_flat.data(), high_flat.data());
    VtWalkerPatch::globals.page_table = nullptr;
    EXPECT_EQ(high_flat[16], 0x600D600Du);
    munmap(high, 4096);
    munmap(reserve, TableBytes + (u64{1} << 30));
}

} // namespace
