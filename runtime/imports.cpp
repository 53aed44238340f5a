/*
 * Resolves a game's imports to host addresses and defines entered_game. runtime_resolve_using
 * first canonicalises the name. Data imports are answered only from two fixed NIDs. Function
 * imports go to the exact-match specials, then to each library resolver in kResolvers order, then
 * to a last resolver, and the first non-null answer wins. runtime_resolve supplies the built-in
 * resolver table and vtgpu_resolve as that last step. When bit 0 of runtime_capabilities() is
 * clear, every lookup gives null.
 */
#include "runtime/imports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/shim/vtgpu/vtgpu.h"
#include "runtime/audio/ajm.h"
#include "runtime/audio/audio_out.h"
#include "runtime/audio/audiodec.h"
#include "runtime/audio/ngs2.h"
#include "runtime/common/resolver_table.h"
#include "runtime/fiber/fiber.h"
#include "runtime/fs/fs.h"
#include "runtime/input/pad.h"
#include "runtime/kernel/eventflag.h"
#include "runtime/kernel/kmemory.h"
#include "runtime/kernel/mutex.h"
#include "runtime/kernel/rwlock.h"
#include "runtime/kernel/sema.h"
#include "runtime/libc.h"
#include "runtime/rtc/rtc.h"
#include "runtime/savedata/savedata.h"
#include "runtime/services/content.h"
#include "runtime/services/services.h"
#include "runtime/thread/thread.h"
#include "runtime/time/time.h"
#include "runtime/ult/ult.h"

namespace {

// The library resolvers, asked in this order after the runtime specials.
// TODO(lead): a row whose resolver is null names a library that is not in this
// build yet; put its runtime_<lib>_resolve there when it lands.
const RuntimeResolver kResolvers[] = {
    {"runtime_mutex_resolve", runtime_mutex_resolve},         // 1 mutexes and condition variables
    {"runtime_thread_resolve", runtime_thread_resolve},       // 2 threads
    {"runtime_content_resolve", runtime_content_resolve},     // 3 sysmodule and app content
    {"runtime_time_resolve", runtime_time_resolve},           // 4 time and clocks
    {"runtime_fiber_resolve", runtime_fiber_resolve},         // 5 fibers
    {"runtime_sema_resolve", runtime_sema_resolve},           // 6 semaphores
    {"runtime_eventflag_resolve", runtime_eventflag_resolve}, // 7 event flags
    {"runtime_ult_resolve", runtime_ult_resolve},             // 8 user-level threads
    {"runtime_ngs2_resolve", runtime_ngs2_resolve},           // 9 NGS2 mixer
    {"runtime_audiodec_resolve", runtime_audiodec_resolve},   // 10 audio decoder
    {"runtime_offline_resolve", runtime_offline_resolve},     // 11 absent services
    {"runtime_rwlock_resolve", runtime_rwlock_resolve},       // 12 read-write locks
    {"runtime_memory_resolve", runtime_memory_resolve},       // 13 kernel memory calls
    {"runtime_kernel_resolve", runtime_kernel_resolve},       // 14 other kernel calls
    {"runtime_services_resolve", runtime_services_resolve},   // 15 system and user services
    {"runtime_ajm_resolve", runtime_ajm_resolve},             // 16 AJM
    {"runtime_audio_resolve", runtime_audio_resolve},         // 17 audio output
    {"runtime_pad_resolve", runtime_pad_resolve},             // 18 pad
    {"runtime_rtc_resolve", runtime_rtc_resolve},             // 19 RTC
    {"runtime_savedata_resolve", runtime_savedata_resolve},   // 20 save data
    {"runtime_file_resolve", runtime_file_resolve},           // 21 files
};

// A function import answered by the runtime itself. name must be in canonical form, because it is
// compared with strcmp and not by NID.
struct Special {
    const char* name;
    void* function;
};

// Turns a function pointer into the void* a resolver returns, so every row stores its address the
// same way whatever the function's signature.
template <typename F>
void* address_of(F* function) {
    return reinterpret_cast<void*>(function);
}

// Checked before every library resolver, so an entry here overrides any resolver that also claims
// the same name.
const Special kSpecials[] = {
    {"bzQExy189ZI#q#q", address_of(&runtime_libc::init_env)},
    {"8G2LB+A3rzg#q#q", address_of(&runtime_libc::guest_atexit)},
    {"tsvEmnenz48#q#q", address_of(&runtime_libc::guest_cxa_atexit)},
    {"uMei1W9uyNo#q#q", address_of(&runtime_libc::guest_libc_exit)},
    {"H2e8t5ScQGc#q#q", address_of(&runtime_libc::guest_finalize)},
    {"3GPpjQdAMTw#q#q", address_of(&runtime_libc::guard_acquire)},
    {"9rAeANT2tyE#q#q", address_of(&runtime_libc::guard_release)},
    {"2emaaluWzUw#q#q", address_of(&runtime_libc::guard_abort)},
    {"Ou3iL1abvng#p#J", address_of(&runtime_libc::stack_fail)},
    {"8zTFvBIAIN8#q#q", address_of(&runtime_libc::guest_memset)},
    {"Q3VBxCXhUHs#q#q", address_of(&runtime_libc::guest_memcpy)},
    {"+P6FRGH4LfA#q#q", address_of(&runtime_libc::guest_memmove)},
    {"DfivPArhucg#q#q", address_of(&runtime_libc::guest_memcmp)},
    {"j4ViWNHEgww#q#q", address_of(&runtime_libc::guest_strlen)},
    {"vNe1w4diLCs#p#J", address_of(&runtime_libc::guest_tls_get_addr)},
    {"959qrazPIrg#p#J", address_of(&runtime_libc::guest_procparam)},
    {"p5EcQeEeJAE#p#J", address_of(&runtime_libc::guest_set_heap_api)},
};

} // namespace

