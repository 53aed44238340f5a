// The auxiliary shaders on lavapipe: rectangle and quad lists drawn through the generated
// tessellation stages cover exactly the shape's pixels, with the attributes interpolated across
// it; the clip-distance discard shader demotes the fragments with a negative distance.

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "aux_test_frag_spv.h"
#include "aux_test_vert_spv.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/lvp_compute.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/spirv_tools_check.h"

namespace {

using namespace Shader;
using Kv8Test::LvpCompute;

// Checks generated auxiliary shaders by drawing on a 64 x 64 target (kSize is its side in pixels)
// and reading back every pixel. Draw::Run builds one graphics pipeline from the bundled test
// vertex shader, the optional tessellation control/evaluation pair and a fragment shader, pushes a
// Corners block as push constants, draws once, then copies colour and depth into one host-visible
// buffer that Color() and Depth() index. ExpectRectangle turns the colour readback into a coverage
// check: covered pixels hold their own centre as the interpolated attribute, and uncovered ones
// keep the clear value. Each Draw is meant for a single Run; its destructor releases whatever
// handles Run managed to create.
constexpr u32 kSize = 64;

// Push-constant block of four clip-space positions followed by four attributes, each a vec4, so 2
// * 4 * 16 = 128 bytes; Run pushes the whole struct to the vertex stage in one range.
struct Corners {
    std::array<std::array<f32, 4>, 4> pos{};
    std::array<std::array<f32, 4>, 4> attr{};
};

/// A corner at pixel (x, y): its clip position and its attribute (the pixel position itself).
void SetCorner(Corners& corners, u32 index, f32 x, f32 y) {
    // Maps a pixel edge coordinate to clip space: x = 0 gives -1, x = 8 gives 8 / 32 - 1 = -0.75,
    // x = 64 gives 1. The fixed z of 0.5 is the depth value that covered fragments write.
    corners.pos[index] = {x / (kSize / 2.0f) - 1.0f, y / (kSize / 2.0f) - 1.0f, 0.5f, 1.0f};
    // The attribute is the corner's pixel coordinate, so interpolating it to a pixel centre yields
    // that centre, e.g. 8.5 for the pixel at x = 8; w = 1 is what ExpectRectangle checks in the
    // alpha channel.
    corners.attr[index] = {x, y, 0.0f, 1.0f};
}

// ASSERT_EQ returns from the enclosing function on failure, so this only works in functions
// returning void and leaves Run half done, with later handles still VK_NULL_HANDLE for the
// destructor.
#define VK_CHECK(expr) ASSERT_EQ((expr), VK_SUCCESS) << #expr

/// Draws `vertices` vertices with the given stages into a 64 x 64 float colour target and a
/// depth target; returns both.
class Draw {
public:
    // An empty tcs selects the plain triangle-strip path; tes is read only when tcs is set, and
    // patch_points only matters on that path.
    struct Stages {
        std::vector<u32> tcs;
        std::vector<u32> tes;
        std::vector<u32> fs; ///< our fragment shader when empty
        u32 patch_points = 0;
    };

    void Run(const Stages& stages, const Corners& corners, u32 vertices) {
        LvpCompute* rig = LvpCompute::Get();
        ASSERT_NE(rig, nullptr) << LvpCompute::InitError();
        const LvpCompute::Native vk = rig->GetNative();
        // Stored before anything is created so the destructor runs its cleanup even if a later
        // ASSERT returns early; a Draw whose Run never got here destroys nothing.
        device = vk.device;
        (void)rig->TakeValidationErrors();

        CreateImage(*rig, VK_FORMAT_R32G32B32A32_SFLOAT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                    VK_IMAGE_ASPECT_COLOR_BIT, color_image, color_memory, color_view);
        CreateImage(*rig, VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                    VK_IMAGE_ASPECT_DEPTH_BIT, depth_image, depth_memory, depth_view);
        // Colour takes 64 * 64 * 16 = 65536 bytes (four 32-bit floats per pixel) and depth follows
        // at that offset with 64 * 64 * 4 = 16384 bytes, 81920 in total; the copy offsets and
        // memcpy calls below use the same layout.
        const VkDeviceSize readback_size = kSize * kSize * 16 + kSize * kSize * 4;
        VkBufferCreateInfo buffer_info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        buffer_info.size = readback_size;
        buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VK_CHECK(vkCreateBuffer(device, &buffer_info, nullptr, &readback));
        VkMemoryRequirements req{};
        vkGetBufferMemoryRequirements(device, readback, &req);
        VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        alloc.allocationSize = req.size;
        // Host-visible and coherent, so after the fence wait the mapped bytes can be read without
        // an explicit invalidate.
        alloc.memoryTypeIndex =
            rig->FindMemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                        VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        VK_CHECK(vkAllocateMemory(device, &alloc, nullptr, &readback_memory));
        VK_CHECK(vkBindBufferMemory(device, readback, readback_memory, 0));

        // Turns a word span into a module; codeSize is in bytes, hence the factor 4. Every handle
        // goes into modules for the destructor, and EXPECT is used because an ASSERT cannot return
        // from a lambda that returns a value.
        const auto module = [&](std::span<const u32> words) {
            VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
            info.codeSize = words.size() * 4;
            info.pCode = words.data();
            VkShaderModule result{};
            EXPECT_EQ(vkCreateShaderModule(device, &info, nullptr, &result), VK_SUCCESS);
            modules.push_back(result);
            return result;
        };
        std::vector<VkPipelineShaderStageCreateInfo> shader_stages;
        const auto add_stage = [&](VkShaderStageFlagBits stage, std::span<const u32> words) {
            VkPipelineShaderStageCreateInfo info{
                VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
            info.stage = stage;
            info.module = module(words);
            info.pName = "main";
            shader_stages.push_back(info);
        };
        // Stage order is vertex, then the tessellation pair when present, then exactly one
        // fragment stage.
        add_stage(VK_SHADER_STAGE_VERTEX_BIT, kAuxTestVert);
        if (!stages.tcs.empty()) {
            add_stage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, stages.tcs);
            add_stage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, stages.tes);
        }
        // With no fs given, the bundled test fragment shader is used.
        if (stages.fs.empty()) {
            add_stage(VK_SHADER_STAGE_FRAGMENT_BIT, kAuxTestFrag);
        } else {
            add_stage(VK_SHADER_STAGE_FRAGMENT_BIT, stages.fs);
        }

        // Covers the entire Corners struct for the vertex stage only; this must match the
        // vkCmdPushConstants call that records the draw.
        VkPushConstantRange push_range{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(Corners)};
        VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        layout_info.pushConstantRangeCount = 1;
        layout_info.pPushConstantRanges = &push_range;
        VK_CHECK(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout));

