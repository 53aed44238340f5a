/*
 * Implements the launcher's three run modes on top of SDL2, OpenGL 3 and ImGui. ParseArgs picks
 * the mode. RunPlay starts the game without a window and waits for it. RunScreenshots draws each
 * page into an offscreen target and writes PNGs, and RunWindow runs a borderless interactive
 * window. Both windowed paths set up in the same order: LoadState, SDL, GL attributes, window,
 * context, GlLoad, then the ImGui context, style and back ends. Both tear down through ShutDown.
 * Other threads and the UI reach the window loop through closeEvent and the callbacks stored in g
 * before the window shows.
 */
#include "launcher/app/app.h"

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <deque>

#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <stb_image_write.h>

#include "launcher/app/capture.h"
#include "launcher/app/gl.h"
#include "launcher/app/input_feed.h"
#include "launcher/app/ui_frame.h"
#include "launcher/app/ui_look.h"
#include "launcher/app/ui_state.h"
#include "launcher/core/launch.h"

namespace kv8ui {

namespace {

// Clearing colour as RGBA in 0..1, used by both the offscreen target and the window, so
// screenshots get the same background as the live window.
constexpr float kClear[4] = {0.05f, 0.04f, 0.035f, 1.0f};
// Each page is built and rendered this many times before its pixels are read, so the PNG shows the
// page after repeated frames rather than its first one.
constexpr int kShotFrames = 6;
// GLSL version handed to the ImGui OpenGL 3 back end, matching the 3.0 core context that
// SetGlAttributes asks for.
constexpr const char* kGlslVersion = "#version 130";

// Events posted to the interface's loop from other threads: a close as from
// the title bar (code 0) and a close that does not ask (code 1).
Uint32 closeEvent = 0;

// Does nothing before RunWindow registers the event type (still 0) or when SDL_RegisterEvents
// failed and returned (Uint32)-1, so a close posted in play or screenshot mode is dropped.
void PushClose(int code) {
    if (closeEvent == 0 || closeEvent == static_cast<Uint32>(-1))
        return;
    // Zero-initialised so the user fields other than type and code carry nothing stale.
    SDL_Event ev{};
    ev.type = closeEvent;
    ev.user.code = code;
    SDL_PushEvent(&ev);
}

// Requests a double-buffered OpenGL 3.0 core context with no depth or stencil buffer; it must run
// after SDL_Init and before the context is created for the attributes to apply.
void SetGlAttributes() {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
}

// Each side is stored only when it was read and lies in 1..kMaxShotSide; otherwise the caller's
// value stays. Example: "1920x0" sets width 1920, keeps height and returns true; "abc" reads
// nothing and returns false.
bool ParseSize(const std::string& text, int& width, int& height) {
    int w = 0, h = 0;
    const int n = std::sscanf(text.c_str(), "%dx%d", &w, &h);
    if (n >= 1 && w > 0 && w <= kMaxShotSide)
        width = w;
    if (n >= 2 && h > 0 && h <= kMaxShotSide)
        height = h;
    return n >= 1;
}

// SDL asks this for points in the borderless window to learn which areas drag or resize it.
// HitTest judges the point from the current size, g.scale, the maximised state, whether a key
// capture is open, and g.dragArea. Each Hit maps to the matching SDL result.
SDL_HitTestResult HitTestCallback(SDL_Window* window, const SDL_Point* point, void*) {
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    const bool maximised = (SDL_GetWindowFlags(window) & SDL_WINDOW_MAXIMIZED) != 0;
    switch (
        HitTest(point->x, point->y, w, h, g.scale, maximised, g.captureAction >= 0, g.dragArea)) {
    case Hit::Caption:
        return SDL_HITTEST_DRAGGABLE;
    case Hit::Left:
        return SDL_HITTEST_RESIZE_LEFT;
    case Hit::Right:
        return SDL_HITTEST_RESIZE_RIGHT;
    case Hit::Top:
        return SDL_HITTEST_RESIZE_TOP;
    case Hit::Bottom:
        return SDL_HITTEST_RESIZE_BOTTOM;
    case Hit::TopLeft:
        return SDL_HITTEST_RESIZE_TOPLEFT;
    case Hit::TopRight:
        return SDL_HITTEST_RESIZE_TOPRIGHT;
    case Hit::BottomLeft:
        return SDL_HITTEST_RESIZE_BOTTOMLEFT;
    case Hit::BottomRight:
        return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
    // Client points fall through to normal handling, so ImGui gets those clicks.
    case Hit::Client:
        break;
    }
    return SDL_HITTEST_NORMAL;
}

// Falls back to 1.0 when SDL cannot report the display's DPI; otherwise the diagonal DPI goes
// through ScaleForDpi's clamping.
float DisplayScale(int display) {
    float dpi = 0;
    if (SDL_GetDisplayDPI(display, &dpi, nullptr, nullptr) != 0)
        return 1.0f;
    return ScaleForDpi(dpi);
}

// The window's icon: the port's launcher/kv8.png when it loads.
void SetIcon(SDL_Window* window) {
    // The surface wraps rgba's buffer with a pitch of w * 4 bytes per RGBA row, so it is freed
    // here while rgba is still alive.
    std::vector<unsigned char> rgba;
    int w = 0, h = 0;
    // A missing or unreadable picture leaves the window's default icon.
    if (!DecodePicture(g.paths.port / "launcher" / "kv8.png", rgba, w, h))
        return;
    SDL_Surface* surface =
        SDL_CreateRGBSurfaceWithFormatFrom(rgba.data(), w, h, 32, w * 4, SDL_PIXELFORMAT_RGBA32);
    if (surface != nullptr) {
        SDL_SetWindowIcon(window, surface);
        SDL_FreeSurface(surface);
    }
}

// Equal scales return at once, so repeated display events rebuild nothing. Otherwise the style is
// set up again, the fonts texture is destroyed and recreated to follow it, and the 1040x680
// minimum window size is scaled; at scale 1.5 the minimum becomes 1560x1020.
void Rescale(float scale) {
    if (scale == g.scale)
        return;
    g.scale = scale;
    SetupStyle();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    SDL_SetWindowMinimumSize(static_cast<SDL_Window*>(g.window), static_cast<int>(1040 * scale),
                             static_cast<int>(680 * scale));
}

// SDL itself stays up until the process ends, right after: ending it would
// close the X display and unload the OpenGL driver and libdbus, whose
// process-wide allocations then could no longer be told from the program's
// own in a leak check.
void QuitVideo() {}

// Frees the pictures, ImGui with its back ends, the context and the window.
void ShutDown(SDL_Window* window, SDL_GLContext context) {
    // Textures are freed while the GL context still exists. ImGui's back ends shut down before its
    // context is destroyed, and the GL context is deleted before the window it was made on.
    // g.window is cleared so later readers see no window.
    FreeTextures();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    SDL_GL_DeleteContext(context);
    SDL_DestroyWindow(window);
    g.window = nullptr;
    QuitVideo();
}

} // namespace

// --restarted and --dry-run are recognised anywhere, args[0] included, but are cleared unless the
// mode ends up Play. Example: {prog, --dry-run, --play} gives Play with dryRun true; {prog,
// --dry-run} gives Normal with both flags false.
Options ParseArgs(const std::vector<std::string>& args) {
    Options o;
    const std::size_t n = args.size();
    for (const std::string& a : args) {
        o.restarted = o.restarted || a == "--restarted";
        o.dryRun = o.dryRun || a == "--dry-run";
    }
    for (std::size_t i = 1; i < n; ++i) {
        if (args[i] == "--play") {
            o.mode = Options::Mode::Play;
            break;
        }
        if (args[i] == "--screenshot" && i + 1 < n) {
            o.mode = Options::Mode::Screenshot;
            o.folder = args[i + 1];
            // Options after the folder are read with j + 1 < n, keeping args[j + 1] in range; an
            // unknown word is stepped over by one. So "x --size 800x600" still reads the size, and
            // a final lone "--size" is ignored.
            for (std::size_t j = i + 2; j + 1 < n; ++j) {
                if (args[j] == "--size") {
                    ParseSize(args[j + 1], o.width, o.height);
                } else if (args[j] == "--scale") {
                    char* end = nullptr;
                    // The end pointer tells a number from text that reads nothing; a scale is kept
                    // only in (0, kMaxScale].
                    const double v = kv8l::CStrtod(args[j + 1].c_str(), &end);
                    if (end != args[j + 1].c_str() && v > 0 && v <= kMaxScale)
                        o.scale = static_cast<float>(v);
                }
            }
            break;
        }
    }
    if (o.mode != Options::Mode::Play) {
        o.restarted = false;
        o.dryRun = false;
    }
    return o;
}

// The negated test sends zero, negative and NaN DPI to 1.0. Otherwise the scale is DPI/96: results
// under 0.5 become 1.0 and results over kMaxScale are cut to it. Example: 144 DPI gives 1.5, 40
// DPI gives 1.0 and 1000 DPI gives 8.
float ScaleForDpi(float dpi) {
    if (!(dpi > 0))
        return 1.0f;
    const float scale = dpi / 96.0f;
    return scale < 0.5f ? 1.0f : scale > kMaxScale ? kMaxScale : scale;
}

// page must lie in 0..kPageCount-1 because kPages is indexed directly; the number in the name is
// page + 1.
std::string ShotName(int page) {
    return "launcher_" + std::to_string(page + 1) + "_" + kPages[page].file + ".png";
}

// The launch gets an empty LineCallback. In a dry run, success shows as result.error equal to
// kv8l::kDryRun and maps to 0; anything else maps to 1. A started process (pid above 0) is waited
// for and closed, and its exit code returned.
int RunPlay(const Options& options) {
    LoadState();
    kv8l::LaunchResult result =
        kv8l::Launch(g.paths, g.settings, options.restarted, kv8l::LineCallback(), options.dryRun);
    if (options.dryRun)
        return result.error == kv8l::kDryRun ? 0 : 1;
    if (result.process.pid > 0) {
        const int code = kv8l::WaitProcess(result.process);
        kv8l::CloseProcess(result.process);
        return code;
    }
    if (!options.restarted) {
        const std::string text = "The game could not start:\n" + result.error;
        std::fprintf(stderr, "%s\n", text.c_str());
        // The message box has no parent window because play mode never creates one.
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Korvath 8", text.c_str(), nullptr);
    }
    return 1;
}

// The scale and screenshotMode are set before LoadState. The output folder is created with any
// error ignored; a folder that cannot be made shows up later as failed writes, one per page.
int RunScreenshots(const Options& options) {
    const int w = options.width;
    const int h = options.height;
    g.scale = options.scale;
    g.screenshotMode = true;
    LoadState();
    std::error_code ec;
    fs::create_directories(kv8l::TextPath(options.folder), ec);

    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "KV8Launcher: no display for the screenshots: %s\n", SDL_GetError());
        return 1;
    }
    SetGlAttributes();
    // The hidden window only hosts the GL context; all drawing goes to the offscreen GlTarget of w
    // x h.
    SDL_Window* window =
        SDL_CreateWindow("shot", 0, 0, w, h, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    SDL_GLContext context = window != nullptr ? SDL_GL_CreateContext(window) : nullptr;
    // Short-circuiting keeps MakeCurrent and GlLoad from running without a context; whatever was
    // made is freed before returning 1.
    if (context == nullptr || SDL_GL_MakeCurrent(window, context) != 0 || !GlLoad()) {
        std::fprintf(stderr, "KV8Launcher: no OpenGL 3 context: %s\n", SDL_GetError());
        if (context != nullptr)
            SDL_GL_DeleteContext(context);
        if (window != nullptr)
            SDL_DestroyWindow(window);
        QuitVideo();
        return 1;
    }
    g.window = window;
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    SetupStyle();
    ImGui_ImplSDL2_InitForOpenGL(window, context);
    ImGui_ImplOpenGL3_Init(kGlslVersion);

    int failed = 0;
    {
        // The inner block ends target's lifetime before ShutDown, while the GL context still
        // exists.
        GlTarget target;
        const bool haveTarget = target.Create(w, h);
        std::vector<unsigned char> pixels;
        // Each frame uses w x h with a framebuffer scale of 1 and the mouse at -FLT_MAX, ImGui's
        // mark for no mouse, so no hover state shows. The target is then read and written as an
        // RGBA PNG with a row stride of w * 4.
        for (int page = 0; page < kPageCount; ++page) {
            g.page = page;
            for (int frame = 0; frame < kShotFrames; ++frame) {
                ImGui_ImplOpenGL3_NewFrame();
                ImGui_ImplSDL2_NewFrame();
                ImGuiIO& io = ImGui::GetIO();
                io.DisplaySize = ImVec2(static_cast<float>(w), static_cast<float>(h));
                io.DisplayFramebufferScale = ImVec2(1, 1);
                io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
                ImGui::NewFrame();
                Frame();
                ImGui::Render();
                // Without a target the frames are still built, so Frame runs for each page, but
                // nothing is drawn and the page counts as failed.
                if (haveTarget) {
                    target.BeginDraw(kClear[0], kClear[1], kClear[2], kClear[3]);
                    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
                }
            }
            const std::string file =
                kv8l::PathText(kv8l::TextPath(options.folder) / ShotName(page));
            const bool ok = haveTarget && target.Read(pixels) &&
                            stbi_write_png(file.c_str(), w, h, 4, pixels.data(), w * 4) != 0;
            if (!ok) {
                std::fprintf(stderr, "KV8Launcher: could not write %s\n", file.c_str());
                ++failed;
            }
        }
    }
    ShutDown(window, context);
    // 0 when every page was written.
    return failed;
}

