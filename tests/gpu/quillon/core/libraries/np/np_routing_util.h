#pragma once

// Which implementation a game's import of an online-service name binds to: the shim row
// of the runtime's service table, or the export a library registered. The NIDs are
// mapped to names the way the host's import-name table does.

#include <map>
#include <string>

#include "core/loader/symbols_resolver.h"
#include "runtime/services/services.h"

namespace nptest {

/// NID -> name of the rows checked; the mapper of the services reads it.
inline std::map<std::string, std::string>& RoutedNames() {
    static std::map<std::string, std::string> names;
    return names;
}

/// Whether the import of `name` (NID `nid`) binds to the export registered for the NID.
inline bool BindsToLibrary(const std::string& nid, const std::string& name) {
    RoutedNames()[nid] = name;
    Kv8Services::ResetForTests();
    Kv8Services::SetSymbolMapper([](const char* canonical) -> const char* {
        const auto it = RoutedNames().find(std::string(canonical).substr(0, 11));
        return it != RoutedNames().end() ? it->second.c_str() : nullptr;
    });
    const auto* symbol = Core::Loader::g_symbols.FindByNid(nid);
    void* bound = runtime_services_resolve((nid + "#a#b").c_str());
    return symbol != nullptr && bound == reinterpret_cast<void*>(symbol->address);
}

} // namespace nptest
