// Test and automation sources of the pad read: a recording of the pad state (F9 starts
// and stops it), a pad file re-read whenever it changes, a replay of a recording, and a
// poke file that reads or writes 32-bit words of the game's image for debugging. Each is
// switched on by its environment variable and costs nothing without it.

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/fs/atomic_file.h"
#include "runtime/input/bindings.h"
#include "runtime/input/devices.h"
#include "runtime/input/sources.h"

namespace runtime::input {

namespace {

// Index into the keyboard byte array checked for the recording toggle.
constexpr int kF9 = 66;
// Caps a loaded replay at 2^24 samples (16 MiB of ReplaySample).
constexpr std::size_t kMaxReplaySamples = std::size_t{1} << 24;
constexpr std::uint64_t kMaxDumpWords = 64;

// One recorded line: milliseconds since the start, the button mask and six analog bytes, packed
// into 16 bytes.
struct ReplaySample {
    std::uint32_t time;
    std::uint32_t buttons;
    std::uint8_t lx, ly, rx, ry, l2, r2;
    std::uint16_t zero;
};
static_assert(sizeof(ReplaySample) == 16);

// The pad file's last applied content. An axis of -1 leaves that stick alone; touch_side is -1 for
// none, 0 left, 1 right; motion is camera motion per second.
struct Injected {
    std::uint32_t buttons = 0;
    int axes[4] = {-1, -1, -1, -1}; // lx, ly, rx, ry
    int touch_side = -1;
    float motion_x = 0.0f;
    float motion_y = 0.0f;
};

// A file counts as changed when its presence, nanosecond mtime or size differs.
struct FileStamp {
    bool present = false;
    std::int64_t mtime_ns = 0;
    std::int64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

// Single instance from S(); everything but configured is used under lock.
struct Script {
    std::mutex lock;
    // 0: the environment is not read yet; 1: no source is configured; 2: some are.
    std::atomic<int> configured{0};
    bool env_read = false;
    std::string record_path;
    std::string pad_path;
    bool pad_host = false;
    std::string replay_path;
    bool replay_path_set = false;
    std::string poke_path;

    // recording
    bool f9_down = false;
    std::FILE* record = nullptr;
    std::uint64_t record_start_us = 0;
    // Last written values; filled with 0xFF bytes at each start, which no stick byte can equal, so
    // the first sample is always written.
    std::uint32_t last[7] = {};

    // pad file
    std::uint64_t pad_checked_us = 0;
    bool pad_checked = false;
    FileStamp pad_stamp;
    Injected injected;

    // pokes
    std::uint8_t* image = nullptr;
    std::vector<PokeRange> ranges;
    std::uint64_t poke_checked_us = 0;
    bool poke_checked = false;
    FileStamp poke_stamp;

    // injected camera motion
    std::uint64_t last_read_us = 0;

    // replay
    bool replay_loaded = false;
    std::vector<ReplaySample> replay;
    std::size_t replay_next = 0;
    std::uint64_t replay_start = 0;
    int replay_armed = 0; // 0 off, 1 playing, 2 finished
};

Script& S() {
    static Script s;
    return s;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

// Reads the environment once. VT_PAD_HOST counts only if it starts with '1'. A replay path alone
// leaves configured at 1, since a replay starts only from a pad-file "replay" token.
void ReadEnv(Script& s) {
    if (s.env_read) {
        return;
    }
    s.env_read = true;
    s.record_path = Env("VT_PAD_RECORD");
    s.pad_path = Env("VT_PAD_FILE");
    const std::string host = Env("VT_PAD_HOST");
    s.pad_host = !host.empty() && host[0] == '1';
    const char* replay = std::getenv("VT_PAD_REPLAY");
    s.replay_path_set = replay != nullptr && replay[0] != '\0';
    s.replay_path = s.replay_path_set ? std::string(replay) : std::string();
    s.poke_path = Env("VT_POKE_FILE");
    const bool any = !s.record_path.empty() || !s.pad_path.empty() || !s.poke_path.empty();
    s.configured.store(any ? 2 : 1, std::memory_order_release);
}

// Uses POSIX stat with nanosecond mtime; a failed stat yields an absent stamp.
FileStamp Stamp(const std::string& path) {
    FileStamp f;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        f.present = true;
        f.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        f.size = static_cast<std::int64_t>(st.st_size);
    }
    return f;
}

// Parses an unsigned decimal number; false when the text is not one.
bool ParseUnsigned(const char*& p, std::uint64_t* out) {
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    std::uint64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
        v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
        ++p;
    }
    *out = v;
    return true;
}

// Searches only the button actions; returns -1 for anything else, including stick directions.
int ButtonAction(const char* token) {
    for (int i = 0; i < kButtonActions; ++i) {
        if (std::strcmp(token, kActions[i].name) == 0) {
            return i;
        }
    }
    return -1;
}

// Applies pad-file text (under the script lock); returns whether "replay" was asked.
bool ApplyPadFileLocked(Script& s, const std::string& text) {
    s.injected = Injected{};
    bool replay = false;
    int complaints = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
            ++pos;
        }
        if (pos >= text.size()) {
            break;
        }
        std::size_t end = pos;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        // Tokens are at most 63 characters; a longer run is read as several tokens.
        const std::size_t len = end - pos < 63 ? end - pos : 63;
        const std::string token = text.substr(pos, len);
        pos += len;

