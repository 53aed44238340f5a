// The upscaler's module table and the reflection of SPIR-V modules: every module passes
// spirv-val and reflects as spirv-cross --reflect sees it; fixtures cover written buffers,
// Point samplers, descriptor set 1, duplicate bindings, truncated and malformed modules, and
// entry-point names of 63 and 64 characters.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/ffx/ffx_modules.h"

namespace {

// Reads a whole binary file as 32-bit words in host byte order. A missing or unreadable file gives
// an empty vector, which callers catch with ASSERT_FALSE(empty()). The integer division drops any
// bytes past the last multiple of four.
std::vector<uint32_t> ReadWords(const std::string& path) {
    std::ifstream f{path, std::ios::binary};
    std::vector<char> bytes{std::istreambuf_iterator<char>(f), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Runs a command through the shell and returns its standard output. If the command cannot start or
// exits non-zero, it returns "failed: " plus the command instead, so a broken tool shows up in the
// EXPECT_EQ message rather than as partial output compared against a reference.
std::string Shell(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    // fgets reads at most 511 characters per call, so a longer line arrives in pieces that are
    // simply appended in order.
    while (pipe && std::fgets(buffer, sizeof(buffer), pipe)) {
        out += buffer;
    }
    const int rc = pipe ? pclose(pipe) : -1;
    return rc == 0 ? out : "failed: " + command;
}

std::string ModuleFile(const char* name) {
    // "fsr3_3_1_5_prepare_inputs.spv" is built as fsr3_prepare_inputs.spv.
    std::string file = name;
    file.replace(0, std::strlen("fsr3_3_1_5_"), "fsr3_");
    // KV8_FFX_SPIRV_DIR is a string literal macro, so it is joined to "/" at compile time.
    std::string path = KV8_FFX_SPIRV_DIR "/";
    path += file;
    return path;
}

// Renders our reflection as text in the layout the reference script prints: one "binding class
// name" line per binding in the returned order, then "entry <name> comp". It uses the two-call
// pattern, first passing a null array to learn the count, then an array of exactly that size.
std::string OurReflection(const uint32_t* code, uint32_t words) {
    uint32_t count = 0;
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(code, words, nullptr, &count), 0);
    std::vector<FfxVkFsr3_3_1_5ReflectedBinding> bindings(count);
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(code, words, bindings.data(), &count), 0);
    std::ostringstream out;
    for (const auto& b : bindings) {
        // Only classes 0, 1 and 4 print a name and the rest print "-". In the bindings fixture
        // this shows r_input, rw_output and both samplers, and hides r_values, rw_values and
        // cbFixture.
        const bool named = b.descriptorClass <= 1 || b.descriptorClass == 4;
        out << b.binding << " " << b.descriptorClass << " " << (named ? b.name : "-") << "\n";
    }
    // 64 bytes hold the longest accepted entry-point name, 63 characters plus the terminator, as
    // the long63 and long64 fixtures check below.
    char entry[64];
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(code, words, entry), 0);
    out << "entry " << entry << " comp\n";
    return out.str();
}

