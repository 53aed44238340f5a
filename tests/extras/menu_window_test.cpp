// The menu drawn by the presenter into a real window (lavapipe, a private Xvfb): each page grabbed
// from the screen with ImageMagick's import and compared with its golden image within a small
// tolerance. KV8_UPDATE_GOLDENS=1 rewrites the goldens.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SDL2/SDL.h>
#include <unistd.h>

#include "extras/vt_cheats.h"
#include "extras/vt_extras.h"
#include "extras/vt_game.h"
#include "extras/vt_toasts.h"
#include "extras/vtport_overlay.h"
#include "extras/vtport_overlay_pages.h"
#include "gpu/shim/settings/vt_settings.h"
#include "gpu/shim/window/window.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/presenter/display_buffer.h"
#include "tests/support/virtual_display.h"
#include "video_core/renderer_vulkan/vk_presenter.h"

namespace fs = std::filesystem;
using namespace Vulkan;

namespace {

// The window's client area in pixels. Every grab and every golden holds kWidth × kHeight × 3 RGB
// bytes, which is 1280 × 720 × 3 = 2,764,800.
constexpr u32 kWidth = 1280, kHeight = 720;

// Fake steady clock in nanoseconds, starting at 10 s. SetUp points the menu's steady_ns service
// here, so animations move only when a frame advances it. Each frame adds 16,666,667 ns, so 60
// frames come to about one second.
s64 g_now = 10'000'000'000;
s64 FakeNow() {
    return g_now;
}

// Values the fixture rows bind to. They are fixed at start so every run draws the same states into
// the goldens.
std::atomic<bool> g_on{true};
std::atomic<bool> g_off{false};
std::atomic<s32> g_choice{2};
int g_level = 5;

/// The fixture tab (test set-up only): one row of every kind.
VtOverlay::Rows FixtureRows() {
    // Built again whenever the overlay asks for tab 0. The Stepper's label is g_level converted to
    // text at build time, so a step made through its lambda shows only on the next build.
    VtOverlay::Rows rows;
    rows.push_back(VtOverlay::MakeHeader("Picture"));
    rows.push_back(VtOverlay::Toggle("Sharpening", g_on, "Sharpens the upscaled picture."));
    rows.push_back(VtOverlay::Toggle("Motion blur", g_off, ""));
    rows.push_back(
        VtOverlay::Choice("Anisotropic filtering", {"Off", "2x", "4x", "8x", "16x"}, g_choice, ""));
    rows.push_back(VtOverlay::Stepper("Detail level", std::to_string(g_level), "",
                                      [](s32 d) { g_level += d; }));
    rows.push_back(VtOverlay::MakeHeader("Session"));
    // The Action's callback does nothing, so the row only shows its "RESTART" tag.
    VtOverlay::Row restart = VtOverlay::Action("Apply and restart", "", [] {});
    restart.tag = "RESTART";
    rows.push_back(std::move(restart));
    // Disabled with its own tag, so the goldens cover how a locked row is drawn.
    VtOverlay::Row locked = VtOverlay::Toggle("Frame generation", g_off, "");
    locked.enabled = false;
    locked.tag = "UNAVAILABLE";
    rows.push_back(std::move(locked));
    return rows;
}

// Runs a shell command and reads exactly size bytes of its output. It returns an empty vector when
// popen fails or the output is short, so callers detect failure by comparing the size. pclose
// waits for the command to finish.
std::vector<u8> ReadRgb(const std::string& command, std::size_t size) {
    std::vector<u8> bytes(size);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    const std::size_t got = std::fread(bytes.data(), 1, size, pipe);
    pclose(pipe);
    return got == size ? bytes : std::vector<u8>{};
}

// Builds an SDL key event and hands it straight to the overlay's HandleEvent, without going
// through SDL's event queue.
void Key(SDL_Keycode key, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.keysym.sym = key;
    VtOverlay::HandleEvent(e);
}

class MenuWindow : public ::testing::Test {
protected:
    // DISPLAY is set before any window exists, so SDL opens the test's windows on the private
    // server. The directory name carries the process id so concurrent test processes do not share
    // files. The gradient DDS is placed in the game directory as sce_sys/pic0.dds, and
    // menu_backdrop is turned on for the first test.
    void SetUp() override {
        // A display of its own: another test's window must not cover the grabbed picture.
        if (display.Name().empty()) {
            GTEST_SKIP() << "no virtual display could be started (Xvfb)";
        }
        ::setenv("DISPLAY", display.Name().c_str(), 1);
        dir = fs::temp_directory_path() / ("kv8_menu_window_" + std::to_string(getpid()));
        fs::create_directories(dir / "sce_sys");
        const std::string make = "convert -size 480x270 gradient:'#2a5e95'-'#e0a040' "
                                 "-define dds:compression=dxt1 -define dds:mipmaps=4 DDS:" +
                                 (dir / "sce_sys" / "pic0.dds").string();
        // convert must succeed, otherwise the game directory lacks the picture every page is drawn
        // over.
        ASSERT_EQ(std::system(make.c_str()), 0);
        VtSettings::Reset();
        VtSettings::Get().menu_backdrop = true;
        VtOverlay::GetServices().steady_ns = &FakeNow;
        VtOverlay::SetGameDirectory(dir.string());
        VtOverlay::SetTabBuilder(0, &FixtureRows);
    }
    // Undoes SetUp in reverse. dir stays empty when SetUp skipped before setting it, which is why
    // it is checked before removal.
    void TearDown() override {
        VtOverlay::SetTabBuilder(0, nullptr);
        VtOverlay::ResetServices();
        VtSettings::Reset();
        if (!dir.empty()) {
            fs::remove_all(dir);
        }
    }

