#include "tests/gpu/quillon/shader_recompiler/spirv_rig/lvp_compute.h"

#include <cstring>
#include <mutex>

#include <vulkan/vulkan.h>

namespace Kv8Test {

namespace {
std::string& InitErrorText() {
    static std::string text;
    return text;
}

#define VK_TRY(expr)                                                                               \
    do {                                                                                           \
        const VkResult vk_try_result = (expr);                                                     \
        if (vk_try_result != VK_SUCCESS) {                                                         \
            fail(std::string{#expr} + " failed: " + std::to_string(vk_try_result));                \
            return false;                                                                          \
        }                                                                                          \
    } while (0)
} // namespace

struct LvpCompute::Impl {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    u32 queue_family = 0;
    VkPhysicalDeviceMemoryProperties memory_properties{};
    std::string device_name;
    std::mutex mutex;

    bool Init() {
        const auto fail = [](const std::string& message) { InitErrorText() = message; };
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.pApplicationName = "kv8-spirv-rig";
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        instance_info.pApplicationInfo = &app;
        VK_TRY(vkCreateInstance(&instance_info, nullptr, &instance));

        u32 count = 0;
        VK_TRY(vkEnumeratePhysicalDevices(instance, &count, nullptr));
        std::vector<VkPhysicalDevice> devices(count);
        VK_TRY(vkEnumeratePhysicalDevices(instance, &count, devices.data()));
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
        vkGetPhysicalDeviceMemoryProperties(physical, &memory_properties);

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

        // Enable every feature the device has.
        VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
        VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
        VkPhysicalDeviceVulkan11Features f11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
        VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        features.pNext = &f11;
        f11.pNext = &f12;
        f12.pNext = &f13;
        vkGetPhysicalDeviceFeatures2(physical, &features);

        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queue_info.queueFamilyIndex = queue_family;
        queue_info.queueCount = 1;
        queue_info.pQueuePriorities = &priority;
        VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        device_info.pNext = &features;
        device_info.queueCreateInfoCount = 1;
        device_info.pQueueCreateInfos = &queue_info;
        VK_TRY(vkCreateDevice(physical, &device_info, nullptr, &device));
        vkGetDeviceQueue(device, queue_family, 0, &queue);
        return true;
    }

    ~Impl() {
        if (device) {
            vkDestroyDevice(device, nullptr);
        }
        if (instance) {
            vkDestroyInstance(instance, nullptr);
        }
    }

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

bool LvpCompute::Run(std::span<const u32> spirv, std::vector<std::vector<u32>>& buffers,
                     u32 groups_x, std::span<const u8> push, std::string* error) {
    std::lock_guard lock{impl->mutex};
    const auto fail = [error](const std::string& message) {
        if (error) {
            *error = message;
        }
    };
    VkDevice device = impl->device;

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
        ~Resources() {
            if (fence) vkDestroyFence(device, fence, nullptr);
            if (command_pool) vkDestroyCommandPool(device, command_pool, nullptr);
            if (pool) vkDestroyDescriptorPool(device, pool, nullptr);
            if (pipeline) vkDestroyPipeline(device, pipeline, nullptr);
            if (module) vkDestroyShaderModule(device, module, nullptr);
            if (pipeline_layout) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
            if (set_layout) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
            for (VkBuffer b : buffers) vkDestroyBuffer(device, b, nullptr);
            for (VkDeviceMemory m : memories) vkFreeMemory(device, m, nullptr);
        }
    } res{device};

    const u32 num_buffers = static_cast<u32>(buffers.size());
    for (auto& data : buffers) {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = std::max<size_t>(data.size() * 4, 16);
        info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        VkBuffer buffer{};
        VK_TRY(vkCreateBuffer(device, &info, nullptr, &buffer));
        res.buffers.push_back(buffer);
        VkMemoryRequirements req{};
        vkGetBufferMemoryRequirements(device, buffer, &req);
        VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = impl->HostMemoryType(req.memoryTypeBits);
        VkDeviceMemory memory{};
        VK_TRY(vkAllocateMemory(device, &alloc, nullptr, &memory));
        res.memories.push_back(memory);
        VK_TRY(vkBindBufferMemory(device, buffer, memory, 0));
        void* mapped = nullptr;
        VK_TRY(vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped));
        std::memset(mapped, 0, info.size);
        if (!data.empty()) { // an empty vector's data may be null, which memcpy must not get
            std::memcpy(mapped, data.data(), data.size() * 4);
        }
        vkUnmapMemory(device, memory);
    }

    std::vector<VkDescriptorSetLayoutBinding> bindings(num_buffers);
    for (u32 i = 0; i < num_buffers; ++i) {
        bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                       nullptr};
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = num_buffers;
    set_info.pBindings = bindings.data();
    VK_TRY(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &res.set_layout));

    VkPushConstantRange push_range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 128};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &res.set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push_range;
    VK_TRY(vkCreatePipelineLayout(device, &layout_info, nullptr, &res.pipeline_layout));

    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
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

    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, std::max(num_buffers, 1u)};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    VK_TRY(vkCreateDescriptorPool(device, &pool_info, nullptr, &res.pool));
    VkDescriptorSetAllocateInfo set_alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    set_alloc.descriptorPool = res.pool;
    set_alloc.descriptorSetCount = 1;
    set_alloc.pSetLayouts = &res.set_layout;
    VkDescriptorSet set{};
    VK_TRY(vkAllocateDescriptorSets(device, &set_alloc, &set));
    std::vector<VkDescriptorBufferInfo> buffer_infos(num_buffers);
    std::vector<VkWriteDescriptorSet> writes(num_buffers);
    for (u32 i = 0; i < num_buffers; ++i) {
        buffer_infos[i] = {res.buffers[i], 0, VK_WHOLE_SIZE};
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &buffer_infos[i];
    }
    vkUpdateDescriptorSets(device, num_buffers, writes.data(), 0, nullptr);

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
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, res.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, res.pipeline_layout, 0, 1, &set,
                            0, nullptr);
    u8 push_data[128]{};
    if (!push.empty()) {
        std::memcpy(push_data, push.data(), std::min<size_t>(push.size(), sizeof(push_data)));
    }
    vkCmdPushConstants(cmd, res.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 128, push_data);
    vkCmdDispatch(cmd, groups_x, 1, 1);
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
    VK_TRY(vkWaitForFences(device, 1, &res.fence, VK_TRUE, 10'000'000'000ull));

    for (u32 i = 0; i < num_buffers; ++i) {
        void* mapped = nullptr;
        VK_TRY(vkMapMemory(device, res.memories[i], 0, VK_WHOLE_SIZE, 0, &mapped));
        if (!buffers[i].empty()) {
            std::memcpy(buffers[i].data(), mapped, buffers[i].size() * 4);
        }
        vkUnmapMemory(device, res.memories[i]);
    }
    return true;
}

} // namespace Kv8Test
