/*
 * Runs a TCP client for a QuillNet server on a connect thread, a reader thread and a writer
 * thread. Start launches the connect thread, which retries with a doubling delay, reads the
 * server's opening packet and checks its protocol version. It then starts the reader, sends the
 * login itself, starts the writer and waits for the sign-in. The sign-in is a chain handled on the
 * reader: the Login reply queues GetToken, whose reply requests the server features, and that
 * reply releases auth_done. Other requests travel through send_queue to the writer, while replies
 * and notifications go to the on_* callbacks. Stop raises stopping, wakes every wait, shuts the
 * socket down to unblock I/O, joins the threads and only then closes the descriptor; state holds
 * the failure code the Wait methods report.
 */
#include "quillnet/client.h"

#include <algorithm>

#include <netinet/in.h>

#include <google/protobuf/stubs/logging.h>

#include "common/elf_info.h"
#include "common/log.h"
#include "common/thread.h"
#include "quillnet/quillnet.pb.h"
#include "quillnet/socket_io.h"

namespace QuillNet {

namespace {

constexpr const char* kLog = "QuillNet";

const char* OnlineText(bool online) {
    return online ? "online" : "offline";
}

// Copies at most `limit` entries of a repeated string field, warning when it cuts.
template <typename Repeated>
std::vector<std::string> BoundedStrings(const Repeated& list, const char* what) {
    // A list longer than kMaxLoginListEntries keeps only its first kMaxLoginListEntries entries.
    const std::size_t n = std::min<std::size_t>(list.size(), kMaxLoginListEntries);
    if (static_cast<std::size_t>(list.size()) > n) {
        LOG_WARNING(kLog, "LoginReply {} list cut from {} to {} entries", what, list.size(), n);
    }
    return std::vector<std::string>(list.begin(), list.begin() + static_cast<int>(n));
}

// Bounds a list of binary attributes at kMaxRoomListEntries, copying each attribute's data into
// its own byte vector.
template <typename Repeated>
std::vector<MatchingBinAttr> BoundedBinAttrs(const Repeated& list, const char* what) {
    const std::size_t n = std::min<std::size_t>(list.size(), kMaxRoomListEntries);
    if (static_cast<std::size_t>(list.size()) > n) {
        LOG_WARNING(kLog, "RoomEvent {} cut from {} to {} entries", what, list.size(), n);
    }
    std::vector<MatchingBinAttr> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = list.Get(static_cast<int>(i));
        out.push_back({a.id(), a.update_time(), a.member_id(),
                       std::vector<u8>(a.data().begin(), a.data().end())});
    }
    return out;
}

// An empty blob counts as a failure, because protobuf parses an empty string as a message with
// every field at its default.
bool ParseBlob(google::protobuf::MessageLite& message, const std::string& blob) {
    return !blob.empty() && message.ParseFromString(blob);
}

// The protobuf runtime's own reports (for example a string field that is not UTF-8 in
// what a server sent) go through the log, at its threshold, instead of straight to
// standard error.
void ProtobufLog(google::protobuf::LogLevel level, const char* file, int line,
                 const std::string& message) {
    using google::protobuf::LogLevel;
    // Every level above Error, such as fatal, maps to Critical.
    const auto ours = level == LogLevel::LOGLEVEL_INFO      ? Common::Log::Level::Info
                      : level == LogLevel::LOGLEVEL_WARNING ? Common::Log::Level::Warning
                      : level == LogLevel::LOGLEVEL_ERROR   ? Common::Log::Level::Error
                                                            : Common::Log::Level::Critical;
    if (Common::Log::ShouldLog(ours)) {
        Common::Log::Write(kLog, ours, file, line, "protobuf", message);
    }
}

void RouteProtobufLog() {
    // A function-local static is initialized once even under concurrent calls, so the handler is
    // installed once per process however many clients are built.
    static const bool routed = [] {
        google::protobuf::SetLogHandler(&ProtobufLog);
        return true;
    }();
    (void)routed;
}

} // namespace

// ---- Latch ------------------------------------------------------------------------

void QuillNetClient::Latch::Release() {
    {
        // The flag is set under the mutex, so a waiter cannot test the predicate and then sleep
        // past this release. The notify happens after the lock is dropped.
        std::lock_guard lock(mutex);
        released = true;
    }
    cv.notify_all();
}

// Wakes no one; it only closes the latch again for a new Start.
void QuillNetClient::Latch::Reset() {
    std::lock_guard lock(mutex);
    released = false;
}

bool QuillNetClient::Latch::IsReleased() const {
    std::lock_guard lock(mutex);
    return released;
}

