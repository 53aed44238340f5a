// Services the host never implements: streaming, video recording,
// screenshots, content export, in-game messages, a social network, the
// bandwidth test, the word filter, a few date and user functions and four
// sharing dialogs, which finish as cancelled.

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/common/resolver_table.h"
#include "runtime/services/content.h"
#include "runtime/services/entries.h"
#include "runtime/services/services.h"

namespace Kv8Services {

namespace {

// Shared counter behind OfflineNewId. It starts at 1 and each call hands out the incremented
// value, so the first id is 2. runtime_offline_report prints the counter minus one, which is the
// number of ids issued.
std::atomic<u32> g_offline_next_id{1};
// One status word per sharing dialog, indexed by the OfflineDialog value. It is moved between
// kStatusNone, kStatusInitialized and kStatusFinished by the OfflineDialog* functions below.
std::atomic<u32> g_offline_status[static_cast<int>(OfflineDialog::Count)];
// Number of successful dialog opens across all four dialogs, printed by runtime_offline_report.
std::atomic<u32> g_offline_opened{0};

// Indexed by the OfflineDialog value when Open logs, so the order must follow the enum's order:
// custom data, invitation, web browser, social network.
const char* const kOfflineDialogNames[] = {"GameCustomDataDialog", "InvitationDialog",
                                           "WebBrowserDialog", "NpSnsFacebookDialog"};

// Every dialog function goes through this accessor. A value outside the enum's range would index
// past the array.
std::atomic<u32>& Status(OfflineDialog d) {
    return g_offline_status[static_cast<int>(d)];
}

s32 ReturnContentExportUnavailable() {
    return kContentExportUnavailable;
}

s32 ReturnRtcParameter() {
    return kRtcParameter;
}

// Zeroes the 72-byte status record the game passes. A null pointer is tolerated and the call still
// succeeds.
s32 LiveStreamingGetCurrentStatus(void* status) {
    if (status != nullptr) {
        std::memset(status, 0, 72);
    }
    return 0;
}

s32 LiveStreamingGetSocialFeedbackMessagesCount(u32, u32* count) {
    if (count != nullptr) {
        *count = 0;
    }
    return 0;
}

// The poll itself succeeds. The request it polls reports kNpSignedOut through result, matching the
// signed-out answer the other word filter calls return.
s32 WordFilterPollAsync(s32, s32* result) {
    if (result != nullptr) {
        *result = kNpSignedOut;
    }
    return 0;
}

s32 UserServiceGetUserColor(s32, u32* color) {
    if (color != nullptr) {
        *color = 0;
    }
    return 0;
}

// The query whose NID is "ioKMruft1ek", under whatever library it is imported.
s32 DiscMapQuery() {
    // Reached through the NID check in runtime_offline_resolve rather than through the symbol
    // table, so it answers under every library that imports that NID.
    return kDiscMapNoData;
}

// Generates six wrappers for one dialog, each forwarding to the shared OfflineDialog* function
// with its kind. Open ignores the game's parameter block. Close is [[maybe_unused]] because the
// table lists Close only for the web browser and social network dialogs, so the other two are
// never referenced.
#define OFFLINE_DIALOG(Prefix, Kind)                                                               \
    s32 Prefix##Initialize() {                                                                     \
        return OfflineDialogInitialize(OfflineDialog::Kind);                                       \
    }                                                                                              \
    s32 Prefix##Terminate() {                                                                      \
        return OfflineDialogTerminate(OfflineDialog::Kind);                                        \
    }                                                                                              \
    s32 Prefix##Open(const void*) {                                                                \
        return OfflineDialogOpen(OfflineDialog::Kind);                                             \
    }                                                                                              \
    [[maybe_unused]] s32 Prefix##Close() {                                                         \
        return OfflineDialogClose(OfflineDialog::Kind);                                            \
    }                                                                                              \
    s32 Prefix##UpdateStatus() {                                                                   \
        return OfflineDialogStatus(OfflineDialog::Kind);                                           \
    }                                                                                              \
    s32 Prefix##GetResult(void* r) {                                                               \
        return OfflineDialogGetResult(OfflineDialog::Kind, r);                                     \
    }

