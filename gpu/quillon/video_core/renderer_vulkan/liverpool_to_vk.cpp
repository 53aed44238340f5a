/*
 * Translates raw GPU register field values into Vulkan enums and flags for stencil, compare,
 * topology, rasterizer, blend, logic-op, sampler and swizzle state. It also decodes a colour
 * buffer's 64-bit clear value into a Vulkan clear colour. Most functions are a switch or a table
 * lookup. Values without a Vulkan equivalent log a warning and return a near match, and values
 * outside the handled set reach UNREACHABLE. NumSamples steps a sample count down to one the
 * device supports. ColorBufferClearValue unpacks components by data and number format, then
 * reorders them with the buffer's swizzle.
 */
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

#include <bit>

#include "common/assert.h"
#include "common/log.h"
#include "common/number_utils.h"

namespace Vulkan::LiverpoolToVK {

// Codes 10 to 15 are bitwise ops that Vulkan stencil ops cannot express; they fall back to Keep
// with a warning. Code 2 falls back to Replace with a warning, 3 and 4 map to Replace without one,
// and anything above 15 is UNREACHABLE.
vk::StencilOp StencilOp(u32 stencil_func) {
    switch (stencil_func) {
    case 0:
        return vk::StencilOp::eKeep;
    case 1:
        return vk::StencilOp::eZero;
    case 2:
        LOG_WARNING("Render.Vulkan", "Unsupported stencil op {}, using Replace.", stencil_func);
        return vk::StencilOp::eReplace;
    case 3:
    case 4:
        return vk::StencilOp::eReplace;
    case 5:
        return vk::StencilOp::eIncrementAndClamp;
    case 6:
        return vk::StencilOp::eDecrementAndClamp;
    case 7:
        return vk::StencilOp::eInvert;
    case 8:
        return vk::StencilOp::eIncrementAndWrap;
    case 9:
        return vk::StencilOp::eDecrementAndWrap;
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        LOG_WARNING("Render.Vulkan", "Unsupported bitwise stencil op {}, using Keep.",
                    stencil_func);
        return vk::StencilOp::eKeep;
    default:
        UNREACHABLE();
    }
}

// Values 0 to 7 are cast straight to the enum; anything larger is UNREACHABLE.
vk::CompareOp CompareOp(u32 compare_func) {
    if (compare_func > 7) {
        UNREACHABLE();
    }
    // Both encodings run NEVER, LESS, EQUAL, LESS_OR_EQUAL, GREATER, NOT_EQUAL,
    // GREATER_OR_EQUAL, ALWAYS.
    return static_cast<vk::CompareOp>(compare_func);
}

// True for the codes PrimitiveType turns into triangle lists, fans, strips, their adjacency forms
// or patch lists (4, 5, 6, 9, 12, 13, 19, 20, 21). False for points, lines, line adjacency and
// codes 0, 17 and 18. Any other value is UNREACHABLE.
bool IsPrimitiveCulled(u32 primitive_type) {
    switch (primitive_type) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 10:
    case 11:
    case 17:
    case 18:
        return false;
    case 4:
    case 5:
    case 6:
    case 9:
    case 12:
    case 13:
    case 19:
    case 20:
    case 21:
        return true;
    default:
        UNREACHABLE();
    }
}

