/*
 * Declares the score library's entry points and the game-visible structures they read, registered
 * with the loader's symbol resolver through RegisterLib. A game creates a title context, creates
 * requests under it, and passes a request id to each score operation. Most operations come as a
 * synchronous form and an Async form with identical parameters. Under the request protocol, the
 * Async form returns 0 once the request is handed on, and its outcome is read later through
 * sceNpScorePollAsync or sceNpScoreWaitAsync. The two parameter-list macros keep each family's
 * signatures identical across its plain, A, synchronous and asynchronous variants. The cross-save
 * stubs reuse the same macros with opaque record types.
 */
#pragma once

// The console's score-ranking library: title contexts bound to a local user, requests
// that complete exactly once, and the score operations, which reach the QuillNet server
// only through the NP handler. The comment checks are answered locally.

#include "common/types.h"
#include "core/libraries/np/np_score_request.h"
#include "core/libraries/np/np_types.h"

namespace Core::Loader {
// Forward-declared so this header needs only a pointer to the resolver, not the loader's own
// headers.
class SymbolsResolver;
}

namespace Libraries::Np::NpScore {

// Return codes of the score operations. The ranking queries return kErrInvalidAlignment when a
// byte size is not arrayNum times the record size. They return kErrTooManyNpIds only when an NP-id
// query asks for more than 101 entries. kErrInvalidId carries the same value that BeginOperation
// gives for an unknown request id.
inline constexpr s32 kErrTooMany = static_cast<s32>(0x80550706u);
inline constexpr s32 kErrInsufficientArgument = static_cast<s32>(0x8055070Cu);
inline constexpr s32 kErrInvalidId = static_cast<s32>(0x8055070Eu);
inline constexpr s32 kErrInvalidAlignment = static_cast<s32>(0x80550714u);
inline constexpr s32 kErrTooManyNpIds = static_cast<s32>(0x80550719u);
inline constexpr int kMaxTitleCtxs = 32;
inline constexpr int kMaxRequests = 32;

// Layout read straight from game memory, pinned at 44 bytes by the static_assert. The NP-id pair
// queries require idArraySize to be arrayNum times this size, so three pairs need exactly 132
// bytes.
struct OrbisNpScoreNpIdPcId {
    OrbisNpId npId;
    s32 pcId;
    u8 pad[4];
};
static_assert(sizeof(OrbisNpScoreNpIdPcId) == 44);

// Pinned at 16 bytes. The account-id pair queries expect idArraySize to be arrayNum times 16, for
// example 32 bytes for two pairs.
struct OrbisNpScoreAccountIdPcId {
    u64 accountId;
    s32 pcId;
    u8 pad[4];
};
static_assert(sizeof(OrbisNpScoreAccountIdPcId) == 16);

// Friends-query option, 24 bytes. It is accepted only with a non-zero includeSelf and with size
// equal to 24, and a non-null startSerialRank that points at 0 is refused.
struct OrbisNpScoreGetFriendRankingOptParam {
    u64 size;
    s32* startSerialRank;
    void* hits;
};
static_assert(sizeof(OrbisNpScoreGetFriendRankingOptParam) == 24);

/// Left opaque: only the cross-save stubs take them.
struct OrbisNpScoreRankDataForCrossSave;
struct OrbisNpScorePlayerRankDataForCrossSave;

using OrbisRtcTick = u64;

// ---- contexts and requests ----
s32 sceNpScoreCreateNpTitleCtx(u32 serviceLabel, const OrbisNpId* selfNpId);
// Takes a local user id where sceNpScoreCreateNpTitleCtx takes an NP id.
s32 sceNpScoreCreateNpTitleCtxA(u32 serviceLabel, s32 userId);
s32 sceNpScoreDeleteNpTitleCtx(s32 titleCtxId);
s32 sceNpScoreCreateRequest(s32 titleCtxId);
s32 sceNpScoreDeleteRequest(s32 reqId);
s32 sceNpScoreAbortRequest(s32 reqId);
s32 sceNpScorePollAsync(s32 reqId, s32* result);
s32 sceNpScoreWaitAsync(s32 reqId, s32* result);

// ---- ranking queries ----
#define NP_SCORE_RANGE_ARGS(rank_type, start_type, start_name, option_type)                        \
    s32 reqId, u32 boardId, start_type start_name, rank_type *rankArray, u64 rankArraySize,        \
        OrbisNpScoreComment *commentArray, u64 commentArraySize, OrbisNpScoreGameInfo *infoArray,  \
        u64 infoArraySize, u64 arrayNum, OrbisRtcTick *lastSortDate, u32 *totalRecord,             \
        option_type *option
// Each NP_SCORE_RANGE_ARGS expansion yields the same thirteen parameters. rank_type sets the rank
// array's record type, start_type and start_name set the third parameter, and option_type sets
// what the last pointer points to. Here the start is a u32 startSerialRank and the option is void.
s32 sceNpScoreGetRankingByRange(NP_SCORE_RANGE_ARGS(OrbisNpScoreRankData, u32, startSerialRank,
                                                    void));
s32 sceNpScoreGetRankingByRangeAsync(NP_SCORE_RANGE_ARGS(OrbisNpScoreRankData, u32, startSerialRank,
                                                         void));
s32 sceNpScoreGetRankingByRangeA(NP_SCORE_RANGE_ARGS(OrbisNpScoreRankDataA, u32, startSerialRank,
                                                     void));
s32 sceNpScoreGetRankingByRangeAAsync(NP_SCORE_RANGE_ARGS(OrbisNpScoreRankDataA, u32,
                                                          startSerialRank, void));
// Friends queries put an s32 includeSelf in the start slot and take the typed option struct, whose
// startSerialRank is where a zero start rank is caught.
s32 sceNpScoreGetFriendsRanking(NP_SCORE_RANGE_ARGS(OrbisNpScoreRankData, s32, includeSelf,
                                                    OrbisNpScoreGetFriendRankingOptParam));
s32 sceNpScoreGetFriendsRankingAsync(NP_SCORE_RANGE_ARGS(OrbisNpScoreRankData, s32, includeSelf,
                                                         OrbisNpScoreGetFriendRankingOptParam));
s32 sceNpScoreGetFriendsRankingA(NP_SCORE_RANGE_ARGS(OrbisNpScoreRankDataA, s32, includeSelf,
                                                     OrbisNpScoreGetFriendRankingOptParam));
s32 sceNpScoreGetFriendsRankingAAsync(NP_SCORE_RANGE_ARGS(OrbisNpScoreRankDataA, s32, includeSelf,
                                                          OrbisNpScoreGetFriendRankingOptParam));

// In this list, the id array and its byte size come before the rank array. The option is always a
// void pointer, which the ranking code requires to be null.
#define NP_SCORE_ID_ARGS(id_type, rank_type)                                                       \
    s32 reqId, u32 boardId, const id_type *idArray, u64 idArraySize, rank_type *rankArray,         \
        u64 rankArraySize, OrbisNpScoreComment *commentArray, u64 commentArraySize,                \
        OrbisNpScoreGameInfo *infoArray, u64 infoArraySize, u64 arrayNum,                          \
        OrbisRtcTick *lastSortDate, u32 *totalRecord, void *option
// NP-id queries fill OrbisNpScorePlayerRankData, while the account-id queries below fill
// OrbisNpScorePlayerRankDataA.
s32 sceNpScoreGetRankingByNpId(NP_SCORE_ID_ARGS(OrbisNpId, OrbisNpScorePlayerRankData));
s32 sceNpScoreGetRankingByNpIdAsync(NP_SCORE_ID_ARGS(OrbisNpId, OrbisNpScorePlayerRankData));
s32 sceNpScoreGetRankingByNpIdPcId(NP_SCORE_ID_ARGS(OrbisNpScoreNpIdPcId,
                                                    OrbisNpScorePlayerRankData));
s32 sceNpScoreGetRankingByNpIdPcIdAsync(NP_SCORE_ID_ARGS(OrbisNpScoreNpIdPcId,
                                                         OrbisNpScorePlayerRankData));
s32 sceNpScoreGetRankingByAccountId(NP_SCORE_ID_ARGS(u64, OrbisNpScorePlayerRankDataA));
s32 sceNpScoreGetRankingByAccountIdAsync(NP_SCORE_ID_ARGS(u64, OrbisNpScorePlayerRankDataA));
s32 sceNpScoreGetRankingByAccountIdPcId(NP_SCORE_ID_ARGS(OrbisNpScoreAccountIdPcId,
                                                         OrbisNpScorePlayerRankDataA));
s32 sceNpScoreGetRankingByAccountIdPcIdAsync(NP_SCORE_ID_ARGS(OrbisNpScoreAccountIdPcId,
                                                              OrbisNpScorePlayerRankDataA));

// ---- uploads, game data, board information, comments ----
s32 sceNpScoreRecordScore(s32 reqId, u32 boardId, s64 score,
                          const OrbisNpScoreComment* scoreComment,
                          const OrbisNpScoreGameInfo* gameInfo, u32* tmpRank,
                          const OrbisRtcTick* compareDate, void* option);
s32 sceNpScoreRecordScoreAsync(s32 reqId, u32 boardId, s64 score,
                               const OrbisNpScoreComment* scoreComment,
                               const OrbisNpScoreGameInfo* gameInfo, u32* tmpRank,
                               const OrbisRtcTick* compareDate, void* option);
s32 sceNpScoreRecordGameData(s32 reqId, u32 boardId, s64 score, u64 totalSize, u64 sendSize,
                             const void* data, void* option);
s32 sceNpScoreRecordGameDataAsync(s32 reqId, u32 boardId, s64 score, u64 totalSize, u64 sendSize,
                                  const void* data, void* option);
s32 sceNpScoreGetGameData(s32 reqId, u32 boardId, const OrbisNpId* npId, u64* totalSize,
                          u64 recvSize, void* data, void* option);
s32 sceNpScoreGetGameDataAsync(s32 reqId, u32 boardId, const OrbisNpId* npId, u64* totalSize,
                               u64 recvSize, void* data, void* option);
s32 sceNpScoreGetGameDataByAccountId(s32 reqId, u32 boardId, u64 accountId, u64* totalSize,
                                     u64 recvSize, void* data, void* option);
s32 sceNpScoreGetGameDataByAccountIdAsync(s32 reqId, u32 boardId, u64 accountId, u64* totalSize,
                                          u64 recvSize, void* data, void* option);
s32 sceNpScoreGetBoardInfo(s32 reqId, u32 boardId, OrbisNpScoreBoardInfo* boardInfo, void* option);
s32 sceNpScoreGetBoardInfoAsync(s32 reqId, u32 boardId, OrbisNpScoreBoardInfo* boardInfo,
                                void* option);
s32 sceNpScoreCensorComment(s32 reqId, const char* comment, void* option);
s32 sceNpScoreCensorCommentAsync(s32 reqId, const char* comment, void* option);
s32 sceNpScoreSanitizeComment(s32 reqId, const char* comment, char* sanitizedComment, void* option);
s32 sceNpScoreSanitizeCommentAsync(s32 reqId, const char* comment, char* sanitizedComment,
                                   void* option);
s32 sceNpScoreSetPlayerCharacterId(s32 id, s32 pcId);

// ---- accepted and ignored ----
s32 sceNpScoreChangeModeForOtherSaveDataOwners();
s32 sceNpScoreCreateTitleCtx();
s32 sceNpScoreGetFriendsRankingForCrossSave(NP_SCORE_RANGE_ARGS(
    OrbisNpScoreRankDataForCrossSave, s32, includeSelf, OrbisNpScoreGetFriendRankingOptParam));
s32 sceNpScoreGetFriendsRankingForCrossSaveAsync(NP_SCORE_RANGE_ARGS(
    OrbisNpScoreRankDataForCrossSave, s32, includeSelf, OrbisNpScoreGetFriendRankingOptParam));
s32 sceNpScoreGetRankingByAccountIdForCrossSave(
    NP_SCORE_ID_ARGS(u64, OrbisNpScorePlayerRankDataForCrossSave));
s32 sceNpScoreGetRankingByAccountIdForCrossSaveAsync(
    NP_SCORE_ID_ARGS(u64, OrbisNpScorePlayerRankDataForCrossSave));
s32 sceNpScoreGetRankingByAccountIdPcIdForCrossSave(
    NP_SCORE_ID_ARGS(OrbisNpScoreAccountIdPcId, OrbisNpScorePlayerRankDataForCrossSave));
s32 sceNpScoreGetRankingByAccountIdPcIdForCrossSaveAsync(
    NP_SCORE_ID_ARGS(OrbisNpScoreAccountIdPcId, OrbisNpScorePlayerRankDataForCrossSave));
s32 sceNpScoreGetRankingByRangeForCrossSave(NP_SCORE_RANGE_ARGS(OrbisNpScoreRankDataForCrossSave,
                                                                u32, startSerialRank, void));
s32 sceNpScoreGetRankingByRangeForCrossSaveAsync(
    NP_SCORE_RANGE_ARGS(OrbisNpScoreRankDataForCrossSave, u32, startSerialRank, void));
s32 sceNpScoreSetThreadParam(s32 threadPriority, u64 cpuAffinityMask);
s32 sceNpScoreSetTimeout(s32 id, s32 resolveRetry, s32 resolveTimeout, s32 connTimeout,
                         s32 sendTimeout, s32 recvTimeout);

/// Reads the game's SDK version, then 51 registrations under "libSceNpScore" and 11 under
/// "libSceNpScoreCompat".
void RegisterLib(Core::Loader::SymbolsResolver* sym);

/// Empties both tables and restarts both id counters at 1; sets the SDK version that the
/// board query reads (tests only).
void ResetForTests(s32 firmware_version);

} // namespace Libraries::Np::NpScore
