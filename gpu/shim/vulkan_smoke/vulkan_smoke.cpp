/*
 * Runs a standalone check of the Vulkan driver and reports the result on stdout. It creates an
 * instance and a device on the first physical device, fills a host-visible buffer with a known
 * word on the GPU, reads the buffer back, and prints PASS or FAIL. The steps must run in order:
 * each later object needs the ones made before it. A failing Vulkan call goes through
 * VT_SMOKE_CHECK to Fail, which ends the process at once with code 1.
 */
#include "gpu/shim/vulkan_smoke/vulkan_smoke.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <vulkan/vulkan.h>

namespace {

// The buffer holds 4096 bytes, which is 1024 32-bit words; the GPU fills all of them and the host
// checks all of them.
constexpr VkDeviceSize kBufferSize = 4096;
constexpr uint32_t kFillValue = 0xB100DB0Eu;

// std::_Exit skips atexit handlers and static destructors and does not flush stdio buffers, so
// both streams are flushed here first or buffered output would be lost.
[[noreturn]] void Fail(const char* call, VkResult result) {
    std::fprintf(stderr, "Vulkan: %s returned %d\n", call, static_cast<int>(result));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

// Only a negative VkResult counts as failure; positive status codes such as VK_INCOMPLETE pass.
// The do/while(0) wrapper lets the macro stand as one statement after an if.
#define VT_SMOKE_CHECK(expr)                                                                       \
    do {                                                                                           \
        const VkResult vt_smoke_result = (expr);                                                   \
        if (vt_smoke_result < 0) {                                                                 \
            Fail(#expr, vt_smoke_result);                                                          \
        }                                                                                          \
    } while (0)

} // namespace

int vulkan_smoke() {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Vextral native probe";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    VT_SMOKE_CHECK(vkCreateInstance(&ici, NULL, &instance));

    uint32_t count = 0;
    // Vulkan's two-call pattern: the first call with a null array returns only the count, and the
    // second call fills an array of that size.
    VT_SMOKE_CHECK(vkEnumeratePhysicalDevices(instance, &count, NULL));
    if (count == 0) {
        std::fputs("Vulkan: no physical devices\n", stderr);
        vkDestroyInstance(instance, nullptr);
        return 1;
    }
    std::vector<VkPhysicalDevice> devices(count);
    VT_SMOKE_CHECK(vkEnumeratePhysicalDevices(instance, &count, devices.data()));
    // The first reported device is used without ranking the devices; its name only appears in the
    // final report line.
    VkPhysicalDevice physical = devices[0];
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(physical, &props);

    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
    uint32_t family = UINT32_MAX;
    for (uint32_t i = 0; i < family_count; ++i) {
        // Picks the first family that has at least one queue and the graphics bit. Its index is
        // used for both the device queue and the command pool, so both must agree.
        if (families[i].queueCount > 0 && (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) {
            family = i;
            break;
        }
    }
    if (family == UINT32_MAX) {
        std::fputs("Vulkan: no graphics queue\n", stderr);
        vkDestroyInstance(instance, nullptr);
        return 1;
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    VkDevice device = VK_NULL_HANDLE;
    VT_SMOKE_CHECK(vkCreateDevice(physical, &dci, NULL, &device));
    VkQueue queue = VK_NULL_HANDLE;
    vkGetDeviceQueue(device, family, 0, &queue);

    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = kBufferSize;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VT_SMOKE_CHECK(vkCreateBuffer(device, &bci, NULL, &buffer));
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(device, buffer, &req);
    VkPhysicalDeviceMemoryProperties mem{};
    vkGetPhysicalDeviceMemoryProperties(physical, &mem);
    constexpr VkMemoryPropertyFlags wanted =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    uint32_t type = UINT32_MAX;
    // Bit i of memoryTypeBits allows memory type i. The type must be host-visible to be mapped,
    // and host-coherent so the readback needs no explicit invalidate.
    for (uint32_t i = 0; i < mem.memoryTypeCount; ++i) {
        if ((req.memoryTypeBits & (1u << i)) &&
            (mem.memoryTypes[i].propertyFlags & wanted) == wanted) {
            type = i;
            break;
        }
    }
    if (type == UINT32_MAX) {
        std::fputs("Vulkan: no coherent host memory\n", stderr);
        std::fflush(stdout);
        std::_Exit(1);
    }
    VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = type;
    VkDeviceMemory allocation = VK_NULL_HANDLE;
    VT_SMOKE_CHECK(vkAllocateMemory(device, &mai, NULL, &allocation));
    // The allocation is req.size bytes and is bound at offset 0, which satisfies any alignment the
    // buffer requires.
    VT_SMOKE_CHECK(vkBindBufferMemory(device, buffer, allocation, 0));

    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.queueFamilyIndex = family;
    VkCommandPool pool = VK_NULL_HANDLE;
    VT_SMOKE_CHECK(vkCreateCommandPool(device, &pci, NULL, &pool));
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer command = VK_NULL_HANDLE;
    VT_SMOKE_CHECK(vkAllocateCommandBuffers(device, &cai, &command));
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    VT_SMOKE_CHECK(vkBeginCommandBuffer(command, &begin));
    vkCmdFillBuffer(command, buffer, 0, kBufferSize, kFillValue);
    // Without this barrier the transfer write done by vkCmdFillBuffer is not guaranteed to be
    // visible to host reads after the wait.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(command, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
    VT_SMOKE_CHECK(vkEndCommandBuffer(command));

    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command;
    VT_SMOKE_CHECK(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE));
    // No fence is used; waiting for the queue to go idle is what ensures the fill has finished
    // before the memory is mapped.
    VT_SMOKE_CHECK(vkQueueWaitIdle(queue));

    uint32_t* pixels = nullptr;
    VT_SMOKE_CHECK(vkMapMemory(device, allocation, 0, 4096, 0, (void**)&pixels));
    bool pass = true;
    // Compares the 1024 words one by one and stops at the first word that differs from kFillValue.
    for (VkDeviceSize i = 0; i < kBufferSize / sizeof(uint32_t); ++i) {
        if (pixels[i] != kFillValue) {
            pass = false;
            break;
        }
    }
    vkUnmapMemory(device, allocation);

    std::printf("Vulkan: %s; command submission + 4096-byte readback %s\n", props.deviceName,
                pass ? "PASS" : "FAIL");
    // Destroying the pool also frees the command buffer allocated from it. Objects go before the
    // device that owns them, and the device goes before the instance.
    vkDestroyCommandPool(device, pool, nullptr);
    vkDestroyBuffer(device, buffer, nullptr);
    vkFreeMemory(device, allocation, nullptr);
    vkDestroyDevice(device, nullptr);
    vkDestroyInstance(instance, nullptr);
    return pass ? 0 : 1;
}
