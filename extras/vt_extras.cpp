#include "extras/vt_extras.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace VtExtras {
namespace {

// There is no built-in chat-presence application id: presence needs one configured.
constexpr std::string_view kDefaultAppId = "";

std::mutex app_id_mutex;
std::string app_id; // decimal digits only; empty: the default

struct Startup {
    std::mutex mutex;
    bool on = [] {
        const char* value = std::getenv("VT_STARTUP_TIMING");
        return value != nullptr && value[0] == '1';
    }();
    std::FILE* out = nullptr; // null: standard output
    bool have_origin = false;
    std::chrono::steady_clock::time_point origin;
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
    const auto [ptr, ec] = std::from_chars(begin + (begin != end && *begin == '+'), end, value);
    if (ec == std::errc::result_out_of_range) {
        return text.starts_with('-') ? -1 : 1LL << 62;
    }
    return ec == std::errc{} ? value : 0;
}

} // namespace

Settings& Get() {
    static Settings settings;
    return settings;
}

bool SetSetting(std::string_view key, std::string_view value) {
    Settings& s = Get();
    if (key == "achievement_toasts") {
        s.achievement_toasts.store(IntegerValue(value) != 0);
    } else if (key == "save_backups") {
        s.save_backups.store(static_cast<std::int32_t>(std::clamp(IntegerValue(value), 0LL, 50LL)));
    } else if (key == "discord_presence") {
        s.discord_presence.store(IntegerValue(value) != 0);
    } else if (key == "discord_app_id") {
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
        if (s.on && !s.first_frame) {
            s.first_frame = true;
            mark = true;
        }
    }
    if (mark) {
        vtgpu_startup_mark("first frame presented");
    }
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
    SetStartupTiming(false, nullptr);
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
    if (!s.have_origin) {
        s.have_origin = true;
        s.origin = now;
    }
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.origin).count();
    std::FILE* out = s.out != nullptr ? s.out : stdout;
    std::fprintf(out, "Startup: +%lld ms %s\n", ns / 1000000, label != nullptr ? label : "");
    std::fflush(out);
}
