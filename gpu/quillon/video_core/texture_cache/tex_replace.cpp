/*
 * Maps guest images to replacement textures on disk and dumps guest images for authoring. The
 * state is built once, lazily, behind a double-checked lock. It takes its root from the
 * environment and scans six set directories for DDS files named by a 16-digit hexadecimal key. It
 * records each key's path, plus (width, height, family) triples that MightReplace checks before
 * any hashing. Key hashes the first mip's guest bytes and mixes in the size and format family.
 * Find searches the sets in priority order and loads files on demand. Process-wide atomic switches
 * work before the state exists, and each real change bumps a generation counter. HdReserve and
 * HdRelease count HD bytes against a budget.
 */
#include "video_core/texture_cache/tex_replace.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/log.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/tex_replace_format.h"

namespace VideoCore::TexReplace {

namespace Detail {
void ResetHdMipsForTesting();
}

namespace {

namespace fs = std::filesystem;

// A directory's index here is its set number throughout: 0 is the base set, 1 to 3 are the glyph
// sets chosen by SetGlyphSet, 4 is the HD set and 5 is the set switched by SetKv3rEnabled.
constexpr std::array<const char*, 6> set_dirs{
    "replace", "glyphs-xbox", "glyphs-switch", "glyphs-ps5", "hd", "kv3r",
};
constexpr u32 kHdSet = 4;
constexpr u32 kKv3rSet = 5;
// An HD file registers its game size under each of these families in the size filter, instead of
// under its own DDS family.
constexpr u32 kColorFamilies[] = {28, 87, 71, 74, 77, 98};

// Process-wide switches; they work before the state exists.
std::atomic<int> glyph_set{0};
// The HD set starts on and set 5 starts off.
std::atomic<bool> hd_enabled{true};
std::atomic<bool> kv3r_enabled{false};
// Raised by each switch call that actually changes a value.
std::atomic<u32> generation{0};
std::atomic<u64> hd_bytes{0};
// The budget is read from the environment once, on the first HdReserve.
std::atomic<u64> budget{0};
std::atomic<bool> budget_read{false};
std::mutex budget_mutex;

// A non-HD replacement is kept through strong and an HD one only through weak. Once a load fails,
// failed makes later lookups skip the entry, and logged limits the replacement message to one per
// entry.
struct Entry {
    fs::path path;
    std::shared_ptr<const Replacement> strong;
    std::weak_ptr<const Replacement> weak;
    bool logged = false;
    bool failed = false;
};

// Apart from the entries in sets and the dumped keys, which the mutex guards, every field is
// written only before the state is published. That is why Active and MightReplace read them
// without locking.
struct State {
    std::mutex mutex;
    fs::path root;
    bool dump_enabled = false;
    bool active = false;
    bool hd_set_ready = false;
    std::array<std::unordered_map<u64, Entry>, 6> sets;
    std::set<std::tuple<u32, u32, u32>> sizes;
    std::unordered_set<u64> dumped;
};

std::mutex state_mutex;
// Published with a release store after being fully built; only ResetForTesting frees it.
std::atomic<State*> state{nullptr};

bool EnvOn(const char* name) {
    const char* v = std::getenv(name);
    // Set, non-empty and not starting with '0': "0" and "00" are off, but "false" counts as on.
    return v && v[0] != '\0' && v[0] != '0';
}

/// The "kv8-hd-set 1" marker with a completed level line.
bool MarkerComplete(const fs::path& hd_dir) {
    std::ifstream file(hd_dir / "kv8-hd-set.txt", std::ios::binary);
    if (!file) {
        return false;
    }
    std::string line;
    if (!std::getline(file, line) || line.rfind("kv8-hd-set 1", 0) != 0) {
        return false;
    }
    while (std::getline(file, line)) {
        // For example, a line such as "level 2 complete" after the header line. A missing file
        // gives false, and the HD set is then skipped.
        if (line.rfind("level ", 0) == 0 && line.find(" complete") != std::string::npos) {
            return true;
        }
    }
    return false;
}

/// The key of a set file name: its first 16 characters as hexadecimal digits.
bool KeyOfName(const std::string& name, u64& key) {
    // At least 16 key digits plus ".dds".
    if (name.size() < 20) {
        return false;
    }
    key = 0;
    for (size_t i = 0; i < 16; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isxdigit(c)) {
            return false;
        }
        // Upper- and lower-case digits give the same value; a name starting "00000000000000ff"
        // gives key 255.
        key = (key << 4) | static_cast<u64>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    return true;
}

void ScanSet(State& s, u32 set, bool hd_off) {
    const fs::path dir = s.root / set_dirs[set];
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return;
    }
    // The HD set is scanned only after a complete marker. HasHd also requires hd_set_ready.
    if (set == kHdSet) {
        if (!MarkerComplete(dir)) {
            std::printf("Textures: no built HD set in %s (the launcher's \"Build HD textures\" "
                        "makes one): HD textures off\n",
                        dir.string().c_str());
            return;
        }
        s.hd_set_ready = true;
    }
    auto& map = s.sets[set];
    // An iteration error ends the scan early; directories that deny permission are skipped.
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) {
            continue;
        }
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        u64 key = 0;
        if (path.extension() != ".dds" || !KeyOfName(name, key)) {
            continue;
        }
        // At most the first 148 bytes. An unopenable or short file passes only the bytes actually
        // read.
        std::array<u8, 148> head{};
        size_t got = 0;
        if (std::FILE* f = std::fopen(path.string().c_str(), "rb")) {
            got = std::fread(head.data(), 1, head.size(), f);
            std::fclose(f);
        }
        const auto header = ParseDdsHeader(std::span<const u8>(head.data(), got));
        if (!header) {
            LOG_WARNING("Render.Vulkan", "textures: {} is not a supported DDS file", path.string());
            continue;
        }
        u32 game_w = header->width, game_h = header->height;
        if (name.size() >= 25) {
            unsigned gw = 0, gh = 0;
            // The game size after the key, as "_WxH_", is taken only when the DDS is the same
            // whole multiple of it on both axes. Example: "_512x256_" with a 2048x1024 DDS gives
            // 512x256 (HD); with a 2048x512 DDS the ratios 4 and 2 differ, so the DDS size stays.
            if (std::sscanf(name.c_str() + 16, "_%ux%u_", &gw, &gh) == 2 && gw != 0 && gh != 0 &&
                header->width % gw == 0 && header->height % gh == 0 &&
                header->width / gw == header->height / gh) {
                game_w = gw;
                game_h = gh;
            }
        }
        const bool hd = game_w != header->width || game_h != header->height;
        if (hd && hd_off) {
            continue;
        }
        // If the same key appears twice in one set, the later file visited replaces the path.
        const auto [entry, inserted] = map.try_emplace(key);
        entry->second.path = path;
        if (hd) {
            for (const u32 family : kColorFamilies) {
                s.sizes.emplace(game_w, game_h, family);
            }
        } else {
            s.sizes.emplace(header->width, header->height, header->format->family);
        }
    }
    if (!map.empty()) {
        std::printf("Textures: %zu replacement(s) in %s\n", map.size(), dir.string().c_str());
    }
}

