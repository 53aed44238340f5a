/*
 * Declares the matchmaking exports and the loader hook RegisterLib. sceNpMatching2Initialize must
 * come first: until then, and after sceNpMatching2Terminate, every other export except the
 * log-and-return-0 ones fails with kErrNotInitialized. A context from CreateContext or
 * CreateContextA yields the ctxId that the per-context calls take. Each request export writes a
 * requestId at once, and the locally answered ones queue an event carrying that id and the request
 * callback. The connection-status getter answers immediately from the context's cached rooms and
 * peers.
 */
#pragma once

// The console's matchmaking library (libSceNpMatching2): contexts, callbacks, room
// requests to the QuillNet server, answers from the room cache and the room members'
// peer connections.

#include "common/types.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"

namespace Core::Loader {
// Forward declaration only; RegisterLib takes a pointer to it.
class SymbolsResolver;
}

namespace Libraries::Np::NpMatching2 {

using RequestOpt = const OrbisNpMatching2RequestOptParam*;

// param must be non-null, with a size field at offset 32 equal to 40 or 48. A second call before
// sceNpMatching2Terminate gives kErrAlreadyInitialized.
s32 sceNpMatching2Initialize(const void* param);
s32 sceNpMatching2Terminate();
s32 sceNpMatching2CreateContext(const void* param, u16* ctxId);
s32 sceNpMatching2CreateContextA(const void* param, u16* ctxId);
s32 sceNpMatching2DestroyContext(u16 ctxId);
// timeout is accepted but only logged; the network check comes before the context lookup.
s32 sceNpMatching2ContextStart(u16 ctxId, u64 timeout);
s32 sceNpMatching2ContextStop(u16 ctxId);
s32 sceNpMatching2RegisterContextCallback(void* callback, void* userdata);
s32 sceNpMatching2RegisterRoomEventCallback(u16 ctxId, void* callback, void* userdata);
s32 sceNpMatching2RegisterRoomMessageCallback(u16 ctxId, void* callback, void* userdata);
s32 sceNpMatching2RegisterLobbyEventCallback(u16 ctxId, void* callback, void* userdata);
s32 sceNpMatching2RegisterLobbyMessageCallback(u16 ctxId, void* callback, void* userdata);
s32 sceNpMatching2RegisterSignalingCallback(u16 ctxId, void* callback, void* userdata);
s32 sceNpMatching2SetDefaultRequestOptParam(u16 ctxId, RequestOpt requestOpt);
s32 sceNpMatching2GetServerId(u16 ctxId, u16* serverId);

// Each request export writes *requestId before handing the request on, so the id is set even when
// the hand-over reports an error.
s32 sceNpMatching2CreateJoinRoom(u16 ctxId, const void* request, RequestOpt opt, u32* requestId);
s32 sceNpMatching2CreateJoinRoomA(u16 ctxId, const void* request, RequestOpt opt, u32* requestId);
s32 sceNpMatching2JoinRoom(u16 ctxId, const void* request, RequestOpt opt, u32* requestId);
s32 sceNpMatching2JoinRoomA(u16 ctxId, const void* request, RequestOpt opt, u32* requestId);
s32 sceNpMatching2LeaveRoom(u16 ctxId, const void* request, RequestOpt opt, u32* requestId);
s32 sceNpMatching2KickoutRoomMember(u16 ctxId, const void* request, RequestOpt opt, u32* requestId);
s32 sceNpMatching2SearchRoom(u16 ctxId, const void* request, RequestOpt opt, u32* requestId);
s32 sceNpMatching2SetUserInfo(u16 ctxId, const void* request, RequestOpt opt, u32* requestId);
s32 sceNpMatching2SendRoomMessage(u16 ctxId, const void* request, RequestOpt opt, u32* requestId);
s32 sceNpMatching2SetRoomDataExternal(u16 ctxId, const void* request, RequestOpt opt,
                                      u32* requestId);
s32 sceNpMatching2SetRoomDataInternal(u16 ctxId, const void* request, RequestOpt opt,
                                      u32* requestId);
s32 sceNpMatching2GetWorldInfoList(u16 ctxId, const void* request, RequestOpt opt, u32* requestId);
s32 sceNpMatching2GetRoomDataExternalList(u16 ctxId, const void* request, RequestOpt opt,
                                          u32* requestId);
s32 sceNpMatching2GetRoomMemberDataExternalList(u16 ctxId, const void* request, RequestOpt opt,
                                                u32* requestId);
s32 sceNpMatching2GetUserInfoList(u16 ctxId, const void* request, RequestOpt opt, u32* requestId);
s32 sceNpMatching2GetUserInfoListA(u16 ctxId, const void* request, RequestOpt opt, u32* requestId);
s32 sceNpMatching2GetRoomDataInternal(u16 ctxId, const void* request, RequestOpt opt,
                                      u32* requestId);
s32 sceNpMatching2SignalingGetPingInfo(u16 ctxId, const void* request, RequestOpt opt,
                                       u32* requestId);
// status, peerAddr and peerPort may each be null; a member absent from the cached room reports
// status 0.
s32 sceNpMatching2SignalingGetConnectionStatus(u16 ctxId, u64 roomId, u16 memberId, s32* status,
                                               void* peerAddr, u16* peerPort);
s32 sceNpMatching2SignalingGetConnectionInfo(u16 ctxId, u64 roomId, u16 memberId, u32 code,
                                             void* info);
s32 sceNpMatching2SignalingGetConnectionInfoA(u16 ctxId, u64 roomId, u16 memberId, u32 code,
                                              void* info);

// The declarations from here on only log and return 0; those taking a ctxId just put it in the log
// line.
s32 sceNpMatching2AbortContextStart(u16 ctxId);
s32 sceNpMatching2GetMemoryInfo();
s32 sceNpMatching2GetSslMemoryInfo();
s32 sceNpMatching2GetRoomMemberIdListLocal();
s32 sceNpMatching2GetRoomPasswordLocal();
s32 sceNpMatching2GetSignalingOptParamLocal();
s32 sceNpMatching2GetLobbyInfoList();
s32 sceNpMatching2GetLobbyMemberDataInternal();
s32 sceNpMatching2GetLobbyMemberDataInternalList();
s32 sceNpMatching2GetRoomMemberDataInternal();
s32 sceNpMatching2GrantRoomOwner(u16 ctxId);
s32 sceNpMatching2JoinLobby(u16 ctxId);
s32 sceNpMatching2LeaveLobby();
s32 sceNpMatching2SendLobbyChatMessage();
s32 sceNpMatching2SendRoomChatMessage(u16 ctxId);
s32 sceNpMatching2SetLobbyMemberDataInternal();
s32 sceNpMatching2SetRoomMemberDataInternal();
s32 sceNpMatching2SetSignalingOptParam();
s32 sceNpMatching2SignalingGetPeerNetInfo();
s32 sceNpMatching2SignalingCancelPeerNetInfo();
s32 sceNpMatching2SignalingGetLocalNetInfo(u16 ctxId);
s32 sceNpMatching2SignalingGetPeerNetInfoResult();

/// Registers the 58 exports and hands the NP handler matchmaking's attach and reply
/// routing.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpMatching2
