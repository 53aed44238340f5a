/*
 * Loads a boot file into low guest memory and gets it ready to run. loader_read_and_map opens the
 * file and has boot_read_tables validate every table into g_boot. It then reads the image bytes
 * into a page-rounded block. loader_bind fills one stub per import that jumps to unresolved,
 * reserves one no-access trap page per import, and patches every relocation. loader_protect
 * applies the segment protections, and loader_start_modules registers TLS and the process
 * parameters and then runs each module initializer. The steps share the file-scope state below and
 * rely on being called in that order.
 */
#include "runtime/loader.h"
#include "runtime/thread/thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <sys/mman.h>
#include <sys/stat.h>

#include "runtime/common/stop.h"
#include "runtime/compat/compat.h"
#include "runtime/imports.h"
#include "runtime/libc.h"
#include "runtime/memory.h"

// Set to g_image as soon as the image is mapped; null until then.
std::uint8_t* vt_image_base = nullptr;

namespace {

// Limits enforced by boot_read_tables: a 512 MiB image, 64 segments, a million relocations, 100000
// imports and 1 MiB of TLS per block.
constexpr std::uint64_t kMaxImage = 0x20000000;
constexpr std::uint64_t kMaxSegments = 64;
constexpr std::uint64_t kMaxRelocations = 1000000;
constexpr std::uint64_t kMaxImports = 100000;
constexpr std::uint64_t kMaxTls = 0x100000;

// Filled by boot_read_tables and read by every later loader step and accessor.
BootFile g_boot;
bool g_strict = false;
std::uint8_t* g_image = nullptr;
// Replaced by compat_page_size before any table is read, because segment offsets and relocation
// addends are checked against it.
std::uint64_t g_page = 4096;
// Stub area: one kBootStubSize slot per import plus one spare, rounded up to whole pages.
std::uint8_t* g_stubs = nullptr;
std::uint64_t g_stub_bytes = 0;
// One no-access page per import plus one; unresolved data imports point into these.
std::uint8_t* g_traps = nullptr;
std::uint64_t g_sdk_version = 0;

// Rounds v up to a multiple of a, which must be nonzero; for example, round_up(5000, 4096) = 8999
// / 4096 * 4096 = 8192, while 8192 stays 8192.
std::uint64_t round_up(std::uint64_t v, std::uint64_t a) {
    return (v + a - 1) / a * a;
}

// Decodes 8 file bytes as little-endian by folding from the last byte down, so bytes 01 00 00 00
// 00 00 00 00 give 1. A short read returns false and leaves *out unchanged.
bool read_word(std::FILE* f, std::uint64_t* out) {
    std::uint8_t b[8];
    if (std::fread(b, 1, 8, f) != 8) {
        return false;
    }
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | b[i];
    }
    *out = v;
    return true;
}

// The segment containing [offset, offset + length), or null.
const BootSegment* segment_holding(const BootFile& b, std::uint64_t offset, std::uint64_t length,
                                   bool need_nonzero, bool need_exec) {
    // The first matching segment in file order wins; need_nonzero skips empty segments and
    // need_exec requires flag bit 0.
    for (const BootSegment& s : b.segments) {
        if (need_nonzero && s.size == 0) {
            continue;
        }
        if (need_exec && !(s.flags & 1)) {
            continue;
        }
        if (offset < s.offset) {
            continue;
        }
        std::uint64_t rel = offset - s.offset;
        // The range is tested with size - rel so offset + length can never overflow. For a segment
        // at 0x1000 of size 0x2000, offset 0x2ff8 with length 8 fits (rel 0x1ff8, 8 <= 8), but
        // length 9 does not. A zero length also matches the segment's end, where rel == size.
        if (length == 0 ? rel <= s.size : (rel < s.size && length <= s.size - rel)) {
            return &s;
        }
    }
    return nullptr;
}

