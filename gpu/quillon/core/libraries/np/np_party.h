#pragma once

// The console's party (NpParty) and partner-subscription (NpPartner) libraries. Neither
// reaches the server: the party state is fixed, member queries are refused, the
// subscription query always answers false.

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Np::NpParty {

inline constexpr s32 kErrNoMembers = static_cast<s32>(0x80552506u);
inline constexpr u16 kPartyState = 2;

using OrbisNpPartyState = u16;

s32 sceNpPartyCheckCallback();
s32 sceNpPartyCreate();
s32 sceNpPartyCreateA();
s32 sceNpPartyGetId();
s32 sceNpPartyGetMemberInfo();
s32 sceNpPartyGetMemberInfoA();
s32 sceNpPartyGetMembers();
s32 sceNpPartyGetMembersA();
s32 sceNpPartyGetMemberSessionInfo();
s32 sceNpPartyGetMemberVoiceInfo();
s32 sceNpPartyGetState(OrbisNpPartyState* state);
s32 sceNpPartyGetStateAsUser();
s32 sceNpPartyGetStateAsUserA();
s32 sceNpPartyGetVoiceChatPriority();
s32 sceNpPartyInitialize();
s32 sceNpPartyJoin();
s32 sceNpPartyLeave();
s32 sceNpPartyRegisterHandler();
s32 sceNpPartyRegisterHandlerA();
s32 sceNpPartyRegisterPrivateHandler();
s32 sceNpPartySendBinaryMessage();
s32 sceNpPartySetVoiceChatPriority();
s32 sceNpPartyShowInvitationList();
s32 sceNpPartyShowInvitationListA();
s32 sceNpPartyTerminate();
s32 sceNpPartyUnregisterPrivateHandler();

/// 26 registrations under "libSceNpParty", then 6 under "libSceNpPartyCompat".
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpParty

namespace Libraries::Np::NpPartner {

inline constexpr s32 kErrNotInitialized = static_cast<s32>(0x819d0001u);
inline constexpr s32 kErrInvalidArgument = static_cast<s32>(0x819d0002u);

s32 sceNpEAAccessTerminate();
s32 sceNpHasEAAccessSubscriptionAbortRequest();
s32 sceNpEAAccessInitialize();
s32 sceNpHasEAAccessSubscription(s32 unused, bool* has_subscription);

/// 4 registrations under "libSceNpPartner001".
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpPartner
