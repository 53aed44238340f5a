/*
 * Builds a SPIR-V binary as separate word vectors, one per section of the module's logical layout,
 * plus one code vector per function with its Function-storage variables kept apart. Assemble joins
 * them behind the five-word header in the order SPIR-V requires. Types, constants and OpUndef are
 * deduplicated through a cache keyed on opcode, result type and operands. Decorations and member
 * names go through an annotation cache, and debug names through a set of already-named ids. Code
 * emission needs OpFunction first, which opens the current function; Code asserts outside one.
 * Phis whose values are not known yet get placeholder words that PatchDeferredPhi fills in later.
 */
#include "shader_recompiler/backend/spirv/spirv_module.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <optional>

#include "common/assert.h"

namespace Shader::Backend::SPIRV {

namespace {
constexpr u32 kMagic = spv::MagicNumber;
constexpr u32 kGenerator = 0;

// First word of an instruction: the total word count, opcode word included, sits above
// WordCountShift and the opcode below it. For example, a three-word instruction gives (3 << 16) |
// op.
u32 Word(spv::Op op, size_t count) {
    return (static_cast<u32>(count) << spv::WordCountShift) | static_cast<u32>(op);
}
} // namespace

// Encodes a nul-terminated literal padded to whole words. size / 4 + 1 always leaves at least one
// zero byte: "abc" takes one word, "abcd" takes two with an all-zero second word, and an empty
// string takes one zero word. The resize zero-fills the padding before the copy.
void AppendLiteralString(std::vector<u32>& words, std::string_view text) {
    const size_t num_words = text.size() / 4 + 1;
    const size_t first = words.size();
    words.resize(first + num_words, 0);
    std::memcpy(&words[first], text.data(), text.size());
}

// Throws, so the caller never gets to build the instruction with a null operand.
void Module::Operands::NullOperand() {
    throw NullIdOperand("SPIR-V instruction operand refers to the null id");
}

// Uses the same nul-terminated, zero-padded encoding as AppendLiteralString, so string operands in
// instruction bodies match those in module-level sections.
void Module::Operands::Add(std::string_view text) {
    const size_t num_words = text.size() / 4 + 1;
    const size_t first = words.size();
    words.resize(first + num_words, 0);
    std::memcpy(&words[first], text.data(), text.size());
}

// FNV-1a offset basis and prime applied per 32-bit word instead of per byte. The extra xor-shift
// by 29 folds high bits into the low bits that a size_t bucket index uses. It hashes the same
// spans the declaration cache compares for equality.
size_t Module::WordsHash::operator()(std::span<const u32> words) const noexcept {
    u64 hash = 0xcbf29ce484222325ull;
    for (const u32 word : words) {
        hash ^= word;
        hash *= 0x100000001b3ull;
        hash ^= hash >> 29;
    }
    return static_cast<size_t>(hash);
}

// The stored version goes into the header and also decides whether OpDebugPrintf must declare an
// extension.
Module::Module(u32 version_) : version{version_} {}

Module::~Module() = default;

void Module::Emit(std::vector<u32>& section, spv::Op op, std::span<const u32> words) {
    // The count field holds 16 bits and includes the opcode word, so operands are limited to
    // 0xFFFE words.
    ASSERT_MSG(words.size() + 1 <= 0xFFFF, "SPIR-V instruction too long");
    section.push_back(Word(op, words.size() + 1));
    section.insert(section.end(), words.begin(), words.end());
}

std::vector<u32> Module::Assemble() const {
    // Summing every section first lets the single reserve below cover the whole binary. The 5 is
    // the header.
    size_t total = 5 + capabilities.size() + extensions.size() + ext_inst_imports.size() +
                   memory_model.size() + entry_points.size() + execution_modes.size() +
                   debug_strings.size() + debug_names.size() + annotations.size() +
                   declarations.size();
    for (const Function& function : functions) {
        total += function.words.size() + function.locals.size();
    }
    std::vector<u32> words;
    words.reserve(total);
    // Header: magic, version, generator, id bound, schema. next_id serves as the bound, so ids
    // must only come from AllocId.
    words.insert(words.end(), {kMagic, version, kGenerator, next_id, 0});
    // The section order is the module layout SPIR-V mandates, so declarations always come after
    // annotations and before any function.
    for (const auto* section :
         {&capabilities, &extensions, &ext_inst_imports, &memory_model, &entry_points,
          &execution_modes, &debug_strings, &debug_names, &annotations, &declarations}) {
        words.insert(words.end(), section->begin(), section->end());
    }
    for (const Function& function : functions) {
        // Function-storage OpVariables must open a function's first block. Locals are therefore
        // kept in a separate list and spliced in right after the first OpLabel, whatever order
        // they were added in.
        const auto split =
            function.words.begin() + static_cast<std::ptrdiff_t>(function.locals_pos);
        words.insert(words.end(), function.words.begin(), split);
        words.insert(words.end(), function.locals.begin(), function.locals.end());
        words.insert(words.end(), split, function.words.end());
    }
    return words;
}

// ---- Module-level sections ---------------------------------------------------------------

void Module::AddCapability(spv::Capability capability) {
    // Each capability is written once, in the order it was first requested. The check is a linear
    // scan over the requested list.
    if (HasCapability(capability)) {
        return;
    }
    capability_list.push_back(capability);
    const u32 operand = static_cast<u32>(capability);
    Emit(capabilities, spv::Op::OpCapability, {&operand, 1});
}

bool Module::HasCapability(spv::Capability capability) const {
    return std::find(capability_list.begin(), capability_list.end(), capability) !=
           capability_list.end();
}

void Module::AddExtension(std::string_view extension) {
    // Deduplicated by exact text, so each extension is written once.
    if (HasExtension(extension)) {
        return;
    }
    extension_list.emplace_back(extension);
    std::vector<u32> operands;
    AppendLiteralString(operands, extension);
    Emit(extensions, spv::Op::OpExtension, operands);
}

bool Module::HasExtension(std::string_view extension) const {
    return std::find(extension_list.begin(), extension_list.end(), extension) !=
           extension_list.end();
}

Id Module::ImportExtInst(std::string_view name) {
    // A set imported twice under the same name returns the first id, and no second OpExtInstImport
    // is written.
    for (const auto& [set_name, id] : ext_inst_sets) {
        if (set_name == name) {
            return id;
        }
    }
    const Id id = AllocId();
    std::vector<u32> operands{id.value};
    AppendLiteralString(operands, name);
    Emit(ext_inst_imports, spv::Op::OpExtInstImport, operands);
    ext_inst_sets.emplace_back(std::string{name}, id);
    return id;
}

void Module::SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory) {
    // Clearing first keeps only the last call's OpMemoryModel, since a module holds exactly one.
    memory_model.clear();
    const u32 operands[]{static_cast<u32>(addressing), static_cast<u32>(memory)};
    Emit(memory_model, spv::Op::OpMemoryModel, operands);
}

