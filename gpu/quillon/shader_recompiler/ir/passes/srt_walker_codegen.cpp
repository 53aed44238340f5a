// Code generation of the resource-table walker from its inputs.
//
// The walker is straight-line x86-64 code with the System V convention, called with the
// user-data words in rdi and the flat buffer in rsi. rdi holds the current table: the user data
// at entry, and the 48-bit address of a table while its reads are copied; it is saved on the
// stack before a nested table is loaded. Every dword copy goes through the page test: when the
// GPU page table marks the dword's page as read-protected, the slow path asks the runtime for
// the value; otherwise the dword is loaded directly. The two guest loads are the forms the fault
// handler understands: mov rdi, qword [rdi + ...] for table pointers and mov r10d, dword [rax]
// (followed by the store of r10d to the flat buffer) for dwords.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#define XBYAK_NO_OP_NAMES
#include <xbyak/xbyak.h>

#include "common/log.h"
#include "runtime/fault/decoder.h"
#include "runtime/fault/walker_patch.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "shader_recompiler/ir/passes/srt_walker_internal.h"

namespace Shader {

namespace {

using Xbyak::util::cl;
using Xbyak::util::eax;
using Xbyak::util::ecx;
using Xbyak::util::edx;
using Xbyak::util::r10;
using Xbyak::util::r10d;
using Xbyak::util::rax;
using Xbyak::util::rbp;
using Xbyak::util::rcx;
using Xbyak::util::rdi;
using Xbyak::util::rdx;
using Xbyak::util::rip;
using Xbyak::util::rsi;
using Xbyak::util::rsp;

constexpr u32 NoOp = 0xFFFFFFFFu;
/// Nested tables below the user data, at most; each costs 8 bytes of stack at walk time.
constexpr u32 MaxTableDepth = 16;
/// Nesting of an index expression, at most.
constexpr u32 MaxExpressionDepth = 48;
/// Expression nodes expanded for one walker, at most (shared operands are expanded at each
/// use, so a malformed list could otherwise grow without bound).
constexpr u32 MaxExpressionNodes = 1u << 16;

bool IsRead(u8 code) {
    return code == WalkerOp::ReadConst || code == WalkerOp::ReadConstBuffer;
}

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

u32 Fold(u8 code, u32 a, u32 b, u32 c) {
    switch (code) {
    case WalkerOp::IAdd:
        return a + b;
    case WalkerOp::ISub:
        return a - b;
    case WalkerOp::IMul:
        return a * b;
    case WalkerOp::ShiftLeft:
        return a << (b & 31);
    case WalkerOp::ShiftRight:
        return a >> (b & 31);
    case WalkerOp::BitwiseAnd:
        return a & b;
    case WalkerOp::BitwiseOr:
        return a | b;
    case WalkerOp::BitwiseXor:
        return a ^ b;
    case WalkerOp::BitwiseNot:
        return ~a;
    case WalkerOp::UMin:
        return std::min(a, b);
    case WalkerOp::UMax:
        return std::max(a, b);
    case WalkerOp::BitFieldUExtract:
        return (a >> (b & 31)) & ~(0xFFFFFFFFu << (c & 31));
    default:
        return 0;
    }
}

/// Checks the whole list before any code is emitted: operand references, the copy order of the
/// stores, the flat-buffer sizes, and that every table and index names something the walker
/// has by the time it needs it.
bool Validate(const WalkerInputs& in, std::vector<u16>& slot_of) {
    const std::vector<WalkerOp>& ops = in.ops;
    if (ops.empty() || ops.size() > WalkerInputs::MaxOps) {
        return false;
    }
    slot_of.assign(ops.size(), 0);
    u32 next_slot = NumUserDataRegs;
    for (size_t i = 0; i < ops.size(); ++i) {
        const WalkerOp& op = ops[i];
        if (op.code >= WalkerOp::NumCodes || op.reserved != 0) {
            return false;
        }
        for (u32 a = 0; a < OperandCount(op.code); ++a) {
            if (op.args[a] >= i || ops[op.args[a]].code == WalkerOp::Store) {
                return false;
            }
        }
        if (op.code == WalkerOp::UserData && op.value >= NumUserDataRegs) {
            return false;
        }
        if (IsRead(op.code)) {
            const u8 table = ops[op.args[0]].code;
            if (table != WalkerOp::UserData && !IsRead(table)) {
                return false;
            }
        }
        if (op.code == WalkerOp::Store) {
            const u32 read = op.args[0];
            if (!IsRead(ops[read].code) || slot_of[read] != 0 || op.slot != next_slot ||
                next_slot >= 0xFFFF) {
                return false;
            }
            slot_of[read] = static_cast<u16>(next_slot++);
        }
    }
    const u32 copied = next_slot;
    if (copied == NumUserDataRegs) {
        return false; // nothing to copy: no walker
    }
    if (in.dma_mask_dword == 0) {
        return in.flat_dwords == copied;
    }
    return in.dma_mask_dword == copied && in.flat_dwords == copied + (copied + 31) / 32;
}

class WalkerEmitter {
public:
    WalkerEmitter(Xbyak::CodeGenerator& c_, const WalkerInputs& in_) : c{c_}, in{in_} {}

