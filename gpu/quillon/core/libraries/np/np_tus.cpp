// Title user storage and title storage: the context table, the requests with their
// one-shot results, the operations (local tasks that end with 0), the stubs and the
// registration.

#include "core/libraries/np/np_tus.h"

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string_view>

#include "common/log.h"
#include "core/libraries/np/np_manager.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Np::NpTus {

namespace {

constexpr const char* kLog = "Lib.NpTus";
// Context creation refuses a service label of all ones with kErrInvalidArgument; it accepts and
// stores any other label.
constexpr u32 kInvalidServiceLabel = 0xFFFFFFFFu;
// The A-form reads require these byte sizes: GetDataA wants dataStatusSize equal to 528, and the
// multi-slot status read wants arrayLen times 528.
constexpr u64 kStatusASize = sizeof(OrbisNpTusDataStatusA);
constexpr u64 kTssStatusSize = sizeof(OrbisNpTssDataStatus);
// Title storage options must carry size 32, and status records must be passed with size 24. Slot
// ids 0 through 15 are accepted, so slot 16 is refused.
constexpr u64 kTssOptionSize = 32;
constexpr s32 kMaxTssSlot = 15;

// A null id gives an empty view, so the log lines can print ids the game left null. Otherwise the
// view points into the caller's record and is valid only while that record is.
std::string_view OnlineIdOf(const OrbisNpId* id) {
    return id != nullptr ? OnlineIdText(id->handle) : std::string_view();
}

} // namespace

// Holds at most one pending result: Start replaces the future and Take consumes it. The context's
// slot and every caller that looked the request up share it, so a delete during a Wait leaves the
// object alive until the Wait returns.
class NpTusRequest {
public:
    /// Runs `task` on a thread of its own; a result still held is dropped (after its
    /// task has ended).
    template <typename Task>
    void Start(Task&& task) {
        std::lock_guard guard(mutex);
        // Assigning over a future made by std::async blocks until the old task ends. The mutex
        // stays held during that time, so a concurrent Take on this request waits as well.
        future = std::async(std::launch::async, std::forward<Task>(task));
    }

    /// Wait (`block`) or poll: 1 when nothing was started or (polling) the task is still
    /// running; 0 otherwise, the result taken out when `result` is not null.
    s32 Take(s32* result, bool block) {
        std::lock_guard guard(mutex);
        // A successful Take leaves the future invalid. A second Wait or Poll after the same start
        // therefore lands here and returns 1, as if nothing had been started.
        if (!future.valid()) {
            LOG_ERROR(kLog, "request not started");
            return 1;
        }
        // A zero-second wait_for only checks readiness, so Poll returns 1 at once while the task
        // runs.
        if (!block && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return 1;
        }
        future.wait();
        LOG_DEBUG(kLog, "request finished");
        // With a null result the future stays valid and keeps its value, so a later Take can still
        // collect it. With a non-null result, get() moves the value out and invalidates the
        // future.
        if (result != nullptr) {
            *result = future.get();
        }
        return 0;
    }

private:
    std::mutex mutex; // calls on one request run one at a time
    std::future<s32> future;
};

