// Emitters that read and write the shader's environment: user data, constant reads, attributes,
// tessellation control points and patch constants, and typed buffer loads and stores.

#include <bit>
#include <cstdio>
#include <cstdlib>

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/frontend/fatal.h"

namespace Shader::Backend::SPIRV {

namespace {

/// The native scene size that reduced-resolution scenes are scaled back to: VT_SCENE_RES, else
/// VT_GAME_RES ("<width>x<height>", both non-zero), else 1920 x 1080. Read once.
std::pair<u32, u32> NativeSceneSize() {
    // The static local is initialised on the first call only, so later changes to either
    // environment variable have no effect. C++ also makes this one-time initialisation safe when
    // several threads call it at once.
    static const std::pair<u32, u32> size = [] {
        for (const char* name : {"VT_SCENE_RES", "VT_GAME_RES"}) {
            const char* text = std::getenv(name);
            unsigned width = 0;
            unsigned height = 0;
            // sscanf must fill both numbers, and both must be non-zero. For example "1280x720"
            // yields 1280 and 720. A bare "1280" converts only one field, and "0x720" fails the
            // zero check; in either case the loop moves on to the next variable.
            if (text != nullptr && std::sscanf(text, "%ux%u", &width, &height) == 2 && width != 0 &&
                height != 0) {
                return std::pair<u32, u32>{width, height};
            }
        }
        return std::pair<u32, u32>{1920, 1080};
    }();
    return size;
}

// A null Id means the emit context never declared this input variable, so the assert names the
// builtin being read. The caller passes the type that matches the variable's declaration, and
// OpLoad gives a value of that type.
Id LoadBuiltin(EmitContext& ctx, Id variable, Id type, std::string_view what) {
    if (!variable) {
        SHADER_ASSERT_FAIL("Assertion Failed!\n{} read without its input", what);
    }
    return ctx.OpLoad(type, variable);
}

// The param index goes straight into output_params. num_components of zero marks a parameter that
// was never declared. One component means the variable is a scalar, so the variable itself is the
// pointer. Wider variables get an access chain to the component.
Id VsOutputAttrPointer(EmitContext& ctx, u32 param, u32 comp) {
    const EmitContext::SpirvAttribute& attr = ctx.output_params[param];
    if (attr.num_components == 0) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nwrite of undeclared output parameter {}", param);
    }
    if (attr.num_components == 1) {
        return attr.id[0];
    }
    return ctx.OpAccessChain(attr.pointer_type, attr.id[0], ctx.ConstU32(comp));
}

// The pointer to store through and the scalar type it points to. is_integer tells EmitSetAttribute
// to bitcast the float-typed IR value to component_type before storing.
struct OutputTarget {
    Id pointer;
    Id component_type;
    bool is_integer;
};

/// A pointer to one element of an output variable; the stage must have declared the output.
Id OutputElement(EmitContext& ctx, Id pointer_type, Id variable, Id index, IR::Attribute attr) {
    if (!variable) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nwrite of undeclared output {}", attr);
    }
    // index is an Id of a u32 constant. The chain picks one element of an arrayed builtin, such as
    // a position or clip-distance component.
    return ctx.OpAccessChain(pointer_type, variable, index);
}

