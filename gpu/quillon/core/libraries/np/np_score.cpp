// The score library's title contexts and requests, the request protocol, score and
// game-data uploads, game-data downloads, board information, the local comment checks,
// the ignored exports and the registration.

#include "core/libraries/np/np_score.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/np/np_handler.h"
#include "core/libraries/np/np_score_internal.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Np::NpScore {

namespace {

// An all-ones service label is refused by both title-context creates.
constexpr u32 kInvalidServiceLabel = 0xFFFFFFFFu;
constexpr s32 kBoardInfoSdk = 0x2500000;
// Game info larger than this many bytes is refused before any request is touched.
constexpr u64 kMaxInfoSize = 189;
// Cap passed to strnlen for the recorded score comment. A 100-byte comment is sent as its first 63
// bytes, with comment_len 63.
constexpr std::size_t kMaxCommentLength = 63;
// Longest comment the local censor and sanitise checks accept, not counting the terminator.
constexpr std::size_t kMaxCensorLength = 255;

// userId stays -1 when neither an online id nor a user id was given. pcId is 0 until
// SetPlayerCharacterId changes it. Requests copy both fields when they are created.
struct ScoreTitleCtx {
    u32 serviceLabel = 0;
    s32 userId = -1;
    s32 pcId = 0;
};

// The lock order is g_mutex first, then a request's own lock (see BeginOperation). Taking them the
// other way round could deadlock.
std::mutex g_mutex; // guards both tables, both counters and the contexts' fields
std::map<s32, ScoreTitleCtx> g_title_ctxs;
std::map<s32, RequestRef> g_requests;
// Both counters only grow, so a deleted id is not handed out again until ResetForTests sets them
// back to 1. Contexts and requests count separately, so the same number can name both.
s32 g_next_ctx_id = 1;
s32 g_next_req_id = 1;
// -1 until RegisterLib stores the compiled SDK version. -1 is below kBoardInfoSdk, so GetBoardInfo
// allows a null boardInfo before registration.
s32 g_firmware_version = -1;

// Caller holds g_mutex. Returns a copy of the table's reference, or null for an unknown id.
RequestRef LookupRequestUnlocked(s32 reqId) {
    const auto it = g_requests.find(reqId);
    return it != g_requests.end() ? it->second : nullptr;
}

/// Caller holds g_mutex.
s32 ServiceLabelUnlocked(const RequestRef& request) {
    // A null request, or a title context that no longer exists, gives service label 0.
    if (request == nullptr) {
        return 0;
    }
    const auto it = g_title_ctxs.find(request->titleCtxId);
    return it != g_title_ctxs.end() ? static_cast<s32>(it->second.serviceLabel) : 0;
}

s32 CreateTitleCtx(u32 serviceLabel, s32 userId, const OrbisNpOnlineId* onlineId,
                   const char* what) {
    std::lock_guard guard(g_mutex);
    // The limit counts live contexts, so deleting one frees room even though its id is not reused.
    if (g_title_ctxs.size() >= kMaxTitleCtxs) {
        LOG_ERROR(kLog, "Too many title contexts already exist ({})", g_title_ctxs.size());
        return kErrTooMany;
    }
    if (onlineId != nullptr) {
        // With an online id, the user id is looked up from it and the userId argument is
        // overridden.
        userId = NpHandler::GetInstance().GetUserIdByOnlineId(*onlineId);
    }
    const s32 id = g_next_ctx_id++;
    g_title_ctxs[id] = ScoreTitleCtx{serviceLabel, userId, 0};
    LOG_INFO(kLog, "{} id={} serviceLabel={} userId={}", what, id, serviceLabel, userId);
    return id;
}

/// Looks a request up outside any operation (poll, wait, abort).
RequestRef FindRequest(s32 reqId) {
    std::lock_guard guard(g_mutex);
    return LookupRequestUnlocked(reqId);
}

std::string_view BoundedText(const char* text, std::size_t limit) {
    // The view stops at the first NUL or after `limit` bytes, whichever comes first, so no more
    // than `limit` bytes are read.
    return std::string_view(text, strnlen(text, limit));
}

} // namespace

// ---- The request protocol -----------------------------------------------------------

