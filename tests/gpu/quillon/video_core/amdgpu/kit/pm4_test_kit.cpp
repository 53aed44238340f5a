#include "tests/gpu/quillon/video_core/amdgpu/kit/pm4_test_kit.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>
#include <sys/mman.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "runtime/common/optimization_toggles.h"
#include "runtime/common/sanitizers.h"
#include "runtime/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"

namespace Pm4Kit {

// ---- GuestArena ----

GuestArena::GuestArena(size_t bytes) : size(bytes) {
#ifdef KV8_SANITIZE_ADDRESS
    // AddressSanitizer keeps 0x7fff8000 to 2^44 for its shadow: arenas take the low 2 GiB
    // instead, in steps of 64 MiB, wrapping round to reuse the ranges of ended arenas.
    constexpr u64 kFirst = 0x10000000ull;
    constexpr u64 kLimit = 0x7fff0000ull;
    const u64 step = (bytes + (64ull << 20) - 1) & ~((64ull << 20) - 1);
    static std::atomic<u64> next{0};
    for (int attempt = 0; attempt < 64; ++attempt) {
        const u64 slots = (kLimit - kFirst) / step;
        if (slots == 0) {
            break;
        }
        const u64 want = kFirst + (next.fetch_add(1) % slots) * step;
#else
    // Distinct fixed addresses for every arena of the process, well below 2^40.
    static std::atomic<u64> next{0x7000000000ull};
    for (int attempt = 0; attempt < 64; ++attempt) {
        const u64 want = next.fetch_add((bytes + (1ull << 30)) & ~((1ull << 30) - 1));
#endif
        void* p = mmap(reinterpret_cast<void*>(want), bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == reinterpret_cast<void*>(want)) {
            base = static_cast<u8*>(p);
            // The command processor reads only buffers in the guest's memory.
            runtime_memory_add_guest_block(want, bytes);
            return;
        }
        if (p != MAP_FAILED) {
            munmap(p, bytes);
        }
    }
    throw std::runtime_error("GuestArena: no free range below 2^40");
}

GuestArena::~GuestArena() {
    if (base) {
        runtime_memory_remove_guest_block(reinterpret_cast<u64>(base));
        munmap(base, size);
    }
}

void* GuestArena::Alloc(size_t bytes, size_t align) {
    used = (used + align - 1) & ~(align - 1);
    if (used + bytes > size) {
        throw std::runtime_error("GuestArena: out of memory");
    }
    void* p = base + used;
    used += bytes;
    std::memset(p, 0, bytes);
    return p;
}

std::span<u32> GuestArena::Place(std::span<const u32> words, size_t align) {
    auto* p = static_cast<u32*>(Alloc(words.size_bytes(), align));
    std::copy(words.begin(), words.end(), p);
    return {p, words.size()};
}

// ---- Pm4Builder ----

Pm4Builder& Pm4Builder::Packet(Op op, std::span<const u32> payload, u32 shader_type) {
    words.push_back(AmdGpu::PM4Type3Header(op, static_cast<u32>(payload.size()), shader_type));
    words.insert(words.end(), payload.begin(), payload.end());
    return *this;
}

Pm4Builder& Pm4Builder::Packet(Op op, std::initializer_list<u32> payload, u32 shader_type) {
    return Packet(op, std::span<const u32>(payload.begin(), payload.size()), shader_type);
}

Pm4Builder& Pm4Builder::Raw(std::initializer_list<u32> w) {
    words.insert(words.end(), w);
    return *this;
}

Pm4Builder& Pm4Builder::Filler() {
    words.push_back(0x80000000u);
    return *this;
}

Pm4Builder& Pm4Builder::Nop(u32 payload_words) {
    std::vector<u32> payload(payload_words, 0);
    return Packet(Op::Nop, payload);
}

Pm4Builder& Pm4Builder::Marker(u32 code, const std::string& name) {
    const u32 length = static_cast<u32>(name.size());
    const u32 p = (length + 8) / 4 + 2 * ((length + 12) / 8);
    std::vector<u32> payload(p + 1, 0);
    payload[0] = code;
    std::memcpy(payload.data() + 1, name.c_str(), length + 1);
    return Packet(Op::Nop, payload);
}

Pm4Builder& Pm4Builder::ColorMarker(const std::string& name, u32 color) {
    const u32 length = static_cast<u32>(name.size());
    const u32 p = (length + 12) / 4 + 2 * ((length + 16) / 8);
    std::vector<u32> payload(p + 1, 0);
    payload[0] = 0x6875000E;
    auto* bytes = reinterpret_cast<u8*>(payload.data());
    std::memcpy(bytes + 4, name.c_str(), length + 1);
    std::memcpy(bytes + 4 + length + 9, &color, 4); // packet byte L + 17
    return Packet(Op::Nop, payload);
}

Pm4Builder& Pm4Builder::FlipNop() {
    std::vector<u32> payload(58, 0);
    payload[0] = 0x68750776;
    return Packet(Op::Nop, payload);
}

Pm4Builder& Pm4Builder::SetContextReg(u32 offset, std::initializer_list<u32> values) {
    std::vector<u32> payload{offset};
    payload.insert(payload.end(), values);
    return Packet(Op::SetContextReg, payload);
}

Pm4Builder& Pm4Builder::SetShReg(u32 offset, std::initializer_list<u32> values, u32 shader_type) {
    std::vector<u32> payload{offset};
    payload.insert(payload.end(), values);
    return Packet(Op::SetShReg, payload, shader_type);
}

Pm4Builder& Pm4Builder::SetUconfigReg(u32 offset, std::initializer_list<u32> values) {
    std::vector<u32> payload{offset};
    payload.insert(payload.end(), values);
    return Packet(Op::SetUconfigReg, payload);
}

Pm4Builder& Pm4Builder::SetConfigReg(u32 offset, std::initializer_list<u32> values) {
    std::vector<u32> payload{offset};
    payload.insert(payload.end(), values);
    return Packet(Op::SetConfigReg, payload);
}

Pm4Builder& Pm4Builder::ClearState() {
    return Packet(Op::ClearState, {0});
}

Pm4Builder& Pm4Builder::NumInstances(u32 n) {
    return Packet(Op::NumInstances, {n});
}

Pm4Builder& Pm4Builder::IndexType(u32 type) {
    return Packet(Op::IndexType, {type});
}

Pm4Builder& Pm4Builder::DrawIndexAuto(u32 count) {
    return Packet(Op::DrawIndexAuto, {count, 2});
}

Pm4Builder& Pm4Builder::DrawIndex2(u32 count, VAddr index_base) {
    return Packet(Op::DrawIndex2, {count, static_cast<u32>(index_base),
                                   static_cast<u32>(index_base >> 32), count, 0});
}

Pm4Builder& Pm4Builder::DrawIndexOffset2(u32 count, u32 offset) {
    return Packet(Op::DrawIndexOffset2, {count, offset, count, 0});
}

Pm4Builder& Pm4Builder::SetBase(VAddr address) {
    return Packet(Op::SetBase, {1, static_cast<u32>(address), static_cast<u32>(address >> 32)});
}

Pm4Builder& Pm4Builder::DrawIndirect(bool indexed, u32 data_offset, u16 vtx_loc, u16 inst_loc) {
    return Packet(indexed ? Op::DrawIndexIndirect : Op::DrawIndirect,
                  {data_offset, vtx_loc, inst_loc, indexed ? 0u : 2u});
}

Pm4Builder& Pm4Builder::DrawIndirectMulti(bool indexed, u32 data_offset, u32 count, u32 stride) {
    return Packet(indexed ? Op::DrawIndexIndirectMulti : Op::DrawIndirectMulti,
                  {data_offset, 0, 0, count, stride, indexed ? 0u : 2u});
}

Pm4Builder& Pm4Builder::DrawIndexIndirectCountMulti(u32 data_offset, u32 max_count,
                                                    VAddr count_addr, u32 stride) {
    return Packet(Op::DrawIndexIndirectCountMulti,
                  {data_offset, 0, 0, count_addr ? 0x40000000u : 0u, max_count,
                   static_cast<u32>(count_addr), static_cast<u32>(count_addr >> 32), stride, 0});
}

Pm4Builder& Pm4Builder::DispatchDirect(u32 x, u32 y, u32 z, u32 initiator) {
    return Packet(Op::DispatchDirect, {x, y, z, initiator}, 1);
}

Pm4Builder& Pm4Builder::DispatchIndirect(u32 data_offset) {
    return Packet(Op::DispatchIndirect, {data_offset, 1}, 1);
}

Pm4Builder& Pm4Builder::DispatchIndirectAddr(VAddr address) {
    return Packet(Op::DispatchIndirect,
                  {static_cast<u32>(address), static_cast<u32>(address >> 32), 1}, 1);
}

Pm4Builder& Pm4Builder::WriteData(VAddr address, std::initializer_list<u32> data) {
    std::vector<u32> payload{0x500, static_cast<u32>(address), static_cast<u32>(address >> 32)};
    payload.insert(payload.end(), data);
    return Packet(Op::WriteData, payload);
}

Pm4Builder& Pm4Builder::EventWrite(u32 type, u32 index, VAddr address) {
    return Packet(Op::EventWrite, {type | (index << 8), static_cast<u32>(address),
                                   static_cast<u32>(address >> 32)});
}

Pm4Builder& Pm4Builder::EventWriteEop(VAddr address, u32 data_sel, u32 int_sel, u64 data,
                                      u32 event) {
    return Packet(Op::EventWriteEop,
                  {event, static_cast<u32>(address),
                   static_cast<u32>((address >> 32) & 0xFFFF) | (int_sel << 24) | (data_sel << 29),
                   static_cast<u32>(data), static_cast<u32>(data >> 32)});
}

Pm4Builder& Pm4Builder::EventWriteEos(VAddr address, u32 command, u32 data) {
    return Packet(Op::EventWriteEos,
                  {0x2F, static_cast<u32>(address),
                   static_cast<u32>((address >> 32) & 0xFFFF) | (command << 29), data});
}

Pm4Builder& Pm4Builder::ReleaseMem(VAddr address, u32 data_sel, u32 int_sel, u64 data) {
    return Packet(Op::ReleaseMem,
                  {0x28, (int_sel << 24) | (data_sel << 29), static_cast<u32>(address),
                   static_cast<u32>(address >> 32), static_cast<u32>(data),
                   static_cast<u32>(data >> 32)},
                  1);
}

Pm4Builder& Pm4Builder::WaitRegMem(bool memory, VAddr address_or_reg, u32 function, u32 ref,
                                   u32 mask) {
    return Packet(Op::WaitRegMem,
                  {function | (memory ? 0x10u : 0u), static_cast<u32>(address_or_reg),
                   static_cast<u32>(address_or_reg >> 32), ref, mask, 10});
}

Pm4Builder& Pm4Builder::MemSemaphore(VAddr address, bool signal, bool signal_one) {
    return Packet(Op::MemSemaphore,
                  {static_cast<u32>(address), static_cast<u32>((address >> 32) & 0xFF) |
                                                  (signal_one ? 1u << 20 : 0u) |
                                                  ((signal ? 6u : 7u) << 29)});
}

Pm4Builder& Pm4Builder::IndirectBuffer(std::span<const u32> ib, bool chained) {
    const VAddr a = reinterpret_cast<VAddr>(ib.data());
    return Packet(Op::IndirectBuffer, {static_cast<u32>(a), static_cast<u32>(a >> 32) & 0xFFFF,
                                       static_cast<u32>(ib.size()) | (chained ? 1u << 20 : 0)});
}

Pm4Builder& Pm4Builder::IndirectBufferConst(std::span<const u32> ib, bool chained) {
    const VAddr a = reinterpret_cast<VAddr>(ib.data());
    return Packet(Op::IndirectBufferConst,
                  {static_cast<u32>(a), static_cast<u32>(a >> 32) & 0xFFFF,
                   static_cast<u32>(ib.size()) | (chained ? 1u << 20 : 0)});
}

Pm4Builder& Pm4Builder::CondExec(VAddr flag_address, u32 exec_count) {
    return Packet(Op::CondExec, {static_cast<u32>(flag_address),
                                 static_cast<u32>(flag_address >> 32) & 0xFFFF, exec_count});
}

Pm4Builder& Pm4Builder::DmaData(u32 src_sel, u32 dst_sel, u64 src, u64 dst, u32 bytes) {
    return Packet(Op::DmaData, {(dst_sel << 20) | (src_sel << 29), static_cast<u32>(src),
                                static_cast<u32>(src >> 32), static_cast<u32>(dst),
                                static_cast<u32>(dst >> 32), bytes});
}

Pm4Builder& Pm4Builder::WriteConstRam(u32 offset, std::initializer_list<u32> data) {
    std::vector<u32> payload{offset};
    payload.insert(payload.end(), data);
    return Packet(Op::WriteConstRam, payload);
}

Pm4Builder& Pm4Builder::DumpConstRam(u32 offset, u32 dwords, VAddr dst) {
    return Packet(Op::DumpConstRam,
                  {offset, dwords, static_cast<u32>(dst), static_cast<u32>(dst >> 32)});
}

Pm4Builder& Pm4Builder::IncrementCeCounter() {
    return Packet(Op::IncrementCeCounter, {0});
}

Pm4Builder& Pm4Builder::IncrementDeCounter() {
    return Packet(Op::IncrementDeCounter, {0});
}

Pm4Builder& Pm4Builder::WaitOnCeCounter() {
    return Packet(Op::WaitOnCeCounter, {0});
}

Pm4Builder& Pm4Builder::WaitOnDeCounterDiff(u32 diff) {
    return Packet(Op::WaitOnDeCounterDiff, {diff});
}

Pm4Builder& Pm4Builder::Rewind(bool valid) {
    return Packet(Op::Rewind, {valid ? 0x80000000u : 0u});
}

std::span<const u32> Pm4Builder::Place(GuestArena& arena) const {
    return arena.Place(words);
}

void CallItself(std::span<const u32> placed, size_t at) {
    u32* packet = const_cast<u32*>(placed.data()) + at;
    const VAddr a = reinterpret_cast<VAddr>(placed.data());
    packet[1] = static_cast<u32>(a);
    packet[2] = static_cast<u32>(a >> 32) & 0xFFFF;
    packet[3] = (packet[3] & (1u << 20)) | static_cast<u32>(placed.size());
}

// ---- FakeRasterizer ----

std::string ToString(const RasterizerCall& call) {
    std::string s = call.what + "(";
    for (size_t i = 0; i < call.args.size(); ++i) {
        s += fmt::format("{}{:#x}", i ? ", " : "", call.args[i]);
    }
    return s + ")";
}

void FakeRasterizer::Log(std::string what, std::vector<u64> args) {
    std::scoped_lock lk{mutex};
    calls.push_back({std::move(what), std::move(args)});
}

std::vector<RasterizerCall> FakeRasterizer::Calls() const {
    std::scoped_lock lk{mutex};
    return calls;
}

std::vector<RasterizerCall> FakeRasterizer::Calls(const std::string& what) const {
    std::scoped_lock lk{mutex};
    std::vector<RasterizerCall> out;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(out),
                 [&](const RasterizerCall& c) { return c.what == what; });
    return out;
}

void FakeRasterizer::ClearCalls() {
    std::scoped_lock lk{mutex};
    calls.clear();
}

size_t FakeRasterizer::QueuedOps() const {
    std::scoped_lock lk{mutex};
    return queued.size();
}

void FakeRasterizer::ConsumePipe() {
    std::vector<QueuedOp> ops;
    {
        std::scoped_lock lk{mutex};
        ops.swap(queued);
    }
    on_recording_thread = true;
    for (QueuedOp& op : ops) {
        op.fn(*this, op.payload.data());
        read_pos = op.position;
    }
    on_recording_thread = false;
    read_pos = write_pos.load();
}

void FakeRasterizer::DrainDrawPipe(u32 reason, u32 line, const char* site) {
    if (pipe && QueuedOps() != 0) {
        Log("Drain", {reason});
        if (drains_consume) {
            ConsumePipe();
        }
    }
}

bool FakeRasterizer::RunInOrder(InOrderFunc fn, const void* payload, u32 length, u64 mask) {
    Log("RunInOrder", {length});
    const u64 disabled = ::runtime_disabled_optimizations.load();
    if (!pipe || markers || (disabled >> 37) & 1 || (disabled & mask) != 0) {
        DrainDrawPipe(261, __LINE__, "RunInOrder");
        fn(*this, static_cast<const u8*>(payload));
        return false;
    }
    std::scoped_lock lk{mutex};
    const u64 position = write_pos.fetch_add(16 + ((length + 7) & ~7u)) + 16 + ((length + 7) & ~7u);
    std::vector<u8> bytes(static_cast<const u8*>(payload),
                          static_cast<const u8*>(payload) + length);
    queued.push_back({fn, std::move(bytes), position});
    return true;
}

void FakeRasterizer::NotePendingGpuWrite(VAddr address, u64 size) {
    Log("NotePendingGpuWrite", {address, size});
}

void FakeRasterizer::Draw(bool is_indexed, u32 index_offset, const Vulkan::PreparedDraw* prepared) {
    Log("Draw", {is_indexed, index_offset});
    if (liverpool) {
        const u64 regs_hash =
            XXH3_64bits(liverpool->regs.reg_array.data(), sizeof(liverpool->regs.reg_array));
        DrawRecord r{prepared != nullptr, false, 0, regs_hash};
        if (prepared != nullptr && prepared->Matches(liverpool->reg_hash)) {
            r.matched = true;
            std::memcpy(&r.key, prepared->key.data(), sizeof(r.key));
        }
        std::scoped_lock lk{mutex};
        draws.push_back(r);
    }
}

std::vector<FakeRasterizer::DrawRecord> FakeRasterizer::PreparedDraws() const {
    std::scoped_lock lk{mutex};
    return draws;
}

void FakeRasterizer::DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride,
                                  u32 max_count, VAddr count_address, u16 base_vertex_location,
                                  u16 start_instance_location) {
    Log("DrawIndirect", {is_indexed, arg_address, offset, stride, max_count, count_address,
                         base_vertex_location, start_instance_location});
}

