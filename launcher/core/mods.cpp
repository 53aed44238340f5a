/*
 * Builds the mod list from the mods folder and mods.json, and writes that list back. ScanMods
 * reads mods.json's enabled flag, order and disabled set, then calls ReadMod on each mod folder in
 * the resolved order. ReadMod takes a mod's metadata from its mod.json and collects the
 * LINKDATA<n>/<entry>.bin files it replaces. MergedModelPool combines the enabled mods' model pool
 * needs. SaveModsConfig writes the library back through ModsConfigText, but refuses while ScanMods
 * has recorded a config error, so a mods.json that could not be read is never overwritten.
 */
#include "launcher/core/mods.h"

#include <algorithm>
#include <climits>
#include <set>

#include "launcher/core/json.h"

namespace kv8l {

namespace {

// Only ASCII a-z change; any other byte, including each byte of a multi-byte character, passes
// through unchanged.
std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// LINKDATA followed by zero or more decimal digits (already upper-cased).
bool IsReplacementFolder(const std::string& upper) {
    if (upper.compare(0, 8, "LINKDATA") != 0) {
        return false;
    }
    // "LINKDATA" alone has nothing after index 8, so it also matches; "LINKDATA2" matches and
    // "LINKDATAX" does not.
    return upper.find_first_not_of("0123456789", 8) == std::string::npos;
}

// One or more decimal digits followed by ".bin" (already lowered); the entry
// number must fit a signed 32-bit integer.
bool ReplacementEntry(const std::string& lower, std::int32_t& entry) {
    // The size check rejects a bare ".bin", so at least one digit must come before the suffix.
    if (lower.size() < 5 || lower.compare(lower.size() - 4, 4, ".bin") != 0) {
        return false;
    }
    const std::string digits = lower.substr(0, lower.size() - 4);
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // The limit is checked after each digit, so a long digit string is rejected before the long
    // long can overflow: "2147483648.bin" fails. Leading zeros are allowed, so "007.bin" gives
    // entry 7.
    long long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > INT32_MAX) {
            return false;
        }
    }
    entry = static_cast<std::int32_t>(value);
    return true;
}

// A JSON value as mod.json text: strings as they are, booleans and numbers
// converted, anything else empty.
std::string ValueText(const Json& value) {
    switch (value.kind) {
    case Json::String:
        return value.text;
    case Json::Boolean:
        return value.boolean ? "true" : "false";
    case Json::Number: {
        const double v = value.number;
        // The range guard keeps the cast inside long long. Whole numbers print without a fraction
        // or exponent (60.0 gives "60"); others use %g (1.5 gives "1.5", 1e20 gives "1e+20").
        if (v >= -9.2e18 && v <= 9.2e18 && v == static_cast<double>(static_cast<long long>(v))) {
            return CFormat("%lld", static_cast<long long>(v));
        }
        return CFormat("%g", v);
    }
    default:
        return {};
    }
}

