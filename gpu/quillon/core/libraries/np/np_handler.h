/*
 * NpHandler is one process-wide object reached through GetInstance. Initialize probes the server,
 * signs in the settings' current user and starts the worker; Shutdown signs every user out and
 * stops it, after which Initialize can run again. Each QuillNet client gets callbacks bound to its
 * user id that lead back into the On* methods, so replies and notifications arrive on the client's
 * side and land in per-user tables. Each group of tables has its own mutex. The seams are read by
 * copy under settings_lock, so Set* calls only affect clients, passes or replies that come after
 * them.
 */
#pragma once

// The process-wide object between the online-service libraries and the QuillNet clients:
// online mode, the start-up probe, sign-in of the local user, the tables of signed-in
// users that the libraries query, state listeners, the upkeep worker that reconnects
// dropped users with a growing back-off, friends, session invitations, web-API push
// events and the score requests.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types.h"
#include "core/libraries/np/np_score_request.h"
#include "core/libraries/np/np_types.h"
#include "core/libraries/np/np_web_api/np_web_api_push.h"
#include "quillnet/client.h"

namespace Libraries::Np {

namespace NpManager {
/// 1 signed out, 2 signed in.
enum class OrbisNpState : u32 {
    Unknown = 0,
    SignedOut = 1,
    SignedIn = 2,
};
/// 0 unavailable, 2 reachable.
enum class OrbisNpReachabilityState : u32 {
    Unavailable = 0,
    Available = 1,
    Reachable = 2,
};
} // namespace NpManager

/// The protocol version this host speaks.
inline constexpr u32 kEmulatorProtocolVersion = 1;
// ParseServerAddress falls back to this port when VT_QUILLNET_SERVER is unset, has no colon, or
// its port text is not a number.
inline constexpr u16 kDefaultServerPort = 31313;
/// Pending invitations and received friend requests kept per user; the oldest goes.
inline constexpr std::size_t kMaxPendingInvitations = 64;
inline constexpr std::size_t kMaxFriendRequests = 256;

/// The text escaped for a JSON string literal.
std::string JsonEscape(const std::string& text);
/// An id as one URL path segment (RFC 3986 unreserved bytes kept, others %XX); no value
/// when it is empty or holds a control character.
std::optional<std::string> EncodePathSegment(const std::string& id);

// Most public methods take the local user id as their key. When that user has no signed-in client,
// lookups return an empty or zero value, or -1, and do not fail.
class NpHandler {
public:
    // One entry of a user's friend list as kept in friend_snapshots.
    struct FriendInfo {
        std::string npid;
        bool online = false;
    };
    // Each user has one snapshot in friend_snapshots. DisconnectUser drops it together with the
    // user's client.
    struct FriendListSnapshot {
        std::vector<FriendInfo> friends;
        std::vector<std::string> requests_received;
        std::vector<std::string> requests_sent;
        std::vector<std::string> blocked;
    };
    // One invitation in a user's list in invitations; ApplyInvitationCap holds each list to
    // kMaxPendingInvitations.
    struct PendingInvitation {
        std::string session_id;
        std::string invitation_id;
        std::string from;
        std::string to;
        s64 valid_until = 0;
    };
    /// A web-API push event as the web-API libraries take it.
    using PushEventInput = NpWebApi::PushEventInput;
    /// Matchmaking's side of the handler (installed by the matchmaking library).
    struct MatchingHooks {
        /// A second reference to a freshly signed-in client, with its server.
        std::function<void(std::shared_ptr<QuillNet::QuillNetClient>, const std::string&, u16)>
            set_client;
        /// Replies to commands 100 to 200.
        std::function<void(u16, u64, u8, const std::vector<u8>&)> on_reply;
    };
    using StateCallback = std::function<void(s32, NpManager::OrbisNpState)>;
    /// Steady time in nanoseconds.
    using ClockFn = std::function<s64()>;
    /// The worker's wait between two passes (500 ms).
    using TickFn = std::function<void()>;

    // A function-local static, built on first use; its destructor joins the worker but does not
    // sign anyone out.
    static NpHandler& GetInstance();

    NpHandler();
    ~NpHandler();
    NpHandler(const NpHandler&) = delete;
    NpHandler& operator=(const NpHandler&) = delete;

    /// VT_QUILLNET_SERVER as host and port (this machine, 31313 by default).
    static std::pair<std::string, u16> ParseServerAddress();
    /// Online mode: VT_ONLINE and not switched off during the run.
    static bool IsOnlineMode();

