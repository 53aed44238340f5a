// Trophy unlocks recorded as achievements.

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/fs/atomic_file.h"
#include "runtime/fs/fs.h"
#include "runtime/trophy/achievements.h"

namespace Kv8Trophy {

namespace {

// Guest path of the game's trophy package; only ReadTrp opens it, through runtime_file_open rather
// than a host path.
constexpr const char* kTrpPath = "/app0/sce_sys/trophy/trophy00.trp";

// Guards every g_ value below except g_notice. The public queries and the extern "C" entry points
// take it, while the helpers in this unnamed namespace run with it already held.
std::mutex g_lock;
// Set before any file is read, so Load runs at most once until ResetForTests clears it, even when
// every input file is missing.
bool g_loaded = false;
// Number of trophy slots in use: the larger of the TSV's highest id plus one and the package icon
// count, capped at kMaxTrophies, then raised by recorded or new unlocks.
int g_total = 0;
// -1 while no platinum trophy is known.
int g_platinum = -1;
// Unlock time in Unix seconds per id; 0 means still locked.
std::uint64_t g_unlocked[kMaxTrophies] = {};
// Grade letter 'P', 'G', 'S' or 'B' per id, or 0 when unknown.
char g_grade[kMaxTrophies] = {};
std::uint8_t g_hidden[kMaxTrophies] = {};
// Heap strings owned here, null when the TSV gives no text; SetText replaces them and
// ResetForTests deletes them.
std::string* g_name[kMaxTrophies] = {};
std::string* g_detail[kMaxTrophies] = {};
// Atomic so the notice can be set and read without g_lock.
std::atomic<runtime_achievement_notice_fn> g_notice{nullptr};

// Joins the user folder and rel with one slash.
std::string UserPath(const char* rel) {
    return std::string(runtime_file_user_dir()) + "/" + rel;
}

// Maps a grade letter to the word written to JSON; 0 or any other byte gives "unknown".
const char* GradeWord(char g) {
    switch (g) {
    case 'B':
        return "bronze";
    case 'S':
        return "silver";
    case 'G':
        return "gold";
    case 'P':
        return "platinum";
    default:
        return "unknown";
    }
}

// Falls back to a generated name, e.g. id 7 with no TSV name gives "Trophy 7".
std::string DisplayName(int id) {
    if (g_name[id] != nullptr) {
        return *g_name[id];
    }
    return "Trophy " + std::to_string(id);
}

// Big-endian read, e.g. bytes 00 00 01 02 give 258.
std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// High 32 bits come from the first four bytes.
std::uint64_t Be64(const std::uint8_t* p) {
    return (std::uint64_t{Be32(p)} << 32) | Be32(p + 4);
}

// Deletes the old text first, so a duplicate id in the TSV replaces its name instead of leaking
// the earlier one.
void SetText(std::string*& slot, const std::string& text) {
    delete slot;
    slot = new std::string(text);
}

// Reads "achievements/trophies.tsv"; returns one more than the largest id.
int LoadTsv() {
    // A missing file returns 0, which Load reports and which leaves every name to DisplayName.
    FILE* f = std::fopen(UserPath("achievements/trophies.tsv").c_str(), "rb");
    if (f == nullptr) {
        return 0;
    }
    int max = 0;
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t len = 0;
    while ((len = ::getline(&line, &cap, f)) >= 0) {
        std::string text(line, static_cast<std::size_t>(len));
        // Lines are cut to 4095 bytes before the line ending is stripped and the fields are split.
        if (text.size() > 4095) {
            text.resize(4095);
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        // Header, comment and blank lines are skipped, because they do not start with a digit.
        if (text.empty() || text[0] < '0' || text[0] > '9') {
            continue;
        }
        // Splits on every tab and keeps empty fields, so "3\tG\t\tName" gives "3", "G", "" and
        // "Name".
        std::vector<std::string> fields;
        std::size_t pos = 0;
        for (;;) {
            const std::size_t tab = text.find('\t', pos);
            fields.push_back(
                text.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
            if (tab == std::string::npos) {
                break;
            }
            pos = tab + 1;
        }
        // The id is parsed from the start of the line, so the first field must begin with the
        // number.
        const long id = std::strtol(text.c_str(), nullptr, 10);
        if (id < 0 || id >= kMaxTrophies) {
            continue;
        }
        // For example, ids 0 to 9 give a max of 10.
        if (id + 1 > max) {
            max = static_cast<int>(id) + 1;
        }
        // Only the first letter of the grade field counts; any letter other than P, G, S or B
        // stores 0.
        const char g = fields.size() > 1 && !fields[1].empty() ? fields[1][0] : 0;
        g_grade[id] = (g == 'P' || g == 'G' || g == 'S' || g == 'B') ? g : 0;
        // If several rows are graded P, the last one read becomes the platinum trophy.
        if (g == 'P') {
            g_platinum = static_cast<int>(id);
        }
        // Hidden only when the field starts with '1'. A row without this field leaves the earlier
        // value.
        if (fields.size() > 2) {
            g_hidden[id] = !fields[2].empty() && fields[2][0] == '1';
        }
        if (fields.size() > 3 && !fields[3].empty()) {
            SetText(g_name[id], fields[3]);
        }
        if (fields.size() > 4 && !fields[4].empty()) {
            SetText(g_detail[id], fields[4]);
        }
    }
    std::free(line);
    std::fclose(f);
    return max;
}

// Builds the whole JSON array in memory. It then writes a temp file, fsyncs it, renames it over
// achievements.json and fsyncs the folder, so a reader sees either the old file or the new one. A
// nonzero InjectedFault makes that stage fail like the system call would.
void Save() {
    std::string text = "[\n";
    for (int id = 0; id < g_total; ++id) {
        char buf[128];
        // Each entry stays on one line, because Load finds "id" and "unlocked_unix" by scanning
        // line by line.
        std::snprintf(buf, sizeof(buf), "  {\"id\": %d, \"name\": ", id);
        text += buf;
        AppendJsonString(text, DisplayName(id).c_str());
        text += ", \"description\": ";
        AppendJsonString(text, g_detail[id] != nullptr ? g_detail[id]->c_str() : "");
        // The icon name is zero-padded to three digits, e.g. id 5 gives achievements/TROP005.png.
        std::snprintf(
            buf, sizeof(buf),
            ", \"grade\": \"%s\", \"hidden\": %s, \"icon\": \"achievements/TROP%03d.png\", ",
            GradeWord(g_grade[id]), g_hidden[id] ? "true" : "false", id);
        text += buf;
        text += "\"unlocked_at\": ";
        // Locked trophies get null; unlocked ones get a UTC timestamp, e.g. 86400 becomes
        // "1970-01-02T00:00:00Z".
        if (g_unlocked[id] != 0) {
            const auto t = static_cast<std::time_t>(g_unlocked[id]);
            struct tm tm {};
            gmtime_r(&t, &tm);
            char when[64];
            std::strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &tm);
            text += "\"";
            text += when;
            text += "\"";
        } else {
            text += "null";
        }
        // A comma follows every entry but the last, so the array stays valid JSON.
        std::snprintf(buf, sizeof(buf), ", \"unlocked_unix\": %llu}%s\n",
                      static_cast<unsigned long long>(g_unlocked[id]), id + 1 < g_total ? "," : "");
        text += buf;
    }
    text += "]\n";

    const std::string path = UserPath("achievements.json");
    const std::string tmp = path + ".tmp";
    int fd = -1;
    if (Kv8Fs::InjectedFault(Kv8Fs::WriteStage::OpenTemp, path) == 0) {
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    // No temp file could be opened, by a real or injected failure, so nothing is written and the
    // old file stays.
    if (fd < 0) {
        std::printf("Achievements: cannot write %s\n", tmp.c_str());
        return;
    }
    // Short-circuits, so after the first failing stage the later stages are skipped.
    bool ok = Kv8Fs::InjectedFault(Kv8Fs::WriteStage::Write, path) == 0 &&
              Kv8Fs::WriteAll(fd, text.data(), text.size()) == 0 &&
              Kv8Fs::InjectedFault(Kv8Fs::WriteStage::Sync, path) == 0 && ::fsync(fd) == 0;
    // Close runs even after a failed write so the descriptor is released; a close error also
    // counts as failure.
    if (::close(fd) != 0) {
        ok = false;
    }
    ok = ok && Kv8Fs::InjectedFault(Kv8Fs::WriteStage::Rename, path) == 0 &&
         ::rename(tmp.c_str(), path.c_str()) == 0;
    // On any failure the temp file is removed and the existing achievements.json is left as it
    // was.
    if (!ok) {
        ::unlink(tmp.c_str());
        std::printf("Achievements: cannot replace %s\n", path.c_str());
        return;
    }
    // Syncs the folder so that the rename itself is durable.
    Kv8Fs::FsyncDir(runtime_file_user_dir());
}

// Reads the icon before checking for a callback. The callback gets a pointer into icon, which
// lives until it returns.
void Notify(int id) {
    std::vector<std::uint8_t> icon;
    ReadTrp(id, &icon);
    if (const runtime_achievement_notice_fn fn = g_notice.load()) {
        const std::string name = DisplayName(id);
        fn(name.c_str(), g_detail[id] != nullptr ? g_detail[id]->c_str() : "", g_grade[id],
           icon.empty() ? nullptr : icon.data(), icon.size());
    }
}

// Stamps the current time, logs and notifies; the caller saves.
void Record(int id) {
    g_unlocked[id] = static_cast<std::uint64_t>(std::time(nullptr));
    std::printf("Achievements: unlocked %d (%s, %s)\n", id, DisplayName(id).c_str(),
                GradeWord(g_grade[id]));
    Notify(id);
}

// Order matters: TSV names, then the package icon count, then the total, then a default platinum,
// then earlier unlocks from the JSON, which can raise the total.
void Load() {
    if (g_loaded) {
        return;
    }
    g_loaded = true;
    const int max = LoadTsv();
    const int icons = ReadTrp(-1, nullptr);
    // For example, TSV ids up to 9 (max 10) and 12 package icons give 12.
    g_total = std::min(std::max(max, icons), kMaxTrophies);
    // Without a P row and with at least two trophies, id 0 is taken as platinum; a grade already
    // set for id 0 is kept.
    if (g_platinum < 0 && g_total >= 2) {
        g_platinum = 0;
        if (g_grade[0] == 0) {
            g_grade[0] = 'P';
        }
    }
    const std::string json = UserPath("achievements.json");
    int taken = 0;
    bool existed = false;
    // Each line is parsed by substring search; only lines holding both keys count, and strtol
    // skips the space after "id":.
    if (FILE* f = std::fopen(json.c_str(), "rb")) {
        existed = true;
        char* line = nullptr;
        std::size_t cap = 0;
        while (::getline(&line, &cap, f) >= 0) {
            const char* id_at = std::strstr(line, "\"id\":");
            const char* time_at = std::strstr(line, "\"unlocked_unix\":");
            if (id_at == nullptr || time_at == nullptr) {
                continue;
            }
            const long id = std::strtol(id_at + 5, nullptr, 10);
            const unsigned long long when = std::strtoull(time_at + 16, nullptr, 10);
            // Locked entries (unlocked_unix 0) are skipped, so taken counts only earlier unlocks.
            if (id >= 0 && id < kMaxTrophies && when != 0) {
                g_unlocked[id] = when;
                if (id + 1 > g_total) {
                    g_total = static_cast<int>(id) + 1;
                }
                ++taken;
            }
        }
        std::free(line);
        std::fclose(f);
    }
    std::printf(
        "Achievements: %d trophies, %d unlocked before%s\n", g_total, taken,
        max == 0
            ? " (no achievements/trophies.tsv: names are Trophy <id>; tools/kv8_achievements.py)"
            : "");
    // A first run writes a file listing all trophies as locked; an existing file is rewritten only
    // at the next unlock.
    if (!existed && g_total > 0) {
        Save();
    }
    // A value starting with a digit shows the notice for that id without unlocking or saving it.
    const char* test = std::getenv("KV8_ACHIEVEMENT_TEST");
    if (test != nullptr && test[0] >= '0' && test[0] <= '9') {
        const long id = std::strtol(test, nullptr, 10);
        if (id < kMaxTrophies) {
            Notify(static_cast<int>(id));
            std::printf("Achievements: test notice for %d (KV8_ACHIEVEMENT_TEST)\n",
                        static_cast<int>(id));
        }
    }
}

} // namespace

void AppendJsonString(std::string& out, const char* text) {
    out.push_back('"');
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", *p);
            out += esc;
        } else if (*p == '"' || *p == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(*p));
        } else {
            out.push_back(static_cast<char>(*p));
        }
    }
    out.push_back('"');
}

