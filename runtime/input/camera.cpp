// The mouse camera: host functions that some titles' own camera code is diverted to
// (through the guest-code hook table below), which turn the camera straight from mouse
// motion or feed the motion into the game's joypad accumulators, and the state the pad
// read shares with them.

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/input/camera.h"
#include "runtime/input/devices.h"
#include "runtime/input/sources.h"
#include "video_core/renderer_vulkan/vk_camera_yaw.h"

namespace runtime::input {

namespace {

// Degrees per radian; Heading and Rotate convert through it.
constexpr float kDegrees = 57.29578f;
// A hook call counts as recent within this window of 0.1 s. FollowCamera drops motion gathered
// over a longer gap, and CameraHooks reports a hook as active only inside it.
constexpr std::uint64_t kActiveUs = 100000;

// State shared by the pad read (CameraAddMotion, ApplyFollowPush) and the hook functions run from
// guest code. Each accumulator pair receives every motion sample. Index 0 is drained by
// FollowCamera and index 1 by vx1_joypad_sticks, so neither hook takes motion from the other.
struct Camera {
    std::mutex lock; // the four accumulators
    float dx[2] = {0.0f, 0.0f};
    float dy[2] = {0.0f, 0.0f};
    // Set by CameraAddMotion so that CameraClearMotion can skip the lock when nothing has arrived
    // since the last clear.
    std::atomic<bool> motion{false}; // an accumulator may be non-zero

    std::atomic<std::uint64_t> camera_hook_us{0};
    std::atomic<std::uint64_t> sticks_hook_us{0};
    std::atomic<bool> follow_has_arc{false};
    std::atomic<bool> follow_direct{true};
    // A smoothed ratio, from 0 to 1, of how much of FollowCamera's last written rotation was still
    // present on the next call. Its hysteresis chooses between direct mode and joypad mode.
    float follow_kept = 1.0f;
    // The heading the mouse is steering toward. follow_moved_us is the time of the last nonzero
    // turn, where 0 means none, and it forces the target to resync.
    float follow_target = 0.0f;
    std::uint64_t follow_moved_us = 0;
    // Set when a rotation was written; follow_before and follow_after are the headings before and
    // after it, and the next call checks them against the game's heading.
    bool follow_pending = false;
    float follow_before = 0.0f;
    float follow_after = 0.0f;
    // In joypad mode, the heading error that vx1_joypad_sticks steers out. In direct mode,
    // follow_push carries a ±0.3 stick nudge in the turn's direction.
    std::atomic<float> follow_correction{0.0f};
    std::atomic<float> follow_push{0.0f};
    std::atomic<bool> aim_held{false};
    // The address recorded by vx1_pad_update; vx1_joypad_sticks writes through it only after a
    // match check.
    std::atomic<std::uint64_t> joypad_state{0};
    std::uint64_t sticks_last_us = 0;

