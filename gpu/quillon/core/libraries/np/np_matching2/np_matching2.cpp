// The matchmaking library's exports: argument checks, the initialised flag, the
// dispatcher's start and stop, and the hand-over to the contexts, the request builders
// and the room cache.

#include "core/libraries/np/np_matching2/np_matching2.h"

#include <cstring>
#include <memory>

#include <arpa/inet.h>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "core/libraries/np/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_matching2/np_matching2_signaling.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Np::NpMatching2 {

namespace {

// Tag for every log line in this file, including those written through M2_FAIL_AS.
constexpr const char* kLog = "Lib.NpMatching2";

// Logs message at error level and returns code from the enclosing export. The do/while(0) wrapper
// makes it a single statement after an unbraced if.
#define M2_FAIL(code, message)                                                                     \
    do {                                                                                           \
        LOG_ERROR(kLog, message);                                                                  \
        return code;                                                                               \
    } while (0)

// Returns kErrNotInitialized from the enclosing export until sceNpMatching2Initialize has set the
// flag, and again after sceNpMatching2Terminate has cleared it.
#define M2_CHECK_INIT()                                                                            \
    if (!IsInitialized()) {                                                                        \
        M2_FAIL(kErrNotInitialized, "not initialized");                                            \
    }

// The same for the shared helpers: the line names the export that called them.
#define M2_FAIL_AS(function, code, message)                                                        \
    do {                                                                                           \
        if (::Common::Log::ShouldLog(::spdlog::level::Error)) {                                    \
            ::Common::Log::Write(kLog, ::spdlog::level::Error, __FILE__, __LINE__, function,       \
                                 message);                                                         \
        }                                                                                          \
        return code;                                                                               \
    } while (0)

/// The shared steps of a request after its call was logged: checks, the request
/// callback, the request id, then the hand-over.
template <typename HandOn>
s32 Request(const char* function, u16 ctxId, const void* request, RequestOpt opt, u32* requestId,
            HandOn handOn) {
    // Initialisation is checked before the pointers, so an uninitialised library reports
    // kErrNotInitialized even for null arguments.
    if (!IsInitialized()) {
        M2_FAIL_AS(function, kErrNotInitialized, "not initialized");
    }
    if (request == nullptr || requestId == nullptr) {
        M2_FAIL_AS(function, kErrInvalidArgument, "request or requestId null");
    }
    // The context is looked up only after both pointers pass, so an unknown ctxId with a null
    // request reports kErrInvalidArgument.
    ContextObject* ctx = ContextManager::Instance().Get(ctxId);
    if (ctx == nullptr) {
        M2_FAIL_AS(function, kErrInvalidContextId, "invalid context id");
    }
    // The per-request callback is recorded on the context before handOn runs, because local
    // answers take it back through ConsumeRequestCallback in QueueLocalAnswer.
    StoreRequestCallback(ctx, opt);
    // The id is written to the caller before the hand-over, so it is set even when handOn returns
    // an error.
    const u32 id = AllocRequestId();
    *requestId = id;
    // aVariant is copied under the context lock, and the lock is released before handOn, so the
    // hand-over runs without holding ctx->lock.
    bool aVariant = false;
    {
        std::lock_guard guard(ctx->lock);
        aVariant = ctx->aVariant;
    }
    return handOn(*ctx, id, aVariant);
}

// Expects ctxId and opt to be in scope, as they are in every request export.
#define M2_LOG_REQUEST() LOG_INFO(kLog, "called ctxId={} requestOpt={}", ctxId, fmt::ptr(opt))

// slot is a pointer to member naming which CallbackPair of the context to overwrite. A later
// registration replaces the earlier pair, and a null callback is stored as given.
s32 RegisterCallback(const char* function, u16 ctxId, void* callback, void* userdata,
                     CallbackPair ContextObject::*slot) {
    if (!IsInitialized()) {
        M2_FAIL_AS(function, kErrNotInitialized, "not initialized");
    }
    ContextObject* ctx = ContextManager::Instance().Get(ctxId);
    if (ctx == nullptr) {
        M2_FAIL_AS(function, kErrInvalidContextId, "invalid context id");
    }
    std::lock_guard guard(ctx->lock);
    ctx->*slot = {callback, userdata};
    return 0;
}

// Answers a request locally, without the server. The event takes the request callback that Request
// stored, is due at the current time, and carries data together with payload, whose shared
// ownership moves into the queued event.
void QueueLocalAnswer(ContextObject& ctx, u32 reqId, u16 event, const void* data,
                      PayloadRef payload) {
    // Consuming the callback here pairs with StoreRequestCallback in Request; the event keeps the
    // function and argument as they are at this moment.
    const CallbackPair callback = ConsumeRequestCallback(&ctx);
    PendingEvent e;
    e.kind = static_cast<u32>(EventKind::Request);
    e.ctxId = ctx.id;
    e.due = SteadyNowNs();
    e.requestId = reqId;
    e.requestEvent = event;
    e.requestCallback = callback.function;
    e.requestCallbackArg = callback.arg;
    e.requestData = data;
    e.payload = std::move(payload);
    ScheduleEvent(std::move(e));
}

// Reads the first eight bytes of the request as the room id; memcpy avoids any alignment
// requirement on the caller's buffer. Request has already rejected a null request.
u64 RoomIdOf(const void* request) {
    u64 roomId = 0;
    std::memcpy(&roomId, request, sizeof(roomId));
    return roomId;
}

} // namespace

