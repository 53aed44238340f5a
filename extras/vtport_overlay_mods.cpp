// The MODS tab and the mods list file "mods.json" that the launcher reads at the next start.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "extras/vtport_overlay_pages.h"
#include "extras/vtport_overlay_state.h"
#include "runtime/fs/atomic_file.h"

namespace VtOverlay {

using namespace Detail;

namespace {

std::vector<ModRow> mod_rows;
std::vector<std::string> mods_order;
bool mods_master = true;
bool mods_loaded = false;

/// The file parsed as a JSON object; null when missing, unreadable, invalid or not an object.
nlohmann::json ParseObject(const std::string& text) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return nullptr;
    }
    return value;
}

std::vector<std::string> StringItems(const nlohmann::json& object, const std::string& key) {
    std::vector<std::string> items;
    if (!object.is_object()) {
        return items;
    }
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array()) {
        return items;
    }
    for (const nlohmann::json& item : *it) {
        if (item.is_string()) {
            items.push_back(item.get<std::string>());
        }
    }
    return items;
}

/// A JSON string literal: quotes, backslashes and control characters escaped (the last as
/// \u00XX where JSON has no short form), UTF-8 kept as it is.
std::string Quote(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ModsDir() {
    return UserDir() + "mods";
}

std::string ListPath() {
    return UserDir() + "mods.json";
}

std::string Description(const std::string& name) {
    const nlohmann::json object = ParseObject(ReadWholeFile(ModsDir() + "/" + name + "/mod.json"));
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find("description");
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

void LoadMods() {
    mod_rows.clear();
    mods_order.clear();
    const nlohmann::json list = ParseObject(ReadWholeFile(ListPath()));
    const std::vector<std::string> disabled = StringItems(list, "disabled");
    mods_order = StringItems(list, "order");
    mods_master = true;
    if (list.is_object()) {
        const auto it = list.find("enabled");
        if (it != list.end() && it->is_boolean()) {
            mods_master = it->get<bool>();
        }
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
    return StringItems(ParseObject(text), key);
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
        row.enabled = mods_master;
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
