// Tessellation: the console's hull and domain stages exchange control points and patch constants
// through LDS at addresses computed from a small constant buffer, and hull shaders write their
// factors into a buffer. These passes find the constants, tag each LDS access with the region it
// addresses, and rewrite the accesses into control-point attribute and patch-value accesses.

#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/ir/passes/tessellation.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

// Lowers a tessellation shader's LDS traffic into attribute and patch-value operations in two
// stages, throwing ShaderRefused through this helper for any pattern it cannot lower.
// TessellationPreprocess runs first: it finds the constant-buffer descriptor that LDS addresses
// are built from, copies its strides into the runtime info, and replaces each constant word with a
// number. While doing so it ORs a region kind into the raw flags of every LDS access whose address
// depends on a region base word. HullShaderTransform or DomainShaderTransform then read those
// flags and the stored strides to pick the replacement for each access, so they must run after the
// preprocess on the same program.
[[noreturn]] void Refuse(std::string_view what) {
    throw ShaderRefused(std::string{what});
}

// Immediates never match, so callers can test any operand without first checking whether it comes
// from an instruction.
bool Is(const Value& value, Opcode op) {
    return !value.IsImmediate() && value.Inst()->GetOpcode() == op;
}

// Only these four opcodes receive region flags and are rewritten; any other shared-memory opcode
// passes through untouched.
bool IsLdsAccess(Opcode op) {
    return op == Opcode::LoadSharedU32 || op == Opcode::LoadSharedU64 ||
           op == Opcode::WriteSharedU32 || op == Opcode::WriteSharedU64;
}

bool IsHull(const Program& program) {
    return program.info.l_stage == SwStage::TessellationControl;
}

/// A ReadConstBuffer reachable from an LDS address through operands.
Inst* FindConstantRead(Inst* start) {
    // Breadth-first search backwards through operands. The visited set keeps shared subexpressions
    // from being queued twice. The first ReadConstBuffer dequeued is returned, which may be
    // `start` itself. Returns nullptr when no operand chain reaches one.
    std::unordered_set<Inst*> visited{start};
    std::deque<Inst*> queue{start};
    while (!queue.empty()) {
        Inst* const inst = queue.front();
        queue.pop_front();
        if (inst->GetOpcode() == Opcode::ReadConstBuffer) {
            return inst;
        }
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            const Value arg = inst->Arg(i);
            if (!arg.IsImmediate() && visited.insert(arg.Inst()).second) {
                queue.push_back(arg.Inst());
            }
        }
    }
    return nullptr;
}

/// Adds the region kind to the LDS accesses whose address depends on a constant read. Kinds are
/// ORed, so an address that mixes regions ends with kind 3, which the transforms refuse.
class TessConstantUseWalker {
public:
    // Depth-first search forward through users, starting from a constant read. An LDS access is
    // tagged only when the value reaches its operand 0, the address. Each access is tagged once
    // per walk, and tags from different walks accumulate.
    void Walk(Inst* read, u32 kind) {
        std::vector<std::pair<Inst*, bool>> stack; // user, ambiguous
        std::unordered_set<const Inst*> visited;
        const auto push_users = [&](Inst* inst, bool ambiguous) {
            for (const Use& use : inst->Uses()) {
                Inst* const user = use.User();
                if (IsLdsAccess(user->GetOpcode())) {
                    if (use.Operand() != 0) {
                        continue; // the stored value, not the address
                    }
                    // Set once the path passes through a phi that an earlier walk entered by a
                    // different operand. Such a phi merges addresses from two constant reads, so
                    // no single region can be given to the access.
                    if (ambiguous) {
                        Refuse(fmt::format("LDS instruction {} accesses ambiguous attribute type",
                                           NameOf(user->GetOpcode())));
                    }
                    if (visited.insert(user).second) {
                        user->SetRawFlags(user->RawFlags() | kind);
                    }
                    continue;
                }
                bool next_ambiguous = ambiguous;
                if (user->GetOpcode() == Opcode::Phi) {
                    // Phis are tracked across walks, not in the per-walk visited set. Example:
                    // walk 1 (word 2) enters a phi through operand 0. Walk 2 (word 5) then enters
                    // it through operand 1, so everything below it becomes ambiguous. A second
                    // visit within the same walk is skipped.
                    auto [it, inserted] = phis.try_emplace(user, walk, use.Operand());
                    if (!inserted) {
                        if (it->second.first == walk) {
                            continue;
                        }
                        if (it->second.second != use.Operand()) {
                            next_ambiguous = true;
                        }
                        it->second = {walk, use.Operand()};
                    }
                } else if (!visited.insert(user).second) {
                    continue;
                }
                stack.emplace_back(user, next_ambiguous);
            }
        };
        push_users(read, false);
        while (!stack.empty()) {
            const auto [inst, ambiguous] = stack.back();
            stack.pop_back();
            push_users(inst, ambiguous);
        }
        ++walk;
    }

private:
    // Per phi: the number of the walk that last reached it and the operand index it was reached
    // through.
    std::unordered_map<const Inst*, std::pair<u32, u32>> phis;
    u32 walk{1};
};