// No deduplication: each call adds another OpEntryPoint. The interfaces follow the name literal,
// as the instruction layout requires.
void Module::AddEntryPoint(spv::ExecutionModel model, Id function, std::string_view name,
                           std::span<const Id> interfaces) {
    std::vector<u32> operands{static_cast<u32>(model), function.value};
    AppendLiteralString(operands, name);
    for (const Id id : interfaces) {
        operands.push_back(id.value);
    }
    Emit(entry_points, spv::Op::OpEntryPoint, operands);
}

// Unlike decorations, execution modes are not deduplicated, so repeating a call writes a duplicate
// instruction.
void Module::AddExecutionMode(Id function, spv::ExecutionMode mode,
                              std::initializer_list<u32> literals) {
    std::vector<u32> operands{function.value, static_cast<u32>(mode)};
    operands.insert(operands.end(), literals.begin(), literals.end());
    Emit(execution_modes, spv::Op::OpExecutionMode, operands);
}

// Same as AddExecutionMode, but for modes whose operands are ids rather than literals.
void Module::AddExecutionModeId(Id function, spv::ExecutionMode mode,
                                std::initializer_list<Id> ids) {
    std::vector<u32> operands{function.value, static_cast<u32>(mode)};
    for (const Id id : ids) {
        operands.push_back(id.value);
    }
    Emit(execution_modes, spv::Op::OpExecutionModeId, operands);
}

// ---- Debug and annotations ---------------------------------------------------------------