Started BeginOperation(s32 reqId, bool log_unknown) {
    // `started.request` stays null whenever `code` is set; callers test the request, not the code.
    Started started;
    std::lock_guard guard(g_mutex);
    RequestRef request = LookupRequestUnlocked(reqId);
    if (request == nullptr) {
        if (log_unknown) {
            LOG_ERROR(kLog, "invalid reqId {}", reqId);
        }
        started.code = kErrInvalidId;
        return started;
    }
    {
        // The done flag is read under the request's own lock, taken inside g_mutex, because
        // completion can happen on another thread.
        std::lock_guard request_guard(request->lock);
        if (request->done) {
            // Aborted requests refuse; one completed otherwise keeps its first result.
            started.code = request->result == kErrAborted ? kErrAborted : request->result;
            return started;
        }
    }
    // userId, pcId and the service label are copied while g_mutex is held, so the handler call
    // gets values that SetPlayerCharacterId cannot change halfway through.
    started.userId = request->userId;
    started.pcId = request->pcId;
    started.serviceLabel = ServiceLabelUnlocked(request);
    started.request = std::move(request);
    return started;
}

s32 FinishOperation(const RequestRef& request, s32 handler_result, bool async) {
    // A non-zero handler result completes the request with that code, so a later wait or poll sees
    // the same failure.
    if (handler_result != 0) {
        request->SetResult(handler_result);
        return handler_result;
    }
    // On handler success the asynchronous form returns 0 at once and leaves the result to
    // PollAsync or WaitAsync. The synchronous form blocks in Wait and returns the request's final
    // result.
    return async ? 0 : request->Wait();
}

s32 CompleteLocally(const RequestRef& request, s32 code, bool async) {
    // The request is completed here with no handler call. The asynchronous form passes back only a
    // negative code, so code 0 returns 0. The synchronous form returns what Wait reports for the
    // result just stored.
    request->SetResult(code);
    return async ? (code < 0 ? code : 0) : request->Wait();
}

// ---- Contexts and requests ----------------------------------------------------------

s32 sceNpScoreCreateNpTitleCtx(u32 serviceLabel, const OrbisNpId* selfNpId) {
    // The label is checked before the NpId, so a call with both invalid returns
    // kErrInvalidArgument.
    if (serviceLabel == kInvalidServiceLabel) {
        LOG_ERROR(kLog, "invalid serviceLabel");
        return kErrInvalidArgument;
    }
    if (selfNpId == nullptr) {
        LOG_ERROR(kLog, "selfNpId is null");
        return kErrInsufficientArgument;
    }
    // The userId of -1 is replaced inside CreateTitleCtx by the user found from the NpId's handle.
    return CreateTitleCtx(serviceLabel, -1, &selfNpId->handle, "CreateNpTitleCtx");
}

s32 sceNpScoreCreateNpTitleCtxA(u32 serviceLabel, s32 userId) {
    // The sign-in check comes first, so a signed-out user with an invalid label gets
    // kErrSignedOut.
    if (!NpHandler::GetInstance().IsPsnSignedIn(userId)) {
        LOG_ERROR(kLog, "userId {} is not signed in to NP", userId);
        return kErrSignedOut;
    }
    if (serviceLabel == kInvalidServiceLabel) {
        LOG_ERROR(kLog, "invalid serviceLabel");
        return kErrInvalidArgument;
    }
    return CreateTitleCtx(serviceLabel, userId, nullptr, "CreateNpTitleCtxA");
}

s32 sceNpScoreDeleteNpTitleCtx(s32 titleCtxId) {
    std::lock_guard guard(g_mutex);
    if (g_title_ctxs.find(titleCtxId) == g_title_ctxs.end()) {
        LOG_ERROR(kLog, "invalid titleCtxId {}", titleCtxId);
        return kErrInvalidId;
    }
    // Every request of this context is completed with kErrAborted before being erased. Anyone
    // blocked in Wait on it wakes, and an operation still holding it sees the abort.
    for (auto it = g_requests.begin(); it != g_requests.end();) {
        if (it->second->titleCtxId == titleCtxId) {
            it->second->SetResult(kErrAborted);
            it = g_requests.erase(it);
        } else {
            ++it;
        }
    }
    g_title_ctxs.erase(titleCtxId);
    LOG_INFO(kLog, "DeleteNpTitleCtx id={}", titleCtxId);
    return 0;
}

s32 sceNpScoreCreateRequest(s32 titleCtxId) {
    std::lock_guard guard(g_mutex);
    const auto ctx = g_title_ctxs.find(titleCtxId);
    if (ctx == g_title_ctxs.end()) {
        LOG_ERROR(kLog, "invalid titleCtxId {}", titleCtxId);
        return kErrInvalidId;
    }
    // The limit counts requests across all title contexts together.
    if (g_requests.size() >= kMaxRequests) {
        LOG_ERROR(kLog, "too many requests ({})", g_requests.size());
        return kErrTooMany;
    }
    const s32 id = g_next_req_id++;
    auto request = std::make_shared<ScoreRequestCtx>();
    request->titleCtxId = titleCtxId;
    // userId and pcId are copied now. A later SetPlayerCharacterId on the context does not reach
    // requests that already exist.
    request->userId = ctx->second.userId;
    request->pcId = ctx->second.pcId;
    g_requests[id] = std::move(request);
    LOG_INFO(kLog, "CreateRequest id={} titleCtxId={}", id, titleCtxId);
    return id;
}

