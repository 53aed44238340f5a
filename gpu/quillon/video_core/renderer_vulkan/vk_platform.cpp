/*
 * Creates the Vulkan instance. It opens the loader library, checks the instance API version, picks
 * layers and instance extensions from those the system reports, adds VK_EXT_layer_settings with
 * its settings when a chosen layer offers it, and loads the dispatcher in two steps. The Select
 * functions receive the enumeration result and list as arguments, and the Get wrappers only
 * enumerate and forward. CreateInstance records whether debug utils was enabled;
 * CreateDebugCallback reads that flag and routes messages to DebugUtilsCallback, which logs them
 * and may end the process on validation errors. CreateSurface builds the window surface for Win32,
 * X11 and Wayland.
 */
#include "video_core/renderer_vulkan/vk_platform.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <fmt/ranges.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "video_core/renderer_vulkan/platform/sdl_window.h"
#include "video_core/renderer_vulkan/vk_dlss.h"

namespace Vulkan {

namespace {

// These are the two optional layers. The settings extension name is used both to search each
// chosen layer's extensions and to enable it on the instance.
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
constexpr const char* kCrashDiagnosticLayer = "VK_LAYER_LUNARG_crash_diagnostic";
constexpr const char* kLayerSettingsExtension = "VK_EXT_layer_settings";

bool NameEquals(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

// Vulkan name fields are fixed char arrays. strnlen keeps the view within max_len, and comparing
// the view with == compares contents, not pointers.
std::string_view FixedName(const char* name, std::size_t max_len) {
    return std::string_view{name, strnlen(name, max_len)};
}

/// Extensions a layer offers; the two-call enumeration repeats while it reports incomplete.
std::vector<vk::ExtensionProperties> GetLayerExtensions(const char* layer) {
    // Passing the layer name lists only that layer's extensions. On failure an empty list comes
    // back, so the layer then looks as if it offers no settings.
    const auto [result, props] = vk::enumerateInstanceExtensionProperties(std::string{layer});
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "Failed to query extension properties of {}: {}", layer, result);
        return {};
    }
    return props;
}

// For example, {"a", "b"} becomes "a, b", and an empty list becomes an empty string.
std::string JoinNames(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        out += names[i];
    }
    return out;
}

} // namespace

std::vector<const char*>
SelectInstanceExtensions(Frontend::WindowSystemType window_type, bool enable_debug_utils,
                         bool hdr_allowed, vk::Result enumerate_result,
                         std::span<const vk::ExtensionProperties> available) {
    // A failed or empty enumeration returns no extensions at all, not even the surface one.
    if (enumerate_result != vk::Result::eSuccess || available.empty()) {
        LOG_ERROR("Render.Vulkan", "Failed to query extension properties: {}", enumerate_result);
        return {};
    }
    std::vector<const char*> candidates;
    // A headless window adds no platform surface extension; only the generic ones below apply.
    if (window_type != Frontend::WindowSystemType::Headless) {
        switch (window_type) {
        case Frontend::WindowSystemType::Windows:
            candidates.push_back("VK_KHR_win32_surface");
            break;
        case Frontend::WindowSystemType::X11:
            // SDL makes X11 surfaces through either of these, whichever the driver offers.
            candidates.push_back("VK_KHR_xlib_surface");
            candidates.push_back("VK_KHR_xcb_surface");
            break;
        case Frontend::WindowSystemType::Wayland:
            candidates.push_back("VK_KHR_wayland_surface");
            break;
        default:
            LOG_ERROR("Render.Vulkan", "Presentation not supported on this platform");
            break;
        }
    }
    // Also headless: the device always enables VK_KHR_swapchain, which requires this one.
    candidates.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
    if (hdr_allowed) {
        candidates.push_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    }
    if (enable_debug_utils) {
        candidates.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }
    std::vector<const char*> chosen;
    // Candidates are kept in order and only if the driver reports them. Missing ones are logged at
    // Info level, so X11 works with only one of xlib and xcb.
    for (const char* name : candidates) {
        const bool present = std::any_of(available.begin(), available.end(), [&](const auto& p) {
            return FixedName(p.extensionName, VK_MAX_EXTENSION_NAME_SIZE) == name;
        });
        if (present) {
            chosen.push_back(name);
        } else {
            LOG_INFO("Render.Vulkan", "Candidate instance extension {} is not available", name);
        }
    }
    return chosen;
}