        if (token == "replay") {
            replay = true;
            if (s.replay_armed != 1) {
                s.replay_armed = 1;
                s.replay_start = 0;
            }
            continue;
        }
        if (token == "touchpad_left" || token == "touchpad_right") {
            s.injected.buttons |= kButtonTouchpad;
            s.injected.touch_side = token == "touchpad_left" ? 0 : 1;
            continue;
        }
        const int action = ButtonAction(token.c_str());
        if (action >= 0) {
            s.injected.buttons |= kActions[action].mask;
            continue;
        }
        static const char* const kAxes[4] = {"lx=", "ly=", "rx=", "ry="};
        bool used = false;
        for (int a = 0; a < 4 && !used; ++a) {
            if (token.compare(0, 3, kAxes[a]) == 0) {
                char* stop = nullptr;
                const long v = std::strtol(token.c_str() + 3, &stop, 10);
                if (stop != token.c_str() + 3 && *stop == '\0') {
                    s.injected.axes[a] = v < 0 ? 0 : (v > 255 ? 255 : static_cast<int>(v));
                    used = true;
                }
            }
        }
        if (!used && (token.compare(0, 3, "mx=") == 0 || token.compare(0, 3, "my=") == 0)) {
            char* stop = nullptr;
            const float v = std::strtof(token.c_str() + 3, &stop);
            if (stop != token.c_str() + 3 && *stop == '\0' && v == v && v < 1e9f && v > -1e9f) {
                (token[1] == 'x' ? s.injected.motion_x : s.injected.motion_y) = v;
                used = true;
            }
        }
        if (!used && complaints++ < 8) {
            std::printf("Runtime: pad file: unknown token \"%s\" ignored\n", token.c_str());
        }
    }
    return replay;
}

// Reads lines of eight decimal numbers in Record's order and stops at the first line that fails, a
// blank one included; text after the eighth number is ignored. Values are truncated by the casts,
// so an analog 300 becomes 44.
std::size_t LoadReplayLocked(Script& s, const std::string& text) {
    s.replay.clear();
    std::size_t pos = 0;
    while (pos < text.size() && s.replay.size() < kMaxReplaySamples) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const char* p = line.c_str();
        std::uint64_t v[8];
        bool ok = true;
        for (std::uint64_t& x : v) {
            if (!ParseUnsigned(p, &x)) {
                ok = false;
                break;
            }
        }
        if (!ok) {
            break;
        }
        ReplaySample r{};
        r.time = static_cast<std::uint32_t>(v[0]);
        r.buttons = static_cast<std::uint32_t>(v[1]);
        r.lx = static_cast<std::uint8_t>(v[2]);
        r.ly = static_cast<std::uint8_t>(v[3]);
        r.rx = static_cast<std::uint8_t>(v[4]);
        r.ry = static_cast<std::uint8_t>(v[5]);
        r.l2 = static_cast<std::uint8_t>(v[6]);
        r.r2 = static_cast<std::uint8_t>(v[7]);
        s.replay.push_back(r);
    }
    return s.replay.size();
}

