/*
 * Tests ParseCopyShader by assembling small shaders with llvm-mc and checking four results: the
 * map from ring offset to exported attribute and component, the attribute count, the vertex count
 * and the dword count. Every test skips when llvm-mc is absent. Parse prepends the header
 * instruction that the parser requires as its first word. The death tests expect exit code 23 and
 * the assertion message for input the parser stops on.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llvm_mc.h"
#include "shader_recompiler/frontend/copy_shader.h"

using Shader::CopyShaderData;
using Shader::ParseCopyShader;
using Shader::IR::Attribute;

namespace {

// The do/while(0) wrapper makes the macro act as one statement. GTEST_SKIP returns from the
// enclosing function, so the macro must be used directly inside a TEST body.
#define REQUIRE_LLVM_MC()                                                                          \
    do {                                                                                           \
        if (!Kv8Test::HaveLlvmMc()) {                                                              \
            GTEST_SKIP() << "llvm-mc-14 not installed";                                            \
        }                                                                                          \
    } while (0)

// Every copy shader starts with the console's header instruction.
constexpr const char* kHeader = "s_mov_b32 vcc_hi, 0x1234\n";

// Assembles the header plus the body, checks that the first word is the header's encoding, and
// hands all the words to the parser.
CopyShaderData Parse(const std::string& body) {
    const auto words = Kv8Test::Assemble(kHeader + body);
    EXPECT_TRUE(words.has_value());
    // The assembled header must encode to exactly this word. Otherwise llvm-mc and the parser
    // disagree about the header before the body is looked at.
    EXPECT_EQ(words->at(0), 0xBEEB03FFu);
    return ParseCopyShader(*words);
}

TEST(CopyShader, SingleParameterComponent) {
    REQUIRE_LLVM_MC();
    // The load reads ring offset s0 plus offset:8, so the key is 0x100 + 8 = 264. It maps to
    // component 0 of param0.
    const auto data = Parse(R"(
        s_movk_i32 s0, 0x100
        buffer_load_dword v4, off, s[4:7], s0 offset:8 glc slc
        s_waitcnt vmcnt(0)
        exp param0 v4, off, off, off
        s_endpgm
    )");
    ASSERT_EQ(data.attr_map.size(), 1u);
    const auto& [offset, target] = *data.attr_map.begin();
    EXPECT_EQ(offset, 264u);
    EXPECT_EQ(target.first, Attribute::Param0);
    EXPECT_EQ(target.second, 0u);
    EXPECT_EQ(data.num_attrs, 1u);
    EXPECT_EQ(data.output_vertices, 0u);
    EXPECT_EQ(data.num_dwords, 1u);
}

TEST(CopyShader, VertexDistanceFromTwoOffsets) {
    REQUIRE_LLVM_MC();
    // v1 is loaded from offset 0 and v2 from offset 0x400. v1 then appears in both exports.
    const auto data = Parse(R"(
        s_movk_i32 s0, 0x0
        s_movk_i32 s1, 0x400
        buffer_load_dword v1, off, s[4:7], s0 glc slc
        buffer_load_dword v2, off, s[4:7], s1 glc slc
        exp param3 v1, v2, off, off
        exp pos0 v1, v1, v1, v1 done
        s_endpgm
    )");
    ASSERT_EQ(data.attr_map.size(), 2u);
    EXPECT_EQ(data.attr_map.at(0).first, Attribute::Position0); // replaced by the later export
    // pos0 puts v1 in all four components and the last one wins, so component 3 is kept for offset
    // 0.
    EXPECT_EQ(data.attr_map.at(0).second, 3u);
    EXPECT_EQ(data.attr_map.at(0x400).first, Attribute::Param0 + 3);
    EXPECT_EQ(data.attr_map.at(0x400).second, 1u);
    // Only two distinct ring offsets are loaded here, 0 and 0x400, and the vertex count is
    // expected to be 16.
    EXPECT_EQ(data.output_vertices, 16u);
    // Exporting param3 gives num_attrs 4, one past the highest param index. The first test's
    // param0 gives 1.
    EXPECT_EQ(data.num_attrs, 4u);
    EXPECT_EQ(data.num_dwords, 2u);
}

TEST(CopyShader, PositionsOnlyHaveNoAttributes) {
    REQUIRE_LLVM_MC();
    const auto data = Parse(R"(
        buffer_load_dword v1, off, s[4:7], 0 offset:16 glc slc
        exp pos1 v1, off, off, off done
        s_endpgm
    )");
    ASSERT_EQ(data.attr_map.size(), 1u);
    EXPECT_EQ(data.attr_map.at(16).first, Attribute::Position1);
    // A position export enters attr_map but does not count toward num_attrs.
    EXPECT_EQ(data.num_attrs, 0u);
}

TEST(CopyShader, ExportOfUnfilledRegisterAddsNothing) {
    REQUIRE_LLVM_MC();
    // v2 and v3 are never loaded from the ring, so the param5 export maps nothing. num_attrs stays
    // at param0's count of 1.
    const auto data = Parse(R"(
        buffer_load_dword v1, off, s[4:7], 0 glc slc
        exp param5 v2, v3, off, off
        exp param0 v1, off, off, off
        s_endpgm
    )");
    ASSERT_EQ(data.attr_map.size(), 1u);
    EXPECT_EQ(data.num_attrs, 1u); // param5 exported no ring value
}

TEST(CopyShader, ScalarArithmeticFeedsOffsets) {
    REQUIRE_LLVM_MC();
    struct Case {
        const char* setup;
        u32 offset;
    } cases[] = {
        {"s_movk_i32 s2, 0xfffc\ns_addk_i32 s2, 0x14", 16}, // -4 + 20
        {"s_addk_i32 s2, 0x41", 64},                        // unknown (-1) + 65
        {"s_mov_b32 s2, 64", 64},                           // inline constant value
        {"s_mov_b32 s2, -3\ns_addk_i32 s2, 0x7", 4},        // negative inline constant
        {"s_mov_b32 s2, 0x10000", 0x10000},                 // literal
        {"s_movk_i32 s3, 0x30\ns_mov_b32 s2, s3", 0x30},    // register copy
        {"s_lshl_b32 s2, 4, 8", 1024},                      // 4 << 8
        {"s_bfm_b32 s2, 4, 8", 0xF00},                      // four ones at bit 8
    };
    // Each setup leaves s2 as the soffset of the single load. The key of the only attr_map entry
    // must therefore equal the value the scalar sequence computed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        const auto data =
            Parse(std::string(c.setup) + "\nbuffer_load_dword v1, off, s[4:7], s2 glc slc\n"
                                         "exp param0 v1, off, off, off\ns_endpgm\n");
        ASSERT_EQ(data.attr_map.size(), 1u);
        EXPECT_EQ(data.attr_map.begin()->first, c.offset);
    }
}

TEST(CopyShaderDeathTest, Stops) {
    REQUIRE_LLVM_MC();
    // A lone word with no header, and then an empty span, both stop on the header check.
    const std::vector<u32> no_header = {0xBF810000u};
    EXPECT_EXIT(ParseCopyShader(no_header), ::testing::ExitedWithCode(23),
                "Assertion Failed!\nFirst instruction is not s_mov_b32 vcc_hi, #imm");
    EXPECT_EXIT(ParseCopyShader({}), ::testing::ExitedWithCode(23),
                "First instruction is not s_mov_b32 vcc_hi, #imm");
    // Shifting s1, which no instruction set, stops instead of yielding an offset.
    EXPECT_EXIT(Parse("s_lshl_b32 s2, s1, 8\ns_endpgm\n"), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
    // v64 indexes past the parser's per-register offsets array.
    EXPECT_EXIT(Parse("buffer_load_dword v64, off, s[4:7], 0 glc\ns_endpgm\n"),
                ::testing::ExitedWithCode(23),
                "Assertion Failed!\noffsets array for geometry shaders is too short");
    // Using s9, which nothing set, as the soffset stops.
    EXPECT_EXIT(Parse("buffer_load_dword v1, off, s[4:7], s9 glc\ns_endpgm\n"),
                ::testing::ExitedWithCode(23), "Assertion Failed!");
    // Code cut inside an instruction is never read past its end.
    const auto words = Kv8Test::Assemble(std::string(kHeader) + "buffer_load_dword v1, off, "
                                                                "s[4:7], 0 glc\n");
    ASSERT_TRUE(words.has_value());
    // Dropping the last word of the 8-byte buffer load leaves only its first word.
    const std::vector<u32> cut(words->begin(), words->end() - 1);
    EXPECT_EXIT(ParseCopyShader(cut), ::testing::ExitedWithCode(23),
                "Shader code ends inside an instruction");
}

} // namespace