    /// Emits the walker; `phase` is the final address of the code modulo 8 (the tail is
    /// aligned to 8 there). False when the inputs are refused.
    bool Emit(u64 phase) {
        std::vector<u16> final_slots;
        if (!Validate(in, final_slots)) {
            return false;
        }
        slot_of.assign(in.ops.size(), 0);
        for (size_t i = 0; i < in.ops.size(); ++i) {
            const WalkerOp& op = in.ops[i];
            if (op.code != WalkerOp::Store) {
                continue;
            }
            if (!EmitCopy(op.args[0], op.slot)) {
                return false;
            }
            slot_of[op.args[0]] = op.slot;
        }
        while (!stack.empty()) {
            c.pop(rdi);
            stack.pop_back();
        }
        c.ret();
        const u64 end = phase + c.getSize();
        if (end % 8 != 0) {
            c.nop(8 - end % 8);
        }
        static constexpr char Tag[8] = {'V', 'W', 'A', 'L', 'K', 'W', '0', '1'};
        for (const char ch : Tag) {
            c.db(static_cast<u8>(ch));
        }
        c.L(globals);
        c.dq(reinterpret_cast<u64>(&VtWalkerPatch::globals));
        c.ready();
        return true;
    }

private:
    /// Loads the tables down to `table` into rdi, saving each enclosing table on the stack and
    /// dropping the tables that are not on its path.
    bool EnterTable(u32 table) {
        std::array<u32, MaxTableDepth + 1> path{};
        u32 depth = 0;
        for (u32 t = table;;) {
            if (depth > MaxTableDepth) {
                return false;
            }
            path[depth++] = t;
            const WalkerOp& op = in.ops[t];
            if (op.code == WalkerOp::UserData) {
                break;
            }
            // A table pointer is read from the place its own copy came from, so that copy must
            // be there already.
            if (slot_of[t] == 0) {
                return false;
            }
            t = op.args[0];
        }
        std::reverse(path.begin(), path.begin() + depth);
        size_t common = 0;
        while (common < stack.size() && common < depth && stack[common] == path[common]) {
            ++common;
        }
        while (stack.size() > common) {
            c.pop(rdi);
            stack.pop_back();
        }
        for (u32 i = static_cast<u32>(common); i < depth; ++i) {
            const WalkerOp& op = in.ops[path[i]];
            c.push(rdi);
            if (op.code == WalkerOp::UserData) {
                // The 64-bit pointer must lie inside the 16 user-data words.
                if (op.value + 1 >= NumUserDataRegs) {
                    return false;
                }
                c.mov(rdi, c.qword[rdi + static_cast<int>(op.value * 4)]);
            } else if (!LoadIndexed(op.args[1], true)) {
                return false;
            }
            c.mov(r10, 0xFFFFFFFFFFFFull);
            c.and_(rdi, r10);
            stack.push_back(path[i]);
        }
        return true;
    }

    /// rdi := qword at rdi + 4 * index (pointer), or rax := rdi + 4 * index (dword address).
    /// Four times the index is taken modulo 2^32 and added without sign in both forms.
    bool LoadIndexed(u32 index, bool pointer) {
        const WalkerOp& op = in.ops[index];
        if (op.code == WalkerOp::Immediate && op.value * 4u < 0x80000000u) {
            const int disp = static_cast<int>(op.value * 4u);
            if (pointer) {
                c.mov(rdi, c.qword[rdi + disp]);
            } else {
                c.lea(rax, c.ptr[rdi + disp]);
            }
            return true;
        }
        if (op.code == WalkerOp::Immediate) {
            c.mov(r10d, op.value * 4u);
        } else {
            if (!ComputeOffset(index, 0)) {
                return false;
            }
            c.shl(r10d, 2);
            c.mov(r10d, r10d);
        }
        if (pointer) {
            c.mov(rdi, c.qword[rdi + r10]);
        } else {
            c.lea(rax, c.ptr[rdi + r10]);
        }
        return true;
    }