// The package layout used: a 96-byte header with entry count and entry size as big-endian words at
// 16 and 20. Entries follow from offset 96, entry i at 96 + i * entry_size. Each entry's first 48
// bytes hold its name at 0 and its data offset and size at 32 and 40.
int ReadTrp(int id, std::vector<std::uint8_t>* icon) {
    if (icon != nullptr) {
        icon->clear();
    }
    const int fd = runtime_file_open(kTrpPath, 0);
    if (fd < 0) {
        return -1;
    }
    std::uint8_t header[96];
    // A short read or wrong signature bytes mean this is not a package: -1.
    if (runtime_file_pread(fd, header, sizeof(header), 0) !=
            static_cast<std::int64_t>(sizeof(header)) ||
        header[0] != 0xDC || header[1] != 0xA2) {
        runtime_file_close(fd);
        return -1;
    }
    const std::uint32_t count = Be32(header + 16);
    const std::uint32_t entry_size = Be32(header + 20);
    // An implausible entry size or no entries count as zero icons, not as an error.
    if (entry_size < 48 || entry_size > 256 || count == 0) {
        runtime_file_close(fd);
        return 0;
    }
    // Stays empty for id -1, so no entry matches and the whole table is counted.
    char wanted[24] = {};
    if (id >= 0) {
        std::snprintf(wanted, sizeof(wanted), "TROP%03d.PNG", id);
    }
    int icons = 0;
    // At most 512 entries are scanned, whatever the header claims.
    for (std::uint32_t i = 0; i < count && i < 512; ++i) {
        std::uint8_t e[48];
        if (runtime_file_pread(fd, e, sizeof(e), 96 + static_cast<std::int64_t>(i) * entry_size) !=
            static_cast<std::int64_t>(sizeof(e))) {
            break;
        }
        const char* name = reinterpret_cast<const char*>(e);
        // Counts names shaped like TROPddd.PNG; only the first digit is checked.
        if (std::memcmp(name, "TROP", 4) == 0 && name[4] >= '0' && name[4] <= '9' &&
            name[7] == '.' && std::memcmp(name + 8, "PNG", 3) == 0) {
            ++icons;
        }
        // Stops at the match, so with id 0 or more the count covers only entries up to that one;
        // the full count comes only with id -1.
        if (id >= 0 && std::memcmp(name, wanted, 12) == 0) {
            const std::uint64_t offset = Be64(e + 32);
            const std::uint64_t size = Be64(e + 40);
            // Icons must be 1 to 0x3FFFFF bytes; anything else leaves icon empty.
            if (icon != nullptr && size >= 1 && size <= 0x3FFFFF && offset <= INT64_MAX) {
                icon->resize(size);
                // A short read clears the icon rather than passing partial bytes.
                if (runtime_file_pread(fd, icon->data(), size, static_cast<std::int64_t>(offset)) !=
                    static_cast<std::int64_t>(size)) {
                    icon->clear();
                }
            }
            break;
        }
    }
    runtime_file_close(fd);
    return icons;
}

