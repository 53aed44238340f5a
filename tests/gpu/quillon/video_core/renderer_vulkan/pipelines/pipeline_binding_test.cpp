// Pipeline objects on lavapipe: the descriptor numbering, both binding paths (push descriptors
// copied into the record chunk, or descriptor sets from the heap), the blend rewrites, the vertex
// input, the generated tessellation and discard stages, and the paths of devices without some
// extensions (hidden through the capability facade).

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gpu/shim/settings/vt_settings.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/specialization.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/pipeline_rig.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/stub_recompiler.h"
#include "video_core/renderer_vulkan/vk_pipeline_layout_util.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace {

using namespace PipelineTest;
using Vulkan::GraphicsPipelineKey;
using Vulkan::PipelineCaps;
namespace Reg = AmdGpu::Reg;

// Stage hashes keying the stub shaders; the pipelines' debug strings print them back in lower-case
// hex.
constexpr u64 kVs = 0xA0A0000000000001ull;
constexpr u64 kPs = 0xB0B0000000000002ull;
constexpr u64 kCs = 0xC0C0000000000003ull;
// Every target is 16 by 16, so a readback holds 256 texels.
constexpr u32 kSize = 16;
// The stub pixel colour (1, 0, 1, 1) stored as R8G8B8A8 unorm and read as a little-endian word
// puts red in the low byte: 0xFFFF00FF.
constexpr u32 kMagenta = 0xFFFF00FF;

struct Rig : CacheRig {
    // The stubs are registered before BasicDraw places them in guest memory, vertex at offset 0
    // and pixel at 0x1000, so the first pipeline lookup finds both; the pixel stub writes only
    // target 0 (mrt_mask 1).
    explicit Rig(const Vulkan::PipelineCache::Options& options = NoDiskCache(),
                 bool record_thread = false)
        : CacheRig{options, record_thread} {
        StubShader ps;
        ps.mrt_mask = 1;
        ps.color = {1.0f, 0.0f, 1.0f, 1.0f};
        SetStubShader(kPs, ps);
        SetStubShader(kVs, StubShader{});
        gpu.BasicDraw(guest.PlaceShader(0x0000, kVs), guest.PlaceShader(0x1000, kPs));
    }
    ~Rig() {
        // Checks every module emitted during the test, then drops the stubs so the next test
        // starts with none registered.
        ExpectEmittedModulesValid();
        ClearStubShaders();
    }

    // Records, in order, the layout transition, rendering begin, the resource binding, pipeline
    // bind with dynamic state and the draw, rendering end and the readback; Finish then waits so
    // the copied texels are final.
    std::vector<u32> Draw(Vulkan::GraphicsPipeline* pipeline, u32 vertices) {
        Target color{vk::Format::eR8G8B8A8Unorm, kSize, kSize,
                     vk::ImageUsageFlagBits::eColorAttachment, vk::ImageAspectFlagBits::eColor};
        auto& sch = *scheduler;
        // These lambdas capture locals by reference, so Finish must stay before the return.
        sch.Record([&](vk::CommandBuffer cmd) {
            Transition(cmd, color.image, color.aspect, vk::ImageLayout::eUndefined,
                       vk::ImageLayout::eColorAttachmentOptimal);
        });
        Vulkan::RenderState state{};
        state.color_attachments[0] = {color.view, vk::ImageLayout::eColorAttachmentOptimal, {}, 1};
        state.num_color_attachments = 1;
        state.width = kSize;
        state.height = kSize;
        state.num_layers = 1;
        sch.BeginRendering(state);
        // No writes and empty push data, so only push constants are recorded, as
        // RecordedCommandsAndStageMasks confirms.
        pipeline->BindResources({}, Shader::PushData{});
        const PipelineCaps caps = cache->GetCaps();
        sch.Record([&](vk::CommandBuffer cmd) {
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline->Handle());
            SetDynamicState(cmd, caps, kSize, kSize, false);
            cmd.draw(vertices, 1, 0, 0);
        });
        sch.EndRendering();
        sch.Record([&](vk::CommandBuffer cmd) {
            color.RecordReadback(cmd, vk::ImageLayout::eColorAttachmentOptimal);
        });
        sch.Finish();
        std::vector<u32> texels(kSize * kSize);
        // 256 texels of 4 bytes each: 1024 bytes.
        std::memcpy(texels.data(), color.Data(), texels.size() * 4);
        return texels;
    }
};

