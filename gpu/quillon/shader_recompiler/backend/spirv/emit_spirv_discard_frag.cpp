// The fragment shader of pipelines without one of their own that emulate clip distances: it
// demotes every fragment whose interpolated clip distances include a negative one.

#include <fmt/format.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/spirv_module.h"

namespace Shader::Backend::SPIRV {

namespace {

// Builds a standalone fragment shader module that demotes to a helper invocation any fragment with
// a negative clip distance. The constructor scans the three output maps for clip-distance outputs.
// It records each one as an (output vector, component) pair and collects the sorted, distinct
// indices of the vectors that hold them. EmitDiscardShader then declares one vec4 input per such
// vector, loads them all, and tests each recorded component against zero.
// EmitDiscardFragmentShader runs the constructor and EmitDiscardShader in that order and returns
// the assembled words.
class DiscardShaderEmitter : public Module {
public:
    explicit DiscardShaderEmitter(const std::array<OutputMap, 3>& outputs) : Module{0x00010500} {
        // Each output map has four components, and any whose code lies between ClipDist0 and
        // ClipDist7 counts. For example, such a code at outputs[1][2] records the pair (1, 2) and
        // the vector 1.
        for (u8 i = 0; i < outputs.size(); ++i) {
            for (u8 j = 0; j < 4; ++j) {
                const auto code = static_cast<u32>(outputs[i][j]);
                if (code >= static_cast<u32>(Output::ClipDist0) &&
                    code <= static_cast<u32>(Output::ClipDist7)) {
                    clip_distances.emplace_back(i, j);
                    if (std::find(vectors.begin(), vectors.end(), i) == vectors.end()) {
                        vectors.push_back(i);
                    }
                }
            }
        }
        // Sorting fixes the order of the input variables, so the index k of a vector in this list
        // is also the index of its variable in inputs and loaded.
        std::sort(vectors.begin(), vectors.end());
    }

    void EmitDiscardShader() {
        AddCapability(spv::Capability::Shader);
        AddExtension("SPV_EXT_demote_to_helper_invocation");
        AddCapability(spv::Capability::DemoteToHelperInvocationEXT);
        SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
        const Id void_id = TypeVoid();
        const Id bool_id = TypeBool();
        const Id float_id = TypeFloat(32);
        const Id vec4_id = TypeVector(float_id, 4);
        const Id zero = Constant(float_id, 0.0f);
        std::vector<Id> inputs;
        for (size_t k = 0; k < vectors.size(); ++k) {
            const Id id = AddGlobalVariable(TypePointer(spv::StorageClass::Input, vec4_id),
                                            spv::StorageClass::Input);
            // The Location is the output vector index, not k. With clip distances only in vectors
            // 0 and 2, the inputs are named ccdist0_in and ccdist1_in but sit at locations 0 and
            // 2.
            Decorate(id, spv::Decoration::Location, {u32{vectors[k]}});
            Name(id, fmt::format("ccdist{}_in", k));
            inputs.push_back(id);
        }
        const Id main =
            OpFunction(void_id, spv::FunctionControlMask::MaskNone, TypeFunction(void_id));
        // Every input variable is listed in the entry point's interface.
        AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", inputs);
        AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
        OpLabel();
        std::vector<Id> loaded;
        for (size_t k = 0; k < inputs.size(); ++k) {
            loaded.push_back(Name(OpLoad(vec4_id, inputs[k]), fmt::format("ccdist{}", k)));
        }
        for (const auto& [vector, component] : clip_distances) {
            // Recovers k for this pair's vector. The search always finds it, because the
            // constructor added each pair's vector to vectors.
            const size_t k = static_cast<size_t>(std::find(vectors.begin(), vectors.end(), vector) -
                                                 vectors.begin());
            const Id distance = OpCompositeExtract(float_id, loaded[k], u32{component});
            // The debug name numbers planes as vector * 4 + component, so vector 1, component 2 is
            // named plane6.
            Name(distance, fmt::format("plane{}", vector * 4 + component));
            const Id negative = OpFOrdLessThan(bool_id, distance, zero);
            const Id demote_label = AllocId();
            const Id merge_label = AllocId();
            // Structured control flow needs a selection merge before the conditional branch. The
            // demote block branches to the same merge label, so the checks chain one after another
            // in a single block sequence.
            OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
            OpBranchConditional(negative, demote_label, merge_label);
            AddLabel(demote_label);
            // Demoting, unlike terminating, keeps the invocation running as a helper. The function
            // still reaches OpReturn after all checks, and the fragment's writes are discarded.
            OpDemoteToHelperInvocation();
            OpBranch(merge_label);
            AddLabel(merge_label);
        }
        OpReturn();
        OpFunctionEnd();
    }

private:
    std::vector<std::pair<u8, u8>> clip_distances;
    std::vector<u8> vectors;
};

} // namespace

std::vector<u32> EmitDiscardFragmentShader(const std::array<OutputMap, 3>& outputs) {
    DiscardShaderEmitter emitter{outputs};
    emitter.EmitDiscardShader();
    return emitter.Assemble();
}

} // namespace Shader::Backend::SPIRV
