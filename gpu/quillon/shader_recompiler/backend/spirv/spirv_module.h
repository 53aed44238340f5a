#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <spirv/unified1/GLSL.std.450.h>
#include <spirv/unified1/spirv.hpp11>
#include <tsl/robin_map.h>

#include "common/types.h"

namespace Shader::Backend::SPIRV {

/// A SPIR-V result id. Zero is "no id".
struct Id {
    u32 value{};

    constexpr bool operator==(const Id&) const = default;
    constexpr explicit operator bool() const noexcept {
        return value != 0;
    }
};

/// Thrown when an instruction would refer to the null id: an operand the emitter never defined
/// (a variable of an output the stage lacks, say). The module would be invalid, so emission stops
/// with this error instead.
class NullIdOperand : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

/// A literal operand word (as opposed to an id).
struct Literal {
    u32 value;
};

/// Builder of one SPIR-V module in the logical layout SPIR-V prescribes: every section
/// has its own word buffer, types and constants are deduplicated, capabilities and extensions
/// are kept once each in insertion order, extended instruction sets are imported on first use,
/// function-local variables are hoisted into the entry block, and phis can be created before
/// their operands exist and patched afterwards.
class Module {
public:
    /// Version word of the module header, e.g. 0x00010600 for SPIR-V 1.6.
    explicit Module(u32 version = 0x00010600);
    ~Module();

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    /// Assembles the module into words: header, then the sections in layout order.
    [[nodiscard]] std::vector<u32> Assemble() const;

    /// A fresh id with no instruction yet (for forward references).
    [[nodiscard]] Id AllocId() noexcept {
        return Id{next_id++};
    }
    [[nodiscard]] u32 Bound() const noexcept {
        return next_id;
    }
    [[nodiscard]] u32 Version() const noexcept {
        return version;
    }

    // ---- Module-level sections -----------------------------------------------------------

    void AddCapability(spv::Capability capability);
    void AddExtension(std::string_view extension);
    [[nodiscard]] bool HasCapability(spv::Capability capability) const;
    [[nodiscard]] bool HasExtension(std::string_view extension) const;

    /// Imports an extended instruction set once; later calls return the same id.
    Id ImportExtInst(std::string_view name);
    Id GLSL450Set() {
        return ImportExtInst("GLSL.std.450");
    }
    Id AMDTrinaryMinMaxSet() {
        return ImportExtInst("SPV_AMD_shader_trinary_minmax");
    }
    Id AMDGcnShaderSet() {
        return ImportExtInst("SPV_AMD_gcn_shader");
    }
    Id DebugPrintfSet() {
        return ImportExtInst("NonSemantic.DebugPrintf");
    }

    void SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory);
    void AddEntryPoint(spv::ExecutionModel model, Id function, std::string_view name,
                       std::span<const Id> interfaces);
    void AddExecutionMode(Id function, spv::ExecutionMode mode,
                          std::initializer_list<u32> literals = {});
    void AddExecutionModeId(Id function, spv::ExecutionMode mode, std::initializer_list<Id> ids);

    // ---- Debug information and annotations -----------------------------------------------

    /// An OpString; equal texts share one id.
    Id String(std::string_view text);
    /// Names `target` (a second name for the same target is ignored). Returns the target.
    Id Name(Id target, std::string_view name);
    void MemberName(Id type, u32 member, std::string_view name);
    /// Decorates `target`; an identical decoration is recorded once. Returns the target.
    Id Decorate(Id target, spv::Decoration decoration, std::initializer_list<u32> literals = {});
    Id DecorateId(Id target, spv::Decoration decoration, std::initializer_list<Id> ids);
    void MemberDecorate(Id type, u32 member, spv::Decoration decoration,
                        std::initializer_list<u32> literals = {});

    // ---- Types (deduplicated) ------------------------------------------------------------

    /// True when the last type or constant request created a new declaration rather than
    /// returning an existing one (callers decorate a shared type only the first time).
    [[nodiscard]] bool LastDeclarationWasNew() const noexcept {
        return last_declaration_new;
    }