OFFLINE_DIALOG(CustomData, CustomData)
OFFLINE_DIALOG(Invitation, Invitation)
OFFLINE_DIALOG(WebBrowser, WebBrowser)
OFFLINE_DIALOG(Facebook, Facebook)
#undef OFFLINE_DIALOG

#define E(name, fn)                                                                                \
    { name, reinterpret_cast<void*>(&fn) }

const RuntimeEntry kOfflineTable[] = {
    E("sceGameCustomDataDialogInitialize", CustomDataInitialize),
    E("sceInvitationDialogInitialize", InvitationInitialize),
    E("sceWebBrowserDialogInitialize", WebBrowserInitialize),
    E("sceNpSnsFacebookDialogInitialize", FacebookInitialize),
    E("sceGameCustomDataDialogTerminate", CustomDataTerminate),
    E("sceInvitationDialogTerminate", InvitationTerminate),
    E("sceWebBrowserDialogTerminate", WebBrowserTerminate),
    E("sceNpSnsFacebookDialogTerminate", FacebookTerminate),
    E("sceGameCustomDataDialogOpen", CustomDataOpen),
    E("sceInvitationDialogOpen", InvitationOpen),
    E("sceWebBrowserDialogOpen", WebBrowserOpen),
    E("sceNpSnsFacebookDialogOpen", FacebookOpen),
    E("sceWebBrowserDialogClose", WebBrowserClose),
    E("sceNpSnsFacebookDialogClose", FacebookClose),
    E("sceGameCustomDataDialogUpdateStatus", CustomDataUpdateStatus),
    E("sceInvitationDialogUpdateStatus", InvitationUpdateStatus),
    E("sceWebBrowserDialogUpdateStatus", WebBrowserUpdateStatus),
    E("sceNpSnsFacebookDialogUpdateStatus", FacebookUpdateStatus),
    E("sceGameCustomDataDialogGetResult", CustomDataGetResult),
    E("sceInvitationDialogGetResult", InvitationGetResult),
    E("sceWebBrowserDialogGetResult", WebBrowserGetResult),
    E("sceNpSnsFacebookDialogGetResult", FacebookGetResult),
    E("sceGameLiveStreamingGetCurrentStatus", LiveStreamingGetCurrentStatus),
    E("sceGameLiveStreamingGetSocialFeedbackMessagesCount",
      LiveStreamingGetSocialFeedbackMessagesCount),
    E("sceContentExportStart", ReturnContentExportUnavailable),
    E("sceContentExportFromFile", ReturnContentExportUnavailable),
    E("sceNpInGameMessageInitialize", OfflineNewId),
    E("sceNpInGameMessageCreateHandle", OfflineNewId),
    E("sceNpSnsFacebookCreateRequest", OfflineNewId),
    E("sceNpLookupCreateRequest", OfflineNewId),
    E("sceNpWordFilterCreateTitleCtx", OfflineNewId),
    E("sceNpWordFilterCreateRequest", OfflineNewId),
    E("sceNpWordFilterCreateAsyncRequest", OfflineNewId),
    E("sceNpInGameMessagePrepare", ReturnSignedOut),
    E("sceNpInGameMessageSendData", ReturnSignedOut),
    E("sceNpSnsFacebookGetAccessToken", ReturnSignedOut),
    E("sceNpBandwidthTestInitStart", ReturnSignedOut),
    E("sceNpBandwidthTestGetStatus", ReturnSignedOut),
    E("sceNpWordFilterCensorComment", ReturnSignedOut),
    E("sceNpWordFilterSanitizeComment", ReturnSignedOut),
    E("sceNpWordFilterPollAsync", WordFilterPollAsync),
    E("sceRtcTickAddMinutes", RtcTickAddMinutes),
    E("sceRtcParseDateTime", ReturnRtcParameter),
    E("sceUserServiceGetUserColor", UserServiceGetUserColor),
    E("sceGameLiveStreamingInitialize", ReturnZero),
    E("sceGameLiveStreamingTerminate", ReturnZero),
    E("sceGameLiveStreamingEnableLiveStreaming", ReturnZero),
    E("sceGameLiveStreamingPermitLiveStreaming", ReturnZero),
    E("sceGameLiveStreamingPermitServerSideRecording", ReturnZero),
    E("sceGameLiveStreamingSetMaxBitrate", ReturnZero),
    E("sceGameLiveStreamingEnableSocialFeedback", ReturnZero),
    E("sceGameLiveStreamingClearPresetSocialFeedbackCommands", ReturnZero),
    E("sceGameLiveStreamingClearSocialFeedbackMessages", ReturnZero),
    E("sceGameLiveStreamingSetPresetSocialFeedbackCommands", ReturnZero),
    E("sceGameLiveStreamingSetPresetSocialFeedbackCommandsDescription", ReturnZero),
    E("sceGameLiveStreamingGetSocialFeedbackMessages", ReturnZero),
    E("sceVideoRecordingOpen", ReturnZero),
    E("sceVideoRecordingClose", ReturnZero),
    E("sceVideoRecordingSetInfo", ReturnZero),
    E("sceVideoRecordingStart", ReturnZero),
    E("sceVideoRecordingStop", ReturnZero),
    E("sceVideoRecordingGetStatus", ReturnZero),
    E("sceScreenShotEnable", ReturnZero),
    E("sceScreenShotDisable", ReturnZero),
    E("sceScreenShotSetParam", ReturnZero),
    E("sceScreenShotSetOverlayImage", ReturnZero),
    E("sceContentExportInit", ReturnZero),
    E("sceContentExportTerm", ReturnZero),
    E("sceContentExportCancel", ReturnZero),
    E("sceContentExportFinish", ReturnZero),
    E("sceNpInGameMessageTerminate", ReturnZero),
    E("sceNpInGameMessageDeleteHandle", ReturnZero),
    E("sceNpSnsFacebookDeleteRequest", ReturnZero),
    E("sceNpBandwidthTestShutdown", ReturnZero),
    E("sceNpWordFilterDeleteTitleCtx", ReturnZero),
    E("sceNpWordFilterDeleteRequest", ReturnZero),
    E("sceNpWordFilterAbortRequest", ReturnZero),
    E("scePlayGoClose", ReturnZero),
    E("scePlayGoTerminate", ReturnZero),
    E("scePlayGoSetToDoList", ReturnZero),
    E("sceSystemServiceDisableMusicPlayer", ReturnZero),
    E("sceSystemServiceReenableMusicPlayer", ReturnZero),
    E("sceVoiceSetMuteFlag", ReturnZero),
    E("sceAppContentAddcontUnmount", Kv8Content::AddcontUnmount),
    E("sceAudioOutSetMixLevelPadSpk", ReturnZero),
};