// Parameters are checked first, then render targets, then fixed builtins. Each branch returns a
// scalar pointer plus what the store needs to know about the pointee's type.
OutputTarget OutputAttrPointer(EmitContext& ctx, IR::Attribute attr, u32 comp) {
    if (IR::IsParam(attr)) {
        // The offset from Param0, so an attribute three past Param0 yields parameter 3.
        const u32 index = static_cast<u32>(attr) - static_cast<u32>(IR::Attribute::Param0);
        // Local-stage outputs all live in one float array addressed as [parameter][component]. The
        // stored value is therefore always F32, and no bitcast is needed.
        if (ctx.stage == HwStage::Local) {
            if (!ctx.output_attr_array) {
                SHADER_ASSERT_FAIL("Assertion Failed!\nlocal-stage output without out_attrs");
            }
            return {ctx.OpAccessChain(ctx.output_f32, ctx.output_attr_array, ctx.ConstU32(index),
                                      ctx.ConstU32(comp)),
                    ctx.F32[1], false};
        }
        // Other stages use one variable per parameter. That variable may be declared as integer,
        // so its component type and integer flag go to the caller for bitcasting.
        const auto& info = ctx.output_params[index];
        return {VsOutputAttrPointer(ctx, index, comp), info.component_type, info.is_integer};
    }
    // Render targets follow the same scheme as parameters. The offset from RenderTarget0 indexes
    // frag_outputs, zero components means undeclared, and scalar and vector variables are told
    // apart by num_components.
    if (IR::IsMrt(attr)) {
        const u32 index = static_cast<u32>(attr) - static_cast<u32>(IR::Attribute::RenderTarget0);
        const auto& info = ctx.frag_outputs[index];
        if (info.num_components == 0) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nwrite of undeclared render target {}", index);
        }
        const Id pointer =
            info.num_components == 1
                ? info.id[0]
                : ctx.OpAccessChain(info.pointer_type, info.id[0], ctx.ConstU32(comp));
        return {pointer, info.component_type, info.is_integer};
    }
    // The array-style builtins use comp as the element index. The scalar builtins below ignore
    // comp.
    switch (attr) {
    case IR::Attribute::Position0:
        return {OutputElement(ctx, ctx.output_f32, ctx.output_position, ctx.ConstU32(comp), attr),
                ctx.F32[1], false};
    case IR::Attribute::ClipDistance:
        return {OutputElement(ctx, ctx.output_f32, ctx.clip_distances, ctx.ConstU32(comp), attr),
                ctx.F32[1], false};
    case IR::Attribute::CullDistance:
        return {OutputElement(ctx, ctx.output_f32, ctx.cull_distances, ctx.ConstU32(comp), attr),
                ctx.F32[1], false};
    // Layer and viewport index are integer builtins, so is_integer causes the float-bits IR value
    // to be bitcast to U32. Unlike the array builtins, they are returned without a null check
    // here.
    case IR::Attribute::RenderTargetIndex:
        return {ctx.layer, ctx.U32[1], true};
    case IR::Attribute::ViewportIndex:
        return {ctx.viewport_index, ctx.U32[1], true};
    case IR::Attribute::PointSize:
        return {ctx.point_size, ctx.F32[1], false};
    case IR::Attribute::Depth:
        return {ctx.frag_depth, ctx.F32[1], false};
    // The sample mask output is an array, and only element 0 is ever written, whatever comp is.
    case IR::Attribute::SampleMask:
        return {OutputElement(ctx, ctx.output_u32, ctx.sample_mask_out, ctx.u32_zero_value, attr),
                ctx.U32[1], true};
    case IR::Attribute::StencilRef:
        // Stencil reference is signed, so the bitcast target is S32 rather than U32.
        return {ctx.frag_stencil_ref, ctx.S32[1], true};
    default:
        SHADER_UNREACHABLE("Unreachable code!\nWrite attribute {}", attr);
    }
}

// True only for a render-target write to component 0, 1 or 2 whose color buffer format word has
// bit 17 set. Component 3 and non-MRT attributes never qualify. EmitSetAttribute then stores value
// * value instead of value.
bool SquaredTarget(EmitContext& ctx, IR::Attribute attr, u32 comp) {
    if (!IR::IsMrt(attr) || comp > 2) {
        return false;
    }
    const u32 index = static_cast<u32>(attr) - static_cast<u32>(IR::Attribute::RenderTarget0);
    return ((ctx.runtime_info.hw.fs_info.color_buffers[index].format >> 17) & 1) != 0;
}

/// The barycentric component of the KHR three-component form for the AMD two-component one.
Id BaryComponent(EmitContext& ctx, Id vector, u32 comp) {
    // Without the explicit-vertex-parameter profile the vector has three components and the first
    // is skipped. For example, comp 0 reads element 1 and comp 1 reads element 2.
    const u32 index = ctx.profile.has_explicit_vertex_parameter ? comp : comp + 1;
    return ctx.OpCompositeExtract(ctx.F32[1], vector, index);
}

} // namespace

// Only the registers whose bit is set in ud_mask occupy push-constant words. The word for register
// r is the base binding plus the number of set bits below r. For example, ud_mask 0b1011 and r 3
// give below 0b011, popcount 2, so the word is base+2. When r is 32 or more the whole mask counts,
// which also avoids shifting 1u by 32.
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg) {
    const u32 r = static_cast<u32>(reg);
    const u32 below = r >= 32 ? ctx.info.ud_mask : ctx.info.ud_mask & ((1u << r) - 1u);
    const u32 word = ctx.bindings.user_data + static_cast<u32>(std::popcount(below));
    // The word must fall inside the NumUserDataRegs words of the push block.
    if (word >= NumUserDataRegs) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nuser-data word {} lies beyond the push block", word);
    }
    // User-data words are grouped four to a push member. Word 6 therefore becomes member
    // UdRegs0+1, element 2.
    const Id value = ctx.PushMemberU32(
        static_cast<PushMember>(static_cast<u32>(PushMember::UdRegs0) + word / 4), word % 4);
    // The debug name records the original register number, not the packed word.
    ctx.Name(value, fmt::format("ud_{}", r));
    return value;
}