bool IsPassThrough(const Program& program, const RuntimeInfo& runtime_info) {
    return IsPassThroughHullShader(program.info, runtime_info);
}

// Returns 0 for an untagged access, otherwise 1 for the control-point region or 2 for the
// patch-constant region. In a pass-through hull shader only kind 1 is accepted, and it is reported
// as 2. HullShaderTransform therefore sends such writes to patch values and refuses such reads.
u32 GetAttributeRegionKind(const Inst& inst, const Program& program,
                           const RuntimeInfo& runtime_info) {
    const u32 flags = static_cast<u32>(inst.RawFlags());
    if (flags == 0) {
        return 0;
    }
    if (IsPassThrough(program, runtime_info)) {
        if (flags != 1) {
            Refuse("LDS access of a pass-through hull shader outside the control points");
        }
        return 2;
    }
    // A value of 3 means the address was reached from both a control-point word and a patch word.
    if (flags > 2) {
        Refuse(fmt::format("LDS instruction {} accesses ambiguous attribute type",
                           NameOf(inst.GetOpcode())));
    }
    return flags;
}

// Conservative test. An immediate counts only if it equals the stride exactly. An IMul32 counts if
// either factor does. A 24-bit extract starting at bit 0 is looked through. Anything else counts
// as not divisible.
bool IsDivisibleByStride(const Value& value, u32 stride) {
    if (value.IsImmediate()) {
        return value.Kind() == Type::U32 && value.U32() == stride;
    }
    const Inst* const inst = value.Inst();
    switch (inst->GetOpcode()) {
    case Opcode::BitFieldUExtract:
    case Opcode::BitFieldSExtract: {
        const Value offset = inst->Arg(1);
        const Value count = inst->Arg(2);
        if (offset.IsImmediate() && offset.U32() == 0 && count.IsImmediate() && count.U32() == 24) {
            return IsDivisibleByStride(inst->Arg(0), stride);
        }
        return false;
    }
    case Opcode::IMul32:
        return IsDivisibleByStride(inst->Arg(0), stride) ||
               IsDivisibleByStride(inst->Arg(1), stride);
    default:
        return false;
    }
}

/// Splits an address along IAdd32 and keeps the addends that are not multiples of the stride.
bool TryOptimizeAddendInModulo(const Value& value, u32 stride, std::vector<U32>& kept) {
    if (Is(value, Opcode::IAdd32)) {
        const bool a = TryOptimizeAddendInModulo(value.Inst()->Arg(0), stride, kept);
        const bool b = TryOptimizeAddendInModulo(value.Inst()->Arg(1), stride, kept);
        return a || b;
    }
    if (IsDivisibleByStride(value, stride)) {
        return true;
    }
    kept.push_back(U32{value});
    return false;
}

// Rebuilds the kept addends as a sum starting from 0, so (cp*48 + 20) % 48 becomes (0 + 20) % 48.
// This removes the control-point term from the modulo. When nothing was dropped, the original
// address is returned unchanged.
U32 TryOptimizeAddressModulo(const U32& address, u32 stride, IREmitter& ir) {
    std::vector<U32> kept;
    if (!TryOptimizeAddendInModulo(address, stride, kept)) {
        return address;
    }
    U32 sum = ir.Imm32(0u);
    for (const U32& addend : kept) {
        sum = U32{ir.IAdd(sum, addend)};
    }
    return sum;
}