Id Module::String(std::string_view text) {
    // Equal texts share one OpString id. Each lookup builds a temporary std::string as the key.
    if (const auto it = string_cache.find(std::string{text}); it != string_cache.end()) {
        return it->second;
    }
    const Id id = AllocId();
    std::vector<u32> operands{id.value};
    AppendLiteralString(operands, text);
    Emit(debug_strings, spv::Op::OpString, operands);
    string_cache.emplace(std::string{text}, id);
    return id;
}

Id Module::Name(Id target, std::string_view name) {
    // The first name given to an id wins; later calls write nothing. Returning target lets a call
    // wrap the expression that made the id.
    if (!named_ids.insert(target.value).second) {
        return target;
    }
    std::vector<u32> operands{target.value};
    AppendLiteralString(operands, name);
    Emit(debug_names, spv::Op::OpName, operands);
    return target;
}

void Module::MemberName(Id type, u32 member, std::string_view name) {
    // The key omits the name text, so a second name for the same member is dropped. The opcode
    // prefix keeps these keys apart from decoration keys in the shared cache.
    if (!annotation_cache.insert({static_cast<u32>(spv::Op::OpMemberName), type.value, member})
             .second) {
        return;
    }
    std::vector<u32> operands{type.value, member};
    AppendLiteralString(operands, name);
    Emit(debug_names, spv::Op::OpMemberName, operands);
}

Id Module::Decorate(Id target, spv::Decoration decoration, std::initializer_list<u32> literals) {
    // Only exact repeats are dropped. The same decoration with a different literal, such as
    // another Location, is written again.
    std::vector<u32> operands{target.value, static_cast<u32>(decoration)};
    operands.insert(operands.end(), literals.begin(), literals.end());
    std::vector<u32> key = operands;
    // Prefixing the opcode keeps an OpDecorate key from matching an OpMemberDecorate or
    // OpDecorateId key with equal operand words.
    key.insert(key.begin(), static_cast<u32>(spv::Op::OpDecorate));
    if (annotation_cache.insert(std::move(key)).second) {
        Emit(annotations, spv::Op::OpDecorate, operands);
    }
    return target;
}

// Deduplicated like Decorate, but the trailing operands are ids.
Id Module::DecorateId(Id target, spv::Decoration decoration, std::initializer_list<Id> ids) {
    std::vector<u32> operands{target.value, static_cast<u32>(decoration)};
    for (const Id id : ids) {
        operands.push_back(id.value);
    }
    std::vector<u32> key = operands;
    key.insert(key.begin(), static_cast<u32>(spv::Op::OpDecorateId));
    if (annotation_cache.insert(std::move(key)).second) {
        Emit(annotations, spv::Op::OpDecorateId, operands);
    }
    return target;
}

void Module::MemberDecorate(Id type, u32 member, spv::Decoration decoration,
                            std::initializer_list<u32> literals) {
    // The key covers type, member, decoration and literals, so one member can carry several
    // different decorations.
    std::vector<u32> operands{type.value, member, static_cast<u32>(decoration)};
    operands.insert(operands.end(), literals.begin(), literals.end());
    std::vector<u32> key = operands;
    key.insert(key.begin(), static_cast<u32>(spv::Op::OpMemberDecorate));
    if (annotation_cache.insert(std::move(key)).second) {
        Emit(annotations, spv::Op::OpMemberDecorate, operands);
    }
}

// ---- Declarations ------------------------------------------------------------------------

namespace {
// A lookup key built on the stack for the common short declarations.
class DeclarationKey {
public:
    // The key is opcode, optional result type, then operands. The result id is left out, so equal
    // declarations match whatever ids they got. Up to 16 words stay inline; longer keys use the
    // heap. The words span points into this object's own storage, so a key is built in place and
    // not moved.
    DeclarationKey(spv::Op op, std::optional<Id> result_type, std::span<const u32> operands) {
        const size_t size = 1 + (result_type ? 1 : 0) + operands.size();
        u32* out = inline_words;
        if (size > std::size(inline_words)) {
            heap_words.resize(size);
            out = heap_words.data();
        }
        words = std::span<u32>(out, size);
        size_t pos = 0;
        out[pos++] = static_cast<u32>(op);
        if (result_type) {
            out[pos++] = result_type->value;
        }
        for (const u32 word : operands) {
            out[pos++] = word;
        }
    }

