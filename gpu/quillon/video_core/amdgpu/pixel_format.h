#pragma once

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace AmdGpu {

/// Data formats of the console GPU: the widths and order of a texel's components.
enum class DataFormat : u32 {
    FormatInvalid = 0,
    Format8 = 1,
    Format16 = 2,
    Format8_8 = 3,
    Format32 = 4,
    Format16_16 = 5,
    Format10_11_11 = 6,
    Format11_11_10 = 7,
    Format10_10_10_2 = 8,
    Format2_10_10_10 = 9,
    Format8_8_8_8 = 10,
    Format32_32 = 11,
    Format16_16_16_16 = 12,
    Format32_32_32 = 13,
    Format32_32_32_32 = 14,
    Format5_6_5 = 16,
    Format1_5_5_5 = 17,
    Format5_5_5_1 = 18,
    Format4_4_4_4 = 19,
    Format8_24 = 20,
    Format24_8 = 21,
    FormatX24_8_32 = 22,
    FormatGB_GR = 32,
    FormatBG_RG = 33,
    Format5_9_9_9 = 34,
    FormatBc1 = 35,
    FormatBc2 = 36,
    FormatBc3 = 37,
    FormatBc4 = 38,
    FormatBc5 = 39,
    FormatBc6 = 40,
    FormatBc7 = 41,
};

/// Number formats: how the bits of a component read.
enum class NumberFormat : u32 {
    Unorm = 0,
    Snorm = 1,
    Uscaled = 2,
    Sscaled = 3,
    Uint = 4,
    Sint = 5,
    SnormNz = 6,
    Float = 7,
    Srgb = 9,
    Ubnorm = 10,
    UbnormNz = 11,
    Ubint = 12,
    Unscaled = 13,
};

/// Conversion a shader applies to values of a resource that the host reads in another number
/// format.
enum class NumberConversion : u32 {
    None = 0,
    UintToFloat = 1,
    SintToFloat = 2,
    UnormToBiased = 3,
    Snorm8NoZero = 4,
    Snorm16NoZero = 5,
    Unorm32FromUint = 6,
    SrgbToLinear = 7,
};

/// Component selector.
enum class CompSwizzle : u8 {
    Zero = 0,
    One = 1,
    Red = 4,
    Green = 5,
    Blue = 6,
    Alpha = 7,
};

/// Selector of each result component.
struct CompMapping {
    CompSwizzle r;
    CompSwizzle g;
    CompSwizzle b;
    CompSwizzle a;

    bool operator==(const CompMapping&) const = default;

    /// The value that a selector picks from four values.
    [[nodiscard]] static f32 ApplySingle(const std::array<f32, 4>& data, CompSwizzle swizzle);

    /// The four selectors packed one per byte, r lowest.
    [[nodiscard]] u32 Packed() const {
        return u32(r) | (u32(g) << 8) | (u32(b) << 16) | (u32(a) << 24);
    }
};
static_assert(sizeof(CompMapping) == 4);

/// Colour and depth export formats of the shader export unit.
enum class ShaderExportFormat : u32 {
    Zero = 0,
    R_32 = 1,
    GR_32 = 2,
    AR_32 = 3,
    ABGR_FP16 = 4,
    ABGR_UNORM16 = 5,
    ABGR_SNORM16 = 6,
    ABGR_UINT16 = 7,
    ABGR_SINT16 = 8,
    ABGR_32 = 9,
};

[[nodiscard]] std::string_view NameOf(DataFormat fmt);
[[nodiscard]] std::string_view NameOf(NumberFormat fmt);

[[nodiscard]] u32 NumComponents(DataFormat format);
[[nodiscard]] u32 NumBitsPerBlock(DataFormat format);
[[nodiscard]] u32 NumBitsPerElement(DataFormat format);

[[nodiscard]] constexpr bool IsBlockCompressed(DataFormat format) {
    return format >= DataFormat::FormatBc1 && format <= DataFormat::FormatBc7;
}

/// The data format under which the host's format tables list a layout.
[[nodiscard]] DataFormat CanonicalDataFormat(DataFormat format);
/// The number format under which the host's format tables list a pair (raw data format).
[[nodiscard]] NumberFormat CanonicalNumberFormat(NumberFormat format, DataFormat data_format);

[[nodiscard]] NumberConversion MapNumberConversion(NumberFormat num_fmt, DataFormat data_fmt);

/// Adjusts a component mapping for the channel order of the raw data format.
[[nodiscard]] CompMapping RemapSwizzle(DataFormat format, CompMapping mapping);

/// The number format of a colour target's 3-bit number type: the type's own value, except that
/// the sRGB type 6 reads as `Srgb`. Not yet canonical.
[[nodiscard]] constexpr NumberFormat ColorTargetNumberFormat(u32 number_type) {
    return number_type == 6 ? NumberFormat::Srgb : static_cast<NumberFormat>(number_type);
}

/// Component mapping of a colour render target: the standard row for its component swap (0 to 3)
/// and the component count of its raw data format, adjusted for that format's channel order. A
/// format without components (`FormatInvalid`) gives four `Zero` selectors.
[[nodiscard]] CompMapping MrtSwizzle(DataFormat raw_format, u32 comp_swap);

} // namespace AmdGpu

template <>
struct fmt::formatter<AmdGpu::DataFormat> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(AmdGpu::DataFormat fmt, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(fmt), ctx);
    }
};

template <>
struct fmt::formatter<AmdGpu::NumberFormat> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(AmdGpu::NumberFormat fmt, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(fmt), ctx);
    }
};
