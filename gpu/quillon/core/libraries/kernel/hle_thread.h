#pragma once

// The media libraries' stoppable worker thread: the movie player's controller and
// the three threads of every movie source. A thread registers with the runtime (so
// it may call the game's callbacks), runs its function with a stop token and marks
// itself finished when the function returns. It may end by detaching itself; any
// other thread that joins it still waits until it has finished.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace Libraries::Kernel {

class Thread {
public:
    Thread() = default;
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    /// Starts the thread (a fresh finished flag); the thread is registered with the
    /// runtime as "vt:hle" before the function runs.
    void Run(std::function<void(std::stop_token)> function);
    /// Asks the thread to stop.
    void RequestStop();
    /// On the thread itself: detaches it. On any other thread: joins it, or, when it
    /// detached itself or another thread is joining it, waits until it has finished.
    /// Never throws.
    void Join();
    /// Whether the thread was started and has neither been joined nor detached.
    bool Joinable() const;
    /// Whether the thread has run its function to the end (true when never started).
    bool Finished() const;

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    mutable std::mutex mutex;
    std::jthread thread;
    std::thread::id thread_id;
    std::stop_source stopper{std::nostopstate};
    std::shared_ptr<Shared> shared;
};

} // namespace Libraries::Kernel
