// The launcher pages' logic: the Settings rows and sliders, the key capture's
// event rules and the names it writes against the host's input.ini reader,
// the Saves page's name-held requests, the Mods page's summary, conflicts and
// mods.json, the achievements reader and the DLSS and HD dialog rules.
#include <gtest/gtest.h>

#include <limits>

#include <imgui.h>

#include "launcher/app/capture.h"
#include "launcher/app/pages.h"
#include "launcher/app/ui_look.h"
#include "launcher/app/ui_state.h"
#include "launcher/core/text.h"
#include "runtime/input/bindings.h"
#include "tests/launcher/app/ui_state_fixture.h"
#include "tests/launcher/app/ui_test_util.h"
#include "tests/launcher/test_util.h"

namespace {

namespace fs = std::filesystem;
using kv8test::ReadFile;
using kv8test::TempDir;
using kv8test::WriteFile;
using kv8ui::g;

// The state fixture with input.ini and kv8port.ini loaded, the capture and
// the Saves page's requests cleared after each case.
class UiPages : public kv8test::UiFolders {
protected:
    // Clears any capture left by an earlier case before LoadState reads input.ini and kv8port.ini,
    // so a half-finished capture cannot carry into this case.
    void SetUp() override {
        UiFolders::SetUp();
        g.captureAction = -1;
        kv8ui::LoadState();
    }
    // g is one global shared by every case, so the capture, the Saves page's pending requests and
    // its message, and the mod list are emptied here to keep the next case from seeing them.
    void TearDown() override {
        UiFolders::TearDown();
        g.captureAction = -1;
        g.restoreRequest.clear();
        g.deleteRequest.clear();
        g.savesMessage.clear();
        g.mods.mods.clear();
    }
    // Draws `page` for a few frames in a window of its own.
    static void Draw(void (*page)(), int frames = 3) {
        // Each call makes a fresh headless ImGui context of the launcher's default size and
        // destroys it at the end, so no window or widget state carries between draws.
        kv8ui::CreateHeadlessContext(1280, 860);
        for (int f = 0; f < frames; ++f) {
            ImGui::NewFrame();
            ImGui::Begin("page");
            page();
            ImGui::End();
            ImGui::Render();
        }
        ImGui::DestroyContext();
    }
};

// The HUD row is offered for the wide and 16:10 sizes listed and refused for the 16:9 sizes and
// for text that does not parse as a positive WxH.
TEST(UiSettings, RowsAndSliders) {
    for (const char* res : {"2560x1080", "3440x1440", "5120x1440", "1920x1200"})
        EXPECT_TRUE(kv8ui::HudRowAvailable(res)) << res;
    for (const char* res : {"1920x1080", "2560x1440", "3840x2160", "abc", "0x0", "x1080"})
        EXPECT_FALSE(kv8ui::HudRowAvailable(res)) << res;
    // LeadingInt returns 0 when the text does not start with digits. Pacing is offered only above
    // 60, so 61 qualifies and 60 does not.
    EXPECT_EQ(kv8ui::LeadingInt("75"), 75);
    EXPECT_EQ(kv8ui::LeadingInt("abc"), 0);
    EXPECT_TRUE(kv8ui::PacingAvailable(kv8ui::LeadingInt("75")));
    EXPECT_FALSE(kv8ui::PacingAvailable(kv8ui::LeadingInt("60")));
    EXPECT_TRUE(kv8ui::PacingAvailable(61));
    // Unknown values show as a custom entry.
    const std::vector<kv8ui::Choice> rates = {{"60", "60 FPS (original)"}, {"120", "120 FPS"}};
    // A stored value that is in no choice gets the fallback index passed in, here -1, which the
    // page shows as a custom entry.
    EXPECT_EQ(kv8ui::ChoiceIndex("75", rates, -1), -1);

    // FOV goes through a slider position and back. The stored value snaps to the nearest 5 (72
    // gives 70, 73 gives 75) and is clamped to 70..150 (0 gives 70, 200 gives 150). Only 100
    // carries the "(game)" tag.
    const struct {
        int stored;
        int shown;
        const char* text;
    } fov[] = {{72, 70, "70%"},           {73, 75, "75%"}, {200, 150, "150%"},
               {100, 100, "100% (game)"}, {0, 70, "70%"},  {150, 150, "150%"}};
    for (const auto& row : fov) {
        const int value = kv8ui::FovValue(kv8ui::FovPosition(row.stored));
        EXPECT_EQ(value, row.shown) << row.stored;
        EXPECT_EQ(kv8ui::FovText(value), row.text) << row.stored;
    }
    // A position past the slider's end, such as one typed in, is clamped to the top value, 150.
    EXPECT_EQ(kv8ui::FovValue(99), 150); // a typed position stays in range

    // Depth of field maps to a position from 0 to 10 by dropping the last digit: 95 gives 9 and
    // shows "90%", not "100%". Values under 10, negatives included, show as Off, and 250 is
    // clamped to 10.
    const struct {
        int stored;
        int position;
        const char* text;
    } dof[] = {{9, 0, "Off"},     {95, 9, "90%"}, {100, 10, "100%"},
               {250, 10, "100%"}, {-5, 0, "Off"}, {10, 1, "10%"}};
    for (const auto& row : dof) {
        EXPECT_EQ(kv8ui::DofPosition(row.stored), row.position) << row.stored;
        EXPECT_EQ(kv8ui::DofText(row.stored), row.text) << row.stored;
    }
}

// Opening the page writes nothing: custom values stay, the HD switch without
// built levels is not written.
TEST_F(UiPages, SettingsPageWritesNothingByItself) {
    // frame_rate=75 matches no choice and fov=73 is not a multiple of 5, so merely drawing the
    // page must not snap or rewrite them. The byte-for-byte compare below checks this.
    const std::string text = "frame_rate=75\nanti_aliasing=DLAA\nfov=73\n";
    WriteFile(Data("kv8port.ini"), text);
    kv8ui::ReloadGameIni(true);
    // With no HD levels built, the HD switch must not be written when the page is drawn.
    g.hd.levels = 0;
    Draw(kv8ui::SettingsPage);
    EXPECT_EQ(ReadFile(Data("kv8port.ini")), text);
    EXPECT_FALSE(fs::exists(Data("launcher.ini")));
    // The settings page keeps a count of HD writes; it must stay 0 after three frames.
    EXPECT_EQ(kv8ui::SettingsCountsRef().hd, 0);
}

// Builds a zeroed SDL key event. Only the type, the scancode and the repeat flag are filled in,
// which is all CaptureRule reads in these cases.
SDL_Event Key(SDL_Scancode code, bool repeat = false, Uint32 type = SDL_KEYDOWN) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.scancode = code;
    e.key.repeat = repeat ? 1 : 0;
    return e;
}

