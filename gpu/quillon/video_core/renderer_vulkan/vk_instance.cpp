/*
 * Builds the Vulkan context the renderer runs on: an instance, an optional debug messenger, one
 * chosen physical device, a logical device with its queues, and a memory allocator. The windowed
 * constructors reduce their arguments to a window-system description and call Construct, which
 * runs a fixed sequence: enumerate devices, pick one, list its extensions, build the format table,
 * cache properties and driver details, CreateDevice, then the memory, image-format and tooling
 * queries. Later steps read members that earlier steps fill, such as available_extensions,
 * properties, flags and the allocator, so that order has to stay. Memory usage and budget can be
 * queried at any time afterwards, and the destructor tears down in reverse order or, while the
 * device is pinned, leaves everything to process exit.
 */
#include "video_core/renderer_vulkan/vk_instance.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/platform/sdl_window.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

namespace {
// Builds a view over a fixed-size char array from a Vulkan structure, stopping at the first NUL or
// at max_len, whichever comes first; an array filled to its end with no terminator still yields at
// most max_len characters, e.g. a 256-byte name with no NUL gives a 256-character view.
std::string_view FixedString(const char* text, std::size_t max_len) {
    return std::string_view{text, strnlen(text, max_len)};
}

/// Appends structures to a pNext chain.
struct ChainBuilder {
    // Address of the pNext slot the next structure is written into; it starts at the head
    // structure's pNext and moves to each added structure's own pNext.
    void** tail;
    template <typename T>
    void Add(T& s) {
        *tail = &s;
        tail = &s.pNext;
    }
};

// Splits a packed Vulkan API version: the major number sits from bit 22 upwards and the minor
// number in the ten bits from bit 12, so 1.3.0, packed as 4206592, gives major 1 and minor 3.
u32 VersionMajor(u32 version) {
    return version >> 22;
}
u32 VersionMinor(u32 version) {
    return (version >> 12) & 0x3ff;
}
} // namespace

// The window-bound constructors differ only in how they obtain the window-system description
// handed to Construct.
Instance::Instance(const Frontend::WindowSDL& window, s32 physical_device_index,
                   bool enable_validation, bool enable_crash_diagnostic) {
    Construct(window.GetWindowInfo(), physical_device_index, enable_validation,
              enable_crash_diagnostic);
}

Instance::Instance(SDL_Window* window, s32 physical_device_index, bool enable_validation,
                   bool enable_crash_diagnostic) {
    // Asks the platform layer for the window-system info of a raw SDL window.
    Construct(Platform::QueryWindowSystemInfo(window), physical_device_index, enable_validation,
              enable_crash_diagnostic);
}

Instance::Instance(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
                   bool enable_validation, bool enable_crash_diagnostic) {
    Construct(window_info, physical_device_index, enable_validation, enable_crash_diagnostic);
}

Instance::Instance(s32 physical_device_index, bool enable_validation) {
    // A default-constructed WindowSystemInfo is passed, and crash diagnostics are always off on
    // this path.
    Construct(Frontend::WindowSystemInfo{}, physical_device_index, enable_validation, false);
}

// Creates only a headless instance and lists its physical devices; no device is chosen or created,
// so nothing beyond the device list is filled in.
Instance::Instance(bool enable_validation, bool enable_crash_diagnostic) {
    instance = CreateInstance(Frontend::WindowSystemType::Headless, enable_validation,
                              enable_crash_diagnostic);
    EnumeratePhysicalDevices();
}

Instance::~Instance() {
    // While a background pipeline build still holds the device, destroying it here would pull it
    // out from under that work; each owning handle instead gives up its object without destroying
    // it, so the allocator, messenger, device and instance live on until the process ends.
    if (device_pinned.load(std::memory_order_acquire)) {
        LOG_INFO("Render.Vulkan",
                 "Vulkan device left to the process exit: a background pipeline build still runs");
        (void)allocator.release();
        (void)debug_callback.release();
        (void)device.release();
        (void)instance.release();
        return;
    }
    // Every buffer and image made from the allocator is gone by now; the allocator goes before
    // the device, the messenger and device before the instance.
    allocator.reset();
    debug_callback.reset();
    device.reset();
    instance.reset();
}

