/*
 * Runs certain compute shaders, recognized by program hash, as host operations instead of GPU
 * dispatches. `ExecuteShaderHLE` routes by hash. The copy-list shader's records are read from
 * guest memory into `vk::BufferCopy` regions. `BatchCopies` groups them into windows no wider than
 * `MaxDistanceForMerge`, and each batch is copied either with a buffer copy through the host or,
 * for eight or more 4-byte-aligned regions, with a compute pipeline that copies every region in
 * one dispatch. The scalar copy shaders become a guest-memory copy through the host, with
 * read-backs chosen by environment switches. A false return means the shader was not handled and
 * must be dispatched normally.
 */
#include "video_core/renderer_vulkan/vk_shader_hle.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "buffer_multi_copy_comp_spv.h"
#include "common/assert.h"
#include "common/log.h"
#include "runtime/common/optimization_toggles.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

namespace {

// A buffer sharp's guest address is its base address masked to 40 bits.
constexpr u64 kMask40 = (1ull << 40) - 1;
constexpr u64 kLargeScalarCopyWords = 262144; // 1 MiB
// When this optimization bit is disabled, the scalar copy is declined and the copy-list path never
// uses the multi-copy pipeline.
constexpr unsigned kNoCopyHleBit = 43;

bool FirstIs(const char* name, char c) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] == c;
}

// Defaults: `depth_sync` and `both` are on unless their variable starts with '0'. `shader_log` is
// on whenever its variable is set at all. The other switches are on only when their variable
// starts with '1'.
struct Switches {
    bool scalar_hle = FirstIs("VT_SCALAR_COPY_HLE", '1');
    bool shader_log = std::getenv("VT_COPY_SHADER_LOG") != nullptr;
    bool depth_sync = !FirstIs("VT_DEPTH_COPY_SYNC", '0');
    bool both = !FirstIs("VT_SCALAR_COPY_BOTH", '0');
    bool sync = FirstIs("VT_SCALAR_COPY_SYNC", '1');
    bool small_sync = FirstIs("VT_SCALAR_COPY_SMALL_SYNC", '1');
};

// The function-local static reads the environment once, at the first call, and that initialization
// is thread-safe under C++11 rules.
const Switches& Sw() {
    static const Switches switches;
    return switches;
}

// These counters only feed the scalar-copy log line below.
std::atomic<u32> scalar_total{0};
std::atomic<u32> scalar_written{0};

/// The multi-copy pipeline, made on first use.
struct MultiCopyPipe {
    vk::Device device;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout layout;
    vk::Pipeline pipeline;

    // The three bindings are source, destination and the parameter table. The 4-byte push constant
    // carries the region count.
    explicit MultiCopyPipe(vk::Device device_) : device(device_) {
        constexpr std::array types{vk::DescriptorType::eStorageBuffer,
                                   vk::DescriptorType::eStorageBuffer,
                                   vk::DescriptorType::eStorageBuffer};
        set_layout = CreatePushDescriptorLayout(device, types, vk::ShaderStageFlagBits::eCompute);
        const vk::PushConstantRange push{
            .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = 4};
        auto [r2, pl] = device.createPipelineLayout(vk::PipelineLayoutCreateInfo{
            .setLayoutCount = 1,
            .pSetLayouts = &set_layout,
            .pushConstantRangeCount = 1,
            .pPushConstantRanges = &push,
        });
        ASSERT_MSG(r2 == vk::Result::eSuccess, "vk::Result={}", vk::to_string(r2));
        layout = pl;
        const vk::ShaderModule module = CompileSPV(MultiCopyShaderCode(), device);
        auto [r3, p] =
            device.createComputePipeline({}, vk::ComputePipelineCreateInfo{
                                                 .stage =
                                                     vk::PipelineShaderStageCreateInfo{
                                                         .stage = vk::ShaderStageFlagBits::eCompute,
                                                         .module = module,
                                                         .pName = "main",
                                                     },
                                                 .layout = layout,
                                             });
        // The module can be destroyed once the pipeline exists, because the pipeline does not
        // depend on it.
        device.destroyShaderModule(module);
        ASSERT_MSG(r3 == vk::Result::eSuccess, "vk::Result={}", vk::to_string(r3));
        pipeline = p;
        SetObjectName(device, pipeline, "copy shader HLE: multi-copy");
    }
    ~MultiCopyPipe() {
        device.destroyPipeline(pipeline);
        device.destroyPipelineLayout(layout);
        device.destroyDescriptorSetLayout(set_layout);
    }
};