    Id TypeVoid();
    Id TypeBool();
    Id TypeInt(u32 width, bool is_signed);
    Id TypeSInt(u32 width) {
        return TypeInt(width, true);
    }
    Id TypeUInt(u32 width) {
        return TypeInt(width, false);
    }
    Id TypeFloat(u32 width);
    Id TypeVector(Id component_type, u32 count);
    Id TypeMatrix(Id column_type, u32 count);
    Id TypeArray(Id element_type, Id length);
    Id TypeRuntimeArray(Id element_type);
    Id TypeStruct(std::span<const Id> members);
    template <typename... Ids>
    requires(std::is_same_v<Ids, Id>&&...) Id TypeStruct(Ids... members) {
        const Id list[]{members..., Id{}};
        return TypeStruct(std::span<const Id>(list, sizeof...(Ids)));
    }
    /// A structure type that is never shared with another declaration (for blocks that carry
    /// their own decorations).
    Id TypeStructUnique(std::span<const Id> members);
    Id TypePointer(spv::StorageClass storage_class, Id type);
    Id TypeForwardPointer(Id pointer_type, spv::StorageClass storage_class);
    Id TypeFunction(Id return_type, std::span<const Id> parameters = {});
    template <typename... Ids>
    requires(sizeof...(Ids) > 0 && (std::is_same_v<Ids, Id> && ...)) Id
        TypeFunction(Id return_type, Ids... parameters) {
        const Id list[]{parameters...};
        return TypeFunction(return_type, std::span<const Id>(list));
    }
    Id TypeImage(Id sampled_type, spv::Dim dim, u32 depth, bool arrayed, bool multisampled,
                 u32 sampled, spv::ImageFormat format);
    Id TypeSampler();
    Id TypeSampledImage(Id image_type);

    // ---- Constants (deduplicated) --------------------------------------------------------

    Id ConstantTrue(Id bool_type);
    Id ConstantFalse(Id bool_type);
    /// A scalar constant of up to 32 bits (8- and 16-bit integers use the low bits).
    Id Constant(Id type, u32 value);
    Id Constant(Id type, s32 value) {
        return Constant(type, static_cast<u32>(value));
    }
    Id Constant(Id type, f32 value);
    /// A 64-bit constant (low word first).
    Id Constant(Id type, u64 value);
    Id Constant(Id type, f64 value);
    Id ConstantComposite(Id type, std::span<const Id> constituents);
    template <typename... Ids>
    requires(sizeof...(Ids) > 0 && (std::is_same_v<Ids, Id> && ...)) Id
        ConstantComposite(Id type, Ids... constituents) {
        const Id list[]{constituents...};
        return ConstantComposite(type, std::span<const Id>(list));
    }
    Id ConstantNull(Id type);
    /// A specialization constant with its default value (never shared: each carries its own
    /// SpecId decoration).
    Id SpecConstant(Id type, u32 value);
    Id SpecConstant(Id type, u64 value);
    /// An OpUndef of `type` (global, shared by all uses).
    Id OpUndef(Id type);

    // ---- Variables -----------------------------------------------------------------------

    /// A module-scope variable of pointer type `pointer_type`.
    Id AddGlobalVariable(Id pointer_type, spv::StorageClass storage_class,
                         std::optional<Id> initializer = std::nullopt);
    /// A Function-storage variable, placed at the start of the current function's first block.
    Id AddLocalVariable(Id pointer_type, std::optional<Id> initializer = std::nullopt);

    /// Every module-scope variable in creation order (the entry point's interface list of
    /// SPIR-V 1.4 and later names all of them).
    [[nodiscard]] const std::vector<Id>& GlobalVariables() const noexcept {
        return global_variables;
    }

    // ---- Functions and blocks ------------------------------------------------------------

    Id OpFunction(Id result_type, spv::FunctionControlMask control, Id function_type);
    /// Opens a function whose id was allocated earlier (to call it before it is defined).
    Id OpFunction(Id id, Id result_type, spv::FunctionControlMask control, Id function_type);
    Id OpFunctionParameter(Id type);
    void OpFunctionEnd();

    /// Allocates a label id and emits it now.
    Id OpLabel();
    /// Emits a label allocated earlier with AllocId().
    Id AddLabel(Id label);

    void OpBranch(Id target);
    void OpBranchConditional(Id condition, Id true_label, Id false_label,
                             std::initializer_list<u32> weights = {});
    void OpSelectionMerge(Id merge_block, spv::SelectionControlMask control);
    void OpLoopMerge(Id merge_block, Id continue_target, spv::LoopControlMask control,
                     std::initializer_list<u32> operands = {});
    void OpSwitch(Id selector, Id default_label, std::span<const std::pair<u32, Id>> targets);
    void OpReturn();
    void OpReturnValue(Id value);
    void OpUnreachable();
    void OpKill();
    void OpDemoteToHelperInvocation();
    void OpTerminateInvocation();

