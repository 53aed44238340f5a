// Declarations of the emit context for all six stages: every module validates, and its
// reflection (spirv-cross) shows the binding and push-block contract the binders follow.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shader_recompiler/motion_vectors.h"
#include "tests/gpu/quillon/shader_recompiler/backend/spirv/emit_rig.h"

namespace {

using namespace Shader;
using IR::Attribute;
using Json = nlohmann::json;

/// The reflection of a module by spirv-cross.
Json Reflect(const std::vector<u32>& words) {
    // The module goes to a temporary file named with the process id, so parallel test processes
    // never share a path; spirv-cross is run as a shell command on that file.
    const auto dir = std::filesystem::temp_directory_path();
    const auto path = dir / ("kv8_reflect_" + std::to_string(::getpid()) + ".spv");
    {
        std::ofstream file{path, std::ios::binary};
        // Each SPIR-V word is four bytes, so the byte count is the word count times 4. The inner
        // scope closes the stream and flushes it before spirv-cross opens the file.
        file.write(reinterpret_cast<const char*>(words.data()),
                   static_cast<std::streamsize>(words.size() * 4));
    }
    // Stderr is merged into the pipe so that a spirv-cross error message lands in text and is
    // printed by the expectation below when the parse fails.
    const std::string command = "spirv-cross '" + path.string() + "' --reflect 2>&1";
    std::string text;
    // If popen fails, text stays empty, the parse gives a discarded value and the expectation
    // records the failure.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            text.append(buffer, n);
        }
        ::pclose(pipe);
    }
    // The file is removed before parsing, so it is gone even when the parse fails.
    std::filesystem::remove(path);
    // With exceptions off, invalid JSON yields a discarded value rather than a throw, and that
    // value is what the caller receives.
    Json json = Json::parse(text, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << text;
    return json;
}

