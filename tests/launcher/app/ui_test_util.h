// Helpers for the launcher window tests: the test display, running the
// launcher program, PNG images and their comparison.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stb_image.h>
#include <unistd.h>

#include "launcher/core/process.h"
#include "tests/launcher/launch_fixture.h"

namespace kv8test {

inline bool HaveDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && display[0] != '\0';
}

// The environment plus the display's and the sanitizers' variables of this
// process.
inline kv8l::EnvMap WithDisplay(kv8l::EnvMap env) {
    for (const char* name : {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "ASAN_OPTIONS",
                             "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name))
            env[kv8l::Widen(name)] = kv8l::Widen(value);
    }
    return env;
}

// Starts the launcher with `args` and exactly `env` (plus the display);
// standard output and error go to `log`.
inline bool StartLauncher(const std::vector<std::string>& args, const kv8l::EnvMap& env,
                          const fs::path& log, kv8l::ProcessInfo& info) {
    kv8l::ArgList list = {kv8l::Widen(kLauncherProgram.string())};
    for (const std::string& a : args)
        list.push_back(kv8l::Widen(a));
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = kv8l::StartWithHandles(u"", list, log.parent_path(), WithDisplay(env),
                                           kv8l::kNoHandle, fd, fd, info);
    ::close(fd);
    return ok;
}

// Runs the launcher to its end; gives its exit code and, when asked, its output.
inline int RunLauncher(const std::vector<std::string>& args, const kv8l::EnvMap& env,
                       std::string* output = nullptr) {
    TempDir dir;
    kv8l::ProcessInfo info;
    if (!StartLauncher(args, env, dir / "launcher.out", info))
        return -1;
    const int code = kv8l::WaitProcess(info);
    kv8l::CloseProcess(info);
    if (output)
        *output = ReadFile(dir / "launcher.out");
    return code;
}

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;

    bool Load(const fs::path& path) {
        int channels = 0;
        unsigned char* data = stbi_load(path.c_str(), &width, &height, &channels, 4);
        if (data == nullptr)
            return false;
        rgba.assign(data, data + static_cast<std::size_t>(width) * height * 4);
        stbi_image_free(data);
        return true;
    }
    const unsigned char* At(int x, int y) const {
        return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    }
    bool Opaque() const {
        for (std::size_t i = 3; i < rgba.size(); i += 4) {
            if (rgba[i] != 255)
                return false;
        }
        return !rgba.empty();
    }
    // The pixel is #RRGGBB within `tolerance` in every channel.
    bool Near(int x, int y, unsigned rgb, int tolerance) const {
        const unsigned char* p = At(x, y);
        const int want[3] = {static_cast<int>((rgb >> 16) & 0xFF),
                             static_cast<int>((rgb >> 8) & 0xFF), static_cast<int>(rgb & 0xFF)};
        for (int c = 0; c < 3; ++c) {
            if (std::abs(p[c] - want[c]) > tolerance)
                return false;
        }
        return true;
    }
};

// Two RGBA pixels differ by more than `tolerance` in a colour channel.
inline bool PixelDiffers(const unsigned char* p, const unsigned char* q, int tolerance) {
    for (int c = 0; c < 3; ++c) {
        if (std::abs(p[c] - q[c]) > tolerance)
            return true;
    }
    return false;
}

// The share of pixels whose colour differs by more than `tolerance` in any
// channel; 1 when the sizes differ.
inline double DifferingFraction(const Image& a, const Image& b, int tolerance) {
    if (a.width != b.width || a.height != b.height || a.rgba.empty())
        return 1.0;
    std::size_t off = 0;
    for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
        off += PixelDiffers(a.rgba.data() + i, b.rgba.data() + i, tolerance) ? 1 : 0;
    }
    return static_cast<double>(off) / static_cast<double>(a.rgba.size() / 4);
}

