#include "runtime/imports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "gpu/shim/vtgpu/vtgpu.h"
#include "runtime/audio/ajm.h"
#include "runtime/audio/audio_out.h"
#include "runtime/audio/audiodec.h"
#include "runtime/audio/ngs2.h"
#include "runtime/common/resolver_table.h"
#include "runtime/common/stop.h"
#include "runtime/fiber/fiber.h"
#include "runtime/fs/fs.h"
#include "runtime/host.h" // entered_game, runtime_host_page_size
#include "runtime/input/pad.h"
#include "runtime/kernel/eventflag.h"
#include "runtime/kernel/kmemory.h"
#include "runtime/kernel/mutex.h"
#include "runtime/kernel/rwlock.h"
#include "runtime/kernel/sema.h"
#include "runtime/libc.h"
#include "runtime/loader.h"
#include "runtime/rtc/rtc.h"
#include "runtime/savedata/savedata.h"
#include "runtime/services/content.h"
#include "runtime/services/services.h"
#include "runtime/thread/thread.h"
#include "runtime/time/time.h"
#include "runtime/ult/ult.h"

namespace {

const RuntimeImportName kImportNames[] = {
#include "import_names.inc"
};
constexpr std::size_t kImportNameCount = sizeof(kImportNames) / sizeof(kImportNames[0]);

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

struct Special {
    const char* name;
    void* function;
};

template <typename F>
void* address_of(F* function) {
    return reinterpret_cast<void*>(function);
}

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

// Index of the first table row with the same NID, or -1.
long find_row(const RuntimeImportName* table, std::size_t count, const char* name) {
    for (std::size_t i = 0; i < count; ++i) {
        if (table[i].key[0] != '\0' && runtime_same_nid(table[i].key, name)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

std::size_t separator_index(const RuntimeImportName* table, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (table[i].key[0] == '\0') {
            return i;
        }
    }
    return count;
}

const char* suffix_for(const char* library, const char* symbol) {
    if (std::strcmp(library, "libkernel") == 0) {
        return std::strncmp(symbol, "sce", 3) == 0 ? "p#J" : "I#J";
    }
    if (std::strcmp(library, "libScePosix") == 0) {
        return "I#J";
    }
    if (std::strcmp(library, "libc") == 0 || std::strcmp(library, "libSceLibcInternal") == 0) {
        return "q#q";
    }
    if (std::strcmp(library, "libSceSysmodule") == 0) {
        return "M#N";
    }
    if (std::strcmp(library, "libSceAppContent") == 0) {
        return "c#d";
    }
    return nullptr;
}

} // namespace

const RuntimeImportName* runtime_import_names(std::size_t* count) {
    *count = kImportNameCount;
    return kImportNames;
}

const RuntimeResolver* runtime_resolver_table(std::size_t* count) {
    *count = sizeof(kResolvers) / sizeof(kResolvers[0]);
    return kResolvers;
}

bool runtime_same_nid(const char* a, const char* b) {
    return runtime_nid_equal(a, b);
}

const char* runtime_symbol(const char* name) {
    long row = find_row(kImportNames, kImportNameCount, name);
    return row < 0 ? nullptr : kImportNames[row].name;
}

const char* runtime_canonical_name(const char* name) {
    return runtime_canonical_name_using(kImportNames, kImportNameCount, name);
}

const char* runtime_canonical_name_using(const RuntimeImportName* table, std::size_t count,
                                         const char* name) {
    long row = find_row(table, count, name);
    if (row < 0) {
        return name;
    }
    const RuntimeImportName& r = table[row];
    if (static_cast<std::size_t>(row) < separator_index(table, count)) {
        return r.key;
    }
    const char* hash = std::strchr(r.key, '#');
    const char* suffix = hash ? suffix_for(hash + 1, r.name) : nullptr;
    if (!suffix) {
        return name;
    }
    std::size_t nid = runtime_nid_length(r.key);
    // Canonical strings live for the rest of the process, each in a node of one list
    // that keeps them reachable.
    struct Node {
        Node* next;
        char text[1];
    };
    static std::mutex lock;
    static Node* kept = nullptr;
    auto* node = static_cast<Node*>(std::malloc(sizeof(Node) + nid + 1 + std::strlen(suffix)));
    if (!node) {
        return name;
    }
    char* canonical = node->text;
    std::memcpy(canonical, r.key, nid);
    canonical[nid] = '#';
    std::strcpy(canonical + nid + 1, suffix);
    std::lock_guard guard(lock);
    node->next = kept;
    kept = node;
    return canonical;
}

void* runtime_lookup(const RuntimeSymbolEntry* table, std::size_t count, const char* name) {
    const char* symbol = runtime_symbol(name);
    if (!symbol) {
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(table[i].symbol, symbol) == 0) {
            return table[i].address;
        }
    }
    return nullptr;
}

const char* runtime_import_name(const char* name) {
    const char* symbol = runtime_symbol(name);
    return symbol ? symbol : "name not resolved; see analysis.json import_name_hints";
}

void* runtime_resolve_using(const char* name, int is_data, const RuntimeResolver* table,
                            std::size_t count, runtime_resolver_fn last) {
    if ((runtime_capabilities() & 1) == 0) {
        return nullptr;
    }
    const char* canonical = runtime_canonical_name(name);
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
        if (std::strcmp(canonical, s.name) == 0) {
            return s.function;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (table[i].resolve) {
            if (void* found = table[i].resolve(canonical)) {
                return found;
            }
        }
    }
    return last ? last(canonical) : nullptr;
}

void* runtime_resolve(const char* name, int is_data) {
    std::size_t count;
    const RuntimeResolver* table = runtime_resolver_table(&count);
    return runtime_resolve_using(name, is_data, table, count, &vtgpu_resolve);
}

void unresolved(std::uint32_t index, std::uint64_t first_argument) {
    std::uint64_t return_address = reinterpret_cast<std::uint64_t>(__builtin_return_address(0));
    const BootFile& boot = loader_boot_file();
    if (index >= boot.import_count()) {
        fail("bad import trap index");
    }
    const char* name = boot.name(index);
    std::printf("STOP: first unsupported PS4 import: %s (index %u)\n", name, index);
    std::printf("API: %s\n", runtime_import_name(name));
    std::uint64_t offset = return_address - reinterpret_cast<std::uint64_t>(runtime_image_base());
    std::printf("Caller return offset: 0x%llx; first argument: 0x%llx\n",
                static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(first_argument));
    for (std::size_t i = 0; i < boot.modules.size(); ++i) {
        const BootModule& m = boot.modules[i];
        if (offset >= m.base && offset - m.base < m.size) {
            std::printf("Caller in linked module %llu (%s): +0x%llx\n",
                        static_cast<unsigned long long>(i), i == 0 ? "libc.prx" : "system module",
                        static_cast<unsigned long long>(offset - m.base));
        }
    }
    runtime_report();
    std::puts(entered_game.load() ? "Original guest entry instructions executed; game "
                                    "initialization is incomplete."
                                  : "Native libc initialization is incomplete; game entry has "
                                    "not run.");
    runtime_exit_now(20);
}
