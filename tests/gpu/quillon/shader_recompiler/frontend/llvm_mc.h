#pragma once

// Encodes GCN assembly with llvm-mc (LLVM 14) for the decoder tests. LLVM 14 cannot disassemble
// Sea Islands code, so only the encoding direction is used.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/types.h"

namespace Kv8Test {

inline bool HaveLlvmMc() {
    static const bool have = std::system("command -v llvm-mc-14 >/dev/null 2>&1") == 0;
    return have;
}

/// Encodes assembly for the given CPU and returns the words of each encoded instruction, in
/// order, or nothing when llvm-mc rejects a line.
inline std::optional<std::vector<std::vector<u32>>>
AssembleEach(const std::string& source, const std::string& mcpu = "bonaire") {
    char path[] = "/tmp/kv8_gcn_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return std::nullopt;
    }
    close(fd);
    {
        std::ofstream out{path};
        out << source << "\n";
    }
    const std::string cmd =
        "llvm-mc-14 -arch=amdgcn -mcpu=" + mcpu + " -show-encoding " + path + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) {
        unlink(path);
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), pipe)) {
        output += buffer;
    }
    const int status = pclose(pipe);
    unlink(path);
    if (status != 0 || output.find("error") != std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::vector<u32>> result;
    static const std::regex line_re{R"(encoding: \[([^\]]*)\])"};
    static const std::regex byte_re{R"(0x([0-9a-fA-F]{2}))"};
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line_re);
         it != std::sregex_iterator(); ++it) {
        const std::string list = (*it)[1];
        std::vector<u8> bytes;
        for (auto b = std::sregex_iterator(list.begin(), list.end(), byte_re);
             b != std::sregex_iterator(); ++b) {
            bytes.push_back(static_cast<u8>(std::stoul((*b)[1], nullptr, 16)));
        }
        if (bytes.empty() || bytes.size() % 4 != 0) {
            return std::nullopt;
        }
        std::vector<u32> words(bytes.size() / 4);
        for (std::size_t i = 0; i < words.size(); ++i) {
            words[i] = u32{bytes[4 * i]} | (u32{bytes[4 * i + 1]} << 8) |
                       (u32{bytes[4 * i + 2]} << 16) | (u32{bytes[4 * i + 3]} << 24);
        }
        result.push_back(std::move(words));
    }
    return result;
}

/// All instructions of the source as one run of words.
inline std::optional<std::vector<u32>> Assemble(const std::string& source,
                                                const std::string& mcpu = "bonaire") {
    auto each = AssembleEach(source, mcpu);
    if (!each || each->empty()) {
        return std::nullopt;
    }
    std::vector<u32> words;
    for (const auto& inst : *each) {
        words.insert(words.end(), inst.begin(), inst.end());
    }
    return words;
}

/// One encoded instruction per line; nothing when a line is rejected or yields no encoding.
inline std::optional<std::vector<std::vector<u32>>>
AssembleLines(const std::vector<std::string>& lines, const std::string& mcpu = "bonaire") {
    std::string source;
    for (const auto& l : lines) {
        source += l + "\n";
    }
    auto each = AssembleEach(source, mcpu);
    if (!each || each->size() != lines.size()) {
        return std::nullopt;
    }
    return each;
}

/// Assembles a program with labels: llvm-mc writes an object file (branch targets resolved)
/// and llvm-objcopy takes its code section. Nothing when either tool fails.
inline std::optional<std::vector<u32>> AssembleProgramText(const std::string& source,
                                                           const std::string& mcpu = "bonaire") {
    char path[] = "/tmp/kv8_gcn_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return std::nullopt;
    }
    close(fd);
    const std::string base{path};
    {
        std::ofstream out{base};
        out << source << "\n";
    }
    const std::string cmd = "llvm-mc-14 -arch=amdgcn -mcpu=" + mcpu + " -filetype=obj -o " + base +
                            ".o " + base + " 2>/dev/null && llvm-objcopy-14 -O binary " +
                            "--only-section=.text " + base + ".o " + base + ".bin";
    const int status = std::system(cmd.c_str());
    std::vector<u32> words;
    if (status == 0) {
        std::ifstream in{base + ".bin", std::ios::binary};
        std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
        words.resize(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
    }
    unlink(base.c_str());
    unlink((base + ".o").c_str());
    unlink((base + ".bin").c_str());
    if (status != 0 || words.empty()) {
        return std::nullopt;
    }
    return words;
}

/// The console's VOP3P prefix in place of the Vega one (the 23 low bits are kept).
inline u32 ToConsoleVop3p(u32 word) {
    return (word & 0x007FFFFFu) | 0xCC000000u;
}

} // namespace Kv8Test
