// The FSR 4 Vulkan runtime on lavapipe (the device facts it lacks filled in for tests): context
// memory, the binding check, frame slots, constants, resources, the job queue and its execution.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tests/gpu/quillon/video_core/renderer_vulkan/fsr4/fsr4_test_rig.h"

namespace {

using namespace Fsr4Test;

// Drives the FSR 4 Vulkan runtime through its C entry points and the callbacks of
// Fsr4BackendInterface, checking each return code against the expected one. The layout_case
// fixtures and the V07Assets shader slots go to the layout check, and Runtime from the rig creates
// contexts in memory it owns. Most tests follow the order the runtime asks for: begin a frame,
// stage constants, schedule jobs, execute them into a command buffer from VkTest::RunOnce, then
// retire. Pipeline handles are shader slot plus one, so 1 to 16 are valid and 0 means none. Tests
// that use Shared() work on one long-lived runtime, so they must leave its queue, registrations
// and frames empty for the next test.
std::vector<uint32_t> LayoutCase(int n) {
    char path[512];
    std::snprintf(path, sizeof(path), "%s/layout_case%d.spv", KV8_FSR4_FIXTURE_DIR, n);
    return ReadWords(path);
}

// Wraps the words as a module of words.size() × 4 bytes with no entry name and runs the layout
// check for shader slot kind, so one fixture can be tried against several slots.
VkResult Check(const std::vector<uint32_t>& words, uint32_t kind) {
    const Fsr4VkShaderCode code{words.data(), words.size() * 4, nullptr};
    return ffxFsr4VkValidateShaderLayout(&code, kind);
}

// Read on first use and then shared. Tests that need a slot emptied edit a copy, so the shared set
// stays whole.
const V07Assets& Assets() {
    static const V07Assets assets;
    return assets;
}

/// One runtime with the v07 pipelines built, shared by the tests (pipelines are built once).
struct Built {
    // Creates the context with every v07 slot filled, then the backend context for effect 22 (21
    // is refused). EXPECT reports a failure but still leaves each test an object to use.
    Built() : runtime{&Assets()} {
        EXPECT_EQ(runtime.result, VK_SUCCESS);
        EXPECT_EQ(runtime.iface.cbCreateBackendCtx(&runtime.iface, 22, nullptr, &id), FSR4_OK);
    }
    Runtime runtime;
    // Never passed to cbDestroyBackendCtx; it goes with the runtime's context when the process
    // exits.
    uint32_t id = 0;
};

// Built on first call by whichever test runs first and kept until exit, so the pipelines compile
// once. Its queue, registrations and frames carry over from test to test.
Built& Shared() {
    static Built built;
    return built;
}

Fsr4GpuJob ComputeJob(uint64_t handle) {
    // Zero-initialised, so every binding count starts at 0; the -1 entries below mark every
    // texture and buffer slot as unbound.
    Fsr4GpuJob j{};
    j.jobType = FSR4_JOB_COMPUTE;
    j.compute.state.pipeline = handle;
    // A 1×1×1 dispatch, since a zero dimension is refused at scheduling.
    j.compute.dispatch[0] = j.compute.dispatch[1] = j.compute.dispatch[2] = 1;
    for (auto& t : j.compute.readTextures) {
        t = -1;
    }
    for (auto& t : j.compute.writeTextures) {
        t = -1;
    }
    j.compute.readBuffers[0] = j.compute.readBuffers[1] = -1;
    j.compute.writeBuffers[0] = j.compute.writeBuffers[1] = -1;
    return j;
}

// target is a resource index as returned by cbCreateRes or cbRegisterRes; all four channels get
// the same value.
Fsr4GpuJob ClearJob(uint32_t target, float value) {
    Fsr4GpuJob j{};
    j.jobType = FSR4_JOB_CLEAR;
    j.clear.target = target;
    j.clear.color[0] = j.clear.color[1] = j.clear.color[2] = j.clear.color[3] = value;
    return j;
}

/// Releases every frame slot of the runtime.
void RetireAll(Fsr4BackendInterface& iface) {
    // Retiring up to UINT64_MAX covers any frame number. A failing ASSERT here only leaves this
    // helper, not the calling test.
    ASSERT_EQ(ffxFsr4VkRetireFrame(&iface, UINT64_MAX), VK_SUCCESS);
}

TEST(Fsr4Runtime, ContextMemoryMustHoldTheWholeContext) {
    // No assets are passed to the Runtime objects below, so only the memory size decides whether
    // creation succeeds.
    EXPECT_EQ(ffxFsr4VkGetScratchMemorySize(), 3881728u);
    // One byte short is refused and leaves no context behind.
    Runtime small{nullptr, 3881727};
    EXPECT_EQ(small.result, VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(small.iface.context, nullptr);
    Runtime exact{nullptr, 3881728};
    EXPECT_EQ(exact.result, VK_SUCCESS);
    EXPECT_NE(exact.iface.context, nullptr);
    EXPECT_EQ(exact.iface.contextMemorySize, 3881728u);
    EXPECT_EQ(exact.iface.cbGetSDKVersion(&exact.iface), 0x800000u);
    Fsr4DeviceCaps caps{};
    // The expected caps are the values the runtime reports on the lavapipe test device.
    EXPECT_EQ(exact.iface.cbGetDeviceCaps(&exact.iface, &caps), FSR4_OK);
    EXPECT_EQ(caps.shaderModel, 100u);
    EXPECT_EQ(caps.int8DotProduct, 1u);
}

TEST(Fsr4Runtime, BindingTable) {
    struct Case {
        int fixture;
        uint32_t kind;
        VkResult expected;
    };
    // kind is a shader slot index 0 to 15, so one fixture can pass in one slot and fail in others.
    // Fixture 3 passes only for 14, and fixture 7 only for model passes 1 and 12 among those
    // tried.
    const Case cases[] = {
        {1, 0, VK_ERROR_INVALID_SHADER_NV}, // storage image at a read-texture binding
        {2, 0, VK_SUCCESS},                 // sampled image there
        {3, 14, VK_SUCCESS},                // binding 32 as a storage image: sharpen only
        {3, 0, VK_ERROR_INVALID_SHADER_NV},
        {3, 13, VK_ERROR_INVALID_SHADER_NV},
        {3, 15, VK_ERROR_INVALID_SHADER_NV},
        {4, 0, VK_ERROR_INVALID_SHADER_NV}, // set 1
        {5, 0, VK_ERROR_INVALID_SHADER_NV}, // two variables at one binding
        {6, 0, VK_ERROR_INVALID_SHADER_NV}, // combined image-sampler
        {7, 1, VK_SUCCESS},                 // model pass: storage buffers 0 to 3
        {7, 12, VK_SUCCESS},
        {7, 0, VK_ERROR_INVALID_SHADER_NV},
        {2, 16, VK_ERROR_INVALID_SHADER_NV}, // no such kind
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Check(LayoutCase(c.fixture), c.kind), c.expected)
            << "fixture " << c.fixture << " kind " << c.kind;
    }
    // Malformed modules.
    std::vector<uint32_t> words = LayoutCase(2);
    // Four words are shorter than the five-word SPIR-V header.
    EXPECT_EQ(Check({words.begin(), words.begin() + 4}, 0), VK_ERROR_INVALID_SHADER_NV);
    // The first word is the SPIR-V magic number, so changing it must be refused.
    words[0] = 0x12345678;
    EXPECT_EQ(Check(words, 0), VK_ERROR_INVALID_SHADER_NV);
    words = LayoutCase(2);
    // Header word 3 is the ID bound; zero allows no IDs at all.
    words[3] = 0;
    EXPECT_EQ(Check(words, 0), VK_ERROR_INVALID_SHADER_NV);
    words = LayoutCase(2);
    // The header ends at word 4, so word 5 starts the first instruction, whose upper 16 bits hold
    // its word count.
    words[5] = 0; // an instruction of no words
    EXPECT_EQ(Check(words, 0), VK_ERROR_INVALID_SHADER_NV);
    words = LayoutCase(2);
    // The last word now starts an instruction that claims 65535 words with opcode 1.
    words.back() = (0xFFFFu << 16) | 1u; // runs past the end
    EXPECT_EQ(Check(words, 0), VK_ERROR_INVALID_SHADER_NV);
    // Every generated asset passes for its slot.
    for (uint32_t s = 0; s < 16; ++s) {
        // Each asset is checked as the kind equal to its slot, so the V07Assets slot order must
        // match the kinds.
        EXPECT_EQ(Check(Assets().shaders[s], s), VK_SUCCESS) << s;
    }
}

TEST(Fsr4Runtime, CreationChecksShaderSlotsAndBlobs) {
    std::vector<uint8_t> memory(FSR4_CONTEXT_MEMORY_SIZE);
    Fsr4VkCreateInfo info{};
    info.device = Device();
    info.physicalDevice = Physical();
    info.contextMemory = {memory.data(), memory.size()};
    Fsr4BackendInterface iface{};
    const std::vector<uint32_t> bad = LayoutCase(1);
    // Fixture 1 fails the read-texture binding check for slot 0, so creation reports the shader
    // error and leaves iface.context null.
    info.shaders[0] = {bad.data(), bad.size() * 4, nullptr};
    EXPECT_EQ(ffxFsr4VkCreateContext(&info, &iface), VK_ERROR_INVALID_SHADER_NV);
    EXPECT_EQ(iface.context, nullptr);
    // Six bytes are not a whole number of 32-bit words.
    info.shaders[0] = {bad.data(), 6, nullptr};
    EXPECT_EQ(ffxFsr4VkCreateContext(&info, &iface), VK_ERROR_INVALID_SHADER_NV);
    // A null module with a non-zero size.
    info.shaders[0] = {nullptr, 8, nullptr};
    EXPECT_EQ(ffxFsr4VkCreateContext(&info, &iface), VK_ERROR_INVALID_SHADER_NV);
    // Slot 0 is emptied so only the initializer is tested next: first a pointer with size 0, then
    // a null pointer with size 4.
    info.shaders[0] = {};
    const uint8_t blob[4]{};
    info.initializer = {blob, 0};
    EXPECT_EQ(ffxFsr4VkCreateContext(&info, &iface), VK_ERROR_INITIALIZATION_FAILED);
    info.initializer = {nullptr, 4};
    EXPECT_EQ(ffxFsr4VkCreateContext(&info, &iface), VK_ERROR_INITIALIZATION_FAILED);
    // A null create info.
    EXPECT_EQ(ffxFsr4VkCreateContext(nullptr, &iface), VK_ERROR_INITIALIZATION_FAILED);
}

TEST(Fsr4Runtime, BackendContextNeedsEffect22AndTheMandatorySlots) {
    Runtime r{&Assets()};
    ASSERT_EQ(r.result, VK_SUCCESS);
    uint32_t id = 7;
    // Only effect 22 is accepted, and a null out pointer for the id is refused.
    EXPECT_EQ(r.iface.cbCreateBackendCtx(&r.iface, 21, nullptr, &id), FSR4_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(r.iface.cbCreateBackendCtx(&r.iface, 22, nullptr, nullptr),
              FSR4_ERROR_INVALID_ARGUMENT);
    // Without slot 13 nothing is built.
    V07Assets no_post = Assets();
    no_post.shaders[13].clear();
    Runtime missing{&no_post};
    ASSERT_EQ(missing.result, VK_SUCCESS);
    EXPECT_EQ(missing.iface.cbCreateBackendCtx(&missing.iface, 22, nullptr, &id),
              FSR4_ERROR_INVALID_ARGUMENT);
    // Without slot 14 the other 15 are built and the sharpen pass is refused.
    V07Assets no_rcas = Assets();
    no_rcas.shaders[14].clear();
    Runtime partial{&no_rcas};
    ASSERT_EQ(partial.result, VK_SUCCESS);
    EXPECT_EQ(partial.iface.cbCreateBackendCtx(&partial.iface, 22, nullptr, &id), FSR4_OK);
    // The id is written as 0 on success, replacing the 7 set above.
    EXPECT_EQ(id, 0u);
    Fsr4PipelineState state{};
    // Pass index 3 named FSR4_RCAS maps to slot 14, which is empty here, so no pipeline can be
    // made for it.
    const Fsr4PassRecord rcas{3, L"FSR4_RCAS"};
    EXPECT_EQ(partial.iface.cbCreatePipeline(&partial.iface, nullptr, &rcas, nullptr, &state),
              FSR4_ERROR_BACKEND_API_ERROR);
    // Handle 15 is slot 14 plus one. Scheduling refuses it because its pipeline was never built,
    // while handle 16 for slot 15 is accepted.
    const Fsr4GpuJob sharpen = ComputeJob(15);
    EXPECT_EQ(partial.iface.cbScheduleJob(&partial.iface, &sharpen), FSR4_ERROR_INVALID_ARGUMENT);
    const Fsr4GpuJob spd = ComputeJob(16);
    EXPECT_EQ(partial.iface.cbScheduleJob(&partial.iface, &spd), FSR4_OK);
}

TEST(Fsr4Runtime, PassSelectionByName) {
    Fsr4BackendInterface& iface = Shared().runtime.iface;
    struct Case {
        const wchar_t* name;
        uint32_t index;
        uint64_t handle;
    };
    // A known name wins over the index: FSR4_PRE with index 9 gives handle 1, slot 0. A number in
    // the name picks the model slot: model pass 7 gives 8 and layer 12 gives 13. A name without a
    // number falls back to the index, so layer with 5 gives 6.
    const Case cases[] = {{L"model pass 7", 2, 8}, {L"FSR4_RCAS_3", 3, 15}, {L"FSR4_PRE", 9, 1},
                          {L"FSR4_POST", 0, 14},   {L"FSR4_SPD", 0, 16},    {L"layer", 5, 6},
                          {L"layer 12", 0, 13}};
    for (const Case& c : cases) {
        const Fsr4PassRecord pass{c.index, c.name};
        Fsr4PipelineState state{};
        EXPECT_EQ(iface.cbCreatePipeline(&iface, nullptr, &pass, nullptr, &state), FSR4_OK);
        EXPECT_EQ(state.pipeline, c.handle);
        // With no shape given, the pipeline reports two read buffers.
        EXPECT_EQ(state.readBufferCount, 2u);
        EXPECT_EQ(iface.cbDestroyPipeline(&iface, &state), FSR4_OK);
        // Destroying resets the handle to 0, the one value no job may schedule.
        EXPECT_EQ(state.pipeline, 0u);
    }
    // Slot 16 does not exist; the slots end at 15.
    const Fsr4PassRecord too_far{0, L"pass 16"};
    Fsr4PipelineState state{};
    EXPECT_EQ(iface.cbCreatePipeline(&iface, nullptr, &too_far, nullptr, &state),
              FSR4_ERROR_INVALID_ARGUMENT);
    Fsr4PipelineShape shape{};
    // Shape words 3, 4, 5 and 7 set the constant buffer, read texture, write texture and write
    // buffer counts that are read back below.
    shape.words[3] = 2;
    shape.words[4] = 7;
    shape.words[5] = 4;
    shape.words[6] = 0;
    shape.words[7] = 1;
    const Fsr4PassRecord pre{0, L"PRE"};
    EXPECT_EQ(iface.cbCreatePipeline(&iface, &shape, &pre, nullptr, &state), FSR4_OK);
    EXPECT_EQ(state.constantBufferCount, 2u);
    EXPECT_EQ(state.readTextureCount, 7u);
    EXPECT_EQ(state.writeTextureCount, 4u);
    EXPECT_EQ(state.writeBufferCount, 1u);
    // A null pass record is a pointer error.
    EXPECT_EQ(iface.cbCreatePipeline(&iface, nullptr, nullptr, nullptr, &state),
              FSR4_ERROR_INVALID_POINTER);
}

TEST(Fsr4Runtime, FrameSlotsAndConstants) {
    Runtime r{};
    ASSERT_EQ(r.result, VK_SUCCESS);
    Fsr4BackendInterface& iface = r.iface;
    Fsr4ConstantAllocation a{};
    const std::vector<uint8_t> data(FSR4_CONSTANT_WINDOW, 0x5A);
    // Staging is refused until a frame has begun.
    EXPECT_EQ(iface.cbStageCbuf(&iface, data.data(), 4, &a), FSR4_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 1), VK_SUCCESS);
    // Beginning the same frame number twice is refused.
    EXPECT_EQ(ffxFsr4VkBeginFrame(&iface, 1), VK_ERROR_VALIDATION_FAILED_EXT);
    // Allocations are padded: 257 bytes at offset 0 push the next start to 512.
    EXPECT_EQ(iface.cbStageCbuf(&iface, data.data(), 257, &a), FSR4_OK);
    EXPECT_EQ(a.offset, 0u);
    EXPECT_EQ(a.size, 257u);
    EXPECT_EQ(iface.cbStageCbuf(&iface, data.data(), 1, &a), FSR4_OK);
    EXPECT_EQ(a.offset, 512u);
    // Zero bytes, or more than one window, is a size error. A whole window that no longer fits
    // after the first 512 bytes is a range error instead.
    EXPECT_EQ(iface.cbStageCbuf(&iface, data.data(), 0, &a), FSR4_ERROR_INVALID_SIZE);
    EXPECT_EQ(iface.cbStageCbuf(&iface, data.data(), FSR4_CONSTANT_WINDOW + 1, &a),
              FSR4_ERROR_INVALID_SIZE);
    EXPECT_EQ(iface.cbStageCbuf(&iface, data.data(), FSR4_CONSTANT_WINDOW, &a),
              FSR4_ERROR_OUT_OF_RANGE);
    VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) {
        // Executing closes the frame for staging, as the next check shows.
        EXPECT_EQ(iface.cbExecuteJobs(&iface, static_cast<VkCommandBuffer>(cmd), 0), FSR4_OK);
    });
    // Closed: no more constants this frame.
    EXPECT_EQ(iface.cbStageCbuf(&iface, data.data(), 4, &a), FSR4_ERROR_INVALID_ARGUMENT);
    // The second slot's window; a whole window fits exactly once.
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 2), VK_SUCCESS);
    // Frame 2 takes the next slot, whose window starts one window further in. A full window then
    // leaves no room for even one byte.
    EXPECT_EQ(iface.cbStageCbuf(&iface, data.data(), FSR4_CONSTANT_WINDOW, &a), FSR4_OK);
    EXPECT_EQ(a.offset, FSR4_CONSTANT_WINDOW);
    EXPECT_EQ(iface.cbStageCbuf(&iface, data.data(), 1, &a), FSR4_ERROR_OUT_OF_RANGE);
    VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) {
        EXPECT_EQ(iface.cbExecuteJobs(&iface, static_cast<VkCommandBuffer>(cmd), 0), FSR4_OK);
    });
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 3), VK_SUCCESS);
    VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) {
        EXPECT_EQ(iface.cbExecuteJobs(&iface, static_cast<VkCommandBuffer>(cmd), 0), FSR4_OK);
    });
    // Three unretired frames: the fourth waits.
    EXPECT_EQ(ffxFsr4VkBeginFrame(&iface, 4), VK_NOT_READY);
    // Retiring to 1 frees the first slot only.
    EXPECT_EQ(ffxFsr4VkRetireFrame(&iface, 1), VK_SUCCESS);
    // Frame 4 reuses the freed first slot, so its constants start at offset 0 again.
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 4), VK_SUCCESS);
    EXPECT_EQ(iface.cbStageCbuf(&iface, data.data(), 16, &a), FSR4_OK);
    EXPECT_EQ(a.offset, 0u);
    // A still open frame that the GPU has not reached cannot be retired.
    EXPECT_EQ(ffxFsr4VkRetireFrame(&iface, 3), VK_ERROR_VALIDATION_FAILED_EXT);
    RetireAll(iface);
    // Execution without a command buffer is refused.
    EXPECT_EQ(iface.cbExecuteJobs(&iface, VK_NULL_HANDLE, 0), FSR4_ERROR_INVALID_POINTER);
}