void QuillNetClient::Latch::Wait() {
    std::unique_lock lock(mutex);
    // The predicate form covers spurious wake-ups and a release that happened before the wait
    // began.
    cv.wait(lock, [this] { return released; });
}

bool QuillNetClient::Latch::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    // Returns the flag as seen at return, so false means the deadline passed with the latch still
    // closed.
    return cv.wait_until(lock, deadline, [this] { return released; });
}

// ---- Life cycle -------------------------------------------------------------------

QuillNetClient::QuillNetClient() : socket(SocketIo::kInvalid) {
    RouteProtobufLog();
}

QuillNetClient::~QuillNetClient() {
    // Stop joins every thread, so destruction blocks until the connection threads have ended.
    Stop();
}

void QuillNetClient::SetTimings(ClientTimings new_timings) {
    // The connect thread reads timings without a lock, so set them before Start.
    timings = std::move(new_timings);
}

void QuillNetClient::Start(const std::string& new_host, u16 new_port, const std::string& new_npid,
                           const std::string& new_password, const std::string& new_token) {
    // A thread that has not been joined counts as running; Stop joins all three, so Start may
    // follow a Stop.
    if (connect_thread.joinable() || reader_thread.joinable() || writer_thread.joinable()) {
        LOG_ERROR(kLog, "Start called on a running client");
        return;
    }
    host = new_host;
    port = new_port;
    npid = new_npid;
    password = new_password;
    token = new_token;
    // Flags, state and latches are reset so a Wait method cannot return the outcome of an earlier
    // run.
    connected = false;
    authenticated = false;
    state = 0;
    matching2_enabled = false;
    connect_done.Reset();
    auth_done.Reset();
    {
        std::lock_guard lock(queue_mutex);
        send_queue.clear();
    }
    // rfind with position 0 is a prefix test: "localhost" and any address starting with "127."
    // count as local, and every other host warns.
    if (host != "localhost" && host.rfind("127.", 0) != 0) {
        // The protocol has no encryption: the password and token travel as they are.
        LOG_WARNING(kLog,
                    "QuillNet server {} is not on this machine: the login is sent "
                    "unencrypted",
                    host);
    }
    stopping = false;
    connect_thread = std::thread(&QuillNetClient::ConnectThread, this);
}

void QuillNetClient::Stop() {
    // stopping is raised before any wake-up so every woken predicate sees it.
    stopping = true;
    connect_done.Release();
    auth_done.Release();
    {
        std::lock_guard lock(queue_mutex);
        // Notifying under queue_mutex keeps the writer from missing the wake-up between its
        // predicate check and its sleep; the stop_cv block below does the same for RetryWait.
        queue_cv.notify_all();
    }
    {
        std::lock_guard lock(stop_mutex);
        stop_cv.notify_all();
    }
    // Shut the connection down to wake blocked receives and sends; the descriptor is
    // closed only once no thread can use it any more.
    ShutdownSocket();
    if (connect_thread.joinable()) {
        connect_thread.join();
    }
    if (reader_thread.joinable()) {
        reader_thread.join();
    }
    if (writer_thread.joinable()) {
        writer_thread.join();
    }
    // Closing only after the joins means no thread still reads or writes a descriptor number that
    // could be reused.
    CloseSocket();
    connected = false;
    authenticated = false;
}

// Blocks until the connect thread releases connect_done, by succeeding, giving up, or being
// stopped. It then returns 0 or the state code left behind.
int QuillNetClient::WaitForConnection() {
    if (connected) {
        return 0;
    }
    connect_done.Wait();
    return connected ? 0 : static_cast<int>(state.load());
}

int QuillNetClient::WaitForAuthenticated() {
    // The fast path also needs the latch, because authenticated becomes true at the Login reply,
    // before the token and feature steps finish.
    if (authenticated && auth_done.IsReleased()) {
        return 0;
    }
    auth_done.Wait();
    return authenticated ? 0 : static_cast<int>(state.load());
}

void QuillNetClient::ShutdownSocket() {
    // socket_mutex orders this against DoConnect publishing the descriptor and CloseSocket
    // invalidating it.
    std::lock_guard lock(socket_mutex);
    SocketIo::Shutdown(socket);
}

void QuillNetClient::CloseSocket() {
    std::lock_guard lock(socket_mutex);
    SocketIo::Close(socket);
    // Resetting to kInvalid lets later Shutdown and Close calls find no descriptor.
    socket = SocketIo::kInvalid;
}

// ---- Accessors --------------------------------------------------------------------

u32 QuillNetClient::GetNumFriends() const {
    std::lock_guard lock(friends_mutex);
    return static_cast<u32>(friends.size());
}

