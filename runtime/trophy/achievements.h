#pragma once

// Trophies as achievements: unlock times kept per trophy and written to
// "achievements.json" in the user folder (replaced atomically after every new
// unlock), a toast per unlock, and the platinum trophy unlocked automatically
// once every other trophy is. Names come from "achievements/trophies.tsv" in
// the user folder; icons and the trophy count from the game's trophy package
// "/app0/sce_sys/trophy/trophy00.trp".

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {

/// The toast shown for an unlock: name, description ("" when none), grade
/// letter ('P', 'G', 'S', 'B' or 0), PNG bytes and size (null and 0 when
/// none). Called with the achievements lock held; the caller frees the icon.
typedef void (*runtime_achievement_notice_fn)(const char* name, const char* description, char grade,
                                              const void* icon, std::size_t icon_size);

/// Sets the toast operation (null: no toasts).
void runtime_achievements_set_notice(runtime_achievement_notice_fn fn);

/// Loads the input files (once per process).
void runtime_achievements_register(void);

/// Unlocks a trophy (ids of 128 or more are ignored).
void runtime_achievements_unlock(int id);

} // extern "C"

namespace Kv8Trophy {

constexpr int kMaxTrophies = 128;

/// Reads the trophy package: with id -1 the number of icons; with an id of 0
/// or more also that trophy's icon into icon (empty when none). -1 when the
/// package cannot be opened or is not one.
int ReadTrp(int id, std::vector<std::uint8_t>* icon);

/// Appends text as a JSON string literal.
void AppendJsonString(std::string& out, const char* text);

/// State queries for tests.
int Total();
int Platinum();
std::uint64_t UnlockTime(int id);
const char* Name(int id);
const char* Description(int id);
char Grade(int id);
bool Hidden(int id);

/// Forgets everything loaded (tests only).
void ResetForTests();

} // namespace Kv8Trophy
