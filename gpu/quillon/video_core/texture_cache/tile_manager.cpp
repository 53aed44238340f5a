/*
 * Runs compute shaders that convert images between the guest's tiled layout and a linear one.
 * DetileImage, on the upload side, puts tiling parameters in the stream buffer and dispatches from
 * the guest buffer into device-local staging, returning where the linear data lies. TileImage, on
 * write-back, first downloads the image into staging and then dispatches into the guest buffer.
 * Both use one push-descriptor layout, with two storage buffers and a uniform, and pipelines
 * cached per tiling key. Untiled images skip the shaders on both paths.
 */
#include "video_core/texture_cache/tile_manager.h"

#include <algorithm>
#include <array>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/tiling_info.h"

namespace VideoCore {

// Folds each key field in by multiply and xor, with the two flags packed into bits 0 and 1 of the
// last word. The final shift mixes the high bits into the low ones.
size_t TileManager::TilingKey::Hash::operator()(const TilingKey& key) const {
    u64 h = key.tile_mode;
    h = h * 0x9E3779B97F4A7C15ull ^ key.num_bits;
    h = h * 0x9E3779B97F4A7C15ull ^ key.num_samples;
    h = h * 0x9E3779B97F4A7C15ull ^ (u64(key.is_tiler) | (u64(key.alt_tile) << 1));
    return static_cast<size_t>(h ^ (h >> 29));
}

TileManager::TileManager(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, StreamBuffer& stream_buffer_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, stream_buffer{stream_buffer_} {
    const vk::Device device = instance.GetDevice();
    // These match the three pushed writes by kind and order: bindings 0 and 1 are storage buffers,
    // and binding 2 is the parameter uniform.
    constexpr std::array types{vk::DescriptorType::eStorageBuffer,
                               vk::DescriptorType::eStorageBuffer,
                               vk::DescriptorType::eUniformBuffer};
    desc_layout =
        Vulkan::CreatePushDescriptorLayout(device, types, vk::ShaderStageFlagBits::eCompute);
    auto [layout_result, layout] = device.createPipelineLayout(vk::PipelineLayoutCreateInfo{
        .setLayoutCount = 1,
        .pSetLayouts = &desc_layout,
    });
    ASSERT_MSG(layout_result == vk::Result::eSuccess, "Failed to create pipeline layout: {}",
               Vulkan::ResultName(layout_result));
    pl_layout = layout;
}

TileManager::~TileManager() {
    const vk::Device device = instance.GetDevice();
    // The pipelines are destroyed before the layout they were created with.
    for (const auto& [key, pipeline] : pipelines) {
        device.destroyPipeline(pipeline);
    }
    device.destroyPipelineLayout(pl_layout);
    device.destroyDescriptorSetLayout(desc_layout);
}

vk::Extent2D SplitTilingGroups(u32 groups, const vk::PhysicalDeviceLimits& limits) {
    // Zero groups give a 0 x 1 grid, which dispatches nothing.
    if (groups == 0) {
        return {0, 1};
    }
    const u32 max_x = std::max(limits.maxComputeWorkGroupCount[0], 1u);
    const u32 max_y = std::max(limits.maxComputeWorkGroupCount[1], 1u);
    const u32 width = std::min(groups, max_x);
    // Groups fill rows of up to max_x, so 100000 groups with a limit of 65535 give a 65535 x 2
    // grid, covering more groups than requested.
    const u32 height = static_cast<u32>((u64(groups) + width - 1) / width);
    // Rows of at least 65535 groups of 64 cover every element index a u32 can hold.
    ASSERT_MSG(height <= max_y, "Tiling dispatch of {} workgroups exceeds the device limits",
               groups);
    return {width, height};
}

vk::Pipeline TileManager::GetTilingPipeline(const ImageInfo& info, bool is_tiler) {
    const TilingKey key{static_cast<u32>(info.tile_mode), info.num_bits, info.num_samples, is_tiler,
                        info.alt_tile};
    // Pipelines are cached by tile mode, bits, samples, direction and model. Any other field of
    // info that feeds the specialization is taken from the first image with that key.
    if (const auto it = pipelines.find(key); it != pipelines.end()) {
        return it->second;
    }
    const vk::Device device = instance.GetDevice();
    const TilingSpecialization specialization = MakeTilingSpecialization(info, is_tiler);
    const bool macro_tiled = AmdGpu::IsMacroTiled(info.array_mode);
    const vk::ShaderModule module =
        Vulkan::CompileSPV(TilingModule(info.num_bits, macro_tiled), device);
    const std::string name = TilingPipelineName(info, is_tiler);
    LOG_INFO("Render.Vulkan", "Creating tiling pipeline {}", name);
    Vulkan::SetObjectName(device, module, name);

    std::array<vk::SpecializationMapEntry, 14> entries{};
    // Constants are numbered from 0, four bytes each, back to back in values; count must not
    // exceed the 14 entries.
    for (u32 i = 0; i < specialization.count; ++i) {
        entries[i] = vk::SpecializationMapEntry{.constantID = i, .offset = 4 * i, .size = 4};
    }
    const vk::SpecializationInfo spec_info{
        .mapEntryCount = specialization.count,
        .pMapEntries = entries.data(),
        .dataSize = 4 * specialization.count,
        .pData = specialization.values.data(),
    };
    auto [result, pipeline] =
        device.createComputePipeline({}, vk::ComputePipelineCreateInfo{
                                             .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                       .module = module,
                                                       .pName = "main",
                                                       .pSpecializationInfo = &spec_info},
                                             .layout = pl_layout,
                                         });
    ASSERT_MSG(result == vk::Result::eSuccess, "Detiler pipeline creation failed {}",
               Vulkan::ResultName(result));
    // The pipeline is cached only after creation succeeds; the module is destroyed once the
    // pipeline exists.
    pipelines.emplace(key, pipeline);
    device.destroyShaderModule(module);
    return pipeline;
}

void TileManager::RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& input,
                                       const vk::DescriptorBufferInfo& output,
                                       const vk::DescriptorBufferInfo& params, u32 groups) {
    const vk::Extent2D grid = SplitTilingGroups(groups, instance.GetLimits());
    // The descriptor infos are captured by value so the lambda does not depend on the caller's
    // references. The writes point into these copies only during the push call.
    scheduler.Record(
        [pipeline, layout = pl_layout, input, output, params, grid](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
            const std::array<vk::WriteDescriptorSet, 3> writes{{
                {.dstBinding = 0,
                 .descriptorCount = 1,
                 .descriptorType = vk::DescriptorType::eStorageBuffer,
                 .pBufferInfo = &input},
                {.dstBinding = 1,
                 .descriptorCount = 1,
                 .descriptorType = vk::DescriptorType::eStorageBuffer,
                 .pBufferInfo = &output},
                {.dstBinding = 2,
                 .descriptorCount = 1,
                 .descriptorType = vk::DescriptorType::eUniformBuffer,
                 .pBufferInfo = &params},
            }};
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
            cmdbuf.dispatch(grid.width, grid.height, 1);
        });
}

