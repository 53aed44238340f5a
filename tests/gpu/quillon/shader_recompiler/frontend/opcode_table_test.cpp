// Cross-checks the opcode numbering, format rows and instruction lengths against llvm-mc: every
// named opcode is assembled in the operand forms its family takes; each line llvm-mc accepts is
// decoded and must give back the mnemonic llvm-mc printed and the byte count it encoded.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llvm_mc.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/format.h"

using namespace Shader::Gcn;

namespace {

// One encoding's span of flat opcode numbers; both ends are included, since the loop below runs
// while flat <= last.
struct Range {
    InstEncoding encoding;
    u32 first;
    u32 last;
};

// Each range starts one past the previous one's end, so the spans tile 0 through 2107. Every
// number in a span is cast to Opcode and paired with that span's encoding, both for mapEncodingOp
// and for choosing operand forms. A shifted boundary would therefore try an opcode under the wrong
// family.
constexpr Range kRanges[] = {
    {InstEncoding::SOP2, 0, 44},       {InstEncoding::SOPK, 45, 66},
    {InstEncoding::SOP1, 67, 120},     {InstEncoding::SOPC, 121, 137},
    {InstEncoding::SOPP, 138, 164},    {InstEncoding::VOPC, 165, 412},
    {InstEncoding::VOP2, 413, 472},    {InstEncoding::VOP1, 473, 558},
    {InstEncoding::VOP3, 559, 1582},   {InstEncoding::VINTRP, 1583, 1585},
    {InstEncoding::SMRD, 1586, 1617},  {InstEncoding::DS, 1618, 1873},
    {InstEncoding::MUBUF, 1874, 1987}, {InstEncoding::MTBUF, 1988, 1995},
    {InstEncoding::MIMG, 1996, 2107},
};

// Gives the operand strings tried after each mnemonic; every form becomes one source line per
// opcode. llvm-mc drops the lines whose operands do not fit, so a family lists several register
// widths and operand counts. That way opcodes of different shapes can each find at least one
// accepted line. Encodings not listed get no forms and therefore no lines.
std::vector<std::string> OperandForms(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP2:
        return {"s0, s1, s2", "s[0:1], s[2:3], s[4:5]", "s[0:1], s[2:3], s4", "s0, s[2:3], s4"};
    case InstEncoding::SOP1:
        return {"s0, s1", "s[0:1], s[2:3]", "s0, s[2:3]", "s[0:1], s2", "s[0:1]"};
    case InstEncoding::SOPC:
        return {"s0, s1", "s[0:1], s[2:3]", "s[0:1], s2"};
    case InstEncoding::SOPK:
        return {"s0, 0x10"};
    case InstEncoding::SOPP:
        // The empty form is the bare mnemonic; the line builder adds no space for it.
        return {"", "0", "1"};
    case InstEncoding::VOP1:
        return {"v0, v1", "v[0:1], v[2:3]", "v0, v[2:3]", "v[0:1], v2"};
    case InstEncoding::VOP2:
        // The vcc forms cover opcodes that write a carry, and opcodes that both write and read
        // one.
        return {"v0, v1, v2", "v0, vcc, v1, v2", "v0, vcc, v1, v2, vcc", "v0, v1, v2, vcc"};
    case InstEncoding::VOPC:
        return {"vcc, v1, v2", "vcc, v[0:1], v[2:3]", "vcc, v[0:1], v2"};
    case InstEncoding::VOP3:
        return {"v0, v1, v2, v3",
                "v[0:1], v[2:3], v[4:5], v[6:7]",
                "v[0:1], v[2:3], v4",
                "v0, v1, v2",
                "v[0:1], v[2:3], v[4:5]",
                "v[0:1], s[0:1], v2, v3, v[4:5]",
                "v0, vcc, v1, v2, v3",
                "v[0:1], vcc, v[2:3], v[4:5], v[6:7]",
                "v[0:1], v[2:3], v4, v[6:7]",
                "v[0:1], v2, v3, v[4:5]",
                "v[0:1], v[2:3], v[4:5], v6"};
    case InstEncoding::VINTRP:
        return {"v1, v2, attr0.x", "v1, p10, attr0.x"};
    // Five destination widths times two base widths give ten lines with offset 0x1. The lone
    // "s[0:1]" form adds a single-operand shape.
    case InstEncoding::SMRD: {
        std::vector<std::string> forms;
        for (const char* d : {"s0", "s[0:1]", "s[0:3]", "s[0:7]", "s[0:15]"}) {
            for (const char* b : {"s[2:3]", "s[4:7]"}) {
                forms.push_back(std::string(d) + ", " + b + ", 0x1");
            }
        }
        forms.push_back("s[0:1]");
        return forms;
    }
    case InstEncoding::DS:
        return {"v0, v1",
                "v1, v2",
                "v0, v1, v2",
                "v[0:1], v1",
                "v1, v[2:3]",
                "v[0:1], v1, v[2:3]",
                "v1",
                "v1, v2, v3",
                "v[0:1], v1, v[2:3], v[4:5]",
                "v1, v[2:3], v[4:5]",
                "v[0:3], v1",
                "v0, v1 offset1:1",
                "v1, v2, v3 offset1:1",
                "v1, v[2:3], v[4:5] offset1:1",
                "v[0:3], v1 offset1:1",
                "v[0:1], v1 offset1:1",
                "v0, v1, v2, v3",
                "v0, v1, v[2:3]"};
    case InstEncoding::MUBUF: {
        std::vector<std::string> forms;
        for (const char* v : {"v0", "v[0:1]", "v[0:2]", "v[0:3]"}) {
            // "off" means no address VGPR is given, and each data width is tried with and without
            // glc.
            forms.push_back(std::string(v) + ", off, s[4:7], 0");
            forms.push_back(std::string(v) + ", off, s[4:7], 0 glc");
        }
        return forms;
    }
    case InstEncoding::MTBUF: {
        std::vector<std::string> forms;
        for (const char* v : {"v0", "v[0:1]", "v[0:2]", "v[0:3]"}) {
            // Typed loads need an explicit format, here dfmt:14 and nfmt:7, for every data width.
            forms.push_back(std::string(v) + ", off, s[4:7], dfmt:14, nfmt:7, 0");
        }
        return forms;
    }
    case InstEncoding::MIMG: {
        std::vector<std::string> forms;
        // The dmask sets one bit per destination register: 0x1 for one, 0x3 for two, 0xf for four.
        // Three destinations, five address widths, with and without sampler, with and without glc,
        // give 60 lines.
        for (const auto& [dst, mask] :
             {std::pair{"v0", "0x1"}, std::pair{"v[0:1]", "0x3"}, std::pair{"v[0:3]", "0xf"}}) {
            for (const char* addr : {"v[4:5]", "v[4:7]", "v[4:11]", "v[4:15]", "v4"}) {
                for (const char* samp : {", s[16:19]", ""}) {
                    for (const char* glc : {"", " glc"}) {
                        forms.push_back(std::string(dst) + ", " + addr + ", s[8:15]" + samp +
                                        " dmask:" + mask + glc);
                    }
                }
            }
        }
        // Three more lines pair a four-register destination with dmask 0x1.
        for (const char* addr : {"v[4:5]", "v[4:7]", "v[4:11]"}) {
            forms.push_back(std::string("v[0:3], ") + addr + ", s[8:15], s[16:19] dmask:0x1");
        }
        return forms;
    }
    default:
        return {};
    }
}