// Builds a zeroed mouse button press at window coordinates (x, y).
SDL_Event Click(Uint8 button, int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = button;
    e.button.x = x;
    e.button.y = y;
    return e;
}

// Builds a zeroed wheel event. `flipped` sets SDL's flipped direction, under which the sign of y
// is reversed.
SDL_Event Wheel(int x, int y, bool flipped) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.x = x;
    e.wheel.y = y;
    e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
    return e;
}

// The cancel button's rectangle is {left, top, right, bottom}. Clicks on both corners pass
// through, so the edges count as inside, and one pixel right of the edge (161) binds. Only a left
// click inside the rectangle passes: the right click at (120, 210) binds. Repeats, key-ups, text
// input, Insert and media keys are swallowed, and Escape cancels. A wheel binds by the sign of y
// after undoing the flip. A sideways wheel and mouse motion pass.
TEST(UiCapture, EventRules) {
    using O = kv8ui::CaptureOutcome;
    const float cancel[4] = {100, 200, 160, 230};
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    const struct {
        const char* what;
        SDL_Event event;
        O::Kind kind;
        const char* name;
    } rows[] = {
        {"space", Key(SDL_SCANCODE_SPACE), O::Bind, "Space"},
        {"repeat", Key(SDL_SCANCODE_SPACE, true), O::Swallow, ""},
        {"key up", Key(SDL_SCANCODE_SPACE, false, SDL_KEYUP), O::Swallow, ""},
        {"text", text, O::Swallow, ""},
        {"escape", Key(SDL_SCANCODE_ESCAPE), O::Cancel, ""},
        {"insert", Key(SDL_SCANCODE_INSERT), O::Swallow, ""},
        {"media key", Key(SDL_SCANCODE_AUDIONEXT), O::Swallow, ""},
        {"keypad enter", Key(SDL_SCANCODE_KP_ENTER), O::Bind, "Keypad Enter"},
        {"right ctrl", Key(SDL_SCANCODE_RCTRL), O::Bind, "Right Ctrl"},
        {"cancel top-left edge", Click(SDL_BUTTON_LEFT, 100, 200), O::Pass, ""},
        {"cancel bottom-right edge", Click(SDL_BUTTON_LEFT, 160, 230), O::Pass, ""},
        {"left outside", Click(SDL_BUTTON_LEFT, 161, 230), O::Bind, "Mouse Left"},
        {"right", Click(SDL_BUTTON_RIGHT, 120, 210), O::Bind, "Mouse Right"},
        {"middle", Click(SDL_BUTTON_MIDDLE, 5, 5), O::Bind, "Mouse Middle"},
        {"x1", Click(SDL_BUTTON_X1, 5, 5), O::Bind, "Mouse 4"},
        {"x2", Click(SDL_BUTTON_X2, 5, 5), O::Bind, "Mouse 5"},
        {"wheel up", Wheel(0, 1, false), O::Bind, "Wheel Up"},
        {"wheel down", Wheel(0, -2, false), O::Bind, "Wheel Down"},
        {"flipped up", Wheel(0, -1, true), O::Bind, "Wheel Up"},
        {"flipped down", Wheel(0, 1, true), O::Bind, "Wheel Down"},
        {"sideways", Wheel(1, 0, false), O::Pass, ""},
        {"motion", motion, O::Pass, ""},
    };
    for (const auto& row : rows) {
        // CaptureRule reads only the event and the rectangle, so it can be tested without a
        // context or g.
        const O out = kv8ui::CaptureRule(row.event, cancel);
        EXPECT_EQ(out.kind, row.kind) << row.what;
        EXPECT_EQ(out.name, row.name) << row.what;
    }
}

