/*
 * Builds the module-level declarations that the instruction emitters rely on, before any shader
 * body is written. The constructor picks the memory model, then defines arithmetic types and
 * constants, the push-constant block, stage inputs and outputs, workgroup memory, storage buffers,
 * images and samplers, and helper functions, in that order. Later steps read type ids, constants
 * and buffer indices that earlier steps left on the context. Every global variable goes through
 * DefineVariable, which also records it in `interfaces`. DefineBufferProperties,
 * DefineAmdPerVertexAttribs and DefineWorkgroupIndex are not called by the constructor; they emit
 * ordinary instructions, so they need an open function block.
 */
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "common/log.h"
#include "shader_recompiler/frontend/fatal.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/motion_vectors.h"

namespace Shader::Backend::SPIRV {

namespace {

// Gives the hardware stage's display name, used as the prefix of image and sampler variable names
// such as "<stage>_img0".
std::string_view StageName(HwStage stage) {
    return IR::HwStageName(static_cast<u32>(stage));
}

// Only Uint and Sint count as integer here; scaled and normalized formats fall on the float side,
// which is how image data types are chosen in DefineImagesAndSamplers.
bool IsIntegerFormat(AmdGpu::NumberFormat format) {
    return format == AmdGpu::NumberFormat::Uint || format == AmdGpu::NumberFormat::Sint;
}

/// Vertices of one input primitive of a geometry shader.
u32 NumVertices(u32 primitive) {
    // The count sizes the gl_in array and each gs_in_attr array of a geometry shader: code 1 gives
    // 1, codes 2 and 3 give 2, codes 4, 6 and 17 give 3, code 10 gives 4, and code 12 gives 6. Any
    // other code stops compilation.
    switch (primitive) {
    case 1:
        return 1;
    case 2:
    case 3:
        return 2;
    case 4:
    case 6:
    case 17:
        return 3;
    case 10:
        return 4;
    case 12:
        return 6;
    default:
        SHADER_UNREACHABLE("Unreachable code!\nNumVertices: input primitive type {}", primitive);
    }
}

/// The driver needs clip distances passed as an attribute and tested in the fragment stage.
bool ClipDistanceEmulation(const Profile& profile) {
    // When this holds, the hardware vertex stage writes clip distances into a plain vec4 output at
    // location 0 rather than the ClipDistance builtin, and every other parameter moves up one
    // location on both the vertex and fragment side.
    return profile.driver_is_nvidia;
}

u32 CeilDiv(u32 value, u32 divisor) {
    // Rounds up, for example CeilDiv(40, 16) = 3, so a 40-byte stride takes three vec4 slots.
    return (value + divisor - 1) / divisor;
}

/// A value of a selection and the label of the block that ends it.
struct SelectedValue {
    // The phi result of the selection.
    Id value;
    // The merge block's label, where `value` is defined. A caller that feeds `value` into its own
    // phi must name this block as the predecessor, not the block where the selection began.
    Id block;
};

/// The guest word at `pointer` (from get_bda_pointer; 0 where the address is not mapped), else the
/// flatbuffer's word at `flat_index` (0 without an index): the phi of the two branches, in the
/// selection's merge block.
SelectedValue LoadMappedWordOr(EmitContext& ctx, Id pointer, Id flat_index) {
    // get_bda_pointer returns 0 for a page that is not resident, so zero selects the fallback
    // branch.
    const Id found = ctx.OpINotEqual(ctx.U1[1], pointer, ctx.u64_zero_value);
    const Id load_label = ctx.AllocId();
    const Id fallback_label = ctx.AllocId();
    const Id merge_label = ctx.AllocId();
    // Structured control flow requires the merge declaration immediately before the conditional
    // branch.
    ctx.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(found, load_label, fallback_label);

    ctx.AddLabel(load_label);
    const Id typed_pointer = ctx.OpConvertUToPtr(ctx.physical_pointer_type_u32, pointer);
    // A load through a PhysicalStorageBuffer pointer must state its alignment; here the guest word
    // is taken to be 4-byte aligned.
    const Id loaded = ctx.OpLoad(ctx.U32[1], typed_pointer, spv::MemoryAccessMask::Aligned, 4u);
    ctx.OpBranch(merge_label);

    ctx.AddLabel(fallback_label);
    // The dynamic ReadConst variant passes a null index, so an unmapped address reads as 0 there
    // instead of falling back to the flat buffer.
    const Id fallback = flat_index ? ctx.EmitFlatbufferLoad(flat_index) : ctx.u32_zero_value;
    ctx.OpBranch(merge_label);

    ctx.AddLabel(merge_label);
    // Each phi operand pairs a value with its predecessor block. Both branches jump straight to
    // the merge, so their own labels are the predecessors.
    const std::pair<Id, Id> operands[]{{loaded, load_label}, {fallback, fallback_label}};
    return {ctx.OpPhi(ctx.U32[1], operands), merge_label};
}

} // namespace

// Holds when the hull shader's outputs start at offset 0 and each output control point has the
// same stride as an LS input vertex. For example, ls_stride 32, hs_output_cp_stride 32 and base 0
// gives true. DefineOutputs then sizes the output array by the input control point count.
bool IsPassthroughHull(const RuntimeInfo& runtime_info) {
    const TessControlRuntimeInfo& hs = runtime_info.sw.hs_info;
    return hs.hs_output_base == 0 && hs.ls_stride == hs.hs_output_cp_stride;
}

// All four conditions must hold. The positions address is read with an acquire load each time this
// is called, so a shader compiled while the address is still 0 gets no motion outputs.
bool MotionCaptureEnabled(const RuntimeInfo& runtime_info) {
    return runtime_info.stage == SwStage::Vertex && runtime_info.hw_stage == HwStage::Vertex &&
           runtime_info.hw.vs_info.object_motion == 1 &&
           MotionVectors::positions_address.load(std::memory_order_acquire) != 0;
}

EmitContext::EmitContext(const Profile& profile_, const RuntimeInfo& runtime_info_, Info& info_,
                         Bindings& bindings_)
    : Module{profile_.spirv_version}, profile{profile_}, runtime_info{runtime_info_}, info{info_},
      bindings{bindings_}, stage{info_.stage}, l_stage{info_.l_stage} {
    // Converting 64-bit integers into pointers needs the PhysicalStorageBuffer64 addressing model.
    // Otherwise logical addressing is used.
    const bool physical = info.dma_enabled || MotionCaptureEnabled(runtime_info);
    SetMemoryModel(physical ? spv::AddressingModel::PhysicalStorageBuffer64
                            : spv::AddressingModel::Logical,
                   spv::MemoryModel::GLSL450);
    // Records the program hash as a debug string, for example "0x1a2b".
    String(fmt::format("{:#x}", info.pgm_hash));
    AddCapability(spv::Capability::Shader);
    // Later steps depend on earlier ones. Every definer uses the types and constants made here.
    // DefineFunctions reads the page-table and fault-buffer indices that DefineBuffers records,
    // and shared memory and image arrays use ConstU32.
    DefineArithmeticTypes();
    DefinePushDataBlock();
    DefineInputs();
    DefineOutputs();
    DefineSharedMemory();
    DefineBuffers();
    DefineImagesAndSamplers();
    DefineFunctions();
}

EmitContext::~EmitContext() = default;

// A non-immediate value returns the Id already stored on its defining instruction, reached through
// InstRecursive. Immediates become module constants.
Id EmitContext::Def(const IR::Value& value) {
    if (!value.IsImmediate()) {
        return Id{value.InstRecursive()->Definition()};
    }
    switch (value.Kind()) {
    case IR::Type::Void:
        return Id{};
    case IR::Type::U1:
        return value.U1() ? true_value : false_value;
    case IR::Type::U8:
        return Constant(U8, u32{value.U8()});
    case IR::Type::U16:
        return Constant(U16, u32{value.U16()});
    case IR::Type::U32:
        return ConstU32(value.U32());
    case IR::Type::U64:
        return ConstU64(value.U64());
    case IR::Type::F16:
        // F16 and F64 types exist only when Info reports their use. An immediate of that width
        // still gets its scalar type here on demand, though the vector types stay undefined.
        if (!F16[1]) {
            F16[1] = Name(TypeFloat(16), "f16_id");
        }
        // The half constant is given as its raw 16-bit pattern widened to a u32 literal.
        return Constant(F16[1], u32{value.F16Bits()});
    case IR::Type::F32:
        return ConstF32(value.F32());
    case IR::Type::F64:
        if (!F64[1]) {
            F64[1] = Name(TypeFloat(64), "f64_id");
        }
        return Constant(F64[1], value.F64());
    case IR::Type::StringLiteral:
        return String(value.StringLiteral());
    default:
        SHADER_UNREACHABLE("Unreachable code!\nImmediate type {}", value.Kind());
    }
}

// Creates a pointer type of the storage class and a global variable of it, with an optional
// initializer and an optional BuiltIn decoration.
Id EmitContext::DefineVariable(Id type, std::optional<spv::BuiltIn> builtin,
                               spv::StorageClass storage, std::optional<Id> initializer) {
    const Id pointer_type = TypePointer(storage, type);
    const Id id = AddGlobalVariable(pointer_type, storage, initializer);
    if (builtin) {
        Decorate(id, spv::Decoration::BuiltIn, {static_cast<u32>(*builtin)});
    }
    // Every global is recorded here whatever its storage class, including push-constant,
    // workgroup, buffer, image and sampler variables, not only Input and Output.
    interfaces.push_back(id);
    return id;
}

Id EmitContext::DefineInput(Id type, std::optional<u32> location) {
    const Id id = DefineVariable(type, std::nullopt, spv::StorageClass::Input);
    if (location) {
        Decorate(id, spv::Decoration::Location, {*location});
    }
    return id;
}

Id EmitContext::DefineOutput(Id type, std::optional<u32> location) {
    const Id id = DefineVariable(type, std::nullopt, spv::StorageClass::Output);
    if (location) {
        Decorate(id, spv::Decoration::Location, {*location});
    }
    return id;
}

// A single value gives a scalar constant. Several values give an S32 vector composite of the
// scalar constants; for example {1, -1} gives an S32[2] constant. S32 holds vector types only up
// to four components.
Id EmitContext::ConstS32x(std::span<const s32> values) {
    boost::container::small_vector<Id, 4> parts;
    for (const s32 value : values) {
        parts.push_back(ConstS32(value));
    }
    if (parts.size() == 1) {
        return parts[0];
    }
    return ConstantComposite(S32[parts.size()], std::span<const Id>(parts.data(), parts.size()));
}

// Members from UdRegs0 up to but not including MotionParam are vectors, so the access chain adds a
// second index for the component. Scalar members ignore `component`. For a vector member the chain
// is (member index, component).
Id EmitContext::PushMemberU32(PushMember member, u32 component) {
    const u32 index = static_cast<u32>(member);
    const bool vector = index >= static_cast<u32>(PushMember::UdRegs0) &&
                        index < static_cast<u32>(PushMember::MotionParam);
    const Id pointer_type = TypePointer(spv::StorageClass::PushConstant, U32[1]);
    const Id pointer =
        vector ? OpAccessChain(pointer_type, push_data_block, ConstU32(index), ConstU32(component))
               : OpAccessChain(pointer_type, push_data_block, ConstU32(index));
    return OpLoad(U32[1], pointer);
}

// Loads a whole scalar float member. In the push block only the first four members are F32.
Id EmitContext::PushMemberF32(PushMember member) {
    const Id pointer_type = TypePointer(spv::StorageClass::PushConstant, F32[1]);
    const Id pointer =
        OpAccessChain(pointer_type, push_data_block, ConstU32(static_cast<u32>(member)));
    return OpLoad(F32[1], pointer);
}

// DefineInputs declares this variable up front when the shader uses lane operations. Otherwise the
// first caller, such as EmitWriteLane or EmitLaneId, creates it here. In a fragment shader it is
// made Flat, like every integer fragment input.
Id EmitContext::SubgroupLocalInvocationId() {
    if (!subgroup_local_invocation_id) {
        subgroup_local_invocation_id = DefineVariable(
            U32[1], spv::BuiltIn::SubgroupLocalInvocationId, spv::StorageClass::Input);
        Name(subgroup_local_invocation_id, "gl_SubgroupInvocationID");
        if (l_stage == SwStage::Fragment) {
            Decorate(subgroup_local_invocation_id, spv::Decoration::Flat);
        }
    }
    return subgroup_local_invocation_id;
}

// `index` counts 32-bit words of the flat buffer. The access chain goes through struct member 0,
// the runtime array, to the element. The check stops compilation when no flat buffer resource was
// declared.
Id EmitContext::EmitFlatbufferLoad(Id index) {
    if (flatbuf_index >= buffers.size() ||
        buffers[flatbuf_index].buffer_type != BufferType::Flatbuf) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nflat buffer read without a flat buffer");
    }
    const BufferDefinition& flatbuf = buffers[flatbuf_index];
    const Id pointer =
        OpAccessChain(flatbuf.u32_view.pointer_type, flatbuf.u32_view.id, u32_zero_value, index);
    return OpLoad(U32[1], pointer);
}

