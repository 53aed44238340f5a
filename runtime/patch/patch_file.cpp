/*
 * Reads the patch file format: an 8-byte magic, a little-endian link base and entry count, then
 * entries of offset and length. An entry whose offset has the top bit set records a writable range
 * and carries no payload; any other carries length bytes that are copied into the image, with
 * every 8-byte relocation slot inside them checked and rebased from the link base to the image's
 * address. Recorded ranges live in file-scope state: patch_file_apply appends them,
 * runtime_patch_open_writable_ranges reprotects and publishes them through an atomic flag,
 * runtime_patch_variable looks them up only after that, and runtime_patch_reset clears them.
 */
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include "runtime/common/stop.h"
#include "runtime/patch/patch.h"

namespace {

// An image offset and byte length, as read from the file with the top bit of the offset cleared.
struct WritableRange {
    std::uint64_t offset;
    std::uint64_t length;
};

WritableRange g_ranges[kMaxWritableRanges];
std::size_t g_range_count = 0;
std::uint8_t* g_range_image = nullptr;
// Set with release ordering only after g_range_image and the array are filled, so a reader that
// sees true with acquire ordering also sees them.
std::atomic<bool> g_ranges_ready{false};

// In an entry's offset, marks a writable-range record rather than a byte patch.
constexpr std::uint64_t kWritableBit = 1ull << 63;

bool read_u64(std::FILE* file, std::uint64_t* out) {
    std::uint8_t bytes[8];
    if (std::fread(bytes, 1, 8, file) != 8) {
        return false;
    }
    // Assembled from the last byte down, so the file is little-endian: bytes 01 02 00 00 00 00 00
    // 00 give 0x0201.
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    *out = value;
    return true;
}

// True when [offset, offset + length) lies wholly inside one segment.
bool inside_segment(const BootSegment* segments, std::size_t count, std::uint64_t offset,
                    std::uint64_t length) {
    for (std::size_t i = 0; i < count; ++i) {
        const BootSegment& s = segments[i];
        if (offset >= s.offset && offset - s.offset <= s.size &&
            length <= s.size - (offset - s.offset)) {
            return true;
        }
    }
    return false;
}

// True when the image offset lies inside a segment of non-zero size.
bool points_into_image(const BootSegment* segments, std::size_t count, std::uint64_t offset) {
    // Unlike inside_segment, empty segments never match and an offset equal to a segment's end
    // does not count.
    for (std::size_t i = 0; i < count; ++i) {
        const BootSegment& s = segments[i];
        if (s.size != 0 && offset >= s.offset && offset - s.offset < s.size) {
            return true;
        }
    }
    return false;
}

} // namespace

