// Replaces typed buffer loads and stores by raw 8-, 16- and 32-bit accesses with IR packing,
// unpacking and number conversions around them.

#include <array>

#include <fmt/format.h>

#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::Optimization {

using namespace IR;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

namespace {

// One typed buffer access after remapping: the data and number formats the lowering uses, a
// four-entry swizzle, the conversion computed from the unmapped formats, and the component count
// of the remapped data format.
struct FormatRecord {
    DataFormat data_format;
    NumberFormat number_format;
    std::array<u32, 4> selectors; // 0 zero, 1 one, 4-7 x to w
    AmdGpu::NumberConversion conversion;
    u32 num_components;
};

// Takes formats from the instruction's flags when flags.data_format is nonzero, with identity
// selectors x, y, z, w; otherwise from the buffer sharp at index Arg(0), including its destination
// selectors.
FormatRecord MakeFormatRecord(const Inst& inst, const Info& info, bool write) {
    const BufferInstInfo flags{static_cast<u32>(inst.RawFlags())};
    DataFormat raw_data;
    NumberFormat raw_number;
    std::array<u32, 4> selectors{4, 5, 6, 7};
    if (flags.data_format != 0) {
        raw_data = static_cast<DataFormat>(flags.data_format);
        raw_number = static_cast<NumberFormat>(flags.number_format);
    } else {
        const AmdGpu::Buffer buffer = info.buffers[inst.Arg(0).U32()].GetSharp(info);
        raw_data = buffer.GetDataFmt();
        raw_number = buffer.GetNumberFmt();
        selectors = {static_cast<u32>(buffer.dst_sel_x), static_cast<u32>(buffer.dst_sel_y),
                     static_cast<u32>(buffer.dst_sel_z), static_cast<u32>(buffer.dst_sel_w)};
    }
    FormatRecord record{};
    record.data_format = raw_data;
    // The two reversed packed formats are handled as their forward counterparts, and the selector
    // swaps below put the components back in place: 11_11_10 exchanges x and z, 10_10_10_2
    // reverses all four.
    if (raw_data == DataFormat::Format11_11_10) {
        record.data_format = DataFormat::Format10_11_11;
    } else if (raw_data == DataFormat::Format10_10_10_2) {
        record.data_format = DataFormat::Format2_10_10_10;
    }
    const bool is_32 = raw_data == DataFormat::Format32 || raw_data == DataFormat::Format32_32 ||
                       raw_data == DataFormat::Format32_32_32 ||
                       raw_data == DataFormat::Format32_32_32_32;
    // The lowered number format is what raw unpacking and packing use. Example: Unorm on a 32-bit
    // format reads as Uint, Uscaled as Uint, Sscaled and SnormNz as Sint, and Float on Format8 as
    // Uint.
    switch (raw_number) {
    case NumberFormat::Unorm:
        record.number_format = is_32 ? NumberFormat::Uint : NumberFormat::Unorm;
        break;
    case NumberFormat::Uscaled:
        record.number_format = NumberFormat::Uint;
        break;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        record.number_format = NumberFormat::Sint;
        break;
    case NumberFormat::Float:
        record.number_format =
            raw_data == DataFormat::Format8 ? NumberFormat::Uint : NumberFormat::Float;
        break;
    default:
        record.number_format = raw_number;
        break;
    }
    // Single-component formats have only x, so a selector asking for w is pointed at x instead:
    // {4,5,6,7} becomes {4,5,6,4}.
    switch (raw_data) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        for (u32& s : selectors) {
            s = s == 7 ? 4 : s;
        }
        break;
    case DataFormat::Format11_11_10:
        std::swap(selectors[0], selectors[2]);
        break;
    case DataFormat::Format10_10_10_2:
        std::swap(selectors[0], selectors[3]);
        std::swap(selectors[1], selectors[2]);
        break;
    default:
        break;
    }
    record.selectors = selectors;
    // Computed from the raw formats, before the remapping above.
    record.conversion = CheckedNumberConversion(raw_number, raw_data, write);
    record.num_components = AmdGpu::NumComponents(record.data_format);
    return record;
}

