// Matchmaking requests to the QuillNet server and the replies and room notifications
// that come back on the online client's reader thread.

#include "core/libraries/np/np_matching2/np_matching2_mm.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <arpa/inet.h>

#include "common/log.h"
#include "core/libraries/network/net_upnp.h"
#include "core/libraries/network/p2p_sockets.h"
#include "core/libraries/np/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_signaling.h"
#include "core/libraries/np/np_signaling_transport.h"
#include "quillnet/client.h"
#include "quillnet/framing.h"
#include "quillnet/quillnet.pb.h"

namespace Libraries::Np::NpMatching2 {

namespace Stubs = Libraries::Np::NpSignaling::Stubs;

namespace {

// Turns the game's raw request records into protobuf requests for the QuillNet server, and turns
// the server's replies and room notifications back into callback payloads that are queued as
// events. Each matching request goes out through MmSubmitRequest, which records a PendingRequest
// under the packet id that SubmitRequest returns. OnMatchingReply later finds that entry, builds
// the result records with the Build* helpers and schedules a request event. Signaling-info lookups
// instead block in RequestSignalingInfos on a condition variable until OnMatchingReply stores
// their reply or a timeout passes. All shared state sits in one MmState, and SetMmQuillNetClient
// must attach an authenticated client before any request leaves.
constexpr const char* kLog = "Lib.NpMatching2";

// Shared state split over three locks. stateLock guards client, serverAddr, udpPort and enabled.
// pendingLock guards pending. sigLock guards sigReplies, sigWaiting and sigTimeout, and sigCv is
// always waited on with sigLock held.
struct MmState {
    std::shared_ptr<QuillNet::QuillNetClient> client;
    std::mutex stateLock;
    // Address from the client, or parsed from the host string when the client reports 0; it stays
    // 0 while no client is attached.
    u32 serverAddr = 0;
    // Already in network byte order (htons of port + 1). It is 0 whenever matching2 is disabled,
    // so peers are handed no UDP endpoint then.
    u16 udpPort = 0;
    bool enabled = false;
    std::mutex pendingLock;
    // Keyed by the packet id the client returns. An entry is removed when its reply arrives, and
    // all entries are dropped by ClearMmQuillNetClient; a reply that finds no entry is logged and
    // ignored.
    std::map<u64, PendingRequest> pending;
    std::mutex sigLock;
    std::condition_variable sigCv;
    // Packet id mapped to the server error byte and the raw reply, length prefix included. Filled
    // only for ids that are still in sigWaiting, and taken out again by the waiter.
    std::map<u64, std::pair<u8, std::vector<u8>>> sigReplies;
    std::set<u64> sigWaiting; // packet ids whose waiter has not given up
    // Read when each wait begins, so a change only affects later RequestSignalingInfos calls.
    std::chrono::milliseconds sigTimeout{5000};
};

// A function-local static, so it is built once on first use, and that construction is thread-safe
// under C++11.
MmState& Mm() {
    static MmState state;
    return state;
}

// ---- reading the game's records ----

template <typename T>
T Rd(const void* base, std::size_t offset) {
    // memcpy allows unaligned offsets inside the game's records and avoids type-punning. There is
    // no bounds check: the caller must make sure that base + offset + sizeof(T) is readable.
    T value;
    std::memcpy(&value, static_cast<const u8*>(base) + offset, sizeof(T));
    return value;
}

// Reads a pointer stored inside a record, for example the password pointer at 0x18 of a
// create-room record. Null means the optional part is absent.
const u8* Ptr(const void* base, std::size_t offset) {
    return Rd<const u8*>(base, offset);
}

// Count fields are 64 bits wide but are sent as 32 bits. For example, a stored count of
// 0x1'0000'0003 is sent as 3, while the list loops still walk the full 64-bit count.
u32 Low32(const void* base, std::size_t offset) {
    return static_cast<u32>(Rd<u64>(base, offset));
}

// Stops at the first NUL or after 16 bytes, so an id that fills all 16 bytes with no terminator is
// still bounded. For example, "abc\0..." gives "abc".
std::string OnlineIdString(const u8* p) {
    std::size_t n = 0;
    while (n < 16 && p[n] != 0) {
        ++n;
    }
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Bin attribute record: u16 id at 0, data pointer at 8, u64 size at 16. A null pointer or a zero
// size leaves data unset, so the attribute carries only its id.
void SetBinAttr(quillnet::MatchingBinAttr* out, const u8* rec) {
    out->set_id(Rd<u16>(rec, 0));
    const u8* data = Ptr(rec, 8);
    const u64 size = Rd<u64>(rec, 16);
    if (data != nullptr && size != 0) {
        out->set_data(data, size);
    }
}

// Walks a list of 24-byte bin attribute records; entry 2 starts at byte 48. The add factory
// returns a fresh repeated element, such as m.add_room_bin_attrs(). A null list or a zero count
// adds nothing.
template <typename AddFn>
void AddBinAttrs(const void* record, std::size_t ptrOffset, std::size_t countOffset, AddFn add) {
    const u8* list = Ptr(record, ptrOffset);
    const u64 count = Rd<u64>(record, countOffset);
    if (list == nullptr || count == 0) {
        return;
    }
    for (u64 i = 0; i < count; ++i) {
        SetBinAttr(add(), list + i * 24);
    }
}

// Each int attribute takes 8 bytes: a u16 id at 0 and a u32 value at 4. Entry 3 therefore reads
// its id at byte 24 and its value at byte 28.
template <typename AddFn>
void AddIntAttrs(const void* record, std::size_t ptrOffset, std::size_t countOffset, AddFn add) {
    const u8* list = Ptr(record, ptrOffset);
    const u64 count = Rd<u64>(record, countOffset);
    if (list == nullptr || count == 0) {
        return;
    }
    for (u64 i = 0; i < count; ++i) {
        quillnet::MatchingIntAttr* a = add();
        a->set_id(Rd<u16>(list + i * 8, 0));
        a->set_value(Rd<u32>(list + i * 8, 4));
    }
}

// Reads a packed u16 array, so element i sits at byte 2*i; element 3 is at byte 6. Each value goes
// to the add callback.
template <typename AddFn>
void AddU16List(const void* record, std::size_t ptrOffset, std::size_t countOffset, AddFn add) {
    const u8* list = Ptr(record, ptrOffset);
    const u64 count = Rd<u64>(record, countOffset);
    if (list == nullptr || count == 0) {
        return;
    }
    for (u64 i = 0; i < count; ++i) {
        add(Rd<u16>(list, i * 2));
    }
}

// accountIds picks the list layout, and only one of the two outputs is filled. Account ids are
// packed u64 values. Online ids use a 20-byte stride, of which at most the first 16 bytes are read
// as the id.
void AppendUsers(const void* record, std::size_t ptrOffset, std::size_t countOffset,
                 bool accountIds, google::protobuf::RepeatedPtrField<std::string>* ids,
                 google::protobuf::RepeatedField<u64>* accounts) {
    const u8* list = Ptr(record, ptrOffset);
    const u64 count = Rd<u64>(record, countOffset);
    if (list == nullptr || count == 0) {
        return;
    }
    for (u64 i = 0; i < count; ++i) {
        if (accountIds) {
            accounts->Add(Rd<u64>(list, i * 8));
        } else {
            *ids->Add() = OnlineIdString(list + i * 20);
        }
    }
}

// Shared optional parts of a create-room record. The password is always copied as exactly 8 bytes,
// and the slot mask is a u64 behind its pointer. Group configs use a 16-byte stride: u32 slot
// count at 0, label flag byte at 4, 8-byte label at 5, password flag byte at 0xD.
void AppendCreateJoinRoomCommon(quillnet::CreateRoomRequest& m, const u8* password,
                                const u8* slotMask, const u8* groups, u64 groupCount,
                                const u8* groupLabel) {
    if (password != nullptr) {
        m.set_password(password, 8);
    }
    if (slotMask != nullptr) {
        m.set_has_password_mask(true);
        m.set_password_slot_mask(Rd<u64>(slotMask, 0));
    }
    if (groups != nullptr && groupCount != 0) {
        for (u64 i = 0; i < groupCount; ++i) {
            const u8* g = groups + i * 16;
            auto* config = m.add_group_configs();
            config->set_slot_count(Rd<u32>(g, 0));
            // has_label is true for any nonzero flag, but the label bytes are copied only when the
            // flag is exactly 1. So a flag of 2 reports a label without sending one.
            config->set_has_label(g[4] != 0);
            if (g[4] == 1) {
                config->set_label(g + 5, 8);
            }
            config->set_has_password(g[0xD] != 0);
        }
    }
    if (groupLabel != nullptr) {
        m.set_group_label(groupLabel, 8);
    }
}

// Reads the create-join record at fixed offsets. The flag a switches both the user-id kind and the
// layout of the allowed and blocked lists between account ids and online ids.
std::vector<u8> CreateRoomPayload(u32 reqId, const void* r, bool a) {
    quillnet::CreateRoomRequest m;
    m.set_request_id(reqId);
    m.set_max_slots(Rd<u16>(r, 0x00));
    m.set_team_id(Rd<u8>(r, 0x02));
    m.set_flag_attr(Rd<u32>(r, 0x08));
    m.set_world_id(Rd<u32>(r, 0x0C));
    m.set_lobby_id(Rd<u32>(r, 0x10));
    // Each count goes out as its low 32 bits, while the list itself is built from the full 64-bit
    // count.
    m.set_group_config_count(Low32(r, 0x30));
    m.set_allowed_user_count(Low32(r, 0x48));
    m.set_blocked_user_count(Low32(r, 0x58));
    m.set_room_bin_attr_count(Low32(r, 0x68));
    // Group configs are passed with the full 64-bit count at 0x30; only the count field on the
    // message is truncated.
    AppendCreateJoinRoomCommon(m, Ptr(r, 0x18), Ptr(r, 0x20), Ptr(r, 0x28), Rd<u64>(r, 0x30),
                               Ptr(r, 0x38));
    m.set_user_id_kind(a ? quillnet::MATCHING_USER_ID_ACCOUNT_ID
                         : quillnet::MATCHING_USER_ID_ONLINE_ID);
    AppendUsers(r, 0x40, 0x48, a, m.mutable_allowed_online_ids(), m.mutable_allowed_account_ids());
    AppendUsers(r, 0x50, 0x58, a, m.mutable_blocked_online_ids(), m.mutable_blocked_account_ids());
    AddBinAttrs(r, 0x60, 0x68, [&] { return m.add_room_bin_attrs(); });
    AddIntAttrs(r, 0x70, 0x78, [&] { return m.add_searchable_int_attrs(); });
    AddBinAttrs(r, 0x80, 0x88, [&] { return m.add_searchable_bin_attrs(); });
    AddBinAttrs(r, 0x90, 0x98, [&] { return m.add_bin_attrs(); });
    AddBinAttrs(r, 0xA0, 0xA8, [&] { return m.add_member_bin_attrs(); });
    // Presence flags are set from the pointers alone, separately from the password and label bytes
    // that AppendCreateJoinRoomCommon copied.
    m.set_has_group_label(Ptr(r, 0x38) != nullptr);
    m.set_has_password(Ptr(r, 0x18) != nullptr);
    // Optional signaling block: type in byte 0, flag in byte 1, hub member id as a u16 at byte 2.
    // Without it, the three fields keep their protobuf defaults.
    if (const u8* option = Ptr(r, 0xB0); option != nullptr) {
        m.set_signaling_type(option[0]);
        m.set_signaling_flag(option[1]);
        m.set_hub_member_id(Rd<u16>(option, 2));
    }
    return QuillNet::MakeProtoPayload(m);
}

// The join record keeps the room id at 0. The password (0x08) and group label (0x10) pointers are
// reported only as presence flags; their bytes are not put into the message. The member bin
// attributes are read from 0x18/0x20.
std::vector<u8> JoinRoomPayload(u32 reqId, const void* r, bool a) {
    quillnet::JoinRoomRequest m;
    m.set_room_id(Rd<u64>(r, 0x00));
    m.set_request_id(reqId);
    m.set_team_id(Rd<u8>(r, 0x40));
    m.set_flag_attr(Rd<u32>(r, 0x44));
    m.set_blocked_user_count(Low32(r, 0x50));
    m.set_user_id_kind(a ? quillnet::MATCHING_USER_ID_ACCOUNT_ID
                         : quillnet::MATCHING_USER_ID_ONLINE_ID);
    AppendUsers(r, 0x48, 0x50, a, m.mutable_blocked_online_ids(), m.mutable_blocked_account_ids());
    AddBinAttrs(r, 0x18, 0x20, [&] { return m.add_member_bin_attrs(); });
    m.set_has_password(Ptr(r, 0x08) != nullptr);
    m.set_has_group_label(Ptr(r, 0x10) != nullptr);
    return QuillNet::MakeProtoPayload(m);
}

// Search record: world id as a u32 at 0x04 and lobby id as a u64 at 0x08. The int filters
// (0x20/0x28), bin filters (0x30/0x38) and requested attribute ids (0x40/0x48) are each a pointer
// and count pair.
std::vector<u8> SearchRoomPayload(const void* r) {
    quillnet::SearchRoomRequest m;
    m.set_world_id(Rd<u32>(r, 0x04));
    m.set_lobby_id(Rd<u64>(r, 0x08));
    m.set_range_start(Rd<u32>(r, 0x10));
    m.set_range_max(Rd<u32>(r, 0x14));
    m.set_flag_filter(Rd<u32>(r, 0x18));
    m.set_flag_attr(Rd<u32>(r, 0x1C));
    const u8* ints = Ptr(r, 0x20);
    const u64 intCount = Rd<u64>(r, 0x28);
    const u8* bins = Ptr(r, 0x30);
    const u64 binCount = Rd<u64>(r, 0x38);
    const u64 attrCount = Rd<u64>(r, 0x48);
    LOG_DEBUG(kLog,
              "search world={} lobby={} range={}+{} flags={:#x}/{:#x} intN={} binN={} attrN={}",
              m.world_id(), m.lobby_id(), m.range_start(), m.range_max(), m.flag_filter(),
              m.flag_attr(), intCount, binCount, attrCount);
    // Only the pointer is checked here; the count at 0x28 decides how many 16-byte filters are
    // read. Each filter holds the op at byte 0, a u16 id at 8 and a u32 number at 0xC.
    if (ints != nullptr) {
        for (u64 i = 0; i < intCount; ++i) {
            const u8* f = ints + i * 16;
            auto* filter = m.add_int_filters();
            filter->set_op(f[0]);
            filter->set_id(Rd<u16>(f, 8));
            filter->set_num(Rd<u32>(f, 0xC));
            LOG_DEBUG(kLog, "  intFilter[{}] op={} id={:#x} num={}", i, filter->op(), filter->id(),
                      filter->num());
        }
    }
    // Bin filters use a 32-byte stride, with a data pointer at 0x10 and a u64 size at 0x18. Empty
    // data leaves the filter with only its op and id.
    if (bins != nullptr) {
        for (u64 i = 0; i < binCount; ++i) {
            const u8* f = bins + i * 32;
            auto* filter = m.add_bin_filters();
            filter->set_op(f[0]);
            filter->set_id(Rd<u16>(f, 8));
            const u8* data = Ptr(f, 0x10);
            const u64 size = Rd<u64>(f, 0x18);
            if (data != nullptr && size != 0) {
                filter->set_data(data, size);
            }
        }
    }
    AddU16List(r, 0x40, 0x48, [&](u16 id) { m.add_attr_ids(id); });
    return QuillNet::MakeProtoPayload(m);
}

// The cast type byte at 0x08 decides how 0x10 is read. Type 2 treats it as one inline u16 member
// id, type 3 as a pointer to a u16 list counted at 0x18, and any other type sends no destinations.
// The message is a pointer at 0x20 with a u32 length at 0x28.
std::vector<u8> SendRoomMessagePayload(const void* r) {
    quillnet::SendRoomMessageRequest m;
    m.set_room_id(Rd<u64>(r, 0x00));
    const u8 cast = Rd<u8>(r, 0x08);
    m.set_cast_type(cast);
    m.set_option(Rd<s32>(r, 0x2C));
    if (cast == 2) {
        m.add_dst_member_ids(Rd<u16>(r, 0x10));
    } else if (cast == 3) {
        AddU16List(r, 0x10, 0x18, [&](u16 id) { m.add_dst_member_ids(id); });
    }
    const u8* msg = Ptr(r, 0x20);
    const u32 length = Rd<u32>(r, 0x28);
    if (msg != nullptr && length != 0) {
        m.set_message(msg, length);
    }
    return QuillNet::MakeProtoPayload(m);
}

// Steady-clock nanoseconds. Used as the due time, so each event scheduled here is due at once.
s64 Now() {
    return SteadyNowNs();
}

// Queues a Request-kind event for the context's callback. At the call sites in this code, data
// points into payload's storage when it is non-null, and the event holds payload so those records
// stay valid until the event is handled.
void QueueRequestEvent(u16 ctxId, u32 reqId, u16 event, s32 error, CallbackPair callback,
                       const void* data, PayloadRef payload) {
    PendingEvent e;
    e.kind = static_cast<u32>(EventKind::Request);
    e.ctxId = ctxId;
    e.due = Now();
    e.errorCode = error;
    e.requestId = reqId;
    e.requestEvent = event;
    e.requestCallback = callback.function;
    e.requestCallbackArg = callback.arg;
    e.requestData = data;
    e.payload = std::move(payload);
    ScheduleEvent(std::move(e));
}

// The size is narrowed to int for ParseFromArray. Protobuf parses empty input as an all-default
// message and reports success, so callers that need content must check the body themselves.
template <typename Message>
bool Parse(Message& m, std::string_view body) {
    return m.ParseFromArray(body.data(), static_cast<int>(body.size()));
}

} // namespace

// The reply starts with a little-endian u32 length. For example, bytes 05 00 00 00 followed by 5
// bytes give a 5-byte view. If only 3 bytes follow, 5 + 4 = 9 > 7 and the view is empty. Bytes
// past the stated length are ignored, and the view borrows reply, so reply must outlive it.
std::string_view ReplyBody(const std::vector<u8>& reply) {
    if (reply.size() < 4) {
        return {};
    }
    const u64 length = static_cast<u64>(reply[0]) | static_cast<u64>(reply[1]) << 8 |
                       static_cast<u64>(reply[2]) << 16 | static_cast<u64>(reply[3]) << 24;
    if (length + 4 > static_cast<u64>(reply.size())) {
        return {};
    }
    return std::string_view(reinterpret_cast<const char*>(reply.data() + 4), length);
}

// ---- attach and detach ----

void SetMmQuillNetClient(std::shared_ptr<QuillNet::QuillNetClient> client, const std::string& host,
                         u16 port) {
    // Attaches a client, or detaches it when client is null. The state is updated under stateLock
    // first, and the UPnP and signaling stubs are then set up outside the lock.
    auto& mm = Mm();
    bool enabled = false;
    u32 addr = 0;
    u16 udp = 0;
    {
        std::lock_guard guard(mm.stateLock);
        mm.client = client;
        // Matching2 needs both a client and the feature reported by that client. If the client's
        // server address is 0, the host string is parsed instead.
        enabled = client != nullptr && client->IsMatching2Enabled();
        addr = client != nullptr ? client->GetAddrServer() : 0;
        if (addr == 0) {
            addr = IpStringToAddr(host);
        }
        // The UDP endpoint is the control port plus one, stored in network order. For example,
        // port 9000 gives htons(9000 + 1) = htons(9001); it is 0 when disabled.
        udp = enabled ? htons(static_cast<u16>(port + 1)) : 0;
        mm.enabled = enabled;
        mm.serverAddr = addr;
        mm.udpPort = udp;
    }
    LOG_INFO(kLog, "QuillNet features: matching2_enabled={}", enabled);
    Libraries::Net::UPnPClient::Instance().SetP2PFeaturesEnabled(enabled);
    // With a null client the stubs are reset as in ClearMmQuillNetClient. Unlike that function,
    // pending entries are kept and waiters are not woken.
    if (client == nullptr) {
        Stubs::SetTransportHooks({});
        Stubs::SetPeerResolver(nullptr);
        Stubs::SetMatching2Enabled(false);
        Stubs::SetMmServerEndpoint(0, 0);
        StopMatching2HandshakeThread();
        return;
    }
    // The transport hooks are installed even when matching2 is disabled. Only the peer resolver
    // and the handshake thread depend on enabled.
    Stubs::TransportHooks hooks;
    hooks.signalingSendTo = &Libraries::Net::P2PSignalingSendTo;
    hooks.signalingRecvFrom = &Libraries::Net::P2PSignalingRecvFrom;
    hooks.controlSendTo = &Libraries::Net::P2PControlSendTo;
    hooks.controlRecvFrom = &Libraries::Net::P2PControlRecvFrom;
    hooks.isReady = &Libraries::Net::P2PTransportIsReady;
    hooks.configuredPort = &Libraries::Net::GetP2PConfiguredPort;
    hooks.advertisedAddr = &Libraries::Net::GetP2PAdvertisedAddr;
    hooks.ensureTransport = &Libraries::Net::EnsureP2PTransport;
    Stubs::SetTransportHooks(hooks);
    if (enabled) {
        // The resolver forwards to RequestSignalingInfos, so each peer lookup can block the
        // calling thread for up to sigTimeout.
        Stubs::SetPeerResolver(
            [](std::string_view id, u32* a, u16* p) { return RequestSignalingInfos(id, a, p); });
    } else {
        Stubs::SetPeerResolver(nullptr);
    }
    Stubs::SetMatching2Enabled(enabled);
    Stubs::SetMmServerEndpoint(addr, udp);
    if (enabled) {
        StartMatching2HandshakeThread();
    } else {
        StopMatching2HandshakeThread();
    }
    // The notification callbacks are installed last and replace any set on this client earlier;
    // they route straight to HandleRoomEvent and HandleRoomMessage.
    client->on_room_event = [](const QuillNet::NotifyRoomEvent& e) { HandleRoomEvent(e); };
    client->on_room_message = [](const QuillNet::NotifyRoomMessage& m) { HandleRoomMessage(m); };
}

void ClearMmQuillNetClient() {
    // The client is moved out under stateLock, and its callbacks are cleared after the lock is
    // released. Pending entries are then dropped, so replies that arrive later find no entry and
    // never reach their callbacks.
    auto& mm = Mm();
    std::shared_ptr<QuillNet::QuillNetClient> client;
    {
        std::lock_guard guard(mm.stateLock);
        client = std::move(mm.client);
        mm.client.reset();
        mm.serverAddr = 0;
        mm.udpPort = 0;
        mm.enabled = false;
    }
    Libraries::Net::UPnPClient::Instance().SetP2PFeaturesEnabled(false);
    if (client != nullptr) {
        client->on_room_event = nullptr;
        client->on_room_message = nullptr;
    }
    Stubs::SetTransportHooks({});
    Stubs::SetPeerResolver(nullptr);
    Stubs::SetMatching2Enabled(false);
    Stubs::SetMmServerEndpoint(0, 0);
    StopMatching2HandshakeThread();
    {
        std::lock_guard guard(mm.pendingLock);
        mm.pending.clear();
    }
    mm.sigCv.notify_all();
}

// Counts as running only when a client is attached and that client reports itself authenticated.
bool IsMmClientRunning() {
    auto& mm = Mm();
    std::lock_guard guard(mm.stateLock);
    return mm.client != nullptr && mm.client->IsAuthenticated();
}

u32 GetMmServerAddr() {
    auto& mm = Mm();
    std::lock_guard guard(mm.stateLock);
    return mm.serverAddr;
}

u16 GetMmServerUdpPort() {
    auto& mm = Mm();
    std::lock_guard guard(mm.stateLock);
    return mm.udpPort;
}

// Registers set_client and on_reply with NpHandler. After this, client attachment goes through
// SetMmQuillNetClient and every matching reply goes through OnMatchingReply.
void InstallHandlerHooks() {
    NpHandler::MatchingHooks hooks;
    hooks.set_client = [](std::shared_ptr<QuillNet::QuillNetClient> client, const std::string& host,
                          u16 port) { SetMmQuillNetClient(std::move(client), host, port); };
    hooks.on_reply = [](u16 command, u64 packetId, u8 error, const std::vector<u8>& body) {
        OnMatchingReply(command, packetId, error, body);
    };
    NpHandler::GetInstance().SetMatchingHooks(std::move(hooks));
}

// ---- peer address query ----

void SetSignalingInfoTimeoutForTests(std::chrono::milliseconds timeout) {
    // The new timeout applies to waits that start after this call; a wait already in progress
    // keeps its deadline.
    auto& mm = Mm();
    std::lock_guard guard(mm.sigLock);
    mm.sigTimeout = timeout;
}

bool RequestSignalingInfos(std::string_view onlineId, u32* addr, u16* port) {
    // Blocking lookup of a peer's address. It returns false for null outputs, a disabled backend,
    // an unauthenticated client, a timeout, a nonzero server error, an empty or unparseable body,
    // an empty IP, port 0 or a string that is not IPv4. It writes only on success.
    if (addr == nullptr || port == nullptr) {
        return false;
    }
    auto& mm = Mm();
    std::shared_ptr<QuillNet::QuillNetClient> client;
    {
        std::lock_guard guard(mm.stateLock);
        if (!mm.enabled) {
            return false;
        }
        // The client is copied out under the lock, so the shared_ptr keeps it alive for the whole
        // request even if it is detached meanwhile.
        client = mm.client;
    }
    if (client == nullptr || !client->IsAuthenticated()) {
        return false;
    }
    quillnet::RequestSignalingInfosRequest request;
    request.set_target_npid(std::string(onlineId));
    const auto payload = QuillNet::MakeProtoPayload(request);
    std::pair<u8, std::vector<u8>> entry;
    {
        // Held across the submission, so the reply cannot be stored before the waiter is.
        std::unique_lock lock(mm.sigLock);
        const u64 id = client->SubmitRequest(QuillNet::CommandType::RequestSignalingInfos, payload);
        // Marking the id as waited-for lets OnMatchingReply store its reply. The id is erased
        // again on both timeout and success, so any later reply for it is dropped instead of
        // piling up in sigReplies.
        mm.sigWaiting.insert(id);
        // The deadline is fixed once, so spurious wakeups and notify_all calls for other ids do
        // not extend it; the predicate only checks for this id's reply.
        const auto deadline = std::chrono::steady_clock::now() + mm.sigTimeout;
        const bool got =
            mm.sigCv.wait_until(lock, deadline, [&] { return mm.sigReplies.count(id) != 0; });
        mm.sigWaiting.erase(id);
        if (!got) {
            LOG_WARNING(kLog, "timed out for '{}'", onlineId);
            return false;
        }
        // The reply is moved out and erased, so sigReplies holds only replies that have not been
        // picked up yet.
        auto it = mm.sigReplies.find(id);
        entry = std::move(it->second);
        mm.sigReplies.erase(it);
    }
    if (entry.first != 0) {
        return false;
    }
    // An empty body is rejected explicitly, because it would otherwise parse as a default reply.
    const std::string_view body = ReplyBody(entry.second);
    quillnet::RequestSignalingInfosReply reply;
    if (body.empty() || !Parse(reply, body) || reply.target_ip().empty()) {
        return false;
    }
    // The port is truncated to 16 bits; for example, 69536 becomes 4000. A port of 0 after
    // truncation is rejected.
    const u16 peerPort = static_cast<u16>(reply.target_port());
    if (peerPort == 0) {
        return false;
    }
    // inet_pton accepts only dotted IPv4 text and gives the address in network order. The port is
    // converted to match, so both outputs are in network byte order.
    in_addr parsed{};
    if (inet_pton(AF_INET, reply.target_ip().c_str(), &parsed) <= 0) {
        return false;
    }
    *addr = parsed.s_addr;
    *port = htons(peerPort);
    LOG_DEBUG(kLog, "'{}' -> {}:{}", onlineId, reply.target_ip(), peerPort);
    return true;
}

// ---- submission ----

s32 MmSubmitRequest(u16 ctxId, u32 reqId, u16 event, MmCommand command,
                    const std::vector<u8>& payload, bool aVariant) {
    // Returns 0 whenever the result will arrive through the callback, whether as a reply or as a
    // queued failure. kErrInvalidContextId is returned when there is no authenticated client or
    // the context id is unknown.
    auto& mm = Mm();
    std::shared_ptr<QuillNet::QuillNetClient> client;
    {
        std::lock_guard guard(mm.stateLock);
        client = mm.client;
    }
    const u16 cmd = static_cast<u16>(command);
    if (client == nullptr || !client->IsAuthenticated()) {
        LOG_ERROR(kLog, "MmSubmitRequest({}): not connected", cmd);
        return kErrInvalidContextId;
    }
    ContextObject* ctx = ContextManager::Instance().Get(ctxId);
    if (ctx == nullptr) {
        LOG_ERROR(kLog, "MmSubmitRequest({}): invalid ctx={}", cmd, ctxId);
        return kErrInvalidContextId;
    }
    // The callback is taken before the enabled check. It then travels either in the pending entry
    // or in the immediate failure event, so either way it is delivered once.
    const CallbackPair callback = ConsumeRequestCallback(ctx);
    bool enabled = false;
    {
        std::lock_guard guard(mm.stateLock);
        enabled = mm.enabled;
    }
    // Clearing bit 0 lets kEventContextStarted, and any event differing from it only in that bit,
    // go to the server even while matching2 is disabled. All other events are sent only when
    // enabled.
    if ((event & 0xFFFE) == kEventContextStarted || enabled) {
        LOG_INFO(kLog,
                 "MmSubmitRequest: ctx={} reqId={} event={:#x} cmd={} aVariant={} callback={:#x} "
                 "arg={}",
                 ctxId, reqId, event, cmd, aVariant, reinterpret_cast<u64>(callback.function),
                 fmt::ptr(callback.arg));
        u64 packetId = 0;
        {
            // The entry exists before the request can leave, so its reply always finds it.
            std::lock_guard guard(mm.pendingLock);
            packetId = client->SubmitRequest(static_cast<QuillNet::CommandType>(cmd), payload);
            // The entry is keyed by the packet id just returned. If the same id were reused, the
            // older entry would be overwritten.
            mm.pending[packetId] = PendingRequest{ctxId, reqId, event, aVariant, callback};
        }
        LOG_DEBUG(kLog, "submit cmd={} pkt_id={} ctx={} reqId={}", cmd, packetId, ctxId, reqId);
        return 0;
    }
    LOG_INFO(kLog,
             "MmSubmitRequest: matching2 backend disabled; failing ctx={} reqId={} "
             "event={:#x} cmd={}",
             ctxId, reqId, event, cmd);
    // While disabled, each request fails with kErrBackendDisabled, except GetWorldInfoList (event
    // 0x0002). That request succeeds with a built reply listing a single world with id 1.
    s32 error = kErrBackendDisabled;
    const void* data = nullptr;
    PayloadRef payloadRef;
    if (event == 0x0002) {
        LOG_INFO(kLog, "MmSubmitRequest: matching2 backend disabled; returning empty world");
        quillnet::GetWorldInfoListReply reply;
        reply.add_worlds()->set_world_id(1);
        payloadRef = std::make_shared<CallbackPayload>();
        data = BuildGetWorldInfoListPayload(*ctx, *payloadRef, reply);
        error = 0;
    }
    // Queued even on failure, so the game still gets its callback; the function itself still
    // returns 0.
    QueueRequestEvent(ctxId, reqId, event, error, callback, data, std::move(payloadRef));
    return 0;
}

void MmContextStart(u16 ctxId) {
    // The submit result is ignored. The STUN ping is sent whenever the context exists, including
    // when the submit failed.
    quillnet::ContextStartRequest request;
    request.set_context_id(ctxId);
    MmSubmitRequest(ctxId, 0, kEventContextStarted, MmCommand::ContextStart,
                    QuillNet::MakeProtoPayload(request), false);
    if (ContextObject* ctx = ContextManager::Instance().Get(ctxId)) {
        SendMatching2StunPing(*ctx);
    }
}

s32 MmContextStop(u16 ctxId) {
    quillnet::ContextStopRequest request;
    request.set_context_id(ctxId);
    // Unlike MmContextStart, the submit result is passed back to the caller.
    return MmSubmitRequest(ctxId, 0, kEventContextStopped, MmCommand::ContextStop,
                           QuillNet::MakeProtoPayload(request), false);
}

std::vector<u8> BuildRequestPayload(MmCommand command, u32 reqId, const void* r, bool aVariant) {
    // Picks the record layout for each command, and for commands that take reqId it puts reqId
    // into the message. An unknown command gives an empty payload, which is still submitted by the
    // wrappers. SearchRoom ignores both reqId and aVariant.
    switch (command) {
    case MmCommand::CreateJoinRoom:
        return CreateRoomPayload(reqId, r, aVariant);
    case MmCommand::JoinRoom:
        return JoinRoomPayload(reqId, r, aVariant);
    case MmCommand::LeaveRoom: {
        quillnet::LeaveRoomRequest m;
        m.set_room_id(Rd<u64>(r, 0));
        m.set_request_id(reqId);
        return QuillNet::MakeProtoPayload(m);
    }
    case MmCommand::SearchRoom:
        return SearchRoomPayload(r);
    case MmCommand::SetUserInfo: {
        quillnet::SetUserInfoRequest m;
        // User info record: u16 server id at 0 and a bin attribute list at 0x08, with its count at
        // 0x10.
        m.set_server_id(Rd<u16>(r, 0));
        AddBinAttrs(r, 0x08, 0x10, [&] { return m.add_bin_attrs(); });
        LOG_DEBUG(kLog, "setUserInfo server={} binAttrs={}", m.server_id(), m.bin_attrs_size());
        return QuillNet::MakeProtoPayload(m);
    }
    case MmCommand::SetRoomDataInternal: {
        quillnet::SetRoomDataInternalRequest m;
        m.set_request_id(reqId);
        m.set_room_id(Rd<u64>(r, 0x00));
        m.set_flag_filter(Rd<u32>(r, 0x08));
        m.set_flag_attr(Rd<u32>(r, 0x0C));
        AddBinAttrs(r, 0x10, 0x18, [&] { return m.add_room_bin_attrs(); });
        // The slot mask is a pointer at 0x30 to a u64. When it is absent, has_password_mask stays
        // false and the server is not asked to change the mask.
        if (const u8* mask = Ptr(r, 0x30); mask != nullptr) {
            m.set_has_password_mask(true);
            m.set_password_slot_mask(Rd<u64>(mask, 0));
        }
        return QuillNet::MakeProtoPayload(m);
    }
    case MmCommand::SetRoomDataExternal: {
        quillnet::SetRoomDataExternalRequest m;
        m.set_request_id(reqId);
        m.set_room_id(Rd<u64>(r, 0x00));
        AddIntAttrs(r, 0x08, 0x10, [&] { return m.add_searchable_int_attrs(); });
        AddBinAttrs(r, 0x18, 0x20, [&] { return m.add_searchable_bin_attrs(); });
        AddBinAttrs(r, 0x28, 0x30, [&] { return m.add_bin_attrs(); });
        return QuillNet::MakeProtoPayload(m);
    }
    case MmCommand::KickoutRoomMember: {
        quillnet::KickoutRoomMemberRequest m;
        m.set_room_id(Rd<u64>(r, 0x00));
        m.set_request_id(reqId);
        m.set_target_member_id(Rd<u16>(r, 0x08));
        // The block flag is the byte at 0x0A, right after the u16 target member id at 0x08.
        m.set_block_kick(Rd<u8>(r, 0x0A));
        return QuillNet::MakeProtoPayload(m);
    }
    case MmCommand::GetWorldInfoList: {
        quillnet::GetWorldInfoListRequest m;
        m.set_server_id(Rd<u16>(r, 0));
        return QuillNet::MakeProtoPayload(m);
    }
    case MmCommand::GetRoomDataExternalList: {
        quillnet::GetRoomDataExternalListRequest m;
        // Room ids are packed u64 values. Only the pointer is checked; the count at 0x08 decides
        // how many are read.
        const u8* ids = Ptr(r, 0x00);
        const u64 count = Rd<u64>(r, 0x08);
        if (ids != nullptr) {
            for (u64 i = 0; i < count; ++i) {
                m.add_room_ids(Rd<u64>(ids, i * 8));
            }
        }
        AddU16List(r, 0x10, 0x18, [&](u16 id) { m.add_attr_ids(id); });
        LOG_DEBUG(kLog, "getRoomDataExternalList roomN={} attrN={}", m.room_ids_size(),
                  m.attr_ids_size());
        return QuillNet::MakeProtoPayload(m);
    }
    case MmCommand::GetUserInfoList: {
        quillnet::GetUserInfoListRequest m;
        // Online id entries use a 36-byte stride, of which at most the first 16 bytes are read.
        // The option is an s32 at 0x28.
        const u8* ids = Ptr(r, 0x08);
        const u64 count = Rd<u64>(r, 0x10);
        if (ids != nullptr) {
            for (u64 i = 0; i < count; ++i) {
                *m.add_npids() = OnlineIdString(ids + i * 36);
            }
        }
        AddU16List(r, 0x18, 0x20, [&](u16 id) { m.add_attr_ids(id); });
        m.set_option(Rd<s32>(r, 0x28));
        LOG_DEBUG(kLog, "getUserInfoList npN={} attrN={}", m.npids_size(), m.attr_ids_size());
        return QuillNet::MakeProtoPayload(m);
    }
    case MmCommand::GetRoomMemberDataExternalList: {
        quillnet::GetRoomMemberDataExternalListRequest m;
        m.set_room_id(Rd<u64>(r, 0));
        LOG_DEBUG(kLog, "getRoomMemberDataExternalList room={}", m.room_id());
        return QuillNet::MakeProtoPayload(m);
    }
    case MmCommand::SendRoomMessage:
        return SendRoomMessagePayload(r);
    default:
        // Any other command produces an empty payload, not an error.
        return {};
    }
}

// Each wrapper pairs an event code with a command. OnMatchingReply later switches on that event
// code, and uses the stored aVariant flag to choose the record builders.
s32 MmCreateJoinRoom(u16 ctxId, u32 reqId, const void* request) {
    return MmSubmitRequest(ctxId, reqId, 0x0101, MmCommand::CreateJoinRoom,
                           BuildRequestPayload(MmCommand::CreateJoinRoom, reqId, request, false),
                           false);
}
// The A variant uses event 0x7101 instead of 0x0101 and account-id user lists; OnMatchingReply
// builds its reply with BuildCreateJoinRoomPayloadA.
s32 MmCreateJoinRoomA(u16 ctxId, u32 reqId, const void* request) {
    return MmSubmitRequest(ctxId, reqId, 0x7101, MmCommand::CreateJoinRoom,
                           BuildRequestPayload(MmCommand::CreateJoinRoom, reqId, request, true),
                           true);
}
s32 MmJoinRoom(u16 ctxId, u32 reqId, const void* request) {
    return MmSubmitRequest(ctxId, reqId, 0x0102, MmCommand::JoinRoom,
                           BuildRequestPayload(MmCommand::JoinRoom, reqId, request, false), false);
}
s32 MmJoinRoomA(u16 ctxId, u32 reqId, const void* request) {
    return MmSubmitRequest(ctxId, reqId, 0x7102, MmCommand::JoinRoom,
                           BuildRequestPayload(MmCommand::JoinRoom, reqId, request, true), true);
}
s32 MmLeaveRoom(u16 ctxId, u32 reqId, const void* request) {
    return MmSubmitRequest(ctxId, reqId, 0x0103, MmCommand::LeaveRoom,
                           BuildRequestPayload(MmCommand::LeaveRoom, reqId, request, false), false);
}
// The event code follows the variant (0x7106 or 0x0106), so the reply can pick the A search
// builder.
s32 MmSearchRoom(u16 ctxId, u32 reqId, const void* request, bool aVariant) {
    return MmSubmitRequest(ctxId, reqId, aVariant ? 0x7106 : 0x0106, MmCommand::SearchRoom,
                           BuildRequestPayload(MmCommand::SearchRoom, reqId, request, aVariant),
                           aVariant);
}
s32 MmSetUserInfo(u16 ctxId, u32 reqId, const void* request) {
    return MmSubmitRequest(ctxId, reqId, 0x0007, MmCommand::SetUserInfo,
                           BuildRequestPayload(MmCommand::SetUserInfo, reqId, request, false),
                           false);
}
s32 MmSetRoomDataInternal(u16 ctxId, u32 reqId, const void* request) {
    return MmSubmitRequest(
        ctxId, reqId, 0x0109, MmCommand::SetRoomDataInternal,
        BuildRequestPayload(MmCommand::SetRoomDataInternal, reqId, request, false), false);
}
s32 MmSetRoomDataExternal(u16 ctxId, u32 reqId, const void* request) {
    return MmSubmitRequest(
        ctxId, reqId, 0x0004, MmCommand::SetRoomDataExternal,
        BuildRequestPayload(MmCommand::SetRoomDataExternal, reqId, request, false), false);
}
s32 MmKickoutRoomMember(u16 ctxId, u32 reqId, const void* request) {
    return MmSubmitRequest(ctxId, reqId, 0x0104, MmCommand::KickoutRoomMember,
                           BuildRequestPayload(MmCommand::KickoutRoomMember, reqId, request, false),
                           false);
}
s32 MmGetWorldInfoList(u16 ctxId, u32 reqId, const void* request) {
    return MmSubmitRequest(ctxId, reqId, 0x0002, MmCommand::GetWorldInfoList,
                           BuildRequestPayload(MmCommand::GetWorldInfoList, reqId, request, false),
                           false);
}
s32 MmGetRoomDataExternalList(u16 ctxId, u32 reqId, const void* request, bool aVariant) {
    return MmSubmitRequest(
        ctxId, reqId, aVariant ? 0x7005 : 0x0005, MmCommand::GetRoomDataExternalList,
        BuildRequestPayload(MmCommand::GetRoomDataExternalList, reqId, request, aVariant),
        aVariant);
}
s32 MmGetUserInfoList(u16 ctxId, u32 reqId, const void* request, bool aVariant) {
    // Both variants share event 0x0008, so only the stored aVariant flag separates them when the
    // reply is built.
    return MmSubmitRequest(
        ctxId, reqId, 0x0008, MmCommand::GetUserInfoList,
        BuildRequestPayload(MmCommand::GetUserInfoList, reqId, request, aVariant), aVariant);
}
s32 MmGetRoomMemberDataExternalList(u16 ctxId, u32 reqId, const void* request, bool aVariant) {
    return MmSubmitRequest(
        ctxId, reqId, aVariant ? 0x7003 : 0x0003, MmCommand::GetRoomMemberDataExternalList,
        BuildRequestPayload(MmCommand::GetRoomMemberDataExternalList, reqId, request, aVariant),
        aVariant);
}
s32 MmSendRoomMessage(u16 ctxId, u32 reqId, const void* request) {
    return MmSubmitRequest(ctxId, reqId, 0x0108, MmCommand::SendRoomMessage,
                           BuildRequestPayload(MmCommand::SendRoomMessage, reqId, request, false),
                           false);
}

// ---- replies ----

void OnMatchingReply(u16 command, u64 packetId, u8 error, const std::vector<u8>& body) {
    auto& mm = Mm();
    // Signaling-info replies skip the pending map and go to the blocked RequestSignalingInfos
    // waiter.
    if (command == static_cast<u16>(MmCommand::RequestSignalingInfos)) {
        {
            std::lock_guard guard(mm.sigLock);
            if (mm.sigWaiting.count(packetId) == 0) {
                // Its waiter gave up (or never was): nothing would ever take it.
                LOG_DEBUG(kLog, "late signaling-info reply pkt_id={} dropped", packetId);
                return;
            }
            // The whole raw reply is stored, length prefix included, and ReplyBody strips it on
            // the waiting side. A second reply for the same id overwrites the first.
            mm.sigReplies[packetId] = {error, body};
        }
        // Notified after the lock is released. Each waiter wakes, checks for its own id and goes
        // back to waiting if its reply is not there yet.
        mm.sigCv.notify_all();
        return;
    }
    PendingRequest entry;
    {
        std::lock_guard guard(mm.pendingLock);
        auto it = mm.pending.find(packetId);
        if (it == mm.pending.end()) {
            LOG_WARNING(kLog, "reply pkt_id={} cmd={} has no pending entry (have {})", packetId,
                        command, mm.pending.size());
            return;
        }
        // The entry is copied and then erased, so a duplicate reply for the same packet id is
        // logged as unmatched and ignored.
        entry = it->second;
        mm.pending.erase(it);
    }
    LOG_DEBUG(kLog, "reply pkt_id={} cmd={} -> ctx={} reqId={} event={:#x}", packetId, command,
              entry.ctxId, entry.requestId, entry.event);
    // If the context is gone the reply is dropped and no callback runs.
    ContextObject* ctx = ContextManager::Instance().Get(entry.ctxId);
    if (ctx == nullptr) {
        return;
    }
    // Context start and stop replies become Context events that carry the error byte, not request
    // callbacks.
    if ((entry.event & 0xFFFE) == kEventContextStarted) {
        PendingEvent e;
        e.kind = static_cast<u32>(EventKind::Context);
        e.ctxId = entry.ctxId;
        e.due = Now();
        e.contextEvent = entry.event;
        e.contextCause = 11;
        e.errorCode = error;
        ScheduleEvent(std::move(e));
        return;
    }
    // A server error skips parsing and delivers the error code with null data.
    if (error != 0) {
        QueueRequestEvent(entry.ctxId, entry.requestId, entry.event, error, entry.callback, nullptr,
                          nullptr);
        return;
    }
    // The payload owns every record the builders allocate, so the data pointer stays valid as long
    // as the queued event holds the payload.
    auto payload = std::make_shared<CallbackPayload>();
    const std::string_view blob = ReplyBody(body);
    const void* data = nullptr;
    const bool a = entry.aVariant;
    switch (entry.event) {
    case 0x0002: {
        quillnet::GetWorldInfoListReply m;
        // If parsing fails, data stays null, yet the event below is still queued with error 0. The
        // same applies to each case in this switch.
        if (Parse(m, blob)) {
            data = BuildGetWorldInfoListPayload(*ctx, *payload, m);
        }
        break;
    }
    case 0x0003:
    case 0x7003: {
        quillnet::GetRoomMemberDataExternalListReply m;
        if (Parse(m, blob)) {
            data = a ? static_cast<const void*>(
                           BuildGetRoomMemberDataExternalListPayloadA(*ctx, *payload, m))
                     : BuildGetRoomMemberDataExternalListPayload(*ctx, *payload, m);
        }
        break;
    }
    case 0x0005:
    case 0x7005: {
        quillnet::GetRoomDataExternalListReply m;
        if (Parse(m, blob)) {
            data = a ? static_cast<const void*>(
                           BuildGetRoomDataExternalListPayloadA(*ctx, *payload, m))
                     : BuildGetRoomDataExternalListPayload(*ctx, *payload, m);
        }
        break;
    }
    case 0x0008: {
        quillnet::GetUserInfoListReply m;
        if (Parse(m, blob)) {
            data = a ? static_cast<const void*>(BuildGetUserInfoListPayloadA(*ctx, *payload, m))
                     : BuildGetUserInfoListPayload(*ctx, *payload, m);
        }
        break;
    }
    case 0x0101:
    case 0x7101: {
        quillnet::CreateRoomReply m;
        // The room record is built only when the reply carries a response; otherwise the callback
        // gets null data.
        if (Parse(m, blob) && m.has_response()) {
            data = a ? static_cast<const void*>(
                           BuildCreateJoinRoomPayloadA(*ctx, *payload, m.response()))
                     : BuildCreateJoinRoomPayload(*ctx, *payload, m.response());
        }
        break;
    }
    case 0x0102:
    case 0x7102: {
        quillnet::JoinRoomReply m;
        if (Parse(m, blob) && m.has_response()) {
            data = a ? static_cast<const void*>(
                           BuildCreateJoinRoomPayloadA(*ctx, *payload, m.response()))
                     : BuildCreateJoinRoomPayload(*ctx, *payload, m.response());
        }
        break;
    }
    case 0x0103: {
        quillnet::LeaveRoomReply m;
        if (Parse(m, blob)) {
            // Signaling for every peer of the room is marked dead with kErrRoomLeft before the
            // leave result is built.
            QueueMatching2DeadForRoomPeers(*ctx, m.room_id(), kErrRoomLeft);
            data = BuildLeaveRoomPayload(*ctx, *payload, m);
        }
        break;
    }
    case 0x0106:
    case 0x7106: {
        quillnet::SearchRoomReply m;
        if (Parse(m, blob)) {
            data = a ? static_cast<const void*>(BuildSearchRoomPayloadA(*ctx, *payload, m))
                     : BuildSearchRoomPayload(*ctx, *payload, m);
        }
        break;
    }
    // Events with no record to build, such as 0x0004, 0x0007, 0x0104, 0x0108 and 0x0109, succeed
    // with null data.
    default:
        break;
    }
    // The payload is attached only when a record points into it; otherwise the event carries no
    // payload at all.
    QueueRequestEvent(entry.ctxId, entry.requestId, entry.event, 0, entry.callback, data,
                      data != nullptr ? payload : nullptr);
    // After a successful create or join, signaling starts for the peers of the room id the context
    // holds at that moment, read under the context lock. This also runs when the reply did not
    // parse.
    if (entry.event == 0x0101 || entry.event == 0x0102 || entry.event == 0x7101 ||
        entry.event == 0x7102) {
        u64 roomId = 0;
        {
            std::lock_guard guard(ctx->lock);
            roomId = ctx->roomId;
        }
        StartMatching2SignalingForRoomPeers(*ctx, roomId);
    }
}

// ---- room notifications ----

const void* BuildMemberUpdate(CallbackPayload& p, const RoomCache& room, const MemberCache& member,
                              u8 cause, bool aVariant) {
    // Builds a member-update record in p. The group is copied only when the member has a nonzero
    // group id that the room's cache knows; otherwise the record's group pointer is null.
    OrbisNpMatching2RoomGroup* group = nullptr;
    if (member.groupId != 0) {
        if (auto it = room.groups.find(member.groupId); it != room.groups.end()) {
            group = p.Alloc<OrbisNpMatching2RoomGroup>();
            *group = it->second;
        }
    }
    // The attribute array and every data copy live in p, so the record refers to no memory from
    // the caches.
    auto* attrs = p.Alloc<OrbisNpMatching2RoomMemberBinAttrInternal>(member.binAttrs.size());
    std::size_t i = 0;
    for (const auto& [id, bin] : member.binAttrs) {
        attrs[i].updateTime = bin.updateTime;
        attrs[i].attr.attrId = id;
        attrs[i].attr.data = p.CopyBytes(bin.data.data(), bin.data.size());
        attrs[i].attr.size = bin.data.size();
        ++i;
    }
    // A generic lambda fills the fields shared by both record types, so the plain and A records
    // stay in step.
    auto fill = [&](auto& rec) {
        rec.joinDate = member.joinDate;
        rec.memberId = member.memberId;
        rec.teamId = member.teamId;
        rec.natType = member.natType;
        rec.memberFlags = member.flagAttr;
        rec.roomGroup = group;
        rec.roomMemberBinAttrInternal = attrs;
        rec.roomMemberBinAttrInternalNum = member.binAttrs.size();
    };
    // The A record carries account id, platform and the online id handle. The plain record carries
    // the full npId.
    if (aVariant) {
        auto* rec = p.Alloc<OrbisNpMatching2RoomMemberDataInternalA>();
        fill(*rec);
        rec->accountId = member.accountId;
        rec->platform = member.platform;
        rec->onlineId = member.npId.handle;
        auto* update = p.Alloc<MemberUpdateInfoT<OrbisNpMatching2RoomMemberDataInternalA>>();
        update->roomMemberDataInternal = rec;
        update->eventCause = cause;
        p.notificationData = update;
    } else {
        auto* rec = p.Alloc<OrbisNpMatching2RoomMemberDataInternal>();
        fill(*rec);
        rec->npId = member.npId;
        auto* update = p.Alloc<MemberUpdateInfoT<OrbisNpMatching2RoomMemberDataInternal>>();
        update->roomMemberDataInternal = rec;
        update->eventCause = cause;
        p.notificationData = update;
    }
    // Returns the same pointer it stored in p.notificationData.
    return p.notificationData;
}

void HandleRoomEvent(const QuillNet::NotifyRoomEvent& ev) {
    // The caches and the payload are changed under ctx->lock. The event is scheduled after the
    // lock is released, and a joining member's handshake starts after that. An unknown context,
    // room or member, or an unhandled code, ends the call without queuing anything.
    ContextObject* ctx = ContextManager::Instance().Get(static_cast<u16>(ev.context_id));
    if (ctx == nullptr) {
        return;
    }
    auto payload = std::make_shared<CallbackPayload>();
    const u64 roomId = ev.room_id;
    u16 code = static_cast<u16>(ev.event);
    const u8 cause = static_cast<u8>(ev.cause);
    const u16 memberId = static_cast<u16>(ev.member_id);
    bool aVariant = false;
    {
        std::lock_guard guard(ctx->lock);
        aVariant = ctx->aVariant;
        switch (code) {
        case 0x1101: {
            auto room = ctx->rooms.find(roomId);
            if (room == ctx->rooms.end()) {
                return;
            }
            // Assigning a fresh MemberCache replaces any earlier entry for this member id, so a
            // member who joins again starts with no old bin attributes.
            MemberCache& mc = room->second.members[memberId] = MemberCache{};
            mc.memberId = memberId;
            mc.teamId = static_cast<u8>(ev.member_team_id);
            mc.natType = static_cast<u8>(ev.member_nat_type);
            mc.groupId = static_cast<u8>(ev.member_group_id);
            mc.flagAttr = ev.member_flag_attr;
            mc.joinDate = ev.member_join_date;
            mc.addr = IpStringToAddr(ev.member_addr);
            // The port is stored in network order, and the same address and port are copied into
            // the context's peer table for signaling.
            mc.port = htons(static_cast<u16>(ev.member_port));
            mc.npId = NpIdFromText(ev.member_npid);
            mc.accountId = ev.member_account_id;
            mc.platform = ev.member_platform;
            for (const auto& a : ev.member_bin_attrs) {
                MemberBinCache& bin = mc.binAttrs[static_cast<u16>(a.id)];
                bin.attrId = static_cast<u16>(a.id);
                bin.data = a.data;
            }
            PeerInfo peer;
            peer.addr = mc.addr;
            peer.port = mc.port;
            peer.memberId = memberId;
            peer.onlineId = mc.npId.handle;
            ctx->peers[memberId] = peer;
            BuildMemberUpdate(*payload, room->second, mc, cause, aVariant);
            break;
        }
        case 0x1102: {
            auto room = ctx->rooms.find(roomId);
            if (room == ctx->rooms.end()) {
                return;
            }
            auto member = room->second.members.find(memberId);
            if (member == room->second.members.end()) {
                return;
            }
            // The update is built from the cache before the member is erased, since it reads the
            // cached fields.
            BuildMemberUpdate(*payload, room->second, member->second, cause, aVariant);
            // Signaling with the leaving member is marked dead with kErrPeerLeft before the member
            // and the peer entry are removed.
            QueueMatching2SignalingEvent(*ctx, roomId, memberId, kEventSignalingDead, kErrPeerLeft);
            room->second.members.erase(member);
            ctx->peers.erase(memberId);
            break;
        }
        case 0x1103: {
            // No room lookup and no cache change: the record carries only the cause and the
            // server's error code.
            auto* info = payload->Alloc<OrbisNpMatching2RoomUpdateInfo>();
            info->eventCause = cause;
            info->errorCode = ev.error_code;
            payload->notificationData = info;
            break;
        }
        case 0x1106: {
            auto room = ctx->rooms.find(roomId);
            if (room == ctx->rooms.end()) {
                return;
            }
            RoomCache& cache = room->second;
            // Old flag and mask values are saved before they are overwritten, for the prev fields
            // of the update.
            const u32 prevFlag = cache.roomData.f13;
            const u64 prevMask = cache.roomData.f10;
            cache.roomData.f13 = ev.flag_attr;
            // The mask changes only when the event carries one; otherwise the cached mask is kept
            // and new and previous are equal.
            if (ev.has_password_mask) {
                cache.roomData.f10 = ev.password_slot_mask;
            }
            // At most kMaxServerList changed attributes are taken. Any beyond that are neither
            // cached nor reported.
            const std::size_t changedCount = std::min(ev.room_bin_attrs.size(), kMaxServerList);
            auto* changed = payload->Alloc<OrbisNpMatching2RoomBinAttrInternal>(changedCount);
            for (std::size_t i = 0; i < changedCount; ++i) {
                const auto& a = ev.room_bin_attrs[i];
                RoomBinCache entry{a.update_time, static_cast<u16>(a.member_id),
                                   static_cast<u16>(a.id), a.data};
                // Merged by attribute id: a cached attribute with the same id is replaced, and a
                // new id is appended.
                auto same =
                    std::find_if(cache.binAttrs.begin(), cache.binAttrs.end(),
                                 [&](const RoomBinCache& c) { return c.attrId == entry.attrId; });
                if (same != cache.binAttrs.end()) {
                    *same = entry;
                } else {
                    cache.binAttrs.push_back(entry);
                }
                changed[i].updateTime = a.update_time;
                changed[i].memberId = static_cast<u16>(a.member_id);
                changed[i].attr.attrId = static_cast<u16>(a.id);
                changed[i].attr.data = payload->CopyBytes(a.data.data(), a.data.size());
                changed[i].attr.size = a.data.size();
            }
            // The groups are copied into the payload, and groupPtrs points into those copies, not
            // into the cache.
            auto* groups = payload->Alloc<OrbisNpMatching2RoomGroup>(cache.groups.size());
            auto* groupPtrs = payload->Alloc<OrbisNpMatching2RoomGroup*>(cache.groups.size());
            std::size_t g = 0;
            for (const auto& [id, group] : cache.groups) {
                groups[g] = group;
                groupPtrs[g] = &groups[g];
                ++g;
            }
            auto* changedPtrs = payload->Alloc<OrbisNpMatching2RoomBinAttrInternal*>(changedCount);
            for (std::size_t i = 0; i < changedCount; ++i) {
                changedPtrs[i] = &changed[i];
            }
            auto* record = payload->Alloc<OrbisNpMatching2RoomDataInternal>();
            record->publicSlots = static_cast<u16>(cache.roomData.f1);
            record->privateSlots = static_cast<u16>(cache.roomData.f2);
            record->openPublicSlots = static_cast<u16>(cache.roomData.f3);
            record->openPrivateSlots = static_cast<u16>(cache.roomData.f4);
            record->maxSlots = static_cast<u16>(cache.roomData.f5);
            record->serverId = static_cast<u16>(cache.roomData.f6);
            record->worldId = cache.roomData.f7;
            record->lobbyId = cache.roomData.f8;
            record->roomId = cache.roomData.f9;
            record->passwordSlotMask = cache.roomData.f10;
            record->joinedSlotMask = cache.roomData.f11;
            record->flagAttr = cache.roomData.f13;
            record->roomGroup = groups;
            record->roomGroupNum = cache.groups.size();
            // The record lists only the attributes changed by this event, not the room's full
            // cached attribute set.
            record->roomBinAttrInternal = changed;
            record->roomBinAttrInternalNum = changedCount;
            // These cells give the update's pointer fields storage owned by the payload. For
            // example, if the flag goes from 0x0 to 0x10, cells32 holds {0x10, 0x0} and
            // newFlagAttr points at 0x10.
            auto* cells32 = payload->Alloc<u32>(2);
            auto* cells64 = payload->Alloc<u64>(2);
            cells32[0] = cache.roomData.f13;
            cells32[1] = prevFlag;
            cells64[0] = cache.roomData.f10;
            cells64[1] = prevMask;
            auto* update = payload->Alloc<OrbisNpMatching2RoomDataInternalUpdateInfo>();
            update->newRoomDataInternal = record;
            update->newFlagAttr = &cells32[0];
            update->prevFlagAttr = &cells32[1];
            update->newRoomPasswordSlotMask = &cells64[0];
            update->prevRoomPasswordSlotMask = &cells64[1];
            update->newRoomGroup = groupPtrs;
            update->newRoomGroupNum = cache.groups.size();
            update->newRoomBinAttrInternal = changedPtrs;
            update->newRoomBinAttrInternalNum = changedCount;
            payload->notificationData = update;
            break;
        }
        default:
            LOG_WARNING(kLog, "unhandled room event {:#x}", code);
            return;
        }
    }
    LOG_DEBUG(kLog, "RoomEvent ctx={} room={} event={:#x} cause={}", ev.context_id, roomId, code,
              cause);
    // raw keeps the server's code, so the handshake check still works after the A remapping.
    const u16 raw = code;
    // A contexts get 0x8101 and 0x8102 for member joined and member left; every other code is
    // passed on unchanged.
    if (aVariant) {
        if (code == 0x1101) {
            code = 0x8101;
        } else if (code == 0x1102) {
            code = 0x8102;
        }
    }
    PendingEvent e;
    e.kind = static_cast<u32>(EventKind::RoomEvent);
    e.ctxId = static_cast<u16>(ev.context_id);
    e.due = Now();
    e.roomId = roomId;
    e.roomEvent = code;
    // The event data points into the payload, which the event also holds, so the data stays valid.
    e.roomEventData = payload->notificationData;
    e.payload = payload;
    ScheduleEvent(std::move(e));
    // The handshake starts only after the joined event has been queued; the context is used here
    // without its lock.
    if (raw == 0x1101) {
        StartMatching2PeerHandshake(*ctx, roomId, memberId);
    }
}

void HandleRoomMessage(const QuillNet::NotifyRoomMessage& msg) {
    ContextObject* ctx = ContextManager::Instance().Get(static_cast<u16>(msg.context_id));
    if (ctx == nullptr) {
        return;
    }
    // The sender comes from the room's member cache when both the room and the member are known.
    // Otherwise a temporary record is built from the message's own fields, and it is used only
    // while the lock is held.
    const u16 src = static_cast<u16>(msg.src_member_id);
    std::vector<u16> targets;
    for (u32 id : msg.dst_member_ids) {
        targets.push_back(static_cast<u16>(id));
    }
    auto payload = std::make_shared<CallbackPayload>();
    const void* data = nullptr;
    bool aVariant = false;
    {
        std::lock_guard guard(ctx->lock);
        aVariant = ctx->aVariant;
        const MemberCache* sender = nullptr;
        MemberCache temporary;
        if (auto room = ctx->rooms.find(msg.room_id); room != ctx->rooms.end()) {
            if (auto m = room->second.members.find(src); m != room->second.members.end()) {
                sender = &m->second;
            }
        }
        if (sender == nullptr) {
            temporary.memberId = src;
            temporary.npId = NpIdFromText(msg.src_npid);
            temporary.accountId = msg.src_account_id;
            temporary.platform = msg.src_platform;
            sender = &temporary;
        }
        data = BuildRoomMessagePayload(*payload, aVariant, static_cast<u8>(msg.cast_type), targets,
                                       sender, msg.message);
    }
    PendingEvent e;
    e.kind = static_cast<u32>(EventKind::RoomMessage);
    e.ctxId = static_cast<u16>(msg.context_id);
    e.due = Now();
    e.roomId = msg.room_id;
    e.messageSrcMemberId = src;
    // The event code follows the context's variant: 0x9102 for A contexts, 0x2102 otherwise.
    e.messageEvent = aVariant ? 0x9102 : 0x2102;
    e.messageData = data;
    e.payload = std::move(payload);
    ScheduleEvent(std::move(e));
}

// ---- tests ----

void MmTrackRequestForTests(u64 packetId, PendingRequest entry) {
    // Adds a pending entry without sending anything, so a reply can be fed in through
    // OnMatchingReply.
    auto& mm = Mm();
    std::lock_guard guard(mm.pendingLock);
    mm.pending[packetId] = entry;
}

// Entries still waiting for a reply.
std::size_t MmPendingCount() {
    auto& mm = Mm();
    std::lock_guard guard(mm.pendingLock);
    return mm.pending.size();
}

// Counts signaling replies stored but not yet taken; it should be 0 once every waiter has
// finished.
std::size_t MmSignalingInfoCount() {
    auto& mm = Mm();
    std::lock_guard guard(mm.sigLock);
    return mm.sigReplies.size();
}

} // namespace Libraries::Np::NpMatching2
