// Guest path translation against a prefix replacement followed by the same file-system calls
// (an lstat per component, a folder scan for a name in another case), and guest reads (with the
// page touch) against the host's pread, and reads and writes of a save file being written
// against the same host calls. BM_NaivePrefixReplace, which makes no file-system call,
// is kept for reference only.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/support/ratio_reporter.h"

#include "runtime/compat/compat.h"
#include "runtime/fs/atomic_file.h"
#include "runtime/fs/fs.h"

namespace {

struct Fixture {
    Fixture() {
        char tmpl[] = "/tmp/kv8fs-bench-XXXXXX";
        root = ::mkdtemp(tmpl);
        Kv8Fs::MakeDirs(root + "/game/sce_sys");
        Kv8Fs::MakeDirs(root + "/game/data/sound");
        const int fd = ::open((root + "/game/sce_sys/param.sfo").c_str(), O_WRONLY | O_CREAT, 0644);
        ::close(fd);
        std::vector<char> big(64u << 20, 'x');
        const int b = ::open((root + "/game/data/big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        Kv8Fs::WriteAll(b, big.data(), big.size());
        ::close(b);
        runtime_file_configure((root + "/game").c_str(), (root + "/user").c_str());
        for (int i = 0; i < 4; ++i) {
            runtime_file_mount(("/savedata" + std::to_string(i)).c_str(),
                               (root + "/user/s" + std::to_string(i)).c_str());
        }
    }
    ~Fixture() {
        compat_remove_tree(root.c_str());
    }
    std::string root;
};

Fixture& Get() {
    static Fixture f;
    return f;
}

// The reference: the first matching prefix replaced by its folder.
void BM_NaivePrefixReplace(benchmark::State& state) {
    const std::string game = Get().root + "/game";
    const char* prefixes[] = {"/app0", "/hostapp", "/temp0", "/download0", "/data"};
    const char* guest = "/app0/sce_sys/param.sfo";
    char out[1024];
    for (auto _ : state) {
        for (const char* p : prefixes) {
            const std::size_t n = std::strlen(p);
            if (std::strncmp(guest, p, n) == 0 && (guest[n] == '/' || guest[n] == 0)) {
                std::snprintf(out, sizeof(out), "%s%s", game.c_str(), guest + n);
                break;
            }
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_NaivePrefixReplace);

// The reference with the file-system calls a translation cannot avoid: the prefix replaced, then
// an lstat of each component below the mount's folder, and for a component not found, one scan
// of its folder for a name that differs only in case.
void BM_PrefixReplaceAndWalk(benchmark::State& state) {
    const std::string game = Get().root + "/game";
    const char* guest = state.range(0) == 0 ? "/app0/sce_sys/param.sfo" : "/app0/SCE_SYS/PARAM.SFO";
    std::string cur;
    for (auto _ : state) {
        cur = game;
        const char* p = guest + 5;
        while (*p == '/') {
            const char* name = p + 1;
            const char* end = std::strchr(name, '/');
            const std::size_t len =
                end != nullptr ? static_cast<std::size_t>(end - name) : std::strlen(name);
            const std::size_t base = cur.size();
            cur.push_back('/');
            cur.append(name, len);
            struct stat st {};
            if (::lstat(cur.c_str(), &st) != 0) {
                cur.resize(base);
                if (DIR* d = ::opendir(cur.c_str())) {
                    while (const dirent* e = ::readdir(d)) {
                        if (std::strlen(e->d_name) == len &&
                            ::strncasecmp(e->d_name, name, len) == 0) {
                            cur.push_back('/');
                            cur.append(e->d_name);
                            break;
                        }
                    }
                    ::closedir(d);
                }
            }
            p = name + len;
        }
        benchmark::DoNotOptimize(cur.data());
    }
}
BENCHMARK(BM_PrefixReplaceAndWalk)->Arg(0)->Arg(1); // exact name; name found ignoring case

void BM_Translate(benchmark::State& state) {
    Get();
    char out[1024];
    const char* guest = state.range(0) == 0 ? "/app0/sce_sys/param.sfo" : "/app0/SCE_SYS/PARAM.SFO";
    for (auto _ : state) {
        benchmark::DoNotOptimize(runtime_file_translate(guest, out, sizeof(out)));
    }
}
BENCHMARK(BM_Translate)->Arg(0)->Arg(1); // exact name; name found ignoring case

void BM_HostPread(benchmark::State& state) {
    const int fd = ::open((Get().root + "/game/data/big.bin").c_str(), O_RDONLY);
    std::vector<char> buf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), 0));
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HostPread)->Arg(4096)->Arg(64 << 20);

void BM_GuestPread(benchmark::State& state) {
    Get();
    const int fd = runtime_file_open("/app0/data/big.bin", 0);
    std::vector<char> buf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(runtime_file_pread(fd, buf.data(), buf.size(), 0));
    }
    runtime_file_close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GuestPread)->Arg(4096)->Arg(64 << 20);

// A save file with a writer open: reads and writes go through the file's temporary copy and
// pass its gate (the lock that keeps a publish from taking half a write).
void BM_SaveFileReadWrite(benchmark::State& state) {
    const std::string folder = Get().root + "/user/s0";
    Kv8Fs::MakeDirs(folder);
    const std::vector<char> data(64u << 10, 's');
    const int host = ::open((folder + "/SAVE.DAT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Kv8Fs::WriteAll(host, data.data(), data.size());
    ::close(host);
    const int fd = runtime_file_open("/savedata0/SAVE.DAT", 0x2);
    std::vector<char> buf(4096, 'w');
    for (auto _ : state) {
        if (state.range(0) == 0) {
            benchmark::DoNotOptimize(runtime_file_pread(fd, buf.data(), buf.size(), 0));
        } else {
            runtime_file_lseek(fd, 0, 0);
            benchmark::DoNotOptimize(runtime_file_write(fd, buf.data(), buf.size()));
        }
    }
    runtime_file_close(fd);
}
BENCHMARK(BM_SaveFileReadWrite)->Arg(0)->Arg(1); // 4 KiB read; seek and 4 KiB write

// The same on a host descriptor.
void BM_HostReadWrite(benchmark::State& state) {
    const std::string path = Get().root + "/host.dat";
    const std::vector<char> data(64u << 10, 's');
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    Kv8Fs::WriteAll(fd, data.data(), data.size());
    std::vector<char> buf(4096, 'w');
    for (auto _ : state) {
        if (state.range(0) == 0) {
            benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), 0));
        } else {
            ::lseek(fd, 0, SEEK_SET);
            benchmark::DoNotOptimize(::write(fd, buf.data(), buf.size()));
        }
    }
    ::close(fd);
}
BENCHMARK(BM_HostReadWrite)->Arg(0)->Arg(1);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(
        argc, argv,
        {{"Translate, exact name / prefix replace and lstat walk", "BM_Translate/0",
          "BM_PrefixReplaceAndWalk/0"},
         {"Translate, name in another case / prefix replace, lstat walk and folder scan",
          "BM_Translate/1", "BM_PrefixReplaceAndWalk/1"},
         {"Guest pread 4 KiB / host pread", "BM_GuestPread/4096", "BM_HostPread/4096"},
         {"Guest pread 64 MiB / host pread", "BM_GuestPread/67108864", "BM_HostPread/67108864"},
         {"Save file pread 4 KiB / host pread", "BM_SaveFileReadWrite/0", "BM_HostReadWrite/0"},
         {"Save file seek and write 4 KiB / host", "BM_SaveFileReadWrite/1",
          "BM_HostReadWrite/1"}});
}