// Uint maps to U32 and Sint to S32; every other format, including Unorm and scaled ones, maps to
// F32. Only id[0] is filled; DefineAmdPerVertexAttribs later fills id[1] and id[2] with per-vertex
// values.
EmitContext::SpirvAttribute EmitContext::GetAttributeInfo(AmdGpu::NumberFormat format, Id id,
                                                          u32 num_components, bool output,
                                                          bool loaded, bool array) {
    SpirvAttribute attr{};
    attr.id[0] = id;
    attr.num_components = num_components;
    attr.is_loaded = loaded;
    attr.is_array = array;
    switch (format) {
    case AmdGpu::NumberFormat::Uint:
        attr.component_type = U32[1];
        attr.pointer_type = output ? output_u32 : input_u32;
        attr.is_integer = true;
        break;
    case AmdGpu::NumberFormat::Sint:
        attr.component_type = S32[1];
        attr.pointer_type = output ? output_s32 : input_s32;
        attr.is_integer = true;
        break;
    default:
        attr.component_type = F32[1];
        attr.pointer_type = output ? output_f32 : input_f32;
        break;
    }
    return attr;
}

// ---- Types and push data ------------------------------------------------------------------

void EmitContext::DefineArithmeticTypes() {
    // F16 and F64 types are created only when Info says the shader uses them, so F16[n] and F64[n]
    // stay null Ids otherwise.
    void_id = Name(TypeVoid(), "void_id");
    U1[1] = Name(TypeBool(), "bool_id");
    U8 = Name(TypeUInt(8), "u8_id");
    S8 = Name(TypeSInt(8), "i8_id");
    U16 = Name(TypeUInt(16), "u16_id");
    S16 = Name(TypeSInt(16), "i16_id");
    if (info.uses_fp16) {
        F16[1] = Name(TypeFloat(16), "f16_id");
    }
    if (info.uses_fp64) {
        F64[1] = Name(TypeFloat(64), "f64_id");
    }
    F32[1] = Name(TypeFloat(32), "f32_id");
    S32[1] = Name(TypeSInt(32), "i32_id");
    U32[1] = Name(TypeUInt(32), "u32_id");
    U64 = Name(TypeUInt(64), "u64_id");
    // Index n of each type array holds the n-component vector and index 1 the scalar; index 0 is
    // left unused.
    for (u32 n = 2; n <= 4; ++n) {
        if (info.uses_fp16) {
            F16[n] = Name(TypeVector(F16[1], n), fmt::format("f16vec{}_id", n));
        }
        if (info.uses_fp64) {
            F64[n] = Name(TypeVector(F64[1], n), fmt::format("f64vec{}_id", n));
        }
        F32[n] = Name(TypeVector(F32[1], n), fmt::format("f32vec{}_id", n));
        S32[n] = Name(TypeVector(S32[1], n), fmt::format("i32vec{}_id", n));
        U32[n] = Name(TypeVector(U32[1], n), fmt::format("u32vec{}_id", n));
        U1[n] = Name(TypeVector(U1[1], n), fmt::format("bvec{}_id", n));
    }

    true_value = ConstantTrue(U1[1]);
    false_value = ConstantFalse(U1[1]);
    u8_one_value = Constant(U8, 1u);
    u8_zero_value = Constant(U8, 0u);
    u16_zero_value = Constant(U16, 0u);
    u32_one_value = ConstU32(1u);
    u32_zero_value = ConstU32(0u);
    f32_zero_value = ConstF32(0.0f);
    u64_one_value = ConstU64(u64{1});
    u64_zero_value = ConstU64(u64{0});
    pi_x2 = ConstF32(std::bit_cast<f32>(0x40C90FDBu));

    input_f32 = Name(TypePointer(spv::StorageClass::Input, F32[1]), "input_f32");
    input_u32 = Name(TypePointer(spv::StorageClass::Input, U32[1]), "input_u32");
    input_s32 = Name(TypePointer(spv::StorageClass::Input, S32[1]), "input_s32");
    output_f32 = Name(TypePointer(spv::StorageClass::Output, F32[1]), "output_f32");
    output_u32 = Name(TypePointer(spv::StorageClass::Output, U32[1]), "output_u32");
    output_s32 = Name(TypePointer(spv::StorageClass::Output, S32[1]), "output_s32");

    // Two-member struct types serve instructions that return a pair, such as FrexpStruct, which
    // returns a mantissa and an integer exponent.
    full_result_i32x2 = Name(TypeStruct(S32[1], S32[1]), "full_result_i32x2");
    full_result_u32x2 = Name(TypeStruct(U32[1], U32[1]), "full_result_u32x2");
    frexp_result_f32 = Name(TypeStruct(F32[1], S32[1]), "frexp_result_f32");
    if (info.uses_fp64) {
        frexp_result_f64 = Name(TypeStruct(F64[1], S32[1]), "frexp_result_f64");
    }
    // The physical pointer type exists only with DMA. LoadMappedWordOr uses it, and it is reached
    // only through the helpers that DefineFunctions builds under the same flag.
    if (info.dma_enabled) {
        physical_pointer_type_u32 = TypePointer(spv::StorageClass::PhysicalStorageBuffer, U32[1]);
    }
}

void EmitContext::DefinePushDataBlock() {
    // The members, names and offsets arrays must stay the same length and in the same order;
    // PushMember values index into this struct. The layout is four floats at bytes 0-12, six uvec4
    // at 16-96, a uvec2 at 112 and two uints at 120 and 124, for 128 bytes in total.
    const Id members[]{F32[1], F32[1], F32[1], F32[1], U32[4], U32[4], U32[4],
                       U32[4], U32[4], U32[4], U32[2], U32[1], U32[1]};
    static constexpr std::string_view names[]{
        "xoffset",      "yoffset",      "xscale",    "yscale",       "ud_regs0",
        "ud_regs1",     "ud_regs2",     "ud_regs3",  "buf_offsets0", "buf_offsets1",
        "buf_offsets2", "motion_param", "scene_size"};
    static constexpr u32 offsets[]{0, 4, 8, 12, 16, 32, 48, 64, 80, 96, 112, 120, 124};
    const Id struct_type = Name(TypeStructUnique(members), "AuxData");
    Decorate(struct_type, spv::Decoration::Block);
    for (u32 i = 0; i < std::size(members); ++i) {
        MemberName(struct_type, i, names[i]);
        MemberDecorate(struct_type, i, spv::Decoration::Offset, {offsets[i]});
    }
    // The push-constant variable goes through DefineVariable too, so it also lands in
    // `interfaces`.
    push_data_block = DefineVariable(struct_type, std::nullopt, spv::StorageClass::PushConstant);
    Name(push_data_block, "push_data");
}

// ---- Inputs -------------------------------------------------------------------------------

namespace {
bool Loads(const Info& info, IR::Attribute attribute) {
    // Info keeps one counter per IR attribute; any nonzero entry counts as a use.
    return info.loads[static_cast<size_t>(attribute)] != 0;
}
bool Stores(const Info& info, IR::Attribute attribute) {
    return info.stores[static_cast<size_t>(attribute)] != 0;
}
} // namespace