// Reads from param a pool size at offset 0, a priority at 16, a stack size at 24 and a struct size
// at 32. When the size is 48 it also reads an SSL pool size at 40. The values are only logged and
// not kept.
s32 sceNpMatching2Initialize(const void* param) {
    LOG_INFO(kLog, "called param={}", fmt::ptr(param));
    if (IsInitialized()) {
        M2_FAIL(kErrAlreadyInitialized, "already initialized");
    }
    u64 size = 0;
    if (param != nullptr) {
        // The size is read first because the validity check below depends on it; with a null param
        // it stays 0 and the check fails.
        std::memcpy(&size, static_cast<const u8*>(param) + 32, sizeof(size));
    }
    // Only sizes 40 and 48 pass; a size of 44, for example, gives kErrInvalidArgument.
    if (param == nullptr || (size != 40 && size != 48)) {
        M2_FAIL(kErrInvalidArgument, "param null or invalid size");
    }
    u64 poolSize = 0;
    s32 priority = 0;
    u64 stackSize = 0;
    std::memcpy(&poolSize, param, 8);
    std::memcpy(&priority, static_cast<const u8*>(param) + 16, 4);
    std::memcpy(&stackSize, static_cast<const u8*>(param) + 24, 8);
    if (size == 48) {
        u64 sslPoolSize = 0;
        std::memcpy(&sslPoolSize, static_cast<const u8*>(param) + 40, 8);
        LOG_INFO(kLog, "poolSize={:#x} priority={} stackSize={:#x} size={} sslPoolSize={:#x}",
                 poolSize, priority, stackSize, size, sslPoolSize);
    } else {
        LOG_INFO(kLog, "poolSize={:#x} priority={} stackSize={:#x} size={}", poolSize, priority,
                 stackSize, size);
    }
    // The dispatcher is started before the flag is set, so no export sees the library as
    // initialised before events can be queued.
    InitEventDispatcher();
    SetInitialized(true);
    return 0;
}

s32 sceNpMatching2Terminate() {
    LOG_INFO(kLog, "called");
    M2_CHECK_INIT();
    // The flag is cleared first, so further exports fail with kErrNotInitialized. Then the
    // dispatcher is stopped, and only then are all contexts reset.
    SetInitialized(false);
    TermEventDispatcher();
    ContextManager::Instance().Reset();
    return 0;
}

// Reads from param an OrbisNpId pointer at offset 0, the service label at 24 and a size field at
// 32 that must equal 40. The context is created with the last argument false.
s32 sceNpMatching2CreateContext(const void* param, u16* ctxId) {
    LOG_INFO(kLog, "called param={} ctxId={}", fmt::ptr(param), fmt::ptr(ctxId));
    M2_CHECK_INIT();
    u64 size = 0;
    const OrbisNpId* npId = nullptr;
    u32 serviceLabel = 0;
    if (param != nullptr) {
        std::memcpy(&npId, param, sizeof(npId));
        std::memcpy(&serviceLabel, static_cast<const u8*>(param) + 24, 4);
        std::memcpy(&size, static_cast<const u8*>(param) + 32, 8);
        LOG_INFO(kLog, "npId={} serviceLabel={:#x} size={}", fmt::ptr(npId), serviceLabel, size);
    }
    // ctxId is checked together with the size, after the param fields have already been read and
    // logged.
    if (param == nullptr || ctxId == nullptr || size != 40) {
        M2_FAIL(kErrInvalidArgument, "param null, invalid size, or ctxId null");
    }
    return ContextManager::Instance().CreateContext(npId, serviceLabel, ctxId, false);
}

