// The second web-API library's exports: argument checks, logs, the hand-over to the
// internal operations, and the registration.

#include "core/libraries/np/np_web_api2/np_web_api2.h"

#include <cstring>
#include <string_view>

#include "common/log.h"
#include "core/libraries/np/np_manager.h"
#include "core/libraries/np/np_web_api/np_web_api_internal.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Np::NpWebApi2 {

namespace {

constexpr const char* kLogExports = "Lib.NpWebApi2";

// Logs "(null)" in place of optional name pointers, such as the Int initialize name or the service
// name, so that a null pointer is never formatted as a string.
const char* Shown(const char* s) {
    return s != nullptr ? s : "(null)";
}

// Most pointer checks use the default message. Every caller gets kErrInvalidArgument back,
// whatever message is logged.
s32 Invalid(const char* message = "Invalid parameters") {
    LOG_ERROR(kLogExports, "{}", message);
    return kErrInvalidArgument;
}

// A positive result is a new id and is logged. Zero or a negative error code passes through
// unlogged. For example, a result of 0x3 from createUserContext logs "created user_ctx_id = 0x3"
// and returns 0x3.
s32 LogCreated(const char* what, s32 result) {
    if (result > 0) {
        LOG_INFO(kLogExports, "created {} = {:#x}", what, result);
    }
    return result;
}

// Copies the first eight bytes of the id record into a u64 for logging only. memcpy avoids any
// alignment or aliasing requirement on the byte array.
u64 PushContextId(const OrbisNpWebApi2PushEventPushContextId* record) {
    u64 id = 0;
    std::memcpy(&id, record->id, sizeof(id));
    return id;
}

} // namespace

// The exports list is included twice. Here exports expand to nothing and each stub becomes a
// function that logs an error and returns 0. RegisterLib re-includes the list with macros that
// register every entry.
#define NP_WEBAPI2_EXPORT(name, nid)
#define NP_WEBAPI2_STUB(name, nid, library)                                                        \
    s32 name() {                                                                                   \
        LOG_ERROR(kLogExports, "(STUBBED) called");                                                \
        return 0;                                                                                  \
    }
#include "core/libraries/np/np_web_api2/np_web_api2_exports.inc"
#undef NP_WEBAPI2_STUB
#undef NP_WEBAPI2_EXPORT

// ---- contexts ----

s32 sceNpWebApi2Initialize(s32 lib_http_ctx_id, u64 pool_size) {
    // Ordinary library context with no name. The result is either the new lib_ctx_id or an error
    // code from createLibraryContext.
    LOG_DEBUG(kLogExports, "called, lib_http_ctx_id = {:#x}, pool_size = {:#x}", lib_http_ctx_id,
              pool_size);
    return LogCreated("lib_ctx_id",
                      createLibraryContext(lib_http_ctx_id, kKindOrdinary, pool_size, nullptr));
}

// Differs from sceNpWebApi2Initialize only in the context kind passed on.
s32 sceNpWebApi2InitializeForPresence(s32 lib_http_ctx_id, u64 pool_size) {
    LOG_DEBUG(kLogExports, "called, lib_http_ctx_id = {:#x}, pool_size = {:#x}", lib_http_ctx_id,
              pool_size);
    return LogCreated("lib_ctx_id",
                      createLibraryContext(lib_http_ctx_id, kKindPresence, pool_size, nullptr));
}

s32 sceNpWebApi2IntInitialize(const OrbisNpWebApi2IntInitializeArgs* args) {
    // structSize must equal this build's struct size exactly, so a caller passing a larger or
    // smaller layout is rejected before any field is read.
    if (args == nullptr || args->structSize != sizeof(OrbisNpWebApi2IntInitializeArgs)) {
        return Invalid("Invalid arguments");
    }
    LOG_DEBUG(kLogExports, "called, lib_http_ctx_id = {:#x}, pool_size = {:#x}, name = {}",
              args->libHttpCtxId, args->poolSize, Shown(args->name));
    // The Int variants create internal-kind contexts and also hand over the caller's name.
    return LogCreated("lib_ctx_id", createLibraryContext(args->libHttpCtxId, kKindInternal,
                                                         args->poolSize, args->name));
}

