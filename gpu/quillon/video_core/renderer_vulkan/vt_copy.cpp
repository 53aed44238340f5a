/*
 * Runs the copy pool as one lazily built static Pool. Its workers drain a FIFO of tasks and join
 * index loops, while per-thread batches gather small copies and hand them over as single tasks.
 * Callback order rests on epochs: each task counts against the newest epoch, a deferred callback
 * closes that epoch, and only finished epochs at the front are retired, one thread at a time.
 * Every entry point runs on the caller when the pool is off.
 */
#include "video_core/renderer_vulkan/vt_copy.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/assert.h"
#include "common/thread.h"
#include "runtime/common/optimization_toggles.h"
#include "video_core/renderer_vulkan/vt_threads.h"

namespace VtCopy {
namespace {

constexpr unsigned kPoolBit = 17;

/// True while the thread runs a pool task or its share of a parallel loop.
thread_local bool in_copy_thread = false;
/// True while the thread runs retired callbacks.
thread_local bool in_callbacks = false;

struct Batch {
    Batch() {
        items.reserve(BatchItems);
    }
    std::vector<Item> items;
    u64 bytes = 0;
};

Batch& ThreadBatch() {
    thread_local Batch batch;
    return batch;
}

/// Runs the batch's items on the calling thread, in order, and empties it.
void RunBatchHere(Batch& batch) {
    for (const Item& item : batch.items) {
        item.copy(item);
    }
    batch.items.clear();
    batch.bytes = 0;
}

class Pool {
public:
    // epoch is an absolute number; subtracting first_epoch gives its index in the epochs deque
    // even after older epochs have been popped.
    struct Task {
        Common::UniqueFunction<void> function;
        u64 epoch;
    };
    // pending counts this epoch's queued or running tasks; callbacks are those registered when it
    // was closed, and they wait for this epoch and every earlier one.
    struct Epoch {
        u64 pending = 0;
        std::vector<Common::UniqueFunction<void>> callbacks;
    };
    // next hands out indices and done counts returned calls; they are kept apart so the caller can
    // wait for calls other threads are still inside.
    struct Job {
        const void* context;
        IndexThunk thunk;
        u64 count;
        std::atomic<u64> next{0};
        std::atomic<u64> done{0};
    };

    Pool() {
        const u32 count = WorkerCountFor(std::getenv("VT_COPY_THREADS"), VtThreads::Available());
        epochs.emplace_back();
        workers.reserve(count);
        for (u32 i = 0; i < count; ++i) {
            workers.emplace_back([this, i] { WorkerLoop(i); });
        }
    }

    /// At exit the workers finish what they run and stop; what is still queued then runs on the
    /// exiting thread, so that every registered callback still runs after the copies it follows.
    ~Pool() {
        {
            std::scoped_lock lk{lock};
            stop = true;
        }
        wake.notify_all();
        for (auto& worker : workers) {
            worker.join();
        }
        while (true) {
            std::unique_lock lk{lock};
            if (tasks.empty()) {
                break;
            }
            Task task = std::move(tasks.front());
            tasks.pop_front();
            lk.unlock();
            RunAsync(std::move(task));
        }
        std::unique_lock lk{lock};
        if (!retiring) {
            retiring = true;
            Retire(lk);
        }
    }

    bool HasWorkers() const {
        return !workers.empty();
    }
    u32 Workers() const {
        return static_cast<u32>(workers.size());
    }

    void Queue(Common::UniqueFunction<void> function) {
        {
            std::scoped_lock lk{lock};
            ++epochs.back().pending;
            ++pending;
            tasks.push_back(Task{std::move(function), first_epoch + epochs.size() - 1});
        }
        wake.notify_one();
    }

    void After(Common::UniqueFunction<void> callback) {
        std::unique_lock lk{lock};
        // A callback runs at once only when nothing is outstanding and no thread is retiring;
        // otherwise it could overtake earlier callbacks that are still pending or running.
        if (epochs.size() == 1 && epochs.back().pending == 0 && !retiring) {
            lk.unlock();
            callback();
            return;
        }
        // The callback joins the current epoch, and a fresh epoch opens so later tasks cannot
        // delay it. Queue A, After cb, Queue B puts A and cb in epoch 0 and B in epoch 1; cb runs
        // when A finishes, whether or not B has.
        epochs.back().callbacks.push_back(std::move(callback));
        epochs.emplace_back();
    }

