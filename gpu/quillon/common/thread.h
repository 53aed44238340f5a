#pragma once

// Thread names and priorities of the class layer, and precise waits.

#include <chrono>
#include <string>
#include <thread>

namespace Common {

// Sets the calling thread's description (UTF-8). The host's own thread name
// keeps its first 15 bytes.
void SetCurrentThreadName(const char* name);
void SetThreadName(std::thread::native_handle_type thread, const char* name);
// The calling thread's description, or "<unknown name>" when it has none.
std::string GetCurrentThreadName();

// Levels 0 to 4: below normal, normal, above normal, highest, time critical
// (Windows priorities -1, 0, 1, 2, 15); any other level is normal.
void SetCurrentThreadPriority(int level);
int ThreadPriorityForLevel(int level);
void SetCurrentThreadRealtime(std::chrono::nanoseconds period);

// Waits for the duration on the monotonic clock. With alertable set, a signal
// delivered to the thread ends the wait early. Returns whether the full time
// passed; remaining (when given) receives what was left.
bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining,
                   bool alertable);

// Paces a loop to a fixed period: Start() waits out the lead of the previous
// frame, End() books the time the frame took against the period.
class AccurateTimer {
public:
    explicit AccurateTimer(std::chrono::nanoseconds period);
    void Start();
    void End();
    std::chrono::nanoseconds Budget() const {
        return std::chrono::nanoseconds(budget_ns);
    }

private:
    std::chrono::nanoseconds period;
    long long budget_ns = 0;
    std::chrono::steady_clock::time_point start{};
};

} // namespace Common