// Read-write memory from runtime_low_map if it can supply it. Otherwise an anonymous mapping
// placed anywhere is taken and registered as a guest block. Failure ends the host.
void* take_low(std::uint64_t size) {
    void* p = runtime_low_map(size, 3);
    if (!p) {
        p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            fail("VirtualAlloc failed");
        }
        runtime_memory_add_guest_block(reinterpret_cast<std::uint64_t>(p), size);
    }
    return p;
}

// Execute and write each imply read; for example, flags 3 gives read-write-execute, 1 gives
// read-execute and 0 gives no access.
int segment_prot(std::uint64_t flags) {
    bool exec = flags & 1;
    bool write = flags & 2;
    bool read = flags & 4;
    if (exec && write) {
        return PROT_READ | PROT_WRITE | PROT_EXEC;
    }
    if (exec) {
        return PROT_READ | PROT_EXEC;
    }
    if (write) {
        return PROT_READ | PROT_WRITE;
    }
    if (read) {
        return PROT_READ;
    }
    return PROT_NONE;
}

} // namespace

std::string boot_open_message(const char* path, int error) {
    return std::string("cannot open boot file; run prepare.py first (") + path + ": " +
           std::strerror(error) + ")";
}

// Reads 8 bytes and explains them as a read error, a short file ("only 3 bytes") or the bytes
// quoted. The caller rewinds the file first.
std::string boot_signature_message(const char* path, std::FILE* file) {
    unsigned char magic[8];
    const std::size_t got = std::fread(magic, 1, sizeof(magic), file);
    std::string reason;
    if (std::ferror(file)) {
        reason = std::strerror(errno);
    } else if (got < sizeof(magic)) {
        reason = "only " + std::to_string(got) + (got == 1 ? " byte" : " bytes");
    } else {
        // The first bytes as text, anything unprintable as an escape.
        reason = "begins with \"";
        for (unsigned char c : magic) {
            // Quote and backslash are escaped along with unprintable bytes, so the quoted text
            // cannot be misread.
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
                reason += static_cast<char>(c);
            } else {
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\x%02x", c);
                reason += escape;
            }
        }
        reason += "\", not GMPROBE1 to GMPROBE5";
    }
    return std::string(kBadSignature) + " (" + path + ": " + reason + ")";
}

// Returns the truncation message from the enclosing function, so it only works where a FILE* named
// file is in scope and const char* is returned.
#define READ_WORD(dst)                                                                             \
    do {                                                                                           \
        if (!read_word(file, &(dst))) {                                                            \
            return "truncated boot file";                                                          \
        }                                                                                          \
    } while (0)

