/*
 * Checks how export instructions are translated for fragment render targets, depth, and vertex
 * positions and parameters. Each test sets the runtime info the translator reads: colour-buffer
 * format words and swizzles, depth export format and flags, or vertex output maps. It then
 * translates one assembled export and runs it in the evaluator. The recorded outputs are grouped
 * by attribute and component, and since v0-v3 hold 0.5, 1.5, 2.5 and 3.5, each value names its
 * source register. Aborting cases run as death tests, and warnings are checked in captured stderr.
 */
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "translate_rig.h"

using namespace Kv8Test;
using Shader::HwStage;
using Shader::Output;
using Shader::SwStage;
using Shader::IR::Attribute;
namespace IR = Shader::IR;

namespace {

/// A colour-buffer format word: data format, number format, number conversion, export format.
u32 ColorFormat(u32 data_format, u32 number_format, u32 conversion, u32 export_format) {
    // Places the fields at bits 0, 6, 10 and 13 without masking them. For example, ColorFormat(10,
    // 0, 0, 9) is 10 | 9 << 13 = 0x1200A.
    return data_format | (number_format << 6) | (conversion << 10) | (export_format << 13);
}

AmdGpu::CompMapping Swizzle(u8 r, u8 g, u8 b, u8 a) {
    // Each byte is cast straight to a CompSwizzle, without any range check.
    return {static_cast<AmdGpu::CompSwizzle>(r), static_cast<AmdGpu::CompSwizzle>(g),
            static_cast<AmdGpu::CompSwizzle>(b), static_cast<AmdGpu::CompSwizzle>(a)};
}
// The first test's comment reads 6, 5, 4, 7 as z, y, x, w, so 4 to 7 in order keep each component
// in place.
const AmdGpu::CompMapping kIdentity = Swizzle(4, 5, 6, 7);

EvalInputs ExportInputs() {
    EvalInputs in;
    in.vgpr[0] = Bits(0.5f);
    in.vgpr[1] = Bits(1.5f);
    in.vgpr[2] = Bits(2.5f);
    in.vgpr[3] = Bits(3.5f);
    return in;
}

/// The outputs written to one attribute, by component.
std::map<u32, u32> OutputsOf(const EvalResult& r, Attribute attribute) {
    // Keeps only the entries for the given attribute, keyed by component. An attribute with no
    // output gives an empty map, which several tests assert.
    std::map<u32, u32> out;
    for (const auto& [key, value] : r.outputs) {
        if (std::get<0>(key) == attribute) {
            out[std::get<1>(key)] = value;
        }
    }
    return out;
}

struct Fragment {
    TranslatedShader shader{SwStage::Fragment, HwStage::Fragment};
    // fs must follow shader, because it binds to a member of shader's runtime at construction.
    // Setting f.fs before Translate therefore changes what the translator reads.
    Shader::HwFragmentRuntimeInfo& fs = shader.runtime.hw.fs_info;
};

TEST(Export, RenderTargetFormatsAndSwizzles) {
    REQUIRE_LLVM_MC();
    const auto mrt0 = AssembleProgram("exp mrt0 v0, v1, v2, v3");
    // The selectors (z, y, x, w) reorder the components.
    {
        Fragment f;
        // Swizzle(6, 5, 4, 7) swaps components 0 and 2: output 0 gets v2's 2.5 and output 2 gets
        // v0's 0.5. Components 1 and 3 keep theirs.
        f.fs.color_buffers[0] = {ColorFormat(10, 0, 0, 9), Swizzle(6, 5, 4, 7)};
        f.shader.Translate(mrt0);
        const EvalResult r = f.shader.Run(ExportInputs());
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(OutputsOf(r, Attribute::RenderTarget0),
                  (std::map<u32, u32>{
                      {0, Bits(2.5f)}, {1, Bits(1.5f)}, {2, Bits(0.5f)}, {3, Bits(3.5f)}}));
        EXPECT_EQ(f.shader.info.mrt_mask, 1u);
    }
    // 32_AR exports components 0 and 3 only.
    {
        Fragment f;
        f.fs.color_buffers[0] = {ColorFormat(4, 7, 0, 3), kIdentity};
        f.shader.Translate(mrt0);
        const EvalResult r = f.shader.Run(ExportInputs());
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(OutputsOf(r, Attribute::RenderTarget0),
                  (std::map<u32, u32>{{0, Bits(0.5f)}, {3, Bits(3.5f)}}));
    }
    // Export format 0: nothing is exported, but the target counts as written.
    {
        Fragment f;
        // color_buffers[3] is left default-constructed here.
        f.shader.Translate(AssembleProgram("exp mrt3 v0, v1, v2, v3"));
        const EvalResult r = f.shader.Run(ExportInputs());
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_TRUE(r.outputs.empty());
        EXPECT_EQ(f.shader.info.mrt_mask, 1u << 3);
    }
    // With dual-source blending the second colour takes the first target's formats.
    {
        Fragment f;
        // Only buffer 0 is configured. mrt1 still gives four components because dual-source
        // blending makes it take buffer 0's formats.
        f.fs.color_buffers[0] = {ColorFormat(10, 0, 0, 9), kIdentity};
        f.fs.dual_source_blending = 1;
        f.shader.Translate(AssembleProgram("exp mrt1 v0, v1, v2, v3"));
        const EvalResult r = f.shader.Run(ExportInputs());
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(OutputsOf(r, Attribute::RenderTarget1).size(), 4u);
    }
}

TEST(Export, CompressedConversionContrastAndBias) {
    REQUIRE_LLVM_MC();
    // Half floats unpacked two per register.
    {
        Fragment f;
        f.fs.color_buffers[0] = {ColorFormat(12, 7, 0, 4), kIdentity};
        // With compr, each register carries two 16-bit halves, low half first. v0's halves become
        // components 0 and 1 and v1's become 2 and 3, giving the 1, 2, 3 and 4 expected below.
        f.shader.Translate(AssembleProgram("exp mrt0 v0, v0, v1, v1 compr"));
        EvalInputs in;
        in.vgpr[0] = 0x40003C00;
        in.vgpr[1] = 0x44004200;
        const EvalResult r = f.shader.Run(in);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(OutputsOf(r, Attribute::RenderTarget0),
                  (std::map<u32, u32>{
                      {0, Bits(1.0f)}, {1, Bits(2.0f)}, {2, Bits(3.0f)}, {3, Bits(4.0f)}}));
    }
    // A write conversion (float to unsigned integer bits).
    {
        Fragment f;
        f.fs.color_buffers[0] = {ColorFormat(4, 4, 1, 1), kIdentity};
        // Only the first source is enabled, so only component 0 appears. It holds the integer 5,
        // not the bits of 5.0f.
        f.shader.Translate(AssembleProgram("exp mrt0 v0, off, off, off"));
        EvalInputs in;
        in.vgpr[0] = Bits(5.0f);
        const EvalResult r = f.shader.Run(in);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(OutputsOf(r, Attribute::RenderTarget0), (std::map<u32, u32>{{0, 5u}}));
    }
    // Contrast reduced by 2 tenths: v becomes 0.8 v + 0.1.
    {
        Fragment f;
        f.fs.color_buffers[0] = {ColorFormat(10, 0, 0, 9), kIdentity};
        f.fs.dof_level = 2;
        f.shader.Translate(AssembleProgram("exp mrt0 v0, v1, v2, v3"));
        const EvalResult r = f.shader.Run(ExportInputs());
        ASSERT_TRUE(r.Ok()) << r.error;
        // dof_level 2 gives e = 0.8 and add = 0.1. The exact comparison against fma(1.5, e, add)
        // requires the result to round like one fused multiply-add. Input 0.5 maps to 0.8 * 0.5 +
        // 0.1 = 0.5, so component 0 is only checked to be near its input.
        const f32 e = 1.0f - 2.0f / 10.0f;
        const f32 add = (1.0f - e) * 0.5f;
        EXPECT_EQ(OutputsOf(r, Attribute::RenderTarget0)[1], Bits(std::fma(1.5f, e, add)));
        EXPECT_NEAR(Float(OutputsOf(r, Attribute::RenderTarget0)[0]), 0.5f, 1e-6f);
    }
    // The 8-bit bias applies to 8-bit unorm, snorm and sRGB targets only.
    for (const auto& [data_format, number_format, biased] : std::vector<std::tuple<u32, u32, bool>>{
             {10, 0, true}, {3, 9, true}, {10, 7, false}, {5, 0, false}}) {
        // Every pair uses export format 9 with the profile flag on. The biased pairs must come out
        // as 0.5 minus the constant given by its bit pattern; the others must stay 0.5.
        Fragment f;
        f.shader.profile.export_unorm_bias = true;
        f.fs.color_buffers[0] = {ColorFormat(data_format, number_format, 0, 9), kIdentity};
        f.shader.Translate(AssembleProgram("exp mrt0 v0, v1, v2, v3"));
        const EvalResult r = f.shader.Run(ExportInputs());
        ASSERT_TRUE(r.Ok()) << r.error;
        const f32 expected = biased ? 0.5f - std::bit_cast<f32>(0x37039605u) : 0.5f;
        EXPECT_EQ(OutputsOf(r, Attribute::RenderTarget0)[0], Bits(expected))
            << data_format << " " << number_format;
    }
}

TEST(Export, ValidMaskKillsInactiveLanes) {
    REQUIRE_LLVM_MC();
    Fragment f;
    f.fs.color_buffers[0] = {ColorFormat(10, 0, 0, 9), kIdentity};
    // The same translation runs twice with only this lane's EXEC changed. Inactive, it ends
    // Discarded; active, it finishes normally.
    f.shader.Translate(AssembleProgram("exp mrt0 v0, v1, v2, v3 vm"));
    EvalInputs in = ExportInputs();
    in.exec = false;
    EXPECT_EQ(f.shader.Run(in).status, EvalResult::Status::Discarded);
    in.exec = true;
    EXPECT_EQ(f.shader.Run(in).status, EvalResult::Status::Finished);
}

TEST(Export, Depth) {
    REQUIRE_LLVM_MC();
    const auto depth = AssembleProgram("exp mrtz v0, v1, v2, v3");
    {
        Fragment f;
        // Depth takes v0. With flags 0x3, stencil takes v1 and no sample mask is written. With 0x5
        // below, the sample mask takes v2 and stencil is left out.
        f.fs.z_export_format = 9;
        f.fs.export_flags = 0x3; // depth and stencil
        f.shader.Translate(depth);
        const EvalResult r = f.shader.Run(ExportInputs());
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(OutputsOf(r, Attribute::Depth), (std::map<u32, u32>{{0, Bits(0.5f)}}));
        EXPECT_EQ(OutputsOf(r, Attribute::StencilRef), (std::map<u32, u32>{{0, Bits(1.5f)}}));
        EXPECT_TRUE(OutputsOf(r, Attribute::SampleMask).empty());
    }
    {
        Fragment f;
        f.fs.z_export_format = 9;
        f.fs.export_flags = 0x5; // depth and sample mask
        f.shader.Translate(depth);
        const EvalResult r = f.shader.Run(ExportInputs());
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(OutputsOf(r, Attribute::Depth).size(), 1u);
        EXPECT_TRUE(OutputsOf(r, Attribute::StencilRef).empty());
        EXPECT_EQ(OutputsOf(r, Attribute::SampleMask), (std::map<u32, u32>{{0, Bits(2.5f)}}));
    }
    // Compressed: depth and stencil from the halves of the first register, the sample mask from
    // the low half of the second.
    {
        Fragment f;
        f.fs.z_export_format = 4;
        // export_flags stays at its default here, yet all three outputs appear. v1's high half
        // goes nowhere.
        f.shader.Translate(AssembleProgram("exp mrtz v0, v0, v1, v1 compr"));
        EvalInputs in;
        in.vgpr[0] = 0x40003C00;
        in.vgpr[1] = 0x44004200;
        const EvalResult r = f.shader.Run(in);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(OutputsOf(r, Attribute::Depth), (std::map<u32, u32>{{0, Bits(1.0f)}}));
        EXPECT_EQ(OutputsOf(r, Attribute::StencilRef), (std::map<u32, u32>{{0, Bits(2.0f)}}));
        EXPECT_EQ(OutputsOf(r, Attribute::SampleMask), (std::map<u32, u32>{{0, Bits(3.0f)}}));
    }
}

TEST(Export, PositionsAndParameters) {
    REQUIRE_LLVM_MC();
    TranslatedShader shader{SwStage::Vertex, HwStage::Vertex};
    // This map drives pos1. x becomes the point size, the unmapped y is logged, and the
    // expectations below read z and w back as CullDistance 2 and ClipDistance 1.
    shader.runtime.hw.vs_info.outputs[0] = {Output::PointSize, Output::None, static_cast<Output>(9),
                                            static_cast<Output>(16)};
    testing::internal::CaptureStderr();
    shader.Translate(AssembleProgram(R"(
        exp pos0 v0, v1, v2, v3
        exp pos1 v0, v1, v2, v3
        exp param5 v0, v1, off, off
    )"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("The y component of Position1 isn't mapped, skipping"), std::string::npos)
        << log;
    const EvalResult r = shader.Run(ExportInputs());
    ASSERT_TRUE(r.Ok()) << r.error;
    // pos0 goes straight to Position0. pos1 produces no Position1, only the outputs its map names.
    EXPECT_EQ(OutputsOf(r, Attribute::Position0).size(), 4u);
    EXPECT_TRUE(OutputsOf(r, Attribute::Position1).empty());
    EXPECT_EQ(OutputsOf(r, Attribute::PointSize), (std::map<u32, u32>{{0, Bits(0.5f)}}));
    // CullDist2 and ClipDist1.
    EXPECT_EQ(OutputsOf(r, Attribute::CullDistance), (std::map<u32, u32>{{2, Bits(2.5f)}}));
    EXPECT_EQ(OutputsOf(r, Attribute::ClipDistance), (std::map<u32, u32>{{1, Bits(3.5f)}}));
    EXPECT_EQ(OutputsOf(r, Attribute::Param5),
              (std::map<u32, u32>{{0, Bits(0.5f)}, {1, Bits(1.5f)}}));

    // Under tessellation-based primitive emulation the point size is left out with a warning.
    TranslatedShader emulated{SwStage::Vertex, HwStage::Vertex};
    emulated.runtime.hw.vs_info.outputs[0] = {Output::PointSize, Output::None, Output::None,
                                              Output::None};
    // Only x of pos1 is mapped, to the point size, so dropping it leaves no outputs at all.
    emulated.runtime.sw.vs_info.tess_emulated_primitive = 1;
    testing::internal::CaptureStderr();
    emulated.Translate(AssembleProgram("exp pos1 v0, off, off, off"));
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_NE(warned.find("PointSize is exported in vertex shader"), std::string::npos) << warned;
    const EvalResult er = emulated.Run(ExportInputs());
    EXPECT_TRUE(er.outputs.empty());
}

TEST(ExportDeathTest, CompressedParameterStops) {
    REQUIRE_LLVM_MC();
    auto code = AssembleProgram("exp param0 v0, v1, v2, v3");
    // The compressed bit is set in the first encoded word directly, after assembling the export
    // without it. Translation must then abort with the message below.
    code[0] |= 1u << 10; // COMPR
    const auto translate = [&] {
        TranslatedShader shader{SwStage::Vertex, HwStage::Vertex};
        shader.Translate(code);
    };
    EXPECT_DEATH(translate(), "Compressed exports only supported for render targets");
}

} // namespace
