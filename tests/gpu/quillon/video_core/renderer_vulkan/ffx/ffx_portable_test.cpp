// The portable interface without a context: record layouts, issue names, validation of the
// create and dispatch records, argument checks of the context functions, and the capability
// query, on lavapipe against `vulkaninfo --json` and on scripted devices.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <vulkan/vulkan.h>

#include "video_core/renderer_vulkan/ffx/ffx_min.h"
#include "video_core/renderer_vulkan/ffx/ffx_portable.h"
#include "video_core/renderer_vulkan/ffx/ffx_portable_internal.h"

namespace {

// Pins the byte sizes and field offsets of the public records, so any added, removed or reordered
// field fails here. The sizes also match the structSize values the validators accept, such as 24
// for the create record and 432 for the dispatch record.
TEST(FfxPortableRecords, SizesAndOffsets) {
    EXPECT_EQ(sizeof(FfxVkPortableDeviceInfo), 104u);
    EXPECT_EQ(sizeof(FfxVkPortableUpscaleCreateInfo), 24u);
    EXPECT_EQ(sizeof(FfxVkPortableImage), 48u);
    EXPECT_EQ(sizeof(FfxVkPortableUpscaleDispatchInfo), 432u);
    EXPECT_EQ(sizeof(FfxVkPortableMemoryUsage), 24u);
    EXPECT_EQ(sizeof(FfxVkPortableDeviceCapabilities), 96u);
    EXPECT_EQ(offsetof(FfxVkPortableDeviceInfo, upscaleEnabled), 96u);
    EXPECT_EQ(offsetof(FfxVkPortableUpscaleDispatchInfo, jitterOffset), 352u);
    EXPECT_EQ(offsetof(FfxVkPortableUpscaleDispatchInfo, frameIndex), 424u);
    EXPECT_EQ(offsetof(FfxVkPortableDeviceCapabilities, int8DotSupported), 92u);
}

TEST(FfxPortableValidation, IssueNames) {
    // Each issue is a single bit, and only 0 or one assigned bit has a name. A combination such as
    // 3, or a bit above 16384 such as 32768 or bit 63, maps to "unknown".
    const std::map<uint64_t, std::string> names = {
        {0, "none"},
        {1, "struct size"},
        {2, "null handle"},
        {4, "zero extent"},
        {8, "render size exceeds maximum"},
        {16, "output size exceeds maximum"},
        {32, "resource too small"},
        {64, "resource format undefined"},
        {128, "resource usage"},
        {256, "non-finite value"},
        {512, "frame time"},
        {1024, "pre-exposure"},
        {2048, "sharpness"},
        {4096, "camera"},
        {8192, "interpolation rectangle"},
        {16384, "luminance range"},
        {3, "unknown"},
        {32768, "unknown"},
        {1ull << 63, "unknown"},
    };
    for (const auto& [issue, name] : names) {
        EXPECT_EQ(ffxVkPortableValidationIssueName(issue), name) << issue;
    }
}

// Builds an image record through the library helper with a made-up handle, a 16-bit float RGBA
// format and aspect 1 unless another is given. Validation only needs the handle to be non-null:
// the "colour null" case shows a null handle raises 2.
FfxVkPortableImage Image(uint32_t w, uint32_t h, VkImageUsageFlags usage, uint32_t aspect = 1) {
    return ffxVkPortableMakeImage(reinterpret_cast<VkImage>(uintptr_t{0x1000}),
                                  VK_FORMAT_R16G16B16A16_SFLOAT, w, h, usage, aspect, 2);
}

// Returns a dispatch with no issues against kCreate. The inputs sit at the 960x540 maximum render
// size with sampled usage, the output is 1920x1080 with storage usage, and every float is positive
// and finite. Each table case starts from a fresh copy of it and changes one thing.
FfxVkPortableUpscaleDispatchInfo ValidDispatch() {
    FfxVkPortableUpscaleDispatchInfo d{};
    d.structSize = sizeof(d);
    d.commandBuffer = reinterpret_cast<VkCommandBuffer>(uintptr_t{0x2000});
    d.color = Image(960, 540, VK_IMAGE_USAGE_SAMPLED_BIT);
    // Depth uses aspect 2 where colour and motion use the default 1; aspect 0 is refused with 128.
    d.depth = Image(960, 540, VK_IMAGE_USAGE_SAMPLED_BIT, 2);
    d.motionVectors = Image(960, 540, VK_IMAGE_USAGE_SAMPLED_BIT);
    // Optional images carry only their record size. A null image with the full 48-byte size counts
    // as absent and raises nothing, while a size of 0 raises 1.
    d.exposure.structSize = sizeof(FfxVkPortableImage);
    d.reactiveMask.structSize = sizeof(FfxVkPortableImage);
    d.transparencyAndCompositionMask.structSize = sizeof(FfxVkPortableImage);
    d.output = Image(1920, 1080, VK_IMAGE_USAGE_STORAGE_BIT);
    d.motionVectorScale[0] = d.motionVectorScale[1] = 1.0f;
    d.renderSize = {960, 540};
    d.outputSize = {1920, 1080};
    d.frameTimeDelta = 16.6f;
    d.preExposure = 1.0f;
    d.cameraNear = 0.1f;
    d.cameraFar = 3000.0f;
    d.cameraFovAngleVertical = 1.0f;
    d.viewSpaceToMetersFactor = 1.0f;
    d.sharpness = 0.5f;
    return d;
}

// structSize 24, flags 0x21, maximum render size 960x540 and output 1920x1080. Flag bit 0x10 is
// clear, so near equal to far is refused until the infinite-depth check sets it.
constexpr FfxVkPortableUpscaleCreateInfo kCreate{24, 0x21, 960, 540, 1920, 1080};

TEST(FfxPortableValidation, CreateRecord) {
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&kCreate), 0u);
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(nullptr), 1u);
    FfxVkPortableUpscaleCreateInfo c = kCreate;
    // A record one byte short raises only "struct size", exactly as a null record does.
    c.structSize = 23;
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&c), 1u);
    c = kCreate;
    c.maxRenderWidth = 0;
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&c), 4u);
    c = kCreate;
    // An output height of 539, below the 540 maximum render height, raises 16.
    c.outputHeight = 539;
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&c), 16u);
}

