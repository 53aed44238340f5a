/*
 * Sets up and drives per-object motion data. The constructor checks the settings and device
 * features, then creates a mapped, host-coherent buffer of 32-byte draw records and a device-local
 * positions buffer, and publishes both device addresses through Shader::MotionVectors. Each frame,
 * OnFrameStart picks one of four record banks, waits until the GPU has passed the last tick that
 * wrote that bank, and records a vertex-stage barrier. PrepareDraw then fills one record per drawn
 * object and returns its index. Attach binds the motion image as colour attachment 7 and clears it
 * on the frame's first pass, and PrepareRead moves it to the general layout for a compute pass.
 * EnsureImage recreates the image whenever the size changes, which resets the per-frame attach
 * state.
 */
#include "video_core/renderer_vulkan/vk_object_motion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/shim/settings/vt_settings.h"
#include "runtime/common/optimization_toggles.h"
#include "shader_recompiler/motion_vectors.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

namespace {

// Reads VT_FRAME_STATS once, on the first call, and caches the answer for the rest of the process;
// only a value starting with '1' turns the periodic statistics on.
bool FrameStats() {
    static const bool on = [] {
        const char* v = std::getenv("VT_FRAME_STATS");
        return v != nullptr && v[0] == '1';
    }();
    return on;
}

// One mip level and one array layer of the colour aspect, which is the whole motion image; every
// layout barrier below uses it.
constexpr vk::ImageSubresourceRange ColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

} // namespace

