// The emission driver: the emit context, the entry function walked from the structured syntax
// list, the entry point with its execution modes, capabilities and float controls, the phi
// operands, and the dispatch of every IR instruction to its emitter.

#include "shader_recompiler/backend/spirv/emit_spirv.h"

#include <bit>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/frontend/fatal.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Backend::SPIRV {

namespace {

// ---- Dispatch -----------------------------------------------------------------------------

template <typename T>
struct FuncTraits;

// Splits an emitter's function-pointer type so Invoke can read its return type, parameter count
// and each parameter type at compile time.
template <typename R, typename... Args>
struct FuncTraits<R (*)(Args...)> {
    using ReturnType = R;
    static constexpr size_t NUM_ARGS = sizeof...(Args);
    template <size_t I>
    using ArgType = std::tuple_element_t<I, std::tuple<Args...>>;
};

// Converts one IR argument to the type of the matching emitter parameter: Id goes through ctx.Def,
// and the other types read the value directly. Any other parameter type fails to compile, so an
// emitter with a new parameter type needs a branch here.
template <typename ArgType>
std::remove_cvref_t<ArgType> Arg(EmitContext& ctx, const IR::Value& arg) {
    if constexpr (std::is_same_v<ArgType, Id>) {
        return ctx.Def(arg);
    } else if constexpr (std::is_same_v<ArgType, const IR::Value&>) {
        return arg;
    } else if constexpr (std::is_same_v<ArgType, u32>) {
        return arg.RawU32();
    } else if constexpr (std::is_same_v<ArgType, bool>) {
        return arg.U1();
    } else if constexpr (std::is_same_v<ArgType, IR::Attribute>) {
        return arg.Attribute();
    } else if constexpr (std::is_same_v<ArgType, IR::Patch>) {
        return arg.Patch();
    } else if constexpr (std::is_same_v<ArgType, IR::ScalarReg>) {
        return arg.ScalarReg();
    } else {
        // !sizeof is always false but depends on ArgType, so the assertion fires only when this
        // branch is instantiated.
        static_assert(!sizeof(ArgType), "unsupported emitter parameter");
    }
}

/// Unpacks the instruction's arguments (left to right, all before the call), calls the emitter
/// and records its result as the instruction's definition.
template <auto func, bool with_inst, size_t... I>
void Invoke(EmitContext& ctx, IR::Inst* inst, std::index_sequence<I...>) {
    using Traits = FuncTraits<decltype(func)>;
    // Parameters after the context, and after the instruction when it is taken, map one-to-one
    // onto IR arguments: parameter I+first gets inst->Arg(I). E.g. Emit(ctx, inst, Id, u32) has
    // first 2 and reads Arg(0) as Id and Arg(1) as u32.
    constexpr size_t first = with_inst ? 2 : 1;
    // The tuple holds plain values, so a const IR::Value& parameter binds to this tuple's element
    // for the duration of the call.
    std::tuple<std::remove_cvref_t<typename Traits::template ArgType<I + first>>...> args{
        Arg<typename Traits::template ArgType<I + first>>(ctx, inst->Arg(I))...};
    const auto call = [&](auto&&... unpacked) {
        if constexpr (with_inst) {
            return func(ctx, inst, unpacked...);
        } else {
            return func(ctx, unpacked...);
        }
    };
    // Only emitters returning Id define a value; the others leave the instruction without a
    // definition.
    if constexpr (std::is_same_v<typename Traits::ReturnType, Id>) {
        const Id id = std::apply(call, args);
        inst->SetDefinition(id.value);
    } else {
        std::apply(call, args);
    }
}

// Entry point used by the dispatch switch. It detects whether the second parameter is IR::Inst*
// and sizes the index sequence to the remaining parameters, e.g. four parameters including the
// instruction give indices 0 and 1.
template <auto func>
void Invoke(EmitContext& ctx, IR::Inst* inst) {
    using Traits = FuncTraits<decltype(func)>;
    static_assert(Traits::NUM_ARGS >= 1, "an emitter takes the context");
    // An emitter taking only the context reads no IR arguments.
    if constexpr (Traits::NUM_ARGS == 1) {
        Invoke<func, false>(ctx, inst, std::make_index_sequence<0>{});
    } else {
        constexpr bool with_inst = std::is_same_v<typename Traits::template ArgType<1>, IR::Inst*>;
        using Indices = std::make_index_sequence<Traits::NUM_ARGS - (with_inst ? 2 : 1)>;
        Invoke<func, with_inst>(ctx, inst, Indices{});
    }
}

// The switch is generated from the opcode list, one case per opcode, each calling the function
// named Emit followed by the opcode; an opcode without such a function fails to compile.
void EmitInst(EmitContext& ctx, IR::Inst* inst) {
    switch (inst->GetOpcode()) {
#define OPCODE(name, result_type, ...)                                                             \
    case IR::Opcode::name:                                                                         \
        return Invoke<&Emit##name>(ctx, inst);
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    }
    // Reached only for a value outside the listed opcodes.
    SHADER_UNREACHABLE("Unreachable code!\nInvalid opcode {}", static_cast<u32>(inst->GetOpcode()));
}

// ---- Control flow -------------------------------------------------------------------------

void Traverse(EmitContext& ctx, const IR::Program& program) {
    // A block followed by another block or an EndIf has no terminator of its own, so this flag
    // tells the next node to close it with an explicit OpBranch. Every other node type emits a
    // terminator, so a block after it starts without one.
    bool prev_is_block = false;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        using Type = IR::AbstractSyntaxNode::Type;
        // Each block's label is the id stored in its definition by DefineMain before traversal.
        const auto label = [](const IR::Block* block) { return Id{block->Definition()}; };
        switch (node.type) {
        case Type::Block: {
            IR::Block* const block = node.data.block;
            const Id block_label = label(block);
            if (prev_is_block) {
                ctx.OpBranch(block_label);
            }
            ctx.AddLabel(block_label);
            ctx.current_label = block_label;
            for (IR::Inst& inst : block->Instructions()) {
                EmitInst(ctx, &inst);
            }
            // The label left in current_label after the instructions is recorded as the block's
            // exit label. A phi that names this block as a predecessor gets the label that
            // actually branches out of it.
            ctx.block_exit_labels[block_label.value] = ctx.current_label.value;
            break;
        }
        // Structured if: the selection merge must directly precede the conditional branch, and the
        // false edge goes straight to the merge block.
        case Type::If:
            ctx.OpSelectionMerge(label(node.data.if_node.merge),
                                 spv::SelectionControlMask::MaskNone);
            ctx.OpBranchConditional(ctx.Def(node.data.if_node.cond), label(node.data.if_node.body),
                                    label(node.data.if_node.merge));
            break;
        // Closes an if body whose last block ended without a terminator.
        case Type::EndIf:
            if (prev_is_block) {
                ctx.OpBranch(label(node.data.end_if.merge));
            }
            break;
        // The loop merge, with its continue target, must precede the header's branch into the
        // body.
        case Type::Loop:
            ctx.OpLoopMerge(label(node.data.loop.merge), label(node.data.loop.continue_block),
                            spv::LoopControlMask::MaskNone);
            ctx.OpBranch(label(node.data.loop.body));
            break;
        // Back edge: true returns to the loop header and false leaves to the merge block.
        case Type::Repeat:
            ctx.OpBranchConditional(ctx.Def(node.data.repeat.cond),
                                    label(node.data.repeat.loop_header),
                                    label(node.data.repeat.merge));
            break;
        // True takes the break to the loop's merge, false continues at the skip block.
        case Type::Break:
            ctx.OpBranchConditional(ctx.Def(node.data.break_node.cond),
                                    label(node.data.break_node.merge),
                                    label(node.data.break_node.skip));
            break;
        case Type::Return:
            ctx.OpReturn();
            break;
        case Type::Unreachable:
            ctx.OpUnreachable();
            break;
        }
        prev_is_block = node.type == Type::Block;
    }
}