// Where two pictures of one size differ: the bands of rows holding differing
// pixels, with the columns they span and their pixel count ("rows 470-501,
// x 308-955: 4120 px; ..."), for a failure message that tells which part of a
// window changed.
inline std::string DifferingBands(const Image& a, const Image& b, int tolerance) {
    if (a.width != b.width || a.height != b.height || a.rgba.empty())
        return "sizes differ";
    std::string out;
    int first = -1, left = 0, right = 0;
    std::size_t count = 0;
    const auto close = [&](int last) {
        if (first < 0)
            return;
        out += (out.empty() ? "" : "; ") + std::string("rows ") + std::to_string(first) + "-" +
               std::to_string(last) + ", x " + std::to_string(left) + "-" + std::to_string(right) +
               ": " + std::to_string(count) + " px";
        first = -1;
        count = 0;
    };
    for (int y = 0; y < a.height; ++y) {
        int row = 0, lo = a.width, hi = -1;
        for (int x = 0; x < a.width; ++x) {
            if (PixelDiffers(a.At(x, y), b.At(x, y), tolerance)) {
                ++row;
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
        }
        if (row == 0) {
            close(y - 1);
            continue;
        }
        if (first < 0) {
            first = y;
            left = lo;
            right = hi;
        }
        left = std::min(left, lo);
        right = std::max(right, hi);
        count += static_cast<std::size_t>(row);
    }
    close(a.height - 1);
    return out.empty() ? "none" : out;
}

// Fixture data for the Saves, Mods and Achievements pages below a data
// folder: one save slot, three backups (labelled, before restore, at start),
// three mods (a conflict on LINKDATA0:12, seven entries, a model pool, an
// environment badge and a broken mod.json) and six trophies. File times are
// fixed so that the pages show the same text on every run (TZ=UTC).
inline void WritePageFixtures(const fs::path& data) {
    const fs::path user = data / "user";
    const auto stamp = [](const fs::path& p) {
        // 2025-01-31 12:00:00 UTC
        const auto t = std::chrono::file_clock::from_sys(
            std::chrono::sys_seconds(std::chrono::seconds(1738324800)));
        for (const auto& e : fs::recursive_directory_iterator(p))
            fs::last_write_time(e.path(), t);
    };
    const fs::path title = user / "savedata/10000000/KVXX00001";
    WriteFile(title / "SAVE0000/data.bin", std::string(3000, 's'));
    std::string param(1280, '\0');
    param.replace(0, 9, "Chapter 5");
    param.replace(128, 14, "Ruins of Hakon");
    param.replace(256, 28, "Officer Rhen, 12 hours 3 min");
    WriteFile(title / "SAVE0000.sce_sys/param.bin", param);
    stamp(user / "savedata");
    const fs::path backups = user / "savedata_backups";
    WriteFile(backups / "20250131-120000/savedata/10000000/KVXX00001/SAVE0000/data.bin", "a");
    WriteFile(backups / "20250131-120000/backup.ini", "label=before chapter 5\n");
    WriteFile(backups / "20250130-080000-before-restore/savedata/1/KVXX00001/S/data.bin", "bb");
    WriteFile(backups / "20250130-080000-before-restore/backup.ini", "label=\n");
    WriteFile(backups / "20250129-070000/savedata/1/KVXX00001/S/data.bin", "ccc");

    const fs::path mods = user / "mods";
    WriteFile(mods / "alpha/mod.json",
              R"({"name": "Alpha Armour", "version": "1.2", "author": "Ann",)"
              R"( "description": "New armour for every officer.",)"
              R"( "requires": {"model_pool": "0x70000"}, "env": {"VT_HD_ARMOUR": "1"}})");
    for (int e : {12, 13, 14, 15, 16, 17, 18})
        WriteFile(mods / "alpha/LINKDATA0" / (std::to_string(e) + ".bin"), std::string(1536, 'a'));
    WriteFile(mods / "beta/mod.json", R"({"name": "Beta Banners", "author": "Bo"})");
    WriteFile(mods / "beta/LINKDATA0/12.bin", "b");
    WriteFile(mods / "beta/LINKDATA1/7.bin", "bb");
    WriteFile(mods / "gamma/mod.json", "{broken");
    WriteFile(mods / "gamma/LINKDATA2/3.bin", "c");
    WriteFile(user / "mods.json",
              "{\n  \"enabled\": true,\n  \"order\": [\"alpha\", \"beta\", \"gamma\"],\n"
              "  \"disabled\": [\"gamma\"]\n}\n");

    WriteFile(user / "achievements.json",
              R"({"achievements": [)"
              R"({"id": 1, "name": "First Blood", "description": "Defeat 100 enemies.",)"
              R"( "grade": "Bronze", "unlocked_unix": 1738324800},)"
              R"({"id": 2, "name": "Warlord", "description": "Finish the story.",)"
              R"( "grade": "GOLD", "unlocked_at": "2025-01-31T23:59:59Z"},)"
              R"({"id": 3, "name": "Secret", "description": "Hidden text.", "grade": "silver",)"
              R"( "hidden": true},)"
              R"({"id": 4, "name": "Collector", "grade": "platinum",)"
              R"( "unlocked_at": 1738324800000},)"
              R"({"id": 5, "description": "No name given.", "grade": "unknown"},)"
              R"({"id": 6, "name": "Unusual", "grade": "special", "unlocked_at": true},)"
              R"("not a record"]})");
}

} // namespace kv8test
