// Vertex and index buffers: the guest vertex buffers of a draw merged into as few buffer-cache
// requests as possible (large ones narrowed to the vertices the draw's indices reach), the
// vertex-input state and bindings recorded, and the index binding.

#include <algorithm>
#include <cstring>

#include <xxhash.h>

#include "common/log.h"
#include "core/memory/memory.h"
#include "runtime/common/optimization_toggles.h"
#include "runtime/memory.h"
#include "video_core/amdgpu/raster_regs.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace VtStats {
std::atomic<u64> vertex_ranges_narrowed{0};
std::array<std::atomic<u64>, 3> vertex_range_unknown{};
} // namespace VtStats

namespace Vulkan {

namespace R = AmdGpu::RasterRegs;

namespace {

// Bit number passed to runtime_optimization_disabled; when that bit is disabled, prepared vertex
// inputs are ignored and everything is rebuilt from the pipeline.
constexpr unsigned kPreparedBit = 12;
// Bit number passed to runtime_optimization_disabled; when that bit is disabled, no buffer window
// is narrowed to the draw's vertex range.
constexpr unsigned kNarrowingBit = 21;
// 0x40000 bytes is 256 KiB. Only buffers at least this large are narrowed, and DrawVertexRange
// refuses to scan index data longer than this.
constexpr u64 kNarrowThreshold = 0x40000;
// Upper bound on VgtNumIndices for DrawVertexRange. Larger draws report an unknown range.
constexpr u32 kMaxScanIndices = 0x100000;

// Byte size is stride times records, with a stride of 0 counted as 1. For example, stride 0 with
// 10 records gives 10 bytes rather than 0, so such a buffer is still treated as bound.
u64 BufferSize(const AmdGpu::Buffer& buffer) {
    return std::max<u64>(buffer.stride, 1) * u64{buffer.num_records};
}

// Keeps only the low 40 bits of the descriptor address. A result of 0 marks the buffer as unbound
// everywhere below.
u64 BufferBase(const AmdGpu::Buffer& buffer) {
    return buffer.base_address & ((1ull << 40) - 1);
}

// Half-open guest range [start, end). buffer and offset stay empty until the buffer-cache request
// for the range is made.
struct Range {
    u64 start;
    u64 end;
    const VideoCore::Buffer* buffer;
    u64 offset;
};

/// One vertex buffer binding as it is recorded.
struct VertexBinding {
    vk::Buffer handle;
    u64 offset;
    u64 size;
    u64 stride;
};

} // namespace

// Fills vertex_attributes, vertex_bindings and the per-slot handle, offset, size and stride arrays
// that EmitVertexBuffers reads, so it must run first; BindVertexBuffers keeps that order. It may
// also set draw_refused and barrier_needed.
void Rasterizer::ResolveVertexBuffers(const GraphicsPipeline* pipeline,
                                      const PreparedDraw* prepared) {
    // Cleared before any early return, so a refused or empty draw leaves zero bindings for
    // EmitVertexBuffers.
    vertex_attributes.clear();
    vertex_bindings.clear();
    vertex_binding_count = 0;
    const auto& fetch = pipeline->GetFetchShader();
    const bool dynamic_input = pipeline_cache->GetCaps().vertex_input_dynamic;
    if (fetch && fetch->attributes.size() > GraphicsPipeline::MaxVertexAttributes) {
        ++refusals.list_full;
        LOG_WARNING("Render.Vulkan", "A draw with {} vertex attributes is skipped",
                    fetch->attributes.size());
        draw_refused = true;
        return;
    }
    GraphicsPipeline::AttributeList<AmdGpu::Buffer> guest;
    const bool capture = options.capture != nullptr && options.capture->State() != 0;
    // Prepared inputs are used only when they are valid, dynamic vertex input is supported, the
    // attribute count matches the fetch shader, no capture is running and the toggle is enabled.
    // Otherwise the inputs are rebuilt from the pipeline and registers.
    const PreparedVertexInputs* inputs =
        prepared != nullptr && prepared->vertex_inputs.valid && dynamic_input && fetch &&
                fetch->attributes.size() == prepared->vertex_inputs.num_attributes && !capture &&
                !runtime_optimization_disabled(kPreparedBit)
            ? &prepared->vertex_inputs
            : nullptr;
    if (inputs != nullptr) {
        // Capped at 32, the fixed capacity of the attribute and binding lists.
        const u32 n = std::min<u32>(inputs->num_attributes, 32);
        for (u32 i = 0; i < n; ++i) {
            vertex_attributes.push_back(
                *reinterpret_cast<const vk::VertexInputAttributeDescription2EXT*>(
                    &inputs->attributes[i]));
            vertex_bindings.push_back(
                *reinterpret_cast<const vk::VertexInputBindingDescription2EXT*>(
                    &inputs->bindings[i]));
            guest.push_back(inputs->buffers[i]);
        }
    } else {
        GraphicsPipeline::AttributeList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
        const AmdGpu::Regs& regs = Regs();
        // Instance step-rate registers feed the divisors of per-instance attributes.
        pipeline->GetVertexInputs(vertex_attributes, vertex_bindings, divisors, guest,
                                  regs[R::VgtInstanceStepRate0], regs[R::VgtInstanceStepRate1]);
    }
    // Nothing to bind; vertex_binding_count stays 0 from the clear above.
    if (vertex_bindings.empty()) {
        return;
    }
    if (object_motion_draw && !guest.empty()) {
        // Uses the prepared hash when available; otherwise it hashes the raw guest buffer
        // descriptors.
        motion_vertex_hash = inputs != nullptr
                                 ? inputs->buffers_hash
                                 : XXH3_64bits(guest.data(), guest.size() * sizeof(AmdGpu::Buffer));
    }
    if (capture) {
        for (u32 i = 0; i < guest.size(); ++i) {
            const u64 base = BufferBase(guest[i]);
            const u64 size = BufferSize(guest[i]);
            // Records each bound buffer's guest memory, clamped to its mapped size.
            if (options.capture->DrawRecords() && base != 0 && size != 0) {
                options.capture->BufferGuest(0, 100 + i, base, memory.ClampRangeSize(base, size));
            }
            if (gbuffer_pass) {
                options.capture->Note(fmt::format("\n  gb vb at {:#x} size {} stride {}", base,
                                                  size, static_cast<u32>(guest[i].stride)));
            }
        }
    }

    // Merged ranges.
    boost::container::static_vector<Range, 32> merged;
    // Prepared merged ranges are taken as they are; their buffers are filled by the requests
    // below.
    if (inputs != nullptr) {
        for (u32 i = 0; i < std::min<u32>(inputs->num_merged, 32); ++i) {
            merged.push_back(Range{inputs->merged[i].begin, inputs->merged[i].end, nullptr, 0});
        }
    } else {
        boost::container::static_vector<Range, 32> candidates;
        for (const AmdGpu::Buffer& buffer : guest) {
            const u64 base = BufferBase(buffer);
            const u64 size = BufferSize(buffer);
            if (base != 0 && size != 0) {
                // Unbound buffers (zero base or size) never form a range.
                candidates.push_back(Range{base, base + size, nullptr, 0});
            }
        }
        // Sorting by start lets a single pass coalesce overlapping or touching ranges. For
        // example, [0x1000,0x2000) and [0x2000,0x3000) merge into [0x1000,0x3000), because only a
        // start strictly past the current end opens a new range.
        std::sort(candidates.begin(), candidates.end(),
                  [](const Range& a, const Range& b) { return a.start < b.start; });
        for (const Range& candidate : candidates) {
            if (merged.empty() || candidate.start > merged.back().end) {
                merged.push_back(candidate);
            } else {
                merged.back().end = std::max(merged.back().end, candidate.end);
            }
        }
    }
    // Linear search for the merged range holding base; returns nullptr when none does.
    const auto containing = [&](u64 base) -> Range* {
        for (Range& range : merged) {
            if (range.start <= base && base < range.end) {
                return &range;
            }
        }
        return nullptr;
    };

    // Used windows (narrowed for large per-vertex buffers of direct draws).
    std::array<std::pair<u64, u64>, 32> windows;
    // Each window starts empty (lo at the maximum, hi at 0), so min and max accumulate the used
    // span. A window no buffer touched keeps hi <= lo.
    windows.fill({~0ull, 0});
    bool range_known = false;
    std::pair<u32, u32> vertex_range{};
    bool vertex_range_valid = false;
    // Narrowing applies only to direct draws.
    const bool may_narrow = input_direct && !runtime_optimization_disabled(kNarrowingBit);
    for (u32 i = 0; i < guest.size(); ++i) {
        const u64 base = BufferBase(guest[i]);
        const u64 size = BufferSize(guest[i]);
        if (base == 0 || size == 0) {
            continue;
        }
        Range* range = containing(base);
        if (range == nullptr) {
            continue;
        }
        // By default the whole buffer counts as used.
        u64 lo = base;
        u64 hi = base + size;
        // Only per-vertex buffers with a stride and at least kNarrowThreshold bytes are narrowed;
        // per-instance data does not follow vertex indices.
        if (may_narrow && i < vertex_bindings.size() && guest[i].stride != 0 &&
            size >= kNarrowThreshold &&
            vertex_bindings[i].inputRate == vk::VertexInputRate::eVertex) {
            // DrawVertexRange runs at most once per call, and only when some buffer qualifies; its
            // result is shared by all buffers.
            if (!range_known) {
                if (const auto found = DrawVertexRange(pipeline)) {
                    vertex_range = *found;
                    vertex_range_valid = true;
                }
                range_known = true;
            }
            if (vertex_range_valid) {
                // With vertices 10..19 and stride 16, the window is base+160 to base+320, then
                // intersected with the buffer. If the two do not overlap, the whole buffer stays
                // used.
                const u64 lo2 = base + u64{vertex_range.first} * guest[i].stride;
                const u64 hi2 = base + (u64{vertex_range.second} + 1) * guest[i].stride;
                if (lo2 < base + size && hi2 > base) {
                    lo = std::max(base, lo2);
                    hi = std::min(base + size, hi2);
                    VtStats::vertex_ranges_narrowed.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
        // The range's position in merged selects its window slot.
        auto& window = windows[static_cast<u32>(range - merged.data())];
        window = {std::min(window.first, lo), std::max(window.second, hi)};
    }

    // One buffer-cache request per merged range.
    for (u32 r = 0; r < merged.size(); ++r) {
        Range& range = merged[r];
        // Limited to the mapped guest memory starting at range.start.
        u64 mapped = memory.ClampRangeSize(range.start, range.end - range.start);
        if (mapped > 0xFFFFFFFFull) {
            // Requests are 32-bit: the range is clamped, never cut to its low 32 bits.
            ++refusals.vertex_range_clamped;
            LOG_WARNING("Render.Vulkan", "Vertex range of {:#x} bytes at {:#x} clamped to 4 GiB",
                        mapped, range.start);
            mapped = 0xFFFFFFFFull;
        }
        // Further limited by the buffer cache's arenas.
        mapped = buffer_cache->ClampToArenas(range.start, static_cast<u32>(mapped));
        const auto [lo, hi] = windows[r];
        u64 sync_address = lo;
        u64 sync_size = hi - lo;
        // A sync window is passed only when it is non-empty, lies inside the mapped span and is
        // smaller than the whole span; otherwise 0,0 is passed.
        if (hi <= lo || lo < range.start || hi > range.start + mapped ||
            (lo == range.start && hi == range.start + mapped)) {
            sync_address = 0;
            sync_size = 0;
        }
        const auto [buffer, offset] = buffer_cache->ObtainBuffer(
            range.start, static_cast<u32>(mapped), false, false, sync_address, sync_size);
        range.buffer = buffer;
        range.offset = offset;
        if (buffer != nullptr) {
            // The barrier flag accumulates across all ranges and the index buffer.
            barrier_needed |= runtime.IsBufferAccessed(*buffer, offset, mapped, false);
        }
    }

    // Bindings.
    u32 next_prepared_range = 0;
    for (u32 i = 0; i < guest.size(); ++i) {
        const u64 base = BufferBase(guest[i]);
        const u64 size = BufferSize(guest[i]);
        // The stride is stored even for unbound slots, since every slot up to guest.size() is
        // emitted.
        vertex_strides[i] = guest[i].stride;
        if (base == 0 || size == 0) {
            vertex_handles[i] = vk::Buffer{};
            vertex_offsets[i] = 0;
            vertex_sizes[i] = size;
            continue;
        }
        const Range* range = nullptr;
        if (inputs != nullptr) {
            const u8 index = inputs->range_index[next_prepared_range++];
            range = index < merged.size() ? &merged[index] : nullptr;
        } else {
            range = containing(base);
        }
        // A missing range or a failed request binds a null handle with size 0.
        if (range == nullptr || range->buffer == nullptr) {
            vertex_handles[i] = vk::Buffer{};
            vertex_offsets[i] = 0;
            vertex_sizes[i] = 0;
            continue;
        }
        // Translates the guest address into the cached buffer. With range start 0x1000, cache
        // offset 0x40 and base 0x1200, the offset is 0x240.
        const u64 offset = base + range->offset - range->start;
        const u64 buffer_size = range->buffer->SizeBytes();
        vertex_handles[i] = range->buffer->Handle();
        vertex_offsets[i] = offset;
        // Size is clipped to the cached buffer's end, or 0 when the offset lies past it.
        vertex_sizes[i] = offset >= buffer_size ? 0 : std::min(size, buffer_size - offset);
    }
    // Counts every guest slot, bound or not.
    vertex_binding_count = static_cast<u32>(guest.size());
}

// Returns the inclusive lowest and highest vertex the draw reads, base vertex included, or nullopt
// when that can't be learned cheaply.
std::optional<std::pair<u32, u32>> Rasterizer::DrawVertexRange(const GraphicsPipeline* pipeline) {
    const AmdGpu::Regs& regs = Regs();
    const u32 n = regs[R::VgtNumIndices];
    const auto& fetch = pipeline->GetFetchShader();
    if (n == 0 || n > kMaxScanIndices || !fetch) {
        // Slot 0: no indices, too many, or no fetch shader.
        VtStats::vertex_range_unknown[0].fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    const u32 base_vertex = DrawOffsets(pipeline).first;
    if (!input_request.indexed) {
        // Non-indexed draws read n consecutive vertices; base 5 with n 3 gives {5, 7}.
        return std::pair<u32, u32>{base_vertex, base_vertex + n - 1};
    }
    // The low two bits of the index type select 16-bit indices when zero and 32-bit otherwise.
    const u32 index_size = (regs[R::VgtDmaIndexType] & 3) == 0 ? 2 : 4;
    const u64 length = u64{n} * index_size;
    // Eight bits of the high register sit above the low 32 bits, with bit 0 of the low word
    // cleared.
    const u64 index_base =
        (u64{regs[R::VgtDmaBaseHi] & 0xFF} << 32) | (regs[R::VgtDmaBase] & 0xFFFFFFFEu);
    const u64 address = index_base + u64{input_request.index_offset} * index_size;
    // Slot 1: the index data is too long to scan, or the GPU has modified it, so guest memory may
    // not hold the current indices.
    if (length > kNarrowThreshold || buffer_cache->IsRegionGpuModified(address, length)) {
        VtStats::vertex_range_unknown[1].fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    // Per-thread scratch that only grows, reused across draws.
    thread_local std::vector<u8> indices;
    if (indices.size() < length) {
        indices.resize(length);
    }
    // Slot 2: the backing read returned 0.
    if (runtime_memory_read_backing(address, indices.data(), length) == 0) {
        VtStats::vertex_range_unknown[2].fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    u32 lo = ~0u;
    u32 hi = 0;
    if (index_size == 2) {
        for (u32 i = 0; i < n; ++i) {
            u16 v;
            std::memcpy(&v, indices.data() + 2 * i, 2);
            // 0xFFFF is skipped, so it never sets lo or hi.
            if (v == 0xFFFF) {
                continue;
            }
            lo = std::min<u32>(lo, v);
            hi = std::max<u32>(hi, v);
        }
    } else {
        for (u32 i = 0; i < n; ++i) {
            u32 v;
            std::memcpy(&v, indices.data() + 4 * i, 4);
            lo = std::min(lo, v);
            // 0xFFFFFFFF is kept out of hi.
            if (v != 0xFFFFFFFF) {
                hi = std::max(hi, v);
            }
        }
    }
    // Every index was skipped, so lo is still ~0u and hi is 0.
    if (hi < lo) {
        return std::nullopt;
    }
    return std::pair<u32, u32>{base_vertex + lo, base_vertex + hi};
}

// Records the state set by ResolveVertexBuffers into the scheduler: the vertex-input layout when
// dynamic input is supported, then the buffer bindings.
void Rasterizer::EmitVertexBuffers() {
    const bool dynamic_input = pipeline_cache->GetCaps().vertex_input_dynamic;
    // Reserves 32 bytes per binding slot, binding description and attribute, plus 128 bytes.
    const u64 reserve =
        (u64{vertex_binding_count} + vertex_bindings.size() + vertex_attributes.size()) * 32 + 128;
    scheduler.ReserveRecordData(reserve);
    if (dynamic_input) {
        // Bindings then attributes, as one block of record data.
        const u32 num_bindings = static_cast<u32>(vertex_bindings.size());
        const u32 num_attributes = static_cast<u32>(vertex_attributes.size());
        constexpr u32 BindingBytes = sizeof(vk::VertexInputBindingDescription2EXT);
        constexpr u32 AttributeBytes = sizeof(vk::VertexInputAttributeDescription2EXT);
        std::array<u8, 32 * (BindingBytes + AttributeBytes)> block;
        std::memcpy(block.data(), vertex_bindings.data(), num_bindings * BindingBytes);
        std::memcpy(block.data() + num_bindings * BindingBytes, vertex_attributes.data(),
                    num_attributes * AttributeBytes);
        scheduler.RecordWithData(
            std::span<const u8>{block.data(),
                                num_bindings * BindingBytes + num_attributes * AttributeBytes},
            [num_bindings, num_attributes](vk::CommandBuffer cmdbuf, const u8* data, u32) {
                cmdbuf.setVertexInputEXT(
                    num_bindings,
                    reinterpret_cast<const vk::VertexInputBindingDescription2EXT*>(data),
                    num_attributes,
                    reinterpret_cast<const vk::VertexInputAttributeDescription2EXT*>(
                        data + num_bindings * BindingBytes));
            });
    }
    if (vertex_binding_count == 0) {
        return;
    }
    // Slots are packed into VertexBinding entries passed as record data. The lambda unpacks them
    // into the parallel arrays that bindVertexBuffers expects.
    std::array<VertexBinding, 32> bindings;
    for (u32 i = 0; i < vertex_binding_count; ++i) {
        bindings[i] =
            VertexBinding{vertex_handles[i], vertex_offsets[i], vertex_sizes[i], vertex_strides[i]};
    }
    scheduler.RecordWithData(
        std::span<const VertexBinding>{bindings.data(), vertex_binding_count},
        [dynamic_input](vk::CommandBuffer cmdbuf, const VertexBinding* data, u32 count) {
            std::array<vk::Buffer, 32> handles;
            std::array<vk::DeviceSize, 32> offsets;
            std::array<vk::DeviceSize, 32> sizes;
            std::array<vk::DeviceSize, 32> strides;
            for (u32 i = 0; i < count; ++i) {
                handles[i] = data[i].handle;
                offsets[i] = data[i].offset;
                sizes[i] = data[i].size;
                strides[i] = data[i].stride;
            }
            // With dynamic input, strides are set by setVertexInputEXT's binding descriptions.
            // Otherwise bindVertexBuffers2 carries the sizes and strides.
            if (dynamic_input) {
                cmdbuf.bindVertexBuffers(0, count, handles.data(), offsets.data());
            } else {
                cmdbuf.bindVertexBuffers2(0, count, handles.data(), offsets.data(), sizes.data(),
                                          strides.data());
            }
        });
}

// Decodes the index address the same way as DrawVertexRange. The shift turns index counts into
// bytes; for example, 32-bit indices at offset 10 start 40 bytes in.
void Rasterizer::ResolveIndexBuffer(u32 index_offset) {
    const AmdGpu::Regs& regs = Regs();
    const bool is_32 = (regs[R::VgtDmaIndexType] & 3) != 0;
    const u32 shift = is_32 ? 2 : 1;
    const u64 base =
        (u64{regs[R::VgtDmaBaseHi] & 0xFF} << 32) | (regs[R::VgtDmaBase] & 0xFFFFFFFEu);
    const u64 address = base + (u64{index_offset} << shift);
    const u32 size = regs[R::VgtNumIndices] << shift;
    const auto [buffer, offset] = buffer_cache->ObtainBuffer(address, size, false, false, 0, 0);
    // A failed request leaves a null handle, and EmitIndexBuffer then records nothing.
    index_binding = IndexBinding{buffer != nullptr ? buffer->Handle() : vk::Buffer{}, offset,
                                 is_32 ? vk::IndexType::eUint32 : vk::IndexType::eUint16};
    if (buffer != nullptr) {
        barrier_needed |= runtime.IsBufferAccessed(*buffer, offset, size, false);
    }
}

void Rasterizer::EmitIndexBuffer() {
    // No index buffer was obtained, so no bind is recorded.
    if (!index_binding.buffer) {
        return;
    }
    scheduler.Record([binding = index_binding](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindIndexBuffer(binding.buffer, binding.offset, binding.type);
    });
}

// Resolving has to come first, because emitting only reads the state it leaves behind.
void Rasterizer::BindVertexBuffers(const GraphicsPipeline* pipeline, const PreparedDraw* prepared) {
    ResolveVertexBuffers(pipeline, prepared);
    EmitVertexBuffers();
}

// Same order for the index buffer: resolve sets index_binding, then emit records it.
void Rasterizer::BindIndexBuffer(u32 index_offset) {
    ResolveIndexBuffer(index_offset);
    EmitIndexBuffer();
}

} // namespace Vulkan
