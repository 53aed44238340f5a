/*
 * Records a text description of the GPU work in chosen frames, and optionally a per-flip counter
 * log. OnFlip arms capture (state 1) when the trigger file appears. BeginPass switches to
 * recording (state 2) when a pass renders to a registered display buffer while not recording. Once
 * more than the minimum number of entries exist, a later display pass marks the capture as
 * closing; the next different pass writes the file, then re-arms for a burst or goes idle.
 * Sampled, Buffer, BufferGuest, Upload and Note gather pending data, which the next Draw or
 * Dispatch attaches to the current entry.
 */
#include "video_core/capture/vk_frame_capture.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/exit_hooks.h"
#include "runtime/memory.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/tex_replace.h"

namespace Vulkan::FrameCapture {

// Capture phase: 0 idle, 1 armed, 2 recording entries.
std::atomic<u32> state{0};
// Captures still to take after the current one in a burst.
s32 burst_left = 0;
std::atomic<u64> last_presented{0};
// Counts flips; each light-log line carries the value from before its increment.
std::atomic<u64> flips{0};
std::atomic<bool> draw_records{false};
std::atomic<std::FILE*> light_file{nullptr};
// Up to four compute shader hashes from VT_CAPTURE_WATCH. light_watch[i] counts the dispatches of
// watch_hashes[i] since the last flip.
std::array<u64, 4> watch_hashes{};
std::atomic<u32> light_draws{0};
std::atomic<u32> light_dispatches{0};
std::array<std::atomic<u32>, 4> light_watch{};

namespace {

// Bounds that keep a capture small: pending sampled images, images and shaders per entry, draws
// per entry that keep buffer excerpts, bytes hashed or read per buffer, bytes shown per excerpt,
// and lock-free display slots.
constexpr std::size_t kMaxPendingImages = 64;
constexpr std::size_t kMaxEntryImages = 32;
constexpr std::size_t kMaxEntryShaders = 8;
constexpr u32 kMaxExcerptDraws = 4;
constexpr u64 kHashBytes = 4096;
constexpr u64 kExcerptBytes = 1024;
constexpr u32 kDisplaySlots = 16;

std::vector<Entry> entries;
std::vector<ImageUse> pending_sampled;
std::vector<std::string> pending_buffers;
// Per-draw record text built by the buffer, upload and note hooks. The next Draw or Dispatch
// either consumes it or drops it.
std::string pending_record;
std::vector<std::string> draw_lines;
// Whether the last entry is a render pass that a repeat of the same targets extends. A dispatch
// ends it.
bool pass_open = false;
// Set by a display pass that ends the capture. The next pass with other colour targets writes the
// file.
bool closing = false;
// Entry count at the last Sampled call. A smaller count later means the capture was cleared, so
// keys is dropped then.
u64 keyed_entries = ~0ull;
// TexReplace key per guest address, computed once while entries keep growing.
std::unordered_map<u64, u64> keys;
u32 seq = 0;
// Holds up to kHashBytes of guest memory read by BufferGuest, so records and excerpts come from
// one snapshot.
alignas(8) u8 guest_copy[kHashBytes];
Detail::GuestReader guest_reader = nullptr;

// The display-buffer registry: the first 16 addresses in a fixed array that readers scan
// without the lock (a slot is written before the count is published and never changes).
std::mutex display_mutex;
std::vector<u64> display_buffers;
std::array<std::atomic<u64>, kDisplaySlots> display_list{};
std::atomic<u32> display_count{0};

// Switches read once (reset only by the tests).
struct Switches {
    std::once_flag light_once;
    bool trigger_read = false;
    std::string trigger;
    bool has_trigger = false;
    bool burst_read = false;
    s32 burst = 1;
    bool min_passes_read = false;
    u64 min_passes = 8;
};
// Heap-allocated so that ResetForTesting can replace it. A once_flag cannot be reset, so a new
// object is the way to run LightInit again.
Switches* switches = new Switches;

const char* Env(const char* name) {
    return std::getenv(name);
}

// A null info gives an all-zero Target, which Describe prints as "-".
Target TargetOf(const VideoCore::ImageInfo* info) {
    if (info == nullptr) {
        return {};
    }
    return Target{info->guest_address, static_cast<u32>(info->pixel_format), info->width,
                  info->height, 0};
}

// Compute entries (kind 1) never match, so a pass after a dispatch always opens a new entry.
bool SameColours(const Entry& entry, const std::vector<Target>& colours) {
    return entry.kind == 0 && entry.colours == colours;
}

// Keeps at most eight distinct shader hashes per entry. Repeats and any beyond the eighth are
// ignored.
void AddShader(Entry& entry, u64 hash) {
    if (entry.shaders.size() >= kMaxEntryShaders ||
        std::find(entry.shaders.begin(), entry.shaders.end(), hash) != entry.shaders.end()) {
        return;
    }
    entry.shaders.push_back(hash);
}

// Skips duplicates and any image beyond 32. The pending list is emptied either way, so an image is
// attached to exactly one draw or dispatch.
void AddSampled(Entry& entry) {
    for (const ImageUse& use : pending_sampled) {
        if (entry.images.size() >= kMaxEntryImages ||
            std::find(entry.images.begin(), entry.images.end(), use) != entry.images.end()) {
            continue;
        }
        entry.images.push_back(use);
    }
    pending_sampled.clear();
}

// Callers increment count first, so only counts 1 to 4 keep their excerpts. Later excerpts are
// discarded, which still empties the pending list.
void MoveExcerpts(Entry& entry) {
    if (entry.count <= kMaxExcerptDraws) {
        for (std::string& text : pending_buffers) {
            entry.lines.push_back(std::move(text));
        }
    }
    pending_buffers.clear();
}

// For example, a written 64x64 image at 0x1000 with format 37 gives " T!@1000/37/64x64". A read
// omits the "!".
std::string ImageRecord(const ImageUse& use) {
    return fmt::format(" T{}@{:x}/{}/{}x{}", use.writes ? "!" : "", use.target.address,
                       use.target.format, use.target.width, use.target.height);
}

// index counts 4-byte floats. memcpy reads unaligned data without breaking aliasing rules.
float FloatAt(const void* data, u64 index) {
    float value;
    std::memcpy(&value, static_cast<const u8*>(data) + index * 4, 4);
    return value;
}

// Whether the path exists for the trigger test: any kind of file counts, errors count as
// absent. Only a regular file is removed; links, folders and devices are left alone.
bool TakeTriggerFile(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        return false;
    }
    // Removing the file stops the same file from arming again on the next flip.
    if (S_ISREG(st.st_mode)) {
        ::unlink(path);
    }
    return true;
}

// Opens the light log for writing, truncated: only a path that does not exist yet or names a
// regular file (never through a symbolic link, never a device or pipe).
std::FILE* OpenLightLog(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    // O_NOFOLLOW refuses a link created after the lstat, and O_NONBLOCK keeps the open from
    // waiting on a pipe. fstat then checks what was really opened.
    const int fd =
        ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Blocking mode is already restored at this point. On success fdopen owns fd; on failure fd is
    // closed here.
    std::FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
    }
    return file;
}

