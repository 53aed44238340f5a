// Flow control, scalar memory, interpolation and the fetch-shader call.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../fake_guest_memory.h"
#include "translate_rig.h"

using namespace Kv8Test;
using Shader::HwStage;
using Shader::SwStage;
using Shader::IR::Attribute;
namespace IR = Shader::IR;

namespace {

// Copies the words into a byte vector in host byte order, four bytes per word, so n words give 4n
// bytes; this is the form in which guest memory is handed to the evaluator.
std::vector<u8> WordBytes(const std::vector<u32>& words) {
    std::vector<u8> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// Of the sendmsg, barrier, waitcnt and setprio steps, the test expects exactly three events,
// EmitVertex, EmitPrimitive and Barrier, in that order, so the remaining instructions must leave
// no event.
TEST(FlowControl, ProgramCounterMessagesAndBarrier) {
    REQUIRE_LLVM_MC();
    // S_GETPC_B64 at byte 0x40 gives the address of the instruction after it.
    std::string source;
    for (int i = 0; i < 16; ++i) {
        source += "s_nop 0\n";
    }
    source += "s_getpc_b64 s[4:5]\n";
    source += "s_sendmsg 0x22\n";
    source += "s_sendmsg 0x12\n";
    source += "s_sendmsg 0x3\n";
    source += "s_barrier\n";
    source += "s_waitcnt 0\n";
    source += "s_setprio 2\n";
    TranslatedShader shader{SwStage::Geometry, HwStage::Geometry};
    // Stderr is captured because S_SETPRIO only logs a message containing "S_SETPRIO instruction!"
    // and translation still succeeds.
    testing::internal::CaptureStderr();
    shader.Translate(AssembleProgram(source));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("S_SETPRIO instruction!"), std::string::npos) << log;
    ASSERT_FALSE(shader.info.translation_failed);
    EvalInputs in;
    // The high word is preset to a nonzero value so that the check that s5 is 0 proves the
    // instruction writes the whole pair.
    in.sgpr[5] = 0xFFFF;
    const EvalResult r = shader.Run(in);
    ASSERT_TRUE(r.Ok()) << r.error;
    // Sixteen 4-byte nops put s_getpc_b64 at 0x40, and since it is itself 4 bytes, the next
    // instruction is at 0x44.
    EXPECT_EQ(r.sgpr[4], 0x44u);
    EXPECT_EQ(r.sgpr[5], 0u);
    std::vector<IR::Opcode> events;
    for (const EvalEvent& e : r.events) {
        events.push_back(e.op);
    }
    EXPECT_EQ(events, (std::vector<IR::Opcode>{IR::Opcode::EmitVertex, IR::Opcode::EmitPrimitive,
                                               IR::Opcode::Barrier}));
}

// EXPECT_DEATH runs the statement in a child process, so the shader is built inside the lambda and
// the whole translation happens there; the unsupported message must end in the unreachable-code
// abort rather than set translation_failed.
TEST(FlowControlDeathTest, UnsupportedMessagesStop) {
    REQUIRE_LLVM_MC();
    const auto code = AssembleProgram("s_sendmsg 0x32");
    const auto translate = [&] {
        TranslatedShader shader{SwStage::Geometry, HwStage::Geometry};
        shader.Translate(code);
    };
    EXPECT_DEATH(translate(), "Unreachable code!");
}

// Constant memory at this guest address: word i holds 0x1000 + i.
constexpr u64 kConstBase = 0x10000;

// Maps 512 words at kConstBase and exposes them twice: as a 64-bit address in s[2:3], split into
// its low and high halves, and as a buffer descriptor in s[8:11].
EvalInputs ConstInputs() {
    EvalInputs in;
    std::vector<u32> words(512);
    for (u32 i = 0; i < words.size(); ++i) {
        words[i] = 0x1000 + i;
    }
    in.memory.push_back({kConstBase, WordBytes(words)});
    in.sgpr[2] = static_cast<u32>(kConstBase);
    in.sgpr[3] = static_cast<u32>(kConstBase >> 32);
    // A buffer descriptor over the same memory in s[8:11].
    in.sgpr[8] = static_cast<u32>(kConstBase);
    in.sgpr[9] = 0;
    // 512 words times 4 is 2048 bytes, covering the whole constant block so that every load in
    // LoadOffsets stays in range.
    in.sgpr[10] = 512 * 4;
    // The low 12 bits hold four 3-bit selectors packed like Selectors() below, followed by two
    // further fields at bits 12 and 15.
    in.sgpr[11] = (4u << 0) | (5u << 3) | (6u << 6) | (7u << 9) | (4u << 12) | (4u << 15);
    return in;
}

TEST(ScalarMemory, LoadOffsets) {
    REQUIRE_LLVM_MC();
    struct Case {
        const char* name;
        std::vector<u32> code;
        std::vector<std::pair<u32, u32>> regs;
    };
    // AssembleRows returns an empty vector when llvm-mc rejects a line, which the size check turns
    // into a clean failure instead of an out-of-range index.
    const auto rows = AssembleRows({
        "s_load_dwordx4 s[4:7], s[2:3], 0x3",
        "s_load_dwordx4 s[4:7], s[2:3], s12",
        "s_buffer_load_dwordx2 s[4:5], s[8:11], 0x28",
        "s_load_dword s4, s[2:3], 0xff",
    });
    ASSERT_EQ(rows.size(), 4u);
    // SMRD with the offset byte 255 and no immediate flag: a literal dword offset of 40 follows.
    const u32 literal_form = 0xC0000000u | (9u << 22) | (4u << 15) | (4u << 9) | 0xFFu;
    // Worked offsets: immediate 0x3 is dword 3, giving 0x1003; 0x28 is dword 40, giving 0x1028;
    // 0xff is dword 255, giving 0x10FF.
    const std::vector<Case> cases = {
        {"immediate dwords", rows[0], {{4, 0x1003}, {5, 0x1004}, {6, 0x1005}, {7, 0x1006}}},
        // A register offset counts bytes: 16 bytes are dword 4.
        {"register bytes", rows[1], {{4, 0x1004}, {5, 0x1005}, {6, 0x1006}, {7, 0x1007}}},
        {"buffer immediate", rows[2], {{4, 0x1028}, {5, 0x1029}}},
        {"immediate 255", rows[3], {{4, 0x10FF}}},
        {"buffer literal", {literal_form, 40, kEndPgm}, {{4, 0x1028}, {5, 0x1029}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TranslatedShader shader;
        shader.Translate(c.code);
        ASSERT_FALSE(shader.info.translation_failed);
        EvalInputs in = ConstInputs();
        // Only the register-offset case reads s12, but setting it for every case keeps the inputs
        // identical across rows.
        in.sgpr[12] = 16;
        const EvalResult r = shader.Run(in);
        ASSERT_TRUE(r.Ok()) << r.error;
        // The farthest read is dword 255, at byte 1020, well inside the 2048 bytes of the block,
        // so no access may be counted as out of range.
        EXPECT_EQ(r.out_of_range, 0u);
        for (const auto& [reg, value] : c.regs) {
            EXPECT_EQ(r.sgpr[reg], value) << "s" << reg;
        }
    }
}

TEST(ScalarMemory, Clock) {
    REQUIRE_LLVM_MC();
    TranslatedShader shader;
    shader.Translate(AssembleProgram("s_memtime s[4:5]"));
    EvalInputs in;
    // The 64-bit counter is split across the pair: the low half 5 goes to s4 and the high half 1
    // goes to s5.
    in.memtime = 0x0000000100000005ull;
    const EvalResult r = shader.Run(in);
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.sgpr[4], 5u);
    EXPECT_EQ(r.sgpr[5], 1u);
}

// ---- interpolation ------------------------------------------------------------------------

struct InterpRun {
    EvalResult result;
    Shader::Info info;
};

// Stores the float's bit pattern keyed by attribute, component and vertex; the vertex defaults to
// 0, which is the value a flat or host-interpolated read returns here.
void SetAttr(EvalInputs& in, Attribute attr, u32 comp, f32 value, u32 vertex = 0) {
    in.attributes[{attr, comp, vertex}] = Bits(value);
}

class Interpolation : public ::testing::Test {
protected:
    // GTEST_SKIP in SetUp stops the test body from running, so each fixture test needs no
    // REQUIRE_LLVM_MC of its own.
    void SetUp() override {
        if (!HaveLlvmMc()) {
            GTEST_SKIP() << "llvm-mc-14 not installed";
        }
        // Attribute 0: vertices 1, 3, 7 on channel 0 and 10, 20, 40 on channel 3.
        SetAttr(in, Attribute::Param0, 0, 1.0f, 0);
        SetAttr(in, Attribute::Param0, 0, 3.0f, 1);
        SetAttr(in, Attribute::Param0, 0, 7.0f, 2);
        SetAttr(in, Attribute::Param0, 3, 10.0f, 0);
        SetAttr(in, Attribute::Param0, 3, 20.0f, 1);
        SetAttr(in, Attribute::Param0, 3, 40.0f, 2);
        // Param1.y has vertices 5 and 6, which the Moves test uses: p0 gives 5, and p10 gives 6 -
        // 5 = 1.
        SetAttr(in, Attribute::Param1, 1, 5.0f, 0);
        SetAttr(in, Attribute::Param1, 1, 6.0f, 1);
        in.vgpr[0] = Bits(0.25f); // i
        in.vgpr[1] = Bits(0.5f);  // j
    }

    // Translates without the prologue and runs with the fixture's inputs; the shader is passed by
    // reference so the test can inspect shader.info afterwards.
    EvalResult Run(const std::string& source, TranslatedShader& shader) {
        shader.Translate(AssembleProgram(source));
        return shader.Run(in);
    }

    EvalInputs in;
};

TEST_F(Interpolation, HostInterpolationRecordsQualifiers) {
    // The prologue puts BaryCoordSmoothCentroid (bit 2) in registers 0 and 1.
    TranslatedShader shader{SwStage::Fragment, HwStage::Fragment};
    // This sets only bit 2 of the input address.
    shader.runtime.hw.fs_info.ps_input_addr = 0x4;
    const EvalResult r = Run(R"(
        v_interp_p1_f32 v5, v0, attr0.x
        v_interp_p2_f32 v5, v1, attr0.x
    )",
                             shader);
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.vgpr[5], Bits(1.0f)); // the host's interpolated value, vertex 0 here
    EXPECT_EQ(shader.info.interp_qualifiers[0].interpolation, 1);
    EXPECT_EQ(shader.info.interp_qualifiers[0].sampling, 5);
}

