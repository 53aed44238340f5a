// Hot paths of the texture cache's guest-data side:
//   BM_DetileOnGpu:      detiling a 1024 x 1024 32-bit Display2DThin surface (4 MiB) with the
//                        tiling compute shader on the device, submit to completion;
//   BM_CopyBufferOnGpu:  vkCmdCopyBuffer of the same 4 MiB, submit to completion (reference);
//   BM_Xxh3FirstMip:     XXH3-64 of a 4 MiB first mip (the replacement key's hash);
//   BM_Memcpy:           memcpy of the same 4 MiB (reference).
// The program prints the ratios at the end. Run with VK_ICD_FILENAMES naming lavapipe.

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <xxhash.h>

#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_utils.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/tiling_info.h"

namespace {

constexpr u32 kSize = 1024;
// 4,194,304 bytes: 1024 x 1024 four-byte texels, the size every CPU-side and copy benchmark moves.
constexpr u64 kBytes = u64(kSize) * kSize * 4;

Vulkan::Instance& SharedInstance() {
    static Vulkan::Instance instance{-1, false};
    return instance;
}

// Raw descriptor words for the 1024 x 1024 surface. w[2] packs kSize - 1 at bit 0 and again at bit
// 14, w[4] holds kSize - 1 from bit 13, and words 0, 5, 6 and 7 stay zero.
VideoCore::ImageInfo Surface() {
    u32 w[8]{};
    w[1] = (4u << 20) | (7u << 26); // Format32 Float
    w[2] = (kSize - 1) | ((kSize - 1) << 14);
    w[3] = 0xFAC | (10u << 20) | (9u << 28); // Display2DThin, Color2D
    w[4] = (kSize - 1) << 13;
    Shader::ImageResource res{};
    return VideoCore::ImageInfo{AmdGpu::Image::FromWords(w), res};
}

// Owns one buffer and its allocation through the shared instance's allocator. Host buffers use
// upload memory mapped at creation, so info.mapped_data can be written directly; other buffers are
// device-local.
struct Buffer {
    vk::Buffer buffer{};
    Vulkan::Allocation* allocation = nullptr;
    Vulkan::AllocationInfo info{};
    explicit Buffer(u64 size, vk::BufferUsageFlags usage, bool host) {
        Vulkan::Check(SharedInstance().GetAllocator().CreateBuffer(
            vk::BufferCreateInfo{.size = size, .usage = usage},
            Vulkan::AllocationCreateInfo{.usage = host ? Vulkan::MemoryUsage::Upload
                                                       : Vulkan::MemoryUsage::DeviceLocal,
                                         .mapped = host},
            buffer, allocation, &info));
    }
    ~Buffer() {
        SharedInstance().GetAllocator().DestroyBuffer(buffer, allocation);
    }
};

/// A command buffer re-recorded and submitted to completion per iteration.
class Submitter {
public:
    // The pool allows single command buffers to be reset, which lets Run begin the same buffer
    // again every iteration. The fence starts unsignalled.
    Submitter() {
        auto& inst = SharedInstance();
        const vk::Device device = inst.GetDevice();
        auto [r1, p] = device.createCommandPool(
            vk::CommandPoolCreateInfo{.flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                      .queueFamilyIndex = inst.GetQueueFamilyIndex()});
        Vulkan::Check(r1);
        pool = p;
        auto [r2, cmds] = device.allocateCommandBuffers(
            vk::CommandBufferAllocateInfo{.commandPool = pool, .commandBufferCount = 1});
        Vulkan::Check(r2);
        cmd = cmds[0];
        auto [r3, f] = device.createFence({});
        Vulkan::Check(r3);
        fence = f;
    }
    // Destroying the pool also frees cmd. Every submission has been waited for by then, so nothing
    // is still executing.
    ~Submitter() {
        const vk::Device device = SharedInstance().GetDevice();
        device.destroyFence(fence);
        device.destroyCommandPool(pool);
    }
    // Records through record, submits to the graphics queue and blocks until the fence signals. A
    // timed iteration therefore covers recording, submission and the whole device execution. The
    // fence is reset after the wait so the next submit can signal it again.
    template <typename F>
    void Run(F&& record) {
        const vk::Device device = SharedInstance().GetDevice();
        Vulkan::Check(cmd.begin(vk::CommandBufferBeginInfo{}));
        record(cmd);
        Vulkan::Check(cmd.end());
        Vulkan::Check(SharedInstance().GetGraphicsQueue().submit(
            vk::SubmitInfo{.commandBufferCount = 1, .pCommandBuffers = &cmd}, fence));
        Vulkan::Check(device.waitForFences(fence, VK_TRUE, UINT64_MAX));
        Vulkan::Check(device.resetFences(fence));
    }

private:
    vk::CommandPool pool{};
    vk::CommandBuffer cmd{};
    vk::Fence fence{};
};

void BM_DetileOnGpu(benchmark::State& state) {
    const vk::Device device = SharedInstance().GetDevice();
    const VideoCore::ImageInfo info = Surface();
    const auto storage = vk::BufferUsageFlagBits::eStorageBuffer;
    // The shader's input and output, both device-local storage buffers of the surface's guest
    // size.
    Buffer tiled{info.guest_size, storage, false};
    Buffer linear{info.guest_size, storage, false};
    // Tiling parameters go into a host-visible uniform buffer, written once before the loop and
    // read by each dispatch.
    Buffer params{sizeof(VideoCore::TilingInfo), vk::BufferUsageFlagBits::eUniformBuffer, true};
    const auto block = VideoCore::MakeTilingInfo(info, info.levels);
    std::memcpy(params.info.mapped_data, &block, sizeof(block));

    // Binding order: 0 tiled input, 1 linear output, 2 parameters. The descriptor writes below
    // follow the same order.
    constexpr std::array types{vk::DescriptorType::eStorageBuffer,
                               vk::DescriptorType::eStorageBuffer,
                               vk::DescriptorType::eUniformBuffer};
    const vk::DescriptorSetLayout set_layout =
        Vulkan::CreatePushDescriptorLayout(device, types, vk::ShaderStageFlagBits::eCompute);
    auto [r2, layout] = device.createPipelineLayout(
        vk::PipelineLayoutCreateInfo{.setLayoutCount = 1, .pSetLayouts = &set_layout});
    Vulkan::Check(r2);
    const auto specialization = VideoCore::MakeTilingSpecialization(info, false);
    // Room for at most 14 specialization constants. Constant i reads four bytes at offset 4 * i of
    // values, so with 5 constants the offsets run 0 to 16 and dataSize is 20.
    std::array<vk::SpecializationMapEntry, 14> entries{};
    for (u32 i = 0; i < specialization.count; ++i) {
        entries[i] = vk::SpecializationMapEntry{.constantID = i, .offset = 4 * i, .size = 4};
    }
    const vk::SpecializationInfo spec_info{.mapEntryCount = specialization.count,
                                           .pMapEntries = entries.data(),
                                           .dataSize = 4 * specialization.count,
                                           .pData = specialization.values.data()};
    // The module and pipeline are created before the timed loop, so compilation and pipeline
    // creation are not measured.
    const vk::ShaderModule module = Vulkan::CompileSPV(VideoCore::TilingModule(32, true), device);
    auto [r3, pipeline] = device.createComputePipeline(
        {}, vk::ComputePipelineCreateInfo{.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                    .module = module,
                                                    .pName = "main",
                                                    .pSpecializationInfo = &spec_info},
                                          .layout = layout});
    Vulkan::Check(r3);

