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

enum Stat : int { Attack = 0, DefenseStat = 1, Health = 2 };

/// A snapshot of an officer record for the menu.
struct Officer {
    std::int32_t level = 0;      ///< 1..150
    std::int32_t leadership = 0; ///< 1..99
    std::int32_t exp = 0;
    std::int32_t attack = 0, defense = 0, health = 0;
    std::int32_t skills[4] = {};
};
/// A snapshot of a mount kind for the menu.
struct Mount {
    std::int32_t speed = 0;
    std::int32_t power = 0;
    std::int32_t abilities[4] = {-1, -1, -1, -1}; ///< -1 empty
    bool owned = false; ///< a copy of this kind was found in the first owned-mount window
};

std::int32_t LastPlayedOfficer();
std::int32_t OfficerCount();
std::int32_t OfficerTarget();
/// Negative follows the last played officer; above the last officer picks the last.
void SetOfficerTarget(std::int32_t index);
std::string OfficerName(std::int32_t index);
bool GetOfficer(Officer& out);
void SetOfficerLevel(std::int32_t level);
void SetOfficerLeadership(std::int32_t level);
void SetOfficerStat(Stat stat, std::int32_t value);
void SetOfficerSkill(std::int32_t skill, std::int32_t level);
void MaxAllOfficers();

/// -2 without the block; the stored kind when below 17; else -1 (the game chooses).
std::int32_t StartMount();
void SetStartMount(std::int32_t kind);
std::int32_t MountCount();
std::int32_t MountAbilityCount();
std::string MountName(std::int32_t kind);
std::string MountAbilityName(std::int32_t ability);
std::string MountAbilityHelp(std::int32_t ability);
bool GetMount(std::int32_t kind, Mount& out);
void SetMount(std::int32_t kind, const Mount& mount);
void MatchHorsesToSwiftmane();

/// The EXP at which level n + 1 begins (n 0..149) and leadership level n + 1 (n 0..98).
std::uint32_t LevelExp(std::int32_t n);
std::uint32_t LeadershipExp(std::int32_t n);

namespace Testing {
/// Puts every setting and record back to its start and forgets the block.
void Reset();
} // namespace Testing

} // namespace VtCheats
