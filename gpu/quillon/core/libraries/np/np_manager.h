/*
 * Declares what the game and the host share with the NP manager: error codes, the request limits
 * handed to the request table, guest structures and guest callback signatures. The static_asserts
 * make any layout change a compile error. RegisterLib runs first. It stores the SDK version and
 * online flag, connects the handler's state changes to the event queue, starts the handler and
 * binds the exports. QueueNpStateEvent and the user-service notifier then fill that queue, and
 * sceNpCheckCallback empties it into the registered callbacks. Several exports come in pairs, one
 * keyed by online ID and an A form keyed by local user ID, where one form converts its key and
 * calls the other.
 */
#pragma once

// The console's NP manager library as the game sees it: sign-in state, the user's online
// identity and account facts, request-bound checks, state callbacks delivered from
// sceNpCheckCallback on the game's thread, and named hooks of the host's other online
// libraries. Answers come from the NP handler and the local user profile.

#include <functional>
#include <string>

#include "common/types.h"
#include "core/libraries/np/np_handler.h"
#include "core/libraries/np/np_types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Np::NpManager {

// Each code is written as unsigned hex and cast, so it is a negative s32 and never equals 0 or a
// positive request ID or callback handle.
inline constexpr s32 kErrInvalidArgument = static_cast<s32>(0x80550003u);
inline constexpr s32 kErrSignedOut = static_cast<s32>(0x80550006u);
inline constexpr s32 kErrUserNotFound = static_cast<s32>(0x80550007u);
inline constexpr s32 kErrCallbackAlreadyRegistered = static_cast<s32>(0x80550008u);
inline constexpr s32 kErrCallbackNotRegistered = static_cast<s32>(0x80550009u);
inline constexpr s32 kErrInvalidSize = static_cast<s32>(0x80550011u);
inline constexpr s32 kErrAborted = static_cast<s32>(0x80550012u);
inline constexpr s32 kErrRequestMax = static_cast<s32>(0x80550013u);
inline constexpr s32 kErrRequestNotFound = static_cast<s32>(0x80550014u);
inline constexpr s32 kErrNoResult = static_cast<s32>(0x80550015u);
inline constexpr s32 kErrCallbackMax = static_cast<s32>(0x8055001du);

// The cap on live requests, passed to the request table.
inline constexpr s32 kMaxRequests = 32;
// Passed to the request table as its ID base.
inline constexpr s32 kRequestIdBase = 0x20000001;

// sceNpCreateAsyncRequest accepts this only when size equals 24; it does not read the affinity and
// priority fields.
struct OrbisNpCreateAsyncRequestParameter {
    u64 size;
    u64 cpu_affinity_mask;
    s32 thread_priority;
    u8 padding[4];
};
static_assert(sizeof(OrbisNpCreateAsyncRequestParameter) == 24);

// sceNpCheckPlus needs size 56, a user_id other than -1, features of 1 to 3 and all 32 reserved
// bytes zero.
struct OrbisNpCheckPlusParameter {
    u64 size;
    s32 user_id;
    u8 padding[4];
    u64 features;
    u8 reserved[32];
};
static_assert(sizeof(OrbisNpCheckPlusParameter) == 56);

// Only authorized is written, set to true for a signed-in user.
struct OrbisNpCheckPlusResult {
    bool authorized;
    u8 reserved[32];
};

struct OrbisNpLanguageCode {
    char code[16];
};
static_assert(sizeof(OrbisNpLanguageCode) == 16);

// Two letters, then term; padding brings the struct to four bytes.
struct OrbisNpCountryCode {
    char data[2];
    char term;
    char padding[1];
};
static_assert(sizeof(OrbisNpCountryCode) == 4);

struct OrbisNpDate {
    u16 year;
    u8 month;
    u8 day;
};
static_assert(sizeof(OrbisNpDate) == 4);

// sceNpGetParentalControlInfoA writes all three flags as false.
struct OrbisNpParentalControlInfo {
    bool content_restriction;
    bool chat_restriction;
    bool ugc_restriction;
};
static_assert(sizeof(OrbisNpParentalControlInfo) == 3);

