/*
 * Publishes a rich-presence activity to the desktop chat client over a local Unix socket. Callers
 * on any thread use Client::Update to store the switch, application id and activity under the
 * mutex and bump version. The Run thread copies that snapshot, connects and handshakes through
 * Pipe, and sends a SET_ACTIVITY frame. It then waits for the reply carrying its nonce. Between
 * updates the thread drains incoming frames and answers pings, waking at least once a second to
 * notice drops and retry.
 */
#include "extras/vt_presence.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace VtPresence {
namespace {

// Frame opcodes; kFrame carries JSON commands and their replies.
constexpr std::uint32_t kHandshake = 0, kFrame = 1, kClose = 2, kPing = 3, kPong = 4;
// Largest payload Read accepts; a longer announced length fails before anything is allocated.
constexpr std::uint32_t kMaxPayload = 65536;
constexpr std::int64_t kRetryMs = 15000;
constexpr int kAnswerMs = 3000;

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Little-endian, least significant byte first: 1 becomes 01 00 00 00.
void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

std::uint32_t GetU32(const unsigned char* p) {
    // p[3] is widened first because shifting a promoted int left by 24 could overflow its sign
    // bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

} // namespace

std::string Escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 32) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        } else if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string HandshakePayload(std::string_view app_id) {
    return "{\"v\":1,\"client_id\":\"" + Escape(app_id) + "\"}";
}

// Example: pid 42, details "Menu", empty state, start 0 and nonce 7 yield
// {"cmd":"SET_ACTIVITY","args":{"pid":42,"activity":{"details":"Menu"}},"nonce":"7"}. The nonce is
// quoted because SendActivity finds the reply by that exact text.
std::string ActivityPayload(long pid, const Activity& activity, std::uint64_t nonce) {
    std::string out = "{\"cmd\":\"SET_ACTIVITY\",\"args\":{\"pid\":" + std::to_string(pid);
    out += ",\"activity\":{\"details\":\"" + Escape(activity.details) + "\"";
    if (!activity.state.empty()) {
        out += ",\"state\":\"" + Escape(activity.state) + "\"";
    }
    if (activity.start > 0) {
        out += ",\"timestamps\":{\"start\":" + std::to_string(activity.start) + "}";
    }
    out += "}},\"nonce\":\"" + std::to_string(nonce) + "\"}";
    return out;
}

