// Host overrides: a JSON file of the user's own (host_overrides.json in the user folder,
// or the file named by QUILLON_HTTP_HOST_OVERRIDES_JSON) maps server names to
// replacement targets, applied to connections when they are created.

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/path_util.h"
#include "core/libraries/network/http.h"

namespace Libraries::Http {

namespace {

// Only A to Z are changed, byte by byte, so the result doesn't depend on locale and other bytes
// pass through unchanged; "HTTPS" becomes "https".
std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// An unsigned decimal number after leading blanks; 0 when none or out of the port range.
u16 ParsePort(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    u32 value = 0;
    std::size_t digits = 0;
    // The value <= 65535 test stops the loop before u32 can overflow, since at most 655359 is ever
    // reached. For "70000" the loop reads 7000, then 70000, and stops, and the result is 0. Text
    // after the digits is ignored, so "8080/x" gives 8080.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value <= 65535) {
        value = value * 10 + static_cast<u32>(text[i] - '0');
        ++i;
        ++digits;
    }
    return digits > 0 && value >= 1 && value <= 65535 ? static_cast<u16>(value) : 0;
}

// once ensures the file is read at most once per state object, on that state's first
// ApplyHostOverride call.
struct OverrideState {
    std::once_flag once;
    std::unordered_map<std::string, HostOverrideTarget> overrides;
    std::string source;
    // The state a test reset replaced (a request of an earlier test may still read it),
    // kept reachable.
    OverrideState* previous = nullptr;
};

OverrideState* g_overrides = new OverrideState(); // never destroyed: workers may outlive exit

// A non-empty environment variable takes precedence over the user folder. If the user path can't
// be built or the file can't be opened, the map stays empty and nothing is logged; source is set
// only once a file has been read.
void Load(OverrideState& state) {
    state.overrides.clear();
    std::string path;
    if (const char* env = std::getenv("QUILLON_HTTP_HOST_OVERRIDES_JSON");
        env != nullptr && env[0] != '\0') {
        path = env;
    } else {
        try {
            path = Common::FS::PathToUTF8String(
                Common::FS::GetUserPath(Common::FS::PathType::UserDir) / "host_overrides.json");
        } catch (...) {
            return;
        }
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return;
    }
    std::stringstream text;
    text << file.rdbuf();
    state.overrides = ParseHostOverridesJson(text.str());
    state.source = path;
    LOG_INFO("Lib.Http", "loaded {} host override entries from {}", state.overrides.size(), path);
}

} // namespace

HostOverrideTarget ParseHostOverrideTarget(std::string_view text) {
    HostOverrideTarget target;
    std::string_view rest = text;
    if (const std::size_t sep = text.find("://"); sep != std::string_view::npos) {
        const std::string scheme = LowerAscii(text.substr(0, sep));
        if (scheme == "http" || scheme == "https") {
            target.scheme = scheme;
        }
        rest = text.substr(sep + 3);
    }
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        target.host = std::string(rest.substr(0, colon));
        target.port = ParsePort(rest.substr(colon + 1));
    } else {
        target.host = std::string(rest);
    }
    return target;
}

std::unordered_map<std::string, HostOverrideTarget> ParseHostOverridesJson(std::string_view text) {
    std::unordered_map<std::string, HostOverrideTarget> result;
    if (text.empty()) {
        return result;
    }
    nlohmann::json root;
    try {
        // No callback is passed, parse errors are allowed to throw (and are caught below), and
        // comments are not accepted, so the file must be plain JSON.
        root = nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const nlohmann::json::parse_error& e) {
        LOG_ERROR("Lib.Http", "host overrides JSON parse failed: {}", e.what());
        return result;
    }
    if (!root.is_object()) {
        LOG_ERROR("Lib.Http", "host overrides JSON root must be an object");
        return result;
    }
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string& name = it.key();
        // Keys starting with an underscore are skipped, so a file can carry notes such as
        // "_comment".
        if (!name.empty() && name[0] == '_') {
            continue;
        }
        if (!it.value().is_string()) {
            LOG_ERROR("Lib.Http", "host overrides JSON: value for '{}' is not a string; skipped",
                      name);
            continue;
        }
        const std::string value = it.value().get<std::string>();
        if (value.empty()) {
            LOG_ERROR("Lib.Http", "host overrides JSON: value for '{}' is empty; skipped", name);
            continue;
        }
        result[name] = ParseHostOverrideTarget(value);
    }
    return result;
}