// Never returns: ends the translation of the shader, naming the opcode and the numeric data
// format.
[[noreturn]] void Unsupported(const Inst& inst, DataFormat format) {
    throw ShaderRefused(fmt::format("{}: Unsupported buffer data format: {}",
                                    NameOf(inst.GetOpcode()), static_cast<u32>(format)));
}

// 32-bit formats are loaded and stored as plain words, which here only Uint, Sint and Float number
// formats allow; anything else refuses the shader.
void RequireIntegerOrFloat(const Inst& inst, const FormatRecord& record) {
    if (record.number_format != NumberFormat::Uint && record.number_format != NumberFormat::Sint &&
        record.number_format != NumberFormat::Float) {
        Unsupported(inst, record.data_format);
    }
}

/// Whether the IR has pack and unpack operations for the format's number format (the builders
/// stop on any other; a guest format without them refuses the shader instead).
void RequirePackable(const Inst& inst, const FormatRecord& record) {
    const NumberFormat n = record.number_format;
    const bool integer_or_norm = n == NumberFormat::Unorm || n == NumberFormat::Snorm ||
                                 n == NumberFormat::Uint || n == NumberFormat::Sint;
    bool ok;
    switch (record.data_format) {
    case DataFormat::Format16:
    case DataFormat::Format16_16:
    case DataFormat::Format16_16_16_16:
        ok = integer_or_norm || n == NumberFormat::Float;
        break;
    case DataFormat::Format8:
    case DataFormat::Format8_8:
    case DataFormat::Format8_8_8_8:
    case DataFormat::Format2_10_10_10:
        ok = integer_or_norm;
        break;
    case DataFormat::Format10_11_11:
        ok = n == NumberFormat::Float;
        break;
    // Formats not listed, such as the 32-bit ones, pass here and are checked by the lowering's own
    // switch.
    default:
        ok = true;
        break;
    }
    if (!ok) {
        throw ShaderRefused(fmt::format("{}: buffer data format {} with number format {}",
                                        NameOf(inst.GetOpcode()),
                                        static_cast<u32>(record.data_format), static_cast<u32>(n)));
    }
}

