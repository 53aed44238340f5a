// Object-motion preparation of a draw: a gate over the vertex stage's per-object constants (a
// slot only for draws whose constants changed since the previous frame) and the vertex range its
// index buffer reaches, through the object motion's cached index scans.

#include <cstdlib>
#include <cstring>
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

bool AllMotion() {
    static const bool on = [] {
        const char* v = std::getenv("VT_OBJECT_MOTION_ALL");
        return v != nullptr && v[0] == '1';
    }();
    return on;
}

bool RuleG() {
    static const bool on = [] {
        const char* v = std::getenv("VT_MOTION_RULE");
        return v != nullptr && v[0] == 'g';
    }();
    return on;
}

/// The index scan of the range cache: minimum and maximum over the indices (restart values
/// left out as the draw's restart setting says), offset by the vertex offset.
Motion::IndexRangeResult ScanIndices(const Motion::IndexRangeKey& key) {
    const u64 bytes = u64{key.index_count} * key.index_size;
    thread_local std::vector<u8> indices;
    indices.resize(bytes);
    if (bytes == 0 || runtime_memory_read_backing(key.index_address, indices.data(), bytes) == 0) {
        return {};
    }
    u64 lo = ~0ull;
    u64 hi = 0;
    bool any = false;
    if (key.index_size == 2) {
        for (u32 i = 0; i < key.index_count; ++i) {
            u16 v;
            std::memcpy(&v, indices.data() + 2 * i, 2);
            if (key.restart != 0 && v == 0xFFFF) {
                continue;
            }
            lo = std::min<u64>(lo, v);
            hi = std::max<u64>(hi, v);
            any = true;
        }
    } else {
        bool any_max = false;
        for (u32 i = 0; i < key.index_count; ++i) {
            u32 v;
            std::memcpy(&v, indices.data() + 4 * i, 4);
            lo = std::min<u64>(lo, v);
            any = true;
            if (key.restart != 0 && v == 0xFFFFFFFF) {
                continue;
            }
            hi = std::max<u64>(hi, v);
            any_max = true;
        }
        any = any && any_max;
    }
    Motion::IndexRangeResult result{};
    result.index_hash = XXH3_64bits(indices.data(), bytes);
    if (!any || hi < lo) {
        return result;
    }
    const s64 offset = static_cast<s32>(key.vertex_offset);
    const s64 first = static_cast<s64>(lo) + offset;
    const s64 last = static_cast<s64>(hi) + offset;
    if (first < 0 || last > 0x7FFFFFFF) {
        return result;
    }
    result.first_vertex = static_cast<u32>(first);
    result.vertex_count = static_cast<u32>(hi - lo + 1);
    return result;
}

} // namespace

void Rasterizer::PrepareObjectMotion(const GraphicsPipeline* pipeline, bool is_indexed,
                                     u32 vertex_offset, u32 instance_offset) {
    push_data.motion_param = 0;
    const Shader::Info* vs = pipeline->GetStages()[3];
    if (vs == nullptr || object_motion == nullptr) {
        return;
    }
    const AmdGpu::Regs& regs = Regs();
    const bool rule_g = RuleG();
    u64 hash = 0;
    bool large = false;
    std::vector<u8> data;
    for (const Shader::BufferResource& resource : vs->buffers) {
        if (resource.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp = resource.GetSharp(*vs);
        if (sharp.type != 0 || sharp.stride != 16) {
            continue;
        }
        const u32 bytes = 16 * sharp.num_records;
        const Motion::BufferClass kind = Motion::ClassifyBuffer(bytes, rule_g);
        if (kind == Motion::BufferClass::Large) {
            large = true;
            break;
        }
        if (kind != Motion::BufferClass::Hash) {
            continue;
        }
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
    const u32 index_size = (regs[R::VgtDmaIndexType] & 3) == 0 ? 2 : 4;
    const u64 index_base =
        (u64{regs[R::VgtDmaBaseHi] & 0xFF} << 32) | (regs[R::VgtDmaBase] & 0xFFFFFFFEu);
    const u64 index_address =
        is_indexed ? index_base + u64{input_request.index_offset} * index_size : 0;
    Motion::GateState& gate = object_motion->gate;
    if (!large && !AllMotion()) {
        Motion::GateKey key{vs->pgm_hash,
                            motion_vertex_hash,
                            index_address,
                            index_count,
                            instances,
                            instance_offset,
                            0};
        auto [occurrence, inserted] = gate.occurrences.Insert(key, 0);
        key.occurrence = occurrence++;
        const u64* previous = gate.previous.find(key);
        const bool changed = previous != nullptr && *previous != hash;
        gate.current.Insert(key, hash);
        if (!changed) {
            ++gate.gated;
            return;
        }
    }

    Motion::IndexRangeResult range{};
    if (is_indexed) {
        const u64 bytes = u64{index_size} * index_count;
        if (index_address >= 1 && index_address < (1ull << 40) &&
            memory.ClampRangeSize(index_address, bytes) == bytes) {
            const Motion::IndexRangeKey key{index_address, index_count, index_size, vertex_offset,
                                            regs[R::VgtMultiPrimIbResetEn] != 0 ? 1u : 0u};
            range = gate.index_ranges.Get(key, [&key] { return ScanIndices(key); });
        }
    } else {
        range.first_vertex = vertex_offset;
        range.vertex_count = index_count;
    }
    push_data.motion_param = object_motion->PrepareDraw(Motion::Draw{
        .vs_hash = vs->pgm_hash,
        .vertex_input_hash = motion_vertex_hash,
        .index_address = index_address,
        .index_hash = range.index_hash,
        .index_count = index_count,
        .instance_count = instances,
        .instance_offset = instance_offset,
        .first_vertex = range.first_vertex,
        .vertex_count = range.vertex_count,
    });
}

} // namespace Vulkan
