// Fuzzes the trophy package reader with arbitrary container bytes.

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/compat/compat.h"
#include "runtime/fs/atomic_file.h"
#include "runtime/fs/fs.h"
#include "runtime/trophy/achievements.h"

namespace {

// On first call, creates a temporary game/user tree, configures the runtime on it and schedules
// its removal at exit; later calls reuse the same path.
const std::string& Package() {
    static std::string base;
    static std::string path = [] {
        char tmpl[] = "/tmp/kv8trp-fuzz-XXXXXX";
        base = ::mkdtemp(tmpl);
        std::atexit([] { compat_remove_tree(base.c_str()); });
        Kv8Fs::MakeDirs(base + "/game/sce_sys/trophy");
        runtime_file_configure((base + "/game").c_str(), (base + "/user").c_str());
        return base + "/game/sce_sys/trophy/trophy00.trp";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(Package().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return 0;
    }
    Kv8Fs::WriteAll(fd, data, size);
    ::close(fd);
    const int icons = Kv8Trophy::ReadTrp(-1, nullptr);
    std::vector<std::uint8_t> icon;
    // The first byte chooses which entry to fetch, so inputs also test the search for a wanted
    // entry.
    const int again = Kv8Trophy::ReadTrp(size > 0 ? data[0] % 130 : 0, &icon);
    // A search that stops at the wanted entry must never count more than the full scan; any broken
    // bound aborts so the fuzzer reports it.
    if (icons > 512 || again > icons || icon.size() > 0x3FFFFF) {
        std::abort();
    }
    return 0;
}
