/*
 * Stands in for the shader recompiler in pipeline tests by defining TranslateProgram and the
 * SPIR-V emit functions, so callers get small hand-built modules instead of real translations.
 * Tests register a StubShader per program hash with SetStubShader. TranslateProgram looks that
 * stub up, runs its hooks and fills the Info with the resources it lists. EmitSPIRV then picks a
 * module builder by stage and fills the Info's resources into it through Builder, advancing the
 * caller's binding counters. One process-wide State holds the stubs and the kept modules under a
 * mutex, and counts calls atomically so tests can read the counts without locking.
 */
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/stub_recompiler.h"

#include <bit>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/spirv_module.h"
#include "shader_recompiler/flat_buf_override.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/spirv_tools_check.h"

namespace PipelineTest {

namespace {

using Shader::Backend::SPIRV::Id;
using Shader::Backend::SPIRV::Module;

// Shared by every test in the process: stubs keyed by program hash, the modules kept for
// validation, and atomic call counters that are read without taking the mutex.
struct State {
    std::mutex mutex;
    std::unordered_map<u64, StubShader> shaders;
    std::vector<std::vector<u32>> emitted;
    std::atomic<u32> translations{0};
    std::atomic<u32> emissions{0};
};

State& GetState() {
    static State state;
    return state;
}

// Returns a copy, so the caller can keep using it after the lock is released; an unregistered hash
// gives a default StubShader, whose hooks and flags are then whatever its defaults are.
StubShader Lookup(u64 hash) {
    State& s = GetState();
    std::scoped_lock lock{s.mutex};
    const auto it = s.shaders.find(hash);
    return it == s.shaders.end() ? StubShader{} : it->second;
}

// Stores its own copy of the words under the lock, so modules emitted from several threads all
// land in the list.
void Keep(const std::vector<u32>& words) {
    State& s = GetState();
    std::scoped_lock lock{s.mutex};
    s.emitted.push_back(words);
}

// Marks words first_word .. first_word + count - 1 as the resource's sharp and sets the low count
// bits of word_from_flat; count 4 gives 0x0F and count 8 gives 0xFF, and any count above 8 would
// not fit the u8 mask.
template <typename Resource>
void LocateWords(Resource& resource, u32 first_word, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        resource.word_index[i] = static_cast<u16>(first_word + i);
    }
    resource.word_from_flat = static_cast<u8>((1u << count) - 1);
}

/// Module pieces shared by every stage.
struct Builder {
    // The one module that every helper below appends to; Assemble is called on it both while
    // padding and at the end.
    Module m{0x00010600};
    Id void_t, bool_t, u32_t, s32_t, f32_t, vec4_t, vec3_t, vec2_t, uvec3_t;
    Id main_fn;
    // Every global declared through Var lands here and is passed to AddEntryPoint, so each
    // module's entry point lists all of its globals.
    std::vector<Id> interfaces;

    Builder() {
        m.AddCapability(spv::Capability::Shader);
        m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
        void_t = m.TypeVoid();
        bool_t = m.TypeBool();
        u32_t = m.TypeInt(32, false);
        s32_t = m.TypeInt(32, true);
        f32_t = m.TypeFloat(32);
        vec4_t = m.TypeVector(f32_t, 4);
        vec3_t = m.TypeVector(f32_t, 3);
        vec2_t = m.TypeVector(f32_t, 2);
        uvec3_t = m.TypeVector(u32_t, 3);
    }