    // Only the first call after construction or after Shutdown does any work; later calls only
    // log.
    void Initialize();
    void Shutdown();
    // Returns false when offline, already connected, not the settings' current user, quillNet is
    // off for that user, or the npid or password is empty.
    bool ConnectUserById(s32 user_id);
    // Blocks until the client is connected and authenticated. The client is recorded, and SignedIn
    // fired, only when both steps succeed.
    bool ConnectUser(s32 user_id, const std::string& host, u16 port, const std::string& npid,
                     const std::string& password, const std::string& token);
    // Does nothing for a user with no client. It leaves the user's reconnect entry and np_ids
    // entry in place.
    void DisconnectUser(s32 user_id);
    bool OnUserLoggedIn(s32 user_id);
    void OnUserLoggedOut(s32 user_id);
    // Does nothing while a worker is already running.
    void StartWorker();

    // Returns an id, counting up from 1, for UnregisterStateCallback. user_data is stored but
    // never handed to the callback.
    s32 RegisterStateCallback(StateCallback callback, void* user_data);
    void UnregisterStateCallback(s32 id);
    void FireStateCallback(s32 user_id, NpManager::OrbisNpState state);

    // ---- accessors (copies) ----
    bool IsPsnSignedIn(s32 user_id) const;
    bool IsAnySignedIn() const;
    OrbisNpId GetNpId(s32 user_id) const;
    OrbisNpOnlineId GetOnlineId(s32 user_id) const;
    std::string GetAvatarUrl(s32 user_id) const;
    u64 GetAccountId(s32 user_id) const;
    std::string GetBearerToken(s32 user_id) const;
    u32 GetLocalIpAddr(s32 user_id) const;
    s32 GetUserIdByAccountId(u64 account_id) const;
    s32 GetUserIdByOnlineId(const OrbisNpOnlineId& online_id) const;
    std::vector<s32> GetConnectedUsers() const;

    // ---- friends and presence ----
    void OnLoginResult(s32 user_id, const QuillNet::LoginResult& result);
    void OnFriendQuery(s32 user_id, const QuillNet::NotifyFriendQuery& query);
    void OnFriendNew(s32 user_id, const QuillNet::NotifyFriendNew& record);
    void OnFriendLost(s32 user_id, const QuillNet::NotifyFriendLost& record);
    void OnFriendStatus(s32 user_id, const QuillNet::NotifyFriendStatus& record);
    s32 SendFriendRequest(s32 user_id, const std::string& npid);
    s32 RemoveFriend(s32 user_id, const std::string& npid);
    s32 BlockUser(s32 user_id, const std::string& npid);
    s32 UnblockUser(s32 user_id, const std::string& npid);
    FriendListSnapshot GetFriendList(s32 user_id) const;
    u32 GetNumFriends(s32 user_id) const;
    std::optional<std::string> GetFriendNpid(s32 user_id, u32 index) const;
    void SetAppearOffline(bool appear_offline);

    // ---- invitations and push events ----
    void OnWebApiPushEvent(s32 user_id, const QuillNet::NotifyWebApiPushEvent& event);
    bool SendSessionInvitation(s32 user_id, const std::string& session_id,
                               const std::vector<std::string>& recipients,
                               const std::string& message);
    bool AcceptSessionInvitation(s32 user_id, const std::string& invitation_id);
    void DeclineSessionInvitation(s32 user_id, const std::string& invitation_id);
    std::vector<PendingInvitation> GetPendingInvitations(s32 user_id) const;
    static void PostSessionInvitationEvent(const std::string& session_id,
                                           const std::string& invitation_id,
                                           const std::string& online_id);

