// Submission and flips, compute queues, events, workloads, queries and the library's start-up.

#include "core/libraries/gnmdriver/gnmdriver.h"

#include <cstdlib>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "core/libraries/gnmdriver/gnmdriver_init.h"
#include "core/libraries/gnmdriver/gnmdriver_videoout.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/loader/symbols_resolver.h"
#include "runtime/memory.h"
#include "video_core/amdgpu/asc_queue.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

std::mutex m_submit_lock;
std::atomic<bool> submission_lock{false};
std::mutex m_wait_idle;
std::condition_variable cv_lock;
u32 sdk_version = 0;
std::unique_ptr<AmdGpu::Liverpool> liverpool;
std::atomic<u64> flips_submitted{0};
std::array<u32, 56> asc_next_offs_dw{};

namespace {

constexpr const char* kLog = "Lib.GnmDriver";

constexpr s32 ORBIS_OK = 0;
constexpr s32 ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT = static_cast<s32>(0x80D11000);
constexpr s32 ORBIS_GNM_ERROR_FLIP_QUEUE_FULL = static_cast<s32>(0x80D11081);
constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_PIPE_ID = static_cast<s32>(0x80D17000);
constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID = static_cast<s32>(0x80D17001);
constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_SIZE = static_cast<s32>(0x80D17002);
constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_BASE_ADDR = static_cast<s32>(0x80D17003);
constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_READ_PTR_ADDR = static_cast<s32>(0x80D17004);
constexpr s32 ORBIS_KERNEL_ERROR_EBADF = static_cast<s32>(0x80020009);
constexpr s32 ORBIS_KERNEL_ERROR_EEXIST = static_cast<s32>(0x80020011);
constexpr s32 ORBIS_KERNEL_ERROR_EINVAL = static_cast<s32>(0x80020016);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL = static_cast<s32>(0x80290012);

constexpr u32 kMaxCmdBufferBytes = 0x3FFFFD; // sizes must stay below
constexpr u32 kPrepareFlipDwords = 64;

Platform::IrqController* irq = nullptr;

/// Frame-ahead limit from VT_MAX_FRAMES_AHEAD, read by the first submit-and-flip.
std::mutex max_ahead_mutex;
bool max_ahead_read = false;
u64 max_ahead = 0;

bool send_init_packet = false;
u64 tessellation_factors_ring_addr = 0;

Platform::IrqController& Irq() {
    return irq != nullptr ? *irq : Platform::IrqController::Instance();
}

u64 MaxFramesAhead() {
    std::scoped_lock lk{max_ahead_mutex};
    if (!max_ahead_read) {
        const char* value = std::getenv("VT_MAX_FRAMES_AHEAD");
        max_ahead = value != nullptr ? std::strtoull(value, nullptr, 10) : 0;
        max_ahead_read = true;
    }
    return max_ahead;
}

/// Blocks while the submission lock is held; the caller holds m_submit_lock.
void WaitSubmissionLock() {
    std::unique_lock lk{m_wait_idle};
    cv_lock.wait(lk, [] { return !submission_lock.load(); });
}

/// Checks the sizes of the buffers; false (after its log line) on a bad one.
bool CheckSizes(u32 count, const u32* dcb_sizes_in_bytes, const u32* ccb_sizes_in_bytes) {
    for (u32 i = 0; i < count; ++i) {
        if (dcb_sizes_in_bytes[i] == 0) {
            LOG_ERROR(kLog, "Submitting a null DCB {}", i);
            return false;
        }
        if (dcb_sizes_in_bytes[i] >= kMaxCmdBufferBytes) {
            LOG_ERROR(kLog, "dcbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      dcb_sizes_in_bytes[i]);
            return false;
        }
        if (ccb_sizes_in_bytes != nullptr && ccb_sizes_in_bytes[i] >= kMaxCmdBufferBytes) {
            LOG_ERROR(kLog, "ccbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      ccb_sizes_in_bytes[i]);
            return false;
        }
    }
    return true;
}

bool AnyNonZero(u32 count, const u32* sizes) {
    for (u32 i = 0; i < count; ++i) {
        if (sizes[i] != 0) {
            return true;
        }
    }
    return false;
}

/// Checks that every buffer of one kind ("dcb" or "ccb") with a size has an address; false
/// (after its log line) on one without, which would be read through a null pointer.
bool CheckAddrs(const char* kind, u32 count, u32* const gpu_addrs[], const u32* sizes_in_bytes) {
    if (gpu_addrs == nullptr || sizes_in_bytes == nullptr) {
        return true;
    }
    for (u32 i = 0; i < count; ++i) {
        if (gpu_addrs[i] == nullptr && sizes_in_bytes[i] != 0) {
            LOG_ERROR(kLog, "{}GpuAddrs[{}] is NULL with {}SizesInBytes[{}] ({})", kind, i, kind, i,
                      sizes_in_bytes[i]);
            return false;
        }
    }
    return true;
}

/// Whether a buffer the game submits lies in its memory; one that does not is not read: its
/// error line, and the buffer is skipped.
bool InGuestMemory(const char* kind, u32 i, std::span<const u32> buffer) {
    const u64 at = reinterpret_cast<u64>(buffer.data());
    if (runtime_memory_is_guest(at, buffer.size_bytes()) != 0) {
        return true;
    }
    LOG_ERROR(kLog, "{}GpuAddrs[{}] ({:#x}, {} bytes) lies outside the game's memory; skipped",
              kind, i, at, buffer.size_bytes());
    return false;
}

/// Queues the default state when due and every buffer pair; m_submit_lock is held.
void PerformSubmit(u32 count, u32* const dcb_gpu_addrs[], const u32* dcb_sizes_in_bytes,
                   u32* const ccb_gpu_addrs[], const u32* ccb_sizes_in_bytes) {
    if (!send_init_packet) {
        const bool neo = sdk_version > 0x1FFFFFF && Kernel::sceKernelIsNeoMode() != 0;
        liverpool->SubmitGfx(DefaultStateFor(sdk_version, neo), {});
        send_init_packet = true;
    }
    for (u32 i = 0; i < count; ++i) {
        const std::span<const u32> dcb{dcb_gpu_addrs[i], dcb_sizes_in_bytes[i] >> 2};
        if (!InGuestMemory("dcb", i, dcb)) {
            continue; // its constant buffer runs only beside it
        }
        std::span<const u32> ccb;
        if (ccb_gpu_addrs != nullptr && ccb_sizes_in_bytes != nullptr) {
            ccb = {ccb_gpu_addrs[i], ccb_sizes_in_bytes[i] >> 2};
            if (!InGuestMemory("ccb", i, ccb)) {
                ccb = {};
            }
        }
        liverpool->SubmitGfx(dcb, ccb);
    }
}

/// Requests the flip and rewrites the prepare-flip packet at the end of the last buffer
/// (`flip` points at it). A failed flip request returns its result; nothing is written then.
s32 PatchFlipRequest(u32* flip, u32 vo_handle, u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    ASSERT_MSG(flip[0] == 0xC03E1000, "Can't find `prepareFlip` packet");
    u32 saved[7];
    std::copy(flip, flip + 7, saved);
    const u32 marker = saved[1];
    ASSERT_MSG(marker != 0x68750778 || (saved[2] & 3) == 0, "Invalid flip packet");
    ASSERT_MSG(buf_idx != 0xFFFFFFFF, "Invalid VO buffer index");

    const s32 result = VideoOut::sceVideoOutSubmitEopFlip(static_cast<s32>(vo_handle), buf_idx,
                                                          flip_mode, flip_arg, nullptr);
    if (result != ORBIS_OK) {
        if (result == ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL) {
            LOG_ERROR(kLog, "Flip queue is full");
            return ORBIS_GNM_ERROR_FLIP_QUEUE_FULL;
        }
        LOG_ERROR(kLog, "Flip request failed");
        return result;
    }
    u64 label_addr = 0;
    ASSERT_MSG(
        VideoOut::sceVideoOutGetBufferLabelAddress(static_cast<s32>(vo_handle), &label_addr) == 16,
        "sceVideoOutGetBufferLabelAddress call failed");

    // The label lock: the GPU writes 1 to the flipped buffer's label before the flip.
    const u64 label = (label_addr + buf_idx * 8ull) & ~3ull;
    flip[0] = 0xC0033700;
    flip[1] = 0x00000500;
    flip[2] = static_cast<u32>(label);
    flip[3] = static_cast<u32>(label >> 32);
    flip[4] = 1;
    switch (marker) {
    case 0x68750777:
        flip[5] = 0xC0391000;
        flip[6] = 0x68750776;
        break;
    case 0x68750778:
        flip[5] = 0xC0341000;
        flip[6] = 0x68750776;
        flip[59] = 0xC0033700;
        flip[60] = 0x00000500;
        flip[61] = saved[2] & ~3u;
        flip[62] = saved[3];
        flip[63] = saved[4];
        break;
    case 0x68750780:
    case 0x68750781: {
        flip[5] = 0xC0331000;
        flip[6] = 0x68750776;
        const bool write_label = marker == 0x68750781;
        flip[58] = 0xC0044700;
        flip[59] = 0x500 + (saved[5] & 0x3F) + ((saved[6] & 0x3F) << 12);
        flip[60] = write_label ? (saved[2] & ~3u) : 0;
        flip[61] = write_label ? ((saved[3] & 0xFFFF) | 0x22000000) : 0x01000000;
        flip[62] = write_label ? saved[4] : 0;
        flip[63] = 0;
        break;
    }
    default:
        break;
    }
    return ORBIS_OK;
}

/// Runs on every graphics-driver event's interrupt; triggers the game's event for the
/// end-of-pipe and compute-release interrupts.
void EqueueHook(Platform::InterruptId id, u64 event_id, Kernel::EqueueInternal* eq) {
    ASSERT_MSG(static_cast<u32>(event_id) == static_cast<u32>(id), "An unexpected IRQ occured");
    const u32 n = static_cast<u32>(id);
    if (n < 7 || id == Platform::InterruptId::GfxEop) {
        eq->TriggerEvent(event_id, Kernel::OrbisKernelEvent::GraphicsCore, event_id);
    }
}

} // namespace

void ResetSubmissionLock(Platform::InterruptId) {
    std::unique_lock lk{m_wait_idle};
    submission_lock = false;
    cv_lock.notify_all();
}

// ---- Submission and flips ----

s32 sceGnmSubmitCommandBuffers(u32 count, u32* const dcb_gpu_addrs[], const u32* dcb_sizes_in_bytes,
                               u32* const ccb_gpu_addrs[], const u32* ccb_sizes_in_bytes) {
    return sceGnmSubmitCommandBuffersForWorkload(0, count, dcb_gpu_addrs, dcb_sizes_in_bytes,
                                                 ccb_gpu_addrs, ccb_sizes_in_bytes);
}

s32 sceGnmSubmitCommandBuffersForWorkload(u32 workload, u32 count, u32* const dcb_gpu_addrs[],
                                          const u32* dcb_sizes_in_bytes, u32* const ccb_gpu_addrs[],
                                          const u32* ccb_sizes_in_bytes) {
    LOG_DEBUG(kLog, "called");
    if (dcb_gpu_addrs == nullptr || dcb_sizes_in_bytes == nullptr) {
        LOG_ERROR(kLog, "dcbGpuAddrs and dcbSizesInBytes must not be NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (!CheckSizes(count, dcb_sizes_in_bytes, ccb_sizes_in_bytes) ||
        !CheckAddrs("dcb", count, dcb_gpu_addrs, dcb_sizes_in_bytes) ||
        !CheckAddrs("ccb", count, ccb_gpu_addrs, ccb_sizes_in_bytes)) {
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    // Constant buffers with sizes but no addresses would be read through a null pointer.
    if (ccb_sizes_in_bytes != nullptr && ccb_gpu_addrs == nullptr &&
        AnyNonZero(count, ccb_sizes_in_bytes)) {
        LOG_ERROR(kLog, "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    std::scoped_lock lk{m_submit_lock};
    WaitSubmissionLock();
    PerformSubmit(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes);
    return ORBIS_OK;
}

s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* const dcb_gpu_addrs[],
                                      const u32* dcb_sizes_in_bytes, u32* const ccb_gpu_addrs[],
                                      const u32* ccb_sizes_in_bytes, u32 vo_handle, u32 buf_idx,
                                      u32 flip_mode, s64 flip_arg) {
    return sceGnmSubmitAndFlipCommandBuffersForWorkload(0, count, dcb_gpu_addrs, dcb_sizes_in_bytes,
                                                        ccb_gpu_addrs, ccb_sizes_in_bytes,
                                                        vo_handle, buf_idx, flip_mode, flip_arg);
}

s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u32 workload, u32 count,
                                                 u32* const dcb_gpu_addrs[],
                                                 const u32* dcb_sizes_in_bytes,
                                                 u32* const ccb_gpu_addrs[],
                                                 const u32* ccb_sizes_in_bytes, u32 vo_handle,
                                                 u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    LOG_DEBUG(kLog, "called [buf = {}]", buf_idx);
    if (dcb_gpu_addrs == nullptr) {
        LOG_ERROR(kLog, "dcbGpuAddrs must not be NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (dcb_sizes_in_bytes == nullptr) {
        LOG_ERROR(kLog, "dcbSizesInBytes must not be NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (ccb_sizes_in_bytes != nullptr && ccb_gpu_addrs == nullptr) {
        LOG_ERROR(kLog, "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (!CheckSizes(count, dcb_sizes_in_bytes, ccb_sizes_in_bytes) ||
        !CheckAddrs("dcb", count, dcb_gpu_addrs, dcb_sizes_in_bytes) ||
        !CheckAddrs("ccb", count, ccb_gpu_addrs, ccb_sizes_in_bytes)) {
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    // The flip rides on the last buffer, which must hold the 64-dword prepare-flip packet.
    if (count == 0) {
        LOG_ERROR(kLog, "Submitting a flip without command buffers");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    const u32 last_dwords = dcb_sizes_in_bytes[count - 1] >> 2;
    if (last_dwords < kPrepareFlipDwords) {
        LOG_ERROR(kLog, "dcbSizesInBytes[{}] ({}) cannot hold the prepareFlip packet", count - 1,
                  dcb_sizes_in_bytes[count - 1]);
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (!InGuestMemory("dcb", count - 1, {dcb_gpu_addrs[count - 1], last_dwords})) {
        // The flip request is written into that buffer.
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    u32* const flip = dcb_gpu_addrs[count - 1] + (last_dwords - kPrepareFlipDwords);
    const u64 ahead = MaxFramesAhead();

    u64 submitted = 0;
    {
        std::scoped_lock lk{m_submit_lock};
        WaitSubmissionLock();
        const s32 result = PatchFlipRequest(flip, vo_handle, buf_idx, flip_mode, flip_arg);
        if (result != ORBIS_OK) {
            return result;
        }
        PerformSubmit(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes);
        submitted = flips_submitted.fetch_add(1) + 1;
    }
    if (ahead != 0 && submitted > ahead) {
        VideoOut::WaitEopFlipsReached(submitted - ahead, 2000);
    }
    return ORBIS_OK;
}

s32 sceGnmSubmitDone() {
    LOG_DEBUG(kLog, "called");
    std::scoped_lock lk{m_submit_lock};
    WaitSubmissionLock();
    if (!liverpool->IsGpuIdle()) {
        submission_lock = true;
    }
    liverpool->SubmitDone();
    send_init_packet = false;
    return ORBIS_OK;
}

// ---- Events ----

s32 sceGnmAddEqEvent(Kernel::SceKernelEqueue eq, u64 id, void* udata) {
    LOG_TRACE(kLog, "called");
    const auto queue = Kernel::GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    if (id > Platform::MaxInterruptId) {
        LOG_ERROR(kLog, "Invalid event id {}", id);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    const auto irq_id = static_cast<Platform::InterruptId>(id);
    // The hook keeps the queue alive while it is registered.
    const bool added = Irq().TryRegister(
        irq_id, [id, queue](Platform::InterruptId irq_id) { EqueueHook(irq_id, id, queue.get()); },
        queue.get());
    if (!added) {
        LOG_ERROR(kLog, "Event {} is already registered on this queue", id);
        return ORBIS_KERNEL_ERROR_EEXIST;
    }
    Kernel::EqueueEvent event{};
    event.event.ident = id;
    event.event.filter = Kernel::OrbisKernelEvent::GraphicsCore;
    event.event.flags = Kernel::OrbisKernelEvent::Add;
    event.event.fflags = 0;
    event.event.data = id;
    event.event.udata = reinterpret_cast<u64>(udata);
    queue->AddEvent(std::move(event));
    return ORBIS_OK;
}

s32 sceGnmDeleteEqEvent(Kernel::SceKernelEqueue eq, u64 id) {
    LOG_TRACE(kLog, "called");
    const auto queue = Kernel::GetEqueue(eq);
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    if (id > Platform::MaxInterruptId) {
        LOG_ERROR(kLog, "Invalid event id {}", id);
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    queue->RemoveEvent(id, Kernel::OrbisKernelEvent::GraphicsCore);
    Irq().Unregister(static_cast<Platform::InterruptId>(id), queue.get());
    return ORBIS_OK;
}

u64 sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* ev) {
    LOG_TRACE(kLog, "called");
    return Kernel::sceKernelGetEventData(ev);
}

// ---- Compute queues ----

s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, VAddr ring_base_addr, u32 ring_size_dw,
                          u32* read_ptr_addr) {
    LOG_TRACE(kLog, "called");
    if (pipe_id > 6) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_PIPE_ID;
    }
    if (queue_id > 7) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID;
    }
    if ((ring_base_addr & 0xFF) != 0) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_BASE_ADDR;
    }
    if (ring_base_addr == 0) {
        LOG_ERROR(kLog, "The ring base address must not be NULL");
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_BASE_ADDR;
    }
    if (ring_size_dw == 0 || (ring_size_dw & (ring_size_dw - 1)) != 0) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_SIZE;
    }
    if ((reinterpret_cast<uintptr_t>(read_ptr_addr) & 3) != 0) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_READ_PTR_ADDR;
    }
    if (read_ptr_addr == nullptr) {
        LOG_ERROR(kLog, "The read pointer address must not be NULL");
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_READ_PTR_ADDR;
    }
    const auto slot =
        liverpool->AscQueues().Insert(ring_base_addr, read_ptr_addr, ring_size_dw, pipe_id);
    if (!slot) {
        LOG_ERROR(kLog, "No free compute queue for ASC pipe {} queue {}", pipe_id, queue_id);
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID;
    }
    const u32 vqid = *slot + 1;
    {
        // A new mapping starts at the ring's beginning, like its read pointer.
        std::scoped_lock lk{m_submit_lock};
        asc_next_offs_dw[vqid - 1] = 0;
    }
    LOG_INFO(kLog, "ASC pipe {} queue {} mapped to vqueue {}", pipe_id, queue_id, vqid);
    *read_ptr_addr = 0;
    return static_cast<s32>(vqid);
}

s32 sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, VAddr ring_base_addr,
                                      u32 ring_size_dw, u32* read_ptr_addr, u32 priority) {
    LOG_TRACE(kLog, "called");
    return sceGnmMapComputeQueue(pipe_id, queue_id, ring_base_addr, ring_size_dw, read_ptr_addr);
}

s32 sceGnmUnmapComputeQueue(u32 vqid) {
    if (vqid == 0 || !liverpool->AscQueues().Free(vqid - 1)) {
        LOG_ERROR(kLog, "Unmapping vqueue {} that is not mapped", vqid);
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    return ORBIS_OK;
}

void sceGnmDingDong(u32 vqid, u32 next_offs_dw) {
    LOG_DEBUG(kLog, "vqid {}, offset_dw {}", vqid, next_offs_dw);
    if (vqid == 0) {
        return;
    }
    std::scoped_lock lk{m_submit_lock};
    WaitSubmissionLock();
    const AmdGpu::AscQueueInfo* const info =
        vqid <= asc_next_offs_dw.size() ? liverpool->AscQueues().Get(vqid - 1) : nullptr;
    if (info == nullptr) {
        LOG_ERROR(kLog, "Doorbell of vqueue {}, which is not mapped", vqid);
        return;
    }
    const u32 ring_dwords = info->ring_dwords;
    u32& offs = asc_next_offs_dw[vqid - 1];
    if (next_offs_dw > ring_dwords || offs > ring_dwords) {
        LOG_ERROR(kLog, "Doorbell of vqueue {} at offset {} past its ring of {} dwords", vqid,
                  next_offs_dw, ring_dwords);
        return;
    }
    const auto* const base = reinterpret_cast<const u32*>(info->ring_address);
    if (next_offs_dw == offs) {
        return;
    }
    // A stretch outside the game's memory is not read: its error line, and it is skipped.
    auto submit = [&](std::span<const u32> stretch) {
        const u64 at = reinterpret_cast<u64>(stretch.data());
        if (runtime_memory_is_guest(at, stretch.size_bytes()) == 0) {
            LOG_ERROR(kLog,
                      "Ring of vqueue {} at {:#x} ({} dwords from offset {}) lies outside the "
                      "game's memory; skipped",
                      vqid, info->ring_address, stretch.size(), stretch.data() - base);
            return;
        }
        liverpool->SubmitAsc(vqid, stretch);
    };
    if (next_offs_dw < offs && next_offs_dw != 0) {
        submit({base + offs, ring_dwords - offs});
        submit({base, next_offs_dw});
    } else {
        const u32 end = next_offs_dw == 0 ? ring_dwords : next_offs_dw;
        submit({base + offs, end - offs});
    }
    offs = next_offs_dw;
}

void sceGnmDingDongForWorkload(u32 vqid, u32 next_offs_dw, u64 workload) {
    LOG_DEBUG(kLog, "called, redirecting to sceGnmDingDong");
    sceGnmDingDong(vqid, next_offs_dw);
}

// ---- Workloads ----

s32 sceGnmCreateWorkloadStream(u64 arg, u32* stream_id) {
    if (arg == 0 || stream_id == nullptr) {
        return 3;
    }
    *stream_id = 1;
    return ORBIS_OK;
}

s32 sceGnmBeginWorkload(u32 stream_id, u64* workload) {
    if (workload == nullptr) {
        return 3;
    }
    const bool valid = stream_id < 16;
    *workload = valid ? 1 : 0;
    return valid ? ORBIS_OK : 1;
}

s32 sceGnmEndWorkload(u64 workload) {
    return (workload == 0 || (workload >> 60) != 0) ? 2 : ORBIS_OK;
}

// ---- Queries ----

s32 sceGnmAreSubmitsAllowed() {
    LOG_TRACE(kLog, "called");
    return submission_lock.load() ? 0 : 1;
}

u64 sceGnmGetGpuCoreClockFrequency() {
    LOG_TRACE(kLog, "called");
    return Kernel::sceKernelIsNeoMode() != 0 ? 911000000ull : 800000000ull;
}

u64 sceGnmGetTheTessellationFactorRingBufferBaseAddress() {
    LOG_TRACE(kLog, "called");
    tessellation_factors_ring_addr = 0x7F0000000ull;
    return tessellation_factors_ring_addr;
}

s32 sceGnmLogicalCuMaskToPhysicalCuMask(u64 arg, s32 logical_cu_mask) {
    LOG_INFO(kLog, "called, logical_cu_mask: {}", logical_cu_mask);
    return logical_cu_mask;
}

// ---- Compatibility library ----

u32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    return sdk_version >= 0x4000000 ? sceGnmDrawInitToDefaultContextState400(cmdbuf, size)
                                    : sceGnmDrawInitToDefaultContextState(cmdbuf, size);
}

u32 sceGnmDrawInitToDefaultContextStateInternalSize() {
    LOG_TRACE(kLog, "called");
    return sdk_version >= 0x4000000 ? 0x100 : 0x20;
}

// ---- Registration ----

void RegisterLib(Core::Loader::SymbolsResolver* sym, const RegisterOptions& options) {
    LOG_INFO(kLog, "Initializing presenter");
    irq = options.irq;
    {
        // A new command processor replaces any earlier one, which is destroyed afterwards.
        std::unique_ptr<AmdGpu::Liverpool> old = std::move(liverpool);
        liverpool = std::make_unique<AmdGpu::Liverpool>(Irq());
    }
    if (options.create_presenter) {
        options.create_presenter(*liverpool);
    }
    if (Kernel::sceKernelGetCompiledSdkVersion(&sdk_version) != ORBIS_OK) {
        sdk_version = 0;
    }
    if (EmulatorSettingsImpl::IsCopyGpuBuffers()) {
        liverpool->ReserveCopyBufferSpace();
    }
    // Library state at start: no lock held, the default state due, no flips submitted.
    submission_lock = false;
    send_init_packet = false;
    flips_submitted = 0;
    asc_next_offs_dw.fill(0);
    {
        std::scoped_lock lk{max_ahead_mutex};
        max_ahead_read = false;
    }
    // Registering again (a new command processor) replaces the earlier hook.
    Irq().Unregister(Platform::InterruptId::GpuIdle, nullptr);
    Irq().Register(Platform::InterruptId::GpuIdle, ResetSubmissionLock, nullptr);
    for (const ExportEntry& e : Exports()) {
        sym->AddSymbol(e.nid, e.library, "libSceGnmDriver", 0, e.address);
    }
}

} // namespace Libraries::GnmDriver