// Fills *summary from zero and returns on the first broken rule, so earlier entries stay applied
// and earlier ranges stay recorded.
const char* patch_file_apply(std::FILE* file, std::uint8_t* image, const BootSegment* segments,
                             std::size_t segment_count, const BootRelocation* relocations,
                             std::size_t relocation_count, PatchSummary* summary) {
    *summary = {};
    char magic[8];
    if (!file || std::fread(magic, 1, 8, file) != 8 || std::memcmp(magic, "GMPATCH2", 8) != 0) {
        return "invalid patch file";
    }
    std::uint64_t link_base, count;
    if (!read_u64(file, &link_base) || !read_u64(file, &count)) {
        return "truncated boot file";
    }
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> slots;
    for (std::uint64_t n = 0; n < count; ++n) {
        std::uint64_t offset, length;
        if (!read_u64(file, &offset) || !read_u64(file, &length)) {
            return "truncated boot file";
        }
        if (offset & kWritableBit) {
            offset &= ~kWritableBit;
            // Ranges accumulate in g_ranges across calls until runtime_patch_reset, so a ninth
            // range overall is refused even when it comes from a second file.
            if (length < 1 || !inside_segment(segments, segment_count, offset, length) ||
                g_range_count >= kMaxWritableRanges) {
                return "bad writable patch range";
            }
            g_ranges[g_range_count++] = {offset, length};
            ++summary->entries;
            continue;
        }
        // Payloads are limited to kMaxPatchLength (4096) bytes and must sit inside one segment.
        if (length < 1 || length > kMaxPatchLength ||
            !inside_segment(segments, segment_count, offset, length)) {
            return "bad patch entry";
        }
        bytes.resize(length);
        if (std::fread(bytes.data(), 1, length, file) != length) {
            return "bad patch entry";
        }
        slots.clear();
        for (std::size_t r = 0; r < relocation_count; ++r) {
            const BootRelocation& rel = relocations[r];
            // Does the relocation's 8-byte slot overlap the patch?
            if (rel.offset >= offset + length || rel.offset + 8 <= offset) {
                continue;
            }
            // Only a slot wholly inside the payload and of kind 0 can be rebased; e.g. with a
            // patch at 0x100 of length 0x10, a slot at 0x108 qualifies but one at 0x0FC or 0x10C
            // fails the entry.
            if (rel.offset < offset || rel.offset + 8 > offset + length || rel.kind != 0) {
                return "patch overlaps a relocation";
            }
            std::uint64_t pointer;
            // The payload holds the pointer as linked, so pointer - link_base must land inside a
            // non-empty segment.
            std::memcpy(&pointer, bytes.data() + (rel.offset - offset), 8);
            if (pointer < link_base ||
                !points_into_image(segments, segment_count, pointer - link_base)) {
                return "patch writes a pointer outside the image";
            }
            slots.push_back(rel.offset);
        }
        // Copied only after every slot passed, so a payload rejected for its pointers leaves the
        // image unchanged.
        std::memcpy(image + offset, bytes.data(), length);
        // Rebasing adds image - link_base in wrapping unsigned arithmetic; e.g. link base 0x400000
        // and an image at 0x10000000 turn 0x401234 into 0x10001234.
        std::uint64_t delta = reinterpret_cast<std::uint64_t>(image) - link_base;
        for (std::uint64_t slot : slots) {
            std::uint64_t pointer;
            std::memcpy(&pointer, image + slot, 8);
            pointer += delta;
            std::memcpy(image + slot, &pointer, 8);
        }
        ++summary->entries;
        summary->bytes += length;
        summary->rebased += slots.size();
    }
    // The file must end exactly after the last entry.
    if (std::fgetc(file) != EOF) {
        return "trailing data in patch file";
    }
    return nullptr;
}

void runtime_patches_apply(const char* path, std::uint8_t* image, const BootSegment* segments,
                           std::size_t segment_count, const BootRelocation* relocations,
                           std::size_t relocation_count) {
    // A null result from fopen is passed on, and patch_file_apply reports it as an invalid patch
    // file.
    std::FILE* file = std::fopen(path, "rb");
    PatchSummary summary;
    const char* error = patch_file_apply(file, image, segments, segment_count, relocations,
                                         relocation_count, &summary);
    // Closed before any fail() call on the error.
    if (file) {
        std::fclose(file);
    }
    if (error) {
        fail(error);
    }
    std::printf("Patches: %llu writes, %llu bytes applied, %llu pointers rebased\n",
                static_cast<unsigned long long>(summary.entries),
                static_cast<unsigned long long>(summary.bytes),
                static_cast<unsigned long long>(summary.rebased));
}

void runtime_patch_open_writable_ranges(std::uint8_t* image, std::uint64_t page_size) {
    for (std::size_t i = 0; i < g_range_count; ++i) {
        auto start = reinterpret_cast<std::uint64_t>(image) + g_ranges[i].offset;
        // Rounds each range outward to whole pages; e.g. page size 0x1000, a start ending in
        // 0x1800 and length 0x1000 give first ending in 0x1000 and end ending in 0x3000, two
        // pages.
        std::uint64_t first = start / page_size * page_size;
        std::uint64_t end = (start + g_ranges[i].length + page_size - 1) / page_size * page_size;
        if (mprotect(reinterpret_cast<void*>(first), end - first,
                     PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
            fail("VirtualProtect failed");
        }
    }
    g_range_image = image;
    g_ranges_ready.store(true, std::memory_order_release);
}

// Null until the ranges are ready; the request must fit wholly inside one range, checked without
// unsigned wrap the same way inside_segment does.
void* runtime_patch_variable(std::uint64_t offset, std::uint64_t size) {
    if (!g_ranges_ready.load(std::memory_order_acquire)) {
        return nullptr;
    }
    for (std::size_t i = 0; i < g_range_count; ++i) {
        const WritableRange& r = g_ranges[i];
        if (r.offset <= offset && offset - r.offset <= r.length &&
            size <= r.length - (offset - r.offset)) {
            return g_range_image + offset;
        }
    }
    return nullptr;
}

void runtime_patch_reset() {
    // The flag is cleared first so readers stop using the ranges before the count and image are
    // reset.
    g_ranges_ready.store(false, std::memory_order_release);
    g_range_count = 0;
    g_range_image = nullptr;
}
