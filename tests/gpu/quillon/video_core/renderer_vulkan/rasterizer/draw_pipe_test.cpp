// The draw pipe on its own: two threads, random packet sizes across many laps of the ring, the
// packet that ends exactly at the ring's end, the largest packet and the next size.

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_draw_pipe.h"

namespace {

using Vulkan::DrawPipe;

/// What the consumer saw: packets in order with their bodies intact.
struct Checker {
    u64 next = 0;
    u64 bad = 0;
    u64 bytes = 0;

    static void Run(void* context, const u8* body, u32 body_size) {
        auto& self = *static_cast<Checker*>(context);
        u64 seq;
        std::memcpy(&seq, body, sizeof(seq));
        if (seq != self.next) {
            ++self.bad;
        }
        for (u32 i = 8; i < body_size; i += 4096) {
            if (body[i] != static_cast<u8>(seq + i)) {
                ++self.bad;
            }
        }
        if (body[body_size - 1] != static_cast<u8>(seq * 7)) {
            ++self.bad;
        }
        self.next = seq + 1;
        self.bytes += body_size;
    }
};

void Post(DrawPipe& pipe, u64 seq, u32 body_size) {
    u8* body = pipe.Begin(body_size);
    std::memcpy(body, &seq, sizeof(seq));
    for (u32 i = 8; i < body_size; i += 4096) {
        body[i] = static_cast<u8>(seq + i);
    }
    body[body_size - 1] = static_cast<u8>(seq * 7);
    pipe.Commit(body_size);
}

TEST(DrawPipe, TwoThreadsRandomSizesManyLaps) {
    Checker checker;
    std::mt19937 rng{1234};
    u64 total = 0;
    u64 seq = 0;
    {
        DrawPipe pipe{&Checker::Run, &checker};
        // Mostly draw-sized packets, now and then a large one; about six laps of the ring.
        while (total < 6 * DrawPipe::RingSize) {
            const u32 pick = rng() % 100;
            const u32 body = pick < 90   ? 16 + rng() % 2048
                             : pick < 99 ? 16 + rng() % (256 << 10)
                                         : DrawPipe::MaxPacket - 64 - rng() % 4096;
            Post(pipe, seq++, body);
            total += DrawPipe::PacketSize(body);
            if (seq % 5000 == 0) {
                pipe.WaitEmpty(1);
                EXPECT_EQ(pipe.ConsumerPosition(), pipe.ProducerPosition());
            }
        }
        // Then many small packets, with pauses that let the consumer fall asleep.
        for (u32 i = 0; i < 100000; ++i) {
            Post(pipe, seq++, 16 + rng() % 240);
            if (i % 10000 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds{2});
            }
        }
        pipe.WaitEmpty(2);
        EXPECT_GT(pipe.ProducerPosition(), 6 * DrawPipe::RingSize);
    }
    EXPECT_EQ(checker.next, seq);
    EXPECT_EQ(checker.bad, 0u);
}

TEST(DrawPipe, PacketEndingExactlyAtTheRingEndNeedsNoWrapMark) {
    Checker checker;
    DrawPipe pipe{&Checker::Run, &checker};
    // Four packets of a quarter ring each (the largest allowed), the last ending at the end.
    const u32 body = DrawPipe::MaxPacket - 8;
    ASSERT_EQ(DrawPipe::PacketSize(body), DrawPipe::MaxPacket);
    for (u64 i = 0; i < 4; ++i) {
        Post(pipe, i, body);
    }
    EXPECT_EQ(pipe.ProducerPosition(), DrawPipe::RingSize);
    Post(pipe, 4, 100);
    // The next packet starts the second lap at once.
    EXPECT_EQ(pipe.ProducerPosition(), DrawPipe::RingSize + DrawPipe::PacketSize(100));
    pipe.WaitEmpty(3);
    EXPECT_EQ(checker.next, 5u);
    EXPECT_EQ(checker.bad, 0u);
    EXPECT_EQ(pipe.WaitEmpty(3), 0u); // nothing left to wait for
}

TEST(DrawPipe, AWrapMarkSkipsTheRestOfTheLap) {
    Checker checker;
    DrawPipe pipe{&Checker::Run, &checker};
    const u32 body = DrawPipe::MaxPacket - 8;
    for (u64 i = 0; i < 3; ++i) {
        Post(pipe, i, body);
    }
    Post(pipe, 3, body - 64); // leaves 64 bytes before the end
    Post(pipe, 4, 200);       // does not fit: wraps
    EXPECT_EQ(pipe.ProducerPosition(), DrawPipe::RingSize + DrawPipe::PacketSize(200));
    pipe.WaitEmpty(3);
    EXPECT_EQ(checker.next, 5u);
    EXPECT_EQ(checker.bad, 0u);
}

/// A consumer slow enough that the producer sleeps, both on a full ring and in a drain: each
/// sleep is woken (first a little before its target, then at it) and nothing is lost.
struct SlowChecker : Checker {
    static void Run(void* context, const u8* body, u32 body_size) {
        Checker::Run(context, body, body_size);
        std::this_thread::sleep_for(std::chrono::microseconds{300});
    }
};

TEST(DrawPipe, AProducerSleepingOnASlowConsumerIsWoken) {
    SlowChecker checker;
    u64 seq = 0;
    {
        DrawPipe pipe{&SlowChecker::Run, &checker};
        // Enough 256 KiB packets to fill the ring more than once, then a drain over many.
        const u32 body = (256u << 10) - 64;
        for (u32 round = 0; round < 2; ++round) {
            for (u32 i = 0; i < 80; ++i) {
                Post(pipe, seq++, body);
            }
            pipe.WaitEmpty(4);
            EXPECT_EQ(pipe.ConsumerPosition(), pipe.ProducerPosition());
            EXPECT_EQ(checker.next, seq);
            // Small packets after the drain, while the consumer may be asleep.
            for (u32 i = 0; i < 200; ++i) {
                Post(pipe, seq++, 64);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
        }
        pipe.WaitEmpty(4);
    }
    EXPECT_EQ(checker.next, seq);
    EXPECT_EQ(checker.bad, 0u);
}

using DrawPipeDeathTest = testing::Test;

void PostTooLarge() {
    Checker checker;
    DrawPipe pipe{&Checker::Run, &checker};
    Post(pipe, 0, DrawPipe::MaxPacket - 8 + 1);
}

TEST(DrawPipeDeathTest, ThePacketAfterTheLargestStops) {
    EXPECT_DEATH(PostTooLarge(), "exceeds the ring's limit");
}

} // namespace
