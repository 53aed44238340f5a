#pragma once

// The console's graphics driver: packet builders that write PM4 packets into the game's
// command buffers, submission of those buffers with their flips to the command processor,
// compute queues, GPU interrupts on the game's event queues, and the driver's fixed answers.

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "common/types.h"
#include "core/libraries/kernel/equeue.h"

namespace Core::Loader {
class SymbolsResolver;
}
namespace Platform {
class IrqController;
enum class InterruptId : u32;
} // namespace Platform
namespace AmdGpu {
class Liverpool;
}

namespace Libraries::GnmDriver {

// ---- Process-wide state ----

/// Serialises submissions, submit-done and the compute doorbells.
extern std::mutex m_submit_lock;
/// Set by submit-done while the GPU is busy; cleared by the GPU-idle interrupt.
extern std::atomic<bool> submission_lock;
extern std::mutex m_wait_idle;
extern std::condition_variable cv_lock;
/// The SDK version the game was built with (0 when unknown).
extern u32 sdk_version;
/// The one command processor.
extern std::unique_ptr<AmdGpu::Liverpool> liverpool;
/// Submit-and-flip calls that reached the command processor.
extern std::atomic<u64> flips_submitted;

/// The interrupt-9 handler: releases the submission lock.
void ResetSubmissionLock(Platform::InterruptId irq);

/// Start-up of the library: creates the command processor, then the presenter, and binds
/// the exports.
struct RegisterOptions {
    /// Interrupt controller for the command processor, the GPU-idle hook and the event
    /// exports (the process-wide one when null).
    Platform::IrqController* irq = nullptr;
    /// Makes the presenter for the command processor (none while unset).
    std::function<void(AmdGpu::Liverpool&)> create_presenter;
};
void RegisterLib(Core::Loader::SymbolsResolver* sym, const RegisterOptions& options = {});

/// One export as it is registered.
struct ExportEntry {
    const char* name;
    const char* nid;
    const char* library;
    const void* address;
};
/// The 254 exports in registration order.
std::span<const ExportEntry> Exports();

// ---- Submission and flips ----

s32 sceGnmSubmitCommandBuffers(u32 count, u32* const dcb_gpu_addrs[], const u32* dcb_sizes_in_bytes,
                               u32* const ccb_gpu_addrs[], const u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitCommandBuffersForWorkload(u32 workload, u32 count, u32* const dcb_gpu_addrs[],
                                          const u32* dcb_sizes_in_bytes, u32* const ccb_gpu_addrs[],
                                          const u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* const dcb_gpu_addrs[],
                                      const u32* dcb_sizes_in_bytes, u32* const ccb_gpu_addrs[],
                                      const u32* ccb_sizes_in_bytes, u32 vo_handle, u32 buf_idx,
                                      u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u32 workload, u32 count,
                                                 u32* const dcb_gpu_addrs[],
                                                 const u32* dcb_sizes_in_bytes,
                                                 u32* const ccb_gpu_addrs[],
                                                 const u32* ccb_sizes_in_bytes, u32 vo_handle,
                                                 u32 buf_idx, u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitDone();

// ---- Shader register packets ----

s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs);
s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier);
s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier);
s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier);
s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 modifier);
s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 modifier);
s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs, u32 modifier);
s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config);
s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config);
s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs, u32 modifier);

/// The embedded shaders' machine code (256-byte aligned): vertex shader 0, pixel shaders 0
/// and 1.
std::span<const u32> EmbeddedShaderCode(bool pixel, u32 id);

// ---- Draw and dispatch packets ----

s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 flags, u32 type);
s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags);
s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 flags);
s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                       u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u32 shader_stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                 u32 shader_stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                                 u32 flags);
s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                      u64 count_addr, u32 shader_stage, u32 vertex_sgpr_offset,
                                      u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z,
                         u32 flags);
s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags);
s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args, u32 flags);

// ---- Default state ----

u32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextStateInternalSize();

// ---- Markers, waits and VGT control ----

s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker);
s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* marker);
s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* marker, u32 color);
s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size);
s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size);
s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 buf_idx);
s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 address, u32 mask, u32 cmp_func, u32 ref);
s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_sz_minus_one,
                        u32 partial_vs_wave_mode, u32 wd_switch_only_on_eop_mode);
s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size);

// ---- Events, compute queues, workloads and queries ----

s32 sceGnmAddEqEvent(Kernel::SceKernelEqueue eq, u64 id, void* udata);
s32 sceGnmDeleteEqEvent(Kernel::SceKernelEqueue eq, u64 id);
u64 sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* ev);
s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, VAddr ring_base_addr, u32 ring_size_dw,
                          u32* read_ptr_addr);
s32 sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, VAddr ring_base_addr,
                                      u32 ring_size_dw, u32* read_ptr_addr, u32 priority);
s32 sceGnmUnmapComputeQueue(u32 vqid);
void sceGnmDingDong(u32 vqid, u32 next_offs_dw);
void sceGnmDingDongForWorkload(u32 vqid, u32 next_offs_dw, u64 workload);
s32 sceGnmCreateWorkloadStream(u64 arg, u32* stream_id);
s32 sceGnmBeginWorkload(u32 stream_id, u64* workload);
s32 sceGnmEndWorkload(u64 workload);
s32 sceGnmAreSubmitsAllowed();
u64 sceGnmGetGpuCoreClockFrequency();
u64 sceGnmGetTheTessellationFactorRingBufferBaseAddress();
s32 sceGnmLogicalCuMaskToPhysicalCuMask(u64 arg, s32 logical_cu_mask);

/// The ring offset, per compute queue (vqid - 1), up to which packets were handed on.
extern std::array<u32, 56> asc_next_offs_dw;

} // namespace Libraries::GnmDriver