void ExpectAll(const std::vector<u32>& texels, u32 value, const char* what) {
    for (std::size_t i = 0; i < texels.size(); ++i) {
        // ASSERT_EQ returns from this helper at the first wrong texel, so a bad draw reports one
        // texel and not 256.
        ASSERT_EQ(texels[i], value) << what << " texel " << i;
    }
}

// ---- Layouts -----------------------------------------------------------------------------------

TEST(Layout, MipFallbackImageTakesOneBindingPerLevel) {
    Rig rig;
    StubShader cs;
    cs.num_buffers = 1;
    cs.images = {StubImage{.first_word = 4, .mip_mode = 1}};
    cs.num_samplers = 1;
    SetStubShader(kCs, cs);
    rig.gpu.SetCompute(rig.guest.PlaceShader(0x8000, kCs), 1, 1, 1);
    // T# in user data 4-11: a 2D image with levels 2 to 5.
    rig.gpu.compute.regs[Reg::ComputeUserData0 + 4 + 3] = (9u << 28) | (5u << 16) | (2u << 12);
    // Binding numbers follow declaration order: the buffer takes 0, the image one binding per
    // level 2 to 5 (4 descriptors at bindings 1 through 4), so the sampler lands at 5 and next
    // ends at 6.
    Vulkan::ComputePipeline* pipeline = rig.cache->GetComputePipeline();
    ASSERT_NE(pipeline, nullptr); // the module's declarations agree with the layout
    Vulkan::LayoutBindings bindings;
    u32 next = 0;
    // Slot 5 of the stage array holds the compute stage; next starts at 0 and comes back one past
    // the last binding used.
    Vulkan::AppendStageBindings(*pipeline->GetStages()[5], vk::ShaderStageFlagBits::eCompute, next,
                                bindings);
    ASSERT_EQ(bindings.size(), 3u);
    EXPECT_EQ(bindings[0].binding, 0u);
    EXPECT_EQ(bindings[0].descriptorType, vk::DescriptorType::eStorageBuffer);
    EXPECT_EQ(bindings[1].binding, 1u);
    EXPECT_EQ(bindings[1].descriptorType, vk::DescriptorType::eSampledImage);
    EXPECT_EQ(bindings[1].descriptorCount, 4u);
    EXPECT_EQ(bindings[2].binding, 5u);
    EXPECT_EQ(bindings[2].descriptorType, vk::DescriptorType::eSampler);
    EXPECT_EQ(next, 6u);
}

/// Dispatches a compute shader with `count` storage buffers: binding 0 receives the output,
/// the others a spare buffer.
void DispatchWithBuffers(Rig& rig, u32 count, bool expect_push) {
    StubShader cs;
    // count storage bindings in all: one regular buffer plus count - 1 inline ones, so callers
    // pass at least 1.
    cs.num_buffers = 1;
    cs.inline_buffers = count - 1;
    SetStubShader(kCs, cs);
    rig.gpu.SetCompute(rig.guest.PlaceShader(0x8000, kCs), 32, 1, 1);
    Vulkan::ComputePipeline* pipeline = rig.cache->GetComputePipeline();
    ASSERT_NE(pipeline, nullptr);
    // The two tests below sit on either side of max_push_descriptors: one binding under it keeps
    // push descriptors, exactly the limit moves to a heap set.
    EXPECT_EQ(pipeline->UsesPushDescriptors(), expect_push);
    HostBuffer out{32 * 4};
    HostBuffer spare{16};
    const vk::DescriptorBufferInfo out_info{out.buffer, 0, out.size};
    const vk::DescriptorBufferInfo spare_info{spare.buffer, 0, spare.size};
    std::vector<vk::WriteDescriptorSet> writes;
    for (u32 i = 0; i < count; ++i) {
        writes.push_back(vk::WriteDescriptorSet{
            .dstBinding = i,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .pBufferInfo = i == 0 ? &out_info : &spare_info,
        });
    }
    Shader::PushData push{};
    // The check below expects out[i] to be this word plus i, so out[5] must read 45.
    push.ud_regs[0] = 40;
    pipeline->BindResources(writes, push);
    for (const auto& write : writes) {
        // On the heap path BindResources stores the allocated set in the caller's writes; on the
        // push path dstSet stays null.
        EXPECT_EQ(static_cast<bool>(write.dstSet), !expect_push);
    }
    rig.scheduler->Record([&](vk::CommandBuffer cmd) {
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline->Handle());
        cmd.dispatch(1, 1, 1);
    });
    // Finish waits for the dispatch before the host reads the output words.
    rig.scheduler->Finish();
    for (u32 i = 0; i < 32; ++i) {
        ASSERT_EQ(out.Words()[i], 40 + i);
    }
}

