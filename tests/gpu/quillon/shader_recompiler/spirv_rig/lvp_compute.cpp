/*
 * Runs assembled SPIR-V compute shaders on one Vulkan device shared by the whole process and
 * copies the results back into host vectors. Get creates the instance and device once through
 * Impl::Init and returns the same pointer on every call, or null if init failed, with the reason
 * kept for InitError. Run and RunWithImages both go through RunImpl. Under a mutex, it builds the
 * buffers, images, views, samplers, layouts and pipeline for one dispatch in a local holder,
 * records upload, dispatch and readback into one command buffer, waits on a fence and copies
 * written data back. The validation callback appends to a shared error string, which RunImpl
 * clears at the start and checks at the end.
 */
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/lvp_compute.h"

#include <cstring>
#include <mutex>
#include <utility>

#include <vulkan/vulkan.h>

namespace Kv8Test {

namespace {
// This is a function-local static, so the text outlives a failed LvpCompute that Get deletes; Init
// writes it on failure and InitError returns it.
std::string& InitErrorText() {
    static std::string text;
    return text;
}

// Requires a callable named `fail` in scope and an enclosing function returning bool. Any result
// other than VK_SUCCESS records the expression text with the numeric VkResult and returns false.
// Handles created before that point stay with their owner (Impl or Resources), whose destructor
// releases them.
#define VK_TRY(expr)                                                                               \
    do {                                                                                           \
        const VkResult vk_try_result = (expr);                                                     \
        if (vk_try_result != VK_SUCCESS) {                                                         \
            fail(std::string{#expr} + " failed: " + std::to_string(vk_try_result));                \
            return false;                                                                          \
        }                                                                                          \
    } while (0)
} // namespace

// Owns the instance, messenger and device for the process lifetime. Its destructor releases them
// in reverse order of creation.
struct LvpCompute::Impl {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    /// Errors the validation layer reported since the last check.
    std::string validation_errors;
    // Guards validation_errors, which OnMessage writes and TakeValidationErrors reads and clears.
    std::mutex validation_mutex;
    // True only when the validation layer was listed at init; only then are the layer and the
    // debug-utils extension enabled.
    bool validation = false;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    u32 queue_family = 0;
    VkPhysicalDeviceMemoryProperties memory_properties{};
    std::string device_name;
    // Serializes RunImpl, so runs never share the queue or mix their validation errors.
    std::mutex mutex;

    // Returns false at the first failing step, with InitErrorText holding the reason; handles
    // created before the failure are released when Get deletes the object.
    bool Init() {
        const auto fail = [](const std::string& message) { InitErrorText() = message; };
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.pApplicationName = "kv8-spirv-rig";
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        instance_info.pApplicationInfo = &app;
        // The validation layer checks every module and command; its errors fail the run.
        const char* layer = "VK_LAYER_KHRONOS_validation";
        const char* debug_ext = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
        u32 layer_count = 0;
        // The usual two-call pattern: the first call gets the count, the second fills a vector of
        // that size.
        vkEnumerateInstanceLayerProperties(&layer_count, nullptr);
        std::vector<VkLayerProperties> layers(layer_count);
        vkEnumerateInstanceLayerProperties(&layer_count, layers.data());
        for (const VkLayerProperties& props : layers) {
            if (std::strcmp(props.layerName, layer) == 0) {
                validation = true;
            }
        }
        if (validation) {
            instance_info.enabledLayerCount = 1;
            instance_info.ppEnabledLayerNames = &layer;
            instance_info.enabledExtensionCount = 1;
            instance_info.ppEnabledExtensionNames = &debug_ext;
        }
        VK_TRY(vkCreateInstance(&instance_info, nullptr, &instance));
        if (validation) {
            VkDebugUtilsMessengerCreateInfoEXT messenger_info{
                VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
            // Only error severity is routed to OnMessage, so warnings and info messages never fail
            // a run.
            messenger_info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
            messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                         VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
            messenger_info.pfnUserCallback = &Impl::OnMessage;
            // OnMessage receives this Impl through pUserData; the destructor destroys the
            // messenger before the instance, while the Impl is still alive.
            messenger_info.pUserData = this;
            // The messenger function is an extension entry point, so it is loaded through the
            // instance. If it is absent, init still succeeds but no messages are ever collected.
            const auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
            if (create != nullptr) {
                VK_TRY(create(instance, &messenger_info, nullptr, &messenger));
            }
        }

        u32 count = 0;
        VK_TRY(vkEnumeratePhysicalDevices(instance, &count, nullptr));
        std::vector<VkPhysicalDevice> devices(count);
        VK_TRY(vkEnumeratePhysicalDevices(instance, &count, devices.data()));
        // Devices reporting less than API 1.3 are skipped. The first eligible device is taken, and
        // any later CPU-type device replaces it. With a GPU listed before a CPU device, the CPU
        // device is chosen; with several CPU devices, the last one wins.
        for (VkPhysicalDevice candidate : devices) {
            VkPhysicalDeviceProperties props{};
            vkGetPhysicalDeviceProperties(candidate, &props);
            if (props.apiVersion < VK_API_VERSION_1_3) {
                continue;
            }
            if (physical == VK_NULL_HANDLE || props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
                physical = candidate;
                device_name = props.deviceName;
            }
        }
        if (physical == VK_NULL_HANDLE) {
            fail("no Vulkan 1.3 device");
            return false;
        }
        // Memory properties are cached here because HostMemoryType and FindMemoryType read them on
        // every run.
        vkGetPhysicalDeviceMemoryProperties(physical, &memory_properties);

        // `count` is reused as the in/out count for the queue families. The first family with the
        // compute bit is taken, even if it also supports graphics.
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
        std::vector<VkQueueFamilyProperties> families(count);
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
        bool found = false;
        for (u32 i = 0; i < count; ++i) {
            if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
                queue_family = i;
                found = true;
                break;
            }
        }
        if (!found) {
            fail("no compute queue");
            return false;
        }

        // Enable every feature the device has, with the extensions the emitted shaders use.
        VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
        VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
        VkPhysicalDeviceVulkan11Features f11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
        VkPhysicalDeviceShaderAtomicFloatFeaturesEXT atomic_float{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_FEATURES_EXT};
        VkPhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_2_FEATURES_EXT};
        VkPhysicalDeviceShaderClockFeaturesKHR clock{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_CLOCK_FEATURES_KHR};
        // The base chain is features2, then 1.1, 1.2 and 1.3. Optional extension structs are
        // appended after f13 by `add`.
        VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        features.pNext = &f11;
        f11.pNext = &f12;
        f12.pNext = &f13;
        u32 ext_count = 0;
        vkEnumerateDeviceExtensionProperties(physical, nullptr, &ext_count, nullptr);
        std::vector<VkExtensionProperties> available(ext_count);
        vkEnumerateDeviceExtensionProperties(physical, nullptr, &ext_count, available.data());
        const auto has_extension = [&](const char* name) {
            for (const VkExtensionProperties& props : available) {
                if (std::strcmp(props.extensionName, name) == 0) {
                    return true;
                }
            }
            return false;
        };
        std::vector<const char*> extensions;
        // Points at the pNext slot to fill next. Each added struct moves it to its own pNext, so
        // the chain order follows the order of the `add` calls.
        void** chain_end = &f13.pNext;
        // An extension the device lacks is skipped entirely, and its feature struct stays zeroed
        // and out of the chain. A null feature_struct enables the extension without touching the
        // chain.
        const auto add = [&](const char* name, void* feature_struct, void** next) {
            if (!has_extension(name)) {
                return;
            }
            extensions.push_back(name);
            if (feature_struct != nullptr) {
                *chain_end = feature_struct;
                chain_end = next;
            }
        };
        add(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME, &atomic_float, &atomic_float.pNext);
        add(VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME, &atomic_float2, &atomic_float2.pNext);
        add(VK_KHR_SHADER_CLOCK_EXTENSION_NAME, &clock, &clock.pNext);
        // This extension has no feature struct, so it is only enabled by name.
        add(VK_EXT_SHADER_STENCIL_EXPORT_EXTENSION_NAME, nullptr, nullptr);
        // The query runs after the chain is built, so every linked struct reports what the device
        // supports. The same chain is then passed to vkCreateDevice, which enables exactly those
        // features.
        vkGetPhysicalDeviceFeatures2(physical, &features);
        // Robust access as the host renderer asks for it.
        features.features.robustBufferAccess = VK_TRUE;
        // These are read after the query. They stay false when the extension is missing, because
        // the struct keeps its zero initialization outside the chain.
        has_buffer_float_minmax = atomic_float2.shaderBufferFloat32AtomicMinMax;
        has_shader_clock = clock.shaderSubgroupClock;

        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queue_info.queueFamilyIndex = queue_family;
        queue_info.queueCount = 1;
        queue_info.pQueuePriorities = &priority;
        VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        // Features go through pNext as a features2 chain, so pEnabledFeatures is left null.
        device_info.pNext = &features;
        device_info.queueCreateInfoCount = 1;
        device_info.pQueueCreateInfos = &queue_info;
        device_info.enabledExtensionCount = static_cast<u32>(extensions.size());
        device_info.ppEnabledExtensionNames = extensions.data();
        VK_TRY(vkCreateDevice(physical, &device_info, nullptr, &device));
        vkGetDeviceQueue(device, queue_family, 0, &queue);
        return true;
    }

    // Appends each message plus a newline to validation_errors. Returning VK_FALSE lets the call
    // that triggered the message go on normally.
    static VKAPI_ATTR VkBool32 VKAPI_CALL
    OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
              const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
        auto* self = static_cast<Impl*>(user);
        std::lock_guard lock{self->validation_mutex};
        self->validation_errors += data->pMessage;
        self->validation_errors += '\n';
        return VK_FALSE;
    }

