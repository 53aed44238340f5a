/*
 * Locates a Python interpreter for the preparation tools and a folder holding the host's SDL
 * library. FindPythonIn tries an explicit setting, then the interpreter beside the launcher, then
 * python3 and python through the given PATH value, and fills a PythonInfo whose text tells the
 * user what happened. FindPython passes it the real launcher path and environment. LibrariesFound
 * accepts any folder from FindDllDir and otherwise asks the dynamic loader through LoaderFinds.
 */
#include "launcher/core/python.h"

#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

namespace kv8l {

PythonInfo FindPythonIn(const std::string& setting, const fs::path& launcher, const char* pathVar) {
    PythonInfo info;
    // A non-empty setting is final: a missing file is reported and the fallbacks below are not
    // tried.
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

    // The first name for which FindInPath returns a non-empty string wins.
    for (const char* program : {"python3", "python"}) {
        const std::string found = FindInPath(program, pathVar);
        if (!found.empty()) {
            info.command = {Widen(found)};
            info.text = found;
            info.found = true;
            return info;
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
    // The host's own folder is checked before the port's lib folder.
    const fs::path candidates[] = {paths.host.parent_path(), paths.port / "lib"};
    for (const fs::path& dir : candidates) {
        if (IsFile(dir / kSdlLibrary))
            return dir;
    }
    return {};
}

bool LoaderFinds(const char* name) {
    // A name with a slash would be taken as a path, not searched for.
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr)
        return false;
    // With RTLD_NOLOAD the call only succeeds when the library is already in this process, and
    // nothing is loaded. The second call loads it through the normal search.
    void* handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr)
        handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr)
        return false;
    ::dlclose(handle);
    return true;
}

bool LibrariesFound(const fs::path& dllDir) {
    return !dllDir.empty() || LoaderFinds(kSdlLibrary);
}

} // namespace kv8l