// The first caller scans the disk while holding state_mutex; concurrent callers wait and then see
// the published state.
State& Get() {
    if (State* s = state.load(std::memory_order_acquire)) {
        return *s;
    }
    std::scoped_lock lock{state_mutex};
    if (State* s = state.load(std::memory_order_relaxed)) {
        return *s;
    }
    auto* s = new State;
    // The char8_t cast makes the path read the variable's bytes as UTF-8. The fallback is
    // "textures" relative to the working directory.
    if (const char* dir = std::getenv("VT_TEX_DIR"); dir && dir[0] != '\0') {
        s->root = fs::path(reinterpret_cast<const char8_t*>(dir));
    } else if (const char* user = std::getenv("VT_GPU_USER_DIR"); user && user[0] != '\0') {
        s->root = fs::path(reinterpret_cast<const char8_t*>(user)) / "textures";
    } else {
        s->root = "textures";
    }
    if (EnvOn("VT_TEX_DUMP")) {
        s->dump_enabled = true;
        std::error_code ec;
        // A failure to create the directory is ignored.
        fs::create_directories(s->root / "dump", ec);
    }
    const bool hd_off = EnvOn("VT_HD_OFF");
    for (u32 set = 0; set < set_dirs.size(); ++set) {
        ScanSet(*s, set, hd_off);
    }
    // Active counts every set, including sets that are switched off.
    for (const auto& map : s->sets) {
        s->active = s->active || !map.empty();
    }
    state.store(s, std::memory_order_release);
    return *s;
}

// For example, key 0x1234 at 256x128 gives "0000000000001234_256x128_<format name>.dds". This name
// matches both KeyOfName and the "_WxH_" pattern of the scan.
fs::path DumpPath(const State& s, u64 key, const ImageInfo& info, const Format& format) {
    return s.root / "dump" /
           fmt::format("{:016x}_{}x{}_{}.dds", key, info.width, info.height, format.name);
}

} // namespace

bool Active() {
    const State& s = Get();
    return s.active || s.dump_enabled;
}

