// The bounded queue of web-API push events.

#include "core/libraries/np/np_web_api/np_web_api_push.h"

#include <deque>
#include <mutex>

#include "common/log.h"

namespace Libraries::Np::NpWebApi {

namespace {

// One mutex guards the queue, the drop count and the warned flag together. Reader threads enqueue
// while the game thread takes, so every access below locks it.
std::mutex g_push_mutex;
std::deque<PushEventInput> g_push_queue;
u64 g_push_dropped = 0;
// Set by the first drop so the warning is logged once. Only ResetPushQueueForTests clears it.
bool g_push_drop_warned = false;

} // namespace

void EnqueuePushEvent(const PushEventInput& event) {
    // The event is copied before locking, so its strings and vectors are copied outside the
    // critical section.
    PushEventInput copy = event;
    bool warn = false;
    {
        std::lock_guard guard(g_push_mutex);
        // The queue never grows past kMaxQueuedPushEvents. With 1024 queued, the 1025th evicts the
        // front and the drop count becomes 1.
        if (g_push_queue.size() >= kMaxQueuedPushEvents) {
            g_push_queue.pop_front();
            ++g_push_dropped;
            warn = !g_push_drop_warned;
            g_push_drop_warned = true;
        }
        g_push_queue.push_back(std::move(copy));
    }
    // Logging happens after the lock is released.
    if (warn) {
        LOG_WARNING("Lib.NpWebApi",
                    "push event queue full ({} events, nothing drains it); the oldest events "
                    "are dropped from now on",
                    kMaxQueuedPushEvents);
    }
}

std::vector<PushEventInput> TakeQueuedPushEvents() {
    std::deque<PushEventInput> taken;
    {
        std::lock_guard guard(g_push_mutex);
        // The swap leaves the global queue empty under the lock. The move into the vector runs
        // unlocked while new events keep arriving.
        taken.swap(g_push_queue);
    }
    return std::vector<PushEventInput>(std::make_move_iterator(taken.begin()),
                                       std::make_move_iterator(taken.end()));
}

PushQueueStats GetPushQueueStats() {
    std::lock_guard guard(g_push_mutex);
    return {g_push_queue.size(), g_push_dropped};
}

void ResetPushQueueForTests() {
    std::lock_guard guard(g_push_mutex);
    g_push_queue.clear();
    g_push_dropped = 0;
    g_push_drop_warned = false;
}

} // namespace Libraries::Np::NpWebApi
