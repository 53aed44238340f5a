/*
 * Parses a zip archive held in memory. Open scans backwards for the end record, follows the ZIP64
 * locator when a count, size or offset field is saturated, and reads each central-directory record
 * into an Entry, widening fields from the ZIP64 extra block. Extract re-checks every range against
 * the kept bytes, skips the local header's own name and extra field, copies or raw-inflates the
 * data, and compares the CRC-32.
 */
#include "video_core/renderer_vulkan/vk_zip_archive.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace Vulkan {

namespace {

constexpr u32 EndSignature = 0x06054b50;
constexpr u32 Zip64LocatorSignature = 0x07064b50;
constexpr u32 Zip64EndSignature = 0x06064b50;
constexpr u32 DirectorySignature = 0x02014b50;
constexpr u32 LocalSignature = 0x04034b50;
constexpr std::size_t EndSize = 22;
constexpr std::size_t Zip64LocatorSize = 20;
constexpr std::size_t Zip64EndSize = 56;
constexpr std::size_t DirectoryHeaderSize = 46;
constexpr std::size_t LocalHeaderSize = 30;
constexpr u16 Zip64ExtraId = 0x0001;

/// Little-endian reads within a byte range; every read is bounds-checked by its caller.
template <typename T>
T Get(const u8* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// Range check that cannot overflow: offset is tested first, so total - offset never wraps, whereas
// offset + size could wrap for large u64 values. Fits(90, 10, 100) holds; Fits(90, 11, 100) and
// Fits(101, 0, 100) do not.
bool Fits(u64 offset, u64 size, u64 total) {
    return offset <= total && size <= total - offset;
}

/// Replaces the 32-bit fields that hold all ones with the values of the ZIP64 extra field, in
/// the order the format gives them.
bool ApplyZip64Extra(const u8* extra, std::size_t extra_size, ZipArchive::Entry& entry,
                     bool size_wide, bool compressed_wide, bool offset_wide) {
    std::size_t pos = 0;
    while (pos + 4 <= extra_size) {
        const u16 id = Get<u16>(extra + pos);
        const u16 size = Get<u16>(extra + pos + 2);
        pos += 4;
        if (size > extra_size - pos) {
            return false;
        }
        if (id == Zip64ExtraId) {
            // The ZIP64 block holds only the widened values, 8 bytes each, in the order size,
            // compressed size, offset. With size and offset saturated, size comes from bytes 0 to
            // 7 and offset from bytes 8 to 15, so the block needs at least 16 bytes.
            std::size_t field = 0;
            const auto take = [&](u64& out) {
                if (field + 8 > size) {
                    return false;
                }
                out = Get<u64>(extra + pos + field);
                field += 8;
                return true;
            };
            if ((size_wide && !take(entry.size)) ||
                (compressed_wide && !take(entry.compressed_size)) ||
                (offset_wide && !take(entry.local_header_offset))) {
                return false;
            }
            return true;
        }
        pos += size;
    }
    // Reaching this point means no ZIP64 block was found, which is acceptable only when no field
    // needed widening; otherwise a saturated placeholder would be kept as a real value.
    return !size_wide && !compressed_wide && !offset_wide;
}

} // namespace

std::optional<ZipArchive> ZipArchive::Open(std::vector<u8> bytes) {
    const u64 total = bytes.size();
    if (total < EndSize) {
        return std::nullopt;
    }
    // The end record is the last one whose comment reaches the end of the archive.
    std::optional<u64> end_offset;
    // The window is 22 bytes plus the largest 16-bit comment length. For a 100-byte archive,
    // lowest is 0 and the scan runs from position 78 down to 0.
    const u64 lowest = total > EndSize + 0xFFFF ? total - EndSize - 0xFFFF : 0;
    for (u64 pos = total - EndSize + 1; pos-- > lowest;) {
        const u8* p = bytes.data() + pos;
        // The comment length sits at offset 20 of the end record; a signature whose comment would
        // run past the buffer is treated as data and skipped.
        if (Get<u32>(p) == EndSignature && pos + EndSize + Get<u16>(p + 20) <= total) {
            end_offset = pos;
            break;
        }
    }
    if (!end_offset) {
        return std::nullopt;
    }
    const u8* end = bytes.data() + *end_offset;
    if (Get<u16>(end + 4) != 0 || Get<u16>(end + 6) != 0) {
        return std::nullopt; // archives split over disks
    }
    u64 count = Get<u16>(end + 10);
    u64 directory_size = Get<u32>(end + 12);
    u64 directory_offset = Get<u32>(end + 16);
    // A field holding its all-ones maximum means the real value is in the ZIP64 end record, which
    // is reached through the locator placed directly before the end record.
    if (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
        if (*end_offset < Zip64LocatorSize) {
            return std::nullopt;
        }
        const u8* locator = end - Zip64LocatorSize;
        if (Get<u32>(locator) != Zip64LocatorSignature) {
            return std::nullopt;
        }
        const u64 zip64_offset = Get<u64>(locator + 8);
        if (!Fits(zip64_offset, Zip64EndSize, total)) {
            return std::nullopt;
        }
        const u8* zip64 = bytes.data() + zip64_offset;
        if (Get<u32>(zip64) != Zip64EndSignature) {
            return std::nullopt;
        }
        count = Get<u64>(zip64 + 32);
        directory_size = Get<u64>(zip64 + 40);
        directory_offset = Get<u64>(zip64 + 48);
    }
    // Every directory record is at least 46 bytes, so a 92-byte directory allows at most 2
    // entries; this also bounds the reserve below.
    if (!Fits(directory_offset, directory_size, total) ||
        count > directory_size / DirectoryHeaderSize) {
        return std::nullopt;
    }

    ZipArchive archive;
    archive.entries.reserve(count);
    u64 pos = directory_offset;
    const u64 directory_end = directory_offset + directory_size;
    for (u64 i = 0; i < count; ++i) {
        if (!Fits(pos, DirectoryHeaderSize, directory_end)) {
            return std::nullopt;
        }
        const u8* p = bytes.data() + pos;
        if (Get<u32>(p) != DirectorySignature) {
            return std::nullopt;
        }
        const u16 name_size = Get<u16>(p + 28);
        const u16 extra_size = Get<u16>(p + 30);
        const u16 comment_size = Get<u16>(p + 32);
        // Three 16-bit lengths summed in u64 cannot wrap. The whole record must end inside the
        // directory, not merely inside the archive.
        const u64 record_size = DirectoryHeaderSize + name_size + extra_size + comment_size;
        if (!Fits(pos, record_size, directory_end)) {
            return std::nullopt;
        }
        Entry entry;
        entry.flags = Get<u16>(p + 8);
        entry.method = Get<u16>(p + 10);
        entry.crc32 = Get<u32>(p + 16);
        entry.compressed_size = Get<u32>(p + 20);
        entry.size = Get<u32>(p + 24);
        // These may be all-ones placeholders; the comparisons passed to ApplyZip64Extra decide
        // which of them the extra block replaces.
        entry.local_header_offset = Get<u32>(p + 42);
        entry.name.assign(reinterpret_cast<const char*>(p + DirectoryHeaderSize), name_size);
        if (!ApplyZip64Extra(p + DirectoryHeaderSize + name_size, extra_size, entry,
                             entry.size == 0xFFFFFFFF, entry.compressed_size == 0xFFFFFFFF,
                             entry.local_header_offset == 0xFFFFFFFF)) {
            return std::nullopt;
        }
        archive.entries.push_back(std::move(entry));
        pos += record_size;
    }
    archive.data = std::move(bytes);
    return archive;
}

std::optional<std::vector<u8>> ZipArchive::Extract(std::size_t index, u64 max_size) const {
    if (index >= entries.size()) {
        return std::nullopt;
    }
    const Entry& entry = entries[index];
    // Flag bit 0 marks encryption; method 0 is stored and 8 is deflate. The size check runs before
    // any allocation, so max_size bounds the output vector.
    if ((entry.flags & 1) != 0 || entry.size > max_size ||
        (entry.method != 0 && entry.method != 8)) {
        return std::nullopt;
    }
    const u64 total = data.size();
    if (!Fits(entry.local_header_offset, LocalHeaderSize, total)) {
        return std::nullopt;
    }
    const u8* local = data.data() + entry.local_header_offset;
    if (Get<u32>(local) != LocalSignature) {
        return std::nullopt;
    }
    // The local header's own name and extra lengths (offsets 26 and 28) are used because they may
    // differ from the central record's; the sum cannot overflow, since the header offset already
    // fits in the buffer.
    const u64 data_offset =
        entry.local_header_offset + LocalHeaderSize + Get<u16>(local + 26) + Get<u16>(local + 28);
    if (!Fits(data_offset, entry.compressed_size, total)) {
        return std::nullopt;
    }
    const u8* source = data.data() + data_offset;
    std::vector<u8> out(entry.size);
    if (entry.method == 0) {
        if (entry.compressed_size != entry.size) {
            return std::nullopt;
        }
        std::copy_n(source, entry.size, out.begin());
    } else {
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            return std::nullopt;
        }
        // Both sizes fit in zlib's 32-bit counters: the output is bounded by `max_size`, and
        // the input is fed in pieces.
        u64 left = entry.compressed_size;
        Bytef none = 0; // zlib refuses a null output pointer, even for no output
        stream.next_out = out.empty() ? &none : out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        int result = Z_OK;
        while (result == Z_OK) {
            if (stream.avail_in == 0 && left != 0) {
                // Input is fed in pieces of at most 1 GiB so that each fits zlib's 32-bit
                // avail_in; a 3 GiB entry would take three pieces.
                const u64 piece = std::min<u64>(left, 1u << 30);
                stream.next_in = const_cast<Bytef*>(source);
                stream.avail_in = static_cast<uInt>(piece);
                source += piece;
                left -= piece;
            }
            // Any result other than Z_OK ends the loop: Z_STREAM_END on success, an error on
            // corrupt data, or Z_BUF_ERROR once the output is full while data remains.
            result = inflate(&stream, Z_NO_FLUSH);
            if (result == Z_BUF_ERROR && stream.avail_in == 0 && left == 0) {
                break; // the data ended before the stream did
            }
        }
        // The stream must end exactly at the declared size; a short stream and an overfull one
        // both fail.
        const bool complete = result == Z_STREAM_END && stream.total_out == entry.size;
        inflateEnd(&stream);
        if (!complete) {
            return std::nullopt;
        }
    }
    // crc32(0, Z_NULL, 0) gives zlib's initial CRC; crc32_z takes a size_t length, so the whole
    // output is summed in one call.
    const uLong crc = crc32_z(crc32(0L, Z_NULL, 0), out.data(), out.size());
    if (static_cast<u32>(crc) != entry.crc32) {
        return std::nullopt;
    }
    return out;
}

} // namespace Vulkan