// Codes 17 and 19 both become patch lists, 20 falls back to a strip with a warning, and 21 becomes
// a fan. Codes 0, 7, 8, 14 to 16, 18 and above 21 have no case and stop in UNREACHABLE_MSG.
vk::PrimitiveTopology PrimitiveType(u32 primitive_type) {
    using T = vk::PrimitiveTopology;
    switch (primitive_type) {
    case 1:
        return T::ePointList;
    case 2:
        return T::eLineList;
    case 3:
        return T::eLineStrip;
    case 4:
        return T::eTriangleList;
    case 5:
        return T::eTriangleFan;
    case 6:
        return T::eTriangleStrip;
    case 9:
        return T::ePatchList;
    case 10:
        return T::eLineListWithAdjacency;
    case 11:
        return T::eLineStripWithAdjacency;
    case 12:
        return T::eTriangleListWithAdjacency;
    case 13:
        return T::eTriangleStripWithAdjacency;
    case 17: // rectangle list: drawn through the auxiliary tessellation stages
    case 19: // quad list: likewise
        return T::ePatchList;
    case 20:
        LOG_WARNING("Render.Vulkan", "Unimplemented primitive type, using TriangleStrip.");
        return T::eTriangleStrip;
    case 21:
        return T::eTriangleFan;
    default:
        UNREACHABLE_MSG("Unimplemented primitive type: {}", primitive_type);
    }
}

// 0, 1 and 2 give point, line and fill; any other value is UNREACHABLE.
vk::PolygonMode PolygonMode(u32 polygon_mode) {
    switch (polygon_mode) {
    case 0:
        return vk::PolygonMode::ePoint;
    case 1:
        return vk::PolygonMode::eLine;
    case 2:
        return vk::PolygonMode::eFill;
    default:
        UNREACHABLE();
    }
}

// Values 0 to 3 are cast directly to Vulkan's bits: none, front, back, and front-and-back.
vk::CullModeFlags CullMode(u32 cull_mode) {
    if (cull_mode > 3) {
        UNREACHABLE();
    }
    return static_cast<vk::CullModeFlags>(cull_mode);
}

// 0 is counter-clockwise and 1 clockwise; nothing else is accepted.
vk::FrontFace FrontFace(u32 front_face) {
    switch (front_face) {
    case 0:
        return vk::FrontFace::eCounterClockwise;
    case 1:
        return vk::FrontFace::eClockwise;
    default:
        UNREACHABLE();
    }
}

// The eZero entries at 11 and 12 only hold places so that 13 to 20 line up. The check below sends
// those two codes, and anything past 20, to UNREACHABLE_MSG before indexing.
vk::BlendFactor BlendFactor(u32 blend_factor) {
    using F = vk::BlendFactor;
    static constexpr std::array<F, 21> table{
        F::eZero,                  // 0
        F::eOne,                   // 1
        F::eSrcColor,              // 2
        F::eOneMinusSrcColor,      // 3
        F::eSrcAlpha,              // 4
        F::eOneMinusSrcAlpha,      // 5
        F::eDstAlpha,              // 6
        F::eOneMinusDstAlpha,      // 7
        F::eDstColor,              // 8
        F::eOneMinusDstColor,      // 9
        F::eSrcAlphaSaturate,      // 10
        F::eZero,                  // 11: undefined
        F::eZero,                  // 12: undefined
        F::eConstantColor,         // 13
        F::eOneMinusConstantColor, // 14
        F::eSrc1Color,             // 15
        F::eOneMinusSrc1Color,     // 16
        F::eSrc1Alpha,             // 17
        F::eOneMinusSrc1Alpha,     // 18
        F::eConstantAlpha,         // 19
        F::eOneMinusConstantAlpha, // 20
    };
    if (blend_factor >= table.size() || blend_factor == 11 || blend_factor == 12) {
        UNREACHABLE_MSG("Unknown blend factor: {}", blend_factor);
    }
    return table[blend_factor];
}

// True for 15 to 18, the codes the table maps to Src1 factors, which read a second fragment output
// and so need dual-source blending.
bool IsDualSourceBlendFactor(u32 blend_factor) {
    return blend_factor >= 15 && blend_factor <= 18;
}

// Codes 0 to 4, where 4 is reverse subtract; others are UNREACHABLE_MSG.
vk::BlendOp BlendOp(u32 blend_func) {
    switch (blend_func) {
    case 0:
        return vk::BlendOp::eAdd;
    case 1:
        return vk::BlendOp::eSubtract;
    case 2:
        return vk::BlendOp::eMin;
    case 3:
        return vk::BlendOp::eMax;
    case 4:
        return vk::BlendOp::eReverseSubtract;
    default:
        UNREACHABLE_MSG("Unknown blend op: {}", blend_func);
    }
}