// The queries lock but do not load, so they reflect files only after register or unlock has run.
int Total() {
    std::lock_guard lk(g_lock);
    return g_total;
}
int Platinum() {
    std::lock_guard lk(g_lock);
    return g_platinum;
}
// The only query that checks its id range; out-of-range ids give 0.
std::uint64_t UnlockTime(int id) {
    std::lock_guard lk(g_lock);
    return id >= 0 && id < kMaxTrophies ? g_unlocked[id] : 0;
}
// Returns a pointer into the owned string, which is replaced by SetText and freed by
// ResetForTests.
const char* Name(int id) {
    std::lock_guard lk(g_lock);
    return g_name[id] != nullptr ? g_name[id]->c_str() : nullptr;
}
const char* Description(int id) {
    std::lock_guard lk(g_lock);
    return g_detail[id] != nullptr ? g_detail[id]->c_str() : nullptr;
}
char Grade(int id) {
    std::lock_guard lk(g_lock);
    return g_grade[id];
}
bool Hidden(int id) {
    std::lock_guard lk(g_lock);
    return g_hidden[id] != 0;
}

// Frees the text and clears all state so the next call to Load reads the files again; g_notice is
// kept.
void ResetForTests() {
    std::lock_guard lk(g_lock);
    g_loaded = false;
    g_total = 0;
    g_platinum = -1;
    for (int i = 0; i < kMaxTrophies; ++i) {
        g_unlocked[i] = 0;
        g_grade[i] = 0;
        g_hidden[i] = 0;
        delete g_name[i];
        delete g_detail[i];
        g_name[i] = nullptr;
        g_detail[i] = nullptr;
    }
}

} // namespace Kv8Trophy