TEST(FfxPortableValidation, DispatchRecordTable) {
    struct Case {
        const char* what;
        void (*change)(FfxVkPortableUpscaleDispatchInfo&);
        uint64_t issues;
    };
    // Issues combine by bitwise OR, and each expected value lists every bit that one change sets.
    // For example, render width 961 exceeds the 960 maximum (8) and makes the 960-wide colour
    // image too small (32), so the result is 40.
    const Case cases[] = {
        {"valid", [](auto&) {}, 0},
        {"no command buffer", [](auto& d) { d.commandBuffer = nullptr; }, 2},
        {"zero render width", [](auto& d) { d.renderSize.width = 0; }, 4},
        {"render above maximum (images now too small)",
         [](auto& d) {
             d.renderSize = {961, 540};
         },
         8 | 32},
        {"output above maximum (output now too small)",
         [](auto& d) {
             // Output height 1081 exceeds the 1080 in kCreate (16) and makes the 1080-high output
             // image too small (32), so the result is 48.
             d.outputSize = {1920, 1081};
         },
         16 | 32},
        {"colour too small", [](auto& d) { d.color.width = 959; }, 32},
        {"depth format undefined", [](auto& d) { d.depth.format = VK_FORMAT_UNDEFINED; }, 64},
        {"motion not sampled", [](auto& d) { d.motionVectors.usage = VK_IMAGE_USAGE_STORAGE_BIT; },
         128},
        {"output not storage", [](auto& d) { d.output.usage = VK_IMAGE_USAGE_SAMPLED_BIT; }, 128},
        {"two layers", [](auto& d) { d.color.arrayLayers = 2; }, 128},
        {"no mips", [](auto& d) { d.color.mipLevels = 0; }, 128},
        {"state 9", [](auto& d) { d.color.state = 9; }, 128},
        {"aspect 0", [](auto& d) { d.depth.aspect = 0; }, 128},
        {"colour null", [](auto& d) { d.color.image = nullptr; }, 2},
        {"jitter NaN", [](auto& d) { d.jitterOffset[1] = NAN; }, 256},
        {"frame time 0", [](auto& d) { d.frameTimeDelta = 0.0f; }, 512},
        {"frame time infinite", [](auto& d) { d.frameTimeDelta = INFINITY; }, 256},
        {"pre-exposure 0", [](auto& d) { d.preExposure = 0.0f; }, 1024},
        {"sharpness 1.5, sharpening off", [](auto& d) { d.sharpness = 1.5f; }, 2048},
        {"sharpness -0.1", [](auto& d) { d.sharpness = -0.1f; }, 2048},
        {"fov pi", [](auto& d) { d.cameraFovAngleVertical = 3.1415927f; }, 4096},
        {"fov 0", [](auto& d) { d.cameraFovAngleVertical = 0.0f; }, 4096},
        {"near 0", [](auto& d) { d.cameraNear = 0.0f; }, 4096},
        {"near = far", [](auto& d) { d.cameraFar = d.cameraNear; }, 4096},
        {"metres 0", [](auto& d) { d.viewSpaceToMetersFactor = 0.0f; }, 4096},
        {"optional null mask, size 48", [](auto& d) { d.reactiveMask.image = nullptr; }, 0},
        {"optional mask, size 0", [](auto& d) { d.reactiveMask.structSize = 0; }, 1},
        {"required image, size 0", [](auto& d) { d.color.structSize = 0; }, 1},
        {"exposure 1x1", [](auto& d) { d.exposure = Image(1, 1, VK_IMAGE_USAGE_SAMPLED_BIT); }, 0},
        {"exposure 0x1", [](auto& d) { d.exposure = Image(0, 1, VK_IMAGE_USAGE_SAMPLED_BIT); }, 32},
        {"mask too small",
         [](auto& d) { d.reactiveMask = Image(960, 539, VK_IMAGE_USAGE_SAMPLED_BIT); }, 32},
        {"record 431 bytes", [](auto& d) { d.structSize = 431; }, 1},
    };
    for (const Case& c : cases) {
        // Every case validates a fresh valid dispatch with only its own change applied.
        FfxVkPortableUpscaleDispatchInfo d = ValidDispatch();
        c.change(d);
        // The limits come from the create record, so the same dispatch can pass or fail depending
        // on which create record is passed.
        EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&kCreate, &d), c.issues) << c.what;
    }
    // Near equal to far is allowed with infinite depth (create bit 4).
    FfxVkPortableUpscaleCreateInfo infinite = kCreate;
    infinite.flags |= 0x10;
    FfxVkPortableUpscaleDispatchInfo d = ValidDispatch();
    d.cameraFar = d.cameraNear;
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&infinite, &d), 0u);
    // Create-record issues come first; a missing create record stops after the size checks.
    FfxVkPortableUpscaleCreateInfo bad = kCreate;
    bad.outputWidth = 0;
    d = ValidDispatch();
    // Only the zero-extent bit is checked; any other bits the bad create record leads to are left
    // open.
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&bad, &d) & 4u, 4u);
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(nullptr, &d), 1u);
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&kCreate, nullptr), 1u);
}