// All blocks get label ids before traversal, so forward branches and phi operands can name blocks
// that are not emitted yet.
Id DefineMain(EmitContext& ctx, const IR::Program& program) {
    const Id void_function = ctx.TypeFunction(ctx.void_id);
    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone, void_function);
    ctx.Name(main, "main");
    for (IR::Block* const block : program.blocks) {
        block->SetDefinition(ctx.AllocId().value);
    }
    Traverse(ctx, program);
    ctx.OpFunctionEnd();
    return main;
}

// ---- Entry point --------------------------------------------------------------------------

spv::ExecutionMode GetInputPrimitiveType(u32 type) {
    // Several hardware codes share one input mode, e.g. 2 and 3 both give InputLines and 4, 6 and
    // 17 give Triangles; any other code is fatal.
    switch (type) {
    case 1:
        return spv::ExecutionMode::InputPoints;
    case 2:
    case 3:
        return spv::ExecutionMode::InputLines;
    case 4:
    case 6:
    case 17:
        return spv::ExecutionMode::Triangles;
    case 10:
        return spv::ExecutionMode::InputLinesAdjacency;
    case 12:
        return spv::ExecutionMode::InputTrianglesAdjacency;
    default:
        SHADER_UNREACHABLE("Unreachable code!\nUnknown input primitive type {}", type);
    }
}

