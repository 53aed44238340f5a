/*
 * Looks up a loader symbol by NID, giving its address or null, and reports the registered symbol
 * count.
 */
#include "gpu/shim/vtgpu/vtgpu.h"

#include "core/loader/symbols_resolver.h"

void* vtgpu_resolve(const char* name) {
    const Core::Loader::Symbol* symbol = Core::Loader::g_symbols.FindByNid(name);
    return symbol ? reinterpret_cast<void*>(symbol->address) : nullptr;
}

std::uint32_t vtgpu_symbol_count() {
    return static_cast<std::uint32_t>(Core::Loader::g_symbols.Count());
}
