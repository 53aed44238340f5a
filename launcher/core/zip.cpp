/*
 * Unpacks a zip archive in two passes over one open file. ReadDirectory finds the
 * end-of-central-directory record and checks every central entry, so a rule or limit broken by any
 * entry refuses the archive before anything is written. ExtractZip then creates the staging folder
 * and calls ExtractEntry for each file entry in directory order. Each call seeks to the entry's
 * local header and copies or inflates its data while counting bytes and CRC. The staging folder
 * becomes the target only after every entry succeeded and is removed on any failure.
 */
#include "launcher/core/zip.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <zlib.h>

namespace kv8l {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f)
            std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Little-endian readers, because zip stores multi-byte fields low byte first: bytes 0x50 0x4b give
// 0x4b50.
std::uint32_t U16(const unsigned char* p) {
    return p[0] | (p[1] << 8);
}
std::uint32_t U32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool ReadAt(std::FILE* f, std::uint64_t offset, void* out, std::size_t size) {
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 &&
           std::fread(out, 1, size, f) == size;
}

// One central directory record: local is the offset of the entry's local header, and packed and
// size are the compressed and declared uncompressed byte counts.
struct Entry {
    std::string name;
    std::uint16_t method = 0, flags = 0, madeBy = 0;
    std::uint32_t crc = 0, external = 0;
    std::uint64_t packed = 0, size = 0, local = 0;
};

