// The FidelityFX backend bridge on lavapipe, with the validation layer (and synchronization
// validation) on: constant buffers, frame retirement, imports, the slot table, pipelines from
// blobs and from the upscaler table by pass name, compute jobs and the return of registered
// imports to their layout.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/gpu/quillon/video_core/renderer_vulkan/vk_test_common.h"
#include "video_core/renderer_vulkan/ffx/ffx_bridge.h"
#include "video_core/renderer_vulkan/ffx/ffx_modules.h"

namespace {

// Reads the whole file into a byte vector through stream iterators; if the file cannot be opened
// the range is empty, so callers get an empty vector rather than an error.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream f{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(f), {}};
}

// Each test gets a fresh bridge on the device of the shared instance; every effect call goes
// through the function table in itf, always passed as its own first argument, and TearDown
// destroys the bridge after the test.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        Vulkan::Instance& instance = VkTest::SharedInstance();
        device = static_cast<VkDevice>(instance.GetDevice());
        // The bridge resolves its device functions through the loader given here, the default
        // dispatcher's vkGetDeviceProcAddr; tests that install another loader do so through
        // Ffx::GetDeviceFunctions instead.
        bridge = ffxVkFsr3_3_1_5CreateBridgeWithLoader(
            static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice()), device, nullptr,
            VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // null bridge.
        ASSERT_NE(bridge, nullptr);
        // Must follow creation: it fills itf, whose entries every test calls, from the bridge just
        // made.
        ffxVkFsr3_3_1_5BridgeInitializeBackend(&itf, bridge);
    }
    void TearDown() override {
        ffxVkFsr3_3_1_5DestroyBridge(bridge);
    }

    // A snapshot of the bridge's counters (constant buffers, resources, dispatches, descriptor
    // sets) taken at call time, so tests compare before and after values.
    FfxVkFsr3_3_1_5BridgeCounts Counts() {
        FfxVkFsr3_3_1_5BridgeCounts c{};
        ffxVkFsr3_3_1_5BridgeGetCounts(bridge, &c);
        return c;
    }

    // Creates an 8x8 single-mip texture in UAV state and returns its slot id; EXPECT rather than
    // ASSERT is used because GoogleTest's fatal assertions need a void function.
    FfxResourceInternal Texture(uint32_t format = FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT,
                                uint32_t usage = FFX_RESOURCE_USAGE_UAV) {
        FfxCreateResourceDescription d{};
        // Description order is type, format, width, height, depth, mip count, flags, usage.
        d.resourceDescription = {FFX_RESOURCE_TYPE_TEXTURE2D, format, 8, 8, 1, 1, 0, usage};
        d.initialState = FFX_RESOURCE_STATE_UNORDERED_ACCESS;
        d.initDataType = FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED;
        FfxResourceInternal id{};
        EXPECT_EQ(itf.fpCreateResource(&itf, &d, 1, &id), FFX_OK);
        return id;
    }

    // For a buffer the width field is the size in bytes and the height field the stride, here 4
    // bytes.
    FfxResourceInternal Buffer(uint32_t bytes) {
        FfxCreateResourceDescription d{};
        d.resourceDescription = {FFX_RESOURCE_TYPE_BUFFER, 0, bytes, 4, 1, 1, 0,
                                 FFX_RESOURCE_USAGE_UAV};
        d.initialState = FFX_RESOURCE_STATE_UNORDERED_ACCESS;
        d.initDataType = FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED;
        FfxResourceInternal id{};
        EXPECT_EQ(itf.fpCreateResource(&itf, &d, 1, &id), FFX_OK);
        return id;
    }

    /// Imports an 8x8 RGBA16F image of the caller in `layout` and registers it as the effect
    /// would; the import goes to `imported`.
    FfxResourceInternal ImportAndRegister(vk::Image image, VkImageLayout layout, uint32_t state,
                                          FfxVkFsr3_3_1_5BridgeResource*& imported) {
        // The path is import, then resolve, then register: the bridge owns the import, resolving
        // turns it into the record and description the effect interface takes, and registering
        // yields the id a job binds.
        FfxVkFsr3_3_1_5ImageImport import{};
        import.image = static_cast<VkImage>(image);
        import.format = VK_FORMAT_R16G16B16A16_SFLOAT;
        import.width = import.height = 8;
        import.mipCount = import.depth = 1;
        import.layout = layout;
        import.state = state;
        import.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
        // A refused import comes back as null, as the ImportsRefused test shows.
        imported = ffxVkFsr3_3_1_5BridgeImportImage(bridge, &import);
        EXPECT_NE(imported, nullptr);
        FfxVkFsr3_3_1_5Resource resolved{};
        ffxVkFsr3_3_1_5BridgeResolveResource(&resolved, bridge, imported);
        FfxResource sdk{};
        sdk.resource = resolved.record;
        sdk.description = resolved.description;
        // The same state is given to the import and to the registered resource; after
        // unregistering, fpGetResource reports this state again.
        sdk.state = state;
        FfxResourceInternal id{};
        // The returned id is what jobs bind; it stays valid until fpUnregisterResources, which
        // also records the transition back to the import layout.
        EXPECT_EQ(itf.fpRegisterResource(&itf, &sdk, 1, &id), FFX_OK);
        return id;
    }

    /// An 8x8 RGBA16F image of the caller's, to be imported.
    static void CallerImage(vk::Image& image, Vulkan::Allocation*& allocation) {
        // The caller's allocator makes and frees this image, not the bridge; it starts in
        // UNDEFINED layout, which import refuses, so tests transition it first, and
        // transfer-source usage is there for the readback copy.
        Vulkan::Check(VkTest::SharedInstance().GetAllocator().CreateImage(
            vk::ImageCreateInfo{.imageType = vk::ImageType::e2D,
                                .format = vk::Format::eR16G16B16A16Sfloat,
                                .extent = {8, 8, 1},
                                .mipLevels = 1,
                                .arrayLayers = 1,
                                .usage = vk::ImageUsageFlagBits::eSampled |
                                         vk::ImageUsageFlagBits::eStorage |
                                         vk::ImageUsageFlagBits::eTransferSrc},
            Vulkan::AllocationCreateInfo{}, image, allocation));
    }

    /// A pipeline of the bindings fixture, taken as a blob.
    FfxErrorCode CreateFixturePipeline(FfxPipelineState& state) {
        // Read once per fixture and kept, so re-creating the pipeline between frames reads no file
        // again; the blob below points into this vector, which therefore must outlive the call.
        if (fixture_spirv.empty()) {
            fixture_spirv = ReadBytes(std::string{KV8_FFX_FIXTURE_DIR "/bindings.spv"});
        }
        // The size is in bytes, not 32-bit words.
        FfxShaderBlob blob{fixture_spirv.data(), uint32_t(fixture_spirv.size()), "CS", {}};
        FfxPipelineDescription desc{};
        // Not a pass name of the upscaler table, so creation depends on the blob being usable.
        desc.name = "fixture";
        return itf.fpCreatePipeline(&itf, &blob, &desc, 1, &state);
    }

    /// One workgroup of the bindings fixture with every binding filled.
    static FfxGpuJobDescription FixtureJob(FfxPipelineState& state, FfxResourceInternal input,
                                           FfxResourceInternal output, FfxResourceInternal read,
                                           FfxResourceInternal written, FfxConstantBuffer cb) {
        // One binding of each kind at index 0 and one workgroup; every count is inside the per-job
        // limits that fpScheduleGpuJob checks.
        FfxGpuJobDescription job{};
        job.jobType = FFX_GPU_JOB_COMPUTE;
        auto& c = job.computeJobDescriptor;
        // The job stores a pointer to the caller's state, which must therefore live until the jobs
        // are executed.
        c.pipeline = &state;
        c.dimensions[0] = c.dimensions[1] = c.dimensions[2] = 1;
        c.srvTextureCount = 1;
        c.srvTextures[0] = {input, 0};
        c.uavTextureCount = 1;
        c.uavTextures[0] = {output, 0};
        c.srvBufferCount = 1;
        c.srvBuffers[0] = {read, 0, 0};
        c.uavBufferCount = 1;
        c.uavBuffers[0] = {written, 0, 0};
        c.cbCount = 1;
        c.cbs[0] = cb;
        return job;
    }

    // The device of the shared instance; the fixture does not own it.
    VkDevice device = VK_NULL_HANDLE;
    // Owned by the fixture: made in SetUp, destroyed in TearDown.
    FfxVkFsr3_3_1_5Bridge* bridge = nullptr;
    // Filled by ffxVkFsr3_3_1_5BridgeInitializeBackend; zeroed until then.
    FfxInterface itf{};
    // Cache for CreateFixturePipeline, empty until the first pipeline is made.
    std::vector<uint8_t> fixture_spirv;
};

