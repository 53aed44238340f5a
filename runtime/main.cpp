#include <cstdio>
#include <cstring>

namespace {
void PrintUsage(const char* program) {
    std::fprintf(stderr,
                 "Usage: %s boot.bin [--cpu-only] [--strict-imports] [--content-profile file] "
                 "[--app0 dir] [--user dir] [--patches file] [--timeout seconds] | --vulkan-only\n",
                 program);
}
} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2) {
        PrintUsage(argv[0]);
        return 1;
    }
    std::fprintf(stderr, "ERROR: %s\n", "the boot-file loader is not built yet");
    return 1;
}
