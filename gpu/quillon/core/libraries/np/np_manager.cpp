// The NP manager's request table, the request-bound checks and the registration.

#include "core/libraries/np/np_manager.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/np/np_manager_internal.h"
#include "core/libraries/np/np_request_table.h"
#include "core/libraries/np/user_settings.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Np::NpManager {

namespace Internal {
// Stays false until RegisterLib stores the handler's online-mode flag. While it is false, the
// user-service notification queues SignedOut itself instead of calling the handler.
std::atomic<bool> g_quillnet_enabled{false};
// The guest's compiled SDK version, stored by RegisterLib as an s32; it is zero until then.
std::atomic<s32> g_firmware_version{0};
} // namespace Internal

using namespace Internal;

namespace {

// The one request table behind every request export here. It is given this library's ID base, its
// cap of kMaxRequests and the codes it returns for a full table, an unknown ID, a missing result
// and a bad argument.
NpRequestTable g_requests({kRequestIdBase, kMaxRequests, kErrRequestMax, kErrRequestNotFound,
                           kErrNoResult, kErrInvalidArgument});

/// The completion rule of the request-bound checks: `write` fills the output of a
/// signed-in user. Runs under the request table's lock.
template <typename Write>
s32 CompleteRequest(s32 req_id, s32 user_id, bool check_zero_id, Write&& write) {
    // Zero is refused before the table is consulted. sceNpCheckPlus passes false because it
    // already rejects a zero ID itself.
    if (check_zero_id && req_id == 0) {
        return kErrInvalidArgument;
    }
    return g_requests.With(req_id, [&](NpRequestSlot& request) {
        // A request answers one check only. A second check on the same request fails and
        // overwrites the stored result with that error.
        if (request.state == NpRequestSlot::Completed) {
            request.result = kErrInvalidArgument;
            return kErrInvalidArgument;
        }
        if (request.state == NpRequestSlot::Aborted) {
            request.result = kErrAborted;
            return kErrAborted;
        }
        // The request is marked completed before the sign-in test, so a signed-out user also uses
        // it up.
        request.state = NpRequestSlot::Completed;
        if (IsSignedIn(user_id)) {
            write();
            request.result = 0;
            return 0;
        }
        // An async request reports success here and leaves the signed-out code in the slot's
        // result; a sync request returns the code directly.
        request.result = kErrSignedOut;
        return request.async ? 0 : kErrSignedOut;
    });
}

// Dereferences without a check, because every caller rejects a null online_id first. A return of
// -1 means no local user owns the ID.
s32 UserFromOnlineId(const OrbisNpOnlineId* online_id) {
    return NpHandler::GetInstance().GetUserIdByOnlineId(*online_id);
}

} // namespace

s32 FirmwareVersion() {
    return g_firmware_version.load();
}

bool IsQuillnetEnabled() {
    return g_quillnet_enabled.load();
}

// ---- requests ----

s32 sceNpCreateRequest() {
    LOG_DEBUG(kLog, "called");
    // false marks the request synchronous, so a signed-out check returns its error at once rather
    // than only through the result.
    return g_requests.Create(false);
}

s32 sceNpCreateAsyncRequest(const OrbisNpCreateAsyncRequestParameter* param) {
    LOG_DEBUG(kLog, "called");
    if (param == nullptr) {
        return kErrInvalidArgument;
    }
    // The caller's size field must equal the 24-byte struct.
    if (param->size != sizeof(OrbisNpCreateAsyncRequestParameter)) {
        return kErrInvalidSize;
    }
    return g_requests.Create(true);
}

s32 sceNpAbortRequest(s32 req_id) {
    LOG_DEBUG(kLog, "called req_id = {:#x}", req_id);
    return g_requests.Abort(req_id);
}

s32 sceNpSetTimeout(s32 req_id, s32 count, u32 timeout1, u32 timeout2, u32 timeout3, u32 timeout4) {
    LOG_DEBUG(kLog, "called req_id = {:#x}", req_id);
    // True when a timeout is set but below its minimum; zero counts as unset and passes. Example:
    // timeout1 = 500000 lies in [1, 1000000), so the call fails, while 0 or 1000000 pass.
    auto below = [](u32 value, u32 limit) { return value >= 1 && value < limit; };
    if (req_id <= 0 || below(timeout2, 10000000) || below(timeout1, 1000000) || count < 0 ||
        (count == 0 && timeout1 == 0 && timeout2 == 0 && timeout3 == 0 && timeout4 == 0) ||
        below(timeout3, 10000000) || below(timeout4, 10000000)) {
        return kErrInvalidArgument;
    }
    // The timeouts are checked but not stored. The lookup only confirms that req_id names a live
    // request, and the slot is left unchanged.
    return g_requests.With(req_id, [](NpRequestSlot&) { return 0; });
}

