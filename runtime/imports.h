#pragma once

// The one import lookup: the runtime's specials, the library resolvers in their order
// and the HLE symbol table.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/import_names.h"

// Set by start-up immediately before the game's entry point is called; the report of
// an unresolved import says from it how far the game got.
extern std::atomic<bool> entered_game;

extern "C" {

// A library's resolver: canonical name -> entry point, or null when not its own.
using runtime_resolver_fn = void* (*)(const char* canonical_name);

struct RuntimeResolver {
    const char* name;            // the resolver's name
    runtime_resolver_fn resolve; // null: the library is not in this build yet
};

// The library resolvers in the order they are asked (the HLE symbol table comes last).
const RuntimeResolver* runtime_resolver_table(std::size_t* count);

// The one import lookup: specials, the library resolvers in order, the HLE table.
void* runtime_resolve(const char* name, int is_data);

// The same lookup over a given resolver table and last resolver (tests use fakes).
void* runtime_resolve_using(const char* name, int is_data, const RuntimeResolver* table,
                            std::size_t count, runtime_resolver_fn last);

} // extern "C"
