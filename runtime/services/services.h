#pragma once

// System, user and dialog services, and the offline answers of the network and
// online-service libraries: the game runs as one local user with everything
// installed and no network. Dialogs complete at once with a fixed answer (or
// stay open until the game closes them), text input goes to the window's
// on-screen entry, trophies become achievements, and a request to start
// another executable restarts the host.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {

/// The import lookup of the service table (system, user, dialog, trophy,
/// PlayGo, device, network and online names). With VT_ONLINE on (beginning with
/// 1, t or y, as the class layer reads it), network and online names are first asked
/// of the HLE symbol table.
void* runtime_services_resolve(const char* canonical_name);

/// The import lookup of services the host never implements (streaming, video
/// recording, screenshots, content export, sharing dialogs, ...).
void* runtime_offline_resolve(const char* canonical_name);

/// Counter lines of the two tables.
void runtime_services_report(void);
void runtime_offline_report(void);

/// 1 while the save-data dialog runs in mode 5 (saving), else 0.
int runtime_save_in_progress(void);

} // extern "C"

namespace Kv8Services {

// ---- ids ----

/// A new object id from the counter shared by every service family (starts at 1).
std::uint32_t NewId();

// ---- hooks onto neighbouring parts (defaults: the real implementations) ----

using ResolveFn = void* (*)(const char* name);
using VoidFn = void (*)();
using UnlockFn = void (*)(int id);
using TextBeginFn = int (*)(const char* initial_text, const char* title);
using TextPollFn = int (*)(char* buffer, std::size_t capacity);
using SymbolFn = const char* (*)(const char* canonical_name);

/// Maps canonical import names to symbol names (default: runtime_symbol of the
/// import-name table when it is linked; names it lacks are compared as given).
void SetSymbolMapper(SymbolFn fn);

/// The HLE symbol lookup asked first for online names (default vtgpu_resolve).
void SetOnlineResolver(ResolveFn fn);
/// Achievement loading and unlocking (defaults: runtime_achievements_register / _unlock).
void SetAchievements(VoidFn register_fn, UnlockFn unlock_fn);
/// The on-screen text entry (defaults: vtgpu_text_input_begin / _poll).
void SetTextInput(TextBeginFn begin, TextPollFn poll);
/// The restart that ends the host (start-up sets runtime_restart; default:
/// RestartThroughCommand, which is what runtime_restart does).
void SetRestart(VoidFn fn);
/// The restart LoadExec uses now.
VoidFn CurrentRestart();

// ---- restart ----

/// Splits a command line into arguments with the Windows rules (the first
/// argument ends at the first blank or closing quote; later ones honour quotes,
/// backslash runs before a quote and "" inside quotes).
std::vector<std::string> SplitCommandLine(const char* command_line);

/// Starts VT_RESTART_COMMAND (split into arguments, no shell) with the host's
/// standard handles and environment and ends the host with code 0; on failure
/// the error goes to standard error and the host ends with code 1.
[[noreturn]] void RestartThroughCommand();
/// The same when the player asks for it (the in-game menu): the game did not choose to end,
/// and the exit hooks are told so.
[[noreturn]] void RestartForPlayer();

// ---- text conversion ----

/// UTF-16 to UTF-8: converts units until a 0 unit or count units; stops before
/// a character when fewer than 5 bytes of capacity are left; a valid pair
/// becomes four bytes and a lone surrogate the three-byte form of its own unit
/// (not valid UTF-8: Utf8ToUtf16 turns it back into that unit, and
/// ReplaceEncodedSurrogates makes it fit for display). The target is always
/// terminated (capacity > 0). Returns the bytes written before the terminator.
/// A null source or count 0 gives "".
std::size_t Utf16ToUtf8(const char16_t* source, std::size_t count, char* target,
                        std::size_t capacity);

/// UTF-8 to UTF-16: at most max_units units, then a terminating 0 at the index
/// after the last unit written (the target holds max_units + 1 units). The
/// three-byte form of a surrogate unit gives that unit. Each maximal malformed
/// subsequence (invalid lead, over-long form, beyond U+10FFFF, missing
/// continuation) becomes U+FFFD. A character that
/// needs a surrogate pair is written only when both units fit. Returns the
/// units written.
std::size_t Utf8ToUtf16(const char* source, char16_t* target, std::size_t max_units);

/// Replaces, in place, every three-byte form of a surrogate unit with U+FFFD (also
/// three bytes), so that text from Utf16ToUtf8 is valid UTF-8 for the window and the log.
void ReplaceEncodedSurrogates(char* text);

// ---- state for tests ----

/// Re-reads VT_ONLINE and forgets every dialog, text-input, PlayGo, login and
/// counter state (the id counter keeps counting).
void ResetForTests();

} // namespace Kv8Services
