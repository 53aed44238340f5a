// The key-binding file: defaults, load over them, the whole-file writer, the
// captured-key binding rule and the scan-code names.
#include <gtest/gtest.h>

#include "launcher/core/input_config.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using kv8l::InputConfig;
using kv8test::ReadFile;
using kv8test::TempDir;
using kv8test::WriteFile;

// Index of an action in kActions by name. An unknown name records a failure but returns 0, so the
// test goes on.
int Action(const std::string& name) {
    for (int i = 0; i < kv8l::kActionCount; ++i) {
        if (name == kv8l::kActions[i].name)
            return i;
    }
    ADD_FAILURE() << name;
    return 0;
}

// The exact text Defaults() then Text() must give: the comment line, key.<action> lines with a
// second key after '|', pad.<action> lines for the buttons and d-pad but not the sticks, then the
// mouse and invert settings, sensitivity in two decimals.
std::string DefaultsText() {
    return "# Controls (in-game menu: KEYBOARD tab; KV8 launcher: Keyboard / Controllers). "
           "key.<action>=<key>[|<second key>]\n"
           "key.cross=M|Space\nkey.circle=L|Mouse Middle\nkey.square=J|Mouse "
           "Left\nkey.triangle=I|Mouse Right\n"
           "key.l1=Left Shift\nkey.r1=O\nkey.l2=/\nkey.r2=.\nkey.l3=Left "
           "Ctrl\nkey.r3=R\nkey.options=,|Escape\n"
           "key.touchpad=F1\nkey.up=2|Up\nkey.down=Down\nkey.left=1|Left\nkey.right=3|Right\nkey."
           "ls_up=W\n"
           "key.ls_down=S\nkey.ls_left=A\nkey.ls_right=D\nkey.rs_up=T\nkey.rs_down=G\nkey.rs_left="
           "F\n"
           "key.rs_right=H\n"
           "pad.cross=a\npad.circle=b\npad.square=x\npad.triangle=y\npad.l1=leftshoulder\npad.r1="
           "rightshoulder\n"
           "pad.l2=lefttrigger\npad.r2=righttrigger\npad.l3=leftstick\npad.r3=rightstick\npad."
           "options=start\n"
           "pad.touchpad=back\npad.up=dpup\npad.down=dpdown\npad.left=dpleft\npad.right=dpright\n"
           "mouse_look=1\nmouse_sensitivity=1.00\nmouse_invert_y=0\npad_invert_y=0\n";
}

TEST(InputConfig, DefaultsWriteTheFullFile) {
    InputConfig c;
    c.Defaults();
    EXPECT_EQ(c.Text(), DefaultsText());
}

// Split cuts at the first '|' and trims both halves, so later bars stay in the second half;
// without a bar the second half is empty.
TEST(InputConfig, SplitTakesTheFirstBarOnly) {
    std::string a, b;
    InputConfig::Split(" a | b|c ", a, b);
    EXPECT_EQ(a, "a");
    EXPECT_EQ(b, "b|c");
    InputConfig::Split("Space", a, b);
    EXPECT_EQ(a, "Space");
    EXPECT_EQ(b, "");
}

TEST(InputConfig, LoadOverDefaultsAndRoundTrip) {
    TempDir dir;
    const fs::path ini = dir / "input.ini";
    InputConfig c;
    c.Load(ini); // missing: the defaults
    EXPECT_EQ(c.loadedStamp.ns, 0);
    EXPECT_EQ(c.Text(), DefaultsText());

    // Each line overrides one default: key.up= clears both keys of up, key.cross=Q clears cross's
    // second key and loses its CR, names with no such action such as pad.ls_up are skipped, abc
    // keeps sensitivity 1.0 and pad_invert_y=2 reads as on.
    WriteFile(ini, "# hand comment\nkey.up=\nkey.cross=Q\r\npad.cross=A\npad.ls_up=b\nunknown=1\n"
                   "mouse_sensitivity=abc\nmouse_look=0\npad_invert_y=2\n");
    c.Load(ini);
    EXPECT_NE(c.loadedStamp.ns, 0);
    EXPECT_EQ(c.keys[Action("up")][0], "");
    EXPECT_EQ(c.keys[Action("up")][1], "");
    EXPECT_EQ(c.keys[Action("down")][0], "Down");
    EXPECT_EQ(c.keys[Action("cross")][0], "Q");
    EXPECT_EQ(c.keys[Action("cross")][1], "");
    EXPECT_EQ(c.padmap[Action("cross")], "a");
    EXPECT_FALSE(c.mouse_look);
    EXPECT_TRUE(c.pad_invert_y);
    EXPECT_FLOAT_EQ(c.mouse_sensitivity, 1.0f);

    c.mouse_sensitivity = 2.345f;
    // Save writes the whole file from the fields, so the hand comment is gone, an empty binding
    // still gets its line, and 2.345 is written with two decimals as 2.35; loading that file gives
    // the same text again.
    c.Save(ini);
    const std::string saved = ReadFile(ini);
    EXPECT_EQ(saved.find("hand comment"), std::string::npos);
    EXPECT_NE(saved.find("\nkey.up=\n"), std::string::npos);
    EXPECT_NE(saved.find("\nmouse_sensitivity=2.35\n"), std::string::npos) << saved;
    InputConfig back;
    back.Load(ini);
    EXPECT_EQ(back.Text(), saved);

    // A negative sensitivity gives 1.0, while a leading number with junk after it, as in 0.5x, is
    // read.
    WriteFile(ini, "mouse_sensitivity=-2\n");
    c.Load(ini);
    EXPECT_FLOAT_EQ(c.mouse_sensitivity, 1.0f);
    WriteFile(ini, "mouse_sensitivity=0.5x\n");
    c.Load(ini);
    EXPECT_FLOAT_EQ(c.mouse_sensitivity, 0.5f);
}