// The range holding [offset, offset + size), or null.
const PokeRange* FindRange(const Script& s, std::uint64_t offset, std::uint64_t size,
                           bool need_write) {
    for (const PokeRange& r : s.ranges) {
        if (need_write && !r.writable) {
            continue;
        }
        if (offset >= r.offset && offset - r.offset <= r.size &&
            size <= r.size - (offset - r.offset)) {
            return &r;
        }
    }
    return nullptr;
}

// Lines are cut to 127 characters. "dump <hex offset> <count>" prints up to 64 words; "<hex
// offset> <decimal value>" writes one 32-bit word and prints the old and new value. Offsets are
// relative to the image base, and other lines are ignored.
void ApplyPokeLocked(Script& s, const std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.size() > 127) {
            line.resize(127);
        }
        unsigned long long offset = 0;
        unsigned long count = 0;
        if (std::sscanf(line.c_str(), "dump %llx %lu", &offset, &count) == 2) {
            // Only mapped parts of the image are read: the dump stops at the first word
            // outside them.
            const std::uint64_t wanted = count < kMaxDumpWords ? count : kMaxDumpWords;
            std::uint64_t words = 0;
            // The middle test stops the count if offset + words * 4 would wrap around.
            while (words < wanted && offset + words * 4 >= offset &&
                   FindRange(s, offset + words * 4, 4, false) != nullptr) {
                ++words;
            }
            if (s.image == nullptr || (count > 0 && words == 0)) {
                std::printf("Runtime: poke dump %#llx refused (outside the game's image)\n",
                            offset);
                continue;
            }
            std::printf("Runtime: poke dump %#llx:", offset);
            for (std::uint64_t i = 0; i < words; ++i) {
                std::uint32_t w = 0;
                std::memcpy(&w, s.image + offset + i * 4, 4);
                std::printf(" %u", w);
            }
            std::printf("\n");
            continue;
        }
        if (std::sscanf(line.c_str(), "%llx %lu", &offset, &count) == 2) {
            if (s.image == nullptr || FindRange(s, offset, 4, true) == nullptr) {
                std::printf("Runtime: poke %#llx refused (outside the game's writable ranges)\n",
                            offset);
                continue;
            }
            std::uint32_t old = 0;
            const auto value = static_cast<std::uint32_t>(count);
            std::memcpy(&old, s.image + offset, 4);
            std::memcpy(s.image + offset, &value, 4);
            std::printf("Runtime: poke %#llx %u -> %u\n", offset, old, value);
        }
    }
}

// Success is a zero result from Kv8Fs::ReadFileWhole.
std::string ReadWhole(const std::string& path, bool* ok) {
    std::string text;
    *ok = Kv8Fs::ReadFileWhole(path, text) == 0;
    return text;
}

// An F9 press edge toggles the recording; holding F9 does nothing more. Opening truncates the
// file. A line is written only when one of the seven values changed, and each line is flushed at
// once.
void Record(Script& s, const PadState& st, std::uint64_t now, const std::uint8_t* keyboard) {
    if (s.record_path.empty()) {
        return;
    }
    const bool f9 = keyboard != nullptr && keyboard[kF9] != 0;
    if (f9 && !s.f9_down) {
        if (s.record == nullptr) {
            s.record = std::fopen(s.record_path.c_str(), "w");
            if (s.record != nullptr) {
                s.record_start_us = now;
                std::memset(s.last, 0xFF, sizeof(s.last));
                std::printf("Runtime: pad recording started (%s, F9 stops)\n",
                            s.record_path.c_str());
            }
        } else {
            std::fclose(s.record);
            s.record = nullptr;
            std::printf("Runtime: pad recording stopped (%s)\n", s.record_path.c_str());
        }
    }
    s.f9_down = f9;
    if (s.record == nullptr) {
        return;
    }
    const std::uint32_t cur[7] = {st.buttons, st.left_x, st.left_y, st.right_x,
                                  st.right_y, st.l2,     st.r2};
    if (std::memcmp(cur, s.last, sizeof(cur)) == 0) {
        return;
    }
    std::memcpy(s.last, cur, sizeof(cur));
    const auto ms = static_cast<std::uint32_t>((now - s.record_start_us) / 1000);
    std::fprintf(s.record, "%u %u %u %u %u %u %u %u\n", ms, cur[0], cur[1], cur[2], cur[3], cur[4],
                 cur[5], cur[6]);
    std::fflush(s.record);
}

