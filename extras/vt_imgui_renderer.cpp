// The menu's Vulkan renderer for ImGui draw data.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "extras/vt_imgui_compat.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"

#include "imgui_frag_spv.h"
#include "imgui_vert_spv.h"

namespace VtImGui {

// One record per texture; its address is both the ImTextureID given to ImGui and the key in
// `textures`.
struct Renderer::Texture {
    vk::Image image{};
    Vulkan::Allocation* allocation = nullptr;
    vk::ImageView view{};
    vk::DescriptorSet set{};
    // 0 means never drawn, which FreeRemoved and the destructor treat as free to destroy at once.
    u64 last_used = 0; ///< tick of the last frame that drew it
};

namespace {

// Caps both the descriptor pool's sets and the count CreateTexture allows, so each live texture
// can hold one combined image sampler set.
constexpr u32 kMaxTextures = 64;

/// The value of a creation that must succeed (a failure stops the process).
template <typename T>
T Take(vk::ResultValue<T> result) {
    // Used only for the constructor's objects and PipelineFor; CreateTexture checks its results
    // itself and reports failure instead.
    Vulkan::Check(result.result);
    return result.value;
}

// Vertex-stage constants that map ImGui's display coordinates to clip space; Record computes the
// values.
struct PushConstants {
    f32 scale[2];
    f32 translate[2];
};

} // namespace

// Creates everything that does not depend on the target format; pipelines are made later, one per
// colour format, by PipelineFor.
Renderer::Renderer(const Vulkan::Instance& instance_, Ticks& ticks_)
    : instance{instance_}, ticks{ticks_} {
    const vk::Device device = instance.GetDevice();
    const vk::DescriptorSetLayoutBinding binding{.binding = 0,
                                                 .descriptorType =
                                                     vk::DescriptorType::eCombinedImageSampler,
                                                 .descriptorCount = 1,
                                                 .stageFlags = vk::ShaderStageFlagBits::eFragment};
    set_layout = Take(device.createDescriptorSetLayout(
        vk::DescriptorSetLayoutCreateInfo{.bindingCount = 1, .pBindings = &binding}));
    const vk::DescriptorPoolSize size{.type = vk::DescriptorType::eCombinedImageSampler,
                                      .descriptorCount = kMaxTextures};
    // The free-descriptor-set flag is required because Destroy frees each texture's set on its
    // own.
    pool = Take(device.createDescriptorPool(
        vk::DescriptorPoolCreateInfo{.flags = vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet,
                                     .maxSets = kMaxTextures,
                                     .poolSizeCount = 1,
                                     .pPoolSizes = &size}));
    const vk::PushConstantRange push{
        .stageFlags = vk::ShaderStageFlagBits::eVertex, .offset = 0, .size = sizeof(PushConstants)};
    layout = Take(
        device.createPipelineLayout(vk::PipelineLayoutCreateInfo{.setLayoutCount = 1,
                                                                 .pSetLayouts = &set_layout,
                                                                 .pushConstantRangeCount = 1,
                                                                 .pPushConstantRanges = &push}));
    vertex_shader = Take(device.createShaderModule(
        vk::ShaderModuleCreateInfo{.codeSize = sizeof(kImGuiVert), .pCode = kImGuiVert}));
    fragment_shader = Take(device.createShaderModule(
        vk::ShaderModuleCreateInfo{.codeSize = sizeof(kImGuiFrag), .pCode = kImGuiFrag}));
    // Linear mip filtering with an unclamped max LOD lets the mip chains CreateTexture uploads be
    // sampled at every level.
    sampler = Take(device.createSampler(
        vk::SamplerCreateInfo{.magFilter = vk::Filter::eLinear,
                              .minFilter = vk::Filter::eLinear,
                              .mipmapMode = vk::SamplerMipmapMode::eLinear,
                              .addressModeU = vk::SamplerAddressMode::eClampToEdge,
                              .addressModeV = vk::SamplerAddressMode::eClampToEdge,
                              .addressModeW = vk::SamplerAddressMode::eClampToEdge,
                              .maxAnisotropy = 1.0f,
                              .minLod = 0.0f,
                              .maxLod = VK_LOD_CLAMP_NONE}));
}

// Waits first for every frame slot's tick and every drawn texture's last tick, so nothing the GPU
// may still read is destroyed. Only then are textures, frame buffers, pipelines and the shared
// objects freed.
Renderer::~Renderer() {
    const vk::Device device = instance.GetDevice();
    for (FrameBuffers& f : frames) {
        if (f.tick != 0) {
            ticks.Wait(f.tick);
        }
    }
    for (auto& [key, texture] : textures) {
        if (texture->last_used != 0) {
            ticks.Wait(texture->last_used);
        }
    }
    // Queued removals are dropped because the loop below destroys every texture, those included.
    removals.clear();
    while (!textures.empty()) {
        Destroy(textures.begin()->first);
    }
    Vulkan::Allocator& allocator = instance.GetAllocator();
    for (FrameBuffers& f : frames) {
        allocator.DestroyBuffer(f.vertex, f.vertex_alloc);
        allocator.DestroyBuffer(f.index, f.index_alloc);
    }
    for (auto& [format, pipeline] : pipelines) {
        device.destroyPipeline(pipeline);
    }
    device.destroySampler(sampler);
    device.destroyShaderModule(vertex_shader);
    device.destroyShaderModule(fragment_shader);
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorPool(pool);
    device.destroyDescriptorSetLayout(set_layout);
}

// With dynamic rendering the colour format is baked into the pipeline, so one pipeline is built
// and cached per VkFormat. A target with a new format triggers one more build on its first Record.
vk::Pipeline Renderer::PipelineFor(vk::Format format) {
    if (const auto it = pipelines.find(static_cast<VkFormat>(format)); it != pipelines.end()) {
        return it->second;
    }
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eVertex, .module = vertex_shader, .pName = "main"},
        vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eFragment,
                                          .module = fragment_shader,
                                          .pName = "main"},
    };
    const vk::VertexInputBindingDescription binding{
        .binding = 0, .stride = sizeof(ImDrawVert), .inputRate = vk::VertexInputRate::eVertex};
    // Matches ImDrawVert: position and UV as two floats each, colour as four normalised bytes.
    const std::array attributes{
        vk::VertexInputAttributeDescription{0, 0, vk::Format::eR32G32Sfloat,
                                            offsetof(ImDrawVert, pos)},
        vk::VertexInputAttributeDescription{1, 0, vk::Format::eR32G32Sfloat,
                                            offsetof(ImDrawVert, uv)},
        vk::VertexInputAttributeDescription{2, 0, vk::Format::eR8G8B8A8Unorm,
                                            offsetof(ImDrawVert, col)},
    };
    const vk::PipelineVertexInputStateCreateInfo vertex_input{
        .vertexBindingDescriptionCount = 1,
        .pVertexBindingDescriptions = &binding,
        .vertexAttributeDescriptionCount = static_cast<u32>(attributes.size()),
        .pVertexAttributeDescriptions = attributes.data()};
    const vk::PipelineInputAssemblyStateCreateInfo assembly{
        .topology = vk::PrimitiveTopology::eTriangleList};
    const vk::PipelineViewportStateCreateInfo viewport{.viewportCount = 1, .scissorCount = 1};
    // Culling is off, so triangles of either winding are drawn.
    const vk::PipelineRasterizationStateCreateInfo raster{.polygonMode = vk::PolygonMode::eFill,
                                                          .cullMode = vk::CullModeFlagBits::eNone,
                                                          .frontFace =
                                                              vk::FrontFace::eCounterClockwise,
                                                          .lineWidth = 1.0f};
    const vk::PipelineMultisampleStateCreateInfo multisample{.rasterizationSamples =
                                                                 vk::SampleCountFlagBits::e1};
    // Colour uses source-alpha blending; alpha uses one and one-minus-source-alpha, so the
    // target's alpha gains coverage.
    const vk::PipelineColorBlendAttachmentState blend{
        .blendEnable = VK_TRUE,
        .srcColorBlendFactor = vk::BlendFactor::eSrcAlpha,
        .dstColorBlendFactor = vk::BlendFactor::eOneMinusSrcAlpha,
        .colorBlendOp = vk::BlendOp::eAdd,
        .srcAlphaBlendFactor = vk::BlendFactor::eOne,
        .dstAlphaBlendFactor = vk::BlendFactor::eOneMinusSrcAlpha,
        .alphaBlendOp = vk::BlendOp::eAdd,
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA};
    const vk::PipelineColorBlendStateCreateInfo blend_state{.attachmentCount = 1,
                                                            .pAttachments = &blend};
    // Viewport and scissor are dynamic because Record sets the viewport per extent and the scissor
    // per draw command.
    const std::array dynamic{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic_state{
        .dynamicStateCount = static_cast<u32>(dynamic.size()), .pDynamicStates = dynamic.data()};
    const vk::PipelineRenderingCreateInfo rendering{.colorAttachmentCount = 1,
                                                    .pColorAttachmentFormats = &format};
    const vk::GraphicsPipelineCreateInfo info{.pNext = &rendering,
                                              .stageCount = static_cast<u32>(stages.size()),
                                              .pStages = stages.data(),
                                              .pVertexInputState = &vertex_input,
                                              .pInputAssemblyState = &assembly,
                                              .pViewportState = &viewport,
                                              .pRasterizationState = &raster,
                                              .pMultisampleState = &multisample,
                                              .pColorBlendState = &blend_state,
                                              .pDynamicState = &dynamic_state,
                                              .layout = layout};
    const vk::Pipeline pipeline = Take(instance.GetDevice().createGraphicsPipeline({}, info));
    pipelines.emplace(static_cast<VkFormat>(format), pipeline);
    return pipeline;
}