const char* boot_read_tables(std::FILE* file, std::uint64_t page, BootFile* out,
                             boot_capabilities_fn on_capabilities) {
    BootFile& b = *out;
    char magic[8];
    // The eighth signature byte is a digit from 1 to 5 that becomes the version; version 1 has no
    // capabilities word.
    if (std::fread(magic, 1, 8, file) != 8 || std::memcmp(magic, "GMPROBE", 7) != 0 ||
        magic[7] < '1' || magic[7] > '5') {
        return kBadSignature;
    }
    b.version = static_cast<unsigned>(magic[7] - '0');
    std::uint64_t segment_count, relocation_count, import_count;
    READ_WORD(b.image_size);
    READ_WORD(b.entry);
    READ_WORD(segment_count);
    READ_WORD(relocation_count);
    READ_WORD(import_count);
    b.capabilities = 0;
    if (b.version >= 2) {
        READ_WORD(b.capabilities);
        // Only capabilities 0 and 1 are accepted.
        if (b.capabilities >= 2) {
            return "unknown runtime capabilities";
        }
    }
    if (on_capabilities) {
        on_capabilities(b.capabilities);
    }
    // The entry must lie inside the image and there must be at least one segment.
    if (b.image_size < 1 || b.image_size > kMaxImage || b.entry >= b.image_size ||
        segment_count < 1 || segment_count > kMaxSegments || relocation_count > kMaxRelocations ||
        import_count > kMaxImports) {
        return "boot file limits exceeded";
    }
    try {
        // One binding per import, all kind 0 (unbound) until the binding table fills them; there
        // is one entry even with no imports.
        b.bindings.assign(import_count ? import_count : 1, BootBinding{0, 0});
    } catch (const std::bad_alloc&) {
        return "allocation failed";
    }

    if (b.version >= 3) {
        // Versions 3 and 4 describe one module with TLS id fixed at 2, and only version 4 adds
        // main TLS. Version 5 lists the process parameters and main TLS first, then 1 to 16
        // modules with their own TLS ids.
        if (b.version <= 4) {
            BootModule m{};
            READ_WORD(m.base);
            READ_WORD(m.size);
            READ_WORD(m.initializer);
            READ_WORD(m.tls_image);
            READ_WORD(m.tls_total_size);
            READ_WORD(m.tls_init_size);
            m.tls_id = 2;
            READ_WORD(b.binding_count);
            READ_WORD(b.procparam);
            if (b.version == 4) {
                READ_WORD(b.main_tls.image);
                READ_WORD(b.main_tls.init_size);
                READ_WORD(b.main_tls.total_size);
                READ_WORD(b.main_tls.alignment);
            }
            b.modules.push_back(m);
        } else {
            std::uint64_t module_count;
            READ_WORD(b.procparam);
            READ_WORD(b.main_tls.image);
            READ_WORD(b.main_tls.init_size);
            READ_WORD(b.main_tls.total_size);
            READ_WORD(b.main_tls.alignment);
            READ_WORD(module_count);
            if (module_count < 1 || module_count > 16) {
                return "invalid module count";
            }
            for (std::uint64_t i = 0; i < module_count; ++i) {
                BootModule m{};
                READ_WORD(m.base);
                READ_WORD(m.size);
                READ_WORD(m.initializer);
                READ_WORD(m.tls_image);
                READ_WORD(m.tls_total_size);
                READ_WORD(m.tls_init_size);
                READ_WORD(m.tls_id);
                b.modules.push_back(m);
            }
            READ_WORD(b.binding_count);
        }
        const BootMainTls& t = b.main_tls;
        // Main TLS must fit in the image and within 1 MiB, with alignment 0 or a power of two up
        // to 4096. For example, 48 & 47 = 32 is refused, while 0 & (0 - 1) = 0 passes.
        if (!(t.init_size <= t.total_size && t.total_size <= kMaxTls && t.image <= b.image_size &&
              t.init_size <= b.image_size - t.image && t.alignment <= 4096 &&
              (t.alignment & (t.alignment - 1)) == 0)) {
            return "invalid eboot TLS metadata";
        }
        for (const BootModule& m : b.modules) {
            // Each module lies inside the image with its initializer inside the module. A module
            // with TLS needs an id from 2 to 7 (1 is refused) and a TLS block inside the image.
            bool ok = m.base < b.image_size && m.size >= 1 && m.size <= b.image_size - m.base &&
                      m.initializer >= m.base && m.initializer - m.base < m.size;
            if (ok && m.tls_id != 0) {
                ok = m.tls_image < b.image_size && m.tls_total_size <= b.image_size - m.tls_image &&
                     m.tls_total_size <= kMaxTls && m.tls_id <= 7 && m.tls_id != 1 &&
                     m.tls_init_size <= m.tls_total_size;
            }
            if (!ok) {
                return "invalid linked module metadata";
            }
        }
        if (b.binding_count > import_count) {
            return "invalid binding count";
        }
        // Each record gives an import index, an image offset inside some module and a kind of 1
        // (function) or 2 (data). A second record for the same index is refused because its slot
        // is no longer kind 0.
        for (std::uint64_t i = 0; i < b.binding_count; ++i) {
            std::uint64_t index, offset, kind;
            READ_WORD(index);
            READ_WORD(offset);
            READ_WORD(kind);
            bool inside = false;
            for (const BootModule& m : b.modules) {
                inside = inside || (offset >= m.base && offset - m.base < m.size);
            }
            if (index >= import_count || !inside || (kind != 1 && kind != 2) ||
                b.bindings[index].kind != 0) {
                return "invalid native binding";
            }
            b.bindings[index] = {offset, kind};
        }
    }

    // The tables grow as they are read, so a short file never costs the memory its
    // counts announce.
    try {
        b.segments.reserve(segment_count);
        b.relocations.reserve(std::min<std::uint64_t>(relocation_count, 4096));
    } catch (const std::bad_alloc&) {
        return "allocation failed";
    }
    for (std::uint64_t i = 0; i < segment_count; ++i) {
        BootSegment s{};
        READ_WORD(s.offset);
        READ_WORD(s.size);
        READ_WORD(s.flags);
        // Segments must lie inside the image, start on a page boundary and use only the three low
        // flag bits.
        if (s.offset > b.image_size || s.size > b.image_size - s.offset || s.offset % page != 0 ||
            s.flags >= 8) {
            return "bad segment";
        }
        b.segments.push_back(s);
    }
    // Names are stored as fixed 128-byte records, so import_count() and name() are only valid once
    // this loop has finished.
    for (std::uint64_t i = 0; i < import_count; ++i) {
        char name[kBootImportNameSize];
        if (std::fread(name, 1, sizeof(name), file) != sizeof(name)) {
            return "truncated import names";
        }
        try {
            b.names.insert(b.names.end(), name, name + sizeof(name));
        } catch (const std::bad_alloc&) {
            return "allocation failed";
        }
    }
    // Each name must hold a NUL within its record so name(i) can be used as a C string.
    for (std::uint64_t i = 0; i < import_count; ++i) {
        if (!std::memchr(b.name(i), 0, kBootImportNameSize)) {
            return "unterminated import name";
        }
    }
    for (std::uint64_t n = 0; n < relocation_count; ++n) {
        BootRelocation r{};
        READ_WORD(r.offset);
        READ_WORD(r.kind);
        READ_WORD(r.value);
        READ_WORD(r.addend);
        bool in_segment = false;
        for (const BootSegment& s : b.segments) {
            // The relocation's 8-byte slot must lie wholly inside one segment. For a segment at
            // 0x1000 of size 0x10, offset 0x1008 passes (8 <= 8) and 0x1009 fails.
            if (s.size >= 8 && r.offset >= s.offset && r.offset - s.offset <= s.size - 8) {
                in_segment = true;
                break;
            }
        }
        // Kind 0 is image-relative; kinds 1 and 2 must name an import. Only kind 2 may carry an
        // addend, and keeping it below the page size keeps the fallback address inside that
        // import's trap page.
        if (!in_segment || r.kind > 2 || (r.kind != 0 && r.value >= import_count) ||
            (r.kind != 2 && r.addend != 0) || r.addend >= page) {
            return "bad relocation";
        }
        try {
            b.relocations.push_back(r);
        } catch (const std::bad_alloc&) {
            return "allocation failed";
        }
    }
    // With modules present, each initializer and TLS image must be mapped, and the 64 bytes of
    // process parameters must lie in a non-empty segment.
    if (!b.modules.empty()) {
        for (const BootModule& m : b.modules) {
            if (!segment_holding(b, m.initializer, 1, true, false)) {
                return "unmapped module metadata";
            }
            if (m.tls_id != 0 && !segment_holding(b, m.tls_image, m.tls_total_size, false, false)) {
                return "unmapped module metadata";
            }
        }
        if (!segment_holding(b, b.procparam, 64, true, false)) {
            return "unmapped procparam";
        }
    }
    // Every bound import must sit in a non-empty segment, and a bound function must sit in an
    // executable one.
    for (std::uint64_t i = 0; i < import_count; ++i) {
        const BootBinding& bind = b.bindings[i];
        if (bind.kind == 0) {
            continue;
        }
        if (!segment_holding(b, bind.offset, 1, true, false)) {
            return "unmapped native export";
        }
        if (bind.kind == 1 && !segment_holding(b, bind.offset, 1, true, true)) {
            return "native function is not executable";
        }
    }
    return nullptr;
}

