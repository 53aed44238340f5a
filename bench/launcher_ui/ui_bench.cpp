// The launcher interface's cost on the interface thread: one frame of each
// page (the Play page with a full log) against a frame of ImGui's own demo
// window, and the run.log tail of a 200 MB file against one of 48 KiB.
//
// The frames are built on the CPU only (ImGui's draw lists, no GPU). The
// reference is the demo window with its first sections open.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include "bench/support/ratio_reporter.h"
#include "launcher/app/pages.h"
#include "launcher/app/ui_frame.h"
#include "launcher/app/ui_look.h"
#include "launcher/app/ui_state.h"

namespace {

namespace fs = std::filesystem;
using kv8ui::g;

fs::path root;

void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void Setup() {
    char pattern[] = "/tmp/kv8-ui-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    WriteFile(root / "game/eboot.bin", "ELF");
    WriteFile(root / "data/launcher.ini", "game_dir=" + (root / "game").string() + "\n");
    WriteFile(root / "data/kv8port.ini", "frame_rate=144\nvrr=1\n");
    ::setenv("KV8_PORT_DIR", (root / "port").c_str(), 1);
    ::setenv("KV8_DATA_DIR", (root / "data").c_str(), 1);
    kv8ui::LoadState();
    g.screenshotMode = true;
    g.clock = [] { return 1000.0; }; // the throttled checks run once
    ImGui::CreateContext();
    kv8ui::SetupStyle();
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.DisplaySize = ImVec2(1280, 860);
    io.DeltaTime = 1.0f / 60.0f;
    for (int i = 0; i < 600; ++i)
        kv8ui::AddLog("Step " + std::to_string(i) + ": preparing the game's files and patches");
    for (int i = 0; i < 300; ++i)
        g.runLog.push_back("run.log line " + std::to_string(i) + " from the host's own output");
}

void OneFrame(void (*body)()) {
    ImGui::NewFrame();
    body();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
}

// The demo window over the whole display with its first sections open, so
// that it is a window full of widgets and text as a page is.
void BM_DemoWindow(benchmark::State& state) {
    const auto body = [] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1280, 860));
        ImGui::ShowDemoWindow();
    };
    OneFrame(body);
    if (ImGuiWindow* demo = ImGui::FindWindowByName("Dear ImGui Demo")) {
        for (const char* header : {"Help", "Configuration", "Window options", "Widgets"})
            demo->StateStorage.SetInt(demo->GetID(header), 1);
    }
    for (auto _ : state)
        OneFrame(body);
}
BENCHMARK(BM_DemoWindow)->Unit(benchmark::kMicrosecond);

void BM_Page(benchmark::State& state) {
    g.page = static_cast<int>(state.range(0));
    for (auto _ : state)
        OneFrame(kv8ui::Frame);
    state.SetLabel(kv8ui::kPages[g.page].label);
}
BENCHMARK(BM_Page)->DenseRange(0, kv8ui::kPageCount - 1)->Unit(benchmark::kMicrosecond);

fs::path LogFile(std::size_t bytes) {
    const fs::path path = root / ("run-" + std::to_string(bytes) + ".log");
    if (!fs::exists(path)) {
        std::string line = "a line of the host's log with some words in it, 80 bytes long.......\n";
        std::string block;
        while (block.size() < (1u << 20))
            block += line;
        std::ofstream out(path, std::ios::binary);
        std::size_t left = bytes;
        while (left > 0) {
            const std::size_t n = std::min(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    return path;
}

void BM_RunLogTail(benchmark::State& state) {
    const fs::path path = LogFile(static_cast<std::size_t>(state.range(0)));
    std::vector<std::string> lines;
    for (auto _ : state) {
        kv8ui::ReadRunLogTail(path, lines);
        benchmark::DoNotOptimize(lines.data());
    }
}
BENCHMARK(BM_RunLogTail)->Arg(48 * 1024)->Name("BM_RunLogTail48K")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunLogTail)->Arg(200 << 20)->Name("BM_RunLogTail200M")->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Setup();
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int page = 0; page < kv8ui::kPageCount; ++page) {
        std::printf("Frame of the %s page / ImGui demo window: %.2fx\n", kv8ui::kPages[page].label,
                    reporter.Ratio("BM_Page/" + std::to_string(page), "BM_DemoWindow"));
    }
    std::printf("run.log tail of 200 MB / of 48 KiB: %.2fx\n",
                reporter.Ratio("BM_RunLogTail200M", "BM_RunLogTail48K"));
    ImGui::DestroyContext();
    fs::remove_all(root);
    return 0;
}