// The pipeline is built once, for the device of the first call; later calls get that same pipeline
// whatever device they pass, and it lives until static destruction.
MultiCopyPipe& Pipe(vk::Device device) {
    static std::once_flag once;
    static std::unique_ptr<MultiCopyPipe> pipe;
    std::call_once(once, [&] { pipe = std::make_unique<MultiCopyPipe>(device); });
    return *pipe;
}

thread_local std::vector<u32> params;
// The region list is reused and cleared on each copy-list run, so its capacity carries over
// between calls.
std::vector<vk::BufferCopy> copies;

AmdGpu::Buffer Sharp(const Shader::Info& info, u32 index) {
    return info.buffers[index].GetSharp(info);
}

u64 BaseOf(const AmdGpu::Buffer& b) {
    return b.base_address & kMask40;
}

// Each list record is three u32 values in units of the buffer stride: destination element, source
// element and element count minus one. For example, with stride 16, the record {4, 2, 0} gives
// source offset 32, destination offset 64 and size 16. One record is read per workgroup in X.
bool ExecuteCopyShaderHLE(const Shader::Info& info, const AmdGpu::ComputeProgram& cs,
                          ShaderHleHost& host) {
    if (info.buffers.size() < 3) {
        return false;
    }
    const AmdGpu::Buffer list = Sharp(info, 0);
    const AmdGpu::Buffer src = Sharp(info, 1);
    const AmdGpu::Buffer dst = Sharp(info, 2);
    // The list stride of 12 matches the three u32 values of each record.
    ASSERT_MSG(src.stride == dst.stride, "Copy shader source stride {} differs from {}",
               static_cast<u32>(src.stride), static_cast<u32>(dst.stride));
    ASSERT_MSG(list.stride == 12, "Copy list stride {}", static_cast<u32>(list.stride));
    const u64 stride = src.stride;
    const u32 groups = cs.DimX();
    copies.clear();
    copies.reserve(groups);
    // The list's guest address is dereferenced directly as a host pointer.
    const auto* records = reinterpret_cast<const u32*>(BaseOf(list));
    for (u32 i = 0; i < groups; ++i) {
        const u32* r = records + 3 * u64{i};
        const vk::BufferCopy region{
            .srcOffset = u64{r[1]} * stride,
            .dstOffset = u64{r[0]} * stride,
            .size = (u64{r[2]} + 1) * stride,
        };
        // A region beyond 32 bits cannot be expressed by the buffer lookups: the shader runs.
        if (std::max({region.srcOffset, region.dstOffset, region.size}) > 0xFFFFFFFFull) {
            return false;
        }
        copies.push_back(region);
    }
    // A dispatch with no groups copies nothing and still counts as handled.
    if (copies.empty()) {
        return true;
    }
    const std::vector<CopyBatch> batches = BatchCopies(copies, MaxDistanceForMerge());
    for (const CopyBatch& b : batches) {
        // Each batch window must fit in 32 bits because `ObtainBuffer` takes a u32 size.
        if (b.src_end - b.src_begin > 0xFFFFFFFFull || b.dst_end - b.dst_begin > 0xFFFFFFFFull) {
            return false;
        }
    }
    const bool multi_allowed = !runtime_optimization_disabled(kNoCopyHleBit);
    for (const CopyBatch& b : batches) {
        const u32 src_span = static_cast<u32>(b.src_end - b.src_begin);
        const u32 dst_span = static_cast<u32>(b.dst_end - b.dst_begin);
        const BufferSlice s = host.ObtainBuffer(BaseOf(src) + b.src_begin, src_span, false);
        const BufferSlice d = host.ObtainBuffer(BaseOf(dst) + b.dst_begin, dst_span, true);
        const std::span<vk::BufferCopy> regions(copies.data() + b.first, b.count);
        bool aligned = true;
        // Rebases each region from guest-relative offsets to offsets inside the obtained buffer.
        // For example, a batch with src_begin 0x100, a slice offset of 0x40 and a region source of
        // 0x120 gives 0x60.
        for (vk::BufferCopy& r : regions) {
            r.srcOffset += s.offset - b.src_begin;
            r.dstOffset += d.offset - b.dst_begin;
            // The multi-copy shader addresses whole 4-byte words, so every offset and size must be
            // a multiple of 4.
            aligned &= (r.srcOffset % 4 == 0) && (r.dstOffset % 4 == 0) && (r.size % 4 == 0);
        }
        LOG_TRACE("Render.Vulkan", "HLE buffer copy: src_size = {}, dst_size = {}", src_span,
                  dst_span);
        // Small or unaligned batches use a plain buffer copy instead.
        if (regions.size() >= 8 && multi_allowed && aligned) {
            MultiCopy(host, s.buffer, d.buffer, regions);
        } else {
            host.CopyBuffer(s.buffer, d.buffer, regions);
        }
    }
    return true;
}