    /// Takes the errors reported since the last call.
    std::string TakeValidationErrors() {
        std::lock_guard lock{validation_mutex};
        // Returns the collected text and leaves the string empty, so each call reports only what
        // arrived since the previous one.
        return std::exchange(validation_errors, {});
    }

    bool has_buffer_float_minmax = false;
    bool has_shader_clock = false;

    // The device goes first, then the messenger, then the instance, because both child objects
    // must be destroyed before the instance that created them.
    ~Impl() {
        if (device) {
            vkDestroyDevice(device, nullptr);
        }
        if (messenger) {
            const auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
            if (destroy != nullptr) {
                destroy(instance, messenger, nullptr);
            }
        }
        if (instance) {
            vkDestroyInstance(instance, nullptr);
        }
    }

    // Returns the first memory type allowed by type_bits that is both host-visible and
    // host-coherent, or ~0u if none is. For type_bits 0b0110, only types 1 and 2 are checked.
    // Coherence lets the mapped memcpy calls in RunImpl work without explicit flushes.
    u32 HostMemoryType(u32 type_bits) const {
        const VkMemoryPropertyFlags wanted =
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        for (u32 i = 0; i < memory_properties.memoryTypeCount; ++i) {
            if ((type_bits & (1u << i)) &&
                (memory_properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
                return i;
            }
        }
        return ~0u;
    }
};

LvpCompute::LvpCompute() : impl{std::make_unique<Impl>()} {}
LvpCompute::~LvpCompute() = default;

// The lambda runs once, under C++ static-initialization rules. On failure it deletes the object,
// and every later call returns null without retrying init.
LvpCompute* LvpCompute::Get() {
    static LvpCompute* const instance = [] {
        auto* rig = new LvpCompute();
        if (!rig->impl->Init()) {
            delete rig;
            return static_cast<LvpCompute*>(nullptr);
        }
        return rig;
    }();
    return instance;
}

const std::string& LvpCompute::InitError() {
    return InitErrorText();
}

const std::string& LvpCompute::DeviceName() const {
    return impl->device_name;
}

// Buffer-only path. `prepare`, if set, runs after device addresses exist and before the data is
// uploaded.
bool LvpCompute::Run(std::span<const u32> spirv, std::vector<std::vector<u32>>& buffers,
                     u32 groups_x, std::span<const u8> push, std::string* error,
                     const PrepareFn& prepare) {
    std::vector<Image> no_images;
    return RunImpl(spirv, buffers, no_images, {}, groups_x, push, error, prepare);
}

// Image path without a prepare callback; sampler i is bound after all images.
bool LvpCompute::RunWithImages(std::span<const u32> spirv, std::vector<std::vector<u32>>& buffers,
                               std::vector<Image>& images, const std::vector<Sampler>& samplers,
                               u32 groups_x, std::span<const u8> push, std::string* error) {
    return RunImpl(spirv, buffers, images, samplers, groups_x, push, error, {});
}

// Data flows in place: each buffers vector is uploaded before the dispatch and overwritten with
// the device contents afterwards. The data of each image that owns a storage binding is likewise
// overwritten. Returns false with *error set, when error is non-null, on any Vulkan failure or any
// validation message.
bool LvpCompute::RunImpl(std::span<const u32> spirv, std::vector<std::vector<u32>>& buffers,
                         std::vector<Image>& images, const std::vector<Sampler>& samplers,
                         u32 groups_x, std::span<const u8> push, std::string* error,
                         const PrepareFn& prepare) {
    std::lock_guard lock{impl->mutex};
    (void)impl->TakeValidationErrors();
    const auto fail = [error](const std::string& message) {
        if (error) {
            *error = message;
        }
    };
    VkDevice device = impl->device;

    // Holds every handle this run creates. Its destructor runs on every return, including VK_TRY
    // failures, and destroys views, images, pipeline objects and buffers before freeing the memory
    // bound to them.
    struct Resources {
        VkDevice device;
        std::vector<VkBuffer> buffers;
        std::vector<VkDeviceMemory> memories;
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
        VkShaderModule module = VK_NULL_HANDLE;
        VkPipeline pipeline = VK_NULL_HANDLE;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        VkCommandPool command_pool = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        std::vector<VkImage> images;
        std::vector<VkImageView> views;
        std::vector<VkSampler> samplers;
        std::vector<VkBuffer> staging;
        ~Resources() {
            for (VkSampler sampler : samplers)
                vkDestroySampler(device, sampler, nullptr);
            for (VkImageView view : views)
                vkDestroyImageView(device, view, nullptr);
            for (VkImage image : images)
                vkDestroyImage(device, image, nullptr);
            for (VkBuffer b : staging)
                vkDestroyBuffer(device, b, nullptr);
            if (fence)
                vkDestroyFence(device, fence, nullptr);
            if (command_pool)
                vkDestroyCommandPool(device, command_pool, nullptr);
            if (pool)
                vkDestroyDescriptorPool(device, pool, nullptr);
            if (pipeline)
                vkDestroyPipeline(device, pipeline, nullptr);
            if (module)
                vkDestroyShaderModule(device, module, nullptr);
            if (pipeline_layout)
                vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
            if (set_layout)
                vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
            for (VkBuffer b : buffers)
                vkDestroyBuffer(device, b, nullptr);
            for (VkDeviceMemory m : memories)
                vkFreeMemory(device, m, nullptr);
        }
    } res{device};

    const u32 num_buffers = static_cast<u32>(buffers.size());
    std::vector<u64> addresses;
    std::vector<void*> mappings;
    for (auto& data : buffers) {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        // Size is 4 bytes per word with a 16-byte floor, so an empty vector still gets a nonzero
        // buffer. For example, 3 words give 16 bytes and 10 words give 40.
        info.size = std::max<size_t>(data.size() * 4, 16);
        info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
        VkBuffer buffer{};
        VK_TRY(vkCreateBuffer(device, &info, nullptr, &buffer));
        res.buffers.push_back(buffer);
        VkMemoryRequirements req{};
        vkGetBufferMemoryRequirements(device, buffer, &req);
        VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
        // This flag is needed for vkGetBufferDeviceAddress on the buffer bound to this memory.
        flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        alloc.pNext = &flags;
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = impl->HostMemoryType(req.memoryTypeBits);
        VkDeviceMemory memory{};
        VK_TRY(vkAllocateMemory(device, &alloc, nullptr, &memory));
        res.memories.push_back(memory);
        VK_TRY(vkBindBufferMemory(device, buffer, memory, 0));
        VkBufferDeviceAddressInfo address_info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
        address_info.buffer = buffer;
        addresses.push_back(vkGetBufferDeviceAddress(device, &address_info));
        void* mapped = nullptr;
        VK_TRY(vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped));
        // The whole buffer is zeroed first, so bytes past the vector's data, such as the last 4
        // bytes of a 3-word buffer, read as 0.
        std::memset(mapped, 0, info.size);
        mappings.push_back(mapped);
    }
    // Device addresses are known here, before the upload, so the callback can write them into the
    // vectors and have them uploaded. It must not grow a vector, because the mapped buffer was
    // already sized from the old length.
    if (prepare) {
        prepare(addresses, buffers);
    }
    for (u32 i = 0; i < num_buffers; ++i) {
        if (!buffers[i].empty()) { // an empty vector's data may be null, which memcpy must not get
            std::memcpy(mappings[i], buffers[i].data(), buffers[i].size() * 4);
        }
        // The mapping is dropped before submission; readback maps the memory again after the
        // fence.
        vkUnmapMemory(device, res.memories[i]);
    }

