// Matchmaking without a server: contexts and the dispatcher, the reply payloads at their
// byte offsets, the request bodies as protoc decodes them, reply routing, the room
// members' handshake over in-memory queues with a clock of the test's own, and the
// exports' checks. VT_ONLINE is not set in this program.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "core/libraries/np/np_matching2/np_matching2.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_matching2/np_matching2_signaling.h"
#include "core/loader/symbols_resolver.h"
#include "quillnet/client.h"
#include "quillnet/framing.h"
#include "quillnet/quillnet.pb.h"
#include "tests/gpu/quillon/core/libraries/np/np_nid_util.h"

namespace {

using namespace Libraries::Np::NpMatching2;
using Libraries::Np::OrbisNpId;

// ---- what the callbacks saw ----

struct Seen {
    // The kind string names the adapter that recorded the call; fields that an adapter's signature
    // does not carry stay at their zero defaults, so tests compare only the fields that kind
    // fills.
    std::string kind;
    u16 ctx = 0;
    u16 event = 0;
    s32 error = 0;
    u32 req = 0;
    u64 room = 0;
    u16 member = 0;
    // The pointed-to records are read only inside the hook, while the callback is still running;
    // after that the stored pointer is used only for null checks.
    const void* data = nullptr;
    // Filled by Record from the calling thread's name, which lets tests show that every callback
    // ran on the dispatcher.
    std::string thread;
    void* arg = nullptr;
};

// g_mutex guards both g_seen and g_hook; g_cv is notified after every append so WaitSeen
// re-evaluates its predicate.
std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<Seen> g_seen;
std::function<void(const Seen&)> g_hook; // runs inside the callback (on the dispatcher)

// Reads the calling thread's name with pthread_getname_np into a zeroed 32-byte buffer and returns
// it as a string.
std::string ThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// The hook is copied under g_mutex but called with the lock released, so a hook may block on a
// test's gate or call library exports without deadlocking on g_mutex. The record is appended only
// after the hook returns, so a waiter never sees an event whose hook is still running.
void Record(Seen s) {
    s.thread = ThreadName();
    std::function<void(const Seen&)> hook;
    {
        std::lock_guard guard(g_mutex);
        hook = g_hook;
    }
    if (hook) {
        hook(s);
    }
    {
        std::lock_guard guard(g_mutex);
        g_seen.push_back(s);
    }
    g_cv.notify_all();
}

// Each adapter maps one callback signature onto a Seen; ContextCb ignores its unnamed u8 argument,
// and RoomMessageCb stores the source member in member.
void ContextCb(u16 ctx, u16 event, u8, s32 error, void* arg) {
    Record({"context", ctx, event, error, 0, 0, 0, nullptr, "", arg});
}
void RequestCb(u16 ctx, u32 req, u16 event, s32 error, const void* data, void* arg) {
    Record({"request", ctx, event, error, req, 0, 0, data, "", arg});
}
void SignalingCb(u16 ctx, u64 room, u16 member, u16 event, s32 error, void* arg) {
    Record({"signaling", ctx, event, error, 0, room, member, nullptr, "", arg});
}
void RoomEventCb(u16 ctx, u64 room, u16 event, const void* data, void* arg) {
    Record({"room_event", ctx, event, 0, 0, room, 0, data, "", arg});
}
void RoomMessageCb(u16 ctx, u64 room, u16 src, u16 event, const void* data, void* arg) {
    Record({"room_message", ctx, event, 0, 0, room, src, data, "", arg});
}
// Records under a separate kind and drops its argument, so a test can tell which of two
// registrations delivered a given event.
void RoomEventCb2(u16 ctx, u64 room, u16 event, const void* data, void*) {
    Record({"room_event2", ctx, event, 0, 0, room, 0, data, "", nullptr});
}

// Returns a snapshot taken under g_mutex so assertions can iterate while the dispatcher keeps
// appending.
std::vector<Seen> SeenCopy() {
    std::lock_guard guard(g_mutex);
    return g_seen;
}

// The predicate runs with g_mutex held, so it must not call SeenCopy or anything else that locks
// g_mutex. It is checked on entry and after each notify. A predicate that does not depend on
// g_seen, such as a context's InUse, is therefore re-checked only when some record arrives or when
// the limit expires, at which point wait_for returns its final value.
bool WaitSeen(const std::function<bool(const std::vector<Seen>&)>& test,
              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(g_mutex);
    return g_cv.wait_for(lock, limit, [&] { return test(g_seen); });
}

// Counts records that match both kind and event code; every other field is ignored.
std::size_t CountOf(const std::vector<Seen>& seen, const std::string& kind, u16 event) {
    std::size_t n = 0;
    for (const auto& s : seen) {
        n += s.kind == kind && s.event == event ? 1 : 0;
    }
    return n;
}

// Reads a T from an arbitrary byte offset through memcpy, so payload fields can be checked at
// their layout offsets without alignment or aliasing concerns. For example, At<u16>(room, 6)
// copies bytes 6 and 7 of the room record.
template <typename T>
T At(const void* base, std::size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const u8*>(base) + offset, sizeof(T));
    return v;
}

// Reads a pointer field stored inside a payload record; it is used to follow the linked lists and
// sub-arrays the builders lay out.
const void* PtrAt(const void* base, std::size_t offset) {
    return At<const void*>(base, offset);
}

class Matching2 : public ::testing::Test {
protected:
    // Clears records and any leftover hook before initializing. It then passes a 40-byte parameter
    // block whose only set field is the size 40 at offset 32; InitializeSizesAndTheFlag shows that
    // 40 and 48 are the accepted sizes.
    void SetUp() override {
        {
            std::lock_guard guard(g_mutex);
            g_seen.clear();
            g_hook = nullptr;
        }
        u8 param[40] = {};
        const u64 size = 40;
        std::memcpy(param + 32, &size, 8);
        ASSERT_EQ(sceNpMatching2Initialize(param), 0);
    }
    // Several tests terminate on their own, so Terminate runs only while still initialized. The
    // hook is cleared here and again in SetUp, so a hook that captured a finished test's locals is
    // never run by a later test.
    void TearDown() override {
        if (IsInitialized()) {
            sceNpMatching2Terminate();
        }
        std::lock_guard guard(g_mutex);
        g_hook = nullptr;
    }

    // Builds the 40-byte context parameter: an OrbisNpId pointer at offset 0 (null when no npid is
    // given) and the size 40 at offset 32. The ids live in a static ring of 16, so the pointer
    // handed over still points at live storage after this function returns. The 17th named context
    // overwrites slot 0.
    static u16 NewContext(const char* npid = nullptr) {
        u8 param[40] = {};
        const u64 size = 40;
        static OrbisNpId ids[16];
        static int next = 0;
        const void* pointer = nullptr;
        if (npid != nullptr) {
            ids[next % 16] = Libraries::Np::MakeNpId(npid);
            pointer = &ids[next++ % 16];
        }
        std::memcpy(param, &pointer, 8);
        std::memcpy(param + 32, &size, 8);
        u16 id = 0;
        EXPECT_EQ(sceNpMatching2CreateContext(param, &id), 0);
        return id;
    }
};

// ---- contexts and the dispatcher ----

TEST_F(Matching2, ContextIdsRoundRobinAndTableFull) {
    // The table holds ten contexts, and ids come out as 1 to 10 in order. The eleventh create
    // fails with kErrContextMax and leaves the caller's 0xBEEF untouched. After 4 is destroyed the
    // search wraps past 10 and finds 4. Id 11, never handed out, is rejected as invalid.
    for (u16 expected = 1; expected <= 10; ++expected) {
        EXPECT_EQ(NewContext(), expected);
    }
    u8 param[40] = {};
    const u64 size = 40;
    std::memcpy(param + 32, &size, 8);
    u16 id = 0xBEEF;
    EXPECT_EQ(sceNpMatching2CreateContext(param, &id), kErrContextMax);
    EXPECT_EQ(id, 0xBEEF);
    EXPECT_EQ(sceNpMatching2DestroyContext(4), 0);
    EXPECT_EQ(NewContext(), 4);
    EXPECT_EQ(sceNpMatching2DestroyContext(11), kErrInvalidContextId);

    // After a new start the first context is 1 again; a freed id is not reused before
    // the ones after the last handed out.
    ASSERT_EQ(sceNpMatching2Terminate(), 0);
    // SetUp is re-run by hand after the termination, clearing the records and initializing again;
    // TearDown later terminates this second instance.
    SetUp();
    EXPECT_EQ(NewContext(), 1);
    EXPECT_EQ(NewContext(), 2);
    EXPECT_EQ(sceNpMatching2DestroyContext(1), 0);
    EXPECT_EQ(NewContext(), 3);
}