// Reads from param the user id at 0, the service label at 4 and a size field at 8 that must equal
// 16. The NpId comes from the handler for that user, and the context is created with the last
// argument true.
s32 sceNpMatching2CreateContextA(const void* param, u16* ctxId) {
    LOG_INFO(kLog, "called param={} ctxId={}", fmt::ptr(param), fmt::ptr(ctxId));
    M2_CHECK_INIT();
    u64 size = 0;
    s32 userId = 0;
    u32 serviceLabel = 0;
    if (param != nullptr) {
        std::memcpy(&userId, param, 4);
        std::memcpy(&serviceLabel, static_cast<const u8*>(param) + 4, 4);
        std::memcpy(&size, static_cast<const u8*>(param) + 8, 8);
        LOG_INFO(kLog, "userId={} serviceLabel={:#x} size={}", userId, serviceLabel, size);
    }
    if (param == nullptr || ctxId == nullptr || size != 16) {
        M2_FAIL(kErrInvalidArgument, "param null, invalid size, or ctxId null");
    }
    const OrbisNpId npId = NpHandler::GetInstance().GetNpId(userId);
    return ContextManager::Instance().CreateContext(&npId, serviceLabel, ctxId, true);
}

s32 sceNpMatching2DestroyContext(u16 ctxId) {
    LOG_INFO(kLog, "called ctxId={}", ctxId);
    M2_CHECK_INIT();
    if (!ContextManager::Instance().Destroy(ctxId)) {
        M2_FAIL(kErrInvalidContextId, "invalid context id");
    }
    return 0;
}

// timeout is only logged. The network connection is checked before the context manager, so a
// disconnected emulator reports kErrNotConnectedToNetwork even for an unknown ctxId.
s32 sceNpMatching2ContextStart(u16 ctxId, u64 timeout) {
    LOG_INFO(kLog, "called ctxId={} timeout={}", ctxId, timeout);
    M2_CHECK_INIT();
    if (!EmulatorSettingsImpl::IsConnectedToNetwork()) {
        M2_FAIL(kErrNotConnectedToNetwork, "not connected to network");
    }
    // A non-zero result from the context manager is passed back as is, and MmContextStart is then
    // not called.
    const s32 result = ContextManager::Instance().Start(ctxId);
    if (result != 0) {
        return result;
    }
    MmContextStart(ctxId);
    return 0;
}

s32 sceNpMatching2ContextStop(u16 ctxId) {
    LOG_INFO(kLog, "called ctxId={}", ctxId);
    M2_CHECK_INIT();
    const s32 result = ContextManager::Instance().Stop(ctxId);
    if (result != 0) {
        return result;
    }
    // A non-zero answer from MmContextStop makes the stop finish here through CompleteStop, and
    // that answer is returned. With 0, CompleteStop is not called here.
    const s32 sent = MmContextStop(ctxId);
    if (sent != 0) {
        ContextManager::Instance().CompleteStop(ctxId);
    }
    return sent;
}

// Not tied to a context: ApplyContextCallback takes only the callback and userdata.
s32 sceNpMatching2RegisterContextCallback(void* callback, void* userdata) {
    LOG_INFO(kLog, "called callback={} userdata={}", fmt::ptr(callback), fmt::ptr(userdata));
    M2_CHECK_INIT();
    ContextManager::Instance().ApplyContextCallback(callback, userdata);
    return 0;
}

s32 sceNpMatching2RegisterRoomEventCallback(u16 ctxId, void* callback, void* userdata) {
    LOG_INFO(kLog, "called ctxId={} userdata={}", ctxId, fmt::ptr(userdata));
    // __func__ makes RegisterCallback's error lines name this export.
    return RegisterCallback(__func__, ctxId, callback, userdata, &ContextObject::roomEventCallback);
}

s32 sceNpMatching2RegisterRoomMessageCallback(u16 ctxId, void* callback, void* userdata) {
    LOG_INFO(kLog, "called ctxId={} userdata={}", ctxId, fmt::ptr(userdata));
    return RegisterCallback(__func__, ctxId, callback, userdata,
                            &ContextObject::roomMessageCallback);
}

s32 sceNpMatching2RegisterLobbyEventCallback(u16 ctxId, void* callback, void* userdata) {
    LOG_INFO(kLog, "called ctxId={} userdata={}", ctxId, fmt::ptr(userdata));
    return RegisterCallback(__func__, ctxId, callback, userdata,
                            &ContextObject::lobbyEventCallback);
}

