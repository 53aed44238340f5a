/*
 * Keeps online notices in a mutex-guarded history of at most 256 entries with an unread count, and
 * prints them and invitation reports as "Co-op: " lines after masking control characters. Also
 * stores an optional host-placement string under its own mutex.
 */
#include "gpu/shim/vtnet/vtnet_notices.h"

#include <cstdio>
#include <mutex>

#include <unistd.h>

namespace {

// Text from the server goes to the terminal and the run log: no control characters.
std::string Printable(std::string text) {
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes 0x80 and above are kept, so multi-byte UTF-8 passes; only 0x00–0x1F and 0x7F
        // become '?'.
        if (u < 0x20 || u == 0x7F) {
            c = '?';
        }
    }
    return text;
}

} // namespace

namespace ImGui::QuillNetNotify {

namespace {
std::mutex history_mutex;
std::vector<HistoryEntry> history;
u64 unread = 0;
} // namespace

Display DisplayOf(u32 kind) {
    switch (kind) {
    case 0:
        return {"Friend request", 0.9f, 0.8f, 0.3f, 1.0f};
    case 1:
        return {"Friend", 0.4f, 0.9f, 0.4f, 1.0f};
    case 2:
        return {"Friend", 0.9f, 0.4f, 0.4f, 1.0f};
    case 3:
        return {"Online", 0.4f, 0.8f, 0.9f, 1.0f};
    default:
        return {"Info", 0.8f, 0.8f, 0.8f, 1.0f};
    }
}

void Push(u32 kind, std::string text) {
    text = Printable(std::move(text));
    // The line is printed before the lock, so printed order across threads may differ from the
    // history's order.
    std::printf("Co-op: %s: %s\n", DisplayOf(kind).label, text.c_str());
    std::fflush(stdout);
    std::lock_guard lock(history_mutex);
    // The server decides how many notices come: only the newest are kept.
    if (history.size() >= kMaxHistory) {
        // For example, with 256 entries, 256 − 256 + 1 = 1 oldest entry is erased, leaving 256
        // after the push.
        history.erase(history.begin(), history.begin() + (history.size() - kMaxHistory + 1));
    }
    history.push_back({kind, std::move(text)});
    // The unread count is not capped, so it can exceed the number of entries kept.
    ++unread;
}

std::vector<HistoryEntry> GetHistory() {
    std::lock_guard lock(history_mutex);
    // Returns a copy, so callers may read it without the lock.
    return history;
}

void ClearHistory() {
    std::lock_guard lock(history_mutex);
    history.clear();
    unread = 0;
}

u64 UnreadCount() {
    std::lock_guard lock(history_mutex);
    return unread;
}

void MarkRead() {
    std::lock_guard lock(history_mutex);
    unread = 0;
}

void Register() {}
void Unregister() {}

} // namespace ImGui::QuillNetNotify

namespace ImGui::InvitationPrompt {

void Push(int user_id, std::string invitation_id, std::string session_id, std::string from) {
    invitation_id = Printable(std::move(invitation_id));
    from = Printable(std::move(from));
    std::printf("Co-op: invitation %s from %s (invitations are not supported yet)\n",
                invitation_id.c_str(), from.c_str());
    std::fflush(stdout);
}

void Dismiss(const std::string&) {}
void Register() {}
void Unregister() {}

} // namespace ImGui::InvitationPrompt

namespace Core::Debugger {

u32 GetCurrentPid() {
    return static_cast<u32>(getpid());
}

} // namespace Core::Debugger

namespace Core::Gravemire {

namespace {
std::mutex placement_mutex;
std::optional<std::string> placement;
} // namespace

std::optional<std::string> GetSeamlessHostPlacementHeader() {
    std::lock_guard lock(placement_mutex);
    return placement;
}

bool SetSeamlessHostPlacementHeader(std::string_view value) {
    // The check runs before the lock: an empty or 4097-character value leaves the stored one
    // unchanged.
    if (value.empty() || value.size() > kMaxHostPlacement) {
        return false;
    }
    std::lock_guard lock(placement_mutex);
    placement = std::string(value);
    return true;
}

void ClearSeamlessHostPlacementHeader() {
    std::lock_guard lock(placement_mutex);
    placement.reset();
}

void TraceMatching2LeaveRoom(u64, u64) {}

} // namespace Core::Gravemire