// The size assertion holds only with 8-byte pointers: 8 + 1 + 3 + 4 + 8 = 24.
struct OrbisNpContentRestriction {
    u64 size;
    s8 default_age_restriction;
    u8 padding[3];
    s32 age_restriction_count;
    const void* age_restriction;
};
static_assert(sizeof(OrbisNpContentRestriction) == 24);

// Thirteen characters plus three padding bytes, 16 in all.
struct OrbisNpTitleId {
    char id[13];
    u8 padding[3];
};
struct OrbisNpTitleSecret {
    u8 data[128];
};

using OrbisNpGamePresenseStatus = u32;

using OrbisNpStateCallback = void (*)(s32 user_id, OrbisNpState state, OrbisNpId* np_id,
                                      void* userdata);
using OrbisNpStateCallbackA = void (*)(s32 user_id, OrbisNpState state, void* userdata);
using OrbisNpReachabilityStateCallback = void (*)(s32 user_id, OrbisNpReachabilityState state,
                                                  void* userdata);
using OrbisNpGamePresenceCallback = void (*)(const OrbisNpOnlineId* online_id, void* userdata);
using OrbisNpPlusEventCallback = void (*)(s32 user_id, s32 event, void* userdata);

// ---- host side ----

/// The SDK version and online flag of registration (steps 1 and 2).
s32 FirmwareVersion();
bool IsQuillnetEnabled();
// Takes only the event queue's lock, so handler threads can call it while the game thread
// dispatches; a SignedIn event also carries the user's NP ID.
void QueueNpStateEvent(s32 user_id, OrbisNpState state);
// Acts only on event types 0 and 1; while online mode is off, both types queue a SignedOut event.
void NotifyNpStateFromUserServiceEvent(s32 event_type, s32 user_id);
// Hooks are keyed by name and run in name order by sceNpCheckCallback; a name that is already
// present keeps its first hook.
void RegisterNpCallback(std::string name, std::function<void()> hook);
void DeregisterNpCallback(std::string name);
// Fills the SDK version and online flag, connects the handler's state changes to the event queue,
// starts the handler and binds the exports.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

/// The account facts as the exports write them, from the profile's texts: two letters
/// kept as they are, else "us" / "en"; a date "YYYY-MM-DD" within 1900-2100, 1-12, 1-31,
/// else 2000-01-01.
OrbisNpCountryCode CountryCodeFromText(const std::string& text);
OrbisNpLanguageCode LanguageCodeFromText(const std::string& text);
OrbisNpDate DateOfBirthFromText(const std::string& text);

// ---- exports ----

s32 sceNpCreateRequest();
s32 sceNpCreateAsyncRequest(const OrbisNpCreateAsyncRequestParameter* param);
s32 sceNpAbortRequest(s32 req_id);
s32 sceNpSetTimeout(s32 req_id, s32 count, u32 timeout1, u32 timeout2, u32 timeout3, u32 timeout4);
s32 sceNpWaitAsync(s32 req_id, s32* result);
s32 sceNpPollAsync(s32 req_id, s32* result);
s32 sceNpDeleteRequest(s32 req_id);
s32 sceNpCheckNpAvailabilityA(s32 req_id, s32 user_id);
s32 sceNpCheckNpAvailability(s32 req_id, const OrbisNpOnlineId* online_id);
s32 sceNpCheckNpReachability(s32 req_id, s32 user_id);
s32 sceNpCheckPlus(s32 req_id, const OrbisNpCheckPlusParameter* param,
                   OrbisNpCheckPlusResult* result);
s32 sceNpGetAccountLanguageA(s32 req_id, s32 user_id, OrbisNpLanguageCode* code);
s32 sceNpGetAccountLanguage(s32 req_id, const OrbisNpOnlineId* online_id,
                            OrbisNpLanguageCode* code);
s32 sceNpGetParentalControlInfoA(s32 req_id, s32 user_id, s8* age,
                                 OrbisNpParentalControlInfo* info);
s32 sceNpGetParentalControlInfo(s32 req_id, const OrbisNpOnlineId* online_id, s8* age,
                                OrbisNpParentalControlInfo* info);