// The cast to unsigned char keeps std::tolower and std::toupper defined for bytes above 0x7F.
std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

TEST(OpcodeTableLlvmMc, NumberingLengthsAndRowsAgree) {
    if (!Kv8Test::HaveLlvmMc()) {
        GTEST_SKIP() << "llvm-mc-14 not installed";
    }
    // `source` collects every line for a single llvm-mc run. `candidates` holds the uppercase
    // names that produced lines, so output lines for other names can be skipped.
    std::string source;
    std::set<std::string> candidates;
    for (const Range& range : kRanges) {
        const auto forms = OperandForms(range.encoding);
        for (u32 flat = range.first; flat <= range.last; ++flat) {
            // An empty name marks a number without a named opcode.
            const auto name = NameOf(static_cast<Opcode>(flat));
            if (name.empty()) {
                continue;
            }
            // Rows without types stop the decoder; they are checked by the death tests.
            const auto row = InstructionFormat(
                range.encoding,
                GcnDecodeContext::mapEncodingOp(range.encoding, static_cast<Opcode>(flat)));
            if (row.src_type == ScalarType::Undefined || row.dst_type == ScalarType::Undefined) {
                continue;
            }
            candidates.insert(std::string(name));
            // For VOP1, VOP2 and VOPC opcodes the _e32 suffix asks llvm-mc for the 32-bit
            // encoding, so the decoder sees that family's own format. For example, "v_mov_b32_e32
            // v0, v1".
            const bool short_vector = range.encoding == InstEncoding::VOP1 ||
                                      range.encoding == InstEncoding::VOP2 ||
                                      range.encoding == InstEncoding::VOPC;
            const std::string mnemonic = Lower(name) + (short_vector ? "_e32" : "");
            for (const auto& form : forms) {
                source += mnemonic + (form.empty() ? "" : " " + form) + "\n";
            }
        }
    }

    // Assemble everything at once; lines llvm-mc rejects are simply absent from its output.
    char path[] = "/tmp/kv8_gcn_table_XXXXXX";
    // mkstemp only reserves a unique name. The descriptor is closed and the file is rewritten
    // through ofstream by path.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out{path};
        out << source;
    }
    // Rejected lines are expected here, so stderr is discarded and the exit status is ignored,
    // unlike AssembleEach, which refuses any error.
    const std::string cmd = std::string("llvm-mc-14 -arch=amdgcn -mcpu=bonaire -show-encoding ") +
                            path + " 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), pipe)) {
        output += buffer;
    }
    pclose(pipe);
    unlink(path);

    // Captures the first token after leading whitespace as the mnemonic, along with the bracketed
    // byte list. Lines without an encoding do not match.
    static const std::regex line_re{R"(^\s+(\S+).*encoding: \[([^\]]*)\])"};
    static const std::regex byte_re{R"(0x([0-9a-fA-F]{2}))"};
    std::set<std::string> verified;
    std::size_t lines = 0;
    std::istringstream stream{output};
    std::string line;
    while (std::getline(stream, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, line_re)) {
            continue;
        }
        std::string mnemonic = Upper(m[1]);
        // Removes a four-character _E32 or _E64 suffix so the name compares with NameOf. For
        // example, V_MOV_B32_E32 becomes V_MOV_B32.
        for (const char* suffix : {"_E32", "_E64"}) {
            if (mnemonic.ends_with(suffix)) {
                mnemonic.resize(mnemonic.size() - 4);
            }
        }
        const std::string list = m[2];
        std::vector<u8> bytes;
        for (auto b = std::sregex_iterator(list.begin(), list.end(), byte_re);
             b != std::sregex_iterator(); ++b) {
            bytes.push_back(static_cast<u8>(std::stoul((*b)[1], nullptr, 16)));
        }
        // This check runs before the alias filter, so every encoding llvm-mc prints must be a
        // whole number of words.
        ASSERT_EQ(bytes.size() % 4, 0u) << line;
        std::vector<u32> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        if (!candidates.count(mnemonic)) {
            continue; // an alias llvm-mc prints under another name
        }
        // decodeInstruction advances the slice. atEnd then shows the decoder consumed exactly the
        // encoded words, while length is compared in bytes: 8 for a two-word encoding.
        GcnCodeSlice slice{std::span<const u32>{words}};
        GcnDecodeContext ctx;
        const GcnInst inst = ctx.decodeInstruction(slice);
        EXPECT_EQ(NameOf(inst.opcode), mnemonic) << line;
        EXPECT_EQ(inst.length, bytes.size()) << line;
        EXPECT_TRUE(slice.atEnd()) << line;
        // Every other typed row must land in a category.
        if (inst.opcode != Opcode::S_SETHALT) { // the one classless row with types
            EXPECT_NE(inst.category, InstCategory::Undefined) << line;
        }
        verified.insert(mnemonic);
        ++lines;
    }
    // Most of the table is checked this way (the rest needs operand forms not tried here).
    EXPECT_GE(verified.size(), 700u) << "only " << verified.size() << " opcodes verified";
    // These counts go into the test report as properties.
    RecordProperty("verified_opcodes", static_cast<int>(verified.size()));
    RecordProperty("verified_lines", static_cast<int>(lines));
}

} // namespace