TEST_F(Matching2, DestroyDuringStopWaitsForTheStopEvent) {
    // The manager is driven directly here. Start and Stop each reject a repeat. Destroying a
    // stopped context returns 0 at once while the slot stays in use until the stop event has been
    // delivered.
    const u16 ctx = NewContext();
    auto& manager = ContextManager::Instance();
    ASSERT_EQ(sceNpMatching2RegisterContextCallback(reinterpret_cast<void*>(&ContextCb), nullptr),
              0);
    EXPECT_EQ(manager.Start(ctx), 0);
    EXPECT_EQ(manager.Start(ctx), kErrContextAlreadyStarted);
    EXPECT_EQ(manager.Stop(ctx), 0);
    EXPECT_EQ(manager.Stop(ctx), kErrContextNotStarted);
    EXPECT_EQ(sceNpMatching2DestroyContext(ctx), 0);
    EXPECT_TRUE(manager.InUse(ctx)); // deferred

    // A context-stopped event with cause 11 is scheduled as due now; its delivery is what
    // completes the deferred destroy.
    PendingEvent stopped;
    stopped.kind = static_cast<u32>(EventKind::Context);
    stopped.ctxId = ctx;
    stopped.due = SteadyNowNs();
    stopped.contextEvent = kEventContextStopped;
    stopped.contextCause = 11;
    ScheduleEvent(stopped);
    ASSERT_TRUE(WaitSeen([&](const auto& s) { return CountOf(s, "context", 0x6F03) == 1; }));
    // Freeing the slot produces no record of its own, so this wait relies on WaitSeen re-checking
    // InUse when a record arrives or at the limit.
    ASSERT_TRUE(WaitSeen([&](const auto&) { return !manager.InUse(ctx); }));

    // A new start clears a pending deferral.
    const u16 other = NewContext();
    EXPECT_EQ(manager.Start(other), 0);
    EXPECT_EQ(manager.Stop(other), 0);
    EXPECT_TRUE(manager.Destroy(other));
    EXPECT_EQ(manager.Start(other), 0);
    manager.CompleteStop(other);
    EXPECT_TRUE(manager.InUse(other));
}

TEST_F(Matching2, CallbacksRunOnTheDispatcherAndAreReadAtDelivery) {
    const u16 ctx = NewContext();
    // The test thread holds gate from the start and the hook locks it for event 1. The dispatcher
    // therefore stays inside the first callback until hold.unlock, and blocked tells the test it
    // has got there.
    std::mutex gate;
    std::unique_lock hold(gate);
    std::atomic<bool> blocked{false};
    {
        std::lock_guard guard(g_mutex);
        g_hook = [&](const Seen& s) {
            if (s.kind == "room_event" && s.event == 1) {
                blocked = true;
                std::lock_guard wait(gate);
            }
        };
    }
    ASSERT_EQ(sceNpMatching2RegisterRoomEventCallback(ctx, reinterpret_cast<void*>(&RoomEventCb),
                                                      nullptr),
              0);
    auto roomEvent = [&](u16 code) {
        PendingEvent e;
        e.kind = static_cast<u32>(EventKind::RoomEvent);
        e.ctxId = ctx;
        e.due = SteadyNowNs();
        e.roomEvent = code;
        ScheduleEvent(e);
    };
    roomEvent(1);
    // Spin until the dispatcher is inside the first callback, so event 2 is certainly queued
    // behind it rather than delivered.
    while (!blocked) {
        std::this_thread::yield();
    }
    roomEvent(2); // queued while the first callback runs
    // The callback is replaced while event 2 still waits in the queue. Because the callback is
    // read at delivery, event 2 must arrive through RoomEventCb2 and never through RoomEventCb.
    ASSERT_EQ(sceNpMatching2RegisterRoomEventCallback(ctx, reinterpret_cast<void*>(&RoomEventCb2),
                                                      nullptr),
              0);
    hold.unlock();
    ASSERT_TRUE(WaitSeen([](const auto& s) { return CountOf(s, "room_event2", 2) == 1; }));
    const auto seen = SeenCopy();
    EXPECT_EQ(CountOf(seen, "room_event", 2), 0u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.thread, "Matching2:Dispa"); // the kernel keeps 15 characters
    }
}