namespace {

// Slot i of requests holds request index i+1, so this context's request ids run from
// PackReqId(ctx, 1) to PackReqId(ctx, 32).
struct NpTusTitleContext {
    u32 serviceLabel;
    OrbisNpId npId;
    std::mutex mutex; // guards `requests`
    std::array<std::shared_ptr<NpTusRequest>, kMaxRequests> requests{};
};

// A process-wide table in which slot i holds context id i+1; a null slot is free, and the next
// create reuses it.
struct ContextTable {
    std::mutex mutex; // guards `contexts`
    std::array<std::shared_ptr<NpTusTitleContext>, kMaxContexts> contexts{};
} ctxManager;

/// The context with that id, held by shared ownership so a delete cannot free it
/// under the caller.
std::shared_ptr<NpTusTitleContext> FindContext(s32 ctxId) {
    // The range test needs no lock; only reading the slot does. The returned copy keeps the
    // context alive after the lock is released.
    if (ctxId < 1 || ctxId > kMaxContexts) {
        return nullptr;
    }
    std::lock_guard guard(ctxManager.mutex);
    return ctxManager.contexts[ctxId - 1];
}

/// Starts a task that only answers 0.
s32 StartEmpty(s32 reqId) {
    std::shared_ptr<NpTusRequest> request;
    // An unknown request id returns kErrInvalidId and starts nothing. Otherwise any earlier result
    // held on the request is dropped.
    if (const s32 r = GetRequest(reqId, &request); r != 0) {
        return r;
    }
    request->Start([] { return 0; });
    return 0;
}

/// A synchronous form: the asynchronous start, then the wait that takes the result.
s32 RunToEnd(s32 started, s32 reqId) {
    // A negative start is an error code and is passed back unchanged; nothing was started, so
    // there is no wait.
    if (started < 0) {
        return started;
    }
    s32 result = 0;
    // Blocks until the task ends. Both the task's result and the wait's own return value are
    // dropped, so a successful start always yields 0.
    sceNpTusWaitAsync(reqId, &result);
    return 0;
}

// Scans the first arrayLen ids and returns false when arrayLen is 0 or less. Callers reject such
// lengths before calling it.
bool AnyNegative(const s32* slotIds, s32 arrayLen) {
    for (s32 i = 0; i < arrayLen; ++i) {
        if (slotIds[i] < 0) {
            return true;
        }
    }
    return false;
}

} // namespace

s32 GetRequest(s32 reqId, std::shared_ptr<NpTusRequest>* request) {
    // The context's table lock is released before the context's own lock is taken, so this
    // function never holds both. Example: reqId 0x30002 names request slot 2 (array index 1) of
    // context 3.
    const auto [ctxId, index] = UnpackReqId(reqId);
    const auto ctx = FindContext(ctxId);
    if (ctx == nullptr || index < 1 || index > kMaxRequests) {
        return kErrInvalidId;
    }
    std::lock_guard guard(ctx->mutex);
    if (ctx->requests[index - 1] == nullptr) {
        return kErrInvalidId;
    }
    *request = ctx->requests[index - 1];
    return 0;
}

// ---- Contexts and requests ----------------------------------------------------------

s32 sceNpTusCreateNpTitleCtx(u32 serviceLabel, const OrbisNpId* npId) {
    // The null test comes first, so a null npId combined with the invalid label reports
    // kErrInsufficientArgument.
    if (npId == nullptr) {
        return kErrInsufficientArgument;
    }
    if (serviceLabel == kInvalidServiceLabel) {
        return kErrInvalidArgument;
    }
    LOG_ERROR(kLog, "serviceLabel = {}, npId->data = {}", serviceLabel, OnlineIdOf(npId));
    std::lock_guard guard(ctxManager.mutex);
    // The lowest free slot wins. With contexts 1 and 2 live and 1 then deleted, the next create
    // returns 1 again; with all 32 live it returns kErrTooMany.
    for (int slot = 0; slot < kMaxContexts; ++slot) {
        if (ctxManager.contexts[slot] == nullptr) {
            auto ctx = std::make_shared<NpTusTitleContext>();
            ctx->serviceLabel = serviceLabel;
            // The NP id is copied in, so the caller's record need not outlive the call.
            ctx->npId = *npId;
            ctxManager.contexts[slot] = std::move(ctx);
            return slot + 1;
        }
    }
    return kErrTooMany;
}

s32 sceNpTusCreateNpTitleCtxA(u32 serviceLabel, s32 userId) {
    LOG_ERROR(kLog, "serviceLabel = {}, userId = {}", serviceLabel, userId);
    OrbisNpId npId{};
    // The user's NP id comes from NpManager; its negative error is returned as is, and no context
    // is made.
    if (const s32 r = NpManager::sceNpGetNpId(userId, &npId); r < 0) {
        return r;
    }
    return sceNpTusCreateNpTitleCtx(serviceLabel, &npId);
}

