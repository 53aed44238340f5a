/*
 * Builds and undoes the environment the launcher passes on. EnvWriter::Set records each name it
 * sets and, on the first Set, saves a differing earlier value under kLauncherOrigPrefix. Finish
 * writes the recorded names into kLauncherVars, so UndoLauncherVars can later restore or remove
 * them. ApplyExtraEnv adds the user's NAME=VALUE words, ModMaySet limits which switches a mod may
 * set, IniLast reads a key's last matching value from ini text, and ParsePool and MergePool
 * combine pool settings.
 */
#include "launcher/core/env.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <regex>
#include <vector>

namespace kv8l {

void EnvWriter::Set(const Wide& name, const Wide& value) {
    // A name already set through this writer is only overwritten: its saved original stays the
    // value from before the first Set.
    if (names_.count(name) != 0) {
        env_[name] = value;
        return;
    }
    names_.insert(name);
    const auto it = env_.find(name);
    // No original is saved when the name was absent or already held the same value; undo then
    // removes the name.
    if (it != env_.end() && it->second != value) {
        env_[Wide(kLauncherOrigPrefix) + name] = it->second;
    }
    env_[name] = value;
}

void EnvWriter::Finish() {
    if (names_.empty()) {
        return;
    }
    Wide list;
    // Every name ends with ';', giving "A;B;" for two names; undo skips the empty piece after the
    // last one.
    for (const Wide& name : names_) {
        list += name;
        list += u';';
    }
    env_[kLauncherVars] = list;
}

void UndoLauncherVars(EnvMap& env) {
    const auto vars = env.find(kLauncherVars);
    if (vars == env.end()) {
        return;
    }
    const Wide list = vars->second;
    std::size_t start = 0;
    // Splits on ';'. A name with a saved original gets that value back and the saved copy is
    // dropped; any other listed name is removed.
    while (start <= list.size()) {
        std::size_t end = list.find(u';', start);
        if (end == Wide::npos) {
            end = list.size();
        }
        const Wide name = list.substr(start, end - start);
        if (!name.empty()) {
            const auto orig = env.find(Wide(kLauncherOrigPrefix) + name);
            if (orig != env.end()) {
                Wide value = orig->second;
                env.erase(orig);
                env[name] = std::move(value);
            } else {
                env.erase(name);
            }
        }
        start = end + 1;
    }
    env.erase(kLauncherVars);
}

void ApplyExtraEnv(EnvMap& env, const std::string& extra) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t i = 0;
    while (i < extra.size()) {
        while (i < extra.size() && blank(extra[i])) {
            ++i;
        }
        std::size_t end = i;
        while (end < extra.size() && !blank(extra[end])) {
            ++end;
        }
        const std::string token = extra.substr(i, end - i);
        i = end;
        const std::size_t eq = token.find('=');
        // Words are split on blanks with no quoting, so a value cannot hold a space: "A=1 B= =x C"
        // sets A to "1" and B to empty and skips "=x" and "C". A later word for the same name
        // wins.
        if (token.empty() || eq == std::string::npos || eq == 0) {
            continue;
        }
        env[Widen(token.substr(0, eq))] = Widen(token.substr(eq + 1));
    }
}

