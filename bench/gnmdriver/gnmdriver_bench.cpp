// The draw builder against a plain 7-dword store, and a submission round trip (submit, the
// command processor's thread takes it and answers) against a bare condition-variable
// ping-pong between two threads.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/gnmdriver_videoout.h"
#include "core/loader/symbols_resolver.h"
#include "video_core/amdgpu/asc_queue.h"
#include "video_core/amdgpu/irq_controller.h"

// The benchmarks never flip; the video-out entry points only need to exist.
namespace Libraries::VideoOut {
s32 sceVideoOutSubmitEopFlip(s32, u32, u32, s64, void**) {
    return 0;
}
s32 sceVideoOutGetBufferLabelAddress(s32, u64*) {
    return 16;
}
void WaitEopFlipsReached(u64, u32) {}
} // namespace Libraries::VideoOut

namespace {

using namespace Libraries::GnmDriver;

void BM_DrawIndexAuto(benchmark::State& state) {
    alignas(64) u32 buf[7];
    u32 n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sceGnmDrawIndexAuto(buf, 7, ++n, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DrawIndexAuto);

void BM_PlainSevenDwordStore(benchmark::State& state) {
    alignas(64) u32 buf[7];
    u32 n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(buf);
        buf[0] = 0xC0012D00;
        buf[1] = ++n;
        buf[2] = 2;
        buf[3] = 0xC0021000;
        buf[4] = 0;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainSevenDwordStore);

/// A command processor whose thread takes each submission and answers it.
class EchoProcessor final : public CommandProcessor {
public:
    EchoProcessor()
        : thread([this] {
              Run();
          }) {}
    ~EchoProcessor() override {
        {
            std::scoped_lock lk{mutex};
            stop = true;
        }
        cv.notify_all();
        thread.join();
    }
    void SubmitGfx(std::span<const u32>, std::span<const u32>) override {
        std::scoped_lock lk{mutex};
        ++submitted;
        cv.notify_all();
    }
    void SubmitAsc(u32, std::span<const u32>) override {}
    void SubmitDone() override {}
    bool IsGpuIdle() const override {
        return true;
    }
    void ReserveCopyBufferSpace() override {}
    AmdGpu::AscQueueTable& AscQueues() override {
        return asc;
    }
    void WaitProcessed(u64 count) {
        std::unique_lock lk{mutex};
        cv.wait(lk, [&] {
            return processed >= count;
        });
    }

private:
    void Run() {
        std::unique_lock lk{mutex};
        while (!stop) {
            cv.wait(lk, [&] {
                return stop || submitted > processed;
            });
            processed = submitted;
            cv.notify_all();
        }
    }
    std::mutex mutex;
    std::condition_variable cv;
    u64 submitted = 0;
    u64 processed = 0;
    bool stop = false;
    AmdGpu::AscQueueTable asc;
    std::thread thread;
};

void BM_SubmitRoundTrip(benchmark::State& state) {
    Platform::IrqController irq;
    Core::Loader::SymbolsResolver sym;
    EchoProcessor* echo = nullptr;
    RegisterOptions options;
    options.irq = &irq;
    options.create_command_processor = [&] {
        auto p = std::make_unique<EchoProcessor>();
        echo = p.get();
        return p;
    };
    RegisterLib(&sym, options);
    u32 dcb[4]{};
    u32* dcbs[] = {dcb};
    const u32 sizes[] = {16};
    sceGnmSubmitCommandBuffers(0, dcbs, sizes, nullptr, nullptr); // the default state
    u64 count = 1;
    for (auto _ : state) {
        sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr);
        echo->WaitProcessed(++count);
    }
    liverpool.reset();
}
BENCHMARK(BM_SubmitRoundTrip)->UseRealTime();

void BM_ConditionVariablePingPong(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable cv;
    u64 sent = 0, answered = 0;
    bool stop = false;
    std::thread peer([&] {
        std::unique_lock lk{mutex};
        while (!stop) {
            cv.wait(lk, [&] {
                return stop || sent > answered;
            });
            answered = sent;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lk{mutex};
        ++sent;
        cv.notify_all();
        cv.wait(lk, [&] {
            return answered >= sent;
        });
    }
    {
        std::scoped_lock lk{mutex};
        stop = true;
    }
    cv.notify_all();
    peer.join();
}
BENCHMARK(BM_ConditionVariablePingPong)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
