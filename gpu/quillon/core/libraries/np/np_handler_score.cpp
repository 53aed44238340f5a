// The NP handler's score requests: each operation sends one score command and remembers
// the request under the packet id; the reply fills the game's records and completes it.

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>

#include "common/elf_info.h"
#include "common/log.h"
#include "core/libraries/np/np_handler.h"
#include "quillnet/quillnet.pb.h"

namespace Libraries::Np {

namespace {

// Sends score commands for the NP handler and completes them when replies arrive. Each public
// operation builds a protobuf request and fills a PendingScoreRequest with the game's output
// pointers. Submit then wraps the message behind the title's 12-byte communication id and sends
// it, storing the entry in pending_scores under the returned packet id. OnScoreReply takes the
// entry back out by packet id, maps a server error byte to a result code, or runs FillReply under
// the request's Complete to parse the body into those pointers. FailPendingScores ends every
// waiting entry of a disconnected user, and score_lock guards pending_scores throughout.
constexpr const char* kLog = "Lib.NpHandler";
using QuillNet::CommandType;
using namespace NpScore;

// Copies the message's serialized bytes into a byte vector, the form Submit and the trailer path
// expect.
std::vector<u8> Serialized(const google::protobuf::MessageLite& message) {
    const std::string bytes = message.SerializeAsString();
    return std::vector<u8>(bytes.begin(), bytes.end());
}

// Maps five specific server error bytes to fixed result codes, and every other value to
// kErrBadReply. OnScoreReply calls it only for a nonzero byte.
s32 TranslateServerError(u8 error) {
    switch (error) {
    case 23:
        return static_cast<s32>(0x80550806u);
    case 24:
        return static_cast<s32>(0x80550807u);
    case 26:
        return static_cast<s32>(0x80550817u);
    case 29:
        return static_cast<s32>(0x80550815u);
    case 30:
        return static_cast<s32>(0x80550823u);
    default:
        return kErrBadReply;
    }
}

/// The length-prefixed part of a reply body: the bytes after the u32 length L, or no
/// value (with the matching error line) when the body is too small or L exceeds it.
std::optional<std::pair<const u8*, u32>> LengthPrefixed(const std::vector<u8>& body,
                                                        const char* name, const char* what) {
    // Fewer than four bytes cannot hold the length field, so there is nothing to read.
    if (body.size() < 4) {
        LOG_ERROR(kLog, "OnScoreReply: {} body too small ({})", name, body.size());
        return std::nullopt;
    }
    const u32 length = QuillNet::GetLE32(body.data());
    // The sum is done in u64 so a length near the u32 maximum cannot wrap. With a 10-byte body,
    // L=6 passes (6+4=10) and L=7 fails (11>10). Bytes after the first L+4 are ignored.
    if (static_cast<u64>(length) + 4 > static_cast<u64>(body.size())) {
        LOG_ERROR(kLog, "OnScoreReply: {} {} size {} exceeds body size {}", name, what, length,
                  body.size());
        return std::nullopt;
    }
    return std::make_pair(body.data() + 4, length);
}

// Copies one response entry into a rank record; Rank is either the plain or the A form, and only
// the A form gets accountId.
template <typename Rank>
void FillRank(Rank& out, const quillnet::ScoreRankData& e) {
    // At most 16 npid bytes are copied; when the npid is shorter, handle bytes past n keep
    // whatever they held before.
    const std::size_t n = std::min<std::size_t>(16, e.npid().size());
    std::memcpy(out.npId.handle.data, e.npid().data(), n);
    out.npId.handle.term = '\0';
    out.pcId = e.pcid();
    // The single rank value from the response is stored in ordinalRank, rank and bestRank alike.
    out.ordinalRank = e.rank();
    out.rank = e.rank();
    out.bestRank = e.rank();
    out.gameDataFlag = e.hasgamedata() ? 1 : 0;
    out.score = e.score();
    out.recordTick = e.recorddate();
    if constexpr (std::is_same_v<Rank, OrbisNpScoreRankDataA>) {
        out.accountId = static_cast<u64>(e.accountid());
    }
}

// from indexes the response's comment and info arrays, while to indexes the game's output arrays.
// The two differ when ListFill has skipped entries. Either output is written only when its pointer
// is non-null and the response has an element at from.
void FillExtras(const quillnet::GetScoreResponse& r, int from, u64 to,
                OrbisNpScoreComment* comments, OrbisNpScoreGameInfo* infos) {
    if (comments != nullptr && from < r.commentarray_size()) {
        const std::string& text = r.commentarray(from);
        // Comments are cut to 63 bytes and terminated at that length, so a 70-byte comment yields
        // text[0..62] plus a NUL at index 63.
        std::memcpy(comments[to].text, text.data(), std::min<std::size_t>(63, text.size()));
        comments[to].text[std::min<std::size_t>(63, text.size())] = '\0';
    }
    if (infos != nullptr && from < r.infoarray_size()) {
        const std::string& data = r.infoarray(from).data();
        // Game info is capped at 189 bytes, and infoSize records how many were actually copied.
        const std::size_t n = std::min<std::size_t>(189, data.size());
        infos[to].infoSize = n;
        std::memcpy(infos[to].data, data.data(), n);
    }
}

// Fills a compact list for range and friends replies. Entries with an empty npid are skipped, and
// later entries move down to fill the gap. Writing stops once count records are filled. The result
// is the number of records written. Example: three entries with an empty middle one and count 5
// give out[0] from resp[0] and out[1] from resp[2], returning 2.
template <typename Rank>
s32 ListFill(const quillnet::GetScoreResponse& r, Rank* out, u64 count,
             OrbisNpScoreComment* comments, OrbisNpScoreGameInfo* infos) {
    if (r.rankarray_size() == 0 || count == 0) {
        return 0;
    }
    u64 j = 0;
    for (int i = 0; i < r.rankarray_size() && j < count; ++i) {
        const auto& e = r.rankarray(i);
        if (e.npid().empty()) {
            continue;
        }
        FillRank(out[j], e);
        FillExtras(r, i, j, comments, infos);
        if constexpr (std::is_same_v<Rank, OrbisNpScoreRankDataA>) {
            LOG_INFO(kLog,
                     "FillPlainRankArrayAFromProto: out[{}] (resp[{}]) npid='{}' (len={}) rank={} "
                     "score={} accountId={}",
                     j, i, e.npid(), e.npid().size(), e.rank(), e.score(), e.accountid());
        } else {
            LOG_INFO(kLog,
                     "FillPlainRankArrayFromProto: out[{}] (resp[{}]) npid='{}' (len={}) rank={} "
                     "score={}",
                     j, i, e.npid(), e.npid().size(), e.rank(), e.score());
        }
        ++j;
    }
    return static_cast<s32>(j);
}

// Fills player records by position for npid and account-id lookups, so out[i] always answers
// request slot i. A skipped slot, whether from an empty npid or past the shorter of the two
// counts, is not written at all, including its hasData. The result counts only the slots actually
// filled.
template <typename Player>
s32 PositionalFill(const quillnet::GetScoreResponse& r, Player* out, u64 requested,
                   OrbisNpScoreComment* comments, OrbisNpScoreGameInfo* infos, bool a_form) {
    const u64 got = static_cast<u64>(r.rankarray_size());
    if (got != requested) {
        LOG_WARNING(kLog,
                    "{}: response count {} != request count {} — will fill up to min() and "
                    "leave extras at hasData=0",
                    a_form ? "FillPlayerRankArrayAFromProto" : "FillRankArrayFromProto", got,
                    requested);
    }
    s32 filled = 0;
    // With requested 4 and got 3, slots 0 to 2 are examined and slot 3 is left untouched; a null
    // out makes every slot skip and returns 0.
    for (u64 i = 0; i < std::min(got, requested); ++i) {
        const auto& e = r.rankarray(static_cast<int>(i));
        if (e.npid().empty() || out == nullptr) {
            continue;
        }
        out[i].hasData = 1;
        FillRank(out[i].rankData, e);
        FillExtras(r, static_cast<int>(i), i, comments, infos);
        ++filled;
    }
    return filled;
}

} // namespace

// Picks the communication id for a service label from the npbind entries. A negative or
// out-of-range label falls back to entry 0.
std::string NpHandler::GetNpCommId(s32 service_label) {
    const auto& ids = Common::ElfInfo::Instance().npCommIds;
    if (ids.empty()) {
        // Twelve NUL bytes are returned when no entries exist, and IsValidNpCommId rejects this
        // value, so Submit refuses the request.
        return std::string(12, '\0');
    }
    std::size_t index = static_cast<std::size_t>(service_label);
    if (service_label < 0 || index >= ids.size()) {
        LOG_WARNING(kLog,
                    "GetNpCommId: service_label={} >= npbind entry count {} — falling back to "
                    "index 0",
                    service_label, ids.size());
        index = 0;
    }
    // The id is cut or NUL-padded to exactly 12 bytes, since Submit sends it as a fixed-width
    // prefix. A 9-character entry gets three trailing NULs.
    std::string id = ids[index].substr(0, 12);
    id.resize(12, '\0');
    return id;
}

// An id counts as valid only when at least one byte is not NUL.
bool NpHandler::IsValidNpCommId(const std::string& id) {
    return !id.empty() && std::any_of(id.begin(), id.end(), [](char c) { return c != '\0'; });
}

// Common send path for every score command. It checks, in order, that the user is connected,
// authenticated and has a valid communication id, and returns kErrSignedOut, kErrNotAuthenticated
// or kErrInvalidArgument on the first failure. On success it returns 0, and the result arrives
// later through the stored request. log runs only after a successful send.
s32 NpHandler::Submit(const char* name, s32 user_id, s32 service_label, CommandType command,
                      const std::vector<u8>& message, const std::vector<u8>& trailer,
                      PendingScoreRequest entry,
                      const std::function<void(u64, const std::string&)>& log,
                      bool log_not_authenticated) {
    auto client = FindClient(user_id);
    if (!client) {
        LOG_WARNING(kLog, "{}: user_id={} not connected", name, user_id);
        return kErrSignedOut;
    }
    // log_not_authenticated only silences the warning; the error code is returned either way.
    if (!client->IsAuthenticated()) {
        if (log_not_authenticated) {
            LOG_WARNING(kLog, "{}: user_id={} not authenticated", name, user_id);
        }
        return kErrNotAuthenticated;
    }
    const std::string comm_id = GetNpCommId(service_label);
    if (!IsValidNpCommId(comm_id)) {
        LOG_ERROR(kLog, "no valid NP Communication ID (npbind.dat missing or blank); rejecting "
                        "request");
        return kErrInvalidArgument;
    }
    // Payload layout: the 12-byte id, then, for every command except GetBoardInfos, a
    // little-endian u32 message length and the message, then the trailer. A 20-byte message with
    // 100 trailer bytes gives 12+4+20+100 = 136 bytes. GetBoardInfo's payload is 12+4 = 16 bytes.
    std::vector<u8> payload(comm_id.begin(), comm_id.end());
    if (command != CommandType::GetBoardInfos) {
        const std::size_t at = payload.size();
        payload.resize(at + 4);
        QuillNet::PutLE32(payload, at, static_cast<u32>(message.size()));
        payload.insert(payload.end(), message.begin(), message.end());
    }
    payload.insert(payload.end(), trailer.begin(), trailer.end());

    entry.command = command;
    entry.user_id = user_id;
    u64 packet_id = 0;
    {
        // The entry is stored before the packet can reach the server, so no reply can
        // come before it; a user dropped meanwhile is refused here rather than left waiting.
        std::lock_guard guard(score_lock);
        {
            std::lock_guard users(users_lock);
            auto it = clients.find(user_id);
            // Comparing the stored pointer also refuses a user who reconnected with a different
            // client since FindClient ran.
            if (it == clients.end() || it->second != client) {
                LOG_WARNING(kLog, "{}: user_id={} not connected", name, user_id);
                return kErrSignedOut;
            }
        }
        packet_id = client->SubmitRequest(command, payload);
        // emplace keeps any existing entry with the same packet id rather than replacing it.
        pending_scores.emplace(packet_id, std::move(entry));
    }
    // c_str() cuts the logged id at its first NUL, so padding bytes do not appear in the log.
    log(packet_id, std::string(comm_id.c_str()));
    return 0;
}

// Ends every pending request of one user with kErrSignedOut. Entries are collected under
// score_lock, and SetResult runs only after the lock is released, so no completion runs while
// pending_scores is locked. Entries removed here make any later reply for their packet ids fall
// into OnScoreReply's not-found branch.
void NpHandler::FailPendingScores(s32 user_id) {
    std::vector<RequestRef> failed;
    {
        std::lock_guard guard(score_lock);
        for (auto it = pending_scores.begin(); it != pending_scores.end();) {
            if (it->second.user_id == user_id) {
                failed.push_back(std::move(it->second.request));
                it = pending_scores.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& request : failed) {
        if (request) {
            request->SetResult(kErrSignedOut);
        }
    }
    if (!failed.empty()) {
        LOG_WARNING(kLog,
                    "user_id={} disconnected with {} score request(s) waiting; they end as "
                    "signed out",
                    user_id, failed.size());
    }
}

// Gives a snapshot of the count, which can change as soon as the lock is released.
std::size_t NpHandler::PendingScoreCount() const {
    std::lock_guard guard(score_lock);
    return pending_scores.size();
}

// Sets the fields shared by every ranking request. array_count serves as the count sent to the
// server for range and friends requests, and as the fill limit when the reply arrives.
NpHandler::PendingScoreRequest NpHandler::RankingEntry(RequestRef request,
                                                       OrbisNpScoreComment* comments,
                                                       OrbisNpScoreGameInfo* infos,
                                                       u64* last_sort_date, u32* total_record,
                                                       u64 count) {
    PendingScoreRequest entry;
    entry.request = std::move(request);
    entry.comments = comments;
    entry.infos = infos;
    entry.last_sort_date = last_sort_date;
    entry.total_record = total_record;
    entry.array_count = count;
    return entry;
}

// Stores a range entry under a caller-chosen packet id without sending anything, so OnScoreReply
// can be driven directly. Unlike Submit, operator[] here replaces an entry already stored under
// that id.
void NpHandler::TrackRangeRequestForTests(s32 user_id, u64 packet_id, RequestRef request,
                                          OrbisNpScoreRankData* rank_array,
                                          OrbisNpScoreComment* comments,
                                          OrbisNpScoreGameInfo* infos, u64 count) {
    PendingScoreRequest entry =
        RankingEntry(std::move(request), comments, infos, nullptr, nullptr, count);
    entry.command = CommandType::GetScoreRange;
    entry.user_id = user_id;
    entry.rank_array = rank_array;
    std::lock_guard guard(score_lock);
    pending_scores[packet_id] = std::move(entry);
}

// Records one score. The reply may carry the new rank, which FillReply writes into the request's
// tmpRank.
s32 NpHandler::RecordScore(s32 user_id, s32 service_label, u32 board_id, s32 pc_id, s64 score,
                           const char* comment, u64 comment_len, const u8* game_info,
                           u64 game_info_size, RequestRef request) {
    quillnet::RecordScoreRequest m;
    m.set_boardid(board_id);
    m.set_pcid(pc_id);
    m.set_score(score);
    // Comment and game info go into the message only when the pointer is non-null and the length
    // nonzero. The log reports 0 for a null pointer.
    if (comment != nullptr && comment_len != 0) {
        m.set_comment(std::string(comment, comment_len));
    }
    if (game_info != nullptr && game_info_size != 0) {
        m.set_gameinfo(std::string(reinterpret_cast<const char*>(game_info), game_info_size));
    }
    PendingScoreRequest entry;
    entry.request = std::move(request);
    return Submit("RecordScore", user_id, service_label, CommandType::RecordScore, Serialized(m),
                  {}, std::move(entry), [&](u64 pkt, const std::string& com) {
                      LOG_INFO(kLog,
                               "RecordScore: user_id={} service_label={} board={} pcId={} "
                               "score={} commentLen={} gameInfoSize={} pkt_id={} com_id='{}'",
                               user_id, service_label, board_id, pc_id, score,
                               comment != nullptr ? comment_len : 0,
                               game_info != nullptr ? game_info_size : 0, pkt, com);
                  });
}

// The game data is not placed in the protobuf message. It travels as the trailer, as raw bytes
// after the length-prefixed message.
s32 NpHandler::RecordGameData(s32 user_id, s32 service_label, u32 board_id, s32 pc_id, s64 score,
                              const u8* data, u64 data_size, RequestRef request) {
    quillnet::RecordScoreGameDataRequest m;
    m.set_boardid(board_id);
    m.set_pcid(pc_id);
    m.set_score(score);
    std::vector<u8> trailer;
    if (data != nullptr && data_size != 0) {
        trailer.assign(data, data + data_size);
    }
    PendingScoreRequest entry;
    entry.request = std::move(request);
    return Submit("RecordGameData", user_id, service_label, CommandType::RecordScoreData,
                  Serialized(m), trailer, std::move(entry), [&](u64 pkt, const std::string& com) {
                      LOG_INFO(kLog,
                               "RecordGameData: user_id={} service_label={} board={} pcId={} "
                               "score={} dataSize={} pkt_id={} com_id='{}'",
                               user_id, service_label, board_id, pc_id, score, data_size, pkt, com);
                  });
}

// Fetches a player's stored game data by npid. The reply's blob length goes to total_size, and up
// to buffer_size bytes of the blob go to buffer.
s32 NpHandler::GetGameData(s32 user_id, s32 service_label, u32 board_id, const std::string& npid,
                           s32 pc_id, u8* buffer, u64 buffer_size, u64* total_size,
                           RequestRef request) {
    quillnet::GetScoreGameDataRequest m;
    m.set_boardid(board_id);
    m.set_npid(npid);
    m.set_pcid(pc_id);
    PendingScoreRequest entry;
    entry.request = std::move(request);
    entry.buffer = buffer;
    entry.buffer_size = buffer_size;
    entry.total_size = total_size;
    return Submit("GetGameData", user_id, service_label, CommandType::GetScoreData, Serialized(m),
                  {}, std::move(entry), [&](u64 pkt, const std::string& com) {
                      LOG_INFO(kLog,
                               "GetGameData: user_id={} service_label={} board={} npId='{}' "
                               "pcId={} recvSize={} pkt_id={} com_id='{}'",
                               user_id, service_label, board_id, npid, pc_id, buffer_size, pkt,
                               com);
                  });
}

// Same as GetGameData but keyed by account id. The reply is handled by the same FillReply case.
s32 NpHandler::GetGameDataByAccountId(s32 user_id, s32 service_label, u32 board_id, u64 account_id,
                                      s32 pc_id, u8* buffer, u64 buffer_size, u64* total_size,
                                      RequestRef request) {
    quillnet::GetScoreGameDataByAccountIdRequest m;
    m.set_boardid(board_id);
    m.set_accountid(static_cast<s64>(account_id));
    m.set_pcid(pc_id);
    PendingScoreRequest entry;
    entry.request = std::move(request);
    entry.buffer = buffer;
    entry.buffer_size = buffer_size;
    entry.total_size = total_size;
    return Submit(
        "GetGameDataByAccountId", user_id, service_label, CommandType::GetScoreGameDataByAccId,
        Serialized(m), {}, std::move(entry), [&](u64 pkt, const std::string& com) {
            LOG_INFO(kLog,
                     "GetGameDataByAccountId: user_id={} service_label={} board={} "
                     "accountId={} pcId={} recvSize={} pkt_id={} com_id='{}'",
                     user_id, service_label, board_id, account_id, pc_id, buffer_size, pkt, com);
        });
}

// This command sends no protobuf message. Submit skips the length prefix for GetBoardInfos, and
// the board id follows the communication id as four little-endian bytes.
s32 NpHandler::GetBoardInfo(s32 user_id, s32 service_label, u32 board_id,
                            OrbisNpScoreBoardInfo* board_info, RequestRef request) {
    std::vector<u8> trailer(4);
    QuillNet::PutLE32(trailer, 0, board_id);
    PendingScoreRequest entry;
    entry.request = std::move(request);
    entry.board_info = board_info;
    return Submit("GetBoardInfo", user_id, service_label, CommandType::GetBoardInfos, {}, trailer,
                  std::move(entry), [&](u64 pkt, const std::string& com) {
                      LOG_INFO(kLog,
                               "GetBoardInfo: user_id={} service_label={} board={} pkt_id={} "
                               "com_id='{}'",
                               user_id, service_label, board_id, pkt, com);
                  });
}

s32 NpHandler::GetRankingByNpId(s32 user_id, s32 service_label, u32 board_id,
                                const std::vector<std::string>& npids,
                                const std::vector<s32>& pc_ids,
                                OrbisNpScorePlayerRankData* rank_array,
                                OrbisNpScoreComment* comments, OrbisNpScoreGameInfo* infos,
                                u64* last_sort_date, u32* total_record, RequestRef request) {
    // pc_ids must be empty or match npids one to one. When it is empty, every entry gets pc id 0.
    if (!pc_ids.empty() && pc_ids.size() != npids.size()) {
        LOG_ERROR(kLog, "GetRankingByNpId: pcIds size {} != npIds size {}", pc_ids.size(),
                  npids.size());
        return kErrInvalidArgument;
    }
    quillnet::GetScoreNpIdRequest m;
    m.set_boardid(board_id);
    m.set_withcomment(comments != nullptr);
    m.set_withgameinfo(infos != nullptr);
    for (std::size_t i = 0; i < npids.size(); ++i) {
        auto* e = m.add_npidarray();
        e->set_npid(npids[i]);
        e->set_pcid(pc_ids.empty() ? 0 : pc_ids[i]);
    }
    // The npid count becomes array_count, and requested_npids keeps the list so PositionalFill can
    // compare the reply size against it.
    PendingScoreRequest entry = RankingEntry(std::move(request), comments, infos, last_sort_date,
                                             total_record, npids.size());
    entry.requested_npids = npids;
    entry.player_rank_array = rank_array;
    return Submit("GetRankingByNpId", user_id, service_label, CommandType::GetScoreNpid,
                  Serialized(m), {}, std::move(entry), [&](u64 pkt, const std::string& com) {
                      LOG_INFO(kLog,
                               "GetRankingByNpId: user_id={} service_label={} board={} "
                               "npIdCount={} withPcId={} withComment={} withGameInfo={} "
                               "pkt_id={} com_id='{}'",
                               user_id, service_label, board_id, npids.size(), !pc_ids.empty(),
                               comments != nullptr, infos != nullptr, pkt, com);
                  });
}

namespace {
// Builds the range request; with_comment and with_info ask the server for the optional arrays only
// when the game supplied space for them.
quillnet::GetScoreRangeRequest RangeMessage(u32 board_id, u32 start_rank, u32 num_ranks,
                                            bool with_comment, bool with_info) {
    quillnet::GetScoreRangeRequest m;
    m.set_boardid(board_id);
    m.set_startrank(start_rank);
    m.set_numranks(num_ranks);
    m.set_withcomment(with_comment);
    m.set_withgameinfo(with_info);
    return m;
}
// Builds the friends request with the same optional-array flags as RangeMessage.
quillnet::GetScoreFriendsRequest FriendsMessage(u32 board_id, bool include_self, u32 count,
                                                bool with_comment, bool with_info) {
    quillnet::GetScoreFriendsRequest m;
    m.set_boardid(board_id);
    m.set_includeself(include_self);
    m.set_arraynum(count);
    m.set_withcomment(with_comment);
    m.set_withgameinfo(with_info);
    return m;
}
} // namespace

// Shared sender for both range variants. It reads the message fields from entry into locals before
// the call because the argument list also moves entry, and argument evaluation order is
// unspecified. The lambda's by-reference captures stay valid because Submit calls it before
// returning.
s32 NpHandler::SubmitRange(const char* name, s32 user_id, s32 service_label, u32 board_id,
                           u32 start_rank, PendingScoreRequest entry) {
    // array_count is narrowed to u32 for the request; it came from a u32 count in both callers.
    const u32 num_ranks = static_cast<u32>(entry.array_count);
    const bool with_comment = entry.comments != nullptr;
    const bool with_info = entry.infos != nullptr;
    return Submit(
        name, user_id, service_label, CommandType::GetScoreRange,
        Serialized(RangeMessage(board_id, start_rank, num_ranks, with_comment, with_info)), {},
        std::move(entry), [&](u64 pkt, const std::string& com) {
            LOG_INFO(kLog,
                     "{}: user_id={} service_label={} board={} startRank={} "
                     "numRanks={} withComment={} withGameInfo={} pkt_id={} com_id='{}'",
                     name, user_id, service_label, board_id, start_rank, num_ranks, with_comment,
                     with_info, pkt, com);
        });
}

// Plain-record range request. The reply fills rank_array as a compact list of up to num_ranks
// records.
s32 NpHandler::GetRankingByRange(s32 user_id, s32 service_label, u32 board_id, u32 start_rank,
                                 u32 num_ranks, OrbisNpScoreRankData* rank_array,
                                 OrbisNpScoreComment* comments, OrbisNpScoreGameInfo* infos,
                                 u64* last_sort_date, u32* total_record, RequestRef request) {
    PendingScoreRequest entry =
        RankingEntry(std::move(request), comments, infos, last_sort_date, total_record, num_ranks);
    entry.rank_array = rank_array;
    return SubmitRange("GetRankingByRange", user_id, service_label, board_id, start_rank,
                       std::move(entry));
}

// A-form range request. Setting rank_array_a makes FillReply choose the A-form ListFill.
s32 NpHandler::GetRankingByRangeA(s32 user_id, s32 service_label, u32 board_id, u32 start_rank,
                                  u32 num_ranks, OrbisNpScoreRankDataA* rank_array,
                                  OrbisNpScoreComment* comments, OrbisNpScoreGameInfo* infos,
                                  u64* last_sort_date, u32* total_record, RequestRef request) {
    PendingScoreRequest entry =
        RankingEntry(std::move(request), comments, infos, last_sort_date, total_record, num_ranks);
    entry.rank_array_a = rank_array;
    return SubmitRange("GetRankingByRangeA", user_id, service_label, board_id, start_rank,
                       std::move(entry));
}

s32 NpHandler::GetRankingByAccountId(s32 user_id, s32 service_label, u32 board_id,
                                     const std::vector<u64>& account_ids,
                                     const std::vector<s32>& pc_ids,
                                     OrbisNpScorePlayerRankDataA* rank_array,
                                     OrbisNpScoreComment* comments, OrbisNpScoreGameInfo* infos,
                                     u64* last_sort_date, u32* total_record, RequestRef request) {
    // Unlike GetRankingByNpId, pc_ids of a different length is accepted. Missing pc ids become 0,
    // and extra ones are ignored.
    quillnet::GetScoreAccountIdRequest m;
    m.set_boardid(board_id);
    m.set_withcomment(comments != nullptr);
    m.set_withgameinfo(infos != nullptr);
    for (std::size_t i = 0; i < account_ids.size(); ++i) {
        auto* e = m.add_accountidarray();
        e->set_accountid(static_cast<s64>(account_ids[i]));
        e->set_pcid(i < pc_ids.size() ? pc_ids[i] : 0);
    }
    PendingScoreRequest entry = RankingEntry(std::move(request), comments, infos, last_sort_date,
                                             total_record, account_ids.size());
    entry.player_rank_array_a = rank_array;
    return Submit(
        "GetRankingByAccountId", user_id, service_label, CommandType::GetScoreAccountId,
        Serialized(m), {}, std::move(entry),
        [&](u64 pkt, const std::string& com) {
            LOG_INFO(kLog,
                     "GetRankingByAccountId: user_id={} service_label={} board={} "
                     "accountIdCount={} withComment={} withGameInfo={} pkt_id={} com_id='{}'",
                     user_id, service_label, board_id, account_ids.size(), comments != nullptr,
                     infos != nullptr, pkt, com);
        },
        false);
}

// Shared sender for both friends variants. It takes the message fields into locals before moving
// entry, for the same reason as SubmitRange.
s32 NpHandler::SubmitFriends(const char* name, s32 user_id, s32 service_label, u32 board_id,
                             bool include_self, PendingScoreRequest entry) {
    const u32 array_count = static_cast<u32>(entry.array_count);
    const bool with_comment = entry.comments != nullptr;
    const bool with_info = entry.infos != nullptr;
    return Submit(
        name, user_id, service_label, CommandType::GetScoreFriends,
        Serialized(FriendsMessage(board_id, include_self, array_count, with_comment, with_info)),
        {}, std::move(entry), [&](u64 pkt, const std::string& com) {
            LOG_INFO(kLog,
                     "{}: user_id={} service_label={} board={} includeSelf={} arrayNum={} "
                     "withComment={} withGameInfo={} pkt_id={} com_id='{}'",
                     name, user_id, service_label, board_id, include_self, array_count,
                     with_comment, with_info, pkt, com);
        });
}

// Plain-record friends ranking. array_count is sent as arrayNum and also limits how many records
// are filled.
s32 NpHandler::GetFriendsRanking(s32 user_id, s32 service_label, u32 board_id, bool include_self,
                                 u32 array_count, OrbisNpScoreRankData* rank_array,
                                 OrbisNpScoreComment* comments, OrbisNpScoreGameInfo* infos,
                                 u64* last_sort_date, u32* total_record, RequestRef request) {
    PendingScoreRequest entry = RankingEntry(std::move(request), comments, infos, last_sort_date,
                                             total_record, array_count);
    entry.rank_array = rank_array;
    return SubmitFriends("GetFriendsRanking", user_id, service_label, board_id, include_self,
                         std::move(entry));
}

// A-form friends ranking. Setting rank_array_a makes FillReply fill A-form records.
s32 NpHandler::GetFriendsRankingA(s32 user_id, s32 service_label, u32 board_id, bool include_self,
                                  u32 array_count, OrbisNpScoreRankDataA* rank_array,
                                  OrbisNpScoreComment* comments, OrbisNpScoreGameInfo* infos,
                                  u64* last_sort_date, u32* total_record, RequestRef request) {
    PendingScoreRequest entry = RankingEntry(std::move(request), comments, infos, last_sort_date,
                                             total_record, array_count);
    entry.rank_array_a = rank_array;
    return SubmitFriends("GetFriendsRankingA", user_id, service_label, board_id, include_self,
                         std::move(entry));
}

// Routes a score reply to its waiting request. The entry is removed before it is handled, so a
// second reply with the same packet id finds nothing and is dropped with a warning. The same
// happens to a reply for an entry that FailPendingScores has already ended.
void NpHandler::OnScoreReply(s32 user_id, CommandType command, u64 packet_id,
                             QuillNet::ErrorType error, const std::vector<u8>& body) {
    PendingScoreRequest entry;
    {
        std::lock_guard guard(score_lock);
        auto it = pending_scores.find(packet_id);
        if (it == pending_scores.end()) {
            LOG_WARNING(kLog, "OnScoreReply: no pending request for pkt_id={} cmd={}", packet_id,
                        static_cast<u16>(command));
            return;
        }
        entry = std::move(it->second);
        pending_scores.erase(it);
    }
    // An entry without a request has no one to complete, so it is discarded.
    if (!entry.request) {
        return;
    }
    const u8 error_byte = static_cast<u8>(error);
    // Any nonzero error byte ends the request with the translated code, and no output pointer is
    // written.
    if (error_byte != 0) {
        const s32 code = TranslateServerError(error_byte);
        LOG_WARNING(kLog,
                    "OnScoreReply: user_id={} pkt_id={} cmd={} server_error={} → "
                    "orbis_err={:#x}",
                    user_id, packet_id, static_cast<u16>(command), error_byte,
                    static_cast<u32>(code));
        entry.request->SetResult(code);
        return;
    }
    // The completeness test and every write into the game's records happen under the
    // request's lock: an abort that has returned is never followed by a write.
    auto& request = *entry.request;
    // FillReply's return value is what the lambda hands to Complete: 0, a record count, or
    // kErrBadReply.
    request.Complete([&] { return FillReply(entry, user_id, command, packet_id, body); });
}

// Parses a successful reply body according to command and writes into the output pointers stored
// in entry. Board info, score-data and ranking bodies start with a u32 length prefix, while
// RecordScore's body starts directly with the rank.
s32 NpHandler::FillReply(PendingScoreRequest& entry, s32 user_id, CommandType command,
                         u64 packet_id, const std::vector<u8>& body) {
    switch (command) {
    case CommandType::GetBoardInfos: {
        auto part = LengthPrefixed(body, "GetBoardInfos", "proto");
        if (!part) {
            return kErrBadReply;
        }
        quillnet::BoardInfo info;
        if (!info.ParseFromArray(part->first, static_cast<int>(part->second))) {
            LOG_ERROR(kLog, "OnScoreReply: GetBoardInfos proto parse failed");
            return kErrBadReply;
        }
        if (entry.board_info != nullptr) {
            entry.board_info->rankLimit = info.ranklimit();
            entry.board_info->updateMode = info.updatemode();
            entry.board_info->sortMode = info.sortmode();
            entry.board_info->uploadNumLimit = info.uploadnumlimit();
            entry.board_info->uploadSizeLimit = info.uploadsizelimit();
        }
        LOG_INFO(kLog,
                 "OnScoreReply: GetBoardInfos user_id={} pkt_id={} rankLimit={} updateMode={} "
                 "sortMode={} uploadNumLimit={} uploadSizeLimit={}",
                 user_id, packet_id, info.ranklimit(), info.updatemode(), info.sortmode(),
                 info.uploadnumlimit(), info.uploadsizelimit());
        return 0;
    }
    case CommandType::RecordScore:
        // Only the first four bytes are read, as the new rank. A shorter body leaves tmpRank
        // unchanged and still succeeds.
        if (entry.request->tmpRank != nullptr && body.size() >= 4) {
            const u32 rank = QuillNet::GetLE32(body.data());
            *entry.request->tmpRank = rank;
            LOG_INFO(kLog, "OnScoreReply: RecordScore user_id={} pkt_id={} rank={}", user_id,
                     packet_id, rank);
        }
        return 0;
    case CommandType::RecordScoreData:
        LOG_INFO(kLog, "OnScoreReply: RecordScoreData user_id={} pkt_id={} ok", user_id, packet_id);
        return 0;
    case CommandType::GetScoreData:
    case CommandType::GetScoreGameDataByAccId: {
        const char* name =
            command == CommandType::GetScoreData ? "GetScoreData" : "GetScoreGameDataByAccId";
        auto part = LengthPrefixed(body, name, "blob");
        if (!part) {
            return kErrBadReply;
        }
        // total_size always gets the full blob length, even when the buffer is smaller. For a
        // 300-byte blob and a 256-byte buffer, 256 bytes are copied and total_size is 300.
        const u64 length = part->second;
        if (entry.total_size != nullptr) {
            *entry.total_size = length;
        }
        if (entry.buffer != nullptr && entry.buffer_size != 0) {
            std::memcpy(entry.buffer, part->first, std::min(entry.buffer_size, length));
            if (entry.buffer_size < length) {
                LOG_WARNING(kLog,
                            "OnScoreReply: {} truncated user_id={} pkt_id={} stored={} recv={}",
                            name, user_id, packet_id, length, entry.buffer_size);
            }
        }
        LOG_INFO(kLog, "OnScoreReply: {} user_id={} pkt_id={} storedSize={} recvSize={}", name,
                 user_id, packet_id, length, entry.buffer_size);
        return 0;
    }
    case CommandType::GetScoreRange:
    case CommandType::GetScoreFriends:
    case CommandType::GetScoreNpid:
    case CommandType::GetScoreAccountId: {
        const char* name = command == CommandType::GetScoreRange     ? "GetScoreRange"
                           : command == CommandType::GetScoreFriends ? "GetScoreFriends"
                           : command == CommandType::GetScoreNpid    ? "GetScoreNpid"
                                                                     : "GetScoreAccountId";
        auto part = LengthPrefixed(body, name, "proto");
        if (!part) {
            return kErrBadReply;
        }
        quillnet::GetScoreResponse response;
        if (!response.ParseFromArray(part->first, static_cast<int>(part->second))) {
            LOG_ERROR(kLog, "OnScoreReply: {} proto parse failed", name);
            return kErrBadReply;
        }
        s32 filled = 0;
        bool a_form = false;
        // Npid and account-id replies are filled by position. For range and friends replies the
        // array pointer decides the form, and the A form is chosen when both pointers are set.
        // With neither pointer set, nothing is filled and the result is 0.
        if (command == CommandType::GetScoreNpid) {
            filled = PositionalFill(response, entry.player_rank_array, entry.requested_npids.size(),
                                    entry.comments, entry.infos, false);
        } else if (command == CommandType::GetScoreAccountId) {
            filled = PositionalFill(response, entry.player_rank_array_a, entry.array_count,
                                    entry.comments, entry.infos, true);
        } else if (entry.rank_array_a != nullptr) {
            a_form = true;
            filled = ListFill(response, entry.rank_array_a, entry.array_count, entry.comments,
                              entry.infos);
        } else if (entry.rank_array != nullptr) {
            filled = ListFill(response, entry.rank_array, entry.array_count, entry.comments,
                              entry.infos);
        }
        // The sort date and total record count are written whenever their pointers are set, even
        // when no record was filled.
        if (entry.last_sort_date != nullptr) {
            *entry.last_sort_date = response.lastsortdate();
        }
        if (entry.total_record != nullptr) {
            *entry.total_record = response.totalrecord();
        }
        if (command == CommandType::GetScoreNpid || command == CommandType::GetScoreAccountId) {
            LOG_INFO(kLog, "OnScoreReply: {} user_id={} pkt_id={} found={}/{} totalRecord={}", name,
                     user_id, packet_id, filled, entry.array_count, response.totalrecord());
        } else {
            LOG_INFO(kLog, "OnScoreReply: {} user_id={} pkt_id={} found={}/{} totalRecord={}{}",
                     name, user_id, packet_id, filled, entry.array_count, response.totalrecord(),
                     a_form ? " (A-variant)" : "");
        }
        // The number of filled records is the request's result, not 0.
        return filled;
    }
    default:
        // A command without a reply handler here ends the request with kErrBadReply.
        LOG_WARNING(kLog, "OnScoreReply: unexpected cmd={} pkt_id={}", static_cast<u16>(command),
                    packet_id);
        return kErrBadReply;
    }
}

} // namespace Libraries::Np
