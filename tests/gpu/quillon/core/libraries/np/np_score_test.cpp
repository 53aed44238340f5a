// The score library offline (no signed-in user): ids and limits, completion and waits,
// the argument checks of every query kind in order with their clearing, the uploads,
// game data, board information, comment checks, player character ids and the
// registration. An operation whose checks pass is refused by the NP handler with
// 0x80550006 here, which completes its request with that code.

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_common.h"
#include "core/libraries/np/np_score.h"
#include "core/libraries/np/np_tus.h"
#include "tests/gpu/quillon/core/libraries/np/np_nid_util.h"
#include "tests/gpu/quillon/core/libraries/np/np_routing_util.h"

namespace {

using namespace Libraries::Np;
using namespace Libraries::Np::NpScore;

// The result every call in these tables gets once all its argument checks pass, because no user is
// signed in; seeing it means the checks were passed.
constexpr s32 kOffline = kErrSignedOut;

// Each test starts and ends with a reset library, so context and request ids start again at 1 and
// the live limits start empty.
class NpScoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // BoardInfoByGameSdk resets again with a different value, which changes how a null board
        // is handled.
        ResetForTests(0x4500000);
    }
    void TearDown() override {
        ResetForTests(-1);
    }
    // Each call makes its own title context for a placeholder NP id and one request on it. Only 32
    // contexts can be live at once, so a test that calls this more than 32 times without a reset
    // gets an error instead of an id.
    s32 NewRequest() {
        const OrbisNpId self = MakeNpId("nobody");
        const s32 ctx = sceNpScoreCreateNpTitleCtx(0, &self);
        EXPECT_GT(ctx, 0);
        return sceNpScoreCreateRequest(ctx);
    }
    // Returns the stored result once the poll succeeds, and otherwise 0x7777 plus the poll's own
    // return. For example, a request that has not finished polls as 1, so this returns 0x7778. An
    // unknown id returns 0x7777 plus kErrInvalidId.
    static s32 Poll(s32 req) {
        s32 result = 0x7777;
        const s32 r = sceNpScorePollAsync(req, &result);
        return r == 0 ? result : 0x7777 + r;
    }
};

TEST_F(NpScoreTest, IdsAreNeverReusedAndLimitsAreShared) {
    const OrbisNpId self = MakeNpId("nobody");
    // A bad service label is reported ahead of the null NP id, so the label check comes first.
    EXPECT_EQ(sceNpScoreCreateNpTitleCtx(0xFFFFFFFFu, nullptr), kErrInvalidArgument);
    EXPECT_EQ(sceNpScoreCreateNpTitleCtx(0, nullptr), kErrInsufficientArgument);
    // The A form reports signed-out even for the label the plain form rejects, so its sign-in
    // check runs before its label check.
    EXPECT_EQ(sceNpScoreCreateNpTitleCtxA(0xFFFFFFFFu, 1), kErrSignedOut);
    std::vector<s32> ctxs;
    // The 32 contexts are numbered 1 to 32, in order of creation.
    for (int i = 0; i < 32; ++i) {
        ctxs.push_back(sceNpScoreCreateNpTitleCtx(7, &self));
        EXPECT_EQ(ctxs.back(), i + 1);
    }
    // The 33rd live context is refused.
    EXPECT_EQ(sceNpScoreCreateNpTitleCtx(7, &self), kErrTooMany);
    EXPECT_EQ(sceNpScoreDeleteNpTitleCtx(5), 0);
    EXPECT_EQ(sceNpScoreDeleteNpTitleCtx(5), kErrInvalidId);
    // Deleting context 5 frees a slot, but id 5 is not given out again; the next id is 33.
    EXPECT_EQ(sceNpScoreCreateNpTitleCtx(7, &self), 33);

    // 32 requests over all contexts together.
    for (int i = 0; i < 32; ++i) {
        // The requests alternate between contexts 1 and 2 and are numbered 1 to 32.
        EXPECT_EQ(sceNpScoreCreateRequest(ctxs[i % 2]), i + 1);
    }
    // The 33rd request is refused even on a third context, so the request limit counts all
    // contexts together.
    EXPECT_EQ(sceNpScoreCreateRequest(ctxs[3]), kErrTooMany);
    // Context 5 was deleted above, so a request on it is refused by id.
    EXPECT_EQ(sceNpScoreCreateRequest(5), kErrInvalidId);
    EXPECT_EQ(sceNpScoreDeleteRequest(32), 0);
    // As with contexts, the deleted request id 32 is not reused.
    EXPECT_EQ(sceNpScoreCreateRequest(ctxs[3]), 33);
    // Every operation on the deleted request is refused by id, even with a null result pointer.
    EXPECT_EQ(sceNpScorePollAsync(32, nullptr), kErrInvalidId);
    EXPECT_EQ(sceNpScoreWaitAsync(32, nullptr), kErrInvalidId);
    EXPECT_EQ(sceNpScoreAbortRequest(32), kErrInvalidId);
    EXPECT_EQ(sceNpScoreDeleteRequest(32), kErrInvalidId);
    // Deleting a context removes its requests.
    EXPECT_EQ(sceNpScoreDeleteNpTitleCtx(ctxs[0]), 0);
    // Context 1 held the odd-numbered requests, so request 1 is gone with it.
    EXPECT_EQ(sceNpScorePollAsync(1, nullptr), kErrInvalidId);
    // Request 2 belongs to context 2, so it still exists and has not finished.
    EXPECT_EQ(sceNpScorePollAsync(2, nullptr), 1);
}

