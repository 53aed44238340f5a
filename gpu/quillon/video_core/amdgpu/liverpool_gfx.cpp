// The graphics queue: draw command buffers with their constant-engine buffers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "runtime/common/optimization_toggles.h"
#include "video_core/amdgpu/gpu_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_internal.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"

namespace AmdGpu {

namespace {

/// What a graphics task takes over when it first runs: depth 0 for a submitted buffer, its
/// parent's depth + 1 and indirect-buffer budget for an indirect buffer.
thread_local IndirectLevel g_dcb_level;
/// The same for a constant-engine task.
thread_local IndirectLevel g_ccb_level;
// Set by the first StrmoutBufferUpdate, so its warning is logged once.
bool strmout_logged = false;
// Passed to IndirectDepthAllowed by the graphics-queue path and the constant-engine path
// respectively.
std::atomic<bool> deep_dcb_logged{false};
std::atomic<bool> deep_ccb_logged{false};

/// Opcodes handled in order with the recorded work, without draining the draw pipe first.
constexpr bool IsInOrderOpcode(u32 op) {
    // Any opcode not listed makes ProcessGraphics drain the draw pipe and wait for deferred
    // signals before handling the packet. Adding an opcode here removes that wait for it.
    switch (op) {
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x15:
    case 0x16:
    case 0x24:
    case 0x25:
    case 0x26:
    case 0x27:
    case 0x28:
    case 0x2A:
    case 0x2C:
    case 0x2D:
    case 0x2F:
    case 0x34:
    case 0x35:
    case 0x37:
    case 0x38:
    case 0x3C:
    case 0x3F:
    case 0x42:
    case 0x46:
    case 0x47:
    case 0x48:
    case 0x50:
    case 0x58:
    case 0x68:
    case 0x69:
    case 0x76:
    case 0x79:
    case 0x85:
    case 0x86:
    case 0x9D:
        return true;
    default:
        return false;
    }
}

// ---- Command-buffer statistics (VT_DCB_STATS) ----

struct DcbStatSet {
    // Totals for one reporting window. The *_before and clear_state_first fields are summed only
    // over buffers that contain a draw.
    u64 buffers = 0, draw_buffers = 0, draws = 0, dispatches = 0, max_draws = 0, ibs = 0,
        dwords = 0, clear_state_first = 0, ctx_before = 0, sh_before = 0;
    // Counts buffers per HistBin bin.
    std::array<u64, 6> hist{};
};

struct DcbStats {
    // Set 0 gathers submitted buffers (depth 0), set 1 indirect ones. last is the start of the
    // current window.
    std::array<DcbStatSet, 2> sets;
    Clock::time_point last = Clock::now();
};

DcbStats& GetDcbStats() {
    static DcbStats stats;
    return stats;
}

// Examples: 0 draws gives bin 0, 9 gives bin 1, 150 gives bin 3, and 2000 gives bin 5, matching
// the labels printed.
u32 HistBin(u64 draws) {
    return draws == 0     ? 0
           : draws < 10   ? 1
           : draws < 100  ? 2
           : draws < 500  ? 3
           : draws < 2000 ? 4
                          : 5;
}

void UpdateDcbStats(std::span<const u32> dcb, s32 depth) {
    DcbStats& st = GetDcbStats();
    DcbStatSet& s = st.sets[depth == 0 ? 0 : 1];
    s.dwords += dcb.size();
    ++s.buffers;
    u64 draws = 0, dispatches = 0, ibs = 0, ctx = 0, sh = 0;
    bool clear_state = false;
    // Walks the buffer packet by packet without running it. Type 2 is a one-dword filler, and any
    // type other than 2 or 3 ends the walk.
    for (size_t i = 0; i < dcb.size();) {
        const u32 header = dcb[i];
        const u32 type = header >> 30;
        if (type == 2) {
            ++i;
            continue;
        }
        if (type != 3) {
            break;
        }
        // Example: a header count field of 3 gives payload 4, so the next packet starts 5 dwords
        // later.
        const u32 payload = ((header >> 16) + 1) & 0x3FFF;
        const u32 op = (header >> 8) & 0xFF;
        switch (op) {
        case 0x24:
        case 0x25:
        case 0x27:
        case 0x2C:
        case 0x2D:
        case 0x35:
        case 0x38:
        case 0x9D:
            ++draws;
            break;
        case 0x15:
        case 0x16:
            ++dispatches;
            break;
        case 0x3F:
            ++ibs;
            break;
        default:
            // Only packets before the first draw count toward the setup figures. The register
            // count excludes the offset dword, so a register packet with payload 5 adds 4.
            if (draws == 0) {
                if (op == 0x12) {
                    clear_state = true;
                } else if (op == 0x76 && payload > 0) {
                    sh += payload - 1;
                } else if (op == 0x69 && payload > 0) {
                    ctx += payload - 1;
                }
            }
            break;
        }
        i += 1 + payload;
    }
    s.draws += draws;
    s.dispatches += dispatches;
    s.ibs += ibs;
    s.max_draws = std::max(s.max_draws, draws);
    if (draws != 0) {
        ++s.draw_buffers;
        s.clear_state_first += clear_state;
        s.ctx_before += ctx;
        s.sh_before += sh;
    }
    ++s.hist[HistBin(draws)];
    const auto now = Clock::now();
    // Only a depth-0 call reports, and only once 5 seconds have passed since the last report.
    // Rates are window totals divided by the elapsed seconds.
    if (depth != 0 || now - st.last < std::chrono::seconds(5)) {
        return;
    }
    const double secs = std::chrono::duration<double>(now - st.last).count();
    static constexpr const char* names[] = {"submitted", "indirect"};
    for (u32 k = 0; k < 2; ++k) {
        const DcbStatSet& x = st.sets[k];
        // Divides by the number of draw buffers, using 1 when there were none, so the averages
        // print 0 instead of dividing by zero.
        const double per = static_cast<double>(x.draw_buffers == 0 ? 1 : x.draw_buffers);
        std::printf(
            "DCB stats %s: %.0f buffers/s (%.0f with draws), %.0f draws/s, %.0f "
            "dispatches/s, max %llu draws in one buffer, %.0f IBs/s, %.0f kdw/s; draw "
            "buffers: %.0f%% start with ClearState, %.0f ctx + %.0f sh reg writes before "
            "first draw; draws/buffer hist 0:%llu 1-9:%llu 10-99:%llu 100-499:%llu "
            "500-1999:%llu 2000+:%llu\n",
            names[k], x.buffers / secs, x.draw_buffers / secs, x.draws / secs, x.dispatches / secs,
            static_cast<unsigned long long>(x.max_draws), x.ibs / secs, x.dwords / secs / 1000.0,
            100.0 * x.clear_state_first / per, x.ctx_before / per, x.sh_before / per,
            static_cast<unsigned long long>(x.hist[0]), static_cast<unsigned long long>(x.hist[1]),
            static_cast<unsigned long long>(x.hist[2]), static_cast<unsigned long long>(x.hist[3]),
            static_cast<unsigned long long>(x.hist[4]), static_cast<unsigned long long>(x.hist[5]));
    }
    // Both sets reset after each report, so each report covers one window.
    st.sets = {};
    st.last = now;
}

bool DcbStatsOn() {
    // Read once on the first call.
    static const bool on = EmulatorSettingsImpl::Flag("VT_DCB_STATS", false);
    return on;
}

// Returns a format string that takes the packet pointer. Any opcode not named here gets the
// DispatchIndirect label.
const char* DrawLabel(PM4ItOpcode op) {
    switch (op) {
    case PM4ItOpcode::DrawIndex2:
        return "gfx:{}:DrawIndex2";
    case PM4ItOpcode::DrawIndexOffset2:
        return "gfx:{}:DrawIndexOffset2";
    case PM4ItOpcode::DrawIndexAuto:
        return "gfx:{}:DrawIndexAuto";
    case PM4ItOpcode::DrawIndirect:
        return "gfx:{}:DrawIndirect";
    case PM4ItOpcode::DrawIndirectMulti:
        return "gfx:{}:DrawIndirectMulti";
    case PM4ItOpcode::DrawIndexIndirect:
        return "gfx:{}:DrawIndexIndirect";
    case PM4ItOpcode::DrawIndexIndirectMulti:
        return "gfx:{}:DrawIndexIndirectMulti";
    case PM4ItOpcode::DrawIndexIndirectCountMulti:
        return "gfx:{}:DrawIndexIndirectCountMulti";
    case PM4ItOpcode::DispatchDirect:
        return "gfx:{}:DispatchDirect";
    default:
        return "gfx:{}:DispatchIndirect";
    }
}

/// Minimum payload dwords a graphics packet needs for the fields it is read for.
u32 MinPayload(PM4ItOpcode op) {
    // ProcessGraphics logs and skips packets shorter than this before reading their fields. A
    // result of 0 means no check.
    switch (op) {
    case PM4ItOpcode::SetBase:
    case PM4ItOpcode::CondExec:
    case PM4ItOpcode::DrawIndirect:
    case PM4ItOpcode::DrawIndexIndirect:
    case PM4ItOpcode::IndirectBuffer:
        return 3;
    case PM4ItOpcode::DispatchDirect:
        return 4;
    case PM4ItOpcode::DrawIndirectMulti:
    case PM4ItOpcode::DrawIndexIndirectMulti:
    case PM4ItOpcode::WaitRegMem:
    case PM4ItOpcode::EventWriteEop:
    case PM4ItOpcode::DmaData:
        // WaitRegMem, both multi draws and EventWriteEop need 5 dwords; DmaData needs 6.
        return op == PM4ItOpcode::WaitRegMem ? 5 : op == PM4ItOpcode::DmaData ? 6 : 5;
    case PM4ItOpcode::DrawIndexIndirectCountMulti:
        return 8;
    case PM4ItOpcode::WriteData:
    case PM4ItOpcode::EventWriteEos:
        // WriteData needs 3 dwords, EventWriteEos 4.
        return op == PM4ItOpcode::WriteData ? 3 : 4;
    case PM4ItOpcode::MemSemaphore:
    case PM4ItOpcode::DrawIndexOffset2: // its index offset, payload dword 2
        return 2;
    case PM4ItOpcode::DispatchIndirect:
    case PM4ItOpcode::StrmoutBufferUpdate:
    case PM4ItOpcode::CopyData:
    case PM4ItOpcode::EventWrite:
    case PM4ItOpcode::Rewind:
    case PM4ItOpcode::SetContextReg:
    case PM4ItOpcode::SetShReg:
        return 1;
    default:
        return 0;
    }
}

} // namespace

// ---- The constant engine ----

Liverpool::Task Liverpool::ProcessCeUpdate(std::span<const u32> ccb) {
    // The level is read once, on the first resume, because a parent sets g_ccb_level only around
    // that resume. A depth-0 task owns its budget. Nested tasks share the top task's budget
    // through the pointer, which stays valid because each parent waits until its child is done.
    const IndirectLevel level = g_ccb_level;
    const s32 depth = level.depth;
    IndirectBudget own_budget;
    IndirectBudget& budget = depth == 0 ? own_budget : *level.budget;
    while (!ccb.empty()) {
        // Host commands are served between packets, so a long buffer does not hold them up.
        ProcessCommands();
        const u32* packet = ccb.data();
        const u32 header = packet[0];
        const u32 type = header >> 30;
        if (type != 3) {
            UNREACHABLE_MSG("Invalid PM4 type {}", type);
        }
        const u32 words = PM4Header{header}.NumWords();
        // A packet claiming more words than remain ends the task.
        if (words > ccb.size()) {
            NextPacket(ccb, words);
            break;
        }
        const u32 payload = words - 1;
        const auto opcode = static_cast<PM4ItOpcode>((header >> 8) & 0xFF);
        CountPm4(0, static_cast<u32>(opcode));
        switch (opcode) {
        case PM4ItOpcode::Nop:
            break;
        case PM4ItOpcode::IndirectBufferConst: {
            if (payload < 3) {
                break;
            }
            const auto* ib = reinterpret_cast<const PM4CmdIndirectBuffer*>(packet);
            // A jump: this task goes on in the buffer.
            const bool jump = IsIndirectJump(ccb, words);
            if (!jump && !IndirectDepthAllowed(depth + 1, deep_ccb_logged, "constant engine")) {
                break;
            }
            // Emptying ccb ends the task at the next loop test.
            if (gpu_stop.stop_requested() || !IndirectBudgetAllowed(budget, "constant engine")) {
                // The command processor is being torn down, or the budget is spent.
                ++progress;
                ccb = {};
                continue;
            }
            ++indirect_buffers_started;
            if (!IndirectBufferInGuestMemory(ib->Address(), ib->Size(), "constant engine")) {
                // An unreadable jump target ends the stream, while an unreadable call is skipped
                // and the next packet runs.
                if (jump) {
                    ++progress;
                    ccb = {};
                    continue;
                }
                break;
            }
            if (jump) {
                ++progress;
                ccb = {ib->Address(), ib->Size()};
                continue;
            }
            Task child = ProcessCeUpdate({ib->Address(), ib->Size()});
            // The child takes its level on its first resume. So g_ccb_level is set only around
            // that call and restored afterwards for other tasks on this thread.
            const IndirectLevel saved = g_ccb_level;
            g_ccb_level = {depth + 1, &budget};
            child.handle.resume();
            g_ccb_level = saved;
            // Each time the child suspends this task suspends too, and is resumed only to resume
            // the child again. The child's waits therefore pass up to whatever drives this task.
            while (!child.handle.done()) {
                co_await std::suspend_always{};
                child.handle.resume();
            }
            break;
        }
        case PM4ItOpcode::WriteConstRam: {
            if (payload < 1) {
                break;
            }
            // The RAM offset is the low 16 bits and the data follows at the second payload dword.
            // Example: 16 bytes at ConstantRamBytes - 8 copy 8 bytes and log an error; an offset
            // at or past the end copies nothing.
            const u32 offset = packet[1] & 0xFFFF;
            const u32 bytes = (payload - 1) * 4;
            const u32 fit =
                offset < ConstantRamBytes ? std::min(bytes, ConstantRamBytes - offset) : 0;
            if (fit < bytes) {
                LOG_ERROR("Render", "WriteConstRam of {} bytes at {:#x} runs past the constant RAM",
                          bytes, offset);
            }
            std::memcpy(constants_heap.data() + offset, packet + 2, fit);
            break;
        }
        case PM4ItOpcode::DumpConstRam: {
            if (payload < 4) {
                break;
            }
            if (rasterizer) {
                // The draw pipe is drained before constant RAM is copied out to guest memory.
                rasterizer->DrainDrawPipe(256, __LINE__, "ProcessCeUpdate");
            }
            const u32 offset = packet[1] & 0xFFFF;
            // The dword count is the low 15 bits of the second payload word. The destination is a
            // 64-bit address built from the next two words.
            const u32 bytes = (packet[2] & 0x7FFF) * 4;
            const VAddr dst = packet[3] | (VAddr{packet[4]} << 32);
            const u32 fit =
                offset < ConstantRamBytes ? std::min(bytes, ConstantRamBytes - offset) : 0;
            if (fit < bytes) {
                LOG_ERROR("Render", "DumpConstRam of {} bytes at {:#x} runs past the constant RAM",
                          bytes, offset);
            }
            std::memcpy(reinterpret_cast<void*>(dst), constants_heap.data() + offset, fit);
            break;
        }
        case PM4ItOpcode::IncrementCeCounter:
            ++ce_count;
            break;
        case PM4ItOpcode::WaitOnDeCounterDiff: {
            const u32 diff = payload >= 1 ? packet[1] : 0;
            // Suspends while de_count - ce_count, in unsigned arithmetic, is at least diff.
            while (de_count - ce_count >= diff) {
                co_await std::suspend_always{};
            }
            break;
        }
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}",
                            static_cast<u32>(opcode), payload);
        }
        // progress rises once per packet handled. WaitOnCeCounter compares it before and after
        // resuming this task to tell whether the task moved.
        ++progress;
        ccb = NextPacket(ccb, words);
    }
}