bool ExecuteScalarCopyHLE(const Shader::Info& info, const AmdGpu::ComputeProgram& cs,
                          ShaderHleHost& host, u32 words_per_group) {
    // The scalar copy shaders bind exactly two buffers, and the optimization bit can turn this
    // path off.
    if (!ScalarCopyEnabled() || info.buffers.size() != 2 ||
        runtime_optimization_disabled(kNoCopyHleBit)) {
        return false;
    }
    const std::span<const u32> ud = info.GetUserDataSource().user_data;
    // User data word 6 holds the word count, so at least seven words are needed.
    if (ud.size() < 7) {
        return false;
    }
    const AmdGpu::Buffer src = Sharp(info, 0);
    const AmdGpu::Buffer dst = Sharp(info, 1);
    // A stride of 4 means one word per record; a zero address declines the copy.
    if (src.stride != 4 || dst.stride != 4 || BaseOf(src) == 0 || BaseOf(dst) == 0) {
        return false;
    }
    // The word count is the smallest of four limits: user data word 6, words per group times the
    // group count, and each buffer's record count. For example, ud6 = 1000, 64 × 10 groups = 640,
    // and records 2000 and 700 give n = 640, which is 2560 bytes.
    const u64 n = std::min(
        {u64{ud[6]}, u64{words_per_group} * cs.DimX(), u64{src.num_records}, u64{dst.num_records}});
    if (n == 0) {
        return true;
    }
    const u64 bytes = 4 * n;
    const u64 s = BaseOf(src);
    const u64 d = BaseOf(dst);
    const Switches& sw = Sw();
    // Only copies of 16384 words (64 KiB) or more are logged.
    if (sw.shader_log && n >= 16384) {
        std::printf("Copy shader %llx: 0x%llx -> 0x%llx (%llu bytes, groups %u, ud6 %u, records "
                    "%u/%u)\n",
                    static_cast<unsigned long long>(info.pgm_hash),
                    static_cast<unsigned long long>(s), static_cast<unsigned long long>(d),
                    static_cast<unsigned long long>(bytes), cs.DimX(), ud[6], src.num_records,
                    dst.num_records);
    }
    // Large copies first ask the host to sync image data into the source range.
    if (sw.depth_sync && n >= kLargeScalarCopyWords) {
        host.SyncImageToBuffer(s, static_cast<u32>(bytes));
    }
    const bool src_modified = host.IsRegionGpuModified(s, bytes);
    const bool dst_modified = host.IsRegionGpuModified(d, bytes);
    // When either range holds GPU-modified data, the switches decide what happens. A small copy
    // with `small_sync` reads both ranges back and continues to the guest copy below. A small copy
    // with `both` writes guest memory now and then returns false, so the shader also runs. A large
    // copy returns false and runs as a shader.
    if (src_modified || dst_modified) {
        const bool small = n < kLargeScalarCopyWords;
        const bool m = src_modified && host.IsGpuWritten(s, bytes);
        // Both ranges must end below the 40-bit address limit.
        const bool in_range = s + bytes < (1ull << 40) && d + bytes < (1ull << 40);
        if (small && sw.small_sync) {
            if (src_modified) {
                host.ReadMemory(s, bytes);
            }
            if (dst_modified) {
                host.ReadMemory(d, bytes);
            }
        } else if (small && sw.both) {
            if (m && sw.sync) {
                host.ReadMemory(s, bytes);
            }
            if ((!m || sw.sync) && in_range) {
                host.WriteGuest(d, s, bytes);
            }
        }
        const u32 total = scalar_total.fetch_add(1) + 1;
        const u32 written = scalar_written.fetch_add(m ? 1 : 0) + (m ? 1 : 0);
        // Logs the first four such copies, then every 4096th one.
        if (total < 5 || total % 4096 == 0) {
            std::printf("Scalar copy: 0x%llx -> 0x%llx (%llu bytes) next to GPU data: copied on "
                        "the GPU%s (%u so far, %u with GPU-written sources)\n",
                        static_cast<unsigned long long>(s), static_cast<unsigned long long>(d),
                        static_cast<unsigned long long>(bytes),
                        small && sw.both ? " and in guest memory" : "", total, written);
        }
        // Only the small read-back case goes on to the guest copy; every other case falls back to
        // the GPU dispatch.
        if (!(small && sw.small_sync)) {
            return false;
        }
    }
    // The same 40-bit limit applies on the plain path; a range that crosses it is left to the
    // shader.
    if (s + bytes >= (1ull << 40) || d + bytes >= (1ull << 40)) {
        return false;
    }
    // If the guest write fails, the shader is dispatched instead.
    if (!host.WriteGuest(d, s, bytes)) {
        return false;
    }
    // The destination is invalidated only after a successful write.
    host.InvalidateMemory(d, bytes);
    return true;
}

} // namespace