    Id U32(u32 v) {
        return m.Constant(u32_t, v);
    }
    Id S32(s32 v) {
        return m.Constant(s32_t, v);
    }
    Id F32(f32 v) {
        return m.Constant(f32_t, v);
    }
    // Each call declares a new pointer-typed global and records it as an entry-point interface;
    // Finish and the stage builders rely on that list being complete.
    Id Var(spv::StorageClass storage, Id type) {
        const Id var = m.AddGlobalVariable(m.TypePointer(storage, type), storage);
        interfaces.push_back(var);
        return var;
    }
    Id BuiltIn(spv::StorageClass storage, Id type, spv::BuiltIn builtin) {
        const Id var = Var(storage, type);
        m.Decorate(var, spv::Decoration::BuiltIn, {static_cast<u32>(builtin)});
        return var;
    }
    /// The gl_PerVertex-like block holding only the position.
    Id PerVertex() {
        // ControlModule calls this twice and gets separate in and out block types, each carrying
        // its own Block and Position decorations.
        const Id block = m.TypeStructUnique(std::span<const Id>(&vec4_t, 1));
        m.Decorate(block, spv::Decoration::Block);
        m.MemberDecorate(block, 0, spv::Decoration::BuiltIn,
                         {static_cast<u32>(spv::BuiltIn::Position)});
        return block;
    }
    void Begin() {
        main_fn = m.OpFunction(void_t, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_t));
        m.OpLabel();
    }
    // Steps run in this order so that padding comes last and the requested size includes the entry
    // point and the execution mode; a pad of 0 adds nothing.
    std::vector<u32> Finish(spv::ExecutionModel model, u64 pad = 0) {
        m.OpReturn();
        m.OpFunctionEnd();
        m.AddEntryPoint(model, main_fn, "main", interfaces);
        if (model == spv::ExecutionModel::Fragment) {
            m.AddExecutionMode(main_fn, spv::ExecutionMode::OriginUpperLeft);
        }
        PadTo(pad);
        return m.Assemble();
    }

    /// Set 0 resources from the binding counter on, as the backend numbers them; returns the
    /// first storage buffer (or none) and advances the counters.
    Id DeclareResources(const Shader::Info& info, Shader::Backend::Bindings& bindings) {
        // Every storage buffer shares this one block type: an unsized u32 array at offset 0 with a
        // 4-byte stride.
        const Id runtime_array = m.TypeRuntimeArray(u32_t);
        m.Decorate(runtime_array, spv::Decoration::ArrayStride, {4});
        const Id block = m.TypeStructUnique(std::span<const Id>(&runtime_array, 1));
        m.Decorate(block, spv::Decoration::Block);
        m.MemberDecorate(block, 0, spv::Decoration::Offset, {0});
        // Stays empty when the Info has no buffers, which ComputeModule tests for before writing
        // anything.
        Id first_buffer{};
        for (std::size_t i = 0; i < info.buffers.size(); ++i) {
            const Id var = Var(spv::StorageClass::StorageBuffer, block);
            m.Decorate(var, spv::Decoration::DescriptorSet, {0});
            m.Decorate(var, spv::Decoration::Binding, {bindings.unified++});
            first_buffer = first_buffer ? first_buffer : var;
            ++bindings.buffer;
        }
        for (const Shader::ImageResource& image : info.images) {
            // Written images get sampled operand 2 (storage image, which needs a declared format,
            // hence Rgba8); the rest get 1 (sampled) with an unknown format.
            const Id type =
                m.TypeImage(f32_t, spv::Dim::Dim2D, 0, false, false, image.is_written ? 2 : 1,
                            image.is_written ? spv::ImageFormat::Rgba8 : spv::ImageFormat::Unknown);
            u32 count = 1;
            // In mip mode 1 the variable is an array of one image per level and takes that many
            // bindings: base_level 2 and last_level 5 give count 4, and last below base falls back
            // to 1.
            if (image.mip_mode == 1) {
                const AmdGpu::Image desc = image.GetSharp(info);
                const u32 base = static_cast<u32>(desc.base_level);
                const u32 last = static_cast<u32>(desc.last_level);
                count = last >= base ? last - base + 1 : 1;
            }
            const Id var_type = image.mip_mode == 1 ? m.TypeArray(type, U32(count)) : type;
            const Id var = Var(spv::StorageClass::UniformConstant, var_type);
            m.Decorate(var, spv::Decoration::DescriptorSet, {0});
            m.Decorate(var, spv::Decoration::Binding, {bindings.unified});
            bindings.unified += count;
        }
        for (std::size_t i = 0; i < info.samplers.size(); ++i) {
            const Id var = Var(spv::StorageClass::UniformConstant, m.TypeSampler());
            m.Decorate(var, spv::Decoration::DescriptorSet, {0});
            m.Decorate(var, spv::Decoration::Binding, {bindings.unified++});
        }
        // The push-constant block: 32 words.
        const Id words = m.TypeArray(u32_t, U32(32));
        m.Decorate(words, spv::Decoration::ArrayStride, {4});
        const Id push = m.TypeStructUnique(std::span<const Id>(&words, 1));
        m.Decorate(push, spv::Decoration::Block);
        m.MemberDecorate(push, 0, spv::Decoration::Offset, {0});
        push_block = Var(spv::StorageClass::PushConstant, push);
        // The push block has no binding, but the user-data counter still moves by one per set bit
        // in ud_mask; a mask of 0b1011 adds 3.
        bindings.user_data += static_cast<u32>(std::popcount(info.ud_mask));
        return first_buffer;
    }
    // Loads word number word of the push block; push_block is only set by DeclareResources, which
    // must run first.
    Id PushWord(u32 word) {
        const Id ptr = m.OpAccessChain(m.TypePointer(spv::StorageClass::PushConstant, u32_t),
                                       push_block, U32(0), U32(word));
        return m.OpLoad(u32_t, ptr);
    }

