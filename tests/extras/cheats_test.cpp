#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "extras/vt_cheats.h"
#include "extras/vt_game.h"
#include "extras/vtport_overlay.h"

namespace {

using VtCheats::Cheat;

// A fake game image (heap) with pointer slots, and a fake mapped guest arena holding the
// objects, laid out at the game's offsets (test only).
constexpr std::uint64_t kImageSize = 0x11D0000;
constexpr std::uint64_t kArenaSize = 0x100000;
constexpr std::uint64_t kBattleAt = 0x0; // arena offsets
constexpr std::uint64_t kPlayerAt = 0xB0000;
constexpr std::uint64_t kRes1At = 0xB1000;
constexpr std::uint64_t kRes2At = 0xB3000;

std::vector<std::uint8_t>* g_image = nullptr;
std::vector<std::uint8_t>* g_arena = nullptr;
std::uint8_t g_block[48];

std::uint8_t* FakeBase() {
    return g_image->data();
}
std::uint64_t FakeSize() {
    return kImageSize;
}
bool FakeMapped(std::uint64_t address, std::uint64_t length) {
    const auto arena = reinterpret_cast<std::uint64_t>(g_arena->data());
    return address >= arena && address - arena <= kArenaSize &&
           length <= kArenaSize - (address - arena);
}
void* FakeBlock(std::uint64_t offset, std::uint64_t size) {
    return offset == VtCheats::kBlockOffset && size == 48 ? g_block : nullptr;
}

class Cheats : public testing::Test {
protected:
    void SetUp() override {
        image_.assign(kImageSize, 0);
        arena_.assign(kArenaSize, 0);
        g_image = &image_;
        g_arena = &arena_;
        std::memset(g_block, 0xEE, sizeof(g_block));
        VtGame::GetMemory() = {&FakeBase, &FakeSize, &FakeMapped};
        VtOverlay::ResetServices();
        VtOverlay::GetServices().patch_variable = &FakeBlock;
        VtCheats::Testing::Reset();
    }
    void TearDown() override {
        VtCheats::Testing::Reset();
        VtOverlay::ResetServices();
        VtGame::Testing::Reset();
    }
    std::uint64_t Arena(std::uint64_t offset) {
        return reinterpret_cast<std::uint64_t>(arena_.data()) + offset;
    }
    void SetSlot(std::uint64_t slot, std::uint64_t value) {
        std::memcpy(image_.data() + slot, &value, 8);
    }
    template <typename T>
    void Put(std::uint64_t arena_offset, T value) {
        std::memcpy(arena_.data() + arena_offset, &value, sizeof(T));
    }
    template <typename T>
    T Get(std::uint64_t arena_offset) {
        T value;
        std::memcpy(&value, arena_.data() + arena_offset, sizeof(T));
        return value;
    }
    template <typename T>
    T BlockAt(std::size_t at) {
        T value;
        std::memcpy(&value, g_block + at, sizeof(T));
        return value;
    }
    static std::uint64_t Unit(std::uint32_t u) {
        return kBattleAt + 0xA5F24 + u * 48;
    }
    static std::uint64_t Link(std::uint32_t l) {
        return kBattleAt + 0x124E4 + l * 1008;
    }
    static std::uint64_t Character(std::uint32_t c) {
        return kBattleAt + 0x62C + c * 288;
    }
    static std::uint64_t Player(std::uint32_t p) {
        return kPlayerAt + p * 728;
    }

    // A battle: player 0 is officer 5 on unit 3 (side 2, link 10, character 7).
    void Battle() {
        SetSlot(0x1191580, Arena(kBattleAt));
        SetSlot(0x1191588, Arena(kPlayerAt));
        Put<std::uint32_t>(kPlayerAt + 0x5B0, 1);
        Put<std::uint32_t>(Player(0) + 0x108, 5);
        Put<std::uint32_t>(Player(0) + 0x11C, 3);
        Put<std::uint32_t>(Unit(3), 2);
        Put<std::uint32_t>(Unit(3) + 4, 10);
        Put<std::uint32_t>(Link(10), 7);
    }

