// Mount table and guest path translation.

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/fs/fs.h"
#include "runtime/fs/internal.h"

namespace Kv8Fs {

namespace {

// Sixteen mounts of any kind, plus room for the sixteen save-data mount
// points, which must always fit however many other mounts are in use.
constexpr std::size_t kMaxGeneralMounts = 16;
// runtime_file_mount counts general mounts separately; save prefixes are limited only by this
// total of 32 slots.
constexpr std::size_t kMaxMounts = kMaxGeneralMounts + 16;
constexpr std::size_t kPrefixSize = 64;
constexpr std::size_t kHostSize = 512;

// One table entry. The lengths of prefix and host are checked in runtime_file_mount before a new
// entry is filled.
struct Mount {
    char prefix[kPrefixSize];
    char host[kHostSize];
    std::string real_root; // host folder with every link resolved; empty until known
};

// Entries 0 to g_mount_count-1 are live and in no particular order; access is made under g_lock.
Mount g_mounts[kMaxMounts];
std::uint64_t g_mount_count = 0;

// Set by runtime_file_configure; read back through runtime_file_user_dir.
char g_user_root[512] = "user";
// Empty means no update folder. It is written under g_lock by runtime_file_configure_patch and
// read by Translate.
char g_app0_patch[512] = "";
// Resolved update folder. Translate computes it on first use under g_lock, and it is cleared
// whenever the folder changes.
std::string g_patch_real_root;

std::mutex g_lock;

// Once this is 1, ModsDir skips call_once and reads g_mods_dir directly; the release store
// publishes that buffer's contents.
std::atomic<int> g_mods_cached{0};
char g_mods_dir[1024] = "";

// An empty result means no mod folder, which turns every LINKDATA redirect off.
const char* ModsDir() {
    // Read once; every thread that comes first writes the same value.
    if (g_mods_cached.load(std::memory_order_acquire) == 0) {
        static std::once_flag once;
        std::call_once(once, [] {
            const char* v = std::getenv("VT_LINKDATA_MODS");
            if (v != nullptr) {
                std::snprintf(g_mods_dir, sizeof(g_mods_dir), "%s", v);
            }
            g_mods_cached.store(1, std::memory_order_release);
        });
    }
    return g_mods_dir;
}

// stat follows links, so a link whose target is missing counts as absent.
bool PathExists(const char* p) {
    struct stat st {};
    return ::stat(p, &st) == 0;
}

// Returns an empty string on any failure, a missing path included; callers read empty as not
// known.
std::string RealPath(const std::string& p) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) {
        return {};
    }
    return buf;
}

// Whether a component delimited by '/' or '\\' is exactly "..". Backslashes
// count as separators here because the product's host accepts both.
bool HasParentReference(const char* p) {
    // ".." counts only when a separator or an end of the string bounds it on both sides:
    // "/app0/a/../b" and "/app0/.." are found, while "/app0/..x" and "/app0/a..b" are not.
    const std::size_t n = std::strlen(p);
    for (std::size_t i = 0; i + 1 < n + 1; ++i) {
        if (p[i] == '.' && i + 1 < n && p[i + 1] == '.') {
            const bool start_ok = i == 0 || p[i - 1] == '/' || p[i - 1] == '\\';
            const bool end_ok = i + 2 == n || p[i + 2] == '/' || p[i + 2] == '\\';
            if (start_ok && end_ok) {
                return true;
            }
        }
    }
    return false;
}

// Only '/' separates components here, unlike HasParentReference. A string without '/' is returned
// whole.
const char* LastComponent(const char* p) {
    const char* s = std::strrchr(p, '/');
    return s != nullptr ? s + 1 : p;
}

// "/savedata0" to "/savedata15".
bool IsSavePrefix(const char* prefix) {
    // Accepts "/savedata0" to "/savedata9" and "/savedata10" to "/savedata15". "/savedata16",
    // "/savedata01" and a bare "/savedata" are rejected.
    if (std::strncmp(prefix, "/savedata", 9) != 0) {
        return false;
    }
    const char* d = prefix + 9;
    if (d[0] < '0' || d[0] > '9') {
        return false;
    }
    if (d[1] == '\0') {
        return true;
    }
    return d[0] == '1' && d[1] >= '0' && d[1] <= '5' && d[2] == '\0';
}