    std::atomic<float> sensitivity{1.0f};
    std::atomic<bool> invert_y{false};
};

// A function-local static, so the state is built on first use whatever the order of static
// initialisation.
Camera& C() {
    static Camera c;
    return c;
}

struct CameraEnv {
    bool debug = false;
    float camera_test = 0.0f;
    float follow_test = 0.0f;
    float aim_test = 0.0f;
};

// The environment is read once, on the first call. Positive test values replace the mouse-derived
// turn or stick values.
const CameraEnv& Env() {
    static const CameraEnv env = [] {
        CameraEnv e;
        e.debug = std::getenv("VT_MOUSE_DEBUG") != nullptr;
        auto number = [](const char* name) {
            const char* v = std::getenv(name);
            return v != nullptr ? std::strtof(v, nullptr) : 0.0f;
        };
        e.camera_test = number("VT_MOUSE_CAMERA_TEST");
        e.follow_test = number("VT_MOUSE_FOLLOW_TEST");
        e.aim_test = number("VT_MOUSE_AIM_TEST");
        return e;
    }();
    return env;
}

// Brings an angle into [-180, 180] by whole turns; for example, 190 becomes -170.
float Wrap(float a) {
    while (a > 180.0f) {
        a -= 360.0f;
    }
    while (a < -180.0f) {
        a += 360.0f;
    }
    return a;
}

float Clamp(float v, float lo, float hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Yaw in degrees from the x and z components. A vector along -z gives 0 and one along -x gives 90.
float Heading(const float* forward) {
    return std::atan2(-forward[0], -forward[2]) * kDegrees;
}

// Rotates x and z about the y axis. A positive angle lowers Heading by that angle: from heading 0,
// Rotate by 10 gives -10.
void Rotate(float* forward, float degrees) {
    const float t = degrees / kDegrees;
    const float c = std::cos(t);
    const float s = std::sin(t);
    const float x = forward[0];
    const float z = forward[2];
    forward[0] = x * c - z * s;
    forward[2] = x * s + z * c;
}

/// The heading the picture shows (the camera yaw of the GPU's velocity pass), when one was
/// taken in the last 0.25 s; the game's own heading otherwise.
float ShownHeading(float heading) {
    float yaw = 0.0f;
    double age = 0.0;
    if (vtgpu_camera_yaw(&yaw, &age) == 0 || age > 0.25) {
        return heading;
    }
    return yaw;
}

double Seconds(std::uint64_t us) {
    return static_cast<double>(us) * 1e-6;
}

} // namespace

// Square root below 45, so small deltas still register, then linear; both pieces give 1.0 at 45.
// There is no cap, so 99 gives 2.0.
float AimStick(float v) {
    const float a = std::fabs(v);
    const float r = a <= 45.0f ? std::sqrt(a / 45.0f) : (a + 9.0f) / 54.0f;
    return v < 0.0f ? -r : r;
}

// Square root up to 0.5 at 36 (the square root of 36/144), then 0.4 more per 204 units. The result
// is capped at 0.9, which is reached at 240.
float FollowStick(float v) {
    const float a = std::fabs(v);
    float r = a <= 36.0f ? std::sqrt(a / 144.0f) : (a - 36.0f) / 204.0f * 0.4f + 0.5f;
    if (r > 0.9f) {
        r = 0.9f;
    }
    return v < 0.0f ? -r : r;
}

// Drains accumulator 0 and then either rotates the forward vector itself (direct mode) or leaves
// the heading error for vx1_joypad_sticks (joypad mode).
void FollowCamera(std::uint8_t* camera, std::size_t forward_offset, std::size_t pitch_offset,
                  float pitch_scale) {
    Camera& c = C();
    const CameraEnv& env = Env();
    const std::uint64_t now = NowUs();
    // Stays set for the rest of the process once any follow hook has run; CameraHooks reports it.
    c.follow_has_arc = true;
    const std::uint64_t previous = c.camera_hook_us.load();
    float dx = 0.0f;
    float dy = 0.0f;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        // On the first call, or after a gap longer than kActiveUs, stale motion is dropped rather
        // than applied in one jump. Clearing follow_moved_us also resyncs the target below.
        if (previous == 0 || now - previous > kActiveUs) {
            c.dx[0] = c.dy[0] = 0.0f;
            c.follow_moved_us = 0;
        }
        dx = c.dx[0];
        dy = c.dy[0];
        c.dx[0] = c.dy[0] = 0.0f;
    }
    c.camera_hook_us = now;

    float forward[3];
    std::memcpy(forward, camera + forward_offset, sizeof(forward));
    const float heading = Heading(forward);

    // While aim is held the camera is left alone and the motion just drained is discarded.
    if (c.aim_held) {
        c.follow_moved_us = 0;
        c.follow_pending = false;
        return;
    }
    // g is how much of the last written rotation h survived. For example, a write from 10 to 8 (h
    // = -2) with the heading now at 9.5 gives ratio 0.25. follow_kept moves a fifth of the way
    // toward the ratio; below 0.12 joypad mode is chosen, and above 0.3 direct mode.
    if (c.follow_pending) {
        const float g = Wrap(heading - c.follow_before);
        const float h = Wrap(c.follow_after - c.follow_before);
        const float ratio = h != 0.0f ? Clamp(g / h, 0.0f, 1.0f) : 1.0f;
        c.follow_kept += (ratio - c.follow_kept) * 0.2f;
        if (c.follow_kept < 0.12f) {
            c.follow_direct = false;
        } else if (c.follow_kept > 0.3f) {
            c.follow_direct = true;
        }
        c.follow_pending = false;
    }

