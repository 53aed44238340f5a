// The NP handler's users, sign-in, state listeners and the upkeep worker.

#include "core/libraries/np/np_handler.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/emulator_settings.h"
#include "common/exit_hooks.h"
#include "common/log.h"
#include "core/libraries/network/net_upnp.h"
#include "core/libraries/np/user_settings.h"
#include "gpu/shim/vtnet/vtnet_notices.h"
#include "quillnet/server_probe.h"

namespace Libraries::Np {

namespace {

constexpr const char* kLog = "Lib.NpHandler";
constexpr s64 kFirstBackoffMs = 2000;
constexpr s64 kMaxBackoffMs = 30000;
constexpr auto kWorkerTick = std::chrono::milliseconds(500);

/// Whether a host names this machine.
bool IsLoopbackHost(const std::string& host) {
    // Only these three spellings count among names; any other name that resolves to this machine
    // is treated as remote.
    if (host == "localhost" || host == "::1" || host == "[::1]") {
        return true;
    }
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Registered with AtHostExit at most once, so the singleton signs its users out when the host
// exits.
void StopHandlerAtExit() {
    NpHandler::GetInstance().Shutdown();
}

} // namespace

// A function-local static, so it is built on the first call and its initialization is thread-safe
// in C++11.
NpHandler& NpHandler::GetInstance() {
    static NpHandler instance;
    return instance;
}

NpHandler::NpHandler() = default;

NpHandler::~NpHandler() {
    // Nothing calls Shutdown on the normal path: stop the worker here so that destroying
    // a joinable thread never ends the process.
    running.store(false);
    std::lock_guard guard(worker_lock);
    if (worker.joinable()) {
        worker.join();
    }
}

bool NpHandler::IsOnlineMode() {
    return EmulatorSettingsImpl::IsConnectedToNetwork() &&
           !EmulatorSettingsImpl::GetInstance().online_disabled.load();
}

std::pair<std::string, u16> NpHandler::ParseServerAddress() {
    const char* env = std::getenv("VT_QUILLNET_SERVER");
    if (env == nullptr || env[0] == '\0') {
        return {"127.0.0.1", kDefaultServerPort};
    }
    const std::string text(env);
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return {text, kDefaultServerPort};
    }
    const std::string host = text.substr(0, colon);
    const std::string port_text = text.substr(colon + 1);
    // strtol only sets errno on a range error, so it is cleared first to make the ERANGE check
    // mean this call.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(port_text.c_str(), &end, 10);
    // A port text with no digits, as in "host:", leaves end at the start of the text and falls
    // back to the default port with a warning.
    if (end == port_text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        LOG_WARNING(kLog, "quillNet server port '{}' is not a valid number; using default {}",
                    port_text, kDefaultServerPort);
        return {host, kDefaultServerPort};
    }
    return {host, static_cast<u16>(static_cast<u32>(static_cast<s32>(value)))};
}

void NpHandler::Initialize() {
    // The flag stays set even when the run is offline or the probe fails, so a second call only
    // logs until Shutdown clears it.
    if (initialized.exchange(true)) {
        LOG_WARNING(kLog, "Initialize called more than once");
        return;
    }
    if (!IsOnlineMode()) {
        LOG_INFO(kLog, "quillNet disabled globally we are in offline mode");
        return;
    }
    static std::once_flag exit_hook;
    // AtHostExit is called only once per process, even if Initialize runs again after a Shutdown.
    std::call_once(exit_hook, [] { Common::AtHostExit(&StopHandlerAtExit); });
    const auto [host, port] = ParseServerAddress();
    if (!IsLoopbackHost(host)) {
        LOG_WARNING(kLog,
                    "quillNet server {}:{} is not on this machine and the connection is not "
                    "encrypted; the login and its password travel in clear",
                    host, port);
    }
    // On any failure of the probe, online_disabled turns IsOnlineMode false for the rest of the
    // run. From then on ConnectUserById and MarkForReconnect refuse, and the worker is never
    // started.
    const QuillNet::ProbeResult probe = QuillNet::ProbeServer(host, port, 3000);
    if (probe.status != QuillNet::ProbeStatus::Ok) {
        EmulatorSettingsImpl::GetInstance().online_disabled.store(true);
        using ImGui::QuillNetNotify::Kind;
        if (probe.status == QuillNet::ProbeStatus::VersionMismatch) {
            LOG_WARNING(kLog,
                        "quillNet server {}:{} protocol version mismatch (server v{}, emulator "
                        "v{}); disabling quillNet for this run (saved setting unchanged)",
                        host, port, probe.server_version, kEmulatorProtocolVersion);
            ImGui::QuillNetNotify::Push(
                Kind::Info, fmt::format("quillNet protocol version mismatch (server v{}, emulator "
                                        "v{}). Please update Quillon. Online features are "
                                        "disabled for this session.",
                                        probe.server_version, kEmulatorProtocolVersion));
        } else if (probe.status == QuillNet::ProbeStatus::ProtocolError) {
            LOG_WARNING(kLog,
                        "quillNet server {}:{} sent an invalid ServerInfo handshake; disabling "
                        "quillNet for this run (saved setting unchanged)",
                        host, port);
            ImGui::QuillNetNotify::Push(
                Kind::Info, fmt::format("quillNet server ({}:{}) uses an incompatible protocol. "
                                        "Online features are disabled for this session.",
                                        host, port));
        } else {
            LOG_WARNING(kLog,
                        "quillNet server {}:{} is offline/unreachable; disabling quillNet for "
                        "this run (saved setting unchanged)",
                        host, port);
            ImGui::QuillNetNotify::Push(
                Kind::Info, fmt::format("quillNet server ({}:{}) is offline. Online features are "
                                        "disabled for this session.",
                                        host, port));
        }
        return;
    }
    // Only the user currently in the user settings is tried here. When that fails, no worker runs
    // until OnUserLoggedIn succeeds.
    if (ConnectUserById(UserSettingsImpl::GetInstance().GetUser().user_id)) {
        StartWorker();
    } else {
        LOG_WARNING(kLog, "no users connected to quillNet");
    }
}

bool NpHandler::ConnectUserById(s32 user_id) {
    if (!IsOnlineMode()) {
        return false;
    }
    {
        // This check and the insert in ConnectUser are separate lock holds. Returning false for a
        // user who is already connected is what TryReconnect reads as "already back".
        std::lock_guard guard(users_lock);
        if (clients.count(user_id) != 0) {
            return false;
        }
    }
    const User& user = UserSettingsImpl::GetInstance().GetUser();
    // Only the current settings user can be connected; any other id is refused without a log line.
    if (user_id != user.user_id) {
        return false;
    }
    if (!user.quillnet_enabled) {
        LOG_DEBUG(kLog, "user_id={} ('{}') quillNet disabled,skipping", user_id, user.user_name);
        return false;
    }
    if (user.npid.empty() || user.password.empty()) {
        LOG_WARNING(kLog, "user_id={} ('{}') quillNet enabled but credentials missing,skipping",
                    user_id, user.user_name);
        return false;
    }
    const auto [host, port] = ParseServerAddress();
    return ConnectUser(user.user_id, host, port, user.npid, user.password, user.token);
}

void NpHandler::HandleClientFailure(QuillNet::QuillNetClient& client, int state) {
    // Timeouts and plain connection failures return here, so online mode stays on and the worker
    // keeps retrying.
    if (state != static_cast<int>(QuillNet::QuillNetState::ProtocolError)) {
        return;
    }
    const u32 version = client.GetServerProtocolVersion();
    EmulatorSettingsImpl::GetInstance().online_disabled.store(true);
    using ImGui::QuillNetNotify::Kind;
    // A non-zero version means the server did report one, so the failure is reported as a version
    // mismatch rather than as a bad handshake.
    if (version != 0) {
        LOG_ERROR(kLog,
                  "quillNet protocol version mismatch (server v{}, emulator v{}); disabling "
                  "quillNet for this run (saved setting unchanged)",
                  version, kEmulatorProtocolVersion);
        ImGui::QuillNetNotify::Push(
            Kind::Info,
            fmt::format("quillNet protocol version mismatch (server v{}, emulator v{}). Please "
                        "update Quillon. Online features are disabled for this session.",
                        version, kEmulatorProtocolVersion));
    } else {
        LOG_ERROR(kLog, "quillNet protocol error during handshake; disabling quillNet for this "
                        "run (saved setting unchanged)");
        ImGui::QuillNetNotify::Push(Kind::Info, "quillNet server uses an incompatible protocol. "
                                                "Online features are disabled for this session.");
    }
}

bool NpHandler::ConnectUser(s32 user_id, const std::string& host, u16 port, const std::string& npid,
                            const std::string& password, const std::string& token) {
    LOG_INFO(kLog, "Connecting user_id={} npid='{}' to {}:{} (timeout {}s)", user_id, npid, host,
             port, 10);
    // Timings and every callback are set before Start, so nothing the client reports after it
    // starts can arrive at an unset handler.
    auto client = std::make_shared<QuillNet::QuillNetClient>();
    {
        std::lock_guard guard(settings_lock);
        if (client_timings) {
            client->SetTimings(*client_timings);
        }
    }
    // Each callback captures this and the user id, so replies and notifications reach the
    // singleton tagged with the user they belong to.
    client->on_friend_query = [this, user_id](const QuillNet::NotifyFriendQuery& q) {
        OnFriendQuery(user_id, q);
    };
    client->on_friend_new = [this, user_id](const QuillNet::NotifyFriendNew& r) {
        OnFriendNew(user_id, r);
    };
    client->on_friend_lost = [this, user_id](const QuillNet::NotifyFriendLost& r) {
        OnFriendLost(user_id, r);
    };
    client->on_friend_status = [this, user_id](const QuillNet::NotifyFriendStatus& r) {
        OnFriendStatus(user_id, r);
    };
    client->on_web_api_push_event = [this, user_id](const QuillNet::NotifyWebApiPushEvent& event) {
        OnWebApiPushEvent(user_id, event);
    };
    client->on_reply = [this, user_id](QuillNet::CommandType command, u64 packet_id,
                                       QuillNet::ErrorType error, const std::vector<u8>& body) {
        OnAsyncReply(user_id, command, packet_id, error, body);
    };
    client->on_login_result = [this, user_id](const QuillNet::LoginResult& result) {
        OnLoginResult(user_id, result);
    };
    client->SetAppearOffline(appear_offline.load());
    client->Start(host, port, npid, password, token);

    // Both waits return 0 on success. On failure the client is stopped and dropped without ever
    // entering clients, so no SignedOut is fired for it.
    if (const int state = client->WaitForConnection(); state != 0) {
        LOG_ERROR(kLog, "user_id={} connection failed (state={})", user_id, state);
        HandleClientFailure(*client, state);
        client->Stop();
        return false;
    }
    if (const int state = client->WaitForAuthenticated(); state != 0) {
        LOG_ERROR(kLog, "user_id={} authentication failed (state={})", user_id, state);
        HandleClientFailure(*client, state);
        client->Stop();
        return false;
    }
    LOG_INFO(kLog, "user_id={} signed in npid='{}' accountId={}", user_id, npid,
             client->GetUserId());

    auto& upnp = Libraries::Net::UPnPClient::Instance();
    // The P2P switch follows the most recently signed-in client. UPnP is started only when that
    // client has matching2 enabled and the setting allows UPnP.
    upnp.SetP2PFeaturesEnabled(client->IsMatching2Enabled());
    if (client->IsMatching2Enabled() && EmulatorSettingsImpl::IsUPnPEnabled()) {
        upnp.Start();
    }

    // The hooks are copied under settings_lock and called without it, so set_client may itself
    // call the handler's setters.
    MatchingHooks hooks;
    {
        std::lock_guard guard(settings_lock);
        hooks = matching;
    }
    if (hooks.set_client) {
        hooks.set_client(client, host, port);
    }

    {
        // Both tables change under one lock hold, so a reader never sees a client without its
        // NpId.
        std::lock_guard guard(users_lock);
        np_ids[user_id] = MakeNpId(npid);
        clients[user_id] = client;
    }
    // Listeners hear SignedIn only after the maps are updated, so a listener can already query
    // this user.
    CallStateCallbacks(user_id, NpManager::OrbisNpState::SignedIn);
    return true;
}

void NpHandler::DisconnectUser(s32 user_id) {
    std::shared_ptr<QuillNet::QuillNetClient> client;
    {
        // The client is moved out under the lock and stopped after it is released, so Stop runs
        // with no handler lock held.
        std::lock_guard guard(users_lock);
        auto it = clients.find(user_id);
        if (it == clients.end()) {
            return;
        }
        client = std::move(it->second);
        clients.erase(it);
    }
    {
        std::lock_guard guard(friends_lock);
        friend_snapshots.erase(user_id);
    }
    // The friend snapshot is already gone by the time the client stops.
    client->Stop();
    // Replies can no longer come for this user: its waiting score requests end now.
    FailPendingScores(user_id);
    CallStateCallbacks(user_id, NpManager::OrbisNpState::SignedOut);
    LOG_INFO(kLog, "user_id={} disconnected", user_id);
}

bool NpHandler::OnUserLoggedIn(s32 user_id) {
    const bool signed_in = ConnectUserById(user_id);
    if (signed_in) {
        StartWorker();
    }
    return signed_in;
}

void NpHandler::OnUserLoggedOut(s32 user_id) {
    {
        // The reconnect entry is removed first so the worker does not bring back a user who has
        // logged out.
        std::lock_guard guard(users_lock);
        reconnect.erase(user_id);
    }
    DisconnectUser(user_id);
}

void NpHandler::StartWorker() {
    std::lock_guard guard(worker_lock);
    bool expected = false;
    // The compare-exchange makes concurrent or repeated calls start at most one worker.
    if (!running.compare_exchange_strong(expected, true)) {
        return;
    }
    // After a Shutdown the old thread may still be joinable. Assigning to a joinable std::thread
    // calls std::terminate, so it is joined first.
    if (worker.joinable()) {
        worker.join(); // a worker of an earlier run that has ended
    }
    worker = std::thread([this] { WorkerThread(); });
}

s64 NpHandler::Now() const {
    {
        std::lock_guard guard(settings_lock);
        if (clock) {
            return clock();
        }
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void NpHandler::WorkerThread() {
    while (running.load()) {
        // The tick is copied and then called without the lock, so a test tick that blocks does not
        // block the setters.
        TickFn wait;
        {
            std::lock_guard guard(settings_lock);
            wait = tick;
        }
        if (wait) {
            wait();
        } else {
            std::this_thread::sleep_for(kWorkerTick);
        }
        // Checked again after the wait, so a Shutdown during the sleep skips the pass.
        if (!running.load()) {
            break;
        }
        WorkerPass();
    }
}

void NpHandler::WorkerPass() {
    // Ids are gathered under users_lock and handled after it is released, because DisconnectUser
    // and MarkForReconnect take that lock themselves.
    std::vector<s32> dropped;
    {
        std::lock_guard guard(users_lock);
        for (const auto& [id, client] : clients) {
            if (!client->IsConnected()) {
                dropped.push_back(id);
            }
        }
    }
    for (s32 id : dropped) {
        // Each dropped user is signed out, which fires SignedOut, and then gets a reconnect entry
        // due 2 s later.
        LOG_WARNING(kLog, "user_id={} connection dropped (network); will retry", id);
        DisconnectUser(id);
        MarkForReconnect(id);
    }
    TryReconnect();
}

void NpHandler::MarkForReconnect(s32 user_id) {
    if (!IsOnlineMode()) {
        return;
    }
    const s64 now = Now();
    std::lock_guard guard(users_lock);
    // Milliseconds become nanoseconds here: 2000 * 1000000 is 2e9 ns after now. Any earlier
    // back-off for this user is reset.
    reconnect[user_id] = ReconnectState{now + kFirstBackoffMs * 1000000, kFirstBackoffMs};
}

void NpHandler::TryReconnect() {
    const s64 now = Now();
    std::vector<s32> due;
    {
        std::lock_guard guard(users_lock);
        for (const auto& [id, entry] : reconnect) {
            // Users who are already connected are also picked, so that the loop below can remove
            // their entry.
            if (clients.count(id) != 0 || entry.next_attempt_ns <= now) {
                due.push_back(id);
            }
        }
    }
    // unordered_map order is unspecified, so the ids are sorted to try users in ascending id
    // order.
    std::sort(due.begin(), due.end());
    for (s32 id : due) {
        // Each attempt may block on the connection and authentication waits. running is checked
        // between users so Shutdown waits for at most one attempt.
        if (!running.load()) {
            return;
        }
        if (!IsOnlineMode()) {
            std::lock_guard guard(users_lock);
            reconnect.erase(id);
            continue;
        }
        const bool connected = ConnectUserById(id);
        // The time is read after the attempt and before users_lock is taken, so the next wait
        // counts from the end of this attempt.
        const s64 fresh = connected ? 0 : Now();
        std::lock_guard guard(users_lock);
        if (connected || clients.count(id) != 0) {
            reconnect.erase(id);
            LOG_INFO(kLog, "user_id={} reconnected to quillNet", id);
        } else if (auto it = reconnect.find(id); it != reconnect.end()) {
            // The wait doubles up to the cap: 2000 becomes 4000, then 8000 and 16000; 32000 is
            // capped to 30000, and every later failure stays at 30 s.
            it->second.backoff_ms = std::min(it->second.backoff_ms * 2, kMaxBackoffMs);
            it->second.next_attempt_ns = fresh + it->second.backoff_ms * 1000000;
            LOG_DEBUG(kLog, "user_id={} reconnect failed; next attempt in {}ms", id,
                      it->second.backoff_ms);
        }
    }
}

void NpHandler::Shutdown() {
    // The exchange lets only one caller shut down. After this, Initialize and StartWorker can run
    // again.
    if (!initialized.exchange(false)) {
        return;
    }
    running.store(false);
    std::vector<s32> users;
    {
        std::lock_guard guard(users_lock);
        // Entries are cleared before the disconnects, so the worker has nothing left to retry.
        reconnect.clear();
        for (const auto& [id, client] : clients) {
            users.push_back(id);
        }
    }
    for (s32 id : users) {
        DisconnectUser(id);
    }
    {
        std::lock_guard guard(worker_lock);
        // Shutdown called on the worker itself skips the join, because a thread joining itself
        // throws std::system_error. StartWorker or the destructor joins it later.
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) {
            worker.join();
        }
    }
    LOG_INFO(kLog, "Shutdown complete");
}

// ---- state listeners ----

s32 NpHandler::RegisterStateCallback(StateCallback callback, void* user_data) {
    std::lock_guard guard(callbacks_lock);
    // Ids start at 1 and only count up under callbacks_lock.
    const s32 id = next_callback_id++;
    state_callbacks.push_back(CbEntry{id, std::move(callback), user_data});
    return id;
}

void NpHandler::UnregisterStateCallback(s32 id) {
    std::lock_guard guard(callbacks_lock);
    // An unknown id removes nothing.
    state_callbacks.remove_if([id](const CbEntry& e) { return e.id == id; });
}

// Lets other libraries announce a state change through the same listeners.
void NpHandler::FireStateCallback(s32 user_id, NpManager::OrbisNpState state) {
    CallStateCallbacks(user_id, state);
}

void NpHandler::CallStateCallbacks(s32 user_id, NpManager::OrbisNpState state) {
    // Listeners run from a copy with no lock held, so one may register or unregister.
    std::vector<StateCallback> copy;
    {
        std::lock_guard guard(callbacks_lock);
        for (const auto& e : state_callbacks) {
            // Entries with an empty function are skipped. A listener removed while the copies run
            // may still get this one call.
            if (e.callback) {
                copy.push_back(e.callback);
            }
        }
    }
    for (const auto& callback : copy) {
        callback(user_id, state);
    }
}

// ---- accessors ----

std::shared_ptr<QuillNet::QuillNetClient> NpHandler::FindClient(s32 user_id) const {
    std::lock_guard guard(users_lock);
    auto it = clients.find(user_id);
    return it != clients.end() ? it->second : nullptr;
}

bool NpHandler::IsPsnSignedIn(s32 user_id) const {
    std::lock_guard guard(users_lock);
    auto it = clients.find(user_id);
    // Signed in means present in clients and reporting itself authenticated.
    return it != clients.end() && it->second->IsAuthenticated();
}

bool NpHandler::IsAnySignedIn() const {
    std::lock_guard guard(users_lock);
    for (const auto& [id, client] : clients) {
        if (client->IsAuthenticated()) {
            return true;
        }
    }
    return false;
}

OrbisNpId NpHandler::GetNpId(s32 user_id) const {
    std::lock_guard guard(users_lock);
    auto it = np_ids.find(user_id);
    // An unknown user gets a value-initialized OrbisNpId.
    return it != np_ids.end() ? it->second : OrbisNpId{};
}

OrbisNpOnlineId NpHandler::GetOnlineId(s32 user_id) const {
    return GetNpId(user_id).handle;
}

std::string NpHandler::GetAvatarUrl(s32 user_id) const {
    auto client = FindClient(user_id);
    return client ? client->GetAvatarUrl() : std::string();
}

u64 NpHandler::GetAccountId(s32 user_id) const {
    auto client = FindClient(user_id);
    return client ? client->GetUserId() : 0;
}

std::string NpHandler::GetBearerToken(s32 user_id) const {
    auto client = FindClient(user_id);
    return client ? client->GetBearerToken() : std::string();
}

u32 NpHandler::GetLocalIpAddr(s32 user_id) const {
    auto client = FindClient(user_id);
    return client ? client->GetAddrLocal() : 0;
}

// std::map iterates by ascending user id, so when two clients share an account id the lowest user
// id wins; -1 means no match.
s32 NpHandler::GetUserIdByAccountId(u64 account_id) const {
    std::lock_guard guard(users_lock);
    for (const auto& [id, client] : clients) {
        if (client->GetUserId() == account_id) {
            return id;
        }
    }
    return -1;
}

s32 NpHandler::GetUserIdByOnlineId(const OrbisNpOnlineId& online_id) const {
    // The wanted text is taken before locking; matching runs over np_ids, which keeps users who
    // have signed out.
    const std::string_view wanted = OnlineIdText(online_id);
    std::lock_guard guard(users_lock);
    for (const auto& [id, np_id] : np_ids) {
        if (OnlineIdText(np_id.handle) == wanted) {
            return id;
        }
    }
    return -1;
}

std::vector<s32> NpHandler::GetConnectedUsers() const {
    std::lock_guard guard(users_lock);
    std::vector<s32> ids;
    for (const auto& [id, client] : clients) {
        ids.push_back(id);
    }
    return ids;
}

// ---- reply routing and seams ----

void NpHandler::OnAsyncReply(s32 user_id, QuillNet::CommandType command, u64 packet_id,
                             QuillNet::ErrorType error, const std::vector<u8>& body) {
    const u16 number = static_cast<u16>(command);
    // The range is inclusive: command 150 goes to matchmaking, while 99 and 201 go to the score
    // path.
    if (number >= 100 && number <= 200) {
        std::function<void(u16, u64, u8, const std::vector<u8>&)> route;
        {
            std::lock_guard guard(settings_lock);
            route = matching.on_reply;
        }
        if (route) {
            // The error enum is narrowed to u8 for the hook's signature.
            route(number, packet_id, static_cast<u8>(error), body);
        } else {
            LOG_DEBUG(kLog, "matchmaking reply cmd={} pkt_id={} has no receiver", number,
                      packet_id);
        }
        return;
    }
    OnScoreReply(user_id, command, packet_id, error, body);
}

void NpHandler::SetMatchingHooks(MatchingHooks hooks) {
    std::lock_guard guard(settings_lock);
    matching = std::move(hooks);
}

void NpHandler::SetPushEventSink(std::function<void(const PushEventInput&)> sink) {
    std::lock_guard guard(settings_lock);
    push_sink = std::move(sink);
}

// Clients that already exist keep their timings; only ConnectUser calls after this one use the new
// ones.
void NpHandler::SetClientTimings(QuillNet::ClientTimings timings) {
    std::lock_guard guard(settings_lock);
    client_timings = std::move(timings);
}

// Either argument may be empty; Now and WorkerThread then fall back to the steady clock and the
// 500 ms sleep.
void NpHandler::SetWorkerClock(ClockFn clock_fn, TickFn tick_fn) {
    std::lock_guard guard(settings_lock);
    clock = std::move(clock_fn);
    tick = std::move(tick_fn);
}

std::optional<std::pair<s64, s64>> NpHandler::ReconnectEntry(s32 user_id) const {
    std::lock_guard guard(users_lock);
    auto it = reconnect.find(user_id);
    if (it == reconnect.end()) {
        return std::nullopt;
    }
    // The pair is (next attempt in ns, back-off in ms); users without an entry get no value.
    return std::make_pair(it->second.next_attempt_ns, it->second.backoff_ms);
}

} // namespace Libraries::Np
