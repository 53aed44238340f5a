#pragma once

// A model test of save files: random sequences of the game's file calls on a mounted save,
// each call's result checked against a plain model of one file system in which every write
// reaches the file at once, and the save's folder on the host checked after every step
// against what may lie there: for every file its last published version (the version it had
// at its last fsync, at the close of a descriptor that changed it, at the close of its last
// writer, at a rename, at the unmount, at an end of the host), nothing cut short and nothing
// older.
//
// The model is a value (World). A call is a plain description (Op); the model applies it to a
// world and gives the call's result and the world after it, or several of them where the
// rule leaves a choice (an open that is read-only and yet truncates or appends may or may not
// count as a writer, a rename that fails may or may not have published first). The runner
// keeps every world that agrees with what the product did so far (the candidates) and drops
// those that a later observation contradicts: a result, what a descriptor reads, what the
// host's folder holds.
//
// Besides single calls, a sequence holds:
//  - blocks of two threads calling at once on the same files and folders: the results must be
//    those of some order of the two threads' calls (every interleaving is tried on the model);
//  - ends of the host in another thread while the game's thread goes on calling: the end's
//    begin, the moment the player's end stops waiting and its finish are placed at every point
//    among the game's calls that the clock allows, and the results must be those of one such
//    placement. The player's end waits while a file is in the middle of a save, or when the
//    saves changed just before it: until no such file has a writer open and the saves have
//    had a quiet moment with no change (a quarter of the grace, at most 300 ms), or until the
//    grace has passed. The game goes on meanwhile with the steps of a save: a new file closed,
//    renamed over the old one a moment later, the save's other file written, with gaps within
//    the quiet moment and past it;
//  - faults injected into a publish (each stage of it);
//  - offsets up to GiBs (files are sparse runs of bytes, read back in small windows only);
//  - every descriptor slot taken, then one more open;
//  - names spelled with another case, with a trailing slash, with empty and "." components.
//
// The calls go through the same exports the host binds for the game (the file library's entry
// points and the save library's mount, unmount and delete). The same runner can also run the
// calls on a plain Linux folder, which checks the model itself against Linux.
//
// Sequences come from a byte source: a seed's pseudo-random stream (the fixed test seeds) or
// a fuzzer's input.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "runtime/fs/atomic_file.h"
#include "runtime/fs/fs.h"
#include "runtime/fs/internal.h"
#include "runtime/savedata/savedata.h"