/// (name, binding) of every entry of a reflection list.
std::vector<std::pair<std::string, u32>> Bindings(const Json& reflection, const char* list) {
    // Pairs are sorted by binding so tests can index them by position. std::sort is not stable, so
    // entries that share a binding (the typed views of one buffer) may come in either order.
    std::vector<std::pair<std::string, u32>> result;
    // A stage with no resources of this kind has no such list in the reflection, and gets an empty
    // vector.
    if (!reflection.contains(list)) {
        return result;
    }
    for (const Json& entry : reflection[list]) {
        // Every resource must be in descriptor set 0. An entry with no "set" key falls back to 99
        // and fails the check.
        EXPECT_EQ(entry.value("set", 99u), 0u);
        result.emplace_back(entry["name"].get<std::string>(), entry["binding"].get<u32>());
    }
    std::sort(result.begin(), result.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    return result;
}

// Collects the sorted location decorations of a reflection list. Entries without a location are
// skipped.
std::vector<u32> Locations(const Json& reflection, const char* list) {
    std::vector<u32> result;
    if (reflection.contains(list)) {
        for (const Json& entry : reflection[list]) {
            if (entry.contains("location")) {
                result.push_back(entry["location"].get<u32>());
            }
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

void ExpectValid(const std::vector<u32>& words) {
    // The validator returns an empty string on success and its message otherwise, and the message
    // is shown when the check fails.
    const std::string failure = Kv8Test::ValidationFailure(words);
    EXPECT_TRUE(failure.empty()) << failure;
}

// Builds an image resource whose inline descriptor has only words 1 and 3 set, the rest zero.
ImageResource Image(u32 word1, u32 word3, bool written = false, bool atomic = false) {
    ImageResource image{};
    image.inline_words[1] = word1;
    image.inline_words[3] = word3;
    image.is_written = written;
    image.is_atomic = atomic;
    return image;
}

constexpr u32 kColor2DWord3 = 0x90D00FACu; // 2D, identity swizzle, levels 0 to 0
constexpr u32 kRgba8Unorm = 0x00A00000u;
constexpr u32 kR32Uint = (4u << 20) | (4u << 26);

TEST(SpirvDeclarations, ComputeResourcesFollowTheBindingContract) {
    Kv8Test::IrProgram p;
    // Bindings continue from an earlier stage of the pipeline.
    p.bindings = {.unified = 2, .buffer = 1, .user_data = 3};
    const u32 rw = p.AddBuffer(IR::Type::U32 | IR::Type::F32, true);
    const u32 narrow = p.AddBuffer(IR::Type::U16 | IR::Type::U8, false);
    const u32 wide = p.AddBuffer(IR::Type::U64, true);
    ASSERT_TRUE(p.info.images.try_push_back(Image(kRgba8Unorm, kColor2DWord3)));
    // OR-ing 3 into bits 16 and up of the word-3 constant changes only that field. The image is
    // written and atomic, and it is the one that reflects as a storage image.
    ImageResource mips = Image(kR32Uint, kColor2DWord3 | (3u << 16), true, true);
    mips.mip_mode = 1;
    ASSERT_TRUE(p.info.images.try_push_back(mips));
    ASSERT_TRUE(p.info.samplers.try_push_back(SamplerResource{}));
    ASSERT_TRUE(p.info.samplers.try_push_back(SamplerResource{}));

    IR::IREmitter ir = p.Ir();
    const IR::U32 gid = p.GlobalIndex(ir);
    const IR::U32 ud = ir.GetUserData(static_cast<IR::ScalarReg>(5));
    ir.StoreBufferU32(1, ir.Imm32(rw), gid, IR::U32{ir.IAdd(ud, ir.GetUserData(IR::ScalarReg{2}))},
                      {});
    const IR::U16 half = ir.LoadBufferU16(ir.Imm32(narrow), gid, {});
    const IR::U8 byte = ir.LoadBufferU8(ir.Imm32(narrow), gid, {});
    const IR::U32 sum{ir.IAdd(IR::U32{ir.UConvert(32, half)}, IR::U32{ir.UConvert(32, byte)})};
    ir.StoreBufferU64(ir.Imm32(wide), gid, IR::U64{ir.UConvert(64, sum)}, {});
    ir.WriteShared(32, gid, ir.Imm32(16u));
    ir.Barrier();
    p.runtime.hw.cs_info.shared_memory_size = 6; // rounds up to two words

    const std::vector<u32> words = p.Emit();
    ExpectValid(words);
    // Starting from 2, the stage uses ten unified bindings: 2 + 3 + 1 + 4 + 2 = 12. The SSBOs take
    // 2 to 4, the images 5 and 6 and the samplers 10 and 11, so 7 to 9 belong to resources outside
    // the four lists checked here.
    EXPECT_EQ(p.bindings.unified, 2u + 3u + 1u + 4u + 2u);
    // The buffer counter moves from 1 past the three guest buffers to 4.
    EXPECT_EQ(p.bindings.buffer, 4u);
    // Only the two user-data registers the IR reads are counted, 2 and 5, moving the counter from
    // 3 to 5.
    EXPECT_EQ(p.bindings.user_data, 3u + 2u); // registers 2 and 5

    const Json reflection = Reflect(words);
    // The first guest buffer of this stage has binding index 1, named after index + 1.
    const auto ssbos = Bindings(reflection, "ssbos");
    // The read-write buffer has u32 and f32 views sharing binding 2, the narrow one u16 and u8
    // views at 3, and the wide one a u64 view at 4. Only bindings are compared because order
    // within a binding is not fixed.
    ASSERT_EQ(ssbos.size(), 5u); // u32, f32, u16, u8 and u64 views
    EXPECT_EQ(ssbos[0].second, 2u);
    EXPECT_EQ(ssbos[1].second, 2u);
    EXPECT_EQ(ssbos[2].second, 3u);
    EXPECT_EQ(ssbos[3].second, 3u);
    EXPECT_EQ(ssbos[4].second, 4u);
    const auto storage_images = Bindings(reflection, "images");
    ASSERT_EQ(storage_images.size(), 1u);
    // The written, atomic image reflects as a storage image at 6, while the plain one is a
    // separately sampled image at 5.
    EXPECT_EQ(storage_images[0], (std::pair<std::string, u32>{"cs_img1", 6u}));
    const auto sampled = Bindings(reflection, "separate_images");
    ASSERT_EQ(sampled.size(), 1u);
    EXPECT_EQ(sampled[0], (std::pair<std::string, u32>{"cs_img0", 5u}));
    const auto samplers = Bindings(reflection, "separate_samplers");
    ASSERT_EQ(samplers.size(), 2u);
    EXPECT_EQ(samplers[0], (std::pair<std::string, u32>{"cs_samp0", 10u}));
    EXPECT_EQ(samplers[1], (std::pair<std::string, u32>{"cs_samp1", 11u}));

    // The push-constant block, member by member.
    ASSERT_TRUE(reflection.contains("push_constants"));
    // The push-constant entry names its type id, which is the key into reflection["types"].
    const std::string type = reflection["push_constants"][0]["type"];
    const Json& members = reflection["types"][type]["members"];
    // The first four members sit 4 bytes apart and the ud_regs entries 16 bytes apart.
    // buf_offsets2 spans only 112 to 120, so motion_param lands at 120 and scene_size at 124.
    static const std::pair<const char*, u32> expected[]{
        {"xoffset", 0},       {"yoffset", 4},       {"xscale", 8},         {"yscale", 12},
        {"ud_regs0", 16},     {"ud_regs1", 32},     {"ud_regs2", 48},      {"ud_regs3", 64},
        {"buf_offsets0", 80}, {"buf_offsets1", 96}, {"buf_offsets2", 112}, {"motion_param", 120},
        {"scene_size", 124}};
    // The member count must match exactly, so any added or dropped member fails here before the
    // per-member loop.
    ASSERT_EQ(members.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(members[i]["name"], expected[i].first);
        EXPECT_EQ(members[i]["offset"], expected[i].second);
    }
    EXPECT_EQ(reflection["types"][type]["name"], "AuxData");

    const std::string text = Kv8Test::Disassemble(words);
    EXPECT_NE(text.find("%ssbo_2 = OpVariable"), std::string::npos) << text;
    // The shared-memory array uses a length constant named with suffix 2, matching the two words
    // the 6-byte size rounds up to.
    EXPECT_NE(text.find("OpTypeArray %u32_id %u32_id_2"), std::string::npos) << text;
    // The typed views that share a binding carry no Aliased decoration.
    EXPECT_EQ(text.find("Aliased"), std::string::npos);
}

TEST(SpirvDeclarations, FragmentInputsOutputsAndMotionVector) {
    Kv8Test::IrProgram p{SwStage::Fragment, HwStage::Fragment};
    auto& fs = p.runtime.hw.fs_info;
    // Four inputs are listed. Input 1 takes its default and gets no variable, and input 3 is the
    // one clip-distance emulation uses.
    fs.num_inputs = 4;
    fs.ps_inputs[0] = {.param_index = 0};
    fs.ps_inputs[1] = {.param_index = 1, .use_default = 1}; // not declared
    fs.ps_inputs[2] = {.param_index = 5, .flat = 1};
    fs.clip_distance_emulation = 1;       // the last input carries the clip distances
    fs.color_buffers[1].format = 4u << 6; // Uint
    fs.variant = 1;
    // These qualifiers of attributes 0 and 2 lead to the Centroid and Flat decorations checked
    // below.
    p.info.interp_qualifiers[0] = {1, 5};
    p.info.interp_qualifiers[2] = {4, 0};
    IR::IREmitter ir = p.Ir();
    const IR::F32 a = ir.GetAttribute(Attribute::Param0, 1);
    const IR::F32 b = ir.GetAttribute(Attribute::Param2, 0);
    const IR::F32 x = ir.GetAttribute(Attribute::FragCoord, 0);
    ir.SetAttribute(Attribute::RenderTarget0, IR::F32{ir.FPAdd(a, x)}, 0);
    ir.SetAttribute(Attribute::RenderTarget1, b, 2);
    ir.SetAttribute(Attribute::Depth, a, 0);
    ir.Discard(ir.FPLessThan(a, ir.Imm32(0.0f)));
    ir.Epilogue();
    const std::vector<u32> words = p.Emit();
    ExpectValid(words);
    const Json reflection = Reflect(words);
    // Attribute i at its parameter index + 1, the clip distances at 0, motion inputs 30 and 31.
    EXPECT_EQ(Locations(reflection, "inputs"), (std::vector<u32>{0, 1, 6, 30, 31}));
    // Render targets 0 and 1 give locations 0 and 1. Location 7 appears in both fragment variant
    // tests, even though no attribute is written for it.
    EXPECT_EQ(Locations(reflection, "outputs"), (std::vector<u32>{0, 1, 7}));
    const std::string text = Kv8Test::Disassemble(words);
    EXPECT_NE(text.find("OpDecorate %fs_in_attr0 Centroid"), std::string::npos) << text;
    EXPECT_NE(text.find("OpDecorate %fs_in_attr2 Flat"), std::string::npos);
    // Color buffer 1 has an integer format, so its output is a u32 vector rather than a float one.
    EXPECT_NE(text.find("%frag_color1 = OpVariable %_ptr_Output_u32vec4_id"), std::string::npos)
        << text;
    // Writing Depth must declare DepthReplacing, and the discard must lower to a demote.
    EXPECT_NE(text.find("OpExecutionMode %main DepthReplacing"), std::string::npos);
    EXPECT_NE(text.find("OpDemoteToHelperInvocation"), std::string::npos);
}

TEST(SpirvDeclarations, MotionMarkerModeHasNoPositionInputs) {
    Kv8Test::IrProgram p{SwStage::Fragment, HwStage::Fragment};
    // Unlike variant 1, variant 2 declares no inputs at all, not even motion inputs 30 and 31, yet
    // it still has output 7.
    p.runtime.hw.fs_info.variant = 2;
    IR::IREmitter ir = p.Ir();
    ir.SetAttribute(Attribute::RenderTarget0, ir.Imm32(1.0f), 0);
    ir.Epilogue();
    const std::vector<u32> words = p.Emit();
    ExpectValid(words);
    const Json reflection = Reflect(words);
    EXPECT_EQ(Locations(reflection, "inputs"), std::vector<u32>{});
    EXPECT_EQ(Locations(reflection, "outputs"), (std::vector<u32>{0, 7}));
}

TEST(SpirvDeclarations, VertexStageWithClipConversionAndUserData) {
    Kv8Test::IrProgram p{SwStage::Vertex, HwStage::Vertex};
    // With these two flags set, the module must still validate.
    p.runtime.hw.vs_info.emulate_depth_negative_one_to_one = 1;
    p.runtime.hw.vs_info.clip_disable = 1;
    IR::IREmitter ir = p.Ir();
    const IR::F32 id{ir.ConvertUToF(32, 32, ir.GetAttributeU32(Attribute::VertexId))};
    const IR::F32 inst{ir.ConvertUToF(32, 32, ir.GetAttributeU32(Attribute::InstanceId))};
    for (u32 c = 0; c < 4; ++c) {
        ir.SetAttribute(Attribute::Position0, c == 3 ? ir.Imm32(1.0f) : id, c);
        ir.SetAttribute(Attribute::Param0, inst, c);
        ir.SetAttribute(Attribute::Param3, id, c);
    }
    ir.SetAttribute(Attribute::PointSize, ir.Imm32(2.0f), 0);
    ir.Epilogue();
    const std::vector<u32> words = p.Emit();
    ExpectValid(words);
    // Param0 and Param3 take locations 0 and 3. Position and point size are built-ins and have
    // none.
    EXPECT_EQ(Locations(Reflect(words), "outputs"), (std::vector<u32>{0, 3}));
    const std::string text = Kv8Test::Disassemble(words);
    EXPECT_NE(text.find("OpCapability DrawParameters"), std::string::npos);
    // Integer built-in inputs of a vertex shader carry no interpolation decoration.
    EXPECT_EQ(text.find("Flat"), std::string::npos) << text;
}

// With object motion on, vertex shaders capture positions through device addresses that the
// pipeline supplies as specialization constants: no address is part of the module.
TEST(SpirvDeclarations, MotionCaptureTakesItsAddressesFromSpecializationConstants) {
    // The address is distinctive so that the word scan below can find it if it were embedded.
    constexpr u64 kPositions = 0x7F00'1234'5000ull;
    MotionVectors::positions_address.store(kPositions);
    Kv8Test::IrProgram p{SwStage::Vertex, HwStage::Vertex};
    p.runtime.hw.vs_info.object_motion = 1;
    IR::IREmitter ir = p.Ir();
    for (u32 c = 0; c < 4; ++c) {
        ir.SetAttribute(Attribute::Position0, ir.Imm32(c == 3 ? 1.0f : 0.25f), c);
    }
    ir.Epilogue();
    const std::vector<u32> words = p.Emit();
    // The global is reset right after Emit, before any ASSERT can return early, so a failure here
    // does not leak the address into later tests.
    MotionVectors::positions_address.store(0);
    ExpectValid(words);
    // The stage writes only the position, so its only located outputs are the two motion outputs
    // 30 and 31.
    EXPECT_EQ(Locations(Reflect(words), "outputs"), (std::vector<u32>{30, 31}));
    const std::string text = Kv8Test::Disassemble(words);
    EXPECT_NE(text.find("OpDecorate %motion_params_address SpecId 0"), std::string::npos) << text;
    EXPECT_NE(text.find("OpDecorate %motion_positions_address SpecId 1"), std::string::npos);
    EXPECT_NE(text.find("OpMemoryModel PhysicalStorageBuffer64"), std::string::npos);
    EXPECT_NE(text.find("OpAtomicExchange"), std::string::npos);
    // Checks each adjacent pair of words for the address's low word followed by its high word.
    // This is the order SPIR-V uses for 64-bit literals.
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        ASSERT_FALSE(words[i] == static_cast<u32>(kPositions) &&
                     words[i + 1] == static_cast<u32>(kPositions >> 32))
            << "the positions address is baked into the module";
    }
}

TEST(SpirvDeclarations, GeometryStage) {
    Kv8Test::IrProgram p{SwStage::Geometry, HwStage::Geometry};
    auto& gs = p.runtime.hw.gs_info;
    gs.gs_input_primitive = 17; // rectangle list: three vertices
    gs.out_primitive[0] = 2;
    // Maps to the OutputVertices 4 execution mode checked below.
    gs.output_vertices = 4;
    gs.num_invocations = 1;
    gs.in_vertex_data_size = 12; // position and two attributes
    p.info.gs_copy_data.num_attrs = 1;
    IR::IREmitter ir = p.Ir();
    for (u32 v = 0; v < 3; ++v) {
        for (u32 c = 0; c < 4; ++c) {
            ir.SetAttribute(Attribute::Position0, ir.GetAttribute(Attribute::Position0, c, v), c);
            ir.SetAttribute(Attribute::Param0, ir.GetAttribute(Attribute::Param1, c, v), c);
        }
        ir.EmitVertex();
    }
    ir.EmitPrimitive();
    const std::vector<u32> words = p.Emit();
    ExpectValid(words);
    const std::string text = Kv8Test::Disassemble(words);
    EXPECT_NE(text.find("OpExecutionMode %main Triangles"), std::string::npos) << text;
    EXPECT_NE(text.find("OpExecutionMode %main OutputTriangleStrip"), std::string::npos);
    EXPECT_NE(text.find("OpExecutionMode %main OutputVertices 4"), std::string::npos);
    // The two attributes of each input vertex take locations 0 and 1, and the position is a
    // built-in.
    EXPECT_EQ(Locations(Reflect(words), "inputs"), (std::vector<u32>{0, 1}));
}

TEST(SpirvDeclarations, TessellationControlAndEvaluationStages) {
    {
        Kv8Test::IrProgram p{SwStage::TessellationControl, HwStage::Hull};
        auto& hs = p.runtime.sw.hs_info;
        hs.ls_stride = 32;
        hs.hs_output_cp_stride = 48;
        hs.input_control_points = 3;
        // Three output control points give OutputVertices 3.
        hs.output_control_points = 3;
        IR::IREmitter ir = p.Ir();
        const IR::U32 invocation = ir.GetAttributeU32(Attribute::InvocationId);
        const IR::F32 value = ir.GetTessGenericAttribute(invocation, ir.Imm32(1u), ir.Imm32(2u));
        ir.SetTcsGenericAttribute(value, ir.Imm32(2u), ir.Imm32(0u));
        ir.SetPatch(IR::Patch::TessellationLodLeft, ir.Imm32(4.0f));
        ir.SetPatch(IR::Patch::TessellationLodInteriorU, ir.Imm32(2.0f));
        ir.SetPatch(IR::PatchFromIndex(5), value); // generic patch vector 1
        ir.Barrier();
        const std::vector<u32> words = p.Emit();
        ExpectValid(words);
        const std::string text = Kv8Test::Disassemble(words);
        EXPECT_NE(text.find("OpExecutionMode %main OutputVertices 3"), std::string::npos) << text;
        // The generic patch output written through index 5 is declared at location 4.
        EXPECT_NE(text.find("%patch_out1 Location 4"), std::string::npos) << text;
    }
    {
        Kv8Test::IrProgram p{SwStage::TessellationEval, HwStage::Vertex};
        auto& ds = p.runtime.sw.ds_info;
        ds.hs_output_cp_stride = 48;
        ds.tess_type = 1;
        ds.partitioning = 2;
        ds.topology = 3;
        IR::IREmitter ir = p.Ir();
        const IR::F32 u = ir.GetAttribute(Attribute::TessellationEvaluationPointU);
        // Reads from control point 2 plus patch vector 2 give the input locations 0 and 3 checked
        // below.
        const IR::F32 cp = ir.GetTessGenericAttribute(ir.Imm32(2u), ir.Imm32(2u), ir.Imm32(3u));
        ir.SetAttribute(Attribute::Position0, IR::F32{ir.FPMul(u, cp)}, 0);
        ir.SetAttribute(Attribute::Param0, ir.GetPatch(IR::PatchFromIndex(2)), 0);
        const std::vector<u32> words = p.Emit();
        ExpectValid(words);
        const std::string text = Kv8Test::Disassemble(words);
        // These execution modes follow from partitioning 2 and topology 3.
        EXPECT_NE(text.find("OpExecutionMode %main SpacingFractionalOdd"), std::string::npos);
        EXPECT_NE(text.find("OpExecutionMode %main VertexOrderCcw"), std::string::npos);
        EXPECT_EQ(Locations(Reflect(words), "inputs"), (std::vector<u32>{0, 3}));
    }
}

} // namespace

namespace {

// Outputs the stage does not declare stop the emission rather than give a module whose stores
// go through the null id.
TEST(SpirvDeclarationsDeathTest, WritesOfOutputsTheStageLacksStop) {
    // Each case pairs a stage with an output attribute and component that this stage does not
    // declare.
    struct Case {
        SwStage sw;
        HwStage hw;
        Attribute attribute;
        u32 component;
    };
    const Case cases[] = {
        {SwStage::Compute, HwStage::Compute, Attribute::Position0, 0},
        {SwStage::Fragment, HwStage::Fragment, Attribute::Position0, 3},
        {SwStage::Compute, HwStage::Compute, Attribute::CullDistance, 1},
        {SwStage::Vertex, HwStage::Vertex, Attribute::SampleMask, 0},
    };
    for (const Case& c : cases) {
        // EXPECT_EXIT runs this lambda in a child process. Emission must end it with exit code 23
        // and a stderr line naming the attribute.
        const auto emit = [&c] {
            Kv8Test::IrProgram p{c.sw, c.hw};
            IR::IREmitter ir = p.Ir();
            ir.SetAttribute(c.attribute, ir.Imm32(1.0f), c.component);
            ir.Epilogue();
            (void)p.Emit();
        };
        // The expected text is matched as a regular expression against the child's stderr.
        EXPECT_EXIT(emit(), testing::ExitedWithCode(23),
                    "write of undeclared output " + std::string{IR::NameOf(c.attribute)});
    }
}

} // namespace
