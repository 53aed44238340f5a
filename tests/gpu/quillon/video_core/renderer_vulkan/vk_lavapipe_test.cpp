// Runs on Mesa's lavapipe (VK_ICD_FILENAMES points at it): instance and device creation, the
// capability flags against what the driver reports, the memory allocator, the timeline
// semaphore, the pools, the format table and the validation stop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <SDL.h>

#include "fill_comp_spv.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace {

using namespace Vulkan;

// The shared instance runs with the validation layer on: any validation error stops the
// test program, so every test below also proves the driver usage is valid.
Instance& Shared() {
    // A function-local static is built on the first call and lives until the process ends, so
    // every test shares one device and one allocator. Allocator usage left by earlier tests is
    // still present, which is why the memory tests compare against a snapshot taken before they
    // allocate.
    static Instance instance{-1, true};
    return instance;
}

// Looks up what the driver offers, which is the list of available extensions, not the ones the
// instance turned on. It is a linear search, which is enough for a list of this size.
bool Listed(const Instance& inst, std::string_view name) {
    const auto& list = inst.GetAvailableExtensions();
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The counterpart of Listed: looks up the extensions the instance actually enabled on the device.
bool EnabledExt(const Instance& inst, std::string_view name) {
    const auto& list = inst.GetEnabledExtensions();
    return std::find(list.begin(), list.end(), name) != list.end();
}

/// Submits nothing but a timeline signal of `value`.
void SignalOnQueue(const Instance& inst, const Semaphore& sem, u64 value,
                   vk::CommandBuffer cmd = {}) {
    // The handle is copied into a local because SubmitInfo takes a pointer to it, and that pointer
    // must stay valid until submit returns.
    const vk::Semaphore handle = sem.Handle();
    // The one timeline value pairs with the one signal semaphore below. Vulkan requires the two
    // counts to match.
    const vk::TimelineSemaphoreSubmitInfo timeline{
        .signalSemaphoreValueCount = 1,
        .pSignalSemaphoreValues = &value,
    };
    // With a null cmd the command buffer count is 0, so the pointer to the empty handle is
    // ignored. The submission then does nothing but signal.
    const vk::SubmitInfo submit{
        .pNext = &timeline,
        .commandBufferCount = cmd ? 1u : 0u,
        .pCommandBuffers = &cmd,
        .signalSemaphoreCount = 1,
        .pSignalSemaphores = &handle,
    };
    // No fence is passed, so completion of this submission can only be seen through the semaphore
    // reaching `value`.
    Check(inst.GetGraphicsQueue().submit(submit));
}

// Signals from the host with no queue involved. Vulkan requires the value to be greater than the
// semaphore's current counter.
void HostSignal(const Semaphore& sem, u64 value) {
    Check(sem.device.signalSemaphore(
        vk::SemaphoreSignalInfo{.semaphore = sem.Handle(), .value = value}));
}

TEST(LavapipeInstance, HeadlessDeviceOnLavapipe) {
    auto& inst = Shared();
    // A CPU device type confirms the tests run on lavapipe and not on a hardware GPU that happens
    // to be installed.
    EXPECT_EQ(inst.GetProperties().deviceType, vk::PhysicalDeviceType::eCpu);
    EXPECT_GE(inst.GetProperties().apiVersion, VK_API_VERSION_1_3);
    EXPECT_TRUE(inst.GetDevice());
    EXPECT_TRUE(inst.GetGraphicsQueue());
    // One queue serves both graphics and present, and no second queue is expected below.
    EXPECT_EQ(inst.GetGraphicsQueue(), inst.GetPresentQueue());
    EXPECT_FALSE(inst.IsSecondQueueAvailable());
    EXPECT_FALSE(inst.GetSecondQueue());
    EXPECT_TRUE(inst.HasDebugMessenger()); // the shared instance runs with validation
    // Compares the driver id as a u32 against the Mesa llvmpipe enumerator.
    EXPECT_EQ(inst.GetDriverID(), static_cast<u32>(vk::DriverId::eMesaLlvmpipe));
    EXPECT_EQ(inst.GetVendorName(), "llvmpipe");
    // These four extensions are expected to be enabled on this driver.
    for (const char* required : {"VK_KHR_swapchain", "VK_KHR_push_descriptor",
                                 "VK_EXT_vertex_attribute_divisor", "VK_EXT_robustness2"}) {
        EXPECT_TRUE(EnabledExt(inst, required)) << required;
    }
}

// Every flag is exactly "the extension is listed and the feature it is used for is reported";
// extensions these headers cannot describe stay off.
TEST(LavapipeInstance, FlagsReflectWhatTheDriverReports) {
    auto& inst = Shared();
    const auto pd = inst.GetPhysicalDevice();
    // One getFeatures2 call fills the whole structure chain, so each extension's feature bit can
    // be read with chain.get.
    const auto chain =
        pd.getFeatures2<vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceCustomBorderColorFeaturesEXT,
                        vk::PhysicalDeviceDepthClipControlFeaturesEXT,
                        vk::PhysicalDeviceDepthClipEnableFeaturesEXT,
                        vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT,
                        vk::PhysicalDeviceProvokingVertexFeaturesEXT>();
    const auto& f = inst.GetExtensionFlags();
    // Each flag must equal "listed && feature bit". An extension that is listed but whose feature
    // is off must leave the flag false, and the reverse as well.
    EXPECT_EQ(f.has_ext_custom_border_color,
              Listed(inst, "VK_EXT_custom_border_color") &&
                  chain.get<vk::PhysicalDeviceCustomBorderColorFeaturesEXT>().customBorderColors);
    EXPECT_EQ(f.has_ext_depth_clip_control,
              Listed(inst, "VK_EXT_depth_clip_control") &&
                  chain.get<vk::PhysicalDeviceDepthClipControlFeaturesEXT>().depthClipControl);
    EXPECT_EQ(f.has_ext_depth_clip_enable,
              Listed(inst, "VK_EXT_depth_clip_enable") &&
                  chain.get<vk::PhysicalDeviceDepthClipEnableFeaturesEXT>().depthClipEnable);
    EXPECT_EQ(f.has_ext_vertex_input_dynamic_state,
              Listed(inst, "VK_EXT_vertex_input_dynamic_state") &&
                  chain.get<vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT>()
                      .vertexInputDynamicState);
    // Only provokingVertexLast is tested, so this flag follows that feature bit alone.
    EXPECT_EQ(f.has_ext_provoking_vertex,
              Listed(inst, "VK_EXT_provoking_vertex") &&
                  chain.get<vk::PhysicalDeviceProvokingVertexFeaturesEXT>().provokingVertexLast);
    // Plain extensions: listed means enabled.
    const std::pair<bool, const char*> plain[] = {
        {f.has_ext_depth_range_unrestricted, "VK_EXT_depth_range_unrestricted"},
        {f.has_ext_extended_dynamic_state3, "VK_EXT_extended_dynamic_state3"},
        {f.has_ext_primitive_topology_list_restart, "VK_EXT_primitive_topology_list_restart"},
        {f.has_ext_shader_stencil_export, "VK_EXT_shader_stencil_export"},
        {f.has_ext_shader_atomic_float, "VK_EXT_shader_atomic_float"},
        {f.has_ext_shader_atomic_float2, "VK_EXT_shader_atomic_float2"},
        {f.has_ext_image_2d_view_of_3d, "VK_EXT_image_2d_view_of_3d"},
        {f.has_ext_memory_budget, "VK_EXT_memory_budget"},
        {f.has_khr_shader_clock, "VK_KHR_shader_clock"},
        {f.has_amd_gcn_shader, "VK_AMD_gcn_shader"},
        {f.has_khr_workgroup_memory_explicit_layout, "VK_KHR_workgroup_memory_explicit_layout"},
    };
    // For the plain extensions, both the flag and the enabled state must match availability. No
    // such extension may be enabled without being listed, or skipped while listed.
    for (const auto& [flag, name] : plain) {
        EXPECT_EQ(flag, Listed(inst, name)) << name;
        EXPECT_EQ(EnabledExt(inst, name), Listed(inst, name)) << name;
    }
    // Needs the dynamic-state extension these headers lack: never on, and its layout partner is
    // not left enabled.
    EXPECT_FALSE(f.has_ext_attachment_feedback_loop);
    // The layout extension must stay disabled as well as its flag, so it is not turned on without
    // its partner.
    EXPECT_FALSE(EnabledExt(inst, "VK_EXT_attachment_feedback_loop_layout"));
    EXPECT_FALSE(f.has_khr_maintenance5);
    EXPECT_FALSE(f.has_khr_maintenance8);
    EXPECT_FALSE(f.has_valve_shader_mixed_float_dot_product);
    // What lavapipe 22.3 offers, as a sanity check of the above.
    EXPECT_TRUE(f.has_ext_custom_border_color);
    EXPECT_TRUE(f.has_ext_extended_dynamic_state3);
    EXPECT_TRUE(f.has_ext_vertex_input_dynamic_state);
    EXPECT_FALSE(f.has_ext_memory_budget);
}

// Checks that the device was created only with core features the driver reports, plus a few
// deliberate overrides.
TEST(LavapipeInstance, EnabledFeaturesAreOnlyReportedOnes) {
    auto& inst = Shared();
    const auto& queried = inst.GetCoreFeatures();
    const auto& enabled = inst.GetEnabledCoreFeatures();
    // PhysicalDeviceFeatures consists only of VkBool32 members, so it can be walked as an array of
    // Bool32 values.
    const auto* q = reinterpret_cast<const vk::Bool32*>(&queried);
    const auto* e = reinterpret_cast<const vk::Bool32*>(&enabled);
    // sizeof(features) / sizeof(Bool32) is the number of feature fields, so every field is
    // checked.
    for (std::size_t i = 0; i < sizeof(vk::PhysicalDeviceFeatures) / sizeof(vk::Bool32); ++i) {
        // This is the implication "enabled implies supported". A reported feature may stay
        // disabled, but an unreported one may never be enabled.
        EXPECT_TRUE(!e[i] || q[i]) << "feature #" << i << " enabled without support";
    }
    // robustBufferAccess is enabled exactly when it is reported.
    EXPECT_EQ(enabled.robustBufferAccess, queried.robustBufferAccess);
    // These two stay disabled even though the loop above would allow them whenever they are
    // reported.
    EXPECT_FALSE(enabled.textureCompressionBC);
    EXPECT_FALSE(enabled.shaderStorageImageReadWithoutFormat);
    EXPECT_TRUE(inst.GetVulkan12Features().timelineSemaphore);
    EXPECT_TRUE(inst.GetVulkan13Features().synchronization2);
    EXPECT_GT(inst.GetVulkan11Properties().subgroupSize, 0u);
    EXPECT_GT(inst.GetPushDescriptorProperties().maxPushDescriptors, 0u);
}

TEST(LavapipeInstance, InstanceOnlyListsDevices) {
    // This construction lists physical devices but sets up no format data, as the empty format
    // table and unsupported block texel views show.
    Instance only{false, false};
    // Lavapipe is the only ICD the tests point at, so exactly one physical device exists.
    EXPECT_EQ(only.GetPhysicalDevices().size(), 1u);
    EXPECT_FALSE(only.IsBlockTexelViewSupported());
    EXPECT_TRUE(only.GetFormatTable().Properties().empty());
}

TEST(LavapipeFormats, TableAndSubstitutesOnLavapipe) {
    auto& inst = Shared();
    // The number of entries in the format table when it is built on lavapipe.
    EXPECT_EQ(inst.GetFormatTable().Properties().size(), 75u);
    EXPECT_TRUE(inst.IsBlockTexelViewSupported());
    using F = vk::FormatFeatureFlagBits2;
    const vk::FormatFeatureFlags2 color =
        F::eSampledImage | F::eColorAttachment | F::eTransferSrc | F::eTransferDst;
    // R8 sRGB lacks the color features requested here on this driver, so the lookup substitutes R8
    // UNORM.
    EXPECT_EQ(inst.GetSupportedFormat(vk::Format::eR8Srgb, color), vk::Format::eR8Unorm);
    // D16S8 is not a usable depth-stencil attachment here, so the substitute is D24S8.
    EXPECT_EQ(inst.GetSupportedFormat(vk::Format::eD16UnormS8Uint, F::eDepthStencilAttachment),
              vk::Format::eD24UnormS8Uint);
    // A supported format is returned unchanged, with no substitution.
    EXPECT_TRUE(inst.IsFormatSupported(vk::Format::eR8G8B8A8Unorm, color));
    EXPECT_EQ(inst.GetSupportedFormat(vk::Format::eR8G8B8A8Unorm, color),
              vk::Format::eR8G8B8A8Unorm);
}

TEST(LavapipeMemory, CountedHeapsAndUsableMemory) {
    auto& inst = Shared();
    const auto& heap = inst.GetMemoryProperties().memoryHeaps[0];
    // Only heap 0 counts toward usage and budget. Lavapipe exposes a single heap.
    EXPECT_EQ(inst.GetCountedHeaps(), std::vector<u64>{0});
    // Usable memory is the heap size minus a reserve of min(size / 8, 1 GiB). For a 16 GiB heap,
    // size / 8 is 2 GiB, so the reserve is capped at 1 GiB and 15 GiB remain. For a 4 GiB heap the
    // reserve is 512 MiB, leaving 3.5 GiB.
    EXPECT_EQ(inst.GetUsableMemory(), heap.size - std::min<u64>(heap.size / 8, 1ull << 30));
    // No budget extension on lavapipe: the allocator's own figures stand in.
    EXPECT_EQ(inst.GetDeviceMemoryBudgetNow(), heap.size / 10 * 8);
    // Device usage is the allocator's block bytes, which is memory taken from the driver. The sum
    // of sub-allocations is not used.
    EXPECT_EQ(inst.GetDeviceMemoryUsage(), inst.GetAllocator().GetHeapUsage(0).block_bytes);
}

constexpr vk::BufferUsageFlags kBufferUsage = vk::BufferUsageFlagBits::eTransferSrc |
                                              vk::BufferUsageFlagBits::eTransferDst |
                                              vk::BufferUsageFlagBits::eStorageBuffer;

// Frees its buffer through the allocator on destruction. allocator stays null until MakeBuffer has
// tried the creation, so a half-built TestBuffer frees nothing.
struct TestBuffer {
    Allocator* allocator = nullptr;
    vk::Buffer buffer{};
    Allocation* allocation = nullptr;
    AllocationInfo info{};
    ~TestBuffer() {
        if (allocator) {
            allocator->DestroyBuffer(buffer, allocation);
        }
    }
};

// Returns the buffer on the heap so its address stays stable. EXPECT_EQ (not ASSERT) lets the
// helper still return when creation fails.
std::unique_ptr<TestBuffer> MakeBuffer(Allocator& a, u64 size, AllocationCreateInfo ci,
                                       vk::BufferUsageFlags usage = kBufferUsage) {
    auto b = std::make_unique<TestBuffer>();
    const vk::Result r = a.CreateBuffer(vk::BufferCreateInfo{.size = size, .usage = usage}, ci,
                                        b->buffer, b->allocation, &b->info);
    EXPECT_EQ(r, vk::Result::eSuccess);
    b->allocator = &a;
    return b;
}

TEST(LavapipeMemory, SubAllocationMappingAndAccounting) {
    auto& inst = Shared();
    auto& a = inst.GetAllocator();
    // This is the shared allocator, so earlier tests' live allocations are included. Only
    // differences from this snapshot are checked.
    const auto before = a.GetHeapUsage(0);
    const u64 block = a.BlockSize(0);
    // The default block size for heap 0 is 128 MiB.
    EXPECT_EQ(block, 128ull << 20);
    {
        auto x = MakeBuffer(a, 4096, {.usage = MemoryUsage::Upload, .mapped = true});
        auto y = MakeBuffer(a, 4096, {.usage = MemoryUsage::Upload, .mapped = true});
        auto z = MakeBuffer(a, 1000, {.usage = MemoryUsage::DeviceLocal});
        ASSERT_TRUE(x->info.mapped_data && y->info.mapped_data);
        EXPECT_EQ(z->info.mapped_data, nullptr);
        // Both small upload buffers are sub-allocated from the same VkDeviceMemory.
        EXPECT_EQ(x->info.memory, y->info.memory);
        EXPECT_FALSE(x->info.dedicated);
        // Their 4096-byte ranges must not overlap, in either order.
        EXPECT_TRUE(x->info.offset + 4096 <= y->info.offset ||
                    y->info.offset + 4096 <= x->info.offset);
        // The mapped pointers differ by exactly the offset difference. This means the block is
        // mapped once and each allocation's pointer is the base plus its offset.
        EXPECT_EQ(static_cast<u8*>(y->info.mapped_data) - static_cast<u8*>(x->info.mapped_data),
                  static_cast<std::ptrdiff_t>(y->info.offset - x->info.offset));
        std::memset(x->info.mapped_data, 0xAB, 4096);
        std::memset(y->info.mapped_data, 0xCD, 4096);
        EXPECT_EQ(static_cast<u8*>(x->info.mapped_data)[4095], 0xAB);

        const auto during = a.GetHeapUsage(0);
        EXPECT_EQ(during.allocation_count, before.allocation_count + 3);
        // Allocation bytes grow by exactly the requested sizes, including the unaligned 1000 of
        // the device-local buffer.
        EXPECT_EQ(during.allocation_bytes, before.allocation_bytes + 4096 + 4096 + 1000);
        // Three small buffers need at most one new block.
        EXPECT_LE(during.block_bytes, before.block_bytes + block);

        // A resource larger than half a block gets its own memory.
        auto big = MakeBuffer(a, block / 2 + 4096, {.usage = MemoryUsage::DeviceLocal});
        // The buffer is 64 MiB + 4096, which is over half of a 128 MiB block, so it gets its own
        // memory starting at offset 0.
        EXPECT_TRUE(big->info.dedicated);
        EXPECT_EQ(big->info.offset, 0u);
        // Block bytes grow by exactly the dedicated size, with no rounding up to the block size.
        EXPECT_EQ(a.GetHeapUsage(0).block_bytes, during.block_bytes + block / 2 + 4096);
        EXPECT_EQ(inst.GetDeviceMemoryUsage(), a.GetHeapUsage(0).block_bytes);
    }
    // After the scope every TestBuffer has been destroyed, so the count and bytes return to the
    // snapshot. Block bytes are not compared because empty blocks may be kept.
    const auto after = a.GetHeapUsage(0);
    EXPECT_EQ(after.allocation_count, before.allocation_count);
    EXPECT_EQ(after.allocation_bytes, before.allocation_bytes);
}

TEST(LavapipeMemory, EmptyExtraBlocksAreReleased) {
    auto& inst = Shared();
    // A private allocator with 1 MiB blocks, so a handful of small buffers is enough to fill
    // blocks.
    Allocator a{Allocator::Config{
        .physical_device = inst.GetPhysicalDevice(),
        .device = inst.GetDevice(),
        .memory_properties = inst.GetMemoryProperties(),
        .non_coherent_atom_size = 64,
        .buffer_image_granularity = 64,
        .preferred_block_size = 1 << 20,
    }};
    std::vector<std::unique_ptr<TestBuffer>> buffers;
    for (int i = 0; i < 6; ++i) {
        // Six 256 KiB buffers: four fill the first 1 MiB block and the fifth and sixth open a
        // second one.
        buffers.push_back(MakeBuffer(a, 256 << 10, {.usage = MemoryUsage::DeviceLocal}));
    }
    EXPECT_EQ(a.GetHeapUsage(0).block_count, 2u); // 4 per 1 MiB block
    EXPECT_NE(buffers[0]->info.memory, buffers[5]->info.memory);
    // Removing the last two buffers empties the second block, which is then released back to the
    // driver.
    buffers.erase(buffers.begin() + 4, buffers.end());
    EXPECT_EQ(a.GetHeapUsage(0).block_count, 1u);
    buffers.clear();
    // The first block is now empty too but stays allocated, so the count is still 1 while the
    // bytes drop to 0.
    EXPECT_EQ(a.GetHeapUsage(0).block_count, 1u); // The last block stays for reuse.
    EXPECT_EQ(a.GetHeapUsage(0).allocation_bytes, 0u);
}

TEST(LavapipeMemory, WithinBudgetRefusesOversizedGrowth) {
    auto& inst = Shared();
    auto& a = inst.GetAllocator();
    const u64 budget = a.GetHeapBudget(0).budget;
    vk::Buffer buffer{};
    Allocation* allocation = nullptr;
    // The request is the heap budget plus 64 MiB with within_budget set. It must be refused with
    // out-of-device-memory before anything is created, leaving both outputs null.
    const vk::Result r = a.CreateBuffer(
        vk::BufferCreateInfo{.size = budget + (64ull << 20), .usage = kBufferUsage},
        {.usage = MemoryUsage::DeviceLocal, .within_budget = true}, buffer, allocation);
    EXPECT_EQ(r, vk::Result::eErrorOutOfDeviceMemory);
    EXPECT_FALSE(buffer);
    EXPECT_EQ(allocation, nullptr);
}

// Holds the ranges RecordFlush has seen. It is cleared before each measured section.
std::vector<vk::MappedMemoryRange> g_flushed;
PFN_vkFlushMappedMemoryRanges g_real_flush = nullptr;
// Copies each range and forwards the call to the real driver entry, so flushing still takes
// effect. vk::MappedMemoryRange is layout-compatible with VkMappedMemoryRange, which makes the
// cast valid.
VKAPI_ATTR VkResult VKAPI_CALL RecordFlush(VkDevice device, uint32_t count,
                                           const VkMappedMemoryRange* ranges) {
    for (uint32_t i = 0; i < count; ++i) {
        g_flushed.push_back(*reinterpret_cast<const vk::MappedMemoryRange*>(&ranges[i]));
    }
    return g_real_flush(device, count, ranges);
}

TEST(LavapipeMemory, FlushCoversWholeAtomsOnlyForNonCoherentMemory) {
    auto& inst = Shared();
    // Pretend lavapipe's one memory type is not coherent, so the flush path runs.
    auto memory = inst.GetMemoryProperties();
    // Clearing the coherent bit on memory type 0 makes this private allocator treat the memory as
    // non-coherent and issue flushes. The hardware memory is unchanged.
    memory.memoryTypes[0].propertyFlags &= ~vk::MemoryPropertyFlagBits::eHostCoherent;
    // Granularity 1 and a 64-byte atom isolate the rounding under test.
    Allocator a{Allocator::Config{
        .physical_device = inst.GetPhysicalDevice(),
        .device = inst.GetDevice(),
        .memory_properties = memory,
        .non_coherent_atom_size = 64,
        .buffer_image_granularity = 1,
        .preferred_block_size = 1 << 20,
    }};
    // A 100-byte buffer placed first keeps b from starting at offset 0, so the rounding to atom
    // boundaries shows up in the offsets.
    auto pad = MakeBuffer(a, 100, {.usage = MemoryUsage::Upload, .mapped = true});
    auto b = MakeBuffer(a, 1000, {.usage = MemoryUsage::Upload, .mapped = true});
    ASSERT_EQ(b->info.offset % 4, 0u);
    // The default dispatcher's entry is swapped, so every vulkan-hpp flush call in the process
    // goes through RecordFlush until it is restored.
    g_real_flush = VULKAN_HPP_DEFAULT_DISPATCHER.vkFlushMappedMemoryRanges;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkFlushMappedMemoryRanges = RecordFlush;
    g_flushed.clear();
    // Flushes bytes 10 to 30 of b, relative to the allocation. The allocator translates this into
    // memory offsets.
    EXPECT_EQ(a.Flush(b->allocation, 10, 20), vk::Result::eSuccess);
    EXPECT_EQ(a.Flush(b->allocation, 0, VK_WHOLE_SIZE), vk::Result::eSuccess);
    // The offset 2000 lies past the 1000-byte allocation, so no driver call may be made, which is
    // why only two ranges are expected.
    EXPECT_EQ(a.Flush(b->allocation, 2000, 1), vk::Result::eSuccess); // Outside: nothing.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkFlushMappedMemoryRanges = g_real_flush;
    ASSERT_EQ(g_flushed.size(), 2u);
    // The start is rounded down to the 64-byte atom. If b sits at offset 112, the range 122..142
    // becomes 64..192, giving offset 64 and size 128.
    const u64 begin = (b->info.offset + 10) / 64 * 64;
    EXPECT_EQ(g_flushed[0].offset, begin);
    EXPECT_EQ(g_flushed[0].size, (b->info.offset + 30 + 63) / 64 * 64 - begin);
    // A whole-size flush covers the allocation from its rounded-down start to the rounded-up end
    // of its 1000 bytes.
    EXPECT_EQ(g_flushed[1].offset, b->info.offset / 64 * 64);
    EXPECT_EQ(g_flushed[1].offset + g_flushed[1].size, (b->info.offset + 1000 + 63) / 64 * 64);

    // Coherent memory is never flushed.
    g_flushed.clear();
    VULKAN_HPP_DEFAULT_DISPATCHER.vkFlushMappedMemoryRanges = RecordFlush;
    // The shared allocator sees lavapipe's real, coherent memory type, so its Flush must not reach
    // the driver.
    auto& shared = inst.GetAllocator();
    auto c = MakeBuffer(shared, 256, {.usage = MemoryUsage::Upload, .mapped = true});
    EXPECT_EQ(shared.Flush(c->allocation, 0, 256), vk::Result::eSuccess);
    // The entry is restored before the check, so a failed expectation does not leave the
    // dispatcher hooked for later tests.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkFlushMappedMemoryRanges = g_real_flush;
    EXPECT_TRUE(g_flushed.empty());
}

TEST(LavapipeMemory, ConcurrentAllocationsKeepAccountingExact) {
    auto& a = Shared().GetAllocator();
    const auto before = a.GetHeapUsage(0);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // Each thread keeps its own live list and shares only the allocator and the failure
        // counter.
        threads.emplace_back([&, t] {
            std::vector<std::pair<vk::Buffer, Allocation*>> live;
            for (int i = 0; i < 200; ++i) {
                vk::Buffer buffer{};
                Allocation* allocation = nullptr;
                AllocationInfo info{};
                // Sizes cycle through 256 << 0..7, that is 256 B to 32 KiB, with each thread
                // offset by its index.
                const u64 size = 256u << ((i + t) % 8);
                if (a.CreateBuffer(vk::BufferCreateInfo{.size = size, .usage = kBufferUsage},
                                   {.usage = MemoryUsage::Upload, .mapped = true}, buffer,
                                   allocation, &info) != vk::Result::eSuccess) {
                    ++failures;
                    continue;
                }
                std::memset(info.mapped_data, t, size); // Overlaps would corrupt neighbours.
                live.emplace_back(buffer, allocation);
                // Every third iteration frees the middle live buffer, so frees interleave with
                // allocations across threads.
                if (i % 3 == 2) {
                    const auto [b, al] = live[live.size() / 2];
                    a.DestroyBuffer(b, al);
                    live.erase(live.begin() + live.size() / 2);
                }
            }
            // Each survivor must still hold only its own thread's byte. GetAllocationInfo recovers
            // the mapped pointer and size from the allocation alone.
            for (const auto& [b, al] : live) {
                const auto info = a.GetAllocationInfo(al);
                const auto* bytes = static_cast<const u8*>(info.mapped_data);
                for (u64 i = 0; i < info.size; ++i) {
                    if (bytes[i] != t) {
                        ++failures;
                        break;
                    }
                }
                a.DestroyBuffer(b, al);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // With every buffer freed, the count and bytes must match the snapshot exactly despite four
    // threads racing.
    const auto after = a.GetHeapUsage(0);
    EXPECT_EQ(after.allocation_count, before.allocation_count);
    EXPECT_EQ(after.allocation_bytes, before.allocation_bytes);
}

TEST(LavapipeMemory, ImagesGetMemory) {
    auto& a = Shared().GetAllocator();
    vk::Image image{};
    Allocation* allocation = nullptr;
    AllocationInfo info{};
    const vk::ImageCreateInfo ci{
        .imageType = vk::ImageType::e2D,
        .format = vk::Format::eR8G8B8A8Unorm,
        .extent = {64, 64, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst,
    };
    ASSERT_EQ(a.CreateImage(ci, {.usage = MemoryUsage::DeviceLocal}, image, allocation, &info),
              vk::Result::eSuccess);
    EXPECT_TRUE(image);
    EXPECT_TRUE(info.memory);
    // An optimal-tiled 64x64 RGBA8 image needs at least 64 * 64 * 4 = 16384 bytes.
    EXPECT_GE(info.size, 64u * 64u * 4u);
    a.DestroyImage(image, allocation);
}

TEST(LavapipeTimeline, FreshSemaphoreAndWaitZeroMakesNoDriverCall) {
    auto& inst = Shared();
    Semaphore sem{inst};
    // A fresh semaphore has completed nothing, and the first tick to hand out is 1.
    EXPECT_EQ(sem.CompletedTick(), 0u);
    EXPECT_EQ(sem.NextTick(), 1u);
    // These are static because the hook is a capture-less lambda, converted to a plain function
    // pointer for the dispatcher.
    static std::atomic<int> calls{0};
    static PFN_vkGetSemaphoreCounterValue real = nullptr;
    real = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue = [](VkDevice d, VkSemaphore s,
                                                                  uint64_t* v) -> VkResult {
        ++calls;
        return real(d, s, v);
    };
    // Waiting for tick 0 returns without reading the counter.
    sem.Wait(0);
    EXPECT_EQ(calls.load(), 0);
    HostSignal(sem, 3);
    // The cached completed tick is 0, so Wait reads the counter once. It finds 3, which is at
    // least 2, and does not block.
    sem.Wait(2); // One counter read, no host wait.
    EXPECT_EQ(calls.load(), 1);
    // The counter value 3 is now cached, so waiting for 3 needs no driver call.
    sem.Wait(3);
    EXPECT_EQ(calls.load(), 1);
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue = real;
    EXPECT_EQ(sem.CompletedTick(), 3u);
}

TEST(LavapipeTimeline, SubmissionsSignalTicksInOrder) {
    auto& inst = Shared();
    Semaphore sem{inst};
    constexpr u64 N = 20;
    for (u64 i = 0; i < N; ++i) {
        // fetch_add returns the old value, so the ticks run 1, 2, ..., 20 in submission order.
        const u64 tick = sem.next_tick.fetch_add(1);
        EXPECT_EQ(tick, i + 1);
        SignalOnQueue(inst, sem, tick);
        // Refresh reads the counter into the cached completed tick. The value may lag behind the
        // GPU.
        sem.Refresh();
    }
    sem.Wait(N);
    EXPECT_EQ(sem.CompletedTick(), N);
    // A tick counts as free once it is at most the completed tick: 20 is free, 21 is not.
    EXPECT_TRUE(sem.IsFree(N));
    EXPECT_FALSE(sem.IsFree(N + 1));
}

TEST(LavapipeTimeline, WaitBlocksUntilSignalled) {
    Semaphore sem{Shared()};
    std::atomic<bool> signalled{false};
    std::thread signaller{[&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The flag is set before the signal, so if Wait returned early it would see false.
        signalled = true;
        HostSignal(sem, 10);
    }};
    sem.Wait(10);
    // Wait can only have returned after the host signal.
    EXPECT_TRUE(signalled.load());
    signaller.join();
    EXPECT_GE(sem.CompletedTick(), 10u);
}

TEST(LavapipeTimeline, RefreshNeverGoesBackAndStaysMonotoneUnderThreads) {
    Semaphore sem{Shared()};
    // The cached value is put ahead of the driver counter, which is still 0. Refresh must keep the
    // larger value and never move it back.
    sem.completed_tick = 100; // A concurrent refresher stored a newer value.
    sem.Refresh();
    EXPECT_EQ(sem.CompletedTick(), 100u);

    Semaphore clock{Shared()};
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<int> regressions{0};
    for (int t = 0; t < 4; ++t) {
        // Each reader checks that the value it sees never decreases between its own successive
        // reads while the host keeps raising the counter.
        readers.emplace_back([&] {
            u64 last = 0;
            while (!done.load()) {
                clock.Refresh();
                const u64 now = clock.CompletedTick();
                regressions += now < last;
                last = now;
            }
        });
    }
    for (u64 v = 1; v <= 200; ++v) {
        // The host signals 1..200 in order, each value greater than the last, as signalSemaphore
        // requires.
        HostSignal(clock, v);
    }
    done = true;
    for (auto& r : readers) {
        r.join();
    }
    // A final refresh after all signals makes the cached value reach exactly 200.
    clock.Refresh();
    EXPECT_EQ(regressions.load(), 0);
    EXPECT_EQ(clock.CompletedTick(), 200u);
}

class TestPool final : public ResourcePool {
public:
    // The pool grows four slots at a time, as the growth to slots 4..8 below shows.
    explicit TestPool(Semaphore* sem) : ResourcePool{sem, 4} {}
    std::size_t Commit() {
        return CommitResource();
    }
    std::size_t SearchStart() const {
        return search_start;
    }
    std::vector<u64>& Ticks() {
        return slot_ticks;
    }
    void SetSearchStart(std::size_t s) {
        search_start = s;
    }
    // Records each [begin, end) range the base class asks to allocate.
    std::vector<std::pair<std::size_t, std::size_t>> allocated;

protected:
    // Records the range instead of creating real resources, so only the slot bookkeeping is
    // tested.
    void Allocate(std::size_t begin, std::size_t end) override {
        allocated.emplace_back(begin, end);
    }
};

TEST(LavapipePools, ResourcePoolSearchWrapAndGrowth) {
    Semaphore sem{Shared()};
    TestPool pool{&sem};
    // First commit grows to 4 slots; the next goes to slot 1 though slot 0 would be free.
    EXPECT_EQ(pool.Commit(), 0u);
    EXPECT_EQ(pool.allocated.size(), 1u);
    EXPECT_EQ(pool.Ticks(), (std::vector<u64>{1, 0, 0, 0}));
    HostSignal(sem, 1);
    // Tick 1 is now completed and new commits are stamped with 2.
    sem.next_tick = 2;
    // The search continues after the last committed slot, so slot 1 is chosen even though slot 0
    // is already free.
    EXPECT_EQ(pool.Commit(), 1u);
    EXPECT_EQ(pool.Commit(), 2u);
    EXPECT_EQ(pool.Commit(), 3u);
    // After slot 3 the search start wraps to 0.
    EXPECT_EQ(pool.SearchStart(), 0u);
    // All four in flight (tick 2 > completed 1) except slot 0 (tick 1): wraps to slot 0.
    EXPECT_EQ(pool.Commit(), 0u);
    EXPECT_EQ(pool.SearchStart(), 1u);
    // Everything in flight and no progress after the refresh: grows, slot 4, search_start 5.
    EXPECT_EQ(pool.Commit(), 4u);
    EXPECT_EQ(pool.SearchStart(), 5u);
    EXPECT_EQ(pool.allocated.back(), (std::pair<std::size_t, std::size_t>{4, 8}));

    // Wrap case: 8 slots, search from 7, slot 7 in flight, slot 0 free: slot 0, then from 1.
    HostSignal(sem, 2);
    sem.next_tick = 3;
    // All eight slots are set to tick 3, which is in flight. Slot 0 gets tick 2, which is
    // completed.
    pool.Ticks().assign(8, 3);
    pool.Ticks()[0] = 2;
    pool.SetSearchStart(7);
    // Starting at 7, slot 7 is busy, so the search wraps and takes slot 0. Slot 0 is then
    // restamped with tick 3 and no growth happens.
    EXPECT_EQ(pool.Commit(), 0u);
    EXPECT_EQ(pool.SearchStart(), 1u);
    EXPECT_EQ(pool.Ticks()[0], 3u);
    EXPECT_EQ(pool.allocated.size(), 2u);
}

TEST(LavapipePools, CommandPoolHandsOutBuffersByTick) {
    auto& inst = Shared();
    Semaphore sem{inst};
    CommandPool pool{inst, &sem};
    const auto b0 = pool.Commit();
    // The first commit allocates the first four command buffers.
    EXPECT_EQ(pool.SlotCount(), 4u);
    const auto b1 = pool.Commit();
    EXPECT_NE(b0, b1);
    pool.Commit();
    pool.Commit();
    EXPECT_EQ(pool.SlotCount(), 4u);
    // All four still in flight: the pool grows.
    const auto b4 = pool.Commit();
    EXPECT_EQ(pool.SlotCount(), 8u);
    EXPECT_NE(b4, b0);
    // A committed buffer records and submits; its tick lies past the host signal.
    HostSignal(sem, 1);
    const auto cmd = pool.Commit();
    // The handed-out buffer must be in a state where begin/end are valid, which shows the pool
    // resets or freshly allocates it.
    Check(cmd.begin(
        vk::CommandBufferBeginInfo{.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    Check(cmd.end());
    sem.next_tick.store(2);
    // next_tick was set to 2, so this submission signals tick 2, past the host signal of 1.
    const u64 tick = sem.next_tick.fetch_add(1);
    SignalOnQueue(inst, sem, tick, cmd);
    sem.Wait(tick);
    EXPECT_GE(sem.CompletedTick(), tick);
}

// An owner for a one-binding descriptor set layout (a storage buffer seen by compute), destroyed
// with the object.
struct Layout {
    vk::Device device;
    vk::DescriptorSetLayout layout;
    explicit Layout(vk::Device d) : device{d} {
        const vk::DescriptorSetLayoutBinding binding{
            .binding = 0,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .descriptorCount = 1,
            .stageFlags = vk::ShaderStageFlagBits::eCompute,
        };
        // vulkan-hpp returns a result and a value pair here instead of throwing.
        auto [r, l] = device.createDescriptorSetLayout(
            vk::DescriptorSetLayoutCreateInfo{.bindingCount = 1, .pBindings = &binding});
        Check(r);
        layout = l;
    }
    ~Layout() {
        device.destroyDescriptorSetLayout(layout);
    }
};

TEST(LavapipePools, DescriptorHeapHandsOutBatchesOf32) {
    auto& inst = Shared();
    Semaphore sem{inst};
    DescriptorHeap heap{inst, &sem, DescriptorHeapSizes, 1024};
    Layout layout{inst.GetDevice()};
    int driver_calls = 0;
    std::vector<vk::DescriptorSet> allocated;
    // Wraps the real allocation so the test can count driver calls and see every set of each
    // batch.
    heap.SetAllocateFnForTesting([&](vk::Device d, vk::DescriptorPool p, vk::DescriptorSetLayout l,
                                     u32 count, vk::DescriptorSet* out) {
        ++driver_calls;
        std::vector<vk::DescriptorSetLayout> layouts(count, l);
        const vk::DescriptorSetAllocateInfo info{
            .descriptorPool = p, .descriptorSetCount = count, .pSetLayouts = layouts.data()};
        const auto r = d.allocateDescriptorSets(&info, out);
        allocated.assign(out, out + count);
        return r;
    });
    // A single driver call allocates a batch of 32 sets for the layout.
    const auto first = heap.Commit(layout.layout);
    EXPECT_EQ(driver_calls, 1);
    ASSERT_EQ(allocated.size(), 32u);
    // Sets are handed out from the back of the batch, so the first commit returns the 32nd set and
    // the rest follow in reverse order.
    EXPECT_EQ(first, allocated[31]);
    for (int i = 30; i >= 0; --i) {
        EXPECT_EQ(heap.Commit(layout.layout), allocated[i]);
    }
    EXPECT_EQ(driver_calls, 1);
    // The 33rd commit exhausts the batch and needs a second driver call.
    heap.Commit(layout.layout);
    EXPECT_EQ(driver_calls, 2);
}

TEST(LavapipePools, DescriptorHeapRetiresAndReusesFullPools) {
    auto& inst = Shared();
    Semaphore sem{inst};
    DescriptorHeap heap{inst, &sem, DescriptorHeapSizes, 1024};
    Layout a{inst.GetDevice()};
    Layout b{inst.GetDevice()};
    bool full = false;
    heap.SetAllocateFnForTesting([&](vk::Device d, vk::DescriptorPool p, vk::DescriptorSetLayout l,
                                     u32 count, vk::DescriptorSet* out) {
        // Fails exactly one allocation with out-of-pool-memory, then lets later attempts through.
        if (full) {
            full = false;
            return vk::Result::eErrorOutOfPoolMemory;
        }
        std::vector<vk::DescriptorSetLayout> layouts(count, l);
        const vk::DescriptorSetAllocateInfo info{
            .descriptorPool = p, .descriptorSetCount = count, .pSetLayouts = layouts.data()};
        return d.allocateDescriptorSets(&info, out);
    });
    heap.Commit(a.layout);
    // One set of the batch was used and 31 remain on the free list for layout a.
    EXPECT_EQ(heap.FreeSetCount(a.layout), 31u);
    const auto pool0 = heap.CurrentPool();

    // Full while the GPU has not passed the retire tick: a new pool; every free list emptied.
    full = true;
    // The current pool reports full and the GPU has not passed its retire tick, so it is retired
    // and a new pool serves b.
    heap.Commit(b.layout);
    EXPECT_NE(heap.CurrentPool(), pool0);
    EXPECT_EQ(heap.RetiredPoolCount(), 1u);
    // Layout a's free sets belonged to the retired pool, so its list is emptied rather than
    // reused.
    EXPECT_EQ(heap.FreeSetCount(a.layout), 0u);
    EXPECT_EQ(heap.FreeSetCount(b.layout), 31u);

    // Once the GPU passed it, the oldest retired pool is reset and reused.
    HostSignal(sem, sem.NextTick());
    // Signalling the next tick and refreshing lets the first retired pool count as finished by the
    // GPU.
    sem.Refresh();
    sem.next_tick = sem.NextTick() + 1;
    const auto pool1 = heap.CurrentPool();
    full = true;
    // The second pool is now full and retired, and the oldest retired pool, which has finished, is
    // reset and becomes current again. The retired count stays 1.
    heap.Commit(a.layout);
    EXPECT_EQ(heap.CurrentPool(), pool0);
    EXPECT_EQ(heap.RetiredPoolCount(), 1u);
    // b's free sets came from the pool just retired, so they are dropped as well.
    EXPECT_EQ(heap.FreeSetCount(b.layout), 0u);
    // The destructor waits for the retired pool's tick.
    HostSignal(sem, sem.NextTick());
    (void)pool1;
}

// A compute shader writes through a descriptor set from the heap into allocator memory; the
// host reads the result after the timeline tick.
TEST(LavapipeEndToEnd, ComputeWritesIntoAllocatedMemory) {
    auto& inst = Shared();
    const auto device = inst.GetDevice();
    Semaphore sem{inst};
    CommandPool pool{inst, &sem};
    DescriptorHeap heap{inst, &sem, DescriptorHeapSizes, 64};
    Layout layout{device};
    auto& a = inst.GetAllocator();
    constexpr u32 kCount = 256;
    // Download memory is mapped so the host can read the shader's output directly.
    auto out = MakeBuffer(a, kCount * 4, {.usage = MemoryUsage::Download, .mapped = true});
    ASSERT_TRUE(out->info.mapped_data);
    // The buffer is zeroed first so any value the shader did not write fails the check.
    std::memset(out->info.mapped_data, 0, kCount * 4);

    const vk::ShaderModule module = CompileSPV(kFillComp, device);
    ASSERT_TRUE(module);
    auto [r1, pipeline_layout] = device.createPipelineLayout(
        vk::PipelineLayoutCreateInfo{.setLayoutCount = 1, .pSetLayouts = &layout.layout});
    Check(r1);
    auto [r2, pipeline] = device.createComputePipeline(
        {}, vk::ComputePipelineCreateInfo{.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                    .module = module,
                                                    .pName = "main"},
                                          .layout = pipeline_layout});
    Check(r2);

    const auto set = heap.Commit(layout.layout);
    const vk::DescriptorBufferInfo buffer_info{
        .buffer = out->buffer, .offset = 0, .range = VK_WHOLE_SIZE};
    device.updateDescriptorSets(
        vk::WriteDescriptorSet{.dstSet = set,
                               .dstBinding = 0,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eStorageBuffer,
                               .pBufferInfo = &buffer_info},
        {});
    const auto cmd = pool.Commit();
    Check(cmd.begin(
        vk::CommandBufferBeginInfo{.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    cmd.bindDescriptorSets(vk::PipelineBindPoint::eCompute, pipeline_layout, 0, set, {});
    // kCount / 64 gives 4 workgroups in x.
    cmd.dispatch(kCount / 64, 1, 1);
    // Shader writes must be made available to host reads, otherwise the mapped values are not
    // guaranteed after the wait.
    const vk::MemoryBarrier barrier{.srcAccessMask = vk::AccessFlagBits::eShaderWrite,
                                    .dstAccessMask = vk::AccessFlagBits::eHostRead};
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader, vk::PipelineStageFlagBits::eHost,
                        {}, barrier, {}, {});
    Check(cmd.end());
    // Takes the next tick; the empty-command submit then signals it once the dispatch completes.
    const u64 tick = sem.next_tick.fetch_add(1);
    SignalOnQueue(inst, sem, tick, cmd);
    sem.Wait(tick);
    // Invalidate makes device writes visible to the mapping when the memory is non-coherent. It
    // comes after the wait so the writes are finished.
    Check(a.Invalidate(out->allocation, 0, VK_WHOLE_SIZE));
    const auto* values = static_cast<const u32*>(out->info.mapped_data);
    for (u32 i = 0; i < kCount; ++i) {
        // Each element must hold i * 3 + 1, so index 10 must read 31.
        ASSERT_EQ(values[i], i * 3 + 1) << i;
    }
    device.destroyPipeline(pipeline);
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyShaderModule(module);
}

TEST(LavapipeDeathTest, GpuIndexOutOfRangeStops) {
    // The threadsafe style re-runs the test binary for the death test, so the child does not
    // inherit the parent's threads or shared state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Index 1 is out of range when lavapipe is the only device. The expected exit code is 23 with
    // the message giving the index and the device count.
    EXPECT_EXIT(Instance(1, false), testing::ExitedWithCode(23),
                "Invalid physical device index 1 provided when only 1 devices exist");
}

void InvalidBufferCall() {
    // A fresh instance with validation on, so the error passes through this instance's messenger.
    Instance inst{-1, true};
    // Size 0 is invalid usage.
    const auto result = inst.GetDevice().createBuffer(
        vk::BufferCreateInfo{.size = 0, .usage = vk::BufferUsageFlagBits::eStorageBuffer});
    static_cast<void>(result);
    std::fprintf(stderr, "survived the invalid call\n");
    std::fflush(stderr);
    // _exit skips destructors and exit handlers. Reaching it means the invalid call did not stop
    // the process, and the marker on stderr proves that.
    _exit(0);
}

TEST(LavapipeDeathTest, ValidationErrorStopsWithCode24) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With the stop on (no environment override), the validation message causes exit code 24
    // before the marker is printed.
    EXPECT_EXIT(InvalidBufferCall(), testing::ExitedWithCode(24),
                "STOP: Vulkan validation error, stopped before GPU submission: "
                ".*VUID-VkBufferCreateInfo-size");
}

TEST(LavapipeDeathTest, ValidationErrorOnlyLoggedWhenStopIsOff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With VT_VK_STOP_ON_ERROR=0 the error is only logged. The process continues to the marker and
    // exits 0.
    EXPECT_EXIT(
        {
            setenv("VT_VK_STOP_ON_ERROR", "0", 1);
            InvalidBufferCall();
        },
        testing::ExitedWithCode(0),
        "<Error>.*VUID-VkBufferCreateInfo-size(.|\n)*survived the invalid call");
}

TEST(LavapipeDeathTest, NoDriverStopsWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With the ICD path pointing nowhere, the run must exit 23. The regex accepts either failing
    // at instance creation or finding no devices.
    EXPECT_EXIT(
        {
            setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
            Instance inst(-1, false);
        },
        testing::ExitedWithCode(23), "Failed to create instance: |No physical devices found");
}

// A lost device must not leave Wait re-waiting forever.
TEST(LavapipeDeathTest, FailedWaitStopsInsteadOfLooping) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The hooked wait always reports a lost device. Since tick 5 is never reached, Wait must exit
    // 23 rather than wait again.
    EXPECT_EXIT(
        {
            Semaphore sem{Shared()};
            VULKAN_HPP_DEFAULT_DISPATCHER.vkWaitSemaphores =
                [](VkDevice, const VkSemaphoreWaitInfo*, uint64_t) -> VkResult {
                return VK_ERROR_DEVICE_LOST;
            };
            sem.Wait(5);
        },
        testing::ExitedWithCode(23), "Failed to wait for master semaphore: ErrorDeviceLost");
}

TEST(LavapipeDeathTest, RefusedShaderModuleStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A refused shader module creation must end the run with code 23 and the assertion message
    // naming the result.
    EXPECT_EXIT(
        {
            const auto device = Shared().GetDevice();
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule =
                [](VkDevice, const VkShaderModuleCreateInfo*, const VkAllocationCallbacks*,
                   VkShaderModule*) -> VkResult { return VK_ERROR_INVALID_SHADER_NV; };
            CompileSPV(kFillComp, device);
        },
        testing::ExitedWithCode(23),
        "Assertion Failed!\nFailed to compile SPIR-V shader: ErrorInvalidShaderNV");
}

TEST(LavapipeWindow, SurfaceForAnSdlWindow) {
    // An SDL window needs an X display, so the test is skipped on a headless run.
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X display";
    }
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    // The window is created hidden with Vulkan support, so it is never shown but can still back a
    // surface.
    SDL_Window* window =
        SDL_CreateWindow("vk test", 0, 0, 64, 64, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    {
        Instance inst{window, -1, false, false};
        const auto surface = CreateSurface(inst.GetInstance(), window);
        ASSERT_TRUE(surface);
        // The surface must be presentable from the queue family the instance chose.
        const auto [r, supported] =
            inst.GetPhysicalDevice().getSurfaceSupportKHR(inst.GetQueueFamilyIndex(), surface);
        EXPECT_EQ(r, vk::Result::eSuccess);
        EXPECT_TRUE(supported);
        // The surface is destroyed inside the scope, while the instance that created it still
        // exists, as Vulkan requires.
        inst.GetInstance().destroySurfaceKHR(surface);
    }
    // The window and SDL are torn down only after the instance has gone out of scope.
    SDL_DestroyWindow(window);
    SDL_Quit();
}

} // namespace