TEST(Fsr4Runtime, ExternalImageStates) {
    Runtime r{};
    ASSERT_EQ(r.result, VK_SUCCESS);
    std::vector<std::unique_ptr<Image>> images;
    // Nine 4×4 RGBA8 images, four bytes per texel: eight states fill the runtime's table and the
    // ninth is refused.
    for (int i = 0; i < 9; ++i) {
        images.push_back(std::make_unique<Image>(vk::Format::eR8G8B8A8Unorm, 4, 4, 4));
    }
    for (int i = 0; i < 8; ++i) {
        const Fsr4ExternalImageState s = images[i]->State(false);
        EXPECT_EQ(ffxFsr4VkSetExternalImageState(&r.iface, &s), VK_SUCCESS);
    }
    Fsr4ExternalImageState s = images[8]->State(false);
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(&r.iface, &s), VK_ERROR_OUT_OF_POOL_MEMORY);
    // A known view is replaced.
    s = images[3]->State(true);
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(&r.iface, &s), VK_SUCCESS);
    // A wrong struct size is refused.
    s.structSize = 40;
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(&r.iface, &s), VK_ERROR_VALIDATION_FAILED_EXT);
    // Each of the next two refusals breaks one field of a valid state: first an undefined final
    // layout, then zero current stages.
    s = images[3]->State(true);
    s.finalLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(&r.iface, &s), VK_ERROR_VALIDATION_FAILED_EXT);
    s = images[3]->State(true);
    s.currentStages = 0;
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(&r.iface, &s), VK_ERROR_VALIDATION_FAILED_EXT);
    // Registration finds the state by view; an unknown view is refused.
    int32_t index = 5;
    const FfxApiResource known = images[3]->Resource(10, FSR4_STATE_UNORDERED_ACCESS);
    EXPECT_EQ(r.iface.cbRegisterRes(&r.iface, &known, 0, &index), FSR4_OK);
    EXPECT_EQ(index, 0);
    // The registered index reads back the image's width of 4.
    EXPECT_EQ(ffxFsr4VkGetWidth(&r.iface, 0), 4u);
    const FfxApiResource unknown = images[8]->Resource(10, FSR4_STATE_UNORDERED_ACCESS);
    EXPECT_EQ(r.iface.cbRegisterRes(&r.iface, &unknown, 0, &index), FSR4_ERROR_INVALID_ARGUMENT);
    // An unknown surface format and then an unknown resource type 5 are refused, with different
    // codes.
    FfxApiResource odd = images[3]->Resource(99, 0);
    EXPECT_EQ(r.iface.cbRegisterRes(&r.iface, &odd, 0, &index), FSR4_ERROR_INVALID_ARGUMENT);
    odd = images[3]->Resource(10, 0);
    odd.description.type = 5;
    EXPECT_EQ(r.iface.cbRegisterRes(&r.iface, &odd, 0, &index), FSR4_ERROR_INVALID_ENUM);
    // A null resource is accepted and yields -1, the value jobs use for an unbound slot.
    EXPECT_EQ(r.iface.cbRegisterRes(&r.iface, nullptr, 0, &index), FSR4_OK);
    EXPECT_EQ(index, -1);
    // Unregistering with no command buffer succeeds and drops the registration.
    EXPECT_EQ(r.iface.cbUnregisterRes(&r.iface, VK_NULL_HANDLE, 0), FSR4_OK);
}

