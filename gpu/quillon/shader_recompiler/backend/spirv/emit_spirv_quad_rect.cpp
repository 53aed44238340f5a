// The tessellation stages that draw rectangle and quad lists: a control shader that turns each
// rectangle (three corners) or quad (four corners) into a four-vertex patch, and an evaluation
// shader that emits the patch's corners as the vertices of one quad.

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/spirv_module.h"
#include "shader_recompiler/frontend/fatal.h"

namespace Shader::Backend::SPIRV {

namespace {

// Builds one SPIR-V module for one auxiliary tessellation shader. The constructor makes the shared
// types and constants and picks the attribute locations. One Emit* method then defines the entry
// point, its interface variables and the body. DefineEntry appends to inputs, outputs and
// interfaces, so each emitter serves a single shader, as EmitAuxilaryTessShader does by making a
// fresh one per call.
class QuadRectListEmitter : public Module {
public:
    // Every type and constant the three shaders share is made here, before any entry point or
    // variable exists.
    explicit QuadRectListEmitter(const HwFragmentRuntimeInfo& fs_info_)
        : Module{0x00010500}, fs_info{fs_info_} {
        void_id = TypeVoid();
        bool_id = TypeBool();
        float_id = TypeFloat(32);
        uint_id = TypeUInt(32);
        int_id = TypeSInt(32);
        bvec2_id = TypeVector(bool_id, 2);
        vec2_id = TypeVector(float_id, 2);
        vec3_id = TypeVector(float_id, 3);
        vec4_id = TypeVector(float_id, 4);
        float_one = Constant(float_id, 1.0f);
        float_min_one = Constant(float_id, -1.0f);
        int_zero = Constant(int_id, 0u);
        // Only the first 32 fragment inputs are looked at. An input that uses its default value
        // and is not flat gets no location and so no variable. Every other input keeps its
        // param_index in order, so inputs[i] and outputs[i] later pair with locations[i].
        for (u32 i = 0; i < std::min<u32>(fs_info.num_inputs, 32); ++i) {
            const PsInput& input = fs_info.ps_inputs[i];
            if (input.use_default && !input.flat) {
                continue;
            }
            locations.push_back(input.param_index);
        }
    }

    // The control shaders here set every tess level to 1, so the quad's tess coordinates are only
    // its corners, each component 0 or 1. index = y*2 + x is then 0..3: (0,0)→0, (1,0)→1, (0,1)→2,
    // (1,1)→3. The vertex copies patch vertex `index`.
    void EmitPassthroughTES() {
        DefineEntry(spv::ExecutionModel::TessellationEvaluation);
        const Id coord = OpLoad(vec3_id, tess_coord);
        const Id x = OpConvertFToS(int_id, OpCompositeExtract(float_id, coord, 0u));
        const Id y = OpConvertFToS(int_id, OpCompositeExtract(float_id, coord, 1u));
        const Id index = OpIAdd(int_id, OpIMul(int_id, y, Constant(int_id, 2u)), x);
        const Id position = OpLoad(vec4_id, InputPosition(index));
        // In the evaluation stage output_vertices is a single per-vertex block, not an array, so
        // index 0 selects its Position member.
        OpStore(OpAccessChain(output_vec4, output_vertices, int_zero), position);
        // Each attribute comes from the same patch vertex as the position, so a vertex's data
        // stays together.
        for (size_t i = 0; i < locations.size(); ++i) {
            const Id value = OpLoad(vec4_id, OpAccessChain(input_vec4, inputs[i], index));
            OpStore(outputs[i], value);
        }
        OpReturn();
        OpFunctionEnd();
    }

    // Output invocation i copies input vertex map[i], so with map {1,2,0,3} the patch is v1, v2,
    // v0, v3. Read through the evaluation shader's index, v1 lands at tess coord (0,0), v2 at
    // (1,0), v0 at (0,1) and v3 at (1,1). That makes v1 and v3 the diagonal corners.
    void EmitQuadListTCS() {
        DefineEntry(spv::ExecutionModel::TessellationControl);
        const Id array_type = TypeArray(int_id, Constant(uint_id, 4u));
        const Id map = ConstantComposite(array_type, Constant(int_id, 1u), Constant(int_id, 2u),
                                         Constant(int_id, 0u), Constant(int_id, 3u));
        // The table lives in a Function-storage variable so that an access chain can index it with
        // the non-constant invocation id.
        const Id map_var =
            AddLocalVariable(TypePointer(spv::StorageClass::Function, array_type), map);
        StoreTessLevels();
        const Id invocation = OpLoad(int_id, invocation_id);
        const Id source =
            OpLoad(int_id, OpAccessChain(TypePointer(spv::StorageClass::Function, int_id), map_var,
                                         invocation));
        OpStore(OutputPosition(invocation), OpLoad(vec4_id, InputPosition(source)));
        for (size_t i = 0; i < locations.size(); ++i) {
            const Id value = OpLoad(vec4_id, OpAccessChain(input_vec4, inputs[i], source));
            OpStore(OpAccessChain(output_vec4, outputs[i], invocation), value);
        }
        OpReturn();
        OpFunctionEnd();
    }