std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type,
                                               bool enable_debug_utils) {
    const auto [result, props] = vk::enumerateInstanceExtensionProperties();
    return SelectInstanceExtensions(window_type, enable_debug_utils,
                                    EmulatorSettingsImpl::IsHdrAllowed(), result, props);
}

std::vector<const char*> SelectInstanceLayers(bool enable_validation, bool enable_crash_diagnostic,
                                              vk::Result enumerate_result,
                                              std::span<const vk::LayerProperties> available) {
    if (enumerate_result != vk::Result::eSuccess || available.empty()) {
        LOG_ERROR("Render.Vulkan", "Failed to query layer properties: {}", enumerate_result);
        return {};
    }
    std::vector<const char*> candidates;
    if (enable_validation) {
        candidates.push_back(kValidationLayer);
    }
    if (enable_crash_diagnostic) {
        candidates.push_back(kCrashDiagnosticLayer);
    }
    std::vector<const char*> chosen;
    for (const char* name : candidates) {
        const bool present = std::any_of(available.begin(), available.end(), [&](const auto& p) {
            // layerName has the same fixed size as extensionName, so the same bound applies.
            return FixedName(p.layerName, VK_MAX_EXTENSION_NAME_SIZE) == name;
        });
        if (present) {
            chosen.push_back(name);
        } else {
            // A requested layer that is missing is logged as an error but does not stop instance
            // creation.
            LOG_ERROR("Render.Vulkan", "Requested layer {} is not available", name);
        }
    }
    return chosen;
}

std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic) {
    const auto [result, props] = vk::enumerateInstanceLayerProperties();
    return SelectInstanceLayers(enable_validation, enable_crash_diagnostic, result, props);
}

vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation,
                                  bool enable_crash_diagnostic) {
    LOG_INFO("Render.Vulkan", "Creating vulkan instance");

    // The loader library stays open until process exit.
    static vk::DynamicLoader dl;
    ASSERT_MSG(dl.success(), "Failed to open the Vulkan loader library");
    const auto get_instance_proc_addr =
        dl.getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
    ASSERT_MSG(get_instance_proc_addr != nullptr,
               "The Vulkan loader library lacks vkGetInstanceProcAddr");
    // This first initialization uses only the loader entry point, which makes the global functions
    // callable, vkEnumerateInstanceVersion among them.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(get_instance_proc_addr);

    u32 available_version = VK_API_VERSION_1_0;
    // A 1.0 loader has no vkEnumerateInstanceVersion, so a null pointer leaves the version at 1.0.
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceVersion != nullptr) {
        const auto [result, version] = vk::enumerateInstanceVersion();
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query Vulkan API version: {}",
                   result);
        available_version = version;
    }
    // Major is the bits from 22 up, and minor is the 10 bits from bit 12. For example, (1 << 22) |
    // (2 << 12) = 4202496 prints as 1.2.
    ASSERT_MSG(available_version >= TargetVulkanApiVersion,
               "Vulkan {}.{} is required, but only {}.{} is supported by instance!", 1, 3,
               available_version >> 22, (available_version >> 12) & 0x3ff);

    const std::vector<const char*> layers =
        GetInstanceLayers(enable_validation, enable_crash_diagnostic);
    // Debug utils is always requested, whatever the validation flags; it is enabled only if the
    // driver lists it.
    std::vector<const char*> extensions = GetInstanceExtensions(window_type, true);

    // One chosen layer that offers VK_EXT_layer_settings is enough to enable it for the whole
    // instance. Layers without it only log an error.
    bool no_layer_settings = true;
    for (const char* layer : layers) {
        const auto layer_extensions = GetLayerExtensions(layer);
        const bool offers = std::any_of(
            layer_extensions.begin(), layer_extensions.end(), [](const vk::ExtensionProperties& p) {
                return FixedName(p.extensionName, VK_MAX_EXTENSION_NAME_SIZE) ==
                       kLayerSettingsExtension;
            });
        if (offers) {
            no_layer_settings = false;
        } else {
            LOG_ERROR("Render.Vulkan", "Settings for layer {} not available.", layer);
        }
    }