// Slot 0 is the first of the two '|'-separated names, so Space replaces "L" and the second slot
// stays as it was.
TEST_F(UiPages, CaptureBindsSavesAndEnds) {
    g.captureAction = 1; // circle: "L|Mouse Middle"
    g.captureSlot = 0;
    EXPECT_TRUE(kv8ui::CaptureEvent(Key(SDL_SCANCODE_SPACE)));
    EXPECT_EQ(g.captureAction, -1);
    const std::string text = ReadFile(Data("input.ini"));
    EXPECT_NE(text.find("key.circle=Space|Mouse Middle\n"), std::string::npos) << text;
    // The cross line stays as it was, so a bind rewrites only the action being captured.
    EXPECT_NE(text.find("key.cross=M\n"), std::string::npos) << text;

    // Escape ends a capture without writing.
    g.captureAction = 0;
    // The file stamp taken before Escape shows the file was not rewritten. Its time and size must
    // match afterwards.
    const kv8l::FileStamp before = kv8l::FileStampOf(Data("input.ini"));
    EXPECT_TRUE(kv8ui::CaptureEvent(Key(SDL_SCANCODE_ESCAPE)));
    EXPECT_EQ(g.captureAction, -1);
    EXPECT_EQ(kv8l::FileStampOf(Data("input.ini")), before);
}

