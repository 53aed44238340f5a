#pragma once

// The console kernel's event flags: 64-bit bit sets on which threads wait for
// all or any bits of a pattern, optionally clearing bits when satisfied.

#include <cstddef>

#include "common/types.h"

namespace runtime::eventflag {

/// Handle given to the game: the address of the flag's record.
using Handle = u64;

u32 evf_create(Handle* handle_out, const char* name, u32 attr, u64 init_bits, const void* options);
u32 evf_delete(Handle handle);
u32 evf_set(Handle handle, u64 bits);
u32 evf_clear(Handle handle, u64 mask);
u32 evf_wait(Handle handle, u64 pattern, u32 mode, u64* bits_out, u32* timeout_us);
u32 evf_poll(Handle handle, u64 pattern, u32 mode, u64* bits_out);
u32 evf_cancel(Handle handle, u64 set_bits, s32* waiters_out);

/// Test support: the number of threads queued on the flag, 0 for an unknown handle.
std::size_t waiters_for_test(Handle handle);

// Attribute bits.
inline constexpr u32 kAttrSingle = 0x10;
inline constexpr u32 kAttrMulti = 0x20;
// Wait mode bits.
inline constexpr u32 kWaitAnd = 0x01;
inline constexpr u32 kWaitOr = 0x02;
inline constexpr u32 kWaitClearAll = 0x10;
inline constexpr u32 kWaitClearPattern = 0x20;

} // namespace runtime::eventflag

void* runtime_eventflag_resolve(const char* canonical_name);
void runtime_eventflag_report();
