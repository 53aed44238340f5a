#pragma once

// The host's extras: their own keys in the shared settings file, the start-up timing marks and
// the per-presented-frame hook.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace VtExtras {

/// The extras' settings (process-wide; written by the settings reader, read by the menu, the
/// toasts and OnPresent).
struct Settings {
    std::atomic<bool> achievement_toasts{false};
    std::atomic<std::int32_t> save_backups{0}; ///< 0..50; kept so a rewrite preserves it
    std::atomic<bool> discord_presence{false};
};
Settings& Get();

/// Takes one of the four extras keys from the settings file; false for any other key.
bool SetSetting(std::string_view key, std::string_view value);
/// Appends the extras' "key=value\n" lines; keys holding their defaults are not written.
void SaveSettings(std::string& out);
/// The chat-presence application id; empty when none is configured (there is no built-in one).
std::string DiscordAppId();

/// What the chat presence shows: whether a battle runs and the played officer's name (may be
/// empty).
struct PlayerStatus {
    bool in_battle = false;
    std::string officer;
};
/// Sets where OnPresent reads the player's status (null: always "in the menus").
void SetStatusSource(PlayerStatus (*source)());

/// Called once per presented frame by the menu's per-frame hub: the first-frame start-up mark
/// and, at most once a second, the chat presence (its thread starts the first time presence is
/// on with an application id configured).
void OnPresent();

namespace Testing {
/// Puts the settings, the application id, the start-up timing and OnPresent's pacing back to
/// their start (a started presence thread stays).
void Reset();
/// Switches the start-up timing on or off and sends its lines to `out` (null: standard output).
void SetStartupTiming(bool on, std::FILE* out);
/// Replaces the millisecond clock of OnPresent's pacing and of the presence's retry spacing
/// (null: the steady clock).
void SetClock(std::int64_t (*ms)());
/// Sends the presence's lines to `out` (null: standard output).
void SetPresenceLog(std::FILE* out);
/// True once the chat-presence thread was started.
bool PresenceThreadStarted();
} // namespace Testing

} // namespace VtExtras

/// Prints "Startup: +N ms <label>" when VT_STARTUP_TIMING begins with "1"; the first mark is
/// the origin. `label` may be null.
extern "C" void vtgpu_startup_mark(const char* label);
