// Moves a compute shader's shared memory into a storage buffer (one region per workgroup) when
// the device has less workgroup memory than the shader needs, or cannot alias the widths the
// shader uses.

#include <boost/container/throw_exception.hpp>
#include <fmt/format.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/shared_memory.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

// Relies on every shared-memory opcode lying in one contiguous run of the opcode enum, from
// LoadSharedU16 through SharedAtomicCmpSwap64 inclusive; an opcode added outside that run would be
// missed by every loop here.
bool IsShared(Opcode op) {
    return op >= Opcode::LoadSharedU16 && op <= Opcode::SharedAtomicCmpSwap64;
}

bool Is64BitAtomic(Opcode op) {
    switch (op) {
    case Opcode::SharedAtomicIAdd64:
    case Opcode::SharedAtomicISub64:
    case Opcode::SharedAtomicSMin64:
    case Opcode::SharedAtomicUMin64:
    case Opcode::SharedAtomicSMax64:
    case Opcode::SharedAtomicUMax64:
    case Opcode::SharedAtomicInc64:
    case Opcode::SharedAtomicDec64:
    case Opcode::SharedAtomicAnd64:
    case Opcode::SharedAtomicOr64:
    case Opcode::SharedAtomicXor64:
    case Opcode::SharedAtomicCmpSwap64:
        return true;
    default:
        return false;
    }
}

// Gives exactly one Type bit per opcode: 16-bit loads and writes, 64-bit loads, writes and
// atomics, and everything else in the shared range (including 32-bit atomics) counts as 32-bit.
u32 WidthOf(Opcode op) {
    if (op == Opcode::LoadSharedU16 || op == Opcode::WriteSharedU16) {
        return static_cast<u32>(Type::U16);
    }
    if (op == Opcode::LoadSharedU64 || op == Opcode::WriteSharedU64 || Is64BitAtomic(op)) {
        return static_cast<u32>(Type::U64);
    }
    return static_cast<u32>(Type::U32);
}

} // namespace

// ORs the width bit of every shared access, so a shader with a U16 load and a U32 atomic yields
// U16|U32; the quick opcode check returns 0 without walking the blocks when no shared opcode can
// be present.
u32 CalculateSharedMemoryTypes(const Program& program) {
    if (!IR::MayContainAnyIn(program, Opcode::LoadSharedU16, Opcode::SharedAtomicCmpSwap64)) {
        return 0;
    }
    u32 types = 0;
    for (const Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            if (IsShared(inst.GetOpcode())) {
                types |= WidthOf(inst.GetOpcode());
            }
        }
    }
    return types;
}

// Stops at the first 64-bit shared atomic and returns only the U64 bit; 0 means none was found.
u32 CalculateSpecialSharedAtomicTypes(const Program& program) {
    for (const Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            if (Is64BitAtomic(inst.GetOpcode())) {
                return static_cast<u32>(Type::U64);
            }
        }
    }
    return 0;
}

