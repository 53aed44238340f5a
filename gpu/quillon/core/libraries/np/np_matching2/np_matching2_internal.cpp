// The matchmaking core: contexts, request ids, the event dispatcher and the builders that
// turn replies into the game's records.

#include "core/libraries/np/np_matching2/np_matching2_internal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <arpa/inet.h>

#include "common/log.h"
#include "common/thread.h"
#include "core/libraries/np/np_common.h"
#include "quillnet/quillnet.pb.h"

namespace Libraries::Np::NpMatching2 {

namespace {

constexpr const char* kLog = "Lib.NpMatching2";

// ---- module state ----
struct ModuleState {
    u32 reserved = 0;
    // Request ids start at 1 and are handed out under requestIdMutex by AllocRequestId, which
    // skips 0 when the counter wraps.
    u32 nextRequestId = 1;
    std::mutex requestIdMutex;
    // Thread handle from sceNpCreateThread; it is non-null only while a dispatcher created by
    // InitEventDispatcher has not yet been joined by TermEventDispatcher.
    void* dispatcherThread = nullptr;
    std::mutex queueMutex;
    std::condition_variable queueCv;
    // Events waiting for delivery, in no particular order of due time; the dispatcher scans the
    // whole vector on each pass to find the ready ones and the earliest pending one.
    std::vector<PendingEvent> queue;
    // Flipped to true by InitEventDispatcher and to false by TermEventDispatcher; the dispatcher
    // loop runs while it is true.
    std::atomic<bool> running{false};
    // Id of the dispatcher thread, compared in TermEventDispatcher to tell whether it is being
    // called from inside a delivered callback.
    std::atomic<std::thread::id> dispatcherId{};
    std::mutex lifecycleMutex; // serialises starting and stopping the dispatcher
};

// Function-local static, built on first use; InitEventDispatcher touches it before registering the
// exit handler, so the handler runs before this state is destroyed.
ModuleState& State() {
    static ModuleState state;
    return state;
}

std::atomic<bool> g_initialized{false};

// Returns how many entries of a reply list the builders use: the list size, or kMaxServerList when
// the server sent more, logging one warning that names the list with `what`. Every builder loops
// to this count rather than to the raw size, so records, counts and caches built from one list
// agree.
template <typename Repeated>
int Capped(const Repeated& list, const char* what) {
    const int size = list.size();
    if (static_cast<std::size_t>(size) > kMaxServerList) {
        LOG_WARNING(kLog, "server sent {} {}; only the first {} are kept", size, what,
                    kMaxServerList);
        return static_cast<int>(kMaxServerList);
    }
    return size;
}

// Copies one server room group into the game's record; the label copy is capped at 8 bytes, so a
// longer server label is cut short.
void FillGroup(OrbisNpMatching2RoomGroup& g, const quillnet::MatchingRoomGroup& m) {
    g.groupId = static_cast<u8>(m.group_id());
    g.hasPassword = m.has_password() ? 1 : 0;
    g.hasLabel = m.has_label() ? 1 : 0;
    std::memcpy(g.label, m.label().data(), std::min<std::size_t>(8, m.label().size()));
    g.slotCount = m.slot_count();
    g.memberCount = m.member_count();
}

// The attribute bytes are copied into the payload, so the record stays valid after the protobuf
// reply is gone; an empty attribute gets a null data pointer with size 0 (see CopyBytes).
void FillBinAttr(CallbackPayload& p, OrbisNpMatching2BinAttr& a,
                 const quillnet::MatchingBinAttr& m) {
    a.attrId = static_cast<u16>(m.id());
    a.data = p.CopyBytes(m.data().data(), m.data().size());
    a.size = m.data().size();
}

// Builds a capped array of binary attributes inside the payload and writes the number built to
// `count`, which the caller passes as the record's own count field.
OrbisNpMatching2BinAttr*
BuildBinAttrs(CallbackPayload& p,
              const google::protobuf::RepeatedPtrField<quillnet::MatchingBinAttr>& list, u64& count,
              const char* what) {
    const int n = Capped(list, what);
    auto* out = p.Alloc<OrbisNpMatching2BinAttr>(n);
    for (int i = 0; i < n; ++i) {
        FillBinAttr(p, out[i], list[i]);
    }
    count = static_cast<u64>(n);
    return out;
}

// Narrows the cached room values into the game's record; the slot counts and server id are
// truncated to 16 bits.
void FillRoomRecord(OrbisNpMatching2RoomDataInternal& r, const RoomDataValues& v) {
    r.publicSlots = static_cast<u16>(v.f1);
    r.privateSlots = static_cast<u16>(v.f2);
    r.openPublicSlots = static_cast<u16>(v.f3);
    r.openPrivateSlots = static_cast<u16>(v.f4);
    r.maxSlots = static_cast<u16>(v.f5);
    r.serverId = static_cast<u16>(v.f6);
    r.worldId = v.f7;
    r.lobbyId = v.f8;
    r.roomId = v.f9;
    r.passwordSlotMask = v.f10;
    r.joinedSlotMask = v.f11;
    r.flagAttr = v.f13;
}

// Snapshot of the reply's room fields, kept both in the context's room cache and in the returned
// record, so BuildGetRoomDataInternalPayload can rebuild the same record later without the reply.
RoomDataValues ValuesOf(const quillnet::MatchingRoomDataInternal& m) {
    RoomDataValues v;
    v.f1 = m.public_slots();
    v.f2 = m.private_slots();
    v.f3 = m.open_public_slots();
    v.f4 = m.open_private_slots();
    v.f5 = m.max_slots();
    v.f6 = m.server_id();
    v.f7 = m.world_id();
    v.f8 = m.lobby_id();
    v.f9 = m.room_id();
    v.f10 = m.password_slot_mask();
    v.f11 = m.joined_slot_mask();
    v.f13 = m.flag_attr();
    return v;
}

// Template switches for the builders: kPlain picks records carrying an NP id, kA picks the
// account-id records.
constexpr bool kPlain = false;
constexpr bool kA = true;

/// The user's identity in a record: account id, platform and online id in the account-id
/// records, the NP id in the plain ones.
template <bool A, typename R, typename M>
void FillUserIdentity(R& rec, const M& m) {
    if constexpr (A) {
        rec.accountId = m.account_id();
        rec.platform = m.platform();
        rec.onlineId = OnlineIdFromText(m.npid());
    } else {
        rec.npId = NpIdFromText(m.npid());
    }
}

// Fills one member record of a create/join reply: identity per variant, owner flag, a pointer into
// the already-built group array and a capped array of the member's binary attributes.
template <bool A, typename M>
void FillMemberRecord(CallbackPayload& p, M& rec, const quillnet::MatchingRoomMemberData& m,
                      OrbisNpMatching2RoomGroup* groups, u64 groupCount) {
    rec.joinDate = m.join_date();
    FillUserIdentity<A>(rec, m);
    rec.memberId = static_cast<u16>(m.member_id());
    rec.teamId = static_cast<u8>(m.team_id());
    rec.natType = static_cast<u8>(m.nat_type());
    // Room ownership is folded into the top bit of memberFlags; a flag_attr of 0x5 with is_owner
    // set gives 0x80000005. BuildGetRoomDataInternalPayload reads the same bit back to find the
    // owner.
    rec.memberFlags = m.flag_attr() | (m.is_owner() ? 0x80000000u : 0u);
    // Links the member to the group record whose id matches; with no match, roomGroup is left as
    // it was allocated.
    for (u64 i = 0; i < groupCount; ++i) {
        if (groups[i].groupId == m.group_id()) {
            rec.roomGroup = &groups[i];
            break;
        }
    }
    const int n = Capped(m.bin_attrs(), "member attributes");
    auto* attrs = p.Alloc<OrbisNpMatching2RoomMemberBinAttrInternal>(n);
    for (int i = 0; i < n; ++i) {
        attrs[i].updateTime = m.bin_attrs(i).update_time();
        FillBinAttr(p, attrs[i].attr, m.bin_attrs(i));
    }
    rec.roomMemberBinAttrInternal = attrs;
    rec.roomMemberBinAttrInternalNum = static_cast<u64>(n);
}

// Builds the create/join response and, in the same step, replaces the context's current-room
// state: room cache, peers, own member id and owner flag. Holding ctx.lock for the whole build
// keeps readers of that state from seeing a half-updated room.
template <bool A, typename M>
const CreateJoinRoomResponseT<M>* BuildCreateJoin(ContextObject& ctx, CallbackPayload& p,
                                                  const quillnet::CreateJoinRoomResponse& reply) {
    std::lock_guard guard(ctx.lock);
    // Reset clears the payload's blocks and its data pointers before the new records are allocated
    // into it.
    p.Reset();
    const auto& rd = reply.room_data();
    auto* room = p.Alloc<OrbisNpMatching2RoomDataInternal>();
    const int groupCount = Capped(rd.groups(), "room groups");
    auto* groups = p.Alloc<OrbisNpMatching2RoomGroup>(groupCount);
    for (int i = 0; i < groupCount; ++i) {
        FillGroup(groups[i], rd.groups(i));
    }
    const int attrCount = Capped(rd.bin_attrs(), "room attributes");
    auto* attrs = p.Alloc<OrbisNpMatching2RoomBinAttrInternal>(attrCount);
    for (int i = 0; i < attrCount; ++i) {
        attrs[i].updateTime = rd.bin_attrs(i).update_time();
        attrs[i].memberId = static_cast<u16>(rd.bin_attrs(i).member_id());
        FillBinAttr(p, attrs[i].attr, rd.bin_attrs(i));
    }
    const RoomDataValues values = ValuesOf(rd);
    FillRoomRecord(*room, values);
    room->roomGroup = groups;
    room->roomGroupNum = static_cast<u64>(groupCount);
    room->roomBinAttrInternal = attrs;
    room->roomBinAttrInternalNum = static_cast<u64>(attrCount);

    // The context's room state.
    const u64 newRoom = rd.room_id();
    // Moving to a different room drops the old room's cache; rejoining the same room id just
    // rebuilds its entry below.
    if (ctx.roomId != 0 && ctx.roomId != newRoom) {
        ctx.rooms.erase(ctx.roomId);
    }
    // The peer table is rebuilt from this reply's member list, so members from an earlier room do
    // not survive.
    ctx.peers.clear();
    // Assigning a fresh RoomCache discards any cached members and attributes from a previous join
    // of the same room.
    RoomCache& cache = ctx.rooms[newRoom] = RoomCache{};
    cache.roomData = values;
    // Ownership is decided by comparing the two member ids from the reply, not by the members'
    // is_owner flags.
    cache.isOwner = reply.my_member_id() == reply.owner_member_id();
    for (int i = 0; i < attrCount; ++i) {
        const auto& a = rd.bin_attrs(i);
        cache.binAttrs.push_back({a.update_time(), static_cast<u16>(a.member_id()),
                                  static_cast<u16>(a.id()),
                                  std::vector<u8>(a.data().begin(), a.data().end())});
    }
    for (int i = 0; i < groupCount; ++i) {
        // Groups are keyed by group id, so if the server repeats an id the later group overwrites
        // the earlier one.
        cache.groups[groups[i].groupId] = groups[i];
    }
    ctx.roomId = newRoom;
    ctx.myMemberId = static_cast<u16>(reply.my_member_id());
    ctx.isRoomOwner = cache.isOwner;
    // The same capped count is used for the cache, the peer table and the member records, so all
    // three describe the same members.
    const int memberCount = Capped(reply.members(), "room members");
    for (int i = 0; i < memberCount; ++i) {
        const auto& m = reply.members(i);
        const u16 id = static_cast<u16>(m.member_id());
        MemberCache& mc = cache.members[id] = MemberCache{};
        FillMemberCache(mc, m);
        // Every member except the local one becomes a peer, keyed by member id, with the address
        // and port already converted by FillMemberCache.
        if (id != ctx.myMemberId) {
            PeerInfo peer;
            peer.addr = mc.addr;
            peer.port = mc.port;
            peer.memberId = id;
            peer.onlineId = mc.npId.handle;
            ctx.peers[id] = peer;
        }
    }

    auto* members = p.Alloc<M>(memberCount);
    for (int i = 0; i < memberCount; ++i) {
        // Members are handed out both as an array and as a singly linked list through `next`; the
        // last record's next is null.
        members[i].next = i + 1 < memberCount ? &members[i + 1] : nullptr;
        FillMemberRecord<A>(p, members[i], reply.members(i), groups, static_cast<u64>(groupCount));
    }
    auto* resp = p.Alloc<CreateJoinRoomResponseT<M>>();
    resp->roomDataInternal = room;
    resp->members = members;
    resp->membersNum = static_cast<u64>(memberCount);
    // `me` and `owner` point into the member array; if either id is not among the kept members,
    // that field is left as allocated.
    for (int i = 0; i < memberCount; ++i) {
        if (members[i].memberId == static_cast<u16>(reply.my_member_id())) {
            resp->me = &members[i];
        }
        if (members[i].memberId == static_cast<u16>(reply.owner_member_id())) {
            resp->owner = &members[i];
        }
    }
    p.data = resp;
    return resp;
}

// Builds `n` external room records, chained through head.next, with each room's groups, searchable
// int attributes and both binary attribute lists allocated in the same payload; writes the number
// built to `count`.
template <bool A, typename R>
R* BuildExternalRooms(
    CallbackPayload& p,
    const google::protobuf::RepeatedPtrField<quillnet::MatchingRoomDataExternal>& list,
    u64& count) {
    const int n = Capped(list, "rooms");
    auto* rooms = p.Alloc<R>(n);
    for (int i = 0; i < n; ++i) {
        const auto& m = list[i];
        R& r = rooms[i];
        r.head.next = i + 1 < n ? &rooms[i + 1] : nullptr;
        r.head.maxSlot = static_cast<u16>(m.max_slots());
        r.head.curMemberNum = static_cast<u16>(m.member_count());
        r.head.flagAttr = m.flag_attr();
        r.head.serverId = static_cast<u16>(m.server_id());
        r.head.worldId = m.world_id();
        r.head.lobbyId = m.lobby_id();
        r.head.roomId = m.room_id();
        r.head.passwordSlotMask = m.password_slot_mask();
        r.head.joinedSlotMask = m.joined_slot_mask();
        r.head.publicSlotNum = static_cast<u16>(m.public_slots());
        r.head.privateSlotNum = static_cast<u16>(m.private_slots());
        r.head.openPublicSlotNum = static_cast<u16>(m.open_public_slots());
        r.head.openPrivateSlotNum = static_cast<u16>(m.open_private_slots());
        if constexpr (A) {
            r.ownerAccountId = m.owner_account_id();
            r.ownerPlatform = m.owner_platform();
            // The owner identity is only parsed when the server sent one; otherwise ownerOnlineId
            // keeps its allocated value.
            if (!m.owner_npid().empty()) {
                r.ownerOnlineId = OnlineIdFromText(m.owner_npid());
            }
        } else {
            // In the plain records the owner is a pointer; it is allocated and set only for a
            // non-empty owner id, so an absent owner leaves the pointer as allocated.
            if (!m.owner_npid().empty()) {
                auto* owner = p.Alloc<OrbisNpId>();
                *owner = NpIdFromText(m.owner_npid());
                r.ownerNpId = owner;
            }
        }
        const int groups = Capped(m.groups(), "room groups");
        auto* infos = p.Alloc<OrbisNpMatching2RoomGroupInfo>(groups);
        for (int g = 0; g < groups; ++g) {
            infos[g].groupId = static_cast<u8>(m.groups(g).group_id());
            infos[g].hasPassword = m.groups(g).has_password() ? 1 : 0;
            infos[g].slotCount = m.groups(g).slot_count();
            infos[g].memberCount = m.groups(g).member_count();
        }
        r.roomGroup = infos;
        r.roomGroupNum = static_cast<u64>(groups);
        const int ints = Capped(m.searchable_int_attrs(), "int attributes");
        auto* intAttrs = p.Alloc<OrbisNpMatching2IntAttr>(ints);
        for (int k = 0; k < ints; ++k) {
            intAttrs[k].attrId = static_cast<u16>(m.searchable_int_attrs(k).id());
            intAttrs[k].value = m.searchable_int_attrs(k).value();
        }
        r.roomSearchableIntAttrExternal = intAttrs;
        r.roomSearchableIntAttrExternalNum = static_cast<u64>(ints);
        r.roomSearchableBinAttrExternal = BuildBinAttrs(
            p, m.searchable_bin_attrs(), r.roomSearchableBinAttrExternalNum, "bin attributes");
        r.roomBinAttrExternal =
            BuildBinAttrs(p, m.bin_attrs(), r.roomBinAttrExternalNum, "bin attributes");
    }
    count = static_cast<u64>(n);
    return rooms;
}

// Resets the payload, then builds the room chain and the search response around it; startIndex,
// total and size are copied from the reply's own fields.
template <bool A, typename R>
const SearchRoomResponseT<R>* BuildSearch(CallbackPayload& p,
                                          const quillnet::SearchRoomReply& reply) {
    p.Reset();
    u64 count = 0;
    R* rooms = BuildExternalRooms<A, R>(p, reply.rooms(), count);
    auto* resp = p.Alloc<SearchRoomResponseT<R>>();
    resp->startIndex = reply.start_index();
    resp->total = reply.total();
    resp->size = reply.result_count();
    resp->roomDataExternal = rooms;
    p.data = resp;
    return resp;
}

// Resets the payload and builds the room chain straight into the response's list and count fields.
template <bool A, typename R>
const ListResponseT<R>* BuildExternalList(CallbackPayload& p,
                                          const quillnet::GetRoomDataExternalListReply& reply) {
    p.Reset();
    auto* resp = p.Alloc<ListResponseT<R>>();
    resp->list = BuildExternalRooms<A, R>(p, reply.rooms(), resp->count);
    p.data = resp;
    return resp;
}

/// `n` records of the payload chained through `next`, each filled by `fill(record, index)`, as
/// the payload's list response.
template <typename R, typename Fill>
const ListResponseT<R>* BuildChainedList(CallbackPayload& p, int n, Fill&& fill) {
    // Callers must Reset the payload before calling; the fill callback may allocate further
    // records in the same payload, as the user-info builder does for attributes.
    auto* list = p.Alloc<R>(n);
    for (int i = 0; i < n; ++i) {
        list[i].next = i + 1 < n ? &list[i + 1] : nullptr;
        fill(list[i], i);
    }
    auto* resp = p.Alloc<ListResponseT<R>>();
    resp->list = list;
    resp->count = static_cast<u64>(n);
    p.data = resp;
    return resp;
}

// External member list: identity per variant, join date and role for each capped member, chained
// through `next`.
template <bool A, typename R>
const ListResponseT<R>*
BuildMemberExternalList(CallbackPayload& p,
                        const quillnet::GetRoomMemberDataExternalListReply& reply) {
    p.Reset();
    return BuildChainedList<R>(p, Capped(reply.members(), "room members"), [&](R& rec, int i) {
        const auto& m = reply.members(i);
        FillUserIdentity<A>(rec, m);
        rec.joinDate = m.join_date();
        rec.role = static_cast<u8>(m.role());
    });
}

// User info list: identity per variant plus each user's capped binary attributes, whose count
// lands in the record's userBinAttrNum.
template <bool A, typename R>
const ListResponseT<R>* BuildUserInfoList(CallbackPayload& p,
                                          const quillnet::GetUserInfoListReply& reply) {
    p.Reset();
    return BuildChainedList<R>(p, Capped(reply.users(), "users"), [&](R& rec, int i) {
        const auto& m = reply.users(i);
        FillUserIdentity<A>(rec, m);
        rec.userBinAttr = BuildBinAttrs(p, m.bin_attrs(), rec.userBinAttrNum, "user attributes");
    });
}

// ---- dispatcher ----

void Deliver(PendingEvent& e) {
    // Runs one event on the dispatcher thread. An event for a context id outside 1–10, or one no
    // longer in use, is dropped with a warning.
    auto& manager = ContextManager::Instance();
    if (e.ctxId < 1 || e.ctxId > 10 || !manager.InUse(e.ctxId)) {
        LOG_WARNING(kLog, "FireEvent type={} dropped: ctx={} not found", e.kind, e.ctxId);
        return;
    }
    // Kinds above 6 are dropped without a log line.
    if (e.kind > 6) {
        return;
    }
    // The callback is copied under the context's lock and called after the lock is released, so a
    // callback may call back into functions that take ctx->lock without deadlocking.
    ContextObject* ctx = manager.Get(e.ctxId);
    CallbackPair cb;
    if (ctx != nullptr) {
        std::lock_guard guard(ctx->lock);
        switch (static_cast<EventKind>(e.kind)) {
        case EventKind::Context:
            cb = ctx->contextCallback;
            break;
        case EventKind::Request:
            // Request events carry their own callback, picked when the request was made (see
            // ConsumeRequestCallback), instead of reading one from the context.
            cb = {e.requestCallback, e.requestCallbackArg};
            break;
        case EventKind::Signaling:
            cb = ctx->signalingCallback;
            break;
        case EventKind::RoomEvent:
            cb = ctx->roomEventCallback;
            break;
        case EventKind::LobbyEvent:
            cb = ctx->lobbyEventCallback;
            break;
        case EventKind::LobbyMessage:
            cb = ctx->lobbyMessageCallback;
            break;
        case EventKind::RoomMessage:
            cb = ctx->roomMessageCallback;
            break;
        }
    }
    switch (static_cast<EventKind>(e.kind)) {
    case EventKind::Context:
        if (cb.function == nullptr) {
            LOG_WARNING(kLog, "callback CONTEXT ctx={} event={:#x} SKIPPED: no callback", e.ctxId,
                        e.contextEvent);
        } else {
            LOG_DEBUG(kLog, "callback CONTEXT ctx={} event={:#x} cause={} error={:#x}", e.ctxId,
                      e.contextEvent, e.contextCause, static_cast<u32>(e.errorCode));
            reinterpret_cast<ContextCallback>(cb.function)(e.ctxId, e.contextEvent, e.contextCause,
                                                           e.errorCode, cb.arg);
        }
        // The stop handshake finishes whether or not a callback ran: CompleteStop clears
        // stopPending and frees the context if Destroy was called while the stop was pending.
        if (e.contextEvent == kEventContextStopped) {
            manager.CompleteStop(e.ctxId);
        }
        break;
    case EventKind::Request:
        if (cb.function == nullptr) {
            LOG_WARNING(kLog, "callback REQUEST ctx={} reqId={} event={:#x} SKIPPED: no callback",
                        e.ctxId, e.requestId, e.requestEvent);
        } else {
            LOG_DEBUG(kLog, "callback REQUEST ctx={} reqId={} event={:#x} error={:#x} data={}",
                      e.ctxId, e.requestId, e.requestEvent, static_cast<u32>(e.errorCode),
                      fmt::ptr(e.requestData));
            reinterpret_cast<RequestCallback>(cb.function)(e.ctxId, e.requestId, e.requestEvent,
                                                           e.errorCode, e.requestData, cb.arg);
        }
        break;
    case EventKind::Signaling:
        if (cb.function == nullptr) {
            LOG_WARNING(kLog, "callback SIGNALING ctx={} room={} event={:#x} SKIPPED: no callback",
                        e.ctxId, e.roomId, e.signalingEvent);
        } else {
            LOG_DEBUG(kLog, "callback SIGNALING ctx={} room={} member={} event={:#x} error={:#x}",
                      e.ctxId, e.roomId, e.signalingMemberId, e.signalingEvent,
                      static_cast<u32>(e.errorCode));
            reinterpret_cast<SignalingCallback>(cb.function)(e.ctxId, e.roomId, e.signalingMemberId,
                                                             e.signalingEvent, e.errorCode, cb.arg);
        }
        break;
    case EventKind::RoomEvent:
        if (cb.function == nullptr) {
            LOG_WARNING(kLog, "callback ROOM_EVENT ctx={} room={} event={:#x} SKIPPED: no callback",
                        e.ctxId, e.roomId, e.roomEvent);
        } else {
            LOG_DEBUG(kLog, "callback ROOM_EVENT ctx={} room={} event={:#x} data={}", e.ctxId,
                      e.roomId, e.roomEvent, fmt::ptr(e.roomEventData));
            reinterpret_cast<RoomEventCallback>(cb.function)(e.ctxId, e.roomId, e.roomEvent,
                                                             e.roomEventData, cb.arg);
        }
        break;
    case EventKind::LobbyEvent:
        if (cb.function == nullptr) {
            LOG_WARNING(kLog,
                        "callback LOBBY_EVENT ctx={} lobby={} event={:#x} SKIPPED: no callback",
                        e.ctxId, e.lobbyId, e.lobbyEvent);
        } else {
            LOG_DEBUG(kLog, "callback LOBBY_EVENT ctx={} lobby={} event={:#x}", e.ctxId, e.lobbyId,
                      e.lobbyEvent);
            reinterpret_cast<RoomEventCallback>(cb.function)(e.ctxId, e.lobbyId, e.lobbyEvent,
                                                             e.lobbyEventData, cb.arg);
        }
        break;
    case EventKind::LobbyMessage:
        if (cb.function == nullptr) {
            LOG_WARNING(kLog, "callback LOBBY_MESSAGE ctx={} lobby={} SKIPPED: no callback",
                        e.ctxId, e.lobbyId);
        } else {
            LOG_DEBUG(kLog, "callback LOBBY_MESSAGE ctx={} lobby={} src={} event={:#x}", e.ctxId,
                      e.lobbyId, e.messageSrcMemberId, e.messageEvent);
            reinterpret_cast<RoomMessageCallback>(cb.function)(
                e.ctxId, e.lobbyId, e.messageSrcMemberId, e.messageEvent, e.messageData, cb.arg);
        }
        break;
    case EventKind::RoomMessage:
        if (cb.function == nullptr) {
            LOG_WARNING(kLog, "callback ROOM_MESSAGE ctx={} room={} SKIPPED: no callback", e.ctxId,
                        e.roomId);
        } else {
            LOG_DEBUG(kLog, "callback ROOM_MESSAGE ctx={} room={} src={} event={:#x}", e.ctxId,
                      e.roomId, e.messageSrcMemberId, e.messageEvent);
            reinterpret_cast<RoomMessageCallback>(cb.function)(
                e.ctxId, e.roomId, e.messageSrcMemberId, e.messageEvent, e.messageData, cb.arg);
        }
        break;
    }
}

// Dispatcher loop: under queueMutex it moves every due event out of the queue, delivers them with
// the lock released, and otherwise sleeps until the earliest due time or until ScheduleEvent or
// TermEventDispatcher notifies.
void* EventDispatcherThreadMain(void*) {
    Common::SetCurrentThreadName("Matching2:Dispatch");
    auto& s = State();
    s.dispatcherId.store(std::this_thread::get_id());
    std::unique_lock lock(s.queueMutex);
    // running is read under queueMutex and TermEventDispatcher clears it under the same mutex, so
    // the stop cannot slip in between this check and the wait below.
    while (s.running.load()) {
        const s64 now = SteadyNowNs();
        std::vector<PendingEvent> ready;
        s64 earliest = 0;
        bool pending = false;
        // Compacts the queue in place: events not yet due are moved forward to `keep`, keeping
        // their relative order, while due events go to `ready`. With due times 5, 20, 3 at now=10,
        // ready gets 5 and 3, the queue keeps 20 and earliest becomes 20.
        auto keep = s.queue.begin();
        for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
            if (it->due <= now) {
                ready.push_back(std::move(*it));
            } else {
                if (!pending || it->due < earliest) {
                    earliest = it->due;
                }
                pending = true;
                if (keep != it) {
                    *keep = std::move(*it);
                }
                ++keep;
            }
        }
        s.queue.erase(keep, s.queue.end());
        if (!ready.empty()) {
            // The lock is dropped while callbacks run so they can schedule new events or query the
            // queue; after delivery the loop rescans, because the queue may have changed.
            lock.unlock();
            for (auto& e : ready) {
                Deliver(e);
            }
            ready.clear();
            lock.lock();
            continue;
        }
        if (!s.running.load()) {
            break;
        }
        // The wake time is built on steady_clock nanoseconds, the same scale SteadyNowNs uses, so
        // due times must come from SteadyNowNs. A spurious or early wake just leads to another
        // scan.
        if (pending) {
            s.queueCv.wait_until(
                lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(earliest)));
        } else {
            s.queueCv.wait(lock);
        }
    }
    return nullptr;
}