TEST_F(Bridge, ConstantBuffersAndFrameRetirement) {
    uint32_t data[4] = {1, 2, 3, 4};
    FfxConstantBuffer cb{};
    // 6 bytes is refused; 8 bytes below gives 2 entries, so sizes go in whole 32-bit words.
    EXPECT_EQ(itf.fpStageConstantBufferData(&itf, data, 6, &cb), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(itf.fpStageConstantBufferData(&itf, data, 0, &cb), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(itf.fpStageConstantBufferData(&itf, nullptr, 8, &cb), FFX_ERROR_INVALID_POINTER);
    // No frame has begun yet, so this buffer is stamped 0.
    ASSERT_EQ(itf.fpStageConstantBufferData(&itf, data, 8, &cb), FFX_OK); // frame 0
    EXPECT_EQ(cb.num32BitEntries, 2u);
    // Each begun frame stages one buffer stamped with that frame, so four buffers exist after the
    // loop: frames 0, 3, 5 and 6.
    for (uint64_t frame : {3, 5, 6}) {
        ffxVkFsr3_3_1_5BridgeBeginFrame(bridge, frame);
        ASSERT_EQ(itf.fpStageConstantBufferData(&itf, data, 16, &cb), FFX_OK);
    }
    EXPECT_EQ(Counts().constantBuffers, 4u);
    // Retiring frame 0 removes nothing: the buffer stamped 0 survives every retirement in this
    // test.
    ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, 0);
    EXPECT_EQ(Counts().constantBuffers, 4u);
    // Frames 1 to 5 go; frame 6 and the one stamped 0 stay.
    ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, 5);
    // Four minus the buffers of frames 3 and 5 leaves 2.
    EXPECT_EQ(Counts().constantBuffers, 2u);
}

