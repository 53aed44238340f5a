#pragma once

// The console kernel's counting semaphores: each with its own lock and a queue
// of waiting threads served in arrival order as far as the count allows, found
// by id through a table without a global lock.

#include <cstddef>

#include "common/types.h"

namespace runtime::sema {

u32 sem_create(u32* id_out, const char* name, u32 attr, s32 initial, s32 max, const void* options);
u32 sem_wait(u32 id, s32 need, u32* timeout_us);
u32 sem_signal(u32 id, s32 n);
u32 sem_poll(u32 id, s32 need);
u32 sem_cancel(u32 id, s32 set_count, s32* waiters_out);
u32 sem_delete(u32 id);

/// Test support: the next id handed out (ids are never reused within a run).
void set_next_id_for_test(u32 next);

/// The number of threads queued on the semaphore, 0 for an unknown id.
std::size_t waiters_of(u32 id);

} // namespace runtime::sema

/// The entry point for a canonical import name, or null.
void* runtime_sema_resolve(const char* canonical_name);
/// Prints the counter line at exit.
void runtime_sema_report();
/// The number of threads queued on the semaphore, 0 for an unknown id.
std::size_t runtime_sema_waiters(u32 id);
