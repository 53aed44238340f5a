#pragma once

// The boot file ("GMPROBE1" to "GMPROBE5"): a flat image of the game and its linked
// modules, segments, 128-byte import names, relocations and native bindings.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct BootModule {
    std::uint64_t base;
    std::uint64_t size;
    std::uint64_t initializer;
    std::uint64_t tls_image;
    std::uint64_t tls_total_size;
    std::uint64_t tls_init_size;
    std::uint64_t tls_id; // 0: no TLS, else 2 to 7
};

struct BootSegment {
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t flags; // bit 0 execute, bit 1 write, bit 2 read
};

struct BootRelocation {
    std::uint64_t offset;
    std::uint64_t kind; // 0 image, 1 import function, 2 import data
    std::uint64_t value;
    std::uint64_t addend;
};

struct BootBinding {
    std::uint64_t offset; // 0: no binding
    std::uint64_t kind;   // 1 function, 2 data
};

struct BootMainTls {
    std::uint64_t image;
    std::uint64_t init_size;
    std::uint64_t total_size;
    std::uint64_t alignment;
};

struct BootFile {
    unsigned version = 0;
    std::uint64_t image_size = 0;
    std::uint64_t entry = 0;
    std::uint64_t capabilities = 0;
    std::uint64_t procparam = 0;
    BootMainTls main_tls{};
    std::vector<BootModule> modules;
    std::uint64_t binding_count = 0;
    std::vector<BootBinding> bindings; // one per import
    std::vector<BootSegment> segments;
    std::vector<char> names; // 128 bytes per import
    std::vector<BootRelocation> relocations;
    std::uint64_t import_count() const {
        return names.size() / 128;
    }
    const char* name(std::uint64_t i) const {
        return names.data() + 128 * i;
    }
};

inline constexpr std::size_t kBootImportNameSize = 128;
inline constexpr std::size_t kBootStubSize = 32;

// Called with the capabilities word as soon as it is read (before the limits check).
using boot_capabilities_fn = void (*)(std::uint64_t capabilities);

// Reads and validates a boot file up to (not including) the image bytes.
// Returns null on success, else the message of the first rule broken.
const char* boot_read_tables(std::FILE* file, std::uint64_t page_size, BootFile* out,
                             boot_capabilities_fn on_capabilities);

inline constexpr char kBadSignature[] = "bad boot file signature";

// The start-up messages for a boot file that cannot be opened (with the system's reason
// for the error) and for one that is not a boot file (with what it holds instead; the
// file is read from its current position).
std::string boot_open_message(const char* path, int error);
std::string boot_signature_message(const char* path, std::FILE* file);

// Writes the 32-byte import stub for import index into out.
void boot_write_stub(std::uint8_t* out, std::uint32_t index, const void* target);

// Loader steps, called by start-up in this order. Every failure ends the host
// through fail() ("ERROR: ..." and code 1).
void loader_read_and_map(const char* path, bool strict_imports); // read, validate, map
void loader_bind();                                              // stubs, trap pages, relocations
void loader_protect();                                           // segment protections
void loader_start_modules(); // module TLS, main TLS, process parameters, initialisers
bool loader_modules_in_use();

// Loader state (valid after loader_read_and_map).
const BootFile& loader_boot_file();
std::uint8_t* runtime_image_base();
std::uint64_t loader_entry_offset();
std::uint64_t loader_sdk_version(); // from the process parameters, or 0

// Target of every import stub: reports the first call of an import that nothing
// resolved and ends the host with code 20. Receives the import index and the caller's
// first argument.
extern "C" [[noreturn]] void unresolved(std::uint32_t index, std::uint64_t first_argument);

// The class layer's view of the image base.
extern "C" std::uint8_t* vt_image_base;
