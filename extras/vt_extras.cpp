/*
 * Holds the extra settings, parsed from key=value text and written back out, plus two per-frame
 * services driven by OnPresent. The first is startup timing marks, enabled by VT_STARTUP_TIMING or
 * the test hook. The second is a chat-presence activity, sent at most once per 1000 ms of NowMs.
 * Each piece of shared state is a function-local static or global guarded by its own mutex. The
 * presence client is built only once presence is first on and is never destroyed; the Testing
 * functions swap the clock, log and status source and reset state.
 */
#include "extras/vt_extras.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "extras/vt_presence.h"

namespace VtExtras {
namespace {

// There is no built-in chat-presence application id: presence needs one configured.
constexpr std::string_view kDefaultAppId = "";

std::mutex app_id_mutex;
// Read and written only under app_id_mutex.
std::string app_id; // decimal digits only; empty: the default

struct Startup {
    std::mutex mutex;
    // Read once, when the state is first built; only a value whose first character is '1' enables
    // marks.
    bool on = [] {
        const char* value = std::getenv("VT_STARTUP_TIMING");
        return value != nullptr && value[0] == '1';
    }();
    std::FILE* out = nullptr; // null: standard output
    bool have_origin = false;
    // The time of the first mark; later marks print their offset from it.
    std::chrono::steady_clock::time_point origin;
    // Set by the first OnPresent while timing is on, so the first-frame mark is printed only once
    // per enabling.
    bool first_frame = false;
};
Startup& StartupState() {
    static Startup s;
    return s;
}

// The integer value of a settings text: an optional sign and leading digits, else 0; values
// beyond 64 bits saturate.
long long IntegerValue(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    long long value = 0;
    // A leading '+' is skipped because from_chars does not accept it, while '-' is handled by
    // from_chars itself. For example, "+12px" gives 12 and "px" gives 0.
    const auto [ptr, ec] = std::from_chars(begin + (begin != end && *begin == '+'), end, value);
    if (ec == std::errc::result_out_of_range) {
        // On overflow only the sign survives: too-large negative text gives -1 and too-large
        // positive text gives 2^62. So save_backups=99999999999999999999 then clamps to 50.
        return text.starts_with('-') ? -1 : 1LL << 62;
    }
    return ec == std::errc{} ? value : 0;
}

struct Presence {
    std::mutex mutex;
    std::int64_t (*clock)() = nullptr;
    std::FILE* log = nullptr;
    PlayerStatus (*status)() = nullptr;
    // next is the earliest NowMs value at which OnPresent does presence work again.
    bool have_next = false;
    std::int64_t next = 0;
    // ever becomes true the first time presence is on with an id. From then on every throttled
    // update is forwarded, so switching presence off also reaches the client.
    bool ever = false;
    std::int64_t start = 0; // Unix seconds; 0: not taken yet
    bool said_no_id = false;
};
Presence& PresenceState() {
    static Presence p;
    return p;
}

// The clock hook is copied under the lock and called outside it, so the mutex is not held during
// the call.
std::int64_t NowMs() {
    std::int64_t (*clock)() = nullptr;
    {
        Presence& p = PresenceState();
        std::lock_guard lock{p.mutex};
        clock = p.clock;
    }
    if (clock != nullptr) {
        return clock();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The process-wide presence client; its thread, once started, runs until the process ends.
VtPresence::Client& PresenceClient() {
    // Created with new and never deleted, so it outlives every caller; the static initializer runs
    // once even when first calls race.
    static VtPresence::Client* client = [] {
        VtPresence::Options options;
        options.tick_ms = NowMs;
        return new VtPresence::Client(std::move(options));
    }();
    return *client;
}

} // namespace

Settings& Get() {
    static Settings settings;
    return settings;
}

// Returns false only for an unknown key. A known key with unparsable text still returns true,
// storing 0 or an empty id.
bool SetSetting(std::string_view key, std::string_view value) {
    Settings& s = Get();
    if (key == "achievement_toasts") {
        s.achievement_toasts.store(IntegerValue(value) != 0);
    } else if (key == "save_backups") {
        s.save_backups.store(static_cast<std::int32_t>(std::clamp(IntegerValue(value), 0LL, 50LL)));
    } else if (key == "discord_presence") {
        s.discord_presence.store(IntegerValue(value) != 0);
    } else if (key == "discord_app_id") {
        // Any character other than a decimal digit discards the whole id, and an empty value also
        // yields an empty id.
        const bool digits =
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        std::string id = digits ? std::string(value) : std::string();
        if (id == kDefaultAppId) {
            id.clear();
        }
        std::lock_guard lock{app_id_mutex};
        app_id = std::move(id);
    } else {
        return false;
    }
    return true;
}

// Appends only values that differ from those Testing::Reset sets, so a fresh Settings adds
// nothing.
void SaveSettings(std::string& out) {
    const Settings& s = Get();
    if (s.achievement_toasts.load()) {
        out += "achievement_toasts=1\n";
    }
    if (const std::int32_t backups = s.save_backups.load(); backups > 0) {
        out += "save_backups=" + std::to_string(backups) + "\n";
    }
    if (s.discord_presence.load()) {
        out += "discord_presence=1\n";
    }
    std::lock_guard lock{app_id_mutex};
    if (!app_id.empty()) {
        out += "discord_app_id=" + app_id + "\n";
    }
}

std::string DiscordAppId() {
    std::lock_guard lock{app_id_mutex};
    return app_id.empty() ? std::string(kDefaultAppId) : app_id;
}

void OnPresent() {
    Startup& s = StartupState();
    bool mark = false;
    {
        std::lock_guard lock{s.mutex};
        // The mark is printed after this lock is released, because vtgpu_startup_mark locks the
        // same mutex.
        if (s.on && !s.first_frame) {
            s.first_frame = true;
            mark = true;
        }
    }
    if (mark) {
        vtgpu_startup_mark("first frame presented");
    }

    Presence& p = PresenceState();
    const std::int64_t now = NowMs();
    PlayerStatus (*status)() = nullptr;
    bool on = Get().discord_presence.load();
    const std::string id = DiscordAppId();
    {
        std::lock_guard lock{p.mutex};
        // The throttle is checked before the setting, so even disabled calls advance next at most
        // once per 1000 ms.
        if (p.have_next && now < p.next) {
            return;
        }
        p.have_next = true;
        p.next = now + 1000;
        if (on && id.empty()) {
            // No application id is built in: presence stays off until one is configured.
            if (!p.said_no_id) {
                p.said_no_id = true;
                std::FILE* out = p.log != nullptr ? p.log : stdout;
                std::fprintf(out, "Discord: presence off (no discord_app_id configured)\n");
                std::fflush(out);
            }
            on = false;
        }
        // Until presence has been on once, PresenceClient is never reached, so its client and
        // thread are not created.
        if (!on && !p.ever) {
            return;
        }
        p.ever = true;
        // The activity start is taken once, at the first forwarded update, and kept across later
        // updates.
        if (p.start == 0) {
            p.start = static_cast<std::int64_t>(std::time(nullptr));
        }
        status = p.status;
    }
    VtPresence::Activity activity;
    // The status source is called outside the mutex; without one, the player counts as not in
    // battle.
    const PlayerStatus player = status != nullptr ? status() : PlayerStatus{};
    if (player.in_battle) {
        activity.details = "In battle";
        if (!player.officer.empty()) {
            activity.state = "Playing as " + player.officer;
        }
    } else {
        activity.details = "In the menus";
    }
    {
        std::lock_guard lock{p.mutex};
        activity.start = p.start;
    }
    PresenceClient().Update(on, id, activity);
}

void SetStatusSource(PlayerStatus (*source)()) {
    Presence& p = PresenceState();
    std::lock_guard lock{p.mutex};
    p.status = source;
}

namespace Testing {
void Reset() {
    Settings& s = Get();
    s.achievement_toasts.store(false);
    s.save_backups.store(0);
    s.discord_presence.store(false);
    {
        std::lock_guard lock{app_id_mutex};
        app_id.clear();
    }
    // Also clears the startup origin and the first-frame flag through the same reset path that
    // tests use.
    SetStartupTiming(false, nullptr);
    Presence& p = PresenceState();
    std::lock_guard lock{p.mutex};
    p.have_next = false;
    p.next = 0;
    p.ever = false;
    p.start = 0;
    p.said_no_id = false;
}

void SetClock(std::int64_t (*ms)()) {
    Presence& p = PresenceState();
    std::lock_guard lock{p.mutex};
    p.clock = ms;
}

void SetPresenceLog(std::FILE* out) {
    Presence& p = PresenceState();
    std::lock_guard lock{p.mutex};
    p.log = out;
}

bool PresenceThreadStarted() {
    return PresenceClient().ThreadStarted();
}

void SetStartupTiming(bool on, std::FILE* out) {
    Startup& s = StartupState();
    std::lock_guard lock{s.mutex};
    s.on = on;
    s.out = out;
    s.have_origin = false;
    s.first_frame = false;
}
} // namespace Testing

} // namespace VtExtras

extern "C" void vtgpu_startup_mark(const char* label) {
    VtExtras::Startup& s = VtExtras::StartupState();
    std::lock_guard lock{s.mutex};
    if (!s.on) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // The first mark after enabling becomes the origin and prints +0 ms.
    if (!s.have_origin) {
        s.have_origin = true;
        s.origin = now;
    }
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.origin).count();
    std::FILE* out = s.out != nullptr ? s.out : stdout;
    // Integer division truncates, so 1'999'999 ns prints +1 ms.
    std::fprintf(out, "Startup: +%lld ms %s\n", ns / 1000000, label != nullptr ? label : "");
    std::fflush(out);
}
