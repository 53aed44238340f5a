// The shared code buffer of all resource-table walkers and the walker's fault handler.
//
// Walkers are appended to one buffer of fixed capacity that never moves and is never freed
// while the process runs. Its pages are executable and never writable: code is copied in
// through a short-lived writable view of the same memory (runtime/compat). A walker's guest
// load that faults is answered inside the fault handler, which reads the value from the guest's
// backing store (or gives 0) and moves the thread past the load; the code is never rewritten,
// so no thread ever runs code that another thread is changing.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <ucontext.h>

#include "common/log.h"
#include "common/singleton.h"
#include "core/signals/signals.h"
#include "runtime/compat/compat.h"
#include "runtime/fault/decoder.h"
#include "runtime/fault/fault.h"
#include "runtime/memory.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "shader_recompiler/ir/passes/srt_walker_internal.h"

namespace Shader {

namespace {

struct CodeBuffer {
    CompatCodeRegion region{};
    /// Start of the executable view (null until the first walker).
    std::atomic<const u8*> begin{nullptr};
    /// Bytes in use from `begin`; published after the code is in place.
    std::atomic<u64> used{0};
    bool failed = false;
};

CodeBuffer g_code;
std::atomic<u64> g_faults{0};
/// Where a walker is assembled before it is copied in (used under the codegen mutex).
alignas(64) u8 g_scratch[SrtMaxWalkerSize];

/// Creates the buffer on first use; the caller holds the codegen mutex.
bool EnsureBuffer() {
    if (g_code.begin.load(std::memory_order_relaxed) != nullptr) {
        return true;
    }
    if (g_code.failed) {
        return false;
    }
    if (compat_code_region_create(SrtCodeCapacity, &g_code.region) != 0) {
        g_code.failed = true;
        LOG_ERROR("Render.Recompiler", "No memory for SRT walker code");
        return false;
    }
    g_code.begin.store(static_cast<const u8*>(g_code.region.exec), std::memory_order_release);
    return true;
}

/// The saved value of a 64-bit general-purpose register; false for any other register.
bool RegisterIndex(ZydisRegister reg, int& index) {
    switch (reg) {
    case ZYDIS_REGISTER_RAX:
        index = REG_RAX;
        return true;
    case ZYDIS_REGISTER_RCX:
        index = REG_RCX;
        return true;
    case ZYDIS_REGISTER_RDX:
        index = REG_RDX;
        return true;
    case ZYDIS_REGISTER_RSI:
        index = REG_RSI;
        return true;
    case ZYDIS_REGISTER_RDI:
        index = REG_RDI;
        return true;
    case ZYDIS_REGISTER_R10:
        index = REG_R10;
        return true;
    default:
        return false;
    }
}

bool IsCanonical(u64 address) {
    const u64 top = address >> 47;
    return top == 0 || top == 0x1FFFF;
}

/// Reads `size` bytes of guest memory from the backing store, 4 bytes at a time; parts that
/// are not backed read as 0. True when all of it was read.
bool ReadBacking(u64 address, u64& value, u32 size) {
    value = 0;
    bool all = true;
    for (u32 part = 0; part < size; part += 4) {
        u32 word = 0;
        if (runtime_memory_read_backing(address + part, &word, 4) != 0) {
            value |= u64{word} << (part * 8);
        } else {
            all = false;
        }
    }
    return all;
}

} // namespace

std::mutex& SrtCodegenMutex() {
    static std::mutex mutex;
    return mutex;
}

bool IsSrtWalkerCode(const void* address) {
    const u64 used = g_code.used.load(std::memory_order_acquire);
    const u8* const begin = g_code.begin.load(std::memory_order_acquire);
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    return begin != nullptr && at >= start && at - start < used;
}

u64 SrtCodeUsed() {
    return g_code.used.load(std::memory_order_acquire);
}

u64 SrtWalkerFaultCount() {
    return g_faults.load(std::memory_order_relaxed);
}

void InstallSrtWalkerSignalHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The decoder must exist before a fault needs it: the handler may not allocate.
        Common::DecoderImpl::Instance();
        Common::Singleton<Core::SignalDispatch>::Instance()->InstallAccessViolationHandler(
            &SrtWalkerSignalHandler, 1);
    });
}

bool GenerateWalker(const WalkerInputs& inputs, PersistentSrtInfo& srt_info) {
    InstallSrtWalkerSignalHandler();
    std::scoped_lock lock{SrtCodegenMutex()};
    if (!EnsureBuffer()) {
        return false;
    }
    const u64 used = g_code.used.load(std::memory_order_relaxed);
    const u8* const begin = g_code.begin.load(std::memory_order_relaxed);
    const u64 room = std::min<u64>(SrtMaxWalkerSize, SrtCodeCapacity - used);
    const auto at = reinterpret_cast<u64>(begin) + used;
    const size_t size = SrtDetail::Assemble(inputs, g_scratch, room, at % 8);
    if (size == 0) {
        if (room < SrtMaxWalkerSize) {
            LOG_ERROR("Render.Recompiler", "SRT walker code buffer is full");
        }
        return false;
    }
    if (compat_code_region_write(&g_code.region, used, g_scratch, size) != 0) {
        LOG_ERROR("Render.Recompiler", "SRT walker code could not be placed");
        return false;
    }
    g_code.used.store(used + size, std::memory_order_release);
    srt_info.walker = reinterpret_cast<PersistentSrtInfo::Walker>(at);
    srt_info.code_size = size;
    srt_info.flat_buf_size = inputs.flat_dwords;
    srt_info.dma_start = inputs.dma_mask_dword;
    return true;
}

