// The NP manager's account and identity queries: answers at once, without a request.

#include <cctype>
#include <cstring>

#include "common/log.h"
#include "core/libraries/np/np_manager.h"
#include "core/libraries/np/np_manager_internal.h"
#include "core/libraries/np/user_settings.h"

namespace Libraries::Np::NpManager {

using namespace Internal;

namespace {

// Firmware thresholds compared against g_firmware_version. From kSdk4 on,
// sceNpGetNpReachabilityState rejects user -1. From kSdk9 on, sceNpGetState, sceNpHasSignedUp and
// the identity getters reject it too.
constexpr s32 kSdk4 = 0x4000000;
constexpr s32 kSdk9 = 0x9000000;

NpHandler& Handler() {
    return NpHandler::GetInstance();
}

// Only user 1 has a profile to read. Any other id passes an empty string, which
// CountryCodeFromText turns into the "us" default.
void FillCountryCodeFromProfile(s32 user_id, OrbisNpCountryCode* code) {
    *code = CountryCodeFromText(user_id == 1 ? UserSettingsImpl::GetInstance().GetUser().country
                                             : std::string());
}

// Same rule for the birth date: users other than 1 get DateOfBirthFromText's 2000-01-01 default.
void FillDateOfBirthFromProfile(s32 user_id, OrbisNpDate* date) {
    *date = DateOfBirthFromText(user_id == 1 ? UserSettingsImpl::GetInstance().GetUser().birth_date
                                             : std::string());
}

// True only for exactly two bytes for which isalpha holds; case is not checked, so "DE" and "de"
// both pass. The unsigned char casts keep bytes above 0x7F from reaching isalpha as negative
// values.
bool TwoLetters(const std::string& text) {
    return text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
           std::isalpha(static_cast<unsigned char>(text[1])) != 0;
}

/// User -1 answer of the identity getters.
s32 InvalidUserCode() {
    // Before kSdk9 an id of -1 is treated as an unknown user; from kSdk9 on it counts as a bad
    // argument.
    return g_firmware_version.load() < kSdk9 ? kErrUserNotFound : kErrInvalidArgument;
}

// Check order for the user-id account getters: -1 or a null output gives kErrInvalidArgument, any
// id but 1 gives kErrUserNotFound, and a signed-out user gives kErrSignedOut. Only then does fill
// write the output, so it is left untouched on every error.
template <typename Out, typename Fill>
s32 AccountFactA(s32 user_id, Out* out, Fill&& fill) {
    if (user_id == -1 || out == nullptr) {
        return kErrInvalidArgument;
    }
    if (user_id != 1) {
        return kErrUserNotFound;
    }
    if (!IsSignedIn(user_id)) {
        return kErrSignedOut;
    }
    fill(user_id, out);
    return 0;
}

// The user comes from the handler's online-id lookup, so an unknown id is kErrUserNotFound rather
// than a bad argument. Unlike AccountFactA, a resolved user other than 1 is not rejected here; the
// fill callbacks then write their defaults.
template <typename Out, typename Fill>
s32 AccountFact(const OrbisNpOnlineId* online_id, Out* out, Fill&& fill) {
    if (online_id == nullptr || out == nullptr) {
        return kErrInvalidArgument;
    }
    const s32 user_id = Handler().GetUserIdByOnlineId(*online_id);
    if (user_id == -1) {
        return kErrUserNotFound;
    }
    if (!IsSignedIn(user_id)) {
        return kErrSignedOut;
    }
    fill(user_id, out);
    return 0;
}

/// The profile check after a user was found (sceNpGetUserIdBy*).
s32 ProfileUser(s32 user_id, s32* out) {
    // Only user 1 with a profile marked logged_in maps to a local user; *out is written only on
    // success.
    if (user_id != 1 || !UserSettingsImpl::GetInstance().GetUser().logged_in) {
        return kErrUserNotFound;
    }
    *out = 1;
    return 0;
}

} // namespace

// Copies two bytes into a zeroed code: "jp" stays "jp", while "", "usa" or "1a" fall back to "us".
// The rest of the struct keeps the zeros from the {} initialiser.
OrbisNpCountryCode CountryCodeFromText(const std::string& text) {
    OrbisNpCountryCode code{};
    std::memcpy(code.data, TwoLetters(text) ? text.data() : "us", 2);
    return code;
}

// Same two-letter rule as CountryCodeFromText, with "en" as the fallback.
OrbisNpLanguageCode LanguageCodeFromText(const std::string& text) {
    OrbisNpLanguageCode code{};
    std::memcpy(code.code, TwoLetters(text) ? text.data() : "en", 2);
    return code;
}

// Parses "YYYY-MM-DD" and returns 2000-01-01 for anything else. For example, "1985-07-23" yields
// 1985/7/23, while "1985-7-23" (wrong length) or "1850-01-01" (year out of range) yield the
// default.
OrbisNpDate DateOfBirthFromText(const std::string& text) {
    u32 year = 2000, month = 1, day = 1;
    // Checks that count characters starting at from are ASCII digits. The size check runs first in
    // the condition below, so the indexes stay inside the string.
    auto digits = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return false;
            }
        }
        return true;
    };
    if (text.size() == 10 && text[4] == '-' && text[7] == '-' && digits(0, 4) && digits(5, 2) &&
        digits(8, 2)) {
        // The digit checks mean stoul only ever sees digit strings here, so it parses them without
        // throwing.
        const auto y = static_cast<u32>(std::stoul(text.substr(0, 4)));
        const auto m = static_cast<u32>(std::stoul(text.substr(5, 2)));
        const auto d = static_cast<u32>(std::stoul(text.substr(8, 2)));
        // A single out-of-range field keeps all three defaults; for example, "2024-13-01" gives
        // 2000-01-01.
        if (y >= 1900 && y <= 2100 && m >= 1 && m <= 12 && d >= 1 && d <= 31) {
            year = y;
            month = m;
            day = d;
        }
    }
    return OrbisNpDate{static_cast<u16>(year), static_cast<u8>(month), static_cast<u8>(day)};
}