void FakeRasterizer::DispatchDirect() {
    const auto& cs = liverpool ? liverpool->CurrentComputeProgram() : AmdGpu::ComputeProgram{};
    Log("DispatchDirect", {cs.DimX(), cs.DimY(), cs.DimZ()});
}

void FakeRasterizer::DispatchIndirect(VAddr address, u32 offset, u32 size) {
    Log("DispatchIndirect", {address, offset, size});
}

void FakeRasterizer::FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) {
    Log("FillBuffer", {address, num_bytes, value, is_gds});
    if (is_gds) {
        for (u32 i = 0; i < num_bytes / 4 && address / 4 + i < gds.size(); ++i) {
            gds[address / 4 + i] = value;
        }
    } else {
        auto* p = reinterpret_cast<u32*>(address);
        std::fill_n(p, num_bytes / 4, value);
    }
}

void FakeRasterizer::CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) {
    Log("CopyBuffer", {dst, src, num_bytes, dst_gds, src_gds});
    u8* to = dst_gds ? reinterpret_cast<u8*>(gds.data()) + dst : reinterpret_cast<u8*>(dst);
    const u8* from =
        src_gds ? reinterpret_cast<const u8*>(gds.data()) + src : reinterpret_cast<const u8*>(src);
    std::memmove(to, from, num_bytes);
}