    /// Presents a few frames (60 per second by the menu's clock) and compares the window with
    /// the golden of the page. A busy machine may show the last frame late: the screen is read
    /// again (and the frame presented again at the same clock) before the page counts as wrong.
    void ExpectPage(Presenter& presenter, Frontend::WindowSDL& window,
                    Libraries::VideoOut::BufferAttributeGroup& group, u64 address,
                    const std::string& name, int frames = 4) {
        // Each frame first moves the fake clock one 60 Hz step, so four frames advance the menu by
        // about 67 ms.
        for (int i = 0; i < frames; ++i) {
            g_now += 16'666'667;
            Frame* frame = presenter.PrepareFrame(group, address);
            presenter.Present(frame, false, true);
        }
        // The scheduler is finished before any grab, so the grab does not start while presented
        // frames are still outstanding.
        presenter.GetDrawScheduler().Finish();
        const fs::path golden = fs::path{KV8_TEST_DATA_DIR} / "menu" / (name + ".png");
        const std::size_t size = std::size_t{kWidth} * kHeight * 3;
        const char* update = std::getenv("KV8_UPDATE_GOLDENS");
        // Update mode waits 300 ms, grabs once and writes the golden without comparing. A failed
        // grab or write still stops the test.
        if (update != nullptr && update[0] == '1') {
            std::this_thread::sleep_for(std::chrono::milliseconds{300});
            const std::vector<u8> shot = Grab(window);
            ASSERT_EQ(shot.size(), size) << "cannot read the screen";
            fs::create_directories(golden.parent_path());
            ASSERT_TRUE(WritePng(shot, golden));
            return;
        }
        // The golden PNG is decoded to raw 8-bit RGB of the same layout as a grab.
        const std::vector<u8> expected =
            ReadRgb("convert " + golden.string() + " -depth 8 rgb:- 2>/dev/null", size);
        ASSERT_EQ(expected.size(), size) << "golden " << golden << " missing";
        std::vector<u8> shot;
        Difference diff;
        // Up to 12 grabs. The first waits 150 ms and the rest 250 ms each, 2.9 s in all. On
        // attempts 3, 7 and 11 the frame is presented again without moving g_now, so a late frame
        // gets redrawn with the same animation state.
        for (int attempt = 0; attempt < 12; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds{attempt == 0 ? 150 : 250});
            if (attempt % 4 == 3) {
                presenter.Present(presenter.PrepareFrame(group, address), false, true);
                presenter.GetDrawScheduler().Finish();
            }
            shot = Grab(window);
            ASSERT_EQ(shot.size(), size) << "cannot read the screen";
            diff = Compare(shot, expected);
            if (diff.Close()) {
                break;
            }
        }
        // On failure the last grab is saved under the page's name in the temp directory, for
        // comparison with the golden.
        if (!diff.Close()) {
            const fs::path kept = fs::temp_directory_path() / ("kv8_menu_" + name + "_shown.png");
            WritePng(shot, kept);
            ADD_FAILURE() << name << ": " << diff.off << " pixels off, mean difference "
                          << diff.mean << " (the screen is kept in " << kept << ")";
        }
    }