s32 sceNpWebApi2IntInitialize2(const OrbisNpWebApi2IntInitialize2Args* args) {
    if (args == nullptr || args->structSize != sizeof(OrbisNpWebApi2IntInitialize2Args)) {
        return Invalid("Invalid arguments");
    }
    LOG_DEBUG(kLogExports,
              "called, lib_http_ctx_id = {:#x}, pool_size = {:#x}, name = {}, "
              "push_config_group = {:#x}",
              args->libHttpCtxId, args->poolSize, Shown(args->name), args->pushConfigGroup);
    // pushConfigGroup is only logged and is not passed to createLibraryContext, so this behaves
    // like sceNpWebApi2IntInitialize.
    return LogCreated("lib_ctx_id", createLibraryContext(args->libHttpCtxId, kKindInternal,
                                                         args->poolSize, args->name));
}

s32 sceNpWebApi2Terminate(s32 lib_ctx_id) {
    LOG_INFO(kLogExports, "called, lib_ctx_id = {:#x}", lib_ctx_id);
    return terminateLibraryContext(lib_ctx_id);
}

s32 sceNpWebApi2CreateUserContext(s32 lib_ctx_id, s32 user_id) {
    // Ids of 0x8000 and above fail here with kErrInvalidLibContextId before the internal lookup.
    // This is the only export that checks the library id range itself.
    if (lib_ctx_id >= 0x8000) {
        LOG_ERROR(kLogExports, "Invalid library context id {:#x}", lib_ctx_id);
        return kErrInvalidLibContextId;
    }
    // A user id of -1 is rejected as an invalid argument. All other values go to
    // createUserContext.
    if (user_id == -1) {
        return Invalid("Invalid user id");
    }
    LOG_DEBUG(kLogExports, "called, lib_ctx_id = {:#x}, user_id = {}", lib_ctx_id, user_id);
    return LogCreated("user_ctx_id", createUserContext(lib_ctx_id, user_id));
}

s32 sceNpWebApi2DeleteUserContext(s32 user_ctx_id) {
    LOG_INFO(kLogExports, "called, user_ctx_id = {:#x}", user_ctx_id);
    return deleteUserContext(user_ctx_id);
}

s32 sceNpWebApi2GetMemoryPoolStats(s32 lib_ctx_id, OrbisNpWebApi2MemoryPoolStats* stats) {
    LOG_INFO(kLogExports, "called, lib_ctx_id = {:#x}, stats = {}", lib_ctx_id,
             static_cast<const void*>(stats));
    return getMemoryPoolStats(lib_ctx_id, stats);
}

void sceNpWebApi2CheckTimeout() {
    LOG_TRACE(kLogExports, "called");
    // Void export: any error from checkTimeout is not reported to the caller.
    checkTimeout();
}

// ---- requests ----

s32 sceNpWebApi2CreateRequest(s32 user_ctx_id, const char* api_group, const char* path,
                              const char* method, const OrbisNpWebApi2ContentParameter* param,
                              s64* request_id) {
    // All three strings are required. The content parameter is optional.
    if (api_group == nullptr || path == nullptr || method == nullptr) {
        return Invalid();
    }
    // A content type is needed only when a body length is given. A null param or a zero
    // contentLength passes this check.
    if (param != nullptr && param->contentLength != 0 && param->contentType == nullptr) {
        LOG_ERROR(kLogExports, "Invalid content parameter");
        return kErrInvalidContentParameter;
    }
    LOG_INFO(kLogExports,
             "called, user_ctx_id = {:#x}, api_group = {}, path = {}, method = {}, "
             "content_length = {}",
             user_ctx_id, api_group, path, method, param != nullptr ? param->contentLength : 0);
    // The id goes to a local first, so a null request_id still lets the request be created. The
    // caller's output is written only when the result is 0 and stays untouched on failure.
    s64 id = 0;
    const s32 result = createRequest(user_ctx_id, api_group, path, method, param, false, &id);
    if (result == 0) {
        LOG_INFO(kLogExports, "created request_id = {:#x}", static_cast<u64>(id));
        if (request_id != nullptr) {
            *request_id = id;
        }
    }
    return result;
}

s32 sceNpWebApi2CreateMultipartRequest(s32 user_ctx_id, const char* api_group, const char* path,
                                       const char* method, s64* request_id) {
    if (api_group == nullptr || path == nullptr || method == nullptr) {
        return Invalid();
    }
    LOG_INFO(kLogExports, "called, user_ctx_id = {:#x}, api_group = {}, path = {}, method = {}",
             user_ctx_id, api_group, path, method);
    s64 id = 0;
    // Multipart requests carry no content parameter here and pass true for the multipart flag.
    // Parts are supplied later through sceNpWebApi2SendMultipartRequest.
    const s32 result = createRequest(user_ctx_id, api_group, path, method, nullptr, true, &id);
    if (result == 0) {
        LOG_INFO(kLogExports, "created request_id = {:#x}", static_cast<u64>(id));
        if (request_id != nullptr) {
            *request_id = id;
        }
    }
    return result;
}

