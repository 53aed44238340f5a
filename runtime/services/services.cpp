// The service table and its resolver, the shared id counter, the user and
// system services, LoadExec and the small device answers.

#include "runtime/services/services.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/emulator_settings.h"
#include "gpu/shim/vtgpu/vtgpu.h"
#include "runtime/common/resolver_table.h"
#include "runtime/compat/compat.h"
#include "runtime/services/content.h"
#include "runtime/services/entries.h"

namespace Kv8Services {

namespace {

std::mutex g_lock; // guards g_next_id and g_login_event_delivered
std::uint32_t g_next_id = 1;
bool g_login_event_delivered = false;

std::atomic<int> g_online{-1}; // VT_ONLINE, read once (-1: not read yet)
std::atomic<ResolveFn> g_online_resolver{&vtgpu_resolve};
std::atomic<VoidFn> g_restart{nullptr};
std::atomic<SymbolFn> g_symbol_mapper{nullptr}; // null: runtime_symbol when linked
std::atomic<u32> g_ids_issued{0};
std::atomic<u32> g_dialogs_opened{0};
std::atomic<u32> g_trophies_unlocked{0};
std::atomic<u32> g_load_exec{0};

constexpr const char* kDefaultUserName = "Zazive";

bool OnlineEnabled() {
    int v = g_online.load();
    if (v < 0) {
        // The class layer's libraries read the switch the same way (1, t or y is on).
        v = EmulatorSettingsImpl::IsOnlineRequested() ? 1 : 0;
        g_online.store(v);
    }
    return v == 1;
}

bool StartsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

bool IsOnlineName(const char* symbol) {
    if (StartsWith(symbol, "sceNpTrophy") || StartsWith(symbol, "sceNpCommerce") ||
        StartsWith(symbol, "sceNpProfileDialog")) {
        return false;
    }
    return StartsWith(symbol, "sceNet") || StartsWith(symbol, "sceNp") ||
           StartsWith(symbol, "sceHttp") || StartsWith(symbol, "sceSsl");
}

// The NP libraries answer offline from one side each, so that an id one call hands out is
// always taken by the calls that use it. The class layer's NP libraries (manager, common,
// auth, matchmaking, signaling, web API, score, TUS/TSS, party) answer offline themselves,
// as a console that is signed out, with their own ids and codes: every name such a library
// registered goes to it, whether online play is on or not. The rows here serve the NP
// libraries the class layer does not have (lookup, word filter, in-game messages, the social
// network, bandwidth test), each of which they cover whole, and any NP name no library
// registered. Trophies and the commerce and profile dialogs always stay here.
bool IsLibraryFirstName(const char* symbol) {
    return StartsWith(symbol, "sceNp") && !StartsWith(symbol, "sceNpTrophy") &&
           !StartsWith(symbol, "sceNpCommerce") && !StartsWith(symbol, "sceNpProfileDialog");
}

const char* UserName() {
    const char* env = std::getenv("VT_USER_NAME");
    return env != nullptr ? env : kDefaultUserName;
}

} // namespace

const char* SymbolOf(const char* canonical_name) {
    SymbolFn mapper = g_symbol_mapper.load();
    if (mapper == nullptr) {
        return runtime_symbol_or_name(canonical_name);
    }
    const char* symbol = mapper(canonical_name);
    // For a name the mapper lacks the name is compared as given.
    return symbol != nullptr ? symbol : canonical_name;
}

std::uint32_t NewId() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_ids_issued.fetch_add(1, std::memory_order_relaxed);
    return g_next_id++;
}

void SetOnlineResolver(ResolveFn fn) {
    g_online_resolver.store(fn);
}

void SetSymbolMapper(SymbolFn fn) {
    g_symbol_mapper.store(fn);
}

void SetRestart(VoidFn fn) {
    g_restart.store(fn);
}

VoidFn CurrentRestart() {
    if (VoidFn fn = g_restart.load()) {
        return fn;
    }
    return &RestartThroughCommand;
}

void CountDialogOpen() {
    g_dialogs_opened.fetch_add(1, std::memory_order_relaxed);
}

void CountTrophyUnlock() {
    g_trophies_unlocked.fetch_add(1, std::memory_order_relaxed);
}

s32 ReturnZero() {
    return 0;
}

s32 ReturnSignedOut() {
    return kNpSignedOut;
}

s32 ReturnNewId() {
    return static_cast<s32>(NewId());
}

s32 ReturnDiscMapNoData() {
    return kDiscMapNoData;
}

// ---- user service ----

s32 UserServiceInitialize(const void*) {
    std::printf("Runtime: %s\n", "UserService initialized (user 1 logged in)");
    return 0;
}

s32 UserServiceGetInitialUser(s32* user) {
    if (user == nullptr) {
        return kUserInvalidArgument;
    }
    *user = 1;
    return 0;
}

s32 UserServiceGetLoginUserIdList(s32* list) {
    if (list == nullptr) {
        return kUserInvalidArgument;
    }
    list[0] = 1;
    list[1] = -1;
    list[2] = -1;
    list[3] = -1;
    return 0;
}