bool DumpEnabled() {
    return Get().dump_enabled;
}

// Must hold before Key and FirstMipBytes: they read the first mip from guest memory and
// dereference the format without checking.
bool Eligible(const ImageInfo& info) {
    if (info.type != AmdGpu::ImageType::Color2D || info.num_samples != 1 ||
        info.properties.depth_format || info.layers != 1) {
        return false;
    }
    if (info.width < 4 || info.width > 4096 || info.height < 4 || info.height > 4096) {
        return false;
    }
    const MipInfo& mip = info.mips_layout[0];
    if (info.guest_size == 0 || mip.size == 0 || u64(mip.offset) + mip.size > info.guest_size) {
        return false;
    }
    return FormatOf(info.pixel_format) != nullptr;
}

// A cheap pre-filter on size and family only; it ignores the switches and never hashes.
bool MightReplace(const ImageInfo& info) {
    const State& s = Get();
    if (!s.active) {
        return false;
    }
    const Format* format = FormatOf(info.pixel_format);
    if (!format) {
        return false;
    }
    return s.sizes.contains({info.width, info.height, format->family});
}

u64 Key(const ImageInfo& info) {
    const MipInfo& mip = info.mips_layout[0];
    // The guest address is read directly as host memory.
    const void* bytes = reinterpret_cast<const void*>(info.guest_address + mip.offset);
    const u64 hash = XXH3_64bits(bytes, mip.size);
    const u64 family = FormatOf(info.pixel_format)->family;
    // Width goes to the high 32 bits, height from bit 8 and family to the low bits, so equal bytes
    // at another size or family change the key.
    const u64 mix = (u64(info.width) << 32) | (u64(info.height) << 8) | family;
    return hash ^ (mix * 0x9E3779B97F4A7C15ull);
}