ObjectMotion::ObjectMotion(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {
    // The holder is bound to the device and allocator here but stays empty until EnsureImage
    // creates an image at its first size.
    motion_attachment = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
    const auto& settings = VtSettings::Get();
    const bool upscaler = settings.upscaler.load(std::memory_order_relaxed) != 0;
    // The hair mask depends only on the upscaler and the hair setting, so it can be on while
    // object motion stays off; the destructor undoes its flag separately.
    hair_mask = upscaler && settings.hair_aa.load(std::memory_order_relaxed);
    if (hair_mask) {
        Shader::MotionVectors::mask_enabled.store(true, std::memory_order_release);
        std::printf("Hair mask: on (strand hair pipelines mark the motion attachment)\n");
    }
    // Each early return leaves enabled false, so OnFrameStart, PrepareDraw and the published
    // addresses all stay inert.
    if (!upscaler || !settings.object_motion.load(std::memory_order_relaxed)) {
        std::printf("Object motion: off (enable in menu or VT_OBJECT_MOTION=1)\n");
        return;
    }
    // The vertex shaders write positions into a storage buffer, which needs stores from the vertex
    // pipeline.
    if (!instance.GetEnabledCoreFeatures().vertexPipelineStoresAndAtomics) {
        std::printf("Object motion: vertexPipelineStoresAndAtomics unsupported, off\n");
        return;
    }
    // The shaders reach both buffers by their device addresses.
    if (!instance.GetVulkan12Features().bufferDeviceAddress) {
        std::printf("Object motion: bufferDeviceAddress unsupported, off\n");
        return;
    }

    // With the header constants the params buffer is 32 + 4 × 8192 × 32 = 1,048,608 bytes and the
    // positions buffer is 16 + 2 × 4,194,304 × 16 = 134,217,744 bytes.
    Allocator& allocator = instance.GetAllocator();
    const vk::Device device = instance.GetDevice();
    const vk::BufferUsageFlags usage =
        vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;
    AllocationInfo params_info{};
    // The params buffer must be host-visible and coherent, because PrepareDraw writes records
    // through the persistent mapping with memcpy and records no flush.
    vk::Result result = allocator.CreateBuffer(
        vk::BufferCreateInfo{.size = ParamsBytes, .usage = usage},
        AllocationCreateInfo{.usage = MemoryUsage::Upload,
                             .mapped = true,
                             .required = vk::MemoryPropertyFlagBits::eHostVisible |
                                         vk::MemoryPropertyFlagBits::eHostCoherent},
        params_buffer, params_allocation, &params_info);
    // Zero serves as the failure mark for both addresses in the check below.
    u64 params_address = 0;
    u64 positions_address = 0;
    if (result == vk::Result::eSuccess) {
        draw_records = static_cast<u8*>(params_info.mapped_data);
        params_address =
            device.getBufferAddress(vk::BufferDeviceAddressInfo{.buffer = params_buffer});
        // Only shaders write and read positions, so device-local memory without a mapping is
        // enough.
        result =
            allocator.CreateBuffer(vk::BufferCreateInfo{.size = PositionsBytes, .usage = usage},
                                   AllocationCreateInfo{.usage = MemoryUsage::DeviceLocal},
                                   positions_buffer, positions_allocation);
    }
    if (result == vk::Result::eSuccess) {
        positions_address =
            device.getBufferAddress(vk::BufferDeviceAddressInfo{.buffer = positions_buffer});
    }
    // Any failed step tears down what was created and nulls the handles and the mapping, so the
    // destructor only sees empty handles.
    if (result != vk::Result::eSuccess || draw_records == nullptr || params_address == 0 ||
        positions_address == 0) {
        std::printf("Object motion: buffer creation failed, off\n");
        allocator.DestroyBuffer(positions_buffer, positions_allocation);
        allocator.DestroyBuffer(params_buffer, params_allocation);
        positions_buffer = params_buffer = vk::Buffer{};
        positions_allocation = params_allocation = nullptr;
        draw_records = nullptr;
        return;
    }
    // Only record 0 is cleared here. PrepareDraw's indices start at 1, so that record stays zero
    // and its flags mark neither base valid.
    std::memset(draw_records, 0, RecordBytes);
    // The release stores pair with the loads on other threads, so a reader that sees a non-zero
    // address also sees the buffers created before it.
    Shader::MotionVectors::params_address.store(params_address, std::memory_order_release);
    Shader::MotionVectors::positions_address.store(positions_address, std::memory_order_release);
    enabled = true;
    std::printf("Object motion: on (%u vertices per frame)\n", Capacity);
}

ObjectMotion::~ObjectMotion() {
    // Waits for all submitted work so that no command still uses the buffers or the image released
    // below.
    scheduler.Finish();
    if (enabled) {
        // The published addresses are cleared before the buffers are freed, so anything reading
        // them afterwards sees zero rather than a dead address.
        Shader::MotionVectors::positions_address.store(0, std::memory_order_release);
        Shader::MotionVectors::params_address.store(0, std::memory_order_release);
    }
    if (hair_mask) {
        Shader::MotionVectors::mask_enabled.store(false, std::memory_order_release);
    }
    Allocator& allocator = instance.GetAllocator();
    allocator.DestroyBuffer(positions_buffer, positions_allocation);
    allocator.DestroyBuffer(params_buffer, params_allocation);
    if (attachment_view) {
        instance.GetDevice().destroyImageView(attachment_view);
    }
    motion_attachment.Destroy();
}

void ObjectMotion::OnFrameStart() {
    // When object motion is off, only the attach flag is reset, so Attach still clears the image
    // on the frame's first pass.
    if (!enabled) {
        attached_this_frame = false;
        return;
    }
    Motion::History::Counters& c = history.counters;
    Motion::IndexRangeCache::Stats& ranges = index_ranges.stats;
    // Every 600 frames, and only if some draw was counted, the counters and index-range statistics
    // are printed and reset. The test uses the frame count before the increment below.
    if (FrameStats() && frame_count % 600 == 0 && c.draws != 0) {
        std::printf(
            "Object motion: %llu draws, %llu stored, %llu with history, %llu unmatched, "
            "%llu capacity skips, %llu invalid, %llu still, %llu loose (600 frames); "
            "last frame %u/%u vertices; index ranges %llu reused, %llu scanned (%llu "
            "found changed), %zu cached\n",
            static_cast<unsigned long long>(c.draws), static_cast<unsigned long long>(c.stored),
            static_cast<unsigned long long>(c.with_history),
            static_cast<unsigned long long>(c.unmatched),
            static_cast<unsigned long long>(c.capacity_skips),
            static_cast<unsigned long long>(c.invalid), static_cast<unsigned long long>(c.still),
            static_cast<unsigned long long>(c.loose), history.used, Capacity,
            static_cast<unsigned long long>(ranges.reused),
            static_cast<unsigned long long>(ranges.scanned),
            static_cast<unsigned long long>(ranges.changed), index_ranges.Size());
        c = {};
        ranges = {};
    }
    history.NextFrame();
    ++frame_count;
    if (frame_count % 600 == 0) {
        // Prune receives the new frame count, the same value the index-range lookups use as their
        // timestamp.
        index_ranges.Prune(frame_count);
    }
    // Banks rotate with the frame count: frame 5 uses bank 1, and frame 9 uses it again. A
    // non-zero tick means that bank was written four frames ago, and waiting for it keeps the host
    // from overwriting records the GPU may still read.
    const u64 bank = frame_count % Banks;
    if (bank_ticks[bank] != 0) {
        scheduler.Wait(bank_ticks[bank]);
        bank_ticks[bank] = 0;
    }
    // Resetting these means this frame's records start at slot 0 of its bank and the next Attach
    // clears the image.
    draws_this_frame = 0;
    attached_this_frame = false;

    // The previous frame's position stores before this frame's reads.
    scheduler.EndRendering();
    scheduler.Record([](vk::CommandBuffer cmd) {
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eVertexShader,
            .srcAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eVertexShader,
            .dstAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
        };
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
    });
}

