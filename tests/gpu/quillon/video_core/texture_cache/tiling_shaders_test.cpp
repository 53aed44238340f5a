// The twelve tiling modules on lavapipe: for every swept surface, detiling on the GPU gives
// exactly the CPU model's linear bytes, and tiling those bytes again gives back the tiled
// surface.

#include <gtest/gtest.h>

#include <map>

#include "lavapipe_harness.h"
#include "tiling_cases.h"
#include "tiling_reference.h"
#include "video_core/texture_cache/tiling_info.h"

namespace {

using namespace VideoCore;
using LavapipeHarness::MappedBuffer;
using LavapipeHarness::Shared;

/// The tiler's descriptor layout (push descriptors: tiled, linear, parameters) and one pipeline
/// per specialisation.
class TilingPipelines {
public:
    // Bindings 0 and 1 are storage buffers and binding 2 is a uniform buffer, all on set 0; the
    // writes in Dispatch must use this order.
    TilingPipelines() {
        const vk::Device device = Shared().GetDevice();
        constexpr std::array types{vk::DescriptorType::eStorageBuffer,
                                   vk::DescriptorType::eStorageBuffer,
                                   vk::DescriptorType::eUniformBuffer};
        layout_set =
            Vulkan::CreatePushDescriptorLayout(device, types, vk::ShaderStageFlagBits::eCompute);
        auto [r2, pipeline_layout] = device.createPipelineLayout(
            vk::PipelineLayoutCreateInfo{.setLayoutCount = 1, .pSetLayouts = &layout_set});
        Vulkan::Check(r2);
        layout = pipeline_layout;
    }
    // Every cached pipeline is destroyed before the layouts it was built with.
    ~TilingPipelines() {
        const vk::Device device = Shared().GetDevice();
        for (const auto& [key, pipeline] : pipelines) {
            device.destroyPipeline(pipeline);
        }
        device.destroyPipelineLayout(layout);
        device.destroyDescriptorSetLayout(layout_set);
    }

    // Pipelines are cached by the specialization values in use plus the element width, because the
    // width also chooses the module. The tiler flag reaches the key through the values.
    vk::Pipeline Get(const ImageInfo& info, bool is_tiler) {
        const TilingSpecialization specialization = MakeTilingSpecialization(info, is_tiler);
        const bool macro = AmdGpu::IsMacroTiled(info.array_mode);
        auto key =
            std::make_pair(std::vector<u32>(specialization.values.begin(),
                                            specialization.values.begin() + specialization.count),
                           info.num_bits);
        if (const auto it = pipelines.find(key); it != pipelines.end()) {
            return it->second;
        }
        const vk::Device device = Shared().GetDevice();
        const vk::ShaderModule module =
            Vulkan::CompileSPV(TilingModule(info.num_bits, macro), device);
        std::array<vk::SpecializationMapEntry, 14> entries{};
        // Constant i is read from bytes 4*i to 4*i+3 of values; only the first count entries are
        // filled.
        for (u32 i = 0; i < specialization.count; ++i) {
            entries[i] = vk::SpecializationMapEntry{.constantID = i, .offset = 4 * i, .size = 4};
        }
        const vk::SpecializationInfo spec_info{.mapEntryCount = specialization.count,
                                               .pMapEntries = entries.data(),
                                               .dataSize = 4 * specialization.count,
                                               .pData = specialization.values.data()};
        auto [r, pipeline] = device.createComputePipeline(
            {}, vk::ComputePipelineCreateInfo{.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                        .module = module,
                                                        .pName = "main",
                                                        .pSpecializationInfo = &spec_info},
                                              .layout = layout});
        Vulkan::Check(r);
        // The module is destroyed once the pipeline exists, and every later call builds its own.
        device.destroyShaderModule(module);
        pipelines.emplace(key, pipeline);
        return pipeline;
    }

    void Dispatch(vk::CommandBuffer cmd, vk::Pipeline pipeline, vk::DescriptorBufferInfo tiled,
                  vk::DescriptorBufferInfo linear, vk::DescriptorBufferInfo params,
                  u32 groups) const {
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        const std::array<vk::WriteDescriptorSet, 3> writes{{
            {.dstBinding = 0,
             .descriptorCount = 1,
             .descriptorType = vk::DescriptorType::eStorageBuffer,
             .pBufferInfo = &tiled},
            {.dstBinding = 1,
             .descriptorCount = 1,
             .descriptorType = vk::DescriptorType::eStorageBuffer,
             .pBufferInfo = &linear},
            {.dstBinding = 2,
             .descriptorCount = 1,
             .descriptorType = vk::DescriptorType::eUniformBuffer,
             .pBufferInfo = &params},
        }};
        // Descriptors are pushed straight into the command buffer, so no descriptor sets are
        // allocated.
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmd.dispatch(groups, 1, 1);
    }

    size_t Count() const {
        return pipelines.size();
    }

private:
    vk::DescriptorSetLayout layout_set{};
    vk::PipelineLayout layout{};
    std::map<std::pair<std::vector<u32>, u32>, vk::Pipeline> pipelines;
};

