// Matchmaking next to natural references: building the game's records of a 200-room
// search reply (groups, attributes and owners in every room) against parsing the same
// reply with ParseFromString, and one event from ScheduleEvent to its callback on the
// dispatcher thread against a bare mutex and condition-variable ping-pong between two
// threads.

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"
#include "core/libraries/np/np_matching2/np_matching2.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "quillnet/quillnet.pb.h"

namespace {

using namespace Libraries::Np::NpMatching2;

// Serializes 200 rooms with ids 1000 to 1199. Each room has 8 slots, i%8 members, an owner, two
// groups, four int attributes with value i*a, one 16-byte searchable binary attribute and one
// 64-byte binary attribute. Room 3, for example, has id 1003, 3 members and int values 0, 3, 6 and
// 9.
std::string SearchReply200() {
    quillnet::SearchRoomReply reply;
    for (int i = 0; i < 200; ++i) {
        auto* room = reply.add_rooms();
        room->set_room_id(1000 + i);
        room->set_max_slots(8);
        room->set_member_count(i % 8);
        room->set_owner_npid("owner" + std::to_string(i));
        for (int g = 0; g < 2; ++g) {
            room->add_groups()->set_group_id(g + 1);
        }
        for (int a = 0; a < 4; ++a) {
            auto* attr = room->add_searchable_int_attrs();
            attr->set_id(a + 1);
            attr->set_value(i * a);
        }
        auto* bin = room->add_searchable_bin_attrs();
        bin->set_id(0x55);
        bin->set_data(std::string(16, 's'));
        bin = room->add_bin_attrs();
        bin->set_id(0x56);
        bin->set_data(std::string(64, 'b'));
    }
    reply.set_total(200);
    reply.set_result_count(200);
    return reply.SerializeAsString();
}

// The reply is parsed once before the loop, so only BuildSearchRoomPayload is timed. It fills the
// same payload object from the same context on every iteration.
void BM_BuildSearchRoom200(benchmark::State& state) {
    quillnet::SearchRoomReply reply;
    reply.ParseFromString(SearchReply200());
    static ContextObject ctx;
    CallbackPayload payload;
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildSearchRoomPayload(ctx, payload, reply));
    }
}
BENCHMARK(BM_BuildSearchRoom200);

void BM_ParseSearchRoom200(benchmark::State& state) {
    const std::string bytes = SearchReply200();
    for (auto _ : state) {
        // A new message each iteration makes the parse include building every room again.
        quillnet::SearchRoomReply reply;
        benchmark::DoNotOptimize(reply.ParseFromString(bytes));
    }
}
BENCHMARK(BM_ParseSearchRoom200);

// These hold state shared by the callback and the bench thread. g_delivered is read and written
// only under g_mutex.
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_delivered = false;

// The flag is set under the lock and the notification is sent after the lock is released, so the
// woken waiter can take the mutex at once.
void OnRoomEvent(u16, u64, u16, const void*, void*) {
    {
        std::lock_guard guard(g_mutex);
        g_delivered = true;
    }
    g_cv.notify_one();
}

void BM_ScheduleEventToCallback(benchmark::State& state) {
    // Both parameter blocks are 40 bytes with the u64 value 40 stored at offset 32. Initialize,
    // context creation and callback registration must happen in this order before any event is
    // scheduled.
    u8 param[40] = {};
    const u64 size = 40;
    std::memcpy(param + 32, &size, 8);
    sceNpMatching2Initialize(param);
    u8 create[40] = {};
    std::memcpy(create + 32, &size, 8);
    u16 ctx = 0;
    sceNpMatching2CreateContext(create, &ctx);
    sceNpMatching2RegisterRoomEventCallback(ctx, reinterpret_cast<void*>(&OnRoomEvent), nullptr);
    for (auto _ : state) {
        PendingEvent e;
        e.kind = static_cast<u32>(EventKind::RoomEvent);
        e.ctxId = ctx;
        // The event is due at the current steady time, so the timed span is the hand-off to the
        // dispatcher thread and the callback call.
        e.due = SteadyNowNs();
        e.roomEvent = 0x1103;
        ScheduleEvent(std::move(e));
        std::unique_lock lock(g_mutex);
        g_cv.wait(lock, [] { return g_delivered; });
        // The flag is cleared while the lock is still held. Without this, the next iteration's
        // wait would return at once on the old delivery.
        g_delivered = false;
    }
    sceNpMatching2Terminate();
}
BENCHMARK(BM_ScheduleEventToCallback)->UseRealTime();

// The reference has two hand-offs per iteration: the bench thread sets turn to 1 and waits for 2,
// and the other thread answers by setting 2. Setting 3 under the lock and then notifying ends the
// other thread before join.
void BM_MutexConditionPingPong(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable cv;
    int turn = 0; // 1: the other thread's turn, 2: answered, 3: stop
    std::thread other([&] {
        std::unique_lock lock(mutex);
        while (true) {
            cv.wait(lock, [&] { return turn == 1 || turn == 3; });
            if (turn == 3) {
                return;
            }
            turn = 2;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        turn = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return turn == 2; });
    }
    {
        std::lock_guard guard(mutex);
        turn = 3;
    }
    cv.notify_all();
    other.join();
}
BENCHMARK(BM_MutexConditionPingPong)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("search reply of 200 rooms, records built / ParseFromString: %.2fx\n",
                reporter.Ratio("BM_BuildSearchRoom200", "BM_ParseSearchRoom200"));
    std::printf("ScheduleEvent to callback / mutex and condition ping-pong: %.2fx\n",
                reporter.Ratio("BM_ScheduleEventToCallback", "BM_MutexConditionPingPong"));
    benchmark::Shutdown();
    return 0;
}