// The prefix must end at a component boundary: "/app0" matches "/app0" and "/app0/x" but not
// "/app01".
bool PrefixMatches(const char* path, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return std::strncmp(path, prefix, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

} // namespace

std::mutex& TableLock() {
    return g_lock;
}

// cache holds 0 for unread, 1 for off and 2 for on. Threads racing on the first call may each read
// the environment, but they all store the same value.
bool EnvSwitchOnce(const char* name, std::atomic<int>& cache) {
    int v = cache.load(std::memory_order_relaxed);
    if (v == 0) {
        const char* e = std::getenv(name);
        v = (e != nullptr && e[0] == '1') ? 2 : 1;
        cache.store(v, std::memory_order_relaxed);
    }
    return v == 2;
}

// Runs of slashes are copied as given. A component that exists is kept as spelled; the test uses
// lstat, so a dangling link counts as existing. Example: root "/g" and rest "/Data/x.bin", with
// only "/g/data/X.BIN" on disk, gives "/g/data/X.BIN".
std::string ResolveCase(const std::string& root, const char* rest) {
    std::string cur = root;
    const char* p = rest;
    while (*p != '\0') {
        while (*p == '/') {
            cur.push_back('/');
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        const char* end = std::strchr(p, '/');
        const std::size_t len = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        const std::string comp(p, len);
        std::string candidate = cur + comp;
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            // Look for an entry that differs only in case; the smallest such
            // name in byte order wins so the choice does not depend on the
            // host's listing order.
            std::string best;
            // cur is empty only when root is empty and rest has no leading slash; the working
            // folder is searched in that case.
            DIR* d = ::opendir(cur.empty() ? "." : cur.c_str());
            if (d != nullptr) {
                while (dirent* e = ::readdir(d)) {
                    if (std::strlen(e->d_name) == len && ::strncasecmp(e->d_name, p, len) == 0 &&
                        (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0)) {
                        best = e->d_name;
                    }
                }
                ::closedir(d);
            }
            if (best.empty()) {
                // Nothing matches: keep this and every later component as given.
                cur += p;
                return cur;
            }
            candidate = cur + best;
        }
        cur = std::move(candidate);
        p += len;
    }
    return cur;
}

// An empty real_root means the mount folder could not be resolved, and every path then passes.
// Example: when "/g/a/new.txt" is missing, "/g/a" is resolved and compared instead.
bool StaysInside(const std::string& host_path, const std::string& real_root) {
    if (real_root.empty()) {
        return true;
    }
    // Walk back to the longest prefix that exists and resolve it; the missing
    // tail cannot contain links (and holds no "..", checked before).
    std::string probe = host_path;
    std::string resolved;
    for (;;) {
        resolved = RealPath(probe);
        if (!resolved.empty()) {
            break;
        }
        const auto slash = probe.find_last_of('/');
        // Nothing along the path exists, down to its first component, so containment cannot be
        // shown.
        if (slash == std::string::npos || slash == 0) {
            return false;
        }
        probe.resize(slash);
    }
    if (real_root == "/") {
        return true;
    }
    // The boundary test keeps "/g2/x" from counting as inside "/g".
    return resolved.compare(0, real_root.size(), real_root) == 0 &&
           (resolved.size() == real_root.size() || resolved[real_root.size()] == '/');
}

namespace {

// Containment check of result, whose first base_len bytes are the mount's
// folder: the components below the folder are looked at without following
// links; only when one is a link is the whole path resolved and compared.
// A missing component ends the walk (nothing below it can exist).
enum class Walk { Exists, Missing, Escapes };

// Each prefix of result, from the first component after base_len onward, is checked with lstat, so
// links are not followed. Only a walk that met a link pays for StaysInside. A link met before a
// missing component is still checked, so a missing file behind a link leading out of the mount
// gives Escapes, not Missing.
Walk WalkBelow(const std::string& result, std::size_t base_len, const std::string& real_root) {
    std::string cur;
    std::size_t pos = base_len;
    bool linked = false;
    Walk walk = Walk::Exists;
    while (pos < result.size()) {
        while (pos < result.size() && result[pos] == '/') {
            ++pos;
        }
        if (pos >= result.size()) {
            break;
        }
        std::size_t end = result.find('/', pos);
        if (end == std::string::npos) {
            end = result.size();
        }
        cur.assign(result, 0, end);
        struct stat st {};
        if (::lstat(cur.c_str(), &st) != 0) {
            walk = Walk::Missing;
            break;
        }
        linked = linked || S_ISLNK(st.st_mode);
        pos = end;
    }
    // When nothing lies below the folder (rest empty or only slashes), the loop checked nothing,
    // so the folder itself is tested with stat, which follows a link.
    if (base_len == result.size() || pos == base_len) {
        // The mount's folder itself.
        struct stat st {};
        walk = ::stat(result.c_str(), &st) == 0 ? Walk::Exists : Walk::Missing;
    }
    if (linked && !StaysInside(result, real_root)) {
        return Walk::Escapes;
    }
    return walk;
}

} // namespace

// Works in this order: LINKDATA redirect, making the path absolute, the ".." check, longest-prefix
// lookup, update overlay, then containment and case folding. It returns 0 or a positive host
// errno, and out is written only on success.
int Translate(const char* guest_path, char* out, std::size_t size, TranslateInfo* info) {
    if (guest_path == nullptr || guest_path[0] == '\0' || out == nullptr || size == 0) {
        return ENOENT;
    }

    // LINKDATA index redirect to the mod folder.
    const char* last = LastComponent(guest_path);
    // The redirect is tried on the raw guest path before any mount lookup, so a LINKDATA index
    // under any prefix qualifies. The empty suffix asks for a mod file with the same name.
    if (std::strstr(last, ".IDX") != nullptr) {
        char mod[1024];
        if (linkdata_mod_file(guest_path, "", mod) != 0) {
            if (std::strlen(mod) >= size) {
                return ENAMETOOLONG;
            }
            std::printf("Runtime: %s -> %s (LINKDATA mod)\n", guest_path, mod);
            std::snprintf(out, size, "%s", mod);
            if (info != nullptr) {
                info->mod_redirect = true;
            }
            return 0;
        }
    }

    char abs[1024];
    // Relative paths are placed under /app0: "data/a.bin" becomes "/app0/data/a.bin".
    const int n = guest_path[0] == '/' ? std::snprintf(abs, sizeof(abs), "%s", guest_path)
                                       : std::snprintf(abs, sizeof(abs), "/app0/%s", guest_path);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(abs)) {
        return ENAMETOOLONG;
    }
    if (HasParentReference(abs)) {
        return EACCES;
    }

    std::string host;
    std::string real_root;
    std::string prefix;
    const char* rest = nullptr;
    {
        std::lock_guard lk(g_lock);
        // The longest matching prefix wins, so with both "/data" and "/data/x" mounted,
        // "/data/x/f" uses the second; the order of the table does not matter.
        int best = -1;
        std::size_t best_len = 0;
        for (std::uint64_t i = 0; i < g_mount_count; ++i) {
            const std::size_t len = std::strlen(g_mounts[i].prefix);
            if (len > best_len && PrefixMatches(abs, g_mounts[i].prefix)) {
                best = static_cast<int>(i);
                best_len = len;
            }
        }
        if (best < 0) {
            // Released before the message.
        } else {
            Mount& m = g_mounts[best];
            // rest points into abs and either begins with '/' or is empty, so host + rest forms a
            // path below the folder.
            rest = abs + best_len;
            prefix = m.prefix;
            host = m.host;
            // The resolved root is cached in the entry under the lock, and runtime_file_mount
            // clears it when the host folder changes.
            if (m.real_root.empty()) {
                m.real_root = RealPath(m.host);
            }
            real_root = m.real_root;
        }
    }
    if (rest == nullptr) {
        std::fprintf(stderr, "Runtime: no mount for guest path %s\n", guest_path);
        return ENOENT;
    }

    std::string result = host + rest;
    if (result.size() >= size) {
        return ENAMETOOLONG;
    }
    std::size_t base_len = host.size();
    // Update folder laid over the game folder, file by file.
    const bool app = prefix == "/app0" || prefix == "/hostapp";
    bool from_patch = false;
    // An update-folder file replaces the game's file only when it exists, checked first as spelled
    // and then case-folded; otherwise the game folder is used.
    if (app && g_app0_patch[0] != '\0') {
        const std::string patch = g_app0_patch;
        std::string candidate = patch + rest;
        if (candidate.size() < 1024) {
            if (!PathExists(candidate.c_str())) {
                candidate = ResolveCase(patch, rest);
            }
            if (PathExists(candidate.c_str()) && candidate.size() < size) {
                result = std::move(candidate);
                base_len = patch.size();
                from_patch = true;
            }
        }
    }
    if (from_patch) {
        std::string patch_root;
        {
            std::lock_guard lk(g_lock);
            if (g_patch_real_root.empty()) {
                g_patch_real_root = RealPath(g_app0_patch);
            }
            patch_root = g_patch_real_root;
        }
        // Patch files are checked against the update folder's resolved root, not the game
        // folder's.
        if (WalkBelow(result, base_len, patch_root) == Walk::Escapes) {
            return EACCES;
        }
    } else {
        Walk walk = WalkBelow(result, base_len, real_root);
        // Case folding is tried only when a component is missing, so exact paths cost no directory
        // scans. The folded path is walked again because it may now pass through links.
        if (walk == Walk::Missing) {
            // The game dump may have any case on disk.
            std::string folded = ResolveCase(host, rest);
            if (folded.size() < size && folded != result) {
                result = std::move(folded);
                walk = WalkBelow(result, base_len, real_root);
            }
        }
        if (walk == Walk::Escapes) {
            return EACCES;
        }
    }
    if (result.size() >= size) {
        return ENAMETOOLONG;
    }
    std::memcpy(out, result.c_str(), result.size() + 1);
    if (info != nullptr) {
        // Any prefix beginning with "/savedata" counts, not only the sixteen that IsSavePrefix
        // accepts. mod_redirect is not written on this path, and the redirect path does not write
        // save_mount.
        info->save_mount = prefix.compare(0, 9, "/savedata") == 0;
    }
    return 0;
}

} // namespace Kv8Fs

