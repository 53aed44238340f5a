#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace Vulkan {

class Scheduler;
struct RecordedCommand;

/// Test support: collects every command recorded into a scheduler with its captured values, so
/// that two recordings of the same work can be compared command by command.
///
///     RecordingLog first, second;
///     first.Attach(scheduler);  ...record...  first.Detach();
///     second.Attach(scheduler); ...record...  second.Detach();
///     EXPECT_EQ(RecordingLog::Compare(first, second), "");
///
/// Captured values are compared as bytes: handles and plain values compare as they should;
/// pointers in captures (other than record data, which is logged by value) differ between
/// recordings.
class RecordingLog {
public:
    struct Entry {
        std::string type;                ///< The closure's type, demangled.
        std::vector<std::byte> captures; ///< The closure's bytes.
        std::vector<std::byte> data;     ///< Record data the command reads.
    };

    RecordingLog() = default;
    ~RecordingLog();
    RecordingLog(const RecordingLog&) = delete;
    RecordingLog& operator=(const RecordingLog&) = delete;

    /// Starts logging the scheduler's commands (replacing any other log on it).
    void Attach(Scheduler& scheduler);
    /// Stops logging.
    void Detach();

    void Add(const RecordedCommand& command);
    std::vector<Entry> Entries() const;
    std::size_t Size() const;
    void Clear();

    /// Empty when both logs hold the same commands with the same bytes; otherwise a description
    /// of the first difference.
    static std::string Compare(const RecordingLog& a, const RecordingLog& b);

private:
    mutable std::mutex mutex;
    std::vector<Entry> entries;
    Scheduler* attached = nullptr;
};

} // namespace Vulkan
