/*
 * Keeps an ini text line by line, so that saving changes only the keys that were set and leaves
 * comments, order and unknown lines as read. Parse splits on LF, drops a trailing CR, and fills
 * values from the active lines. Set updates values and rewrites the matching lines, and Render and
 * Save write them back with LF ends. LauncherSettings reads and writes its fields through Get,
 * GetInt and Set.
 */
#include "launcher/core/ini.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kv8l {

bool IniFile::SplitActive(const std::string& line, std::string& key, std::string& value) {
    // Only a '#' in the very first column marks a comment. A line without '=' is kept in lines but
    // has no value.
    if (line.empty() || line[0] == '#')
        return false;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    key = Trim(line.substr(0, eq));
    value = Trim(line.substr(eq + 1));
    return true;
}

void IniFile::Parse(const std::string& text) {
    lines.clear();
    values.clear();
    std::size_t start = 0;
    const std::size_t n = text.size();
    while (start < n) {
        std::size_t end = text.find('\n', start);
        // next points past the LF, or to the end for a final line without one, so a text ending in
        // LF adds no empty last line.
        const std::size_t next = end == std::string::npos ? n : end + 1;
        if (end == std::string::npos)
            end = n;
        std::size_t len = end - start;
        // A CRLF file loads cleanly ("a=1\r" becomes "a=1"), but Render writes it back with plain
        // LF.
        if (len > 0 && text[start + len - 1] == '\r')
            --len;
        lines.emplace_back(text, start, len);
        std::string key, value;
        if (SplitActive(lines.back(), key, value))
            values[std::move(key)] = std::move(value);
        start = next;
    }
}

bool IniFile::Load(const fs::path& file) {
    path = file;
    lines.clear();
    values.clear();
    std::string text;
    if (!ReadText(file, text))
        return false;
    Parse(text);
    return true;
}

std::string IniFile::Get(const std::string& key, const std::string& def) const {
    const auto it = values.find(key);
    return it == values.end() ? def : it->second;
}

int IniFile::GetInt(const std::string& key, int def) const {
    const auto it = values.find(key);
    if (it == values.end() || it->second.empty())
        return def;
    const char* begin = it->second.c_str();
    char* end = nullptr;
    const long long v = CStrtoll(begin, &end, 0);
    // No digits at the start gives the default; text after a number is ignored.
    if (end == begin)
        return def;
    // Clamped to int, so 3000000000 gives INT_MAX.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

void IniFile::Set(const std::string& key, const std::string& value) {
    values[key] = value;
    bool matched = false;
    std::string k, v;
    for (std::string& line : lines) {
        // Every active line with this key is rewritten, so duplicates all get the new value, while
        // comment lines with the key are left alone.
        if (SplitActive(line, k, v) && k == key) {
            line = key + "=" + value;
            matched = true;
        }
    }
    if (!matched)
        lines.push_back(key + "=" + value);
}

std::string IniFile::Render(const std::string& header) const {
    std::string out;
    const bool startsWithComment =
        !lines.empty() && !lines.front().empty() && lines.front()[0] == '#';
    // The header is added only when the first line is not a comment, so saving a file again does
    // not stack a second header.
    if (!header.empty() && !startsWithComment) {
        out += header;
        out += '\n';
    }
    for (const std::string& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

bool IniFile::Save(const std::string& header) const {
    return WriteFileAtomic(path, Render(header));
}

void LauncherSettings::Load(const IniFile& file) {
    game_dir = file.Get("game_dir", "");
    python = file.Get("python", "");
    dll_dir = file.Get("dll_dir", "");
    extra_env = file.Get("extra_env", "");
    physics120 = file.Get("physics120", "0");
    // Any nonzero integer means true, and text that does not parse falls back to the default.
    shader_prebuild = file.GetInt("shader_prebuild", 1) != 0;
    frame_stats = file.GetInt("frame_stats", 1) != 0;
    close_on_play = file.GetInt("close_on_play", 0) != 0;
    page = file.GetInt("page", 0);
}

void LauncherSettings::Store(IniFile& file) const {
    file.Set("game_dir", game_dir);
    file.Set("python", python);
    file.Set("dll_dir", dll_dir);
    file.Set("extra_env", extra_env);
    file.Set("physics120", physics120);
    file.Set("shader_prebuild", shader_prebuild ? "1" : "0");
    file.Set("frame_stats", frame_stats ? "1" : "0");
    file.Set("close_on_play", close_on_play ? "1" : "0");
    file.Set("page", std::to_string(page));
}

} // namespace kv8l
