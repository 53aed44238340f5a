// The host program end to end: command line, exit codes, boot-file validation
// and the sample guest's scenarios, each in a child process.

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/common/sanitizers.h"
#include "tests/runtime/child_process.h"

namespace {

using u64 = std::uint64_t;

const std::string kHost = std::string(KV8_BINARY_DIR) + "/runtime/Korvath8";
const std::string kSample = std::string(KV8_BINARY_DIR) + "/tests/data/sample_guest";

std::string TempPath(const std::string& name) {
    return std::string(::testing::TempDir()) + "kv8_host_test_" + std::to_string(getpid()) + "_" +
           name;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A boot file built field by field. The default is a valid version 5 file whose entry
// jumps through its one import slot; with capabilities 0 it ends at that import (code 20).
struct Boot {
    std::string magic = "GMPROBE5";
    u64 image_size = 0x2000;
    u64 entry = 0;
    u64 caps = 0;
    long segment_count = -1; // -1: the real counts
    long relocation_count = -1;
    long import_count = -1;
    long module_count = -1;
    long binding_count = -1;
    u64 procparam = 0x1000;
    std::array<u64, 4> main_tls = {0, 0, 0, 0};
    std::vector<std::array<u64, 7>> modules = {{0, 0x1000, 0x10, 0x1800, 0x40, 0x10, 2}};
    std::vector<std::array<u64, 3>> bindings = {{0, 0x20, 1}};
    std::vector<std::array<u64, 3>> segments = {{0, 0x1000, 5}, {0x1000, 0x1000, 6}};
    std::vector<std::string> names = {"TESTNID0000#q#q"};
    std::vector<std::array<u64, 4>> relocations = {{0x1000, 1, 0, 0}};
    long image_delta = 0;  // bytes added to (or removed from) the image
    long truncate_at = -1; // cut the file after this many bytes
    bool unterminated_name = false;

    static void Word(std::string& s, u64 w) {
        for (int i = 0; i < 8; ++i) {
            s.push_back(static_cast<char>((w >> (8 * i)) & 0xFF));
        }
    }

    std::string Bytes() const {
        int version = magic[7] - '0';
        std::string s = magic;
        Word(s, image_size);
        Word(s, entry);
        Word(s, segment_count >= 0 ? u64(segment_count) : segments.size());
        Word(s, relocation_count >= 0 ? u64(relocation_count) : relocations.size());
        Word(s, import_count >= 0 ? u64(import_count) : names.size());
        if (version >= 2) {
            Word(s, caps);
        }
        u64 bindings_n = binding_count >= 0 ? u64(binding_count) : bindings.size();
        if (version == 3 || version == 4) {
            for (int i = 0; i < 6; ++i) {
                Word(s, modules[0][i]);
            }
            Word(s, bindings_n);
            Word(s, procparam);
            if (version == 4) {
                for (u64 w : main_tls) {
                    Word(s, w);
                }
            }
        } else if (version == 5) {
            Word(s, procparam);
            for (u64 w : main_tls) {
                Word(s, w);
            }
            Word(s, module_count >= 0 ? u64(module_count) : modules.size());
            for (const auto& m : modules) {
                for (u64 w : m) {
                    Word(s, w);
                }
            }
            Word(s, bindings_n);
        }
        if (version >= 3) {
            for (const auto& b : bindings) {
                for (u64 w : b) {
                    Word(s, w);
                }
            }
        }
        for (const auto& g : segments) {
            for (u64 w : g) {
                Word(s, w);
            }
        }
        for (const std::string& n : names) {
            std::string padded = n;
            padded.resize(128, unterminated_name ? 'x' : '\0');
            s += padded;
        }
        for (const auto& r : relocations) {
            for (u64 w : r) {
                Word(s, w);
            }
        }
        // Image: sub rsp, 8; call qword [rip + 0xff6] (the slot at 0x1000); add rsp, 8;
        // ret. A module initialiser at 0x10 returning 0 (xor eax, eax; ret); a native
        // function at 0x20 (same).
        // (A huge declared size is refused from the header; its bytes are not written.)
        std::string image(std::min<u64>(image_size, 0x100000), '\0');
        const unsigned char jmp[] = {0x48, 0x83, 0xEC, 0x08, 0xFF, 0x15, 0xF6, 0x0F,
                                     0x00, 0x00, 0x48, 0x83, 0xC4, 0x08, 0xC3};
        const unsigned char ret0[] = {0x31, 0xC0, 0xC3};
        if (image.size() >= 0x30) {
            std::memcpy(image.data(), jmp, sizeof(jmp));
            std::memcpy(image.data() + 0x10, ret0, sizeof(ret0));
            std::memcpy(image.data() + 0x20, ret0, sizeof(ret0));
        }
        if (image_delta < 0) {
            image.resize(image.size() - static_cast<std::size_t>(-image_delta));
        } else {
            image.append(static_cast<std::size_t>(image_delta), '\0');
        }
        s += image;
        if (truncate_at >= 0) {
            s.resize(static_cast<std::size_t>(truncate_at));
        }
        return s;
    }
};

ChildResult RunBoot(const Boot& boot, const std::vector<std::string>& extra = {}) {
    std::string path = TempPath("boot.bin");
    WriteFile(path, boot.Bytes());
    std::vector<std::string> args = {kHost, path, "--cpu-only"};
    args.insert(args.end(), extra.begin(), extra.end());
    ChildResult r = RunChild(args);
    std::remove(path.c_str());
    return r;
}

struct RuleCase {
    const char* name;
    const char* message;
    std::function<void(Boot&)> mutate;
};

const RuleCase kRules[] = {
    {"TruncatedHeader", "truncated boot file", [](Boot& b) { b.truncate_at = 20; }},
    {"TruncatedSegments", "truncated boot file",
     [](Boot& b) { b.truncate_at = 8 + 6 * 8 + 6 * 8 + 7 * 8 + 8 + 3 * 8 + 12; }},
    {"UnknownCapabilities", "unknown runtime capabilities", [](Boot& b) { b.caps = 2; }},
    {"ImageSizeZero", "boot file limits exceeded", [](Boot& b) { b.image_size = 0; }},
    {"ImageTooLarge", "boot file limits exceeded", [](Boot& b) { b.image_size = 0x20000001; }},
    {"EntryOutside", "boot file limits exceeded", [](Boot& b) { b.entry = 0x2000; }},
    {"NoSegments", "boot file limits exceeded", [](Boot& b) { b.segment_count = 0; }},
    {"TooManySegments", "boot file limits exceeded", [](Boot& b) { b.segment_count = 65; }},
    {"TooManyRelocations", "boot file limits exceeded",
     [](Boot& b) { b.relocation_count = 1000001; }},
    {"TooManyImports", "boot file limits exceeded", [](Boot& b) { b.import_count = 100001; }},
    {"ModuleCountZero", "invalid module count", [](Boot& b) { b.module_count = 0; }},
    {"ModuleCountSeventeen", "invalid module count", [](Boot& b) { b.module_count = 17; }},
    {"MainTlsInitAboveTotal", "invalid eboot TLS metadata",
     [](Boot& b) {
         b.main_tls = {0x1800, 0x20, 0x10, 16};
     }},
    {"MainTlsTooLarge", "invalid eboot TLS metadata",
     [](Boot& b) {
         b.main_tls = {0x1800, 0, 0x100001, 16};
     }},
    {"MainTlsAlignment48", "invalid eboot TLS metadata",
     [](Boot& b) {
         b.main_tls = {0x1800, 0x10, 0x40, 48};
     }},
    {"MainTlsImageOutside", "invalid eboot TLS metadata",
     [](Boot& b) {
         b.main_tls = {0x2001, 0, 0, 0};
     }},
    {"MainTlsInitPastImage", "invalid eboot TLS metadata",
     [](Boot& b) {
         b.main_tls = {0x1FF0, 0x20, 0x20, 0};
     }},
    {"ModuleBaseOutside", "invalid linked module metadata",
     [](Boot& b) { b.modules[0][0] = 0x2000; }},
    {"ModuleSizeZero", "invalid linked module metadata", [](Boot& b) { b.modules[0][1] = 0; }},
    {"ModuleInitOutside", "invalid linked module metadata",
     [](Boot& b) { b.modules[0][2] = 0x1000; }},
    {"ModuleTlsId1", "invalid linked module metadata", [](Boot& b) { b.modules[0][6] = 1; }},
    {"ModuleTlsId8", "invalid linked module metadata", [](Boot& b) { b.modules[0][6] = 8; }},
    {"ModuleTlsInitAboveTotal", "invalid linked module metadata",
     [](Boot& b) { b.modules[0][5] = 0x41; }},
    {"ModuleTlsTooLarge", "invalid linked module metadata",
     [](Boot& b) { b.modules[0][3] = 0x1FF0; }},
    {"BindingCountAboveImports", "invalid binding count", [](Boot& b) { b.binding_count = 2; }},
    {"BindingIndexOutside", "invalid native binding", [](Boot& b) { b.bindings[0][0] = 1; }},
    {"BindingOutsideModules", "invalid native binding", [](Boot& b) { b.bindings[0][1] = 0x1100; }},
    {"BindingKind3", "invalid native binding", [](Boot& b) { b.bindings[0][2] = 3; }},
    {"BindingTwice", "invalid native binding",
     [](Boot& b) {
         b.names.push_back("TESTNID0001#q#q");
         b.bindings.push_back({0, 0x30, 1});
     }},
    {"SegmentUnaligned", "bad segment", [](Boot& b) { b.segments[1][0] = 0x1800; }},
    {"SegmentPastImage", "bad segment", [](Boot& b) { b.segments[1][1] = 0x1001; }},
    {"SegmentFlags8", "bad segment", [](Boot& b) { b.segments[1][2] = 8; }},
    {"TruncatedNames", "truncated import names",
     [](Boot& b) {
         b.relocations.clear();
         b.truncate_at = 8 + 6 * 8 + 6 * 8 + 7 * 8 + 8 + 3 * 8 + 2 * 24 + 100;
     }},
    {"UnterminatedName", "unterminated import name", [](Boot& b) { b.unterminated_name = true; }},
    {"RelocationStraddlesSegmentEnd", "bad relocation",
     [](Boot& b) { b.relocations[0][0] = 0xFFC; }},
    {"RelocationKind3", "bad relocation", [](Boot& b) { b.relocations[0][1] = 3; }},
    {"RelocationImportOutside", "bad relocation", [](Boot& b) { b.relocations[0][2] = 1; }},
    {"RelocationKind0Addend", "bad relocation",
     [](Boot& b) {
         b.relocations[0] = {0x1000, 0, 0, 8};
     }},
    {"RelocationKind1Addend", "bad relocation", [](Boot& b) { b.relocations[0][3] = 8; }},
    {"RelocationKind2AddendPage", "bad relocation",
     [](Boot& b) {
         b.relocations[0] = {0x1000, 2, 0, 4096};
     }},
    {"ModuleTlsOutsideSegments", "unmapped module metadata",
     [](Boot& b) {
         b.segments[1][1] = 0xC00;
         b.modules[0][3] = 0x1C00;
     }},
    {"ModuleInitInZeroSegment", "unmapped module metadata",
     [](Boot& b) {
         b.segments = {{0, 0x10, 5}, {0x1000, 0x1000, 6}};
         b.bindings.clear();
     }},
    {"ProcparamShort", "unmapped procparam", [](Boot& b) { b.procparam = 0x1FE0; }},
    {"NativeExportUnmapped", "unmapped native export",
     [](Boot& b) {
         b.segments[0][1] = 0x800;
         b.bindings[0][1] = 0x900;
     }},
    {"NativeFunctionNotExecutable", "native function is not executable",
     [](Boot& b) {
         b.modules[0][1] = 0x2000;
         b.bindings[0][1] = 0x1100;
     }},
    {"ImageOneByteLong", "incorrect memory image size", [](Boot& b) { b.image_delta = 1; }},
    {"ImageOneByteShort", "incorrect memory image size", [](Boot& b) { b.image_delta = -1; }},
    {"EntryNotExecutable", "entry is not executable", [](Boot& b) { b.entry = 0x1000; }},
    {"NativeKindMismatch", "native export kind/range mismatch",
     [](Boot& b) {
         b.caps = 1;
         b.relocations[0] = {0x1000, 2, 0, 0};
     }},
    {"ModuleInitNotExecutable", "module init is not executable",
     [](Boot& b) {
         b.caps = 1;
         b.modules[0] = {0, 0x2000, 0x1100, 0x1800, 0x40, 0x10, 2};
     }},
    {"Version4TlsAlignment48", "invalid eboot TLS metadata",
     [](Boot& b) {
         b.magic = "GMPROBE4";
         b.main_tls = {0x1800, 0x10, 0x40, 48};
     }},
    {"Version3ModuleTlsInitAboveTotal", "invalid linked module metadata",
     [](Boot& b) {
         b.magic = "GMPROBE3";
         b.modules[0][5] = 0x41;
     }},
};

void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

class BootRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(BootRule, StopsWithItsMessage) {
    Boot boot;
    GetParam().mutate(boot);
    ChildResult r = RunBoot(boot);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, std::string("ERROR: ") + GetParam().message + "\n") << r.out;
}

INSTANTIATE_TEST_SUITE_P(Validation, BootRule, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<RuleCase>& info) {
                             return std::string(info.param.name);
                         });