    // Turns three corners of an axis-aligned rectangle into four. It finds the right-angle corner,
    // builds the fourth corner opposite it, and orders the patch as corner, next, next-but-one,
    // fourth. Example: p0=(0,0), p1=(1,0), p2=(1,1) give e0=(false,true), e1=(true,false),
    // e2=(false,false). So c1 holds, corner=1, and invocations 0..3 write p1, p2, p0 and
    // p0+p2−p1=(0,1).
    void EmitRectListTCS() {
        DefineEntry(spv::ExecutionModel::TessellationControl);
        StoreTessLevels();
        std::array<Id, 3> p{};
        for (u32 k = 0; k < 3; ++k) {
            p[k] = OpLoad(vec4_id, InputPosition(Constant(int_id, k)));
        }
        // e_k: does vertex k share x and y with the next vertex.
        std::array<Id, 3> e{};
        for (u32 k = 0; k < 3; ++k) {
            // Only x and y are compared; e[k] holds one bool per axis.
            const Id a = OpVectorShuffle(vec2_id, p[k], p[k], 0u, 1u);
            const Id b = OpVectorShuffle(vec2_id, p[(k + 1) % 3], p[(k + 1) % 3], 0u, 1u);
            e[k] = OpFOrdEqual(bvec2_id, a, b);
        }
        // Vertex k is the right-angle corner when it shares one coordinate with the next vertex
        // and the other one with the previous vertex.
        std::array<Id, 3> c{};
        std::array<Id, 3> w{};
        for (u32 k = 0; k < 3; ++k) {
            const Id e_prev = e[(k + 2) % 3];
            const auto comp = [&](Id v, u32 i) { return OpCompositeExtract(bool_id, v, i); };
            c[k] = OpLogicalOr(bool_id, OpLogicalAnd(bool_id, comp(e[k], 0), comp(e_prev, 1)),
                               OpLogicalAnd(bool_id, comp(e[k], 1), comp(e_prev, 0)));
            // The corner gets weight −1 and the other two vertices +1; these are the weights
            // `fourth` uses.
            w[k] = OpSelect(float_id, c[k], float_min_one, float_one);
        }
        // Corner 1 wins over corner 2. When neither c[1] nor c[2] holds, vertex 0 is taken as the
        // corner without testing c[0].
        const Id corner = OpSelect(int_id, c[1], Constant(int_id, 1u),
                                   OpSelect(int_id, c[2], Constant(int_id, 2u), int_zero));
        const Id invocation = OpLoad(int_id, invocation_id);
        const Id last = OpIEqual(bool_id, invocation, Constant(int_id, 3u));
        // Invocations 0..2 read corner, corner+1 and corner+2 mod 3; for example, corner 2 gives
        // vertices 2, 0, 1. Invocation 3 also loads vertex `corner` here, but `last` replaces that
        // value with the fourth corner.
        const Id source = OpSMod(int_id, OpIAdd(int_id, corner, invocation), Constant(int_id, 3u));
        // Returns the weighted sum of v[0..2]: the two neighbours minus the corner, which is the
        // point opposite the corner. It works on all four components, so a w shared by the three
        // vertices comes out unchanged (w + w − w).
        const auto fourth = [&](const std::array<Id, 3>& v) {
            const Id inner = OpFAdd(vec4_id, OpVectorTimesScalar(vec4_id, v[1], w[1]),
                                    OpVectorTimesScalar(vec4_id, v[2], w[2]));
            return OpFAdd(vec4_id, OpVectorTimesScalar(vec4_id, v[0], w[0]), inner);
        };
        const Id position =
            OpSelect(vec4_id, last, fourth(p), OpLoad(vec4_id, InputPosition(source)));
        OpStore(OutputPosition(invocation), position);
        // The fourth vertex's attributes are extrapolated with the same weights. For an attribute
        // that varies linearly over the rectangle, this gives its value at the new corner.
        for (size_t i = 0; i < locations.size(); ++i) {
            std::array<Id, 3> a{};
            for (u32 k = 0; k < 3; ++k) {
                a[k] = OpLoad(vec4_id, OpAccessChain(input_vec4, inputs[i], Constant(int_id, k)));
            }
            const Id value =
                OpSelect(vec4_id, last, fourth(a),
                         OpLoad(vec4_id, OpAccessChain(input_vec4, inputs[i], source)));
            OpStore(OpAccessChain(output_vec4, outputs[i], invocation), value);
        }
        OpReturn();
        OpFunctionEnd();
    }

private:
    Id OpVectorTimesScalar(Id type, Id vector, Id scalar) {
        return Op(spv::Op::OpVectorTimesScalar, type, vector, scalar);
    }