    std::vector<std::uint8_t> image_;
    std::vector<std::uint8_t> arena_;
};

TEST_F(Cheats, NoBattleWritesOnlyTheBlock) {
    VtCheats::Enabled(Cheat::InfiniteHealth).store(true);
    VtCheats::Enabled(Cheat::SuperDamage).store(true);
    VtCheats::Factor(VtCheats::Damage).store(1);
    VtCheats::Factor(VtCheats::Defense).store(3);
    VtCheats::Factor(VtCheats::Exp).store(-4);
    const std::vector<std::uint8_t> before = arena_;
    VtCheats::Tick();
    EXPECT_EQ(arena_, before);
    EXPECT_FALSE(VtCheats::InBattle());
    EXPECT_TRUE(VtCheats::HooksAvailable());
    EXPECT_EQ(BlockAt<std::int32_t>(0), -1);
    EXPECT_EQ(g_block[4], 1);
    EXPECT_EQ(g_block[5], 0);
    EXPECT_EQ(g_block[6], 0);
    EXPECT_EQ(g_block[7], 0xEE); // reserved bytes untouched
    EXPECT_EQ(BlockAt<std::int32_t>(8), -1);
    EXPECT_EQ(BlockAt<std::int32_t>(12), -1);
    EXPECT_EQ(BlockAt<float>(24), 1.0f);
    EXPECT_EQ(BlockAt<float>(28), 3.0f);
    EXPECT_EQ(BlockAt<float>(32), 1.0f);
    EXPECT_EQ(g_block[23], 0xEE);
}

TEST_F(Cheats, HealthGaugesAndAllies) {
    Battle();
    Put<float>(Unit(3) + 16, 10.0f);
    Put<float>(Unit(3) + 24, 100.0f);
    struct U {
        std::uint32_t unit, side;
        float health, max, want;
    };
    const U others[] = {{7, 2, 5, 50, 50}, {8, 2, 0, 50, 0}, {9, 1, 5, 50, 5}};
    for (const U& u : others) {
        Put<std::uint32_t>(Unit(u.unit), u.side);
        Put<float>(Unit(u.unit) + 16, u.health);
        Put<float>(Unit(u.unit) + 24, u.max);
    }
    Put<std::uint8_t>(Player(0) + 0x2B4, 3);
    Put<std::uint8_t>(Player(0) + 0x2B5, 9);
    Put<std::uint32_t>(Player(0) + 0x2B8, 10);
    Put<std::uint32_t>(Player(0) + 0x2BC, 400);
    VtCheats::Tick(); // nothing on: only the block and the last played officer
    EXPECT_EQ(Get<float>(Unit(3) + 16), 10.0f);
    EXPECT_EQ(VtCheats::LastPlayedOfficer(), 5);
    EXPECT_EQ(BlockAt<std::int32_t>(0), 2);
    EXPECT_EQ(BlockAt<std::int32_t>(8), 3);
    EXPECT_EQ(BlockAt<std::int32_t>(12), -1);
    EXPECT_TRUE(VtCheats::InBattle());

    VtCheats::Enabled(Cheat::InfiniteHealth).store(true);
    VtCheats::Enabled(Cheat::InfiniteAlliesHealth).store(true);
    VtCheats::Enabled(Cheat::InfiniteTessar).store(true);
    VtCheats::Enabled(Cheat::InfiniteRageDuration).store(true); // Rage mode is off: no change
    VtCheats::Tick();
    EXPECT_EQ(Get<float>(Unit(3) + 16), 100.0f);
    for (const U& u : others) {
        EXPECT_EQ(Get<float>(Unit(u.unit) + 16), u.want) << u.unit;
    }
    EXPECT_EQ(Get<std::uint8_t>(Player(0) + 0x2B4), 9);
    EXPECT_EQ(Get<std::uint32_t>(Player(0) + 0x2B8), 10u);
    Put<std::uint8_t>(Player(0) + 0x2C8, 1);
    VtCheats::Tick();
    EXPECT_EQ(Get<std::uint32_t>(Player(0) + 0x2B8), 400u);
    EXPECT_EQ(g_block[5], 1);
}

TEST_F(Cheats, AuraFollowsRageAndColourAndKeepsTheGamesBit) {
    Battle();
    const std::uint64_t word = Character(7);
    VtCheats::AuraModeSetting().store(1);
    VtCheats::Tick();
    EXPECT_EQ(Get<std::uint16_t>(word), 0);
    Put<std::uint8_t>(Player(0) + 0x2C8, 1); // Rage mode starts
    Put<std::uint16_t>(word, 0x0003);        // the game's own bits stay
    VtCheats::Tick();
    EXPECT_EQ(Get<std::uint16_t>(word), 0x1003);
    VtCheats::AuraColourSetting().store(1); // moved in one frame
    VtCheats::Tick();
    EXPECT_EQ(Get<std::uint16_t>(word), 0x0803);
    Put<std::uint8_t>(Player(0) + 0x2C8, 0); // Rage mode ends
    VtCheats::Tick();
    EXPECT_EQ(Get<std::uint16_t>(word), 0x0003);

    // A red aura the game set itself is neither recorded nor cleared.
    VtCheats::AuraColourSetting().store(0);
    VtCheats::AuraModeSetting().store(2);
    Put<std::uint16_t>(word, 0x1000);
    VtCheats::Tick();
    VtCheats::AuraModeSetting().store(0);
    VtCheats::Tick();
    EXPECT_EQ(Get<std::uint16_t>(word), 0x1000);

    // The battle's pointers go: the record is dropped without touching memory.
    Put<std::uint16_t>(word, 0);
    VtCheats::AuraModeSetting().store(2);
    VtCheats::Tick();
    EXPECT_EQ(Get<std::uint16_t>(word), 0x1000);
    SetSlot(0x1191580, 0);
    VtCheats::Tick();
    EXPECT_EQ(Get<std::uint16_t>(word), 0x1000);
    EXPECT_EQ(BlockAt<std::int32_t>(0), -1);
}

TEST_F(Cheats, StaleAndUnmappedPointersAreNotFollowed) {
    // Pointers to nowhere, to the arena's last bytes (spans running past its end) and
    // near the top of the address space.
    const std::uint64_t pointers[] = {0x10, 0xDEAD0000, Arena(kArenaSize - 2),
                                      0xFFFFFFFFFFFFFFF0ull};
    VtCheats::Enabled(Cheat::InfiniteHealth).store(true);
    VtCheats::Enabled(Cheat::InfiniteAlliesHealth).store(true);
    VtCheats::Enabled(Cheat::MaxRageGauge).store(true);
    VtCheats::AuraModeSetting().store(2);
    for (std::uint64_t p : pointers) {
        SetSlot(0x1191580, p);
        SetSlot(0x1191588, p);
        SetSlot(0x11CD0B8, p);
        const std::vector<std::uint8_t> before = arena_;
        VtCheats::Tick();
        std::int32_t gold = 0;
        EXPECT_FALSE(VtCheats::GetResource(VtCheats::Gold, gold));
        VtCheats::SetResource(VtCheats::Gold, 5);
        EXPECT_EQ(arena_, before);
        EXPECT_EQ(BlockAt<std::int32_t>(8), -1);
    }
}

TEST_F(Cheats, ResourcesClampAtTheirWidths) {
    std::int32_t value = 0;
    EXPECT_FALSE(VtCheats::GetResource(VtCheats::Gold, value)); // no save loaded
    SetSlot(0x11CD0B8, Arena(kRes1At));
    SetSlot(0x11CD0F0, Arena(kRes2At));
    struct Case {
        VtCheats::Resource resource;
        std::uint64_t at;
        std::int32_t set, want;
    };
    const Case cases[] = {
        {VtCheats::Gold, kRes1At + 0x14, 20000000, 9999999},
        {VtCheats::Gold, kRes1At + 0x14, -7, 0},
        {VtCheats::Gems, kRes1At + 0x1C52, 10000, 9999},
        {VtCheats::FacilityMaterials, kRes2At + 0xA4, 12, 12},
        {VtCheats::WeaponMaterials, kRes2At + 0xA6, 99999, 9999},
        {VtCheats::Fame, kRes2At + 0x580, 60001, 60000},
        {VtCheats::BattleStreak, kRes2At + 0x582, 42, 42},
    };
    for (const Case& c : cases) {
        VtCheats::SetResource(c.resource, c.set);
        ASSERT_TRUE(VtCheats::GetResource(c.resource, value));
        EXPECT_EQ(value, c.want) << c.resource;
        if (c.resource == VtCheats::Gold) {
            EXPECT_EQ(Get<std::int32_t>(c.at), c.want);
        } else {
            EXPECT_EQ(Get<std::uint16_t>(c.at), c.want);
        }
    }
    Put<std::uint16_t>(kRes2At + 0x580, 65535); // read unsigned
    ASSERT_TRUE(VtCheats::GetResource(VtCheats::Fame, value));
    EXPECT_EQ(value, 65535);
}

// The game's threads flip other bits of the aura word while the host sets and clears its own.
TEST_F(Cheats, AuraBitsLeaveOtherBitsAlone) {
    Battle();
    const std::uint64_t word = Character(7);
    auto* flags = reinterpret_cast<std::uint16_t*>(arena_.data() + word);
    std::atomic<bool> stop{false};
    std::thread game([&] {
        while (!stop.load()) {
            __atomic_fetch_xor(flags, 0x0001, __ATOMIC_SEQ_CST);
            __atomic_fetch_xor(flags, 0x0001, __ATOMIC_SEQ_CST);
        }
        __atomic_fetch_or(flags, 0x0004, __ATOMIC_SEQ_CST);
    });
    for (int i = 0; i < 2000; ++i) {
        VtCheats::AuraModeSetting().store(i % 2 == 0 ? 2 : 0);
        VtCheats::Tick();
    }
    stop.store(true);
    game.join();
    EXPECT_EQ(__atomic_load_n(flags, __ATOMIC_SEQ_CST), 0x0004); // the last Tick cleared 0x1000
}

} // namespace