// The unmutated file, and the edge cases that must be accepted, run until the
// entry's first import call, which nothing resolves.
struct AcceptCase {
    const char* name;
    std::function<void(Boot&)> mutate;
};

const AcceptCase kAccepted[] = {
    {"Version5", [](Boot&) {}},
    {"Version4", [](Boot& b) { b.magic = "GMPROBE4"; }},
    {"Version3", [](Boot& b) { b.magic = "GMPROBE3"; }},
    {"Version2", [](Boot& b) { b.magic = "GMPROBE2"; }},
    {"Version1", [](Boot& b) { b.magic = "GMPROBE1"; }},
    {"Version2Caps1",
     [](Boot& b) {
         b.magic = "GMPROBE2";
         b.caps = 1;
     }},
    {"MainTlsAlignmentZero",
     [](Boot& b) {
         b.main_tls = {0x1800, 0x10, 0x40, 0};
     }},
    {"ZeroSizeSegment",
     [](Boot& b) {
         b.segments.push_back({0x2000, 0, 0});
     }},
    {"DataImportAddendBelowPage",
     [](Boot& b) {
         b.relocations.push_back({0x1008, 2, 0, 4095});
     }},
};

void PrintTo(const AcceptCase& c, std::ostream* os) {
    *os << c.name;
}