TEST(UiCapture, ResetsKeepTheOtherPagesPart) {
    kv8l::InputConfig c;
    c.Defaults();
    c.keys[0][0] = "Q";
    c.padmap[0] = "y";
    c.pad_invert_y = true;
    c.mouse_sensitivity = 3.0f;
    kv8l::InputConfig keys = c;
    kv8ui::ResetKeys(keys);
    EXPECT_EQ(keys.keys[0][0], "M");
    EXPECT_EQ(keys.padmap[0], "y");
    EXPECT_TRUE(keys.pad_invert_y);
    EXPECT_FLOAT_EQ(keys.mouse_sensitivity, 1.0f);
    kv8l::InputConfig pads = c;
    kv8ui::ResetPadButtons(pads);
    EXPECT_EQ(pads.padmap[0], "a");
    EXPECT_FALSE(pads.pad_invert_y);
    EXPECT_EQ(pads.keys[0][0], "Q");
    EXPECT_FLOAT_EQ(pads.mouse_sensitivity, 3.0f);
    // The lookup is case-sensitive: "a" is index 0, while "A" matches nothing and gets the last
    // index.
    EXPECT_EQ(kv8ui::PadButtonIndex("a"), 0);
    EXPECT_EQ(kv8ui::PadButtonIndex("A"), kv8l::kPadButtonCount - 1);
}

// Every name the launcher writes reads back in the host's input.ini reader.
TEST(UiNames, LauncherNamesParseInTheHost) {
    namespace in = runtime::input;
    // Walks every SDL scancode. Those with a set-1 code must yield a name that the host parses
    // back to a key binding for that same scancode. Requiring at least 110 mapped codes stops a
    // near-empty table from passing.
    int mapped = 0;
    for (int sdl = 0; sdl < SDL_NUM_SCANCODES; ++sdl) {
        unsigned code = 0;
        bool extended = false;
        if (!kv8ui::Set1Code(static_cast<SDL_Scancode>(sdl), code, extended))
            continue;
        ++mapped;
        const std::string name = kv8l::ScanName(code, extended);
        ASSERT_FALSE(name.empty()) << sdl;
        EXPECT_EQ(in::ParseBind(name), in::MakeBinding(in::kKey, sdl)) << name;
    }
    EXPECT_GE(mapped, 110);
    for (const char* name : kv8l::kMouseNames)
        EXPECT_NE(in::ParseBind(name), 0u) << name;
    // The entry named "none" must parse to kPadNone, and every other pad button name must parse to
    // a real control.
    for (const kv8l::PadButton& b : kv8l::kPadButtons) {
        if (std::string(b.name) == "none")
            EXPECT_EQ(in::ParseGamepadControl(b.name), in::kPadNone);
        else
            EXPECT_NE(in::ParseGamepadControl(b.name), in::kPadNone) << b.name;
    }
    kv8l::InputConfig c;
    c.Defaults();
    in::Bindings bindings;
    // The defaults' text, as written by Text(), must give 0 from the host's ApplyBindingsText.
    EXPECT_EQ(in::ApplyBindingsText(c.Text(), bindings, "defaults"), 0);
    // Fills the pad actions with the button names from index 6 onward, so a second set of names
    // goes through the host's reader.
    for (int i = 0; i < kv8l::kPadActionCount; ++i)
        c.padmap[static_cast<std::size_t>(i)] =
            kv8l::kPadButtons[static_cast<std::size_t>(i + 6)].name;
    EXPECT_EQ(in::ApplyBindingsText(c.Text(), bindings, "pads"), 0);
}