TEST_F(Matching2, TerminateDropsQueuedEventsAndFreesTheirPayloads) {
    // Queued event 2 carries a 4096-byte payload, and termination runs on its own thread while the
    // dispatcher is still blocked in event 1. After the gate opens, the payload must be freed,
    // event 2 never delivered and the queue empty. The 20 ms sleep lets Terminate begin before the
    // gate opens.
    const u16 ctx = NewContext();
    std::mutex gate;
    std::unique_lock hold(gate);
    std::atomic<bool> blocked{false};
    {
        std::lock_guard guard(g_mutex);
        g_hook = [&](const Seen& s) {
            if (s.event == 1) {
                blocked = true;
                std::lock_guard wait(gate);
            }
        };
    }
    sceNpMatching2RegisterRoomEventCallback(ctx, reinterpret_cast<void*>(&RoomEventCb), nullptr);
    PendingEvent first;
    first.kind = static_cast<u32>(EventKind::RoomEvent);
    first.ctxId = ctx;
    first.roomEvent = 1;
    ScheduleEvent(first);
    while (!blocked) {
        std::this_thread::yield();
    }
    // The shared_ptr is moved into the event, so the queue holds the only owning reference and
    // watch expires exactly when the queue drops it.
    auto payload = std::make_shared<CallbackPayload>();
    payload->Alloc<u8>(4096);
    std::weak_ptr<CallbackPayload> watch = payload;
    PendingEvent queued;
    queued.kind = static_cast<u32>(EventKind::RoomEvent);
    queued.ctxId = ctx;
    queued.roomEvent = 2;
    queued.payload = std::move(payload);
    ScheduleEvent(std::move(queued));
    std::thread terminate([] { EXPECT_EQ(sceNpMatching2Terminate(), 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hold.unlock();
    terminate.join();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(CountOf(SeenCopy(), "room_event", 2), 0u);
    EXPECT_EQ(QueuedEventCount(), 0u);
    // A second Terminate reports kErrNotInitialized, which also makes TearDown skip its own.
    EXPECT_EQ(sceNpMatching2Terminate(), kErrNotInitialized);
}

TEST_F(Matching2, ACallbackMayDestroyItsOwnContext) {
    // The hook destroys the context from inside that context's own callback on the dispatcher.
    // Event 2 is queued for the same context, and the 50 ms pause gives it time to be delivered.
    // It must not be, because its context is gone by then.
    const u16 ctx = NewContext();
    {
        std::lock_guard guard(g_mutex);
        g_hook = [](const Seen& s) {
            if (s.kind == "room_event") {
                EXPECT_EQ(sceNpMatching2DestroyContext(s.ctx), 0);
            }
        };
    }
    sceNpMatching2RegisterRoomEventCallback(ctx, reinterpret_cast<void*>(&RoomEventCb), nullptr);
    for (u16 code : {1, 2}) {
        PendingEvent e;
        e.kind = static_cast<u32>(EventKind::RoomEvent);
        e.ctxId = ctx;
        e.roomEvent = code;
        ScheduleEvent(e);
    }
    ASSERT_TRUE(WaitSeen([](const auto& s) { return CountOf(s, "room_event", 1) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(CountOf(SeenCopy(), "room_event", 2), 0u); // its context had gone
    EXPECT_FALSE(ContextManager::Instance().InUse(ctx));
}

// ---- payloads ----

quillnet::MatchingRoomMemberData* AddMember(quillnet::CreateJoinRoomResponse& r, u32 id,
                                            const std::string& npid, const std::string& addr,
                                            u32 port, u32 group) {
    // Every field gets a fixed value except the join date (5000 + id) and the account id
    // (0xACC0000000 + id), so member records can be told apart in a payload. The team id 0x103 is
    // wider than the 8 bits it is stored in.
    auto* m = r.add_members();
    m->set_npid(npid);
    m->set_member_id(id);
    m->set_team_id(0x103);
    m->set_join_date(5000 + id);
    m->set_nat_type(2);
    m->set_flag_attr(0x10);
    m->set_addr(addr);
    m->set_port(port);
    m->set_group_id(group);
    m->set_account_id(0xACC0000000ull + id);
    m->set_platform(7);
    return m;
}

// Builds one group, one room attribute and three members. Alice is member 1. Bob is member 2: me,
// owner, one attribute, port 65535, group 5. Carol is member 3, with an address octet of 300 and a
// group the room lacks. Bob's npid is longer than 16 characters and the group label longer than 8,
// so the builders' cuts show.
quillnet::CreateJoinRoomResponse SampleRoom(u64 roomId = 0x1122334455667788ull) {
    quillnet::CreateJoinRoomResponse r;
    auto* d = r.mutable_room_data();
    d->set_public_slots(4);
    d->set_private_slots(1);
    d->set_open_public_slots(2);
    d->set_open_private_slots(0x10001); // cut to 16 bits
    d->set_max_slots(5);
    d->set_server_id(1);
    d->set_world_id(0x20);
    d->set_lobby_id(0x30);
    d->set_room_id(roomId);
    d->set_password_slot_mask(0x40);
    d->set_joined_slot_mask(0x50);
    d->set_flag_attr(0x60);
    auto* g = d->add_groups();
    g->set_group_id(5);
    g->set_has_label(true);
    g->set_label("LABEL-TOO-LONG");
    g->set_slot_count(3);
    g->set_member_count(1);
    auto* a = d->add_bin_attrs();
    a->set_id(0x4C);
    a->set_data("room!");
    a->set_update_time(99);
    a->set_member_id(2);
    AddMember(r, 1, "alice", "10.0.0.1", 3658, 0);
    auto* bob = AddMember(r, 2, "bob-with-a-very-long-name", "10.0.0.2", 65535, 5);
    auto* attr = bob->add_bin_attrs();
    attr->set_id(0x5C);
    attr->set_data("xyz");
    attr->set_update_time(7);
    bob->set_is_owner(true);
    AddMember(r, 3, "carol", "300.0.0.1", 1, 9);
    r.set_my_member_id(2);
    r.set_owner_member_id(2);
    return r;
}

TEST_F(Matching2, CreateJoinReplyBuildsTheRecordsAndTheRoomState) {
    const u16 id = NewContext("bob");
    ContextObject& ctx = *ContextManager::Instance().Get(id);
    CallbackPayload payload;
    // The response is the start of the payload block: room pointer at 0, member list at 8, member
    // count at 16, my record at 24 and owner record at 32.
    const auto* resp = BuildCreateJoinRoomPayload(ctx, payload, SampleRoom());
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(payload.data, resp);
    // Room record layout: open private slots at 6, max slots at 8, world at 12, room id at 24,
    // group array at 48 with its count at 56, flag attribute at 64, and attribute array at 72 with
    // its count at 80.
    const void* room = PtrAt(resp, 0);
    EXPECT_EQ(At<u16>(room, 6), 1);      // 0x10001 cut to 16 bits
    EXPECT_EQ(At<u16>(room, 8), 5);      // max slots
    EXPECT_EQ(At<u32>(room, 12), 0x20u); // world
    EXPECT_EQ(At<u64>(room, 24), 0x1122334455667788ull);
    EXPECT_EQ(At<u64>(room, 56), 1u); // groups
    const void* group = PtrAt(room, 48);
    EXPECT_EQ(At<u8>(group, 0), 5);
    EXPECT_EQ(std::string(static_cast<const char*>(group) + 4, 8), "LABEL-TO");
    EXPECT_EQ(At<u32>(room, 64), 0x60u);
    EXPECT_EQ(At<u64>(room, 80), 1u);
    const void* attr = PtrAt(room, 72);
    // Attribute record layout: update time at 0, member id at 8, attribute id at 16, data pointer
    // at 24 and length at 32.
    EXPECT_EQ(At<u64>(attr, 0), 99u);
    EXPECT_EQ(At<u16>(attr, 8), 2);
    EXPECT_EQ(At<u16>(attr, 16), 0x4C);
    EXPECT_EQ(std::string(static_cast<const char*>(PtrAt(attr, 24)), At<u64>(attr, 32)), "room!");

    EXPECT_EQ(At<u64>(resp, 16), 3u);
    // Member records sit 88 bytes apart in one block and each starts with a next pointer, so the
    // third record, carol's at 176, ends the list with null.
    const u8* members = static_cast<const u8*>(PtrAt(resp, 8));
    EXPECT_EQ(PtrAt(members, 0), members + 88);
    EXPECT_EQ(PtrAt(members + 176, 0), nullptr);
    const u8* bobRecord = members + 88;
    // Bob's record: join date at 8, npid at 16 cut to 16 bytes with a zero byte after it, member
    // id at 56, team at 58, flag attribute at 60, group pointer at 64 (the room's own group
    // record), attribute pointer at 72 and count at 80.
    EXPECT_EQ(At<u64>(bobRecord, 8), 5002u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bobRecord + 16), 16), "bob-with-a-very-");
    EXPECT_EQ(bobRecord[16 + 16], 0);
    EXPECT_EQ(At<u16>(bobRecord, 56), 2);
    EXPECT_EQ(At<u8>(bobRecord, 58), 3); // 0x103 cut to 8 bits
    // Bob's flag attribute 0x10 comes back with the top bit also set; bob is the only member the
    // reply marks as owner.
    EXPECT_EQ(At<u32>(bobRecord, 60), 0x80000010u);
    EXPECT_EQ(PtrAt(bobRecord, 64), group);
    EXPECT_EQ(At<u64>(bobRecord, 80), 1u);
    EXPECT_EQ(PtrAt(members + 176, 64), nullptr); // carol's group 9 is not in the room
    EXPECT_EQ(PtrAt(members, 72), nullptr);       // alice has no attributes
    EXPECT_EQ(PtrAt(resp, 24), bobRecord);        // me
    EXPECT_EQ(PtrAt(resp, 32), bobRecord);        // owner

    // The builder also writes the room state into the context. Peers get an entry for each member
    // other than me, with the address as inet_addr gives it and the port in network order. The
    // cached room keeps each member's attributes by id.
    std::lock_guard guard(ctx.lock);
    EXPECT_EQ(ctx.roomId, 0x1122334455667788ull);
    EXPECT_EQ(ctx.myMemberId, 2);
    EXPECT_TRUE(ctx.isRoomOwner);
    ASSERT_EQ(ctx.peers.size(), 2u);
    EXPECT_EQ(ctx.peers[1].addr, inet_addr("10.0.0.1"));
    EXPECT_EQ(ctx.peers[1].port, htons(3658));
    EXPECT_EQ(ctx.peers[3].addr, 0u); // 300 is not an address byte
    const auto& cached = ctx.rooms.at(ctx.roomId).members.at(2);
    EXPECT_EQ(cached.port, 0xFFFF);
    EXPECT_EQ(cached.binAttrs.at(0x5C).data, std::vector<u8>({'x', 'y', 'z'}));
}

TEST_F(Matching2, CreateJoinReplyALayoutAndANewRoomDropsTheOld) {
    // A second create/join, here through the A builder, replaces the cached room 1 with room 2.
    // The A member record holds the account id at 0x10, platform at 0x18, the online id inline at
    // 0x20 and the member id at 0x38.
    const u16 id = NewContext("bob");
    ContextObject& ctx = *ContextManager::Instance().Get(id);
    CallbackPayload first;
    BuildCreateJoinRoomPayload(ctx, first, SampleRoom(1));
    CallbackPayload payload;
    const auto* resp = BuildCreateJoinRoomPayloadA(ctx, payload, SampleRoom(2));
    const u8* alice = static_cast<const u8*>(PtrAt(resp, 8));
    EXPECT_EQ(At<u64>(alice, 0x10), 0xACC0000001ull);
    EXPECT_EQ(At<u32>(alice, 0x18), 7u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alice + 0x20)), "alice");
    EXPECT_EQ(At<u16>(alice, 0x38), 1);
    std::lock_guard guard(ctx.lock);
    EXPECT_EQ(ctx.rooms.count(1), 0u);
    EXPECT_EQ(ctx.rooms.count(2), 1u);

    // A leave for another room changes nothing; for this one it clears the room state.
    quillnet::LeaveRoomReply leave;
    leave.set_room_id(1);
    CallbackPayload out;
    // The leave payload echoes the room id it was given even when that room is not the current
    // one.
    EXPECT_EQ(BuildLeaveRoomPayload(ctx, out, leave)->roomId, 1u);
    EXPECT_EQ(ctx.roomId, 2u);
    leave.set_room_id(2);
    BuildLeaveRoomPayload(ctx, out, leave);
    EXPECT_EQ(ctx.roomId, 0u);
    EXPECT_TRUE(ctx.peers.empty());
    EXPECT_TRUE(ctx.rooms.empty());
}

TEST_F(Matching2, FiftyMembersWithTwentyAttributesEachStayReadable) {
    const u16 id = NewContext("m0");
    ContextObject& ctx = *ContextManager::Instance().Get(id);
    quillnet::CreateJoinRoomResponse reply;
    reply.mutable_room_data()->set_room_id(9);
    // Member m gets 20 attributes, and attribute a holds 1 + a copies of the letter 'a' + (m + a)
    // % 26. Member 1's attribute 0 is the single byte 'b'. Member 3's attribute 19 is 20 bytes of
    // 'w'.
    for (u32 m = 1; m <= 50; ++m) {
        auto* member = AddMember(reply, m, "m" + std::to_string(m), "127.0.0.1", 1000 + m, 0);
        for (u32 a = 0; a < 20; ++a) {
            auto* attr = member->add_bin_attrs();
            attr->set_id(a);
            attr->set_data(std::string(1 + a, static_cast<char>('a' + (m + a) % 26)));
        }
    }
    reply.set_my_member_id(1);
    auto payload = std::make_shared<CallbackPayload>();
    const auto* resp = BuildCreateJoinRoomPayload(ctx, *payload, reply);
    // The walk follows next pointers and checks the last byte of every attribute; m ending at 51
    // shows exactly 50 records were chained.
    u32 m = 1;
    for (auto* rec = resp->members; rec != nullptr; rec = rec->next, ++m) {
        ASSERT_EQ(rec->roomMemberBinAttrInternalNum, 20u);
        for (u32 a = 0; a < 20; ++a) {
            const auto& attr = rec->roomMemberBinAttrInternal[a].attr;
            ASSERT_EQ(attr.size, 1 + a);
            EXPECT_EQ(attr.data[a], static_cast<u8>('a' + (m + a) % 26));
        }
    }
    EXPECT_EQ(m, 51u);
}

TEST_F(Matching2, SearchListAndUserRecords) {
    const u16 id = NewContext();
    ContextObject& ctx = *ContextManager::Instance().Get(id);
    // An empty search keeps the total, 7, at offset 4 and leaves the room list null.
    quillnet::SearchRoomReply empty;
    empty.set_start_index(1);
    empty.set_total(7);
    empty.set_result_count(0);
    CallbackPayload p;
    const auto* none = BuildSearchRoomPayload(ctx, p, empty);
    EXPECT_EQ(none->roomDataExternal, nullptr);
    EXPECT_EQ(At<u32>(none, 4), 7u);

    // Two rooms are built, and only the first has an owner npid.
    quillnet::SearchRoomReply search;
    for (int i = 0; i < 2; ++i) {
        auto* r = search.add_rooms();
        r->set_room_id(100 + i);
        r->set_max_slots(8);
        r->set_open_private_slots(3);
        r->set_owner_npid(i == 0 ? "owner" : "");
        r->set_owner_account_id(55);
        r->add_searchable_int_attrs()->set_value(11);
        r->add_bin_attrs()->set_data("b");
    }
    const auto* plain = BuildSearchRoomPayload(ctx, p, search);
    // Plain records are 136 bytes apart. Each has a next pointer at 0, room id at 32, open private
    // slots at 62, an owner npid pointer at 64 (null for the empty name), a searchable int
    // attribute pointer at 88 with its value 4 bytes in, and the attribute count at 128.
    const u8* room0 = reinterpret_cast<const u8*>(plain->roomDataExternal);
    EXPECT_EQ(PtrAt(room0, 0), room0 + 136);
    EXPECT_EQ(At<u64>(room0, 32), 100u);
    EXPECT_EQ(At<u16>(room0, 62), 3);
    EXPECT_STREQ(static_cast<const char*>(PtrAt(room0, 64)), "owner");
    EXPECT_EQ(PtrAt(room0 + 136, 64), nullptr);
    EXPECT_EQ(At<u32>(PtrAt(room0, 88), 4), 11u);
    EXPECT_EQ(At<u64>(room0, 128), 1u);
    CallbackPayload pa;
    const auto* a = BuildSearchRoomPayloadA(ctx, pa, search);
    // A records are 168 bytes apart, with the owner account id at 64, the owner online id inline
    // at 80 and the attribute count at 160.
    const u8* roomA = reinterpret_cast<const u8*>(a->roomDataExternal);
    EXPECT_EQ(PtrAt(roomA, 0), roomA + 168);
    EXPECT_EQ(At<u64>(roomA, 64), 55u);
    EXPECT_STREQ(reinterpret_cast<const char*>(roomA + 80), "owner");
    EXPECT_EQ(At<u64>(roomA, 160), 1u);

    // A user with no attributes gets a null attribute pointer and a count of 0.
    quillnet::GetUserInfoListReply users;
    users.add_users()->set_npid("u1");
    CallbackPayload pu;
    const auto* list = BuildGetUserInfoListPayload(ctx, pu, users);
    ASSERT_EQ(list->count, 1u);
    EXPECT_EQ(list->list[0].userBinAttr, nullptr);
    EXPECT_EQ(list->list[0].userBinAttrNum, 0u);
}

TEST_F(Matching2, ServerListsAreCappedNotNarrowed) {
    const u16 id = NewContext();
    ContextObject& ctx = *ContextManager::Instance().Get(id);
    quillnet::GetWorldInfoListReply worlds;
    // Three hundred worlds exceed the list's room. The reported count is kMaxServerList itself,
    // not 300 cut down to a narrower integer.
    for (int i = 0; i < 300; ++i) {
        worlds.add_worlds()->set_world_id(i);
    }
    CallbackPayload p;
    EXPECT_EQ(BuildGetWorldInfoListPayload(ctx, p, worlds)->worldNum, kMaxServerList);
}

TEST(Matching2Helpers, AddressesAndReplyBodies) {
    EXPECT_EQ(IpStringToAddr("10.1.2.3"), inet_addr("10.1.2.3"));
    EXPECT_EQ(IpStringToAddr("255.255.255.255"), 0xFFFFFFFFu);
    for (const char* bad : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "a.b.c.d", "", "1..2.3", "1.2.3.4x",
                            "4294967297.0.0.1"}) {
        EXPECT_EQ(IpStringToAddr(bad), 0u) << bad;
    }
    // ReplyBody reads a 4-byte little-endian length and returns that many following bytes. It
    // returns empty when the input is shorter than the prefix or the length runs past the end.
    // With 0xFFFFFFFF, 4 + length would wrap to 3 in 32 bits, and the result must still be empty.
    EXPECT_EQ(ReplyBody({1, 0, 0, 0, 'x'}), "x");
    EXPECT_EQ(ReplyBody({2, 0, 0, 0, 'x'}), "");
    EXPECT_EQ(ReplyBody({0xFF, 0xFF, 0xFF, 0xFF, 'x'}), ""); // no 32-bit wrap
    EXPECT_EQ(ReplyBody({1, 0, 0}), "");
}

// ---- request bodies ----

std::string DecodeRaw(const std::vector<u8>& payload) {
    // Writes the payload without its 4-byte prefix to a per-process temp file, runs protoc
    // --decode_raw on it and returns protoc's text. The payload must be at least 4 bytes long. If
    // protoc cannot be run the text is empty, and the callers' expectations that look for a field
    // fail.
    const auto path =
        std::filesystem::temp_directory_path() / ("kv8-m2-" + std::to_string(getpid()) + ".bin");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(payload.data() + 4),
                  static_cast<std::streamsize>(payload.size() - 4));
    }
    std::string text;
    FILE* pipe = popen(("protoc --decode_raw < '" + path.string() + "'").c_str(), "r");
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        text += buffer;
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    std::filesystem::remove(path);
    return text;
}