s32 sceNpWebApi2DeleteRequest(s64 request_id) {
    LOG_INFO(kLogExports, "called, request_id = {:#x}", static_cast<u64>(request_id));
    return deleteRequest(request_id);
}

s32 sceNpWebApi2AbortRequest(s64 request_id) {
    LOG_INFO(kLogExports, "called, request_id = {:#x}", static_cast<u64>(request_id));
    return abortRequest(request_id);
}

s32 sceNpWebApi2SetRequestTimeout(s64 request_id, u32 timeout) {
    LOG_INFO(kLogExports, "called, request_id = {:#x}, timeout = {}", static_cast<u64>(request_id),
             timeout);
    return setRequestTimeout(request_id, timeout);
}

s32 sceNpWebApi2AddHttpRequestHeader(s64 request_id, const char* field_name,
                                     const char* field_value) {
    if (field_name == nullptr || field_value == nullptr) {
        return Invalid();
    }
    // For header names that IsSecretHeaderName matches, the log shows "<redacted>" instead of the
    // value. The real value still goes to addHttpRequestHeader.
    LOG_INFO(kLogExports, "called, request_id = {:#x}, field_name = {}, field_value = {}",
             static_cast<u64>(request_id), field_name,
             NpWebApi::IsSecretHeaderName(field_name) ? "<redacted>" : field_value);
    return addHttpRequestHeader(request_id, field_name, field_value);
}

s32 sceNpWebApi2AddWebTraceTag(s64 request_id, const char* value) {
    if (value == nullptr) {
        return Invalid();
    }
    LOG_INFO(kLogExports, "called, request_id = {:#x}, value = {}", static_cast<u64>(request_id),
             value);
    // A trace tag is just a request header with this fixed name, added through the same path as
    // sceNpWebApi2AddHttpRequestHeader.
    return addHttpRequestHeader(request_id, "X-Psn-WebTrace-Tag", value);
}

s32 sceNpWebApi2SendRequest(s64 request_id, const void* data, u64 data_size,
                            OrbisNpWebApi2ResponseInformationOption* option) {
    LOG_INFO(kLogExports, "called, request_id = {:#x}, data = {}, data_size = {}, option = {}",
             static_cast<u64>(request_id), data, data_size, static_cast<const void*>(option));
    // Part index 0 marks a plain, non-multipart send. Null data or a zero size is not rejected
    // here.
    return sendRequest(request_id, 0, data, data_size, option);
}

s32 sceNpWebApi2SendMultipartRequest(s64 request_id, s32 part_index, const void* data,
                                     u64 data_size,
                                     OrbisNpWebApi2ResponseInformationOption* option) {
    // Multipart part indices start at 1, and each part must carry non-empty data, unlike the plain
    // send.
    if (part_index <= 0 || data == nullptr || data_size == 0) {
        return Invalid();
    }
    LOG_WARNING(kLogExports,
                "called, request_id = {:#x}, part_index = {}, data = {}, data_size = {}, "
                "option = {}",
                static_cast<u64>(request_id), part_index, data, data_size,
                static_cast<const void*>(option));
    return sendRequest(request_id, part_index, data, data_size, option);
}

s32 sceNpWebApi2ReadData(s64 request_id, void* data, u64 size) {
    if (data == nullptr || size == 0) {
        return Invalid();
    }
    LOG_INFO(kLogExports, "called, request_id = {:#x}, data = {}, size = {}",
             static_cast<u64>(request_id), data, size);
    // The result of readData is returned unchanged.
    return readData(request_id, data, size);
}

s32 sceNpWebApi2GetHttpResponseHeaderValue(s64 request_id, const char* field_name, char* value,
                                           u64 value_size) {
    if (field_name == nullptr || value == nullptr || value_size == 0) {
        return Invalid();
    }
    LOG_INFO(kLogExports, "called, request_id = {:#x}, field_name = {}, value_size = {}",
             static_cast<u64>(request_id), field_name, value_size);
    // The value buffer is filled and the length output is left null. The length query below uses
    // the opposite combination.
    return getHttpResponseHeaderData(request_id, field_name, value, value_size, nullptr);
}