// Backups are listed newest first, so the older of the two sits at index 1.
TEST_F(UiPages, SavesRequestsHoldTheBackupsName) {
    const fs::path saves = Data("user/savedata/1/KVXX00001/S");
    const fs::path backups = Data("user/savedata_backups");
    WriteFile(saves / "data.bin", "now");
    WriteFile(backups / "20250101-100000/savedata/1/KVXX00001/S/data.bin", "first");
    WriteFile(backups / "20250102-100000/savedata/1/KVXX00001/S/data.bin", "second");
    kv8ui::RefreshSaves(true);
    ASSERT_EQ(g.backups.size(), 2u);
    ASSERT_EQ(g.backups[1].name, "20250101-100000");
    // The request holds the backup's folder name, not its index. After the list shifts, index 1 is
    // the middle backup, yet the restore still brings back "first".
    g.restoreRequest = g.backups[1].name;
    // A newer backup appears before the confirmation: the list shifts.
    WriteFile(backups / "20250103-100000/savedata/1/KVXX00001/S/data.bin", "third");
    kv8ui::RefreshSaves(true);
    ASSERT_EQ(g.backups[1].name, "20250102-100000");
    kv8ui::ConfirmRestore();
    EXPECT_TRUE(g.restoreRequest.empty());
    EXPECT_FALSE(g.savesFailed) << g.savesMessage;
    EXPECT_EQ(ReadFile(saves / "data.bin"), "first");

    // A vanished backup: the confirmation does nothing.
    kv8ui::RefreshSaves(true);
    // The request names a backup whose folder is deleted before the confirmation. FindBackup then
    // returns null, and ConfirmDelete must clear the request without changing the message.
    g.deleteRequest = "20250102-100000";
    fs::remove_all(backups / "20250102-100000");
    kv8ui::RefreshSaves(true);
    EXPECT_EQ(kv8ui::FindBackup(g.backups, g.deleteRequest), nullptr);
    const std::string message = g.savesMessage;
    kv8ui::ConfirmDelete();
    EXPECT_TRUE(g.deleteRequest.empty());
    EXPECT_EQ(g.savesMessage, message);

    // KeepIndex maps a stored keep count to the index of its choice: "7" gives 0, "5" gives 2 and
    // "10" gives 3.
    EXPECT_EQ(kv8ui::KeepIndex("7"), 0);
    EXPECT_EQ(kv8ui::KeepIndex("5"), 2);
    EXPECT_EQ(kv8ui::KeepIndex("10"), 3);
}

// Builds a mod whose id and name are both `name`, enabled unless `on` is false.
kv8l::ModInfo Mod(const std::string& name, const std::string& pool,
                  std::vector<kv8l::ModEntry> entries = {}, bool on = true) {
    kv8l::ModInfo m;
    m.id = name;
    m.name = name;
    m.model_pool = pool;
    m.entries = std::move(entries);
    m.enabled = on;
    return m;
}