TEST(Matching2Requests, BodiesAsProtocDecodesThem) {
    // The create request is a 0xB8-byte block: u16 slot count at 0, group array pointer at 0x28
    // with its count at 0x30, and an allowed-user count at 0x48 whose list pointer stays null.
    u8 create[0xB8] = {};
    const u16 slots = 8;
    std::memcpy(create, &slots, 2);
    const u64 three = 3;
    std::memcpy(create + 0x48, &three, 8); // allowed users: no list, count 3
    // A 16-byte group entry holds a u32 slot count at 0, a flag byte at 4 and an 8-byte label at
    // 5.
    u8 groups[16] = {};
    const u32 groupSlots = 7;
    std::memcpy(groups, &groupSlots, 4);
    groups[4] = 2; // first flag 2: no label sent
    std::memcpy(groups + 5, "ABCDEFGH", 8);
    const void* groupPtr = groups;
    const u64 one = 1;
    std::memcpy(create + 0x28, &groupPtr, 8);
    std::memcpy(create + 0x30, &one, 8);
    // Expected in protoc's output: the 42 passed in as field 1, the allowed-user count 3 as field
    // 8, no field 22, the group as a field-26 submessage, and no trace of the label.
    const std::string text =
        DecodeRaw(BuildRequestPayload(MmCommand::CreateJoinRoom, 42, create, false));
    EXPECT_NE(text.find("1: 42"), std::string::npos) << text;
    EXPECT_NE(text.find("8: 3"), std::string::npos) << text;
    EXPECT_EQ(text.find("22:"), std::string::npos) << text;
    EXPECT_NE(text.find("26 {\n  1: 7\n  2: 1\n}"), std::string::npos) << text;
    EXPECT_EQ(text.find("ABCDEFGH"), std::string::npos) << text;

    // The message request keeps its cast type in byte 8. Type 2 has one u16 target at 0x10, and
    // field 3 holds it as the single byte 5. Type 1 sends no field 3. Type 3 has an array pointer
    // at 0x10 and a count at 0x18, and each target is written as one byte.
    u8 message[0x30] = {};
    message[8] = 2;
    const u16 target = 5;
    std::memcpy(message + 0x10, &target, 2);
    EXPECT_NE(DecodeRaw(BuildRequestPayload(MmCommand::SendRoomMessage, 1, message, false))
                  .find("3: \"\\005\""),
              std::string::npos);
    message[8] = 1;
    EXPECT_EQ(
        DecodeRaw(BuildRequestPayload(MmCommand::SendRoomMessage, 1, message, false)).find("3:"),
        std::string::npos);
    message[8] = 3;
    const u16 targets[] = {4, 6};
    const void* targetPtr = targets;
    const u64 two = 2;
    std::memcpy(message + 0x10, &targetPtr, 8);
    std::memcpy(message + 0x18, &two, 8);
    EXPECT_NE(DecodeRaw(BuildRequestPayload(MmCommand::SendRoomMessage, 1, message, false))
                  .find("3: \"\\004\\006\""),
              std::string::npos);
}