    // Pointer to the Position member (member 0) of the given vertex in the input patch array.
    Id InputPosition(Id vertex) {
        return OpAccessChain(input_vec4, input_vertices, vertex, int_zero);
    }

    // Pointer to the Position member of the given vertex in the control shader's four-entry output
    // array.
    Id OutputPosition(Id vertex) {
        return OpAccessChain(output_vec4, output_vertices, vertex, int_zero);
    }

    // Sets all four outer and both inner levels to 1, so the quad patch is not subdivided and
    // yields only its four corners.
    void StoreTessLevels() {
        const Id pointer = TypePointer(spv::StorageClass::Output, float_id);
        for (u32 i = 0; i < 4; ++i) {
            OpStore(OpAccessChain(pointer, tess_level_outer, Constant(int_id, i)), float_one);
        }
        for (u32 i = 0; i < 2; ++i) {
            OpStore(OpAccessChain(pointer, tess_level_inner, Constant(int_id, i)), float_one);
        }
    }

    // Each call builds a block type decorated as Block. Member i receives builtins[i], so the
    // member list and the BuiltIn list must stay in the same order.
    Id PerVertexBlock() {
        // The members of the vertex stage's built-in block, so that the stages' blocks match.
        const Id one_float = TypeArray(float_id, Constant(uint_id, 1u));
        const Id members[]{vec4_id, float_id, one_float, one_float};
        const Id block = TypeStructUnique(members);
        Decorate(block, spv::Decoration::Block);
        static constexpr spv::BuiltIn builtins[]{spv::BuiltIn::Position, spv::BuiltIn::PointSize,
                                                 spv::BuiltIn::ClipDistance,
                                                 spv::BuiltIn::CullDistance};
        for (u32 i = 0; i < 4; ++i) {
            MemberDecorate(block, i, spv::Decoration::BuiltIn, {static_cast<u32>(builtins[i])});
        }
        return block;
    }

    // Every global variable is created here, so interfaces ends up naming all of them for
    // AddEntryPoint.
    Id Variable(Id type, spv::StorageClass storage) {
        const Id id = AddGlobalVariable(TypePointer(storage, type), storage);
        interfaces.push_back(id);
        return id;
    }

    // The execution modes need the function id. DefineInputs and DefineOutputs must fill
    // interfaces before AddEntryPoint reads that list. OpLabel comes last to open the body, so the
    // caller's instructions land inside main.
    void DefineEntry(spv::ExecutionModel model) {
        AddCapability(spv::Capability::Shader);
        AddCapability(spv::Capability::Tessellation);
        AddCapability(spv::Capability::ClipDistance);
        AddCapability(spv::Capability::CullDistance);
        SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
        const Id main =
            OpFunction(void_id, spv::FunctionControlMask::MaskNone, TypeFunction(void_id));
        if (model == spv::ExecutionModel::TessellationControl) {
            // Four output vertices per patch, matching the four-entry output arrays made in
            // DefineOutputs.
            AddExecutionMode(main, spv::ExecutionMode::OutputVertices, {4u});
        } else {
            // The evaluation side takes quads with equal spacing and clockwise order; its corner
            // index in EmitPassthroughTES relies on the quad domain.
            AddExecutionMode(main, spv::ExecutionMode::Quads);
            AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
            AddExecutionMode(main, spv::ExecutionMode::VertexOrderCw);
        }
        DefineInputs(model);
        DefineOutputs(model);
        AddEntryPoint(model, main, "main", interfaces);
        OpLabel();
    }