std::optional<std::string> QuillNetClient::GetFriendNpid(u32 index) const {
    std::lock_guard lock(friends_mutex);
    // An out-of-range index gives nullopt; the npid is returned by value from inside the lock.
    if (index >= friends.size()) {
        return std::nullopt;
    }
    return friends[index].npid;
}

std::string QuillNetClient::GetBearerToken() const {
    std::lock_guard lock(token_mutex);
    return bearer_token;
}

// ---- Sending ----------------------------------------------------------------------

void QuillNetClient::Enqueue(std::vector<u8> packet, bool wake_all) {
    {
        // The queue is first in, first out, so the writer sends packets in the order they were
        // enqueued.
        std::lock_guard lock(queue_mutex);
        send_queue.push_back(std::move(packet));
    }
    if (wake_all) {
        queue_cv.notify_all();
    } else {
        queue_cv.notify_one();
    }
}

u64 QuillNetClient::SubmitRequest(CommandType command, const std::vector<u8>& payload) {
    // Ids come from one atomic counter shared by every packet of this client; the returned id is
    // the one on_reply receives with the matching reply.
    const u64 id = next_packet_id.fetch_add(1);
    Enqueue(QuillNet::BuildPacket(PacketType::Request, static_cast<u16>(command), id, payload),
            true);
    return id;
}

namespace {
// One payload shape, a single npid, serves all four friend and block commands.
std::vector<u8> FriendPayload(const std::string& npid) {
    quillnet::FriendCommandRequest request;
    request.set_npid(npid);
    return MakeProtoPayload(request);
}
} // namespace

u64 QuillNetClient::AddFriend(const std::string& who) {
    return SubmitRequest(CommandType::AddFriend, FriendPayload(who));
}

u64 QuillNetClient::RemoveFriend(const std::string& who) {
    return SubmitRequest(CommandType::RemoveFriend, FriendPayload(who));
}

u64 QuillNetClient::AddBlock(const std::string& who) {
    return SubmitRequest(CommandType::AddBlock, FriendPayload(who));
}

u64 QuillNetClient::RemoveBlock(const std::string& who) {
    return SubmitRequest(CommandType::RemoveBlock, FriendPayload(who));
}

u64 QuillNetClient::SetAppearOffline(bool value) {
    // The preference is stored even when signed out, because SendLogin carries it. Before
    // authentication nothing is sent and the result is 0, which no SubmitRequest call returns.
    appear_offline = value;
    if (!authenticated) {
        return 0;
    }
    quillnet::SetAppearOfflineRequest request;
    request.set_appear_offline(value);
    return SubmitRequest(CommandType::SetAppearOffline, MakeProtoPayload(request));
}

bool QuillNetClient::RequestServerFeatures() {
    // Always returns true; the outcome arrives later in HandleServerFeaturesReply.
    const u64 id = next_packet_id.fetch_add(1);
    Enqueue(QuillNet::BuildPacket(PacketType::Request,
                                  static_cast<u16>(CommandType::GetServerFeatures), id, {}),
            false);
    LOG_DEBUG(kLog, "GetServerFeatures request fired pkt_id={}", id);
    return true;
}

bool QuillNetClient::SendAll(const std::vector<u8>& packet) {
    // send_mutex keeps whole packets apart, so the login sent from the connect thread cannot
    // interleave bytes with the writer's packets.
    std::lock_guard lock(send_mutex);
    if (!SocketIo::SendAll(socket, packet.data(), packet.size())) {
        LOG_ERROR(kLog, "send() failed");
        return false;
    }
    return true;
}

// ---- Connect thread ---------------------------------------------------------------

void QuillNetClient::RetryWait(std::chrono::milliseconds delay) {
    // A custom retry_wait replaces the wait entirely, so Stop does not cut it short.
    if (timings.retry_wait) {
        timings.retry_wait(delay);
        return;
    }
    std::unique_lock lock(stop_mutex);
    // Returns early as soon as stopping is raised.
    stop_cv.wait_for(lock, delay, [this] { return stopping.load(); });
}

