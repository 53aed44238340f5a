#pragma once

// One request of the score-ranking library and the score records the game hands in: a
// request completes exactly once (the first completion wins), and a reply fills the
// game's records only while it still holds the request's lock and the request is not
// complete, so an abort that has returned never sees a later write.

#include <condition_variable>
#include <mutex>

#include "common/types.h"
#include "core/libraries/np/np_types.h"

namespace Libraries::Np::NpScore {

inline constexpr s32 kErrSignedOut = static_cast<s32>(0x80550006u);
inline constexpr s32 kErrInvalidArgument = static_cast<s32>(0x80550704u);
inline constexpr s32 kErrNotAuthenticated = static_cast<s32>(0x80550705u);
inline constexpr s32 kErrAborted = static_cast<s32>(0x80550707u);
inline constexpr s32 kErrBadReply = static_cast<s32>(0x80550708u);

struct OrbisNpScoreRankData {
    OrbisNpId npId;
    u8 reserved[52];
    s32 pcId;
    u32 ordinalRank;
    u32 rank;
    u32 bestRank;
    s32 gameDataFlag;
    u8 reserved2[4];
    s64 score;
    u64 recordTick;
};
static_assert(sizeof(OrbisNpScoreRankData) == 128);

struct OrbisNpScoreRankDataA {
    OrbisNpId npId;
    u8 reserved[52];
    s32 pcId;
    u32 ordinalRank;
    u32 rank;
    u32 bestRank;
    s32 gameDataFlag;
    u8 reserved2[4];
    s64 score;
    u64 recordTick;
    u64 accountId;
    u8 reserved3[8];
};
static_assert(sizeof(OrbisNpScoreRankDataA) == 144);

struct OrbisNpScorePlayerRankData {
    s32 hasData;
    u8 pad[4];
    OrbisNpScoreRankData rankData;
};
static_assert(sizeof(OrbisNpScorePlayerRankData) == 136);

struct OrbisNpScorePlayerRankDataA {
    s32 hasData;
    u8 pad[4];
    OrbisNpScoreRankDataA rankData;
};
static_assert(sizeof(OrbisNpScorePlayerRankDataA) == 152);

struct OrbisNpScoreComment {
    char text[64];
};
static_assert(sizeof(OrbisNpScoreComment) == 64);

struct OrbisNpScoreGameInfo {
    u64 infoSize;
    u8 data[189];
    u8 pad[3];
};
static_assert(sizeof(OrbisNpScoreGameInfo) == 200);

struct OrbisNpScoreBoardInfo {
    u32 rankLimit;
    u32 updateMode;
    u32 sortMode;
    u32 uploadNumLimit;
    u64 uploadSizeLimit;
};
static_assert(sizeof(OrbisNpScoreBoardInfo) == 24);

class ScoreRequestCtx {
public:
    /// Completes the request unless it is complete already; wakes every waiter.
    void SetResult(s32 code) {
        Complete([code] { return code; });
    }

    /// Under the request's lock: when the request is still pending, runs `fill` (which
    /// may write the game's records) and completes the request with its result. Returns
    /// whether it ran.
    template <typename Fill>
    bool Complete(Fill&& fill) {
        {
            std::lock_guard guard(lock);
            if (done) {
                return false;
            }
            result = fill();
            done = true;
        }
        doneSignal.notify_all();
        return true;
    }

    /// Blocks until the request is complete; its result.
    s32 Wait() {
        std::unique_lock guard(lock);
        doneSignal.wait(guard, [this] { return done; });
        return result;
    }

    bool IsDone() const {
        std::lock_guard guard(lock);
        return done;
    }
    /// The result once complete (0 while pending).
    s32 Result() const {
        std::lock_guard guard(lock);
        return result;
    }

    mutable std::mutex lock;
    std::condition_variable doneSignal;
    s32 result = 0;
    bool done = false;
    s32 titleCtxId = 0;
    s32 userId = -1;
    s32 pcId = 0;
    u32* tmpRank = nullptr;
};

} // namespace Libraries::Np::NpScore