namespace {

// Installed at static initialization wherever the flattening pass is linked, so that the
// pipeline cache can have walkers generated from stored inputs before any translation, and the
// GPU's fault handlers can tell walker code apart.
[[maybe_unused]] const bool g_generator_installed = [] {
    SetWalkerGenerator(&GenerateWalker);
    SetWalkerCodeCheck(&IsSrtWalkerCode);
    return true;
}();

} // namespace

} // namespace Shader

bool SrtWalkerSignalHandler(void* context, void* fault_address) {
    auto* const signal = static_cast<Core::SignalContext*>(context);
    ucontext_t* const uc = signal->uc;
    const u64 rip = static_cast<u64>(uc->uc_mcontext.gregs[REG_RIP]);
    if (!Shader::IsSrtWalkerCode(reinterpret_cast<const void*>(rip))) {
        return false;
    }
    const u64 begin = reinterpret_cast<u64>(Shader::g_code.begin.load(std::memory_order_acquire));
    const u64 end = begin + Shader::g_code.used.load(std::memory_order_acquire);
    u8 bytes[15];
    const u64 length = std::min<u64>(sizeof(bytes), end - rip);
    std::memcpy(bytes, reinterpret_cast<const void*>(rip), length);

    ZydisDecodedInstruction inst;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    if (Common::DecoderImpl::Instance().decodeInstruction(inst, ops, bytes, length) < 0 ||
        inst.mnemonic != ZYDIS_MNEMONIC_MOV || inst.operand_count_visible < 2 ||
        ops[0].type != ZYDIS_OPERAND_TYPE_REGISTER || ops[1].type != ZYDIS_OPERAND_TYPE_MEMORY ||
        ops[1].mem.type != ZYDIS_MEMOP_TYPE_MEM || ops[1].mem.segment == ZYDIS_REGISTER_FS ||
        ops[1].mem.segment == ZYDIS_REGISTER_GS) {
        return false;
    }
    // The walker's two guest loads: a table pointer (mov rdi, qword [rdi + ...]) and a dword
    // (mov r10d, dword [rax]). Its other loads read its own stack and flat buffer.
    const auto& mem = ops[1].mem;
    u32 size = 0;
    int target = 0;
    if (ops[0].reg.value == ZYDIS_REGISTER_RDI && ops[1].size == 64 &&
        mem.base == ZYDIS_REGISTER_RDI &&
        (mem.index == ZYDIS_REGISTER_NONE || mem.index == ZYDIS_REGISTER_R10)) {
        size = 8;
        target = REG_RDI;
    } else if (ops[0].reg.value == ZYDIS_REGISTER_R10D && ops[1].size == 32 &&
               mem.base == ZYDIS_REGISTER_RAX && mem.index == ZYDIS_REGISTER_NONE &&
               mem.disp.value == 0) {
        size = 4;
        target = REG_R10;
    } else {
        return false;
    }
    int base_index = 0;
    u64 address = 0;
    if (!Shader::RegisterIndex(mem.base, base_index)) {
        return false;
    }
    address = static_cast<u64>(uc->uc_mcontext.gregs[base_index]);
    if (mem.index != ZYDIS_REGISTER_NONE) {
        int index = 0;
        if (!Shader::RegisterIndex(mem.index, index)) {
            return false;
        }
        const u64 scale = mem.scale == 0 ? 1 : mem.scale;
        address += static_cast<u64>(uc->uc_mcontext.gregs[index]) * scale;
    }
    address += static_cast<u64>(mem.disp.value);
    // A non-canonical address faults as a general protection fault, which reports no address.
    const auto fault = reinterpret_cast<u64>(fault_address);
    const bool covers = fault >= address && fault - address < size;
    const bool non_canonical =
        fault == 0 && (!Shader::IsCanonical(address) || !Shader::IsCanonical(address + size - 1));
    if (!covers && !non_canonical) {
        return false;
    }
    u64 value = 0;
    if (!Shader::ReadBacking(address, value, size) && runtime_fault_recovery() != nullptr) {
        return false; // the guarded access that runs this walker recovers instead
    }
    uc->uc_mcontext.gregs[target] = static_cast<greg_t>(value);
    uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip + inst.length);
    Shader::g_faults.fetch_add(1, std::memory_order_relaxed);
    return true;
}