Id EmitReadConst(EmitContext& ctx, IR::Inst* inst, Id base, Id offset) {
    // The instruction's raw flags carry the flat-buffer word index. A value of 0 marks a read that
    // was not flattened.
    const u32 flat_index = static_cast<u32>(inst->RawFlags());
    // A flattened read whose word the walker may have left to the GPU (DMA tables): the mask
    // says whether to take the flat buffer's word or guest memory.
    if (flat_index != 0 && ctx.read_const_masked) {
        return ctx.OpFunctionCall(ctx.U32[1], ctx.read_const_masked, base, offset,
                                  ctx.ConstU32(flat_index));
    }
    // A read the resource-table walker did not flatten has no flat-buffer word: it reads guest
    // memory directly (the info collection keeps direct access on for it) rather than the flat
    // buffer's first word.
    if (flat_index == 0 && ctx.read_const_dynamic) {
        return ctx.OpFunctionCall(ctx.U32[1], ctx.read_const_dynamic, base, offset);
    }
    // This is reached when the matching helper function was not emitted. It loads the flat buffer
    // at flat_index, and that includes index 0 when no dynamic helper exists.
    return ctx.EmitFlatbufferLoad(ctx.ConstU32(flat_index));
}

// index counts dwords. ctx.buffers.at throws std::out_of_range for an unknown handle.
Id EmitReadConstBuffer(EmitContext& ctx, u32 handle, Id index) {
    const auto& buffer = ctx.buffers.at(handle);
    // A buffer bound at a dword offset has that offset added to every index. A null offset_dwords
    // means no offset, so no add is emitted.
    if (buffer.offset_dwords) {
        index = ctx.OpIAdd(ctx.U32[1], index, buffer.offset_dwords);
    }
    // The leading zero index selects the buffer block's first member, the u32 array, and index
    // then selects the element.
    const Id pointer = ctx.OpAccessChain(buffer.u32_view.pointer_type, buffer.u32_view.id,
                                         ctx.u32_zero_value, index);
    return ctx.OpLoad(ctx.U32[1], pointer);
}

