// Upscaler frame dumps: a trigger file (VT_DUMP_TRIGGER) starts a run of VT_DUMP_FRAMES frames
// (8 when unset); each dumped image is copied into a host buffer and written as raw texels once
// the GPU has finished, into VT_DUMP_DIR (default "out/dump"), which is created when missing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/exit_hooks.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/vk_upscaler_config.h"

namespace Vulkan {

int TemporalUpscaler::DumpFrame() {
    static const char* trigger = std::getenv("VT_DUMP_TRIGGER");
    static std::atomic<int> remaining{0};
    static std::atomic<int> index{0};
    static std::atomic<int> polls{0};
    if (trigger == nullptr) {
        return -1;
    }
    if (remaining.load() > 0) {
        const int i = index.load();
        remaining.store(remaining.load() - 1);
        index.store(i + 1);
        return i;
    }
    polls.store(polls.load() + 1);
    if (polls.load() % 30 != 0 || std::remove(trigger) != 0) {
        return -1;
    }
    const int n = UpscalerConfig::DumpFrameCount(std::getenv("VT_DUMP_FRAMES"));
    remaining.store(n - 1);
    index.store(1);
    return 0;
}

namespace {

/// Deferred dump operations (file writes and the announcements after them) not yet finished.
std::atomic<int> writes_pending{0};

/// At the host's exit, lets the dump writes already asked for reach their files (for a few
/// seconds at most): the process ends without waiting for its threads, and a write cut short
/// leaves a file that lies about its frame.
void WaitForWrites() {
    for (int i = 0; i < 300 && writes_pending.load() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}

/// What the writes of one dump share: the announcement is printed by the last write, and only
/// when at least one file was written.
struct DumpBatch {
    int frame = 0;
    std::string dir;
    std::atomic<int> pending{0};
    std::atomic<int> written{0};

    void Done(bool ok) {
        if (ok) {
            written.fetch_add(1);
        }
        if (pending.fetch_sub(1) == 1) {
            if (written.load() > 0) {
                std::printf("Dump: frame %d -> %s\n", frame, dir.c_str());
            } else {
                std::printf("Dump: frame %d wrote nothing to %s\n", frame, dir.c_str());
            }
            std::fflush(stdout);
        }
    }
};

} // namespace

void TemporalUpscaler::DumpImages(const Instance& instance, Scheduler& scheduler,
                                  vk::CommandBuffer cmd, int frame,
                                  const std::vector<DumpImage>& images) {
    static const std::string dir = [] {
        const char* v = std::getenv("VT_DUMP_DIR");
        return std::string{v != nullptr && v[0] != '\0' ? v : "out/dump"};
    }();
    static const bool hooked = [] {
        Common::AtHostExit(&WaitForWrites);
        return true;
    }();
    static_cast<void>(hooked);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        std::printf("Dump: cannot create %s: %s\n", dir.c_str(), error.message().c_str());
        std::fflush(stdout);
        return;
    }
    const vk::MemoryBarrier2 before{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                    .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                    .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
                                    .dstAccessMask = vk::AccessFlagBits2::eTransferRead};
    cmd.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &before});
    auto batch = std::make_shared<DumpBatch>();
    batch->frame = frame;
    batch->dir = dir;
    batch->pending.store(static_cast<int>(images.size()) + 1);
    Allocator& allocator = instance.GetAllocator();
    for (const DumpImage& image : images) {
        const u64 size = u64{image.width} * image.height * image.bytes_per_pixel;
        vk::Buffer buffer{};
        Allocation* allocation = nullptr;
        AllocationInfo info{};
        const vk::Result r = allocator.CreateBuffer(
            vk::BufferCreateInfo{.size = size, .usage = vk::BufferUsageFlagBits::eTransferDst},
            AllocationCreateInfo{.usage = MemoryUsage::Download, .mapped = true}, buffer,
            allocation, &info);
        if (r != vk::Result::eSuccess || info.mapped_data == nullptr) {
            std::printf("Dump: no host memory for %s\n", image.name);
            std::fflush(stdout);
            if (r == vk::Result::eSuccess) {
                allocator.DestroyBuffer(buffer, allocation);
            }
            batch->Done(false);
            continue;
        }
        const vk::BufferImageCopy region{
            .bufferOffset = 0,
            .bufferRowLength = 0,
            .bufferImageHeight = 0,
            .imageSubresource = {image.aspect, 0, 0, 1},
            .imageOffset = {0, 0, 0},
            .imageExtent = {image.width, image.height, 1},
        };
        cmd.copyImageToBuffer(image.image, vk::ImageLayout::eGeneral, buffer, region);
        std::string path = UpscalerConfig::DumpFileName(dir, frame, image.name, image.width,
                                                        image.height, image.format);
        writes_pending.fetch_add(1);
        scheduler.DeferPriorityOperation(
            [&allocator, buffer, allocation, info, size, path = std::move(path), batch] {
                bool ok = false;
                if (allocator.Invalidate(allocation, 0, size) == vk::Result::eSuccess) {
                    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
                        ok = std::fwrite(info.mapped_data, 1, size, f) == size;
                        ok = std::fclose(f) == 0 && ok;
                    }
                }
                if (!ok) {
                    std::printf("Dump: cannot write %s\n", path.c_str());
                    std::fflush(stdout);
                }
                allocator.DestroyBuffer(buffer, allocation);
                batch->Done(ok);
                writes_pending.fetch_sub(1);
            });
    }
    const vk::MemoryBarrier2 after{.srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
                                   .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                   .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                   .dstAccessMask = vk::AccessFlagBits2::eMemoryRead |
                                                    vk::AccessFlagBits2::eMemoryWrite};
    cmd.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &after});
    // The batch's own share: the announcement waits for every write.
    writes_pending.fetch_add(1);
    scheduler.DeferPriorityOperation([batch] {
        batch->Done(false);
        writes_pending.fetch_sub(1);
    });
}

void TemporalUpscaler::DumpRun(vk::CommandBuffer cmd, int frame, const DumpImage& input,
                               const VideoCore::Image& depth, u32 rw, u32 rh, u32 ow, u32 oh,
                               bool taa) {
    DumpImages(instance, scheduler, cmd, frame,
               {input,
                {motion_image.image.image, rw, rh, 4, "motion", "rg16f"},
                {output_image.image.image, ow, oh, 8, "output", "rgba16f"}});
    DumpImages(instance, scheduler, cmd, frame,
               {{depth.backing->image.image, depth.info.width, depth.info.height, 4, "depth", "f32",
                 vk::ImageAspectFlagBits::eDepth}});
    const char* diagnostics = std::getenv("VT_TAA_DIAGNOSTICS");
    if (taa && diagnostics != nullptr && diagnostics[0] != '\0') {
        // The history read this frame; the opaque copy holds the TAA diagnostics at the render
        // size, never more.
        DumpImages(
            instance, scheduler, cmd, frame,
            {{history_images[history_index].image.image, ow, oh, 16, "previous_history", "rgba32f"},
             {opaque_image.image.image, std::min(ow, opaque_image.width),
              std::min(oh, opaque_image.height), 8, "history_sample", "rgba16f"}});
    }
    // The motion the game's object draws wrote this frame, read by the motion pass (General).
    if (const vk::Image objects = camera.ObjectMotionImage(rw, rh)) {
        DumpImages(instance, scheduler, cmd, frame, {{objects, rw, rh, 16, "objects", "rgba32f"}});
    }
}

} // namespace Vulkan