// Codes 0 to 2 map to points, line strips and triangle strips; any other code is fatal.
spv::ExecutionMode GetOutputPrimitiveType(u32 type) {
    switch (type) {
    case 0:
        return spv::ExecutionMode::OutputPoints;
    case 1:
        return spv::ExecutionMode::OutputLineStrip;
    case 2:
        return spv::ExecutionMode::OutputTriangleStrip;
    default:
        SHADER_UNREACHABLE("Unreachable code!\nUnknown output primitive type {}", type);
    }
}

// Adds the stage's execution model and modes to main and declares the entry point with
// ctx.interfaces as its interface list. EmitSPIRV calls it after DefineMain has emitted the body.
void DefineEntryPoint(const Info& info, EmitContext& ctx, Id main) {
    const RuntimeInfo& runtime_info = ctx.runtime_info;
    const auto stores = [&](IR::Attribute attribute) {
        return info.stores[static_cast<size_t>(attribute)] != 0;
    };
    spv::ExecutionModel model{};
    switch (info.l_stage) {
    case SwStage::Fragment:
        model = spv::ExecutionModel::Fragment;
        // Vulkan only knows the upper-left origin; a lower-left one is flipped by the viewport.
        ctx.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
        // Writing the depth output requires DepthReplacing.
        if (stores(IR::Attribute::Depth)) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::DepthReplacing);
        }
        // A shader with discard gets the DemoteToHelperInvocation capability; below version
        // 0x00010600 its extension is also declared.
        if (info.has_discard) {
            if (ctx.Version() < 0x00010600) {
                ctx.AddExtension("SPV_EXT_demote_to_helper_invocation");
            }
            ctx.AddCapability(spv::Capability::DemoteToHelperInvocation);
        }
        break;
    case SwStage::TessellationControl: {
        model = spv::ExecutionModel::TessellationControl;
        ctx.AddCapability(spv::Capability::Tessellation);
        const TessControlRuntimeInfo& hs = runtime_info.sw.hs_info;
        // A passthrough hull with one output control point declares the input count instead, e.g.
        // 3 inputs and 1 output gives OutputVertices 3. The max keeps the declared count at least
        // 1.
        const bool passthrough = hs.output_control_points == 1 && IsPassthroughHull(runtime_info);
        const u32 vertices = passthrough ? hs.input_control_points : hs.output_control_points;
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, {std::max(vertices, 1u)});
        break;
    }
    case SwStage::TessellationEval: {
        model = spv::ExecutionModel::TessellationEvaluation;
        const TessEvalRuntimeInfo& ds = runtime_info.sw.ds_info;
        // tess_type 0, 1 and 2 select isolines, triangles and quads; any other value is fatal.
        switch (ds.tess_type) {
        case 0:
            ctx.AddExecutionMode(main, spv::ExecutionMode::Isolines);
            break;
        case 1:
            ctx.AddExecutionMode(main, spv::ExecutionMode::Triangles);
            break;
        case 2:
            ctx.AddExecutionMode(main, spv::ExecutionMode::Quads);
            break;
        default:
            SHADER_UNREACHABLE("Unreachable code!\nTessellation primitive {}", ds.tess_type);
        }
        switch (ds.partitioning) {
        case 0:
            ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
            break;
        case 1:
            // Pow2 is emitted as equal spacing, with a warning on every shader that uses it.
            LOG_WARNING("Render.Vulkan", "Tessellation partitioning Pow2 has no Vulkan "
                                         "equivalent, falling back to SpacingEqual");
            ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
            break;
        case 2:
            ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingFractionalOdd);
            break;
        case 3:
            ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingFractionalEven);
            break;
        default:
            SHADER_UNREACHABLE("Unreachable code!\nTessellation spacing {}", ds.partitioning);
        }
        // Only topology 3 selects counter-clockwise order; every other value gives clockwise.
        ctx.AddExecutionMode(main, ds.topology == 3 ? spv::ExecutionMode::VertexOrderCcw
                                                    : spv::ExecutionMode::VertexOrderCw);
        break;
    }
    case SwStage::Vertex:
        model = spv::ExecutionModel::Vertex;
        break;
    case SwStage::Geometry: {
        model = spv::ExecutionModel::Geometry;
        const HwGeometryRuntimeInfo& gs = runtime_info.hw.gs_info;
        // Only the first entry of out_primitive decides the output mode.
        ctx.AddExecutionMode(main, GetInputPrimitiveType(gs.gs_input_primitive));
        ctx.AddExecutionMode(main, GetOutputPrimitiveType(gs.out_primitive[0]));
        // Vertex and invocation counts are clamped to at least 1, so a zero count is declared as
        // 1.
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices,
                             {std::max(gs.output_vertices, 1u)});
        ctx.AddExecutionMode(main, spv::ExecutionMode::Invocations,
                             {std::max(gs.num_invocations, 1u)});
        break;
    }
    case SwStage::Compute: {
        model = spv::ExecutionModel::GLCompute;
        // Each workgroup dimension is clamped to at least 1, e.g. {64, 0, 0} is declared as {64,
        // 1, 1}.
        const auto& size = runtime_info.hw.cs_info.workgroup_size;
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize,
                             {std::max(size[0], 1u), std::max(size[1], 1u), std::max(size[2], 1u)});
        break;
    }
    default:
        SHADER_UNREACHABLE("Unreachable code!\nStage {}", static_cast<u32>(info.stage));
    }
    ctx.AddEntryPoint(model, main, "main",
                      std::span<const Id>(ctx.interfaces.data(), ctx.interfaces.size()));
}

