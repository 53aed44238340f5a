// The draw pipe's hand-over of draw packets from the GPU command thread to the recording thread:
//   BM_PipePackets:     packets of a typical draw (an 8-byte header, four dirty register blocks
//                       of 128 bytes, two stages' 64-byte descriptions) through the pipe, the
//                       consumer reading each body;
//   BM_MutexDeque:      the same bodies through a std::mutex-guarded std::deque polled by the
//                       consumer thread (reference: the plain locked queue);
//   BM_Memcpy:          copying the body once (reference: the least a hand-over costs).
// Times are per packet; the program prints the ratios at the end.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"

namespace {

constexpr u32 kBody = 8 + 4 * 128 + 2 * 64;

struct Sink {
    std::atomic<u64> sum{0};
    static void Run(void* context, const u8* body, u32 body_size) {
        u64 s = 0;
        for (u32 i = 0; i < body_size; i += 64) {
            s += body[i];
        }
        static_cast<Sink*>(context)->sum.fetch_add(s, std::memory_order_relaxed);
    }
};

void Fill(u8* body, u64 seq) {
    std::memset(body, static_cast<int>(seq & 0xFF), kBody);
}

void BM_PipePackets(benchmark::State& state) {
    Sink sink;
    Vulkan::DrawPipe pipe{&Sink::Run, &sink};
    u64 seq = 0;
    for (auto _ : state) {
        u8* body = pipe.Begin(kBody);
        Fill(body, seq++);
        pipe.Commit(kBody);
    }
    pipe.WaitEmpty(0);
    benchmark::DoNotOptimize(sink.sum.load());
    state.SetItemsProcessed(state.iterations());
}

void BM_MutexDeque(benchmark::State& state) {
    std::mutex mutex;
    std::deque<std::vector<u8>> queue;
    std::atomic<bool> stop{false};
    std::atomic<u64> consumed{0};
    Sink sink;
    std::thread consumer([&] {
        std::vector<u8> body;
        for (;;) {
            bool got = false;
            {
                std::scoped_lock lock{mutex};
                if (!queue.empty()) {
                    body = std::move(queue.front());
                    queue.pop_front();
                    got = true;
                }
            }
            if (got) {
                Sink::Run(&sink, body.data(), static_cast<u32>(body.size()));
                consumed.fetch_add(1, std::memory_order_release);
            } else if (stop.load(std::memory_order_acquire)) {
                return;
            } else {
                std::this_thread::yield();
            }
        }
    });
    u64 seq = 0;
    for (auto _ : state) {
        std::vector<u8> body(kBody);
        Fill(body.data(), seq++);
        std::scoped_lock lock{mutex};
        queue.push_back(std::move(body));
    }
    while (consumed.load(std::memory_order_acquire) != seq) {
        std::this_thread::yield();
    }
    stop.store(true, std::memory_order_release);
    consumer.join();
    benchmark::DoNotOptimize(sink.sum.load());
    state.SetItemsProcessed(state.iterations());
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<u8> source(kBody);
    std::vector<u8> ring(1 << 20);
    u64 offset = 0;
    u64 seq = 0;
    for (auto _ : state) {
        Fill(source.data(), seq++);
        std::memcpy(ring.data() + offset, source.data(), kBody);
        offset = (offset + 1024) & (ring.size() - 1);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PipePackets)->Unit(benchmark::kNanosecond)->UseRealTime();
BENCHMARK(BM_MutexDeque)->Unit(benchmark::kNanosecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kNanosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("Draw pipe / mutex and deque, per packet: %.3fx\n",
                reporter.Ratio("BM_PipePackets", "BM_MutexDeque"));
    std::printf("Draw pipe / memcpy of the body, per packet: %.3fx\n",
                reporter.Ratio("BM_PipePackets", "BM_Memcpy"));
    benchmark::Shutdown();
    return 0;
}
