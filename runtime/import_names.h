#pragma once

// The import-name table: NID names, their canonical forms and symbol names. Library
// resolvers look their names up here; the import lookup itself is runtime/imports.h.

#include <cstddef>
#include <cstdint>

struct RuntimeImportName {
    const char* key;  // canonical NID#l#m, or NID#<library file> after the separator
    const char* name; // symbol name
};

extern "C" {

// The import-name table in build order; one row with an empty key separates the
// two key forms.
const RuntimeImportName* runtime_import_names(std::size_t* count);

// True when a and b have the same NID (the parts before their first '#').
bool runtime_same_nid(const char* a, const char* b);

// The symbol name of the first row with the same NID as name, or null.
const char* runtime_symbol(const char* name);

// The canonical form of an import name (the name itself when it has none).
// Canonical strings live for the rest of the process.
const char* runtime_canonical_name(const char* name);
// The same over a given table (tests use small ones).
const char* runtime_canonical_name_using(const RuntimeImportName* table, std::size_t count,
                                         const char* name);

// Looks the name's symbol up in a table of {symbol name, address} pairs.
struct RuntimeSymbolEntry {
    const char* symbol;
    void* address;
};
void* runtime_lookup(const RuntimeSymbolEntry* table, std::size_t count, const char* name);

// The symbol name, or "no name known for NID <nid>" when the table has none (the text
// stays valid until the thread's next call).
const char* runtime_import_name(const char* name);

} // extern "C"