TEST(Fsr4Runtime, ResourcesAndMemoryUsage) {
    Runtime r{};
    ASSERT_EQ(r.result, VK_SUCCESS);
    Fsr4BackendInterface& iface = r.iface;
    Fsr4GpuMemoryUsage base{};
    // The baseline already includes the constant ring allocated at creation.
    ASSERT_EQ(iface.cbGetEffectGpuMemUsage(&iface, 0, &base), FSR4_OK);
    EXPECT_GE(base.total, FSR4_CONSTANT_RING_SIZE);
    uint32_t index = 0;
    // An image of type 2, format 4, 16 wide and 8 high. A new image needs its initial layout
    // transition until it is marked initialized.
    Fsr4ResourceDesc image{2, 4, 16, 8, nullptr, 0};
    ASSERT_EQ(iface.cbCreateRes(&iface, &image, 0, &index), FSR4_OK);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(ffxFsr4VkNeedsInitialTransition(&iface, 0), 1u);
    EXPECT_EQ(ffxFsr4VkGetHeight(&iface, 0), 8u);
    EXPECT_NE(ffxFsr4VkGetImage(&iface, 0), VK_NULL_HANDLE);
    ffxFsr4VkMarkImageInitialized(&iface, 0);
    EXPECT_EQ(ffxFsr4VkNeedsInitialTransition(&iface, 0), 0u);
    const FfxApiResourceDescription d = iface.cbGetResDesc(&iface, 0);
    EXPECT_EQ(d.type, 2u);
    EXPECT_EQ(d.width, 16u);
    image.surfaceFormat = 5; // not in the table
    EXPECT_EQ(iface.cbCreateRes(&iface, &image, 0, &index), FSR4_ERROR_INVALID_ARGUMENT);
    const uint32_t words[4] = {1, 2, 3, 4};
    // Initial data with size 0 is a size error. With 16 bytes it becomes resource 1, whose upload
    // waits for the next execution.
    Fsr4ResourceDesc buffer{0, 0, 0, 0, words, 0};
    EXPECT_EQ(iface.cbCreateRes(&iface, &buffer, 0, &index), FSR4_ERROR_INVALID_SIZE);
    buffer.size = sizeof(words);
    ASSERT_EQ(iface.cbCreateRes(&iface, &buffer, 0, &index), FSR4_OK);
    EXPECT_EQ(index, 1u);
    // A buffer sized by width alone: a width of 10 reads back as 40.
    Fsr4ResourceDesc sized{0, 0, 10, 0, nullptr, 0};
    ASSERT_EQ(iface.cbCreateRes(&iface, &sized, 0, &index), FSR4_OK);
    EXPECT_EQ(iface.cbGetResDesc(&iface, index).width, 40u);
    // Type 7 is not a resource type.
    Fsr4ResourceDesc odd{7, 0, 0, 0, nullptr, 0};
    EXPECT_EQ(iface.cbCreateRes(&iface, &odd, 0, &index), FSR4_ERROR_INVALID_ENUM);
    Fsr4GpuMemoryUsage used{};
    ASSERT_EQ(iface.cbGetEffectGpuMemUsage(&iface, 0, &used), FSR4_OK);
    EXPECT_GT(used.total, base.total);
    void* mapped = nullptr;
    // Images cannot be mapped; resource 2, the width-sized buffer, can.
    EXPECT_EQ(iface.cbMapRes(&iface, 0, &mapped), FSR4_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(iface.cbMapRes(&iface, 2, &mapped), FSR4_OK);
    EXPECT_EQ(iface.cbUnmapRes(&iface, 2), FSR4_OK);
    // Only indices 0 to 2 exist.
    EXPECT_EQ(iface.cbDestroyRes(&iface, 3), FSR4_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(iface.cbDestroyRes(&iface, 0), FSR4_OK);
    EXPECT_EQ(ffxFsr4VkGetImage(&iface, 0), VK_NULL_HANDLE);
    // The upload is recorded at the next execution and its staging freed once retired.
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 10), VK_SUCCESS);
    VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) {
        EXPECT_EQ(iface.cbExecuteJobs(&iface, static_cast<VkCommandBuffer>(cmd), 0), FSR4_OK);
    });
    // Retiring frame 10 frees the upload's staging. The usage read after it is checked only for
    // success.
    EXPECT_EQ(ffxFsr4VkRetireFrame(&iface, 10), VK_SUCCESS);
    ASSERT_EQ(iface.cbGetEffectGpuMemUsage(&iface, 0, &used), FSR4_OK);
}

