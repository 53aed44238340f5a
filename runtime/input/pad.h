#pragma once

// The console's pad library for the one user the system supports (user 1, handle 1).
// Every read builds one pad state from the host: the first connected gamepad, the
// keyboard and mouse through the key bindings, mouse look turned into right-stick
// deflection, then the scripted sources (recording, pad file, pokes, replay) and the
// camera hooks. While the in-game menu holds the input the game receives a neutral pad.

#include <cstddef>
#include <cstdint>

namespace runtime::input {

// Result codes of the pad library.
inline constexpr std::int32_t kPadErrorInvalidArg = static_cast<std::int32_t>(0x80920001u);
inline constexpr std::int32_t kPadErrorInvalidHandle = static_cast<std::int32_t>(0x80920003u);
inline constexpr std::int32_t kPadErrorAlreadyOpened = static_cast<std::int32_t>(0x80920004u);
inline constexpr std::int32_t kPadErrorNotInitialized = static_cast<std::int32_t>(0x80920005u);

inline constexpr std::uint32_t kButtonL2 = 0x100;
inline constexpr std::uint32_t kButtonR2 = 0x200;
inline constexpr std::uint32_t kButtonCircle = 0x2000;
inline constexpr std::uint32_t kButtonTouchpad = 0x100000;

#pragma pack(push, 1)
struct PadTouch {
    std::uint16_t x;
    std::uint16_t y;
    std::uint8_t id;
    std::uint8_t reserved[3];
};

// The pad state record the game reads (120 bytes).
struct PadState {
    std::uint32_t buttons;
    std::uint8_t left_x, left_y, right_x, right_y;
    std::uint8_t l2, r2;
    std::uint8_t reserved0[2];
    float orientation[4];
    float acceleration[3];
    float angular_velocity[3];
    std::uint8_t touch_count;
    std::uint8_t reserved1[7];
    PadTouch touches[2];
    std::uint8_t connected;
    std::uint8_t reserved2[3];
    std::uint64_t timestamp;
    std::uint8_t reserved3[16];
    std::uint8_t connected_count;
    std::uint8_t reserved4[15];
};

// The controller information record (28 bytes).
struct PadControllerInformation {
    float touch_pixel_density;
    std::uint16_t touch_width;
    std::uint16_t touch_height;
    std::uint8_t left_dead_zone;
    std::uint8_t right_dead_zone;
    std::uint8_t connection_type;
    std::uint8_t connected_count;
    std::uint8_t connected;
    std::uint8_t reserved[15];
};

struct PadVibration {
    std::uint8_t large_motor;
    std::uint8_t small_motor;
};

struct PadColor {
    std::uint8_t red, green, blue;
};
#pragma pack(pop)

static_assert(sizeof(PadState) == 120);
static_assert(offsetof(PadState, touch_count) == 52);
static_assert(offsetof(PadState, touches) == 60);
static_assert(offsetof(PadState, connected) == 76);
static_assert(offsetof(PadState, timestamp) == 80);
static_assert(offsetof(PadState, connected_count) == 104);
static_assert(sizeof(PadControllerInformation) == 28);

// The exports (System V convention, called from the game's code).
std::int32_t scePadInit();
std::int32_t scePadOpen(std::int32_t user, std::int32_t type, std::int32_t index,
                        const void* parameter);
std::int32_t scePadClose(std::int32_t handle);
std::int32_t scePadReadState(std::int32_t handle, PadState* state);
std::int32_t scePadRead(std::int32_t handle, PadState* states, std::int32_t count);
std::int32_t scePadGetControllerInformation(std::int32_t handle, PadControllerInformation* info);
std::int32_t scePadSetVibration(std::int32_t handle, const PadVibration* vibration);
std::int32_t scePadSetLightBar(std::int32_t handle, const PadColor* color);
std::int32_t scePadResetLightBar(std::int32_t handle);
std::int32_t scePadResetOrientation(std::int32_t handle);
std::int32_t scePadSetFlag(std::int32_t handle, std::int32_t flag);

/// Test support: forgets the library's state (init, open, gamepad, counters, holds).
void ResetPadForTest();

} // namespace runtime::input

void* runtime_pad_resolve(const char* canonical_name);
void runtime_pad_report();
/// Called by the in-game menu when it closes: the game sees circle tapped twice.
void runtime_pad_press_cancel();
