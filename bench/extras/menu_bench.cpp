// The menu's frame costs on lavapipe's CPU side: a tabbed-menu frame of 18 fixture rows (build,
// draw, record) against the same texts drawn by one AddText each (aim: at most 3x), and
// recording the draw data against a memcpy of its vertex and index bytes (aim: at most 3x).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <SDL2/SDL.h>
#include <imgui.h>

#include "bench/support/ratio_reporter.h"
#include "extras/vt_imgui_compat.h"
#include "extras/vtport_overlay.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace {

// One device for the rig and every benchmark, created on first use and kept for the life of the
// process.
Vulkan::Instance& Shared() {
    static Vulkan::Instance instance{-1, false};
    return instance;
}

// The size of the render target and of the display the menu frame is laid out for.
constexpr u32 kWidth = 1920, kHeight = 1080;

/// Every frame is done at once: the bench records but never submits.
struct DoneTicks final : VtImGui::Ticks {
    u64 Current() override {
        return 1;
    }
    bool Done(u64) override {
        return true;
    }
    void Wait(u64) override {}
};

// Backing state for the six toggle rows and the six choice rows. As statics they start false and
// zero.
std::atomic<bool> g_flags[6];
std::atomic<s32> g_choices[6];

// Six rounds of toggle, choice and action give the 18 rows. Each call builds new row objects.
VtOverlay::Rows EighteenRows() {
    VtOverlay::Rows rows;
    for (int i = 0; i < 6; ++i) {
        rows.push_back(VtOverlay::Toggle("Toggle row " + std::to_string(i), g_flags[i], "Help."));
        rows.push_back(VtOverlay::Choice("Choice row " + std::to_string(i), {"Low", "High"},
                                         g_choices[i], "Help."));
        rows.push_back(VtOverlay::Action("Action row " + std::to_string(i), "Help.", [] {}));
    }
    return rows;
}

// Holds the renderer, a colour target and one resettable command buffer. It is created once
// through TheRig and shared by all four benchmarks.
struct Rig {
    DoneTicks ticks;
    VtImGui::Renderer renderer{Shared(), ticks};
    vk::Image image{};
    Vulkan::Allocation* allocation = nullptr;
    vk::ImageView view{};
    vk::CommandPool pool{};
    vk::CommandBuffer cmd{};