// The display name falls back to the folder id. A mod with no mod.json gets no problem entry for
// it; only text that does not parse, or parses to something other than an object, is reported.
ModInfo ReadMod(const fs::path& folder, const std::string& id) {
    ModInfo mod;
    mod.id = id;
    mod.name = id;
    mod.dir = folder / TextPath(id);

    std::string text;
    if (ReadText(mod.dir / "mod.json", text)) {
        Json root;
        std::string error;
        if (ParseJson(text, root, &error) && root.kind == Json::Object) {
            const std::string name = root.Str("name", "");
            if (!name.empty()) {
                mod.name = name;
            }
            mod.author = root.Str("author", "");
            mod.version = root.Str("version", "");
            mod.description = root.Str("description", "");
            if (const Json* req = root.Find("requires"); req && req->kind == Json::Object) {
                mod.model_pool = req->Str("model_pool", "");
            }
            if (const Json* env = root.Find("env"); env && env->kind == Json::Object) {
                for (const JsonMember& member : env->members) {
                    mod.env.emplace_back(member.first, ValueText(member.second));
                }
            }
        } else {
            mod.problems.push_back("mod.json: " + (error.empty() ? "not a JSON object" : error));
        }
    }

    std::error_code ec;
    // A directory error ends the loop quietly, and any entries found before it are kept. The
    // upper-cased folder name is what each entry records, so "linkdata0" and "LINKDATA0" are
    // stored the same way.
    for (fs::directory_iterator it(mod.dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string upper = Upper(PathText(it->path().filename()));
        if (!IsFolder(it->path()) || !IsReplacementFolder(upper)) {
            continue;
        }
        std::error_code inner;
        for (fs::directory_iterator f(it->path(), inner); !inner && f != end; f.increment(inner)) {
            const std::string fileName = PathText(f->path().filename());
            std::int32_t entry = 0;
            std::error_code sizeEc;
            // The file name is lowered, so "12.BIN" is also accepted. Anything that is not a
            // regular file is skipped.
            if (!ReplacementEntry(Lower(fileName), entry) || !f->is_regular_file(sizeEc)) {
                continue;
            }
            const std::uintmax_t size = f->file_size(sizeEc);
            if (sizeEc) {
                continue;
            }
            // Zero-byte files are reported but never used as replacements.
            if (size > 0) {
                mod.entries.push_back(ModEntry{upper, entry, static_cast<std::uint64_t>(size)});
            } else {
                mod.problems.push_back(upper + "/" + fileName + ": empty file, ignored");
            }
        }
    }
    // Sorting by folder, then entry number, makes the result independent of directory order.
    // "1.bin" and "01.bin" both give entry 1, and both are kept.
    std::sort(mod.entries.begin(), mod.entries.end(), [](const ModEntry& a, const ModEntry& b) {
        return a.folder != b.folder ? a.folder < b.folder : a.entry < b.entry;
    });
    if (mod.entries.empty()) {
        mod.problems.push_back("replaces no LINKDATA entries (expected LINKDATA<n>/<entry>.bin)");
    }
    // preview.png is preferred when both images exist.
    if (IsFile(mod.dir / "preview.png")) {
        mod.preview = mod.dir / "preview.png";
    } else if (IsFile(mod.dir / "preview.jpg")) {
        mod.preview = mod.dir / "preview.jpg";
    }
    return mod;
}

} // namespace

void ScanMods(ModLibrary& library, const Paths& paths, double now) {
    // Calls made within 3 seconds (by `now`) of the last scan return without doing anything. The
    // time is stored before scanning, so a scan that finds nothing still starts the wait.
    if (now - library.scanned_at.load() < 3.0) {
        return;
    }
    library.scanned_at.store(now);

    const fs::path folder = paths.Mods();
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = PathText(it->path().filename());
        // Names starting with a dot and anything that is not a folder are not treated as mods.
        if (name.empty() || name[0] == '.' || !IsFolder(it->path())) {
            continue;
        }
        ids.push_back(name);
    }
    std::sort(ids.begin(), ids.end(),
              [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });

    bool enabled = true;
    std::vector<std::string> order;
    std::set<std::string> disabled;
    std::string configError;
    std::string text;
    Json root;
    std::string parseError;
    std::error_code existsEc;
    // A missing file leaves configError empty, so the defaults apply and the file may later be
    // written.
    if (!ReadText(paths.ModsConfig(), text)) {
        // Missing: the defaults. There but unreadable: the defaults too, and the
        // file is not replaced.
        if (fs::exists(paths.ModsConfig(), existsEc))
            configError = "cannot be opened";
    } else if (text.empty()) {
        // Nothing to keep: as if missing.
    } else if (!ParseJson(text, root, &parseError)) {
        configError = parseError;
    } else if (root.kind != Json::Object) {
        configError = "not a JSON object";
    } else {
        if (const Json* v = root.Find("enabled"); v && v->kind == Json::Boolean) {
            enabled = v->boolean;
        }
        if (const Json* v = root.Find("order"); v && v->kind == Json::Array) {
            for (const Json& item : v->items) {
                if (item.kind == Json::String) {
                    order.push_back(JsonNameBytes(item.text));
                }
            }
        }
        if (const Json* v = root.Find("disabled"); v && v->kind == Json::Array) {
            for (const Json& item : v->items) {
                if (item.kind == Json::String) {
                    disabled.insert(JsonNameBytes(item.text));
                }
            }
        }
    }
    // A non-empty configError makes SaveModsConfig refuse to write.
    if (!configError.empty()) {
        configError = "mods.json cannot be read (" + configError +
                      "); it is left as it is, and changes made here are not saved until it "
                      "is mended or removed";
    }

    // Ids from "order" come first, but only when the folder exists and only the first time each
    // appears. The remaining folders follow in sorted order. Example: order ["b","x","b"] with
    // folders a and b gives b, a.
    const std::set<std::string> present(ids.begin(), ids.end());
    std::vector<std::string> listed;
    std::set<std::string> taken;
    for (const std::string& id : order) {
        if (present.count(id) != 0 && taken.insert(id).second) {
            listed.push_back(id);
        }
    }
    for (const std::string& id : ids) {
        if (taken.insert(id).second) {
            listed.push_back(id);
        }
    }

    std::vector<ModInfo> mods;
    for (const std::string& id : listed) {
        ModInfo mod = ReadMod(folder, id);
        // A mod missing from "disabled" is enabled, so new folders start enabled. Names in
        // "disabled" with no folder are dropped and are not saved back.
        mod.enabled = disabled.count(id) == 0;
        mods.push_back(std::move(mod));
    }
    library.enabled = enabled;
    library.mods = std::move(mods);
    library.config_error = std::move(configError);
}