u32 FakeRasterizer::ReadDataFromGds(u32 gds_offset) {
    Log("ReadDataFromGds", {gds_offset});
    return gds[gds_offset % gds.size()];
}

void FakeRasterizer::ScopeMarkerBegin(std::string_view label, bool from_guest) {
    std::scoped_lock lk{mutex};
    calls.push_back({fmt::format("ScopeMarkerBegin:{}", label), {from_guest}});
}

void FakeRasterizer::ScopeMarkerEnd(bool from_guest) {
    Log("ScopeMarkerEnd", {from_guest});
}

void FakeRasterizer::ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) {
    std::scoped_lock lk{mutex};
    calls.push_back({fmt::format("ScopedMarkerInsertColor:{}", label), {color, from_guest}});
}

void FakeRasterizer::RetireSubmission() {
    Log("RetireSubmission", {});
}

void FakeRasterizer::OnSubmit() {
    Log("OnSubmit", {});
}

void FakeRasterizer::Flush() {
    Log("Flush", {});
}

void FakeRasterizer::Finish() {
    Log("Finish", {});
}

void FakeRasterizer::SignalAfterHostCopies(Common::UniqueFunction<void> fn) {
    Log("SignalAfterHostCopies", {});
    fn();
}

// ---- IrqRecorder ----

