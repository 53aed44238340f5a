#pragma once

// A shared mutex that lets readers in whenever no writer holds it: readers wait only for an
// active writer, a writer waits until there is neither a reader nor another writer. Readers are
// never held back by a waiting writer, so a thread may take it shared again while it holds it
// shared (through Common::RecursiveSharedLock) without deadlocking against a queued writer.

#include <condition_variable>
#include <mutex>

#include "common/types.h"

namespace Common {

class SharedFirstMutex {
public:
    void lock() {
        std::unique_lock guard{mutex};
        cv.wait(guard, [this] { return !writer && readers == 0; });
        writer = true;
    }
    bool try_lock() {
        std::scoped_lock guard{mutex};
        if (writer || readers != 0) {
            return false;
        }
        writer = true;
        return true;
    }
    void unlock() {
        {
            std::scoped_lock guard{mutex};
            writer = false;
        }
        cv.notify_all();
    }
    void lock_shared() {
        std::unique_lock guard{mutex};
        cv.wait(guard, [this] { return !writer; });
        ++readers;
    }
    bool try_lock_shared() {
        std::scoped_lock guard{mutex};
        if (writer) {
            return false;
        }
        ++readers;
        return true;
    }
    void unlock_shared() {
        bool last;
        {
            std::scoped_lock guard{mutex};
            last = --readers == 0;
        }
        if (last) {
            cv.notify_all();
        }
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    u32 readers = 0;
    bool writer = false;
};

} // namespace Common