s32 UserServiceGetUserName(s32 user, char* buffer, std::size_t size) {
    if (user != 1 || buffer == nullptr) {
        return kUserInvalidArgument;
    }
    const char* name = UserName();
    const std::size_t length = std::strlen(name);
    if (size < length + 1) {
        return kUserBufferTooShort;
    }
    std::memcpy(buffer, name, length + 1);
    return 0;
}

s32 UserServiceGetEvent(void* event) {
    if (event == nullptr) {
        return kUserInvalidArgument;
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_login_event_delivered) {
            return kUserNoEvent;
        }
        g_login_event_delivered = true;
    }
    const s32 record[2] = {0, 1}; // login of user 1
    std::memcpy(event, record, sizeof(record));
    return 0;
}

// ---- system service ----

s32 SystemServiceParamGetInt(s32 id, s32* value) {
    if (value == nullptr) {
        return kSystemParameter;
    }
    switch (id) {
    case 1: {
        const char* env = std::getenv("VT_LANGUAGE");
        *value = env != nullptr ? static_cast<s32>(std::strtol(env, nullptr, 10)) : 1;
        return 0;
    }
    case 2:
    case 3:
    case 1000:
        *value = 1;
        return 0;
    case 4:
        *value = static_cast<s32>(compat_utc_offset(std::time(nullptr)) / 60);
        return 0;
    case 5:
    case 7:
        *value = 0;
        return 0;
    default:
        Kv8Content::Stop(21, "STOP: unsupported system parameter %d\n", id);
    }
}

s32 SystemServiceGetStatus(void* status) {
    if (status == nullptr) {
        return kSystemParameter;
    }
    std::memset(status, 0, 12);
    return 0;
}

s32 SystemServiceReceiveEvent(void*) {
    return kSystemNoEvent;
}

s32 SystemServiceHideSplashScreen() {
    std::printf("Runtime: %s\n", "SystemService: splash screen hidden");
    return 0;
}

s32 SystemServiceLaunchWebBrowser(const char*, const void*) {
    std::printf("Runtime: %s\n", "SystemService: web browser request ignored (offline)");
    return 0;
}

const char* LoadExecTag(const char* path) {
    // The markers of the second and third titles' executables ("vx2", "vx3")
    // are not known to this build; every executable starts the first title.
    (void)path;
    return "vx1";
}

s32 SystemServiceLoadExec(const char* path, char* const* arguments) {
    g_load_exec.fetch_add(1, std::memory_order_relaxed);
    const char* tag = LoadExecTag(path);
    std::printf("Runtime: SystemService: LoadExec(%s", path != nullptr ? path : "(null)");
    if (arguments != nullptr) {
        for (int i = 0; i < 8 && arguments[i] != nullptr; ++i) {
            std::printf(" %s", arguments[i]);
        }
    }
    std::printf(") -> GAME=%s\n", tag);
    setenv("VT_NEXT_GAME", tag, 1);
    CurrentRestart()();
    // A restart hook that returns (tests) leaves the game running.
    return 0;
}

// ---- devices ----

s32 MouseRead(s32, void* data, s32 count) {
    if (data == nullptr || count < 1) {
        return kMouseParameter;
    }
    std::memset(data, 0, 40);
    return 1;
}

void ResetForTests() {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_login_event_delivered = false;
    }
    g_online.store(-1);
    g_online_resolver.store(&vtgpu_resolve);
    g_restart.store(nullptr);
    g_symbol_mapper.store(nullptr);
    g_ids_issued.store(0);
    g_dialogs_opened.store(0);
    g_trophies_unlocked.store(0);
    g_load_exec.store(0);
    ResetDialogsForTests();
    ResetImeForTests();
    ResetPlayGoForTests();
    ResetOfflineForTests();
}

} // namespace Kv8Services

extern "C" void* runtime_services_resolve(const char* canonical_name) {
    using namespace Kv8Services;
    if (canonical_name == nullptr) {
        return nullptr;
    }
    const char* symbol = SymbolOf(canonical_name);
    const bool online_name = OnlineEnabled() && IsOnlineName(symbol);
    if (online_name || IsLibraryFirstName(symbol)) {
        ResolveFn online = g_online_resolver.load();
        if (void* found = online != nullptr ? online(canonical_name) : nullptr) {
            return found;
        }
        if (online_name) {
            std::printf("Co-op: %s has no online version; using the offline one\n", symbol);
        }
    }
    return LookupService(symbol);
}

extern "C" void runtime_services_report(void) {
    using namespace Kv8Services;
    std::printf("Runtime: Services ids=%u, dialogs opened=%u, trophies unlocked=%u, "
                "PlayGo chunks=%u, LoadExec=%u\n",
                g_ids_issued.load(), g_dialogs_opened.load(), g_trophies_unlocked.load(),
                PlayGoChunks(), g_load_exec.load());
}
