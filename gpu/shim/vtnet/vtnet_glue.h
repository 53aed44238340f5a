#pragma once

// Kernel-style services for the host's online code (the NP libraries, matchmaking,
// signaling and the web-API libraries), on host objects: mutexes, conditions and threads
// handled through pointers to handles, a clock, the system version, heap-backed flexible
// memory and the initial user. Results are the console's: POSIX-style calls return its
// errno numbers (11 deadlock, 16 busy, 22 invalid, 60 timed out), the others 32-bit
// error codes. These are called by host code only and are not guest exports.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/types.h"

struct GuestThread;

namespace Libraries::Kernel {

struct OrbisKernelTimespec;

inline constexpr int kGlueDeadlock = 11;
inline constexpr int kGlueBusy = 16;
inline constexpr int kGlueInvalid = 22;
inline constexpr int kGlueTimedOut = 60;
inline constexpr int kGlueNotOwner = 1;

struct VtNetMutexAttr {
    u32 type = 1; // 2: recursive
};

struct VtNetMutex {
    std::mutex mutex; // held once by the owner, whatever its number of holds
    bool recursive = false;
    s32 lock_count = 0; // holds of the owning thread
    std::atomic<std::thread::id> owner{};
};

struct VtNetCondAttr {};

struct VtNetCond {
    /// The condition's own mutex and variable, shared with every waiter so a wait in
    /// progress keeps them alive.
    struct Inner {
        std::mutex mutex;
        std::condition_variable cv;
    };
    std::shared_ptr<Inner> inner = std::make_shared<Inner>();
};

struct VtNetThreadAttr {
    u64 stack_size = 0; // 0: the runtime's default
};

using VtNetMutexHandle = VtNetMutex*;
using VtNetMutexAttrHandle = VtNetMutexAttr*;
using VtNetCondHandle = VtNetCond*;
using VtNetCondAttrHandle = VtNetCondAttr*;
using VtNetThreadAttrHandle = VtNetThreadAttr*;
using VtNetThreadEntry = void* (*)(void* argument);

/// 40 bytes as the guest reads it.
struct SwVersionStruct {
    u64 size;
    char version_string[28];
    u32 version;
};
static_assert(sizeof(SwVersionStruct) == 40);

/// 1 .. 65535 become the code OR 0x80020000; others are returned unchanged.
s32 ErrnoToSceKernelError(int code);
s32 sceKernelGetSystemSwVersion(SwVersionStruct* info);
s32 sceKernelClockGettime(u32 clock_id, OrbisKernelTimespec* ts);
/// Replaces the clock that sceKernelClockGettime reads (tests only; null restores the
/// host clocks).
using VtNetClockFn = s32 (*)(u32 clock_id, OrbisKernelTimespec* ts);
void SetClockForTests(VtNetClockFn clock);
s32 sceKernelMapNamedFlexibleMemory(void** address_out, u64 length, int protection, int flags,
                                    const char* name);
/// Only blocks from sceKernelMapNamedFlexibleMemory are freed; any other address gives
/// 0x80020016 and is left alone.
s32 sceKernelMunmap(void* address, u64 length);

int posix_pthread_mutexattr_init(VtNetMutexAttrHandle* attr);
int posix_pthread_mutexattr_settype(VtNetMutexAttrHandle* attr, u32 type);
int posix_pthread_mutexattr_destroy(VtNetMutexAttrHandle* attr);
int scePthreadMutexInit(VtNetMutexHandle* mutex, const VtNetMutexAttrHandle* attr,
                        const char* name);
int posix_pthread_mutex_destroy(VtNetMutexHandle* mutex);
int posix_pthread_mutex_lock(VtNetMutexHandle* mutex);
int posix_pthread_mutex_trylock(VtNetMutexHandle* mutex);
/// 1 (not the owner) when the calling thread does not hold the mutex.
int posix_pthread_mutex_unlock(VtNetMutexHandle* mutex);

int posix_pthread_condattr_init(VtNetCondAttrHandle* attr);
int posix_pthread_condattr_destroy(VtNetCondAttrHandle* attr);
int scePthreadCondInit(VtNetCondHandle* cond, const VtNetCondAttrHandle* attr, const char* name);
int posix_pthread_cond_destroy(VtNetCondHandle* cond);
int posix_pthread_cond_signal(VtNetCondHandle* cond);
int posix_pthread_cond_wait(VtNetCondHandle* cond, VtNetMutexHandle* mutex);
int posix_pthread_cond_reltimedwait_np(VtNetCondHandle* cond, VtNetMutexHandle* mutex,
                                       u64 microseconds);

int posix_pthread_attr_init(VtNetThreadAttrHandle* attr);
int posix_pthread_attr_destroy(VtNetThreadAttrHandle* attr);
int posix_pthread_attr_setstacksize(VtNetThreadAttrHandle* attr, u64 size);
int posix_pthread_attr_setinheritsched(VtNetThreadAttrHandle* attr, int inherit);
int posix_pthread_attr_setschedpolicy(VtNetThreadAttrHandle* attr, int policy);
int posix_pthread_attr_setschedparam(VtNetThreadAttrHandle* attr, const void* param);
int scePthreadAttrSetaffinity(VtNetThreadAttrHandle* attr, u64 mask);
/// Starts a runtime thread (it may run game code) named `name`, or "np" when null.
int posix_pthread_create_name_np(GuestThread** thread, const VtNetThreadAttrHandle* attr,
                                 VtNetThreadEntry entry, void* argument, const char* name);
int posix_pthread_join(GuestThread* thread, void** result);

} // namespace Libraries::Kernel

namespace Libraries::UserService {

s32 sceUserServiceGetInitialUser(int* user_id);

} // namespace Libraries::UserService

namespace Libraries::SystemService {

struct OrbisSystemServiceEvent {
    u32 event_type;
};

/// Session-invitation events are not delivered: one "Co-op: " line.
void PushSystemServiceEvent(const OrbisSystemServiceEvent& event);

} // namespace Libraries::SystemService
