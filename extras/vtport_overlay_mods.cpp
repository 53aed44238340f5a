// The MODS tab and the mods list file "mods.json" that the launcher reads at the next start.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "extras/vtport_overlay_pages.h"
#include "extras/vtport_overlay_state.h"
#include "launcher/core/json.h"
#include "runtime/fs/atomic_file.h"

namespace VtOverlay {

using namespace Detail;

namespace {

std::vector<ModRow> mod_rows;
std::vector<std::string> mods_order;
bool mods_master = true;
bool mods_loaded = false;
// The list file is there but could not be read at the last load (warned once).
bool mods_list_unreadable = false;

/// One JSON value as the launcher's reader gives it: objects keep their members in file order.
using JsonValue = kv8l::Json;

/// The text parsed as a JSON object by the launcher's reader, taking only JSON's own number
/// grammar; false when it is not valid JSON or not an object.
bool ParseObject(const std::string& text, JsonValue& out) {
    if (!kv8l::ParseJson(text, out, nullptr, kv8l::JsonNumbers::Strict) ||
        out.kind != JsonValue::Object) {
        out = JsonValue{};
        return false;
    }
    return true;
}

std::vector<std::string> StringItems(const JsonValue& object, const std::string& key) {
    std::vector<std::string> items;
    const JsonValue* list = object.Find(key);
    if (list == nullptr || list->kind != JsonValue::Array) {
        return items;
    }
    for (const JsonValue& item : list->items) {
        if (item.kind == JsonValue::String) {
            items.push_back(kv8l::JsonNameBytes(item.text));
        }
    }
    return items;
}

/// A mod folder name as the list file holds it: written as the launcher writes it (each byte
/// that is not part of valid UTF-8 as the lone surrogate escape \udc80..\udcff), except that a
/// backspace and a form feed are written as \b and \f.
std::string Quote(const std::string& name) {
    return kv8l::JsonQuoteName(name, kv8l::JsonControls::Short);
}

std::string ModsDir() {
    return UserDir() + "mods";
}

std::string ListPath() {
    return UserDir() + "mods.json";
}

std::string Description(const std::string& name) {
    JsonValue object;
    ParseObject(ReadWholeFile(ModsDir() + "/" + name + "/mod.json"), object);
    const JsonValue* text = object.Find("description");
    return text != nullptr && text->kind == JsonValue::String ? text->text : std::string{};
}

void LoadMods() {
    mod_rows.clear();
    mods_order.clear();
    // A list file that is there but cannot be read (not JSON, not an object, unreadable) is the
    // launcher's or the user's: the rows show the defaults, and no save replaces it.
    const std::string path = ListPath();
    const std::string text = ReadWholeFile(path);
    JsonValue list;
    bool readable = true;
    if (!text.empty()) {
        readable = ParseObject(text, list);
    } else {
        // Empty: missing or a file of no bytes (nothing to keep), or one that cannot be read.
        std::error_code ec;
        const std::filesystem::path file{path};
        readable = !std::filesystem::exists(file, ec) || std::filesystem::is_empty(file, ec);
    }
    if (!readable && !mods_list_unreadable) {
        std::printf("Menu: %s cannot be read; it is left as it is and the mods' switches are not "
                    "saved until it is mended or removed\n",
                    path.c_str());
        std::fflush(stdout);
    }
    mods_list_unreadable = !readable;
    const std::vector<std::string> disabled = StringItems(list, "disabled");
    mods_order = StringItems(list, "order");
    mods_master = true;
    if (const JsonValue* master = list.Find("enabled");
        master != nullptr && master->kind == JsonValue::Boolean) {
        mods_master = master->boolean;
    }

    std::vector<std::string> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it{ModsDir(), ec}, end; !ec && it != end;
         it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            found.push_back(it->path().filename().string());
        }
    }
    std::sort(found.begin(), found.end());

    std::vector<std::string> order;
    for (const std::string& name : mods_order) {
        if (std::find(found.begin(), found.end(), name) != found.end() &&
            std::find(order.begin(), order.end(), name) == order.end()) {
            order.push_back(name);
        }
    }
    for (const std::string& name : found) {
        if (std::find(order.begin(), order.end(), name) == order.end()) {
            order.push_back(name);
        }
    }
    for (const std::string& name : order) {
        const bool on = std::find(disabled.begin(), disabled.end(), name) == disabled.end();
        mod_rows.push_back(ModRow{name, Description(name), on});
    }
    mods_loaded = true;
    S().mods_reload = false;
}

