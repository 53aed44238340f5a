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
constexpr std::uint64_t kPlayerCountOffset = 0x5B0;
constexpr std::uint64_t kPlayerOfficer = 0x108;
constexpr std::uint64_t kPlayerUnit = 0x11C;
constexpr std::uint64_t kTessar = 0x2B4;
constexpr std::uint64_t kTessarMax = 0x2B5;
constexpr std::uint64_t kRage = 0x2B8;
constexpr std::uint64_t kRageMax = 0x2BC;
constexpr std::uint64_t kRageMode = 0x2C8;

constexpr std::int32_t kOfficerCount = 82;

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

std::array<std::atomic<bool>, kCheatCount> g_enabled{};
std::array<std::atomic<std::int32_t>, kMultiplierCount> g_factors{1, 1, 1};
std::atomic<std::int32_t> g_aura_mode{0};
std::atomic<std::int32_t> g_aura_colour{0};
std::int32_t g_last_played = -1;
std::uint8_t* g_block = nullptr;

struct AuraRecord {
    std::uint64_t address = 0;
    std::uint16_t mask = 0;
};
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
        if (address >= image && address - image <= size && length <= size - (address - image)) {
            return reinterpret_cast<std::uint8_t*>(address);
        }
    }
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
    if (base == nullptr || slot + 8 > size) {
        return 0;
    }
    std::uint64_t value = 0;
    std::memcpy(&value, base + slot, 8);
    return value;
}

template <typename T>
bool Read(std::uint64_t address, T& value) {
    const std::uint8_t* p = Span(address, sizeof(T));
    if (p == nullptr) {
        return false;
    }
    std::memcpy(&value, p, sizeof(T));
    return true;
}

template <typename T>
void Write(std::uint64_t address, T value) {
    if (std::uint8_t* p = Span(address, sizeof(T))) {
        std::memcpy(p, &value, sizeof(T));
    }
}

template <typename T>
void Copy(std::uint64_t from, std::uint64_t to) {
    T value{};
    if (Read(from, value)) {
        Write(to, value);
    }
}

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
    const bool in_table = battle != 0 && record.address >= table &&
                          record.address - table < kCharacterSize * kCharacterCount &&
                          (record.address - table) % kCharacterSize == 0;
    if (in_table && record.address % 2 == 0) {
        if (auto* word = reinterpret_cast<std::uint16_t*>(Span(record.address, 2))) {
            __atomic_fetch_and(word, static_cast<std::uint16_t>(~record.mask), __ATOMIC_SEQ_CST);
        }
    }
    record = {};
}

void AuraStep(int slot, std::uint64_t battle, std::uint64_t player, std::uint32_t unit) {
    AuraRecord& record = g_aura[static_cast<std::size_t>(slot)];
    const std::int32_t mode = g_aura_mode.load();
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
    const bool wanted = target != 0 && (mode == 2 || (mode == 1 && rage != 0));
    if (record.mask != 0 && (!wanted || record.mask != bit || record.address != target)) {
        ClearAura(record, battle);
    }
    if (wanted && record.mask == 0 && target % 2 == 0) {
        auto* word = reinterpret_cast<std::uint16_t*>(Span(target, 2));
        if (word != nullptr && (__atomic_load_n(word, __ATOMIC_SEQ_CST) & bit) == 0) {
            __atomic_fetch_or(word, bit, __ATOMIC_SEQ_CST);
            record = {target, bit};
        }
    }
}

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
    return Slot(kBattleSlot) != 0 && Slot(kPlayerSlot) != 0;
}

void Tick() {
    std::uint8_t* const block = Block();
    const std::uint64_t battle = Slot(kBattleSlot);
    const std::uint64_t player = Slot(kPlayerSlot);
    std::array<std::uint32_t, 2> units{kUnitCount, kUnitCount};
    std::int32_t side = -1;
    if (battle == 0 || player == 0) {
        g_aura = {};
    } else {
        std::uint32_t players = 0;
        Read(player + kPlayerCountOffset, players);
        for (std::uint32_t i = 0; i < std::min<std::uint32_t>(players, 2); ++i) {
            const std::uint64_t record = player + i * kPlayerSize;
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
            if (g_enabled[MaxRageGauge].load() ||
                (g_enabled[InfiniteRageDuration].load() && rage != 0)) {
                Copy<std::uint32_t>(record + kRageMax, record + kRage);
            }
            AuraStep(static_cast<int>(i), battle, record, unit);
        }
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
    const std::int32_t clamped = std::clamp(value, 0, field.maximum);
    if (field.width == 4) {
        Write<std::int32_t>(object + field.offset, clamped);
    } else {
        Write<std::uint16_t>(object + field.offset, static_cast<std::uint16_t>(clamped));
    }
}

std::int32_t LastPlayedOfficer() {
    return g_last_played;
}
std::int32_t OfficerCount() {
    return kOfficerCount;
}

namespace Testing {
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
    g_block = nullptr;
    g_aura = {};
}
} // namespace Testing

} // namespace VtCheats