// Splits a byte address into control point, attribute and component, assuming 16-byte
// four-component attributes. Example: stride 48 and address 116 give index 2 and offset 20, which
// is attribute 1, component 1. `second_dword` adds 4 bytes for the upper half of a 64-bit access.
// `output` chooses hull outputs instead of inputs.
F32 ReadTessControlPointAttribute(const U32& address, u32 stride, IREmitter& ir, u32 second_dword,
                                  bool output) {
    // The stride becomes the divisor of the emitted IDiv and IMod.
    if (stride == 0) {
        Refuse("tessellation control-point stride of 0");
    }
    const U32 addr = second_dword ? U32{ir.IAdd(address, ir.Imm32(4u))} : address;
    const U32 index = ir.IDiv(addr, ir.Imm32(stride));
    const U32 offset = ir.IMod(TryOptimizeAddressModulo(addr, stride, ir), ir.Imm32(stride));
    const U32 attribute{ir.ShiftRightLogical(offset, ir.Imm32(4u))};
    const U32 component{
        ir.ShiftRightLogical(U32{ir.BitwiseAnd(offset, ir.Imm32(15u))}, ir.Imm32(2u))};
    return output ? ir.ReadTcsGenericOuputAttribute(index, attribute, component)
                  : ir.GetTessGenericAttribute(index, attribute, component);
}

// Maps a dword index in the factor buffer to a Patch value for domain code 0, 1 or 2. Quads accept
// indices 0–5 and isolines 0–1, each cast directly. Triangles cast 0–2 and send index 3 to the
// interior level. Any other index or domain is refused.
Patch FactorPatch(u32 index, u32 domain) {
    switch (domain) {
    case 2: // quads
        if (index <= 5) {
            return static_cast<Patch>(index);
        }
        break;
    case 1: // triangles
        if (index <= 2) {
            return static_cast<Patch>(index);
        }
        if (index == 3) {
            return Patch::TessellationLodInteriorU;
        }
        break;
    case 0: // isolines
        if (index <= 1) {
            return static_cast<Patch>(index);
        }
        break;
    default:
        Refuse(fmt::format("tessellation domain {}", domain));
    }
    Refuse(fmt::format("tessellation factor {} of domain {}", index, domain));
}

/// The generic patch component that LDS byte `address` (of the patch-constant region) holds;
/// the patch values have room for 32 four-component attributes.
Patch PatchComponent(u32 address, u32 second) {
    // Example: byte 40 with second = 1 gives component index 11. Indices at or above 128 (byte 512
    // and up) are refused.
    const u32 index = address / 4 + second;
    if (index >= 32 * 4) {
        Refuse(fmt::format("patch constant at LDS byte {}", address));
    }
    return PatchFromIndex(index);
}

F32 AsFloat(IREmitter& ir, const Value& value) {
    // Reuses the float directly when the dword was itself a bitcast of a float, rather than adding
    // a second bitcast.
    if (Is(value, Opcode::BitCastU32F32)) {
        return F32{value.Inst()->Arg(0)};
    }
    return ir.BitCast<F32, U32>(U32{value});
}

// A buffer store is treated as a tess-factor store only when component 2 of its address (its
// offset) comes straight from the factors-buffer base attribute.
bool IsFactorStore(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::StoreBufferU32:
    case Opcode::StoreBufferU32x2:
    case Opcode::StoreBufferU32x3:
    case Opcode::StoreBufferU32x4:
        break;
    default:
        return false;
    }
    const Value address = inst.Arg(1);
    if (!Is(address, Opcode::CompositeConstructU32x3)) {
        return false;
    }
    const Value soffset = address.Inst()->Arg(2);
    return Is(soffset, Opcode::GetAttributeU32) &&
           soffset.Inst()->Arg(0).Attribute() == Attribute::TessFactorsBufferBase;
}