namespace {

/// Workgroups of 64 invocations for every element of `bytes`; the shaders skip the tail.
u32 GroupCount(u64 bytes, u32 element_bytes) {
    // Partial trailing elements are dropped, and groups are rounded up: 1 MiB of 16-byte elements
    // is 65536 elements, or 1024 groups.
    const u64 elements = bytes / element_bytes;
    return static_cast<u32>((elements + 63) / 64);
}

} // namespace

std::pair<const Buffer*, u64> TileManager::DetileImage(const Buffer& in_buffer, u64 in_offset,
                                                       const ImageInfo& info) {
    // Untiled images are read straight from the guest buffer at their offset.
    if (!info.properties.tiled) {
        return {&in_buffer, in_offset};
    }
    // The parameters cover every level and are placed in the stream buffer at the device's uniform
    // offset alignment.
    const TilingInfo params = MakeTilingInfo(info, info.levels);
    const u64 params_offset = stream_buffer.Copy(
        &params, sizeof(params), instance.GetLimits().minUniformBufferOffsetAlignment);

    const auto staging = runtime.GetStaging().Request(info.guest_size, MemoryType::DeviceLocal);
    // A dispatch cannot be recorded inside a render pass, so rendering ends first. FlushBarriers
    // runs before the dispatch is recorded.
    scheduler.EndRendering();
    runtime.FlushBarriers();

    const vk::DescriptorBufferInfo input{in_buffer.Handle(), in_offset, info.guest_size};
    const vk::DescriptorBufferInfo output{staging.buffer->Handle(), staging.offset,
                                          info.guest_size};
    const vk::DescriptorBufferInfo uniform{stream_buffer.Handle(), params_offset, sizeof(params)};
    const vk::Pipeline pipeline = GetTilingPipeline(info, false);
    RecordTilingDispatch(pipeline, input, output, uniform,
                         GroupCount(info.guest_size, TilingElementBytes(info)));

    // The read of the guest data is remembered too, so that a later write to it waits for the
    // shader.
    runtime.AccessBuffer(in_buffer, in_offset, info.guest_size,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderRead);
    runtime.AccessBuffer(*staging.buffer, staging.offset, info.guest_size,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
    // The caller gets the staging buffer and offset that will hold the linear data once the
    // dispatch runs.
    return {staging.buffer, staging.offset};
}

void TileManager::TileImage(Image& image, std::span<vk::BufferImageCopy> copies,
                            const Buffer& out_buffer, u64 out_offset) {
    const ImageInfo& info = image.info;
    if (!info.properties.tiled) {
        // Untiled images are downloaded straight into the output buffer; the copy offsets are
        // relative and get out_offset added.
        for (auto& copy : copies) {
            copy.bufferOffset += out_offset;
        }
        runtime.DownloadImage(image, out_buffer, copies);
        return;
    }
    // Returns without writing back when there is nothing to copy or the backing is HD.
    if (copies.empty() || (image.backing && image.backing->is_hd)) {
        return;
    }
    if (info.num_samples > 1) {
        LOG_WARNING("Render.Vulkan",
                    "Not writing back the tiled {}-sample image at {:#x}: multisampled surfaces "
                    "are not tiled",
                    info.num_samples, info.guest_address);
        return;
    }
    // Bind and dispatch over the copied levels only: past them nothing has an address.
    const u32 num_mips = std::min<u32>(
        {static_cast<u32>(copies.size()), info.levels, static_cast<u32>(info.mips_layout.size())});
    // The span to process ends where the last copied level ends, at its offset plus its size.
    const MipInfo& last = info.mips_layout[num_mips - 1];
    const u64 size = u64(last.offset) + last.size;
    if (size == 0) {
        return;
    }
    const TilingInfo params = MakeTilingInfo(info, num_mips);
    const u64 params_offset = stream_buffer.Copy(
        &params, sizeof(params), instance.GetLimits().minUniformBufferOffsetAlignment);

    const auto staging = runtime.GetStaging().Request(size, MemoryType::DeviceLocal);
    // Every copy is shifted into staging, but only the first num_mips are downloaded.
    for (auto& copy : copies) {
        copy.bufferOffset += staging.offset;
    }
    runtime.DownloadImage(image, *staging.buffer, copies.first(num_mips));
    // The shader reads what the download wrote; the barrier also orders earlier uses of the
    // guest buffer before the shader's writes.
    runtime.FlushBarriers();

    const vk::DescriptorBufferInfo input{out_buffer.Handle(), out_offset, size};
    const vk::DescriptorBufferInfo output{staging.buffer->Handle(), staging.offset, size};
    const vk::DescriptorBufferInfo uniform{stream_buffer.Handle(), params_offset, sizeof(params)};
    const vk::Pipeline pipeline = GetTilingPipeline(info, true);
    RecordTilingDispatch(pipeline, input, output, uniform,
                         GroupCount(size, TilingElementBytes(info)));

    // Staging is recorded as read and the guest buffer as written by the compute shader.
    runtime.AccessBuffer(*staging.buffer, staging.offset, size,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderRead);
    runtime.AccessBuffer(out_buffer, out_offset, size, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
}

} // namespace VideoCore