    // off counts pixels whose worst channel differs by more than 40. Close needs fewer than 1280 ×
    // 720 / 200 = 4608 such pixels (0.5 %) and a mean channel difference below 2.0.
    struct Difference {
        std::size_t off = 0;
        double mean = 0.0;
        bool Close() const {
            return off < std::size_t{kWidth} * kHeight / 200 && mean < 2.0;
        }
    };
    // Walks the buffers one RGB triple at a time. Callers assert that both buffers have the full
    // size before calling.
    static Difference Compare(const std::vector<u8>& shot, const std::vector<u8>& expected) {
        Difference diff;
        u64 total = 0;
        for (std::size_t p = 0; p < shot.size(); p += 3) {
            int worst = 0;
            for (int c = 0; c < 3; ++c) {
                const int d = std::abs(int{shot[p + c]} - int{expected[p + c]});
                worst = std::max(worst, d);
                total += static_cast<u64>(d);
            }
            diff.off += worst > 40 ? 1 : 0;
        }
        // The total is divided by the byte count, so mean is per channel. For example, a total of
        // 2,764,800 gives a mean of 1.0.
        diff.mean = static_cast<double>(total) / static_cast<double>(shot.size());
        return diff;
    }
    // Crops the root window at the SDL window's position, so the grab shows exactly what the
    // server displays there, including anything on top of it.
    static std::vector<u8> Grab(Frontend::WindowSDL& window) {
        int wx = 0, wy = 0;
        SDL_GetWindowPosition(window.GetSDLWindow(), &wx, &wy);
        char grab[256];
        std::snprintf(grab, sizeof(grab),
                      "import -silent -window root -crop %ux%u+%d+%d -depth 8 rgb:- 2>/dev/null",
                      kWidth, kHeight, wx, wy);
        return ReadRgb(grab, std::size_t{kWidth} * kHeight * 3);
    }
    // Goes through a raw file in the test directory, which each call overwrites. It returns false
    // when that file cannot be opened or convert fails.
    bool WritePng(const std::vector<u8>& shot, const fs::path& png) const {
        const fs::path raw = dir / "shot.rgb";
        FILE* f = std::fopen(raw.c_str(), "wb");
        if (f == nullptr) {
            return false;
        }
        std::fwrite(shot.data(), 1, shot.size(), f);
        std::fclose(f);
        const std::string write = "convert -size " + std::to_string(kWidth) + "x" +
                                  std::to_string(kHeight) + " -depth 8 rgb:" + raw.string() + " " +
                                  png.string();
        return std::system(write.c_str()) == 0;
    }

    // The private screen is larger than the 1280×720 window, so the whole window can lie on it and
    // be cropped.
    TestSupport::VirtualDisplay display{"1920x1080x24"};
    fs::path dir;
};

/// A picture under the menu and the presenter's frames of it.
struct Screen {
    // A 1920×1080 picture with 4 bytes per pixel and a smooth gradient that never wraps a byte. At
    // x = 1919 and y = 1079 the channels are 40+191 = 231, 90+134 = 224 and 160−119 = 41, with the
    // last byte at 255.
    static constexpr u32 kW = 1920, kH = 1080;
    explicit Screen(Presenter& presenter_) : presenter{presenter_} {
        pixels.resize(std::size_t{kW} * kH * 4);
        for (u32 y = 0; y < kH; ++y) {
            for (u32 x = 0; x < kW; ++x) {
                u8* p = &pixels[(y * kW + x) * 4];
                p[0] = static_cast<u8>(40 + x / 10);
                p[1] = static_cast<u8>(90 + y / 8);
                p[2] = static_cast<u8>(160 - x / 16);
                p[3] = 255;
            }
        }
        group = PresenterTest::LinearSrgbGroup(kW, kH);
        // The surface address is the host address of pixels, so pixels must stay alive while the
        // presenter can read the surface.
        address = reinterpret_cast<u64>(pixels.data());
        presenter.RegisterVideoOutSurface(group, address);
    }
    // Each frame advances the fake clock one 60 Hz step before preparing and presenting.
    void Present(int frames = 1) {
        for (int i = 0; i < frames; ++i) {
            g_now += 16'666'667;
            presenter.Present(presenter.PrepareFrame(group, address), false, true);
        }
    }
    /// A key tap seen by one frame, its release by the next.
    void Tap(SDL_Keycode key) {
        Key(key, true);
        Present();
        Key(key, false);
        Present();
    }
    Presenter& presenter;
    std::vector<u8> pixels;
    Libraries::VideoOut::BufferAttributeGroup group{};
    u64 address = 0;
};

