#pragma once

// The import tables of the runtime libraries: rows of {name, entry point} and
// the lookups every runtime_<lib>_resolve is made of. Each library keeps its own
// rule for what a row's name is (a canonical import name, a bare NID or a symbol
// name) by choosing the lookup; the loops live here.

#include <cstddef>
#include <cstring>

// One row of a library's import table.
struct RuntimeEntry {
    const char* name;
    void* entry;
};

// Length of the NID of an import name: the part before its first '#' (all of a bare NID).
inline std::size_t runtime_nid_length(const char* name) {
    const char* hash = std::strchr(name, '#');
    return hash != nullptr ? static_cast<std::size_t>(hash - name) : std::strlen(name);
}

// True when a and b have the same NID.
inline bool runtime_nid_equal(const char* a, const char* b) {
    const std::size_t length = runtime_nid_length(a);
    return runtime_nid_length(b) == length && std::memcmp(a, b, length) == 0;
}

// The entry of the first row named exactly name; null for a null name or none.
inline void* runtime_find_entry(const RuntimeEntry* table, std::size_t count, const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(table[i].name, name) == 0) {
            return table[i].entry;
        }
    }
    return nullptr;
}
template <std::size_t N>
void* runtime_find_entry(const RuntimeEntry (&table)[N], const char* name) {
    return runtime_find_entry(table, N, name);
}

// The entry of the first row whose NID is name's (rows hold bare NIDs or
// canonical names); null for a null name or none.
inline void* runtime_find_entry_by_nid(const RuntimeEntry* table, std::size_t count,
                                       const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (runtime_nid_equal(table[i].name, name)) {
            return table[i].entry;
        }
    }
    return nullptr;
}
template <std::size_t N>
void* runtime_find_entry_by_nid(const RuntimeEntry (&table)[N], const char* name) {
    return runtime_find_entry_by_nid(table, N, name);
}

// The loader's import-name table (canonical name -> symbol name), reached
// without linking the loader: null when the program has no loader or the table
// lacks the name.
const char* runtime_symbol_if_linked(const char* canonical_name);

// The symbol name of a canonical import name; the name as given when there is none.
inline const char* runtime_symbol_or_name(const char* canonical_name) {
    const char* symbol = runtime_symbol_if_linked(canonical_name);
    return symbol != nullptr ? symbol : canonical_name;
}
