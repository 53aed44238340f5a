/*
 * Describes the console's data formats through a table indexed by the enum value, giving names,
 * component counts and bit sizes. It maps number formats and data formats to the canonical forms
 * the host lists, and gives the conversion a shader must apply. It also builds the component
 * mapping of colour targets. Values the table or the switches do not cover go through AMDGPU_STOP,
 * which logs at critical level and then calls the assert or unreachable handler.
 */
#include "video_core/amdgpu/pixel_format.h"

#include "common/assert.h"
#include "common/log.h"

namespace AmdGpu {

namespace {

// The do-while makes the log and the handler call one statement, so the macro is safe after an
// unbraced if.
#define AMDGPU_STOP(kind, ...)                                                                     \
    do {                                                                                           \
        VT_LOG("Debug", ::spdlog::level::Critical, __VA_ARGS__);                                   \
        kind();                                                                                    \
    } while (0)

// Marks enum values that have no format (15 and 23 to 31). The size getters return it for those
// values, while NameOf stops on their empty names.
constexpr u32 kNone = 0xFFFFFFFFu;

struct FormatInfo {
    std::string_view name;
    u32 components;
    u32 bits_per_block;
    u32 bits_per_element;
};

// The row index equals the DataFormat value, so the gaps are filled with kNone rows. There are 42
// rows for values 0 to 41. For block formats, bits per element is the block size over the 16
// texels of a 4x4 block: FormatBc1 has 64 / 16 = 4.
constexpr std::array<FormatInfo, 42> kFormats = {{
    {"FormatInvalid", 0, 0, 0},
    {"Format8", 1, 8, 8},
    {"Format16", 1, 16, 16},
    {"Format8_8", 2, 16, 16},
    {"Format32", 1, 32, 32},
    {"Format16_16", 2, 32, 32},
    {"Format10_11_11", 3, 32, 32},
    {"Format11_11_10", 3, 32, 32},
    {"Format10_10_10_2", 4, 32, 32},
    {"Format2_10_10_10", 4, 32, 32},
    {"Format8_8_8_8", 4, 32, 32},
    {"Format32_32", 2, 64, 64},
    {"Format16_16_16_16", 4, 64, 64},
    {"Format32_32_32", 3, 96, 96},
    {"Format32_32_32_32", 4, 128, 128},
    {{}, 0, kNone, kNone},
    {"Format5_6_5", 3, 16, 16},
    {"Format1_5_5_5", 4, 16, 16},
    {"Format5_5_5_1", 4, 16, 16},
    {"Format4_4_4_4", 4, 16, 16},
    {"Format8_24", 2, 32, 32},
    {"Format24_8", 2, 32, 32},
    {"FormatX24_8_32", 2, 64, 64},
    {{}, 0, kNone, kNone},
    {{}, 0, kNone, kNone},
    {{}, 0, kNone, kNone},
    {{}, 0, kNone, kNone},
    {{}, 0, kNone, kNone},
    {{}, 0, kNone, kNone},
    {{}, 0, kNone, kNone},
    {{}, 0, kNone, kNone},
    {{}, 0, kNone, kNone},
    {"FormatGB_GR", 3, 16, 16},
    {"FormatBG_RG", 3, 16, 16},
    {"Format5_9_9_9", 4, 32, 32},
    {"FormatBc1", 4, 64, 4},
    {"FormatBc2", 4, 128, 8},
    {"FormatBc3", 4, 128, 8},
    {"FormatBc4", 1, 64, 4},
    {"FormatBc5", 2, 128, 8},
    {"FormatBc6", 3, 128, 8},
    {"FormatBc7", 4, 128, 8},
}};

const FormatInfo& InfoOf(DataFormat format) {
    const u32 index = static_cast<u32>(format);
    // Only values past the table stop here; gap values return their kNone row.
    if (index >= kFormats.size()) {
        AMDGPU_STOP(assert_fail_impl, "Assertion Failed!\nInvalid data format = {}", format);
    }
    return kFormats[index];
}

} // namespace

std::string_view NameOf(DataFormat fmt) {
    const u32 index = static_cast<u32>(fmt);
    // Gap values are rejected through their empty name, on top of the range check.
    if (index >= kFormats.size() || kFormats[index].name.empty()) {
        AMDGPU_STOP(unreachable_impl, "Unreachable code!");
    }
    return kFormats[index].name;
}

std::string_view NameOf(NumberFormat fmt) {
    // Any value not listed, such as 8, falls through to the stop after the switch.
    switch (fmt) {
    case NumberFormat::Unorm:
        return "Unorm";
    case NumberFormat::Snorm:
        return "Snorm";
    case NumberFormat::Uscaled:
        return "Uscaled";
    case NumberFormat::Sscaled:
        return "Sscaled";
    case NumberFormat::Uint:
        return "Uint";
    case NumberFormat::Sint:
        return "Sint";
    case NumberFormat::SnormNz:
        return "SnormNz";
    case NumberFormat::Float:
        return "Float";
    case NumberFormat::Srgb:
        return "Srgb";
    case NumberFormat::Ubnorm:
        return "Ubnorm";
    case NumberFormat::UbnormNz:
        return "UbnormNz";
    case NumberFormat::Ubint:
        return "Ubint";
    case NumberFormat::Unscaled:
        return "Unscaled";
    }
    AMDGPU_STOP(unreachable_impl, "Unreachable code!");
}

u32 NumComponents(DataFormat format) {
    return InfoOf(format).components;
}

u32 NumBitsPerBlock(DataFormat format) {
    return InfoOf(format).bits_per_block;
}

u32 NumBitsPerElement(DataFormat format) {
    return InfoOf(format).bits_per_element;
}

f32 CompMapping::ApplySingle(const std::array<f32, 4>& data, CompSwizzle swizzle) {
    // Red to Alpha pick elements 0 to 3, and Zero and One are constants. Any other byte stops.
    switch (swizzle) {
    case CompSwizzle::Zero:
        return 0.0f;
    case CompSwizzle::One:
        return 1.0f;
    case CompSwizzle::Red:
        return data[0];
    case CompSwizzle::Green:
        return data[1];
    case CompSwizzle::Blue:
        return data[2];
    case CompSwizzle::Alpha:
        return data[3];
    }
    AMDGPU_STOP(unreachable_impl, "Unreachable code!");
}

DataFormat CanonicalDataFormat(DataFormat format) {
    // The three reversed layouts are listed by the host under their mirrored counterpart;
    // RemapSwizzle corrects the channel order.
    switch (format) {
    case DataFormat::Format11_11_10:
        return DataFormat::Format10_11_11;
    case DataFormat::Format10_10_10_2:
        return DataFormat::Format2_10_10_10;
    case DataFormat::Format5_5_5_1:
        return DataFormat::Format1_5_5_5;
    default:
        return format;
    }
}

NumberFormat CanonicalNumberFormat(NumberFormat format, DataFormat data_format) {
    // Unorm on the 32-bit formats becomes Uint, Float on Format8 becomes Uint, and Srgb on Bc4 to
    // Bc6 becomes Unorm. The scaled, SnormNz and Ubnorm types become their plain integer or Unorm
    // form.
    switch (format) {
    case NumberFormat::Unorm:
        switch (data_format) {
        case DataFormat::Format32:
        case DataFormat::Format32_32:
        case DataFormat::Format32_32_32:
        case DataFormat::Format32_32_32_32:
            return NumberFormat::Uint;
        default:
            return format;
        }
    case NumberFormat::Uscaled:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        return NumberFormat::Sint;
    case NumberFormat::Float:
        return data_format == DataFormat::Format8 ? NumberFormat::Uint : format;
    case NumberFormat::Ubnorm:
        return NumberFormat::Unorm;
    case NumberFormat::Srgb:
        switch (data_format) {
        case DataFormat::FormatBc4:
        case DataFormat::FormatBc5:
        case DataFormat::FormatBc6:
            return NumberFormat::Unorm;
        default:
            return format;
        }
    default:
        return format;
    }
}

NumberConversion MapNumberConversion(NumberFormat num_fmt, DataFormat data_fmt) {
    // Every pair given a conversion other than None here is one that CanonicalNumberFormat
    // rewrites. Float on Format8, and Srgb on Bc4 and Bc5, are rewritten without any conversion.
    switch (num_fmt) {
    case NumberFormat::Unorm:
        switch (data_fmt) {
        case DataFormat::Format32:
        case DataFormat::Format32_32:
        case DataFormat::Format32_32_32:
        case DataFormat::Format32_32_32_32:
            return NumberConversion::Unorm32FromUint;
        default:
            return NumberConversion::None;
        }
    case NumberFormat::Uscaled:
        return NumberConversion::UintToFloat;
    case NumberFormat::Sscaled:
        return NumberConversion::SintToFloat;
    case NumberFormat::Ubnorm:
        return NumberConversion::UnormToBiased;
    case NumberFormat::SnormNz:
        // SnormNz is accepted only on the 8-bit and 16-bit widths; any other width stops.
        switch (data_fmt) {
        case DataFormat::Format8:
        case DataFormat::Format8_8:
        case DataFormat::Format8_8_8_8:
            return NumberConversion::Snorm8NoZero;
        case DataFormat::Format16:
        case DataFormat::Format16_16:
        case DataFormat::Format16_16_16_16:
            return NumberConversion::Snorm16NoZero;
        default:
            AMDGPU_STOP(unreachable_impl, "Unreachable code!\ndata_fmt = {}",
                        static_cast<u32>(data_fmt));
        }
    case NumberFormat::Srgb:
        return data_fmt == DataFormat::FormatBc6 ? NumberConversion::SrgbToLinear
                                                 : NumberConversion::None;
    default:
        return NumberConversion::None;
    }
}

CompMapping RemapSwizzle(DataFormat format, CompMapping m) {
    // The one-channel formats store only red, so an Alpha selector reads it as Red.
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32: {
        const auto fix = [](CompSwizzle s) {
            return s == CompSwizzle::Alpha ? CompSwizzle::Red : s;
        };
        return {fix(m.r), fix(m.g), fix(m.b), fix(m.a)};
    }
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        // These layouts store their channels reversed, so {R,G,B,A} becomes {B,G,R,A}.
        return {m.b, m.g, m.r, m.a};
    case DataFormat::Format10_10_10_2:
        return {m.a, m.b, m.g, m.r};
    case DataFormat::Format4_4_4_4:
        return {m.g, m.b, m.a, m.r};
    default:
        return m;
    }
}

