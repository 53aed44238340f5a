// The road of object motion on lavapipe, with the rasterizer the presenter builds (its own
// object and camera motion): a triangle whose constants move it between frames passes the gate,
// gets a draw record, stores its vertex positions through the published addresses (supplied to
// its pipeline as specialization constants) and reads them back in the next frame; colour
// attachment 7 then holds its move, and the camera motion pass writes that move inside the
// triangle and the camera's motion outside it, as the numpy reference computes.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include <xxhash.h>

#include "gpu/shim/settings/vt_settings.h"
#include "moving_frag_spv.h"
#include "moving_vert_spv.h"
#include "runtime/memory.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/motion_vectors.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/motion/motion_gpu.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"

namespace {

using namespace MotionTest;
using namespace RasterTest;

// Width and height of every target and image, so one clip-space unit spans kSize / 2 = 16 pixels.
constexpr u32 kSize = 32;
// Guest address of the colour target. kDepth below is the depth target's.
constexpr VAddr kColor = 0x10000000;
constexpr VAddr kDepth = 0x20000000;
// Depth clear value; the triangle's stored depth must come out below it.
constexpr f32 kBackground = 0.95f;

/// A camera of this game's combined-matrix form, moved along x.
std::vector<f32> CameraBlock(f32 x) {
    // Rows: right * sx, up * sy, forward * C with E + C * D, forward with D (D = 0 here).
    const f32 sx = 1.2f, sy = 2.0f, c = 1.0f, e = -0.1f;
    // A camera step of +x adds -sx * x to clip x through the first row's last column. For x = 0.02
    // that is -0.024.
    const std::array<std::array<f32, 4>, 4> rows{{
        {sx, 0, 0, -sx * x},
        {0, sy, 0, 0},
        {0, 0, c, e},
        {0, 0, 1, 0},
    }};
    // The matrix is written column by column from float 4 on: f[4 + 4j + i] = rows[i][j], so
    // rows[0][3] lands in f[16]. The first 20 floats cover it, and the rest stay zero.
    std::vector<f32> f(32, 0.0f);
    for (u32 i = 0; i < 4; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            f[4 + 4 * j + i] = rows[i][j];
        }
    }
    return f;
}

class MotionRoad : public testing::Test {
protected:
    // Runs in the member initializer, before rig is built, so the setting is already on when the
    // presenter's factories read it.
    static RigOptions Options() {
        // The presenter's factories need object motion switched on before construction.
        VtSettings::Get().object_motion.store(true);
        RigOptions options;
        options.motion = true;
        return options;
    }

    MotionRoad() : rig{Options()} {}
    // Options turned the global setting on, so each case switches it back off when it ends.
    ~MotionRoad() override {
        VtSettings::Get().object_motion.store(false);
    }

    RasterRig rig;
};