void QuillNetClient::ConnectThread() {
    Common::SetCurrentThreadName("QuillNet:Connect");
    int attempt = 1;
    // Delays double after each failed attempt up to max_retry_delay. Example: with
    // first_retry_delay 1 s and max_retry_delay 4 s, the waits are 1, 2, 4, 4 s until max_attempts
    // is reached.
    auto delay = timings.first_retry_delay;
    while (!stopping) {
        if (DoConnect()) {
            // Requests queued before the connection existed are dropped, as the writer
            // drops everything queued while disconnected; the login goes out first.
            {
                std::lock_guard lock(queue_mutex);
                if (!send_queue.empty()) {
                    LOG_DEBUG(kLog, "Dropped {} requests queued before the connection",
                              send_queue.size());
                    send_queue.clear();
                }
            }
            // The reader runs before the login goes out, so the Login reply is handled by it. The
            // writer starts only after SendLogin, so no queued request reaches the server ahead of
            // the login.
            reader_thread = std::thread(&QuillNetClient::ReaderThread, this);
            SendLogin();
            writer_thread = std::thread(&QuillNetClient::WriterThread, this);
            // Released after both threads exist, so WaitForConnection sees connected as true.
            connect_done.Release();
            WaitForSignIn();
            return;
        }
        // A ProtocolError from a version mismatch or a corrupt opening packet ends the retries at
        // once; DNS, connect and opening-packet failures are retried up to max_attempts.
        if (state == static_cast<u32>(QuillNetState::ProtocolError) ||
            attempt >= timings.max_attempts || stopping) {
            break;
        }
        LOG_WARNING(kLog, "QuillNet: connect attempt {}/{} to {}:{} failed, retrying in {} ms",
                    attempt, timings.max_attempts, host, port, delay.count());
        RetryWait(delay);
        delay = std::min(delay * 2, timings.max_retry_delay);
        ++attempt;
    }
    // When the thread gives up or is stopped, both latches open so every waiter returns with the
    // state code.
    connect_done.Release();
    auth_done.Release();
}

bool QuillNetClient::DoConnect() {
    // Cleared per attempt, so a failure code always belongs to the latest attempt.
    state = 0;
    sockaddr_in address{};
    if (!SocketIo::ResolveIPv4(host, port, address)) {
        LOG_ERROR(kLog, "DNS resolution failed for '{}'", host);
        state = static_cast<u32>(QuillNetState::DnsFailed);
        return false;
    }
    const int fd = SocketIo::CreateTcp();
    if (fd == SocketIo::kInvalid) {
        state = static_cast<u32>(QuillNetState::ConnectFailed);
        return false;
    }
    // Passing &stopping lets Stop abort a connect that is still in progress.
    if (!SocketIo::ConnectWithin(fd, address, timings.connect_timeout, &stopping)) {
        LOG_ERROR(kLog, "connect() timed out or failed for {}:{}", host, port);
        SocketIo::Close(fd);
        state = static_cast<u32>(QuillNetState::ConnectFailed);
        return false;
    }
    {
        // Stop's ShutdownSocket takes the same mutex. Either Stop finds the descriptor published
        // and shuts it down, or this block finds stopping raised and closes it.
        std::lock_guard lock(socket_mutex);
        if (stopping) {
            SocketIo::Close(fd);
            state = static_cast<u32>(QuillNetState::ConnectFailed);
            return false;
        }
        socket = fd;
    }
    if (auto local = SocketIo::LocalAddress(fd)) {
        addr_local = *local;
    }
    if (auto peer = SocketIo::PeerAddress(fd)) {
        addr_server = *peer;
    }
    LOG_INFO(kLog, "TCP connected to {}:{}", host, port);

    // The server speaks first: one server-information packet, within the time-out.
    const auto deadline = SocketIo::Clock::now() + timings.handshake_timeout;
    // Once the descriptor is published, failures close it through CloseSocket, which also resets
    // socket to kInvalid under the lock.
    auto fail = [this](QuillNetState code) {
        CloseSocket();
        state = static_cast<u32>(code);
        return false;
    };
    u8 raw[kHeaderSize];
    // One deadline covers both the header and the payload read.
    if (!SocketIo::ReceiveExact(fd, raw, kHeaderSize, deadline, &stopping)) {
        LOG_ERROR(kLog, "Timeout reading ServerInfo header");
        return fail(QuillNetState::ServerInfoFailed);
    }
    const PacketHeader header = DecodeHeader(raw);
    if (header.type != static_cast<u8>(PacketType::ServerInfo)) {
        LOG_ERROR(kLog, "Expected ServerInfo, got packet type {:02x}", header.type);
        return fail(QuillNetState::ServerInfoFailed);
    }
    // The size is checked before it sizes the payload vector below.
    if (!IsValidTotalSize(header.total_size)) {
        LOG_ERROR(kLog, "Corrupt packet (total_sz={})", header.total_size);
        return fail(QuillNetState::ProtocolError);
    }
    std::vector<u8> payload(header.total_size - kHeaderSize);
    if (!payload.empty() &&
        !SocketIo::ReceiveExact(fd, payload.data(), payload.size(), deadline, &stopping)) {
        LOG_ERROR(kLog, "Timeout reading ServerInfo payload");
        return fail(QuillNetState::ServerInfoFailed);
    }
    server_protocol_version = 0;
    // A payload shorter than 4 bytes skips the version check and leaves server_protocol_version at
    // 0.
    if (payload.size() >= 4) {
        const u32 version = GetLE32(payload.data());
        server_protocol_version = version;
        if (version != kProtocolVersion) {
            LOG_ERROR(kLog, "Protocol version mismatch server={} client={}", version,
                      kProtocolVersion);
            return fail(QuillNetState::ProtocolError);
        }
    }
    LOG_INFO(kLog, "ServerInfo OK (protocol v{})", kProtocolVersion);
    connected = true;
    return true;
}