    const float sensitivity = c.sensitivity;
    // At sensitivity 1 the turn is 0.08 degrees per unit of mouse x, so dx 25 turns 2 degrees.
    const float turn = env.camera_test > 0.0f ? env.camera_test : 0.08f * dx * sensitivity;
    float h = Wrap(heading - c.follow_target);
    // The target resyncs to the game's heading if there has been no turn yet. It also resyncs 0.15
    // s after the last turn once within 0.5 degrees, or after 0.5 s in any case, so the game's own
    // camera moves are followed once the mouse is still.
    const std::uint64_t since_move = now - c.follow_moved_us;
    if (c.follow_moved_us == 0 ||
        (since_move >= 150000 && (std::fabs(h) < 0.5f || since_move >= 500000))) {
        c.follow_target = heading;
        h = 0.0f;
    }
    if (turn != 0.0f) {
        c.follow_moved_us = now;
    }
    // The target is dragged along so the stored error never exceeds 90 degrees.
    if (h > 90.0f) {
        c.follow_target = heading - 90.0f;
        h = 90.0f;
    } else if (h < -90.0f) {
        c.follow_target = heading + 90.0f;
        h = -90.0f;
    }
    // The turn is subtracted because Rotate by a positive angle lowers the heading.
    c.follow_target = Wrap(c.follow_target - turn);