// Declares inputs only for attributes the shader loads, chosen by the software stage `l_stage`.
// Builtins are named after their GLSL counterparts. Fragment inputs also fill input_params by
// input index, and vertex attributes fill it by semantic slot.
void EmitContext::DefineInputs() {
    // Integer inputs of the fragment stage must be flat; no other stage may decorate inputs so.
    const bool fragment = l_stage == SwStage::Fragment;
    // The lambda returns its argument, so a declaration can be wrapped in place.
    const auto flat = [&](Id id) {
        if (fragment) {
            Decorate(id, spv::Decoration::Flat);
        }
        return id;
    };
    // The variable is declared here rather than left to SubgroupLocalInvocationId() so that a
    // fragment shader gets the Flat decoration at the same point as its other integer inputs.
    if (info.uses_lane_ops) {
        subgroup_local_invocation_id = flat(DefineVariable(
            U32[1], spv::BuiltIn::SubgroupLocalInvocationId, spv::StorageClass::Input));
        Name(subgroup_local_invocation_id, "gl_SubgroupInvocationID");
    }
    if (Loads(info, IR::Attribute::SubgroupLtMask)) {
        subgroup_lt_mask =
            flat(DefineVariable(U32[4], spv::BuiltIn::SubgroupLtMask, spv::StorageClass::Input));
        Name(subgroup_lt_mask, "gl_SubgroupLtMask");
    }
    const auto input_builtin = [&](Id type, spv::BuiltIn builtin, std::string_view name) {
        const Id id = DefineVariable(type, builtin, spv::StorageClass::Input);
        Name(id, name);
        return id;
    };
    switch (l_stage) {
    case SwStage::Fragment: {
        const auto& fs = runtime_info.hw.fs_info;
        // FragCoord is declared for any nonzero fragment variant. It is also declared when the
        // pull-model barycentric must be computed without the AMD builtin.
        if (fs.variant != 0 || Loads(info, IR::Attribute::FragCoord) ||
            (Loads(info, IR::Attribute::BaryCoordPullModel) &&
             !profile.has_explicit_vertex_parameter)) {
            frag_coord = input_builtin(F32[4], spv::BuiltIn::FragCoord, "gl_FragCoord");
        }
        if (Loads(info, IR::Attribute::IsFrontFace)) {
            front_facing = input_builtin(U1[1], spv::BuiltIn::FrontFacing, "gl_FrontFacing");
        }
        if (Loads(info, IR::Attribute::RenderTargetIndex)) {
            layer = flat(input_builtin(U32[1], spv::BuiltIn::Layer, "gl_Layer"));
        }
        if (Loads(info, IR::Attribute::SampleIndex)) {
            sample_id = flat(input_builtin(U32[1], spv::BuiltIn::SampleId, "gl_SampleID"));
        }
        if (Loads(info, IR::Attribute::IsHelperInvocation)) {
            helper_invocation =
                input_builtin(U1[1], spv::BuiltIn::HelperInvocation, "gl_HelperInvocation");
        }
        if (Loads(info, IR::Attribute::SampleMask)) {
            // The SampleMask input is an array of a single 32-bit word.
            sample_mask_in = flat(input_builtin(TypeArray(U32[1], u32_one_value),
                                                spv::BuiltIn::SampleMask, "gl_SampleMaskIn"));
        }
        if (profile.has_explicit_vertex_parameter) {
            // With the AMD explicit-vertex extension each barycentric kind has its own builtin. It
            // is declared only when loaded, and unused kinds stay null Ids.
            const auto amd = [&](IR::Attribute attribute, Id type, spv::BuiltIn builtin,
                                 std::string_view name) {
                return Loads(info, attribute) ? input_builtin(type, builtin, name) : Id{};
            };
            bary_coord_smooth = amd(IR::Attribute::BaryCoordSmooth, F32[2],
                                    spv::BuiltIn::BaryCoordSmoothAMD, "bary_smooth");
            bary_coord_pull_model = amd(IR::Attribute::BaryCoordPullModel, F32[3],
                                        spv::BuiltIn::BaryCoordPullModelAMD, "bary_pull_model");
            bary_coord_smooth_centroid =
                amd(IR::Attribute::BaryCoordSmoothCentroid, F32[2],
                    spv::BuiltIn::BaryCoordSmoothCentroidAMD, "bary_smooth_centroid");
            bary_coord_smooth_sample =
                amd(IR::Attribute::BaryCoordSmoothSample, F32[2],
                    spv::BuiltIn::BaryCoordSmoothSampleAMD, "bary_smooth_sample");
            bary_coord_nopersp = amd(IR::Attribute::BaryCoordNoPersp, F32[2],
                                     spv::BuiltIn::BaryCoordNoPerspAMD, "bary_nopersp");
            bary_coord_nopersp_sample =
                amd(IR::Attribute::BaryCoordNoPerspSample, F32[2],
                    spv::BuiltIn::BaryCoordNoPerspSampleAMD, "bary_nopersp_sample");
        } else if (profile.has_fragment_barycentric) {
            // Without the AMD extension, one BaryCoordKHR vec3 serves all four perspective-correct
            // kinds. The bary_coord_smooth check makes the loop declare it only once, on the first
            // kind that is loaded.
            const IR::Attribute smooth[]{
                IR::Attribute::BaryCoordSmooth, IR::Attribute::BaryCoordSmoothCentroid,
                IR::Attribute::BaryCoordSmoothSample, IR::Attribute::BaryCoordPullModel};
            for (const IR::Attribute attribute : smooth) {
                if (!Loads(info, attribute) || bary_coord_smooth) {
                    continue;
                }
                bary_coord_smooth =
                    input_builtin(F32[3], spv::BuiltIn::BaryCoordKHR, "gl_BaryCoordEXT");
                // The sample-rate kind also needs SampleId. The `!sample_id` test avoids declaring
                // a second variable when SampleIndex already created one.
                if (attribute == IR::Attribute::BaryCoordSmoothSample && !sample_id) {
                    sample_id = flat(input_builtin(U32[1], spv::BuiltIn::SampleId, "gl_SampleID"));
                }
            }
            if (Loads(info, IR::Attribute::BaryCoordSmoothSample) && !sample_id) {
                sample_id = flat(input_builtin(U32[1], spv::BuiltIn::SampleId, "gl_SampleID"));
            }
            if (Loads(info, IR::Attribute::BaryCoordNoPersp)) {
                bary_coord_nopersp = input_builtin(F32[3], spv::BuiltIn::BaryCoordNoPerspKHR,
                                                   "gl_BaryCoordNoPerspEXT");
            }
            if (Loads(info, IR::Attribute::BaryCoordNoPerspSample)) {
                bary_coord_nopersp_sample = input_builtin(F32[3], spv::BuiltIn::BaryCoordNoPerspKHR,
                                                          "gl_BaryCoordNoPerspSampleEXT");
            }
        }
        // With clip emulation, the last of the shader inputs is the clip attribute at location 0,
        // and every regular input sits one location higher. For example, 5 inputs with emulation
        // give count 4: inputs at param_index + 1, and the clip attribute in input_params[4].
        const u32 num_clip = fs.clip_distance_emulation != 0 ? 1u : 0u;
        const u32 num_inputs = std::min<u32>(fs.num_inputs, 32);
        const u32 count = num_inputs >= num_clip ? num_inputs - num_clip : 0;
        for (u32 i = 0; i < count; ++i) {
            const PsInput& input = fs.ps_inputs[i];
            // Inputs that take a default value and are not flat get no variable, and their
            // input_params entry is not filled here.
            if (input.use_default && !input.flat) {
                continue;
            }
            const InterpQualifier qualifier = info.interp_qualifiers[i];
            const u32 location = input.param_index + num_clip;
            // Code 3 selects per-vertex access, 4 Flat, and 1 no interpolation decoration. Every
            // other code is declared NoPerspective.
            const bool per_vertex = qualifier.interpolation == 3;
            const auto per_vertex_decoration = [&](Id id) {
                if (profile.has_explicit_vertex_parameter) {
                    Decorate(id, spv::Decoration::ExplicitInterpAMD);
                } else {
                    Decorate(id, spv::Decoration::PerVertexKHR);
                }
            };
            Id id;
            // With KHR barycentrics a per-vertex input becomes an array of three vec4, one per
            // vertex. With the AMD extension it stays a single vec4 decorated ExplicitInterpAMD,
            // and DefineAmdPerVertexAttribs extracts the vertices later.
            if (per_vertex && profile.has_fragment_barycentric) {
                id = DefineInput(TypeArray(F32[4], ConstU32(3u)), location);
                Name(id, fmt::format("fs_in_attr{}_p", i));
                per_vertex_decoration(id);
            } else {
                id = DefineInput(F32[4], location);
                Name(id, fmt::format("fs_in_attr{}", i));
                switch (qualifier.interpolation) {
                case 1:
                    break;
                case 3:
                    per_vertex_decoration(id);
                    break;
                case 4:
                    Decorate(id, spv::Decoration::Flat);
                    break;
                default:
                    Decorate(id, spv::Decoration::NoPerspective);
                    break;
                }
                // Sampling code 5 adds Centroid, any other nonzero code adds Sample, and 0 adds
                // neither.
                if (qualifier.sampling == 5) {
                    Decorate(id, spv::Decoration::Centroid);
                } else if (qualifier.sampling != 0) {
                    Decorate(id, spv::Decoration::Sample);
                }
            }
            // The array flag is set for per-vertex inputs so readers index by vertex first.
            input_params[i] =
                GetAttributeInfo(AmdGpu::NumberFormat::Float, id, 4, false, false, per_vertex);
        }
        // The clip attribute takes the input_params entry just after the regular inputs. The size
        // check keeps that index inside the array.
        if (num_clip != 0 && count < input_params.size()) {
            const Id id = DefineInput(F32[4], 0u);
            Name(id, "cldist_attr0");
            input_params[count] = GetAttributeInfo(AmdGpu::NumberFormat::Float, id, 4, false);
        }
        break;
    }
    case SwStage::TessellationControl: {
        invocation_id = input_builtin(U32[1], spv::BuiltIn::InvocationId, "gl_InvocationID");
        patch_vertices = input_builtin(U32[1], spv::BuiltIn::PatchVertices, "gl_PatchVerticesIn");
        primitive_id = input_builtin(U32[1], spv::BuiltIn::PrimitiveId, "gl_PrimitiveID");
        // Each LS vertex of ls_stride bytes becomes CeilDiv(stride, 16) vec4s, and the input holds
        // 32 such vertices. For example, ls_stride 40 gives in_attrs[32][3].
        const u32 num_attrs = CeilDiv(runtime_info.sw.hs_info.ls_stride, 16);
        if (num_attrs > 0) {
            const Id per_vertex = TypeArray(F32[4], ConstU32(num_attrs));
            input_attr_array = DefineInput(TypeArray(per_vertex, ConstU32(32u)), 0u);
            Name(input_attr_array, "in_attrs");
        }
        break;
    }
    case SwStage::TessellationEval: {
        tess_coord = input_builtin(F32[3], spv::BuiltIn::TessCoord, "gl_TessCoord");
        primitive_id = input_builtin(U32[1], spv::BuiltIn::PrimitiveId, "gl_PrimitiveID");
        // Same layout as the hull stage's inputs, but sized from the hull output control-point
        // stride.
        const u32 num_attrs = CeilDiv(runtime_info.sw.ds_info.hs_output_cp_stride, 16);
        if (num_attrs > 0) {
            const Id per_vertex = TypeArray(F32[4], ConstU32(num_attrs));
            input_attr_array = DefineInput(TypeArray(per_vertex, ConstU32(32u)), 0u);
            Name(input_attr_array, "in_attrs");
        }
        // Each set bit p of patch_mask adds a per-patch vec4 at location num_attrs + p, after the
        // control-point attributes. For example, num_attrs 3 and bit 2 give location 5.
        // DefineOutputs places hull patch outputs by the same formula, so both sides meet at the
        // same locations.
        for (u32 p = 0; p < 30; ++p) {
            if ((info.patch_mask & (1u << p)) == 0) {
                continue;
            }
            const Id id = DefineInput(F32[4], num_attrs + p);
            Decorate(id, spv::Decoration::Patch);
            Name(id, fmt::format("patch_in{}", p));
            patches[p] = id;
        }
        break;
    }
    case SwStage::Vertex: {
        // Vertex and instance indices are declared whether or not the shader loads them.
        vertex_index = input_builtin(U32[1], spv::BuiltIn::VertexIndex, "gl_VertexIndex");
        instance_id = input_builtin(U32[1], spv::BuiltIn::InstanceIndex, "gl_InstanceIndex");
        if (Loads(info, IR::Attribute::BaseVertex)) {
            base_vertex = input_builtin(U32[1], spv::BuiltIn::BaseVertex, "gl_BaseVertex");
        }
        if (Loads(info, IR::Attribute::BaseInstance)) {
            base_instance = input_builtin(U32[1], spv::BuiltIn::BaseInstance, "gl_BaseInstance");
        }
        // Without a fetch shader, or when it cannot be parsed, no vertex attribute inputs are
        // declared.
        if (!info.has_fetch_shader) {
            break;
        }
        const auto fetch = Gcn::ParseFetchShader(info);
        if (!fetch) {
            break;
        }
        for (const Gcn::VertexAttribute& attrib : fetch->attributes) {
            // The slot is both the input location and the index into input_params, so it must stay
            // below 32.
            if (attrib.slot >= 32) {
                SHADER_ASSERT_FAIL("Assertion Failed!\nvertex attribute semantic {} >= 32",
                                   attrib.slot);
            }
            const AmdGpu::Buffer buffer = attrib.GetSharp(info);
            const auto data_format = buffer.GetDataFmt();
            AmdGpu::NumberFormat format = AmdGpu::NumberFormat::Float;
            // The buffer's number format sets the variable's component type. Uint and Uscaled read
            // as uint. Unorm with 32-bit components reads as uint. Float with a single 8-bit
            // component reads as uint. Sscaled, Sint and SnormNz read as int. Everything else
            // reads as float.
            switch (buffer.GetNumberFmt()) {
            case AmdGpu::NumberFormat::Uint:
            case AmdGpu::NumberFormat::Uscaled:
                format = AmdGpu::NumberFormat::Uint;
                break;
            case AmdGpu::NumberFormat::Unorm:
                if (data_format == AmdGpu::DataFormat::Format32 ||
                    data_format == AmdGpu::DataFormat::Format32_32 ||
                    data_format == AmdGpu::DataFormat::Format32_32_32 ||
                    data_format == AmdGpu::DataFormat::Format32_32_32_32) {
                    format = AmdGpu::NumberFormat::Uint;
                }
                break;
            case AmdGpu::NumberFormat::Float:
                if (data_format == AmdGpu::DataFormat::Format8) {
                    format = AmdGpu::NumberFormat::Uint;
                }
                break;
            case AmdGpu::NumberFormat::Sscaled:
            case AmdGpu::NumberFormat::Sint:
            case AmdGpu::NumberFormat::SnormNz:
                format = AmdGpu::NumberFormat::Sint;
                break;
            default:
                break;
            }
            const Id type = format == AmdGpu::NumberFormat::Uint   ? U32[4]
                            : format == AmdGpu::NumberFormat::Sint ? S32[4]
                                                                   : F32[4];
            const Id id = DefineInput(type, attrib.slot);
            // Attributes with a nonzero index_vgpr get the "vs_instance_attr" name; the location
            // is the slot either way.
            Name(id, attrib.index_vgpr != 0 ? fmt::format("vs_instance_attr{}", attrib.slot)
                                            : fmt::format("vs_in_attr{}", attrib.slot));
            input_params[attrib.slot] = GetAttributeInfo(format, id, 4, false);
        }
        break;
    }
    case SwStage::Geometry: {
        primitive_id = input_builtin(U32[1], spv::BuiltIn::PrimitiveId, "gl_PrimitiveID");
        // The per-vertex block holds position, point size and a one-element clip distance array.
        // gl_in holds one block per vertex of the input primitive.
        const Id clip_array = TypeArray(F32[1], u32_one_value);
        const Id per_vertex_members[]{F32[4], F32[1], clip_array};
        const Id per_vertex = Name(TypeStructUnique(per_vertex_members), "gl_PerVertex");
        MemberName(per_vertex, 0, "gl_Position");
        MemberName(per_vertex, 1, "gl_PointSize");
        MemberName(per_vertex, 2, "gl_ClipDistance");
        MemberDecorate(per_vertex, 0, spv::Decoration::BuiltIn,
                       {static_cast<u32>(spv::BuiltIn::Position)});
        MemberDecorate(per_vertex, 1, spv::Decoration::BuiltIn,
                       {static_cast<u32>(spv::BuiltIn::PointSize)});
        MemberDecorate(per_vertex, 2, spv::Decoration::BuiltIn,
                       {static_cast<u32>(spv::BuiltIn::ClipDistance)});
        Decorate(per_vertex, spv::Decoration::Block);
        const auto& gs = runtime_info.hw.gs_info;
        const u32 num_vertices = NumVertices(gs.gs_input_primitive);
        gl_in = DefineVariable(TypeArray(per_vertex, ConstU32(num_vertices)), std::nullopt,
                               spv::StorageClass::Input);
        Name(gl_in, "gl_in");
        // For example, in_vertex_data_size 12 gives 12 / 4 - 1 = 2 inputs, gs_in_attr0 and
        // gs_in_attr1, each an array over the primitive's vertices. A size below 4 gives none, and
        // the count is capped at 32.
        const u32 num_params = gs.in_vertex_data_size / 4 > 0 ? gs.in_vertex_data_size / 4 - 1 : 0;
        for (u32 j = 0; j < std::min<u32>(num_params, 32); ++j) {
            const Id id = DefineInput(TypeArray(F32[4], ConstU32(num_vertices)), j);
            Name(id, fmt::format("gs_in_attr{}", j));
            input_params[j] =
                GetAttributeInfo(AmdGpu::NumberFormat::Float, id, 4, false, false, true);
        }
        break;
    }
    case SwStage::Compute:
        // WorkgroupIndex also needs WorkgroupId, because DefineWorkgroupIndex combines the id with
        // the group counts.
        if (Loads(info, IR::Attribute::WorkgroupIndex) || Loads(info, IR::Attribute::WorkgroupId)) {
            workgroup_id = input_builtin(U32[3], spv::BuiltIn::WorkgroupId, "gl_WorkGroupID");
        }
        if (Loads(info, IR::Attribute::WorkgroupIndex)) {
            num_workgroups_id =
                input_builtin(U32[3], spv::BuiltIn::NumWorkgroups, "gl_NumWorkGroups");
        }
        if (Loads(info, IR::Attribute::LocalInvocationId)) {
            local_invocation_id =
                input_builtin(U32[3], spv::BuiltIn::LocalInvocationId, "gl_LocalInvocationID");
        }
        if (Loads(info, IR::Attribute::LocalInvocationIndex)) {
            local_invocation_index = input_builtin(U32[1], spv::BuiltIn::LocalInvocationIndex,
                                                   "gl_LocalInvocationIndex");
        }
        break;
    default:
        // Any other stage stops compilation.
        SHADER_UNREACHABLE("Unreachable code!\nStage {}", static_cast<u32>(stage));
    }
}

