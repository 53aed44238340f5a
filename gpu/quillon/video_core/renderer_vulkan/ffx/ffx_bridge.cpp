/*
 * Implements the FFX backend interface on a Vulkan device. ffxVkFsr3_3_1_5BridgeInitializeBackend
 * installs the entry points: they create or import resources, stage constant data, build compute
 * pipelines and queue jobs, and ExecuteGpuJobs later records the queued jobs into a caller's
 * command buffer. Resources live in a slot table whose 1-based index is the FFX internal id, and
 * each record tracks its image layout and FFX state so that barriers are derived when needed and
 * external images are returned to their own layout at unregister. Constant buffers, descriptor
 * pools and the views of released imports carry the token set by BeginFrame, and they are recycled
 * only when RetireFrame is called with a token at or past it. One mutex guards the shared lists,
 * while commands are recorded outside it.
 */
#include "video_core/renderer_vulkan/ffx/ffx_bridge.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "video_core/renderer_vulkan/ffx/ffx_modules.h"

// A record of one image or buffer that the bridge knows. It is either owned (created and freed by
// the bridge) or external (a caller's image taken by handle). The FFX side names it by its slot
// id, and `layout` follows every barrier the bridge records, so each transition starts from the
// right layout.
struct FfxVkFsr3_3_1_5BridgeResource {
    // The FFX description. Imports fill it from their arguments, and CreateResource completes
    // mipCount when it is 0.
    FfxResourceDescription description{};
    VkImage image = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // Size of the bound allocation. GetEffectGpuMemoryUsage sums it over owned records.
    uint64_t allocation_size = 0;
    VkImageView view = VK_NULL_HANDLE;
    // One view per mip level, built only for storage images with more than one level. RunCompute
    // binds one of them to each storage binding.
    std::vector<VkImageView> mip_views;
    // Property flags of the chosen memory type. CreateResource checks them for host visibility and
    // coherence before it fills a buffer from the CPU.
    uint32_t memory_flags = 0;
    // The FFX resource state. Compute bindings, clears and barrier jobs update it as they move the
    // image.
    uint32_t state = 0;
    // The layout the image will have once every command recorded so far has run. EnsureImageLayout
    // changes it as soon as it records or batches a transition.
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    // For external images, the layout UnregisterResources moves the image back to, so the caller
    // gets it back as it was handed over.
    VkImageLayout return_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The state restored at unregister. RegisterResource replaces it with the state the caller
    // passes on each registration.
    uint32_t restore_state = 0;
    // Set only by CreateResource. DestroyRecord frees the image, buffer and memory only of owned
    // records; for the others it destroys only the views.
    bool owned = false;
    bool external = false;
    /// Imported from a native image for one dispatch; released at unregister.
    bool transient = false;
    // Format of the views when set. Otherwise CreateViews uses the Vulkan format of the
    // description's surface format.
    VkFormat view_format = VK_FORMAT_UNDEFINED;
    // Aspect used in barriers, clears and copies. Views of depth images narrow it to depth alone.
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
};

namespace {

using Resource = FfxVkFsr3_3_1_5BridgeResource;

/// A mapped uniform buffer that constant buffers are carved from. It is filled front to back and
/// starts over once every constant buffer in it was retired.
struct ConstantPage {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t* mapped = nullptr;
    // Capacity in bytes. Pages made by StageConstantBufferData hold at least 64 KiB.
    uint32_t size = 0;
    // Bytes handed out from the front. The counter restarts at 0 when the page becomes the current
    // page again.
    uint32_t used = 0;
    // Constant buffers carved from the page and not yet retired. A page is chosen again only when
    // this is 0.
    uint32_t live = 0;
    // When false, every staged write is followed by a flush of the mapped memory.
    bool coherent = true;
};

// One staged constant buffer, a range of a page. The address of this record is the
// FfxConstantBuffer data pointer, and RunCompute matches it to find the range.
struct ConstantBufferRecord {
    ConstantPage* page = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    uint32_t offset = 0;
    uint32_t size = 0;
    // The frame token current at staging. RetireFrame returns the range to its page once this
    // token is retired.
    uint64_t frame = 0;
};

/// A set allocated in a pool, kept with it for the frames that reuse the pool.
struct PooledSet {
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // Whether the set was handed out in the pool's current frame. ReleaseFrameObjects clears it
    // when the frame retires.
    bool taken = false;
};

/// Descriptor sets come from pools that each serve one frame. A retired pool keeps its sets: the
/// next frame that takes the pool writes them again instead of allocating (a frame's dispatches
/// repeat, so the sets come in the same order). A pool whose sets predate the destruction of a
/// pipeline is reset before it serves again, as a new layout may have the handle of a destroyed
/// one.
struct DescriptorPoolRecord {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    // Token of the frame the pool serves. RetireFrame moves the pool to the spares once that token
    // is retired.
    uint64_t frame = 0;
    uint32_t sets = 0;       ///< handed out for the frame
    uint64_t generation = 0; ///< of the bridge's pipelines when the kept sets were allocated
    std::vector<PooledSet> kept;
    size_t next = 0; ///< where the next set is looked for first
};

// Views of released transient imports that recorded commands may still read. They are destroyed
// once RetireFrame retires `frame`.
struct FrameViews {
    std::vector<VkImageView> views;
    uint64_t frame = 0;
};

} // namespace

// The state behind one FfxInterface: the device and its function table, the record table, and the
// per-frame stores of constant buffers, descriptor sets and views. `lock` guards the lists and
// counters. The handles inside records are read after the lock is released.
struct FfxVkFsr3_3_1_5Bridge {
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    const VkAllocationCallbacks* allocator = nullptr;
    // Device-level functions loaded in NewBridge. Every Vulkan call except the two physical-device
    // queries goes through this table.
    const Ffx::DeviceFunctions* vk = nullptr;
    // Memory types of the physical device. They stay zeroed when the bridge has no physical
    // device, so FindMemoryType then finds no type.
    VkPhysicalDeviceMemoryProperties memory{};
    std::mutex lock;
    // Slot i holds the record with id i + 1. A null slot is free, and Insert fills the first free
    // one.
    std::vector<std::unique_ptr<Resource>> resources;
    // Constant buffers of frames not yet retired, newest last.
    std::vector<std::unique_ptr<ConstantBufferRecord>> constant_buffers;
    std::vector<std::unique_ptr<ConstantBufferRecord>> spare_constant_buffers;
    std::vector<std::unique_ptr<ConstantPage>> constant_pages;
    ConstantPage* constant_page = nullptr; ///< the page being filled
    // Alignment of every constant buffer offset. NewBridge raises it to the device's limits, to no
    // less than 16.
    uint32_t constant_alignment = 256;
    std::vector<DescriptorPoolRecord> descriptor_pools; ///< in use, the current one last
    std::vector<DescriptorPoolRecord> spare_descriptor_pools;
    /// Counts pipeline destructions: kept sets of an older count are not used again.
    uint64_t pipeline_generation = 0;
    /// Queued jobs: the first `pending_count` entries. The slots past them keep their storage,
    /// so that queueing a job writes only what it uses.
    std::vector<FfxGpuJobDescription> pending;
    size_t pending_count = 0;
    std::vector<FfxGpuJobDescription> spare_jobs; ///< an emptied list kept for its capacity
    // Ids registered since the last UnregisterResources. Each external record appears once.
    std::vector<int32_t> registered;
    std::vector<int32_t> spare_registered; ///< an emptied list kept for its capacity
    std::vector<FrameViews> frame_views;
    /// Emptied lists of views, kept for their capacity.
    std::vector<std::vector<VkImageView>> spare_view_lists;
    /// Records of released imports, cleared, for the next imports.
    std::vector<std::unique_ptr<Resource>> spare_records;
    // The token from BeginFrame, stamped on constant buffers, descriptor pools and released views.
    uint64_t current_frame = 0;
    // Compute jobs recorded in total, reported by GetCounts.
    uint64_t dispatches = 0;
};

namespace {

using Bridge = FfxVkFsr3_3_1_5Bridge;

// InitializeBackend stores the bridge in the interface's device pointer. A null interface gives a
// null bridge, which every entry point rejects.
Bridge* BridgeOf(FfxInterface* itf) {
    return itf ? static_cast<Bridge*>(itf->device) : nullptr;
}

struct FormatPair {
    uint32_t surface;
    VkFormat format;
};

// Maps a surface format number to a Vulkan format, searched in order by SurfaceToVkFormat. Several
// numbers share one Vulkan format.
constexpr FormatPair kSurfaceToVk[] = {
    {1, VK_FORMAT_R32G32B32A32_SFLOAT},
    {2, VK_FORMAT_R32G32B32A32_UINT},
    {3, VK_FORMAT_R32G32B32A32_SFLOAT},
    {4, VK_FORMAT_R16G16B16A16_SFLOAT},
    {6, VK_FORMAT_R32G32_SFLOAT},
    {7, VK_FORMAT_R8_UINT},
    {8, VK_FORMAT_R32_UINT},
    {9, VK_FORMAT_R8G8B8A8_UNORM},
    {10, VK_FORMAT_R8G8B8A8_UNORM},
    {12, VK_FORMAT_R8G8B8A8_UNORM},
    {18, VK_FORMAT_R16G16_SFLOAT},
    {19, VK_FORMAT_R16G16_UINT},
    {20, VK_FORMAT_R16G16_SINT},
    {21, VK_FORMAT_R16_SFLOAT},
    {22, VK_FORMAT_R16_UINT},
    {23, VK_FORMAT_R16_UNORM},
    {24, VK_FORMAT_R16_SNORM},
    {25, VK_FORMAT_R8_UNORM},
    {26, VK_FORMAT_R8G8_UNORM},
    {27, VK_FORMAT_R8G8_UINT},
    {28, VK_FORMAT_R32_SFLOAT},
    {30, VK_FORMAT_R16G16B16A16_SFLOAT},
    {31, VK_FORMAT_R32G32_SFLOAT},
    {33, VK_FORMAT_R16G16_SFLOAT},
    {34, VK_FORMAT_R16_SFLOAT},
    {35, VK_FORMAT_R8_UNORM},
    {36, VK_FORMAT_R8G8_UNORM},
    {37, VK_FORMAT_R32_SFLOAT},
    {38, VK_FORMAT_R32G32_UINT},
    {39, VK_FORMAT_R8_SNORM},
};

// The reverse mapping, with one surface number per Vulkan format. A format missing here has no
// surface number, and ImportImage rejects it.
constexpr FormatPair kVkToSurface[] = {
    {25, VK_FORMAT_R8_UNORM},         {39, VK_FORMAT_R8_SNORM},
    {7, VK_FORMAT_R8_UINT},           {26, VK_FORMAT_R8G8_UNORM},
    {27, VK_FORMAT_R8G8_UINT},        {10, VK_FORMAT_R8G8B8A8_UNORM},
    {23, VK_FORMAT_R16_UNORM},        {24, VK_FORMAT_R16_SNORM},
    {22, VK_FORMAT_R16_UINT},         {21, VK_FORMAT_R16_SFLOAT},
    {19, VK_FORMAT_R16G16_UINT},      {20, VK_FORMAT_R16G16_SINT},
    {18, VK_FORMAT_R16G16_SFLOAT},    {4, VK_FORMAT_R16G16B16A16_SFLOAT},
    {8, VK_FORMAT_R32_UINT},          {28, VK_FORMAT_R32_SFLOAT},
    {38, VK_FORMAT_R32G32_UINT},      {6, VK_FORMAT_R32G32_SFLOAT},
    {2, VK_FORMAT_R32G32B32A32_UINT}, {3, VK_FORMAT_R32G32B32A32_SFLOAT},
};

// Formats that a clear job fills with integer values. The other formats take the float colour as
// it is.
bool IsIntegerFormat(VkFormat f) {
    switch (f) {
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R8G8_UINT:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16_SINT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32B32A32_UINT:
        return true;
    default:
        return false;
    }
}

// The aspect of a transient import when the caller gives none: depth, depth and stencil, or colour
// for every other format.
VkImageAspectFlags AspectOf(VkFormat f) {
    switch (f) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    default:
        return VK_IMAGE_ASPECT_COLOR_BIT;
    }
}