#ifdef VK_EXT_layer_settings
    if (!no_layer_settings) {
        extensions.push_back(kLayerSettingsExtension);
    }
#else
    // These headers cannot describe layer settings: the layers run with their own defaults.
    static_cast<void>(no_layer_settings);
#endif

    // DLSS adds the instance extensions its features need (whatever its availability then).
    if (Dlss* const dlss = Dlss::Get()) {
        dlss->AppendInstanceExtensions(extensions);
    }

    // apiVersion is the highest version the loader reports, not the target version checked above.
    const vk::ApplicationInfo app_info{
        .pApplicationName = "Quillon",
        .applicationVersion = VK_MAKE_VERSION(1, 0, 0),
        .pEngineName = "Quillon Vulkan",
        .engineVersion = VK_MAKE_VERSION(1, 0, 0),
        .apiVersion = available_version,
    };

    LOG_INFO("Render.Vulkan", "Enabled instance extensions: {}", JoinNames(extensions));
    LOG_INFO("Render.Vulkan", "Enabled instance layers: {}", JoinNames(layers));

    vk::InstanceCreateInfo create_info{
        .pApplicationInfo = &app_info,
        .enabledLayerCount = static_cast<u32>(layers.size()),
        .ppEnabledLayerNames = layers.data(),
        .enabledExtensionCount = static_cast<u32>(extensions.size()),
        .ppEnabledExtensionNames = extensions.data(),
    };

#ifdef VK_EXT_layer_settings
    // The layer settings point at these locals through pValues, so they must live until
    // createInstanceUnique returns. The sync setting drives two entries: validate_sync and
    // submit-time validation.
    const vk::Bool32 validate_core = VK_TRUE;
    const vk::Bool32 validate_sync =
        EmulatorSettingsImpl::IsVkValidationSyncEnabled() ? VK_TRUE : VK_FALSE;
    const vk::Bool32 off = VK_FALSE;
    const vk::Bool32 on = VK_TRUE;
    // The string is static so the pointer stays valid; "." is the working directory, where the
    // crash diagnostic layer writes its output.
    static const std::string crash_diagnostic_path = ".";
    const char* crash_path = crash_diagnostic_path.c_str();
    // All twelve entries are sent whichever layers were chosen.
    const std::array<vk::LayerSettingEXT, 12> layer_settings{{
        {"VK_LAYER_KHRONOS_validation", "validate_core", vk::LayerSettingTypeEXT::eBool32, 1,
         &validate_core},
        {"VK_LAYER_KHRONOS_validation", "validate_sync", vk::LayerSettingTypeEXT::eBool32, 1,
         &validate_sync},
        {"VK_LAYER_KHRONOS_validation", "syncval_submit_time_validation",
         vk::LayerSettingTypeEXT::eBool32, 1, &validate_sync},
        {"VK_LAYER_KHRONOS_validation", "gpuav_enable", vk::LayerSettingTypeEXT::eBool32, 1, &off},
        {"VK_LAYER_KHRONOS_validation", "gpuav_descriptor_checks", vk::LayerSettingTypeEXT::eBool32,
         1, &off},
        {"VK_LAYER_KHRONOS_validation", "gpuav_buffers_validation",
         vk::LayerSettingTypeEXT::eBool32, 1, &off},
        {"VK_LAYER_KHRONOS_validation", "gpuav_indirect_draws_buffers",
         vk::LayerSettingTypeEXT::eBool32, 1, &off},
        {"VK_LAYER_KHRONOS_validation", "gpuav_indirect_dispatches_buffers",
         vk::LayerSettingTypeEXT::eBool32, 1, &off},
        {"VK_LAYER_KHRONOS_validation", "gpuav_indirect_trace_rays_buffers",
         vk::LayerSettingTypeEXT::eBool32, 1, &off},
        {"VK_LAYER_KHRONOS_validation", "gpuav_buffer_copies", vk::LayerSettingTypeEXT::eBool32, 1,
         &off},
        {"lunarg_crash_diagnostic", "output_path", vk::LayerSettingTypeEXT::eString, 1,
         &crash_path},
        {"lunarg_crash_diagnostic", "sync_after_commands", vk::LayerSettingTypeEXT::eBool32, 1,
         &on},
    }};
    const vk::LayerSettingsCreateInfoEXT layer_settings_info{
        .settingCount = static_cast<u32>(layer_settings.size()),
        .pSettings = layer_settings.data(),
    };
    // Chained only when the extension that defines it is enabled.
    if (!no_layer_settings) {
        // Chaining only happens when the extension was added above.
        create_info.pNext = &layer_settings_info;
    }
