// One pad read, as the game makes it every frame, against a plain copy of the 120-byte
// state record. The host's devices are replaced by the tests' scripted source (a plugged
// gamepad with a button and a stick held, a few keys down), so the figure is the
// library's own cost, not SDL's.

#include <benchmark/benchmark.h>

#include <cstring>

#include <SDL2/SDL.h>

#include "runtime/input/pad.h"
#include "tests/runtime/input/fake_devices.h"

namespace {

using namespace runtime::input;

kv8test::FakeDevices& Devices() {
    static kv8test::FakeDevices dev;
    static const bool ready = [] {
        dev.plugged = true;
        dev.pad.buttons[SDL_CONTROLLER_BUTTON_A] = true;
        dev.pad.axes[0] = -20000;
        dev.keys[SDL_SCANCODE_W] = 1;
        dev.keys[SDL_SCANCODE_SPACE] = 1;
        SetDevicesForTest(&dev);
        scePadInit();
        scePadOpen(1, 0, 0, nullptr);
        PadState s{};
        scePadReadState(1, &s); // loads the bindings, opens the gamepad
        return true;
    }();
    (void)ready;
    return dev;
}

void BM_PadReadState(benchmark::State& state) {
    Devices();
    PadState s{};
    for (auto _ : state) {
        scePadReadState(1, &s);
        benchmark::DoNotOptimize(s);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PadReadState);

void BM_CopyState(benchmark::State& state) {
    PadState source{};
    source.buttons = 0x4000;
    PadState s{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(source);
        std::memcpy(&s, &source, sizeof(s));
        benchmark::DoNotOptimize(s);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyState);

} // namespace

BENCHMARK_MAIN();
