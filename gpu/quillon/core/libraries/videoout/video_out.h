#pragma once

// The console's video-out library as the game sees it: 30 exports bound by NID, each a short
// check in front of the video-out driver, and the entry point through which the graphics
// driver's submit-and-flip arms the flip interrupt.

#include <span>

#include "common/types.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/buffer.h"

namespace Core::Loader {
class SymbolsResolver;
}
namespace Platform {
class IrqController;
}
namespace AmdGpu {
class Liverpool;
}

namespace Libraries::VideoOut {

/// Makes the driver at the internal size (VT_INTERNAL_WIDTH x VT_INTERNAL_HEIGHT) and binds the
/// exports. `irq` is the interrupt controller the flip interrupt is armed on (the process-wide
/// one when null); `liverpool` the command processor (the one already set when null).
void RegisterLib(Core::Loader::SymbolsResolver* sym, Platform::IrqController* irq = nullptr,
                 AmdGpu::Liverpool* liverpool = nullptr);

struct ExportEntry {
    const char* nid;
    const char* name;
    const void* address;
};
/// The 30 exports in registration order.
std::span<const ExportEntry> Exports();

s32 sceVideoOutOpen(s32 user_id, s32 bus_type, s32 index, const void* param);
s32 sceVideoOutClose(s32 handle);
void sceVideoOutSetBufferAttribute(BufferAttribute* attribute, u32 pixel_format, u32 tiling_mode,
                                   u32 aspect_ratio, u32 width, u32 height, u32 pitch_in_pixel);
s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, const void* const* addresses,
                               s32 buffer_num, const BufferAttribute* attribute);
s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index);
s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                           const BufferAttribute* attribute);
s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, s32 flip_mode, s64 flip_arg);
s32 sceVideoOutIsFlipPending(s32 handle);
s32 sceVideoOutSetFlipRate(s32 handle, s32 rate);
s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status);
s32 sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status);
s32 sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status);
s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_addr);
s32 sceVideoOutWaitVblank(s32 handle);
s32 sceVideoOutAddFlipEvent(Kernel::SceKernelEqueue eq, s32 handle, void* udata);
s32 sceVideoOutAddVblankEvent(Kernel::SceKernelEqueue eq, s32 handle, void* udata);
s32 sceVideoOutDeleteFlipEvent(Kernel::SceKernelEqueue eq, s32 handle);
s32 sceVideoOutDeleteVblankEvent(Kernel::SceKernelEqueue eq, s32 handle);
s32 sceVideoOutGetEventId(const Kernel::OrbisKernelEvent* ev);
s32 sceVideoOutGetEventData(const Kernel::OrbisKernelEvent* ev, s64* data);
s32 sceVideoOutGetEventCount(const Kernel::OrbisKernelEvent* ev);
s32 sceVideoOutGetDeviceCapabilityInfo(s32 handle, SceVideoOutDeviceCapabilityInfo* info);
s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode, const void* options,
                                    u32 unk1, u32 unk2);
void sceVideoOutModeSetAny_(Mode* mode, u32 size);
s32 sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, f32 gamma);
s32 sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings);
s32 sceVideoOutSetWindowModeMargins(s32 handle, s32 top, s32 bottom);

/// Host entry point of submit-and-flip: arms a one-shot handler of the flip interrupt.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buf_id, u32 mode, s64 flip_arg, void** unk);

} // namespace Libraries::VideoOut