    void DefineInputs(spv::ExecutionModel model) {
        if (model == spv::ExecutionModel::TessellationEvaluation) {
            tess_coord = Variable(vec3_id, spv::StorageClass::Input);
            Decorate(tess_coord, spv::Decoration::BuiltIn,
                     {static_cast<u32>(spv::BuiltIn::TessCoord)});
        } else {
            invocation_id = Variable(int_id, spv::StorageClass::Input);
            Decorate(invocation_id, spv::Decoration::BuiltIn,
                     {static_cast<u32>(spv::BuiltIn::InvocationId)});
        }
        // Input patch arrays have a fixed length of 32; the shaders here read at most indices 0 to
        // 3.
        const Id array_size = Constant(uint_id, 32u);
        input_vertices =
            Variable(TypeArray(PerVertexBlock(), array_size), spv::StorageClass::Input);
        input_vec4 = TypePointer(spv::StorageClass::Input, vec4_id);
        for (const u32 location : locations) {
            const Id id = Variable(TypeArray(vec4_id, array_size), spv::StorageClass::Input);
            Decorate(id, spv::Decoration::Location, {location});
            inputs.push_back(id);
        }
    }

    void DefineOutputs(spv::ExecutionModel model) {
        output_vec4 = TypePointer(spv::StorageClass::Output, vec4_id);
        // The control shader writes four-entry per-vertex arrays plus the patch-level tess
        // factors. The evaluation shader writes one vertex, so its outputs are plain variables.
        if (model == spv::ExecutionModel::TessellationControl) {
            const Id four = Constant(uint_id, 4u);
            output_vertices =
                Variable(TypeArray(PerVertexBlock(), four), spv::StorageClass::Output);
            tess_level_inner =
                Variable(TypeArray(float_id, Constant(uint_id, 2u)), spv::StorageClass::Output);
            Decorate(tess_level_inner, spv::Decoration::BuiltIn,
                     {static_cast<u32>(spv::BuiltIn::TessLevelInner)});
            Decorate(tess_level_inner, spv::Decoration::Patch);
            tess_level_outer = Variable(TypeArray(float_id, four), spv::StorageClass::Output);
            Decorate(tess_level_outer, spv::Decoration::BuiltIn,
                     {static_cast<u32>(spv::BuiltIn::TessLevelOuter)});
            Decorate(tess_level_outer, spv::Decoration::Patch);
            for (const u32 location : locations) {
                const Id id = Variable(TypeArray(vec4_id, four), spv::StorageClass::Output);
                Decorate(id, spv::Decoration::Location, {location});
                outputs.push_back(id);
            }
        } else {
            output_vertices = Variable(PerVertexBlock(), spv::StorageClass::Output);
            for (const u32 location : locations) {
                const Id id = Variable(vec4_id, spv::StorageClass::Output);
                Decorate(id, spv::Decoration::Location, {location});
                outputs.push_back(id);
            }
        }
    }

    HwFragmentRuntimeInfo fs_info;
    std::vector<u32> locations;
    Id void_id, bool_id, float_id, uint_id, int_id, bvec2_id, vec2_id, vec3_id, vec4_id;
    Id float_one, float_min_one, int_zero;
    Id input_vec4, output_vec4;
    Id tess_coord, invocation_id;
    Id input_vertices, output_vertices;
    Id tess_level_inner, tess_level_outer;
    std::vector<Id> inputs;
    std::vector<Id> outputs;
    std::vector<Id> interfaces;
};

} // namespace

// Each call uses a fresh emitter, so the module holds exactly one entry point. Any type other than
// the three listed reaches SHADER_UNREACHABLE.
std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, const HwFragmentRuntimeInfo& fs_info) {
    QuadRectListEmitter emitter{fs_info};
    switch (type) {
    case AuxShaderType::RectListTCS:
        emitter.EmitRectListTCS();
        break;
    case AuxShaderType::QuadListTCS:
        emitter.EmitQuadListTCS();
        break;
    case AuxShaderType::PassthroughTES:
        emitter.EmitPassthroughTES();
        break;
    default:
        SHADER_UNREACHABLE("Unreachable code!\nauxiliary shader type {}", static_cast<u32>(type));
    }
    return emitter.Assemble();
}

} // namespace Shader::Backend::SPIRV
