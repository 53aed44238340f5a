// The command processor: a 1 MiB register-heavy draw command buffer interpreted on the GPU
// thread against a memcpy of its bytes, and an empty submission to the GPU-idle interrupt
// against a bare condition-variable ping-pong between two threads.

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/ping_pong.h"
#include "bench/support/ratio_reporter.h"

#include "video_core/amdgpu/irq_controller.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

/// Counts GPU-idle interrupts and waits for them.
struct IdleWaiter {
    // The callback captures this, so the waiter has to outlive every GPU-idle interrupt the
    // controller can still raise. Each such interrupt bumps count under the mutex and wakes all
    // waiters.
    explicit IdleWaiter(Platform::IrqController& irq) {
        irq.Register(
            Platform::InterruptId::GpuIdle,
            [this](Platform::InterruptId) {
                std::scoped_lock lk{mutex};
                ++count;
                cv.notify_all();
            },
            this);
    }
    // Read before each submission, so that WaitAfter can tell the interrupt from this submission
    // apart from earlier ones.
    u64 Count() {
        std::scoped_lock lk{mutex};
        return count;
    }
    // The predicate is rechecked on every wake-up. A spurious wake-up, or an interrupt that
    // arrives while the GPU does not report idle, therefore keeps the caller waiting.
    void WaitAfter(u64 seen, AmdGpu::Liverpool& lp) {
        std::unique_lock lk{mutex};
        cv.wait(lk, [&] { return count > seen && lp.IsGpuIdle(); });
    }
    std::mutex mutex;
    std::condition_variable cv;
    u64 count = 0;
};

/// 1 MiB of context, SH and uconfig register writes of 1 to 4 values.
std::vector<u32> RegisterHeavyDcb() {
    std::vector<u32> dcb;
    u32 i = 0;
    // The loop stops with at least 8 words to spare. A packet is at most 6 words (header, offset,
    // four values), so the buffer stays below 2^18 words and the padding loop brings it to exactly
    // that.
    while (dcb.size() < (1u << 18) - 8) {
        // For example, i = 0 gives one value with opcode 0x69 at offset 0, i = 1 gives two values
        // with 0x76 at offset 0x4D, and i = 2 gives three values with 0x79 at 0x24C.
        const u32 values = 1 + i % 4;
        const u32 opcode = i % 3 == 0 ? 0x69 : i % 3 == 1 ? 0x76 : 0x79;
        const u32 offset = opcode == 0x69   ? (i * 7) % 0x300
                           : opcode == 0x76 ? 0x4C + i % 16
                                            : 0x24C;
        // The value count sits from bit 16 up and the opcode in bits 8 to 15 of the header word.
        dcb.push_back(0xC0000000u | (values << 16) | (opcode << 8));
        dcb.push_back(offset);
        for (u32 v = 0; v < values; ++v) {
            dcb.push_back(i * 31 + v);
        }
        ++i;
    }
    // Filler words pad the buffer to exactly 2^18 words, which is 1 MiB.
    while (dcb.size() < (1u << 18)) {
        dcb.push_back(0x80000000u);
    }
    return dcb;
}

void BM_InterpretRegisterHeavyDcb(benchmark::State& state) {
    Platform::IrqController irq;
    IdleWaiter idle(irq);
    AmdGpu::Liverpool lp(irq);
    const std::vector<u32> dcb = RegisterHeavyDcb();
    for (auto _ : state) {
        const u64 seen = idle.Count();
        lp.SubmitGfx(dcb, {});
        // Each timed iteration thus covers submission, interpretation on the GPU thread and
        // delivery of the idle interrupt.
        idle.WaitAfter(seen, lp);
    }
    // 2^18 words times 4 bytes is 1 MiB per iteration, so the rate compares directly with
    // BM_MemcpyOneMiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dcb.size() * 4));
}
BENCHMARK(BM_InterpretRegisterHeavyDcb)->UseRealTime();

void BM_MemcpyOneMiB(benchmark::State& state) {
    const std::vector<u32> src = RegisterHeavyDcb();
    std::vector<u32> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * 4);
        // Keeps the compiler from dropping a copy whose destination is never read.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size() * 4));
}
BENCHMARK(BM_MemcpyOneMiB);

void BM_EmptySubmitToIdleInterrupt(benchmark::State& state) {
    Platform::IrqController irq;
    IdleWaiter idle(irq);
    AmdGpu::Liverpool lp(irq);
    // A one-word buffer holding only the filler word, so the round trip is almost all submission
    // and interrupt cost.
    const u32 filler = 0x80000000u;
    for (auto _ : state) {
        const u64 seen = idle.Count();
        lp.SubmitGfx({&filler, 1}, {});
        idle.WaitAfter(seen, lp);
    }
}
BENCHMARK(BM_EmptySubmitToIdleInterrupt)->UseRealTime();

using Bench::BM_ConditionVariablePingPong;
BENCHMARK(BM_ConditionVariablePingPong)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Each entry gives a caption, then the numerator benchmark, then the denominator benchmark.
    return Bench::RunWithRatios(
        argc, argv,
        {{"Interpreting 1 MiB register-heavy DCB / memcpy of it", "BM_InterpretRegisterHeavyDcb",
          "BM_MemcpyOneMiB"},
         {"Empty submission to GPU-idle interrupt / condition-variable ping-pong",
          "BM_EmptySubmitToIdleInterrupt", "BM_ConditionVariablePingPong", Bench::kWakeUpRemark}});
}
