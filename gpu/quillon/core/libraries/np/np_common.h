#pragma once

// The console's NP common library: identity comparisons and checks, the platform tag,
// the system version text, a microsecond clock, thin mutex, condition and thread
// wrappers over the network glue, and the callout timer contexts. It keeps no state of
// its own: a callout context lives in the caller's 40-byte record.

#include "common/types.h"
#include "core/libraries/np/np_types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Np::NpCommon {

inline constexpr s32 kErrInvalidArgument = static_cast<s32>(0x80550003u);
inline constexpr s32 kErrUnknownPlatform = static_cast<s32>(0x80550004u);
inline constexpr s32 kErrIdNotEqual = static_cast<s32>(0x80550609u);
inline constexpr s32 kErrCalloutNotRunning = static_cast<s32>(0x80558001u);
inline constexpr s32 kErrCalloutRunning = static_cast<s32>(0x80558002u);
inline constexpr s32 kErrCalloutArmed = static_cast<s32>(0x80558006u);
inline constexpr s32 kErrTimedOut = static_cast<s32>(0x8055800bu);
inline constexpr s32 kErrBusy = static_cast<s32>(0x8055800fu);

/// A guest entry function that takes and returns one pointer.
using NpThreadEntry = void* (*)(void* arg);
/// A callout handler: called with its argument on the context's worker.
using NpCalloutHandler = void (*)(u64 arg);

/// One timer entry, in the caller's memory; valid while it is armed.
struct OrbisNpCalloutEntry {
    OrbisNpCalloutEntry* next;
    u64 handler; // an NpCalloutHandler, or 0
    s64 expiry;  // microseconds of sceNpGetSystemClockUsec's clock
    u64 arg;
};
static_assert(sizeof(OrbisNpCalloutEntry) == 32);

/// A callout context, in the caller's memory.
struct OrbisNpCalloutContext {
    void* thread;
    void* mutex;
    void* cond;
    s32 initialized;
    s32 terminating;
    OrbisNpCalloutEntry* first;
};
static_assert(sizeof(OrbisNpCalloutContext) == 40);

s32 sceNpCmpNpId(const OrbisNpId* id1, const OrbisNpId* id2);
s32 sceNpCmpNpIdInOrder(const OrbisNpId* id1, const OrbisNpId* id2, u32* order);
s32 sceNpCmpOnlineId(const OrbisNpOnlineId* id1, const OrbisNpOnlineId* id2);
s32 sceNpIntIsValidOnlineId(const OrbisNpOnlineId* online_id);
s32 sceNpGetPlatformType(const OrbisNpId* np_id);
s32 sceNpGetSdkVersion(char* buffer);
s32 sceNpGetSystemClockUsec(s64* usec);

s32 sceNpMutexInit(void** mutex, const char* name, u64 flags);
s32 sceNpMutexDestroy(void** mutex);
s32 sceNpMutexLock(void** mutex);
s32 sceNpMutexUnlock(void** mutex);
s32 sceNpMutexTryLock(void** mutex);
s32 sceNpLwMutexInit(void** mutex, const char* name, u64 flags);
s32 sceNpLwMutexDestroy(void** mutex);
s32 sceNpLwMutexLock(void** mutex);
s32 sceNpLwMutexUnlock(void** mutex);
s32 sceNpLwMutexTryLock(void** mutex);

s32 sceNpCondInit(void** cond, const char* name, u64 flags);
s32 sceNpCondDestroy(void** cond);
s32 sceNpCondSignal(void** cond);
s32 sceNpCondTimedwait(void** cond, void** mutex, u32 usec);

s32 sceNpCreateThread(void** thread, NpThreadEntry start, void* arg, s32 priority, u64 stack,
                      u64 affinity, const char* name);
s32 sceNpJoinThread(void* thread, void** ret);

s32 sceNpCalloutInitCtx(OrbisNpCalloutContext* ctx, const char* name, u64 stack, s32 priority,
                        u64 affinity);
s32 sceNpCalloutStartOnCtx(OrbisNpCalloutContext* ctx, OrbisNpCalloutEntry* callout, u32 delay,
                           u64 handler, u64 arg);
s32 sceNpCalloutStartOnCtx64(OrbisNpCalloutContext* ctx, OrbisNpCalloutEntry* callout, s64 delay,
                             u64 handler, u64 arg);
s32 sceNpCalloutStopOnCtx(OrbisNpCalloutContext* ctx, OrbisNpCalloutEntry* callout, u32* removed);
void sceNpCalloutTermCtx(OrbisNpCalloutContext* ctx);

/// The expiry `now + delay`, kept within 0 .. INT64_MAX.
s64 CalloutExpiry(s64 now, s64 delay);

/// 27 registrations under "libSceNpCommonCompat", then 28 under "libSceNpCommon".
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpCommon
