#pragma once

// The draw pipe: a single-producer single-consumer byte ring of 16 MiB between the GPU command
// thread (stage A), which snapshots what a draw needs into packets, and the draw-recording thread
// "vt:DrawRec" (stage B), which replays each packet through a callback. Packets are built in
// place: Begin reserves one (waiting for room), the producer fills its body and Commit publishes
// it. Positions are byte counters that never wrap; the ring offset is the position modulo 16 MiB.
//
// Committed packets are published in batches: once `PublishBytes` have gathered, whenever the
// producer calls Publish (at the end of each run of command-processor work), waits for room or
// drains the pipe, and at the first packet after the consumer fell asleep. Until then the
// consumer does not see them. Each side prefetches the ring's lines a little ahead of its packet.
//
// Packet: an 8-byte header {u32 total size, a multiple of 64, header included; u32 body size},
// then the body. A total size of 0 is a wrap mark: the consumer skips to the next lap.

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <stop_token>
#include <thread>

#include "common/types.h"

namespace Vulkan {

class alignas(64) DrawPipe {
public:
    using Callback = void (*)(void* context, const u8* body, u32 body_size);

    static constexpr u64 RingSize = 0x1000000;
    /// The largest packet, header included.
    static constexpr u32 MaxPacket = 0x400000;
    static constexpr u32 NumReasons = 262;
    /// Committed bytes that publish themselves without waiting for Publish.
    static constexpr u64 PublishBytes = 0x2000;

    DrawPipe(Callback callback, void* context);
    ~DrawPipe();

    DrawPipe(const DrawPipe&) = delete;
    DrawPipe& operator=(const DrawPipe&) = delete;

    /// The packet's total size (header included) for a body of `body_bytes`.
    static constexpr u64 PacketSize(u64 body_bytes) {
        return (body_bytes + 8 + 63) & ~u64{63};
    }

    /// Reserves a packet for a body of `body_bytes` and returns the body (producer only).
    u8* Begin(u32 body_bytes);
    /// Commits the packet Begin reserved, with `body_bytes` written (producer only); it is
    /// published with its batch.
    void Commit(u32 body_bytes) {
        std::memcpy(At(producer) + 4, &body_bytes, sizeof(u32));
        producer += building_size;
        ++packets_posted;
        // A consumer that fell asleep since it was last woken gets the packet at once: its
        // wake-up takes longer than a batch, and it must not wait for the batch too. So does
        // one that woke since: it runs what it sees.
        if (producer - published_seen >= PublishBytes ||
            sleeping.load(std::memory_order_relaxed) != woken_sleep) {
            Publish();
        }
    }
    /// Wakes a consumer that fell asleep (and was not woken since) before the producer builds
    /// its next packet, so that the wake-up overlaps the building (producer only).
    void WakeAhead() {
        const u32 asleep = sleeping.load(std::memory_order_relaxed);
        if (asleep != 0 && asleep != woken_sleep) {
            WakeConsumer();
        }
    }
    /// Makes every committed packet visible to the consumer and wakes it when it sleeps
    /// (producer only).
    void Publish() {
        if (published_seen != producer) {
            PublishSlow();
        }
    }

    /// Waits until the consumer has run every published packet, counting the drain under
    /// `reason` (at most 261); returns the cycles waited (0 when there was nothing to wait for).
    u64 WaitEmpty(u32 reason);

    u64 ProducerPosition() const {
        return producer;
    }
    u64 PublishedPosition() const {
        return published.load(std::memory_order_acquire);
    }
    u64 ConsumerPosition() const {
        return consumer.load(std::memory_order_acquire);
    }
    bool Empty() const {
        return ConsumerPosition() == producer;
    }
    /// The end position of the packet the consumer runs (consumer only).
    u64 RunningEnd() const {
        return running_end;
    }
    /// The ring bytes at a position (for the consumer's look-ahead over published packets).
    u8* At(u64 position) {
        return ring.get() + (position & (RingSize - 1));
    }
    u32 ConsumerThreadId() const {
        return consumer_tid.load(std::memory_order_acquire);
    }

    /// The consumer's spin budget: VT_PIPE_SPIN_US (values at or below 0 give 0), else 50 us
    /// with fewer than 12 allowed processors and 200 us otherwise.
    static u64 SpinBudgetNs();

    /// Set on the consumer thread for its whole life.
    static thread_local bool on_stage_b;

    // Statistics (producer side except the busy cycles, which have a line of their own).
    std::array<u64, NumReasons> drain_counts{};
    std::array<u64, NumReasons> drain_cycles{};
    u64 packets_posted = 0;
    u64 drains_waited = 0;
    u64 stage_a_wait_cycles = 0;
    alignas(64) std::atomic<u64> stage_b_busy_cycles{0};

private:
    void Run(std::stop_token stop);
    void PublishSlow();
    /// Wakes the consumer once for its current sleep.
    void WakeConsumer();
    /// Waits until `target - consumer` is at most the ring size.
    void WaitForRoom(u64 target);
    /// Waits until the consumer position reaches `target`: pauses, then yields, then sleeps
    /// until the consumer gets there (a long drain must not take a core from the threads it
    /// waits on).
    void WaitForConsumer(u64 target);

    Callback callback;
    void* context;
    std::unique_ptr<u8[]> ring;
    // The producer's line: written on every packet by the producer only.
    alignas(64) u64 producer = 0;
    /// The consumer position the producer read last: the consumer only moves forward, so room
    /// it shows is room indeed, and the shared line is read only when it shows too little.
    u64 consumer_seen = 0;
    u32 building_size = 0;
    /// The position the producer published last.
    u64 published_seen = 0;
    /// The ring position up to which the producer prefetched lines to write.
    u64 producer_prefetched = 0;
    /// The consumer's sleep the producer woke last (see `sleeping`); 0 once the producer has
    /// published since the consumer woke.
    u32 woken_sleep = 0;
    /// Numbers the producer's sleeps (see `producer_sleeping`).
    u32 producer_sleeps = 0;
    // The consumer's line.
    alignas(64) u64 running_end = 0;
    /// The producer's sleep the consumer woke last (see `producer_sleeping`).
    u32 woken_producer = 0;
    alignas(64) std::atomic<u64> published{0};
    alignas(64) std::atomic<u64> consumer{0};
    // Written by the consumer only when it falls asleep or wakes; read on every packet.
    /// The number of the consumer's current sleep, 0 while it is awake. Each sleep is woken
    /// once: a wake-up already on its way needs no second system call.
    alignas(64) std::atomic<u32> sleeping{0};
    std::atomic<u32> consumer_tid{0};
    // Written by the producer only around its sleeps; read by the consumer on every packet.
    alignas(64) std::atomic<u32> wake{0};
    /// The producer sleeps on `consumer`; the consumer wakes it once it reaches
    /// `producer_wake_at`. The number of the producer's current sleep, 0 while it is awake.
    std::atomic<u32> producer_sleeping{0};
    /// The consumer position the sleeping producer waits for (written before the flag is set).
    std::atomic<u64> producer_wake_at{0};
    std::jthread thread;
};

} // namespace Vulkan