// The merged pool takes the larger value at each comma position across enabled mods: 0x70000 vs
// 0x50000 gives 0x70000, with 0x30000 second. Set values never come out below 0x69000 first and
// 0x19000 second, so 0x1000 gives 0x69000. Disabled mods are ignored, and an empty pool stays
// empty.
TEST(UiMods, PoolSummaryAndConflicts) {
    const struct {
        std::vector<std::pair<std::string, bool>> pools;
        const char* want;
    } rows[] = {
        {{{"0x70000", true}, {"0x50000,0x30000", true}}, "0x70000,0x30000"},
        {{{"0x1000", true}}, "0x69000"},
        {{{"0x1000,0x10", true}}, "0x69000,0x19000"},
        {{{"0x1000", true}, {"0x90000,0x40000", false}}, "0x69000"},
        {{{"", true}}, ""},
    };
    for (const auto& row : rows) {
        kv8l::ModLibrary lib;
        for (const auto& [pool, on] : row.pools)
            lib.mods.push_back(Mod("m", pool, {}, on));
        EXPECT_EQ(kv8l::MergedModelPool(lib), row.want);
    }

    kv8l::ModLibrary lib;
    lib.mods.push_back(Mod("Alpha", "", {{"LINKDATA0", 12, 10}}));
    // A single replaced entry is written as "entry", not "entries".
    EXPECT_EQ(kv8ui::ModsSummary(lib), "1 of 1 mods enabled, 1 entry replaced");
    lib.mods.push_back(Mod("Beta", "0x70000", {{"LINKDATA0", 12, 5}, {"LINKDATA1", 3, 5}}));
    lib.mods.push_back(Mod("Off", "", {{"LINKDATA0", 12, 5}}, false));
    // Only enabled mods count. Alpha and Beta both replace LINKDATA0:12, which counts once, plus
    // Beta's LINKDATA1:3, so the count is 2. The pool is shown only when it is not empty.
    EXPECT_EQ(kv8ui::ModsSummary(lib),
              "2 of 3 mods enabled, 2 entries replaced, model pool 0x70000 (KV8_MODEL_POOL)");
    // Only LINKDATA0:12 is replaced by more than one enabled mod; Off's copy is left out because
    // Off is disabled. The mod lowest in the list wins.
    const std::vector<std::string> lines = kv8ui::ConflictLines(lib);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "LINKDATA0:12 is replaced by \"Alpha\", \"Beta\": \"Beta\" wins (lowest "
                        "in the list).");
    // Moving Beta to the top leaves Alpha lowest, so Alpha now wins.
    ASSERT_TRUE(kv8ui::MoveMod(lib, 1, 0));
    EXPECT_NE(kv8ui::ConflictLines(lib)[0].find("\"Alpha\" wins"), std::string::npos);
    // A move to index -1, or to 3 in a three-mod list, is refused and returns false.
    EXPECT_FALSE(kv8ui::MoveMod(lib, 0, -1));
    EXPECT_FALSE(kv8ui::MoveMod(lib, 2, 3));

    // Six entries are shown in full, and only the ones past six get a "+N more" line.
    EXPECT_EQ(kv8ui::MoreEntriesText(6), "");
    EXPECT_EQ(kv8ui::MoreEntriesText(7), "+1 more");
    // 1536 bytes is 1.5 KB and shows as 2 KB.
    EXPECT_EQ(kv8ui::EntryBadge({"LINKDATA0", 12, 1536}), "LINKDATA0 : 12  2 KB");

    // A line ending "(conflict)" is amber, and an ENV line without it is gold. A "kv8_mods:" line
    // or a "Failed" line is an error. Anything else takes the normal text colour.
    const struct {
        const char* line;
        std::uint32_t colour;
    } tool[] = {{"ENV VT_X=1 (conflict)", kv8ui::colour::kAmber},
                {"ENV VT_X=1", 0xD9B45F},
                {"kv8_mods: bad zip", kv8ui::colour::kError},
                {"Failed (exit 2)", kv8ui::colour::kError},
                {"built 3 entries", kv8ui::colour::kText}};
    for (const auto& row : tool)
        EXPECT_EQ(kv8ui::ToolLineColour(row.line), row.colour) << row.line;
}

// A move rewrites mods.json with the new order, byte for byte.
TEST_F(UiPages, MoveRewritesModsJson) {
    // The fixtures give three mods, with gamma disabled. After Beta moves to the top, mods.json
    // must hold the new order, keep gamma in the disabled list and use this exact layout.
    kv8test::WritePageFixtures(dir_ / "data");
    kv8l::ScanMods(g.mods, g.paths, now_);
    ASSERT_EQ(g.mods.mods.size(), 3u);
    ASSERT_TRUE(kv8ui::MoveMod(g.mods, 1, 0));
    kv8ui::WriteModsConfig();
    EXPECT_EQ(ReadFile(Data("user/mods.json")),
              "{\n  \"enabled\": true,\n  \"order\": [\"beta\", \"alpha\", \"gamma\"],\n"
              "  \"disabled\": [\"gamma\"]\n}\n");
    // In screenshot mode WriteModsConfig writes nothing: the second move makes the order alpha,
    // beta in memory, but the file still reads beta, alpha.
    g.screenshotMode = true;
    ASSERT_TRUE(kv8ui::MoveMod(g.mods, 1, 0));
    kv8ui::WriteModsConfig();
    g.screenshotMode = false;
    EXPECT_NE(ReadFile(Data("user/mods.json")).find("[\"beta\", \"alpha\""), std::string::npos);
}

