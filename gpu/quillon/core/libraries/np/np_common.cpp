/*
 * Provides NP common's id comparisons and validation, the platform tag of an NP id, the SDK
 * version text and the system clock in microseconds, plus mutex, condition and thread calls built
 * on the kernel's pthread glue. Each sync call keeps the glue's handle in the caller's void* slot
 * and runs the glue's result through Map, which turns errno values into kernel error codes; the
 * busy and timed-out kernel codes are then swapped for NP ones. The callout contexts depend on
 * these wrappers, in particular on a wait of 0 microseconds being untimed. Registration puts one
 * export list under two library names.
 */
#include "core/libraries/np/np_common.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/loader/symbols_resolver.h"
#include "gpu/shim/vtnet/vtnet_glue.h"

namespace Libraries::Np::NpCommon {

namespace {

namespace K = Libraries::Kernel;

constexpr const char* kLog = "Lib.NpCommon";
// Kernel codes as Map produces them, compared after mapping so trylock and timed wait can return
// NP codes instead.
constexpr s32 kKernelBusy = static_cast<s32>(0x80020010u);
constexpr s32 kKernelTimedOut = static_cast<s32>(0x8002003cu);

// The log threshold is fixed for the run: the lock paths test it once, here, so an
// uncontended lock costs no more than the glue's own work.
const bool g_trace = Common::Log::ShouldLog(::spdlog::level::Trace);

// Skips the trace call entirely unless tracing was enabled at start-up.
#define NP_TRACE(...)                                                                              \
    do {                                                                                           \
        if (g_trace) {                                                                             \
            LOG_TRACE(__VA_ARGS__);                                                                \
        }                                                                                          \
    } while (0)

// 0 stays 0; any other errno goes through the kernel's conversion.
s32 Map(int result) {
    return result == 0 ? 0 : K::ErrnoToSceKernelError(result);
}

// The caller's void* slot is itself the glue's handle storage; no separate object is allocated
// here.
K::VtNetMutexHandle* AsMutex(void** handle) {
    return reinterpret_cast<K::VtNetMutexHandle*>(handle);
}

K::VtNetCondHandle* AsCond(void** handle) {
    return reinterpret_cast<K::VtNetCondHandle*>(handle);
}

/// Compares the online-id characters: at most 16 bytes, unsigned, up to a common NUL.
int CompareOnlineIds(const char* a, const char* b) {
    // Stops at the first differing byte or a NUL both share; 16 equal bytes with no NUL compare
    // equal. For example "abc" against "abd" gives -1 at index 2.
    for (int i = 0; i < 16; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
        if (x == 0) {
            break;
        }
    }
    return 0;
}

int CompareNpIds(const OrbisNpId& a, const OrbisNpId& b) {
    if (int c = CompareOnlineIds(a.handle.data, b.handle.data); c != 0) {
        return c;
    }
    // After the online ids, 16 bytes from byte offset 20 of each NP id are compared unsigned;
    // equal ids need both parts equal.
    const auto* x = reinterpret_cast<const u8*>(&a) + 20;
    const auto* y = reinterpret_cast<const u8*>(&b) + 20;
    for (int i = 0; i < 16; ++i) {
        if (x[i] != y[i]) {
            return x[i] < y[i] ? -1 : 1;
        }
    }
    return 0;
}

bool IsAlnum(unsigned char c) {
    // ASCII ranges only, so the result does not depend on the locale.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

s32 sceNpCmpNpId(const OrbisNpId* id1, const OrbisNpId* id2) {
    if (id1 == nullptr || id2 == nullptr) {
        return kErrInvalidArgument;
    }
    // Only equality is reported; the order is dropped.
    return CompareNpIds(*id1, *id2) == 0 ? 0 : kErrIdNotEqual;
}

s32 sceNpCmpNpIdInOrder(const OrbisNpId* id1, const OrbisNpId* id2, u32* order) {
    if (id1 == nullptr || id2 == nullptr || order == nullptr) {
        return kErrInvalidArgument;
    }
    *order = static_cast<u32>(CompareNpIds(*id1, *id2));
    return 0;
}

s32 sceNpCmpOnlineId(const OrbisNpOnlineId* id1, const OrbisNpOnlineId* id2) {
    if (id1 == nullptr || id2 == nullptr) {
        return kErrInvalidArgument;
    }
    return CompareOnlineIds(id1->data, id2->data) == 0 ? 0 : kErrIdNotEqual;
}

s32 sceNpIntIsValidOnlineId(const OrbisNpOnlineId* online_id) {
    LOG_DEBUG(kLog, "online_id={}", fmt::ptr(online_id));
    // Returns 1 or 0, never an error code; a null pointer or a non-NUL term byte is just invalid.
    if (online_id == nullptr || online_id->term != '\0') {
        return 0;
    }
    const std::size_t length = OnlineIdText(*online_id).size();
    // Fewer than 3 characters is invalid.
    if (length < 3) {
        return 0;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(online_id->data[i]);
        // The first character must be a letter or digit; later ones may also be '_' or '-'. So
        // "a_b" passes, while "_ab" and "a.b" fail.
        if (!IsAlnum(c) && (i == 0 || (c != '_' && c != '-'))) {
            return 0;
        }
    }
    return 1;
}

s32 sceNpGetPlatformType(const OrbisNpId* np_id) {
    LOG_DEBUG(kLog, "np_id={}", fmt::ptr(np_id));
    if (np_id == nullptr) {
        return kErrInvalidArgument;
    }
    // The 4-byte tag starts at offset 4 of opt; an empty tag gives 0 and only three exact tags map
    // to 1, 2 and 3.
    const u8* tag = np_id->opt + 4;
    if (tag[0] == 0) {
        return 0;
    }
    if (std::memcmp(tag, "ps3\0", 4) == 0) {
        return 1;
    }
    if (std::memcmp(tag, "psp2", 4) == 0) {
        return 2;
    }
    if (std::memcmp(tag, "ps4\0", 4) == 0) {
        return 3;
    }
    return kErrUnknownPlatform;
}

s32 sceNpGetSdkVersion(char* buffer) {
    LOG_DEBUG(kLog, "called");
    K::SwVersionStruct info{};
    info.size = sizeof(info);
    K::sceKernelGetSystemSwVersion(&info);
    // Each byte holds two decimal digits: 0x12 gives 1*10+2 = 12.
    const auto bcd = [](u32 byte) { return static_cast<int>((byte >> 4) * 10 + (byte & 0xF)); };
    char text[16];
    // Uses the two top bytes of the version: 0x05050000 gives "5.05". The longest possible text,
    // "165.165", is 7 characters, so neither text[16] nor the 7-character copy below ever cuts it.
    const int length =
        std::snprintf(text, sizeof(text), "%d.%02d", bcd((info.version >> 24) & 0xFF),
                      bcd((info.version >> 16) & 0xFF));
    // The caller's buffer must hold 8 bytes; a null buffer still gets the length returned.
    if (buffer != nullptr && length > 0) {
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), 7);
        std::memcpy(buffer, text, n);
        buffer[n] = '\0';
    }
    // Returns the text length; the kernel call's own result is not checked.
    return length;
}

s32 sceNpGetSystemClockUsec(s64* usec) {
    LOG_DEBUG(kLog, "usec={}", fmt::ptr(usec));
    K::OrbisKernelTimespec ts{};
    // A failed clock read returns the kernel's code unchanged; usec is optional.
    const s32 result = K::sceKernelClockGettime(4, &ts);
    if (result != 0) {
        return result;
    }
    // Seconds and nanoseconds become microseconds: 3 s and 2,500,000 ns give 3,002,500.
    if (usec != nullptr) {
        *usec = ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
    }
    return 0;
}

// ---- Mutexes ------------------------------------------------------------------------

s32 sceNpMutexInit(void** mutex, const char* name, u64 flags) {
    // Only bit 0 of flags is read; a failed type setting skips init. The attribute is destroyed
    // whether or not init ran.
    LOG_DEBUG(kLog, "mutex={} name={} flags={:#x}", fmt::ptr(mutex), fmt::ptr(name), flags);
    K::VtNetMutexAttrHandle attr = nullptr;
    int result = K::posix_pthread_mutexattr_init(&attr);
    if (result != 0) {
        return Map(result);
    }
    if ((flags & 1) != 0) {
        result = K::posix_pthread_mutexattr_settype(&attr, 2);
    }
    if (result == 0) {
        result = K::scePthreadMutexInit(AsMutex(mutex), &attr, name);
    }
    K::posix_pthread_mutexattr_destroy(&attr);
    return Map(result);
}

s32 sceNpMutexDestroy(void** mutex) {
    LOG_DEBUG(kLog, "mutex={}", fmt::ptr(mutex));
    return Map(K::posix_pthread_mutex_destroy(AsMutex(mutex)));
}

s32 sceNpMutexLock(void** mutex) {
    NP_TRACE(kLog, "mutex={}", fmt::ptr(mutex));
    return Map(K::posix_pthread_mutex_lock(AsMutex(mutex)));
}

s32 sceNpMutexUnlock(void** mutex) {
    NP_TRACE(kLog, "mutex={}", fmt::ptr(mutex));
    return Map(K::posix_pthread_mutex_unlock(AsMutex(mutex)));
}

s32 sceNpMutexTryLock(void** mutex) {
    NP_TRACE(kLog, "mutex={}", fmt::ptr(mutex));
    const s32 result = Map(K::posix_pthread_mutex_trylock(AsMutex(mutex)));
    // The kernel's busy code becomes kErrBusy; other failures pass as mapped.
    return result == kKernelBusy ? kErrBusy : result;
}

s32 sceNpLwMutexInit(void** mutex, const char* name, u64 flags) {
    LOG_DEBUG(kLog, "mutex={} name={} flags={:#x}", fmt::ptr(mutex), fmt::ptr(name), flags);
    // The Lw calls forward to the plain ones with the same flags, so both kinds behave alike.
    return sceNpMutexInit(mutex, name, flags);
}

s32 sceNpLwMutexDestroy(void** mutex) {
    LOG_DEBUG(kLog, "mutex={}", fmt::ptr(mutex));
    return sceNpMutexDestroy(mutex);
}

s32 sceNpLwMutexLock(void** mutex) {
    NP_TRACE(kLog, "mutex={}", fmt::ptr(mutex));
    return sceNpMutexLock(mutex);
}

s32 sceNpLwMutexUnlock(void** mutex) {
    NP_TRACE(kLog, "mutex={}", fmt::ptr(mutex));
    return sceNpMutexUnlock(mutex);
}

s32 sceNpLwMutexTryLock(void** mutex) {
    NP_TRACE(kLog, "mutex={}", fmt::ptr(mutex));
    return sceNpMutexTryLock(mutex);
}

// ---- Condition variables ------------------------------------------------------------

s32 sceNpCondInit(void** cond, const char* name, u64 flags) {
    LOG_DEBUG(kLog, "cond={} name={} flags={:#x}", fmt::ptr(cond), fmt::ptr(name), flags);
    K::VtNetCondAttrHandle attr = nullptr;
    int result = K::posix_pthread_condattr_init(&attr);
    if (result != 0) {
        return Map(result);
    }
    // flags is not read; every condition gets default attributes plus its name.
    result = K::scePthreadCondInit(AsCond(cond), &attr, name);
    K::posix_pthread_condattr_destroy(&attr);
    return Map(result);
}

s32 sceNpCondDestroy(void** cond) {
    LOG_DEBUG(kLog, "cond={}", fmt::ptr(cond));
    return Map(K::posix_pthread_cond_destroy(AsCond(cond)));
}

s32 sceNpCondSignal(void** cond) {
    LOG_DEBUG(kLog, "cond={}", fmt::ptr(cond));
    return Map(K::posix_pthread_cond_signal(AsCond(cond)));
}

s32 sceNpCondTimedwait(void** cond, void** mutex, u32 usec) {
    LOG_DEBUG(kLog, "cond={} mutex={} usec={:#x}", fmt::ptr(cond), fmt::ptr(mutex), usec);
    // 0 means wait until signalled; any other value is a relative wait in microseconds, and a
    // timeout becomes kErrTimedOut.
    const int raw = usec == 0
                        ? K::posix_pthread_cond_wait(AsCond(cond), AsMutex(mutex))
                        : K::posix_pthread_cond_reltimedwait_np(AsCond(cond), AsMutex(mutex), usec);
    const s32 result = Map(raw);
    return result == kKernelTimedOut ? kErrTimedOut : result;
}

// ---- Threads ------------------------------------------------------------------------

s32 sceNpCreateThread(void** thread, NpThreadEntry start, void* arg, s32 priority, u64 stack,
                      u64 affinity, const char* name) {
    LOG_DEBUG(kLog, "thread={} start={:#x} arg={} priority={} stack={:#x} affinity={:#x} name={}",
              fmt::ptr(thread), reinterpret_cast<u64>(start), fmt::ptr(arg), priority, stack,
              affinity, fmt::ptr(name));
    K::VtNetThreadAttrHandle attr = nullptr;
    int result = K::posix_pthread_attr_init(&attr);
    if (result != 0) {
        return Map(result);
    }
    // The stack size is always set, with the caller's value as given.
    result = K::posix_pthread_attr_setstacksize(&attr, stack);
    // A priority of 0 leaves the scheduling attributes at their defaults.
    if (result == 0 && priority != 0) {
        u32 sdk = 0;
        const s32 query = Libraries::Kernel::sceKernelGetCompiledSdkVersion(&sdk);
        // A failed SDK query returns its own code unmapped, after freeing the attribute.
        if (query < 0) {
            K::posix_pthread_attr_destroy(&attr);
            return query;
        }
        // Programs built for SDK 0x2500000 or later also get explicit scheduling with policy 1
        // before the priority is applied.
        if (sdk >= 0x2500000) {
            result = K::posix_pthread_attr_setinheritsched(&attr, 0);
            if (result == 0) {
                result = K::posix_pthread_attr_setschedpolicy(&attr, 1);
            }
        }
        if (result == 0) {
            const s32 param = priority;
            result = K::posix_pthread_attr_setschedparam(&attr, &param);
        }
    }
    // An affinity of 0 leaves the default.
    if (result == 0 && affinity != 0) {
        result = K::scePthreadAttrSetaffinity(&attr, affinity);
    }
    if (result == 0) {
        // The new thread's handle is written through the caller's void* slot; the attribute is
        // freed below on every path after init.
        result = K::posix_pthread_create_name_np(reinterpret_cast<GuestThread**>(thread), &attr,
                                                 start, arg, name);
    }
    K::posix_pthread_attr_destroy(&attr);
    return Map(result);
}

s32 sceNpJoinThread(void* thread, void** ret) {
    LOG_DEBUG(kLog, "thread={} ret={}", thread, fmt::ptr(ret));
    // A null handle fails with kGlueInvalid, mapped like the glue's other results.
    if (thread == nullptr) {
        return Map(K::kGlueInvalid);
    }
    return Map(K::posix_pthread_join(static_cast<GuestThread*>(thread), ret));
}

// ---- Registration -------------------------------------------------------------------

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // Each entry of the included list is registered under both library names, all in module
    // libSceNpCommon.
    for (const char* library : {"libSceNpCommonCompat", "libSceNpCommon"}) {
#define NP_COMMON_EXPORT(name, nid)                                                                \
    sym->AddSymbol(nid, library, "libSceNpCommon", 0, reinterpret_cast<const void*>(&name));
#include "core/libraries/np/np_common_exports.inc"
#undef NP_COMMON_EXPORT
    }
    // Only the current library carries the version text.
    sym->AddSymbol("Pglk7zFj0DI", "libSceNpCommon", "libSceNpCommon", 0,
                   reinterpret_cast<const void*>(&sceNpGetSdkVersion));
}

} // namespace Libraries::Np::NpCommon