// The window is declared before the presenter, so it outlives the presenter, which is reset
// explicitly at the end.
TEST_F(MenuWindow, PagesMatchTheirGoldens) {
    Frontend::WindowSDL window{static_cast<s32>(kWidth), static_cast<s32>(kHeight), "menu golden"};
    auto presenter = std::make_unique<Presenter>(window, nullptr);
    // The menu must start closed so the first Insert tap opens it.
    ASSERT_TRUE(VtOverlay::Visible() == false);

    Screen screen{*presenter};
    Libraries::VideoOut::BufferAttributeGroup& group = screen.group;
    const u64 address = screen.address;

    Key(SDLK_INSERT, true); // the tabbed menu with the fixture tab over the backdrop
    Key(SDLK_INSERT, false);
    ExpectPage(*presenter, window, group, address, "menu_tabbed");

    // P is still held while the page is presented and grabbed, and is released only after the
    // comparison.
    Key(SDLK_p, true); // held: only the preview hint
    ExpectPage(*presenter, window, group, address, "menu_preview");
    Key(SDLK_p, false);

    Key(SDLK_ESCAPE, true); // closed, with the FPS counter
    Key(SDLK_ESCAPE, false);
    // show_fps is set after Escape, so the golden shows the counter with the menu closed.
    VtSettings::Get().show_fps = true;
    ExpectPage(*presenter, window, group, address, "menu_fps");

    VtSettings::Get().show_fps = false;
    VtOverlay::SetTextEntry(true, "Name your save", "Korvath");
    ExpectPage(*presenter, window, group, address, "menu_text_entry");
    VtOverlay::SetTextEntry(false, "", "");

    // Reset while screen and its registered pixels still exist, because screen is destroyed before
    // this scope ends.
    presenter.reset();
}

/// Patch-variable cells of a fake game image (test set-up only).
std::vector<u8> g_cells;
// Returns a pointer into g_cells at offset and ignores the second argument. The tests size g_cells
// to 0x1125000 bytes, which covers the cell used at 0x1121E00.
void* FakePatchVariable(u64 offset, u64) {
    return g_cells.data() + offset;
}