// ---- reply routing ----

class Matching2Routing : public Matching2 {
protected:
    u16 ctx = 0;
    // Every routing test gets a context named me with context and signaling callbacks. Room event
    // and message callbacks are registered only where a test needs them.
    void SetUp() override {
        Matching2::SetUp();
        ctx = NewContext("me");
        sceNpMatching2RegisterContextCallback(reinterpret_cast<void*>(&ContextCb), nullptr);
        sceNpMatching2RegisterSignalingCallback(ctx, reinterpret_cast<void*>(&SignalingCb),
                                                nullptr);
    }
    // Registers a pending request under a packet number. Its request id is the packet number cut
    // to 32 bits, and its reply goes to RequestCb with a null argument.
    void Track(u64 packet, u16 event, bool a = false) {
        MmTrackRequestForTests(packet,
                               PendingRequest{ctx,
                                              static_cast<u32>(packet),
                                              event,
                                              a,
                                              {reinterpret_cast<void*>(&RequestCb), nullptr}});
    }
    // Waits for the first request record with this id; on timeout the EXPECT fails and a default
    // Seen with an empty kind is returned.
    Seen WaitRequest(u32 req) {
        Seen found;
        EXPECT_TRUE(WaitSeen([&](const auto& seen) {
            for (const auto& s : seen) {
                if (s.kind == "request" && s.req == req) {
                    found = s;
                    return true;
                }
            }
            return false;
        }));
        return found;
    }
};

// Serialises m with the client's MakeProtoPayload, the same helper the reader thread further down
// uses for reply bodies.
std::vector<u8> Framed(const google::protobuf::MessageLite& m) {
    return QuillNet::MakeProtoPayload(m);
}

TEST_F(Matching2Routing, RepliesReachTheirRequestsOnce) {
    // Table: packet, event, error, body, expected error, expects data.
    quillnet::GetWorldInfoListReply worlds;
    worlds.add_worlds()->set_world_id(3);
    quillnet::CreateRoomReply noResponse;
    noResponse.set_extra_value_1(1);
    // Case 11 passes a server error through unchanged with no data. Cases 13 and 15 show that a
    // body too short for its prefix, or whose length runs past the end, still yields data (an
    // empty list). Case 14 decodes but yields no data, and case 16 has neither body nor data.
    struct Case {
        u64 packet;
        u16 event;
        u8 error;
        std::vector<u8> body;
        s32 expectError;
        bool expectData;
    } cases[] = {
        {10, 0x0002, 0, Framed(worlds), 0, true},
        {11, 0x0002, 5, {}, 5, false},
        {12, 0x0102, 1, {}, 1, false},       // an empty reply arrives as error 1
        {13, 0x0002, 0, {9, 0, 0}, 0, true}, // too short: an empty list
        {14, 0x0101, 0, Framed(noResponse), 0, false},
        {15, 0x0002, 0, {0xFF, 0xFF, 0xFF, 0xFF, 1}, 0, true}, // length past the end
        {16, 0x0004, 0, {}, 0, false},
    };
    // Every request is tracked before any reply arrives, so each reply finds its entry whatever
    // the order.
    for (const auto& c : cases) {
        Track(c.packet, c.event);
    }
    for (const auto& c : cases) {
        OnMatchingReply(100, c.packet, c.error, c.body);
    }
    for (const auto& c : cases) {
        const Seen s = WaitRequest(static_cast<u32>(c.packet));
        EXPECT_EQ(s.error, c.expectError) << c.packet;
        EXPECT_EQ(s.data != nullptr, c.expectData) << c.packet;
        EXPECT_EQ(s.event, c.event);
    }
    // A duplicate, or a reply nobody waits for, is dropped.
    OnMatchingReply(111, 10, 0, Framed(worlds));
    OnMatchingReply(105, 999, 0, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(SeenCopy().size(), std::size(cases));
    EXPECT_EQ(MmPendingCount(), 0u);
    EXPECT_EQ(MmSignalingInfoCount(), 0u);
}

TEST_F(Matching2Routing, ContextRepliesAndLeaveOrder) {
    // A tracked context start with no callback routes its reply to the context callback, carrying
    // the reply's error 3.
    MmTrackRequestForTests(20, PendingRequest{ctx, 0, kEventContextStarted, false, {}});
    OnMatchingReply(100, 20, 3, {});
    ASSERT_TRUE(WaitSeen([](const auto& s) { return CountOf(s, "context", 0x6F02) == 1; }));
    EXPECT_EQ(SeenCopy().back().error, 3);

    ContextObject& c = *ContextManager::Instance().Get(ctx);
    CallbackPayload p;
    // Joining room 5 as member 1 leaves peers 2 and 3. The leave reply for room 5 first reports
    // each of them with kErrRoomLeft and only then answers the request.
    auto room = SampleRoom(5);
    room.set_my_member_id(1);
    BuildCreateJoinRoomPayload(c, p, room);
    Track(21, 0x0103);
    quillnet::LeaveRoomReply leave;
    leave.set_room_id(5);
    OnMatchingReply(103, 21, 0, Framed(leave));
    WaitRequest(21);
    const auto seen = SeenCopy();
    std::vector<std::string> order;
    for (const auto& s : seen) {
        if (s.kind == "signaling") {
            EXPECT_EQ(s.error, kErrRoomLeft);
            EXPECT_EQ(s.event, kEventSignalingDead);
        }
        order.push_back(s.kind);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"context", "signaling", "signaling", "request"}));

    // The reply of a context that has gone makes no event.
    Track(22, 0x0002);
    sceNpMatching2DestroyContext(ctx);
    // The tracked reply now finds no context; the 30 ms pause gives any stray event time to
    // appear.
    OnMatchingReply(111, 22, 0, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(SeenCopy().size(), seen.size());
}

