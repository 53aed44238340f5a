#pragma once

// The HLE symbol table: the exports that the class layer's libraries register,
// looked up by NID when the game's imports are bound.

#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace Core::Loader {

enum class SymbolType {
    Unknown,
    Function,
    Object,
    Tls,
    NoType,
};

struct Symbol {
    std::string nid;     // bare NID, without '#'
    std::string library; // library name
    std::string module;  // module name
    u64 address;
};

class SymbolsResolver {
public:
    constexpr SymbolsResolver() = default;

    // Appends a record. The NID is stored without any '#' suffix it came with;
    // the symbol type is not stored.
    void AddSymbol(std::string_view nid, std::string_view library, std::string_view module,
                   SymbolType type, u64 address);
    // The form the class-layer libraries use: a numeric type and a host pointer.
    void AddSymbol(std::string_view nid, std::string_view library, std::string_view module,
                   int type, const void* address) {
        AddSymbol(nid, library, module, static_cast<SymbolType>(type),
                  reinterpret_cast<u64>(address));
    }
    void AddSymbol(std::string_view nid, std::string_view library, std::string_view module,
                   int type, u64 address) {
        AddSymbol(nid, library, module, static_cast<SymbolType>(type), address);
    }

    // The first record whose NID equals the part of name before its first '#'
    // (all of name when it has none); null when none.
    const Symbol* FindByNid(std::string_view name) const;

    std::size_t Count() const {
        return symbols.size();
    }
    const std::vector<Symbol>& Symbols() const {
        return symbols;
    }

private:
    std::vector<Symbol> symbols;
};

// The process-wide table (written during start-up only, read afterwards without a lock).
extern SymbolsResolver g_symbols;

} // namespace Core::Loader