/// The layout a resource state asks for. Generic read (compute read and copy source together)
/// is read by shaders.
VkImageLayout LayoutForState(uint32_t state) {
    if (state == FFX_RESOURCE_STATE_GENERIC_READ) {
        return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    }
    // The order of these tests sets precedence. For example, UNORDERED_ACCESS together with
    // COPY_SRC gives GENERAL, because unordered access is tested first.
    if (state & FFX_RESOURCE_STATE_UNORDERED_ACCESS) {
        return VK_IMAGE_LAYOUT_GENERAL;
    }
    if (state & FFX_RESOURCE_STATE_COPY_DEST) {
        return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    }
    if (state & FFX_RESOURCE_STATE_RENDER_TARGET) {
        return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    }
    if (state & FFX_RESOURCE_STATE_DEPTH_ATTACHMENT) {
        return VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    }
    if (state & FFX_RESOURCE_STATE_PRESENT) {
        return VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    }
    if (state & FFX_RESOURCE_STATE_COPY_SRC) {
        return VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    }
    // COMMON is reached only when none of the bits above matched. Any state left after it is
    // treated as read by shaders.
    if (state == FFX_RESOURCE_STATE_COMMON) {
        return VK_IMAGE_LAYOUT_GENERAL;
    }
    return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// The FFX state that matches a layout the bridge uses for its own work. GENERAL gives
// UNORDERED_ACCESS and read-only gives COMPUTE_READ. Any other layout keeps `old_state`.
uint32_t StateForLayout(VkImageLayout layout, uint32_t old_state) {
    switch (layout) {
    case VK_IMAGE_LAYOUT_GENERAL:
        return FFX_RESOURCE_STATE_UNORDERED_ACCESS;
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
        return FFX_RESOURCE_STATE_COMPUTE_READ;
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        return FFX_RESOURCE_STATE_COPY_SRC;
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        return FFX_RESOURCE_STATE_COPY_DEST;
    default:
        return old_state;
    }
}

// Stage and access that a transition out of `layout` must wait for. Undefined and present layouts
// hold no pending work, so such barriers start at top of pipe with no access. Layouts not listed
// are taken as compute reads and writes.
void SourceOf(VkImageLayout layout, VkPipelineStageFlags& stage, VkAccessFlags& access) {
    switch (layout) {
    case VK_IMAGE_LAYOUT_UNDEFINED:
    case VK_IMAGE_LAYOUT_PRESENT_SRC_KHR:
        stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
        access = 0;
        break;
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        access = VK_ACCESS_TRANSFER_READ_BIT;
        break;
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        access = VK_ACCESS_TRANSFER_WRITE_BIT;
        break;
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
        stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        access = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT;
        break;
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
        stage =
            VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
        access = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
                 VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT;
        break;
    default:
        stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        access = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        break;
    }
}

// Stage and access that must wait for a transition into `layout`. GENERAL and read-only layouts
// are taken as compute-shader use, since all of the bridge's shader work is compute.
void DestinationOf(VkImageLayout layout, VkPipelineStageFlags& stage, VkAccessFlags& access) {
    switch (layout) {
    case VK_IMAGE_LAYOUT_GENERAL:
        stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        access = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        break;
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        access = VK_ACCESS_TRANSFER_READ_BIT;
        break;
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        access = VK_ACCESS_TRANSFER_WRITE_BIT;
        break;
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
        stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        access = VK_ACCESS_SHADER_READ_BIT;
        break;
    default:
        // Layouts of other work (attachments, presentation): whatever comes next waits.
        stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
        access = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        break;
    }
}

/// Barriers gathered while the jobs are recorded and issued in one call before the next command
/// that needs them: a dispatch then waits behind one barrier instead of one per image.
struct BarrierBatch {
    // Barriers one batch can hold. A seventeenth transition flushes the first sixteen before it is
    // added.
    static constexpr uint32_t kCapacity = 16;
    // The stages of all gathered barriers, ORed together, so the single call waits on their union.
    VkPipelineStageFlags src_stage = 0;
    VkPipelineStageFlags dst_stage = 0;
    // Whether the flush adds one global shader read-and-write memory barrier. GlobalBarrier sets
    // it.
    bool memory = false;
    uint32_t count = 0;
    VkImageMemoryBarrier images[kCapacity];
};

// Issues everything gathered as one vkCmdPipelineBarrier and then empties the batch. A null or
// empty batch records nothing.
void FlushBarriers(Bridge* b, VkCommandBuffer cmd, BarrierBatch* batch) {
    if (!batch || (!batch->memory && batch->count == 0)) {
        return;
    }
    VkMemoryBarrier memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    memory.srcAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    memory.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    b->vk->vkCmdPipelineBarrier(cmd, batch->src_stage, batch->dst_stage, 0, batch->memory ? 1 : 0,
                                &memory, 0, nullptr, batch->count, batch->images);
    batch->src_stage = batch->dst_stage = 0;
    batch->memory = false;
    batch->count = 0;
}

/// Moves `r` to `layout`: at once without a batch, else with the batch's next barrier.
void EnsureImageLayout(Bridge* b, VkCommandBuffer cmd, Resource* r, VkImageLayout layout,
                       BarrierBatch* batch = nullptr) {
    // Buffers have no image and no layout. An image already in `layout` needs no barrier.
    if (!r->image || r->layout == layout) {
        return;
    }
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    VkPipelineStageFlags src_stage = 0;
    VkPipelineStageFlags dst_stage = 0;
    SourceOf(r->layout, src_stage, barrier.srcAccessMask);
    DestinationOf(layout, dst_stage, barrier.dstAccessMask);
    barrier.oldLayout = r->layout;
    barrier.newLayout = layout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = r->image;
    // The transition covers every mip and every layer, because the record tracks one layout for
    // the whole image.
    barrier.subresourceRange = {r->aspect, 0, VK_REMAINING_MIP_LEVELS, 0,
                                VK_REMAINING_ARRAY_LAYERS};
    // The tracked layout changes here, before the barrier is issued. A later transition in the
    // same batch therefore starts from the new layout.
    r->layout = layout;
    if (!batch) {
        b->vk->vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1,
                                    &barrier);
        return;
    }
    // Barriers of one call are not ordered among themselves: a second transition of the same
    // image goes into the next call.
    bool again = batch->count == BarrierBatch::kCapacity;
    for (uint32_t i = 0; i < batch->count && !again; ++i) {
        again = batch->images[i].image == r->image;
    }
    if (again) {
        FlushBarriers(b, cmd, batch);
    }
    // The barrier joins the batch only after the full-or-repeated check, and its stages widen the
    // batch's masks.
    batch->images[batch->count++] = barrier;
    batch->src_stage |= src_stage;
    batch->dst_stage |= dst_stage;
}

/// Makes every shader write visible to the shaders that follow.
void GlobalBarrier(Bridge* b, VkCommandBuffer cmd, BarrierBatch* batch = nullptr) {
    // With a batch, only the flag and the compute stages are recorded; FlushBarriers adds the
    // memory barrier later.
    if (batch) {
        batch->memory = true;
        batch->src_stage |= VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        batch->dst_stage |= VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        return;
    }
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    b->vk->vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr, 0,
                                nullptr);
}

// Views always belong to the bridge, imported images included. The handles are cleared, so a
// second call destroys nothing.
void DestroyViews(Bridge* b, Resource* r) {
    if (r->view) {
        b->vk->vkDestroyImageView(b->device, r->view, b->allocator);
    }
    for (VkImageView v : r->mip_views) {
        b->vk->vkDestroyImageView(b->device, v, b->allocator);
    }
    r->view = VK_NULL_HANDLE;
    r->mip_views.clear();
}

// Destroys the objects of a record, which stays in place for the caller to free or recycle. Image,
// buffer and memory are left alone unless the record is owned, but their handles are cleared
// either way.
void DestroyRecord(Bridge* b, Resource* r) {
    DestroyViews(b, r);
    if (r->owned) {
        if (r->image) {
            b->vk->vkDestroyImage(b->device, r->image, b->allocator);
        }
        if (r->buffer) {
            b->vk->vkDestroyBuffer(b->device, r->buffer, b->allocator);
        }
        if (r->memory) {
            b->vk->vkFreeMemory(b->device, r->memory, b->allocator);
        }
    }
    r->image = VK_NULL_HANDLE;
    r->buffer = VK_NULL_HANDLE;
    r->memory = VK_NULL_HANDLE;
}

// Builds the full view and, for storage images with several mips, one view per mip. It returns
// false on an unknown format or a failed creation and may leave some views made; callers then call
// DestroyViews or DestroyRecord.
bool CreateViews(Bridge* b, Resource* r) {
    const VkFormat format = r->view_format != VK_FORMAT_UNDEFINED
                                ? r->view_format
                                : ffxVkFsr3_3_1_5SurfaceToVkFormat(r->description.format);
    if (format == VK_FORMAT_UNDEFINED) {
        return false;
    }
    // The description's depth counts array layers here. A value of 0 or 1 gives a plain 2D view;
    // more gives a 2D array view over every layer.
    const uint32_t layers = std::max(r->description.depth, 1u);
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = r->image;
    info.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    // A view of a depth-and-stencil image may show one aspect only.
    const VkImageAspectFlags view_aspect = (r->aspect & VK_IMAGE_ASPECT_DEPTH_BIT)
                                               ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT}
                                               : r->aspect;
    // The full view covers every mip, with a mipCount of 0 taken as 1. Sampled bindings use this
    // view.
    info.subresourceRange = {view_aspect, 0, std::max(r->description.mipCount, 1u), 0, layers};
    if (b->vk->vkCreateImageView(b->device, &info, b->allocator, &r->view) != VK_SUCCESS) {
        r->view = VK_NULL_HANDLE;
        return false;
    }
    // Storage bindings take one mip level; with a single level that is the whole view.
    if ((r->description.usage & FFX_RESOURCE_USAGE_UAV) && r->description.mipCount > 1) {
        // For example, mipCount 4 yields mip views 0 to 3, each with a levelCount of 1.
        for (uint32_t mip = 0; mip < std::max(r->description.mipCount, 1u); ++mip) {
            info.subresourceRange.baseMipLevel = mip;
            info.subresourceRange.levelCount = 1;
            VkImageView view = VK_NULL_HANDLE;
            if (b->vk->vkCreateImageView(b->device, &info, b->allocator, &view) != VK_SUCCESS) {
                return false;
            }
            r->mip_views.push_back(view);
        }
    }
    return true;
}

/// An empty record: a released import's when there is one.
std::unique_ptr<Resource> NewRecord(Bridge* b) {
    {
        // The lock covers only the spare list. The fresh allocation below is made without it.
        std::scoped_lock lock{b->lock};
        if (!b->spare_records.empty()) {
            std::unique_ptr<Resource> r = std::move(b->spare_records.back());
            b->spare_records.pop_back();
            return r;
        }
    }
    // This is null when memory runs out, and every caller checks for that.
    return std::unique_ptr<Resource>(new (std::nothrow) Resource());
}