void Instance::Construct(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
                         bool enable_validation, bool enable_crash_diagnostic) {
    instance = CreateInstance(window_info.type, enable_validation, enable_crash_diagnostic);
    EnumeratePhysicalDevices();
    // The messenger exists only with validation on, and it is made before device selection so the
    // later queries and device creation are already covered by it.
    if (enable_validation) {
        debug_callback = CreateDebugCallback(*instance);
    }
    // Every step below indexes physical_devices, so an empty list stops construction here.
    ASSERT_MSG(!physical_devices.empty(), "No physical devices found");
    LOG_INFO("Render.Vulkan", "Found {} physical devices", physical_devices.size());

    ChoosePhysicalDevice(physical_device_index);
    // The extension list must be filled before CollectFormatProperties and CreateDevice, which
    // both search it; if the query fails the list stays empty and CreateDevice later returns
    // false.
    GetSupportedExtensions();
    CollectFormatProperties();
    // properties and memory_properties are cached only here, after the format table is built;
    // CollectDeviceParameters, the version check and CreateDevice all read these cached copies.
    properties = physical_device.getProperties();
    memory_properties = physical_device.getMemoryProperties();
    CollectDeviceParameters();
    // Compares the whole packed value, so e.g. a device reporting 1.2.x fails and the message
    // shows its 1.2.
    ASSERT_MSG(properties.apiVersion >= TargetVulkanApiVersion,
               "Vulkan {}.{} is required, but only {}.{} is supported by device!", 1, 3,
               VersionMajor(properties.apiVersion), VersionMinor(properties.apiVersion));

    // Nothing of the GPU side can run without a device: stop here rather than later on a null
    // device.
    const bool created = CreateDevice();
    ASSERT_MSG(created, "Could not create the Vulkan device on {} (see the log above)",
               FixedString(properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE));

    // These need state that CreateDevice sets: the memory query reads flags and may fall back to
    // the allocator, and the tooling query runs after the default dispatcher was loaded with the
    // device.
    CollectPhysicalMemoryInfo();
    CollectImageFormatInfo();
    CollectToolingInfo();
}

void Instance::EnumeratePhysicalDevices() {
    auto [result, devices] = instance->enumeratePhysicalDevices();
    // Any result other than success stops construction instead of continuing with a partial list.
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to enumerate physical devices: {}", result);
    physical_devices = std::move(devices);
}

void Instance::ChoosePhysicalDevice(s32 physical_device_index) {
    // A negative index means automatic choice: each device is recorded with its API version,
    // device type and largest device-local heap, and the first entry of the ranked list wins.
    if (physical_device_index < 0) {
        std::vector<PhysicalDeviceRank> records;
        for (u64 i = 0; i < physical_devices.size(); ++i) {
            const auto props = physical_devices[i].getProperties2().properties;
            records.push_back(PhysicalDeviceRank{
                .index = i,
                .api_version = props.apiVersion,
                .device_type = props.deviceType,
                .largest_device_local_heap =
                    LargestDeviceLocalHeap(physical_devices[i].getMemoryProperties()),
            });
        }
        // records has one entry per device and Construct asserted the device list is non-empty, so
        // the ranking has an entry to take.
        physical_device = physical_devices[RankPhysicalDevices(records).front().index];
        return;
    }
    // A non-negative index picks that entry directly and must lie inside the list; e.g. index 2
    // with two devices stops here.
    ASSERT_MSG(static_cast<u64>(physical_device_index) < physical_devices.size(),
               "Invalid physical device index {} provided when only {} devices exist",
               physical_device_index, physical_devices.size());
    physical_device = physical_devices[physical_device_index];
}

void Instance::GetSupportedExtensions() {
    const auto [result, props] = physical_device.enumerateDeviceExtensionProperties();
    // On failure the list stays empty instead of stopping construction; later lookups then simply
    // find nothing.
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "Could not query supported extensions: {}", result);
        return;
    }
    available_extensions.reserve(props.size());
    for (const auto& p : props) {
        available_extensions.emplace_back(FixedString(p.extensionName, VK_MAX_EXTENSION_NAME_SIZE));
    }
}

void Instance::CollectFormatProperties() {
    // properties is not cached yet at this point, so the API version is read straight from the
    // device.
    const u32 api_version = physical_device.getProperties().apiVersion;
    // The 64-bit format feature flags come either with core 1.3 or with the format-feature-flags-2
    // extension; otherwise only the 32-bit query is available.
    const bool has_properties3 =
        api_version >= VK_API_VERSION_1_3 ||
        std::find(available_extensions.begin(), available_extensions.end(),
                  VK_KHR_FORMAT_FEATURE_FLAGS_2_EXTENSION_NAME) != available_extensions.end();
    // The lambda maps one format to its FormatProperties3, the form the table is built from.
    format_table = FormatTable::Build([&](vk::Format format) {
        vk::FormatProperties3 props3{};
        vk::FormatProperties2 props2{};
        if (has_properties3) {
            // FormatProperties3 is chained only when supported, so the driver never receives a
            // structure it does not know.
            props2.pNext = &props3;
        }
        physical_device.getFormatProperties2(format, &props2);
        if (!has_properties3) {
            // The 32-bit feature bits are the low bits of the 64-bit set.
            const auto& p = props2.formatProperties;
            // e.g. a 32-bit mask of 0x1 becomes the 64-bit mask 0x1 with all upper bits clear.
            props3.linearTilingFeatures =
                vk::FormatFeatureFlags2{static_cast<VkFormatFeatureFlags>(p.linearTilingFeatures)};
            props3.optimalTilingFeatures =
                vk::FormatFeatureFlags2{static_cast<VkFormatFeatureFlags>(p.optimalTilingFeatures)};
            props3.bufferFeatures =
                vk::FormatFeatureFlags2{static_cast<VkFormatFeatureFlags>(p.bufferFeatures)};
        }
        // Ensures the returned copy carries no chain pointer, since props2 dies with the lambda.
        props3.pNext = nullptr;
        return props3;
    });
}