TEST_F(Matching2Routing, RoomEventsAndMessages) {
    // Member 4 joins room 5 and leaves again, and the unknown code between is dropped. Both the
    // join and the leave reach the room event callback. The leave also raises one signaling event
    // with kErrPeerLeft for member 4 and removes that member from the cached room and from peers.
    ContextObject& c = *ContextManager::Instance().Get(ctx);
    sceNpMatching2RegisterRoomEventCallback(ctx, reinterpret_cast<void*>(&RoomEventCb), nullptr);
    CallbackPayload p;
    auto room = SampleRoom(5);
    room.set_my_member_id(1);
    BuildCreateJoinRoomPayload(c, p, room);
    QuillNet::NotifyRoomEvent joined;
    joined.context_id = ctx;
    joined.room_id = 5;
    joined.event = 0x1101;
    joined.cause = 1;
    joined.member_id = 4;
    joined.member_npid = "dave";
    joined.member_addr = "127.0.0.1";
    joined.member_port = 1;
    joined.member_group_id = 5;
    joined.member_bin_attrs.push_back({9, 0, 0, {1, 2}});
    HandleRoomEvent(joined);
    QuillNet::NotifyRoomEvent unknown = joined;
    unknown.event = 0x1104;
    HandleRoomEvent(unknown);
    QuillNet::NotifyRoomEvent left = joined;
    left.event = 0x1102;
    HandleRoomEvent(left);
    ASSERT_TRUE(WaitSeen([](const auto& s) { return CountOf(s, "room_event", 0x1102) == 1; }));
    const auto seen = SeenCopy();
    ASSERT_EQ(CountOf(seen, "room_event", 0x1101), 1u);
    EXPECT_EQ(CountOf(seen, "room_event", 0x1104), 0u);
    EXPECT_EQ(CountOf(seen, "signaling", 0x5101), 1u);
    for (const auto& s : seen) {
        if (s.kind == "signaling") {
            EXPECT_EQ(s.error, kErrPeerLeft);
            EXPECT_EQ(s.member, 4);
        }
    }
    std::lock_guard guard(c.lock);
    EXPECT_EQ(c.rooms.at(5).members.count(4), 0u);
    EXPECT_EQ(c.peers.count(4), 0u);
}

// The routing context has joined no room and member 9 is unknown, yet the message is delivered. It
// carries the sender's npid from the notification, and its destination ids are cut to 16 bits, so
// 0x12345 becomes 0x2345. The hook's room_event branch serves only the A context below, since the
// routing context has no room event callback.
TEST_F(Matching2Routing, MessagesFromStrangersAndTheACodes) {
    sceNpMatching2RegisterRoomMessageCallback(ctx, reinterpret_cast<void*>(&RoomMessageCb),
                                              nullptr);
    {
        std::lock_guard guard(g_mutex);
        g_hook = [](const Seen& s) {
            // The records live until the callback returns: read them here.
            if (s.kind == "room_message") {
                const auto* info = static_cast<const OrbisNpMatching2RoomMessageInfo*>(s.data);
                EXPECT_EQ(info->castType, 3);
                EXPECT_EQ(info->dst->multicastTarget.memberIdNum, 2u);
                EXPECT_EQ(info->dst->multicastTarget.memberId[1], 0x2345); // cut to 16 bits
                EXPECT_STREQ(info->srcMember->handle.data, "zed");
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(info->msg), info->msgLen),
                          "hi");
            } else if (s.kind == "room_event") {
                const auto* update =
                    static_cast<const MemberUpdateInfoT<OrbisNpMatching2RoomMemberDataInternalA>*>(
                        s.data);
                EXPECT_EQ(update->roomMemberDataInternal->accountId, 0xABCu);
                EXPECT_STREQ(update->roomMemberDataInternal->onlineId.data, "erin");
            }
        };
    }
    QuillNet::NotifyRoomMessage message;
    message.context_id = ctx;
    message.room_id = 5;
    message.src_member_id = 9;
    message.cast_type = 3;
    message.dst_member_ids = {1, 0x12345};
    message.src_npid = "zed";
    message.message = {'h', 'i'};
    HandleRoomMessage(message);
    ASSERT_TRUE(WaitSeen([](const auto& s) { return CountOf(s, "room_message", 0x2102) == 1; }));
    EXPECT_EQ(SeenCopy().back().member, 9);

    // In an A context a member's arrival is 0x8101 with the A record.
    u8 paramA[16] = {};
    // The A parameter is 16 bytes, with its size at offset 8.
    const u64 size = 16;
    std::memcpy(paramA + 8, &size, 8);
    u16 actx = 0;
    ASSERT_EQ(sceNpMatching2CreateContextA(paramA, &actx), 0);
    sceNpMatching2RegisterRoomEventCallback(actx, reinterpret_cast<void*>(&RoomEventCb), nullptr);
    CallbackPayload p;
    BuildCreateJoinRoomPayloadA(*ContextManager::Instance().Get(actx), p, SampleRoom(6));
    QuillNet::NotifyRoomEvent joined;
    joined.context_id = actx;
    joined.room_id = 6;
    joined.event = 0x1101;
    joined.member_id = 8;
    joined.member_npid = "erin";
    joined.member_account_id = 0xABC;
    HandleRoomEvent(joined);
    ASSERT_TRUE(WaitSeen([](const auto& s) { return CountOf(s, "room_event", 0x8101) == 1; }));
}

// ---- the handshake over in-memory queues ----

struct Datagram {
    // A captured datagram together with the source address and port that recvFrom reports for it.
    std::vector<u8> bytes;
    u32 addr;
    u16 port;
};

