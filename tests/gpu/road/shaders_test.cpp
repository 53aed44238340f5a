// The drawing guest's shaders through the recompiler, as the pipeline cache compiles them for
// the guest's registers: the vertex shader fetches position and colour through the V# in user
// data s[0:3] by vertex index, the pixel shader interpolates one attribute into the first render
// target, and the scaled variant's copy shader samples the image of the T# and S# in its user
// data s[0:11]. All must translate and emit modules that spirv-val accepts, the vertex shader must
// find exactly the one vertex buffer and the copy shader exactly its one image and sampler.

#include <array>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"
#include "shaders.h"
#include "tests/gpu/quillon/shader_recompiler/backend/spirv/emit_rig.h"

namespace {

using namespace Shader;

/// The code of a shader without its binary-info block.
std::span<const u32> Code(const unsigned int* words) {
    return {words, 2 * static_cast<std::size_t>(words[1]) + 2};
}

/// The runtime facts the guest's draw registers give the recompiler (RSRC1 float modes and
/// VGPR count, RSRC2 user SGPRs, one parameter, an 8_8_8_8 unorm target
/// written as 32_ABGR).
RuntimeInfo VertexRuntime() {
    RuntimeInfo runtime{SwStage::Vertex, HwStage::Vertex};
    runtime.fp_denorm_mode32 = 3;
    runtime.fp_denorm_mode16_64 = 3;
    runtime.user_sgpr_count = 4;
    runtime.allocated_vgprs = 12;
    return runtime;
}

RuntimeInfo PixelRuntime() {
    RuntimeInfo runtime{SwStage::Fragment, HwStage::Fragment};
    runtime.fp_denorm_mode32 = 3;
    runtime.fp_denorm_mode16_64 = 3;
    runtime.allocated_vgprs = 8;
    auto& fs = runtime.hw.fs_info;
    fs.ps_input_ena = 2;
    fs.ps_input_addr = 2;
    fs.num_inputs = 1;
    fs.ps_inputs[0] = PsInput{};
    fs.color_buffers[0].format = 0xAu | (9u << 13);
    fs.num_samples = 1;
    return runtime;
}

struct Compiled {
    std::unique_ptr<Info> info;
    std::vector<u32> spirv;
};

Compiled Compile(std::span<const u32> code, RuntimeInfo runtime, HwStage hw, SwStage sw,
                 std::span<const u32> user_data) {
    Compiled out;
    Pools pools;
    const Profile profile = Kv8Test::LavapipeProfile();
    out.info = std::make_unique<Info>(hw, sw, 0x1234, user_data, 0);
    IR::Program program = TranslateProgram(code, pools, *out.info, runtime, profile);
    out.info->RefreshFlatBuf();
    Backend::Bindings bindings{};
    out.spirv = Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
    return out;
}

TEST(DrawGuestShaders, CarryTheirBinaryInfoBlocks) {
    for (const unsigned int* words : {vs_code, ps_code, ps_copy_code}) {
        const std::size_t at = 2 * static_cast<std::size_t>(words[1]) + 2;
        EXPECT_EQ(words[0], 0xBEEB03FFu);
        EXPECT_EQ(words[at], 0x5362724Fu);     // "OrbS"
        EXPECT_EQ(words[at + 1], 0x07726468u); // "hdr", version 7
        EXPECT_EQ(words[at + 2] >> 8, at * 4); // the code length in bytes
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(words) % 256, 0u);
    }
}

TEST(DrawGuestShaders, VertexShaderFetchesThroughTheUserDataSharp) {
    // A V# at 0x1000100000 with stride 32 and three records, as the guest writes it.
    const std::array<u32, 16> user_data{0x00100000u, 0x10u | (32u << 16), 3u,
                                        4u | (5u << 3) | (6u << 6) | (7u << 9) | (7u << 12) |
                                            (14u << 15)};
    Compiled vs =
        Compile(Code(vs_code), VertexRuntime(), HwStage::Vertex, SwStage::Vertex, user_data);
    EXPECT_EQ(Kv8Test::ValidationFailure(vs.spirv), "");
    // Besides the recompiler's own buffers (the flat buffer of user data), one guest buffer.
    std::vector<AmdGpu::Buffer> guest;
    for (const BufferResource& buffer : vs.info->buffers) {
        if (buffer.buffer_type == BufferType::Guest) {
            guest.push_back(buffer.GetSharp(*vs.info));
        }
    }
    ASSERT_EQ(guest.size(), 1u);
    EXPECT_EQ(guest[0].base_address, 0x1000100000u);
    EXPECT_EQ(guest[0].stride, 32u);
}

TEST(DrawGuestShaders, PixelShaderInterpolatesIntoTheTarget) {
    const std::array<u32, 16> user_data{};
    Compiled ps =
        Compile(Code(ps_code), PixelRuntime(), HwStage::Fragment, SwStage::Fragment, user_data);
    EXPECT_EQ(Kv8Test::ValidationFailure(ps.spirv), "");
    for (const BufferResource& buffer : ps.info->buffers) {
        EXPECT_NE(buffer.buffer_type, BufferType::Guest);
    }
}

TEST(DrawGuestShaders, CopyShaderSamplesTheUserDataTexture) {
    // The T# of the 960x540 8_8_8_8 unorm scene target at 0x1001100000 and its point sampler,
    // as the scaled variant writes them.
    const std::array<u32, 16> user_data{0x10011000u,
                                        0xAu << 20,
                                        959u | (539u << 14),
                                        4u | (5u << 3) | (6u << 6) | (7u << 9) | (8u << 20) |
                                            (9u << 28),
                                        959u << 13,
                                        0u,
                                        0u,
                                        0u,
                                        2u | (2u << 3) | (2u << 6)};
    RuntimeInfo runtime = PixelRuntime();
    runtime.user_sgpr_count = 12;
    Compiled ps =
        Compile(Code(ps_copy_code), runtime, HwStage::Fragment, SwStage::Fragment, user_data);
    EXPECT_EQ(Kv8Test::ValidationFailure(ps.spirv), "");
    ASSERT_EQ(ps.info->images.size(), 1u);
    ASSERT_EQ(ps.info->samplers.size(), 1u);
    const AmdGpu::Image image = ps.info->images[0].GetSharp(*ps.info);
    EXPECT_EQ(u64{image.base_address} << 8, 0x1001100000u);
    EXPECT_EQ(image.width + 1, 960u);
    EXPECT_EQ(image.height + 1, 540u);
}

} // namespace
