/*
 * Checks the SPIR-V Module builder by assembling small modules and reading back the words: the
 * header, deduplicated types, constants and sets, section order, padded strings, single names and
 * decorations, hoisted locals, deferred phis, imports and refusal of undefined ids. Parse splits
 * the assembled words into instructions, and Count and Rank read that list. ExpectValid and
 * ExpectRoundTrip run the validator and a disassemble-then-assemble cycle. CompleteAndValidate
 * adds what a bare module lacks before validating, while the ComputeKernel rig supplies a compute
 * function with an index, a store and Finish for tests that need real code.
 */
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/spirv_module.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/compute_kernel.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/spirv_tools_check.h"

namespace {

using Kv8Test::ComputeKernel;
using Shader::Backend::SPIRV::Id;
using Shader::Backend::SPIRV::Module;

// One instruction as read back: its opcode and every word after the first.
struct Instruction {
    spv::Op op;
    std::vector<u32> operands;
};

// Skips the five header words. Each instruction's first word has the word count in its high 16
// bits and the opcode in its low 16, and the count includes that word, so the operands are words
// pos+1 up to pos+count.
std::vector<Instruction> Parse(const std::vector<u32>& words) {
    std::vector<Instruction> result;
    size_t pos = 5;
    while (pos < words.size()) {
        const u32 count = words[pos] >> 16;
        // A zero count would never advance, so it fails the test and ends the walk.
        EXPECT_GT(count, 0u);
        if (count == 0) {
            break;
        }
        result.push_back({static_cast<spv::Op>(words[pos] & 0xFFFF),
                          std::vector<u32>(words.begin() + pos + 1, words.begin() + pos + count)});
        pos += count;
    }
    // Landing anywhere but the end means the last count ran past the words.
    EXPECT_EQ(pos, words.size());
    return result;
}

size_t Count(const std::vector<Instruction>& insts, spv::Op op) {
    return static_cast<size_t>(std::count_if(insts.begin(), insts.end(),
                                             [op](const Instruction& i) { return i.op == op; }));
}

// Section rank of an instruction in the logical layout.
int Rank(spv::Op op) {
    switch (op) {
    case spv::Op::OpCapability:
        return 0;
    case spv::Op::OpExtension:
        return 1;
    case spv::Op::OpExtInstImport:
        return 2;
    case spv::Op::OpMemoryModel:
        return 3;
    case spv::Op::OpEntryPoint:
        return 4;
    case spv::Op::OpExecutionMode:
    case spv::Op::OpExecutionModeId:
        return 5;
    case spv::Op::OpString:
    case spv::Op::OpSource:
        return 6;
    case spv::Op::OpName:
    case spv::Op::OpMemberName:
        return 7;
    case spv::Op::OpDecorate:
    case spv::Op::OpMemberDecorate:
    case spv::Op::OpDecorateId:
        return 8;
    case spv::Op::OpFunction:
        return 10;
    default:
        return -1; // types, constants, globals, or function bodies
    }
}

// ValidateSpirv returns an error text only on failure. The streamed message, with the disassembly,
// is built only when the expectation fails, so error is dereferenced only then.
void ExpectValid(const std::vector<u32>& words) {
    const auto error = Kv8Test::ValidateSpirv(words);
    EXPECT_FALSE(error.has_value()) << *error << "\n" << Kv8Test::DisassembleSpirv(words);
}

void ExpectRoundTrip(const std::vector<u32>& words) {
    const std::string text = Kv8Test::DisassembleSpirv(words);
    ASSERT_FALSE(text.empty());
    std::string error;
    const std::vector<u32> again = Kv8Test::AssembleSpirv(text, &error);
    ASSERT_FALSE(again.empty()) << error << "\n" << text;
    // Equal length shows the text kept every instruction.
    ASSERT_EQ(again.size(), words.size()) << text;
    // The assembler writes its own version and generator words; magic and bound must agree.
    EXPECT_EQ(again[0], words[0]);
    EXPECT_EQ(again[3], words[3]);
    // Everything after the header must match word for word.
    EXPECT_TRUE(std::equal(words.begin() + 5, words.end(), again.begin() + 5)) << text;
}

// Makes a fragment module complete (capability, memory model, an empty compute entry point that
// lists every global) and checks it with the validator.
void CompleteAndValidate(Module& m) {
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_t = m.TypeVoid();
    const Id fn = m.OpFunction(void_t, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_t));
    m.OpLabel();
    m.OpReturn();
    m.OpFunctionEnd();
    // GlobalVariables puts every global into the entry point's interface, and LocalSize 1 1 1
    // gives the compute entry point its size.
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, fn, "main", m.GlobalVariables());
    m.AddExecutionMode(fn, spv::ExecutionMode::LocalSize, {1, 1, 1});
    const std::vector<u32> words = m.Assemble();
    ExpectValid(words);
    ExpectRoundTrip(words);
}

