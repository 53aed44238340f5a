/*
 * Declares the fixed-layout records the game reads, the state behind them and the functions that
 * fill and deliver them; a static_assert after each record pins its size so the game sees fields
 * at the offsets it expects. A reply from the quillnet service goes to one of the Build functions,
 * which turns it into these records inside a CallbackPayload, and that payload travels in a
 * PendingEvent passed to ScheduleEvent. The dispatcher later calls the game's callback with raw
 * pointers into the payload, and the PayloadRef in the event keeps those pointers valid until
 * then. ContextManager hands out ContextObjects by id: its own mutex guards the lifecycle flags,
 * and each context's recursive lock guards that context's peer and room caches. The builders read
 * and update those caches as they build.
 */
#pragma once

// The matchmaking core: the game-visible records, the callback payload that owns every
// record a callback's data pointer leads to, the ten contexts with their room, member and
// peer caches, the request-id counter and the event dispatcher, the one thread that
// calls the game's matchmaking callbacks.

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "core/libraries/np/np_types.h"

namespace quillnet {
// Builders take replies only by const reference, so forward declarations are enough and this
// header does not pull in the service's message types.
class CreateJoinRoomResponse;
class LeaveRoomReply;
class GetWorldInfoListReply;
class SearchRoomReply;
class GetRoomDataExternalListReply;
class GetRoomMemberDataExternalListReply;
class GetUserInfoListReply;
class MatchingRoomMemberData;
} // namespace quillnet