void LightInit() {
    // Read before the light-log check, so draw records work without a light log.
    if (const char* draws = Env("VT_CAPTURE_DRAWS"); draws != nullptr) {
        draw_records.store(draws[0] == '1', std::memory_order_relaxed);
    }
    const char* path = Env("VT_CAPTURE_LIGHT");
    if (path == nullptr) {
        return;
    }
    if (const char* watch = Env("VT_CAPTURE_WATCH"); watch != nullptr && watch[0] != '\0') {
        const char* at = watch;
        // For example, "1a2b,ff" fills slots 0x1a2b and 0xff. Parsing stops after four hashes or
        // at any character other than a comma following a number.
        for (u32 slot = 0; slot < watch_hashes.size() && *at != '\0'; ++slot) {
            char* end = nullptr;
            watch_hashes[slot] = std::strtoull(at, &end, 16);
            if (end == at) {
                break; // neither a digit nor a comma: the remaining slots stay 0
            }
            at = end;
            if (*at == ',') {
                ++at;
            } else if (*at != '\0') {
                break;
            }
        }
    }
    std::FILE* file = OpenLightLog(path);
    std::printf("Frame capture: light log %s (%s)\n", path, file != nullptr ? "on" : "cannot open");
    light_file.store(file, std::memory_order_release);
    if (file != nullptr) {
        // The host ends without closing files: the lines since the last periodic flush are
        // written out at its exit.
        static std::once_flag exit_flush;
        // call_once registers the exit hook only once, even when a reset makes LightInit run
        // again.
        std::call_once(exit_flush, [] {
            Common::AtHostExit([] {
                if (std::FILE* f = light_file.load(std::memory_order_acquire); f != nullptr) {
                    std::fflush(f);
                }
            });
        });
    }
}

