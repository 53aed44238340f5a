// The score library's ranking queries: each kind checks its arguments in its own order,
// clears every output array as soon as that array's size has been checked, then sends
// the query through the NP handler.

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "common/log.h"
#include "core/libraries/np/np_handler.h"
#include "core/libraries/np/np_score.h"
#include "core/libraries/np/np_score_internal.h"

namespace Libraries::Np::NpScore {

namespace {

// Range and friends queries refuse an arrayNum above this with kErrInvalidArgument. Exactly 100 is
// accepted, and the later cast of arrayNum to u32 cannot lose bits.
constexpr u64 kMaxRangeEntries = 100;
// Cap for the id queries. The NP-id kinds refuse 102 or more with kErrTooManyNpIds, and the
// account-id kinds refuse it with kErrInvalidArgument.
constexpr u64 kMaxIdEntries = 101;
// Byte size of one record in the optional arrays. For arrayNum 10, commentArraySize must be
// exactly 10 times kCommentStride.
constexpr u64 kCommentStride = sizeof(OrbisNpScoreComment);
constexpr u64 kInfoStride = sizeof(OrbisNpScoreGameInfo);

// Zeroes a game buffer whose byte size has already been checked. A null pointer or a zero size
// leaves it untouched, so callers can pass absent arrays straight through.
void Clear(void* array, u64 size) {
    if (array != nullptr && size != 0) {
        std::memset(array, 0, size);
    }
}

/// Comment and info arrays: checked and cleared in this order; 0 or the refusal.
s32 CheckOptionalArrays(OrbisNpScoreComment* comments, u64 commentsSize,
                        OrbisNpScoreGameInfo* infos, u64 infosSize, u64 arrayNum,
                        const char* comment_message, const char* info_message) {
    // A null array skips both its check and its clear, so the size given with it is never looked
    // at. The comment array is checked and zeroed before the info array, so a bad infosSize
    // returns after the comments are already cleared.
    if (comments != nullptr) {
        if (commentsSize != arrayNum * kCommentStride) {
            // fmt::runtime lets the message come in as a runtime string. The got and expected
            // sizes fill whatever placeholders that message has.
            LOG_ERROR(kLog, fmt::runtime(comment_message), commentsSize, arrayNum * kCommentStride);
            return kErrInvalidAlignment;
        }
        Clear(comments, commentsSize);
    }
    if (infos != nullptr) {
        if (infosSize != arrayNum * kInfoStride) {
            LOG_ERROR(kLog, fmt::runtime(info_message), infosSize, arrayNum * kInfoStride);
            return kErrInvalidAlignment;
        }
        Clear(infos, infosSize);
    }
    return 0;
}

/// The rank array of a range or friends query: `arrayNum` plain or A records.
bool RankArraySizeFits(bool plain, u64 arrayNum, u64 rankArraySize) {
    // The record size depends on the variant. For arrayNum 5, a plain query needs 5 times
    // sizeof(OrbisNpScoreRankData) bytes, and an A query needs 5 times
    // sizeof(OrbisNpScoreRankDataA) bytes.
    const u64 expected =
        arrayNum * (plain ? sizeof(OrbisNpScoreRankData) : sizeof(OrbisNpScoreRankDataA));
    if (rankArraySize != expected) {
        LOG_ERROR(kLog, "Invalid alignment for rankArray (got {}, expected {} for {} variant)",
                  rankArraySize, expected, plain ? "non-A" : "A");
        return false;
    }
    return true;
}

/// The end of a range or friends query once its own checks passed: clears the rank
/// array, checks and clears the optional arrays, then sends through `send(started)`.
template <typename Send>
s32 ClearAndSend(s32 reqId, void* rankArray, u64 rankArraySize, OrbisNpScoreComment* commentArray,
                 u64 commentArraySize, OrbisNpScoreGameInfo* infoArray, u64 infoArraySize,
                 u64 arrayNum, bool async, Send&& send) {
    // The rank array is zeroed before the optional arrays are checked and before the request is
    // looked up. A refused comment size or an unknown reqId therefore still leaves the rank array
    // cleared.
    Clear(rankArray, rankArraySize);
    if (const s32 r = CheckOptionalArrays(commentArray, commentArraySize, infoArray, infoArraySize,
                                          arrayNum, "Invalid alignment for commentArray",
                                          "Invalid alignment for infoArray");
        r != 0) {
        return r;
    }
    // The request is looked up only after every argument check has passed, so argument errors win
    // over an unknown, aborted or completed request. A null request means s.code is already the
    // answer to return.
    const Started s = BeginOperation(reqId);
    if (s.request == nullptr) {
        return s.code;
    }
    // send runs the handler call against the request's user, service label and request.
    // FinishOperation turns that result into the return value: an asynchronous call returns 0, and
    // a synchronous one waits.
    return FinishOperation(s.request, send(s), async);
}

// Serves all four range queries; which of rankArray and aRankArray is set picks the record type.
// Checks run in this order: option, arrayNum cap, start rank, variant pointers, zero count, then
// rank size. For example, a non-null option with arrayNum 0 returns kErrInvalidArgument, because
// option is checked first.
s32 GetRankingByRangeImpl(s32 reqId, u32 boardId, u32 startSerialRank,
                          OrbisNpScoreRankData* rankArray, OrbisNpScoreRankDataA* aRankArray,
                          u64 rankArraySize, OrbisNpScoreComment* commentArray,
                          u64 commentArraySize, OrbisNpScoreGameInfo* infoArray, u64 infoArraySize,
                          u64 arrayNum, OrbisRtcTick* lastSortDate, u32* totalRecord, void* option,
                          bool async) {
    if (option != nullptr) {
        LOG_ERROR(kLog, "option argument is not supported");
        return kErrInvalidArgument;
    }
    if (arrayNum > kMaxRangeEntries) {
        LOG_ERROR(kLog, "arrayNum {} exceeds max {}", arrayNum, kMaxRangeEntries);
        return kErrInvalidArgument;
    }
    // Serial ranks start at 1, so 0 is the only refused value.
    if (startSerialRank == 0) {
        LOG_ERROR(kLog, "startSerialRank must be 1 or higher");
        return kErrInvalidArgument;
    }
    // The comparison is true when both pointers are null or both are set. Each public wrapper
    // passes its own rankArray in one slot and nullptr in the other, so this fires when the game
    // passed a null rankArray, and the query returns kErrInsufficientArgument.
    if ((rankArray == nullptr) == (aRankArray == nullptr)) {
        LOG_ERROR(kLog,
                  "GetRankingByRangeImpl: exactly one of rankArray ({}) and aRankArray ({}) "
                  "must be non-null",
                  fmt::ptr(rankArray), fmt::ptr(aRankArray));
        return kErrInsufficientArgument;
    }
    // Only reached with arrayNum 0 through 100, since larger counts were refused above.
    if (arrayNum == 0) {
        LOG_ERROR(kLog, "arrayNum must be > 0");
        return kErrInsufficientArgument;
    }
    const bool plain = rankArray != nullptr;
    if (!RankArraySizeFits(plain, arrayNum, rankArraySize)) {
        return kErrInvalidAlignment;
    }
    // ClearAndSend only zeroes bytes, so the typed pointer is erased here. The lambda below still
    // uses the typed pointer that matches plain.
    void* ranks = plain ? static_cast<void*>(rankArray) : static_cast<void*>(aRankArray);
    return ClearAndSend(
        reqId, ranks, rankArraySize, commentArray, commentArraySize, infoArray, infoArraySize,
        arrayNum, async, [&](const Started& s) {
            auto& handler = NpHandler::GetInstance();
            const u32 count = static_cast<u32>(arrayNum);
            return plain
                       ? handler.GetRankingByRange(s.userId, s.serviceLabel, boardId,
                                                   startSerialRank, count, rankArray, commentArray,
                                                   infoArray, lastSortDate, totalRecord, s.request)
                       : handler.GetRankingByRangeA(
                             s.userId, s.serviceLabel, boardId, startSerialRank, count, aRankArray,
                             commentArray, infoArray, lastSortDate, totalRecord, s.request);
        });
}

// Checks run in a different order from the range query. A bad variant pointer gives
// kErrInvalidArgument here, not kErrInsufficientArgument, and the rank size is checked before the
// option and the cap. For example, arrayNum 0 with rankArraySize 0 passes the size check, since 0
// times any record size is 0, and then returns kErrInsufficientArgument at the zero-count check.
s32 GetFriendsRankingImpl(s32 reqId, u32 boardId, s32 includeSelf, OrbisNpScoreRankData* rankArray,
                          OrbisNpScoreRankDataA* aRankArray, u64 rankArraySize,
                          OrbisNpScoreComment* commentArray, u64 commentArraySize,
                          OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                          OrbisRtcTick* lastSortDate, u32* totalRecord,
                          OrbisNpScoreGetFriendRankingOptParam* option, bool async) {
    if ((rankArray == nullptr) == (aRankArray == nullptr)) {
        LOG_ERROR(kLog,
                  "GetFriendsRankingImpl: exactly one of rankArray ({}) and aRankArray ({}) "
                  "must be non-null",
                  fmt::ptr(rankArray), fmt::ptr(aRankArray));
        return kErrInvalidArgument;
    }
    const bool plain = rankArray != nullptr;
    if (!RankArraySizeFits(plain, arrayNum, rankArraySize)) {
        return kErrInvalidAlignment;
    }
    // A zero start rank is noted while the option is read, but it is reported only after the cap
    // check. An arrayNum of 150 with a zero start rank therefore logs the count error.
    bool start_invalid = false;
    if (option != nullptr) {
        // The option may come only with a non-zero includeSelf.
        if (includeSelf == 0) {
            LOG_ERROR(kLog, "includeSelf is 0 but option struct is not null");
            return kErrInvalidArgument;
        }
        if (option->size != sizeof(OrbisNpScoreGetFriendRankingOptParam)) {
            LOG_ERROR(kLog, "Invalid size for option struct: {}", option->size);
            return kErrInvalidArgument;
        }
        // A null startSerialRank pointer counts as valid; only a pointed-to 0 is refused.
        start_invalid = option->startSerialRank != nullptr && *option->startSerialRank == 0;
    }
    if (arrayNum > kMaxRangeEntries) {
        LOG_ERROR(kLog, "arrayNum {} exceeds max {}", arrayNum, kMaxRangeEntries);
        return kErrInvalidArgument;
    }
    if (start_invalid) {
        LOG_ERROR(kLog, "startSerialRank must be 1 or higher");
        return kErrInvalidArgument;
    }
    if (arrayNum == 0) {
        LOG_ERROR(kLog, "arrayNum must be greater than 0");
        return kErrInsufficientArgument;
    }
    void* ranks = plain ? static_cast<void*>(rankArray) : static_cast<void*>(aRankArray);
    return ClearAndSend(
        reqId, ranks, rankArraySize, commentArray, commentArraySize, infoArray, infoArraySize,
        arrayNum, async, [&](const Started& s) {
            auto& handler = NpHandler::GetInstance();
            const u32 count = static_cast<u32>(arrayNum);
            // Any non-zero includeSelf, not just 1, asks for the caller's own entry.
            const bool self = includeSelf != 0;
            return plain ? handler.GetFriendsRanking(s.userId, s.serviceLabel, boardId, self, count,
                                                     rankArray, commentArray, infoArray,
                                                     lastSortDate, totalRecord, s.request)
                         : handler.GetFriendsRankingA(s.userId, s.serviceLabel, boardId, self,
                                                      count, aRankArray, commentArray, infoArray,
                                                      lastSortDate, totalRecord, s.request);
        });
}

/// NP-id queries, with (`pairs`) or without player character ids.
template <typename Id>
s32 GetRankingByNpIdKind(s32 reqId, u32 boardId, const Id* idArray, u64 idArraySize,
                         OrbisNpScorePlayerRankData* rankArray, u64 rankArraySize,
                         OrbisNpScoreComment* commentArray, u64 commentArraySize,
                         OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                         OrbisRtcTick* lastSortDate, u32* totalRecord, void* option, bool async) {
    // Chosen at compile time from the id type: OrbisNpScoreNpIdPcId selects the pair checks and
    // log texts.
    constexpr bool pairs = std::is_same_v<Id, OrbisNpScoreNpIdPcId>;
    if (option != nullptr) {
        LOG_ERROR(kLog, fmt::runtime(pairs ? "Invalid argument: option must be NULL"
                                           : "Invalid argument"));
        return kErrInvalidArgument;
    }
    // The pair kind checks pointers and a zero count before the cap, while the plain kind checks
    // the cap first. With arrayNum 200 and a null idArray, the pair kind returns
    // kErrInsufficientArgument, while the plain kind returns kErrTooManyNpIds.
    if (pairs) {
        if (rankArray == nullptr || idArray == nullptr || arrayNum == 0) {
            LOG_ERROR(kLog, "insufficient argument: idArray={}, arrayNum={}, rankArray={}",
                      fmt::ptr(idArray), arrayNum, fmt::ptr(rankArray));
            return kErrInsufficientArgument;
        }
    }
    if (arrayNum > kMaxIdEntries) {
        LOG_ERROR(kLog, "Too many npIds requested: {}", arrayNum);
        return kErrTooManyNpIds;
    }
    if (!pairs && (idArray == nullptr || rankArray == nullptr)) {
        LOG_ERROR(kLog, "insufficient argument: npIdArray={}, rankArray={}", fmt::ptr(idArray),
                  fmt::ptr(rankArray));
        return kErrInsufficientArgument;
    }
    // Both sizes are checked together. For two pairs, idArraySize must be 88, and rankArraySize
    // must be 2 times sizeof(OrbisNpScorePlayerRankData); a mismatch in either gives
    // kErrInvalidAlignment.
    if (idArraySize != arrayNum * sizeof(Id) ||
        rankArraySize != arrayNum * sizeof(OrbisNpScorePlayerRankData)) {
        LOG_ERROR(kLog,
                  fmt::runtime(pairs ? "Invalid alignment: idArraySize={}, rankArraySize={}"
                                     : "Invalid alignment: npIdArraySize={}, rankArraySize={}"),
                  idArraySize, rankArraySize);
        return kErrInvalidAlignment;
    }
    // Cleared before the optional arrays are checked, so a later alignment refusal still leaves
    // the rank array zeroed.
    Clear(rankArray, rankArraySize);
    if (const s32 r = CheckOptionalArrays(commentArray, commentArraySize, infoArray, infoArraySize,
                                          arrayNum, "Invalid alignment: commentArraySize={}",
                                          "Invalid alignment: infoArraySize={}");
        r != 0) {
        return r;
    }
    const Started s = BeginOperation(reqId);
    if (s.request == nullptr) {
        return s.code;
    }
    // Each id is turned into text through OnlineIdText of its handle. pc_ids stays empty for plain
    // ids; for pairs it runs alongside npids, entry i matching entry i.
    std::vector<std::string> npids;
    std::vector<s32> pc_ids;
    // Reads arrayNum entries, which the idArraySize check has tied to the game's buffer.
    for (u64 i = 0; i < arrayNum; ++i) {
        if constexpr (pairs) {
            npids.emplace_back(OnlineIdText(idArray[i].npId.handle));
            pc_ids.push_back(idArray[i].pcId);
        } else {
            npids.emplace_back(OnlineIdText(idArray[i].handle));
        }
    }
    const s32 r = NpHandler::GetInstance().GetRankingByNpId(
        s.userId, s.serviceLabel, boardId, npids, pc_ids, rankArray, commentArray, infoArray,
        lastSortDate, totalRecord, s.request);
    return FinishOperation(s.request, r, async);
}

/// Account-id queries, with (`pairs`) or without player character ids.
template <typename Id>
s32 GetRankingByAccountIdKind(s32 reqId, u32 boardId, const Id* idArray, u64 idArraySize,
                              OrbisNpScorePlayerRankDataA* rankArray, u64 rankArraySize,
                              OrbisNpScoreComment* commentArray, u64 commentArraySize,
                              OrbisNpScoreGameInfo* infoArray, u64 infoArraySize, u64 arrayNum,
                              OrbisRtcTick* lastSortDate, u32* totalRecord, void* option,
                              bool async) {
    // Unlike the NP-id kind, an arrayNum above the cap returns kErrInvalidArgument, and the cap is
    // checked before the pointers and the zero count.
    constexpr bool pairs = std::is_same_v<Id, OrbisNpScoreAccountIdPcId>;
    if (option != nullptr) {
        LOG_ERROR(kLog, fmt::runtime(pairs ? "Invalid argument: option must be NULL"
                                           : "Invalid argument"));
        return kErrInvalidArgument;
    }
    if (arrayNum > kMaxIdEntries) {
        LOG_ERROR(kLog, "Too many accountIds requested: {}", arrayNum);
        return kErrInvalidArgument;
    }
    if (idArray == nullptr || rankArray == nullptr || arrayNum == 0) {
        LOG_ERROR(kLog,
                  fmt::runtime(pairs
                                   ? "Insufficient arguments: arrayNum={}, rankArray={}, idArray={}"
                                   : "Insufficient arguments: arrayNum={}, rankArray={}, "
                                     "accountIdArray={}"),
                  arrayNum, fmt::ptr(rankArray), fmt::ptr(idArray));
        return kErrInsufficientArgument;
    }
    // The id array and rank array sizes are checked one after the other, each with its own message
    // and expected value.
    if (idArraySize != arrayNum * sizeof(Id)) {
        LOG_ERROR(kLog,
                  fmt::runtime(pairs ? "Invalid alignment for idArray: size {} does not match "
                                       "expected {}"
                                     : "Invalid alignment for accountIdArray: size {} does not "
                                       "match expected {}"),
                  idArraySize, arrayNum * sizeof(Id));
        return kErrInvalidAlignment;
    }
    const u64 expected = arrayNum * sizeof(OrbisNpScorePlayerRankDataA);
    if (rankArraySize != expected) {
        LOG_ERROR(kLog, "Invalid alignment for rankArray: size {} does not match expected {}",
                  rankArraySize, expected);
        return kErrInvalidAlignment;
    }
    Clear(rankArray, rankArraySize);
    if (const s32 r = CheckOptionalArrays(
            commentArray, commentArraySize, infoArray, infoArraySize, arrayNum,
            "Invalid alignment for commentArray: size {} does not match expected {}",
            "Invalid alignment for infoArray: size {} does not match expected {}");
        r != 0) {
        return r;
    }
    // Passing false keeps an unknown reqId silent in the log; the returned code is unchanged.
    const Started s = BeginOperation(reqId, false);
    if (s.request == nullptr) {
        return s.code;
    }
    // account_ids keeps the game's order; pc_ids is filled only for pairs, entry i matching entry
    // i.
    std::vector<u64> account_ids;
    std::vector<s32> pc_ids;
    for (u64 i = 0; i < arrayNum; ++i) {
        if constexpr (pairs) {
            account_ids.push_back(idArray[i].accountId);
            pc_ids.push_back(idArray[i].pcId);
        } else {
            account_ids.push_back(idArray[i]);
        }
    }
    const s32 r = NpHandler::GetInstance().GetRankingByAccountId(
        s.userId, s.serviceLabel, boardId, account_ids, pc_ids, rankArray, commentArray, infoArray,
        lastSortDate, totalRecord, s.request);
    return FinishOperation(s.request, r, async);
}

// start names the third parameter in the log text. NP_SCORE_RANGE_VALUES must be given the
// matching identifier, so that the values line up with the placeholders.
#define NP_SCORE_RANGE_TEXT(start)                                                                 \
    "called reqId={}, boardId={}, " start "={}, rankArray={}, rankArraySize={}, "                  \
    "commentArray={}, commentArraySize={}, infoArray={}, infoArraySize={}, arrayNum={}, "          \
    "lastSortDate={}, totalRecord={}, option={}"
#define NP_SCORE_RANGE_VALUES(start)                                                               \
    reqId, boardId, start, fmt::ptr(rankArray), rankArraySize, fmt::ptr(commentArray),             \
        commentArraySize, fmt::ptr(infoArray), infoArraySize, arrayNum, fmt::ptr(lastSortDate),    \
        fmt::ptr(totalRecord), fmt::ptr(option)
// ids appears twice, giving for example "npIdArray={}, npIdArraySize={}".
#define NP_SCORE_ID_TEXT(ids)                                                                      \
    "called reqId={}, boardId={}, " ids "={}, " ids "Size={}, rankArray={}, rankArraySize={}, "    \
    "commentArray={}, commentArraySize={}, infoArray={}, infoArraySize={}, arrayNum={}, "          \
    "lastSortDate={}, totalRecord={}, option={}"
#define NP_SCORE_ID_VALUES                                                                         \
    reqId, boardId, fmt::ptr(idArray), idArraySize, fmt::ptr(rankArray), rankArraySize,            \
        fmt::ptr(commentArray), commentArraySize, fmt::ptr(infoArray), infoArraySize, arrayNum,    \
        fmt::ptr(lastSortDate), fmt::ptr(totalRecord), fmt::ptr(option)
// Forwards every parameter in the order the two Kind templates take them; each wrapper appends its
// own async flag. The template's Id is deduced from idArray's type.
#define NP_SCORE_ID_FORWARD                                                                        \
    reqId, boardId, idArray, idArraySize, rankArray, rankArraySize, commentArray,                  \
        commentArraySize, infoArray, infoArraySize, arrayNum, lastSortDate, totalRecord, option

} // namespace

// The plain form puts the game's array in the rankArray slot, leaves the A slot null, and waits
// for the result.
s32 sceNpScoreGetRankingByRange(NP_SCORE_RANGE_ARGS(OrbisNpScoreRankData, u32, startSerialRank,
                                                    void)) {
    LOG_INFO(kLog, "called reqId={}, boardId={}, startSerialRank={}, arrayNum={}", reqId, boardId,
             startSerialRank, arrayNum);
    return GetRankingByRangeImpl(reqId, boardId, startSerialRank, rankArray, nullptr, rankArraySize,
                                 commentArray, commentArraySize, infoArray, infoArraySize, arrayNum,
                                 lastSortDate, totalRecord, option, false);
}

s32 sceNpScoreGetRankingByRangeAsync(NP_SCORE_RANGE_ARGS(OrbisNpScoreRankData, u32, startSerialRank,
                                                         void)) {
    LOG_INFO(kLog, NP_SCORE_RANGE_TEXT("startSerialRank"), NP_SCORE_RANGE_VALUES(startSerialRank));
    return GetRankingByRangeImpl(reqId, boardId, startSerialRank, rankArray, nullptr, rankArraySize,
                                 commentArray, commentArraySize, infoArray, infoArraySize, arrayNum,
                                 lastSortDate, totalRecord, option, true);
}

// The A forms swap the slots: nullptr in the plain slot and the game's array in aRankArray.
s32 sceNpScoreGetRankingByRangeA(NP_SCORE_RANGE_ARGS(OrbisNpScoreRankDataA, u32, startSerialRank,
                                                     void)) {
    LOG_INFO(kLog, NP_SCORE_RANGE_TEXT("startSerialRank"), NP_SCORE_RANGE_VALUES(startSerialRank));
    return GetRankingByRangeImpl(reqId, boardId, startSerialRank, nullptr, rankArray, rankArraySize,
                                 commentArray, commentArraySize, infoArray, infoArraySize, arrayNum,
                                 lastSortDate, totalRecord, option, false);
}

s32 sceNpScoreGetRankingByRangeAAsync(NP_SCORE_RANGE_ARGS(OrbisNpScoreRankDataA, u32,
                                                          startSerialRank, void)) {
    LOG_INFO(kLog, NP_SCORE_RANGE_TEXT("startSerialRank"), NP_SCORE_RANGE_VALUES(startSerialRank));
    return GetRankingByRangeImpl(reqId, boardId, startSerialRank, nullptr, rankArray, rankArraySize,
                                 commentArray, commentArraySize, infoArray, infoArraySize, arrayNum,
                                 lastSortDate, totalRecord, option, true);
}

// Generates the four friends wrappers. plain_arg and a_arg put the game's rankArray into one slot
// and nullptr into the other, which picks the record type inside GetFriendsRankingImpl.
#define NP_SCORE_FRIENDS(name, rank_type, plain_arg, a_arg, async)                                 \
    s32 name(                                                                                      \
        NP_SCORE_RANGE_ARGS(rank_type, s32, includeSelf, OrbisNpScoreGetFriendRankingOptParam)) {  \
        LOG_INFO(kLog, NP_SCORE_RANGE_TEXT("includeSelf"), NP_SCORE_RANGE_VALUES(includeSelf));    \
        return GetFriendsRankingImpl(reqId, boardId, includeSelf, plain_arg, a_arg, rankArraySize, \
                                     commentArray, commentArraySize, infoArray, infoArraySize,     \
                                     arrayNum, lastSortDate, totalRecord, option, async);          \
    }
NP_SCORE_FRIENDS(sceNpScoreGetFriendsRanking, OrbisNpScoreRankData, rankArray, nullptr, false)
NP_SCORE_FRIENDS(sceNpScoreGetFriendsRankingAsync, OrbisNpScoreRankData, rankArray, nullptr, true)
NP_SCORE_FRIENDS(sceNpScoreGetFriendsRankingA, OrbisNpScoreRankDataA, nullptr, rankArray, false)
NP_SCORE_FRIENDS(sceNpScoreGetFriendsRankingAAsync, OrbisNpScoreRankDataA, nullptr, rankArray, true)
#undef NP_SCORE_FRIENDS

s32 sceNpScoreGetRankingByNpId(NP_SCORE_ID_ARGS(OrbisNpId, OrbisNpScorePlayerRankData)) {
    LOG_INFO(kLog, NP_SCORE_ID_TEXT("npIdArray"), NP_SCORE_ID_VALUES);
    // Id is deduced as OrbisNpId, so the plain NP-id checks apply.
    return GetRankingByNpIdKind(NP_SCORE_ID_FORWARD, false);
}

s32 sceNpScoreGetRankingByNpIdAsync(NP_SCORE_ID_ARGS(OrbisNpId, OrbisNpScorePlayerRankData)) {
    LOG_INFO(kLog, "called reqId={}, boardId={}, arrayNum={}", reqId, boardId, arrayNum);
    return GetRankingByNpIdKind(NP_SCORE_ID_FORWARD, true);
}

s32 sceNpScoreGetRankingByNpIdPcId(NP_SCORE_ID_ARGS(OrbisNpScoreNpIdPcId,
                                                    OrbisNpScorePlayerRankData)) {
    LOG_ERROR(kLog,
              "called reqId={}, boardId={}, idArray={}, idArraySize={}, rankArray={}, "
              "rankArraySize={}, arrayNum={}",
              reqId, boardId, fmt::ptr(idArray), idArraySize, fmt::ptr(rankArray), rankArraySize,
              arrayNum);
    // Id is deduced as OrbisNpScoreNpIdPcId, so the pair checks apply and each pcId is sent
    // alongside its NP id.
    return GetRankingByNpIdKind(NP_SCORE_ID_FORWARD, false);
}

s32 sceNpScoreGetRankingByNpIdPcIdAsync(NP_SCORE_ID_ARGS(OrbisNpScoreNpIdPcId,
                                                         OrbisNpScorePlayerRankData)) {
    LOG_ERROR(kLog, "called reqId={}, boardId={}, arrayNum={}", reqId, boardId, arrayNum);
    return GetRankingByNpIdKind(NP_SCORE_ID_FORWARD, true);
}

s32 sceNpScoreGetRankingByAccountId(NP_SCORE_ID_ARGS(u64, OrbisNpScorePlayerRankDataA)) {
    LOG_INFO(kLog, NP_SCORE_ID_TEXT("accountIdArray"), NP_SCORE_ID_VALUES);
    return GetRankingByAccountIdKind(NP_SCORE_ID_FORWARD, false);
}

s32 sceNpScoreGetRankingByAccountIdAsync(NP_SCORE_ID_ARGS(u64, OrbisNpScorePlayerRankDataA)) {
    LOG_INFO(kLog, NP_SCORE_ID_TEXT("accountIdArray"), NP_SCORE_ID_VALUES);
    LOG_INFO(kLog,
             "reqId={} boardId={} accountIdArray={} accountIdArraySize={} arrayNum={} option={}",
             reqId, boardId, fmt::ptr(idArray), idArraySize, arrayNum, fmt::ptr(option));
    return GetRankingByAccountIdKind(NP_SCORE_ID_FORWARD, true);
}

s32 sceNpScoreGetRankingByAccountIdPcId(NP_SCORE_ID_ARGS(OrbisNpScoreAccountIdPcId,
                                                         OrbisNpScorePlayerRankDataA)) {
    LOG_INFO(kLog, NP_SCORE_ID_TEXT("idArray"), NP_SCORE_ID_VALUES);
    // Id is deduced as OrbisNpScoreAccountIdPcId, which sends each pcId alongside its account id.
    return GetRankingByAccountIdKind(NP_SCORE_ID_FORWARD, false);
}

s32 sceNpScoreGetRankingByAccountIdPcIdAsync(NP_SCORE_ID_ARGS(OrbisNpScoreAccountIdPcId,
                                                              OrbisNpScorePlayerRankDataA)) {
    LOG_INFO(kLog, NP_SCORE_ID_TEXT("idArray"), NP_SCORE_ID_VALUES);
    return GetRankingByAccountIdKind(NP_SCORE_ID_FORWARD, true);
}

} // namespace Libraries::Np::NpScore