using namespace Kv8Fs;

extern "C" {

// An existing prefix is given the new folder without any limit check, and its cached root is
// cleared so it is resolved again. A new general mount fails once sixteen exist; a new save prefix
// fails only when all 32 slots are taken.
int runtime_file_mount(const char* prefix, const char* host_dir) {
    if (prefix == nullptr || host_dir == nullptr) {
        return -1;
    }
    std::lock_guard lk(g_lock);
    for (std::uint64_t i = 0; i < g_mount_count; ++i) {
        if (std::strcmp(g_mounts[i].prefix, prefix) == 0) {
            std::snprintf(g_mounts[i].host, kHostSize, "%s", host_dir);
            g_mounts[i].real_root.clear();
            return 0;
        }
    }
    std::size_t general = 0;
    for (std::uint64_t i = 0; i < g_mount_count; ++i) {
        general += IsSavePrefix(g_mounts[i].prefix) ? 0 : 1;
    }
    if ((!IsSavePrefix(prefix) && general >= kMaxGeneralMounts) || g_mount_count >= kMaxMounts ||
        std::strlen(prefix) >= kPrefixSize || std::strlen(host_dir) >= kHostSize) {
        return -1;
    }
    Mount& m = g_mounts[g_mount_count++];
    std::snprintf(m.prefix, kPrefixSize, "%s", prefix);
    std::snprintf(m.host, kHostSize, "%s", host_dir);
    m.real_root.clear();
    return 0;
}

void runtime_file_unmount(const char* prefix) {
    if (prefix == nullptr) {
        return;
    }
    std::string save_folder;
    {
        std::lock_guard lk(g_lock);
        for (std::uint64_t i = 0; i < g_mount_count; ++i) {
            if (std::strcmp(g_mounts[i].prefix, prefix) == 0) {
                // Only a prefix beginning with "/savedata" has its open files published.
                if (std::strncmp(prefix, "/savedata", 9) == 0) {
                    save_folder = g_mounts[i].host;
                }
                // The last entry moves into the freed slot, which is fine because lookup picks the
                // longest prefix whatever the order. The vacated slot is reset so that its string
                // gives up its memory.
                if (i + 1 != g_mount_count) {
                    g_mounts[i] = g_mounts[g_mount_count - 1];
                }
                --g_mount_count;
                g_mounts[g_mount_count] = Mount{};
                break;
            }
        }
    }
    // What the game wrote into the save's files that are still open is kept at unmount.
    if (!save_folder.empty()) {
        // Runs after g_lock has been released.
        PublishSaveFiles(save_folder.c_str());
    }
}

// Failures of the /app0 and /hostapp mounts and of mkdir (an existing folder included) are
// ignored. The return value is only the /data mount's result.
int runtime_file_configure(const char* game_dir, const char* user_dir) {
    std::snprintf(g_user_root, sizeof(g_user_root), "%s", user_dir != nullptr ? user_dir : "user");
    runtime_file_mount("/app0", game_dir);
    runtime_file_mount("/hostapp", game_dir);
    ::mkdir(g_user_root, 0755);
    int rc = 0;
    for (const char* name : {"temp0", "download0", "data"}) {
        char dir[1024];
        std::snprintf(dir, sizeof(dir), "%s/%s", g_user_root, name);
        ::mkdir(dir, 0755);
        char prefix[64];
        std::snprintf(prefix, sizeof(prefix), "/%s", name);
        rc = runtime_file_mount(prefix, dir);
    }
    return rc;
}

// Null or empty turns the overlay off. Clearing the cached root makes Translate resolve the new
// folder the next time a patch file is used.
void runtime_file_configure_patch(const char* patch_dir) {
    std::lock_guard lk(g_lock);
    std::snprintf(g_app0_patch, sizeof(g_app0_patch), "%s", patch_dir != nullptr ? patch_dir : "");
    g_patch_real_root.clear();
}

const char* runtime_file_user_dir(void) {
    return g_user_root;
}

int runtime_file_translate(const char* guest_path, char* out, std::size_t size) {
    return Translate(guest_path, out, size, nullptr);
}

// Relative paths count as read-only because Translate places them under /app0.
int runtime_file_is_read_only(const char* p) {
    if (p == nullptr || p[0] == '\0') {
        return 0;
    }
    if (p[0] != '/') {
        return 1;
    }
    return PrefixMatches(p, "/app0") || PrefixMatches(p, "/hostapp");
}

// The file name must begin with "LINKDATA", and the mod path is mods/name+suffix: mods "m" and
// "LINKDATA.IDX" with suffix "" give "m/LINKDATA.IDX". out receives that path and its NUL only
// when the path fits in 1024 bytes and the file exists.
int linkdata_mod_file(const char* guest_path, const char* suffix, char* out) {
    const char* mods = ModsDir();
    if (mods[0] == '\0' || guest_path == nullptr) {
        return 0;
    }
    const char* name = LastComponent(guest_path);
    if (std::strncmp(name, "LINKDATA", 8) != 0) {
        return 0;
    }
    char buf[1024];
    const int n =
        std::snprintf(buf, sizeof(buf), "%s/%s%s", mods, name, suffix != nullptr ? suffix : "");
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(buf)) {
        return 0;
    }
    if (!PathExists(buf)) {
        return 0;
    }
    std::memcpy(out, buf, static_cast<std::size_t>(n) + 1);
    return 1;
}

} // extern "C"
