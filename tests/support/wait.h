#pragma once

// Waiting helpers for tests that hand work to other threads.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace TestSupport {

/// A one-shot gate: `Wait` blocks until some thread calls `Open`.
class Gate {
public:
    void Open() {
        {
            std::scoped_lock lock{mutex};
            open = true;
        }
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return open; });
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
};

/// Polls `pred` every millisecond until it holds (true) or `limit` has passed (false).
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds{5000}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

} // namespace TestSupport