namespace Libraries::Np::NpMatching2 {

// ---- error and event codes ----
inline constexpr s32 kErrAlreadyInitialized = static_cast<s32>(0x80550c02u);
// Codes are written as unsigned hex and cast to s32, so a game sees them as negative values;
// kErrAlreadyInitialized above follows the same pattern.
inline constexpr s32 kErrNotInitialized = static_cast<s32>(0x80550c03u);
inline constexpr s32 kErrContextMax = static_cast<s32>(0x80550c04u);
inline constexpr s32 kErrContextAlreadyStarted = static_cast<s32>(0x80550c07u);
inline constexpr s32 kErrContextNotStarted = static_cast<s32>(0x80550c08u);
inline constexpr s32 kErrInvalidArgument = static_cast<s32>(0x80550c0au);
inline constexpr s32 kErrInvalidContextId = static_cast<s32>(0x80550c0bu);
inline constexpr s32 kErrBackendDisabled = static_cast<s32>(0x80550c28u);
inline constexpr s32 kErrPeerLeft = static_cast<s32>(0x80550e10u);
inline constexpr s32 kErrPeerTimedOut = static_cast<s32>(0x80550e11u);
inline constexpr s32 kErrUnsupportedInfo = static_cast<s32>(0x80550e15u);
inline constexpr s32 kErrRoomLeft = static_cast<s32>(0x80550e18u);
inline constexpr s32 kErrNotConnectedToNetwork = static_cast<s32>(0x804101e2u);

// These codes travel as the u16 event argument of the callback types declared below.
inline constexpr u16 kEventContextStarted = 0x6F02;
inline constexpr u16 kEventContextStopped = 0x6F03;
inline constexpr u16 kEventSignalingDead = 0x5101;
inline constexpr u16 kEventSignalingEstablished = 0x5102;

/// Server lists longer than this are cut to it (with a warning).
inline constexpr std::size_t kMaxServerList = 256;

// ---- game-visible records (little-endian, natural alignment) ----

struct OrbisNpMatching2RoomGroup {
    u8 groupId;
    u8 hasPassword;
    u8 hasLabel;
    u8 pad;
    u8 label[8];
    u32 slotCount;
    u32 memberCount;
};
// 4 single bytes + 8 label bytes + 2 u32 = 20; the struct's alignment is 4, so there is no tail
// padding.
static_assert(sizeof(OrbisNpMatching2RoomGroup) == 20);

// The six pad bytes put the data pointer at offset 8, giving 2 + 6 + 8 + 8 = 24; every size check
// that counts pointers as 8 bytes holds only on a 64-bit target.
struct OrbisNpMatching2BinAttr {
    u16 attrId;
    u8 pad[6];
    const u8* data;
    u64 size;
};
static_assert(sizeof(OrbisNpMatching2BinAttr) == 24);

struct OrbisNpMatching2IntAttr {
    u16 attrId;
    u16 pad;
    u32 value;
};
static_assert(sizeof(OrbisNpMatching2IntAttr) == 8);

struct OrbisNpMatching2RoomBinAttrInternal {
    u64 updateTime;
    u16 memberId;
    u8 pad[6];
    OrbisNpMatching2BinAttr attr;
};
// 8 (updateTime) + 2 (memberId) + 6 pad + 24 (attr) = 40.
static_assert(sizeof(OrbisNpMatching2RoomBinAttrInternal) == 40);

struct OrbisNpMatching2RoomMemberBinAttrInternal {
    u64 updateTime;
    OrbisNpMatching2BinAttr attr;
};
static_assert(sizeof(OrbisNpMatching2RoomMemberBinAttrInternal) == 32);

struct OrbisNpMatching2RoomGroupInfo {
    u8 groupId;
    u8 hasPassword;
    u8 pad[2];
    u32 slotCount;
    u32 memberCount;
};
static_assert(sizeof(OrbisNpMatching2RoomGroupInfo) == 12);

// Six u16 fields (12 bytes) plus worldId fill 16 bytes, four u64 bring it to 48, and each
// pointer-and-count pair adds 16; the u32 pad after flagAttr keeps roomBinAttrInternal at offset
// 72 rather than leaving that gap implicit.
struct OrbisNpMatching2RoomDataInternal {
    u16 publicSlots;
    u16 privateSlots;
    u16 openPublicSlots;
    u16 openPrivateSlots;
    u16 maxSlots;
    u16 serverId;
    u32 worldId;
    u64 lobbyId;
    u64 roomId;
    u64 passwordSlotMask;
    u64 joinedSlotMask;
    OrbisNpMatching2RoomGroup* roomGroup;
    u64 roomGroupNum;
    u32 flagAttr;
    u32 pad;
    OrbisNpMatching2RoomBinAttrInternal* roomBinAttrInternal;
    u64 roomBinAttrInternalNum;
};
static_assert(sizeof(OrbisNpMatching2RoomDataInternal) == 88);

struct OrbisNpMatching2RoomMemberDataInternal {
    // A self-typed next pointer lets member records be chained one after another.
    OrbisNpMatching2RoomMemberDataInternal* next;
    u64 joinDate;
    OrbisNpId npId;
    u8 pad[4];
    u16 memberId;
    u8 teamId;
    u8 natType;
    u32 memberFlags;
    OrbisNpMatching2RoomGroup* roomGroup;
    OrbisNpMatching2RoomMemberBinAttrInternal* roomMemberBinAttrInternal;
    u64 roomMemberBinAttrInternalNum;
};
static_assert(sizeof(OrbisNpMatching2RoomMemberDataInternal) == 88);

// Same 88-byte size as the plain member record, with accountId, platform and onlineId in place of
// the NP id; the builders come in pairs, and the A one fills records of this kind.
struct OrbisNpMatching2RoomMemberDataInternalA {
    OrbisNpMatching2RoomMemberDataInternalA* next;
    u64 joinDate;
    u64 accountId;
    u32 platform;
    u8 pad0[4];
    OrbisNpOnlineId onlineId;
    u8 pad1[4];
    u16 memberId;
    u8 teamId;
    u8 natType;
    u32 memberFlags;
    OrbisNpMatching2RoomGroup* roomGroup;
    OrbisNpMatching2RoomMemberBinAttrInternal* roomMemberBinAttrInternal;
    u64 roomMemberBinAttrInternalNum;
};
static_assert(sizeof(OrbisNpMatching2RoomMemberDataInternalA) == 88);

// One template serves both member kinds, so both responses have the same five 8-byte fields (40
// bytes) and differ only in the member type the pointers refer to.
template <typename Member>
struct CreateJoinRoomResponseT {
    OrbisNpMatching2RoomDataInternal* roomDataInternal;
    Member* members;
    u64 membersNum;
    Member* me;
    Member* owner;
};
using OrbisNpMatching2CreateJoinRoomResponse =
    CreateJoinRoomResponseT<OrbisNpMatching2RoomMemberDataInternal>;
using OrbisNpMatching2CreateJoinRoomResponseA =
    CreateJoinRoomResponseT<OrbisNpMatching2RoomMemberDataInternalA>;
static_assert(sizeof(OrbisNpMatching2CreateJoinRoomResponse) == 40);

struct OrbisNpMatching2World {
    OrbisNpMatching2World* next;
    u32 worldId;
    u32 numOfLobby;
    u32 maxNumOfTotalLobbyMember;
    u32 curNumOfTotalLobbyMember;
    u32 curNumOfRoom;
    u32 curNumOfTotalRoomMember;
    u8 reserved[8];
};
// 8 (next) + 6 × 4 + 8 reserved = 40.
static_assert(sizeof(OrbisNpMatching2World) == 40);

// Shared prefix of both external room records; next is void* so the same head can chain records of
// either kind. 8 + 12 + 4 + 4 + 4 × 8 + 4 × 2 = 64.
struct RoomDataExternalHead {
    void* next;
    u16 maxSlot;
    u16 curMemberNum;
    u32 flagAttr;
    u16 serverId;
    u8 pad0[2];
    u32 worldId;
    u64 lobbyId;
    u64 roomId;
    u64 passwordSlotMask;
    u64 joinedSlotMask;
    u16 publicSlotNum;
    u16 privateSlotNum;
    u16 openPublicSlotNum;
    u16 openPrivateSlotNum;
};
static_assert(sizeof(RoomDataExternalHead) == 64);

struct OrbisNpMatching2RoomDataExternal {
    RoomDataExternalHead head;
    OrbisNpId* ownerNpId;
    OrbisNpMatching2RoomGroupInfo* roomGroup;
    u64 roomGroupNum;
    OrbisNpMatching2IntAttr* roomSearchableIntAttrExternal;
    u64 roomSearchableIntAttrExternalNum;
    OrbisNpMatching2BinAttr* roomSearchableBinAttrExternal;
    u64 roomSearchableBinAttrExternalNum;
    OrbisNpMatching2BinAttr* roomBinAttrExternal;
    u64 roomBinAttrExternalNum;
};
// 64-byte head + 9 pointer or count fields of 8 bytes = 136.
static_assert(sizeof(OrbisNpMatching2RoomDataExternal) == 136);

struct OrbisNpMatching2RoomDataExternalA {
    RoomDataExternalHead head;
    u64 ownerAccountId;
    u32 ownerPlatform;
    u8 pad0[4];
    OrbisNpOnlineId ownerOnlineId;
    u8 pad1[4];
    OrbisNpMatching2RoomGroupInfo* roomGroup;
    u64 roomGroupNum;
    OrbisNpMatching2IntAttr* roomSearchableIntAttrExternal;
    u64 roomSearchableIntAttrExternalNum;
    OrbisNpMatching2BinAttr* roomSearchableBinAttrExternal;
    u64 roomSearchableBinAttrExternalNum;
    OrbisNpMatching2BinAttr* roomBinAttrExternal;
    u64 roomBinAttrExternalNum;
};
static_assert(sizeof(OrbisNpMatching2RoomDataExternalA) == 168);

struct OrbisNpMatching2RoomMemberDataExternal {
    OrbisNpMatching2RoomMemberDataExternal* next;
    OrbisNpId npId;
    u8 pad0[4];
    u64 joinDate;
    u8 role;
    u8 pad1[7];
};
static_assert(sizeof(OrbisNpMatching2RoomMemberDataExternal) == 64);

struct OrbisNpMatching2RoomMemberDataExternalA {
    OrbisNpMatching2RoomMemberDataExternalA* next;
    u64 accountId;
    u32 platform;
    u8 pad0[4];
    OrbisNpOnlineId onlineId;
    u8 pad1[4];
    u64 joinDate;
    u8 role;
    u8 pad2[7];
};
static_assert(sizeof(OrbisNpMatching2RoomMemberDataExternalA) == 64);

// The 40 reserved bytes bring the record to 104 bytes, the same as the A form below.
struct OrbisNpMatching2UserInfo {
    OrbisNpMatching2UserInfo* next;
    OrbisNpId npId;
    u8 pad0[4];
    OrbisNpMatching2BinAttr* userBinAttr;
    u64 userBinAttrNum;
    u8 reserved[40];
};
static_assert(sizeof(OrbisNpMatching2UserInfo) == 104);

struct OrbisNpMatching2UserInfoA {
    OrbisNpMatching2UserInfoA* next;
    u64 accountId;
    u32 platform;
    u8 pad0[4];
    OrbisNpOnlineId onlineId;
    u8 pad1[4];
    OrbisNpMatching2BinAttr* userBinAttr;
    u64 userBinAttrNum;
    u8 reserved[40];
};
static_assert(sizeof(OrbisNpMatching2UserInfoA) == 104);

struct OrbisNpMatching2LeaveRoomResponse {
    u64 roomId;
};
struct OrbisNpMatching2GetWorldInfoListResponse {
    OrbisNpMatching2World* world;
    u64 worldNum;
};
// The u32 pad puts the roomDataExternal pointer at offset 16, so both search responses are 24
// bytes whatever the room type.
template <typename Room>
struct SearchRoomResponseT {
    u32 startIndex;
    u32 total;
    u32 size;
    u32 pad;
    Room* roomDataExternal;
};
using OrbisNpMatching2SearchRoomResponse = SearchRoomResponseT<OrbisNpMatching2RoomDataExternal>;
using OrbisNpMatching2SearchRoomResponseA = SearchRoomResponseT<OrbisNpMatching2RoomDataExternalA>;
static_assert(sizeof(OrbisNpMatching2SearchRoomResponse) == 24);
template <typename T>
struct ListResponseT {
    T* list;
    u64 count;
};
// Checked with void because only a pointer and a count are stored, so the 16-byte layout is the
// same for every T.
static_assert(sizeof(ListResponseT<void>) == 16);

// Only one union member is meaningful for a message: a single member id, or a pointer to
// memberIdNum ids; BuildRoomMessagePayload receives castType together with the destination list it
// fills these from.
struct OrbisNpMatching2RoomMessageDestination {
    union {
        u16 unicastTarget;
        struct {
            u16* memberId;
            u64 memberIdNum;
        } multicastTarget;
    };
};
static_assert(sizeof(OrbisNpMatching2RoomMessageDestination) == 16);

struct OrbisNpMatching2RoomMessageInfo {
    u8 filtered;
    u8 castType;
    u8 pad0[6];
    OrbisNpMatching2RoomMessageDestination* dst;
    OrbisNpId* srcMember;
    const u8* msg;
    u32 msgLen;
    u8 pad1[4];
};
static_assert(sizeof(OrbisNpMatching2RoomMessageInfo) == 40);

// Sender account id and platform, padded to 16 so an array of these keeps each accountId
// 8-aligned.
struct SenderAddressRecord {
    u64 accountId;
    u32 platform;
    u8 pad[4];
};
static_assert(sizeof(SenderAddressRecord) == 16);

// Unlike the plain form, which points at one NP id, the sender is split into an address record and
// a separate online id pointer, which makes this form 8 bytes longer (48).
struct OrbisNpMatching2RoomMessageInfoA {
    u8 filtered;
    u8 castType;
    u8 pad0[6];
    OrbisNpMatching2RoomMessageDestination* dst;
    SenderAddressRecord* srcMemberAddr;
    OrbisNpOnlineId* srcOnlineId;
    const u8* msg;
    u32 msgLen;
    u8 pad1[4];
};
static_assert(sizeof(OrbisNpMatching2RoomMessageInfoA) == 48);

struct OrbisNpMatching2SignalingGetPingInfoResponse {
    u16 serverId;
    u8 pad0[2];
    u32 worldId;
    u64 roomId;
    u32 rtt;
    u8 reserved[20];
};
static_assert(sizeof(OrbisNpMatching2SignalingGetPingInfoResponse) == 40);

struct OrbisNpMatching2RoomUpdateInfo {
    u8 eventCause;
    u8 pad[3];
    s32 errorCode;
    u8 reserved[24];
};
static_assert(sizeof(OrbisNpMatching2RoomUpdateInfo) == 32);

// New and previous values come as pointer pairs so a game can compare flag attributes and password
// slot masks before and after an update; 9 fields × 8 = 72.
struct OrbisNpMatching2RoomDataInternalUpdateInfo {
    OrbisNpMatching2RoomDataInternal* newRoomDataInternal;
    u32* newFlagAttr;
    u32* prevFlagAttr;
    u64* newRoomPasswordSlotMask;
    u64* prevRoomPasswordSlotMask;
    OrbisNpMatching2RoomGroup** newRoomGroup;
    u64 newRoomGroupNum;
    OrbisNpMatching2RoomBinAttrInternal** newRoomBinAttrInternal;
    u64 newRoomBinAttrInternalNum;
};
static_assert(sizeof(OrbisNpMatching2RoomDataInternalUpdateInfo) == 72);

// One pointer, one cause byte and 31 reserved bytes make 40 for either member kind, which is why
// the check uses void.
template <typename Member>
struct MemberUpdateInfoT {
    Member* roomMemberDataInternal;
    u8 eventCause;
    u8 reserved[31];
};
static_assert(sizeof(MemberUpdateInfoT<void>) == 40);

/// The request option record: a request callback and its argument.
struct OrbisNpMatching2RequestOptParam {
    void* callback;
    void* arg;
};

// ---- game callbacks (the game's own calling convention) ----
using ContextCallback = void (*)(u16 ctxId, u16 event, u8 cause, s32 error, void* arg);
using RequestCallback = void (*)(u16 ctxId, u32 reqId, u16 event, s32 error, const void* data,
                                 void* arg);
using SignalingCallback = void (*)(u16 ctxId, u64 roomId, u16 memberId, u16 event, s32 error,
                                   void* arg);
using RoomEventCallback = void (*)(u16 ctxId, u64 roomId, u16 event, const void* data, void* arg);
using RoomMessageCallback = void (*)(u16 ctxId, u64 roomId, u16 srcMemberId, u16 event,
                                     const void* data, void* arg);

/// A callback function (any of the above, kept untyped) and its user argument.
struct CallbackPair {
    // Stored untyped so one struct serves all callback kinds; it has to be cast back to the
    // matching callback type before any call.
    void* function = nullptr;
    void* arg = nullptr;
};

// ---- the payload ----

/// Owns every record, array and byte buffer of one reply or notification. Storage handed
/// out never moves until Reset or destruction.
class CallbackPayload {
public:
    // Declaring the copy operations also suppresses the implicit move operations, so a payload is
    // neither copied nor moved; it is shared through PayloadRef instead.
    CallbackPayload() = default;
    CallbackPayload(const CallbackPayload&) = delete;
    CallbackPayload& operator=(const CallbackPayload&) = delete;

