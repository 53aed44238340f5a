// The image emitters on lavapipe: fetches, samples with a constant offset, gathers, size
// queries, storage writes and reads, and image atomics, against the texels the test uploaded.

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/inst_info.h"
#include "tests/gpu/quillon/shader_recompiler/backend/spirv/emit_rig.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/lvp_compute.h"

namespace {

using namespace Shader;
using Kv8Test::LvpCompute;

// The images are 8 by 8, and invocation gid works on texel (gid & 7, gid >> 3), so 64 invocations
// cover every texel.
constexpr u32 kSide = 8;
// Words per invocation in the output: 0-3 hold the fetch, 4-7 the offset sample, 8-11 the gather,
// 12-15 the size query, and 16 the atomic's old value. Words 17-19 stay unused.
constexpr u32 kOutWords = 20;

/// An image descriptor of `side` x `side` texels with the given formats.
ImageResource Image2D(u32 data_format, u32 number_format, bool written, bool atomic = false) {
    ImageResource image{};
    // The data format sits at bit 20 and the number format at bit 26 of word 1. Word 2 holds width
    // minus 1 at bit 0 and height minus 1 at bit 14.
    image.inline_words[1] = (data_format << 20) | (number_format << 26);
    image.inline_words[2] = (kSide - 1) | ((kSide - 1) << 14);
    image.inline_words[3] = 0xFACu | (9u << 28);
    image.is_written = written;
    image.is_atomic = atomic;
    return image;
}

/// RGBA8 texel (x, y).
std::array<u8, 4> Texel(u32 x, u32 y) {
    // Every channel differs between texels and stays within a byte. Texel (2, 3) is {65, 96, 249,
    // 130}, and the largest first, second and last values, at x or y equal to 7, are 215, 220 and
    // 135.
    return {static_cast<u8>(x * 30 + 5), static_cast<u8>(y * 31 + 3), static_cast<u8>(255 - x * y),
            static_cast<u8>(128 + x)};
}

f32 Unorm(u8 value) {
    return static_cast<f32>(value) / 255.0f;
}

TEST(SpirvImages, FetchSampleGatherQueryWriteAndAtomics) {
    LvpCompute* rig = LvpCompute::Get();
    ASSERT_NE(rig, nullptr) << LvpCompute::InitError();
    Kv8Test::IrProgram p;
    const u32 out = p.AddBuffer(IR::Type::U32 | IR::Type::F32);
    ASSERT_TRUE(p.info.images.try_push_back(Image2D(10, 0, false)));     // RGBA8 unorm
    ASSERT_TRUE(p.info.images.try_push_back(Image2D(14, 7, true)));      // RGBA32 float
    ASSERT_TRUE(p.info.images.try_push_back(Image2D(4, 4, true, true))); // R32 uint
    ASSERT_TRUE(p.info.samplers.try_push_back(SamplerResource{}));
    // Image 0 is paired with sampler 0 in the upper half. The storage image is image 1 and the
    // atomic counters are image 2.
    const u32 sampled = 0 | (0u << 16);
    const u32 storage = 1;
    const u32 counters = 2;

    IR::IREmitter ir = p.Ir();
    const IR::U32 gid = p.GlobalIndex(ir);
    const IR::U32 x{ir.BitwiseAnd(gid, ir.Imm32(kSide - 1))};
    const IR::U32 y{ir.ShiftRightLogical(gid, ir.Imm32(3u))};
    const IR::Value icoords = ir.CompositeConstruct(x, y);
    // Maps a texel index to a normalized coordinate. Bias 0.5 gives the texel centre, and bias 1.0
    // gives the corner where four texels meet; x = 2 gives 0.3125 and 0.375.
    const auto normalized = [&](const IR::U32& v, f32 bias) {
        const IR::F32 f{ir.ConvertUToF(32, 32, v)};
        return IR::F32{ir.FPMul(IR::F32{ir.FPAdd(f, ir.Imm32(bias))}, ir.Imm32(1.0f / kSide))};
    };
    const IR::Value center = ir.CompositeConstruct(normalized(x, 0.5f), normalized(y, 0.5f));
    const IR::Value corner = ir.CompositeConstruct(normalized(x, 1.0f), normalized(y, 1.0f));
    const IR::U32 base{ir.IMul(gid, ir.Imm32(kOutWords))};
    // Stores four components at word to word+3 of the invocation's record, passing float results
    // through as raw bits.
    const auto store = [&](u32 word, const IR::Value& vector, bool is_float) {
        for (u32 c = 0; c < 4; ++c) {
            const IR::Value part = ir.CompositeExtract(vector, c);
            const IR::U32 bits =
                is_float ? ir.BitCast<IR::U32, IR::F32>(IR::F32{part}) : IR::U32{part};
            ir.StoreBufferU32(1, ir.Imm32(out), IR::U32{ir.IAdd(base, ir.Imm32(word + c))}, bits,
                              {});
        }
    };
    store(0, ir.ImageRead(ir.Imm32(sampled), icoords, ir.Imm32(0u), IR::U32{}, {}), true);
    // A constant offset of one texel to the right. The check expects the last column to repeat
    // itself at the edge.
    const IR::Value offset = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(0u));
    store(4, ir.ImageSampleExplicitLod(ir.Imm32(sampled), center, ir.Imm32(0.0f), offset, {}),
          true);
    IR::TextureInstInfo gather_info{};
    gather_info.gather_channel = 1;
    // Gathers channel 1, green, from the four texels around the corner.
    store(8, ir.ImageGather(ir.Imm32(sampled), corner, IR::Value{}, gather_info), true);
    // Queries level 0. The results are integers, so they are stored without a bitcast.
    store(12, ir.ImageQueryDimension(ir.Imm32(sampled), ir.Imm32(0u), ir.Imm1(true), {}), false);
    const IR::Value color = ir.CompositeConstruct(
        IR::F32{ir.ConvertUToF(32, 32, x)}, IR::F32{ir.ConvertUToF(32, 32, y)},
        IR::F32{ir.ConvertUToF(32, 32, IR::U32{ir.IMul(x, y)})}, ir.Imm32(1.0f));
    ir.ImageWrite(ir.Imm32(storage), icoords, IR::U32{}, IR::U32{}, color, {});
    // The counter column is x & 3 in row 0, so each of columns 0 to 3 is hit by the 16 invocations
    // with that x & 3, and every old value is below 16.
    const IR::Value column =
        ir.CompositeConstruct(IR::U32{ir.BitwiseAnd(x, ir.Imm32(3u))}, ir.Imm32(0u));
    const IR::Value old = ir.ImageAtomicIAdd(ir.Imm32(counters), column, ir.Imm32(1u), {});
    ir.StoreBufferU32(1, ir.Imm32(out), IR::U32{ir.IAdd(base, ir.Imm32(16u))}, old, {});