TEST_F(Interpolation, ManualInterpolation) {
    TranslatedShader shader{SwStage::Fragment, HwStage::Fragment};
    shader.profile.manual_interpolation = true;
    const EvalResult r = Run(R"(
        v_interp_p1_f32 v5, v0, attr0.x
        v_interp_p2_f32 v5, v1, attr0.x
        v_interp_p1_f32 v6, v0, attr0.w
        v_interp_p2_f32 v6, v1, attr0.w
    )",
                             shader);
    ASSERT_TRUE(r.Ok()) << r.error;
    // p0 + i (p1 - p0) + j (p2 - p0)
    EXPECT_EQ(r.vgpr[5], Bits(1.0f + 0.25f * 2.0f + 0.5f * 6.0f));
    // Vertices 10, 20 and 40 give 10 + 0.25*10 + 0.5*30 = 27.5.
    EXPECT_EQ(r.vgpr[6], Bits(10.0f + 0.25f * 10.0f + 0.5f * 30.0f));
    EXPECT_EQ(shader.info.interp_qualifiers[0].interpolation, 3);
}

// With this input setup, both the host and the manual path must ignore the attribute values from
// SetUp: w reads 1.0 instead of an interpolation of 10, 20 and 40, and x reads 0.0.
TEST_F(Interpolation, DefaultInputs) {
    for (const bool manual : {false, true}) {
        TranslatedShader shader{SwStage::Fragment, HwStage::Fragment};
        shader.profile.manual_interpolation = manual;
        shader.runtime.hw.fs_info.ps_input_addr = 0x2;
        shader.runtime.hw.fs_info.ps_inputs[0] = {0, 1, 0, 1};
        const EvalResult r = Run(R"(
            v_interp_p1_f32 v5, v0, attr0.w
            v_interp_p2_f32 v5, v1, attr0.w
            v_interp_p1_f32 v6, v0, attr0.x
            v_interp_p2_f32 v6, v1, attr0.x
        )",
                                 shader);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.vgpr[5], Bits(1.0f));
        EXPECT_EQ(r.vgpr[6], Bits(0.0f));
    }
}

