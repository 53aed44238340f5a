#pragma once

// Matchmaking's side of the online client: attach and detach, the request builders
// (commands 100 to 115) with the table of requests in flight, the synchronous peer
// address query, and the incoming half: replies, room events and room messages.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/libraries/np/np_matching2/np_matching2_internal.h"

namespace QuillNet {
class QuillNetClient;
struct NotifyRoomEvent;
struct NotifyRoomMessage;
} // namespace QuillNet

namespace Libraries::Np::NpMatching2 {

enum class MmCommand : u16 {
    ContextStart = 100,
    CreateJoinRoom = 101,
    JoinRoom = 102,
    LeaveRoom = 103,
    SearchRoom = 104,
    RequestSignalingInfos = 105,
    ContextStop = 106,
    SetUserInfo = 107,
    SetRoomDataInternal = 108,
    SetRoomDataExternal = 109,
    KickoutRoomMember = 110,
    GetWorldInfoList = 111,
    GetRoomDataExternalList = 112,
    GetUserInfoList = 113,
    GetRoomMemberDataExternalList = 114,
    SendRoomMessage = 115,
};

struct PendingRequest {
    u16 ctxId = 0;
    u32 requestId = 0;
    u16 event = 0;
    bool aVariant = false;
    CallbackPair callback;
};

void SetMmQuillNetClient(std::shared_ptr<QuillNet::QuillNetClient> client, const std::string& host,
                         u16 port);
void ClearMmQuillNetClient();
bool IsMmClientRunning();
u32 GetMmServerAddr();
u16 GetMmServerUdpPort();
/// Installs SetMmQuillNetClient and OnMatchingReply into the NP handler.
void InstallHandlerHooks();

bool RequestSignalingInfos(std::string_view onlineId, u32* addr, u16* port);
/// The time a signaling-info query waits for its reply (5 seconds; tests shorten it).
void SetSignalingInfoTimeoutForTests(std::chrono::milliseconds timeout);

s32 MmSubmitRequest(u16 ctxId, u32 reqId, u16 event, MmCommand command,
                    const std::vector<u8>& payload, bool aVariant);
void MmContextStart(u16 ctxId);
s32 MmContextStop(u16 ctxId);

/// The framed request body of a command built from the game's record (what the
/// Mm builders send).
std::vector<u8> BuildRequestPayload(MmCommand command, u32 reqId, const void* record,
                                    bool aVariant);

s32 MmCreateJoinRoom(u16 ctxId, u32 reqId, const void* request);
s32 MmCreateJoinRoomA(u16 ctxId, u32 reqId, const void* request);
s32 MmJoinRoom(u16 ctxId, u32 reqId, const void* request);
s32 MmJoinRoomA(u16 ctxId, u32 reqId, const void* request);
s32 MmLeaveRoom(u16 ctxId, u32 reqId, const void* request);
s32 MmSearchRoom(u16 ctxId, u32 reqId, const void* request, bool aVariant);
s32 MmSetUserInfo(u16 ctxId, u32 reqId, const void* request);
s32 MmSetRoomDataInternal(u16 ctxId, u32 reqId, const void* request);
s32 MmSetRoomDataExternal(u16 ctxId, u32 reqId, const void* request);
s32 MmKickoutRoomMember(u16 ctxId, u32 reqId, const void* request);
s32 MmGetWorldInfoList(u16 ctxId, u32 reqId, const void* request);
s32 MmGetRoomDataExternalList(u16 ctxId, u32 reqId, const void* request, bool aVariant);
s32 MmGetUserInfoList(u16 ctxId, u32 reqId, const void* request, bool aVariant);
s32 MmGetRoomMemberDataExternalList(u16 ctxId, u32 reqId, const void* request, bool aVariant);
s32 MmSendRoomMessage(u16 ctxId, u32 reqId, const void* request);

void OnMatchingReply(u16 command, u64 packetId, u8 error, const std::vector<u8>& body);
void HandleRoomEvent(const QuillNet::NotifyRoomEvent& event);
void HandleRoomMessage(const QuillNet::NotifyRoomMessage& message);
const void* BuildMemberUpdate(CallbackPayload& payload, const RoomCache& room,
                              const MemberCache& member, u8 cause, bool aVariant);

/// The protobuf body of a reply: the u32 length and that many bytes after it; empty when
/// the length does not fit (checked without overflow).
std::string_view ReplyBody(const std::vector<u8>& reply);

// Tests: the table of requests in flight.
void MmTrackRequestForTests(u64 packetId, PendingRequest entry);
std::size_t MmPendingCount();
std::size_t MmSignalingInfoCount();

} // namespace Libraries::Np::NpMatching2