#endif

    // On failure the returned handle is reset and the assertion fires.
    auto [result, instance] = vk::createInstanceUnique(create_info);
    if (result != vk::Result::eSuccess) {
        instance.reset();
        ASSERT_MSG(false, "Failed to create instance: {}", result);
    }

    // The second initialization with the instance loads the instance-level functions, debug utils
    // included.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*instance);
    // This records whether debug utils really made it into the enabled list; CreateDebugCallback
    // checks the flag.
    SetDebugUtilsEnabled(std::any_of(extensions.begin(), extensions.end(), [](const char* name) {
        return NameEquals(name, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }));
    return std::move(instance);
}

vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance) {
    // Without the extension, a null messenger is returned instead of failing.
    if (!IsDebugUtilsEnabled()) {
        LOG_WARNING("Render.Vulkan",
                    "VK_EXT_debug_utils is unavailable; validation messages are not logged");
        return {};
    }
    // Every severity, verbose included, reaches the callback, and DebugMessageLevel then lowers
    // them for the log.
    const vk::DebugUtilsMessengerCreateInfoEXT info{
        .messageSeverity = vk::DebugUtilsMessageSeverityFlagBitsEXT::eVerbose |
                           vk::DebugUtilsMessageSeverityFlagBitsEXT::eInfo |
                           vk::DebugUtilsMessageSeverityFlagBitsEXT::eWarning |
                           vk::DebugUtilsMessageSeverityFlagBitsEXT::eError,
        .messageType = vk::DebugUtilsMessageTypeFlagBitsEXT::eGeneral |
                       vk::DebugUtilsMessageTypeFlagBitsEXT::eValidation |
                       vk::DebugUtilsMessageTypeFlagBitsEXT::ePerformance,
        .pfnUserCallback = DebugUtilsCallback,
        .pUserData = nullptr,
    };
    auto [result, messenger] = instance.createDebugUtilsMessengerEXTUnique(info);
    if (result != vk::Result::eSuccess) {
        messenger.reset();
        ASSERT_MSG(false, "Failed to create debug callback: {}", result);
    }
    return std::move(messenger);
}

// Each level drops one step: warnings are logged as Info, verbose and info as Debug, and any other
// bit as Info.
Common::Log::Level DebugMessageLevel(VkDebugUtilsMessageSeverityFlagBitsEXT severity) {
    switch (severity) {
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT:
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT:
        return Common::Log::Level::Debug;
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT:
        return Common::Log::Level::Info;
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT:
        return Common::Log::Level::Error;
    default:
        return Common::Log::Level::Info;
    }
}