    /// Pads with debug strings (distinct OpStrings) so that the module has exactly `words`
    /// words; the module must be at least 3 words short of it.
    void PadTo(u64 words) {
        // Each string starts with a new serial so no two padding strings are equal.
        u32 serial = 0;
        while (words != 0) {
            // Measures the whole module again on every pass, so the loop ends as soon as the size
            // reaches the target, and returns at once if the module is already that large.
            const u64 now = m.Assemble().size();
            if (now >= words) {
                return;
            }
            const u64 missing = words - now;
            u64 take = missing;
            // A SPIR-V instruction's word count is a 16-bit field, so one string is capped at
            // 60000 words, and the cap is lowered if needed to leave at least 3 words, the
            // smallest string, for the next pass: missing 60002 takes 59999 and leaves 3.
            if (missing > 60000) {
                take = missing - 60000 >= 3 ? 60000 : missing - 3;
            }
            // An OpString of n characters takes 2 + ceil((n + 1) / 4) words.
            const u64 length = 4 * (take - 2) - 1;
            // length = 4 * (take - 2) - 1 gives a body that, with its terminator, fills take - 2
            // words exactly: take 5 gives 11 characters plus the terminator, 3 words, plus 2 words
            // of header, 5 in all.
            std::string text = std::to_string(serial++) + "_";
            text.resize(static_cast<std::size_t>(length), 'x');
            m.String(text);
        }
    }

    Id push_block{};
};

std::vector<u32> ComputeModule(const Shader::Info& info, const Shader::RuntimeInfo& runtime,
                               Shader::Backend::Bindings& bindings, u64 pad) {
    Builder b;
    const Id buffer = b.DeclareResources(info, bindings);
    const Id gid_var =
        b.BuiltIn(spv::StorageClass::Input, b.uvec3_t, spv::BuiltIn::GlobalInvocationId);
    b.Begin();
    // Without a storage buffer the shader body is empty.
    if (buffer) {
        // buffer0[x] = first user-data word pushed + x
        const Id gid = b.m.OpLoad(b.uvec3_t, gid_var);
        const Id x = b.m.OpCompositeExtract(b.u32_t, gid, 0u);
        const Id value = b.m.OpIAdd(b.u32_t, b.PushWord(4), x);
        const Id ptr = b.m.OpAccessChain(b.m.TypePointer(spv::StorageClass::StorageBuffer, b.u32_t),
                                         buffer, b.U32(0), x);
        b.m.OpStore(ptr, value);
    }
    // Finish is not used because LocalSize has to be added before padding, and Finish pads right
    // after the entry point.
    const auto& cs = runtime.hw.cs_info;
    b.m.OpReturn();
    b.m.OpFunctionEnd();
    b.m.AddEntryPoint(spv::ExecutionModel::GLCompute, b.main_fn, "main", b.interfaces);
    // A zero workgroup dimension in cs_info becomes 1, since a local size of zero is not a valid
    // execution mode.
    b.m.AddExecutionMode(b.main_fn, spv::ExecutionMode::LocalSize,
                         {std::max(cs.workgroup_size[0], 1u), std::max(cs.workgroup_size[1], 1u),
                          std::max(cs.workgroup_size[2], 1u)});
    b.PadTo(pad);
    return b.m.Assemble();
}