TEST(Fsr4Runtime, JobQueueLimitsAndRefusals) {
    Fsr4BackendInterface& iface = Shared().runtime.iface;
    Fsr4GpuJob j = ComputeJob(0);
    // Handle 0 means no pipeline and 17 lies past slot 15, so both are refused.
    EXPECT_EQ(iface.cbScheduleJob(&iface, &j), FSR4_ERROR_INVALID_ARGUMENT);
    j = ComputeJob(17);
    EXPECT_EQ(iface.cbScheduleJob(&iface, &j), FSR4_ERROR_INVALID_ARGUMENT);
    j = ComputeJob(2);
    // A zero dispatch dimension is refused, and then an unknown job type gives an enum error.
    j.compute.dispatch[1] = 0;
    EXPECT_EQ(iface.cbScheduleJob(&iface, &j), FSR4_ERROR_INVALID_ARGUMENT);
    j.jobType = 7;
    EXPECT_EQ(iface.cbScheduleJob(&iface, &j), FSR4_ERROR_INVALID_ENUM);
    Fsr4GpuJob copy{};
    copy.jobType = FSR4_JOB_COPY;
    // A 4-byte copy naming resource 0 as both source and destination is refused.
    copy.copy = {0, 0, 0, 0, 4};
    EXPECT_EQ(iface.cbScheduleJob(&iface, &copy), FSR4_ERROR_INVALID_ARGUMENT);
    const Fsr4GpuJob ok = ComputeJob(2);
    // The queue takes exactly FSR4_MAX_JOBS jobs; one more is a range error.
    for (int i = 0; i < FSR4_MAX_JOBS; ++i) {
        ASSERT_EQ(iface.cbScheduleJob(&iface, &ok), FSR4_OK) << i;
    }
    EXPECT_EQ(iface.cbScheduleJob(&iface, &ok), FSR4_ERROR_OUT_OF_RANGE);
    // Unregistration drops them all (no clears are queued).
    EXPECT_EQ(iface.cbUnregisterRes(&iface, VK_NULL_HANDLE, 0), FSR4_OK);
    EXPECT_EQ(iface.cbScheduleJob(&iface, &ok), FSR4_OK);
    // Drops the job just queued, so the shared runtime's queue is empty for later tests.
    EXPECT_EQ(iface.cbUnregisterRes(&iface, VK_NULL_HANDLE, 0), FSR4_OK);
}

