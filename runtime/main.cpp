/*
 * Unbuffers stdout, then runs only the Vulkan smoke check when the sole argument is --vulkan-only,
 * otherwise the runtime host.
 */
#include <cstdio>
#include <cstring>

#include "gpu/shim/vulkan_smoke/vulkan_smoke.h"
#include "runtime/host.h"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 2 && std::strcmp(argv[1], "--vulkan-only") == 0) {
        return vulkan_smoke();
    }
    return runtime_host_main(argc, argv);
}