// ---- Outputs ------------------------------------------------------------------------------

void EmitContext::DefineVertexBlock() {
    // Position is always declared. The other vertex builtins are declared only when the shader
    // stores them.
    output_position = DefineVariable(F32[4], spv::BuiltIn::Position, spv::StorageClass::Output);
    Name(output_position, "gl_Position");
    // The clip and cull arrays hold 8 floats and start at zero, so entries the shader never writes
    // are 0 and neither clip nor cull.
    const Id zero_array = ConstantComposite(
        TypeArray(F32[1], ConstU32(8u)),
        std::array<Id, 8>{f32_zero_value, f32_zero_value, f32_zero_value, f32_zero_value,
                          f32_zero_value, f32_zero_value, f32_zero_value, f32_zero_value});
    // For a hardware vertex stage under clip emulation the ClipDistance builtin is skipped,
    // because DefineOutputs emits the values as a plain vec4 output instead.
    const bool clip_emulation =
        l_stage == SwStage::Vertex && stage == HwStage::Vertex && ClipDistanceEmulation(profile);
    if (Stores(info, IR::Attribute::ClipDistance) && !clip_emulation) {
        clip_distances = DefineVariable(TypeArray(F32[1], ConstU32(8u)), spv::BuiltIn::ClipDistance,
                                        spv::StorageClass::Output, zero_array);
        Name(clip_distances, "gl_ClipDistance");
    }
    if (Stores(info, IR::Attribute::CullDistance)) {
        cull_distances = DefineVariable(TypeArray(F32[1], ConstU32(8u)), spv::BuiltIn::CullDistance,
                                        spv::StorageClass::Output, zero_array);
        Name(cull_distances, "gl_CullDistance");
    }
    if (Stores(info, IR::Attribute::PointSize)) {
        point_size = DefineVariable(F32[1], spv::BuiltIn::PointSize, spv::StorageClass::Output);
        Name(point_size, "gl_PointSize");
    }
    if (Stores(info, IR::Attribute::RenderTargetIndex)) {
        layer = DefineVariable(U32[1], spv::BuiltIn::Layer, spv::StorageClass::Output);
        Name(layer, "gl_Layer");
    }
    if (Stores(info, IR::Attribute::ViewportIndex)) {
        viewport_index =
            DefineVariable(U32[1], spv::BuiltIn::ViewportIndex, spv::StorageClass::Output);
        Name(viewport_index, "gl_ViewportIndex");
    }
}

