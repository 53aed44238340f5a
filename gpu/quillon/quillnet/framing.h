#pragma once

// The QuillNet wire format: every packet is a 15-byte little-endian header (type u8,
// command u16, total size u32 including the header, packet id u64) followed by its
// payload. Message payloads are a u32 byte count and one serialized `quillnet` message;
// replies put a one-byte error code in front; notification 17 is built by hand.

#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"

namespace QuillNet {

inline constexpr u32 kHeaderSize = 15;
/// Largest total size (header included) of any packet; larger or smaller than the
/// header makes the packet corrupt.
inline constexpr u32 kMaxPacketSize = 8u * 1024 * 1024;
inline constexpr u32 kProtocolVersion = 1;
inline constexpr u16 kDefaultPort = 31313;
/// Notification 17 hands out at most this many extended pairs.
inline constexpr u32 kMaxPushEventPairs = 256;

enum class PacketType : u8 {
    Request = 0,
    Reply = 1,
    Notification = 2,
    ServerInfo = 3,
};

enum class CommandType : u16 {
    Login = 0,
    AddFriend = 8,
    RemoveFriend = 9,
    AddBlock = 10,
    RemoveBlock = 11,
    GetServerFeatures = 12,
    GetBoardInfos = 30,
    RecordScore = 31,
    RecordScoreData = 32,
    GetScoreData = 33,
    GetScoreRange = 34,
    GetScoreFriends = 35,
    GetScoreNpid = 36,
    GetScoreAccountId = 37,
    GetScoreGameDataByAccId = 38,
    GetToken = 39,
    SetAppearOffline = 40,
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

/// Kinds of notifications (carried in the command field).
enum class NotificationType : u16 {
    FriendQuery = 5,
    FriendNew = 6,
    FriendLost = 7,
    FriendStatus = 8,
    RoomEvent = 10,
    RoomMessage = 11,
    WebApiPushEvent = 17,
};

/// The reply error byte: 0 is success, every other value a failure code the server
/// chose. 1 also stands for a reply without any payload.
enum class ErrorType : u8 {
    NoError = 0,
    Failed = 1,
};

struct PacketHeader {
    u8 type = 0;
    u16 command = 0;
    u32 total_size = 0;
    u64 packet_id = 0;
};

// Little-endian access. The Put functions write into an existing vector and never grow it.
inline u16 GetLE16(const u8* p) {
    return static_cast<u16>(p[0] | (p[1] << 8));
}
inline u32 GetLE32(const u8* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}
inline u64 GetLE64(const u8* p) {
    return static_cast<u64>(GetLE32(p)) | (static_cast<u64>(GetLE32(p + 4)) << 32);
}
inline void PutLE16(std::vector<u8>& out, std::size_t pos, u16 value) {
    out[pos] = static_cast<u8>(value);
    out[pos + 1] = static_cast<u8>(value >> 8);
}
inline void PutLE32(std::vector<u8>& out, std::size_t pos, u32 value) {
    for (int i = 0; i < 4; ++i) {
        out[pos + i] = static_cast<u8>(value >> (8 * i));
    }
}
inline void PutLE64(std::vector<u8>& out, std::size_t pos, u64 value) {
    for (int i = 0; i < 8; ++i) {
        out[pos + i] = static_cast<u8>(value >> (8 * i));
    }
}

/// Whether a header's total size is within 15 .. 8 MiB.
inline bool IsValidTotalSize(u32 total) {
    return total >= kHeaderSize && total <= kMaxPacketSize;
}

/// Reads the 15 header bytes at p.
PacketHeader DecodeHeader(const u8* p);

/// A whole packet: the header (total = payload size + 15) followed by the payload.
std::vector<u8> BuildPacket(PacketType type, u16 command, u64 packet_id,
                            std::span<const u8> payload);

/// The message bytes of a message payload that starts at `offset`: the u32 count there,
/// then that many bytes; empty when the count or the bytes do not fit in the payload.
std::string ExtractBlob(std::span<const u8> payload, std::size_t offset);

/// The error byte of a reply payload (1 when the payload is empty).
ErrorType ReplyError(std::span<const u8> payload);
/// The reply payload without its error byte (empty for payloads of at most one byte).
std::vector<u8> ReplyBody(std::span<const u8> payload);

/// A message payload: the u32 serialized size followed by the message bytes.
template <typename Message>
std::vector<u8> MakeProtoPayload(const Message& message) {
    const std::string bytes = message.SerializeAsString();
    std::vector<u8> out(4 + bytes.size());
    PutLE32(out, 0, static_cast<u32>(bytes.size()));
    if (!bytes.empty()) {
        std::memcpy(out.data() + 4, bytes.data(), bytes.size());
    }
    return out;
}

/// Notification 17 as the client hands it on.
struct NotifyWebApiPushEvent {
    std::string service_name;
    u32 label = 0;
    std::string data_type;
    std::string data;
    std::string from;
    std::string to;
    std::vector<std::pair<std::string, std::string>> extended;
};

/// Reads the hand-built payload of notification 17. Never reads outside the payload; a
/// payload that ends early leaves the remaining fields empty (label 0) and keeps the
/// pairs read so far; at most 256 pairs are kept.
NotifyWebApiPushEvent ParseWebApiPushEvent(std::span<const u8> payload);

/// Builds the payload ParseWebApiPushEvent reads (used by tests and tools).
std::vector<u8> BuildWebApiPushEvent(const NotifyWebApiPushEvent& event);

/// How reading one packet from a stream ended.
enum class ReadOutcome {
    Packet,        // header and payload are complete
    HeaderFailed,  // the source ended (or failed) inside the header
    PayloadFailed, // the source ended (or failed) inside the payload
    Corrupt,       // the total size is outside 15 .. 8 MiB; nothing of the payload was read
};

/// Fills `buffer` with exactly `count` bytes, or returns false.
using ReceiveExact = std::function<bool(u8* buffer, std::size_t count)>;

/// Reads one packet: the 15-byte header, the size check, then the payload. The payload
/// is allocated only after the size check passed.
ReadOutcome ReadPacket(const ReceiveExact& receive, PacketHeader& header, std::vector<u8>& payload);

} // namespace QuillNet
