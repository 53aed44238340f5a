// The compute queues: stretches of the mapped rings, and the indirect buffers they call.

#include <algorithm>
#include <atomic>
#include <cstring>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "runtime/common/optimization_toggles.h"
#include "video_core/amdgpu/guest_store.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_internal.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu {

namespace {

/// What an indirect-buffer task of a compute queue takes over when it first runs: its parent's
/// depth + 1 (a ring's stretch is 0) and indirect-buffer budget.
thread_local IndirectLevel g_acb_level;
// One flag is shared by the depth checks of every compute queue's tasks.
std::atomic<bool> deep_acb_logged{false};

/// A DispatchDirect whose group counts a DMA of the same stretch would have written: it runs
/// as an indirect dispatch from the DMA's source.
struct IndirectPatch {
    // This points at the dispatch packet's header inside the buffer, and DispatchDirect matches
    // patches by this address.
    const u32* header;
    VAddr source;
};

/// Opcodes that do not wait for the draw pipe first.
bool ComputeInOrder(u32 op) {
    // For these opcodes ProcessCompute skips draining the draw pipe; every other opcode, and every
    // carried or non-type-3 packet, drains it first.
    switch (static_cast<PM4ItOpcode>(op)) {
    case PM4ItOpcode::Nop:
    case PM4ItOpcode::DispatchDirect:
    case PM4ItOpcode::DispatchIndirect:
    case PM4ItOpcode::ReleaseMem:
    case PM4ItOpcode::AcquireMem:
    case PM4ItOpcode::SetShReg:
    case PM4ItOpcode::SetQueueReg:
        return true;
    default:
        return false;
    }
}

// The minimum payload dwords each opcode needs before its fields are read; 0 means no check. For
// example, DispatchDirect needs 4, which makes a packet of at least 5 words.
u32 MinComputePayload(PM4ItOpcode op) {
    switch (op) {
    case PM4ItOpcode::DispatchDirect:
        return 4;
    case PM4ItOpcode::DispatchIndirect:
    case PM4ItOpcode::IndirectBuffer:
        return 3;
    case PM4ItOpcode::WriteData:
        return 3;
    case PM4ItOpcode::MemSemaphore:
        return 2;
    case PM4ItOpcode::WaitRegMem:
        return 5;
    case PM4ItOpcode::ReleaseMem:
    case PM4ItOpcode::DmaData:
        return 6;
    case PM4ItOpcode::Rewind:
    case PM4ItOpcode::SetShReg:
    case PM4ItOpcode::SetQueueReg:
        return 1;
    default:
        return 0;
    }
}

} // namespace