TEST(Binding, PushDescriptorsBelowTheLimit) {
    Rig rig;
    const u32 limit = rig.cache->GetCaps().max_push_descriptors;
    DispatchWithBuffers(rig, limit - 1, true);
}

TEST(Binding, HeapSetAtTheLimit) {
    Rig rig;
    const u32 limit = rig.cache->GetCaps().max_push_descriptors;
    DispatchWithBuffers(rig, limit, false);
}

TEST(Binding, DeferredPushDescriptorsSurviveTheCallerReusingItsList) {
    // The second argument starts the record thread, so commands replay later and must not depend
    // on the caller's writes or buffer infos still holding their values.
    Rig rig{CacheRig::NoDiskCache(), true};
    ASSERT_TRUE(rig.scheduler->IsRecordingDeferred());
    StubShader cs;
    cs.num_buffers = 1;
    SetStubShader(kCs, cs);
    rig.gpu.SetCompute(rig.guest.PlaceShader(0x8000, kCs), 32, 1, 1);
    Vulkan::ComputePipeline* pipeline = rig.cache->GetComputePipeline();
    ASSERT_NE(pipeline, nullptr);
    ASSERT_TRUE(pipeline->UsesPushDescriptors());
    HostBuffer first{32 * 4};
    HostBuffer second{32 * 4};
    for (u32 round = 0; round < 2; ++round) {
        HostBuffer& target = round == 0 ? first : second;
        vk::DescriptorBufferInfo info{target.buffer, 0, target.size};
        std::vector<vk::WriteDescriptorSet> writes{vk::WriteDescriptorSet{
            .dstBinding = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .pBufferInfo = &info,
        }};
        Shader::PushData push{};
        push.ud_regs[0] = 100 * (round + 1);
        pipeline->BindResources(writes, push);
        // The caller reuses its list and infos for the next draw before anything replays.
        info = vk::DescriptorBufferInfo{};
        // Clearing and resizing leave the caller's list full of empty writes; the results below
        // only hold if the recorded push kept its own copy.
        writes.clear();
        writes.resize(4);
        // The handle is captured by value because the lambda may run on the record thread after
        // this iteration's locals are gone.
        rig.scheduler->Record([handle = pipeline->Handle()](vk::CommandBuffer cmd) {
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
            cmd.dispatch(1, 1, 1);
        });
    }
    rig.scheduler->Finish();
    // Round 0 expects 100 + i in first and round 1 200 + i in second; any mixing means a replayed
    // push used the clobbered data.
    for (u32 i = 0; i < 32; ++i) {
        ASSERT_EQ(first.Words()[i], 100 + i);
        ASSERT_EQ(second.Words()[i], 200 + i);
    }
}