CompMapping MrtSwizzle(DataFormat raw_format, u32 comp_swap) {
    constexpr auto Z = CompSwizzle::Zero;
    constexpr auto R = CompSwizzle::Red;
    constexpr auto G = CompSwizzle::Green;
    constexpr auto B = CompSwizzle::Blue;
    constexpr auto A = CompSwizzle::Alpha;
    // [component swap][component count - 1]: standard, alternative, standard reversed and
    // alternative reversed.
    static constexpr std::array<std::array<CompMapping, 4>, 4> mrt_swizzles{{
        {{{R, Z, Z, Z}, {R, G, Z, Z}, {R, G, B, Z}, {R, G, B, A}}},
        {{{G, Z, Z, Z}, {R, A, Z, Z}, {R, G, A, Z}, {B, G, R, A}}},
        {{{B, Z, Z, Z}, {G, R, Z, Z}, {B, G, R, Z}, {A, B, G, R}}},
        {{{A, Z, Z, Z}, {A, R, Z, Z}, {A, G, R, Z}, {A, R, G, B}}},
    }};
    // The count is 0 for FormatInvalid. Example: Format5_6_5 with swap 0 takes row 0, column 2,
    // {R,G,B,Z}, and RemapSwizzle turns it into {B,G,R,Z}.
    const u32 components = NumComponents(raw_format);
    if (components == 0 || components > 4) {
        return {Z, Z, Z, Z};
    }
    // Masking with 3 keeps any swap value inside the four rows.
    return RemapSwizzle(raw_format, mrt_swizzles[comp_swap & 3][components - 1]);
}

} // namespace AmdGpu
