// Replaces the console's ring-buffer and shared-memory plumbing between vertex-pipeline stages by
// attribute writes and reads: export-shader ring stores, local-shader shared-memory writes,
// geometry-shader emitted-vertex stores and input-vertex loads.

#include <span>

#include <fmt/format.h>

#include "common/log.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

// Every refusal goes through here; being [[noreturn]], it lets callers refuse inside a branch and
// carry on as if that branch had returned.
[[noreturn]] void Refuse(const std::string& what) {
    throw ShaderRefused(what);
}

// A buffer access counts as ring traffic only when both the slc and glc bits of its flags are set;
// stores and loads with either bit clear are left as they are by the rewrites below.
bool IsRingAccess(const Inst& inst) {
    const BufferInstInfo flags{static_cast<u32>(inst.RawFlags())};
    return flags.slc && flags.glc;
}

/// Param0 + index; an index past the last parameter refuses the shader.
Attribute Param(u32 index) {
    if (index >= NumParams) {
        Refuse(fmt::format("ring data in parameter {}, past the last parameter", index));
    }
    return static_cast<Attribute>(static_cast<u32>(Attribute::Param0) + index);
}

// The byte offset comes from the same packed flags word that holds the slc and glc bits.
u32 ImmOffset(const Inst& inst) {
    return BufferInstInfo{static_cast<u32>(inst.RawFlags())}.imm_offset;
}

/// Rewrites `inst` in place into SetAttribute(attribute, value, component).
void RewriteToSetAttribute(Inst& inst, Attribute attribute, const F32& value, u32 component) {
    // The operands are overwritten in place, so the instruction keeps its position and its uses.
    // The flags are cleared because they held the buffer store's bits.
    inst.ReplaceOpcode(Opcode::SetAttribute);
    inst.SetArg(0, Value{attribute});
    inst.SetArg(1, value);
    inst.SetArg(2, Value{component});
    inst.SetFlags(u32{0});
}

// Each 16-byte slot of the export vertex is one four-component attribute: slot 0 is Position0,
// slot n is Param n-1, and the dword within the slot is the component. For offset 36, slot 36>>4 =
// 2 gives Param1, and component (36>>2)&3 = 1.
void EliminateExportRing(const Program& program, const RuntimeInfo& runtime_info) {
    // vertex_data_size is multiplied by four to give the byte bound that every store offset must
    // stay under.
    const u32 vertex_bytes = runtime_info.hw.es_info.vertex_data_size * 4;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::StoreBufferU32 || !IsRingAccess(inst)) {
                continue;
            }
            const u32 offset = ImmOffset(inst);
            if (offset >= vertex_bytes) {
                Refuse(fmt::format("export ring store at {} beyond the {}-byte vertex", offset,
                                   vertex_bytes));
            }
            const Attribute attribute =
                offset < 16 ? Attribute::Position0 : Param((offset >> 4) - 1);
            IREmitter ir{inst};
            // The stored dword is argument 2 of the buffer store. It is reinterpreted as F32
            // without changing its bits, because SetAttribute takes a float.
            const F32 value = ir.BitCast<F32, U32>(U32{inst.Arg(2)});
            RewriteToSetAttribute(inst, attribute, value, (offset >> 2) & 3);
        }
    }
}

// Shared-memory addresses map only to parameters, with no position slot. Every 16 bytes is one
// Param and each dword is one component, so a 64-bit write at address 24 becomes Param1 components
// 2 and 3.
void EliminateLocalShared(const Program& program) {
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::WriteSharedU32 && op != Opcode::WriteSharedU64) {
                continue;
            }
            const Value address = inst.Arg(0);
            // Only a constant address can be mapped to a fixed attribute while the shader is being
            // translated.
            if (!address.IsImmediate()) {
                Refuse("local shader shared-memory write at a computed address");
            }
            const u32 a = address.U32();
            IREmitter ir{inst};
            const auto write = [&](u32 at, const U32& word) {
                ir.SetAttribute(Param(at >> 4), ir.BitCast<F32, U32>(word), (at >> 2) & 3);
            };
            if (op == Opcode::WriteSharedU32) {
                write(a, U32{inst.Arg(1)});
            } else {
                // Element 0 of the 64-bit value goes to address a and element 1 to a+4. That is
                // the next component, or the first component of the next Param when a+4 crosses a
                // 16-byte boundary.
                const Value words = ir.UnpackUint2x32(U64{inst.Arg(1)});
                write(a, U32{ir.CompositeExtract(words, 0)});
                write(a + 4, U32{ir.CompositeExtract(words, 1)});
            }
            // The replacement attribute writes have already been emitted, so the original shared
            // write is removed.
            inst.Invalidate();
        }
    }
}

// A non-primary position slot may carry none, point size, render-target index, viewport index, or
// any code from CullDist0 through ClipDist7. The range is compared by numeric value, so this test
// depends on the enum's ordering.
bool IsExportableOutput(Output output) {
    const u32 code = static_cast<u32>(output);
    return output == Output::None || output == Output::PointSize ||
           output == Output::RenderTargetIndex || output == Output::ViewportIndex ||
           (code >= static_cast<u32>(Output::CullDist0) &&
            code <= static_cast<u32>(Output::ClipDist7));
}