TEST(FfxPortableContext, ArgumentChecksAndPrecedence) {
    FfxVkPortableDeviceInfo device{};
    device.structSize = sizeof(device);
    FfxVkPortableUpscaleCreateInfo create = kCreate;
    // out starts as a non-null dummy so the test can see that a failing create writes nullptr
    // through it.
    FfxVkPortableUpscaleContext* out = reinterpret_cast<FfxVkPortableUpscaleContext*>(uintptr_t{1});
    // A null output pointer gives -1 before anything else is checked.
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, nullptr), -1);
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(nullptr, &create, &out), -1);
    EXPECT_EQ(out, nullptr);
    // A create record of 23 bytes is -2 even though the device record lacks its handles.
    create.structSize = 23;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &out), -2);
    create.structSize = 24;
    device.structSize = 103;
    // A 103-byte device record also gives -2, because record sizes are checked before the handles
    // inside them.
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &out), -2);
    device.structSize = sizeof(device);
    // With both sizes right, the zeroed handles in the device record now give -1.
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &out), -1);
    // Destroying a null context succeeds with 0, while memory usage and dispatch recording on a
    // null context give -1.
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(nullptr), 0);
    FfxVkPortableMemoryUsage usage{};
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(nullptr, &usage), -1);
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(nullptr, nullptr), -1);
    FfxVkPortableDeviceCapabilities caps{};
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(nullptr, &caps), -1);
    caps.structSize = 95;
    // A 95-byte capabilities record gives -2 even though the device handle is made up.
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(reinterpret_cast<VkPhysicalDevice>(uintptr_t{8}),
                                                   &caps),
              -2);
}

