#pragma once

// The developer pass log and its switches: a rolling two-second log of the screen passes the
// rasterizer draws (keyed by the pixel shader's hash), the user's list of passes switched off
// (settings key "disabled_passes"), the depth-of-field switch and strength, and the once-per-frame
// work of the recording thread (settings poll, then the game option overrides).

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Vulkan {
class PassHooks;
}

namespace VtPasses {

struct Pass {
    std::uint64_t hash = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t format = 0; ///< Vulkan format value of colour target 0
    std::uint32_t targets = 0;
    std::uint32_t count = 0;
};

/// The pixel shader hash of the game's depth-of-field pass.
inline constexpr std::uint64_t kDofPass = 0xf614041eull;
/// Passes logged per window at most.
inline constexpr std::size_t kMaxPasses = 128;

/// Logs one screen-pass draw (rasterizer's recording thread).
void Note(std::uint64_t hash, std::uint32_t width, std::uint32_t height, std::uint32_t format,
          std::uint32_t targets);
/// The same with the steady-clock time in ns given (tests).
void NoteAt(std::int64_t now_ns, std::uint64_t hash, std::uint32_t width, std::uint32_t height,
            std::uint32_t format, std::uint32_t targets);
namespace Detail {
/// The user list is not empty (read without the lock).
extern constinit std::atomic<bool> any_user;
bool DisabledChecked(std::uint64_t hash);
} // namespace Detail

/// True when the pass is switched off. No lock and no call while the user list is empty (the draw
/// path asks for every pass).
inline bool Disabled(std::uint64_t hash) {
    if (hash != kDofPass && !Detail::any_user.load(std::memory_order_acquire)) {
        return false;
    }
    return Detail::DisabledChecked(hash);
}
/// Once per frame on the recording thread: the settings poll, then the game option overrides.
void EndFrame();
/// The passes of the last finished window.
std::vector<Pass> LastFrame();
/// Prints "Pass: ..." for every pass of the last finished window (the settings poll).
void PrintLastFrame();

/// The user list as "disabled_passes" text ("%#llx" pieces joined by commas).
std::string UserList();
/// Replaces the user list from "disabled_passes" text.
void SetUserList(std::string_view text);
void SetUserDisabled(std::uint64_t hash, bool off);
bool UserDisabled(std::uint64_t hash);

/// The setting "dof_strength" clamped to 0..100, divided by 100.
float DofStrength();
/// Short name of a Vulkan format value for the pass log.
const char* FormatName(std::uint32_t format);

/// The rasterizer's view of the log (what the presenter hands it).
Vulkan::PassHooks& Hooks();

namespace Testing {
/// Empties the log and the user list.
void Reset();
} // namespace Testing

} // namespace VtPasses