    Rig() {
        Vulkan::Check(Shared().GetAllocator().CreateImage(
            vk::ImageCreateInfo{.imageType = vk::ImageType::e2D,
                                .format = vk::Format::eR8G8B8A8Unorm,
                                .extent = {kWidth, kHeight, 1},
                                .mipLevels = 1,
                                .arrayLayers = 1,
                                .samples = vk::SampleCountFlagBits::e1,
                                .tiling = vk::ImageTiling::eOptimal,
                                .usage = vk::ImageUsageFlagBits::eColorAttachment},
            Vulkan::AllocationCreateInfo{}, image, allocation));
        view = Shared()
                   .GetDevice()
                   .createImageView(vk::ImageViewCreateInfo{
                       .image = image,
                       .viewType = vk::ImageViewType::e2D,
                       .format = vk::Format::eR8G8B8A8Unorm,
                       .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
                   .value;
        // The font atlas is rasterised to RGBA and uploaded through the renderer, and the returned
        // ID is set on the atlas. Text draw commands then refer to a texture the renderer created.
        VtOverlay::Testing::InitHeadless();
        ImGuiIO& io = ImGui::GetIO();
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID(renderer.CreateTextureRgba(pixels, u32(w), u32(h)));
        // Tab 0 builds its rows with EighteenRows; the destructor clears this again before the
        // device objects go.
        VtOverlay::SetTabBuilder(0, &EighteenRows);
        // A synthetic Insert key-down goes through the menu's event handler before any frame, so
        // the benchmarks render the menu in the state that key leaves it in.
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = SDLK_INSERT;
        VtOverlay::HandleEvent(e);
        const vk::Device device = Shared().GetDevice();
        // The reset flag lets Record reset the single command buffer before every recording.
        pool = device
                   .createCommandPool(vk::CommandPoolCreateInfo{
                       .flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                       .queueFamilyIndex = Shared().GetQueueFamilyIndex()})
                   .value;
        cmd = device
                  .allocateCommandBuffers(
                      vk::CommandBufferAllocateInfo{.commandPool = pool,
                                                    .level = vk::CommandBufferLevel::ePrimary,
                                                    .commandBufferCount = 1})
                  .value[0];
    }
    // Destroying the pool also frees cmd. The view goes before the image it was made from.
    ~Rig() {
        VtOverlay::SetTabBuilder(0, nullptr);
        Shared().GetDevice().destroyCommandPool(pool);
        Shared().GetDevice().destroyImageView(view);
        Shared().GetAllocator().DestroyImage(image, allocation);
    }
    // The results of reset, begin and end are discarded. The buffer is recorded but never
    // submitted, so only CPU-side recording is timed.
    void Record(ImDrawData* data) {
        static_cast<void>(cmd.reset());
        static_cast<void>(cmd.begin(vk::CommandBufferBeginInfo{}));
        renderer.Record(cmd, view, vk::Format::eR8G8B8A8Unorm, {kWidth, kHeight}, data);
        static_cast<void>(cmd.end());
    }
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

void BM_MenuFrame(benchmark::State& state) {
    Rig& rig = TheRig();
    for (auto _ : state) {
        // Render gets an empty command buffer and view. The draw data it leaves behind is read
        // back from ImGui and recorded through the rig, so one iteration covers building, drawing
        // and recording.
        VtOverlay::Render(vk::CommandBuffer{}, vk::ImageView{}, {kWidth, kHeight});
        rig.Record(ImGui::GetDrawData());
    }
}
BENCHMARK(BM_MenuFrame);

/// The texts of the menu frame above (title, subtitle, tab labels, row labels and values, help,
/// footer), each drawn by one AddText in its font and size.
void BM_SameTextsByAddText(benchmark::State& state) {
    Rig& rig = TheRig();
    // The same rows as the menu frame, so the label and value texts match it.
    const VtOverlay::Rows rows = EighteenRows();
    std::vector<std::pair<ImFont*, std::string>> texts;
    ImFont* bold = VtOverlay::FontBold();
    ImFont* medium = VtOverlay::FontMedium();
    texts.emplace_back(bold, "KORVATH 8");
    texts.emplace_back(bold, "THRENVALE COMPLETE EDITION  -  SETTINGS");
    for (int i = 0; i < VtOverlay::kTabCount; ++i) {
        texts.emplace_back(bold, VtOverlay::TabLabel(i));
    }
    for (const VtOverlay::Row& row : rows) {
        texts.emplace_back(medium, row.label);
        // The value text for each row kind: "OFF" for toggles, the first option for choices, and
        // "SELECT" for actions.
        texts.emplace_back(bold, row.kind == VtOverlay::Row::Toggle   ? "OFF"
                                 : row.kind == VtOverlay::Row::Choice ? row.options[0]
                                                                      : "SELECT");
    }
    for (const char* t : {"Help.", "Change", "Close", "Preview", "Saved automatically"}) {
        texts.emplace_back(medium, t);
    }
    ImGuiIO& io = ImGui::GetIO();
    // ImGui::NewFrame needs a display size and a positive time step, set here because this loop
    // calls it directly.
    io.DisplaySize = ImVec2(kWidth, kHeight);
    io.DeltaTime = 1.0f / 60.0f;
    for (auto _ : state) {
        ImGui::NewFrame();
        // The background draw list takes text without any window, so no window layout enters the
        // timing.
        ImDrawList* dl = ImGui::GetBackgroundDrawList();
        f32 y = 100;
        for (const auto& [font, text] : texts) {
            // Each text is placed at x 1100, 18 pixels below the one before, starting at y 100.
            // For example, the fifth text lands at y 172.
            dl->AddText(font, 24.0f, ImVec2(1100, y), IM_COL32_WHITE, text.c_str());
            y += 18;
        }
        ImGui::Render();
        rig.Record(ImGui::GetDrawData());
    }
}
BENCHMARK(BM_SameTextsByAddText);

void BM_RecordDrawData(benchmark::State& state) {
    Rig& rig = TheRig();
    // The frame is built once outside the loop; only recording of the same draw data is timed.
    VtOverlay::Render(vk::CommandBuffer{}, vk::ImageView{}, {kWidth, kHeight});
    ImDrawData* data = ImGui::GetDrawData();
    // Reports how many vertices each iteration records.
    state.counters["vertices"] = data->TotalVtxCount;
    for (auto _ : state) {
        rig.Record(data);
    }
}
BENCHMARK(BM_RecordDrawData);

void BM_MemcpyDrawData(benchmark::State& state) {
    TheRig();
    VtOverlay::Render(vk::CommandBuffer{}, vk::ImageView{}, {kWidth, kHeight});
    ImDrawData* data = ImGui::GetDrawData();
    // Sized from the total counts, so the per-list copies below fill each buffer exactly, end to
    // end.
    std::vector<u8> vertices(std::size_t(data->TotalVtxCount) * sizeof(ImDrawVert));
    std::vector<u8> indices(std::size_t(data->TotalIdxCount) * sizeof(ImDrawIdx));
    for (auto _ : state) {
        u8* v = vertices.data();
        u8* i = indices.data();
        // Each list's vertices and indices are packed directly after those of the previous list.
        for (int n = 0; n < data->CmdListsCount; ++n) {
            const ImDrawList* list = data->CmdLists[n];
            std::memcpy(v, list->VtxBuffer.Data, list->VtxBuffer.Size * sizeof(ImDrawVert));
            std::memcpy(i, list->IdxBuffer.Data, list->IdxBuffer.Size * sizeof(ImDrawIdx));
            v += list->VtxBuffer.Size * sizeof(ImDrawVert);
            i += list->IdxBuffer.Size * sizeof(ImDrawIdx);
        }
        // Keeps the copies from being optimised away, since the buffers are never read.
        benchmark::DoNotOptimize(vertices.data());
        benchmark::DoNotOptimize(indices.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyDrawData);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter{true}; // CPU time: the machine may be busy
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf(
        "Menu frame of 18 rows (build, draw, record) / its texts by one AddText each: %.2fx\n",
        reporter.Ratio("BM_MenuFrame", "BM_SameTextsByAddText"));
    std::printf("Recording the draw data / memcpy of its vertex and index bytes: %.2fx\n",
                reporter.Ratio("BM_RecordDrawData", "BM_MemcpyDrawData"));
    benchmark::Shutdown();
    return 0;
}