std::vector<u32> VertexModule(const Shader::Info& info, const Shader::RuntimeInfo& runtime,
                              Shader::Backend::Bindings& bindings, u64 pad) {
    Builder b;
    b.DeclareResources(info, bindings);
    const Id out = b.Var(spv::StorageClass::Output, b.PerVertex());
    const Id index_var = b.BuiltIn(spv::StorageClass::Input, b.s32_t, spv::BuiltIn::VertexIndex);
    // The clip-distance vectors of the export slots, at the slot's location.
    const auto& vs = runtime.hw.vs_info;
    std::vector<std::pair<u32, Id>> clip_vectors;
    // Each of the three export slots gets one vec4 output if any of its outputs is a clip
    // distance; EmitDiscardFragmentShader declares matching inputs at the same locations.
    for (u32 slot = 0; slot < 3; ++slot) {
        bool has_clip = false;
        for (const Shader::Output output : vs.outputs[slot]) {
            has_clip |= output >= Shader::Output::ClipDist0 && output <= Shader::Output::ClipDist7;
        }
        if (has_clip) {
            const Id var = b.Var(spv::StorageClass::Output, b.vec4_t);
            b.m.Decorate(var, spv::Decoration::Location, {slot});
            clip_vectors.emplace_back(slot, var);
        }
    }
    b.Begin();
    // A triangle covering the viewport: (-1,-1), (3,-1), (-1,3).
    const Id index = b.m.OpLoad(b.s32_t, index_var);
    // xi = (index << 1) & 2 and yi = index & 2: index 0 gives (0,0), index 1 gives (2,0) and index
    // 2 gives (0,2), which the 2*v - 1 below turns into the three corners.
    const Id xi =
        b.m.OpBitwiseAnd(b.s32_t, b.m.OpShiftLeftLogical(b.s32_t, index, b.S32(1)), b.S32(2));
    const Id yi = b.m.OpBitwiseAnd(b.s32_t, index, b.S32(2));
    const Id x = b.m.OpFSub(
        b.f32_t, b.m.OpFMul(b.f32_t, b.m.OpConvertSToF(b.f32_t, xi), b.F32(2.0f)), b.F32(1.0f));
    const Id y = b.m.OpFSub(
        b.f32_t, b.m.OpFMul(b.f32_t, b.m.OpConvertSToF(b.f32_t, yi), b.F32(2.0f)), b.F32(1.0f));
    const Id pos = b.m.OpCompositeConstruct(b.vec4_t, x, y, b.F32(0.5f), b.F32(1.0f));
    b.m.OpStore(
        b.m.OpAccessChain(b.m.TypePointer(spv::StorageClass::Output, b.vec4_t), out, b.U32(0)),
        pos);
    // Clip distance d = x: the left half of the viewport is outside.
    for (const auto& [slot, var] : clip_vectors) {
        // All four components get the same x, so whichever components the slot's clip outputs use,
        // they all carry the same distance.
        b.m.OpStore(var, b.m.OpCompositeConstruct(b.vec4_t, x, x, x, x));
    }
    return b.Finish(spv::ExecutionModel::Vertex, pad);
}

std::vector<u32> FragmentModule(const Shader::Info& info, const StubShader& shader,
                                Shader::Backend::Bindings& bindings) {
    Builder b;
    b.DeclareResources(info, bindings);
    std::vector<Id> outputs;
    // One output per set bit among the low 8 of mrt_mask, at the bit's location; mask 0b101 gives
    // locations 0 and 2.
    for (u32 i = 0; i < 8; ++i) {
        if ((info.mrt_mask >> i) & 1) {
            const Id var = b.Var(spv::StorageClass::Output, b.vec4_t);
            b.m.Decorate(var, spv::Decoration::Location, {i});
            outputs.push_back(var);
        }
    }
    b.Begin();
    const Id color =
        b.m.OpCompositeConstruct(b.vec4_t, b.F32(shader.color[0]), b.F32(shader.color[1]),
                                 b.F32(shader.color[2]), b.F32(shader.color[3]));
    for (const Id var : outputs) {
        b.m.OpStore(var, color);
    }
    // Fragment modules are never padded, unlike the compute and vertex modules.
    std::vector<u32> words = b.Finish(spv::ExecutionModel::Fragment);
    return words;
}