    // Images: device memory filled from a host-visible staging buffer; storage images come back
    // through the same buffer. Their memories follow the buffers' in `res.memories`.
    std::vector<VkDeviceMemory> staging_memories;
    const u32 num_images = static_cast<u32>(images.size());
    // The image each binding views, and whether any binding of it is written.
    const auto owner = [&](u32 k) { return images[k].same_as >= 0 ? u32(images[k].same_as) : k; };
    std::vector<bool> written(num_images, false);
    for (u32 k = 0; k < num_images; ++k) {
        // A storage binding on an alias marks its owner as written. The owner then gets storage
        // usage, the GENERAL layout and a readback.
        if (images[k].storage) {
            written[owner(k)] = true;
        }
    }
    // Mip extents halve per level with a floor of 1. An 8x3 image has level 1 at 4x1 and level 2
    // at 2x1.
    const auto level_region = [&](const Image& image, u32 level, VkDeviceSize offset) {
        VkBufferImageCopy region{};
        region.bufferOffset = offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, image.layers};
        region.imageExtent = {std::max(image.width >> level, 1u),
                              std::max(image.height >> level, 1u), 1};
        return region;
    };
    // Staging data packs the levels tightly, each with all its layers. For a 4x4 image with 2
    // layers, 4-byte texels and 2 levels, level 0 starts at 0 with 128 bytes and level 1 starts at
    // 128 with 32 bytes. image.data must follow this packing.
    const auto level_regions = [&](const Image& image) {
        std::vector<VkBufferImageCopy> regions;
        VkDeviceSize offset = 0;
        for (u32 m = 0; m < image.levels; ++m) {
            regions.push_back(level_region(image, m, offset));
            offset += VkDeviceSize{regions.back().imageExtent.width} *
                      regions.back().imageExtent.height * image.layers * image.texel_bytes;
        }
        return regions;
    };
    for (u32 k = 0; k < num_images; ++k) {
        const Image& image = images[k];
        // An alias pushes null placeholders, so res.images, res.staging and staging_memories stay
        // indexed by image index.
        if (image.same_as >= 0) {
            // Only views of the earlier image, made below.
            res.images.push_back(VK_NULL_HANDLE);
            res.staging.push_back(VK_NULL_HANDLE);
            staging_memories.push_back(VK_NULL_HANDLE);
            continue;
        }
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = image.format;
        info.extent = {image.width, image.height, 1};
        info.mipLevels = image.levels;
        info.arrayLayers = image.layers;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Storage usage is added only for images that a storage binding writes.
        info.usage =
            VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
            VK_IMAGE_USAGE_SAMPLED_BIT |
            (written[k] ? VkImageUsageFlags{VK_IMAGE_USAGE_STORAGE_BIT} : VkImageUsageFlags{0});
        VkImage handle{};
        VK_TRY(vkCreateImage(device, &info, nullptr, &handle));
        res.images.push_back(handle);
        VkMemoryRequirements req{};
        vkGetImageMemoryRequirements(device, handle, &req);
        VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        alloc.allocationSize = req.size;
        // Flags 0 accept any type, so this takes the first type the image allows, host-visible or
        // not.
        alloc.memoryTypeIndex = FindMemoryType(req.memoryTypeBits, 0);
        VkDeviceMemory memory{};
        VK_TRY(vkAllocateMemory(device, &alloc, nullptr, &memory));
        res.memories.push_back(memory);
        VK_TRY(vkBindImageMemory(device, handle, memory, 0));

        VkBufferCreateInfo staging_info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        // Sized by image.data with a 16-byte floor. The copy regions assume data holds every
        // level, as packed by level_regions.
        staging_info.size = std::max<size_t>(image.data.size(), 16);
        staging_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VkBuffer staging{};
        VK_TRY(vkCreateBuffer(device, &staging_info, nullptr, &staging));
        res.staging.push_back(staging);
        vkGetBufferMemoryRequirements(device, staging, &req);
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = impl->HostMemoryType(req.memoryTypeBits);
        VK_TRY(vkAllocateMemory(device, &alloc, nullptr, &memory));
        res.memories.push_back(memory);
        staging_memories.push_back(memory);
        VK_TRY(vkBindBufferMemory(device, staging, memory, 0));
        void* mapped = nullptr;
        VK_TRY(vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped));
        std::memcpy(mapped, image.data.data(), image.data.size());
        vkUnmapMemory(device, memory);
    }
    // The views of every binding: one per level where it is bound per level; a storage view
    // shows one level, a sampled one all.
    std::vector<u32> first_view(num_images, 0);
    for (u32 k = 0; k < num_images; ++k) {
        const Image& base = images[owner(k)];
        first_view[k] = static_cast<u32>(res.views.size());
        // A per-level binding gets one view per mip level of its owner, each covering one level.
        // Any other binding gets one view starting at level 0, covering all levels when sampled
        // and only level 0 when storage. A per-level 3-level image yields views at levels 0, 1 and
        // 2.
        const u32 n = images[k].per_level ? base.levels : 1;
        for (u32 m = 0; m < n; ++m) {
            VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
            view_info.image = res.images[owner(k)];
            view_info.viewType = base.view_type;
            view_info.format = base.format;
            view_info.subresourceRange = {
                VK_IMAGE_ASPECT_COLOR_BIT, m,
                images[k].per_level || images[k].storage ? 1 : base.levels, 0, base.layers};
            VkImageView view{};
            VK_TRY(vkCreateImageView(device, &view_info, nullptr, &view));
            res.views.push_back(view);
        }
    }
    for (const Sampler& sampler : samplers) {
        VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        info.magFilter = info.minFilter = sampler.filter;
        // With nearest mip selection and maxLod 0, sampling stays on the base level of whichever
        // view is bound.
        info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        info.addressModeU = info.addressModeV = info.addressModeW = sampler.address_mode;
        info.maxLod = 0.0f;
        VkSampler handle{};
        VK_TRY(vkCreateSampler(device, &info, nullptr, &handle));
        res.samplers.push_back(handle);
    }
    const u32 num_samplers = static_cast<u32>(samplers.size());

    // Binding numbers follow each other; an image bound per level takes one number per level.
    const u32 num_bindings = num_buffers + num_images + num_samplers;
    std::vector<VkDescriptorSetLayoutBinding> bindings(num_bindings);
    const auto image_type = [&](u32 i) {
        return images[i].storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                 : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    };
    const auto descriptors = [&](u32 k) {
        return images[k].per_level ? images[owner(k)].levels : 1u;
    };
    // Numbers advance by each binding's descriptor count. With 2 buffers, one per-level image of 3
    // levels and one sampler, the buffers take 0 and 1, the image takes 2 with 3 descriptors, and
    // the sampler takes 5.
    u32 binding_number = 0;
    u32 image_descriptors = 0;
    for (u32 i = 0; i < num_bindings; ++i) {
        const VkDescriptorType type = i < num_buffers ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                      : i < num_buffers + num_images ? image_type(i - num_buffers)
                                                                     : VK_DESCRIPTOR_TYPE_SAMPLER;
        const bool is_image = i >= num_buffers && i < num_buffers + num_images;
        const u32 count = is_image ? descriptors(i - num_buffers) : 1u;
        image_descriptors += is_image ? count : 0;
        bindings[i] = {binding_number, type, count, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        binding_number += count;
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = num_bindings;
    set_info.pBindings = bindings.data();
    VK_TRY(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &res.set_layout));

    // The range is always 128 bytes, matching the 32-word push block that ComputeKernel declares.
    VkPushConstantRange push_range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 128};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &res.set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push_range;
    VK_TRY(vkCreatePipelineLayout(device, &layout_info, nullptr, &res.pipeline_layout));

    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize is in bytes, and the span counts 4-byte words.
    module_info.codeSize = spirv.size() * 4;
    module_info.pCode = spirv.data();
    VK_TRY(vkCreateShaderModule(device, &module_info, nullptr, &res.module));

    VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = res.module;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = res.pipeline_layout;
    VK_TRY(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                    &res.pipeline));

    // Each count has a floor of 1, because a pool size must be nonzero. Both image kinds take
    // image_descriptors, so either mix of sampled and storage bindings fits.
    const VkDescriptorPoolSize pool_sizes[]{
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, std::max(num_buffers, 1u)},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, std::max(image_descriptors, 1u)},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, std::max(image_descriptors, 1u)},
        {VK_DESCRIPTOR_TYPE_SAMPLER, std::max(num_samplers, 1u)},
    };
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 4;
    pool_info.pPoolSizes = pool_sizes;
    VK_TRY(vkCreateDescriptorPool(device, &pool_info, nullptr, &res.pool));
    VkDescriptorSetAllocateInfo set_alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    set_alloc.descriptorPool = res.pool;
    set_alloc.descriptorSetCount = 1;
    set_alloc.pSetLayouts = &res.set_layout;
    VkDescriptorSet set{};
    VK_TRY(vkAllocateDescriptorSets(device, &set_alloc, &set));
    std::vector<VkDescriptorBufferInfo> buffer_infos(num_buffers);
    // Views come first, indexed by first_view, and sampler entries follow all views. Every vector
    // is sized before the loop, so the pointers stored in `writes` stay valid until the update.
    std::vector<VkDescriptorImageInfo> image_infos(res.views.size() + num_samplers);
    std::vector<VkWriteDescriptorSet> writes(num_bindings);
    for (u32 i = 0; i < num_bindings; ++i) {
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = set;
        writes[i].dstBinding = bindings[i].binding;
        writes[i].descriptorCount = bindings[i].descriptorCount;
        writes[i].descriptorType = bindings[i].descriptorType;
        if (i < num_buffers) {
            buffer_infos[i] = {res.buffers[i], 0, VK_WHOLE_SIZE};
            writes[i].pBufferInfo = &buffer_infos[i];
        } else if (i < num_buffers + num_images) {
            const u32 k = i - num_buffers;
            for (u32 m = 0; m < bindings[i].descriptorCount; ++m) {
                // The layout follows the owner's written flag, which matches the layout the upload
                // transition leaves the image in.
                image_infos[first_view[k] + m] = {VK_NULL_HANDLE, res.views[first_view[k] + m],
                                                  written[owner(k)]
                                                      ? VK_IMAGE_LAYOUT_GENERAL
                                                      : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
            }
            // Points at the binding's first view entry; descriptorCount consecutive entries follow
            // it.
            writes[i].pImageInfo = &image_infos[first_view[k]];
        } else {
            const u32 k = i - num_buffers - num_images;
            const size_t at = res.views.size() + k;
            // A sampler descriptor takes only the sampler; the view and layout fields are not read
            // for this type.
            image_infos[at] = {res.samplers[k], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
            writes[i].pImageInfo = &image_infos[at];
        }
    }
    vkUpdateDescriptorSets(device, num_bindings, writes.data(), 0, nullptr);

    VkCommandPoolCreateInfo cmd_pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    cmd_pool_info.queueFamilyIndex = impl->queue_family;
    VK_TRY(vkCreateCommandPool(device, &cmd_pool_info, nullptr, &res.command_pool));
    VkCommandBufferAllocateInfo cmd_alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cmd_alloc.commandPool = res.command_pool;
    cmd_alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cmd_alloc.commandBufferCount = 1;
    VkCommandBuffer cmd{};
    VK_TRY(vkAllocateCommandBuffers(device, &cmd_alloc, &cmd));
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK_TRY(vkBeginCommandBuffer(cmd, &begin));
    // Records one barrier covering every mip level and the given layers of one image, with no
    // queue-family transfer.
    const auto transition = [&](VkImage image, u32 layers, VkImageLayout from, VkImageLayout to,
                                VkAccessFlags src_access, VkAccessFlags dst_access,
                                VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.srcAccessMask = src_access;
        b.dstAccessMask = dst_access;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, layers};
        vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
    };
    for (u32 i = 0; i < num_images; ++i) {
        if (images[i].same_as >= 0) {
            continue;
        }
        // UNDEFINED as the old layout lets the image's prior contents be dropped, which is
        // harmless because the copy below overwrites every level.
        transition(res.images[i], images[i].layers, VK_IMAGE_LAYOUT_UNDEFINED,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        const std::vector<VkBufferImageCopy> regions = level_regions(images[i]);
        vkCmdCopyBufferToImage(cmd, res.staging[i], res.images[i],
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               static_cast<u32>(regions.size()), regions.data());
        // Written images go to GENERAL for storage access, and the rest go to
        // SHADER_READ_ONLY_OPTIMAL for sampling.
        transition(res.images[i], images[i].layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   written[i] ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    }
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, res.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, res.pipeline_layout, 0, 1, &set, 0,
                            nullptr);
    // The push data is always 128 bytes: shorter input is zero-padded and longer input is cut at
    // 128.
    u8 push_data[128]{};
    if (!push.empty()) {
        std::memcpy(push_data, push.data(), std::min<size_t>(push.size(), sizeof(push_data)));
    }
    vkCmdPushConstants(cmd, res.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 128, push_data);
    vkCmdDispatch(cmd, groups_x, 1, 1);
    // Only owners of written images are copied back; aliases share the owner's memory and are
    // skipped.
    for (u32 i = 0; i < num_images; ++i) {
        if (images[i].same_as >= 0 || !written[i]) {
            continue;
        }
        transition(res.images[i], images[i].layers, VK_IMAGE_LAYOUT_GENERAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_WRITE_BIT,
                   VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT);
        const std::vector<VkBufferImageCopy> regions = level_regions(images[i]);
        vkCmdCopyImageToBuffer(cmd, res.images[i], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               res.staging[i], static_cast<u32>(regions.size()), regions.data());
        VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                             &to_host, 0, nullptr, 0, nullptr);
    }
    // Makes the shader's buffer writes visible to the host reads done after the fence.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                         1, &barrier, 0, nullptr, 0, nullptr);
    VK_TRY(vkEndCommandBuffer(cmd));

    VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VK_TRY(vkCreateFence(device, &fence_info, nullptr, &res.fence));
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    VK_TRY(vkQueueSubmit(impl->queue, 1, &submit, res.fence));
    // The timeout is in nanoseconds, so 10 seconds. VK_TIMEOUT is not VK_SUCCESS, so a hung
    // dispatch fails the run.
    VK_TRY(vkWaitForFences(device, 1, &res.fence, VK_TRUE, 10'000'000'000ull));

    // The first num_buffers entries of res.memories belong to the buffers, because image and
    // staging memories were appended after them.
    for (u32 i = 0; i < num_buffers; ++i) {
        void* mapped = nullptr;
        VK_TRY(vkMapMemory(device, res.memories[i], 0, VK_WHOLE_SIZE, 0, &mapped));
        if (!buffers[i].empty()) {
            std::memcpy(buffers[i].data(), mapped, buffers[i].size() * 4);
        }
        vkUnmapMemory(device, res.memories[i]);
    }
    for (u32 i = 0; i < num_images; ++i) {
        if (images[i].same_as >= 0 || !written[i]) {
            continue;
        }
        void* mapped = nullptr;
        // staging_memories is indexed by image index thanks to the alias placeholders; the whole
        // packed data, all levels included, is copied back.
        VK_TRY(vkMapMemory(device, staging_memories[i], 0, VK_WHOLE_SIZE, 0, &mapped));
        std::memcpy(images[i].data.data(), mapped, images[i].data.size());
        vkUnmapMemory(device, staging_memories[i]);
    }
    // Checked last, so a message raised anywhere in the run, readback included, fails it even
    // though every call succeeded.
    const std::string errors = impl->TakeValidationErrors();
    if (!errors.empty()) {
        fail("validation layer: " + errors);
        return false;
    }
    return true;
}

LvpCompute::Native LvpCompute::GetNative() const {
    return {impl->physical, impl->device, impl->queue, impl->queue_family};
}

// Returns the first type in type_bits whose flags include all of `flags`, or ~0u. With flags 0,
// this is simply the lowest set bit of type_bits.
u32 LvpCompute::FindMemoryType(u32 type_bits, VkMemoryPropertyFlags flags) const {
    for (u32 i = 0; i < impl->memory_properties.memoryTypeCount; ++i) {
        if ((type_bits & (1u << i)) &&
            (impl->memory_properties.memoryTypes[i].propertyFlags & flags) == flags) {
            return i;
        }
    }
    return ~0u;
}

std::string LvpCompute::TakeValidationErrors() {
    return impl->TakeValidationErrors();
}

bool LvpCompute::HasValidation() const {
    return impl->validation;
}

bool LvpCompute::HasBufferFloatMinMax() const {
    return impl->has_buffer_float_minmax;
}

bool LvpCompute::HasShaderClock() const {
    return impl->has_shader_clock;
}

} // namespace Kv8Test