TEST(SpirvModule, ValidatorRejectsABrokenModule) {
    // Self-check of the rig: a module without a memory model must not validate.
    Module m;
    m.AddCapability(spv::Capability::Shader);
    EXPECT_TRUE(Kv8Test::ValidateSpirv(m.Assemble()).has_value());
}

TEST(SpirvModule, HeaderCarriesVersionAndBound) {
    // The constructor argument becomes the version word.
    Module m{0x00010500};
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id a = m.TypeVoid();
    const Id b = m.TypeBool();
    const std::vector<u32> words = m.Assemble();
    ASSERT_GE(words.size(), 5u);
    // The header is the magic number, the version, generator 0, a bound one past the largest id
    // handed out, and schema 0.
    EXPECT_EQ(words[0], 0x07230203u);
    EXPECT_EQ(words[1], 0x00010500u);
    EXPECT_EQ(words[2], 0u);
    EXPECT_EQ(words[3], std::max(a.value, b.value) + 1);
    EXPECT_EQ(words[4], 0u);
    CompleteAndValidate(m);
}

TEST(SpirvModule, TypesAndConstantsAreDeduplicated) {
    Module m;
    // Int64 is added so that the 64-bit type below validates.
    m.AddCapability(spv::Capability::Int64);
    const Id u32_a = m.TypeInt(32, false);
    // TypeUInt(32) is the same type as TypeInt(32, false), so both calls return one id.
    const Id u32_b = m.TypeUInt(32);
    const Id s32 = m.TypeInt(32, true);
    EXPECT_EQ(u32_a, u32_b);
    EXPECT_NE(u32_a, s32);
    const Id f32 = m.TypeFloat(32);
    EXPECT_EQ(m.TypeVector(f32, 4), m.TypeVector(f32, 4));
    EXPECT_NE(m.TypeVector(f32, 4), m.TypeVector(f32, 3));
    EXPECT_EQ(m.TypePointer(spv::StorageClass::Input, f32),
              m.TypePointer(spv::StorageClass::Input, f32));
    EXPECT_NE(m.TypePointer(spv::StorageClass::Input, f32),
              m.TypePointer(spv::StorageClass::Output, f32));
    EXPECT_EQ(m.TypeStruct(f32, u32_a), m.TypeStruct(f32, u32_a));
    // TypeStructUnique makes a new struct on each call, even when the members are equal.
    EXPECT_NE(m.TypeStructUnique(std::vector<Id>{f32}), m.TypeStructUnique(std::vector<Id>{f32}));
    EXPECT_EQ(m.TypeFunction(m.TypeVoid()), m.TypeFunction(m.TypeVoid()));

    // Same value of different types, and bit-different floats, stay apart.
    EXPECT_EQ(m.Constant(u32_a, 5u), m.Constant(u32_a, 5u));
    EXPECT_NE(m.Constant(u32_a, 5u), m.Constant(s32, 5u));
    // 0.0 and -0.0 compare equal as floats but differ in bits, so they get separate ids.
    EXPECT_NE(m.Constant(f32, 0.0f), m.Constant(f32, -0.0f));
    EXPECT_EQ(m.Constant(f32, 1.5f), m.Constant(f32, 1.5f));
    const Id u64_t = m.TypeInt(64, false);
    EXPECT_EQ(m.Constant(u64_t, u64{1} << 40), m.Constant(u64_t, u64{1} << 40));
    EXPECT_NE(m.Constant(u64_t, u64{1} << 40), m.Constant(u64_t, u64{1}));
    const Id v2 = m.TypeVector(u32_a, 2);
    EXPECT_EQ(m.ConstantComposite(v2, m.Constant(u32_a, 1u), m.Constant(u32_a, 2u)),
              m.ConstantComposite(v2, m.Constant(u32_a, 1u), m.Constant(u32_a, 2u)));
    EXPECT_EQ(m.ConstantTrue(m.TypeBool()), m.ConstantTrue(m.TypeBool()));
    EXPECT_NE(m.ConstantTrue(m.TypeBool()), m.ConstantFalse(m.TypeBool()));
    EXPECT_EQ(m.OpUndef(u32_a), m.OpUndef(u32_a));

    const auto insts = Parse(m.Assemble());
    // There are three integer types (unsigned 32, signed 32 and unsigned 64) and three structs
    // (the shared (f32, u32) one and the two unique ones).
    EXPECT_EQ(Count(insts, spv::Op::OpTypeInt), 3u);
    EXPECT_EQ(Count(insts, spv::Op::OpTypeFloat), 1u);
    EXPECT_EQ(Count(insts, spv::Op::OpTypeStruct), 3u);
    CompleteAndValidate(m);
}

