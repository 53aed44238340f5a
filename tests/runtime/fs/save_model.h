#pragma once

// A model test of save files: random sequences of the game's file calls on a mounted save,
// each call's result checked against a plain model of one file system in which every write
// reaches the file at once, and the save's folder on the host checked after every step
// against what may lie there: for every file its last published version (the version it had
// at its last fsync, at the close of a descriptor that changed it, at the close of its last
// writer, at a rename, at the unmount), nothing cut short and nothing older.
//
// The calls go through the same exports the host binds for the game (the file library's
// entry points and the save library's mount, unmount and delete). A sequence ends with the
// game's end or the player's end of the host, or with a plain close of everything.
//
// Sequences come from a byte source: a seed's pseudo-random stream (the fixed test seeds) or
// a fuzzer's input.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "runtime/fs/atomic_file.h"
#include "runtime/fs/fs.h"
#include "runtime/fs/internal.h"
#include "runtime/savedata/savedata.h"

namespace Kv8SaveModel {

using Clock = std::chrono::steady_clock;
using Version = std::optional<std::string>; // a file's bytes, or no file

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
    return e == 0 ? "0" : std::string(strerrordesc_np(e));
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

// ---- the model ----

struct Inode {
    std::string data;
    std::vector<Version> ok;         // what the host may hold at the file's path now
    std::vector<Version> seen;       // every version since the file's creation (racing ends)
    bool linked = true;              // has a path
    bool cut = false;                // lost bytes since its last publish (truncated, or new)
    bool changed = false;            // changed since its last publish
    int writers = 0;                 // open descriptors with write intent
    Clock::time_point last_any{};    // the last call through any descriptor
    Clock::time_point last_change{}; // the last change
};

struct Desc {
    int fd = -1;
    int ino = -1;
    std::int64_t pos = 0;
    int access = 0; // 0 read, 1 write, 2 read-write
    bool append = false;
    bool writer = false; // write intent
    bool wrote = false;  // changed the file through this descriptor
};

inline bool IsShadow(const std::string& name) {
    return name.find(".kv8w") != std::string::npos && name.size() > 4 &&
           name.compare(name.size() - 4, 4, ".tmp") == 0;
}

struct Options {
    bool product = true;  // false: the model only (the replay of a killed run)
    int crash_after = -1; // the step after which the process kills itself
    unsigned max_ops = 60;
    unsigned grace_ms = 100;  // the player's end's grace
    bool allow_mounts = true; // unmount, mount, delete
    bool allow_ends = true;
    bool allow_pause = true;
    // Folder calls on the names of files, and renames onto a name of the other kind.
    bool mixed_kinds = true;
    unsigned end_percent = 70;     // how often a sequence ends with an end of the host
    bool check_timing = true;      // the player's end waits only for what needs waiting for
    std::string base;              // the folder of the save this run uses ("" or "t/")
    std::set<std::string> foreign; // names in the base folder that belong to another run
    std::atomic<bool>* stop_checks = nullptr; // set once another thread ends the host
    std::function<void()> before_end;         // called right before the final end
};

class Runner {
public:
    Runner(Source& src, Options opt, std::string save_dir)
        : src_(src), opt_(std::move(opt)), save_dir_(std::move(save_dir)), x_(Exports::Get()) {}