TEST_F(MenuWindow, HostPagesAndTheNativePageMatchTheirGoldens) {
    g_cells.assign(0x1125000, 0);
    // Removes SetUp's fixture builder for tab 0 before InstallPages runs.
    VtOverlay::SetTabBuilder(0, nullptr);
    VtOverlay::InstallPages();
    VtOverlay::GetServices().patch_variable = &FakePatchVariable;
    VtSettings::Values& v = VtSettings::Get();
    v.menu_backdrop = false;
    v.startup_hair_aa = v.hair_aa.load(); // a host that has just started
    v.startup_upscaler = static_cast<s32>(v.upscaler.load());
    const fs::path user = dir / "user";
    fs::create_directories(user / "mods" / "Better horses");
    fs::create_directories(user / "mods" / "Sharper banners");
    // Only one of the two mod folders gets a mod.json, so the mods page shows one entry with a
    // description and one without.
    std::FILE* f = std::fopen((user / "mods" / "Better horses" / "mod.json").c_str(), "w");
    std::fputs("{\"description\": \"Faster horses for every officer.\"}", f);
    std::fclose(f);
    ::setenv("VT_GPU_USER_DIR", user.c_str(), 1);
    // The test sets this cell to 1 and expects to read 0 from it after the native page has been
    // shown.
    u8* cell = g_cells.data() + 0x1121E00;
    {
        Frontend::WindowSDL window{static_cast<s32>(kWidth), static_cast<s32>(kHeight),
                                   "menu pages golden"};
        auto presenter = std::make_unique<Presenter>(window, nullptr);
        Screen screen{*presenter};
        screen.Tap(SDLK_INSERT);
        ExpectPage(*presenter, window, screen.group, screen.address, "menu_display");
        screen.Tap(SDLK_e);
        ExpectPage(*presenter, window, screen.group, screen.address, "menu_game");
        screen.Tap(SDLK_e);
        ExpectPage(*presenter, window, screen.group, screen.address, "menu_mods");
        for (int i = 0; i < 3; ++i) {
            screen.Tap(SDLK_q);
        }
        screen.Tap(SDLK_RETURN); // the developer switches shown
        ExpectPage(*presenter, window, screen.group, screen.address, "menu_advanced");
        screen.Tap(SDLK_RETURN);
        screen.Tap(SDLK_ESCAPE);
        // The game's Options > GRAPHICS entry asks for the native page through its cell.
        cell[0] = 1;
        // 20 frames are used here instead of the default 4.
        ExpectPage(*presenter, window, screen.group, screen.address, "menu_native", 20);
        EXPECT_EQ(cell[0], 0);
        screen.Tap(SDLK_ESCAPE);
        // Reset inside the block, before the window it was created with is destroyed.
        presenter.reset();
    }
    // With the game's font from the HD set.
    fs::create_directories(user / "textures" / "hd");
    // A fresh window and presenter are created only after this DDS exists under the user
    // directory's textures/hd.
    const std::string font =
        "convert -size 2048x256 gradient:'#ffffff'-'#c0c0c0' -alpha set -define "
        "dds:compression=dxt5 -define dds:mipmaps=1 DDS:" +
        (user / "textures" / "hd" / "66e0518b135d5ea9_2048x256_hd4x.dds").string();
    ASSERT_EQ(std::system(font.c_str()), 0);
    {
        Frontend::WindowSDL window{static_cast<s32>(kWidth), static_cast<s32>(kHeight),
                                   "menu pages golden"};
        auto presenter = std::make_unique<Presenter>(window, nullptr);
        Screen screen{*presenter};
        cell[0] = 1;
        ExpectPage(*presenter, window, screen.group, screen.address, "menu_native_font", 20);
        screen.Tap(SDLK_ESCAPE);
        presenter.reset();
    }
    ::unsetenv("VT_GPU_USER_DIR");
    // Clears every tab builder that InstallPages set and restores default hooks, so later tests
    // start from an empty overlay.
    for (int i = 0; i < VtOverlay::kTabCount; ++i) {
        VtOverlay::SetTabBuilder(i, nullptr);
    }
    VtOverlay::GetHooks() = VtOverlay::Hooks{};
}

/// A fake game image and mapped arena for the cheat tabs (test set-up only).
std::vector<u8> g_image;
std::vector<u8> g_arena;
u8* FakeImageBase() {
    return g_image.data();
}
u64 FakeImageSize() {
    return g_image.size();
}
// True when the range from address of length bytes lies inside g_arena. The check uses
// subtraction, so nothing overflows. With the 0x40000-byte arena, address = arena + 0x3FFF0 passes
// for length 0x10 but fails for 0x11.
bool FakeMapped(u64 address, u64 length) {
    const auto arena = reinterpret_cast<u64>(g_arena.data());
    return address >= arena && address - arena <= g_arena.size() &&
           length <= g_arena.size() - (address - arena);
}