// Title storage contexts come from the same table as user storage contexts, so an id from either
// family works with every call in this file.
s32 sceNpTssCreateNpTitleCtx(u32 serviceLabel, const OrbisNpId* npId) {
    LOG_INFO(kLog, "redirecting");
    return sceNpTusCreateNpTitleCtx(serviceLabel, npId);
}

s32 sceNpTssCreateNpTitleCtxA(u32 serviceLabel, s32 userId) {
    LOG_DEBUG(kLog, "redirecting");
    return sceNpTusCreateNpTitleCtxA(serviceLabel, userId);
}

s32 sceNpTusDeleteNpTitleCtx(s32 ctxId) {
    LOG_INFO(kLog, "ctxId = {}", ctxId);
    std::shared_ptr<NpTusTitleContext> freed;
    {
        std::lock_guard guard(ctxManager.mutex);
        // Range and occupancy are both checked under the lock, so two deletes of one id cannot
        // both succeed; the second gets kErrInvalidId.
        if (ctxId < 1 || ctxId > kMaxContexts || ctxManager.contexts[ctxId - 1] == nullptr) {
            return kErrInvalidId;
        }
        freed = std::move(ctxManager.contexts[ctxId - 1]);
        ctxManager.contexts[ctxId - 1] = nullptr;
    }
    // Released here, outside the table lock: a pending task is waited for, and a lookup
    // still holding the context keeps it alive until it is done.
    return 0;
}

s32 sceNpTusCreateRequest(s32 libCtxId) {
    LOG_INFO(kLog, "libCtxId = {}", libCtxId);
    // The new id packs the context id into the high 16 bits and the 1-based slot into the low 16
    // bits. For example, context 2 with slot 1 gives 0x20001.
    const auto ctx = FindContext(libCtxId);
    if (ctx == nullptr) {
        return kErrInvalidId;
    }
    std::lock_guard guard(ctx->mutex);
    for (int slot = 0; slot < kMaxRequests; ++slot) {
        if (ctx->requests[slot] == nullptr) {
            ctx->requests[slot] = std::make_shared<NpTusRequest>();
            return PackReqId(libCtxId, slot + 1);
        }
    }
    return kErrTooMany;
}

s32 sceNpTusDeleteRequest(s32 requestId) {
    LOG_INFO(kLog, "requestId = {:#x}", requestId);
    const auto [ctxId, index] = UnpackReqId(requestId);
    const auto ctx = FindContext(ctxId);
    // The ranges are checked before the lock is taken. The occupancy check under the lock makes a
    // second delete of the same id fail with kErrInvalidId.
    if (ctx == nullptr || index < 1 || index > kMaxRequests) {
        return kErrInvalidId;
    }
    std::shared_ptr<NpTusRequest> freed;
    {
        std::lock_guard guard(ctx->mutex);
        if (ctx->requests[index - 1] == nullptr) {
            return kErrInvalidId;
        }
        // The request is moved out and destroyed at return, outside the context lock. Any wait for
        // its pending task therefore does not block lookups of other requests in this context.
        freed = std::move(ctx->requests[index - 1]);
        ctx->requests[index - 1] = nullptr;
    }
    return 0;
}

s32 sceNpTusWaitAsync(s32 reqId, s32* result) {
    LOG_INFO(kLog, "reqId = {:#x}", reqId);
    std::shared_ptr<NpTusRequest> request;
    if (const s32 r = GetRequest(reqId, &request); r != 0) {
        return r;
    }
    // Blocks until the task ends; returns 1 only when nothing was started or the result has
    // already been taken.
    return request->Take(result, true);
}

s32 sceNpTusPollAsync(s32 reqId, s32* result) {
    LOG_INFO(kLog, "reqId = {:#x}", reqId);
    std::shared_ptr<NpTusRequest> request;
    if (const s32 r = GetRequest(reqId, &request); r != 0) {
        return r;
    }
    // Returns 1 while the task still runs, and 0 once it has ended, writing the result when the
    // pointer is non-null.
    return request->Take(result, false);
}