// Every path returns a scalar F32. Integer inputs are bitcast to float bits at the end of the
// parameter branch.
Id EmitGetAttribute(EmitContext& ctx, IR::Attribute attr, u32 comp, u32 index) {
    if (IR::IsParam(attr)) {
        const u32 param = static_cast<u32>(attr) - static_cast<u32>(IR::Attribute::Param0);
        const auto& info = ctx.input_params[param];
        if (!info.id[0]) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nread of undeclared input parameter {}", param);
        }
        Id value;
        // An arrayed parameter is indexed by vertex first and component second, so it must be at
        // least two-wide.
        if (info.is_array) {
            if (info.num_components < 2) {
                SHADER_ASSERT_FAIL("Assertion Failed!");
            }
            // Pre-loaded inputs hold one value per vertex in id[0..2], chosen by index % 3. For
            // example, index 4 reads id[1].
            if (info.is_loaded) {
                value = ctx.OpCompositeExtract(info.component_type, info.id[index % 3], comp);
            } else {
                const Id pointer = ctx.OpAccessChain(info.pointer_type, info.id[0],
                                                     ctx.ConstU32(index), ctx.ConstU32(comp));
                value = ctx.OpLoad(info.component_type, pointer);
            }
        } else {
            // Only arrayed inputs can be pre-loaded. A non-arrayed one reached here as loaded
            // trips the assert.
            if (info.is_loaded) {
                SHADER_ASSERT_FAIL("Assertion Failed!");
            }
            if (info.num_components == 1) {
                value = ctx.OpLoad(info.component_type, info.id[0]);
            } else {
                const Id pointer =
                    ctx.OpAccessChain(info.pointer_type, info.id[0], ctx.ConstU32(comp));
                value = ctx.OpLoad(info.component_type, pointer);
            }
        }
        // Integer parameters are returned as their bits reinterpreted as F32, so the IR keeps a
        // single float type for attribute reads.
        return info.is_integer ? ctx.OpBitcast(ctx.F32[1], value) : value;
    }
    switch (attr) {
    // Only the geometry stage reads Position0. It reads gl_in[index], member 0, component comp.
    case IR::Attribute::Position0: {
        if (ctx.l_stage != SwStage::Geometry) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nPosition read outside a geometry shader");
        }
        const Id pointer = ctx.OpAccessChain(ctx.input_f32, ctx.gl_in, ctx.ConstU32(index),
                                             ctx.u32_zero_value, ctx.ConstU32(comp));
        return ctx.OpLoad(ctx.F32[1], pointer);
    }
    case IR::Attribute::FragCoord: {
        const Id coord = LoadBuiltin(ctx, ctx.frag_coord, ctx.F32[4], "FragCoord");
        const Id value = ctx.OpCompositeExtract(ctx.F32[1], coord, comp);
        // z and w (comp 2 and 3) are returned unscaled. Only x and y are rescaled.
        if (comp > 1) {
            return value;
        }
        // Scenes drawn at a reduced size see coordinates of the native size.
        const auto [native_width, native_height] = NativeSceneSize();
        const u32 native = comp == 0 ? native_width : native_height;
        // The SceneSize push word packs width in its low 16 bits and height in its high 16 bits. A
        // size of zero selects native itself as the divisor, which makes the scale exactly 1.
        const Id scene = ctx.PushMemberU32(PushMember::SceneSize, 0);
        const Id size = comp == 0 ? ctx.OpBitwiseAnd(ctx.U32[1], scene, ctx.ConstU32(0xFFFFu))
                                  : ctx.OpShiftRightLogical(ctx.U32[1], scene, ctx.ConstU32(16u));
        const Id native_id = ctx.ConstU32(native);
        const Id divisor = ctx.OpSelect(
            ctx.U32[1], ctx.OpIEqual(ctx.U1[1], size, ctx.u32_zero_value), native_id, size);
        // scale is native / scene size. For example, native 1920 with a scene width of 960 gives
        // 2.0, so x = 100.5 reads as 201.0.
        const Id scale = ctx.OpFDiv(ctx.F32[1], ctx.ConstF32(static_cast<f32>(native)),
                                    ctx.OpConvertUToF(ctx.F32[1], divisor));
        return ctx.OpFMul(ctx.F32[1], value, scale);
    }
    // The builtin's declared width depends on the profile: two components with explicit vertex
    // parameters, three otherwise. BaryComponent then maps comp onto that vector.
    case IR::Attribute::BaryCoordNoPersp:
        return BaryComponent(
            ctx,
            LoadBuiltin(ctx, ctx.bary_coord_nopersp,
                        ctx.profile.has_explicit_vertex_parameter ? ctx.F32[2] : ctx.F32[3],
                        "BaryCoordNoPersp"),
            comp);
    case IR::Attribute::BaryCoordNoPerspSample:
        return BaryComponent(
            ctx,
            LoadBuiltin(ctx, ctx.bary_coord_nopersp_sample,
                        ctx.profile.has_explicit_vertex_parameter ? ctx.F32[2] : ctx.F32[3],
                        "BaryCoordNoPerspSample"),
            comp);
    // With explicit vertex parameters the two-component vector is indexed by comp directly.
    // Otherwise the three-component path is taken through BaryComponent.
    case IR::Attribute::BaryCoordSmooth:
        if (ctx.profile.has_explicit_vertex_parameter) {
            return ctx.OpCompositeExtract(
                ctx.F32[1], LoadBuiltin(ctx, ctx.bary_coord_smooth, ctx.F32[2], "BaryCoordSmooth"),
                comp);
        }
        return BaryComponent(
            ctx, LoadBuiltin(ctx, ctx.bary_coord_smooth, ctx.F32[3], "BaryCoordSmooth"), comp);
    case IR::Attribute::BaryCoordSmoothCentroid:
        if (ctx.profile.has_explicit_vertex_parameter) {
            return ctx.OpCompositeExtract(ctx.F32[1],
                                          LoadBuiltin(ctx, ctx.bary_coord_smooth_centroid,
                                                      ctx.F32[2], "BaryCoordSmoothCentroid"),
                                          comp);
        }
        // Without a dedicated centroid builtin, the smooth barycentric input is re-interpolated at
        // the centroid. That input must therefore be declared.
        if (!ctx.bary_coord_smooth) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nBaryCoordSmoothCentroid without its input");
        }
        return BaryComponent(
            ctx, ctx.GLSL(ctx.F32[3], GLSLstd450InterpolateAtCentroid, ctx.bary_coord_smooth),
            comp);
    case IR::Attribute::BaryCoordSmoothSample:
        if (ctx.profile.has_explicit_vertex_parameter) {
            return ctx.OpCompositeExtract(
                ctx.F32[1],
                LoadBuiltin(ctx, ctx.bary_coord_smooth_sample, ctx.F32[2], "BaryCoordSmoothSample"),
                comp);
        }
        // Per-sample barycentrics are emulated by interpolating the smooth input at the current
        // sample, so both the smooth input and SampleId are required.
        if (!ctx.bary_coord_smooth || !ctx.sample_id) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nBaryCoordSmoothSample without its input");
        }
        return BaryComponent(ctx,
                             ctx.GLSL(ctx.F32[3], GLSLstd450InterpolateAtSample,
                                      ctx.bary_coord_smooth, ctx.OpLoad(ctx.U32[1], ctx.sample_id)),
                             comp);
    // Only components 0 to 2 exist. On the emulated path, component 2 is FragCoord.w, and
    // components 0 and 1 are smooth barycentric elements 1 and 2 multiplied by w. For example,
    // comp 0 gives bary[1] * w.
    case IR::Attribute::BaryCoordPullModel: {
        if (comp >= 3) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nInvalid BaryCoordPullModel component {}", comp);
        }
        if (ctx.profile.has_explicit_vertex_parameter) {
            return ctx.OpCompositeExtract(
                ctx.F32[1],
                LoadBuiltin(ctx, ctx.bary_coord_pull_model, ctx.F32[3], "BaryCoordPullModel"),
                comp);
        }
        const Id coord = LoadBuiltin(ctx, ctx.frag_coord, ctx.F32[4], "FragCoord");
        const Id w = ctx.OpCompositeExtract(ctx.F32[1], coord, 3u);
        if (comp == 2) {
            return w;
        }
        const Id bary = LoadBuiltin(ctx, ctx.bary_coord_smooth, ctx.F32[3], "BaryCoordSmooth");
        return ctx.OpFMul(ctx.F32[1], ctx.OpCompositeExtract(ctx.F32[1], bary, comp + 1), w);
    }
    // U reads element 0 of the tessellation coordinate and V reads element 1. Element 2 is never
    // read here.
    case IR::Attribute::TessellationEvaluationPointU:
    case IR::Attribute::TessellationEvaluationPointV: {
        const Id coord = LoadBuiltin(ctx, ctx.tess_coord, ctx.F32[3], "TessCoord");
        return ctx.OpCompositeExtract(
            ctx.F32[1], coord, attr == IR::Attribute::TessellationEvaluationPointU ? 0u : 1u);
    }
    default:
        SHADER_UNREACHABLE("Unreachable code!\nRead attribute {}", attr);
    }
}

