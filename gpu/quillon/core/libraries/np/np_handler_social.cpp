// The NP handler's friends and presence, web-API push events and session invitations.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <httplib.h>

#include "common/log.h"
#include "core/libraries/np/np_handler.h"
#include "gpu/shim/vtnet/vtnet_glue.h"
#include "gpu/shim/vtnet/vtnet_notices.h"

namespace Libraries::Np {

namespace {

constexpr const char* kLog = "Lib.NpHandler";
// FriendCommand returns this, and so does every friend and block call built on it, when the user
// has no client or the client is not authenticated; no snapshot change happens then.
constexpr s32 kErrSignedOut = static_cast<s32>(0x80550006u);

template <typename T>
bool Contains(const std::vector<T>& list, const T& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Removes every copy of value, not just the first, so a duplicated entry cannot survive an erase.
void EraseAll(std::vector<std::string>& list, const std::string& value) {
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

/// Sets a friend's flag, or appends the friend.
void UpsertFriend(NpHandler::FriendListSnapshot& snapshot, const std::string& npid, bool online) {
    // Linear search by npid; an npid not yet listed is added as a new friend, so a status update
    // for a stranger also grows the friend list.
    for (auto& f : snapshot.friends) {
        if (f.npid == npid) {
            f.online = online;
            return;
        }
    }
    snapshot.friends.push_back({npid, online});
}

OrbisNpOnlineId OnlineIdOf(const std::string& text) {
    OrbisNpOnlineId id{};
    // Copies at most sizeof(id.data) bytes; shorter text leaves the rest zero from the
    // value-initialised id, and longer text is cut at the field size.
    std::memcpy(id.data, text.data(), std::min<std::size_t>(text.size(), sizeof(id.data)));
    return id;
}

/// The web-API server: VT_QUILLNET_WEBAPI (scheme, host and port), plain HTTP to this
/// machine by default. Warns once when it is a plain server elsewhere.
std::string WebApiBase() {
    const char* env = std::getenv("VT_QUILLNET_WEBAPI");
    std::string base = (env == nullptr || env[0] == '\0') ? "http://127.0.0.1:31315" : env;
    if (base.find("://") == std::string::npos) {
        base = "http://" + base;
    }
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    // Only plain http is checked; any other scheme is returned without a warning.
    if (base.rfind("http://", 0) == 0) {
        std::string host = base.substr(7);
        if (host.rfind('[', 0) == 0) {
            host = host.substr(0, host.find(']') + 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        const bool local = host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
        // Static and exchanged atomically, so the warning is logged once per process even when
        // several threads build requests at once.
        static std::atomic<bool> warned{false};
        if (!local && !warned.exchange(true)) {
            LOG_WARNING(kLog,
                        "web-API server {} is not on this machine and not encrypted; bearer "
                        "tokens travel in clear",
                        base);
        }
    }
    return base;
}

std::unique_ptr<httplib::Client> MakeWebApiClient(const std::string& base,
                                                  const std::string& token) {
    // A fresh client per request; the default header makes every request it sends carry the user's
    // bearer token.
    auto client = std::make_unique<httplib::Client>(base);
    client->set_connection_timeout(std::chrono::seconds(5));
    client->set_read_timeout(std::chrono::seconds(10));
    client->set_default_headers({{"Authorization", "Bearer " + token}});
    return client;
}

/// Keeps at most `cap` entries, dropping the oldest with a warning.
void CapRequests(std::vector<std::string>& list, s32 user_id) {
    // Drops from the front, where the oldest pushed requests sit; a list one over the limit loses
    // exactly one entry and logs once.
    while (list.size() > kMaxFriendRequests) {
        LOG_WARNING(kLog, "user_id={} too many pending friend requests; dropping the oldest",
                    user_id);
        list.erase(list.begin());
    }
}

} // namespace

std::string JsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char ch : text) {
        // Compared as unsigned so that high bytes are not taken for control characters.
        const auto byte = static_cast<unsigned char>(ch);
        switch (ch) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (byte < 0x20) {
                out += fmt::format("\\u{:04x}", byte);
            } else {
                out += ch;
            }
        }
    }
    return out;
}

// Turns an id into one URL path segment: nullopt for an empty id or any control byte. Letters,
// digits and - _ . ~ are kept and the rest is percent-encoded in uppercase hex, so "a b/c" becomes
// "a%20b%2Fc".
std::optional<std::string> EncodePathSegment(const std::string& id) {
    if (id.empty()) {
        return std::nullopt;
    }
    std::string out;
    for (const char ch : id) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7f) {
            return std::nullopt;
        }
        if (std::isalnum(byte) != 0 || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out += ch;
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    // "." and ".." are path steps, not names.
    if (out == "." || out == "..") {
        std::string dots;
        // One "%2E" per dot: "." becomes "%2E" and ".." becomes "%2E%2E".
        for (std::size_t i = 0; i < out.size(); ++i) {
            dots += "%2E";
        }
        return dots;
    }
    return out;
}

// ---- friends ----

void NpHandler::OnLoginResult(s32 user_id, const QuillNet::LoginResult& result) {
    // A failed login leaves any earlier snapshot for this user in place.
    if (result.error != QuillNet::ErrorType::NoError) {
        return;
    }
    // Built outside the lock and moved in whole, so readers see either the old state or the new
    // one, never a half-filled snapshot.
    FriendListSnapshot snapshot;
    for (const auto& f : result.friends) {
        snapshot.friends.push_back({f.npid, f.online});
    }
    snapshot.requests_received = result.friend_requests_received;
    snapshot.requests_sent = result.friend_requests_sent;
    snapshot.blocked = result.blocked;
    // Only received requests are capped; the sent and blocked lists are taken as given.
    CapRequests(snapshot.requests_received, user_id);
    // Counts are taken before the move empties snapshot, and logging and the notification run
    // after the lock is released.
    const std::size_t counts[4] = {snapshot.friends.size(), snapshot.requests_received.size(),
                                   snapshot.requests_sent.size(), snapshot.blocked.size()};
    {
        std::lock_guard guard(friends_lock);
        friend_snapshots[user_id] = std::move(snapshot);
    }
    LOG_INFO(kLog, "user_id={} friend state seeded: {} friends, {} received, {} sent, {} blocked",
             user_id, counts[0], counts[1], counts[2], counts[3]);
    if (counts[1] != 0) {
        ImGui::QuillNetNotify::Push(ImGui::QuillNetNotify::Kind::FriendRequest,
                                    std::to_string(counts[1]) + " pending friend request(s)");
    }
}

void NpHandler::OnFriendQuery(s32 user_id, const QuillNet::NotifyFriendQuery& query) {
    LOG_INFO(kLog, "user_id={} FriendQuery from '{}'", user_id, query.from_npid);
    // The notification fires even for a repeated request; only the stored list is deduplicated.
    ImGui::QuillNetNotify::Push(ImGui::QuillNetNotify::Kind::FriendRequest,
                                "Friend request from " + query.from_npid);
    std::lock_guard guard(friends_lock);
    // Subscripting creates an empty snapshot for a user not yet seen.
    auto& received = friend_snapshots[user_id].requests_received;
    if (!Contains(received, query.from_npid)) {
        received.push_back(query.from_npid);
        CapRequests(received, user_id);
    }
}

void NpHandler::OnFriendNew(s32 user_id, const QuillNet::NotifyFriendNew& record) {
    LOG_INFO(kLog, "user_id={} FriendNew '{}' ({})", user_id, record.npid,
             record.online ? "online" : "offline");
    ImGui::QuillNetNotify::Push(ImGui::QuillNetNotify::Kind::FriendAdded,
                                record.npid + " is now your friend");
    std::lock_guard guard(friends_lock);
    auto& snapshot = friend_snapshots[user_id];
    // A new friendship settles any pending request in either direction, so the npid is taken off
    // both request lists.
    UpsertFriend(snapshot, record.npid, record.online);
    EraseAll(snapshot.requests_received, record.npid);
    EraseAll(snapshot.requests_sent, record.npid);
}

void NpHandler::OnFriendLost(s32 user_id, const QuillNet::NotifyFriendLost& record) {
    LOG_INFO(kLog, "user_id={} FriendLost '{}'", user_id, record.npid);
    ImGui::QuillNetNotify::Push(ImGui::QuillNetNotify::Kind::FriendRemoved,
                                record.npid + " removed you as a friend");
    std::lock_guard guard(friends_lock);
    // Only the friends list changes; requests and blocks for that npid are kept.
    auto& friends = friend_snapshots[user_id].friends;
    friends.erase(std::remove_if(friends.begin(), friends.end(),
                                 [&](const FriendInfo& f) { return f.npid == record.npid; }),
                  friends.end());
}

void NpHandler::OnFriendStatus(s32 user_id, const QuillNet::NotifyFriendStatus& record) {
    LOG_DEBUG(kLog, "user_id={} FriendStatus '{}' is {}", user_id, record.npid,
              record.online ? "online" : "offline");
    // Going offline updates the state silently; only coming online notifies.
    if (record.online) {
        ImGui::QuillNetNotify::Push(ImGui::QuillNetNotify::Kind::Online,
                                    record.npid + " is online");
    }
    std::lock_guard guard(friends_lock);
    UpsertFriend(friend_snapshots[user_id], record.npid, record.online);
}

// Shared path for the four friend commands: checks sign-in, calls the given client method with the
// npid, then applies update to the local snapshot under friends_lock. The local change is made
// right after sending, without waiting for any reply, and the value send returns is dropped.
s32 NpHandler::FriendCommand(s32 user_id, const std::string& npid, const char* name,
                             u64 (QuillNet::QuillNetClient::*send)(const std::string&),
                             const std::function<void(FriendListSnapshot&)>& update) {
    auto client = FindClient(user_id);
    if (!client || !client->IsAuthenticated()) {
        return kErrSignedOut;
    }
    ((*client).*send)(npid);
    LOG_INFO(kLog, "user_id={} {} '{}'", user_id, name, npid);
    std::lock_guard guard(friends_lock);
    update(friend_snapshots[user_id]);
    return 0;
}

namespace {
void EraseFriend(NpHandler::FriendListSnapshot& snapshot, const std::string& npid) {
    auto& friends = snapshot.friends;
    friends.erase(std::remove_if(friends.begin(), friends.end(),
                                 [&](const NpHandler::FriendInfo& f) { return f.npid == npid; }),
                  friends.end());
}
} // namespace

s32 NpHandler::SendFriendRequest(s32 user_id, const std::string& npid) {
    return FriendCommand(user_id, npid, "AddFriend", &QuillNet::QuillNetClient::AddFriend,
                         [&](FriendListSnapshot& s) {
                             // No sent entry is added when either side already has one pending, so
                             // repeated calls do not stack duplicates.
                             if (!Contains(s.requests_received, npid) &&
                                 !Contains(s.requests_sent, npid)) {
                                 s.requests_sent.push_back(npid);
                             }
                         });
}

s32 NpHandler::RemoveFriend(s32 user_id, const std::string& npid) {
    return FriendCommand(user_id, npid, "RemoveFriend", &QuillNet::QuillNetClient::RemoveFriend,
                         [&](FriendListSnapshot& s) {
                             // Clears the npid from the friends list and both request lists; the
                             // blocked list is not touched.
                             EraseFriend(s, npid);
                             EraseAll(s.requests_received, npid);
                             EraseAll(s.requests_sent, npid);
                         });
}

s32 NpHandler::BlockUser(s32 user_id, const std::string& npid) {
    return FriendCommand(user_id, npid, "AddBlock", &QuillNet::QuillNetClient::AddBlock,
                         [&](FriendListSnapshot& s) {
                             // Blocking adds the npid once and drops every friend and request tie
                             // with it.
                             if (!Contains(s.blocked, npid)) {
                                 s.blocked.push_back(npid);
                             }
                             EraseFriend(s, npid);
                             EraseAll(s.requests_received, npid);
                             EraseAll(s.requests_sent, npid);
                         });
}

s32 NpHandler::UnblockUser(s32 user_id, const std::string& npid) {
    return FriendCommand(user_id, npid, "RemoveBlock", &QuillNet::QuillNetClient::RemoveBlock,
                         [&](FriendListSnapshot& s) { EraseAll(s.blocked, npid); });
}

// Returns a copy taken under the lock, or an empty snapshot for an unknown user, so callers never
// hold a reference into the map.
NpHandler::FriendListSnapshot NpHandler::GetFriendList(s32 user_id) const {
    std::lock_guard guard(friends_lock);
    auto it = friend_snapshots.find(user_id);
    return it != friend_snapshots.end() ? it->second : FriendListSnapshot{};
}

u32 NpHandler::GetNumFriends(s32 user_id) const {
    // Asks the client directly rather than the cached snapshot; 0 when the user has no client.
    auto client = FindClient(user_id);
    return client ? client->GetNumFriends() : 0;
}

std::optional<std::string> NpHandler::GetFriendNpid(s32 user_id, u32 index) const {
    auto client = FindClient(user_id);
    // nullopt both when the user has no client and when the client returns none for index.
    return client ? client->GetFriendNpid(index) : std::nullopt;
}

void NpHandler::SetAppearOffline(bool flag) {
    // Stored so the flag can be read later, and pushed under users_lock to every client present
    // now.
    appear_offline.store(flag);
    std::lock_guard guard(users_lock);
    for (const auto& [id, client] : clients) {
        client->SetAppearOffline(flag);
    }
}

// ---- push events and invitations ----

void NpHandler::OnWebApiPushEvent(s32 user_id, const QuillNet::NotifyWebApiPushEvent& event) {
    LOG_INFO(kLog, "user_id={} WebApiPushEvent svc='{}' type='{}' bytes={}", user_id,
             event.service_name, event.data_type, event.data.size());
    // Every push event is mirrored into a PushEventInput, queued for NpWebApi and handed to the
    // sink, whatever its data type.
    PushEventInput input;
    input.user_id = user_id;
    input.service_name = event.service_name;
    input.label = event.label;
    input.data_type = event.data_type;
    input.data = event.data;
    // Empty from/to strings leave the ids unset and the has_ flags false.
    input.has_from = !event.from.empty();
    if (input.has_from) {
        input.from = OnlineIdOf(event.from);
    }
    input.has_to = !event.to.empty();
    if (input.has_to) {
        input.to = OnlineIdOf(event.to);
    }
    input.extended = event.extended;
    NpWebApi::EnqueuePushEvent(input);
    // The sink is copied under settings_lock and called after the lock is released, so it runs
    // without settings_lock held.
    std::function<void(const PushEventInput&)> sink;
    {
        std::lock_guard guard(settings_lock);
        sink = push_sink;
    }
    if (sink) {
        sink(input);
    }
    if (event.data_type != "sessionInvitation") {
        return;
    }
    PendingInvitation invitation;
    // Unknown keys are ignored and a repeated key keeps its last value. A validUntil that is not a
    // number parses to 0, which GetPendingInvitations treats as never expiring.
    for (const auto& [key, value] : event.extended) {
        if (key == "invitationId") {
            invitation.invitation_id = value;
        } else if (key == "sessionId") {
            invitation.session_id = value;
        } else if (key == "validUntil") {
            invitation.valid_until = std::strtoll(value.c_str(), nullptr, 10);
        }
    }
    // Without a session id there is nothing to join, so no invitation is stored or prompted.
    if (invitation.session_id.empty()) {
        return;
    }
    invitation.from = event.from;
    invitation.to = event.to;
    {
        std::lock_guard guard(invitations_lock);
        auto& list = invitations[user_id];
        // Replaces an earlier invitation with the same id, so a resent invite moves to the back
        // rather than being listed twice.
        list.remove_if([&](const PendingInvitation& p) {
            return p.invitation_id == invitation.invitation_id;
        });
        list.push_back(invitation);
        ApplyInvitationCap(list, user_id);
    }
    // The prompt is raised after the lock is released.
    ImGui::InvitationPrompt::Push(user_id, invitation.invitation_id, invitation.session_id,
                                  event.from);
}

void NpHandler::ApplyInvitationCap(std::list<PendingInvitation>& list, s32 user_id) {
    // New invitations are appended, so the front is the oldest and is dropped first.
    while (list.size() > kMaxPendingInvitations) {
        LOG_WARNING(kLog, "user_id={} too many pending invitations; dropping '{}'", user_id,
                    list.front().invitation_id);
        list.pop_front();
    }
}

bool NpHandler::SendSessionInvitation(s32 user_id, const std::string& session_id,
                                      const std::vector<std::string>& recipients,
                                      const std::string& message) {
    // Checks run in order: arguments, then the path segment, then the token; any failure returns
    // false without sending a request.
    if (session_id.empty() || recipients.empty()) {
        LOG_ERROR(kLog, "SendSessionInvitation: empty session_id or recipient list");
        return false;
    }
    const std::optional<std::string> segment = EncodePathSegment(session_id);
    if (!segment) {
        LOG_ERROR(kLog, "SendSessionInvitation: session id holds control characters");
        return false;
    }
    const std::string base = WebApiBase();
    const std::string token = GetBearerToken(user_id);
    if (token.empty()) {
        LOG_ERROR(kLog, "SendSessionInvitation: no bearer token for user_id={}", user_id);
        return false;
    }
    // With recipients {"a","b"} and message "hi" this builds {"to":["a","b"],"message":"hi"}; an
    // empty message leaves the field out.
    std::string json = "{\"to\":[";
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        json += (i == 0 ? "\"" : ",\"") + JsonEscape(recipients[i]) + "\"";
    }
    json += "]";
    if (!message.empty()) {
        json += ",\"message\":\"" + JsonEscape(message) + "\"";
    }
    json += "}";
    // The boundary depends only on user_id, so user 3 gives "quilloninvite3"; the body is one JSON
    // part between an opening and a closing boundary line.
    const std::string boundary = "quilloninvite" + std::to_string(user_id);
    std::string body = "--" + boundary + "\r\n";
    body += "Content-Type: application/json; charset=utf-8\r\n";
    body += "Content-Description: invitation-request\r\n\r\n";
    body += json;
    body += "\r\n--" + boundary + "--\r\n";
    const std::string path = "/v1/sessions/" + *segment + "/invitations";