// Each accepted code except 0x5A has two equal hex digits, one per Vulkan logic op, 16 in all.
// 0x5A warns and shares Xor with 0x66, and every other code is UNREACHABLE_MSG.
vk::LogicOp LogicOp(u32 rop3) {
    using L = vk::LogicOp;
    switch (rop3) {
    case 0x00:
        return L::eClear;
    case 0x11:
        return L::eNor;
    case 0x22:
        return L::eAndInverted;
    case 0x33:
        return L::eCopyInverted;
    case 0x44:
        return L::eAndReverse;
    case 0x55:
        return L::eInvert;
    case 0x5A:
        LOG_WARNING("Render.Vulkan", "Unimplemented logic op {:#x}, using closest equivalent",
                    rop3);
        return L::eXor;
    case 0x66:
        return L::eXor;
    case 0x77:
        return L::eNand;
    case 0x88:
        return L::eAnd;
    case 0x99:
        return L::eEquivalent;
    case 0xAA:
        return L::eNoOp;
    case 0xBB:
        return L::eOrInverted;
    case 0xCC:
        return L::eCopy;
    case 0xDD:
        return L::eOrReverse;
    case 0xEE:
        return L::eOr;
    case 0xFF:
        return L::eSet;
    default:
        UNREACHABLE_MSG("Unknown logic op {}", rop3);
    }
}

// 0 to 3 map one to one. 4 warns and uses clamp-to-border, 5 and 7 warn and use
// mirror-clamp-to-edge, and 6 maps to clamp-to-border without a warning.
vk::SamplerAddressMode ClampMode(u32 clamp_mode) {
    using M = vk::SamplerAddressMode;
    switch (clamp_mode) {
    case 0:
        return M::eRepeat;
    case 1:
        return M::eMirroredRepeat;
    case 2:
        return M::eClampToEdge;
    case 3:
        return M::eMirrorClampToEdge;
    case 4:
        LOG_WARNING("Render.Vulkan", "Unimplemented clamp mode {}, using closest equivalent.",
                    clamp_mode);
        return M::eClampToBorder;
    case 5:
    case 7:
        LOG_WARNING("Render.Vulkan", "Unimplemented clamp mode {}, using closest equivalent.",
                    clamp_mode);
        return M::eMirrorClampToEdge;
    case 6:
        return M::eClampToBorder;
    default:
        UNREACHABLE();
    }
}

// Depth compares use the same encoding, so this forwards to CompareOp and its range of 0 to 7.
vk::CompareOp DepthCompare(u32 depth_compare) {
    return CompareOp(depth_compare);
}

// The anisotropic codes keep their point or linear base filter here: 0 and 2 give nearest, 1 and 3
// give linear.
vk::Filter Filter(u32 filter) {
    switch (filter) {
    case 0:
    case 2: // anisotropic point
        return vk::Filter::eNearest;
    case 1:
    case 3: // anisotropic linear
        return vk::Filter::eLinear;
    default:
        UNREACHABLE();
    }
}

vk::SamplerReductionMode FilterMode(u32 filter_mode) {
    switch (filter_mode) {
    case 0:
        return vk::SamplerReductionMode::eWeightedAverage;
    case 1:
        return vk::SamplerReductionMode::eMin;
    case 2:
        return vk::SamplerReductionMode::eMax;
    default:
        UNREACHABLE();
    }
}

// 0 and 1 both pick the nearest level; 2 blends linearly between levels.
vk::SamplerMipmapMode MipFilter(u32 mip_filter) {
    switch (mip_filter) {
    case 0:
    case 1:
        return vk::SamplerMipmapMode::eNearest;
    case 2:
        return vk::SamplerMipmapMode::eLinear;
    default:
        UNREACHABLE();
    }
}