void SharedMemoryToStoragePass(Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile) {
    Info& info = program.info;
    if (info.stage != HwStage::Compute || program.blocks.empty()) {
        return;
    }
    // Zero means the shader has no shared access at all, so there is nothing to move.
    u32 types = CalculateSharedMemoryTypes(program);
    if (types == 0) {
        return;
    }
    // The per-workgroup size in bytes; it is used unrounded below as the stride between workgroup
    // regions in the buffer.
    const u32 size = runtime_info.hw.cs_info.shared_memory_size;
    // The wave64 emulation later adds 32-bit scratch words to workgroup memory: the decision
    // counts them, so that what stays in workgroup memory fits the device.
    const u32 scratch = Wave64ScratchBytes(program, runtime_info, profile);
    // Adding U32 makes, say, a U16-only shader with scratch count as two widths.
    if (scratch != 0) {
        types |= static_cast<u32>(Type::U32);
    }
    // Clearing the lowest set bit leaves zero only when one width bit is set: U32 alone gives
    // true, U16|U32 gives false.
    const bool one_width = (types & (types - 1)) == 0;
    // Rounds up to a multiple of 8, e.g. 100 becomes 104; memory stays in the workgroup only if
    // this plus scratch fits the limit and the device either has explicit layout or the shader
    // uses one width.
    const u32 aligned = (size + 7) & ~7u;
    if (aligned + scratch <= profile.shared_memory_limit &&
        (profile.has_explicit_workgroup_layout || one_width)) {
        return;
    }
    // Checked before anything is changed, so a refused shader leaves Info and the IR untouched;
    // the rewrite switch below has no buffer form for these two.
    for (const Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::SharedAtomicInc64 || op == Opcode::SharedAtomicDec64) {
                throw ShaderRefused(fmt::format("{} has no storage-buffer form", NameOf(op)));
            }
        }
    }
    BufferResource buffer{};
    // Recomputed from the program rather than taken from `types`, so the U32 bit added only for
    // wave64 scratch is not claimed by the buffer.
    buffer.used_types = static_cast<Type>(CalculateSharedMemoryTypes(program));
    buffer.buffer_type = BufferType::SharedMemory;
    buffer.is_written = true;
    if (!info.buffers.try_push_back(buffer)) {
        boost::container::throw_bad_alloc();
    }
    info.shared_memory_in_buffer = true;
    // The index of the buffer just pushed; every rewritten access names it through an immediate
    // handle.
    const u32 slot = static_cast<u32>(info.buffers.size() - 1);
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (!IsShared(op)) {
                continue;
            }
            IREmitter ir{inst};
            const Value handle = ir.Imm32(slot);
            const U32 workgroup = ir.GetAttributeU32(Attribute::WorkgroupIndex, 0);
            // Each workgroup gets its own region: with size 1024, workgroup 3 and shared address
            // 16, the byte offset is 3 * 1024 + 16 = 3088.
            const U32 byte_offset{
                ir.IAdd(U32{inst.Arg(0)}, U32{ir.IMul(workgroup, ir.Imm32(size))})};
            // Buffer accesses index elements of their width.
            const u32 width = WidthOf(op);
            // Divides by the element size: 3088 becomes 772 for a 32-bit access, 1544 for 16-bit
            // and 386 for 64-bit.
            const u32 shift = width == static_cast<u32>(Type::U16)   ? 1
                              : width == static_cast<u32>(Type::U64) ? 3
                                                                     : 2;
            const U32 offset{ir.ShiftRightLogical(byte_offset, ir.Imm32(shift))};
            // Loads carry only the address, so the extra operands are read only when present and
            // stay empty otherwise.
            const Value a1 = inst.NumArgs() > 1 ? inst.Arg(1) : Value{};
            const Value a2 = inst.NumArgs() > 2 ? inst.Arg(2) : Value{};
            Value result;
            switch (op) {
            case Opcode::LoadSharedU16:
                result = ir.LoadBufferU16(handle, offset, {});
                break;
            case Opcode::LoadSharedU32:
                result = ir.LoadBufferU32(1, handle, offset, {});
                break;
            case Opcode::LoadSharedU64:
                result = ir.LoadBufferU64(handle, offset, {});
                break;
            case Opcode::WriteSharedU16:
                ir.StoreBufferU16(handle, offset, U16{a1}, {});
                break;
            case Opcode::WriteSharedU32:
                ir.StoreBufferU32(1, handle, offset, a1, {});
                break;
            case Opcode::WriteSharedU64:
                ir.StoreBufferU64(handle, offset, U64{a1}, {});
                break;
            case Opcode::SharedAtomicIAdd32:
            case Opcode::SharedAtomicIAdd64:
                result = ir.BufferAtomicIAdd(handle, offset, a1, {});
                break;
            case Opcode::SharedAtomicISub32:
            case Opcode::SharedAtomicISub64:
                result = ir.BufferAtomicISub(handle, offset, a1, {});
                break;
            case Opcode::SharedAtomicSMin32:
            case Opcode::SharedAtomicSMin64:
            case Opcode::SharedAtomicUMin32:
            case Opcode::SharedAtomicUMin64:
                // Signed and unsigned minimum share one buffer atomic, chosen by the flag; maximum
                // below works the same way.
                result = ir.BufferAtomicIMin(
                    handle, offset, a1,
                    op == Opcode::SharedAtomicSMin32 || op == Opcode::SharedAtomicSMin64, {});
                break;
            case Opcode::SharedAtomicSMax32:
            case Opcode::SharedAtomicSMax64:
            case Opcode::SharedAtomicUMax32:
            case Opcode::SharedAtomicUMax64:
                result = ir.BufferAtomicIMax(
                    handle, offset, a1,
                    op == Opcode::SharedAtomicSMax32 || op == Opcode::SharedAtomicSMax64, {});
                break;
            // Increment and decrement take no data operand, so a1 is not passed.
            case Opcode::SharedAtomicInc32:
                result = ir.BufferAtomicInc(handle, offset, {});
                break;
            case Opcode::SharedAtomicDec32:
                result = ir.BufferAtomicDec(handle, offset, {});
                break;
            case Opcode::SharedAtomicAnd32:
            case Opcode::SharedAtomicAnd64:
                result = ir.BufferAtomicAnd(handle, offset, a1, {});
                break;
            case Opcode::SharedAtomicOr32:
            case Opcode::SharedAtomicOr64:
                result = ir.BufferAtomicOr(handle, offset, a1, {});
                break;
            case Opcode::SharedAtomicXor32:
            case Opcode::SharedAtomicXor64:
                result = ir.BufferAtomicXor(handle, offset, a1, {});
                break;
            case Opcode::SharedAtomicCmpSwap32:
            case Opcode::SharedAtomicCmpSwap64:
                result = ir.BufferAtomicCmpSwap(handle, offset, a1, a2, {});
                break;
            default:
                break;
            }
            // Stores leave `result` empty and the old instruction is removed; otherwise every use
            // of the shared access is redirected to the buffer result.
            if (result.IsEmpty()) {
                inst.Invalidate();
            } else {
                inst.ReplaceUsesWith(result);
            }
        }
    }
}

} // namespace Shader::Optimization