// ---- Operations ---------------------------------------------------------------------

s32 sceNpTusGetDataAsync(s32 reqId, const OrbisNpId*, s32 slotId, OrbisNpTusDataStatus*,
                         u64 dataStatusSize, void* data, u64 dataSize, void* option) {
    LOG_INFO(kLog,
             "reqId = {:#x}, slotId = {}, dataStatusSize = {}, data = {}, dataSize = {}, "
             "option = {}",
             reqId, slotId, dataStatusSize, fmt::ptr(data), dataSize, fmt::ptr(option));
    // No argument is checked here; only an unknown request id fails.
    return StartEmpty(reqId);
}

s32 sceNpTusGetData(s32 reqId, const OrbisNpId* npId, s32 slotId, OrbisNpTusDataStatus* dataStatus,
                    u64 dataStatusSize, void* data, u64 dataSize, void* option) {
    LOG_ERROR(kLog,
              "reqId = {:#x}, slotId = {}, dataStatusSize = {}, data = {}, dataSize = {}, "
              "option = {}",
              reqId, slotId, dataStatusSize, fmt::ptr(data), dataSize, fmt::ptr(option));
    return RunToEnd(sceNpTusGetDataAsync(reqId, npId, slotId, dataStatus, dataStatusSize, data,
                                         dataSize, option),
                    reqId);
}

s32 sceNpTusGetDataAAsync(s32 reqId, u64 accountId, s32 slotId, OrbisNpTusDataStatusA* dataStatus,
                          u64 dataStatusSize, void*, u64 dataSize, void* option) {
    LOG_INFO(kLog,
             "reqId = {:#x}, accountId = {:#x}, slotId = {}, dataStatus = {}, "
             "dataStatusSize = {}, dataSize = {}",
             reqId, accountId, slotId, fmt::ptr(dataStatus), dataStatusSize, dataSize);
    // All three checks run before the request lookup, so a bad size with an unknown id reports
    // kErrInvalidArgument. dataStatusSize must be exactly 528.
    if (dataStatusSize != kStatusASize || slotId < 0 || option != nullptr) {
        return kErrInvalidArgument;
    }
    return StartEmpty(reqId);
}

s32 sceNpTusGetDataA(s32 reqId, u64 accountId, s32 slotId, OrbisNpTusDataStatusA* dataStatus,
                     u64 dataStatusSize, void* data, u64 dataSize, void* option) {
    LOG_INFO(kLog,
             "reqId = {:#x}, accountId = {:#x}, slotId = {}, dataStatus = {}, "
             "dataStatusSize = {}, dataSize = {}",
             reqId, accountId, slotId, fmt::ptr(dataStatus), dataStatusSize, dataSize);
    return RunToEnd(sceNpTusGetDataAAsync(reqId, accountId, slotId, dataStatus, dataStatusSize,
                                          data, dataSize, option),
                    reqId);
}

// The async and synchronous setters share these macros so both log the same fields. The values
// macro uses the functions' parameter names, so it expands only inside a function whose parameters
// have those names.
#define NP_TUS_SET_DATA_LINE                                                                       \
    "reqId = {:#x}, npId = {}, slotId = {}, totalSize = {}, sendSize = {}, info->size = {}, "      \
    "infoSize = {}, lastChangedAuthor = {}"
// info and lastChangedAuthor may be null; they log as 0 and as an empty id.
#define NP_TUS_SET_DATA_VALUES                                                                     \
    reqId, OnlineIdOf(npId), slotId, totalSize, sendSize, info != nullptr ? info->size : 0,        \
        infoSize, OnlineIdOf(lastChangedAuthor)

s32 sceNpTusSetDataAsync(s32 reqId, const OrbisNpId* npId, s32 slotId, u64 totalSize, u64 sendSize,
                         const void*, const OrbisNpTusDataInfo* info, u64 infoSize,
                         const OrbisNpId* lastChangedAuthor, OrbisRtcTick, void*) {
    LOG_INFO(kLog, NP_TUS_SET_DATA_LINE, NP_TUS_SET_DATA_VALUES);
    return StartEmpty(reqId);
}