bool ScalarCopyEnabled() {
    return Sw().scalar_hle;
}

// Only the scalar copy hashes count here; the copy-list shader works through GPU buffers.
bool IsGuestMemoryShaderHLE(u64 program_hash) {
    return ScalarCopyEnabled() &&
           (program_hash == ScalarCopyShaderHash1 || program_hash == ScalarCopyShaderHash64);
}

// The two scalar hashes differ only in words per workgroup, 1 and 64, which caps the word count.
bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs& regs,
                      const AmdGpu::ComputeProgram& cs, ShaderHleHost& host) {
    switch (info.pgm_hash) {
    case CopyListShaderHash:
        return ExecuteCopyShaderHLE(info, cs, host);
    case ScalarCopyShaderHash1:
        return ExecuteScalarCopyHLE(info, cs, host, 1);
    case ScalarCopyShaderHash64:
        return ExecuteScalarCopyHLE(info, cs, host, 64);
    default:
        return false;
    }
}

// The default is 65536 bytes. VT_COPY_MERGE_KB is given in KiB, and a value that does not parse
// gives 0, which stops all merging because any region adds a nonzero span.
u64 MaxDistanceForMerge() {
    static const u64 distance = [] {
        const char* v = std::getenv("VT_COPY_MERGE_KB");
        return v == nullptr ? u64{65536} : std::strtoull(v, nullptr, 10) * 1024;
    }();
    return distance;
}

// Greedy and order-preserving: each batch starts at region i and takes following regions while the
// merged source span and the merged destination span each stay within `max_distance`. For example,
// with 64 KiB, source regions 0..4K and 8K..12K merge into 0..12K, and a third region at 100K
// starts a new batch. `first` and `count` index into the input.
std::vector<CopyBatch> BatchCopies(std::span<const vk::BufferCopy> regions, u64 max_distance) {
    std::vector<CopyBatch> batches;
    size_t i = 0;
    while (i < regions.size()) {
        const vk::BufferCopy& r = regions[i];
        CopyBatch b{static_cast<u32>(i),  1,           r.srcOffset,
                    r.srcOffset + r.size, r.dstOffset, r.dstOffset + r.size};
        size_t j = i + 1;
        for (; j < regions.size(); ++j) {
            const vk::BufferCopy& n = regions[j];
            const u64 sb = std::min(b.src_begin, n.srcOffset);
            const u64 se = std::max(b.src_end, n.srcOffset + n.size);
            const u64 db = std::min(b.dst_begin, n.dstOffset);
            const u64 de = std::max(b.dst_end, n.dstOffset + n.size);
            if (se - sb > max_distance || de - db > max_distance) {
                break;
            }
            b = {b.first, b.count + 1, sb, se, db, de};
        }
        batches.push_back(b);
        i = j;
    }
    return batches;
}