// Every case returns a scalar U32. The load lambda binds the U32 type for builtins that are scalar
// variables.
Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attr, u32 comp) {
    const auto load = [&](Id variable, std::string_view what) {
        return LoadBuiltin(ctx, variable, ctx.U32[1], what);
    };
    switch (attr) {
    case IR::Attribute::RenderTargetIndex:
        return load(ctx.layer, "Layer");
    case IR::Attribute::VertexId:
        return load(ctx.vertex_index, "VertexIndex");
    case IR::Attribute::PrimitiveId:
        return load(ctx.primitive_id, "PrimitiveId");
    case IR::Attribute::InstanceId:
        return load(ctx.instance_id, "InstanceIndex");
    case IR::Attribute::SampleIndex:
        return load(ctx.sample_id, "SampleId");
    case IR::Attribute::WorkgroupId:
        // The workgroup ID builtin is a three-component vector, and comp chooses the axis.
        return ctx.OpCompositeExtract(
            ctx.U32[1], LoadBuiltin(ctx, ctx.workgroup_id, ctx.U32[3], "WorkgroupId"), comp);
    case IR::Attribute::WorkgroupIndex:
        // workgroup_index_id holds an already computed value rather than a variable, so it is
        // returned without a load. It is null until the prologue sets it.
        if (!ctx.workgroup_index_id) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nWorkgroupIndex read before the prologue");
        }
        return ctx.workgroup_index_id;
    case IR::Attribute::LocalInvocationId:
        return ctx.OpCompositeExtract(
            ctx.U32[1], LoadBuiltin(ctx, ctx.local_invocation_id, ctx.U32[3], "LocalInvocationId"),
            comp);
    case IR::Attribute::LocalInvocationIndex:
        return load(ctx.local_invocation_index, "LocalInvocationIndex");
    case IR::Attribute::InvocationId:
        if (ctx.l_stage != SwStage::Geometry && ctx.l_stage != SwStage::TessellationControl) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nInvocationId read in stage {}",
                               static_cast<u32>(ctx.l_stage));
        }
        return load(ctx.invocation_id, "InvocationId");
    case IR::Attribute::PatchVertices:
        if (ctx.l_stage != SwStage::TessellationControl) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nPatchVertices read outside a hull shader");
        }
        return load(ctx.patch_vertices, "PatchVertices");
    // The invocation ID shifted left by 8, so invocation 3 gives 768. A passthrough hull with one
    // output control point returns the constant 0 instead.
    case IR::Attribute::PackedHullInvocationInfo: {
        if (ctx.l_stage != SwStage::TessellationControl) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nPackedHullInvocationInfo outside a hull shader");
        }
        const auto& hs = ctx.runtime_info.sw.hs_info;
        if (hs.output_control_points == 1 && IsPassthroughHull(ctx.runtime_info)) {
            return ctx.u32_zero_value;
        }
        return ctx.OpShiftLeftLogical(ctx.U32[1], load(ctx.invocation_id, "InvocationId"),
                                      ctx.ConstU32(8u));
    }
    // The sample-mask input is an array, and only word 0 is read.
    case IR::Attribute::SampleMask: {
        if (!ctx.sample_mask_in) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nSampleMask read without its input");
        }
        const Id pointer = ctx.OpAccessChain(ctx.input_u32, ctx.sample_mask_in, ctx.u32_zero_value);
        return ctx.OpLoad(ctx.U32[1], pointer);
    }
    // The less-than mask is a vector of words, and comp selects which word is loaded.
    case IR::Attribute::SubgroupLtMask: {
        if (!ctx.subgroup_lt_mask) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nSubgroupLtMask read without its input");
        }
        const Id pointer =
            ctx.OpAccessChain(ctx.input_u32, ctx.subgroup_lt_mask, ctx.ConstU32(comp));
        return ctx.OpLoad(ctx.U32[1], pointer);
    }
    case IR::Attribute::BaseVertex:
        return load(ctx.base_vertex, "BaseVertex");
    case IR::Attribute::BaseInstance:
        return load(ctx.base_instance, "BaseInstance");
    default:
        SHADER_UNREACHABLE("Unreachable code!\nRead U32 attribute {}", attr);
    }
}

