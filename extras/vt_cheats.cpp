// The cheat engine's core: the cheat block, the per-frame Tick with its aura bits, resources.

#include "extras/vt_cheats.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "extras/vt_game.h"
#include "extras/vtport_overlay.h"

namespace VtCheats {
namespace {

// Image slots of the game's objects (64-bit pointers).
constexpr std::uint64_t kBattleSlot = 0x1191580;
constexpr std::uint64_t kPlayerSlot = 0x1191588;
constexpr std::uint64_t kResource1Slot = 0x11CD0B8;
constexpr std::uint64_t kResource2Slot = 0x11CD0F0;

// Battle data.
constexpr std::uint64_t kUnits = 0xA5F24;
// Each battle table below is addressed as battle + start + index * size, and every index is
// checked against its count before any read.
constexpr std::uint64_t kUnitSize = 48;
constexpr std::uint32_t kUnitCount = 200;
constexpr std::uint64_t kLinks = 0x124E4;
constexpr std::uint64_t kLinkSize = 1008;
constexpr std::uint32_t kLinkCount = 600;
constexpr std::uint64_t kCharacters = 0x62C;
constexpr std::uint64_t kCharacterSize = 288;
constexpr std::uint32_t kCharacterCount = 255;

// Player data.
constexpr std::uint64_t kPlayerSize = 728;
// Player records sit back to back from the player pointer, kPlayerSize apart; the count read at
// this offset is capped at two in Tick.
constexpr std::uint64_t kPlayerCountOffset = 0x5B0;
constexpr std::uint64_t kPlayerOfficer = 0x108;
constexpr std::uint64_t kPlayerUnit = 0x11C;
constexpr std::uint64_t kTessar = 0x2B4;
constexpr std::uint64_t kTessarMax = 0x2B5;
constexpr std::uint64_t kRage = 0x2B8;
constexpr std::uint64_t kRageMax = 0x2BC;
constexpr std::uint64_t kRageMode = 0x2C8;

constexpr std::int32_t kOfficerCount = 82;
constexpr std::uint64_t kOfficerSlot = 0x11CD088;
constexpr std::uint64_t kOfficerSize = 232;
constexpr std::uint64_t kMountSlot = 0x11CD068;
constexpr std::uint64_t kMountSize = 48;
constexpr std::int32_t kMountCount = 17;
constexpr std::int32_t kAbilityCount = 35;
constexpr std::uint64_t kSaveSlot = 0x11CD170;
constexpr std::uint64_t kWindow1Offset = 0x1E000;
constexpr std::uint64_t kWindow1Size = 4096;
constexpr std::uint64_t kWindow2Slot = 0x11CD080;
constexpr std::uint64_t kWindow2Size = 4864;
constexpr std::uint64_t kOwnedSize = 18;

// Cumulative table: each step adds 500 + 5n(n + 1), capped at 2600. For example, t[1] = 0 + 500 =
// 500 and t[2] = 500 + 510 = 1010. From n = 20 on, 5 * 20 * 21 = 2100 reaches the cap, so every
// later step adds exactly 2600.
constexpr std::array<std::uint32_t, 150> kLevelExp = [] {
    std::array<std::uint32_t, 150> t{};
    for (std::uint32_t n = 0; n + 1 < 150; ++n) {
        t[n + 1] = t[n] + std::min<std::uint32_t>(500 + 5 * n * (n + 1), 2600);
    }
    return t;
}();
// Unlike kLevelExp, entries from index 4 are not summed: t[n] = 124 + 10(n - 4), so t[4] = 124 and
// t[98] = 1064.
constexpr std::array<std::uint32_t, 99> kLeadershipExp = [] {
    std::array<std::uint32_t, 99> t{0, 100, 106, 114};
    for (std::uint32_t n = 4; n < 99; ++n) {
        t[n] = 124 + 10 * (n - 4);
    }
    return t;
}();
static_assert(kLevelExp[1] == 500 && kLevelExp[2] == 1010 && kLevelExp[149] == 358700);
static_assert(kLeadershipExp[98] == 1064);

// Locates a resource as an offset from the object held in an image slot. Width 4 means a signed
// 32-bit field and any other width an unsigned 16-bit one; maximum bounds what SetResource writes.
struct ResourceField {
    std::uint64_t slot;
    std::uint64_t offset;
    std::uint32_t width;
    std::int32_t maximum;
};
constexpr std::array<ResourceField, kResourceCount> kResourceFields{{
    {kResource1Slot, 0x14, 4, 9999999},
    {kResource1Slot, 0x1C52, 2, 9999},
    {kResource2Slot, 0xA4, 2, 9999},
    {kResource2Slot, 0xA6, 2, 9999},
    {kResource2Slot, 0x580, 2, 60000},
    {kResource2Slot, 0x582, 2, 999},
}};

// g_enabled and g_factors are indexed by the Cheat and Multiplier enums. g_last_played and
// g_officer_target use -1 for none.
std::array<std::atomic<bool>, kCheatCount> g_enabled{};
std::array<std::atomic<std::int32_t>, kMultiplierCount> g_factors{1, 1, 1};
std::atomic<std::int32_t> g_aura_mode{0};
std::atomic<std::int32_t> g_aura_colour{0};
std::int32_t g_last_played = -1;
std::int32_t g_officer_target = -1;
// Cached result of Block(); it stays null until the overlay service yields a pointer.
std::uint8_t* g_block = nullptr;

// Remembers the single aura bit this code set in a character word, so that only that bit is
// cleared later; mask 0 means nothing is held.
struct AuraRecord {
    std::uint64_t address = 0;
    std::uint16_t mask = 0;
};
// One record per player slot, indexed like the player records walked in Tick.
std::array<AuraRecord, 2> g_aura{};

// ---- Guarded access to game memory ----

// The span [address, address + length) as a host pointer when it lies wholly in the game image
// or in mapped guest memory; else null.
std::uint8_t* Span(std::uint64_t address, std::uint64_t length) {
    if (address == 0) {
        return nullptr;
    }
    const VtGame::Memory& memory = VtGame::GetMemory();
    std::uint8_t* const base = memory.image_base != nullptr ? memory.image_base() : nullptr;
    if (base != nullptr) {
        const auto image = reinterpret_cast<std::uint64_t>(base);
        const std::uint64_t size = memory.image_size != nullptr ? memory.image_size() : 0;
        // Written as offset and remaining room rather than address + length, so the test cannot
        // wrap; a span ending exactly at the image end passes.
        if (address >= image && address - image <= size && length <= size - (address - image)) {
            return reinterpret_cast<std::uint8_t*>(address);
        }
    }
    // Outside the image, the end must not wrap past 2^64 and the hook must report the whole span
    // as mapped. Without an is_mapped hook, anything outside the image is refused.
    if (address + length < address || memory.is_mapped == nullptr ||
        !memory.is_mapped(address, length)) {
        return nullptr;
    }
    return reinterpret_cast<std::uint8_t*>(address);
}

// The object pointer in an image slot, or 0.
std::uint64_t Slot(std::uint64_t slot) {
    const VtGame::Memory& memory = VtGame::GetMemory();
    std::uint8_t* const base = memory.image_base != nullptr ? memory.image_base() : nullptr;
    const std::uint64_t size = memory.image_size != nullptr ? memory.image_size() : 0;
    // Slot offsets are relative to the image base, and the 8-byte pointer must fit inside the
    // image. The pointer itself is returned unchecked; callers in this file pass it through Span
    // or Read before dereferencing.
    if (base == nullptr || slot + 8 > size) {
        return 0;
    }
    std::uint64_t value = 0;
    std::memcpy(&value, base + slot, 8);
    return value;
}

// Returns false and leaves value untouched when the span is unreachable; memcpy reads the bytes
// whatever their alignment.
template <typename T>
bool Read(std::uint64_t address, T& value) {
    const std::uint8_t* p = Span(address, sizeof(T));
    if (p == nullptr) {
        return false;
    }
    std::memcpy(&value, p, sizeof(T));
    return true;
}

// Does nothing, and reports nothing, when the span is unreachable.
template <typename T>
void Write(std::uint64_t address, T value) {
    if (std::uint8_t* p = Span(address, sizeof(T))) {
        std::memcpy(p, &value, sizeof(T));
    }
}

// Copies only when the source reads; a failed write is silent.
template <typename T>
void Copy(std::uint64_t from, std::uint64_t to) {
    T value{};
    if (Read(from, value)) {
        Write(to, value);
    }
}

// Resolves the cheat block through the overlay's patch_variable service and caches it. While the
// service is missing or returns null, each call tries again.
std::uint8_t* Block() {
    if (g_block == nullptr) {
        auto source = VtOverlay::GetServices().patch_variable;
        if (source != nullptr) {
            g_block = static_cast<std::uint8_t*>(source(kBlockOffset, kBlockSize));
        }
    }
    return g_block;
}

// Clears the recorded aura bits when the record still lies in the current character table
// (atomically, aligned words only); a record elsewhere is dropped untouched.
void ClearAura(AuraRecord& record, std::uint64_t battle) {
    const std::uint64_t table = battle + kCharacters;
    // The record must still fall on the start of a character record in the current battle's table.
    // After a battle change the old address could point anywhere, so it is forgotten instead of
    // written.
    const bool in_table = battle != 0 && record.address >= table &&
                          record.address - table < kCharacterSize * kCharacterCount &&
                          (record.address - table) % kCharacterSize == 0;
    if (in_table && record.address % 2 == 0) {
        if (auto* word = reinterpret_cast<std::uint16_t*>(Span(record.address, 2))) {
            // An atomic AND clears only the held bit and keeps any other bits the game changed
            // meanwhile.
            __atomic_fetch_and(word, static_cast<std::uint16_t>(~record.mask), __ATOMIC_SEQ_CST);
        }
    }
    record = {};
}

// Keeps the aura bit in step with the settings for one player. The unit index leads to the link
// index stored 4 bytes into the unit record, which leads to the character index at the start of
// the link record; the bit lives in that character record's first 16-bit word.
void AuraStep(int slot, std::uint64_t battle, std::uint64_t player, std::uint32_t unit) {
    AuraRecord& record = g_aura[static_cast<std::size_t>(slot)];
    const std::int32_t mode = g_aura_mode.load();
    // Colour setting 0 selects bit 0x1000; any other value selects 0x0800.
    const std::uint16_t bit = g_aura_colour.load() == 0 ? 0x1000 : 0x0800;
    std::uint64_t target = 0;
    std::uint32_t link = 0, character = 0;
    if (unit < kUnitCount && Read(battle + kUnits + unit * kUnitSize + 4, link) &&
        link < kLinkCount && Read(battle + kLinks + link * kLinkSize, character) &&
        character < kCharacterCount) {
        target = battle + kCharacters + character * kCharacterSize;
    }
    std::uint8_t rage = 0;
    Read(player + kRageMode, rage);
    // Mode 2 always wants the bit, and mode 1 wants it only while the player's rage-mode byte is
    // nonzero; any other mode never does.
    const bool wanted = target != 0 && (mode == 2 || (mode == 1 && rage != 0));
    // A held bit is dropped when it is no longer wanted, when the colour changed, or when the unit
    // now resolves to another character; the new bit is then set by the block below in this same
    // call.
    if (record.mask != 0 && (!wanted || record.mask != bit || record.address != target)) {
        ClearAura(record, battle);
    }
    // The bit is set only when it is currently clear. If the game already has it set, nothing is
    // recorded, so a later clear never removes a bit this code did not set. Odd addresses are
    // skipped because the word is updated atomically.
    if (wanted && record.mask == 0 && target % 2 == 0) {
        auto* word = reinterpret_cast<std::uint16_t*>(Span(target, 2));
        if (word != nullptr && (__atomic_load_n(word, __ATOMIC_SEQ_CST) & bit) == 0) {
            __atomic_fetch_or(word, bit, __ATOMIC_SEQ_CST);
            record = {target, bit};
        }
    }
}

// Copies the float at offset 24 over the one at offset 16, but only while the latter is above
// zero; a value at or below zero is left alone.
void HealUnit(std::uint64_t unit_address) {
    float health = 0.0f;
    if (Read(unit_address + 16, health) && health > 0.0f) {
        Copy<float>(unit_address + 24, unit_address + 16);
    }
}

} // namespace

std::atomic<bool>& Enabled(Cheat cheat) {
    return g_enabled[static_cast<std::size_t>(cheat)];
}
std::atomic<std::int32_t>& Factor(Multiplier multiplier) {
    return g_factors[static_cast<std::size_t>(multiplier)];
}
std::atomic<std::int32_t>& AuraModeSetting() {
    return g_aura_mode;
}
std::atomic<std::int32_t>& AuraColourSetting() {
    return g_aura_colour;
}

bool HooksAvailable() {
    return Block() != nullptr;
}

bool InBattle() {
    // Both image slots must hold non-zero pointers; the pointed-to data is not checked here.
    return Slot(kBattleSlot) != 0 && Slot(kPlayerSlot) != 0;
}

// Runs the game-memory cheats for up to two players, then publishes this frame's values into the
// cheat block. The memory edits happen even when the block cannot be resolved.
void Tick() {
    std::uint8_t* const block = Block();
    const std::uint64_t battle = Slot(kBattleSlot);
    const std::uint64_t player = Slot(kPlayerSlot);
    // kUnitCount marks a player without a valid unit; it is written to the block as -1.
    std::array<std::uint32_t, 2> units{kUnitCount, kUnitCount};
    std::int32_t side = -1;
    // Outside battle, the aura records are forgotten without touching memory, because their
    // addresses belong to a battle that no longer exists.
    if (battle == 0 || player == 0) {
        g_aura = {};
    } else {
        std::uint32_t players = 0;
        Read(player + kPlayerCountOffset, players);
        for (std::uint32_t i = 0; i < std::min<std::uint32_t>(players, 2); ++i) {
            const std::uint64_t record = player + i * kPlayerSize;
            // Only the first player's officer is remembered, and only when its index is below
            // kOfficerCount, so a failed or out-of-range read keeps the previous value.
            if (i == 0) {
                std::uint32_t officer = 0;
                if (Read(record + kPlayerOfficer, officer) && officer < kOfficerCount) {
                    g_last_played = static_cast<std::int32_t>(officer);
                }
            }
            std::uint32_t unit = kUnitCount;
            if (Read(record + kPlayerUnit, unit) && unit < kUnitCount) {
                units[i] = unit;
                std::uint32_t unit_side = 0;
                const std::uint64_t unit_address = battle + kUnits + unit * kUnitSize;
                // side takes the side word of the last player whose unit reads successfully; with
                // two players, the second one wins.
                if (Read(unit_address, unit_side)) {
                    side = static_cast<std::int32_t>(unit_side);
                }
                if (g_enabled[InfiniteHealth].load()) {
                    HealUnit(unit_address);
                }
            }
            if (g_enabled[InfiniteTessar].load()) {
                Copy<std::uint8_t>(record + kTessarMax, record + kTessar);
            }
            std::uint8_t rage = 0;
            Read(record + kRageMode, rage);
            // The rage value is filled to its maximum every frame when MaxRageGauge is on, or with
            // InfiniteRageDuration only while the rage-mode byte is nonzero.
            if (g_enabled[MaxRageGauge].load() ||
                (g_enabled[InfiniteRageDuration].load() && rage != 0)) {
                Copy<std::uint32_t>(record + kRageMax, record + kRage);
            }
            // An out-of-range unit reaches AuraStep unchanged and resolves to no target, so any
            // held bit for this slot is cleared.
            AuraStep(static_cast<int>(i), battle, record, unit);
        }
        // Requires a known side. Every other unit whose side word equals it is healed; the
        // players' own units are skipped because they were handled above.
        if (g_enabled[InfiniteAlliesHealth].load() && side != -1) {
            for (std::uint32_t j = 0; j < kUnitCount; ++j) {
                if (j == units[0] || j == units[1]) {
                    continue;
                }
                const std::uint64_t unit_address = battle + kUnits + j * kUnitSize;
                std::uint32_t unit_side = 0;
                if (Read(unit_address, unit_side) && static_cast<std::int32_t>(unit_side) == side) {
                    HealUnit(unit_address);
                }
            }
        }
    }
    if (block == nullptr) {
        return;
    }
    // Block layout written here: int32 side at 0 (-1 when unknown), flag bytes at 4, 5 and 6, the
    // two player unit indices at 8 and 12 (-1 for none), and one float per multiplier from 24.
    // Byte 23 belongs to SetStartMount and is not touched.
    auto put_i32 = [&](std::size_t at, std::int32_t v) { std::memcpy(block + at, &v, 4); };
    auto put_f32 = [&](std::size_t at, float v) { std::memcpy(block + at, &v, 4); };
    put_i32(0, side);
    block[4] = g_enabled[SuperDamage].load() ? 1 : 0;
    block[5] = g_enabled[InfiniteAlliesHealth].load() ? 1 : 0;
    block[6] = g_enabled[InfiniteExp].load() ? 1 : 0;
    put_i32(8, units[0] < kUnitCount ? static_cast<std::int32_t>(units[0]) : -1);
    put_i32(12, units[1] < kUnitCount ? static_cast<std::int32_t>(units[1]) : -1);
    for (int m = 0; m < kMultiplierCount; ++m) {
        const std::int32_t factor = g_factors[static_cast<std::size_t>(m)].load();
        put_f32(24 + 4 * static_cast<std::size_t>(m),
                factor < 2 ? 1.0f : static_cast<float>(factor));
    }
}

std::int32_t ResourceMax(Resource resource) {
    return kResourceFields[static_cast<std::size_t>(resource)].maximum;
}

// The 16-bit form is zero-extended into value. On any failure, value keeps what it held before.
bool GetResource(Resource resource, std::int32_t& value) {
    const ResourceField& field = kResourceFields[static_cast<std::size_t>(resource)];
    const std::uint64_t object = Slot(field.slot);
    if (object == 0) {
        return false;
    }
    if (field.width == 4) {
        std::int32_t v = 0;
        if (!Read(object + field.offset, v)) {
            return false;
        }
        value = v;
    } else {
        std::uint16_t v = 0;
        if (!Read(object + field.offset, v)) {
            return false;
        }
        value = v;
    }
    return true;
}

void SetResource(Resource resource, std::int32_t value) {
    const ResourceField& field = kResourceFields[static_cast<std::size_t>(resource)];
    const std::uint64_t object = Slot(field.slot);
    if (object == 0) {
        return;
    }
    // Clamped before narrowing, so a 16-bit field cannot wrap: SetResource(Fame, 70000) stores
    // 60000, and -5 stores 0 in any field.
    const std::int32_t clamped = std::clamp(value, 0, field.maximum);
    if (field.width == 4) {
        Write<std::int32_t>(object + field.offset, clamped);
    } else {
        Write<std::uint16_t>(object + field.offset, static_cast<std::uint16_t>(clamped));
    }
}

namespace {

// The current officer's record address, or 0.
std::uint64_t CurrentOfficer() {
    // An explicit target wins over the last played officer; with neither set, the index is -1 and
    // no record is returned.
    const std::int32_t index = g_officer_target >= 0 ? g_officer_target : g_last_played;
    const std::uint64_t table = Slot(kOfficerSlot);
    if (index < 0 || index >= kOfficerCount || table == 0) {
        return 0;
    }
    const std::uint64_t record = table + static_cast<std::uint64_t>(index) * kOfficerSize;
    // The whole record must be reachable, because the officer functions below index its bytes
    // directly without further checks.
    return Span(record, kOfficerSize) != nullptr ? record : 0;
}

// The record of mount kind k in the mount table, or 0.
std::uint64_t MountRecord(std::int32_t kind) {
    const std::uint64_t table = Slot(kMountSlot);
    if (kind < 0 || kind >= kMountCount || table == 0) {
        return 0;
    }
    const std::uint64_t record = table + static_cast<std::uint64_t>(kind) * kMountSize;
    return Span(record, kMountSize) != nullptr ? record : 0;
}

// An owned-mount window as host bytes (the whole window mapped), or null.
std::uint8_t* Window(int which) {
    // Window 0 lies at a fixed offset inside the object in the save slot; window 1 is the object
    // in its own slot. A zero slot yields null through Span.
    if (which == 0) {
        const std::uint64_t save = Slot(kSaveSlot);
        return save != 0 ? Span(save + kWindow1Offset, kWindow1Size) : nullptr;
    }
    return Span(Slot(kWindow2Slot), kWindow2Size);
}

std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
void PutLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Whether the owned-mount record at p belongs to mount kind `kind` with the table's keys.
bool OwnedMatch(const std::uint8_t* p, std::int32_t kind, std::uint16_t key_a,
                std::uint16_t key_b) {
    // Bit 0 of the first byte marks the record as in use. The kind and the two keys are
    // little-endian 16-bit values at bytes 2, 6 and 8.
    return (p[0] & 1) != 0 && Le16(p + 2) == kind && Le16(p + 6) == key_a && Le16(p + 8) == key_b;
}

} // namespace

std::int32_t OfficerTarget() {
    return g_officer_target;
}

void SetOfficerTarget(std::int32_t index) {
    // For example, 200 becomes 81 and -7 becomes -1, which follows the last played officer.
    g_officer_target = index < 0 ? -1 : std::min(index, kOfficerCount - 1);
}

std::string OfficerName(std::int32_t index) {
    if (index < 0 || index >= kOfficerCount) {
        return {};
    }
    return "Officer " + std::to_string(index + 1);
}

bool GetOfficer(Officer& out) {
    const std::uint64_t r = CurrentOfficer();
    if (r == 0) {
        return false;
    }
    // Level and leadership are stored zero-based and reported plus one; the leadership EXP at 0x74
    // is not read into the snapshot.
    const auto* p = reinterpret_cast<const std::uint8_t*>(r);
    std::uint32_t exp = 0;
    std::memcpy(&exp, p + 0x70, 4);
    out.level = p[0x6B] + 1;
    out.leadership = p[0x6C] + 1;
    out.exp = static_cast<std::int32_t>(exp);
    out.attack = Le16(p + 0x60);
    out.defense = Le16(p + 0x62);
    out.health = Le16(p + 0x64);
    for (int k = 0; k < 4; ++k) {
        out.skills[k] = p[0x66 + k];
    }
    return true;
}

void SetOfficerLevel(std::int32_t level) {
    if (const std::uint64_t r = CurrentOfficer()) {
        auto* p = reinterpret_cast<std::uint8_t*>(r);
        // Level 3 stores byte 2 and EXP kLevelExp[2] + 1 = 1011; inputs of 0 or 200 clamp to 1 and
        // 150.
        const std::int32_t l = std::clamp(level, 1, 150);
        p[0x6B] = static_cast<std::uint8_t>(l - 1);
        const std::uint32_t exp = kLevelExp[static_cast<std::size_t>(l - 1)] + 1;
        std::memcpy(p + 0x70, &exp, 4);
    }
}

void SetOfficerLeadership(std::int32_t level) {
    if (const std::uint64_t r = CurrentOfficer()) {
        auto* p = reinterpret_cast<std::uint8_t*>(r);
        const std::int32_t l = std::clamp(level, 1, 99);
        p[0x6C] = static_cast<std::uint8_t>(l - 1);
        // Leadership EXP goes to 0x74, beside the level EXP at 0x70. For example, leadership 5
        // stores byte 4 and 124 + 1 = 125.
        const std::uint32_t exp = kLeadershipExp[static_cast<std::size_t>(l - 1)] + 1;
        std::memcpy(p + 0x74, &exp, 4);
    }
}

void SetOfficerStat(Stat stat, std::int32_t value) {
    const std::uint64_t r = CurrentOfficer();
    if (r == 0 || stat < 0 || stat > 2) {
        return;
    }
    // Attack, defense and health are consecutive little-endian 16-bit fields from 0x60, each
    // clamped to 1..1500.
    PutLe16(reinterpret_cast<std::uint8_t*>(r) + 0x60 + 2 * stat,
            static_cast<std::uint16_t>(std::clamp(value, 1, 1500)));
}

void SetOfficerSkill(std::int32_t skill, std::int32_t level) {
    const std::uint64_t r = CurrentOfficer();
    if (r == 0 || skill < 0 || skill > 3) {
        return;
    }
    auto* p = reinterpret_cast<std::uint8_t*>(r);
    const auto v = static_cast<std::uint8_t>(std::clamp(level, 0, 100));
    p[0x66 + skill] = v;
    // The companion byte at 0x1A + skill is only ever raised to at least the new level, never
    // lowered.
    p[0x1A + skill] = std::max(p[0x1A + skill], v);
}

void MaxAllOfficers() {
    const std::uint64_t table = Slot(kOfficerSlot);
    // The whole table must be reachable at once; otherwise no officer is changed.
    std::uint8_t* base = table != 0 ? Span(table, kOfficerSize * kOfficerCount) : nullptr;
    if (base == nullptr) {
        return;
    }
    for (std::int32_t i = 0; i < kOfficerCount; ++i) {
        std::uint8_t* p = base + static_cast<std::size_t>(i) * kOfficerSize;
        // These equal kLevelExp[149] + 1 and kLeadershipExp[98] + 1, the same values that
        // SetOfficerLevel(150) and SetOfficerLeadership(99) write.
        const std::uint32_t exp = 358701, lead_exp = 1065;
        std::memcpy(p + 0x70, &exp, 4);
        std::memcpy(p + 0x74, &lead_exp, 4);
        p[0x6B] = 149;
        p[0x6C] = 98;
        for (int k = 0; k < 3; ++k) {
            PutLe16(p + 0x60 + 2 * k, 1500);
        }
        for (int k = 0; k < 4; ++k) {
            p[0x66 + k] = 100;
            p[0x1A + k] = 100;
        }
    }
}

std::int32_t StartMount() {
    std::uint8_t* block = Block();
    if (block == nullptr) {
        return -2;
    }
    // Byte 23 of the block holds the start mount; 255, or anything not below kMountCount, reads as
    // -1.
    return block[23] < kMountCount ? block[23] : -1;
}

void SetStartMount(std::int32_t kind) {
    if (std::uint8_t* block = Block()) {
        // Any kind outside 0..16 stores 255.
        block[23] = kind >= 0 && kind < kMountCount ? static_cast<std::uint8_t>(kind) : 255;
    }
}

std::int32_t MountCount() {
    return kMountCount;
}
std::int32_t MountAbilityCount() {
    return kAbilityCount;
}

std::string MountName(std::int32_t kind) {
    if (kind < 0 || kind >= kMountCount) {
        return {};
    }
    if (kind == 7) {
        return "Swiftmane";
    }
    // Kinds 0..6 are "Horse 1" to "Horse 7", and kinds 8..16 are "Mount 1" to "Mount 9".
    return kind < 7 ? "Horse " + std::to_string(kind + 1) : "Mount " + std::to_string(kind - 7);
}

std::string MountAbilityName(std::int32_t ability) {
    if (ability < 0 || ability >= kAbilityCount) {
        return "None";
    }
    return "Ability " + std::to_string(ability + 1);
}

std::string MountAbilityHelp(std::int32_t ability) {
    if (ability < 0 || ability >= kAbilityCount) {
        return "An empty slot.";
    }
    return "Mount ability " + std::to_string(ability + 1) + ".";
}

bool GetMount(std::int32_t kind, Mount& out) {
    const std::uint64_t r = MountRecord(kind);
    if (r == 0) {
        return false;
    }
    const auto* t = reinterpret_cast<const std::uint8_t*>(r);
    // Starts from the table values, then lets the first matching owned record in window 0 override
    // them; window 1 is not consulted when reading.
    out = Mount{};
    out.speed = Le16(t + 0x08);
    out.power = Le16(t + 0x0E);
    for (int a = 0; a < 4; ++a) {
        out.abilities[a] = t[0x12 + a] == 255 ? -1 : t[0x12 + a];
    }
    if (const std::uint8_t* w = Window(0)) {
        // Scans every byte offset, not record strides, and stops at the first match; the bound
        // keeps all 18 record bytes inside the window.
        for (std::uint64_t at = 0; at + kOwnedSize <= kWindow1Size; ++at) {
            const std::uint8_t* p = w + at;
            if (OwnedMatch(p, kind, Le16(t + 0x0A), Le16(t + 0x0C))) {
                out.speed = Le16(p + 4);
                out.power = Le16(p + 10);
                for (int a = 0; a < 4; ++a) {
                    out.abilities[a] = p[14 + a] == 255 ? -1 : p[14 + a];
                }
                out.owned = true;
                break;
            }
        }
    }
    return true;
}

void SetMount(std::int32_t kind, const Mount& mount) {
    const std::uint64_t r = MountRecord(kind);
    if (r == 0) {
        return;
    }
    auto* t = reinterpret_cast<std::uint8_t*>(r);
    const auto speed = static_cast<std::uint16_t>(std::clamp(mount.speed, 1, 999));
    const auto power = static_cast<std::uint16_t>(std::clamp(mount.power, 1, 999));
    std::uint8_t abilities[4];
    for (int a = 0; a < 4; ++a) {
        const std::int32_t v = mount.abilities[a];
        // Ability indices outside 0..34, including -1, are stored as 255.
        abilities[a] = v >= 0 && v < kAbilityCount ? static_cast<std::uint8_t>(v) : 255;
    }
    // The keys are taken from the table record before it is rewritten. Every matching record in
    // both windows is updated, not only the first.
    const std::uint16_t key_a = Le16(t + 0x0A), key_b = Le16(t + 0x0C);
    const std::uint64_t sizes[2] = {kWindow1Size, kWindow2Size};
    for (int which = 0; which < 2; ++which) {
        std::uint8_t* w = Window(which);
        if (w == nullptr) {
            continue;
        }
        for (std::uint64_t at = 0; at + kOwnedSize <= sizes[which]; ++at) {
            std::uint8_t* p = w + at;
            if (OwnedMatch(p, kind, key_a, key_b)) {
                PutLe16(p + 4, speed);
                PutLe16(p + 10, power);
                std::memcpy(p + 14, abilities, 4);
            }
        }
    }
    // The table record is written last, after the keys used for matching were read from it.
    PutLe16(t + 0x08, speed);
    PutLe16(t + 0x0E, power);
    std::memcpy(t + 0x12, abilities, 4);
}

void MatchHorsesToSwiftmane() {
    Mount swiftmane;
    if (!GetMount(7, swiftmane)) {
        return;
    }
    // Horse kinds 0..6 take speed and power from kind 7, using its owned copy when one exists;
    // each horse keeps its own abilities.
    for (std::int32_t kind = 0; kind <= 6; ++kind) {
        Mount mount;
        if (GetMount(kind, mount)) {
            mount.speed = swiftmane.speed;
            mount.power = swiftmane.power;
            SetMount(kind, mount);
        }
    }
}

std::uint32_t LevelExp(std::int32_t n) {
    // Indices outside the table return 0 rather than failing.
    return n >= 0 && n < 150 ? kLevelExp[static_cast<std::size_t>(n)] : 0;
}
std::uint32_t LeadershipExp(std::int32_t n) {
    return n >= 0 && n < 99 ? kLeadershipExp[static_cast<std::size_t>(n)] : 0;
}

std::int32_t LastPlayedOfficer() {
    return g_last_played;
}
std::int32_t OfficerCount() {
    return kOfficerCount;
}

namespace Testing {
// Clearing g_block makes the next Block() resolve it again. The aura records are forgotten without
// clearing any bits in game memory.
void Reset() {
    for (auto& flag : g_enabled) {
        flag.store(false);
    }
    for (auto& factor : g_factors) {
        factor.store(1);
    }
    g_aura_mode.store(0);
    g_aura_colour.store(0);
    g_last_played = -1;
    g_officer_target = -1;
    g_block = nullptr;
    g_aura = {};
}
} // namespace Testing

} // namespace VtCheats