    void Wait() {
        while (true) {
            std::unique_lock lk{lock};
            // A second epoch or a set retiring flag means a callback is pending or running, so
            // waiting covers callbacks as well as tasks.
            if (pending == 0 && epochs.size() == 1 && !retiring) {
                return;
            }
            if (!tasks.empty()) {
                Task task = std::move(tasks.front());
                tasks.pop_front();
                lk.unlock();
                RunAsync(std::move(task));
            } else {
                lk.unlock();
                std::this_thread::yield();
            }
        }
    }

    void Parallel(u64 count, const void* context, IndexThunk thunk) {
        auto job = std::make_shared<Job>();
        job->context = context;
        job->thunk = thunk;
        job->count = count;
        {
            std::scoped_lock lk{lock};
            // A new sequence number lets each worker join a given job at most once. Workers hold
            // their own shared_ptr, so a late joiner keeps the Job alive after the caller returns.
            current_job = job;
            ++job_sequence;
        }
        wake.notify_all();
        Work(*job);
        // Work returns when indices run out, but other threads may still be inside calls; only
        // done reaching count proves that every call has returned.
        while (job->done.load() < count) {
            std::this_thread::yield();
        }
        std::scoped_lock lk{lock};
        if (current_job == job) {
            current_job.reset();
        }
    }

private:
    static void Work(Job& job) {
        // Setting the flag for the loop makes nested ParallelForRaw calls from the thunk run
        // serially instead of replacing current_job.
        const bool saved = in_copy_thread;
        in_copy_thread = true;
        // fetch_add gives each index to exactly one thread. Once next passes count, late threads
        // receive indices at or above count and never call the thunk.
        for (u64 i = job.next.fetch_add(1); i < job.count; i = job.next.fetch_add(1)) {
            job.thunk(job.context, i);
            job.done.fetch_add(1);
        }
        in_copy_thread = saved;
    }

    void WorkerLoop(u32 index) {
        const std::string name = "vt:Copy" + std::to_string(index);
        Common::SetCurrentThreadName(name.c_str());
        u64 served = 0;
        std::unique_lock lk{lock};
        while (true) {
            if (stop) {
                return;
            }
            if (!tasks.empty()) {
                Task task = std::move(tasks.front());
                tasks.pop_front();
                lk.unlock();
                RunAsync(std::move(task));
                lk.lock();
                continue;
            }
            if (job_sequence != served && current_job) {
                std::shared_ptr<Job> job = current_job;
                const u64 sequence = job_sequence;
                lk.unlock();
                Work(*job);
                job.reset();
                lk.lock();
                served = sequence;
                continue;
            }
            wake.wait(lk);
        }
    }

    void RunAsync(Task task) {
        {
            const bool saved = in_copy_thread;
            in_copy_thread = true;
            task.function();
            // The function is reset before the counts drop, so its captures, such as a batch's
            // items, are destroyed before any callback that follows this task can run.
            task.function.Reset();
            in_copy_thread = saved;
        }
        std::unique_lock lk{lock};
        --epochs[task.epoch - first_epoch].pending;
        --pending;
        if (retiring) {
            return;
        }
        // The decrement and this check share the lock. The first thread to find no retirement
        // under way becomes the retirer; a thread already retiring sees this epoch finish when it
        // re-checks.
        retiring = true;
        Retire(lk);
    }