// The null output is checked before the user id. With the online flag off, every accepted user
// reads SignedOut and the call still succeeds.
s32 sceNpGetState(s32 user_id, OrbisNpState* state) {
    if (state == nullptr) {
        return kErrInvalidArgument;
    }
    // User -1 is rejected only from kSdk9 on; before that it falls through to the handler's
    // sign-in check.
    if (user_id == -1 && g_firmware_version.load() >= kSdk9) {
        return kErrInvalidArgument;
    }
    if (!g_quillnet_enabled.load()) {
        *state = OrbisNpState::SignedOut;
        LOG_DEBUG(kLog, "quillNet disabled,SignedOut");
        return 0;
    }
    // The online flag is already known to be set here, so only the handler's answer decides.
    const bool signed_in = Handler().IsPsnSignedIn(user_id);
    *state = signed_in ? OrbisNpState::SignedIn : OrbisNpState::SignedOut;
    LOG_DEBUG(kLog, "user_id={} state={}", user_id, signed_in ? "SignedIn" : "SignedOut");
    return 0;
}

// The state is Reachable exactly when IsSignedIn holds; here the -1 rejection starts at the lower
// kSdk4 threshold.
s32 sceNpGetNpReachabilityState(s32 user_id, OrbisNpReachabilityState* state) {
    if (state == nullptr) {
        return kErrInvalidArgument;
    }
    if (user_id == -1 && g_firmware_version.load() >= kSdk4) {
        return kErrInvalidArgument;
    }
    *state = IsSignedIn(user_id) ? OrbisNpReachabilityState::Reachable
                                 : OrbisNpReachabilityState::Unavailable;
    return 0;
}

// The -1 check runs before the null check, so user -1 with a null np_id returns InvalidUserCode's
// firmware-dependent code rather than kErrInvalidArgument.
s32 sceNpGetNpId(s32 user_id, OrbisNpId* np_id) {
    LOG_DEBUG(kLog, "user_id {}", user_id);
    if (user_id == -1) {
        return InvalidUserCode();
    }
    if (np_id == nullptr) {
        return kErrInvalidArgument;
    }
    if (!IsSignedIn(user_id)) {
        // The log repeats both parts of IsSignedIn so it shows whether the online flag or the
        // handler caused the refusal.
        LOG_WARNING(kLog, "sceNpGetNpId: SIGNED_OUT (user_id={} quillnet_enabled={} signed_in={})",
                    user_id, g_quillnet_enabled.load(), Handler().IsPsnSignedIn(user_id));
        return kErrSignedOut;
    }
    *np_id = Handler().GetNpId(user_id);
    const std::string_view text = OnlineIdText(np_id->handle);
    LOG_INFO(kLog, "sceNpGetNpId: user_id={} handle.data='{}' (strnlen={})", user_id, text,
             text.size());
    return 0;
}