#undef E

} // namespace

s32 OfflineDialogInitialize(OfflineDialog d) {
    u32 expected = kStatusNone;
    // Succeeds only from kStatusNone. A second Initialize fails until Terminate, as does one after
    // Open has left the dialog finished.
    if (!Status(d).compare_exchange_strong(expected, kStatusInitialized)) {
        return kDialogAlreadyInitialized;
    }
    return 0;
}

s32 OfflineDialogTerminate(OfflineDialog d) {
    // The exchange resets the status and reports the old one in a single step. Terminating from
    // any initialized or finished state succeeds, and a second Terminate finds kStatusNone and
    // fails.
    if (Status(d).exchange(kStatusNone) == kStatusNone) {
        return kDialogNotInitialized;
    }
    return 0;
}

// Opening is allowed from the initialized or finished state, so a game may reopen a finished
// dialog. Each successful call is counted and logged.
s32 OfflineDialogOpen(OfflineDialog d) {
    if (Status(d).load() == kStatusNone) {
        return kDialogNotInitialized;
    }
    g_offline_opened.fetch_add(1, std::memory_order_relaxed);
    std::printf("Runtime: %s opened; finished as cancelled (not available in this port)\n",
                kOfflineDialogNames[static_cast<int>(d)]);
    // The dialog finishes at once, so the game's first UpdateStatus poll after Open already sees
    // kStatusFinished and can fetch the cancelled result.
    Status(d).store(kStatusFinished);
    return 0;
}