// The old state is linked rather than freed, because a request may still be reading it. The fresh
// state has a new once flag, so the next ApplyHostOverride loads the file again.
void ResetHostOverridesForTests() {
    auto* fresh = new OverrideState();
    fresh->previous = g_overrides;
    g_overrides = fresh;
}

bool ApplyHostOverride(std::string& scheme, std::string& host, u16& port, bool& secure,
                       std::string_view path) {
    OverrideState& state = *g_overrides;
    std::call_once(state.once, [&] { Load(state); });
    if (state.overrides.empty()) {
        return false;
    }
    const std::string k1 = scheme + "://" + host + ":" + std::to_string(port);
    const std::string k2 = host + ":" + std::to_string(port);
    const std::string& k3 = host;
    const HostOverrideTarget* match = nullptr;
    std::string matched_key;
    // Path keys are a base key followed by a path starting with '/'. Within one base the longest
    // matching path wins, and a hit under an earlier base ends the search even if a later base has
    // a longer one.
    if (!path.empty()) {
        for (const std::string* base : {&k1, &k2, &k3}) {
            std::size_t best = 0;
            for (const auto& [key, target] : state.overrides) {
                if (key.size() <= base->size() || key.compare(0, base->size(), *base) != 0 ||
                    key[base->size()] != '/') {
                    continue;
                }
                const std::string_view rest = std::string_view(key).substr(base->size());
                if (path.substr(0, rest.size()) != rest) {
                    continue;
                }
                // A match must end at a segment boundary. "api.test/v1" matches the paths "/v1"
                // and "/v1/x" but not "/v10", and a key path ending in '/' matches anything below
                // it.
                const bool boundary =
                    path.size() == rest.size() || rest.back() == '/' || path[rest.size()] == '/';
                if (boundary && rest.size() > best) {
                    best = rest.size();
                    match = &target;
                    matched_key = key;
                }
            }
            if (match != nullptr) {
                break;
            }
        }
    }
    // With no path match, exact keys are tried in the same order, and "*" then catches any
    // remaining server.
    if (match == nullptr) {
        for (const std::string* key : {&k1, &k2, &k3}) {
            if (auto it = state.overrides.find(*key); it != state.overrides.end()) {
                match = &it->second;
                matched_key = *key;
                break;
            }
        }
        if (match == nullptr) {
            if (auto it = state.overrides.find("*"); it != state.overrides.end()) {
                match = &it->second;
                matched_key = "*";
            }
        }
    }
    if (match == nullptr) {
        return false;
    }
    const std::string old_scheme = scheme, old_host = host;
    const u16 old_port = port;
    host = match->host;
    if (!match->scheme.empty()) {
        scheme = match->scheme;
        secure = match->scheme == "https";
    }
    // When the target has no port, a scheme change swaps only a default port. For example, https
    // on 443 moved to http gets 80, http on 80 moved to https gets 443, and https on 8443 keeps
    // 8443.
    if (match->port != 0) {
        port = match->port;
    } else if (!match->scheme.empty() && match->scheme != old_scheme) {
        if (old_scheme == "https" && old_port == 443) {
            port = 80;
        } else if (old_scheme == "http" && old_port == 80) {
            port = 443;
        }
    }
    LOG_INFO("Lib.Http", "host override active: {}://{}:{} -> {}://{}:{} (matched key '{}')",
             old_scheme, old_host, old_port, scheme, host, port, matched_key);
    if (old_scheme == "https" && scheme == "http") {
        // The user's own file may point a secure service at a plain one; make it visible.
        LOG_WARNING("Lib.Http",
                    "host override for {} turns https into plain http: requests, tokens "
                    "included, leave this machine unencrypted",
                    old_host);
    }
    return true;
}

} // namespace Libraries::Http