#undef READ_WORD

// Writes 20 bytes of code into a zeroed 32-byte slot. The guest's first argument moves from rdi to
// rsi, the index is loaded into edi and control jumps to target. Under System V, target therefore
// receives (index, first_argument), which is the signature of unresolved.
void boot_write_stub(std::uint8_t* out, std::uint32_t index, const void* target) {
    std::memset(out, 0, kBootStubSize);
    std::uint64_t address = reinterpret_cast<std::uint64_t>(target);
    out[0] = 0x48; // mov rsi, rdi
    out[1] = 0x89;
    out[2] = 0xFE;
    out[3] = 0xBF; // mov edi, index
    std::memcpy(out + 4, &index, 4);
    out[8] = 0x48; // mov rax, target
    out[9] = 0xB8;
    std::memcpy(out + 10, &address, 8);
    out[18] = 0xFF; // jmp rax
    out[19] = 0xE0;
}

void loader_read_and_map(const char* path, bool strict_imports) {
    // Set before boot_read_tables, because the capabilities callback reads g_strict and the
    // segment checks use g_page.
    g_strict = strict_imports;
    g_page = compat_page_size();
    // The two messages a user meets most name the file and the reason.
    std::FILE* file = std::fopen(path, "rb");
    struct stat st {};
    // An opened directory is reported as EISDIR; otherwise the errno from fopen or fstat is used.
    const int open_error = !file                             ? errno
                           : ::fstat(fileno(file), &st) != 0 ? errno
                           : S_ISDIR(st.st_mode)             ? EISDIR
                                                             : 0;
    if (open_error != 0) {
        if (file) {
            std::fclose(file);
        }
        fail(boot_open_message(path, open_error).c_str());
    }
    // The runtime starts with the file's capabilities, or 0 under --strict-imports.
    const char* error = boot_read_tables(
        file, g_page, &g_boot, [](std::uint64_t caps) { runtime_start(g_strict ? 0 : caps); });
    if (error) {
        std::string message = error;
        // For a bad signature the file is rewound so the message can show the first 8 bytes.
        if (std::strcmp(error, kBadSignature) == 0) {
            std::rewind(file);
            message = boot_signature_message(path, file);
        }
        std::fclose(file);
        fail(message.c_str());
    }
    // The mapping is rounded up to whole pages. The read below must then land exactly at end of
    // file, so both a short image and trailing bytes are refused.
    std::uint64_t mapped = round_up(g_boot.image_size, g_page);
    g_image = static_cast<std::uint8_t*>(take_low(mapped));
    vt_image_base = g_image;
    // Only a warning; loading continues wherever the block landed.
    if (reinterpret_cast<std::uint64_t>(g_image) + g_boot.image_size > 0x80000000ULL) {
        std::printf("Warning: game image at %p ends above 2 GiB; Vextral's 31-bit offset pointers "
                    "need it lower\n",
                    static_cast<void*>(g_image));
    }
    if (std::fread(g_image, 1, g_boot.image_size, file) != g_boot.image_size ||
        std::fgetc(file) != EOF) {
        std::fclose(file);
        fail("incorrect memory image size");
    }
    std::fclose(file);
    // The SDK version is the 4-byte field 16 bytes into the process parameters, read only when all
    // 20 bytes lie inside the image; otherwise it stays 0.
    if (g_boot.procparam != 0 && g_boot.procparam + 20 <= g_boot.image_size) {
        std::uint32_t sdk;
        std::memcpy(&sdk, g_image + g_boot.procparam + 16, 4);
        g_sdk_version = sdk;
    }
}