// A chain of steps, each run only while ok holds: staging buffer, copy of each level, device
// image, one-shot upload, view, descriptor set. `failure` reads Allocation until the image exists,
// then Upload, and Nothing on success.
ImTextureID Renderer::CreateTexture(vk::Format format, u32 width, u32 height, const u8* data,
                                    const std::vector<UploadLevel>& levels, Failure* failure) {
    if (failure != nullptr) {
        *failure = Failure::Allocation;
    }
    // Rejected before anything is allocated: no levels, a zero size, or all kMaxTextures records
    // in use.
    if (levels.empty() || width == 0 || height == 0 || textures.size() >= kMaxTextures) {
        return nullptr;
    }
    const vk::Device device = instance.GetDevice();
    Vulkan::Allocator& allocator = instance.GetAllocator();
    u64 total = 0;
    // The staging buffer holds the levels back to back in list order, whatever their offsets in
    // `data`.
    for (const UploadLevel& level : levels) {
        total += level.size;
    }
    auto texture = std::make_unique<Texture>();
    bool ok = true;
    vk::Buffer staging{};
    Vulkan::Allocation* staging_alloc = nullptr;
    Vulkan::AllocationInfo staging_info{};
    ok = allocator.CreateBuffer(
             vk::BufferCreateInfo{.size = total, .usage = vk::BufferUsageFlagBits::eTransferSrc},
             Vulkan::AllocationCreateInfo{.usage = Vulkan::MemoryUsage::Upload,
                                          .mapped = true,
                                          .required = vk::MemoryPropertyFlagBits::eHostVisible},
             staging, staging_alloc, &staging_info) == vk::Result::eSuccess;
    std::vector<vk::BufferImageCopy> regions;
    if (ok) {
        u64 at = 0;
        // Example: level 0 of 4096 bytes at source offset 1024 and level 1 of 1024 bytes at source
        // offset 0 land at staging offsets 0 and 4096, with copy regions for mip 0 and mip 1.
        for (u32 i = 0; i < levels.size(); ++i) {
            std::memcpy(static_cast<u8*>(staging_info.mapped_data) + at, data + levels[i].offset,
                        levels[i].size);
            regions.push_back(
                vk::BufferImageCopy{.bufferOffset = at,
                                    .imageSubresource = {vk::ImageAspectFlagBits::eColor, i, 0, 1},
                                    .imageExtent = {levels[i].width, levels[i].height, 1}});
            at += levels[i].size;
        }
        // Flushes the host writes so the transfer sees them even when the memory is not coherent.
        ok = allocator.Flush(staging_alloc, 0, total) == vk::Result::eSuccess;
    }
    const u32 level_count = static_cast<u32>(levels.size());
    if (ok) {
        ok = allocator.CreateImage(
                 vk::ImageCreateInfo{.imageType = vk::ImageType::e2D,
                                     .format = format,
                                     .extent = {width, height, 1},
                                     .mipLevels = level_count,
                                     .arrayLayers = 1,
                                     .samples = vk::SampleCountFlagBits::e1,
                                     .tiling = vk::ImageTiling::eOptimal,
                                     .usage = vk::ImageUsageFlagBits::eTransferDst |
                                              vk::ImageUsageFlagBits::eSampled,
                                     .sharingMode = vk::SharingMode::eExclusive,
                                     .initialLayout = vk::ImageLayout::eUndefined},
                 Vulkan::AllocationCreateInfo{.usage = Vulkan::MemoryUsage::DeviceLocal},
                 texture->image, texture->allocation) == vk::Result::eSuccess;
    }
    if (ok && failure != nullptr) {
        *failure = Failure::Upload;
    }
    if (ok) {
        // One-time upload on the graphics queue; the menu's lock is held by the caller, the
        // submission lock is taken inside it (never the other way round).
        auto [r1, cmd_pool] = device.createCommandPool(
            vk::CommandPoolCreateInfo{.flags = vk::CommandPoolCreateFlagBits::eTransient,
                                      .queueFamilyIndex = instance.GetQueueFamilyIndex()});
        ok = r1 == vk::Result::eSuccess;
        vk::CommandBuffer cmd{};
        if (ok) {
            auto [r2, cmds] = device.allocateCommandBuffers(
                vk::CommandBufferAllocateInfo{.commandPool = cmd_pool,
                                              .level = vk::CommandBufferLevel::ePrimary,
                                              .commandBufferCount = 1});
            ok = r2 == vk::Result::eSuccess;
            if (ok) {
                cmd = cmds[0];
            }
        }
        if (ok) {
            ok = cmd.begin(vk::CommandBufferBeginInfo{
                     .flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}) ==
                 vk::Result::eSuccess;
        }
        if (ok) {
            const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, level_count,
                                                  0, 1};
            auto barrier = [&](vk::ImageLayout from, vk::ImageLayout to,
                               vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                               vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
                const vk::ImageMemoryBarrier2 b{.srcStageMask = src_stage,
                                                .srcAccessMask = src_access,
                                                .dstStageMask = dst_stage,
                                                .dstAccessMask = dst_access,
                                                .oldLayout = from,
                                                .newLayout = to,
                                                .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                                .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                                .image = texture->image,
                                                .subresourceRange = range};
                cmd.pipelineBarrier2(
                    vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
            };
            // Undefined to transfer destination before the copy (old contents discarded), then to
            // shader-read-only for the fragment shader, the layout the descriptor below names.
            barrier(vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                    vk::PipelineStageFlagBits2::eTopOfPipe, vk::AccessFlagBits2::eNone,
                    vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite);
            cmd.copyBufferToImage(staging, texture->image, vk::ImageLayout::eTransferDstOptimal,
                                  regions);
            barrier(vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eShaderReadOnlyOptimal,
                    vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                    vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderRead);
            ok = cmd.end() == vk::Result::eSuccess;
        }
        vk::Fence fence{};
        if (ok) {
            auto [r3, f] = device.createFence({});
            ok = r3 == vk::Result::eSuccess;
            fence = f;
        }
        if (ok) {
            // Serialises this submit with other submissions that take
            // Vulkan::Scheduler::submit_mutex to use the queue.
            std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
            ok = instance.GetGraphicsQueue().submit(
                     vk::SubmitInfo{.commandBufferCount = 1, .pCommandBuffers = &cmd}, fence) ==
                 vk::Result::eSuccess;
        }
        if (ok) {
            // Blocking here lets the staging buffer, fence and command pool be freed right after.
            ok = device.waitForFences(fence, VK_TRUE, UINT64_MAX) == vk::Result::eSuccess;
        }
        // Fence and pool are released on success and failure alike; the command buffer goes with
        // its pool.
        if (fence) {
            device.destroyFence(fence);
        }
        if (cmd_pool) {
            device.destroyCommandPool(cmd_pool);
        }
    }
    // The staging buffer is freed on every path once any upload has been waited for.
    allocator.DestroyBuffer(staging, staging_alloc);
    if (ok) {
        auto [r, view] = device.createImageView(vk::ImageViewCreateInfo{
            .image = texture->image,
            .viewType = vk::ImageViewType::e2D,
            .format = format,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, level_count, 0, 1}});
        ok = r == vk::Result::eSuccess;
        texture->view = view;
    }
    if (ok) {
        auto [r, sets] = device.allocateDescriptorSets(vk::DescriptorSetAllocateInfo{
            .descriptorPool = pool, .descriptorSetCount = 1, .pSetLayouts = &set_layout});
        ok = r == vk::Result::eSuccess;
        if (ok) {
            texture->set = sets[0];
            const vk::DescriptorImageInfo image_info{.sampler = sampler,
                                                     .imageView = texture->view,
                                                     .imageLayout =
                                                         vk::ImageLayout::eShaderReadOnlyOptimal};
            device.updateDescriptorSets(
                vk::WriteDescriptorSet{.dstSet = texture->set,
                                       .dstBinding = 0,
                                       .descriptorCount = 1,
                                       .descriptorType = vk::DescriptorType::eCombinedImageSampler,
                                       .pImageInfo = &image_info},
                {});
        }
    }
    // The record is stored even on failure so that Destroy, which acts only on stored keys,
    // releases whatever part was made.
    Texture* key = texture.get();
    textures.emplace(key, std::move(texture));
    if (!ok) {
        Destroy(key);
        return nullptr;
    }
    if (failure != nullptr) {
        *failure = Failure::Nothing;
    }
    // Record and RemoveTexture look this pointer up in `textures` before using it.
    return static_cast<ImTextureID>(key);
}