// ---- Capabilities -------------------------------------------------------------------------

void SetupCapabilities(const Info& info, const Profile& profile, const RuntimeInfo& runtime_info,
                       EmitContext& ctx) {
    // loads and stores test the per-attribute usage tables in Info; any nonzero entry counts as
    // used.
    const auto loads = [&](IR::Attribute attribute) {
        return info.loads[static_cast<size_t>(attribute)] != 0;
    };
    const auto stores = [&](IR::Attribute attribute) {
        return info.stores[static_cast<size_t>(attribute)] != 0;
    };
    // These capabilities are declared for every shader, whether or not it uses them.
    ctx.AddCapability(spv::Capability::Image1D);
    ctx.AddCapability(spv::Capability::Sampled1D);
    ctx.AddCapability(spv::Capability::ImageQuery);
    ctx.AddCapability(spv::Capability::Int8);
    ctx.AddCapability(spv::Capability::Int16);
    ctx.AddCapability(spv::Capability::Int64);
    ctx.AddCapability(spv::Capability::StorageBuffer8BitAccess);
    ctx.AddCapability(spv::Capability::StorageBuffer16BitAccess);
    // Float16 is needed when the shader uses it or the context defined a 16-bit float type.
    if (info.uses_fp16 || ctx.F16[1]) {
        ctx.AddCapability(spv::Capability::Float16);
    }
    if (info.uses_fp64 || ctx.F64[1]) {
        ctx.AddCapability(spv::Capability::Float64);
    }
    // Storage image capabilities are needed if the shader writes images or any bound image is a
    // storage image.
    bool storage_images = info.uses_image_writes;
    for (const auto& image : ctx.images) {
        storage_images |= image.is_storage;
    }
    if (storage_images) {
        ctx.AddCapability(spv::Capability::StorageImageExtendedFormats);
        if (profile.has_image_read_without_format) {
            ctx.AddCapability(spv::Capability::StorageImageReadWithoutFormat);
        }
        ctx.AddCapability(spv::Capability::StorageImageWriteWithoutFormat);
        if (profile.has_image_load_store_lod) {
            ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
            ctx.AddCapability(spv::Capability::ImageReadWriteLodAMD);
        }
    }
    if (info.has_image_gather) {
        ctx.AddCapability(spv::Capability::ImageGatherExtended);
    }
    if (info.has_image_query) {
        ctx.AddCapability(spv::Capability::ImageQuery);
    }
    // Float min/max atomics are enabled only when a use is present and the device supports that
    // same kind; an unsupported use alone adds nothing.
    if ((info.uses_image_atomic_float_min_max && profile.has_image_float_minmax) ||
        (info.uses_buffer_atomic_float_min_max && profile.has_buffer_float_minmax)) {
        ctx.AddExtension("SPV_EXT_shader_atomic_float_min_max");
        ctx.AddCapability(spv::Capability::AtomicFloat32MinMaxEXT);
    }
    // Reading the subgroup invocation id also needs GroupNonUniform, even without lane operations.
    if (info.uses_lane_ops || ctx.subgroup_local_invocation_id) {
        ctx.AddCapability(spv::Capability::GroupNonUniform);
    }
    if (ctx.uses_group_vote) {
        ctx.AddCapability(spv::Capability::GroupNonUniformVote);
    }
    if (info.uses_group_quad) {
        ctx.AddCapability(spv::Capability::GroupNonUniformQuad);
    }
    if (info.uses_group_shuffle) {
        ctx.AddCapability(spv::Capability::GroupNonUniformShuffle);
    }
    // Reading SubgroupLtMask needs ballot even when the shader uses no explicit ballot operations.
    if (info.uses_group_ballot || loads(IR::Attribute::SubgroupLtMask)) {
        ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
    }
    // Without device support the capability is not declared, and the shader is still emitted after
    // the warning.
    if (info.uses_shader_clock) {
        if (profile.has_shader_clock) {
            ctx.AddExtension("SPV_KHR_shader_clock");
            ctx.AddCapability(spv::Capability::ShaderClockKHR);
        } else {
            LOG_WARNING("Render.Recompiler",
                        "Shader requires support for ShaderClockKHR capability that your Vulkan "
                        "instance does not advertise. Results may vary");
        }
    }
    if (info.l_stage == SwStage::Geometry) {
        ctx.AddCapability(spv::Capability::Geometry);
    }
    // Every vertex shader gets draw parameters.
    if (info.l_stage == SwStage::Vertex) {
        ctx.AddExtension("SPV_KHR_shader_draw_parameters");
        ctx.AddCapability(spv::Capability::DrawParameters);
    }
    if (info.stage == HwStage::Fragment) {
        bool barycentric_khr = false;
        // The AMD explicit-vertex extension takes priority; the KHR barycentric one is used only
        // without it, and only then can BaryCoordSmoothSample force sample-rate shading.
        if (profile.has_explicit_vertex_parameter) {
            ctx.AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
        } else if (profile.has_fragment_barycentric) {
            ctx.AddExtension("SPV_KHR_fragment_shader_barycentric");
            ctx.AddCapability(spv::Capability::FragmentBarycentricKHR);
            ctx.AddCapability(spv::Capability::InterpolationFunction);
            barycentric_khr = true;
        }
        const u32 input_addr = runtime_info.hw.fs_info.ps_input_addr;
        // Sample-rate shading is required when the sample index is read, when any bit of the 0x11
        // mask is set in ps_input_addr, or when KHR barycentrics read the per-sample coordinate.
        if (loads(IR::Attribute::SampleIndex) || (input_addr & 0x11) != 0 ||
            (barycentric_khr && loads(IR::Attribute::BaryCoordSmoothSample))) {
            ctx.AddCapability(spv::Capability::SampleRateShading);
        }
        // Reading the render target index in a fragment shader needs the Geometry capability.
        if (loads(IR::Attribute::RenderTargetIndex)) {
            ctx.AddCapability(spv::Capability::Geometry);
        }
        // Without device support, a stencil reference store gets no capability and no warning.
        if (stores(IR::Attribute::StencilRef) && profile.has_stencil_export) {
            ctx.AddExtension("SPV_EXT_shader_stencil_export");
            ctx.AddCapability(spv::Capability::StencilExportEXT);
        }
    }
    if (info.l_stage == SwStage::TessellationControl || info.l_stage == SwStage::TessellationEval) {
        ctx.AddCapability(spv::Capability::Tessellation);
    }
    // Outside geometry shaders, writing the layer or viewport index needs ShaderLayer or
    // ShaderViewportIndex.
    if (info.l_stage == SwStage::TessellationControl || info.l_stage == SwStage::TessellationEval ||
        info.l_stage == SwStage::Vertex) {
        if (stores(IR::Attribute::RenderTargetIndex)) {
            ctx.AddCapability(spv::Capability::ShaderLayer);
        }
        if (stores(IR::Attribute::ViewportIndex)) {
            ctx.AddCapability(spv::Capability::ShaderViewportIndex);
        }
    }
    // A geometry shader writing the viewport index needs MultiViewport instead.
    if (info.l_stage == SwStage::Geometry && stores(IR::Attribute::ViewportIndex)) {
        ctx.AddCapability(spv::Capability::MultiViewport);
    }
    // DMA and motion capture both need physical storage buffer addresses.
    if (info.dma_enabled || MotionCaptureEnabled(runtime_info)) {
        ctx.AddExtension("SPV_KHR_physical_storage_buffer");
        ctx.AddCapability(spv::Capability::PhysicalStorageBufferAddresses);
    }
    // Aliased shared memory needs an explicit workgroup memory layout, including 16-bit access to
    // it.
    if (ctx.shared_memory_aliased) {
        ctx.AddExtension("SPV_KHR_workgroup_memory_explicit_layout");
        ctx.AddCapability(spv::Capability::WorkgroupMemoryExplicitLayoutKHR);
        ctx.AddCapability(spv::Capability::WorkgroupMemoryExplicitLayout16BitAccessKHR);
    }
    // Missing device support for either kind of 64-bit atomic is a fatal assertion, unlike the
    // warnings elsewhere; the single capability covers both kinds.
    if (info.uses_buffer_int64_atomics || info.uses_shared_int64_atomics) {
        if (info.uses_buffer_int64_atomics && !profile.has_buffer_int64_atomics) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nShader requires support for atomic Int64 "
                               "buffer operations that your Vulkan instance does not advertise");
        }
        if (info.uses_shared_int64_atomics && !profile.has_shared_int64_atomics) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nShader requires support for atomic Int64 "
                               "shared memory operations that your Vulkan instance does not "
                               "advertise");
        }
        ctx.AddCapability(spv::Capability::Int64Atomics);
    }
    // Declared for every shader, since the float-control functions below may add its execution
    // modes.
    ctx.AddExtension("SPV_KHR_float_controls");
}