    // ---- score requests ----
    using RequestRef = std::shared_ptr<NpScore::ScoreRequestCtx>;
    static std::string GetNpCommId(s32 service_label);
    static bool IsValidNpCommId(const std::string& id);
    s32 RecordScore(s32 user_id, s32 service_label, u32 board_id, s32 pc_id, s64 score,
                    const char* comment, u64 comment_len, const u8* game_info, u64 game_info_size,
                    RequestRef request);
    s32 RecordGameData(s32 user_id, s32 service_label, u32 board_id, s32 pc_id, s64 score,
                       const u8* data, u64 data_size, RequestRef request);
    s32 GetGameData(s32 user_id, s32 service_label, u32 board_id, const std::string& npid,
                    s32 pc_id, u8* buffer, u64 buffer_size, u64* total_size, RequestRef request);
    s32 GetGameDataByAccountId(s32 user_id, s32 service_label, u32 board_id, u64 account_id,
                               s32 pc_id, u8* buffer, u64 buffer_size, u64* total_size,
                               RequestRef request);
    s32 GetBoardInfo(s32 user_id, s32 service_label, u32 board_id,
                     NpScore::OrbisNpScoreBoardInfo* board_info, RequestRef request);
    s32 GetRankingByNpId(s32 user_id, s32 service_label, u32 board_id,
                         const std::vector<std::string>& npids, const std::vector<s32>& pc_ids,
                         NpScore::OrbisNpScorePlayerRankData* rank_array,
                         NpScore::OrbisNpScoreComment* comments,
                         NpScore::OrbisNpScoreGameInfo* infos, u64* last_sort_date,
                         u32* total_record, RequestRef request);
    s32 GetRankingByRange(s32 user_id, s32 service_label, u32 board_id, u32 start_rank,
                          u32 num_ranks, NpScore::OrbisNpScoreRankData* rank_array,
                          NpScore::OrbisNpScoreComment* comments,
                          NpScore::OrbisNpScoreGameInfo* infos, u64* last_sort_date,
                          u32* total_record, RequestRef request);
    s32 GetRankingByRangeA(s32 user_id, s32 service_label, u32 board_id, u32 start_rank,
                           u32 num_ranks, NpScore::OrbisNpScoreRankDataA* rank_array,
                           NpScore::OrbisNpScoreComment* comments,
                           NpScore::OrbisNpScoreGameInfo* infos, u64* last_sort_date,
                           u32* total_record, RequestRef request);
    s32 GetRankingByAccountId(s32 user_id, s32 service_label, u32 board_id,
                              const std::vector<u64>& account_ids, const std::vector<s32>& pc_ids,
                              NpScore::OrbisNpScorePlayerRankDataA* rank_array,
                              NpScore::OrbisNpScoreComment* comments,
                              NpScore::OrbisNpScoreGameInfo* infos, u64* last_sort_date,
                              u32* total_record, RequestRef request);
    s32 GetFriendsRanking(s32 user_id, s32 service_label, u32 board_id, bool include_self,
                          u32 array_count, NpScore::OrbisNpScoreRankData* rank_array,
                          NpScore::OrbisNpScoreComment* comments,
                          NpScore::OrbisNpScoreGameInfo* infos, u64* last_sort_date,
                          u32* total_record, RequestRef request);
    s32 GetFriendsRankingA(s32 user_id, s32 service_label, u32 board_id, bool include_self,
                           u32 array_count, NpScore::OrbisNpScoreRankDataA* rank_array,
                           NpScore::OrbisNpScoreComment* comments,
                           NpScore::OrbisNpScoreGameInfo* infos, u64* last_sort_date,
                           u32* total_record, RequestRef request);
    // OnAsyncReply sends here every reply whose command number is outside 100 to 200.
    void OnScoreReply(s32 user_id, QuillNet::CommandType command, u64 packet_id,
                      QuillNet::ErrorType error, const std::vector<u8>& body);
    // Entry point for every client reply; routes by command number to matchmaking or to the score
    // path.
    void OnAsyncReply(s32 user_id, QuillNet::CommandType command, u64 packet_id,
                      QuillNet::ErrorType error, const std::vector<u8>& body);
    std::size_t PendingScoreCount() const;
    /// Remembers a range query under a packet id as if it had been sent (tests and
    /// benchmarks of the reply path).
    void TrackRangeRequestForTests(s32 user_id, u64 packet_id, RequestRef request,
                                   NpScore::OrbisNpScoreRankData* rank_array,
                                   NpScore::OrbisNpScoreComment* comments,
                                   NpScore::OrbisNpScoreGameInfo* infos, u64 count);

    // ---- seams and test settings ----
    void SetMatchingHooks(MatchingHooks hooks);
    /// A second receiver of push events besides the web-API queue (tests).
    void SetPushEventSink(std::function<void(const PushEventInput&)> sink);
    /// Time limits of every client created afterwards.
    void SetClientTimings(QuillNet::ClientTimings timings);
    /// Replaces the worker's clock and its 500 ms wait (tests).
    void SetWorkerClock(ClockFn clock, TickFn tick);
    /// The reconnect entry of a user: next attempt (clock ns) and back-off (ms).
    std::optional<std::pair<s64, s64>> ReconnectEntry(s32 user_id) const;

private:
    // next_attempt_ns is on Now()'s nanosecond clock. backoff_ms is the current wait: 2000 after
    // MarkForReconnect, then doubled on each failed attempt up to 30000.
    struct ReconnectState {
        s64 next_attempt_ns = 0;
        s64 backoff_ms = 0;
    };
    // The id is the handle UnregisterStateCallback matches on.
    struct CbEntry {
        s32 id = 0;
        StateCallback callback;
        void* user_data = nullptr;
    };
    // One score request waiting for its reply, kept in pending_scores under its packet id. The
    // pointers are the caller's output storage. Only the fields used by the entry's command are
    // set; the others stay null or zero.
    struct PendingScoreRequest {
        RequestRef request;
        QuillNet::CommandType command{};
        s32 user_id = 0;
        std::vector<std::string> requested_npids;
        NpScore::OrbisNpScorePlayerRankData* player_rank_array = nullptr;
        NpScore::OrbisNpScoreRankData* rank_array = nullptr;
        NpScore::OrbisNpScoreRankDataA* rank_array_a = nullptr;
        NpScore::OrbisNpScorePlayerRankDataA* player_rank_array_a = nullptr;
        NpScore::OrbisNpScoreComment* comments = nullptr;
        NpScore::OrbisNpScoreGameInfo* infos = nullptr;
        NpScore::OrbisNpScoreBoardInfo* board_info = nullptr;
        u8* buffer = nullptr;
        u64 buffer_size = 0;
        u64* total_size = nullptr;
        u64* last_sort_date = nullptr;
        u32* total_record = nullptr;
        u64 array_count = 0;
    };