// Alice (context a, member 1) and bob (context b, member 2) are both placed in room 77 by built
// join replies. Every datagram from either side goes into one shared deque, and each recvFrom pops
// its front whichever context asks. Time comes from io.now, which returns the fixture's clock and
// moves only when a test moves it.
class Matching2Handshake : public Matching2 {
protected:
    std::mutex netLock;
    std::deque<Datagram> net;
    // Maps a member id to its endpoint, with both address and port in network order.
    std::map<u16, std::pair<u32, u16>> endpoints; // member -> endpoint
    // Virtual time in nanoseconds: Passes' default step of 5'000'000 is 5 ms.
    std::atomic<s64> clock{1'000'000'000};
    // When set, it returns true for datagrams to discard instead of queuing.
    std::function<bool(const Datagram&)> drop;
    u16 a = 0;
    u16 b = 0;
    static constexpr u64 kRoom = 77;

    void SetUp() override {
        Matching2::SetUp();
        ResetMatching2StunTimer();
        endpoints[1] = {inet_addr("10.0.0.1"), htons(1001)};
        endpoints[2] = {inet_addr("10.0.0.2"), htons(1002)};
        Matching2PeerIo io;
        // The destination arguments are ignored. The sender member id is read little-endian from
        // bytes 14 and 15, and that member's endpoint is stamped as the source. A dropped datagram
        // still reports its full size as sent.
        io.sendTo = [this](const void* data, u32 size, u32, u16) {
            Datagram d{
                std::vector<u8>(static_cast<const u8*>(data), static_cast<const u8*>(data) + size),
                0, 0};
            const u16 sender = static_cast<u16>(d.bytes[14] | d.bytes[15] << 8);
            d.addr = endpoints[sender].first;
            d.port = endpoints[sender].second;
            std::lock_guard guard(netLock);
            if (!drop || !drop(d)) {
                net.push_back(std::move(d));
            }
            return static_cast<s32>(size);
        };
        // Returns -1 when nothing is queued; otherwise it copies at most capacity bytes and
        // discards any excess.
        io.recvFrom = [this](void* buffer, u32 capacity, u32* addr, u16* port) {
            std::lock_guard guard(netLock);
            if (net.empty()) {
                return -1;
            }
            Datagram d = std::move(net.front());
            net.pop_front();
            const u32 n = std::min<u32>(capacity, static_cast<u32>(d.bytes.size()));
            std::memcpy(buffer, d.bytes.data(), n);
            *addr = d.addr;
            *port = d.port;
            return static_cast<s32>(n);
        };
        // Supplies no advertised address or configured port, a transport that is always ready, and
        // time from the fixture's clock.
        io.advertisedAddr = [] { return 0u; };
        io.configuredPort = [] { return u16{0}; };
        io.ensureTransport = [] { return true; };
        io.now = [this] { return clock.load(); };
        SetMatching2PeerIo(io);
        a = NewContext("alice");
        b = NewContext("bob");
        for (u16 ctx : {a, b}) {
            sceNpMatching2RegisterSignalingCallback(ctx, reinterpret_cast<void*>(&SignalingCb),
                                                    nullptr);
        }
        Join(a, 1);
        Join(b, 2);
    }
    // The peer I/O lambdas capture this fixture, so the default I/O is restored before termination
    // and before the fixture goes away.
    void TearDown() override {
        SetMatching2PeerIo(DefaultMatching2PeerIo());
        Matching2::TearDown();
    }
    // The built payload is discarded; only the room state it writes into the context matters. Both
    // members sit at the endpoints the fixture registered, with alice as owner.
    void Join(u16 ctx, u32 me) {
        quillnet::CreateJoinRoomResponse r;
        r.mutable_room_data()->set_room_id(kRoom);
        AddMember(r, 1, "alice", "10.0.0.1", 1001, 0);
        AddMember(r, 2, "bob", "10.0.0.2", 1002, 0);
        r.set_my_member_id(me);
        r.set_owner_member_id(1);
        CallbackPayload p;
        BuildCreateJoinRoomPayload(*ContextManager::Instance().Get(ctx), p, r);
    }
    // Returns a copy taken under the context lock; operator[] inserts a default entry when the
    // member has none.
    PeerInfo Peer(u16 ctx, u16 member) {
        ContextObject& c = *ContextManager::Instance().Get(ctx);
        std::lock_guard guard(c.lock);
        return c.peers[member];
    }
    // Each step runs one handshake pass and then advances the virtual clock by step, 5 ms by
    // default.
    void Passes(int n, s64 step = 5'000'000) {
        for (int i = 0; i < n; ++i) {
            Matching2HandshakePass();
            clock += step;
        }
    }
    // Builds a handshake datagram by hand: "QUIL" at 0, 0x21 at 4, the kind at 5, the room id
    // little-endian at 6, sender at 14 and receiver at 16 (low bytes only), an 8-byte name at 18,
    // inner address at 34, inner port at 38 and a 64-bit value at 42. It is pushed to the front so
    // the next pass reads it first.
    void Inject(u8 kind, u16 sender, u16 receiver, u64 value, u32 srcAddr, u16 srcPort,
                u32 innerAddr = 0, u16 innerPort = 0) {
        std::vector<u8> d(kHandshakeSize, 0);
        std::memcpy(d.data(), "QUIL", 4);
        d[4] = 0x21;
        d[5] = kind;
        for (int i = 0; i < 8; ++i) {
            d[6 + i] = static_cast<u8>(kRoom >> (8 * i));
            d[42 + i] = static_cast<u8>(value >> (8 * i));
        }
        d[14] = static_cast<u8>(sender);
        d[16] = static_cast<u8>(receiver);
        std::memcpy(d.data() + 18, "intruder", 8);
        std::memcpy(d.data() + 34, &innerAddr, 4);
        std::memcpy(d.data() + 38, &innerPort, 2);
        std::lock_guard guard(netLock);
        net.push_front({d, srcAddr, srcPort});
    }
};

// Both sides start at once so their offers cross. After 40 passes (200 ms) each side sees the
// other at state 2 and exactly two 0x5102 events have fired; 200 more passes must not raise a
// third.
TEST_F(Matching2Handshake, CrossingOffersEstablishBothSidesOnce) {
    StartMatching2SignalingForRoomPeers(*ContextManager::Instance().Get(a), kRoom);
    StartMatching2SignalingForRoomPeers(*ContextManager::Instance().Get(b), kRoom);
    Passes(40);
    EXPECT_EQ(Peer(a, 2).state, 2u);
    EXPECT_EQ(Peer(b, 1).state, 2u);
    ASSERT_TRUE(WaitSeen([](const auto& s) { return CountOf(s, "signaling", 0x5102) == 2; }));
    Passes(200);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(CountOf(SeenCopy(), "signaling", 0x5102), 2u);
}

TEST_F(Matching2Handshake, LostAcknowledgeIsResentAndMeasured) {
    int dropped = 0;
    // Only the first kind-4 datagram is discarded, but dropped counts every kind-4 datagram. Its
    // final value of 2 means exactly two were sent: the lost one and the answer to the resent
    // confirm.
    drop = [&](const Datagram& d) { return d.bytes[5] == 4 && dropped++ == 0; };
    StartMatching2PeerHandshake(*ContextManager::Instance().Get(a), kRoom, 2);
    Passes(10, 1'000'000);
    EXPECT_EQ(Peer(b, 1).state, 2u); // the confirm arrived
    EXPECT_EQ(Peer(a, 2).state, 1u); // its acknowledge did not
    Passes(400, 1'000'000);          // past 350 ms the confirm goes again
    EXPECT_EQ(Peer(a, 2).state, 2u);
    // A nonzero rttUs shows the completed exchange was timed.
    EXPECT_GT(Peer(a, 2).rttUs, 0u);
    EXPECT_EQ(dropped, 2);
}

TEST_F(Matching2Handshake, WrongTagSourceZeroStrangersAndGiveUp) {
    // Alice starts toward bob and the queue is emptied, so bob never receives her offer.
    StartMatching2PeerHandshake(*ContextManager::Instance().Get(a), kRoom, 2);
    {
        std::lock_guard guard(netLock);
        net.clear(); // b never answers
    }
    // A kind-4 datagram from bob's real endpoint carrying the wrong value 0x1234 leaves alice's
    // peer pending at state 1.
    Inject(4, 2, 1, 0x1234, endpoints[2].first, endpoints[2].second);
    Passes(1);
    EXPECT_EQ(Peer(a, 2).state, 1u);

    Inject(1, 2, 1, 0, 0, 0, inet_addr("10.9.9.9"), htons(999));
    Passes(1);
    EXPECT_EQ(Peer(a, 2).addr, inet_addr("10.9.9.9"));
    EXPECT_EQ(Peer(a, 2).port, htons(999));

    // A datagram from member 9, who is not in the room, creates no peer.
    Inject(1, 9, 1, 0, endpoints[2].first, endpoints[2].second);
    Passes(1);
    {
        ContextObject& c = *ContextManager::Instance().Get(a);
        std::lock_guard guard(c.lock);
        EXPECT_EQ(c.peers.count(9), 0u);
        // The endpoint no longer resolves: sends stop, and after 10 seconds it is given up.
        c.peers[2].addr = 0;
        c.rooms.at(kRoom).members.at(2).addr = 0;
    }
    {
        std::lock_guard guard(netLock);
        net.clear();
    }
    // Three passes of 5 s each take the virtual clock 15 s on, past the 10-second limit, with no
    // address to send to. The peer is given up with kErrPeerTimedOut and drops to state 0.
    Passes(3, 5'000'000'000);
    ASSERT_TRUE(WaitSeen([](const auto& s) { return CountOf(s, "signaling", 0x5101) == 1; }));
    EXPECT_EQ(SeenCopy().back().error, kErrPeerTimedOut);
    EXPECT_EQ(Peer(a, 2).state, 0u);
}

// The handshake runs on its own thread while other threads act at once. A ticker adds 1 ms every
// 200 µs. A reader alternates carol's join and leave for a and answers a newly tracked request
// each round. Two game threads poll status, issue cache-answered requests and re-register a's room
// callback. After 300 ms everything stops, and bob's signaling must still have brought alice's
// peer 2 to state 2.
TEST_F(Matching2Handshake, ReaderHandshakeDispatcherAndGameThreadsTogether) {
    sceNpMatching2RegisterRoomEventCallback(a, reinterpret_cast<void*>(&RoomEventCb), nullptr);
    drop = [](const Datagram& d) { return d.bytes[16] == 3; }; // carol is never there
    StartMatching2HandshakeThread();
    StartMatching2SignalingForRoomPeers(*ContextManager::Instance().Get(b), kRoom);
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            clock += 1'000'000;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::thread reader([&] {
        QuillNet::NotifyRoomEvent e;
        e.context_id = a;
        e.room_id = kRoom;
        e.member_id = 3;
        e.member_npid = "carol";
        e.member_addr = "10.0.0.3";
        e.member_port = 1003;
        quillnet::GetWorldInfoListReply worlds;
        worlds.add_worlds()->set_world_id(1);
        const auto body = QuillNet::MakeProtoPayload(worlds);
        // Request id i goes with packet 1000 + i, so every round's request is distinct.
        for (u64 i = 0; !stop; ++i) {
            e.event = i % 2 == 0 ? 0x1101 : 0x1102;
            HandleRoomEvent(e);
            MmTrackRequestForTests(1000 + i,
                                   PendingRequest{a,
                                                  static_cast<u32>(i),
                                                  0x0002,
                                                  false,
                                                  {reinterpret_cast<void*>(&RequestCb), nullptr}});
            OnMatchingReply(111, 1000 + i, 0, body);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    auto game = [&] {
        const OrbisNpMatching2RequestOptParam opt{reinterpret_cast<void*>(&RequestCb), nullptr};
        while (!stop) {
            s32 status = 0;
            sceNpMatching2SignalingGetConnectionStatus(a, kRoom, 3, &status, nullptr, nullptr);
            u32 id = 0;
            sceNpMatching2GetRoomDataInternal(a, &kRoom, &opt, &id);
            sceNpMatching2SignalingGetPingInfo(b, &kRoom, &opt, &id);
            sceNpMatching2RegisterRoomEventCallback(a, reinterpret_cast<void*>(&RoomEventCb2),
                                                    nullptr);
        }
    };
    std::thread game1(game);
    std::thread game2(game);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (auto* t : {&ticker, &reader, &game1, &game2}) {
        t->join();
    }
    StopMatching2HandshakeThread();
    EXPECT_FALSE(Matching2HandshakeThreadRunning());
    EXPECT_EQ(Peer(a, 2).state, 2u);
}

// ---- the exports ----

TEST(Matching2Exports, InitializeSizesAndTheFlag) {
    // No fixture runs here, so the library starts uninitialized. Sizes other than 40 and 48 are
    // rejected, and a second Initialize fails until Terminate.
    EXPECT_EQ(sceNpMatching2Terminate(), kErrNotInitialized);
    u16 id = 0;
    EXPECT_EQ(sceNpMatching2CreateContext(nullptr, &id), kErrNotInitialized);
    EXPECT_EQ(sceNpMatching2GrantRoomOwner(1), 0); // stubs answer before initialisation
    EXPECT_EQ(sceNpMatching2Initialize(nullptr), kErrInvalidArgument);
    for (u64 size : {39, 41, 47, 56}) {
        u8 param[56] = {};
        std::memcpy(param + 32, &size, 8);
        EXPECT_EQ(sceNpMatching2Initialize(param), kErrInvalidArgument) << size;
    }
    for (u64 size : {40, 48}) {
        u8 param[56] = {};
        std::memcpy(param + 32, &size, 8);
        EXPECT_EQ(sceNpMatching2Initialize(param), 0) << size;
        EXPECT_EQ(sceNpMatching2Initialize(param), kErrAlreadyInitialized);
        EXPECT_EQ(sceNpMatching2Terminate(), 0);
    }
}

TEST_F(Matching2, ExportChecksAndRequestIds) {
    // The plain create rejects a size of 16 and the A create rejects 40; each reads the size at
    // its own offset, 32 and 8.
    u8 small[40] = {};
    const u64 sixteen = 16;
    std::memcpy(small + 32, &sixteen, 8);
    u16 id = 0;
    EXPECT_EQ(sceNpMatching2CreateContext(small, &id), kErrInvalidArgument);
    u8 paramA[16] = {};
    const u64 forty = 40;
    std::memcpy(paramA + 8, &forty, 8);
    EXPECT_EQ(sceNpMatching2CreateContextA(paramA, &id), kErrInvalidArgument);
    const u16 ctx = NewContext();
    // Offline (VT_ONLINE unset) start fails before the id is even looked at.
    EXPECT_EQ(sceNpMatching2ContextStart(99, 0), kErrNotConnectedToNetwork);
    EXPECT_EQ(sceNpMatching2ContextStart(ctx, 0), kErrNotConnectedToNetwork);
    EXPECT_EQ(sceNpMatching2ContextStop(ctx), kErrContextNotStarted);
    u16 server = 0;
    // GetServerId answers server 1 even for the unknown context 99.
    EXPECT_EQ(sceNpMatching2GetServerId(99, &server), 0);
    EXPECT_EQ(server, 1);
    EXPECT_EQ(sceNpMatching2SetDefaultRequestOptParam(99, nullptr), kErrInvalidArgument);
    EXPECT_EQ(sceNpMatching2RegisterRoomEventCallback(99, nullptr, nullptr), kErrInvalidContextId);

    u8 request[0x58] = {};
    u32 first = 0;
    u32 second = 0;
    EXPECT_EQ(sceNpMatching2JoinRoom(ctx, nullptr, nullptr, &first), kErrInvalidArgument);
    EXPECT_EQ(sceNpMatching2JoinRoom(99, request, nullptr, &first), kErrInvalidContextId);
    EXPECT_EQ(sceNpMatching2JoinRoom(ctx, request, nullptr, &first), 0); // no client: dropped
    EXPECT_EQ(sceNpMatching2SendRoomMessage(ctx, request, nullptr, &second), kErrInvalidContextId);
    // The send returned an error yet still received the next request id, first + 1, and the
    // cache-answered request below takes the one after.
    EXPECT_EQ(second, first + 1);

    // Answered from the cache: a room that is not cached completes with no data.
    const OrbisNpMatching2RequestOptParam opt{reinterpret_cast<void*>(&RequestCb),
                                              reinterpret_cast<void*>(0x77)};
    const u64 room = 1234;
    u32 local = 0;
    EXPECT_EQ(sceNpMatching2GetRoomDataInternal(ctx, &room, &opt, &local), 0);
    EXPECT_EQ(local, second + 1);
    // The callback comes from the option, and its argument 0x77 is passed through unchanged.
    ASSERT_TRUE(WaitSeen([](const auto& s) { return CountOf(s, "request", 0x010A) == 1; }));
    const Seen s = SeenCopy().back();
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(s.arg, reinterpret_cast<void*>(0x77));
    // The option's callback served one request: the next has none and is skipped.
    EXPECT_EQ(sceNpMatching2SignalingGetPingInfo(ctx, &room, nullptr, &local), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(CountOf(SeenCopy(), "request", 0x0E01), 0u);
}

TEST_F(Matching2, ConnectionStatusAndInformationFromTheCache) {
    // Bob's context joins room 3 and alice's peer entry is erased, so the status query has to
    // rebuild it from the cached room.
    const u16 ctx = NewContext("bob");
    ContextObject& c = *ContextManager::Instance().Get(ctx);
    CallbackPayload p;
    BuildCreateJoinRoomPayload(c, p, SampleRoom(3));
    {
        std::lock_guard guard(c.lock);
        c.peers.erase(1);
    }
    s32 status = -1;
    u32 addr = 0;
    u16 port = 0;
    EXPECT_EQ(sceNpMatching2SignalingGetConnectionStatus(ctx, 3, 1, &status, &addr, &port), 0);
    EXPECT_EQ(status, 1); // a pending entry was made
    EXPECT_EQ(addr, inet_addr("10.0.0.1"));
    EXPECT_EQ(port, htons(3658));
    EXPECT_EQ(sceNpMatching2SignalingGetConnectionStatus(ctx, 3, 1, nullptr, nullptr, nullptr), 0);
    // Room 4 is not joined, so the status comes back as 0.
    EXPECT_EQ(sceNpMatching2SignalingGetConnectionStatus(ctx, 4, 1, &status, nullptr, nullptr), 0);
    EXPECT_EQ(status, 0);
    u8 info[36] = {};
    // Info type 3 is unsupported through the A export. Through the plain export, type 7 writes
    // alice's npid into info, type 8 is unsupported and a null buffer is rejected.
    EXPECT_EQ(sceNpMatching2SignalingGetConnectionInfoA(ctx, 3, 1, 3, info), kErrUnsupportedInfo);
    EXPECT_EQ(sceNpMatching2SignalingGetConnectionInfo(ctx, 3, 1, 7, info), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(info), "alice");
    EXPECT_EQ(sceNpMatching2SignalingGetConnectionInfo(ctx, 3, 1, 8, info), kErrUnsupportedInfo);
    EXPECT_EQ(sceNpMatching2SignalingGetConnectionInfo(ctx, 3, 1, 1, nullptr), kErrInvalidArgument);
    // No exchange took place, so the room ping is 0.
    EXPECT_EQ(GetRoomPingUs(c, 3), 0u);
}

TEST(Matching2Exports, RegistersFiftyEightExportsUnderTheirNids) {
    // RegisterLib must register 58 exports in the order of the export list, which the X-macro
    // expands into names. Each registration's nid must equal the one nptest::GeneratorNids
    // computes for the name at the same index, with no two nids equal.
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    const auto registered = nptest::Registrations(sym);
    ASSERT_EQ(registered.size(), 58u);
    std::vector<std::string> names = {
#define NP_MATCHING2_EXPORT(name, nid) #name,
#include "core/libraries/np/np_matching2/np_matching2_exports.inc"
#undef NP_MATCHING2_EXPORT
    };
    const auto nids = nptest::GeneratorNids(names);
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < registered.size(); ++i) {
        EXPECT_EQ(registered[i].nid, nids.at(names[i])) << names[i];
        EXPECT_EQ(registered[i].library, "libSceNpMatching2");
        EXPECT_EQ(registered[i].module, "libSceNpMatching2");
        distinct.insert(registered[i].nid);
    }
    EXPECT_EQ(distinct.size(), 58u);
}

} // namespace