// ---- Float controls -----------------------------------------------------------------------

/// A warning printed at most once per process.
#define LOG_WARNING_ONCE(...)                                                                      \
    do {                                                                                           \
        static std::once_flag once_flag_;                                                          \
        std::call_once(once_flag_, [&] { LOG_WARNING("Render.Vulkan", __VA_ARGS__); });            \
    } while (0)

// Names only modes 0 to 3 for the warning message; any other value gives no name.
std::string_view RoundModeName(u32 mode) {
    switch (mode) {
    case 0:
        return "NearestEven";
    case 1:
        return "PlusInf";
    case 2:
        return "MinInf";
    case 3:
        return "ToZero";
    default:
        return "";
    }
}

// Mode 0 flushes denormals and mode 3 preserves them; other values are only logged. The 32-bit
// mode is always applied, the 16/64-bit mode only when the shader uses either width.
void SetupDenormFlushMode(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info,
                          Id main) {
    const Info& info = ctx.info;
    const u32 mode32 = runtime_info.fp_denorm_mode32;
    // Without flush support, the 32-bit mode stays at the device default and the warning is
    // printed once.
    if (mode32 == 0) {
        if (profile.denorm_flush_32) {
            ctx.AddCapability(spv::Capability::DenormFlushToZero);
            ctx.AddExecutionMode(main, spv::ExecutionMode::DenormFlushToZero, {32u});
        } else {
            LOG_WARNING_ONCE("Float32 denorm flushing is not supported by the GPU");
        }
    } else if (mode32 == 3) {
        // Denormals kept: the device's default for 32 bits unless it can say so explicitly.
        if (profile.denorm_preserve_32) {
            ctx.AddCapability(spv::Capability::DenormPreserve);
            ctx.AddExecutionMode(main, spv::ExecutionMode::DenormPreserve, {32u});
        }
    } else {
        LOG_WARNING("Render.Vulkan", "Unknown FP denorm mode {}", mode32);
    }
    if (!info.uses_fp16 && !info.uses_fp64) {
        return;
    }
    const u32 mode = runtime_info.fp_denorm_mode16_64;
    // Different modes per width need independent control; without it nothing is declared for 16 or
    // 64 bits.
    if (mode != mode32 && !profile.denorm_independent) {
        LOG_WARNING_ONCE(
            "Float32 and Float16/64 denorm modes are different but the GPU does not support that");
        return;
    }
    // Both the 16- and 64-bit modes are set when either width is used, unlike rounding, which
    // checks each width.
    if (mode == 3) {
        if (profile.denorm_preserve_16) {
            ctx.AddCapability(spv::Capability::DenormPreserve);
            ctx.AddExecutionMode(main, spv::ExecutionMode::DenormPreserve, {16u});
        } else {
            LOG_WARNING_ONCE("Float16 denorm preserving is not supported by the GPU");
        }
        if (profile.denorm_preserve_64) {
            ctx.AddCapability(spv::Capability::DenormPreserve);
            ctx.AddExecutionMode(main, spv::ExecutionMode::DenormPreserve, {64u});
        } else {
            LOG_WARNING_ONCE("Float64 denorm preserving is not supported by the GPU");
        }
    } else if (mode == 0) {
        if (profile.denorm_flush_16) {
            ctx.AddCapability(spv::Capability::DenormFlushToZero);
            ctx.AddExecutionMode(main, spv::ExecutionMode::DenormFlushToZero, {16u});
        } else {
            LOG_WARNING_ONCE("Float16 denorm flushing is not supported by the GPU");
        }
        if (profile.denorm_flush_64) {
            ctx.AddCapability(spv::Capability::DenormFlushToZero);
            ctx.AddExecutionMode(main, spv::ExecutionMode::DenormFlushToZero, {64u});
        } else {
            LOG_WARNING_ONCE("Float64 denorm flushing is not supported by the GPU");
        }
    } else {
        LOG_WARNING("Render.Vulkan", "Unknown Float16/64 denorm mode {}", mode);
    }
}