void QuillNetClient::SendLogin() {
    // Sent directly from the connect thread rather than queued. On a send failure state becomes
    // ConnectionLost, and the sign-in then ends when the reader stops or the sign-in limit passes.
    quillnet::LoginRequest request;
    request.set_npid(npid);
    request.set_password(password);
    if (!token.empty()) {
        request.set_token(token);
    }
    const auto& info = Common::ElfInfo::Instance();
    // The title id and name are sent only when the ELF info has been initialized.
    if (info.initialized) {
        request.set_title_id(std::string(info.GameSerial()));
        request.set_title_name(std::string(info.Title()));
    }
    request.set_appear_offline(appear_offline.load());
    const u64 id = next_packet_id.fetch_add(1);
    const auto packet = QuillNet::BuildPacket(
        PacketType::Request, static_cast<u16>(CommandType::Login), id, MakeProtoPayload(request));
    if (!SendAll(packet)) {
        LOG_ERROR(kLog, "QuillNet: Failed to send Login packet");
        state = static_cast<u32>(QuillNetState::ConnectionLost);
        return;
    }
    LOG_INFO(kLog, "Login packet sent for '{}'", npid);
}

// A server that stops answering during the sign-in must not hold the owner forever:
// past the limit the connection ends and the sign-in fails with state 11.
void QuillNetClient::WaitForSignIn() {
    const auto deadline = SocketIo::Clock::now() + timings.sign_in_timeout;
    if (auth_done.WaitUntil(deadline)) {
        return;
    }
    LOG_ERROR(kLog, "Sign-in did not finish within {} ms", timings.sign_in_timeout.count());
    // This does not release auth_done itself; the reader does that when it ends after the
    // shutdown.
    FailSignIn(QuillNetState::ConnectionLost);
}

// Ends a sign-in that cannot finish: the state (when still 0) takes the code, the
// connection is shut down, and the reader, which then ends, releases the waiters.
void QuillNetClient::FailSignIn(QuillNetState code) {
    u32 expected = 0;
    // The compare-exchange keeps an earlier code: a ProtocolError already set by the reader stays.
    state.compare_exchange_strong(expected, static_cast<u32>(code));
    ShutdownSocket();
}

// A refused or unreadable login: the state takes the code, waiters learn the outcome
// and the connection is shut down (the reader then ends; the descriptor is closed by
// Stop, once no thread uses it).
void QuillNetClient::RejectSignIn(u32 code) {
    // Overwrites state whatever it held, unlike FailSignIn.
    state = code;
    auth_done.Release();
    ShutdownSocket();
}

// ---- Reader and writer ------------------------------------------------------------

void QuillNetClient::ReaderThread() {
    Common::SetCurrentThreadName("QuillNet:Reader");
    // The descriptor is read once; CloseSocket runs only after this thread is joined, or in
    // DoConnect before the thread exists.
    const int fd = socket;
    const ReceiveExact receive = [this, fd](u8* buffer, std::size_t count) {
        // No deadline: a receive ends only on data, failure or shutdown.
        return SocketIo::ReceiveExact(fd, buffer, count, std::nullopt, &stopping);
    };
    PacketHeader header;
    std::vector<u8> payload;
    while (!stopping) {
        const ReadOutcome outcome = ReadPacket(receive, header, payload);
        if (outcome == ReadOutcome::HeaderFailed) {
            if (!stopping) {
                LOG_WARNING(kLog, "Reader header recv failed, disconnecting");
            }
            break;
        }
        if (outcome == ReadOutcome::Corrupt) {
            LOG_ERROR(kLog, "Corrupt packet (total_sz={})", header.total_size);
            state = static_cast<u32>(QuillNetState::ProtocolError);
            break;
        }
        if (outcome == ReadOutcome::PayloadFailed) {
            if (!stopping) {
                LOG_WARNING(kLog, "Reader payload recv failed");
            }
            break;
        }
        DispatchPacket(header.type, header.command, header.packet_id, payload);
    }
    // The flags go first, so an owner woken below never sees a signed-in client.
    const bool sign_in_open = !auth_done.IsReleased();
    connected = false;
    authenticated = false;
    if (sign_in_open) {
        u32 expected = 0;
        state.compare_exchange_strong(expected, static_cast<u32>(QuillNetState::ConnectionLost));
        auth_done.Release();
    }
    LOG_INFO(kLog, "ReaderThread exiting");
}