TEST_F(Interpolation, Moves) {
    // Without barycentrics P0 reads vertex 0 and makes the input flat.
    {
        TranslatedShader shader{SwStage::Fragment, HwStage::Fragment};
        const EvalResult r = Run("v_interp_mov_f32 v2, p0, attr1.y", shader);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.vgpr[2], Bits(5.0f));
        EXPECT_EQ(shader.info.interp_qualifiers[1].interpolation, 4);
    }
    // With barycentrics the input is per vertex and P10 is vertex 1 minus vertex 0.
    {
        TranslatedShader shader{SwStage::Fragment, HwStage::Fragment};
        // This profile flag is what switches the mov path to per-vertex reads.
        shader.profile.has_explicit_vertex_parameter = true;
        const EvalResult r = Run(R"(
            v_interp_mov_f32 v2, p10, attr1.y
            v_interp_mov_f32 v3, p0, attr1.y
        )",
                                 shader);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.vgpr[2], Bits(1.0f));
        EXPECT_EQ(r.vgpr[3], Bits(5.0f));
        EXPECT_EQ(shader.info.interp_qualifiers[1].interpolation, 3);
    }
}

// An attribute index past the last parameter marks the translation as failed instead of aborting,
// which is why no death test is used.
TEST_F(Interpolation, AttributePastTheLastParameterFailsTheShader) {
    TranslatedShader shader{SwStage::Fragment, HwStage::Fragment};
    shader.profile.manual_interpolation = true;
    shader.Translate(AssembleProgram("v_interp_p1_f32 v5, v0, attr40.x"));
    EXPECT_TRUE(shader.info.translation_failed);
}