std::string Instance::GetDriverVersionName() const {
    // Formats the packed driverVersion together with driver_id, which CollectDeviceParameters sets
    // before its first call here.
    return Vulkan::GetDriverVersionName(driver_id, properties.driverVersion);
}

void Instance::CollectDeviceParameters() {
    const auto chain =
        physical_device
            .getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceDriverProperties>();
    // Only the driver structure is taken from this query; the device name, type and version come
    // from the cached properties.
    const auto& driver = chain.get<vk::PhysicalDeviceDriverProperties>();
    // Must be set before GetDriverVersionName runs a few lines below.
    driver_id = static_cast<u32>(driver.driverID);
    vendor_name = std::string{FixedString(driver.driverName, VK_MAX_DRIVER_NAME_SIZE)};

    const std::string model{FixedString(properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE)};
    const std::string driver_text = fmt::format("{} {}", vendor_name, GetDriverVersionName());
    const u32 api = properties.apiVersion;
    // Unlike VersionMajor and VersionMinor this also prints the patch number from the low 12 bits,
    // e.g. 1.3.280 prints as 1.3.280.
    const std::string version =
        fmt::format("{}.{}.{}", api >> 22, (api >> 12) & 0x3ff, api & 0xfff);
    std::string extensions;
    // Joins the names with commas; an empty list logs an empty string.
    for (std::size_t i = 0; i < available_extensions.size(); ++i) {
        if (i != 0) {
            extensions += ", ";
        }
        extensions += available_extensions[i];
    }
    LOG_INFO("Render.Vulkan", "GPU_Vendor: {}", vendor_name);
    LOG_INFO("Render.Vulkan", "GPU_Model: {}", model);
    LOG_INFO("Render.Vulkan", "GPU_Integrated: {}",
             properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu ? "Yes" : "No");
    LOG_INFO("Render.Vulkan", "GPU_Vulkan_Driver: {}", driver_text);
    LOG_INFO("Render.Vulkan", "GPU_Vulkan_Version: {}", version);
    LOG_INFO("Render.Vulkan", "GPU_Vulkan_Extensions: {}", extensions);
}

