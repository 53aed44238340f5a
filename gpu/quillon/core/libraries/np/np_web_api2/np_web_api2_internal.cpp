// The second web-API library's requests: a user context's HTTP/2 template, one HTTP/2
// request per web-API request to the web-API server with the user's bearer token, the
// body collected until complete, the status, response headers, body reads, aborts and
// deletion.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/network/http.h"
#include "core/libraries/network/http2.h"
#include "core/libraries/np/np_common.h"
#include "core/libraries/np/np_handler.h"
#include "core/libraries/np/np_web_api/np_web_api_internal.h"
#include "core/libraries/np/np_web_api2/np_web_api2_internal.h"

namespace Libraries::Np::NpWebApi2 {

namespace {

// kStateBusy marks an HTTP call in flight; Request::Abort only cancels the HTTP request in that
// state.
constexpr const char* kLogRequest = "Lib.NpWebApi2";
constexpr s32 kStateIdle = 0;
constexpr s32 kStateBusy = 3;

// Request counter shared by all users, taken while a context mutex is held.
std::mutex g_request_counter_mutex;
u64 g_current_request_id = 0;

// Names are compared after ASCII lowercasing. Contexts that are not internal skip these names
// silently.
constexpr const char* kReservedHeaders[] = {"content-type",
                                            "user-agent",
                                            "authorization",
                                            "x-psn-np-title-id",
                                            "x-psn-np-title-token",
                                            "x-psn-request-id",
                                            "x-psn-sdk-ver",
                                            "x-psn-debug-settings",
                                            "npdebug",
                                            "x-psn-trc-check-notification-enabled",
                                            "x-psn-webtrace-enabled",
                                            "x-psn-npwebapi2-context",
                                            "x-psn-fake-rate-limit-enabled",
                                            "x-psn-fake-rate-limit-targets"};

// Only A to Z are changed; other bytes, including non-ASCII ones, pass through as they are.
std::string Lower(const char* text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

/// The three owners of a request id, each held while the operation runs.
struct RequestScope {
    std::shared_ptr<LibraryContext> context;
    std::shared_ptr<UserContext> user;
    std::shared_ptr<Request> request;
    // The first lookup failure. Members after the failed step stay null, so Release only undoes
    // what was taken.
    s32 error = 0;
    explicit RequestScope(s64 requestId) {
        // Request ids carry the library id in bits 48 and up, the user context id in bits 32 and
        // up, and a counter below. For example, 0x0003000500000007 gives library 3, user 0x30005
        // and request 7.
        context = getLibraryContext(static_cast<s32>(requestId >> 48));
        if (!context) {
            LOG_ERROR(kLogRequest, "No library context for request id {:#x}",
                      static_cast<u64>(requestId));
            error = kErrLibContextNotFound;
            return;
        }
        // Users marked deleted give null, so every request operation on a user being deleted fails
        // here.
        user = context->GetUserContext(static_cast<s32>(requestId >> 32));
        if (!user) {
            LOG_ERROR(kLogRequest, "No user context for request id {:#x}",
                      static_cast<u64>(requestId));
            error = kErrUserContextNotFound;
            return;
        }
        request = user->GetRequest(requestId);
        if (!request) {
            LOG_ERROR(kLogRequest, "No request with id {:#x}", static_cast<u64>(requestId));
            error = kErrRequestNotFound;
        }
    }
    // Lets each early return in the operations drop the references without extra code.
    ~RequestScope() {
        Release();
    }
    // Releases in reverse order of acquisition. Each count is changed under the context mutex
    // because the deletion waits read these counts. Resetting the pointers makes a second call a
    // no-op.
    void Release() {
        if (request) {
            std::lock_guard guard(context->mutex);
            --request->refCount;
            request.reset();
        }
        if (user) {
            std::lock_guard guard(context->mutex);
            --user->refCount;
            user.reset();
        }
        if (context) {
            context->RemoveUser();
            context.reset();
        }
    }
};

/// 0 for a request neither timed out nor aborted; otherwise logs and gives the code (the
/// caller's references go with the scope).
s32 checkRequestStatus(const Request& request) {
    // Timeout is checked first. CheckTimeout sets timedOut before calling Abort, so an expired
    // request reports kErrTimedOut rather than kErrAborted.
    if (request.timedOut) {
        LOG_ERROR(kLogRequest, "Request timed out");
        return kErrTimedOut;
    }
    if (request.aborted) {
        LOG_ERROR(kLogRequest, "Request aborted");
        return kErrAborted;
    }
    return 0;
}

// Does nothing but log. userArg is the user context id that Initialize packed into a pointer.
s32 internalPreSendCallback(s32 httpRequestId, s32 sslId, void* data, void* userArg) {
    (void)data;
    LOG_ERROR(kLogRequest,
              "Unimplemented, http_request_id = {:#x}, ssl_id = {:#x}, user_ctx_id = {:#x}",
              httpRequestId, sslId, reinterpret_cast<std::uintptr_t>(userArg));
    return 0;
}

} // namespace

// ---- user context ----

s32 UserContext::Initialize() {
    // sceNpGetSdkVersion writes into this zeroed 8-byte buffer.
    char version[8] = {};
    NpCommon::sceNpGetSdkVersion(version);
    char agent[64];
    // snprintf cuts the agent string at 63 characters when the name is long.
    if (!libraryContext->name.empty()) {
        std::snprintf(agent, sizeof(agent), "NpWebApi2/%s (%s)", version,
                      libraryContext->name.c_str());
    } else {
        std::snprintf(agent, sizeof(agent), "NpWebApi2/%s", version);
    }
    userAgent = agent;
    templateId = Http2::sceHttp2CreateTemplate(libraryContext->httpCtxId, userAgent.c_str(), 3, 0);
    // On failure the negative code is returned and templateId is set back to 0, so Delete will not
    // delete a template that does not exist. createUserContext then erases the user.
    if (templateId < 0) {
        LOG_ERROR(kLogRequest, "Failed to create HTTP template, error = {:#x}",
                  static_cast<u32>(templateId));
        const s32 error = templateId;
        templateId = 0;
        return error;
    }
    const s32 result = Http2::sceHttp2SetPreSendCallback(
        templateId, reinterpret_cast<void*>(&internalPreSendCallback),
        reinterpret_cast<void*>(static_cast<std::intptr_t>(id)));
    // Failure also deletes the template, so a user that createUserContext throws away holds no
    // template.
    if (result < 0) {
        LOG_ERROR(kLogRequest, "Failed to set pre-send callback, error = {:#x}",
                  static_cast<u32>(result));
        Http2::sceHttp2DeleteTemplate(templateId);
        templateId = 0;
    }
    return result;
}

// The caller owns the refCount increment and must drop it under the context mutex, as
// RequestScope::Release does.
std::shared_ptr<Request> UserContext::GetRequest(s64 requestId) {
    std::lock_guard guard(libraryContext->mutex);
    auto it = requests.find(requestId);
    if (it == requests.end()) {
        return nullptr;
    }
    ++it->second->refCount;
    return it->second;
}

// A request counts as busy while any caller holds a reference to it. deleteUserContext waits until
// none remain.
bool UserContext::HasBusyRequests() {
    std::lock_guard guard(libraryContext->mutex);
    return std::any_of(requests.begin(), requests.end(),
                       [](const auto& entry) { return entry.second->refCount >= 1; });
}

void UserContext::AbortAllRequests() {
    // Request::Abort takes this same mutex again, which works only because it is recursive.
    std::lock_guard guard(libraryContext->mutex);
    for (auto& [id, request] : requests) {
        request->Abort();
    }
}

// Runs after the user is erased and with no lock held. Delete(nullptr) makes each request delete
// its own HTTP request right away.
void UserContext::Delete() {
    if (templateId != 0) {
        Http2::sceHttp2DeleteTemplate(templateId);
        templateId = 0;
    }
    for (auto& [id, request] : requests) {
        request->Delete(nullptr);
    }
    requests.clear();
    pushContexts.clear();
    pushEventCallbacks.clear();
    pushContextCallbacks.clear();
}

// ---- request ----

s32 Request::Abort() {
    std::lock_guard guard(libraryContext->mutex);
    // Repeat calls return 0 with no effect.
    if (aborted) {
        return 0;
    }
    aborted = true;
    // The HTTP request is cancelled only while a call is in flight. Otherwise the flag alone makes
    // the next checkRequestStatus fail.
    if (state == kStateBusy && http2RequestId > 0) {
        const s32 result = Http2::sceHttp2AbortRequest(http2RequestId);
        if (result < 0) {
            LOG_ERROR(kLogRequest, "Failed to abort http request, error = {:#x}",
                      static_cast<u32>(result));
        }
        return result;
    }
    return 0;
}

s32 Request::AddHttpRequestHeader(const char* name, const char* value) {
    // Internal contexts may set any header. For others, "Content-Type" lowercases to
    // "content-type" and is skipped, still returning 0.
    if (libraryContext->kind != kKindInternal) {
        const std::string lower = Lower(name);
        for (const char* reserved : kReservedHeaders) {
            if (lower == reserved) {
                LOG_WARNING(kLogRequest, "This is not an internal context, skipping field name {}",
                            name);
                return 0;
            }
        }
    }
    // Kept in order, duplicates included, and sent only when CreateHttpRequest builds the HTTP
    // request.
    std::lock_guard guard(libraryContext->mutex);
    headers.push_back({name, value});
    return 0;
}

s32 Request::CreateHttpRequest(s32 templateId, const std::string& url, s32 userId) {
    // Headers go on in a fixed order: Content-Type, then Authorization, then the caller's headers.
    // An empty method is sent as "UNKNOWN".
    const s32 id = Http2::sceHttp2CreateRequestWithURL(
        templateId, method.empty() ? "UNKNOWN" : method.c_str(), url.c_str(), contentLength);
    if (id < 0) {
        LOG_ERROR(kLogRequest, "Failed to create Http2 request, error = {:#x}",
                  static_cast<u32>(id));
        return id;
    }
    http2RequestId = id;
    s32 result = Http2::sceHttp2AddRequestHeader(id, "Content-Type", contentType.c_str(), 0);
    if (result < 0) {
        LOG_ERROR(kLogRequest, "Failed to add Content-Type request header, error = {:#x}",
                  static_cast<u32>(result));
        return result;
    }
    // A missing token only logs a warning. A failed Authorization add does not stop the caller's
    // headers, but its code is what the function returns at the end.
    s32 auth_error = 0;
    const std::string token = NpHandler::GetInstance().GetBearerToken(userId);
    if (!token.empty()) {
        const std::string base = EmulatorSettingsImpl::GetQuillNetWebApiServer();
        NpWebApi::WarnIfTokenInClear(base, kLogRequest);
        const std::string value = "Bearer " + token;
        const s32 added = Http2::sceHttp2AddRequestHeader(id, "Authorization", value.c_str(), 0);
        if (added < 0) {
            auth_error = added;
        } else {
            result = added;
        }
    }
    if (token.empty() || auth_error < 0) {
        LOG_WARNING(kLogRequest, "Failed to add Authorization request header");
    }
    for (const auto& header : headers) {
        const s32 added =
            Http2::sceHttp2AddRequestHeader(id, header.name.c_str(), header.value.c_str(), 0);
        if (added < 0) {
            LOG_ERROR(kLogRequest,
                      "Failed to add request header, name = {}, value = {}, "
                      "error = {:#x}",
                      header.name,
                      NpWebApi::IsSecretHeaderName(header.name) ? "<redacted>" : header.value,
                      static_cast<u32>(added));
            return added;
        }
        result = added;
    }
    // Otherwise the code from the last successful header add.
    return auth_error < 0 ? auth_error : result;
}

s32 Request::SendHttpRequest(const void* data, u64 size) {
    // A null pointer is allowed only with size 0.
    if (data == nullptr && size != 0) {
        LOG_ERROR(kLogRequest, "Invalid parameters");
        return kErrInvalidArgument;
    }
    // With no declared body, each call sends at once with nothing, whatever data holds.
    if (contentLength == 0) {
        const s32 result = Http2::sceHttp2SendRequest(http2RequestId, nullptr, 0);
        if (result < 0) {
            LOG_ERROR(kLogRequest, "Failed to send request, error = {:#x}",
                      static_cast<u32>(result));
        }
        return result;
    }
    // The HTTP layer takes a body in one send: the pieces are kept until the content
    // length is reached and then go out together.
    const u64 remaining = contentLength - static_cast<u64>(bytesSent);
    // Bytes past the declared length are dropped. With length 100, a first call of 60 bytes stores
    // 60 and returns 0. A second call of 60 stores only 40, reaches 100 and sends the whole body.
    const u64 chunk = std::min(remaining, size);
    if (chunk != 0) {
        body.append(static_cast<const char*>(data), chunk);
        bytesSent += static_cast<s32>(chunk);
    }
    if (static_cast<u64>(bytesSent) < contentLength) {
        return 0;
    }
    s32 result = Http2::sceHttp2SetRequestContentLength(http2RequestId, contentLength);
    if (result < 0) {
        LOG_ERROR(kLogRequest, "Failed to set content length, error = {:#x}",
                  static_cast<u32>(result));
        return result;
    }
    result = Http2::sceHttp2SendRequest(http2RequestId, body.data(), body.size());
    if (result < 0) {
        LOG_ERROR(kLogRequest, "Failed to send request, error = {:#x}", static_cast<u32>(result));
    }
    // Swapping with an empty string frees the buffer's capacity as well as its contents.
    std::string().swap(body);
    return result;
}

s32 Request::GetAllHttpResponseHeaders() {
    char* block = nullptr;
    u64 size = 0;
    const s32 result = Http2::sceHttp2GetAllResponseHeaders(http2RequestId, &block, &size);
    if (result < 0) {
        LOG_ERROR(kLogRequest, "Failed to get response headers, error = {:#x}",
                  static_cast<u32>(result));
        return result;
    }
    // Stored under the lock because getHttpResponseHeaderData reads these fields under the same
    // mutex.
    std::lock_guard guard(libraryContext->mutex);
    responseHeaders = block;
    responseHeadersSize = size;
    return result;
}

void Request::Delete(s32* http_id) {
    headers.clear();
    // With a pointer, the HTTP id is handed to the caller so deleteRequest can delete it after
    // releasing the lock. Without one, it is deleted here.
    if (http_id != nullptr) {
        *http_id = http2RequestId;
    } else if (http2RequestId > 0) {
        Http2::sceHttp2DeleteRequest(http2RequestId);
    }
    http2RequestId = 0;
    responseHeaders = nullptr;
}

// ---- operations ----

s32 createRequest(s32 userCtxId, const char* apiGroup, const char* path, const char* method,
                  const OrbisNpWebApi2ContentParameter* content, bool multipart, s64* requestId) {
    // The top 16 bits of a user context id are its library id.
    auto context = getLibraryContext(userCtxId >> 16);
    if (!context) {
        LOG_ERROR(kLogRequest, "No library context for user context id {:#x}", userCtxId);
        return kErrLibContextNotFound;
    }
    auto user = context->GetUserContext(userCtxId);
    if (!user) {
        LOG_ERROR(kLogRequest, "No user context with id {:#x}", userCtxId);
        context->RemoveUser();
        return kErrUserContextNotFound;
    }
    s32 result = 0;
    s64 id = 0;
    // API groups are limited to 62 characters.
    if (std::strlen(apiGroup) >= 63) {
        LOG_ERROR(kLogRequest, "API group is too long");
        result = kErrApiGroupTooLong;
    } else {
        std::lock_guard guard(context->mutex);
        // Example: user 0x30005 with counter 7 gives 0x0003000500000007. The counter runs
        // 1..0xFFFFFFFF, wraps, and skips ids this user already holds.
        const s64 base = static_cast<s64>(static_cast<u64>(static_cast<u32>(userCtxId)) << 32);
        {
            std::lock_guard counter(g_request_counter_mutex);
            u64 n = g_current_request_id;
            do {
                n = n + 1 > 0xFFFFFFFFull ? 1 : n + 1;
                id = base | static_cast<s64>(n);
            } while (user->requests.contains(id));
            g_current_request_id = n;
        }
        auto request = std::make_shared<Request>();
        request->id = id;
        request->libraryContext = context.get();
        // Without content parameters, contentLength stays 0 and sendRequest sends an empty body in
        // one call.
        if (content != nullptr) {
            request->contentLength = content->contentLength;
            request->contentType = content->contentType != nullptr ? content->contentType : "";
        }
        request->multipart = multipart;
        request->apiGroup = apiGroup;
        request->path = path;
        request->method = method;
        user->requests.emplace(id, std::move(request));
    }
    {
        // No RequestScope is used here, so both references taken above are dropped by hand.
        std::lock_guard guard(context->mutex);
        --user->refCount;
    }
    context->RemoveUser();
    // The id is written out only on success.
    if (result == 0 && requestId != nullptr) {
        *requestId = id;
    }
    return result;
}

s32 addHttpRequestHeader(s64 requestId, const char* name, const char* value) {
    RequestScope scope(requestId);
    if (scope.error != 0) {
        return scope.error;
    }
    {
        std::lock_guard guard(scope.context->mutex);
        // Once sendRequest has run, any further header is refused.
        if (scope.request->sent) {
            LOG_ERROR(kLogRequest, "Request is already sent");
            return kErrAlreadySent;
        }
    }
    return scope.request->AddHttpRequestHeader(name, value);
}

s32 setRequestTimeout(s64 requestId, u32 timeout) {
    RequestScope scope(requestId);
    if (scope.error != 0) {
        return scope.error;
    }
    std::lock_guard guard(scope.context->mutex);
    // Only stored here; the deadline starts at the next sendRequest or readData.
    scope.request->timeout = timeout;
    return 0;
}

s32 sendRequest(s64 requestId, s32 partIndex, const void* data, u64 size,
                OrbisNpWebApi2ResponseInformationOption* info) {
    RequestScope scope(requestId);
    if (scope.error != 0) {
        return scope.error;
    }
    Request& request = *scope.request;
    {
        std::lock_guard guard(scope.context->mutex);
        // The deadline is set once per operation and cleared at its successful end, so each later
        // call gets a fresh timeout.
        if (request.timeout != 0 && request.deadline == 0) {
            request.deadline = Kernel::sceKernelGetProcessTime() + request.timeout;
        }
        if (partIndex == 0 && request.multipart) {
            LOG_ERROR(kLogRequest, "part_index 0 is prohibited for multipart requests");
            return kErrPartIndexZero;
        }
        // A request aborted or timed out before this point fails here, before any network work.
        request.sent = true;
        request.state = kStateIdle;
        if (const s32 status = checkRequestStatus(request); status != 0) {
            return status;
        }
    }
    if (!EmulatorSettingsImpl::IsConnectedToNetwork()) {
        LOG_INFO(kLogRequest, "Cannot send request, you are not signed in to quillNet");
        return kErrNotSignedIn;
    }
    // The HTTP request is built on the first call only; later calls carrying more body pieces
    // reuse it.
    if (request.http2RequestId == 0) {
        const std::string url = EmulatorSettingsImpl::GetQuillNetWebApiServer() + request.path;
        const s32 created =
            request.CreateHttpRequest(scope.user->templateId, url, scope.user->userId);
        if (created < 0) {
            return created;
        }
    }
    {
        std::lock_guard guard(scope.context->mutex);
        // Busy is set before the check, so an Abort from now on also cancels the HTTP request.
        request.state = kStateBusy;
        if (const s32 status = checkRequestStatus(request); status != 0) {
            return status;
        }
    }
    s32 result = 0;
    // Multipart requests send nothing here, and the check below compares bytesSent as it stands.
    if (!request.multipart) {
        result = request.SendHttpRequest(data, size);
    }
    // Headers and status are read only once the full body has gone out. A partial piece returns 0
    // from SendHttpRequest and skips this block.
    if (result >= 0 && static_cast<u64>(request.bytesSent) == request.contentLength) {
        result = request.GetAllHttpResponseHeaders();
        if (result >= 0) {
            s32 status = 0;
            result = Http2::sceHttp2GetStatusCode(request.http2RequestId, &status);
            if (result < 0) {
                LOG_ERROR(kLogRequest, "Failed to get http status code, error = {:#x}",
                          static_cast<u32>(result));
            } else {
                if (info != nullptr) {
                    info->httpStatus = status;
                }
                if (status >= 400) {
                    // The caller still gets the status through info. A 404 becomes 0x82F00000 |
                    // 0x194 = 0x82F00194, a negative s32.
                    result = static_cast<s32>(0x82F00000u | static_cast<u32>(status));
                }
            }
        }
    }
    {
        std::lock_guard guard(scope.context->mutex);
        request.state = kStateIdle;
        // An abort or timeout during the call replaces whatever result the call gave. The deadline
        // is cleared only when neither happened.
        if (const s32 status = checkRequestStatus(request); status != 0) {
            return status;
        }
        request.deadline = 0;
    }
    return result;
}

s32 getHttpResponseHeaderData(s64 requestId, const char* name, char* buffer, u64 size,
                              u64* length) {
    RequestScope scope(requestId);
    if (scope.error != 0) {
        return scope.error;
    }
    const char* block;
    u64 block_size;
    {
        std::lock_guard guard(scope.context->mutex);
        block = scope.request->responseHeaders;
        block_size = scope.request->responseHeadersSize;
    }
    const char* value = nullptr;
    u64 value_length = 0;
    const s32 result =
        Http::sceHttpParseResponseHeader(block, block_size, name, &value, &value_length);
    if (result < 0) {
        return result;
    }
    if (buffer != nullptr) {
        // The whole buffer is zeroed, then the value is copied, cut to size, with no room kept for
        // a terminator. A 10-byte value with size 4 copies 4 bytes, and length still reports 10.
        std::memset(buffer, 0, size);
        std::memcpy(buffer, value, std::min(value_length, size));
    }
    if (length != nullptr) {
        *length = value_length;
    }
    return 0;
}

s32 readData(s64 requestId, void* buffer, u64 size) {
    RequestScope scope(requestId);
    if (scope.error != 0) {
        return scope.error;
    }
    Request& request = *scope.request;
    {
        std::lock_guard guard(scope.context->mutex);
        if (request.timeout != 0 && request.deadline == 0) {
            request.deadline = Kernel::sceKernelGetProcessTime() + request.timeout;
        }
        request.state = kStateBusy;
        if (const s32 status = checkRequestStatus(request); status != 0) {
            return status;
        }
    }
    // Called without the lock, so an Abort from another thread can cancel the read while it runs.
    const s32 read = Http2::sceHttp2ReadData(request.http2RequestId, buffer, size);
    {
        std::lock_guard guard(scope.context->mutex);
        request.state = kStateIdle;
        if (const s32 status = checkRequestStatus(request); status != 0) {
            return status;
        }
        request.deadline = 0;
    }
    // The byte count or error from the HTTP layer, unless an abort or timeout overrode it.
    return read;
}

s32 abortRequest(s64 requestId) {
    RequestScope scope(requestId);
    if (scope.error != 0) {
        return scope.error;
    }
    return scope.request->Abort();
}

// No RequestScope is used, because the lock must stay held across the lookups, the wait and the
// hand-made decrements.
s32 deleteRequest(s64 requestId) {
    auto context = getLibraryContext(static_cast<s32>(requestId >> 48));
    if (!context) {
        LOG_ERROR(kLogRequest, "No library context for request id {:#x}",
                  static_cast<u64>(requestId));
        return kErrLibContextNotFound;
    }
    s32 http_id = 0;
    s32 result = 0;
    {
        std::unique_lock lock(context->mutex);
        auto user = context->GetUserContext(static_cast<s32>(requestId >> 32));
        if (!user) {
            LOG_ERROR(kLogRequest, "No user context for request id {:#x}",
                      static_cast<u64>(requestId));
            result = kErrUserContextNotFound;
        } else {
            auto request = user->GetRequest(requestId);
            if (!request) {
                LOG_ERROR(kLogRequest, "No request with id {:#x}", static_cast<u64>(requestId));
                result = kErrRequestNotFound;
            } else if (request->deleting) {
                LOG_ERROR(kLogRequest, "Request with id {:#x} is already being deleted",
                          static_cast<u64>(requestId));
                --request->refCount;
                result = kErrRequestNotFound;
            } else {
                request->deleting = true;
                request->Abort();
                // This caller's own reference is the one left. Sleeping releases the mutex so
                // other callers' Release can drop theirs.
                while (request->refCount >= 2) {
                    lock.unlock();
                    Kernel::sceKernelUsleep(50000);
                    lock.lock();
                }
                user->requests.erase(requestId);
                --request->refCount;
                // Delete hands the HTTP id back so that it can be deleted after the lock and the
                // context reference are released.
                request->Delete(&http_id);
            }
            --user->refCount;
        }
    }
    context->RemoveUser();
    if (http_id > 0) {
        Http2::sceHttp2DeleteRequest(http_id);
    }
    return result;
}

// Makes the next request id start from counter 1 again.
void ResetRequestCounterForTests() {
    std::lock_guard guard(g_request_counter_mutex);
    g_current_request_id = 0;
}

} // namespace Libraries::Np::NpWebApi2
