// The game environment's writer and undo, the extra variables, and the text
// helpers that read settings for the game start; the patch plan.
#include <gtest/gtest.h>

#include "launcher/core/env.h"
#include "launcher/core/launch.h"

namespace {

using kv8l::EnvMap;
using kv8l::EnvWriter;

// Set keeps the value a name had before its first change under KV8_LAUNCHER_ORIG_<name>, and
// Finish writes every name given to Set into KV8_LAUNCHER_VARS, each followed by a semicolon. A
// name that was absent, or was set to the value it already had, gets no saved entry.
TEST(EnvWriter, RecordsNamesSavesReplacedValuesAndUndoes) {
    const EnvMap user = {
        {u"PATH", u"/a"}, {u"VT_CONFIG", u"/mine.ini"}, {u"VT_HD_MIPS", u"1"}, {u"HOME", u"/h"}};
    EnvMap env = user;
    EnvWriter w(env);
    w.Set(u"PATH", u"/b:/a");
    w.Set(u"PATH", u"/c:/a"); // a second Set saves nothing more
    w.Set(u"VT_CONFIG", u"/data/kv8port.ini");
    w.Set(u"VT_HD_MIPS", u"1"); // the same value: nothing saved
    w.Set(u"VT_VBLANK_HZ", u"60");
    w.Finish();
    EXPECT_EQ(env[u"PATH"], u"/c:/a");
    // The saved value is /a, the one from before the first Set, not the /b:/a written in between.
    EXPECT_EQ(env[u"KV8_LAUNCHER_ORIG_PATH"], u"/a");
    EXPECT_EQ(env[u"KV8_LAUNCHER_ORIG_VT_CONFIG"], u"/mine.ini");
    EXPECT_EQ(env.count(u"KV8_LAUNCHER_ORIG_VT_HD_MIPS"), 0u);
    EXPECT_EQ(env.count(u"KV8_LAUNCHER_ORIG_VT_VBLANK_HZ"), 0u);
    EXPECT_EQ(env[u"KV8_LAUNCHER_VARS"], u"PATH;VT_CONFIG;VT_HD_MIPS;VT_VBLANK_HZ;");

    // The next start after a restart: back to the user's own environment,
    // except that a variable set to the value it had is gone.
    EnvMap back = env;
    // UndoLauncherVars puts back each listed name that has a saved value, erases each listed name
    // without one, and drops the bookkeeping variables; VT_HD_MIPS is listed but unsaved, so it is
    // erased.
    kv8l::UndoLauncherVars(back);
    EnvMap expected = user;
    expected.erase(u"VT_HD_MIPS");
    EXPECT_EQ(back, expected);

    // Setting again from there does not pile up PATH.
    EnvWriter again(back);
    // Because the undo restored PATH to /a, prepending /c: yields /c:/a again instead of /c:/c:/a.
    again.Set(u"PATH", u"/c:" + kv8l::EnvGet(back, u"PATH", u""));
    EXPECT_EQ(back[u"PATH"], u"/c:/a");
}

TEST(EnvWriter, FinishWithoutNamesStoresNothingAndUndoSkipsEmptyPieces) {
    EnvMap env = {{u"A", u"1"}};
    EnvWriter w(env);
    // With no Set calls, Finish adds no KV8_LAUNCHER_VARS entry, so the map keeps its one
    // variable.
    w.Finish();
    EXPECT_EQ(env.size(), 1u);
    env = {{u"KV8_LAUNCHER_VARS", u"VT_CONFIG;;PATH;"},
           {u"VT_CONFIG", u"x"},
           {u"PATH", u"/b:/a"},
           {u"KV8_LAUNCHER_ORIG_PATH", u"/a"},
           {u"OTHER", u"o"}};
    // The empty piece between the two semicolons is skipped; VT_CONFIG has no saved value and is
    // removed, PATH returns to /a, both bookkeeping variables go, and OTHER, which is not listed,
    // stays.
    kv8l::UndoLauncherVars(env);
    EXPECT_EQ(env, (EnvMap{{u"PATH", u"/a"}, {u"OTHER", u"o"}}));
}

TEST(EnvHelpers, ExtraEnvTokens) {
    EnvMap env;
    // Tokens are split on spaces, tabs and newlines and cut at the first =: =x has an empty name
    // and junk has no =, so both are dropped, VT_GPU_LOG= sets an empty value and A=b=c sets A to
    // b=c.
    kv8l::ApplyExtraEnv(env, "VT_FPS_LIMIT=90  =x  junk VT_GPU_LOG=\tA=b=c\n");
    EXPECT_EQ(env, (EnvMap{{u"VT_FPS_LIMIT", u"90"}, {u"VT_GPU_LOG", u""}, {u"A", u"b=c"}}));
}

// IniLast reads the value from a line whose key is exactly the one given and returns its leading
// part that matches the pattern, preferring later lines. A later output_res=wide has no such
// match, so the earlier 2560x1080 is kept; spaces around = or a key inside xframe_rate do not
// count, and stretched2 yields stretched.
TEST(EnvHelpers, IniLast) {
    struct Row {
        const char* text;
        const char* key;
        const char* pattern;
        const char* want;
    } rows[] = {
        {"frame_rate=120\r\nframe_rate=90\n", "frame_rate", "[0-9]*", "90"},
        {"output_res=2560x1080\noutput_res=wide\n", "output_res", "[0-9]*x[0-9]*", "2560x1080"},
        {"frame_rate = 120\n", "frame_rate", "[0-9]*", ""},
        {"frame_rate=abc", "frame_rate", "[0-9]*", ""},
        {"hud_layout=stretched2", "hud_layout", "[a-z]*", "stretched"},
        {"xframe_rate=5\nframe_rate=7", "frame_rate", "[0-9]*", "7"},
        {"", "vrr", "[0-9]*", ""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(kv8l::IniLast(r.text, r.key, r.pattern), r.want) << r.text;
}

// ParsePool takes one or two comma-separated numbers with spaces around them, hex after 0x and
// octal after a leading 0, so 010 is 8; two tells whether a second number was given. Each rejected
// text, including one too large for 64 bits, leaves a at 77.
TEST(EnvHelpers, ParseAndMergePool) {
    std::uint64_t a = 1, b = 1;
    bool two = false;
    EXPECT_TRUE(kv8l::ParsePool(" 0x20000 , 4096 ", a, b, two));
    EXPECT_EQ(a, 0x20000u);
    EXPECT_EQ(b, 4096u);
    EXPECT_TRUE(two);
    EXPECT_TRUE(kv8l::ParsePool("010", a, b, two));
    EXPECT_EQ(a, 8u);
    EXPECT_FALSE(two);
    for (const char* bad : {"0x", "1,2,3", "-5", "", "big", "99999999999999999999999"}) {
        a = 77;
        EXPECT_FALSE(kv8l::ParsePool(bad, a, b, two)) << bad;
        EXPECT_EQ(a, 77u);
    }
    // In these rows the merged first number is the larger of the two, written in hex (524288
    // against 0x40000 gives 0x80000); a side that does not parse is ignored, and two zeros give
    // plain 0.
    EXPECT_EQ(kv8l::MergePool("0x80000,0x30000", "0x100000"), "0x100000,0x30000");
    EXPECT_EQ(kv8l::MergePool("524288", "0x40000"), "0x80000");
    EXPECT_EQ(kv8l::MergePool("0x80000", "0x40000,0x10000"), "0x80000,0x19000");
    EXPECT_EQ(kv8l::MergePool("big", "0x40000"), "0x40000");
    EXPECT_EQ(kv8l::MergePool("0x40000", "big"), "0x40000");
    EXPECT_EQ(kv8l::MergePool("0", "0"), "0");
}

// ModMaySet matches names exactly: lower case, a trailing space or an empty name is refused, as
// are the launcher, loader, search-path and config names listed.
TEST(EnvHelpers, ModSwitchAllowList) {
    for (const char* ok : {"VT_SKIP_INTRO", "VT_DMEM_MB", "VT_TAA_MODE"})
        EXPECT_TRUE(kv8l::ModMaySet(ok)) << ok;
    for (const char* no :
         {"KV8_PATCHES", "KV8_MODEL_POOL", "LD_PRELOAD", "LD_LIBRARY_PATH", "PATH", "PYTHONPATH",
          "PYTHONSTARTUP", "VT_TEX_DIR", "VT_RESTART_COMMAND", "VT_CONFIG", "VT_GCN_SHADERS",
          "VT_QUILLNET_WEBAPI", "VT_UPNP", "vt_skip_intro", "VT_SKIP_INTRO ", ""})
        EXPECT_FALSE(kv8l::ModMaySet(no)) << no;
}

// PlanPatches turns the ini text, physics switch, pool text and graphics-tab flag into patch items
// and a file name. With nothing set the name carries res-1920x1080 and fps60; another output_res
// adds render, display, targets and scene items; vrr=1 gives fps=57, or fps=117 with
// frame_rate=120, while frame_rate=75 is unused; slashes in hz9/../../x become underscores in the
// name.
TEST(PatchPlan, ItemsAndFileNames) {
    struct Row {
        const char* ini;
        const char* physics;
        const char* pool;
        bool gtab;
        std::vector<std::string> items;
        const char* file;
    } rows[] = {
        {"",
         "0",
         "",
         true,
         {"fov", "cheats", "graphicstab"},
         "patches-res-1920x1080-fps60-fov-cheats-gtab.bin"},
        {"output_res=1920x1080\n",
         "0",
         "",
         false,
         {"fov", "cheats"},
         "patches-res-1920x1080-fps60-fov-cheats.bin"},
        {"frame_rate=75\n",
         "0",
         "",
         false,
         {"fov", "cheats"},
         "patches-res-1920x1080-fps60-fov-cheats.bin"},
        {"frame_rate=120\nvrr=1\n",
         "0",
         "",
         false,
         {"fps=117", "fov", "cheats"},
         "patches-res-1920x1080-fps117-fov-cheats.bin"},
        {"vrr=1\n",
         "0",
         "",
         false,
         {"fps=57", "fov", "cheats"},
         "patches-res-1920x1080-fps57-fov-cheats.bin"},
        {"output_res=3840x2160\n",
         "0",
         "",
         false,
         {"render=3840x2160", "display=3840x2160", "targets=3840x2160", "scene=3840x2160", "fov",
          "cheats"},
         "patches-res-3840x2160-fps60-fov-cheats.bin"},
        {"output_res=2560x1080\nframe_rate=120\n",
         "1",
         "",
         true,
         {"render=2560x1080", "display=2560x1080", "targets=2560x1080", "scene=2560x1080",
          "hud=centred", "fps=120", "fov", "cheats", "graphicstab", "physics120"},
         "patches-res-2560x1080-hud-centred-fps120-fov-cheats-phys-gtab.bin"},
        {"output_res=2560x1080\nhud_layout=stretched\n",
         "0",
         "",
         false,
         {"render=2560x1080", "display=2560x1080", "targets=2560x1080", "scene=2560x1080",
          "hud=stretched", "fov", "cheats"},
         "patches-res-2560x1080-hud-stretched-fps60-fov-cheats.bin"},
        {"",
         "hzprobe",
         "",
         false,
         {"fov", "cheats", "physics120", "physics120probe", "physics120hz"},
         "patches-res-1920x1080-fps60-fov-cheats-physhzprobe.bin"},
        {"",
         "hz90",
         "0x100000",
         false,
         {"fov", "cheats", "physics120", "physics120hz=90", "modelpool=0x100000"},
         "patches-res-1920x1080-fps60-fov-cheats-physhz90-pool0x100000.bin"},
        {"", "hzx", "", false, {"fov", "cheats"}, "patches-res-1920x1080-fps60-fov-cheats.bin"},
        // Text that could leave the output folder stays inside the name.
        {"",
         "hz9/../../x",
         "",
         false,
         {"fov", "cheats", "physics120", "physics120hz=9/../../x"},
         "patches-res-1920x1080-fps60-fov-cheats-physhz9_.._.._x.bin"},
    };
    for (const Row& r : rows) {
        const kv8l::PatchPlan plan = kv8l::PlanPatches(r.ini, r.physics, r.pool, r.gtab);
        EXPECT_EQ(plan.items, r.items) << r.ini << r.physics;
        EXPECT_EQ(plan.FileName(), r.file) << r.ini << r.physics;
    }
}

} // namespace