TEST(SpirvModule, ReportsWhetherADeclarationIsNew) {
    Module m;
    const Id u32_t = m.TypeInt(32, false);
    // LastDeclarationWasNew tells whether the latest type or constant call made a new instruction
    // or returned an existing one.
    EXPECT_TRUE(m.LastDeclarationWasNew());
    const Id array = m.TypeRuntimeArray(u32_t);
    EXPECT_TRUE(m.LastDeclarationWasNew());
    // A decoration in between does not change the answer for the repeated runtime array.
    m.Decorate(array, spv::Decoration::ArrayStride, {4});
    EXPECT_EQ(m.TypeRuntimeArray(u32_t), array);
    EXPECT_FALSE(m.LastDeclarationWasNew());
    (void)m.Constant(u32_t, 3u);
    EXPECT_TRUE(m.LastDeclarationWasNew());
    (void)m.Constant(u32_t, 3u);
    EXPECT_FALSE(m.LastDeclarationWasNew());
    CompleteAndValidate(m);
}

TEST(SpirvModule, SixtyFourBitConstantsStoreLowWordFirst) {
    Module m;
    m.AddCapability(spv::Capability::Int64);
    m.AddCapability(spv::Capability::Float64);
    const Id u64_t = m.TypeInt(64, false);
    const Id f64 = m.TypeFloat(64);
    const Id c = m.Constant(u64_t, u64{0x1122334455667788});
    const Id d = m.Constant(f64, 1.0);
    const auto insts = Parse(m.Assemble());
    bool found_c = false, found_d = false;
    for (const auto& inst : insts) {
        // operands[0] is the result type and operands[1] the result id, so the value starts at
        // operands[2].
        if (inst.op == spv::Op::OpConstant && inst.operands[1] == c.value) {
            // The low word comes first: 0x55667788, then 0x11223344.
            EXPECT_EQ(inst.operands[2], 0x55667788u);
            EXPECT_EQ(inst.operands[3], 0x11223344u);
            found_c = true;
        }
        if (inst.op == spv::Op::OpConstant && inst.operands[1] == d.value) {
            // 1.0 as a double is 0x3FF0000000000000, so the low word is 0 and the high word is
            // 0x3FF00000.
            EXPECT_EQ(inst.operands[2], 0u);
            EXPECT_EQ(inst.operands[3], 0x3FF00000u);
            found_d = true;
        }
    }
    EXPECT_TRUE(found_c && found_d);
    CompleteAndValidate(m);
}

