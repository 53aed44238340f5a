// The CHEATS and AMBITION tabs: the cheat engine's flags, multipliers, aura and resources.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "extras/vt_cheats.h"
#include "extras/vtport_overlay_pages.h"

namespace VtOverlay {
namespace {

const std::vector<s32>& Factors() {
    static const std::vector<s32> factors = {1, 2, 3, 5, 10, 20, 50, 100};
    return factors;
}

std::vector<std::string> FactorTexts() {
    std::vector<std::string> texts;
    for (s32 f : Factors()) {
        texts.push_back(f == 1 ? "x1 (game)" : "x" + std::to_string(f));
    }
    return texts;
}

void Unavailable(Row& row, bool hooks) {
    if (!hooks) {
        row.enabled = false;
        row.tag = "UNAVAILABLE";
    }
}

Row Multiplier(const std::string& label, VtCheats::Multiplier m, const std::string& help) {
    return Choice(
        label, FactorTexts(), VtCheats::Factor(m), help,
        [](s32 i) { return Factors()[static_cast<std::size_t>(std::clamp<s32>(i, 0, 7))]; },
        [](s32 v) {
            const auto& f = Factors();
            return static_cast<s32>(std::find(f.begin(), f.end(), v) - f.begin());
        });
}

} // namespace

std::string Grouped(s64 value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return value < 0 ? "-" + digits : digits;
}

void AddResource(Rows& rows, VtCheats::Resource resource, const std::string& label, s32 step,
                 const std::string& help) {
    s32 value = 0;
    if (VtCheats::GetResource(resource, value)) {
        rows.push_back(Stepper(label, Grouped(value), help, [resource, step](s32 d) {
            s32 current = 0;
            if (VtCheats::GetResource(resource, current)) {
                const s32 wanted = current + d * step;
                VtCheats::SetResource(resource, wanted);
                std::printf("Menu: cheat resource %d -> %d\n", static_cast<int>(resource), wanted);
            }
        }));
        return;
    }
    Row row;
    row.kind = Row::Choice;
    row.label = label;
    row.options = {"--"};
    row.help = "Load a save first.";
    row.enabled = false;
    rows.push_back(std::move(row));
}

Rows CheatsTab() {
    using VtCheats::Enabled;
    const bool hooks = VtCheats::HooksAvailable();
    Rows rows;
    rows.push_back(
        MakeHeader(VtCheats::InBattle() ? "Battle (applied now)" : "Battle (applied in battles)"));
    rows.push_back(Toggle("Infinite health", Enabled(VtCheats::InfiniteHealth),
                          "Your health stays full (both players in two-player battles)."));
    rows.push_back(
        Toggle("Infinite allies' health", Enabled(VtCheats::InfiniteAlliesHealth),
               "Officers and soldiers on your side take no damage (the fallen stay down)."));
    rows.push_back(Toggle("Infinite Tessar", Enabled(VtCheats::InfiniteTessar),
                          "The Tessar gauge stays full: Tessar attacks as often as you like."));
    rows.push_back(
        Toggle("Max Rage gauge", Enabled(VtCheats::MaxRageGauge),
               "The Rage gauge stays full: Rage mode is always ready, and never runs out."));
    rows.push_back(Toggle(
        "Infinite Rage duration", Enabled(VtCheats::InfiniteRageDuration),
        "Once you enter Rage mode, it lasts until the battle ends (the gauge fills as usual)."));
    rows.push_back(Toggle("Super damage", Enabled(VtCheats::SuperDamage),
                          "Every hit defeats the enemy it lands on, officers included."));
    Unavailable(rows.back(), hooks);
    rows.push_back(Choice("Aura", {"Off", "While in Rage", "Always"}, VtCheats::AuraModeSetting(),
                          "The flame aura some enemy officers have (" + VtCheats::OfficerName(0) +
                              "), on your character: while Rage mode is active, or all the "
                              "time. Applied live."));
    rows.push_back(Choice("Aura colour", {"Red", "Blue"}, VtCheats::AuraColourSetting(),
                          "Red: the enraged officers' aura. Blue: the other aura the game has."));
    rows.push_back(
        Multiplier("Damage multiplier", VtCheats::Damage, "Damage your side deals to enemies."));
    Unavailable(rows.back(), hooks);
    rows.push_back(Multiplier("Defense multiplier", VtCheats::Defense,
                              "Damage your side takes is divided by this."));
    Unavailable(rows.back(), hooks);
    rows.push_back(MakeHeader("Experience"));
    rows.push_back(
        Toggle("Infinite EXP", Enabled(VtCheats::InfiniteExp),
               "Every EXP gain is the most there is: officers level up to the top quickly."));
    Unavailable(rows.back(), hooks);
    rows.push_back(Multiplier("EXP multiplier", VtCheats::Exp, "EXP officers gain, multiplied."));
    Unavailable(rows.back(), hooks);
    rows.push_back(MakeHeader("Resources (kept with your next save)"));
    AddResource(rows, VtCheats::Gold, "Gold", 10000, "Steps of 10,000 (up to 9,999,999).");
    AddResource(rows, VtCheats::Gems, "Gems", 10, "Steps of 10.");
    return rows;
}

Rows AmbitionTab() {
    Rows rows;
    rows.push_back(MakeHeader("Ambition Mode (kept with your next save)"));
    AddResource(rows, VtCheats::Fame, "Fame", 500, "Steps of 500.");
    AddResource(rows, VtCheats::FacilityMaterials, "Facility materials", 10, "Steps of 10.");
    AddResource(rows, VtCheats::WeaponMaterials, "Weapon materials", 10, "Steps of 10.");
    s32 streak = 0;
    if (VtCheats::GetResource(VtCheats::BattleStreak, streak)) {
        std::vector<s32> values = {1, 29, 59, 89, 99};
        if (std::find(values.begin(), values.end(), streak) == values.end()) {
            values.insert(std::lower_bound(values.begin(), values.end(), streak), streak);
        }
        Row row;
        row.kind = Row::Choice;
        row.label = "Battle streak";
        row.help = "Battles won in a row this sortie. Set it between two battles (not in camp, "
                   "where it is 0), then win the next battle: the game gives the mount for 30, "
                   "60, 90 or 100 in a row.";
        for (s32 v : values) {
            const s32 kind = v == 29 ? 5 : v == 59 ? 6 : v == 89 ? 7 : v == 99 ? 16 : -1;
            row.options.push_back(std::to_string(v) +
                                  (kind >= 0 ? " (" + VtCheats::MountName(kind) + " next)" : ""));
        }
        row.index =
            static_cast<s32>(std::find(values.begin(), values.end(), streak) - values.begin());
        row.on_change = [values](s32 i) {
            if (i < 0 || i >= static_cast<s32>(values.size())) {
                return;
            }
            VtCheats::SetResource(VtCheats::BattleStreak, values[static_cast<std::size_t>(i)]);
            std::printf("Menu: cheat battle streak -> %d\n", values[static_cast<std::size_t>(i)]);
        };
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace VtOverlay