/// Control stage of four output vertices: output vertex i takes input vertex map[i]; the fourth
/// vertex of a rectangle list (three inputs) is p1 + p2 - p0.
std::vector<u32> ControlModule(bool rect_list) {
    Builder b;
    b.m.AddCapability(spv::Capability::Tessellation);
    const Id per_vertex_in = b.PerVertex();
    const Id per_vertex_out = b.PerVertex();
    // The input array is sized 32 whatever the patch size, and the output array holds the 4
    // vertices set by OutputVertices.
    const Id in = b.Var(spv::StorageClass::Input, b.m.TypeArray(per_vertex_in, b.U32(32)));
    const Id out = b.Var(spv::StorageClass::Output, b.m.TypeArray(per_vertex_out, b.U32(4)));
    const Id outer = b.BuiltIn(spv::StorageClass::Output, b.m.TypeArray(b.f32_t, b.U32(4)),
                               spv::BuiltIn::TessLevelOuter);
    b.m.Decorate(outer, spv::Decoration::Patch);
    const Id inner = b.BuiltIn(spv::StorageClass::Output, b.m.TypeArray(b.f32_t, b.U32(2)),
                               spv::BuiltIn::TessLevelInner);
    b.m.Decorate(inner, spv::Decoration::Patch);
    const Id invocation_var =
        b.BuiltIn(spv::StorageClass::Input, b.s32_t, spv::BuiltIn::InvocationId);
    b.Begin();
    const Id ptr_out_f32 = b.m.TypePointer(spv::StorageClass::Output, b.f32_t);
    // Every outer and inner tessellation level is 1, so each patch becomes a single quad with only
    // its corners evaluated.
    for (u32 i = 0; i < 4; ++i) {
        b.m.OpStore(b.m.OpAccessChain(ptr_out_f32, outer, b.U32(i)), b.F32(1.0f));
    }
    for (u32 i = 0; i < 2; ++i) {
        b.m.OpStore(b.m.OpAccessChain(ptr_out_f32, inner, b.U32(i)), b.F32(1.0f));
    }
    const Id ptr_in_vec4 = b.m.TypePointer(spv::StorageClass::Input, b.vec4_t);
    const auto position = [&](Id vertex) {
        return b.m.OpLoad(b.vec4_t, b.m.OpAccessChain(ptr_in_vec4, in, vertex, b.U32(0)));
    };
    const Id inv = b.m.OpLoad(b.s32_t, invocation_var);
    Id result;
    if (rect_list) {
        const Id p0 = position(b.S32(0));
        const Id p1 = position(b.S32(1));
        const Id p2 = position(b.S32(2));
        const Id fourth = b.m.OpFSub(b.vec4_t, b.m.OpFAdd(b.vec4_t, p1, p2), p0);
        const Id is_last = b.m.OpIEqual(b.bool_t, inv, b.S32(3));
        // OpSelect computes both operands, so invocation 3 reads vertex 0 instead of a fourth
        // input; the selected result for it is fourth. With p0=(0,0), p1=(1,0) and p2=(0,1),
        // fourth is (1,1).
        const Id source = b.m.OpSelect(b.s32_t, is_last, b.S32(0), inv);
        result = b.m.OpSelect(b.vec4_t, is_last, fourth, position(source));
    } else {
        // map {1, 2, 0, 3}
        const Id first = b.m.OpIEqual(b.bool_t, inv, b.S32(0));
        const Id second = b.m.OpIEqual(b.bool_t, inv, b.S32(1));
        const Id third = b.m.OpIEqual(b.bool_t, inv, b.S32(2));
        // Nested selects map invocation 0 to 1, 1 to 2, 2 to 0 and anything else to 3.
        const Id source =
            b.m.OpSelect(b.s32_t, first, b.S32(1),
                         b.m.OpSelect(b.s32_t, second, b.S32(2),
                                      b.m.OpSelect(b.s32_t, third, b.S32(0), b.S32(3))));
        result = position(source);
    }
    const Id ptr_out_vec4 = b.m.TypePointer(spv::StorageClass::Output, b.vec4_t);
    // Each invocation writes only its own output vertex, indexed by InvocationId.
    b.m.OpStore(b.m.OpAccessChain(ptr_out_vec4, out, inv, b.U32(0)), result);
    b.m.OpReturn();
    b.m.OpFunctionEnd();
    b.m.AddEntryPoint(spv::ExecutionModel::TessellationControl, b.main_fn, "main", b.interfaces);
    b.m.AddExecutionMode(b.main_fn, spv::ExecutionMode::OutputVertices, {4});
    return b.m.Assemble();
}