TEST_F(Bridge, SlotTableAndDestroy) {
    const FfxResourceInternal a = Texture();
    const FfxResourceInternal b = Texture();
    // Slot ids start at 1, so the first two textures get 1 and 2 and slot 0 is never handed out.
    EXPECT_EQ(a.internalIndex, 1);
    EXPECT_EQ(b.internalIndex, 2);
    // Destroying slot 0, which holds nothing, still reports success.
    EXPECT_EQ(itf.fpDestroyResource(&itf, {0}, 1), FFX_OK);
    EXPECT_EQ(itf.fpDestroyResource(&itf, a, 1), FFX_OK);
    // A second destroy of the same slot finds it empty and still succeeds.
    EXPECT_EQ(itf.fpDestroyResource(&itf, a, 1), FFX_OK); // empty slot
    // An empty slot reads back a zeroed description.
    EXPECT_EQ(itf.fpGetResourceDescription(&itf, a).width, 0u);
    const FfxResourceInternal c = Texture(FFX_SURFACE_FORMAT_R32_FLOAT);
    // The freed slot 1 is reused before a new slot is taken.
    EXPECT_EQ(c.internalIndex, 1);
    EXPECT_EQ(itf.fpGetResourceDescription(&itf, c).format, FFX_SURFACE_FORMAT_R32_FLOAT);
    FfxEffectMemoryUsage usage{};
    ASSERT_EQ(itf.fpGetEffectGpuMemoryUsage(&itf, 1, &usage), FFX_OK);
    // At least 8x8 texels at 8 bytes (512) plus 8x8 at 4 bytes (256), 768 bytes in all.
    EXPECT_GE(usage.totalUsageInBytes, 8u * 8u * 8u + 8u * 8u * 4u);
    // Unsupported surface formats cannot be created.
    FfxCreateResourceDescription d{};
    d.resourceDescription = {FFX_RESOURCE_TYPE_TEXTURE2D, 5, 8, 8, 1, 1, 0, 0};
    d.initDataType = FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED;
    FfxResourceInternal id{};
    EXPECT_EQ(itf.fpCreateResource(&itf, &d, 1, &id), FFX_ERROR_INVALID_ARGUMENT);
}

// Each import below changes one field from the one before; none may leave a resource behind, which
// the final count checks.
TEST_F(Bridge, ImportsRefused) {
    FfxVkFsr3_3_1_5ImageImport import{};
    import.image = reinterpret_cast<VkImage>(uintptr_t{0x1234});
    import.format = VK_FORMAT_B8G8R8A8_UNORM;
    import.width = import.height = import.mipCount = import.depth = 1;
    import.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    import.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    // First case: a BGRA format with sampled usage only.
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeImportImage(bridge, &import), nullptr);
    import.format = VK_FORMAT_R8G8B8A8_UNORM;
    import.usage = VK_IMAGE_USAGE_STORAGE_BIT;
    // Second case: RGBA8 with storage usage only.
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeImportImage(bridge, &import), nullptr);
    import.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    import.layout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Third case: sampled usage again but an UNDEFINED layout.
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeImportImage(bridge, &import), nullptr);
    EXPECT_EQ(Counts().resources, 0u);
}