bool Instance::CreateDevice() {
    // Exact-name linear search over the device's extension list, used to gate the feature query
    // and, for the derivatives extension, matched by literal name.
    const auto listed = [&](const char* name) {
        return std::find(available_extensions.begin(), available_extensions.end(), name) !=
               available_extensions.end();
    };

    // Step 1: what the device offers. A structure is chained only when its extension is listed,
    // so the query never carries a structure the driver does not know.
    vk::PhysicalDeviceFeatures2 q_features2{};
    vk::PhysicalDeviceVulkan11Features q_vk11{};
    vk::PhysicalDeviceVulkan12Features q_vk12{};
    vk::PhysicalDeviceVulkan13Features q_vk13{};
    vk::PhysicalDeviceRobustness2FeaturesEXT q_robustness2{};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT q_ds3{};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT q_list_restart{};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT q_atomic_float2{};
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR q_workgroup{};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT q_view_2d_of_3d{};
    vk::PhysicalDeviceShaderClockFeaturesKHR q_shader_clock{};
    // The KHR structure has the same type value and layout as the NV one these headers know.
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesNV q_derivatives{};
    vk::PhysicalDeviceCustomBorderColorFeaturesEXT q_border{};
    vk::PhysicalDeviceDepthClipControlFeaturesEXT q_clip_control{};
    vk::PhysicalDeviceDepthClipEnableFeaturesEXT q_clip_enable{};
    vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT q_vertex_input{};
    vk::PhysicalDeviceFragmentShaderBarycentricFeaturesKHR q_barycentric{};
    vk::PhysicalDeviceProvokingVertexFeaturesEXT q_provoking{};
    vk::PhysicalDeviceVertexAttributeDivisorFeaturesEXT q_divisor{};
    vk::PhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT q_feedback_layout{};
    vk::PhysicalDeviceImageViewMinLodFeaturesEXT q_min_lod{};

    // The core 1.1 to 1.3 structures are always chained; Construct already asserted the device
    // reports at least the target version.
    ChainBuilder q{&q_features2.pNext};
    q.Add(q_vk11);
    q.Add(q_vk12);
    q.Add(q_vk13);
    if (listed(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME))
        q.Add(q_robustness2);
    if (listed(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME))
        q.Add(q_ds3);
    if (listed(VK_EXT_PRIMITIVE_TOPOLOGY_LIST_RESTART_EXTENSION_NAME))
        q.Add(q_list_restart);
    if (listed(VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME))
        q.Add(q_atomic_float2);
    if (listed(VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME))
        q.Add(q_workgroup);
    if (listed(VK_EXT_IMAGE_2D_VIEW_OF_3D_EXTENSION_NAME))
        q.Add(q_view_2d_of_3d);
    if (listed(VK_KHR_SHADER_CLOCK_EXTENSION_NAME))
        q.Add(q_shader_clock);
    if (listed("VK_KHR_compute_shader_derivatives"))
        q.Add(q_derivatives);
    if (listed(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME))
        q.Add(q_border);
    if (listed(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME))
        q.Add(q_clip_control);
    if (listed(VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME))
        q.Add(q_clip_enable);
    if (listed(VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME))
        q.Add(q_vertex_input);
    if (listed(VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME))
        q.Add(q_barycentric);
    if (listed(VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME))
        q.Add(q_provoking);
    if (listed(VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME))
        q.Add(q_divisor);
    if (listed(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME))
        q.Add(q_feedback_layout);
    if (listed(VK_EXT_IMAGE_VIEW_MIN_LOD_EXTENSION_NAME))
        q.Add(q_min_lod);
    // Any structure left out of the chain keeps its zero-initialised fields, so its features read
    // as unsupported in every later step.
    physical_device.getFeatures2(&q_features2);
    // core_features keeps the full queried core set; the enabled subset is built from it in step
    // 8.
    core_features = q_features2.features;

    vk::PhysicalDeviceProperties2 props2{};
    ChainBuilder p{&props2.pNext};
    // These property structures are members, so their results persist; their pNext links point
    // into each other and into the local props2, which is why they are cleared right after the
    // query.
    p.Add(vulkan11_properties);
    p.Add(vulkan12_properties);
    p.Add(vulkan13_properties);
    if (listed(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME))
        p.Add(push_descriptor_properties);
    physical_device.getProperties2(&props2);
    vulkan11_properties.pNext = nullptr;
    vulkan12_properties.pNext = nullptr;
    vulkan13_properties.pNext = nullptr;
    push_descriptor_properties.pNext = nullptr;
    LOG_INFO("Render.Vulkan", "Physical device subgroup size {}", vulkan11_properties.subgroupSize);

    // Step 2.
    if (available_extensions.empty()) {
        LOG_CRITICAL("Render.Vulkan", "No extensions supported by device.");
        return false;
    }

    // Steps 3 to 5: required and optional extensions.
    ExtensionFeatureSupport support{};
    // Each flag is the queried feature bit, which is false whenever its extension was not listed
    // and its structure never chained.
    support.custom_border_colors = q_border.customBorderColors;
    support.depth_clip_control = q_clip_control.depthClipControl;
    support.depth_clip_enable = q_clip_enable.depthClipEnable;
    support.vertex_input_dynamic_state = q_vertex_input.vertexInputDynamicState;
    support.fragment_shader_barycentric = q_barycentric.fragmentShaderBarycentric;
    support.provoking_vertex_last = q_provoking.provokingVertexLast;
    support.attachment_feedback_loop_layout = q_feedback_layout.attachmentFeedbackLoopLayout;
    support.image_view_min_lod = q_min_lod.minLod;
    // For derivatives only the listing counts, not a feature bit.
    support.compute_shader_derivatives = listed("VK_KHR_compute_shader_derivatives");
    // maintenance5, maintenance8, the feedback-loop dynamic state and the VALVE dot product have
    // no structures in these headers: their features read as absent.
    const DeviceExtensionSelection selection = SelectDeviceExtensions(DeviceExtensionInput{
        .available = available_extensions,
        .vendor_id = properties.vendorID,
        .vertex_input_dynamic_env = std::getenv("VT_VERTEX_INPUT_DYNAMIC"),
        .features = support,
    });
    // A non-null name is a required extension the selection could not find, and it stops
    // construction.
    if (selection.missing_required != nullptr) {
        ASSERT_MSG(false, "Required Vulkan extension unavailable: {}", selection.missing_required);
    }
    // The robustness2 and divisor structures were chained only if their extensions are listed, so
    // a device without them fails these checks; step 8 relies on that when it enables these bits
    // without looking at the query.
    ASSERT_MSG(q_robustness2.robustBufferAccess2,
               "Required Vulkan feature unavailable: robustBufferAccess2");
    ASSERT_MSG(q_robustness2.robustImageAccess2,
               "Required Vulkan feature unavailable: robustImageAccess2");
    ASSERT_MSG(q_robustness2.nullDescriptor, "Required Vulkan feature unavailable: nullDescriptor");
    ASSERT_MSG(q_divisor.vertexAttributeInstanceRateDivisor,
               "Required Vulkan feature unavailable: vertexAttributeInstanceRateDivisor");
    // From here flags decide which feature structures are kept, which are chained into device
    // creation, and how the later memory queries behave.
    flags = selection.flags;

    if (flags.has_ext_extended_dynamic_state3) {
        // The copy keeps the queried feature bits; pNext is cleared because the copied link points
        // at the next local query structure, which is gone once this method returns.
        dynamic_state3_features = q_ds3;
        dynamic_state3_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- extendedDynamicState3ColorWriteMask: {}",
                 dynamic_state3_features.extendedDynamicState3ColorWriteMask);
    }
    if (flags.has_ext_primitive_topology_list_restart) {
        list_restart_features = q_list_restart;
        list_restart_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- primitiveTopologyListRestart: {}",
                 list_restart_features.primitiveTopologyListRestart);
        LOG_INFO("Render.Vulkan", "- primitiveTopologyPatchListRestart: {}",
                 list_restart_features.primitiveTopologyPatchListRestart);
    }
    if (flags.has_ext_shader_atomic_float2) {
        atomic_float2_features = q_atomic_float2;
        atomic_float2_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- shaderBufferFloat32AtomicMinMax: {}",
                 atomic_float2_features.shaderBufferFloat32AtomicMinMax);
        LOG_INFO("Render.Vulkan", "- shaderImageFloat32AtomicMinMax: {}",
                 atomic_float2_features.shaderImageFloat32AtomicMinMax);
    }
    if (flags.has_khr_workgroup_memory_explicit_layout) {
        workgroup_layout_features = q_workgroup;
        workgroup_layout_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- workgroupMemoryExplicitLayout: {}",
                 workgroup_layout_features.workgroupMemoryExplicitLayout);
        LOG_INFO("Render.Vulkan", "- workgroupMemoryExplicitLayoutScalarBlockLayout: {}",
                 workgroup_layout_features.workgroupMemoryExplicitLayoutScalarBlockLayout);
        LOG_INFO("Render.Vulkan", "- workgroupMemoryExplicitLayout16BitAccess: {}",
                 workgroup_layout_features.workgroupMemoryExplicitLayout16BitAccess);
    }
    if (flags.has_ext_image_2d_view_of_3d) {
        view_2d_of_3d_features = q_view_2d_of_3d;
        view_2d_of_3d_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- image2DViewOf3D: {}", view_2d_of_3d_features.image2DViewOf3D);
        LOG_INFO("Render.Vulkan", "- sampler2DViewOf3D: {}",
                 view_2d_of_3d_features.sampler2DViewOf3D);
    }
    if (flags.has_khr_compute_shader_derivatives) {
        compute_derivatives_features = q_derivatives;
        compute_derivatives_features.pNext = nullptr;
    }
    if (flags.has_khr_shader_clock) {
        shader_clock_features = q_shader_clock;
        shader_clock_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- shaderSubgroupClock: {}",
                 shader_clock_features.shaderSubgroupClock);
    }

    // Step 6: the last family with graphics support.
    const auto families = physical_device.getQueueFamilyProperties();
    if (families.empty()) {
        LOG_CRITICAL("Render.Vulkan", "Physical device reported no queues.");
        return false;
    }
    // Besides the family index, the result tells how many queues to create and whether a second
    // one exists; an empty result means no usable family.
    const auto family = ChooseQueueFamily(families);
    if (!family) {
        LOG_CRITICAL("Render.Vulkan", "Unable to find graphics and/or present queues.");
        return false;
    }
    queue_family_index = family->family;
    second_queue_available = family->second_queue_available;
    // When two queues are made, both get the same top priority.
    static constexpr std::array<f32, 2> queue_priorities{1.0f, 1.0f};
    const vk::DeviceQueueCreateInfo queue_info{
        .queueFamilyIndex = queue_family_index,
        .queueCount = family->queue_count,
        .pQueuePriorities = queue_priorities.data(),
    };

    // Step 7.
    vulkan12_features = q_vk12;
    vulkan12_features.pNext = nullptr;
    vulkan13_features = q_vk13;
    vulkan13_features.pNext = nullptr;
    // A copy, so the DLSS additions leave the selection result untouched.
    std::vector<const char*> enabled = selection.enabled;
    // DLSS asks for the device extensions of its features (never on other vendors' GPUs).
    Dlss* const dlss = Dlss::Get();
    if (dlss != nullptr) {
        std::vector<const char*> dlss_extensions;
        dlss->AppendDeviceExtensions(static_cast<VkInstance>(*instance),
                                     static_cast<VkPhysicalDevice>(physical_device),
                                     dlss_extensions);
        // The DLSS names are merged into the list passed to device creation.
        MergeExtensionNames(enabled, dlss_extensions);
    }

    // Step 8: what is enabled. Every feature is taken as the driver reported it.
    const auto& c = core_features;
    // Only the listed core features are enabled, each exactly as queried; every other core feature
    // stays off.
    enabled_core_features = vk::PhysicalDeviceFeatures{
        .robustBufferAccess = c.robustBufferAccess,
        .imageCubeArray = c.imageCubeArray,
        .independentBlend = c.independentBlend,
        .geometryShader = c.geometryShader,
        .tessellationShader = c.tessellationShader,
        .sampleRateShading = c.sampleRateShading,
        .dualSrcBlend = c.dualSrcBlend,
        .logicOp = c.logicOp,
        .multiDrawIndirect = c.multiDrawIndirect,
        .depthClamp = c.depthClamp,
        .depthBiasClamp = c.depthBiasClamp,
        .fillModeNonSolid = c.fillModeNonSolid,
        .depthBounds = c.depthBounds,
        .wideLines = c.wideLines,
        .multiViewport = c.multiViewport,
        .samplerAnisotropy = c.samplerAnisotropy,
        .vertexPipelineStoresAndAtomics = c.vertexPipelineStoresAndAtomics,
        .fragmentStoresAndAtomics = c.fragmentStoresAndAtomics,
        .shaderImageGatherExtended = c.shaderImageGatherExtended,
        .shaderStorageImageExtendedFormats = c.shaderStorageImageExtendedFormats,
        .shaderStorageImageMultisample = c.shaderStorageImageMultisample,
        .shaderStorageImageWriteWithoutFormat = c.shaderStorageImageWriteWithoutFormat,
        .shaderClipDistance = c.shaderClipDistance,
        .shaderFloat64 = c.shaderFloat64,
        .shaderInt64 = c.shaderInt64,
        .shaderInt16 = c.shaderInt16,
        .sparseBinding = c.sparseBinding,
        .sparseResidencyBuffer = c.sparseResidencyBuffer,
    };
    // The core features travel in Features2 at the head of the chain, which is why
    // pEnabledFeatures below is null; Vulkan does not allow both at once.
    vk::PhysicalDeviceFeatures2 e_features2{.features = enabled_core_features};
    vk::PhysicalDeviceVulkan11Features e_vk11{
        .storageBuffer16BitAccess = q_vk11.storageBuffer16BitAccess,
        .shaderDrawParameters = q_vk11.shaderDrawParameters,
    };
    vk::PhysicalDeviceVulkan12Features e_vk12{
        .samplerMirrorClampToEdge = q_vk12.samplerMirrorClampToEdge,
        .drawIndirectCount = q_vk12.drawIndirectCount,
        .storageBuffer8BitAccess = q_vk12.storageBuffer8BitAccess,
        .shaderBufferInt64Atomics = q_vk12.shaderBufferInt64Atomics,
        .shaderSharedInt64Atomics = q_vk12.shaderSharedInt64Atomics,
        .shaderFloat16 = q_vk12.shaderFloat16,
        .shaderInt8 = q_vk12.shaderInt8,
        .scalarBlockLayout = q_vk12.scalarBlockLayout,
        .uniformBufferStandardLayout = q_vk12.uniformBufferStandardLayout,
        .separateDepthStencilLayouts = q_vk12.separateDepthStencilLayouts,
        .hostQueryReset = q_vk12.hostQueryReset,
        .timelineSemaphore = q_vk12.timelineSemaphore,
        .bufferDeviceAddress = q_vk12.bufferDeviceAddress,
        .shaderOutputLayer = q_vk12.shaderOutputLayer,
    };
    vk::PhysicalDeviceVulkan13Features e_vk13{
        .robustImageAccess = q_vk13.robustImageAccess,
        .shaderDemoteToHelperInvocation = q_vk13.shaderDemoteToHelperInvocation,
        .subgroupSizeControl = q_vk13.subgroupSizeControl,
        .synchronization2 = q_vk13.synchronization2,
        .dynamicRendering = q_vk13.dynamicRendering,
        .shaderIntegerDotProduct = q_vk13.shaderIntegerDotProduct,
        .maintenance4 = q_vk13.maintenance4,
    };
    vk::PhysicalDeviceCustomBorderColorFeaturesEXT e_border{
        .customBorderColors = q_border.customBorderColors,
        .customBorderColorWithoutFormat = q_border.customBorderColorWithoutFormat,
    };
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT e_ds3{
        .extendedDynamicState3ColorWriteMask = q_ds3.extendedDynamicState3ColorWriteMask,
    };
    vk::PhysicalDeviceDepthClipControlFeaturesEXT e_clip_control{
        .depthClipControl = q_clip_control.depthClipControl,
    };
    vk::PhysicalDeviceDepthClipEnableFeaturesEXT e_clip_enable{
        .depthClipEnable = q_clip_enable.depthClipEnable,
    };
    // Forced on: the asserts after extension selection already showed the device supports all
    // three.
    vk::PhysicalDeviceRobustness2FeaturesEXT e_robustness2{
        .robustBufferAccess2 = VK_TRUE,
        .robustImageAccess2 = VK_TRUE,
        .nullDescriptor = VK_TRUE,
    };
    vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT e_vertex_input{
        .vertexInputDynamicState = q_vertex_input.vertexInputDynamicState,
    };
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT e_list_restart{
        .primitiveTopologyListRestart = q_list_restart.primitiveTopologyListRestart,
        .primitiveTopologyPatchListRestart = q_list_restart.primitiveTopologyPatchListRestart,
    };
    vk::PhysicalDeviceFragmentShaderBarycentricFeaturesKHR e_barycentric{
        .fragmentShaderBarycentric = q_barycentric.fragmentShaderBarycentric,
    };
    // Fields set to VK_FALSE in these structures are never requested, even when the device offers
    // them.
    vk::PhysicalDeviceProvokingVertexFeaturesEXT e_provoking{
        .provokingVertexLast = q_provoking.provokingVertexLast,
        .transformFeedbackPreservesProvokingVertex = VK_FALSE,
    };
    vk::PhysicalDeviceVertexAttributeDivisorFeaturesEXT e_divisor{
        .vertexAttributeInstanceRateDivisor = VK_TRUE,
        .vertexAttributeInstanceRateZeroDivisor = VK_FALSE,
    };
    vk::PhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT e_feedback_layout{
        .attachmentFeedbackLoopLayout = q_feedback_layout.attachmentFeedbackLoopLayout,
    };
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT e_atomic_float2{
        .shaderBufferFloat32AtomicMinMax = q_atomic_float2.shaderBufferFloat32AtomicMinMax,
        .shaderImageFloat32AtomicMinMax = q_atomic_float2.shaderImageFloat32AtomicMinMax,
    };
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR e_workgroup{
        .workgroupMemoryExplicitLayout = q_workgroup.workgroupMemoryExplicitLayout,
        .workgroupMemoryExplicitLayoutScalarBlockLayout =
            q_workgroup.workgroupMemoryExplicitLayoutScalarBlockLayout,
        .workgroupMemoryExplicitLayout8BitAccess = VK_FALSE,
        .workgroupMemoryExplicitLayout16BitAccess =
            q_workgroup.workgroupMemoryExplicitLayout16BitAccess,
    };
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT e_view_2d_of_3d{
        .image2DViewOf3D = q_view_2d_of_3d.image2DViewOf3D,
        .sampler2DViewOf3D = q_view_2d_of_3d.sampler2DViewOf3D,
    };
    vk::PhysicalDeviceImageViewMinLodFeaturesEXT e_min_lod{
        .minLod = q_min_lod.minLod,
    };
    vk::PhysicalDeviceShaderClockFeaturesKHR e_shader_clock{
        .shaderSubgroupClock = q_shader_clock.shaderSubgroupClock,
        .shaderDeviceClock = VK_FALSE,
    };
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesNV e_derivatives{
        .computeDerivativeGroupQuads = q_derivatives.computeDerivativeGroupQuads,
        .computeDerivativeGroupLinear = q_derivatives.computeDerivativeGroupLinear,
    };

    // robustness2 and the divisor structure are chained unconditionally alongside the core ones;
    // every other structure only when its extension was selected, so no structure is passed for an
    // extension that is not enabled.
    ChainBuilder e{&e_features2.pNext};
    e.Add(e_vk11);
    e.Add(e_vk12);
    e.Add(e_vk13);
    if (flags.has_ext_custom_border_color)
        e.Add(e_border);
    if (flags.has_ext_extended_dynamic_state3)
        e.Add(e_ds3);
    if (flags.has_ext_depth_clip_control)
        e.Add(e_clip_control);
    if (flags.has_ext_depth_clip_enable)
        e.Add(e_clip_enable);
    e.Add(e_robustness2);
    if (flags.has_ext_vertex_input_dynamic_state)
        e.Add(e_vertex_input);
    if (flags.has_ext_primitive_topology_list_restart)
        e.Add(e_list_restart);
    if (flags.has_khr_fragment_shader_barycentric)
        e.Add(e_barycentric);
    if (flags.has_ext_provoking_vertex)
        e.Add(e_provoking);
    e.Add(e_divisor);
    if (flags.has_ext_attachment_feedback_loop)
        e.Add(e_feedback_layout);
    if (flags.has_ext_shader_atomic_float2)
        e.Add(e_atomic_float2);
    if (flags.has_khr_workgroup_memory_explicit_layout)
        e.Add(e_workgroup);
    if (flags.has_ext_image_2d_view_of_3d)
        e.Add(e_view_2d_of_3d);
    if (flags.has_ext_image_view_min_lod)
        e.Add(e_min_lod);
    if (flags.has_khr_shader_clock)
        e.Add(e_shader_clock);
    if (flags.has_khr_compute_shader_derivatives)
        e.Add(e_derivatives);

    // One queue-create entry: every queue comes from the single chosen family.
    const vk::DeviceCreateInfo device_info{
        .pNext = &e_features2,
        .queueCreateInfoCount = 1,
        .pQueueCreateInfos = &queue_info,
        .enabledExtensionCount = static_cast<u32>(enabled.size()),
        .ppEnabledExtensionNames = enabled.data(),
        .pEnabledFeatures = nullptr,
    };

    // Step 9.
    auto [result, new_device] = physical_device.createDeviceUnique(device_info);
    // On failure the returned handle is cleared and false returned; Construct treats that as
    // fatal.
    if (result != vk::Result::eSuccess) {
        LOG_CRITICAL("Render.Vulkan", "Failed to create device: {}", result);
        new_device.reset();
        return false;
    }
    device = std::move(new_device);
    // Loads device-level entry points into the default dispatcher; later device calls that go
    // through it depend on this.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*device);
    // Recorded only after success, so enabled_extensions names exactly what the device was created
    // with.
    enabled_extensions.assign(enabled.begin(), enabled.end());
    // DLSS initialisation needs the live device, so it runs after creation.
    if (dlss != nullptr) {
        dlss->Initialize(static_cast<VkInstance>(*instance),
                         static_cast<VkPhysicalDevice>(physical_device),
                         static_cast<VkDevice>(*device));
    }

    graphics_queue = device->getQueue(queue_family_index, 0);
    // Graphics and present share queue 0 of the family; queue 1 is fetched only when the family
    // offered a second queue.
    present_queue = device->getQueue(queue_family_index, 0);
    if (second_queue_available) {
        second_queue = device->getQueue(queue_family_index, 1);
    }
    // The allocator comes last because it takes the device handle and the stored 1.2 features.
    CreateAllocator();
    return true;
}

