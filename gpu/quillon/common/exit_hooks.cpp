#include "common/exit_hooks.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace Common {

namespace {

// Held while the hooks run, so a second thread that ends the host at the same time waits
// for them instead of ending the process under them; recursive, so a hook may call in.
std::recursive_mutex& Mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::vector<void (*)()>& Hooks() {
    static std::vector<void (*)()> hooks;
    return hooks;
}

bool g_ran = false;
std::atomic<HostEnd> g_end{HostEnd::Game};

} // namespace

void AtHostExit(void (*hook)()) {
    std::lock_guard lock(Mutex());
    Hooks().push_back(hook);
}

void RunHostExitHooks(HostEnd end) {
    std::lock_guard lock(Mutex());
    if (g_ran) {
        return;
    }
    g_ran = true;
    g_end.store(end);
    std::vector<void (*)()> hooks;
    hooks.swap(Hooks());
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
        (*it)();
    }
}

HostEnd CurrentHostEnd() {
    return g_end.load();
}

} // namespace Common