int RunWindow() {
    LoadState();
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER) != 0) {
        std::fprintf(stderr, "KV8Launcher: no display: %s\n", SDL_GetError());
        return 1;
    }
    // Asks SDL not to let X11 compositors be bypassed for this window.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    closeEvent = SDL_RegisterEvents(1);
    SetGlAttributes();
    g.scale = DisplayScale(0);
    // 1280x860 is only a starting value. Usable bounds (without task bars) are tried first, then
    // the full display bounds. The window is 1280x860 times the scale, cut to the work area and
    // centred in it. Example: scale 1.5 on a 1920x1040 work area gives 1920x1040 placed at the
    // area's origin.
    SDL_Rect work{0, 0, 1280, 860};
    if (SDL_GetDisplayUsableBounds(0, &work) != 0)
        SDL_GetDisplayBounds(0, &work);
    const int width = std::min(work.w, static_cast<int>(1280 * g.scale));
    const int height = std::min(work.h, static_cast<int>(860 * g.scale));
    SDL_Window* window = SDL_CreateWindow(
        "Korvath 8 - Launcher", work.x + (work.w - width) / 2, work.y + (work.h - height) / 2,
        width, height, SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_RESIZABLE);
    SDL_GLContext context = window != nullptr ? SDL_GL_CreateContext(window) : nullptr;
    if (context == nullptr || SDL_GL_MakeCurrent(window, context) != 0 || !GlLoad()) {
        // The error text is copied before cleanup, whose SDL calls can replace SDL's error string.
        const std::string error = SDL_GetError();
        if (context != nullptr)
            SDL_GL_DeleteContext(context);
        if (window != nullptr)
            SDL_DestroyWindow(window);
        std::fprintf(stderr, "KV8Launcher: OpenGL 3 is not available: %s\n", error.c_str());
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Korvath 8", "OpenGL 3 is not available.",
                                 nullptr);
        QuitVideo();
        return 1;
    }
    g.window = window;
    // Vsync on; where the display does not honour it, the delay at the loop's end caps the rate.
    SDL_GL_SetSwapInterval(1);
    SDL_SetWindowMinimumSize(window, static_cast<int>(1040 * g.scale),
                             static_cast<int>(680 * g.scale));
    SDL_SetWindowHitTest(window, HitTestCallback, nullptr);
    SetIcon(window);
    // Code 1 makes requestClose skip its busy check.
    g.postForcedClose = [] { PushClose(1); };
    // Command 0 minimises; any other command toggles between maximised and restored.
    g.windowCommand = [](int command) {
        SDL_Window* win = static_cast<SDL_Window*>(g.window);
        if (command == 0)
            SDL_MinimizeWindow(win);
        else if ((SDL_GetWindowFlags(win) & SDL_WINDOW_MAXIMIZED) != 0)
            SDL_RestoreWindow(win);
        else
            SDL_MaximizeWindow(win);
    };
    SDL_ShowWindow(window);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    SetupStyle();
    ImGui_ImplSDL2_InitForOpenGL(window, context);
    ImGui_ImplOpenGL3_Init(kGlslVersion);

    bool quit = false;
    // A non-forced close while a task is busy and the game is not alive only sets g.closeRequest,
    // for Frame to handle. Forced closes, and any close when idle or while the game runs, end the
    // loop.
    auto requestClose = [&](bool forced) {
        if (!forced && g.busy.load() && !g.gameAlive.load())
            g.closeRequest = true;
        else
            quit = true;
    };
    // The title bar's close button acts at once, in the frame that saw the
    // click, before the input that follows it.
    g.postClose = [&] { requestClose(false); };
    // Events wait here when they belong in a later frame than the coming one.
    std::deque<SDL_Event> pending;
    // Fits decides whether the next queued event still belongs to the coming frame; events that do
    // not fit wait in pending for a later iteration.
    InputFeed feed;
    auto handle = [&](const SDL_Event& ev) {
        // Capture comes first: while g.captureAction >= 0, CaptureEvent may consume the event so
        // that neither the feed nor ImGui sees it.
        if (g.captureAction >= 0 && CaptureEvent(ev)) {
            // The capture took it: the next event meets the capture's new state.
            feed.Close();
            return;
        }
        feed.Take(ev);
        ImGui_ImplSDL2_ProcessEvent(&ev);
        if (ev.type == SDL_QUIT) {
            requestClose(false);
        } else if (ev.type == closeEvent) {
            requestClose(ev.user.code == 1);
        } else if (ev.type == SDL_WINDOWEVENT) {
            // For SDL_WINDOWEVENT_DISPLAY_CHANGED, data1 holds the new display's index, whose DPI
            // sets the new scale.
            if (ev.window.event == SDL_WINDOWEVENT_CLOSE)
                requestClose(false);
            else if (ev.window.event == SDL_WINDOWEVENT_DISPLAY_CHANGED)
                Rescale(DisplayScale(static_cast<int>(ev.window.data1)));
        }
    };
    while (!quit) {
        // start times the frame for the 16 ms pacing at the loop's end.
        const Uint32 start = SDL_GetTicks();
        SDL_Event ev;
        const Uint32 flags = SDL_GetWindowFlags(window);
        // Without focus, with nothing queued and nothing busy, the loop blocks up to 250 ms for
        // one event. An idle background window thus redraws about four times a second.
        if (pending.empty() && (flags & SDL_WINDOW_INPUT_FOCUS) == 0 && !g.busy.load()) {
            if (SDL_WaitEventTimeout(&ev, 250) != 0)
                pending.push_back(ev);
        }
        // Every ready event is queued first; only those that fit this frame are then handled.
        while (SDL_PollEvent(&ev) != 0)
            pending.push_back(ev);
        // This frame's events, up to the first that must wait for the next.
        while (!quit && !pending.empty() && feed.Fits(pending.front())) {
            ev = pending.front();
            pending.pop_front();
            handle(ev);
        }
        // A close handled above skips drawing, and events still pending are dropped.
        if (quit)
            break;
        // A minimised window draws nothing and sleeps 50 ms per pass; NextFrame still moves the
        // feed on as a drawn frame would.
        if ((SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED) != 0) {
            SDL_Delay(50);
            feed.NextFrame();
            continue;
        }
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        // The feed's input goes into ImGui's IO after the SDL back end's NewFrame and before
        // ImGui::NewFrame reads it.
        feed.Apply(ImGui::GetIO());
        ImGui::NewFrame();
        Frame();
        ImGui::Render();
        int dw = 0, dh = 0;
        // The drawable size is in pixels, which can differ from the window size on high-DPI
        // displays.
        SDL_GL_GetDrawableSize(window, &dw, &dh);
        GlClearWindow(dw, dh, kClear[0], kClear[1], kClear[2], kClear[3]);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        SDL_GL_SwapWindow(window);
        // Without a display that waits for its vertical blank, keep to about
        // 60 frames a second.
        const Uint32 spent = SDL_GetTicks() - start;
        // Example: a 5 ms frame sleeps 11 ms, and a frame of 16 ms or more does not sleep. The
        // check also keeps the unsigned subtraction from going below zero.
        if (spent < 16)
            SDL_Delay(16 - spent);
    }

    // postClose captures this function's locals by reference, so it is cleared before they go out
    // of scope.
    g.postClose = nullptr;
    // A worker thread that is still joinable is detached rather than joined, so closing does not
    // wait for it.
    if (g.worker.joinable())
        g.worker.detach();
    AbandonPicker();
    ShutDown(window, context);
    return 0;
}

} // namespace kv8ui
