// NGS2 rendering of 64 sampler voices into a stereo mastering voice, as a real-time
// factor (seconds of sound rendered per second), and audio-port output of 48 kHz
// stereo blocks (with and without volume) against a plain copy of the same bytes.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/audio/audio_out.h"
#include "runtime/audio/ngs2.h"

namespace {

using namespace runtime::ngs2;

// Builds a parameter block. Bytes 0-1 hold the total size as a 16-bit value, bytes 2-3 stay zero,
// bytes 4-7 hold the id, and each value's bytes follow in order with no padding. For example,
// Param(1, 0u, 4u, u64) is 8 + 4 + 4 + 8 = 24 bytes.
template <typename... T>
std::vector<std::uint8_t> Param(std::uint32_t id, T... values) {
    std::vector<std::uint8_t> out(8);
    // The fold adds every value's size; the trailing + 0 makes a call with no values come to 8.
    const auto size = static_cast<std::uint16_t>(8 + (sizeof(values) + ... + 0));
    std::memcpy(out.data(), &size, 2);
    std::memcpy(out.data() + 4, &id, 4);
    (
        [&] {
            const std::size_t at = out.size();
            out.resize(at + sizeof(values));
            std::memcpy(out.data() + at, &values, sizeof(values));
        }(),
        ...);
    return out;
}

// The call's return value is ignored.
void Control(void* voice, const std::vector<std::uint8_t>& param) {
    sceNgs2VoiceControl(voice, param.data());
}

// Six 32-bit fields and one 64-bit field: 32 bytes, with user at offset 24, so no padding is
// added.
struct Block {
    std::uint32_t offset, size, repeat, skip, samples, reserved;
    std::uint64_t user;
};

void BM_Ngs2Render64Voices(benchmark::State& state) {
    std::uint8_t info[64] = {1};
    void* system = nullptr;
    sceNgs2SystemCreate(nullptr, info, &system);
    std::vector<std::uint8_t> option(64, 0);
    // The voice count is written at byte 32 of the sampler rack's option block; the other bytes
    // stay zero.
    const std::uint32_t voices = 64;
    std::memcpy(option.data() + 32, &voices, 4);
    void* samplers = nullptr;
    void* masters = nullptr;
    sceNgs2RackCreate(system, 0x1000, option.data(), info, &samplers);
    sceNgs2RackCreate(system, 0x3000, nullptr, info, &masters);
    void* master = nullptr;
    sceNgs2RackGetVoiceHandle(masters, 0, &master);
    Control(master, Param(6, 0u));
    // Ten seconds of stereo 16-bit sound at 44.1 kHz, looped by each voice.
    std::vector<std::int16_t> pcm(441000 * 2);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i) * 0.01));
    }
    const float levels[4] = {0.7f, 0.2f, 0.3f, 0.8f};
    for (std::uint32_t v = 0; v < voices; ++v) {
        void* voice = nullptr;
        sceNgs2RackGetVoiceHandle(samplers, v, &voice);
        Control(voice, Param(0x10000000, 0x12u, 2u, 44100u, 0u));
        // The only per-voice value, 1.0 + 0.001 * v, gives the 64 voices values from 1.000 to
        // 1.063.
        Control(voice, Param(0x10000005, 1.0f + 0.001f * static_cast<float>(v)));
        Control(voice, Param(5, 0u, 0u, reinterpret_cast<std::uint64_t>(master)));
        Control(voice, Param(1, 0u, 4u, reinterpret_cast<std::uint64_t>(levels)));
        Control(voice, Param(3, 0u, 0u));
        Control(voice, Param(2, 0u, 1.0f / 64.0f));
        // The size is in bytes: 882000 samples * 2 = 1764000.
        const Block block{0, static_cast<std::uint32_t>(pcm.size() * 2), 1000000, 0, 0, 0, 0};
        Control(voice, Param(0x10000001, reinterpret_cast<std::uint64_t>(pcm.data()), 0u, 1u,
                             reinterpret_cast<std::uint64_t>(&block)));
        Control(voice, Param(6, 0u));
    }
    std::vector<std::int16_t> out(256 * 2);
    // 512 samples are 256 stereo frames; the size field is in bytes, 1024.
    const RenderBufferInfo buffer{reinterpret_cast<std::uint64_t>(out.data()), out.size() * 2, 0x12,
                                  2};
    // Each render makes 256 frames, that is 256 / 48000 s = 5.33 ms of sound. The counter below is
    // a rate, so it is divided by elapsed time, giving seconds of sound per second.
    for (auto _ : state) {
        sceNgs2SystemRender(system, &buffer, 1);
        benchmark::DoNotOptimize(out.data());
    }
    // Seconds of sound per second of rendering.
    state.counters["realtime_factor"] = benchmark::Counter(
        256.0 / 48000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    sceNgs2SystemDestroy(system, nullptr);
}
BENCHMARK(BM_Ngs2Render64Voices);

// ---- audio port output ----

std::uint64_t fake_now = 1;
// FakeSleep only advances this counter, so port pacing costs no real waiting. The counter carries
// on across iterations and runs.
std::uint64_t FakeNow() {
    return fake_now;
}
void FakeSleep(std::uint64_t ns) {
    fake_now += ns;
}

constexpr std::size_t kFrames = 256;
// 256 frames * 2 channels * 2 bytes = 1024 bytes per block.
constexpr std::size_t kBytes = kFrames * 2 * 2;

void BM_PlainCopy(benchmark::State& state) {
    std::vector<std::int16_t> in(kFrames * 2, 100);
    std::vector<std::int16_t> out(kFrames * 2);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), kBytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_PlainCopy);

// The port's own work per block (mixing, pacing, counters); the clock is a fake one
// that never sleeps, so the block rate is not the real one.
void BM_PortOutput(benchmark::State& state) {
    // The test reset and the clock are set before init and restored at the end, so later code sees
    // the real clock.
    setenv("VT_AUDIO", "none", 1);
    runtime::audio::ResetForTest();
    runtime::audio::SetClockForTest(&FakeNow, &FakeSleep);
    runtime::audio::sceAudioOutInit();
    const std::int32_t port = runtime::audio::sceAudioOutOpen(0, 0, 0, kFrames, 48000, 1);
    // The argument comes from Arg(0) and Arg(1). Only with 1 is a volume set: two values are given
    // and the remaining six stay zero.
    if (state.range(0) != 0) {
        const std::int32_t volumes[8] = {30000, 20000};
        runtime::audio::sceAudioOutSetVolume(port, 3, volumes);
    }
    std::vector<std::int16_t> in(kFrames * 2, 100);
    for (auto _ : state) {
        runtime::audio::sceAudioOutOutput(port, in.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
    runtime::audio::ResetForTest();
    runtime::audio::SetClockForTest(nullptr, nullptr);
}
// Runs twice, labelled volume:0 and volume:1.
BENCHMARK(BM_PortOutput)->Arg(0)->Arg(1)->ArgName("volume");

} // namespace

// This program uses the default main, so it prints no ratio; the copy and port times are compared
// by reading the console output.
BENCHMARK_MAIN();
