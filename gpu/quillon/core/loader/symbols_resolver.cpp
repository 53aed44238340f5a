/*
 * Keeps the HLE symbol table as a flat vector that AddSymbol appends to and FindByNid scans
 * linearly. Both compare only the part of a NID before its first '#'.
 */
#include "core/loader/symbols_resolver.h"

namespace Core::Loader {

constinit SymbolsResolver g_symbols;

namespace {
std::string_view BareNid(std::string_view name) {
    std::size_t hash = name.find('#');
    return hash == std::string_view::npos ? name : name.substr(0, hash);
}
} // namespace

void SymbolsResolver::AddSymbol(std::string_view nid, std::string_view library,
                                std::string_view module, SymbolType type, u64 address) {
    (void)type;
    symbols.push_back(
        Symbol{std::string(BareNid(nid)), std::string(library), std::string(module), address});
}

// Duplicate NIDs are all kept, so a lookup returns the earliest registered record.
const Symbol* SymbolsResolver::FindByNid(std::string_view name) const {
    std::string_view nid = BareNid(name);
    for (const Symbol& s : symbols) {
        if (s.nid == nid) {
            return &s;
        }
    }
    return nullptr;
}

} // namespace Core::Loader
