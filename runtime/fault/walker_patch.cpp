/*
 * Emulates 32-bit loads made by generated resource-table walker code from guest pages, and records
 * where each loaded word landed in the walker's output. Generated code calls VtWalkerSlowLoad
 * through globals.slow_load. That call notes the destination, may answer from the thread's DMA
 * mask, and otherwise reads the backing store while patching is on. Defer serves a fault handler:
 * it recognises a faulting "mov r10d, [mem]" followed by "mov [rsi+disp], r10d", supplies the word
 * from the backing store and resumes at the store. All lists and DMA settings are per thread, so
 * the setup calls, the walk, and reading and clearing the lists must happen on one thread.
 */
#include "runtime/fault/walker_patch.h"

#include <cstdlib>
#include <cstring>

#include "core/signals/signals.h"
#include "runtime/fault/decoder.h"
#include "runtime/fault/fault.h"
#include "runtime/memory.h"

namespace VtStats {
std::atomic<u64> walker_patches{0};
std::atomic<u64> walker_dma_words{0};
} // namespace VtStats

namespace VtWalkerPatch {

// The page table starts null and slow_load points at VtWalkerSlowLoad; generated code reads both
// fields through this object's address.
Globals globals{nullptr, &VtWalkerSlowLoad};

namespace {

struct ThreadState {
    std::vector<Patch> pending;
    std::vector<Touch> touched;
    // Set by SetPatching; only while it is true does the slow path read the backing store and
    // record a pending patch.
    bool patching = false;
    // Together with dma_count and dma_source this is the current DMA walk: bit masks indexed by
    // output word, one u32 per 32 words. A null target means no walk.
    u32* dma_target = nullptr;
    u32 dma_count = 0;
    const u32* dma_source = nullptr;
    ThreadState() {
        // Room up front: the fault path appends without growing in the common case.
        pending.reserve(1024);
        touched.reserve(kMaxTouched);
    }
};

ThreadState& state() {
    thread_local ThreadState s;
    return s;
}

// The saved register for a base or index register; false for registers a walker
// load does not use (rsp, rbp, r12 to r15, rip, segment registers, ...).
bool register_value(const ucontext_t* uc, ZydisRegister reg, u64* out) {
    int index;
    switch (reg) {
    // A missing register reads as zero, so an absent base or index adds nothing to the address
    // Defer computes.
    case ZYDIS_REGISTER_NONE:
        *out = 0;
        return true;
    case ZYDIS_REGISTER_RAX:
        index = REG_RAX;
        break;
    case ZYDIS_REGISTER_RCX:
        index = REG_RCX;
        break;
    case ZYDIS_REGISTER_RDX:
        index = REG_RDX;
        break;
    case ZYDIS_REGISTER_RBX:
        index = REG_RBX;
        break;
    case ZYDIS_REGISTER_RSI:
        index = REG_RSI;
        break;
    case ZYDIS_REGISTER_RDI:
        index = REG_RDI;
        break;
    case ZYDIS_REGISTER_R8:
        index = REG_R8;
        break;
    case ZYDIS_REGISTER_R9:
        index = REG_R9;
        break;
    case ZYDIS_REGISTER_R10:
        index = REG_R10;
        break;
    case ZYDIS_REGISTER_R11:
        index = REG_R11;
        break;
    default:
        return false;
    }
    *out = static_cast<u64>(uc->uc_mcontext.gregs[index]);
    return true;
}

// Copies up to 15 instruction bytes at address; returns how many could be read.
std::size_t fetch(u64 address, u8* out) {
    // The faulting instruction's own (4 KiB or larger) page is executable, hence
    // readable; the bytes past its end may not be.
    constexpr u64 page = 4096;
    // Bytes left on the instruction's page. For address % 4096 == 4090 this is 6, so 6 bytes are
    // copied directly and the other 9 go through the fault-guarded read.
    u64 direct = page - address % page;
    if (direct >= 15) {
        std::memcpy(out, reinterpret_cast<const void*>(address), 15);
        return 15;
    }
    std::memcpy(out, reinterpret_cast<const void*>(address), direct);
    std::size_t n = direct;
    if (runtime_fault_safe_read(reinterpret_cast<const void*>(address + direct), out + direct,
                                15 - direct)) {
        n = 15;
    }
    return n;
}

// Only a plain 32-bit memory operand without an fs or gs override qualifies, because Defer adds no
// segment base when it computes the address.
bool is_memory32(const ZydisDecodedOperand& op) {
    return op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.size == 32 &&
           op.mem.type == ZYDIS_MEMOP_TYPE_MEM && op.mem.segment != ZYDIS_REGISTER_FS &&
           op.mem.segment != ZYDIS_REGISTER_GS;
}

bool is_r10d(const ZydisDecodedOperand& op) {
    return op.type == ZYDIS_OPERAND_TYPE_REGISTER && op.reg.value == ZYDIS_REGISTER_R10D;
}

} // namespace

extern "C" u32 VtWalkerSlowLoad(u64 guest_address, u64 destination_base, u32 destination_offset) {
    ThreadState& s = state();
    if (s.touched.size() < kMaxTouched) {
        s.touched.push_back({destination_base, destination_offset});
    }
    // Example: destination_offset 200 is word 50, so bit 1 << 18 of mask word 1 is tested in
    // dma_source and set in dma_target.
    u32 word = destination_offset / 4;
    if (s.dma_target && word < s.dma_count) {
        u32 bit = 1u << (word % 32);
        // A word whose source bit is clear is marked in the target and answered with 0 without
        // touching guest memory. Words with the bit set, or at or past dma_count, go on to a real
        // read.
        if (!(s.dma_source[word / 32] & bit)) {
            s.dma_target[word / 32] |= bit;
            VtStats::walker_dma_words.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
    }
    u32 value;
    // A pending patch is recorded only while patching is on and the backing store supplied all 4
    // bytes; the backing copy is returned.
    if (s.patching && runtime_memory_read_backing(guest_address, &value, 4)) {
        s.pending.push_back({destination_base, destination_offset, guest_address});
        VtStats::walker_patches.fetch_add(1, std::memory_order_relaxed);
        return value;
    }
    // The recovery buffer is cleared before the jump, so it is used at most once.
    if (VtJmpBuf* buffer = runtime_fault_recovery()) {
        runtime_fault_set_recovery(nullptr);
        vt_longjmp(buffer, 1);
    }
    return *reinterpret_cast<const volatile u32*>(guest_address);
}

bool Defer(void* context, void* fault_address) {
    auto* c = static_cast<Core::SignalContext*>(context);
    ucontext_t* uc = c->uc;
    const auto& decoder = Common::DecoderImpl::Instance();
    u64 rip = static_cast<u64>(uc->uc_mcontext.gregs[REG_RIP]);

    u8 bytes[15];
    std::size_t available = fetch(rip, bytes);
    ZydisDecodedInstruction load;
    ZydisDecodedOperand load_ops[ZYDIS_MAX_OPERAND_COUNT];
    if (decoder.decodeInstruction(load, load_ops, bytes, available) < 0 ||
        load.mnemonic != ZYDIS_MNEMONIC_MOV || load.operand_count_visible < 2 ||
        !is_r10d(load_ops[0]) || !is_memory32(load_ops[1])) {
        return false;
    }
    const auto& mem = load_ops[1].mem;
    u64 base, index;
    if (!register_value(uc, mem.base, &base) || !register_value(uc, mem.index, &index)) {
        return false;
    }
    u64 scale = mem.scale == 0 ? 1 : mem.scale;
    u64 address = base + index * scale + static_cast<u64>(mem.disp.value);
    auto fault = reinterpret_cast<u64>(fault_address);
    // The fault must lie inside the 4 loaded bytes: for address 0x1000, faults at 0x1000 to 0x1003
    // pass and 0x1004 is rejected.
    if (fault < address || fault - address >= 4) {
        return false;
    }

    // The next instruction must store r10d to [rsi + a non-negative disp]; that store gives the
    // destination of the patch.
    u64 next = rip + load.length;
    available = fetch(next, bytes);
    ZydisDecodedInstruction store;
    ZydisDecodedOperand store_ops[ZYDIS_MAX_OPERAND_COUNT];
    if (decoder.decodeInstruction(store, store_ops, bytes, available) < 0 ||
        store.mnemonic != ZYDIS_MNEMONIC_MOV || store.operand_count_visible < 2 ||
        !is_memory32(store_ops[0]) || !is_r10d(store_ops[1]) ||
        store_ops[0].mem.base != ZYDIS_REGISTER_RSI ||
        store_ops[0].mem.index != ZYDIS_REGISTER_NONE || store_ops[0].mem.disp.value < 0) {
        return false;
    }

    u32 value;
    if (!runtime_memory_read_backing(address, &value, 4)) {
        return false;
    }
    // Writing the zero-extended value into all of r10 matches what a 32-bit mov into r10d leaves.
    uc->uc_mcontext.gregs[REG_R10] = static_cast<greg_t>(value);
    // Execution resumes at the store, which then runs for real and writes r10d into the walker's
    // output.
    uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(next);
    state().pending.push_back({static_cast<u64>(uc->uc_mcontext.gregs[REG_RSI]),
                               static_cast<u32>(store_ops[0].mem.disp.value), address});
    return true;
}

const std::vector<Touch>& Touched() {
    return state().touched;
}

const std::vector<Patch>& Pending() {
    return state().pending;
}

void Clear() {
    state().pending.clear();
}

void ClearTouched() {
    state().touched.clear();
}

void SetPatching(bool patching) {
    state().patching = patching;
}

bool DmaTables() {
    static const bool on = [] {
        const char* value = std::getenv("VT_DMA_TABLES");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

void SetDmaWalk(u32* target, u32 count, const u32* source) {
    ThreadState& s = state();
    s.dma_target = target;
    s.dma_count = target ? count : 0;
    s.dma_source = target ? source : nullptr;
}

} // namespace VtWalkerPatch