s32 sceNpTusSetData(s32 reqId, const OrbisNpId* npId, s32 slotId, u64 totalSize, u64 sendSize,
                    const void* data, const OrbisNpTusDataInfo* info, u64 infoSize,
                    const OrbisNpId* lastChangedAuthor, OrbisRtcTick lastChanged, void* option) {
    LOG_INFO(kLog, NP_TUS_SET_DATA_LINE, NP_TUS_SET_DATA_VALUES);
    return RunToEnd(sceNpTusSetDataAsync(reqId, npId, slotId, totalSize, sendSize, data, info,
                                         infoSize, lastChangedAuthor, lastChanged, option),
                    reqId);
}

#define NP_TUS_SET_DATA_A_LINE                                                                     \
    "reqId = {:#x}, accountId = {}, slotId = {}, totalSize = {}, sendSize = {}, "                  \
    "info->size = {}, infoSize = {}, lastChangedAuthor = {}"
// In the A form the author is an account id passed by pointer; a null pointer logs as 0.
#define NP_TUS_SET_DATA_A_VALUES                                                                   \
    reqId, accountId, slotId, totalSize, sendSize, info != nullptr ? info->size : 0, infoSize,     \
        lastChangedAuthor != nullptr ? *lastChangedAuthor : 0

s32 sceNpTusSetDataAAsync(s32 reqId, u64 accountId, s32 slotId, u64 totalSize, u64 sendSize,
                          const void*, const OrbisNpTusDataInfo* info, u64 infoSize,
                          const u64* lastChangedAuthor, OrbisRtcTick*, void*) {
    LOG_INFO(kLog, NP_TUS_SET_DATA_A_LINE, NP_TUS_SET_DATA_A_VALUES);
    return StartEmpty(reqId);
}

s32 sceNpTusSetDataA(s32 reqId, u64 accountId, s32 slotId, u64 totalSize, u64 sendSize,
                     const void* data, const OrbisNpTusDataInfo* info, u64 infoSize,
                     const u64* lastChangedAuthor, OrbisRtcTick* lastChanged, void* option) {
    LOG_INFO(kLog, NP_TUS_SET_DATA_A_LINE, NP_TUS_SET_DATA_A_VALUES);
    return RunToEnd(sceNpTusSetDataAAsync(reqId, accountId, slotId, totalSize, sendSize, data, info,
                                          infoSize, lastChangedAuthor, lastChanged, option),
                    reqId);
}

s32 sceNpTusGetMultiSlotVariableAsync(s32 reqId, const OrbisNpId* npId, const s32* slotIds,
                                      s64* variables, u64 variablesSize, s32 arrayLen,
                                      void* option) {
    LOG_INFO(kLog,
             "reqId = {}, npId = {}, slotIds = {}, variables = {}, variablesSize = {}, "
             "arrayLen = {}, option = {}",
             reqId, OnlineIdOf(npId), fmt::ptr(slotIds), fmt::ptr(variables), variablesSize,
             arrayLen, fmt::ptr(option));
    // No argument is checked here; only an unknown request id fails.
    return StartEmpty(reqId);
}

s32 sceNpTusGetMultiSlotVariable(s32 reqId, const OrbisNpId* npId, const s32* slotIds,
                                 s64* variables, u64 variablesSize, s32 arrayLen, void* option) {
    LOG_INFO(kLog,
             "reqId = {}, npId = {}, slotIds = {}, variables = {}, variablesSize = {}, "
             "arrayLen = {}, option = {}",
             reqId, OnlineIdOf(npId), fmt::ptr(slotIds), fmt::ptr(variables), variablesSize,
             arrayLen, fmt::ptr(option));
    return RunToEnd(sceNpTusGetMultiSlotVariableAsync(reqId, npId, slotIds, variables,
                                                      variablesSize, arrayLen, option),
                    reqId);
}