// Boolean builtins are scalars, so any component other than 0 is rejected.
Id EmitGetAttributeU1(EmitContext& ctx, IR::Attribute attr, u32 comp) {
    if (comp != 0) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nU1 attribute component {}", comp);
    }
    switch (attr) {
    case IR::Attribute::IsHelperInvocation:
        return LoadBuiltin(ctx, ctx.helper_invocation, ctx.U1[1], "HelperInvocation");
    case IR::Attribute::IsFrontFace:
        return LoadBuiltin(ctx, ctx.front_facing, ctx.U1[1], "FrontFacing");
    default:
        SHADER_UNREACHABLE("Unreachable code!\nUnsupported U1 attribute {}", attr);
    }
}

// Steps run in a fixed order. A stencil write is dropped quietly when the export is absent.
// Squaring happens next, on the float value. Then the pointer is resolved, and the value is
// bitcast only after squaring, because OpFMul needs the F32 form.
void EmitSetAttribute(EmitContext& ctx, IR::Attribute attr, Id value, u32 comp) {
    if (attr == IR::Attribute::StencilRef && !ctx.frag_stencil_ref) {
        return; // No stencil export on this device.
    }
    // A clip-distance write asserts when the output is absent, unlike the quiet drop for stencil.
    if (attr == IR::Attribute::ClipDistance && !ctx.clip_distances) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nClipDistance write without its output");
    }
    if (SquaredTarget(ctx, attr, comp)) {
        value = ctx.OpFMul(ctx.F32[1], value, value);
    }
    const OutputTarget target = OutputAttrPointer(ctx, attr, comp);
    // Builtins such as layer or point size come back straight from the context, so an undeclared
    // one shows up here as a null pointer.
    if (!target.pointer) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nwrite of undeclared output {}", attr);
    }
    if (target.is_integer) {
        value = ctx.OpBitcast(target.component_type, value);
    }
    ctx.OpStore(target.pointer, value);
}

// All three indices are runtime Ids, read as input_attr_array[vertex][attribute][component].
Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex_index, Id attr_index, Id comp_index) {
    const Id pointer = ctx.OpAccessChain(ctx.input_f32, ctx.input_attr_array, vertex_index,
                                         attr_index, comp_index);
    return ctx.OpLoad(ctx.F32[1], pointer);
}

// The TCS reads back its own output array with the same three-level layout as its inputs, so it
// can see values other invocations wrote.
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex_index, Id attr_index,
                                    Id comp_index) {
    const Id pointer = ctx.OpAccessChain(ctx.output_f32, ctx.output_attr_array, vertex_index,
                                         attr_index, comp_index);
    return ctx.OpLoad(ctx.F32[1], pointer);
}

// Each invocation writes only the row of its own control point, indexed by the loaded
// invocation_id, so the invocation ID must be declared.
void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attr_index, Id comp_index) {
    const Id invocation = ctx.OpLoad(ctx.U32[1], ctx.invocation_id);
    const Id pointer = ctx.OpAccessChain(ctx.output_f32, ctx.output_attr_array, invocation,
                                         attr_index, comp_index);
    ctx.OpStore(pointer, value);
}

