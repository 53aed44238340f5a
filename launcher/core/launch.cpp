/*
 * Prepares and starts the game host. Launch builds a Starter, whose Run opens launcher.log, builds
 * the child's environment from the current one, checks the game folder, the host binary and
 * Python, converts the game executable when its outputs are older than their inputs, and then runs
 * Prepare's tool steps in a fixed order before starting the host with its output going to the run
 * log. The steps share state through Starter's members: graphicsTab_ from GraphicsTab, modsPool_
 * from Mods and plan_ from Display are read by later steps. PlanPatches turns the game ini into a
 * patch list and a file name that encodes every choice.
 */
#include "launcher/core/launch.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "launcher/core/env.h"
#include "launcher/core/game_check.h"
#include "launcher/core/python.h"

namespace kv8l {

namespace {

std::string ToText(int value) {
    return std::to_string(value);
}

// Only these exact strings pass; anything else, such as "30" or "60 ", makes PlanPatches fall back
// to 60.
bool IsFrameRate(const std::string& fr) {
    static const char* const kRates[] = {"60", "90", "120", "144", "165", "240"};
    for (const char* r : kRates) {
        if (fr == r) {
            return true;
        }
    }
    return false;
}

// Decimal digits at the start of `text` (0 when none).
long long LeadingNumber(const std::string& text) {
    long long v = 0;
    for (char c : text) {
        // Stops once the value passes one billion, so at most one more digit is added and the
        // result stays far below the long long limit; "2560x1440" gives 2560.
        if (c < '0' || c > '9' || v > 1000000000LL) {
            break;
        }
        v = v * 10 + (c - '0');
    }
    return v;
}

// Keeps only the newest `count` lines.
class LineTail {
public:
    explicit LineTail(std::size_t count) : count_(count) {}
    // The oldest line is dropped on overflow, so a failing tool's last lines can be logged without
    // keeping its whole output.
    void Add(const std::string& line) {
        lines_.push_back(line);
        if (lines_.size() > count_) {
            lines_.pop_front();
        }
    }
    const std::deque<std::string>& Lines() const {
        return lines_;
    }

private:
    std::size_t count_;
    std::deque<std::string> lines_;
};

// One launch attempt. Run fills game_, out_, user_, python_ and env_ before any step, and the
// steps depend on running in Prepare's order.
class Starter {
public:
    Starter(const Paths& paths, const LauncherSettings& settings, bool restarted,
            const LineCallback& log, bool dryRun)
        : paths_(paths), settings_(settings), restarted_(restarted), log_(log), dryRun_(dryRun),
          writer_(env_) {}

    LaunchResult Run();

private:
    void Log(const std::string& line);
    LaunchResult Fail(const std::string& message);

    // The interpreter command, the script in the port folder, then `args`.
    ArgList Py(const fs::path& script, const ArgList& args) const;
    int Tool(const ArgList& command, const LineCallback& onLine, std::string* error = nullptr);
    // True for a variable that is missing or empty, so a value the user already set, including
    // through extra_env, wins over the launcher's default.
    bool Unset(const char16_t* name) const {
        return EnvGet(env_, name, u"").empty();
    }

    bool Convert(std::string& failure);
    void CompleteGameIni();
    // The preparation tools; false after a fatal failure (stored in failure_).
    bool Prepare();
    void GraphicsTab();
    bool Mods();
    void FixedVariables();
    void Display();
    bool GamePatches();
    void GraphicsTabFiles();
    void Shaders();
    void Achievements();

    // References to Launch's arguments; Launch keeps the Starter local, so these outlive it.
    const Paths& paths_;
    const LauncherSettings& settings_;
    const bool restarted_;
    const LineCallback& log_;
    const bool dryRun_;

    std::ofstream file_;
    EnvMap env_;
    // Declared after env_, so env_ already exists when the constructor builds writer_ from it.
    EnvWriter writer_;
    fs::path game_, out_, user_, graphicsTabDir_;
    PythonInfo python_;

