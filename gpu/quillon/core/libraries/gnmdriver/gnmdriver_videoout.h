#pragma once

// The video-out library's entry points that the graphics driver calls for flips and display
// buffer labels. They belong to the video-out library, which defines them.

#include "common/types.h"

namespace Libraries::VideoOut {

/// Arms the flip of a display buffer at the GPU's next flip interrupt: 0, or 0x8029000B when
/// the handle names no open port (0x80290012 when the flip queue is full).
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buf_id, u32 mode, s64 flip_arg, void** unk);
/// Stores the address of the port's array of 64-bit display-buffer labels; answers 16.
s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_addr);
/// Waits until that many end-of-pipe flips reached the GPU, or for the time-out.
void WaitEopFlipsReached(u64 target, u32 timeout_ms);

} // namespace Libraries::VideoOut