class BootAccepted : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(BootAccepted, RunsToTheFirstUnresolvedImport) {
    Boot boot;
    GetParam().mutate(boot);
    ChildResult r = RunBoot(boot);
    EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
    EXPECT_NE(r.out.find("STOP: first unsupported PS4 import: TESTNID0000#q#q (index 0)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Caller return offset: 0x"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Validation, BootAccepted, ::testing::ValuesIn(kAccepted),
                         [](const ::testing::TestParamInfo<AcceptCase>& info) {
                             return std::string(info.param.name);
                         });

// The first unresolved import's report names its function: one the class layer serves
// (unbound here: capabilities 0), one nothing serves, and a NID nothing knows.
TEST(BootFile, UnresolvedImportReportNamesTheFunction) {
    const struct {
        const char* import;
        const char* api;
    } cases[] = {{"PIWqhn9oSxc#Z#z", "sceNetAccept"},
                 {"a8R9-75u4iM#Z#z", "sceNpGetAccountId"},
                 {"TESTNID0000#q#q", "no name known for NID TESTNID0000"}};
    for (const auto& c : cases) {
        Boot boot;
        boot.names = {c.import};
        ChildResult r = RunBoot(boot);
        EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("STOP: first unsupported PS4 import: ") + c.import +
                             " (index 0)\nAPI: " + c.api + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("analysis.json"), std::string::npos) << r.out;
    }
}

TEST(BootFile, NativeBindingServesAnImportTheRuntimeDoesNotKnow) {
    // Capabilities 1, version 5: the import is bound to the module's function at 0x20,
    // which returns, and so does the entry.
    Boot boot;
    boot.caps = 1;
    ChildResult r = RunBoot(boot);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "ERROR: entry unexpectedly returned\n");
    EXPECT_NE(r.out.find("Starting linked module 0 at image offset 0x10; native bindings=1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Module 0 initializer returned 0\n"), std::string::npos);
}

TEST(BootFile, StrictImportsUseNoBindingOrModule) {
    Boot boot;
    boot.caps = 1;
    ChildResult r = RunBoot(boot, {"--strict-imports"});
    EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
    EXPECT_EQ(r.out.find("Starting linked module"), std::string::npos);
    EXPECT_NE(r.out.find("Caller in linked module 0 (libc.prx): +0xa\n"), std::string::npos)
        << r.out;
}

TEST(BootFile, KindMismatchDoesNotMatterWhenTheRuntimeResolvesTheImport) {
    Boot boot;
    boot.caps = 1;
    boot.names.push_back("f7uOxY9mM1U#p#J"); // the stack canary: the runtime serves it
    boot.bindings.push_back({1, 0x30, 1});   // a function binding for a data import
    boot.relocations.push_back({0x1008, 2, 1, 0});
    ChildResult r = RunBoot(boot);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "ERROR: entry unexpectedly returned\n");
}

TEST(BootFile, CallerInAFurtherModuleIsASystemModule) {
    Boot boot;
    boot.modules = {{0x100, 0x100, 0x110, 0, 0, 0, 0}, {0, 0x100, 0x10, 0, 0, 0, 0}};
    boot.bindings.clear();
    ChildResult r = RunBoot(boot);
    EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
    EXPECT_EQ(r.out.find("(libc.prx)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Caller in linked module 1 (system module): +0xa\n"), std::string::npos)
        << r.out;
}

TEST(BootFile, ImageAboveTwoGibibytesWarns) {
    std::string path = TempPath("boot_high.bin");
    WriteFile(path, Boot{}.Bytes());
    // Above 2 GiB: at 4 GiB, or where AddressSanitizer leaves room (its shadow lies there).
#if defined(KV8_SANITIZE_ADDRESS)
    const std::string high = "0x180000000000";
#else
    const std::string high = "0x100000000";
#endif
    ChildResult r = RunChild({kHost, path, "--cpu-only"}, {"VT_LOW_BASE=" + high});
    std::remove(path.c_str());
    EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
    EXPECT_NE(r.out.find("Warning: game image at " + high +
                         " ends above 2 GiB; Vextral's 31-bit offset pointers need it lower\n"),
              std::string::npos)
        << r.out;
}

// ---- start-up messages: each names the path and the reason, once ----

// A boot file that is not one: the signature message says what the file holds.
struct SignatureCase {
    const char* name;
    const char* reason;
    std::function<void(Boot&)> mutate;
};