// Example: unset gives 8, "5" gives 5, and "1", "0" or a negative value gives 1. BeginPass needs
// more entries than this before a display pass can close a capture.
u64 MinPasses() {
    if (!switches->min_passes_read) {
        switches->min_passes_read = true;
        const char* value = Env("VT_CAPTURE_MIN_PASSES");
        if (value != nullptr) {
            const int n = std::atoi(value);
            switches->min_passes = n < 2 ? 1 : static_cast<u64>(n);
        }
    }
    return switches->min_passes;
}

void ClearCapture() {
    entries.clear();
    pending_sampled.clear();
    pending_buffers.clear();
}

} // namespace

// ---- Per flip ----

void OnFlip(u64 presented) {
    // Runs on the first flip, and again on the first flip after ResetForTesting.
    std::call_once(switches->light_once, LightInit);
    last_presented.store(presented, std::memory_order_release);
    const u64 n = flips.fetch_add(1, std::memory_order_relaxed);
    if (std::FILE* file = light_file.load(std::memory_order_acquire); file != nullptr) {
        // exchange reads each counter and zeroes it, so each line holds counts since the previous
        // flip. Since n starts at 0, the flush runs on flips 0, 64, 128 and so on.
        const u32 draws = light_draws.exchange(0);
        const u32 dispatches = light_dispatches.exchange(0);
        u32 watched[4];
        for (u32 i = 0; i < 4; ++i) {
            watched[i] = light_watch[i].exchange(0);
        }
        std::fprintf(file, "%llu %u %u %u %u %u %u\n", static_cast<unsigned long long>(n), draws,
                     dispatches, watched[0], watched[1], watched[2], watched[3]);
        if (n % 64 == 0) {
            std::fflush(file);
        }
    }
    if (!switches->trigger_read) {
        switches->trigger_read = true;
        if (const char* trigger = Env("VT_CAPTURE_TRIGGER"); trigger != nullptr) {
            switches->trigger = trigger;
            switches->has_trigger = true;
        }
    }
    // Only an idle capture looks for the trigger. A file created while armed or recording waits
    // until the capture ends.
    if (!switches->has_trigger || state.load(std::memory_order_acquire) != 0) {
        return;
    }
    if (!TakeTriggerFile(switches->trigger.c_str())) {
        return;
    }
    if (!switches->burst_read) {
        switches->burst_read = true;
        const char* value = Env("VT_CAPTURE_BURST");
        switches->burst = value != nullptr ? std::atoi(value) : 1;
    }
    // Example: VT_CAPTURE_BURST=3 gives burst_left 2 and prints "burst 3". Unset, 0 or 1 gives a
    // single capture.
    burst_left = switches->burst >= 2 ? switches->burst - 1 : 0;
    state.store(1, std::memory_order_release);
    std::printf("Frame capture: armed (burst %d)\n", burst_left + 1);
}