// Each of the 11 objects becomes an entry, and the bare 5 is skipped. A missing name falls back to
// the id. unlocked_at true means unlocked with no time text, and null means locked. Times in
// seconds and in milliseconds give the same text. An unparsable string is shown as it is. The
// grade is lower-cased, and a non-boolean hidden counts as false. An icon is joined to the user
// folder only when it is relative with no parent steps, in either slash style.
TEST(UiAchievements, Reader) {
    std::vector<kv8ui::Achievement> list;
    const fs::path user = "/data/user";
    EXPECT_EQ(
        kv8ui::ParseAchievements(
            R"([{"id": 12}, {"id": 1, "unlocked_unix": 0, "unlocked_at": true},)"
            R"( {"id": 2, "unlocked_unix": 0, "unlocked_at": null},)"
            R"( {"id": 3, "unlocked_at": 1738367999000}, {"id": 4, "unlocked_at": 1738367999},)"
            R"( {"id": 5, "unlocked_at": "2025-01-31T23:59:59Z"}, {"id": 6, "unlocked_at": "yesterday"},)"
            R"( {"id": 7, "grade": "GOLD", "hidden": "yes", "icon": "achievements/7.png"},)"
            R"( {"id": 8, "icon": "../../etc/passwd"}, {"id": 9, "icon": "/etc/x.png"},)"
            R"( {"id": 10, "icon": "a\\..\\..\\b.png"}, 5])",
            user, list),
        "");
    ASSERT_EQ(list.size(), 11u);
    EXPECT_EQ(list[0].name, "12");
    EXPECT_FALSE(list[0].unlocked);
    EXPECT_TRUE(list[1].unlocked);
    EXPECT_EQ(list[1].unlockedText, "");
    EXPECT_FALSE(list[2].unlocked);
    EXPECT_TRUE(list[3].unlocked);
    EXPECT_EQ(list[3].unlockedText, list[4].unlockedText); // ms and s of one moment
    EXPECT_EQ(list[5].unlockedText, "2025-01-31 23:59");
    EXPECT_EQ(list[6].unlockedText, "yesterday");
    EXPECT_EQ(list[7].grade, "gold");
    EXPECT_FALSE(list[7].hidden);
    EXPECT_EQ(list[7].icon, user / "achievements/7.png");
    EXPECT_TRUE(list[8].icon.empty());
    EXPECT_TRUE(list[9].icon.empty());
    EXPECT_TRUE(list[10].icon.empty());

    // A top-level object is accepted only through an "achievements" list. Any other key or a bare
    // string is an error, and broken JSON gives a message with the "achievements.json: " prefix.
    EXPECT_EQ(kv8ui::ParseAchievements(R"({"achievements": [{"id": 1}]})", user, list), "");
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(kv8ui::ParseAchievements(R"({"list": []})", user, list),
              "achievements.json: expected a list");
    EXPECT_EQ(kv8ui::ParseAchievements(R"("text")", user, list),
              "achievements.json: expected a list");
    EXPECT_EQ(kv8ui::ParseAchievements("[", user, list).rfind("achievements.json: ", 0), 0u);

    EXPECT_EQ(kv8ui::GradeLabel("gold"), "Gold");
    EXPECT_EQ(kv8ui::GradeColour("gold"), 0xD9B45Fu);
    EXPECT_EQ(kv8ui::GradeColour("silver"), 0xC4C4CCu);
    EXPECT_EQ(kv8ui::GradeColour("platinum"), 0xBED6E6u);
    EXPECT_EQ(kv8ui::GradeColour("special"), 0xC4804Cu);
    EXPECT_EQ(kv8ui::GradeLabel("special"), "Special");
    // The second column appears only when the width is above 900 units at the given scale.
    EXPECT_EQ(kv8ui::AchievementColumns(900 * 1.25f, 1.25f), 1);
    EXPECT_EQ(kv8ui::AchievementColumns(901 * 1.25f, 1.25f), 2);
    EXPECT_TRUE(kv8ui::FilterPasses(1, true));
    EXPECT_FALSE(kv8ui::FilterPasses(2, true));
}

