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

/// One JSON value as the menu reads it: objects keep their members in file order.
struct JsonValue {
    enum Kind { Null, Boolean, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    /// The first member with this key, or nullptr (also for other kinds).
    const JsonValue* Find(const std::string& key) const {
        if (kind != Object) {
            return nullptr;
        }
        for (const auto& member : members) {
            if (member.first == key) {
                return &member.second;
            }
        }
        return nullptr;
    }
};

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

/// The JSON reader of the list file and of mod.json, reading what the launcher's reads: string
/// bytes are kept as they are (also bytes that are not UTF-8), and a \u escape of a lone
/// surrogate gives its three-byte form (which NameBytes turns back into the byte a name escaped).
class JsonReader {
public:
    explicit JsonReader(const std::string& text) : s_(text) {}

    bool Read(JsonValue& out) {
        if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            pos_ = 3;
        }
        if (!Value(out, 0)) {
            return false;
        }
        Space();
        return pos_ == s_.size();
    }

private:
    static constexpr int kMaxDepth = 64;

    void Space() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
            ++pos_;
        }
    }
    bool Next(char c) {
        Space();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool Word(const char* word) {
        const size_t n = std::strlen(word);
        if (s_.compare(pos_, n, word) != 0) {
            return false;
        }
        pos_ += n;
        return true;
    }
    bool Digits() {
        const size_t from = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            ++pos_;
        }
        return pos_ > from;
    }
    bool Number() {
        Word("-");
        if (!Digits()) {
            return false;
        }
        if (Word(".") && !Digits()) {
            return false;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (!Word("+")) {
                Word("-");
            }
            return Digits();
        }
        return true;
    }
    bool Hex4(uint32_t& value) {
        if (s_.size() - pos_ < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[pos_++];
            value <<= 4;
            if (h >= '0' && h <= '9') {
                value |= static_cast<uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                value |= static_cast<uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                value |= static_cast<uint32_t>(h - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }
    bool String(std::string& out) {
        if (pos_ >= s_.size() || s_[pos_] != '"') {
            return false;
        }
        ++pos_;
        for (;;) {
            const size_t stop = s_.find_first_of("\"\\", pos_);
            if (stop == std::string::npos || (s_[stop] == '\\' && stop + 1 >= s_.size())) {
                return false;
            }
            out.append(s_, pos_, stop - pos_);
            pos_ = stop + 1;
            if (s_[stop] == '"') {
                return true;
            }
            const char e = s_[pos_++];
            static const char kFrom[] = "\"\\/bfnrt";
            static const char kTo[] = "\"\\/\b\f\n\r\t";
            if (const char* hit = std::strchr(kFrom, e); hit != nullptr && e != '\0') {
                out += kTo[hit - kFrom];
                continue;
            }
            uint32_t cp = 0;
            if (e != 'u' || !Hex4(cp)) {
                return false;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF && s_.compare(pos_, 2, "\\u") == 0) {
                pos_ += 2;
                uint32_t low = 0;
                if (!Hex4(low)) {
                    return false;
                }
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
                } else {
                    AppendUtf8(out, cp);
                    AppendUtf8(out, low);
                }
            } else {
                AppendUtf8(out, cp);
            }
        }
    }
    bool Value(JsonValue& out, int depth) {
        if (depth > kMaxDepth) {
            return false;
        }
        Space();
        if (pos_ >= s_.size()) {
            return false;
        }
        const char c = s_[pos_];
        if (c == '"') {
            out.kind = JsonValue::String;
            return String(out.text);
        }
        if (c == '[') {
            out.kind = JsonValue::Array;
            ++pos_;
            if (Next(']')) {
                return true;
            }
            do {
                out.items.emplace_back();
                if (!Value(out.items.back(), depth + 1)) {
                    return false;
                }
            } while (Next(','));
            return Next(']');
        }
        if (c == '{') {
            out.kind = JsonValue::Object;
            ++pos_;
            if (Next('}')) {
                return true;
            }
            do {
                Space();
                out.members.emplace_back();
                if (!String(out.members.back().first) || !Next(':') ||
                    !Value(out.members.back().second, depth + 1)) {
                    return false;
                }
            } while (Next(','));
            return Next('}');
        }
        if (Word("true")) {
            out.kind = JsonValue::Boolean;
            out.boolean = true;
            return true;
        }
        if (Word("false")) {
            out.kind = JsonValue::Boolean;
            return true;
        }
        if (Word("null")) {
            return true;
        }
        out.kind = JsonValue::Number;
        return Number();
    }

    const std::string& s_;
    size_t pos_ = 0;
};

/// The text parsed as a JSON object; false when it is not valid JSON or not an object.
bool ParseObject(const std::string& text, JsonValue& out) {
    out = JsonValue{};
    if (!JsonReader{text}.Read(out) || out.kind != JsonValue::Object) {
        out = JsonValue{};
        return false;
    }
    return true;
}

/// A mod folder name's bytes from its string in the list file: the three-byte forms of
/// U+DC80..U+DCFF stand for the byte 0x80..0xFF that the writer escaped (see Quote).
std::string NameBytes(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b1 = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const auto b2 = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (static_cast<unsigned char>(text[i]) == 0xED && (b1 == 0xB2 || b1 == 0xB3) &&
            (b2 & 0xC0) == 0x80) {
            out += static_cast<char>(0x80 | ((b1 & 1) << 6) | (b2 & 0x3F));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> StringItems(const JsonValue& object, const std::string& key) {
    std::vector<std::string> items;
    const JsonValue* list = object.Find(key);
    if (list == nullptr || list->kind != JsonValue::Array) {
        return items;
    }
    for (const JsonValue& item : list->items) {
        if (item.kind == JsonValue::String) {
            items.push_back(NameBytes(item.text));
        }
    }
    return items;
}

/// The length of the valid UTF-8 sequence at `i`, 0 when the byte there does not start one.
size_t Utf8Length(const std::string& s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        return 1;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF; // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        lo = b == 0xE0 ? 0xA0 : 0x80;
        hi = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        lo = b == 0xF0 ? 0x90 : 0x80;
        hi = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            return 0;
        }
        const auto c = static_cast<unsigned char>(s[i + k]);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
            return 0;
        }
    }
    return need + 1;
}

/// A JSON string literal: quotes, backslashes and control characters escaped (the last as
/// \u00XX where JSON has no short form), UTF-8 kept as it is, and each byte that is not part of
/// valid UTF-8 written as the lone surrogate escape \udc80..\udcff (as Python's surrogateescape
/// gives it; the launcher writes names the same way). Valid UTF-8 never holds a surrogate, so the
/// escape cannot be mistaken for a name's own text.
std::string Quote(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = Utf8Length(text, i);
        if (length == 0) {
            out += "\\udc";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        ++i;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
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