    std::span<const u32> Span() const {
        return words;
    }
    std::vector<u32> ToVector() const {
        return std::vector<u32>(words.begin(), words.end());
    }

private:
    u32 inline_words[16];
    std::vector<u32> heap_words;
    std::span<u32> words;
};
} // namespace

// A cache hit returns the earlier id and writes nothing. last_declaration_new records whether this
// call created the id. With dedupe off, a fresh id is made even for identical operands, and the
// result is not cached.
Id Module::Declare(spv::Op op, std::span<const u32> operands, bool dedupe) {
    std::optional<DeclarationKey> key;
    if (dedupe) {
        key.emplace(op, std::nullopt, operands);
        if (const auto it = declaration_cache.find(key->Span()); it != declaration_cache.end()) {
            last_declaration_new = false;
            return it->second;
        }
    }
    last_declaration_new = true;
    const Id id = AllocId();
    // Layout: opcode word, result id, operands, so the count is operands + 2.
    declarations.push_back(Word(op, operands.size() + 2));
    declarations.push_back(id.value);
    declarations.insert(declarations.end(), operands.begin(), operands.end());
    if (dedupe) {
        declaration_cache.emplace(key->ToVector(), id);
    }
    return id;
}

// Always deduplicated. The result type is part of the key, so Constant(U32[1], 1) and
// Constant(S32[1], 1) get distinct ids.
Id Module::DeclareWithResultType(spv::Op op, Id result_type, std::span<const u32> operands) {
    // Result type precedes the result id: the cache key keeps the SPIR-V operand order.
    const DeclarationKey key{op, result_type, operands};
    if (const auto it = declaration_cache.find(key.Span()); it != declaration_cache.end()) {
        last_declaration_new = false;
        return it->second;
    }
    last_declaration_new = true;
    const Id id = AllocId();
    // Layout: opcode word, result type, result id, operands, so the count is operands + 3.
    declarations.push_back(Word(op, operands.size() + 3));
    declarations.push_back(result_type.value);
    declarations.push_back(id.value);
    declarations.insert(declarations.end(), operands.begin(), operands.end());
    declaration_cache.emplace(key.ToVector(), id);
    return id;
}

Id Module::TypeVoid() {
    return Declare(spv::Op::OpTypeVoid, {});
}
Id Module::TypeBool() {
    return Declare(spv::Op::OpTypeBool, {});
}
Id Module::TypeInt(u32 width, bool is_signed) {
    // The second literal is the signedness flag, so signed and unsigned ints of one width are
    // different type ids.
    const u32 operands[]{width, is_signed ? 1u : 0u};
    return Declare(spv::Op::OpTypeInt, operands);
}
Id Module::TypeFloat(u32 width) {
    return Declare(spv::Op::OpTypeFloat, {&width, 1});
}
Id Module::TypeVector(Id component_type, u32 count) {
    const u32 operands[]{component_type.value, count};
    return Declare(spv::Op::OpTypeVector, operands);
}
Id Module::TypeMatrix(Id column_type, u32 count) {
    const u32 operands[]{column_type.value, count};
    return Declare(spv::Op::OpTypeMatrix, operands);
}
Id Module::TypeArray(Id element_type, Id length) {
    // The length operand is the id of a constant, not a literal count.
    const u32 operands[]{element_type.value, length.value};
    return Declare(spv::Op::OpTypeArray, operands);
}
Id Module::TypeRuntimeArray(Id element_type) {
    return Declare(spv::Op::OpTypeRuntimeArray, {&element_type.value, 1});
}
Id Module::TypeStruct(std::span<const Id> members) {
    std::vector<u32> operands;
    for (const Id id : members) {
        operands.push_back(id.value);
    }
    return Declare(spv::Op::OpTypeStruct, operands);
}
// Skips the cache, so identically laid out structs get separate ids and can carry different
// decorations.
Id Module::TypeStructUnique(std::span<const Id> members) {
    std::vector<u32> operands;
    for (const Id id : members) {
        operands.push_back(id.value);
    }
    return Declare(spv::Op::OpTypeStruct, operands, false);
}
Id Module::TypePointer(spv::StorageClass storage_class, Id type) {
    const u32 operands[]{static_cast<u32>(storage_class), type.value};
    return Declare(spv::Op::OpTypePointer, operands);
}
// Allocates nothing and bypasses the cache: it only announces an id made elsewhere.
Id Module::TypeForwardPointer(Id pointer_type, spv::StorageClass storage_class) {
    const u32 operands[]{pointer_type.value, static_cast<u32>(storage_class)};
    Emit(declarations, spv::Op::OpTypeForwardPointer, operands);
    return pointer_type;
}
Id Module::TypeFunction(Id return_type, std::span<const Id> parameters) {
    std::vector<u32> operands{return_type.value};
    for (const Id id : parameters) {
        operands.push_back(id.value);
    }
    return Declare(spv::Op::OpTypeFunction, operands);
}
Id Module::TypeImage(Id sampled_type, spv::Dim dim, u32 depth, bool arrayed, bool multisampled,
                     u32 sampled, spv::ImageFormat format) {
    const u32 operands[]{sampled_type.value,      static_cast<u32>(dim),  depth,
                         arrayed ? 1u : 0u,       multisampled ? 1u : 0u, sampled,
                         static_cast<u32>(format)};
    return Declare(spv::Op::OpTypeImage, operands);
}
Id Module::TypeSampler() {
    return Declare(spv::Op::OpTypeSampler, {});
}
Id Module::TypeSampledImage(Id image_type) {
    return Declare(spv::Op::OpTypeSampledImage, {&image_type.value, 1});
}