    if (c.follow_direct) {
        c.follow_correction = 0.0f;
        // Each call closes at most 4 degrees of error plus the whole turn; for example, h = 10 and
        // turn = 2 rotate 6 degrees.
        const float total = Clamp(h, -4.0f, 4.0f) + turn;
        c.follow_push = total > 0.05f ? 0.3f : (total < -0.05f ? -0.3f : 0.0f);
        if (total != 0.0f) {
            Rotate(forward, total);
            std::memcpy(camera + forward_offset, forward, sizeof(forward));
            // Only rotations of at least 0.15 degrees are checked, so tiny ones do not skew
            // follow_kept.
            if (std::fabs(total) >= 0.15f) {
                c.follow_before = heading;
                c.follow_after = Heading(forward);
                c.follow_pending = true;
            }
        }
        if (dy != 0.0f) {
            const float y = c.invert_y ? -dy : dy;
            float pitch = 0.0f;
            std::memcpy(&pitch, camera + pitch_offset, sizeof(pitch));
            // Pitch stays in [0, 1]. pitch_scale divides the same 0.08 per unit that is used for
            // yaw.
            pitch = Clamp(pitch + 0.08f / pitch_scale * y * sensitivity, 0.0f, 1.0f);
            std::memcpy(camera + pitch_offset, &pitch, sizeof(pitch));
        }
        if (env.debug) {
            std::printf("Mouse: follow t=%.4f dx=%.1f heading=%.2f shown=%.2f target=%.2f "
                        "turn=%.2f total=%.2f\n",
                        Seconds(now), static_cast<double>(dx), static_cast<double>(heading),
                        static_cast<double>(ShownHeading(heading)),
                        static_cast<double>(c.follow_target), static_cast<double>(turn),
                        static_cast<double>(total));
        }
    } else {
        // Only a fixed 0.3-degree probe is written, on calls that have a turn. Its survival
        // decides when to return to direct mode.
        c.follow_correction = h;
        c.follow_push = 0.0f;
        if (turn != 0.0f) {
            Rotate(forward, turn > 0.0f ? 0.3f : -0.3f);
            std::memcpy(camera + forward_offset, forward, sizeof(forward));
            c.follow_before = heading;
            c.follow_after = Heading(forward);
            c.follow_pending = true;
        }
        if (env.debug) {
            std::printf("Mouse: follow t=%.4f dx=%.1f heading=%.2f shown=%.2f target=%.2f "
                        "kept=%.2f joypad\n",
                        Seconds(now), static_cast<double>(dx), static_cast<double>(heading),
                        static_cast<double>(ShownHeading(heading)),
                        static_cast<double>(c.follow_target), static_cast<double>(c.follow_kept));
        }
    }
}

void __attribute__((ms_abi))
vx1_follow_camera(std::uint64_t rdi, std::uint64_t, std::uint64_t, std::uint64_t) {
    FollowCamera(reinterpret_cast<std::uint8_t*>(rdi), 4880, 4796, 61.0f);
}

void __attribute__((ms_abi))
vx2_follow_camera(std::uint64_t rdi, std::uint64_t, std::uint64_t, std::uint64_t) {
    FollowCamera(reinterpret_cast<std::uint8_t*>(rdi), 40640, 40544, 135.0f);
}

void __attribute__((ms_abi))
vx3_follow_camera(std::uint64_t rdi, std::uint64_t, std::uint64_t, std::uint64_t) {
    FollowCamera(reinterpret_cast<std::uint8_t*>(rdi), 30912, 30836, 105.0f);
}

// Records rdi as the joypad state. In debug mode, prints it and its offset from image_base when it
// changes.
void __attribute__((ms_abi))
vx1_pad_update(std::uint64_t rdi, std::uint64_t, std::uint64_t image_base, std::uint64_t) {
    Camera& c = C();
    const std::uint64_t old = c.joypad_state.exchange(rdi);
    if (old != rdi && Env().debug) {
        std::printf("Mouse: joypad state %#llx (image %#llx, offset %#llx)\n",
                    static_cast<unsigned long long>(rdi),
                    static_cast<unsigned long long>(image_base),
                    static_cast<unsigned long long>(rdi - image_base));
    }
}

void __attribute__((ms_abi))
vx1_joypad_sticks(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t r14) {
    Camera& c = C();
    const CameraEnv& env = Env();
    const std::uint64_t state = c.joypad_state;
    // Writes nothing unless r14 equals the recorded state plus 98.
    if (state == 0 || r14 != state + 98) {
        return;
    }
    auto* joypad = reinterpret_cast<std::uint8_t*>(state);
    auto add = [joypad](std::size_t offset, float v) {
        float f = 0.0f;
        std::memcpy(&f, joypad + offset, sizeof(f));
        f += v;
        std::memcpy(joypad + offset, &f, sizeof(f));
    };
    const std::uint64_t now = NowUs();
    c.sticks_hook_us = now;
    // The time since the last call, taken as 1/60 s on the first call, and clamped to [1/480,
    // 0.05] s so the scale below stays bounded.
    const double dt =
        c.sticks_last_us == 0 ? 1.0 / 60.0 : static_cast<double>(now - c.sticks_last_us) * 1e-6;
    c.sticks_last_us = now;
    const float d = static_cast<float>(Clamp(static_cast<float>(dt), 1.0f / 480.0f, 0.05f));

    // Leaves accumulator 1 undrained while the test value is in use.
    if (env.follow_test > 0.0f) {
        add(8, env.follow_test);
        add(24, env.follow_test);
        return;
    }
    float dx = 0.0f;
    float dy = 0.0f;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        dx = c.dx[1];
        dy = c.dy[1];
        c.dx[1] = c.dy[1] = 0.0f;
    }
    float x = 0.0f;
    float y = 0.0f;
    if (env.aim_test > 0.0f) {
        x = env.aim_test;
    } else {
        const float sensitivity = c.sensitivity;
        // Dividing by the frame time turns a delta into a rate. For example, dx 10 at 1/60 s gives
        // 48 before the curve, which AimStick maps to about 1.06 and FollowStick to about 0.52.
        const float k = sensitivity * 0.08f / d;
        const std::uint64_t follow = c.camera_hook_us;
        const bool recent = follow != 0 && now - follow <= 50000;
        const bool aim = c.aim_held;
        float correction = 0.0f;
        // Direct-mode FollowCamera within the last 50 ms has already turned the camera, so only
        // its push is used. In joypad mode its error is added at four times its size.
        if (!aim && recent && c.follow_direct) {
            dx = dy = 0.0f;
            x = c.follow_push;
        } else if (recent && !c.follow_direct) {
            correction = c.follow_correction * 4.0f;
        }
        float (*curve)(float) = aim ? &AimStick : &FollowStick;
        const float my = c.invert_y ? -dy : dy;
        const float sx = dx * k + correction;
        if (sx != 0.0f) {
            x += curve(sx);
        }
        if (my != 0.0f) {
            y = curve(k * my);
        }
    }
    if (env.debug) {
        float game = 0.0f;
        std::memcpy(&game, joypad + 8, sizeof(game));
        std::printf("Mouse: aim t=%.4f dt=%.4f dx=%.1f x=%.3f game=%.3f\n", Seconds(now), dt,
                    static_cast<double>(dx), static_cast<double>(x), static_cast<double>(game));
    }
    // Values are added onto the game's floats, so they combine with its own input.
    if (x != 0.0f) {
        add(8, x);
        add(24, x);
    }
    if (y != 0.0f) {
        add(12, y);
        add(28, y);
    }
}