// ---- Display buffers ----

void AddDisplayBuffer(u64 address) {
    // The lock serialises writers, so the count below can be loaded relaxed. Each slot is stored
    // before the release store of the count publishes it.
    std::scoped_lock lock{display_mutex};
    if (std::find(display_buffers.begin(), display_buffers.end(), address) !=
        display_buffers.end()) {
        return;
    }
    display_buffers.push_back(address);
    const u32 count = display_count.load(std::memory_order_relaxed);
    if (count < kDisplaySlots) {
        display_list[count].store(address, std::memory_order_relaxed);
        display_count.store(count + 1, std::memory_order_release);
    }
}

bool IsDisplayBuffer(u64 address) {
    const u32 n = display_count.load(std::memory_order_acquire);
    for (u32 i = 0; i < n; ++i) {
        if (display_list[i].load(std::memory_order_relaxed) == address) {
            return true;
        }
    }
    // While fewer than 16 slots are used, the array holds every address, so the answer is final.
    // Otherwise later addresses live only in the locked vector.
    if (n < kDisplaySlots) {
        return false;
    }
    std::scoped_lock lock{display_mutex};
    return std::find(display_buffers.begin(), display_buffers.end(), address) !=
           display_buffers.end();
}

// ---- Recording hooks ----

void BeginPass(const VideoCore::ImageInfo* const* colour_infos, u32 count,
               const VideoCore::ImageInfo* depth_info) {
    std::vector<Target> colours;
    colours.reserve(count);
    bool display = false;
    {
        // The lock is needed because display_buffers is read directly here, not through the
        // lock-free slots.
        std::scoped_lock lock{display_mutex};
        for (u32 i = 0; i < count; ++i) {
            colours.push_back(TargetOf(colour_infos[i]));
            if (colour_infos[i] != nullptr &&
                std::find(display_buffers.begin(), display_buffers.end(), colours.back().address) !=
                    display_buffers.end()) {
                display = true;
            }
        }
    }

    // A repeat of the last pass's colour targets is treated as a continuation, so it can neither
    // start nor close a capture.
    const bool same_pass = pass_open && !entries.empty() && SameColours(entries.back(), colours);
    if (same_pass) {
        display = false;
    } else if (closing) {
        closing = false;
        if (state.load(std::memory_order_relaxed) != 2) {
            return;
        }
        Write(last_presented.load(std::memory_order_acquire));
        ClearCapture();
        if (burst_left > 0) {
            --burst_left;
            state.store(1, std::memory_order_release);
        } else {
            state.store(0, std::memory_order_release);
            return;
        }
    }

    const u64 min_passes = MinPasses();
    const u32 current = state.load(std::memory_order_relaxed);
    // With the default of 8, only the ninth entry onward can close. The display pass that closes
    // is still recorded below.
    if (current == 2 && display && entries.size() > min_passes) {
        closing = true;
    } else if (display && current != 2) {
        ClearCapture();
        pass_open = false;
        state.store(2, std::memory_order_release);
    }
    // Outside recording, pending hook data belongs to no entry and is dropped.
    if (state.load(std::memory_order_relaxed) != 2) {
        pending_sampled.clear();
        pending_buffers.clear();
        return;
    }

    const Target depth = TargetOf(depth_info);
    // Same colour and depth targets extend the open pass instead of adding an entry.
    if (pass_open && !entries.empty() && SameColours(entries.back(), colours) &&
        entries.back().depth == depth) {
        return;
    }
    Entry entry{};
    entry.kind = 0;
    entry.colours = std::move(colours);
    entry.depth = depth;
    entries.push_back(std::move(entry));
    pass_open = true;
}

