// A shader that writes part of a GPU-modified image's memory through a formatted buffer (a copy
// the image-copy recogniser refuses, say): before the dispatch the image's whole guest range is
// made GPU-written and given the image's contents, so that the image's refresh after the write
// takes its other bytes from there rather than from stale guest memory. A write that covers the
// whole image, and one through an unformatted buffer, leave the rest of the range alone.

#include "store_comp_spv.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"

namespace RasterTest {
namespace {

constexpr u32 kCsSelect = 0x310;
constexpr u32 kSide = 64;
constexpr u32 kImageBytes = kSide * kSide * 4;

struct Case {
    const char* name;
    bool formatted;
    u32 written_bytes;
    bool rest_written; ///< the image's bytes after the written range became GPU-written
};

TEST(RasterizerAliasedImage, PartialFormattedWriteKeepsTheImagesOtherBytes) {
    const Case cases[] = {
        {"formatted, first quarter", true, kImageBytes / 4, true},
        {"formatted, whole image", true, kImageBytes, false},
        {"unformatted, first quarter", false, kImageBytes / 4, false},
    };
    RasterRig rig;
    Vulkan::Rasterizer& raster = rig.Raster();
    u32 select = kCsSelect;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VAddr base = MapGuestRange(4 * kImageBytes);
        select += 0x10;
        rig.Gpu([&] {
            VideoCore::ImageDesc desc{};
            desc.info.pixel_format = vk::Format::eR8G8B8A8Unorm;
            desc.info.width = kSide;
            desc.info.height = kSide;
            desc.info.pitch = kSide;
            desc.info.num_bits = 32;
            desc.info.guest_address = base;
            desc.info.guest_size = kImageBytes;
            const ImageId id = rig.textures->Create(desc);
            rig.textures->GetImage(id).flags |= VideoCore::GpuModified;

            FakePipelines::Compute cs{.cs = k_store_comp};
            cs.info.pgm_hash = 0x7B;
            Shader::BufferResource buffer = UserDataBuffer(0, true);
            buffer.is_formatted = c.formatted;
            cs.info.AddBuffer(buffer);
            cs.info.ud_mask = 0xF;
            rig.pipelines.AddCompute(cs, select);
            auto& program = const_cast<AmdGpu::ComputeProgram&>(rig.lp->CurrentComputeProgram());
            program.regs[AmdGpu::Reg::ComputePgmLo] = select;
            SetWorkgroups(program, 1);
            SetUserDataDescriptor(program, base, 4, c.written_bytes / 4, 10u << 15); // 8_8_8_8
            raster.DispatchDirect();
        });
        rig.Finish();
        VideoCore::BufferCache& buffers = raster.GetBufferCache();
        EXPECT_TRUE(buffers.IsGpuWritten(base, 4));
        if (c.written_bytes < kImageBytes) {
            EXPECT_EQ(buffers.IsGpuWritten(base + kImageBytes - 4, 4), c.rest_written);
        }
        // Nothing past the image.
        EXPECT_FALSE(buffers.IsGpuWritten(base + kImageBytes, 4));
    }
}

} // namespace
} // namespace RasterTest
