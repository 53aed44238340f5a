// Title user storage and title storage: context and request ids, waits and polls, the
// argument checks of the operations, the status fields of the title-storage read,
// deletes racing lookups, and the 186 registrations.

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_tus.h"
#include "tests/gpu/quillon/core/libraries/np/np_nid_util.h"

namespace {

using namespace Libraries::Np;
using namespace Libraries::Np::NpTus;

// Tests title user storage and title storage. It covers request ids packed from a context and a
// request number, the limit of 32 contexts and of 32 requests per context, how wait and poll hand
// out results, the argument and size checks of the operations and the order in which they run,
// which bytes of the title-storage status get zeroed, deletes running while other threads look ids
// up, and the export rows. ResetForTests runs before and after each test, and the tests rely on
// the first context created afterwards getting id 1. Each test creates a context, then a request
// on it, then passes that request id to the operations it checks.
class NpTusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetForTests();
    }
    void TearDown() override {
        ResetForTests();
    }
    // The caller NpId passed to every context creation and operation below.
    const OrbisNpId self = MakeNpId("tusser");
};

TEST_F(NpTusTest, IdPackingAndLimits) {
    // The context goes in the upper 16 bits and the request number in the lower: (1,1) gives
    // 0x10001 and (32,32) gives 0x200020.
    EXPECT_EQ(PackReqId(1, 1), 0x10001);
    EXPECT_EQ(PackReqId(32, 32), 0x200020);
    EXPECT_EQ(UnpackReqId(0x200020), std::make_pair(32, 32));
    // The upper half is read as signed: -0x10000 is 0xFFFF0000, whose upper 16 bits give context
    // -1.
    EXPECT_EQ(UnpackReqId(-0x10000).first, -1);
    // 32 has request part 0 and 0x10000 has request part 0, so neither counts as a request id; a
    // bare context id never passes as one.
    EXPECT_FALSE(IsReqId(32));
    EXPECT_FALSE(IsReqId(0x10000));
    EXPECT_TRUE(IsReqId(0x10001));

    // The null NpId is reported before the label is checked: the same label gives
    // insufficient-argument with null and invalid-argument with a real NpId.
    EXPECT_EQ(sceNpTusCreateNpTitleCtx(0xFFFFFFFFu, nullptr), kErrInsufficientArgument);
    EXPECT_EQ(sceNpTusCreateNpTitleCtx(0xFFFFFFFFu, &self), kErrInvalidArgument);
    // Tus and Tss contexts share one table, so alternating between the two create calls hands out
    // ids 1 to 32 in order.
    for (int i = 1; i <= 32; ++i) {
        EXPECT_EQ(i % 2 ? sceNpTusCreateNpTitleCtx(1, &self) : sceNpTssCreateNpTitleCtx(1, &self),
                  i);
    }
    // The 33rd creation fails. Deleting 5 frees that slot and the next creation gets 5 back, while
    // a second delete of 5 reports an invalid id.
    EXPECT_EQ(sceNpTusCreateNpTitleCtx(1, &self), kErrTooMany);
    EXPECT_EQ(sceNpTusDeleteNpTitleCtx(5), 0);
    EXPECT_EQ(sceNpTusDeleteNpTitleCtx(5), kErrInvalidId);
    EXPECT_EQ(sceNpTusCreateNpTitleCtx(1, &self), 5);

    // Request numbers run from 1 to 32 within each context. The 33rd fails, and context 2 starts
    // its own count at 0x20001.
    for (int i = 1; i <= 32; ++i) {
        EXPECT_EQ(sceNpTusCreateRequest(1), PackReqId(1, i));
    }
    EXPECT_EQ(sceNpTusCreateRequest(1), kErrTooMany);
    EXPECT_EQ(sceNpTusCreateRequest(2), 0x20001);
    // 0 and 33 are outside the context range, and 0x10001 is a request id rather than a context
    // id.
    for (s32 bad : {0, 33, 0x10001}) {
        EXPECT_EQ(sceNpTusCreateRequest(bad), kErrInvalidId) << bad;
    }
    // Rejected: 1 and 32 have request part 0, 0x10000 has request 0, 0x10021 has request 33, and
    // 0x210001 has context 33.
    for (s32 bad : {1, 32, 0x10000, 0x10021, 0x210001}) {
        EXPECT_EQ(sceNpTusDeleteRequest(bad), kErrInvalidId) << bad;
    }
    // A deleted context's request ids stay invalid when its slot is taken again.
    EXPECT_EQ(sceNpTusDeleteNpTitleCtx(2), 0);
    EXPECT_EQ(sceNpTusPollAsync(0x20001, nullptr), kErrInvalidId);
    EXPECT_EQ(sceNpTusCreateNpTitleCtx(1, &self), 2);
    // The reused context 2 starts with no requests, yet its first new request gets the same id
    // 0x20001 again.
    EXPECT_EQ(sceNpTusPollAsync(0x20001, nullptr), kErrInvalidId);
    EXPECT_EQ(sceNpTusCreateRequest(2), 0x20001);
}