s32 sceNpScoreDeleteRequest(s32 reqId) {
    LOG_INFO(kLog, "DeleteRequest reqId={}", reqId);
    std::lock_guard guard(g_mutex);
    const auto it = g_requests.find(reqId);
    if (it == g_requests.end()) {
        LOG_ERROR(kLog, "invalid reqId {}", reqId);
        return kErrInvalidId;
    }
    // Completed with kErrAborted before erasing, so a thread waiting on this request wakes instead
    // of hanging.
    it->second->SetResult(kErrAborted);
    g_requests.erase(it);
    return 0;
}

s32 sceNpScoreAbortRequest(s32 reqId) {
    LOG_INFO(kLog, "AbortRequest reqId={}", reqId);
    const RequestRef request = FindRequest(reqId);
    if (request == nullptr) {
        LOG_ERROR(kLog, "invalid reqId {}", reqId);
        return kErrInvalidId;
    }
    // The request stays in the table, so it still has to be deleted. Any later operation on it
    // gets kErrAborted from BeginOperation.
    request->SetResult(kErrAborted);
    return 0;
}

s32 sceNpScorePollAsync(s32 reqId, s32* result) {
    const RequestRef request = FindRequest(reqId);
    if (request == nullptr) {
        LOG_ERROR(kLog, "PollAsync invalid reqId {}", reqId);
        return kErrInvalidId;
    }
    s32 value = 0;
    {
        std::lock_guard guard(request->lock);
        // Returns 1 while the request is not done, without touching `result`. A null `result` is
        // allowed once it is done.
        if (!request->done) {
            return 1;
        }
        value = request->result;
    }
    if (result != nullptr) {
        *result = value;
    }
    LOG_INFO(kLog, "PollAsync reqId={} completed (result={:#x})", reqId, value);
    return 0;
}

s32 sceNpScoreWaitAsync(s32 reqId, s32* result) {
    const RequestRef request = FindRequest(reqId);
    if (request == nullptr) {
        LOG_ERROR(kLog, "WaitAsync invalid reqId {}", reqId);
        return kErrInvalidId;
    }
    // Blocks until the request is done. The call itself returns 0; the request's outcome goes only
    // through `result`.
    const s32 value = request->Wait();
    if (result != nullptr) {
        *result = value;
    }
    LOG_INFO(kLog, "WaitAsync reqId={} completed (result={:#x})", reqId, value);
    return 0;
}

// ---- Score and game-data uploads ----------------------------------------------------

