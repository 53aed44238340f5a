/*
 * Works out the launcher's folders without creating anything. FindPathsFor takes the launcher path
 * and the environment lookup as parameters, and FindPaths passes in /proc/self/exe and
 * std::getenv. The port folder comes first, because both the data folder and the host candidates
 * are derived from it. A non-empty environment variable wins over any search. File checks treat
 * every error as absence.
 */
#include "launcher/core/paths.h"

#include <cstdlib>
#include <system_error>

#include <unistd.h>

namespace kv8l {

bool IsFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

bool IsFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::status(path, ec));
}

fs::path LauncherProgram() {
    std::string buffer(32768, '\0');
    // readlink writes no terminating NUL, so the buffer is cut down to the n bytes it reports.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0)
        return {};
    buffer.resize(static_cast<std::size_t>(n));
    return fs::path(buffer);
}

Paths FindPathsFor(const fs::path& launcher,
                   const std::function<const char*(const char*)>& getenv) {
    Paths p;
    p.launcher = launcher;
    const fs::path launcherDir = launcher.parent_path();

    p.port = launcherDir;
    const char* portEnv = getenv("KV8_PORT_DIR");
    if (portEnv && *portEnv) {
        p.port = fs::path(portEnv);
    } else {
        fs::path dir = launcherDir;
        // Checks the launcher's folder and at most three of its parents. For /a/b/c/launcher that
        // is /a/b/c, /a/b, /a and /. It stops early at the root, whose parent_path is itself. When
        // no marker is found, port stays the launcher's folder.
        for (int level = 0; level < 4; ++level) {
            if (IsFile(dir / kPortMarker)) {
                p.port = dir;
                break;
            }
            const fs::path parent = dir.parent_path();
            if (parent == dir)
                break;
            dir = parent;
        }
    }

    const char* dataEnv = getenv("KV8_DATA_DIR");
    if (dataEnv && *dataEnv) {
        p.data = fs::path(dataEnv);
    } else if (const fs::path work = p.port.parent_path() / "work"; IsFile(work / "kv8port.ini")) {
        p.data = work;
    } else {
        p.data = p.port / "data";
    }

    const fs::path candidates[] = {p.port / "out" / kHostProgram, launcherDir / kHostProgram,
                                   p.port / "bin" / kHostProgram};
    // The first candidate is kept even when none of the three exists, so host is never empty.
    p.host = candidates[0];
    for (const fs::path& c : candidates) {
        if (IsFile(c)) {
            p.host = c;
            break;
        }
    }
    return p;
}

Paths FindPaths() {
    return FindPathsFor(LauncherProgram(),
                        [](const char* name) -> const char* { return std::getenv(name); });
}

fs::path Paths::DefaultGame() const {
    // Looks for the title folder beside data, then beside port, then inside data, and accepts the
    // first one that has eboot.bin.
    const fs::path candidates[] = {data.parent_path() / kTitleId, port.parent_path() / kTitleId,
                                   data / kTitleId};
    for (const fs::path& c : candidates) {
        if (IsFile(c / "eboot.bin"))
            return c;
    }
    return {};
}

} // namespace kv8l