/// Evaluation stage over quads: the corner (x, y) takes patch vertex 2y + x.
std::vector<u32> EvaluationModule() {
    Builder b;
    b.m.AddCapability(spv::Capability::Tessellation);
    const Id in = b.Var(spv::StorageClass::Input, b.m.TypeArray(b.PerVertex(), b.U32(32)));
    const Id out = b.Var(spv::StorageClass::Output, b.PerVertex());
    const Id coord_var = b.BuiltIn(spv::StorageClass::Input, b.vec3_t, spv::BuiltIn::TessCoord);
    b.Begin();
    const Id coord = b.m.OpLoad(b.vec3_t, coord_var);
    // With every tessellation level at 1 the coordinates are only 0 or 1, so the truncation gives
    // corner indices; corner (1,1) reads patch vertex 3.
    const Id x = b.m.OpConvertFToS(b.s32_t, b.m.OpCompositeExtract(b.f32_t, coord, 0u));
    const Id y = b.m.OpConvertFToS(b.s32_t, b.m.OpCompositeExtract(b.f32_t, coord, 1u));
    const Id index = b.m.OpIAdd(b.s32_t, b.m.OpIMul(b.s32_t, y, b.S32(2)), x);
    const Id ptr_in = b.m.TypePointer(spv::StorageClass::Input, b.vec4_t);
    const Id pos = b.m.OpLoad(b.vec4_t, b.m.OpAccessChain(ptr_in, in, index, b.U32(0)));
    b.m.OpStore(
        b.m.OpAccessChain(b.m.TypePointer(spv::StorageClass::Output, b.vec4_t), out, b.U32(0)),
        pos);
    b.m.OpReturn();
    b.m.OpFunctionEnd();
    b.m.AddEntryPoint(spv::ExecutionModel::TessellationEvaluation, b.main_fn, "main", b.interfaces);
    b.m.AddExecutionMode(b.main_fn, spv::ExecutionMode::Quads);
    b.m.AddExecutionMode(b.main_fn, spv::ExecutionMode::SpacingEqual);
    b.m.AddExecutionMode(b.main_fn, spv::ExecutionMode::VertexOrderCw);
    return b.m.Assemble();
}

/// A geometry stage that emits nothing.
std::vector<u32> GeometryModule() {
    Builder b;
    b.m.AddCapability(spv::Capability::Geometry);
    b.Begin();
    b.m.OpReturn();
    b.m.OpFunctionEnd();
    b.m.AddEntryPoint(spv::ExecutionModel::Geometry, b.main_fn, "main", b.interfaces);
    // Takes points and declares room for one output point per invocation, but the body returns
    // without emitting any.
    b.m.AddExecutionMode(b.main_fn, spv::ExecutionMode::InputPoints);
    b.m.AddExecutionMode(b.main_fn, spv::ExecutionMode::OutputPoints);
    b.m.AddExecutionMode(b.main_fn, spv::ExecutionMode::OutputVertices, {1});
    b.m.AddExecutionMode(b.main_fn, spv::ExecutionMode::Invocations, {1});
    return b.m.Assemble();
}

} // namespace

// Overwrites any stub already registered under the same hash.
void SetStubShader(u64 hash, const StubShader& shader) {
    State& s = GetState();
    std::scoped_lock lock{s.mutex};
    s.shaders[hash] = shader;
}

// Leaves the counters and the kept modules untouched; those are read through Translations,
// Emissions and TakeEmittedModules.
void ClearStubShaders() {
    State& s = GetState();
    std::scoped_lock lock{s.mutex};
    s.shaders.clear();
}

u32 Translations() {
    return GetState().translations.load();
}

