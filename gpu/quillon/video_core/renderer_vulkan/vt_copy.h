#pragma once

// Host copy batching and the copy worker pool.
//
// Copies from guest memory into mapped host-visible buffers are taken off the threads that
// record GPU work: small copies are batched per thread and each batch runs as one task on a
// worker; arbitrary tasks run on the workers too; a callback can be made to run once every copy
// and task queued so far has finished (callbacks run in registration order); a thread can wait
// until all copy work is done, helping with it meanwhile; and an index loop can be spread over
// the workers.
//
// The workers are used only while the pool has at least one worker and bit 17 of the
// disabled-optimizations mask is clear (it is set at start); otherwise every copy, task and loop
// runs on the calling thread. The worker count comes from VT_COPY_THREADS (0 to 16), else a
// quarter of the processors, 1 to 4.

#include <cstddef>

#include "common/types.h"
#include "common/unique_function.h"

namespace VideoCore {
class Buffer;
}

namespace VtCopy {

/// One copy, copied by value into a batch. Only `copy` is called by the pool; the other fields
/// belong to the copy routine.
struct Item {
    void (*copy)(const Item& item); ///< Performs the copy.
    void* owner;                    ///< The object whose routine it is.
    u64 source;                     ///< Guest address of the first byte.
    u8* destination;                ///< Host address inside a mapped buffer.
    u64 size;                       ///< Bytes; counted against the batch threshold.
    VideoCore::Buffer* buffer;      ///< The buffer holding the destination (for its flush).
};

/// A batch goes to the pool at this many bytes or items.
inline constexpr u64 BatchBytes = 512 * 1024;
inline constexpr std::size_t BatchItems = 256;
/// The largest worker count VT_COPY_THREADS can ask for.
inline constexpr u32 MaxWorkers = 16;

/// True when the pool has a worker and bit 17 of the optimization mask is clear.
bool Enabled();

/// Runs the copy now when disabled (after any items this thread batched earlier, so that the
/// copy never overtakes them); otherwise appends it to the calling thread's batch, which goes to
/// the pool at 512 KiB or 256 items.
void QueueCopy(const Item& item);

/// Hands the calling thread's batch, when it holds items, to the pool as one task.
void FlushBatch();

/// Runs the task now when disabled; otherwise queues it for the workers.
void Async(Common::UniqueFunction<void> task);

/// Flushes the calling thread's batch, then runs the callback once every task queued so far and
/// every earlier callback has finished: at once on the caller when nothing is outstanding, else
/// on whichever thread finishes the last of that work. Callbacks never run concurrently with
/// each other and must not wait for copy work themselves.
void AfterCopies(Common::UniqueFunction<void> callback);

/// Runs the calling thread's batch itself, then returns once no task is queued or running and no
/// callback is pending or running; runs queued tasks meanwhile.
void WaitAsync();

/// Calls the function once for every index 0 to count - 1, on the caller and idle workers, and
/// returns when all calls have returned. Serial on the caller for counts below 2, when disabled,
/// and when called from inside a task or another loop.
using IndexThunk = void (*)(const void* context, u64 index);
void ParallelForRaw(u64 count, const void* context, IndexThunk thunk);

template <typename F>
void ParallelFor(u64 count, const F& function) {
    ParallelForRaw(count, &function, [](const void* context, u64 index) {
        (*static_cast<const F*>(context))(index);
    });
}

/// The number of workers of the pool (builds the pool on first use).
u32 WorkerCount();

/// The worker count for a VT_COPY_THREADS value (null when unset) and a processor count.
u32 WorkerCountFor(const char* env_value, u32 processors);

} // namespace VtCopy
