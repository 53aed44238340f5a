// End-of-pipe events, fences, data and DMA writes run in order with the recorded work, the
// writes queued ahead of their execution, and the flip and release interrupts.

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/memory/memory.h"
#include "runtime/common/optimization_toggles.h"
#include "runtime/fault/write_log.h"
#include "video_core/amdgpu/guest_store.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_internal.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/renderer_vulkan/vt_copy.h"

namespace AmdGpu {

namespace {

/// VT_ASYNC_FENCES: end-of-pipe fences run on the copy workers after the pending host copies.
bool AsyncFences() {
    // Read once from the environment on the first call. Only a value whose first character is '1'
    // turns the path on, and later changes to the variable have no effect.
    static const bool on = [] {
        const char* v = std::getenv("VT_ASYNC_FENCES");
        return v != nullptr && v[0] == '1';
    }();
    return on;
}

/// Writes a fence value: through the memory manager's backing store when it takes the write,
/// else directly.
void StoreFence(VAddr address, const void* value, u32 size) {
    // TryWriteBacking returns false when the memory manager does not take the write. The bytes
    // then go to guest memory through StoreGuestWords instead.
    if (!Core::MemoryManager::Instance().TryWriteBacking(address, value, size)) {
        StoreGuestWords(address, value, size);
    }
}

/// The value and size an end-of-pipe data select writes (select 1 to 4).
std::pair<u64, u32> EopValue(const PM4CmdEventWriteEop& eop) {
    // Selects 1 and 2 carry their value in the packet, as 4 and 8 bytes. Selects 3 and 4 sample a
    // clock when this runs, so a deferred signal stamps the time it executes, not the time it was
    // queued. Select 0 and anything above 4 give size 0.
    switch (eop.DataSel()) {
    case 1:
        return {eop.data_lo, 4};
    case 2:
        return {eop.Data(), 8};
    case 3:
        return {SteadyNs(), 8};
    case 4:
        return {GpuClock(), 8};
    default:
        return {0, 0};
    }
}

// Packs self, value and the packet words into a byte record and hands RunInOrder a captureless
// lambda. The callback rebuilds Fn by default construction, which is why the Do* functors hold no
// state. The callback reads the record back into a fresh word vector before Fn sees it. Callers
// record a pending write only when RunInOrder returns true.
template <typename Fn>
bool QueueInOrder(RasterizerInterface& r, Liverpool* self, u32 value, const u32* packet, u32 words,
                  u64 mask, Fn) {
    const std::vector<u8> record = InOrderRecord::Make(self, value, packet, words);
    return r.RunInOrder(
        [](RasterizerInterface&, const u8* bytes) {
            std::vector<u32> copy;
            const InOrderRecord head = InOrderRecord::Read(bytes, copy);
            Fn{}(*head.self, copy.data(), head.words, head.value);
        },
        record.data(), static_cast<u32>(record.size()), mask);
}

// Each Do* functor forwards the rebuilt packet to the matching Run* method. Each ignores the
// parameters its packet does not need.
struct DoEop {
    void operator()(Liverpool& lp, const u32* p, u32, u32) const {
        lp.RunEventWriteEop(p);
    }
};
struct DoEos {
    void operator()(Liverpool& lp, const u32* p, u32, u32) const {
        lp.RunEventWriteEos(p);
    }
};
struct DoWriteData {
    void operator()(Liverpool& lp, const u32* p, u32 words, u32) const {
        lp.RunWriteData(p, words);
    }
};
struct DoDmaData {
    void operator()(Liverpool& lp, const u32* p, u32, u32) const {
        lp.RunDmaData(p);
    }
};

} // namespace

// Nanoseconds on Clock's epoch. Data select 3 of end-of-pipe and release packets writes this
// value.
u64 SteadyNs() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

u64 GpuClock() {
    const u64 t = Libraries::Kernel::sceKernelReadTsc();
    const u64 f = Libraries::Kernel::sceKernelGetTscFrequency();
    // The driver's core clock (its sceGnmGetGpuCoreClockFrequency answer).
    const u64 g = Libraries::Kernel::sceKernelIsNeoMode() != 0 ? 911000000ull : 800000000ull;
    // Computes t * g / f without forming t * g, which could overflow 64 bits. Writing t = q*f + r
    // gives q*g + (g/f)*r + ((g%f)*r)/f. Example: f = 1000, g = 800000000, t = 2500 gives q = 2
    // and r = 500, so 1600000000 + 400000000 + 0 = 2000000000.
    return (t / f) * g + (g / f) * (t % f) + ((g % f) * (t % f)) / f;
}

// ---- Pending writes ----

u64 Liverpool::PipeWritePosition() const {
    // With no draw pipe this returns 0, so every pending write noted then gets tick 0.
    return rasterizer && rasterizer->HasDrawPipe() ? rasterizer->DrawPipeWritePosition() : 0;
}

void Liverpool::PrunePendingWrites() {
    const bool pipe = rasterizer && rasterizer->HasDrawPipe();
    const u64 consumed = pipe ? rasterizer->DrawPipeReadPosition() : 0;
    // Entries are appended in tick order, so popping from the front drops exactly the writes whose
    // tick the pipe's read position has reached. With no pipe the whole list is cleared.
    while (!pending_writes.empty() && (!pipe || pending_writes.front().pipe_tick <= consumed)) {
        pending_writes.pop_front();
    }
}

// Callers keep size at most 8 so the bytes fit the value field. The tick is the pipe write
// position at queue time, compared later against the read position.
void Liverpool::NotePendingWrite(VAddr address, const void* data, u32 size) {
    PendingFence f{address, 0, size, PipeWritePosition()};
    std::memcpy(&f.value, data, size);
    pending_writes.push_back(f);
}

template <>
void Liverpool::NotePendingFences(const PM4CmdEventWriteEop* eop) {
    // Pruning first keeps the list to writes the pipe has not yet consumed.
    PrunePendingWrites();
    const u64 tick = PipeWritePosition();
    if (eop->DataSel() >= 5) {
        UNREACHABLE();
    }
    // Data select 0 writes nothing, so no pending value is recorded and only the interrupt side
    // applies.
    if (eop->DataSel() != 0) {
        const auto [value, size] = EopValue(*eop);
        VtWriteLog::NoteIntent(eop->Address(), &value, size, VtWriteLog::kEopDecoded);
        // Recorded before the packet executes, so PendingFenceValue can satisfy a WaitRegMem on
        // this address early. NotePendingGpuWrite tells the rasterizer the range will change.
        pending_writes.push_back({eop->Address(), value, size, tick});
        rasterizer->NotePendingGpuWrite(eop->Address(), size);
    }
    // Interrupt select 1 means interrupt only, so it must come with data select 0. SignalEop
    // checks the same rule when it executes.
    ASSERT_MSG(eop->IntSel() != 1 || eop->DataSel() == 0,
               "End-of-pipe interrupt-only event with data select {}", eop->DataSel());
    if (eop->IntSel() == 3) {
        UNREACHABLE();
    }
}

template <>
void Liverpool::NotePendingFences(const PM4CmdEventWriteEos* eos) {
    PrunePendingWrites();
    const u64 tick = PipeWritePosition();
    // Command 1 stores a GDS value known only after execution, so it records nothing. Command 2
    // carries its 4-byte value in the packet.
    switch (eos->Command()) {
    case 1:
        break;
    case 2:
        VtWriteLog::NoteIntent(eos->Address(), &eos->data, 4, VtWriteLog::kEosDecoded);
        pending_writes.push_back({eos->Address(), eos->data, 4, tick});
        rasterizer->NotePendingGpuWrite(eos->Address(), 4);
        break;
    default:
        UNREACHABLE_MSG("Unknown command {}", eos->Command());
    }
}

bool Liverpool::PendingFenceValue(VAddr address, u32& value) const {
    if (!rasterizer || !rasterizer->HasDrawPipe()) {
        return false;
    }
    const u64 consumed = rasterizer->DrawPipeReadPosition();
    // Walks from newest to oldest, so a later write to the same address wins. The first entry the
    // pipe has already consumed ends the search, since every older one is consumed too.
    for (auto it = pending_writes.rbegin(); it != pending_writes.rend(); ++it) {
        if (it->pipe_tick <= consumed) {
            return false;
        }
        // The 4-byte read must lie wholly inside one entry. An 8-byte entry at 0x1000 answers
        // 0x1004 from its upper four bytes, but does not answer 0x1006.
        if (it->address <= address && address + 4 <= it->address + it->size) {
            std::memcpy(&value, reinterpret_cast<const u8*>(&it->value) + (address - it->address),
                        4);
            return true;
        }
    }
    return false;
}

// ---- Queuing by the interpreters ----

void Liverpool::WaitHostCopiesAll() {
    if (!rasterizer) {
        return;
    }
    // Drains the draw pipe first, so work queued there is recorded before the host copies and
    // deferred signals are waited on.
    rasterizer->DrainDrawPipe(261, __LINE__, "WaitHostCopies");
    rasterizer->WaitHostCopies();
    rasterizer->WaitDeferredSignals();
}

void Liverpool::QueueEventWriteEop(const u32* packet) {
    const auto* eop = reinterpret_cast<const PM4CmdEventWriteEop*>(packet);
    // With no rasterizer there is no recorded work to order against, so the event is signalled at
    // once.
    if (!rasterizer) {
        SignalEop(packet);
        return;
    }
    // Six packet words go into the record. The pending value is noted only once the event has been
    // queued.
    if (QueueInOrder(*rasterizer, this, 0, packet, 6, 1ull << 38, DoEop{})) {
        NotePendingFences(eop);
    }
}

void Liverpool::QueueEventWriteEos(const u32* packet) {
    if (!rasterizer) {
        return;
    }
    if (QueueInOrder(*rasterizer, this, 0, packet, 5, 1ull << 38, DoEos{})) {
        NotePendingFences(reinterpret_cast<const PM4CmdEventWriteEos*>(packet));
    }
}

void Liverpool::QueueWriteData(const u32* packet, u32 words) {
    const auto* wd = reinterpret_cast<const PM4CmdWriteData*>(packet);
    ASSERT_MSG(wd->DstSel() == 2 || wd->DstSel() == 5, "WriteData destination select {}",
               wd->DstSel());
    ASSERT_MSG(!wd->WrOneAddr(), "WriteData to one address");
    // Four words (header, control, two address words) come before the data, so words = 6 gives 8
    // bytes. ProcessGraphics skips packets with fewer than 3 payload dwords, so words is at least
    // 4 here.
    const u32 bytes = (words - 4) * 4;
    if (!rasterizer) {
        StoreGuestWords(wd->Address(), wd->data, bytes);
        return;
    }
    VtWriteLog::NoteIntent(wd->Address(), wd->data, bytes, VtWriteLog::kWriteDataDecoded);
    if (QueueInOrder(*rasterizer, this, 0, packet, words, 1ull << 42, DoWriteData{})) {
        // Only writes of up to 8 bytes fit a pending entry for early WaitRegMem answers. Larger
        // writes are still announced to the rasterizer.
        if (bytes <= 8) {
            NotePendingWrite(wd->Address(), wd->data, bytes);
        }
        rasterizer->NotePendingGpuWrite(wd->Address(), bytes);
    }
}

void Liverpool::QueueDmaData(const u32* packet) {
    const auto* dma = reinterpret_cast<const PM4DmaData*>(packet);
    // A packet with this destination low word is dropped, and so is any packet when there is no
    // rasterizer.
    if (dma->dst_addr_lo == 0x3022C || !rasterizer) {
        return;
    }
    // Destination selects 0 and 3 are the ones RunDmaData treats as guest memory, so only they
    // announce a pending write.
    if (QueueInOrder(*rasterizer, this, 0, packet, 7, 1ull << 42, DoDmaData{}) &&
        (dma->DstSel() == 0 || dma->DstSel() == 3)) {
        rasterizer->NotePendingGpuWrite(dma->DstAddress(), dma->NumBytes());
    }
}

// ---- Operations run in order ----

void Liverpool::SignalFlip() {
    if (rasterizer) {
        // Signals deferred earlier are flushed first, so they are raised before the flip
        // interrupt.
        rasterizer->WaitDeferredSignals();
    }
    irq.Signal(Platform::InterruptId::GfxFlip);
}

void Liverpool::SignalEop(const u32* packet) {
    const auto* eop = reinterpret_cast<const PM4CmdEventWriteEop*>(packet);
    if (eop->DataSel() >= 5) {
        UNREACHABLE();
    }
    // The fence value is stored before any interrupt below is raised, so a waiter woken by GfxEop
    // reads the new value.
    if (eop->DataSel() != 0) {
        const auto [value, size] = EopValue(*eop);
        VtWriteLog::Note(eop->Address(), &value, size, VtWriteLog::kFence);
        StoreFence(eop->Address(), &value, size);
    }
    switch (eop->IntSel()) {
    case 0:
        break;
    case 1:
        ASSERT_MSG(eop->DataSel() == 0, "End-of-pipe interrupt-only event with data select {}",
                   eop->DataSel());
        irq.Signal(Platform::InterruptId::GfxEop);
        break;
    case 2:
        irq.Signal(Platform::InterruptId::GfxEop);
        break;
    default:
        UNREACHABLE();
    }
}

void Liverpool::RunEventWriteEop(const u32* packet) {
    rasterizer->ProcessDownloadImages();
    std::array<u32, 6> copy;
    // The deferred lambdas take their own copy of the six words, so they do not read through
    // packet after this call returns.
    std::copy_n(packet, copy.size(), copy.begin());
    // There are three paths: hand the signal to the copy workers, defer it on the recording thread
    // until host copies finish, or wait for all host copies here and signal at once.
    if (AsyncFences() && !runtime_optimization_disabled(18)) {
        VtCopy::AfterCopies([this, copy] { SignalEop(copy.data()); });
        return;
    }
    if (rasterizer->OnRecordingThread() && !runtime_optimization_disabled(41)) {
        rasterizer->SignalAfterHostCopies([this, copy] { SignalEop(copy.data()); });
        return;
    }
    WaitHostCopiesAll();
    SignalEop(packet);
}

void Liverpool::RunEventWriteEos(const u32* packet) {
    const auto* eos = reinterpret_cast<const PM4CmdEventWriteEos*>(packet);
    WaitHostCopiesAll();
    rasterizer->ProcessDownloadImages();
    switch (eos->Command()) {
    case 2:
        VtWriteLog::Note(eos->Address(), &eos->data, 4, VtWriteLog::kFence);
        StoreFence(eos->Address(), &eos->data, 4);
        break;
    case 1: {
        ASSERT_MSG(eos->GdsSize() == 1, "EventWriteEos of {} GDS dwords", eos->GdsSize());
        // Finish lets submitted GPU work complete so the GDS value read next is current. Only a
        // single GDS dword is accepted.
        rasterizer->Finish();
        const u32 value = rasterizer->ReadDataFromGds(eos->GdsIndex());
        StoreGuestWords(eos->Address(), &value, 4);
        break;
    }
    default:
        UNREACHABLE_MSG("Unknown command {}", eos->Command());
    }
}

void Liverpool::RunWriteData(const u32* packet, u32 words) {
    const auto* wd = reinterpret_cast<const PM4CmdWriteData*>(packet);
    const u32 bytes = (words - 4) * 4;
    // Waiting first keeps this write behind the host copies queued before it.
    WaitHostCopiesAll();
    VtWriteLog::Note(wd->Address(), wd->data, bytes, VtWriteLog::kWriteData);
    StoreGuestWords(wd->Address(), wd->data, bytes);
}

void Liverpool::RunDmaData(const u32* packet) {
    const auto* dma = reinterpret_cast<const PM4DmaData*>(packet);
    ASSERT_MSG(!dma->DstIsRegister(), "DmaData to a register");
    // Select 1 on either side is passed by its low address word with that side's flag set. Select
    // 2 as source fills with src_addr_lo as the data. Selects 0 and 3 use full addresses. Example:
    // src 2, dst 3 fills n bytes at DstAddress with src_addr_lo.
    const u32 src = dma->SrcSel();
    const u32 dst = dma->DstSel();
    const u32 n = dma->NumBytes();
    const bool src_mem = src == 0 || src == 3;
    const bool dst_mem = dst == 0 || dst == 3;
    if (src == 2 && dst == 1) {
        rasterizer->FillBuffer(dma->dst_addr_lo, n, dma->src_addr_lo, true);
    } else if (src_mem && dst == 1) {
        rasterizer->CopyBuffer(dma->dst_addr_lo, dma->SrcAddress(), n, true, false);
    } else if (src == 1 && dst_mem) {
        rasterizer->CopyBuffer(dma->DstAddress(), dma->src_addr_lo, n, false, true);
    } else if (src == 2 && dst_mem) {
        rasterizer->FillBuffer(dma->DstAddress(), n, dma->src_addr_lo, false);
    } else if (src_mem && dst_mem) {
        rasterizer->CopyBuffer(dma->DstAddress(), dma->SrcAddress(), n, false, false);
    } else {
        UNREACHABLE_MSG("WriteData src_sel = {}, dst_sel = {}", src, dst);
    }
}

void Liverpool::SignalReleaseMem(const u32* packet, u32 irq_id) {
    const auto* rel = reinterpret_cast<const PM4CmdReleaseMem*>(packet);
    // Selects 1 to 4 write straight to the packet's address with memcpy, not through StoreFence.
    auto* dst = reinterpret_cast<void*>(rel->Address());
    switch (rel->DataSel()) {
    case 1:
        std::memcpy(dst, &rel->data_lo, 4);
        break;
    case 2: {
        const u64 v = rel->Data();
        std::memcpy(dst, &v, 8);
        break;
    }
    case 3: {
        const u64 v = SteadyNs();
        std::memcpy(dst, &v, 8);
        break;
    }
    case 4: {
        const u64 v = GpuClock();
        std::memcpy(dst, &v, 8);
        break;
    }
    // Select 5 copies GdsWords dwords from the GDS offset into memory. This needs a rasterizer,
    // and without one nothing is written.
    case 5:
        if (rasterizer) {
            rasterizer->CopyBuffer(rel->Address(), rel->GdsOffset(), rel->GdsWords() * 4, false,
                                   true);
        }
        break;
    default:
        UNREACHABLE();
    }
    // Interrupt selects 2 and 3 both raise the interrupt id the caller passed.
    switch (rel->IntSel()) {
    case 0:
        break;
    case 2:
    case 3:
        irq.Signal(static_cast<Platform::InterruptId>(irq_id));
        break;
    default:
        UNREACHABLE();
    }
}

// pipe is also the interrupt id. It goes into the record as its value and reaches DoRelease as id.
void Liverpool::QueueReleaseMem(const u32* packet, u32 pipe) {
    const auto* rel = reinterpret_cast<const PM4CmdReleaseMem*>(packet);
    if (!rasterizer) {
        SignalReleaseMem(packet, pipe);
        return;
    }
    // With this optimization off, the release runs here synchronously, after the same waits
    // DoRelease would do.
    if (runtime_optimization_disabled(56)) {
        WaitHostCopiesAll();
        rasterizer->ProcessDownloadImages();
        SignalReleaseMem(packet, pipe);
        return;
    }
    struct DoRelease {
        void operator()(Liverpool& lp, const u32* p, u32, u32 id) const {
            RasterizerInterface& r = *lp.GetRasterizer();
            r.ProcessDownloadImages();
            // The data select is read directly as the top three bits of the third packet word.
            const u32 data_sel = p[2] >> 29;
            // Only the fixed-value selects 1 and 2 may be deferred past host copies on the
            // recording thread. Every other case drains and signals on this thread.
            if ((data_sel == 1 || data_sel == 2) && r.OnRecordingThread() &&
                !runtime_optimization_disabled(41)) {
                std::array<u32, 7> copy;
                std::copy_n(p, copy.size(), copy.begin());
                Liverpool* self = &lp;
                r.SignalAfterHostCopies(
                    [self, copy, id] { self->SignalReleaseMem(copy.data(), id); });
                return;
            }
            r.DrainDrawPipe(261, __LINE__, "WaitHostCopies");
            r.WaitHostCopies();
            r.WaitDeferredSignals();
            lp.SignalReleaseMem(p, id);
        }
    };
    // Selects 1 and 2 get a pending entry of 4 or 8 bytes. For select 1 the full Data() is stored,
    // but size 4 limits reads to its first four bytes.
    if (QueueInOrder(*rasterizer, this, pipe, packet, 7, 1ull << 56, DoRelease{}) &&
        (rel->DataSel() == 1 || rel->DataSel() == 2)) {
        PrunePendingWrites();
        const u32 size = rel->DataSel() == 1 ? 4 : 8;
        pending_writes.push_back({rel->Address(), rel->Data(), size, PipeWritePosition()});
        rasterizer->NotePendingGpuWrite(rel->Address(), size);
    }
}

} // namespace AmdGpu