    bool graphicsTab_ = false;
    std::string modsPool_;
    PatchPlan plan_;
    fs::path patchFile_;
    std::string failure_;
};

// Each line is flushed at once, so launcher.log holds everything logged so far; when the file
// could not be opened, only the callback gets the line.
void Starter::Log(const std::string& line) {
    if (file_.good()) {
        file_ << line << '\n';
        file_.flush();
    }
    if (log_) {
        log_(line);
    }
}

LaunchResult Starter::Fail(const std::string& message) {
    Log("ERROR: " + message);
    LaunchResult result;
    result.error = message;
    return result;
}

// For scripts/prepare.py this gives the interpreter command, then <port>/scripts/prepare.py, then
// args.
ArgList Starter::Py(const fs::path& script, const ArgList& args) const {
    ArgList command = python_.command;
    command.push_back(PathArg(paths_.port / script));
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Every tool runs in the port folder with env_ as it stands at the call.
int Starter::Tool(const ArgList& command, const LineCallback& onLine, std::string* error) {
    return RunCapture(command, paths_.port, env_, onLine, error);
}

bool Starter::Convert(std::string& failure) {
    const fs::path scripts = paths_.port / "scripts";
    static const char* const kScripts[] = {"prepare.py", "link_modules.py", "content_profile.py"};
    // The reference time is the newest of eboot.bin and the conversion scripts present, so editing
    // a script also forces a new conversion.
    std::uint64_t reference = FileTimeOf(game_ / "eboot.bin");
    for (const char* script : kScripts) {
        if (IsFile(scripts / script)) {
            reference = std::max(reference, FileTimeOf(scripts / script));
        }
    }
    const fs::path boot = out_ / "boot-linked.bin";
    const fs::path content = out_ / "content.bin";
    const bool current = IsFile(boot) && IsFile(content) && FileTimeOf(boot) >= reference &&
                         FileTimeOf(content) >= reference;
    if (!current) {
        Log("Converting the game executable (first start; a few seconds) into " + PathText(out_));
        std::error_code ec;
        fs::create_directories(out_, ec);
        // The first two scripts take the same arguments; only the third takes --sku.
        const ArgList tail[] = {
            {PathArg(game_), u"--out", PathArg(out_), u"--main", u"eboot.bin"},
            {PathArg(game_), u"--out", PathArg(out_), u"--main", u"eboot.bin"},
            {PathArg(game_), u"--out", PathArg(out_), u"--sku", u"full"},
        };
        // The scripts run in order. The first failure logs that script's last 12 lines and deletes
        // both outputs, so a half-finished conversion never counts as current next time.
        for (int i = 0; i < 3; ++i) {
            LineTail lines(12);
            std::string error;
            const int code = Tool(
                Py(fs::path("scripts") / kScripts[i], tail[i]),
                [&](const std::string& line) { lines.Add(line); }, &error);
            if (code != 0) {
                for (const std::string& line : lines.Lines()) {
                    Log(line);
                }
                fs::remove(boot, ec);
                fs::remove(content, ec);
                failure = std::string("converting the game failed in scripts/") + kScripts[i] +
                          (error.empty() ? "" : ": " + error) +
                          " (is this a decrypted KVXX00001 dump?)";
                return false;
            }
        }
        Log("Converted.");
    }
    // Checked even when nothing ran, and after a run in which every script exited with 0, since
    // both files are needed to start.
    for (const fs::path& file : {boot, content}) {
        if (!IsFile(file)) {
            failure = "the converted game " + PathText(file) + " is missing";
            return false;
        }
    }
    return true;
}

// A missing ini is written whole from kGameIniDefaults. An existing one only gains the keys it
// lacks, so the user's values are never changed, and it is saved only when something was added.
void Starter::CompleteGameIni() {
    const fs::path ini = paths_.Ini();
    std::error_code ec;
    const bool exists = fs::exists(fs::status(ini, ec)) && !ec;
    if (!exists) {
        WriteFileAtomic(ini, kGameIniDefaults);
        return;
    }
    IniFile file;
    // An ini that cannot be loaded is left as it is rather than overwritten.
    if (!file.Load(ini)) {
        return;
    }
    bool added = false;
    IniFile defaults;
    defaults.Parse(kGameIniDefaults);
    for (const std::string& line : defaults.lines) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        // The key is the exact text before the first '=', so it must match the file's key byte for
        // byte.
        if (file.values.count(key) == 0) {
            file.Set(key, line.substr(eq + 1));
            added = true;
        }
    }
    if (added) {
        file.Save(kGameIniHeader);
    }
}

void Starter::GraphicsTab() {
    std::string ini;
    ReadText(paths_.Ini(), ini);
    // Runs only when IniLast gives "1" for graphics_tab in the game ini.
    if (IniLast(ini, "graphics_tab", "[0-9]*") != "1") {
        return;
    }
    // The tool is optional: without it the game runs without the native menu entries.
    const fs::path script = paths_.port / "tools" / "graphics_tab.py";
    if (!IsFile(script)) {
        Log("graphics_tab: tools/graphics_tab.py is missing: native menu entries off");
        return;
    }
    // The HD texture tools' own interpreter, when they set one up.
    const fs::path venv = paths_.data / "hdtools" / "venv" / "bin" / "python";
    ArgList command = IsFile(venv) ? ArgList{PathArg(venv)} : python_.command;
    command.push_back(PathArg(script));
    command.push_back(PathArg(game_));
    command.push_back(PathArg(graphicsTabDir_));
    // Lines containing "up to date" are dropped; any other output is logged as it arrives.
    const int code = Tool(command, [&](const std::string& line) {
        if (line.find("up to date") == std::string::npos) {
            Log(line);
        }
    });
    // graphicsTab_ is set only on success; Mods, Display and GraphicsTabFiles read it later.
    if (code == 0) {
        graphicsTab_ = true;
    } else {
        Log("graphics_tab: tools/graphics_tab.py failed: native menu entries off");
    }
}

bool Starter::Mods() {
    // With neither mod folder present and the graphics tab off there is nothing to build, and that
    // counts as success.
    if (!IsFolder(paths_.Mods()) && !IsFolder(paths_.ModsBuild()) && !graphicsTab_) {
        return true;
    }
    ArgList args = {u"build",
                    u"--data",
                    PathArg(paths_.data),
                    u"--game",
                    PathArg(game_),
                    u"--mods",
                    PathArg(paths_.Mods()),
                    u"--config",
                    PathArg(paths_.ModsConfig()),
                    u"--out",
                    PathArg(paths_.ModsBuild())};
    // The graphics tab's LINKDATA_1.bin goes to the mod build as an extra input.
    if (graphicsTab_) {
        args.push_back(u"--also");
        args.push_back(u"LINKDATA/1=" + PathArg(graphicsTabDir_ / "LINKDATA_1.bin"));
    }
    std::vector<std::string> collected;
    std::string error;
    const int code = Tool(
        Py(fs::path("tools") / "kv8_mods.py", args),
        [&](const std::string& line) {
            // Lines starting with "ENV " are variable requests, collected rather than logged; they
            // are applied only after the tool succeeds, so a failed build sets none of them.
            if (line.compare(0, 4, "ENV ") == 0) {
                collected.push_back(line.substr(4));
            } else {
                Log(line);
            }
        },
        &error);
    if (code != 0) {
        failure_ = "the mods could not be prepared" + (error.empty() ? "" : ": " + error);
        return false;
    }
    for (const std::string& line : collected) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        // The model pool is not set here but kept for Display to merge; it is kept only when it is
        // empty or ParsePool accepts it.
        if (name == "KV8_MODEL_POOL") {
            std::uint64_t a, b;
            bool two;
            if (value.empty() || ParsePool(value, a, b, two)) {
                modsPool_ = value;
            } else {
                Log("Mods: ignored the model pool " + value + " (not a size)");
            }
        } else if (ModMaySet(name)) {
            writer_.Set(Widen(name), Widen(value));
        } else {
            Log("Mods: ignored " + name + " (a mod may set only the host's own switches)");
        }
    }
    return true;
}

// VT_CONFIG and VT_INPUT_CONFIG always point at the launcher's files. The other paths and
// VT_HD_MIPS are defaults that a value already in the environment overrides.
void Starter::FixedVariables() {
    if (Unset(u"VT_GPU_USER_DIR")) {
        writer_.Set(u"VT_GPU_USER_DIR", PathArg(paths_.data / "user"));
    }
    writer_.Set(u"VT_CONFIG", PathArg(paths_.Ini()));
    if (settings_.frame_stats) {
        writer_.Set(u"VT_FRAME_STATS", u"1");
    }
    if (Unset(u"VT_TOGGLE_FILE")) {
        writer_.Set(u"VT_TOGGLE_FILE", PathArg(paths_.data / "toggles.txt"));
    }
    if (Unset(u"VT_HD_TOGGLE_FILE")) {
        writer_.Set(u"VT_HD_TOGGLE_FILE", PathArg(paths_.data / "hd_off"));
    }
    if (Unset(u"VT_HD_MIPS")) {
        writer_.Set(u"VT_HD_MIPS", u"1");
    }
    writer_.Set(u"VT_INPUT_CONFIG", PathArg(paths_.InputIni()));
}

void Starter::Display() {
    std::string ini;
    ReadText(paths_.Ini(), ini);

    std::string pool = Narrow(EnvGet(env_, u"KV8_MODEL_POOL", u""));
    // The mods' pool is merged into any pool from the environment, and the result goes both into
    // the environment and into the patch plan; with no mods pool, the environment's value is used
    // unchanged.
    if (!modsPool_.empty()) {
        const std::string merged = pool.empty() ? modsPool_ : MergePool(pool, modsPool_);
        if (merged != pool) {
            Log("Mods: model pool " + merged);
        }
        pool = merged;
        writer_.Set(u"KV8_MODEL_POOL", Widen(pool));
    }
    // KV8_PHYSICS120 in the environment wins over the launcher setting even when it is empty,
    // since only its presence is checked.
    const auto physics = env_.find(u"KV8_PHYSICS120");
    const std::string mode = physics != env_.end() ? Narrow(physics->second) : settings_.physics120;
    plan_ = PlanPatches(ini, mode, pool, graphicsTab_);

    writer_.Set(u"KV8_FRAME_RATE_SETTING", u"1");
    // Follows the plan's fps, so with vrr on it is 3 below the chosen rate, e.g. 144 becomes 141.
    writer_.Set(u"VT_VBLANK_HZ", Widen(ToText(plan_.fps)));
    // VT_IMMEDIATE_FLIPS is copied from VT_IMMEDIATE_FLIPS_TEST, or "0" when that is unset.
    writer_.Set(u"VT_IMMEDIATE_FLIPS", EnvGet(env_, u"VT_IMMEDIATE_FLIPS_TEST", u"0"));
}

bool Starter::GamePatches() {
    const Wide given = EnvGet(env_, u"KV8_PATCHES", u"");
    // A file named in KV8_PATCHES is used as it is, with no build and no time check.
    if (!given.empty()) {
        patchFile_ = ArgPath(given);
        return true;
    }
    const std::string name = plan_.FileName();
    patchFile_ = out_ / name;
    const fs::path tools = paths_.port / "tools";
    // The patch file is rebuilt when it is missing or older than any of these inputs; the native
    // menu tool counts only when the plan uses the graphics tab.
    std::vector<fs::path> inputs = {tools / "kv8_patches.py", tools / "kv8_ultrawide.py",
                                    tools / "disasm.py", out_ / "boot.bin"};
    if (!plan_.graphicsTabSuffix.empty()) {
        inputs.push_back(tools / "kv8_native_menu.py");
    }
    bool build = !IsFile(patchFile_);
    const std::uint64_t built = FileTimeOf(patchFile_);
    for (const fs::path& input : inputs) {
        build = build || FileTimeOf(input) > built;
    }
    if (!build) {
        return true;
    }
    Log("Game patches: " + name);
    ArgList args = {PathArg(out_), PathArg(patchFile_)};
    // Each plan item becomes one argument after the output folder and the patch file's path.
    for (const std::string& item : plan_.items) {
        args.push_back(Widen(item));
    }
    LineTail lines(20);
    const int code = Tool(Py(fs::path("tools") / "kv8_patches.py", args),
                          [&](const std::string& line) { lines.Add(line); });
    // On failure only the tool's last 20 lines are logged, and the launch stops with failure_.
    if (code != 0) {
        for (const std::string& line : lines.Lines()) {
            Log(line);
        }
        failure_ = "game patch failed";
        return false;
    }
    return true;
}

void Starter::GraphicsTabFiles() {
    std::error_code ec;
    const fs::path replace = user_ / "textures" / "replace";
    // The old copy is removed first, even with the tab off, so textures from an earlier run do not
    // stay in the replace folder.
    fs::remove_all(replace / "graphics_tab", ec);
    if (!graphicsTab_) {
        return;
    }
    // The linkdata folder is offered only when the user has not set VT_LINKDATA_MODS.
    if (Unset(u"VT_LINKDATA_MODS")) {
        writer_.Set(u"VT_LINKDATA_MODS", PathArg(graphicsTabDir_ / "linkdata"));
    }
    fs::create_directories(replace, ec);
    // Links in the tool's folder are not followed: only its own files are copied.
    fs::copy(graphicsTabDir_ / "textures", replace / "graphics_tab",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                 fs::copy_options::skip_symlinks,
             ec);
}

void Starter::Shaders() {
    const fs::path recipe = paths_.port / "shaders" / "recipe.zip";
    const fs::path cache = user_ / "cache" / kTitleId;
    const LineCallback logLine = [this](const std::string& line) { Log(line); };
    // With VT_SHADER_RECIPE_UPDATE=1 and an existing cache, the recipe is refreshed from that
    // cache first; the tool's exit code is ignored.
    if (EnvGet(env_, u"VT_SHADER_RECIPE_UPDATE", u"") == u"1" && IsFolder(cache)) {
        Tool(Py(fs::path("tools") / "kv8_shader_recipe.py",
                {PathArg(cache), u"--out", PathArg(recipe), u"--update"}),
             logLine);
    }
    // Prebuilding needs the launcher setting, an existing recipe, and no VT_SHADER_RECIPE=0 in the
    // environment.
    if (!settings_.shader_prebuild || !IsFile(recipe) ||
        EnvGet(env_, u"VT_SHADER_RECIPE", u"") == u"0") {
        return;
    }
    const fs::path pack = out_ / "gcn_shaders.bin";
    const fs::path json = out_ / "gcn_shaders.json";
    // The existing pack is reused only with KV8_BOOT_CACHE=1, both files present, and no input
    // newer than the JSON file; otherwise the tool always runs.
    bool current = EnvGet(env_, u"KV8_BOOT_CACHE", u"") == u"1" && IsFile(pack) && IsFile(json);
    if (current) {
        const std::uint64_t made = FileTimeOf(json);
        std::vector<fs::path> inputs = {game_ / "eboot.bin",
                                        paths_.port / "tools" / "kv8_gcn_shaders.py"};
        std::error_code ec;
        for (fs::directory_iterator it(game_, ec), end; !ec && it != end; it.increment(ec)) {
            // Game files whose names start with "linkdata", in any case, also count as inputs.
            if (Lower(PathText(it->path().filename())).compare(0, 8, "linkdata") == 0) {
                inputs.push_back(it->path());
            }
        }
        for (const fs::path& input : inputs) {
            current = current && FileTimeOf(input) <= made;
        }
    }
    if (!current) {
        const int code = Tool(
            Py(fs::path("tools") / "kv8_gcn_shaders.py", {PathArg(game_), PathArg(out_)}), logLine);
        // A failed build only skips prebuilding: neither variable is set, and the launch goes on.
        if (code != 0) {
            Log("Shader prebuild skipped (kv8_gcn_shaders.py failed)");
            return;
        }
    }
    writer_.Set(u"VT_SHADER_RECIPE", PathArg(recipe));
    writer_.Set(u"VT_GCN_SHADERS", PathArg(pack));
}

void Starter::Achievements() {
    const fs::path folder = user_ / "achievements";
    const fs::path stamp = folder / ".stamp";
    const fs::path script = paths_.port / "tools" / "kv8_achievements.py";
    // With a stamp present the tool is skipped when no input is newer than it; the keys file under
    // APPDATA counts only when APPDATA is set.
    if (IsFile(stamp)) {
        std::vector<fs::path> inputs = {game_ / "sce_sys" / "trophy" / "trophy00.trp", script,
                                        folder / "names.tsv"};
        const Wide appData = EnvGet(env_, u"APPDATA", u"");
        if (!appData.empty()) {
            inputs.push_back(ArgPath(appData) / "Quillon" / "keys.json");
        }
        const std::uint64_t made = FileTimeOf(stamp);
        bool current = true;
        for (const fs::path& input : inputs) {
            current = current && FileTimeOf(input) <= made;
        }
        if (current) {
            return;
        }
    }
    if (!IsFile(script)) {
        return;
    }
    // The tool's output is discarded, and a failure is only logged, since the game can run without
    // the list.
    const int code = Tool(Py(fs::path("tools") / "kv8_achievements.py",
                             {u"--game", PathArg(game_), u"--user", PathArg(user_)}),
                          LineCallback());
    if (code != 0) {
        Log("achievements: list not made (the game runs without names)");
    }
}

// The order matters: GraphicsTab before Mods and Display, Mods before Display for the model pool,
// Display before GamePatches for plan_. A false return leaves the reason in failure_.
bool Starter::Prepare() {
    GraphicsTab();
    if (!Mods()) {
        return false;
    }
    FixedVariables();
    Display();
    if (!GamePatches()) {
        return false;
    }
    GraphicsTabFiles();
    // Lets the host start the launcher again with --play --restarted; the launcher's path is
    // passed through QuoteArg.
    writer_.Set(u"VT_RESTART_COMMAND", QuoteArg(PathArg(paths_.launcher)) + u" --play --restarted");
    Shaders();
    Achievements();
    return true;
}

LaunchResult Starter::Run() {
    std::error_code ec;
    fs::create_directories(paths_.data, ec);
    // The log is emptied at each start. If it cannot be opened, Log still reaches the callback.
    file_.open(paths_.data / "launcher.log", std::ios::binary | std::ios::trunc);
    Log(restarted_ ? "KV8 launcher: restart from the in-game menu" : "KV8 launcher: start");
    out_ = paths_.data / "out";
    user_ = paths_.User();
    graphicsTabDir_ = paths_.data / "mods" / "graphics_tab";

    env_ = CurrentEnvironment();
    UndoLauncherVars(env_);
    // extra_env is applied last, so its values are the ones the later steps and Unset see.
    ApplyExtraEnv(env_, settings_.extra_env);

    const char* kChooseGame = "choose the game folder (KVXX00001) on the Game folder page";
    // An empty game_dir falls back to DefaultGame; an empty result fails.
    game_ = settings_.game_dir.empty() ? paths_.DefaultGame() : TextPath(settings_.game_dir);
    if (game_.empty()) {
        return Fail(kChooseGame);
    }
    const GameInfo info = CheckGame(game_);
    if (!info.ready) {
        // Reports the first required check that failed; optional checks never stop the launch.
        for (const Check& row : info.checks) {
            if (!row.ok && !row.optional) {
                return Fail("game folder " + PathText(game_) + ": " + row.name + " " + row.detail);
            }
        }
        return Fail(kChooseGame);
    }

    if (!IsFile(paths_.host)) {
        return Fail(PathText(paths_.host) + " is missing (build the port)");
    }
    python_ = FindPython(settings_.python);
    if (!python_.found) {
        return Fail("Python 3 is needed for the game patches: " + python_.text);
    }

    std::string failure;
    if (!Convert(failure)) {
        return Fail(failure);
    }

    if (restarted_) {
        // The host that asked for the restart ends right after starting us.
        for (int attempt = 0; attempt < 40 && ProgramRunning(paths_.host); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    } else if (!dryRun_ && ProgramRunning(paths_.host)) {
        return Fail("the game is running already");
    }

    fs::create_directories(user_, ec);
    CompleteGameIni();

    // VT_STARTUP_TIMING is set only through KV8_STARTUP_TIMING=1; a value inherited any other way
    // is removed.
    if (EnvGet(env_, u"KV8_STARTUP_TIMING", u"") == u"1") {
        writer_.Set(u"VT_STARTUP_TIMING", u"1");
    } else {
        env_.erase(u"VT_STARTUP_TIMING");
    }

    if (!Prepare()) {
        return Fail(failure_);
    }

    // The folder of the host's libraries goes first in the dynamic loader's
    // search. An empty piece would mean the current folder, so none is added.
    const fs::path libraries = FindDllDir(paths_, settings_.dll_dir);
    if (!libraries.empty()) {
        const Wide old = EnvGet(env_, u"LD_LIBRARY_PATH", u"");
        // e.g. an old value of /usr/lib gives <libraries>:/usr/lib.
        writer_.Set(u"LD_LIBRARY_PATH", PathArg(libraries) + (old.empty() ? Wide() : u":" + old));
    }
    // Called after the last writer_.Set and before the command and the environment are used.
    writer_.Finish();

    ArgList args = {PathArg(paths_.host),
                    PathArg(out_ / "boot-linked.bin"),
                    u"--content-profile",
                    PathArg(out_ / "content.bin"),
                    u"--app0",
                    PathArg(game_),
                    u"--user",
                    PathArg(user_)};
    if (!patchFile_.empty()) {
        args.push_back(u"--patches");
        args.push_back(PathArg(patchFile_));
    }
    args.push_back(u"--timeout");
    args.push_back(u"0");

    // A dry run starts nothing and returns with error set to kDryRun. The ini changes and built
    // files from the steps above remain.
    if (dryRun_) {
        Log("Dry run: " + Narrow(CommandLine(args)));
        Log("  working folder " + PathText(paths_.port));
        for (const Wide& name : writer_.Names()) {
            Log("  " + Narrow(name) + "=" + Narrow(EnvGet(env_, name, u"")));
        }
        LaunchResult result;
        result.error = kDryRun;
        return result;
    }

    const fs::path runLog = paths_.RunLog();
    // O_CLOEXEC keeps these descriptors out of other programs started later; the host gets them
    // through StartWithHandles.
    const int logFd = ::open(runLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) {
        return Fail("cannot write " + PathText(runLog));
    }
    const int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    Log("Starting " + PathText(paths_.host.filename()) + " (log: " + PathText(runLog) + ")");
    LaunchResult result;
    int code = 0;
    // When /dev/null cannot be opened, kNoHandle is passed in its place.
    const bool started =
        StartWithHandles(PathArg(paths_.host), args, paths_.port, env_, nul >= 0 ? nul : kNoHandle,
                         logFd, logFd, result.process, &code);
    ::close(logFd);
    if (nul >= 0) {
        ::close(nul);
    }
    if (!started) {
        return Fail("cannot start the game (error " + ToText(code) + ")");
    }
    return result;
}

} // namespace

// Every choice in the plan shows in the name, so each combination gets its own cached file:
// 2560x1080 with hud centred at 144 fps gives
// patches-res-2560x1080-hud-centred-fps144-fov-cheats.bin.
std::string PatchPlan::FileName() const {
    std::string name = "patches-res-" + (res.empty() ? std::string("1920x1080") : res) + hudSuffix +
                       "-fps" + ToText(fps) + "-fov-cheats" + physicsSuffix + graphicsTabSuffix +
                       ".bin";
    for (char& c : name) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ',' ||
                          c == '=' || c == '+';
        // Any other byte, such as '/' or a space, becomes '_', so the name stays a single file
        // name.
        if (!safe) {
            c = '_';
        }
    }
    return name;
}