ImTextureID Renderer::CreateTextureRgba(const u8* pixels, u32 width, u32 height) {
    // Tightly packed RGBA8 in one level: 256 × 128 pixels give 131072 bytes.
    const u64 size = u64{width} * height * 4;
    return CreateTexture(
        vk::Format::eR8G8B8A8Unorm, width, height, pixels,
        {UploadLevel{.offset = 0, .size = size, .width = width, .height = height}});
}

// Frees at once without waiting for the GPU; the destructor waits and FreeRemoved checks ticks
// first. Unknown pointers are ignored, and a null set or image is skipped, so half-built records
// from CreateTexture are handled.
void Renderer::Destroy(Texture* texture) {
    const auto it = textures.find(texture);
    if (it == textures.end()) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    if (texture->set) {
        static_cast<void>(device.freeDescriptorSets(pool, texture->set));
    }
    device.destroyImageView(texture->view);
    if (texture->image) {
        instance.GetAllocator().DestroyImage(texture->image, texture->allocation);
    }
    textures.erase(it);
}

// Null, unknown and already-queued IDs are ignored, so removing twice queues once. The texture is
// freed right away if the GPU is already past its last use.
void Renderer::RemoveTexture(ImTextureID id) {
    Texture* texture = static_cast<Texture*>(id);
    if (texture == nullptr || !textures.contains(texture) ||
        std::find(removals.begin(), removals.end(), texture) != removals.end()) {
        return;
    }
    removals.push_back(texture);
    FreeRemoved();
}