// ---- capability query against vulkaninfo ----

VkPhysicalDevice FirstDevice(VkInstance& instance) {
    // Creates a Vulkan 1.3 instance, handed back through the reference so the caller can destroy
    // it, and takes the first physical device. With count 1 the enumeration may report
    // VK_INCOMPLETE when more devices exist but still fills the one slot; with no devices, device
    // stays null.
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    if (vkCreateInstance(&ci, nullptr, &instance) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    uint32_t count = 1;
    VkPhysicalDevice device = VK_NULL_HANDLE;
    vkEnumeratePhysicalDevices(instance, &count, &device);
    return device;
}

TEST(FfxPortableCaps, LavapipeMatchesVulkaninfo) {
    VkInstance instance = VK_NULL_HANDLE;
    const VkPhysicalDevice physical = FirstDevice(instance);
    ASSERT_NE(physical, VK_NULL_HANDLE);
    FfxVkPortableDeviceCapabilities caps{};
    // A structSize of 200, above the record size, is accepted and replaced by 96. The 77 planted
    // in fsr3Supported shows that the query overwrites the field.
    caps.structSize = 200;
    caps.fsr3Supported = 77;
    ASSERT_EQ(ffxVkPortableQueryDeviceCapabilities(physical, &caps), 0);
    EXPECT_EQ(caps.structSize, 96u);

    // The script prints "name value" lines, which fscanf reads in pairs. %127s keeps each name
    // within the 128-byte buffer, and reading stops at the first line that does not parse.
    const std::string command =
        std::string{KV8_PYTHON} + " " + KV8_TEST_DATA_DIR + "/ffx/vulkaninfo_caps.py";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::map<std::string, uint32_t> expected;
    char name[128];
    unsigned long long value = 0;
    while (std::fscanf(pipe, "%127s %llu", name, &value) == 2) {
        expected[name] = static_cast<uint32_t>(value);
    }
    ASSERT_EQ(pclose(pipe), 0);
    // The script must print all 23 keys the got map has. got.at throws std::out_of_range for any
    // extra key, and gtest reports that as a failure.
    ASSERT_EQ(expected.size(), 23u);
    const std::map<std::string, uint32_t> got = {
        {"apiVersion", caps.apiVersion},
        {"driverVersion", caps.driverVersion},
        {"vendorId", caps.vendorId},
        {"deviceId", caps.deviceId},
        {"subgroupSize", caps.subgroupSize},
        {"minSubgroupSize", caps.minSubgroupSize},
        {"maxSubgroupSize", caps.maxSubgroupSize},
        {"computeQueue", caps.computeQueue},
        {"waveOperations", caps.waveOperations},
        {"subgroupSizeControl", caps.subgroupSizeControl},
        {"computeFullSubgroups", caps.computeFullSubgroups},
        {"shaderFloat16", caps.shaderFloat16},
        {"shaderInt8", caps.shaderInt8},
        {"storageBuffer8BitAccess", caps.storageBuffer8BitAccess},
        {"uniformAndStorageBuffer8BitAccess", caps.uniformAndStorageBuffer8BitAccess},
        {"shaderIntegerDotProduct", caps.shaderIntegerDotProduct},
        {"integerDotProduct8BitSignedAccelerated", caps.integerDotProduct8BitSignedAccelerated},
        {"timelineSemaphore", caps.timelineSemaphore},
        {"synchronization2", caps.synchronization2},
        {"formatsSupported", caps.formatsSupported},
        {"fsr3Supported", caps.fsr3Supported},
        {"fsr3TimelineSupported", caps.fsr3TimelineSupported},
        {"int8DotSupported", caps.int8DotSupported},
    };
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(got.at(key), value) << key;
    }
    // Lavapipe's known answers.
    EXPECT_EQ(caps.subgroupSize, 8u);
    EXPECT_EQ(caps.minSubgroupSize, 8u);
    EXPECT_EQ(caps.maxSubgroupSize, 8u);
    EXPECT_EQ(caps.fsr3Supported, 1u);
    EXPECT_EQ(caps.int8DotSupported, 0u);
    vkDestroyInstance(instance, nullptr);
}