s32 sceNpGetOnlineId(s32 user_id, OrbisNpOnlineId* online_id) {
    LOG_DEBUG(kLog, "user_id {}", user_id);
    if (user_id == -1) {
        return InvalidUserCode();
    }
    if (online_id == nullptr) {
        LOG_ERROR(kLog, "invalid argument: online_id is null");
        return kErrInvalidArgument;
    }
    if (!IsSignedIn(user_id)) {
        LOG_INFO(kLog, "sceNpGetOnlineId: SIGNED_OUT (user_id={} quillnet_enabled={} signed_in={})",
                 user_id, g_quillnet_enabled.load(), Handler().IsPsnSignedIn(user_id));
        return kErrSignedOut;
    }
    *online_id = Handler().GetOnlineId(user_id);
    return 0;
}

// Unlike the profile getters, any user id other than -1 goes on to the sign-in check. A signed-out
// user gets account id 0 along with kErrSignedOut; on kErrInvalidArgument the output is not
// written.
s32 sceNpGetAccountIdA(s32 user_id, u64* account_id) {
    LOG_DEBUG(kLog, "user_id {}", user_id);
    if (user_id == -1 || account_id == nullptr) {
        return kErrInvalidArgument;
    }
    if (!IsSignedIn(user_id)) {
        *account_id = 0;
        return kErrSignedOut;
    }
    *account_id = Handler().GetAccountId(user_id);
    return 0;
}

s32 sceNpGetAccountId(const OrbisNpOnlineId* online_id, u64* account_id) {
    LOG_DEBUG(kLog, "called");
    if (online_id == nullptr || account_id == nullptr) {
        return kErrInvalidArgument;
    }
    // An online id the handler can't map yields account id 0 and kErrUserNotFound. A mapped but
    // signed-out user yields 0 and kErrSignedOut.
    const s32 user_id = Handler().GetUserIdByOnlineId(*online_id);
    if (user_id == -1) {
        *account_id = 0;
        return kErrUserNotFound;
    }
    if (!IsSignedIn(user_id)) {
        *account_id = 0;
        return kErrSignedOut;
    }
    *account_id = Handler().GetAccountId(user_id);
    return 0;
}

s32 sceNpGetAccountCountryA(s32 user_id, OrbisNpCountryCode* country) {
    return AccountFactA(user_id, country, FillCountryCodeFromProfile);
}

s32 sceNpGetAccountCountry(const OrbisNpOnlineId* online_id, OrbisNpCountryCode* country) {
    return AccountFact(online_id, country, FillCountryCodeFromProfile);
}

s32 sceNpGetAccountDateOfBirthA(s32 user_id, OrbisNpDate* date) {
    return AccountFactA(user_id, date, FillDateOfBirthFromProfile);
}

s32 sceNpGetAccountDateOfBirth(const OrbisNpOnlineId* online_id, OrbisNpDate* date) {
    return AccountFact(online_id, date, FillDateOfBirthFromProfile);
}

// Presence is 1 when IsSignedIn holds and 0 otherwise; any user id except -1 is accepted.
s32 sceNpGetGamePresenceStatusA(s32 user_id, OrbisNpGamePresenseStatus* status) {
    if (user_id == -1 || status == nullptr) {
        return kErrInvalidArgument;
    }
    *status = IsSignedIn(user_id) ? 1 : 0;
    return 0;
}

s32 sceNpGetGamePresenceStatus(const OrbisNpOnlineId* online_id,
                               OrbisNpGamePresenseStatus* status) {
    if (online_id == nullptr || status == nullptr) {
        return kErrInvalidArgument;
    }
    // An unknown online id is reported as presence 0 with success, not as an error. A known one
    // goes through the user-id variant.
    const s32 user_id = Handler().GetUserIdByOnlineId(*online_id);
    if (user_id == -1) {
        *status = 0;
        return 0;
    }
    return sceNpGetGamePresenceStatusA(user_id, status);
}