TEST_F(MenuWindow, CheatTabsAndAToastMatchTheirGoldens) {
    g_cells.assign(0x1125000, 0);
    g_image.assign(0x11D0000, 0);
    g_arena.assign(0x40000, 0);
    const auto arena = reinterpret_cast<u64>(g_arena.data());
    // Writes an 8-byte arena address into the fake image at offset. The four calls below point
    // image slots at four separate arena regions.
    auto slot = [](u64 offset, u64 value) { std::memcpy(g_image.data() + offset, &value, 8); };
    auto put16 = [](u64 at, u16 value) { std::memcpy(g_arena.data() + at, &value, 2); };
    auto put32 = [](u64 at, u32 value) { std::memcpy(g_arena.data() + at, &value, 4); };
    constexpr u64 kOfficers = 0x1000, kMounts = 0x6000, kRes1 = 0x8000, kRes2 = 0xA000;
    slot(0x11CD088, arena + kOfficers);
    slot(0x11CD068, arena + kMounts);
    slot(0x11CD0B8, arena + kRes1);
    slot(0x11CD0F0, arena + kRes2);
    // The record at index 3, with records 232 bytes apart: 0x1000 + 696 = 0x12B8.
    // SetOfficerTarget(3) below selects the same index.
    const u64 officer = kOfficers + 3 * 232;
    g_arena[officer + 0x6B] = 41;
    g_arena[officer + 0x6C] = 19;
    put32(officer + 0x70, 91234);
    put16(officer + 0x60, 820);
    put16(officer + 0x62, 640);
    put16(officer + 0x64, 1200);
    // Four consecutive bytes hold 10, 30, 50 and 70.
    for (u64 k = 0; k < 4; ++k) {
        g_arena[officer + 0x66 + k] = static_cast<u8>(20 * k + 10);
    }
    // Seventeen 48-byte records from 0x6000 to 0x6330, below the next region at 0x8000. Record 7
    // alone gets the other 32-bit value at +0x12.
    for (u64 kind = 0; kind < 17; ++kind) {
        const u64 at = kMounts + kind * 48;
        put16(at + 0x08, static_cast<u16>(100 + 10 * kind));
        put16(at + 0x0E, static_cast<u16>(200 + 5 * kind));
        put32(at + 0x12, kind == 7 ? 0xFF020100u : 0xFFFFFF03u);
    }
    put32(kRes1 + 0x14, 1234567);
    put16(kRes1 + 0x1C52, 321);
    put16(kRes2 + 0xA4, 45);
    put16(kRes2 + 0xA6, 67);
    put16(kRes2 + 0x580, 12000);
    put16(kRes2 + 0x582, 42);
    // Game memory reads now go through the fake image and arena, and FakeMapped decides which
    // addresses count as mapped.
    VtGame::GetMemory() = {&FakeImageBase, &FakeImageSize, &FakeMapped};
    VtCheats::Testing::Reset();
    VtCheats::SetOfficerTarget(3);

    VtOverlay::SetTabBuilder(0, nullptr);
    VtOverlay::InstallPages();
    VtOverlay::GetServices().patch_variable = &FakePatchVariable;
    // The toast hooks let the presenter know a toast is showing and draw it even with the menu
    // closed.
    VtOverlay::GetHooks().toast_showing = &VtExtras::ToastVisible;
    VtOverlay::GetHooks().draw_toasts = &VtExtras::DrawToasts;
    VtSettings::Get().menu_backdrop = false;
    {
        Frontend::WindowSDL window{static_cast<s32>(kWidth), static_cast<s32>(kHeight),
                                   "cheat tabs golden"};
        auto presenter = std::make_unique<Presenter>(window, nullptr);
        Screen screen{*presenter};
        screen.Tap(SDLK_INSERT);
        // Three taps of E move the menu from the tab it opens on to the cheats page.
        for (int i = 0; i < 3; ++i) {
            screen.Tap(SDLK_e);
        }
        ExpectPage(*presenter, window, screen.group, screen.address, "menu_cheats");
        screen.Tap(SDLK_e);
        ExpectPage(*presenter, window, screen.group, screen.address, "menu_ambition");
        screen.Tap(SDLK_e);
        ExpectPage(*presenter, window, screen.group, screen.address, "menu_officers");
        screen.Tap(SDLK_e);
        ExpectPage(*presenter, window, screen.group, screen.address, "menu_horses");
        screen.Tap(SDLK_ESCAPE);

        // A toast card over the game's picture with the menu closed.
        ASSERT_TRUE(VtExtras::SetSetting("achievement_toasts", "1"));
        vtgpu_achievement_notice("Unbroken Line", "Win ten battles in a row.", 'G', nullptr, 0);
        // 30 frames of the fake clock are presented before the toast card is compared.
        ExpectPage(*presenter, window, screen.group, screen.address, "toast_card", 30);
        VtExtras::Testing::ResetToasts();
        presenter.reset();
    }
    // Resets the extras, cheats and game memory as well as the overlay tabs and hooks, so no fakes
    // outlive this test's buffers.
    VtExtras::Testing::Reset();
    VtCheats::Testing::Reset();
    VtGame::Testing::Reset();
    for (int i = 0; i < VtOverlay::kTabCount; ++i) {
        VtOverlay::SetTabBuilder(i, nullptr);
    }
    VtOverlay::GetHooks() = VtOverlay::Hooks{};
}

} // namespace