s32 sceNpMatching2RegisterLobbyMessageCallback(u16 ctxId, void* callback, void* userdata) {
    LOG_INFO(kLog, "called ctxId={} userdata={}", ctxId, fmt::ptr(userdata));
    return RegisterCallback(__func__, ctxId, callback, userdata,
                            &ContextObject::lobbyMessageCallback);
}

s32 sceNpMatching2RegisterSignalingCallback(u16 ctxId, void* callback, void* userdata) {
    LOG_INFO(kLog, "called ctxId={} userdata={}", ctxId, fmt::ptr(userdata));
    return RegisterCallback(__func__, ctxId, callback, userdata, &ContextObject::signalingCallback);
}

// Sets the context's defaultRequestCallback, which is separate from the per-request callback that
// Request records through StoreRequestCallback.
s32 sceNpMatching2SetDefaultRequestOptParam(u16 ctxId, RequestOpt requestOpt) {
    LOG_INFO(kLog, "called ctxId={} requestOpt={}", ctxId, fmt::ptr(requestOpt));
    M2_CHECK_INIT();
    if (requestOpt == nullptr) {
        M2_FAIL(kErrInvalidArgument, "requestOpt null");
    }
    ContextObject* ctx = ContextManager::Instance().Get(ctxId);
    if (ctx == nullptr) {
        M2_FAIL(kErrInvalidContextId, "invalid context id");
    }
    std::lock_guard guard(ctx->lock);
    ctx->defaultRequestCallback = {requestOpt->callback, requestOpt->arg};
    return 0;
}

// After the init and pointer checks the answer is always 1; ctxId is only logged and never looked
// up.
s32 sceNpMatching2GetServerId(u16 ctxId, u16* serverId) {
    LOG_INFO(kLog, "called ctxId={}", ctxId);
    M2_CHECK_INIT();
    if (serverId == nullptr) {
        M2_FAIL(kErrInvalidArgument, "serverId null");
    }
    *serverId = 1;
    return 0;
}

// ---- room requests ----

#define M2_ROOM_REQUEST(name, call)                                                                \
    s32 name(u16 ctxId, const void* request, RequestOpt opt, u32* requestId) {                     \
        M2_LOG_REQUEST();                                                                          \
        return Request(__func__, ctxId, request, opt, requestId,                                   \
                       [&](ContextObject&, u32 id, [[maybe_unused]] bool aVariant) {               \
                           call;                                                                   \
                           return 0;                                                               \
                       });                                                                         \
    }

// Each line defines an export that runs Request and hands the request to the named Mm function,
// returning 0 whatever that function does. Only the four list and search calls receive aVariant,
// and sceNpMatching2GetUserInfoListA passes true however the context was created.
M2_ROOM_REQUEST(sceNpMatching2CreateJoinRoom, MmCreateJoinRoom(ctxId, id, request))
M2_ROOM_REQUEST(sceNpMatching2CreateJoinRoomA, MmCreateJoinRoomA(ctxId, id, request))
M2_ROOM_REQUEST(sceNpMatching2JoinRoom, MmJoinRoom(ctxId, id, request))
M2_ROOM_REQUEST(sceNpMatching2JoinRoomA, MmJoinRoomA(ctxId, id, request))
M2_ROOM_REQUEST(sceNpMatching2LeaveRoom, MmLeaveRoom(ctxId, id, request))
M2_ROOM_REQUEST(sceNpMatching2KickoutRoomMember, MmKickoutRoomMember(ctxId, id, request))
M2_ROOM_REQUEST(sceNpMatching2SearchRoom, MmSearchRoom(ctxId, id, request, aVariant))
M2_ROOM_REQUEST(sceNpMatching2SetUserInfo, MmSetUserInfo(ctxId, id, request))
M2_ROOM_REQUEST(sceNpMatching2SetRoomDataExternal, MmSetRoomDataExternal(ctxId, id, request))
M2_ROOM_REQUEST(sceNpMatching2SetRoomDataInternal, MmSetRoomDataInternal(ctxId, id, request))
M2_ROOM_REQUEST(sceNpMatching2GetWorldInfoList, MmGetWorldInfoList(ctxId, id, request))
M2_ROOM_REQUEST(sceNpMatching2GetRoomDataExternalList,
                MmGetRoomDataExternalList(ctxId, id, request, aVariant))