// ---- scripted devices (test setup: the query's function table is replaced) ----

struct Script {
    uint32_t api = VK_API_VERSION_1_3;
    // By default the fake device has one compute-capable family with one queue.
    std::vector<VkQueueFamilyProperties> families{{VK_QUEUE_COMPUTE_BIT, 1, 0, {1, 1, 1}}};
    // VK_FORMAT_UNDEFINED as the missing format means no format the query asks about loses a
    // feature.
    VkFormat missing_format = VK_FORMAT_UNDEFINED;
    VkFormatFeatureFlags missing_feature = 0;
    // Counts extended-properties calls, so a test can tell whether the query got that far.
    int properties2_calls = 0;
};
// Kept global because the function table holds plain function pointers that cannot capture state;
// SetUp resets it before each test.
Script g_script;

void ScriptProperties(VkPhysicalDevice, VkPhysicalDeviceProperties* p) {
    *p = {};
    p->apiVersion = g_script.api;
    p->vendorID = 0x1002;
    p->deviceID = 0x73BF;
    p->driverVersion = 42;
}
// Follows Vulkan's two-call enumeration. A null array returns the family count; otherwise it
// copies as many entries as *count says, so the caller must pass the count from the first call.
void ScriptFamilies(VkPhysicalDevice, uint32_t* count, VkQueueFamilyProperties* out) {
    if (!out) {
        *count = static_cast<uint32_t>(g_script.families.size());
        return;
    }
    for (uint32_t i = 0; i < *count; ++i) {
        out[i] = g_script.families[i];
    }
}
void ScriptFormat(VkPhysicalDevice, VkFormat format, VkFormatProperties* p) {
    *p = {};
    // Every optimal-tiling feature bit is set, except the one scripted feature cleared for the one
    // scripted format.
    p->optimalTilingFeatures = 0xFFFFFFFFu;
    if (format == g_script.missing_format) {
        p->optimalTilingFeatures &= ~g_script.missing_feature;
    }
}
// Walks the pNext chain and fills only the three structures it recognises. It reports subgroup
// size 64 with all low eight operation bits and the compute stage, a size range of 32 to 64, and
// accelerated signed 8-bit dot products.
void ScriptProperties2(VkPhysicalDevice, VkPhysicalDeviceProperties2* p) {
    ++g_script.properties2_calls;
    for (auto* s = static_cast<VkBaseOutStructure*>(p->pNext); s; s = s->pNext) {
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES) {
            auto* sub = reinterpret_cast<VkPhysicalDeviceSubgroupProperties*>(s);
            sub->subgroupSize = 64;
            sub->supportedOperations = 0xFF;
            sub->supportedStages = VK_SHADER_STAGE_COMPUTE_BIT;
        } else if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES) {
            auto* sc = reinterpret_cast<VkPhysicalDeviceSubgroupSizeControlProperties*>(s);
            sc->minSubgroupSize = 32;
            sc->maxSubgroupSize = 64;
        } else if (s->sType ==
                   VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES) {
            reinterpret_cast<VkPhysicalDeviceShaderIntegerDotProductProperties*>(s)
                ->integerDotProduct8BitSignedAccelerated = VK_TRUE;
        }
    }
}
// Enables every feature the walked structures carry, plus storage image writes without a format.
void ScriptFeatures2(VkPhysicalDevice, VkPhysicalDeviceFeatures2* f) {
    f->features.shaderStorageImageWriteWithoutFormat = VK_TRUE;
    for (auto* s = static_cast<VkBaseOutStructure*>(f->pNext); s; s = s->pNext) {
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES) {
            auto* v = reinterpret_cast<VkPhysicalDeviceVulkan12Features*>(s);
            v->shaderFloat16 = v->shaderInt8 = v->storageBuffer8BitAccess =
                v->uniformAndStorageBuffer8BitAccess = v->timelineSemaphore = VK_TRUE;
        } else if (s->sType ==
                   VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_FEATURES) {
            reinterpret_cast<VkPhysicalDeviceShaderIntegerDotProductFeatures*>(s)
                ->shaderIntegerDotProduct = VK_TRUE;
        } else if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES) {
            reinterpret_cast<VkPhysicalDeviceSynchronization2Features*>(s)->synchronization2 =
                VK_TRUE;
        } else if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES) {
            auto* sc = reinterpret_cast<VkPhysicalDeviceSubgroupSizeControlFeatures*>(s);
            sc->subgroupSizeControl = sc->computeFullSubgroups = VK_TRUE;
        }
    }
}
void ScriptMemory(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* m) {
    *m = {};
}

