/*
 * Prepares draws ahead of the GPU command processor on background threads. Build copies a
 * submission's command stream, following jumps, and makes one empty slot per draw packet; Enqueue
 * queues it by sequence number. One scanner thread runs each queued submission in order over its
 * own register copy, recording the 32-register groups it changed as a RegDelta plus the running
 * register hash. Workers claim scanned submissions the GPU has not reached, bring their own
 * register copy up to that submission's start by applying earlier deltas, and fill each draw slot
 * with a pipeline key, per-stage resources and a vertex input layout held in arena memory. The
 * command thread calls BeginSubmission, then NextDraw once per draw packet, then EndSubmission,
 * whose Collect folds retired submissions into the committed registers in order.
 */
#include "video_core/renderer_vulkan/vk_draw_prep.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <pthread.h>
#include <sched.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/log.h"
#include "common/thread.h"
#include "runtime/common/optimization_toggles.h"
#include "runtime/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/liverpool_to_vk_formats.h"
#include "video_core/renderer_vulkan/vk_prep_pipeline.h"

namespace Vulkan {

namespace {

// PrepareDraw copies the selected graphics pipeline key byte for byte into the prepared key, so
// both sizes must match.
static_assert(PreparedKeySize == GraphicsPipelineKeySize);

/// Walks the type-3 packets that lie wholly inside the buffer, calling fn(packet, words). The
/// packets of called indirect buffers are not walked: the command processor prepares no draws
/// of theirs.
template <typename Fn>
void WalkPackets(std::span<const u32> dcb, Fn&& fn) {
    // Type-2 packets are one-word fillers and are skipped; any type other than 2 or 3 ends the
    // walk.
    size_t i = 0;
    while (i < dcb.size()) {
        const u32 header = dcb[i];
        const u32 type = header >> 30;
        if (type == 2) {
            ++i;
            continue;
        }
        if (type != 3) {
            return;
        }
        // The count field is bits 16..29 and gives body words minus one, plus the header word.
        // Example: a count field of 2 gives (0xC002 + 1) & 0x3FFF = 3, so the packet spans 4
        // words.
        const size_t words = 1 + (((header >> 16) + 1) & 0x3FFF);
        // A packet that runs past the buffer's end ends the walk, so no words beyond the buffer
        // are read.
        if (i + words > dcb.size()) {
            return;
        }
        fn(dcb.data() + i, static_cast<u32>(words));
        i += words;
    }
}

/// A stream that jumps further than this is prepared only up to here.
constexpr u32 MaxFollowedJumps = 4096;
// Caps the copied stream at 4M words (16 MiB).
constexpr size_t MaxStreamWords = size_t{1} << 22;

// The opcode is bits 8..15. Build counts these packets and workers number them in the same walk
// order, so slot k matches the k-th NextDraw call.
bool IsDrawPacket(u32 header) {
    const u32 op = (header >> 8) & 0xFF;
    return op == 0x27 || op == 0x2D || op == 0x35;
}

/// Runs the calling thread at the lowest priority.
void SetIdlePriority() {
    // The return value is not checked, so on failure the thread keeps its normal policy.
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
}

// Counts the processors in this process's affinity mask, falling back to the hardware thread
// count, and never returns less than 1.
u32 ProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        if (const int n = CPU_COUNT(&set); n > 0) {
            return static_cast<u32>(n);
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

/// The Vulkan format of a (data format, number format) pair; undefined when it has none.
VkFormat TrySurfaceFormat(u32 data_format, u32 number_format) {
    // Built once on first use, and thread-safe as a function-local static. The key is data_format
    // << 8 | number_format; emplace keeps the first entry for a duplicated pair.
    static const auto table = [] {
        std::unordered_map<u32, VkFormat> map;
        for (const auto& e : LiverpoolToVK::SurfaceFormats()) {
            map.emplace((e.data_format << 8) | e.number_format, static_cast<VkFormat>(e.vk_format));
        }
        return map;
    }();
    const auto it = table.find((data_format << 8) | number_format);
    return it == table.end() ? VK_FORMAT_UNDEFINED : it->second;
}

/// The number format a vertex attribute's format is looked up with.
u32 VertexNumberFormat(u32 number_format, u32 data_format) {
    // The caller masks the number format to 3 bits, so the default case passes through only for
    // other callers. Formats 0 and 7 also depend on the data format.
    switch (number_format) {
    case 0:
        return (data_format == 4 || data_format == 11 || data_format == 13 || data_format == 14)
                   ? 4
                   : 0;
    case 1:
        return 1;
    case 2:
        return 4;
    case 3:
        return 5;
    case 4:
        return 4;
    case 5:
        return 5;
    case 6:
        return 5;
    case 7:
        return data_format == 1 ? 4 : 7;
    default:
        return number_format;
    }
}

// The flags are spread by a multiply first, so that the same descriptor used with different flags
// hashes differently. Each of the descriptor's four 64-bit words is then XORed in, with the high
// half folded down, and multiplied.
u64 ImageHash(u32 flags, const AmdGpu::Image& image) {
    constexpr u64 C = 0xFF51AFD7ED558CCDull;
    u64 q[4];
    static_assert(sizeof(AmdGpu::Image) == sizeof(q));
    std::memcpy(q, &image, sizeof(q));
    u64 x = u64{flags} * 0x9E3779B97F4A7C15ull;
    x = (x ^ q[0]) * C;
    for (int i = 1; i < 4; ++i) {
        x = (x ^ (x >> 32) ^ q[i]) * C;
    }
    return x ^ (x >> 32);
}

// Per-thread scratch buffers that keep their capacity across draws; PrepareDraw clears each one
// before use and copies its contents into the arena.
thread_local std::vector<AmdGpu::Image> tl_images;
thread_local std::vector<u64> tl_hashes;
thread_local std::vector<AmdGpu::Sampler> tl_samplers;
thread_local std::vector<AmdGpu::Buffer> tl_buffers;
thread_local std::vector<PreparedVertexInputs::Range> tl_ranges;

} // namespace

// ---- FlatArena and RegDelta ----

u32* FlatArena::Append(const void* data, u32 words) {
    // Each allocation starts at an even word offset in its block, so 64-bit data such as the image
    // hashes stays 8-byte aligned relative to the block.
    used = (used + 1) & ~1u;
    // The room is 0 when rounding pushed `used` to the block's end. Example: used = BlockWords - 1
    // rounds up to BlockWords, which forces a new block.
    const u32 room = used < BlockWords ? BlockWords - used : 0;
    if (blocks.empty() || words > room) {
        // A request larger than a block gets a block of exactly its size. Earlier blocks stay in
        // the vector, so pointers returned before remain valid.
        const u32 size = std::max(words, BlockWords);
        blocks.push_back(std::make_unique<u32[]>(size));
        used = 0;
    }
    u32* out = blocks.back().get() + used;
    // memcpy with a null source is undefined even for zero bytes, and empty arrays may pass null.
    if (words != 0) {
        std::memcpy(out, data, words * 4u);
    }
    used += words;
    return out;
}

// Stores the final values of every dirtied 32-register group. Example: group 3 dirty copies
// reg_array[96..127]. `dirty.cleared` records a reset to defaults, which Apply redoes first so the
// copied groups win.
void RegDelta::Capture(const AmdGpu::Regs& regs, const AmdGpu::RegDirty& dirty) {
    reset = dirty.cleared;
    blocks.clear();
    words.clear();
    for (u32 b = 0; b < AmdGpu::RegDirty::NumGroups; ++b) {
        if (dirty.Test(b)) {
            blocks.push_back(static_cast<u16>(b));
            words.insert(words.end(), regs.reg_array.begin() + b * 32,
                         regs.reg_array.begin() + b * 32 + 32);
        }
    }
}

void RegDelta::Apply(AmdGpu::Regs& regs) const {
    if (reset) {
        regs.SetDefaults();
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        std::copy_n(words.begin() + i * 32, 32, regs.reg_array.begin() + blocks[i] * 32);
    }
}

// ---- DrawPreparation ----

u32 DrawPreparation::WorkerCount(const char* env_value, u32 processors) {
    // An environment value is clamped to 0..16, and a value that does not parse also gives 0. Zero
    // starts no threads and makes Build return null. Otherwise: 1 below 2 processors, else half
    // the processors up to 8. Example: 12 gives 6, 20 gives 8.
    if (env_value != nullptr) {
        const long v = std::strtol(env_value, nullptr, 10);
        return v < 1 ? 0 : v > 16 ? 16 : static_cast<u32>(v);
    }
    if (processors < 2) {
        return 1;
    }
    return std::min(processors / 2, 8u);
}

DrawPreparation::DrawPreparation(PrepPipelineSource& pipeline_cache_, bool idle_priority_)
    : pipeline_cache(pipeline_cache_), idle_priority(idle_priority_),
      scan_regs(std::make_unique<AmdGpu::Regs>()),
      committed_regs(std::make_unique<AmdGpu::Regs>()) {
    // The scanner is started only together with at least one worker.
    const u32 processors = ProcessorCount();
    num_workers = WorkerCount(std::getenv("VT_PREP_WORKERS"), processors);
    if (num_workers != 0) {
        scanner = std::jthread([this](std::stop_token s) { ScannerLoop(s); });
        for (u32 i = 0; i < num_workers; ++i) {
            workers.emplace_back([this, i](std::stop_token s) { WorkerLoop(s, i); });
        }
    }
    std::printf("GPU: draw preparation workers: %u (+1 scanner, %u hardware threads)\n",
                num_workers, processors);
}

// Stop is requested for every thread before any join. The notify under the mutex wakes threads
// sleeping on cv.
DrawPreparation::~DrawPreparation() {
    for (std::jthread& w : workers) {
        w.request_stop();
    }
    scanner.request_stop();
    {
        std::scoped_lock lk{mutex};
        cv.notify_all();
    }
    for (auto it = workers.rbegin(); it != workers.rend(); ++it) {
        if (it->joinable()) {
            it->join();
        }
    }
    if (scanner.joinable()) {
        scanner.join();
    }
}

// Returns null when preparation is off; Enqueue ignores null.
std::shared_ptr<DrawPreparation::Submission> DrawPreparation::Build(std::span<const u32> dcb) {
    if (num_workers == 0) {
        return nullptr;
    }
    auto s = std::make_shared<Submission>();
    // The stream the command processor runs: the buffer up to a jump (a chained indirect
    // buffer, or one that is the last packet of its buffer), then the buffer it jumps to, and
    // so on; a jump back into the stream, or out of the game's memory, ends it here.
    u32 draws = 0;
    std::span<const u32> segment = dcb;
    std::vector<const u32*> visited;
    for (;;) {
        size_t end = segment.size();
        std::span<const u32> next;
        bool jump = false;
        for (size_t i = 0; i < segment.size();) {
            const u32 header = segment[i];
            const u32 type = header >> 30;
            if (type == 2) {
                ++i;
                continue;
            }
            if (type != 3) {
                break;
            }
            const size_t words = 1 + (((header >> 16) + 1) & 0x3FFF);
            if (i + words > segment.size()) {
                break;
            }
            // Counts draw packets only up to the jump in each segment, the same packets
            // WalkPackets later visits in s->dcb. Workers guard with num_draws in case the counts
            // differ.
            draws += IsDrawPacket(header);
            // Only an indirect buffer packet that IsIndirectJump accepts ends the segment. The
            // jump packet itself is kept (end = i + words), and the words after it are dropped.
            if (((header >> 8) & 0xFF) == 0x3F && words >= 4 &&
                AmdGpu::IsIndirectJump(segment.subspan(i), words)) {
                const auto* ib = reinterpret_cast<const AmdGpu::PM4CmdIndirectBuffer*>(&segment[i]);
                next = {ib->Address(), ib->Size()};
                end = i + words;
                jump = true;
                break;
            }
            i += words;
        }
        s->dcb.insert(s->dcb.end(), segment.begin(), segment.begin() + end);
        if (!jump || next.empty()) {
            break;
        }
        visited.push_back(segment.data());
        // The stream ends, with its last jump packet already copied, after 4096 jumps, past
        // MaxStreamWords, when the target is a segment already visited, or when the target is not
        // guest memory. Example: A jumps to B and B jumps back to A, so the stream stops after B.
        if (visited.size() > MaxFollowedJumps || s->dcb.size() + next.size() > MaxStreamWords ||
            std::find(visited.begin(), visited.end(), next.data()) != visited.end() ||
            runtime_memory_is_guest(reinterpret_cast<u64>(next.data()), next.size_bytes()) == 0) {
            break;
        }
        segment = next;
    }
    s->num_draws = draws;
    // The slots are value-initialised, so each status reads 0 until a worker stores 1 or 2.
    s->draws.reset(new PreparedDraw[draws]());
    return s;
}

// The scanner indexes the queue by seq minus the front's seq, so submissions must be enqueued with
// consecutive increasing sequence numbers.
void DrawPreparation::Enqueue(u64 seq, std::shared_ptr<Submission> submission) {
    if (!submission) {
        return;
    }
    submission->seq = seq;
    std::scoped_lock lk{mutex};
    queue.push_back(std::move(submission));
    cv.notify_all();
}

// Runs on the command thread. gpu_seq tells workers which submissions are too late to prepare.
void DrawPreparation::BeginSubmission(u64 seq, const AmdGpu::Regs& regs, u64 hash) {
    next_draw = 0;
    current.reset();
    if (num_workers == 0) {
        return;
    }
    gpu_seq.store(seq, std::memory_order_relaxed);
    std::scoped_lock lk{mutex};
    // The first call seeds both the scan state and the committed state from the live registers and
    // releases the waiting scanner.
    if (!started) {
        *scan_regs = regs;
        *committed_regs = regs;
        scan_start_hash = committed_hash = hash;
        scan_start_seq = committed_seq = seq;
        started = true;
        cv.notify_all();
    }
    // Rebase: the GPU is more than 64 submissions past the committed state and the oldest queued
    // one is still unscanned. Example: committed_seq 100, seq 170, front 120 unscanned drops
    // 120..169 and sets committed_seq to 170. The scanner then restarts there.
    if (!queue.empty() && seq > committed_seq + 64 && queue.front()->seq < seq &&
        !queue.front()->scanned) {
        // The GPU ran far ahead of the scan: start again from the live registers.
        *committed_regs = regs;
        committed_seq = seq;
        committed_hash = hash;
        while (!queue.empty() && queue.front()->seq < seq) {
            queue.pop_front();
        }
        ++rebases;
        cv.notify_all();
    }
    // With no queued match, `current` stays empty and NextDraw returns null.
    for (const auto& s : queue) {
        if (s->seq == seq) {
            current = s;
            break;
        }
    }
}

// The ordinal advances even when toggle 13 disables use, which keeps later draws aligned with
// their slots. A caller must load status with acquire: 0 means not yet prepared.
const PreparedDraw* DrawPreparation::NextDraw() {
    if (!current || next_draw >= current->num_draws) {
        return nullptr;
    }
    const u32 ordinal = next_draw++;
    if (runtime_optimization_disabled(13)) {
        return nullptr;
    }
    return &current->draws[ordinal];
}

// Marks the submission ended so that Collect may retire it.
void DrawPreparation::EndSubmission() {
    if (current) {
        current->ended = true;
        current.reset();
    }
    if (num_workers != 0) {
        Collect();
    }
}

// Retires submissions strictly from the front and stops at the first one not ended. One at or
// after scan_start_seq must also be scanned; its delta then moves the committed registers,
// sequence and hash forward. Older ones predate the seeded registers and are dropped without
// applying.
void DrawPreparation::Collect() {
    std::scoped_lock lk{mutex};
    while (started && !queue.empty()) {
        const std::shared_ptr<Submission>& s = queue.front();
        if (!s->ended) {
            break;
        }
        if (s->seq >= scan_start_seq) {
            if (!s->scanned) {
                break;
            }
            s->delta.Apply(*committed_regs);
            committed_seq = s->seq + 1;
            committed_hash = s->end_hash;
        }
        queue.pop_front();
    }
}

u64 DrawPreparation::Rebases() const {
    std::scoped_lock lk{mutex};
    return rebases;
}

// Prints every 5 seconds at most, checked once per 1024 counted draws; the first check only starts
// the window.
void DrawPreparation::Count(bool was_used) {
    ++(was_used ? used : not_used);
    static const bool stats = std::getenv("VT_FRAME_STATS") != nullptr;
    if (!stats || ((static_cast<u32>(used) + static_cast<u32>(not_used)) % 1024) != 0) {
        return;
    }
    using Clock = std::chrono::steady_clock;
    static Clock::time_point window{};
    const auto now = Clock::now();
    if (window == Clock::time_point{}) {
        window = now;
        return;
    }
    if (now - window < std::chrono::seconds(5)) {
        return;
    }
    window = now;
    std::printf("Draw preparation: %llu prepared pipelines used, %llu not (%u workers, %llu "
                "scanner rebases)\n",
                static_cast<unsigned long long>(used), static_cast<unsigned long long>(not_used),
                num_workers, static_cast<unsigned long long>(Rebases()));
    used = 0;
    not_used = 0;
}

void DrawPreparation::ScannerLoop(std::stop_token stoken) {
    Common::SetCurrentThreadName("vt:DrawScan");
    if (idle_priority) {
        SetIdlePriority();
    }
    auto r = std::make_unique<AmdGpu::Regs>();
    u64 h = 0;
    u64 i = 0;
    {
        std::unique_lock lk{mutex};
        // The scanner starts from the state the first BeginSubmission stored.
        if (!cv.wait(lk, stoken, [this] { return started; })) {
            return;
        }
        *r = *scan_regs;
        h = scan_start_hash;
        i = scan_start_seq;
    }
    while (!stoken.stop_requested()) {
        std::shared_ptr<Submission> s;
        {
            std::unique_lock lk{mutex};
            const bool woke = cv.wait(lk, stoken, [&] {
                // Wakes when a rebase moved committed_seq past i, or when submission i has been
                // queued.
                return i < committed_seq || (!queue.empty() && queue.back()->seq >= i);
            });
            if (!woke) {
                return;
            }
            // After a rebase, or once submission i has already been popped, the scan restarts from
            // the committed registers.
            if (i < committed_seq || queue.front()->seq > i) {
                *r = *committed_regs;
                h = committed_hash;
                i = committed_seq;
                continue;
            }
            // Relies on consecutive sequence numbers in the queue.
            s = queue[i - queue.front()->seq];
        }
        s->start_hash = h;
        AmdGpu::RegDirty dirty;
        WalkPackets(s->dcb, [&](const u32* p, u32) {
            AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(*r, p, h, &dirty);
        });
        s->delta.Capture(*r, dirty);
        s->end_hash = h;
        // Scanning runs outside the lock. `scanned` is set under it, so workers and Collect see
        // the completed delta and hashes.
        std::scoped_lock lk{mutex};
        s->scanned = true;
        cv.notify_all();
        ++i;
    }
}

void DrawPreparation::WorkerLoop(std::stop_token stoken, u32 index) {
    Common::SetCurrentThreadName(fmt::format("vt:DrawPrep{}", index).c_str());
    if (idle_priority) {
        SetIdlePriority();
    }
    auto w = std::make_unique<AmdGpu::Regs>();
    // The value ~0 means no position, which forces a reload from the committed registers.
    u64 p = ~0ull; // the submission at whose start w stands; none at first
    PrepWorker worker;
    PipelineSelection selection;
    selection.regs = w.get();
    selection.worker = &worker;
    FlatArena arena;
    while (!stoken.stop_requested()) {
        std::shared_ptr<Submission> s;
        std::vector<std::shared_ptr<Submission>> before;
        {
            std::unique_lock lk{mutex};
            const bool woke = cv.wait(lk, stoken, [&] {
                const u64 gpu = gpu_seq.load(std::memory_order_relaxed);
                for (const auto& q : queue) {
                    // Claims the first queued submission that is scanned, unclaimed, not before
                    // the committed state and not yet reached by the GPU.
                    if (q->seq >= gpu && q->seq >= committed_seq && q->scanned && !q->claimed) {
                        s = q;
                        return true;
                    }
                }
                return false;
            });
            if (!woke) {
                return;
            }
            s->claimed = true;
            // A stale copy (none, behind the committed state, or past the target) restarts from
            // the committed registers. Example: with p = 12 and s = 15, the deltas of 12, 13 and
            // 14 are applied.
            if (p == ~0ull || p < committed_seq || p > s->seq) {
                *w = *committed_regs;
                p = committed_seq;
            }
            for (const auto& q : queue) {
                if (q->seq >= p && q->seq < s->seq) {
                    before.push_back(q);
                }
            }
        }
        for (const auto& q : before) {
            q->delta.Apply(*w);
        }
        // The hash advances with each register packet, so each draw records the hash at its own
        // position.
        u64 h = s->start_hash;
        arena.Reset();
        u32 ordinal = 0;
        WalkPackets(s->dcb, [&](const u32* packet, u32) {
            AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(*w, packet, h, nullptr);
            if (!IsDrawPacket(packet[0])) {
                return;
            }
            const u32 k = ordinal++;
            // Draws are skipped once the GPU has reached this submission, because the command
            // thread may already be reading the slots.
            if (k < s->num_draws && s->seq >= gpu_seq.load(std::memory_order_relaxed)) {
                PrepareDraw(selection, worker, arena, *w, h, s->draws[k]);
            }
        });
        // The arena's blocks move to the submission, so the pointers stored in its draws live as
        // long as it does.
        s->arena = arena.TakeBlocks();
        // w now holds the registers at the end of s, the start of s + 1.
        p = s->seq + 1;
    }
}

void DrawPreparation::PrepareDraw(PipelineSelection& selection, PrepWorker& worker,
                                  FlatArena& arena, const AmdGpu::Regs& regs, u64 hash,
                                  PreparedDraw& draw) {
    selection.ResetDraw();
    selection.regs = &regs;
    worker.num_stages = 0;
    worker.failed = false;
    if (!pipeline_cache.PrepareGraphicsPipeline(selection)) {
        // Status 2: the pipeline source could not select a pipeline, and nothing else is filled.
        draw.status.store(2, std::memory_order_release);
        return;
    }
    draw.reg_hash = hash;
    static_assert(sizeof(selection.key) == PreparedKeySize);
    std::memcpy(draw.key.data(), &selection.key, draw.key.size());
    // At most 6 stages are copied.
    draw.num_stages = std::min<u32>(worker.num_stages, 6);
    for (u32 i = 0; i < draw.num_stages; ++i) {
        const PrepStageEntry& entry = worker.stages[i];
        PreparedStage& stage = draw.stages[i];
        stage.program = entry.program;
        stage.shader_hash = entry.shader_hash;
        stage.stage = entry.hw_stage;
        stage.base_address = entry.base_address;
        stage.user_data =
            arena.Append(entry.user_data.data(), static_cast<u32>(entry.user_data.size()));
        stage.num_user_data = static_cast<u32>(entry.user_data.size());

        tl_images.clear();
        tl_hashes.clear();
        tl_samplers.clear();
        tl_buffers.clear();
        const auto found = worker.infos.find(entry.program);
        if (found != worker.infos.end() && found->second) {
            const Shader::Info& info = *found->second;
            for (const auto& image : info.images) {
                const AmdGpu::Image desc = image.GetSharp(info);
                // Bit 0 written, bit 1 depth, bit 2 array. Example: a written depth image gives 3.
                const u32 flags = u32{image.is_written} + 2u * image.is_depth + 4u * image.is_array;
                tl_images.push_back(desc);
                tl_hashes.push_back(ImageHash(flags, desc));
            }
            for (const auto& sampler : info.samplers) {
                tl_samplers.push_back(sampler.GetSharp(info));
            }
            for (const auto& buffer : info.buffers) {
                // Non-guest buffers take a null descriptor, so indices stay aligned with
                // info.buffers.
                tl_buffers.push_back(buffer.buffer_type == Shader::BufferType::Guest
                                         ? buffer.GetSharp(info)
                                         : AmdGpu::Buffer::Null());
            }
        }
        stage.images = arena.AppendArray(tl_images.data(), static_cast<u32>(tl_images.size()));
        stage.image_hashes =
            arena.AppendArray(tl_hashes.data(), static_cast<u32>(tl_hashes.size()));
        stage.samplers =
            arena.AppendArray(tl_samplers.data(), static_cast<u32>(tl_samplers.size()));
        stage.buffers = arena.AppendArray(tl_buffers.data(), static_cast<u32>(tl_buffers.size()));
        stage.num_images = static_cast<u32>(tl_images.size());
        stage.num_samplers = static_cast<u32>(tl_samplers.size());
        stage.num_buffers = static_cast<u32>(tl_buffers.size());
    }

    // Vertex inputs.
    PreparedVertexInputs& vi = draw.vertex_inputs;
    vi = {};
    // Status 1 with vertex_inputs.valid false: the stages are usable, but the vertex layout is
    // left to the caller.
    if (selection.vs_info == nullptr || selection.fetch_shader == nullptr) {
        draw.status.store(1, std::memory_order_release);
        return;
    }
    std::vector<VkVertexInputAttributeDescription2EXT> attributes;
    std::vector<VkVertexInputBindingDescription2EXT> bindings;
    tl_buffers.clear();
    tl_ranges.clear();
    for (const auto& attribute : selection.fetch_shader->attributes) {
        const AmdGpu::Buffer desc = attribute.GetSharp(*selection.vs_info);
        u32 words[4];
        std::memcpy(words, &desc, sizeof(words));
        // Data format is bits 15..18 of word 3; number format is bits 12..14.
        u32 data_format = (words[3] >> 15) & 0xF;
        const u32 number_format = (words[3] >> 12) & 0x7;
        // Data formats 7 and 8 are looked up as 6 and 9. The unmapped data_format is still what
        // decides an undefined attribute.
        const u32 lookup_format = data_format == 7 ? 6 : data_format == 8 ? 9 : data_format;
        const VkFormat format =
            TrySurfaceFormat(lookup_format, VertexNumberFormat(number_format, lookup_format));
        // An unknown format aborts the vertex layout, which stays invalid because vi was reset.
        // Data format 0 gives an attribute with an undefined format instead.
        if (format == VK_FORMAT_UNDEFINED && data_format != 0) {
            draw.status.store(1, std::memory_order_release);
            return;
        }
        // The stride is bits 16..29 of word 1.
        const u32 stride = (words[1] >> 16) & 0x3FFF;
        VkVertexInputAttributeDescription2EXT a{};
        a.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT;
        a.location = attribute.slot;
        a.binding = attribute.slot;
        a.format = data_format == 0 ? VK_FORMAT_UNDEFINED : format;
        a.offset = 0;
        attributes.push_back(a);
        VkVertexInputBindingDescription2EXT b{};
        b.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT;
        b.binding = attribute.slot;
        b.stride = stride;
        const u32 step = attribute.index_vgpr;
        // index_vgpr 0 is per-vertex; 1 and 2 take their divisor from the step rate registers; any
        // other value is per-instance with divisor 1.
        b.inputRate = step == 0 ? VK_VERTEX_INPUT_RATE_VERTEX : VK_VERTEX_INPUT_RATE_INSTANCE;
        b.divisor = step == 2   ? regs[AmdGpu::Regs::InstanceStepRate1]
                    : step == 1 ? regs[AmdGpu::Regs::InstanceStepRate0]
                                : 1;
        bindings.push_back(b);
        tl_buffers.push_back(desc);
        // The base is the low 40 bits of words 0 and 1. The size is stride times the record count
        // in word 2, with stride 0 counted as 1. Example: stride 16 and 100 records give 1600
        // bytes.
        const u64 base = (u64{words[0]} | (u64{words[1]} << 32)) & ((1ull << 40) - 1);
        const u32 size = std::max(stride, 1u) * words[2];
        if (base != 0 && size != 0) {
            tl_ranges.push_back({base, base + size});
        }
    }
    // Sorted by start so that overlapping or touching ranges merge. Example: [0x1000,0x1600) and
    // [0x1600,0x2000) become [0x1000,0x2000).
    std::sort(tl_ranges.begin(), tl_ranges.end(),
              [](const auto& a, const auto& b) { return a.begin < b.begin; });
    std::vector<PreparedVertexInputs::Range> merged;
    for (const auto& range : tl_ranges) {
        if (!merged.empty() && range.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    std::vector<u8> range_index;
    range_index.reserve(tl_buffers.size() + 4);
    // Buffers without a range get no entry, so range_index lines up only with buffers that have
    // one. Each entry is the merged range holding the buffer's base, stored in a byte.
    for (const AmdGpu::Buffer& desc : tl_buffers) {
        u32 words[4];
        std::memcpy(words, &desc, sizeof(words));
        const u64 base = (u64{words[0]} | (u64{words[1]} << 32)) & ((1ull << 40) - 1);
        const u32 stride = (words[1] >> 16) & 0x3FFF;
        const u32 size = std::max(stride, 1u) * words[2];
        if (base == 0 || size == 0) {
            continue;
        }
        u32 index = 0;
        while (index < merged.size() &&
               !(merged[index].begin <= base && base < merged[index].end)) {
            ++index;
        }
        range_index.push_back(static_cast<u8>(index));
    }
    vi.attributes = arena.AppendArray(attributes.data(), static_cast<u32>(attributes.size()));
    vi.bindings = arena.AppendArray(bindings.data(), static_cast<u32>(bindings.size()));
    vi.buffers = arena.AppendArray(tl_buffers.data(), static_cast<u32>(tl_buffers.size()));
    const size_t num_indices = range_index.size();
    // Padded to whole words because Append copies words. Example: 5 indices become 8 bytes, 2
    // words.
    range_index.resize((num_indices + 3) & ~size_t{3});
    vi.range_index = reinterpret_cast<const u8*>(
        arena.Append(range_index.data(), static_cast<u32>(range_index.size() / 4)));
    vi.merged = arena.AppendArray(merged.data(), static_cast<u32>(merged.size()));
    vi.num_attributes = static_cast<u32>(attributes.size());
    vi.num_merged = static_cast<u32>(merged.size());
    // The hash is 0 for an empty buffer list.
    vi.buffers_hash = tl_buffers.empty() ? 0
                                         : XXH3_64bits(tl_buffers.data(),
                                                       tl_buffers.size() * sizeof(AmdGpu::Buffer));
    vi.valid = true;
    // The release store publishes every write to the draw before the command thread's acquire load
    // sees status 1.
    draw.status.store(1, std::memory_order_release);
}

} // namespace Vulkan
