// Fuzzes guest path translation: whatever the path, a translated host path
// never resolves outside the mount it came from.

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "runtime/compat/compat.h"
#include "runtime/fs/atomic_file.h"
#include "runtime/fs/fs.h"

namespace {

// The three roots the check needs: the temporary base, its game and user mounts, and the base with
// its links resolved by realpath, which is the form every resolved host path is compared in.
struct Roots {
    std::string base;
    std::string game;
    std::string user;
    std::string real_base;
};

// Built once per process by the static initializer. The game folder gets three links: one to a
// sibling folder outside both mounts, one to "..", and one that stays inside on Sce_Sys. A
// translation that follows the first two must be refused.
const Roots& Setup() {
    static Roots r = [] {
        Roots x;
        char tmpl[] = "/tmp/kv8fs-fuzz-XXXXXX";
        x.base = ::mkdtemp(tmpl);
        // Static so that the atexit lambda, which captures nothing, can still reach the base path.
        static std::string cleanup;
        cleanup = x.base;
        std::atexit([] { compat_remove_tree(cleanup.c_str()); });
        x.game = x.base + "/game";
        x.user = x.base + "/user";
        Kv8Fs::MakeDirs(x.game + "/Sce_Sys/Trophy");
        Kv8Fs::MakeDirs(x.base + "/outside");
        ::symlink((x.base + "/outside").c_str(), (x.game + "/out").c_str());
        ::symlink("..", (x.game + "/up").c_str());
        ::symlink("Sce_Sys", (x.game + "/in").c_str());
        runtime_file_configure(x.game.c_str(), x.user.c_str());
        char real[PATH_MAX];
        x.real_base = ::realpath(x.base.c_str(), real) ? real : x.base;
        return x;
    }();
    return r;
}

// Finds the real path of the longest prefix that exists by dropping components from the end until
// realpath succeeds. For example, base/game/new/file with only base/game present gives
// realpath(base/game). With no slash left, or only the leading one, the result is "/", which lies
// under neither mount and so aborts.
std::string Resolved(std::string p) {
    char real[PATH_MAX];
    for (;;) {
        if (::realpath(p.c_str(), real) != nullptr) {
            return real;
        }
        const auto slash = p.find_last_of('/');
        if (slash == std::string::npos || slash == 0) {
            return "/";
        }
        p.resize(slash);
    }
}

// Compares against root plus "/" so that a sibling such as base/game2 does not count as inside
// base/game.
bool Under(const std::string& path, const std::string& root) {
    return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Roots& r = Setup();
    std::string guest(reinterpret_cast<const char*>(data), size);
    // Keeps only the bytes before the first NUL, since the library takes a C string.
    guest = guest.c_str(); // up to the first NUL
    char out[1024];
    // A refused translation is an acceptable outcome. Only a successful one must stay inside a
    // mount.
    if (runtime_file_translate(guest.c_str(), out, sizeof(out)) != 0) {
        return 0;
    }
    const std::string real = Resolved(out);
    if (!Under(real, r.real_base + "/game") && !Under(real, r.real_base + "/user")) {
        std::abort();
    }
    return 0;
}
