#pragma once

// The NIDs that runtime/gen_import_names.py computes for symbol names, so registration
// tests check the libraries' tables against the generator rather than against copies.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/loader/symbols_resolver.h"

namespace nptest {

/// name -> NID for every name, computed by the generator in one Python run.
inline std::map<std::string, std::string> GeneratorNids(const std::vector<std::string>& names) {
    const std::string root = std::string(KV8_TEST_DATA_DIR) + "/../..";
    std::string command = "python3 -c \"import importlib.util, sys; "
                          "s = importlib.util.spec_from_file_location('g', sys.argv[1]); "
                          "g = importlib.util.module_from_spec(s); s.loader.exec_module(g); "
                          "[print(n, g.nid_of(n)) for n in sys.argv[2:]]\" '" +
                          root + "/runtime/gen_import_names.py'";
    for (const auto& name : names) {
        command += " " + name;
    }
    std::map<std::string, std::string> nids;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return nids;
    }
    char name[128];
    char nid[32];
    while (std::fscanf(pipe, "%127s %31s", name, nid) == 2) {
        nids[name] = nid;
    }
    pclose(pipe);
    return nids;
}

/// One registration as a test reads it back: NID, library, module and address.
struct Registration {
    std::string nid;
    std::string library;
    std::string module;
    u64 address;
};

inline std::vector<Registration> Registrations(const Core::Loader::SymbolsResolver& sym) {
    std::vector<Registration> out;
    for (const auto& s : sym.Symbols()) {
        out.push_back({s.nid, s.library, s.module, s.address});
    }
    return out;
}

} // namespace nptest
