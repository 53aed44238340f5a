// System module reference counts and the app-content library.

#include "runtime/services/content.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "runtime/common/resolver_table.h"
#include "runtime/common/stop.h"

namespace Kv8Content {

namespace {

// Counts and flags are touched from any guest thread without a lock.
std::atomic<std::uint32_t> g_module_refs[65536];
// Mirrors the AppContent module's reference count and is updated whenever that count changes.
// RequireProfileAndModule treats zero as not loaded.
std::atomic<std::uint32_t> g_refs{0};
// The five values stored by runtime_content_configure. AppParamGetInt returns them by index 0 to
// 4.
std::atomic<std::uint32_t> g_parameters[5];
std::atomic<bool> g_configured{false};
std::atomic<bool> g_initialized{false};
std::atomic<std::uint32_t> g_queries{0};
std::atomic<std::uint32_t> g_lists{0};

// Keeps the low 16 bits as the index into the 65536 counters. Ids that differ only above bit 15,
// such as 0x10080 and 0x80, share one count.
constexpr std::uint32_t Index(std::uint32_t id) {
    return id & 0xFFFFu;
}

// Checks the profile first and then the module. Every AppContent call that uses this needs
// runtime_content_configure and a loaded module, and otherwise calls Stop with code 21.
void RequireProfileAndModule() {
    if (!g_configured.load()) {
        Stop(21, "STOP: AppContent needs --content-profile\n");
    }
    if (g_refs.load() == 0) {
        Stop(21, "STOP: AppContent called before module load\n");
    }
}

void RequireInitialized() {
    if (!g_initialized.load()) {
        Stop(21, "STOP: AppContent query before initialization\n");
    }
}

// Used by Initialize to require that its 32-byte parameter block is all zero.
bool AllZero(const void* data, std::size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

// Hands the format and its variadic arguments to runtime_stop_va.
void Stop(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    runtime_stop_va(code, format, args);
}

// Id 0 is refused. Otherwise the count rises by one through a compare-exchange loop, so concurrent
// loads are not lost. Loading AppContent without a configured profile calls Stop.
std::int32_t LoadModule(std::uint32_t id) {
    if (id == 0) {
        return kSysmoduleInvalidId;
    }
    const std::uint32_t index = Index(id);
    if (index == kAppContentModule && !g_configured.load()) {
        Stop(21, "STOP: AppContent needs --content-profile\n");
    }
    std::atomic<std::uint32_t>& count = g_module_refs[index];
    std::uint32_t old = count.load();
    do {
        // Calls Stop at the maximum value instead of letting the count wrap to zero.
        if (old == 0xFFFFFFFFu) {
            Stop(21, "STOP: module reference overflow\n");
        }
    } while (!count.compare_exchange_weak(old, old + 1));
    const std::uint32_t now = old + 1;
    if (index == kAppContentModule) {
        g_refs.store(now);
        std::printf("Runtime: AppContent host provider loaded; references=%u\n", now);
    } else {
        std::printf("Runtime: system module 0x%x loaded (host implementation)\n", index);
    }
    return 0;
}

std::int32_t IsLoaded(std::uint32_t id) {
    if (id == 0) {
        return kSysmoduleInvalidId;
    }
    return g_module_refs[Index(id)].load() == 0 ? kSysmoduleNotLoaded : 0;
}

// Decrements with the same loop and refuses at zero. When AppContent's count reaches zero, the
// library becomes uninitialized, so Initialize must run again after the next load.
std::int32_t UnloadModule(std::uint32_t id) {
    if (id == 0) {
        return kSysmoduleInvalidId;
    }
    const std::uint32_t index = Index(id);
    std::atomic<std::uint32_t>& count = g_module_refs[index];
    std::uint32_t old = count.load();
    do {
        if (old == 0) {
            return kSysmoduleNotLoaded;
        }
    } while (!count.compare_exchange_weak(old, old - 1));
    if (index == kAppContentModule) {
        g_refs.store(old - 1);
        if (old - 1 == 0) {
            g_initialized.store(false);
        }
    }
    return 0;
}

// init_parameter must be 32 zero bytes, and boot_parameter receives 40 zero bytes. A second call
// while already initialized returns kAppContentBusy without touching either buffer.
std::int32_t Initialize(const void* init_parameter, void* boot_parameter) {
    RequireProfileAndModule();
    if (init_parameter == nullptr || boot_parameter == nullptr) {
        return kAppContentParameter;
    }
    if (g_initialized.load()) {
        return kAppContentBusy;
    }
    if (!AllZero(init_parameter, 32)) {
        return kAppContentParameter;
    }
    std::memset(boot_parameter, 0, 40);
    g_initialized.store(true);
    std::printf("Runtime: AppContent initialized; offline base-game profile, no mounted add-ons\n");
    return 0;
}

// Ids 0 to 4 read the configured values. For example, id 5 or a null value pointer gives
// kAppContentParameter.
std::int32_t AppParamGetInt(std::uint32_t id, std::int32_t* value) {
    RequireProfileAndModule();
    RequireInitialized();
    if (id >= 5 || value == nullptr) {
        return kAppContentParameter;
    }
    const std::int32_t v = static_cast<std::int32_t>(g_parameters[id].load());
    *value = v;
    g_queries.fetch_add(1);
    std::printf("Runtime: AppContent parameter %u = %d\n", id, v);
    return 0;
}

std::int32_t GetAddcontInfoList(std::uint32_t service_label, void* list, std::uint32_t list_size,
                                std::uint32_t* hit_count) {
    RequireProfileAndModule();
    RequireInitialized();
    if (service_label != 0) {
        Stop(21, "STOP: nonzero AppContent service label unsupported\n");
    }
    // Either a hit count or a non-empty list must be given. The list is never written, and the hit
    // count is always set to zero.
    if (hit_count == nullptr && (list == nullptr || list_size == 0)) {
        return kAppContentParameter;
    }
    if (hit_count != nullptr) {
        *hit_count = 0;
    }
    g_lists.fetch_add(1);
    return 0;
}

// Add-on mount and download requests always return kAppContentNotMounted, while unmount always
// returns 0.
std::int32_t AddcontMount(std::uint32_t, const void*, void*) {
    return kAppContentNotMounted;
}

std::int32_t AddcontEnqueueDownload(std::uint32_t, const void*) {
    return kAppContentNotMounted;
}

std::int32_t DownloadDataGetAvailableSpaceKb(const void*, std::uint64_t* space_kb) {
    if (space_kb == nullptr) {
        return kAppContentParameter;
    }
    *space_kb = 16777216; // 16 GiB in KiB
    return 0;
}

std::int32_t AddcontUnmount(const void*) {
    return 0;
}

std::uint32_t ModuleRefs(std::uint32_t id) {
    return g_module_refs[Index(id)].load();
}
std::uint32_t Refs() {
    return g_refs.load();
}
bool Initialized() {
    return g_initialized.load();
}
bool Configured() {
    return g_configured.load();
}
std::uint32_t Queries() {
    return g_queries.load();
}
std::uint32_t Lists() {
    return g_lists.load();
}

void SetModuleRefsForTests(std::uint32_t id, std::uint32_t count) {
    g_module_refs[Index(id)].store(count);
    if (Index(id) == kAppContentModule) {
        g_refs.store(count);
    }
}

void ResetForTests() {
    for (auto& c : g_module_refs) {
        c.store(0);
    }
    for (auto& p : g_parameters) {
        p.store(0);
    }
    g_refs.store(0);
    g_configured.store(false);
    g_initialized.store(false);
    g_queries.store(0);
    g_lists.store(0);
}

} // namespace Kv8Content

namespace {

const RuntimeEntry kContentTable[] = {
    {"g8cM39EUZ6o#M#N", reinterpret_cast<void*>(&Kv8Content::LoadModule)},
    {"fMP5NHUOaMk#M#N", reinterpret_cast<void*>(&Kv8Content::IsLoaded)},
    {"eR2bZFAAU0Q#M#N", reinterpret_cast<void*>(&Kv8Content::UnloadModule)},
    {"R9lA82OraNs#c#d", reinterpret_cast<void*>(&Kv8Content::Initialize)},
    {"99b82IKXpH4#c#d", reinterpret_cast<void*>(&Kv8Content::AppParamGetInt)},
    {"xnd8BJzAxmk#c#d", reinterpret_cast<void*>(&Kv8Content::GetAddcontInfoList)},
};

} // namespace

// Must run before AppContent is loaded or initialized, and values[0] must be 1 or 3; otherwise it
// calls Stop with code 1. Calling it again before the module loads overwrites all five values.
extern "C" void runtime_content_configure(const std::uint32_t values[5]) {
    using namespace Kv8Content;
    if (g_module_refs[kAppContentModule].load() != 0 || g_initialized.load() ||
        (values[0] != 1 && values[0] != 3)) {
        Stop(1, "ERROR: invalid or late content profile\n");
    }
    for (int i = 0; i < 5; ++i) {
        g_parameters[i].store(values[i]);
    }
    g_configured.store(true);
}

extern "C" void* runtime_content_resolve(const char* import_name) {
    return runtime_find_entry(kContentTable, import_name);
}

extern "C" void runtime_content_report(void) {
    using namespace Kv8Content;
    std::printf("Runtime: AppContent references=%u, initialized=%u, parameter queries=%u, "
                "list queries=%u\n",
                g_refs.load(), g_initialized.load() ? 1u : 0u, g_queries.load(), g_lists.load());
}