Id Module::ConstantTrue(Id bool_type) {
    return DeclareWithResultType(spv::Op::OpConstantTrue, bool_type, {});
}
Id Module::ConstantFalse(Id bool_type) {
    return DeclareWithResultType(spv::Op::OpConstantFalse, bool_type, {});
}
Id Module::Constant(Id type, u32 value) {
    return DeclareWithResultType(spv::Op::OpConstant, type, {&value, 1});
}
Id Module::Constant(Id type, f32 value) {
    // Keyed on the bit pattern, so 0.0f and -0.0f are different constants.
    const u32 bits = std::bit_cast<u32>(value);
    return DeclareWithResultType(spv::Op::OpConstant, type, {&bits, 1});
}
Id Module::Constant(Id type, u64 value) {
    // Low word first. For example, 0x0000000100000002 is written as {2, 1}.
    const u32 words[]{static_cast<u32>(value), static_cast<u32>(value >> 32)};
    return DeclareWithResultType(spv::Op::OpConstant, type, words);
}
Id Module::Constant(Id type, f64 value) {
    return Constant(type, std::bit_cast<u64>(value));
}
Id Module::ConstantComposite(Id type, std::span<const Id> constituents) {
    std::vector<u32> operands;
    for (const Id id : constituents) {
        operands.push_back(id.value);
    }
    return DeclareWithResultType(spv::Op::OpConstantComposite, type, operands);
}
Id Module::ConstantNull(Id type) {
    return DeclareWithResultType(spv::Op::OpConstantNull, type, {});
}
Id Module::SpecConstant(Id type, u32 value) {
    // Never deduplicated: each call returns a new id even for an equal type and default, so each
    // can get its own specialization id.
    const Id id = AllocId();
    const u32 operands[]{type.value, id.value, value};
    Emit(declarations, spv::Op::OpSpecConstant, operands);
    return id;
}

Id Module::SpecConstant(Id type, u64 value) {
    const Id id = AllocId();
    // The 64-bit default is split low word first, as in Constant(Id, u64).
    const u32 operands[]{type.value, id.value, static_cast<u32>(value),
                         static_cast<u32>(value >> 32)};
    Emit(declarations, spv::Op::OpSpecConstant, operands);
    return id;
}

// One OpUndef per type, shared by every use.
Id Module::OpUndef(Id type) {
    return DeclareWithResultType(spv::Op::OpUndef, type, {});
}

Id Module::AddGlobalVariable(Id pointer_type, spv::StorageClass storage_class,
                             std::optional<Id> initializer) {
    // Each call declares a new module-scope variable. The id is also remembered in
    // global_variables.
    const Id id = AllocId();
    std::vector<u32> operands{pointer_type.value, id.value, static_cast<u32>(storage_class)};
    if (initializer) {
        operands.push_back(initializer->value);
    }
    Emit(declarations, spv::Op::OpVariable, operands);
    global_variables.push_back(id);
    return id;
}

