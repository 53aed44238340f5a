#pragma once

// Chat presence: a background thread that publishes what the player is doing to the Discord
// desktop client over its local socket (frames: u32 opcode, u32 length, UTF-8 JSON payload).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace VtPresence {

struct Activity {
    std::string details;
    std::string state;
    std::int64_t start = 0; ///< Unix seconds; 0 or less: none
    bool operator==(const Activity&) const = default;
};

/// JSON string escape: bytes 0..31 as \u00XX, '"' and '\' with a backslash, the rest unchanged.
std::string Escape(std::string_view text);
std::string HandshakePayload(std::string_view app_id);
std::string ActivityPayload(long pid, const Activity& activity, std::uint64_t nonce);

struct Options {
    /// Millisecond tick for the spacing of connection attempts (default: steady clock).
    std::function<std::int64_t()> tick_ms;
    /// Environment lookup (default: getenv) for VT_DISCORD_PIPE and XDG_RUNTIME_DIR.
    std::function<std::optional<std::string>(const char*)> env;
    long pid = 0;             ///< 0: this process's id
    std::FILE* log = nullptr; ///< null: standard output
};

/// The shared presence state and the thread that applies it. The thread starts with the first
/// update that switches presence on and runs until the client is destroyed (never, for the
/// process-wide one).
class Client {
public:
    explicit Client(Options options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Stores the switch, the id and the activity; wakes the thread when any of them changed.
    void Update(bool on, const std::string& app_id, const Activity& activity);
    bool ThreadStarted() const;

    // Counters for tests.
    int Attempts() const {
        return attempts.load();
    }
    int Connects() const {
        return connects.load();
    }
    int ActivitiesApplied() const {
        return applied.load();
    }

private:
    class Pipe;
    void Run();
    void Print(const char* format, ...);
    bool Connect(Pipe& pipe, const std::string& app_id);
    bool SendActivity(Pipe& pipe, const Activity& activity);
    void DrainIncoming(Pipe& pipe);

    Options options;
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool enabled = false;
    std::string app;
    Activity activity;
    std::int64_t version = 0;
    bool started = false;
    bool stop = false;
    std::thread thread;
    std::uint64_t nonce = 0;
    std::atomic<int> attempts{0};
    std::atomic<int> connects{0};
    std::atomic<int> applied{0};
};

} // namespace VtPresence