class ScriptedCaps : public ::testing::Test {
protected:
    // The table is static so it outlives this call that installs it. TearDown passes nullptr so
    // the next test starts without the scripted table.
    void SetUp() override {
        g_script = {};
        static const FfxPortable::InstanceFunctions functions{ScriptProperties, ScriptFamilies,
                                                              ScriptFormat,     ScriptProperties2,
                                                              ScriptFeatures2,  ScriptMemory};
        FfxPortable::SetFunctionsForTesting(&functions);
    }
    void TearDown() override {
        FfxPortable::SetFunctionsForTesting(nullptr);
    }
    // Queries with a full-size record and a made-up handle that only the scripted functions
    // receive; every query must return 0.
    FfxVkPortableDeviceCapabilities Query() {
        FfxVkPortableDeviceCapabilities caps{};
        caps.structSize = sizeof(caps);
        EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(
                      reinterpret_cast<VkPhysicalDevice>(uintptr_t{0x10}), &caps),
                  0);
        return caps;
    }
};

TEST_F(ScriptedCaps, CapableDevice) {
    const auto caps = Query();
    EXPECT_EQ(caps.vendorId, 0x1002u);
    // Subgroup size 64 and minimum 32 come straight from the scripted extended properties.
    EXPECT_EQ(caps.subgroupSize, 64u);
    EXPECT_EQ(caps.minSubgroupSize, 32u);
    EXPECT_EQ(caps.fsr3Supported, 1u);
    EXPECT_EQ(caps.fsr3TimelineSupported, 1u);
    EXPECT_EQ(caps.int8DotSupported, 1u);
}