s32 sceNpTusSetMultiSlotVariableAsync(s32 reqId, const OrbisNpId* npId, const s32* slotIds,
                                      const s64* variables, s32 arrayLen, void* option) {
    LOG_INFO(kLog,
             "reqId = {}, npId = {}, slotIds = {}, variables = {}, arrayLen = {}, option = {}",
             reqId, OnlineIdOf(npId), fmt::ptr(slotIds), fmt::ptr(variables), arrayLen,
             fmt::ptr(option));
    // The order decides which error is reported: null pointers first, then a non-positive length
    // or a non-null option, then more than 64 slots, then a negative slot id. Example: arrayLen 65
    // with slot -1 reports kErrTooManySlots.
    if (slotIds == nullptr || variables == nullptr) {
        return kErrInsufficientArgument;
    }
    if (arrayLen <= 0 || option != nullptr) {
        return kErrInvalidArgument;
    }
    if (arrayLen > kMaxSlots) {
        return kErrTooManySlots;
    }
    if (AnyNegative(slotIds, arrayLen)) {
        return kErrInvalidArgument;
    }
    return StartEmpty(reqId);
}

s32 sceNpTusGetMultiUserDataStatusAsync(s32 reqId, const OrbisNpId*, s32 slotId,
                                        OrbisNpTusDataStatus*, u64, s32 arrayLen, void* option) {
    LOG_ERROR(kLog, "(STUBBED) reqId = {:#x}, slotId = {}, arrayLen = {}, option = {}", reqId,
              slotId, arrayLen, fmt::ptr(option));
    // Nothing is checked here; the task starts like all the others.
    return StartEmpty(reqId);
}

s32 sceNpTusGetMultiSlotDataStatusAAsync(s32 reqId, u64 accountId, const s32* slotIds,
                                         OrbisNpTusDataStatusA* statuses, u64 statusesSize,
                                         s32 arrayLen, void* option) {
    LOG_ERROR(kLog, "reqId = {:#x}, accountId = {}, arrayLen = {}, option = {}", reqId, accountId,
              arrayLen, fmt::ptr(option));
    if (slotIds == nullptr || statuses == nullptr) {
        return kErrInsufficientArgument;
    }
    if (arrayLen <= 0 || option != nullptr) {
        return kErrInvalidArgument;
    }
    // The product is computed in 64 bits after the cast, so arrayLen 2 needs statusesSize 1056.
    // The size test comes before the count test, so arrayLen 65 with a wrong size reports
    // kErrInvalidSize.
    if (statusesSize != static_cast<u64>(arrayLen) * kStatusASize) {
        return kErrInvalidSize;
    }
    if (arrayLen > kMaxSlots) {
        return kErrTooManySlots;
    }
    if (AnyNegative(slotIds, arrayLen)) {
        return kErrInvalidArgument;
    }
    return StartEmpty(reqId);
}

s32 sceNpTusGetMultiSlotDataStatusA(s32 reqId, u64 accountId, const s32* slotIds,
                                    OrbisNpTusDataStatusA* statuses, u64 statusesSize, s32 arrayLen,
                                    void* option) {
    LOG_ERROR(kLog, "reqId = {:#x}, accountId = {}, arrayLen = {}, option = {}", reqId, accountId,
              arrayLen, fmt::ptr(option));
    return RunToEnd(sceNpTusGetMultiSlotDataStatusAAsync(reqId, accountId, slotIds, statuses,
                                                         statusesSize, arrayLen, option),
                    reqId);
}