    /// A phi with its (value, parent) operands given now.
    Id OpPhi(Id result_type, std::span<const std::pair<Id, Id>> operands);
    /// A phi whose operands are filled by PatchDeferredPhi; `blocks` are the incoming labels
    /// in operand order.
    Id DeferredOpPhi(Id result_type, std::span<const Id> blocks);
    /// Fills every deferred phi, in creation order. For each operand the callback receives the
    /// operand index and the label recorded at creation and returns (value id, parent label).
    void PatchDeferredPhi(const std::function<std::pair<Id, Id>(size_t, Id)>& func);
    [[nodiscard]] size_t NumDeferredPhis() const noexcept {
        return deferred_phis.size();
    }

    // ---- Generic instructions ------------------------------------------------------------

    /// One operand word: an id, a literal, an enumerant or a list of ids.
    class Operands {
    public:
        Operands() = default;
        void Add(Id id) {
            if (!id) [[unlikely]] {
                NullOperand();
            }
            words.push_back(id.value);
        }
        void Add(Literal literal) {
            words.push_back(literal.value);
        }
        template <typename T>
        requires(std::is_integral_v<T> || std::is_enum_v<T>) void Add(T value) {
            words.push_back(static_cast<u32>(value));
        }
        void Add(std::span<const Id> ids) {
            for (const Id id : ids) {
                Add(id);
            }
        }
        void Add(const std::vector<Id>& ids) {
            Add(std::span<const Id>(ids));
        }
        void Add(std::string_view text);
        void Add(const char* text) {
            Add(std::string_view{text});
        }
        void Add(const std::string& text) {
            Add(std::string_view{text});
        }
        void Add(std::optional<Id> id) {
            if (id) {
                Add(*id);
            }
        }
        boost::container::small_vector<u32, 12> words;

    private:
        [[noreturn]] static void NullOperand();
    };

    /// Emits an instruction with a result type and a new result id into the current function.
    Id OpResult(spv::Op op, Id result_type, const Operands& operands);
    /// Emits an instruction with neither result type nor result id into the current function.
    void OpNoResult(spv::Op op, const Operands& operands);

    template <typename... Ts>
    Id Op(spv::Op op, Id result_type, Ts&&... operands) {
        Operands list;
        (list.Add(std::forward<Ts>(operands)), ...);
        return OpResult(op, result_type, list);
    }
    template <typename... Ts>
    void OpVoid(spv::Op op, Ts&&... operands) {
        Operands list;
        (list.Add(std::forward<Ts>(operands)), ...);
        OpNoResult(op, list);
    }

