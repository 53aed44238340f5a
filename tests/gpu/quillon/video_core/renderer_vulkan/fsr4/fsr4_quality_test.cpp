// Quality of both FSR 4 paths with the build's assets on lavapipe: a jittered pattern moving
// under constant motion, 640x360 -> 1280x720 over 32 frames, against a native render, bilinear
// (numpy) and FSR 1 EASU of the last frame (our host pass); then a cut with a reset.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

#include "tests/gpu/quillon/video_core/renderer_vulkan/fsr4/fsr4_driver_rig.h"
#include "video_core/renderer_vulkan/fsr4/fsr411_replay.h"
#include "video_core/renderer_vulkan/host_passes/fsr_easu_comp.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"

namespace {

using namespace Fsr4Test;
namespace fs = std::filesystem;

// 2x in each direction; frames 0..31 form the moving sequence and frame 32 is the cut.
constexpr u32 RW = 640, RH = 360, OW = 1280, OH = 720, kFrames = 32;

const char* Script() {
    return KV8_FSR4_TEST_DIR "/fsr4_quality.py";
}

// Reads count raw floats. The vector starts zeroed, so a short file leaves zeros at the end and
// fails the good() check.
std::vector<float> LoadF32(const fs::path& path, size_t count) {
    std::vector<float> v(count);
    std::ifstream f{path, std::ios::binary};
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * 4));
    EXPECT_TRUE(f.good()) << path;
    return v;
}

// Writes one half per float in order; rgba must hold four floats per pixel of the image.
void ToHost(const Image& img, const std::vector<float>& rgba) {
    auto* px = reinterpret_cast<uint16_t*>(img.host.Data());
    for (size_t i = 0; i < rgba.size(); ++i) {
        px[i] = ToHalf(rgba[i]);
    }
}

// Widens every half of the host copy to float and writes them raw, four per pixel.
void SaveHost(const Image& img, const fs::path& path) {
    const auto* px = reinterpret_cast<const uint16_t*>(img.host.Data());
    std::vector<float> v(u64{img.width} * img.height * 4);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = Half(px[i]);
    }
    std::ofstream f{path, std::ios::binary};
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

/// FSR 1 EASU (the presenter's pass) of one image into another.
void Easu(const Image& input, const Image& output) {
    const vk::Device device = Instance().GetDevice();
    auto [rs, sampler] = device.createSampler(
        vk::SamplerCreateInfo{.magFilter = vk::Filter::eLinear,
                              .minFilter = vk::Filter::eLinear,
                              .addressModeU = vk::SamplerAddressMode::eClampToEdge,
                              .addressModeV = vk::SamplerAddressMode::eClampToEdge,
                              .addressModeW = vk::SamplerAddressMode::eClampToEdge,
                              .maxLod = 1000.0f});
    Vulkan::Check(rs);
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{.binding = 0,
                                       .descriptorType = vk::DescriptorType::eSampledImage,
                                       .descriptorCount = 1,
                                       .stageFlags = vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{.binding = 1,
                                       .descriptorType = vk::DescriptorType::eStorageImage,
                                       .descriptorCount = 1,
                                       .stageFlags = vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{.binding = 2,
                                       .descriptorType = vk::DescriptorType::eSampler,
                                       .descriptorCount = 1,
                                       .stageFlags = vk::ShaderStageFlagBits::eCompute,
                                       .pImmutableSamplers = &sampler}};
    auto [r1, set_layout] = device.createDescriptorSetLayout(
        {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
         .bindingCount = 3,
         .pBindings = bindings.data()});
    Vulkan::Check(r1);
    const vk::PushConstantRange range{.stageFlags = vk::ShaderStageFlagBits::eCompute,
                                      .size = sizeof(Vulkan::HostPasses::FsrPass::Constants)};
    auto [r2, layout] = device.createPipelineLayout({.setLayoutCount = 1,
                                                     .pSetLayouts = &set_layout,
                                                     .pushConstantRangeCount = 1,
                                                     .pPushConstantRanges = &range});
    Vulkan::Check(r2);
    auto [r3, module] =
        device.createShaderModule({.codeSize = sizeof(FSR_EASU_COMP), .pCode = FSR_EASU_COMP});
    Vulkan::Check(r3);
    auto [r4, pipeline] = device.createComputePipeline(
        {},
        {.stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
         .layout = layout});
    Vulkan::Check(r4);
    const auto constants = Vulkan::HostPasses::FsrPass::EasuConstants(
        {input.width, input.height}, {output.width, output.height}, false);
    // Group counts come from the output size, since each invocation writes output pixels.
    const vk::Extent2D groups =
        Vulkan::HostPasses::FsrPass::GroupCount({output.width, output.height});
    VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) {
        input.Upload(cmd);
        const vk::DescriptorImageInfo in{.imageView = input.view,
                                         .imageLayout = vk::ImageLayout::eGeneral};
        const vk::DescriptorImageInfo out{.imageView = output.view,
                                          .imageLayout = vk::ImageLayout::eGeneral};
        const std::array writes{
            vk::WriteDescriptorSet{.dstBinding = 0,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eSampledImage,
                                   .pImageInfo = &in},
            vk::WriteDescriptorSet{.dstBinding = 1,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageImage,
                                   .pImageInfo = &out}};
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(constants),
                          &constants);
        cmd.dispatch(groups.width, groups.height, 1);
        output.Download(cmd);
    });
    device.destroyPipeline(pipeline);
    device.destroyShaderModule(module);
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
    device.destroySampler(sampler);
}