template <bool is_indirect>
Liverpool::Task Liverpool::ProcessCompute(std::span<const u32> acb, u32 vqid) {
    // Because the coroutine starts suspended, this copy happens at the first resume, which the
    // parent brackets with its own level. A ring's stretch starts at depth 0 with its own budget,
    // while nested buffers share their parent's budget.
    const IndirectLevel level = is_indirect ? g_acb_level : IndirectLevel{};
    const s32 depth = level.depth;
    IndirectBudget own_budget;
    IndirectBudget& budget = depth == 0 ? own_budget : *level.budget;
    // The ring can be unmapped between submission and execution; in that case the stretch does
    // nothing.
    AscQueueInfo* const ring = asc_rings.Get(vqid);
    if (ring == nullptr) {
        LOG_ERROR("Render", "Compute queue {} ran after it was unmapped; its work is dropped",
                  vqid + 1);
        co_return;
    }
    // DMA patch targets are bounded to this buffer, and it is reset on every jump.
    std::span<const u32> initial = acb; // the buffer the packets come from
    boost::container::small_vector<IndirectPatch, 4> patches;
    auto advance_rptr = [&](u32 words) {
        if constexpr (!is_indirect) {
            // Only ring stretches move the guest's read pointer, wrapping at the ring size:
            // pointer 1020 plus 8 words on a 1024-dword ring gives 4. The release store publishes
            // the consumed words.
            u32* rptr = ring->read_address;
            __atomic_store_n(rptr, (LoadGuest32(rptr) + words) % ring->ring_dwords,
                             __ATOMIC_RELEASE);
        }
    };

    while (!acb.empty()) {
        ProcessCommands();
        // Only a ring stretch can begin with the rest of a packet cut at the end of the previous
        // stretch.
        const u32 carried = is_indirect ? 0 : ring->partial_dwords;

        // Draw-pipe ordering.
        if (rasterizer) {
            const u32 head = acb[0];
            // Order is kept without draining only for a whole type-3 packet with an in-order
            // opcode, and only while optimization toggle 56 is not disabled.
            const bool keep_order = carried == 0 && (head >> 30) == 3 &&
                                    !runtime_optimization_disabled(56) &&
                                    ComputeInOrder((head >> 8) & 0xFF);
            if (!keep_order) {
                rasterizer->DrainDrawPipe(258, __LINE__, "ProcessCompute");
            }
        }

        const u32* packet;
        u32 consumed; // words of this stretch the packet takes
        if (carried != 0) {
            // The rest of a packet cut at the end of the previous stretch.
            const u32 full = PM4Header{ring->partial_packet[0]}.NumWords();
            // For example, a 10-word packet with 6 words carried needs 4 words from this stretch.
            const u32 rest = full - carried;
            // When even the next stretch cannot complete the packet, it is dropped and the whole
            // stretch is consumed.
            if (acb.size() < rest) {
                LOG_ERROR("Render",
                          "PM4 packet of {} dwords on compute queue {} is not completed by the "
                          "next stretch; dropped",
                          full, vqid + 1);
                ring->partial_dwords = 0;
                advance_rptr(static_cast<u32>(acb.size()));
                co_return;
            }
            std::copy_n(acb.data(), rest, ring->partial_packet.begin() + carried);
            ring->partial_dwords = 0;
            packet = ring->partial_packet.data();
            // Only the words taken from this stretch count toward its read pointer.
            consumed = rest;
        } else {
            packet = acb.data();
            const u32 type = packet[0] >> 30;
            // A type-2 filler is a single dword and is skipped.
            if (type == 2) {
                acb = acb.subspan(1);
                advance_rptr(1);
                ++progress;
                continue;
            }
            if (type != 3) {
                UNREACHABLE_MSG("Invalid PM4 type {}", type);
            }
            const u32 full = PM4Header{packet[0]}.NumWords();
            if (acb.size() < full) {
                // Only a ring stretch can carry a cut packet, and only one that fits in
                // partial_packet; everywhere else the rest of the buffer is dropped.
                if (is_indirect || full > AscQueueInfo::PartialPacketWords) {
                    LOG_ERROR("Render",
                              "PM4 packet of {} dwords runs past the end of a compute {} of {} "
                              "dwords; dropped",
                              full, is_indirect ? "indirect buffer" : "stretch", acb.size());
                    advance_rptr(static_cast<u32>(acb.size()));
                    co_return;
                }
                // Kept until the next stretch of this queue brings its rest.
                std::copy(acb.begin(), acb.end(), ring->partial_packet.begin());
                // The whole stretch is consumed and the task ends here; the next stretch of this
                // queue picks the packet up.
                ring->partial_dwords = static_cast<u32>(acb.size());
                advance_rptr(static_cast<u32>(acb.size()));
                co_return;
            }
            consumed = full;
        }

        const u32 header = packet[0];
        const u32 payload = PM4Header{header}.NumWords() - 1;
        const u32 op = (header >> 8) & 0xFF;
        const auto opcode = static_cast<PM4ItOpcode>(op);
        CountPm4(2, op);
        // Short packets are logged and skipped, but they are still consumed and counted below.
        if (payload < MinComputePayload(opcode)) {
            LOG_ERROR("Render", "PM4 {} packet with {} payload dwords is too short; skipped",
                      PM4OpcodeName(op), payload);
        } else {
            switch (opcode) {
            case PM4ItOpcode::Nop:
            case PM4ItOpcode::EventWrite:
            case PM4ItOpcode::AcquireMem:
                break;
            case PM4ItOpcode::SetShReg: {
                const u32 offset = packet[1] & 0xFFFF;
                const u32 count = payload - 1;
                // The bound is inclusive. An offset exactly at the end gives first equal to
                // NumComputeRegs and a fit of 0. Otherwise the write is clamped: first at
                // NumComputeRegs - 2 with 5 values writes 2 of them into this queue's own compute
                // registers.
                if (offset >= ComputeShRegFirst && offset <= ComputeShRegFirst + NumComputeRegs) {
                    const u32 first = offset - ComputeShRegFirst;
                    const u32 fit =
                        std::min(count, NumComputeRegs - std::min(first, NumComputeRegs));
                    if (fit < count) {
                        LOG_ERROR("Render",
                                  "Compute register write of {} values at {:#x} runs past the "
                                  "compute registers",
                                  count, offset);
                    }
                    std::copy_n(packet + 2, fit, queues[vqid + 1].cs_regs.regs.begin() + first);
                } else {
                    const u32 reg = ShRegBase + offset;
                    // A register past the file writes nothing. Otherwise the count is clamped to
                    // the registers that are left.
                    const u32 fit = reg < Regs::NumRegs ? std::min(count, Regs::NumRegs - reg) : 0;
                    if (fit < count) {
                        LOG_ERROR("Render",
                                  "Register write of {} values at {:#x} runs past the register "
                                  "file",
                                  count, reg);
                    }
                    std::copy_n(packet + 2, fit, regs.reg_array.begin() + reg);
                    // Graphics registers written from a compute queue: the draw pipe's copy
                    // and the pipeline lookup must see them like any other write.
                    reg_dirty.Mark(reg, fit);
                    // The whole packet, header included, is folded into the graphics register hash
                    // with a separately seeded chain.
                    reg_hash =
                        HashRegisterPacket(reg_hash ^ 0xA5C0A5C0A5C0ull, packet, payload + 1);
                }
                break;
            }
            case PM4ItOpcode::DispatchDirect: {
                // A dispatch whose counts a DMA of this buffer would have written reads its 12
                // bytes of arguments from the DMA's source, and its own group counts are ignored.
                const auto patch =
                    std::find_if(patches.begin(), patches.end(),
                                 [&](const IndirectPatch& p) { return p.header == packet; });
                if (patch != patches.end()) {
                    if (rasterizer) {
                        rasterizer->DispatchIndirect(patch->source, 0, 12);
                    }
                    break;
                }
                // The registers of the queue being served are used, or this queue's when none is
                // selected. Slot 0 takes the initiator and slots 1 to 3 take the group counts; the
                // dispatch runs only when the initiator's bit 0 is set.
                ComputeProgram& cs = queues[current_queue < 0 ? vqid + 1 : current_queue].cs_regs;
                cs.regs[0] = packet[4];
                cs.regs[1] = packet[1];
                cs.regs[2] = packet[2];
                cs.regs[3] = packet[3];
                if (rasterizer && (packet[4] & 1)) {
                    const bool markers = rasterizer->HostMarkersEnabled();
                    if (markers) {
                        rasterizer->ScopeMarkerBegin(
                            fmt::format("asc[{}]:{}:DispatchDirect", vqid, fmt::ptr(packet)),
                            false);
                    }
                    rasterizer->DispatchDirect();
                    if (markers) {
                        rasterizer->ScopeMarkerEnd(false);
                    }
                }
                break;
            }
            case PM4ItOpcode::DispatchIndirect: {
                const ComputeProgram& cs =
                    queues[current_queue < 0 ? vqid + 1 : current_queue].cs_regs;
                // This uses the initiator left by the last DispatchDirect. The argument address is
                // 48-bit: 32 low bits from the first payload word and 16 high bits from the
                // second.
                if (rasterizer && (cs.DispatchInitiator() & 1)) {
                    const VAddr address = packet[1] | (VAddr{packet[2] & 0xFFFF} << 32);
                    const bool markers = rasterizer->HostMarkersEnabled();
                    if (markers) {
                        rasterizer->ScopeMarkerBegin(
                            fmt::format("asc[{}]:{}:DispatchIndirect", vqid, fmt::ptr(packet)),
                            false);
                    }
                    rasterizer->DispatchIndirect(address, 0, 12);
                    if (markers) {
                        rasterizer->ScopeMarkerEnd(false);
                    }
                }
                break;
            }
            case PM4ItOpcode::WriteData: {
                if (rasterizer) {
                    // Host copies of earlier recorded work finish before the guest sees this
                    // write.
                    WaitHostCopiesAll();
                }
                const auto* wd = reinterpret_cast<const PM4CmdWriteData*>(packet);
                ASSERT_MSG(wd->DstSel() == 2 || wd->DstSel() == 5,
                           "WriteData destination select {}", wd->DstSel());
                if (wd->WrOneAddr()) {
                    UNREACHABLE();
                }
                // The payload minus the control word and two address words is the data: a payload
                // of 5 stores 8 bytes.
                StoreGuestWords(wd->Address(), wd->data, (payload - 3) * 4);
                break;
            }
            case PM4ItOpcode::MemSemaphore: {
                const auto* sem = reinterpret_cast<const PM4CmdMemSemaphore*>(packet);
                auto* value = reinterpret_cast<u64*>(sem->Address());
                // A signal either sets the semaphore to 1 or increments it. A wait suspends while
                // it is zero, then decrements it.
                if (sem->IsSignal()) {
                    if (sem->SignalOne()) {
                        StoreGuest64(value, 1);
                    } else {
                        __atomic_fetch_add(value, 1, __ATOMIC_ACQ_REL);
                    }
                } else {
                    while (LoadGuest64(value) == 0) {
                        co_await std::suspend_always{};
                    }
                    __atomic_fetch_sub(value, 1, __ATOMIC_ACQ_REL);
                }
                break;
            }
            case PM4ItOpcode::WaitRegMem: {
                const auto* wait = reinterpret_cast<const PM4CmdWaitRegMem*>(packet);
                ASSERT_MSG(!wait->Engine(), "WaitRegMem on the prefetch engine");
                if (!wait->IsMemory() && wait->Reg() >= Regs::NumRegs) {
                    LOG_ERROR("Render", "WaitRegMem on register {:#x} outside the register file",
                              wait->Reg());
                    break;
                }
                // The condition is polled again at every resume of this task; the register form
                // reads the graphics register file.
                for (;;) {
                    const u32 value =
                        wait->IsMemory()
                            ? LoadGuest32(reinterpret_cast<const void*>(wait->Address()))
                            : regs[wait->Reg()];
                    if (wait->TestValue(value)) {
                        break;
                    }
                    co_await std::suspend_always{};
                }
                break;
            }
            case PM4ItOpcode::IndirectBuffer: {
                const auto* ib = reinterpret_cast<const PM4CmdIndirectBuffer*>(packet);
                // An indirect buffer's chain or last packet is a jump: this task goes on in the
                // buffer, as a task of its own would run it. A ring's stretch calls every
                // indirect buffer: the ring goes on after it.
                const bool jump = is_indirect && IsIndirectJump(acb, consumed);
                if (!jump && !IndirectDepthAllowed(depth + 1, deep_acb_logged, "compute queues")) {
                    break;
                }
                // The budget is shared by the whole nest, so a spent budget ends every later
                // buffer of the same stretch.
                if (gpu_stop.stop_requested() || !IndirectBudgetAllowed(budget, "compute queues")) {
                    // The command processor is being torn down, or the budget is spent: this
                    // buffer ends (the rest of a ring's stretch is passed over).
                    ++progress;
                    advance_rptr(static_cast<u32>(acb.size()));
                    co_return;
                }
                ++indirect_buffers_started;
                const bool readable =
                    IndirectBufferInGuestMemory(ib->Address(), ib->Size(), "compute queues");
                if (jump) {
                    ++progress;
                    // An unreadable target leaves an empty buffer, which ends the loop. Patches
                    // are cleared because their targets lay in the old buffer.
                    acb = readable ? std::span<const u32>{ib->Address(), ib->Size()}
                                   : std::span<const u32>{};
                    initial = acb;
                    patches.clear();
                    continue;
                }
                if (!readable) {
                    break;
                }
                // The child starts suspended. The level is set only around its first resume, when
                // it copies it, and restored at once. After that, each resume of this task resumes
                // the child once until it is done.
                Task child = ProcessCompute<true>({ib->Address(), ib->Size()}, vqid);
                const IndirectLevel saved = g_acb_level;
                g_acb_level = {depth + 1, &budget};
                child.handle.resume();
                g_acb_level = saved;
                while (!child.handle.done()) {
                    co_await std::suspend_always{};
                    child.handle.resume();
                }
                break;
            }
            case PM4ItOpcode::ReleaseMem:
                // The ring's pipe becomes the interrupt id of the release.
                QueueReleaseMem(packet, ring->pipe);
                break;
            case PM4ItOpcode::DmaData: {
                const auto* dma = reinterpret_cast<const PM4DmaData*>(packet);
                // A DMA whose low destination word is 0x3022C is passed over, as is every DMA when
                // there is no rasterizer.
                if (dma->dst_addr_lo == 0x3022C || !rasterizer) {
                    break;
                }
                ASSERT_MSG(!dma->DstIsRegister(), "DmaData to a register");
                const u32 src = dma->SrcSel();
                const u32 dst = dma->DstSel();
                const bool src_mem = src == 0 || src == 3;
                const bool dst_mem = dst == 0 || dst == 3;
                if (src_mem && dst_mem && dma->NumBytes() == 12) {
                    // Group counts written into a later dispatch of this stretch. The whole
                    // dispatch must lie in the stretch: one cut at its end runs from the
                    // carried copy, which the patch would not find, and the counts would be
                    // lost.
                    const auto* target = reinterpret_cast<const u32*>(dma->DstAddress());
                    const u32* span_end = initial.data() + initial.size();
                    // The target must follow a type-3 header with opcode 0x15 and have all four
                    // payload words inside this buffer; the mask keeps only the type and opcode
                    // bits.
                    if (target > initial.data() && target + 4 <= span_end &&
                        (target[-1] & 0xC000FF00u) == 0xC0001500u) {
                        patches.push_back({target - 1, dma->SrcAddress()});
                        break;
                    }
                }
                // Every DMA that is not turned into a patch is performed now.
                RunDmaData(packet);
                break;
            }
            case PM4ItOpcode::Rewind:
                // Waits until bit 31 of the payload word is set. Without a rasterizer the packet
                // passes at once.
                while (rasterizer && (LoadGuest32(packet + 1) >> 31) == 0) {
                    co_await std::suspend_always{};
                }
                break;
            case PM4ItOpcode::SetQueueReg:
                LOG_WARNING("Render",
                            "Encountered compute SetQueueReg: vqid = {}, reg_offset = {:#x}",
                            (packet[1] >> 16) & 0x3FF, packet[1] & 0xFF);
                break;
            default:
                UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}", op, payload);
            }
        }
        // Every handled or skipped packet counts as progress and advances by its consumed words,
        // so only the rest words for a carried packet.
        ++progress;
        acb = acb.subspan(consumed);
        advance_rptr(consumed);
    }
}

// The template is defined in this file, so both forms that Liverpool uses are instantiated here.
template Liverpool::Task Liverpool::ProcessCompute<false>(std::span<const u32>, u32);
template Liverpool::Task Liverpool::ProcessCompute<true>(std::span<const u32>, u32);

} // namespace AmdGpu
