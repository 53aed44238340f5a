#pragma once

// Online notices for the player (also printed as "Co-op: " lines), the placeholder for
// session-invitation prompts, the process id for the HTTP layer's capture names, and the
// host-placement value of the other title's seamless co-op route.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace ImGui::QuillNetNotify {

enum class Kind : u32 {
    FriendRequest = 0,
    FriendAdded = 1,
    FriendRemoved = 2,
    Online = 3,
    Info = 4, // and every value above
};

struct Display {
    const char* label;
    float r, g, b, a;
};

struct HistoryEntry {
    u32 kind = 0;
    std::string text;
};

/// The history keeps the newest entries up to this count.
inline constexpr std::size_t kMaxHistory = 256;

/// Label and colour of a kind; values above 3 give the Info row.
Display DisplayOf(u32 kind);
inline Display DisplayOf(Kind kind) {
    return DisplayOf(static_cast<u32>(kind));
}

/// Prints "Co-op: <label>: <text>" and appends the notice; control characters of the
/// text (it may come from the server) become '?'. Any thread.
void Push(u32 kind, std::string text);
inline void Push(Kind kind, std::string text) {
    Push(static_cast<u32>(kind), std::move(text));
}

std::vector<HistoryEntry> GetHistory();
void ClearHistory();
/// Notices pushed since the last MarkRead or ClearHistory.
u64 UnreadCount();
void MarkRead();
void Register();
void Unregister();

} // namespace ImGui::QuillNetNotify

namespace ImGui::InvitationPrompt {

/// Session invitations are not shown to the player: prints one "Co-op: " line.
void Push(int user_id, std::string invitation_id, std::string session_id, std::string from);
void Dismiss(const std::string& invitation_id);
void Register();
void Unregister();

} // namespace ImGui::InvitationPrompt

namespace Core::Debugger {

/// The host process id.
u32 GetCurrentPid();

} // namespace Core::Debugger

namespace Core::Gravemire {

/// Longest host-placement value kept.
inline constexpr std::size_t kMaxHostPlacement = 4096;

std::optional<std::string> GetSeamlessHostPlacementHeader();
/// A value of 1 to 4096 characters replaces the stored one (true); anything else is
/// refused and the stored value stays.
bool SetSeamlessHostPlacementHeader(std::string_view value);
void ClearSeamlessHostPlacementHeader();
/// Called by matchmaking when a room is left; nothing to do for this title.
void TraceMatching2LeaveRoom(u64 context, u64 room);

} // namespace Core::Gravemire