// All three substrings must appear, meaning a layout mismatch between these two read-only depth
// layouts. Such a message is logged but never stops the process.
bool IsKnownDepthLayoutMismatch(std::string_view message) {
    return message.find("doesn't match the previous known layout") != std::string_view::npos &&
           message.find("VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL") !=
               std::string_view::npos &&
           message.find("VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL") !=
               std::string_view::npos;
}

// The validation layer's own time-out while it follows a timeline semaphore that the host
// signals from another thread; the layer names it a probable bug of its own, and the wait
// it reports on has completed correctly.
bool IsLayerTimelineTimeout(std::string_view message) {
    return message.find("UNASSIGNED-VkSemaphore-state-timeout") != std::string_view::npos;
}

bool IsStoppingDebugMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                            VkDebugUtilsMessageTypeFlagsEXT type, std::string_view message,
                            bool stop_on_error) {
    // All four conditions must hold to stop: error severity, stopping enabled, the validation type
    // bit, and neither of the two excluded messages. General and performance errors never stop the
    // process.
    return severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT && stop_on_error &&
           (type & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT) != 0 &&
           !IsKnownDepthLayoutMismatch(message) && !IsLayerTimelineTimeout(message);
}

bool ParseStopOnError(const char* value) {
    // If the variable is unset, stopping is on. A value starting with '0' turns it off, so "0"
    // gives false and "1" gives true.
    return value == nullptr || value[0] != '0';
}

VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT type,
    const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void* /*user_data*/) {
    // The static reads the environment only once, on the first message.
    static const bool stop_on_error = ParseStopOnError(std::getenv("VT_VK_STOP_ON_ERROR"));

    // A null callback data or a null field is replaced by "<null>" for logging.
    const char* id_name =
        callback_data && callback_data->pMessageIdName ? callback_data->pMessageIdName : "<null>";
    const char* message =
        callback_data && callback_data->pMessage ? callback_data->pMessage : nullptr;
    const Common::Log::Level level = DebugMessageLevel(severity);
    VT_LOG("Render.Vulkan", level, "{}: {}", id_name, message ? message : "<null>");

    // A null message is checked as an empty string, so neither exclusion can match it.
    if (IsStoppingDebugMessage(severity, type, message ? message : "", stop_on_error)) {
        std::fprintf(stderr, "STOP: Vulkan validation error, stopped before GPU submission: %s\n",
                     message ? message : "<null>");
        // fflush(nullptr) flushes every output stream. _exit then ends with status 24 and skips
        // atexit handlers and static destructors.
        std::fflush(nullptr);
        _exit(24);
    }
    // Returning VK_FALSE leaves the Vulkan call that triggered the message unaborted.
    return VK_FALSE;
}

vk::SurfaceKHR CreateSurface(vk::Instance instance, SDL_Window* window) {
    const Frontend::WindowSystemInfo info = Platform::QueryWindowSystemInfo(window);
    switch (info.type) {
    case Frontend::WindowSystemType::Windows:
    case Frontend::WindowSystemType::X11:
    case Frontend::WindowSystemType::Wayland: {
        std::string error;
        const VkSurfaceKHR surface =
            Platform::CreateSurface(window, static_cast<VkInstance>(instance), error);
        if (surface == VK_NULL_HANDLE) {
            // Indexed by the enum's numeric value, so the array order follows the WindowSystemType
            // order.
            static constexpr std::array kNames{"Headless", "Win32", "X11", "Wayland"};
            LOG_CRITICAL("Render.Vulkan", "Failed to initialize {} surface: {}",
                         kNames[static_cast<u8>(info.type)], error);
            UNREACHABLE();
        }
        return vk::SurfaceKHR{surface};
    }
    // Any other type, headless included, is logged as critical and does not return.
    default:
        LOG_CRITICAL("Render.Vulkan", "Presentation not supported on this platform");
        UNREACHABLE();
    }
}

} // namespace Vulkan