TEST(FfxModules, TableMatchesTheBuiltModules) {
    for (uint32_t i = 0; i < FFX_VK_FSR3_3_1_5_MODULE_COUNT; ++i) {
        const FfxVkEmbeddedSpirv& m = FFX_VK_FSR3_3_1_5_EMBEDDED_SPIRV[i];
        const std::string path = ModuleFile(m.name);
        const std::vector<uint32_t> file = ReadWords(path);
        ASSERT_FALSE(file.empty()) << path;
        // Real word counts: the table carries exactly the built module.
        ASSERT_EQ(m.words, file.size()) << m.name;
        // The byte comparison covers words * 4 bytes and runs only after the sizes have matched.
        EXPECT_EQ(std::memcmp(m.code, file.data(), file.size() * 4), 0) << m.name;
        // spirv-val prints nothing on success, so the appended echo makes the whole output exactly
        // "valid\n"; any failure yields the "failed: " text instead.
        EXPECT_EQ(Shell("spirv-val --target-env vulkan1.3 " + path + " && echo valid"), "valid\n")
            << m.name;
        const std::string reference = Shell(KV8_PYTHON " " + std::string(KV8_TEST_DATA_DIR) +
                                            "/ffx/spirv_reflect.py " + path);
        EXPECT_EQ(OurReflection(m.code, m.words), reference) << m.name;
        // Pass numbers equal table indices: looking up each pass name returns its own position.
        EXPECT_EQ(ffxVkFsr3_3_1_5PassFromName(FFX_VK_FSR3_3_1_5_PASS_NAMES[i]), int(i));
        FfxVkFsr3_3_1_5Module module{};
        // Module 7 is fetched with option set 39 and every other module with 7. The two differ
        // only in bit 32, so toggling that bit below makes each module refuse with -6: 39 becomes
        // 7 for module 7, and 7 becomes 39 for all the others.
        const uint32_t options = i == 7 ? 39 : 7;
        ASSERT_EQ(ffxVkFsr3_3_1_5GetModule(i, options, &module), 0);
        EXPECT_STREQ(module.name, m.name);
        const uint32_t* code = nullptr;
        uint32_t words = 0;
        ASSERT_EQ(ffxVkFsr3_3_1_5GetEmbeddedModule(i, options, &code, &words), 0);
        // The embedded lookup returns the table's own pointer, not a copy of the words.
        EXPECT_EQ(code, m.code);
        EXPECT_EQ(ffxVkFsr3_3_1_5GetModule(i, options ^ 32, &module), -6);
    }
    FfxVkFsr3_3_1_5Module module{};
    // Index 11 is refused with -6, the same code as a mismatched option set, while a null output
    // pointer gives -1.
    EXPECT_EQ(ffxVkFsr3_3_1_5GetModule(11, 7, &module), -6);
    EXPECT_EQ(ffxVkFsr3_3_1_5GetModule(0, 7, nullptr), -1);
    EXPECT_EQ(ffxVkFsr3_3_1_5PassFromName("FSR3-NOPE"), -1);
    const uint32_t* code = nullptr;
    uint32_t words = 0;
    // Module 7 asked with option set 7 fails with -6 here as well, matching the option check of
    // GetModule.
    EXPECT_EQ(ffxVkFsr3_3_1_5GetEmbeddedModule(7, 7, &code, &words), -6);
    EXPECT_EQ(ffxVkFsr3_3_1_5GetEmbeddedModule(0, 7, nullptr, &words), -1);
}

std::vector<uint32_t> Fixture(const char* name) {
    std::string path = KV8_FFX_FIXTURE_DIR "/";
    path += name;
    path += ".spv";
    return ReadWords(path);
}

TEST(FfxReflection, FixtureClassesNamesAndOrder) {
    const std::vector<uint32_t> code = Fixture("bindings");
    ASSERT_FALSE(code.empty());
    uint32_t count = 0;
    ASSERT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(code.data(), uint32_t(code.size()), nullptr, &count), 0);
    // The bindings fixture reflects to seven bindings.
    ASSERT_EQ(count, 7u);
    FfxVkFsr3_3_1_5ReflectedBinding small[3];
    uint32_t capacity = 3;
    // With room for only 3 of the 7 bindings the call fails with -4 and writes the needed count
    // back through capacity.
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(code.data(), uint32_t(code.size()), small, &capacity),
              -4);
    EXPECT_EQ(capacity, 7u);
    FfxVkFsr3_3_1_5ReflectedBinding b[8];
    // A capacity above the needed count is accepted; only the first seven entries are checked.
    count = 8;
    ASSERT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(code.data(), uint32_t(code.size()), b, &count), 0);
    struct Expect {
        uint32_t binding, cls;
        const char* name;
    };
    // Bindings come out in ascending binding order and binding 6 does not exist, so array
    // positions are not binding numbers: b[6] holds binding 7.
    const Expect expected[] = {{0, 0, "r_input"},   {1, 1, "rw_output"},    {2, 2, "r_values"},
                               {3, 3, "rw_values"}, {4, 4, "s_PointClamp"}, {5, 4, "s_LinearClamp"},
                               {7, 5, "cbFixture"}};
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(b[i].binding, expected[i].binding) << i;
        EXPECT_EQ(b[i].descriptorClass, expected[i].cls) << i;
        EXPECT_STREQ(b[i].name, expected[i].name) << i;
    }
    EXPECT_EQ(OurReflection(code.data(), uint32_t(code.size())),
              Shell(KV8_PYTHON " " + std::string(KV8_TEST_DATA_DIR) +
                    "/ffx/spirv_reflect.py " KV8_FFX_FIXTURE_DIR "/bindings.spv"));
}