// Declares outputs for the software stage `l_stage`. Fragment targets go into frag_outputs, and
// vertex-like stages fill output_params indexed by parameter number.
void EmitContext::DefineOutputs() {
    switch (l_stage) {
    case SwStage::Fragment: {
        const auto& fs = runtime_info.hw.fs_info;
        if (Stores(info, IR::Attribute::Depth)) {
            frag_depth = DefineVariable(F32[1], spv::BuiltIn::FragDepth, spv::StorageClass::Output);
            Name(frag_depth, "gl_FragDepth");
        }
        if (Stores(info, IR::Attribute::SampleMask)) {
            sample_mask_out = DefineVariable(TypeArray(U32[1], u32_one_value),
                                             spv::BuiltIn::SampleMask, spv::StorageClass::Output);
            Name(sample_mask_out, "gl_SampleMask");
        }
        if (Stores(info, IR::Attribute::StencilRef) && profile.has_stencil_export) {
            frag_stencil_ref =
                DefineVariable(S32[1], spv::BuiltIn::FragStencilRefEXT, spv::StorageClass::Output);
            Name(frag_stencil_ref, "gl_FragStencilRefARB");
        }
        u32 num_targets = 0;
        for (u32 k = 0; k < IR::NumRenderTargets; ++k) {
            const auto attribute =
                static_cast<IR::Attribute>(static_cast<u32>(IR::Attribute::RenderTarget0) + k);
            if (!Stores(info, attribute)) {
                continue;
            }
            ++num_targets;
            // Bits 6 to 9 of the color buffer format give the number format: 5 is treated as Sint,
            // 4 as Uint, and any other value as float.
            const u32 number_format = (fs.color_buffers[k].format >> 6) & 0xF;
            const AmdGpu::NumberFormat format = number_format == 5   ? AmdGpu::NumberFormat::Sint
                                                : number_format == 4 ? AmdGpu::NumberFormat::Uint
                                                                     : AmdGpu::NumberFormat::Float;
            const Id type = format == AmdGpu::NumberFormat::Sint   ? S32[4]
                            : format == AmdGpu::NumberFormat::Uint ? U32[4]
                                                                   : F32[4];
            Id id;
            // Under dual-source blending every target sits at location 0 with Index k, which only
            // allows two outputs; the assertion after the loop enforces that.
            if (fs.dual_source_blending) {
                id = DefineOutput(type, 0u);
                Decorate(id, spv::Decoration::Index, {k});
            } else {
                id = DefineOutput(type, k);
            }
            Name(id, fmt::format("frag_color{}", k));
            frag_outputs[k] = GetAttributeInfo(format, id, 4, true);
        }
        // A nonzero variant adds a vec4 output at location 7 unless the shader writes render
        // target 7 itself. Variant 1 also reads vec4 inputs at locations 30 and 31, the locations
        // where DefineMotionInterfaces puts the vertex side's outputs.
        if (fs.variant != 0 && !Stores(info, IR::Attribute::RenderTarget7)) {
            motion_vector_output = DefineOutput(F32[4], 7u);
            Name(motion_vector_output, "motion_vector");
            if (fs.variant == 1) {
                motion_cur_input = DefineInput(F32[4], 30u);
                Name(motion_cur_input, "motion_cur_in");
                motion_prev_input = DefineInput(F32[4], 31u);
                Name(motion_prev_input, "motion_prev_in");
            }
        }
        if (fs.dual_source_blending && num_targets > 2) {
            SHADER_ASSERT_FAIL(
                "Assertion Failed!\nDual source blending enabled, there must be at most two MRT "
                "exports");
        }
        break;
    }
    case SwStage::TessellationControl: {
        const auto& hs = runtime_info.sw.hs_info;
        if (info.stores_tess_level_outer) {
            tess_level_outer =
                DefineVariable(TypeArray(F32[1], ConstU32(4u)), spv::BuiltIn::TessLevelOuter,
                               spv::StorageClass::Output);
            Decorate(tess_level_outer, spv::Decoration::Patch);
            Name(tess_level_outer, "gl_TessLevelOuter");
        }
        if (info.stores_tess_level_inner) {
            tess_level_inner =
                DefineVariable(TypeArray(F32[1], ConstU32(2u)), spv::BuiltIn::TessLevelInner,
                               spv::StorageClass::Output);
            Decorate(tess_level_inner, spv::Decoration::Patch);
            Name(tess_level_inner, "gl_TessLevelInner");
        }
        const u32 num_attrs = CeilDiv(hs.hs_output_cp_stride, 16);
        if (num_attrs > 0) {
            // A passthrough hull with one output control point sizes its output array by the input
            // control point count. For example, 3 inputs and 1 output give
            // out_attrs[3][num_attrs]. The max keeps the array from having zero length.
            const bool passthrough =
                hs.output_control_points == 1 && IsPassthroughHull(runtime_info);
            const u32 num_points =
                std::max<u32>(passthrough ? hs.input_control_points : hs.output_control_points, 1);
            const Id per_vertex = TypeArray(F32[4], ConstU32(num_attrs));
            output_attr_array = DefineOutput(TypeArray(per_vertex, ConstU32(num_points)), 0u);
            Name(output_attr_array, "out_attrs");
        }
        for (u32 p = 0; p < 30; ++p) {
            if ((info.patch_mask & (1u << p)) == 0) {
                continue;
            }
            const Id id = DefineOutput(F32[4], num_attrs + p);
            Decorate(id, spv::Decoration::Patch);
            Name(id, fmt::format("patch_out{}", p));
            patches[p] = id;
        }
        break;
    }
    case SwStage::TessellationEval:
        DefineVertexBlock();
        // Each stored parameter j gets a vec4 at location j, so gaps between stored parameters
        // leave unused locations.
        for (u32 j = 0; j < IR::NumParams; ++j) {
            if (!Stores(info, IR::Attribute::Param0 + static_cast<int>(j))) {
                continue;
            }
            const Id id = DefineOutput(F32[4], j);
            Name(id, fmt::format("out_attr{}", j));
            output_params[j] = GetAttributeInfo(AmdGpu::NumberFormat::Float, id, 4, true);
        }
        break;
    case SwStage::Vertex: {
        DefineVertexBlock();
        // A Local stage feeds tessellation. It writes one per-vertex array of CeilDiv(ls_stride,
        // 16) vec4s, and no parameters, clip emulation or motion outputs.
        if (stage == HwStage::Local) {
            const u32 num_attrs = CeilDiv(runtime_info.hw.ls_info.ls_stride, 16);
            if (num_attrs > 0) {
                output_attr_array = DefineOutput(TypeArray(F32[4], ConstU32(num_attrs)), 0u);
                Name(output_attr_array, "out_attrs");
            }
            break;
        }
        // A value of 1 shifts every parameter one location up to leave location 0 for the clip
        // vec4, matching the fragment side's param_index + 1. For example, Param0 goes to location
        // 1.
        const u32 emulated = stage == HwStage::Vertex && ClipDistanceEmulation(profile) &&
                                     Stores(info, IR::Attribute::ClipDistance)
                                 ? 1u
                                 : 0u;
        u32 num_params = 0;
        for (u32 j = 0; j < IR::NumParams; ++j) {
            if (!Stores(info, IR::Attribute::Param0 + static_cast<int>(j))) {
                continue;
            }
            const Id id = DefineOutput(F32[4], j + emulated);
            Name(id, fmt::format("out_attr{}", j));
            output_params[j] = GetAttributeInfo(AmdGpu::NumberFormat::Float, id, 4, true);
            ++num_params;
        }
        // Motion capture adds outputs at locations 30 and 31, which are outside the shifted
        // parameter locations.
        if (MotionCaptureEnabled(runtime_info)) {
            DefineMotionInterfaces();
        }
        if (emulated != 0) {
            clip_distances = DefineOutput(F32[4], 0u);
            Name(clip_distances, "cldist_attr0");
            // The clip output is recorded in the output_params entry whose index equals the number
            // of stored parameters.
            if (num_params < output_params.size()) {
                output_params[num_params] =
                    GetAttributeInfo(AmdGpu::NumberFormat::Float, clip_distances, 4, true);
            }
        }
        break;
    }
    case SwStage::Geometry: {
        DefineVertexBlock();
        // The number of outputs comes from the copy-shader data and is capped at IR::NumParams.
        const u32 num_params = std::min<u32>(info.gs_copy_data.num_attrs, IR::NumParams);
        for (u32 j = 0; j < num_params; ++j) {
            const Id id = DefineOutput(F32[4], j);
            Name(id, fmt::format("out_attr{}", j));
            output_params[j] = GetAttributeInfo(AmdGpu::NumberFormat::Float, id, 4, true);
        }
        break;
    }
    case SwStage::Compute:
        break;
    default:
        SHADER_UNREACHABLE("Unreachable code!\nStage {}", static_cast<u32>(stage));
    }
}

void EmitContext::DefineMotionInterfaces() {
    // Adds two vec4 outputs and two 64-bit specialization constants that default to 0. Their
    // values are supplied through the SpecIds when the pipeline is created.
    motion_cur_output = DefineOutput(F32[4], 30u);
    Name(motion_cur_output, "motion_cur");
    motion_prev_output = DefineOutput(F32[4], 31u);
    Name(motion_prev_output, "motion_prev");
    motion_params_address = SpecConstant(U64, u64{0});
    Decorate(motion_params_address, spv::Decoration::SpecId, {MotionParamsAddressSpecId});
    Name(motion_params_address, "motion_params_address");
    motion_positions_address = SpecConstant(U64, u64{0});
    Decorate(motion_positions_address, spv::Decoration::SpecId, {MotionPositionsAddressSpecId});
    Name(motion_positions_address, "motion_positions_address");
}

// ---- Shared memory ------------------------------------------------------------------------

void EmitContext::DefineSharedMemory() {
    // IR::Type values are bit flags here. Only the 16-, 32- and 64-bit access widths decide which
    // workgroup arrays exist.
    constexpr u32 width_mask = static_cast<u32>(IR::Type::U16 | IR::Type::U32 | IR::Type::U64);
    u32 types = info.shared_types & width_mask;
    if (types == 0) {
        return;
    }
    // Workgroup memory is only declared for a hardware compute stage; any other stage stops
    // compilation.
    if (stage != HwStage::Compute) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nshared memory outside a compute shader");
    }
    const u32 num_types = static_cast<u32>(std::popcount(types));
    // With explicit workgroup layouts, each width gets its own Block-wrapped array decorated
    // Aliased, so all of them cover the same memory. For example, U16|U32 gives an aliased u16
    // view and an aliased u32 view.
    shared_memory_aliased = num_types >= 2 && profile.has_explicit_workgroup_layout;
    if (num_types >= 2 && !shared_memory_aliased) {
        // Without explicit layouts the widths cannot alias: every access goes through 32-bit
        // words and the emitters split the other widths.
        types = static_cast<u32>(IR::Type::U32);
    }
    // When the shader's own shared memory moved to a storage buffer, workgroup memory holds only
    // what the compiler added.
    const u32 own = info.shared_memory_in_buffer ? 0 : runtime_info.hw.cs_info.shared_memory_size;
    // The size is at least 1 byte, so no array has zero length. For example, 100 bytes gives 50
    // u16, 25 u32 or 13 u64 elements.
    const u32 size = std::max<u32>(info.extra_shared_memory + own, 1);
    const auto define = [&](IR::Type type, Id element, u32 element_size, std::string_view name,
                            Id& variable, Id& element_pointer) {
        if ((types & static_cast<u32>(type)) == 0) {
            return;
        }
        // The element count rounds up, so a size that is not a multiple of the element size still
        // fits.
        const Id array = TypeArray(element, ConstU32(CeilDiv(size, element_size)));
        Id var_type = array;
        if (shared_memory_aliased) {
            Decorate(array, spv::Decoration::ArrayStride, {element_size});
            var_type = TypeStructUnique(std::span<const Id>(&array, 1));
            Decorate(var_type, spv::Decoration::Block);
            MemberDecorate(var_type, 0, spv::Decoration::Offset, {0u});
        }
        variable = DefineVariable(var_type, std::nullopt, spv::StorageClass::Workgroup);
        Name(variable, name);
        if (shared_memory_aliased) {
            Decorate(variable, spv::Decoration::Aliased);
        }
        // The emitters use this pointer type for each element access into the matching array.
        element_pointer = TypePointer(spv::StorageClass::Workgroup, element);
    };
    define(IR::Type::U16, U16, 2, "shared_mem_u16", shared_memory_u16, shared_u16);
    define(IR::Type::U32, U32[1], 4, "shared_mem_u32", shared_memory_u32, shared_u32);
    define(IR::Type::U64, U64, 8, "shared_mem_u64", shared_memory_u64, shared_u64);
}

// ---- Buffers ------------------------------------------------------------------------------

std::pair<Id, Id> EmitContext::DefineBuffer(bool is_written, bool is_coherent, u32 elem_shift,
                                            BufferType buffer_type, Id data_type) {
    // Each buffer view is a struct holding one runtime array of `data_type`, with ArrayStride 1 <<
    // elem_shift; for example, shift 2 gives stride 4. The function returns the variable and its
    // element pointer type.
    const Id record_array = TypeRuntimeArray(data_type);
    const Id struct_type = TypeStruct(std::span<const Id>(&record_array, 1));
    // decorated_arrays makes sure an array id that comes back again, for another buffer with the
    // same element type, is not decorated a second time.
    if (std::find(decorated_arrays.begin(), decorated_arrays.end(), record_array) ==
        decorated_arrays.end()) {
        decorated_arrays.push_back(record_array);
        Decorate(record_array, spv::Decoration::ArrayStride, {1u << elem_shift});
        Decorate(struct_type, spv::Decoration::Block);
        MemberName(struct_type, 0, "data");
        MemberDecorate(struct_type, 0, spv::Decoration::Offset, {0u});
    }
    const Id id = DefineVariable(struct_type, std::nullopt, spv::StorageClass::StorageBuffer);
    // Every view of one resource takes the same descriptor binding, bindings.unified.
    // DefineBuffers advances it only after all of that resource's views.
    Decorate(id, spv::Decoration::Binding, {bindings.unified});
    Decorate(id, spv::Decoration::DescriptorSet, {0u});
    // Read-only buffers get NonWritable. Coherent is applied only to written buffers.
    if (!is_written) {
        Decorate(id, spv::Decoration::NonWritable);
    } else if (is_coherent) {
        Decorate(id, spv::Decoration::Coherent);
    }
    switch (buffer_type) {
    case BufferType::Flatbuf:
        Name(id, "srt_flatbuf");
        break;
    case BufferType::PageTable:
        Name(id, "bda_pagetable");
        break;
    case BufferType::FaultBuffer:
        Name(id, "fault_buffer");
        break;
    case BufferType::GdsBuffer:
        Name(id, "gds_buffer");
        break;
    case BufferType::SharedMemory:
        Name(id, "ssbo_shmem");
        break;
    case BufferType::ClipPlanes:
        Name(id, "clip_planes");
        break;
    default:
        Name(id, fmt::format("ssbo_{}", bindings.buffer));
        break;
    }
    return {id, TypePointer(spv::StorageClass::StorageBuffer, data_type)};
}