/// Keeps a record whose objects were destroyed or handed on, cleared, for NewRecord.
void RecycleRecord(Bridge* b, std::unique_ptr<Resource> r) {
    // The vector of mip views keeps its capacity across reuse. Only its handles are dropped, and
    // by now they are destroyed or handed on.
    std::vector<VkImageView> mip_views = std::move(r->mip_views);
    mip_views.clear();
    *r = Resource{};
    r->mip_views = std::move(mip_views);
    std::scoped_lock lock{b->lock};
    // A record that cannot be kept is freed by the unique_ptr instead.
    try {
        b->spare_records.push_back(std::move(r));
    } catch (const std::bad_alloc&) {
    }
}

// Puts a record into the first empty slot (or a new one); returns its id.
int32_t Insert(Bridge* b, std::unique_ptr<Resource> r) {
    // Ids are 1-based so that 0 can mean no record, as in IdOf. For example, with slots [A, null,
    // C] a new record takes slot 1 and gets id 2.
    std::scoped_lock lock{b->lock};
    for (size_t i = 0; i < b->resources.size(); ++i) {
        if (!b->resources[i]) {
            b->resources[i] = std::move(r);
            return static_cast<int32_t>(i + 1);
        }
    }
    b->resources.push_back(std::move(r));
    return static_cast<int32_t>(b->resources.size());
}

// Caller holds the lock.
Resource* Lookup(Bridge* b, int32_t id) {
    // An id of 0, a negative id or one past the table gives null. A freed slot gives null through
    // get().
    if (id < 1 || static_cast<size_t>(id) > b->resources.size()) {
        return nullptr;
    }
    return b->resources[id - 1].get();
}

// Finds a record by its address, which checks that a pointer handed out earlier still names a live
// record. It returns 0 for null or unknown pointers and is linear in the table size.
int32_t IdOf(Bridge* b, const void* record) {
    for (size_t i = 0; i < b->resources.size(); ++i) {
        if (record && b->resources[i].get() == record) {
            return static_cast<int32_t>(i + 1);
        }
    }
    return 0;
}

// Returns the first memory type that `allowed` permits (one bit per type index) and that has all
// `required` flags. For example, with allowed 0b0110, if type 1 lacks a flag and type 2 has them
// all, the result is 2. It returns -1 when no type fits.
int FindMemoryType(const Bridge* b, uint32_t allowed, VkMemoryPropertyFlags required) {
    for (uint32_t i = 0; i < b->memory.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) &&
            (b->memory.memoryTypes[i].propertyFlags & required) == required) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

Bridge* NewBridge(VkPhysicalDevice physical, VkDevice device,
                  const VkAllocationCallbacks* allocator, PFN_vkGetDeviceProcAddr loader) {
    if (!device) {
        return nullptr;
    }
    // An incomplete function table means no bridge is made. The bridge keeps a pointer to the
    // table, so the table must outlive it.
    const Ffx::DeviceFunctions& fns = Ffx::GetDeviceFunctions(device, loader);
    if (!fns.complete) {
        return nullptr;
    }
    Bridge* b = new (std::nothrow) Bridge();
    if (!b) {
        return nullptr;
    }
    b->physical = physical;
    b->device = device;
    b->allocator = allocator;
    b->vk = &fns;
    // Without a physical device the memory properties stay zeroed and the alignment stays 256.
    // CreateResource and StageConstantBufferData then refuse to work.
    if (physical) {
        vkGetPhysicalDeviceMemoryProperties(physical, &b->memory);
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(physical, &properties);
        // For example, minUniformBufferOffsetAlignment 64 and nonCoherentAtomSize 256 give 256.
        // That makes every constant offset valid both for binding and for flushing non-coherent
        // memory.
        b->constant_alignment = static_cast<uint32_t>(
            std::max<VkDeviceSize>({properties.limits.minUniformBufferOffsetAlignment,
                                    properties.limits.nonCoherentAtomSize, 16}));
    }
    return b;
}

