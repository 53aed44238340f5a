#pragma once

// The console's NP authorisation library. No authorisation server stands behind it: in
// online mode every request succeeds with a fixed placeholder code or id token; offline,
// the calls naming a user by id complete as signed out and those naming one by online id
// refuse at once. Its request table is its own (ids from 0x10000001, at most 16 live).

#include "common/types.h"
#include "core/libraries/np/np_types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Np {

struct OrbisNpAuthorizationCode {
    char code[128];
    u8 padding[8];
};
static_assert(sizeof(OrbisNpAuthorizationCode) == 136);

struct OrbisNpIdToken {
    char token[4096];
    u8 padding[8];
};
static_assert(sizeof(OrbisNpIdToken) == 4104);

} // namespace Libraries::Np

namespace Libraries::Np::NpAuth {

inline constexpr s32 kErrInvalidArgument = static_cast<s32>(0x80550301u);
inline constexpr s32 kErrInvalidSize = static_cast<s32>(0x80550302u);
inline constexpr s32 kErrAborted = static_cast<s32>(0x80550304u);
inline constexpr s32 kErrRequestMax = static_cast<s32>(0x80550305u);
inline constexpr s32 kErrRequestNotFound = static_cast<s32>(0x80550306u);
inline constexpr s32 kErrNoResult = static_cast<s32>(0x80550307u);
inline constexpr s32 kErrSignedOut = static_cast<s32>(0x80550006u);
inline constexpr s32 kErrUserNotFound = static_cast<s32>(0x80550007u);

inline constexpr s32 kRequestIdBase = 0x10000001;
inline constexpr s32 kMaxRequests = 16;

/// The placeholders handed out in online mode.
inline constexpr const char* kPlaceholderCode = "QUILLAUT";
inline constexpr const char* kPlaceholderIdToken = "QUILL";

struct OrbisNpAuthCreateAsyncRequestParameter {
    u64 size;
    u64 cpu_affinity_mask;
    s32 thread_priority;
    u8 padding[4];
};
static_assert(sizeof(OrbisNpAuthCreateAsyncRequestParameter) == 24);

struct OrbisNpAuthGetAuthorizationCodeParameterA {
    u64 size;
    s32 user_id;
    u8 padding[4];
    const void* client_id;
    const char* scope;
};
static_assert(sizeof(OrbisNpAuthGetAuthorizationCodeParameterA) == 32);

struct OrbisNpAuthGetAuthorizationCodeParameter {
    u64 size;
    const OrbisNpOnlineId* online_id;
    const void* client_id;
    const char* scope;
};
static_assert(sizeof(OrbisNpAuthGetAuthorizationCodeParameter) == 32);

struct OrbisNpAuthGetIdTokenParameterA {
    u64 size;
    s32 user_id;
    u8 padding[4];
    const void* client_id;
    const void* client_secret;
    const char* scope;
};
static_assert(sizeof(OrbisNpAuthGetIdTokenParameterA) == 40);

struct OrbisNpAuthGetIdTokenParameter {
    u64 size;
    const OrbisNpOnlineId* online_id;
    const void* client_id;
    const void* client_secret;
    const char* scope;
};
static_assert(sizeof(OrbisNpAuthGetIdTokenParameter) == 40);

s32 sceNpAuthCreateRequest();
s32 sceNpAuthCreateAsyncRequest(const OrbisNpAuthCreateAsyncRequestParameter* param);
s32 sceNpAuthGetAuthorizationCode(s32 req_id, const OrbisNpAuthGetAuthorizationCodeParameter* param,
                                  OrbisNpAuthorizationCode* code, s32* issuer_id);
s32 sceNpAuthGetAuthorizationCodeA(s32 req_id,
                                   const OrbisNpAuthGetAuthorizationCodeParameterA* param,
                                   OrbisNpAuthorizationCode* code, s32* issuer_id);
s32 sceNpAuthGetAuthorizationCodeV3(s32 req_id,
                                    const OrbisNpAuthGetAuthorizationCodeParameterA* param,
                                    OrbisNpAuthorizationCode* code, s32* issuer_id);
s32 sceNpAuthGetIdToken(s32 req_id, const OrbisNpAuthGetIdTokenParameter* param,
                        OrbisNpIdToken* token);
s32 sceNpAuthGetIdTokenA(s32 req_id, const OrbisNpAuthGetIdTokenParameterA* param,
                         OrbisNpIdToken* token);
s32 sceNpAuthGetIdTokenV3(s32 req_id, const OrbisNpAuthGetIdTokenParameterA* param,
                          OrbisNpIdToken* token);
s32 sceNpAuthSetTimeout(s32 req_id, s32 count, u32 timeout1, u32 timeout2, u32 timeout3,
                        u32 timeout4);
s32 sceNpAuthAbortRequest(s32 req_id);
s32 sceNpAuthWaitAsync(s32 req_id, s32* result);
s32 sceNpAuthPollAsync(s32 req_id, s32* result);
s32 sceNpAuthDeleteRequest(s32 req_id);

/// Sets the online flag (computed once, never refreshed) and registers the 15 exports.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

/// Sets the online flag and frees every request (tests only).
void ResetForTests(bool quillnet_enabled);

} // namespace Libraries::Np::NpAuth