    bool EmitCopy(u32 read, u16 slot) {
        const WalkerOp& op = in.ops[read];
        if (!EnterTable(op.args[0]) || !LoadIndexed(op.args[1], false)) {
            return false;
        }
        const int disp = static_cast<int>(slot) * 4;
        Xbyak::Label direct, store;
        // Page test: only guest addresses below 2^40 have a page-table byte.
        c.mov(rdx, c.qword[rip + globals]);
        c.mov(rcx, c.qword[rdx]);
        c.test(rcx, rcx);
        c.jz(direct, Xbyak::CodeGenerator::T_SHORT);
        c.mov(rdx, rax);
        c.shr(rdx, 40);
        c.jnz(direct, Xbyak::CodeGenerator::T_SHORT);
        c.push(rax);
        c.shr(rax, 12);
        c.test(c.byte[rcx + rax], 0x80);
        c.pop(rax);
        c.jz(direct, Xbyak::CodeGenerator::T_SHORT);
        // Slow path: SlowLoad(address, flat buffer, byte offset of the slot), on a 16-byte
        // aligned stack.
        c.push(rdi);
        c.push(rsi);
        c.push(rbp);
        c.mov(rbp, rsp);
        c.and_(rsp, -16);
        c.mov(rdi, rax);
        c.mov(edx, static_cast<u32>(disp));
        c.mov(rax, c.qword[rip + globals]);
        c.call(c.qword[rax + 8]);
        c.mov(rsp, rbp);
        c.pop(rbp);
        c.pop(rsi);
        c.pop(rdi);
        c.mov(r10d, eax);
        c.jmp(store, Xbyak::CodeGenerator::T_SHORT);
        c.L(direct);
        c.mov(r10d, c.dword[rax]);
        c.L(store);
        c.mov(c.dword[rsi + disp], r10d);
        return true;
    }

    bool IsImm(u32 index) const {
        return in.ops[index].code == WalkerOp::Immediate;
    }
    u32 Imm(u32 index) const {
        return in.ops[index].value;
    }

    /// Constant value of an operation whose operands are all immediates (the flattening pass
    /// does not produce them; a stored list may).
    bool TryFold(const WalkerOp& op, u32& value) const {
        const u32 count = OperandCount(op.code);
        u32 v[3]{};
        for (u32 a = 0; a < count; ++a) {
            if (!IsImm(op.args[a])) {
                return false;
            }
            v[a] = Imm(op.args[a]);
        }
        value = Fold(op.code, v[0], v[1], v[2]);
        return true;
    }

    /// r10d := the value of operation `index` (emitted code uses ecx, edx and the stack as
    /// scratch and leaves the stack balanced).
    bool ComputeOffset(u32 index, u32 depth) {
        if (depth > MaxExpressionDepth || ++nodes > MaxExpressionNodes) {
            return false;
        }
        const WalkerOp& op = in.ops[index];
        switch (op.code) {
        case WalkerOp::Immediate:
            c.mov(r10d, op.value);
            return true;
        case WalkerOp::UserData:
            c.mov(r10d, c.dword[rsi + static_cast<int>(op.value * 4)]);
            return true;
        case WalkerOp::ReadConst:
        case WalkerOp::ReadConstBuffer:
            // The copy the walker made before; a read not copied yet cannot be used.
            if (slot_of[index] == 0) {
                return false;
            }
            c.mov(r10d, c.dword[rsi + static_cast<int>(slot_of[index]) * 4]);
            return true;
        case WalkerOp::Store:
        case WalkerOp::NumCodes:
            return false;
        default:
            break;
        }
        u32 folded = 0;
        if (TryFold(op, folded)) {
            c.mov(r10d, folded);
            return true;
        }
        switch (op.code) {
        case WalkerOp::IAdd:
            return EmitComputeOffsetIAdd32(op, depth);
        case WalkerOp::ISub:
            return EmitComputeOffsetISub32(op, depth);
        case WalkerOp::IMul:
            return EmitComputeOffsetIMul32(op, depth);
        case WalkerOp::ShiftLeft:
            return EmitComputeOffsetShiftLeftLogical32(op, depth);
        case WalkerOp::ShiftRight:
            return EmitComputeOffsetShiftRightLogical32(op, depth);
        case WalkerOp::BitwiseAnd:
            return EmitComputeOffsetBitwiseAnd32(op, depth);
        case WalkerOp::BitwiseOr:
            return EmitComputeOffsetBitwiseOr32(op, depth);
        case WalkerOp::BitwiseXor:
            return EmitComputeOffsetBitwiseXor32(op, depth);
        case WalkerOp::BitwiseNot:
            return EmitComputeOffsetBitwiseNot32(op, depth);
        case WalkerOp::UMin:
            return EmitComputeOffsetUMin32(op, depth);
        case WalkerOp::UMax:
            return EmitComputeOffsetUMax32(op, depth);
        case WalkerOp::BitFieldUExtract:
            return EmitComputeOffsetBitFieldUExtract(op, depth);
        default:
            return false;
        }
    }

    /// The commutative operations: both computed, or one computed and one immediate.
    template <typename Both, typename WithImm>
    bool Commutative(const WalkerOp& op, u32 depth, Both both, WithImm with_imm) {
        const u32 a = op.args[0], b = op.args[1];
        if (!IsImm(a) && !IsImm(b)) {
            if (!ComputeOffset(a, depth + 1)) {
                return false;
            }
            c.push(r10);
            if (!ComputeOffset(b, depth + 1)) {
                return false;
            }
            both();
            c.add(rsp, 8);
            return true;
        }
        const u32 computed = IsImm(a) ? b : a;
        const u32 imm = IsImm(a) ? Imm(a) : Imm(b);
        if (!ComputeOffset(computed, depth + 1)) {
            return false;
        }
        with_imm(imm);
        return true;
    }

    bool EmitComputeOffsetIAdd32(const WalkerOp& op, u32 depth) {
        return Commutative(
            op, depth, [&] { c.add(r10d, c.dword[rsp]); }, [&](u32 imm) { c.add(r10d, imm); });
    }

    bool EmitComputeOffsetISub32(const WalkerOp& op, u32 depth) {
        const u32 a = op.args[0], b = op.args[1];
        if (!IsImm(a) && !IsImm(b)) {
            if (!ComputeOffset(a, depth + 1)) {
                return false;
            }
            c.push(r10);
            if (!ComputeOffset(b, depth + 1)) {
                return false;
            }
            c.neg(r10d);
            c.add(r10d, c.dword[rsp]);
            c.add(rsp, 8);
            return true;
        }
        if (IsImm(b)) {
            if (!ComputeOffset(a, depth + 1)) {
                return false;
            }
            c.sub(r10d, Imm(b));
            return true;
        }
        if (!ComputeOffset(b, depth + 1)) {
            return false;
        }
        c.neg(r10d);
        c.add(r10d, Imm(a));
        return true;
    }

    bool EmitComputeOffsetIMul32(const WalkerOp& op, u32 depth) {
        return Commutative(
            op, depth, [&] { c.imul(r10d, c.dword[rsp]); },
            [&](u32 imm) { c.imul(r10d, r10d, static_cast<int>(imm)); });
    }

    bool EmitComputeOffsetBitwiseAnd32(const WalkerOp& op, u32 depth) {
        return Commutative(
            op, depth, [&] { c.and_(r10d, c.dword[rsp]); }, [&](u32 imm) { c.and_(r10d, imm); });
    }

    bool EmitComputeOffsetBitwiseOr32(const WalkerOp& op, u32 depth) {
        return Commutative(
            op, depth, [&] { c.or_(r10d, c.dword[rsp]); }, [&](u32 imm) { c.or_(r10d, imm); });
    }

    bool EmitComputeOffsetBitwiseXor32(const WalkerOp& op, u32 depth) {
        return Commutative(
            op, depth, [&] { c.xor_(r10d, c.dword[rsp]); }, [&](u32 imm) { c.xor_(r10d, imm); });
    }

    bool EmitComputeOffsetBitwiseNot32(const WalkerOp& op, u32 depth) {
        if (!ComputeOffset(op.args[0], depth + 1)) {
            return false;
        }
        c.not_(r10d);
        return true;
    }

    /// Unsigned minimum (`below` false: cmova) or maximum (cmovb).
    bool MinMax(const WalkerOp& op, u32 depth, bool maximum) {
        const auto select = [&](const Xbyak::Operand& other) {
            c.cmp(r10d, other);
            if (maximum) {
                c.cmovb(r10d, other);
            } else {
                c.cmova(r10d, other);
            }
        };
        return Commutative(
            op, depth, [&] { select(c.dword[rsp]); },
            [&](u32 imm) {
                c.mov(ecx, imm);
                select(ecx);
            });
    }

    bool EmitComputeOffsetUMin32(const WalkerOp& op, u32 depth) {
        return MinMax(op, depth, false);
    }

    bool EmitComputeOffsetUMax32(const WalkerOp& op, u32 depth) {
        return MinMax(op, depth, true);
    }

