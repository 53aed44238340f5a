// Sampler binding: a bias-exempt sampler keeps its own LOD bias and is never asked for as a
// depth-compare sampler; each sampler takes one unified binding.

#include "shader_recompiler/info.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"

namespace RasterTest {
namespace {

TEST(RasterizerSamplers, BiasExemptSamplersAreNotComparisonSamplers) {
    RasterRig rig;
    Shader::Info info{};
    Shader::SamplerResource plain{};
    Shader::SamplerResource exempt{};
    exempt.bias_exempt = 1;
    ASSERT_TRUE(info.samplers.try_push_back(plain));
    ASSERT_TRUE(info.samplers.try_push_back(exempt));
    rig.Gpu([&] {
        Shader::Backend::Bindings bindings{};
        u32 position = 0;
        rig.textures->sampler_requests.clear();
        rig.Raster().BindSamplers(info, nullptr, bindings, position);
        EXPECT_EQ(position, 2u);
        EXPECT_EQ(bindings.unified, 2u);
    });
    const auto& requests = rig.textures->sampler_requests;
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& [word0, depth_compare, lod_bias] : requests) {
        EXPECT_FALSE(depth_compare);
        EXPECT_EQ(lod_bias, 0.0f);
    }
}

} // namespace
} // namespace RasterTest
