// Helpers for the launcher window tests: the test display, running the
// launcher program, PNG images and their comparison.
#pragma once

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

// The share of pixels whose colour differs by more than `tolerance` in any
// channel; 1 when the sizes differ.
inline double DifferingFraction(const Image& a, const Image& b, int tolerance) {
    if (a.width != b.width || a.height != b.height || a.rgba.empty())
        return 1.0;
    std::size_t off = 0;
    for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
        for (int c = 0; c < 3; ++c) {
            if (std::abs(a.rgba[i + c] - b.rgba[i + c]) > tolerance) {
                ++off;
                break;
            }
        }
    }
    return static_cast<double>(off) / static_cast<double>(a.rgba.size() / 4);
}

} // namespace kv8test