// ---- vertex fetch -------------------------------------------------------------------------

constexpr VAddr kFetchPage = 0x2'0000'1000ull;
// The fetch code and the descriptor table sit on separate pages so that each can be mapped, or
// left unmapped, on its own.
constexpr VAddr kTablePage = 0x2'0000'3000ull;

// Packs four 3-bit selectors at bits 0, 3, 6 and 9, the same low 12 bits of descriptor word 3 as
// in ConstInputs.
u32 Selectors(u32 x, u32 y, u32 z, u32 w) {
    return x | (y << 3) | (z << 6) | (w << 9);
}

TEST(VertexFetch, AttributesAreConvertedAndSwizzled) {
    REQUIRE_LLVM_MC();
    // The fetch shader reads three 16-byte descriptors from the table at s[2:3] (dword offsets 0,
    // 4 and 8), loads one attribute from each, and returns through s_setpc_b64 s[0:1].
    const auto fetch = Assemble(R"(
        s_load_dwordx4 s[8:11], s[2:3], 0x0
        s_load_dwordx4 s[12:15], s[2:3], 0x4
        s_load_dwordx4 s[16:19], s[2:3], 0x8
        buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
        buffer_load_format_xyzw v[8:11], v0, s[12:15], 0 idxen
        buffer_load_format_xyzw v[12:15], v0, s[16:19], 0 idxen
        s_waitcnt vmcnt(0)
        s_setpc_b64 s[0:1]
    )");
    ASSERT_TRUE(fetch.has_value());
    // The code is copied into a zeroed page of 1024 words (4096 bytes), so the words after it
    // decode as zeros rather than unmapped memory.
    std::vector<u32> fetch_page(1024, 0);
    std::copy(fetch->begin(), fetch->end(), fetch_page.begin());
    // Three descriptors: 32-bit float with selectors (x, y, z, w); 10_10_10_2 unorm with
    // (x, y, z, w); 8_8_8_8 uscaled with (x, 0, 1, w).
    std::vector<u32> table(1024, 0);
    const u32 w3_a = Selectors(4, 5, 6, 7) | (7u << 12) | (4u << 15);
    const u32 w3_b = Selectors(4, 5, 6, 7) | (0u << 12) | (8u << 15);
    const u32 w3_c = Selectors(4, 0, 1, 7) | (2u << 12) | (10u << 15);
    // Each descriptor gets base 0x8000 + 0x100*i in word 0 and 64 in word 2; word 1 stays zero.
    for (u32 i = 0; i < 3; ++i) {
        table[4 * i + 0] = 0x8000 + 0x100 * i;
        table[4 * i + 2] = 64;
    }
    table[3] = w3_a;
    table[7] = w3_b;
    table[11] = w3_c;
    FakeGuestMemory memory;
    memory.Map(kFetchPage, fetch_page.data(), fetch_page.size() * 4);
    memory.Map(kTablePage, table.data(), table.size() * 4);

    TranslatedShader shader{SwStage::Vertex, HwStage::Vertex};
    // user_data[0..1] carries the fetch shader address and [2..3] the table address, matching the
    // s[0:1] target and the s[2:3] base in the fetch code.
    shader.user_data[0] = static_cast<u32>(kFetchPage);
    shader.user_data[1] = static_cast<u32>(kFetchPage >> 32);
    shader.user_data[2] = static_cast<u32>(kTablePage);
    shader.user_data[3] = static_cast<u32>(kTablePage >> 32);
    shader.Translate(AssembleProgram("s_swappc_b64 s[0:1], s[0:1]"));
    ASSERT_FALSE(shader.info.translation_failed);
    EXPECT_TRUE(shader.info.has_fetch_shader);
    // The base is 0 because the call saves and jumps through s[0:1].
    EXPECT_EQ(shader.info.fetch_shader_sgpr_base, 0u);
    ASSERT_TRUE(shader.translator->ParsedFetch().has_value());
    EXPECT_EQ(shader.translator->ParsedFetch()->attributes.size(), 3u);

    // Param0, Param1 and Param2 stand for the data fetched by the first, second and third load.
    EvalInputs in;
    for (u32 c = 0; c < 4; ++c) {
        in.attributes[{Attribute::Param0, c, 0}] = Bits(1.5f + static_cast<f32>(c));
        in.attributes[{Attribute::Param1, c, 0}] = Bits(0.125f * static_cast<f32>(c + 1));
        in.attributes[{Attribute::Param2, c, 0}] = 10 + c; // uscaled: integer bits
    }
    const EvalResult r = shader.Run(in);
    ASSERT_TRUE(r.Ok()) << r.error;
    // 32-bit format: a W selector of 7 reads X.
    EXPECT_EQ(r.vgpr[4], Bits(1.5f));
    EXPECT_EQ(r.vgpr[5], Bits(2.5f));
    EXPECT_EQ(r.vgpr[6], Bits(3.5f));
    EXPECT_EQ(r.vgpr[7], Bits(1.5f));
    // 10_10_10_2: the selectors are reversed.
    EXPECT_EQ(r.vgpr[8], Bits(0.5f));
    EXPECT_EQ(r.vgpr[9], Bits(0.375f));
    EXPECT_EQ(r.vgpr[10], Bits(0.25f));
    EXPECT_EQ(r.vgpr[11], Bits(0.125f));
    // Uscaled converts the integers; selector 0 is 0.0 and 1 is 1.0.
    EXPECT_EQ(r.vgpr[12], Bits(10.0f));
    EXPECT_EQ(r.vgpr[13], Bits(0.0f));
    EXPECT_EQ(r.vgpr[14], Bits(1.0f));
    EXPECT_EQ(r.vgpr[15], Bits(13.0f));
}

TEST(VertexFetch, UnreadableFetchShaderFailsTheShader) {
    REQUIRE_LLVM_MC();
    // Without mapped pages the fetch code cannot be read, so translation fails and no parsed fetch
    // is kept.
    FakeGuestMemory memory; // nothing mapped
    TranslatedShader shader{SwStage::Vertex, HwStage::Vertex};
    shader.user_data[0] = static_cast<u32>(kFetchPage);
    shader.user_data[1] = static_cast<u32>(kFetchPage >> 32);
    shader.Translate(AssembleProgram("s_swappc_b64 s[0:1], s[0:1]"));
    EXPECT_TRUE(shader.info.translation_failed);
    EXPECT_FALSE(shader.translator->ParsedFetch().has_value());
}

} // namespace