void Draw(u64 vs, u64 ps, u32 index_count, u32 instance_count) {
    if (light_file.load(std::memory_order_relaxed) != nullptr) {
        light_draws.fetch_add(1, std::memory_order_relaxed);
    }
    // Draws outside a render-pass entry keep no record text.
    if (state.load(std::memory_order_relaxed) != 2 || entries.empty() || entries.back().kind != 0) {
        pending_record.clear();
        return;
    }
    Entry& entry = entries.back();
    if (draw_records.load(std::memory_order_relaxed)) {
        for (const ImageUse& use : pending_sampled) {
            pending_record += ImageRecord(use);
        }
        // Line format: entry index, draw index within the entry, low 32 bits of both shader
        // hashes, index count, then the gathered records.
        draw_lines.push_back(fmt::format("p{} d{} {:08x} {:08x} i{}{}", entries.size() - 1,
                                         entry.count, static_cast<u32>(vs), static_cast<u32>(ps),
                                         index_count, pending_record));
        pending_record.clear();
    }
    ++entry.count;
    // Example: 36 indices with instance_count 0 or 1 add 36, and with 4 instances add 144.
    entry.indices += u64{index_count} * std::max<u32>(instance_count, 1);
    AddShader(entry, vs);
    AddShader(entry, ps);
    AddSampled(entry);
    MoveExcerpts(entry);
}