Id EmitGetPatch(EmitContext& ctx, IR::Patch patch) {
    if (!IR::IsGeneric(patch)) {
        SHADER_UNREACHABLE("Unreachable code!\nPatch {}", patch);
    }
    // Generic patch slots are packed four to a variable. For example, generic index 6 maps to
    // patches[1], component 2.
    const u32 index = IR::GenericPatchIndex(patch) / 4;
    const u32 comp = IR::GenericPatchIndex(patch) % 4;
    if (index >= ctx.patches.size() || !ctx.patches[index]) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nread of undeclared patch {}", patch);
    }
    // The tessellation-control stage reads back its own patch outputs, so it uses output storage;
    // other stages read patch inputs.
    const Id type = ctx.l_stage == SwStage::TessellationControl ? ctx.output_f32 : ctx.input_f32;
    const Id pointer = ctx.OpAccessChain(type, ctx.patches[index], ctx.ConstU32(comp));
    return ctx.OpLoad(ctx.F32[1], pointer);
}

void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value) {
    Id pointer;
    if (IR::IsGeneric(patch)) {
        const u32 index = IR::GenericPatchIndex(patch) / 4;
        const u32 comp = IR::GenericPatchIndex(patch) % 4;
        if (index >= ctx.patches.size() || !ctx.patches[index]) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nwrite of undeclared patch {}", patch);
        }
        // Generic patch writes always target outputs, using the same index / 4 and % 4 split as
        // EmitGetPatch.
        pointer = ctx.OpAccessChain(ctx.output_f32, ctx.patches[index], ctx.ConstU32(comp));
    } else {
        // The patch enumerator's numeric value is used directly as the element index of the outer
        // tessellation levels.
        const u32 value_index = static_cast<u32>(patch);
        switch (patch) {
        case IR::Patch::TessellationLodLeft:
        case IR::Patch::TessellationLodTop:
        case IR::Patch::TessellationLodRight:
        case IR::Patch::TessellationLodBottom:
            pointer =
                ctx.OpAccessChain(ctx.output_f32, ctx.tess_level_outer, ctx.ConstU32(value_index));
            break;
        // The interior U and V levels are elements 0 and 1 of the inner tessellation level array.
        case IR::Patch::TessellationLodInteriorU:
            pointer = ctx.OpAccessChain(ctx.output_f32, ctx.tess_level_inner, ctx.u32_zero_value);
            break;
        case IR::Patch::TessellationLodInteriorV:
            pointer = ctx.OpAccessChain(ctx.output_f32, ctx.tess_level_inner, ctx.u32_one_value);
            break;
        default:
            SHADER_UNREACHABLE("Unreachable code!\nPatch {}", patch);
        }
    }
    ctx.OpStore(pointer, value);
}

// ---- Buffers ------------------------------------------------------------------------------

namespace {

// The element width through which a buffer is viewed. Each width has its own typed view of the
// same buffer.
enum class Elem { U8, U16, U32, F32, U64 };

// spv is the chosen typed view, type is the scalar element type, and offset is the buffer's base
// offset in units of that element, null when there is none.
struct ElementAccess {
    const EmitContext::BufferSpv* spv;
    Id type;
    Id offset;
};

// Chooses the view and the offset whose unit matches the element width. For example, U16 uses
// offset_words and U64 uses offset_qwords. It asserts that the handle is in range and that the
// buffer declared that width.
ElementAccess BufferElement(EmitContext& ctx, u32 handle, Elem elem) {
    if (handle >= ctx.buffers.size()) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nbuffer handle {} of {}", handle, ctx.buffers.size());
    }
    const auto& buffer = ctx.buffers[handle];
    ElementAccess access{};
    switch (elem) {
    case Elem::U8:
        access = {&buffer.u8_view, ctx.U8, buffer.offset};
        break;
    case Elem::U16:
        access = {&buffer.u16_view, ctx.U16, buffer.offset_words};
        break;
    case Elem::U32:
        access = {&buffer.u32_view, ctx.U32[1], buffer.offset_dwords};
        break;
    case Elem::F32:
        access = {&buffer.f32_view, ctx.F32[1], buffer.offset_dwords};
        break;
    case Elem::U64:
        access = {&buffer.u64_view, ctx.U64, buffer.offset_qwords};
        break;
    }
    if (!access.spv->id) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nbuffer {} accessed with an undeclared width",
                           handle);
    }
    return access;
}

