#pragma once

// Import resolution: NID names, the import-name table and the one import lookup.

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

// A library's resolver: canonical name -> entry point, or null when not its own.
using runtime_resolver_fn = void* (*)(const char* canonical_name);

struct RuntimeResolver {
    const char* name;            // the resolver's name
    runtime_resolver_fn resolve; // null: the library is not in this build yet
};

// The library resolvers in the order they are asked (the HLE symbol table comes last).
const RuntimeResolver* runtime_resolver_table(std::size_t* count);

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

// The symbol name, or a hint when the table has none.
const char* runtime_import_name(const char* name);

// The one import lookup: specials, the library resolvers in order, the HLE table.
void* runtime_resolve(const char* name, int is_data);

// The same lookup over a given resolver table and last resolver (tests use fakes).
void* runtime_resolve_using(const char* name, int is_data, const RuntimeResolver* table,
                            std::size_t count, runtime_resolver_fn last);

// Target of every import stub: reports the first call of an unresolved import and
// ends the host with code 20. Receives the import index and the caller's first argument.
[[noreturn]] void unresolved(std::uint32_t index, std::uint64_t first_argument);

} // extern "C"