TEST(Binding, RecordedCommandsAndStageMasks) {
    Rig rig;
    StubShader cs;
    cs.num_buffers = 1;
    SetStubShader(kCs, cs);
    rig.gpu.SetCompute(rig.guest.PlaceShader(0x8000, kCs), 32, 1, 1);
    Vulkan::ComputePipeline* compute = rig.cache->GetComputePipeline();
    Vulkan::GraphicsPipeline* graphics = rig.cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(compute, nullptr);
    ASSERT_NE(graphics, nullptr);
    // Keeps its own copy of each recorded command's type name and captured bytes for the checks
    // after the calls.
    struct Seen {
        std::string type;
        std::vector<std::byte> bytes;
    };
    std::vector<Seen> seen;
    rig.scheduler->SetRecordLogForTesting([&](const Vulkan::RecordedCommand& command) {
        seen.push_back(
            {std::string{command.type}, {command.captures.begin(), command.captures.end()}});
    });
    // Reads a 4-byte word at a byte offset of one command's captures; memcpy because the byte
    // vector gives no alignment.
    const auto word_at = [&](std::size_t index, std::size_t offset) {
        u32 value;
        std::memcpy(&value, seen[index].bytes.data() + offset, 4);
        return value;
    };
    // No writes: only the push constants, with each kind's stage mask after the layout handle.
    compute->BindResources({}, Shader::PushData{});
    graphics->BindResources({}, Shader::PushData{});
    ASSERT_EQ(seen.size(), 2u);
    // The layout handle fills the first 8 bytes, so offset 8 is the stage mask: 0x20 is Vulkan's
    // compute stage bit, 0x1F the vertex, both tessellation, geometry and fragment bits together.
    EXPECT_EQ(word_at(0, 8), 0x20u);
    EXPECT_EQ(word_at(1, 8), 0x1Fu);
    // With writes: push constants, then the descriptors with the compute bind point.
    HostBuffer buffer{128};
    const vk::DescriptorBufferInfo info{buffer.buffer, 0, buffer.size};
    std::array<vk::WriteDescriptorSet, 1> writes{vk::WriteDescriptorSet{
        .dstBinding = 0,
        .descriptorCount = 1,
        .descriptorType = vk::DescriptorType::eStorageBuffer,
        .pBufferInfo = &info,
    }};
    seen.clear();
    compute->BindResources(writes, Shader::PushData{});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].type.find("PushConstants"), std::string::npos) << seen[0].type;
    EXPECT_NE(seen[1].type.find("PushDescriptor"), std::string::npos) << seen[1].type;
    // The first captured word of the push-descriptor command is the bind point; 1 is Vulkan's
    // compute bind point.
    EXPECT_EQ(word_at(1, 0), 1u);
    // Removing the hook before Finish keeps later commands from appending to seen.
    rig.scheduler->SetRecordLogForTesting({});
    rig.scheduler->Finish();
    // Debug names: the shaders in stage order, fragment first.
    EXPECT_EQ(graphics->GetDebugString(), "fs_0xb0b0000000000002,vs_0xa0a0000000000001");
    EXPECT_EQ(compute->GetDebugString(), "cs_0xc0c0000000000003");
}

// ---- Graphics pipelines ------------------------------------------------------------------------

class FacadeTest : public testing::TestWithParam<u32> {};

TEST_P(FacadeTest, DrawsOnEveryPath) {
    // The parameter is a mask of capabilities the cache treats as absent; every mask must still
    // give the same magenta triangle.
    Rig rig{Vulkan::PipelineCache::Options{.hidden_caps = GetParam(), .disk_cache = false}};
    Vulkan::GraphicsPipeline* pipeline = rig.cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(pipeline, nullptr);
    ExpectAll(rig.Draw(pipeline, 3), kMagenta, "triangle");
    // Rectangle and quad lists through the generated tessellation stages.
    for (const u32 prim : {17u, 19u}) {
        // Changing the primitive type changes the key, so a new pipeline is expected; 17 is drawn
        // with 3 vertices and 19 with 4.
        rig.gpu[Reg::VgtPrimitiveType] = prim;
        Vulkan::GraphicsPipeline* list = rig.cache->GetGraphicsPipeline({}, nullptr);
        ASSERT_NE(list, nullptr);
        EXPECT_NE(list, pipeline);
        ExpectAll(rig.Draw(list, prim == 17 ? 3 : 4), kMagenta, prim == 17 ? "rect" : "quad");
    }
}

