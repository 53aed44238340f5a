// Thread names and priorities of the class layer, and precise waits.

#include "common/thread.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Common {

namespace {

// Written only by its own thread; empty means no description has been set yet.
thread_local std::string t_description;

void set_host_name(pthread_t thread, const char* name) {
    // The host keeps 15 bytes; cut at a character boundary so the name stays UTF-8.
    std::size_t length = std::strlen(name);
    // A longer name is cut to 15 bytes, then moved back past UTF-8 continuation bytes (10xxxxxx)
    // so no character is split: if byte 15 continues a character begun at byte 14, the cut lands
    // at 14.
    if (length > 15) {
        length = 15;
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    char short_name[16];
    std::memcpy(short_name, name, length);
    short_name[length] = '\0';
    pthread_setname_np(thread, short_name);
}

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}

} // namespace

void SetCurrentThreadName(const char* name) {
    if (!name) {
        return;
    }
    t_description = name;
    set_host_name(pthread_self(), name);
}

void SetThreadName(std::thread::native_handle_type thread, const char* name) {
    if (!name) {
        return;
    }
    // Only a call naming the caller can update its thread-local description; for another thread
    // just the host name changes.
    if (pthread_equal(thread, pthread_self())) {
        t_description = name;
    }
    set_host_name(thread, name);
}

std::string GetCurrentThreadName() {
    return t_description.empty() ? std::string("<unknown name>") : t_description;
}

int ThreadPriorityForLevel(int level) {
    switch (level) {
    case 0:
        return -1;
    case 1:
        return 0;
    case 2:
        return 1;
    case 3:
        return 2;
    case 4:
        return 15;
    default:
        return 0;
    }
}

void SetCurrentThreadPriority(int level) {
    // Linux expresses thread priority as a nice value; raising it needs a
    // privilege the host usually lacks, in which case the request is dropped.
    const int priority = ThreadPriorityForLevel(level);
    // Time critical (15) becomes nice -10; other priorities are negated, so level 0 gives priority
    // -1 and nice 1. A failing setpriority is ignored.
    const int nice = priority == 15 ? -10 : -priority;
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
}

void SetCurrentThreadRealtime(std::chrono::nanoseconds) {}

bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining,
                   bool alertable) {
    const std::int64_t begin = now_ns();
    const std::int64_t length = duration.count() > 0 ? duration.count() : 0;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // An absolute deadline lets an interrupted wait resume without drift. Whole seconds carry out
    // of the nanosecond sum: tv_nsec 900000000 plus 1.5 s gives ns 1400000000, so tv_sec grows by
    // 2 and tv_nsec becomes 400000000.
    std::int64_t ns = deadline.tv_nsec + length % 1000000000ll;
    deadline.tv_sec += static_cast<time_t>(length / 1000000000ll + ns / 1000000000ll);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000ll);
    bool completed = true;
    for (;;) {
        int error = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        if (error == 0) {
            break;
        }
        // Without alertable, a signal restarts the wait toward the same deadline; with it, or on
        // any other error, the sleep is reported incomplete.
        if (error == EINTR && !alertable) {
            continue;
        }
        completed = false;
        break;
    }
    if (remaining) {
        const std::int64_t elapsed = now_ns() - begin;
        *remaining = std::chrono::nanoseconds(elapsed >= length ? 0 : length - elapsed);
    }
    return completed;
}

AccurateTimer::AccurateTimer(std::chrono::nanoseconds period_) : period(period_) {}

void AccurateTimer::Start() {
    const auto before = std::chrono::steady_clock::now();
    if (budget_ns > 0) {
        AccurateSleep(std::chrono::nanoseconds(budget_ns), nullptr, false);
    }
    start = std::chrono::steady_clock::now();
    // Time spent here, oversleep included, leaves the budget: a 6 ms lead slept as 6.1 ms leaves
    // -0.1 ms, so the next Start skips sleeping until End books enough lead.
    budget_ns -= std::chrono::duration_cast<std::chrono::nanoseconds>(start - before).count();
}

void AccurateTimer::End() {
    const auto now = std::chrono::steady_clock::now();
    // Books this frame's lead: a 16 ms period and a 10 ms frame add 6 ms; a 20 ms frame subtracts
    // 4 ms.
    budget_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(start + period - now).count();
}

} // namespace Common