// address counts elements of the chosen width. Consecutive elements from address plus offset are
// loaded. For example, an F32x3 load at a with offset 2 reads a+2, a+3 and a+4, and composes them
// into a vec3.
Id LoadBuffer(EmitContext& ctx, u32 handle, Id address, Elem elem, u32 count) {
    const ElementAccess access = BufferElement(ctx, handle, elem);
    const Id index = access.offset ? ctx.OpIAdd(ctx.U32[1], address, access.offset) : address;
    // The inline capacity of 4 matches the largest count any caller passes.
    boost::container::small_vector<Id, 4> values;
    for (u32 i = 0; i < count; ++i) {
        const Id element = i == 0 ? index : ctx.OpIAdd(ctx.U32[1], index, ctx.ConstU32(i));
        const Id pointer = ctx.OpAccessChain(access.spv->pointer_type, access.spv->id,
                                             ctx.u32_zero_value, element);
        values.push_back(ctx.OpLoad(access.type, pointer));
    }
    if (count == 1) {
        return values[0];
    }
    // Only F32 and U32 loads use a count above 1. The U8, U16 and U64 callers all pass count 1.
    const Id vector = elem == Elem::F32 ? ctx.F32[count] : ctx.U32[count];
    return ctx.OpCompositeConstruct(vector, std::span<const Id>(values.data(), values.size()));
}

// Mirrors LoadBuffer. A vector value is split with OpCompositeExtract, and each component is
// stored to the next consecutive element.
void StoreBuffer(EmitContext& ctx, u32 handle, Id address, Id value, Elem elem, u32 count) {
    const ElementAccess access = BufferElement(ctx, handle, elem);
    const Id index = access.offset ? ctx.OpIAdd(ctx.U32[1], address, access.offset) : address;
    for (u32 i = 0; i < count; ++i) {
        const Id element = i == 0 ? index : ctx.OpIAdd(ctx.U32[1], index, ctx.ConstU32(i));
        const Id pointer = ctx.OpAccessChain(access.spv->pointer_type, access.spv->id,
                                             ctx.u32_zero_value, element);
        const Id part = count == 1 ? value : ctx.OpCompositeExtract(access.type, value, i);
        ctx.OpStore(pointer, part);
    }
}

} // namespace

// Each IR buffer operation maps to an element width and count. The IR::Inst argument is not used.
Id EmitLoadBufferU8(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, handle, address, Elem::U8, 1);
}
Id EmitLoadBufferU16(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, handle, address, Elem::U16, 1);
}
Id EmitLoadBufferU32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, handle, address, Elem::U32, 1);
}
Id EmitLoadBufferU32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, handle, address, Elem::U32, 2);
}
Id EmitLoadBufferU32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, handle, address, Elem::U32, 3);
}
Id EmitLoadBufferU32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, handle, address, Elem::U32, 4);
}
Id EmitLoadBufferU64(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, handle, address, Elem::U64, 1);
}
Id EmitLoadBufferF32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, handle, address, Elem::F32, 1);
}
Id EmitLoadBufferF32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, handle, address, Elem::F32, 2);
}
Id EmitLoadBufferF32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, handle, address, Elem::F32, 3);
}
Id EmitLoadBufferF32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadBuffer(ctx, handle, address, Elem::F32, 4);
}
// This operation has no SPIR-V emission here and stops with SHADER_UNREACHABLE if it is ever
// reached.
void EmitLoadBufferFormatF32(EmitContext&) {
    SHADER_UNREACHABLE("Unreachable code!\nSPIR-V instruction");
}

// The store wrappers use the same width and count mapping as the loads. A count above 1 expects
// value to be a vector of that many components.
void EmitStoreBufferU8(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, handle, address, value, Elem::U8, 1);
}
void EmitStoreBufferU16(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, handle, address, value, Elem::U16, 1);
}
void EmitStoreBufferU32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, handle, address, value, Elem::U32, 1);
}
void EmitStoreBufferU32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, handle, address, value, Elem::U32, 2);
}
void EmitStoreBufferU32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, handle, address, value, Elem::U32, 3);
}
void EmitStoreBufferU32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, handle, address, value, Elem::U32, 4);
}
void EmitStoreBufferU64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, handle, address, value, Elem::U64, 1);
}
void EmitStoreBufferF32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, handle, address, value, Elem::F32, 1);
}
void EmitStoreBufferF32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, handle, address, value, Elem::F32, 2);
}
void EmitStoreBufferF32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, handle, address, value, Elem::F32, 3);
}
void EmitStoreBufferF32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreBuffer(ctx, handle, address, value, Elem::F32, 4);
}
// Like the format load, the format store stops with SHADER_UNREACHABLE if it is reached.
void EmitStoreBufferFormatF32(EmitContext&) {
    SHADER_UNREACHABLE("Unreachable code!\nSPIR-V instruction");
}

} // namespace Shader::Backend::SPIRV
