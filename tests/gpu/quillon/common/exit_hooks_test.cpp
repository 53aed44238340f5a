// Host exit hooks: newest first, once, re-entrant, and a second thread ending the host at
// the same time waits for the hooks instead of overtaking them.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/exit_hooks.h"

namespace {

std::string g_order;
std::atomic<bool> g_second_returned{false};
std::atomic<bool> g_slow_done{false};

TEST(ExitHooks, NewestFirstOnceAndReentrant) {
    Common::AtHostExit([] { g_order += "a"; });
    Common::AtHostExit([] {
        g_order += "b";
        Common::RunHostExitHooks(); // from inside a hook: returns at once
    });
    Common::AtHostExit([] {
        // Meanwhile another thread ends the host too: it must wait for this hook.
        std::thread other([] {
            Common::RunHostExitHooks();
            g_second_returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(g_second_returned);
        g_order += "c";
        g_slow_done = true;
        other.detach();
    });
    Common::RunHostExitHooks();
    EXPECT_EQ(g_order, "cba");
    Common::RunHostExitHooks();
    EXPECT_EQ(g_order, "cba");
    for (int i = 0; i < 200 && !g_second_returned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(g_second_returned);
}

} // namespace
