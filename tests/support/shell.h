#pragma once

// Running a shell command from a test, for tools that give independent references.

#include <cstdio>
#include <string>

#include <stdio.h>

namespace TestSupport {

/// Runs a shell command and returns its standard output (empty where it could not start).
inline std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        out += buffer;
    }
    pclose(pipe);
    return out;
}

} // namespace TestSupport