s32 sceNpTssGetDataAsync(s32 reqId, s32 slotId, OrbisNpTssDataStatus* dataStatus,
                         u64 dataStatusSize, void*, u64 dataSize,
                         OrbisNpTssGetDataOptParam* option) {
    LOG_INFO(kLog, "reqId = {:#x}, slotId = {}, dataStatusSize = {}, dataSize = {}", reqId, slotId,
             dataStatusSize, dataSize);
    // option and dataStatus are both optional, but when given their sizes must be 32 and 24.
    if (option != nullptr && option->size != kTssOptionSize) {
        return kErrInvalidSize;
    }
    if (dataStatus != nullptr && dataStatusSize != kTssStatusSize) {
        return kErrInvalidSize;
    }
    // Slots 0 through 15 pass. All these checks run before the request lookup.
    if (slotId > kMaxTssSlot || slotId < 0) {
        return kErrInvalidArgument;
    }
    std::shared_ptr<NpTusRequest> request;
    if (const s32 r = GetRequest(reqId, &request); r != 0) {
        return r;
    }
    // The task thread writes the caller's status record, so that record must stay valid until Wait
    // or Poll returns 0; the synchronous form meets this by waiting. The data buffer is never
    // touched.
    request->Start([dataStatus] {
        if (dataStatus != nullptr) {
            dataStatus->contentLength = 0;
            dataStatus->lastModified = 0;
        }
        return 0;
    });
    return 0;
}

s32 sceNpTssGetData(s32 reqId, s32 slotId, OrbisNpTssDataStatus* dataStatus, u64 dataStatusSize,
                    void* data, u64 dataSize, OrbisNpTssGetDataOptParam* option) {
    LOG_INFO(kLog, "reqId = {:#x}, slotId = {}, dataStatusSize = {}, dataSize = {}", reqId, slotId,
             dataStatusSize, dataSize);
    return RunToEnd(
        sceNpTssGetDataAsync(reqId, slotId, dataStatus, dataStatusSize, data, dataSize, option),
        reqId);
}

// ---- Stubs and registration ---------------------------------------------------------

#define NP_TUS_COMPAT(name, nid)
#define NP_TUS_EXPORT(name, nid)
// Each stub entry in the exports list becomes a function that ignores its arguments and returns 0.
// Compat and export entries expand to nothing in this pass.
#define NP_TUS_STUB(name, nid)                                                                     \
    s32 name() {                                                                                   \
        LOG_ERROR(kLog, "(STUBBED) called");                                                       \
        return 0;                                                                                  \
    }
#include "core/libraries/np/np_tus_exports.inc"
#undef NP_TUS_COMPAT
#undef NP_TUS_EXPORT
#undef NP_TUS_STUB

// The exports list is expanded twice. The first pass registers only compat entries, with
// "libSceNpTusCompat" as the second argument; the second pass registers export and stub entries
// with "libSceNpTus".
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
#define NP_TUS_COMPAT(name, nid)                                                                   \
    sym->AddSymbol(nid, "libSceNpTusCompat", "libSceNpTus", 0,                                     \
                   reinterpret_cast<const void*>(&name));
#define NP_TUS_EXPORT(name, nid)
#define NP_TUS_STUB(name, nid)
#include "core/libraries/np/np_tus_exports.inc"
#undef NP_TUS_COMPAT
#undef NP_TUS_EXPORT
#undef NP_TUS_STUB
#define NP_TUS_COMPAT(name, nid)
#define NP_TUS_EXPORT(name, nid)                                                                   \
    sym->AddSymbol(nid, "libSceNpTus", "libSceNpTus", 0, reinterpret_cast<const void*>(&name));
// Stubs register exactly like exports, by the address of the function the earlier stub pass
// defined.
#define NP_TUS_STUB(name, nid) NP_TUS_EXPORT(name, nid)
#include "core/libraries/np/np_tus_exports.inc"
#undef NP_TUS_COMPAT
#undef NP_TUS_EXPORT
#undef NP_TUS_STUB
}

void ResetForTests() {
    // freed is declared before the guard, so it is destroyed after the lock is released; contexts,
    // and any pending tasks they wait for, therefore end outside the table lock.
    std::array<std::shared_ptr<NpTusTitleContext>, kMaxContexts> freed;
    std::lock_guard guard(ctxManager.mutex);
    freed.swap(ctxManager.contexts);
}

} // namespace Libraries::Np::NpTus