// A relative name whose parts are plain names.
bool SafeName(const std::string& name) {
    // A backslash or colon anywhere refuses the name, which covers drive letters and backslash
    // separators; an embedded NUL is refused as well.
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos || name.find(':') != std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    // Looping while start <= size also yields the part after a trailing slash. "a/b/" splits into
    // "a", "b" and a final "", which passes, while "a//b" has an inner "" and fails.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(start, end - start);
        // An empty part is allowed only as the end of a folder entry ("a/").
        if ((part.empty() && end != name.size()) || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

bool ReadDirectory(std::FILE* f, const ZipLimits& limits, std::vector<Entry>& entries,
                   std::string& error) {
    if (fseeko(f, 0, SEEK_END) != 0)
        return false;
    const off_t fileSize = ftello(f);
    if (fileSize < 22) {
        error = "not a zip archive";
        return false;
    }
    // The record is 22 bytes followed by a comment of at most 65535 bytes, so it lies within the
    // last 65557 bytes; a smaller file is read whole.
    const std::size_t tail = static_cast<std::size_t>(std::min<off_t>(fileSize, 22 + 65535));
    std::vector<unsigned char> buf(tail);
    if (!ReadAt(f, static_cast<std::uint64_t>(fileSize) - tail, buf.data(), tail))
        return false;
    std::size_t eocd = std::string::npos;
    // Scans backwards from the last offset where 22 bytes still fit, so the signature nearest the
    // end wins.
    for (std::size_t i = tail - 22 + 1; i-- > 0;) {
        if (U32(&buf[i]) == 0x06054b50) {
            eocd = i;
            break;
        }
    }
    if (eocd == std::string::npos) {
        error = "not a zip archive";
        return false;
    }
    const unsigned char* e = &buf[eocd];
    const std::uint32_t count = U16(e + 10), dirSize = U32(e + 12), dirOffset = U32(e + 16);
    // These all-ones values mark fields whose real values are kept in a ZIP64 record.
    if (count == 0xFFFF || dirSize == 0xFFFFFFFF || dirOffset == 0xFFFFFFFF) {
        error = "ZIP64 archives are not supported";
        return false;
    }
    if (count > limits.maxEntries) {
        error = "the archive holds more than " + std::to_string(limits.maxEntries) + " entries";
        return false;
    }
    // Summed in 64 bits so that two large 32-bit fields cannot wrap past the check.
    if (static_cast<std::uint64_t>(dirOffset) + dirSize > static_cast<std::uint64_t>(fileSize)) {
        error = "broken zip archive";
        return false;
    }
    std::vector<unsigned char> dir(dirSize);
    if (dirSize && !ReadAt(f, dirOffset, dir.data(), dirSize))
        return false;
    std::size_t at = 0;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (at + 46 > dir.size() || U32(&dir[at]) != 0x02014b50) {
            error = "broken zip archive";
            return false;
        }
        const unsigned char* c = &dir[at];
        Entry entry;
        entry.madeBy = static_cast<std::uint16_t>(U16(c + 4));
        entry.flags = static_cast<std::uint16_t>(U16(c + 8));
        entry.method = static_cast<std::uint16_t>(U16(c + 10));
        entry.crc = U32(c + 16);
        entry.packed = U32(c + 20);
        entry.size = U32(c + 24);
        const std::size_t nameLength = U16(c + 28), extra = U16(c + 30), comment = U16(c + 32);
        entry.external = U32(c + 38);
        entry.local = U32(c + 42);
        if (at + 46 + nameLength + extra + comment > dir.size()) {
            error = "broken zip archive";
            return false;
        }
        entry.name.assign(reinterpret_cast<const char*>(c + 46), nameLength);
        at += 46 + nameLength + extra + comment;
        if (entry.packed == 0xFFFFFFFF || entry.size == 0xFFFFFFFF || entry.local == 0xFFFFFFFF) {
            error = "ZIP64 archives are not supported";
            return false;
        }
        if (!SafeName(entry.name)) {
            error = "refused entry name: " + entry.name;
            return false;
        }
        if (entry.flags & 1) {
            error = "encrypted entry: " + entry.name;
            return false;
        }
        // When the host byte of madeBy is 3, bits 16 to 31 of the external attributes hold the
        // Unix mode. Type 0, regular file 0100000 and folder 0040000 pass, so a symlink (0120000)
        // is refused.
        const std::uint32_t unixMode = entry.external >> 16;
        const std::uint32_t kind = unixMode & 0170000;
        if ((entry.madeBy >> 8) == 3 && kind != 0 && kind != 0100000 && kind != 0040000) {
            error = "refused link or special entry: " + entry.name;
            return false;
        }
        if (entry.method != 0 && entry.method != 8) {
            error = "unsupported compression in " + entry.name;
            return false;
        }
        // Only declared sizes are summed here; ExtractEntry holds each entry to its own declared
        // size while writing.
        total += entry.size;
        if (total > limits.maxTotal) {
            error = "the archive expands beyond " + std::to_string(limits.maxTotal) + " bytes";
            return false;
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

bool ExtractEntry(std::FILE* f, const Entry& entry, const fs::path& out, std::string& error) {
    unsigned char local[30];
    if (!ReadAt(f, entry.local, local, sizeof(local)) || U32(local) != 0x04034b50) {
        error = "broken zip archive";
        return false;
    }
    // Data begins after the 30 fixed bytes and the local header's own name and extra lengths,
    // which may differ from the central record's.
    const std::uint64_t data = entry.local + 30 + U16(local + 26) + U16(local + 28);
    if (fseeko(f, static_cast<off_t>(data), SEEK_SET) != 0)
        return false;
    File dest(std::fopen(out.c_str(), "wb"));
    if (!dest) {
        error = "cannot write " + PathText(out);
        return false;
    }
    std::uint32_t crc = crc32(0, nullptr, 0);
    std::uint64_t written = 0;
    std::vector<unsigned char> in(65536), buffer(65536);
    std::uint64_t left = entry.packed;
    // Counts the bytes before writing them, so output that would pass the declared size stops the
    // entry before it reaches the file.
    auto put = [&](const unsigned char* p, std::size_t n) {
        written += n;
        if (written > entry.size)
            return false; // more than the directory declared
        crc = crc32(crc, p, static_cast<uInt>(n));
        return std::fwrite(p, 1, n, dest.get()) == n;
    };
    bool ok = true;
    if (entry.method == 0) {
        // Stored data is copied in chunks of at most 64 KiB; for example, 150000 packed bytes are
        // read as 65536, 65536 and 18928.
        while (ok && left > 0) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
            ok = std::fread(in.data(), 1, n, f) == n && put(in.data(), n);
            left -= n;
        }
    } else {
        z_stream z{};
        // Negative window bits select raw deflate data without the zlib header, which is how zip
        // stores it.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
            return false;
        int rc = Z_OK;
        while (ok && rc != Z_STREAM_END) {
            if (z.avail_in == 0) {
                // Input used up before the stream end means the packed data is truncated.
                if (left == 0) {
                    ok = false;
                    break;
                }
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
                if (std::fread(in.data(), 1, n, f) != n) {
                    ok = false;
                    break;
                }
                left -= n;
                z.next_in = in.data();
                z.avail_in = static_cast<uInt>(n);
            }
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            // Each round inflates into an empty 64 KiB buffer and passes whatever was produced to
            // put.
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) {
                ok = false;
                break;
            }
            ok = put(buffer.data(), buffer.size() - z.avail_out);
        }
        inflateEnd(&z);
    }
    // Flushing makes buffered write errors show before the checks; the file itself is closed when
    // dest is destroyed.
    if (std::fflush(dest.get()) != 0)
        ok = false;
    // The written count must equal the declared size exactly, so a short stream also fails, and
    // the CRC must match the directory's.
    if (!ok || written != entry.size || crc != entry.crc) {
        error = "broken or oversized entry: " + entry.name;
        return false;
    }
    return true;
}

} // namespace

bool ExtractZip(const fs::path& archive, const fs::path& target, const ZipLimits& limits,
                std::string& error) {
    std::error_code ec;
    // symlink_status also sees a link at the target, even one whose destination is missing.
    if (fs::exists(fs::symlink_status(target, ec))) {
        error = PathText(target) + " exists already";
        return false;
    }
    File f(std::fopen(archive.c_str(), "rb"));
    if (!f) {
        error = "cannot read " + PathText(archive);
        return false;
    }
    std::vector<Entry> entries;
    if (!ReadDirectory(f.get(), limits, entries, error)) {
        // ReadDirectory leaves error empty only when a seek or read fails.
        if (error.empty())
            error = "cannot read " + PathText(archive);
        return false;
    }
    fs::path staging = target;
    staging += ".extracting";
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec) {
        error = "cannot create " + PathText(staging);
        return false;
    }
    bool ok = true;
    for (const Entry& entry : entries) {
        const fs::path out = staging / TextPath(entry.name);
        // SafeName refuses empty names, so back() is valid; a trailing slash marks a folder entry.
        if (entry.name.back() == '/') {
            fs::create_directories(out, ec);
            ok = !ec;
        } else {
            fs::create_directories(out.parent_path(), ec);
            ok = !ec && ExtractEntry(f.get(), entry, out, error);
        }
        if (!ok) {
            // Failures that set no message, such as a folder that cannot be created or a failed
            // seek, are reported with the entry's output path.
            if (error.empty())
                error = "cannot write " + PathText(out);
            break;
        }
    }
    if (ok) {
        fs::rename(staging, target, ec);
        if (!ec)
            return true;
        error = "cannot place " + PathText(target) + ": " + ec.message();
    }
    fs::remove_all(staging, ec);
    return false;
}

} // namespace kv8l