void QuillNetClient::WriterThread() {
    Common::SetCurrentThreadName("QuillNet:Writer");
    std::vector<std::vector<u8>> batch;
    while (!stopping) {
        {
            std::unique_lock lock(queue_mutex);
            // Sleeps until there is work or a stop.
            queue_cv.wait(lock, [this] { return !send_queue.empty() || stopping; });
            // A stop wins over pending packets, and anything still queued is discarded.
            if (stopping) {
                return;
            }
            // Swapping takes the whole queue at once, so sending happens without queue_mutex held
            // and enqueuers never wait on the network. batch is empty here because it is cleared
            // after each round.
            batch.swap(send_queue);
        }
        for (const auto& packet : batch) {
            // connected is cleared by the reader as it ends.
            if (!connected) {
                break; // the rest of the batch is dropped
            }
            if (!SendAll(packet)) {
                LOG_ERROR(kLog, "WriterThread send failed");
                // The connection is broken: end it, so the reader stops too and the
                // owner sees the client disconnected instead of requests vanishing.
                ShutdownSocket();
                return;
            }
        }
        batch.clear();
    }
}

// ---- Dispatch ---------------------------------------------------------------------

void QuillNetClient::DispatchPacket(u8 type, u16 command, u64 packet_id, std::vector<u8>& payload) {
    // payload is taken by non-const reference because reply bodies are trimmed in place.
    switch (static_cast<PacketType>(type)) {
    case PacketType::Request:
        LOG_WARNING(kLog, "Unexpected Request from server");
        return;
    case PacketType::Reply:
        // The three sign-in replies are consumed here and never reach on_reply.
        switch (static_cast<CommandType>(command)) {
        case CommandType::GetToken:
            HandleGetTokenReply(payload);
            return;
        case CommandType::GetServerFeatures:
            HandleServerFeaturesReply(payload);
            return;
        case CommandType::Login:
            HandleLoginReply(payload);
            return;
        default:
            break;
        }
        {
            // The body is handed over in the reader's own buffer (without the error
            // byte), so a large reply is neither allocated nor copied again.
            const ErrorType error = ReplyError(payload);
            // The error is read before the first byte is erased. Example: a payload {e, a, b}
            // reaches on_reply as {a, b} with the error taken from e.
            if (!payload.empty()) {
                payload.erase(payload.begin());
            }
            if (!on_reply(static_cast<CommandType>(command), packet_id, error, payload)) {
                // on_reply returns false when no one took the reply.
                LOG_DEBUG(kLog, "Unhandled reply cmd={} pkt_id={}", command, packet_id);
            }
        }
        return;
    case PacketType::Notification:
        HandleNotification(command, payload);
        return;
    case PacketType::ServerInfo:
        // Server-information packets after the handshake are only logged.
        LOG_DEBUG(kLog, "ServerInfo update received");
        return;
    }
}

