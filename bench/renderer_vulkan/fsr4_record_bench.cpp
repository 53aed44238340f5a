// Recording one FSR 4 frame on the CPU (the GPU never runs it): the v07 path (frame slot,
// external images, the model driver's jobs through the runtime) and the 4.1.1 replay, each
// against direct recording of the same dispatches and barriers with descriptors prepared once
// (descriptor sets bound, or the same push-descriptor writes prebuilt). Aim: v07 at most 2x,
// 4.1.1 at most 1.5x its reference. Run with VK_ICD_FILENAMES naming lavapipe and the build's
// assets next to the program's build folder (KV8_FSR4_ASSET_ROOT).

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/fsr4/fsr411_replay_internal.h"
#include "video_core/renderer_vulkan/fsr4/fsr4_model.h"
#include "video_core/renderer_vulkan/fsr4/fsr4_vk_internal.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

// Render and output sizes: 1280x720 upscaled to 1920x1080, a factor of 1.5 per axis. Every image,
// the driver's maximum sizes and the direct schedule use these.
constexpr uint32_t RW = 1280, RH = 720, OW = 1920, OH = 1080;

// Function-local static, created on the first call and kept until exit, so every benchmark, image
// and command pool in the process shares one device.
Vulkan::Instance& Inst() {
    static Vulkan::Instance instance{-1, false};
    return instance;
}
VkDevice Device() {
    return static_cast<VkDevice>(Inst().GetDevice());
}
VkPhysicalDevice Physical() {
    return static_cast<VkPhysicalDevice>(Inst().GetPhysicalDevice());
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty vector, which is
// passed on as zero-sized code or data rather than reported here.
std::vector<uint8_t> Read(const std::string& path) {
    std::ifstream f{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(f), {}};
}

// A 2D image with one mip level and one layer, usable as a sampled and a storage image, with its
// own memory allocation and a full color view. No command buffer is submitted, so nothing is ever
// written to it.
struct Img {
    Img(VkFormat format, uint32_t w, uint32_t h) : width{w}, height{h} {
        const VkImageCreateInfo ci{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                   .imageType = VK_IMAGE_TYPE_2D,
                                   .format = format,
                                   .extent = {w, h, 1},
                                   .mipLevels = 1,
                                   .arrayLayers = 1,
                                   .samples = VK_SAMPLE_COUNT_1_BIT,
                                   .tiling = VK_IMAGE_TILING_OPTIMAL,
                                   .usage =
                                       VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT};
        vkCreateImage(Device(), &ci, nullptr, &image);
        VkMemoryRequirements req{};
        vkGetImageMemoryRequirements(Device(), image, &req);
        // The memory type is the lowest bit set in memoryTypeBits: for bits 0b0110 the index is 1,
        // the first type the image accepts, whatever its properties.
        const VkMemoryAllocateInfo ai{.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                      .allocationSize = req.size,
                                      .memoryTypeIndex =
                                          static_cast<uint32_t>(__builtin_ctz(req.memoryTypeBits))};
        vkAllocateMemory(Device(), &ai, nullptr, &memory);
        vkBindImageMemory(Device(), image, memory, 0);
        const VkImageViewCreateInfo vi{.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                       .image = image,
                                       .viewType = VK_IMAGE_VIEW_TYPE_2D,
                                       .format = format,
                                       .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
        vkCreateImageView(Device(), &vi, nullptr, &view);
    }
    // Destroys the view before the image it refers to, and frees the memory only after the image
    // bound to it is gone.
    ~Img() {
        vkDestroyImageView(Device(), view, nullptr);
        vkDestroyImage(Device(), image, nullptr);
        vkFreeMemory(Device(), memory, nullptr);
    }
    // The state reported to the runtime is the general layout at the compute stage, given twice,
    // with shader read as the access. Only the output (out set) adds shader write to the second
    // access set.
    Fsr4ExternalImageState State(bool out) const {
        return {
            sizeof(Fsr4ExternalImageState),
            image,
            view,
            VK_IMAGE_LAYOUT_GENERAL,
            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
            VK_ACCESS_SHADER_READ_BIT,
            VK_IMAGE_LAYOUT_GENERAL,
            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
            static_cast<VkAccessFlags>(out ? VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT
                                           : VK_ACCESS_SHADER_READ_BIT)};
    }
    // Wraps the view, not the image, as the resource handle, with this image's width and height
    // and the format and state codes the caller passes.
    FfxApiResource Resource(uint32_t format, uint32_t state) const {
        FfxApiResource r{};
        r.resource = view;
        r.description = {2, format, width, height, 1, 1, 0, 0};
        r.state = state;
        return r;
    }
    uint32_t width, height;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
};

// One command pool with a single primary command buffer that every iteration re-records.
struct Commands {
    Commands() {
        // The reset flag lets Begin be called again on the same buffer: beginning a buffer from
        // this pool resets it implicitly, so no vkResetCommandBuffer is needed between iterations.
        const VkCommandPoolCreateInfo pci{.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                          .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                          .queueFamilyIndex = Inst().GetQueueFamilyIndex()};
        vkCreateCommandPool(Device(), &pci, nullptr, &pool);
        const VkCommandBufferAllocateInfo ai{.sType =
                                                 VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                             .commandPool = pool,
                                             .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                             .commandBufferCount = 1};
        vkAllocateCommandBuffers(Device(), &ai, &cmd);
    }
    ~Commands() {
        vkDestroyCommandPool(Device(), pool, nullptr);
    }
    VkCommandBuffer Begin() {
        const VkCommandBufferBeginInfo bi{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        vkBeginCommandBuffer(cmd, &bi);
        return cmd;
    }
    void End() {
        vkEndCommandBuffer(cmd);
    }
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
};

// A global memory barrier from compute writes to compute reads and writes, recorded after each
// dispatch so the direct references record the same barriers as the runtime paths.
void Barrier(VkCommandBuffer cmd) {
    const VkMemoryBarrier b{.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
                            .srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT,
                            .dstAccessMask =
                                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &b, 0, nullptr, 0, nullptr);
}

/// The v07 road: a runtime and a driver context over the build's quality assets.
struct V07 {
    // Loads the 16 shaders, the initializer and the pre-pass weights, then creates the runtime
    // context and, over it, the driver context. ok is true only when both succeed.
    V07()
        : color{VK_FORMAT_R16G16B16A16_SFLOAT, RW, RH}, depth{VK_FORMAT_R32_SFLOAT, RW, RH},
          motion{VK_FORMAT_R16G16_SFLOAT, RW, RH}, output{VK_FORMAT_R16G16B16A16_SFLOAT, OW, OH} {
        const std::string dir = std::string{KV8_FSR4_ASSET_ROOT} + "/fsr4_shaders/";
        const std::string base = dir + "fsr4_model_v07_i8_quality_1080_";
        // Slot 0 is the pre pass, 1 to 12 the model passes, 13 the post pass, 14 RCAS and 15 auto
        // exposure. For s = 5 the file is ...pass5.spv with entry point fsr4_model_v07_i8_pass5,
        // while every other slot uses main.
        for (int s = 0; s < 16; ++s) {
            std::string name = s == 0    ? base + "pre.spv"
                               : s <= 12 ? base + "pass" + std::to_string(s) + ".spv"
                               : s == 13 ? base + "post.spv"
                               : s == 14 ? dir + "rcas.spv"
                                         : dir + "spd_auto_exposure.spv";
            code[s] = Read(name);
            entries[s] = s >= 1 && s <= 12 ? "fsr4_model_v07_i8_pass" + std::to_string(s) : "main";
        }
        initializer = Read(dir + "fsr4_model_v07_i8_quality_initializers.bin");
        weights = Read(dir + "fsr4_model_v07_i8_quality_pre_weights.bin");
        memory.resize(ffxFsr4VkGetScratchMemorySize());
        Fsr4VkCreateInfo info{};
        info.device = Device();
        info.physicalDevice = Physical();
        // Code is handed over as 32-bit words with its size in bytes. The vectors and entry-point
        // strings are members, so the pointers stay valid for the object's lifetime.
        for (int s = 0; s < 16; ++s) {
            info.shaders[s] = {reinterpret_cast<const uint32_t*>(code[s].data()), code[s].size(),
                               entries[s].c_str()};
        }
        info.initializer = {initializer.data(), initializer.size()};
        info.prePassWeights = {weights.data(), weights.size()};
        info.contextMemory = {memory.data(), memory.size()};
        ok = ffxFsr4VkCreateContext(&info, &iface) == VK_SUCCESS;
        Fsr4UpscaleCreateDesc create{};
        create.header.type = FSR4_DESC_CREATE;
        create.maxRenderSize = {OW, OH};
        create.maxUpscaleSize = {OW, OH};
        // The backend interface is installed only around the driver context's creation and cleared
        // right after it.
        ffxFsr4V07SetBackendInterface(&iface);
        ok = ok && ffxFsr4V07CreateContext(&driver, &create.header) == 0;
        ffxFsr4V07SetBackendInterface(nullptr);
    }
    // Tears down in reverse order: the driver context goes before the runtime context it was
    // created over. The images and buffers are members, so they are destroyed after both.
    ~V07() {
        ffxFsr4V07DestroyContext(&driver);
        ffxFsr4VkDestroyContext(iface.context);
    }
    // Records one upscale of frame n into cmd. It opens the frame slot, reports the four images'
    // states, then dispatches 1280x720 inputs to a 1920x1080 output with sharpening at 0.5.
    void Frame(VkCommandBuffer cmd, uint64_t n) {
        ffxFsr4VkBeginFrame(&iface, n);
        for (const Img* i : {&color, &depth, &motion, &output}) {
            const Fsr4ExternalImageState s = i->State(i == &output);
            ffxFsr4VkSetExternalImageState(&iface, &s);
        }
        Fsr4UpscaleDispatchDesc d{};
        d.header.type = FSR4_DESC_DISPATCH;
        d.commandList = cmd;
        // The numeric format codes are passed as they stand. The inputs are declared for compute
        // reads and the output for unordered access.
        d.color = color.Resource(4, FSR4_STATE_COMPUTE_READ);
        d.depth = depth.Resource(28, FSR4_STATE_COMPUTE_READ);
        d.motionVectors = motion.Resource(18, FSR4_STATE_COMPUTE_READ);
        d.output = output.Resource(4, FSR4_STATE_UNORDERED_ACCESS);
        d.motionVectorScale[0] = d.motionVectorScale[1] = 1.0f;
        d.renderSize = {RW, RH};
        d.upscaleSize = {OW, OH};
        d.enableSharpening = 1;
        d.sharpness = 0.5f;
        d.preExposure = 1.0f;
        ffxFsr4V07Dispatch(&driver, &d.header);
    }

    Img color, depth, motion, output;
    std::vector<uint8_t> code[16];
    std::string entries[16];
    std::vector<uint8_t> initializer, weights, memory;
    Fsr4BackendInterface iface{};
    Fsr4V07Context* driver = nullptr;
    bool ok = false;
};

// Each iteration begins the same command buffer, records frame n (n starts at 1), ends the buffer
// and retires that same frame number before the next one begins.
void BM_V07Frame(benchmark::State& state) {
    V07 v;
    if (!v.ok) {
        state.SkipWithError("no FSR 4 runtime");
        return;
    }
    Commands c;
    uint64_t n = 0;
    for (auto _ : state) {
        VkCommandBuffer cmd = c.Begin();
        v.Frame(cmd, ++n);
        c.End();
        ffxFsr4VkRetireFrame(&v.iface, n); // never submitted: nothing to wait for
    }
}
BENCHMARK(BM_V07Frame)->Unit(benchmark::kMicrosecond);

/// The same 15 dispatches and barriers with descriptor sets written once.
void BM_V07Direct(benchmark::State& state) {
    // The runtime context is still built, because its pipelines, layouts and ring buffer are what
    // the direct recording uses.
    V07 v;
    if (!v.ok) {
        state.SkipWithError("no FSR 4 runtime");
        return;
    }
    Fsr4VkContext* ctx = v.iface.context;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    const VkDescriptorPoolSize sizes[5] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 64},
                                           {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 32},
                                           {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 256},
                                           {VK_DESCRIPTOR_TYPE_SAMPLER, 16},
                                           {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 128}};
    const VkDescriptorPoolCreateInfo pci{.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
                                         .maxSets = 16,
                                         .poolSizeCount = 5,
                                         .pPoolSizes = sizes};
    vkCreateDescriptorPool(Device(), &pci, nullptr, &pool);
    VkDescriptorSet sets[16]{};
    VkBuffer buffer = ctx->ringBuffer;
    // Setup runs outside timing: one set for each pipeline 0 to 14, with each used binding written
    // once.
    for (uint32_t s = 0; s < 15; ++s) {
        const auto& p = ctx->pipelines[s];
        const VkDescriptorSetAllocateInfo ai{.sType =
                                                 VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
                                             .descriptorPool = pool,
                                             .descriptorSetCount = 1,
                                             .pSetLayouts = &p.setLayout};
        vkAllocateDescriptorSets(Device(), &ai, &sets[s]);
        for (uint32_t b = 0; b < FSR4_BINDINGS; ++b) {
            if (!p.usedBindings[b] || b == 35) {
                continue;
            }
            // The type comes from the runtime's table for this stage and binding, so each write
            // matches the set layout it targets.
            const VkDescriptorType type = ffxFsr4VkExpectedDescriptorType(s, b);
            // Every image binding points at the output view in the general layout, and every
            // buffer binding at the first 256 bytes of the ring buffer. The contents never matter
            // because nothing runs.
            const VkDescriptorImageInfo image{VK_NULL_HANDLE, v.output.view,
                                              VK_IMAGE_LAYOUT_GENERAL};
            const VkDescriptorBufferInfo buf{buffer, 0, 256};
            VkWriteDescriptorSet w{.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                                   .dstSet = sets[s],
                                   .dstBinding = b,
                                   .descriptorCount = 1,
                                   .descriptorType = type};
            if (type == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE ||
                type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
                w.pImageInfo = &image;
            } else {
                w.pBufferInfo = &buf;
            }
            vkUpdateDescriptorSets(Device(), 1, &w, 0, nullptr);
        }
    }
    Fsr4Dot4Schedule schedule;
    // Group counts for each stage at a 1920x1080 output, computed once. The timed loop reads
    // dispatch[s][0] and [1] and always uses a depth of 1.
    ffxFsr4BuildDot4Schedule(OW, OH, &schedule);
    Commands c;
    // The timed part only binds each stage's pipeline and prewritten set, dispatches and records a
    // barrier, with no descriptor writes or frame bookkeeping.
    for (auto _ : state) {
        VkCommandBuffer cmd = c.Begin();
        for (uint32_t s = 0; s < 15; ++s) {
            const auto& p = ctx->pipelines[s];
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipelineLayout, 0, 1,
                                    &sets[s], 0, nullptr);
            vkCmdDispatch(cmd, schedule.dispatch[s][0], schedule.dispatch[s][1], 1);
            Barrier(cmd);
        }
        c.End();
    }
    vkDestroyDescriptorPool(Device(), pool, nullptr);
}
BENCHMARK(BM_V07Direct)->Unit(benchmark::kMicrosecond);