IrqRecorder::IrqRecorder(Platform::IrqController& irq_) : irq(irq_) {
    for (u32 id : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u, 64u}) {
        irq.Register(
            static_cast<Platform::InterruptId>(id),
            [this](Platform::InterruptId which) {
                std::scoped_lock lk{mutex};
                if (which == Platform::InterruptId::GpuIdle) {
                    ++idle;
                    if (!probe || probe()) {
                        ++quiet;
                    }
                } else {
                    log.push_back(static_cast<u32>(which));
                }
                cv.notify_all();
            },
            this);
    }
}

IrqRecorder::~IrqRecorder() {
    for (u32 id : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u, 64u}) {
        irq.Unregister(static_cast<Platform::InterruptId>(id), this);
    }
}

void IrqRecorder::SetIdleProbe(std::function<bool()> p) {
    std::scoped_lock lk{mutex};
    probe = std::move(p);
}

std::vector<u32> IrqRecorder::Log() const {
    std::scoped_lock lk{mutex};
    return log;
}

void IrqRecorder::ClearLog() {
    std::scoped_lock lk{mutex};
    log.clear();
}

u32 IrqRecorder::IdleCount() const {
    std::scoped_lock lk{mutex};
    return idle;
}

u32 IrqRecorder::QuietCount() const {
    std::scoped_lock lk{mutex};
    return quiet;
}

bool IrqRecorder::WaitQuiet(u32 after, std::chrono::milliseconds timeout) {
    std::unique_lock lk{mutex};
    return cv.wait_for(lk, timeout, [&] { return quiet > after; });
}

size_t Occurrences(const std::string& output, const std::string& line) {
    size_t n = 0;
    for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
        ++n;
    }
    return n;
}

} // namespace Pm4Kit