bool loader_modules_in_use() {
    // True only for version 3 or later files with capabilities 1 when strict imports are off.
    // Under strict imports, runtime_start also receives 0.
    return g_boot.version >= 3 && g_boot.capabilities == 1 && !g_strict;
}

void loader_bind() {
    std::uint64_t count = g_boot.import_count();
    // For example, 10 imports need 32 * 11 = 352 bytes, which round up to one 4096-byte page.
    g_stub_bytes = round_up(kBootStubSize * (count + 1), g_page);
    g_stubs = static_cast<std::uint8_t*>(take_low(g_stub_bytes));
    std::uint64_t trap_bytes = (count + 1) * g_page;
    g_traps = static_cast<std::uint8_t*>(take_low(trap_bytes));
    // With no access allowed, any read or write through an unresolved data import traps.
    if (mprotect(g_traps, trap_bytes, PROT_NONE) != 0) {
        fail("VirtualProtect failed");
    }
    bool modules = loader_modules_in_use();
    // Every stub starts out jumping to unresolved; a relocation only bypasses its stub when
    // something resolves the import.
    for (std::uint64_t i = 0; i < count; ++i) {
        boot_write_stub(g_stubs + kBootStubSize * i, static_cast<std::uint32_t>(i),
                        reinterpret_cast<const void*>(&unresolved));
    }
    // Kind 0 stores image base + value. Imports first fall back to their stub (kind 1) or trap
    // page + addend (kind 2). A host resolution then overrides that, and failing it, a native
    // binding in the image does when modules are in use. For example, kind 2 with import 3, addend
    // 0x10 and 4096-byte pages falls back to g_traps + 12288 + 16.
    for (const BootRelocation& r : g_boot.relocations) {
        std::uint64_t target;
        if (r.kind == 0) {
            target = reinterpret_cast<std::uint64_t>(g_image) + r.value;
        } else {
            std::uint64_t i = r.value;
            target = r.kind == 1 ? reinterpret_cast<std::uint64_t>(g_stubs + kBootStubSize * i)
                                 : reinterpret_cast<std::uint64_t>(g_traps + g_page * i) + r.addend;
            if (void* found = runtime_resolve(g_boot.name(i), r.kind == 2)) {
                target = reinterpret_cast<std::uint64_t>(found) + r.addend;
            } else if (modules && g_boot.bindings[i].kind != 0 && g_boot.bindings[i].offset != 0) {
                const BootBinding& bind = g_boot.bindings[i];
                // The binding must have the same kind as the relocation, and its offset plus
                // addend must still fall inside a segment.
                if (bind.kind != r.kind ||
                    !segment_holding(g_boot, bind.offset, r.addend + 1, false, false)) {
                    fail("native export kind/range mismatch");
                }
                target = reinterpret_cast<std::uint64_t>(g_image) + bind.offset + r.addend;
            }
        }
        // Stored as an 8-byte host-order value; memcpy permits an unaligned slot.
        std::memcpy(g_image + r.offset, &target, 8);
    }
}