// ---- Functions ---------------------------------------------------------------------------

std::vector<u32>& Module::Code() {
    ASSERT_MSG(current_function.has_value(), "SPIR-V instruction outside of a function");
    return functions[*current_function].words;
}

Id Module::AddLocalVariable(Id pointer_type, std::optional<Id> initializer) {
    // Locals go into the separate list that Assemble splices in after the first label. Without a
    // label, locals_pos would not be set yet.
    ASSERT_MSG(current_function.has_value(), "Local variable outside of a function");
    Function& function = functions[*current_function];
    ASSERT_MSG(function.has_label, "Local variable before the first block");
    const Id id = AllocId();
    std::vector<u32> operands{pointer_type.value, id.value,
                              static_cast<u32>(spv::StorageClass::Function)};
    if (initializer) {
        operands.push_back(initializer->value);
    }
    Emit(function.locals, spv::Op::OpVariable, operands);
    return id;
}

Id Module::OpFunction(Id result_type, spv::FunctionControlMask control, Id function_type) {
    return OpFunction(AllocId(), result_type, control, function_type);
}

// Only one function can be open. The new Function becomes current until OpFunctionEnd. Taking the
// id as a parameter lets it be allocated before the body is built.
Id Module::OpFunction(Id id, Id result_type, spv::FunctionControlMask control, Id function_type) {
    ASSERT_MSG(!current_function.has_value(), "Nested SPIR-V function");
    functions.emplace_back();
    current_function = functions.size() - 1;
    const u32 operands[]{result_type.value, id.value, static_cast<u32>(control),
                         function_type.value};
    Emit(Code(), spv::Op::OpFunction, operands);
    return id;
}

Id Module::OpFunctionParameter(Id type) {
    const Id id = AllocId();
    const u32 operands[]{type.value, id.value};
    Emit(Code(), spv::Op::OpFunctionParameter, operands);
    return id;
}

// After this, Code asserts until the next OpFunction.
void Module::OpFunctionEnd() {
    Emit(Code(), spv::Op::OpFunctionEnd, {});
    current_function.reset();
}

Id Module::OpLabel() {
    return AddLabel(AllocId());
}

// The first label fixes locals_pos just past its two words, which is where Assemble inserts the
// locals.
Id Module::AddLabel(Id label) {
    std::vector<u32>& code = Code();
    Emit(code, spv::Op::OpLabel, {&label.value, 1});
    Function& function = functions[*current_function];
    if (!function.has_label) {
        function.has_label = true;
        function.locals_pos = code.size();
    }
    return label;
}

void Module::OpBranch(Id target) {
    Emit(Code(), spv::Op::OpBranch, {&target.value, 1});
}

// An empty weights list writes the branch with no weight literals.
void Module::OpBranchConditional(Id condition, Id true_label, Id false_label,
                                 std::initializer_list<u32> weights) {
    std::vector<u32> operands{condition.value, true_label.value, false_label.value};
    operands.insert(operands.end(), weights.begin(), weights.end());
    Emit(Code(), spv::Op::OpBranchConditional, operands);
}

void Module::OpSelectionMerge(Id merge_block, spv::SelectionControlMask control) {
    const u32 operands[]{merge_block.value, static_cast<u32>(control)};
    Emit(Code(), spv::Op::OpSelectionMerge, operands);
}

void Module::OpLoopMerge(Id merge_block, Id continue_target, spv::LoopControlMask control,
                         std::initializer_list<u32> extra) {
    std::vector<u32> operands{merge_block.value, continue_target.value, static_cast<u32>(control)};
    operands.insert(operands.end(), extra.begin(), extra.end());
    Emit(Code(), spv::Op::OpLoopMerge, operands);
}

// Each case is one literal word followed by its target label, so case values are single-word
// literals.
void Module::OpSwitch(Id selector, Id default_label, std::span<const std::pair<u32, Id>> targets) {
    std::vector<u32> operands{selector.value, default_label.value};
    for (const auto& [literal, label] : targets) {
        operands.push_back(literal);
        operands.push_back(label.value);
    }
    Emit(Code(), spv::Op::OpSwitch, operands);
}

