/*
 * Keeps a process-wide mask of disabled optimizations in sync with a decimal number held in the
 * file named by VT_TOGGLE_FILE. A single watcher thread re-reads that file every 250 ms and
 * publishes each changed value into runtime_disabled_optimizations, with the always-disabled bits
 * OR'd in. The watcher's state lives in one heap-allocated Watcher, guarded by its mutex. A start
 * must be matched by a stop, which joins the thread. runtime_toggle_store writes a new mask
 * through the same file, or sets the atomic directly when there is no file.
 */
#include "runtime/common/optimization_toggles.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

std::atomic<std::uint64_t> runtime_disabled_optimizations{kRuntimeDefaultDisabledOptimizations};

namespace {

constexpr std::size_t kToggleReadBytes = 4096;
constexpr auto kTogglePeriod = std::chrono::milliseconds(250);

struct Watcher {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool running = false;
    std::thread thread;
    std::string path;
};

Watcher& GetWatcher() {
    static Watcher* watcher = new Watcher; // lives until exit; never destroyed while running
    return *watcher;
}

enum class ReadResult { Missing, Garbage, Value };

ReadResult ReadToggleFile(const char* path, std::uint64_t* value) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return ReadResult::Missing;
    }
    char buffer[kToggleReadBytes];
    std::size_t got = 0;
    // Partial reads accumulate. EINTR retries, and end of file, any other error or a full
    // 4096-byte buffer ends the loop with whatever arrived so far.
    while (got < sizeof(buffer)) {
        const ssize_t n = ::read(fd, buffer + got, sizeof(buffer) - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The parse accepts a leading number and ignores anything after it, so "  +12abc" yields 12.
    if (!runtime_toggle_parse(buffer, got, value)) {
        return ReadResult::Garbage;
    }
    // A number that runs into the end of a full buffer may continue beyond it.
    if (got == sizeof(buffer) && buffer[got - 1] >= '0' && buffer[got - 1] <= '9') {
        return ReadResult::Garbage;
    }
    return ReadResult::Value;
}

} // namespace

bool runtime_toggle_parse(const char* text, std::size_t length, std::uint64_t* value) {
    std::size_t i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                          text[i] == '\v' || text[i] == '\f')) {
        ++i;
    }
    if (i < length && text[i] == '+') {
        ++i;
    }
    std::uint64_t result = 0;
    std::size_t digits = 0;
    // Only leading whitespace and one optional '+' are skipped, so a '-' sign counts as zero
    // digits and is rejected.
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        const auto d = static_cast<std::uint64_t>(text[i] - '0');
        // Rejects before multiplying. With result 1844674407370955161 and d 6, the limit is
        // 1844674407370955160, so the parse fails. With d 5 the limit is 1844674407370955161, so
        // it accepts 18446744073709551615.
        if (result > (UINT64_MAX - d) / 10) {
            return false; // does not fit in 64 bits
        }
        result = result * 10 + d;
    }
    if (digits == 0) {
        return false;
    }
    *value = result;
    return true;
}

bool runtime_toggle_poll(const char* path, RuntimeToggleState& state) {
    std::uint64_t value = kRuntimeDefaultDisabledOptimizations;
    const ReadResult result = ReadToggleFile(path, &value);
    // A missing file and an unparsable file both fall back to the default mask rather than keeping
    // the last good value.
    if (result != ReadResult::Value) {
        value = kRuntimeDefaultDisabledOptimizations;
    }
    const bool garbage = result == ReadResult::Garbage;
    // Warns only when the file turns bad, so a file that stays bad is reported once, not every 250
    // ms.
    if (garbage && !state.last_garbage) {
        std::printf("Runtime: toggle file %s holds no valid number; using the starting mask\n",
                    path);
        std::fflush(stdout);
    }
    state.last_garbage = garbage;
    // An unchanged value returns false without printing or storing.
    if (value == state.last_seen) {
        return false;
    }
    // The always-disabled bits are added only when publishing; last_seen keeps the file's own
    // value for comparison.
    runtime_disabled_optimizations.store(value | kRuntimeAlwaysDisabledOptimizations,
                                         std::memory_order_relaxed);
    std::printf("Runtime: disabled optimizations mask=%llu\n",
                static_cast<unsigned long long>(value));
    std::fflush(stdout);
    state.last_seen = value;
    return true;
}

void toggle_watcher(const char* path) {
    Watcher& w = GetWatcher();
    RuntimeToggleState state;
    std::unique_lock lock{w.mutex};
    while (!w.stop) {
        // The file is read without the mutex held, so a stop request does not wait on file I/O.
        lock.unlock();
        runtime_toggle_poll(path, state);
        lock.lock();
        // The predicate makes the wait end at once when stop is set, instead of sleeping out the
        // period.
        w.wake.wait_for(lock, kTogglePeriod, [&] { return w.stop; });
    }
}

// Returns false for a null or empty path, or when a watcher is already running.
bool runtime_toggle_watcher_start(const char* path) {
    if (path == nullptr || *path == '\0') {
        return false;
    }
    Watcher& w = GetWatcher();
    std::lock_guard lock{w.mutex};
    if (w.running) {
        return false;
    }
    w.stop = false;
    w.running = true;
    w.path = path;
    w.thread = std::thread([&w] {
        // The path string is not changed while the thread runs.
        toggle_watcher(w.path.c_str());
    });
    return true;
}

bool runtime_toggle_watcher_start_from_env() {
    return runtime_toggle_watcher_start(runtime_toggle_file());
}

// The thread is moved out under the lock but joined after releasing it, because the watcher needs
// the mutex to see stop. running is cleared only after the join, so a concurrent start cannot
// launch a second thread early.
void runtime_toggle_watcher_stop() {
    Watcher& w = GetWatcher();
    std::thread thread;
    {
        std::lock_guard lock{w.mutex};
        if (!w.running) {
            return;
        }
        w.stop = true;
        thread = std::move(w.thread);
    }
    w.wake.notify_all();
    thread.join();
    std::lock_guard lock{w.mutex};
    w.running = false;
}

const char* runtime_toggle_file() {
    // The environment is read once, on the first call. An unset or empty variable gives null.
    static const std::string path = [] {
        const char* env = std::getenv("VT_TOGGLE_FILE");
        return std::string(env ? env : "");
    }();
    return path.empty() ? nullptr : path.c_str();
}

bool runtime_toggle_store(std::uint64_t mask) {
    const char* path = runtime_toggle_file();
    if (path != nullptr) {
        // Writing a temporary file and renaming it over the target lets the poller see either the
        // old or the new contents, never a partial write.
        const std::string tmp = std::string(path) + ".tmp";
        if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
            const bool wrote = std::fprintf(f, "%llu\n", static_cast<unsigned long long>(mask)) > 0;
            const bool closed = std::fclose(f) == 0;
            if (wrote && closed && std::rename(tmp.c_str(), path) == 0) {
                return true;
            }
            // After a failed write, close or rename, the temporary file is removed. Control then
            // falls through to set the atomic directly and return false.
            std::remove(tmp.c_str());
        }
    }
    runtime_disabled_optimizations.store(mask, std::memory_order_relaxed);
    return false;
}