s32 sceNpSetGamePresenceOnline(s32 req_id, const OrbisNpOnlineId* online_id, u32 timeout);
s32 sceNpSetGamePresenceOnlineA(s32 req_id, s32 user_id, u32 timeout);

// Delivers the queued state events, then runs the host's hooks; sceNpCheckCallbackForLib delivers
// only the events.
s32 sceNpCheckCallback();
s32 sceNpCheckCallbackForLib();
// Only one legacy callback is held at a time. It alone receives the NP ID pointer, which is null
// unless the state is SignedIn.
s32 sceNpRegisterStateCallback(OrbisNpStateCallback callback, void* userdata);
s32 sceNpUnregisterStateCallback();
// Returns a handle from 1 to 8 (the slot number), or kErrCallbackMax when all eight slots are
// taken; the same function cannot be registered twice.
s32 sceNpRegisterStateCallbackA(OrbisNpStateCallbackA callback, void* userdata);
s32 sceNpUnregisterStateCallbackA(s32 callback_id);
s32 sceNpRegisterStateCallbackForToolkit(OrbisNpStateCallbackA callback, void* userdata);
s32 sceNpUnregisterStateCallbackForToolkit();
s32 sceNpRegisterNpReachabilityStateCallback(OrbisNpReachabilityStateCallback callback,
                                             void* userdata);
s32 sceNpUnregisterNpReachabilityStateCallback();
s32 sceNpRegisterGamePresenceCallback(OrbisNpGamePresenceCallback callback, void* userdata);
// Returns a handle from a counter that starts at 1, not the slot number, so a reused slot gets a
// new handle.
s32 sceNpRegisterGamePresenceCallbackA(OrbisNpGamePresenceCallback callback, void* userdata);
s32 sceNpUnregisterGamePresenceCallbackA(s32 handle);
s32 sceNpRegisterPlusEventCallback(OrbisNpPlusEventCallback callback, void* userdata);
s32 sceNpUnregisterPlusEventCallback();

s32 sceNpGetState(s32 user_id, OrbisNpState* state);
s32 sceNpGetNpReachabilityState(s32 user_id, OrbisNpReachabilityState* state);
s32 sceNpGetNpId(s32 user_id, OrbisNpId* np_id);
s32 sceNpGetOnlineId(s32 user_id, OrbisNpOnlineId* online_id);
s32 sceNpGetAccountIdA(s32 user_id, u64* account_id);
s32 sceNpGetAccountId(const OrbisNpOnlineId* online_id, u64* account_id);
s32 sceNpGetAccountCountryA(s32 user_id, OrbisNpCountryCode* country);
s32 sceNpGetAccountCountry(const OrbisNpOnlineId* online_id, OrbisNpCountryCode* country);
s32 sceNpGetAccountDateOfBirthA(s32 user_id, OrbisNpDate* date);
s32 sceNpGetAccountDateOfBirth(const OrbisNpOnlineId* online_id, OrbisNpDate* date);
s32 sceNpGetGamePresenceStatusA(s32 user_id, OrbisNpGamePresenseStatus* status);
s32 sceNpGetGamePresenceStatus(const OrbisNpOnlineId* online_id, OrbisNpGamePresenseStatus* status);
s32 sceNpGetUserIdByAccountId(u64 account_id, s32* user_id);
s32 sceNpGetUserIdByOnlineId(const OrbisNpOnlineId* online_id, s32* user_id);
s32 sceNpHasSignedUp(s32 user_id, bool* has_signed_up);
s32 sceNpIsPlusMember(s32 user_id, bool* is_member);
s32 sceNpSetContentRestriction(const OrbisNpContentRestriction* restriction);
s32 sceNpSetNpTitleId(const OrbisNpTitleId* title_id, const OrbisNpTitleSecret* title_secret);

// ---- for tests ----

/// Sets the two registration values without registering (tests only).
void SetStateForTests(bool quillnet_enabled, s32 firmware_version);
/// Frees every request slot, empties the event queue and clears every callback and hook.
void ResetForTests();

} // namespace Libraries::Np::NpManager