void Instance::CreateAllocator() {
    // Limits and memory properties come from the cached copies; buffer device address is turned on
    // in the allocator exactly when that 1.2 feature was enabled on the device.
    allocator = std::make_unique<Allocator>(Allocator::Config{
        .physical_device = physical_device,
        .device = *device,
        .memory_properties = memory_properties,
        .non_coherent_atom_size = properties.limits.nonCoherentAtomSize,
        .buffer_image_granularity = properties.limits.bufferImageGranularity,
        .buffer_device_address = static_cast<bool>(vulkan12_features.bufferDeviceAddress),
        .memory_budget_ext = flags.has_ext_memory_budget,
        .preferred_block_size = 0,
    });
}

void Instance::CollectPhysicalMemoryInfo() {
    // With the memory-budget extension the heaps are read together with current budget figures;
    // without it the cached memory properties are used and no budget is passed.
    if (flags.has_ext_memory_budget) {
        const auto chain =
            physical_device.getMemoryProperties2<vk::PhysicalDeviceMemoryProperties2,
                                                 vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
        const auto info = ComputePhysicalMemoryInfo(
            chain.get<vk::PhysicalDeviceMemoryProperties2>().memoryProperties, IsIntegrated(),
            &chain.get<vk::PhysicalDeviceMemoryBudgetPropertiesEXT>());
        // counted_heaps lists the heap indices that the usage and budget queries sum over.
        counted_heaps = info.counted_heaps;
        usable_memory = info.usable_memory;
    } else {
        const auto info = ComputePhysicalMemoryInfo(memory_properties, IsIntegrated(), nullptr);
        counted_heaps = info.counted_heaps;
        usable_memory = info.usable_memory;
    }
}

