#pragma once

// The connection of one signed-in user to the QuillNet server: connect with retries,
// the server-information handshake, login, bearer token and server features, then a
// reader thread that hands replies and notifications to callbacks and a writer thread
// that sends queued requests. Nothing is thrown to the owner: failures end in a log
// line and a state code.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/types.h"
#include "quillnet/framing.h"

namespace QuillNet {

/// The client's failure code. 6 to 9 are login error codes kept as they came.
enum class QuillNetState : u32 {
    Ok = 0,
    DnsFailed = 2,
    ConnectFailed = 3,
    ServerInfoFailed = 4,
    LoginRejected = 5,
    ProtocolError = 10,
    ConnectionLost = 11,
};

// ---- Records handed to the callbacks (valid during the call) -------------------------

struct FriendEntry {
    std::string npid;
    bool online = false;
};

struct LoginResult {
    ErrorType error = ErrorType::NoError;
    std::string avatar_url;
    u64 user_id = 0;
    std::vector<FriendEntry> friends;
    std::vector<std::string> friend_requests_sent;
    std::vector<std::string> friend_requests_received;
    std::vector<std::string> blocked;
};

struct NotifyFriendQuery {
    std::string from_npid;
};
struct NotifyFriendNew {
    std::string npid;
    bool online = false;
};
struct NotifyFriendLost {
    std::string npid;
};
struct NotifyFriendStatus {
    std::string npid;
    bool online = false;
    u64 extra_value = 0;
};

struct MatchingBinAttr {
    u32 id = 0;
    u64 update_time = 0;
    u32 member_id = 0;
    std::vector<u8> data;
};

struct NotifyRoomEvent {
    u32 context_id = 0;
    u64 room_id = 0;
    u32 event = 0;
    u32 cause = 0;
    s32 error_code = 0;
    u32 flag_attr = 0;
    bool has_password_mask = false;
    u64 password_slot_mask = 0;
    std::string member_npid;
    u64 member_account_id = 0;
    u32 member_platform = 0;
    u32 member_id = 0;
    u32 member_team_id = 0;
    bool member_is_owner = false;
    u64 member_join_date = 0;
    u32 member_nat_type = 0;
    u32 member_flag_attr = 0;
    u32 member_group_id = 0;
    std::string member_addr;
    u32 member_port = 0;
    std::vector<MatchingBinAttr> member_bin_attrs;
    std::vector<MatchingBinAttr> room_bin_attrs;
};

struct NotifyRoomMessage {
    u32 context_id = 0;
    u64 room_id = 0;
    u32 src_member_id = 0;
    u32 extra_value = 0;
    u32 cast_type = 0;
    std::vector<u32> dst_member_ids;
    std::string src_npid;
    u64 src_account_id = 0;
    u32 src_platform = 0;
    std::vector<u8> message;
};

// Bounds on lists the server hands over; longer lists are cut (with a warning).
/// Friends, sent and received friend requests and blocked users of a login reply, each.
inline constexpr std::size_t kMaxLoginListEntries = 4096;
/// Binary attributes of a room event (room and member) and destinations of a room message.
inline constexpr std::size_t kMaxRoomListEntries = 256;

/// Time limits of the client. The defaults are the product's; tests shorten them.
struct ClientTimings {
    /// TCP connect of one attempt.
    std::chrono::milliseconds connect_timeout{10000};
    /// The server-information packet (header and payload) after the connect.
    std::chrono::milliseconds handshake_timeout{10000};
    /// From the login request to the features reply; a sign-in that takes longer ends
    /// the connection with state 11.
    std::chrono::milliseconds sign_in_timeout{15000};
    /// Wait after the first failed attempt; doubled after each further one, at most
    /// `max_retry_delay`.
    std::chrono::milliseconds first_retry_delay{1000};
    std::chrono::milliseconds max_retry_delay{8000};
    int max_attempts = 4;
    /// When set, replaces the wait between attempts (it is called with the whole delay).
    std::function<void(std::chrono::milliseconds)> retry_wait;
};

/// A callback member: assigned like a std::function, safe to assign while the reader
/// thread may call it; it is called without any lock held.
template <typename... Args>
class Callback {
public:
    using Function = std::function<void(Args...)>;

    Callback& operator=(Function function) {
        auto next = function ? std::make_shared<const Function>(std::move(function)) : nullptr;
        std::lock_guard lock(mutex);
        current = std::move(next);
        return *this;
    }
    explicit operator bool() const {
        std::lock_guard lock(mutex);
        return current != nullptr;
    }
    /// Calls the function if one is assigned; returns whether one was.
    bool operator()(Args... args) const {
        std::shared_ptr<const Function> function;
        {
            std::lock_guard lock(mutex);
            function = current;
        }
        if (!function) {
            return false;
        }
        (*function)(std::forward<Args>(args)...);
        return true;
    }

private:
    mutable std::mutex mutex;
    std::shared_ptr<const Function> current;
};

class QuillNetClient {
public:
    QuillNetClient();
    ~QuillNetClient();
    QuillNetClient(const QuillNetClient&) = delete;
    QuillNetClient& operator=(const QuillNetClient&) = delete;

    // Callbacks, all run on the reader thread. They must not call Stop on their client.
    Callback<const LoginResult&> on_login_result;
    Callback<const NotifyFriendQuery&> on_friend_query;
    Callback<const NotifyFriendNew&> on_friend_new;
    Callback<const NotifyFriendLost&> on_friend_lost;
    Callback<const NotifyFriendStatus&> on_friend_status;
    Callback<const NotifyRoomEvent&> on_room_event;
    Callback<const NotifyRoomMessage&> on_room_message;
    Callback<const NotifyWebApiPushEvent&> on_web_api_push_event;
    /// Every reply except those to login, token and features.
    Callback<CommandType, u64, ErrorType, const std::vector<u8>&> on_reply;

