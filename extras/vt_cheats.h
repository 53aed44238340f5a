#pragma once

// The cheat engine: the cheat block the game's patched code reads, and direct edits of the
// game's own data (units, players, officers, mounts, resources) through fixed pointer slots of
// the game image. Every pointer read from game memory is followed only when the whole span it
// reads or writes lies in the game image or in mapped guest memory.

#include <atomic>
#include <cstdint>
#include <string>

namespace VtCheats {

enum Cheat : int {
    InfiniteHealth = 0,
    InfiniteAlliesHealth = 1,
    InfiniteTessar = 2,
    MaxRageGauge = 3,
    InfiniteRageDuration = 4,
    SuperDamage = 5,
    InfiniteExp = 6,
};
inline constexpr int kCheatCount = 7;
enum Multiplier : int { Damage = 0, Defense = 1, Exp = 2 };
inline constexpr int kMultiplierCount = 3;
enum Resource : int {
    Gold = 0,
    Gems = 1,
    FacilityMaterials = 2,
    WeaponMaterials = 3,
    Fame = 4,
    BattleStreak = 5,
};
inline constexpr int kResourceCount = 6;

/// Image offset of the 48-byte cheat block (a patch variable).
inline constexpr std::uint64_t kBlockOffset = 0x1123000;
inline constexpr std::uint64_t kBlockSize = 48;

std::atomic<bool>& Enabled(Cheat cheat);
std::atomic<std::int32_t>& Factor(Multiplier multiplier);
std::atomic<std::int32_t>& AuraModeSetting();   ///< 0 off, 1 while Rage mode, 2 always
std::atomic<std::int32_t>& AuraColourSetting(); ///< 0 red, 1 blue

/// Resolves the cheat block; true when it exists.
bool HooksAvailable();
/// True when both the battle-data and the player-data pointers are present.
bool InBattle();
/// The per-presented-frame work (presenter thread).
void Tick();

std::int32_t ResourceMax(Resource resource);
bool GetResource(Resource resource, std::int32_t& value);
void SetResource(Resource resource, std::int32_t value);

std::int32_t LastPlayedOfficer();
std::int32_t OfficerCount();

namespace Testing {
/// Puts every setting and record back to its start and forgets the block.
void Reset();
} // namespace Testing

} // namespace VtCheats