TEST_F(Bridge, PipelinesFromBlobsAndPassNames) {
    FfxPipelineDescription desc{};
    desc.name = "FSR3-RCAS";
    FfxPipelineState state{};
    // A blob of 6 bytes is not usable: the pass name picks the module.
    const uint8_t six[6] = {3, 2, 0x23, 7, 0, 0};
    FfxShaderBlob blob{six, 6, "CS", {}};
    ASSERT_EQ(itf.fpCreatePipeline(&itf, &blob, &desc, 1, &state), FFX_OK);
    // These counts come from the module picked by the pass name, not from the 6 bytes.
    EXPECT_EQ(state.srvTextureCount, 3u);
    EXPECT_EQ(state.uavTextureCount, 1u);
    EXPECT_EQ(state.constCount, 1u);
    EXPECT_EQ(std::wstring{state.uavTextureBindings[0].name}, L"rw_upscaled_output");
    // The bridge names the state with its own label whatever the description's name.
    EXPECT_EQ(std::wstring{state.name}, L"FSR3.1.5 Vulkan");
    EXPECT_EQ(itf.fpDestroyPipeline(&itf, &state), FFX_OK);
    // Destroying clears the handle in the caller's state, so a second destroy sees nothing.
    EXPECT_EQ(state.pipeline, nullptr);
    // Without the magic, too.
    const uint32_t no_magic[2] = {0, 0};
    blob = {reinterpret_cast<const uint8_t*>(no_magic), 8, "CS", {}};
    desc.name = "FSR3-ACCUM_SHARP";
    ASSERT_EQ(itf.fpCreatePipeline(&itf, &blob, &desc, 1, &state), FFX_OK);
    EXPECT_EQ(state.uavTextureCount, 1u); // the sharpening accumulate leaves the output to RCAS
    EXPECT_EQ(itf.fpDestroyPipeline(&itf, &state), FFX_OK);
    desc.name = "FSR3-UNKNOWN";
    // With neither a usable blob nor a known pass name, creation fails with an argument error.
    EXPECT_EQ(itf.fpCreatePipeline(&itf, nullptr, &desc, 1, &state), FFX_ERROR_INVALID_ARGUMENT);
    // A usable blob is taken as it is.
    const std::vector<uint8_t> fixture =
        ReadBytes(std::string{KV8_FFX_FIXTURE_DIR "/bindings.spv"});
    blob = {fixture.data(), uint32_t(fixture.size()), "CS", {}};
    // desc.name is still the unknown pass here, yet creation succeeds: a usable blob is taken
    // without looking up the name.
    ASSERT_EQ(itf.fpCreatePipeline(&itf, &blob, &desc, 1, &state), FFX_OK);
    EXPECT_EQ(state.srvBufferCount, 1u);
    EXPECT_EQ(state.uavBufferCount, 1u);
    EXPECT_EQ(std::wstring{state.uavBufferBindings[0].name}, L"rw_values");
    EXPECT_EQ(itf.fpDestroyPipeline(&itf, &state), FFX_OK);
}

// Samplers made through a loader that records their filters (test setup).
std::vector<VkFilter> g_filters;
// The real vkCreateSampler, saved by SamplerLoader before it hands out RecordSampler.
PFN_vkCreateSampler g_create_sampler;
VKAPI_ATTR VkResult VKAPI_CALL RecordSampler(VkDevice d, const VkSamplerCreateInfo* info,
                                             const VkAllocationCallbacks* a, VkSampler* out) {
    // The filter is recorded before forwarding, so the order of entries is the order of creation.
    g_filters.push_back(info->magFilter);
    return g_create_sampler(d, info, a, out);
}
// Intercepts only vkCreateSampler; every other name resolves through the default dispatcher
// unchanged.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL SamplerLoader(VkDevice device, const char* name) {
    if (std::strcmp(name, "vkCreateSampler") == 0) {
        g_create_sampler = reinterpret_cast<PFN_vkCreateSampler>(
            VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr(device, name));
        return reinterpret_cast<PFN_vkVoidFunction>(RecordSampler);
    }
    return VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr(device, name);
}