void Module::OpReturn() {
    Emit(Code(), spv::Op::OpReturn, {});
}
void Module::OpReturnValue(Id value) {
    Emit(Code(), spv::Op::OpReturnValue, {&value.value, 1});
}
void Module::OpUnreachable() {
    Emit(Code(), spv::Op::OpUnreachable, {});
}
void Module::OpKill() {
    Emit(Code(), spv::Op::OpKill, {});
}
void Module::OpDemoteToHelperInvocation() {
    Emit(Code(), spv::Op::OpDemoteToHelperInvocation, {});
}
void Module::OpTerminateInvocation() {
    Emit(Code(), spv::Op::OpTerminateInvocation, {});
}

// Operands go in (value, parent block) pairs, in the order given.
Id Module::OpPhi(Id result_type, std::span<const std::pair<Id, Id>> operands) {
    Operands list;
    for (const auto& [value, parent] : operands) {
        list.Add(value);
        list.Add(parent);
    }
    return OpResult(spv::Op::OpPhi, result_type, list);
}

// Writes the phi with a zero placeholder in each value slot and the real predecessor block ids.
// The recorded offset is an index into the function's words, so it stays valid when the vector
// grows. Two predecessors give a word count of 3 + 2 * 2 = 7.
Id Module::DeferredOpPhi(Id result_type, std::span<const Id> blocks) {
    std::vector<u32>& code = Code();
    const Id id = AllocId();
    code.push_back(Word(spv::Op::OpPhi, 3 + blocks.size() * 2));
    code.push_back(result_type.value);
    code.push_back(id.value);
    const size_t offset = code.size();
    for (const Id block : blocks) {
        code.push_back(0);
        code.push_back(block.value);
    }
    deferred_phis.push_back(DeferredPhi{
        .function = *current_function,
        .operand_offset = offset,
        .blocks{blocks.begin(), blocks.end()},
    });
    return id;
}

// The callback gets each slot's index and block, and returns both the value and the parent, so the
// parent can be replaced too. deferred_phis is not cleared, so a second call patches every
// recorded phi again.
void Module::PatchDeferredPhi(const std::function<std::pair<Id, Id>(size_t, Id)>& func) {
    for (const DeferredPhi& phi : deferred_phis) {
        std::vector<u32>& code = functions[phi.function].words;
        for (size_t i = 0; i < phi.blocks.size(); ++i) {
            const auto [value, parent] = func(i, phi.blocks[i]);
            if (!value || !parent) {
                throw NullIdOperand("SPIR-V phi operand refers to the null id");
            }
            code[phi.operand_offset + i * 2] = value.value;
            code[phi.operand_offset + i * 2 + 1] = parent.value;
        }
    }
}

// Layout: opcode word, result type, new result id, then the operand words already gathered in
// operands.
Id Module::OpResult(spv::Op op, Id result_type, const Operands& operands) {
    if (!result_type) {
        throw NullIdOperand("SPIR-V instruction result type is the null id");
    }
    std::vector<u32>& code = Code();
    const Id id = AllocId();
    code.push_back(Word(op, operands.words.size() + 3));
    code.push_back(result_type.value);
    code.push_back(id.value);
    code.insert(code.end(), operands.words.begin(), operands.words.end());
    return id;
}

void Module::OpNoResult(spv::Op op, const Operands& operands) {
    // Writes the opcode word and operands only; no result id is allocated.
    Emit(Code(), op, std::span<const u32>(operands.words.data(), operands.words.size()));
}

Id Module::OpDebugPrintf(Id format_string, std::span<const Id> values) {
    // 0x00010600 is version 1.6. Below it, non-semantic instruction sets need this extension to be
    // declared.
    if (version < 0x00010600) {
        AddExtension("SPV_KHR_non_semantic_info");
    }
    const Id set = DebugPrintfSet();
    // Instruction 1 of the debug-printf set. The format string and values become the OpExtInst
    // operands, and the result has void type.
    return OpExtInst(TypeVoid(), set, 1u /* DebugPrintf */, format_string, values);
}

} // namespace Shader::Backend::SPIRV
