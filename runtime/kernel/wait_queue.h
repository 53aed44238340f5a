#pragma once

// An intrusive first-in first-out list of waiter records. The records live on
// the waiting threads' stacks; the list is only touched under its owner's lock.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace runtime::kernel {

template <typename T>
struct WaitLink {
    T* prev_ = nullptr;
    T* next_ = nullptr;
    bool linked_ = false;
};

template <typename T>
class WaitQueue {
public:
    T* front() const {
        return head_;
    }
    T* next(T* w) const {
        return w->next_;
    }
    bool empty() const {
        return head_ == nullptr;
    }
    std::size_t size() const {
        return size_;
    }

    void push_back(T* w) {
        w->prev_ = tail_;
        w->next_ = nullptr;
        w->linked_ = true;
        if (tail_) {
            tail_->next_ = w;
        } else {
            head_ = w;
        }
        tail_ = w;
        ++size_;
    }

    /// Unlinks the waiter; a waiter not in the list is left alone.
    void remove(T* w) {
        if (!w->linked_) {
            return;
        }
        if (w->prev_) {
            w->prev_->next_ = w->next_;
        } else {
            head_ = w->next_;
        }
        if (w->next_) {
            w->next_->prev_ = w->prev_;
        } else {
            tail_ = w->prev_;
        }
        w->prev_ = w->next_ = nullptr;
        w->linked_ = false;
        --size_;
    }

private:
    T* head_ = nullptr;
    T* tail_ = nullptr;
    std::size_t size_ = 0;
};

/// Blocks on the waiter's condition variable (its owner's lock held through lk)
/// until it is woken. With a deadline (null: none), a waiter still not woken
/// when it passes is taken off the queue, given to timed_out (under the lock)
/// and counts as woken.
template <typename T, typename TimePoint, typename TimedOut>
void wait_until_woken(T& w, std::unique_lock<std::mutex>& lk, WaitQueue<T>& queue,
                      const TimePoint* deadline, TimedOut timed_out) {
    while (!w.woken) {
        if (!deadline) {
            w.cv.wait(lk);
        } else if (w.cv.wait_until(lk, *deadline) == std::cv_status::timeout && !w.woken) {
            queue.remove(&w);
            timed_out(w);
            w.woken = true;
        }
    }
}

} // namespace runtime::kernel