void LowerFactorStore(Inst& inst, u32 domain) {
    const Value element = GetBufferAddressComponent(&inst, 0);
    const Value offset = GetBufferAddressComponent(&inst, 1);
    // The address's first component must be the immediate 0 and its second an immediate, so the
    // factor index is known when the shader is compiled.
    if (!element.IsImmediate() || element.U32() != 0 || !offset.IsImmediate()) {
        Refuse("unhandled pattern in tess factor store");
    }
    const BufferInstInfo flags{static_cast<u32>(inst.RawFlags())};
    // Example: an instruction immediate offset of 8 plus an address offset of 4 gives byte 12,
    // which is factor 3. On triangles that is the interior level.
    const u32 first = (flags.imm_offset + offset.U32()) >> 2;
    IREmitter ir{inst};
    const Value data = inst.Arg(2);
    if (inst.GetOpcode() == Opcode::StoreBufferU32) {
        ir.SetPatch(FactorPatch(first, domain), AsFloat(ir, data));
    } else {
        // For vector stores, each stored component must be visible as an argument of a
        // CompositeConstruct. Component i becomes factor first + i.
        if (data.IsImmediate()) {
            Refuse("unhandled pattern in tess factor store");
        }
        const Inst* const construct = data.Inst();
        const Opcode op = construct->GetOpcode();
        if (op != Opcode::CompositeConstructU32x2 && op != Opcode::CompositeConstructU32x3 &&
            op != Opcode::CompositeConstructU32x4) {
            Refuse("unhandled pattern in tess factor store");
        }
        for (u32 i = 0; i < construct->NumArgs(); ++i) {
            ir.SetPatch(FactorPatch(first + i, domain), AsFloat(ir, construct->Arg(i)));
        }
    }
    // The buffer store is dropped once its values have been written as patch values.
    inst.Invalidate();
}

} // namespace

// Pass-through here means one output control point, an output region that starts at 0 and an
// output stride equal to the input stride. Hull stage only.
bool IsPassThroughHullShader(const Info& info, const RuntimeInfo& runtime_info) {
    const auto& hs = runtime_info.sw.hs_info;
    return info.l_stage == SwStage::TessellationControl && hs.hs_output_base == 0 &&
           hs.ls_stride == hs.hs_output_cp_stride && hs.output_control_points == 1;
}

// Returns (TessConstsInUserData, register) when descriptor word 0 comes straight from user data.
// When word 0 is loaded through a user-data pointer at an immediate dword offset, it returns
// (register, offset). Any other shape gives nullopt.
std::optional<std::pair<u32, u32>> FindTessConstantSharp(Inst* read) {
    const Value handle = read->Arg(0);
    if (!Is(handle, Opcode::CompositeConstructU32x4)) {
        return std::nullopt;
    }
    const Value word0 = handle.Inst()->Arg(0);
    if (Is(word0, Opcode::GetUserData)) {
        return std::make_pair(TessConstsInUserData,
                              static_cast<u32>(word0.Inst()->Arg(0).ScalarReg()));
    }
    if (Is(word0, Opcode::ReadConst) && word0.Inst()->Arg(1).IsImmediate()) {
        const Value base = word0.Inst()->Arg(0);
        if (Is(base, Opcode::CompositeConstructU32x2) &&
            Is(base.Inst()->Arg(0), Opcode::GetUserData)) {
            return std::make_pair(static_cast<u32>(base.Inst()->Arg(0).Inst()->Arg(0).ScalarReg()),
                                  word0.Inst()->Arg(1).U32());
        }
    }
    return std::nullopt;
}