TEST_F(Bridge, PointSamplersAreNearest) {
    (void)Ffx::GetDeviceFunctions(device, SamplerLoader);
    const std::vector<uint8_t> fixture =
        ReadBytes(std::string{KV8_FFX_FIXTURE_DIR "/bindings.spv"});
    // Size field, device, a null field, SPIR-V code and its length in 32-bit words (bytes divided
    // by 4).
    const FfxVkFsr3_3_1_5PipelineCreateInfo info{40, device, nullptr,
                                                 reinterpret_cast<const uint32_t*>(fixture.data()),
                                                 uint32_t(fixture.size() / 4)};
    FfxVkFsr3_3_1_5BridgePipeline pipeline{};
    // Cleared just before creation so only this pipeline's samplers are counted.
    g_filters.clear();
    ASSERT_EQ(ffxVkFsr3_3_1_5CreatePipeline(&info, &pipeline), 0);
    // Bindings 4 (s_PointClamp) and 5 (s_LinearClamp), in binding order.
    ASSERT_EQ(g_filters.size(), 2u);
    EXPECT_EQ(g_filters[0], VK_FILTER_NEAREST);
    EXPECT_EQ(g_filters[1], VK_FILTER_LINEAR);
    ffxVkFsr3_3_1_5DestroyPipeline(&pipeline);
    (void)Ffx::GetDeviceFunctions(device, VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr);
    FfxVkFsr3_3_1_5PipelineCreateInfo small = info;
    // One less than the size used above is refused with -2 and creates nothing.
    small.size = 39;
    EXPECT_EQ(ffxVkFsr3_3_1_5CreatePipeline(&small, &pipeline), -2);
    const std::vector<uint8_t> set1 = ReadBytes(std::string{KV8_FFX_FIXTURE_DIR "/set1.spv"});
    small = {40, device, nullptr, reinterpret_cast<const uint32_t*>(set1.data()),
             uint32_t(set1.size() / 4)};
    // The set1 fixture is refused with -6.
    EXPECT_EQ(ffxVkFsr3_3_1_5CreatePipeline(&small, &pipeline), -6);
}