// The stubs lose write access. The whole image is first made inaccessible, so gaps between
// segments stay that way; each segment then gets its own protection, rounded up to pages, and a
// later overlapping segment wins.
void loader_protect() {
    if (mprotect(g_stubs, g_stub_bytes, PROT_READ | PROT_EXEC) != 0) {
        fail("VirtualProtect failed");
    }
    std::uint64_t mapped = round_up(g_boot.image_size, g_page);
    if (mprotect(g_image, mapped, PROT_NONE) != 0) {
        fail("VirtualProtect failed");
    }
    bool entry_exec = false;
    for (const BootSegment& s : g_boot.segments) {
        std::uint64_t length = round_up(s.size, g_page);
        if (length != 0 && mprotect(g_image + s.offset, length, segment_prot(s.flags)) != 0) {
            fail("VirtualProtect failed");
        }
        // The entry must fall inside at least one segment with the execute flag.
        if ((s.flags & 1) && g_boot.entry >= s.offset && g_boot.entry - s.offset < s.size) {
            entry_exec = true;
        }
    }
    if (!entry_exec) {
        fail("entry is not executable");
    }
    // Writable patch ranges are opened by the patch-file module (not in this build).
    std::printf("Mapped %llu bytes, %llu segments; applied %llu relocations\n",
                static_cast<unsigned long long>(g_boot.image_size),
                static_cast<unsigned long long>(g_boot.segments.size()),
                static_cast<unsigned long long>(g_boot.relocations.size()));
}

