#include "launcher/core/python.h"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace kv8l {

namespace {

bool IsExecutable(const fs::path& path) {
    return IsFile(path) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

PythonInfo FindPythonIn(const std::string& setting, const fs::path& launcher, const char* pathVar) {
    PythonInfo info;
    if (!setting.empty()) {
        const fs::path chosen = TextPath(setting);
        if (IsFile(chosen)) {
            info.command = {Widen(PathText(chosen))};
            info.text = setting;
            info.found = true;
        } else {
            info.text = setting + " (not found)";
        }
        return info;
    }

    const fs::path included = launcher.parent_path() / kIncludedPython;
    if (IsFile(included)) {
        info.command = {Widen(PathText(included))};
        info.text = std::string("included (") + kIncludedPython + ")";
        info.found = true;
        return info;
    }

    if (pathVar) {
        for (const char* program : {"python3", "python"}) {
            std::string_view rest(pathVar);
            while (true) {
                const std::size_t colon = rest.find(':');
                const std::string_view piece = rest.substr(0, colon);
                // An empty piece would mean the current folder: never searched.
                if (!piece.empty()) {
                    const fs::path candidate = fs::path(std::string(piece)) / program;
                    if (IsExecutable(candidate)) {
                        info.command = {Widen(PathText(candidate))};
                        info.text = PathText(candidate);
                        info.found = true;
                        return info;
                    }
                }
                if (colon == std::string_view::npos)
                    break;
                rest.remove_prefix(colon + 1);
            }
        }
    }

    info.text = kPythonNotFound;
    return info;
}

PythonInfo FindPython(const std::string& setting) {
    return FindPythonIn(setting, LauncherProgram(), std::getenv("PATH"));
}

fs::path FindDllDir(const Paths& paths, const std::string& setting) {
    if (!setting.empty())
        return TextPath(setting);
    const fs::path candidates[] = {paths.host.parent_path(), paths.port / "lib"};
    for (const fs::path& dir : candidates) {
        if (IsFile(dir / kSdlLibrary))
            return dir;
    }
    return {};
}

} // namespace kv8l