    /// An extended instruction of set `set`.
    template <typename... Ts>
    Id OpExtInst(Id result_type, Id set, u32 instruction, Ts&&... operands) {
        return Op(spv::Op::OpExtInst, result_type, set, Literal{instruction},
                  std::forward<Ts>(operands)...);
    }
    /// A GLSL.std.450 instruction (the set is imported on first use).
    template <typename... Ts>
    Id GLSL(Id result_type, GLSLstd450 instruction, Ts&&... operands) {
        return OpExtInst(result_type, GLSL450Set(), static_cast<u32>(instruction),
                         std::forward<Ts>(operands)...);
    }
    /// An instruction of SPV_AMD_shader_trinary_minmax (the set is imported on first use).
    template <typename... Ts>
    Id TrinaryMinMax(Id result_type, u32 instruction, Ts&&... operands) {
        return OpExtInst(result_type, AMDTrinaryMinMaxSet(), instruction,
                         std::forward<Ts>(operands)...);
    }
    /// An instruction of SPV_AMD_gcn_shader (the set is imported on first use).
    template <typename... Ts>
    Id GcnShader(Id result_type, u32 instruction, Ts&&... operands) {
        return OpExtInst(result_type, AMDGcnShaderSet(), instruction,
                         std::forward<Ts>(operands)...);
    }
    /// A NonSemantic.DebugPrintf print of `format` with `values`.
    Id OpDebugPrintf(Id format_string, std::span<const Id> values);

#define SPIRV_RESULT_OP(name)                                                                      \
    template <typename... Ts>                                                                      \
    Id name(Id result_type, Ts&&... operands) {                                                    \
        return Op(spv::Op::name, result_type, std::forward<Ts>(operands)...);                      \
    }
#define SPIRV_VOID_OP(name)                                                                        \
    template <typename... Ts>                                                                      \
    void name(Ts&&... operands) {                                                                  \
        OpVoid(spv::Op::name, std::forward<Ts>(operands)...);                                      \
    }
    // Memory
    SPIRV_RESULT_OP(OpLoad)
    SPIRV_VOID_OP(OpStore)
    SPIRV_RESULT_OP(OpAccessChain)
    SPIRV_RESULT_OP(OpInBoundsAccessChain)
    SPIRV_RESULT_OP(OpPtrAccessChain)
    SPIRV_RESULT_OP(OpArrayLength)
    SPIRV_RESULT_OP(OpFunctionCall)
    SPIRV_RESULT_OP(OpCopyObject)
    // Composites
    SPIRV_RESULT_OP(OpCompositeConstruct)
    SPIRV_RESULT_OP(OpCompositeExtract)
    SPIRV_RESULT_OP(OpCompositeInsert)
    SPIRV_RESULT_OP(OpVectorShuffle)
    SPIRV_RESULT_OP(OpVectorExtractDynamic)
    SPIRV_RESULT_OP(OpVectorInsertDynamic)
    SPIRV_RESULT_OP(OpSelect)
    // Conversions
    SPIRV_RESULT_OP(OpBitcast)
    SPIRV_RESULT_OP(OpConvertFToU)
    SPIRV_RESULT_OP(OpConvertFToS)
    SPIRV_RESULT_OP(OpConvertSToF)
    SPIRV_RESULT_OP(OpConvertUToF)
    SPIRV_RESULT_OP(OpUConvert)
    SPIRV_RESULT_OP(OpSConvert)
    SPIRV_RESULT_OP(OpFConvert)
    SPIRV_RESULT_OP(OpConvertPtrToU)
    SPIRV_RESULT_OP(OpConvertUToPtr)
    // Arithmetic
    SPIRV_RESULT_OP(OpSNegate)
    SPIRV_RESULT_OP(OpFNegate)
    SPIRV_RESULT_OP(OpIAdd)
    SPIRV_RESULT_OP(OpFAdd)
    SPIRV_RESULT_OP(OpISub)
    SPIRV_RESULT_OP(OpFSub)
    SPIRV_RESULT_OP(OpIMul)
    SPIRV_RESULT_OP(OpFMul)
    SPIRV_RESULT_OP(OpUDiv)
    SPIRV_RESULT_OP(OpSDiv)
    SPIRV_RESULT_OP(OpFDiv)
    SPIRV_RESULT_OP(OpUMod)
    SPIRV_RESULT_OP(OpSRem)
    SPIRV_RESULT_OP(OpSMod)
    SPIRV_RESULT_OP(OpFRem)
    SPIRV_RESULT_OP(OpFMod)
    SPIRV_RESULT_OP(OpIAddCarry)
    SPIRV_RESULT_OP(OpISubBorrow)
    SPIRV_RESULT_OP(OpUMulExtended)
    SPIRV_RESULT_OP(OpSMulExtended)
    SPIRV_RESULT_OP(OpDot)
    // Bits
    SPIRV_RESULT_OP(OpShiftRightLogical)
    SPIRV_RESULT_OP(OpShiftRightArithmetic)
    SPIRV_RESULT_OP(OpShiftLeftLogical)
    SPIRV_RESULT_OP(OpBitwiseOr)
    SPIRV_RESULT_OP(OpBitwiseXor)
    SPIRV_RESULT_OP(OpBitwiseAnd)
    SPIRV_RESULT_OP(OpNot)
    SPIRV_RESULT_OP(OpBitFieldInsert)
    SPIRV_RESULT_OP(OpBitFieldSExtract)
    SPIRV_RESULT_OP(OpBitFieldUExtract)
    SPIRV_RESULT_OP(OpBitReverse)
    SPIRV_RESULT_OP(OpBitCount)
    // Relational and logical
    SPIRV_RESULT_OP(OpAny)
    SPIRV_RESULT_OP(OpAll)
    SPIRV_RESULT_OP(OpIsNan)
    SPIRV_RESULT_OP(OpIsInf)
    SPIRV_RESULT_OP(OpLogicalEqual)
    SPIRV_RESULT_OP(OpLogicalNotEqual)
    SPIRV_RESULT_OP(OpLogicalOr)
    SPIRV_RESULT_OP(OpLogicalAnd)
    SPIRV_RESULT_OP(OpLogicalNot)
    SPIRV_RESULT_OP(OpIEqual)
    SPIRV_RESULT_OP(OpINotEqual)
    SPIRV_RESULT_OP(OpUGreaterThan)
    SPIRV_RESULT_OP(OpSGreaterThan)
    SPIRV_RESULT_OP(OpUGreaterThanEqual)
    SPIRV_RESULT_OP(OpSGreaterThanEqual)
    SPIRV_RESULT_OP(OpULessThan)
    SPIRV_RESULT_OP(OpSLessThan)
    SPIRV_RESULT_OP(OpULessThanEqual)
    SPIRV_RESULT_OP(OpSLessThanEqual)
    SPIRV_RESULT_OP(OpFOrdEqual)
    SPIRV_RESULT_OP(OpFUnordEqual)
    SPIRV_RESULT_OP(OpFOrdNotEqual)
    SPIRV_RESULT_OP(OpFUnordNotEqual)
    SPIRV_RESULT_OP(OpFOrdLessThan)
    SPIRV_RESULT_OP(OpFUnordLessThan)
    SPIRV_RESULT_OP(OpFOrdGreaterThan)
    SPIRV_RESULT_OP(OpFUnordGreaterThan)
    SPIRV_RESULT_OP(OpFOrdLessThanEqual)
    SPIRV_RESULT_OP(OpFUnordLessThanEqual)
    SPIRV_RESULT_OP(OpFOrdGreaterThanEqual)
    SPIRV_RESULT_OP(OpFUnordGreaterThanEqual)
    // Derivatives
    SPIRV_RESULT_OP(OpDPdx)
    SPIRV_RESULT_OP(OpDPdy)
    SPIRV_RESULT_OP(OpFwidth)
    // Images
    SPIRV_RESULT_OP(OpSampledImage)
    SPIRV_RESULT_OP(OpImage)
    SPIRV_RESULT_OP(OpImageSampleImplicitLod)
    SPIRV_RESULT_OP(OpImageSampleExplicitLod)
    SPIRV_RESULT_OP(OpImageSampleDrefImplicitLod)
    SPIRV_RESULT_OP(OpImageSampleDrefExplicitLod)
    SPIRV_RESULT_OP(OpImageFetch)
    SPIRV_RESULT_OP(OpImageGather)
    SPIRV_RESULT_OP(OpImageDrefGather)
    SPIRV_RESULT_OP(OpImageRead)
    SPIRV_VOID_OP(OpImageWrite)
    SPIRV_RESULT_OP(OpImageQuerySizeLod)
    SPIRV_RESULT_OP(OpImageQuerySize)
    SPIRV_RESULT_OP(OpImageQueryLod)
    SPIRV_RESULT_OP(OpImageQueryLevels)
    SPIRV_RESULT_OP(OpImageQuerySamples)
    SPIRV_RESULT_OP(OpImageTexelPointer)
    // Atomics (scope and semantics are ids of u32 constants)
    SPIRV_RESULT_OP(OpAtomicLoad)
    SPIRV_VOID_OP(OpAtomicStore)
    SPIRV_RESULT_OP(OpAtomicExchange)
    SPIRV_RESULT_OP(OpAtomicCompareExchange)
    SPIRV_RESULT_OP(OpAtomicIIncrement)
    SPIRV_RESULT_OP(OpAtomicIDecrement)
    SPIRV_RESULT_OP(OpAtomicIAdd)
    SPIRV_RESULT_OP(OpAtomicISub)
    SPIRV_RESULT_OP(OpAtomicSMin)
    SPIRV_RESULT_OP(OpAtomicUMin)
    SPIRV_RESULT_OP(OpAtomicSMax)
    SPIRV_RESULT_OP(OpAtomicUMax)
    SPIRV_RESULT_OP(OpAtomicAnd)
    SPIRV_RESULT_OP(OpAtomicOr)
    SPIRV_RESULT_OP(OpAtomicXor)
    SPIRV_RESULT_OP(OpAtomicFMinEXT)
    SPIRV_RESULT_OP(OpAtomicFMaxEXT)
    SPIRV_RESULT_OP(OpAtomicFAddEXT)
    // Barriers and geometry
    SPIRV_VOID_OP(OpControlBarrier)
    SPIRV_VOID_OP(OpMemoryBarrier)
    SPIRV_VOID_OP(OpEmitVertex)
    SPIRV_VOID_OP(OpEndPrimitive)
    SPIRV_VOID_OP(OpEmitStreamVertex)
    SPIRV_VOID_OP(OpEndStreamPrimitive)
    // Subgroups (the scope is an id)
    SPIRV_RESULT_OP(OpGroupNonUniformElect)
    SPIRV_RESULT_OP(OpGroupNonUniformAll)
    SPIRV_RESULT_OP(OpGroupNonUniformAny)
    SPIRV_RESULT_OP(OpGroupNonUniformBroadcast)
    SPIRV_RESULT_OP(OpGroupNonUniformBroadcastFirst)
    SPIRV_RESULT_OP(OpGroupNonUniformBallot)
    SPIRV_RESULT_OP(OpGroupNonUniformInverseBallot)
    SPIRV_RESULT_OP(OpGroupNonUniformBallotBitExtract)
    SPIRV_RESULT_OP(OpGroupNonUniformBallotBitCount)
    SPIRV_RESULT_OP(OpGroupNonUniformBallotFindLSB)
    SPIRV_RESULT_OP(OpGroupNonUniformBallotFindMSB)
    SPIRV_RESULT_OP(OpGroupNonUniformShuffle)
    SPIRV_RESULT_OP(OpGroupNonUniformShuffleXor)
    SPIRV_RESULT_OP(OpGroupNonUniformQuadBroadcast)
    SPIRV_RESULT_OP(OpGroupNonUniformIAdd)
    SPIRV_RESULT_OP(OpReadClockKHR)
    SPIRV_RESULT_OP(OpIsHelperInvocationEXT)
#undef SPIRV_RESULT_OP
#undef SPIRV_VOID_OP

private:
    struct Function {
        std::vector<u32> words;
        std::vector<u32> locals;
        size_t locals_pos = 0;
        bool has_label = false;
    };
    struct DeferredPhi {
        size_t function;
        size_t operand_offset;
        std::vector<Id> blocks;
    };
    struct WordsHash {
        using is_transparent = void;
        size_t operator()(std::span<const u32> words) const noexcept;
        size_t operator()(const std::vector<u32>& words) const noexcept {
            return operator()(std::span<const u32>(words));
        }
    };
    struct WordsEqual {
        using is_transparent = void;
        bool operator()(std::span<const u32> a, std::span<const u32> b) const noexcept {
            if (a.size() != b.size()) {
                return false;
            }
            for (size_t i = 0; i < a.size(); ++i) {
                if (a[i] != b[i]) {
                    return false;
                }
            }
            return true;
        }
    };