// ---- The graphics queue ----

Liverpool::Task Liverpool::ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb,
                                           u64 submission_id) {
    // Takes its level from g_dcb_level, the same way ProcessCeUpdate uses g_ccb_level.
    const IndirectLevel level = g_dcb_level;
    const s32 depth = level.depth;
    IndirectBudget own_budget;
    IndirectBudget& budget = depth == 0 ? own_budget : *level.budget;
    // This task runs a called indirect buffer (a jump keeps what the task was).
    const bool indirect = depth != 0;
    Vulkan::DrawPreparation* prep = rasterizer ? rasterizer->GetDrawPreparation() : nullptr;
    // Prepared draws apply only to a real submission. Called indirect buffers are started with
    // NoSubmission.
    const bool use_prepared = submission_id != NoSubmission && prep != nullptr;
    // A submission counts when it starts: the flip it asks for may reach the frame statistics
    // before this thread has run its last packets, and the frame it belongs to is the one before
    // that flip.
    if (submission_id != NoSubmission && VtStats::Enabled()) {
        VtStats::submissions.fetch_add(1, std::memory_order_relaxed);
    }
    if (use_prepared) {
        prep->BeginSubmission(submission_id, regs, reg_hash);
        // submit_stamps is a ring indexed by submission id modulo its size. A stamp of 0, or one
        // not earlier than now, adds no lag.
        const u64 stamp =
            submit_stamps[submission_id % submit_stamps.size()].load(std::memory_order_relaxed);
        const u64 now = static_cast<u64>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count());
        if (stamp != 0 && stamp < now) {
            const u64 lag = now - stamp;
            VtStats::submit_lag_ns.fetch_add(lag, std::memory_order_relaxed);
            VtStats::submit_lag_count.fetch_add(1, std::memory_order_relaxed);
            u64 max = VtStats::submit_lag_max_ns.load();
            // compare_exchange_weak reloads max on failure. The loop ends once the stored maximum
            // is at least lag or this thread has stored it.
            while (lag > max && !VtStats::submit_lag_max_ns.compare_exchange_weak(max, lag)) {
            }
        }
    }
    if (DcbStatsOn()) {
        UpdateDcbStats(dcb, depth);
    }
    // Both engine counters restart at zero on each call.
    ce_count = 0;
    de_count = 0;
    Task ce_task;
    if (!ccb.empty()) {
        // The constant-engine task runs until its first suspension before the draw engine reads
        // its first packet.
        ce_task = ProcessCeUpdate(ccb);
        ce_task.handle.resume();
    }

    while (!dcb.empty()) {
        ProcessCommands();
        const u32* packet = dcb.data();
        const u32 header = packet[0];
        const u32 type = header >> 30;
        // PM4 types 0 and 1 are not handled. Type 2 is a one-dword filler and is stepped over.
        if (type == 0) {
            UNREACHABLE_MSG("Unimplemented PM4 type 0, base reg: {}, size: {}", header & 0xFFFF,
                            ((header >> 16) & 0x3FFF) + 1);
        }
        if (type == 1) {
            UNREACHABLE_MSG("Wrong PM4 type {}", type);
        }
        if (type == 2) {
            dcb = NextPacket(dcb, 1);
            continue;
        }
        u32 words = PM4Header{header}.NumWords();
        if (words > dcb.size()) {
            // A packet that claims more than the buffer holds is not read.
            NextPacket(dcb, words);
            break;
        }
        const u32 payload = words - 1;
        const u32 op = (header >> 8) & 0xFF;
        const auto opcode = static_cast<PM4ItOpcode>(op);
        CountPm4(1, op);
        // Register state is applied before the length check, so even a packet later skipped as too
        // short updates regs and reg_hash.
        ApplyGraphicsRegisterPacket(regs, packet, reg_hash, &reg_dirty);
        if (rasterizer && !IsInOrderOpcode(op)) {
            rasterizer->DrainDrawPipe(op, __LINE__, "ProcessGraphics");
            rasterizer->WaitDeferredSignals();
        }
        if (payload < MinPayload(opcode)) {
            LOG_ERROR("Render", "PM4 {} packet with {} payload dwords is too short; skipped",
                      PM4OpcodeName(op), payload);
            ++progress;
            dcb = NextPacket(dcb, words);
            continue;
        }
        const bool host_markers = rasterizer && rasterizer->HostMarkersEnabled();
        // Wraps a draw or dispatch in a host scope marker, labelled by DrawLabel with the packet
        // address, when host markers are on.
        auto marked = [&](auto&& call) {
            if (host_markers) {
                rasterizer->ScopeMarkerBegin(
                    fmt::format(fmt::runtime(DrawLabel(opcode)), fmt::ptr(packet)), false);
            }
            call();
            if (host_markers) {
                rasterizer->ScopeMarkerEnd(false);
            }
        };
        switch (opcode) {
        case PM4ItOpcode::Nop: {
            if (payload < 2) {
                break; // count 0: nothing, whatever follows
            }
            if (!rasterizer) {
                if (packet[1] == 0x68750776) {
                    // The patched flip, without a rasterizer: at once.
                    irq.Signal(Platform::InterruptId::GfxFlip);
                }
                break;
            }
            const u32 marker = packet[1];
            const u32 count = payload - 1;
            const auto* text = reinterpret_cast<const char*>(packet + 2);
            // count is payload - 1, so the room is count * 2 bytes, and the label ends at the
            // first zero byte within it. Example: payload 5 gives 8 bytes of room.
            const size_t text_room = std::min<size_t>(count * 2u, (payload - 1) * 4u);
            const std::string_view label(text, strnlen(text, text_room));
            switch (marker) {
            case 0x68750001:
                if (guest_markers) {
                    rasterizer->ScopeMarkerBegin(label, true);
                }
                break;
            case 0x68750002:
                if (guest_markers) {
                    rasterizer->ScopeMarkerEnd(true);
                }
                break;
            case 0x6875000E:
                if (guest_markers) {
                    // The colour follows the name and its 8 spare bytes: byte L + 17.
                    const size_t at = 8 + label.size() + 9;
                    u32 color = 0;
                    if (at + 4 <= words * 4u) {
                        std::memcpy(&color, reinterpret_cast<const u8*>(packet) + at, 4);
                    }
                    rasterizer->ScopedMarkerInsertColor(label, color, true);
                }
                break;
            case 0x68750776: {
                // Flip is copied into the in-order record as raw bytes and copied back out in the
                // callback. SignalFlip therefore runs in order with the recorded work ahead of it.
                struct Flip {
                    Liverpool* self;
                } flip{this};
                rasterizer->RunInOrder(
                    [](RasterizerInterface&, const u8* p) {
                        Flip f;
                        std::memcpy(&f, p, sizeof(f));
                        f.self->SignalFlip();
                    },
                    &flip, sizeof(flip), 1ull << 42);
                break;
            }
            default:
                break;
            }
            break;
        }
        case PM4ItOpcode::SetBase: {
            const auto* base = reinterpret_cast<const PM4CmdSetBase*>(packet);
            // Only base index 1 is accepted. Its address becomes indirect_base for the indirect
            // draws and DispatchIndirect.
            ASSERT_MSG(base->BaseIndex() == 1, "SetBase with base index {}", base->BaseIndex());
            indirect_base = base->Address();
            break;
        }
        // These need no action beyond the register packet already applied above.
        case PM4ItOpcode::ClearState:
        case PM4ItOpcode::IndexBufferSize:
        case PM4ItOpcode::IndexBase:
        case PM4ItOpcode::ContextControl:
        case PM4ItOpcode::IndexType:
        case PM4ItOpcode::NumInstances:
        case PM4ItOpcode::PfpSyncMe:
        case PM4ItOpcode::AcquireMem:
        case PM4ItOpcode::SetConfigReg:
        case PM4ItOpcode::SetUconfigReg:
            break;
        case PM4ItOpcode::DispatchDirect: {
            // A negative current_queue falls back to queue 0. The initiator (payload dword 4) goes
            // to register 0 and the three dimensions to registers 1 to 3. DispatchIndirect later
            // reads that stored initiator.
            ComputeProgram& cs = queues[current_queue < 0 ? 0 : current_queue].cs_regs;
            cs.regs[0] = packet[4];
            cs.regs[1] = packet[1];
            cs.regs[2] = packet[2];
            cs.regs[3] = packet[3];
            if (rasterizer && (packet[4] & 1)) {
                marked([&] { rasterizer->DispatchDirect(); });
            }
            break;
        }
        case PM4ItOpcode::DispatchIndirect: {
            const ComputeProgram& cs = queues[current_queue < 0 ? 0 : current_queue].cs_regs;
            if (rasterizer && (cs.DispatchInitiator() & 1)) {
                // Reads a 12-byte argument record at indirect_base plus the payload's offset, only
                // when the stored initiator has bit 0 set.
                marked([&] { rasterizer->DispatchIndirect(indirect_base, packet[1], 12); });
            }
            break;
        }
        case PM4ItOpcode::SetPredication:
            LOG_WARNING("Render", "Unimplemented IT_SET_PREDICATION");
            break;
        case PM4ItOpcode::CondExec: {
            const auto* cond = reinterpret_cast<const PM4CmdCondExec*>(packet);
            if (cond->Command() != 0) {
                LOG_WARNING("Render", "IT_COND_EXEC used a reserved command");
            }
            const u8 flag = LoadGuest8(reinterpret_cast<const void*>(cond->Address()));
            // When the flag byte is zero, ExecCount is added to this packet's length, so
            // NextPacket steps over those dwords without running them.
            if (flag == 0) {
                words += cond->ExecCount();
            }
            break;
        }
        case PM4ItOpcode::DrawIndirect:
        case PM4ItOpcode::DrawIndexIndirect: {
            const auto* d = reinterpret_cast<const PM4CmdDrawIndirect*>(packet);
            if (rasterizer) {
                const bool indexed = opcode == PM4ItOpcode::DrawIndexIndirect;
                marked([&] {
                    // Reads one argument record of 20 bytes when indexed or 16 when not, at
                    // indirect_base plus data_offset, with no count address.
                    rasterizer->DrawIndirect(
                        indexed, indirect_base, d->data_offset, indexed ? 20 : 16, 1, 0,
                        static_cast<u16>(d->base_vtx_loc), static_cast<u16>(d->start_inst_loc));
                });
            }
            break;
        }
        case PM4ItOpcode::DrawIndirectMulti:
        case PM4ItOpcode::DrawIndexIndirectMulti: {
            const auto* d = reinterpret_cast<const PM4CmdDrawIndirectMulti*>(packet);
            if (rasterizer) {
                const bool indexed = opcode == PM4ItOpcode::DrawIndexIndirectMulti;
                marked([&] {
                    rasterizer->DrawIndirect(indexed, indirect_base, d->data_offset, d->stride,
                                             d->count, 0, static_cast<u16>(d->base_vtx_loc),
                                             static_cast<u16>(d->start_inst_loc));
                });
            }
            break;
        }
        case PM4ItOpcode::DrawIndexIndirectCountMulti: {
            const auto* d = reinterpret_cast<const PM4CmdDrawIndexIndirectCountMulti*>(packet);
            if (rasterizer) {
                marked([&] {
                    // Reads up to max_count records stride bytes apart, with the actual count read
                    // from CountAddress.
                    rasterizer->DrawIndirect(true, indirect_base, d->data_offset, d->stride,
                                             d->max_count, d->CountAddress(),
                                             static_cast<u16>(d->base_vtx_loc),
                                             static_cast<u16>(d->start_inst_loc));
                });
            }
            break;
        }
        case PM4ItOpcode::DrawIndex2:
        case PM4ItOpcode::DrawIndexAuto:
        case PM4ItOpcode::DrawIndexOffset2: {
            // Only draws read directly from a submission's own stream take prepared draws, in
            // packet order. Draws in called indirect buffers pass none. DrawIndexOffset2 reads its
            // offset from payload dword 2.
            const Vulkan::PreparedDraw* prepared =
                use_prepared && !indirect ? prep->NextDraw() : nullptr;
            if (rasterizer) {
                const bool indexed = opcode != PM4ItOpcode::DrawIndexAuto;
                const u32 offset = opcode == PM4ItOpcode::DrawIndexOffset2 ? packet[2] : 0;
                marked([&] { rasterizer->Draw(indexed, offset, prepared); });
            }
            break;
        }
        case PM4ItOpcode::StrmoutBufferUpdate:
            if (!strmout_logged) {
                strmout_logged = true;
                LOG_WARNING("Render.Vulkan",
                            "Unimplemented IT_STRMOUT_BUFFER_UPDATE, update_memory = {}, "
                            "source_select = {}, buffer_select = {}",
                            packet[1] & 1, SourceSelectName((packet[1] >> 1) & 3),
                            (packet[1] >> 8) & 3);
            }
            break;
        case PM4ItOpcode::WriteData:
            QueueWriteData(packet, words);
            break;
        case PM4ItOpcode::MemSemaphore: {
            const auto* sem = reinterpret_cast<const PM4CmdMemSemaphore*>(packet);
            auto* value = reinterpret_cast<u64*>(sem->Address());
            // A signal sets the 64-bit value to 1 or adds 1 atomically. A wait suspends until the
            // value is non-zero, then subtracts 1.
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
            const VAddr address = wait->Address();
            const volatile u64* labels = video_port ? video_port->FlipLabels() : nullptr;
            bool only_graphics = false;
            // The address is a flip label when it falls within the 16 labels FlipLabels returns.
            // The lock holds the graphics task count steady while it is compared.
            if (labels != nullptr && address >= reinterpret_cast<VAddr>(labels) &&
                address <= reinterpret_cast<VAddr>(labels + 15)) {
                std::scoped_lock lk{queues[0].queue_mutex};
                // Holds when the pending submit count equals the number of graphics-queue tasks.
                only_graphics = pending_submits.load() == static_cast<s32>(queues[0].tasks.size());
            }
            if (only_graphics) {
                // A wait for a flip: block in timed slices, serving host commands between.
                if (rasterizer) {
                    rasterizer->DrainDrawPipe(60, __LINE__, "ProcessGraphics");
                }
                const auto* word = reinterpret_cast<const u32*>(address);
                // Each WaitVoLabel try is bounded by 1000. Between tries, host commands are served
                // and a stop request ends the task.
                while (!video_port->WaitVoLabel([&] { return wait->TestValue(LoadGuest32(word)); },
                                                1000)) {
                    if (gpu_stop.stop_requested()) {
                        co_return;
                    }
                    ProcessCommands();
                }
                break;
            }
            u32 pending = 0;
            // If a queued write the pipe has not consumed already satisfies the test, the wait
            // ends without draining.
            if (wait->IsMemory() && !runtime_optimization_disabled(39) &&
                PendingFenceValue(address, pending) && wait->TestValue(pending)) {
                break;
            }
            // A register wait outside the register file is logged and skipped.
            if (!wait->IsMemory() && wait->Reg() >= Regs::NumRegs) {
                LOG_ERROR("Render", "WaitRegMem on register {:#x} outside the register file",
                          wait->Reg());
                break;
            }
            for (;;) {
                const u32 value = wait->IsMemory()
                                      ? LoadGuest32(reinterpret_cast<const void*>(address))
                                      : regs[wait->Reg()];
                if (wait->TestValue(value)) {
                    break;
                }
                // While the draw pipe still holds unconsumed work, the awaited write may be in it.
                // So the pipe is drained and the value tested again before this task suspends.
                if (rasterizer && rasterizer->HasDrawPipe() &&
                    rasterizer->DrawPipeReadPosition() != rasterizer->DrawPipeWritePosition()) {
                    rasterizer->DrainDrawPipe(60, __LINE__, "ProcessGraphics");
                    continue;
                }
                co_await std::suspend_always{};
            }
            break;
        }
        case PM4ItOpcode::IndirectBuffer: {
            const auto* ib = reinterpret_cast<const PM4CmdIndirectBuffer*>(packet);
            // A jump: this task goes on in the buffer as in the rest of its own stream. The
            // engine counters, the constant engine and the prepared draws carry on.
            const bool jump = IsIndirectJump(dcb, words);
            // Like the constant engine: a jump continues in this task, and only a call is checked
            // against depth.
            if (!jump && !IndirectDepthAllowed(depth + 1, deep_dcb_logged, "graphics queue")) {
                break;
            }
            if (gpu_stop.stop_requested() || !IndirectBudgetAllowed(budget, "graphics queue")) {
                // The command processor is being torn down, or the budget is spent.
                ++progress;
                dcb = {};
                continue;
            }
            ++indirect_buffers_started;
            if (!IndirectBufferInGuestMemory(ib->Address(), ib->Size(), "graphics queue")) {
                if (jump) {
                    ++progress;
                    // An unreadable jump target ends the stream, while an unreadable call is
                    // skipped.
                    dcb = {};
                    continue;
                }
                break;
            }
            if (jump) {
                ++progress;
                dcb = {ib->Address(), ib->Size()};
                if (DcbStatsOn()) {
                    // The jumped-to buffer counts as indirect (depth at least 1), so it never
                    // triggers a report.
                    UpdateDcbStats(dcb, std::max(depth, 1));
                }
                continue;
            }
            // The child gets no constant-engine buffer and no submission, so it starts no CE task,
            // takes no prepared draws and retires nothing.
            Task child = ProcessGraphics({ib->Address(), ib->Size()}, {}, NoSubmission);
            const IndirectLevel saved = g_dcb_level;
            g_dcb_level = {depth + 1, &budget};
            // As in ProcessCeUpdate, the level is set only around the first resume. Later child
            // suspensions suspend this task too.
            child.handle.resume();
            g_dcb_level = saved;
            while (!child.handle.done()) {
                co_await std::suspend_always{};
                child.handle.resume();
            }
            break;
        }
        case PM4ItOpcode::CopyData: {
            const auto* copy = reinterpret_cast<const PM4CmdCopyData*>(packet);
            LOG_WARNING("Render",
                        "unhandled IT_COPY_DATA src_sel = {}, dst_sel = {}, count_sel = {}, "
                        "wr_confirm = {}, engine_sel = {}",
                        copy->SrcSel(), copy->DstSel(), copy->CountSel(), copy->WrConfirm(),
                        copy->EngineSel());
            break;
        }
        case PM4ItOpcode::EventWrite: {
            const auto* ev = reinterpret_cast<const PM4CmdEventWrite*>(packet);
            LOG_DEBUG("Render", "Encountered EventWrite: event_type = {}, event_index = {}",
                      EventTypeName(ev->Type()), EventIndexName(ev->Index()));
            if (ev->Type() == static_cast<u32>(EventType::PixelPipeStatDump) &&
                ev->Index() == static_cast<u32>(EventIndex::ZpassDone) && payload >= 3) {
                // For a zpass-done dump, pixel_counter with bit 63 set is written to each of
                // occlusion_pairs slots 16 bytes apart. The counter then advances, so the next
                // dump reports a larger value.
                auto* out = reinterpret_cast<u8*>(ev->Address());
                const u64 value = pixel_counter | (1ull << 63);
                for (u32 i = 0; i < occlusion_pairs; ++i) {
                    std::memcpy(out + 16 * i, &value, sizeof(value));
                }
                pixel_counter += 0x2FFFFFF;
            }
            break;
        }
        case PM4ItOpcode::EventWriteEop:
            QueueEventWriteEop(packet);
            break;
        case PM4ItOpcode::EventWriteEos:
            QueueEventWriteEos(packet);
            break;
        case PM4ItOpcode::DmaData:
            QueueDmaData(packet);
            break;
        case PM4ItOpcode::Rewind:
            // Suspends until bit 31 of the dword after the header is set, reloading it each time.
            // Without a rasterizer there is no wait.
            while (rasterizer && (LoadGuest32(packet + 1) >> 31) == 0) {
                co_await std::suspend_always{};
            }
            break;
        case PM4ItOpcode::SetContextReg: {
            const u32 offset = packet[1] & 0xFFFF;
            const u32 count = payload - 1; // the header's count field
            auto hint = [&](size_t at, const char* what) -> std::optional<u32> {
                // dcb still starts at this packet, so at = words looks just past it. When the word
                // there equals the marker header, the hint is the dword after it; otherwise the
                // assertion fires.
                if (at + 1 < dcb.size() && dcb[at] == 0xC0001000) {
                    return dcb[at + 1];
                }
                ASSERT_MSG(false, "{}", what);
                return std::nullopt;
            };
            if (offset == 0x010) {
                // A write at 0x010 of exactly 8 values takes db_extent from the hint 22 dwords in.
                // Any other count clears it.
                db_extent = count == 8 ? *hint(22, "NOP hint is missing in DB setup sequence") : 0;
            } else if (offset >= 0x318 && offset < 0x318 + 15 * 8 && (offset - 0x318) % 15 == 0) {
                const u32 i = (offset - 0x318) / 15;
                const bool with_hint = count == 0x0B || count == 0x0D || count == 0x0E;
                cb_extents[i] =
                    with_hint ? *hint(words, "NOP hint is missing in CB setup sequence") : 0;
            } else if (offset >= 0x31F && offset < 0x31F + 15 * 8 && (offset - 0x31F) % 15 == 0 &&
                       count == 4) {
                // A 4-value write at the matching slot offset from 0x31F also takes the hint after
                // this packet.
                cb_extents[(offset - 0x31F) / 15] =
                    *hint(words, "NOP hint is missing in CB setup sequence");
            }
            break;
        }
        case PM4ItOpcode::SetShReg: {
            const u32 offset = packet[1] & 0xFFFF;
            // The upper bound is inclusive. An offset exactly at the end gives first =
            // NumComputeRegs and fit 0, so it is logged and nothing is copied.
            if (offset < ComputeShRegFirst || offset > ComputeShRegFirst + NumComputeRegs) {
                break;
            }
            const u32 count = payload - 1;
            const u32 first = offset - ComputeShRegFirst;
            // Example: 4 values starting 2 registers before the end copy 2 and log an error.
            // Values always go to queue 0's compute registers.
            const u32 fit = std::min(count, NumComputeRegs - std::min(first, NumComputeRegs));
            if (fit < count) {
                LOG_ERROR("Render",
                          "Compute register write of {} values at {:#x} runs past the "
                          "compute registers",
                          count, offset);
            }
            std::copy_n(packet + 2, fit, queues[0].cs_regs.regs.begin() + first);
            break;
        }
        case PM4ItOpcode::IncrementDeCounter:
            ++de_count;
            break;
        case PM4ItOpcode::WaitOnCeCounter:
            // Only a task reading a submission's own stream, with a live CE task, waits. It waits
            // by resuming the CE task in place until ce_count exceeds de_count.
            while (de_count >= ce_count && !indirect && ce_task.handle && !ce_task.handle.done()) {
                const u32 before = ce_count;
                const u64 moved = progress;
                ce_task.handle.resume();
                if (ce_count == before && moved == progress && !ce_task.handle.done()) {
                    // The constant engine made no step, so it waits on this engine's counter,
                    // which cannot move while this engine waits on it: the buffers wait on
                    // each other for ever. Drop this wait rather than hang the queue.
                    LOG_ERROR("Render",
                              "Draw and constant engines wait on each other (DE {} CE {}); "
                              "draw engine wait dropped",
                              de_count, ce_count);
                    break;
                }
            }
            break;
        case PM4ItOpcode::GetLodStats:
            LOG_WARNING("Render.Vulkan", "Unimplemented IT_GET_LOD_STATS");
            break;
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}", op, payload);
        }
        ++progress;
        // The min keeps NextPacket inside the buffer when CondExec made words larger than what
        // remains.
        dcb = NextPacket(dcb, std::min<size_t>(words, dcb.size()));
    }

    if (ce_task.handle && !ce_task.handle.done()) {
        // The CE task gets one last step after the draw stream ends.
        ce_task.handle.resume();
        if (!ce_task.handle.done()) {
            // Only a wait on this engine's counter can hold it, and that counter no longer
            // moves.
            LOG_WARNING("Render", "Constant engine wait left at the end of its DCB; dropped");
        }
    }
    // Destroy releases the CE coroutine whether it finished or not.
    ce_task.Destroy();
    // Only a submission retires on the rasterizer and closes its prepared draws.
    if (submission_id != NoSubmission && rasterizer) {
        rasterizer->RetireSubmission();
    }
    if (use_prepared) {
        prep->EndSubmission();
    }
}

} // namespace AmdGpu