namespace {

s32 RecordScoreImpl(s32 reqId, u32 boardId, s64 score, const OrbisNpScoreComment* scoreComment,
                    const OrbisNpScoreGameInfo* gameInfo, u32* tmpRank, void* option, bool async) {
    // `option` is checked before the game-info size, so both bad yields kErrInvalidArgument either
    // way. compareDate is never checked or used.
    if (option != nullptr) {
        return kErrInvalidArgument;
    }
    if (gameInfo != nullptr && gameInfo->infoSize > kMaxInfoSize) {
        LOG_ERROR(kLog, "gameInfo->infoSize {} exceeds max {}", gameInfo->infoSize, kMaxInfoSize);
        return kErrInvalidArgument;
    }
    const Started s = BeginOperation(reqId);
    if (s.request == nullptr) {
        return s.code;
    }
    {
        // The handler call below gets the request but not tmpRank, so the request is the only way
        // the pointer reaches whoever completes it. It is stored under the request's lock.
        std::lock_guard guard(s.request->lock);
        s.request->tmpRank = tmpRank;
    }
    const char* comment = scoreComment != nullptr ? scoreComment->text : nullptr;
    const u64 comment_len = comment != nullptr ? strnlen(comment, kMaxCommentLength) : 0;
    const u8* info = gameInfo != nullptr ? gameInfo->data : nullptr;
    // A null gameInfo or scoreComment is sent as a null pointer with size 0.
    const u64 info_size = gameInfo != nullptr ? gameInfo->infoSize : 0;
    const s32 r =
        NpHandler::GetInstance().RecordScore(s.userId, s.serviceLabel, boardId, s.pcId, score,
                                             comment, comment_len, info, info_size, s.request);
    return FinishOperation(s.request, r, async);
}

s32 RecordGameDataImpl(s32 reqId, u32 boardId, s64 score, u64 totalSize, u64 sendSize,
                       const void* data, void* option, bool async) {
    LOG_INFO(kLog,
             "called reqId={}, boardId={}, score={}, totalSize={}, sendSize={}, data={}, "
             "option={}",
             reqId, boardId, score, totalSize, sendSize, fmt::ptr(data), fmt::ptr(option));
    // Checks run in this order: option, data, sendSize. A call with a null option but null data
    // gets kErrInsufficientArgument.
    if (option != nullptr) {
        LOG_ERROR(kLog, "RecordGameData: option must be null, got {}", fmt::ptr(option));
        return kErrInvalidArgument;
    }
    if (data == nullptr) {
        LOG_ERROR(kLog, "RecordGameData: data must be non-null");
        return kErrInsufficientArgument;
    }
    if (sendSize == 0) {
        LOG_ERROR(kLog, "RecordGameData: sendSize must be > 0");
        return kErrInvalidArgument;
    }
    // Only sendSize bytes are passed on; totalSize is used nowhere else. For example, totalSize
    // 1000 with sendSize 400 logs this warning and sends 400 bytes.
    if (sendSize < totalSize) {
        LOG_WARNING(kLog,
                    "RecordGameData: chunked send not supported (totalSize={} sendSize={}); "
                    "storing first chunk only",
                    totalSize, sendSize);
    }
    const Started s = BeginOperation(reqId);
    if (s.request == nullptr) {
        return s.code;
    }
    const s32 r =
        NpHandler::GetInstance().RecordGameData(s.userId, s.serviceLabel, boardId, s.pcId, score,
                                                static_cast<const u8*>(data), sendSize, s.request);
    return FinishOperation(s.request, r, async);
}

s32 GetGameDataImpl(s32 reqId, u32 boardId, const OrbisNpId* npId, u64* totalSize, u64 recvSize,
                    void* data, void* option, bool async) {
    LOG_INFO(kLog,
             "called reqId={}, boardId={}, npId={}, totalSize={}, recvSize={}, data={}, "
             "option={}",
             reqId, boardId, fmt::ptr(npId), fmt::ptr(totalSize), recvSize, fmt::ptr(data),
             fmt::ptr(option));
    // Unlike the other operations, npId is checked before `option`.
    if (npId == nullptr) {
        LOG_ERROR(kLog, "GetGameData: npId must be non-null");
        return kErrInsufficientArgument;
    }
    if (option != nullptr) {
        LOG_ERROR(kLog, "GetGameData: option must be null, got {}", fmt::ptr(option));
        return kErrInvalidArgument;
    }
    const Started s = BeginOperation(reqId);
    if (s.request == nullptr) {
        return s.code;
    }
    const std::string npid(OnlineIdText(npId->handle));
    // This check runs after BeginOperation, so the request has to be completed here. Otherwise a
    // later WaitAsync on it would block forever.
    if (npid.empty()) {
        LOG_ERROR(kLog, "GetGameData: npId.handle.data is empty");
        // Completed with the refusal, so a later wait does not hang.
        s.request->SetResult(kErrInvalidArgument);
        return kErrInvalidArgument;
    }
    const s32 r = NpHandler::GetInstance().GetGameData(s.userId, s.serviceLabel, boardId, npid,
                                                       s.pcId, static_cast<u8*>(data), recvSize,
                                                       totalSize, s.request);
    return FinishOperation(s.request, r, async);
}

s32 GetGameDataByAccountIdImpl(s32 reqId, u32 boardId, u64 accountId, u64* totalSize, u64 recvSize,
                               void* data, void* option, bool async) {
    LOG_INFO(kLog,
             "called reqId={}, boardId={}, accountId={}, totalSize={}, recvSize={}, data={}, "
             "option={}",
             reqId, boardId, accountId, fmt::ptr(totalSize), recvSize, fmt::ptr(data),
             fmt::ptr(option));
    if (option != nullptr) {
        LOG_ERROR(kLog, "GetGameDataByAccountId: option must be null, got {}", fmt::ptr(option));
        return kErrInvalidArgument;
    }
    // Account id 0 is refused before the request is looked up, so the request stays usable.
    if (accountId == 0) {
        LOG_ERROR(kLog, "GetGameDataByAccountId: accountId must be non-zero");
        return kErrInvalidArgument;
    }
    const Started s = BeginOperation(reqId);
    if (s.request == nullptr) {
        return s.code;
    }
    const s32 r = NpHandler::GetInstance().GetGameDataByAccountId(
        s.userId, s.serviceLabel, boardId, accountId, s.pcId, static_cast<u8*>(data), recvSize,
        totalSize, s.request);
    return FinishOperation(s.request, r, async);
}

s32 GetBoardInfoImpl(s32 reqId, u32 boardId, OrbisNpScoreBoardInfo* boardInfo, void* option,
                     bool async) {
    LOG_INFO(kLog, "called reqId={}, boardId={}, boardInfo={}, option={}", reqId, boardId,
             fmt::ptr(boardInfo), fmt::ptr(option));
    if (option != nullptr) {
        LOG_ERROR(kLog, "GetBoardInfo: option must be null, got {}", fmt::ptr(option));
        return kErrInvalidArgument;
    }
    s32 firmware = 0;
    {
        // Read under g_mutex because RegisterLib and ResetForTests write it.
        std::lock_guard guard(g_mutex);
        firmware = g_firmware_version;
    }
    // A null boardInfo is refused only when the compiled SDK version is at or above kBoardInfoSdk.
    // Older versions, including -1 before registration, fall through to the no-op below.
    if (boardInfo == nullptr && firmware >= kBoardInfoSdk) {
        LOG_ERROR(kLog, "GetBoardInfo: boardInfo must be non-null");
        return kErrInsufficientArgument;
    }
    const Started s = BeginOperation(reqId);
    if (s.request == nullptr) {
        return s.code;
    }
    if (boardInfo == nullptr) {
        LOG_INFO(kLog, "GetBoardInfo: legacy SDK with null boardInfo — no-op success");
        // Completed with its success, so a later wait does not hang.
        return CompleteLocally(s.request, 0, async);
    }
    // Zeroed before the handler runs, so any field the handler leaves unset reads as 0.
    std::memset(boardInfo, 0, sizeof(*boardInfo));
    const s32 r = NpHandler::GetInstance().GetBoardInfo(s.userId, s.serviceLabel, boardId,
                                                        boardInfo, s.request);
    return FinishOperation(s.request, r, async);
}

/// The comment's length when it ends within 256 bytes; -1 when it does not.
s64 CommentLength(const char* comment) {
    // Reads at most 256 bytes. A 255-byte comment gives 255, and anything with no NUL in the first
    // 256 bytes gives -1.
    const std::size_t n = strnlen(comment, kMaxCensorLength + 1);
    return n > kMaxCensorLength ? -1 : static_cast<s64>(n);
}

std::string_view LoggedComment(const char* comment) {
    // Bounded so the log line never reads more than 256 bytes of an unterminated comment.
    return comment != nullptr ? BoundedText(comment, kMaxCensorLength + 1) : "null";
}

/// The two local comment checks: `sanitizedComment` (the sanitising form only, where it
/// is required) receives the comment unchanged.
s32 CommentImpl(const char* name, s32 reqId, const char* comment, char* sanitizedComment,
                bool sanitize, void* option, bool async) {
    // Neither form sends anything. Censoring only checks the length, and sanitising copies the
    // comment as it is.
    if (option != nullptr) {
        LOG_ERROR(kLog, "{}: option must be null, got {}", name, fmt::ptr(option));
        return kErrInvalidArgument;
    }
    if (comment == nullptr) {
        LOG_ERROR(kLog, "{}: comment must be non-null", name);
        return kErrInsufficientArgument;
    }
    if (sanitize && sanitizedComment == nullptr) {
        LOG_ERROR(kLog, "{}: sanitizedComment must be non-null", name);
        return kErrInsufficientArgument;
    }
    const Started s = BeginOperation(reqId);
    if (s.request == nullptr) {
        return s.code;
    }
    const s64 length = CommentLength(comment);
    // Refused after BeginOperation, so the request is completed with the same code to keep a later
    // wait from hanging.
    if (length < 0) {
        LOG_ERROR(kLog, "{}: comment too long (max {} chars + null)", name, kMaxCensorLength);
        // Completed with the refusal, so a later wait does not hang.
        s.request->SetResult(kErrInvalidArgument);
        return kErrInvalidArgument;
    }
    if (sanitize) {
        // Copies the terminator too (length + 1 bytes). memmove keeps the copy correct when both
        // pointers name the same buffer.
        std::memmove(sanitizedComment, comment, static_cast<std::size_t>(length) + 1);
    }
    LOG_INFO(kLog, "{}: reqId={} len={} (passthrough)", name, reqId, length);
    // For example, a 10-byte comment returns 0, and a synchronous caller gets back the stored 0
    // from Wait.
    return CompleteLocally(s.request, 0, async);
}

s32 CensorCommentImpl(s32 reqId, const char* comment, void* option, bool async) {
    LOG_INFO(kLog, "called reqId={}, comment={}, option={}", reqId, LoggedComment(comment),
             fmt::ptr(option));
    return CommentImpl("CensorComment", reqId, comment, nullptr, false, option, async);
}

s32 SanitizeCommentImpl(s32 reqId, const char* comment, char* sanitizedComment, void* option,
                        bool async) {
    LOG_INFO(kLog, "called reqId={}, comment={}, sanitizedComment={}, option={}", reqId,
             LoggedComment(comment), fmt::ptr(sanitizedComment), fmt::ptr(option));
    return CommentImpl("SanitizeComment", reqId, comment, sanitizedComment, true, option, async);
}

} // namespace