    /// `count` zeroed records of T; null for a count of 0.
    template <typename T>
    T* Alloc(std::size_t count = 1) {
        // Caps one block at 1 GiB. Dividing the limit instead of multiplying count keeps the check
        // from overflowing; for an 88-byte record, count may be at most 1073741824 / 88 =
        // 12201611.
        if (count == 0 || count > (std::size_t{1} << 30) / sizeof(T)) {
            return nullptr;
        }
        // operator new[] returns storage aligned for any fundamental type, which covers every
        // record here, since none needs more than 8-byte alignment.
        auto block = std::make_unique<std::byte[]>(sizeof(T) * count);
        std::memset(block.get(), 0, sizeof(T) * count);
        // The pointer stays valid when blocks reallocates, because the vector moves the unique_ptr
        // and not the buffer it owns.
        T* out = reinterpret_cast<T*>(block.get());
        blocks.push_back(std::move(block));
        return out;
    }
    /// A copy of the bytes; null when empty.
    const u8* CopyBytes(const void* data, std::size_t size);
    void Reset();
    // Each Alloc that returns non-null adds exactly one block.
    std::size_t BlockCount() const {
        return blocks.size();
    }

    /// The response record of the last request builder.
    const void* data = nullptr;
    /// The message info of a room message.
    const void* roomMessageData = nullptr;
    /// The record of a room notification.
    const void* notificationData = nullptr;

private:
    // Each buffer is freed with delete[] when its unique_ptr is destroyed.
    std::vector<std::unique_ptr<std::byte[]>> blocks;
};
using PayloadRef = std::shared_ptr<CallbackPayload>;

// ---- contexts and their caches ----

struct RoomDataValues {
    u32 f1 = 0, f2 = 0, f3 = 0, f4 = 0, f5 = 0, f6 = 0, f7 = 0;
    u64 f8 = 0, f9 = 0, f10 = 0, f11 = 0;
    u32 f13 = 0;
};

struct MemberBinCache {
    u16 attrId = 0;
    u64 updateTime = 0;
    std::vector<u8> data;
};

struct MemberCache {
    OrbisNpId npId{};
    u64 accountId = 0; // member field 13
    u32 platform = 0;  // member field 14
    u64 joinDate = 0;  // member field 7
    u16 memberId = 0;
    u8 teamId = 0;  // field 3
    u8 groupId = 0; // field 12
    u8 natType = 0; // field 8
    u32 flagAttr = 0;
    bool isOwnerMember = false;
    // Network byte order, the same order IpStringToAddr returns, so addresses from both sources
    // compare directly.
    u32 addr = 0; // network order
    u16 port = 0; // network order
    // Keyed by attribute id: there is one entry per id, and entries iterate in ascending id order.
    std::map<u16, MemberBinCache> binAttrs;
};

struct RoomBinCache {
    u64 updateTime = 0;
    u16 memberId = 0;
    u16 attrId = 0;
    std::vector<u8> data;
};

// groups is keyed by group id and members by member id, so each id appears once and iteration
// follows ascending id.
struct RoomCache {
    RoomDataValues roomData;
    std::vector<RoomBinCache> binAttrs;
    std::map<u8, OrbisNpMatching2RoomGroup> groups;
    std::map<u16, MemberCache> members;
    bool isOwner = false;
};

struct PeerInfo {
    u32 addr = 0;
    u16 port = 0;
    u16 memberId = 0;
    // Values outside 0 to 2 are not named by this header.
    u32 state = 0; // 0 idle or dead, 1 in progress, 2 established
    OrbisNpOnlineId onlineId{};
    bool active = false;
    bool answered = false;
    bool establishedReported = false;
    u64 handshakeTag = 0;
    // rttUs is in microseconds while the other timing fields end in Ns; 1 ms is 1,000 in rttUs and
    // 1,000,000 in a Ns field.
    u32 rttUs = 0;
    u64 lastSendNs = 0;
    u64 pingSentNs = 0;
    u64 lastResolveNs = 0; // the last server query for the endpoint (handshake thread)
    u64 lastWarnNs = 0;    // the last warning that the endpoint is unknown
};

// A recursive mutex lets code that already holds the lock call other code on the same context that
// locks it again without deadlocking.
struct ContextObject {
    /// Guards everything below but the lifecycle flags (which the manager's mutex guards).
    /// Never held while a game callback runs.
    std::recursive_mutex lock;