    auto client = MakeWebApiClient(base, token);
    auto response = client->Post(path, body, "multipart/mixed; boundary=" + boundary);
    if (!response) {
        LOG_ERROR(kLog, "SendSessionInvitation: POST {} failed (no response)", path);
        return false;
    }
    // Only 200 and 204 count as success; any other status, including other 2xx codes, returns
    // false.
    if (response->status == 200 || response->status == 204) {
        LOG_INFO(kLog, "SendSessionInvitation: sent invite to {} recipient(s) for session '{}'",
                 recipients.size(), session_id);
        return true;
    }
    LOG_ERROR(kLog, "SendSessionInvitation: POST {} -> HTTP {}", path, response->status);
    return false;
}

bool NpHandler::AcceptSessionInvitation(s32 user_id, const std::string& invitation_id) {
    // The entry is copied out and removed under the lock, so a second accept of the same id finds
    // nothing and returns false.
    std::optional<PendingInvitation> entry;
    {
        std::lock_guard guard(invitations_lock);
        if (auto it = invitations.find(user_id); it != invitations.end()) {
            for (auto p = it->second.begin(); p != it->second.end(); ++p) {
                if (p->invitation_id == invitation_id) {
                    entry = *p;
                    it->second.erase(p);
                    break;
                }
            }
        }
    }
    // The prompt is dismissed whether or not a pending entry was found.
    ImGui::InvitationPrompt::Dismiss(invitation_id);
    if (!entry) {
        LOG_ERROR(kLog, "AcceptSessionInvitation: no pending invite '{}' for user_id={}",
                  invitation_id, user_id);
        return false;
    }
    // The system event is posted before the server is contacted, so the game is told of the
    // invitation even when the PUT later fails.
    PostSessionInvitationEvent(entry->session_id, invitation_id, entry->to);
    const std::string base = WebApiBase();
    const std::string token = GetBearerToken(user_id);
    if (base.empty() || token.empty()) {
        LOG_ERROR(kLog, "AcceptSessionInvitation: no WebAPI server/token for user_id={}", user_id);
        return false;
    }
    const std::optional<std::string> segment = EncodePathSegment(invitation_id);
    if (!segment) {
        LOG_ERROR(kLog, "AcceptSessionInvitation: invitation id holds control characters");
        return false;
    }
    const std::string path = "/v1/users/me/invitations/" + *segment;
    auto client = MakeWebApiClient(base, token);
    // Marks the invitation as used on the server; the local entry is already gone whatever the
    // outcome.
    auto response = client->Put(path, "{\"usedFlag\":true}", "application/json");
    if (response && (response->status == 200 || response->status == 204)) {
        LOG_INFO(kLog, "AcceptSessionInvitation: consumed '{}' session='{}'", invitation_id,
                 entry->session_id);
        return true;
    }
    // A logged 0 means no response arrived.
    LOG_ERROR(kLog, "AcceptSessionInvitation: PUT {} failed ({})", path,
              response ? response->status : 0);
    return false;
}

// Local only: drops the prompt and the stored entry without contacting the server. The log line is
// written whenever the user has a list, even if no entry matched.
void NpHandler::DeclineSessionInvitation(s32 user_id, const std::string& invitation_id) {
    ImGui::InvitationPrompt::Dismiss(invitation_id);
    std::lock_guard guard(invitations_lock);
    if (auto it = invitations.find(user_id); it != invitations.end()) {
        it->second.remove_if(
            [&](const PendingInvitation& p) { return p.invitation_id == invitation_id; });
        LOG_INFO(kLog, "DeclineSessionInvitation: dismissed '{}' for user_id={}", invitation_id,
                 user_id);
    }
}

std::vector<NpHandler::PendingInvitation> NpHandler::GetPendingInvitations(s32 user_id) const {
    // Milliseconds since the epoch, the unit valid_until is compared in.
    const s64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::vector<PendingInvitation> out;
    std::lock_guard guard(invitations_lock);
    if (auto it = invitations.find(user_id); it != invitations.end()) {
        for (const auto& p : it->second) {
            // valid_until 0 means no expiry. Expired entries are hidden from the result but stay
            // stored until they are accepted, declined or capped away.
            if (p.valid_until == 0 || p.valid_until >= now) {
                out.push_back(p);
            }
        }
    }
    return out;
}

void NpHandler::PostSessionInvitationEvent(const std::string& session_id,
                                           const std::string& invitation_id,
                                           const std::string& online_id) {
    // The console's system event: 8196 bytes, type at 0, session id at 4, invitation id
    // at 52, its flag at 116, the online id at 124.
    struct alignas(4) Event {
        u8 bytes[8196];
    };
    static_assert(sizeof(Event) == 8196);
    // Heap-allocated and zero-filled, so unwritten bytes read as zero.
    auto event = std::make_unique<Event>();
    std::memset(event->bytes, 0, sizeof(event->bytes));
    const u32 type = 0x10000002;
    std::memcpy(event->bytes, &type, 4);
    // Each copy is cut short enough to leave a zero after it: the session id spans at most bytes 4
    // to 47, the invitation id 52 to 110 and the online id 124 to 138, all inside zeroed space.
    std::memcpy(event->bytes + 4, session_id.data(), std::min<std::size_t>(session_id.size(), 44));
    // With an empty invitation id the id bytes stay zero and the flag word at 116 is 0.
    const u32 flag = invitation_id.empty() ? 0 : 1;
    if (flag != 0) {
        std::memcpy(event->bytes + 52, invitation_id.data(),
                    std::min<std::size_t>(invitation_id.size(), 59));
    }
    std::memcpy(event->bytes + 116, &flag, 4);
    std::memcpy(event->bytes + 124, online_id.data(), std::min<std::size_t>(online_id.size(), 15));
    // The buffer is read as the system service event type and handed to PushSystemServiceEvent.
    Libraries::SystemService::PushSystemServiceEvent(
        *reinterpret_cast<const Libraries::SystemService::OrbisSystemServiceEvent*>(event->bytes));
    LOG_INFO(kLog, "Posted SESSION_INVITATION session='{}' flag={} onlineId='{}'", session_id, flag,
             online_id);
}

} // namespace Libraries::Np
