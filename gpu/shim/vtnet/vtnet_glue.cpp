/*
 * Provides console kernel-style services to host online code, built on host primitives. A mutex
 * wraps a std::mutex together with an owner id and a hold count, so relocking and unlocking by a
 * thread that does not own it are caught. A condition's own mutex and variable live in a shared
 * Inner. WaitOn locks that Inner before it gives up the caller's hold, and a signal briefly locks
 * it too. Flexible memory is calloc'd and recorded in g_blocks, which munmap checks before it
 * frees anything.
 */
#include "gpu/shim/vtnet/vtnet_glue.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "core/libraries/kernel/equeue.h"
#include "runtime/thread/thread.h"

namespace Libraries::Kernel {

namespace {

// These equal ErrnoToSceKernelError of 22, 14 and 12; for example, 22 is 0x16, and 0x16 |
// 0x80020000 gives 0x80020016.
constexpr s32 kErrorInvalid = static_cast<s32>(0x80020016);
constexpr s32 kErrorFault = static_cast<s32>(0x8002000e);
constexpr s32 kErrorNoMemory = static_cast<s32>(0x8002000c);

// Blocks handed out as flexible memory, so a stray address is refused instead of freed.
std::mutex g_blocks_mutex;
std::unordered_set<void*> g_blocks;

// Null selects the host clocks. The release store and the acquire load let a reader that sees a
// new clock also see everything written before it was set.
std::atomic<VtNetClockFn> g_test_clock{nullptr};

// Whether the calling thread holds the mutex. Only the holder stores its own id, so a
// relaxed read finds it exactly when this thread holds the mutex.
bool HeldHere(const VtNetMutex* m) {
    return m->owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// The first hold: the host mutex has just been taken.
void TakeFirst(VtNetMutex* m) {
    // Only the thread holding the host mutex touches lock_count, so it needs no atomic; it is set
    // before the owner id is published.
    m->lock_count = 1;
    m->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

// One more hold by the holder: counted for a recursive mutex, refused with `refusal`
// for another.
int HoldAgain(VtNetMutex* m, int refusal) {
    // Relocking a held std::mutex would deadlock, so a non-recursive holder gets the refusal (11
    // from lock, 16 from trylock) and the count stays unchanged.
    if (!m->recursive) {
        return refusal;
    }
    ++m->lock_count;
    return 0;
}

// Drops one hold. A recursive mutex held three times needs three calls, and only the third unlocks
// the host mutex.
void ReleaseOnce(VtNetMutex* m) {
    if (--m->lock_count == 0) {
        // The owner is cleared before the unlock. Cleared afterwards, it could wipe the id that a
        // thread which had just locked had stored, and HeldHere would then fail for the real
        // holder.
        m->owner.store(std::thread::id{}, std::memory_order_relaxed);
        m->mutex.unlock();
    }
}

// Takes back the hold that ReleaseOnce gave up. It blocks on the host mutex only when no hold of
// this thread remains.
void Reacquire(VtNetMutex* m) {
    if (HeldHere(m)) {
        ++m->lock_count; // a recursive mutex still held after giving up one hold
        return;
    }
    m->mutex.lock();
    TakeFirst(m);
}

// Both waits: one hold of the caller's mutex is given up while waiting on the
// condition's own mutex and taken again afterwards, on every way out.
template <typename Wait>
int WaitOn(VtNetCondHandle* cond, VtNetMutexHandle* mutex, Wait&& wait) {
    if (cond == nullptr || *cond == nullptr || mutex == nullptr || *mutex == nullptr) {
        return kGlueInvalid;
    }
    // The shared_ptr copy keeps the condition's mutex and variable alive for the whole wait, even
    // if the condition is destroyed meanwhile.
    std::shared_ptr<VtNetCond::Inner> inner = (*cond)->inner;
    VtNetMutex* m = *mutex;
    // The condition's mutex is taken before the caller's hold is given up. A signaller must lock
    // it too, so it cannot notify in the gap before the wait starts.
    std::unique_lock lock(inner->mutex);
    ReleaseOnce(m);
    struct Retake {
        VtNetMutex* m;
        std::unique_lock<std::mutex>& lock;
        // Retake runs on every way out. It drops the condition's mutex before taking back the
        // caller's, because a signaller may hold the caller's mutex while locking the condition's,
        // and the reverse order could deadlock.
        ~Retake() {
            if (lock.owns_lock()) {
                lock.unlock();
            }
            Reacquire(m);
        }
    } retake{m, lock};
    return wait(inner->cv, lock);
}

} // namespace

s32 ErrnoToSceKernelError(int code) {
    // For example, 22 gives 0x80020016. Zero, 70000 and negative codes (already in console form)
    // are returned as they are.
    if (code >= 1 && code <= 65535) {
        return static_cast<s32>(static_cast<u32>(code) | 0x80020000u);
    }
    return code;
}

s32 sceKernelGetSystemSwVersion(SwVersionStruct* info) {
    if (info == nullptr) {
        return kErrorInvalid;
    }
    // Zeroing leaves every byte after the string at 0. The 11 copied bytes are the 10 characters
    // and their terminator, and size is not written.
    std::memset(info->version_string, 0, sizeof(info->version_string));
    std::memcpy(info->version_string, "11.000.000", 11);
    info->version = 0x11000001;
    return 0;
}

s32 sceKernelClockGettime(u32 clock_id, OrbisKernelTimespec* ts) {
    if (ts == nullptr) {
        return kErrorFault;
    }
    if (VtNetClockFn clock = g_test_clock.load(std::memory_order_acquire)) {
        return clock(clock_id, ts);
    }
    using namespace std::chrono;
    s64 ns;
    // Any other id, known or not, reads the steady clock.
    if (clock_id == 0 || clock_id == 9 || clock_id == 10 || clock_id == 13) {
        // The real-time family: the wall clock at microsecond resolution.
        ns = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() * 1000;
    } else {
        ns = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    }
    // For example, ns 5,250,000,000 gives tv_sec 5 and tv_nsec 250,000,000. Wall-clock readings
    // have a tv_nsec that is a multiple of 1000.
    ts->tv_sec = ns / 1000000000;
    ts->tv_nsec = ns % 1000000000;
    return 0;
}

void SetClockForTests(VtNetClockFn clock) {
    g_test_clock.store(clock, std::memory_order_release);
}

s32 sceKernelMapNamedFlexibleMemory(void** address_out, u64 length, int, int, const char*) {
    if (address_out == nullptr || length == 0) {
        return kErrorInvalid;
    }
    // The block is zero-filled; protection, flags and name are not used.
    void* block = std::calloc(1, length);
    if (block == nullptr) {
        return kErrorNoMemory;
    }
    {
        // The block is recorded before its address is handed out, so an unmap on another thread
        // right after it still finds it.
        std::lock_guard lock(g_blocks_mutex);
        g_blocks.insert(block);
    }
    *address_out = block;
    return 0;
}

s32 sceKernelMunmap(void* address, u64) {
    {
        std::lock_guard lock(g_blocks_mutex);
        // The erase happens under the lock before the free, so two unmaps of one address free it
        // once and the second gets 0x80020016. Length is ignored, and the whole block is freed.
        if (g_blocks.erase(address) == 0) {
            return kErrorInvalid;
        }
    }
    std::free(address);
    return 0;
}

// ---- Mutexes ------------------------------------------------------------------------

int posix_pthread_mutexattr_init(VtNetMutexAttrHandle* attr) {
    if (attr == nullptr) {
        return kGlueInvalid;
    }
    *attr = new VtNetMutexAttr{};
    return 0;
}

int posix_pthread_mutexattr_settype(VtNetMutexAttrHandle* attr, u32 type) {
    if (attr == nullptr || *attr == nullptr) {
        return kGlueInvalid;
    }
    (*attr)->type = type;
    return 0;
}

int posix_pthread_mutexattr_destroy(VtNetMutexAttrHandle* attr) {
    if (attr == nullptr) {
        return kGlueInvalid;
    }
    delete *attr;
    *attr = nullptr;
    return 0;
}

int scePthreadMutexInit(VtNetMutexHandle* mutex, const VtNetMutexAttrHandle* attr, const char*) {
    if (mutex == nullptr) {
        return kGlueInvalid;
    }
    auto* m = new VtNetMutex();
    // Only type 2 makes the mutex recursive. A null attribute or any other type gives a
    // non-recursive one, and the name is unused.
    m->recursive = attr != nullptr && *attr != nullptr && (*attr)->type == 2;
    *mutex = m;
    return 0;
}

int posix_pthread_mutex_destroy(VtNetMutexHandle* mutex) {
    if (mutex == nullptr || *mutex == nullptr) {
        return kGlueInvalid;
    }
    delete *mutex;
    *mutex = nullptr;
    return 0;
}

int posix_pthread_mutex_lock(VtNetMutexHandle* mutex) {
    if (mutex == nullptr || *mutex == nullptr) {
        return kGlueInvalid;
    }
    VtNetMutex* m = *mutex;
    // A holder never reaches m->mutex.lock(), which would deadlock on a std::mutex.
    if (HeldHere(m)) {
        return HoldAgain(m, kGlueDeadlock);
    }
    m->mutex.lock();
    TakeFirst(m);
    return 0;
}

int posix_pthread_mutex_trylock(VtNetMutexHandle* mutex) {
    if (mutex == nullptr || *mutex == nullptr) {
        return kGlueInvalid;
    }
    VtNetMutex* m = *mutex;
    if (HeldHere(m)) {
        return HoldAgain(m, kGlueBusy);
    }
    // A failed try_lock means another thread holds the mutex; nothing is changed.
    if (!m->mutex.try_lock()) {
        return kGlueBusy;
    }
    TakeFirst(m);
    return 0;
}

int posix_pthread_mutex_unlock(VtNetMutexHandle* mutex) {
    if (mutex == nullptr || *mutex == nullptr) {
        return kGlueInvalid;
    }
    // Releasing a host mutex the thread does not hold is undefined: refuse it.
    if (!HeldHere(*mutex)) {
        return kGlueNotOwner;
    }
    ReleaseOnce(*mutex);
    return 0;
}

// ---- Conditions ---------------------------------------------------------------------

int posix_pthread_condattr_init(VtNetCondAttrHandle* attr) {
    if (attr == nullptr) {
        return kGlueInvalid;
    }
    *attr = new VtNetCondAttr{};
    return 0;
}

int posix_pthread_condattr_destroy(VtNetCondAttrHandle* attr) {
    if (attr == nullptr) {
        return kGlueInvalid;
    }
    delete *attr;
    *attr = nullptr;
    return 0;
}

int scePthreadCondInit(VtNetCondHandle* cond, const VtNetCondAttrHandle*, const char*) {
    if (cond == nullptr) {
        return kGlueInvalid;
    }
    *cond = new VtNetCond();
    return 0;
}

int posix_pthread_cond_destroy(VtNetCondHandle* cond) {
    if (cond == nullptr || *cond == nullptr) {
        return kGlueInvalid;
    }
    delete *cond;
    *cond = nullptr;
    return 0;
}

int posix_pthread_cond_signal(VtNetCondHandle* cond) {
    if (cond == nullptr || *cond == nullptr) {
        return kGlueInvalid;
    }
    // Copying the shared Inner lets it outlive a concurrent destroy.
    const auto inner = (*cond)->inner;
    {
        // A waiter that already gave up the caller's mutex is waiting by now.
        std::lock_guard lock(inner->mutex);
    }
    // Only one waiter is woken.
    inner->cv.notify_one();
    return 0;
}

int posix_pthread_cond_wait(VtNetCondHandle* cond, VtNetMutexHandle* mutex) {
    return WaitOn(cond, mutex, [](std::condition_variable& cv, std::unique_lock<std::mutex>& l) {
        cv.wait(l);
        return 0;
    });
}

int posix_pthread_cond_reltimedwait_np(VtNetCondHandle* cond, VtNetMutexHandle* mutex,
                                       u64 microseconds) {
    return WaitOn(
        cond, mutex, [microseconds](std::condition_variable& cv, std::unique_lock<std::mutex>& l) {
            // Capping at 2^40 microseconds, about 12.7 days, keeps the deadline from overflowing
            // the clock's signed nanosecond count. A larger request waits that long and then
            // reports 60.
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::microseconds(std::min<u64>(microseconds, 1ull << 40));
            // A wakeup before the deadline, whether signalled or spurious, returns 0, so callers
            // recheck their condition.
            return cv.wait_until(l, until) == std::cv_status::timeout ? kGlueTimedOut : 0;
        });
}

// ---- Threads ------------------------------------------------------------------------

int posix_pthread_attr_init(VtNetThreadAttrHandle* attr) {
    if (attr == nullptr) {
        return kGlueInvalid;
    }
    *attr = new VtNetThreadAttr{};
    return 0;
}

int posix_pthread_attr_destroy(VtNetThreadAttrHandle* attr) {
    if (attr == nullptr) {
        return kGlueInvalid;
    }
    delete *attr;
    *attr = nullptr;
    return 0;
}

int posix_pthread_attr_setstacksize(VtNetThreadAttrHandle* attr, u64 size) {
    if (attr == nullptr || *attr == nullptr) {
        return kGlueInvalid;
    }
    (*attr)->stack_size = size;
    return 0;
}

// The scheduling and affinity setters accept and ignore their arguments, returning 0.
int posix_pthread_attr_setinheritsched(VtNetThreadAttrHandle*, int) {
    return 0;
}

int posix_pthread_attr_setschedpolicy(VtNetThreadAttrHandle*, int) {
    return 0;
}

int posix_pthread_attr_setschedparam(VtNetThreadAttrHandle*, const void*) {
    return 0;
}

int scePthreadAttrSetaffinity(VtNetThreadAttrHandle*, u64) {
    return 0;
}

int posix_pthread_create_name_np(GuestThread** thread, const VtNetThreadAttrHandle* attr,
                                 VtNetThreadEntry entry, void* argument, const char* name) {
    if (thread == nullptr || entry == nullptr) {
        return kGlueInvalid;
    }
    // With no attribute the stack size is 0, which is the runtime's default.
    const u64 stack = attr != nullptr && *attr != nullptr ? (*attr)->stack_size : 0;
    return runtime_thread_spawn(thread, entry, argument, stack, name != nullptr ? name : "np");
}

int posix_pthread_join(GuestThread* thread, void** result) {
    return runtime_thread_join_spawned(thread, result);
}

} // namespace Libraries::Kernel

namespace Libraries::UserService {

s32 sceUserServiceGetInitialUser(int* user_id) {
    if (user_id == nullptr) {
        return static_cast<s32>(0x80960009);
    }
    *user_id = 1;
    return 0;
}

} // namespace Libraries::UserService

namespace Libraries::SystemService {

void PushSystemServiceEvent(const OrbisSystemServiceEvent& event) {
    // The event is only reported and nothing queues it.
    std::printf("Co-op: system service event %#x not delivered (invitations are not ported)\n",
                event.event_type);
    std::fflush(stdout);
}

} // namespace Libraries::SystemService