void LowerLoad(Inst& inst, const Info& info) {
    const FormatRecord record = MakeFormatRecord(inst, info, false);
    const BufferInstInfo flags{static_cast<u32>(inst.RawFlags())};
    IREmitter ir{inst};
    const Value handle = inst.Arg(0);
    const Value address = inst.Arg(1);
    // A null sharp reads as four zeros without any memory access.
    if (record.data_format == DataFormat::FormatInvalid) {
        LOG_WARNING("Render.Recompiler", "Skipping lowering for null buffer sharp");
        inst.ReplaceUsesWith(
            ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f)));
        return;
    }
    RequirePackable(inst, record);
    const NumberFormat nfmt = record.number_format;
    Value unpacked;
    // Each case loads the raw width of one element and unpacks it into components; Format8 and
    // Format16 widen the loaded value to 32 bits first, and the extra components the unpack yields
    // are never read, since num_components limits the extracts below.
    switch (record.data_format) {
    case DataFormat::Format8:
        unpacked =
            ir.Unpack4x8(nfmt, U32{ir.UConvert(32, ir.LoadBufferU8(handle, address, flags))});
        break;
    case DataFormat::Format16:
        unpacked =
            ir.Unpack2x16(nfmt, U32{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))});
        break;
    case DataFormat::Format8_8:
        unpacked =
            ir.Unpack4x8(nfmt, U32{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))});
        break;
    case DataFormat::Format16_16:
        unpacked = ir.Unpack2x16(nfmt, U32{ir.LoadBufferU32(1, handle, address, flags)});
        break;
    case DataFormat::Format10_11_11:
        unpacked = ir.Unpack10_11_11(nfmt, U32{ir.LoadBufferU32(1, handle, address, flags)});
        break;
    case DataFormat::Format2_10_10_10:
        unpacked = ir.Unpack2_10_10_10(nfmt, U32{ir.LoadBufferU32(1, handle, address, flags)});
        break;
    case DataFormat::Format8_8_8_8:
        unpacked = ir.Unpack4x8(nfmt, U32{ir.LoadBufferU32(1, handle, address, flags)});
        break;
    // Two words, each unpacked into two components, joined into one four-component value.
    case DataFormat::Format16_16_16_16: {
        const Value words = ir.LoadBufferU32(2, handle, address, flags);
        const Value lo = ir.Unpack2x16(nfmt, U32{ir.CompositeExtract(words, 0)});
        const Value hi = ir.Unpack2x16(nfmt, U32{ir.CompositeExtract(words, 1)});
        unpacked = ir.CompositeConstruct(lo, hi);
        break;
    }
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32:
        RequireIntegerOrFloat(inst, record);
        // With one component this is a scalar F32, which the type check below uses instead of an
        // extract.
        unpacked =
            ir.LoadBufferF32(static_cast<int>(record.num_components), handle, address, flags);
        break;
    default:
        // Unsupported does not return, so unpacked is set whenever the code below runs.
        Unsupported(inst, record.data_format);
    }
    // Components past num_components are 0.0, so a two-component format reads (x, y, 0, 0) before
    // swizzling.
    Value components[4];
    for (u32 i = 0; i < 4; ++i) {
        if (i >= record.num_components) {
            components[i] = ir.Imm32(0.0f);
            continue;
        }
        const F32 value{record.num_components == 1 && unpacked.Type() == Type::F32
                            ? unpacked
                            : ir.CompositeExtract(unpacked, i)};
        components[i] = IR::ApplyReadNumberConversion(ir, value, record.conversion);
    }
    const Value vector =
        ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
    // Shuffle indices 0 to 3 pick from these constants and 4 to 7 from the loaded vector, so
    // selector 1 yields 1.0 and selectors 0, 2 and 3 yield 0.0. Example: Format16_16 with
    // selectors {4,5,0,1} returns (x, y, 0.0, 1.0).
    const Value constants =
        ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
    const auto& s = record.selectors;
    inst.ReplaceUsesWith(ir.CompositeShuffle(constants, vector, s[0], s[1], s[2], s[3]));
}

