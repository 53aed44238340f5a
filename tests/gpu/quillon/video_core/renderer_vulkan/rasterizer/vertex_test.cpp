// Index buffers as the registers describe them: the index type (0 is 16-bit, 1 to 3 are 32-bit),
// for the draw's first index and for one at an offset.

#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"

namespace RasterTest {
namespace {

TEST(RasterizerIndices, IndexTypeFromTheRegister) {
    RasterRig rig;
    const VAddr indices = MapGuestRange(1 << 16);
    struct Case {
        u32 type_reg;
        vk::IndexType type;
    };
    const Case cases[] = {
        {0, vk::IndexType::eUint16},
        {1, vk::IndexType::eUint32},
        {2, vk::IndexType::eUint32},
        {3, vk::IndexType::eUint32},
    };
    for (const Case& c : cases) {
        rig.Gpu([&] {
            AmdGpu::Regs& regs = rig.Regs();
            regs[R::VgtDmaIndexType] = c.type_reg;
            regs[R::VgtDmaBase] = static_cast<u32>(indices);
            regs[R::VgtDmaBaseHi] = static_cast<u32>(indices >> 32);
            regs[R::VgtNumIndices] = 6;
            Vulkan::Rasterizer& raster = rig.Raster();
            raster.ResolveIndexBuffer(0);
            const auto first = raster.GetIndexBinding();
            raster.ResolveIndexBuffer(10);
            const auto tenth = raster.GetIndexBinding();
            ASSERT_TRUE(first.buffer) << c.type_reg;
            EXPECT_EQ(first.type, c.type) << c.type_reg;
            ASSERT_TRUE(tenth.buffer) << c.type_reg;
            EXPECT_EQ(tenth.type, c.type) << c.type_reg;
        });
    }
}

} // namespace
} // namespace RasterTest