// Records the index of the flat buffer, page table and fault buffer, which EmitFlatbufferLoad and
// DefineGetBdaPointer look up later. Each resource then gets one view per element width it uses. A
// buffer is coherent when it holds shared memory or its descriptor's mtype is 3.
void EmitContext::DefineBuffers() {
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        const BufferResource& desc = info.buffers[i];
        const AmdGpu::Buffer sharp = desc.GetSharp(info);
        const bool coherent = desc.buffer_type == BufferType::SharedMemory || sharp.mtype == 3;
        switch (desc.buffer_type) {
        case BufferType::Flatbuf:
            flatbuf_index = i;
            break;
        case BufferType::PageTable:
            bda_pagetable_index = i;
            break;
        case BufferType::FaultBuffer:
            fault_buffer_index = i;
            break;
        default:
            break;
        }
        BufferDefinition& def = buffers.emplace_back();
        // bindings.buffer numbers the buffers for the push-data offset table, while
        // bindings.unified is the descriptor binding; the two counters advance separately.
        def.binding = bindings.buffer++;
        def.buffer_type = desc.buffer_type;
        const auto uses = [&](IR::Type type) { return True(desc.used_types & type); };
        const auto define = [&](IR::Type type, u32 shift, Id element, BufferSpv& spv) {
            if (!uses(type)) {
                return;
            }
            const auto [id, pointer_type] =
                DefineBuffer(desc.is_written, coherent, shift, desc.buffer_type, element);
            spv = BufferSpv{id, pointer_type};
        };
        // Widths the resource does not use leave their view with a null id. DefineBufferProperties
        // and the DMA helpers test or expect these ids.
        define(IR::Type::U64, 3, U64, def.u64_view);
        define(IR::Type::U32, 2, U32[1], def.u32_view);
        define(IR::Type::F32, 2, F32[1], def.f32_view);
        define(IR::Type::U16, 1, U16, def.u16_view);
        define(IR::Type::U8, 0, U8, def.u8_view);
        ++bindings.unified;
    }
}

// Each guest buffer's byte offset is an 8-bit field, packed four to a word in the buf_offsets push
// members. The offset is then converted to 2-, 4- and 8-byte units for the views the buffer has.
// This loads push data, so it has to run inside a function.
void EmitContext::DefineBufferProperties() {
    if (!profile.needs_buffer_offsets) {
        return;
    }
    for (u32 i = 0; i < buffers.size(); ++i) {
        BufferDefinition& def = buffers[i];
        if (def.buffer_type != BufferType::Guest) {
            continue;
        }
        const u32 binding = def.binding;
        // Buffers whose binding has no slot in the push table get no offset values.
        if (binding >= PushData::NumBufOffsets) {
            continue;
        }
        // binding / 16 picks the push member, (binding / 4) % 4 the component, and (binding % 4) *
        // 8 the bit position. For example, binding 21 reads bits 8 to 15 of component 1 of
        // BufOffsets0 + 1.
        const u32 half = static_cast<u32>(PushMember::BufOffsets0) + binding / 16;
        const Id word = PushMemberU32(static_cast<PushMember>(half), (binding / 4) % 4);
        def.offset = OpBitFieldUExtract(U32[1], word, ConstU32((binding % 4) * 8), ConstU32(8u));
        Name(def.offset, fmt::format("buf{}_off", binding));
        if (def.u16_view.id) {
            // For example, offset 12 gives 6 words, 3 dwords and 1 qword (truncated).
            def.offset_words = OpShiftRightLogical(U32[1], def.offset, ConstU32(1u));
            Name(def.offset_words, fmt::format("buf{}_word_off", binding));
        }
        if (def.u32_view.id || def.f32_view.id) {
            def.offset_dwords = OpShiftRightLogical(U32[1], def.offset, ConstU32(2u));
            Name(def.offset_dwords, fmt::format("buf{}_dword_off", binding));
        }
        if (def.u64_view.id) {
            def.offset_qwords = OpShiftRightLogical(U32[1], def.offset, ConstU32(3u));
            Name(def.offset_qwords, fmt::format("buf{}_qword_off", binding));
        }
    }
}

// ---- Images and samplers ------------------------------------------------------------------

namespace {

/// Storage format of a storage image descriptor, or nothing outside the table.
std::optional<spv::ImageFormat> TryGetFormat(const AmdGpu::Image& image) {
    const u32 d = static_cast<u32>(image.GetDataFmt());
    const u32 n = static_cast<u32>(image.GetRawNumberFmt());
    // Most entries test the raw number format, but a few test the remapped one. The first matching
    // pair wins.
    const u32 remapped = static_cast<u32>(image.GetNumberFmt());
    if (d == 2 && n == 7) {
        return spv::ImageFormat::R16f;
    }
    if (d == 2 && (n == 2 || n == 4)) {
        return spv::ImageFormat::R16ui;
    }
    if (d == 3 && (n == 0 || n == 10)) {
        return spv::ImageFormat::Rg8;
    }
    if (d == 4 && (n == 0 || n == 2 || n == 4)) {
        return spv::ImageFormat::R32ui;
    }
    if (d == 4 && (n == 3 || n == 5 || n == 6)) {
        return spv::ImageFormat::R32i;
    }
    if (d == 4 && n == 7) {
        return spv::ImageFormat::R32f;
    }
    if (d == 5 && n == 1) {
        return spv::ImageFormat::Rg16Snorm;
    }
    if (d == 5 && n == 7) {
        return spv::ImageFormat::Rg16f;
    }
    if (d == 11 && n == 7) {
        return spv::ImageFormat::Rg32f;
    }
    if (d == 11 && (n == 0 || n == 2 || n == 4)) {
        return spv::ImageFormat::Rg32ui;
    }
    if (d == 12 && n == 7) {
        return spv::ImageFormat::Rgba16f;
    }
    if (d == 12 && remapped == 0) {
        return spv::ImageFormat::Rgba16;
    }
    if (d == 14 && (n == 0 || n == 2 || n == 4)) {
        return spv::ImageFormat::Rgba32ui;
    }
    if (d == 1 && remapped == 0) {
        return spv::ImageFormat::R8;
    }
    if (d == 10 && remapped == 0) {
        return spv::ImageFormat::Rgba8;
    }
    if (d == 10 && remapped == 4) {
        return spv::ImageFormat::Rgba8ui;
    }
    if ((d == 6 || d == 7) && remapped == 7) {
        return spv::ImageFormat::R11fG11fB10f;
    }
    if (d == 14 && remapped == 7) {
        return spv::ImageFormat::Rgba32f;
    }
    return std::nullopt;
}

} // namespace

// Used where the format must be known, such as atomic images; an unlisted pair stops compilation.
spv::ImageFormat GetFormat(const AmdGpu::Image& image) {
    if (const auto format = TryGetFormat(image)) {
        return *format;
    }
    SHADER_UNREACHABLE("Unreachable code!\nUnknown storage format data_format={}, num_format={}",
                       static_cast<u32>(image.GetDataFmt()),
                       static_cast<u32>(image.GetRawNumberFmt()));
}

namespace {

// The descriptor's type becomes a SPIR-V dimension, arrayed and multisampled flags, and the view
// type that image code treats it as.
struct ImageTypeInfo {
    spv::Dim dim;
    bool arrayed;
    bool multisampled;
    AmdGpu::ImageType view;
};

// A cube becomes an arrayed 2D image with a Color2DArray view. Array types used without array
// access fall back to their single-layer form. A multisampled array used as an array, and any
// unlisted type, stop compilation.
ImageTypeInfo ClassifyImage(AmdGpu::ImageType type, bool is_array) {
    using T = AmdGpu::ImageType;
    switch (type) {
    case T::Color1D:
        return {spv::Dim::Dim1D, false, false, T::Color1D};
    case T::Color2D:
        return {spv::Dim::Dim2D, false, false, T::Color2D};
    case T::Color3D:
        return {spv::Dim::Dim3D, false, false, T::Color3D};
    case T::Cube:
        return {spv::Dim::Dim2D, true, false, T::Color2DArray};
    case T::Color1DArray:
        return is_array ? ImageTypeInfo{spv::Dim::Dim1D, true, false, T::Color1DArray}
                        : ImageTypeInfo{spv::Dim::Dim1D, false, false, T::Color1D};
    case T::Color2DArray:
        return is_array ? ImageTypeInfo{spv::Dim::Dim2D, true, false, T::Color2DArray}
                        : ImageTypeInfo{spv::Dim::Dim2D, false, false, T::Color2D};
    case T::Color2DMsaa:
        return {spv::Dim::Dim2D, false, true, T::Color2DMsaa};
    case T::Color2DMsaaArray:
        if (!is_array) {
            return {spv::Dim::Dim2D, false, true, T::Color2DMsaa};
        }
        break;
    default:
        break;
    }
    SHADER_UNREACHABLE("Unreachable code!\nInvalid texture type {}", static_cast<u32>(type));
}

} // namespace