u32 Emissions() {
    return GetState().emissions.load();
}

std::optional<std::string> ValidateSpirv(std::span<const u32> words) {
    return Kv8Test::ValidateSpirv(words);
}

// Swaps in an empty list, so each kept module is returned once and a later call sees only newer
// modules.
std::vector<std::vector<u32>> TakeEmittedModules() {
    State& s = GetState();
    std::scoped_lock lock{s.mutex};
    return std::exchange(s.emitted, {});
}

// Adds one non-fatal expectation per kept module, with the validator's message as the failure
// text.
void ExpectEmittedModulesValid() {
    for (const std::vector<u32>& words : TakeEmittedModules()) {
        const auto error = ValidateSpirv(words);
        EXPECT_FALSE(error.has_value()) << *error;
    }
}

} // namespace PipelineTest

// ---- The recompiler's entry points -------------------------------------------------------------

namespace Shader {

IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                             RuntimeInfo& runtime_info, const Profile& profile) {
    (void)profile;
    using namespace PipelineTest;
    // Counted before the refuse check, so refused shaders are counted too.
    GetState().translations.fetch_add(1);
    const StubShader shader = Lookup(info.pgm_hash);
    // Both hooks run before the refuse check, so a test can observe a translation that then
    // throws.
    if (shader.on_translate) {
        shader.on_translate();
    }
    if (shader.inspect) {
        shader.inspect(code, runtime_info);
    }
    if (shader.refuse) {
        throw std::runtime_error("the test refuses this shader");
    }
    // Clears whatever the pools held before this translation.
    pools.ReleaseContents();
    // Buffer i takes user-data words 4i to 4i+3: buffer 1 uses words 4 to 7.
    for (u32 i = 0; i < shader.num_buffers; ++i) {
        BufferResource buffer{};
        LocateWords(buffer, 4 * i, 4);
        buffer.buffer_type = BufferType::Guest;
        buffer.used_types = IR::Type::U32;
        info.AddBuffer(buffer);
    }
    // These buffers get no word mask, only a constant in the first inline word that differs for
    // each buffer.
    for (u32 i = 0; i < shader.inline_buffers; ++i) {
        BufferResource buffer{};
        buffer.inline_words[0] = 0x1000 * (i + 1);
        buffer.buffer_type = BufferType::Guest;
        buffer.used_types = IR::Type::U32;
        info.AddBuffer(buffer);
    }
    for (const StubImage& stub : shader.images) {
        ImageResource image{};
        // Each image takes 8 words from its stub's first_word, so two images need first_words at
        // least 8 apart.
        LocateWords(image, stub.first_word, 8);
        image.is_written = stub.written;
        image.mip_mode = stub.mip_mode;
        info.AddImage(image);
    }
    for (u32 i = 0; i < shader.num_samplers; ++i) {
        SamplerResource sampler{};
        LocateWords(sampler, shader.sampler_word + 4 * i, 4);
        info.AddSampler(sampler);
    }
    info.ud_mask = shader.ud_mask;
    // Marks the Info as failed while still returning a program, so what happens next is left to
    // the caller.
    info.translation_failed = shader.untranslatable;
    info.mrt_mask = shader.mrt_mask;
    if (info.l_stage == SwStage::TessellationControl || info.l_stage == SwStage::TessellationEval) {
        // The tessellation constants' address is in user-data words 0 and 1.
        info.tess_consts_dword_offset = 0;
        info.tess_consts_ptr_base = TessConstsInUserData;
    }
    // A null walker leaves srt_info and flat_buf_size as they were.
    if (shader.walker != nullptr) {
        info.srt_info.walker = shader.walker;
        info.srt_info.flat_buf_size = shader.flat_buf_size;
    }
    // The user-data flattening step.
    if (flat_buf_override) {
        flat_buf_override.function(info, flat_buf_override.context);
    } else {
        info.RefreshFlatBuf();
    }
    // The program carries only the Info; EmitSPIRV builds the real module from it.
    return IR::Program{info};
}