    /// Called with the lock held and `retiring` set by the caller: removes finished epochs from
    /// the front and runs their callbacks outside the lock, in order, until none is left; then
    /// clears `retiring`.
    void Retire(std::unique_lock<std::mutex>& lk) {
        std::vector<Common::UniqueFunction<void>> collected;
        while (true) {
            // The back epoch is open and is never popped. After callbacks run outside the lock,
            // the loop re-checks, since more epochs may have finished meanwhile.
            while (epochs.size() > 1 && epochs.front().pending == 0) {
                for (auto& callback : epochs.front().callbacks) {
                    collected.push_back(std::move(callback));
                }
                epochs.pop_front();
                ++first_epoch;
            }
            if (collected.empty()) {
                break;
            }
            lk.unlock();
            const bool saved = in_callbacks;
            in_callbacks = true;
            for (auto& callback : collected) {
                callback();
                callback.Reset();
            }
            in_callbacks = saved;
            collected.clear();
            lk.lock();
        }
        retiring = false;
    }

    std::vector<std::thread> workers;
    std::mutex lock;
    std::condition_variable wake;
    std::shared_ptr<Job> current_job;
    u64 job_sequence = 0;
    bool stop = false;
    std::deque<Task> tasks;
    std::deque<Epoch> epochs;
    u64 first_epoch = 0;
    u64 pending = 0;
    bool retiring = false;
};

Pool& GetPool() {
    static Pool pool;
    return pool;
}

bool EnabledFor(const Pool& pool) {
    return pool.HasWorkers() && !runtime_optimization_disabled(kPoolBit);
}

} // namespace

u32 WorkerCountFor(const char* env_value, u32 processors) {
    if (env_value != nullptr) {
        errno = 0;
        char* end = nullptr;
        const long long value = std::strtoll(env_value, &end, 10);
        // No leading digits, or a value of 0 or less, gives zero workers, which disables the pool.
        // "12abc" gives 12 because only the leading digits are read, and "40" is capped at
        // MaxWorkers.
        if (end == env_value || value <= 0) {
            return 0;
        }
        return static_cast<u32>(std::min<long long>(value, MaxWorkers));
    }
    // 2 processors give 1 worker, 8 give 2, and 32 give 4.
    return std::clamp<u32>(processors / 4, 1, 4);
}

u32 WorkerCount() {
    return GetPool().Workers();
}

bool Enabled() {
    return EnabledFor(GetPool());
}

void QueueCopy(const Item& item) {
    Batch& batch = ThreadBatch();
    if (!Enabled()) {
        // Items batched while the pool was on go first: a copy queued later must not land
        // before them.
        if (!batch.items.empty()) {
            RunBatchHere(batch);
        }
        item.copy(item);
        return;
    }
    batch.items.push_back(item);
    batch.bytes += item.size;
    if (batch.bytes >= BatchBytes || batch.items.size() >= BatchItems) {
        FlushBatch();
    }
}

void FlushBatch() {
    Batch& batch = ThreadBatch();
    if (batch.items.empty()) {
        return;
    }
    std::vector<Item> items = std::move(batch.items);
    batch.items = {};
    batch.items.reserve(BatchItems);
    batch.bytes = 0;
    Async([items = std::move(items)] {
        for (const Item& item : items) {
            item.copy(item);
        }
    });
}

void Async(Common::UniqueFunction<void> task) {
    Pool& pool = GetPool();
    if (!EnabledFor(pool)) {
        task();
        return;
    }
    pool.Queue(std::move(task));
}

void AfterCopies(Common::UniqueFunction<void> callback) {
    // Flushing first puts this thread's batched copies into the epoch the callback waits for.
    FlushBatch();
    GetPool().After(std::move(callback));
}

void WaitAsync() {
    Pool& pool = GetPool();
    // A callback runs with retiring set, and Wait returns only when retiring is clear, so waiting
    // from inside a callback would never return.
    ASSERT_MSG(!in_callbacks, "A copy completion callback waited for copy work");
    Batch& batch = ThreadBatch();
    if (!batch.items.empty()) {
        RunBatchHere(batch);
    }
    pool.Wait();
}

void ParallelForRaw(u64 count, const void* context, IndexThunk thunk) {
    Pool& pool = GetPool();
    if (count < 2 || in_copy_thread || !EnabledFor(pool)) {
        for (u64 i = 0; i < count; ++i) {
            thunk(context, i);
        }
        return;
    }
    pool.Parallel(count, context, thunk);
}

} // namespace VtCopy