// Declares one UniformConstant variable per image, or per mip level for mip-storage images,
// followed by one per sampler. Each takes the next unified bindings in that order.
void EmitContext::DefineImagesAndSamplers() {
    bool any_atomic = false;
    for (u32 i = 0; i < info.images.size(); ++i) {
        const ImageResource& desc = info.images[i];
        const AmdGpu::Image sharp = desc.GetSharp(info);
        const AmdGpu::NumberFormat format = sharp.GetNumberFmt();
        const bool is_integer = IsIntegerFormat(format);
        // The reference points into the context's U32, S32 or F32 arrays, so the pointer kept in
        // TextureDefinition stays valid as long as the context does.
        const std::array<Id, 5>& data_types = format == AmdGpu::NumberFormat::Uint   ? U32
                                              : format == AmdGpu::NumberFormat::Sint ? S32
                                                                                     : F32;
        // Written or atomic images are storage images (TypeImage sampled operand 2); all others
        // are sampled (operand 1).
        const bool is_storage = desc.is_written || desc.is_atomic;
        const ImageTypeInfo type_info = ClassifyImage(sharp.GetType(), desc.is_array);
        spv::ImageFormat image_format = spv::ImageFormat::Unknown;
        // An atomic image needs a known format, so GetFormat stops compilation on an unlisted one.
        // Other storage images fall back to Unknown.
        if (desc.is_atomic) {
            image_format = GetFormat(sharp);
        } else if (is_storage && !profile.has_image_read_without_format) {
            // Storage images read without a declared format need a device feature; declare the
            // descriptor's format where it has a storage form.
            image_format = TryGetFormat(sharp).value_or(spv::ImageFormat::Unknown);
        }
        const Id image_type = TypeImage(data_types[1], type_info.dim, 0, type_info.arrayed,
                                        type_info.multisampled, is_storage ? 2u : 1u, image_format);
        // In mip-storage mode the variable is an array of one image per level, with last_level -
        // base_level + 1 levels and at least 1. For example, base 2 and last 5 give 4 levels,
        // which use 4 bindings.
        const bool mip_storage = desc.mip_mode == 1;
        const u32 num_levels =
            mip_storage ? static_cast<u32>(std::max<s32>(static_cast<s32>(sharp.last_level) -
                                                             static_cast<s32>(sharp.base_level) + 1,
                                                         1))
                        : 1u;
        const Id var_type = mip_storage ? TypeArray(image_type, ConstU32(num_levels)) : image_type;
        const Id id = DefineVariable(var_type, std::nullopt, spv::StorageClass::UniformConstant);
        Decorate(id, spv::Decoration::Binding, {bindings.unified});
        Decorate(id, spv::Decoration::DescriptorSet, {0u});
        Name(id, fmt::format("{}_img{}", StageName(stage), i));
        bindings.unified += num_levels;
        // Storage images keep the scalar texel type as sampled_type, while sampled images get a
        // sampled-image type built over the image type.
        images.push_back(TextureDefinition{
            .data_types = &data_types,
            .id = id,
            .sampled_type = is_storage ? data_types[1] : TypeSampledImage(image_type),
            .pointer_type = TypePointer(spv::StorageClass::UniformConstant, image_type),
            .image_type = image_type,
            .view_type = type_info.view,
            .is_integer = is_integer,
            .is_storage = is_storage,
            .is_mip_storage = mip_storage,
        });
        any_atomic |= desc.is_atomic;
    }
    if (any_atomic) {
        // Image-storage-class pointers to u32 and f32 are needed only when some image is used
        // atomically.
        image_u32 = TypePointer(spv::StorageClass::Image, U32[1]);
        image_f32 = TypePointer(spv::StorageClass::Image, F32[1]);
    }
    if (info.samplers.empty()) {
        return;
    }
    sampler_type = TypeSampler();
    sampler_pointer_type = TypePointer(spv::StorageClass::UniformConstant, sampler_type);
    // Samplers take bindings after all images, one each.
    for (u32 i = 0; i < info.samplers.size(); ++i) {
        const Id id =
            DefineVariable(sampler_type, std::nullopt, spv::StorageClass::UniformConstant);
        Decorate(id, spv::Decoration::Binding, {bindings.unified++});
        Decorate(id, spv::Decoration::DescriptorSet, {0u});
        Name(id, fmt::format("{}_samp{}", StageName(stage), i));
        samplers.push_back(id);
    }
}

// ---- Helper functions ---------------------------------------------------------------------

Id EmitContext::DefineFloat32ToUfloatM5(u32 mantissa_bits, std::string_view name) {
    // Builds a function that turns an f32 into an unsigned float with a 5-bit exponent (bias 15)
    // and m_bits mantissa bits, returned in the low bits of a u32. Zero and every negative input
    // give 0, infinity gives exponent 31 with mantissa 0, and NaN gives exponent 31 with mantissa
    // 1.
    const u32 m_bits = mantissa_bits;
    const Id func_type = TypeFunction(U32[1], F32[1]);
    const Id func = OpFunction(U32[1], spv::FunctionControlMask::MaskNone, func_type);
    Name(func, name);
    const Id x = OpFunctionParameter(F32[1]);
    OpLabel();
    const Id bits = OpBitcast(U32[1], x);
    const Id exp_field = OpBitFieldUExtract(U32[1], bits, ConstU32(23u), ConstU32(8u));
    // The f32 exponent field has bias 127, so e is the unbiased exponent; an f32 denormal gives
    // -127 and takes the denormal path.
    const Id e = OpISub(S32[1], OpBitcast(S32[1], exp_field), ConstS32(127));
    const Id sign = OpShiftRightLogical(U32[1], bits, ConstU32(31u));
    // Any input with the sign bit set, including -0, negative infinity and negative NaN, counts as
    // zero. This select is applied last, so it overrides the NaN and infinity cases.
    const Id is_zero = OpLogicalOr(U1[1], OpIEqual(U1[1], bits, u32_zero_value),
                                   OpIEqual(U1[1], sign, u32_one_value));
    const Id is_nan = OpIsNan(U1[1], x);
    const Id is_inf = OpIsInf(U1[1], x);
    // e <= -15 lies below the smallest normal value 2^-14.
    const Id is_denormal = OpSLessThanEqual(U1[1], e, ConstS32(-15));

    // Below the smallest normal: a fixed-point mantissa, which may round up to the first normal.
    const Id denorm_scaled = OpFMul(F32[1], x, ConstF32(static_cast<f32>(1u << (m_bits + 14))));
    // The scale is 2^(m_bits + 14), so the mantissa counts steps of 2^-(m_bits + 14). For example,
    // with m_bits 6, x = 2^-15 gives 32. A result that rounds to 1 << m_bits is exactly the bit
    // pattern of the smallest normal, so it is used as is.
    const Id denorm_m = OpConvertFToU(U32[1], GLSL(F32[1], GLSLstd450RoundEven, denorm_scaled));
    const Id denorm_over =
        OpINotEqual(U1[1], OpShiftRightLogical(U32[1], denorm_m, ConstU32(m_bits)), u32_zero_value);
    const Id denorm = OpSelect(U32[1], denorm_over, ConstU32(1u << m_bits), denorm_m);

    // Normal: the mantissa rounded to m_bits bits; a carry out of the mantissa bumps the
    // exponent, and exponents past the largest finite one give infinity.
    const Id shift = OpISub(S32[1], ConstS32(static_cast<s32>(m_bits)), e);
    // ldexp by m_bits - e puts x in [2^m_bits, 2^(m_bits+1)). For example, with m_bits 6, x = 1.5
    // gives 96, mantissa 96 & 63 = 32 and biased exponent 15, so the result is (15 << 6) | 32 =
    // 992.
    const Id normal_m = OpConvertFToU(
        U32[1], GLSL(F32[1], GLSLstd450RoundEven, GLSL(F32[1], GLSLstd450Ldexp, x, shift)));
    // Rounding can reach 2^(m_bits+1). For example, 1.999 * 64 rounds to 128, so the mantissa is
    // halved to 64, whose low bits are 0, and the exponent rises to 1, giving 2.0.
    const Id overflow = OpUGreaterThanEqual(U1[1], normal_m, ConstU32(2u << m_bits));
    const Id m =
        OpSelect(U32[1], overflow, OpShiftRightLogical(U32[1], normal_m, u32_one_value), normal_m);
    const Id exp = OpSelect(S32[1], overflow, OpIAdd(S32[1], e, ConstS32(1)), e);
    const Id biased = OpIAdd(S32[1], exp, ConstS32(15));
    // A biased exponent of 31 or more is beyond the largest finite value, so the result is
    // infinity.
    const Id too_large = OpSGreaterThanEqual(U1[1], biased, ConstS32(31));
    const Id normal_bits =
        OpBitFieldInsert(U32[1], OpBitwiseAnd(U32[1], m, ConstU32((1u << m_bits) - 1)),
                         OpBitcast(U32[1], biased), ConstU32(m_bits), ConstU32(5u));
    const Id inf = ConstU32(31u << m_bits);
    const Id normal = OpSelect(U32[1], too_large, inf, normal_bits);

    Id result = OpSelect(U32[1], is_denormal, denorm, normal);
    result = OpSelect(U32[1], is_inf, inf, result);
    result = OpSelect(U32[1], is_nan, ConstU32((31u << m_bits) | 1u), result);
    result = OpSelect(U32[1], is_zero, u32_zero_value, result);
    OpReturnValue(result);
    OpFunctionEnd();
    return func;
}

Id EmitContext::DefineUfloatM5ToFloat32(u32 mantissa_bits, std::string_view name) {
    // Builds the inverse conversion. Exponent field 0 is a denormal or zero, 31 is infinity or
    // NaN, and anything else is the normal value (1 + m / 2^m_bits) * 2^(e - 15).
    const u32 m_bits = mantissa_bits;
    const Id func_type = TypeFunction(F32[1], U32[1]);
    const Id func = OpFunction(F32[1], spv::FunctionControlMask::MaskNone, func_type);
    Name(func, name);
    const Id value = OpFunctionParameter(U32[1]);
    OpLabel();
    const Id e = OpBitFieldUExtract(U32[1], value, ConstU32(m_bits), ConstU32(5u));
    const Id m = OpBitFieldUExtract(U32[1], value, u32_zero_value, ConstU32(m_bits));
    const Id mf = OpConvertUToF(F32[1], m);
    // A denormal is m * 2^-(m_bits + 14). For example, with m_bits 6, m = 32 gives 2^-15.
    const Id denorm_value = OpSelect(
        F32[1], OpINotEqual(U1[1], m, u32_zero_value),
        OpFMul(F32[1], ConstF32(1.0f / static_cast<f32>(1u << (m_bits + 14))), mf), f32_zero_value);
    // OR-ing the mantissa into the f32 all-ones exponent gives +infinity for m = 0 and a NaN
    // otherwise.
    const Id special = OpBitcast(F32[1], OpBitwiseOr(U32[1], m, ConstU32(0x7F800000u)));
    const Id k = OpISub(S32[1], OpBitcast(S32[1], e), ConstS32(15));
    const Id fraction = OpFAdd(F32[1], ConstF32(1.0f),
                               OpFDiv(F32[1], mf, ConstF32(static_cast<f32>(1u << m_bits))));
    // For example, with m_bits 6 the value 992 has e = 15 and m = 32, giving 1.5 * 2^0 = 1.5.
    const Id normal = GLSL(F32[1], GLSLstd450Ldexp, fraction, k);
    Id result = OpSelect(F32[1], OpIEqual(U1[1], e, ConstU32(31u)), special, normal);
    result = OpSelect(F32[1], OpIEqual(U1[1], e, u32_zero_value), denorm_value, result);
    OpReturnValue(result);
    OpFunctionEnd();
    return func;
}