// Starts false; start-up sets it just before the game's entry point, and the unresolved-import
// report reads it.
std::atomic<bool> entered_game{false};

// The count includes every row, also those whose resolve is null.
const RuntimeResolver* runtime_resolver_table(std::size_t* count) {
    *count = sizeof(kResolvers) / sizeof(kResolvers[0]);
    return kResolvers;
}

void* runtime_resolve_using(const char* name, int is_data, const RuntimeResolver* table,
                            std::size_t count, runtime_resolver_fn last) {
    // Bit 0 of the capabilities gates all resolution: without it neither data nor functions
    // resolve, and no resolver is ever called.
    if ((runtime_capabilities() & 1) == 0) {
        return nullptr;
    }
    // Every later step sees the canonical form, so specials and resolvers each need to handle only
    // one spelling of an import.
    const char* canonical = runtime_canonical_name(name);
    // Data imports never reach the specials or the resolvers; any data import other than the two
    // below gives null.
    if (is_data) {
        // Matched by NID: the table may give Need_sceLibcInternal either key form.
        if (runtime_same_nid(canonical, "f7uOxY9mM1U#p#J")) {
            return runtime_stack_canary_address();
        }
        if (runtime_same_nid(canonical, "ZT4ODD2Ts9o#libSceLibcInternal")) {
            return runtime_need_libc_internal_address();
        }
        return nullptr;
    }
    for (const Special& s : kSpecials) {
        // Exact string match, so a name whose canonical form differs from a special anywhere, even
        // after the NID, falls through to the resolvers.
        if (std::strcmp(canonical, s.name) == 0) {
            return s.function;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Rows with a null resolve are skipped. When two resolvers claim the same name, the
        // earlier row wins, so changing the order of kResolvers can change which library serves an
        // import.
        if (table[i].resolve) {
            if (void* found = table[i].resolve(canonical)) {
                return found;
            }
        }
    }
    // With last null, an import that no resolver claims resolves to null.
    return last ? last(canonical) : nullptr;
}

void* runtime_resolve(const char* name, int is_data) {
    std::size_t count;
    const RuntimeResolver* table = runtime_resolver_table(&count);
    // vtgpu_resolve is asked only after every library resolver has declined.
    return runtime_resolve_using(name, is_data, table, count, &vtgpu_resolve);
}