// payload[0] is the error byte, where 0 means success. Example: code 7 becomes state 7, code 3
// becomes LoginRejected, and an unparseable body becomes ProtocolError.
void QuillNetClient::HandleLoginReply(const std::vector<u8>& payload) {
    LoginResult result;
    if (payload.empty()) {
        // Nothing follows an empty reply, so waiting on would only end at the sign-in
        // limit: it fails the sign-in at once, like an unreadable reply.
        result.error = ErrorType::Failed;
        LOG_ERROR(kLog, "Empty Login reply");
        RejectSignIn(static_cast<u32>(QuillNetState::ProtocolError));
    } else if (payload[0] == 0) {
        quillnet::LoginReply reply;
        if (!ParseBlob(reply, ExtractBlob(payload, 1))) {
            result.error = ErrorType::Failed;
            LOG_ERROR(kLog, "Failed to parse LoginReply proto");
            RejectSignIn(static_cast<u32>(QuillNetState::ProtocolError));
        } else {
            result.avatar_url = reply.avatar_url();
            result.user_id = reply.user_id();
            const std::size_t n =
                std::min<std::size_t>(reply.friends().size(), kMaxLoginListEntries);
            if (static_cast<std::size_t>(reply.friends().size()) > n) {
                LOG_WARNING(kLog, "LoginReply friends list cut from {} to {} entries",
                            reply.friends().size(), n);
            }
            result.friends.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                const auto& f = reply.friends(static_cast<int>(i));
                result.friends.push_back({f.npid(), f.online()});
            }
            result.friend_requests_sent =
                BoundedStrings(reply.friend_requests_sent(), "friend_requests_sent");
            result.friend_requests_received =
                BoundedStrings(reply.friend_requests_received(), "friend_requests_received");
            result.blocked = BoundedStrings(reply.blocked(), "blocked");
            // The copies are stored before authenticated flips, so a reader of the flag finds them
            // filled.
            avatar_url = result.avatar_url;
            user_id = result.user_id;
            {
                std::lock_guard lock(friends_mutex);
                friends = result.friends;
            }
            // auth_done stays closed: the sign-in continues with GetToken through the queue, as
            // the writer is already running.
            authenticated = true;
            LOG_INFO(kLog, "Logged in npid='{}' userId={} friends={}", npid, result.user_id,
                     result.friends.size());
            const u64 id = next_packet_id.fetch_add(1);
            Enqueue(QuillNet::BuildPacket(PacketType::Request,
                                          static_cast<u16>(CommandType::GetToken), id, {}),
                    false);
            LOG_DEBUG(kLog, "GetToken request fired pkt_id={}", id);
        }
    } else {
        const u8 code = payload[0];
        result.error = static_cast<ErrorType>(code);
        LOG_ERROR(kLog, "Login rejected error code {}", code);
        RejectSignIn((code >= 6 && code <= 9) ? code
                                              : static_cast<u32>(QuillNetState::LoginRejected));
    }
    // Called for every outcome, failures included, after state and the latch have been updated.
    on_login_result(result);
}

// Every outcome moves on to the features request, so a missing token does not stop the sign-in.
void QuillNetClient::HandleGetTokenReply(const std::vector<u8>& payload) {
    if (payload.empty()) {
        LOG_ERROR(kLog, "Empty GetToken reply");
    } else if (payload[0] != 0) {
        LOG_WARNING(kLog, "GetToken returned error={} — WebAPI calls will be unauthenticated",
                    payload[0]);
    } else {
        quillnet::GetTokenReply reply;
        if (!ParseBlob(reply, ExtractBlob(payload, 1))) {
            LOG_ERROR(kLog, "Failed to parse GetTokenReply proto");
        } else {
            {
                std::lock_guard lock(token_mutex);
                bearer_token = reply.token();
            }
            LOG_INFO(kLog, "Bearer token captured ({} chars) for accountID={} canonical npid='{}'",
                     reply.token().size(), reply.account_id(), reply.npid());
        }
    }
    RequestServerFeatures();
}

void QuillNetClient::HandleServerFeaturesReply(const std::vector<u8>& payload) {
    // A missing, failed or unparseable reply leaves matching2 disabled.
    bool enabled = false;
    bool received = false;
    if (!payload.empty()) {
        if (payload[0] != 0) {
            LOG_WARNING(kLog, "GetServerFeatures returned error={} - assuming Matching2 disabled",
                        payload[0]);
        } else {
            quillnet::ServerFeaturesReply reply;
            if (ParseBlob(reply, ExtractBlob(payload, 1))) {
                enabled = reply.matching2_enabled();
                received = true;
            }
        }
    }
    matching2_enabled = enabled;
    LOG_INFO(kLog, "Server features: matching2_enabled={}{}", enabled ? "true" : "false",
             received ? "" : " (defaulted)");
    // Opening auth_done here ends the sign-in, so WaitForAuthenticated returns 0 when
    // authenticated.
    auth_done.Release();
}