// Mode 3 is round-toward-zero, mode 0 keeps the default, and other values are logged by name; the
// 16/64-bit mode is handled like the denorm mode.
void SetupRoundingMode(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info,
                       Id main) {
    const Info& info = ctx.info;
    const u32 mode32 = runtime_info.fp_round_mode32;
    if (mode32 == 3) {
        if (profile.rtz_32) {
            ctx.AddCapability(spv::Capability::RoundingModeRTZ);
            ctx.AddExecutionMode(main, spv::ExecutionMode::RoundingModeRTZ, {32u});
        } else {
            LOG_WARNING_ONCE("Float32 rounding to zero is not supported by the GPU");
        }
    } else if (mode32 != 0) {
        LOG_WARNING("Render.Vulkan", "Unimplemented FP rounding mode {}", RoundModeName(mode32));
    }
    if (!info.uses_fp16 && !info.uses_fp64) {
        return;
    }
    const u32 mode = runtime_info.fp_round_mode16_64;
    if (mode != mode32 && !profile.rounding_independent) {
        LOG_WARNING_ONCE("Float32 and Float16/64 rounding modes are different but the GPU does "
                         "not support that");
        return;
    }
    // Mode 0 needs nothing declared.
    if (mode == 0) {
        return;
    }
    if (mode != 3) {
        LOG_WARNING("Render.Vulkan", "Unknown Float16/64 rounding mode {}", mode);
        return;
    }
    // Only widths the shader uses get the rounding mode.
    if (info.uses_fp16) {
        if (profile.rtz_16) {
            ctx.AddCapability(spv::Capability::RoundingModeRTZ);
            ctx.AddExecutionMode(main, spv::ExecutionMode::RoundingModeRTZ, {16u});
        } else {
            LOG_WARNING_ONCE("Float16 rounding to zero is not supported by the GPU");
        }
    }
    if (info.uses_fp64) {
        if (profile.rtz_64) {
            ctx.AddCapability(spv::Capability::RoundingModeRTZ);
            ctx.AddExecutionMode(main, spv::ExecutionMode::RoundingModeRTZ, {64u});
        } else {
            LOG_WARNING_ONCE("Float64 rounding to zero is not supported by the GPU");
        }
    }
}

