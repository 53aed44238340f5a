// Directory listings, the console's directory records and stat records.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/fs/fs.h"
#include "runtime/fs/internal.h"

namespace Kv8Fs {

namespace {

// Flushes every stdio stream and leaves with _exit, so atexit handlers and destructors do not run.
// Listing allocation failures never reach callers as errors.
[[noreturn]] void OutOfMemory() {
    std::fputs("Out of memory listing directory\n", stderr);
    std::fflush(nullptr);
    ::_exit(1);
}

void Put16(std::uint8_t* p, std::uint16_t v) {
    std::memcpy(p, &v, 2);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}
void Put64(std::uint8_t* p, std::int64_t v) {
    std::memcpy(p, &v, 8);
}

} // namespace

// Names are stored back to back with their NULs in text and found through offsets rather than
// pointers, so realloc of text leaves earlier entries valid. The arrays double when full, which
// needs a non-zero cap (ListDirectory sets 64). Text grows to twice what is needed: 4090 bytes
// used plus a 9-byte name needs 4100, so the capacity becomes 8200.
void ListingAdd(Listing& listing, const char* name, std::uint8_t type) {
    Listing* l = &listing;
    const std::size_t len = std::strlen(name);
    if (l->count == l->cap) {
        l->cap *= 2;
        auto* o =
            static_cast<std::uint64_t*>(std::realloc(l->offsets, l->cap * sizeof(std::uint64_t)));
        auto* t = static_cast<std::uint8_t*>(std::realloc(l->types, l->cap));
        if (o == nullptr || t == nullptr) {
            OutOfMemory();
        }
        l->offsets = o;
        l->types = t;
    }
    if (l->text_size + len + 1 > l->text_cap) {
        const std::size_t need = l->text_size + len + 1;
        auto* t = static_cast<char*>(std::realloc(l->text, need * 2));
        if (t == nullptr) {
            OutOfMemory();
        }
        l->text = t;
        l->text_cap = need * 2;
    }
    std::memcpy(l->text + l->text_size, name, len + 1);
    l->offsets[l->count] = l->text_size;
    l->types[l->count] = type;
    l->text_size += len + 1;
    ++l->count;
}

// Returns null when opendir fails and leaves its errno. Entries keep readdir's order and include
// "." and "..". Directories get type 4 and regular files 8; anything else, including DT_UNKNOWN
// from file systems that do not fill d_type, gets 0.
Listing* ListDirectory(const char* host_path, bool hide_shadows) {
    DIR* d = ::opendir(host_path);
    if (d == nullptr) {
        return nullptr;
    }
    auto* l = static_cast<Listing*>(std::calloc(1, sizeof(Listing)));
    if (l == nullptr) {
        OutOfMemory();
    }
    l->cap = 64;
    l->offsets = static_cast<std::uint64_t*>(std::malloc(l->cap * sizeof(std::uint64_t)));
    l->types = static_cast<std::uint8_t*>(std::malloc(l->cap));
    l->text_cap = 4096;
    l->text = static_cast<char*>(std::malloc(l->text_cap));
    if (l->offsets == nullptr || l->types == nullptr || l->text == nullptr) {
        OutOfMemory();
    }
    while (dirent* e = ::readdir(d)) {
        if (hide_shadows && IsShadowName(e->d_name)) {
            continue;
        }
        ListingAdd(*l, e->d_name, e->d_type == DT_DIR ? 4 : e->d_type == DT_REG ? 8 : 0);
    }
    ::closedir(d);
    return l;
}

// Null is accepted and does nothing.
void FreeListing(Listing* l) {
    if (l == nullptr) {
        return;
    }
    std::free(l->text);
    std::free(l->offsets);
    std::free(l->types);
    std::free(l);
}

// Each record holds a 4-byte number, position+1 (so never 0), a 2-byte length, the type byte and
// the name length byte, then the name and zero padding up to a multiple of 8. "save.dat" gives
// (8+8+1+7)&~7 = 24 bytes, and names longer than 255 are cut to fit the length byte. Packing stops
// at the first record that does not fit, so a buffer too small for the next record returns 0 and
// leaves position unchanged.
std::size_t PackDirents(const Listing& l, std::int64_t& position, std::uint8_t* buffer,
                        std::size_t size) {
    std::size_t used = 0;
    while (position >= 0 && static_cast<std::uint64_t>(position) < l.count) {
        const char* name = l.text + l.offsets[position];
        std::size_t len = std::strlen(name);
        if (len > 255) {
            len = 255;
        }
        const std::size_t reclen = (8 + len + 1 + 7) & ~std::size_t{7};
        if (used + reclen > size) {
            break;
        }
        std::uint8_t* r = buffer + used;
        std::memset(r, 0, reclen);
        Put32(r, static_cast<std::uint32_t>(position + 1));
        Put16(r + 4, static_cast<std::uint16_t>(reclen));
        r[6] = l.types[position];
        r[7] = static_cast<std::uint8_t>(len);
        std::memcpy(r + 8, name, len);
        used += reclen;
        ++position;
    }
    return used;
}

// Bytes not set below stay zero. The mode ignores host permissions: 0x41ED is a directory with
// 0755 and 0x81A4 a regular file with 0644. Times are whole seconds. A size_override of 0 or more
// replaces st_size in both the size and the block count. The block count is the size rounded up in
// 512-byte units, so 1000 bytes gives 2.
void ConvertStat(const void* host_stat, void* record, std::int64_t size_override) {
    const auto& st = *static_cast<const struct stat*>(host_stat);
    std::uint8_t r[kGuestStatSize] = {};
    Put32(r + 0, static_cast<std::uint32_t>(st.st_dev));
    Put32(r + 4, static_cast<std::uint32_t>(st.st_ino));
    Put16(r + 8, S_ISDIR(st.st_mode) ? 0x41ED : 0x81A4);
    Put16(r + 10, static_cast<std::uint16_t>(st.st_nlink));
    Put64(r + 24, st.st_atime);
    Put64(r + 40, st.st_mtime);
    Put64(r + 56, st.st_ctime);
    const std::int64_t size = size_override >= 0 ? size_override : st.st_size;
    Put64(r + 72, size);
    Put64(r + 80, (size + 511) / 512);
    Put32(r + 88, 4096);
    Put64(r + 104, st.st_ctime);
    std::memcpy(record, r, sizeof(r));
}

} // namespace Kv8Fs