// Registered with atexit by InitEventDispatcher so the dispatcher thread is stopped and joined
// during process exit.
void StopAtExit() {
    TermEventDispatcher();
}

} // namespace

// ---- payload ----

const u8* CallbackPayload::CopyBytes(const void* bytes, std::size_t size) {
    // A zero-length copy allocates nothing and returns null.
    if (size == 0) {
        return nullptr;
    }
    u8* out = Alloc<u8>(size);
    std::memcpy(out, bytes, size);
    return out;
}

// Clears the blocks held by the payload and every pointer the builders set, so a new build starts
// from an empty payload.
void CallbackPayload::Reset() {
    blocks.clear();
    data = nullptr;
    roomMessageData = nullptr;
    notificationData = nullptr;
}

// ---- identities and addresses ----

OrbisNpId NpIdFromText(std::string_view text) {
    return MakeNpId(text);
}

// An online id is the handle part of the NP id built from the same text.
OrbisNpOnlineId OnlineIdFromText(std::string_view text) {
    return MakeNpId(text).handle;
}

u32 IpStringToAddr(std::string_view text) {
    u32 parts[4] = {};
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') {
                return 0;
            }
            ++at;
        }
        const std::size_t start = at;
        u32 value = 0;
        // Each octet is at most three digits, so "1234.0.0.0" reads 123, then sees '4' instead of
        // a dot and returns 0; leading zeros are accepted, so "010" reads as 10.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
            value = value * 10 + static_cast<u32>(text[at] - '0');
            ++at;
        }
        if (at == start || value > 255) {
            return 0;
        }
        parts[i] = value;
    }
    if (at != text.size()) {
        return 0;
    }
    return parts[0] | parts[1] << 8 | parts[2] << 16 | parts[3] << 24;
}