    // Runs the sequence. The first fault found, with the steps that led to it; empty when clean.
    std::string Run() {
        for (unsigned step = 0; step < opt_.max_ops && failure_.empty() && !ended_; ++step) {
            if (src_.Empty() || Stopped()) {
                break;
            }
            Step(step + 1 == opt_.max_ops);
            if (opt_.product && failure_.empty() && !ended_ && !Stopped()) {
                CheckDescriptors();
                CheckDisk(false);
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

    // Closes what the sequence left open (results no longer checked after a host's end).
    void CloseAll() {
        for (const Desc& d : fds_) {
            if (opt_.product) {
                const int rc = runtime_file_close(d.fd);
                if (!ended_ && !Stopped() && rc != 0) {
                    Fail("close(" + std::to_string(d.fd) + ") at the end gave " +
                         std::to_string(rc));
                }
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
        for (const auto& [path, ino] : files_) {
            const Inode& n = inodes_[ino];
            const Version disk = Disk(path);
            if (std::find(n.seen.begin(), n.seen.end(), disk) == n.seen.end() &&
                std::find(n.ok.begin(), n.ok.end(), disk) == n.ok.end()) {
                FailAnyway("after the end " + path + " holds " + Show(disk) +
                           ", never a version of it");
            }
        }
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
    bool ended() const {
        return ended_;
    }
    bool crashed() const {
        return crashed_;
    }

private:
    // ---- paths ----

    static std::string Parent(const std::string& p) {
        const auto s = p.rfind('/');
        return s == std::string::npos ? std::string() : p.substr(0, s);
    }
    bool IsDir(const std::string& p) const {
        return p.empty() || dirs_.count(p) != 0;
    }
    bool IsFile(const std::string& p) const {
        return files_.count(p) != 0;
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
        for (const auto& [p, i] : files_) {
            add(p);
        }
        for (const std::string& p : dirs_) {
            add(p);
        }
        return out;
    }

    // A path of files (upper case names) or folders (lower case), up to two folders deep.
    std::string RandomPath(bool dir) {
        std::vector<std::string> known;
        if (dir) {
            known.assign(dirs_.begin(), dirs_.end());
        } else {
            for (const auto& [p, i] : files_) {
                known.push_back(p);
            }
        }
        if (!known.empty() && src_.Chance(65)) {
            return known[src_.Pick(static_cast<unsigned>(known.size()))];
        }
        static const char* const kDirs[] = {"d", "e", "f"};
        static const char* const kFiles[] = {"A", "B", "C"};
        std::string p;
        const unsigned depth = src_.Pick(dir ? 2 : 3);
        for (unsigned i = 0; i < depth; ++i) {
            p += std::string(kDirs[src_.Pick(3)]) + "/";
        }
        // Prefer folders that exist as parents.
        if (!dirs_.empty() && src_.Chance(50)) {
            std::vector<std::string> ds(dirs_.begin(), dirs_.end());
            p = ds[src_.Pick(static_cast<unsigned>(ds.size()))] + "/";
        }
        return p + (dir ? kDirs[src_.Pick(3)] : kFiles[src_.Pick(3)]);
    }

    // The guest path of a model path, spelled in one of the ways that name the same place.
    std::string Spell(const std::string& p, bool dir) {
        std::string out = kMountPoint;
        out += "/" + opt_.base;
        std::size_t start = 0;
        bool first = true;
        while (start <= p.size()) {
            const auto end = p.find('/', start);
            const std::string part =
                p.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!first) {
                const unsigned how = src_.Pick(10);
                out += how == 0 ? "//" : how == 1 ? "/./" : "/";
            }
            out += part;
            first = false;
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        if (dir && src_.Chance(30)) {
            out += "/";
        }
        return out;
    }

    // ---- bookkeeping ----

    void Log(const std::string& s) {
        log_.push_back(s);
    }
    // A fault, unless another thread has begun to end the host meanwhile (what a step of this
    // thread saw may then be the end's doing).
    void Fail(const std::string& what) {
        if (!Stopped()) {
            FailAnyway(what);
        }
    }
    void FailAnyway(const std::string& what) {
        if (failure_.empty()) {
            failure_ = what;
        }
    }
    bool Stopped() const {
        return opt_.stop_checks != nullptr && opt_.stop_checks->load();
    }
    static std::string Show(const Version& v) {
        if (!v) {
            return "(no file)";
        }
        std::string out = "\"";
        for (const char c : *v) {
            out += c == '\0' ? std::string("\\0") : std::string(1, c);
        }
        return out + "\"";
    }
    template <typename T>
    void Expect(const std::string& what, T got, T want) {
        if (opt_.product && !Stopped() && got != want) {
            std::ostringstream o;
            o << what << ": got " << got << ", the model gives " << want;
            Fail(o.str());
        }
    }
    void ExpectCode(const std::string& what, std::int64_t got, int err) {
        if (opt_.product && !Stopped() && got != KernelCode(err)) {
            std::ostringstream o;
            o << what << ": got 0x" << std::hex << got << std::dec << ", the model gives "
              << ErrName(err);
            Fail(o.str());
        }
    }

    Inode& Node(int ino) {
        return inodes_[static_cast<std::size_t>(ino)];
    }
    void Touch(int ino, bool change) {
        Inode& n = Node(ino);
        n.last_any = Clock::now();
        if (change) {
            n.last_change = n.last_any;
            n.changed = true;
            if (n.seen.empty() || n.seen.back() != n.data) {
                n.seen.push_back(n.data);
            }
        }
    }
    void Publish(int ino) {
        Inode& n = Node(ino);
        n.ok = {n.data};
        n.cut = false;
        n.changed = false;
    }
    int NewInode() {
        Inode n;
        n.ok = {std::nullopt};
        n.seen = {std::nullopt};
        inodes_.push_back(n);
        return static_cast<int>(inodes_.size() - 1);
    }
    void Detach(int ino) {
        Node(ino).linked = false;
    }

    // ---- checks ----

    Version Disk(const std::string& path) const {
        const std::string host = save_dir_ + "/" + opt_.base + path;
        struct stat st {};
        if (::lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return std::nullopt;
        }
        std::string bytes;
        Kv8Fs::ReadFileWhole(host, bytes);
        return bytes;
    }

    void Walk(const std::string& host, const std::string& rel, std::set<std::string>& dirs,
              std::set<std::string>& files) const {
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
                files.insert(r);
            }
        }
        ::closedir(d);
    }

    // The save's folder on the host against the model. With whole: also through the layer.
    void CheckDisk(bool through_layer) {
        std::set<std::string> dirs;
        std::set<std::string> files;
        std::string root = save_dir_ + "/" + opt_.base;
        if (!root.empty() && root.back() == '/') {
            root.pop_back();
        }
        Walk(root, "", dirs, files);
        if (dirs != dirs_) {
            std::string d;
            for (const auto& s : dirs) {
                d += s + " ";
            }
            Fail("the host's save folder has the folders [" + d + "], not the model's");
        }
        for (const auto& [path, ino] : files_) {
            const Inode& n = inodes_[ino];
            const Version disk = Disk(path);
            if (std::find(n.ok.begin(), n.ok.end(), disk) == n.ok.end()) {
                Fail("the host holds " + Show(disk) + " at " + path +
                     ", its last published version is " + Show(n.ok.front()) +
                     " (the game's bytes: " + Show(n.data) + ")");
            }
            if (through_layer && disk) {
                const int fd = runtime_file_open(Spell(path, false).c_str(), 0);
                char buf[256];
                const std::int64_t got = fd >= 0 ? runtime_file_pread(fd, buf, sizeof(buf), 0) : fd;
                if (fd >= 0) {
                    runtime_file_close(fd);
                }
                if (got < 0 || std::string(buf, static_cast<std::size_t>(got)) != *disk) {
                    Fail("after the mount " + path + " reads differently from the host file");
                }
            }
            files.erase(path);
        }
        for (const std::string& f : files) {
            Fail("the host has a file " + f + " that the game does not");
        }
    }

    // Every descriptor sees the one content of its file.
    void CheckDescriptors() {
        for (const Desc& d : fds_) {
            const Inode& n = inodes_[d.ino];
            std::uint8_t st[kGuestStatSize];
            const int rc = runtime_file_fstat(d.fd, st);
            std::int64_t size = -1;
            std::memcpy(&size, st + 72, 8);
            Expect("fstat(" + std::to_string(d.fd) + ") size", rc == 0 ? size : -1,
                   static_cast<std::int64_t>(n.data.size()));
            if (d.access != 1) {
                char buf[256];
                const std::int64_t got = runtime_file_pread(d.fd, buf, sizeof(buf), 0);
                Expect("what descriptor " + std::to_string(d.fd) + " reads",
                       got < 0 ? "(error " + std::to_string(got) + ")"
                               : Show(std::string(buf, static_cast<std::size_t>(got))),
                       Show(n.data));
            }
            Expect("position of " + std::to_string(d.fd),
                   static_cast<std::int64_t>(runtime_file_lseek(d.fd, 0, SEEK_CUR)), d.pos);
            Node(d.ino).last_any = Clock::now();
        }
    }

    // ---- the steps ----

    std::string Bytes() {
        const unsigned len = 1 + src_.Pick(8);
        const char c = static_cast<char>('a' + (counter_++ % 26));
        return std::string(len, c);
    }

    Desc* PickFd() {
        if (fds_.empty()) {
            return nullptr;
        }
        return &fds_[src_.Pick(static_cast<unsigned>(fds_.size()))];
    }

    void WriteAt(Inode& n, std::int64_t at, const std::string& b) {
        if (n.data.size() < static_cast<std::size_t>(at) + b.size()) {
            n.data.resize(static_cast<std::size_t>(at) + b.size(), '\0');
        }
        n.data.replace(static_cast<std::size_t>(at), b.size(), b);
    }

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
            kKinds
        };
        static const unsigned kWeight[kKinds] = {14, 7,  6, 12, 4, 4, 4, 4, 3, 5,
                                                 3,  10, 3, 5,  3, 2, 2, 1, 1, 1};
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
        if ((!opt_.allow_ends || !mounted_) && (kind == kGameEnd || kind == kPlayerEnd)) {
            kind = kFsync;
        }
        const bool path_op = kind == kOpen || kind == kTruncate || kind == kStat ||
                             kind == kRename || kind == kUnlink || kind == kMkdir ||
                             kind == kRmdir || kind == kList;
        if (!mounted_ && path_op) {
            kind = kMount;
        }
        const bool fd_op = kind == kClose || kind == kRead || kind == kWrite || kind == kPread ||
                           kind == kPwrite || kind == kLseek || kind == kFtruncate ||
                           kind == kFsync;
        if (fd_op && fds_.empty()) {
            kind = mounted_ ? kOpen : kMount;
        }
        switch (kind) {
        case kOpen:
            return OpOpen();
        case kClose:
            return OpClose();
        case kRead:
            return OpRead(false);
        case kPread:
            return OpRead(true);
        case kWrite:
            return OpWrite(false);
        case kPwrite:
            return OpWrite(true);
        case kLseek:
            return OpLseek();
        case kFtruncate:
            return OpFtruncate();
        case kTruncate:
            return OpTruncate();
        case kFsync:
            return OpFsync();
        case kStat:
            return OpStat();
        case kRename:
            return OpRename();
        case kUnlink:
            return OpUnlink();
        case kMkdir:
            return OpMkdir();
        case kRmdir:
            return OpRmdir();
        case kList:
            return OpList();
        case kMount:
            return OpMount();
        case kPause:
            return OpPause();
        case kGameEnd:
            return OpEnd(false);
        case kPlayerEnd:
            return OpEnd(true);
        default:
            return;
        }
    }

    void OpOpen() {
        if (fds_.size() >= 3) {
            return OpClose();
        }
        const std::string p = RandomPath(false);
        static const int kAccess[] = {0, GuestOpen::kWriteOnly, GuestOpen::kReadWrite};
        int flags = kAccess[src_.Pick(3)];
        if (src_.Chance(45)) {
            flags |= GuestOpen::kCreate;
            if (src_.Chance(25)) {
                flags |= GuestOpen::kExclusive;
            }
        }
        if ((flags & 3) != 0 && src_.Chance(30)) {
            flags |= GuestOpen::kTruncate;
        }
        if ((flags & 3) != 0 && src_.Chance(20)) {
            flags |= GuestOpen::kAppend;
        }
        if (IsDir(p)) {
            // A folder opened for writing (a read-only open would list it).
            flags = (flags & ~(3 | GuestOpen::kExclusive)) | GuestOpen::kWriteOnly;
        }
        const std::string guest = Spell(p, false);
        // The model.
        int err = 0;
        int ino = -1;
        const bool exists = IsFile(p);
        if (!IsDir(Parent(p))) {
            err = ENOENT;
        } else if (IsDir(p)) {
            err = EISDIR;
        } else if (exists && (flags & GuestOpen::kCreate) && (flags & GuestOpen::kExclusive)) {
            err = EEXIST;
        } else if (!exists && !(flags & GuestOpen::kCreate)) {
            err = ENOENT;
        }
        const bool writer = (flags & GuestOpen::kWriteIntent) != 0;
        Log("open(" + guest + ", 0x" +
            [&] {
                std::ostringstream o;
                o << std::hex << flags;
                return o.str();
            }() +
            ")");
        int fd = -1;
        if (opt_.product) {
            fd = runtime_file_open(guest.c_str(), flags);
        }
        if (err != 0) {
            Expect<std::int64_t>("open " + guest, opt_.product ? fd : -err, -err);
            if (fd >= 0) {
                runtime_file_close(fd);
            }
            return;
        }
        if (opt_.product && fd < 0) {
            Expect<std::int64_t>("open " + guest, fd, 0);
            return;
        }
        Desc d;
        d.fd = opt_.product ? fd : 1000 + counter_;
        d.access = flags & 3;
        d.append = (flags & GuestOpen::kAppend) != 0;
        d.writer = writer;
        if (exists) {
            ino = files_[p];
        } else {
            ino = NewInode();
            files_[p] = ino;
            Node(ino).cut = true;
            d.wrote = true;
        }
        Inode& n = Node(ino);
        if (flags & GuestOpen::kTruncate) {
            n.data.clear();
            n.cut = true;
            d.wrote = true;
        }
        d.ino = ino;
        if (writer) {
            ++n.writers;
        }
        Touch(ino, d.wrote);
        if (!writer && !exists) {
            Publish(ino); // created in place, without a copy
        }
        fds_.push_back(d);
    }

    void OpClose() {
        Desc* d = PickFd();
        if (d == nullptr) {
            return;
        }
        Log("close(" + std::to_string(d->fd) + ")");
        const Desc desc = *d;
        fds_.erase(fds_.begin() + (d - fds_.data()));
        Inode& n = Node(desc.ino);
        if (desc.writer) {
            --n.writers;
            // What it wrote reaches the file; the last writer publishes whatever is new.
            if (n.linked && (desc.wrote || n.writers == 0)) {
                Publish(desc.ino);
            }
        }
        n.last_any = Clock::now();
        if (opt_.product) {
            ExpectCode("close(" + std::to_string(desc.fd) + ")", runtime_file_close(desc.fd), 0);
        }
    }

    void OpRead(bool positional) {
        Desc* d = PickFd();
        const std::uint64_t size = 1 + src_.Pick(12);
        const std::int64_t at = positional ? src_.Pick(24) : -1;
        Log(std::string(positional ? "pread(" : "read(") + std::to_string(d->fd) + ", " +
            std::to_string(size) + (positional ? ", " + std::to_string(at) : "") + ")");
        Inode& n = Node(d->ino);
        std::string want;
        int err = 0;
        if (d->access == 1) {
            err = EBADF;
        } else {
            const std::int64_t from = positional ? at : d->pos;
            if (from < static_cast<std::int64_t>(n.data.size())) {
                want = n.data.substr(static_cast<std::size_t>(from), size);
            }
            if (!positional) {
                d->pos += static_cast<std::int64_t>(want.size());
            }
        }
        n.last_any = Clock::now();
        if (!opt_.product) {
            return;
        }
        char buf[64];
        const std::int64_t got = positional ? runtime_file_pread(d->fd, buf, size, at)
                                            : runtime_file_read(d->fd, buf, size);
        if (err != 0) {
            Expect<std::int64_t>("read result", got, -err);
        } else {
            Expect<std::string>("bytes read",
                                got < 0 ? "(error " + std::to_string(got) + ")"
                                        : Show(std::string(buf, static_cast<std::size_t>(got))),
                                Show(want));
        }
    }

    void OpWrite(bool positional) {
        Desc* d = PickFd();
        const std::string b = Bytes();
        const std::int64_t at = positional ? src_.Pick(24) : -1;
        Log(std::string(positional ? "pwrite(" : "write(") + std::to_string(d->fd) + ", \"" + b +
            "\"" + (positional ? ", " + std::to_string(at) : "") + ")");
        Inode& n = Node(d->ino);
        int err = 0;
        if (d->access == 0) {
            err = EBADF;
            n.last_any = Clock::now();
        } else {
            // With append every write goes to the end (a positional one too, as on Linux).
            std::int64_t where =
                d->append ? static_cast<std::int64_t>(n.data.size()) : (positional ? at : d->pos);
            WriteAt(n, where, b);
            if (!positional) {
                d->pos = where + static_cast<std::int64_t>(b.size());
            }
            d->wrote = true;
            Touch(d->ino, true);
        }
        if (!opt_.product) {
            return;
        }
        const std::int64_t got = positional ? x_.pwrite(d->fd, b.data(), b.size(), at)
                                            : runtime_file_write(d->fd, b.data(), b.size());
        if (err != 0) {
            if (positional) {
                ExpectCode("pwrite result", got, err);
            } else {
                Expect<std::int64_t>("write result", got, -err);
            }
        } else {
            Expect<std::int64_t>("bytes written", got, static_cast<std::int64_t>(b.size()));
        }
    }

    void OpLseek() {
        Desc* d = PickFd();
        const int whence = static_cast<int>(src_.Pick(3));
        const std::int64_t off = static_cast<std::int64_t>(src_.Pick(30)) - (whence == 0 ? 0 : 12);
        Log("lseek(" + std::to_string(d->fd) + ", " + std::to_string(off) + ", " +
            std::to_string(whence) + ")");
        Inode& n = Node(d->ino);
        const std::int64_t base = whence == 0   ? 0
                                  : whence == 1 ? d->pos
                                                : static_cast<std::int64_t>(n.data.size());
        std::int64_t want = base + off;
        if (want < 0) {
            want = -EINVAL;
        } else {
            d->pos = want;
        }
        n.last_any = Clock::now();
        if (opt_.product) {
            Expect<std::int64_t>("lseek result", runtime_file_lseek(d->fd, off, whence), want);
        }
    }

    void OpFtruncate() {
        Desc* d = PickFd();
        Inode& n = Node(d->ino);
        const std::int64_t size = src_.Chance(40) ? 0 : src_.Pick(20);
        Log("ftruncate(" + std::to_string(d->fd) + ", " + std::to_string(size) + ")");
        int err = 0;
        if (d->access == 0) {
            err = EINVAL;
            n.last_any = Clock::now();
        } else {
            if (static_cast<std::size_t>(size) < n.data.size()) {
                n.cut = true;
            }
            n.data.resize(static_cast<std::size_t>(size), '\0');
            d->wrote = true;
            Touch(d->ino, true);
        }
        if (opt_.product) {
            ExpectCode("ftruncate result", x_.ftruncate(d->fd, size), err);
        }
    }

    void OpTruncate() {
        const std::string p = RandomPath(src_.Chance(10));
        const std::int64_t size = src_.Chance(40) ? 0 : src_.Pick(20);
        const std::string guest = Spell(p, false);
        Log("truncate(" + guest + ", " + std::to_string(size) + ")");
        int err = 0;
        if (IsDir(p)) {
            err = EISDIR;
        } else if (!IsFile(p)) {
            err = ENOENT;
        } else {
            const int ino = files_[p];
            Inode& n = Node(ino);
            if (static_cast<std::size_t>(size) < n.data.size()) {
                n.cut = true;
            }
            n.data.resize(static_cast<std::size_t>(size), '\0');
            Touch(ino, true);
            if (n.writers == 0) {
                Publish(ino); // no copy: the file itself changes
            }
        }
        if (opt_.product) {
            ExpectCode("truncate result", x_.truncate(guest.c_str(), size), err);
        }
    }

    void OpFsync() {
        Desc* d = PickFd();
        Log("fsync(" + std::to_string(d->fd) + ")");
        if (Node(d->ino).linked) {
            Publish(d->ino);
        }
        Node(d->ino).last_any = Clock::now();
        if (opt_.product) {
            ExpectCode("fsync result", x_.fsync(d->fd), 0);
        }
    }

    void OpStat() {
        const bool dir = src_.Chance(25);
        const std::string p = RandomPath(dir);
        const std::string guest = Spell(p, dir && IsDir(p));
        Log("stat(" + guest + ")");
        if (!opt_.product) {
            return;
        }
        std::uint8_t st[kGuestStatSize];
        const int rc = runtime_file_stat(guest.c_str(), st);
        if (IsFile(p)) {
            std::int64_t size = -1;
            std::memcpy(&size, st + 72, 8);
            Expect<std::int64_t>("stat size of " + guest, rc == 0 ? size : rc,
                                 static_cast<std::int64_t>(Node(files_[p]).data.size()));
        } else {
            Expect<std::int64_t>("stat of " + guest, rc, IsDir(p) ? 0 : -ENOENT);
        }
    }

    void OpRename() {
        const bool dir = src_.Chance(35);
        std::string from = RandomPath(dir);
        if (dir && src_.Chance(50)) {
            // Often a folder above a file that is open.
            std::vector<std::string> above;
            for (const auto& [p, ino] : files_) {
                for (std::string d = Parent(p); !d.empty(); d = Parent(d)) {
                    if (Node(ino).writers > 0) {
                        above.push_back(d);
                    }
                }
            }
            if (!above.empty()) {
                from = above[src_.Pick(static_cast<unsigned>(above.size()))];
            }
        }
        std::string to = RandomPath(dir);
        if (dir && src_.Chance(50)) {
            // Often a free name in a folder that exists.
            std::vector<std::string> free;
            std::vector<std::string> folders(dirs_.begin(), dirs_.end());
            folders.push_back("");
            for (const std::string& d : folders) {
                for (const char* n : {"d", "e", "f"}) {
                    const std::string p = d.empty() ? n : d + "/" + n;
                    if (!Exists(p) && p.compare(0, from.size() + 1, from + "/") != 0) {
                        free.push_back(p);
                    }
                }
            }
            if (!free.empty()) {
                to = free[src_.Pick(static_cast<unsigned>(free.size()))];
            }
        }
        if (opt_.mixed_kinds && src_.Chance(12)) {
            // Onto a name of the other kind that exists.
            std::vector<std::string> other;
            if (dir) {
                for (const auto& [p, i] : files_) {
                    other.push_back(p);
                }
            } else {
                other.assign(dirs_.begin(), dirs_.end());
            }
            if (!other.empty()) {
                to = other[src_.Pick(static_cast<unsigned>(other.size()))];
            }
        }
        const std::string gfrom = Spell(from, dir);
        const std::string gto = Spell(to, dir && !IsFile(to));
        Log("rename(" + gfrom + ", " + gto + ")");
        const bool fdir = IsDir(from); // a name of files may be a folder's
        int err = 0;
        // A file's rename publishes what it holds first, whatever the rename's outcome.
        if (IsFile(from)) {
            const int ino = files_[from];
            Publish(ino);
            Node(ino).last_any = Clock::now();
        }
        const std::string below = from + "/";
        if (!IsDir(Parent(from)) || !IsDir(Parent(to)) || !Exists(from)) {
            err = ENOENT;
        } else if (from == to) {
            err = 0;
        } else if (fdir && to.compare(0, below.size(), below) == 0) {
            err = EINVAL;
        } else if (from.compare(0, to.size() + 1, to + "/") == 0) {
            err = ENOTEMPTY;
        } else if (fdir && IsFile(to)) {
            err = ENOTDIR;
        } else if (!fdir && IsDir(to)) {
            err = EISDIR;
        } else if (fdir && IsDir(to) && !Children(to).empty()) {
            err = ENOTEMPTY;
        } else if (!fdir) {
            if (IsFile(to)) {
                Detach(files_[to]);
            }
            files_[to] = files_[from];
            files_.erase(from);
        } else {
            dirs_.erase(to);
            std::map<std::string, int> files;
            for (const auto& [p, ino] : files_) {
                files[p.compare(0, below.size(), below) == 0 ? to + p.substr(from.size()) : p] =
                    ino;
            }
            files_ = std::move(files);
            std::set<std::string> dirs;
            for (const std::string& p : dirs_) {
                dirs.insert(p == from                                ? to
                            : p.compare(0, below.size(), below) == 0 ? to + p.substr(from.size())
                                                                     : p);
            }
            dirs_ = std::move(dirs);
        }
        if (opt_.product) {
            ExpectCode("rename result", x_.rename(gfrom.c_str(), gto.c_str()), err);
        }
    }

    void OpUnlink() {
        const bool dir = src_.Chance(10);
        const std::string p = RandomPath(dir);
        const std::string guest = Spell(p, false);
        Log("unlink(" + guest + ")");
        int err = 0;
        if (IsDir(p)) {
            err = EISDIR;
        } else if (!IsFile(p)) {
            err = ENOENT;
        } else {
            Detach(files_[p]);
            files_.erase(p);
        }
        if (opt_.product) {
            ExpectCode("unlink result", x_.unlink(guest.c_str()), err);
        }
    }

    void OpMkdir() {
        const bool file = opt_.mixed_kinds && src_.Chance(15);
        const std::string p = RandomPath(!file);
        const std::string guest = Spell(p, !file);
        Log("mkdir(" + guest + ")");
        int err = 0;
        if (Exists(p)) {
            err = EEXIST;
        } else if (!IsDir(Parent(p))) {
            err = ENOENT;
        } else {
            dirs_.insert(p);
        }
        if (opt_.product) {
            ExpectCode("mkdir result", x_.mkdir(guest.c_str(), 0755), err);
        }
    }

    void OpRmdir() {
        const bool file = opt_.mixed_kinds && src_.Chance(15);
        const std::string p = RandomPath(!file);
        const std::string guest = Spell(p, !file);
        Log("rmdir(" + guest + ")");
        int err = 0;
        if (IsFile(p)) {
            err = ENOTDIR;
        } else if (!IsDir(p)) {
            err = ENOENT;
        } else if (!Children(p).empty()) {
            err = ENOTEMPTY;
        } else {
            dirs_.erase(p);
        }
        if (opt_.product) {
            ExpectCode("rmdir result", x_.rmdir(guest.c_str()), err);
        }
    }

    void OpList() {
        std::string p = src_.Chance(40) ? std::string() : RandomPath(true);
        const std::string guest =
            p.empty() ? std::string(kMountPoint) + "/" + opt_.base : Spell(p, true);
        Log("list(" + guest + ")");
        if (!opt_.product) {
            return;
        }
        const int fd = runtime_file_open(guest.c_str(), GuestOpen::kDirectory);
        if (!IsDir(p)) {
            Expect<std::int64_t>("listing open of " + guest, fd, -ENOENT);
            if (fd >= 0) {
                runtime_file_close(fd);
            }
            return;
        }
        if (fd < 0) {
            Expect<std::int64_t>("listing open of " + guest, fd, 0);
            return;
        }
        std::set<std::string> names;
        std::vector<std::uint8_t> buf(4096);
        std::int64_t n = 0;
        while ((n = runtime_file_getdents(fd, buf.data(), buf.size(), nullptr)) > 0) {
            for (std::int64_t off = 0; off < n;) {
                std::uint16_t reclen = 0;
                std::memcpy(&reclen, buf.data() + off + 4, 2);
                const std::string name(reinterpret_cast<char*>(buf.data() + off + 8), buf[off + 7]);
                if (name != "." && name != ".." && !(p.empty() && opt_.foreign.count(name))) {
                    names.insert(name);
                }
                if (reclen == 0) {
                    break;
                }
                off += reclen;
            }
        }
        runtime_file_close(fd);
        std::string got;
        for (const auto& s : names) {
            got += s + " ";
        }
        std::string want;
        for (const auto& s : Children(p)) {
            want += s + " ";
        }
        Expect("listing of " + guest, got, want);
    }

    void OpMount() {
        if (mounted_) {
            Log("unmount");
            for (const auto& [p, ino] : files_) {
                Publish(ino);
            }
            mounted_ = false;
            if (opt_.product) {
                Expect<std::int64_t>("unmount", UnmountSave(), 0);
            }
            return;
        }
        if (src_.Chance(30)) {
            Log("delete the save");
            for (const auto& [p, ino] : files_) {
                Detach(ino);
            }
            files_.clear();
            dirs_.clear();
            if (opt_.product) {
                Expect<std::int64_t>("delete", DeleteSave(), 0);
            }
        }
        Log("mount");
        mounted_ = true;
        if (opt_.product) {
            Expect<std::int64_t>("mount", MountSave(), 0);
        }
    }

    void OpPause() {
        Log("pause");
        if (opt_.product) {
            std::this_thread::sleep_for(std::chrono::milliseconds(opt_.grace_ms * 5 / 3));
        }
    }

    // The host ends; the save's folder then holds what the end's rule gives.
    void OpEnd(bool player) {
        if (player && src_.Chance(50) && opt_.allow_pause) {
            OpPause(); // everything the game did is finished by the end
        }
        Log(player ? "the player's end" : "the game's end");
        ended_ = true;
        if (!opt_.product) {
            return;
        }
        const auto grace = std::chrono::milliseconds(opt_.grace_ms);
        const auto margin = std::chrono::milliseconds(opt_.grace_ms / 3);
        if (opt_.before_end) {
            opt_.before_end();
        }
        const auto start = Clock::now();
        bool must_wait = false;
        std::map<std::string, std::vector<Version>> want;
        for (const auto& [path, ino] : files_) {
            const Inode& n = Node(ino);
            if (!player || n.writers == 0 || !n.changed) {
                want[path] = {n.data};
                continue;
            }
            const bool finished = start - n.last_any >= grace + margin;
            const bool recent = start - n.last_change < grace - margin;
            if (!finished) {
                must_wait = true;
            }
            if (finished) {
                want[path] = {n.data};
            } else if (recent) {
                want[path] = n.cut ? n.ok : std::vector<Version>{n.data};
            } else {
                want[path] = n.ok;
                want[path].push_back(n.data);
            }
        }
        if (player) {
            runtime_file_end_saves_for_player(opt_.grace_ms);
        } else {
            runtime_file_publish_saves();
        }
        const auto took = Clock::now() - start;
        if (player && !must_wait && opt_.check_timing && took >= grace * 3 / 4) {
            Fail("the player's end waited " +
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                 " ms with nothing to wait for");
        }
        for (const auto& [path, ok] : want) {
            const Version disk = Disk(path);
            if (std::find(ok.begin(), ok.end(), disk) == ok.end()) {
                Fail(std::string(player ? "the player's end" : "the game's end") + " left " +
                     Show(disk) + " at " + path + ", the model allows " + Show(ok.front()) +
                     (ok.size() > 1 ? " or " + Show(ok.back()) : ""));
            }
        }
    }

    Source& src_;
    Options opt_;
    std::string save_dir_;
    const Exports& x_;
    std::map<std::string, int> files_;
    std::set<std::string> dirs_;
    std::vector<Inode> inodes_;
    std::vector<Desc> fds_;
    bool mounted_ = true;
    bool ended_ = false;
    bool crashed_ = false;
    unsigned counter_ = 0;
    std::vector<std::string> log_;
    std::string failure_;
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
        Runner run(src, opt, save_dir_);
        run.Run();
        run.CloseAll();
        Done();
        return run.Failure();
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
        mo.end_percent = 100;
        mo.check_timing = false;
        mo.foreign = {"t"};
        mo.before_end = [&] { ending.store(true); };
        Options to;
        to.base = "t/";
        to.allow_mounts = false;
        to.allow_ends = false;
        to.allow_pause = false;
        to.max_ops = 100000;
        to.stop_checks = &ending;
        Source ms(seed);
        Source ts(seed ^ 0x5A5A5A5Aull);
        Runner main_run(ms, mo, save_dir_);
        Runner second(ts, to, save_dir_);
        std::thread other([&] { second.Run(); });
        main_run.Run();
        ending.store(true);
        other.join();
        second.CloseAll();
        main_run.CloseAll();
        second.CheckSeen();
        Done();
        std::string f = main_run.Failure();
        if (f.empty() && !second.Failure().empty()) {
            f = "the second thread: " + second.Failure();
        }
        return f;
    }

private:
    std::string base_;
    std::string save_dir_;
};

} // namespace Kv8SaveModel
