/*
 * Runs a media worker on a std::jthread and lets any thread wait for its end. Run creates a fresh
 * Shared block that both the object and the thread's lambda hold, and the lambda sets its finished
 * flag after the function returns. Join either joins the jthread, detaches it when called from the
 * thread itself, or waits on that flag. RequestStop goes through a copied stop source.
 */
#include "core/libraries/kernel/hle_thread.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "runtime/thread/thread.h"

namespace Libraries::Kernel {

// Stop is requested before the join so a function that polls its stop token can return and let
// Join finish.
Thread::~Thread() {
    RequestStop();
    Join();
}

void Thread::Run(std::function<void(std::stop_token)> function) {
    std::lock_guard lock(mutex);
    auto state = std::make_shared<Shared>();
    shared = state;
    // The lambda captures its own copy of state, so it can still set finished after the jthread
    // has been moved out or detached.
    thread = std::jthread([state, function = std::move(function)](std::stop_token token) {
        runtime_thread_attach_host("vt:hle");
        function(token);
        std::lock_guard done_lock(state->mutex);
        state->finished = true;
        state->done.notify_all();
    });
    // Kept so Join can recognise the thread after it has detached itself and no longer reports an
    // id.
    thread_id = thread.get_id();
    stopper = thread.get_stop_source();
}

void Thread::RequestStop() {
    // Through a stop source of its own: the thread object itself may already have been
    // handed to another joiner.
    std::lock_guard lock(mutex);
    stopper.request_stop();
}

bool Thread::Joinable() const {
    std::lock_guard lock(mutex);
    return thread.joinable();
}

bool Thread::Finished() const {
    std::shared_ptr<Shared> state;
    {
        std::lock_guard lock(mutex);
        state = shared;
    }
    if (!state) {
        return true;
    }
    std::lock_guard done_lock(state->mutex);
    return state->finished;
}

void Thread::Join() {
    // Moving the jthread out under the lock means only one caller joins it; later callers see it
    // unjoinable and wait on finished instead.
    std::jthread owned;
    std::shared_ptr<Shared> state;
    bool self = false;
    {
        std::lock_guard lock(mutex);
        state = shared;
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id()) {
                self = true;
                try {
                    thread.detach();
                } catch (const std::system_error&) {
                }
            } else {
                owned = std::move(thread);
            }
        } else if (thread_id == std::this_thread::get_id()) {
            self = true; // it detached itself earlier
        }
    }
    if (self || !state) {
        return;
    }
    if (owned.joinable()) {
        try {
            owned.join();
            return;
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "HLE thread: join failed (%s); waiting for it to finish\n",
                         e.what());
            std::unique_lock done_lock(state->mutex);
            // Bounded wait of up to 5000 one-millisecond waits, about five seconds, before
            // detaching, so owned's destructor does not try to join again.
            for (int i = 0; i < 5000 && !state->finished; ++i) {
                state->done.wait_for(done_lock, std::chrono::milliseconds(1));
            }
            done_lock.unlock();
            if (owned.joinable()) {
                try {
                    owned.detach();
                } catch (const std::system_error&) {
                }
            }
            return;
        }
    }
    // Detached (by itself) or being joined elsewhere: wait for the end of its function.
    std::unique_lock done_lock(state->mutex);
    state->done.wait(done_lock, [&] { return state->finished; });
}

} // namespace Libraries::Kernel
