#pragma once

// The console kernel's read-write locks: host read-write locks plus an owner
// registry that gives the console's answers (recursive reads, immediate
// refusal of incompatible re-acquisition, unlock by a non-holder refused).

#include "common/types.h"

namespace runtime::rwlock {

using Word = u64;

/// Handle word of a destroyed lock.
inline constexpr Word kDestroyed = 1;

u32 rw_init(Word* handle, const Word* attr);
u32 rw_destroy(Word* handle);
u32 rw_read(Word* handle);
u32 rw_write(Word* handle);
u32 rw_tryread(Word* handle);
u32 rw_trywrite(Word* handle);
u32 rw_unlock(Word* handle);
/// Timed forms: a relative time-out in microseconds, measured on the monotonic
/// clock, like the kernel's other timed calls.
u32 rw_timedread(Word* handle, u32 usec);
u32 rw_timedwrite(Word* handle, u32 usec);

} // namespace runtime::rwlock

void* runtime_rwlock_resolve(const char* canonical_name);
void runtime_rwlock_report();