void Renderer::FreeRemoved() {
    for (auto it = removals.begin(); it != removals.end();) {
        Texture* texture = *it;
        // A never-drawn texture goes at once; others wait for their last frame's tick, rechecked
        // at each Record and each RemoveTexture.
        if (texture->last_used == 0 || ticks.Done(texture->last_used)) {
            Destroy(texture);
            it = removals.erase(it);
        } else {
            ++it;
        }
    }
}

// Keeps the buffer while it is large enough; otherwise drops it and makes a mapped host-visible
// one at 1.5 times the need, with a 64 KiB floor. For example, 100000 bytes needed gives 150000,
// and 10000 gives 65536. On failure all four outputs are left empty, so the next call tries again.
bool Renderer::Ensure(vk::Buffer& buffer, Vulkan::Allocation*& alloc, void*& data, u64& size,
                      u64 needed, vk::BufferUsageFlags usage) {
    if (size >= needed && buffer) {
        return true;
    }
    Vulkan::Allocator& allocator = instance.GetAllocator();
    allocator.DestroyBuffer(buffer, alloc);
    buffer = vk::Buffer{};
    alloc = nullptr;
    data = nullptr;
    size = 0;
    const u64 grown = std::max<u64>(needed + needed / 2, 64 * 1024);
    Vulkan::AllocationInfo info{};
    if (allocator.CreateBuffer(
            vk::BufferCreateInfo{.size = grown, .usage = usage},
            Vulkan::AllocationCreateInfo{.usage = Vulkan::MemoryUsage::Stream,
                                         .mapped = true,
                                         .required = vk::MemoryPropertyFlagBits::eHostVisible},
            buffer, alloc, &info) != vk::Result::eSuccess) {
        buffer = vk::Buffer{};
        alloc = nullptr;
        return false;
    }
    data = info.mapped_data;
    size = grown;
    return true;
}

