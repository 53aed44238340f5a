/*
 * Unit tests pin down the Vulkan start-up choices made by pure helper functions: ranking physical
 * devices, picking device and instance extensions and layers, choosing a queue family, formatting
 * driver versions, sizing usable memory and filtering debug messages. Each test builds plain input
 * structs or name lists by hand and checks only the returned values, the captured stderr text, or
 * the process exit. No real instance or device is created. The small helpers in the anonymous
 * namespace build those inputs: index tagging, required-plus-extra extension lists, synthetic
 * memory heaps and fixed-size extension or layer property records.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video_core/renderer_vulkan/vk_device_select.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace {

using namespace Vulkan;
using vk::PhysicalDeviceType;

constexpr u64 GiB = 1ull << 30;
constexpr u32 V12 = VK_API_VERSION_1_2;
constexpr u32 V13 = VK_API_VERSION_1_3;

// Takes the vector by value so it can write each device's enumeration position into index. The
// index of the front element of the ranked result then tells which input won, whatever order the
// ranking returns.
u64 Chosen(std::vector<PhysicalDeviceRank> devices) {
    for (u64 i = 0; i < devices.size(); ++i) {
        devices[i].index = i;
    }
    return RankPhysicalDevices(devices).front().index;
}

// The cases show the order of the keys: API version first, then device type, then the largest
// heap. A 1.3 device with 4 GiB beats a 1.2 device with 24 GiB. A discrete GPU beats an integrated
// one with twice the heap, and an integrated GPU beats a CPU device with 64 GiB.
TEST(DeviceRanking, ChoosesByVersionTypeCpuAndLargestHeap) {
    struct Case {
        const char* name;
        std::vector<PhysicalDeviceRank> devices;
        u64 expected;
    };
    // Each device is {index, version, type, heap}. The leading 0 is overwritten by Chosen, and
    // expected is the position in the list as written.
    const std::vector<Case> cases = {
        {"discrete beats integrated (integrated first)",
         {{0, V13, PhysicalDeviceType::eIntegratedGpu, 16 * GiB},
          {0, V13, PhysicalDeviceType::eDiscreteGpu, 8 * GiB}},
         1},
        {"discrete beats integrated (discrete first)",
         {{0, V13, PhysicalDeviceType::eDiscreteGpu, 8 * GiB},
          {0, V13, PhysicalDeviceType::eIntegratedGpu, 16 * GiB}},
         0},
        {"1.3 beats a larger 1.2 discrete",
         {{0, V12, PhysicalDeviceType::eDiscreteGpu, 24 * GiB},
          {0, V13, PhysicalDeviceType::eDiscreteGpu, 4 * GiB}},
         1},
        {"integrated beats a larger CPU device",
         {{0, V13, PhysicalDeviceType::eCpu, 64 * GiB},
          {0, V13, PhysicalDeviceType::eIntegratedGpu, 1 * GiB}},
         1},
        {"only the CPU device reaches 1.3",
         {{0, V12, PhysicalDeviceType::eIntegratedGpu, 8 * GiB},
          {0, V13, PhysicalDeviceType::eCpu, 2 * GiB}},
         1},
        {"equal devices keep enumeration order",
         {{0, V13, PhysicalDeviceType::eDiscreteGpu, 8 * GiB},
          {0, V13, PhysicalDeviceType::eDiscreteGpu, 8 * GiB}},
         0},
        {"virtual and integrated ordered by heap",
         {{0, V13, PhysicalDeviceType::eIntegratedGpu, 2 * GiB},
          {0, V13, PhysicalDeviceType::eVirtualGpu, 4 * GiB}},
         1},
        {"only a 1.2 device", {{0, V12, PhysicalDeviceType::eDiscreteGpu, 8 * GiB}}, 0},
    };
    // The case name is streamed into the failure message so a mismatch shows which case broke.
    for (const auto& c : cases) {
        EXPECT_EQ(Chosen(c.devices), c.expected) << c.name;
    }
}

// Expects the maximum over device-local heaps, not their sum. Here it is 3 GiB rather than 3 + 2,
// and the 32 GiB heap is ignored because it is not device-local.
TEST(DeviceRanking, LargestDeviceLocalHeapIsNotASum) {
    vk::PhysicalDeviceMemoryProperties memory{};
    memory.memoryHeapCount = 3;
    memory.memoryHeaps[0] = vk::MemoryHeap{3 * GiB, vk::MemoryHeapFlagBits::eDeviceLocal};
    memory.memoryHeaps[1] = vk::MemoryHeap{32 * GiB, {}};
    memory.memoryHeaps[2] = vk::MemoryHeap{2 * GiB, vk::MemoryHeapFlagBits::eDeviceLocal};
    EXPECT_EQ(LargestDeviceLocalHeap(memory), 3 * GiB);
    // Lowering the count to 2 leaves the 2 GiB device-local heap at index 2 outside the range.
    // With heap 0's flag cleared, nothing device-local remains, so the result is 0.
    memory.memoryHeapCount = 2;
    memory.memoryHeaps[0].flags = {};
    EXPECT_EQ(LargestDeviceLocalHeap(memory), 0u);
}

// The four extensions every device must offer. The first test expects them enabled in exactly this
// order.
const std::vector<std::string> kRequired = {"VK_KHR_swapchain", "VK_KHR_push_descriptor",
                                            "VK_EXT_vertex_attribute_divisor",
                                            "VK_EXT_robustness2"};

// Builds an available-extension list of the required four plus extra, so each test only names the
// optional extensions it cares about.
std::vector<std::string> With(std::initializer_list<const char*> extra) {
    std::vector<std::string> out = kRequired;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// Linear search by content: string_view compares characters against each enabled C string, not
// pointers.
bool Enabled(const DeviceExtensionSelection& s, std::string_view name) {
    for (const char* e : s.enabled) {
        if (name == e) {
            return true;
        }
    }
    return false;
}

TEST(DeviceExtensions, RequiredComeFirstAndMissingOneIsReported) {
    const auto all = With({});
    // Only fields named in the designated initializer are set. Vendor, environment value and all
    // feature bits stay value-initialised, which is off.
    auto s = SelectDeviceExtensions({.available = all});
    ASSERT_EQ(s.missing_required, nullptr);
    ASSERT_EQ(s.enabled.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(kRequired[i], s.enabled[i]);
    }
    EXPECT_EQ(s.flags, DeviceExtensionFlags{});

    const std::vector<std::string> no_divisor = {"VK_KHR_swapchain", "VK_KHR_push_descriptor",
                                                 "VK_EXT_robustness2"};
    s = SelectDeviceExtensions({.available = no_divisor});
    ASSERT_NE(s.missing_required, nullptr);
    // missing_required points at the name of the absent required extension, not at a generic
    // message.
    EXPECT_STREQ(s.missing_required, "VK_EXT_vertex_attribute_divisor");
}

// Enabling the feedback-loop flag needs both extensions listed and the dynamic-state feature
// reported. If either is absent, the layout extension is dropped too instead of being enabled
// alone.
TEST(DeviceExtensions, FeedbackLoopNeedsBothExtensions) {
    const auto only_layout = With({"VK_EXT_attachment_feedback_loop_layout"});
    ExtensionFeatureSupport f{};
    f.attachment_feedback_loop_layout = true;
    f.attachment_feedback_loop_dynamic_state = true;
    auto s = SelectDeviceExtensions({.available = only_layout, .features = f});
    EXPECT_FALSE(s.flags.has_ext_attachment_feedback_loop);
    EXPECT_FALSE(Enabled(s, "VK_EXT_attachment_feedback_loop_layout"));

    const auto both = With({"VK_EXT_attachment_feedback_loop_layout",
                            "VK_EXT_attachment_feedback_loop_dynamic_state"});
    s = SelectDeviceExtensions({.available = both, .features = f});
    EXPECT_TRUE(s.flags.has_ext_attachment_feedback_loop);
    EXPECT_TRUE(Enabled(s, "VK_EXT_attachment_feedback_loop_layout"));
    EXPECT_TRUE(Enabled(s, "VK_EXT_attachment_feedback_loop_dynamic_state"));

    // Listed, but the driver reports no dynamic-state feature: neither stays.
    f.attachment_feedback_loop_dynamic_state = false;
    s = SelectDeviceExtensions({.available = both, .features = f});
    EXPECT_FALSE(s.flags.has_ext_attachment_feedback_loop);
    EXPECT_FALSE(Enabled(s, "VK_EXT_attachment_feedback_loop_layout"));
}

// The env column overrides the vendor default. With it unset, vendor 0x10DE expects on and 0x8086
// expects off. "1" and "10" expect on. "0", "yes" and an empty string expect off, even on the
// vendor that defaults to on.
TEST(DeviceExtensions, VertexInputDynamicStateSwitchAndVendor) {
    const auto list = With({"VK_EXT_vertex_input_dynamic_state"});
    ExtensionFeatureSupport f{};
    f.vertex_input_dynamic_state = true;
    struct Case {
        const char* env;
        u32 vendor;
        bool expected;
    } cases[] = {
        {nullptr, 0x10DE, true}, {nullptr, 0x8086, false}, {"1", 0x8086, true},
        {"0", 0x10DE, false},    {"yes", 0x10DE, false},   {"", 0x10DE, false},
        {"10", 0x1002, true},
    };
    for (const auto& c : cases) {
        const auto s = SelectDeviceExtensions({.available = list,
                                               .vendor_id = c.vendor,
                                               .vertex_input_dynamic_env = c.env,
                                               .features = f});
        // The enabled flag and the presence of the name in enabled must agree in every case.
        EXPECT_EQ(s.flags.has_ext_vertex_input_dynamic_state, c.expected)
            << (c.env ? c.env : "(unset)") << " vendor " << c.vendor;
        EXPECT_EQ(Enabled(s, "VK_EXT_vertex_input_dynamic_state"), c.expected);
    }
}

// When both are listed, the AMD extension wins and the KHR barycentric one is left out of the
// enabled list. Alone, the KHR one is enabled given its feature bit.
TEST(DeviceExtensions, AmdExplicitVertexParameterExcludesKhrBarycentric) {
    ExtensionFeatureSupport f{};
    f.fragment_shader_barycentric = true;
    auto list =
        With({"VK_AMD_shader_explicit_vertex_parameter", "VK_KHR_fragment_shader_barycentric"});
    auto s = SelectDeviceExtensions({.available = list, .features = f});
    EXPECT_TRUE(s.flags.has_amd_shader_explicit_vertex_parameter);
    EXPECT_FALSE(s.flags.has_khr_fragment_shader_barycentric);
    EXPECT_FALSE(Enabled(s, "VK_KHR_fragment_shader_barycentric"));

    list = With({"VK_KHR_fragment_shader_barycentric"});
    s = SelectDeviceExtensions({.available = list, .features = f});
    EXPECT_TRUE(s.flags.has_khr_fragment_shader_barycentric);
}

TEST(DeviceExtensions, ExtensionWithoutItsFeatureIsNotEnabled) {
    // Listed extensions whose feature the driver does not report stay off: enabling them would
    // turn on a feature the device lacks.
    const auto list =
        With({"VK_EXT_custom_border_color", "VK_EXT_depth_clip_control", "VK_EXT_depth_clip_enable",
              "VK_EXT_provoking_vertex", "VK_EXT_image_view_min_lod", "VK_KHR_maintenance5",
              "VK_KHR_maintenance8", "VK_KHR_compute_shader_derivatives",
              "VK_VALVE_shader_mixed_float_dot_product"});
    // With no feature bits, none of the nine optional extensions survives: enabled stays at the
    // four required names.
    const auto off = SelectDeviceExtensions({.available = list});
    EXPECT_EQ(off.flags, DeviceExtensionFlags{});
    EXPECT_EQ(off.enabled.size(), 4u);

    ExtensionFeatureSupport f{};
    f.custom_border_colors = f.depth_clip_control = f.depth_clip_enable = true;
    f.provoking_vertex_last = f.image_view_min_lod = f.maintenance5 = f.maintenance8 = true;
    f.compute_shader_derivatives = f.valve_mixed_float_dot_product = true;
    const auto on = SelectDeviceExtensions({.available = list, .features = f});
    EXPECT_TRUE(on.flags.has_ext_custom_border_color);
    EXPECT_TRUE(on.flags.has_ext_depth_clip_control);
    EXPECT_TRUE(on.flags.has_ext_depth_clip_enable);
    EXPECT_TRUE(on.flags.has_ext_provoking_vertex);
    EXPECT_TRUE(on.flags.has_ext_image_view_min_lod);
    EXPECT_TRUE(on.flags.has_khr_maintenance5);
    EXPECT_TRUE(on.flags.has_khr_maintenance8);
    EXPECT_TRUE(on.flags.has_khr_compute_shader_derivatives);
    EXPECT_TRUE(on.flags.has_valve_shader_mixed_float_dot_product);
    // 4 required plus the 9 optional ones, each now backed by its feature bit, gives 13.
    EXPECT_EQ(on.enabled.size(), 13u);
}

// A listed VALVE extension without its feature is dropped without a log line. Unlisted optional
// extensions still log an "Extension ... unavailable." line, as maintenance5 shows here.
TEST(DeviceExtensions, ValveWithoutFeatureIsSilent) {
    const auto list = With({"VK_VALVE_shader_mixed_float_dot_product"});
    testing::internal::CaptureStderr();
    const auto s = SelectDeviceExtensions({.available = list});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(s.flags.has_valve_shader_mixed_float_dot_product);
    EXPECT_EQ(log.find("VK_VALVE_shader_mixed_float_dot_product"), std::string::npos) << log;
    // Every other optional extension is missing and says so.
    EXPECT_NE(log.find("Extension VK_KHR_maintenance5 unavailable."), std::string::npos);
}

// The available list is deliberately scrambled. The enabled list instead follows the selector's
// own fixed order after the required four. Only maintenance5 needs a feature bit here; the other
// four are expected without one.
TEST(DeviceExtensions, OrderFollowsTheFixedList) {
    const auto list = With({"VK_KHR_shader_clock", "VK_EXT_memory_budget", "VK_KHR_maintenance5",
                            "VK_EXT_shader_stencil_export", "VK_EXT_depth_range_unrestricted"});
    ExtensionFeatureSupport f{};
    f.maintenance5 = true;
    const auto s = SelectDeviceExtensions({.available = list, .features = f});
    const std::vector<std::string> expected = {"VK_KHR_swapchain",
                                               "VK_KHR_push_descriptor",
                                               "VK_EXT_vertex_attribute_divisor",
                                               "VK_EXT_robustness2",
                                               "VK_KHR_maintenance5",
                                               "VK_EXT_depth_range_unrestricted",
                                               "VK_EXT_shader_stencil_export",
                                               "VK_EXT_memory_budget",
                                               "VK_KHR_shader_clock"};
    ASSERT_EQ(s.enabled.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i], s.enabled[i]);
    }
}

// Merging appends only names not already present, in input order. The duplicate memory_budget is
// skipped, so binary_import lands at index 2.
TEST(DeviceExtensions, MergeSkipsDuplicatesAndStopsAt64) {
    std::vector<const char*> enabled = {"VK_KHR_swapchain", "VK_EXT_memory_budget"};
    const char* extra[] = {"VK_EXT_memory_budget", "VK_NVX_binary_import",
                           "VK_NVX_image_view_handle"};
    MergeExtensionNames(enabled, extra);
    ASSERT_EQ(enabled.size(), 4u);
    EXPECT_STREQ(enabled[2], "VK_NVX_binary_import");

    // names is fully built before any c_str() is taken and is never resized afterwards, so the raw
    // pointers in full and more stay valid.
    std::vector<std::string> names;
    for (int i = 0; i < 70; ++i) {
        names.push_back("VK_TEST_" + std::to_string(i));
    }
    std::vector<const char*> full;
    std::vector<const char*> more;
    for (int i = 0; i < 70; ++i) {
        (i < 64 ? full : more).push_back(names[i].c_str());
    }
    // 64 names plus 6 new ones: the merged list stops at MaxEnabledDeviceExtensions instead of
    // growing to 70.
    MergeExtensionNames(full, more);
    EXPECT_EQ(full.size(), MaxEnabledDeviceExtensions);
}

// The last family with a graphics bit is chosen, here index 2 over index 0. queue_count is capped
// at 2, so the family with 3 queues yields 2 and second_queue_available is true.
TEST(QueueFamily, LastGraphicsFamilyAndAtMostTwoQueues) {
    using QF = vk::QueueFlagBits;
    const std::vector<vk::QueueFamilyProperties> families = {
        {.queueFlags = QF::eGraphics | QF::eCompute, .queueCount = 1},
        {.queueFlags = QF::eTransfer, .queueCount = 2},
        {.queueFlags = QF::eGraphics, .queueCount = 3},
    };
    auto c = ChooseQueueFamily(families);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->family, 2u);
    EXPECT_EQ(c->queue_count, 2u);
    EXPECT_TRUE(c->second_queue_available);

    // Without family 2, the only graphics family is 0, with one queue, so there is no second
    // queue.
    c = ChooseQueueFamily(std::span{families}.first(2));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->family, 0u);
    EXPECT_EQ(c->queue_count, 1u);
    EXPECT_FALSE(c->second_queue_available);

    // A transfer-only family or an empty span gives an empty optional.
    EXPECT_FALSE(ChooseQueueFamily(std::span{families}.subspan(1, 1)));
    EXPECT_FALSE(ChooseQueueFamily({}));
}

// The bit layout depends on the driver id passed first. Id 4 reads 566<<22 | 36<<14 as four dotted
// fields. Id 5 reads 101<<14 | 6130 as two. Id 13 uses the standard major<<22, minor<<12, patch
// packing, giving 1.3.250.
TEST(DriverVersion, FormatsByDriver) {
    EXPECT_EQ(GetDriverVersionName(4, (566u << 22) | (36u << 14)), "566.36.0.0");
    EXPECT_EQ(GetDriverVersionName(5, (101u << 14) | 6130u), "101.6130");
    EXPECT_EQ(GetDriverVersionName(13, (1u << 22) | (3u << 12) | 250u), "1.3.250");
}

// Each pair is {size, device-local}. The heaps are written in order while memoryHeapCount counts
// up, so at most VK_MAX_MEMORY_HEAPS pairs fit.
vk::PhysicalDeviceMemoryProperties Heaps(std::initializer_list<std::pair<u64, bool>> heaps) {
    vk::PhysicalDeviceMemoryProperties m{};
    for (const auto& [size, local] : heaps) {
        m.memoryHeaps[m.memoryHeapCount++] =
            vk::MemoryHeap{size, local ? vk::MemoryHeapFlags{vk::MemoryHeapFlagBits::eDeviceLocal}
                                       : vk::MemoryHeapFlags{}};
    }
    return m;
}

// Without a budget on a non-integrated device, only device-local heaps are counted, and the
// expected values keep seven eighths of them: 8 GiB gives 7 GiB, 4 GiB gives 3.5 GiB.
TEST(MemoryInfo, CountedHeapsAndUsableMemory) {
    constexpr u64 MiB = 1ull << 20;
    auto info =
        ComputePhysicalMemoryInfo(Heaps({{8 * GiB, true}, {16 * GiB, false}}), false, nullptr);
    EXPECT_EQ(info.counted_heaps, std::vector<u64>{0});
    EXPECT_EQ(info.usable_memory, 7 * GiB);

    info = ComputePhysicalMemoryInfo(Heaps({{4 * GiB, true}}), false, nullptr);
    EXPECT_EQ(info.usable_memory, 4 * GiB - 512 * MiB);

    // With the integrated flag true, every heap is counted and 8 GiB is taken off the sum: 16.5
    // GiB minus 8 GiB leaves 8.5 GiB.
    info = ComputePhysicalMemoryInfo(Heaps({{16 * GiB, false}, {512 * MiB, true}}), true, nullptr);
    EXPECT_EQ(info.counted_heaps, (std::vector<u64>{0, 1}));
    EXPECT_EQ(info.usable_memory, 16 * GiB + 512 * MiB - 8 * GiB);

    // Here the sum is 4.5 GiB, below the 8 GiB taken off, and the expected result is 512 MiB
    // rather than a wrapped unsigned value.
    info = ComputePhysicalMemoryInfo(Heaps({{4 * GiB, false}, {512 * MiB, true}}), true, nullptr);
    EXPECT_EQ(info.usable_memory, 512 * MiB);

    // With the budget extension the budgets make up the sum; usage counts on integrated only.
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    budget.heapBudget[0] = 6 * GiB;
    budget.heapUsage[0] = 1 * GiB;
    // Budget 6 GiB replaces the 8 GiB heap size. Usage of 1 GiB is ignored on a non-integrated
    // device, and one eighth, 768 MiB, is held back, leaving 5.25 GiB.
    info = ComputePhysicalMemoryInfo(Heaps({{8 * GiB, true}, {16 * GiB, false}}), false, &budget);
    EXPECT_EQ(info.usable_memory, 6 * GiB - 768 * MiB);

    budget.heapBudget[0] = 20 * GiB;
    budget.heapUsage[0] = 2 * GiB;
    budget.heapBudget[1] = 256 * MiB;
    // Integrated with a budget: the budgets 20 GiB + 256 MiB, minus heap 0's 2 GiB usage, minus 8
    // GiB, leaves 10.25 GiB. Heap 1's usage is still zero from value-initialisation.
    info = ComputePhysicalMemoryInfo(Heaps({{24 * GiB, false}, {512 * MiB, true}}), true, &budget);
    EXPECT_EQ(info.usable_memory, 20 * GiB + 256 * MiB - 2 * GiB - 8 * GiB);
}

TEST(DebugMessages, LevelsAndStopRule) {
    using L = Common::Log::Level;
    // Verbose and info both fall to Debug, warning maps to Info and error to Error. Zero and any
    // value other than one listed severity fall back to Info.
    EXPECT_EQ(DebugMessageLevel(VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT), L::Debug);
    EXPECT_EQ(DebugMessageLevel(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT), L::Debug);
    EXPECT_EQ(DebugMessageLevel(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT), L::Info);
    EXPECT_EQ(DebugMessageLevel(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT), L::Error);
    EXPECT_EQ(DebugMessageLevel(static_cast<VkDebugUtilsMessageSeverityFlagBitsEXT>(0)), L::Info);
    EXPECT_EQ(DebugMessageLevel(static_cast<VkDebugUtilsMessageSeverityFlagBitsEXT>(0x1100)),
              L::Info);

    const std::string depth =
        "VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL x doesn't match the previous "
        "known layout VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL";
    // Both the read-only-stencil-attachment layout and the mismatch phrase must appear. The second
    // string lacks the first layout and is not matched.
    EXPECT_TRUE(IsKnownDepthLayoutMismatch(depth));
    EXPECT_FALSE(IsKnownDepthLayoutMismatch(
        "doesn't match the previous known layout VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL"));

    const auto E = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    const auto W = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
    const auto V = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    const auto P = VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    // Arguments are severity, type bits, message and the stop switch. Only error severity with the
    // validation type bit, even alongside performance, and the switch on, stops. The known depth
    // mismatch and the layer's timeline time-out text are exempt.
    EXPECT_TRUE(IsStoppingDebugMessage(E, V, "bad", true));
    EXPECT_TRUE(IsStoppingDebugMessage(E, V | P, "bad", true));
    EXPECT_FALSE(IsStoppingDebugMessage(E, V, "bad", false));
    EXPECT_FALSE(IsStoppingDebugMessage(W, V, "bad", true));
    EXPECT_FALSE(IsStoppingDebugMessage(E, P, "bad", true));
    EXPECT_FALSE(IsStoppingDebugMessage(E, V, depth, true));
    // The layer's own timeline time-out (it calls it a probable layer bug) does not stop.
    EXPECT_FALSE(IsStoppingDebugMessage(
        E, V,
        "Validation Error: [ UNASSIGNED-VkSemaphore-state-timeout ] Timeout waiting for "
        "timeline semaphore state to update. This is most likely a validation bug.",
        true));

    // Unset, empty, "false" and "off" all leave stopping on. Only "0" and "0yes" turn it off in
    // these cases.
    EXPECT_TRUE(ParseStopOnError(nullptr));
    EXPECT_TRUE(ParseStopOnError(""));
    EXPECT_TRUE(ParseStopOnError("false"));
    EXPECT_TRUE(ParseStopOnError("off"));
    EXPECT_FALSE(ParseStopOnError("0"));
    EXPECT_FALSE(ParseStopOnError("0yes"));
}

// A general-type error with no pMessageIdName returns VK_FALSE and logs "<null>" in place of the
// id name.
TEST(DebugMessages, CallbackLogsNullNamesAndStopsWithCode24) {
    VkDebugUtilsMessengerCallbackDataEXT data{};
    data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    data.pMessage = "text";
    testing::internal::CaptureStderr();
    EXPECT_EQ(DebugUtilsCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, &data, nullptr),
              VK_FALSE);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<Error>"), std::string::npos);
    EXPECT_NE(log.find(": <null>: text"), std::string::npos) << log;

    // The threadsafe death-test style re-executes the test binary for the child, so the forced
    // exit runs in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    data.pMessageIdName = "VUID-x";
    data.pMessage = "a validation error";
    // A validation-type error with null user data ends the process with code 24 and the STOP
    // message, which the regex matches against the child's stderr.
    EXPECT_EXIT(DebugUtilsCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
                                   VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data, nullptr),
                testing::ExitedWithCode(24),
                "STOP: Vulkan validation error, stopped before GPU submission: a validation error");
}

// Copies at most size−1 bytes into the value-initialised array, so the last byte stays zero and
// every name is terminated.
std::vector<vk::ExtensionProperties> Exts(std::initializer_list<const char*> names) {
    std::vector<vk::ExtensionProperties> out;
    for (const char* n : names) {
        vk::ExtensionProperties p{};
        std::strncpy(p.extensionName, n, VK_MAX_EXTENSION_NAME_SIZE - 1);
        out.push_back(p);
    }
    return out;
}

std::vector<vk::LayerProperties> Layers(std::initializer_list<const char*> names) {
    std::vector<vk::LayerProperties> out;
    for (const char* n : names) {
        vk::LayerProperties p{};
        std::strncpy(p.layerName, n, VK_MAX_EXTENSION_NAME_SIZE - 1);
        out.push_back(p);
    }
    return out;
}

// Copies into std::string so EXPECT_EQ compares text rather than pointer values.
std::vector<std::string> Strings(const std::vector<const char*>& v) {
    return {v.begin(), v.end()};
}

// Arguments are window system, debug switch, HDR switch, the result of the property query and the
// available list. Output follows the selector's candidate order, not the order of available. The
// platform surface comes first, then VK_KHR_surface, then debug utils.
TEST(InstanceCandidates, ExtensionsFilteredInCandidateOrder) {
    using T = Frontend::WindowSystemType;
    const auto available = Exts(
        {"VK_EXT_debug_utils", "VK_KHR_xcb_surface", "VK_KHR_surface", "VK_KHR_wayland_surface"});
    const auto ok = vk::Result::eSuccess;
    // Headless still takes VK_KHR_surface: the device's VK_KHR_swapchain depends on it.
    EXPECT_EQ(Strings(SelectInstanceExtensions(T::Headless, true, false, ok, available)),
              (std::vector<std::string>{"VK_KHR_surface", "VK_EXT_debug_utils"}));
    EXPECT_EQ(
        Strings(SelectInstanceExtensions(T::X11, true, false, ok, available)),
        (std::vector<std::string>{"VK_KHR_xcb_surface", "VK_KHR_surface", "VK_EXT_debug_utils"}));
    EXPECT_EQ(Strings(SelectInstanceExtensions(T::Wayland, false, false, ok, available)),
              (std::vector<std::string>{"VK_KHR_wayland_surface", "VK_KHR_surface"}));
    // HDR on with a driver lacking the colour-space extension: simply absent.
    EXPECT_EQ(Strings(SelectInstanceExtensions(T::Headless, false, true, ok, available)),
              std::vector<std::string>{"VK_KHR_surface"});
    // A failed query result gives an empty list even when the wanted names are available.
    EXPECT_TRUE(
        SelectInstanceExtensions(T::X11, true, false, vk::Result::eErrorOutOfHostMemory, available)
            .empty());
    testing::internal::CaptureStderr();
    // A successful query with an empty list is also treated as a failure: the list comes back
    // empty and the log names the result, "Success".
    EXPECT_TRUE(SelectInstanceExtensions(T::X11, true, false, ok, {}).empty());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to query extension properties: Success"), std::string::npos) << log;
}

// Requested layers missing from the available list are dropped. In the first call only the
// validation layer comes back, though both switches are on.
TEST(InstanceCandidates, LayersDropMissingOnes) {
    const auto ok = vk::Result::eSuccess;
    const auto available = Layers({"VK_LAYER_KHRONOS_validation", "VK_LAYER_MESA_overlay"});
    EXPECT_EQ(Strings(SelectInstanceLayers(true, true, ok, available)),
              std::vector<std::string>{"VK_LAYER_KHRONOS_validation"});
    EXPECT_TRUE(SelectInstanceLayers(false, false, ok, available).empty());
    testing::internal::CaptureStderr();
    // A requested validation layer that is absent gives an empty list and a "Requested layer ...
    // is not available" log line. An empty available list logs a query failure even when nothing
    // was requested.
    EXPECT_TRUE(SelectInstanceLayers(true, false, ok, Layers({"VK_LAYER_MESA_overlay"})).empty());
    EXPECT_TRUE(SelectInstanceLayers(false, false, ok, {}).empty());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Requested layer VK_LAYER_KHRONOS_validation is not available"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to query layer properties: Success"), std::string::npos) << log;
}

} // namespace
