#pragma once

// Draw preparation: worker threads replay submitted draw command buffers ahead of the GPU
// command thread and prepare each draw's pipeline selection, shader resources and vertex
// inputs. The GPU thread uses a prepared draw only when its register-packet hash equals the
// command processor's at that draw, so preparation that lags or fails costs nothing but work.

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "common/types.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/resource.h"

namespace Vulkan {

class PrepPipelineSource;
struct PipelineSelection;
struct PrepWorker;
constexpr u32 PreparedKeySize = 352;

/// One stage of a prepared draw. The arrays live in the submission's arena.
struct PreparedStage {
    const void* program;
    u64 shader_hash;
    u32 stage;
    u64 base_address;
    const u32* user_data;
    u32 num_user_data;
    const AmdGpu::Image* images;
    const u64* image_hashes;
    const AmdGpu::Sampler* samplers;
    const AmdGpu::Buffer* buffers;
    u32 num_images;
    u32 num_samplers;
    u32 num_buffers;
};

struct PreparedVertexInputs {
    struct Range {
        u64 begin;
        u64 end; // exclusive
    };
    const VkVertexInputAttributeDescription2EXT* attributes;
    const VkVertexInputBindingDescription2EXT* bindings;
    const AmdGpu::Buffer* buffers;
    const u8* range_index;
    const Range* merged;
    u32 num_attributes;
    u32 num_merged;
    u64 buffers_hash;
    bool valid;
};

/// A draw prepared ahead of the GPU thread. `status` (0 not prepared, 1 prepared, 2 the
/// pipeline cannot be prepared) is written last with release ordering; read it first, with
/// acquire ordering.
struct PreparedDraw {
    std::atomic<u32> status;
    u64 reg_hash;
    std::array<u8, PreparedKeySize> key;
    u32 num_stages;
    std::array<PreparedStage, 6> stages;
    PreparedVertexInputs vertex_inputs;

    /// Prepared and matching the live registers.
    bool Matches(u64 live_hash) const {
        return status.load(std::memory_order_acquire) == 1 && reg_hash == live_hash;
    }
};

/// A bump allocator of 8-byte aligned pieces in blocks of 16384 words that never move.
class FlatArena {
public:
    static constexpr u32 BlockWords = 16384;

    /// Copies the words into the arena; the returned pointer stays valid as long as the blocks.
    u32* Append(const void* data, u32 words);
    template <typename T>
    const T* AppendArray(const T* data, u32 count) {
        static_assert(sizeof(T) % 4 == 0);
        return reinterpret_cast<const T*>(Append(data, count * static_cast<u32>(sizeof(T) / 4)));
    }
    void Reset() {
        blocks.clear();
        used = 0;
    }
    std::vector<std::unique_ptr<u32[]>> TakeBlocks() {
        std::vector<std::unique_ptr<u32[]>> out = std::move(blocks);
        Reset();
        return out;
    }
    size_t NumBlocks() const {
        return blocks.size();
    }

private:
    std::vector<std::unique_ptr<u32[]>> blocks;
    std::vector<u32> block_sizes;
    u32 used = 0;
};

/// The 32-register blocks a submission changed.
struct RegDelta {
    bool reset = false;
    std::vector<u16> blocks;
    std::vector<u32> words; // 32 per listed block

    void Capture(const AmdGpu::Regs& regs, const AmdGpu::RegDirty& dirty);
    void Apply(AmdGpu::Regs& regs) const;
};

class DrawPreparation {
public:
    struct Submission {
        u64 seq = 0;
        std::vector<u32> dcb;
        std::unique_ptr<PreparedDraw[]> draws;
        u32 num_draws = 0;
        std::vector<std::unique_ptr<u32[]>> arena;
        u64 start_hash = 0;
        u64 end_hash = 0;
        RegDelta delta;
        bool scanned = false;
        bool claimed = false;
        bool ended = false;
    };

    /// `idle_priority` runs the scanner and the workers at the lowest priority (always so
    /// in the host; tests that check prepared records turn it off).
    explicit DrawPreparation(PrepPipelineSource& pipeline_cache, bool idle_priority = true);
    ~DrawPreparation();
    DrawPreparation(const DrawPreparation&) = delete;
    DrawPreparation& operator=(const DrawPreparation&) = delete;

    /// The worker count: VT_PREP_WORKERS (0 to 16), or from the processor count.
    static u32 WorkerCount(const char* env_value, u32 processors);

    // Submitting thread.
    std::shared_ptr<Submission> Build(std::span<const u32> dcb);
    void Enqueue(u64 seq, std::shared_ptr<Submission> submission);

    // GPU command thread.
    void BeginSubmission(u64 seq, const AmdGpu::Regs& regs, u64 hash);
    const PreparedDraw* NextDraw();
    void EndSubmission();
    void Collect();
    void Count(bool used);

    u32 NumWorkers() const {
        return num_workers;
    }
    u64 Rebases() const;
    /// The GPU thread's current submission (for tests).
    std::shared_ptr<Submission> Current() const {
        return current;
    }

private:
    void ScannerLoop(std::stop_token stoken);
    void WorkerLoop(std::stop_token stoken, u32 index);
    void PrepareDraw(PipelineSelection& selection, PrepWorker& worker, FlatArena& arena,
                     const AmdGpu::Regs& regs, u64 hash, PreparedDraw& draw);

    PrepPipelineSource& pipeline_cache;
    const bool idle_priority;
    u32 num_workers = 0;

    mutable std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_ptr<AmdGpu::Regs> scan_regs;
    u64 scan_start_hash = 0;
    u64 scan_start_seq = 0;
    std::unique_ptr<AmdGpu::Regs> committed_regs;
    u64 committed_seq = 0;
    u64 committed_hash = 0;
    u64 rebases = 0;
    bool started = false;
    std::deque<std::shared_ptr<Submission>> queue;

    std::atomic<u64> gpu_seq{0};
    std::shared_ptr<Submission> current;
    u32 next_draw = 0;
    u64 used = 0;
    u64 not_used = 0;

    std::jthread scanner;
    std::vector<std::jthread> workers;
};

} // namespace Vulkan