TEST(SpirvModule, CapabilitiesExtensionsAndImportsAreOrderedSets) {
    Module m;
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::Int64);
    // Repeats are dropped and first-call order is kept, so the capabilities come out as Shader,
    // Int64, Int16.
    m.AddCapability(spv::Capability::Shader);
    m.AddCapability(spv::Capability::Int16);
    m.AddExtension("SPV_KHR_shader_clock");
    m.AddExtension("SPV_KHR_physical_storage_buffer");
    m.AddExtension("SPV_KHR_shader_clock");
    const auto before = Parse(m.Assemble());
    // No OpExtInstImport exists until a set is asked for.
    EXPECT_EQ(Count(before, spv::Op::OpExtInstImport), 0u);
    const Id glsl_a = m.GLSL450Set();
    const Id amd = m.AMDTrinaryMinMaxSet();
    const Id glsl_b = m.GLSL450Set();
    EXPECT_EQ(glsl_a, glsl_b);
    EXPECT_NE(glsl_a, amd);
    const auto insts = Parse(m.Assemble());
    std::vector<u32> caps;
    std::vector<std::string> exts;
    std::vector<std::string> imports;
    for (const auto& inst : insts) {
        if (inst.op == spv::Op::OpCapability) {
            caps.push_back(inst.operands[0]);
        } else if (inst.op == spv::Op::OpExtension) {
            // An extension's name starts at operand 0, and the literal string's terminating zero
            // lets it be read as a C string.
            exts.emplace_back(reinterpret_cast<const char*>(inst.operands.data()));
        } else if (inst.op == spv::Op::OpExtInstImport) {
            // An import's name follows its result id, so it starts at operand 1.
            imports.emplace_back(reinterpret_cast<const char*>(inst.operands.data() + 1));
        }
    }
    EXPECT_EQ(caps, (std::vector<u32>{static_cast<u32>(spv::Capability::Shader),
                                      static_cast<u32>(spv::Capability::Int64),
                                      static_cast<u32>(spv::Capability::Int16)}));
    EXPECT_EQ(exts, (std::vector<std::string>{"SPV_KHR_shader_clock",
                                              "SPV_KHR_physical_storage_buffer"}));
    EXPECT_EQ(imports, (std::vector<std::string>{"GLSL.std.450", "SPV_AMD_shader_trinary_minmax"}));
    EXPECT_TRUE(m.HasCapability(spv::Capability::Int64));
    EXPECT_FALSE(m.HasCapability(spv::Capability::Float64));
    CompleteAndValidate(m);
}

TEST(SpirvModule, LiteralStringsArePaddedAndTerminated) {
    for (size_t len = 0; len <= 9; ++len) {
        std::vector<u32> words;
        const std::string text(len, 'a');
        Shader::Backend::SPIRV::AppendLiteralString(words, text);
        // A string of len bytes plus its terminator takes len / 4 + 1 words: 3 bytes fit in one
        // word, 4 need two, and 9 need three.
        EXPECT_EQ(words.size(), len / 4 + 1) << len;
        const char* bytes = reinterpret_cast<const char*>(words.data());
        EXPECT_EQ(std::string(bytes), text);
        // Every padding byte after the text is zero.
        for (size_t i = len; i < words.size() * 4; ++i) {
            EXPECT_EQ(bytes[i], '\0');
        }
    }
}