void Renderer::Record(vk::CommandBuffer cmd, vk::ImageView view, vk::Format format,
                      vk::Extent2D extent, ImDrawData* draw) {
    // Removals are checked every call, even when nothing is drawn.
    FreeRemoved();
    if (draw == nullptr || extent.width == 0 || extent.height == 0) {
        return;
    }
    // Loading the attachment keeps what is already in the image, so the menu draws over it.
    const vk::RenderingAttachmentInfo attachment{.imageView = view,
                                                 .imageLayout =
                                                     vk::ImageLayout::eColorAttachmentOptimal,
                                                 .loadOp = vk::AttachmentLoadOp::eLoad,
                                                 .storeOp = vk::AttachmentStoreOp::eStore};
    cmd.beginRendering(vk::RenderingInfo{.renderArea = {{0, 0}, extent},
                                         .layerCount = 1,
                                         .colorAttachmentCount = 1,
                                         .pColorAttachments = &attachment});
    // With no vertices or indices, an empty rendering pass is still begun and ended.
    if (draw->TotalVtxCount > 0 && draw->TotalIdxCount > 0) {
        // The slot's buffers were last read by the frame of its tick: wait for that frame
        // before writing them again.
        FrameBuffers& fb = frames[frame_index];
        // Four slots rotate, so up to four frames' buffers may be in flight before Record blocks.
        frame_index = (frame_index + 1) % kFrameSlots;
        if (fb.tick != 0 && !ticks.Done(fb.tick)) {
            ticks.Wait(fb.tick);
        }
        // Totals over all lists, since every list is packed into one vertex buffer and one index
        // buffer.
        const u64 vertex_bytes = u64(draw->TotalVtxCount) * sizeof(ImDrawVert);
        const u64 index_bytes = u64(draw->TotalIdxCount) * sizeof(ImDrawIdx);
        const bool have = Ensure(fb.vertex, fb.vertex_alloc, fb.vertex_data, fb.vertex_size,
                                 vertex_bytes, vk::BufferUsageFlagBits::eVertexBuffer) &&
                          Ensure(fb.index, fb.index_alloc, fb.index_data, fb.index_size,
                                 index_bytes, vk::BufferUsageFlagBits::eIndexBuffer);
        if (have) {
            auto* vertices = static_cast<ImDrawVert*>(fb.vertex_data);
            auto* indices = static_cast<ImDrawIdx*>(fb.index_data);
            for (int n = 0; n < draw->CmdListsCount; ++n) {
                const ImDrawList* list = draw->CmdLists[n];
                std::memcpy(vertices, list->VtxBuffer.Data,
                            list->VtxBuffer.Size * sizeof(ImDrawVert));
                std::memcpy(indices, list->IdxBuffer.Data,
                            list->IdxBuffer.Size * sizeof(ImDrawIdx));
                vertices += list->VtxBuffer.Size;
                indices += list->IdxBuffer.Size;
            }
            Vulkan::Allocator& allocator = instance.GetAllocator();
            static_cast<void>(allocator.Flush(fb.vertex_alloc, 0, vertex_bytes));
            static_cast<void>(allocator.Flush(fb.index_alloc, 0, index_bytes));
            // The tick of the command buffer being recorded; it is stamped on the slot and on each
            // texture drawn, and both are waited on later.
            const u64 tick = ticks.Current();
            fb.tick = tick;

            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, PipelineFor(format));
            cmd.bindVertexBuffers(0, fb.vertex, vk::DeviceSize{0});
            cmd.bindIndexBuffer(fb.index, 0,
                                sizeof(ImDrawIdx) == 2 ? vk::IndexType::eUint16
                                                       : vk::IndexType::eUint32);
            cmd.setViewport(0, vk::Viewport{0.0f, 0.0f, static_cast<f32>(extent.width),
                                            static_cast<f32>(extent.height), 0.0f, 1.0f});
            // Example: DisplayPos (0,0) and DisplaySize (1920,1080) give scale (2/1920, 2/1080)
            // and translate (-1,-1). Pixel (0,0) then maps to clip (-1,-1) and (1920,1080) maps to
            // (1,1).
            const PushConstants pc{
                .scale = {2.0f / draw->DisplaySize.x, 2.0f / draw->DisplaySize.y},
                .translate = {-1.0f - draw->DisplayPos.x * 2.0f / draw->DisplaySize.x,
                              -1.0f - draw->DisplayPos.y * 2.0f / draw->DisplaySize.y}};
            cmd.pushConstants(layout, vk::ShaderStageFlagBits::eVertex, 0, sizeof(pc), &pc);
            Texture* bound = nullptr;
            u32 vertex_base = 0;
            u32 index_base = 0;
            const ImVec2 clip_off = draw->DisplayPos;
            for (int n = 0; n < draw->CmdListsCount; ++n) {
                const ImDrawList* list = draw->CmdLists[n];
                for (const ImDrawCmd& dc : list->CmdBuffer) {
                    // User callbacks are skipped, not run.
                    if (dc.UserCallback != nullptr) {
                        continue;
                    }
                    Texture* texture = static_cast<Texture*>(dc.TextureId);
                    // A removed or unknown texture ID draws nothing instead of binding a freed
                    // set.
                    if (texture == nullptr || !textures.contains(texture)) {
                        continue;
                    }
                    // The clip rectangle is taken relative to DisplayPos and clamped to the
                    // target. A rectangle that is empty after clamping skips the command.
                    const f32 x0 = std::max(dc.ClipRect.x - clip_off.x, 0.0f);
                    const f32 y0 = std::max(dc.ClipRect.y - clip_off.y, 0.0f);
                    const f32 x1 = std::min(dc.ClipRect.z - clip_off.x, f32(extent.width));
                    const f32 y1 = std::min(dc.ClipRect.w - clip_off.y, f32(extent.height));
                    if (x1 <= x0 || y1 <= y0) {
                        continue;
                    }
                    // The descriptor set is rebound only when consecutive commands use different
                    // textures.
                    if (texture != bound) {
                        cmd.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, layout, 0,
                                               texture->set, {});
                        bound = texture;
                    }
                    texture->last_used = tick;
                    // The offset truncates and the size runs from the floored start, so a
                    // fractional edge stays covered: x0 10.5 and x1 100 give offset 10 and width
                    // 90.
                    cmd.setScissor(0, vk::Rect2D{{static_cast<s32>(x0), static_cast<s32>(y0)},
                                                 {static_cast<u32>(x1 - std::floor(x0)),
                                                  static_cast<u32>(y1 - std::floor(y0))}});
                    // IdxOffset and VtxOffset are relative to their list, so the running bases of
                    // the earlier lists in the shared buffers are added.
                    cmd.drawIndexed(dc.ElemCount, 1, index_base + dc.IdxOffset,
                                    static_cast<s32>(vertex_base + dc.VtxOffset), 0);
                }
                // The bases advance even when a list's commands were all skipped, keeping later
                // lists aligned with the packed copy above.
                vertex_base += list->VtxBuffer.Size;
                index_base += list->IdxBuffer.Size;
            }
        }
    }
    // Ends the pass begun above on every path past the early return.
    cmd.endRendering();
}

} // namespace VtImGui
