// The pipeline cache with the real recompiler (translation driver and SPIR-V backend) instead of
// the tests' stand-in: a console compute shader assembled by llvm-mc is selected from the
// registers, translated, built into a pipeline and dispatched on lavapipe; and the same shader
// recorded by one start is prepared from a recipe and the game's packed code by the next one,
// which then dispatches it without compiling.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "common/path_util.h"
#include "shader_recompiler/bindings.h"
#include "tests/gpu/quillon/shader_recompiler/frontend/llvm_mc.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/pipeline_rig.h"
#include "video_core/renderer_vulkan/vk_blob_store.h"
#include "video_core/renderer_vulkan/vk_shader_recipe.h"

namespace {

namespace fs = std::filesystem;
using namespace PipelineTest;
namespace Reg = AmdGpu::Reg;

constexpr u64 kCs = 0x5EA1000000000001ull;
constexpr u64 kOut = 0x100000; // the guest address the shader's V# names
constexpr u32 kThreads = 64;

/// out[i] = 3 * i + 7 for the 64 invocations of one group; the V# is in user data 0 to 3.
constexpr const char* kSource = R"(
    v_lshlrev_b32 v1, 2, v0
    v_mul_lo_u32 v2, v0, 3
    v_add_i32 v2, vcc, 7, v2
    buffer_store_dword v2, v1, s[0:3], 0 offen
)";

#define REQUIRE_TOOLS()                                                                            \
    do {                                                                                           \
        if (!Kv8Test::HaveLlvmMc()) {                                                              \
            GTEST_SKIP() << "llvm-mc-14 not installed";                                            \
        }                                                                                          \
    } while (0)

/// The console layout: a leading S_MOV_B32 of VCC_HI whose literal says where the footer is.
std::vector<u32> AssembleConsoleShader(const std::string& source) {
    auto code = Kv8Test::AssembleProgramText("s_mov_b32 vcc_hi, 0x12345\n" + source + "\ns_endpgm");
    EXPECT_TRUE(code.has_value());
    if (!code) {
        return {};
    }
    (*code)[1] = static_cast<u32>((code->size() - 2 + 1) / 2);
    return *code;
}

/// Places the code and its footer naming `hash`; the code's guest address.
u64 PlaceConsoleShader(GuestSpace& guest, u64 offset, const std::vector<u32>& code, u64 hash) {
    std::memcpy(guest.Words(offset), code.data(), code.size() * 4);
    guest.PlaceFooter(offset, 2 * code[1] + 2, hash, static_cast<u32>(code.size()));
    return guest.Address(offset);
}

/// Compute registers of one 64-invocation group with four user-data registers holding a V# of
/// 32-bit words at `kOut`.
void SetComputeState(FakeGpu& gpu, u64 address) {
    gpu.SetCompute(address, kThreads, 1, 1);
    gpu.compute.regs[Reg::ComputePgmRsrc1] = 8 | (3u << 16); // 32 VGPRs, denormals kept
    gpu.compute.regs[Reg::ComputePgmRsrc2] = 4u << 1;        // four user SGPRs
    const u32 dst_sel = 4 | (5 << 3) | (6 << 6) | (7 << 9);
    const std::array<u32, 4> vsharp{static_cast<u32>(kOut), static_cast<u32>(kOut >> 32),
                                    kThreads * 4, dst_sel | (4u << 12) | (4u << 15)};
    for (u32 i = 0; i < 4; ++i) {
        gpu.compute.regs[Reg::ComputeUserData0 + i] = vsharp[i];
    }
}

/// Binds what the translated shader's description lists (the V#'s buffer is `out`) and runs one
/// group.
void Dispatch(CacheRig& rig, Vulkan::ComputePipeline* pipeline, HostBuffer& out) {
    const Vulkan::Program* program = rig.cache->FindProgram(kCs);
    ASSERT_NE(program, nullptr);
    const Shader::Info& info = program->info;
    std::vector<std::unique_ptr<HostBuffer>> others;
    std::vector<vk::DescriptorBufferInfo> infos;
    infos.reserve(info.buffers.size());
    for (const Shader::BufferResource& resource : info.buffers) {
        if (resource.buffer_type == Shader::BufferType::Guest) {
            ASSERT_EQ(resource.GetSharp(info).base_address, kOut);
            infos.push_back({out.buffer, 0, out.size});
        } else {
            auto& buffer = others.emplace_back(std::make_unique<HostBuffer>(64 * 1024));
            if (resource.buffer_type == Shader::BufferType::Flatbuf) {
                std::memcpy(buffer->Words(), info.flat_buf.data(), info.flat_buf.size() * 4);
            }
            infos.push_back({buffer->buffer, 0, buffer->size});
        }
    }
    std::vector<vk::WriteDescriptorSet> writes;
    for (u32 i = 0; i < infos.size(); ++i) {
        writes.push_back({.dstBinding = i,
                          .descriptorCount = 1,
                          .descriptorType = vk::DescriptorType::eStorageBuffer,
                          .pBufferInfo = &infos[i]});
    }
    Shader::PushData push{};
    Shader::Backend::Bindings bindings{};
    info.PushUd(bindings, push);
    pipeline->BindResources(writes, push);
    rig.scheduler->Record([&](vk::CommandBuffer cmd) {
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline->Handle());
        cmd.dispatch(1, 1, 1);
    });
    rig.scheduler->Finish();
}

