// Writes into the save data memory file (journalled, crash-safe) against a plain pwrite of
// the same bytes into a file of the same size, with and without fdatasync. The files lie
// under the current folder (a disk, not memory); the memory file is 1 MiB or 64 MiB to show
// that a write's cost follows the bytes written, not the file.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/compat/compat.h"
#include "runtime/fs/atomic_file.h"
#include "runtime/fs/fs.h"
#include "runtime/savedata/savedata.h"

namespace {

std::string Root() {
    // Made once on first use; the template has no leading slash, so the folder is made under the
    // current folder, and when mkdtemp fails the current folder itself is used.
    static const std::string root = [] {
        char tmpl[] = "kv8-savedata-bench-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        return std::string(made ? made : ".");
    }();
    return root;
}

void SetUpMemory(std::size_t file_size) {
    // The file layer is configured once per process, while the save state below is reset and set
    // up again on every call.
    static bool configured = false;
    if (!configured) {
        ::setenv("KV8_SAVE_BACKUPS", "0", 1);
        Kv8Fs::MakeDirs(Root() + "/game");
        runtime_file_configure((Root() + "/game").c_str(), (Root() + "/user").c_str());
        configured = true;
    }
    // Every run starts from a reset save state, so the memory file is set up anew at this run's
    // size.
    Kv8Save::ResetForTests();
    // The setup prints a line; keep the table readable.
    std::fflush(stdout);
    // stdout is pointed at /dev/null for the setup calls and restored from the copy saved here;
    // the flush before sends earlier output to the terminal, and the flush after sends the setup's
    // buffered line to /dev/null rather than into the table.
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    runtime_savedata_configure("KVXX00001");
    Kv8Save::Initialize(nullptr);
    Kv8Save::SetupSaveDataMemory(1, file_size, nullptr);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null);
}

void BM_SaveDataMemoryWrite(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const auto file_size = static_cast<std::size_t>(state.range(1));
    SetUpMemory(file_size);
    std::vector<char> data(bytes, 'x');
    std::size_t offset = 0;
    for (auto _ : state) {
        if (Kv8Save::SetSaveDataMemory(1, data.data(), bytes, static_cast<std::int64_t>(offset)) !=
            0) {
            state.SkipWithError("write failed");
            break;
        }
        // Offsets step by 4096 and wrap modulo file_size - bytes, so every write ends inside the
        // file: with 64 KiB into 1 MiB the modulus is 983040, the last offset 978944, and that
        // write ends at 1044480.
        offset = (offset + 4096) % (file_size - bytes);
    }
    // Reported as payload bytes per second, comparable with the pwrite references.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

template <bool Sync>
void PwriteReference(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const auto file_size = static_cast<std::size_t>(state.range(1));
    const std::string path = Root() + "/plain.dat";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // The plain file is sized to the memory file's size before the loop, so the writes land inside
    // an existing file of the same length.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(file_size)) != 0) {
        state.SkipWithError("cannot make the file");
        return;
    }
    std::vector<char> data(bytes, 'x');
    std::size_t offset = 0;
    for (auto _ : state) {
        compat_pwrite(fd, data.data(), bytes, static_cast<std::int64_t>(offset));
        // Only the Sync instantiation flushes the data after each write.
        if constexpr (Sync) {
            ::fdatasync(fd);
        }
        offset = (offset + 4096) % (file_size - bytes);
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
void BM_PwriteFdatasync_Reference(benchmark::State& state) {
    PwriteReference<true>(state);
}
void BM_Pwrite_Reference(benchmark::State& state) {
    PwriteReference<false>(state);
}

// Four cases: 64 B and 64 KiB writes, each into a 1 MiB and a 64 MiB file, all reported in
// microseconds.
void Sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"bytes", "file"});
    for (long bytes : {64, 65536}) {
        for (long file : {1l << 20, 64l << 20}) {
            b->Args({bytes, file});
        }
    }
    b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_SaveDataMemoryWrite)->Apply(Sizes);
BENCHMARK(BM_PwriteFdatasync_Reference)->Apply(Sizes);
BENCHMARK(BM_Pwrite_Reference)->Apply(Sizes);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The save state is reset before the folder holding its files is removed.
    Kv8Save::ResetForTests();
    compat_remove_tree(Root().c_str());
    return 0;
}