// Queries the driver afresh on each call and adds up the reported usage of the counted heaps, e.g.
// heaps 0 and 2 using 3 GiB and 512 MiB give 3.5 GiB in bytes.
u64 Instance::GetDeviceMemoryUsage() const {
    u64 sum = 0;
    if (flags.has_ext_memory_budget) {
        const auto chain =
            physical_device.getMemoryProperties2<vk::PhysicalDeviceMemoryProperties2,
                                                 vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
        const auto& budget = chain.get<vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
        for (const u64 heap : counted_heaps) {
            sum += budget.heapUsage[heap];
        }
        return sum;
    }
    // Without the extension the driver has no figure: count what this process took.
    for (const u64 heap : counted_heaps) {
        // This path reads the allocator, so it needs a created device.
        sum += allocator->GetHeapBudget(static_cast<u32>(heap)).usage;
    }
    return sum;
}

// Same summation as GetDeviceMemoryUsage, but over the per-heap budget the driver currently
// reports, or the allocator's per-heap budget without the extension.
u64 Instance::GetDeviceMemoryBudgetNow() const {
    u64 sum = 0;
    if (flags.has_ext_memory_budget) {
        const auto chain =
            physical_device.getMemoryProperties2<vk::PhysicalDeviceMemoryProperties2,
                                                 vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
        const auto& budget = chain.get<vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
        for (const u64 heap : counted_heaps) {
            sum += budget.heapBudget[heap];
        }
        return sum;
    }
    for (const u64 heap : counted_heaps) {
        sum += allocator->GetHeapBudget(static_cast<u32>(heap)).budget;
    }
    return sum;
}