// Calls in an order unlike the layout still assemble in layout order, validate and round-trip.
TEST(SpirvModule, SectionsFollowTheLogicalLayoutWhateverTheCallOrder) {
    Module m;
    const Id void_t = m.TypeVoid();
    // The function comes first, then a type, a global and a body instruction. Names, decorations,
    // the entry point, a string, the memory model and the capability are added last.
    const Id fn = m.OpFunction(void_t, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_t));
    m.OpLabel();
    const Id f32 = m.TypeFloat(32);
    const Id out_var = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Output, f32),
                                           spv::StorageClass::Output);
    m.OpStore(out_var, m.GLSL(f32, GLSLstd450Sqrt, m.Constant(f32, 4.0f)));
    m.OpReturn();
    m.OpFunctionEnd();
    m.Decorate(out_var, spv::Decoration::Location, {0});
    m.Name(out_var, "result");
    m.Name(fn, "main");
    m.AddEntryPoint(spv::ExecutionModel::Fragment, fn, "main", std::vector<Id>{out_var});
    m.AddExecutionMode(fn, spv::ExecutionMode::OriginUpperLeft);
    m.String("0x1234");
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    m.AddCapability(spv::Capability::Shader);
    const std::vector<u32> words = m.Assemble();
    ExpectValid(words);
    ExpectRoundTrip(words);

    int last_rank = 0;
    bool in_functions = false;
    for (const auto& inst : Parse(words)) {
        const int rank = Rank(inst.op);
        if (inst.op == spv::Op::OpFunction) {
            in_functions = true;
        }
        // After the first OpFunction, only function-body instructions and further functions may
        // follow.
        if (in_functions) {
            EXPECT_TRUE(rank == -1 || rank == 10) << static_cast<u32>(inst.op);
            continue;
        }
        // Unranked instructions before the first function are types, constants and globals, which
        // sit between decorations (8) and functions (10), so they count as 9.
        const int effective = rank == -1 ? 9 : rank;
        EXPECT_GE(effective, last_rank) << static_cast<u32>(inst.op);
        last_rank = effective;
    }
}

TEST(SpirvModule, NamesAndDecorationsAreKeptOnce) {
    Module m;
    const Id f32 = m.TypeFloat(32);
    m.Name(f32, "f32_id");
    // A second name for the same id adds no OpName, and the repeated decorations and member names
    // are likewise kept once.
    m.Name(f32, "other");
    const Id s = m.TypeStructUnique(std::vector<Id>{f32});
    m.Decorate(s, spv::Decoration::Block);
    m.Decorate(s, spv::Decoration::Block);
    m.MemberDecorate(s, 0, spv::Decoration::Offset, {0});
    m.MemberDecorate(s, 0, spv::Decoration::Offset, {0});
    m.MemberName(s, 0, "data");
    m.MemberName(s, 0, "data");
    const auto insts = Parse(m.Assemble());
    EXPECT_EQ(Count(insts, spv::Op::OpMemberName), 1u);
    EXPECT_EQ(Count(insts, spv::Op::OpName), 1u);
    EXPECT_EQ(Count(insts, spv::Op::OpDecorate), 1u);
    EXPECT_EQ(Count(insts, spv::Op::OpMemberDecorate), 1u);
    // Give the block a use so that its decorations are meaningful to the validator.
    const Id var = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::StorageBuffer, s),
                                       spv::StorageClass::StorageBuffer);
    m.Decorate(var, spv::Decoration::DescriptorSet, {0});
    m.Decorate(var, spv::Decoration::Binding, {0});
    CompleteAndValidate(m);
}

TEST(SpirvModule, AmdTrinaryMinMaxIsImportedOnFirstUse) {
    ComputeKernel k{1};
    Module& m = k.m;
    // The rig's module starts without any import.
    EXPECT_EQ(Count(Parse(m.Assemble()), spv::Op::OpExtInstImport), 0u);
    m.AddExtension("SPV_AMD_shader_trinary_minmax");
    const Id a = m.TrinaryMinMax(k.u32_t, 4 /* UMin3AMD */, k.index, k.U32(5), k.U32(9));
    const Id b = m.TrinaryMinMax(k.u32_t, 7 /* UMax3AMD */, k.index, a, k.U32(1));
    k.Store(0, k.index, b);
    const std::vector<u32> words = k.Finish();
    ExpectValid(words);
    ExpectRoundTrip(words);
    // Two calls produce only one import.
    EXPECT_EQ(Count(Parse(words), spv::Op::OpExtInstImport), 1u);
}