u32 ObjectMotion::PrepareDraw(const Motion::Draw& draw) {
    // Returns 0, meaning no record, when the feature is off, when runtime_optimization_disabled
    // reports its toggle, or when this frame has already used all 8192 records of its bank.
    if (!enabled || runtime_optimization_disabled(29) || draws_this_frame > RecordsPerBank - 1) {
        return 0;
    }
    const Motion::History::Result r = history.Prepare(draw);
    // A draw with neither a current nor a previous base in the history gets no record.
    if (r.current_base == 0 && r.previous_base == 0) {
        return 0;
    }
    const u64 bank = frame_count % Banks;
    // Record 0 comes before the banks, so slot k of bank b is b × 8192 + k + 1. For example, frame
    // 6 (bank 2) and its third draw (k = 2) give index 16387, at byte offset 16387 × 32 = 524,384.
    const u32 index = static_cast<u32>(bank * RecordsPerBank) + draws_this_frame + 1;
    ++draws_this_frame;
    // Bit 0 of flags marks the current base valid and bit 1 the previous base; the layout is the
    // one the vertex shaders read.
    const Record record{
        .current_base = r.current_base,
        .previous_base = r.previous_base,
        .vertex_count = r.vertex_count,
        .flags = (r.current_base != 0 ? 1u : 0u) | (r.previous_base != 0 ? 2u : 0u),
        .first_vertex = r.first_vertex,
        .first_instance = r.first_instance,
        .instance_count = r.instance_count,
        .zero = 0,
    };
    std::memcpy(draw_records + u64{index} * RecordBytes, &record, sizeof(record));
    // The bank's tick becomes the latest tick whose commands may read this record; OnFrameStart
    // waits on it before the bank is rewritten.
    bank_ticks[bank] = scheduler.CurrentTick();
    return index;
}

ObjectMotion::Record ObjectMotion::ReadRecord(u32 index) const {
    Record record{};
    // Valid indices run from 0 to Banks × RecordsPerBank inclusive, since record 0 precedes the
    // banks. An out-of-range index, or a disabled feature, yields a zeroed record.
    if (draw_records != nullptr && index <= Banks * RecordsPerBank) {
        std::memcpy(&record, draw_records + u64{index} * RecordBytes, sizeof(record));
    }
    return record;
}