void Dispatch(u64 cs, u32 x, u32 y, u32 z) {
    const u32 current = state.load(std::memory_order_relaxed);
    if (draw_records.load(std::memory_order_relaxed) && current == 2) {
        // Uses "c" plus the total group count, e.g. 8x4x1 gives c32, where a draw line has its
        // draw index.
        draw_lines.push_back(fmt::format("p{} c{} {:08x} 00000000 i{}{}", entries.size(), x * y * z,
                                         static_cast<u32>(cs), 0, pending_record));
    }
    pending_record.clear();
    if (light_file.load(std::memory_order_acquire) != nullptr) {
        light_dispatches.fetch_add(1, std::memory_order_relaxed);
        for (u32 i = 0; i < 4; ++i) {
            if (watch_hashes[i] == cs) {
                light_watch[i].fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    if (current != 2) {
        pending_sampled.clear();
        pending_buffers.clear();
        return;
    }
    // Consecutive dispatches of the same shader merge into one entry. The note keeps the group
    // size of the first one.
    if (!entries.empty() && entries.back().kind == 1 && !entries.back().shaders.empty() &&
        entries.back().shaders.front() == cs) {
        ++entries.back().count;
    } else {
        Entry entry{};
        entry.kind = 1;
        entry.count = 1;
        entry.shaders.push_back(cs);
        entry.note = fmt::format("groups {}x{}x{}", x, y, z);
        entries.push_back(std::move(entry));
    }
    Entry& entry = entries.back();
    AddSampled(entry);
    MoveExcerpts(entry);
    // Ends the open pass, so a pass after this dispatch opens a new entry even with the same
    // targets.
    pass_open = false;
}

void Sampled(const VideoCore::ImageInfo& info, bool writes) {
    if (pending_sampled.size() >= kMaxPendingImages) {
        return;
    }
    Target target = TargetOf(&info);
    // entries shrank since the last call, which happens after a capture is cleared, so cached keys
    // are dropped.
    if (entries.size() < keyed_entries && !keys.empty()) {
        keys.clear();
    }
    keyed_entries = entries.size();
    // Written images and ineligible images keep key 0, which Describe omits.
    if (!writes && VideoCore::TexReplace::Eligible(info)) {
        auto [it, inserted] = keys.try_emplace(info.guest_address, 0);
        if (inserted) {
            it->second = VideoCore::TexReplace::Key(info);
        }
        target.key = it->second;
    }
    pending_sampled.push_back(ImageUse{target, writes});
}

// Hashes at most the first 4096 bytes, 8 bytes at a time and then byte by byte. For example, 13
// bytes take one word and five single bytes. Null data gives 0.
u64 ContentHash(const void* data, u64 size) {
    if (data == nullptr) {
        return 0;
    }
    const u8* bytes = static_cast<const u8*>(data);
    const u64 n = std::min(size, kHashBytes);
    u64 hash = 0xCBF29CE484222325ull;
    u64 i = 0;
    for (; i + 8 <= n; i += 8) {
        u64 word;
        std::memcpy(&word, bytes + i, 8);
        hash = (hash ^ word) * 0x100000001B3ull;
    }
    for (; i < n; ++i) {
        hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    }
    return hash;
}

std::string BufferRecord(u64 stage, u32 slot, u64 address, const void* data, u64 size) {
    std::string record = fmt::format(" {:08x}.{}@{:x}/{}:{:016x}", static_cast<u32>(stage), slot,
                                     address, size, ContentHash(data, size));
    // Dumps floats from index 24 (byte 96) onward, at most 48. For example, size 176 gives 20
    // floats and size 400 gives 48.
    if (data != nullptr && address == 0 && size >= 176) {
        const u64 count = std::min<u64>(size / 4 - 24, 48);
        record += " F:";
        for (u64 i = 0; i < count; ++i) {
            record += fmt::format("{}{:.9g}", i == 0 ? "" : ",", FloatAt(data, 24 + i));
        }
    }
    return record;
}

std::string BufferExcerpt(u64 stage, u32 slot, u64 address, const void* data, u64 size) {
    std::string text =
        fmt::format("  buffer stage {:016x} slot {} at {:#x} size {}:", stage, slot, address, size);
    // Up to the first 1024 bytes as floats, 8 per line. For example, size 100 gives 25 floats over
    // 4 lines. Callers pass only non-null data.
    const u64 count = std::min(size, kExcerptBytes) / 4;
    for (u64 i = 0; i < count; ++i) {
        if (i % 8 == 0) {
            text += fmt::format("\n    [{:3}]", i);
        }
        text += fmt::format(" {:12.6g}", FloatAt(data, i));
    }
    return text;
}

void Buffer(u64 stage, u32 slot, u64 address, const void* data, u64 size) {
    if (draw_records.load(std::memory_order_relaxed)) {
        pending_record += BufferRecord(stage, slot, address, data, size);
    }
    if (data == nullptr) {
        return;
    }
    pending_buffers.push_back(BufferExcerpt(stage, slot, address, data, size));
}

void BufferGuest(u64 stage, u32 slot, u64 address, u64 size) {
    const u64 n = std::min(size, kHashBytes);
    // A reader set by the tests replaces the backing-store read.
    const Detail::GuestReader reader =
        guest_reader != nullptr ? guest_reader : [](u64 a, void* d, u64 l) {
            return runtime_memory_read_backing(a, d, l);
        };
    // A failed read is recorded with null data, giving hash 0 and no excerpt.
    if (reader(address, guest_copy, n) == 1) {
        Buffer(stage, slot, address, guest_copy, n);
    } else {
        Buffer(stage, slot, address, nullptr, 0);
    }
}

void Upload(u64 address, u64 size) {
    if (draw_records.load(std::memory_order_relaxed) &&
        state.load(std::memory_order_relaxed) == 2) {
        pending_record += fmt::format(" U@{:x}/{}", address, size);
    }
}

// Adds to the next draw's record line. The overload below adds to the last entry's note instead.
void Note(std::nullptr_t, const char* text) {
    if (draw_records.load(std::memory_order_relaxed)) {
        pending_record += ' ';
        pending_record += text;
    }
}

void Note(const char* text) {
    if (!entries.empty()) {
        entries.back().note += text;
    }
}

void Poll() {}

// ---- Text ----

std::string Describe(const Target& target) {
    // A zero address marks a missing target, such as a pass without depth.
    if (target.address == 0) {
        return "-";
    }
    const std::string name = vk::to_string(static_cast<vk::Format>(target.format));
    if (target.key != 0) {
        return fmt::format("{:#x} {} {}x{} key {:016x}", target.address, name, target.width,
                           target.height, target.key);
    }
    return fmt::format("{:#x} {} {}x{}", target.address, name, target.width, target.height);
}

void Write(u64 presented) {
    const char* dir = Env("VT_CAPTURE_DIR");
    // For example, with sequence 7 the name ends in "_007.txt". The directory defaults to the
    // current one.
    const std::string name = fmt::format("{}/frame_{}_{:03}.txt", dir != nullptr ? dir : ".",
                                         static_cast<s64>(std::time(nullptr)), seq);
    // Advanced even when the open fails, so names within one second do not repeat.
    ++seq;
    std::FILE* file = std::fopen(name.c_str(), "w");
    if (file == nullptr) {
        std::printf("Frame capture: cannot write %s\n", name.c_str());
        return;
    }
    std::fprintf(file, "presented buffer %#llx\n", static_cast<unsigned long long>(presented));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.kind == 1) {
            std::fprintf(file, "\n#%u COMPUTE dispatches %u, cs", static_cast<unsigned>(i),
                         e.count);
        } else {
            std::fprintf(file, "\n#%u PASS draws %u (indices %llu), vs/ps",
                         static_cast<unsigned>(i), e.count,
                         static_cast<unsigned long long>(e.indices));
        }
        for (u64 hash : e.shaders) {
            std::fprintf(file, " %016llx", static_cast<unsigned long long>(hash));
        }
        std::fputc('\n', file);
        for (std::size_t j = 0; j < e.colours.size(); ++j) {
            std::fprintf(file, "  color%zu %s\n", j, Describe(e.colours[j]).c_str());
        }
        if (e.kind == 0) {
            std::fprintf(file, "  depth  %s\n", Describe(e.depth).c_str());
        }
        for (const ImageUse& use : e.images) {
            std::fprintf(file, "  %s %s\n", use.writes ? "writes " : "samples",
                         Describe(use.target).c_str());
        }
        if (!e.note.empty()) {
            std::fprintf(file, "  note: %s\n", e.note.c_str());
        }
        for (const std::string& line : e.lines) {
            std::fprintf(file, "%s\n", line.c_str());
        }
    }
    std::fclose(file);
    std::printf("Frame capture: %zu passes written to %s\n", entries.size(), name.c_str());

    if (draw_records.load(std::memory_order_relaxed)) {
        // Drops the 4-character ".txt" and appends "_draws.txt".
        const std::string draws = name.substr(0, name.size() - 4) + "_draws.txt";
        if (std::FILE* out = std::fopen(draws.c_str(), "w"); out != nullptr) {
            for (const std::string& line : draw_lines) {
                std::fprintf(out, "%s\n", line.c_str());
            }
            std::fclose(out);
        }
        draw_lines.clear();
    }
}

namespace Detail {

const std::vector<Entry>& Entries() {
    return entries;
}

void SetGuestReader(GuestReader reader) {
    guest_reader = reader;
}

// Returns every file-scope value to its starting state and closes the light log, so the next
// OnFlip reads the environment afresh.
void ResetForTesting() {
    if (std::FILE* file = light_file.exchange(nullptr); file != nullptr) {
        std::fclose(file);
    }
    state.store(0);
    burst_left = 0;
    last_presented.store(0);
    flips.store(0);
    draw_records.store(false);
    watch_hashes = {};
    light_draws.store(0);
    light_dispatches.store(0);
    for (auto& w : light_watch) {
        w.store(0);
    }
    entries.clear();
    pending_sampled.clear();
    pending_buffers.clear();
    pending_record.clear();
    draw_lines.clear();
    pass_open = false;
    closing = false;
    keyed_entries = ~0ull;
    keys.clear();
    seq = 0;
    {
        std::scoped_lock lock{display_mutex};
        display_buffers.clear();
        for (auto& slot : display_list) {
            slot.store(0);
        }
        display_count.store(0);
    }
    delete switches;
    switches = new Switches;
}

} // namespace Detail

} // namespace Vulkan::FrameCapture