using namespace Kv8Trophy;

extern "C" {

// Stored without g_lock.
void runtime_achievements_set_notice(runtime_achievement_notice_fn fn) {
    g_notice.store(fn);
}

// Loads the input files under the lock; later calls return at once.
void runtime_achievements_register(void) {
    std::lock_guard lk(g_lock);
    Load();
}

// Out-of-range ids are rejected before the lock is taken.
void runtime_achievements_unlock(int id) {
    if (id < 0 || id >= kMaxTrophies) {
        return;
    }
    std::lock_guard lk(g_lock);
    Load();
    // Unlocking again changes nothing and does not save.
    if (g_unlocked[id] != 0) {
        return;
    }
    // An id beyond the known total extends it, e.g. total 10 and unlocking 14 gives 15.
    if (id + 1 > g_total) {
        g_total = id + 1;
    }
    Record(id);
    // For example, total 4 with platinum 0: when the last of 1, 2 and 3 is unlocked, 0 is recorded
    // too and both notices show before one Save.
    if (g_platinum >= 0 && id != g_platinum && g_unlocked[g_platinum] == 0 && g_total >= 2) {
        bool all = true;
        for (int i = 0; i < g_total; ++i) {
            if (i != g_platinum && g_unlocked[i] == 0) {
                all = false;
                break;
            }
        }
        if (all) {
            Record(g_platinum);
        }
    }
    // One save covers both the trophy and any automatic platinum.
    Save();
}

} // extern "C"