    const std::vector<u32> spirv = p.Emit();
    const std::string failure = Kv8Test::ValidationFailure(spirv);
    ASSERT_TRUE(failure.empty()) << failure;

    std::vector<LvpCompute::Image> images(3);
    images[0].format = VK_FORMAT_R8G8B8A8_UNORM;
    images[1].format = VK_FORMAT_R32G32B32A32_SFLOAT;
    images[1].texel_bytes = 16;
    images[1].storage = true;
    images[2].format = VK_FORMAT_R32_UINT;
    images[2].storage = true;
    // Every image is 8 by 8 and zero-filled. Only image 0 then gets the texel pattern, and image 1
    // uses 16-byte texels.
    for (auto& image : images) {
        image.width = image.height = kSide;
        image.data.assign(kSide * kSide * image.texel_bytes, 0);
    }
    for (u32 ty = 0; ty < kSide; ++ty) {
        for (u32 tx = 0; tx < kSide; ++tx) {
            std::memcpy(&images[0].data[(ty * kSide + tx) * 4], Texel(tx, ty).data(), 4);
        }
    }
    const std::vector<LvpCompute::Sampler> samplers(1);
    std::vector<std::vector<u32>> buffers{std::vector<u32>(kSide * kSide * kOutWords)};
    std::string error;
    ASSERT_TRUE(rig->RunWithImages(spirv, buffers, images, samplers, 1, {}, &error)) << error;

    const auto f = [&](u32 word) { return std::bit_cast<f32>(buffers[0][word]); };
    for (u32 i = 0; i < kSide * kSide; ++i) {
        const u32 tx = i % kSide;
        const u32 ty = i / kSide;
        const u32 b = i * kOutWords;
        const auto texel = Texel(tx, ty);
        // The clamped right neighbour, which is what the offset sample should return on the last
        // column.
        const auto right = Texel(std::min(tx + 1, kSide - 1), ty);
        for (u32 c = 0; c < 4; ++c) {
            ASSERT_NEAR(f(b + c), Unorm(texel[c]), 1e-6) << "fetch " << i;
            ASSERT_NEAR(f(b + 4 + c), Unorm(right[c]), 1e-6) << "sample " << i;
        }
        // Gather of green around the corner: (x, y+1), (x+1, y+1), (x+1, y), (x, y).
        const u32 x1 = std::min(tx + 1, kSide - 1);
        const u32 y1 = std::min(ty + 1, kSide - 1);
        const u8 gathered[]{Texel(tx, y1)[1], Texel(x1, y1)[1], Texel(x1, ty)[1], Texel(tx, ty)[1]};
        for (u32 c = 0; c < 4; ++c) {
            ASSERT_NEAR(f(b + 8 + c), Unorm(gathered[c]), 1e-6) << "gather " << i;
        }
        // Words 12-15 hold width 8, height 8, 0 and a single level.
        ASSERT_EQ(buffers[0][b + 12], kSide);
        ASSERT_EQ(buffers[0][b + 13], kSide);
        ASSERT_EQ(buffers[0][b + 14], 0u);
        ASSERT_EQ(buffers[0][b + 15], 1u); // one level
        ASSERT_LT(buffers[0][b + 16], kSide * kSide / 4);
        f32 written[4];
        std::memcpy(written, &images[1].data[(ty * kSide + tx) * 16], sizeof(written));
        EXPECT_EQ(written[0], static_cast<f32>(tx));
        EXPECT_EQ(written[1], static_cast<f32>(ty));
        EXPECT_EQ(written[2], static_cast<f32>(tx * ty));
        EXPECT_EQ(written[3], 1.0f);
    }
    for (u32 column = 0; column < kSide; ++column) {
        u32 count = 0;
        std::memcpy(&count, &images[2].data[column * 4], 4);
        // Only columns 0 to 3 were targeted, each 16 times.
        EXPECT_EQ(count, column < 4 ? kSide * kSide / 4 : 0u) << column;
    }
}

} // namespace