s32 sceNpScoreRecordScore(s32 reqId, u32 boardId, s64 score,
                          const OrbisNpScoreComment* scoreComment,
                          const OrbisNpScoreGameInfo* gameInfo, u32* tmpRank,
                          const OrbisRtcTick* compareDate, void* option) {
    // The synchronous and asynchronous exports below differ only in the last flag passed to the
    // shared implementation, which picks between blocking in Wait and returning at once.
    LOG_INFO(kLog,
             "reqId={} boardId={} score={} scoreComment={} gameInfo={} tmpRank={} "
             "compareDate={} option={}",
             reqId, boardId, score, fmt::ptr(scoreComment), fmt::ptr(gameInfo), fmt::ptr(tmpRank),
             fmt::ptr(compareDate), fmt::ptr(option));
    return RecordScoreImpl(reqId, boardId, score, scoreComment, gameInfo, tmpRank, option, false);
}

s32 sceNpScoreRecordScoreAsync(s32 reqId, u32 boardId, s64 score,
                               const OrbisNpScoreComment* scoreComment,
                               const OrbisNpScoreGameInfo* gameInfo, u32* tmpRank,
                               const OrbisRtcTick* compareDate, void* option) {
    LOG_INFO(kLog,
             "called reqId={}, boardId={}, score={}, scoreComment={}, gameInfo={}, tmpRank={}, "
             "compareDate={}, option={}",
             reqId, boardId, score, fmt::ptr(scoreComment), fmt::ptr(gameInfo), fmt::ptr(tmpRank),
             fmt::ptr(compareDate), fmt::ptr(option));
    return RecordScoreImpl(reqId, boardId, score, scoreComment, gameInfo, tmpRank, option, true);
}