s32 sceNpWaitAsync(s32 req_id, s32* result) {
    // Waiting and polling go through the same table call, so the two exports behave alike.
    return g_requests.WaitOrPoll(req_id, result, kLog);
}

s32 sceNpPollAsync(s32 req_id, s32* result) {
    return g_requests.WaitOrPoll(req_id, result, kLog);
}

s32 sceNpDeleteRequest(s32 req_id) {
    LOG_DEBUG(kLog, "called req_id = {:#x}", req_id);
    return g_requests.Delete(req_id);
}

// ---- request-bound checks ----

s32 sceNpCheckNpAvailabilityA(s32 req_id, s32 user_id) {
    // -1 is the value UserFromOnlineId uses for no user, so it is refused before the request is
    // touched.
    if (user_id == -1) {
        LOG_ERROR(kLog, "invalid user_id {}", user_id);
        return kErrInvalidArgument;
    }
    // Nothing is written for this check: a signed-in user simply completes the request with 0.
    return CompleteRequest(req_id, user_id, true, [&] {
        LOG_DEBUG(kLog, "req_id = {:#x}, user_id = {}", req_id, user_id);
    });
}

s32 sceNpCheckNpAvailability(s32 req_id, const OrbisNpOnlineId* online_id) {
    if (online_id == nullptr) {
        return kErrInvalidArgument;
    }
    const s32 user_id = UserFromOnlineId(online_id);
    if (user_id == -1) {
        return kErrUserNotFound;
    }
    // Resolved to a local user and handed to the A form, which checks user_id again and completes
    // the request.
    return sceNpCheckNpAvailabilityA(req_id, user_id);
}

s32 sceNpCheckNpReachability(s32 req_id, s32 user_id) {
    if (user_id == -1) {
        return kErrInvalidArgument;
    }
    return CompleteRequest(req_id, user_id, true, [&] {
        LOG_DEBUG(kLog, "req_id = {:#x}, user_id = {}", req_id, user_id);
    });
}

s32 sceNpCheckPlus(s32 req_id, const OrbisNpCheckPlusParameter* param,
                   OrbisNpCheckPlusResult* result) {
    // A zero ID is caught here, which is why CompleteRequest is told not to check it again.
    if (req_id == 0 || param == nullptr || result == nullptr) {
        return kErrInvalidArgument;
    }
    if (param->size != sizeof(OrbisNpCheckPlusParameter)) {
        return kErrInvalidSize;
    }
    // features must be 1, 2 or 3; for example 0 or 4 fails here, before the request is used up.
    if (param->user_id == -1 || param->features < 1 || param->features > 3) {
        return kErrInvalidArgument;
    }
    for (u8 b : param->reserved) {
        if (b != 0) {
            return kErrInvalidArgument;
        }
    }
    return CompleteRequest(req_id, param->user_id, false, [&] {
        LOG_DEBUG(kLog, "req_id = {:#x}, features = {:#x}", req_id, param->features);
        // Any signed-in user is reported as authorized; for a signed-out user, result is left
        // untouched.
        result->authorized = true;
    });
}

s32 sceNpGetAccountLanguageA(s32 req_id, s32 user_id, OrbisNpLanguageCode* code) {
    if (user_id == -1 || code == nullptr) {
        return kErrInvalidArgument;
    }
    // Only user 1 reads the profile's language. Any other signed-in user gets the code built from
    // an empty text.
    return CompleteRequest(req_id, user_id, true, [&] {
        LOG_DEBUG(kLog, "req_id = {:#x}, user_id = {}", req_id, user_id);
        *code = LanguageCodeFromText(
            user_id == 1 ? UserSettingsImpl::GetInstance().GetUser().language : std::string());
    });
}

s32 sceNpGetAccountLanguage(s32 req_id, const OrbisNpOnlineId* online_id,
                            OrbisNpLanguageCode* code) {
    if (online_id == nullptr || code == nullptr) {
        return kErrInvalidArgument;
    }
    const s32 user_id = UserFromOnlineId(online_id);
    if (user_id == -1) {
        return kErrUserNotFound;
    }
    return sceNpGetAccountLanguageA(req_id, user_id, code);
}

s32 sceNpGetParentalControlInfoA(s32 req_id, s32 user_id, s8* age,
                                 OrbisNpParentalControlInfo* info) {
    if (user_id == -1 || age == nullptr || info == nullptr) {
        return kErrInvalidArgument;
    }
    return CompleteRequest(req_id, user_id, true, [&] {
        LOG_DEBUG(kLog, "req_id = {:#x}, user_id = {}", req_id, user_id);
        // Only user 1 has a profile age; other users start at 0. Ages outside 1 to 127 become 13:
        // for example 0 or 200 gives 13, while 17 stays 17.
        const u8 profile_age = user_id == 1 ? UserSettingsImpl::GetInstance().GetUser().age : 0;
        *age = (profile_age >= 1 && profile_age <= 127) ? static_cast<s8>(profile_age) : 13;
        info->content_restriction = false;
        info->chat_restriction = false;
        info->ugc_restriction = false;
    });
}