// Same rule as Open, without counting or logging. It only marks the dialog finished, so GetResult
// works after Close too.
s32 OfflineDialogClose(OfflineDialog d) {
    if (Status(d).load() == kStatusNone) {
        return kDialogNotInitialized;
    }
    Status(d).store(kStatusFinished);
    return 0;
}

s32 OfflineDialogStatus(OfflineDialog d) {
    // Returns the raw status word without checking initialization, so an uninitialized dialog
    // reads as kStatusNone.
    return static_cast<s32>(Status(d).load());
}

s32 OfflineDialogGetResult(OfflineDialog d, void* result) {
    // The finished check comes before the null check, so a null result on an unfinished dialog
    // still reports kDialogNotFinished.
    if (Status(d).load() != kStatusFinished) {
        return kDialogNotFinished;
    }
    if (result == nullptr) {
        return kDialogParameter;
    }
    const s32 cancelled = 1;
    // Only the first four bytes of the game's result record are written, holding 1 for cancelled.
    // The rest of the record is left as the game filled it.
    std::memcpy(result, &cancelled, sizeof(cancelled));
    return 0;
}

s32 OfflineNewId() {
    // fetch_add returns the old value, hence the +1. From a fresh counter, three calls return 2, 3
    // and 4, and the report then prints 3.
    return static_cast<s32>(g_offline_next_id.fetch_add(1) + 1);
}

// Both pointers must be non-null. *in is read before *out is written, so out may alias in.
s32 RtcTickAddMinutes(u64* out, const u64* in, std::int64_t minutes) {
    if (out == nullptr || in == nullptr) {
        return kRtcParameter;
    }
    // Ticks are microseconds; the sum wraps like the console's unsigned ticks.
    *out = *in + static_cast<u64>(minutes) * 60000000ull;
    return 0;
}

// The symbol is matched against kOfflineTable rows by runtime_find_entry. A name with no row
// yields whatever that function returns on a miss.
void* LookupOffline(const char* symbol) {
    return runtime_find_entry(kOfflineTable, symbol);
}

// Count of rows in kOfflineTable.
std::size_t OfflineTableSize() {
    return sizeof(kOfflineTable) / sizeof(kOfflineTable[0]);
}

// Restores the start state: the id counter at 1 (next id 2), every dialog at kStatusNone and the
// open count at 0.
void ResetOfflineForTests() {
    g_offline_next_id.store(1);
    for (auto& s : g_offline_status) {
        s.store(kStatusNone);
    }
    g_offline_opened.store(0);
}

} // namespace Kv8Services

// Resolution order: null yields null, the NID check for DiscMapQuery comes first, then the
// canonical name is mapped to a symbol by SymbolOf and looked up in the offline table.
extern "C" void* runtime_offline_resolve(const char* canonical_name) {
    using namespace Kv8Services;
    if (canonical_name == nullptr) {
        return nullptr;
    }
    if (runtime_nid_equal(canonical_name, "ioKMruft1ek")) {
        return reinterpret_cast<void*>(&DiscMapQuery);
    }
    return LookupOffline(SymbolOf(canonical_name));
}

extern "C" void runtime_offline_report(void) {
    using namespace Kv8Services;
    // Subtracting one from the counter gives the number of ids OfflineNewId has handed out, since
    // it started at 1.
    std::printf("Runtime: Offline services ids=%u, dialogs opened=%u\n",
                g_offline_next_id.load() - 1, g_offline_opened.load());
}