        // Left empty: no vertex buffers are bound, so the vertex shader builds its positions from
        // the push constants alone.
        VkPipelineVertexInputStateCreateInfo vertex_input{
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        VkPipelineInputAssemblyStateCreateInfo assembly{
            VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        // Without tessellation, four vertices form two triangles of a strip; with it, the draw's
        // vertices form one patch of patch_points vertices each.
        assembly.topology = stages.tcs.empty() ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP
                                               : VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
        VkPipelineTessellationStateCreateInfo tessellation{
            VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
        tessellation.patchControlPoints = stages.patch_points;
        const VkViewport viewport{0.0f, 0.0f, kSize, kSize, 0.0f, 1.0f};
        const VkRect2D scissor{{0, 0}, {kSize, kSize}};
        VkPipelineViewportStateCreateInfo viewport_state{
            VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        viewport_state.viewportCount = 1;
        viewport_state.pViewports = &viewport;
        viewport_state.scissorCount = 1;
        viewport_state.pScissors = &scissor;
        VkPipelineRasterizationStateCreateInfo raster{
            VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        raster.polygonMode = VK_POLYGON_MODE_FILL;
        raster.cullMode = VK_CULL_MODE_NONE;
        raster.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo multisample{
            VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineDepthStencilStateCreateInfo depth{
            VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
        // LESS against the 1.0 clear lets every fragment at z 0.5 write 0.5; a fragment that is
        // demoted writes nothing and leaves 1.0, which the discard test relies on.
        depth.depthTestEnable = VK_TRUE;
        depth.depthWriteEnable = VK_TRUE;
        depth.depthCompareOp = VK_COMPARE_OP_LESS;
        VkPipelineColorBlendAttachmentState blend_attachment{};
        // Write mask 0xF enables all four of R, G, B and A.
        blend_attachment.colorWriteMask = 0xF;
        VkPipelineColorBlendStateCreateInfo blend{
            VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        blend.attachmentCount = 1;
        blend.pAttachments = &blend_attachment;
        const VkFormat color_format = VK_FORMAT_R32G32B32A32_SFLOAT;
        // Dynamic rendering: these formats must equal those given to CreateImage, since no render
        // pass is used.
        VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachmentFormats = &color_format;
        rendering.depthAttachmentFormat = VK_FORMAT_D32_SFLOAT;
        VkGraphicsPipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        pipeline_info.pNext = &rendering;
        pipeline_info.stageCount = static_cast<u32>(shader_stages.size());
        pipeline_info.pStages = shader_stages.data();
        pipeline_info.pVertexInputState = &vertex_input;
        pipeline_info.pInputAssemblyState = &assembly;
        pipeline_info.pTessellationState = stages.tcs.empty() ? nullptr : &tessellation;
        pipeline_info.pViewportState = &viewport_state;
        pipeline_info.pRasterizationState = &raster;
        pipeline_info.pMultisampleState = &multisample;
        pipeline_info.pDepthStencilState = &depth;
        pipeline_info.pColorBlendState = &blend;
        pipeline_info.layout = layout;
        VK_CHECK(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                           &pipeline));

        VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pool_info.queueFamilyIndex = vk.queue_family;
        VK_CHECK(vkCreateCommandPool(device, &pool_info, nullptr, &pool));
        VkCommandBufferAllocateInfo cmd_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        cmd_info.commandPool = pool;
        cmd_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cmd_info.commandBufferCount = 1;
        VkCommandBuffer cmd{};
        VK_CHECK(vkAllocateCommandBuffers(device, &cmd_info, &cmd));
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        VK_CHECK(vkBeginCommandBuffer(cmd, &begin));

        // Both images go from UNDEFINED, which drops old contents; that is fine because both
        // attachments are cleared at load.
        VkImageMemoryBarrier2 to_attachment[2]{};
        for (u32 i = 0; i < 2; ++i) {
            VkImageMemoryBarrier2& b = to_attachment[i];
            b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
            b.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
            b.dstStageMask = i == 0 ? VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT
                                    : VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                          VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
            b.dstAccessMask = i == 0 ? VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT
                                     : VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
                                           VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT;
            b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            b.newLayout = i == 0 ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                                 : VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = i == 0 ? color_image : depth_image;
            b.subresourceRange = {i == 0 ? VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT}
                                         : VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT},
                                  0, 1, 0, 1};
        }
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.imageMemoryBarrierCount = 2;
        dependency.pImageMemoryBarriers = to_attachment;
        vkCmdPipelineBarrier2(cmd, &dependency);

        VkRenderingAttachmentInfo color_attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        color_attachment.imageView = color_view;
        color_attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        color_attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        color_attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // -1 marks pixels no fragment wrote; ExpectRectangle treats red == -1 as outside.
        color_attachment.clearValue.color = {{-1.0f, -1.0f, -1.0f, -1.0f}};
        VkRenderingAttachmentInfo depth_attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        depth_attachment.imageView = depth_view;
        depth_attachment.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        depth_attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        depth_attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        depth_attachment.clearValue.depthStencil = {1.0f, 0};
        VkRenderingInfo rendering_info{VK_STRUCTURE_TYPE_RENDERING_INFO};
        rendering_info.renderArea = scissor;
        rendering_info.layerCount = 1;
        rendering_info.colorAttachmentCount = 1;
        rendering_info.pColorAttachments = &color_attachment;
        rendering_info.pDepthAttachment = &depth_attachment;
        vkCmdBeginRendering(cmd, &rendering_info);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(Corners), &corners);
        // One instance of `vertices` vertices: 3 for a rectangle patch, 4 for a quad patch or a
        // strip.
        vkCmdDraw(cmd, vertices, 1, 0, 0);
        vkCmdEndRendering(cmd);

        // Copies the first barriers so image, aspect and queue fields carry over; each previous
        // destination stage and access becomes the new source, so the layout change waits for the
        // attachment writes.
        VkImageMemoryBarrier2 to_transfer[2] = {to_attachment[0], to_attachment[1]};
        for (u32 i = 0; i < 2; ++i) {
            VkImageMemoryBarrier2& b = to_transfer[i];
            b.srcStageMask = b.dstStageMask;
            b.srcAccessMask = b.dstAccessMask;
            b.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
            b.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
            b.oldLayout = b.newLayout;
            b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        }
        // The imageMemoryBarrierCount of 2 is reused from the first dependency.
        dependency.pImageMemoryBarriers = to_transfer;
        vkCmdPipelineBarrier2(cmd, &dependency);
        VkBufferImageCopy copies[2]{};
        copies[0].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copies[0].imageExtent = {kSize, kSize, 1};
        copies[1] = copies[0];
        // Depth lands right after the 65536 colour bytes, matching the memcpy offset used after
        // mapping.
        copies[1].bufferOffset = kSize * kSize * 16;
        copies[1].imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        vkCmdCopyImageToBuffer(cmd, color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1,
                               &copies[0]);
        vkCmdCopyImageToBuffer(cmd, depth_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1,
                               &copies[1]);
        // Makes the copy's writes visible to host reads before mapping.
        VkMemoryBarrier2 to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        to_host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        to_host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        to_host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        to_host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        VkDependencyInfo host_dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        host_dependency.memoryBarrierCount = 1;
        host_dependency.pMemoryBarriers = &to_host;
        vkCmdPipelineBarrier2(cmd, &host_dependency);
        VK_CHECK(vkEndCommandBuffer(cmd));

        VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        VK_CHECK(vkCreateFence(device, &fence_info, nullptr, &fence));
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        VK_CHECK(vkQueueSubmit(vk.queue, 1, &submit, fence));
        // Timeout in nanoseconds, i.e. 10 seconds.
        VK_CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 10'000'000'000ull));
        void* mapped = nullptr;
        VK_CHECK(vkMapMemory(device, readback_memory, 0, VK_WHOLE_SIZE, 0, &mapped));
        color.resize(kSize * kSize * 4);
        depth_values.resize(kSize * kSize);
        // color.size() is 64 * 64 * 4 floats, so this copies 65536 bytes.
        std::memcpy(color.data(), mapped, color.size() * 4);
        std::memcpy(depth_values.data(), static_cast<u8*>(mapped) + kSize * kSize * 16,
                    depth_values.size() * 4);
        vkUnmapMemory(device, readback_memory);
        const std::string errors = rig->TakeValidationErrors();
        EXPECT_TRUE(errors.empty()) << errors;
    }

    // Destroys objects before the memory bound to them; handles Run never reached are still
    // VK_NULL_HANDLE.
    ~Draw() {
        if (device == VK_NULL_HANDLE) {
            return;
        }
        vkDestroyFence(device, fence, nullptr);
        vkDestroyCommandPool(device, pool, nullptr);
        vkDestroyPipeline(device, pipeline, nullptr);
        vkDestroyPipelineLayout(device, layout, nullptr);
        for (VkShaderModule m : modules) {
            vkDestroyShaderModule(device, m, nullptr);
        }
        vkDestroyBuffer(device, readback, nullptr);
        vkFreeMemory(device, readback_memory, nullptr);
        vkDestroyImageView(device, color_view, nullptr);
        vkDestroyImage(device, color_image, nullptr);
        vkFreeMemory(device, color_memory, nullptr);
        vkDestroyImageView(device, depth_view, nullptr);
        vkDestroyImage(device, depth_image, nullptr);
        vkFreeMemory(device, depth_memory, nullptr);
    }

    /// The colour of pixel (x, y).
    [[nodiscard]] std::array<f32, 4> Color(u32 x, u32 y) const {
        // Row-major RGBA floats: pixel (1, 2) starts at (2 * 64 + 1) * 4 = 516.
        const f32* p = &color[(y * kSize + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    [[nodiscard]] f32 Depth(u32 x, u32 y) const {
        return depth_values[y * kSize + x];
    }

private:
    // Adds TRANSFER_SRC to the requested usage so Run can copy the image to the readback buffer;
    // the memory type is chosen with no required property flags.
    void CreateImage(LvpCompute& rig, VkFormat format, VkImageUsageFlags usage,
                     VkImageAspectFlags aspect, VkImage& image, VkDeviceMemory& memory,
                     VkImageView& view) {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {kSize, kSize, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VK_CHECK(vkCreateImage(device, &info, nullptr, &image));
        VkMemoryRequirements req{};
        vkGetImageMemoryRequirements(device, image, &req);
        VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = rig.FindMemoryType(req.memoryTypeBits, 0);
        VK_CHECK(vkAllocateMemory(device, &alloc, nullptr, &memory));
        VK_CHECK(vkBindImageMemory(device, image, memory, 0));
        VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view_info.image = image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = format;
        view_info.subresourceRange = {aspect, 0, 1, 0, 1};
        VK_CHECK(vkCreateImageView(device, &view_info, nullptr, &view));
    }

    VkDevice device = VK_NULL_HANDLE;
    VkImage color_image = VK_NULL_HANDLE;
    VkDeviceMemory color_memory = VK_NULL_HANDLE;
    VkImageView color_view = VK_NULL_HANDLE;
    VkImage depth_image = VK_NULL_HANDLE;
    VkDeviceMemory depth_memory = VK_NULL_HANDLE;
    VkImageView depth_view = VK_NULL_HANDLE;
    VkBuffer readback = VK_NULL_HANDLE;
    VkDeviceMemory readback_memory = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    std::vector<VkShaderModule> modules;
    std::vector<f32> color;
    std::vector<f32> depth_values;
};

/// The fragment stage reads one attribute at location 0 (and one default input that is not
/// passed through).
HwFragmentRuntimeInfo FragmentInputs() {
    HwFragmentRuntimeInfo fs{};
    fs.num_inputs = 2;
    fs.ps_inputs[0] = {.param_index = 0};
    fs.ps_inputs[1] = {.param_index = 3, .use_default = 1};
    return fs;
}

// ASSERT_FALSE here returns only from this helper, not from the calling test; on failure it prints
// the error and the full disassembly.
void Validate(const std::vector<u32>& words) {
    const auto error = Kv8Test::ValidateSpirv(words);
    ASSERT_FALSE(error.has_value()) << *error << Kv8Test::DisassembleSpirv(words);
}

/// Every pixel inside [x0, x1) x [y0, y1) is covered with its own position as attribute; no
/// other pixel is.
void ExpectRectangle(const Draw& draw, u32 x0, u32 y0, u32 x1, u32 y1) {
    // Every mismatch is counted, but only the first seven get their own message, keeping the log
    // short when a whole region is wrong.
    u32 failures = 0;
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            const auto c = draw.Color(x, y);
            const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
            // Inside pixels must carry their centre (x + 0.5, y + 0.5) within 1e-3 and alpha 1;
            // outside pixels are checked only on red against the -1 clear.
            bool ok = inside ? std::fabs(c[0] - (x + 0.5f)) < 1e-3f &&
                                   std::fabs(c[1] - (y + 0.5f)) < 1e-3f && c[3] == 1.0f
                             : c[0] == -1.0f;
            if (!ok && ++failures < 8) {
                ADD_FAILURE() << "pixel " << x << "," << y << (inside ? " inside" : " outside")
                              << ": " << c[0] << " " << c[1] << " " << c[2] << " " << c[3];
            }
        }
    }
    EXPECT_EQ(failures, 0u);
}

// A rectangle-list patch of three corners spans (8, 16) to (40, 48); all three rotations must
// yield the same 32 x 32 pixel rectangle.
TEST(SpirvAuxShaders, RectangleListsCoverExactlyTheRectangle) {
    const auto fs = FragmentInputs();
    const auto tcs =
        Backend::SPIRV::EmitAuxilaryTessShader(Backend::SPIRV::AuxShaderType::RectListTCS, fs);
    const auto tes =
        Backend::SPIRV::EmitAuxilaryTessShader(Backend::SPIRV::AuxShaderType::PassthroughTES, fs);
    Validate(tcs);
    Validate(tes);
    // The right angle at each of the three input vertices in turn.
    const std::array<std::array<f32, 2>, 3> rotations[]{
        {{{8, 16}, {40, 16}, {8, 48}}},
        {{{40, 16}, {8, 16}, {8, 48}}},
        {{{40, 16}, {8, 48}, {8, 16}}},
    };
    // Each rotation gets a fresh Draw, so a failure in one rotation cannot leave pixels that
    // affect the next.
    for (const auto& corners_xy : rotations) {
        Corners corners;
        for (u32 i = 0; i < 3; ++i) {
            SetCorner(corners, i, corners_xy[i][0], corners_xy[i][1]);
        }
        Draw draw;
        // Three vertices make exactly one three-point patch.
        draw.Run({.tcs = tcs, .tes = tes, .patch_points = 3}, corners, 3);
        ExpectRectangle(draw, 8, 16, 40, 48);
    }
}

// Four corners given in order around the shape, one four-point patch, covering (4, 4) to (60, 20).
TEST(SpirvAuxShaders, QuadListsCoverExactlyTheQuad) {
    const auto fs = FragmentInputs();
    const auto tcs =
        Backend::SPIRV::EmitAuxilaryTessShader(Backend::SPIRV::AuxShaderType::QuadListTCS, fs);
    const auto tes =
        Backend::SPIRV::EmitAuxilaryTessShader(Backend::SPIRV::AuxShaderType::PassthroughTES, fs);
    Validate(tcs);
    Corners corners;
    // A loop around the quad.
    SetCorner(corners, 0, 4, 4);
    SetCorner(corners, 1, 60, 4);
    SetCorner(corners, 2, 60, 20);
    SetCorner(corners, 3, 4, 20);
    Draw draw;
    draw.Run({.tcs = tcs, .tes = tes, .patch_points = 4}, corners, 4);
    ExpectRectangle(draw, 4, 4, 60, 20);
}

// Maps ClipDist0 into the outputs passed to the discard shader generator; the four corners span
// the whole target as a triangle strip, so every pixel is drawn once.
TEST(SpirvAuxShaders, DiscardShaderDemotesNegativeClipDistances) {
    std::array<OutputMap, 3> outputs{};
    outputs[1][0] = Output::ClipDist0;
    const auto fs = Backend::SPIRV::EmitDiscardFragmentShader(outputs);
    Validate(fs);
    Corners corners;
    SetCorner(corners, 0, 0, 0);
    SetCorner(corners, 1, 64, 0);
    SetCorner(corners, 2, 0, 64);
    SetCorner(corners, 3, 64, 64);
    Draw draw;
    draw.Run({.fs = fs}, corners, 4);
    // Samples every seventh row (0, 7, ..., 63). Depth stays at the 1.0 clear where the fragment
    // was demoted and becomes 0.5 where it was kept.
    for (u32 y = 0; y < kSize; y += 7) {
        for (u32 x = 0; x < kSize; ++x) {
            // The distance is x + 0.5 - 24 at the pixel centre.
            ASSERT_EQ(draw.Depth(x, y), x < 24 ? 1.0f : 0.5f) << x << "," << y;
        }
    }
}

TEST(SpirvAuxShaders, DiscardShaderWithoutClipDistancesNeverDemotes) {
    // With no outputs mapped there is no clip distance to test, so the generated module must not
    // contain a demote instruction.
    const auto fs = Backend::SPIRV::EmitDiscardFragmentShader({});
    Validate(fs);
    EXPECT_EQ(Kv8Test::DisassembleSpirv(fs).find("OpDemoteToHelperInvocation"), std::string::npos);
}

} // namespace