// Account id 0 counts as invalid. Both a disabled online flag and an unmatched account give
// kErrSignedOut. A match can still fail with kErrUserNotFound unless ProfileUser accepts it.
s32 sceNpGetUserIdByAccountId(u64 account_id, s32* user_id) {
    if (account_id == 0 || user_id == nullptr) {
        LOG_ERROR(kLog, "invalid argument: account_id={}", account_id);
        return kErrInvalidArgument;
    }
    if (!g_quillnet_enabled.load()) {
        return kErrSignedOut;
    }
    const s32 found = Handler().GetUserIdByAccountId(account_id);
    if (found == -1) {
        return kErrSignedOut;
    }
    const s32 result = ProfileUser(found, user_id);
    if (result == 0) {
        LOG_DEBUG(kLog, "account_id={} returns user_id={}", account_id, *user_id);
    }
    return result;
}

s32 sceNpGetUserIdByOnlineId(const OrbisNpOnlineId* online_id, s32* user_id) {
    if (online_id == nullptr || user_id == nullptr) {
        LOG_ERROR(kLog, "invalid argument");
        return kErrInvalidArgument;
    }
    if (!g_quillnet_enabled.load()) {
        return kErrSignedOut;
    }
    // Same outcome rules as sceNpGetUserIdByAccountId, keyed on the online id instead.
    const s32 found = Handler().GetUserIdByOnlineId(*online_id);
    if (found == -1) {
        return kErrSignedOut;
    }
    const s32 result = ProfileUser(found, user_id);
    if (result == 0) {
        LOG_DEBUG(kLog, "returns user_id={}", *user_id);
    }
    return result;
}

// The output is cleared before the user checks, so every error after the null check leaves it
// false.
s32 sceNpHasSignedUp(s32 user_id, bool* has_signed_up) {
    LOG_DEBUG(kLog, "called");
    if (has_signed_up == nullptr) {
        return kErrInvalidArgument;
    }
    *has_signed_up = false;
    if (user_id == -1 && g_firmware_version.load() >= kSdk9) {
        return kErrInvalidArgument;
    }
    if (user_id != 1) {
        return kErrUserNotFound;
    }
    *has_signed_up = !UserSettingsImpl::GetInstance().GetUser().npid.empty();
    return 0;
}

// Every user, including -1, reads false with success once the pointer is non-null.
s32 sceNpIsPlusMember(s32 user_id, bool* is_member) {
    if (is_member == nullptr) {
        return kErrInvalidArgument;
    }
    *is_member = false;
    LOG_DEBUG(kLog, "user_id {} not a Plus member", user_id);
    return 0;
}

// Validates in this order: null, then a size field equal to this struct's size, then a
// non-negative default age, at most 256 entries, and an entry pointer whenever the count is above
// 0. Nothing is stored; a passing argument just returns 0.
s32 sceNpSetContentRestriction(const OrbisNpContentRestriction* restriction) {
    LOG_ERROR(kLog, "(STUBBED) called");
    if (restriction == nullptr) {
        return kErrInvalidArgument;
    }
    if (restriction->size != sizeof(OrbisNpContentRestriction)) {
        return kErrInvalidSize;
    }
    if (restriction->default_age_restriction < 0 || restriction->age_restriction_count > 256 ||
        (restriction->age_restriction_count > 0 && restriction->age_restriction == nullptr)) {
        return kErrInvalidArgument;
    }
    return 0;
}

s32 sceNpSetNpTitleId(const OrbisNpTitleId* title_id, const OrbisNpTitleSecret* title_secret) {
    if (title_id == nullptr || title_secret == nullptr) {
        LOG_ERROR(kLog, "called with invalid arguments");
        return kErrInvalidArgument;
    }
    std::size_t n = 0;
    // The id array need not be nul-terminated, so the scan stops at its full length as well as at
    // the first nul.
    while (n < sizeof(title_id->id) && title_id->id[n] != '\0') {
        ++n;
    }
    LOG_ERROR(kLog, "(STUBBED) called, title_id = {}", std::string_view(title_id->id, n));
    return 0;
}

} // namespace Libraries::Np::NpManager