CameraActivity CameraHooks(std::uint64_t now_us) {
    Camera& c = C();
    CameraActivity a;
    const std::uint64_t follow = c.camera_hook_us;
    const std::uint64_t sticks = c.sticks_hook_us;
    // A now_us earlier than the stamp counts as inactive.
    a.follow_active = follow != 0 && now_us >= follow && now_us - follow <= kActiveUs;
    a.sticks_active = sticks != 0 && now_us >= sticks && now_us - sticks <= kActiveUs;
    a.follow_direct = c.follow_direct;
    a.follow_has_arc = c.follow_has_arc;
    return a;
}

void CameraAddMotion(float dx, float dy) {
    Camera& c = C();
    std::lock_guard<std::mutex> guard(c.lock);
    for (int i = 0; i < 2; ++i) {
        c.dx[i] += dx;
        c.dy[i] += dy;
    }
    // The release store pairs with the acquire load in CameraClearMotion.
    c.motion.store(true, std::memory_order_release);
}

void CameraClearMotion() {
    Camera& c = C();
    if (!c.motion.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> guard(c.lock);
    c.motion.store(false, std::memory_order_relaxed);
    c.dx[0] = c.dx[1] = c.dy[0] = c.dy[1] = 0.0f;
}

void CameraInject(float dx, float dy) {
    CameraAddMotion(dx, dy);
}

void CameraSetAimHeld(bool held) {
    Camera& c = C();
    if (c.aim_held.load(std::memory_order_relaxed) != held) {
        c.aim_held.store(held, std::memory_order_relaxed);
    }
}

void CameraSetMouse(float sensitivity, bool invert_y) {
    C().sensitivity.store(sensitivity, std::memory_order_relaxed);
    C().invert_y.store(invert_y, std::memory_order_relaxed);
}

void ApplyFollowPush(PadState& state, std::uint64_t now_us) {
    Camera& c = C();
    const float push = c.follow_push;
    if (push == 0.0f) {
        return;
    }
    const CameraActivity a = CameraHooks(now_us);
    // Applies only while the follow hook is active, the sticks hook is not, and L2 is up.
    if (!a.follow_active || a.sticks_active || (state.buttons & kButtonL2) != 0) {
        return;
    }
    // Applies only near the centre (118 to 138), so real stick input wins. A push of 0.3 gives
    // 166.
    if (state.right_x >= 118 && state.right_x <= 138) {
        state.right_x = static_cast<std::uint8_t>(static_cast<int>(push * 127.5f + 128.0f));
    }
}

void ResetCameraForTest() {
    Camera& c = C();
    std::lock_guard<std::mutex> guard(c.lock);
    c.dx[0] = c.dx[1] = c.dy[0] = c.dy[1] = 0.0f;
    c.camera_hook_us = 0;
    c.sticks_hook_us = 0;
    c.follow_has_arc = false;
    c.follow_direct = true;
    c.follow_kept = 1.0f;
    c.follow_target = 0.0f;
    c.follow_moved_us = 0;
    c.follow_pending = false;
    c.follow_before = c.follow_after = 0.0f;
    c.follow_correction = 0.0f;
    c.follow_push = 0.0f;
    c.aim_held = false;
    c.joypad_state = 0;
    c.sticks_last_us = 0;
    c.sensitivity = 1.0f;
    c.invert_y = false;
}

CameraSnapshot CameraStateForTest() {
    Camera& c = C();
    std::lock_guard<std::mutex> guard(c.lock);
    CameraSnapshot s;
    s.camera_hook_us = c.camera_hook_us;
    s.sticks_hook_us = c.sticks_hook_us;
    s.follow_direct = c.follow_direct;
    s.follow_target = c.follow_target;
    s.follow_push = c.follow_push;
    s.joypad_state = c.joypad_state;
    s.dx0 = c.dx[0];
    s.dx1 = c.dx[1];
    return s;
}

} // namespace runtime::input