    static void Emit(std::vector<u32>& section, spv::Op op, std::span<const u32> words);
    Id Declare(spv::Op op, std::span<const u32> operands_after_result, bool dedupe = true);
    Id DeclareWithResultType(spv::Op op, Id result_type, std::span<const u32> operands);
    std::vector<u32>& Code();

    u32 version;
    u32 next_id = 1;

    std::vector<u32> capabilities;
    std::vector<u32> extensions;
    std::vector<u32> ext_inst_imports;
    std::vector<u32> memory_model;
    std::vector<u32> entry_points;
    std::vector<u32> execution_modes;
    std::vector<u32> debug_strings;
    std::vector<u32> debug_names;
    std::vector<u32> annotations;
    std::vector<u32> declarations;
    std::vector<Function> functions;
    std::optional<size_t> current_function;

    std::vector<spv::Capability> capability_list;
    std::vector<std::string> extension_list;
    std::vector<std::pair<std::string, Id>> ext_inst_sets;
    tsl::robin_map<std::vector<u32>, Id, WordsHash, WordsEqual> declaration_cache;
    std::unordered_map<std::string, Id> string_cache;
    std::unordered_set<u32> named_ids;
    std::unordered_set<std::vector<u32>, WordsHash, WordsEqual> annotation_cache;
    std::vector<DeferredPhi> deferred_phis;
    std::vector<Id> global_variables;
    bool last_declaration_new = false;
};

/// Appends `text` as a NUL-terminated literal string padded to whole words.
void AppendLiteralString(std::vector<u32>& words, std::string_view text);

} // namespace Shader::Backend::SPIRV