void ObjectMotion::Attach(RenderState& state, u32 width, u32 height) {
    // EnsureImage may recreate the image at a new size, which resets the layout and the attach
    // flag tested below.
    EnsureImage(width, height);
    // Slot 7 holds the motion attachment; clear starts at 0 and is set to 1 only on the frame's
    // first transition.
    RenderState::ColorAttachment& attachment = state.color_attachments[7];
    attachment = {.image_view = attachment_view,
                  .layout = vk::ImageLayout::eColorAttachmentOptimal,
                  .clear_value = vk::ClearValue{vk::ClearColorValue{std::array<f32, 4>{}}},
                  .clear = 0};
    // A transition is recorded on the frame's first attach, and again whenever a read has moved
    // the image to another layout. After creation the old layout is Undefined, which discards the
    // contents, so the first pass clears.
    if (!attached_this_frame || attachment_layout != vk::ImageLayout::eColorAttachmentOptimal) {
        scheduler.EndRendering();
        scheduler.Record(
            [image = motion_attachment.image, from = attachment_layout](vk::CommandBuffer cmd) {
                const vk::ImageMemoryBarrier2 barrier{
                    .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                    .srcAccessMask =
                        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                    .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                    .dstAccessMask = vk::AccessFlagBits2::eColorAttachmentRead |
                                     vk::AccessFlagBits2::eColorAttachmentWrite,
                    .oldLayout = from,
                    .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
                    .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                    .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                    .image = image,
                    .subresourceRange = ColorRange,
                };
                cmd.pipelineBarrier2(vk::DependencyInfo{.imageMemoryBarrierCount = 1,
                                                        .pImageMemoryBarriers = &barrier});
            });
        attachment_layout = vk::ImageLayout::eColorAttachmentOptimal;
        // The first pass of a frame clears the attachment.
        attachment.clear = attached_this_frame ? 0 : 1;
        attached_this_frame = true;
    }
    // Raises the attachment count so that slot 7 is in range, but never lowers a larger count.
    if (state.num_color_attachments <= 8) {
        state.num_color_attachments = 8;
    }
}

vk::ImageView ObjectMotion::PrepareRead(vk::CommandBuffer cmd, u32 width, u32 height, bool& valid) {
    // Keeps the existing image at its current size, or creates a 1×1 image, so a view is always
    // returned even before any attach.
    if (attachment_view) {
        EnsureImage(attachment_width, attachment_height);
    } else {
        EnsureImage(1, 1);
    }
    // For example, if the image was attached this frame at 1280×720 but is read at 1920×1080,
    // valid is false: the contents do not describe this frame at that size.
    valid = attached_this_frame && attachment_width == width && attachment_height == height;
    // This barrier goes straight into the caller's command buffer, unlike Attach's. The layout
    // stays General until the next Attach moves it back.
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .dstAccessMask = vk::AccessFlagBits2::eShaderRead,
        .oldLayout = attachment_layout,
        .newLayout = vk::ImageLayout::eGeneral,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = motion_attachment.image,
        .subresourceRange = ColorRange,
    };
    cmd.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    attachment_layout = vk::ImageLayout::eGeneral;
    return attachment_view;
}

void ObjectMotion::EnsureImage(u32 width, u32 height) {
    // Same size with an image present keeps everything, including the layout and the attach state.
    if (motion_attachment.image && attachment_width == width && attachment_height == height) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    if (motion_attachment.image) {
        // Finish waits for the GPU, so the old image and view are no longer in use when they are
        // destroyed.
        scheduler.Finish();
        device.destroyImageView(attachment_view);
        attachment_view = vk::ImageView{};
        motion_attachment.Destroy();
    }
    motion_attachment.Create(vk::ImageCreateInfo{
        .imageType = vk::ImageType::e2D,
        .format = vk::Format::eR32G32B32A32Sfloat,
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled |
                 vk::ImageUsageFlagBits::eColorAttachment,
        .initialLayout = vk::ImageLayout::eUndefined,
    });
    auto [result, view] = device.createImageView(vk::ImageViewCreateInfo{
        .image = motion_attachment.image,
        .viewType = vk::ImageViewType::e2D,
        .format = vk::Format::eR32G32B32A32Sfloat,
        .subresourceRange = ColorRange,
    });
    Check(result);
    attachment_view = view;
    attachment_width = width;
    attachment_height = height;
    // A new image starts Undefined and unattached, so the next Attach transitions it from
    // Undefined and clears it.
    attachment_layout = vk::ImageLayout::eUndefined;
    attached_this_frame = false;
}

} // namespace Vulkan
