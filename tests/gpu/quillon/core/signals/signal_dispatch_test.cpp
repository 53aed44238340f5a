/*
 * Tests Core::SignalDispatch, which keeps one set of access-violation handlers and a separate set
 * of illegal-instruction handlers, each keyed by a priority. A dispatch asks the handlers of one
 * set from the lowest priority number upward and stops at the first one that returns true, which
 * is then the dispatch's result; an empty set or no claim gives false. Installing refuses a
 * priority already taken and refuses any handler once kMaxHandlers are held. The handlers here
 * append their Id to g_order, so a test can compare the calls and their order. The tests also
 * cover installs racing with dispatches, and the vtgpu_handle_fault bridge to the process-wide
 * instance.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/signals/signals.h"

namespace {

// Shared by every test in the process, so each test clears it just before the dispatch whose calls
// it compares.
std::vector<int> g_order;

// Id is the value recorded in g_order, and Claim is the answer given, where true claims the fault
// and ends the dispatch.
template <int Id, bool Claim>
bool access(void*, void*) {
    g_order.push_back(Id);
    return Claim;
}

template <int Id, bool Claim>
bool illegal(void*) {
    g_order.push_back(Id);
    return Claim;
}

// Installed as 20, 0, 7, 3; asked as 0, 3, 7. Priority 20 is never called because 7 claims first.
TEST(SignalDispatch, AsksInAscendingPriorityAndStopsAtTheFirstClaim) {
    Core::SignalDispatch d;
    EXPECT_FALSE(d.DispatchAccessViolation(nullptr, nullptr));
    EXPECT_TRUE(d.InstallAccessViolationHandler(&access<20, true>, 20));
    EXPECT_TRUE(d.InstallAccessViolationHandler(&access<0, false>, 0));
    EXPECT_TRUE(d.InstallAccessViolationHandler(&access<7, true>, 7));
    EXPECT_TRUE(d.InstallAccessViolationHandler(&access<3, false>, 3));
    g_order.clear();
    EXPECT_TRUE(d.DispatchAccessViolation(nullptr, nullptr));
    EXPECT_EQ(g_order, (std::vector<int>{0, 3, 7}));
}

TEST(SignalDispatch, SamePriorityKeepsTheFirstHandler) {
    Core::SignalDispatch d;
    EXPECT_TRUE(d.InstallAccessViolationHandler(&access<1, false>, 1));
    // The second handler is refused, so the only handler left returns false and the dispatch at 44
    // reports false.
    EXPECT_FALSE(d.InstallAccessViolationHandler(&access<2, true>, 1));
    EXPECT_EQ(d.AccessViolationHandlerCount(), 1u);
    g_order.clear();
    EXPECT_FALSE(d.DispatchAccessViolation(nullptr, nullptr));
    EXPECT_EQ(g_order, (std::vector<int>{1}));
}

TEST(SignalDispatch, IllegalInstructionHandlersAreASeparateSet) {
    Core::SignalDispatch d;
    EXPECT_TRUE(d.InstallIllegalInstructionHandler(&illegal<5, true>, 0));
    EXPECT_TRUE(d.InstallAccessViolationHandler(&access<6, false>, 0));
    g_order.clear();
    EXPECT_TRUE(d.DispatchIllegalInstruction(nullptr));
    EXPECT_FALSE(d.DispatchAccessViolation(nullptr, nullptr));
    // The illegal-instruction dispatch runs first and calls only handler 5, and the access
    // dispatch calls only handler 6, which proves the two sets are kept apart.
    EXPECT_EQ(g_order, (std::vector<int>{5, 6}));
}

TEST(SignalDispatch, FullRegistryRefusesMore) {
    Core::SignalDispatch d;
    // Priorities 0 to kMaxHandlers-1 are all distinct, so every install succeeds, and the unused
    // priority 1000 is then refused only because the set is full.
    for (u32 i = 0; i < Core::SignalDispatch::kMaxHandlers; ++i) {
        EXPECT_TRUE(d.InstallAccessViolationHandler(&access<0, false>, i));
    }
    EXPECT_FALSE(d.InstallAccessViolationHandler(&access<0, false>, 1000));
}

// Atomic, because the three reader threads at 77 call counting at the same time.
std::atomic<int> g_calls{0};
bool counting(void*, void*) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    return false;
}

TEST(SignalDispatch, RegistrationWhileOtherThreadsDispatch) {
    Core::SignalDispatch d;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                d.DispatchAccessViolation(nullptr, nullptr);
            }
        });
    }
    for (u32 i = 0; i < Core::SignalDispatch::kMaxHandlers; ++i) {
        // Priorities count down from kMaxHandlers to 1, so each new handler sorts ahead of all
        // those already held while the readers keep dispatching.
        d.InstallAccessViolationHandler(&counting, Core::SignalDispatch::kMaxHandlers - i);
    }
    stop = true;
    for (auto& r : readers) {
        r.join();
    }
    // Reset only after the join, so the count holds just the final single-threaded dispatch; since
    // counting never claims, every held handler must be asked.
    g_calls = 0;
    d.DispatchAccessViolation(nullptr, nullptr);
    EXPECT_EQ(g_calls.load(), static_cast<int>(Core::SignalDispatch::kMaxHandlers));
}

TEST(SignalDispatch, TheBridgeAsksTheProcessRegistry) {
    // The singleton lives for the whole process, so the handler installed at priority 4 stays
    // installed after this test ends.
    auto* d = Common::Singleton<Core::SignalDispatch>::Instance();
    EXPECT_FALSE(vtgpu_handle_fault(nullptr, nullptr));
    EXPECT_TRUE(d->InstallAccessViolationHandler(&access<9, true>, 4));
    g_order.clear();
    EXPECT_TRUE(vtgpu_handle_fault(nullptr, nullptr));
    EXPECT_EQ(g_order, (std::vector<int>{9}));
}

} // namespace