    // Runs until running is cleared: it waits one tick, then does a pass.
    void WorkerThread();
    void WorkerPass();
    // Creates or resets a user's entry so the next attempt comes 2 s from now.
    void MarkForReconnect(s32 user_id);
    void TryReconnect();
    // Reads settings_lock, so the callers shown take it before users_lock rather than inside it.
    s64 Now() const;
    // Only a protocol error switches online mode off for the run; other failure states leave it
    // on.
    void HandleClientFailure(QuillNet::QuillNetClient& client, int state);
    void CallStateCallbacks(s32 user_id, NpManager::OrbisNpState state);
    std::shared_ptr<QuillNet::QuillNetClient> FindClient(s32 user_id) const;
    s32 Submit(const char* name, s32 user_id, s32 service_label, QuillNet::CommandType command,
               const std::vector<u8>& message, const std::vector<u8>& trailer,
               PendingScoreRequest entry, const std::function<void(u64, const std::string&)>& log,
               bool log_not_authenticated = true);
    s32 SubmitRange(const char* name, s32 user_id, s32 service_label, u32 board_id, u32 start_rank,
                    PendingScoreRequest entry);
    s32 SubmitFriends(const char* name, s32 user_id, s32 service_label, u32 board_id,
                      bool include_self, PendingScoreRequest entry);
    // Called by DisconnectUser after the client has stopped, so no reply can still arrive for
    // those requests.
    void FailPendingScores(s32 user_id);
    s32 FillReply(PendingScoreRequest& entry, s32 user_id, QuillNet::CommandType command,
                  u64 packet_id, const std::vector<u8>& body);
    s32 FriendCommand(s32 user_id, const std::string& npid, const char* name,
                      u64 (QuillNet::QuillNetClient::*send)(const std::string&),
                      const std::function<void(FriendListSnapshot&)>& update);
    static PendingScoreRequest RankingEntry(RequestRef request,
                                            NpScore::OrbisNpScoreComment* comments,
                                            NpScore::OrbisNpScoreGameInfo* infos,
                                            u64* last_sort_date, u32* total_record, u64 count);
    void ApplyInvitationCap(std::list<PendingInvitation>& list, s32 user_id);

    // Read each time ConnectUser builds a client.
    std::atomic<bool> appear_offline{false};
    // Guards clients, np_ids and reconnect. DisconnectUser, Shutdown and WorkerPass collect ids
    // under it and release it before calling methods that take it again, because std::mutex is not
    // recursive.
    mutable std::mutex users_lock;
    // Holds only clients that passed both connection and authentication in ConnectUser.
    std::map<s32, std::shared_ptr<QuillNet::QuillNetClient>> clients;
    // Written next to clients on sign-in, but DisconnectUser does not erase it, so GetNpId and
    // GetUserIdByOnlineId still answer for a user who has signed out.
    std::map<s32, OrbisNpId> np_ids;
    mutable std::mutex score_lock;
    std::map<u64, PendingScoreRequest> pending_scores;
    // Set by the first Initialize and cleared by Shutdown, whether or not a user was signed in.
    std::atomic<bool> initialized{false};
    // StartWorker sets it by compare-exchange; Shutdown and the destructor clear it. The worker
    // checks it before and after each wait.
    std::atomic<bool> running{false};
    std::thread worker;
    // Keyed by user id. Every access shown takes users_lock, not a lock of its own.
    std::unordered_map<s32, ReconnectState> reconnect;
    mutable std::mutex invitations_lock;
    std::unordered_map<s32, std::list<PendingInvitation>> invitations;
    mutable std::mutex callbacks_lock;
    std::list<CbEntry> state_callbacks;
    // Guarded by callbacks_lock; ids are never reused within a run.
    s32 next_callback_id = 1;
    mutable std::mutex friends_lock;
    std::map<s32, FriendListSnapshot> friend_snapshots;

    mutable std::mutex settings_lock; // guards the seams and test settings below
    MatchingHooks matching;
    std::function<void(const PushEventInput&)> push_sink;
    std::optional<QuillNet::ClientTimings> client_timings;
    ClockFn clock;
    TickFn tick;
    // Held across the join-and-replace in StartWorker and across every join, so two threads never
    // join the same std::thread.
    std::mutex worker_lock; // serialises starting and joining the worker
};

} // namespace Libraries::Np
