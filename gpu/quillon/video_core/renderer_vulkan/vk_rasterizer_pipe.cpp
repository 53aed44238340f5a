// The draw pipe as the rasterizer drives it: draw packets built on the GPU command thread (dirty
// register blocks, stage records with user data, flat tables and constant-ring bindings, the
// compute program and indirect record, ring patches), their replay on the recording thread,
// operations run in order with the draws, drains, submission retirement, and the constant ring's
// snapshots, pending writes, patches and stage-B refresh of resource tables.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <boost/container/small_vector.hpp>
#include <x86intrin.h>

#include "common/assert.h"
#include "common/log.h"
#include "core/memory/memory.h"
#include "runtime/common/optimization_toggles.h"
#include "runtime/fault/fault.h"
#include "runtime/fault/walker_patch.h"
#include "runtime/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_draw_profile.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_rasterizer_stats.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VtStats {
// patch_batches counts replays that scanned ahead for more patches. rewalked_tables counts flat
// tables that stage B rewalked and found changed.
std::atomic<u64> patch_batches{0};
std::atomic<u64> rewalked_tables{0};
} // namespace VtStats

namespace Vulkan {

namespace {

// Body layout of a draw packet.
namespace Body {
// Fixed header offsets within a draw packet body. The variable sections start at Blocks (0x60),
// and CbExtents spans 32 bytes up to DbExtent.
constexpr u32 Kind = 0x00;
constexpr u32 Pipeline = 0x08;
constexpr u32 Prepared = 0x10;
constexpr u32 IndexOffset = 0x18;
constexpr u32 Indexed = 0x1C;
constexpr u32 Reset = 0x1D;
constexpr u32 NumBlocks = 0x1E;
constexpr u32 NumStages = 0x20;
constexpr u32 FullCopy = 0x24;
constexpr u32 NumPatches = 0x28;
constexpr u32 PatchOffset = 0x2C;
constexpr u32 PatchesTaken = 0x30;
constexpr u32 CbExtents = 0x34;
constexpr u32 DbExtent = 0x54;
constexpr u32 RingHead = 0x58;
constexpr u32 Blocks = 0x60;
} // namespace Body

// Stored at Body::Kind. An InOrder packet has a layout of its own: its length at offset 4, the
// function pointer at 8 and the payload from 16.
enum class PacketKind : u32 {
    DirectDraw = 0,
    InOrder = 1,
    DirectDispatch = 2,
    FilterOnly = 3,
    IndirectDraw = 4,
    IndirectDispatch = 5,
};

// kBlockBytes is one dirty-register block of 32 u32 registers. kStageHeader is the per-stage
// record header. Guest buffers larger than kSmallBufferLimit (16 KiB) are not copied into the
// constant ring.
constexpr unsigned kPreparedBit = 12;
constexpr unsigned kRingBindingsBit = 36;
constexpr unsigned kDrawPipeBit = 37;
constexpr unsigned kRefreshTablesBit = 60;
constexpr u32 kBlockBytes = 128;
constexpr u32 kNumBlocks = AmdGpu::Regs::NumRegs / 32;
constexpr u32 kStageHeader = 32;
constexpr u64 kSmallBufferLimit = 0x4000;

// Body offsets need not be aligned for T, so values are copied with memcpy rather than through
// pointer casts.
template <typename T>
void Put(u8* body, u32 offset, const T& value) {
    std::memcpy(body + offset, &value, sizeof(T));
}
template <typename T>
T Get(const u8* body, u32 offset) {
    T value;
    std::memcpy(&value, body + offset, sizeof(T));
    return value;
}
// Rounds up to a multiple of 8. For example, 13 becomes 16.
constexpr u32 Align8(u32 value) {
    return (value + 7) & ~7u;
}

// Read once. 0 (unset) turns verification off, and N makes every packet whose posted count is a
// multiple of N carry a full register copy.
u32 VerifyInterval() {
    static const u32 interval = [] {
        const char* v = std::getenv("VT_PIPE_VERIFY");
        return v == nullptr ? 0u : static_cast<u32>(std::strtoul(v, nullptr, 10));
    }();
    return interval;
}

bool FrameStatsSet() {
    static const bool set = std::getenv("VT_FRAME_STATS") != nullptr;
    return set;
}

// Batching is on unless VT_PATCH_BATCH is set and starts with '0'.
bool PatchBatching() {
    static const bool on = [] {
        const char* v = std::getenv("VT_PATCH_BATCH");
        return v == nullptr || v[0] != '0';
    }();
    return on;
}

// Ring checks run only when VT_RING_CHECK starts with '1'.
bool RingCheck() {
    static const bool on = [] {
        const char* v = std::getenv("VT_RING_CHECK");
        return v != nullptr && v[0] == '1';
    }();
    return on;
}

/// Per-thread stage lists of ring bindings (stage A).
thread_local std::array<Rasterizer::RingBindings, 6> collected_bindings;

/// Wait cycles of drains that waited, by site (only under VT_FRAME_STATS).
std::mutex drain_sites_mutex;
// Wait cycles keyed by site name, then by line. Filled by DrainDrawPipe and printed and cleared by
// PrintPipeStats under drain_sites_mutex.
std::map<std::string, std::map<u32, u64>> drain_sites;

// Caps on how many table and register mismatches VerifyPacket prints.
std::atomic<u32> verify_table_reports{0};
std::atomic<u32> verify_register_reports{0};

// Names the drain reasons that this code itself passes (256 to 261). Any other reason is printed
// as an opcode number.
const char* ReasonName(u32 reason) {
    switch (reason) {
    case 256:
        return "ConstRam";
    case 257:
        return "commands";
    case 258:
        return "compute";
    case 259:
        return "submission end";
    case 260:
        return "draw";
    case 261:
        return "rasterizer";
    default:
        return nullptr;
    }
}

/// The pipeline's stage slots that hold a shader, in slot order.
std::array<const Shader::Info*, 6> StageInfos(const Pipeline* pipeline, u32& count) {
    // A compute pipeline contributes only slot 5. A graphics pipeline contributes its non-empty
    // slots 0 to 4, packed to the front with count set to how many there are.
    std::array<const Shader::Info*, 6> out{};
    count = 0;
    if (pipeline == nullptr) {
        return out;
    }
    const auto& stages = pipeline->GetStages();
    if (pipeline->IsCompute()) {
        if (stages[5] != nullptr) {
            out[count++] = stages[5];
        }
        return out;
    }
    for (u32 i = 0; i < 5; ++i) {
        if (stages[i] != nullptr) {
            out[count++] = stages[i];
        }
    }
    return out;
}

/// Runs a resource-table walker with guest faults caught; false when a read faulted.
bool WalkGuarded(Shader::PersistentSrtInfo::Walker walker, const u32* user_data, u32* out) {
    // A faulting read in the walker jumps back to the setjmp point with a nonzero result. The
    // previous recovery point is restored on both paths, so guarded walks can nest inside other
    // recovery scopes.
    VtJmpBuf guard;
    VtJmpBuf* const previous = runtime_fault_recovery();
    runtime_fault_set_recovery(&guard);
    if (vt_setjmp(&guard) != 0) {
        runtime_fault_set_recovery(previous);
        return false;
    }
    walker(user_data, out);
    runtime_fault_set_recovery(previous);
    return true;
}

} // namespace
// Declared here so that code between this point and its definition at the end of the file can call
// it.
void CheckRingSnapshot(const Shader::Info& info, u64 address, const u8* ring, u32 size);

// ---- The command processor's view ----

bool Rasterizer::HasDrawPipe() const {
    return draw_pipe != nullptr;
}

// Without a draw pipe, both positions read as 0.
u64 Rasterizer::DrawPipeWritePosition() const {
    return draw_pipe ? draw_pipe->ProducerPosition() : 0;
}

u64 Rasterizer::DrawPipeReadPosition() const {
    return draw_pipe ? draw_pipe->ConsumerPosition() : 0;
}

bool Rasterizer::OnRecordingThread() const {
    // A thread-local flag that marks the thread replaying packets.
    return DrawPipe::on_stage_b;
}

// Only the GPU thread drains, by waiting until the consumer has run everything posted. Waits that
// took cycles are summed by call site for the stats print when VT_FRAME_STATS is set.
void Rasterizer::DrainDrawPipe(u32 reason, u32 site_line, const char* site_name) {
    if (!draw_pipe || !liverpool->IsGpuThread()) {
        return;
    }
    const u64 cycles = draw_pipe->WaitEmpty(reason);
    if (cycles != 0 && FrameStatsSet()) {
        std::scoped_lock lock{drain_sites_mutex};
        drain_sites[site_name][site_line] += cycles;
    }
}

void Rasterizer::PublishDrawPipe() {
    if (draw_pipe && liverpool->IsGpuThread()) {
        draw_pipe->Publish();
    }
}

// When the pipe cannot carry the call, it drains and runs fn at once, returning false. That
// happens with no pipe, with host markers, with the draw-pipe toggle disabled, or when mask
// overlaps the disabled optimizations. Otherwise the payload is copied into a packet, so the
// caller's buffer need not outlive the call, and fn runs on the recording thread in order with the
// draws. For example, length 13 gives a body of 16 + 16 = 32 bytes.
bool Rasterizer::RunInOrder(InOrderFunc fn, const void* payload, u32 length, u64 mask) {
    if (!draw_pipe || host_markers || runtime_optimization_disabled(kDrawPipeBit) ||
        (mask & runtime_disabled_optimizations.load(std::memory_order_relaxed)) != 0) {
        DrainDrawPipe(261, __LINE__, "RunInOrder");
        fn(*this, static_cast<const u8*>(payload));
        return false;
    }
    const u32 body_size = Align8(length) + 16;
    u8* body = draw_pipe->Begin(body_size);
    Put<u32>(body, 0, static_cast<u32>(PacketKind::InOrder));
    Put<u32>(body, 4, length);
    Put<u64>(body, 8, reinterpret_cast<u64>(fn));
    std::memcpy(body + 16, payload, length);
    draw_pipe->Commit(body_size);
    return true;
}

// Entries the consumer has passed are dropped first. If packets are still outstanding, the
// producer position is queued with draw_prep->Current() (or null), and that entry is dropped by a
// later call once the consumer reaches it.
void Rasterizer::RetireSubmission() {
    if (!draw_pipe) {
        return;
    }
    draw_pipe->Publish();
    const u64 consumed = draw_pipe->ConsumerPosition();
    while (!retire_queue.empty() && retire_queue.front().position <= consumed) {
        retire_queue.pop_front();
    }
    if (consumed == draw_pipe->ProducerPosition()) {
        return;
    }
    retire_queue.push_back(
        RetireEntry{draw_pipe->ProducerPosition(), draw_prep ? draw_prep->Current() : nullptr});
}

// ---- Pending writes ----

void Rasterizer::NotePendingGpuWrite(VAddr address, u64 size) {
    // Ranges are half-open, [begin, end). The first entry that overlaps or touches the new range
    // (hence <=) absorbs it and takes the newest producer position. pending_min and pending_max
    // bound all entries for a quick reject.
    if (!draw_pipe || size == 0) {
        return;
    }
    const u64 end = address + size;
    const u64 position = draw_pipe->ProducerPosition();
    bool merged = false;
    for (PendingWrite& write : pending_writes) {
        if (write.begin <= end && address <= write.end) {
            write.begin = std::min(write.begin, address);
            write.end = std::max(write.end, end);
            write.position = position;
            merged = true;
            break;
        }
    }
    if (!merged) {
        pending_writes.push_back(PendingWrite{address, end, position});
    }
    pending_min = std::min(pending_min, address);
    pending_max = std::max(pending_max, end);
}

// A write counts only while its posting position is past the consumer. Without a pipe the consumer
// is all ones, so nothing counts. Every 64th call prunes the finished writes and recomputes the
// bounds, so the bounds can stay wider than needed between prunes.
bool Rasterizer::PendingWriteOverlaps(VAddr address, u64 size) {
    if (pending_writes.empty() || address >= pending_max || address + size <= pending_min) {
        return false;
    }
    const u64 consumed = draw_pipe ? draw_pipe->ConsumerPosition() : ~0ull;
    if (++pending_calls % 64 == 0) {
        std::erase_if(pending_writes,
                      [consumed](const PendingWrite& w) { return w.position <= consumed; });
        pending_min = ~0ull;
        pending_max = 0;
        for (const PendingWrite& w : pending_writes) {
            pending_min = std::min(pending_min, w.begin);
            pending_max = std::max(pending_max, w.end);
        }
    }
    for (const PendingWrite& w : pending_writes) {
        if (w.begin < address + size && address < w.end && w.position > consumed) {
            return true;
        }
    }
    return false;
}

// ---- Ring bindings ----

u64 Rasterizer::RingAllocate(const void* data, u64 bytes, u64 guest_address) {
    // The alignment is the larger of the uniform and storage offset alignments, so the same region
    // can be bound either way. A full ring returns all ones.
    const auto& limits = instance.GetLimits();
    const u64 alignment = std::max<u64>(limits.minUniformBufferOffsetAlignment,
                                        limits.minStorageBufferOffsetAlignment);
    const auto position = constant_ring->Allocate(bytes, alignment);
    if (!position) {
        return ~0ull;
    }
    if (data != nullptr) {
        constant_ring->Write(*position, data, bytes);
    } else {
        // With no data pointer, the bytes come straight from guest memory and the range is flushed
        // so the device sees the host writes.
        memory.CopySparseMemory(guest_address, constant_ring->Data(*position), bytes);
        constant_ring->GetBuffer().Flush(ConstantRing::Offset(*position), bytes);
    }
    return *position;
}

// Buffer sharps come from the prepared stage whose program points at this same info and has the
// same buffer count. Otherwise they come from the shader's own user data.
void Rasterizer::CollectRingBindings(const Shader::Info& info, const PreparedDraw* prepared,
                                     RingBindings& out) {
    const PreparedStage* stage = nullptr;
    if (prepared != nullptr && !runtime_optimization_disabled(kPreparedBit)) {
        for (u32 i = 0; i < prepared->num_stages && i < prepared->stages.size(); ++i) {
            const auto* program = static_cast<const Program*>(prepared->stages[i].program);
            if (program != nullptr && &program->info == &info &&
                prepared->stages[i].num_buffers == info.buffers.size()) {
                stage = &prepared->stages[i];
                break;
            }
        }
    }
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        // The shader's flat table is copied as a whole and recorded with guest address 0.
        // ReplaceFlatSnapshot and PostDraw's patch matching rely on that address to find it.
        if (resource.buffer_type == Shader::BufferType::Flatbuf) {
            if (!info.flat_buf.empty()) {
                const u64 bytes = info.flat_buf.size() * 4;
                const u64 position = RingAllocate(info.flat_buf.data(), bytes, 0);
                if (position != ~0ull) {
                    out.push_back(RingBinding{i, static_cast<u32>(bytes), position, 0});
                }
            }
            continue;
        }
        if (resource.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp = stage != nullptr ? stage->buffers[i] : resource.GetSharp(info);
        // Only the low 40 bits of the base are used. Sizes are the stride, at least 1, times the
        // record count. For example, stride 0 with 16 records gives 16 bytes. The size is then
        // clamped to mapped memory.
        const u64 base = sharp.base_address & ((1ull << 40) - 1);
        if (base == 0) {
            continue;
        }
        u64 size = std::max<u64>(sharp.stride, 1) * u64{sharp.num_records};
        if (size == 0) {
            continue;
        }
        size = memory.ClampRangeSize(base, size);
        // Written buffers are never snapshotted. Their range is recorded so that later reads of it
        // skip the ring while the write is still queued.
        if (resource.is_written) {
            NotePendingGpuWrite(base, size);
            continue;
        }
        // Buffers larger than 16 KiB are skipped, as are buffers the GPU has modified and buffers
        // with a queued write. These stay on the normal buffer path.
        if (size == 0 || size > kSmallBufferLimit ||
            buffer_cache->IsRegionGpuModified(base, size) || PendingWriteOverlaps(base, size)) {
            continue;
        }
        const u64 position = RingAllocate(nullptr, size, base);
        if (position != ~0ull) {
            out.push_back(RingBinding{i, static_cast<u32>(size), position, base});
        }
    }
}

// Points the stage's snapshot at the new table and rewrites the ring copy of the flat table,
// identified as a binding with guest address 0 and the same byte size. The table must stay valid
// while the stage's snapshot is in use.
void Rasterizer::ReplaceFlatSnapshot(u32 stage, const u32* table, u32 bytes) {
    if (stage >= Shader::Info::MaxUdSnapshots) {
        return;
    }
    Shader::UdSnapshot& snapshot = Shader::Info::ud_snapshots[stage];
    snapshot.flat_buf = table;
    snapshot.flat_buf_size = bytes / 4;
    const StageRing& ring = stage_rings[stage];
    for (u32 i = 0; i < ring.count; ++i) {
        const RingBinding& binding = ring.bindings[i];
        if (binding.guest_address == 0 && binding.size == bytes) {
            constant_ring->Write(binding.offset, table, bytes);
        }
    }
}

// Each patch pairs a guest address with a ring position. One 4-byte word is copied on the device
// from the buffer cache's buffer into the ring. The render pass ends first because Vulkan allows
// buffer copies only outside a render pass. The barriers order the copies after all earlier writes
// and before later shader and uniform reads.
void Rasterizer::ApplyRingPatches(const std::pair<u64, u64>* patches, u32 count) {
    struct Region {
        vk::Buffer source;
        u64 source_offset;
        u64 ring_offset;
    };
    boost::container::small_vector<Region, 8> regions;
    for (u32 i = 0; i < count; ++i) {
        const auto [buffer, offset] =
            buffer_cache->ObtainBuffer(patches[i].first, 4, false, false, 0, 0);
        if (buffer == nullptr) {
            continue;
        }
        regions.push_back(
            Region{buffer->Handle(), offset, ConstantRing::Offset(patches[i].second)});
    }
    if (regions.empty()) {
        return;
    }
    scheduler.EndRendering();
    scheduler.RecordWithData(std::span<const Region>{regions.data(), regions.size()},
                             [ring = constant_ring->GetBuffer().Handle()](vk::CommandBuffer cmdbuf,
                                                                          const Region* r, u32 n) {
                                 const vk::MemoryBarrier2 before{
                                     .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                     .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                     .dstStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                                     .dstAccessMask = vk::AccessFlagBits2::eTransferRead |
                                                      vk::AccessFlagBits2::eTransferWrite,
                                 };
                                 cmdbuf.pipelineBarrier2(vk::DependencyInfo{
                                     .memoryBarrierCount = 1, .pMemoryBarriers = &before});
                                 for (u32 i = 0; i < n; ++i) {
                                     const vk::BufferCopy copy{.srcOffset = r[i].source_offset,
                                                               .dstOffset = r[i].ring_offset,
                                                               .size = 4};
                                     cmdbuf.copyBuffer(r[i].source, ring, copy);
                                 }
                                 const vk::MemoryBarrier2 after{
                                     .srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                                     .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                     .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                     .dstAccessMask = vk::AccessFlagBits2::eUniformRead |
                                                      vk::AccessFlagBits2::eShaderRead,
                                 };
                                 cmdbuf.pipelineBarrier2(vk::DependencyInfo{
                                     .memoryBarrierCount = 1, .pMemoryBarriers = &after});
                             });
}

// ---- Posting (stage A) ----

void Rasterizer::PostDraw(const Pipeline* pipeline, const PreparedDraw* prepared, bool is_indexed,
                          u32 index_offset, const AmdGpu::ComputeProgram* program,
                          const IndirectDraw* record) {
    AmdGpu::RegDirty& dirty = liverpool->reg_dirty;
    // On the first post, stage B gets the whole register file and the dirty set is cleared. After
    // that, packets carry only the blocks that changed.
    if (!stage_b_initialised) {
        *stage_b_regs = liverpool->regs;
        dirty.Clear();
        stage_b_initialised = true;
    }

    std::array<u16, kNumBlocks> blocks;
    u32 num_blocks = 0;
    // Each set bit is one 32-register block, numbered word * 64 + bit.
    for (u32 word = 0; word < AmdGpu::RegDirty::NumWords; ++word) {
        u64 bits = dirty.groups[word];
        while (bits != 0) {
            const u32 bit = static_cast<u32>(__builtin_ctzll(bits));
            bits &= bits - 1;
            blocks[num_blocks++] = static_cast<u16>(word * 64 + bit);
        }
    }

    u32 num_stages = 0;
    const auto infos = StageInfos(pipeline, num_stages);
    // Bindings are collected per stage into thread-local lists. The lists are cleared even when
    // the ring is off, so the packet then carries no bindings.
    const bool ring_on =
        constant_ring != nullptr && !runtime_optimization_disabled(kRingBindingsBit);
    for (u32 s = 0; s < num_stages; ++s) {
        collected_bindings[s].clear();
        if (ring_on) {
            CollectRingBindings(*infos[s], prepared, collected_bindings[s]);
        }
    }

    // Ring patches: words of a flat table that the walker read from guest memory.
    boost::container::small_vector<std::pair<u64, u64>, 16> patches;
    // A pending walker patch applies when its destination lies inside this stage's flat table. It
    // maps to the table's ring binding plus the same offset. The pending list is cleared
    // afterwards, so each patch goes with one packet.
    const auto& pending = VtWalkerPatch::Pending();
    for (u32 s = 0; s < num_stages && !pending.empty(); ++s) {
        const Shader::Info& info = *infos[s];
        const u64 table = reinterpret_cast<u64>(info.flat_buf.data());
        const u32 table_bytes = static_cast<u32>(info.flat_buf.size() * 4);
        for (const RingBinding& binding : collected_bindings[s]) {
            if (binding.guest_address != 0 || binding.size != table_bytes) {
                continue;
            }
            for (const VtWalkerPatch::Patch& patch : pending) {
                if (patch.destination_base == table &&
                    patch.destination_offset + 4 <= table_bytes) {
                    patches.emplace_back(patch.guest_address,
                                         binding.offset + patch.destination_offset);
                }
            }
        }
    }
    VtWalkerPatch::Clear();

    // The body is laid out in this order: header, block indices padded to 8, block data, then for
    // each stage a header, 24 bytes per binding and the user-data plus flat words padded to 8,
    // then the optional program and indirect record, 16 bytes per patch, and an optional full
    // register copy. For example, 3 blocks and nothing else give 0x60 + 8 + 384 = 488 bytes.
    u32 body_size = Body::Blocks + Align8(num_blocks * 2) + num_blocks * kBlockBytes;
    std::array<u32, 6> ud_words{};
    std::array<u32, 6> flat_words{};
    for (u32 s = 0; s < num_stages; ++s) {
        const Shader::UserDataSource src = infos[s]->GetUserDataSource();
        ud_words[s] = static_cast<u32>(src.user_data.size());
        flat_words[s] = static_cast<u32>(src.flat_buf.size());
        body_size += kStageHeader + 24 * static_cast<u32>(collected_bindings[s].size()) +
                     Align8(4 * ud_words[s] + 4 * flat_words[s]);
    }
    if (program != nullptr) {
        body_size += sizeof(AmdGpu::ComputeProgram);
    }
    if (record != nullptr) {
        body_size += sizeof(IndirectDraw);
    }
    const u32 patch_offset = body_size;
    body_size += 16 * static_cast<u32>(patches.size());
    const u32 interval = VerifyInterval();
    const bool full_copy = interval != 0 && draw_pipe->packets_posted % interval == 0;
    if (full_copy) {
        body_size += sizeof(AmdGpu::Regs);
    }

    // With no pipeline the packet only filters. Otherwise the pipeline type and the presence of an
    // indirect record pick one of four kinds.
    u32 kind;
    if (pipeline == nullptr) {
        kind = static_cast<u32>(PacketKind::FilterOnly);
    } else if (pipeline->IsCompute()) {
        kind = record != nullptr ? static_cast<u32>(PacketKind::IndirectDispatch)
                                 : static_cast<u32>(PacketKind::DirectDispatch);
    } else {
        kind = record != nullptr ? static_cast<u32>(PacketKind::IndirectDraw)
                                 : static_cast<u32>(PacketKind::DirectDraw);
    }

    u8* body = draw_pipe->Begin(body_size);
    // The header is zeroed so that padding and the stage-B flag PatchesTaken start at zero.
    std::memset(body, 0, Body::Blocks);
    Put<u32>(body, Body::Kind, kind);
    Put<u64>(body, Body::Pipeline, reinterpret_cast<u64>(pipeline));
    Put<u64>(body, Body::Prepared, reinterpret_cast<u64>(prepared));
    Put<u32>(body, Body::IndexOffset, index_offset);
    Put<u8>(body, Body::Indexed, is_indexed ? 1 : 0);
    // A set flag makes stage B reset its registers to defaults before it applies this packet's
    // blocks.
    Put<u8>(body, Body::Reset, dirty.cleared ? 1 : 0);
    Put<u16>(body, Body::NumBlocks, static_cast<u16>(num_blocks));
    Put<u32>(body, Body::NumStages, num_stages);
    Put<u32>(body, Body::FullCopy, full_copy ? 1 : 0);
    Put<u32>(body, Body::NumPatches, static_cast<u32>(patches.size()));
    Put<u32>(body, Body::PatchOffset, patch_offset);
    Put<u32>(body, Body::PatchesTaken, 0);
    std::memcpy(body + Body::CbExtents, liverpool->cb_extents.data(), 32);
    Put<u32>(body, Body::DbExtent, liverpool->db_extent);
    // Replay hands this ring head back to the ring once the packet has run.
    Put<u64>(body, Body::RingHead, constant_ring ? constant_ring->Head() : 0);

    u32 at = Body::Blocks;
    std::memcpy(body + at, blocks.data(), num_blocks * 2);
    at += Align8(num_blocks * 2);
    for (u32 i = 0; i < num_blocks; ++i) {
        std::memcpy(body + at, &liverpool->regs.reg_array[blocks[i] * 32u], kBlockBytes);
        at += kBlockBytes;
    }
    for (u32 s = 0; s < num_stages; ++s) {
        const Shader::Info& info = *infos[s];
        const Shader::UserDataSource src = info.GetUserDataSource();
        const u32 num_bindings = static_cast<u32>(collected_bindings[s].size());
        Put<u64>(body, at, reinterpret_cast<u64>(&info));
        Put<u64>(body, at + 8, src.pgm_base);
        Put<u32>(body, at + 16, ud_words[s]);
        Put<u32>(body, at + 20, flat_words[s]);
        Put<u32>(body, at + 24, num_bindings);
        // The stage header's last word is padding.
        Put<u32>(body, at + 28, 0);
        at += kStageHeader;
        std::memcpy(body + at, collected_bindings[s].data(), 24 * num_bindings);
        at += 24 * num_bindings;
        std::memcpy(body + at, src.user_data.data(), 4 * ud_words[s]);
        std::memcpy(body + at + 4 * ud_words[s], src.flat_buf.data(), 4 * flat_words[s]);
        at += Align8(4 * ud_words[s] + 4 * flat_words[s]);
    }
    if (program != nullptr) {
        std::memcpy(body + at, program, sizeof(AmdGpu::ComputeProgram));
        at += sizeof(AmdGpu::ComputeProgram);
    }
    if (record != nullptr) {
        std::memcpy(body + at, record, sizeof(IndirectDraw));
        at += sizeof(IndirectDraw);
    }
    // Checks that the written sections end exactly where the patch offset was computed. RunPacket
    // parses in the same order.
    ASSERT(at == patch_offset);
    for (const auto& [address, offset] : patches) {
        Put<u64>(body, at, address);
        Put<u64>(body, at + 8, offset);
        at += 16;
    }
    if (full_copy) {
        std::memcpy(body + at, liverpool->regs.reg_array.data(), sizeof(AmdGpu::Regs));
        at += sizeof(AmdGpu::Regs);
    }
    ASSERT(at == body_size);
    // Clearing the dirty set after the copy means the next packet carries only later changes.
    dirty.Clear();
    draw_pipe->Commit(body_size);
    PrintPipeStats();
}

// ---- Replay (stage B) ----

void Rasterizer::RunDrawPacket(void* rasterizer, const u8* body, u32 body_size) {
    static_cast<Rasterizer*>(rasterizer)->RunPacket(body, body_size);
}

// Nothing is taken from a packet whose patches were already applied, for example by an earlier
// batch. The flag is set afterwards so that they are not applied again.
void Rasterizer::TakePatches(const u8* body, std::vector<std::pair<u64, u64>>& out) {
    const u32 count = Get<u32>(body, Body::NumPatches);
    if (count == 0 || Get<u32>(body, Body::PatchesTaken) != 0) {
        return;
    }
    const u32 offset = Get<u32>(body, Body::PatchOffset);
    for (u32 i = 0; i < count; ++i) {
        out.emplace_back(Get<u64>(body, offset + 16 * i), Get<u64>(body, offset + 16 * i + 8));
    }
    // Only this thread reads or writes the flag after publication.
    Put<u32>(const_cast<u8*>(body), Body::PatchesTaken, 1);
}

// Rebuilds the stage-B register file and per-stage user-data snapshots from the packet, then runs
// the record for its kind. The snapshots and ring binding lists point into the body, so the body
// must stay valid until the record finishes.
void Rasterizer::RunPacket(const u8* body, u32 body_size) {
    const u32 kind = Get<u32>(body, Body::Kind);
    if (kind == static_cast<u32>(PacketKind::InOrder)) {
        const auto fn = reinterpret_cast<InOrderFunc>(Get<u64>(body, 8));
        fn(*this, body + 16);
        return;
    }
    const bool profile = VtDrawProfile::Enabled();
    VtDrawProfile::Scope packet_scope{VtDrawProfile::side_b, VtDrawProfile::Packet, profile};
    VtDrawProfile::Scope apply_scope{VtDrawProfile::side_b, VtDrawProfile::Apply, profile};

    if (Get<u8>(body, Body::Reset) != 0) {
        stage_b_regs->SetDefaults();
    }
    const u32 num_blocks = Get<u16>(body, Body::NumBlocks);
    u32 at = Body::Blocks;
    const u8* indices = body + at;
    at += Align8(num_blocks * 2);
    for (u32 i = 0; i < num_blocks; ++i) {
        const u16 block = Get<u16>(indices, 2 * i);
        std::memcpy(&stage_b_regs->reg_array[block * 32u], body + at, kBlockBytes);
        at += kBlockBytes;
    }
    const u32 num_stages = Get<u32>(body, Body::NumStages);
    // At most six stage slots exist, so a higher count means the body was not written by PostDraw.
    ASSERT_MSG(num_stages < 7, "Draw packet with {} stages", num_stages);
    for (u32 s = 0; s < num_stages; ++s) {
        const auto* info = reinterpret_cast<const Shader::Info*>(Get<u64>(body, at));
        const u64 pgm_base = Get<u64>(body, at + 8);
        const u32 ud = Get<u32>(body, at + 16);
        const u32 flat = Get<u32>(body, at + 20);
        const u32 bindings = Get<u32>(body, at + 24);
        at += kStageHeader;
        stage_rings[s] = StageRing{info, reinterpret_cast<const RingBinding*>(body + at), bindings};
        at += 24 * bindings;
        const auto* words = reinterpret_cast<const u32*>(body + at);
        Shader::Info::ud_snapshots[s] =
            Shader::UdSnapshot{info, words, ud, words + ud, flat, pgm_base};
        at += Align8(4 * ud + 4 * flat);
    }
    Shader::Info::num_ud_snapshots = num_stages;
    stage_count = num_stages;

    if (!runtime_optimization_disabled(kRefreshTablesBit)) {
        RefreshFlatTables(num_stages);
    }
    // Disabling any of toggles 61 to 63 makes ApplyTableSwitches run on this packet's tables.
    if (runtime_optimization_disabled(61) || runtime_optimization_disabled(62) ||
        runtime_optimization_disabled(63)) {
        ApplyTableSwitches(num_stages);
    }

    const AmdGpu::ComputeProgram* program = nullptr;
    if (kind == static_cast<u32>(PacketKind::DirectDispatch) ||
        kind == static_cast<u32>(PacketKind::IndirectDispatch)) {
        program = reinterpret_cast<const AmdGpu::ComputeProgram*>(body + at);
        at += sizeof(AmdGpu::ComputeProgram);
    }
    IndirectDraw record{};
    if (kind == static_cast<u32>(PacketKind::IndirectDraw) ||
        kind == static_cast<u32>(PacketKind::IndirectDispatch)) {
        std::memcpy(&record, body + at, sizeof(record));
        at += sizeof(record);
    }
    at += 16 * Get<u32>(body, Body::NumPatches);
    if (Get<u32>(body, Body::FullCopy) != 0) {
        VerifyPacket(body + at);
        at += sizeof(AmdGpu::Regs);
    }
    ASSERT_MSG(at == body_size, "Draw packet of {} bytes parsed as {}", body_size, at);
    apply_scope.Close();

    stage_regs = stage_b_regs.get();

    // Patches are applied before the draw, since it reads the ring. With batching on, up to 512
    // published DirectDraw packets that follow also hand over their patches, so one copy batch
    // serves several draws. A header of size 0 marks a wrap to the next ring lap. For example,
    // with a RingSize of 0x1000, position 0x1F80 moves to 0x2000.
    if (Get<u32>(body, Body::NumPatches) != 0 && Get<u32>(body, Body::PatchesTaken) == 0) {
        patch_batch.clear();
        TakePatches(body, patch_batch);
        if (PatchBatching()) {
            u64 position = draw_pipe->RunningEnd();
            const u64 published = draw_pipe->PublishedPosition();
            for (u32 n = 0; n < 512 && position < published; ++n) {
                const u8* header = draw_pipe->At(position);
                const u32 size = Get<u32>(header, 0);
                if (size == 0) {
                    position = (position + DrawPipe::RingSize) & ~(DrawPipe::RingSize - 1);
                    continue;
                }
                const u8* next = header + 8;
                if (Get<u32>(next, Body::Kind) != static_cast<u32>(PacketKind::DirectDraw)) {
                    break;
                }
                TakePatches(next, patch_batch);
                position += size;
            }
            VtStats::patch_batches.fetch_add(1, std::memory_order_relaxed);
        }
        ApplyRingPatches(patch_batch.data(), static_cast<u32>(patch_batch.size()));
    }

    // The extents are kept from the packet because stage B runs after the GPU thread has moved on.
    std::memcpy(stage_b_cb_extents.data(), body + Body::CbExtents, 32);
    stage_b_db_extent = Get<u32>(body, Body::DbExtent);

    const auto* pipeline = reinterpret_cast<const Pipeline*>(Get<u64>(body, Body::Pipeline));
    const auto* prepared = reinterpret_cast<const PreparedDraw*>(Get<u64>(body, Body::Prepared));
    const bool indexed = Get<u8>(body, Body::Indexed) != 0;
    switch (static_cast<PacketKind>(kind)) {
    case PacketKind::FilterOnly:
        if (options.capture != nullptr) {
            options.capture->Poll();
        }
        scheduler.PopPendingOperations();
        FilterDraw();
        break;
    case PacketKind::DirectDispatch:
        stage_cs = program;
        DispatchRecord(static_cast<const ComputePipeline*>(pipeline));
        stage_cs = nullptr;
        break;
    case PacketKind::IndirectDispatch:
        stage_cs = program;
        DispatchIndirectRecord(static_cast<const ComputePipeline*>(pipeline),
                               record.argument_address, record.stride);
        stage_cs = nullptr;
        break;
    case PacketKind::IndirectDraw:
        DrawIndirectRecord(static_cast<const GraphicsPipeline*>(pipeline), indexed, record);
        break;
    default:
        DrawRecord(static_cast<const GraphicsPipeline*>(pipeline), prepared, indexed,
                   Get<u32>(body, Body::IndexOffset));
        break;
    }
    // The snapshots are cleared after the record, so no later code reads pointers into this
    // packet's body.
    Shader::Info::num_ud_snapshots = 0;
    stage_count = 0;
    if (constant_ring) {
        constant_ring->Report(Get<u64>(body, Body::RingHead));
    }
}

// The walker runs again on stage B with the snapshotted user data. The scratch table is seeded
// with the first min(ud, flat) user-data words. When the result differs from the table stage A
// captured, it replaces both the snapshot and the ring copy. Each stage has its own scratch, so
// replaced tables stay valid.
void Rasterizer::RefreshFlatTables(u32 stages) {
    for (u32 s = 0; s < stages; ++s) {
        const Shader::UdSnapshot snapshot = Shader::Info::ud_snapshots[s];
        const Shader::Info& info = *snapshot.info;
        const u32 ud = snapshot.num_user_data;
        const u32 flat = snapshot.flat_buf_size;
        if (info.srt_info.walker == nullptr || ud == 0 || flat == 0) {
            continue;
        }
        std::vector<u32>& scratch = flat_scratch[s];
        scratch.assign(flat, 0);
        std::memcpy(scratch.data(), snapshot.user_data, 4 * std::min(ud, flat));
        if (!WalkGuarded(info.srt_info.walker, snapshot.user_data, scratch.data())) {
            continue; // a faulting walk keeps the stage-A table
        }
        if (std::memcmp(scratch.data(), snapshot.flat_buf, 4 * flat) != 0) {
            VtStats::rewalked_tables.fetch_add(1, std::memory_order_relaxed);
            ReplaceFlatSnapshot(s, scratch.data(), 4 * flat);
        }
    }
}

// Only 229-word tables whose words 173, 174, 186 and 187 hold these float values are changed. Each
// disabled toggle zeroes an inclusive range; for example, 175 to 180 is six words. 916 is 229
// words in bytes. The copies are thread-local per stage, so the snapshot pointer stays valid after
// return.
void Rasterizer::ApplyTableSwitches(u32 stages) {
    for (u32 s = 0; s < stages; ++s) {
        const Shader::UdSnapshot snapshot = Shader::Info::ud_snapshots[s];
        if (snapshot.flat_buf_size != 229) {
            continue;
        }
        const f32* floats = reinterpret_cast<const f32*>(snapshot.flat_buf);
        if (floats[173] != 40.0f || floats[174] != 150.0f || floats[186] != 80.0f ||
            floats[187] != 300.0f) {
            continue;
        }
        thread_local std::array<std::vector<u32>, 6> switched;
        std::vector<u32>& copy = switched[s];
        copy.assign(snapshot.flat_buf, snapshot.flat_buf + 229);
        const auto zero = [&](u32 first, u32 last) {
            std::fill(copy.begin() + first, copy.begin() + last + 1, 0u);
        };
        if (runtime_optimization_disabled(61)) {
            zero(175, 180);
            zero(188, 193);
        }
        if (runtime_optimization_disabled(62)) {
            zero(100, 142);
        }
        if (runtime_optimization_disabled(63)) {
            zero(148, 150);
        }
        ReplaceFlatSnapshot(s, copy.data(), 916);
    }
}

// Rewalks each flat table and reports how many words changed since stage A read them. It then
// compares the stage-B register file with the full copy block by block, printing the first
// differing word of each block. Both kinds of report stop at 32.
void Rasterizer::VerifyPacket(const u8* full_copy) {
    for (u32 s = 0; s < stage_count; ++s) {
        const Shader::UdSnapshot snapshot = Shader::Info::ud_snapshots[s];
        const Shader::Info& info = *snapshot.info;
        const u32 ud = snapshot.num_user_data;
        const u32 flat = snapshot.flat_buf_size;
        if (info.srt_info.walker == nullptr || ud == 0 || flat == 0 ||
            verify_table_reports.load() >= 32) {
            continue;
        }
        std::vector<u32> scratch(flat, 0);
        std::memcpy(scratch.data(), snapshot.user_data, 4 * std::min(ud, flat));
        if (!WalkGuarded(info.srt_info.walker, snapshot.user_data, scratch.data())) {
            continue;
        }
        u32 differing = 0;
        u32 first = 0;
        for (u32 i = 0; i < flat; ++i) {
            if (scratch[i] != snapshot.flat_buf[i]) {
                first = differing == 0 ? i : first;
                ++differing;
            }
        }
        if (differing != 0 && verify_table_reports.fetch_add(1) < 32) {
            std::printf("Draw pipe: resource tables of shader %016llx changed after the GPU thread "
                        "read them (%u of %u words, first %u: %#x -> %#x, user data %u words)\n",
                        static_cast<unsigned long long>(info.pgm_hash), differing, flat, first,
                        snapshot.flat_buf[first], scratch[first], ud);
        }
    }
    for (u32 block = 0; block < kNumBlocks; ++block) {
        if (verify_register_reports.load() >= 32) {
            break;
        }
        const u8* copy = full_copy + block * kBlockBytes;
        const u32* mine = &stage_b_regs->reg_array[block * 32u];
        if (std::memcmp(mine, copy, kBlockBytes) == 0) {
            continue;
        }
        for (u32 word = 0; word < 32; ++word) {
            const u32 theirs = Get<u32>(copy, 4 * word);
            if (mine[word] != theirs && verify_register_reports.fetch_add(1) < 32) {
                std::printf("Draw pipe: register copy differs at word %#x (%#x vs %#x)\n",
                            block * 32 + word, mine[word], theirs);
                break;
            }
        }
    }
}

void Rasterizer::PrintPipeStats() {
    // The check runs every 1024 posted packets. The first check only opens the window, and output
    // waits until at least 5 seconds have passed.
    if (!FrameStatsSet() || (draw_pipe->packets_posted & 1023) != 0) {
        return;
    }
    static std::chrono::steady_clock::time_point window{};
    static u64 window_tsc = 0;
    static u64 last_posted = 0;
    static u64 last_waited = 0;
    static u64 last_wait_cycles = 0;
    static u64 last_busy_cycles = 0;
    const auto now = std::chrono::steady_clock::now();
    const u64 tsc = __rdtsc();
    const u64 busy = draw_pipe->stage_b_busy_cycles.load(std::memory_order_relaxed);
    if (window_tsc == 0) {
        window = now;
        window_tsc = tsc;
        last_posted = draw_pipe->packets_posted;
        last_waited = draw_pipe->drains_waited;
        last_wait_cycles = draw_pipe->stage_a_wait_cycles;
        last_busy_cycles = busy;
        return;
    }
    const double seconds = std::chrono::duration<double>(now - window).count();
    if (seconds < 5.0) {
        return;
    }
    // Wait and busy shares are measured in TSC cycles over the window.
    const double cycles = static_cast<double>(tsc - window_tsc);
    std::printf("Draw pipe: %.0f draws/s pipelined, %.0f drains/s that waited, stage A waited "
                "%.1f%%, stage B busy %.1f%%\n",
                static_cast<double>(draw_pipe->packets_posted - last_posted) / seconds,
                static_cast<double>(draw_pipe->drains_waited - last_waited) / seconds,
                100.0 * static_cast<double>(draw_pipe->stage_a_wait_cycles - last_wait_cycles) /
                    cycles,
                100.0 * static_cast<double>(busy - last_busy_cycles) / cycles);
    std::printf("  drains by reason/s:");
    for (u32 reason = 0; reason < DrawPipe::NumReasons; ++reason) {
        if (draw_pipe->drain_counts[reason] == 0) {
            continue;
        }
        const char* name = ReasonName(reason);
        const std::string text = name != nullptr ? name : fmt::format("opcode {:#x}", reason);
        std::printf(" %s=%.0f (%.1f%%)", text.c_str(),
                    static_cast<double>(draw_pipe->drain_counts[reason]) / seconds,
                    100.0 * static_cast<double>(draw_pipe->drain_cycles[reason]) / cycles);
        // The per-reason cycles are reset only for the reasons printed. The counts of all reasons
        // are reset below.
        draw_pipe->drain_cycles[reason] = 0;
    }
    std::printf("\n  stage A waits over 0.5%%:");
    {
        std::scoped_lock lock{drain_sites_mutex};
        for (const auto& [site, lines] : drain_sites) {
            for (const auto& [line, waited] : lines) {
                const double share = 100.0 * static_cast<double>(waited) / cycles;
                if (share > 0.5) {
                    std::printf(" %s:%u %.1f%%", site.c_str(), line, share);
                }
            }
        }
        drain_sites.clear();
    }
    std::printf("\n");
    draw_pipe->drain_counts.fill(0);
    window = now;
    window_tsc = tsc;
    last_posted = draw_pipe->packets_posted;
    last_waited = draw_pipe->drains_waited;
    last_wait_cycles = draw_pipe->stage_a_wait_cycles;
    last_busy_cycles = busy;
}

// ---- Ring check ----

void CheckRingSnapshot(const Shader::Info& info, u64 address, const u8* ring, u32 size) {
    // Compares the ring copy with the guest memory backing it, byte by byte. Mismatches are
    // counted and the first 30 are printed. An unreadable backing is skipped.
    if (!RingCheck() || size == 0) {
        return;
    }
    static std::atomic<u64> checked{0};
    static std::atomic<u64> stale{0};
    static std::atomic<u64> stale_bytes{0};
    static std::atomic<u64> last_print{0};
    thread_local std::vector<u8> scratch;
    scratch.resize(size);
    if (runtime_memory_read_backing(address, scratch.data(), size) == 0) {
        return;
    }
    checked.fetch_add(1, std::memory_order_relaxed);
    u32 differing = 0;
    u32 first = 0;
    for (u32 i = 0; i < size; ++i) {
        if (scratch[i] != ring[i]) {
            first = differing == 0 ? i : first;
            ++differing;
        }
    }
    if (differing != 0) {
        stale_bytes.fetch_add(differing, std::memory_order_relaxed);
        if (stale.fetch_add(1, std::memory_order_relaxed) < 30) {
            std::printf("Ring check: stale constants at %#llx size %u: %u bytes differ from +%u "
                        "(shader %#llx)\n",
                        static_cast<unsigned long long>(address), size, differing, first,
                        static_cast<unsigned long long>(info.pgm_hash));
        }
    }
    const u64 now = static_cast<u64>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    u64 last = last_print.load();
    // The compare-exchange lets only one thread print the summary in each window of at least 5
    // seconds.
    if (now - last >= 5 && last_print.compare_exchange_strong(last, now)) {
        std::printf("Ring check: %llu bindings checked, %llu stale (%llu bytes)\n",
                    static_cast<unsigned long long>(checked.load()),
                    static_cast<unsigned long long>(stale.load()),
                    static_cast<unsigned long long>(stale_bytes.load()));
    }
}

} // namespace Vulkan
