/*
 * Runs the VtCheats engine and the overlay tabs built on it against a heap image vector and a heap
 * arena vector, both reached through the hooks installed in VtGame::GetMemory, plus a 48-byte
 * block handed out by patch_variable. A test makes a battle, a save or a table visible by writing
 * an arena address into a pointer slot at a fixed image offset. Zeroing a slot, or pointing it
 * outside the arena, makes the engine see nothing there. Each test then drives Tick, the getters
 * and setters, or a tab's Activate and on_change, and reads raw arena and block bytes back. SetUp
 * and TearDown both reset the engine and overlay state, so no test depends on the one run before
 * it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "extras/vt_cheats.h"
#include "extras/vt_game.h"
#include "extras/vtport_overlay.h"
#include "extras/vtport_overlay_pages.h"

namespace {

using VtCheats::Cheat;

// A fake game image (heap) with pointer slots, and a fake mapped guest arena holding the
// objects, laid out at the game's offsets (test only).
constexpr std::uint64_t kImageSize = 0x11D0000;
// The regions below do not overlap. Units go up to 0xA5F24 + 9 * 48 < 0xB0000. The resources end
// at 0xB2C52 and 0xB3582. Officers end at 0xB5000 + 82 * 232 = 0xB9A50, and mounts at 0xBA330. The
// second window's last record ends well under 0xC0000, and the first window's ends under 0x100000.
constexpr std::uint64_t kArenaSize = 0x100000;
constexpr std::uint64_t kBattleAt = 0x0; // arena offsets
constexpr std::uint64_t kPlayerAt = 0xB0000;
constexpr std::uint64_t kRes1At = 0xB1000;
constexpr std::uint64_t kRes2At = 0xB3000;

std::vector<std::uint8_t>* g_image = nullptr;
std::vector<std::uint8_t>* g_arena = nullptr;
// 48 bytes, the only size FakeBlock serves. SetUp fills it with 0xEE, so bytes the engine leaves
// alone are easy to spot.
std::uint8_t g_block[48];

std::uint8_t* FakeBase() {
    return g_image->data();
}
std::uint64_t FakeSize() {
    return kImageSize;
}
// Same overflow-free containment test as the image test, but against the fixed kArenaSize. A
// pointer to the arena's last two bytes passes the offset test, yet any read longer than 2 bytes
// is refused.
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
        // Both buffers start zeroed, so every slot reads as 0 and the engine sees no battle, no
        // save and no tables.
        image_.assign(kImageSize, 0);
        arena_.assign(kArenaSize, 0);
        g_image = &image_;
        g_arena = &arena_;
        std::memset(g_block, 0xEE, sizeof(g_block));
        VtGame::GetMemory() = {&FakeBase, &FakeSize, &FakeMapped};
        VtOverlay::ResetServices();
        VtOverlay::GetServices().patch_variable = &FakeBlock;
        // Reset comes after patch_variable is installed. The later tests null patch_variable and
        // then call Reset to make the engine notice that the block is gone.
        VtCheats::Testing::Reset();
    }
    void TearDown() override {
        VtCheats::Testing::Reset();
        VtOverlay::ResetServices();
        VtGame::Testing::Reset();
    }
    // Slots must hold real process addresses, because the engine follows them through the memory
    // hook.
    std::uint64_t Arena(std::uint64_t offset) {
        return reinterpret_cast<std::uint64_t>(arena_.data()) + offset;
    }
    // Stores the pointer in host byte order. It has no bounds check; the highest slot used,
    // 0x11CD170 + 8, is below kImageSize.
    void SetSlot(std::uint64_t slot, std::uint64_t value) {
        std::memcpy(image_.data() + slot, &value, 8);
    }
    // Put, Get and BlockAt go through memcpy, so the odd offsets used by the mount test are fine.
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
    // For example, Unit(3) = 0xA5F24 + 3 * 48 = 0xA5FB4. The helper is static because it returns
    // arena offsets, not addresses.
    static std::uint64_t Unit(std::uint32_t u) {
        return kBattleAt + 0xA5F24 + u * 48;
    }
    static std::uint64_t Link(std::uint32_t l) {
        // For example, Link(10) = 0x124E4 + 10 * 1008 = 0x14C44.
        return kBattleAt + 0x124E4 + l * 1008;
    }
    static std::uint64_t Character(std::uint32_t c) {
        // For example, Character(7) = 0x62C + 7 * 288 = 0xE0C, the aura word that the later tests
        // read.
        return kBattleAt + 0x62C + c * 288;
    }
    static std::uint64_t Player(std::uint32_t p) {
        return kPlayerAt + p * 728;
    }

    // A battle: player 0 is officer 5 on unit 3 (side 2, link 10, character 7).
    void Battle() {
        // Slot 0x1191580 gets the battle object and 0x1191588 the player area; the later tests
        // clear the first to end the battle. Each Put below supplies one hop of the chain the
        // engine follows: Player(0)+0x11C names the unit, Unit(3)+4 names the link, and Link(10)
        // names the character.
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
    // Enabling cheats and setting factors while no battle slot is set must leave every arena byte
    // unchanged, but Tick still writes the block. In the block, -1 at offsets 0, 8 and 12 means
    // there are no battle values. The factors are stored as floats at 24, 28 and 32, and the
    // negative Exp factor (-4) is written as 1.0.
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
    // The player's own unit starts at 10 of 100. The table below traces three cases. Unit 7 is on
    // the player's side 2 and is healed from 5 to its maximum of 50. Unit 8 is on side 2 but at 0
    // health, and stays at 0. Unit 9 is on side 1 and keeps its 5.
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
    // After the first Tick the block carries the player's side (2) at offset 0 and the unit (3) at
    // offset 8, both read through the chain that Battle() built.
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
    // The byte at 0x2B4 takes the value of the byte at 0x2B5 (3 becomes 9). The word at 0x2B8 is
    // filled from 0x2BC only after the byte at 0x2C8 is set to 1, as the next Tick shows.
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
    // Mode 1 sets the aura only while the rage byte is set. Colour 0 sets bit 0x1000 and colour 1
    // sets bit 0x0800. The game's own low bits (0x0003) survive every change.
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
    // Mode 2 sets the bit even though the rage byte is now 0. The word already holds 0x1000 from
    // the game, so the engine records nothing, and mode 0 therefore leaves the bit in place.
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
    // With the battle slot cleared, the recorded bit stays set in memory and the block's side goes
    // back to -1.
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

// Each case is set and then read back in order, and the second Gold case overwrites the first.
// Gold is stored as int32 and clamped to 0..9999999 (-7 becomes 0). The other resources are stored
// as uint16 with caps of 9999 or 60000, so 99999 becomes 9999 and 60001 becomes 60000. A value
// within range, such as 12 or 42, is kept.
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
    // GetResource does not clamp: a stored 65535 is read back as 65535 even though the setter caps
    // Fame at 60000.
    Put<std::uint16_t>(kRes2At + 0x580, 65535); // read unsigned
    ASSERT_TRUE(VtCheats::GetResource(VtCheats::Fame, value));
    EXPECT_EQ(value, 65535);
}

// The game's threads flip other bits of the aura word while the host sets and clears its own.
TEST_F(Cheats, AuraBitsLeaveOtherBitsAlone) {
    Battle();
    const std::uint64_t word = Character(7);
    // The word is shared with the game thread, so every access to it here goes through __atomic
    // builtins.
    auto* flags = reinterpret_cast<std::uint16_t*>(arena_.data() + word);
    std::atomic<bool> stop{false};
    std::thread game([&] {
        while (!stop.load()) {
            // Each pair of xors cancels out, so bit 0 ends clear. The final or of 0x0004 must
            // survive the engine's later writes.
            __atomic_fetch_xor(flags, 0x0001, __ATOMIC_SEQ_CST);
            __atomic_fetch_xor(flags, 0x0001, __ATOMIC_SEQ_CST);
        }
        __atomic_fetch_or(flags, 0x0004, __ATOMIC_SEQ_CST);
    });
    // Mode alternates between 2 and 0, and the last pass (i = 1999) uses mode 0. The final value
    // of exactly 0x0004 holds only if every engine write changed bit 0x1000 and nothing else, and
    // no game update was lost.
    for (int i = 0; i < 2000; ++i) {
        VtCheats::AuraModeSetting().store(i % 2 == 0 ? 2 : 0);
        VtCheats::Tick();
    }
    stop.store(true);
    game.join();
    EXPECT_EQ(__atomic_load_n(flags, __ATOMIC_SEQ_CST), 0x0004); // the last Tick cleared 0x1000
}

constexpr std::uint64_t kOfficersAt = 0xB5000; // 82 x 232 bytes
constexpr std::uint64_t kMountsAt = 0xBA000;   // 17 x 48 bytes
constexpr std::uint64_t kSaveAt = 0xC0000;     // first window at +0x1E000
constexpr std::uint64_t kWindow2At = 0xBB000;

TEST_F(Cheats, OfficerEdits) {
    VtCheats::Officer officer;
    // GetOfficer fails both with no table slot and with a table but neither a chosen target nor a
    // last-played officer.
    EXPECT_FALSE(VtCheats::GetOfficer(officer)); // no officer played, none chosen
    SetSlot(0x11CD088, Arena(kOfficersAt));
    EXPECT_FALSE(VtCheats::GetOfficer(officer));
    VtCheats::SetOfficerTarget(200);
    // The target is clamped to the last of the 82 records: 200 becomes 81.
    EXPECT_EQ(VtCheats::OfficerTarget(), 81);
    VtCheats::SetOfficerTarget(4);
    const std::uint64_t r = kOfficersAt + 4 * 232;
    const std::vector<std::uint8_t> before = arena_;
    struct Case {
        std::int32_t level;
        std::uint8_t byte;
        std::uint32_t exp;
    };
    // The byte at 0x6B holds the level minus one, and the level is clamped to 1..150. Traced:
    // level 0 stores byte 0 with exp 1; level 500 stores byte 149 with exp 358701; level 3 stores
    // byte 2 with exp 1011.
    for (const Case c : {Case{0, 0, 1}, Case{500, 149, 358701}, Case{3, 2, 1011}}) {
        VtCheats::SetOfficerLevel(c.level);
        EXPECT_EQ(Get<std::uint8_t>(r + 0x6B), c.byte) << c.level;
        EXPECT_EQ(Get<std::uint32_t>(r + 0x70), c.exp) << c.level;
    }
    // Leadership 200 is capped and stored as byte 98, with 1065 at 0x74, and GetOfficer reports it
    // as 99. Health 9000 is capped at 1500, and Attack 0 is raised to 1.
    VtCheats::SetOfficerLeadership(200);
    EXPECT_EQ(Get<std::uint8_t>(r + 0x6C), 98);
    EXPECT_EQ(Get<std::uint32_t>(r + 0x74), 1065u);
    VtCheats::SetOfficerStat(VtCheats::Health, 9000);
    EXPECT_EQ(Get<std::uint16_t>(r + 0x64), 1500);
    VtCheats::SetOfficerStat(VtCheats::Attack, 0);
    EXPECT_EQ(Get<std::uint16_t>(r + 0x60), 1);
    // Skill i keeps its value at 0x66+i and its learned level at 0x1A+i. Both are capped at 100,
    // and only the learned level is never lowered.
    Put<std::uint8_t>(r + 0x1A + 2, 60);
    VtCheats::SetOfficerSkill(2, 40); // the learned level is never lowered
    EXPECT_EQ(Get<std::uint8_t>(r + 0x66 + 2), 40);
    EXPECT_EQ(Get<std::uint8_t>(r + 0x1A + 2), 60);
    VtCheats::SetOfficerSkill(1, 250);
    EXPECT_EQ(Get<std::uint8_t>(r + 0x66 + 1), 100);
    EXPECT_EQ(Get<std::uint8_t>(r + 0x1A + 1), 100);
    VtCheats::SetOfficerSkill(4, 10); // no such skill
    ASSERT_TRUE(VtCheats::GetOfficer(officer));
    EXPECT_EQ(officer.level, 3);
    EXPECT_EQ(officer.leadership, 99);
    EXPECT_EQ(officer.exp, 1011);
    EXPECT_EQ(officer.attack, 1);
    EXPECT_EQ(officer.health, 1500);
    EXPECT_EQ(officer.skills[2], 40);
    // Only the chosen record changed.
    for (std::size_t i = 0; i < arena_.size(); ++i) {
        if (i < r || i >= r + 232) {
            ASSERT_EQ(arena_[i], before[i]) << i;
        }
    }
    VtCheats::SetOfficerTarget(-5); // follows the last played officer again (none yet)
    EXPECT_FALSE(VtCheats::GetOfficer(officer));
    // MaxAllOfficers writes all 82 records, whatever target is chosen.
    VtCheats::MaxAllOfficers();
    for (std::uint32_t i = 0; i < 82; ++i) {
        const std::uint64_t o = kOfficersAt + i * 232;
        ASSERT_EQ(Get<std::uint32_t>(o + 0x70), 358701u);
        ASSERT_EQ(Get<std::uint8_t>(o + 0x6C), 98);
        ASSERT_EQ(Get<std::uint16_t>(o + 0x62), 1500);
        ASSERT_EQ(Get<std::uint8_t>(o + 0x1A + 3), 100);
    }
    // A table pointer whose records run past the mapped memory is not followed.
    SetSlot(0x11CD088, Arena(kArenaSize - 232 * 10));
    const std::vector<std::uint8_t> now = arena_;
    VtCheats::MaxAllOfficers();
    VtCheats::SetOfficerTarget(81);
    VtCheats::SetOfficerLevel(5);
    EXPECT_EQ(arena_, now);
}

TEST_F(Cheats, MountsAtUnalignedOwnedRecords) {
    // Slot 0x11CD068 holds the mount table. The owned records are scanned in two windows:
    // kSaveAt+0x1E000, reached through slot 0x11CD170, and kWindow2At, reached through slot
    // 0x11CD080.
    SetSlot(0x11CD068, Arena(kMountsAt));
    SetSlot(0x11CD170, Arena(kSaveAt));
    SetSlot(0x11CD080, Arena(kWindow2At));
    const std::uint64_t table = kMountsAt + 7 * 48;
    Put<std::uint16_t>(table + 0x08, 300);
    Put<std::uint16_t>(table + 0x0A, 0x1111);
    Put<std::uint16_t>(table + 0x0C, 0x2222);
    Put<std::uint16_t>(table + 0x0E, 400);
    Put<std::uint32_t>(table + 0x12, 0xFF030201);
    // A record matches mount 7 when its first byte is nonzero, its kind is 7, and its word at +8
    // equals the table's word at +0x0C (0x2222). The records at w1+1 and w1+21 fail the first and
    // third tests.
    auto owned = [&](std::uint64_t at, std::uint8_t flags, std::uint16_t kind, std::uint16_t b) {
        Put<std::uint8_t>(at, flags);
        Put<std::uint16_t>(at + 2, kind);
        Put<std::uint16_t>(at + 4, 50);
        Put<std::uint16_t>(at + 6, 0x1111);
        Put<std::uint16_t>(at + 8, b);
        Put<std::uint16_t>(at + 10, 60);
        Put<std::uint32_t>(at + 14, 0x04040404);
    };
    const std::uint64_t w1 = kSaveAt + 0x1E000;
    owned(w1 + 1, 0, 7, 0x2222);    // not in use
    owned(w1 + 21, 1, 7, 0x3333);   // other key
    owned(w1 + 43, 1, 7, 0x2222);   // the first match, odd offset
    owned(w1 + 4078, 1, 7, 0x2222); // the last offset scanned
    owned(kWindow2At + 4846, 1, 7, 0x2222);
    VtCheats::Mount mount;
    ASSERT_TRUE(VtCheats::GetMount(7, mount));
    EXPECT_TRUE(mount.owned);
    // Speed, power and abilities come from the owned record, not from the table: abilities[0] is 4
    // from 0x04040404, not the table's 0x01.
    EXPECT_EQ(mount.speed, 50);
    EXPECT_EQ(mount.power, 60);
    EXPECT_EQ(mount.abilities[0], 4);
    mount.speed = 0;
    mount.power = 5000;
    mount.abilities[0] = -1;
    mount.abilities[1] = 34;
    mount.abilities[2] = 35;
    // SetMount clamps speed to at least 1 and power to at most 999. It packs the abilities as
    // bytes: -1 becomes 0xFF, 34 becomes 0x22, 35 (the empty slot) becomes 0xFF, and slot 3 keeps
    // 4, giving 0x04FF22FF. The same result goes to every matching record and to the table.
    VtCheats::SetMount(7, mount);
    for (std::uint64_t at : {w1 + 43, w1 + 4078, kWindow2At + 4846}) {
        EXPECT_EQ(Get<std::uint16_t>(at + 4), 1) << at;
        EXPECT_EQ(Get<std::uint16_t>(at + 10), 999) << at;
        EXPECT_EQ(Get<std::uint32_t>(at + 14), 0x04FF22FFu) << at;
    }
    for (std::uint64_t at : {w1 + 1, w1 + 21}) {
        EXPECT_EQ(Get<std::uint16_t>(at + 4), 50) << at;
    }
    EXPECT_EQ(Get<std::uint16_t>(table + 0x08), 1);
    EXPECT_EQ(Get<std::uint16_t>(table + 0x0E), 999);
    EXPECT_EQ(Get<std::uint32_t>(table + 0x12), 0x04FF22FFu);
    // Kinds run from 0 to 16, so 17 is rejected.
    EXPECT_FALSE(VtCheats::GetMount(17, mount));

    // Horses take Swiftmane's speed and power, keep their abilities.
    Put<std::uint32_t>(kMountsAt + 2 * 48 + 0x12, 0x05050505);
    // Kinds 0..6 are copied from kind 7. Record 2's own ability word, 0x05050505, is kept.
    VtCheats::MatchHorsesToSwiftmane();
    for (int kind = 0; kind <= 6; ++kind) {
        ASSERT_TRUE(VtCheats::GetMount(kind, mount));
        EXPECT_EQ(mount.speed, 1);
        EXPECT_EQ(mount.power, 999);
    }
    EXPECT_EQ(Get<std::uint32_t>(kMountsAt + 2 * 48 + 0x12), 0x05050505u);

    // Block byte 23 holds the start mount. 0xEE and the 255 written for 17 both read as -1. With
    // no block, after a Reset, it reads as -2.
    EXPECT_EQ(VtCheats::StartMount(), -1); // the block holds 0xEE
    VtCheats::SetStartMount(17);
    EXPECT_EQ(g_block[23], 255);
    EXPECT_EQ(VtCheats::StartMount(), -1);
    VtCheats::SetStartMount(7);
    EXPECT_EQ(VtCheats::StartMount(), 7);
    VtOverlay::GetServices().patch_variable = nullptr;
    VtCheats::Testing::Reset();
    EXPECT_EQ(VtCheats::StartMount(), -2);
    EXPECT_EQ(VtCheats::MountAbilityName(-1), "None");
    EXPECT_EQ(VtCheats::MountAbilityHelp(35), "An empty slot.");
}

// Returns a pointer into rows, valid only while rows lives, or nullptr when the label is absent.
// The callers dereference it at once, so each label they pass must exist.
const VtOverlay::Row* Find(const VtOverlay::Rows& rows, const std::string& label) {
    for (const auto& row : rows) {
        if (row.label == label) {
            return &row;
        }
    }
    return nullptr;
}

TEST_F(Cheats, CheatsTabRows) {
    using VtOverlay::Activate;
    VtOverlay::Rows rows = VtOverlay::CheatsTab();
    ASSERT_EQ(rows.size(), 17u);
    EXPECT_EQ(rows[0].label, "Battle (applied in battles)");
    EXPECT_EQ(rows[16].label, "Gems");
    EXPECT_FALSE(rows[16].enabled); // no save loaded
    EXPECT_EQ(rows[16].options, std::vector<std::string>{"--"});
    EXPECT_EQ(rows[16].help, "Load a save first.");
    // Multiplier steps: x1 (game), x2, x3, x5, ... x100, where right stops.
    const char* texts[] = {"x1 (game)", "x2", "x3", "x5", "x10", "x20", "x50", "x100", "x100"};
    const std::int32_t values[] = {1, 2, 3, 5, 10, 20, 50, 100, 100};
    // Stdout is captured only to keep each Activate's menu log out of the test output.
    testing::internal::CaptureStdout();
    // Each pass checks the current step and then presses right once. The ninth pass shows that
    // pressing right at x100 stays at 100.
    for (int i = 0; i < 9; ++i) {
        rows = VtOverlay::CheatsTab();
        VtOverlay::Row row = *Find(rows, "Damage multiplier");
        EXPECT_EQ(VtCheats::Factor(VtCheats::Damage).load(), values[i]);
        EXPECT_EQ(row.options[static_cast<std::size_t>(row.index)], texts[i]);
        Activate(row, +1);
    }
    testing::internal::GetCapturedStdout();
    Battle();
    EXPECT_EQ(VtOverlay::CheatsTab()[0].label, "Battle (applied now)");

    // Without the block the dependent rows are shown, disabled, and ignore actions.
    VtOverlay::GetServices().patch_variable = nullptr;
    // Reset is needed for the engine to notice that the block is gone. After it, Activate on the
    // dependent rows changes nothing.
    VtCheats::Testing::Reset();
    rows = VtOverlay::CheatsTab();
    for (const char* label : {"Super damage", "Damage multiplier", "Defense multiplier",
                              "Infinite EXP", "EXP multiplier"}) {
        VtOverlay::Row row = *Find(rows, label);
        EXPECT_FALSE(row.enabled) << label;
        EXPECT_EQ(row.tag, "UNAVAILABLE") << label;
        Activate(row, +1);
        Activate(row, 0);
    }
    EXPECT_FALSE(VtCheats::Enabled(Cheat::SuperDamage).load());
    EXPECT_EQ(VtCheats::Factor(VtCheats::Exp).load(), 1);
    VtOverlay::Row health = *Find(rows, "Infinite health");
    EXPECT_TRUE(health.enabled);
    EXPECT_EQ(health.tag, "");
}

TEST_F(Cheats, ResourceRowsAndTheStreak) {
    SetSlot(0x11CD0B8, Arena(kRes1At));
    SetSlot(0x11CD0F0, Arena(kRes2At));
    Put<std::int32_t>(kRes1At + 0x14, 9995000);
    Put<std::uint16_t>(kRes2At + 0x582, 42);
    VtOverlay::Rows rows = VtOverlay::CheatsTab();
    VtOverlay::Row gold = *Find(rows, "Gold");
    EXPECT_EQ(gold.options[1], "9,995,000");
    testing::internal::CaptureStdout();
    VtOverlay::Activate(gold, +1);
    // The step is 10000, so the log shows 9995000 + 10000 = 10005000 before the clamp, and the
    // stored value is the 9999999 cap.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Menu: cheat resource 0 -> 10005000\n");
    EXPECT_EQ(Get<std::int32_t>(kRes1At + 0x14), 9999999);

    rows = VtOverlay::AmbitionTab();
    ASSERT_EQ(rows.size(), 5u);
    VtOverlay::Row streak = rows[4];
    EXPECT_EQ(streak.label, "Battle streak");
    // The stored 42 is not one of the preset values, so it is inserted at index 2 and selected.
    // After moving right to 59, only the five presets remain.
    ASSERT_EQ(streak.options.size(), 6u);
    EXPECT_EQ(streak.options[2], "42");
    EXPECT_EQ(streak.index, 2);
    EXPECT_EQ(streak.options[1], "29 (" + VtCheats::MountName(5) + " next)");
    EXPECT_EQ(streak.options[5], "99 (" + VtCheats::MountName(16) + " next)");
    testing::internal::CaptureStdout();
    VtOverlay::Activate(streak, +1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Menu: cheat battle streak -> 59\n");
    EXPECT_EQ(Get<std::uint16_t>(kRes2At + 0x582), 59);
    EXPECT_EQ(VtOverlay::AmbitionTab()[4].options.size(), 5u); // 42 no longer inserted

    // Without the second resource slot, the streak row is left out entirely rather than shown
    // disabled.
    SetSlot(0x11CD0F0, 0); // no save: no streak row
    EXPECT_EQ(VtOverlay::AmbitionTab().size(), 4u);
    EXPECT_EQ(VtOverlay::Grouped(9999999), "9,999,999");
    EXPECT_EQ(VtOverlay::Grouped(999), "999");
    EXPECT_EQ(VtOverlay::Grouped(1000), "1,000");
}

// Read through steady_ns, so the test moves time by changing g_clock.
std::int64_t g_clock = 0;
std::int64_t FakeClock() {
    return g_clock;
}

TEST_F(Cheats, OfficersTabRows) {
    VtOverlay::Testing::ResetCheatPages();
    VtOverlay::GetServices().steady_ns = &FakeClock; // injected clock (test only)
    g_clock = 100'000'000'000;
    // With no table slot, the tab has 5 rows and Stats is disabled. Picking officer 0 with the
    // table in place expands it to 14 rows.
    VtOverlay::Rows rows = VtOverlay::OfficersTab();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1].options[1], "Your officer (after a battle)");
    EXPECT_EQ(rows[2].label, "Stats");
    EXPECT_FALSE(rows[2].enabled);
    SetSlot(0x11CD088, Arena(kOfficersAt));
    VtOverlay::Activate(rows[1], +1); // officer 0
    EXPECT_EQ(VtCheats::OfficerTarget(), 0);
    rows = VtOverlay::OfficersTab();
    ASSERT_EQ(rows.size(), 14u);
    EXPECT_EQ(rows[1].options[1], VtCheats::OfficerName(0));
    VtOverlay::Row level = rows[2];
    EXPECT_EQ(level.label, "Level");
    // Level byte 0 means level 1, so +1 stores byte 1 and exp 501.
    VtOverlay::Activate(level, +1); // level byte 0 -> level 2
    EXPECT_EQ(Get<std::uint8_t>(kOfficersAt + 0x6B), 1);
    EXPECT_EQ(Get<std::uint32_t>(kOfficersAt + 0x70), 501u);
    VtOverlay::Row back = VtOverlay::OfficersTab()[1];
    // Moving left from officer 0 goes back to -1, which follows your own officer. Moving right at
    // 81 stays at 81.
    VtOverlay::Activate(back, -1); // left at officer 0: your officer again
    EXPECT_EQ(VtCheats::OfficerTarget(), -1);
    VtCheats::SetOfficerTarget(81);
    VtOverlay::Row right = VtOverlay::OfficersTab()[1];
    VtOverlay::Activate(right, +1);
    EXPECT_EQ(VtCheats::OfficerTarget(), 81);

    // Max all officers: armed by the first press for 5 s, done by a second within them.
    auto all = [] { return VtOverlay::OfficersTab().back(); };
    EXPECT_EQ(all().label, "Max all officers (cannot be undone)...");
    testing::internal::CaptureStdout();
    VtOverlay::Row press = all();
    VtOverlay::Activate(press, 0);
    EXPECT_EQ(all().label, "Are you sure? Press again: this cannot be undone");
    EXPECT_EQ(all().tag, "CONFIRM");
    // Armed at 100e9, the window has expired at exactly 105e9, so the press that follows only arms
    // it again. A further 4,999,999,999 ns is still inside the window, so the second press runs
    // the action.
    g_clock += 5'000'000'000; // too late: arms again
    EXPECT_EQ(all().label, "Max all officers (cannot be undone)...");
    press = all();
    VtOverlay::Activate(press, 0);
    EXPECT_EQ(Get<std::uint32_t>(kOfficersAt + 81 * 232 + 0x70), 0u);
    g_clock += 4'999'999'999;
    press = all();
    VtOverlay::Activate(press, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Menu: cheat max all officers\n");
    EXPECT_EQ(Get<std::uint32_t>(kOfficersAt + 81 * 232 + 0x70), 358701u);
    EXPECT_EQ(all().tag, "");
}

TEST_F(Cheats, HorsesTabRows) {
    VtOverlay::Testing::ResetCheatPages();
    VtOverlay::Rows rows = VtOverlay::HorsesTab();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, "Mounts");
    SetSlot(0x11CD068, Arena(kMountsAt));
    // Record 7's ability word 0x03020100 gives slot 1 the ability 1, shown at option index 2:
    // index 0 is None, so each index is the ability plus one. Starting-mount indices are likewise
    // the mount plus one, so 8 selects mount 7.
    Put<std::uint16_t>(kMountsAt + 7 * 48 + 0x08, 995);
    Put<std::uint32_t>(kMountsAt + 7 * 48 + 0x12, 0x03020100);
    rows = VtOverlay::HorsesTab();
    ASSERT_EQ(rows.size(), 12u);
    EXPECT_EQ(rows[1].options[static_cast<std::size_t>(rows[1].index)], "Officer's own");
    EXPECT_EQ(rows[5].options[1], "Swiftmane (not owned)");
    testing::internal::CaptureStdout();
    // Speed 995 + 1 step is clamped to 999.
    VtOverlay::Activate(rows[6], +1); // speed 995 -> 999
    EXPECT_EQ(Get<std::uint16_t>(kMountsAt + 7 * 48 + 0x08), 999);
    VtOverlay::Row ability = rows[9]; // slot 1
    EXPECT_EQ(ability.index, 2);
    ability.on_change(0); // None
    EXPECT_EQ(Get<std::uint8_t>(kMountsAt + 7 * 48 + 0x12 + 1), 255);
    VtOverlay::Row start = rows[1];
    start.on_change(8); // Swiftmane
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Menu: cheat Swiftmane ability 2 -> None\nMenu: \"Starting mount\" -> Swiftmane\n");
    EXPECT_EQ(g_block[23], 7);
    EXPECT_EQ(VtOverlay::HorsesTab()[1].index, 8);
    // Twenty presses right stop at the last mount, 16.
    for (int i = 0; i < 20; ++i) {
        VtOverlay::Row mount = VtOverlay::HorsesTab()[5];
        VtOverlay::Activate(mount, +1);
    }
    EXPECT_EQ(VtOverlay::HorsesTab()[5].options[1], VtCheats::MountName(16) + " (not owned)");
    VtOverlay::GetServices().patch_variable = nullptr;
    VtCheats::Testing::Reset();
    rows = VtOverlay::HorsesTab();
    EXPECT_FALSE(rows[1].enabled);
    EXPECT_EQ(rows[1].tag, "UNAVAILABLE");
    // Clears the tab state this test left, so it does not carry into later tests.
    VtOverlay::Testing::ResetCheatPages();
}

// A recorded aura bit is cleared only while its address lies on a record of the current
// character table; after the battle data moved, the record is dropped untouched.
TEST_F(Cheats, StaleAuraRecordIsDropped) {
    Battle();
    VtCheats::AuraModeSetting().store(2);
    VtCheats::Tick();
    EXPECT_EQ(Get<std::uint16_t>(Character(7)), 0x1000);
    // The stale record now points 2 bytes past the start of a record in the new table: 0xE0C - (2
    // + 0x62C) = 2014, which is not a multiple of 288. The record is therefore dropped and the old
    // bit stays set.
    SetSlot(0x1191580, Arena(kBattleAt + 2)); // a new battle object two bytes further on
    VtCheats::AuraModeSetting().store(0);
    VtCheats::Tick();
    EXPECT_EQ(Get<std::uint16_t>(Character(7)), 0x1000);
    VtCheats::AuraModeSetting().store(2);
    VtCheats::Tick(); // the new table's character 0 (link 0 of unit 3 reads 0)
    EXPECT_EQ(Get<std::uint16_t>(kBattleAt + 2 + 0x62C), 0x1000);
}

} // namespace