// The page reads the file again after a rewrite within the same second.
TEST_F(UiPages, AchievementsReloadOnAnyRewrite) {
    // The write time is set back to its old value after the rewrite, so only the content and size
    // change, and the page must still load two entries. Once the file is gone, the list is empty
    // with no error.
    const fs::path file = Data("user/achievements.json");
    WriteFile(file, R"([{"id": 1}])");
    kv8ui::LoadAchievements();
    ASSERT_EQ(kv8ui::AchievementList().size(), 1u);
    const auto time = fs::last_write_time(file);
    WriteFile(file, R"([{"id": 1}, {"id": 2}])");
    fs::last_write_time(file, time);
    kv8ui::LoadAchievements();
    EXPECT_EQ(kv8ui::AchievementList().size(), 2u);
    fs::remove(file);
    kv8ui::LoadAchievements();
    EXPECT_TRUE(kv8ui::AchievementList().empty());
    EXPECT_TRUE(kv8ui::AchievementError().empty());
}

TEST(UiDialogs, DlssRule) {
    // The bits of m run through all eight combinations of consent, downloading and running.
    // Download is enabled only with consent and nothing else under way.
    for (int m = 0; m < 8; ++m) {
        const bool consent = m & 1, downloading = m & 2, running = m & 4;
        EXPECT_EQ(kv8ui::DlssDownloadEnabled(consent, downloading, running),
                  consent && !downloading && !running)
            << m;
    }
}

// Remaining work is (10 - 4) + (5 - 0) + (2 - 2) = 11. Free space exactly equal to the need plus
// kHdDiskMargin allows a build, and one byte less refuses it.
TEST(UiDialogs, HdTextsAndRules) {
    kv8ui::HdReport r;
    r.known = true;
    r.total[0] = 10;
    r.done[0] = 4;
    r.total[1] = 5;
    r.total[2] = 2;
    r.done[2] = 2;
    r.diskNeeded = 1000;
    r.diskFree = 1000 + kv8ui::kHdDiskMargin;
    EXPECT_EQ(kv8ui::HdRemaining(r), 11);
    EXPECT_EQ(kv8ui::HdStatusText(r), std::string("To make:  ") + kv8l::kHdLevelNames[0] +
                                          ": 6 (4 made already);  " + kv8l::kHdLevelNames[1] +
                                          ": 5;  " + kv8l::kHdLevelNames[2] +
                                          ": 0 (2 made already)");
    EXPECT_TRUE(kv8ui::HdBuildEnabled(r, false, false, false));
    r.diskFree -= 1;
    EXPECT_FALSE(kv8ui::HdBuildEnabled(r, false, false, false));
    r.diskFree += 1;
    // Once need is set, the build is enabled only when the second argument is true, and either of
    // the last two arguments being true disables it again.
    r.need = 41;
    EXPECT_FALSE(kv8ui::HdBuildEnabled(r, false, false, false));
    EXPECT_TRUE(kv8ui::HdBuildEnabled(r, true, false, false));
    EXPECT_FALSE(kv8ui::HdBuildEnabled(r, true, true, false));
    EXPECT_FALSE(kv8ui::HdBuildEnabled(r, true, false, true));
    // A figure near 2^64 does not wrap into a small one.
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // The first figure must reach the second plus the margin. Adding the margin to top - 5 would
    // wrap past 2^64 to a small value and wrongly allow the build, so the check must not wrap.
    EXPECT_FALSE(kv8ui::HdDiskRoom(top, top - 5));
    EXPECT_FALSE(kv8ui::HdDiskRoom(top, top));
    EXPECT_TRUE(kv8ui::HdDiskRoom(top, top - kv8ui::kHdDiskMargin));
    // An unknown report counts nothing as remaining and never enables a build.
    r.known = false;
    EXPECT_EQ(kv8ui::HdRemaining(r), 0);
    EXPECT_FALSE(kv8ui::HdBuildEnabled(r, true, false, false));
    // A known report with no totals has nothing to make, so it shows the finished text and keeps
    // the build disabled.
    kv8ui::HdReport done;
    done.known = true;
    EXPECT_EQ(kv8ui::HdStatusText(done), "Everything is built already.");
    EXPECT_FALSE(kv8ui::HdBuildEnabled(done, true, false, false));
}

} // namespace