// Caches everything about one room member that later builders and the peer table need, converting
// the address and port out of their text and host forms.
void FillMemberCache(MemberCache& mc, const quillnet::MatchingRoomMemberData& m) {
    // Starting from a default MemberCache drops attributes left over from an earlier fill of the
    // same slot.
    mc = MemberCache{};
    mc.npId = NpIdFromText(m.npid());
    mc.accountId = m.account_id();
    mc.platform = m.platform();
    mc.joinDate = m.join_date();
    mc.memberId = static_cast<u16>(m.member_id());
    mc.teamId = static_cast<u8>(m.team_id());
    mc.groupId = static_cast<u8>(m.group_id());
    mc.natType = static_cast<u8>(m.nat_type());
    mc.flagAttr = m.flag_attr();
    mc.isOwnerMember = m.is_owner();
    mc.addr = IpStringToAddr(m.addr());
    // Stored in network byte order, so the port is ready for socket address structures; the addr
    // field is in the same order on little-endian hosts.
    mc.port = htons(static_cast<u16>(m.port()));
    const int n = Capped(m.bin_attrs(), "member attributes");
    for (int i = 0; i < n; ++i) {
        const auto& a = m.bin_attrs(i);
        // Attributes are keyed by attribute id, so a repeated id in the reply overwrites the
        // earlier entry.
        MemberBinCache& bin = mc.binAttrs[static_cast<u16>(a.id())];
        bin.attrId = static_cast<u16>(a.id());
        bin.updateTime = a.update_time();
        bin.data.assign(a.data().begin(), a.data().end());
    }
}

