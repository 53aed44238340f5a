/*
 * Serves NP authorisation calls from one request table shared by every entry point here. A caller
 * creates a request, passes its id to a code or id-token call, then waits, polls, aborts or
 * deletes it through calls that forward straight to the table. The code and token calls check
 * their parameter block first and then go through Authorize, which settles the request's state and
 * writes the placeholder only when the online flag is set. The online-id variants rebuild a
 * user-id parameter block for the initial user and reuse that same path. The online flag is stored
 * at registration and otherwise only by the test reset.
 */
#include "core/libraries/np/np_auth.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/log.h"
#include "core/libraries/np/np_handler.h"
#include "core/libraries/np/np_request_table.h"
#include "core/loader/symbols_resolver.h"
#include "gpu/shim/vtnet/vtnet_glue.h"

namespace Libraries::Np::NpAuth {

namespace {

constexpr const char* kLog = "Lib.NpAuth";

// Read by each authorisation call and written only by RegisterLib and ResetForTests, so requests
// see the value stored at registration.
std::atomic<bool> g_quillnet_enabled{false};
// Built from this library's id base, slot limit and error codes, so the table's ids and failures
// use the values declared in np_auth.h.
NpRequestTable g_auth_requests({kRequestIdBase, kMaxRequests, kErrRequestMax, kErrRequestNotFound,
                                kErrNoResult, kErrInvalidArgument});

// The id or failure comes straight from the table; async only decides how Authorize later reports
// a signed-out result.
s32 CreateNpAuthRequest(bool async) {
    const s32 id = g_auth_requests.Create(async);
    LOG_DEBUG(kLog, "called, async = {}", async);
    return id;
}

/// Steps 2 to 6 of an authorisation call; `fill` writes the placeholder.
template <typename Fill>
s32 Authorize(s32 req_id, Fill&& fill) {
    return g_auth_requests.With(req_id, [&](NpRequestSlot& request) {
        // An aborted request answers every later authorisation with kErrAborted and keeps its
        // Aborted state.
        if (request.state == NpRequestSlot::Aborted) {
            request.result = kErrAborted;
            return kErrAborted;
        }
        // A request serves one authorisation: a second call on a completed id fails as an invalid
        // argument.
        if (request.state == NpRequestSlot::Completed) {
            request.result = kErrInvalidArgument;
            return kErrInvalidArgument;
        }
        // The state is set before the online test, so an offline call also uses up the request.
        request.state = NpRequestSlot::Completed;
        if (!g_quillnet_enabled.load()) {
            request.result = kErrSignedOut;
            // Offline, an async request returns 0 now and leaves kErrSignedOut in result for Wait
            // or Poll to report; a sync request returns the error directly.
            return request.async ? 0 : kErrSignedOut;
        }
        LOG_ERROR(kLog, "(STUBBED) called, req_id = {:#x}, async = {}", req_id, request.async);
        // Runs only online, after the request is marked Completed; the lambda writes the caller's
        // output buffers.
        fill();
        return 0;
    });
}

s32 InitialUser() {
    // Starts at 1 and the service's return value is ignored, so 1 is the user unless the call
    // writes one.
    s32 user = 1;
    Libraries::UserService::sceUserServiceGetInitialUser(&user);
    return user;
}

s32 GetAuthorizationCode(s32 req_id, const OrbisNpAuthGetAuthorizationCodeParameterA* param,
                         OrbisNpAuthorizationCode* code, s32* issuer_id) {
    // Checks run null, then size, then fields, so a null code reports kErrInvalidArgument even
    // when param's size is wrong.
    if (param == nullptr || code == nullptr) {
        return kErrInvalidArgument;
    }
    if (param->size != sizeof(OrbisNpAuthGetAuthorizationCodeParameterA)) {
        return kErrInvalidSize;
    }
    // Only -1 is refused as a user id; every other value, negative ones included, passes.
    if (param->user_id == -1 || param->client_id == nullptr || param->scope == nullptr) {
        return kErrInvalidArgument;
    }
    return Authorize(req_id, [&] {
        // The whole 136-byte block is zeroed first, so after the 8-character placeholder and its
        // NUL the rest of code and the padding stay zero.
        std::memset(code, 0, sizeof(*code));
        std::strcpy(code->code, kPlaceholderCode);
        // issuer_id is optional; when given it receives 100.
        if (issuer_id != nullptr) {
            *issuer_id = 100;
        }
    });
}

s32 GetIdToken(s32 req_id, const OrbisNpAuthGetIdTokenParameterA* param, OrbisNpIdToken* token) {
    if (param == nullptr || token == nullptr) {
        return kErrInvalidArgument;
    }
    if (param->size != sizeof(OrbisNpAuthGetIdTokenParameterA)) {
        return kErrInvalidSize;
    }
    if (param->user_id == -1 || param->client_id == nullptr || param->client_secret == nullptr ||
        param->scope == nullptr) {
        return kErrInvalidArgument;
    }
    return Authorize(req_id, [&] {
        // Zeroes all 4104 bytes before copying the placeholder, so the text is followed only by
        // zeros.
        std::memset(token, 0, sizeof(*token));
        std::strcpy(token->token, kPlaceholderIdToken);
    });
}

} // namespace

s32 sceNpAuthCreateRequest() {
    return CreateNpAuthRequest(false);
}

// Only the size is checked; the affinity mask and thread priority are never read.
s32 sceNpAuthCreateAsyncRequest(const OrbisNpAuthCreateAsyncRequestParameter* param) {
    if (param == nullptr) {
        return kErrInvalidArgument;
    }
    if (param->size != sizeof(OrbisNpAuthCreateAsyncRequestParameter)) {
        return kErrInvalidSize;
    }
    return CreateNpAuthRequest(true);
}

// The A and V3 entry points share one implementation, as do the two id-token ones below.
s32 sceNpAuthGetAuthorizationCodeA(s32 req_id,
                                   const OrbisNpAuthGetAuthorizationCodeParameterA* param,
                                   OrbisNpAuthorizationCode* code, s32* issuer_id) {
    return GetAuthorizationCode(req_id, param, code, issuer_id);
}

s32 sceNpAuthGetAuthorizationCodeV3(s32 req_id,
                                    const OrbisNpAuthGetAuthorizationCodeParameterA* param,
                                    OrbisNpAuthorizationCode* code, s32* issuer_id) {
    return GetAuthorizationCode(req_id, param, code, issuer_id);
}

s32 sceNpAuthGetAuthorizationCode(s32 req_id, const OrbisNpAuthGetAuthorizationCodeParameter* param,
                                  OrbisNpAuthorizationCode* code, s32* issuer_id) {
    if (param == nullptr || code == nullptr) {
        return kErrInvalidArgument;
    }
    if (param->size != sizeof(OrbisNpAuthGetAuthorizationCodeParameter)) {
        return kErrInvalidSize;
    }
    if (param->online_id == nullptr || param->client_id == nullptr || param->scope == nullptr) {
        return kErrInvalidArgument;
    }
    // Offline, this form fails with kErrUserNotFound before the request is looked up, so the
    // request's state is unchanged, unlike the user-id form.
    if (!g_quillnet_enabled.load()) {
        return kErrUserNotFound;
    }
    // The online id is checked only for null and its contents are not used. The rebuilt block
    // carries the right size so GetAuthorizationCode's size check passes, and the initial user
    // stands in for the caller.
    OrbisNpAuthGetAuthorizationCodeParameterA a{};
    a.size = sizeof(a);
    a.user_id = InitialUser();
    a.client_id = param->client_id;
    a.scope = param->scope;
    return GetAuthorizationCode(req_id, &a, code, issuer_id);
}

s32 sceNpAuthGetIdTokenA(s32 req_id, const OrbisNpAuthGetIdTokenParameterA* param,
                         OrbisNpIdToken* token) {
    return GetIdToken(req_id, param, token);
}

s32 sceNpAuthGetIdTokenV3(s32 req_id, const OrbisNpAuthGetIdTokenParameterA* param,
                          OrbisNpIdToken* token) {
    return GetIdToken(req_id, param, token);
}

s32 sceNpAuthGetIdToken(s32 req_id, const OrbisNpAuthGetIdTokenParameter* param,
                        OrbisNpIdToken* token) {
    if (param == nullptr || token == nullptr) {
        return kErrInvalidArgument;
    }
    if (param->size != sizeof(OrbisNpAuthGetIdTokenParameter)) {
        return kErrInvalidSize;
    }
    if (param->online_id == nullptr || param->client_id == nullptr ||
        param->client_secret == nullptr || param->scope == nullptr) {
        return kErrInvalidArgument;
    }
    if (!g_quillnet_enabled.load()) {
        return kErrUserNotFound;
    }
    // Same conversion as for the authorisation code, with client_secret carried across as well.
    OrbisNpAuthGetIdTokenParameterA a{};
    a.size = sizeof(a);
    a.user_id = InitialUser();
    a.client_id = param->client_id;
    a.client_secret = param->client_secret;
    a.scope = param->scope;
    return GetIdToken(req_id, &a, token);
}

// Every argument is ignored and the call reports success.
s32 sceNpAuthSetTimeout(s32, s32, u32, u32, u32, u32) {
    LOG_ERROR(kLog, "(STUBBED) called");
    return 0;
}

s32 sceNpAuthAbortRequest(s32 req_id) {
    LOG_DEBUG(kLog, "called req_id = {:#x}", req_id);
    return g_auth_requests.Abort(req_id);
}

s32 sceNpAuthWaitAsync(s32 req_id, s32* result) {
    // Wait and Poll make the identical table call.
    return g_auth_requests.WaitOrPoll(req_id, result, kLog);
}

s32 sceNpAuthPollAsync(s32 req_id, s32* result) {
    return g_auth_requests.WaitOrPoll(req_id, result, kLog);
}

s32 sceNpAuthDeleteRequest(s32 req_id) {
    LOG_DEBUG(kLog, "called req_id = {:#x}", req_id);
    return g_auth_requests.Delete(req_id);
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // Fixed here, before the handler starts: a failed start-up probe leaves it as it is.
    g_quillnet_enabled.store(NpHandler::IsOnlineMode());
// Each entry of the included list expands to one registration under its own library name, all in
// module libSceNpAuth.
#define NP_AUTH_EXPORT(name, nid, library)                                                         \
    sym->AddSymbol(nid, library, "libSceNpAuth", 0, reinterpret_cast<const void*>(&name));
#include "core/libraries/np/np_auth_exports.inc"
#undef NP_AUTH_EXPORT
    // The online-id forms are registered once more under the compat library name.
    sym->AddSymbol("KxGkOrQJTqY", "libSceNpAuthCompat", "libSceNpAuth", 0,
                   reinterpret_cast<const void*>(&sceNpAuthGetAuthorizationCode));
    sym->AddSymbol("uaB-LoJqHis", "libSceNpAuthCompat", "libSceNpAuth", 0,
                   reinterpret_cast<const void*>(&sceNpAuthGetIdToken));
}

// Lets a test choose the online flag without RegisterLib and start from an empty table.
void ResetForTests(bool quillnet_enabled) {
    g_quillnet_enabled.store(quillnet_enabled);
    g_auth_requests.Clear();
}

} // namespace Libraries::Np::NpAuth