// The 4.1.1 replay path over the same four images. up is built from the fsr4_411 directory of the
// asset root.
struct Replay {
    Replay()
        : color{VK_FORMAT_R16G16B16A16_SFLOAT, RW, RH}, depth{VK_FORMAT_R32_SFLOAT, RW, RH},
          motion{VK_FORMAT_R16G16_SFLOAT, RW, RH}, output{VK_FORMAT_R16G16B16A16_SFLOAT, OW, OH},
          up{Physical(), Device(), std::string{KV8_FSR4_ASSET_ROOT} + "/fsr4_411", true} {}
    // Builds the per-frame description for cmd: image views, sizes, unit motion-vector scale,
    // pre-exposure 1 and sharpening at 0.5. BM_ReplayDirect also calls it with a null buffer only
    // to size dispatches.
    Fsr411::Frame Frame(VkCommandBuffer cmd) const {
        Fsr411::Frame f{};
        f.commandBuffer = cmd;
        f.colorView = color.view;
        f.depthView = depth.view;
        f.velocityView = motion.view;
        f.outputView = output.view;
        f.outputSize = {OW, OH};
        f.renderSize = {RW, RH};
        f.motionVectorScale[0] = f.motionVectorScale[1] = 1.0f;
        f.preExposure = 1.0f;
        f.sharpen = 1;
        f.sharpness = 0.5f;
        return f;
    }
    Img color, depth, motion, output;
    Fsr411::Upscaler up;
};