M2_ROOM_REQUEST(sceNpMatching2GetRoomMemberDataExternalList,
                MmGetRoomMemberDataExternalList(ctxId, id, request, aVariant))
M2_ROOM_REQUEST(sceNpMatching2GetUserInfoList, MmGetUserInfoList(ctxId, id, request, aVariant))
M2_ROOM_REQUEST(sceNpMatching2GetUserInfoListA, MmGetUserInfoList(ctxId, id, request, true))

s32 sceNpMatching2SendRoomMessage(u16 ctxId, const void* request, RequestOpt opt, u32* requestId) {
    M2_LOG_REQUEST();
    // Unlike the M2_ROOM_REQUEST exports, this one returns MmSendRoomMessage's result to the
    // caller.
    return Request(__func__, ctxId, request, opt, requestId, [&](ContextObject&, u32 id, bool) {
        return MmSendRoomMessage(ctxId, id, request);
    });
}

s32 sceNpMatching2GetRoomDataInternal(u16 ctxId, const void* request, RequestOpt opt,
                                      u32* requestId) {
    M2_LOG_REQUEST();
    return Request(__func__, ctxId, request, opt, requestId, [&](ContextObject& ctx, u32 id, bool) {
        // A payload of its own per answer: a later answer must not free what this one's
        // callback reads.
        auto payload = std::make_shared<CallbackPayload>();
        // The answer is built from the context's cache for the room id in the request and queued
        // locally with event code 0x010A.
        const void* data = BuildGetRoomDataInternalPayload(ctx, *payload, RoomIdOf(request));
        // When the builder returns null, the event is still queued with null data, and no payload
        // is attached.
        QueueLocalAnswer(ctx, id, 0x010A, data, data != nullptr ? payload : nullptr);
        return 0;
    });
}

s32 sceNpMatching2SignalingGetPingInfo(u16 ctxId, const void* request, RequestOpt opt,
                                       u32* requestId) {
    M2_LOG_REQUEST();
    return Request(__func__, ctxId, request, opt, requestId, [&](ContextObject& ctx, u32 id, bool) {
        auto payload = std::make_shared<CallbackPayload>();
        const void* data = BuildSignalingGetPingInfoPayload(ctx, *payload, RoomIdOf(request));
        // Queued with event code 0x0E01; here the payload is attached even when data is null.
        QueueLocalAnswer(ctx, id, 0x0E01, data, payload);
        return 0;
    });
}

// Answered at once from the context's room cache. A member not cached in that room reads status 0
// with success, and all three outputs are optional.
s32 sceNpMatching2SignalingGetConnectionStatus(u16 ctxId, u64 roomId, u16 memberId, s32* status,
                                               void* peerAddr, u16* peerPort) {
    LOG_INFO(kLog, "called ctxId={} roomId={} memberId={}", ctxId, roomId, memberId);
    M2_CHECK_INIT();
    ContextObject* ctx = ContextManager::Instance().Get(ctxId);
    if (ctx == nullptr) {
        M2_FAIL(kErrInvalidContextId, "invalid context id");
    }
    // The lock covers both lookups and the insertion into peers below.
    std::lock_guard guard(ctx->lock);
    const auto room = ctx->rooms.find(roomId);
    const MemberCache* member = nullptr;
    if (room != ctx->rooms.end()) {
        if (auto it = room->second.members.find(memberId); it != room->second.members.end()) {
            member = &it->second;
        }
    }
    if (member == nullptr) {
        if (status != nullptr) {
            *status = 0;
        }
        LOG_INFO(kLog, "member={} is not in room={}, status=inactive", memberId, roomId);
        return 0;
    }
    // A peer entry is created on the first query from the member's cached address, port and
    // handle, starting at state 1.
    auto peer = ctx->peers.find(memberId);
    if (peer == ctx->peers.end()) {
        PeerInfo info;
        info.addr = member->addr;
        info.port = member->port;
        info.memberId = memberId;
        info.onlineId = member->npId.handle;
        info.state = 1;
        peer = ctx->peers.emplace(memberId, info).first;
    }
    // Any peer state other than 2 is reported as 1, so status is only ever 0, 1 or 2.
    const s32 value = peer->second.state == 2 ? 2 : 1;
    if (status != nullptr) {
        *status = value;
    }
    if (peerAddr != nullptr) {
        // Copies four bytes of the stored address as they are.
        std::memcpy(peerAddr, &peer->second.addr, 4);
    }
    // The port is returned in the byte order it is stored in; the log below converts it with
    // ntohs.
    if (peerPort != nullptr) {
        *peerPort = peer->second.port;
    }
    LOG_INFO(kLog, "member={} is in room={}, status={} addr={:#x}:{}", memberId, roomId, value,
             peer->second.addr, ntohs(peer->second.port));
    return 0;
}

