// The developer pass log, the user's pass switches and the recording thread's per-frame work.

#include "extras/vt_passes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <time.h>
#include <tsl/robin_map.h>

#include "extras/vt_game.h"
#include "gpu/shim/settings/vt_settings.h"
#include "video_core/renderer_vulkan/vk_rasterizer_services.h"

namespace VtPasses {

constinit std::atomic<bool> Detail::any_user{false};

namespace {

constexpr std::int64_t kWindowNs = 2'000'000'000;

struct State {
    std::mutex mutex;
    std::vector<Pass> current;
    std::vector<Pass> last;
    std::int64_t window_start = 0;
    bool window_started = false;
    /// The clock as last read by Note, the frame it was read in and the notes since.
    std::int64_t clock_now = 0;
    std::uint32_t clock_frame = ~0u;
    std::uint32_t clock_notes = 0;
    /// Position in `current` of each hash of the running window.
    tsl::robin_map<std::uint64_t, std::uint32_t> index;
    std::vector<std::uint64_t> user_disabled;
};

/// Frames ended by EndFrame (the recording thread's frame count).
constinit std::atomic<std::uint32_t> g_frame{0};

State& S() {
    // Never destroyed: the recording thread may still note passes while the process ends.
    static State* state = new State;
    return *state;
}

/// The monotonic clock at its coarse resolution (a few ms, plenty for a 2-s window): the log is
/// on the draw path and a precise reading costs more than the rest of a note.
std::int64_t SteadyNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class RasterizerHooks final : public Vulkan::PassHooks {
public:
    void Note(u64 hash, u32 width, u32 height, vk::Format format, u32 targets) override {
        VtPasses::Note(hash, width, height, static_cast<u32>(format), targets);
    }
    bool Disabled(u64 hash) const override {
        return VtPasses::Disabled(hash);
    }
    void EndFrame() override {
        VtPasses::EndFrame();
    }
};

} // namespace

namespace {

void NoteLocked(State& s, std::int64_t now, std::uint64_t hash, std::uint32_t width,
                std::uint32_t height, std::uint32_t format, std::uint32_t targets) {
    if (!s.window_started) {
        s.window_started = true;
        s.window_start = now;
    }
    if (now - s.window_start > kWindowNs) {
        // The finished window becomes the last one; the old storage is reused.
        std::swap(s.last, s.current);
        s.current.clear();
        s.index.clear();
        s.window_start = now;
    } else if (const auto it = s.index.find(hash); it != s.index.end()) {
        ++s.current[it->second].count;
        return;
    }
    if (s.current.size() >= kMaxPasses) {
        return;
    }
    s.index.emplace(hash, static_cast<std::uint32_t>(s.current.size()));
    s.current.push_back(Pass{hash, width, height, format, targets, 1});
}

} // namespace

void NoteAt(std::int64_t now, std::uint64_t hash, std::uint32_t width, std::uint32_t height,
            std::uint32_t format, std::uint32_t targets) {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    NoteLocked(s, now, hash, width, height, format, targets);
}

void Note(std::uint64_t hash, std::uint32_t width, std::uint32_t height, std::uint32_t format,
          std::uint32_t targets) {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    // The clock is read at the first pass of each frame and every 64 passes within one (a frame
    // that never reaches a display buffer still ends its window): a window ends within a frame of
    // its 2 s, and a pass costs no clock reading.
    const std::uint32_t frame = g_frame.load(std::memory_order_relaxed);
    if (frame != s.clock_frame || ++s.clock_notes >= 64) {
        s.clock_frame = frame;
        s.clock_notes = 0;
        s.clock_now = SteadyNs();
    }
    NoteLocked(s, s.clock_now, hash, width, height, format, targets);
}

bool Detail::DisabledChecked(std::uint64_t hash) {
    if (hash == kDofPass && VtSettings::Get().no_dof.load(std::memory_order_relaxed)) {
        return true;
    }
    if (!Detail::any_user.load(std::memory_order_acquire)) {
        return false;
    }
    State& s = S();
    std::scoped_lock lock{s.mutex};
    return std::find(s.user_disabled.begin(), s.user_disabled.end(), hash) != s.user_disabled.end();
}

void EndFrame() {
    g_frame.fetch_add(1, std::memory_order_relaxed);
    VtSettings::PollFixes();
    VtGame::Apply();
}

std::vector<Pass> LastFrame() {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    return s.last;
}

void PrintLastFrame() {
    for (const Pass& pass : LastFrame()) {
        std::printf("Pass: %#llx %ux%u %s x%u%s\n", static_cast<unsigned long long>(pass.hash),
                    pass.width, pass.height, FormatName(pass.format), pass.count,
                    pass.targets > 1 ? " mrt" : "");
    }
}

std::string UserList() {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    std::string text;
    char piece[32];
    for (const std::uint64_t hash : s.user_disabled) {
        std::snprintf(piece, sizeof(piece), "%#llx", static_cast<unsigned long long>(hash));
        if (!text.empty()) {
            text += ',';
        }
        text += piece;
    }
    return text;
}

void SetUserList(std::string_view text) {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    s.user_disabled.clear();
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string piece{text.substr(start, end - start)};
        const unsigned long long hash = std::strtoull(piece.c_str(), nullptr, 16);
        if (hash != 0) {
            s.user_disabled.push_back(hash);
        }
        start = end + 1;
    }
    Detail::any_user.store(!s.user_disabled.empty(), std::memory_order_release);
}

void SetUserDisabled(std::uint64_t hash, bool off) {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    const auto it = std::find(s.user_disabled.begin(), s.user_disabled.end(), hash);
    if (off && it == s.user_disabled.end()) {
        s.user_disabled.push_back(hash);
    } else if (!off && it != s.user_disabled.end()) {
        s.user_disabled.erase(it);
    }
    Detail::any_user.store(!s.user_disabled.empty(), std::memory_order_release);
}

bool UserDisabled(std::uint64_t hash) {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    return std::find(s.user_disabled.begin(), s.user_disabled.end(), hash) != s.user_disabled.end();
}

float DofStrength() {
    const std::uint32_t strength =
        std::min<std::uint32_t>(VtSettings::Get().dof_strength.load(), 100);
    return static_cast<float>(strength) / 100.0f;
}

const char* FormatName(std::uint32_t format) {
    switch (format) {
    case 9:
        return "R8";
    case 13:
        return "R8 uint";
    case 37:
        return "RGBA8";
    case 43:
        return "RGBA8 sRGB";
    case 44:
        return "BGRA8";
    case 83:
        return "RG16F";
    case 97:
        return "RGBA16F";
    case 100:
        return "R32F";
    default:
        return "other";
    }
}

Vulkan::PassHooks& Hooks() {
    static RasterizerHooks hooks;
    return hooks;
}

void Testing::Reset() {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    s.current.clear();
    s.last.clear();
    s.window_started = false;
    s.window_start = 0;
    s.index.clear();
    s.clock_frame = ~0u;
    s.clock_notes = 0;
    s.user_disabled.clear();
    Detail::any_user.store(false);
}

} // namespace VtPasses
