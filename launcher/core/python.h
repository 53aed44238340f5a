// Finding the Python 3 interpreter that runs the preparation tools and the
// folder of the libraries that the host needs.
#pragma once

#include <string>
#include <vector>

#include "launcher/core/paths.h"
#include "launcher/core/process.h"

namespace kv8l {

struct PythonInfo {
    ArgList command;  // the interpreter's path (and its fixed leading arguments)
    std::string text; // how it was found, its path, or why nothing was found
    bool found = false;
};

// Python's download page, named when no interpreter is found.
inline constexpr const char* kPythonNotFound =
    "not found (install Python 3 from https://www.python.org/downloads/)";
// The interpreter delivered beside the launcher, relative to its folder.
inline constexpr const char* kIncludedPython = "python/bin/python3";

// `setting` is `python` of launcher.ini: when not empty it alone decides.
// Otherwise: the included interpreter, then python3 and then python on the
// launcher's PATH.
PythonInfo FindPython(const std::string& setting);
// The same with the launcher's path and the PATH value given (nullptr: unset).
PythonInfo FindPythonIn(const std::string& setting, const fs::path& launcher, const char* pathVar);

// `setting` is `dll_dir` of launcher.ini, returned as it is when not empty.
// Otherwise the host's folder or the port's `lib` folder when it holds the
// SDL library, else an empty path.
fs::path FindDllDir(const Paths& paths, const std::string& setting);

// Whether this platform's loader finds the shared library `name` (a file name such as
// libSDL2-2.0.so.0) where it looks when the host starts: already loaded in this process, or
// through its search (LD_LIBRARY_PATH, the ldconfig cache, the system's library folders).
bool LoaderFinds(const char* name);

// Whether the host's libraries are found: a libraries folder from FindDllDir, or the loader.
bool LibrariesFound(const fs::path& dllDir);

} // namespace kv8l