Id EmitContext::DefineGetBdaPointer() {
    // Builds get_bda_pointer, which maps a 64-bit guest address to a pointer through the page
    // table's u64 view. A page whose entry is 0 sets its bit in the fault buffer's u32 view and
    // returns 0. It needs both resources declared by DefineBuffers, each with the matching view.
    if (bda_pagetable_index >= buffers.size() || fault_buffer_index >= buffers.size()) {
        SHADER_ASSERT_FAIL("Assertion Failed!\ndirect memory access without a page table");
    }
    const BufferDefinition& pagetable = buffers[bda_pagetable_index];
    const BufferDefinition& faults = buffers[fault_buffer_index];
    const u32 page_bits = profile.buffer_page_bits;
    const Id func_type = TypeFunction(U64, U64);
    const Id func = OpFunction(U64, spv::FunctionControlMask::MaskNone, func_type);
    Name(func, "get_bda_pointer");
    const Id address = OpFunctionParameter(U64);
    OpLabel();
    // The page number is the address shifted right by page_bits and truncated to 32 bits. For
    // example, with page_bits 16, address 0x123456789 gives page 0x12345 and in-page offset
    // 0x6789.
    const Id page = OpUConvert(U32[1], OpShiftRightLogical(U64, address, ConstU32(page_bits)));
    const Id entry_pointer =
        OpAccessChain(pagetable.u64_view.pointer_type, pagetable.u64_view.id, u32_zero_value, page);
    const Id entry = OpLoad(U64, entry_pointer);
    const Id not_resident = OpIEqual(U1[1], entry, u64_zero_value);
    const Id fault_label = AllocId();
    const Id resident_label = AllocId();
    const Id merge_label = AllocId();
    OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(not_resident, fault_label, resident_label);

    // Several invocations may fault on pages of one word: the bits are set atomically.
    AddLabel(fault_label);
    // Each fault word covers 32 pages. For example, page 0x12345 sets bit 5 of word 0x91A.
    const Id word = OpShiftRightLogical(U32[1], page, ConstU32(5u));
    const Id bit =
        OpShiftLeftLogical(U32[1], u32_one_value, OpBitwiseAnd(U32[1], page, ConstU32(31u)));
    const Id fault_pointer =
        OpAccessChain(faults.u32_view.pointer_type, faults.u32_view.id, u32_zero_value, word);
    // The OR uses Device scope with memory semantics 0, which orders nothing beyond the OR itself.
    OpAtomicOr(U32[1], fault_pointer, ConstU32(static_cast<u32>(spv::Scope::Device)),
               u32_zero_value, bit);
    OpBranch(merge_label);

    AddLabel(resident_label);
    // The guard avoids shifting a u64 by 64 or more bits. The resulting pointer is the page entry
    // plus the address's offset within the page.
    const u64 offset_mask = page_bits >= 64 ? ~u64{0} : (u64{1} << page_bits) - 1;
    const Id pointer = OpIAdd(U64, entry, OpBitwiseAnd(U64, address, ConstU64(offset_mask)));
    OpBranch(merge_label);

    AddLabel(merge_label);
    // A non-resident page yields 0, which LoadMappedWordOr treats as unmapped.
    const std::pair<Id, Id> operands[]{{u64_zero_value, fault_label}, {pointer, resident_label}};
    const Id result = OpPhi(U64, operands);
    OpReturnValue(result);
    OpFunctionEnd();
    return func;
}

Id EmitContext::DefineReadConst(bool dynamic) {
    // `base` is a low/high pair of 32-bit words and `offset` counts dwords. Only the immediate
    // form takes a flat-buffer index to fall back on; the dynamic form reads 0 for unmapped
    // addresses.
    const Id func_type = dynamic ? TypeFunction(U32[1], U32[2], U32[1])
                                 : TypeFunction(U32[1], U32[2], U32[1], U32[1]);
    const Id func = OpFunction(U32[1], spv::FunctionControlMask::MaskNone, func_type);
    Name(func, dynamic ? "read_const_dynamic" : "read_const");
    const Id base = OpFunctionParameter(U32[2]);
    const Id offset = OpFunctionParameter(U32[1]);
    const Id flat_index = dynamic ? Id{} : OpFunctionParameter(U32[1]);
    OpLabel();
    const Id address = ConstAddress(base, offset);
    const Id pointer = OpFunctionCall(U64, get_bda_pointer, address);
    // Only the phi value is needed, because the function returns straight from the merge block.
    OpReturnValue(LoadMappedWordOr(*this, pointer, flat_index).value);
    OpFunctionEnd();
    return func;
}

Id EmitContext::ConstAddress(Id base, Id offset) {
    // Joins the two base words into a 64-bit address and adds offset * 4. For example, base
    // (0x1000, 0x2) with offset 3 gives 0x20000100C.
    const Id base_lo = OpUConvert(U64, OpCompositeExtract(U32[1], base, 0u));
    const Id base_hi = OpUConvert(U64, OpCompositeExtract(U32[1], base, 1u));
    const Id base_address =
        OpBitwiseOr(U64, base_lo, OpShiftLeftLogical(U64, base_hi, ConstU32(32u)));
    const Id byte_offset = OpUConvert(U64, OpShiftLeftLogical(U32[1], offset, ConstU32(2u)));
    return OpIAdd(U64, base_address, byte_offset);
}

Id EmitContext::DefineReadConstMasked() {
    // Builds read_const_masked. Words not marked in the flat buffer's mask are read from the flat
    // buffer. Marked words go through get_bda_pointer and fall back to the flat word when the page
    // is unmapped.
    const Id func_type = TypeFunction(U32[1], U32[2], U32[1], U32[1]);
    const Id func = OpFunction(U32[1], spv::FunctionControlMask::MaskNone, func_type);
    Name(func, "read_const_masked");
    const Id base = OpFunctionParameter(U32[2]);
    const Id offset = OpFunctionParameter(U32[1]);
    const Id flat_index = OpFunctionParameter(U32[1]);
    OpLabel();
    // The walker marks, in the mask after the copied words, each word it left to the GPU (one
    // that lies in memory the GPU writes): such a word is read from guest memory here.
    const Id mask_word =
        EmitFlatbufferLoad(OpIAdd(U32[1], ConstU32(info.srt_info.dma_start),
                                  OpShiftRightLogical(U32[1], flat_index, ConstU32(5u))));
    // The mask starts at dword dma_start of the flat buffer. For example, flat_index 37 tests bit
    // 5 of word dma_start + 1.
    const Id bit = OpBitwiseAnd(
        U32[1],
        OpShiftRightLogical(U32[1], mask_word, OpBitwiseAnd(U32[1], flat_index, ConstU32(31u))),
        u32_one_value);
    const Id marked = OpINotEqual(U1[1], bit, u32_zero_value);
    const Id memory_label = AllocId();
    const Id flat_label = AllocId();
    const Id merge_label = AllocId();
    OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(marked, memory_label, flat_label);

    AddLabel(memory_label);
    const Id pointer = OpFunctionCall(U64, get_bda_pointer, ConstAddress(base, offset));
    // The memory branch ends in LoadMappedWordOr's own merge block. That block, not memory_label,
    // is the predecessor named in the outer phi.
    const auto [from_memory, memory_merge_label] = LoadMappedWordOr(*this, pointer, flat_index);
    OpBranch(merge_label);

    AddLabel(flat_label);
    const Id from_flat = EmitFlatbufferLoad(flat_index);
    OpBranch(merge_label);

    AddLabel(merge_label);
    const std::pair<Id, Id> operands[]{{from_memory, memory_merge_label}, {from_flat, flat_label}};
    OpReturnValue(OpPhi(U32[1], operands));
    OpFunctionEnd();
    return func;
}

void EmitContext::DefineFunctions() {
    // Each helper is built only when Info reports its use. The 6-bit mantissa variant handles the
    // 11-bit float and the 5-bit variant the 10-bit float.
    if (info.uses_pack_10_11_11) {
        f32_to_uf11 = DefineFloat32ToUfloatM5(6, "f32_to_uf11");
        f32_to_uf10 = DefineFloat32ToUfloatM5(5, "f32_to_uf10");
    }
    if (info.uses_unpack_10_11_11) {
        uf11_to_f32 = DefineUfloatM5ToFloat32(6, "uf11_to_f32");
        uf10_to_f32 = DefineUfloatM5ToFloat32(5, "uf10_to_f32");
    }
    if (info.dma_enabled) {
        // get_bda_pointer must exist before the ReadConst helpers, because their bodies call it
        // through this member.
        get_bda_pointer = DefineGetBdaPointer();
        // A nonzero dma_start means the flat buffer carries the mask that read_const_masked tests.
        if (info.srt_info.dma_start != 0 && info.has_readconst) {
            read_const_masked = DefineReadConstMasked();
        }
        // Bit 0 of readconst_types selects the immediate form and bit 1 the dynamic form.
        if ((info.readconst_types & 1) != 0) {
            LOG_DEBUG("Render.Recompiler", "Shader {:#x} uses immediate ReadConst", info.pgm_hash);
            read_const = DefineReadConst(false);
        }
        if ((info.readconst_types & 2) != 0) {
            LOG_DEBUG("Render.Recompiler", "Shader {:#x} uses dynamic ReadConst", info.pgm_hash);
            read_const_dynamic = DefineReadConst(true);
        }
    }
}

// ---- Values computed at the start of main ---------------------------------------------------

void EmitContext::DefineAmdPerVertexAttribs() {
    // Runs only for fragment shaders with the AMD explicit-vertex extension. It uses the same
    // filter as DefineInputs, then replaces id[0..2] of each per-vertex input with
    // InterpolateAtVertexAMD for vertices 0, 1 and 2. Marking the input loaded keeps readers from
    // loading the variable again. It emits instructions, so it has to run inside a function.
    if (!profile.has_explicit_vertex_parameter || l_stage != SwStage::Fragment) {
        return;
    }
    const auto& fs = runtime_info.hw.fs_info;
    const u32 num_inputs = std::min<u32>(fs.num_inputs, 32);
    for (u32 i = 0; i < num_inputs; ++i) {
        const PsInput& input = fs.ps_inputs[i];
        if ((input.use_default && !input.flat) || info.interp_qualifiers[i].interpolation != 3) {
            continue;
        }
        SpirvAttribute& attr = input_params[i];
        // Entries that never got a variable are skipped.
        if (!attr.id[0]) {
            continue;
        }
        const Id variable = attr.id[0];
        const Id set = ImportExtInst("SPV_AMD_shader_explicit_vertex_parameter");
        for (u32 v = 0; v < 3; ++v) {
            attr.id[v] = OpExtInst(F32[attr.num_components], set, 1u /*InterpolateAtVertexAMD*/,
                                   variable, ConstU32(v));
        }
        attr.is_loaded = true;
    }
}

void EmitContext::DefineWorkgroupIndex() {
    // Computes x + y * nx + z * nx * ny. For example, id (2, 1, 3) with counts (4, 5, any) gives 2
    // + 4 + 60 = 66. Both inputs exist only when the shader loads WorkgroupIndex.
    const Id id = OpLoad(U32[3], workgroup_id);
    const Id num = OpLoad(U32[3], num_workgroups_id);
    const Id x = OpCompositeExtract(U32[1], id, 0u);
    const Id y = OpCompositeExtract(U32[1], id, 1u);
    const Id z = OpCompositeExtract(U32[1], id, 2u);
    const Id nx = OpCompositeExtract(U32[1], num, 0u);
    const Id ny = OpCompositeExtract(U32[1], num, 1u);
    const Id xy = OpIMul(U32[1], nx, ny);
    workgroup_index_id =
        OpIAdd(U32[1], OpIAdd(U32[1], x, OpIMul(U32[1], y, nx)), OpIMul(U32[1], z, xy));
    Name(workgroup_index_id, "workgroup_index");
}

} // namespace Shader::Backend::SPIRV