TEST(SpirvModule, LocalVariablesAreHoistedIntoTheEntryBlock) {
    ComputeKernel k{1};
    // A fresh label opens a second block, reached by a branch from the entry block.
    const Id next = k.m.AllocId();
    k.m.OpBranch(next);
    k.m.AddLabel(next);
    // Declared in the second block: must land right after the first label.
    const Id var =
        k.m.AddLocalVariable(k.m.TypePointer(spv::StorageClass::Function, k.u32_t), k.U32(7));
    const Id value = k.m.OpLoad(k.u32_t, var);
    k.Store(0, k.index, value);
    const std::vector<u32> words = k.Finish();
    ExpectValid(words);
    ExpectRoundTrip(words);
    const auto insts = Parse(words);
    for (size_t i = 0; i < insts.size(); ++i) {
        // operands[0] is the pointer type and operands[1] the result id.
        if (insts[i].op == spv::Op::OpVariable && insts[i].operands[1] == var.value) {
            ASSERT_GT(i, 0u);
            // The variable sits right after the entry label even though it was requested in the
            // second block.
            EXPECT_EQ(insts[i - 1].op, spv::Op::OpLabel);
            EXPECT_EQ(insts[i - 1].operands[0], k.entry_label.value);
        }
    }
}

TEST(SpirvModule, DeferredPhisArePatchedInCreationOrder) {
    ComputeKernel k{1};
    Module& m = k.m;
    const Id then_label = m.AllocId();
    const Id merge1 = m.AllocId();
    const Id merge2 = m.AllocId();
    const Id cond = m.OpULessThan(k.bool_t, k.index, k.U32(8));
    m.OpSelectionMerge(merge1, spv::SelectionControlMask::MaskNone);
    m.OpBranchConditional(cond, then_label, merge1);
    m.AddLabel(then_label);
    const Id doubled = m.OpIMul(k.u32_t, k.index, k.U32(2));
    m.OpBranch(merge1);
    m.AddLabel(merge1);
    const std::vector<Id> preds1{k.entry_label, then_label};
    // The phi is created with its predecessors only; PatchDeferredPhi fills in its values later.
    const Id phi1 = m.DeferredOpPhi(k.u32_t, preds1);
    m.OpBranch(merge2);
    m.AddLabel(merge2);
    const std::vector<Id> preds2{merge1};
    const Id phi2 = m.DeferredOpPhi(k.u32_t, preds2);
    k.Store(0, k.index, m.OpIAdd(k.u32_t, phi1, phi2));
    EXPECT_EQ(m.NumDeferredPhis(), 2u);

    std::vector<std::pair<size_t, u32>> calls;
    // The callback runs once per operand, phi by phi in creation order. It receives the operand
    // index and the predecessor label, and returns the value and label to use.
    m.PatchDeferredPhi([&](size_t operand, Id label) -> std::pair<Id, Id> {
        calls.emplace_back(operand, label.value);
        if (label == k.entry_label) {
            // phi1 takes 100 from entry and doubled from then_label, and phi2 takes phi1 from
            // merge1.
            return {k.U32(100), k.entry_label};
        }
        if (label == then_label) {
            return {doubled, then_label};
        }
        return {phi1, merge1};
    });
    const std::vector<std::pair<size_t, u32>> expected{
        {0, k.entry_label.value}, {1, then_label.value}, {0, merge1.value}};
    EXPECT_EQ(calls, expected);
    const std::vector<u32> words = k.Finish();
    ExpectValid(words);
    ExpectRoundTrip(words);
}