    Submitter submitter;
    const vk::DescriptorBufferInfo in{tiled.buffer, 0, info.guest_size};
    const vk::DescriptorBufferInfo out{linear.buffer, 0, info.guest_size};
    const vk::DescriptorBufferInfo par{params.buffer, 0, sizeof(VideoCore::TilingInfo)};
    const std::array<vk::WriteDescriptorSet, 3> writes{{
        {.dstBinding = 0,
         .descriptorCount = 1,
         .descriptorType = vk::DescriptorType::eStorageBuffer,
         .pBufferInfo = &in},
        {.dstBinding = 1,
         .descriptorCount = 1,
         .descriptorType = vk::DescriptorType::eStorageBuffer,
         .pBufferInfo = &out},
        {.dstBinding = 2,
         .descriptorCount = 1,
         .descriptorType = vk::DescriptorType::eUniformBuffer,
         .pBufferInfo = &par},
    }};
    for (auto _ : state) {
        // Descriptors are pushed while recording, so no descriptor pool or set has to exist.
        submitter.Run([&](vk::CommandBuffer cmd) {
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
            cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
            // One workgroup per 64 dwords of the guest size: for the 4 MiB surface, 4,194,304 / 4
            // / 64 = 16,384 groups.
            cmd.dispatch(info.guest_size / 4 / 64, 1, 1);
        });
    }
    state.SetBytesProcessed(state.iterations() * info.guest_size);
    // Teardown after the loop. The submitter is destroyed later, at the end of the function, and
    // has already waited for the last dispatch.
    device.destroyPipeline(pipeline);
    device.destroyShaderModule(module);
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
}

