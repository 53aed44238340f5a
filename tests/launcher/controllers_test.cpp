// Controller detection from the kernel's input-device list.
#include <gtest/gtest.h>

#include "launcher/core/controllers.h"
#include "test_util.h"

namespace {

using kv8test::TempDir;
using kv8test::WriteFile;

// The expectations show how a name is made: the kernel's name is trimmed (" Pro Controller "
// becomes "Pro Controller"); for the 054C and 057E vendor IDs a family label in parentheses
// follows after two spaces; Xbox and Steam names stay as given; an empty name falls back to a
// generic one, "Xbox controller" for vendor 045E and "Game controller" for an unknown vendor.
TEST(Controllers, Names) {
    EXPECT_EQ(kv8l::ControllerName(0x054C, 0x0CE6, "Wireless Controller"),
              "Wireless Controller  (PlayStation 5 controller)");
    EXPECT_EQ(kv8l::ControllerName(0x054C, 0x09CC, "Wireless Controller"),
              "Wireless Controller  (PlayStation 4 controller)");
    EXPECT_EQ(kv8l::ControllerName(0x045E, 0x0B13, "Xbox Wireless Controller"),
              "Xbox Wireless Controller");
    EXPECT_EQ(kv8l::ControllerName(0x057E, 0x2009, " Pro Controller "),
              "Pro Controller  (Nintendo controller)");
    EXPECT_EQ(kv8l::ControllerName(0x28DE, 0x11FF, "Steam Virtual Gamepad"),
              "Steam Virtual Gamepad");
    EXPECT_EQ(kv8l::ControllerName(0x1234, 0x0001, ""), "Game controller");
    EXPECT_EQ(kv8l::ControllerName(0x045E, 0x0001, ""), "Xbox controller");
    EXPECT_EQ(kv8l::ControllerName(0x1234, 0x0001, "Arcade Stick"), "Arcade Stick");
}

TEST(Controllers, ScanKeepsJoysticksOnceAndThrottles) {
    TempDir dir;
    const auto devices = dir / "devices";
    // The list holds a receiver with no js handler, two js entries of the same 054C:0CE6 pad, that
    // pad's motion-sensor entry with only an event handler, and an unnamed device whose js2 comes
    // before its event handler.
    WriteFile(devices, "I: Bus=0003 Vendor=046d Product=c52b Version=0111\n"
                       "N: Name=\"Logitech USB Receiver\"\n"
                       "H: Handlers=sysrq kbd leds event3\n"
                       "\n"
                       "I: Bus=0003 Vendor=054c Product=0ce6 Version=8111\n"
                       "N: Name=\"Wireless Controller\"\n"
                       "H: Handlers=event20 js0\n"
                       "\n"
                       "I: Bus=0003 Vendor=054c Product=0ce6 Version=8111\n"
                       "N: Name=\"Wireless Controller\"\n"
                       "H: Handlers=event21 js1\n"
                       "\n"
                       "I: Bus=0003 Vendor=054c Product=0ce6 Version=8111\n"
                       "N: Name=\"Wireless Controller Motion Sensors\"\n"
                       "H: Handlers=event22\n"
                       "\n"
                       "I: Bus=0005 Vendor=1234 Product=00ab Version=0001\n"
                       "N: Name=\"\"\n"
                       "H: Handlers=js2 event23\n");
    kv8l::ControllerList c;
    kv8l::ScanControllers(c, false, 0.0, devices);
    // Two remain: js0 and js1 share one vendor and product pair and are kept once, and the
    // nameless js2 device is the second.
    ASSERT_EQ(c.list.size(), 2u);
    EXPECT_EQ(c.list[0].name, "Wireless Controller  (PlayStation 5 controller)");
    // The IDs come from the lower-case hex of the list and are printed upper-case, four digits
    // each.
    EXPECT_EQ(c.list[0].detail, "VID 054C  PID 0CE6");
    EXPECT_EQ(c.list[1].name, "Game controller");
    EXPECT_EQ(c.list[1].detail, "VID 1234  PID 00AB");

    WriteFile(devices, "");
    // With the flag false, a scan at 2.9 (under three after the scan at 0.0) leaves the list as it
    // was although the file is now empty.
    kv8l::ScanControllers(c, false, 2.9, devices);
    EXPECT_EQ(c.list.size(), 2u);
    kv8l::ScanControllers(c, true, 2.9, devices);
    EXPECT_TRUE(c.list.empty());
    // A device list that cannot be read gives an empty list rather than an error.
    kv8l::ScanControllers(c, true, 3.0, dir / "missing");
    EXPECT_TRUE(c.list.empty());
}

} // namespace