TEST(SpirvModule, ExtendedSetsValidateWhenUsed) {
    ComputeKernel k{1};
    Module& m = k.m;
    const Id f = m.OpConvertUToF(k.f32_t, k.index);
    const Id r = m.GLSL(k.f32_t, GLSLstd450FMax, f, k.F32(1.0f));
    const Id fmt = m.String("value %f");
    m.OpDebugPrintf(fmt, std::vector<Id>{r});
    k.Store(0, k.index, m.OpConvertFToU(k.u32_t, r));
    const std::vector<u32> words = k.Finish();
    ExpectValid(words);
    ExpectRoundTrip(words);
    const auto insts = Parse(words);
    EXPECT_EQ(Count(insts, spv::Op::OpExtInstImport), 2u);
    EXPECT_EQ(Count(insts, spv::Op::OpExtension), 0u); // non-semantic info is core in 1.6
}

TEST(SpirvModule, DebugPrintfBelowOneSixAddsTheNonSemanticExtension) {
    // The third argument sets the module version to 1.5.
    ComputeKernel k{1, 64, 0x00010500};
    k.m.OpDebugPrintf(k.m.String("x"), {});
    const std::vector<u32> words = k.Finish();
    const auto insts = Parse(words);
    // Below version 1.6, the non-semantic extension is declared, which gives exactly one
    // OpExtension.
    EXPECT_EQ(Count(insts, spv::Op::OpExtension), 1u);
    EXPECT_EQ(words[1], 0x00010500u);
    ExpectValid(words);
}

TEST(SpirvModule, ForwardDeclaredFunctionsValidate) {
    ComputeKernel k{1};
    Module& m = k.m;
    const Id fn_type = m.TypeFunction(k.u32_t, k.u32_t);
    // The callee's id is reserved before its definition so that main can call it first.
    const Id square = m.AllocId();
    const Id result = m.OpFunctionCall(k.u32_t, square, k.index);
    k.Store(0, k.index, result);
    // Main is closed by hand because the callee follows it. The entry point and LocalSize are then
    // added directly, and the module is assembled without Finish.
    m.OpReturn();
    m.OpFunctionEnd();
    // This overload defines the function under the id reserved earlier.
    m.OpFunction(square, k.u32_t, spv::FunctionControlMask::MaskNone, fn_type);
    const Id param = m.OpFunctionParameter(k.u32_t);
    m.OpLabel();
    m.OpReturnValue(m.OpIMul(k.u32_t, param, param));
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, k.main_fn, "main", k.interfaces);
    m.AddExecutionMode(k.main_fn, spv::ExecutionMode::LocalSize, {64, 1, 1});
    const std::vector<u32> words = m.Assemble();
    ExpectValid(words);
    ExpectRoundTrip(words);
}

} // namespace

TEST(SpirvModule, AnInstructionReferringToTheNullIdIsRefused) {
    using Shader::Backend::SPIRV::NullIdOperand;
    ComputeKernel k{1};
    Module& m = k.m;
    const Id pointer = m.TypePointer(spv::StorageClass::Output, k.u32_t);
    // An operand, an operand list, a result type and a phi operand that were never defined.
    EXPECT_THROW((void)m.OpAccessChain(pointer, Id{}, k.U32(0)), NullIdOperand);
    EXPECT_THROW(m.OpStore(Id{}, k.index), NullIdOperand);
    const std::vector<Id> members{k.index, Id{}};
    EXPECT_THROW((void)m.OpCompositeConstruct(m.TypeVector(k.u32_t, 2), members), NullIdOperand);
    EXPECT_THROW((void)m.OpIAdd(Id{}, k.index, k.index), NullIdOperand);
    // A merge block gives the phi a predecessor, the entry label.
    const Id merge = m.AllocId();
    m.OpBranch(merge);
    m.AddLabel(merge);
    const std::vector<Id> preds{k.entry_label};
    (void)m.DeferredOpPhi(k.u32_t, preds);
    // Returning a null value from the patch callback is refused as well.
    EXPECT_THROW(m.PatchDeferredPhi([&](size_t, Id label) {
        return std::pair{Id{}, label};
    }),
                 NullIdOperand);
}
