// The CHEATS and AMBITION tabs: the cheat engine's flags, multipliers, aura and resources.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "extras/vt_cheats.h"
#include "extras/vtport_overlay_pages.h"
#include "extras/vtport_overlay_state.h"

namespace VtOverlay {
namespace {

// Returns one shared list, built on first use, so that the option texts, the index-to-value map
// and the value-to-index map all use the same eight factors in the same order.
const std::vector<s32>& Factors() {
    static const std::vector<s32> factors = {1, 2, 3, 5, 10, 20, 50, 100};
    return factors;
}

std::vector<std::string> FactorTexts() {
    std::vector<std::string> texts;
    for (s32 f : Factors()) {
        // Factor 1 is labelled as the game's own value; every other entry reads like "x10".
        texts.push_back(f == 1 ? "x1 (game)" : "x" + std::to_string(f));
    }
    return texts;
}

// Greys out a row and tags it "UNAVAILABLE" when the cheat hooks are absent; with hooks present
// the row is left exactly as built.
void Unavailable(Row& row, bool hooks) {
    if (!hooks) {
        row.enabled = false;
        row.tag = "UNAVAILABLE";
    }
}

Row Multiplier(const std::string& label, VtCheats::Multiplier m, const std::string& help) {
    // The menu works in option indices while the cheat stores the factor itself: to_value turns an
    // index into a factor and to_index turns a factor back into an index, e.g. index 4 gives 10
    // and 10 gives 4.
    return Choice(
        label, FactorTexts(), VtCheats::Factor(m), help,
        [](s32 i) { return Factors()[static_cast<std::size_t>(std::clamp<s32>(i, 0, 7))]; },
        [](s32 v) {
            const auto& f = Factors();
            // The position of the stored factor in the list becomes the index of the selected
            // option.
            return static_cast<s32>(std::find(f.begin(), f.end(), v) - f.begin());
        });
}

// OFFICERS tab: when "max all officers" was first pressed (0: not armed).
s64 armed = 0;
// Five seconds in nanoseconds: a second press within this window confirms "max all officers", and
// a later press arms it again.
constexpr s64 kConfirmNs = 5'000'000'000;
// HORSES tab: the mount kind shown, and the starting-mount option.
s32 kind = 7;
// Atomic because Choice binds to a std::atomic<s32>; HorsesTab rewrites it from the game on every
// build, so it only carries the index between a build and the row's change.
std::atomic<s32> start_index{0};

// The labels of the four movement skills.
constexpr const char* kSkillNames[4] = {"Movement skill 1", "Movement skill 2", "Movement skill 3",
                                        "Movement skill 4"};

// A greyed-out Choice row whose only option is "--", used in place of rows that need data that
// cannot be read yet.
Row Disabled(const std::string& label, const std::string& help) {
    Row row;
    row.kind = Row::Choice;
    row.label = label;
    row.options = {"--"};
    row.help = help;
    row.enabled = false;
    return row;
}

// A stepper over one officer value: each step reads the officer again.
Row OfficerStepper(const std::string& label, s32 value, const std::string& help,
                   void (*apply)(const VtCheats::Officer&, s32)) {
    // The step reads the officer again when it fires rather than using the value captured at build
    // time, so each step starts from the current stat; when no officer can be read the step does
    // nothing.
    return Stepper(label, std::to_string(value), help, [apply](s32 d) {
        VtCheats::Officer officer;
        if (VtCheats::GetOfficer(officer)) {
            apply(officer, d);
        }
    });
}

} // namespace

// Puts the officer confirmation, the shown mount kind and the starting-mount index back to their
// start values so that tests start from the same state.
void Testing::ResetCheatPages() {
    armed = 0;
    kind = 7;
    start_index.store(0);
}

Rows OfficersTab() {
    Rows rows;
    rows.push_back(MakeHeader("Officer (kept with your next save)"));
    const s32 target = VtCheats::OfficerTarget();
    const s32 last = VtCheats::LastPlayedOfficer();
    // A target of 0 or more names the picked officer; -1 falls back to the last played officer, or
    // to a hint when there is none yet (last < 0).
    const std::string who = target >= 0 ? VtCheats::OfficerName(target)
                            : last < 0  ? "Your officer (after a battle)"
                                        : "Your officer: " + VtCheats::OfficerName(last);
    rows.push_back(Stepper("Officer", who,
                           "Your officer is the one you played last. Left/right picks any other "
                           "officer.",
                           [](s32 d) {
                               // Left and right move the target within -1..OfficerCount()-1, so
                               // stepping left from officer 0 goes back to -1, which shows the
                               // last played officer.
                               VtCheats::SetOfficerTarget(std::clamp(VtCheats::OfficerTarget() + d,
                                                                     -1,
                                                                     VtCheats::OfficerCount() - 1));
                           }));
    // Every stat row below needs a readable officer; when none can be read, a single disabled
    // "Stats" row explains how to get one.
    VtCheats::Officer officer;
    if (VtCheats::GetOfficer(officer)) {
        const std::string stat_help = "Steps of 50 (up to 1,500).";
        rows.push_back(OfficerStepper(
            "Level", officer.level, "Sets the level and its EXP.",
            [](const VtCheats::Officer& o, s32 d) { VtCheats::SetOfficerLevel(o.level + d); }));
        rows.push_back(OfficerStepper("Leadership", officer.leadership, "Leadership level (1-99).",
                                      [](const VtCheats::Officer& o, s32 d) {
                                          VtCheats::SetOfficerLeadership(o.leadership + d);
                                      }));
        rows.push_back(OfficerStepper(
            "Health", officer.health, stat_help, [](const VtCheats::Officer& o, s32 d) {
                // Each step moves the stat by 50, e.g. health 700 stepped right once asks for 750;
                // limits are left to SetOfficerStat.
                VtCheats::SetOfficerStat(VtCheats::Health, o.health + 50 * d);
            }));
        rows.push_back(OfficerStepper(
            "Attack", officer.attack, stat_help, [](const VtCheats::Officer& o, s32 d) {
                VtCheats::SetOfficerStat(VtCheats::Attack, o.attack + 50 * d);
            }));
        rows.push_back(OfficerStepper(
            "Defense", officer.defense, stat_help, [](const VtCheats::Officer& o, s32 d) {
                VtCheats::SetOfficerStat(VtCheats::DefenseStat, o.defense + 50 * d);
            }));
        // k is captured by value so that each of the four rows steps its own skill slot by 5 per
        // press.
        for (s32 k = 0; k < 4; ++k) {
            rows.push_back(Stepper(kSkillNames[k], std::to_string(officer.skills[k]),
                                   "Movement skill level, steps of 5 (up to 100).", [k](s32 d) {
                                       VtCheats::Officer o;
                                       if (VtCheats::GetOfficer(o)) {
                                           VtCheats::SetOfficerSkill(k, o.skills[k] + 5 * d);
                                       }
                                   }));
        }
        rows.push_back(
            Action("Max this officer",
                   "Level 150, leadership 99, health/attack/defense 1,500, skills 100.", [] {
                       VtCheats::SetOfficerLevel(150);
                       VtCheats::SetOfficerLeadership(99);
                       // Sets the first three Stat values (0, 1 and 2) to 1,500, one call each.
                       for (int s = 0; s < 3; ++s) {
                           VtCheats::SetOfficerStat(static_cast<VtCheats::Stat>(s), 1500);
                       }
                       for (int k = 0; k < 4; ++k) {
                           VtCheats::SetOfficerSkill(k, 100);
                       }
                       std::printf("Menu: cheat max officer\n");
                   }));
    } else {
        rows.push_back(Disabled(
            "Stats",
            "Play a battle to edit your officer, or pick one above (a save must be loaded)."));
    }
    rows.push_back(MakeHeader("Every officer"));
    const s64 now = Detail::Now();
    // The label and the CONFIRM tag show the armed state only while the five-second window is
    // still open; e.g. a first press at t=10 s followed by another at t=13 s maxes every officer,
    // but one at t=16 s only arms it again.
    const bool confirming = armed != 0 && now - armed < kConfirmNs;
    Row all = Action(confirming ? "Are you sure? Press again: this cannot be undone"
                                : "Max all officers (cannot be undone)...",
                     "Every officer: level 150, leadership 99, health/attack/defense 1,500, "
                     "movement skills 100. Asks first. Kept with your next save: there is no way "
                     "back (back up your save first if unsure).",
                     [] {
                         const s64 t = Detail::Now();
                         // A press with nothing armed, or after the window has run out, only
                         // records the time; the next press inside the window clears armed before
                         // the irreversible call, so a third press has to arm again.
                         if (armed == 0 || t - armed >= kConfirmNs) {
                             armed = t;
                             return;
                         }
                         armed = 0;
                         VtCheats::MaxAllOfficers();
                         std::printf("Menu: cheat max all officers\n");
                     });
    if (confirming) {
        all.tag = "CONFIRM";
    }
    rows.push_back(std::move(all));
    return rows;
}

Rows HorsesTab() {
    Rows rows;
    VtCheats::Mount mount;
    // Reading the mount shown by `kind` is also how the tab checks that a save is loaded; when it
    // fails, the tab is a single disabled row.
    if (!VtCheats::GetMount(kind, mount)) {
        rows.push_back(Disabled("Mounts", "Load a save first."));
        return rows;
    }
    rows.push_back(MakeHeader("Story / Tessar"));
    const s32 start = VtCheats::StartMount();
    // Option 0 is "Officer's own", so a start mount k is shown as index k+1 and -1 as index 0; -2
    // also lands on index 0, and that row is then disabled below.
    start_index.store(start < 0 ? 0 : start + 1);
    std::vector<std::string> options = {"Officer's own"};
    for (s32 k = 0; k < VtCheats::MountCount(); ++k) {
        options.push_back(VtCheats::MountName(k));
    }
    Row start_row = Choice("Starting mount (Story / Tessar)", options, start_index,
                           "The horse you start on in Story and Tessar modes, where the game "
                           "picks one per officer (only " +
                               VtCheats::OfficerName(0) + " and " + VtCheats::OfficerName(1) +
                               " ride Swiftmane). Applies from the next battle. Ambition and Free "
                               "mode use your stable as usual.");
    // options is copied into the handler because the local vector is gone once the tab is built;
    // i-1 turns the index back into a mount, so index 0 stores -1 and the range check keeps the
    // log text empty for an index outside the list.
    start_row.on_change = [options](s32 i) {
        VtCheats::SetStartMount(i - 1);
        const std::string text = i >= 0 && i < static_cast<s32>(options.size())
                                     ? options[static_cast<std::size_t>(i)]
                                     : "";
        std::printf("Menu: \"Starting mount\" -> %s\n", text.c_str());
    };
    if (start == -2) {
        start_row.enabled = false;
        start_row.tag = "UNAVAILABLE";
    }
    rows.push_back(std::move(start_row));
    rows.push_back(MakeHeader("All horses (kept with your next save)"));
    rows.push_back(Action("Give every horse Swiftmane's speed and power",
                          "Every horse (the plain ones, " + VtCheats::MountName(5) + " and " +
                              VtCheats::MountName(6) +
                              ") gets Swiftmane's speed and power; the other mounts keep theirs.",
                          [] {
                              VtCheats::MatchHorsesToSwiftmane();
                              std::printf("Menu: cheat horses -> Swiftmane speed/power\n");
                          }));
    rows.push_back(MakeHeader("Mount (kept with your next save)"));
    rows.push_back(
        Stepper("Mount", VtCheats::MountName(kind) + (mount.owned ? "" : " (not owned)"),
                "Left/right picks a mount. Changes apply to every one of that kind you "
                "own, and to new ones.",
                [](s32 d) { kind = std::clamp(kind + d, 0, VtCheats::MountCount() - 1); }));
    // Each step reads the mount again, moves the value by 10 and writes the whole mount back, so a
    // step never uses values captured when the row was built.
    rows.push_back(Stepper("Speed", std::to_string(mount.speed), "Steps of 10.", [](s32 d) {
        VtCheats::Mount m;
        if (VtCheats::GetMount(kind, m)) {
            m.speed += 10 * d;
            VtCheats::SetMount(kind, m);
        }
    }));
    rows.push_back(Stepper("Power", std::to_string(mount.power), "Steps of 10.", [](s32 d) {
        VtCheats::Mount m;
        if (VtCheats::GetMount(kind, m)) {
            m.power += 10 * d;
            VtCheats::SetMount(kind, m);
        }
    }));
    std::vector<std::string> abilities = {"None"};
    for (s32 a = 0; a < VtCheats::MountAbilityCount(); ++a) {
        abilities.push_back(VtCheats::MountAbilityName(a));
    }
    for (s32 slot = 0; slot < 4; ++slot) {
        Row row;
        row.kind = Row::Choice;
        row.label = "Ability " + std::to_string(slot + 1);
        row.options = abilities;
        // Option 0 is "None", so ability a is shown at index a+1 and an ability of -1 shows as
        // "None"; on_change subtracts the 1 again before storing.
        row.index = mount.abilities[slot] + 1;
        row.help = VtCheats::MountAbilityHelp(mount.abilities[slot]);
        row.on_change = [slot](s32 i) {
            VtCheats::Mount m;
            if (!VtCheats::GetMount(kind, m)) {
                return;
            }
            m.abilities[slot] = i - 1;
            VtCheats::SetMount(kind, m);
            std::printf("Menu: cheat %s ability %d -> %s\n", VtCheats::MountName(kind).c_str(),
                        slot + 1, VtCheats::MountAbilityName(i - 1).c_str());
        };
        rows.push_back(std::move(row));
    }
    return rows;
}

// Adds thousands separators to the magnitude and puts the sign back in front, e.g. 1234567 gives
// "1234567", then a comma at 4 ("1234,567"), then at 1 ("1,234,567"); values under 1,000 are left
// as they are.
std::string Grouped(s64 value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return value < 0 ? "-" + digits : digits;
}

// Adds a stepper when the resource can be read, otherwise a disabled "--" row asking for a save.
void AddResource(Rows& rows, VtCheats::Resource resource, const std::string& label, s32 step,
                 const std::string& help) {
    s32 value = 0;
    if (VtCheats::GetResource(resource, value)) {
        rows.push_back(Stepper(label, Grouped(value), help, [resource, step](s32 d) {
            s32 current = 0;
            if (VtCheats::GetResource(resource, current)) {
                // Each step reads the resource again and adds d times step, e.g. Gold at 25,000
                // stepped right once asks for 35,000; limits are left to SetResource.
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
    // Read once per build; each cheat that needs the hooks is greyed out by Unavailable right
    // after it is pushed, which is why every such call comes straight after its push_back.
    const bool hooks = VtCheats::HooksAvailable();
    Rows rows;
    // The header text depends on whether a battle is running when the tab is built, so it changes
    // between frames.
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
        // The preset streaks; when the current streak is not among them it is inserted in sorted
        // order so that the selected index below always finds it, e.g. a streak of 45 gives {1,
        // 29, 45, 59, 89, 99} and index 2.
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
            // A local that is separate from the HORSES tab's kind; it picks the mount whose name
            // is added to the presets 29, 59, 89 and 99, one win short of the 30, 60, 90 and 100
            // named in the help.
            const s32 kind = v == 29 ? 5 : v == 59 ? 6 : v == 89 ? 7 : v == 99 ? 16 : -1;
            row.options.push_back(std::to_string(v) +
                                  (kind >= 0 ? " (" + VtCheats::MountName(kind) + " next)" : ""));
        }
        row.index =
            static_cast<s32>(std::find(values.begin(), values.end(), streak) - values.begin());
        // values is copied into the handler because the tab's list is gone once the row is built;
        // an index outside it is ignored.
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