PatchPlan PlanPatches(const std::string& ini, const std::string& physics, const std::string& pool,
                      bool graphicsTab) {
    PatchPlan plan;
    plan.res = IniLast(ini, "output_res", "[0-9]*x[0-9]*");
    std::string fr = IniLast(ini, "frame_rate", "[0-9]*");
    const std::string vrr = IniLast(ini, "vrr", "[0-9]*");
    if (!IsFrameRate(fr)) {
        fr = "60";
    }
    // frame_rate 144 with vrr 1 gives fps 141; an unknown rate counts as 60, which gives 57 with
    // vrr.
    plan.fps = static_cast<int>(LeadingNumber(fr)) - (vrr == "1" ? 3 : 0);

    const std::string& res = plan.res;
    // A resolution other than 1920x1080 adds four items, each carrying that resolution.
    if (!res.empty() && res != "1920x1080") {
        for (const char* item : {"render=", "display=", "targets=", "scene="}) {
            plan.items.push_back(item + res);
        }
    }
    if (!res.empty()) {
        const long long w = LeadingNumber(res);
        const std::size_t x = res.find('x');
        const long long h = x == std::string::npos ? 0 : LeadingNumber(res.substr(x + 1));
        // The HUD item is added only when the aspect ratio is not exactly 16:9: 2560x1440 gives
        // 23040 on both sides and adds nothing, while 2560x1080 adds it. Unknown layouts become
        // centred.
        if (w > 0 && h > 0 && w * 9 != h * 16) {
            std::string hud = IniLast(ini, "hud_layout", "[a-z]*");
            if (hud != "centred" && hud != "stretched") {
                hud = "centred";
            }
            plan.items.push_back("hud=" + hud);
            plan.hudSuffix = "-hud-" + hud;
        }
    }
    // 60 fps needs no item.
    if (plan.fps != 60) {
        plan.items.push_back("fps=" + ToText(plan.fps));
    }
    plan.items.push_back("fov");
    plan.items.push_back("cheats");
    if (graphicsTab) {
        plan.items.push_back("graphicstab");
        plan.graphicsTabSuffix = "-gtab";
    }
    // Any physics value not matched here, including an empty one, adds no item; "hz90" gives
    // physics120hz=90 and the suffix -physhz90.
    if (physics == "1") {
        plan.items.push_back("physics120");
        plan.physicsSuffix = "-phys";
    } else if (physics == "probe") {
        plan.items.insert(plan.items.end(), {"physics120", "physics120probe"});
        plan.physicsSuffix = "-physprobe";
    } else if (physics == "hz") {
        plan.items.insert(plan.items.end(), {"physics120", "physics120hz"});
        plan.physicsSuffix = "-physhz";
    } else if (physics == "hzprobe") {
        plan.items.insert(plan.items.end(), {"physics120", "physics120probe", "physics120hz"});
        plan.physicsSuffix = "-physhzprobe";
    } else if (physics.size() > 2 && physics.compare(0, 2, "hz") == 0 && physics[2] >= '0' &&
               physics[2] <= '9') {
        const std::string rate = physics.substr(2);
        plan.items.insert(plan.items.end(), {"physics120", "physics120hz=" + rate});
        plan.physicsSuffix = "-physhz" + rate;
    }
    // The pool is appended to physicsSuffix, so a different pool also selects a different patch
    // file.
    if (!pool.empty()) {
        plan.items.push_back("modelpool=" + pool);
        plan.physicsSuffix += "-pool" + pool;
    }
    return plan;
}

// A fresh Starter for each call, so no state carries over from one launch to the next.
LaunchResult Launch(const Paths& paths, const LauncherSettings& settings, bool restarted,
                    const LineCallback& log, bool dryRun) {
    Starter starter(paths, settings, restarted, log, dryRun);
    return starter.Run();
}

} // namespace kv8l
