#include "video_core/renderer_vulkan/vk_draw_pipe.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <unistd.h>
#include <x86intrin.h>

#include "common/assert.h"
#include "common/thread.h"
#include "extras/vtport_sampler.h"
#include "runtime/compat/compat.h"

namespace Vulkan {

thread_local bool DrawPipe::on_stage_b = false;

namespace {

/// Pauses before yielding in the producer's waits (room in the ring, drains): on a machine with
/// two processors the thread it waits for may need this one.
constexpr u32 kSpinsBeforeYield = 4096;
/// Yields before the producer sleeps until the consumer moves.
constexpr u32 kYieldsBeforeSleep = 64;
/// Room a producer waiting on a full ring lets the consumer free beyond its packet.
constexpr u64 kRoomSlack = 0x100000;
/// A producer that sleeps through a long wait asks to be woken this many bytes of packets
/// before its target, so that its own wake-up overlaps the consumer's last packets (it pauses
/// for the rest).
constexpr u64 kEarlyWakeBytes = 0x8000;
/// How far ahead of the packet it runs the consumer asks for the published packets' lines: they
/// were written on the producer's processor, and each costs a transfer between caches.
constexpr u64 kConsumerPrefetch = 0x800;
/// How far ahead of its packet the producer asks for the ring's lines to write (the consumer
/// read them a lap ago).
constexpr u64 kProducerPrefetch = 0x800;
static_assert(DrawPipe::MaxPacket + kRoomSlack <= DrawPipe::RingSize);

u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

} // namespace

u64 DrawPipe::SpinBudgetNs() {
    static const u64 budget = [] {
        if (const char* v = std::getenv("VT_PIPE_SPIN_US"); v != nullptr) {
            const long long us = std::strtoll(v, nullptr, 10);
            return us <= 0 ? u64{0} : static_cast<u64>(us) * 1000;
        }
        int processors = compat_process_affinity_count();
        if (processors <= 0) {
            const unsigned n = std::thread::hardware_concurrency();
            processors = n == 0 ? 1 : static_cast<int>(n);
        }
        return processors < 12 ? u64{50'000} : u64{200'000};
    }();
    return budget;
}

DrawPipe::DrawPipe(Callback callback_, void* context_)
    : callback{callback_}, context{context_}, ring{new u8[RingSize]()} {
    thread = std::jthread{[this](std::stop_token stop) { Run(stop); }};
}

DrawPipe::~DrawPipe() {
    if (!Empty()) {
        WaitEmpty(261);
    }
    thread.request_stop();
    wake.fetch_add(1);
    wake.notify_one();
    thread.join();
}

void DrawPipe::WaitForConsumer(u64 target) {
    u32 spins = 0;
    bool early = true;
    for (u64 seen = consumer.load(std::memory_order_acquire); seen < target;
         seen = consumer.load(std::memory_order_acquire)) {
        if (++spins < kSpinsBeforeYield) {
            _mm_pause();
        } else if (spins < kSpinsBeforeYield + kYieldsBeforeSleep) {
            std::this_thread::yield();
        } else {
            // The consumer wakes this side once it reaches the wake position, not on every
            // packet before. Either the consumer sees the flag (at the latest behind the fence it
            // passes before it waits for packets), or this side sees the new position before it
            // sleeps. The first sleep asks to be woken a little early, and pauses again after.
            const u64 wake_at =
                early && target - seen > kEarlyWakeBytes ? target - kEarlyWakeBytes : target;
            if (++producer_sleeps == 0) {
                producer_sleeps = 1;
            }
            producer_wake_at.store(wake_at, std::memory_order_relaxed);
            producer_sleeping.store(producer_sleeps, std::memory_order_seq_cst);
            if (consumer.load(std::memory_order_seq_cst) == seen) {
                consumer.wait(seen, std::memory_order_seq_cst);
            }
            producer_sleeping.store(0, std::memory_order_relaxed);
            if (early && wake_at != target) {
                early = false;
                spins = 0;
            }
        }
    }
}

void DrawPipe::WaitForRoom(u64 target) {
    if (target - consumer_seen <= RingSize) {
        return;
    }
    // The consumer frees room only by running what it can see.
    Publish();
    // A full ring waits for some slack beyond the packet, or producer and consumer would take
    // turns on the consumer's line for every packet.
    if (target + kRoomSlack - consumer.load(std::memory_order_acquire) > RingSize) {
        WaitForConsumer(target + kRoomSlack - RingSize);
    }
    consumer_seen = consumer.load(std::memory_order_acquire);
}

u8* DrawPipe::Begin(u32 body_bytes) {
    const u64 size = PacketSize(body_bytes);
    ASSERT_MSG(size <= MaxPacket, "Draw pipe packet of {:#x} bytes exceeds the ring's limit", size);
    if ((producer & (RingSize - 1)) + size > RingSize) {
        const u64 next_lap = (producer + RingSize) & ~(RingSize - 1);
        WaitForRoom(next_lap);
        const u32 zero = 0;
        std::memcpy(At(producer), &zero, sizeof(zero));
        producer = next_lap;
    }
    WaitForRoom(producer + size);
    // Only lines the consumer is done with.
    const u64 ahead = std::min(producer + size + kProducerPrefetch, consumer_seen + RingSize);
    for (u64 line = std::max(producer_prefetched, producer + size) & ~u64{63}; line < ahead;
         line += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(At(line)), _MM_HINT_T0);
    }
    producer_prefetched = std::max(producer_prefetched, ahead);
    building_size = static_cast<u32>(size);
    u8* header = At(producer);
    std::memcpy(header, &building_size, sizeof(u32));
    return header + 8;
}