s32 sceNpScoreRecordGameData(s32 reqId, u32 boardId, s64 score, u64 totalSize, u64 sendSize,
                             const void* data, void* option) {
    return RecordGameDataImpl(reqId, boardId, score, totalSize, sendSize, data, option, false);
}

s32 sceNpScoreRecordGameDataAsync(s32 reqId, u32 boardId, s64 score, u64 totalSize, u64 sendSize,
                                  const void* data, void* option) {
    return RecordGameDataImpl(reqId, boardId, score, totalSize, sendSize, data, option, true);
}

s32 sceNpScoreGetGameData(s32 reqId, u32 boardId, const OrbisNpId* npId, u64* totalSize,
                          u64 recvSize, void* data, void* option) {
    return GetGameDataImpl(reqId, boardId, npId, totalSize, recvSize, data, option, false);
}

s32 sceNpScoreGetGameDataAsync(s32 reqId, u32 boardId, const OrbisNpId* npId, u64* totalSize,
                               u64 recvSize, void* data, void* option) {
    return GetGameDataImpl(reqId, boardId, npId, totalSize, recvSize, data, option, true);
}

s32 sceNpScoreGetGameDataByAccountId(s32 reqId, u32 boardId, u64 accountId, u64* totalSize,
                                     u64 recvSize, void* data, void* option) {
    return GetGameDataByAccountIdImpl(reqId, boardId, accountId, totalSize, recvSize, data, option,
                                      false);
}

s32 sceNpScoreGetGameDataByAccountIdAsync(s32 reqId, u32 boardId, u64 accountId, u64* totalSize,
                                          u64 recvSize, void* data, void* option) {
    return GetGameDataByAccountIdImpl(reqId, boardId, accountId, totalSize, recvSize, data, option,
                                      true);
}

s32 sceNpScoreGetBoardInfo(s32 reqId, u32 boardId, OrbisNpScoreBoardInfo* boardInfo, void* option) {
    return GetBoardInfoImpl(reqId, boardId, boardInfo, option, false);
}

s32 sceNpScoreGetBoardInfoAsync(s32 reqId, u32 boardId, OrbisNpScoreBoardInfo* boardInfo,
                                void* option) {
    return GetBoardInfoImpl(reqId, boardId, boardInfo, option, true);
}

s32 sceNpScoreCensorComment(s32 reqId, const char* comment, void* option) {
    return CensorCommentImpl(reqId, comment, option, false);
}