s32 sceNpWebApi2GetHttpResponseHeaderValueLength(s64 request_id, const char* field_name,
                                                 u64* field_value_length) {
    if (field_name == nullptr || field_value_length == nullptr) {
        return Invalid();
    }
    // Asks only for the length, passing no buffer and size 0, so the same internal call serves
    // both header exports.
    const s32 result =
        getHttpResponseHeaderData(request_id, field_name, nullptr, 0, field_value_length);
    if (result >= 0) {
        // The length is logged only on a non-negative result. On failure it may not have been
        // written.
        LOG_INFO(kLogExports, "field_value_length = {}", *field_value_length);
    }
    return result;
}

// ---- push events ----

s32 sceNpWebApi2PushEventCreateHandle(s32 lib_ctx_id) {
    LOG_DEBUG(kLogExports, "called, lib_ctx_id = {:#x}", lib_ctx_id);
    // A positive result is the new handle id. Otherwise an error code from createPushEventHandle
    // is returned.
    return LogCreated("handle_id", createPushEventHandle(lib_ctx_id));
}

s32 sceNpWebApi2PushEventDeleteHandle(s32 lib_ctx_id, s32 handle_id) {
    LOG_INFO(kLogExports, "called, lib_ctx_id = {:#x}, handle_id = {:#x}", lib_ctx_id, handle_id);
    return deletePushEventHandle(lib_ctx_id, handle_id);
}

s32 sceNpWebApi2PushEventAbortHandle(s32 lib_ctx_id, s32 handle_id) {
    LOG_INFO(kLogExports, "called, lib_ctx_id = {:#x}, handle_id = {:#x}", lib_ctx_id, handle_id);
    return abortPushEventHandle(lib_ctx_id, handle_id);
}

s32 sceNpWebApi2PushEventSetHandleTimeout(s32 lib_ctx_id, s32 handle_id, u32 timeout) {
    LOG_INFO(kLogExports, "called, lib_ctx_id = {:#x}, handle_id = {:#x}, timeout = {}", lib_ctx_id,
             handle_id, timeout);
    return setHandleTimeout(lib_ctx_id, handle_id, timeout);
}

s32 sceNpWebApi2PushEventCreateFilter(s32 lib_ctx_id, s32 handle_id, const char* np_service_name,
                                      u32 np_service_label,
                                      const OrbisNpWebApi2PushEventFilterParameter* filter_param,
                                      u64 filter_param_num) {
    // Rejects an empty or null parameter array, and a named service whose label is 0xFFFFFFFF.
    // With a null service name any label is accepted.
    if (filter_param_num == 0 || (np_service_name != nullptr && np_service_label == 0xFFFFFFFFu) ||
        filter_param == nullptr) {
        return Invalid();
    }
    LOG_DEBUG(kLogExports,
              "called, lib_ctx_id = {:#x}, handle_id = {:#x}, np_service_name = {}, "
              "np_service_label = {:#x}, filter_param_num = {}",
              lib_ctx_id, handle_id, Shown(np_service_name), np_service_label, filter_param_num);
    // Logging only. Each name uses strnlen bounded by its array size, so a value filling the array
    // without a terminator is still read in bounds. A null key array is skipped whatever its
    // count.
    for (u64 i = 0; i < filter_param_num; ++i) {
        const auto& p = filter_param[i];
        LOG_DEBUG(
            kLogExports, "filter_param[{}].data_type.val = {}", i,
            std::string_view(p.dataType.val, strnlen(p.dataType.val, sizeof(p.dataType.val))));
        LOG_DEBUG(kLogExports, "filter_param[{}].extd_data_key_num = {}", i, p.extdDataKeyNum);
        for (u64 k = 0; p.extdDataKey != nullptr && k < p.extdDataKeyNum; ++k) {
            LOG_DEBUG(
                kLogExports, "filter_param[{}].extd_data_key[{}].val = {}", i, k,
                std::string_view(p.extdDataKey[k].val,
                                 strnlen(p.extdDataKey[k].val, sizeof(p.extdDataKey[k].val))));
        }
    }
    // The same parameter array is handed to createPushEventFilter. A positive result is the new
    // filter id.
    return LogCreated("filter_id", createPushEventFilter(lib_ctx_id, handle_id, np_service_name,
                                                         np_service_label, filter_param,
                                                         filter_param_num, false));
}

s32 sceNpWebApi2PushEventDeleteFilter(s32 lib_ctx_id, s32 filter_id) {
    LOG_INFO(kLogExports, "called, lib_ctx_id = {:#x}, filter_id = {:#x}", lib_ctx_id, filter_id);
    return deletePushEventFilter(lib_ctx_id, filter_id);
}

