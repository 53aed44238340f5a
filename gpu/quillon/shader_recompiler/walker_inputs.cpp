/*
 * Turns walker inputs into bytes and back, builds the fixed table-word walker, and holds the
 * process-wide generator and code-check hooks. Serialize writes a 16-byte header (flat_dwords,
 * dma_mask_dword, a u64 count) and then the raw operation array. Parse reads the same layout into
 * a local copy and assigns `out` only after every check passes. The two hooks are atomic function
 * pointers, stored with release and loaded with acquire, so RegenerateWalker and InWalkerCode
 * return false until the matching setter has run.
 */
#include "shader_recompiler/walker_inputs.h"

#include <atomic>
#include <cstring>

#include "shader_recompiler/info.h"
#include "shader_recompiler/table_word_walker.h"

namespace Shader {

namespace {

std::atomic<WalkerGenerator> g_generator{nullptr};
std::atomic<WalkerCodeCheck> g_code_check{nullptr};

// Gives how many leading args each code reads. Codes not listed (the binary operations and both
// reads) take two, so a new code with a different count must be added here or Parse checks the
// wrong args.
u32 OperandCount(u8 code) {
    switch (code) {
    case WalkerOp::UserData:
    case WalkerOp::Immediate:
        return 0;
    case WalkerOp::BitwiseNot:
    case WalkerOp::Store:
        return 1;
    case WalkerOp::BitFieldUExtract:
        return 3;
    default:
        return 2;
    }
}

} // namespace

std::vector<u8> WalkerInputs::Serialize() const {
    // Layout: flat_dwords at byte 0, dma_mask_dword at 4, the count at 8, then the operations;
    // e.g. 4 operations take 16 + 4 * 20 = 96 bytes.
    std::vector<u8> bytes(16 + ops.size() * sizeof(WalkerOp));
    const u64 count = ops.size();
    std::memcpy(bytes.data(), &flat_dwords, 4);
    std::memcpy(bytes.data() + 4, &dma_mask_dword, 4);
    std::memcpy(bytes.data() + 8, &count, 8);
    // Skipped for an empty list, whose data() may be null.
    if (!ops.empty()) {
        std::memcpy(bytes.data() + 16, ops.data(), ops.size() * sizeof(WalkerOp));
    }
    return bytes;
}

bool WalkerInputs::Parse(std::span<const u8> bytes, WalkerInputs& out) {
    if (bytes.size() < 16) {
        return false;
    }
    WalkerInputs inputs;
    u64 count = 0;
    std::memcpy(&inputs.flat_dwords, bytes.data(), 4);
    std::memcpy(&inputs.dma_mask_dword, bytes.data() + 4, 4);
    std::memcpy(&count, bytes.data() + 8, 8);
    const u64 rest = bytes.size() - 16;
    // The division test comes before the product is trusted, so count * 20 cannot overflow, and
    // the equality rejects trailing bytes; e.g. 100 bytes leave 84, which is no multiple of 20, so
    // the parse fails.
    if (count > MaxOps || count > rest / sizeof(WalkerOp) || count * sizeof(WalkerOp) != rest) {
        return false;
    }
    // The flat buffer must cover the user-data words and fit a u16 slot, and a nonzero DMA mask
    // index must lie inside it.
    if (inputs.flat_dwords < NumUserDataRegs || inputs.flat_dwords > 0xFFFF ||
        (inputs.dma_mask_dword != 0 && inputs.dma_mask_dword >= inputs.flat_dwords)) {
        return false;
    }
    inputs.ops.resize(count);
    if (count != 0) {
        std::memcpy(inputs.ops.data(), bytes.data() + 16, count * sizeof(WalkerOp));
    }
    // Stores may land from NumUserDataRegs up to, but not including, the DMA mask dword if there
    // is one, and otherwise the flat-buffer end.
    const u32 slot_end = inputs.dma_mask_dword != 0 ? inputs.dma_mask_dword : inputs.flat_dwords;
    for (u64 i = 0; i < count; ++i) {
        const WalkerOp& op = inputs.ops[i];
        if (op.code >= WalkerOp::NumCodes || op.reserved != 0) {
            return false;
        }
        for (u32 a = 0; a < OperandCount(op.code); ++a) {
            // Each operand must name a strictly earlier operation, which rules out cycles, and
            // never a Store, which produces no value.
            if (op.args[a] >= i || inputs.ops[op.args[a]].code == WalkerOp::Store) {
                return false;
            }
        }
        if (op.code == WalkerOp::UserData && op.value >= NumUserDataRegs) {
            return false;
        }
        if (op.code == WalkerOp::Store && (op.slot < NumUserDataRegs || op.slot >= slot_end)) {
            return false;
        }
    }
    out = std::move(inputs);
    return true;
}

// Operations 0 to 3 are: the user-data pair at `user_data`, the constant 0, a read of dword 0 of
// that table, and a store of the read into dword 16. flat_dwords of 17 leaves room for exactly
// that one dword.
WalkerInputs TableWordWalkerInputs(u32 user_data) {
    WalkerInputs inputs;
    inputs.flat_dwords = 17;
    WalkerOp table{};
    table.code = WalkerOp::UserData;
    table.value = user_data;
    WalkerOp index{};
    index.code = WalkerOp::Immediate;
    WalkerOp read{};
    read.code = WalkerOp::ReadConst;
    read.args[0] = 0;
    read.args[1] = 1;
    WalkerOp store{};
    store.code = WalkerOp::Store;
    store.slot = 16;
    store.args[0] = 2;
    inputs.ops = {table, index, read, store};
    return inputs;
}

void SetWalkerGenerator(WalkerGenerator generator) {
    g_generator.store(generator, std::memory_order_release);
}

// Because of the short-circuit, a missing generator is never called, and a refusal from an
// installed one also yields false.
bool RegenerateWalker(const WalkerInputs& inputs, PersistentSrtInfo& srt_info) {
    const WalkerGenerator generator = g_generator.load(std::memory_order_acquire);
    return generator != nullptr && generator(inputs, srt_info);
}

void SetWalkerCodeCheck(WalkerCodeCheck check) {
    g_code_check.store(check, std::memory_order_release);
}

bool InWalkerCode(const void* address) {
    const WalkerCodeCheck check = g_code_check.load(std::memory_order_acquire);
    return check != nullptr && check(address);
}

} // namespace Shader