void MultiCopy(ShaderHleHost& host, vk::Buffer src, vk::Buffer dst,
               std::span<const vk::BufferCopy> regions) {
    const Instance& instance = host.GetInstance();
    // The alignment is the larger of the storage-buffer alignment and 4, so rounded bases are
    // valid descriptor offsets and stay whole words.
    const u64 a = std::max<u64>(host.StorageAlignment(), 4);
    u64 src_lo = ~0ull, src_hi = 0, dst_lo = ~0ull, dst_hi = 0;
    for (const vk::BufferCopy& r : regions) {
        src_lo = std::min(src_lo, r.srcOffset);
        src_hi = std::max(src_hi, r.srcOffset + r.size);
        dst_lo = std::min(dst_lo, r.dstOffset);
        dst_hi = std::max(dst_hi, r.dstOffset + r.size);
    }
    // For example, with a = 256 and src_lo = 0x1234, the base becomes 0x1200, and offsets are
    // measured from there.
    const u64 src_base = src_lo / a * a;
    const u64 dst_base = dst_lo / a * a;
    MultiCopyPipe& pipe = Pipe(instance.GetDevice());
    params.clear();
    for (const vk::BufferCopy& r : regions) {
        // Each table entry is 16 bytes: source word, destination word, word count and padding,
        // matching the 16 × n descriptor range.
        params.insert(params.end(), {static_cast<u32>((r.srcOffset - src_base) / 4),
                                     static_cast<u32>((r.dstOffset - dst_base) / 4),
                                     static_cast<u32>(r.size / 4), 0u});
    }
    // The table is uploaded at alignment `a`, so its offset is also valid for a storage
    // descriptor.
    const BufferSlice p = host.UploadParameters(params, a);
    Scheduler& scheduler = host.GetScheduler();
    // Ends any active rendering before the compute dispatch is recorded.
    scheduler.EndRendering();
    // Barriers are flushed first only when earlier accesses to either range are tracked, so the
    // dispatch is ordered after them.
    if (host.IsBufferAccessed(src, src_base, src_hi - src_base, false) ||
        host.IsBufferAccessed(dst, dst_base, dst_hi - dst_base, true)) {
        host.FlushBarriers();
    }
    const u32 n = static_cast<u32>(regions.size());
    // Everything is captured by value, so the recorded commands do not refer to `params`,
    // `regions` or the pipe object when they run.
    scheduler.Record([pipeline = pipe.pipeline, layout = pipe.layout, src, dst, src_base, dst_base,
                      src_range = src_hi - src_base, dst_range = dst_hi - dst_base, p,
                      n](vk::CommandBuffer cmd) {
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        const vk::DescriptorBufferInfo infos[3] = {
            {.buffer = src, .offset = src_base, .range = src_range},
            {.buffer = dst, .offset = dst_base, .range = dst_range},
            {.buffer = p.buffer, .offset = p.offset, .range = 16ull * n},
        };
        std::array<vk::WriteDescriptorSet, 3> writes;
        for (u32 i = 0; i < 3; ++i) {
            writes[i] = vk::WriteDescriptorSet{
                .dstBinding = i,
                .descriptorCount = 1,
                .descriptorType = vk::DescriptorType::eStorageBuffer,
                .pBufferInfo = &infos[i],
            };
        }
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, 4, &n);
        // The dispatch uses one workgroup per region, and the push constant passes the same count.
        cmd.dispatch(n, 1, 1);
    });
    // The accesses are registered after recording, so later users of these ranges synchronize
    // against this dispatch.
    host.AccessBuffer(src, src_base, src_hi - src_base, vk::PipelineStageFlagBits2::eComputeShader,
                      vk::AccessFlagBits2::eShaderRead);
    host.AccessBuffer(dst, dst_base, dst_hi - dst_base, vk::PipelineStageFlagBits2::eComputeShader,
                      vk::AccessFlagBits2::eShaderWrite);
}

std::span<const u32> MultiCopyShaderCode() {
    return kBufferMultiCopyComp;
}

} // namespace Vulkan