// ---- contexts ----

void ContextObject::Reset() {
    // Returns a slot to its unused defaults under its own lock; callbacks are cleared too, so a
    // reused id never inherits the previous owner's handlers.
    std::lock_guard guard(lock);
    id = 0;
    started = stopPending = destroyDeferred = aVariant = false;
    serverId = 1;
    worldId = 0;
    serviceLabel = 0;
    npId = {};
    onlineId = {};
    roomId = 0;
    myMemberId = 0;
    isRoomOwner = false;
    peers.clear();
    rooms.clear();
    contextCallback = defaultRequestCallback = nextRequestCallback = {};
    roomEventCallback = roomMessageCallback = {};
    lobbyEventCallback = lobbyMessageCallback = signalingCallback = {};
}

ContextManager& ContextManager::Instance() {
    static ContextManager manager;
    return manager;
}

// Picks a free context id from 1 to 10, starting the search at nextId so that ids are handed out
// round-robin rather than always reusing the lowest free one.
s32 ContextManager::CreateContext(const OrbisNpId* npId, u32 serviceLabel, u16* outId,
                                  bool aVariant) {
    if (outId == nullptr) {
        return kErrInvalidArgument;
    }
    std::lock_guard guard(mutex);
    u16 candidate = nextId;
    u16 taken = 0;
    // At most ten tries, wrapping from 10 back to 1. With nextId 9, id 9 in use and id 10 free, id
    // 10 is taken and nextId becomes 1.
    for (int i = 0; i < 10; ++i) {
        if (!inUse[candidate]) {
            taken = candidate;
            break;
        }
        candidate = candidate == 10 ? 1 : static_cast<u16>(candidate + 1);
    }
    if (taken == 0) {
        return kErrContextMax;
    }
    nextId = taken == 10 ? 1 : static_cast<u16>(taken + 1);
    ContextObject& ctx = contexts[taken];
    // Reset takes ctx.lock itself, so it must run before the guard below takes the same lock.
    ctx.Reset();
    {
        std::lock_guard ctxGuard(ctx.lock);
        ctx.id = taken;
        ctx.aVariant = aVariant;
        ctx.serviceLabel = serviceLabel;
        if (npId != nullptr) {
            ctx.npId = *npId;
            // The online id is filled from the leading bytes of the NP id, sizeof(onlineId) of
            // them.
            std::memcpy(&ctx.onlineId, npId, sizeof(ctx.onlineId));
        }
        // New contexts start with the context callback most recently set by ApplyContextCallback.
        ctx.contextCallback = defaultContextCallback;
    }
    // The slot is marked in use only after it is filled, while the manager mutex is still held, so
    // Get never returns a half-built context.
    inUse[taken] = true;
    *outId = taken;
    LOG_DEBUG(kLog, "context{} created: id={} online_id={} serviceLabel={:#x}", aVariant ? "A" : "",
              taken, OnlineIdText(ctx.onlineId), serviceLabel);
    return 0;
}