void LowerStore(Inst& inst, const Info& info) {
    const FormatRecord record = MakeFormatRecord(inst, info, true);
    const BufferInstInfo flags{static_cast<u32>(inst.RawFlags())};
    IREmitter ir{inst};
    const Value handle = inst.Arg(0);
    const Value address = inst.Arg(1);
    // A null sharp drops the store entirely.
    if (record.data_format == DataFormat::FormatInvalid) {
        LOG_WARNING("Render.Recompiler", "Skipping lowering for null buffer sharp");
        inst.Invalidate();
        return;
    }
    RequirePackable(inst, record);
    // The inverse of the selectors.
    std::array<u32, 4> inverse{};
    // For each stored component k, finds the first position whose selector reads 4+k and takes the
    // shader's value from that position; a component no selector reads keeps 0 and stores 0.0.
    // Example: selectors {5,4,0,1} give inverse {5,4,0,0}, so stored x and y come from the
    // shader's y and x, and z and w are 0.0.
    for (u32 k = 0; k < 4; ++k) {
        for (u32 position = 0; position < 4; ++position) {
            if (record.selectors[position] == 4 + k) {
                inverse[k] = 4 + position;
                break;
            }
        }
    }
    const Value constants =
        ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
    const Value swizzled =
        ir.CompositeShuffle(constants, inst.Arg(2), inverse[0], inverse[1], inverse[2], inverse[3]);
    // Only the first num_components values get the write conversion; the rest are 0.0, and the
    // pack calls below fill any lanes beyond the format with zero too.
    Value c[4];
    for (u32 i = 0; i < 4; ++i) {
        c[i] = i < record.num_components
                   ? Value{IR::ApplyWriteNumberConversion(ir, F32{ir.CompositeExtract(swizzled, i)},
                                                          record.conversion)}
                   : Value{ir.Imm32(0.0f)};
    }
    const NumberFormat nfmt = record.number_format;
    const F32 zero = ir.Imm32(0.0f);
    switch (record.data_format) {
    // Byte and 16-bit stores pack a full 32-bit word and narrow it to the stored width.
    case DataFormat::Format8:
        ir.StoreBufferU8(
            handle, address,
            U8{ir.UConvert(8, ir.Pack4x8(nfmt, ir.CompositeConstruct(c[0], zero, zero, zero)))},
            flags);
        break;
    case DataFormat::Format16:
        ir.StoreBufferU16(
            handle, address,
            U16{ir.UConvert(16, ir.Pack2x16(nfmt, ir.CompositeConstruct(c[0], zero)))}, flags);
        break;
    case DataFormat::Format8_8:
        ir.StoreBufferU16(
            handle, address,
            U16{ir.UConvert(16, ir.Pack4x8(nfmt, ir.CompositeConstruct(c[0], c[1], zero, zero)))},
            flags);
        break;
    case DataFormat::Format16_16:
        ir.StoreBufferU32(1, handle, address, ir.Pack2x16(nfmt, ir.CompositeConstruct(c[0], c[1])),
                          flags);
        break;
    case DataFormat::Format10_11_11:
        ir.StoreBufferU32(1, handle, address,
                          ir.Pack10_11_11(nfmt, ir.CompositeConstruct(c[0], c[1], c[2])), flags);
        break;
    case DataFormat::Format2_10_10_10:
        ir.StoreBufferU32(1, handle, address,
                          ir.Pack2_10_10_10(nfmt, ir.CompositeConstruct(c[0], c[1], c[2], c[3])),
                          flags);
        break;
    case DataFormat::Format8_8_8_8:
        ir.StoreBufferU32(1, handle, address,
                          ir.Pack4x8(nfmt, ir.CompositeConstruct(c[0], c[1], c[2], c[3])), flags);
        break;
    case DataFormat::Format16_16_16_16: {
        const U32 lo = ir.Pack2x16(nfmt, ir.CompositeConstruct(c[0], c[1]));
        const U32 hi = ir.Pack2x16(nfmt, ir.CompositeConstruct(c[2], c[3]));
        ir.StoreBufferU32(2, handle, address, ir.CompositeConstruct(lo, hi), flags);
        break;
    }
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32: {
        RequireIntegerOrFloat(inst, record);
        const u32 n = record.num_components;
        // A scalar for one component, otherwise a composite of exactly n components, matching the
        // count passed to StoreBufferF32.
        const Value value = n == 1   ? c[0]
                            : n == 2 ? ir.CompositeConstruct(c[0], c[1])
                            : n == 3 ? ir.CompositeConstruct(c[0], c[1], c[2])
                                     : ir.CompositeConstruct(c[0], c[1], c[2], c[3]);
        ir.StoreBufferF32(static_cast<int>(n), handle, address, value, flags);
        break;
    }
    default:
        Unsupported(inst, record.data_format);
    }
    // The typed store is removed once the raw store is emitted; a load instead stays in place and
    // only loses its users.
    inst.Invalidate();
}

} // namespace

void LowerBufferFormatToRaw(Program& program) {
    // A program that cannot hold typed buffer accesses is not walked.
    if (!IR::MayContainAny(program, {Opcode::LoadBufferFormatF32, Opcode::StoreBufferFormatF32})) {
        return;
    }
    const Info& info = program.info;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() == Opcode::LoadBufferFormatF32) {
                LowerLoad(inst, info);
            } else if (inst.GetOpcode() == Opcode::StoreBufferFormatF32) {
                LowerStore(inst, info);
            }
        }
    }
}

} // namespace Shader::Optimization