void Instance::CollectImageFormatInfo() {
    // Probes one block-compressed format with the block-texel-view flags; only a success result
    // counts as support, and every other result, not just format-not-supported, as none.
    const vk::PhysicalDeviceImageFormatInfo2 probe{
        .format = vk::Format::eBc1RgbaUnormBlock,
        .type = vk::ImageType::e2D,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eSampled,
        // A block-texel-view-compatible image must also be mutable-format; asking without it
        // is invalid usage that a validation layer reports.
        .flags = vk::ImageCreateFlagBits::eBlockTexelViewCompatible |
                 vk::ImageCreateFlagBits::eMutableFormat,
    };
    vk::ImageFormatProperties2 out{};
    const vk::Result result = physical_device.getImageFormatProperties2(&probe, &out);
    block_texel_view_support = result == vk::Result::eSuccess;
    LOG_INFO("Render.Vulkan", "Block Texel View support: {}",
             block_texel_view_support ? "Yes" : "No");
    // Runs after the table was filled in CollectFormatProperties.
    format_table.ReportUnsupportedGuestFormats();
}

void Instance::CollectToolingInfo() const {
    // Tool reporting is skipped for the two driver ids tested here.
    if (driver_id == 1 || driver_id == 5) {
        return;
    }
    // The tool-properties entry point is present only if the loader supplied it; a null pointer
    // means the call is unavailable and it is skipped.
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceToolProperties == nullptr) {
        return;
    }
    const auto [result, tools] = physical_device.getToolProperties();
    // Failure only logs; this query never stops construction.
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "Could not get Vulkan tool properties: {}", result);
        return;
    }
    for (const auto& tool : tools) {
        LOG_INFO("Render.Vulkan", "Attached debugging tool: {}",
                 FixedString(tool.name, VK_MAX_EXTENSION_NAME_SIZE));
    }
}

} // namespace Vulkan