// 0 hides nothing and ~0u sets every hide bit, covering all the fallbacks at once.
INSTANTIATE_TEST_SUITE_P(Caps, FacadeTest,
                         testing::Values(0u, PipelineCaps::HideVertexInputDynamic,
                                         PipelineCaps::HideExtendedDynamicState3,
                                         PipelineCaps::HideDepthClipControl |
                                             PipelineCaps::HideDepthClipEnable,
                                         PipelineCaps::HideSubgroupSizeControl |
                                             PipelineCaps::HideProvokingVertex |
                                             PipelineCaps::HideLogicOp,
                                         ~0u));

TEST(GraphicsPipeline, DiscardStageFromClipDistances) {
    CacheRig rig;
    Vulkan::Instance& instance = rig.instance;
    const vk::Device device = instance.GetDevice();
    const PipelineCaps caps = rig.cache->GetCaps();
    // A vertex shader exporting clip distance 0 in its second export slot, no pixel shader.
    std::array<Shader::RuntimeInfo, 6> runtime{};
    // Every slot gets a runtime info first; only the vertex slot 3 and the fragment fields of slot
    // 0 are changed below.
    for (u32 i = 0; i < 6; ++i) {
        runtime[i] = Shader::RuntimeInfo{static_cast<Shader::SwStage>(i), Shader::HwStage::Vertex};
    }
    runtime[3].hw.vs_info.num_outputs =
        Vulkan::MapOutputs(runtime[3].hw.vs_info.outputs, 0x00600001);
    // Clip distance emulation with no pixel shader module is what makes the pipeline produce the
    // discard fragment stage checked through support.
    runtime[0].hw.fs_info.clip_distance_emulation = 1;
    Shader::Info vs_info{Shader::HwStage::Vertex, Shader::SwStage::Vertex, kVs, {}, 0};
    Shader::IR::Program program{vs_info};
    Shader::Backend::Bindings bindings{};
    const std::vector<u32> vs_words =
        Shader::Backend::SPIRV::EmitSPIRV(rig.cache->GetProfile(), runtime[3], program, bindings);
    const vk::ShaderModule vs_module = Vulkan::CompileSPV(vs_words, device);

    GraphicsPipelineKey key{};
    key.stage_hashes[3] = kVs;
    key.raster_state = 4 | (2u << 5) | (1u << 7) | (1u << 9); // 0..w clip space
    key.depth_state = 3;                                      // 32-bit float depth
    // 0xCC maps to copy, per the logic-op table.
    key.logic_op = 0xCC;
    key.num_samples = 1;
    key.depth_samples = 1;
    std::array<const Shader::Info*, 6> infos{};
    infos[3] = &vs_info;
    std::array<vk::ShaderModule, 6> modules{};
    modules[3] = vs_module;
    // Receives the SPIR-V the pipeline generated; this triangle draw needs no generated
    // tessellation control stage, so aux_tcs_spirv must stay empty.
    Vulkan::GraphicsPipeline::SerializationSupport support;
    Vulkan::GraphicsPipeline pipeline{instance,
                                      caps,
                                      *rig.scheduler,
                                      rig.cache->GetDescriptorHeap(),
                                      rig.cache->GetProfile(),
                                      key,
                                      {},
                                      infos,
                                      runtime,
                                      std::nullopt,
                                      modules,
                                      support,
                                      false};
    EXPECT_FALSE(support.discard_fs_spirv.empty());
    EXPECT_TRUE(support.aux_tcs_spirv.empty());

    Target depth{vk::Format::eD32Sfloat, kSize, kSize,
                 vk::ImageUsageFlagBits::eDepthStencilAttachment, vk::ImageAspectFlagBits::eDepth};
    auto& sch = *rig.scheduler;
    sch.Record([&](vk::CommandBuffer cmd) {
        Transition(cmd, depth.image, depth.aspect, vk::ImageLayout::eUndefined,
                   vk::ImageLayout::eDepthAttachmentOptimal);
    });
    Vulkan::RenderState state{};
    state.depth_view = depth.view;
    state.depth_layout = vk::ImageLayout::eDepthAttachmentOptimal;
    state.has_depth = 1;
    state.clear_depth = 1;
    // The depth clear to 1.0 survives where fragments are discarded; drawn fragments write 0.5.
    state.depth_clear_value = 1.0f;
    state.width = kSize;
    state.height = kSize;
    state.num_layers = 1;
    sch.BeginRendering(state);
    pipeline.BindResources({}, Shader::PushData{});
    sch.Record([&](vk::CommandBuffer cmd) {
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline.Handle());
        SetDynamicState(cmd, caps, kSize, kSize, true);
        cmd.draw(3, 1, 0, 0);
    });
    sch.EndRendering();
    sch.Record([&](vk::CommandBuffer cmd) {
        depth.RecordReadback(cmd, vk::ImageLayout::eDepthAttachmentOptimal);
    });
    sch.Finish();
    // The clip distance is the x coordinate: the left half is discarded.
    const auto* values = reinterpret_cast<const f32*>(depth.Data());
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            // An exact float compare is sound since both expected values are exact; columns 0 to 7
            // keep the clear.
            ASSERT_EQ(values[y * kSize + x], x < kSize / 2 ? 1.0f : 0.5f) << x << "," << y;
        }
    }
    // The module is destroyed only after Finish, once the pipeline built from it has run.
    device.destroyShaderModule(vs_module);
    ExpectEmittedModulesValid();
}