TEST_F(NpTusTest, WaitAndPoll) {
    const s32 ctx = sceNpTusCreateNpTitleCtx(1, &self);
    const s32 req = sceNpTusCreateRequest(ctx);
    s32 result = 77;
    // A request that never ran a task makes wait and poll return 1 and leaves result at 77.
    EXPECT_EQ(sceNpTusWaitAsync(req, &result), 1);
    EXPECT_EQ(sceNpTusPollAsync(req, &result), 1);
    EXPECT_EQ(result, 77);
    EXPECT_EQ(sceNpTusGetDataAsync(req, &self, 0, nullptr, 0, nullptr, 0, nullptr), 0);
    // A null result pointer does not take the result: the next wait still returns 0 and writes it,
    // and the wait after that returns 1, so each result is handed out once.
    EXPECT_EQ(sceNpTusWaitAsync(req, nullptr), 0); // the result stays
    EXPECT_EQ(sceNpTusWaitAsync(req, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sceNpTusWaitAsync(req, &result), 1);
    // A synchronous form takes its own result.
    u8 status[8] = {1, 2, 3};
    // The synchronous call returns 0 but leaves status[2] at 3, and the poll after it returns 1,
    // so it leaves no pending result behind.
    EXPECT_EQ(sceNpTusGetData(req, &self, 0, reinterpret_cast<OrbisNpTusDataStatus*>(status), 8,
                              nullptr, 0, nullptr),
              0);
    EXPECT_EQ(status[2], 3);
    EXPECT_EQ(sceNpTusPollAsync(req, &result), 1);
    // Poll of a finished task.
    EXPECT_EQ(sceNpTusSetDataAsync(req, &self, 1, 4, 4, "abc", nullptr, 0, nullptr, 0, nullptr), 0);
    result = 9;
    // The task may still be running, so polling repeats while it returns 1; the finished task then
    // writes result 0.
    while (sceNpTusPollAsync(req, &result) == 1) {
        std::this_thread::yield();
    }
    EXPECT_EQ(result, 0);
    // The upper half 0x7FFF is far past the 32 contexts, so the id is invalid.
    EXPECT_EQ(sceNpTusWaitAsync(0x7FFF0001, nullptr), kErrInvalidId);
    EXPECT_EQ(sceNpTusAbortRequest(), 0);
}

TEST_F(NpTusTest, OperationChecks) {
    const s32 req = sceNpTusCreateRequest(sceNpTusCreateNpTitleCtx(1, &self));
    // 65 entries of slot 1 and zeroed variables, so the 65-entry case has real arrays to read.
    std::vector<s32> slots(65, 1);
    std::vector<s64> vars(65);
    char option = 0;
    struct Case {
        const char* what;
        bool slot_ids, variables;
        s32 len;
        bool option;
        s32 req;
        s32 want;
    };
    // The rows show the order of the checks. 64 entries pass and 65 are too many. Null slot ids
    // fail before the length is looked at, length 0 and a set option fail as invalid, and with
    // null arrays an unknown request still gets the argument error, so the request is looked up
    // only after the arguments pass.
    const Case multi_set[] = {
        {"64 entries", true, true, 64, false, req, 0},
        {"65 entries", true, true, 65, false, req, kErrTooManySlots},
        {"no slot ids", false, true, 0, false, req, kErrInsufficientArgument},
        {"zero length", true, true, 0, false, req, kErrInvalidArgument},
        {"option", true, true, 1, true, req, kErrInvalidArgument},
        {"checks before the request", false, false, 1, false, 0x7777, kErrInsufficientArgument},
        {"unknown request", true, true, 1, false, 0x7777, kErrInvalidId},
    };
    for (const auto& c : multi_set) {
        EXPECT_EQ(sceNpTusSetMultiSlotVariableAsync(
                      c.req, &self, c.slot_ids ? slots.data() : nullptr,
                      c.variables ? vars.data() : nullptr, c.len, c.option ? &option : nullptr),
                  c.want)
            << c.what;
    }
    // The -1 in the third entry makes the whole call invalid, even though 0 and 5 come first.
    const s32 negative[] = {0, 5, -1};
    EXPECT_EQ(sceNpTusSetMultiSlotVariableAsync(req, &self, negative, vars.data(), 3, nullptr),
              kErrInvalidArgument);

    // Status entries of the A form are 528 bytes each; room is made for 65 of them.
    std::vector<u8> statuses(65 * 528);
    auto* st = reinterpret_cast<OrbisNpTusDataStatusA*>(statuses.data());
    struct StatusCase {
        s32 len;
        u64 size;
        s32 want;
    };
    // The size must equal len × 528 exactly: 3 × 528 = 1584 passes, while 1583 and 2112 fail. 65 ×
    // 528 = 34320 passes the size check and then hits the slot limit, but 34319 fails on size
    // first, so size is checked before count.
    const StatusCase status_cases[] = {{3, 1584, 0},
                                       {3, 1583, kErrInvalidSize},
                                       {3, 2112, kErrInvalidSize},
                                       {65, 34320, kErrTooManySlots},
                                       {65, 34319, kErrInvalidSize},
                                       {0, 0, kErrInvalidArgument}};
    for (const auto& c : status_cases) {
        EXPECT_EQ(
            sceNpTusGetMultiSlotDataStatusAAsync(req, 1, slots.data(), st, c.size, c.len, nullptr),
            c.want)
            << c.len << " " << c.size;
    }
    EXPECT_EQ(sceNpTusGetMultiSlotDataStatusA(req, 1, slots.data(), st, 528, 1, nullptr), 0);

    // The single-slot form also needs exactly 528 bytes, but it reports a wrong size as an invalid
    // argument, not an invalid size.
    for (u64 size : {527u, 529u}) {
        EXPECT_EQ(sceNpTusGetDataAAsync(req, 1, 0, st, size, nullptr, 0, nullptr),
                  kErrInvalidArgument);
    }
    EXPECT_EQ(sceNpTusGetDataAAsync(req, 1, -1, st, 528, nullptr, 0, nullptr), kErrInvalidArgument);
    EXPECT_EQ(sceNpTusGetDataAAsync(req, 1, 0, st, 528, nullptr, 0, &option), kErrInvalidArgument);
    EXPECT_EQ(sceNpTusGetDataAAsync(req, 1, 0, st, 528, nullptr, 0, nullptr), 0);
}

TEST_F(NpTusTest, TitleStorageReadZeroesTwoFields) {
    // A title-storage call accepts a request made from a Tus context.
    const s32 req = sceNpTusCreateRequest(sceNpTusCreateNpTitleCtx(1, &self));
    OrbisNpTssDataStatus status;
    // The 0xAB fill makes untouched bytes visible after the call.
    std::memset(&status, 0xAB, sizeof(status));
    // For slot 15 with a 24-byte status, bytes 8–11 and 16–23 are zeroed and all other bytes keep
    // 0xAB.
    EXPECT_EQ(sceNpTssGetData(req, 15, &status, 24, nullptr, 0, nullptr), 0);
    const u8* bytes = reinterpret_cast<const u8*>(&status);
    for (int i = 0; i < 24; ++i) {
        const bool zeroed = (i >= 8 && i < 12) || i >= 16;
        EXPECT_EQ(bytes[i], zeroed ? 0 : 0xAB) << i;
    }
    // Slot 15 passes above, while 16 and -1 are rejected.
    EXPECT_EQ(sceNpTssGetDataAsync(req, 16, &status, 24, nullptr, 0, nullptr), kErrInvalidArgument);
    EXPECT_EQ(sceNpTssGetDataAsync(req, -1, nullptr, 0, nullptr, 0, nullptr), kErrInvalidArgument);
    // A 23-byte status is too small. With a null status and an option, only the option size
    // matters: 24 fails and 32 passes, even with 99 given as the status size.
    EXPECT_EQ(sceNpTssGetDataAsync(req, 0, &status, 23, nullptr, 0, nullptr), kErrInvalidSize);
    OrbisNpTssGetDataOptParam option{24};
    EXPECT_EQ(sceNpTssGetDataAsync(req, 0, nullptr, 99, nullptr, 0, &option), kErrInvalidSize);
    option.size = 32;
    EXPECT_EQ(sceNpTssGetDataAsync(req, 0, nullptr, 99, nullptr, 0, &option), 0);
    s32 result = 5;
    // The wait picks up the result of the last async call, which is 0.
    EXPECT_EQ(sceNpTusWaitAsync(req, &result), 0);
    EXPECT_EQ(result, 0);
}

// Deletes of contexts and requests while other threads look requests up and start tasks
// on them: lookups keep what they found alive (checked under the sanitizers).
TEST_F(NpTusTest, DeletesRaceLookups) {
    // Three threads keep hitting request ids 0x10001 and 0x10002 while the main thread creates and
    // deletes the context that owns them. Their return values are ignored, because any call may
    // fail depending on timing.
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t) {
        users.emplace_back([&] {
            while (!stop.load()) {
                s32 result = 0;
                sceNpTusGetDataAsync(0x10001, nullptr, 0, nullptr, 0, nullptr, 0, nullptr);
                sceNpTusPollAsync(0x10001, &result);
                sceNpTusWaitAsync(0x10002, &result);
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        const s32 ctx = sceNpTusCreateNpTitleCtx(1, &self);
        // Each round's context delete frees slot 1, so every round gets id 1 back and the racing
        // threads keep aiming at live ids.
        ASSERT_EQ(ctx, 1);
        sceNpTusCreateRequest(ctx);
        sceNpTusCreateRequest(ctx);
        if (round % 2 == 0) {
            // On even rounds request 2 is deleted on its own, before its context, so both delete
            // paths race the lookups.
            sceNpTusDeleteRequest(0x10002);
        }
        EXPECT_EQ(sceNpTusDeleteNpTitleCtx(ctx), 0);
    }
    stop = true;
    for (auto& u : users) {
        u.join();
    }
}

TEST(NpTusRegistration, RowsWithTheGeneratorsNids) {
    // The X-macros collect rows from the include in file order: compat rows into compat, exports
    // and stubs into all.
    std::vector<std::pair<std::string, std::string>> compat, all;
#define NP_TUS_COMPAT(name, nid) compat.emplace_back(#name, nid);
#define NP_TUS_EXPORT(name, nid) all.emplace_back(#name, nid);
#define NP_TUS_STUB(name, nid) all.emplace_back(#name, nid);
#include "core/libraries/np/np_tus_exports.inc"
#undef NP_TUS_COMPAT
#undef NP_TUS_EXPORT
#undef NP_TUS_STUB
    // 44 compat rows plus 142 others give the 186 registrations checked below.
    ASSERT_EQ(compat.size(), 44u);
    ASSERT_EQ(all.size(), 142u);
    std::vector<std::string> names;
    for (const auto& [name, nid] : all) {
        names.push_back(name);
    }
    // GeneratorNids derives a NID from each name, and each row's NID must match the one derived
    // for its name.
    const auto nids = nptest::GeneratorNids(names);
    ASSERT_EQ(nids.size(), 142u);
    // Maps each name to its NID so compat rows can be matched with the export of the same name.
    std::map<std::string, std::string> by_name(all.begin(), all.end());
    for (const auto& [name, nid] : all) {
        EXPECT_EQ(nids.at(name), nid) << name;
    }
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    // The registrations come in order: the 44 compat rows first, then the 142 rows in include
    // order; the address of each of the 142 is recorded by NID.
    const auto regs = nptest::Registrations(sym);
    ASSERT_EQ(regs.size(), 186u);
    std::map<std::string, u64> address;
    for (std::size_t i = 44; i < 186; ++i) {
        EXPECT_EQ(regs[i].library, "libSceNpTus");
        EXPECT_EQ(regs[i].nid, all[i - 44].second);
        address[regs[i].nid] = regs[i].address;
    }
    // Each compat row is registered under the compat library name with module libSceNpTus. It
    // carries the NID of the export with the same name and the same address, so both names reach
    // one function.
    for (std::size_t i = 0; i < 44; ++i) {
        EXPECT_EQ(regs[i].library, "libSceNpTusCompat");
        EXPECT_EQ(regs[i].module, "libSceNpTus");
        EXPECT_EQ(regs[i].nid, by_name.at(compat[i].first)) << compat[i].first;
        EXPECT_EQ(regs[i].address, address.at(regs[i].nid)) << compat[i].first;
    }
}

} // namespace