const SignatureCase kSignatures[] = {
    {"BadVersion", "begins with \"GMPROBE6\", not GMPROBE1 to GMPROBE5",
     [](Boot& b) { b.magic = "GMPROBE6"; }},
    {"BadPrefix", "begins with \"XMPROBE5\", not GMPROBE1 to GMPROBE5",
     [](Boot& b) { b.magic = "XMPROBE5"; }},
    {"Unprintable", "begins with \"\\x7fELF\\x02\\x01\\x01\\x00\", not GMPROBE1 to GMPROBE5",
     [](Boot& b) {
         b.magic = std::string("\x7f"
                               "ELF\x02\x01\x01\x00",
                               8);
     }},
    {"FiveBytes", "only 5 bytes", [](Boot& b) { b.truncate_at = 5; }},
    {"Empty", "only 0 bytes", [](Boot& b) { b.truncate_at = 0; }},
};

void PrintTo(const SignatureCase& c, std::ostream* os) {
    *os << c.name;
}

class BootSignature : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(BootSignature, NamesThePathAndWhatItHolds) {
    Boot boot;
    GetParam().mutate(boot);
    ChildResult r = RunBoot(boot);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "ERROR: bad boot file signature (" + TempPath("boot.bin") + ": " +
                         GetParam().reason + ")\n");
}