// Validates each initializer and registers module TLS, then main TLS, attaches the main thread and
// publishes the process parameters (null for offset 0). The initializers then run in file order.
void loader_start_modules() {
    for (const BootModule& m : g_boot.modules) {
        if (!segment_holding(g_boot, m.initializer, 1, true, true)) {
            fail("module init is not executable");
        }
        if (m.tls_id != 0) {
            runtime_set_module_tls(m.tls_id, g_image + m.tls_image, m.tls_init_size,
                                   m.tls_total_size);
        }
    }
    runtime_set_main_tls(g_image + g_boot.main_tls.image, g_boot.main_tls.init_size,
                         g_boot.main_tls.total_size, g_boot.main_tls.alignment);
    runtime_thread_attach_main();
    runtime_set_procparam(g_boot.procparam ? g_image + g_boot.procparam : nullptr);
    for (std::size_t i = 0; i < g_boot.modules.size(); ++i) {
        const BootModule& m = g_boot.modules[i];
        std::printf("Starting linked module %llu at image offset 0x%llx; native bindings=%llu\n",
                    static_cast<unsigned long long>(i),
                    static_cast<unsigned long long>(m.initializer),
                    static_cast<unsigned long long>(g_boot.binding_count));
        auto init = reinterpret_cast<int (*)(std::uint64_t, std::uint64_t, std::uint64_t)>(
            g_image + m.initializer);
        // Guest code is called directly with three zero arguments; any nonzero result ends the
        // host.
        int result = init(0, 0, 0);
        std::printf("Module %llu initializer returned %d\n", static_cast<unsigned long long>(i),
                    result);
        if (result != 0) {
            fail("module initializer failed");
        }
    }
}

void unresolved(std::uint32_t index, std::uint64_t first_argument) {
    // The stub jumps rather than calls, so this is the return address of the guest call into the
    // stub.
    std::uint64_t return_address = reinterpret_cast<std::uint64_t>(__builtin_return_address(0));
    const BootFile& boot = loader_boot_file();
    if (index >= boot.import_count()) {
        fail("bad import trap index");
    }
    const char* name = boot.name(index);
    std::printf("STOP: first unsupported PS4 import: %s (index %u)\n", name, index);
    std::printf("API: %s\n", runtime_import_name(name));
    // The offset is relative to the image base. A caller outside the image gives a wrapped value
    // that matches no module, so no module line is printed.
    std::uint64_t offset = return_address - reinterpret_cast<std::uint64_t>(runtime_image_base());
    std::printf("Caller return offset: 0x%llx; first argument: 0x%llx\n",
                static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(first_argument));
    for (std::size_t i = 0; i < boot.modules.size(); ++i) {
        const BootModule& m = boot.modules[i];
        if (offset >= m.base && offset - m.base < m.size) {
            std::printf("Caller in linked module %llu (%s): +0x%llx\n",
                        static_cast<unsigned long long>(i), i == 0 ? "libc.prx" : "system module",
                        static_cast<unsigned long long>(offset - m.base));
        }
    }
    runtime_report();
    std::puts(entered_game.load() ? "Original guest entry instructions executed; game "
                                    "initialization is incomplete."
                                  : "Native libc initialization is incomplete; game entry has "
                                    "not run.");
    runtime_exit_now(20);
}

const BootFile& loader_boot_file() {
    return g_boot;
}

std::uint8_t* runtime_image_base() {
    return g_image;
}

// Relative to the image base.
std::uint64_t loader_entry_offset() {
    return g_boot.entry;
}

// 0 when the file gives no process parameters or they do not fit in the image.
std::uint64_t loader_sdk_version() {
    return g_sdk_version;
}