s32 sceNpScoreCensorCommentAsync(s32 reqId, const char* comment, void* option) {
    return CensorCommentImpl(reqId, comment, option, true);
}

s32 sceNpScoreSanitizeComment(s32 reqId, const char* comment, char* sanitizedComment,
                              void* option) {
    return SanitizeCommentImpl(reqId, comment, sanitizedComment, option, false);
}

s32 sceNpScoreSanitizeCommentAsync(s32 reqId, const char* comment, char* sanitizedComment,
                                   void* option) {
    return SanitizeCommentImpl(reqId, comment, sanitizedComment, option, true);
}

s32 sceNpScoreSetPlayerCharacterId(s32 id, s32 pcId) {
    // Negative ids are refused; pcId 0 is accepted.
    if (pcId < 0) {
        LOG_ERROR(kLog, "SetPlayerCharacterId: pcId={} < 0", pcId);
        return kErrInvalidArgument;
    }
    std::lock_guard guard(g_mutex);
    // The id is looked up as a title context first, then as a request. If context 3 and request 3
    // both exist, only the context changes, and request 3 keeps the pcId it copied at creation.
    if (const auto ctx = g_title_ctxs.find(id); ctx != g_title_ctxs.end()) {
        ctx->second.pcId = pcId;
        LOG_INFO(kLog, "SetPlayerCharacterId: titleCtxId={} pcId={}", id, pcId);
        return 0;
    }
    if (const auto req = g_requests.find(id); req != g_requests.end()) {
        req->second->pcId = pcId;
        LOG_INFO(kLog, "SetPlayerCharacterId: reqId={} pcId={}", id, pcId);
        return 0;
    }
    LOG_ERROR(kLog, "SetPlayerCharacterId: invalid id {}", id);
    return kErrInvalidId;
}

// ---- Accepted and ignored -----------------------------------------------------------

s32 sceNpScoreChangeModeForOtherSaveDataOwners() {
    // Accepts any call and returns 0 without changing any state.
    LOG_ERROR(kLog, "(STUBBED) called");
    return 0;
}

// Returns 0 and creates nothing; no id is allocated, so the result names no context.
s32 sceNpScoreCreateTitleCtx() {
    LOG_ERROR(kLog, "(STUBBED) called");
    return 0;
}

// Each generated function logs every argument and returns 0, leaving all output arrays and
// totalRecord unwritten. The body names the parameters declared by NP_SCORE_RANGE_ARGS, so the two
// must keep the same names.
#define NP_SCORE_CROSS_SAVE_RANGE(name, rank_type, start_type, start_name, option_type, text)      \
    s32 name(NP_SCORE_RANGE_ARGS(rank_type, start_type, start_name, option_type)) {                \
        LOG_ERROR(kLog,                                                                            \
                  "(STUBBED) called reqId={}, boardId={}, " text "={}, rankArray={}, "             \
                  "rankArraySize={}, commentArray={}, commentArraySize={}, infoArray={}, "         \
                  "infoArraySize={}, arrayNum={}, lastSortDate={}, totalRecord={}, option={}",     \
                  reqId, boardId, start_name, fmt::ptr(rankArray), rankArraySize,                  \
                  fmt::ptr(commentArray), commentArraySize, fmt::ptr(infoArray), infoArraySize,    \
                  arrayNum, fmt::ptr(lastSortDate), fmt::ptr(totalRecord), fmt::ptr(option));      \
        return 0;                                                                                  \
    }
NP_SCORE_CROSS_SAVE_RANGE(sceNpScoreGetFriendsRankingForCrossSave, OrbisNpScoreRankDataForCrossSave,
                          s32, includeSelf, OrbisNpScoreGetFriendRankingOptParam, "includeSelf")
NP_SCORE_CROSS_SAVE_RANGE(sceNpScoreGetFriendsRankingForCrossSaveAsync,
                          OrbisNpScoreRankDataForCrossSave, s32, includeSelf,
                          OrbisNpScoreGetFriendRankingOptParam, "includeSelf")
NP_SCORE_CROSS_SAVE_RANGE(sceNpScoreGetRankingByRangeForCrossSave, OrbisNpScoreRankDataForCrossSave,
                          u32, startSerialRank, void, "startSerialRank")
NP_SCORE_CROSS_SAVE_RANGE(sceNpScoreGetRankingByRangeForCrossSaveAsync,
                          OrbisNpScoreRankDataForCrossSave, u32, startSerialRank, void,
                          "startSerialRank")
#undef NP_SCORE_CROSS_SAVE_RANGE