    /// Replaces the time limits; only before Start.
    void SetTimings(ClientTimings timings);

    /// Stores the server and the credentials and starts the connect thread. A client is
    /// started once; after Stop it may be started again.
    void Start(const std::string& host, u16 port, const std::string& npid,
               const std::string& password, const std::string& token);
    /// Ends all threads; afterwards no callback runs. Safe to call more than once.
    void Stop();

    /// 0 once connected, else the state code of the failed connect phase.
    int WaitForConnection();
    /// 0 once signed in (login, token and features done), else the state code.
    int WaitForAuthenticated();

    bool IsConnected() const {
        return connected.load();
    }
    bool IsAuthenticated() const {
        return authenticated.load();
    }
    QuillNetState GetState() const {
        return static_cast<QuillNetState>(state.load());
    }
    const std::string& GetAvatarUrl() const {
        return avatar_url;
    }
    u64 GetUserId() const {
        return user_id.load();
    }
    u32 GetAddrLocal() const {
        return addr_local.load();
    }
    u32 GetAddrServer() const {
        return addr_server.load();
    }
    u32 GetServerProtocolVersion() const {
        return server_protocol_version.load();
    }
    bool IsMatching2Enabled() const {
        return matching2_enabled.load();
    }
    u32 GetNumFriends() const;
    std::optional<std::string> GetFriendNpid(u32 index) const;
    std::string GetBearerToken() const;

    /// Queues a request packet with the next packet id and returns that id. Packets
    /// queued while disconnected are dropped by the writer.
    u64 SubmitRequest(CommandType command, const std::vector<u8>& payload);
    u64 AddFriend(const std::string& npid);
    u64 RemoveFriend(const std::string& npid);
    u64 AddBlock(const std::string& npid);
    u64 RemoveBlock(const std::string& npid);
    /// Stores the flag for the next login; when signed in also sends it (returns the
    /// packet id), else returns 0.
    u64 SetAppearOffline(bool appear_offline);
    /// Queues the features request (command 12).
    bool RequestServerFeatures();

    static std::string ExtractBlob(const std::vector<u8>& payload, std::size_t offset) {
        return QuillNet::ExtractBlob(payload, offset);
    }
    static std::vector<u8> BuildPacket(CommandType command, u64 packet_id,
                                       const std::vector<u8>& payload) {
        return QuillNet::BuildPacket(PacketType::Request, static_cast<u16>(command), packet_id,
                                     payload);
    }
    static u16 GetLE16(const u8* p) {
        return QuillNet::GetLE16(p);
    }
    static u32 GetLE32(const u8* p) {
        return QuillNet::GetLE32(p);
    }
    static u64 GetLE64(const u8* p) {
        return QuillNet::GetLE64(p);
    }
    static void PutLE16(std::vector<u8>& out, std::size_t pos, u16 value) {
        QuillNet::PutLE16(out, pos, value);
    }
    static void PutLE32(std::vector<u8>& out, std::size_t pos, u32 value) {
        QuillNet::PutLE32(out, pos, value);
    }
    static void PutLE64(std::vector<u8>& out, std::size_t pos, u64 value) {
        QuillNet::PutLE64(out, pos, value);
    }

private:
    friend struct ClientTestAccess;

    /// A one-way gate: once released, every wait returns at once until the next Reset.
    class Latch {
    public:
        void Release();
        void Reset();
        bool IsReleased() const;
        void Wait();
        /// False when the deadline passed first.
        bool WaitUntil(std::chrono::steady_clock::time_point deadline);

    private:
        mutable std::mutex mutex;
        std::condition_variable cv;
        bool released = false;
    };

    void ConnectThread();
    bool DoConnect();
    void CloseSocket();
    void ShutdownSocket();
    void ReaderThread();
    void WriterThread();
    bool SendAll(const std::vector<u8>& packet);
    void SendLogin();
    void WaitForSignIn();
    void RetryWait(std::chrono::milliseconds delay);
    void Enqueue(std::vector<u8> packet, bool wake_all);
    /// Hands one received packet on; the payload buffer may be changed.
    void DispatchPacket(u8 type, u16 command, u64 packet_id, std::vector<u8>& payload);
    void HandleLoginReply(const std::vector<u8>& payload);
    void HandleGetTokenReply(const std::vector<u8>& payload);
    void HandleServerFeaturesReply(const std::vector<u8>& payload);
    void HandleNotification(u16 kind, const std::vector<u8>& payload);
    void FailSignIn(QuillNetState code);
    void RejectSignIn(u32 code);

    mutable std::mutex socket_mutex; // guards `socket` changes, shutdown and close
    int socket;
    std::string host;
    u16 port = kDefaultPort;
    std::string npid;
    std::string password;
    std::string token;
    std::atomic<bool> appear_offline{false};
    ClientTimings timings;

    std::atomic<bool> stopping{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> authenticated{false};
    std::atomic<u32> state{0};
    Latch connect_done;
    Latch auth_done;
    std::mutex stop_mutex;
    std::condition_variable stop_cv;

    std::thread connect_thread;
    std::thread reader_thread;
    std::thread writer_thread;

    std::mutex send_mutex;
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::vector<std::vector<u8>> send_queue;

    std::string avatar_url;
    std::atomic<u64> user_id{0};
    mutable std::mutex token_mutex;
    std::string bearer_token;
    std::atomic<u32> addr_local{0};
    std::atomic<u32> addr_server{0};
    std::atomic<u32> server_protocol_version{0};
    std::atomic<bool> matching2_enabled{false};
    mutable std::mutex friends_mutex;
    std::vector<FriendEntry> friends;
    std::atomic<u64> next_packet_id{1};
};

} // namespace QuillNet