// Returns the slot pointer without locking the context; callers take ctx->lock themselves around
// what they read or change.
ContextObject* ContextManager::Get(u16 id) {
    std::lock_guard guard(mutex);
    if (id < 1 || id > 10 || !inUse[id]) {
        return nullptr;
    }
    return &contexts[id];
}

bool ContextManager::InUse(u16 id) {
    std::lock_guard guard(mutex);
    return id >= 1 && id <= 10 && inUse[id];
}

bool ContextManager::IsStarted(u16 id) {
    std::lock_guard guard(mutex);
    return id >= 1 && id <= 10 && inUse[id] && contexts[id].started;
}

// Starting clears any pending stop and deferred destroy, so a context restarted before its stop
// callback arrives is not freed by that callback.
s32 ContextManager::Start(u16 id) {
    std::lock_guard guard(mutex);
    if (id < 1 || id > 10 || !inUse[id]) {
        return kErrInvalidContextId;
    }
    ContextObject& ctx = contexts[id];
    if (ctx.started) {
        return kErrContextAlreadyStarted;
    }
    ctx.started = true;
    ctx.stopPending = false;
    ctx.destroyDeferred = false;
    LOG_DEBUG(kLog, "context started: id={}", id);
    return 0;
}

// Stopping only marks the context; the stop is finished when the dispatcher delivers the
// context-stopped event and calls CompleteStop.
s32 ContextManager::Stop(u16 id) {
    std::lock_guard guard(mutex);
    if (id < 1 || id > 10 || !inUse[id]) {
        return kErrInvalidContextId;
    }
    ContextObject& ctx = contexts[id];
    if (!ctx.started) {
        return kErrContextNotStarted;
    }
    ctx.started = false;
    ctx.stopPending = true;
    LOG_DEBUG(kLog, "context stopped: id={}", id);
    return 0;
}

