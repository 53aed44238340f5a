/*
 * Declares the title user storage and title storage entry points, their error codes and limits,
 * and the records the game passes by pointer. The calls are used in this order: create a title
 * context (id 1 to 32), create a request on it (a packed id), start one operation on that request,
 * collect its result with Wait or Poll, then delete the request and the context. PackReqId and
 * UnpackReqId set how one request id carries both the context and the slot, and GetRequest lets
 * other code reach a live request. Functions with no real body are declared from the exports list
 * through the three entry macros.
 */
#pragma once

// The console's title user storage (NpTus) and title storage (NpTss) libraries. Neither
// reaches the server: title contexts and requests are real, every operation started on
// a request is a local task that ends at once with 0, and nothing is stored.

#include <memory>
#include <utility>

#include "common/types.h"
#include "core/libraries/np/np_types.h"

namespace Core::Loader {
// Only a pointer to the resolver is taken, so a forward declaration is enough.
class SymbolsResolver;
}

namespace Libraries::Np::NpTus {

// Each code has its top bit set, so as an s32 it is negative; callers can tell errors apart from
// ids and from 0 with a test for less than 0.
inline constexpr s32 kErrInvalidArgument = static_cast<s32>(0x80550704u);
inline constexpr s32 kErrTooMany = static_cast<s32>(0x80550706u);
inline constexpr s32 kErrInsufficientArgument = static_cast<s32>(0x8055070cu);
inline constexpr s32 kErrInvalidId = static_cast<s32>(0x8055070eu);
inline constexpr s32 kErrInvalidSize = static_cast<s32>(0x80550714u);
inline constexpr s32 kErrTooManySlots = static_cast<s32>(0x80550718u);
// Context ids run from 1 to kMaxContexts, and request slots run from 1 to kMaxRequests within each
// context. kMaxSlots caps arrayLen in the multi-slot calls.
inline constexpr int kMaxContexts = 32;
inline constexpr int kMaxRequests = 32;
inline constexpr int kMaxSlots = 64;

using OrbisRtcTick = u64;

// Declared without a body; the functions that take it only log or pass the pointer, and never
// check its size.
struct OrbisNpTusDataStatus;
// This code does not look inside it; only its byte size is compared against the sizes callers
// pass.
struct OrbisNpTusDataStatusA {
    u8 data[528];
};
static_assert(sizeof(OrbisNpTusDataStatusA) == 528);
struct OrbisNpTusDataInfo {
    u64 size;
};
// The title storage read sets only contentLength and lastModified; every other byte keeps what the
// caller put there.
struct OrbisNpTssDataStatus {
    u8 head[8];
    u32 contentLength; // zeroed by the read
    u8 pad[4];
    u64 lastModified; // zeroed by the read
};
static_assert(sizeof(OrbisNpTssDataStatus) == 24);
// The title storage read refuses any option whose size is not 32.
struct OrbisNpTssGetDataOptParam {
    u64 size;
};

// Example: context 3 with slot 2 gives (3 << 16) | 2 = 0x30002. The slot is masked to 16 bits so
// it cannot spill into the context part.
constexpr s32 PackReqId(s32 ctxId, s32 reqIndex) {
    return static_cast<s32>((static_cast<u32>(ctxId) << 16) |
                            (static_cast<u32>(reqIndex) & 0xFFFF));
}
// The shift is arithmetic: 0x30002 gives {3, 2}, while a negative id gives a negative context that
// every lookup rejects.
constexpr std::pair<s32, s32> UnpackReqId(s32 id) {
    return {id >> 16, id & 0xFFFF};
}
// 0x10000 (context 1, slot 0) fails, while 0x10001, the first id sceNpTusCreateRequest can return,
// passes.
constexpr bool IsReqId(s32 id) {
    return id > 0x10000;
}

// Callers outside np_tus.cpp hold it only through shared_ptr and never see its members.
class NpTusRequest;
/// The request with that id, held by shared ownership; 0 or 0x8055070e.
s32 GetRequest(s32 reqId, std::shared_ptr<NpTusRequest>* request);

// These return a context id from 1 to 32, or a negative error.
s32 sceNpTusCreateNpTitleCtx(u32 serviceLabel, const OrbisNpId* npId);
s32 sceNpTusCreateNpTitleCtxA(u32 serviceLabel, s32 userId);
s32 sceNpTssCreateNpTitleCtx(u32 serviceLabel, const OrbisNpId* npId);
s32 sceNpTssCreateNpTitleCtxA(u32 serviceLabel, s32 userId);
s32 sceNpTusDeleteNpTitleCtx(s32 ctxId);
// Returns a packed request id, or a negative error.
s32 sceNpTusCreateRequest(s32 libCtxId);
s32 sceNpTusDeleteRequest(s32 requestId);
// Both return 1 when nothing is pending, and Poll also returns 1 while the task still runs; both
// return 0 once the result is taken.
s32 sceNpTusWaitAsync(s32 reqId, s32* result);
s32 sceNpTusPollAsync(s32 reqId, s32* result);

// Each Async form only checks its arguments and starts the task. Its synchronous twin then waits
// and returns 0 whenever the start succeeded.
s32 sceNpTusGetDataAsync(s32 reqId, const OrbisNpId* npId, s32 slotId,
                         OrbisNpTusDataStatus* dataStatus, u64 dataStatusSize, void* data,
                         u64 dataSize, void* option);
s32 sceNpTusGetData(s32 reqId, const OrbisNpId* npId, s32 slotId, OrbisNpTusDataStatus* dataStatus,
                    u64 dataStatusSize, void* data, u64 dataSize, void* option);
s32 sceNpTusGetDataAAsync(s32 reqId, u64 accountId, s32 slotId, OrbisNpTusDataStatusA* dataStatus,
                          u64 dataStatusSize, void* data, u64 dataSize, void* option);
s32 sceNpTusGetDataA(s32 reqId, u64 accountId, s32 slotId, OrbisNpTusDataStatusA* dataStatus,
                     u64 dataStatusSize, void* data, u64 dataSize, void* option);
s32 sceNpTusSetDataAsync(s32 reqId, const OrbisNpId* npId, s32 slotId, u64 totalSize, u64 sendSize,
                         const void* data, const OrbisNpTusDataInfo* info, u64 infoSize,
                         const OrbisNpId* lastChangedAuthor, OrbisRtcTick lastChanged,
                         void* option);
s32 sceNpTusSetData(s32 reqId, const OrbisNpId* npId, s32 slotId, u64 totalSize, u64 sendSize,
                    const void* data, const OrbisNpTusDataInfo* info, u64 infoSize,
                    const OrbisNpId* lastChangedAuthor, OrbisRtcTick lastChanged, void* option);
s32 sceNpTusSetDataAAsync(s32 reqId, u64 accountId, s32 slotId, u64 totalSize, u64 sendSize,
                          const void* data, const OrbisNpTusDataInfo* info, u64 infoSize,
                          const u64* lastChangedAuthor, OrbisRtcTick* lastChanged, void* option);
s32 sceNpTusSetDataA(s32 reqId, u64 accountId, s32 slotId, u64 totalSize, u64 sendSize,
                     const void* data, const OrbisNpTusDataInfo* info, u64 infoSize,
                     const u64* lastChangedAuthor, OrbisRtcTick* lastChanged, void* option);
s32 sceNpTusGetMultiSlotVariableAsync(s32 reqId, const OrbisNpId* npId, const s32* slotIds,
                                      s64* variables, u64 variablesSize, s32 arrayLen,
                                      void* option);
s32 sceNpTusGetMultiSlotVariable(s32 reqId, const OrbisNpId* npId, const s32* slotIds,
                                 s64* variables, u64 variablesSize, s32 arrayLen, void* option);
s32 sceNpTusSetMultiSlotVariableAsync(s32 reqId, const OrbisNpId* npId, const s32* slotIds,
                                      const s64* variables, s32 arrayLen, void* option);
s32 sceNpTusGetMultiUserDataStatusAsync(s32 reqId, const OrbisNpId* npIds, s32 slotId,
                                        OrbisNpTusDataStatus* statuses, u64 statusesSize,
                                        s32 arrayLen, void* option);
s32 sceNpTusGetMultiSlotDataStatusAAsync(s32 reqId, u64 accountId, const s32* slotIds,
                                         OrbisNpTusDataStatusA* statuses, u64 statusesSize,
                                         s32 arrayLen, void* option);
s32 sceNpTusGetMultiSlotDataStatusA(s32 reqId, u64 accountId, const s32* slotIds,
                                    OrbisNpTusDataStatusA* statuses, u64 statusesSize, s32 arrayLen,
                                    void* option);
s32 sceNpTssGetDataAsync(s32 reqId, s32 slotId, OrbisNpTssDataStatus* dataStatus,
                         u64 dataStatusSize, void* data, u64 dataSize,
                         OrbisNpTssGetDataOptParam* option);
s32 sceNpTssGetData(s32 reqId, s32 slotId, OrbisNpTssDataStatus* dataStatus, u64 dataStatusSize,
                    void* data, u64 dataSize, OrbisNpTssGetDataOptParam* option);

// The stubs (sceNpTusAbortRequest among them): no arguments read, result 0.
#define NP_TUS_COMPAT(name, nid)
#define NP_TUS_EXPORT(name, nid)
// Only stub entries declare anything here, each one a function with no parameters; the other two
// entry kinds expand to nothing.
#define NP_TUS_STUB(name, nid) s32 name();
#include "core/libraries/np/np_tus_exports.inc"
#undef NP_TUS_COMPAT
#undef NP_TUS_EXPORT
#undef NP_TUS_STUB

/// 44 registrations under "libSceNpTusCompat", then 142 under "libSceNpTus".
void RegisterLib(Core::Loader::SymbolsResolver* sym);

/// Frees every context (tests only).
void ResetForTests();

} // namespace Libraries::Np::NpTus
