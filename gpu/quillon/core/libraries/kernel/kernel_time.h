#pragma once

// Kernel time functions used inside the class layer. They are not registered in the
// HLE symbol table: the game reaches the kernel through the runtime layer.

#include "common/types.h"

namespace Libraries::Kernel {

u64 sceKernelGetTscFrequency();
u64 sceKernelReadTsc();
u64 sceKernelGetProcessTime();
u64 sceKernelGetProcessTimeCounter();
u64 sceKernelGetProcessTimeCounterFrequency();
s32 sceKernelIsNeoMode();
/// Null output: 0x80020016; else stores the game's SDK version and returns 0.
s32 sceKernelGetCompiledSdkVersion(u32* version);
/// Sleeps that many microseconds (returns at once for 0); result 0.
s32 sceKernelUsleep(u32 microseconds);
/// The address of the calling guest thread's errno.
int* __Error();

/// The SDK version sceKernelGetCompiledSdkVersion reports.
void SetCompiledSdkVersion(u32 version);

} // namespace Libraries::Kernel
