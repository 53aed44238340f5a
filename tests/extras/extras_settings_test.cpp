/*
 * Checks which keys the extras' SetSetting takes, how each value is clamped, rejected or dropped,
 * and what SaveSettings writes afterwards. Every test starts and ends with
 * VtExtras::Testing::Reset, and teardown also clears the VtSettings hooks and values so no state
 * reaches the next test. One test routes the keys through VtSettings::ApplyText and Serialize by
 * the extras_set and extras_save hooks. Another sends startup marks to a temporary file and checks
 * their format.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "extras/vt_extras.h"
#include "gpu/shim/settings/vt_settings.h"

namespace {

class Extras : public testing::Test {
protected:
    void SetUp() override {
        VtExtras::Testing::Reset();
    }
    void TearDown() override {
        VtExtras::Testing::Reset();
        // Clears the hooks ThroughTheSettingsFile installs before the values are reset, so later
        // tests' settings text no longer reaches the extras.
        VtSettings::SetHooks({});
        VtSettings::Reset();
    }
};

// Returns what SaveSettings writes for the current values; an empty result means every key holds a
// value it leaves out.
std::string Saved() {
    std::string out;
    VtExtras::SaveSettings(out);
    return out;
}

TEST_F(Extras, KeysAndValues) {
    struct Case {
        const char* key;
        const char* value;
        bool taken;
        const char* saved; // SaveSettings output after this one key
    };
    // Traced: save_backups 80 and the overlong number both save as 50, so larger values clamp to
    // 50, while 0, -3 and x5 save nothing; achievement_toasts 7 saves as 1, but yes saves nothing;
    // fov and the near miss save_backup are refused with false.
    const Case cases[] = {
        {"achievement_toasts", "1", true, "achievement_toasts=1\n"},
        {"achievement_toasts", "7", true, "achievement_toasts=1\n"},
        {"achievement_toasts", "0", true, ""},
        {"achievement_toasts", "yes", true, ""},
        {"save_backups", "80", true, "save_backups=50\n"},
        {"save_backups", "50", true, "save_backups=50\n"},
        {"save_backups", "12", true, "save_backups=12\n"},
        {"save_backups", "0", true, ""},
        {"save_backups", "-3", true, ""},
        {"save_backups", "99999999999999999999999", true, "save_backups=50\n"},
        {"save_backups", "x5", true, ""},
        {"discord_presence", "1", true, "discord_presence=1\n"},
        {"discord_presence", "0", true, ""},
        {"discord_app_id", "1234567890", true, "discord_app_id=1234567890\n"},
        {"discord_app_id", "12a4", true, ""},
        {"discord_app_id", "-12", true, ""},
        {"discord_app_id", "", true, ""},
        {"fov", "90", false, ""},
        {"save_backup", "3", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Reset before every case so each expected output reflects that one key alone.
        VtExtras::Testing::Reset();
        EXPECT_EQ(VtExtras::SetSetting(c.key, c.value), c.taken);
        EXPECT_EQ(Saved(), c.saved);
    }
}

// A value that is not all digits, even 42 with one trailing space, clears the id instead of
// keeping the earlier 42.
TEST_F(Extras, AppIdWithANonDigitCountsAsEmpty) {
    EXPECT_EQ(VtExtras::DiscordAppId(), "");
    VtExtras::SetSetting("discord_app_id", "42");
    EXPECT_EQ(VtExtras::DiscordAppId(), "42");
    VtExtras::SetSetting("discord_app_id", "42 ");
    EXPECT_EQ(VtExtras::DiscordAppId(), "");
}

TEST_F(Extras, AllKeysInOrder) {
    VtExtras::SetSetting("discord_app_id", "77");
    VtExtras::SetSetting("discord_presence", "1");
    VtExtras::SetSetting("save_backups", "3");
    VtExtras::SetSetting("achievement_toasts", "1");
    // Output follows a fixed key order, not the order of the SetSetting calls above.
    EXPECT_EQ(Saved(), "achievement_toasts=1\nsave_backups=3\ndiscord_presence=1\n"
                       "discord_app_id=77\n");
}

// The settings file's reader and writer hand the keys to the extras, as the host wires them.
TEST_F(Extras, ThroughTheSettingsFile) {
    VtSettings::Hooks hooks;
    hooks.extras_set = &VtExtras::SetSetting;
    hooks.extras_save = &VtExtras::SaveSettings;
    VtSettings::SetHooks(hooks);
    // save_backups=80 reaches the extras clamped to 50, while achievement_toasts=0 and the
    // non-digit app id leave those keys out of the output.
    VtSettings::ApplyText("save_backups=80\nachievement_toasts=0\ndiscord_app_id=9x\n"
                          "discord_presence=1\n");
    EXPECT_EQ(VtExtras::Get().save_backups.load(), 50);
    EXPECT_TRUE(VtExtras::Get().discord_presence.load());
    const std::string text = VtSettings::Serialize();
    // The extras' lines come last in the serialized text, after the settings file's own keys.
    EXPECT_TRUE(text.ends_with("\nsave_backups=50\ndiscord_presence=1\n")) << text;
    EXPECT_EQ(text.find("achievement_toasts"), std::string::npos);
    EXPECT_EQ(text.find("discord_app_id"), std::string::npos);
}

TEST_F(Extras, StartupMarks) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // Printed before timing is switched on, so it must not appear in the file.
    vtgpu_startup_mark("off"); // switched off: nothing
    VtExtras::Testing::SetStartupTiming(true, out);
    vtgpu_startup_mark("loader started");
    // A null label still prints a line, with nothing after " ms ", as the find below checks.
    vtgpu_startup_mark(nullptr);
    VtExtras::OnPresent();
    VtExtras::OnPresent(); // the first-frame mark is printed once
    std::rewind(out);
    char buffer[512] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, out);
    std::fclose(out);
    VtExtras::Testing::SetStartupTiming(false, nullptr);
    const std::string text(buffer, n);
    // The first mark after timing is switched on reads +0 ms.
    EXPECT_TRUE(text.starts_with("Startup: +0 ms loader started\nStartup: +")) << text;
    int lines = 0;
    for (char c : text) {
        lines += c == '\n';
    }
    // Three lines: loader started, the null mark and a single first-frame line despite two
    // OnPresent calls.
    EXPECT_EQ(lines, 3) << text;
    EXPECT_NE(text.find(" ms \nStartup: +"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" ms first frame presented\n")) << text;
}

} // namespace