    u16 id = 0;
    bool started = false;
    bool stopPending = false;
    bool destroyDeferred = false;
    bool aVariant = false;
    // A fresh context starts with server id 1, not 0.
    u16 serverId = 1;
    u32 serviceLabel = 0;
    OrbisNpId npId{};
    OrbisNpOnlineId onlineId{};
    u32 worldId = 0;
    u64 roomId = 0;
    u16 myMemberId = 0;
    bool isRoomOwner = false;
    // Peers are keyed by member id and rooms by room id, so each id has at most one entry.
    std::map<u16, PeerInfo> peers;
    std::map<u64, RoomCache> rooms;
    // Each CallbackPair holds a callback function and the argument handed back to it; a null
    // function field means that slot is empty.
    CallbackPair contextCallback;
    CallbackPair defaultRequestCallback;
    CallbackPair nextRequestCallback;
    CallbackPair roomEventCallback;
    CallbackPair roomMessageCallback;
    CallbackPair lobbyEventCallback;
    CallbackPair lobbyMessageCallback;
    CallbackPair signalingCallback;

    void Reset();
};

// A single instance is shared through Instance(). Slots are fixed arrays, so no allocation happens
// when a context is created.
class ContextManager {
public:
    static ContextManager& Instance();

    s32 CreateContext(const OrbisNpId* npId, u32 serviceLabel, u16* outId, bool aVariant);
    ContextObject* Get(u16 id);
    s32 Start(u16 id);
    s32 Stop(u16 id);
    void CompleteStop(u16 id);
    bool Destroy(u16 id);
    void ApplyContextCallback(void* function, void* arg);
    void Reset();
    bool InUse(u16 id);
    /// In use and started.
    bool IsStarted(u16 id);

private:
    void FreeLocked(u16 id);