bool ModMaySet(const std::string& name) {
    // The host's switches that change how the game looks, plays or uses memory.
    // Switches that name files, folders or commands, reach the network, steer
    // the loader or the debugging aids are not in the list.
    static const char* const kAllowed[] = {
        "VT_AA",
        "VT_DENSE_ARENA_MB",
        "VT_DENSE_SPAN_GB",
        "VT_DMEM_MB",
        "VT_FORCE_DEGAMMA_ALL",
        "VT_FPS_LIMIT",
        "VT_FRAME_GEN_MULTIPLIER",
        "VT_FSR1",
        "VT_FSR_SHARPNESS",
        "VT_GC_BUDGET_MB",
        "VT_HAIR_AA",
        "VT_HAIR_AA_STRENGTH",
        "VT_HD_BUDGET_MB",
        "VT_HD_MIPS",
        "VT_HD_OFF",
        "VT_HIDE_MOVIES",
        "VT_INTERP_INT_FIX",
        "VT_JITTER",
        "VT_MOTION_RULE",
        "VT_MOVIE_SHARPEN",
        "VT_NO_DOF",
        "VT_OBJECT_MOTION",
        "VT_OBJECT_MOTION_ALL",
        "VT_PAGE_FIX",
        "VT_PINNED_POOL",
        "VT_RCAS",
        "VT_RCAS_ATTENUATION",
        "VT_REACTIVE",
        "VT_REACTIVE_MAX",
        "VT_REACTIVE_SCALE",
        "VT_REACTIVE_THRESHOLD",
        "VT_SCENE_STENCIL_BITS",
        "VT_SKIP_INTRO",
        "VT_SKIP_MOVIES",
        "VT_STAGING_KEEP_MB",
        "VT_TAA_MODE",
        "VT_UPSCALE_PRESET",
        "VT_VERTEX_INPUT_DYNAMIC",
    };
    for (const char* allowed : kAllowed) {
        // Exact, case-sensitive comparison against the list.
        if (name == allowed) {
            return true;
        }
    }
    return false;
}

std::string IniLast(const std::string& text, const std::string& key, const std::string& pattern) {
    std::string result;
    std::regex re;
    try {
        re = std::regex(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
        return result;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = next;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The key must be followed directly by '=': "fps =60" and "fpsx=1" are both skipped for
        // the key "fps".
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
            line[key.size()] != '=') {
            continue;
        }
        const std::string value = line.substr(key.size() + 1);
        std::smatch m;
        // The pattern must match at the start of the value, and a later matching line replaces an
        // earlier one: with \d+, the lines "fps=60" and "fps=120x" give "120".
        if (std::regex_search(value, m, re) && m.position(0) == 0) {
            result = m.str(0);
        }
    }
    return result;
}

namespace {

bool PoolNumber(const std::string& text, std::uint64_t& out) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Only overflow is refused; base 0 lets strtoull read the 0x form the regex allows as
    // hexadecimal.
    if (errno == ERANGE) {
        return false;
    }
    out = v;
    return true;
}

std::string Hex(std::uint64_t v) {
    if (v == 0) {
        return "0";
    }
    return CFormat("0x%llx", static_cast<unsigned long long>(v));
}

} // namespace

bool ParsePool(const std::string& text, std::uint64_t& first, std::uint64_t& second,
               bool& hasSecond) {
    // One number, or two separated by a comma, each decimal or 0x hex, with blanks allowed around
    // them and nothing else.
    static const std::regex kPool(R"(\s*(0x[0-9a-fA-F]+|\d+)\s*(?:,\s*(0x[0-9a-fA-F]+|\d+)\s*)?)",
                                  std::regex::ECMAScript);
    std::smatch m;
    if (!std::regex_match(text, m, kPool)) {
        return false;
    }
    std::uint64_t a = 0, b = 0;
    if (!PoolNumber(m.str(1), a)) {
        return false;
    }
    const bool two = m[2].matched;
    if (two && !PoolNumber(m.str(2), b)) {
        return false;
    }
    first = a;
    second = two ? b : 0;
    hasSecond = two;
    return true;
}

std::string MergePool(const std::string& a, const std::string& b) {
    std::uint64_t a1 = 0, a2 = 0, b1 = 0, b2 = 0;
    bool aTwo = false, bTwo = false;
    if (!ParsePool(a, a1, a2, aTwo)) {
        // When one side cannot be parsed, the other side's text is returned unchanged.
        return b;
    }
    if (!ParsePool(b, b1, b2, bTwo)) {
        return a;
    }
    // Each part is the larger of the two. A side without a second number counts as the fixed
    // default 0x19000, so "0x100" and "0x80,0x20" give "0x100,0x19000".
    const std::uint64_t first = std::max(a1, b1);
    if (!aTwo && !bTwo) {
        return Hex(first);
    }
    constexpr std::uint64_t kDefaultSecond = 0x19000;
    const std::uint64_t second = std::max(aTwo ? a2 : kDefaultSecond, bTwo ? b2 : kDefaultSecond);
    return Hex(first) + "," + Hex(second);
}

} // namespace kv8l