// Polls at most every 20 ms. An absent file keeps the last injected state but clears the stamp, so
// the same file reappearing is applied again. A failed read leaves the stamp alone, so the next
// poll retries.
void PadFile(Script& s, std::uint64_t now) {
    if (s.pad_path.empty()) {
        return;
    }
    if (s.pad_checked && now - s.pad_checked_us < 20000) {
        return;
    }
    s.pad_checked = true;
    s.pad_checked_us = now;
    const FileStamp stamp = Stamp(s.pad_path);
    if (!stamp.present || stamp == s.pad_stamp) {
        if (!stamp.present) {
            s.pad_stamp = stamp;
        }
        return;
    }
    bool ok = false;
    const std::string text = ReadWhole(s.pad_path, &ok);
    if (!ok) {
        return;
    }
    s.pad_stamp = stamp;
    ApplyPadFileLocked(s, text);
    const Injected& j = s.injected;
    std::printf("Runtime: pad file: buttons 0x%x sticks %d %d %d %d mouse %g %g (t=%.4f)\n",
                j.buttons, j.axes[0], j.axes[1], j.axes[2], j.axes[3],
                static_cast<double>(j.motion_x), static_cast<double>(j.motion_y),
                static_cast<double>(now) * 1e-6);
}

// Polls every 50 ms, and only after SetPokeImage has given an image.
void Pokes(Script& s, std::uint64_t now) {
    if (s.poke_path.empty() || s.image == nullptr) {
        return;
    }
    if (s.poke_checked && now - s.poke_checked_us < 50000) {
        return;
    }
    s.poke_checked = true;
    s.poke_checked_us = now;
    const FileStamp stamp = Stamp(s.poke_path);
    if (!stamp.present || stamp == s.poke_stamp) {
        if (!stamp.present) {
            s.poke_stamp = stamp;
        }
        return;
    }
    bool ok = false;
    const std::string text = ReadWhole(s.poke_path, &ok);
    if (!ok) {
        return;
    }
    s.poke_stamp = stamp;
    ApplyPokeLocked(s, text);
}

// The file is loaded on the first start only; later "replay" tokens reuse the loaded samples. now
// 0 is stored as 1 because 0 marks not started. Each read applies the latest sample at or before
// t. Before the first sample's time, and for an empty replay, the state is untouched. The last
// sample holds for 500 ms: with samples at 0 and 1000, t = 1500 still applies it and t = 1501
// finishes.
void Replay(Script& s, PadState& st, std::uint64_t now) {
    if (s.replay_armed != 1) {
        return;
    }
    if (s.replay_start == 0) {
        if (!s.replay_loaded) {
            s.replay_loaded = true;
            if (s.replay_path_set) {
                bool ok = false;
                const std::string text = ReadWhole(s.replay_path, &ok);
                if (ok) {
                    LoadReplayLocked(s, text);
                }
            }
            std::printf("Runtime: pad replay of %zu samples from %s\n", s.replay.size(),
                        s.replay_path_set ? s.replay_path.c_str() : "(unset)");
        }
        s.replay_start = now == 0 ? 1 : now;
        s.replay_next = 0;
    }
    const std::uint64_t t = (now - s.replay_start) / 1000;
    while (s.replay_next < s.replay.size() && s.replay[s.replay_next].time <= t) {
        ++s.replay_next;
    }
    if (s.replay_next == 0) {
        return;
    }
    const ReplaySample& r = s.replay[s.replay_next - 1];
    const std::uint64_t last_time = s.replay.back().time;
    if (s.replay_next < s.replay.size() || t <= last_time + 500) {
        st.buttons = r.buttons;
        st.left_x = r.lx;
        st.left_y = r.ly;
        st.right_x = r.rx;
        st.right_y = r.ry;
        st.l2 = r.l2;
        st.r2 = r.r2;
    } else {
        std::printf("Runtime: pad replay finished\n");
        s.replay_armed = 2;
    }
}