void ExpectOutput(const HostBuffer& out) {
    for (u32 i = 0; i < kThreads; ++i) {
        ASSERT_EQ(out.Words()[i], 3 * i + 7) << i;
    }
}

TEST(RealRecompiler, ConsoleComputeShaderRunsThroughThePipelineCache) {
    REQUIRE_TOOLS();
    const std::vector<u32> code = AssembleConsoleShader(kSource);
    ASSERT_FALSE(code.empty());
    CacheRig rig;
    SetComputeState(rig.gpu, PlaceConsoleShader(rig.guest, 0x4000, code, kCs));
    Vulkan::ComputePipeline* pipeline = rig.cache->GetComputePipeline();
    ASSERT_NE(pipeline, nullptr);
    HostBuffer out{kThreads * 4};
    std::memset(out.Words(), 0xEE, kThreads * 4);
    Dispatch(rig, pipeline, out);
    ExpectOutput(out);
    const u32 compiles = Vulkan::g_gm_compiles;
    EXPECT_EQ(rig.cache->GetComputePipeline(), pipeline);
    EXPECT_EQ(Vulkan::g_gm_compiles, compiles);
}

fs::path CacheFolder() {
    return Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / "KVXX00001-hair";
}

TEST(RealRecompiler, RecipeOfARecordedShaderIsPreparedFromTheGamesCode) {
    REQUIRE_TOOLS();
    const std::vector<u32> code = AssembleConsoleShader(kSource);
    ASSERT_FALSE(code.empty());
    fs::remove_all(CacheFolder());
    const fs::path work = Common::FS::GetUserPath(Common::FS::PathType::UserDir) / "real-recipe";
    fs::remove_all(work);
    fs::create_directories(work);
    // One start records the shader and its pipeline.
    {
        Storage::DataBase store;
        Vulkan::PipelineCache::Options options;
        options.store = &store;
        CacheRig rig{options};
        SetComputeState(rig.gpu, PlaceConsoleShader(rig.guest, 0x4000, code, kCs));
        ASSERT_NE(rig.cache->GetComputePipeline(), nullptr);
    }
    // The preparation tools: the records in a recipe, the game's code in a packed file.
    ASSERT_EQ(std::system(fmt::format("cd {} && zip -q -X {} *.meta *.key", CacheFolder().string(),
                                      (work / "recipe.zip").string())
                              .c_str()),
              0);
    std::vector<u8> pack(16 + 24);
    std::memcpy(pack.data(), "GMGCN002", 8);
    const Vulkan::GcnPack::FileEntry entry{kCs, 40, static_cast<u32>(code.size() * 4), 0, 0};
    pack[8] = 1;
    std::memcpy(pack.data() + 16, &entry, sizeof(entry));
    pack.insert(pack.end(), reinterpret_cast<const u8*>(code.data()),
                reinterpret_cast<const u8*>(code.data() + code.size()));
    ASSERT_TRUE(Storage::WriteAtomically(work / "shaders.gcnpack", pack));
    fs::remove_all(CacheFolder());
    setenv("VT_SHADER_RECIPE", (work / "recipe.zip").c_str(), 1);
    setenv("VT_GCN_SHADERS", (work / "shaders.gcnpack").c_str(), 1);

    // The next start prepares it before play and compiles nothing during play.
    {
        Storage::DataBase store;
        Vulkan::PipelineCache::Options options;
        options.store = &store;
        testing::internal::CaptureStdout();
        CacheRig rig{options};
        const std::string out = testing::internal::GetCapturedStdout();
        unsetenv("VT_SHADER_RECIPE");
        unsetenv("VT_GCN_SHADERS");
        EXPECT_EQ(rig.cache->LastRecipe().registered, 1u) << out;
        EXPECT_EQ(rig.cache->LastRecipe().pipelines, 1u) << out;
        EXPECT_NE(out.find("Pipeline warm-up: 1 of 1 pipelines"), std::string::npos) << out;
        SetComputeState(rig.gpu, PlaceConsoleShader(rig.guest, 0x4000, code, kCs));
        const u32 compiles = Vulkan::g_gm_compiles;
        Vulkan::ComputePipeline* pipeline = rig.cache->GetComputePipeline();
        ASSERT_NE(pipeline, nullptr);
        EXPECT_EQ(Vulkan::g_gm_compiles, compiles);
        HostBuffer out_buffer{kThreads * 4};
        std::memset(out_buffer.Words(), 0xEE, kThreads * 4);
        Dispatch(rig, pipeline, out_buffer);
        ExpectOutput(out_buffer);
    }
}

} // namespace