/// Tiled bytes whose every 32-bit word is distinct.
std::vector<u8> Pattern(u32 size, u32 seed) {
    std::vector<u8> bytes(size);
    for (u32 i = 0; i < size; ++i) {
        // Byte i is byte i % 4, low byte first, of word i / 4, so each 4-byte group is one word.
        const u32 word = (i / 4) * 2654435761u + seed;
        bytes[i] = static_cast<u8>(word >> (8 * (i % 4)));
    }
    return bytes;
}

void CheckSurface(TilingPipelines& pipelines, const ImageInfo& info, const std::string& name) {
    // guest_size sizes every buffer, and the CPU model's linear bytes must have exactly this size
    // (checked below).
    const u32 size = info.guest_size;
    const std::vector<u8> tiled_bytes = Pattern(size, 7);
    const TilingReference::Layout layout = TilingReference::TiledLayout(info, info.levels);
    const std::vector<u8> expected = TilingReference::Detile(layout, tiled_bytes);

    MappedBuffer tiled{size, LavapipeHarness::kStorage};
    MappedBuffer linear{size, LavapipeHarness::kStorage};
    MappedBuffer retiled{size, LavapipeHarness::kStorage};
    MappedBuffer params{sizeof(TilingInfo), vk::BufferUsageFlagBits::eUniformBuffer};
    std::memcpy(tiled.Data(), tiled_bytes.data(), size);
    // Both output buffers start filled with one byte value, so a byte the shaders never write is
    // caught unless that value happens to match.
    std::memset(linear.Data(), 0xCD, size);
    std::memset(retiled.Data(), 0xCD, size);
    const TilingInfo block = MakeTilingInfo(info, info.levels);
    std::memcpy(params.Data(), &block, sizeof(block));

    const u32 elem = info.num_bits / 8;
    // Rounds the element count up to whole groups of 64; 1000 elements give 16 groups.
    const u32 groups = (size / elem + 63) / 64;
    const vk::Pipeline detiler = pipelines.Get(info, false);
    const vk::Pipeline tiler = pipelines.Get(info, true);
    LavapipeHarness::RunOnce([&](vk::CommandBuffer cmd) {
        pipelines.Dispatch(cmd, detiler, {tiled.buffer, 0, size}, {linear.buffer, 0, size},
                           {params.buffer, 0, sizeof(TilingInfo)}, groups);
        // Makes the detiler's writes to linear visible to the tiler's reads; without it the tiler
        // could read bytes not yet written.
        const vk::MemoryBarrier barrier{.srcAccessMask = vk::AccessFlagBits::eShaderWrite,
                                        .dstAccessMask = vk::AccessFlagBits::eShaderRead};
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                            vk::PipelineStageFlagBits::eComputeShader, {}, barrier, {}, {});
        // The tiler writes into a separate buffer, so the final memcmp against the original
        // pattern checks the round trip.
        pipelines.Dispatch(cmd, tiler, {retiled.buffer, 0, size}, {linear.buffer, 0, size},
                           {params.buffer, 0, sizeof(TilingInfo)}, groups);
    });
    ASSERT_EQ(expected.size(), size) << name;
    for (u32 i = 0; i < size; ++i) {
        // Byte-by-byte comparison so the failure names the first differing byte.
        ASSERT_EQ(linear.Data()[i], expected[i]) << name << ": detiled byte " << i;
    }
    ASSERT_EQ(std::memcmp(retiled.Data(), tiled_bytes.data(), size), 0) << name << ": retiled";
}

// One program per element width, so that the widths run in parallel.
class TilingShadersByWidth : public testing::TestWithParam<u32> {};

TEST_P(TilingShadersByWidth, EveryTileModeMatchesTheCpuModel) {
    // One cache per test, so cases of this width share pipelines and all of them are freed when
    // the test ends.
    TilingPipelines pipelines;
    for (const auto& c : TilingCases::AllCases()) {
        if (c.bits != GetParam()) {
            continue;
        }
        CheckSurface(pipelines, c.info, c.Name());
        // An ASSERT inside CheckSurface returns only from CheckSurface, so this check stops the
        // loop after the first fatal failure.
        if (HasFatalFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, TilingShadersByWidth,
                         testing::Values(8u, 16u, 32u, 64u, 96u, 128u),
                         [](const testing::TestParamInfo<u32>& info) {
                             // Gives test names such as "32bpp".
                             return std::to_string(info.param) + "bpp";
                         });

TEST(TilingShaders, BlockCompressedAndSwizzledSurfaces) {
    TilingPipelines pipelines;
    for (u32 mode : {10u, 13u, 14u, 20u}) {
        for (auto format : {AmdGpu::DataFormat::FormatBc1, AmdGpu::DataFormat::FormatBc3}) {
            const ImageInfo info = TilingCases::Describe(mode, format, 300, 200, 5, 1);
            CheckSurface(pipelines, info,
                         std::string(AmdGpu::NameOf(info.tile_mode)) + " bc" +
                             std::to_string(static_cast<u32>(format)));
        }
    }
    ImageInfo swizzled = TilingCases::Describe(14, AmdGpu::DataFormat::Format32, 256, 256, 3, 2);
    // Only three of the sixteen swizzles the layout test sweeps are run on the GPU.
    for (u32 swizzle : {1u, 6u, 15u}) {
        swizzled.bank_swizzle = static_cast<u8>(swizzle);
        CheckSurface(pipelines, swizzled, "swizzle " + std::to_string(swizzle));
    }
}

} // namespace
