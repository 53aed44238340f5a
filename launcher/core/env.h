// The environment that a game start hands to the tools and the host: the
// writer that records every variable the launcher sets (so that the next start
// after a restart can undo them), the undo itself, the user's extra variables,
// and the small text helpers that read settings for it.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "launcher/core/process.h"

namespace kv8l {

// Names of the variables in which a start records what it set.
inline constexpr const char16_t* kLauncherVars = u"KV8_LAUNCHER_VARS";
inline constexpr const char16_t* kLauncherOrigPrefix = u"KV8_LAUNCHER_ORIG_";

// Sets variables in an environment map and remembers their names; the first
// Set of a name saves the value it replaced under KV8_LAUNCHER_ORIG_<name>.
class EnvWriter {
public:
    explicit EnvWriter(EnvMap& env) : env_(env) {}

    void Set(const Wide& name, const Wide& value);
    // Stores KV8_LAUNCHER_VARS ("A;B;C;") when anything was set.
    void Finish();

    const std::set<Wide, EnvLess>& Names() const {
        return names_;
    }

private:
    EnvMap& env_;
    std::set<Wide, EnvLess> names_;
};

// Gives back every variable that the previous start recorded in
// KV8_LAUNCHER_VARS: its saved value, or removes it when it had none.
void UndoLauncherVars(EnvMap& env);

// The `extra_env` setting: NAME=VALUE tokens separated by white space; tokens
// without '=' or beginning with '=' are skipped. Stored, not recorded.
void ApplyExtraEnv(EnvMap& env, const std::string& extra);

// Whether a mod may set this variable for the host: only the host's own VT_
// switches of an allow-list (looks, play and memory sizes). Never a switch
// that names a file, folder or command, the launcher's KV8_ variables, the
// dynamic loader's, the interpreter's or the system's.
bool ModMaySet(const std::string& name);

// The value of the last line "key=..." of an ini text whose value begins with
// a match of `pattern` (ECMAScript), as matched; empty when none.
std::string IniLast(const std::string& text, const std::string& key, const std::string& pattern);

// A model-pool value: a size, or a size and a second size after a comma; each
// decimal, octal (leading 0) or hexadecimal ("0x"). False (outputs untouched)
// when the text is not one, or a number does not fit in 64 bits.
bool ParsePool(const std::string& text, std::uint64_t& first, std::uint64_t& second,
               bool& hasSecond);

// The larger of two model pools, in "0x.." form; a value that does not parse
// leaves the other one as it is.
std::string MergePool(const std::string& a, const std::string& b);

} // namespace kv8l