// Code 3 yields the custom float border, which needs the custom-border-colour extension and a
// colour supplied when the sampler is created.
vk::BorderColor BorderColor(u32 border_color) {
    switch (border_color) {
    case 0:
        return vk::BorderColor::eFloatTransparentBlack;
    case 1:
        return vk::BorderColor::eFloatOpaqueBlack;
    case 2:
        return vk::BorderColor::eFloatOpaqueWhite;
    case 3:
        return vk::BorderColor::eFloatCustomEXT;
    default:
        UNREACHABLE();
    }
}

// Only the low 8 bits are read. 0 and 1 are the constants and 4 to 7 the four channels; 2, 3 or
// any value above 7 is UNREACHABLE.
vk::ComponentSwizzle ComponentSwizzle(u32 swizzle) {
    switch (swizzle & 0xFF) {
    case 0:
        return vk::ComponentSwizzle::eZero;
    case 1:
        return vk::ComponentSwizzle::eOne;
    case 4:
        return vk::ComponentSwizzle::eR;
    case 5:
        return vk::ComponentSwizzle::eG;
    case 6:
        return vk::ComponentSwizzle::eB;
    case 7:
        return vk::ComponentSwizzle::eA;
    default:
        UNREACHABLE();
    }
}

// Converts each selector on its own, so a mapping may repeat a channel or replace it with a
// constant.
vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping mapping) {
    return vk::ComponentMapping{
        .r = ComponentSwizzle(static_cast<u32>(mapping.r)),
        .g = ComponentSwizzle(static_cast<u32>(mapping.g)),
        .b = ComponentSwizzle(static_cast<u32>(mapping.b)),
        .a = ComponentSwizzle(static_cast<u32>(mapping.a)),
    };
}

// Vulkan sample-count bits equal the count they name, so 1, 2, 4, 8 and 16 can be cast directly;
// other counts are UNREACHABLE.
vk::SampleCountFlagBits RawNumSamples(u32 num_samples) {
    switch (num_samples) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
        return static_cast<vk::SampleCountFlagBits>(num_samples);
    default:
        UNREACHABLE();
    }
}

// A supported count, or any count below 2, is returned as it is. Otherwise the count halves until
// it is supported. Example: 8 requested with 1, 2 and 4 supported returns 4. With only 1
// supported, it tries 4, then 2, then returns 1.
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported) {
    vk::SampleCountFlagBits bits = RawNumSamples(num_samples);
    if ((supported & bits) || num_samples < 2) {
        return bits;
    }
    while (true) {
        // `before` is the count just tried. Once it is below 4 the halved count is 1, which is
        // returned even when absent from `supported`, so the loop stops at one sample at the
        // latest.
        const u32 before = num_samples;
        num_samples >>= 1;
        bits = RawNumSamples(num_samples);
        if (before < 4 || (supported & bits)) {
            return bits;
        }
    }
}

// ---- clear colours -----------------------------------------------------------------------------

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// Extracts `count` bits starting at bit `first`: Field(bits, 22, 10) is (bits >> 22) & 0x3FF.
// `count` must stay below 64 for the shift to be defined.
constexpr u32 Field(u64 bits, u32 first, u32 count) {
    return static_cast<u32>((bits >> first) & ((u64{1} << count) - 1));
}

} // namespace