/// A new mapped uniform buffer of `size` bytes for constant buffers (caller holds the lock).
ConstantPage* NewConstantPage(Bridge* b, uint32_t size) {
    const auto& vk = *b->vk;
    auto page = std::unique_ptr<ConstantPage>(new (std::nothrow) ConstantPage{});
    if (!page) {
        return nullptr;
    }
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    if (vk.vkCreateBuffer(b->device, &info, b->allocator, &page->buffer) != VK_SUCCESS) {
        return nullptr;
    }
    VkMemoryRequirements req{};
    vk.vkGetBufferMemoryRequirements(b->device, page->buffer, &req);
    // Only host visibility is required. Whether the chosen type is also coherent decides, through
    // `coherent`, whether staging must flush.
    const int type = FindMemoryType(b, req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<uint32_t>(type);
    // Each failure destroys what was made so far, and the page struct itself is freed by its
    // unique_ptr.
    if (type < 0 ||
        vk.vkAllocateMemory(b->device, &mai, b->allocator, &page->memory) != VK_SUCCESS) {
        vk.vkDestroyBuffer(b->device, page->buffer, b->allocator);
        return nullptr;
    }
    void* mapped = nullptr;
    if (vk.vkBindBufferMemory(b->device, page->buffer, page->memory, 0) != VK_SUCCESS ||
        vk.vkMapMemory(b->device, page->memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
        vk.vkDestroyBuffer(b->device, page->buffer, b->allocator);
        vk.vkFreeMemory(b->device, page->memory, b->allocator);
        return nullptr;
    }
    page->mapped = static_cast<uint8_t*>(mapped);
    page->size = size;
    page->coherent =
        (b->memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    ConstantPage* raw = page.get();
    // Pages are freed only with the bridge. Staging instead reuses a page that has no live buffers
    // left.
    b->constant_pages.push_back(std::move(page));
    return raw;
}

/// Returns retired constant buffers to their pages, resets retired descriptor pools and
/// destroys retired views.
void ReleaseFrameObjects(Bridge* b, std::vector<std::unique_ptr<ConstantBufferRecord>>& cbs,
                         std::vector<DescriptorPoolRecord>& pools, std::vector<FrameViews>& views) {
    // The views are destroyed before the lock is taken. The caller has already removed these
    // objects from the bridge's lists.
    for (auto& fv : views) {
        for (VkImageView v : fv.views) {
            b->vk->vkDestroyImageView(b->device, v, b->allocator);
        }
    }
    std::scoped_lock lock{b->lock};
    for (auto& cb : cbs) {
        // Lowering the page's live count lets StageConstantBufferData reuse the page once the
        // count reaches 0.
        if (cb->page && cb->page->live > 0) {
            --cb->page->live;
        }
        cb->page = nullptr;
        b->spare_constant_buffers.push_back(std::move(cb));
    }
    // Pools are not reset here. Their kept sets stay for the next frame that takes the pool,
    // marked free and searched again from the start.
    for (DescriptorPoolRecord& p : pools) {
        for (PooledSet& k : p.kept) {
            k.taken = false;
        }
        p.next = 0;
        p.sets = 0;
        b->spare_descriptor_pools.push_back(std::move(p));
    }
    for (auto& fv : views) {
        fv.views.clear();
        b->spare_view_lists.push_back(std::move(fv.views));
    }
}

/// A descriptor set of `layout` for the current frame: one the current pool kept from an earlier
/// frame, else a new one (caller holds the lock).
VkDescriptorSet AllocateDescriptorSet(Bridge* b, VkDescriptorSetLayout layout) {
    // Attempt 0 uses the current pool when it serves the current frame, and otherwise takes a
    // spare or new pool. Attempt 1 runs only after allocating from the current pool failed, and it
    // always takes another pool.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (b->descriptor_pools.empty() || b->descriptor_pools.back().frame != b->current_frame ||
            attempt == 1) {
            DescriptorPoolRecord record;
            if (!b->spare_descriptor_pools.empty()) {
                record = std::move(b->spare_descriptor_pools.back());
                b->spare_descriptor_pools.pop_back();
                // The pool taken after a full one (attempt 1) starts empty.
                if (record.generation != b->pipeline_generation || attempt == 1) {
                    b->vk->vkResetDescriptorPool(b->device, record.pool, 0);
                    record.kept.clear();
                }
            } else {
                // A new pool holds up to 128 sets, with the per-type descriptor counts below.
                const VkDescriptorPoolSize sizes[] = {
                    {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 512},
                    {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 512},
                    {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 128},
                    {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 128},
                    {VK_DESCRIPTOR_TYPE_SAMPLER, 128},
                };
                VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
                info.maxSets = 128;
                info.poolSizeCount = static_cast<uint32_t>(sizeof(sizes) / sizeof(sizes[0]));
                info.pPoolSizes = sizes;
                if (b->vk->vkCreateDescriptorPool(b->device, &info, b->allocator, &record.pool) !=
                    VK_SUCCESS) {
                    return VK_NULL_HANDLE;
                }
            }
            // Whichever pool was taken now serves this frame. It is stamped with the current
            // generation, so its sets count as current.
            record.frame = b->current_frame;
            record.sets = 0;
            record.next = 0;
            record.generation = b->pipeline_generation;
            try {
                // If the list cannot grow, the pool is destroyed, along with any kept sets it
                // held.
                b->descriptor_pools.push_back(std::move(record));
            } catch (const std::bad_alloc&) {
                b->vk->vkDestroyDescriptorPool(b->device, record.pool, b->allocator);
                return VK_NULL_HANDLE;
            }
        }
        DescriptorPoolRecord& current = b->descriptor_pools.back();
        // The sets of a frame come in the order of the last frame that used the pool. After a
        // pipeline was destroyed, the pool's kept sets wait for the reset that its next frame
        // brings.
        const size_t kept = current.generation == b->pipeline_generation ? current.kept.size() : 0;
        for (size_t n = 0; n < kept; ++n) {
            // The search wraps around from `next`. With 5 kept sets and next at 3, the order is 3,
            // 4, 0, 1, 2, so a frame that repeats the last frame's dispatches finds each set on
            // the first try.
            const size_t i = current.next + n < kept ? current.next + n : current.next + n - kept;
            PooledSet& k = current.kept[i];
            if (!k.taken && k.layout == layout) {
                k.taken = true;
                current.next = i + 1;
                ++current.sets;
                return k.set;
            }
        }
        VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        info.descriptorPool = current.pool;
        info.descriptorSetCount = 1;
        info.pSetLayouts = &layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        // When the pool is full this allocation fails and the loop takes a new pool once. The full
        // pool stays in the list and is retired with its frame.
        if (b->vk->vkAllocateDescriptorSets(b->device, &info, &set) == VK_SUCCESS) {
            try {
                current.kept.push_back({layout, set, true});
            } catch (const std::bad_alloc&) {
                return VK_NULL_HANDLE;
            }
            current.next = current.kept.size();
            ++current.sets;
            return set;
        }
    }
    // Both pools failed, or no pool could be made. RunCompute reports this as out of memory.
    return VK_NULL_HANDLE;
}

/// Copies what a job uses: the bindings past a compute job's counts are left as they were (they
/// are never read).
void CopyJob(FfxGpuJobDescription& out, const FfxGpuJobDescription& in) {
    // For a non-compute job only the descriptor of its type is copied. DISCARD and unknown types
    // copy only the type.
    out.jobType = in.jobType;
    if (in.jobType != FFX_GPU_JOB_COMPUTE) {
        switch (in.jobType) {
        case FFX_GPU_JOB_CLEAR_FLOAT:
            out.clearJobDescriptor = in.clearJobDescriptor;
            break;
        case FFX_GPU_JOB_COPY:
            out.copyJobDescriptor = in.copyJobDescriptor;
            break;
        case FFX_GPU_JOB_BARRIER:
            out.barrierDescriptor = in.barrierDescriptor;
            break;
        default:
            break;
        }
        return;
    }
    const FfxComputeJobDescription& c = in.computeJobDescriptor;
    FfxComputeJobDescription& o = out.computeJobDescriptor;
    o.pipeline = c.pipeline;
    std::copy_n(c.dimensions, 3, o.dimensions);
    o.srvTextureCount = c.srvTextureCount;
    o.uavTextureCount = c.uavTextureCount;
    o.srvBufferCount = c.srvBufferCount;
    o.uavBufferCount = c.uavBufferCount;
    o.cbCount = c.cbCount;
    // ScheduleGpuJob has already checked these counts against the array sizes, so each copy stays
    // in bounds.
    std::copy_n(c.srvTextures, c.srvTextureCount, o.srvTextures);
    std::copy_n(c.uavTextures, c.uavTextureCount, o.uavTextures);
    std::copy_n(c.srvBuffers, c.srvBufferCount, o.srvBuffers);
    std::copy_n(c.uavBuffers, c.uavBufferCount, o.uavBuffers);
    std::copy_n(c.cbs, c.cbCount, o.cbs);
}

// Walks the pipeline's bindings in order and takes the job's textures, buffers and constant
// buffers of each class in their own order. The job must therefore list each class in binding
// order, and every count must be used up exactly.
FfxErrorCode RunCompute(Bridge* b, VkCommandBuffer cmd, const FfxComputeJobDescription& job,
                        BarrierBatch* batch) {
    if (!job.pipeline || !job.pipeline->pipeline) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    auto* pipeline = static_cast<FfxVkFsr3_3_1_5BridgePipeline*>(job.pipeline->pipeline);
    if (!pipeline->pipeline) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // Only the first `entry_count` entries are filled in (each in full).
    FfxVkFsr3_3_1_5DescriptorEntry entries[FFX_VK_MAX_PIPELINE_BINDINGS];
    // The records behind the entries (null for buffers), looked up under the one lock that also
    // allocates the set; images move to their layouts afterwards.
    Resource* images[FFX_VK_MAX_PIPELINE_BINDINGS];
    uint32_t entry_count = 0;
    uint32_t srv = 0, uav = 0, srv_buf = 0, uav_buf = 0, cb = 0;
    VkDescriptorSet set = VK_NULL_HANDLE;
    {
        std::scoped_lock lock{b->lock};
        for (uint32_t i = 0; i < pipeline->bindingCount; ++i) {
            const auto& binding = pipeline->bindings[i];
            // A sampler binding leaves this slot to be overwritten by the next binding, because
            // entry_count does not advance for samplers.
            FfxVkFsr3_3_1_5DescriptorEntry& e = entries[entry_count];
            e = FfxVkFsr3_3_1_5DescriptorEntry{};
            e.name = binding.name;
            images[entry_count] = nullptr;
            switch (binding.descriptorClass) {
            case FFX_VK_BINDING_SAMPLED_IMAGE:
            case FFX_VK_BINDING_STORAGE_IMAGE: {
                const bool storage = binding.descriptorClass == FFX_VK_BINDING_STORAGE_IMAGE;
                // A pipeline that wants more bindings of a class than the job gives fails the job.
                if (storage ? uav >= job.uavTextureCount : srv >= job.srvTextureCount) {
                    return FFX_ERROR_BACKEND_API_ERROR;
                }
                const FfxTextureBinding& t =
                    storage ? job.uavTextures[uav++] : job.srvTextures[srv++];
                Resource* r = Lookup(b, t.resource.internalIndex);
                if (!r || !r->image || !r->view) {
                    return FFX_ERROR_BACKEND_API_ERROR;
                }
                images[entry_count] = r;
                e.layout =
                    storage ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
                if (storage && !r->mip_views.empty()) {
                    // A storage binding gets the view of its requested mip, with mips past the
                    // last one clamped. For example, mip 6 with 4 mip views uses view 3.
                    e.view = r->mip_views[std::min<size_t>(t.mip, r->mip_views.size() - 1)];
                } else {
                    e.view = r->view;
                }
                break;
            }
            case FFX_VK_BINDING_READ_BUFFER:
            case FFX_VK_BINDING_WRITTEN_BUFFER: {
                const bool written = binding.descriptorClass == FFX_VK_BINDING_WRITTEN_BUFFER;
                if (written ? uav_buf >= job.uavBufferCount : srv_buf >= job.srvBufferCount) {
                    return FFX_ERROR_BACKEND_API_ERROR;
                }
                const FfxBufferBinding& bb =
                    written ? job.uavBuffers[uav_buf++] : job.srvBuffers[srv_buf++];
                Resource* r = Lookup(b, bb.resource.internalIndex);
                // The offset must fall inside the buffer. For buffer records, width is the size in
                // bytes.
                if (!r || !r->buffer || bb.offset >= r->description.width) {
                    return FFX_ERROR_BACKEND_API_ERROR;
                }
                e.buffer = r->buffer;
                e.offset = bb.offset;
                // A size of 0 binds the rest of the buffer. For example, width 1024 with offset
                // 256 gives a range of 768.
                e.range = bb.size ? bb.size : r->description.width - bb.offset;
                break;
            }
            case FFX_VK_BINDING_SAMPLER:
                continue;
            case FFX_VK_BINDING_CONSTANT_BUFFER: {
                if (cb >= job.cbCount) {
                    return FFX_ERROR_BACKEND_API_ERROR;
                }
                const FfxConstantBuffer& c = job.cbs[cb++];
                const ConstantBufferRecord* rec = nullptr;
                // The newest constant buffers are the likely ones.
                for (auto it = b->constant_buffers.rbegin(); it != b->constant_buffers.rend();
                     ++it) {
                    // c.data holds the record address that StageConstantBufferData returned. A
                    // constant buffer whose frame was already retired is no longer in the list, so
                    // the job fails.
                    if (it->get() == c.data) {
                        rec = it->get();
                        break;
                    }
                }
                if (!rec) {
                    return FFX_ERROR_BACKEND_API_ERROR;
                }
                e.buffer = rec->buffer;
                e.offset = rec->offset;
                e.range = rec->size;
                break;
            }
            default:
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            ++entry_count;
        }
        // Bindings the job gave but the pipeline never took also fail the job.
        if (srv != job.srvTextureCount || uav != job.uavTextureCount ||
            srv_buf != job.srvBufferCount || uav_buf != job.uavBufferCount || cb != job.cbCount) {
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        // A failed allocation is reported only after the loop below. Its transitions are already
        // in the batch and are issued by the next flush.
        set = AllocateDescriptorSet(b, pipeline->setLayout);
    }
    // The transitions join the batch after the lock is released. Each record's state follows its
    // new layout through StateForLayout.
    for (uint32_t i = 0; i < entry_count; ++i) {
        if (Resource* r = images[i]) {
            EnsureImageLayout(b, cmd, r, entries[i].layout, batch);
            r->state = StateForLayout(entries[i].layout, r->state);
        }
    }
    if (!set) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    if (ffxVkFsr3_3_1_5WriteDescriptorSet(pipeline, entries, entry_count, set) != 0) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // The batch is issued just before the dispatch, so every transition and memory barrier
    // gathered since the last command comes before it.
    FlushBarriers(b, cmd, batch);
    b->vk->vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline->pipeline);
    b->vk->vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline->layout, 0, 1,
                                   &set, 0, nullptr);
    b->vk->vkCmdDispatch(cmd, job.dimensions[0], job.dimensions[1], job.dimensions[2]);
    return FFX_OK;
}

/// Records one job; barriers and the transitions of compute jobs gather in `batch`, which is
/// issued before any other command.
FfxErrorCode RunJob(Bridge* b, VkCommandBuffer cmd, const FfxGpuJobDescription& job,
                    BarrierBatch& batch) {
    // Clears and copies record commands at once, so the gathered barriers must be issued first.
    // Compute and barrier jobs only add to the batch.
    if (job.jobType != FFX_GPU_JOB_COMPUTE && job.jobType != FFX_GPU_JOB_BARRIER) {
        FlushBarriers(b, cmd, &batch);
    }
    switch (job.jobType) {
    case FFX_GPU_JOB_CLEAR_FLOAT: {
        Resource* r = nullptr;
        {
            std::scoped_lock lock{b->lock};
            // The record is looked up under the lock and used after it is released.
            r = Lookup(b, job.clearJobDescriptor.target.internalIndex);
        }
        if (!r || !r->image) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        EnsureImageLayout(b, cmd, r, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkClearColorValue value{};
        const VkFormat format = ffxVkFsr3_3_1_5SurfaceToVkFormat(r->description.format);
        for (int i = 0; i < 4; ++i) {
            const float f = job.clearJobDescriptor.color[i];
            // Integer formats get the colour truncated and clamped. For example, (1.5, -2, 7, 5e9)
            // clears to (1, 0, 7, 0xFFFFFFFF).
            if (IsIntegerFormat(format)) {
                value.uint32[i] = f <= 0.0f            ? 0u
                                  : f >= 4294967295.0f ? 0xFFFFFFFFu
                                                       : static_cast<uint32_t>(f);
            } else {
                value.float32[i] = f;
            }
        }
        const VkImageSubresourceRange range{r->aspect, 0, VK_REMAINING_MIP_LEVELS, 0,
                                            VK_REMAINING_ARRAY_LAYERS};
        b->vk->vkCmdClearColorImage(cmd, r->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1,
                                    &range);
        // The image stays in TRANSFER_DST. The next job that needs another layout moves it.
        r->state = FFX_RESOURCE_STATE_COPY_DEST;
        return FFX_OK;
    }
    case FFX_GPU_JOB_COPY: {
        Resource* src = nullptr;
        Resource* dst = nullptr;
        {
            std::scoped_lock lock{b->lock};
            src = Lookup(b, job.copyJobDescriptor.src.internalIndex);
            dst = Lookup(b, job.copyJobDescriptor.dst.internalIndex);
        }
        if (!src || !dst || !dst->image) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        // A buffer source is an upload buffer written by the host, as CreateResource's texture
        // initialisation makes it.
        if (src->buffer) {
            VkBufferMemoryBarrier bb{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
            bb.srcAccessMask = VK_ACCESS_HOST_WRITE_BIT;
            bb.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
            bb.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            bb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            bb.buffer = src->buffer;
            bb.offset = job.copyJobDescriptor.srcOffset;
            // A size of 0 covers the buffer from srcOffset to its end.
            bb.size = job.copyJobDescriptor.size ? job.copyJobDescriptor.size : VK_WHOLE_SIZE;
            b->vk->vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_HOST_BIT,
                                        VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 1, &bb, 0,
                                        nullptr);
            EnsureImageLayout(b, cmd, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            VkBufferImageCopy region{};
            region.bufferOffset = job.copyJobDescriptor.srcOffset;
            // Fills mip 0 of every layer at the image's full extent. The zeroed row length and
            // image height tell Vulkan the buffer data is tightly packed.
            region.imageSubresource = {dst->aspect, 0, 0, std::max(dst->description.depth, 1u)};
            region.imageExtent = {dst->description.width, dst->description.height, 1};
            b->vk->vkCmdCopyBufferToImage(cmd, src->buffer, dst->image,
                                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
            // After the copy the image returns to the layout of its recorded state, which the copy
            // leaves unchanged.
            EnsureImageLayout(b, cmd, dst, LayoutForState(dst->state));
            return FFX_OK;
        }
        if (!src->image) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        EnsureImageLayout(b, cmd, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        EnsureImageLayout(b, cmd, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkImageCopy region{};
        // For example, a source of 1920x1080 with 2 layers and a destination of 1280x720 with 1
        // layer copies 1280x720 from one layer of mip 0.
        const uint32_t layers =
            std::max(std::min(src->description.depth, dst->description.depth), 1u);
        region.srcSubresource = {src->aspect, 0, 0, layers};
        region.dstSubresource = {dst->aspect, 0, 0, layers};
        region.extent = {std::min(src->description.width, dst->description.width),
                         std::min(src->description.height, dst->description.height), 1};
        b->vk->vkCmdCopyImage(cmd, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        EnsureImageLayout(b, cmd, src, LayoutForState(src->state));
        EnsureImageLayout(b, cmd, dst, LayoutForState(dst->state));
        return FFX_OK;
    }
    case FFX_GPU_JOB_COMPUTE:
        return RunCompute(b, cmd, job.computeJobDescriptor, &batch);
    case FFX_GPU_JOB_BARRIER: {
        // A non-zero barrier type asks for a global memory barrier, gathered in the batch.
        if (job.barrierDescriptor.barrierType != 0) {
            GlobalBarrier(b, cmd, &batch);
            return FFX_OK;
        }
        Resource* r = nullptr;
        {
            std::scoped_lock lock{b->lock};
            r = Lookup(b, job.barrierDescriptor.resource.internalIndex);
        }
        if (!r) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        if (r->image) {
            const VkImageLayout layout = LayoutForState(job.barrierDescriptor.newState);
            // When the layout is already right there is no transition, but a memory barrier still
            // orders earlier writes before later reads.
            if (r->layout == layout) {
                GlobalBarrier(b, cmd, &batch);
            } else {
                EnsureImageLayout(b, cmd, r, layout, &batch);
            }
        }
        // For buffers, only the state is recorded.
        r->state = job.barrierDescriptor.newState;
        return FFX_OK;
    }
    // A discard needs no command.
    case FFX_GPU_JOB_DISCARD:
        return FFX_OK;
    default:
        return FFX_ERROR_INVALID_ARGUMENT;
    }
}

// Imports a native image described by an effect's resource record for the current dispatch.
Resource* ImportTransient(Bridge* b, const FfxResource& in) {
    // A Vulkan format given by the caller takes precedence over the surface format.
    const VkFormat format = in.vkFormat ? static_cast<VkFormat>(in.vkFormat)
                                        : ffxVkFsr3_3_1_5SurfaceToVkFormat(in.description.format);
    if (!in.resource || format == VK_FORMAT_UNDEFINED || in.description.width == 0 ||
        in.description.height == 0) {
        return nullptr;
    }
    std::unique_ptr<Resource> r = NewRecord(b);
    if (!r) {
        return nullptr;
    }
    r->description = in.description;
    // Whatever type the description gives, the record is treated as a 2D texture, and mip and
    // layer counts of 0 are taken as 1.
    r->description.type = FFX_RESOURCE_TYPE_TEXTURE2D;
    r->description.mipCount = std::max(r->description.mipCount, 1u);
    r->description.depth = std::max(r->description.depth, 1u);
    r->image = static_cast<VkImage>(in.resource);
    r->view_format = format;
    r->aspect = in.vkAspect ? in.vkAspect : AspectOf(format);
    // An image flagged undefined starts in UNDEFINED, so its first transition discards its
    // content. UnregisterResources still returns it to the layout of its state.
    const bool undefined = (in.description.flags & FFX_RESOURCE_FLAGS_UNDEFINED) != 0;
    r->state = r->restore_state = in.state;
    r->return_layout = LayoutForState(in.state);
    r->layout = undefined ? VK_IMAGE_LAYOUT_UNDEFINED : r->return_layout;
    r->external = true;
    r->transient = true;
    // On failure the record is freed, not recycled.
    if (!CreateViews(b, r.get())) {
        DestroyViews(b, r.get());
        return nullptr;
    }
    Resource* raw = r.get();
    // The raw pointer stays valid while the slot holds the record. UnregisterResources empties
    // that slot.
    Insert(b, std::move(r));
    return raw;
}

} // namespace

extern "C" {

// A linear search of the table. An unknown number gives UNDEFINED, which callers treat as
// unsupported.
VkFormat ffxVkFsr3_3_1_5SurfaceToVkFormat(uint32_t surface) {
    for (const auto& p : kSurfaceToVk) {
        if (p.surface == surface) {
            return p.format;
        }
    }
    return VK_FORMAT_UNDEFINED;
}

// Returns 0 for a format that is not listed.
uint32_t ffxVkFsr3_3_1_5VkToSurfaceFormat(VkFormat format) {
    for (const auto& p : kVkToSurface) {
        if (p.format == format) {
            return p.surface;
        }
    }
    return 0;
}

// With a physical device, the memory types and the constant alignment are known. CreateResource
// and StageConstantBufferData need both.
FfxVkFsr3_3_1_5Bridge*
ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(VkPhysicalDevice physical, VkDevice device,
                                              const VkAllocationCallbacks* allocator) {
    return NewBridge(physical, device, allocator, nullptr);
}

FfxVkFsr3_3_1_5Bridge* ffxVkFsr3_3_1_5CreateBridge(VkDevice device,
                                                   const VkAllocationCallbacks* allocator) {
    // A bridge made this way can import images and run jobs on them. CreateResource and
    // StageConstantBufferData return INVALID_ARGUMENT.
    return NewBridge(VK_NULL_HANDLE, device, allocator, nullptr);
}

// The loader goes to GetDeviceFunctions. The other two creators pass null.
FfxVkFsr3_3_1_5Bridge* ffxVkFsr3_3_1_5CreateBridgeWithLoader(VkPhysicalDevice physical,
                                                             VkDevice device,
                                                             const VkAllocationCallbacks* allocator,
                                                             PFN_vkGetDeviceProcAddr loader) {
    return NewBridge(physical, device, allocator, loader);
}

// Destroys the views of every record, the objects of owned records, every descriptor pool in use
// or spare, the views waiting for retirement, and every constant page. Vulkan requires that the
// GPU no longer uses any of them.
void ffxVkFsr3_3_1_5DestroyBridge(FfxVkFsr3_3_1_5Bridge* b) {
    if (!b) {
        return;
    }
    for (auto& r : b->resources) {
        if (r) {
            DestroyRecord(b, r.get());
        }
    }
    for (const DescriptorPoolRecord& p : b->descriptor_pools) {
        b->vk->vkDestroyDescriptorPool(b->device, p.pool, b->allocator);
    }
    for (const DescriptorPoolRecord& p : b->spare_descriptor_pools) {
        b->vk->vkDestroyDescriptorPool(b->device, p.pool, b->allocator);
    }
    for (auto& fv : b->frame_views) {
        for (VkImageView v : fv.views) {
            b->vk->vkDestroyImageView(b->device, v, b->allocator);
        }
    }
    for (auto& page : b->constant_pages) {
        b->vk->vkUnmapMemory(b->device, page->memory);
        b->vk->vkDestroyBuffer(b->device, page->buffer, b->allocator);
        b->vk->vkFreeMemory(b->device, page->memory, b->allocator);
    }
    delete b;
}

// Clears the whole interface and installs the bridge's entry points, keeping only the scratch
// buffer pointer and size. `bridge` becomes itf->device, which is where every entry point finds
// it.
void ffxVkFsr3_3_1_5BridgeInitializeBackend(FfxInterface* itf, FfxVkFsr3_3_1_5Bridge* bridge) {
    if (!itf) {
        return;
    }
    void* scratch = itf->scratchBuffer;
    const size_t scratch_size = itf->scratchBufferSize;
    std::memset(itf, 0, sizeof(*itf));
    itf->fpGetSDKVersion = ffxVkFsr3_3_1_5BridgeGetSDKVersion;
    itf->fpGetEffectGpuMemoryUsage = ffxVkFsr3_3_1_5BridgeGetEffectGpuMemoryUsage;
    itf->fpCreateBackendContext = ffxVkFsr3_3_1_5BridgeCreateBackendContext;
    itf->fpGetDeviceCapabilities = ffxVkFsr3_3_1_5BridgeGetDeviceCapabilities;
    itf->fpDestroyBackendContext = ffxVkFsr3_3_1_5BridgeDestroyBackendContext;
    itf->fpCreateResource = ffxVkFsr3_3_1_5BridgeCreateResource;
    itf->fpRegisterResource = ffxVkFsr3_3_1_5BridgeRegisterResource;
    itf->fpGetResource = ffxVkFsr3_3_1_5BridgeGetResource;
    itf->fpUnregisterResources = ffxVkFsr3_3_1_5BridgeUnregisterResources;
    itf->fpGetResourceDescription = ffxVkFsr3_3_1_5BridgeGetResourceDescription;
    itf->fpDestroyResource = ffxVkFsr3_3_1_5BridgeDestroyResource;
    itf->fpStageConstantBufferData = ffxVkFsr3_3_1_5BridgeStageConstantBufferData;
    itf->fpCreatePipeline = ffxVkFsr3_3_1_5BridgeCreatePipeline;
    itf->fpDestroyPipeline = ffxVkFsr3_3_1_5BridgeDestroyPipeline;
    itf->fpScheduleGpuJob = ffxVkFsr3_3_1_5BridgeScheduleGpuJob;
    itf->fpExecuteGpuJobs = ffxVkFsr3_3_1_5BridgeExecuteGpuJobs;
    itf->device = bridge;
    itf->scratchBuffer = scratch;
    itf->scratchBufferSize = scratch_size;
}

FfxVkFsr3_3_1_5BridgeResource*
ffxVkFsr3_3_1_5BridgeImportImage(FfxVkFsr3_3_1_5Bridge* b, const FfxVkFsr3_3_1_5ImageImport* d) {
    // The image must allow sampling, since its full view is bound as a sampled image. It stays in
    // the table until ReleaseImportedImage, because it is not transient.
    if (!b || !d || !d->image || d->width == 0 || d->height == 0 || d->mipCount == 0 ||
        d->depth == 0 || d->layout == VK_IMAGE_LAYOUT_UNDEFINED ||
        !(d->usage & VK_IMAGE_USAGE_SAMPLED_BIT)) {
        return nullptr;
    }
    // ImportImage rejects formats that have no surface number, so the description's format always
    // maps back to a Vulkan format.
    const uint32_t surface = ffxVkFsr3_3_1_5VkToSurfaceFormat(d->format);
    if (surface == 0) {
        return nullptr;
    }
    std::unique_ptr<Resource> r = NewRecord(b);
    if (!r) {
        return nullptr;
    }
    r->description = {FFX_RESOURCE_TYPE_TEXTURE2D,
                      surface,
                      d->width,
                      d->height,
                      d->depth,
                      d->mipCount,
                      0,
                      (d->usage & VK_IMAGE_USAGE_STORAGE_BIT) ? FFX_RESOURCE_USAGE_UAV : 0u};
    r->image = d->image;
    r->state = r->restore_state = d->state;
    // The layout given at import is also the one restored at every unregister.
    r->layout = r->return_layout = d->layout;
    r->external = true;
    if (!CreateViews(b, r.get())) {
        DestroyViews(b, r.get());
        return nullptr;
    }
    Resource* raw = r.get();
    Insert(b, std::move(r));
    return raw;
}

// Does nothing for a pointer that is not a live record. Otherwise the slot is freed, only the
// views are destroyed (the image is not owned), and the record is kept for the next import.
void ffxVkFsr3_3_1_5BridgeReleaseImportedImage(FfxVkFsr3_3_1_5Bridge* b,
                                               FfxVkFsr3_3_1_5BridgeResource* resource) {
    if (!b || !resource) {
        return;
    }
    std::unique_ptr<Resource> taken;
    {
        std::scoped_lock lock{b->lock};
        const int32_t id = IdOf(b, resource);
        if (id == 0) {
            return;
        }
        taken = std::move(b->resources[id - 1]);
    }
    DestroyRecord(b, taken.get());
    RecycleRecord(b, std::move(taken));
}

void ffxVkFsr3_3_1_5BridgeResolveResource(FfxVkFsr3_3_1_5Resource* out, FfxVkFsr3_3_1_5Bridge* b,
                                          FfxVkFsr3_3_1_5BridgeResource* resource) {
    if (!out) {
        return;
    }
    // The output is zeroed first, so a null bridge or an unknown pointer yields an empty record.
    std::memset(out, 0, sizeof(*out));
    if (!b) {
        return;
    }
    std::scoped_lock lock{b->lock};
    if (IdOf(b, resource) == 0) {
        return;
    }
    out->record = resource;
    out->description = resource->description;
    out->state = resource->state;
}

VkImage ffxVkFsr3_3_1_5BridgeGetNativeImage(FfxVkFsr3_3_1_5Bridge* b,
                                            FfxVkFsr3_3_1_5BridgeResource* resource) {
    if (!b) {
        return VK_NULL_HANDLE;
    }
    std::scoped_lock lock{b->lock};
    // Checking the pointer with IdOf keeps a released record from being read.
    return IdOf(b, resource) ? resource->image : VK_NULL_HANDLE;
}

VkImageLayout ffxVkFsr3_3_1_5BridgeGetLayout(FfxVkFsr3_3_1_5Bridge* b,
                                             FfxVkFsr3_3_1_5BridgeResource* resource) {
    if (!b) {
        return VK_IMAGE_LAYOUT_UNDEFINED;
    }
    std::scoped_lock lock{b->lock};
    return IdOf(b, resource) ? resource->layout : VK_IMAGE_LAYOUT_UNDEFINED;
}

void ffxVkFsr3_3_1_5BridgeBeginFrame(FfxVkFsr3_3_1_5Bridge* b, uint64_t token) {
    if (!b) {
        return;
    }
    std::scoped_lock lock{b->lock};
    // Everything staged, allocated or released after this call carries the token. RetireFrame
    // compares tokens as numbers, so a later frame needs a larger token.
    b->current_frame = token;
}

void ffxVkFsr3_3_1_5BridgeRetireFrame(FfxVkFsr3_3_1_5Bridge* b, uint64_t token) {
    // Token 0 is ignored. Objects stamped 0, made before any BeginFrame, never satisfy `done` and
    // are never retired.
    if (!b || token == 0) {
        return;
    }
    std::vector<std::unique_ptr<ConstantBufferRecord>> cbs;
    std::vector<DescriptorPoolRecord> pools;
    std::vector<FrameViews> views;
    {
        std::scoped_lock lock{b->lock};
        // For example, token 5 retires the objects of frames 1 to 5 and keeps those of frame 6.
        auto done = [token](uint64_t t) { return t >= 1 && t <= token; };
        // A stable compaction: the kept items keep their order, so the current descriptor pool
        // stays last and the newest constant buffers stay at the end.
        auto split = [&](auto& list, auto& out, auto frame_of) {
            auto keep = list.begin();
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (done(frame_of(*it))) {
                    out.push_back(std::move(*it));
                } else {
                    if (keep != it) {
                        *keep = std::move(*it);
                    }
                    ++keep;
                }
            }
            list.erase(keep, list.end());
        };
        split(b->constant_buffers, cbs, [](const auto& c) { return c->frame; });
        split(b->descriptor_pools, pools, [](const auto& p) { return p.frame; });
        split(b->frame_views, views, [](const auto& v) { return v.frame; });
    }
    // The retired objects are released after the lock is dropped. ReleaseFrameObjects takes the
    // lock only for the lists it changes.
    ReleaseFrameObjects(b, cbs, pools, views);
}

void ffxVkFsr3_3_1_5BridgeGetCounts(FfxVkFsr3_3_1_5Bridge* b, FfxVkFsr3_3_1_5BridgeCounts* out) {
    if (!b || !out) {
        return;
    }
    // The counts are live records, constant buffers not yet retired, sets handed out from in-use
    // pools, views waiting for retirement, and the total of recorded dispatches.
    std::scoped_lock lock{b->lock};
    *out = {};
    for (const auto& r : b->resources) {
        out->resources += r ? 1u : 0u;
    }
    out->constantBuffers = static_cast<uint32_t>(b->constant_buffers.size());
    for (const DescriptorPoolRecord& p : b->descriptor_pools) {
        out->descriptorSets += p.sets;
    }
    for (const auto& fv : b->frame_views) {
        out->retiredViews += static_cast<uint32_t>(fv.views.size());
    }
    out->dispatches = b->dispatches;
}

// Estimates the byte size of a resource. A buffer counts its width. A texture sums bytes-per-texel
// × width × height × depth over its mips. For example, 4 bytes per texel at 8x4 with mipCount 0
// gives levels of 32, 8, 2 and 1 texels, so 172 bytes.
FfxErrorCode GetResourceSizeFromDescription(VkDevice device,
                                            const FfxCreateResourceDescription* description,
                                            uint64_t* outSize, uint32_t* outSecond) {
    if (!description || !outSize) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const FfxResourceDescription& d = description->resourceDescription;
    if (outSecond) {
        *outSecond = 1;
    }
    if (d.type == FFX_RESOURCE_TYPE_BUFFER) {
        *outSize = d.width;
        return FFX_OK;
    }
    uint64_t bpp = 0;
    // Bytes per texel come from the surface number. Any number not listed is rejected.
    switch (d.format) {
    case 2:
    case 3:
        bpp = 16;
        break;
    case 4:
    case 6:
    case 38:
        bpp = 8;
        break;
    case 7:
    case 25:
    case 39:
        bpp = 1;
        break;
    case 8:
    case 18:
    case 19:
    case 20:
    case 28:
        bpp = 4;
        break;
    case 21:
    case 22:
    case 23:
    case 24:
    case 26:
    case 27:
        bpp = 2;
        break;
    default:
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    uint64_t w = d.width, h = d.height, depth = std::max(d.depth, 1u);
    uint32_t mips = d.mipCount;
    // A mipCount of 0 means the full chain, with levels until the larger dimension reaches 1. For
    // example, a largest side of 8 gives 4 levels.
    if (mips == 0) {
        mips = 1;
        for (uint64_t m = std::max(w, h); m > 1; m >>= 1) {
            ++mips;
        }
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < mips; ++i) {
        total += bpp * w * h * depth;
        w = std::max<uint64_t>(w / 2, 1);
        h = std::max<uint64_t>(h / 2, 1);
        // Every dimension, depth included, halves per level and never drops below 1.
        depth = std::max<uint64_t>(depth / 2, 1);
    }
    *outSize = total;
    return FFX_OK;
}

uint32_t ffxVkFsr3_3_1_5BridgeGetSDKVersion(FfxInterface*) {
    return 0x803000u;
}

// Sums the allocation sizes of owned records, whatever the effect. Imported images count nothing,
// and the aliasable size is always 0.
FfxErrorCode ffxVkFsr3_3_1_5BridgeGetEffectGpuMemoryUsage(FfxInterface* itf, uint32_t,
                                                          FfxEffectMemoryUsage* out) {
    Bridge* b = BridgeOf(itf);
    if (!b || !out) {
        return FFX_ERROR_INVALID_POINTER;
    }
    std::scoped_lock lock{b->lock};
    out->totalUsageInBytes = 0;
    out->aliasableUsageInBytes = 0;
    for (const auto& r : b->resources) {
        if (r && r->owned) {
            out->totalUsageInBytes += r->allocation_size;
        }
    }
    return FFX_OK;
}

// There is a single backend context with id 1, and destroying it does nothing.
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreateBackendContext(FfxInterface* itf, uint32_t* id) {
    if (!itf || !id) {
        return FFX_ERROR_INVALID_POINTER;
    }
    *id = 1;
    return FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyBackendContext(FfxInterface*, uint32_t) {
    return FFX_OK;
}

// Fixed capabilities are reported with every other field zeroed, and the wave lane count is 32 at
// both ends.
FfxErrorCode ffxVkFsr3_3_1_5BridgeGetDeviceCapabilities(FfxInterface*, FfxDeviceCapabilities* out) {
    if (!out) {
        return FFX_ERROR_INVALID_POINTER;
    }
    std::memset(out, 0, sizeof(*out));
    out->maximumSupportedShaderModel = 3;
    out->waveLaneCountMin = 32;
    out->waveLaneCountMax = 32;
    return FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeCreateResource(FfxInterface* itf,
                                                 const FfxCreateResourceDescription* desc,
                                                 uint32_t effect, FfxResourceInternal* out) {
    Bridge* b = BridgeOf(itf);
    if (!itf || !out || !desc || !b) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // A physical device is needed for the memory types. An invalid init type is rejected before
    // anything is made.
    if (!b->physical || desc->initDataType == FFX_RESOURCE_INIT_DATA_TYPE_INVALID) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    auto r = std::unique_ptr<Resource>(new (std::nothrow) Resource());
    if (!r) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    r->description = desc->resourceDescription;
    r->state = desc->initialState;
    r->owned = true;
    const auto& vk = *b->vk;
    VkMemoryRequirements req{};
    if (r->description.type == FFX_RESOURCE_TYPE_BUFFER) {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = r->description.width;
        info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                     VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        // A zero-size buffer is rejected. A failed creation leaves nothing to free.
        if (info.size == 0 ||
            vk.vkCreateBuffer(b->device, &info, b->allocator, &r->buffer) != VK_SUCCESS) {
            r->buffer = VK_NULL_HANDLE;
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        vk.vkGetBufferMemoryRequirements(b->device, r->buffer, &req);
    } else if (r->description.type == FFX_RESOURCE_TYPE_TEXTURE2D && r->description.height != 0 &&
               ffxVkFsr3_3_1_5SurfaceToVkFormat(r->description.format) != VK_FORMAT_UNDEFINED) {
        // A mipCount of 0 asks for the full chain. For example, 1920x1080 gives 11 levels, and the
        // description is updated so that views and sizes agree.
        if (r->description.mipCount == 0) {
            uint32_t mips = 1;
            for (uint32_t m = std::max(r->description.width, r->description.height); m > 1;
                 m >>= 1) {
                ++mips;
            }
            r->description.mipCount = mips;
        }
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = ffxVkFsr3_3_1_5SurfaceToVkFormat(r->description.format);
        info.extent = {r->description.width, r->description.height, 1};
        info.mipLevels = r->description.mipCount;
        // Depth is taken as the number of array layers; the extent's own depth is always 1.
        info.arrayLayers = std::max(r->description.depth, 1u);
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                     VK_IMAGE_USAGE_SAMPLED_BIT;
        if (r->description.usage & FFX_RESOURCE_USAGE_UAV) {
            info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
        }
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        if (vk.vkCreateImage(b->device, &info, b->allocator, &r->image) != VK_SUCCESS) {
            r->image = VK_NULL_HANDLE;
            return FFX_ERROR_BACKEND_API_ERROR;
        }
        vk.vkGetImageMemoryRequirements(b->device, r->image, &req);
    } else {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // Upload and readback heaps need host-visible memory; all other heaps get device-local memory.
    const bool host =
        desc->heapType == FFX_HEAP_TYPE_UPLOAD || desc->heapType == FFX_HEAP_TYPE_READBACK;
    const int type = FindMemoryType(b, req.memoryTypeBits,
                                    host ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT
                                         : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<uint32_t>(type);
    if (type < 0 || vk.vkAllocateMemory(b->device, &mai, b->allocator, &r->memory) != VK_SUCCESS) {
        r->memory = VK_NULL_HANDLE;
        // DestroyRecord frees the buffer or image made so far, because `owned` is already set.
        DestroyRecord(b, r.get());
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    r->memory_flags = b->memory.memoryTypes[type].propertyFlags;
    r->allocation_size = req.size;
    const bool bound = r->buffer
                           ? vk.vkBindBufferMemory(b->device, r->buffer, r->memory, 0) == VK_SUCCESS
                           : vk.vkBindImageMemory(b->device, r->image, r->memory, 0) == VK_SUCCESS;
    if (!bound || (r->image && !CreateViews(b, r.get()))) {
        DestroyRecord(b, r.get());
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    // A new image's content is undefined, so its first transition may discard it.
    if (r->image) {
        r->layout = VK_IMAGE_LAYOUT_UNDEFINED;
    }
    const uint32_t kind = desc->initDataType;
    // Buffers are filled from the CPU, which needs host-visible memory, in practice an upload
    // heap.
    if (kind != FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED) {
        if (r->buffer) {
            if (!(r->memory_flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
                DestroyRecord(b, r.get());
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            void* mapped = nullptr;
            if (vk.vkMapMemory(b->device, r->memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
                DestroyRecord(b, r.get());
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            // At most the buffer's width is copied. For example, width 256 with initDataSize 512
            // copies 256 bytes. A VALUE fill instead sets the whole width to the low byte of
            // initValue.
            const size_t n = std::min<size_t>(r->description.width, desc->initDataSize);
            if (kind == FFX_RESOURCE_INIT_DATA_TYPE_VALUE) {
                std::memset(mapped, desc->initValue, r->description.width);
            } else if (desc->initData) {
                std::memcpy(mapped, desc->initData, n);
            }
            if (!(r->memory_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
                VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
                range.memory = r->memory;
                range.size = VK_WHOLE_SIZE;
                vk.vkFlushMappedMemoryRanges(b->device, 1, &range);
            }
            vk.vkUnmapMemory(b->device, r->memory);
        } else {
            // A texture is filled through an upload buffer made by the interface's own
            // CreateResource, which takes the buffer path, plus a queued copy job. The copy is
            // recorded at the next ExecuteGpuJobs.
            if (!itf->fpCreateResource || !itf->fpScheduleGpuJob) {
                DestroyRecord(b, r.get());
                return FFX_ERROR_INCOMPLETE_INTERFACE;
            }
            FfxCreateResourceDescription upload = *desc;
            upload.heapType = FFX_HEAP_TYPE_UPLOAD;
            // The upload buffer is initDataSize bytes long and keeps desc's init data, so the
            // nested call fills it on the CPU.
            upload.resourceDescription = {FFX_RESOURCE_TYPE_BUFFER,
                                          0,
                                          static_cast<uint32_t>(desc->initDataSize),
                                          0,
                                          1,
                                          1,
                                          0,
                                          0};
            upload.initialState = FFX_RESOURCE_STATE_COPY_SRC;
            FfxResourceInternal upload_id{};
            const FfxErrorCode rc = itf->fpCreateResource(itf, &upload, effect, &upload_id);
            if (rc != FFX_OK) {
                DestroyRecord(b, r.get());
                return rc;
            }
            Resource* raw = r.get();
            // The texture is inserted before the job is scheduled, because the job names it by id.
            const int32_t id = Insert(b, std::move(r));
            FfxGpuJobDescription job{};
            job.jobType = FFX_GPU_JOB_COPY;
            job.copyJobDescriptor.src = upload_id;
            job.copyJobDescriptor.dst = {id};
            job.copyJobDescriptor.size = static_cast<uint32_t>(desc->initDataSize);
            if (itf->fpScheduleGpuJob(itf, &job) != FFX_OK) {
                // If the job cannot be queued, both the upload buffer and the texture are
                // destroyed.
                ffxVkFsr3_3_1_5BridgeDestroyResource(itf, upload_id, effect);
                ffxVkFsr3_3_1_5BridgeDestroyResource(itf, {id}, effect);
                return FFX_ERROR_BACKEND_API_ERROR;
            }
            (void)raw;
            out->internalIndex = id;
            return FFX_OK;
        }
    }
    // Uninitialised resources and CPU-filled buffers get their id here.
    out->internalIndex = Insert(b, std::move(r));
    return FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeRegisterResource(FfxInterface* itf, const FfxResource* in,
                                                   uint32_t, FfxResourceInternal* out) {
    Bridge* b = BridgeOf(itf);
    if (!b || !in || !out) {
        return FFX_ERROR_INVALID_POINTER;
    }
    {
        std::scoped_lock lock{b->lock};
        const int32_t id = IdOf(b, in->resource);
        if (id != 0) {
            Resource* r = b->resources[id - 1].get();
            // Only external records join the registered list; owned records keep their layout
            // across unregister. Repeated registrations update restore_state but add the id once.
            if (r->external) {
                r->restore_state = in->state;
                if (std::find(b->registered.begin(), b->registered.end(), id) ==
                    b->registered.end()) {
                    b->registered.push_back(id);
                }
            }
            out->internalIndex = id;
            return FFX_OK;
        }
    }
    // Not a bridge record: a native image from ffxGetResourceVK, imported for this dispatch.
    if (!in->resource || !in->vkFormat) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    Resource* r = ImportTransient(b, *in);
    if (!r) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    std::scoped_lock lock{b->lock};
    // IdOf finds the id of the record ImportTransient just inserted. That id always joins the
    // registered list, which UnregisterResources empties.
    const int32_t id = IdOf(b, r);
    b->registered.push_back(id);
    out->internalIndex = id;
    return FFX_OK;
}

FfxResource ffxVkFsr3_3_1_5BridgeGetResource(FfxInterface* itf, FfxResourceInternal id) {
    FfxResource out{};
    Bridge* b = BridgeOf(itf);
    if (!b) {
        return out;
    }
    std::scoped_lock lock{b->lock};
    // The resource field carries the record pointer, which RegisterResource recognises through
    // IdOf. An unknown id yields an empty FfxResource.
    if (Resource* r = Lookup(b, id.internalIndex)) {
        out.resource = r;
        out.description = r->description;
        out.state = r->state;
    }
    return out;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeUnregisterResources(FfxInterface* itf, FfxCommandList list,
                                                      uint32_t) {
    Bridge* b = BridgeOf(itf);
    if (!b) {
        return FFX_ERROR_INVALID_POINTER;
    }
    std::vector<int32_t> ids;
    FrameViews released;
    {
        std::scoped_lock lock{b->lock};
        // The list is taken whole and a spare list takes its place, so registrations made during
        // the loop below go into the new list.
        ids.swap(b->registered);
        b->registered.swap(b->spare_registered);
        if (!b->spare_view_lists.empty()) {
            released.views.swap(b->spare_view_lists.back());
            b->spare_view_lists.pop_back();
        }
    }
    auto cmd = static_cast<VkCommandBuffer>(list);
    FfxErrorCode result = FFX_OK;
    for (int32_t id : ids) {
        Resource* r = nullptr;
        {
            std::scoped_lock lock{b->lock};
            r = Lookup(b, id);
        }
        // Without a command buffer no transition can be recorded, so only records already in their
        // return layout pass. The first failing id ends the loop, and the ids after it are dropped
        // with the taken list.
        if (!r || !r->external || (!cmd && r->layout != r->return_layout)) {
            result = FFX_ERROR_BACKEND_API_ERROR;
            break;
        }
        EnsureImageLayout(b, cmd, r, r->return_layout);
        r->state = r->restore_state;
        // A transient import's slot is freed now. Its views may still be read by recorded
        // commands, so they wait in `released`.
        if (r->transient) {
            // The views stay alive until the GPU finished this frame's work.
            std::unique_ptr<Resource> taken;
            {
                std::scoped_lock lock{b->lock};
                taken = std::move(b->resources[id - 1]);
            }
            if (taken->view) {
                released.views.push_back(taken->view);
            }
            released.views.insert(released.views.end(), taken->mip_views.begin(),
                                  taken->mip_views.end());
            RecycleRecord(b, std::move(taken));
        }
    }
    std::scoped_lock lock{b->lock};
    if (!released.views.empty()) {
        // The views carry the current frame and are destroyed when RetireFrame covers it. An empty
        // list goes back to the spares for its capacity.
        released.frame = b->current_frame;
        b->frame_views.push_back(std::move(released));
    } else if (released.views.capacity() != 0) {
        b->spare_view_lists.push_back(std::move(released.views));
    }
    ids.clear();
    // Whichever of the two lists has the larger capacity is kept as the spare.
    if (b->spare_registered.capacity() < ids.capacity()) {
        b->spare_registered.swap(ids);
    }
    return result;
}

FfxResourceDescription ffxVkFsr3_3_1_5BridgeGetResourceDescription(FfxInterface* itf,
                                                                   FfxResourceInternal id) {
    Bridge* b = BridgeOf(itf);
    if (!b) {
        return {};
    }
    std::scoped_lock lock{b->lock};
    const Resource* r = Lookup(b, id.internalIndex);
    return r ? r->description : FfxResourceDescription{};
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyResource(FfxInterface* itf, FfxResourceInternal id,
                                                  uint32_t) {
    Bridge* b = BridgeOf(itf);
    if (!b) {
        return FFX_ERROR_INVALID_POINTER;
    }
    std::unique_ptr<Resource> taken;
    {
        std::scoped_lock lock{b->lock};
        // An unknown id is not an error, and an already empty slot gives a null record below,
        // which is skipped.
        if (id.internalIndex < 1 || static_cast<size_t>(id.internalIndex) > b->resources.size()) {
            return FFX_OK;
        }
        taken = std::move(b->resources[id.internalIndex - 1]);
    }
    if (taken) {
        // For external records only the views are destroyed. The freed slot is reused by Insert,
        // and the record itself is freed, not recycled.
        DestroyRecord(b, taken.get());
    }
    return FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeStageConstantBufferData(FfxInterface* itf, void* data,
                                                          uint32_t size, FfxConstantBuffer* out) {
    Bridge* b = BridgeOf(itf);
    if (!out || !data || !b) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Sizes must be non-zero whole multiples of 4 bytes, because the result counts 32-bit entries.
    if (size == 0 || size % 4 != 0 || !b->physical) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{b->lock};
    // Rounds up to the alignment. For example, size 100 with alignment 256 gives 256, so the next
    // buffer starts 256 bytes later.
    const uint32_t aligned =
        (size + b->constant_alignment - 1) / b->constant_alignment * b->constant_alignment;
    ConstantPage* page = b->constant_page;
    // A new page is chosen only when the current one lacks room for the rounded size.
    if (!page || page->used + aligned > page->size) {
        page = nullptr;
        for (auto& candidate : b->constant_pages) {
            // Any page without live buffers that is big enough qualifies, including the full
            // current page once all of its buffers are retired.
            if (candidate->live == 0 && candidate->size >= aligned) {
                page = candidate.get();
                break;
            }
        }
        if (!page) {
            // A new page holds at least 64 KiB. With 256-byte buffers, that is 256 of them.
            page = NewConstantPage(b, std::max<uint32_t>(aligned, 64u * 1024u));
            if (!page) {
                return FFX_ERROR_OUT_OF_MEMORY;
            }
        }
        page->used = 0;
        b->constant_page = page;
    }
    std::unique_ptr<ConstantBufferRecord> rec;
    if (!b->spare_constant_buffers.empty()) {
        rec = std::move(b->spare_constant_buffers.back());
        b->spare_constant_buffers.pop_back();
    } else {
        rec.reset(new (std::nothrow) ConstantBufferRecord{});
        if (!rec) {
            return FFX_ERROR_OUT_OF_MEMORY;
        }
    }
    // The data goes to the current fill point, and the page's used count advances only after the
    // record is complete.
    std::memcpy(page->mapped + page->used, data, size);
    if (!page->coherent) {
        VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        range.memory = page->memory;
        range.size = VK_WHOLE_SIZE;
        // The whole mapped memory is flushed. On failure the record goes back to the spares and
        // the page's used count stays where it was.
        if (b->vk->vkFlushMappedMemoryRanges(b->device, 1, &range) != VK_SUCCESS) {
            b->spare_constant_buffers.push_back(std::move(rec));
            return FFX_ERROR_BACKEND_API_ERROR;
        }
    }
    rec->page = page;
    rec->buffer = page->buffer;
    rec->offset = page->used;
    rec->size = size;
    rec->frame = b->current_frame;
    page->used += aligned;
    ++page->live;
    // `data` points at the record, which RunCompute matches by address to find the page range.
    out->num32BitEntries = size / 4;
    out->data = rec.get();
    b->constant_buffers.push_back(std::move(rec));
    return FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeScheduleGpuJob(FfxInterface* itf,
                                                 const FfxGpuJobDescription* job) {
    Bridge* b = BridgeOf(itf);
    if (!b || !job) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Job types past DISCARD are rejected, which relies on DISCARD being the last type in the
    // enumeration.
    if (job->jobType > FFX_GPU_JOB_DISCARD) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    if (job->jobType == FFX_GPU_JOB_COMPUTE) {
        const FfxComputeJobDescription& c = job->computeJobDescriptor;
        // The counts are checked here, so neither CopyJob nor RunCompute reads past the binding
        // arrays.
        if (c.srvTextureCount > FFX_MAX_JOB_TEXTURES || c.uavTextureCount > FFX_MAX_JOB_TEXTURES ||
            c.srvBufferCount > FFX_MAX_JOB_BUFFERS || c.uavBufferCount > FFX_MAX_JOB_BUFFERS ||
            c.cbCount > FFX_MAX_PIPELINE_CONSTANTS) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    std::scoped_lock lock{b->lock};
    // The list grows only when every slot is in use. Otherwise the next slot is overwritten in
    // place.
    if (b->pending_count == b->pending.size()) {
        try {
            b->pending.emplace_back();
        } catch (const std::bad_alloc&) {
            return FFX_ERROR_OUT_OF_MEMORY;
        }
    }
    CopyJob(b->pending[b->pending_count++], *job);
    return FFX_OK;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeExecuteGpuJobs(FfxInterface* itf, FfxCommandList list, uint32_t) {
    Bridge* b = BridgeOf(itf);
    if (!itf || !list || !b) {
        return FFX_ERROR_INVALID_POINTER;
    }
    std::vector<FfxGpuJobDescription> jobs;
    size_t count = 0;
    {
        std::scoped_lock lock{b->lock};
        // The queued list is taken whole and the spare list becomes the new pending list, so jobs
        // scheduled while these run are queued for the next call.
        jobs.swap(b->pending);
        count = b->pending_count;
        b->pending.swap(b->spare_jobs);
        b->pending_count = 0;
    }
    auto cmd = static_cast<VkCommandBuffer>(list);
    FfxErrorCode result = FFX_OK;
    BarrierBatch batch;
    uint64_t dispatched = 0;
    for (size_t i = 0; i < count; ++i) {
        const FfxGpuJobDescription& job = jobs[i];
        // The first failing job ends the run. The jobs after it are not recorded and are not
        // queued again.
        if (result = RunJob(b, cmd, job, batch); result != FFX_OK) {
            break;
        }
        // Only compute jobs that succeeded are counted.
        dispatched += job.jobType == FFX_GPU_JOB_COMPUTE ? 1u : 0u;
    }
    // The layouts tracked already count the gathered transitions.
    FlushBarriers(b, cmd, &batch);
    std::scoped_lock lock{b->lock};
    b->dispatches += dispatched;
    // The list keeps its slots (and the larger of the two lists is kept).
    if (b->spare_jobs.size() < jobs.size()) {
        b->spare_jobs.swap(jobs);
    }
    return result;
}

FfxErrorCode ffxVkFsr3_3_1_5BridgeCreatePipeline(FfxInterface* itf, const FfxShaderBlob* blob,
                                                 const FfxPipelineDescription* desc, uint32_t,
                                                 FfxPipelineState* out) {
    Bridge* b = BridgeOf(itf);
    if (!out || !desc || !b) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const uint32_t* code = nullptr;
    uint32_t words = 0;
    // A blob is used only when it is a whole number of 32-bit words and has the expected first
    // word. Otherwise the code comes from the embedded module of the pass that the pipeline name
    // maps to.
    const bool usable = blob && blob->data && blob->size >= 4 && blob->size % 4 == 0 &&
                        reinterpret_cast<const uint32_t*>(blob->data)[0] == 0x07230203u;
    if (usable) {
        code = reinterpret_cast<const uint32_t*>(blob->data);
        words = blob->size / 4;
    } else {
        const int pass = ffxVkFsr3_3_1_5PassFromName(desc->name);
        if (pass < 0 ||
            ffxVkFsr3_3_1_5GetEmbeddedModule(static_cast<uint32_t>(pass), pass == 7 ? 39u : 7u,
                                             &code, &words) != 0) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    auto* pipeline = new (std::nothrow) FfxVkFsr3_3_1_5BridgePipeline{};
    if (!pipeline) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    const FfxVkFsr3_3_1_5PipelineCreateInfo info{40, b->device, b->allocator, code, words};
    const int rc = ffxVkFsr3_3_1_5CreatePipeline(&info, pipeline);
    // The pipeline is freed first. The creator's negative codes are then mapped to FFX errors, and
    // any other code gives a backend error.
    if (rc != 0) {
        delete pipeline;
        switch (rc) {
        case -6:
        case -4:
        case -2:
            return FFX_ERROR_INVALID_ARGUMENT;
        case -5:
            return FFX_ERROR_OUT_OF_MEMORY;
        case -1:
            return FFX_ERROR_INVALID_POINTER;
        default:
            return FFX_ERROR_BACKEND_API_ERROR;
        }
    }
    std::memset(out, 0, sizeof(*out));
    bool ok = true;
    // The binding tables are filled per class in binding order, which is the order RunCompute
    // consumes the job's bindings. Samplers get no entry.
    for (uint32_t i = 0; i < pipeline->bindingCount && ok; ++i) {
        const auto& binding = pipeline->bindings[i];
        // The next entry of the binding's class, when the class has room left.
        auto next = [&ok](uint32_t& count, FfxResourceBinding* list,
                          uint32_t limit) -> FfxResourceBinding* {
            // A class past its limit clears `ok`, which ends the loop and fails the pipeline.
            ok = count < limit;
            return ok ? &list[count++] : nullptr;
        };
        FfxResourceBinding* slot = nullptr;
        switch (binding.descriptorClass) {
        case FFX_VK_BINDING_SAMPLED_IMAGE:
            slot = next(out->srvTextureCount, out->srvTextureBindings, FFX_MAX_PIPELINE_TEXTURES);
            break;
        case FFX_VK_BINDING_STORAGE_IMAGE:
            slot = next(out->uavTextureCount, out->uavTextureBindings, FFX_MAX_PIPELINE_TEXTURES);
            break;
        case FFX_VK_BINDING_READ_BUFFER:
            slot = next(out->srvBufferCount, out->srvBufferBindings, FFX_MAX_PIPELINE_BUFFERS);
            break;
        case FFX_VK_BINDING_WRITTEN_BUFFER:
            slot = next(out->uavBufferCount, out->uavBufferBindings, FFX_MAX_PIPELINE_BUFFERS);
            break;
        case FFX_VK_BINDING_CONSTANT_BUFFER:
            slot = next(out->constCount, out->constantBufferBindings, FFX_MAX_PIPELINE_CONSTANTS);
            break;
        default:
            break;
        }
        if (!slot) {
            continue;
        }
        slot->slotIndex = binding.binding;
        slot->bindCount = 1;
        // Names are copied as ASCII, at most 64 characters, widened one character at a time. Any
        // byte above 127 fails the whole pipeline.
        for (size_t c = 0; c < 64 && binding.name[c]; ++c) {
            const auto ch = static_cast<unsigned char>(binding.name[c]);
            if (ch > 127) {
                ok = false;
                break;
            }
            slot->name[c] = static_cast<wchar_t>(ch);
        }
    }
    // On failure the created pipeline is destroyed and `out` is cleared again, so the caller sees
    // no bindings.
    if (!ok) {
        ffxVkFsr3_3_1_5DestroyPipeline(pipeline);
        delete pipeline;
        std::memset(out, 0, sizeof(*out));
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    std::wcsncpy(out->name, L"FSR3.1.5 Vulkan", 63);
    out->pipeline = pipeline;
    return FFX_OK;
}

// Destroys the pipeline and clears `state`. With a bridge it first raises the generation, so any
// pool holding sets of the old layouts is reset before it serves again.
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyPipeline(FfxInterface* itf, FfxPipelineState* state) {
    if (!state) {
        return FFX_ERROR_INVALID_POINTER;
    }
    auto* pipeline = static_cast<FfxVkFsr3_3_1_5BridgePipeline*>(state->pipeline);
    if (pipeline) {
        if (Bridge* b = BridgeOf(itf)) {
            std::scoped_lock lock{b->lock};
            ++b->pipeline_generation;
        }
        ffxVkFsr3_3_1_5DestroyPipeline(pipeline);
        delete pipeline;
    }
    std::memset(state, 0, sizeof(*state));
    return FFX_OK;
}

// Forwards to the interface's installed destroy function. A null interface or a missing function
// gives INVALID_POINTER.
FfxErrorCode ffxVk315SafeReleasePipeline(FfxInterface* itf, FfxPipelineState* pipeline, uint32_t) {
    if (!itf || !itf->fpDestroyPipeline) {
        return FFX_ERROR_INVALID_POINTER;
    }
    return itf->fpDestroyPipeline(itf, pipeline);
}

// Forwards to the interface's installed destroy function with the id unchanged.
FfxErrorCode ffxVk315SafeReleaseResource(FfxInterface* itf, FfxResourceInternal id,
                                         uint32_t effect) {
    if (!itf || !itf->fpDestroyResource) {
        return FFX_ERROR_INVALID_POINTER;
    }
    return itf->fpDestroyResource(itf, id, effect);
}

FfxErrorCode ffxVk315SafeReleaseCopyResource(FfxInterface* itf, FfxResourceInternal id,
                                             uint32_t effect) {
    if (!itf || !itf->fpDestroyResource) {
        return FFX_ERROR_INVALID_POINTER;
    }
    return itf->fpDestroyResource(itf, {id.internalIndex + 1}, effect);
}

} // extern "C"