    /// Shifts: the count is computed and saved first so that it can be popped into rcx.
    bool Shift(const WalkerOp& op, u32 depth, bool left) {
        const u32 a = op.args[0], b = op.args[1];
        const auto by_cl = [&] {
            if (left) {
                c.shl(r10d, cl);
            } else {
                c.shr(r10d, cl);
            }
        };
        if (!IsImm(a) && !IsImm(b)) {
            if (!ComputeOffset(b, depth + 1)) {
                return false;
            }
            c.push(r10);
            if (!ComputeOffset(a, depth + 1)) {
                return false;
            }
            c.pop(rcx);
            by_cl();
            return true;
        }
        if (IsImm(b)) {
            if (!ComputeOffset(a, depth + 1)) {
                return false;
            }
            const int count = static_cast<int>(Imm(b) & 31);
            if (left) {
                c.shl(r10d, count);
            } else {
                c.shr(r10d, count);
            }
            return true;
        }
        if (!ComputeOffset(b, depth + 1)) {
            return false;
        }
        c.mov(ecx, r10d);
        c.mov(r10d, Imm(a));
        by_cl();
        return true;
    }

    bool EmitComputeOffsetShiftLeftLogical32(const WalkerOp& op, u32 depth) {
        return Shift(op, depth, true);
    }

    bool EmitComputeOffsetShiftRightLogical32(const WalkerOp& op, u32 depth) {
        return Shift(op, depth, false);
    }

    bool EmitComputeOffsetBitFieldUExtract(const WalkerOp& op, u32 depth) {
        const u32 base = op.args[0], offset = op.args[1], count = op.args[2];
        if (IsImm(base)) {
            c.mov(r10d, Imm(base));
        } else if (!ComputeOffset(base, depth + 1)) {
            return false;
        }
        bool on_stack = false;
        if (!IsImm(offset)) {
            c.push(r10);
            if (!ComputeOffset(offset, depth + 1)) {
                c.add(rsp, 8);
                return false;
            }
            c.mov(ecx, r10d);
            c.shr(c.dword[rsp], cl);
            if (IsImm(count)) {
                c.pop(r10);
            } else {
                on_stack = true;
            }
        } else {
            c.shr(r10d, static_cast<int>(Imm(offset) & 31));
            if (!IsImm(count)) {
                c.push(r10);
                on_stack = true;
            }
        }
        if (!on_stack) {
            c.and_(r10d, ~(0xFFFFFFFFu << (Imm(count) & 31)));
            return true;
        }
        if (!ComputeOffset(count, depth + 1)) {
            c.add(rsp, 8);
            return false;
        }
        c.mov(ecx, r10d);
        c.mov(edx, 1);
        c.shl(edx, cl);
        c.dec(edx);
        c.and_(c.dword[rsp], edx);
        c.pop(r10);
        return true;
    }

    Xbyak::CodeGenerator& c;
    const WalkerInputs& in;
    Xbyak::Label globals;
    /// Slot of each read copied so far (0: not yet).
    std::vector<u16> slot_of;
    /// Tables loaded into rdi, outermost first (the user data is below the first).
    std::vector<u32> stack;
    u32 nodes = 0;
};

} // namespace

namespace SrtDetail {

size_t Assemble(const WalkerInputs& inputs, u8* buffer, size_t capacity, u64 phase) {
    try {
        Xbyak::CodeGenerator c{capacity, buffer};
        WalkerEmitter emitter{c, inputs};
        if (!emitter.Emit(phase)) {
            return 0;
        }
        return c.getSize();
    } catch (const Xbyak::Error& error) {
        LOG_ERROR("Render.Recompiler", "SRT walker generation failed: {}", error.what());
        return 0;
    }
}

} // namespace SrtDetail

std::vector<u8> AssembleWalker(const WalkerInputs& inputs) {
    std::vector<u8> code(SrtMaxWalkerSize);
    code.resize(SrtDetail::Assemble(inputs, code.data(), code.size(), 0));
    return code;
}

std::string DisassembleWalker(std::span<const u8> code, u64 address) {
    const Common::DecoderImpl& decoder = Common::DecoderImpl::Instance();
    std::string text;
    size_t at = 0;
    while (at < code.size()) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        const u64 length = std::min<u64>(15, code.size() - at);
        if (decoder.decodeInstruction(inst, operands, code.data() + at, length) < 0) {
            break;
        }
        text += decoder.disassembleInst(inst, operands, address + at);
        text += '\n';
        at += inst.length;
    }
    return text;
}

} // namespace Shader