// The search stops at the first LDS access in each block whose address reaches a constant read.
// Every block that finds one must agree on the descriptor location.
void TessellationPreprocess(Program& program, RuntimeInfo& runtime_info) {
    Info& info = program.info;
    const bool hull = IsHull(program);
    std::optional<std::pair<u32, u32>> location;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (!IsLdsAccess(inst.GetOpcode()) || inst.Arg(0).IsImmediate()) {
                continue;
            }
            Inst* const read = FindConstantRead(inst.Arg(0).Inst());
            if (read == nullptr) {
                continue;
            }
            const auto found = FindTessConstantSharp(read);
            if (!found) {
                Refuse("Failed to match tess constant sharp");
            }
            if (location && *location != *found) {
                Refuse("TessConstants V# is ambiguous");
            }
            location = found;
            break;
        }
    }
    if (!location) {
        Refuse("tessellation constants not found");
    }
    info.tess_consts_ptr_base = location->first;
    info.tess_consts_dword_offset = static_cast<s32>(location->second);
    // The constants are read from the location just stored in info, so those two assignments must
    // come first.
    TessellationDataConstantBuffer constants{};
    info.ReadTessConstantBuffer(constants);
    if (hull) {
        runtime_info.sw.hs_info.hs_output_cp_stride = constants.hs_cp_stride;
        runtime_info.sw.hs_info.ls_stride = constants.ls_stride;
        runtime_info.sw.hs_info.hs_output_base = constants.hs_output_base;
    } else {
        runtime_info.sw.ds_info.hs_output_cp_stride = constants.hs_cp_stride;
    }

    TessConstantUseWalker walker;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::ReadConstBuffer ||
                FindTessConstantSharp(&inst) != location) {
                continue;
            }
            const Value index = inst.Arg(1);
            if (!index.IsImmediate()) {
                Refuse("Tessellation constant read with dynamic index");
            }
            switch (index.U32()) {
            case 0:
                if (!hull) {
                    Refuse("domain shader reads the input control-point stride");
                }
                inst.ReplaceUsesWith(Value{constants.ls_stride});
                break;
            case 1:
                inst.ReplaceUsesWith(Value{constants.hs_cp_stride});
                break;
            case 2:
            case 3:
                // Each walk must happen before ReplaceUsesWith, because after replacement the read
                // has no users left to follow. Replacing a region base with 0 makes addresses
                // relative to their region's start. Words 2 and 3 both tag the control-point
                // region, and word 5 tags the patch-constant region.
                walker.Walk(&inst, 1);
                inst.ReplaceUsesWith(Value{0u});
                break;
            case 5:
                walker.Walk(&inst, 2);
                inst.ReplaceUsesWith(Value{0u});
                break;
            // These words are left as constant-buffer reads.
            case 4:
            case 6:
            case 7:
            case 8:
                break;
            default:
                Refuse(fmt::format("tessellation constant word {}", index.U32()));
            }
        }
    }
    if (hull) {
        const bool pass_through = IsPassThrough(program, runtime_info);
        for (Block* const block : program.blocks) {
            for (Inst& inst : *block) {
                if (inst.GetOpcode() != Opcode::BitFieldUExtract) {
                    continue;
                }
                const Value source = inst.Arg(0);
                if (!Is(source, Opcode::GetAttributeU32) ||
                    source.Inst()->Arg(0).Attribute() != Attribute::PackedHullInvocationInfo ||
                    !inst.Arg(1).IsImmediate() || !inst.Arg(2).IsImmediate()) {
                    continue;
                }
                const u32 offset = inst.Arg(1).U32();
                const u32 count = inst.Arg(2).U32();
                // In the packed hull invocation info, bits [0,8) become 0. Bits [8,13) become the
                // invocation ID, or 0 in a pass-through shader. Extracts of other fields are left
                // unchanged.
                if (offset == 0 && count == 8) {
                    inst.ReplaceUsesWith(Value{0u});
                } else if (offset == 8 && count == 5) {
                    if (pass_through) {
                        inst.ReplaceUsesWith(Value{0u});
                    } else {
                        IREmitter ir{inst};
                        inst.ReplaceUsesWith(ir.GetAttributeU32(Attribute::InvocationId, 0));
                    }
                }
            }
        }
    }
    // Folding the zeros just substituted turns patch addresses into the immediates that the
    // transforms require.
    ConstantPropagationPass(program.post_order_blocks);
}