// The capability is added if any width is supported. Then 32 bits is always tried, and 16 and 64
// only when the shader uses them.
void SetupInfNanPreserveMode(EmitContext& ctx, const Profile& profile, Id main) {
    const Info& info = ctx.info;
    if (profile.signed_zero_inf_nan_16 || profile.signed_zero_inf_nan_32 ||
        profile.signed_zero_inf_nan_64) {
        ctx.AddCapability(spv::Capability::SignedZeroInfNanPreserve);
    }
    if (profile.signed_zero_inf_nan_32) {
        ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, {32u});
    } else {
        LOG_WARNING_ONCE("Float32 signed zero/inf/nan preserve mode is not supported by the GPU");
    }
    if (info.uses_fp16) {
        if (profile.signed_zero_inf_nan_16) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, {16u});
        } else {
            LOG_WARNING_ONCE(
                "Float16 signed zero/inf/nan preserve mode is not supported by the GPU");
        }
    }
    if (info.uses_fp64) {
        if (profile.signed_zero_inf_nan_64) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, {64u});
        } else {
            LOG_WARNING_ONCE(
                "Float64 signed zero/inf/nan preserve mode is not supported by the GPU");
        }
    }
}

// ---- Phis ---------------------------------------------------------------------------------

void PatchPhiNodes(EmitContext& ctx) {
    // ctx.phis lists the IR phis in the order EmitPhi deferred them. The callback treats index 0
    // as the start of the next deferred phi, so next advances one phi per index-0 call.
    size_t next = 0;
    const IR::Inst* phi = nullptr;
    ctx.PatchDeferredPhi([&](size_t index, Id label) {
        if (index == 0) {
            if (next >= ctx.phis.size()) {
                SHADER_ASSERT_FAIL("Assertion Failed!\nphi without an IR phi");
            }
            phi = ctx.phis[next++];
        }
        // Operand values are resolved only now, after the whole body is emitted, so values defined
        // later in program order already have ids.
        const Id value = ctx.Def(phi->Arg(index));
        // The predecessor label is replaced by that block's exit label recorded in Traverse, so a
        // block whose instructions moved to a new label is named by the label that branches out of
        // it.
        const auto it = ctx.block_exit_labels.find(label.value);
        if (it == ctx.block_exit_labels.end()) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nphi operand from a block that was not emitted");
        }
        return std::pair<Id, Id>{value, Id{it->second}};
    });
}

} // namespace

// ---- Emitters without resources -----------------------------------------------------------

