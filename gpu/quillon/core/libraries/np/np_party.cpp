/*
 * Gives the game two libraries that answer locally and never reach a server. Every NpParty export
 * logs the call and returns a fixed code: 0 for most, kErrNoMembers for the member queries, and
 * GetState also writes kPartyState. NpPartner keeps one initialised flag: Initialize sets it,
 * Terminate clears it, and every query before Initialize fails with kErrNotInitialized. The
 * subscription query answers false. Each namespace's RegisterLib binds these functions to their
 * export ids.
 */
#include "core/libraries/np/np_party.h"

#include <atomic>
#include <mutex>

#include "common/log.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Np::NpParty {

namespace {
// Log class used by every NpParty export below.
constexpr const char* kPartyLog = "Lib.NpParty";
} // namespace

s32 sceNpPartyCheckCallback() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyCreate() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyCreateA() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyGetId() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyGetMemberInfo() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    // The four member queries, with and without the A suffix, return kErrNoMembers instead of 0
    // and write nothing, so a caller sees a party with no members.
    return kErrNoMembers;
}

s32 sceNpPartyGetMemberInfoA() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return kErrNoMembers;
}

s32 sceNpPartyGetMembers() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return kErrNoMembers;
}

s32 sceNpPartyGetMembersA() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return kErrNoMembers;
}

s32 sceNpPartyGetMemberSessionInfo() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyGetMemberVoiceInfo() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyGetStateAsUser() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyGetStateAsUserA() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyGetVoiceChatPriority() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyInitialize() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyJoin() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyLeave() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyRegisterHandler() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyRegisterHandlerA() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyRegisterPrivateHandler() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartySendBinaryMessage() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartySetVoiceChatPriority() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyShowInvitationList() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyShowInvitationListA() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyTerminate() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyUnregisterPrivateHandler() {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    return 0;
}

s32 sceNpPartyGetState(OrbisNpPartyState* state) {
    LOG_ERROR(kPartyLog, "(STUBBED) called");
    // A null pointer is tolerated and the call still returns 0; otherwise the caller always sees
    // kPartyState.
    if (state != nullptr) {
        *state = kPartyState;
    }
    return 0;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
// Expands once for each entry of the exports list. Each entry is added with library and module
// both "libSceNpParty" and version 0.
#define NP_PARTY_EXPORT(name, nid)                                                                 \
    sym->AddSymbol(nid, "libSceNpParty", "libSceNpParty", 0, reinterpret_cast<const void*>(&name));
#include "core/libraries/np/np_party_exports.inc"
#undef NP_PARTY_EXPORT
    // These six exports are added a second time under the library name "libSceNpPartyCompat" but
    // the module "libSceNpParty". Imports naming either library then resolve to the same
    // functions.
    const struct {
        const char* nid;
        const void* fn;
    } compat[] = {
        {"nOZRy-slBoA", reinterpret_cast<const void*>(&sceNpPartyCreate)},
        {"F1P+-wpxQow", reinterpret_cast<const void*>(&sceNpPartyGetMemberInfo)},
        {"T2UOKf00ZN0", reinterpret_cast<const void*>(&sceNpPartyGetMembers)},
        {"o7grRhiGHYI", reinterpret_cast<const void*>(&sceNpPartyGetStateAsUser)},
        {"kA88gbv71ao", reinterpret_cast<const void*>(&sceNpPartyRegisterHandler)},
        {"-MFiL7hEnPE", reinterpret_cast<const void*>(&sceNpPartyShowInvitationList)},
    };
    for (const auto& row : compat) {
        sym->AddSymbol(row.nid, "libSceNpPartyCompat", "libSceNpParty", 0, row.fn);
    }
}

} // namespace Libraries::Np::NpParty

namespace Libraries::Np::NpPartner {

namespace {
constexpr const char* kPartnerLog = "Lib.NpPartner";
// True between Initialize and the next Terminate. It is atomic so the queries can test it without
// taking the mutex.
std::atomic<bool> g_library_init{false};
// Taken by Terminate around clearing the flag and by the subscription query around writing its
// answer.
std::mutex g_library_mutex;
} // namespace

s32 sceNpEAAccessTerminate() {
    LOG_ERROR(kPartnerLog, "(STUBBED) called");
    // Terminate before Initialize, or a second Terminate in a row, returns kErrNotInitialized and
    // changes nothing.
    if (!g_library_init.load()) {
        return kErrNotInitialized;
    }
    std::lock_guard lock(g_library_mutex);
    g_library_init.store(false);
    return 0;
}

s32 sceNpHasEAAccessSubscriptionAbortRequest() {
    LOG_ERROR(kPartnerLog, "(STUBBED) called");
    // Only reports whether the library is initialised; there is no request to abort.
    return g_library_init.load() ? 0 : kErrNotInitialized;
}

s32 sceNpEAAccessInitialize() {
    LOG_ERROR(kPartnerLog, "(STUBBED) called");
    // Initialize sets the flag without counting. Two Initialize calls followed by one Terminate
    // leave the library uninitialised.
    g_library_init.store(true);
    return 0;
}

s32 sceNpHasEAAccessSubscription(s32, bool* has_subscription) {
    LOG_ERROR(kPartnerLog, "(STUBBED) called");
    // The initialised check comes before the null check, so a null pointer before Initialize
    // yields kErrNotInitialized. The first argument is ignored.
    if (!g_library_init.load()) {
        return kErrNotInitialized;
    }
    if (has_subscription == nullptr) {
        return kErrInvalidArgument;
    }
    std::lock_guard lock(g_library_mutex);
    *has_subscription = false;
    return 0;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    const struct {
        const char* nid;
        const void* fn;
    } rows[] = {
        {"pMxXhNozUX8", reinterpret_cast<const void*>(&sceNpEAAccessTerminate)},
        {"pQfYTZHznMc", reinterpret_cast<const void*>(&sceNpHasEAAccessSubscriptionAbortRequest)},
        {"7CxI50-xlCk", reinterpret_cast<const void*>(&sceNpEAAccessInitialize)},
        {"+OnbUs1CV0M", reinterpret_cast<const void*>(&sceNpHasEAAccessSubscription)},
    };
    // Each row is added with library and module both "libSceNpPartner001" and version 0.
    for (const auto& row : rows) {
        sym->AddSymbol(row.nid, "libSceNpPartner001", "libSceNpPartner001", 0, row.fn);
    }
}

} // namespace Libraries::Np::NpPartner
