#include "video_core/renderer_vulkan/vk_draw_pipe.h"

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

template <typename Done>
void DrawPipe::WaitForConsumer(Done done) {
    u32 spins = 0;
    for (u64 seen = consumer.load(std::memory_order_acquire); !done(seen);
         seen = consumer.load(std::memory_order_acquire)) {
        if (++spins < kSpinsBeforeYield) {
            _mm_pause();
        } else if (spins < kSpinsBeforeYield + kYieldsBeforeSleep) {
            std::this_thread::yield();
        } else {
            // Both sides use sequentially consistent accesses: either the consumer sees the flag
            // after its store, or this side sees the new position before it sleeps.
            producer_sleeping.store(1, std::memory_order_seq_cst);
            if (consumer.load(std::memory_order_seq_cst) == seen) {
                consumer.wait(seen, std::memory_order_seq_cst);
            }
            producer_sleeping.store(0, std::memory_order_relaxed);
        }
    }
}

void DrawPipe::WaitForRoom(u64 target) {
    if (target - consumer_seen <= RingSize) {
        return;
    }
    WaitForConsumer([&](u64 position) {
        consumer_seen = position;
        return target - position <= RingSize;
    });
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
        published.exchange(producer);
    }
    WaitForRoom(producer + size);
    building_size = static_cast<u32>(size);
    u8* header = At(producer);
    std::memcpy(header, &building_size, sizeof(u32));
    return header + 8;
}

void DrawPipe::Commit(u32 body_bytes) {
    std::memcpy(At(producer) + 4, &body_bytes, sizeof(u32));
    producer += building_size;
    published.exchange(producer);
    ++packets_posted;
    if (sleeping.load() != 0) {
        wake.fetch_add(1);
        wake.notify_one();
    }
}

u64 DrawPipe::WaitEmpty(u32 reason) {
    if (consumer.load(std::memory_order_acquire) == producer) {
        return 0;
    }
    const u32 index = reason < NumReasons ? reason : NumReasons - 1;
    ++drains_waited;
    ++drain_counts[index];
    const u64 start = __rdtsc();
    WaitForConsumer([&](u64 position) { return position == producer; });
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
    for (;;) {
        if (position == published.load(std::memory_order_acquire)) {
            const u64 wait_start = NowNs();
            u32 pauses = 0;
            while (position == published.load(std::memory_order_acquire)) {
                if (stop.stop_requested()) {
                    return;
                }
                _mm_pause();
                if ((++pauses & 255) != 0 || NowNs() - wait_start < budget) {
                    continue;
                }
                const u32 seen = wake.load();
                sleeping.exchange(1);
                if (position == published.load() && !stop.stop_requested()) {
                    wake.wait(seen);
                }
                sleeping.store(0);
            }
        }
        u8* header = At(position);
        u32 size;
        std::memcpy(&size, header, sizeof(size));
        if (size != 0) {
            u32 body_size;
            std::memcpy(&body_size, header + 4, sizeof(body_size));
            running_end = position + size;
            const u64 start = __rdtsc();
            callback(context, header + 8, body_size);
            stage_b_busy_cycles.fetch_add(__rdtsc() - start, std::memory_order_relaxed);
            position += size;
        } else {
            position = (position + RingSize) & ~(RingSize - 1);
        }
        consumer.store(position, std::memory_order_seq_cst);
        if (producer_sleeping.load(std::memory_order_seq_cst) != 0) {
            consumer.notify_all();
        }
    }
}

} // namespace Vulkan
