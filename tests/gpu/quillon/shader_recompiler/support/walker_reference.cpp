/*
 * C++ references for the generated resource-table walker. FoldWalkerOp evaluates one arithmetic
 * op, ReferenceWalk runs an op list, WalkerBuilder appends ops and hands out flat-buffer slots,
 * and CheckWalkerForms disassembles generated code against allowed forms and a fixed tail. Ops
 * name earlier results by index, so ReferenceWalk makes one forward pass that keeps one value per
 * op.
 */
#include "walker_reference.h"

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "runtime/fault/decoder.h"
#include "runtime/fault/walker_patch.h"

namespace Kv8Test {

using Shader::WalkerOp;

// Shift and extract positions are reduced mod 32, and unknown codes give 0. Extract example: a =
// 0xABCD, b = 4, c = 8 gives 0xBC. A count of 0 or 32 gives 0.
u32 FoldWalkerOp(u8 code, u32 a, u32 b, u32 c) {
    switch (code) {
    case WalkerOp::IAdd:
        return a + b;
    case WalkerOp::ISub:
        return a - b;
    case WalkerOp::IMul:
        return a * b;
    case WalkerOp::ShiftLeft:
        return a << (b % 32);
    case WalkerOp::ShiftRight:
        return a >> (b % 32);
    case WalkerOp::BitwiseAnd:
        return a & b;
    case WalkerOp::BitwiseOr:
        return a | b;
    case WalkerOp::BitwiseXor:
        return a ^ b;
    case WalkerOp::BitFieldUExtract: {
        const u32 count = c % 32;
        return count == 0 ? 0 : (a >> (b % 32)) & ((u32{1} << count) - 1);
    }
    case WalkerOp::BitwiseNot:
        return ~a;
    case WalkerOp::UMin:
        return std::min(a, b);
    case WalkerOp::UMax:
        return std::max(a, b);
    default:
        return 0;
    }
}

// where holds the address each UserData or read came from. A later read loads 8 bytes at that
// address, keeps the low 48 bits as the table address and adds index*4, computed in 32 bits.
// Example: index 5 reads the table address + 20.
void ReferenceWalk(const Shader::WalkerInputs& inputs, const u32* user_data, u32* flat) {
    const size_t count = inputs.ops.size();
    std::vector<u32> values(count);
    // Where each read's dword is (its table address plus the index), and each table's address.
    std::vector<u64> where(count);
    const auto load64 = [](u64 address) {
        u64 value;
        std::memcpy(&value, reinterpret_cast<const void*>(address), 8);
        return value;
    };
    for (size_t i = 0; i < count; ++i) {
        const WalkerOp& op = inputs.ops[i];
        switch (op.code) {
        case WalkerOp::UserData:
            values[i] = user_data[op.value];
            where[i] = reinterpret_cast<u64>(user_data + op.value);
            break;
        case WalkerOp::Immediate:
            values[i] = op.value;
            break;
        case WalkerOp::ReadConst:
        case WalkerOp::ReadConstBuffer: {
            const u64 table = load64(where[op.args[0]]) & 0xFFFFFFFFFFFFull;
            where[i] = table + static_cast<u32>(values[op.args[1]] * 4u);
            std::memcpy(&values[i], reinterpret_cast<const void*>(where[i]), 4);
            break;
        }
        case WalkerOp::Store:
            // Stores copy a value into its flat slot and leave no value of their own.
            flat[op.slot] = values[op.args[0]];
            break;
        default:
            values[i] =
                FoldWalkerOp(op.code, values[op.args[0]], values[op.args[1]], values[op.args[2]]);
            break;
        }
    }
}

// The returned index is how later ops name this result as an argument.
u32 WalkerBuilder::Add(u8 code, u32 a, u32 b, u32 c, u32 value, u16 slot) {
    WalkerOp op;
    op.code = code;
    op.args[0] = a;
    op.args[1] = b;
    op.args[2] = c;
    op.value = value;
    op.slot = slot;
    inputs.ops.push_back(op);
    return static_cast<u32>(inputs.ops.size() - 1);
}

u16 WalkerBuilder::Store(u32 read) {
    // Slots start at 16, past the first 16 dwords that ReferenceWalk leaves alone, and each store
    // takes the next one.
    const u16 slot = next_slot++;
    Add(WalkerOp::Store, read, 0, 0, 0, slot);
    return slot;
}

Shader::WalkerInputs WalkerBuilder::Finish(bool dma) {
    inputs.flat_dwords = next_slot;
    inputs.dma_mask_dword = 0;
    // The DMA mask follows the stores in enough dwords for next_slot bits. Example: next_slot 40
    // puts the mask at dword 40 with 2 dwords, so flat_dwords is 42.
    if (dma) {
        inputs.dma_mask_dword = next_slot;
        inputs.flat_dwords = next_slot + (next_slot + 31u) / 32u;
    }
    return inputs;
}

std::string CheckWalkerForms(std::span<const u8> code, u64 address) {
    // The instruction forms of the walker, as the decoder's Intel text shows them.
    static const std::regex allowed{
        "push (rdi|rsi|rbp|rax|r10)|pop (rdi|rsi|rbp|rax|r10|rcx)|"
        // table pointers and dword addresses
        "mov rdi, \\[rdi(\\+r10\\*1)?(\\+0x[0-9A-F]+)?\\]|mov r10, 0xFFFFFFFFFFFF|"
        "and rdi, r10|lea rax, \\[rdi(\\+r10\\*1)?(\\+0x[0-9A-F]+)?\\]|"
        // the page test
        "mov (rdx|rax), \\[0x[0-9A-F]+\\]|mov rcx, \\[rdx\\]|test rcx, rcx|mov rdx, rax|"
        "shr rdx, 0x28|shr rax, 0x0C|test byte ptr \\[rcx\\+rax\\*1\\], 0x80|"
        "j(z|nz|mp) 0x[0-9A-F]+|"
        // the slow load
        "mov rbp, rsp|and rsp, 0xFFFFFFFFFFFFFFF0|mov rdi, rax|mov edx, 0x[0-9A-F]+|"
        "call \\[rax\\+0x08\\]|mov rsp, rbp|mov r10d, eax|"
        // the copy
        "mov r10d, \\[rax\\]|mov \\[rsi(\\+0x[0-9A-F]+)?\\], r10d|"
        // index computations
        "mov r10d, (0x[0-9A-F]+|r10d|\\[rsi(\\+0x[0-9A-F]+)?\\])|shl r10d, 0x02|"
        "(add|and|or|xor|imul|cmp|cmovnbe|cmovb) r10d, \\[rsp\\]|"
        "(add|sub|and|or|xor) r10d, 0x[0-9A-F]+|imul r10d, r10d, 0x[0-9A-F]+|(neg|not) r10d|"
        "mov ecx, (0x[0-9A-F]+|r10d)|cmp r10d, ecx|(cmovnbe|cmovb) r10d, ecx|"
        "(shl|shr) r10d, (cl|0x[0-9A-F]+)|add rsp, 0x08|shr dword ptr \\[rsp\\], cl|"
        "mov edx, 0x01|shl edx, cl|dec edx|and \\[rsp\\], edx|"
        "ret"};
    const Common::DecoderImpl& decoder = Common::DecoderImpl::Instance();
    std::set<u64> starts;
    std::vector<std::pair<u64, u64>> jumps; // (instruction, target)
    // RIP-relative loads may only name the last 8 bytes, where the globals address is kept.
    const u64 globals_slot = address + code.size() - 8;
    size_t at = 0;
    bool returned = false;
    // A linear decode up to the first ret, where each instruction's Intel text must match a form.
    while (at < code.size() && !returned) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        if (decoder.decodeInstruction(inst, ops, code.data() + at,
                                      std::min<size_t>(15, code.size() - at)) < 0) {
            return fmt::format("+{:#x}: does not decode", at);
        }
        const u64 here = address + at;
        const std::string text = decoder.disassembleInst(inst, ops, here);
        if (!std::regex_match(text, allowed)) {
            return fmt::format("+{:#x}: {} is not a walker instruction", at, text);
        }
        starts.insert(here);
        for (u32 i = 0; i < inst.operand_count_visible; ++i) {
            const ZydisDecodedOperand& op = ops[i];
            // Relative jump targets are only recorded here, since forward targets are not decoded
            // yet.
            if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && op.imm.is_relative) {
                jumps.emplace_back(here, here + inst.length + op.imm.value.u);
            }
            if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.base == ZYDIS_REGISTER_RIP &&
                here + inst.length + static_cast<u64>(op.mem.disp.value) != globals_slot) {
                return fmt::format("+{:#x}: {} does not read the globals address", at, text);
            }
        }
        returned = inst.mnemonic == ZYDIS_MNEMONIC_RET;
        at += inst.length;
    }
    if (!returned) {
        return "no ret";
    }
    // Every jump must land at the start of a decoded instruction.
    for (const auto& [from, to] : jumps) {
        if (!starts.contains(to)) {
            return fmt::format("+{:#x}: jump to +{:#x}, not an instruction of the walker",
                               from - address, to - address);
        }
    }
    // NOP filler up to a multiple of 8, then the tag and the globals address.
    while (at < code.size() && (address + at) % 8 != 0) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        if (decoder.decodeInstruction(inst, ops, code.data() + at,
                                      std::min<size_t>(15, code.size() - at)) < 0 ||
            inst.mnemonic != ZYDIS_MNEMONIC_NOP) {
            return fmt::format("+{:#x}: filler is not a NOP", at);
        }
        at += inst.length;
    }
    // Exactly 16 bytes must remain: the 8-byte tag, then the globals address.
    if (code.size() - at != 16 || std::memcmp(code.data() + at, "VWALKW01", 8) != 0) {
        return "tail is not \"VWALKW01\" and the globals address";
    }
    u64 globals = 0;
    std::memcpy(&globals, code.data() + at + 8, 8);
    if (globals != reinterpret_cast<u64>(&VtWalkerPatch::globals)) {
        return "the tail does not hold the globals address";
    }
    return {};
}

} // namespace Kv8Test