s32 sceNpMatching2SignalingGetConnectionInfo(u16 ctxId, u64 roomId, u16 memberId, u32 code,
                                             void* info) {
    LOG_INFO(kLog, "called ctxId={} roomId={} memberId={} code={}", ctxId, roomId, memberId, code);
    M2_CHECK_INIT();
    ContextObject* ctx = ContextManager::Instance().Get(ctxId);
    if (ctx == nullptr) {
        M2_FAIL(kErrInvalidContextId, "invalid context id");
    }
    // The last argument false selects the plain variant; sceNpMatching2SignalingGetConnectionInfoA
    // passes true after the same checks.
    return FillMatching2ConnectionInfo(*ctx, roomId, memberId, code, info, false);
}

s32 sceNpMatching2SignalingGetConnectionInfoA(u16 ctxId, u64 roomId, u16 memberId, u32 code,
                                              void* info) {
    LOG_INFO(kLog, "called ctxId={} roomId={} memberId={} code={}", ctxId, roomId, memberId, code);
    M2_CHECK_INIT();
    ContextObject* ctx = ContextManager::Instance().Get(ctxId);
    if (ctx == nullptr) {
        M2_FAIL(kErrInvalidContextId, "invalid context id");
    }
    return FillMatching2ConnectionInfo(*ctx, roomId, memberId, code, info, true);
}

// ---- not implemented: they answer 0 and do nothing ----

#define M2_STUB(name)                                                                              \
    s32 name() {                                                                                   \
        LOG_INFO(kLog, "called");                                                                  \
        return 0;                                                                                  \
    }
// Like M2_STUB, but for exports that take a context id, which only goes into the log line.
#define M2_STUB_CTX(name)                                                                          \
    s32 name(u16 ctxId) {                                                                          \
        LOG_INFO(kLog, "called, ctxId = {}", ctxId);                                               \
        return 0;                                                                                  \
    }

// These exports check neither initialisation nor the context; they log and return 0.
M2_STUB_CTX(sceNpMatching2AbortContextStart)
M2_STUB(sceNpMatching2GetMemoryInfo)
M2_STUB(sceNpMatching2GetSslMemoryInfo)
M2_STUB(sceNpMatching2GetRoomMemberIdListLocal)
M2_STUB(sceNpMatching2GetRoomPasswordLocal)
M2_STUB(sceNpMatching2GetSignalingOptParamLocal)
M2_STUB(sceNpMatching2GetLobbyInfoList)
M2_STUB(sceNpMatching2GetLobbyMemberDataInternal)
M2_STUB(sceNpMatching2GetLobbyMemberDataInternalList)
M2_STUB(sceNpMatching2GetRoomMemberDataInternal)
M2_STUB_CTX(sceNpMatching2GrantRoomOwner)
M2_STUB_CTX(sceNpMatching2JoinLobby)
M2_STUB(sceNpMatching2LeaveLobby)
M2_STUB(sceNpMatching2SendLobbyChatMessage)
M2_STUB_CTX(sceNpMatching2SendRoomChatMessage)
M2_STUB(sceNpMatching2SetLobbyMemberDataInternal)
M2_STUB(sceNpMatching2SetRoomMemberDataInternal)
M2_STUB(sceNpMatching2SetSignalingOptParam)
M2_STUB(sceNpMatching2SignalingGetPeerNetInfo)
M2_STUB(sceNpMatching2SignalingCancelPeerNetInfo)
M2_STUB_CTX(sceNpMatching2SignalingGetLocalNetInfo)
M2_STUB(sceNpMatching2SignalingGetPeerNetInfoResult)

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
// Each entry in the included list expands to one AddSymbol call with its nid, libSceNpMatching2 as
// both the library and module name, 0, and the export's address.
#define NP_MATCHING2_EXPORT(name, nid)                                                             \
    sym->AddSymbol(nid, "libSceNpMatching2", "libSceNpMatching2", 0,                               \
                   reinterpret_cast<const void*>(&name));
#include "core/libraries/np/np_matching2/np_matching2_exports.inc"
#undef NP_MATCHING2_EXPORT
    // Runs after every export has been added to the resolver.
    InstallHandlerHooks();
}

} // namespace Libraries::Np::NpMatching2
