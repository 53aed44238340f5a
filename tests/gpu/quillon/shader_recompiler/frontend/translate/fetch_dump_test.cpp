/*
 * Checks that translating a vertex shader that calls a fetch shader writes the fetch shader's code
 * to a dump file. It points the user paths at a fresh folder and maps a page holding the fetch
 * code into fake guest memory. The page address goes in through user data. The test then
 * translates a single call instruction and compares the dump byte for byte with the assembled
 * code.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "../../fake_guest_memory.h"
#include "common/path_util.h"
#include "translate_rig.h"

using namespace Kv8Test;

namespace {

// Runs with VT_DUMP_SHADERS=1 (see CMakeLists.txt): translating a fetch-shader call writes the
// fetch shader's code as "vs_{hash}.fetch.bin" into the shader folder's "dumps" folder.
TEST(FetchDumpSwitch, FetchShaderCodeIsDumped) {
    REQUIRE_LLVM_MC();
    const auto user = std::filesystem::path{KV8_BINARY_DIR} / "shader_fetch_dump_user";
    std::filesystem::remove_all(user);
    Common::FS::InitUserPaths(user);

    const auto fetch = Assemble(R"(
        s_load_dwordx4 s[8:11], s[2:3], 0x0
        buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
        s_setpc_b64 s[0:1]
    )");
    ASSERT_TRUE(fetch.has_value());
    // The rest of the page is 0xFFFFFFFF. The size check below therefore shows that the dump stops
    // at the s_setpc_b64 return.
    std::vector<u32> page(1024, 0xFFFFFFFF);
    std::copy(fetch->begin(), fetch->end(), page.begin());
    constexpr VAddr kPage = 0x2'0000'1000ull;
    FakeGuestMemory memory;
    memory.Map(kPage, page.data(), page.size() * 4);

    TranslatedShader shader{Shader::SwStage::Vertex, Shader::HwStage::Vertex};
    shader.info.pgm_hash = 0x1a2b;
    // user_data[0] and [1] seed s0 and s1 with the low and high halves of the page address, which
    // s_swappc_b64 s[0:1], s[0:1] jumps to.
    shader.user_data[0] = static_cast<u32>(kPage);
    shader.user_data[1] = static_cast<u32>(kPage >> 32);
    shader.Translate(AssembleProgram("s_swappc_b64 s[0:1], s[0:1]"));
    ASSERT_FALSE(shader.info.translation_failed);

    // The name joins the stage prefix with pgm_hash written as 16 hex digits.
    const auto file = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps" /
                      "vs_0x0000000000001a2b.fetch.bin";
    ASSERT_TRUE(std::filesystem::exists(file));
    std::ifstream in{file, std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>{in}, {}};
    // The code through the return, nothing after it.
    ASSERT_EQ(bytes.size(), fetch->size() * 4);
    EXPECT_EQ(std::memcmp(bytes.data(), fetch->data(), bytes.size()), 0);
    // Removes the scratch user folder so a later run starts empty.
    std::filesystem::remove_all(user);
}

} // namespace