namespace Kv8SaveModel {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kFar = INT64_MAX / 4;

inline std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The clock the library stamps the uses and changes of save files with: the monotonic clock as
// of its last tick (a few milliseconds behind at most; never ahead). Read before a call and
// after it, it bounds what the library saw.
inline std::int64_t CoarseNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// How far apart the coarse clock's readings are.
inline std::int64_t CoarseStep() {
    timespec ts{};
    ::clock_getres(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void SleepUs(std::int64_t us) {
    if (us > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
}

// A busy wait of a few microseconds (a sleep that short oversleeps).
inline void SpinUs(std::int64_t us) {
    const std::int64_t until = NowNs() + us * 1000;
    while (NowNs() < until) {
    }
}

// ---- the source of choices ----

class Source {
public:
    Source(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    explicit Source(std::uint64_t seed) : prng_(Mix(seed + 0x632BE59BD9B4E019ull)) {}

    bool Empty() const {
        return data_ != nullptr && pos_ >= size_;
    }
    // A number below n (0 when n < 2).
    unsigned Pick(unsigned n) {
        const unsigned v = Next();
        return n < 2 ? 0 : v % n;
    }
    bool Chance(unsigned percent) {
        return Pick(100) < percent;
    }
    template <typename T>
    const T& Of(const std::vector<T>& v) {
        return v[Pick(static_cast<unsigned>(v.size()))];
    }

private:
    static std::uint64_t Mix(std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned Next() {
        if (data_ != nullptr) {
            unsigned v = 0;
            for (int i = 0; i < 2; ++i) {
                v = v << 8 | (pos_ < size_ ? data_[pos_] : 0);
                ++pos_;
            }
            return v;
        }
        return static_cast<unsigned>(Mix(prng_ += 0x9E3779B97F4A7C15ull) >> 16);
    }

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
    std::uint64_t prng_ = 0;
};

// ---- the exports ----

struct Exports {
    std::int64_t (*pwrite)(int, const void*, std::uint64_t, std::int64_t);
    std::int64_t (*ftruncate)(int, std::int64_t);
    std::int64_t (*truncate)(const char*, std::int64_t);
    std::int64_t (*fsync)(int);
    std::int64_t (*rename)(const char*, const char*);
    std::int64_t (*unlink)(const char*);
    std::int64_t (*mkdir)(const char*, int);
    std::int64_t (*rmdir)(const char*);
    std::int32_t (*mount)(const void*, void*);
    std::int32_t (*umount)(const char*);
    std::int32_t (*remove)(const void*);
    std::int32_t (*initialize)(const void*);

    static const Exports& Get() {
        static const Exports e = [] {
            Exports x{};
            auto file = [](const char* n) { return runtime_file_resolve(n); };
            auto save = [](const char* n) { return runtime_savedata_resolve(n); };
            x.pwrite = reinterpret_cast<decltype(x.pwrite)>(file("sceKernelPwrite"));
            x.ftruncate = reinterpret_cast<decltype(x.ftruncate)>(file("sceKernelFtruncate"));
            x.truncate = reinterpret_cast<decltype(x.truncate)>(file("sceKernelTruncate"));
            x.fsync = reinterpret_cast<decltype(x.fsync)>(file("sceKernelFsync"));
            x.rename = reinterpret_cast<decltype(x.rename)>(file("sceKernelRename"));
            x.unlink = reinterpret_cast<decltype(x.unlink)>(file("sceKernelUnlink"));
            x.mkdir = reinterpret_cast<decltype(x.mkdir)>(file("sceKernelMkdir"));
            x.rmdir = reinterpret_cast<decltype(x.rmdir)>(file("sceKernelRmdir"));
            x.mount = reinterpret_cast<decltype(x.mount)>(save("sceSaveDataMount"));
            x.umount = reinterpret_cast<decltype(x.umount)>(save("sceSaveDataUmount"));
            x.remove = reinterpret_cast<decltype(x.remove)>(save("sceSaveDataDelete"));
            x.initialize = reinterpret_cast<decltype(x.initialize)>(save("sceSaveDataInitialize"));
            return x;
        }();
        return e;
    }
};

// The kernel's result for a host errno (0: success).
inline std::int64_t KernelCode(int host_errno) {
    if (host_errno == 0) {
        return 0;
    }
    return static_cast<std::int32_t>(0x80020000u |
                                     static_cast<std::uint32_t>(Kv8Fs::GuestErrno(host_errno)));
}

inline std::string ErrName(int e) {
    if (e == 0) {
        return "0";
    }
    const char* n = strerrorname_np(e);
    return n != nullptr ? n : "errno " + std::to_string(e);
}

constexpr const char* kSaveName = "SAVE0";
constexpr const char* kMountPoint = "/savedata0";

inline std::int32_t MountSave() {
    alignas(8) std::uint8_t req[64] = {};
    const std::int32_t user = 1;
    const char* name = kSaveName;
    const std::uint32_t mode = Kv8Save::kModeCreateOrOpen;
    std::memcpy(req, &user, 4);
    std::memcpy(req + 16, &name, sizeof(name));
    std::memcpy(req + 40, &mode, 4);
    alignas(8) std::uint8_t res[64] = {};
    const std::int32_t rc = Exports::Get().mount(req, res);
    if (rc == Kv8Save::kOk && std::strcmp(reinterpret_cast<char*>(res), kMountPoint) != 0) {
        return -1;
    }
    return rc;
}

inline std::int32_t UnmountSave() {
    return Exports::Get().umount(kMountPoint);
}

inline std::int32_t DeleteSave() {
    alignas(8) std::uint8_t req[32] = {};
    const std::int32_t user = 1;
    const char* name = kSaveName;
    std::memcpy(req, &user, 4);
    std::memcpy(req + 16, &name, sizeof(name));
    return Exports::Get().remove(req);
}

// ---- a file's bytes: sparse runs ----

// A file's bytes as runs of one byte value each over zeros (holes): files of GiBs with a few
// bytes written cost nothing, and a 1 MiB write of one value is one run.
struct Data {
    std::uint64_t size = 0;
    // Host files only: bytes of data where the model has holes, past what can be read back
    // (the holes were filled in).
    std::uint64_t filled = 0;
    std::map<std::uint64_t, std::pair<std::uint64_t, char>> runs; // offset -> (length, byte)

    bool operator==(const Data& o) const {
        return size == o.size && filled == o.filled && runs == o.runs;
    }
    bool operator!=(const Data& o) const {
        return !(*this == o);
    }

    void Erase(std::uint64_t a, std::uint64_t b) {
        if (a >= b) {
            return;
        }
        auto it = runs.lower_bound(a);
        if (it != runs.begin()) {
            auto prev = std::prev(it);
            const std::uint64_t end = prev->first + prev->second.first;
            if (end > a) {
                const char c = prev->second.second;
                prev->second.first = a - prev->first;
                if (end > b) {
                    runs.emplace(b, std::make_pair(end - b, c));
                }
            }
        }
        it = runs.lower_bound(a);
        while (it != runs.end() && it->first < b) {
            const std::uint64_t end = it->first + it->second.first;
            const char c = it->second.second;
            it = runs.erase(it);
            if (end > b) {
                runs.emplace(b, std::make_pair(end - b, c));
                break;
            }
        }
    }
    // Appends a run past every other one (reading a host file in order).
    void Append(std::uint64_t at, std::uint64_t len, char c) {
        if (!runs.empty()) {
            auto last = std::prev(runs.end());
            if (last->first + last->second.first == at && last->second.second == c) {
                last->second.first += len;
                return;
            }
        }
        runs.emplace_hint(runs.end(), at, std::make_pair(len, c));
    }
    void Fill(std::uint64_t at, std::uint64_t len, char c) {
        if (len == 0) {
            return;
        }
        Erase(at, at + len);
        auto it = runs.emplace(at, std::make_pair(len, c)).first;
        auto next = std::next(it);
        if (next != runs.end() && next->first == at + len && next->second.second == c) {
            it->second.first += next->second.first;
            runs.erase(next);
        }
        if (it != runs.begin()) {
            auto prev = std::prev(it);
            if (prev->first + prev->second.first == at && prev->second.second == c) {
                prev->second.first += it->second.first;
                runs.erase(it);
            }
        }
        size = std::max(size, at + len);
    }
    void Resize(std::uint64_t n) {
        if (n < size) {
            Erase(n, UINT64_MAX);
        }
        size = n;
    }
    std::string Read(std::uint64_t at, std::uint64_t n) const {
        if (at >= size) {
            return {};
        }
        n = std::min(n, size - at);
        std::string out(n, '\0');
        auto it = runs.upper_bound(at);
        if (it != runs.begin()) {
            --it;
        }
        for (; it != runs.end() && it->first < at + n; ++it) {
            const std::uint64_t a = std::max(it->first, at);
            const std::uint64_t b = std::min(it->first + it->second.first, at + n);
            if (a < b) {
                std::memset(&out[a - at], it->second.second, b - a);
            }
        }
        return out;
    }
    // Where something was written last (for the windows that checks read).
    std::uint64_t LastRun() const {
        return runs.empty() ? 0 : std::prev(runs.end())->first;
    }
};

using Version = std::optional<Data>; // a file's bytes, or no file

inline std::string ShowBytes(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        out += c == '\0' ? std::string("\\0") : std::string(1, c);
    }
    return out + "\"";
}

inline std::string Show(const Data& d) {
    if (d.size <= 64 && d.filled == 0) {
        return ShowBytes(d.Read(0, d.size));
    }
    std::ostringstream o;
    o << "<" << d.size << " bytes";
    int n = 0;
    for (const auto& [at, run] : d.runs) {
        if (++n > 6) {
            o << " ...";
            break;
        }
        o << ", '" << run.second << "'x" << run.first << "@" << at;
    }
    if (d.filled != 0) {
        o << ", " << d.filled << " bytes of data in its holes";
    }
    return o.str() + ">";
}

inline std::string Show(const Version& v) {
    return v ? Show(*v) : std::string("(no file)");
}

// A host file as runs, its holes found with SEEK_DATA (a file whose holes were filled reads
// up to 64 MiB of them, then counts the rest). No file (or not a plain one): nullopt.
inline Version HostData(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    Data d;
    d.size = static_cast<std::uint64_t>(st.st_size);
    constexpr std::uint64_t kCap = 64ull << 20;
    std::uint64_t total = 0;
    std::vector<char> buf(1 << 20);
    char same[4096] = {};
    off_t pos = 0;
    while (static_cast<std::uint64_t>(pos) < d.size) {
        off_t from = ::lseek(fd, pos, SEEK_DATA);
        if (from < 0) {
            if (errno != ENXIO) {
                from = pos; // no hole support: all of it is data
            } else {
                break;
            }
        }
        off_t to = ::lseek(fd, from, SEEK_HOLE);
        if (to < 0) {
            to = static_cast<off_t>(d.size);
        }
        for (off_t at = from; at < to;) {
            if (total >= kCap) {
                d.filled += static_cast<std::uint64_t>(to - at);
                at = to;
                break;
            }
            const std::size_t want =
                static_cast<std::size_t>(std::min<off_t>(to - at, static_cast<off_t>(buf.size())));
            const ssize_t got = ::pread(fd, buf.data(), want, at);
            if (got <= 0) {
                at = to;
                break;
            }
            for (ssize_t i = 0; i < got;) {
                const char c = buf[static_cast<std::size_t>(i)];
                // (Block by block while the bytes are all c: byte by byte, MiBs of them are
                // slow under the thread checker.)
                if (c != same[0]) {
                    std::memset(same, c, sizeof(same));
                }
                ssize_t j = i + 1;
                while (j + static_cast<ssize_t>(sizeof(same)) <= got &&
                       std::memcmp(&buf[static_cast<std::size_t>(j)], same, sizeof(same)) == 0) {
                    j += static_cast<ssize_t>(sizeof(same));
                }
                while (j < got && buf[static_cast<std::size_t>(j)] == c) {
                    ++j;
                }
                if (c != '\0') {
                    d.Append(static_cast<std::uint64_t>(at + i), static_cast<std::uint64_t>(j - i),
                             c);
                }
                i = j;
            }
            total += static_cast<std::uint64_t>(got);
            at += got;
        }
        pos = to;
    }
    ::close(fd);
    if (d.filled != 0) {
        d.filled += total;
    }
    return d;
}

// ---- injected write faults ----

// One publish in the call that arms it fails at one stage: the hook fails the first call for a
// file of this run's save at that stage, and says which file it was.
struct FaultArm {
    std::mutex m;
    int stage = -1;
    int err = 0;
    bool used = false;
    std::string prefix; // the host path of the run's save folder, resolved, with a slash
    std::set<std::string> foreign;
    std::string fired; // the model path of the file whose publish failed
};

inline FaultArm& Faults() {
    static FaultArm a;
    return a;
}

inline int FaultHook(Kv8Fs::WriteStage stage, const std::string& target) {
    FaultArm& a = Faults();
    std::lock_guard lk(a.m);
    if (a.stage < 0 || a.used || static_cast<int>(stage) != a.stage ||
        target.compare(0, a.prefix.size(), a.prefix) != 0) {
        return 0;
    }
    const std::string rel = target.substr(a.prefix.size());
    if (a.foreign.count(rel.substr(0, rel.find('/'))) != 0) {
        return 0;
    }
    a.used = true;
    a.fired = rel;
    return a.err;
}

constexpr int kStages = 4; // OpenTemp, Write, Sync, Rename
inline const char* StageName(int s) {
    static const char* const kNames[] = {"open of the temporary file", "write", "sync", "rename"};
    return s >= 0 && s < kStages ? kNames[s] : "?";
}

// ---- paths ----

// A path as the game spells it: its components (with the case given), a trailing slash, and
// the whole guest string (with the mount, empty and "." components).
struct Spelled {
    std::vector<std::string> comps;
    bool trail = false;
    std::string guest;
};

inline std::string Join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

inline std::string ParentOf(const std::string& p) {
    const auto s = p.rfind('/');
    return s == std::string::npos ? std::string() : p.substr(0, s);
}

inline bool Below(const std::string& p, const std::string& dir) {
    return p.size() > dir.size() + 1 && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

inline bool SameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

inline bool IsShadow(const std::string& name) {
    return name.find(".kv8w") != std::string::npos && name.size() > 4 &&
           name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// ---- the model ----

struct Inode {
    Data data;
    Version pub;             // what the host holds for it (its last published version)
    bool linked = true;      // has a path
    bool changed = false;    // has changes not published yet
    int cut = 0;             // lost bytes since its last publish: 0 no, 1 yes, 2 perhaps
    int writers = 0;         // open descriptors that count as writers
    std::int64_t use_lo = 0; // the last call that used it was at or after this
    std::int64_t use_hi = 0; // ... and at or before this
    bool mid = false;        // in the middle of a save (during a player's end)
    bool t0mid = false;      // ... already when the end began
    // Had a writer open when the player's end began: its copy, published by the end as it
    // begins, may take in a change the game made meanwhile.
    bool held0 = false;
};

struct Desc {
    int h = -1;   // the handle (the runner's name of the descriptor)
    int ino = -1; // -1: a folder's
    std::int64_t pos = 0;
    int access = 0; // 0 read, 1 write, 2 read-write
    bool append = false;
    bool writer = false; // counts as a writer of its file
    bool weak = false;   // read-only, yet opened with truncate or append
    bool wrote = false;  // changed the file
    bool unpub = false;  // its last change is not published yet
    bool ended = false;  // open across an end of the host
    bool dir = false;
};

struct World {
    std::map<std::string, int> files;
    std::set<std::string> dirs;
    std::vector<Inode> inodes;
    std::vector<Desc> fds; // by handle
    bool mounted = true;
    bool ending = false; // a player's end has begun and not finished
    std::int64_t t0_lo = 0;
    std::int64_t t0_hi = 0;
    std::int64_t called = 0; // the player's end was called (it began at or after this) ...
    unsigned grace_ms = 0;   // ... with this grace
    // The player's end waits (a file was in the middle of a save, or the saves changed just
    // before): until no file in the middle of a save has a writer open and the saves have
    // been quiet for a while, or the grace has passed.
    bool waits = false;
    // The last change to the saves (a call the library stamps as one): the coarse clock read
    // before the latest of them began; the same of those that returned before an end in
    // another thread was called (all of them outside such an end).
    std::int64_t chg_c = -kFar;
    std::int64_t chg_c_called = -kFar;

    bool IsDir(const std::string& p) const {
        return p.empty() || dirs.count(p) != 0;
    }
    bool IsFile(const std::string& p) const {
        return files.count(p) != 0;
    }
    bool Exists(const std::string& p) const {
        return IsDir(p) || IsFile(p);
    }
    std::set<std::string> Children(const std::string& dir) const {
        std::set<std::string> out;
        const std::string pre = dir.empty() ? "" : dir + "/";
        auto add = [&](const std::string& p) {
            if (p.compare(0, pre.size(), pre) == 0 && p.size() > pre.size() &&
                p.find('/', pre.size()) == std::string::npos) {
                out.insert(p.substr(pre.size()));
            }
        };
        for (const auto& [p, i] : files) {
            add(p);
        }
        for (const std::string& p : dirs) {
            add(p);
        }
        return out;
    }
    Desc* Find(int h) {
        for (Desc& d : fds) {
            if (d.h == h) {
                return &d;
            }
        }
        return nullptr;
    }
    const Desc* Find(int h) const {
        return const_cast<World*>(this)->Find(h);
    }
    std::string PathOf(int ino) const {
        for (const auto& [p, i] : files) {
            if (i == ino) {
                return p;
            }
        }
        return {};
    }
    int NewInode() {
        inodes.emplace_back();
        return static_cast<int>(inodes.size() - 1);
    }
    // Drops inodes nothing refers to and numbers the rest in order of reference, so that
    // equal worlds are equal in every field.
    void Compact() {
        std::sort(fds.begin(), fds.end(), [](const Desc& a, const Desc& b) { return a.h < b.h; });
        std::vector<int> map(inodes.size(), -1);
        std::vector<Inode> out;
        auto ref = [&](int& ino) {
            if (ino < 0) {
                return;
            }
            if (map[static_cast<std::size_t>(ino)] < 0) {
                map[static_cast<std::size_t>(ino)] = static_cast<int>(out.size());
                out.push_back(inodes[static_cast<std::size_t>(ino)]);
            }
            ino = map[static_cast<std::size_t>(ino)];
        };
        for (auto& [p, ino] : files) {
            ref(ino);
        }
        for (Desc& d : fds) {
            ref(d.ino);
        }
        inodes = std::move(out);
        // What no call can tell any more: of a file without a path only its bytes count (it
        // is never published), of a descriptor left behind by an end only its view.
        for (Inode& n : inodes) {
            if (!n.linked) {
                const Data data = std::move(n.data);
                n = Inode{};
                n.data = data;
                n.linked = false;
            }
        }
        for (Desc& d : fds) {
            if (d.ended) {
                d.writer = d.weak = d.wrote = false;
            }
        }
    }
    // The whole state as a string (to find equal worlds).
    std::string Key() const {
        std::ostringstream o;
        o << mounted << ending << t0_lo << ',' << t0_hi << ',' << called << waits << ',' << chg_c
          << ',' << chg_c_called << ',' << grace_ms << '|';
        for (const auto& [p, i] : files) {
            o << p << '=' << i << ';';
        }
        o << '|';
        for (const auto& d : dirs) {
            o << d << ';';
        }
        o << '|';
        auto data = [&](const Data& d) {
            o << d.size << '[';
            for (const auto& [at, r] : d.runs) {
                o << at << ':' << r.first << r.second << ',';
            }
            o << ']';
        };
        for (const Inode& n : inodes) {
            data(n.data);
            if (n.pub) {
                data(*n.pub);
            } else {
                o << '-';
            }
            o << n.linked << n.changed << n.cut << n.writers << n.mid << n.t0mid << n.held0
              << n.use_lo << ',' << n.use_hi << ';';
        }
        o << '|';
        for (const Desc& d : fds) {
            o << d.h << ':' << d.ino << ':' << d.pos << ':' << d.access << d.append << d.writer
              << d.weak << d.wrote << d.unpub << d.ended << d.dir << ';';
        }
        return o.str();
    }
};

// A path resolved in a world: the model path it names, what lies there (0 nothing, 1 a file,
// 2 a folder), or the error that the walk to it meets.
struct Resolved {
    int err = 0;
    std::string path;
    int kind = 0;
    bool trail = false;
};

// ---- calls ----

enum class K : std::uint8_t {
    Open,
    Close,
    Read,
    Pread,
    Write,
    Pwrite,
    Lseek,
    Ftruncate,
    Truncate,
    Fsync,
    Stat,
    Rename,
    Unlink,
    Mkdir,
    Rmdir,
    List,
    Mount,
    Pause,
    End,
    Exhaust,
};

struct Op {
    K k = K::Open;
    int h = -1; // the descriptor's handle (or the handle an open gives)
    Spelled p;
    Spelled q;
    int flags = 0;
    std::int64_t off = 0;  // the offset, the size, or lseek's offset
    std::uint64_t len = 0; // bytes read or written
    char c = 'a';          // the byte written
    int whence = 0;
    int sub = 0;               // Mount: 0 unmount, 1 mount, 2 delete and mount; End: 1 the player's
    bool pause = false;        // End: an idle gap before it
    int fault_stage = -1;      // a publish in this call fails at this stage ...
    int fault_err = 0;         // ... with this error
    std::int64_t delay_us = 0; // in a block or an end's block: a wait before the call
    std::shared_ptr<Op> inner; // Exhaust: the open tried while every slot is taken
};

inline bool KernelOp(K k) {
    return k == K::Pwrite || k == K::Ftruncate || k == K::Truncate || k == K::Fsync ||
           k == K::Rename || k == K::Unlink || k == K::Mkdir || k == K::Rmdir;
}

inline bool DescOp(K k) {
    return k == K::Close || k == K::Read || k == K::Pread || k == K::Write || k == K::Pwrite ||
           k == K::Lseek || k == K::Ftruncate || k == K::Fsync;
}

struct Result {
    std::int64_t v = 0;
    std::string s;
    bool operator==(const Result& o) const {
        return v == o.v && s == o.s;
    }
    bool operator!=(const Result& o) const {
        return !(*this == o);
    }
};

inline Result Err(const Op& op, int e) {
    Result r;
    r.v = KernelOp(op.k) ? KernelCode(e) : -e;
    return r;
}

inline std::string ShowCode(std::int64_t v, bool kernel) {
    if (v >= 0) {
        return std::to_string(v);
    }
    if (kernel) {
        for (int e = 1; e < 134; ++e) {
            if (KernelCode(e) == v) {
                return ErrName(e);
            }
        }
        std::ostringstream o;
        o << "0x" << std::hex << v;
        return o.str();
    }
    return ErrName(static_cast<int>(-v));
}

inline std::string ShowResult(const Op& op, const Result& r) {
    std::string out = ShowCode(r.v, KernelOp(op.k));
    if (op.k == K::Read || op.k == K::Pread) {
        return r.v < 0 ? out : ShowBytes(r.s);
    }
    if (!r.s.empty()) {
        out += " " + r.s;
    }
    return out;
}

inline std::string Hex(int v) {
    std::ostringstream o;
    o << "0x" << std::hex << v;
    return o.str();
}

inline std::string OpText(const Op& op) {
    const std::string h = "#" + std::to_string(op.h);
    std::string bytes = "'" + std::string(1, op.c) + "'x" + std::to_string(op.len);
    std::string fault;
    if (op.fault_stage >= 0) {
        fault = " [the publish fails at its " + std::string(StageName(op.fault_stage)) + " with " +
                ErrName(op.fault_err) + "]";
    }
    switch (op.k) {
    case K::Open:
        return "open(" + op.p.guest + ", " + Hex(op.flags) + ") as " + h;
    case K::Close:
        return "close(" + h + ")" + fault;
    case K::Read:
        return "read(" + h + ", " + std::to_string(op.len) + ")";
    case K::Pread:
        return "pread(" + h + ", " + std::to_string(op.len) + ", " + std::to_string(op.off) + ")";
    case K::Write:
        return "write(" + h + ", " + bytes + ")";
    case K::Pwrite:
        return "pwrite(" + h + ", " + bytes + ", " + std::to_string(op.off) + ")";
    case K::Lseek:
        return "lseek(" + h + ", " + std::to_string(op.off) + ", " + std::to_string(op.whence) +
               ")";
    case K::Ftruncate:
        return "ftruncate(" + h + ", " + std::to_string(op.off) + ")";
    case K::Truncate:
        return "truncate(" + op.p.guest + ", " + std::to_string(op.off) + ")";
    case K::Fsync:
        return "fsync(" + h + ")" + fault;
    case K::Stat:
        return "stat(" + op.p.guest + ")";
    case K::Rename:
        return "rename(" + op.p.guest + ", " + op.q.guest + ")" + fault;
    case K::Unlink:
        return "unlink(" + op.p.guest + ")";
    case K::Mkdir:
        return "mkdir(" + op.p.guest + ")";
    case K::Rmdir:
        return "rmdir(" + op.p.guest + ")";
    case K::List:
        return "list(" + op.p.guest + ")";
    case K::Mount:
        return std::string(op.sub == 0   ? "unmount"
                           : op.sub == 1 ? "mount"
                                         : "delete the save, mount") +
               fault;
    case K::Pause:
        return "pause";
    case K::End:
        return std::string(op.pause ? "pause, " : "") +
               (op.sub == 1 ? "the player's end" : "the game's end") + fault;
    case K::Exhaust:
        return "take every descriptor slot with " + op.p.guest + ", then " + OpText(*op.inner) +
               ", then free them";
    }
    return "?";
}

// What a call's model needs besides the world: when the call ran, and which publish the
// fault hook failed in it.
struct Ctx {
    std::int64_t s = 0;    // the call began
    std::int64_t e = 0;    // the call returned
    std::int64_t cs = 0;   // the coarse clock before it began
    std::int64_t call = 0; // End: the end itself began (after the pause) ...
    std::int64_t ret = 0;  // ... and returned
    std::int64_t cret = 0; // ... the coarse clock after it returned
    // End: the last call before it that may have changed the saves returned then.
    std::int64_t since = -kFar;
    // An end in another thread was called then (the call ran beside it).
    std::int64_t end_call = kFar;
    std::string fired; // the model path whose publish the hook failed
    int fired_err = 0;
    bool fired_used = false;
};

struct Outcome {
    Result r;
    World w;
};
using Outcomes = std::vector<Outcome>;

class Model {
public:
    unsigned grace_ms = 30;
    bool case_rule = true;
    // The file library lists an existing folder opened without write access, whatever else
    // its flags ask (create, truncate, exclusive); a plain Linux folder refuses some of those.
    bool listed_folders = true;
    bool check_timing = false;     // a player's end with nothing to wait for must not wait
    std::set<std::string> foreign; // names in the root that belong to another run
    int slots = kGuestFileSlots - 3;

    // The grace of an end (the model's own where none is given).
    std::int64_t Grace(unsigned ms = 0) const {
        return static_cast<std::int64_t>(ms != 0 ? ms : grace_ms) * kMs;
    }
    // How far the product's coarse clock and the steps between a call and its record may put
    // a use of a file from where the runner saw it.
    std::int64_t Margin(unsigned ms = 0) const {
        return std::max<std::int64_t>(Grace(ms) / 3, 5 * kMs);
    }
    // How long the saves go without a change before the player's end takes the game as done
    // with its save: 300 ms, a quarter of the grace where that is shorter (whole ms).
    std::int64_t Quiet(unsigned ms = 0) const {
        return std::min<std::int64_t>(300, (ms != 0 ? ms : grace_ms) / 4) * kMs;
    }

    Resolved Resolve(const World& w, const Spelled& sp) const {
        Resolved r;
        r.trail = sp.trail;
        std::string cur;
        for (std::size_t i = 0; i < sp.comps.size(); ++i) {
            const std::string& c = sp.comps[i];
            const bool last = i + 1 == sp.comps.size();
            std::string next = Join(cur, c);
            if (!w.Exists(next) && case_rule && w.IsDir(cur)) {
                // The mount's case rule: a missing name takes the entry equal to it ignoring
                // ASCII case, the smallest such in byte order.
                std::string best;
                for (const std::string& n : w.Children(cur)) {
                    if (SameIgnoringCase(n, c) && (best.empty() || n < best)) {
                        best = n;
                    }
                }
                if (!best.empty()) {
                    next = Join(cur, best);
                }
            }
            if (!w.Exists(next)) {
                if (!last) {
                    r.err = w.IsFile(cur) ? ENOTDIR : ENOENT;
                    return r;
                }
                if (w.IsFile(cur)) {
                    r.err = ENOTDIR;
                    return r;
                }
                r.path = next;
                r.kind = 0;
                return r;
            }
            if (!last && w.IsFile(next)) {
                r.err = ENOTDIR;
                return r;
            }
            cur = next;
        }
        r.path = cur;
        r.kind = w.IsFile(cur) ? 1 : 2;
        return r;
    }

    static void Touch(Inode& n, const Ctx& c) {
        n.use_lo = std::max(n.use_lo, c.s);
        n.use_hi = std::max(n.use_hi, c.e);
    }
    static void Publish(World& w, int ino) {
        Inode& n = w.inodes[static_cast<std::size_t>(ino)];
        n.pub = n.data;
        n.changed = false;
        n.cut = 0;
        for (Desc& d : w.fds) {
            if (d.ino == ino) {
                d.unpub = false;
            }
        }
    }
    static void Changed(World& w, Inode& n) {
        n.changed = true;
        if (w.ending && n.linked) {
            n.mid = true; // changed while the player's end waits: in the middle of a save
        }
    }
    // The fault hook failed this file's publish in this call: its error (once).
    static int TakeFault(Ctx& c, const std::string& path) {
        if (!c.fired.empty() && !c.fired_used && c.fired == path) {
            c.fired_used = true;
            return c.fired_err;
        }
        return 0;
    }
    // The publish at the close of the last writer failed: the path gets a fresh inode with its
    // last published bytes; the descriptors still open keep what they saw.
    static void FailLast(World& w, int ino, const std::string& path) {
        w.inodes[static_cast<std::size_t>(ino)].linked = false;
        const Version pub = w.inodes[static_cast<std::size_t>(ino)].pub;
        if (!pub) {
            w.files.erase(path);
            return;
        }
        const int fresh = w.NewInode();
        w.inodes[static_cast<std::size_t>(fresh)].data = *pub;
        w.inodes[static_cast<std::size_t>(fresh)].pub = pub;
        w.files[path] = fresh;
    }

    static void Emit(Outcomes& out, World w, const Ctx& c, Result r, const Op* op = nullptr) {
        if (!c.fired.empty() && !c.fired_used) {
            r.s += "(a failed publish of " + c.fired + " that the model does not make)";
        }
        w.Compact();
        out.push_back({std::move(r), std::move(w)});
    }

    // Whether the library surely stamps a call as a change to the saves (what the player's end
    // waits to see none of for a while): an open with write intent of anything but a folder
    // (whatever its result), a write or size change that a descriptor made, a writer's close,
    // a file's fsync, and every rename, truncation by path, removal and new folder. Where the
    // library may or may not stamp one, it does not count: the end waits for no less.
    bool Changes(const World& w0, const Op& op, const Result& r) const {
        const Desc* d = DescOp(op.k) ? w0.Find(op.h) : nullptr;
        const bool file = d != nullptr && !d->dir;
        switch (op.k) {
        case K::Open: {
            const bool writer = (op.flags & 3) != 0 || (op.flags & GuestOpen::kTruncate) != 0;
            return w0.mounted && writer && (op.flags & GuestOpen::kDirectory) == 0 &&
                   Resolve(w0, op.p).kind != 2;
        }
        case K::Close:
            return file && d->writer;
        case K::Write:
        case K::Pwrite:
            return file && r.v > 0;
        case K::Ftruncate:
            return file && r.v == 0;
        case K::Fsync:
            return file;
        case K::Truncate:
        case K::Rename:
        case K::Unlink:
        case K::Mkdir:
        case K::Rmdir:
            return w0.mounted;
        default:
            return false;
        }
    }

    void Apply(const World& w, const Op& op, const Ctx& c, Outcomes& out) const {
        const std::size_t from = out.size();
        ApplyCall(w, op, c, out);
        for (std::size_t i = from; i < out.size(); ++i) {
            if (Changes(w, op, out[i].r)) {
                out[i].w.chg_c = std::max(out[i].w.chg_c, c.cs);
                if (c.e < c.end_call) {
                    out[i].w.chg_c_called = std::max(out[i].w.chg_c_called, c.cs);
                }
            }
        }
    }

    void ApplyCall(const World& w, const Op& op, const Ctx& c, Outcomes& out) const {
        switch (op.k) {
        case K::Open:
            return DoOpen(w, op, c, out);
        case K::Close:
            return DoClose(w, op, c, out);
        case K::Read:
        case K::Pread:
            return DoRead(w, op, c, out);
        case K::Write:
        case K::Pwrite:
            return DoWrite(w, op, c, out);
        case K::Lseek:
            return DoLseek(w, op, c, out);
        case K::Ftruncate:
            return DoFtruncate(w, op, c, out);
        case K::Truncate:
            return DoTruncate(w, op, c, out);
        case K::Fsync:
            return DoFsync(w, op, c, out);
        case K::Stat:
            return DoStat(w, op, c, out);
        case K::Rename:
            return DoRename(w, op, c, out);
        case K::Unlink:
            return DoUnlink(w, op, c, out);
        case K::Mkdir:
            return DoMkdir(w, op, c, out);
        case K::Rmdir:
            return DoRmdir(w, op, c, out);
        case K::List:
            return DoList(w, op, c, out);
        case K::Mount:
            return DoMount(w, op, c, out);
        case K::Pause:
            return Emit(out, w, c, Result{});
        case K::End:
            return DoEnd(w, op, c, out);
        case K::Exhaust:
            return DoExhaust(w, op, c, out);
        }
    }

    // ---- the ends of the host ----

    // The player's end, called at called with a grace of grace ms, begins somewhere in [a, b]
    // (the coarse clock then at most cb): a file with unpublished changes that a call used
    // within the grace before is in the middle of a save; every other one is published. Where
    // the clock cannot tell, both. The end waits when a file is in the middle of a save, or
    // when the saves changed just before (within the quiet moment; where the clock cannot
    // tell, it need not).
    void Begin(const World& w0, std::int64_t a, std::int64_t b, std::int64_t cb,
               std::int64_t called, unsigned grace, const Ctx& c0,
               std::vector<std::pair<World, Ctx>>& out) const {
        std::vector<int> unsure;
        World w = w0;
        Ctx c = c0;
        for (const auto& [path, ino] : w0.files) {
            Inode& n = w.inodes[static_cast<std::size_t>(ino)];
            n.held0 = n.writers > 0;
            if (!n.changed) {
                continue;
            }
            if (b - n.use_lo < Grace(grace) - Margin(grace)) {
                n.mid = n.t0mid = true;
            } else if (a - n.use_hi >= Grace(grace) + Margin(grace)) {
                Publish(w, ino);
            } else {
                unsure.push_back(ino);
            }
        }
        w.ending = true;
        w.t0_lo = a;
        w.t0_hi = b;
        w.called = called;
        w.grace_ms = grace != 0 ? grace : grace_ms;
        // (A change that returned before the end was called is seen by it; the library stamps
        // it no earlier than the coarse clock before it began.)
        const bool just_before = cb - w0.chg_c_called < Quiet(grace);
        const std::size_t n = std::min<std::size_t>(unsure.size(), 6);
        for (std::size_t mask = 0; mask < (std::size_t{1} << n); ++mask) {
            World v = w;
            for (std::size_t i = 0; i < n; ++i) {
                if (mask & (std::size_t{1} << i)) {
                    Inode& f = v.inodes[static_cast<std::size_t>(unsure[i])];
                    f.mid = f.t0mid = true;
                } else {
                    Publish(v, unsure[i]);
                }
            }
            v.waits = just_before || std::any_of(v.inodes.begin(), v.inodes.end(),
                                                 [](const Inode& f) { return f.t0mid; });
            out.emplace_back(std::move(v), c);
        }
    }

    // Whether the player's end may stop waiting at or before hi (the coarse clock then at most
    // chi): it waits for nothing, or its grace may have passed (counted from its call), or no
    // file in the middle of a save has a writer open (one already then, or one changed since
    // that had no writer then) and the coarse clock has moved on by the quiet moment since the
    // last change began. The end finishes after it stops waiting; the calls in between may be
    // any. Not: why.
    bool MayStopWaiting(const World& w, std::int64_t hi, std::int64_t chi, std::string* why) const {
        if (!w.waits || hi >= w.called + Grace(w.grace_ms)) {
            return true;
        }
        const auto after = [&] { return std::to_string((hi - w.called) / kMs); };
        for (const auto& [path, ino] : w.files) {
            const Inode& n = w.inodes[static_cast<std::size_t>(ino)];
            if (n.linked && n.writers > 0 && (n.t0mid || (n.changed && !n.held0))) {
                if (why != nullptr) {
                    *why = "the player's end stopped waiting at most " + after() +
                           " ms after it was called, while " + path +
                           " was in the middle of a save with a writer open (the grace is " +
                           std::to_string(w.grace_ms) + " ms)";
                }
                return false;
            }
        }
        if (chi - w.chg_c < Quiet(w.grace_ms)) {
            if (why != nullptr) {
                *why = "the player's end stopped waiting at most " + after() +
                       " ms after it was called, and at most " +
                       std::to_string((chi - w.chg_c) / kMs) +
                       " ms by the coarse clock after the last change to the saves began: "
                       "they had not been quiet for " +
                       std::to_string(Quiet(w.grace_ms) / kMs) + " ms (the grace is " +
                       std::to_string(w.grace_ms) + " ms)";
            }
            return false;
        }
        return true;
    }

    // The end finishes (the player's end once it has stopped waiting): a file still in the
    // middle of a save, cut since its last publish and with a writer open keeps its last
    // published version, every other gets what was written into it (the game's end publishes
    // all). Then every open descriptor is left behind and the paths hold what the host holds.
    void Finish(const World& w0, bool player, const Ctx& c0,
                std::vector<std::pair<World, Ctx>>& out) const {
        std::vector<int> unsure;
        // A publish that failed here may have been tried again, and then succeeded: the end
        // reports nothing per file, and either version is whole.
        std::vector<int> retried;
        World w = w0;
        Ctx c = c0;
        for (const auto& [path, ino] : w0.files) {
            Inode& n = w.inodes[static_cast<std::size_t>(ino)];
            if (!n.changed) {
                continue;
            }
            if (player && n.mid && n.writers > 0 && n.cut != 0) {
                if (n.cut == 2) {
                    unsure.push_back(ino);
                }
                continue; // keeps its last whole version
            }
            if (TakeFault(c, path) == 0) {
                Publish(w, ino);
            } else {
                retried.push_back(ino);
            }
        }
        // Descriptors of files that had no path any more: left behind with the others, or
        // still those of a deleted file (whose writes went nowhere before the end too).
        const bool detached = std::any_of(w.fds.begin(), w.fds.end(), [&](const Desc& d) {
            return d.ino >= 0 && !d.ended && !w.inodes[static_cast<std::size_t>(d.ino)].linked;
        });
        unsure.insert(unsure.end(), retried.begin(), retried.end());
        const std::size_t n = std::min<std::size_t>(unsure.size(), 6);
        for (std::size_t mask = 0; mask < (std::size_t{1} << n); ++mask) {
            for (int keep = 0; keep < (detached ? 2 : 1); ++keep) {
                World v = w;
                for (std::size_t i = 0; i < n; ++i) {
                    if (mask & (std::size_t{1} << i)) {
                        Publish(v, unsure[i]);
                    }
                }
                Leave(v, keep == 1);
                out.emplace_back(std::move(v), c);
            }
        }
    }

    // After an end: the descriptors open stay, each on what it saw; the paths start afresh
    // with what the host holds.
    static void Leave(World& w, bool keep_detached = false) {
        // A file that no writer has open has no copy for the end to take: its descriptors
        // stay on it, as its path does.
        std::set<int> kept;
        for (const auto& [path, ino] : w.files) {
            const Inode& n = w.inodes[static_cast<std::size_t>(ino)];
            if (n.linked && n.writers == 0 && !n.changed) {
                kept.insert(ino);
            }
        }
        std::set<int> held;
        for (Desc& d : w.fds) {
            if (keep_detached && d.ino >= 0 && !d.ended &&
                !w.inodes[static_cast<std::size_t>(d.ino)].linked) {
                continue;
            }
            if (d.ino >= 0 && kept.count(d.ino) != 0) {
                continue;
            }
            d.ended = true;
            if (d.ino >= 0) {
                held.insert(d.ino);
            }
        }
        for (const int ino : held) {
            w.inodes[static_cast<std::size_t>(ino)].linked = false;
        }
        std::map<std::string, int> files;
        for (const auto& [path, ino] : w.files) {
            if (kept.count(ino) != 0) {
                files[path] = ino;
                continue;
            }
            const Version pub = w.inodes[static_cast<std::size_t>(ino)].pub;
            if (!pub) {
                continue;
            }
            const int fresh = w.NewInode();
            w.inodes[static_cast<std::size_t>(fresh)].data = *pub;
            w.inodes[static_cast<std::size_t>(fresh)].pub = pub;
            files[path] = fresh;
        }
        w.files = std::move(files);
        for (Inode& n : w.inodes) {
            n.mid = n.t0mid = n.held0 = false;
        }
        w.ending = false;
        w.waits = false;
        w.t0_lo = w.t0_hi = w.called = 0;
        w.grace_ms = 0;
        w.Compact();
    }

private:
    void DoOpen(const World& w0, const Op& op, const Ctx& c, Outcomes& out) const {
        const Resolved r = Resolve(w0, op.p);
        if (r.err != 0) {
            return Emit(out, w0, c, Err(op, r.err), &op);
        }
        const int f = op.flags;
        const bool creat = (f & GuestOpen::kCreate) != 0;
        const bool excl = (f & GuestOpen::kExclusive) != 0;
        const bool trunc = (f & GuestOpen::kTruncate) != 0;
        const bool append = (f & GuestOpen::kAppend) != 0;
        const bool dirf = (f & GuestOpen::kDirectory) != 0;
        const int access = f & 3;
        if (r.kind == 2 && listed_folders) {
            if (access != 0) {
                return Emit(out, w0, c, Err(op, EISDIR));
            }
            World w = w0;
            Desc d;
            d.h = op.h;
            d.dir = true;
            w.fds.push_back(d);
            return Emit(out, std::move(w), c, Result{});
        }
        if (creat && r.trail) {
            // Linux says EISDIR; for a file that exists, "a trailing slash on a file gives
            // ENOTDIR" holds as well.
            if (r.kind == 1) {
                Emit(out, w0, c, Err(op, ENOTDIR));
            }
            return Emit(out, w0, c, Err(op, EISDIR));
        }
        if (r.kind == 2) {
            if (creat) {
                return Emit(out, w0, c, Err(op, excl ? EEXIST : EISDIR));
            }
            if (access != 0 || trunc) {
                return Emit(out, w0, c, Err(op, EISDIR));
            }
            World w = w0;
            Desc d;
            d.h = op.h;
            d.dir = true;
            w.fds.push_back(d);
            return Emit(out, std::move(w), c, Result{});
        }
        if (r.kind == 1) {
            if (creat && excl) {
                return Emit(out, w0, c, Err(op, EEXIST));
            }
            if (r.trail || dirf) {
                return Emit(out, w0, c, Err(op, ENOTDIR), &op);
            }
        } else if (!creat) {
            return Emit(out, w0, c, Err(op, ENOENT));
        }
        // A read-only open that truncates or appends may count as a writer or not.
        const bool weak = access == 0 && (trunc || append);
        for (int variant = 0; variant < (weak ? 2 : 1); ++variant) {
            World w = w0;
            const bool writer = access != 0 || (weak && variant == 0);
            Desc d;
            d.h = op.h;
            d.access = access;
            d.append = append;
            d.writer = writer;
            d.weak = weak;
            int ino = -1;
            if (r.kind == 0) {
                ino = w.NewInode();
                w.files[r.path] = ino;
                Inode& n = w.inodes[static_cast<std::size_t>(ino)];
                if (writer) {
                    Changed(w, n);
                    n.cut = 1;
                    d.wrote = d.unpub = true;
                } else {
                    n.pub = Data{}; // created in place
                }
            } else {
                ino = w.files.at(r.path);
                Inode& n = w.inodes[static_cast<std::size_t>(ino)];
                if (trunc) {
                    const bool had = n.data.size > 0;
                    n.data.Resize(0);
                    if (writer || n.writers > 0) {
                        Changed(w, n);
                        n.cut = had ? 1 : (n.cut == 0 ? 2 : n.cut);
                        if (writer) {
                            d.wrote = d.unpub = true;
                        }
                    } else {
                        Publish(w, ino); // no copy: the file itself
                    }
                }
            }
            Inode& n = w.inodes[static_cast<std::size_t>(ino)];
            if (writer) {
                ++n.writers;
            }
            n.use_hi = std::max(n.use_hi, c.e);
            d.ino = ino;
            w.fds.push_back(d);
            Emit(out, std::move(w), c, Result{});
        }
    }

    void DoClose(const World& w0, const Op& op, const Ctx& c0, Outcomes& out) const {
        World w = w0;
        Ctx c = c0;
        Desc* dp = w.Find(op.h);
        if (dp == nullptr) {
            return Emit(out, w0, c, Err(op, EBADF));
        }
        const Desc d = *dp;
        w.fds.erase(w.fds.begin() + (dp - w.fds.data()));
        if (d.dir) {
            return Emit(out, std::move(w), c, Result{});
        }
        if (d.ended) {
            return Emit(out, std::move(w), c, d.unpub ? Err(op, EIO) : Result{});
        }
        Inode& n = w.inodes[static_cast<std::size_t>(d.ino)];
        Touch(n, c);
        if (d.writer) {
            --n.writers;
            if (n.linked && n.changed && (d.wrote || n.writers == 0)) {
                const std::string path = w.PathOf(d.ino);
                if (const int e = TakeFault(c, path)) {
                    if (n.writers == 0) {
                        FailLast(w, d.ino, path);
                    }
                    return Emit(out, std::move(w), c, Err(op, e));
                }
                Publish(w, d.ino);
            }
        }
        Emit(out, std::move(w), c, Result{});
    }

    void DoFsync(const World& w0, const Op& op, const Ctx& c0, Outcomes& out) const {
        World w = w0;
        Ctx c = c0;
        Desc* d = w.Find(op.h);
        if (d == nullptr || d->dir) {
            return Emit(out, w0, c, Err(op, d == nullptr ? EBADF : 0));
        }
        if (d->ended) {
            return Emit(out, w0, c, d->unpub ? Err(op, EIO) : Result{});
        }
        const int ino = d->ino;
        Inode& n = w.inodes[static_cast<std::size_t>(ino)];
        Touch(n, c);
        if (n.linked && n.changed) {
            if (const int e = TakeFault(c, w.PathOf(ino))) {
                return Emit(out, std::move(w), c, Err(op, e));
            }
            Publish(w, ino);
        }
        Emit(out, std::move(w), c, Result{});
    }

    void DoRead(const World& w0, const Op& op, const Ctx& c, Outcomes& out) const {
        World w = w0;
        Desc* d = w.Find(op.h);
        // (A folder's descriptor lists it; its bytes are the library's to refuse.)
        if (d == nullptr || d->dir) {
            return Emit(out, w0, c, Err(op, EBADF));
        }
        Inode& n = w.inodes[static_cast<std::size_t>(d->ino)];
        if (d->access == 1) {
            // Refused by the file itself, as a write through a read-only descriptor: the call
            // used the file all the same.
            if (!d->ended) {
                Touch(n, c);
            }
            return Emit(out, std::move(w), c, Err(op, EBADF));
        }
        const std::int64_t from = op.k == K::Pread ? op.off : d->pos;
        Result r;
        r.s = n.data.Read(static_cast<std::uint64_t>(from), op.len);
        r.v = static_cast<std::int64_t>(r.s.size());
        if (op.k == K::Read) {
            d->pos += r.v;
        }
        Touch(n, c);
        Emit(out, std::move(w), c, std::move(r));
    }

    void DoWrite(const World& w0, const Op& op, const Ctx& c, Outcomes& out) const {
        World w = w0;
        Desc* d = w.Find(op.h);
        if (d == nullptr || d->dir) {
            return Emit(out, w0, c, Err(op, EBADF));
        }
        Inode& n = w.inodes[static_cast<std::size_t>(d->ino)];
        if (!d->ended) {
            Touch(n, c);
        }
        if (d->access == 0) {
            return Emit(out, std::move(w), c, Err(op, EBADF));
        }
        // With append every write goes to the end (a positional one too, as on Linux).
        const std::uint64_t at = d->append           ? n.data.size
                                 : op.k == K::Pwrite ? static_cast<std::uint64_t>(op.off)
                                                     : static_cast<std::uint64_t>(d->pos);
        n.data.Fill(at, op.len, op.c);
        if (op.k == K::Write) {
            d->pos = static_cast<std::int64_t>(at + op.len);
        }
        // Left behind by an end, the descriptor writes into what it sees, and nowhere else:
        // its fsync and close say so.
        d->wrote = d->unpub = true;
        if (!d->ended) {
            Changed(w, n);
        }
        Result r;
        r.v = static_cast<std::int64_t>(op.len);
        Emit(out, std::move(w), c, r);
    }

    void DoLseek(const World& w0, const Op& op, const Ctx& c, Outcomes& out) const {
        World w = w0;
        Desc* d = w.Find(op.h);
        if (d == nullptr) {
            return Emit(out, w0, c, Err(op, EBADF));
        }
        if (d->dir) {
            // A folder's descriptor takes a position from its start only.
            if (op.whence != 0 || op.off < 0) {
                return Emit(out, w0, c, Err(op, EINVAL));
            }
            d->pos = op.off;
            Result r;
            r.v = op.off;
            return Emit(out, std::move(w), c, r);
        }
        Inode& n = w.inodes[static_cast<std::size_t>(d->ino)];
        const std::int64_t base = op.whence == 0   ? 0
                                  : op.whence == 1 ? d->pos
                                                   : static_cast<std::int64_t>(n.data.size);
        Result r;
        r.v = base + op.off;
        if (r.v < 0) {
            r = Err(op, EINVAL);
        } else {
            d->pos = r.v;
        }
        Touch(n, c);
        Emit(out, std::move(w), c, r);
    }

    void DoFtruncate(const World& w0, const Op& op, const Ctx& c, Outcomes& out) const {
        World w = w0;
        Desc* d = w.Find(op.h);
        if (d == nullptr || d->dir) {
            return Emit(out, w0, c, Err(op, EBADF));
        }
        Inode& n = w.inodes[static_cast<std::size_t>(d->ino)];
        if (!d->ended) {
            Touch(n, c);
        }
        if (d->access == 0) {
            return Emit(out, std::move(w), c, Err(op, EINVAL));
        }
        const auto size = static_cast<std::uint64_t>(op.off);
        if (size < n.data.size) {
            n.cut = 1;
        }
        n.data.Resize(size);
        d->wrote = d->unpub = true;
        if (!d->ended) {
            Changed(w, n);
        }
        Emit(out, std::move(w), c, Result{});
    }

    void DoTruncate(const World& w0, const Op& op, const Ctx& c, Outcomes& out) const {
        const Resolved r = Resolve(w0, op.p);
        int err = r.err;
        if (err == 0) {
            err = r.kind == 0 ? ENOENT : r.kind == 2 ? EISDIR : r.trail ? ENOTDIR : 0;
        }
        if (err != 0) {
            return Emit(out, w0, c, Err(op, err));
        }
        World w = w0;
        const int ino = w.files.at(r.path);
        Inode& n = w.inodes[static_cast<std::size_t>(ino)];
        const auto size = static_cast<std::uint64_t>(op.off);
        Touch(n, c);
        if (n.writers > 0) {
            if (size < n.data.size) {
                n.cut = 1;
            }
            n.data.Resize(size);
            Changed(w, n);
        } else {
            n.data.Resize(size);
            Publish(w, ino); // no copy: the file itself changes
        }
        Emit(out, std::move(w), c, Result{});
    }

    void DoStat(const World& w, const Op& op, const Ctx& c, Outcomes& out) const {
        const Resolved r = Resolve(w, op.p);
        int err = r.err;
        if (err == 0) {
            err = r.kind == 0 ? ENOENT : (r.kind == 1 && r.trail) ? ENOTDIR : 0;
        }
        if (err != 0) {
            return Emit(out, w, c, Err(op, err));
        }
        Result res;
        if (r.kind == 1) {
            res.v = static_cast<std::int64_t>(
                w.inodes[static_cast<std::size_t>(w.files.at(r.path))].data.size);
            res.s = "file";
        } else {
            res.s = "dir";
        }
        Emit(out, w, c, res);
    }

    void DoRename(const World& w0, const Op& op, const Ctx& c0, Outcomes& out) const {
        const Resolved a = Resolve(w0, op.p);
        const Resolved b = Resolve(w0, op.q);
        int err = a.err != 0 ? a.err : b.err;
        if (err == 0 && a.kind == 0) {
            err = ENOENT;
        }
        if (a.err != 0 || a.kind == 0) {
            return Emit(out, w0, c0, Err(op, err));
        }
        const bool fdir = a.kind == 2;
        bool same = false;
        if (err != 0) {
        } else if (!fdir && (a.trail || b.trail)) {
            err = ENOTDIR;
        } else if (Below(b.path, a.path)) {
            err = EINVAL;
        } else if (Below(a.path, b.path)) {
            err = ENOTEMPTY;
        } else if (a.path == b.path) {
            same = true;
        } else if (b.kind == 1 && fdir) {
            err = ENOTDIR;
        } else if (b.kind == 2 && !fdir) {
            err = EISDIR;
        } else if (b.kind == 2 && fdir && !w0.Children(b.path).empty()) {
            err = ENOTEMPTY;
        }
        const int ino = fdir ? -1 : w0.files.at(a.path);
        const bool unpublished = ino >= 0 && w0.inodes[static_cast<std::size_t>(ino)].changed;
        if (err != 0 || same) {
            // Nothing is renamed; whether the file was published first is the product's choice.
            const Result res = same ? Result{} : Err(op, err);
            Emit(out, w0, c0, res);
            if (unpublished) {
                World w = w0;
                Ctx c = c0;
                if (const int e = TakeFault(c, a.path)) {
                    return Emit(out, std::move(w), c, Err(op, e));
                }
                Publish(w, ino);
                Emit(out, std::move(w), c, res);
            }
            return;
        }
        World w = w0;
        Ctx c = c0;
        if (!fdir) {
            // A file with changes is published first; if that fails, nothing is renamed.
            if (unpublished) {
                if (const int e = TakeFault(c, a.path)) {
                    return Emit(out, std::move(w), c, Err(op, e));
                }
                Publish(w, ino);
            }
            if (b.kind == 1) {
                w.inodes[static_cast<std::size_t>(w.files.at(b.path))].linked = false;
            }
            w.files.erase(a.path);
            w.files[b.path] = ino;
        } else {
            w.dirs.erase(b.path);
            std::map<std::string, int> files;
            for (const auto& [p, i] : w.files) {
                files[Below(p, a.path) ? b.path + p.substr(a.path.size()) : p] = i;
            }
            w.files = std::move(files);
            std::set<std::string> dirs;
            for (const std::string& p : w.dirs) {
                dirs.insert(p == a.path        ? b.path
                            : Below(p, a.path) ? b.path + p.substr(a.path.size())
                                               : p);
            }
            w.dirs = std::move(dirs);
        }
        Emit(out, std::move(w), c, Result{});
    }

    void DoUnlink(const World& w0, const Op& op, const Ctx& c, Outcomes& out) const {
        const Resolved r = Resolve(w0, op.p);
        int err = r.err;
        if (err == 0) {
            err = r.kind == 0 ? ENOENT : r.kind == 2 ? EISDIR : r.trail ? ENOTDIR : 0;
        }
        if (err != 0) {
            return Emit(out, w0, c, Err(op, err));
        }
        World w = w0;
        w.inodes[static_cast<std::size_t>(w.files.at(r.path))].linked = false;
        w.files.erase(r.path);
        Emit(out, std::move(w), c, Result{});
    }

    void DoMkdir(const World& w0, const Op& op, const Ctx& c, Outcomes& out) const {
        const Resolved r = Resolve(w0, op.p);
        int err = r.err;
        if (err == 0 && r.kind != 0) {
            err = EEXIST;
        }
        if (err != 0) {
            return Emit(out, w0, c, Err(op, err));
        }
        World w = w0;
        w.dirs.insert(r.path);
        Emit(out, std::move(w), c, Result{});
    }

    void DoRmdir(const World& w0, const Op& op, const Ctx& c, Outcomes& out) const {
        const Resolved r = Resolve(w0, op.p);
        int err = r.err;
        if (err == 0) {
            err = r.kind == 0                    ? ENOENT
                  : r.kind == 1                  ? ENOTDIR
                  : r.path.empty()               ? EBUSY
                  : !w0.Children(r.path).empty() ? ENOTEMPTY
                                                 : 0;
        }
        if (err != 0) {
            return Emit(out, w0, c, Err(op, err));
        }
        World w = w0;
        w.dirs.erase(r.path);
        Emit(out, std::move(w), c, Result{});
    }

    void DoList(const World& w, const Op& op, const Ctx& c, Outcomes& out) const {
        const Resolved r = Resolve(w, op.p);
        int err = r.err;
        if (err == 0) {
            err = r.kind == 0 ? ENOENT : r.kind == 1 ? ENOTDIR : 0;
        }
        if (err != 0) {
            return Emit(out, w, c, Err(op, err), &op);
        }
        Result res;
        for (const std::string& n : w.Children(r.path)) {
            if (!(r.path.empty() && foreign.count(n) != 0)) {
                res.s += n + " ";
            }
        }
        Emit(out, w, c, res);
    }

    void DoMount(const World& w0, const Op& op, const Ctx& c0, Outcomes& out) const {
        World w = w0;
        Ctx c = c0;
        if (w.mounted) {
            int failed = -1;
            for (const auto& [path, ino] : w0.files) {
                if (w.inodes[static_cast<std::size_t>(ino)].changed) {
                    if (TakeFault(c, path) == 0) {
                        Publish(w, ino);
                    } else {
                        failed = ino;
                    }
                }
            }
            w.mounted = false;
            if (failed >= 0) {
                // Tried again within the unmount, and then published: as good.
                World v = w;
                Publish(v, failed);
                Emit(out, std::move(v), c, Result{});
            }
        } else {
            if (op.sub == 2) {
                for (const auto& [path, ino] : w0.files) {
                    w.inodes[static_cast<std::size_t>(ino)].linked = false;
                }
                w.files.clear();
                w.dirs.clear();
            }
            w.mounted = true;
        }
        Emit(out, std::move(w), c, Result{});
    }

    // An end in the runner's own thread: it begins and finishes within the call.
    void DoEnd(const World& w0, const Op& op, const Ctx& c0, Outcomes& out) const {
        const bool player = op.sub == 1;
        std::vector<std::pair<World, Ctx>> begun;
        if (player) {
            Begin(w0, c0.call, c0.ret, c0.cret, c0.call, grace_ms, c0, begun);
        } else {
            begun.emplace_back(w0, c0);
        }
        bool any = false;
        std::string why;
        for (auto& begun_one : begun) {
            const World& w = begun_one.first;
            if (player && !MayStopWaiting(w, c0.ret, c0.cret, why.empty() ? &why : nullptr)) {
                continue;
            }
            std::vector<std::pair<World, Ctx>> done;
            Finish(w, player, begun_one.second, done);
            for (auto& [v, cv] : done) {
                any = true;
                Result r;
                // (It may wait for the quiet moment after the saves last changed: the coarse
                // clock sees it end a step late at most.)
                const std::int64_t from =
                    std::max(c0.call, c0.since + Quiet() + CoarseStep() + kMs);
                if (player && check_timing && c0.ret - from >= Grace() * 3 / 4 &&
                    std::none_of(w.files.begin(), w.files.end(), [&](const auto& f) {
                        const Inode& n = w.inodes[static_cast<std::size_t>(f.second)];
                        return n.t0mid && n.writers > 0;
                    })) {
                    r.s = "(waited " + std::to_string((c0.ret - c0.call) / kMs) +
                          " ms with nothing to wait for, " + std::to_string((c0.ret - from) / kMs) +
                          " ms past the quiet moment after the last change)";
                }
                Emit(out, std::move(v), cv, r);
            }
        }
        if (!any) {
            Result r;
            r.s = "(" + why + ")";
            Emit(out, w0, c0, r);
        }
    }

    // Every slot taken by read-only opens of a file; then one more open must fail with EMFILE
    // (or with its own error) and change nothing.
    void DoExhaust(const World& w0, const Op& op, const Ctx& c, Outcomes& out) const {
        World w = w0;
        const Resolved r = Resolve(w0, op.p);
        Result res;
        if (r.err != 0 || r.kind != 1 || r.trail) {
            res.s = "(no file to open there in this world)";
            return Emit(out, w0, c, res);
        }
        Touch(w.inodes[static_cast<std::size_t>(w.files.at(r.path))], c);
        res.v = slots - static_cast<std::int64_t>(w0.fds.size());
        res.s = "first failure: EMFILE; the open tried: ";
        Outcomes o;
        DoOpen(w0, *op.inner, c, o);
        std::set<std::string> seen;
        for (const Outcome& x : o) {
            for (const std::string& s :
                 {std::string("EMFILE"),
                  x.r.v == 0 ? std::string("EMFILE") : ErrName(static_cast<int>(-x.r.v))}) {
                if (seen.insert(s).second) {
                    Result y = res;
                    y.s += s;
                    Emit(out, w, c, y);
                }
            }
        }
    }
};

// Keeps one world of each kind.
inline void Dedupe(std::vector<World>& ws, std::size_t cap = 256) {
    std::set<std::string> keys;
    std::vector<World> out;
    for (World& w : ws) {
        w.Compact();
        if (keys.insert(w.Key()).second && out.size() < cap) {
            out.push_back(std::move(w));
        }
    }
    ws = std::move(out);
}

// ---- running calls ----

// What a call did: its result, the descriptor an open gave, when it ran, which publish the
// fault hook failed in it.
struct Done {
    Result r;
    int fd = -1;
    std::int64_t s = 0;
    std::int64_t e = 0;
    std::int64_t cs = 0; // the coarse clock before s ...
    std::int64_t ce = 0; // ... and after e
    std::int64_t call = 0;
    std::int64_t ret = 0;
    std::int64_t cret = 0;
    std::int64_t since = -kFar;
    std::string fired;
    int fired_err = 0;

    Ctx ToCtx() const {
        Ctx c;
        c.s = s;
        c.e = e;
        c.cs = cs;
        c.call = call;
        c.ret = ret;
        c.cret = cret;
        c.since = since;
        c.fired = fired;
        c.fired_err = fired_err;
        return c;
    }
};

// A helper thread that runs one job at a time.
class Worker {
public:
    Worker() : thread_([this] { Loop(); }) {}
    ~Worker() {
        {
            std::lock_guard lk(m_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void Start(std::function<void()> job) {
        std::lock_guard lk(m_);
        job_ = std::move(job);
        has_ = true;
        done_ = false;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return done_; });
    }

private:
    void Loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lk(m_);
                cv_.wait(lk, [&] { return has_ || quit_; });
                if (!has_) {
                    return;
                }
                job = std::move(job_);
                has_ = false;
            }
            job();
            {
                std::lock_guard lk(m_);
                done_ = true;
            }
            cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool has_ = false;
    bool done_ = true;
    bool quit_ = false;
    std::thread thread_;
};

struct Options {
    bool product = true;  // false: the model only (the replay of a killed run)
    int crash_after = -1; // the step after which the process kills itself
    int steps_fd = -1;    // where each step is written as it is logged (a killed run's)
    unsigned max_ops = 60;
    unsigned grace_ms = 100; // the player's end's grace
    // ... in the ends in another thread while the game saves in steps: its quiet moment (a
    // quarter of it) spans several steps of the coarse clock
    unsigned steps_grace_ms = 60;
    bool allow_mounts = true; // unmount, mount, delete
    bool allow_ends = true;
    bool allow_mid_ends = true; // ends before the last step (the sequence goes on after them)
    bool allow_pause = true;
    bool allow_faults = true;  // publishes that fail
    bool allow_exhaust = true; // every descriptor slot taken
    bool allow_big = true;     // offsets of GiBs
    bool case_rule = true;     // names spelled in another case
    // Folder calls on the names of files, and renames onto a name of the other kind.
    bool mixed_kinds = true;
    unsigned end_percent = 70; // how often a sequence ends with an end of the host
    bool check_timing = true;  // the player's end waits only for what needs waiting for
    // Two threads on the same files: blocks of calls at once, ends in another thread.
    bool shared = false;
    unsigned block_percent = 45;
    unsigned end_block_percent = 4;
    unsigned max_fds = 8;
    std::string linux_dir;                    // not empty: the calls run on this plain Linux folder
    std::string base;                         // the folder of the save this run uses ("" or "t/")
    std::set<std::string> foreign;            // names in the base folder that belong to another run
    std::atomic<bool>* stop_checks = nullptr; // set once another thread ends the host
    std::function<void()> before_end;         // called right before the final end
};

inline int HostOpenFlags(int guest) {
    int f = O_CLOEXEC;
    f |= (guest & 3) == 0 ? O_RDONLY : (guest & 3) == 1 ? O_WRONLY : O_RDWR;
    if (guest & GuestOpen::kAppend) {
        f |= O_APPEND;
    }
    if (guest & GuestOpen::kCreate) {
        f |= O_CREAT;
    }
    if (guest & GuestOpen::kTruncate) {
        f |= O_TRUNC;
    }
    if (guest & GuestOpen::kExclusive) {
        f |= O_EXCL;
    }
    if (guest & GuestOpen::kDirectory) {
        f |= O_DIRECTORY;
    }
    return f;
}

class Runner {
public:
    Runner(Source& src, Options opt, std::string save_dir)
        : src_(src), opt_(std::move(opt)), save_dir_(std::move(save_dir)), x_(Exports::Get()) {
        model_.grace_ms = opt_.grace_ms;
        model_.case_rule = opt_.case_rule && opt_.linux_dir.empty();
        model_.listed_folders = opt_.linux_dir.empty();
        model_.foreign = opt_.foreign;
        if (!opt_.linux_dir.empty()) {
            opt_.allow_mounts = opt_.allow_ends = opt_.allow_faults = opt_.allow_exhaust = false;
            opt_.end_block_percent = 0;
        }
        if (!opt_.product || opt_.stop_checks != nullptr) {
            opt_.allow_faults = false;
        }
        struct rlimit rl {};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur < 1400) {
            opt_.allow_exhaust = false;
        }
        char real[PATH_MAX];
        prefix_ = (::realpath(save_dir_.c_str(), real) != nullptr ? std::string(real) : save_dir_) +
                  "/" + opt_.base;
        big_ = opt_.allow_big && src_.Chance(35);
        cands_.emplace_back();
    }

    // Runs the sequence. The first fault found, with the steps that led to it; empty when clean.
    std::string Run() {
        for (unsigned step = 0; step < opt_.max_ops && Going(); ++step) {
            if (src_.Empty() || Stopped()) {
                break;
            }
            Step(step + 1 == opt_.max_ops);
            if (opt_.product && Going() && !Stopped()) {
                Check();
            }
            if (opt_.crash_after >= 0 && static_cast<int>(step) == opt_.crash_after) {
                crashed_ = true;
                if (opt_.product) {
                    ::raise(SIGKILL);
                }
                break;
            }
        }
        return Failure();
    }

    // Closes what the sequence left open, each close checked (unless another thread ended
    // the host meanwhile).
    void CloseAll() {
        const std::vector<Desc> fds = W().fds;
        for (const Desc& d : fds) {
            if (!Going() || Stopped()) {
                break;
            }
            Op op;
            op.k = K::Close;
            op.h = d.h;
            Single(op);
        }
        for (const auto& [h, fd] : fds_) {
            if (opt_.product && fd >= 0) {
                Close(fd);
            }
        }
        fds_.clear();
    }

    // After a kill: the save's folder must hold, for every file, its last published version.
    void CheckAfterCrash() {
        Log("-- killed; mounted again");
        CheckDisk(true);
    }

    // Racing ends: every file holds one of its versions.
    void CheckSeen() {
        for (const auto& [path, versions] : seen_) {
            const Version disk = HostData(HostPath(path));
            if (std::find(versions.begin(), versions.end(), disk) == versions.end()) {
                FailAnyway("after the end " + path + " holds " + Show(disk) +
                           ", never a version of it");
            }
        }
    }

    // The steps logged so far.
    const std::vector<std::string>& steps() const {
        return log_;
    }

    std::string Failure() const {
        if (failure_.empty()) {
            return {};
        }
        std::ostringstream out;
        out << failure_ << "\nsteps:\n";
        for (const std::string& s : log_) {
            out << "  " << s << "\n";
        }
        return out.str();
    }
    // With KV8_SAVE_MODEL_TRACE set, a clean sequence's steps go to stderr.
    void Trace() const {
        if (failure_.empty() && std::getenv("KV8_SAVE_MODEL_TRACE") != nullptr) {
            std::string all;
            for (const std::string& s : log_) {
                all += "  " + s + "\n";
            }
            std::fprintf(stderr, "save model, a clean sequence (%zu worlds left):\n%s",
                         cands_.size(), all.c_str());
        }
    }
    bool ended() const {
        return ended_;
    }
    bool crashed() const {
        return crashed_;
    }

private:
    const World& W() const {
        return cands_.front();
    }
    bool Going() const {
        return failure_.empty() && !ended_ && !broken_;
    }
    bool Linux() const {
        return !opt_.linux_dir.empty();
    }
    std::string HostPath(const std::string& model_path) const {
        return save_dir_ + "/" + opt_.base + model_path;
    }

    // ---- bookkeeping ----

    void Log(const std::string& s) {
        if (opt_.steps_fd >= 0) {
            const std::string line = s + "\n";
            const ssize_t n = ::write(opt_.steps_fd, line.data(), line.size());
            (void)n;
        }
        log_.push_back(s);
        if (log_.size() > 4000) {
            log_.erase(log_.begin(), log_.begin() + 1000);
        }
    }
    // A fault, unless another thread has begun to end the host meanwhile (what a step of this
    // thread saw may then be the end's doing).
    void Fail(const std::string& what) {
        if (!Stopped()) {
            FailAnyway(what + (cands_.size() > 1 ? " (of " + std::to_string(cands_.size()) +
                                                       " worlds that agreed so far)"
                                                 : std::string()));
        }
        broken_ = true;
    }
    void FailAnyway(const std::string& what) {
        if (failure_.empty()) {
            failure_ = what;
        }
    }
    bool Stopped() const {
        return opt_.stop_checks != nullptr && opt_.stop_checks->load();
    }

    // Keeps the candidates that pass a check; none: the first one's complaint is the fault.
    void Prune(const std::function<std::string(const World&)>& check) {
        std::vector<World> kept;
        std::string first;
        for (const World& w : cands_) {
            const std::string why = check(w);
            if (why.empty()) {
                kept.push_back(w);
            } else if (first.empty()) {
                first = why;
            }
        }
        if (kept.empty()) {
            Fail(first);
            return;
        }
        cands_ = std::move(kept);
    }

    void NoteVersions() {
        if (opt_.stop_checks == nullptr) {
            return;
        }
        for (const World& w : cands_) {
            for (const auto& [path, ino] : w.files) {
                auto& v = seen_[path];
                if (v.empty()) {
                    v.push_back(std::nullopt);
                }
                const Inode& n = w.inodes[static_cast<std::size_t>(ino)];
                for (const Version& x : {Version(n.data), n.pub}) {
                    if (std::find(v.begin(), v.end(), x) == v.end() && v.size() < 64) {
                        v.push_back(x);
                    }
                }
            }
        }
    }

    // ---- running a call ----

    int Close(int fd) {
        return Linux() ? (::close(fd) == 0 ? 0 : -errno) : runtime_file_close(fd);
    }

    std::string LinuxPath(const std::string& guest) const {
        return opt_.linux_dir + guest.substr(std::strlen(kMountPoint));
    }

    // The call on the product (or on Linux). fds: handle -> descriptor, updated by opens.
    Result Exec(const Op& op, std::map<int, int>& fds, Done& done) {
        auto fd_of = [&](int h) {
            const auto it = fds.find(h);
            return it == fds.end() ? -1 : it->second;
        };
        const int fd = DescOp(op.k) ? fd_of(op.h) : -1;
        const bool lx = Linux();
        auto kcode = [&](int rc) { return rc == 0 ? 0 : KernelCode(errno); };
        auto neg = [&](std::int64_t rc) { return rc < 0 ? static_cast<std::int64_t>(-errno) : rc; };
        Result r;
        switch (op.k) {
        case K::Open: {
            const int got = lx ? static_cast<int>(neg(::open(LinuxPath(op.p.guest).c_str(),
                                                             HostOpenFlags(op.flags), 0644)))
                               : runtime_file_open(op.p.guest.c_str(), op.flags);
            if (got >= 0) {
                fds[op.h] = got;
                done.fd = got;
            }
            r.v = got >= 0 ? 0 : got;
            break;
        }
        case K::Close:
            r.v = Close(fd);
            fds.erase(op.h);
            break;
        case K::Read:
        case K::Pread: {
            std::string buf(op.len, '\0');
            const std::int64_t got =
                lx                ? neg(op.k == K::Read ? ::read(fd, buf.data(), op.len)
                                                        : ::pread(fd, buf.data(), op.len, op.off))
                : op.k == K::Read ? runtime_file_read(fd, buf.data(), op.len)
                                  : runtime_file_pread(fd, buf.data(), op.len, op.off);
            r.v = got;
            if (got > 0) {
                r.s = buf.substr(0, static_cast<std::size_t>(got));
            }
            break;
        }
        case K::Write:
        case K::Pwrite: {
            const std::string buf(op.len, op.c);
            if (op.k == K::Write) {
                r.v = lx ? neg(::write(fd, buf.data(), buf.size()))
                         : runtime_file_write(fd, buf.data(), buf.size());
            } else if (lx) {
                const ssize_t n = ::pwrite(fd, buf.data(), buf.size(), op.off);
                r.v = n < 0 ? KernelCode(errno) : n;
            } else {
                r.v = x_.pwrite(fd, buf.data(), buf.size(), op.off);
            }
            break;
        }
        case K::Lseek:
            r.v = lx ? neg(::lseek(fd, op.off, op.whence))
                     : runtime_file_lseek(fd, op.off, op.whence);
            break;
        case K::Ftruncate:
            r.v = lx ? kcode(::ftruncate(fd, op.off)) : x_.ftruncate(fd, op.off);
            break;
        case K::Truncate:
            r.v = lx ? kcode(::truncate(LinuxPath(op.p.guest).c_str(), op.off))
                     : x_.truncate(op.p.guest.c_str(), op.off);
            break;
        case K::Fsync:
            r.v = lx ? kcode(::fsync(fd)) : x_.fsync(fd);
            break;
        case K::Stat: {
            if (lx) {
                struct stat st {};
                if (::stat(LinuxPath(op.p.guest).c_str(), &st) != 0) {
                    r.v = -errno;
                } else {
                    r.v = S_ISDIR(st.st_mode) ? 0 : st.st_size;
                    r.s = S_ISDIR(st.st_mode) ? "dir" : "file";
                }
                break;
            }
            std::uint8_t st[kGuestStatSize];
            const int rc = runtime_file_stat(op.p.guest.c_str(), st);
            if (rc != 0) {
                r.v = rc;
            } else {
                std::uint16_t mode = 0;
                std::memcpy(&mode, st + 8, 2);
                const bool dir = (mode & 0xF000) == 0x4000;
                std::memcpy(&r.v, st + 72, 8);
                if (dir) {
                    r.v = 0;
                }
                r.s = dir ? "dir" : "file";
            }
            break;
        }
        case K::Rename:
            r.v = lx ? kcode(::rename(LinuxPath(op.p.guest).c_str(), LinuxPath(op.q.guest).c_str()))
                     : x_.rename(op.p.guest.c_str(), op.q.guest.c_str());
            break;
        case K::Unlink:
            r.v =
                lx ? kcode(::unlink(LinuxPath(op.p.guest).c_str())) : x_.unlink(op.p.guest.c_str());
            break;
        case K::Mkdir:
            r.v = lx ? kcode(::mkdir(LinuxPath(op.p.guest).c_str(), 0755))
                     : x_.mkdir(op.p.guest.c_str(), 0755);
            break;
        case K::Rmdir:
            r.v = lx ? kcode(::rmdir(LinuxPath(op.p.guest).c_str())) : x_.rmdir(op.p.guest.c_str());
            break;
        case K::List:
            r = ExecList(op);
            break;
        case K::Mount:
            if (op.sub == 0) {
                r.v = UnmountSave();
            } else {
                r.v = op.sub == 2 ? DeleteSave() : 0;
                const std::int32_t m = MountSave();
                if (r.v == 0) {
                    r.v = m;
                }
            }
            break;
        case K::Pause:
            SleepUs(opt_.grace_ms * 5000 / 3);
            break;
        case K::End:
            if (op.pause) {
                SleepUs(opt_.grace_ms * 5000 / 3);
            }
            if (opt_.before_end) {
                opt_.before_end();
            }
            done.call = NowNs();
            if (op.sub == 1) {
                runtime_file_end_saves_for_player(opt_.grace_ms);
            } else {
                runtime_file_publish_saves();
            }
            done.ret = NowNs();
            done.cret = CoarseNs();
            break;
        case K::Exhaust:
            r = ExecExhaust(op);
            break;
        }
        return r;
    }

    Result ExecList(const Op& op) {
        Result r;
        std::set<std::string> names;
        if (Linux()) {
            DIR* d = ::opendir(LinuxPath(op.p.guest).c_str());
            if (d == nullptr) {
                r.v = -errno;
                return r;
            }
            while (dirent* e = ::readdir(d)) {
                names.insert(e->d_name);
            }
            ::closedir(d);
        } else {
            const int fd = runtime_file_open(op.p.guest.c_str(), GuestOpen::kDirectory);
            if (fd < 0) {
                r.v = fd;
                return r;
            }
            std::vector<std::uint8_t> buf(4096);
            std::int64_t n = 0;
            while ((n = runtime_file_getdents(fd, buf.data(), buf.size(), nullptr)) > 0) {
                for (std::int64_t off = 0; off < n;) {
                    std::uint16_t reclen = 0;
                    std::memcpy(&reclen, buf.data() + off + 4, 2);
                    names.insert(std::string(reinterpret_cast<char*>(buf.data() + off + 8),
                                             buf[static_cast<std::size_t>(off + 7)]));
                    if (reclen == 0) {
                        break;
                    }
                    off += reclen;
                }
            }
            runtime_file_close(fd);
        }
        const bool root = op.p.comps.empty();
        for (const std::string& s : names) {
            if (s != "." && s != ".." && !(root && opt_.foreign.count(s) != 0)) {
                r.s += s + " ";
            }
        }
        return r;
    }

    Result ExecExhaust(const Op& op) {
        std::vector<int> burst;
        int first = 0;
        for (;;) {
            const int fd = runtime_file_open(op.p.guest.c_str(), 0);
            if (fd < 0) {
                first = -fd;
                break;
            }
            burst.push_back(fd);
            if (burst.size() > kGuestFileSlots) {
                break;
            }
        }
        const int tried = runtime_file_open(op.inner->p.guest.c_str(), op.inner->flags);
        if (tried >= 0) {
            runtime_file_close(tried);
        }
        int bad = 0;
        for (const int fd : burst) {
            if (runtime_file_close(fd) != 0) {
                ++bad;
            }
        }
        Result r;
        r.v = static_cast<std::int64_t>(burst.size());
        r.s = "first failure: " + ErrName(first) +
              "; the open tried: " + (tried >= 0 ? std::string("success") : ErrName(-tried));
        if (bad != 0) {
            r.s += "; " + std::to_string(bad) + " of the closes failed";
        }
        return r;
    }

    // Runs a call (with its fault armed), or in a replay asks the model what it gave.
    Done Execute(const Op& op, std::map<int, int>& fds) {
        Done d;
        if (!opt_.product) {
            Outcomes o;
            Ctx c;
            model_.Apply(W(), op, c, o);
            d.r = o.front().r;
            if (op.k == K::Open && d.r.v == 0) {
                fds[op.h] = 1000 + op.h;
            }
            return d;
        }
        if (op.fault_stage >= 0) {
            FaultArm& a = Faults();
            std::lock_guard lk(a.m);
            a.stage = op.fault_stage;
            a.err = op.fault_err;
            a.used = false;
            a.fired.clear();
            a.prefix = prefix_;
            a.foreign = opt_.foreign;
        }
        d.cs = CoarseNs();
        d.s = NowNs();
        d.r = Exec(op, fds, d);
        d.e = NowNs();
        d.ce = CoarseNs();
        if (op.fault_stage >= 0) {
            FaultArm& a = Faults();
            std::lock_guard lk(a.m);
            a.stage = -1;
            if (a.used) {
                d.fired = a.fired;
                d.fired_err = a.err;
            }
        }
        return d;
    }

    // Moves every candidate through a call whose result was r.
    bool Advance(const Op& op, const Done& done, const std::string& label = "") {
        std::vector<World> next;
        Outcomes first;
        const Ctx c = done.ToCtx();
        for (const World& w : cands_) {
            Outcomes o;
            model_.Apply(w, op, c, o);
            if (first.empty()) {
                first = o;
            }
            for (Outcome& x : o) {
                if (x.r == done.r) {
                    next.push_back(std::move(x.w));
                }
            }
        }
        if (next.empty()) {
            std::string want;
            for (const Outcome& x : first) {
                want += (want.empty() ? "" : " or ") + ShowResult(op, x.r);
            }
            Fail(label + OpText(op) + ": got " + ShowResult(op, done.r) + ", the model gives " +
                 want);
            return false;
        }
        Dedupe(next);
        cands_ = std::move(next);
        return true;
    }

    // When the last call that may have changed the saves returned (the library's quiet moment
    // is counted from a change).
    void Called(const Op& op, const Done& d) {
        if (op.k != K::Read && op.k != K::Pread && op.k != K::Lseek && op.k != K::Stat &&
            op.k != K::List && op.k != K::Pause && op.k != K::End) {
            changed_e_ = std::max(changed_e_, d.e);
        }
    }

    void Single(const Op& op) {
        Done d = Execute(op, fds_);
        d.since = changed_e_;
        Called(op, d);
        Log(OpText(op) + " -> " + ShowResult(op, d.r) +
            (d.fd >= 0 && opt_.product ? " (fd " + std::to_string(d.fd) + ")" : "") +
            (d.fired.empty() ? "" : " (the publish of " + d.fired + " failed)"));
        Advance(op, d);
        NoteVersions();
    }

    // ---- checks ----

    void Check() {
        CheckDescriptors();
        if (Going() && !Linux()) {
            CheckDisk(false);
        }
    }

    // Every descriptor sees its file's bytes, size and its own position (read in windows).
    void CheckDescriptors() {
        struct Window {
            std::uint64_t at;
            std::uint64_t n;
            Result r;
        };
        struct Seen {
            int h;
            std::int64_t size;
            std::int64_t pos;
            std::vector<Window> reads;
        };
        std::vector<Seen> seen;
        const std::int64_t s = NowNs();
        for (const Desc& d : W().fds) {
            if (d.dir) {
                continue;
            }
            const auto it = fds_.find(d.h);
            const int fd = it == fds_.end() ? -1 : it->second;
            Seen v{d.h, -1, -1, {}};
            if (Linux()) {
                struct stat st {};
                v.size = ::fstat(fd, &st) == 0 ? st.st_size : -1;
            } else {
                std::uint8_t st[kGuestStatSize];
                if (runtime_file_fstat(fd, st) == 0) {
                    std::memcpy(&v.size, st + 72, 8);
                }
            }
            if (d.access != 1) {
                const Data& data = W().inodes[static_cast<std::size_t>(d.ino)].data;
                std::vector<std::pair<std::uint64_t, std::uint64_t>> windows = {{0, 256}};
                if (data.size > 256) {
                    const std::uint64_t last = data.LastRun();
                    windows.emplace_back(last > 8 ? last - 8 : 0, 64);
                    windows.emplace_back(data.size > 16 ? data.size - 16 : 0, 32);
                }
                for (const auto& [at, n] : windows) {
                    std::string buf(n, '\0');
                    Window win{at, n, {}};
                    win.r.v = Linux() ? ::pread(fd, buf.data(), n, static_cast<off_t>(at))
                                      : runtime_file_pread(fd, buf.data(), n,
                                                           static_cast<std::int64_t>(at));
                    if (win.r.v < 0 && Linux()) {
                        win.r.v = -errno;
                    }
                    if (win.r.v > 0) {
                        win.r.s = buf.substr(0, static_cast<std::size_t>(win.r.v));
                    }
                    v.reads.push_back(std::move(win));
                }
            }
            v.pos = Linux() ? ::lseek(fd, 0, SEEK_CUR) : runtime_file_lseek(fd, 0, SEEK_CUR);
            seen.push_back(std::move(v));
        }
        Ctx c;
        c.s = s;
        c.e = NowNs();
        Prune([&](const World& w) -> std::string {
            for (const Seen& v : seen) {
                const Desc* d = w.Find(v.h);
                const std::string name = "descriptor #" + std::to_string(v.h);
                if (d == nullptr) {
                    return name + " is not open in the model";
                }
                if (d->dir) {
                    // A folder's here (the open met a folder in this order of two threads'
                    // calls): its size is that of whatever its path names now, its bytes are
                    // refused, and the library's has no position to tell.
                    for (const Window& win : v.reads) {
                        if (win.r.v != (Linux() ? -EISDIR : -EBADF)) {
                            return "what " + name + " reads at " + std::to_string(win.at) +
                                   ": got " + ShowResult(Op{}, win.r) +
                                   ", a folder's descriptor refuses it";
                        }
                    }
                    if (Linux() ? v.pos < 0 : v.pos != -EINVAL) {
                        return "the position of " + name + ": got " + std::to_string(v.pos) +
                               ", a folder's descriptor has none to tell";
                    }
                    continue;
                }
                const Data& data = w.inodes[static_cast<std::size_t>(d->ino)].data;
                if (v.size != static_cast<std::int64_t>(data.size)) {
                    return "the size that " + name + " sees: got " + std::to_string(v.size) +
                           ", the model gives " + std::to_string(data.size);
                }
                for (const Window& win : v.reads) {
                    const std::string want = data.Read(win.at, win.n);
                    if (win.r.v != static_cast<std::int64_t>(want.size()) || win.r.s != want) {
                        return "what " + name + " reads at " + std::to_string(win.at) + ": got " +
                               (win.r.v < 0 ? ErrName(static_cast<int>(-win.r.v))
                                            : ShowBytes(win.r.s)) +
                               ", the model gives " + ShowBytes(want);
                    }
                }
                if (v.pos != d->pos) {
                    return "the position of " + name + ": got " + std::to_string(v.pos) +
                           ", the model gives " + std::to_string(d->pos);
                }
            }
            return {};
        });
        for (World& w : cands_) {
            for (const Seen& v : seen) {
                if (const Desc* d = w.Find(v.h); d != nullptr && d->ino >= 0) {
                    Model::Touch(w.inodes[static_cast<std::size_t>(d->ino)], c);
                }
            }
        }
    }

    void Walk(const std::string& host, const std::string& rel, std::set<std::string>& dirs,
              std::map<std::string, Version>& files) const {
        DIR* d = ::opendir(host.c_str());
        if (d == nullptr) {
            return;
        }
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || IsShadow(name) ||
                (rel.empty() && opt_.foreign.count(name) != 0)) {
                continue;
            }
            const std::string r = rel.empty() ? name : rel + "/" + name;
            struct stat st {};
            if (::lstat((host + "/" + name).c_str(), &st) != 0) {
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                dirs.insert(r);
                Walk(host + "/" + name, r, dirs, files);
            } else {
                files[r] = HostData(host + "/" + name);
            }
        }
        ::closedir(d);
    }

    // The save's folder on the host against the model. With through_layer: also read through
    // the library.
    void CheckDisk(bool through_layer) {
        std::set<std::string> dirs;
        std::map<std::string, Version> files;
        std::string root = save_dir_ + "/" + opt_.base;
        if (!root.empty() && root.back() == '/') {
            root.pop_back();
        }
        Walk(root, "", dirs, files);
        std::map<std::string, std::string> layer;
        if (through_layer) {
            for (const auto& [path, v] : files) {
                const int fd = runtime_file_open(
                    (std::string(kMountPoint) + "/" + opt_.base + path).c_str(), 0);
                char buf[256];
                const std::int64_t got = fd >= 0 ? runtime_file_pread(fd, buf, sizeof(buf), 0) : fd;
                if (fd >= 0) {
                    runtime_file_close(fd);
                }
                layer[path] = got < 0 ? "(error)" : std::string(buf, static_cast<std::size_t>(got));
            }
        }
        Prune([&](const World& w) -> std::string {
            if (dirs != w.dirs) {
                std::string d;
                for (const auto& s : dirs) {
                    d += s + " ";
                }
                return "the host's save folder has the folders [" + d + "], not the model's";
            }
            for (const auto& [path, ino] : w.files) {
                const Inode& n = w.inodes[static_cast<std::size_t>(ino)];
                const auto it = files.find(path);
                const Version disk = it == files.end() ? Version() : it->second;
                if (disk != n.pub) {
                    return "the host holds " + Show(disk) + " at " + path +
                           ", its last published version is " + Show(n.pub) +
                           " (the game's bytes: " + Show(n.data) + ")";
                }
                if (through_layer && disk && layer[path] != disk->Read(0, 256)) {
                    return "after the mount " + path + " reads differently from the host file";
                }
            }
            for (const auto& [path, v] : files) {
                if (w.files.count(path) == 0) {
                    return "the host has a file " + path + " (" + Show(v) +
                           ") that the game does not";
                }
            }
            return {};
        });
    }

    // ---- making calls ----

    static constexpr const char* kFileNames[3] = {"A", "B", "Cc"};
    static constexpr const char* kDirNames[3] = {"d", "e", "f"};

    // A model path of files or folders, up to two folders deep: often one that exists.
    std::string RandomPath(bool dir) {
        std::vector<std::string> known;
        if (dir) {
            known.assign(W().dirs.begin(), W().dirs.end());
        } else {
            for (const auto& [p, i] : W().files) {
                known.push_back(p);
            }
        }
        if (!known.empty() && src_.Chance(65)) {
            return src_.Of(known);
        }
        std::string p;
        const unsigned depth = src_.Pick(dir ? 2 : 3);
        for (unsigned i = 0; i < depth; ++i) {
            p += std::string(kDirNames[src_.Pick(3)]) + "/";
        }
        // Prefer folders that exist as parents.
        if (!W().dirs.empty() && src_.Chance(50)) {
            std::vector<std::string> ds(W().dirs.begin(), W().dirs.end());
            p = src_.Of(ds) + "/";
        }
        return p + (dir ? kDirNames[src_.Pick(3)] : kFileNames[src_.Pick(3)]);
    }

    // The guest spelling of a model path: names in another case now and then, empty and "."
    // components, a trailing slash.
    Spelled Spell(const std::string& p, unsigned trail_percent, bool exact = false) {
        Spelled sp;
        std::size_t start = 0;
        while (start < p.size()) {
            auto end = p.find('/', start);
            if (end == std::string::npos) {
                end = p.size();
            }
            sp.comps.push_back(p.substr(start, end - start));
            start = end + 1;
        }
        sp.guest = std::string(kMountPoint) + "/" + opt_.base;
        for (std::size_t i = 0; i < sp.comps.size(); ++i) {
            std::string& c = sp.comps[i];
            bool other_case = !exact && model_.case_rule && src_.Chance(15);
            if (other_case) {
                for (char& ch : c) {
                    if (src_.Chance(50)) {
                        ch = static_cast<char>(std::isupper(static_cast<unsigned char>(ch))
                                                   ? std::tolower(static_cast<unsigned char>(ch))
                                                   : std::toupper(static_cast<unsigned char>(ch)));
                    }
                }
            }
            if (i > 0) {
                const unsigned how = exact ? 9 : src_.Pick(10);
                sp.guest += how == 0 ? "//" : how == 1 ? "/./" : "/";
            }
            sp.guest += c;
        }
        if (!exact && src_.Chance(trail_percent)) {
            sp.trail = true;
            sp.guest += "/";
        }
        return sp;
    }

    Spelled FilePath() {
        std::string p = RandomPath(false);
        if (src_.Chance(3) && !W().files.empty()) {
            // Below a file.
            std::vector<std::string> fs;
            for (const auto& [f, i] : W().files) {
                fs.push_back(f);
            }
            p = src_.Of(fs) + "/" + kFileNames[src_.Pick(3)];
        }
        return Spell(p, 7);
    }
    Spelled DirPath() {
        return Spell(RandomPath(true), 30);
    }

    // A descriptor of the first candidate (not a folder's), or -1.
    int PickHandle(const std::set<int>& avoid = {}) {
        std::vector<int> hs;
        for (const Desc& d : W().fds) {
            if (!d.dir && avoid.count(d.h) == 0) {
                hs.push_back(d.h);
            }
        }
        return hs.empty() ? -1 : src_.Of(hs);
    }
    const Desc* DescOf(int h) const {
        return W().Find(h);
    }

    std::int64_t Offset(int h) {
        const unsigned r = src_.Pick(100);
        if (r < 65) {
            return src_.Pick(24);
        }
        if (r < 80) {
            const Desc* d = DescOf(h);
            const std::int64_t size =
                d != nullptr && d->ino >= 0
                    ? static_cast<std::int64_t>(
                          W().inodes[static_cast<std::size_t>(d->ino)].data.size)
                    : 0;
            return std::max<std::int64_t>(0, size + static_cast<std::int64_t>(src_.Pick(17)) - 8);
        }
        if (r < 92 || !big_) {
            return src_.Pick(70000);
        }
        static const std::int64_t kBig[] = {(1ll << 30) - 5, (1ll << 31) - 3, (1ll << 31) + 7,
                                            (3ll << 30) + 1, (1ll << 32) + 3};
        return kBig[src_.Pick(5)] + src_.Pick(4096);
    }

    std::int64_t NewSize(int h) {
        if (src_.Chance(40)) {
            return 0;
        }
        if (big_ && src_.Chance(6)) {
            return (1ll << 31) + src_.Pick(4096);
        }
        if (src_.Chance(15) && h >= 0) {
            return Offset(h);
        }
        return src_.Pick(20);
    }

    char NextByte() {
        return static_cast<char>('a' + (counter_++ % 26));
    }

    int Flags(bool block) {
        static const int kAccess[] = {0, GuestOpen::kWriteOnly, GuestOpen::kReadWrite};
        int flags = kAccess[src_.Pick(3)];
        if (block && src_.Chance(70)) {
            flags = src_.Chance(50) ? GuestOpen::kWriteOnly : GuestOpen::kReadWrite;
        }
        if (src_.Chance(45)) {
            flags |= GuestOpen::kCreate;
            if (src_.Chance(25)) {
                flags |= GuestOpen::kExclusive;
            }
        } else if (src_.Chance(4)) {
            flags |= GuestOpen::kExclusive; // without create: no meaning
        } else if (!block && src_.Chance(4)) {
            flags |= GuestOpen::kDirectory;
        }
        if (src_.Chance(22)) {
            flags |= GuestOpen::kTruncate;
        }
        if (src_.Chance(18)) {
            flags |= GuestOpen::kAppend;
        }
        return flags;
    }

    Op MakeOpen(bool block = false) {
        Op op;
        op.k = K::Open;
        bool dir = opt_.mixed_kinds && src_.Chance(5);
        op.p = dir ? DirPath() : FilePath();
        op.flags = Flags(block);
        op.h = next_handle_++;
        return op;
    }

    Op MakeDescOp(K k, int h) {
        Op op;
        op.k = k;
        op.h = h;
        switch (k) {
        case K::Read:
        case K::Pread:
            op.len = 1 + src_.Pick(src_.Chance(80) ? 12 : 64);
            op.off = k == K::Pread ? Offset(h) : 0;
            break;
        case K::Write:
        case K::Pwrite: {
            const unsigned r = src_.Pick(100);
            op.len = r < 90 ? 1 + src_.Pick(8) : r < 97 ? 9 + src_.Pick(4096) : 65536;
            op.c = NextByte();
            op.off = k == K::Pwrite ? Offset(h) : 0;
            break;
        }
        case K::Lseek:
            op.whence = static_cast<int>(src_.Pick(3));
            op.off = src_.Chance(85)
                         ? static_cast<std::int64_t>(src_.Pick(30)) - (op.whence == 0 ? 0 : 12)
                         : Offset(h);
            break;
        case K::Ftruncate:
            op.off = NewSize(h);
            break;
        default:
            break;
        }
        return op;
    }

    Op MakeRename() {
        Op op;
        op.k = K::Rename;
        const bool dir = src_.Chance(35);
        std::string from = RandomPath(dir);
        if (dir && src_.Chance(50)) {
            // Often a folder above a file that is open.
            std::vector<std::string> above;
            for (const auto& [p, ino] : W().files) {
                for (std::string d = ParentOf(p); !d.empty(); d = ParentOf(d)) {
                    if (W().inodes[static_cast<std::size_t>(ino)].writers > 0) {
                        above.push_back(d);
                    }
                }
            }
            if (!above.empty()) {
                from = src_.Of(above);
            }
        }
        std::string to = RandomPath(dir);
        if (dir && src_.Chance(50)) {
            // Often a free name in a folder that exists.
            std::vector<std::string> free;
            std::vector<std::string> folders(W().dirs.begin(), W().dirs.end());
            folders.push_back("");
            for (const std::string& d : folders) {
                for (const char* n : kDirNames) {
                    const std::string p = Join(d, n);
                    if (!W().Exists(p) && !Below(p, from) && p != from) {
                        free.push_back(p);
                    }
                }
            }
            if (!free.empty()) {
                to = src_.Of(free);
            }
        }
        if (opt_.mixed_kinds && src_.Chance(12)) {
            // Onto a name of the other kind that exists.
            std::vector<std::string> other;
            if (dir) {
                for (const auto& [p, i] : W().files) {
                    other.push_back(p);
                }
            } else {
                other.assign(W().dirs.begin(), W().dirs.end());
            }
            if (!other.empty()) {
                to = src_.Of(other);
            }
        }
        op.p = Spell(from, dir ? 30 : 6);
        op.q = Spell(to, dir ? 30 : 6);
        return op;
    }

    Op MakePath(K k) {
        Op op;
        op.k = k;
        switch (k) {
        case K::Truncate:
            op.p = src_.Chance(10) ? DirPath() : FilePath();
            op.off = NewSize(-1);
            break;
        case K::Stat:
            op.p = src_.Chance(25) ? DirPath() : FilePath();
            break;
        case K::Unlink:
            op.p = src_.Chance(10) ? DirPath() : FilePath();
            break;
        case K::Mkdir:
        case K::Rmdir:
            op.p = opt_.mixed_kinds && src_.Chance(15) ? FilePath() : DirPath();
            break;
        case K::List:
            op.p = src_.Chance(40) ? Spell("", 50) : (src_.Chance(10) ? FilePath() : DirPath());
            break;
        case K::Rename:
            return MakeRename();
        default:
            break;
        }
        return op;
    }

    // A fault for a publishing call, now and then.
    void MaybeFault(Op& op) {
        if (opt_.allow_faults && src_.Chance(18)) {
            op.fault_stage = static_cast<int>(src_.Pick(kStages));
            op.fault_err = src_.Chance(80) ? EIO : ENOSPC;
        }
    }

    // ---- steps ----

    void Step(bool last) {
        enum Kind {
            kOpen,
            kClose,
            kRead,
            kWrite,
            kPread,
            kPwrite,
            kLseek,
            kFtruncate,
            kTruncate,
            kFsync,
            kStat,
            kRename,
            kUnlink,
            kMkdir,
            kRmdir,
            kList,
            kMount,
            kPause,
            kGameEnd,
            kPlayerEnd,
            kExhaust,
            kKinds
        };
        static const unsigned kWeight[kKinds] = {14, 7, 5, 11, 4, 4, 4, 4, 3, 5, 3,
                                                 9,  3, 4, 3,  2, 2, 1, 1, 1, 1};
        if (opt_.shared && W().mounted && !last) {
            if (src_.Chance(opt_.block_percent)) {
                return Block();
            }
            if (opt_.allow_ends && opt_.allow_mid_ends && src_.Chance(opt_.end_block_percent)) {
                return EndBlock();
            }
        }
        unsigned total = 0;
        for (unsigned w : kWeight) {
            total += w;
        }
        Kind kind = kOpen;
        if (last && opt_.allow_ends && src_.Chance(opt_.end_percent)) {
            kind = src_.Chance(55) ? kGameEnd : kPlayerEnd;
        } else {
            unsigned r = src_.Pick(total);
            for (unsigned k = 0; k < kKinds; ++k) {
                if (r < kWeight[k]) {
                    kind = static_cast<Kind>(k);
                    break;
                }
                r -= kWeight[k];
            }
        }
        if (!opt_.allow_mounts && kind == kMount) {
            kind = kOpen;
        }
        if (!opt_.allow_pause && kind == kPause) {
            kind = kWrite;
        }
        if ((!opt_.allow_exhaust || W().files.empty()) && kind == kExhaust) {
            kind = kOpen;
        }
        if ((!opt_.allow_ends || (!opt_.allow_mid_ends && !last) || !W().mounted) &&
            (kind == kGameEnd || kind == kPlayerEnd)) {
            kind = kFsync;
        }
        const bool path_op = kind == kOpen || kind == kTruncate || kind == kStat ||
                             kind == kRename || kind == kUnlink || kind == kMkdir ||
                             kind == kRmdir || kind == kList || kind == kExhaust;
        if (!W().mounted && path_op) {
            kind = kMount;
        }
        const bool fd_op = kind == kClose || kind == kRead || kind == kWrite || kind == kPread ||
                           kind == kPwrite || kind == kLseek || kind == kFtruncate ||
                           kind == kFsync;
        const int h = fd_op ? PickHandle() : -1;
        if (fd_op && h < 0) {
            // Nothing open (or only folders): close those, or open something.
            for (const Desc& d : W().fds) {
                Op op;
                op.k = K::Close;
                op.h = d.h;
                return Single(op);
            }
            kind = W().mounted ? kOpen : kMount;
        }
        if (kind == kOpen && W().fds.size() >= opt_.max_fds) {
            Op op;
            op.k = K::Close;
            op.h = W().fds[src_.Pick(static_cast<unsigned>(W().fds.size()))].h;
            return Single(op);
        }
        Op op;
        switch (kind) {
        case kOpen:
            op = MakeOpen();
            break;
        case kClose:
            op.k = K::Close;
            op.h = h;
            MaybeFault(op);
            break;
        case kRead:
            op = MakeDescOp(K::Read, h);
            break;
        case kPread:
            op = MakeDescOp(K::Pread, h);
            break;
        case kWrite:
            op = MakeDescOp(K::Write, h);
            break;
        case kPwrite:
            op = MakeDescOp(K::Pwrite, h);
            break;
        case kLseek:
            op = MakeDescOp(K::Lseek, h);
            break;
        case kFtruncate:
            op = MakeDescOp(K::Ftruncate, h);
            break;
        case kFsync:
            op.k = K::Fsync;
            op.h = h;
            MaybeFault(op);
            break;
        case kTruncate:
            op = MakePath(K::Truncate);
            break;
        case kStat:
            op = MakePath(K::Stat);
            break;
        case kRename:
            op = MakePath(K::Rename);
            MaybeFault(op);
            break;
        case kUnlink:
            op = MakePath(K::Unlink);
            break;
        case kMkdir:
            op = MakePath(K::Mkdir);
            break;
        case kRmdir:
            op = MakePath(K::Rmdir);
            break;
        case kList:
            op = MakePath(K::List);
            break;
        case kMount:
            op.k = K::Mount;
            op.sub = W().mounted ? 0 : src_.Chance(30) ? 2 : 1;
            if (op.sub == 0) {
                MaybeFault(op);
            }
            break;
        case kPause:
            op.k = K::Pause;
            break;
        case kGameEnd:
        case kPlayerEnd:
            op.k = K::End;
            op.sub = kind == kPlayerEnd ? 1 : 0;
            op.pause = op.sub == 1 && opt_.allow_pause && src_.Chance(50);
            if (op.sub == 0) {
                MaybeFault(op);
            }
            break;
        case kExhaust: {
            op.k = K::Exhaust;
            std::vector<std::string> fs;
            for (const auto& [f, i] : W().files) {
                fs.push_back(f);
            }
            op.p = Spell(src_.Of(fs), 0, true);
            Op tried = MakeOpen();
            if (src_.Chance(60)) {
                // Often one that would truncate or create a file that is open.
                tried.flags |= src_.Chance(60) ? GuestOpen::kTruncate : GuestOpen::kCreate;
                tried.flags |= src_.Chance(50) ? GuestOpen::kWriteOnly : 0;
                if (src_.Chance(60)) {
                    tried.p = Spell(src_.Of(fs), 0);
                }
            }
            op.inner = std::make_shared<Op>(tried);
            break;
        }
        default:
            break;
        }
        if (op.k == K::End) {
            model_.check_timing = opt_.check_timing && last;
        }
        Single(op);
        if (op.k == K::End && (last || !opt_.allow_mid_ends)) {
            ended_ = true;
        }
    }

    // ---- two threads at once ----

    // One thread's part of a block: its calls, the handles it may use, what it closes.
    struct Part {
        std::vector<Op> ops;
        std::set<int> used;
        std::set<int> closed;
        std::map<int, bool> own; // handles it opened: true when it may write through them
        std::int64_t jitter_us = 0;
    };

    // A call for one thread of a block, from the kinds that are atomic on Linux; reads and
    // writes of file bytes never share a block (a read racing a write may see half of it on
    // Linux too).
    bool BlockOp(Part& part, const Part* other, bool reads) {
        std::set<int> avoid;
        if (other != nullptr) {
            avoid = other->closed;
        }
        auto pick = [&](bool closing) {
            std::vector<int> hs;
            for (const Desc& d : W().fds) {
                if (!d.dir && !d.ended && avoid.count(d.h) == 0 && part.closed.count(d.h) == 0 &&
                    !(closing && other != nullptr && other->used.count(d.h) != 0)) {
                    hs.push_back(d.h);
                }
            }
            for (const auto& [h, writable] : part.own) {
                if (part.closed.count(h) == 0 && (writable || closing)) {
                    hs.push_back(h);
                }
            }
            return hs.empty() ? -1 : src_.Of(hs);
        };
        const unsigned r = src_.Pick(100);
        Op op;
        if (r < 18) {
            op = MakeOpen(true);
            if (reads) {
                op.flags &= ~GuestOpen::kTruncate;
            }
            part.own[op.h] = (op.flags & 3) != 0;
        } else if (r < 26) {
            op.k = K::Close;
            op.h = pick(true);
            if (op.h < 0) {
                return false;
            }
            part.closed.insert(op.h);
        } else if (r < 46) {
            const int h = pick(false);
            if (h < 0) {
                return false;
            }
            if (reads) {
                op = MakeDescOp(src_.Chance(50) ? K::Read : K::Pread, h);
            } else {
                const unsigned w = src_.Pick(10);
                op = MakeDescOp(w < 4 ? K::Write : w < 8 ? K::Pwrite : K::Ftruncate, h);
            }
        } else if (r < 54) {
            const int h = pick(false);
            if (h < 0) {
                return false;
            }
            op = MakeDescOp(src_.Chance(60) ? K::Fsync : K::Lseek, h);
            if (!reads && op.k == K::Lseek && op.whence == 2) {
                op.whence = 1; // the size, read while a write grows it (page by page on Linux)
            }
        } else if (r < 70) {
            // A size read while a write grows it may see it half grown (on Linux too).
            op = MakePath(reads ? K::Stat : K::Truncate);
        } else if (r < 82) {
            op = MakeRename();
        } else if (r < 88) {
            op = MakePath(K::Unlink);
        } else if (r < 95) {
            op = MakePath(K::Mkdir);
        } else {
            op = MakePath(K::Rmdir);
        }
        if (op.h >= 0 && op.k != K::Open) {
            part.used.insert(op.h);
        }
        part.ops.push_back(std::move(op));
        return true;
    }

    // A file path for a race: one that exists without a writer, or a free name in a folder
    // that exists.
    std::string RacePath() {
        std::vector<std::string> free;
        std::vector<std::string> idle;
        for (const auto& [p, ino] : W().files) {
            if (W().inodes[static_cast<std::size_t>(ino)].writers == 0) {
                idle.push_back(p);
            }
        }
        std::vector<std::string> folders(W().dirs.begin(), W().dirs.end());
        folders.push_back("");
        for (const std::string& d : folders) {
            for (const char* n : kFileNames) {
                if (!W().Exists(Join(d, n))) {
                    free.push_back(Join(d, n));
                }
            }
        }
        if (!idle.empty() && (free.empty() || src_.Chance(50))) {
            return src_.Of(idle);
        }
        return free.empty() ? RandomPath(false) : src_.Of(free);
    }

    // Path calls against the first writer's open of the same file.
    void RaceFirstOpen(Part& a, Part& b) {
        const std::string p = RacePath();
        Op open;
        open.k = K::Open;
        open.p = Spell(p, 0);
        open.flags = (src_.Chance(50) ? GuestOpen::kWriteOnly : GuestOpen::kReadWrite);
        if (src_.Chance(80)) {
            open.flags |= GuestOpen::kCreate;
            if (src_.Chance(20)) {
                open.flags |= GuestOpen::kExclusive;
            }
        }
        if (src_.Chance(25)) {
            open.flags |= GuestOpen::kTruncate;
        }
        open.h = next_handle_++;
        a.ops.push_back(open);
        a.own[open.h] = true;
        if (src_.Chance(70)) {
            Op w = MakeDescOp(K::Write, open.h);
            w.len = std::min<std::uint64_t>(w.len, 8); // within a page: a stat sees all or none
            a.ops.push_back(w);
        }
        if (src_.Chance(50)) {
            Op c;
            c.k = K::Close;
            c.h = open.h;
            a.ops.push_back(c);
        }
        const Spelled sp = Spell(p, 0);
        const unsigned r = src_.Pick(11);
        Op op;
        op.p = sp;
        switch (r) {
        case 0:
            op.k = K::Unlink;
            break;
        case 1:
            op.k = K::Rename;
            op.q = Spell(RacePath(), 0);
            break;
        case 2:
            op.k = K::Rename;
            op.q = sp;
            op.p = Spell(RandomPath(false), 0);
            break;
        case 3:
            op.k = K::Truncate;
            op.off = src_.Chance(70) ? 0 : src_.Pick(6);
            break;
        case 4:
            op.k = K::Mkdir;
            break;
        case 5:
        case 6:
        case 7: {
            op.k = K::Open;
            op.flags = r == 5   ? GuestOpen::kWriteOnly | GuestOpen::kCreate | GuestOpen::kExclusive
                       : r == 6 ? 0
                                : GuestOpen::kWriteOnly | GuestOpen::kCreate | GuestOpen::kTruncate;
            op.h = next_handle_++;
            b.own[op.h] = r != 6;
            b.ops.push_back(op);
            if (r == 7) {
                b.ops.push_back(MakeDescOp(K::Write, op.h));
            }
            Op c;
            c.k = K::Close;
            c.h = op.h;
            b.ops.push_back(c);
            b.jitter_us = src_.Pick(60);
            a.jitter_us = src_.Pick(30);
            return;
        }
        case 8:
            op.k = K::Stat;
            break;
        case 9:
            op.k = K::Rmdir;
            break;
        default:
            op.k = K::Unlink;
            op.p = Spell(p, 100);
            break;
        }
        b.ops.push_back(op);
        b.jitter_us = src_.Pick(60);
        a.jitter_us = src_.Pick(30);
    }

    // A descriptor with write access on a file that has a name, chosen by the source; -1 when
    // there is none.
    int AnyLinkedWriter() {
        std::vector<int> writers;
        for (const Desc& d : W().fds) {
            if (!d.dir && !d.ended && d.access != 0 && d.ino >= 0 &&
                W().inodes[static_cast<std::size_t>(d.ino)].linked) {
                writers.push_back(d.h);
            }
        }
        return writers.empty() ? -1 : src_.Of(writers);
    }

    // Large writes through one descriptor against calls that publish the file.
    bool RaceWrites(Part& a, Part& b) {
        const int h = AnyLinkedWriter();
        if (h < 0) {
            return false;
        }
        const int ino = W().Find(h)->ino;
        const std::string path = W().PathOf(ino);
        static const std::uint64_t kLens[] = {65536, 262144, 1048576};
        const std::uint64_t len = kLens[src_.Pick(3)];
        const unsigned k = 3 + src_.Pick(6);
        for (unsigned i = 0; i < k; ++i) {
            Op w;
            w.k = K::Pwrite;
            w.h = h;
            w.len = len;
            w.c = NextByte();
            w.off = 0;
            a.ops.push_back(w);
        }
        a.used.insert(h);
        std::vector<int> others;
        for (const Desc& d : W().fds) {
            if (!d.dir && !d.ended && d.ino == ino && d.h != h) {
                others.push_back(d.h);
            }
        }
        const unsigned r = src_.Pick(6);
        auto rename = [&] {
            Op op;
            op.k = K::Rename;
            op.p = Spell(path, 0);
            std::string to = RandomPath(false);
            if (to == path || src_.Chance(50)) {
                to = Join(ParentOf(path), kFileNames[src_.Pick(3)]);
            }
            op.q = Spell(to, 0);
            return op;
        };
        if (r == 0) {
            b.ops.push_back(MakeDescOp(K::Fsync, h));
        } else if (r == 1 && !others.empty()) {
            b.ops.push_back(MakeDescOp(K::Fsync, src_.Of(others)));
        } else if (r == 2) {
            b.ops.push_back(rename());
        } else if (r == 3) {
            b.ops.push_back(MakeDescOp(K::Fsync, others.empty() ? h : src_.Of(others)));
            b.ops.push_back(rename());
        } else if (r == 4 && !others.empty()) {
            Op c;
            c.k = K::Close;
            c.h = src_.Of(others);
            b.ops.push_back(c);
        } else {
            Op open;
            open.k = K::Open;
            open.p = Spell(path, 0);
            open.flags = GuestOpen::kWriteOnly;
            open.h = next_handle_++;
            b.own[open.h] = true;
            b.ops.push_back(open);
            b.ops.push_back(MakeDescOp(K::Pwrite, open.h));
            Op c;
            c.k = K::Close;
            c.h = open.h;
            b.ops.push_back(c);
        }
        b.jitter_us = src_.Pick(static_cast<unsigned>(k * len / 1500));
        return true;
    }

    // A truncation by path against a rename of the same file and a write through one of its
    // descriptors after it: the truncation cuts the file while the path still names it, or
    // finds something else there (nothing, or the file renamed onto it). (The library's race:
    // the host does both calls whole.)
    bool RaceCutRename(Part& a, Part& b) {
        const int h = AnyLinkedWriter();
        if (h < 0) {
            return false;
        }
        const std::string path = W().PathOf(W().Find(h)->ino);
        Op rename;
        rename.k = K::Rename;
        rename.p = Spell(path, 0);
        rename.q = Spell(Join(ParentOf(path), kFileNames[src_.Pick(3)]), 0);
        a.ops.push_back(rename);
        Op write = MakeDescOp(K::Write, h);
        write.len = std::min<std::uint64_t>(write.len, 8);
        a.ops.push_back(write);
        a.used.insert(h);
        Op cut;
        cut.k = K::Truncate;
        cut.p = Spell(path, 0);
        cut.off = src_.Chance(70) ? 0 : src_.Pick(6);
        b.ops.push_back(cut);
        a.jitter_us = src_.Pick(30);
        b.jitter_us = src_.Pick(40);
        return true;
    }

    void RunPart(const Part& part, std::vector<Done>& done, std::map<int, int>& fds) {
        for (std::size_t i = 0; i < part.ops.size(); ++i) {
            if (part.ops[i].delay_us > 0) {
                SleepUs(part.ops[i].delay_us);
            }
            done[i] = Execute(part.ops[i], fds);
        }
    }

    // Every order of the two parts' calls on the model; the worlds of those that give the
    // results seen.
    void Interleave(const World& w, std::size_t ia, std::size_t ib, const Part& a,
                    const std::vector<Done>& ra, const Part& b, const std::vector<Done>& rb,
                    std::vector<World>& leaves, std::set<std::string>& visited,
                    std::size_t& budget) {
        if (budget == 0) {
            return;
        }
        --budget;
        if (ia == a.ops.size() && ib == b.ops.size()) {
            leaves.push_back(w);
            return;
        }
        if (!visited.insert(std::to_string(ia) + "," + std::to_string(ib) + "," + w.Key()).second) {
            return;
        }
        for (int side = 0; side < 2; ++side) {
            const Part& p = side == 0 ? a : b;
            const std::size_t i = side == 0 ? ia : ib;
            const std::vector<Done>& r = side == 0 ? ra : rb;
            if (i >= p.ops.size()) {
                continue;
            }
            Outcomes o;
            model_.Apply(w, p.ops[i], r[i].ToCtx(), o);
            for (const Outcome& x : o) {
                if (x.r == r[i].r) {
                    Interleave(x.w, side == 0 ? ia + 1 : ia, side == 0 ? ib : ib + 1, a, ra, b, rb,
                               leaves, visited, budget);
                }
            }
        }
    }

    void Block() {
        Part a;
        Part b;
        const unsigned t = src_.Pick(100);
        if (t < 30) {
            RaceFirstOpen(a, b);
        } else if (t < 50 && RaceWrites(a, b)) {
        } else if (t >= 50 && t < 57 && !Linux() && RaceCutRename(a, b)) {
        } else {
            a = Part{};
            b = Part{};
            const bool reads = src_.Chance(20);
            for (unsigned i = 1 + src_.Pick(3); i > 0; --i) {
                BlockOp(a, nullptr, reads);
            }
            for (unsigned i = 1 + src_.Pick(3); i > 0; --i) {
                BlockOp(b, &a, reads);
            }
            // What a closes, b must not have used before a's list was made: check again.
            for (const int h : b.used) {
                if (a.closed.count(h) != 0) {
                    return;
                }
            }
            a.jitter_us = src_.Pick(40);
            b.jitter_us = src_.Pick(40);
        }
        if (a.ops.empty() || b.ops.empty()) {
            return;
        }
        std::vector<Done> ra(a.ops.size());
        std::vector<Done> rb(b.ops.size());
        std::map<int, int> fa = fds_;
        std::map<int, int> fb = fds_;
        if (!worker_) {
            worker_ = std::make_unique<Worker>();
        }
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        worker_->Start([&] {
            ready.store(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            SpinUs(b.jitter_us);
            RunPart(b, rb, fb);
        });
        while (ready.load() == 0) {
            std::this_thread::yield();
        }
        go.store(true);
        SpinUs(a.jitter_us);
        RunPart(a, ra, fa);
        worker_->Wait();
        Log("-- two threads at once:");
        for (int side = 0; side < 2; ++side) {
            const Part& p = side == 0 ? a : b;
            const std::vector<Done>& r = side == 0 ? ra : rb;
            for (std::size_t i = 0; i < p.ops.size(); ++i) {
                Called(p.ops[i], r[i]);
                Log(std::string(side == 0 ? "   one:   " : "   other: ") + OpText(p.ops[i]) +
                    " -> " + ShowResult(p.ops[i], r[i].r));
                if (p.ops[i].k == K::Open && r[i].fd >= 0) {
                    fds_[p.ops[i].h] = r[i].fd;
                } else if (p.ops[i].k == K::Close) {
                    fds_.erase(p.ops[i].h);
                }
            }
        }
        std::vector<World> leaves;
        std::set<std::string> visited;
        std::size_t budget = 200000;
        for (const World& w : cands_) {
            Interleave(w, 0, 0, a, ra, b, rb, leaves, visited, budget);
        }
        if (leaves.empty()) {
            // The two orders in full, for the report.
            std::string detail;
            for (int order = 0; order < 2; ++order) {
                World w = W();
                detail += order == 0 ? "\n  one's calls first, the model gives:"
                                     : "\n  the other's calls first, the model gives:";
                for (int side = 0; side < 2; ++side) {
                    const Part& p = (side == 0) == (order == 0) ? a : b;
                    const std::vector<Done>& r = (side == 0) == (order == 0) ? ra : rb;
                    for (std::size_t i = 0; i < p.ops.size(); ++i) {
                        Outcomes o;
                        model_.Apply(w, p.ops[i], r[i].ToCtx(), o);
                        detail +=
                            "\n    " + OpText(p.ops[i]) + " -> " + ShowResult(p.ops[i], o[0].r);
                        w = o[0].w;
                    }
                }
            }
            Fail("two threads' calls gave results that no order of them gives" + detail);
            return;
        }
        Dedupe(leaves);
        cands_ = std::move(leaves);
        NoteVersions();
    }

    // ---- an end of the host in another thread ----

    // An end in another thread, as the runner saw it: called, returned (the coarse clock
    // after), the player's or the game's.
    struct EndSeen {
        std::int64_t call = 0;
        std::int64_t ret = 0;
        std::int64_t cret = 0;
        bool player = false;
        unsigned grace = 0;
    };
    // Why the search found no point for the end: the first call whose result no world gave,
    // and the latest point at which the player's end could not have stopped waiting.
    struct EndWhy {
        std::string call;
        std::string waiting;
        std::size_t waiting_at = 0;
    };

    // Places the end among the game's calls ops (results rs), from call k on: its begin (the
    // player's end: phase 0 to 1), the moment it stops waiting (1 to 2), its finish (2 to 3; the
    // game's end from 0). The worlds after the last call where the end has finished.
    void EndSearch(const World& w, std::size_t k, int phase, const std::vector<Op>& ops,
                   const std::vector<Done>& rs, const EndSeen& end, std::vector<World>& leaves,
                   std::set<std::string>& visited, std::size_t& budget, EndWhy& why) {
        if (budget == 0) {
            return;
        }
        --budget;
        if (!visited.insert(std::to_string(k) + "," + std::to_string(phase) + "," + w.Key())
                 .second) {
            return;
        }
        const std::int64_t prev_s = k > 0 ? rs[k - 1].s : -kFar;
        const std::int64_t next_e = k < ops.size() ? rs[k].e : kFar;
        const std::int64_t next_ce = k < ops.size() ? rs[k].ce : kFar;
        const std::int64_t lo = std::max({end.call, prev_s, phase > 0 ? w.t0_lo : end.call});
        const std::int64_t hi = std::min(end.ret, next_e);
        const std::int64_t chi = std::min(end.cret, next_ce);
        const Ctx none;
        if (phase == 0 && end.player && lo <= hi) {
            std::vector<std::pair<World, Ctx>> out;
            model_.Begin(w, lo, hi, chi, end.call, end.grace, none, out);
            for (auto& [v, c] : out) {
                v.Compact();
                EndSearch(v, k, 1, ops, rs, end, leaves, visited, budget, why);
            }
        }
        if (phase == 1 && lo <= hi) {
            std::string not_here;
            if (model_.MayStopWaiting(w, hi, chi, &not_here)) {
                EndSearch(w, k, 2, ops, rs, end, leaves, visited, budget, why);
            } else if (why.waiting.empty() || k >= why.waiting_at) {
                why.waiting = not_here;
                why.waiting_at = k;
            }
        }
        if ((phase == 2 || (phase == 0 && !end.player)) && lo <= hi) {
            std::vector<std::pair<World, Ctx>> out;
            model_.Finish(w, end.player, none, out);
            for (auto& [v, c] : out) {
                EndSearch(v, k, 3, ops, rs, end, leaves, visited, budget, why);
            }
        }
        if (k == ops.size()) {
            if (phase == 3) {
                leaves.push_back(w);
            }
            return;
        }
        if (phase < 3 && rs[k].s > end.ret) {
            return; // begun after the end returned: after its finish
        }
        Outcomes o;
        Ctx c = rs[k].ToCtx();
        c.end_call = end.call;
        model_.Apply(w, ops[k], c, o);
        for (const Outcome& x : o) {
            if (x.r == rs[k].r) {
                EndSearch(x.w, k + 1, phase, ops, rs, end, leaves, visited, budget, why);
            } else if (why.call.empty()) {
                why.call = OpText(ops[k]) + " gave " + ShowResult(ops[k], rs[k].r) +
                           " where the model gives " + ShowResult(ops[k], x.r);
            }
        }
    }

    // A call of the game while an end runs: mostly on files being written.
    Op EndGameOp(std::map<int, bool>& own, std::set<int>& closed) {
        std::vector<int> hs;
        std::vector<int> writable;
        for (const Desc& d : W().fds) {
            if (!d.dir && closed.count(d.h) == 0) {
                hs.push_back(d.h);
                if (d.access != 0) {
                    writable.push_back(d.h);
                }
            }
        }
        for (const auto& [h, w] : own) {
            if (closed.count(h) == 0) {
                hs.push_back(h);
                if (w) {
                    writable.push_back(h);
                }
            }
        }
        const unsigned r = src_.Pick(100);
        if (r < 12 || hs.empty()) {
            Op op = MakeOpen(true);
            op.flags &= ~GuestOpen::kDirectory;
            own[op.h] = (op.flags & 3) != 0;
            return op;
        }
        const int h = !writable.empty() && r < 70 ? src_.Of(writable) : src_.Of(hs);
        if (r < 40) {
            return MakeDescOp(src_.Chance(50) ? K::Write : K::Pwrite, h);
        }
        if (r < 55) {
            Op op = MakeDescOp(K::Ftruncate, h);
            if (src_.Chance(60)) {
                op.off = 0;
            }
            return op;
        }
        if (r < 62) {
            return MakeDescOp(K::Lseek, h);
        }
        if (r < 70) {
            return MakeDescOp(src_.Chance(50) ? K::Read : K::Pread, h);
        }
        if (r < 80) {
            return MakeDescOp(K::Fsync, h);
        }
        if (r < 90) {
            Op op;
            op.k = K::Close;
            op.h = h;
            closed.insert(h);
            return op;
        }
        if (r < 95) {
            return MakePath(K::Truncate);
        }
        return MakePath(K::Stat);
    }

    // A save in steps, as games make one, while the end waits: the save's new file written
    // and closed, renamed over the save a moment later (the folder synced now and then), then
    // the save's other file written and closed. The end begins while the new file is being
    // written, or just after its close. The gaps between the steps fall within the quiet
    // moment that the player's end waits for (well within it: the coarse clock's steps are
    // a few ms), or past it, now and then past the grace.
    void SaveSteps(std::vector<Op>& pre, std::vector<Op>& during, std::map<int, bool>& own,
                   std::set<int>& closed, unsigned grace) {
        std::vector<std::string> folders(W().dirs.begin(), W().dirs.end());
        const std::string dir =
            folders.empty() || src_.Chance(50) ? std::string() : src_.Of(folders);
        std::vector<std::string> names(std::begin(kFileNames), std::end(kFileNames));
        for (std::size_t i = names.size() - 1; i > 0; --i) {
            std::swap(names[i], names[src_.Pick(static_cast<unsigned>(i + 1))]);
        }
        const std::string fresh = Join(dir, names[0]); // the save's new version
        const std::string save = Join(dir, names[1]);  // the save it replaces
        const std::string other = Join(dir, names[2]); // the save's other file
        const std::int64_t quiet_us = std::min<std::int64_t>(300, grace / 4) * 1000;
        const std::int64_t grace_us = static_cast<std::int64_t>(grace) * 1000;
        // (The library sees the quiet moment end up to a step of its coarse clock early or
        // late: a few ms.)
        const auto gap = [&]() -> std::int64_t {
            const unsigned r = src_.Pick(100);
            return r < 20   ? 0
                   : r < 60 ? quiet_us / 8
                   : r < 72 ? quiet_us / 2
                   : r < 95 ? quiet_us + 15000
                            : grace_us + 10000;
        };
        const auto open = [&](const std::string& p) {
            Op op;
            op.k = K::Open;
            op.p = Spell(p, 0);
            op.flags = (src_.Chance(70) ? GuestOpen::kWriteOnly : GuestOpen::kReadWrite) |
                       GuestOpen::kCreate | GuestOpen::kTruncate;
            op.h = next_handle_++;
            own[op.h] = true;
            return op;
        };
        const auto close = [&](int h, std::int64_t delay_us) {
            Op op;
            op.k = K::Close;
            op.h = h;
            op.delay_us = delay_us;
            closed.insert(h);
            return op;
        };
        const auto later = [](Op op, std::int64_t delay_us) {
            op.delay_us = delay_us;
            return op;
        };
        const Op first = open(fresh);
        pre.push_back(first);
        pre.push_back(MakeDescOp(K::Write, first.h));
        const unsigned how = src_.Pick(3);
        if (how == 0) {
            pre.push_back(close(first.h, 0));
        } else {
            during.push_back(later(MakeDescOp(K::Write, first.h), gap()));
            if (how == 2) {
                during.push_back(later(MakeDescOp(K::Fsync, first.h), gap()));
            }
            during.push_back(close(first.h, gap()));
        }
        Op rename;
        rename.k = K::Rename;
        rename.p = Spell(fresh, 0);
        rename.q = Spell(save, 0);
        during.push_back(later(rename, gap()));
        if (src_.Chance(40)) {
            // The rename made durable: the folder synced.
            Op folder;
            folder.k = K::Open;
            folder.p = Spell(dir, 0, true);
            folder.h = next_handle_++;
            during.push_back(folder);
            during.push_back(MakeDescOp(K::Fsync, folder.h));
            during.push_back(close(folder.h, 0));
        }
        const Op second = open(other);
        during.push_back(later(second, gap()));
        for (unsigned i = 1 + src_.Pick(2); i > 0; --i) {
            during.push_back(
                later(MakeDescOp(K::Write, second.h), src_.Chance(50) ? 0 : quiet_us / 8));
        }
        during.push_back(close(second.h, gap()));
    }

    void EndBlock() {
        const bool steps = src_.Chance(35);
        const bool player = steps ? src_.Chance(90) : src_.Chance(70);
        const unsigned grace = steps ? opt_.steps_grace_ms : opt_.grace_ms;
        const bool pause = !steps && src_.Chance(60);
        const std::int64_t g_us = static_cast<std::int64_t>(grace) * 1000;
        std::map<int, bool> own;
        std::set<int> closed;
        std::vector<Op> pre;
        std::vector<Op> during;
        std::vector<Op> after;
        std::vector<int> writable;
        for (const Desc& d : W().fds) {
            if (!d.dir && !d.ended && d.access != 0 && !steps) {
                writable.push_back(d.h);
            }
        }
        if (steps) {
            if (src_.Chance(75)) {
                // The game's other files flushed first (else one may hold the end for its
                // grace, as in the middle of a save).
                std::set<int> flushed;
                for (const Desc& d : W().fds) {
                    if (!d.dir && !d.ended && d.access != 0 &&
                        W().inodes[static_cast<std::size_t>(d.ino)].changed &&
                        flushed.insert(d.ino).second) {
                        pre.push_back(MakeDescOp(K::Fsync, d.h));
                    }
                }
            }
            SaveSteps(pre, during, own, closed, grace);
        }
        int recent = -1;
        if (!writable.empty() && src_.Chance(75)) {
            recent = src_.Of(writable);
            pre.push_back(MakeDescOp(K::Write, recent));
        }
        if (!writable.empty() && src_.Chance(35)) {
            // A checkpoint begun again while the end waits: cut to nothing, then rewritten.
            std::vector<int> others;
            for (const int h : writable) {
                if (recent < 0 || W().Find(h)->ino != W().Find(recent)->ino) {
                    others.push_back(h);
                }
            }
            const int s = others.empty() ? src_.Of(writable) : src_.Of(others);
            Op cut = MakeDescOp(K::Ftruncate, s);
            cut.off = 0;
            cut.delay_us = g_us / 3;
            during.push_back(cut);
            Op seek = MakeDescOp(K::Lseek, s);
            seek.off = 0;
            seek.whence = 0;
            during.push_back(seek);
            during.push_back(MakeDescOp(K::Write, s));
        }
        for (unsigned i = src_.Pick(steps ? 3 : 5); i > 0; --i) {
            Op op = EndGameOp(own, closed);
            static const std::int64_t kDelays[] = {0, 1, 6, 3, 2};
            const std::int64_t d = kDelays[src_.Pick(5)];
            op.delay_us = d == 0 ? 0 : g_us / d;
            during.push_back(op);
        }
        for (unsigned i = 1 + src_.Pick(5); i > 0; --i) {
            after.push_back(EndGameOp(own, closed));
        }
        std::vector<Op> ops = pre;
        ops.insert(ops.end(), during.begin(), during.end());
        std::vector<Done> rs(ops.size());
        std::int64_t call = 0;
        std::int64_t ret = 0;
        std::int64_t cret = 0;
        if (!worker_) {
            worker_ = std::make_unique<Worker>();
        }
        if (pause) {
            SleepUs(g_us * 5 / 3);
        }
        for (std::size_t i = 0; i < pre.size(); ++i) {
            rs[i] = Execute(ops[i], fds_);
        }
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        worker_->Start([&] {
            ready.store(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            call = NowNs();
            if (player) {
                runtime_file_end_saves_for_player(grace);
            } else {
                runtime_file_publish_saves();
            }
            ret = NowNs();
            cret = CoarseNs();
        });
        while (ready.load() == 0) {
            std::this_thread::yield();
        }
        go.store(true);
        for (std::size_t i = pre.size(); i < ops.size(); ++i) {
            SleepUs(ops[i].delay_us);
            rs[i] = Execute(ops[i], fds_);
        }
        worker_->Wait();
        std::vector<Done> ras(after.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            ras[i] = Execute(after[i], fds_);
        }
        for (std::size_t i = 0; i < ops.size(); ++i) {
            Called(ops[i], rs[i]);
        }
        for (std::size_t i = 0; i < after.size(); ++i) {
            Called(after[i], ras[i]);
        }
        Log(std::string("-- ") + (pause ? "pause; " : "") +
            (player ? "the player's end (grace " + std::to_string(grace) + " ms)"
                    : std::string("the game's end")) +
            " in another thread, " + std::to_string((ret - call) / 1000) +
            " us, while the game calls" + (steps ? " (a save in steps)" : "") + ":");
        auto ms = [&](std::int64_t t) { return std::to_string((t - call) / 1000) + " us"; };
        for (std::size_t i = 0; i < ops.size(); ++i) {
            Log("   [" + ms(rs[i].s) + " .. " + ms(rs[i].e) + "] " + OpText(ops[i]) + " -> " +
                ShowResult(ops[i], rs[i].r));
        }
        for (std::size_t i = 0; i < after.size(); ++i) {
            Log("   after the end: " + OpText(after[i]) + " -> " + ShowResult(after[i], ras[i].r));
        }
        std::vector<World> leaves;
        std::set<std::string> visited;
        std::size_t budget = 200000;
        EndWhy why;
        const EndSeen seen{call, ret, cret, player, grace};
        for (const World& w : cands_) {
            EndSearch(w, 0, 0, ops, rs, seen, leaves, visited, budget, why);
        }
        if (leaves.empty()) {
            Fail("no point for the end among the game's calls gives what they gave" +
                 (why.waiting.empty() ? std::string() : " (at the latest: " + why.waiting + ")") +
                 (why.call.empty() ? std::string() : " (for one: " + why.call + ")"));
            return;
        }
        Dedupe(leaves);
        cands_ = std::move(leaves);
        for (std::size_t i = 0; i < after.size() && Going(); ++i) {
            Advance(after[i], ras[i], "after the end: ");
        }
        NoteVersions();
    }

    Source& src_;
    Options opt_;
    std::string save_dir_;
    std::string prefix_;
    const Exports& x_;
    Model model_;
    std::vector<World> cands_;
    std::map<int, int> fds_; // handle -> descriptor
    int next_handle_ = 1;
    bool big_ = false;
    bool ended_ = false;
    bool broken_ = false;
    bool crashed_ = false;
    unsigned counter_ = 0;
    std::int64_t changed_e_ = -kFar; // see Called
    std::vector<std::string> log_;
    std::string failure_;
    std::unique_ptr<Worker> worker_;
    std::map<std::string, std::vector<Version>> seen_;
};

// A game folder, a user folder and the save libraries configured on them, for one program.
class Host {
public:
    explicit Host(const std::string& base) : base_(base) {
        Kv8Fs::MakeDirs(base_ + "/game/sce_sys");
        runtime_file_configure((base_ + "/game").c_str(), (base_ + "/user").c_str());
        runtime_savedata_configure("KVXX00001");
        Exports::Get().initialize(nullptr);
        save_dir_ = base_ + "/user/savedata/1/KVXX00001/" + kSaveName;
        Kv8Fs::SetWriteFaultHook(&FaultHook);
        // Every descriptor slot may be taken: each holds a host descriptor.
        struct rlimit rl {};
        if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096 &&
            rl.rlim_cur < rl.rlim_max) {
            rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
            ::setrlimit(RLIMIT_NOFILE, &rl);
        }
    }
    const std::string& save_dir() const {
        return save_dir_;
    }
    // A new empty save, mounted.
    bool Fresh() {
        UnmountSave();
        DeleteSave();
        return MountSave() == 0;
    }
    void Done() {
        UnmountSave();
        DeleteSave();
    }

    // One sequence on a fresh save; the fault found, or empty.
    std::string Sequential(Source& src, const Options& opt) {
        if (!Fresh()) {
            return "the save did not mount";
        }
        std::string f;
        {
            Runner run(src, opt, save_dir_);
            run.Run();
            run.CloseAll();
            run.Trace();
            f = run.Failure();
        }
        Done();
        return f;
    }

    // One sequence on a fresh save with two threads on the same files: blocks of calls at
    // once, and ends of the host in another thread while the game goes on.
    std::string Shared(Source& src, const Options& opt) {
        Options o = opt;
        o.shared = true;
        return Sequential(src, o);
    }

    // One sequence on a plain Linux folder (the model against Linux itself).
    std::string OnLinux(Source& src, const Options& opt) {
        const std::string dir = base_ + "/linux";
        Kv8Fs::MakeDirs(dir);
        Options o = opt;
        o.linux_dir = dir;
        o.case_rule = false;
        std::string f;
        {
            Runner run(src, o, dir);
            run.Run();
            run.CloseAll();
            run.Trace();
            f = run.Failure();
        }
        ::nftw(
            dir.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
        return f;
    }

    // One sequence on a fresh save while a second thread runs one of its own in a folder of
    // the same save; the host ends while both run. Each thread's steps are checked until
    // the end begins; the second thread's files then hold one of their versions.
    std::string Threaded(std::uint64_t seed, const Options& main_opt) {
        if (!Fresh()) {
            return "the save did not mount";
        }
        ::mkdir((save_dir_ + "/t").c_str(), 0755);
        std::atomic<bool> ending{false};
        Options mo = main_opt;
        mo.allow_mounts = false;
        mo.allow_mid_ends = false;
        mo.allow_faults = false;
        mo.allow_exhaust = false;
        mo.end_percent = 100;
        mo.check_timing = false;
        mo.foreign = {"t"};
        mo.before_end = [&] { ending.store(true); };
        Options to;
        to.base = "t/";
        to.grace_ms = main_opt.grace_ms;
        to.allow_mounts = false;
        to.allow_ends = false;
        to.allow_pause = false;
        to.allow_faults = false;
        to.allow_exhaust = false;
        to.max_ops = 100000;
        to.stop_checks = &ending;
        Source ms(seed);
        Source ts(seed ^ 0x5A5A5A5Aull);
        std::string f;
        {
            Runner main_run(ms, mo, save_dir_);
            Runner second(ts, to, save_dir_);
            std::thread other([&] { second.Run(); });
            main_run.Run();
            ending.store(true);
            other.join();
            second.CloseAll();
            main_run.CloseAll();
            second.CheckSeen();
            f = main_run.Failure();
            if (f.empty() && !second.Failure().empty()) {
                f = "the second thread: " + second.Failure();
            }
        }
        Done();
        return f;
    }

private:
    std::string base_;
    std::string save_dir_;
};

} // namespace Kv8SaveModel