TEST(GraphicsPipeline, VertexInputsFromTheFetchShader) {
    CacheRig rig{Vulkan::PipelineCache::Options{.hidden_caps = PipelineCaps::HideVertexInputDynamic,
                                                .disk_cache = false}};
    // With dynamic vertex input hidden, the pipeline takes its vertex input at creation and
    // reports it in support.
    SetStubShader(kPs, StubShader{.mrt_mask = 1});
    const vk::Device device = rig.instance.GetDevice();
    // The vertex buffer table at guest 0x3000, named by user-data words 2 and 3.
    const u64 table = rig.guest.Address(0x3000);
    // Words 2 and 3 hold the low and high halves of the table address, matching sgpr_base 2 in the
    // attributes below.
    const u32 user_data[16]{0, 0, static_cast<u32>(table), static_cast<u32>(table >> 32)};
    const auto vsharp = [](u32 stride, u32 dfmt, u32 nfmt) {
        // Word 1 carries the stride from bit 16, word 3 the data format from bit 15 and number
        // format from bit 12; (16, 14, 7) must come out as R32G32B32A32 float and (4, 10, 0) as
        // R8G8B8A8 unorm.
        return std::array<u32, 4>{0x10000, stride << 16, 100, (dfmt << 15) | (nfmt << 12)};
    };
    const std::array<std::array<u32, 4>, 3> sharps{vsharp(16, 14, 7), vsharp(4, 10, 0),
                                                   vsharp(8, 7, 7)};
    std::memcpy(rig.guest.Words(0x3000), sharps.data(), sizeof(sharps));
    Shader::Info vs_info{Shader::HwStage::Vertex, Shader::SwStage::Vertex, kVs, user_data, 0};
    Shader::Gcn::FetchShaderData fetch;
    // Semantics 0 (per vertex), 1 (instance mode 3: divisor 1), 2 (instance mode 1: step rate 0).
    fetch.attributes = {
        Shader::Gcn::VertexAttribute{.slot = 0, .sgpr_base = 2, .dword_offset = 0},
        Shader::Gcn::VertexAttribute{.slot = 1, .sgpr_base = 2, .dword_offset = 4, .index_vgpr = 3},
        Shader::Gcn::VertexAttribute{.slot = 2, .sgpr_base = 2, .dword_offset = 8, .index_vgpr = 1},
    };
    std::array<Shader::RuntimeInfo, 6> runtime{};
    runtime[3] = Shader::RuntimeInfo{Shader::SwStage::Vertex, Shader::HwStage::Vertex};
    // Step rate 0 is 3, which becomes the divisor of semantic 2.
    runtime[3].sw.vs_info.step_rate_0 = 3;
    Shader::IR::Program program{vs_info};
    Shader::Backend::Bindings bindings{};
    const vk::ShaderModule vs_module = Vulkan::CompileSPV(
        Shader::Backend::SPIRV::EmitSPIRV(rig.cache->GetProfile(), runtime[3], program, bindings),
        device);
    GraphicsPipelineKey key{};
    key.raster_state = 4 | (2u << 5) | (1u << 9);
    key.num_samples = 1;
    key.depth_samples = 1;
    key.logic_op = 0xCC;
    std::array<const Shader::Info*, 6> infos{};
    infos[3] = &vs_info;
    std::array<vk::ShaderModule, 6> modules{};
    modules[3] = vs_module;
    Vulkan::GraphicsPipeline::SerializationSupport support;
    Vulkan::GraphicsPipeline pipeline{rig.instance,
                                      rig.cache->GetCaps(),
                                      *rig.scheduler,
                                      rig.cache->GetDescriptorHeap(),
                                      rig.cache->GetProfile(),
                                      key,
                                      {},
                                      infos,
                                      runtime,
                                      fetch,
                                      modules,
                                      support,
                                      false};
    ASSERT_EQ(support.vertex_attributes.size(), 3u);
    EXPECT_EQ(support.vertex_attributes[0].format, vk::Format::eR32G32B32A32Sfloat);
    EXPECT_EQ(support.vertex_attributes[1].format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(support.vertex_attributes[2].format, vk::Format::eB10G11R11UfloatPack32);
    EXPECT_EQ(support.vertex_bindings[0].stride, 16u);
    EXPECT_EQ(support.vertex_bindings[0].inputRate, vk::VertexInputRate::eVertex);
    EXPECT_EQ(support.vertex_bindings[1].inputRate, vk::VertexInputRate::eInstance);
    // Only the two instance-rate attributes get divisor entries: 1 for instance mode 3 and 3 from
    // step rate 0.
    ASSERT_EQ(support.vertex_divisors.size(), 2u);
    EXPECT_EQ(support.vertex_divisors[0].divisor, 1u);
    EXPECT_EQ(support.vertex_divisors[1].divisor, 3u);
    // The same inputs in the dynamic form, with the divisors in the bindings.
    using Vulkan::GraphicsPipeline;
    GraphicsPipeline::AttributeList<vk::VertexInputAttributeDescription2EXT> attributes;
    GraphicsPipeline::AttributeList<vk::VertexInputBindingDescription2EXT> dyn_bindings;
    GraphicsPipeline::AttributeList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    GraphicsPipeline::AttributeList<AmdGpu::Buffer> buffers;
    pipeline.GetVertexInputs(attributes, dyn_bindings, divisors, buffers, 3, 7);
    // In the dynamic form each binding carries its own divisor, per-vertex binding 0 included with
    // 1, so the separate divisor list stays empty.
    ASSERT_EQ(dyn_bindings.size(), 3u);
    EXPECT_EQ(dyn_bindings[0].divisor, 1u);
    EXPECT_EQ(dyn_bindings[1].divisor, 1u);
    EXPECT_EQ(dyn_bindings[2].divisor, 3u);
    EXPECT_EQ(dyn_bindings[2].stride, 8u);
    EXPECT_TRUE(divisors.empty());
    EXPECT_EQ(buffers.size(), 3u);
    device.destroyShaderModule(vs_module);
    ExpectEmittedModulesValid();
    ClearStubShaders();
}

// ---- Blend rewrites ----------------------------------------------------------------------------

u32 Blend(u32 src, u32 func, u32 dst, bool separate = false, u32 asrc = 0, u32 afunc = 0,
          u32 adst = 0) {
    // Bit 30 enables blending and bit 29 separates alpha; Blend(4, 0, 5) packs to 0x40000504.
    return (1u << 30) | src | (func << 5) | (dst << 8) | (separate ? 1u << 29 : 0) | (asrc << 16) |
           (afunc << 21) | (adst << 24);
}

TEST(Blending, Rewrites) {
    using F = vk::BlendFactor;
    using Op = vk::BlendOp;
    // Each case gives the guest control, the key's format word and shader mask, then the expected
    // colour and alpha factors and ops.
    struct Case {
        const char* name;
        u32 control;
        u32 format_word;
        u32 shader_mask;
        F src, dst;
        Op op;
        F asrc, adst;
        Op aop;
    };
    // Guest factors: 0 ZERO, 1 ONE, 2 SRC_COLOR, 4 SRC_ALPHA, 5 ONE_MINUS_SRC_ALPHA, 8 DST_COLOR.
    // Functions: 0 ADD, 2 MIN, 3 MAX.
    const Case cases[]{
        {"alpha max one zero", Blend(1, 0, 0, true, 1, 3, 0), 0, 0xF, F::eOne, F::eZero, Op::eAdd,
         F::eOne, F::eZero, Op::eAdd},
        {"alpha min zero one", Blend(1, 0, 0, true, 0, 2, 1), 0, 0xF, F::eOne, F::eZero, Op::eAdd,
         F::eZero, F::eZero, Op::eAdd},
        {"emulated min, separate alpha", Blend(2, 2, 8, true, 1, 0, 1),
         Vulkan::GraphicsPipelineKey::MinMaxEmulationBit, 0xF, F::eOne, F::eOne, Op::eMin, F::eOne,
         F::eOne, Op::eAdd},
        {"emulated min, shared alpha", Blend(2, 2, 8),
         Vulkan::GraphicsPipelineKey::MinMaxEmulationBit, 0xF, F::eOne, F::eOne, Op::eMin,
         F::eSrcColor, F::eDstColor, Op::eMin},
        {"target without alpha", Blend(4, 0, 5), 0, 0x7, F::eOne, F::eZero, Op::eAdd, F::eSrcAlpha,
         F::eOneMinusSrcAlpha, Op::eAdd},
        {"target with alpha", Blend(4, 0, 5), 0, 0xF, F::eSrcAlpha, F::eOneMinusSrcAlpha, Op::eAdd,
         F::eSrcAlpha, F::eOneMinusSrcAlpha, Op::eAdd},
    };
    // Alpha MAX with factors ONE, ZERO becomes ADD with ONE, ZERO and alpha MIN becomes ADD with
    // ZERO, ZERO; the emulation bit forces colour to ONE, ONE, MIN while a shared alpha keeps the
    // plain guest mapping; a shader mask without alpha (0x7) turns source-alpha colour factors
    // into ONE, ZERO.
    for (const Case& c : cases) {
        GraphicsPipelineKey key{};
        key.blend_controls[0] = c.control;
        key.color_buffers[0].format = c.format_word;
        key.cb_shader_mask = c.shader_mask;
        // The write mask must pass through unchanged in every case.
        key.write_masks[0] = 0x5;
        const auto state = Vulkan::GraphicsPipeline::BlendAttachmentState(key, 0, false);
        EXPECT_TRUE(state.blendEnable) << c.name;
        EXPECT_EQ(state.srcColorBlendFactor, c.src) << c.name;
        EXPECT_EQ(state.dstColorBlendFactor, c.dst) << c.name;
        EXPECT_EQ(state.colorBlendOp, c.op) << c.name;
        EXPECT_EQ(state.srcAlphaBlendFactor, c.asrc) << c.name;
        EXPECT_EQ(state.dstAlphaBlendFactor, c.adst) << c.name;
        EXPECT_EQ(state.alphaBlendOp, c.aop) << c.name;
        EXPECT_EQ(static_cast<u32>(state.colorWriteMask), 0x5u) << c.name;
    }
    // A default key leaves blending off; with the last argument true the write mask widens to all
    // four components.
    GraphicsPipelineKey key{};
    key.write_masks[0] = 0x5;
    EXPECT_EQ(static_cast<u32>(
                  Vulkan::GraphicsPipeline::BlendAttachmentState(key, 0, true).colorWriteMask),
              0xFu);
}

} // namespace
