/*
 * Wraps one v07 model context, with its runtime and four caller images, for tests. The constructor
 * builds the runtime from the assets and allocates colour, depth and motion at the render size and
 * the output at the upscale size. It then creates the context, installing the backend interface
 * only for that one call. Frame begins a runtime frame and reports each image's state to the
 * runtime. It then records upload, dispatch and readback in one command buffer and retires the
 * frame. SetColor and SetMotion fill the half-float host copies that Frame uploads, and Out reads
 * the downloaded output copy.
 */
#pragma once

// The v07 model driver over a runtime on the shared test device, with its four caller images.

#include "tests/gpu/quillon/video_core/renderer_vulkan/fsr4/fsr4_test_rig.h"
#include "video_core/renderer_vulkan/fsr4/fsr4_model.h"

namespace Fsr4Test {

struct Driver {
    Driver(const V07Assets& assets, u32 rw, u32 rh, u32 ow, u32 oh)
        : runtime{&assets}, color{vk::Format::eR16G16B16A16Sfloat, rw, rh, 8},
          depth{vk::Format::eR32Sfloat, rw, rh, 4}, motion{vk::Format::eR16G16Sfloat, rw, rh, 4},
          output{vk::Format::eR16G16B16A16Sfloat, ow, oh, 8} {
        EXPECT_EQ(runtime.result, VK_SUCCESS);
        Fsr4UpscaleCreateDesc create{};
        create.header.type = FSR4_DESC_CREATE;
        create.flags = 33;
        // Rounds each output dimension up to a multiple of 8, so 33 becomes 40, and uses it as the
        // render limit too; with a 32x32 output the limit is 32, so a dispatch render width of 33
        // is refused.
        create.maxRenderSize = {(ow + 7) & ~7u, (oh + 7) & ~7u};
        create.maxUpscaleSize = create.maxRenderSize;
        // The interface is a global setting that is installed just around the create call and
        // cleared afterwards, so later tests do not find it still set.
        ffxFsr4V07SetBackendInterface(&runtime.iface);
        created = ffxFsr4V07CreateContext(&context, &create.header);
        ffxFsr4V07SetBackendInterface(nullptr);
    }
    // A context is only destroyed if creation produced one; a failed create leaves it null.
    ~Driver() {
        if (context != nullptr) {
            ffxFsr4V07DestroyContext(&context);
        }
    }

    Fsr4UpscaleDispatchDesc Desc(vk::CommandBuffer cmd) const {
        Fsr4UpscaleDispatchDesc d{};
        d.header.type = FSR4_DESC_DISPATCH;
        d.commandList = static_cast<VkCommandBuffer>(cmd);
        d.color = color.Resource(4, FSR4_STATE_COMPUTE_READ);
        d.depth = depth.Resource(28, FSR4_STATE_COMPUTE_READ);
        d.motionVectors = motion.Resource(18, FSR4_STATE_COMPUTE_READ);
        d.output = output.Resource(4, FSR4_STATE_UNORDERED_ACCESS);
        d.motionVectorScale[0] = d.motionVectorScale[1] = 1.0f;
        d.renderSize = {color.width, color.height};
        d.upscaleSize = {output.width, output.height};
        d.preExposure = 1.0f;
        return d;
    }

    /// Uploads the colour and motion hosts, runs one dispatch (adjusted by `edit`) and reads the
    /// output back; returns the dispatch's result.
    template <typename Edit>
    int32_t Frame(Edit&& edit, bool upload = true) {
        // Stays -1 if the recorded lambda never runs, so such a frame never reads as a success.
        int32_t result = -1;
        // Pre-increment makes the first frame number 1; the same number is passed to BeginFrame
        // and RetireFrame.
        const uint64_t n = ++frame;
        if (ffxFsr4VkBeginFrame(&runtime.iface, n) != VK_SUCCESS) {
            ADD_FAILURE() << "no frame slot";
            return -1;
        }
        for (const Image* img : {&color, &depth, &motion, &output}) {
            // Only the output image passes true.
            const Fsr4ExternalImageState s = img->State(img == &output);
            EXPECT_EQ(ffxFsr4VkSetExternalImageState(&runtime.iface, &s), VK_SUCCESS);
        }
        VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) {
            // Skipping the upload redispatches whatever the images already hold on the device.
            if (upload) {
                color.Upload(cmd);
                motion.Upload(cmd);
            }
            Fsr4UpscaleDispatchDesc d = Desc(cmd);
            // The edit runs after the defaults from Desc, so it can override any field, including
            // the header type or the command list.
            edit(d);
            result = ffxFsr4V07Dispatch(&context, &d.header);
            output.Download(cmd);
        });
        EXPECT_EQ(ffxFsr4VkRetireFrame(&runtime.iface, n), VK_SUCCESS);
        return result;
    }
    int32_t Frame() {
        return Frame([](Fsr4UpscaleDispatchDesc&) {});
    }

    /// The output's RGB at a pixel.
    std::array<float, 3> Out(u32 x, u32 y) const {
        // Four halves per pixel, row-major, with the index computed in 64 bits; for x 3, y 2 and
        // width 32 the offset is (2*32+3)*4 = 268.
        const uint16_t* px =
            reinterpret_cast<const uint16_t*>(output.host.Data()) + (u64{y} * output.width + x) * 4;
        return {Half(px[0]), Half(px[1]), Half(px[2])};
    }
    void SetColor(u32 x, u32 y, float r, float g, float b) {
        uint16_t* px =
            reinterpret_cast<uint16_t*>(color.host.Data()) + (u64{y} * color.width + x) * 4;
        px[0] = ToHalf(r);
        px[1] = ToHalf(g);
        px[2] = ToHalf(b);
        // Alpha is always written as 1.
        px[3] = ToHalf(1.0f);
    }
    void SetMotion(float x, float y) {
        uint16_t* px = reinterpret_cast<uint16_t*>(motion.host.Data());
        // Every pixel gets the same vector, two halves per pixel.
        for (u64 i = 0; i < u64{motion.width} * motion.height; ++i) {
            px[i * 2] = ToHalf(x);
            px[i * 2 + 1] = ToHalf(y);
        }
    }

    Runtime runtime;
    Image color;
    Image depth;
    Image motion;
    Image output;
    Fsr4V07Context* context = nullptr;
    int32_t created = -1;
    // Frame counter, shared by the begin and retire calls of each frame.
    uint64_t frame = 0;
};

} // namespace Fsr4Test