INSTANTIATE_TEST_SUITE_P(StartUp, BootSignature, ::testing::ValuesIn(kSignatures),
                         [](const ::testing::TestParamInfo<SignatureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(BootFile, UnopenableFileNamesThePathAndTheReason) {
    const std::string missing = TempPath("does-not-exist.bin");
    const std::string folder = TempPath("boot-folder");
    std::filesystem::create_directories(folder);
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {{missing, "No such file or directory"},
                 {folder, "Is a directory"},
                 {missing + "/boot.bin", "No such file or directory"}};
    for (const auto& c : cases) {
        ChildResult r = RunChild({kHost, c.path, "--cpu-only"});
        EXPECT_EQ(r.exit_code, 1) << c.path;
        EXPECT_EQ(r.err, "ERROR: cannot open boot file; run prepare.py first (" + c.path + ": " +
                             c.reason + ")\n");
    }
    std::filesystem::remove_all(folder);
}

std::size_t Count(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++n;
    }
    return n;
}

// The game folder and its parameter file, as a new user gets them wrong: every problem is
// one line naming the path and the reason, and an unknown title id says where saves go.
struct GameFolderCase {
    const char* name;
    std::function<void(const std::string& app0)> prepare; // null: no --app0
    std::vector<std::string> lines; // "@" stands for the game folder, "~" for the user folder
    bool title_known;
};

const std::string kTitleLine =
    "Runtime: title id unknown; save data uses title id UNKNOWN in ~/savedata/1/UNKNOWN\n";

void MakeSfo(const std::string& app0, const std::string& pairs) {
    std::filesystem::create_directories(app0 + "/sce_sys");
    const std::string mksfo =
        std::string(KV8_PYTHON) + " " + KV8_TEST_DATA_DIR + "/../../scripts/mksfo.py ";
    ASSERT_EQ(std::system((mksfo + app0 + "/sce_sys/param.sfo " + pairs).c_str()), 0);
}

const GameFolderCase kGameFolders[] = {
    {"NoApp0", nullptr, {}, false},
    {"MissingFolder",
     [](const std::string&) {},
     {"Warning: game folder @: No such file or directory\n",
      "Warning: cannot read the game's parameter file @/sce_sys/param.sfo: No such file or "
      "directory\n"},
     false},
    {"FolderIsAFile",
     [](const std::string& app0) { std::ofstream(app0) << "x"; },
     {"Warning: game folder @: Not a directory\n",
      "Warning: cannot read the game's parameter file @/sce_sys/param.sfo: Not a directory\n"},
     false},
    {"NoParameterFile",
     [](const std::string& app0) { std::filesystem::create_directories(app0); },
     {"Warning: cannot read the game's parameter file @/sce_sys/param.sfo: No such file or "
      "directory\n"},
     false},
    {"ParameterFileIsAFolder",
     [](const std::string& app0) {
         std::filesystem::create_directories(app0 + "/sce_sys/param.sfo");
     },
     {"Warning: cannot read the game's parameter file @/sce_sys/param.sfo: Is a directory\n"},
     false},
    {"MalformedParameterFile",
     [](const std::string& app0) {
         std::filesystem::create_directories(app0 + "/sce_sys");
         std::ofstream(app0 + "/sce_sys/param.sfo") << "not a parameter file";
     },
     {"Runtime: param.sfo @/sce_sys/param.sfo is malformed (bad magic); values it does not "
      "give keep their defaults\n"},
     false},
    {"NoTitleId", [](const std::string& app0) { MakeSfo(app0, "TITLE=Korvath"); }, {}, false},
    {"TitleId", [](const std::string& app0) { MakeSfo(app0, "TITLE_ID=KVXX00001"); }, {}, true},
};

void PrintTo(const GameFolderCase& c, std::ostream* os) {
    *os << c.name;
}

class GameFolder : public ::testing::TestWithParam<GameFolderCase> {};

TEST_P(GameFolder, SaysWhatIsWrongOnceAndWhereSavesGo) {
    const GameFolderCase& c = GetParam();
    const std::string root = TempPath(std::string("folder_") + c.name);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    const std::string app0 = root + "/app0", user = root + "/user";
    std::vector<std::string> args = {kHost, kSample + "/variants/plain.bin", "--cpu-only", "--user",
                                     user};
    if (c.prepare) {
        c.prepare(app0);
        args.push_back("--app0");
        args.push_back(app0);
    }
    ChildResult r = RunChild(args);
    std::filesystem::remove_all(root);
    EXPECT_EQ(r.exit_code, 42) << r.out << r.err;
    auto expand = [&](std::string line) {
        for (std::size_t at; (at = line.find('@')) != std::string::npos;) {
            line.replace(at, 1, app0);
        }
        // Without --app0 the user folder is not configured: saves go below "user".
        const std::string user_folder = c.prepare ? user : "user";
        for (std::size_t at; (at = line.find('~')) != std::string::npos;) {
            line.replace(at, 1, user_folder);
        }
        return line;
    };
    for (const std::string& line : c.lines) {
        EXPECT_EQ(Count(r.out, expand(line)), 1u) << expand(line) << r.out;
    }
    EXPECT_EQ(Count(r.out, expand(kTitleLine)), c.title_known ? 0u : 1u) << r.out;
    EXPECT_EQ(Count(r.out, "Warning:") + Count(r.out, "malformed"), c.lines.size()) << r.out;
}

INSTANTIATE_TEST_SUITE_P(StartUp, GameFolder, ::testing::ValuesIn(kGameFolders),
                         [](const ::testing::TestParamInfo<GameFolderCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- command line ----

TEST(CommandLine, NoArgumentPrintsUsage) {
    ChildResult r = RunChild({kHost});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Usage: " + kHost +
                         " boot.bin [--cpu-only] [--strict-imports] [--content-profile file] "
                         "[--app0 dir] [--user dir] [--patches file] [--timeout seconds] | "
                         "--vulkan-only\n");
}

struct OptionCase {
    const char* name;
    std::vector<std::string> args; // after the boot file
    int exit_code;
    const char* err;
};

const OptionCase kOptionCases[] = {
    {"UnknownOption", {"--bogus"}, 1, "Unknown option: --bogus\n"},
    {"VulkanOnlyAfterBootFile", {"--vulkan-only"}, 1, "Unknown option: --vulkan-only\n"},
    {"App0WithoutValue", {"--cpu-only", "--app0"}, 1, "Unknown option: --app0\n"},
    {"UserWithoutValue", {"--user"}, 1, "Unknown option: --user\n"},
    {"TimeoutNotANumber", {"--cpu-only", "--timeout", "soon"}, 42, ""},
    {"RepeatedOptionTakesLast", {"--cpu-only", "--user", "/nonexistent", "--user", "/tmp"}, 42, ""},
    {"App0PatchWithoutApp0", {"--cpu-only", "--app0-patch", "/nonexistent"}, 42, ""},
    {"StrictImports", {"--cpu-only", "--strict-imports"}, 20, ""},
};

void PrintTo(const OptionCase& c, std::ostream* os) {
    *os << c.name;
}

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, ExitCodeAndMessage) {
    std::vector<std::string> args = {kHost, kSample + "/variants/plain.bin"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    ChildResult r = RunChild(args);
    EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.out << r.err;
    EXPECT_EQ(r.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Options, ::testing::ValuesIn(kOptionCases),
                         [](const ::testing::TestParamInfo<OptionCase>& info) {
                             return std::string(info.param.name);
                         });

struct ProfileCase {
    const char* name;
    std::string bytes;
    const char* err;
};

std::string Profile(const char* magic, std::size_t extra) {
    std::string s(magic, 8);
    const unsigned char params[20] = {1};
    s.append(reinterpret_cast<const char*>(params), sizeof(params));
    s.append(extra, '\0');
    return s;
}

TEST(CommandLine, ContentProfileRules) {
    const ProfileCase cases[] = {
        {"Valid", Profile("GMCONT01", 0), ""},
        {"OneByteLong", Profile("GMCONT01", 1), "ERROR: invalid content profile\n"},
        {"WrongMagic", Profile("GMCONT02", 0), "ERROR: invalid content profile\n"},
        {"Short", Profile("GMCONT01", 0).substr(0, 27), "ERROR: invalid content profile\n"},
    };
    for (const ProfileCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = TempPath("content.bin");
        WriteFile(path, c.bytes);
        ChildResult r = RunChild(
            {kHost, kSample + "/variants/plain.bin", "--cpu-only", "--content-profile", path});
        std::remove(path.c_str());
        EXPECT_EQ(r.exit_code, *c.err ? 1 : 42) << r.out << r.err;
        EXPECT_EQ(r.err, c.err);
    }
    ChildResult r = RunChild({kHost, kSample + "/variants/plain.bin", "--content-profile",
                              TempPath("missing-content.bin")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ERROR: cannot open content profile\n");
}

// ---- the sample guest ----

TEST(SampleGuest, FullRunEndsWithTheGuestStatus) {
    std::string user = TempPath("user");
    ChildResult r = RunChild({kHost, kSample + "/boot.bin", "--cpu-only", "--content-profile",
                              kSample + "/content.bin", "--app0", kSample + "/app0", "--user", user,
                              "--timeout", "0"});
    EXPECT_EQ(r.exit_code, 42) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const char* lines[] = {
        "Mapped 65536 bytes, 3 segments; applied 56 relocations\n",
        "Entering original x86-64 code at guest offset 0x0\n",
        "Runtime: _init_env returned (verified libc implementation: RET)\n",
        "Runtime: application heap API registered\n",
        "Runtime: process finalizer callback reached\n",
        "Runtime: guest requested exit(42)\n",
        "Runtime: _init_env=1, atexit=3, __cxa_atexit=1, registered handlers=4\n",
        "Runtime: static guards acquired=1, released=1\n",
        "Runtime: memory operations=14\n",
    };
    std::size_t at = 0;
    for (const char* line : lines) {
        std::size_t found = r.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << r.out;
        at = found;
    }
}

TEST(SampleGuest, BootFileAloneRuns) {
    // Without --cpu-only the host opens its window first.
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X display";
    }
    ChildResult r = RunChild({kHost, kSample + "/variants/plain.bin"}, {"SDL_VIDEODRIVER=x11"});
    EXPECT_EQ(r.exit_code, 42) << r.out << r.err;
    EXPECT_NE(r.out.find("GPU: window and Vulkan presenter ready; SDK 0x"), std::string::npos)
        << r.out;
}

TEST(SampleGuest, CpuOnlyOpensNoWindow) {
    ChildResult r = RunChild({kHost, kSample + "/variants/plain.bin", "--cpu-only"}, {"DISPLAY="});
    EXPECT_EQ(r.exit_code, 42) << r.out << r.err;
    EXPECT_EQ(r.out.find("GPU:"), std::string::npos) << r.out;
}

TEST(SampleGuest, Version1StopsAtTheFirstImportCall) {
    ChildResult r = RunChild({kHost, kSample + "/variants/v1.bin", "--cpu-only"});
    EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
    EXPECT_NE(r.out.find("STOP: first unsupported PS4 import: bzQExy189ZI#q#q (index 0)\nAPI: "
                         "_init_env\nCaller return offset: 0x"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Runtime: _init_env=0, atexit=0"), std::string::npos);
    EXPECT_NE(r.out.find("Original guest entry instructions executed; game initialization is "
                         "incomplete.\n"),
              std::string::npos);
}

TEST(SampleGuest, Capabilities0ResolveNothing) {
    ChildResult r = RunChild({kHost, kSample + "/variants/v2_caps0.bin", "--cpu-only"});
    EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
    EXPECT_NE(r.out.find("(index 0)\nAPI: _init_env\n"), std::string::npos) << r.out;
}

TEST(SampleGuest, LinkedModuleTlsBindingAndProcessParameters) {
    ChildResult r = RunChild({kHost, kSample + "/variants/v5_linked.bin", "--cpu-only"});
    EXPECT_EQ(r.exit_code, 42) << r.out << r.err;
    EXPECT_NE(r.out.find("Starting linked module 0 at image offset 0x"), std::string::npos);
    EXPECT_NE(r.out.find("native bindings=1\nModule 0 initializer returned 0\n"), std::string::npos)
        << r.out;
}

TEST(SampleGuest, FailingModuleInitialiserStopsStartUp) {
    ChildResult r = RunChild({kHost, kSample + "/variants/init_fail.bin", "--cpu-only"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Module 0 initializer returned 7\n"), std::string::npos);
    EXPECT_EQ(r.err, "ERROR: module initializer failed\n");
    EXPECT_EQ(r.out.find("Entering original"), std::string::npos);
}

TEST(SampleGuest, StackProtectorFailureEndsWith22) {
    ChildResult r = RunChild({kHost, kSample + "/variants/stack_fail.bin", "--cpu-only"});
    EXPECT_EQ(r.exit_code, 22) << r.out << r.err;
    EXPECT_EQ(r.err, "STOP: guest stack protector detected corruption\n");
}

// A write into a read-only segment after its relocations were written, and a read
// of a data import that nothing resolved, both fault. Until the fault handler is in
// the build the process ends by the signal; with it, by the fatal report (code 3).
void ExpectFault(const ChildResult& r) {
    // The fault handler reports the fault and ends the host with code 3.
    EXPECT_EQ(r.exit_code, 3) << "signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("Fault: "), std::string::npos) << r.err;
}

TEST(SampleGuest, WriteToReadOnlySegmentFaultsAfterRelocation) {
    ChildResult r = RunChild({kHost, kSample + "/variants/ro_write.bin", "--cpu-only"});
    // The relocated table in the read-only segment was written before protection.
    EXPECT_NE(r.out.find("applied 56 relocations\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Runtime: _init_env returned"), std::string::npos) << r.out;
    ExpectFault(r);
}

TEST(SampleGuest, UnresolvedDataImportFaults) {
    ChildResult r = RunChild({kHost, kSample + "/variants/data_trap.bin", "--cpu-only"});
    ExpectFault(r);
}

} // namespace

namespace {

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names in a folder, sorted.
std::vector<std::string> SortedNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The sample's own start-up: content parameters, the user, a file under /data, a save
// and a trophy; what it leaves in the user folder is what a player would find.
TEST(SampleGuest, ContentUserFileSaveAndTrophyRun) {
    char user_template[] = "/tmp/kv8_sample_user_XXXXXX";
    ASSERT_NE(mkdtemp(user_template), nullptr);
    const std::string user = user_template;
    ChildResult r =
        RunChild({kHost, kSample + "/boot.bin", "--cpu-only", "--content-profile",
                  kSample + "/content.bin", "--app0", kSample + "/app0", "--user", user});
    ASSERT_EQ(r.exit_code, 42) << r.out << r.err;
    for (const char* line : {"Co-op: KVXX00001, NP communication id missing\n",
                             "Runtime: AppContent parameter 0 = 1\n",
                             "Runtime: save data 'SAVE0000' mounted at /savedata0 (created)\n",
                             "Runtime: trophy 1 unlocked\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    EXPECT_EQ(ReadWhole(user + "/data/sample.txt"), std::string("written by the sample guest", 28));
    EXPECT_EQ(ReadWhole(user + "/savedata/1/KVXX00001/SAVE0000/progress.bin"), "written ");
    EXPECT_EQ(ReadWhole(user + "/savedata/1/KVXX00001/SAVE0000.sce_sys/param.bin").size(), 1328u);
    const std::string memory = ReadWhole(user + "/savedata/1/KVXX00001.memory/memory.dat");
    ASSERT_EQ(memory.size(), 65536u);
    EXPECT_EQ(memory.substr(1000, 8), "written ");
    EXPECT_EQ(memory.substr(990, 10), std::string(10, '\0'));
    const std::string achievements = ReadWhole(user + "/achievements.json");
    EXPECT_NE(achievements.find("{\"id\": 1, \"name\": \"Trophy 1\""), std::string::npos)
        << achievements;
    EXPECT_EQ(achievements.find("\"unlocked_at\": null, \"unlocked_unix\": 0}\n]"),
              std::string::npos)
        << achievements;
    std::system(("rm -rf '" + user + "'").c_str());
}

// Save files written through several descriptors, the last one still open when the game
// ends the host: by its exit, or by a restart. The save folder holds what the game wrote,
// under the game's own names only.
struct SaveEndCase {
    const char* name;
    const char* boot;
    std::vector<std::string> env;
    int exit_code;
};

void PrintTo(const SaveEndCase& c, std::ostream* os) {
    *os << c.name;
}

class SaveFilesAtHostEnd : public ::testing::TestWithParam<SaveEndCase> {};

TEST_P(SaveFilesAtHostEnd, KeepWhatTheGameWrote) {
    const SaveEndCase& c = GetParam();
    char user_template[] = "/tmp/kv8_save_files_XXXXXX";
    ASSERT_NE(mkdtemp(user_template), nullptr);
    const std::string user = user_template;
    ChildResult r = RunChild({kHost, kSample + "/variants/" + c.boot, "--cpu-only", "--app0",
                              kSample + "/app0", "--user", user},
                             c.env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    const std::string save = user + "/savedata/1/KVXX00001/SAVE0001";
    // a.bin: its descriptor that wrote nothing was closed last; b.bin: never closed.
    EXPECT_EQ(ReadWhole(save + "/a.bin"), "second");
    EXPECT_EQ(ReadWhole(save + "/b.bin"), "kept at exit");
    EXPECT_EQ(SortedNames(save), (std::vector<std::string>{"a.bin", "b.bin"}));
    std::filesystem::remove_all(user);
}

const SaveEndCase kSaveEnds[] = {
    {"Exit", "save_files.bin", {}, 42},
    {"Restart", "save_files_restart.bin", {"VT_RESTART_COMMAND=true"}, 0},
    {"HardExit", "save_files_hard_exit.bin", {}, 42},
};

INSTANTIATE_TEST_SUITE_P(SampleGuest, SaveFilesAtHostEnd, ::testing::ValuesIn(kSaveEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// The player closes the game (here a quit signal to its window, as SDL delivers it) while
// the game is in the middle of rewriting its saves: no save is left cut short. A file the
// game cut and never finished keeps its last whole version; a file changed in place keeps
// what was written; a file the game finishes within the moment it is given gets the new save.
TEST(SampleGuest, PlayerQuitInTheMiddleOfASaveLeavesEverySaveWhole) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X display";
    }
    char user_template[] = "/tmp/kv8_save_quit_XXXXXX";
    ASSERT_NE(mkdtemp(user_template), nullptr);
    const std::string user = user_template;
    bool signalled = false;
    ChildResult r = RunChild({kHost, kSample + "/variants/save_files_quit.bin", "--app0",
                              kSample + "/app0", "--user", user},
                             {"SDL_VIDEODRIVER=x11", "VT_ONLINE=0", "VT_UPNP=0"},
                             "sample guest: mid-save\n", [&](pid_t pid) {
                                 signalled = true;
                                 ::kill(pid, SIGTERM);
                             });
    ASSERT_TRUE(signalled) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("save file(s) in the middle of a save at the quit"), std::string::npos)
        << r.err;
    const std::string save = user + "/savedata/1/KVXX00001/SAVE0002";
    EXPECT_EQ(ReadWhole(save + "/cut.bin"), "whole old save");
    EXPECT_EQ(ReadWhole(save + "/inplace.bin"), "AB23456789");
    EXPECT_EQ(ReadWhole(save + "/slow.bin"), "slow new");
    EXPECT_EQ(SortedNames(save), (std::vector<std::string>{"cut.bin", "inplace.bin", "slow.bin"}));
    std::filesystem::remove_all(user);
}

// A game that rewrites its save at each checkpoint through one descriptor it never syncs or
// closes, and keeps its settings open after syncing them: the window closed long after the
// last checkpoint keeps that checkpoint, and the quit does not wait for the game's writers.
TEST(SampleGuest, PlayerQuitKeepsTheLastCheckpointWithoutWaiting) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X display";
    }
    char user_template[] = "/tmp/kv8_save_checkpoint_XXXXXX";
    ASSERT_NE(mkdtemp(user_template), nullptr);
    const std::string user = user_template;
    std::chrono::steady_clock::time_point quit;
    ChildResult r = RunChild({kHost, kSample + "/variants/save_files_checkpoints.bin", "--app0",
                              kSample + "/app0", "--user", user},
                             {"SDL_VIDEODRIVER=x11", "VT_ONLINE=0", "VT_UPNP=0"},
                             "sample guest: checkpoints done\n", [&](pid_t pid) {
                                 // Longer than the moment the game's writers get at a quit.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                                 quit = std::chrono::steady_clock::now();
                                 ::kill(pid, SIGTERM);
                             });
    ASSERT_NE(quit, std::chrono::steady_clock::time_point{}) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // No file was in the middle of a save, so the end waited for none of the game's writers
    // (the host says when it does; a wall-clock bound on the whole quit would depend on the
    // machine's load).
    EXPECT_EQ(r.err.find("in the middle of a save at the quit"), std::string::npos) << r.err;
    const std::string save = user + "/savedata/1/KVXX00001/SAVE0003";
    EXPECT_EQ(ReadWhole(save + "/session.bin"), "checkpoint 3");
    EXPECT_EQ(ReadWhole(save + "/settings.bin"), "volume 7");
    EXPECT_EQ(SortedNames(save), (std::vector<std::string>{"session.bin", "settings.bin"}));
    std::filesystem::remove_all(user);
}

// The player quits long after a checkpoint, while another save is being written: the end gives
// the game time for that one, and meanwhile the game begins its next checkpoint in the first
// save. The first save keeps the checkpoint the game finished (published when the end began),
// not the half of the next one; the other save, new and never finished, is left out.
TEST(SampleGuest, PlayerQuitKeepsACheckpointTheGameCutsWhileTheQuitWaits) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X display";
    }
    char user_template[] = "/tmp/kv8_save_checkpoint_quit_XXXXXX";
    ASSERT_NE(mkdtemp(user_template), nullptr);
    const std::string user = user_template;
    bool quit = false;
    ChildResult r = RunChild({kHost, kSample + "/variants/save_files_checkpoint_at_quit.bin",
                              "--app0", kSample + "/app0", "--user", user},
                             {"SDL_VIDEODRIVER=x11", "VT_ONLINE=0", "VT_UPNP=0"},
                             "sample guest: checkpoint 1 done\n", [&](pid_t pid) {
                                 // After the grace (the first save is idle by then), while the
                                 // guest writes the other save a byte at a time.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                                 quit = true;
                                 ::kill(pid, SIGTERM);
                             });
    ASSERT_TRUE(quit) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("1 save file(s) in the middle of a save at the quit"), std::string::npos)
        << r.err;
    // (On a loaded machine the next checkpoint may begin only after the end, or before it;
    // the first save must keep its checkpoint all the same.)
    if (r.out.find("sample guest: checkpoint 2 begun\n") == std::string::npos) {
        std::printf("the guest's next checkpoint did not begin before the host ended\n");
    }
    const std::string save = user + "/savedata/1/KVXX00001/SAVE0004";
    EXPECT_EQ(ReadWhole(save + "/session.bin"), "checkpoint 1");
    EXPECT_EQ(SortedNames(save), (std::vector<std::string>{"session.bin"}));
    std::filesystem::remove_all(user);
}

// The player closes the game's window (as a window manager delivers the close button's click)
// while the game saves in steps: the end waits while the game is still saving, until its save
// mounts have been quiet for a moment, so that the steps after the first file's close (the
// rename that makes it the save, the save's second file) are not left out; a game that writes
// without end holds the quit no longer than the grace, and its file keeps its whole version.
struct SaveStepsCase {
    const char* name;
    const char* boot;
    const char* save_dat; // SAVE.DAT after the quit
    const char* b_dat;    // B.DAT after the quit
};

void PrintTo(const SaveStepsCase& c, std::ostream* os) {
    *os << c.name;
}

class PlayerQuitDuringASaveInSteps : public ::testing::TestWithParam<SaveStepsCase> {};

TEST_P(PlayerQuitDuringASaveInSteps, LeavesTheWholeSave) {
    const SaveStepsCase& c = GetParam();
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X display";
    }
    char user_template[] = "/tmp/kv8_save_steps_XXXXXX";
    ASSERT_NE(mkdtemp(user_template), nullptr);
    const std::string user = user_template;
    int closed = -1;
    std::chrono::steady_clock::time_point quit;
    ChildResult r = RunChild(
        {kHost, kSample + "/variants/" + c.boot, "--app0", kSample + "/app0", "--user", user},
        {"SDL_VIDEODRIVER=x11", "VT_ONLINE=0", "VT_UPNP=0"}, "sample guest: saving\n",
        [&](pid_t pid) {
            quit = std::chrono::steady_clock::now();
            closed = std::system((std::string(KV8_PYTHON) + " " + KV8_TEST_DATA_DIR +
                                  "/close_window.py " + std::to_string(pid))
                                     .c_str());
            if (closed != 0) {
                ::kill(pid, SIGKILL);
            }
        });
    const auto quit_took = std::chrono::steady_clock::now() - quit;
    ASSERT_EQ(closed, 0) << "the window was not found to close\n" << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string save = user + "/savedata/1/KVXX00001/SAVE0005";
    EXPECT_EQ(ReadWhole(save + "/SAVE.DAT"), c.save_dat) << r.err;
    EXPECT_EQ(ReadWhole(save + "/B.DAT"), c.b_dat) << r.err;
    EXPECT_EQ(SortedNames(save), (std::vector<std::string>{"B.DAT", "SAVE.DAT"}));
    if (std::string(c.name) == "WithoutEnd") {
        // The grace (2 s) and the bound for a call in flight (5 s), far from the game's writes,
        // which would hold the quit for ever.
        EXPECT_NE(r.err.find("1 save file(s) in the middle of a save at the quit"),
                  std::string::npos)
            << r.err;
        EXPECT_LT(quit_took, std::chrono::seconds(7 + 10)) << r.err;
    } else if (r.out.find("sample guest: saved\n") == std::string::npos) {
        ADD_FAILURE() << "the host ended before the game finished its save\n" << r.out << r.err;
    } else if (r.err.find("in the middle of a save at the quit") == std::string::npos) {
        // (On a loaded machine the close may come only after the save.)
        std::printf("the window was closed after the game's save\n");
    }
    std::filesystem::remove_all(user);
}

const SaveStepsCase kSaveSteps[] = {
    {"WriteThenRename", "save_in_steps_rename.bin", "new save in 20 parts", "old b"},
    {"SecondFile", "save_in_steps_two_files.bin", "new save in 20 parts", "new b"},
    {"WithoutEnd", "save_without_end.bin", "old save", "old b"},
};

INSTANTIATE_TEST_SUITE_P(SampleGuest, PlayerQuitDuringASaveInSteps, ::testing::ValuesIn(kSaveSteps),
                         [](const auto& info) { return std::string(info.param.name); });

// The online identity comes from the update folder's parameter file when it has one, and
// the NP communication id from the game folder's npbind.dat.
TEST(SampleGuest, OnlineIdentityFromTheParameterFileAndNpBind) {
    char root_template[] = "/tmp/kv8_identity_XXXXXX";
    ASSERT_NE(mkdtemp(root_template), nullptr);
    const std::string root = root_template;
    const std::string app0 = root + "/app0", patch = root + "/patch";
    std::filesystem::create_directories(app0 + "/sce_sys");
    std::filesystem::create_directories(patch + "/sce_sys");
    const std::string mksfo =
        std::string(KV8_PYTHON) + " " + KV8_TEST_DATA_DIR + "/../../scripts/mksfo.py ";
    ASSERT_EQ(
        std::system((mksfo + app0 + "/sce_sys/param.sfo TITLE_ID=KVXX00001 TITLE=Base").c_str()),
        0);
    ASSERT_EQ(std::system(
                  (mksfo + patch + "/sce_sys/param.sfo TITLE_ID=KVXX00009 APP_VER=01.05").c_str()),
              0);
    std::string npbind(128, '\0');
    const std::string id = "NPWR99999_00";
    npbind += std::string("\x00\x10\x00", 3) + static_cast<char>(id.size() + 1) + id + '\0';
    std::ofstream(app0 + "/sce_sys/npbind.dat", std::ios::binary) << npbind;
    ChildResult r = RunChild({kHost, kSample + "/variants/plain.bin", "--cpu-only", "--app0", app0,
                              "--app0-patch", patch, "--user", root + "/user"},
                             {"VT_ONLINE=1"});
    EXPECT_EQ(r.exit_code, 42) << r.out << r.err;
    EXPECT_NE(r.out.find("Co-op: KVXX00009, NP communication id NPWR99999_00; online play on\n"),
              std::string::npos)
        << r.out;
    std::filesystem::remove_all(root);
}

} // namespace

namespace {

TEST(VulkanOnly, SelfTestPassesOnTheSoftwareDriver) {
    std::vector<std::string> env{"VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"};
    // Under LeakSanitizer: lavapipe keeps a block for the life of its library (the CPU's cache
    // topology, where the CPU reports its L3 caches), which the loader unloads before the leak
    // report. The suppressions know that block by the loader's vkEnumeratePhysicalDevices below
    // the driver's frames, which only the full unwinder reaches (the driver's code keeps no frame
    // pointers).
    if (const char* lsan = std::getenv("LSAN_OPTIONS")) {
        env.push_back(std::string("LSAN_OPTIONS=") + lsan + ":fast_unwind_on_malloc=0");
    }
    ChildResult r = RunChild({kHost, "--vulkan-only"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("; command submission + 4096-byte readback PASS\n"), std::string::npos)
        << r.out;
}

TEST(VulkanOnly, NoDeviceIsAClearMessageAndExitCode1) {
    ChildResult r = RunChild({kHost, "--vulkan-only"}, {"VK_ICD_FILENAMES=/nonexistent/icd.json"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("Vulkan: ", 0), 0u) << r.err;
}

} // namespace