// Caller must hold the manager mutex; the slot becomes free for CreateContext.
void ContextManager::FreeLocked(u16 id) {
    contexts[id].Reset();
    inUse[id] = false;
}

// Called from Deliver after the stop event; if Destroy was called while the stop was pending, the
// context is freed here instead.
void ContextManager::CompleteStop(u16 id) {
    std::lock_guard guard(mutex);
    if (id < 1 || id > 10 || !inUse[id]) {
        return;
    }
    ContextObject& ctx = contexts[id];
    ctx.stopPending = false;
    if (ctx.destroyDeferred) {
        FreeLocked(id);
        LOG_DEBUG(kLog, "context destroyed after stop callback: id={}", id);
    }
}

// Returns false only for an id outside 1–10 or not in use; a destroy during a pending stop is
// reported as success but the slot stays in use until CompleteStop.
bool ContextManager::Destroy(u16 id) {
    std::lock_guard guard(mutex);
    if (id < 1 || id > 10 || !inUse[id]) {
        return false;
    }
    ContextObject& ctx = contexts[id];
    if (ctx.stopPending) {
        ctx.destroyDeferred = true;
        LOG_DEBUG(kLog, "context destroy deferred until stop callback: id={}", id);
        return true;
    }
    FreeLocked(id);
    LOG_DEBUG(kLog, "context destroyed: id={}", id);
    return true;
}

// Sets the default context callback for future contexts and also overwrites the callback of every
// context in use. The manager mutex is taken before each context lock, the same order
// CreateContext uses.
void ContextManager::ApplyContextCallback(void* function, void* arg) {
    std::lock_guard guard(mutex);
    defaultContextCallback = {function, arg};
    for (u16 id = 1; id <= 10; ++id) {
        if (inUse[id]) {
            std::lock_guard ctxGuard(contexts[id].lock);
            contexts[id].contextCallback = defaultContextCallback;
        }
    }
}

// Frees every slot and forgets the default context callback; the id search starts from 1 again.
void ContextManager::Reset() {
    std::lock_guard guard(mutex);
    for (auto& ctx : contexts) {
        ctx.Reset();
    }
    std::fill(std::begin(inUse), std::end(inUse), false);
    nextId = 1;
    defaultContextCallback = {};
}

// ---- module functions ----

