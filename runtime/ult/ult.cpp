// User-level threads: runtimes with worker threads and a first-in first-out job queue.

#include "runtime/ult/ult.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <pthread.h>

#include "runtime/import_names.h"
#include "runtime/thread/thread.h"

namespace {

// Tags live records; runtime_of and job_of check these values, and teardown zeroes them before
// freeing.
constexpr std::uint64_t kRuntimeMagic = 0x52544C55636E7572ull; // "runcULTR"
constexpr std::uint64_t kJobMagic = 0x424F4A55636E7572ull;     // "runcUJOB"
// Upper bound on workers per runtime; also sizes Runtime::workers.
constexpr std::uint32_t kMaxWorkers = 16;

struct Job;

// The mutex guards the queue, live and stopping, and each job's result, finished and joining
// fields. work wakes workers and finished wakes joiners.
struct Runtime {
    std::uint64_t magic;
    pthread_mutex_t mutex;
    pthread_cond_t work;
    pthread_cond_t finished;
    // Singly linked FIFO: workers pop head and ult_create appends at tail; both are null when
    // empty.
    Job* head;
    Job* tail;
    GuestThread* workers[kMaxWorkers];
    // Workers actually started, which can be fewer than requested.
    std::uint32_t worker_count;
    std::uint32_t max_ulthreads;
    // Jobs created and not yet joined, queued or running or finished; bounded by max_ulthreads and
    // must be 0 for destroy.
    std::uint32_t live;
    std::uint32_t stopping;
    char name[32];
};

// Heap record per ulthread; the game's ulthread object holds only a pointer to it in its first
// bytes.
struct Job {
    std::uint64_t magic;
    GuestUltEntry entry;
    std::uint64_t argument;
    std::int32_t result;
    std::uint32_t finished;
    // Set while a join waits, so a second joiner is refused instead of freeing the job twice.
    std::uint32_t joining;
    Runtime* runtime;
    Job* next;
    char name[32];
};

// Counters reported by runtime_ult_report, guarded by g_stats_lock.
std::mutex g_stats_lock;
std::size_t g_runtimes_created = 0;
std::size_t g_ulthreads_created = 0;
std::size_t g_ulthreads_run = 0;
std::size_t g_joins = 0;

// Records handed to the game, so that a pointer read from a game object is
// checked before it is followed.
std::mutex g_registry_lock;
// Allocated once and never freed, so it stays usable however late it is called.
std::unordered_set<const void*>& registry() {
    static auto* set = new std::unordered_set<const void*>();
    return *set;
}

void register_record(const void* record) {
    std::lock_guard guard(g_registry_lock);
    registry().insert(record);
}

void unregister_record(const void* record) {
    std::lock_guard guard(g_registry_lock);
    registry().erase(record);
}

// Reads the first pointer-sized bytes of the game object with memcpy, which needs no alignment.
// The pointer is accepted only if it is registered and its magic matches.
Runtime* runtime_of(const void* object) {
    if (!object) {
        return nullptr;
    }
    Runtime* rt;
    std::memcpy(&rt, object, sizeof(rt));
    std::lock_guard guard(g_registry_lock);
    if (!rt || !registry().count(rt) || rt->magic != kRuntimeMagic) {
        return nullptr;
    }
    return rt;
}

// The job and its runtime (read under the registry lock), or null.
Job* job_of(const void* object, Runtime** rt) {
    // The caller must pass a non-null object; join checks it first.
    Job* job;
    std::memcpy(&job, object, sizeof(job));
    std::lock_guard guard(g_registry_lock);
    if (!job || !registry().count(job) || job->magic != kJobMagic) {
        return nullptr;
    }
    *rt = job->runtime;
    return job;
}

// Re-checked after taking the runtime mutex, because another joiner may have freed the job since
// job_of.
bool job_alive(const Job* job) {
    std::lock_guard guard(g_registry_lock);
    return registry().count(job) != 0;
}

// Copies at most 31 characters and always terminates.
void copy_name(char (&out)[32], const char* name) {
    std::strncpy(out, name, 31);
    out[31] = '\0';
}

// Holds the runtime mutex except while running a job's entry. Pops the head, runs it unlocked,
// then stores the result and wakes all joiners. Exits only when the queue is empty and stopping is
// set.
void* worker_loop(void* argument) {
    auto* rt = static_cast<Runtime*>(argument);
    pthread_mutex_lock(&rt->mutex);
    for (;;) {
        if (Job* job = rt->head) {
            rt->head = job->next;
            if (!rt->head) {
                rt->tail = nullptr;
            }
            job->next = nullptr;
            pthread_mutex_unlock(&rt->mutex);
            const int result = job->entry(job->argument);
            pthread_mutex_lock(&rt->mutex);
            job->result = result;
            job->finished = 1;
            pthread_cond_broadcast(&rt->finished);
            // Stats lock taken while the runtime mutex is held; it is released when this block
            // ends at continue.
            std::lock_guard guard(g_stats_lock);
            ++g_ulthreads_run;
            continue;
        }
        if (rt->stopping) {
            break;
        }
        // Sleeps only when the queue is empty and no stop is pending; the loop recheck covers
        // spurious wakeups.
        pthread_cond_wait(&rt->work, &rt->mutex);
    }
    pthread_mutex_unlock(&rt->mutex);
    return nullptr;
}

// Only called once no worker can touch these objects.
void destroy_sync(Runtime* rt) {
    pthread_cond_destroy(&rt->work);
    pthread_cond_destroy(&rt->finished);
    pthread_mutex_destroy(&rt->mutex);
}

// Resolves the job from the game's handle. Without wait it returns kUltBusy while the job is
// unfinished; otherwise it waits for finished. Then it frees the job and zeroes the handle.
std::uint32_t join(void* ulthread, int* status, bool wait) {
    if (!ulthread) {
        return kUltNull;
    }
    Runtime* rt = nullptr;
    Job* job = job_of(ulthread, &rt);
    if (!job) {
        return kUltInvalidThread;
    }
    pthread_mutex_lock(&rt->mutex);
    // Another joiner may have taken it meanwhile.
    if (!job_alive(job) || job->joining) {
        pthread_mutex_unlock(&rt->mutex);
        return kUltInvalidThread;
    }
    if (!job->finished) {
        if (!wait) {
            pthread_mutex_unlock(&rt->mutex);
            return kUltBusy;
        }
        // Marks the wait so a concurrent join gets kUltInvalidThread while this one sleeps.
        job->joining = 1;
        while (!job->finished) {
            pthread_cond_wait(&rt->finished, &rt->mutex);
        }
    }
    if (status) {
        *status = job->result;
    }
    // Frees a slot for ult_create and brings destroy closer to allowed.
    --rt->live;
    unregister_record(job);
    job->magic = 0;
    std::free(job);
    // Zeroing the handle makes a later join on it fail in job_of with kUltInvalidThread.
    std::memset(ulthread, 0, sizeof(void*));
    pthread_mutex_unlock(&rt->mutex);
    std::lock_guard guard(g_stats_lock);
    ++g_joins;
    return kUltOk;
}

} // namespace

