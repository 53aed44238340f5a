// Object-motion preparation of a draw: a gate over the vertex stage's per-object constants (a
// record only for draws whose constants changed since the previous frame) and the vertex range
// its index buffer reaches, through the object motion's cached index scans.

#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include <xxhash.h>

#include "core/memory/memory.h"
#include "runtime/memory.h"
#include "video_core/amdgpu/raster_regs.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

namespace R = AmdGpu::RasterRegs;

namespace {

// VT_OBJECT_MOTION_ALL beginning with '1', read once, skips the per-draw gate so every draw with a
// vertex stage is prepared.
bool AllMotion() {
    static const bool on = [] {
        const char* v = std::getenv("VT_OBJECT_MOTION_ALL");
        return v != nullptr && v[0] == '1';
    }();
    return on;
}

/// The alternative buffer rule (VT_MOTION_RULE beginning with "g").
bool AlternativeRule() {
    // Read once, on first call; the result goes to ClassifyBufferKv8 for every buffer.
    static const bool on = [] {
        const char* v = std::getenv("VT_MOTION_RULE");
        return v != nullptr && v[0] == 'g';
    }();
    return on;
}

/// Reads the index bytes of a range lookup from guest memory (the range was checked mapped).
std::span<const u8> ReadIndices(void*, const Motion::IndexRangeCache::Key& key) {
    // The byte count is computed in 64 bits. The thread_local vector is reused, so the returned
    // span stays valid only until this thread's next call. A zero size or failed read returns an
    // empty span.
    const u64 bytes = u64{key.count} * key.index_size;
    thread_local std::vector<u8> indices;
    indices.resize(bytes);
    if (bytes == 0 || runtime_memory_read_backing(key.address, indices.data(), bytes) == 0) {
        return {};
    }
    return indices;
}

} // namespace

// Gates a draw on whether its vertex constants changed, resolves the vertex range it reaches and
// stores PrepareDraw's result in push_data.
void Rasterizer::PrepareObjectMotion(const GraphicsPipeline* pipeline, bool is_indexed,
                                     u32 vertex_offset, u32 instance_offset) {
    // Cleared first so that every early return leaves motion_param at 0.
    push_data.motion_param = 0;
    const Shader::Info* vs = pipeline->GetStages()[3];
    if (vs == nullptr || object_motion == nullptr) {
        return;
    }
    const AmdGpu::Regs& regs = Regs();
    const bool alternative = AlternativeRule();
    u64 hash = 0;
    bool stop = false;
    std::vector<u8> data;
    // Hashes guest buffers with a 16-byte stride, each result seeding the next, so buffer order
    // changes the hash. A Stop class ends the scan and later bypasses the gate. Unmapped or
    // unreadable buffers are left out of the hash.
    for (const Shader::BufferResource& resource : vs->buffers) {
        if (resource.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp = resource.GetSharp(*vs);
        if ((sharp.Word(3) >> 30) != 0 || sharp.stride != 16) {
            continue;
        }
        // In 64 bits: a count of 2^28 records or more is above every size the rule looks at.
        const u64 bytes = u64{16} * sharp.num_records;
        const Motion::BufferClass kind = Motion::ClassifyBufferKv8(bytes, alternative);
        if (kind == Motion::BufferClass::Stop) {
            stop = true;
            break;
        }
        if (kind != Motion::BufferClass::Hash) {
            continue;
        }
        // Only the low 40 bits of the base are used as the guest address.
        const u64 address = sharp.base_address & ((1ull << 40) - 1);
        if (memory.ClampRangeSize(address, bytes) != bytes) {
            continue;
        }
        data.resize(bytes);
        if (runtime_memory_read_backing(address, data.data(), bytes) == 0) {
            continue;
        }
        hash = XXH3_64bits_withSeed(data.data(), bytes, hash);
    }

    const u32 index_count = regs[R::VgtNumIndices];
    const u32 instances = std::max<u32>(regs[R::VgtNumInstances], 1);
    // Index type 0 in the low two bits means 2-byte indices; any other value means 4-byte.
    const u32 index_size = (regs[R::VgtDmaIndexType] & 3) == 0 ? 2 : 4;
    // BaseHi gives bits 32 to 39 and bit 0 is cleared: BaseHi 0x12 with Base 0x3457 gives
    // 0x1200003456. An index_offset of 10 with 2-byte indices then adds 20 bytes.
    const u64 index_base =
        (u64{regs[R::VgtDmaBaseHi] & 0xFF} << 32) | (regs[R::VgtDmaBase] & 0xFFFFFFFEu);
    const u64 index_address =
        is_indexed ? index_base + u64{input_request.index_offset} * index_size : 0;
    // A draw the gate rejects returns here with motion_param still 0.
    if (!stop && !AllMotion()) {
        const Motion::History::GateKey key{vs->pgm_hash,
                                           motion_vertex_hash,
                                           index_address,
                                           index_count,
                                           instances,
                                           instance_offset,
                                           0};
        if (!object_motion->Gate(key, hash)) {
            return;
        }
    }

    Motion::IndexRangeCache::Answer range{};
    if (is_indexed) {
        const u64 bytes = u64{index_size} * index_count;
        // The range lookup runs only for a nonzero index address below 2^40 whose whole index data
        // is mapped; otherwise range stays value-initialized.
        if (index_address >= 1 && index_address < (1ull << 40) &&
            memory.ClampRangeSize(index_address, bytes) == bytes) {
            const Motion::IndexRangeCache::Key key{index_address, index_count, index_size,
                                                   static_cast<s32>(vertex_offset),
                                                   regs[R::VgtMultiPrimIbResetEn] != 0};
            range = object_motion->FindIndexRange(key, &ReadIndices, nullptr);
        }
    } else {
        // A non-indexed draw covers index_count vertices starting at vertex_offset.
        range.result = {vertex_offset, index_count};
    }
    push_data.motion_param = object_motion->PrepareDraw(Motion::Draw{
        .vs_hash = vs->pgm_hash,
        .vertex_input_hash = motion_vertex_hash,
        .index_address = index_address,
        .index_hash = range.hash,
        .index_count = index_count,
        .instance_count = instances,
        .first_instance = instance_offset,
        .first_vertex = range.result.first,
        .vertex_count = range.result.count,
    });
}

} // namespace Vulkan