TEST_F(NpScoreTest, BlockedWaitsWakeOnAbortDeleteAndContextDelete) {
    // The three ways to end a request that someone is waiting on: abort the request, delete the
    // request, or delete its context.
    const std::function<void(s32, s32)> enders[] = {
        [](s32 req, s32) { EXPECT_EQ(sceNpScoreAbortRequest(req), 0); },
        [](s32 req, s32) { EXPECT_EQ(sceNpScoreDeleteRequest(req), 0); },
        [](s32, s32 ctx) { EXPECT_EQ(sceNpScoreDeleteNpTitleCtx(ctx), 0); },
    };
    for (const auto& end : enders) {
        const OrbisNpId self = MakeNpId("nobody");
        const s32 ctx = sceNpScoreCreateNpTitleCtx(0, &self);
        const s32 req = sceNpScoreCreateRequest(ctx);
        ASSERT_GT(req, 0);
        // A fresh request polls as 1 (not finished), so the wait below blocks.
        EXPECT_EQ(sceNpScorePollAsync(req, nullptr), 1);
        std::atomic<s32> woke{0};
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            s32 result = 0;
            EXPECT_EQ(sceNpScoreWaitAsync(req, &result), 0);
            woke = result;
            returned = true;
        });
        // The 20 ms pause gives the waiter time to block. The check after it only shows that the
        // wait had not returned within that time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(returned.load());
        // Whichever way the request ends, the wait returns 0 and reports the result kErrAborted.
        end(req, ctx);
        waiter.join();
        EXPECT_EQ(woke.load(), kErrAborted);
    }
}