// One consistent snapshot taken under the stats lock.
RuntimeUltCounters runtime_ult_counters() {
    std::lock_guard guard(g_stats_lock);
    return {g_runtimes_created, g_ulthreads_created, g_ulthreads_run, g_joins};
}

void runtime_ult_report() {
    RuntimeUltCounters c = runtime_ult_counters();
    std::printf("Runtime: Ult runtimes=%zu, ulthreads created=%zu, run=%zu, joined=%zu\n",
                c.runtimes, c.created, c.run, c.joins);
}

namespace runtime_ult {

// Initialize and finalize have no work to do.
int ult_initialize() {
    return 0;
}

int ult_finalize() {
    return 0;
}

// Only checks for null; the option contents are not touched.
std::uint32_t ult_runtime_opt_init(void* option) {
    return option ? kUltOk : kUltNull;
}

// For example, 10 ulthreads and 2 workers give (10 + 2) * 256 + 4096 = 7168.
std::uint64_t ult_runtime_work_area_size(std::uint32_t max_ulthreads, std::uint32_t workers) {
    return (static_cast<std::uint64_t>(max_ulthreads) + workers) * 256 + 4096;
}

// Needs 1 to 16 workers and a nonzero ulthread limit. On success the game's runtime object
// receives the Runtime pointer in its first bytes.
std::uint32_t ult_runtime_create(void* runtime, const char* name, std::uint32_t max_ulthreads,
                                 std::uint32_t workers, void* work_area, const void* option) {
    if (!runtime) {
        return kUltNull;
    }
    if (workers < 1 || workers > kMaxWorkers || max_ulthreads == 0) {
        return kUltInvalid;
    }
    auto* rt = static_cast<Runtime*>(std::calloc(1, sizeof(Runtime)));
    if (!rt) {
        return kUltNoResources;
    }
    rt->magic = kRuntimeMagic;
    rt->max_ulthreads = max_ulthreads;
    copy_name(rt->name, name ? name : "ult");
    pthread_mutex_init(&rt->mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Both condition variables time against the monotonic clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&rt->work, &attr);
    pthread_cond_init(&rt->finished, &attr);
    pthread_condattr_destroy(&attr);
    // Workers are named "<runtime>.<index>", e.g. "ult.0". The first failed spawn stops the loop
    // and keeps the workers already started.
    for (std::uint32_t i = 0; i < workers; ++i) {
        char worker_name[48];
        std::snprintf(worker_name, sizeof(worker_name), "%s.%u", rt->name, i);
        if (runtime_thread_spawn(&rt->workers[i], worker_loop, rt, 1u << 20, worker_name) != 0) {
            std::fprintf(stderr, "Runtime: Ult runtime %s: worker %u not started\n", rt->name, i);
            break;
        }
        rt->worker_count = i + 1;
    }
    // With no worker, the sync objects are destroyed and the record freed.
    if (rt->worker_count == 0) {
        destroy_sync(rt);
        std::free(rt);
        return kUltNoResources;
    }
    // Registered before the pointer reaches the game, so lookups through it succeed at once.
    register_record(rt);
    std::memcpy(runtime, &rt, sizeof(rt));
    {
        std::lock_guard guard(g_stats_lock);
        ++g_runtimes_created;
    }
    std::printf("Runtime: Ult runtime \"%s\": %u ulthreads, %u workers\n", rt->name, max_ulthreads,
                rt->worker_count);
    return kUltOk;
}

// Refuses with kUltBusy while any job is unjoined and with kUltInvalid if a destroy already began.
// Otherwise it sets stopping, wakes every worker, unregisters, joins the workers and frees the
// record.
std::uint32_t ult_runtime_destroy(void* runtime) {
    Runtime* rt = runtime_of(runtime);
    if (!rt) {
        return kUltInvalid;
    }
    pthread_mutex_lock(&rt->mutex);
    if (rt->live > 0 || rt->stopping) {
        pthread_mutex_unlock(&rt->mutex);
        return rt->live > 0 ? kUltBusy : kUltInvalid;
    }
    rt->stopping = 1;
    pthread_cond_broadcast(&rt->work);
    pthread_mutex_unlock(&rt->mutex);
    // Unregistered so that new lookups through the handle fail while the workers are joined.
    unregister_record(rt);
    for (std::uint32_t i = 0; i < rt->worker_count; ++i) {
        runtime_thread_join_spawned(rt->workers[i], nullptr);
    }
    destroy_sync(rt);
    rt->magic = 0;
    std::free(rt);
    std::memset(runtime, 0, sizeof(void*));
    return kUltOk;
}

// Checks the runtime before the null checks. The job is allocated before locking and freed again
// if the runtime refuses it.
std::uint32_t ult_create(void* ulthread, const char* name, GuestUltEntry entry,
                         std::uint64_t argument, void* context, std::uint64_t context_size,
                         void* runtime, const void* option) {
    Runtime* rt = runtime_of(runtime);
    if (!rt) {
        return kUltInvalid;
    }
    if (!ulthread || !entry) {
        return kUltNull;
    }
    auto* job = static_cast<Job*>(std::calloc(1, sizeof(Job)));
    if (!job) {
        return kUltNoResources;
    }
    job->magic = kJobMagic;
    job->entry = entry;
    job->argument = argument;
    job->runtime = rt;
    copy_name(job->name, name ? name : "");
    pthread_mutex_lock(&rt->mutex);
    if (rt->stopping) {
        pthread_mutex_unlock(&rt->mutex);
        std::free(job);
        return kUltInvalid;
    }
    // For example, with a limit of 4 and 4 unjoined jobs, creation fails until one is joined.
    if (rt->live >= rt->max_ulthreads) {
        pthread_mutex_unlock(&rt->mutex);
        std::free(job);
        return kUltNoResources;
    }
    ++rt->live;
    if (rt->tail) {
        rt->tail->next = job;
    } else {
        rt->head = job;
    }
    rt->tail = job;
    // Registered before the handle is written and before a worker can be signalled.
    register_record(job);
    std::memcpy(ulthread, &job, sizeof(job));
    // One queued job needs only one worker woken.
    pthread_cond_signal(&rt->work);
    pthread_mutex_unlock(&rt->mutex);
    std::lock_guard guard(g_stats_lock);
    ++g_ulthreads_created;
    return kUltOk;
}

// Blocks until the job finishes.
std::uint32_t ult_join(void* ulthread, int* status) {
    return join(ulthread, status, true);
}

// Returns kUltBusy at once while the job is unfinished.
std::uint32_t ult_try_join(void* ulthread, int* status) {
    return join(ulthread, status, false);
}

} // namespace runtime_ult