// The first Record happens before timing. On failure the benchmark is skipped with the upscaler's
// own error text.
void BM_ReplayFrame(benchmark::State& state) {
    Replay r;
    Commands c;
    c.Begin();
    if (!r.up.Record(r.Frame(c.cmd))) { // loads the variant and records its first-frame work
        state.SkipWithError(r.up.Error().c_str());
        return;
    }
    // Ends the warm-up recording. Each timed iteration then begins the same buffer again, which
    // resets it.
    c.End();
    for (auto _ : state) {
        VkCommandBuffer cmd = c.Begin();
        r.up.Record(r.Frame(cmd));
        c.End();
    }
}
BENCHMARK(BM_ReplayFrame)->Unit(benchmark::kMicrosecond);

/// The same passes, pipelines, push-descriptor writes (built once) and barriers.
void BM_ReplayDirect(benchmark::State& state) {
    // Uses the same warm-up as BM_ReplayFrame, so the variant is loaded and its passes, pipelines
    // and buffers exist before they are read below.
    Replay r;
    Commands c;
    c.Begin();
    if (!r.up.Record(r.Frame(c.cmd))) {
        state.SkipWithError(r.up.Error().c_str());
        return;
    }
    c.End();
    Fsr411::Upscaler::Impl& impl = r.up.Internals();
    const Fsr411::Frame frame = r.Frame(VK_NULL_HANDLE);
    // The prebuilt writes of one pass. Each write points into images or buffers, so those vectors
    // must not reallocate after a pointer is taken.
    struct Prepared {
        std::vector<VkWriteDescriptorSet> writes;
        std::vector<VkDescriptorImageInfo> images;
        std::vector<VkDescriptorBufferInfo> buffers;
        std::array<uint32_t, 2> size;
    };
    std::vector<Prepared> passes;
    for (uint32_t i = 0; i < 29; ++i) {
        if (i == 0) {
            continue; // auto exposure off, as in the measured frames
        }
        const auto& pass = impl.passes[i];
        Prepared p;
        // Reserving 32 keeps push_back from reallocating while a pass has at most 32 image and 32
        // buffer bindings, so &back() stays valid. Moving p into passes keeps the same heap
        // storage.
        p.images.reserve(32);
        p.buffers.reserve(32);
        for (const auto& b : pass.bindings) {
            if (b.type == VK_DESCRIPTOR_TYPE_SAMPLER) {
                continue;
            }
            // dstSet is left null because push-descriptor writes target the set given at push
            // time.
            VkWriteDescriptorSet w{.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                                   .dstBinding = b.binding,
                                   .descriptorCount = 1,
                                   .descriptorType = b.type};
            if (b.type == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE ||
                b.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
                p.images.push_back({VK_NULL_HANDLE, r.output.view, VK_IMAGE_LAYOUT_GENERAL});
                w.pImageInfo = &p.images.back();
            } else {
                // A buffer binding starts as the first 32 bytes of the constants buffer, and a
                // storage buffer is then switched to the whole scratch buffer. Any other buffer
                // type keeps constants bytes 0 to 32.
                p.buffers.push_back({impl.constants.buffer, 0, 32});
                if (b.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
                    p.buffers.back() = {impl.scratch.buffer, 0, VK_WHOLE_SIZE};
                }
                w.pBufferInfo = &p.buffers.back();
            }
            p.writes.push_back(w);
        }
        p.size = impl.DispatchOf(i, frame);
        passes.push_back(std::move(p));
    }
    uint32_t index = 0;
    // order[k] points at impl.passes[k + 1], the same pass that passes[k] was built from. This
    // keeps index walking both lists in step, and index is reset each iteration.
    std::vector<const Fsr411::Upscaler::Impl::Pass*> order;
    for (uint32_t i = 1; i < 29; ++i) {
        order.push_back(&impl.passes[i]);
    }
    for (auto _ : state) {
        VkCommandBuffer cmd = c.Begin();
        index = 0;
        for (const Prepared& p : passes) {
            const auto& pass = *order[index++];
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pass.pipeline);
            // Pushes the prebuilt writes into set 0 of the pass layout, so no descriptor work is
            // built inside the timed loop.
            impl.push(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pass.layout, 0,
                      static_cast<uint32_t>(p.writes.size()), p.writes.data());
            // Group counts are clamped to at least 1: a size of {0, 4} records a 1x4x1 dispatch.
            vkCmdDispatch(cmd, std::max(p.size[0], 1u), std::max(p.size[1], 1u), 1);
            Barrier(cmd);
        }
        c.End();
    }
}
BENCHMARK(BM_ReplayDirect)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