TEST(FfxReflection, RefusedModules) {
    uint32_t count = 0;
    const std::vector<uint32_t> set1 = Fixture("set1");
    // A binding in descriptor set 1 gives -6 and a duplicated binding gives -4. Both are rejected
    // during the counting call, before any array is passed.
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(set1.data(), uint32_t(set1.size()), nullptr, &count), -6);
    const std::vector<uint32_t> dup = Fixture("duplicate");
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(dup.data(), uint32_t(dup.size()), nullptr, &count), -4);

    const std::vector<uint32_t> good = Fixture("bindings");
    const uint32_t n = uint32_t(good.size());
    // A null code pointer or a null count pointer gives -1.
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(nullptr, n, nullptr, &count), -1);
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(good.data(), n, nullptr, nullptr), -1);
    // Four words are shorter than the five-word SPIR-V header.
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(good.data(), 4, nullptr, &count), -4);
    // Truncated inside an instruction of several words.
    uint32_t cut = 0;
    // Walks the instructions from word 5, just past the header, stepping by each instruction's
    // word count in the high 16 bits. cut ends two words into the last instruction of three or
    // more words, so at least one of its words is missing. For example, a 4-word instruction at
    // word 40 gives a cut of 42.
    for (uint32_t at = 5; at < n; at += good[at] >> 16) {
        if ((good[at] >> 16) >= 3) {
            cut = at + 2;
        }
    }
    ASSERT_GT(cut, 5u);
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectSpirv(good.data(), cut, nullptr, &count), -4);
    // Every malformed header or instruction.
    auto patched = [&](auto change) {
        std::vector<uint32_t> copy = good;
        change(copy);
        uint32_t c = 0;
        return ffxVkFsr3_3_1_5ReflectSpirv(copy.data(), uint32_t(copy.size()), nullptr, &c);
    };
    // A wrong magic number in word 0 is refused.
    EXPECT_EQ(patched([](auto& w) { w[0] = 0x12345678; }), -4);
    // Word 3 is the id bound: 0 is refused, and so is 1048577, which is 2^20 + 1.
    EXPECT_EQ(patched([](auto& w) { w[3] = 0; }), -4);
    EXPECT_EQ(patched([](auto& w) { w[3] = 1048577; }), -4);
    // An instruction with a word count of 0 would otherwise be walked forever.
    EXPECT_EQ(patched([](auto& w) { w[5] &= 0xFFFFu; }), -4);
    // An id at or beyond the bound: the first OpName's target.
    EXPECT_EQ(patched([](auto& w) {
                  for (size_t at = 5; at < w.size(); at += w[at] >> 16) {
                      // The low 16 bits hold the opcode. Setting the target id to the bound itself
                      // gives the smallest out-of-range id.
                      if ((w[at] & 0xFFFF) == 5) {
                          w[at + 1] = w[3];
                          return;
                      }
                  }
              }),
              -4);

    char name[64];
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(good.data(), n, name), 0);
    // The valid fixture's compute entry point is named "CS".
    EXPECT_STREQ(name, "CS");
    const std::vector<uint32_t> l63 = Fixture("long63");
    ASSERT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(l63.data(), uint32_t(l63.size()), name), 0);
    // A 63-character name fits the 64-byte buffer with its terminator and is returned whole.
    EXPECT_EQ(std::strlen(name), 63u);
    const std::vector<uint32_t> l64 = Fixture("long64");
    // A 64-character name would leave no room for the terminator, so it is refused with -4 rather
    // than truncated.
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(l64.data(), uint32_t(l64.size()), name), -4);
    EXPECT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(good.data(), n, nullptr), -1);
}

} // namespace
