// Fuzzes save files: the input chooses a sequence of the game's file calls on a mounted save,
// and every step is checked against a plain model of a file system (see save_model.h). A
// fault found aborts with the steps that led to it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/compat/compat.h"
#include "tests/runtime/fs/save_model.h"

namespace {

Kv8SaveModel::Host& TheHost() {
    static std::string base = [] {
        char shm[] = "/dev/shm/kv8fs-savefuzz-XXXXXX";
        char tmpl[] = "/tmp/kv8fs-savefuzz-XXXXXX";
        const char* p = ::mkdtemp(shm);
        p = p != nullptr ? p : ::mkdtemp(tmpl);
        return std::string(p != nullptr ? p : "/tmp");
    }();
    static Kv8SaveModel::Host host(base);
    static const int cleanup = std::atexit([] { compat_remove_tree(base.c_str()); });
    (void)cleanup;
    return host;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Kv8SaveModel::Host& host = TheHost();
    Kv8SaveModel::Options opt;
    opt.grace_ms = 30;
    opt.steps_grace_ms = 60;
    opt.max_ops = 80;
    // The first byte chooses one thread or two on the same files (and ends of the host in
    // another thread).
    const bool shared = size > 0 && (data[0] & 1) != 0;
    Kv8SaveModel::Source src(data + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);
    if (shared) {
        opt.check_timing = false;
    }
    const std::string fault = shared ? host.Shared(src, opt) : host.Sequential(src, opt);
    if (!fault.empty()) {
        std::fprintf(stderr, "save model: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