s32 sceNpWebApi2PushEventRegisterCallback(s32 user_ctx_id, s32 filter_id, void* cb_func,
                                          void* user_arg) {
    LOG_DEBUG(kLogExports, "called, user_ctx_id = {:#x}, filter_id = {:#x}, cb_func = {}",
              user_ctx_id, filter_id, cb_func);
    // The null check comes after the log, so rejected calls still show their arguments.
    if (cb_func == nullptr) {
        return Invalid();
    }
    return LogCreated("callback_id",
                      registerPushEventCallback(user_ctx_id, filter_id, cb_func, user_arg));
}

s32 sceNpWebApi2PushEventUnregisterCallback(s32 user_ctx_id, s32 callback_id) {
    LOG_INFO(kLogExports, "called, user_ctx_id = {:#x}, callback_id = {:#x}", user_ctx_id,
             callback_id);
    return unregisterPushEventCallback(user_ctx_id, callback_id);
}

s32 sceNpWebApi2PushEventCreatePushContext(s32 user_ctx_id,
                                           OrbisNpWebApi2PushEventPushContextId* push_ctx_id) {
    if (push_ctx_id == nullptr) {
        return Invalid();
    }
    LOG_DEBUG(kLogExports, "called, user_ctx_id = {:#x}", user_ctx_id);
    // createPushContext writes the id into the caller's record. It is logged only when the result
    // is 0.
    const s32 result = createPushContext(user_ctx_id, push_ctx_id);
    if (result == 0) {
        LOG_INFO(kLogExports, "created push_ctx_id = {:#x}", PushContextId(push_ctx_id));
    }
    return result;
}

s32 sceNpWebApi2PushEventDeletePushContext(
    s32 user_ctx_id, const OrbisNpWebApi2PushEventPushContextId* push_ctx_id) {
    // Deleting or starting a push context needs the record, and its id is read from it for the
    // log.
    if (push_ctx_id == nullptr) {
        return Invalid();
    }
    LOG_INFO(kLogExports, "called, user_ctx_id = {:#x}, push_ctx_id = {:#x}", user_ctx_id,
             PushContextId(push_ctx_id));
    return deletePushContext(user_ctx_id, push_ctx_id);
}

s32 sceNpWebApi2PushEventStartPushContextCallback(
    s32 user_ctx_id, const OrbisNpWebApi2PushEventPushContextId* push_ctx_id) {
    if (push_ctx_id == nullptr) {
        return Invalid();
    }
    LOG_INFO(kLogExports, "called, user_ctx_id = {:#x}, push_ctx_id = {:#x}", user_ctx_id,
             PushContextId(push_ctx_id));
    return startPushContextCallback(user_ctx_id, push_ctx_id);
}

s32 sceNpWebApi2PushEventRegisterPushContextCallback(s32 user_ctx_id, s32 filter_id, void* cb_func,
                                                     void* user_arg) {
    LOG_DEBUG(kLogExports, "called, user_ctx_id = {:#x}, filter_id = {:#x}, cb_func = {}",
              user_ctx_id, filter_id, cb_func);
    if (cb_func == nullptr) {
        return Invalid();
    }
    // Registration goes through the push-context path rather than registerPushEventCallback. A
    // positive result is the callback id.
    return LogCreated("callback_id",
                      registerPushContextCallback(user_ctx_id, filter_id, cb_func, user_arg));
}

s32 sceNpWebApi2PushEventUnregisterPushContextCallback(s32 user_ctx_id, s32 callback_id) {
    LOG_INFO(kLogExports, "called, user_ctx_id = {:#x}, callback_id = {:#x}", user_ctx_id,
             callback_id);
    return unregisterPushContextCallback(user_ctx_id, callback_id);
}

// ---- registration ----

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // Hooks processPushEvents into NpManager's callback list under the key "npwebapi2_push", so
    // queued push events are handled when NpManager runs its callbacks.
    NpManager::RegisterNpCallback("npwebapi2_push", [] { processPushEvents(); });
// Real exports are registered under libSceNpWebApi2 as both library and module. Stubs keep the
// library name listed for them, with the same module.
#define NP_WEBAPI2_EXPORT(name, nid)                                                               \
    sym->AddSymbol(nid, "libSceNpWebApi2", "libSceNpWebApi2", 0,                                   \
                   reinterpret_cast<const void*>(&name));
#define NP_WEBAPI2_STUB(name, nid, library)                                                        \
    sym->AddSymbol(nid, library, "libSceNpWebApi2", 0, reinterpret_cast<const void*>(&name));
#include "core/libraries/np/np_web_api2/np_web_api2_exports.inc"
#undef NP_WEBAPI2_STUB
#undef NP_WEBAPI2_EXPORT
}

} // namespace Libraries::Np::NpWebApi2
