/*
 * Collects the commands a scheduler reports through its record-log callback into a mutex-guarded
 * list, and compares two such lists. Each entry holds its own copies of the command's type name,
 * closure bytes and record data. Attach installs the callback and Detach clears it; the destructor
 * detaches so the scheduler keeps no callback into a destroyed log. Compare takes a snapshot of
 * both logs through Entries and reports the first mismatch it finds.
 */
#include "video_core/renderer_vulkan/vk_record_log.h"

#include <algorithm>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

RecordingLog::~RecordingLog() {
    Detach();
}

void RecordingLog::Attach(Scheduler& scheduler) {
    // Detaching first clears the hook on any scheduler this log was already attached to, so one
    // log is never hooked into two schedulers at once.
    Detach();
    attached = &scheduler;
    scheduler.SetRecordLogForTesting([this](const RecordedCommand& command) { Add(command); });
}

void RecordingLog::Detach() {
    if (attached != nullptr) {
        attached->SetRecordLogForTesting({});
        attached = nullptr;
    }
}

// The entry's copies are built before the lock is taken, so the lock only covers the push; nothing
// from the command is kept once this call returns.
void RecordingLog::Add(const RecordedCommand& command) {
    Entry entry{std::string{command.type},
                std::vector<std::byte>(command.captures.begin(), command.captures.end()),
                std::vector<std::byte>(command.data.begin(), command.data.end())};
    std::scoped_lock lock{mutex};
    entries.push_back(std::move(entry));
}

std::vector<RecordingLog::Entry> RecordingLog::Entries() const {
    std::scoped_lock lock{mutex};
    // Returns a copy, so the caller can read it while other threads keep adding entries.
    return entries;
}

std::size_t RecordingLog::Size() const {
    std::scoped_lock lock{mutex};
    return entries.size();
}

void RecordingLog::Clear() {
    std::scoped_lock lock{mutex};
    entries.clear();
}

namespace {

// Empty only when both vectors have the same length and every byte matches; a length difference is
// reported before any content. For example, 3 bytes against 3 bytes differing at index 1 with
// values 0x0a and 0x0b gives "byte 1: 0x0a against 0x0b".
std::string FirstByteDifference(const std::vector<std::byte>& a, const std::vector<std::byte>& b) {
    if (a.size() != b.size()) {
        return fmt::format("{} bytes against {}", a.size(), b.size());
    }
    const auto [x, y] = std::mismatch(a.begin(), a.end(), b.begin());
    if (x == a.end()) {
        return {};
    }
    return fmt::format("byte {}: {:#04x} against {:#04x}", x - a.begin(), static_cast<unsigned>(*x),
                       static_cast<unsigned>(*y));
}

} // namespace

std::string RecordingLog::Compare(const RecordingLog& a, const RecordingLog& b) {
    const auto left = a.Entries();
    const auto right = b.Entries();
    // Commands are compared pair by pair up to the shorter log, so a content difference at an
    // earlier index is reported ahead of a difference in count.
    const std::size_t common = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (left[i].type != right[i].type) {
            return fmt::format("command {}: {} against {}", i, left[i].type, right[i].type);
        }
        if (auto diff = FirstByteDifference(left[i].captures, right[i].captures); !diff.empty()) {
            return fmt::format("command {} ({}): captures differ at {}", i, left[i].type, diff);
        }
        if (auto diff = FirstByteDifference(left[i].data, right[i].data); !diff.empty()) {
            return fmt::format("command {} ({}): record data differs at {}", i, left[i].type, diff);
        }
    }
    if (left.size() != right.size()) {
        return fmt::format("{} commands against {}", left.size(), right.size());
    }
    return {};
}

} // namespace Vulkan