TEST(Fsr4Runtime, UnregisterKeepsOnlyClearsOfOwnedResources) {
    Runtime r{&Assets()};
    ASSERT_EQ(r.result, VK_SUCCESS);
    Fsr4BackendInterface& iface = r.iface;
    uint32_t id = 0;
    ASSERT_EQ(iface.cbCreateBackendCtx(&iface, 22, nullptr, &id), FSR4_OK);
    uint32_t buf = 0;
    Fsr4ResourceDesc desc{0, 0, 0, 0, nullptr, 64};
    // The owned buffers get indices 0 and 1, and the registered image comes after them at 2.
    ASSERT_EQ(iface.cbCreateRes(&iface, &desc, 0, &buf), FSR4_OK);
    uint32_t buf2 = 0;
    ASSERT_EQ(iface.cbCreateRes(&iface, &desc, 0, &buf2), FSR4_OK);
    Image img{vk::Format::eR8G8B8A8Unorm, 4, 4, 4};
    const Fsr4ExternalImageState s = img.State(true);
    ASSERT_EQ(ffxFsr4VkSetExternalImageState(&iface, &s), VK_SUCCESS);
    int32_t reg = -1;
    const FfxApiResource res = img.Resource(10, FSR4_STATE_UNORDERED_ACCESS);
    ASSERT_EQ(iface.cbRegisterRes(&iface, &res, 0, &reg), FSR4_OK);
    EXPECT_EQ(reg, 2);
    Fsr4GpuJob copy{};
    copy.jobType = FSR4_JOB_COPY;
    // Of the four jobs queued here, only the clear of owned buffer buf survives unregistration.
    // The copy, the clear of the registered image and the compute job are dropped.
    copy.copy = {buf, 0, buf2, 0, 64};
    ASSERT_EQ(iface.cbScheduleJob(&iface, &copy), FSR4_OK);
    const Fsr4GpuJob keep = ClearJob(buf, 3.0f);
    ASSERT_EQ(iface.cbScheduleJob(&iface, &keep), FSR4_OK);
    const Fsr4GpuJob drop = ClearJob(static_cast<uint32_t>(reg), 1.0f);
    ASSERT_EQ(iface.cbScheduleJob(&iface, &drop), FSR4_OK);
    const Fsr4GpuJob compute = ComputeJob(2);
    ASSERT_EQ(iface.cbScheduleJob(&iface, &compute), FSR4_OK);
    ASSERT_EQ(iface.cbUnregisterRes(&iface, VK_NULL_HANDLE, 0), FSR4_OK);
    EXPECT_EQ(iface.cbGetResDesc(&iface, 2).type, 0u);
    EXPECT_EQ(iface.cbGetResDesc(&iface, 2).width, 0u); // the registered record is gone
    // What is left is exactly the one clear: it fills the buffer with zeros whatever its colour.
    void* mapped = nullptr;
    ASSERT_EQ(iface.cbMapRes(&iface, buf, &mapped), FSR4_OK);
    // Filling the buffer with 0xAB through the map means zeros can only come from a clear that
    // really ran.
    std::memset(mapped, 0xAB, 64);
    ASSERT_EQ(iface.cbUnmapRes(&iface, buf), FSR4_OK);
    // A frame must be open before executing.
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 1), VK_SUCCESS);
    VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) {
        EXPECT_EQ(iface.cbExecuteJobs(&iface, static_cast<VkCommandBuffer>(cmd), 0), FSR4_OK);
    });
    ASSERT_EQ(iface.cbMapRes(&iface, buf, &mapped), FSR4_OK);
    const uint8_t* bytes = static_cast<const uint8_t*>(mapped);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(bytes[i], 0) << i;
    }
    ASSERT_EQ(iface.cbUnmapRes(&iface, buf), FSR4_OK);
    RetireAll(iface);
    // This test made its own backend context, so it destroys it; the Runtime destructor then frees
    // the context.
    EXPECT_EQ(iface.cbDestroyBackendCtx(&iface, id), FSR4_OK);
}