// Each part is the largest value among the enabled mods that request a pool, and never less than
// its starting floor. Example: "0x80000" and "0x70000,0x20000" give "0x80000,0x20000". The second
// part appears only if some mod wrote a comma, and "" is returned when no enabled mod asks for a
// pool.
std::string MergedModelPool(const ModLibrary& library) {
    bool any = false;
    bool second = false;
    unsigned long long first = 0x69000;
    unsigned long long pair = 0x19000;
    for (const ModInfo& mod : library.mods) {
        if (!mod.enabled || mod.model_pool.empty()) {
            continue;
        }
        any = true;
        const std::string& text = mod.model_pool;
        first = std::max<unsigned long long>(
            first, static_cast<unsigned long long>(CStrtoull(text.c_str(), nullptr, 0)));
        const std::size_t comma = text.find(',');
        if (comma != std::string::npos) {
            second = true;
            pair = std::max<unsigned long long>(pair, static_cast<unsigned long long>(CStrtoull(
                                                          text.c_str() + comma + 1, nullptr, 0)));
        }
    }
    if (!any) {
        return std::string();
    }
    return second ? CFormat("%#llx,%#llx", first, pair) : CFormat("%#llx", first);
}

// "order" lists every mod in the library's current order, so the order resolved by the scan is the
// one saved. JsonQuoteName is the write-side counterpart of JsonNameBytes in ScanMods.
std::string ModsConfigText(const ModLibrary& library) {
    std::string out = "{\n  \"enabled\": ";
    out += library.enabled ? "true" : "false";
    out += ",\n  \"order\": [";
    bool first = true;
    for (const ModInfo& mod : library.mods) {
        out += first ? "" : ", ";
        out += JsonQuoteName(mod.id);
        first = false;
    }
    out += "],\n  \"disabled\": [";
    first = true;
    for (const ModInfo& mod : library.mods) {
        if (mod.enabled) {
            continue;
        }
        out += first ? "" : ", ";
        out += JsonQuoteName(mod.id);
        first = false;
    }
    out += "]\n}\n";
    return out;
}

bool SaveModsConfig(const ModLibrary& library, const Paths& paths) {
    // Returns false without touching the file when mods.json could not be read, so the user's
    // unreadable file stays as it is.
    if (!library.config_error.empty()) {
        return false;
    }
    return WriteFileAtomic(paths.ModsConfig(), ModsConfigText(library));
}

} // namespace kv8l