// Reload reads the file again only when its FileStamp, time and size, differs from loadedStamp.
TEST(InputConfig, ReloadWhenTheFileTimeOrSizeChanged) {
    TempDir dir;
    const fs::path ini = dir / "input.ini";
    InputConfig c;
    c.Defaults();
    c.Save(ini);
    const auto written = fs::last_write_time(ini);
    // A rewrite within the same time stamp but of another size is seen (an
    // edit within the same second is not lost).
    WriteFile(ini, "key.r1=P\n");
    // Putting the old time back leaves only the size different from the saved defaults.
    fs::last_write_time(ini, written);
    c.Reload(ini);
    EXPECT_EQ(c.keys[Action("r1")][0], "P");
    // Unchanged since the load: not read again.
    std::string same = ReadFile(ini);
    // Index 7 is the P of "key.r1=P\n", so the size stays the same.
    same[7] = 'Q';
    const kv8l::FileStamp loaded = c.loadedStamp;
    WriteFile(ini, same);
    fs::last_write_time(ini, written);
    // Confirms the stamp really is unchanged, so the check below shows Reload skipping the read.
    ASSERT_EQ(kv8l::FileStampOf(ini), loaded);
    c.Reload(ini);
    EXPECT_EQ(c.keys[Action("r1")][0], "P");
    // A later time is read again.
    fs::last_write_time(ini, fs::file_time_type::clock::now() + std::chrono::seconds(5));
    c.Reload(ini);
    EXPECT_EQ(c.keys[Action("r1")][0], "Q");
}

// BindCaptured puts the name into the open slot, takes it out of every other slot (without regard
// to case, as "left shift" removes Left Shift from l1), closes the capture by setting action to -1
// and saves the file. Binding an action's own first key as its second swaps them; an empty name
// changes no key.
TEST(InputConfig, BindCapturedRules) {
    TempDir dir;
    const fs::path ini = dir / "input.ini";
    struct Row {
        const char* action;
        int slot;
        const char* name;
        std::vector<std::pair<const char*, std::string>> want; // action -> "key|second"
    } rows[] = {
        {"circle", 0, "Space", {{"cross", "M|"}, {"circle", "Space|Mouse Middle"}}},
        {"cross", 1, "M", {{"cross", "Space|M"}}},
        {"l1", 1, "K", {{"l1", "Left Shift|K"}}},
        {"r1", 0, "left shift", {{"l1", "|"}, {"r1", "left shift|"}}},
        {"up", 0, "", {{"up", "2|Up"}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        InputConfig c;
        c.Defaults();
        kv8l::KeyCapture cap{Action(r.action), r.slot};
        kv8l::BindCaptured(c, cap, r.name, ini);
        EXPECT_EQ(cap.action, -1);
        for (const auto& [action, keys] : r.want) {
            const auto& k = c.keys[Action(action)];
            EXPECT_EQ(k[0] + "|" + k[1], keys) << action;
        }
    }
    // A second key for an action without a key becomes its key.
    InputConfig c;
    c.Defaults();
    c.keys[Action("r1")] = {"", ""};
    kv8l::KeyCapture cap{Action("r1"), 1};
    kv8l::BindCaptured(c, cap, "Z", ini);
    EXPECT_EQ(c.keys[Action("r1")][0], "Z");
    EXPECT_EQ(c.keys[Action("r1")][1], "");
    // The saved file loads back to the same bindings.
    InputConfig back;
    back.Load(ini);
    EXPECT_EQ(back.Text(), c.Text());
    // No capture open: nothing happens.
    cap = {-1, 0};
    kv8l::BindCaptured(c, cap, "Y", ini);
    EXPECT_EQ(back.Text(), c.Text());
}

// ScanName gives the key name for a scan code and its extended flag; codes without a name, such as
// 0, 84 and 111, or 30 when extended, give "".
TEST(InputConfig, ScanNames) {
    struct Row {
        unsigned code;
        bool ext;
        const char* name;
    } rows[] = {{1, false, "Escape"},
                {2, false, "1"},
                {11, false, "0"},
                {14, false, "Backspace"},
                {28, false, "Return"},
                {29, false, "Left Ctrl"},
                {43, false, "\\"},
                {57, false, "Space"},
                {59, false, "F1"},
                {68, false, "F10"},
                {71, false, "Keypad 7"},
                {83, false, "Keypad ."},
                {84, false, ""},
                {86, false, "NonUSBackslash"},
                {88, false, "F12"},
                {100, false, "F13"},
                {110, false, "F23"},
                {111, false, ""},
                {0, false, ""},
                {28, true, "Keypad Enter"},
                {29, true, "Right Ctrl"},
                {72, true, "Up"},
                {83, true, "Delete"},
                {93, true, "Application"},
                {30, true, ""}};
    for (const Row& r : rows)
        EXPECT_EQ(kv8l::ScanName(r.code, r.ext), r.name) << r.code << " " << r.ext;
}

} // namespace