namespace Backend::SPIRV {

std::vector<u32> EmitSPIRV(const Profile&, const RuntimeInfo& runtime_info,
                           const IR::Program& program, Bindings& bindings) {
    using namespace PipelineTest;
    GetState().emissions.fetch_add(1);
    const Info& info = program.info;
    // Looked up again by hash, so a stub changed between translation and emission is the one used
    // here.
    const StubShader shader = Lookup(info.pgm_hash);
    std::vector<u32> words;
    switch (info.l_stage) {
    case SwStage::Compute:
        words = ComputeModule(info, runtime_info, bindings, shader.pad_to_words);
        break;
    case SwStage::Vertex:
        words = VertexModule(info, runtime_info, bindings, shader.pad_to_words);
        break;
    case SwStage::Fragment:
        words = FragmentModule(info, shader, bindings);
        break;
    case SwStage::TessellationControl:
        // Stage shaders always get the plain vertex mapping; the rect-list mapping comes only from
        // EmitAuxilaryTessShader.
        words = ControlModule(false);
        break;
    case SwStage::TessellationEval:
        words = EvaluationModule();
        break;
    case SwStage::Geometry:
        words = GeometryModule();
        break;
    default:
        throw std::runtime_error("the stub emits no such stage");
    }
    // Padded modules are not kept, so TakeEmittedModules returns only unpadded ones.
    if (shader.pad_to_words == 0) {
        Keep(words);
    }
    return words;
}

std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, const HwFragmentRuntimeInfo&) {
    using namespace PipelineTest;
    // PassthroughTES gives the evaluation module; any other type gives a control module, with the
    // rect-list mapping only for RectListTCS.
    std::vector<u32> words = type == AuxShaderType::PassthroughTES
                                 ? EvaluationModule()
                                 : ControlModule(type == AuxShaderType::RectListTCS);
    Keep(words);
    return words;
}

std::vector<u32> EmitDiscardFragmentShader(const std::array<OutputMap, 3>& outputs) {
    using namespace PipelineTest;
    Builder b;
    // The extension and capability are needed for the demote instruction emitted below.
    b.m.AddExtension("SPV_EXT_demote_to_helper_invocation");
    b.m.AddCapability(spv::Capability::DemoteToHelperInvocation);
    std::vector<std::pair<u32, Id>> inputs;
    for (u32 i = 0; i < 3; ++i) {
        for (const Output output : outputs[i]) {
            if (output >= Output::ClipDist0 && output <= Output::ClipDist7) {
                const Id var = b.Var(spv::StorageClass::Input, b.vec4_t);
                b.m.Decorate(var, spv::Decoration::Location, {i});
                inputs.emplace_back(i, var);
                // One input per slot: the first clip-distance output found is enough, and the
                // break stops the search.
                break;
            }
        }
    }
    b.Begin();
    for (const auto& [vector, var] : inputs) {
        const Id value = b.m.OpLoad(b.vec4_t, var);
        for (u32 j = 0; j < 4; ++j) {
            const Output output = outputs[vector][j];
            // Only the components that are clip distances are tested; the others in the same
            // vector are skipped.
            if (output < Output::ClipDist0 || output > Output::ClipDist7) {
                continue;
            }
            const Id d = b.m.OpCompositeExtract(b.f32_t, value, j);
            const Id below = b.m.OpFOrdLessThan(b.bool_t, d, b.F32(0.0f));
            const Id demote = b.m.AllocId();
            const Id merge = b.m.AllocId();
            // Each test is its own structured selection: a negative distance branches to a block
            // that demotes the invocation, then both paths meet at the merge label. With the
            // vertex module's d = x, fragments left of the centre are demoted.
            b.m.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
            b.m.OpBranchConditional(below, demote, merge);
            b.m.AddLabel(demote);
            b.m.OpDemoteToHelperInvocation();
            b.m.OpBranch(merge);
            b.m.AddLabel(merge);
        }
    }
    b.m.OpReturn();
    b.m.OpFunctionEnd();
    b.m.AddEntryPoint(spv::ExecutionModel::Fragment, b.main_fn, "main", b.interfaces);
    b.m.AddExecutionMode(b.main_fn, spv::ExecutionMode::OriginUpperLeft);
    std::vector<u32> words = b.m.Assemble();
    Keep(words);
    return words;
}

} // namespace Backend::SPIRV

} // namespace Shader