void DrawPipe::PublishSlow() {
    published_seen = producer;
    // Sequentially consistent: either the consumer sees the new position after it announced its
    // sleep, or this side sees the announcement.
    published.exchange(producer);
    WakeConsumer();
}

void DrawPipe::WakeConsumer() {
    // One wake-up for each sleep of the consumer (see the sleep in Run).
    const u32 asleep = sleeping.load();
    if (asleep == woken_sleep) {
        return;
    }
    woken_sleep = asleep;
    if (asleep != 0) {
        wake.fetch_add(1);
        wake.notify_one();
    }
}

u64 DrawPipe::WaitEmpty(u32 reason) {
    if (consumer.load(std::memory_order_acquire) == producer) {
        return 0;
    }
    Publish();
    const u32 index = reason < NumReasons ? reason : NumReasons - 1;
    ++drains_waited;
    ++drain_counts[index];
    const u64 start = __rdtsc();
    WaitForConsumer(producer);
    const u64 cycles = __rdtsc() - start;
    stage_a_wait_cycles += cycles;
    drain_cycles[index] += cycles;
    return cycles;
}

void DrawPipe::Run(std::stop_token stop) {
    VtSampler::RegisterCurrentThread("B");
    Common::SetCurrentThreadName("vt:DrawRec");
    on_stage_b = true;
    consumer_tid.store(static_cast<u32>(gettid()), std::memory_order_release);
    const u64 budget = SpinBudgetNs();
    u64 position = 0;
    // The published position read last: the shared line is read again only when the packets
    // it showed have all run.
    u64 available = 0;
    // Cycles spent in callbacks since the last wait (added to the statistic before each wait),
    // and the time the last callback ended.
    u64 busy = 0;
    u64 last_tick = 0;
    // Numbers this side's sleeps (never 0, which means awake).
    u32 sleeps = 0;
    // The ring position up to which lines were prefetched.
    u64 prefetched = 0;
    for (;;) {
        if (position == available) {
            available = published.load(std::memory_order_acquire);
        }
        if (position == available) {
            stage_b_busy_cycles.store(stage_b_busy_cycles.load(std::memory_order_relaxed) + busy,
                                      std::memory_order_relaxed);
            busy = 0;
            // Positions are stored with release ordering only; before waiting, pair the last
            // one with the producer's sleep announcement (see WaitForConsumer).
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (const u32 producer_sleep = producer_sleeping.load(std::memory_order_relaxed);
                producer_sleep != 0 && producer_sleep != woken_producer) {
                woken_producer = producer_sleep;
                consumer.notify_all();
            }
            u64 wait_start = NowNs();
            u32 pauses = 0;
            while (position == (available = published.load(std::memory_order_acquire))) {
                if (stop.stop_requested()) {
                    return;
                }
                _mm_pause();
                if ((++pauses & 255) != 0 || NowNs() - wait_start < budget) {
                    continue;
                }
                // Either the producer sees this sleep after it published, or this side sees
                // the new position. The producer wakes each sleep once: a wake counter moved
                // after `seen` was read, so the wait returns.
                const u32 seen = wake.load();
                if (++sleeps == 0) {
                    sleeps = 1;
                }
                sleeping.exchange(sleeps);
                if (position == published.load() && !stop.stop_requested()) {
                    wake.wait(seen);
                }
                sleeping.store(0);
                // Woken ahead of a packet (WakeAhead): it follows soon.
                wait_start = NowNs();
            }
            last_tick = __rdtsc();
        }
        u8* header = At(position);
        u32 size;
        std::memcpy(&size, header, sizeof(size));
        if (size != 0) {
            u32 body_size;
            std::memcpy(&body_size, header + 4, sizeof(body_size));
            running_end = position + size;
            const u64 prefetch_end = std::min(available, position + size + kConsumerPrefetch);
            for (u64 line = std::max(prefetched, position + size) & ~u64{63}; line < prefetch_end;
                 line += 64) {
                _mm_prefetch(reinterpret_cast<const char*>(At(line)), _MM_HINT_T0);
            }
            prefetched = std::max(prefetched, prefetch_end);
            callback(context, header + 8, body_size);
            // One clock read a packet: the little work between callbacks counts as busy.
            const u64 now = __rdtsc();
            busy += now - last_tick;
            last_tick = now;
            position += size;
        } else {
            position = (position + RingSize) & ~(RingSize - 1);
        }
        consumer.store(position, std::memory_order_release);
        // A futex wake costs more than recording a draw: only once the sleeping producer's
        // position is reached (the flag's store orders the position before it), and once for
        // each of its sleeps (it takes a while to run again).
        if (const u32 producer_sleep = producer_sleeping.load(std::memory_order_acquire);
            producer_sleep != 0 && producer_sleep != woken_producer &&
            position >= producer_wake_at.load(std::memory_order_relaxed)) {
            woken_producer = producer_sleep;
            consumer.notify_all();
        }
    }
}

} // namespace Vulkan