Id EmitPhi(EmitContext& ctx, IR::Inst* inst) {
    // Operand values can't be resolved yet because a predecessor may not be emitted, so only the
    // predecessor labels are recorded here and PatchPhiNodes fills in the values.
    const size_t num_args = inst->NumArgs();
    if (num_args == 0) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nphi without operands");
    }
    boost::container::small_vector<Id, 8> blocks;
    for (size_t i = 0; i < num_args; ++i) {
        blocks.push_back(Id{inst->PhiBlock(i)->Definition()});
    }
    const IR::Type type = inst->Type();
    Id type_id;
    // Only these types can flow through a phi; any other type is fatal.
    switch (type) {
    case IR::Type::U1:
        type_id = ctx.U1[1];
        break;
    case IR::Type::U32:
        type_id = ctx.U32[1];
        break;
    case IR::Type::U64:
        type_id = ctx.U64;
        break;
    case IR::Type::F32:
        type_id = ctx.F32[1];
        break;
    case IR::Type::U32x2:
        type_id = ctx.U32[2];
        break;
    case IR::Type::U32x3:
        type_id = ctx.U32[3];
        break;
    case IR::Type::U32x4:
        type_id = ctx.U32[4];
        break;
    case IR::Type::F32x2:
        type_id = ctx.F32[2];
        break;
    case IR::Type::F32x3:
        type_id = ctx.F32[3];
        break;
    case IR::Type::F32x4:
        type_id = ctx.F32[4];
        break;
    case IR::Type::U16:
        type_id = ctx.U16;
        break;
    case IR::Type::U8:
        type_id = ctx.U8;
        break;
    default:
        SHADER_UNREACHABLE("Unreachable code!\nPhi node type {}", type);
    }
    // The push order must match the order of deferred phis, which PatchPhiNodes relies on.
    ctx.phis.push_back(inst);
    return ctx.DeferredOpPhi(type_id, std::span<const Id>(blocks.data(), blocks.size()));
}

// An instruction without effect emits nothing and defines no value.
void EmitVoid(EmitContext&) {}

// Returns the referenced value's existing id. An empty id means the reference comes before its
// definition, which is fatal.
Id EmitConditionRef(EmitContext& ctx, const IR::Value& value) {
    const Id id = ctx.Def(value);
    if (!id) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nForward identity declaration");
    }
    return id;
}

// Forwards the value's id, as a condition reference does.
Id EmitGetPcLo(EmitContext& ctx, const IR::Value& value) {
    return EmitConditionRef(ctx, value);
}

// Emitting any of these register and variable accessors aborts, so none may remain in the program
// at this stage.
#define UNREACHABLE_INSTRUCTION(name)                                                              \
    void Emit##name(EmitContext&) {                                                                \
        SHADER_UNREACHABLE("Unreachable code!\nUnreachable instruction");                          \
    }
UNREACHABLE_INSTRUCTION(GetScc)
UNREACHABLE_INSTRUCTION(GetExec)
UNREACHABLE_INSTRUCTION(GetVcc)
UNREACHABLE_INSTRUCTION(GetVccLo)
UNREACHABLE_INSTRUCTION(GetVccHi)
UNREACHABLE_INSTRUCTION(GetM0)
UNREACHABLE_INSTRUCTION(SetScc)
UNREACHABLE_INSTRUCTION(SetExec)
UNREACHABLE_INSTRUCTION(SetVcc)
UNREACHABLE_INSTRUCTION(SetVccLo)
UNREACHABLE_INSTRUCTION(SetVccHi)
UNREACHABLE_INSTRUCTION(SetM0)
UNREACHABLE_INSTRUCTION(GetScalarRegister)
UNREACHABLE_INSTRUCTION(SetScalarRegister)
UNREACHABLE_INSTRUCTION(GetVectorRegister)
UNREACHABLE_INSTRUCTION(SetVectorRegister)
UNREACHABLE_INSTRUCTION(GetVirtualRegister)
UNREACHABLE_INSTRUCTION(SetVirtualRegister)
UNREACHABLE_INSTRUCTION(GetGotoVariable)
UNREACHABLE_INSTRUCTION(SetGotoVariable)
#undef UNREACHABLE_INSTRUCTION

// ---- Entry --------------------------------------------------------------------------------

std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                           const IR::Program& program, Bindings& bindings) {
    // The order of the steps below matters: the body is emitted first so blocks, definitions and
    // interfaces exist, then the entry point, capabilities and float modes are declared on main,
    // and phi operands are patched last, once every definition has an id.
    Info& info = program.info;
    EmitContext ctx{profile, runtime_info, info, bindings};
    const Id main = DefineMain(ctx, program);
    DefineEntryPoint(info, ctx, main);
    SetupCapabilities(info, profile, runtime_info, ctx);
    SetupDenormFlushMode(ctx, profile, runtime_info, main);
    SetupRoundingMode(ctx, profile, runtime_info, main);
    SetupInfNanPreserveMode(ctx, profile, main);
    PatchPhiNodes(ctx);
    // Adds one user-data binding per set bit of ud_mask, e.g. 0b1011 adds 3 to the running count.
    bindings.user_data += static_cast<u32>(std::popcount(info.ud_mask));
    return ctx.Assemble();
}

} // namespace Shader::Backend::SPIRV