#define NP_SCORE_CROSS_SAVE_IDS(name, id_type, text)                                               \
    s32 name(NP_SCORE_ID_ARGS(id_type, OrbisNpScorePlayerRankDataForCrossSave)) {                  \
        LOG_ERROR(kLog,                                                                            \
                  "(STUBBED) called reqId={}, boardId={}, " text "={}, " text "Size={}, "          \
                  "rankArray={}, rankArraySize={}, commentArray={}, commentArraySize={}, "         \
                  "infoArray={}, infoArraySize={}, arrayNum={}, lastSortDate={}, "                 \
                  "totalRecord={}, option={}",                                                     \
                  reqId, boardId, fmt::ptr(idArray), idArraySize, fmt::ptr(rankArray),             \
                  rankArraySize, fmt::ptr(commentArray), commentArraySize, fmt::ptr(infoArray),    \
                  infoArraySize, arrayNum, fmt::ptr(lastSortDate), fmt::ptr(totalRecord),          \
                  fmt::ptr(option));                                                               \
        return 0;                                                                                  \
    }
NP_SCORE_CROSS_SAVE_IDS(sceNpScoreGetRankingByAccountIdForCrossSave, u64, "accountIdArray")
NP_SCORE_CROSS_SAVE_IDS(sceNpScoreGetRankingByAccountIdForCrossSaveAsync, u64, "accountIdArray")
NP_SCORE_CROSS_SAVE_IDS(sceNpScoreGetRankingByAccountIdPcIdForCrossSave, OrbisNpScoreAccountIdPcId,
                        "idArray")
NP_SCORE_CROSS_SAVE_IDS(sceNpScoreGetRankingByAccountIdPcIdForCrossSaveAsync,
                        OrbisNpScoreAccountIdPcId, "idArray")
#undef NP_SCORE_CROSS_SAVE_IDS

s32 sceNpScoreSetThreadParam(s32 threadPriority, u64 cpuAffinityMask) {
    // Priority and affinity are only logged; no thread is created or changed.
    LOG_ERROR(kLog, "(STUBBED) called threadPriority={}, cpuAffinityMask={:#x}", threadPriority,
              cpuAffinityMask);
    return 0;
}

s32 sceNpScoreSetTimeout(s32 id, s32 resolveRetry, s32 resolveTimeout, s32 connTimeout,
                         s32 sendTimeout, s32 recvTimeout) {
    // The timeouts are only logged; no operation here uses them.
    LOG_ERROR(kLog,
              "(STUBBED) called id={}, resolveRetry={}, resolveTimeout={}, connTimeout={}, "
              "sendTimeout={}, recvTimeout={}",
              id, resolveRetry, resolveTimeout, connTimeout, sendTimeout, recvTimeout);
    return 0;
}

// ---- Registration -------------------------------------------------------------------

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    u32 version = 0;
    // The SDK version is stored before any export is added, so GetBoardInfo's null check already
    // sees it. Startup stops on failure.
    const s32 result = Libraries::Kernel::sceKernelGetCompiledSdkVersion(&version);
    ASSERT_MSG(result == 0, "Failed to get compiled SDK version.");
    {
        std::lock_guard guard(g_mutex);
        g_firmware_version = static_cast<s32>(version);
    }
// First pass over the exports list: every entry goes under "libSceNpScore".
#define NP_SCORE_EXPORT(name, nid, compat)                                                         \
    sym->AddSymbol(nid, "libSceNpScore", "libSceNpScore", 0, reinterpret_cast<const void*>(&name));
#include "core/libraries/np/np_score_exports.inc"
#undef NP_SCORE_EXPORT
// Second pass over the same list: only entries whose compat flag is true are added again under
// "libSceNpScoreCompat", with module "libSceNpScore".
#define NP_SCORE_EXPORT(name, nid, compat)                                                         \
    if (compat) {                                                                                  \
        sym->AddSymbol(nid, "libSceNpScoreCompat", "libSceNpScore", 0,                             \
                       reinterpret_cast<const void*>(&name));                                      \
    }
#include "core/libraries/np/np_score_exports.inc"
#undef NP_SCORE_EXPORT
}

void ResetForTests(s32 firmware_version) {
    std::lock_guard guard(g_mutex);
    // Each request is completed with kErrAborted before the table is cleared, so no thread stays
    // blocked in Wait.
    for (auto& [id, request] : g_requests) {
        request->SetResult(kErrAborted);
    }
    g_requests.clear();
    g_title_ctxs.clear();
    // Resetting the counters makes the next context and request both get id 1 again.
    g_next_ctx_id = 1;
    g_next_req_id = 1;
    g_firmware_version = firmware_version;
}

} // namespace Libraries::Np::NpScore