// A script writes the jitter table and the frames into a per-process directory. Both FSR 4 paths
// then run the 33 frames, and EASU upscales the last frame before the cut. The script then scores
// every saved output against its references.
TEST(Fsr4Quality, BothPathsBeatSpatialUpscalingAndForgetACut) {
    const fs::path dir =
        fs::temp_directory_path() / ("kv8_fsr4_quality_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string make = std::string{KV8_PYTHON} + " " + Script() + " make " + dir.string();
    ASSERT_EQ(std::system(make.c_str()), 0);
    // Two floats per frame, cut included: (32+1)*2 = 66.
    const std::vector<float> jitters = LoadF32(dir / "jitters.f32", (kFrames + 1) * 2);
    auto frame = [&](u32 t) {
        return LoadF32(dir /
                           (t < kFrames ? "color_" + std::to_string(t) + ".f32" : "color_cut.f32"),
                       u64{RW} * RH * 4);
    };
    // Content moves by (1.5, 0.75) output pixels a frame: it was there (minus) in render pixels.
    const float mv[2] = {-0.75f, -0.375f};
    {
        // Picks the preset and tier by name instead of by size.
        const V07Assets assets{"performance", "1080"};
        Driver drv{assets, RW, RH, OW, OH};
        ASSERT_EQ(drv.created, 0);
        drv.SetMotion(mv[0], mv[1]);
        for (u32 t = 0; t <= kFrames; ++t) {
            ToHost(drv.color, frame(t));
            ASSERT_EQ(drv.Frame([&](Fsr4UpscaleDispatchDesc& d) {
                d.jitterOffset[0] = jitters[t * 2];
                d.jitterOffset[1] = jitters[t * 2 + 1];
                // Resets on the first frame and on the cut, so the cut frame starts with no
                // history.
                d.reset = t == 0 || t == kFrames;
            }),
                      0);
            // Frame 31 is the last before the cut; after the loop the output holds the cut frame.
            if (t == kFrames - 1) {
                SaveHost(drv.output, dir / "out_v07.f32");
            }
        }
        SaveHost(drv.output, dir / "out_v07_cut.f32");
    }
    {
        Image color{vk::Format::eR16G16B16A16Sfloat, RW, RH, 8};
        Image depth{vk::Format::eR32Sfloat, RW, RH, 4};
        Image motion{vk::Format::eR16G16Sfloat, RW, RH, 4};
        Image output{vk::Format::eR16G16B16A16Sfloat, OW, OH, 8};
        auto* m = reinterpret_cast<uint16_t*>(motion.host.Data());
        for (u64 i = 0; i < u64{RW} * RH; ++i) {
            m[i * 2] = ToHalf(mv[0]);
            m[i * 2 + 1] = ToHalf(mv[1]);
        }
        // The motion is constant, so it is uploaded once; colour is uploaded inside each frame's
        // command buffer, before recording.
        VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) { motion.Upload(cmd); });
        Fsr411::Upscaler up{Physical(), Device(), AssetRoot() + "/fsr4_411", true};
        for (u32 t = 0; t <= kFrames; ++t) {
            ToHost(color, frame(t));
            bool ok = false;
            VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) {
                color.Upload(cmd);
                Fsr411::Frame f{};
                f.commandBuffer = static_cast<VkCommandBuffer>(cmd);
                f.colorView = static_cast<VkImageView>(color.view);
                f.depthView = static_cast<VkImageView>(depth.view);
                f.velocityView = static_cast<VkImageView>(motion.view);
                f.outputView = static_cast<VkImageView>(output.view);
                f.outputSize = {OW, OH};
                f.renderSize = {RW, RH};
                f.jitter[0] = jitters[t * 2];
                f.jitter[1] = jitters[t * 2 + 1];
                f.motionVectorScale[0] = f.motionVectorScale[1] = 1.0f;
                f.preExposure = 1.0f;
                f.reset = t == 0 || t == kFrames;
                ok = up.Record(f);
                output.Download(cmd);
            });
            // The assertion is made outside the command buffer lambda, through the captured flag.
            ASSERT_TRUE(ok) << up.Error();
            if (t == kFrames - 1) {
                SaveHost(output, dir / "out_r411.f32");
            }
        }
        SaveHost(output, dir / "out_r411_cut.f32");
        // Reloads frame 31 so EASU works on the same frame as the saved temporal outputs; the
        // output image is reused and overwritten.
        ToHost(color, frame(kFrames - 1));
        Easu(color, output);
        SaveHost(output, dir / "out_easu.f32");
    }
    const std::string score = std::string{KV8_PYTHON} + " " + Script() + " score " + dir.string();
    // Only the first line of the script's output is read, and its exit status must be 0.
    FILE* p = ::popen(score.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[1024]{};
    ASSERT_NE(std::fgets(line, sizeof(line), p), nullptr);
    ASSERT_EQ(::pclose(p), 0);
    std::map<std::string, double> r;
    std::istringstream in{line};
    // Splits the line into whitespace-separated key=value items; for example, "v07=31.2" sets
    // r["v07"] to 31.2.
    for (std::string item; in >> item;) {
        const size_t eq = item.find('=');
        r[item.substr(0, eq)] = std::stod(item.substr(eq + 1));
    }
    std::printf("PSNR (dB): %s", line);
    for (const char* path : {"v07", "r411"}) {
        // Each temporal path must beat both spatial upscales by more than 1 dB. A key the script
        // did not print reads as 0 through operator[].
        EXPECT_GT(r[path], r["bilinear"] + 1.0) << path;
        EXPECT_GT(r[path], r["easu"] + 1.0) << path;
        // After the cut the old pattern leaves no trace: the error does not follow it, and the
        // first frame already shows the new picture closely.
        EXPECT_LT(r[std::string{"trace_"} + path], 0.05) << path;
        EXPECT_GT(r[std::string{"cut_"} + path], 35.0) << path;
    }
    if (!HasFailure()) {
        // The directory is removed only when every check passed.
        fs::remove_all(dir); // kept for a look otherwise
    }
}

} // namespace
