// Register packets against goldens from reg_goldens.py, the wait test and packet stepping.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"

using namespace AmdGpu;
using nlohmann::json;

namespace {

// Each golden case replays its packets on a copy of the default register file and must reproduce
// the golden register contents, dirty groups, cleared flag and running hash exactly.
TEST(LiverpoolRegs, PacketEffectsMatchGoldens) {
    std::ifstream in(REG_GOLDENS_JSON);
    ASSERT_TRUE(in.good());
    const json cases = json::parse(in);
    // More than ten cases are required, so an empty or cut-short goldens file fails here instead
    // of passing with no checks.
    ASSERT_GT(cases.size(), 10u);
    // The defaults are built once and copied into every case, so each case starts from the same
    // file and the goldens only need to list the registers that differ from it.
    auto defaults = std::make_unique<Regs>();
    defaults->SetDefaults();
    for (const json& c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        auto regs = std::make_unique<Regs>(*defaults);
        RegDirty dirty;
        u64 hash = 0;
        std::vector<std::vector<u32>> packets = c.at("packets");
        for (const auto& p : packets) {
            Liverpool::ApplyGraphicsRegisterPacket(*regs, p.data(), hash, &dirty);
        }
        // The expected file is the defaults with each [register, value] pair from "changed"
        // written over it, so any register not listed must keep its default.
        auto expected = std::make_unique<Regs>(*defaults);
        for (const auto& ch : c.at("changed")) {
            (*expected)[ch[0].get<u32>()] = ch[1].get<u32>();
        }
        size_t mismatches = 0;
        // Reporting stops after five mismatching registers so that one wrong packet does not flood
        // the log.
        for (u32 r = 0; r < Regs::NumRegs && mismatches < 5; ++r) {
            if ((*regs)[r] != (*expected)[r]) {
                ADD_FAILURE() << std::hex << "register " << r << ": " << (*regs)[r] << " want "
                              << (*expected)[r];
                ++mismatches;
            }
        }
        // Groups are collected in ascending index order, and the golden "dirty" list must match
        // that order element for element.
        std::vector<u32> groups;
        for (u32 g = 0; g < RegDirty::NumGroups; ++g) {
            if (dirty.Test(g)) {
                groups.push_back(g);
            }
        }
        EXPECT_EQ(groups, c.at("dirty").get<std::vector<u32>>());
        EXPECT_EQ(dirty.cleared, c.at("cleared").get<bool>());
        EXPECT_EQ(hash, c.at("hash").get<u64>());
        // Without a dirty record the registers and the hash come out the same.
        auto again = std::make_unique<Regs>(*defaults);
        u64 hash2 = 0;
        for (const auto& p : packets) {
            Liverpool::ApplyGraphicsRegisterPacket(*again, p.data(), hash2, nullptr);
        }
        EXPECT_EQ(hash2, hash);
        EXPECT_TRUE(again->reg_array == regs->reg_array);
    }
}

TEST(LiverpoolRegs, HashRegisterPacketFoldsEachWord) {
    const u32 words[] = {0xC0016900, 0x1B1, 2};
    u64 h = 0;
    for (u32 w : words) {
        // Reference fold: XOR the word in, multiply by the 64-bit constant, then XOR in the value
        // shifted down by 29. Over the three words from seed 0 this gives what HashRegisterPacket
        // must return.
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    EXPECT_EQ(Liverpool::HashRegisterPacket(0, words, 3), h);
    // With zero words the seed passes through unchanged.
    EXPECT_EQ(Liverpool::HashRegisterPacket(h, words, 0), h);
}

TEST(LiverpoolRegs, DirtyRangesMarkTheSameGroupsAsOneAtATime) {
    // Ranges inside one word, across word boundaries, over whole words and past the end.
    const std::pair<u32, u32> ranges[] = {
        {0, 1},
        {31, 2},
        {63 * 32, 32},
        {64 * 32 - 1, 2},
        {5, 64 * 32 * 3},
        {100, 4000},
        {2047, 1},
        {Regs::NumRegs - 1, 1},
        {Regs::NumRegs - 40, 100},
        {Regs::NumRegs, 5},
        {12345, 0},
        {0, Regs::NumRegs},
    };
    for (const auto& [first, count] : ranges) {
        SCOPED_TRACE(testing::Message() << first << " + " << count);
        RegDirty fast;
        fast.Mark(first, count);
        RegDirty slow;
        // The reference loop stops at Regs::NumRegs, so Mark must ignore registers past the end
        // and mark nothing for {NumRegs, 5} or for a zero count.
        for (u32 reg = first; reg < first + count && reg < Regs::NumRegs; ++reg) {
            // Each group covers 32 registers and each word holds 64 groups. For {31, 2}, registers
            // 31 and 32 fall in groups 0 and 1, bits 0 and 1 of word 0. For {2047, 2}, they reach
            // groups 63 and 64, the last bit of word 0 and the first bit of word 1.
            slow.groups[reg / 32 / 64] |= u64{1} << (reg / 32 % 64);
        }
        EXPECT_EQ(fast.groups, slow.groups);
        // Mark sets the lookup's record to the same bits as the pipe's record.
        EXPECT_EQ(fast.since_lookup, slow.groups);
    }
}

// The draw pipe and the pipeline lookup each take their own record of written groups: taking
// one leaves the other, and a reset marks every group for the lookup.
TEST(LiverpoolRegs, PipeAndLookupTakeTheirOwnDirtyRecords) {
    auto regs = std::make_unique<Regs>();
    regs->SetDefaults();
    RegDirty dirty;
    u64 hash = 0;
    const u32 set_context[] = {0xC0016900, 0x202, 0x00CC0010}; // CB_COLOR_CONTROL
    Liverpool::ApplyGraphicsRegisterPacket(*regs, set_context, hash, &dirty);
    const u32 group = (ContextRegBase + 0x202) / 32;
    EXPECT_TRUE(dirty.Test(group));
    // Clear empties only the pipe's groups; the lookup's bit for the same group survives until it
    // is zeroed by hand.
    dirty.Clear();
    EXPECT_FALSE(dirty.Test(group));
    EXPECT_NE(dirty.since_lookup[group / 64] & (u64{1} << (group % 64)), 0u);
    dirty.since_lookup.fill(0);

    Liverpool::ApplyGraphicsRegisterPacket(*regs, set_context, hash, &dirty);
    // Zeroing the lookup record after the second write leaves the pipe's bit as the only mark, so
    // the next checks show what the clear-state packet does to each record.
    dirty.since_lookup.fill(0);
    EXPECT_TRUE(dirty.Test(group));
    const u32 clear_state[] = {0xC0001200, 0};
    Liverpool::ApplyGraphicsRegisterPacket(*regs, clear_state, hash, &dirty);
    // The clear-state packet sets cleared and drops the pipe's group bits, while the lookup record
    // becomes all ones.
    EXPECT_TRUE(dirty.cleared);
    EXPECT_FALSE(dirty.Test(group));
    for (const u64 word : dirty.since_lookup) {
        EXPECT_EQ(word, ~u64{0});
    }
}

TEST(LiverpoolRegs, WaitTestByFunction) {
    PM4CmdWaitRegMem w{};
    w.reference = 5;
    w.mask = 0xFF;
    const struct {
        u32 function;
        u32 value;
        bool pass;
    } cases[] = {
        {0, 0, true},     {1, 4, true},  {1, 5, false},     {2, 5, true}, {2, 6, false},
        {3, 0x105, true}, {3, 6, false}, {4, 5, false},     {4, 7, true}, {5, 5, true},
        {5, 4, false},    {6, 6, true},  {6, 0x105, false},
    };
    for (const auto& c : cases) {
        w.control = c.function;
        // With reference 5 and mask 0xFF, the table shows 1 as less-than, 2 as less-or-equal, 3 as
        // equal, 4 as not-equal, 5 as greater-or-equal and 6 as greater-than. The value is masked
        // first, so 0x105 compares as 5.
        EXPECT_EQ(w.TestValue(c.value), c.pass) << c.function << " " << c.value;
    }
}

TEST(LiverpoolRegsDeathTest, WaitFunctionSevenStops) {
    PM4CmdWaitRegMem w{};
    w.control = 7;
    // Function 7 has no comparison and ends the process with exit code 23 and the unreachable-code
    // message.
    EXPECT_EXIT(w.TestValue(0), testing::ExitedWithCode(23), "Unreachable code!");
}

TEST(LiverpoolRegs, NextPacketStepsAndReportsOverruns) {
    const u32 words[] = {1, 2, 3, 4};
    std::span<const u32> s(words);
    // NextPacket drops the first count words: stepping 3 of 4 leaves one word, and stepping all 4
    // leaves none.
    EXPECT_EQ(NextPacket(s, 3).size(), 1u);
    EXPECT_TRUE(NextPacket(s, 4).empty());
    testing::internal::CaptureStderr();
    // Asking for more words than remain returns an empty span and logs both counts to stderr.
    EXPECT_TRUE(NextPacket(s, 5).empty());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Packet dword count=5, remaining submission dwords=4"), std::string::npos)
        << log;
    // A count of 0x3FFF steps one dword.
    EXPECT_EQ(PM4Header{0xFFFF1000u}.NumWords(), 1u);
}

TEST(LiverpoolRegs, DefaultsOfTheRegisterFile) {
    auto regs = std::make_unique<Regs>();
    // Filling with 0x77 first shows that SetDefaults writes every register, since registers 0 and
    // 0xCFFF come back as zero rather than 0x77.
    regs->reg_array.fill(0x77);
    regs->SetDefaults();
    EXPECT_EQ((*regs)[0], 0u);
    EXPECT_EQ((*regs)[0xA083], 0xDEADBEEFu);
    EXPECT_EQ((*regs)[0xA0D4], 0x2A00161Au);
    EXPECT_EQ((*regs)[0xA0D3], 0x3F800000u);
    EXPECT_EQ((*regs)[0xA2FD], 0x3F800000u);
    EXPECT_EQ((*regs)[0xA317], 0x10u);
    EXPECT_EQ((*regs)[0xCFFF], 0u);
}

} // namespace