TEST_F(ScriptedCaps, Vulkan11DeviceStopsAfterFormats) {
    // On an API 1.1 device the query still fills computeQueue and formatsSupported, but never
    // calls the extended-properties function. fsr3Supported and subgroupSize therefore stay 0.
    g_script.api = VK_API_VERSION_1_1;
    const auto caps = Query();
    EXPECT_EQ(caps.computeQueue, 1u);
    EXPECT_EQ(caps.formatsSupported, 1u);
    EXPECT_EQ(caps.fsr3Supported, 0u);
    EXPECT_EQ(caps.subgroupSize, 0u);
    EXPECT_EQ(g_script.properties2_calls, 0);
}

TEST_F(ScriptedCaps, ZeroQueueComputeFamily) {
    // The first family has the compute bit but zero queues, and the second has queues but only
    // transfer, so computeQueue is 0. waveOperations still comes out 1, while fsr3Supported and
    // int8DotSupported both drop to 0.
    g_script.families = {{VK_QUEUE_COMPUTE_BIT | VK_QUEUE_GRAPHICS_BIT, 0, 0, {1, 1, 1}},
                         {VK_QUEUE_TRANSFER_BIT, 2, 0, {1, 1, 1}}};
    const auto caps = Query();
    EXPECT_EQ(caps.computeQueue, 0u);
    EXPECT_EQ(caps.fsr3Supported, 0u);
    EXPECT_EQ(caps.int8DotSupported, 0u);
    EXPECT_EQ(caps.waveOperations, 1u);
}

TEST_F(ScriptedCaps, MissingFormatFeature) {
    // R32_UINT without storage-image atomics clears formatsSupported and fsr3Supported.
    // int8DotSupported stays 1, so unlike the compute queue, the formats do not gate it.
    g_script.missing_format = VK_FORMAT_R32_UINT;
    g_script.missing_feature = VK_FORMAT_FEATURE_STORAGE_IMAGE_ATOMIC_BIT;
    auto caps = Query();
    EXPECT_EQ(caps.formatsSupported, 0u);
    EXPECT_EQ(caps.fsr3Supported, 0u);
    EXPECT_EQ(caps.int8DotSupported, 1u);
    // R16_SNORM needs no storage: its absence there is fine.
    g_script.missing_format = VK_FORMAT_R16_SNORM;
    g_script.missing_feature = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
    caps = Query();
    EXPECT_EQ(caps.formatsSupported, 1u);
}

} // namespace

namespace {

// Captures what a call writes to standard error.
template <typename F>
std::string CaptureStderr(F&& call) {
    // Flushing first sends earlier buffered text to the real stderr rather than the capture. dup
    // keeps the original descriptor 2 so it can be restored, and the second flush pushes the
    // call's buffered output into the temporary file before the swap back.
    std::fflush(stderr);
    std::FILE* file = std::tmpfile();
    const int saved = dup(2);
    dup2(fileno(file), 2);
    call();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    // The file position is at the end after writing, so it is rewound before reading the captured
    // bytes.
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) {
        out.push_back(static_cast<char>(c));
    }
    std::fclose(file);
    return out;
}

TEST(FfxPortableMessages, NarrowUtf8OnStandardError) {
    // The wide message is written as UTF-8 after the "portable FSR3 warning: " prefix and ends
    // with a newline: é becomes C3 A9 and the arrow U+2192 becomes E2 86 92.
    EXPECT_EQ(CaptureStderr(
                  [] { FfxPortable::Message(FFX_MESSAGE_TYPE_WARNING, L"caf\u00e9 \u2192 ok"); }),
              "portable FSR3 warning: caf\xc3\xa9 \xe2\x86\x92 ok\n");
    // A null message prints "(no message)" after the error prefix rather than failing.
    EXPECT_EQ(CaptureStderr([] { FfxPortable::Message(FFX_MESSAGE_TYPE_ERROR, nullptr); }),
              "portable FSR3 error: (no message)\n");
}

} // namespace
