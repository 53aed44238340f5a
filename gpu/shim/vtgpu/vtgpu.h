#pragma once

// Plain entry points through which the runtime layer reaches the class layer.

#include <cstdint>

// The last import resolver: the HLE symbol table, by NID alone (the first
// registration of a NID wins). Null when no library registered it.
void* vtgpu_resolve(const char* name);

// The number of records in the HLE symbol table.
std::uint32_t vtgpu_symbol_count();