void QuillNetClient::HandleNotification(u16 kind, const std::vector<u8>& payload) {
    // Web API push events are read from the raw payload; every other kind takes its blob from
    // offset 0, and an empty one is dropped before the switch.
    const auto type = static_cast<NotificationType>(kind);
    if (type == NotificationType::WebApiPushEvent) {
        const NotifyWebApiPushEvent event = ParseWebApiPushEvent(payload);
        LOG_INFO(kLog, "WebApiPushEvent svc='{}' type='{}' from='{}' bytes={} extd={}",
                 event.service_name, event.data_type, event.from, event.data.size(),
                 event.extended.size());
        on_web_api_push_event(event);
        return;
    }
    const std::string blob = ExtractBlob(payload, 0);
    if (blob.empty()) {
        LOG_WARNING(kLog, "Empty notification payload type={}", kind);
        return;
    }
    switch (type) {
    case NotificationType::FriendQuery: {
        quillnet::NotifyFriendQuery m;
        // A parse failure drops the notification with a warning and calls no callback; the other
        // kinds below follow the same pattern.
        if (!m.ParseFromString(blob)) {
            LOG_WARNING(kLog, "FriendQuery parse error");
            return;
        }
        LOG_DEBUG(kLog, "FriendQuery from '{}'", m.from_npid());
        on_friend_query(NotifyFriendQuery{m.from_npid()});
        return;
    }
    case NotificationType::FriendNew: {
        quillnet::NotifyFriendNew m;
        if (!m.ParseFromString(blob)) {
            LOG_WARNING(kLog, "FriendNew parse error");
            return;
        }
        LOG_DEBUG(kLog, "FriendNew '{}' ({})", m.npid(), OnlineText(m.online()));
        on_friend_new(NotifyFriendNew{m.npid(), m.online()});
        return;
    }
    case NotificationType::FriendLost: {
        quillnet::NotifyFriendLost m;
        if (!m.ParseFromString(blob)) {
            LOG_WARNING(kLog, "FriendLost parse error");
            return;
        }
        LOG_DEBUG(kLog, "FriendLost '{}'", m.npid());
        on_friend_lost(NotifyFriendLost{m.npid()});
        return;
    }
    case NotificationType::FriendStatus: {
        quillnet::NotifyFriendStatus m;
        if (!m.ParseFromString(blob)) {
            LOG_WARNING(kLog, "FriendStatus parse error");
            return;
        }
        LOG_DEBUG(kLog, "FriendStatus '{}' is {}", m.npid(), OnlineText(m.online()));
        on_friend_status(NotifyFriendStatus{m.npid(), m.online(), m.extra_value()});
        return;
    }
    case NotificationType::RoomEvent: {
        quillnet::NotifyRoomEvent m;
        if (!m.ParseFromString(blob)) {
            LOG_WARNING(kLog, "RoomEvent parse error");
            return;
        }
        NotifyRoomEvent e;
        e.context_id = m.context_id();
        e.room_id = m.room_id();
        e.event = m.event();
        e.cause = m.cause();
        e.error_code = m.error_code();
        e.flag_attr = m.flag_attr();
        e.has_password_mask = m.has_password_mask();
        e.password_slot_mask = m.password_slot_mask();
        // Member fields are copied only when a member is present; otherwise they keep the defaults
        // of NotifyRoomEvent.
        if (m.has_member()) {
            const auto& member = m.member();
            e.member_npid = member.npid();
            e.member_account_id = member.account_id();
            e.member_platform = member.platform();
            e.member_id = member.member_id();
            e.member_team_id = member.team_id();
            e.member_is_owner = member.is_owner();
            e.member_join_date = member.join_date();
            e.member_nat_type = member.nat_type();
            e.member_flag_attr = member.flag_attr();
            e.member_group_id = member.group_id();
            e.member_addr = member.addr();
            e.member_port = member.port();
            e.member_bin_attrs = BoundedBinAttrs(member.bin_attrs(), "member attributes");
        }
        e.room_bin_attrs = BoundedBinAttrs(m.room_bin_attrs(), "room attributes");
        LOG_DEBUG(kLog, "RoomEvent room_id={} event={:#x} cause={}", e.room_id, e.event, e.cause);
        on_room_event(e);
        return;
    }
    case NotificationType::RoomMessage: {
        quillnet::NotifyRoomMessage m;
        // An unparseable room message is dropped without a log.
        if (!m.ParseFromString(blob)) {
            return;
        }
        NotifyRoomMessage r;
        r.context_id = m.context_id();
        r.room_id = m.room_id();
        r.src_member_id = m.src_member_id();
        r.extra_value = m.extra_value();
        r.cast_type = m.cast_type();
        // Destinations are capped at kMaxRoomListEntries, keeping the first ones.
        const std::size_t n = std::min<std::size_t>(m.dst_member_ids().size(), kMaxRoomListEntries);
        if (static_cast<std::size_t>(m.dst_member_ids().size()) > n) {
            LOG_WARNING(kLog, "RoomMessage destinations cut from {} to {} entries",
                        m.dst_member_ids().size(), n);
        }
        r.dst_member_ids.assign(m.dst_member_ids().begin(),
                                m.dst_member_ids().begin() + static_cast<int>(n));
        r.src_npid = m.src_npid();
        r.src_account_id = m.src_account_id();
        r.src_platform = m.src_platform();
        r.message.assign(m.message().begin(), m.message().end());
        on_room_message(r);
        return;
    }
    default:
        // Unknown kinds are logged and ignored.
        LOG_DEBUG(kLog, "Unknown notification type {}", kind);
        return;
    }
}

} // namespace QuillNet