namespace {

// Turns a function pointer into the void* stored in the symbol table.
template <typename F>
void* address_of(F* function) {
    return reinterpret_cast<void*>(function);
}

using namespace runtime_ult;

// Maps import names to these entry points; the static_assert keeps the count at 9.
const RuntimeSymbolEntry kUltTable[] = {
    {"sceUltInitialize", address_of(&ult_initialize)},
    {"sceUltFinalize", address_of(&ult_finalize)},
    {"_sceUltUlthreadRuntimeOptParamInitialize", address_of(&ult_runtime_opt_init)},
    {"sceUltUlthreadRuntimeGetWorkAreaSize", address_of(&ult_runtime_work_area_size)},
    {"_sceUltUlthreadRuntimeCreate", address_of(&ult_runtime_create)},
    {"sceUltUlthreadRuntimeDestroy", address_of(&ult_runtime_destroy)},
    {"_sceUltUlthreadCreate", address_of(&ult_create)},
    {"sceUltUlthreadJoin", address_of(&ult_join)},
    {"sceUltUlthreadTryJoin", address_of(&ult_try_join)},
};
static_assert(sizeof(kUltTable) / sizeof(kUltTable[0]) == 9);

} // namespace

// count must be non-null; it receives the number of entries.
const RuntimeSymbolEntry* runtime_ult_table(std::size_t* count) {
    *count = sizeof(kUltTable) / sizeof(kUltTable[0]);
    return kUltTable;
}

// A null name gives null; otherwise the name is looked up in kUltTable.
void* runtime_ult_resolve(const char* canonical_name) {
    if (!canonical_name) {
        return nullptr;
    }
    return runtime_lookup(kUltTable, sizeof(kUltTable) / sizeof(kUltTable[0]), canonical_name);
}