    // A plain std::mutex: locking it a second time on the same thread is undefined behavior, so a
    // manager method holding it must not call another method that locks it.
    std::mutex mutex;
    // Eleven slots while ids start from nextId = 1.
    ContextObject contexts[11];
    bool inUse[11] = {};
    u16 nextId = 1;
    CallbackPair defaultContextCallback;
};

// ---- events ----

enum class EventKind : u32 {
    // Explicit values, because PendingEvent::kind stores them as a plain u32.
    Context = 0,
    Request = 1,
    Signaling = 2,
    RoomEvent = 3,
    LobbyEvent = 4,
    LobbyMessage = 5,
    RoomMessage = 6,
};

// One flat record for every kind; only the fields that belong to its kind are read, and the rest
// keep their defaults.
struct PendingEvent {
    u32 kind = 0;
    u16 ctxId = 0;
    // Held as s64, the same type SteadyNowNs returns.
    s64 due = 0;
    u16 contextEvent = 0;
    u8 contextCause = 0;
    s32 errorCode = 0;
    u32 requestId = 0;
    u16 requestEvent = 0;
    void* requestCallback = nullptr;
    void* requestCallbackArg = nullptr;
    const void* requestData = nullptr;
    // Shares ownership of the records that requestData, roomEventData and messageData point into,
    // so they stay alive while the event waits in the queue.
    PayloadRef payload;
    u64 roomId = 0;
    u16 signalingMemberId = 0;
    u16 signalingEvent = 0;
    u16 roomEvent = 0;
    const void* roomEventData = nullptr;
    u64 lobbyId = 0;
    u16 lobbyEvent = 0;
    const void* lobbyEventData = nullptr;
    u16 messageSrcMemberId = 0;
    u16 messageEvent = 0;
    const void* messageData = nullptr;
};

/// Steady-clock nanoseconds.
s64 SteadyNowNs();

u32 AllocRequestId();
bool IsInitialized();
void SetInitialized(bool value);
void StoreRequestCallback(ContextObject* ctx, const OrbisNpMatching2RequestOptParam* opt);
CallbackPair ConsumeRequestCallback(ContextObject* ctx);

void InitEventDispatcher();
void TermEventDispatcher();
// Taken by value, so a caller can move the event in and the payload reference is passed on without
// an extra copy.
void ScheduleEvent(PendingEvent event);
/// Events queued and not yet taken by the dispatcher (tests and benchmarks).
std::size_t QueuedEventCount();

// ---- helpers shared by the builders ----

/// An NP id whose first 16 bytes are the text (cut to 16), the rest zero.
OrbisNpId NpIdFromText(std::string_view text);
// Builds an online id from text, just as NpIdFromText above builds an NP id.
OrbisNpOnlineId OnlineIdFromText(std::string_view text);
/// Dotted IPv4 text to a network-order address; 0 unless four numbers 0 to 255.
u32 IpStringToAddr(std::string_view text);

// ---- payload builders (each builds into the payload it is given) ----

const OrbisNpMatching2CreateJoinRoomResponse*
BuildCreateJoinRoomPayload(ContextObject& ctx, CallbackPayload& target,
                           const quillnet::CreateJoinRoomResponse& reply);
// Same response layout as the builder above, filled with A-form member records.
const OrbisNpMatching2CreateJoinRoomResponseA*
BuildCreateJoinRoomPayloadA(ContextObject& ctx, CallbackPayload& target,
                            const quillnet::CreateJoinRoomResponse& reply);
const OrbisNpMatching2LeaveRoomResponse*
BuildLeaveRoomPayload(ContextObject& ctx, CallbackPayload& target,
                      const quillnet::LeaveRoomReply& reply);
const OrbisNpMatching2GetWorldInfoListResponse*
BuildGetWorldInfoListPayload(ContextObject& ctx, CallbackPayload& target,
                             const quillnet::GetWorldInfoListReply& reply);
// The plain and A search builders differ only in which external room record the response's array
// holds.
const OrbisNpMatching2SearchRoomResponse*
BuildSearchRoomPayload(ContextObject& ctx, CallbackPayload& target,
                       const quillnet::SearchRoomReply& reply);
const OrbisNpMatching2SearchRoomResponseA*
BuildSearchRoomPayloadA(ContextObject& ctx, CallbackPayload& target,
                        const quillnet::SearchRoomReply& reply);
const ListResponseT<OrbisNpMatching2RoomDataExternal>*
BuildGetRoomDataExternalListPayload(ContextObject& ctx, CallbackPayload& target,
                                    const quillnet::GetRoomDataExternalListReply& reply);
const ListResponseT<OrbisNpMatching2RoomDataExternalA>*
BuildGetRoomDataExternalListPayloadA(ContextObject& ctx, CallbackPayload& target,
                                     const quillnet::GetRoomDataExternalListReply& reply);
const ListResponseT<OrbisNpMatching2RoomMemberDataExternal>*
BuildGetRoomMemberDataExternalListPayload(
    ContextObject& ctx, CallbackPayload& target,
    const quillnet::GetRoomMemberDataExternalListReply& reply);
const ListResponseT<OrbisNpMatching2RoomMemberDataExternalA>*
BuildGetRoomMemberDataExternalListPayloadA(
    ContextObject& ctx, CallbackPayload& target,
    const quillnet::GetRoomMemberDataExternalListReply& reply);
const ListResponseT<OrbisNpMatching2UserInfo>*
BuildGetUserInfoListPayload(ContextObject& ctx, CallbackPayload& target,
                            const quillnet::GetUserInfoListReply& reply);
const ListResponseT<OrbisNpMatching2UserInfoA>*
BuildGetUserInfoListPayloadA(ContextObject& ctx, CallbackPayload& target,
                             const quillnet::GetUserInfoListReply& reply);
/// From the room cache; null (nothing built) when the room is not cached.
const OrbisNpMatching2CreateJoinRoomResponse*
BuildGetRoomDataInternalPayload(ContextObject& ctx, CallbackPayload& target, u64 roomId);
// Returns an untyped pointer because the record built depends on aVariant: an
// OrbisNpMatching2RoomMessageInfo or its A form, both kept inside the given payload.
const void* BuildRoomMessagePayload(CallbackPayload& payload, bool aVariant, u8 castType,
                                    const std::vector<u16>& destinations, const MemberCache* sender,
                                    const std::vector<u8>& message);

/// Fills a member cache afresh from a member record of a reply.
void FillMemberCache(MemberCache& cache, const quillnet::MatchingRoomMemberData& member);

} // namespace Libraries::Np::NpMatching2
