// Game option overrides (depth of field, camera and object motion blur).

#include "extras/vt_game.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "gpu/shim/settings/vt_settings.h"
#include "runtime/loader.h"
#include "runtime/memory.h"

// The runtime's image and memory map, referenced weakly: the recording thread's library does not
// take the loader along; the host program links both, a program without them sees null.
extern "C" std::uint8_t* vt_image_base __attribute__((weak));
const BootFile& loader_boot_file() __attribute__((weak));
int runtime_memory_is_mapped(std::uint64_t address, std::uint64_t length) __attribute__((weak));

namespace VtGame {

namespace {

constexpr std::array<OptionInfo, kOptionCount> kOptions{{
    {"dof", "Depth of field",
     "The game's own \"Enable Depth of Field\" switch (developer Rendering menu). Off = no "
     "distance blur."},
    {"camera_motion_blur", "Camera motion blur",
     "The game's \"Enable Camera Motion Blur\": blur when the camera turns."},
    {"object_motion_blur", "Object motion blur",
     "The game's \"Enable Object Motion Blur\": blur on moving characters and objects."},
}};

struct Location {
    std::uint64_t slot;   ///< offset in the game image of the object pointer
    std::uint64_t offset; ///< offset of the switch byte in the object
};
// Fixed by the one game build the patch files target.
constexpr std::array<Location, kOptionCount> kLocations{{
    {0x94ac10, 0x87},
    {0x94abd8, 0x1b9},
    {0x94abd8, 0x1ba},
}};

std::array<bool, kOptionCount> g_forced{};
std::array<int, kOptionCount> g_saved{-1, -1, -1};

std::uint8_t* RealImageBase() {
    return &vt_image_base != nullptr ? vt_image_base : nullptr;
}
std::uint64_t RealImageSize() {
    return loader_boot_file != nullptr ? loader_boot_file().image_size : 0;
}
bool RealIsMapped(std::uint64_t address, std::uint64_t length) {
    return runtime_memory_is_mapped != nullptr && runtime_memory_is_mapped(address, length) != 0;
}

Memory RealMemory() {
    return Memory{&RealImageBase, &RealImageSize, &RealIsMapped};
}

Memory g_memory = RealMemory();

std::atomic<bool>& Setting(VtSettings::Values& values, int option) {
    switch (option) {
    case Dof:
        return values.game_dof;
    case CameraMotionBlur:
        return values.game_camera_motion_blur;
    default:
        return values.game_object_motion_blur;
    }
}

/// The switch byte of an option, or null when the slot holds no object or the object does not
/// lie in the game image or in mapped guest memory (a stale or foreign pointer counts as none).
std::uint8_t* SwitchByte(std::uint8_t* base, std::uint64_t image_size, int option) {
    const Location& at = kLocations[static_cast<std::size_t>(option)];
    if (image_size != 0 && at.slot + sizeof(std::uint64_t) > image_size) {
        return nullptr;
    }
    std::uint64_t object = 0;
    std::memcpy(&object, base + at.slot, sizeof(object));
    if (object == 0) {
        return nullptr;
    }
    const std::uint64_t address = object + at.offset;
    const auto image = reinterpret_cast<std::uint64_t>(base);
    const bool in_image = image_size != 0 && address >= image && address - image < image_size;
    if (!in_image && !g_memory.is_mapped(address, 1)) {
        return nullptr;
    }
    return reinterpret_cast<std::uint8_t*>(address);
}

} // namespace

const OptionInfo& Options(int option) {
    return kOptions[static_cast<std::size_t>(option)];
}

Memory& GetMemory() {
    return g_memory;
}

void Apply() {
    std::uint8_t* const base = g_memory.image_base();
    if (base == nullptr) {
        return;
    }
    const std::uint64_t image_size = g_memory.image_size();
    VtSettings::Values& v = VtSettings::Get();
    for (int option = 0; option < kOptionCount; ++option) {
        std::uint8_t* const byte = SwitchByte(base, image_size, option);
        if (byte == nullptr) {
            continue;
        }
        const auto i = static_cast<std::size_t>(option);
        std::atomic_ref<std::uint8_t> value{*byte};
        if (!Setting(v, option).load()) {
            if (!g_forced[i]) {
                g_saved[i] = value.load(std::memory_order_relaxed);
                g_forced[i] = true;
                std::printf("Game option %s: forced off (game value %d)\n", kOptions[i].key,
                            g_saved[i]);
            }
            value.store(0, std::memory_order_relaxed);
        } else if (g_forced[i]) {
            value.store(static_cast<std::uint8_t>(g_saved[i]), std::memory_order_relaxed);
            g_forced[i] = false;
            std::printf("Game option %s: game value %d restored\n", kOptions[i].key, g_saved[i]);
        }
    }
}

void Testing::Reset() {
    g_forced = {};
    g_saved = {-1, -1, -1};
    g_memory = RealMemory();
}

bool Testing::Forced(int option) {
    return g_forced[static_cast<std::size_t>(option)];
}

int Testing::Saved(int option) {
    return g_saved[static_cast<std::size_t>(option)];
}

} // namespace VtGame