TEST_F(NpScoreTest, AbortedAndCompletedRequests) {
    const s32 req = NewRequest();
    EXPECT_EQ(sceNpScoreAbortRequest(req), 0);
    // Aborting a request twice is accepted both times.
    EXPECT_EQ(sceNpScoreAbortRequest(req), 0);
    EXPECT_EQ(Poll(req), kErrAborted);
    // After the checks (the rank array is cleared), the aborted request refuses.
    std::vector<OrbisNpScoreRankData> ranks(2);
    // The 0xEE bytes cover both 128-byte entries, so any byte that later reads 0 was cleared by
    // the call.
    std::memset(ranks.data(), 0xEE, 256);
    // Two entries with a 256-byte array pass the checks. The call then refuses because the request
    // was aborted, but only after the whole array has been zeroed.
    EXPECT_EQ(sceNpScoreGetRankingByRange(req, 1, 1, ranks.data(), 256, nullptr, 0, nullptr, 0, 2,
                                          nullptr, nullptr, nullptr),
              kErrAborted);
    EXPECT_EQ(ranks[1].score, 0);

    // A request that completed (here by the local comment check) answers a second
    // operation with its stored result and sends nothing.
    const s32 done = NewRequest();
    EXPECT_EQ(sceNpScoreCensorCommentAsync(done, "fine", nullptr), 0);
    EXPECT_EQ(Poll(done), 0);
    // The completed request gives back its stored 0 and does not start a new operation.
    EXPECT_EQ(sceNpScoreRecordScore(done, 1, 10, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // A handler refusal completes the request with its code.
    const s32 refused = NewRequest();
    // The handler's refusal is returned by the async call itself and is also stored as the
    // request's result.
    EXPECT_EQ(
        sceNpScoreRecordScoreAsync(refused, 1, 10, nullptr, nullptr, nullptr, nullptr, nullptr),
        kOffline);
    EXPECT_EQ(Poll(refused), kOffline);
    EXPECT_EQ(sceNpScorePollAsync(refused, nullptr), 0); // null result: nothing written
}

// One check-order table per query kind: each row gives the arguments and the result;
// `cleared` is whether the rank array was zeroed.
struct RangeCase {
    // Label printed when a row fails.
    const char* what;
    // When set, the row calls sceNpScoreGetRankingByRangeA, whose rank entries the rows size at
    // 144 bytes (14400 for 100 entries) instead of 128.
    bool a_form;
    u32 start;
    // Byte sizes of the three arrays and the number of entries asked for. The rows pass only when
    // each size matches the count; for example, 2 entries need 256, 128 and 400 bytes.
    u64 rank_size, comment_size, info_size, num;
    // Each flag passes the matching buffer, or null when it is false.
    bool with_rank, with_comment, with_info, with_option;
    s32 want;
    bool cleared;
};

TEST_F(NpScoreTest, RangeChecksInOrder) {
    const RangeCase cases[] = {
        {"fits 100", false, 1, 12800, 0, 0, 100, true, false, false, false, kOffline, true},
        {"A fits 100", true, 1, 14400, 0, 0, 100, true, false, false, false, kOffline, true},
        {"101 entries", false, 1, 12928, 0, 0, 101, true, false, false, false, kErrInvalidArgument,
         false},
        {"option", false, 1, 128, 0, 0, 1, true, false, false, true, kErrInvalidArgument, false},
        {"start 0 before arrays", false, 0, 5, 0, 0, 1, false, false, false, false,
         kErrInvalidArgument, false},
        {"no rank array", false, 1, 128, 0, 0, 1, false, false, false, false,
         kErrInsufficientArgument, false},
        {"zero entries", false, 1, 0, 0, 0, 0, true, false, false, false, kErrInsufficientArgument,
         false},
        {"rank size", false, 1, 129, 0, 0, 1, true, false, false, false, kErrInvalidAlignment,
         false},
        {"A with plain size", true, 1, 128, 0, 0, 1, true, false, false, false,
         kErrInvalidAlignment, false},
        {"comment size", false, 1, 256, 127, 0, 2, true, true, false, false, kErrInvalidAlignment,
         true},
        {"info size", false, 1, 256, 128, 401, 2, true, true, true, false, kErrInvalidAlignment,
         true},
        {"all arrays", false, 1, 256, 128, 400, 2, true, true, true, false, kOffline, true},
    };
    for (const auto& c : cases) {
        const s32 req = NewRequest();
        // Each buffer is large enough for the biggest row (100 A entries take 14400 bytes) and is
        // filled with 0xEE so that any write can be seen.
        std::vector<u8> ranks(14400, 0xEE), comments(256, 0xEE), infos(800, 0xEE);
        char option = 0;
        void* rank = c.with_rank ? ranks.data() : nullptr;
        auto* comment =
            c.with_comment ? reinterpret_cast<OrbisNpScoreComment*>(comments.data()) : nullptr;
        auto* info = c.with_info ? reinterpret_cast<OrbisNpScoreGameInfo*>(infos.data()) : nullptr;
        void* opt = c.with_option ? &option : nullptr;
        const s32 got =
            c.a_form ? sceNpScoreGetRankingByRangeA(
                           req, 1, c.start, static_cast<OrbisNpScoreRankDataA*>(rank), c.rank_size,
                           comment, c.comment_size, info, c.info_size, c.num, nullptr, nullptr, opt)
                     : sceNpScoreGetRankingByRangeAsync(req, 1, c.start,
                                                        static_cast<OrbisNpScoreRankData*>(rank),
                                                        c.rank_size, comment, c.comment_size, info,
                                                        c.info_size, c.num, nullptr, nullptr, opt);
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(ranks[0], c.cleared ? 0 : 0xEE) << c.what;
        // This matches only the comment-size row, where the rank array was cleared but the
        // comments were left as they were.
        if (c.want == kErrInvalidAlignment && c.cleared && c.info_size == 0) {
            EXPECT_EQ(comments[0], 0xEE) << c.what; // a refused array stays as it was
        }
        // A row stopped by its arguments leaves the request untouched (it polls as 1, giving
        // 0x7778). A row that reaches the handler completes the request with kOffline.
        EXPECT_EQ(Poll(req), got == kOffline ? kOffline : 0x7778) << c.what;
    }
}

TEST_F(NpScoreTest, FriendsChecksInOrder) {
    struct Case {
        const char* what;
        s32 include_self;
        // with_rank passes the rank buffer or null; with_option passes the option struct or null.
        bool with_rank, with_option;
        // The first field of the option struct; the rows accept 24 and reject 16.
        u64 option_size;
        // Starting rank that the option points at; 0 is refused.
        s32 option_start;
        u64 rank_size, num;
        s32 want;
        bool cleared;
    };
    const Case cases[] = {
        {"no rank array", 0, false, false, 24, 1, 128, 1, kErrInvalidArgument, false},
        {"rank size first", 0, true, true, 24, 1, 129, 1, kErrInvalidAlignment, false},
        {"option without self", 0, true, true, 24, 1, 128, 1, kErrInvalidArgument, false},
        {"option size 16", 1, true, true, 16, 1, 128, 1, kErrInvalidArgument, false},
        {"101 entries", 1, true, false, 24, 1, 12928, 101, kErrInvalidArgument, false},
        {"start 0 after count", 1, true, true, 24, 0, 128, 1, kErrInvalidArgument, false},
        {"zero entries", 1, true, false, 24, 1, 0, 0, kErrInsufficientArgument, false},
        {"with option", 1, true, true, 24, 3, 256, 2, kOffline, true},
        {"plain", 0, true, false, 24, 1, 128, 1, kOffline, true},
    };
    for (const auto& c : cases) {
        const s32 req = NewRequest();
        std::vector<u8> ranks(12928, 0xEE);
        s32 start = c.option_start;
        // The option struct gets the row's size and a pointer to the row's starting rank.
        OrbisNpScoreGetFriendRankingOptParam option{c.option_size, &start, nullptr};
        const s32 got = sceNpScoreGetFriendsRankingAsync(
            req, 1, c.include_self,
            c.with_rank ? reinterpret_cast<OrbisNpScoreRankData*>(ranks.data()) : nullptr,
            c.rank_size, nullptr, 0, nullptr, 0, c.num, nullptr, nullptr,
            c.with_option ? &option : nullptr);
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(ranks[0], c.cleared ? 0 : 0xEE) << c.what;
    }
}

TEST_F(NpScoreTest, NpIdChecksInOrder) {
    struct Case {
        const char* what;
        bool pairs;
        u64 num, id_size, rank_size;
        bool with_ids, with_rank, with_option;
        s32 want;
        bool cleared;
    };
    const Case cases[] = {
        {"101 ids", false, 101, 101 * 36, 101 * 136, true, true, false, kOffline, true},
        {"102 ids", false, 102, 102 * 36, 102 * 136, true, true, false, kErrTooManyNpIds, false},
        {"option", false, 1, 36, 136, true, true, true, kErrInvalidArgument, false},
        {"no ids", false, 1, 36, 136, false, true, false, kErrInsufficientArgument, false},
        {"id size", false, 1, 37, 136, true, true, false, kErrInvalidAlignment, false},
        {"empty list", false, 0, 0, 0, true, true, false, kOffline, true},
        {"pairs 101", true, 101, 101 * 44, 101 * 136, true, true, false, kOffline, true},
        {"pairs 102", true, 102, 102 * 44, 102 * 136, true, true, false, kErrTooManyNpIds, false},
        {"pairs zero", true, 0, 0, 0, true, true, false, kErrInsufficientArgument, false},
        {"pairs null before count", true, 102, 0, 0, false, true, false, kErrInsufficientArgument,
         false},
        {"pairs stride", true, 1, 36, 136, true, true, false, kErrInvalidAlignment, false},
    };
    for (const auto& c : cases) {
        const s32 req = NewRequest();
        // The rank buffer has one spare byte so that ranks[rank_size] can act as a sentinel that
        // must never be written.
        std::vector<u8> ids(102 * 44, 0), ranks(102 * 136 + 1, 0xEE);
        char option = 0;
        void* rank = c.with_rank ? ranks.data() : nullptr;
        void* opt = c.with_option ? &option : nullptr;
        const s32 got =
            c.pairs
                ? sceNpScoreGetRankingByNpIdPcIdAsync(
                      req, 1,
                      c.with_ids ? reinterpret_cast<OrbisNpScoreNpIdPcId*>(ids.data()) : nullptr,
                      c.id_size, static_cast<OrbisNpScorePlayerRankData*>(rank), c.rank_size,
                      nullptr, 0, nullptr, 0, c.num, nullptr, nullptr, opt)
                : sceNpScoreGetRankingByNpIdAsync(
                      req, 1, c.with_ids ? reinterpret_cast<OrbisNpId*>(ids.data()) : nullptr,
                      c.id_size, static_cast<OrbisNpScorePlayerRankData*>(rank), c.rank_size,
                      nullptr, 0, nullptr, 0, c.num, nullptr, nullptr, opt);
        EXPECT_EQ(got, c.want) << c.what;
        // When the size is 0, ranks[0] is that sentinel, so the cleared check is skipped and the
        // line below checks it instead.
        if (c.rank_size > 0) {
            EXPECT_EQ(ranks[0], c.cleared ? 0 : 0xEE) << c.what;
        }
        EXPECT_EQ(ranks[c.rank_size], 0xEE) << c.what; // nothing beyond the given size
    }
}

TEST_F(NpScoreTest, AccountIdChecksInOrder) {
    struct Case {
        const char* what;
        bool pairs;
        u64 num, id_size, rank_size, comment_size;
        bool with_comment;
        s32 want;
        bool cleared;
    };
    const Case cases[] = {
        {"101 ids", false, 101, 808, 101 * 152, 0, false, kOffline, true},
        {"102 ids", false, 102, 816, 102 * 152, 0, false, kErrInvalidArgument, false},
        {"zero", false, 0, 0, 0, 0, false, kErrInsufficientArgument, false},
        {"id size", false, 1, 9, 152, 0, false, kErrInvalidAlignment, false},
        {"rank size", false, 1, 8, 144, 0, false, kErrInvalidAlignment, false},
        {"comment size", false, 1, 8, 152, 63, true, kErrInvalidAlignment, true},
        {"pairs", true, 2, 32, 304, 128, true, kOffline, true},
        {"pairs stride", true, 1, 8, 152, 0, false, kErrInvalidAlignment, false},
    };
    for (const auto& c : cases) {
        const s32 req = NewRequest();
        // The id buffer is filled with byte 1, so no account id in it is zero.
        std::vector<u8> ids(102 * 16, 1), ranks(102 * 152, 0xEE), comments(128, 0xEE);
        auto* comment =
            c.with_comment ? reinterpret_cast<OrbisNpScoreComment*>(comments.data()) : nullptr;
        auto* rank = reinterpret_cast<OrbisNpScorePlayerRankDataA*>(ranks.data());
        const s32 got =
            c.pairs ? sceNpScoreGetRankingByAccountIdPcIdAsync(
                          req, 1, reinterpret_cast<OrbisNpScoreAccountIdPcId*>(ids.data()),
                          c.id_size, rank, c.rank_size, comment, c.comment_size, nullptr, 0, c.num,
                          nullptr, nullptr, nullptr)
                    : sceNpScoreGetRankingByAccountIdAsync(
                          req, 1, reinterpret_cast<u64*>(ids.data()), c.id_size, rank, c.rank_size,
                          comment, c.comment_size, nullptr, 0, c.num, nullptr, nullptr, nullptr);
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(ranks[0], c.cleared ? 0 : 0xEE) << c.what;
    }
    // An unknown request is refused after the checks.
    std::vector<u8> ranks(152);
    const u64 id = 5;
    // Request 999 was never created; its arguments pass every check, so the id is what gets it
    // refused.
    EXPECT_EQ(sceNpScoreGetRankingByAccountId(
                  999, 1, &id, 8, reinterpret_cast<OrbisNpScorePlayerRankDataA*>(ranks.data()), 152,
                  nullptr, 0, nullptr, 0, 1, nullptr, nullptr, nullptr),
              kErrInvalidId);
}

TEST_F(NpScoreTest, UploadsAndGameData) {
    OrbisNpScoreGameInfo info{};
    char option = 0;
    const s32 req = NewRequest();
    // RecordScore refuses any non-null option.
    EXPECT_EQ(sceNpScoreRecordScore(req, 1, 5, nullptr, nullptr, nullptr, nullptr, &option),
              kErrInvalidArgument);
    // 190 is refused and 189 passes below, so 189 is the largest game info size that is accepted.
    info.infoSize = 190;
    EXPECT_EQ(sceNpScoreRecordScore(req, 1, 5, nullptr, &info, nullptr, nullptr, nullptr),
              kErrInvalidArgument);
    // A fresh request still polls as 1 (not finished) after the two refusals.
    EXPECT_EQ(sceNpScorePollAsync(req, nullptr), 1); // refusals leave the request alone
    info.infoSize = 189;
    EXPECT_EQ(sceNpScoreRecordScore(req, 1, 5, nullptr, &info, nullptr, nullptr, nullptr),
              kOffline);

    const u8 data[1000] = {};
    struct GameDataCase {
        const void* data;
        u64 total, send;
        bool option;
        s32 want;
    };
    // The rows show a send of 400 out of 1000 passing; a total of 0 being refused when data is
    // given; null data being insufficient; and a non-null option being reported ahead of the null
    // data.
    const GameDataCase cases[] = {
        {data, 1000, 400, false, kOffline},
        {data, 0, 0, false, kErrInvalidArgument},
        {nullptr, 0, 0, false, kErrInsufficientArgument},
        {nullptr, 0, 0, true, kErrInvalidArgument},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sceNpScoreRecordGameDataAsync(NewRequest(), 1, 5, c.total, c.send, c.data,
                                                c.option ? &option : nullptr),
                  c.want);
    }

    u64 total = 0;
    u8 buffer[16];
    // Here the null NP id is reported ahead of the option, the opposite of the order
    // RecordGameData uses.
    EXPECT_EQ(sceNpScoreGetGameData(NewRequest(), 1, nullptr, &total, 16, buffer, &option),
              kErrInsufficientArgument);
    // An empty online id is refused after the request checks, and the request ends with it.
    const OrbisNpId empty{};
    const s32 get = NewRequest();
    EXPECT_EQ(sceNpScoreGetGameDataAsync(get, 1, &empty, &total, 16, buffer, nullptr),
              kErrInvalidArgument);
    s32 result = 0;
    EXPECT_EQ(sceNpScoreWaitAsync(get, &result), 0);
    EXPECT_EQ(result, kErrInvalidArgument);
    // An account id of 0 is refused before the handler is reached; id 9 reaches it.
    EXPECT_EQ(sceNpScoreGetGameDataByAccountId(NewRequest(), 1, 0, &total, 16, buffer, nullptr),
              kErrInvalidArgument);
    EXPECT_EQ(sceNpScoreGetGameDataByAccountId(NewRequest(), 1, 9, &total, 16, buffer, nullptr),
              kOffline);
}

TEST_F(NpScoreTest, BoardInfoByGameSdk) {
    OrbisNpScoreBoardInfo board;
    // The board is filled with 0xEE so that the check below can show the call cleared it before
    // refusing.
    std::memset(&board, 0xEE, sizeof(board));
    // With this reset value, a null board is refused.
    EXPECT_EQ(sceNpScoreGetBoardInfo(NewRequest(), 1, nullptr, nullptr), kErrInsufficientArgument);
    EXPECT_EQ(sceNpScoreGetBoardInfo(NewRequest(), 1, &board, nullptr), kOffline);
    EXPECT_EQ(board.uploadSizeLimit, 0u);
    // After this reset, a null board is accepted and the call returns 0 without being refused by
    // the handler.
    ResetForTests(0x24FFFFF);
    const s32 req = NewRequest();
    EXPECT_EQ(sceNpScoreGetBoardInfoAsync(req, 1, nullptr, nullptr), 0);
    // The older game's no-op completes its request, so a wait returns.
    s32 result = -1;
    EXPECT_EQ(sceNpScoreWaitAsync(req, &result), 0);
    EXPECT_EQ(result, 0);
    // An unknown request is still refused by id in this mode.
    EXPECT_EQ(sceNpScoreGetBoardInfo(999, 1, nullptr, nullptr), kErrInvalidId);
}

TEST_F(NpScoreTest, CommentsArePassedThroughLocally) {
    const std::string ok(255, 'x');
    // A comment of 255 characters is accepted, and the check completes the request locally without
    // reaching the handler.
    EXPECT_EQ(sceNpScoreCensorComment(NewRequest(), ok.c_str(), nullptr), 0);
    std::vector<char> long_comment(300, 'y');
    const s32 req = NewRequest();
    // A 300-character comment is refused, and unlike the other argument refusals it also completes
    // the request, so the poll shows the code instead of 0x7778.
    EXPECT_EQ(sceNpScoreCensorCommentAsync(req, long_comment.data(), nullptr), kErrInvalidArgument);
    EXPECT_EQ(Poll(req), kErrInvalidArgument);
    EXPECT_EQ(sceNpScoreCensorComment(NewRequest(), nullptr, nullptr), kErrInsufficientArgument);
    char option = 0;
    // A non-null option is reported ahead of the null comment.
    EXPECT_EQ(sceNpScoreCensorComment(NewRequest(), nullptr, &option), kErrInvalidArgument);
    const s32 aborted = NewRequest();
    sceNpScoreAbortRequest(aborted);
    // The aborted request refuses even the local check.
    EXPECT_EQ(sceNpScoreCensorComment(aborted, "hi", nullptr), kErrAborted);

    char out[300];
    std::memset(out, 'z', sizeof(out));
    // Sanitizing copies the text unchanged, control byte included. The 13 characters and the
    // terminator fill out[0] to out[13], so later bytes keep 'z'.
    EXPECT_EQ(sceNpScoreSanitizeComment(NewRequest(), "Hello, \x01world", out, nullptr), 0);
    EXPECT_STREQ(out, "Hello, \x01world");
    EXPECT_EQ(out[15], 'z');
    // A null output buffer is refused.
    EXPECT_EQ(sceNpScoreSanitizeComment(NewRequest(), "x", nullptr, nullptr),
              kErrInsufficientArgument);
    EXPECT_EQ(sceNpScoreSanitizeCommentAsync(NewRequest(), long_comment.data(), out, nullptr),
              kErrInvalidArgument);
}

TEST_F(NpScoreTest, PlayerCharacterIdsAndStubs) {
    const s32 req = NewRequest(); // context 1, request 1
    // Id 1 names both the first context and the first request. A character id of 5 is accepted, -1
    // is refused, and 42 is unknown.
    EXPECT_EQ(sceNpScoreSetPlayerCharacterId(1, 5), 0);
    EXPECT_EQ(sceNpScoreSetPlayerCharacterId(1, -1), kErrInvalidArgument);
    EXPECT_EQ(sceNpScoreSetPlayerCharacterId(42, 1), kErrInvalidId);
    // Context 1 still exists at this point: a new request on it gets id 2.
    EXPECT_EQ(sceNpScoreCreateRequest(1), 2);
    EXPECT_EQ(sceNpScoreDeleteNpTitleCtx(1), 0);
    // Deleting context 1 also removed its requests, so id 1 now names neither and is refused.
    EXPECT_EQ(sceNpScoreSetPlayerCharacterId(req, 1), kErrInvalidId);

    // These four calls return 0 for the arguments given here.
    EXPECT_EQ(sceNpScoreSetTimeout(1, 2, 3, 4, 5, 6), 0);
    EXPECT_EQ(sceNpScoreSetThreadParam(-5, ~0ull), 0);
    EXPECT_EQ(sceNpScoreChangeModeForOtherSaveDataOwners(), 0);
    EXPECT_EQ(sceNpScoreCreateTitleCtx(), 0);
    u8 ranks[64];
    std::memset(ranks, 0xEE, sizeof(ranks));
    // The cross-save form returns 0 even with an unknown request, a start of 0, a size of 7 and a
    // count of 999, and writes nothing into the rank buffer.
    EXPECT_EQ(sceNpScoreGetRankingByRangeForCrossSave(
                  12345, 1, 0, reinterpret_cast<OrbisNpScoreRankDataForCrossSave*>(ranks), 7,
                  nullptr, 0, nullptr, 0, 999, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(ranks[0], 0xEE);
}

TEST(NpScoreRegistration, SixtyTwoRowsWithTheGeneratorsNids) {
    std::vector<std::pair<std::string, std::string>> rows; // name, NID
    std::vector<bool> compat;
// Each export row adds its name and NID, and records whether it also has a compat registration.
#define NP_SCORE_EXPORT(name, nid, c)                                                              \
    rows.emplace_back(#name, nid);                                                                 \
    compat.push_back(c != 0);
#include "core/libraries/np/np_score_exports.inc"
#undef NP_SCORE_EXPORT
    std::vector<std::string> names;
    for (const auto& [name, nid] : rows) {
        names.push_back(name);
    }
    // The generator must produce exactly the 51 names listed and give each the NID that its row
    // carries.
    const auto nids = nptest::GeneratorNids(names);
    ASSERT_EQ(nids.size(), 51u);
    for (const auto& [name, nid] : rows) {
        EXPECT_EQ(nids.at(name), nid) << name;
    }
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    const auto regs = nptest::Registrations(sym);
    // The first 51 registrations follow row order under libSceNpScore. After them comes one
    // libSceNpScoreCompat entry for each compat row, in the same order, using the same NID and
    // address; 51 plus these must come to 62.
    ASSERT_EQ(regs.size(), 62u);
    std::size_t next_compat = 51;
    for (std::size_t i = 0; i < 51; ++i) {
        EXPECT_EQ(regs[i].nid, rows[i].second);
        EXPECT_EQ(regs[i].library, "libSceNpScore");
        EXPECT_EQ(regs[i].module, "libSceNpScore");
        if (compat[i]) {
            EXPECT_EQ(regs[next_compat].nid, rows[i].second);
            EXPECT_EQ(regs[next_compat].library, "libSceNpScoreCompat");
            EXPECT_EQ(regs[next_compat].address, regs[i].address);
            ++next_compat;
        }
    }
    EXPECT_EQ(next_compat, 62u);
    // The 44th registration must resolve to sceNpScoreRecordScore itself.
    EXPECT_EQ(regs[43].address, reinterpret_cast<u64>(&sceNpScoreRecordScore));
}

// Offline, the score and title-storage names still bind to their libraries (an id a shim
// row made must never reach an export that did not make it), and so do NP common's
// comparisons.
TEST(NpScoreRouting, OfflineNamesBindToTheLibraries) {
    // All three libraries go into the global resolver, so each NID below has to bind to its own
    // library's export even when the names of the others are present.
    NpCommon::RegisterLib(&Core::Loader::g_symbols);
    RegisterLib(&Core::Loader::g_symbols);
    NpTus::RegisterLib(&Core::Loader::g_symbols);
    EXPECT_TRUE(nptest::BindsToLibrary("gW8qyjYrUbk", "sceNpScoreCreateRequest"));
    EXPECT_TRUE(nptest::BindsToLibrary("KnNA1TEgtBI", "sceNpScoreCreateNpTitleCtx"));
    EXPECT_TRUE(nptest::BindsToLibrary("m1DfNRstkSQ", "sceNpScorePollAsync"));
    EXPECT_TRUE(nptest::BindsToLibrary("3bh2aBvvmvM", "sceNpTusCreateRequest"));
    EXPECT_TRUE(nptest::BindsToLibrary("t7b6dmpQNiI", "sceNpTusPollAsync"));
    EXPECT_TRUE(nptest::BindsToLibrary("i8UmXTSq7N4", "sceNpCmpNpId"));
    EXPECT_TRUE(nptest::BindsToLibrary("dj+O5aD2a0Q", "sceNpCmpOnlineId"));
}

} // namespace
