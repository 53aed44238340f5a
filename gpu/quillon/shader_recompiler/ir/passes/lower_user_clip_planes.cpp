// In a vertex shader, computes the clip distances of the enabled user clip planes from the
// exported position and a buffer of plane equations, unless the shader writes clip distances
// itself.

#include <array>
#include <optional>

#include <boost/container/throw_exception.hpp>

#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

// The check compares raw output codes against the ClipDist0 and ClipDist7 codes, so any code in
// that inclusive range, in any output group, counts as a clip distance the shader writes itself.
bool ExportsClipDistances(const HwVertexRuntimeInfo& vs) {
    for (const OutputMap& group : vs.outputs) {
        for (const Output output : group) {
            const u32 code = static_cast<u32>(output);
            if (code >= static_cast<u32>(Output::ClipDist0) &&
                code <= static_cast<u32>(Output::ClipDist7)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

// Non-vertex stages return at once. For vertex shaders, the plane buffer is reserved before the
// plane mask is checked, so it is added even when no plane is enabled or when lowering is later
// skipped.
void LowerUserClipPlanes(Program& program, const RuntimeInfo& runtime_info) {
    Info& info = program.info;
    if (info.stage != HwStage::Vertex) {
        return;
    }
    BufferResource planes{};
    planes.used_types = Type::F32;
    planes.buffer_type = BufferType::ClipPlanes;
    // The new buffer's slot is the list size before the push, which is the index the pushed entry
    // takes.
    const u32 slot = static_cast<u32>(info.buffers.size());
    // A full buffer list throws bad_alloc rather than leaving the planes without a slot.
    if (!info.buffers.try_push_back(planes)) {
        boost::container::throw_bad_alloc();
    }
    const HwVertexRuntimeInfo& vs = runtime_info.hw.vs_info;
    // Only six planes exist; the mask keeps bits 0 to 5. For example, 0x45 becomes 0x05, which
    // enables planes 0 and 2.
    const u32 mask = vs.clip_plane_mask & 0x3F;
    if (mask == 0) {
        return;
    }
    if (ExportsClipDistances(vs)) {
        LOG_WARNING("Render.Vulkan",
                    "Skipping user clip plane lowering: shader {:#x} exports its own clip "
                    "distances",
                    info.pgm_hash);
        return;
    }
    // Only Position0 writes with an immediate component below 4 count. A later write of a
    // component replaces an earlier one, and last_write ends at the final such write in block-list
    // order.
    std::array<std::optional<Value>, 4> position{};
    Inst* last_write = nullptr;
    Block* last_block = nullptr;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::SetAttribute ||
                inst.Arg(0).Attribute() != Attribute::Position0 || !inst.Arg(2).IsImmediate()) {
                continue;
            }
            const u32 component = inst.Arg(2).U32();
            if (component < 4) {
                position[component] = inst.Arg(1);
                last_write = &inst;
                last_block = block;
            }
        }
    }
    // If any of x, y, z or w is never written, no distances are emitted.
    for (const std::optional<Value>& component : position) {
        if (!component) {
            return;
        }
    }
    // The plane distances use the four position values at the last write; each must be
    // available there: an immediate, a value of that block or of a block that dominates it.
    ComputeDominators(program.post_order_blocks);
    // An immediate, or a value defined in the last block, needs no check. Otherwise the
    // immediate-dominator chain of the last block is climbed; it ends at a block that is its own
    // dominator.
    for (const std::optional<Value>& component : position) {
        if (!component->IsImmediate() && component->Inst()->GetParent() != last_block) {
            bool dominates = false;
            for (Block* b = last_block; b != nullptr;) {
                if (b == component->Inst()->GetParent()) {
                    dominates = true;
                    break;
                }
                Block* const up = b->ImmediateDominator();
                b = up == b ? nullptr : up;
            }
            if (!dominates) {
                throw ShaderRefused("user clip planes: position written on divergent paths");
            }
        }
    }
    // The distance code goes right after the final position write, where all four values are
    // available.
    IREmitter ir{*last_block, std::next(Block::InstructionList::s_iterator_to(*last_write))};
    const F32 x{*position[0]};
    const F32 y{*position[1]};
    const F32 z{*position[2]};
    const F32 w{*position[3]};
    // Plane j is four floats loaded at offset j * 4 (plane 2 at 8), and its distance is x*p0 +
    // y*p1 + z*p2 + w*p3, built as one multiply then three fused multiply-adds, and written as
    // clip-distance component j.
    for (u32 j = 0; j < 6; ++j) {
        if ((mask & (1u << j)) == 0) {
            continue;
        }
        const Value plane = ir.LoadBufferF32(4, ir.Imm32(slot), ir.Imm32(j * 4), {});
        const F32 p0{ir.CompositeExtract(plane, 0)};
        const F32 p1{ir.CompositeExtract(plane, 1)};
        const F32 p2{ir.CompositeExtract(plane, 2)};
        const F32 p3{ir.CompositeExtract(plane, 3)};
        F32 distance{ir.FPMul(x, p0)};
        distance = F32{ir.FPFma(y, p1, distance)};
        distance = F32{ir.FPFma(z, p2, distance)};
        distance = F32{ir.FPFma(w, p3, distance)};
        ir.SetAttribute(Attribute::ClipDistance, distance, j);
    }
}

} // namespace Shader::Optimization