Row SoonRow(const std::string& label, const std::string& help) {
    Row row;
    row.kind = Row::Choice;
    row.label = label;
    row.help = help;
    row.options = {"--"};
    row.enabled = false;
    row.tag = "SOON";
    return row;
}

} // namespace

std::string UserDir() {
    const char* dir = std::getenv("VT_GPU_USER_DIR");
    if (dir == nullptr || dir[0] == '\0') {
        return "./";
    }
    std::string out = dir;
    if (out.back() != '/') {
        out += '/';
    }
    return out;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream file{std::filesystem::path{path}, std::ios::binary};
    if (!file) {
        return {};
    }
    std::string text;
    char chunk[4096];
    while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(file.gcount()));
    }
    return text;
}

std::vector<std::string> JsonStringList(const std::string& text, const std::string& key) {
    JsonValue object;
    ParseObject(text, object);
    return StringItems(object, key);
}

std::string ModsJson(const std::vector<ModRow>& rows, bool master) {
    std::string text = "{\n  \"order\": [\n";
    bool first = true;
    for (const ModRow& row : rows) {
        text += first ? "    " : ",\n    ";
        text += Quote(row.name);
        first = false;
    }
    text += "\n  ],\n  \"disabled\": [\n";
    first = true;
    for (const ModRow& row : rows) {
        if (row.enabled) {
            continue;
        }
        text += first ? "    " : ",\n    ";
        text += Quote(row.name);
        first = false;
    }
    text += "\n  ],\n  \"enabled\": ";
    text += master ? "true" : "false";
    text += "\n}\n";
    return text;
}

bool SaveMods() {
    if (mods_list_unreadable) {
        return false; // left as it is (said once when it was read)
    }
    const std::string text = ModsJson(mod_rows, mods_master);
    const std::string path = ListPath();
    if (Kv8Fs::WriteFileAtomic(path, text.data(), text.size()) != 0) {
        std::printf("Menu: cannot write %s\n", path.c_str());
        std::fflush(stdout);
        return false;
    }
    S().mods_changed_flag = true;
    std::printf("Menu: mods changed (applied at the next start)\n");
    std::fflush(stdout);
    return true;
}

Rows ModsTab() {
    if (!mods_loaded || S().mods_reload) {
        LoadMods();
    }
    Rows rows;
    AddRestartRow(rows);
    if (mod_rows.empty()) {
        rows.push_back(SoonRow("No mods installed",
                               "Mods go in user/mods; the launcher's Mods page installs them."));
        return rows;
    }
    Row master;
    master.kind = Row::Toggle;
    master.label = "Use mods";
    master.help = "Turns every mod below on or off at once, keeping their own switches. Applied "
                  "when the game restarts.";
    master.enabled = !mods_list_unreadable; // the switches cannot be saved
    master.get = [] { return mods_master; };
    master.set = [](bool on) {
        mods_master = on;
        SaveMods();
    };
    rows.push_back(std::move(master));
    for (size_t i = 0; i < mod_rows.size(); ++i) {
        const ModRow& mod = mod_rows[i];
        Row row;
        row.kind = Row::Toggle;
        row.label = mod.name;
        row.help = mod.description.empty() ? std::string{"Applied when the game restarts."}
                                           : mod.description + " Applied when the game restarts.";
        row.enabled = mods_master && !mods_list_unreadable;
        row.get = [i] { return i < mod_rows.size() && mod_rows[i].enabled; };
        row.set = [i](bool on) {
            if (i < mod_rows.size()) {
                mod_rows[i].enabled = on;
                SaveMods();
            }
        };
        rows.push_back(std::move(row));
    }
    return rows;
}

void ResetMods() {
    mod_rows.clear();
    mods_order.clear();
    mods_master = true;
    mods_loaded = false;
    mods_list_unreadable = false;
    S().mods_changed_flag = false;
}

const std::vector<ModRow>& Testing::Mods() {
    return mod_rows;
}

bool Testing::ModsMaster() {
    return mods_master;
}

bool Testing::ModsChanged() {
    return S().mods_changed_flag;
}

} // namespace VtOverlay