TEST_F(Bridge, ComputeJobsAndRegisteredImports) {
    Vulkan::Instance& instance = VkTest::SharedInstance();
    FfxPipelineState state{};
    ASSERT_EQ(CreateFixturePipeline(state), FFX_OK);

    // The caller's image, in SHADER_READ_ONLY_OPTIMAL, imported and registered.
    vk::Image image{};
    Vulkan::Allocation* allocation = nullptr;
    CallerImage(image, allocation);
    // The image is moved to the layout the import will state, since the validation layer checks
    // the real layout against it at submission.
    VkTest::RunOnce(instance, [&](vk::CommandBuffer cmd) {
        const vk::ImageMemoryBarrier2 b{
            .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .dstAccessMask = vk::AccessFlagBits2::eShaderRead,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eShaderReadOnlyOptimal,
            .image = image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
    });
    FfxVkFsr3_3_1_5BridgeResource* imported = nullptr;
    const FfxResourceInternal output = ImportAndRegister(
        image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, FFX_RESOURCE_STATE_COMPUTE_READ, imported);
    ASSERT_NE(imported, nullptr);

    const FfxResourceInternal input = Texture();
    const FfxResourceInternal read = Buffer(256);
    const FfxResourceInternal written = Buffer(256);
    float constants[4] = {1, 1, 1, 1};
    FfxConstantBuffer cb{};
    // Sixteen bytes of constants give four 32-bit entries.
    ASSERT_EQ(itf.fpStageConstantBufferData(&itf, constants, sizeof(constants), &cb), FFX_OK);

    // Value-initialised, so the clear colour is all zeros.
    FfxGpuJobDescription clear{};
    clear.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
    clear.clearJobDescriptor.target = input;
    const FfxGpuJobDescription job = FixtureJob(state, input, output, read, written, cb);

    // One sampled image short: an error, and nothing is dispatched.
    FfxGpuJobDescription short_job = job;
    // The counts are within limits, so scheduling accepts the job; the mismatch with the
    // pipeline's one sampled image is found only at execution.
    short_job.computeJobDescriptor.srvTextureCount = 0;
    const uint64_t before = Counts().dispatches;
    VkTest::RunOnce(instance, [&](vk::CommandBuffer cmd) {
        ASSERT_EQ(itf.fpScheduleGpuJob(&itf, &short_job), FFX_OK);
        EXPECT_EQ(itf.fpExecuteGpuJobs(&itf, static_cast<VkCommandBuffer>(cmd), 1),
                  FFX_ERROR_BACKEND_API_ERROR);
    });
    EXPECT_EQ(Counts().dispatches, before);
    FfxGpuJobDescription bad{};
    // Not a known job type, so it is refused when queued and never reaches execution.
    bad.jobType = 5;
    EXPECT_EQ(itf.fpScheduleGpuJob(&itf, &bad), FFX_ERROR_INVALID_ARGUMENT);
    // Counts past the job's arrays are refused when queued (the arrays are never read past).
    for (int field = 0; field < 5; ++field) {
        // A fresh copy each round, so exactly one count exceeds its limit at a time.
        FfxGpuJobDescription over = job;
        auto& o = over.computeJobDescriptor;
        uint32_t* const counts[] = {&o.srvTextureCount, &o.uavTextureCount, &o.srvBufferCount,
                                    &o.uavBufferCount, &o.cbCount};
        const uint32_t limits[] = {FFX_MAX_JOB_TEXTURES, FFX_MAX_JOB_TEXTURES, FFX_MAX_JOB_BUFFERS,
                                   FFX_MAX_JOB_BUFFERS, FFX_MAX_PIPELINE_CONSTANTS};
        *counts[field] = limits[field] + 1;
        // Streaming the field index names which of the five counts was not refused.
        EXPECT_EQ(itf.fpScheduleGpuJob(&itf, &over), FFX_ERROR_INVALID_ARGUMENT) << field;
    }

    // The full job writes the imported image in GENERAL; unregistering returns it to
    // SHADER_READ_ONLY_OPTIMAL (the validation layer checks the layouts at submission).
    VkTest::RunOnce(instance, [&](vk::CommandBuffer cmd) {
        ASSERT_EQ(itf.fpScheduleGpuJob(&itf, &clear), FFX_OK);
        ASSERT_EQ(itf.fpScheduleGpuJob(&itf, &job), FFX_OK);
        ASSERT_EQ(itf.fpExecuteGpuJobs(&itf, static_cast<VkCommandBuffer>(cmd), 1), FFX_OK);
        // Execution moved the import to GENERAL for the storage write, and the bridge tracks that
        // layout.
        EXPECT_EQ(ffxVkFsr3_3_1_5BridgeGetLayout(bridge, imported), VK_IMAGE_LAYOUT_GENERAL);
        // Unregistering records the barrier back into the same command buffer, so the layout the
        // bridge reports is restored before submission.
        ASSERT_EQ(itf.fpUnregisterResources(&itf, static_cast<VkCommandBuffer>(cmd), 1), FFX_OK);
        EXPECT_EQ(ffxVkFsr3_3_1_5BridgeGetLayout(bridge, imported),
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    });
    EXPECT_EQ(Counts().dispatches, before + 1);
    // The state given at registration comes back after the job.
    EXPECT_EQ(itf.fpGetResource(&itf, output).state, FFX_RESOURCE_STATE_COMPUTE_READ);
    // The next frame reads it as the layout says.
    VkTest::RunOnce(instance, [&](vk::CommandBuffer cmd) {
        // Starts from SHADER_READ_ONLY_OPTIMAL; the validation layer accepts that only if
        // unregistering really left the image there.
        const vk::ImageMemoryBarrier2 b{
            .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .srcAccessMask = vk::AccessFlagBits2::eShaderRead,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstAccessMask = vk::AccessFlagBits2::eMemoryRead,
            .oldLayout = vk::ImageLayout::eShaderReadOnlyOptimal,
            .newLayout = vk::ImageLayout::eGeneral,
            .image = image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
    });
    // Releasing drops the bridge's import, so the native handle reads null afterwards; the image
    // itself stays the caller's and is destroyed through its allocator below.
    ffxVkFsr3_3_1_5BridgeReleaseImportedImage(bridge, imported);
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeGetNativeImage(bridge, imported), VK_NULL_HANDLE);
    EXPECT_EQ(itf.fpDestroyPipeline(&itf, &state), FFX_OK);
    instance.GetAllocator().DestroyImage(image, allocation);
}

// Set allocations and pool resets counted through the loader (test setup).
int g_set_allocations = 0;
int g_pool_resets = 0;
// The real functions, saved by CountingLoader when it resolves them.
PFN_vkAllocateDescriptorSets g_allocate_sets;
PFN_vkResetDescriptorPool g_reset_pool;
VKAPI_ATTR VkResult VKAPI_CALL CountSets(VkDevice d, const VkDescriptorSetAllocateInfo* info,
                                         VkDescriptorSet* out) {
    // Counts sets, not calls: one call for three sets adds 3.
    g_set_allocations += static_cast<int>(info->descriptorSetCount);
    return g_allocate_sets(d, info, out);
}
VKAPI_ATTR VkResult VKAPI_CALL CountResets(VkDevice d, VkDescriptorPool pool,
                                           VkDescriptorPoolResetFlags flags) {
    ++g_pool_resets;
    return g_reset_pool(d, pool, flags);
}
// Resolves the real function first, then swaps in a counter for set allocation and pool reset
// only.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL CountingLoader(VkDevice device, const char* name) {
    const PFN_vkVoidFunction real = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr(device, name);
    if (std::strcmp(name, "vkAllocateDescriptorSets") == 0) {
        g_allocate_sets = reinterpret_cast<PFN_vkAllocateDescriptorSets>(real);
        return reinterpret_cast<PFN_vkVoidFunction>(CountSets);
    }
    if (std::strcmp(name, "vkResetDescriptorPool") == 0) {
        g_reset_pool = reinterpret_cast<PFN_vkResetDescriptorPool>(real);
        return reinterpret_cast<PFN_vkVoidFunction>(CountResets);
    }
    return real;
}

// Descriptor sets are kept with their pool across frames: a later frame writes them again with
// its own images and constants, and a pipeline made after another was destroyed (whose layout may
// take the old handle) never gets a set of the destroyed layout (the validation layer would stop
// the program).
TEST_F(Bridge, DescriptorSetsKeptAcrossFramesAndPipelines) {
    Vulkan::Instance& instance = VkTest::SharedInstance();
    (void)Ffx::GetDeviceFunctions(device, CountingLoader);
    FfxPipelineState state{};
    ASSERT_EQ(CreateFixturePipeline(state), FFX_OK);

    const FfxResourceInternal input = Texture();
    const FfxResourceInternal read = Buffer(256);
    const FfxResourceInternal written = Buffer(256);
    constexpr uint32_t kFrames = 6;
    struct Target {
        vk::Image image{};
        Vulkan::Allocation* allocation = nullptr;
    };
    std::vector<Target> targets(kFrames);
    // Six frames of 8x8 texels at 8 bytes: 3072 bytes, one 512-byte slice per frame.
    VkTest::HostBuffer readback{instance, kFrames * 8 * 8 * 8};
    for (Target& t : targets) {
        CallerImage(t.image, t.allocation);
    }
    // Every target goes to GENERAL once here, matching the layout each frame states on import.
    VkTest::RunOnce(instance, [&](vk::CommandBuffer cmd) {
        for (const Target& t : targets) {
            const vk::ImageMemoryBarrier2 b{
                .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                .dstAccessMask = vk::AccessFlagBits2::eShaderWrite,
                .oldLayout = vk::ImageLayout::eUndefined,
                .newLayout = vk::ImageLayout::eGeneral,
                .image = t.image,
                .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
            cmd.pipelineBarrier2(
                vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
        }
    });

    for (uint32_t frame = 1; frame <= kFrames; ++frame) {
        if (frame == 3) {
            // A new pipeline in place of the old one, between two frames.
            EXPECT_EQ(itf.fpDestroyPipeline(&itf, &state), FFX_OK);
            ASSERT_EQ(CreateFixturePipeline(state), FFX_OK);
        }
        // Reset each frame, so the expectations below count only this frame's calls.
        g_set_allocations = g_pool_resets = 0;
        ffxVkFsr3_3_1_5BridgeBeginFrame(bridge, frame);
        FfxVkFsr3_3_1_5BridgeResource* imported = nullptr;
        const FfxResourceInternal output =
            ImportAndRegister(targets[frame - 1].image, VK_IMAGE_LAYOUT_GENERAL,
                              FFX_RESOURCE_STATE_UNORDERED_ACCESS, imported);
        ASSERT_NE(imported, nullptr);
        // Each frame its own scale: the output is (a + b) * scale with a = b = 0.25.
        const float scale = static_cast<float>(frame);
        float constants[4] = {scale, scale, scale, scale};
        FfxConstantBuffer cb{};
        ASSERT_EQ(itf.fpStageConstantBufferData(&itf, constants, sizeof(constants), &cb), FFX_OK);
        FfxGpuJobDescription clear{};
        clear.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
        clear.clearJobDescriptor.target = input;
        for (float& channel : clear.clearJobDescriptor.color) {
            channel = 0.25f;
        }
        const FfxGpuJobDescription job = FixtureJob(state, input, output, read, written, cb);
        VkTest::RunOnce(instance, [&](vk::CommandBuffer cmd) {
            ASSERT_EQ(itf.fpScheduleGpuJob(&itf, &clear), FFX_OK);
            ASSERT_EQ(itf.fpScheduleGpuJob(&itf, &job), FFX_OK);
            ASSERT_EQ(itf.fpExecuteGpuJobs(&itf, static_cast<VkCommandBuffer>(cmd), 1), FFX_OK);
            // One set is in use while the frame is open.
            EXPECT_EQ(Counts().descriptorSets, 1u) << frame;
            // The first frame and the first after the new pipeline allocate; the others write
            // the kept set again. The pool comes back reset after the pipeline changed.
            const bool fresh = frame == 1 || frame == 3;
            EXPECT_EQ(g_set_allocations, fresh ? 1 : 0) << frame;
            EXPECT_EQ(g_pool_resets, frame == 3 ? 1 : 0) << frame;
            ASSERT_EQ(itf.fpUnregisterResources(&itf, static_cast<VkCommandBuffer>(cmd), 1),
                      FFX_OK);
            // Orders the compute write before the copy reads the image.
            const vk::MemoryBarrier2 to_copy{.srcStageMask =
                                                 vk::PipelineStageFlagBits2::eComputeShader,
                                             .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
                                             .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
                                             .dstAccessMask = vk::AccessFlagBits2::eTransferRead};
            cmd.pipelineBarrier2(
                vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &to_copy});
            // Frame 2 copies to offset 512, frame 6 to 2560.
            const vk::BufferImageCopy region{
                .bufferOffset = (frame - 1) * 8 * 8 * 8,
                .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                .imageExtent = {8, 8, 1}};
            cmd.copyImageToBuffer(targets[frame - 1].image, vk::ImageLayout::eGeneral,
                                  readback.buffer, region);
        });
        ffxVkFsr3_3_1_5BridgeReleaseImportedImage(bridge, imported);
        // After retirement the count reads 0, yet the next frame allocates no set, so this counter
        // covers only sets in use by an open frame, not the kept one.
        ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, frame);
        EXPECT_EQ(Counts().descriptorSets, 0u);
    }
    // One dispatch per frame; the clear jobs add none.
    EXPECT_EQ(Counts().dispatches, kFrames);
    // Every frame's picture carries its own scale: 0.5, 1.0, 1.5, ... in half floats.
    readback.Invalidate();
    const uint16_t expected[kFrames] = {0x3800, 0x3C00, 0x3E00, 0x4000, 0x4100, 0x4200};
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
        uint16_t texel[4];
        // Texel at row 3, column 5: byte offset frame * 512 + 29 * 8, so 744 for the second frame.
        std::memcpy(texel, readback.Data() + frame * 8 * 8 * 8 + (3 * 8 + 5) * 8, sizeof(texel));
        for (uint16_t channel : texel) {
            EXPECT_EQ(channel, expected[frame]) << "frame " << frame + 1;
        }
    }
    // The pipeline goes before the images it wrote, and the default loader is put back last so
    // later tests count nothing.
    EXPECT_EQ(itf.fpDestroyPipeline(&itf, &state), FFX_OK);
    for (Target& t : targets) {
        instance.GetAllocator().DestroyImage(t.image, t.allocation);
    }
    (void)Ffx::GetDeviceFunctions(device, VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr);
}

TEST(BridgeSizes, ResourceSizeFromDescription) {
    FfxCreateResourceDescription d{};
    // A mip count of 0 asks for the full chain, as the size below shows.
    d.resourceDescription = {
        FFX_RESOURCE_TYPE_TEXTURE2D, FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, 16, 8, 1, 0, 0, 0};
    uint64_t size = 0;
    uint32_t second = 0;
    // No effect interface is needed; the size depends on the description alone.
    ASSERT_EQ(GetResourceSizeFromDescription(nullptr, &d, &size, &second), FFX_OK);
    // Full chain 16x8, 8x4, 4x2, 2x1, 1x1 at 8 bytes.
    EXPECT_EQ(size, 8u * (128 + 32 + 8 + 2 + 1));
    // The second output reads 1 for this description.
    EXPECT_EQ(second, 1u);
    // Format 5 is refused, and a null second output is accepted on that path.
    d.resourceDescription.format = 5;
    EXPECT_EQ(GetResourceSizeFromDescription(nullptr, &d, &size, nullptr),
              FFX_ERROR_INVALID_ARGUMENT);
}

} // namespace
