/*
 * Serves the import-name table built from the included rows. find_row matches by NID alone and
 * skips the empty-key separator row. Rows before the separator already hold canonical keys. Rows
 * after it hold NID#<library file>, and runtime_canonical_name_using turns those into NID#l#m by
 * picking a suffix from the library and the symbol name; each string it builds is kept on a
 * process-wide list guarded by a mutex. runtime_lookup and runtime_import_name first map a name to
 * its symbol name, then to an address or to printable text.
 */
#include "runtime/import_names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/common/resolver_table.h"

namespace {

const RuntimeImportName kImportNames[] = {
#include "import_names.inc"
};
constexpr std::size_t kImportNameCount = sizeof(kImportNames) / sizeof(kImportNames[0]);

// Index of the first table row with the same NID, or -1.
long find_row(const RuntimeImportName* table, std::size_t count, const char* name) {
    for (std::size_t i = 0; i < count; ++i) {
        // The separator row's empty key is skipped, so it never matches a name.
        if (table[i].key[0] != '\0' && runtime_same_nid(table[i].key, name)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// Rows before this index hold canonical keys; a table with no empty-key row counts as all
// canonical.
std::size_t separator_index(const RuntimeImportName* table, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (table[i].key[0] == '\0') {
            return i;
        }
    }
    return count;
}

// Chooses the l#m suffix for a library-file key. For libkernel the symbol name decides: a symbol
// starting with "sce" gets p#J and any other gets I#J. A library not listed here gives null, and
// the caller then keeps the name as given.
const char* suffix_for(const char* library, const char* symbol) {
    if (std::strcmp(library, "libkernel") == 0) {
        return std::strncmp(symbol, "sce", 3) == 0 ? "p#J" : "I#J";
    }
    if (std::strcmp(library, "libScePosix") == 0) {
        return "I#J";
    }
    if (std::strcmp(library, "libc") == 0 || std::strcmp(library, "libSceLibcInternal") == 0) {
        return "q#q";
    }
    if (std::strcmp(library, "libSceSysmodule") == 0) {
        return "M#N";
    }
    if (std::strcmp(library, "libSceAppContent") == 0) {
        return "c#d";
    }
    return nullptr;
}

} // namespace

const RuntimeImportName* runtime_import_names(std::size_t* count) {
    *count = kImportNameCount;
    return kImportNames;
}

bool runtime_same_nid(const char* a, const char* b) {
    return runtime_nid_equal(a, b);
}

const char* runtime_symbol(const char* name) {
    long row = find_row(kImportNames, kImportNameCount, name);
    return row < 0 ? nullptr : kImportNames[row].name;
}

const char* runtime_canonical_name(const char* name) {
    return runtime_canonical_name_using(kImportNames, kImportNameCount, name);
}

const char* runtime_canonical_name_using(const RuntimeImportName* table, std::size_t count,
                                         const char* name) {
    long row = find_row(table, count, name);
    if (row < 0) {
        return name;
    }
    const RuntimeImportName& r = table[row];
    // Example: a row after the separator with key "AAA#libc" yields "AAA#q#q", while a row before
    // the separator returns its key unchanged.
    if (static_cast<std::size_t>(row) < separator_index(table, count)) {
        return r.key;
    }
    const char* hash = std::strchr(r.key, '#');
    const char* suffix = hash ? suffix_for(hash + 1, r.name) : nullptr;
    if (!suffix) {
        return name;
    }
    // Only the NID part of the key is copied; the library-file part after its '#' is replaced by
    // the suffix.
    std::size_t nid = runtime_nid_length(r.key);
    // Canonical strings live for the rest of the process, each in a node of one list
    // that keeps them reachable.
    struct Node {
        Node* next;
        char text[1];
    };
    static std::mutex lock;
    static Node* kept = nullptr;
    // The char in text[1] holds the terminator, so nid + 1 + suffix length covers the NID, the '#'
    // and the suffix. When allocation fails the caller gets the name unchanged rather than null.
    auto* node = static_cast<Node*>(std::malloc(sizeof(Node) + nid + 1 + std::strlen(suffix)));
    if (!node) {
        return name;
    }
    char* canonical = node->text;
    std::memcpy(canonical, r.key, nid);
    canonical[nid] = '#';
    std::strcpy(canonical + nid + 1, suffix);
    // Only the list push needs the lock; the string was built in memory no other thread can reach
    // yet.
    std::lock_guard guard(lock);
    node->next = kept;
    kept = node;
    return canonical;
}

// Both an unknown NID and a symbol missing from the given table give null; the table is searched
// linearly by exact symbol name.
void* runtime_lookup(const RuntimeSymbolEntry* table, std::size_t count, const char* name) {
    const char* symbol = runtime_symbol(name);
    if (!symbol) {
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(table[i].symbol, symbol) == 0) {
            return table[i].address;
        }
    }
    return nullptr;
}

const char* runtime_import_name(const char* name) {
    if (const char* symbol = runtime_symbol(name)) {
        return symbol;
    }
    // The table holds every name this host knows; a NID outside it has none to give.
    thread_local char text[160];
    // %.*s prints only the NID and drops any '#' part of the name. The buffer is per thread, so
    // calls on other threads do not overwrite it.
    std::snprintf(text, sizeof(text), "no name known for NID %.*s",
                  static_cast<int>(runtime_nid_length(name)), name);
    return text;
}