void HullShaderTransform(Program& program, const RuntimeInfo& runtime_info) {
    const auto& hs = runtime_info.sw.hs_info;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (IsFactorStore(inst)) {
                LowerFactorStore(inst, hs.tess_type);
                continue;
            }
            // Untagged loads (region 0) are read as input control points with the input stride.
            // Region 1 loads read hull outputs with the output stride.
            if (op == Opcode::LoadSharedU32 || op == Opcode::LoadSharedU64) {
                const u32 region = GetAttributeRegionKind(inst, program, runtime_info);
                if (region >= 2) {
                    Refuse("Unhandled read of patchconst attribute in hull shader");
                }
                const bool output = region == 1;
                const u32 stride = output ? hs.hs_output_cp_stride : hs.ls_stride;
                IREmitter ir{inst};
                const U32 address{inst.Arg(0)};
                if (op == Opcode::LoadSharedU32) {
                    inst.ReplaceUsesWith(ir.BitCast<U32, F32>(
                        ReadTessControlPointAttribute(address, stride, ir, 0, output)));
                } else {
                    const U32 lo = ir.BitCast<U32, F32>(
                        ReadTessControlPointAttribute(address, stride, ir, 0, output));
                    const U32 hi = ir.BitCast<U32, F32>(
                        ReadTessControlPointAttribute(address, stride, ir, 1, output));
                    // A 64-bit load is rebuilt from two dword reads 4 bytes apart.
                    inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(lo, hi)));
                }
                continue;
            }
            if (op == Opcode::WriteSharedU32 || op == Opcode::WriteSharedU64) {
                const u32 region = GetAttributeRegionKind(inst, program, runtime_info);
                IREmitter ir{inst};
                const U32 address{inst.Arg(0)};
                std::vector<U32> dwords;
                if (op == Opcode::WriteSharedU32) {
                    dwords.push_back(U32{inst.Arg(1)});
                } else {
                    const Value words = ir.UnpackUint2x32(U64{inst.Arg(1)});
                    dwords.push_back(U32{ir.CompositeExtract(words, 0)});
                    dwords.push_back(U32{ir.CompositeExtract(words, 1)});
                }
                for (u32 i = 0; i < dwords.size(); ++i) {
                    const F32 value = ir.BitCast<F32, U32>(dwords[i]);
                    // Control-point writes take attribute and component from the address modulo
                    // the output stride. The control-point index is not passed, so the write goes
                    // to the attribute-write call's default target.
                    if (region == 1) {
                        const u32 stride = hs.hs_output_cp_stride;
                        if (stride == 0) {
                            Refuse("tessellation control-point stride of 0");
                        }
                        const U32 addr = i != 0 ? U32{ir.IAdd(address, ir.Imm32(4u))} : address;
                        const U32 offset =
                            ir.IMod(TryOptimizeAddressModulo(addr, stride, ir), ir.Imm32(stride));
                        ir.SetTcsGenericAttribute(
                            value, U32{ir.ShiftRightLogical(offset, ir.Imm32(4u))},
                            U32{ir.ShiftRightLogical(U32{ir.BitwiseAnd(offset, ir.Imm32(15u))},
                                                     ir.Imm32(2u))});
                    } else if (region == 2) {
                        if (!address.IsImmediate()) {
                            Refuse(fmt::format("patch addr non imm, inst {}", NameOf(op)));
                        }
                        ir.SetPatch(PatchComponent(address.U32(), i), value);
                    } else {
                        Refuse("LDS write outside the tessellation regions");
                    }
                }
                inst.Invalidate();
            }
        }
    }
    if (!IsPassThrough(program, runtime_info)) {
        return;
    }
    Block* const first = program.blocks.front();
    auto it = first->begin();
    while (it != first->end() && it->GetOpcode() != Opcode::Prologue) {
        ++it;
    }
    if (it == first->end() || std::next(it) == first->end()) {
        Refuse("pass-through hull shader without a prologue");
    }
    // Emission starts after the instruction that follows the prologue. This is why a prologue with
    // nothing after it is refused.
    IREmitter ir{*first, std::next(std::next(it))};
    // Number of 16-byte attributes per input control point, rounded up. Example: a stride of 40
    // gives 3, and each of the four components is copied from input to output.
    const u32 attributes = (hs.ls_stride + 15) / 16;
    for (u32 i = 0; i < attributes; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            const U32 invocation = ir.GetAttributeU32(Attribute::InvocationId, 0);
            ir.SetTcsGenericAttribute(
                ir.GetTessGenericAttribute(invocation, ir.Imm32(i), ir.Imm32(j)), ir.Imm32(i),
                ir.Imm32(j));
        }
    }
}

// Only loads are rewritten. Region 1 reads input control points using the stride stored during
// preprocessing, region 2 reads patch values, and untagged loads are refused when read is called.
void DomainShaderTransform(const Program& program, const RuntimeInfo& runtime_info) {
    const u32 stride = runtime_info.sw.ds_info.hs_output_cp_stride;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::LoadSharedU32 && op != Opcode::LoadSharedU64) {
                continue;
            }
            const u32 region = GetAttributeRegionKind(inst, program, runtime_info);
            IREmitter ir{inst};
            const U32 address{inst.Arg(0)};
            const auto read = [&](u32 second) -> F32 {
                if (region == 1) {
                    return ReadTessControlPointAttribute(address, stride, ir, second, false);
                }
                if (region == 2) {
                    if (!address.IsImmediate()) {
                        Refuse("patch address that is not an immediate");
                    }
                    return ir.GetPatch(PatchComponent(address.U32(), second));
                }
                Refuse("LDS read outside the tessellation regions");
            };
            if (op == Opcode::LoadSharedU32) {
                inst.ReplaceUsesWith(ir.BitCast<U32, F32>(read(0)));
            } else {
                const U32 lo = ir.BitCast<U32, F32>(read(0));
                const U32 hi = ir.BitCast<U32, F32>(read(1));
                inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(lo, hi)));
            }
        }
    }
}

} // namespace Shader::Optimization