// Ignores the switches and failed entries.
bool Known(u64 key) {
    const State& s = Get();
    for (const auto& map : s.sets) {
        if (map.contains(key)) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<const Replacement> Find(u64 key, const ImageInfo& info) {
    const Format* format = FormatOf(info.pixel_format);
    if (!format) {
        return nullptr;
    }
    State& s = Get();
    std::scoped_lock lock{s.mutex};
    const bool hd_on = hd_enabled.load();
    const bool kv3r_on = kv3r_enabled.load();
    // Priority: the glyph set (slot -1 unless 1 to 3 is chosen), then set 0, then set 5, then the
    // HD set. For example, glyph 2 with HD on and set 5 off searches sets 2, 0 and 4.
    std::array<int, 4> order{-1, 0, static_cast<int>(kKv3rSet), static_cast<int>(kHdSet)};
    if (const int glyphs = glyph_set.load(); glyphs >= 1 && glyphs <= 3) {
        order[0] = glyphs;
    }
    for (const int set : order) {
        if (set < 0 || (set == static_cast<int>(kKv3rSet) && !kv3r_on) ||
            (set == static_cast<int>(kHdSet) && !hd_on)) {
            continue;
        }
        auto& map = s.sets[set];
        const auto it = map.find(key);
        if (it == map.end()) {
            continue;
        }
        Entry& entry = it->second;
        // A failed entry lets a lower-priority set answer.
        if (entry.failed) {
            continue;
        }
        if (entry.strong) {
            return entry.strong;
        }
        // An HD replacement is held only weakly, so it is freed when no caller holds it and
        // reloaded by the next Find. Loading happens under the mutex, so concurrent Finds wait for
        // each other.
        if (auto live = entry.weak.lock()) {
            return live;
        }
        auto loaded = Load(entry.path, info, *format);
        if (!loaded) {
            // Stays failed until ResetForTesting.
            entry.failed = true;
            continue;
        }
        auto shared = std::make_shared<const Replacement>(std::move(*loaded));
        if (!entry.logged) {
            std::printf("Textures: replacing %016llx with %s%s\n",
                        static_cast<unsigned long long>(key),
                        entry.path.filename().string().c_str(), shared->hd ? " (HD)" : "");
            entry.logged = true;
        }
        if (shared->hd) {
            entry.weak = shared;
        } else {
            entry.strong = shared;
        }
        return shared;
    }
    return nullptr;
}

void SetGlyphSet(int set) {
    // Any value is stored; outside 1 to 3 it selects no glyph set in Find.
    if (glyph_set.exchange(set) != set) {
        generation.fetch_add(1);
    }
}

void SetHdEnabled(bool on) {
    if (hd_enabled.exchange(on) != on) {
        generation.fetch_add(1);
        std::printf("Textures: HD textures %s\n", on ? "on" : "off");
    }
}

void SetKv3rEnabled(bool on) {
    if (kv3r_enabled.exchange(on) != on) {
        generation.fetch_add(1);
        std::printf("Textures: KV3 Remastered set %s\n", on ? "on" : "off");
    }
}

bool HasHd() {
    State& s = Get();
    std::scoped_lock lock{s.mutex};
    // Needs both a complete marker and at least one HD entry.
    return s.hd_set_ready && !s.sets[kHdSet].empty();
}

bool HasKv3r() {
    State& s = Get();
    std::scoped_lock lock{s.mutex};
    return !s.sets[kKv3rSet].empty();
}

u32 Generation() {
    return generation.load();
}

bool HdReserve(u64 bytes) {
    if (!budget_read.load(std::memory_order_acquire)) {
        std::scoped_lock lock{budget_mutex};
        if (!budget_read.load(std::memory_order_relaxed)) {
            // The default is 4096 MiB. An unparsable value reads as 0, and then every non-zero
            // reservation fails.
            u64 value = u64{4096} << 20;
            if (const char* env = std::getenv("VT_HD_BUDGET_MB"); env && env[0] != '\0') {
                const u64 mb = std::strtoull(env, nullptr, 10);
                // Beyond 2^44 MiB the byte count would wrap; such a budget means no limit.
                value = mb > (~u64{0} >> 20) ? ~u64{0} : mb << 20;
            }
            budget.store(value);
            budget_read.store(true, std::memory_order_release);
        }
    }
    const u64 limit = budget.load();
    u64 current = hd_bytes.load();
    do {
        // The test is written as current > limit - bytes so that current + bytes cannot wrap.
        // Example: limit 4 GiB, 3.5 GiB held and 1 GiB asked gives 3.5 > 3, so it is refused.
        if (bytes > limit || current > limit - bytes) {
            return false;
        }
    } while (!hd_bytes.compare_exchange_weak(current, current + bytes));
    return true;
}

void HdRelease(u64 bytes) {
    // Must match an earlier successful HdReserve.
    hd_bytes.fetch_sub(bytes);
}

bool WantDump(u64 key, const ImageInfo& info) {
    State& s = Get();
    // True only the first time a key is offered in the process; 8-bit one- and two-channel formats
    // are never dumped.
    if (!s.dump_enabled) {
        return false;
    }
    if (info.pixel_format == vk::Format::eR8Unorm || info.pixel_format == vk::Format::eR8G8Unorm) {
        return false;
    }
    std::scoped_lock lock{s.mutex};
    return s.dumped.insert(key).second;
}

u32 FirstMipBytes(const ImageInfo& info) {
    // Needs a known format; gives the size of level 0 at the image's size.
    const Format& format = *FormatOf(info.pixel_format);
    return static_cast<u32>(LevelBytes(format, info.width, info.height));
}

bool HasDump(u64 key, const ImageInfo& info) {
    const Format* format = FormatOf(info.pixel_format);
    if (!format) {
        return false;
    }
    std::error_code ec;
    // Checks the disk, so dumps from earlier runs count too.
    return fs::exists(DumpPath(Get(), key, info, *format), ec);
}

void WriteDump(u64 key, const ImageInfo& info, const void* bytes, u64 size) {
    const Format* format = FormatOf(info.pixel_format);
    if (!format) {
        return;
    }
    const fs::path path = DumpPath(Get(), key, info, *format);
    std::error_code ec;
    // The early existence check avoids opening the file at all. The "x" mode covers a file that
    // appears between the check and the open.
    if (fs::exists(path, ec)) {
        return;
    }
    // "x": fails when the file appeared meanwhile, so an existing dump is never replaced.
    std::FILE* f = std::fopen(path.string().c_str(), "wbx");
    if (!f) {
        return;
    }
    const auto header = DumpHeader(*format, info.width, info.height);
    std::fwrite(header.data(), 1, header.size(), f);
    // A size of 0 writes the header only; write errors are not checked.
    if (size != 0) {
        std::fwrite(bytes, 1, size, f);
    }
    std::fclose(f);
}

namespace Detail {
// Frees the state and restores every switch and the budget to its defaults. Replacements still
// held by callers stay alive through their shared pointers. References returned earlier by Get
// dangle afterwards.
void ResetForTesting() {
    std::scoped_lock lock{state_mutex};
    delete state.exchange(nullptr);
    glyph_set = 0;
    hd_enabled = true;
    kv3r_enabled = false;
    generation = 0;
    hd_bytes = 0;
    budget = 0;
    budget_read = false;
    ResetHdMipsForTesting();
}
} // namespace Detail

} // namespace VideoCore::TexReplace