// The two clear words form one 64-bit value, unpacked into up to four components according to data
// and number format. Integer components keep their raw bits in float slots, so the value reaches
// the integer members of the clear union unchanged. Unhandled formats log an error and leave zero
// colour with alpha one.
vk::ClearColorValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer) {
    const AmdGpu::CompMapping mapping = color_buffer.Swizzle();
    const DataFormat data_format = color_buffer.GetDataFmt();
    const NumberFormat number_format = AmdGpu::ColorTargetNumberFormat(color_buffer.NumberType());
    const bool is_int = number_format == NumberFormat::Uint || number_format == NumberFormat::Sint;

    // Components travel as float bit patterns; integer components keep their raw bits.
    std::array<f32, 4> c{0.0f, 0.0f, 0.0f, is_int ? std::bit_cast<f32>(1u) : 1.0f};
    // Reinterprets an integer's bits as a float without conversion; raw(1u) reads back as 1
    // through the uint32 view.
    const auto raw = [](u32 value) { return std::bit_cast<f32>(value); };
    // w0 holds bits 0 to 31 and w1 bits 32 to 63. byte(k) and half(k) count fields from bit 0 up,
    // so byte(2) is bits 16 to 23 and half(1) is bits 16 to 31.
    const u32 w0 = color_buffer.clear_word0;
    const u32 w1 = color_buffer.clear_word1;
    const u64 bits = u64{w0} | (u64{w1} << 32);
    const auto byte = [&](u32 k) { return static_cast<u8>(Field(bits, 8 * k, 8)); };
    const auto half = [&](u32 k) { return static_cast<u16>(Field(bits, 16 * k, 16)); };
    // Logs only; the components keep their defaults.
    const auto unsupported_number = [&] {
        LOG_ERROR("Render.Vulkan", "Unsupported number type {} for format {}", number_format,
                  data_format);
    };
    const bool snorm =
        number_format == NumberFormat::Snorm || number_format == NumberFormat::SnormNz;
    const bool unorm_or_srgb =
        number_format == NumberFormat::Unorm || number_format == NumberFormat::Srgb;
    using namespace NumberUtils;

    switch (data_format) {
    case DataFormat::Format8:
        // Integer formats take the whole first word here, not just its low byte.
        if (is_int) {
            c[0] = raw(w0);
        } else if (snorm) {
            c[0] = S8ToSnorm(static_cast<s8>(byte(0)));
        } else if (unorm_or_srgb) {
            c[0] = U8ToUnorm(byte(0));
        } else {
            unsupported_number();
        }
        break;
    // Only Unorm takes the normalized path in the 16-bit cases; Srgb matches no branch there and
    // is logged as unsupported.
    case DataFormat::Format16:
        if (number_format == NumberFormat::Unorm) {
            c[0] = U16ToUnorm(half(0));
        } else if (snorm) {
            c[0] = S16ToSnorm(static_cast<s16>(half(0)));
        } else if (is_int) {
            c[0] = raw(w0);
        } else if (number_format == NumberFormat::Float) {
            c[0] = Uf16ToF32(half(0));
        } else {
            unsupported_number();
        }
        break;
    case DataFormat::Format8_8:
        if (is_int) {
            c[0] = raw(byte(0));
            c[1] = raw(byte(1));
        } else if (snorm) {
            c[0] = S8ToSnorm(static_cast<s8>(byte(0)));
            c[1] = S8ToSnorm(static_cast<s8>(byte(1)));
        } else if (unorm_or_srgb) {
            c[0] = U8ToUnorm(byte(0));
            c[1] = U8ToUnorm(byte(1));
        } else {
            unsupported_number();
        }
        break;
    case DataFormat::Format32:
        if (is_int || number_format == NumberFormat::Float) {
            c[0] = raw(w0);
        } else {
            unsupported_number();
        }
        break;
    case DataFormat::Format16_16:
        if (number_format == NumberFormat::Unorm) {
            c[0] = U16ToUnorm(half(0));
            c[1] = U16ToUnorm(half(1));
        } else if (snorm) {
            c[0] = S16ToSnorm(static_cast<s16>(half(0)));
            c[1] = S16ToSnorm(static_cast<s16>(half(1)));
        } else if (is_int) {
            c[0] = raw(half(0));
            c[1] = raw(half(1));
        } else if (number_format == NumberFormat::Float) {
            c[0] = Uf16ToF32(half(0));
            c[1] = Uf16ToF32(half(1));
        } else {
            unsupported_number();
        }
        break;
    // Three unsigned floats packed from bit 0, at widths 11, 11 and 10 (bits 0-10, 11-21, 22-31),
    // decoded whatever the number format. Format11_11_10 below reverses the widths.
    case DataFormat::Format10_11_11:
        c[0] = Uf11ToF32(static_cast<u16>(Field(bits, 0, 11)));
        c[1] = Uf11ToF32(static_cast<u16>(Field(bits, 11, 11)));
        c[2] = Uf10ToF32(static_cast<u16>(Field(bits, 22, 10)));
        break;
    case DataFormat::Format11_11_10:
        c[0] = Uf10ToF32(static_cast<u16>(Field(bits, 0, 10)));
        c[1] = Uf11ToF32(static_cast<u16>(Field(bits, 10, 11)));
        c[2] = Uf11ToF32(static_cast<u16>(Field(bits, 21, 11)));
        break;
    // The 2-bit field sits at bit 0 and goes to the first component, followed by three 10-bit
    // fields. Format2_10_10_10 puts the 2-bit field at the top and into the last component.
    case DataFormat::Format10_10_10_2:
        if (number_format == NumberFormat::Unorm) {
            c[0] = U2ToUnorm(static_cast<u8>(Field(bits, 0, 2)));
            c[1] = U10ToUnorm(static_cast<u16>(Field(bits, 2, 10)));
            c[2] = U10ToUnorm(static_cast<u16>(Field(bits, 12, 10)));
            c[3] = U10ToUnorm(static_cast<u16>(Field(bits, 22, 10)));
        } else if (snorm) {
            c[0] = S2ToSnorm(static_cast<s8>(Field(bits, 0, 2)));
            c[1] = S10ToSnorm(static_cast<s16>(Field(bits, 2, 10)));
            c[2] = S10ToSnorm(static_cast<s16>(Field(bits, 12, 10)));
            c[3] = S10ToSnorm(static_cast<s16>(Field(bits, 22, 10)));
        } else if (is_int) {
            c[0] = raw(Field(bits, 0, 2));
            c[1] = raw(Field(bits, 2, 10));
            c[2] = raw(Field(bits, 12, 10));
            c[3] = raw(Field(bits, 22, 10));
        } else {
            unsupported_number();
        }
        break;
    case DataFormat::Format2_10_10_10:
        if (number_format == NumberFormat::Unorm) {
            c[0] = U10ToUnorm(static_cast<u16>(Field(bits, 0, 10)));
            c[1] = U10ToUnorm(static_cast<u16>(Field(bits, 10, 10)));
            c[2] = U10ToUnorm(static_cast<u16>(Field(bits, 20, 10)));
            c[3] = U2ToUnorm(static_cast<u8>(Field(bits, 30, 2)));
        } else if (snorm) {
            c[0] = S10ToSnorm(static_cast<s16>(Field(bits, 0, 10)));
            c[1] = S10ToSnorm(static_cast<s16>(Field(bits, 10, 10)));
            c[2] = S10ToSnorm(static_cast<s16>(Field(bits, 20, 10)));
            c[3] = S2ToSnorm(static_cast<s8>(Field(bits, 30, 2)));
        } else if (is_int) {
            c[0] = raw(Field(bits, 0, 10));
            c[1] = raw(Field(bits, 10, 10));
            c[2] = raw(Field(bits, 20, 10));
            c[3] = raw(Field(bits, 30, 2));
        } else {
            unsupported_number();
        }
        break;
    // The number format is tested for each component, but the unsupported case is logged once,
    // after the loop.
    case DataFormat::Format8_8_8_8:
        for (u32 i = 0; i < 4; ++i) {
            if (is_int) {
                c[i] = raw(byte(i));
            } else if (snorm) {
                c[i] = S8ToSnorm(static_cast<s8>(byte(i)));
            } else if (unorm_or_srgb) {
                c[i] = U8ToUnorm(byte(i));
            }
        }
        if (!is_int && !snorm && !unorm_or_srgb) {
            unsupported_number();
        }
        break;
    case DataFormat::Format32_32:
        if (is_int || number_format == NumberFormat::Float) {
            c[0] = raw(w0);
            c[1] = raw(w1);
        } else {
            unsupported_number();
        }
        break;
    case DataFormat::Format16_16_16_16:
        for (u32 i = 0; i < 4; ++i) {
            if (number_format == NumberFormat::Unorm) {
                c[i] = U16ToUnorm(half(i));
            } else if (snorm) {
                c[i] = S16ToSnorm(static_cast<s16>(half(i)));
            } else if (is_int) {
                c[i] = raw(half(i));
            } else if (number_format == NumberFormat::Float) {
                c[i] = Uf16ToF32(half(i));
            }
        }
        if (number_format != NumberFormat::Unorm && !snorm && !is_int &&
            number_format != NumberFormat::Float) {
            unsupported_number();
        }
        break;
    case DataFormat::Format32_32_32_32:
        // The clear registers hold only 64 bits.
        if (is_int || number_format == NumberFormat::Float) {
            // The first word fills red, green and blue, and the second fills alpha.
            c[0] = c[1] = c[2] = raw(w0);
            c[3] = raw(w1);
        } else {
            unsupported_number();
        }
        break;
    // Red comes from bits 0-4 and green from bits 5-10; blue is taken from bit 11 of the first
    // word upward.
    case DataFormat::Format5_6_5:
        c[0] = U5ToUnorm(static_cast<u8>(Field(bits, 0, 5)));
        c[1] = U6ToUnorm(static_cast<u8>(Field(bits, 5, 6)));
        c[2] = U5ToUnorm(static_cast<u8>(w0 >> 11));
        break;
    // Three 5-bit fields from bit 0. Alpha is a single bit: 1.0 when w0 is at least 0x8000, else
    // 0.
    case DataFormat::Format1_5_5_5:
        c[0] = U5ToUnorm(static_cast<u8>(Field(bits, 0, 5)));
        c[1] = U5ToUnorm(static_cast<u8>(Field(bits, 5, 5)));
        c[2] = U5ToUnorm(static_cast<u8>(Field(bits, 10, 5)));
        c[3] = w0 >= 0x8000 ? 1.0f : 0.0f;
        break;
    // The one-bit field is at bit 0 and goes to the first component; three 5-bit fields follow
    // from bit 1.
    case DataFormat::Format5_5_5_1:
        c[0] = (w0 & 1) != 0 ? 1.0f : 0.0f;
        c[1] = U5ToUnorm(static_cast<u8>(Field(bits, 1, 5)));
        c[2] = U5ToUnorm(static_cast<u8>(Field(bits, 6, 5)));
        c[3] = U5ToUnorm(static_cast<u8>(Field(bits, 11, 5)));
        break;
    // Four 4-bit fields from bit 0, the last taken as w0 >> 12.
    case DataFormat::Format4_4_4_4:
        c[0] = U4ToUnorm(static_cast<u8>(Field(bits, 0, 4)));
        c[1] = U4ToUnorm(static_cast<u8>(Field(bits, 4, 4)));
        c[2] = U4ToUnorm(static_cast<u8>(Field(bits, 8, 4)));
        c[3] = U4ToUnorm(static_cast<u8>(w0 >> 12));
        break;
    default:
        LOG_ERROR("Render.Vulkan", "Unsupported color buffer format: {}", data_format);
        break;
    }

    // Each output channel i gets what CompMapping::ApplySingle picks from c for that channel's
    // selector. Writing through float32 carries integer bit patterns unchanged.
    vk::ClearColorValue result{};
    const AmdGpu::CompSwizzle selectors[4]{mapping.r, mapping.g, mapping.b, mapping.a};
    for (u32 i = 0; i < 4; ++i) {
        result.float32[i] = AmdGpu::CompMapping::ApplySingle(c, selectors[i]);
    }
    return result;
}

} // namespace Vulkan::LiverpoolToVK