s64 SteadyNowNs() {
    // Nanoseconds on the steady clock; due times given to ScheduleEvent must use this clock for
    // the dispatcher's wait to match.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Hands out request ids under a mutex; the counter goes from 0xFFFFFFFF back to 1, so 0 is never
// returned.
u32 AllocRequestId() {
    auto& s = State();
    std::lock_guard guard(s.requestIdMutex);
    const u32 id = s.nextRequestId;
    s.nextRequestId = s.nextRequestId == 0xFFFFFFFFu ? 1 : s.nextRequestId + 1;
    return id;
}

bool IsInitialized() {
    return g_initialized.load();
}

void SetInitialized(bool value) {
    g_initialized.store(value);
}

// Each call replaces the pending one-shot callback; a call with no option or a null callback
// clears one that was stored earlier and not yet consumed.
void StoreRequestCallback(ContextObject* ctx, const OrbisNpMatching2RequestOptParam* opt) {
    std::lock_guard guard(ctx->lock);
    ctx->nextRequestCallback = {};
    if (opt != nullptr && opt->callback != nullptr) {
        ctx->nextRequestCallback = {opt->callback, opt->arg};
    }
}

// Returns the one-shot callback stored for this request and clears it, or the context's default
// request callback when none was stored.
CallbackPair ConsumeRequestCallback(ContextObject* ctx) {
    std::lock_guard guard(ctx->lock);
    if (ctx->nextRequestCallback.function != nullptr) {
        const CallbackPair pair = ctx->nextRequestCallback;
        ctx->nextRequestCallback = {};
        return pair;
    }
    return ctx->defaultRequestCallback;
}

// Starts the dispatcher thread once; a second call while it runs returns at once because running
// was already true.
void InitEventDispatcher() {
    auto& s = State();
    // Constructs the context manager before the atexit registration below, so StopAtExit runs
    // before the manager is destroyed at exit.
    ContextManager::Instance();
    std::lock_guard life(s.lifecycleMutex);
    if (s.running.exchange(true)) {
        return;
    }
    void* thread = nullptr;
    const s32 result = NpCommon::sceNpCreateThread(&thread, &EventDispatcherThreadMain, nullptr,
                                                   700, 0x8000, 0, "SceNpMatching2Ex");
    // On failure running is put back to false, so a later call can try again.
    if (result != 0) {
        LOG_ERROR(kLog, "failed to create event dispatcher thread: {:#x}",
                  static_cast<u32>(result));
        s.running.store(false);
        s.dispatcherThread = nullptr;
        return;
    }
    s.dispatcherThread = thread;
    // The dispatcher is stopped before the process tears down the objects it uses.
    static std::once_flag registered;
    // The exit handler is registered once per process, however often the dispatcher is started and
    // stopped.
    std::call_once(registered, [] { std::atexit(&StopAtExit); });
    LOG_DEBUG(kLog, "event dispatcher thread created");
}

// Stops the dispatcher, joins it unless called from the dispatcher itself, then drops every queued
// event; events not yet delivered are never run. A second call does nothing.
void TermEventDispatcher() {
    auto& s = State();
    std::lock_guard life(s.lifecycleMutex);
    {
        // running is cleared under queueMutex so the dispatcher either sees it before waiting or
        // is already waiting and gets the notify below.
        std::lock_guard guard(s.queueMutex);
        if (!s.running.exchange(false)) {
            return;
        }
    }
    s.queueCv.notify_all();
    if (s.dispatcherThread != nullptr) {
        if (s.dispatcherId.load() == std::this_thread::get_id()) {
            // Called from a callback: the dispatcher ends when the callback returns.
            LOG_WARNING(kLog, "event dispatcher stopped from its own thread; not joined");
        } else {
            NpCommon::sceNpJoinThread(s.dispatcherThread, nullptr);
        }
        s.dispatcherThread = nullptr;
        s.dispatcherId.store(std::thread::id{});
    }
    // The queue is swapped out under the lock and the events are destroyed after the lock is
    // released.
    std::vector<PendingEvent> dropped;
    {
        std::lock_guard guard(s.queueMutex);
        dropped.swap(s.queue);
    }
}

// Queues an event and wakes the dispatcher so it rescans and recomputes its earliest wake time;
// the event runs once its due time has passed.
void ScheduleEvent(PendingEvent event) {
    auto& s = State();
    {
        std::lock_guard guard(s.queueMutex);
        s.queue.push_back(std::move(event));
    }
    s.queueCv.notify_all();
}

std::size_t QueuedEventCount() {
    auto& s = State();
    std::lock_guard guard(s.queueMutex);
    return s.queue.size();
}

// ---- builders ----

const OrbisNpMatching2CreateJoinRoomResponse*
BuildCreateJoinRoomPayload(ContextObject& ctx, CallbackPayload& target,
                           const quillnet::CreateJoinRoomResponse& reply) {
    return BuildCreateJoin<kPlain, OrbisNpMatching2RoomMemberDataInternal>(ctx, target, reply);
}

const OrbisNpMatching2CreateJoinRoomResponseA*
BuildCreateJoinRoomPayloadA(ContextObject& ctx, CallbackPayload& target,
                            const quillnet::CreateJoinRoomResponse& reply) {
    return BuildCreateJoin<kA, OrbisNpMatching2RoomMemberDataInternalA>(ctx, target, reply);
}

// Leaving the context's current room clears the room cache entry, the peers, the member id and the
// owner flag; a reply naming any other room changes nothing but the response.
const OrbisNpMatching2LeaveRoomResponse*
BuildLeaveRoomPayload(ContextObject& ctx, CallbackPayload& p,
                      const quillnet::LeaveRoomReply& reply) {
    std::lock_guard guard(ctx.lock);
    p.Reset();
    auto* resp = p.Alloc<OrbisNpMatching2LeaveRoomResponse>();
    resp->roomId = reply.room_id();
    if (reply.room_id() == ctx.roomId) {
        ctx.rooms.erase(ctx.roomId);
        ctx.peers.clear();
        ctx.roomId = 0;
        ctx.myMemberId = 0;
        ctx.isRoomOwner = false;
    }
    p.data = resp;
    return resp;
}

// Builds a capped, chained world list; each world's counters are copied as sent.
const OrbisNpMatching2GetWorldInfoListResponse*
BuildGetWorldInfoListPayload(ContextObject&, CallbackPayload& p,
                             const quillnet::GetWorldInfoListReply& reply) {
    p.Reset();
    const int n = Capped(reply.worlds(), "worlds");
    auto* worlds = p.Alloc<OrbisNpMatching2World>(n);
    for (int i = 0; i < n; ++i) {
        const auto& w = reply.worlds(i);
        worlds[i].next = i + 1 < n ? &worlds[i + 1] : nullptr;
        worlds[i].worldId = w.world_id();
        worlds[i].numOfLobby = w.lobby_count();
        worlds[i].maxNumOfTotalLobbyMember = w.max_total_lobby_members();
        worlds[i].curNumOfTotalLobbyMember = w.total_lobby_members();
        worlds[i].curNumOfRoom = w.room_count();
        worlds[i].curNumOfTotalRoomMember = w.total_room_members();
    }
    auto* resp = p.Alloc<OrbisNpMatching2GetWorldInfoListResponse>();
    resp->world = worlds;
    resp->worldNum = static_cast<u64>(n);
    p.data = resp;
    return resp;
}

const OrbisNpMatching2SearchRoomResponse*
BuildSearchRoomPayload(ContextObject&, CallbackPayload& p, const quillnet::SearchRoomReply& reply) {
    return BuildSearch<kPlain, OrbisNpMatching2RoomDataExternal>(p, reply);
}

const OrbisNpMatching2SearchRoomResponseA*
BuildSearchRoomPayloadA(ContextObject&, CallbackPayload& p,
                        const quillnet::SearchRoomReply& reply) {
    return BuildSearch<kA, OrbisNpMatching2RoomDataExternalA>(p, reply);
}

const ListResponseT<OrbisNpMatching2RoomDataExternal>*
BuildGetRoomDataExternalListPayload(ContextObject&, CallbackPayload& p,
                                    const quillnet::GetRoomDataExternalListReply& reply) {
    return BuildExternalList<kPlain, OrbisNpMatching2RoomDataExternal>(p, reply);
}

const ListResponseT<OrbisNpMatching2RoomDataExternalA>*
BuildGetRoomDataExternalListPayloadA(ContextObject&, CallbackPayload& p,
                                     const quillnet::GetRoomDataExternalListReply& reply) {
    return BuildExternalList<kA, OrbisNpMatching2RoomDataExternalA>(p, reply);
}

const ListResponseT<OrbisNpMatching2RoomMemberDataExternal>*
BuildGetRoomMemberDataExternalListPayload(
    ContextObject&, CallbackPayload& p, const quillnet::GetRoomMemberDataExternalListReply& reply) {
    return BuildMemberExternalList<kPlain, OrbisNpMatching2RoomMemberDataExternal>(p, reply);
}

const ListResponseT<OrbisNpMatching2RoomMemberDataExternalA>*
BuildGetRoomMemberDataExternalListPayloadA(
    ContextObject&, CallbackPayload& p, const quillnet::GetRoomMemberDataExternalListReply& reply) {
    return BuildMemberExternalList<kA, OrbisNpMatching2RoomMemberDataExternalA>(p, reply);
}

const ListResponseT<OrbisNpMatching2UserInfo>*
BuildGetUserInfoListPayload(ContextObject&, CallbackPayload& p,
                            const quillnet::GetUserInfoListReply& reply) {
    return BuildUserInfoList<kPlain, OrbisNpMatching2UserInfo>(p, reply);
}

const ListResponseT<OrbisNpMatching2UserInfoA>*
BuildGetUserInfoListPayloadA(ContextObject&, CallbackPayload& p,
                             const quillnet::GetUserInfoListReply& reply) {
    return BuildUserInfoList<kA, OrbisNpMatching2UserInfoA>(p, reply);
}

// Rebuilds a plain create/join response from the context's room cache, without a server reply.
// Returns null and leaves the payload untouched when the room is not cached.
const OrbisNpMatching2CreateJoinRoomResponse*
BuildGetRoomDataInternalPayload(ContextObject& ctx, CallbackPayload& p, u64 roomId) {
    std::lock_guard guard(ctx.lock);
    const auto it = ctx.rooms.find(roomId);
    if (it == ctx.rooms.end()) {
        return nullptr;
    }
    const RoomCache& cache = it->second;
    p.Reset();
    // Groups and members come out in the order their maps iterate, keyed by group id and member
    // id, not in the order the server sent them.
    auto* groups = p.Alloc<OrbisNpMatching2RoomGroup>(cache.groups.size());
    std::size_t g = 0;
    for (const auto& [id, group] : cache.groups) {
        groups[g++] = group;
    }
    auto* attrs = p.Alloc<OrbisNpMatching2RoomBinAttrInternal>(cache.binAttrs.size());
    for (std::size_t i = 0; i < cache.binAttrs.size(); ++i) {
        const auto& a = cache.binAttrs[i];
        attrs[i].updateTime = a.updateTime;
        attrs[i].memberId = a.memberId;
        attrs[i].attr.attrId = a.attrId;
        attrs[i].attr.data = p.CopyBytes(a.data.data(), a.data.size());
        attrs[i].attr.size = a.data.size();
    }
    auto* room = p.Alloc<OrbisNpMatching2RoomDataInternal>();
    FillRoomRecord(*room, cache.roomData);
    room->roomGroup = groups;
    room->roomGroupNum = cache.groups.size();
    room->roomBinAttrInternal = attrs;
    room->roomBinAttrInternalNum = cache.binAttrs.size();
    const std::size_t n = cache.members.size();
    auto* members = p.Alloc<OrbisNpMatching2RoomMemberDataInternal>(n);
    auto* resp = p.Alloc<OrbisNpMatching2CreateJoinRoomResponse>();
    std::size_t i = 0;
    for (const auto& [id, m] : cache.members) {
        auto& rec = members[i];
        rec.next = i + 1 < n ? &members[i + 1] : nullptr;
        rec.joinDate = m.joinDate;
        rec.npId = m.npId;
        rec.memberId = m.memberId;
        rec.teamId = m.teamId;
        rec.natType = m.natType;
        rec.memberFlags = m.flagAttr | (m.isOwnerMember ? 0x80000000u : 0u);
        if (rec.memberId == ctx.myMemberId) {
            resp->me = &rec;
        }
        // The owner is found through the top flag bit set from is_owner; if several members carry
        // it, the last one visited wins.
        if ((rec.memberFlags & 0x80000000u) != 0) {
            resp->owner = &rec;
        }
        ++i;
    }
    resp->roomDataInternal = room;
    resp->members = members;
    resp->membersNum = n;
    p.data = resp;
    return resp;
}

// Builds the room message record for either variant into the payload's roomMessageData and returns
// it.
const void* BuildRoomMessagePayload(CallbackPayload& p, bool aVariant, u8 castType,
                                    const std::vector<u16>& destinations, const MemberCache* sender,
                                    const std::vector<u8>& message) {
    p.Reset();
    auto* dst = p.Alloc<OrbisNpMatching2RoomMessageDestination>();
    // Cast type 3 copies every destination id; cast type 2 uses only the first. Any other cast
    // type, or an empty list, leaves the destination record as allocated.
    if (!destinations.empty()) {
        if (castType == 3) {
            u16* ids = p.Alloc<u16>(destinations.size());
            std::copy(destinations.begin(), destinations.end(), ids);
            dst->multicastTarget.memberId = ids;
            dst->multicastTarget.memberIdNum = destinations.size();
        } else if (castType == 2) {
            dst->unicastTarget = destinations.front();
        }
    }
    // An empty message gives a null byte pointer with length 0.
    const u8* bytes = p.CopyBytes(message.data(), message.size());
    if (aVariant) {
        auto* addr = p.Alloc<SenderAddressRecord>();
        auto* online = p.Alloc<OrbisNpOnlineId>();
        // With no known sender, the sender records are allocated but not filled.
        if (sender != nullptr) {
            addr->accountId = sender->accountId;
            addr->platform = sender->platform;
            *online = sender->npId.handle;
        }
        auto* info = p.Alloc<OrbisNpMatching2RoomMessageInfoA>();
        info->castType = castType;
        info->dst = dst;
        info->srcMemberAddr = addr;
        info->srcOnlineId = online;
        info->msg = bytes;
        info->msgLen = static_cast<u32>(message.size());
        p.roomMessageData = info;
    } else {
        auto* npId = p.Alloc<OrbisNpId>();
        if (sender != nullptr) {
            *npId = sender->npId;
        }
        auto* info = p.Alloc<OrbisNpMatching2RoomMessageInfo>();
        info->castType = castType;
        info->dst = dst;
        info->srcMember = npId;
        info->msg = bytes;
        info->msgLen = static_cast<u32>(message.size());
        p.roomMessageData = info;
    }
    return p.roomMessageData;
}

} // namespace Libraries::Np::NpMatching2