// Pad-file buttons are ORed over host or replayed ones, and the camera's aim flag follows the
// merged L2. A pad-file touch side places the touch at x 480 or 1440, replacing any finger. Sticks
// set in the file override the state.
void MergeInjected(Script& s, PadState& st) {
    const Injected& j = s.injected;
    st.buttons |= j.buttons;
    CameraSetAimHeld((st.buttons & kButtonL2) != 0);
    if (j.touch_side == 0 || j.touch_side == 1) {
        st.buttons |= kButtonTouchpad;
        st.touch_count = 1;
        st.touches[0].x = j.touch_side == 0 ? 480 : 1440;
        st.touches[0].y = 471;
        st.touches[0].id = 0;
    } else if ((st.buttons & kButtonTouchpad) != 0 && st.touch_count == 0) {
        st.touch_count = 1;
        st.touches[0].x = 480;
        st.touches[0].y = 471;
        st.touches[0].id = 0;
    }
    if ((j.buttons & kButtonL2) != 0) {
        st.l2 = 255;
    }
    if ((j.buttons & kButtonR2) != 0) {
        st.r2 = 255;
    }
    std::uint8_t* axes[4] = {&st.left_x, &st.left_y, &st.right_x, &st.right_y};
    for (int a = 0; a < 4; ++a) {
        if (j.axes[a] >= 0) {
            *axes[a] = static_cast<std::uint8_t>(j.axes[a]);
        }
    }
}

} // namespace

// True only when a pad file is set and VT_PAD_HOST is not '1'; ReadOne then skips the host devices
// so the file alone drives the pad.
bool PadScripted() {
    Script& s = S();
    if (s.configured.load(std::memory_order_acquire) == 1) {
        return false;
    }
    std::lock_guard<std::mutex> guard(s.lock);
    ReadEnv(s);
    return !s.pad_path.empty() && !s.pad_host;
}

// Record runs before Replay and MergeInjected, so a recording holds only host input, not replayed
// or injected input.
void RunScriptedSources(PadState& state, std::uint64_t now_us, const std::uint8_t* keyboard) {
    Script& s = S();
    if (s.configured.load(std::memory_order_acquire) == 1) {
        // Nothing scripted: only the aiming flag of the camera hooks follows the state.
        CameraSetAimHeld((state.buttons & kButtonL2) != 0);
        return;
    }
    std::lock_guard<std::mutex> guard(s.lock);
    ReadEnv(s);
    Record(s, state, now_us, keyboard);
    PadFile(s, now_us);
    Pokes(s, now_us);
    // Injected motion is a per-second rate scaled by the seconds since the last read, capped at
    // 0.1 s: mx=100 over a 16 ms gap gives 1.6.
    if ((s.injected.motion_x != 0.0f || s.injected.motion_y != 0.0f) && s.last_read_us != 0 &&
        now_us > s.last_read_us) {
        double d = static_cast<double>(now_us - s.last_read_us) * 1e-6;
        d = d < 0.1 ? d : 0.1;
        CameraInject(static_cast<float>(d) * s.injected.motion_x,
                     static_cast<float>(d) * s.injected.motion_y);
    }
    s.last_read_us = now_us;
    Replay(s, state, now_us);
    MergeInjected(s, state);
}

// Copies the ranges, so the caller's array need not outlive the call.
void SetPokeImage(std::uint8_t* base, const PokeRange* ranges, std::size_t count) {
    Script& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.image = base;
    s.ranges.assign(ranges, ranges + count);
}

void ApplyPokeText(const std::string& text) {
    Script& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    ApplyPokeLocked(s, text);
}

bool ApplyPadFileText(const std::string& text) {
    Script& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    return ApplyPadFileLocked(s, text);
}

std::size_t LoadReplayText(const std::string& text) {
    Script& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    return LoadReplayLocked(s, text);
}

// The paths are re-read from the environment on the next use, since env_read and configured go
// back to unread.
void ResetScriptForTest() {
    Script& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.record != nullptr) {
        std::fclose(s.record);
    }
    s.record = nullptr;
    s.env_read = false;
    s.configured = 0;
    s.f9_down = false;
    s.pad_checked = false;
    s.pad_stamp = FileStamp{};
    s.injected = Injected{};
    s.poke_checked = false;
    s.poke_stamp = FileStamp{};
    s.last_read_us = 0;
    s.replay_loaded = false;
    s.replay.clear();
    s.replay_next = 0;
    s.replay_start = 0;
    s.replay_armed = 0;
}

} // namespace runtime::input