TEST_F(MotionRoad, MovingTriangleGetsObjectMotionAndTheCameraElsewhere) {
    // The rasterizer hands back base pointers. These casts yield null unless the concrete object
    // and camera motion were built.
    auto* objects = dynamic_cast<Vulkan::ObjectMotion*>(rig.Raster().GetObjectMotion());
    auto* camera = dynamic_cast<Vulkan::CameraMotion*>(rig.Raster().GetCamera());
    ASSERT_NE(objects, nullptr);
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(objects->Enabled());
    // Both published addresses must be set before the pipeline below is added.
    ASSERT_NE(Shader::MotionVectors::params_address.load(), 0u);
    ASSERT_NE(Shader::MotionVectors::positions_address.load(), 0u);

    Vulkan::GraphicsPipeline* pipeline = nullptr;
    rig.Gpu([&] {
        FakePipelines::Graphics g{.vs = k_moving_vert, .fs = k_moving_frag};
        g.vs_info.pgm_hash = 0xB1;
        g.fs_info.pgm_hash = 0xB2;
        // The fragment shader writes attachment 0 and attachment 7, which the object motion binds
        // as its own target.
        g.fs_info.mrt_mask = 1 | (1u << 7);
        g.object_motion = true;
        g.key = FakePipelines::SimpleKey(0xB1, 0xB2);
        g.key.motion_variant = 1;
        g.key.mrt_mask |= 1u << 7;
        // Eight colour attachments so that index 7 exists, given the same swizzle, a full write
        // mask and one sample.
        g.key.num_color_attachments = 8;
        g.key.color_buffers[7].format = 0x1CE; // four 32-bit floats
        g.key.color_buffers[7].swizzle = g.key.color_buffers[0].swizzle;
        g.key.write_masks[7] = 0xF;
        g.key.color_samples[7] = 1;
        g.key.depth_state = 3; // 32-bit float depth
        // The pixel shader program register points at 0x300, the address the pipeline was added
        // under, so the rasterizer selects it.
        pipeline = rig.pipelines.AddGraphics(g, 0x300);
        rig.Regs()[FakePipelines::PsProgramLo] = 0x300;
        rig.SetColorTarget(0, kColor, kSize, kSize);
        rig.SetDepthTarget(kDepth, kSize, kSize);
        rig.Regs()[R::DbDepthControl] = (1u << 1) | (1u << 2) | (7u << 4); // test always, write
        rig.SetViewport(0, 0, 0, kSize, kSize);
        rig.SetScissors(kSize, kSize);
    });

    struct Frame {
        f32 dx, dy, camera_x;
    };
    // Frame 1 is static. Frame 2 moves the triangle by (0.1, 0.05). Frame 3 moves it to (0.25,
    // 0.15) and the camera to x = 0.02.
    const Frame frames[] = {{0.0f, 0.0f, 0.0f}, {0.1f, 0.05f, 0.0f}, {0.25f, 0.15f, 0.02f}};
    std::vector<u32> indices;
    PassTest::TestImage motion{vk::Format::eR16G16Sfloat, kSize, kSize,
                               vk::ImageUsageFlagBits::eStorage};
    PassTest::TestImage hair{vk::Format::eR8Unorm, kSize, kSize, vk::ImageUsageFlagBits::eStorage};
    // Per pixel: 16 bytes of the object attachment at offset 0, 4 bytes of half-float motion at
    // 16n, and 4 bytes of depth at 20n.
    VkTest::HostBuffer readback{rig.instance, kSize * kSize * (16 + 4 + 4)};
    // Created only in the last frame and destroyed once the loop is over.
    vk::ImageView depth_view{};
    for (u32 f = 0; f < std::size(frames); ++f) {
        const Frame& frame = frames[f];
        const bool last = f + 1 == std::size(frames);
        rig.Gpu([&] {
            Vulkan::Rasterizer& raster = rig.Raster();
            // The frame boundary as the rasterizer runs it at a display pass.
            camera->OnDisplayPass(VideoCore::NullImageId);
            objects->OnFrameStart();
            const std::vector<f32> block = CameraBlock(frame.camera_x);
            const std::array<f32, 4> viewport{16.0f, 16.0f, 1.0f, 0.0f};
            // 20 floats reach the end of the matrix written from float 4.
            camera->OnKv8Constants(block.data(), 20, viewport.data());

            // The gate over the draw's constants, then its record.
            const std::array<f32, 2> constants{frame.dx, frame.dy};
            // The hash differs in each frame because dx and dy do. With the fixed key below, the
            // gate opens from frame 2 on.
            const u64 hash = XXH3_64bits(constants.data(), sizeof(constants));
            const Vulkan::Motion::History::GateKey key{0xB1, 0x77, 0, 3, 1, 0, 0};
            u32 index = 0;
            // While the gate stays closed, index stays 0 and the shader gets motion_param 0,
            // meaning no record.
            if (objects->Gate(key, hash)) {
                index = objects->PrepareDraw(Vulkan::Motion::Draw{.vs_hash = 0xB1,
                                                                  .vertex_input_hash = 0x77,
                                                                  .index_count = 3,
                                                                  .instance_count = 1,
                                                                  .vertex_count = 3});
            }
            indices.push_back(index);

            raster.PrepareRenderState(pipeline);
            const VideoCore::ImageId color_id = raster.ColorSlots()[0].id;
            const VideoCore::ImageId depth_id = raster.DepthSlot().id;
            VideoCore::Image& depth_image = raster.GetTextureCache().GetImage(depth_id);
            rig.runtime->ClearImage(raster.GetTextureCache().GetImage(color_id),
                                    VideoCore::SubresourceRange{}, vk::ClearValue{});
            // The depth image must be in transfer-destination layout, with the barrier flushed,
            // before the recorded clear to kBackground runs.
            rig.runtime->Transit(depth_image, vk::ImageLayout::eTransferDstOptimal,
                                 vk::PipelineStageFlagBits2::eTransfer,
                                 vk::AccessFlagBits2::eTransferWrite);
            rig.runtime->FlushBarriers();
            rig.scheduler->Record(
                [image = depth_image.backing->image.image](vk::CommandBuffer cmd) {
                    cmd.clearDepthStencilImage(
                        image, vk::ImageLayout::eTransferDstOptimal,
                        vk::ClearDepthStencilValue{kBackground, 0},
                        vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1});
                });
            const Vulkan::RenderState state = raster.BeginRendering(pipeline);
            EXPECT_EQ(state.num_color_attachments, 8);
            // BeginRendering must place the object motion's own view at attachment 7.
            EXPECT_EQ(state.color_attachments[7].image_view, objects->AttachmentView());
            raster.UpdateDynamicState(pipeline, false);
            // Barriers queued by the state update are flushed before the rendering scope opens.
            rig.runtime->FlushBarriers();
            rig.scheduler->BeginRendering(state);
            // The scale fields are half the extent. dx and dy travel as raw float bits in user
            // data, and motion_param carries the record index.
            Shader::PushData push{};
            push.xscale = kSize / 2.0f;
            push.yscale = kSize / 2.0f;
            push.ud_regs[0] = std::bit_cast<u32>(frame.dx);
            push.ud_regs[1] = std::bit_cast<u32>(frame.dy);
            push.motion_param = index;
            rig.scheduler->Record([handle = pipeline->Handle(), layout = pipeline->GetLayout(),
                                   push](vk::CommandBuffer cmd) {
                cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
                // The draw uses no vertex bindings or attributes.
                cmd.setVertexInputEXT({}, {});
                cmd.pushConstants(layout, static_cast<vk::ShaderStageFlags>(0x1F), 0, sizeof(push),
                                  &push);
                cmd.draw(3, 1, 0, 0);
            });
            rig.scheduler->EndRendering();
            raster.ResetBindings(false);
            // Earlier frames end here. Only the last one goes on to the camera pass and the
            // readback.
            if (!last) {
                rig.scheduler->Finish();
                return;
            }

            // The upscaler's step: depth readable by compute, the two outputs in General.
            rig.runtime->Transit(
                depth_image, vk::ImageLayout::eGeneral,
                vk::PipelineStageFlagBits2::eComputeShader | vk::PipelineStageFlagBits2::eTransfer,
                vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eTransferRead);
            rig.runtime->FlushBarriers();
            // A depth-aspect-only view of the depth image for the camera pass.
            auto [result, view] = rig.instance.GetDevice().createImageView(vk::ImageViewCreateInfo{
                .image = depth_image.backing->image.image,
                .viewType = vk::ImageViewType::e2D,
                .format = depth_image.info.pixel_format,
                .subresourceRange = {vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1}});
            Vulkan::Check(result);
            depth_view = view;
            const vk::CommandBuffer cmd = rig.scheduler->CommandBuffer();
            // Both outputs move from Undefined to General, discarding any earlier contents.
            PassTest::Barrier(cmd, motion.image.image, vk::ImageLayout::eUndefined,
                              vk::ImageLayout::eGeneral);
            PassTest::Barrier(cmd, hair.image.image, vk::ImageLayout::eUndefined,
                              vk::ImageLayout::eGeneral);
            camera->RecordMotion(cmd, depth_view, motion.view, hair.view, kSize, kSize);
            const vk::Image attachment = objects->AttachmentImage();
            // The camera must see an object motion image of the target's size.
            ASSERT_TRUE(camera->ObjectMotionImage(kSize, kSize));
            // Covers every earlier write, both the draw's attachment 7 and the camera pass's
            // outputs, before the copies read them.
            const vk::MemoryBarrier2 to_transfer{
                .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
                .dstAccessMask = vk::AccessFlagBits2::eTransferRead};
            cmd.pipelineBarrier2(
                vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &to_transfer});
            const vk::ImageSubresourceLayers color{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
            cmd.copyImageToBuffer(
                attachment, vk::ImageLayout::eGeneral, readback.buffer,
                vk::BufferImageCopy{.imageSubresource = color, .imageExtent = {kSize, kSize, 1}});
            cmd.copyImageToBuffer(motion.image.image, vk::ImageLayout::eGeneral, readback.buffer,
                                  vk::BufferImageCopy{.bufferOffset = kSize * kSize * 16,
                                                      .imageSubresource = color,
                                                      .imageExtent = {kSize, kSize, 1}});
            cmd.copyImageToBuffer(
                depth_image.backing->image.image, vk::ImageLayout::eGeneral, readback.buffer,
                vk::BufferImageCopy{.bufferOffset = kSize * kSize * 20,
                                    .imageSubresource = {vk::ImageAspectFlagBits::eDepth, 0, 0, 1},
                                    .imageExtent = {kSize, kSize, 1}});
            // Makes the copied bytes visible to host reads once the work has finished.
            const vk::MemoryBarrier2 to_host{.srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
                                             .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                             .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                                             .dstAccessMask = vk::AccessFlagBits2::eHostRead};
            cmd.pipelineBarrier2(
                vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
            rig.scheduler->Finish();
        });
    }
    // Destroyed only here, after the last frame's commands have finished.
    rig.instance.GetDevice().destroyImageView(depth_view);

    // Frame 1: seen for the first time, no record. Frame 2: a record that stores positions.
    // Frame 3: a record that also reads the previous ones.
    ASSERT_EQ(indices.size(), 3u);
    EXPECT_EQ(indices[0], 0u);
    ASSERT_NE(indices[1], 0u);
    ASSERT_NE(indices[2], 0u);
    const auto record = objects->ReadRecord(indices[2]);
    EXPECT_EQ(record.flags, 3u);
    EXPECT_EQ(record.vertex_count, 3u);
    // Frame 3's record links to the positions frame 2 stored.
    EXPECT_EQ(record.previous_base, objects->ReadRecord(indices[1]).current_base);
    EXPECT_EQ(objects->ReadRecord(indices[1]).flags, 1u);

    // Mapped memory is invalidated before the host reads what the GPU wrote.
    readback.Invalidate();
    const u32 n = kSize * kSize;
    std::vector<f32> texels(4 * n);
    std::memcpy(texels.data(), readback.Data(), 16 * n);
    std::vector<f32> depth(n);
    std::memcpy(depth.data(), readback.Data() + 20 * n, 4 * n);
    std::vector<f32> got(2 * n);
    // The motion image is R16G16, so each pixel's two halves are widened to floats.
    for (u32 i = 0; i < 2 * n; ++i) {
        u16 h;
        std::memcpy(&h, readback.Data() + 16 * n + 2 * i, 2);
        got[i] = HalfToFloat(h);
    }

    // The triangle moved by (0.15, 0.10) in clip space = (2.4, 1.6) pixels; its motion points
    // back. Its centroid in frame 3 lies at clip (0.25, 0.15 - 1/6).
    const f32 want_x = -0.15f * kSize / 2;
    // The move from frame 2 to frame 3 is (0.25 - 0.1, 0.15 - 0.05) = (0.15, 0.10) in clip space.
    // Times 16 pixels that is (2.4, 1.6), negated because motion points back.
    const f32 want_y = -0.10f * kSize / 2;
    // cx = 1.25 × 16 = 20. cy = (0.15 - 0.1667 + 1) × 16 ≈ 15.7, truncated to 15.
    const u32 cx = static_cast<u32>((0.25f + 1.0f) * kSize / 2);
    const u32 cy = static_cast<u32>((0.15f - 1.0f / 6.0f + 1.0f) * kSize / 2);
    const f32* inside = &texels[4 * (cy * kSize + cx)];
    EXPECT_NEAR(inside[0], want_x, 1e-3f);
    EXPECT_NEAR(inside[1], want_y, 1e-3f);
    // The third channel is 1 inside the triangle, and the fourth must equal the depth buffer
    // there.
    EXPECT_EQ(inside[2], 1.0f);
    EXPECT_EQ(inside[3], depth[cy * kSize + cx]) << "the attachment keeps the surface's depth";
    EXPECT_LT(depth[cy * kSize + cx], kBackground);
    // Texel 0 is pixel (0, 0), outside the triangle.
    EXPECT_EQ(texels[0], 0.0f) << "outside the triangle the attachment stays cleared";
    EXPECT_EQ(texels[3], 0.0f);
    EXPECT_NEAR(got[2 * (cy * kSize + cx)], want_x, 0.01f);
    EXPECT_NEAR(got[2 * (cy * kSize + cx) + 1], want_y, 0.01f);
    EXPECT_GT(std::abs(got[0]), 0.01f) << "the camera moved: the background has motion";

    // The whole image against numpy.
    const Reference ref = RunReference(kSize, kSize, camera->MotionConstants(kSize, kSize, true),
                                       depth, texels, std::vector<f32>(64, 0.0f));
    u32 wrong = 0;
    for (u32 i = 0; i < n; ++i) {
        if ((!Near16(got[2 * i], ref.motion[2 * i]) ||
             !Near16(got[2 * i + 1], ref.motion[2 * i + 1])) &&
            wrong++ < 4) {
            ADD_FAILURE() << "pixel " << i % kSize << "," << i / kSize << " got (" << got[2 * i]
                          << ", " << got[2 * i + 1] << "), want (" << ref.motion[2 * i] << ", "
                          << ref.motion[2 * i + 1] << ")";
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// The gate over a draw's vertex-stage constants: a buffer of 16-byte records whose size is of a
// hashed class opens the gate when its bytes change; one of the stop class opens it always; one
// above 16 KiB is never looked at, however many records its descriptor counts (16 times the
// count is not taken modulo 2^32, where it would fall back into a hashed or stop size).
TEST_F(MotionRoad, GateHashesConstantBuffersByTheirWholeSize) {
    auto* objects = dynamic_cast<Vulkan::ObjectMotion*>(rig.Raster().GetObjectMotion());
    ASSERT_NE(objects, nullptr);
    ASSERT_TRUE(objects->Enabled());
    // 64 KiB of guest memory holds the constant buffer the descriptor points at.
    const VAddr constants = MapGuestRange(0x10000);
    Vulkan::GraphicsPipeline* pipeline = nullptr;
    rig.Gpu([&] {
        FakePipelines::Graphics g{.vs = k_moving_vert, .fs = k_moving_frag};
        g.vs_info.pgm_hash = 0xC7;
        g.fs_info.pgm_hash = 0xC8;
        // The vertex stage reads one buffer through user data 0, and ud_mask 0xF covers the four
        // descriptor words.
        g.vs_info.AddBuffer(UserDataBuffer(0, false));
        g.vs_info.ud_mask = 0xF;
        g.object_motion = true;
        g.key = FakePipelines::SimpleKey(0xC7, 0xC8);
        g.key.motion_variant = 1;
        pipeline = rig.pipelines.AddGraphics(g, 0x310);
        rig.Regs()[R::VgtNumIndices] = 3;
        rig.Regs()[R::VgtNumInstances] = 1;
    });
    struct Case {
        u32 records;
        bool first;  ///< a slot in the first frame
        bool second; ///< a slot in the second frame, whose constants differ
    };
    // 16 bytes per record: 9 gives 144 and 40 gives 640. 0x10000009 × 16 = 2^32 + 144 and
    // 0x10000028 × 16 = 2^32 + 640. The stop class opens even in the first frame, while the hashed
    // class opens only once the bytes change.
    const Case cases[] = {
        {9, false, true},           // 144 bytes: hashed
        {40, true, true},           // 640 bytes: stop
        {0x10000009, false, false}, // 4 GiB + 144 bytes: ignored
        {0x10000028, false, false}, // 4 GiB + 640 bytes: ignored
    };
    const u32 vs_ud = AmdGpu::Reg::ShaderPgmLo(static_cast<u32>(Shader::HwStage::Vertex)) +
                      AmdGpu::Reg::UserDataOffset;
    for (const Case& c : cases) {
        std::array<u32, 2> slots{};
        rig.Gpu([&] {
            // Two frame starts: the gate forgets the previous case.
            objects->OnFrameStart();
            objects->OnFrameStart();
            // The address is split over words 0 and 1, the 16-byte record size sits in the upper
            // half of word 1, and the record count is in word 2.
            rig.Regs()[vs_ud + 0] = static_cast<u32>(constants);
            rig.Regs()[vs_ud + 1] = static_cast<u32>(constants >> 32) | (16u << 16);
            rig.Regs()[vs_ud + 2] = c.records;
            rig.Regs()[vs_ud + 3] = (14u << 15) | (7u << 12);
            // What pipeline selection does for every draw: the stage reads its user data anew.
            const_cast<Shader::Info*>(pipeline->GetStages()[3])->RefreshFlatBuf();
            for (u32 frame = 0; frame < 2; ++frame) {
                if (frame != 0) {
                    objects->OnFrameStart();
                }
                // The first float differs per case and the second per frame, so the buffer's bytes
                // change between the two frames.
                std::array<f32, 4> value{static_cast<f32>(c.records), static_cast<f32>(frame), 0.0f,
                                         1.0f};
                ASSERT_EQ(runtime_memory_write_backing(constants, value.data(), sizeof(value)), 1);
                // motion_param in the push data gives the slot this draw was given, 0 when it got
                // none.
                rig.Raster().PrepareObjectMotion(pipeline, false, 0, 0);
                slots[frame] = rig.Raster().PushData().motion_param;
            }
            rig.scheduler->Finish();
        });
        EXPECT_EQ(slots[0] != 0, c.first) << c.records;
        EXPECT_EQ(slots[1] != 0, c.second) << c.records;
    }
}

TEST_F(MotionRoad, RecordLimitsAndTheSwitchedOffOptimization) {
    auto* objects = dynamic_cast<Vulkan::ObjectMotion*>(rig.Raster().GetObjectMotion());
    ASSERT_NE(objects, nullptr);
    rig.Gpu([&] {
        objects->OnFrameStart();
        // Each frame's records start at bank × RecordsPerBank + 1 and run consecutively. Distinct
        // vs hashes keep every draw a new one.
        const u64 bank = objects->FrameCount() % Vulkan::ObjectMotion::Banks;
        u32 last = 0;
        for (u32 i = 0; i < Vulkan::ObjectMotion::RecordsPerBank; ++i) {
            last = objects->PrepareDraw(
                Vulkan::Motion::Draw{.vs_hash = 0xC0 + i, .instance_count = 1, .vertex_count = 1});
            ASSERT_EQ(last, bank * Vulkan::ObjectMotion::RecordsPerBank + i + 1);
        }
        const auto record = objects->ReadRecord(last);
        EXPECT_EQ(record.flags, 1u);
        EXPECT_EQ(record.vertex_count, 1u);
        // Once the bank is full, the next draw gets 0 instead of a record.
        EXPECT_EQ(objects->PrepareDraw(Vulkan::Motion::Draw{
                      .vs_hash = 0xBAD, .instance_count = 1, .vertex_count = 1}),
                  0u)
            << "the 8193rd draw of a frame";

        objects->OnFrameStart();
        // While this ScopedMask clears bit 29, the gate still counts a first-seen key as still. A
        // new draw gets no record either.
        VkTest::ScopedMask off{1ull << 29, 0};
        const u64 still = objects->GetHistory().counters.still;
        const Vulkan::Motion::History::GateKey key{0xC1, 1, 0, 3, 1, 0, 0};
        EXPECT_FALSE(objects->Gate(key, 5));
        EXPECT_EQ(objects->GetHistory().counters.still, still + 1) << "the gate still counts";
        EXPECT_EQ(objects->PrepareDraw(Vulkan::Motion::Draw{
                      .vs_hash = 0xC2, .instance_count = 1, .vertex_count = 3}),
                  0u);
        rig.scheduler->Finish();
    });
}

} // namespace