s32 sceNpGetParentalControlInfo(s32 req_id, const OrbisNpOnlineId* online_id, s8* age,
                                OrbisNpParentalControlInfo* info) {
    if (online_id == nullptr || age == nullptr || info == nullptr) {
        return kErrInvalidArgument;
    }
    const s32 user_id = UserFromOnlineId(online_id);
    if (user_id == -1) {
        return kErrUserNotFound;
    }
    return sceNpGetParentalControlInfoA(req_id, user_id, age, info);
}

// The timeout is ignored. The lookup only checks that the request exists, and this call does not
// mark it completed.
s32 sceNpSetGamePresenceOnline(s32 req_id, const OrbisNpOnlineId* online_id, u32 /*timeout*/) {
    if (req_id == 0 || online_id == nullptr) {
        return kErrInvalidArgument;
    }
    return g_requests.With(req_id, [&](NpRequestSlot&) {
        LOG_DEBUG(kLog, "(STUBBED) called req_id = {:#x}", req_id);
        return 0;
    });
}

s32 sceNpSetGamePresenceOnlineA(s32 req_id, s32 user_id, u32 timeout) {
    if (user_id == -1) {
        return kErrInvalidArgument;
    }
    // The online ID is copied into a local that lives through the call below.
    const OrbisNpOnlineId online_id = NpHandler::GetInstance().GetOnlineId(user_id);
    return sceNpSetGamePresenceOnline(req_id, &online_id, timeout);
}

// ---- registration ----

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // sdk starts at 0, so FirmwareVersion reads 0 if the kernel call leaves it untouched.
    u32 sdk = 0;
    Libraries::Kernel::sceKernelGetCompiledSdkVersion(&sdk);
    g_firmware_version.store(static_cast<s32>(sdk));
    g_quillnet_enabled.store(NpHandler::IsOnlineMode());
    // Registered before Initialize, so any state change the handler reports while initializing
    // already reaches the queue that sceNpCheckCallback drains.
    NpHandler::GetInstance().RegisterStateCallback(
        [](s32 user_id, OrbisNpState state) { QueueNpStateEvent(user_id, state); }, nullptr);
    NpHandler::GetInstance().Initialize();

// Each entry of the included list becomes one symbol of module libSceNpManager, under the library
// that the entry names.
#define NP_MANAGER_EXPORT(name, nid, library)                                                      \
    sym->AddSymbol(nid, library, "libSceNpManager", 0, reinterpret_cast<const void*>(&name));
#include "core/libraries/np/np_manager_exports.inc"
#undef NP_MANAGER_EXPORT
    // Three toolkit symbols are bound by hand under their own library name.
    sym->AddSymbol("JELHf4xPufo", "libSceNpManagerForToolkit", "libSceNpManager", 0,
                   reinterpret_cast<const void*>(&sceNpCheckCallbackForLib));
    sym->AddSymbol("0c7HbXRKUt4", "libSceNpManagerForToolkit", "libSceNpManager", 0,
                   reinterpret_cast<const void*>(&sceNpRegisterStateCallbackForToolkit));
    sym->AddSymbol("YIvqqvJyjEc", "libSceNpManagerForToolkit", "libSceNpManager", 0,
                   reinterpret_cast<const void*>(&sceNpUnregisterStateCallbackForToolkit));
    // These functions are also made reachable under the compat library name, pointing at the same
    // code.
    const std::pair<const char*, const void*> compat[] = {
        {"2rsFmlGWleQ", reinterpret_cast<const void*>(&sceNpCheckNpAvailability)},
        {"a8R9-75u4iM", reinterpret_cast<const void*>(&sceNpGetAccountId)},
        {"KZ1Mj9yEGYc", reinterpret_cast<const void*>(&sceNpGetAccountLanguage)},
        {"Ghz9iWDUtC4", reinterpret_cast<const void*>(&sceNpGetAccountCountry)},
        {"8VBTeRf1ZwI", reinterpret_cast<const void*>(&sceNpGetAccountDateOfBirth)},
        {"IPb1hd1wAGc", reinterpret_cast<const void*>(&sceNpGetGamePresenceStatus)},
        {"ilwLM4zOmu4", reinterpret_cast<const void*>(&sceNpGetParentalControlInfo)},
    };
    for (const auto& [nid, fn] : compat) {
        sym->AddSymbol(nid, "libSceNpManagerCompat", "libSceNpManager", 0, fn);
    }
}

void SetStateForTests(bool quillnet_enabled, s32 firmware_version) {
    g_quillnet_enabled.store(quillnet_enabled);
    g_firmware_version.store(firmware_version);
}

void ResetForTests() {
    // Requests are freed first, then events, callbacks and hooks.
    g_requests.Clear();
    ResetEventsForTests();
}

} // namespace Libraries::Np::NpManager
