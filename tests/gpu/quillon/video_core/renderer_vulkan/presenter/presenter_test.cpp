// The presenter: blit-fit, frame-size and flip-interval tables, the swapchain's choices on
// injected lists, and on lavapipe under an X display: a display buffer with an sRGB pattern
// dumped as "output" within one step, frames coming back to the free queue, and the picture
// letterboxed in the window (read back with ImageMagick's import).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SDL2/SDL.h>

#include "gpu/shim/settings/vt_settings.h"
#include "gpu/shim/window/window.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/presenter/display_buffer.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/presenter/frame_gen_capture.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "video_core/renderer_vulkan/vk_presenter.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace fs = std::filesystem;
using namespace Vulkan;

namespace {

// Pure helpers checked against fixed tables, with no presenter or window built: the fitted blit
// rectangle, the frame size for an aspect ratio in a window, the flip-interval update and the
// frame view format.
TEST(PresenterTables, BlitFitFrameSizeAndFlipInterval) {
    // Source size, destination size, then the expected destination rectangle as offset and extent.
    struct Fit {
        u32 sw, sh, dw, dh;
        s32 x, y, w, h;
    };
    // Traced rows: 1440x1080 into 1920x1080 keeps full height and centres the width at (1920 -
    // 1440) / 2 = 240; 1920x1080 into 1920x1200 keeps full width with (1200 - 1080) / 2 = 60 rows
    // above; into 1366x768 the table expects 1365 wide, as 768 * 16 / 9 = 1365.3, and the one
    // spare column gives offset 0.
    const Fit fits[] = {{1920, 1080, 2560, 1440, 0, 0, 2560, 1440},
                        {1440, 1080, 1920, 1080, 240, 0, 1440, 1080},
                        {1920, 1080, 1920, 1200, 0, 60, 1920, 1080},
                        {1920, 1080, 1366, 768, 0, 0, 1365, 768}};
    for (const Fit& f : fits) {
        const vk::ImageBlit blit = MakeImageBlitFit(f.sw, f.sh, f.dw, f.dh);
        EXPECT_EQ(blit.dstOffsets[0].x, f.x);
        EXPECT_EQ(blit.dstOffsets[0].y, f.y);
        EXPECT_EQ(blit.dstOffsets[1].x - blit.dstOffsets[0].x, f.w);
        EXPECT_EQ(blit.dstOffsets[1].y - blit.dstOffsets[0].y, f.h);
        // The source rectangle is expected to span the whole source width, so only the destination
        // side is fitted.
        EXPECT_EQ(blit.srcOffsets[1].x, static_cast<s32>(f.sw));
    }
    struct Size {
        f32 aspect;
        s32 w, h;
        u32 fw, fh;
    };
    const f32 wide = 16.0f / 9.0f;
    // Traced rows at 16:9: 2560x1080 is bounded by height, 1080 * 16 / 9 = 1920; 1280x1024 is
    // bounded by width, 1280 * 9 / 16 = 720; 4:3 in 1920x1080 gives 1080 * 4 / 3 = 1440. In the
    // 1x1000 window the fitted height of 0.56 would be under a pixel, and 1 is expected.
    const Size sizes[] = {
        {wide, 2560, 1080, 1920, 1080},        {wide, 1280, 1024, 1280, 720},
        {wide, 1366, 768, 1365, 768},          {wide, 3840, 2160, 3840, 2160},
        {4.0f / 3.0f, 1920, 1080, 1440, 1080}, {wide, 1, 1000, 1, 1}}; // never a side of 0
    for (const Size& s : sizes) {
        u32 w = 0, h = 0;
        ASSERT_TRUE(FitGameSize(s.aspect, s.w, s.h, w, h));
        EXPECT_EQ(w, s.fw) << s.w << "x" << s.h;
        EXPECT_EQ(h, s.fh) << s.w << "x" << s.h;
    }
    // Preset to 7 so that the checks below show a failing call leaves the outputs alone.
    u32 w = 7, h = 7;
    EXPECT_FALSE(FitGameSize(wide, 0, 1080, w, h));
    EXPECT_FALSE(FitGameSize(wide, 1920, -1, w, h));
    EXPECT_EQ(w, 7u);

    // 17.03 is 16.7 plus a tenth of the 3.3 gap to the 20.0 sample; samples of 1, 100 and 250 are
    // expected to leave the 16.7 interval as it was.
    EXPECT_NEAR(NextFlipInterval(16.7, 20.0), 17.03, 1e-9);
    EXPECT_EQ(NextFlipInterval(16.7, 1.0), 16.7);
    EXPECT_EQ(NextFlipInterval(16.7, 100.0), 16.7);
    EXPECT_EQ(NextFlipInterval(16.7, 250.0), 16.7);

    // Each of the three listed codes maps to one Vulkan view format; an unlisted code exits, as
    // UnknownViewFormatStops checks.
    EXPECT_EQ(GetFrameViewFormat(0x80000000), vk::Format::eB8G8R8A8Srgb);
    EXPECT_EQ(GetFrameViewFormat(0x80002200), vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(GetFrameViewFormat(0x88740000), vk::Format::eA2R10G10B10UnormPack32);
}

// Frame generation is expected to take the picture only with no display override and no HDR, one
// row for each of the four combinations.
TEST(PresenterTables, FrameGenerationTakesOnlyTheGamesSdrPicture) {
    struct Row {
        const char* name;
        bool display_override;
        bool hdr;
        bool takes;
    };
    const Row rows[] = {{"SDR display buffer", false, false, true},
                        {"HDR frame", false, true, false},
                        {"upscaler's picture", true, false, false},
                        {"upscaler's picture in HDR", true, true, false}};
    for (const Row& r : rows) {
        EXPECT_EQ(FrameGenerationTakesPicture(r.display_override, r.hdr), r.takes) << r.name;
    }
}

// EXPECT_EXIT runs the call in a child process; an unlisted code is expected to end it with status
// 23 and a message giving the code in decimal.
TEST(PresenterTables, UnknownViewFormatStops) {
    EXPECT_EXIT(GetFrameViewFormat(0xC1060000), testing::ExitedWithCode(23),
                "Unknown format=3238395904");
}

TEST(SwapchainChoices, FormatsModesExtentsAndCounts) {
    using F = vk::Format;
    using C = vk::ColorSpaceKHR;
    // A list holding only an undefined format is expected to yield R8G8B8A8 UNORM in sRGB
    // nonlinear, reported as found.
    const std::vector<vk::SurfaceFormatKHR> undefined{{F::eUndefined, C::eSrgbNonlinear}};
    auto c = ChooseSurfaceFormat(undefined, false);
    EXPECT_TRUE(c.found);
    EXPECT_EQ(c.format.format, F::eR8G8B8A8Unorm);
    EXPECT_EQ(c.format.colorSpace, C::eSrgbNonlinear);

    const std::vector<vk::SurfaceFormatKHR> mixed{{F::eB8G8R8A8Srgb, C::eSrgbNonlinear},
                                                  {F::eB8G8R8A8Unorm, C::eDisplayP3NonlinearEXT},
                                                  {F::eR8G8B8A8Unorm, C::eSrgbNonlinear},
                                                  SURFACE_FORMAT_HDR};
    // The sRGB-encoded B8G8R8A8 entry is passed over and the earlier of the two UNORM entries is
    // picked, keeping its Display P3 colour space.
    c = ChooseSurfaceFormat(mixed, false);
    EXPECT_EQ(c.format.format, F::eB8G8R8A8Unorm);
    EXPECT_EQ(c.format.colorSpace, C::eDisplayP3NonlinearEXT);
    EXPECT_FALSE(c.supports_hdr) << "HDR needs VT_HDR";
    // HDR support is reported only when the list holds SURFACE_FORMAT_HDR and the second argument
    // is true.
    EXPECT_TRUE(ChooseSurfaceFormat(mixed, true).supports_hdr);

    const std::vector<vk::SurfaceFormatKHR> srgb_only{{F::eB8G8R8A8Srgb, C::eSrgbNonlinear},
                                                      {F::eR8G8B8A8Srgb, C::eSrgbNonlinear}};
    // A list of sRGB-encoded formats only, like an empty list, gives no usable format even with
    // HDR allowed.
    EXPECT_FALSE(ChooseSurfaceFormat(srgb_only, true).found);
    EXPECT_FALSE(ChooseSurfaceFormat({}, false).found);

    using M = vk::PresentModeKHR;
    const std::vector<M> all{M::eFifo, M::eMailbox, M::eImmediate};
    const std::vector<M> fifo{M::eFifo};
    // With a null name, Immediate is picked when offered and Fifo when it is the only mode.
    EXPECT_EQ(ChoosePresentMode(true, all, nullptr), M::eImmediate);
    EXPECT_EQ(ChoosePresentMode(true, fifo, nullptr), M::eFifo);
    // A name must match exactly: "Fifo" picks Fifo, while lowercase "fifo" and the empty string
    // give Mailbox, unlike a null name. A named mode that is not offered gives Fifo, and with the
    // first argument false Fifo is expected even when Mailbox is named and offered.
    EXPECT_EQ(ChoosePresentMode(true, all, "Fifo"), M::eFifo);
    EXPECT_EQ(ChoosePresentMode(true, all, "fifo"), M::eMailbox);
    EXPECT_EQ(ChoosePresentMode(true, all, ""), M::eMailbox);
    EXPECT_EQ(ChoosePresentMode(true, fifo, "Mailbox"), M::eFifo);
    EXPECT_EQ(ChoosePresentMode(false, all, "Mailbox"), M::eFifo);

    vk::SurfaceCapabilitiesKHR caps{};
    // In Vulkan an all-ones current extent lets the swapchain set the size, so the requested
    // 100x5000 is clamped into the limits and 5000 becomes 4096.
    caps.currentExtent = vk::Extent2D{0xFFFFFFFF, 0xFFFFFFFF};
    caps.minImageExtent = vk::Extent2D{1, 1};
    caps.maxImageExtent = vk::Extent2D{4096, 4096};
    EXPECT_EQ(ChooseExtent(caps, 100, 5000), (vk::Extent2D{100, 4096}));
    // A definite current extent is used as is, whatever size is requested.
    caps.currentExtent = vk::Extent2D{800, 600};
    EXPECT_EQ(ChooseExtent(caps, 100, 5000), (vk::Extent2D{800, 600}));
    caps.minImageCount = 2;
    // In Vulkan a maximum of 0 means no upper limit; one above the minimum, 3, is expected, and
    // with minimum and maximum both 3 the count stays at 3.
    caps.maxImageCount = 0;
    EXPECT_EQ(ChooseImageCount(caps), 3u);
    caps.minImageCount = 3;
    caps.maxImageCount = 3;
    EXPECT_EQ(ChooseImageCount(caps), 3u);
}

// ---- On a window ----

bool HaveDisplay() {
    // The window tests need a non-empty DISPLAY and skip without one.
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && display[0] != '\0';
}

/// One pixel of the X screen, through ImageMagick.
bool ScreenPixel(int x, int y, int rgb[3]) {
    char command[256];
    // ImageMagick's import writes a 1x1 crop of the root window at (x, y) as raw 8-bit RGB to
    // standard output; its error output is thrown away.
    std::snprintf(command, sizeof(command),
                  "import -silent -window root -crop 1x1+%d+%d -depth 8 rgb:- 2>/dev/null", x, y);
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr) {
        return false;
    }
    // Zeroed first, so a short read leaves zeros in rgb while the function reports failure.
    unsigned char bytes[3]{};
    const std::size_t got = std::fread(bytes, 1, 3, pipe);
    pclose(pipe);
    for (int i = 0; i < 3; ++i) {
        rgb[i] = bytes[i];
    }
    return got == 3;
}

TEST(PresenterWindow, PatternDumpsAsOutputAndShowsLetterboxed) {
    if (!HaveDisplay()) {
        GTEST_SKIP() << "no X display";
    }
    // The process id in the name keeps concurrent runs from sharing dump files.
    const fs::path dir = fs::temp_directory_path() / ("kv8_present_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path trigger = dir / "dump";
    // An empty trigger file, named by VT_FRAME_DUMP_TRIGGER below, with VT_DUMP_DIR pointing at
    // the same directory; the presenter is expected to delete it when the dump burst starts, as
    // checked after PrepareFrame.
    std::ofstream{trigger} << "";
    ::setenv("VT_FRAME_DUMP_TRIGGER", trigger.c_str(), 1);
    ::setenv("VT_DUMP_DIR", dir.c_str(), 1);

    // A 4:3 window, so the 16:9 picture leaves bars above and below.
    Frontend::WindowSDL window{640, 480, "presenter test"};
    auto presenter = std::make_unique<Presenter>(window, nullptr);
    ASSERT_GE(presenter->NumFrames(), 2u);
    EXPECT_EQ(presenter->FreeFrames(), presenter->NumFrames());

    // A 1920x1080 linear A8B8G8R8 sRGB display buffer with a pattern: gamma 1 and FSR off
    // give the same bytes back in the finished frame, within one step.
    constexpr u32 kW = 1920, kH = 1080;
    // Each pixel holds the low bytes of x, y and x ^ y with alpha 255; pixel (300, 540), for
    // instance, has green 540 & 255 = 28.
    std::vector<u8> pixels(kW * kH * 4);
    for (u32 y = 0; y < kH; ++y) {
        for (u32 x = 0; x < kW; ++x) {
            u8* p = &pixels[(y * kW + x) * 4];
            p[0] = static_cast<u8>(x);
            p[1] = static_cast<u8>(y);
            p[2] = static_cast<u8>(x ^ y);
            p[3] = 255;
        }
    }
    // The surface is registered at the host address of pixels, so the vector is kept alive past
    // every PrepareFrame that uses this address.
    Libraries::VideoOut::BufferAttributeGroup group = PresenterTest::LinearSrgbGroup(kW, kH);
    const u64 address = reinterpret_cast<u64>(pixels.data());
    presenter->RegisterVideoOutSurface(group, address);
    EXPECT_EQ(presenter->VideoOutSurfaces(), (std::vector<u64>{address}));

    // The frame takes the buffer's 1920x1080 size, not the window's.
    Frame* frame = presenter->PrepareFrame(group, address);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width, kW);
    EXPECT_EQ(frame->height, kH);
    EXPECT_FALSE(fs::exists(trigger)) << "the trigger starts a dump burst";
    // The frame's GPU work completes here, before the dump files are awaited.
    presenter->GetDrawScheduler().Finish();
    const fs::path output = dir / "output_000_1920x1080.raw";
    const fs::path display = dir / "display_000_1920x1080.raw";
    // The dumps are written off the drawing thread: wait for both to be complete.
    const auto complete = [&](const fs::path& path) {
        std::error_code ec;
        // Complete means all 1920 * 1080 * 4 = 8294400 bytes; the error_code overloads give false
        // instead of throwing while the file is still missing.
        return fs::exists(path, ec) && fs::file_size(path, ec) == pixels.size();
    };
    // Up to 1000 waits of 10 ms, about ten seconds, before the asserts below give up.
    for (int i = 0; i < 1000 && !(complete(output) && complete(display)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    ASSERT_TRUE(fs::exists(output));
    ASSERT_TRUE(fs::exists(display));
    std::ifstream in{output, std::ios::binary};
    std::vector<u8> dumped((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(dumped.size(), pixels.size());
    int worst = 0;
    // The largest difference of any byte, alpha included, against the source pattern.
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        worst = std::max(worst, std::abs(int{dumped[i]} - int{pixels[i]}));
    }
    EXPECT_LE(worst, 1);

    // The frame is shown letterboxed (16:9 in a 4:3 window) and comes back to the free queue.
    presenter->Present(frame, false, true);
    EXPECT_EQ(presenter->FreeFrames(), presenter->NumFrames());
    EXPECT_EQ(presenter->FrameWidth(), 640u);
    // 640 wide at 16:9 gives 640 * 9 / 16 = 360 rows, leaving (480 - 360) / 2 = 60 rows of bar
    // above and below.
    EXPECT_EQ(presenter->FrameHeight(), 360u) << "frames follow the window's fitted size";
    // Present again until the screen shows it: the X server is shared with other tests, whose
    // windows may cover this one for a while.
    int wx = 0, wy = 0;
    // bar samples window point (320, 20), inside the top 60 rows; middle samples (100, 240),
    // inside the picture.
    int bar[3], middle[3];
    const auto shown = [&] {
        // Shown means a pure black bar and a green within 40 of 28, the pattern's green at that
        // point.
        return bar[0] + bar[1] + bar[2] == 0 && std::abs(middle[1] - (540 & 255)) <= 40;
    };
    // Each of up to 30 attempts raises the window, presents three fresh frames, waits for the GPU
    // and 100 ms, then samples the screen; the last samples are what the checks after the loop
    // see.
    for (int attempt = 0; attempt < 30; ++attempt) {
        SDL_RaiseWindow(window.GetSDLWindow());
        for (int i = 0; i < 3; ++i) {
            Frame* next = presenter->PrepareFrame(group, address);
            presenter->Present(next, false, true);
        }
        presenter->GetDrawScheduler().Finish();
        SDL_GetWindowPosition(window.GetSDLWindow(), &wx, &wy);
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        // An unreadable screen skips the test instead of failing it.
        if (!ScreenPixel(wx + 320, wy + 20, bar) || !ScreenPixel(wx + 100, wy + 240, middle)) {
            GTEST_SKIP() << "cannot read the screen";
        }
        if (shown()) {
            break;
        }
    }
    EXPECT_EQ(bar[0] + bar[1] + bar[2], 0) << "black bar above the picture";
    // Pixel (100, 240) of the window is picture pixel (300, 540) of the pattern: x 300 & 255.
    EXPECT_NEAR(middle[1], 540 & 255, 40) << "the picture between the bars";

    presenter.reset();
    fs::remove_all(dir);
}

TEST(PresenterWindow, FsrFrameGenerationShowsOneFrameAtHalfTheInterval) {
    if (!HaveDisplay()) {
        GTEST_SKIP() << "no X display";
    }
    // FSR makes one frame whatever the multiplier.
    PresenterTest::CheckFrameGenerationFlips(1, 4, 1);
}

TEST(PresenterWindow, FrameGenerationSkipsHdrFramesAndStartsAnew) {
    if (!HaveDisplay()) {
        GTEST_SKIP() << "no X display";
    }
    // Set before the presenter is built; frame_gen goes back to 0 only after the block has
    // destroyed the capture and the presenter.
    VtSettings::Get().frame_gen.store(1);
    VtSettings::Get().frame_gen_multiplier.store(2);
    {
        Frontend::WindowSDL window{640, 360, "frame generation HDR test"};
        auto presenter = std::make_unique<Presenter>(window, nullptr);
        FrameGenerator* generator = presenter->GetFrameGenerator();
        ASSERT_NE(generator, nullptr);
        auto capture = std::make_unique<PresenterTest::FrameGenCapture>(*presenter);
        constexpr u32 kW = 640, kH = 360;
        std::vector<u8> pixels(kW * kH * 4, 128);
        const Libraries::VideoOut::BufferAttributeGroup group =
            PresenterTest::LinearSrgbGroup(kW, kH);
        const u64 address = reinterpret_cast<u64>(pixels.data());
        presenter->RegisterVideoOutSurface(group, address);

        // Flips in order, each with or without the scene's capture, in SDR or HDR. An HDR frame
        // gets no generated frames, and the frame after it neither uses its capture nor
        // interpolates from the frames before it: generation starts a new history.
        struct Flip {
            const char* name;
            bool captured;
            bool hdr;
            u32 generated;
            bool history_reset;
        };
        // Traced: the first SDR row generates one frame; an HDR row generates none and leaves a
        // reset pending; the next SDR row, lacking its own capture, still generates none with the
        // reset pending; the captured SDR row after it generates one and clears the reset.
        const Flip flips[] = {
            {"SDR", true, false, 1, false},
            {"HDR", true, true, 0, true},
            {"SDR without a capture of its own", false, false, 0, true},
            {"SDR again", true, false, 1, false},
            {"HDR again", true, true, 0, true},
            {"SDR after HDR", true, false, 1, false},
        };
        for (const Flip& f : flips) {
            SCOPED_TRACE(f.name);
            if (f.captured) {
                capture->Record();
            }
            // lavapipe offers no HDR10 surface: the frames are made for HDR without it.
            presenter->GetSwapchain().SetHDRStateForTesting(f.hdr);
            // The HDR state is set only around PrepareFrame and put back to SDR right after, so
            // Present and the next row start from SDR.
            presenter->pp_settings.hdr = f.hdr ? 1 : 0;
            Frame* frame = presenter->PrepareFrame(group, address);
            presenter->GetSwapchain().SetHDRStateForTesting(false);
            presenter->pp_settings.hdr = 0;
            presenter->GetDrawScheduler().Finish();
            EXPECT_EQ(frame->is_hdr, f.hdr);
            EXPECT_EQ(frame->generated_count, f.generated);
            EXPECT_EQ(generator->ResetPending(), f.history_reset);
            // The generated frames, then the frame itself, reach the swapchain.
            presenter->Present(frame, false, false);
            // One offset per presented image: 2 for an SDR row with its one generated frame, 1 for
            // the others.
            EXPECT_EQ(presenter->PresentOffsets().size(), f.generated + 1);
            EXPECT_EQ(presenter->FreeFrames(), presenter->NumFrames());
        }
        capture.reset();
        presenter.reset();
    }
    VtSettings::Get().frame_gen.store(0);
}

} // namespace
