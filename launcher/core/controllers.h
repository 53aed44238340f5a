// The game controllers that are connected, as the Controllers page shows
// them: a recognisable name and the vendor and product numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/core/text.h"

namespace kv8l {

struct Controller {
    std::string name;
    std::string detail; // "VID 054C  PID 0CE6"
};

struct ControllerList {
    std::vector<Controller> list; // in the order found
    double scannedAt = -100.0;    // interface clock of the last scan
};

// The input-device list of the kernel: one block per device with its bus,
// vendor and product ("I:"), name ("N:") and handlers ("H:"); a joystick or
// gamepad has a "jsN" handler.
inline constexpr const char* kInputDevices = "/proc/bus/input/devices";

// "Xbox controller", "PlayStation 5 controller" (054C/0CE6 and 054C/0DF2),
// "PlayStation 4 controller", "Nintendo controller", "Steam Input
// controller", or empty for other vendors.
std::string VendorLabel(std::uint16_t vendor, std::uint16_t product);
// The display name from the product text and the vendor label.
std::string ControllerName(std::uint16_t vendor, std::uint16_t product,
                           const std::string& productText);

// Replaces the list with the connected joysticks and gamepads read from
// `devices`; without `force` nothing happens when the last scan is less than
// 3 seconds of `now` old. A device seen twice (several interfaces of one
// controller) is listed once. An unreadable list leaves the list empty.
void ScanControllers(ControllerList& controllers, bool force, double now,
                     const fs::path& devices = kInputDevices);

} // namespace kv8l
