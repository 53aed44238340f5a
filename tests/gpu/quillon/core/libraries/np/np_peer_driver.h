#pragma once

// The driver shared by the peer programs (np_peer, np_signaling_peer): one JSON line per
// result and callback on standard output, exports found by their NIDs, and the loop that
// reads one command a line from standard input.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "common/types.h"
#include "core/loader/symbols_resolver.h"

namespace nppeer {

/// Prints one line and flushes it; callbacks print from other threads.
inline void Emit(const std::string& line) {
    static std::mutex out;
    std::lock_guard guard(out);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

/// The text as a JSON string.
inline std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
            out += buffer;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

/// A command's result line; `extra` adds fields (",\"name\":value...").
inline void Result(const std::string& cmd, s32 result, const std::string& extra = "") {
    Emit("{\"cmd\":" + Quote(cmd) + ",\"result\":" + std::to_string(static_cast<u32>(result)) +
         extra + "}");
}

/// The export registered under the NID of `name` (from the library's export table); a
/// missing one ends the program.
template <typename Fn>
Fn FindExport(const std::map<std::string, std::string>& nids, const char* name) {
    const auto* symbol = Core::Loader::g_symbols.FindByNid(nids.at(name));
    if (symbol == nullptr) {
        Emit(std::string("{\"fatal\":\"no export ") + name + "\"}");
        std::exit(2);
    }
    return reinterpret_cast<Fn>(symbol->address);
}

using CommandTable = std::map<std::string, std::function<void(std::istringstream&)>>;

/// Runs the commands read from standard input until "quit" or its end; an unknown one is
/// answered with an error line.
inline void RunCommands(const CommandTable& commands) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string name;
        if (!(in >> name)) {
            continue;
        }
        if (name == "quit") {
            break;
        }
        const auto it = commands.find(name);
        if (it == commands.end()) {
            Emit("{\"error\":\"unknown command\",\"cmd\":" + Quote(name) + "}");
            continue;
        }
        it->second(in);
    }
}

} // namespace nppeer