void EliminateGeometryRings(const Program& program, const RuntimeInfo& runtime_info) {
    Info& info = program.info;
    const HwGeometryRuntimeInfo& gs = runtime_info.hw.gs_info;
    // The copy shader's code decides where each attribute lives in the ring, and without it no
    // store can be mapped.
    if (gs.vs_copy == 0) {
        Refuse("geometry shader without a copy shader");
    }
    const std::span<const u32> code{reinterpret_cast<const u32*>(gs.vs_copy),
                                    static_cast<size_t>(gs.vs_copy_size)};
    if (code.empty() || code[0] != 0xBEEB03FF) {
        Refuse("geometry copy shader does not start with s_mov_b32 vcc_hi, #imm");
    }
    info.gs_copy_data = ParseCopyShader(code);
    const CopyShaderData& copy = info.gs_copy_data;

    // The vertex size used for the ring span is the larger of the declared size and the number of
    // dwords the copy shader reads. For example, a declared 4 with a copy shader reading 6 gives
    // 6, with a warning. A count of zero from the copy shader keeps the declared size.
    u32 vertex_size = gs.out_vertex_data_size;
    if (copy.num_dwords != 0 && vertex_size < copy.num_dwords) {
        LOG_WARNING("Render.Vulkan",
                    "VERT_ITEMSIZE {} is different than actual number of dwords per vertex {}",
                    vertex_size, copy.num_dwords);
        vertex_size = copy.num_dwords;
    }
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::StoreBufferU32 && IsRingAccess(inst)) {
                // Worked example: with copy.output_vertices = 4 the component span is 16, so h =
                // 70 gives l = 6 and m = 64. With 4 output vertices of 8 dwords the ring span is
                // 128, so m stays 64 and the copy shader's map is searched at key 1024.
                const u32 h = ImmOffset(inst);
                const u32 component_span = 4 * copy.output_vertices;
                const u32 ring_span = 4 * gs.output_vertices * vertex_size;
                // A zero span would make the modulo below divide by zero, so an empty layout
                // refuses the shader instead.
                if (component_span == 0 || ring_span == 0) {
                    Refuse("geometry ring store without a ring layout");
                }
                const u32 l = h < component_span ? h : h % component_span;
                u32 m = h - l;
                if (m >= ring_span) {
                    m %= ring_span;
                }
                const auto it = copy.attr_map.find(16 * m);
                if (it == copy.attr_map.end()) {
                    Refuse(fmt::format("geometry ring offset {} is not read by the copy shader",
                                       16 * m));
                }
                const auto [attribute, component] = it->second;
                IREmitter ir{inst};
                const F32 value = ir.BitCast<F32, U32>(U32{inst.Arg(2)});
                // Position0 is exported as is. Other position slots carry side outputs that
                // gs.outputs picks per component, indexed from Position1. A slot whose output is
                // outside the exportable set refuses the shader.
                if (IsPosition(attribute)) {
                    if (attribute != Attribute::Position0) {
                        const u32 group =
                            static_cast<u32>(attribute) - static_cast<u32>(Attribute::Position1);
                        const Output output = gs.outputs[group][component & 3];
                        if (!IsExportableOutput(output)) {
                            Refuse(fmt::format("Unhandled output {} on attribute {}",
                                               static_cast<u32>(output), NameOf(attribute)));
                        }
                    }
                    ExportPosition(ir, gs, false, attribute, component & 3, value);
                } else {
                    ir.SetAttribute(attribute, value, component);
                }
                // The emitted attribute write or position export now does the store's work, so the
                // ring store itself is removed.
                inst.Invalidate();
            } else if (op == Opcode::LoadBufferU32 && IsRingAccess(inst)) {
                const BufferInstInfo flags{static_cast<u32>(inst.RawFlags())};
                // With idx_en the vertex comes from address component 0, otherwise from component
                // 1; component 2 is the ring offset. Both must be constants to name a fixed input
                // vertex and attribute.
                const Value vertex = GetBufferAddressComponent(&inst, flags.idx_en ? 0 : 1);
                const Value ring = GetBufferAddressComponent(&inst, 2);
                if (!vertex.IsImmediate() || !ring.IsImmediate()) {
                    Refuse("geometry ring load at a computed offset");
                }
                const u32 e = vertex.U32();
                const u32 f = ring.U32();
                // Each 1024 bytes of ring offset is one attribute (Position0 first, then Param0
                // onward), and each 256 bytes within it is one component; the vertex index is e
                // divided by 4. For f = 1280 and e = 8 this gives Param0, component 1, vertex 2.
                const Attribute attribute = f < 1024 ? Attribute::Position0 : Param(f / 1024 - 1);
                IREmitter ir{inst};
                const U32 value =
                    ir.BitCast<U32, F32>(ir.GetAttribute(attribute, (f >> 8) & 3, e >> 2));
                // Consumers of the load expect a U32, so the float attribute is bitcast back
                // before it replaces every use.
                inst.ReplaceUsesWith(value);
            }
        }
    }
}

} // namespace

// Only the export, local and geometry stages are rewritten; any other stage passes through
// unchanged.
void RingAccessElimination(const Program& program, const RuntimeInfo& runtime_info) {
    switch (program.info.stage) {
    case HwStage::Export:
        EliminateExportRing(program, runtime_info);
        break;
    case HwStage::Local:
        EliminateLocalShared(program);
        break;
    case HwStage::Geometry:
        EliminateGeometryRings(program, runtime_info);
        break;
    default:
        break;
    }
}

} // namespace Shader::Optimization
