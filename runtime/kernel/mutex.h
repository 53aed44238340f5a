#pragma once

// The game's mutexes and condition variables: host mutexes and condition
// variables behind the console's 64-bit handle words, in the kernel family
// (console result codes) and the POSIX family (errno numbers).

#include "common/types.h"

namespace runtime::mutex {

/// A handle word in guest memory.
using Word = u64;

/// {seconds, nanoseconds} as the game passes absolute times.
struct GuestTimespec {
    s64 sec;
    s64 nsec;
};

// Handle word states.
inline constexpr Word kMutexDestroyed = 2;

// Mutex types of the attribute.
inline constexpr s32 kTypeErrorCheck = 1;
inline constexpr s32 kTypeRecursive = 2;
inline constexpr s32 kTypeNormal = 3;
inline constexpr s32 kTypeAdaptive = 4;

// Kernel family.
u32 attr_init(Word* attr);
u32 attr_type(Word* attr, s32 type);
u32 attr_destroy(Word* attr);
u32 attr_protocol(Word* attr, s32 protocol);
u32 mutex_init(Word* mutex, const Word* attr, const char* name);
u32 mutex_lock(Word* mutex);
u32 mutex_trylock(Word* mutex);
u32 mutex_timedlock(Word* mutex, u32 usec);
u32 mutex_unlock(Word* mutex);
u32 mutex_destroy(Word* mutex);
u32 condattr_init(Word* attr);
u32 condattr_destroy(Word* attr);
u32 cond_init(Word* cond, const Word* attr);
u32 cond_destroy(Word* cond);
u32 cond_wait(Word* cond, Word* mutex);
u32 cond_timedwait(Word* cond, Word* mutex, u32 usec);
u32 cond_signal(Word* cond);
u32 cond_broadcast(Word* cond);

// POSIX family: the same behaviour, errno numbers as results.
int posix_attr_init(Word* attr);
int posix_attr_type(Word* attr, s32 type);
int posix_attr_destroy(Word* attr);
int posix_mutex_init(Word* mutex, const Word* attr);
int posix_mutex_lock(Word* mutex);
int posix_mutex_trylock(Word* mutex);
int posix_mutex_unlock(Word* mutex);
int posix_mutex_destroy(Word* mutex);
int posix_condattr_init(Word* attr);
int posix_cond_init(Word* cond, const Word* attr);
int posix_cond_destroy(Word* cond);
int posix_cond_wait(Word* cond, Word* mutex);
int posix_cond_timedwait(Word* cond, Word* mutex, const GuestTimespec* abstime);
int posix_cond_signal(Word* cond);
int posix_cond_broadcast(Word* cond);

} // namespace runtime::mutex

void* runtime_mutex_resolve(const char* canonical_name);
void runtime_mutex_report();