// A connected Unix stream socket. Every read is bounded by a time-out and a length limit.
class Client::Pipe {
public:
    ~Pipe() {
        Close();
    }
    bool IsOpen() const {
        return fd >= 0;
    }
    bool Open(const std::string& path) {
        Close();
        sockaddr_un addr{};
        // The path needs room for a terminating zero, which the zero-initialised addr supplies.
        if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
            return false;
        }
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            return false;
        }
        if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(s);
            return false;
        }
        fd = s;
        return true;
    }
    void Close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    // The number of bytes waiting; nullopt when the peer is gone or the socket failed.
    std::optional<std::size_t> Peek() const {
        int count = 0;
        if (fd < 0 || ::ioctl(fd, FIONREAD, &count) != 0 || count < 0) {
            return std::nullopt;
        }
        // FIONREAD reports 0 both for an idle socket and for one the peer has closed. A
        // non-blocking one-byte peek tells them apart: 0 bytes means end of stream, EAGAIN means
        // nothing yet.
        if (count == 0) {
            char byte;
            const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got == 0 ||
                (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return std::nullopt;
            }
        }
        return static_cast<std::size_t>(count);
    }
    // True when the peer has shut its side: bytes still waiting are all that will come.
    bool HungUp() const {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    // Header and payload go out in one send call, and a partial send counts as failure.
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    bool Write(std::uint32_t opcode, std::string_view payload) {
        std::string buffer;
        buffer.reserve(8 + payload.size());
        PutU32(buffer, opcode);
        PutU32(buffer, static_cast<std::uint32_t>(payload.size()));
        buffer.append(payload);
        const ssize_t sent = ::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL);
        return sent == static_cast<ssize_t>(buffer.size());
    }
    // Polls every 10 ms until all n bytes are waiting, then takes them together. A time-out or
    // hang-up therefore never consumes part of the n bytes.
    bool ReadExact(void* out, std::size_t n, int timeout_ms) {
        const std::int64_t deadline = SteadyMs() + timeout_ms;
        for (;;) {
            // Asked before the bytes are counted: a peer that sends its last frame and closes
            // between the two would otherwise look closed with its frame unread.
            const bool hung_up = HungUp();
            const auto waiting = Peek();
            if (!waiting) {
                return false;
            }
            if (*waiting >= n) {
                std::size_t done = 0;
                while (done < n) {
                    const ssize_t got =
                        ::recv(fd, static_cast<char*>(out) + done, n - done, MSG_DONTWAIT);
                    if (got <= 0) {
                        return false;
                    }
                    done += static_cast<std::size_t>(got);
                }
                return true;
            }
            if (SteadyMs() >= deadline || hung_up) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool Read(std::uint32_t& opcode, std::string& payload, int timeout_ms) {
        unsigned char header[8];
        if (!ReadExact(header, sizeof(header), timeout_ms)) {
            return false;
        }
        opcode = GetU32(header);
        const std::uint32_t length = GetU32(header + 4);
        if (length > kMaxPayload) {
            return false;
        }
        payload.assign(length, '\0');
        return length == 0 || ReadExact(payload.data(), length, timeout_ms);
    }

private:
    int fd = -1;
};

// Unset hooks fall back to the steady clock, getenv and this process's id.
Client::Client(Options o) : options(std::move(o)) {
    if (!options.tick_ms) {
        options.tick_ms = SteadyMs;
    }
    if (!options.env) {
        options.env = [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        };
    }
    if (options.pid == 0) {
        options.pid = static_cast<long>(::getpid());
    }
}

Client::~Client() {
    {
        std::lock_guard lock{mutex};
        // Set under the lock so Run cannot miss it between checking its wait predicate and
        // sleeping.
        stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void Client::Update(bool on, const std::string& app_id, const Activity& a) {
    std::unique_lock lock{mutex};
    // The first update that turns presence on launches the thread; updates that keep it off before
    // then do nothing.
    if (!started) {
        if (!on) {
            return;
        }
        started = true;
        thread = std::thread([this] { Run(); });
    }
    // Unchanged input leaves version alone, so the thread does not resend an identical activity.
    if (on == enabled && app_id == app && a == activity) {
        return;
    }
    enabled = on;
    app = app_id;
    activity = a;
    ++version;
    lock.unlock();
    cv.notify_all();
}

bool Client::ThreadStarted() const {
    std::lock_guard lock{mutex};
    return started;
}

void Client::Print(const char* format, ...) {
    std::FILE* out = options.log != nullptr ? options.log : stdout;
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
    std::fflush(out);
}

bool Client::Connect(Pipe& pipe, const std::string& app_id) {
    // Counted once per call, however many socket paths are tried.
    attempts.fetch_add(1);
    bool opened = false;
    const auto named = options.env("VT_DISCORD_PIPE");
    // A VT_DISCORD_PIPE path of 1 to 255 characters is the only one tried. Otherwise discord-ipc-0
    // through discord-ipc-9 under XDG_RUNTIME_DIR (or /tmp) are tried in order until one connects.
    if (named && !named->empty() && named->size() <= 255) {
        opened = pipe.Open(*named);
    } else {
        const auto dir = options.env("XDG_RUNTIME_DIR");
        const std::string base =
            (dir && !dir->empty() ? *dir : std::string("/tmp")) + "/discord-ipc-";
        for (char digit = '0'; digit <= '9' && !opened; ++digit) {
            opened = pipe.Open(base + digit);
        }
    }
    return opened;
}

bool Client::SendActivity(Pipe& pipe, const Activity& a) {
    // Each send gets a fresh nonce, so replies carrying older nonces are skipped in the loop
    // below.
    const std::uint64_t n = ++nonce;
    if (!pipe.Write(kFrame, ActivityPayload(options.pid, a, n))) {
        return false;
    }
    const std::string tag = "\"nonce\":\"" + std::to_string(n) + "\"";
    const std::int64_t deadline = SteadyMs() + kAnswerMs;
    // The whole exchange shares one kAnswerMs budget. Pings get a pong echoing their payload, and
    // frames without the tag are ignored.
    for (;;) {
        const std::int64_t left = deadline - SteadyMs();
        if (left <= 0) {
            return false;
        }
        std::uint32_t op = 0;
        std::string payload;
        if (!pipe.Read(op, payload, static_cast<int>(left))) {
            return false;
        }
        if (op == kClose) {
            return false;
        }
        if (op == kPing) {
            if (!pipe.Write(kPong, payload)) {
                return false;
            }
            continue;
        }
        if (op == kFrame && payload.find(tag) != std::string::npos) {
            // An ERROR reply is logged but still returns true, so Run records the version as
            // applied and does not resend it.
            if (payload.find("\"evt\":\"ERROR\"") != std::string::npos) {
                Print("Discord: activity refused: %.200s\n", payload.c_str());
            }
            return true;
        }
    }
}

// Consumes complete frames already waiting, so pings get their pong between updates and the buffer
// does not fill. Fewer than 8 bytes is not yet a whole header; the pipe is then closed only if the
// peer has also hung up.
void Client::DrainIncoming(Pipe& pipe) {
    while (pipe.IsOpen()) {
        const auto waiting = pipe.Peek();
        if (!waiting) {
            pipe.Close();
            return;
        }
        if (*waiting < 8) {
            if (pipe.HungUp()) {
                pipe.Close();
            }
            return;
        }
        std::uint32_t op = 0;
        std::string payload;
        if (!pipe.Read(op, payload, 1000) || op == kClose ||
            (op == kPing && !pipe.Write(kPong, payload))) {
            pipe.Close();
            return;
        }
    }
}

// Pipe and these locals belong to this thread alone. applied_version -1 means nothing has been
// sent on the current connection, which forces a send once presence is on.
void Client::Run() {
    Pipe pipe;
    std::string connected_id;
    std::optional<std::int64_t> last_attempt;
    bool said_not_running = false;
    std::int64_t applied_version = -1;

    std::unique_lock lock{mutex};
    for (;;) {
        if (stop) {
            return;
        }
        // Snapshot taken under the lock, which is then released so socket I/O never blocks Update.
        const bool on = enabled;
        const std::string id = app;
        const Activity a = activity;
        const std::int64_t copied_version = version;
        lock.unlock();

        // Invoked at once so that every early return still reaches the wait below.
        [&] {
            if (pipe.IsOpen() && !pipe.Peek()) {
                pipe.Close();
                connected_id.clear();
            }
            if (!on) {
                if (pipe.IsOpen()) {
                    Print("Discord: presence off\n");
                    pipe.Close();
                }
                connected_id.clear();
                applied_version = -1;
                return;
            }
            if (!(pipe.IsOpen() && copied_version == applied_version)) {
                // Reconnects are spaced by kRetryMs on the injected tick; a live pipe with a new
                // version is never held back.
                if (!pipe.IsOpen() && last_attempt &&
                    options.tick_ms() - *last_attempt < kRetryMs) {
                    return;
                }
                // The handshake binds the application id, so a changed id needs a fresh
                // connection.
                if (pipe.IsOpen() && connected_id != id) {
                    pipe.Close();
                    connected_id.clear();
                }
                if (!pipe.IsOpen()) {
                    last_attempt = options.tick_ms();
                    if (!Connect(pipe, id)) {
                        // Logged once per outage; a successful handshake clears the flag.
                        if (!said_not_running) {
                            said_not_running = true;
                            Print("Discord: not running (retrying every 15 s)\n");
                        }
                        return;
                    }
                    std::uint32_t op = 0;
                    std::string payload;
                    const bool answered = pipe.Write(kHandshake, HandshakePayload(id)) &&
                                          pipe.Read(op, payload, kAnswerMs);
                    // Only a kFrame reply containing "READY" counts. Anything else, including no
                    // reply, closes the pipe, so the next attempt waits out the retry spacing.
                    if (answered && op == kFrame &&
                        payload.find("\"READY\"") != std::string::npos) {
                        connected_id = id;
                        said_not_running = false;
                        connects.fetch_add(1);
                        Print("Discord: connected (application %s)\n", id.c_str());
                    } else {
                        Print("Discord: handshake refused: %.200s\n", payload.c_str());
                        pipe.Close();
                        return;
                    }
                }
                if (SendActivity(pipe, a)) {
                    applied_version = copied_version;
                    applied.fetch_add(1);
                } else {
                    // applied_version stays behind, so a later pass reconnects and resends this
                    // version.
                    pipe.Close();
                    connected_id.clear();
                    return;
                }
            }
            DrainIncoming(pipe);
            if (!pipe.IsOpen()) {
                connected_id.clear();
            }
        }();

        lock.lock();
        // Wakes on a new version or stop, or after one second to drain, notice a dropped peer and
        // retry.
        cv.wait_for(lock, std::chrono::seconds(1),
                    [&] { return stop || version != copied_version; });
    }
}

} // namespace VtPresence