// Same submit-and-wait path as the detile benchmark with a plain copy of kBytes, so the printed
// ratio sets the shader's cost against moving the same bytes.
void BM_CopyBufferOnGpu(benchmark::State& state) {
    const auto usage =
        vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst;
    Buffer src{kBytes, usage, false};
    Buffer dst{kBytes, usage, false};
    Submitter submitter;
    for (auto _ : state) {
        submitter.Run([&](vk::CommandBuffer cmd) {
            cmd.copyBuffer(src.buffer, dst.buffer, vk::BufferCopy{.size = kBytes});
        });
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_Xxh3FirstMip(benchmark::State& state) {
    // 0x5A everywhere except every 97th byte, which takes the low byte of its index, so the input
    // is not one repeated byte.
    std::vector<u8> mip(kBytes, 0x5A);
    for (size_t i = 0; i < mip.size(); i += 97) {
        mip[i] = static_cast<u8>(i);
    }
    for (auto _ : state) {
        // DoNotOptimize keeps the hash result alive, so the call cannot be dropped.
        benchmark::DoNotOptimize(XXH3_64bits(mip.data(), mip.size()));
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<u8> src(kBytes, 0x5A);
    std::vector<u8> dst(kBytes);
    for (auto _ : state) {
        // ClobberMemory makes the copy's writes count as observed, so the memcpy is not removed
        // from the loop.
        std::memcpy(dst.data(), src.data(), kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

// GPU benchmarks use wall time, because a thread blocked on a fence spends little CPU time.
// UseRealTime also adds /real_time to the run names, which is why main looks those names up.
BENCHMARK(BM_DetileOnGpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyBufferOnGpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Xxh3FirstMip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Default reporter: ratios compare each run's wall time.
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("GPU detile time / vkCmdCopyBuffer time (4 MiB): %.2fx\n",
                reporter.Ratio("BM_DetileOnGpu/real_time", "BM_CopyBufferOnGpu/real_time"));
    // Both runs handle kBytes, so inverting the time ratio gives a throughput ratio. For example,
    // hash 400 µs against memcpy 200 µs gives 2.0 here and prints 0.50. A 0 from a filtered-out
    // run stays 0.
    const double hash = reporter.Ratio("BM_Xxh3FirstMip", "BM_Memcpy");
    std::printf("XXH3 throughput / memcpy throughput (4 MiB): %.2f\n", hash > 0 ? 1.0 / hash : 0);
    benchmark::Shutdown();
    return 0;
}