TEST(Fsr4Runtime, ExecutionChecksDescriptors) {
    Fsr4BackendInterface& iface = Shared().runtime.iface;
    // The post-pass declares read texture 3 (colour); leaving it at -1 fails at execution.
    uint32_t scratch = 0;
    // A 1024-byte owned buffer that serves as the post-pass write buffer.
    Fsr4ResourceDesc desc{0, 0, 0, 0, nullptr, 1024};
    ASSERT_EQ(iface.cbCreateRes(&iface, &desc, 0, &scratch), FSR4_OK);
    Image out{vk::Format::eR16G16B16A16Sfloat, 8, 8, 8};
    const Fsr4ExternalImageState s = out.State(true);
    ASSERT_EQ(ffxFsr4VkSetExternalImageState(&iface, &s), VK_SUCCESS);
    int32_t reg = -1;
    const FfxApiResource res = out.Resource(4, FSR4_STATE_UNORDERED_ACCESS);
    ASSERT_EQ(iface.cbRegisterRes(&iface, &res, 0, &reg), FSR4_OK);
    // Handle 14 is the post-pass, slot 13. The counts are set by hand because ComputeJob leaves
    // them at 0, and the read textures stay -1 so execution must fail.
    Fsr4GpuJob post = ComputeJob(14);
    post.compute.state.readTextureCount = 10;
    post.compute.state.writeTextureCount = 7;
    post.compute.state.writeBufferCount = 1;
    post.compute.state.writeBuffer0Slot = 11;
    post.compute.writeBuffers[0] = static_cast<int32_t>(scratch);
    post.compute.writeTextures[2] = reg;
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 1), VK_SUCCESS);
    ASSERT_EQ(iface.cbScheduleJob(&iface, &post), FSR4_OK);
    VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) {
        EXPECT_EQ(iface.cbExecuteJobs(&iface, static_cast<VkCommandBuffer>(cmd), 0),
                  FSR4_ERROR_INVALID_ARGUMENT);
        // Unregistering inside the same recording drops the failed job and the registration, so
        // the shared queue is left clear.
        EXPECT_EQ(iface.cbUnregisterRes(&iface, static_cast<VkCommandBuffer>(cmd), 0), FSR4_OK);
    });
    // A registered image without the compute-read bit cannot be read.
    ASSERT_EQ(iface.cbRegisterRes(&iface, &res, 0, &reg), FSR4_OK);
    // Handle 15 is the sharpen pass. It reads and writes the same registered image at read slot 18
    // and write slot 11, with one constant buffer staged this frame.
    Fsr4GpuJob rcas = ComputeJob(15);
    rcas.compute.state.readTextureCount = 19;
    rcas.compute.state.writeTextureCount = 12;
    rcas.compute.state.constantBufferCount = 1;
    rcas.compute.readTextures[18] = reg;
    rcas.compute.writeTextures[11] = reg;
    ASSERT_EQ(ffxFsr4VkBeginFrame(&iface, 2), VK_SUCCESS);
    // Only the first float is 1 and the rest are zero; 32 bytes are staged into the job's first
    // constant slot.
    const float k[8] = {1.0f};
    ASSERT_EQ(iface.cbStageCbuf(&iface, k, sizeof(k), &rcas.compute.constants[0]), FSR4_OK);
    ASSERT_EQ(iface.cbScheduleJob(&iface, &rcas), FSR4_OK);
    VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) {
        EXPECT_EQ(iface.cbExecuteJobs(&iface, static_cast<VkCommandBuffer>(cmd), 0),
                  FSR4_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(iface.cbUnregisterRes(&iface, static_cast<VkCommandBuffer>(cmd), 0), FSR4_OK);
    });
    // Retiring and destroying the scratch buffer leave the shared runtime with no open frames and
    // no scratch buffer for later tests.
    RetireAll(iface);
    EXPECT_EQ(iface.cbDestroyRes(&iface, scratch), FSR4_OK);
}

} // namespace
