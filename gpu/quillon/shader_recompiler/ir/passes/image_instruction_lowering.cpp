// Unpacks the operands of image instructions once resource patching has given them their slots:
// the sampling opcode, offsets, bias, depth reference, derivatives, coordinates, LOD and LOD
// clamp out of the console's packed address registers; cube coordinates; unnormalized
// coordinates; the descriptor's swizzle on storage reads and writes; number conversions.

#include <bit>
#include <cstdlib>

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
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;

namespace {

// Prefixes the opcode name to the message and throws ShaderRefused, so any refusal stops patching
// of the whole instruction instead of leaving half-rewritten arguments.
[[noreturn]] void Refuse(const Inst& inst, std::string_view what) {
    throw ShaderRefused(fmt::format("{}: {}", NameOf(inst.GetOpcode()), what));
}

bool ForceDegammaAll() {
    // The lambda runs once, on the first call, and the result is cached in the static, so changing
    // VT_FORCE_DEGAMMA_ALL later in the process has no effect; only a value starting with '1'
    // turns it on.
    static const bool value = [] {
        const char* text = std::getenv("VT_FORCE_DEGAMMA_ALL");
        return text != nullptr && text[0] == '1';
    }();
    return value;
}

// Maps the descriptor's type to the type the sampler sees: a cube is sampled as a 2D array, and an
// array type collapses to its single-layer form when the resource is not an array, e.g.
// Color2DArray with is_array false gives Color2D.
ImageType ViewType(ImageType type, bool is_array) {
    switch (type) {
    case ImageType::Cube:
        return ImageType::Color2DArray;
    case ImageType::Color1DArray:
        return is_array ? type : ImageType::Color1D;
    case ImageType::Color2DArray:
        return is_array ? type : ImageType::Color2D;
    case ImageType::Color2DMsaaArray:
        return is_array ? type : ImageType::Color2DMsaa;
    default:
        return type;
    }
}

// Converts only the three colour channels; the fourth channel is passed through unchanged.
Value ApplyForceDegamma(IREmitter& ir, const Value& color) {
    const F32 r = IR::ApplyGammaToLinear(ir, F32{ir.CompositeExtract(color, 0)});
    const F32 g = IR::ApplyGammaToLinear(ir, F32{ir.CompositeExtract(color, 1)});
    const F32 b = IR::ApplyGammaToLinear(ir, F32{ir.CompositeExtract(color, 2)});
    return ir.CompositeConstruct(r, g, b, ir.CompositeExtract(color, 3));
}

bool NeedsDegamma(NumberFormat num_format, DataFormat data_format) {
    const bool bc456 = data_format == DataFormat::FormatBc4 ||
                       data_format == DataFormat::FormatBc5 || data_format == DataFormat::FormatBc6;
    // This test runs before the forced check, so an Srgb format outside BC4/5/6 is never
    // degammaed, even with the environment override set.
    if (num_format == NumberFormat::Srgb && !bc456) {
        return false;
    }
    // The override accepts any remaining number and data format, including the Srgb BC4/5/6 cases
    // that got past the first test.
    if (ForceDegammaAll()) {
        return true;
    }
    // Without the override, only Unorm and Ubnorm formats from the list below qualify, so Srgb
    // BC4/5/6 ends up false here.
    if (num_format != NumberFormat::Unorm && num_format != NumberFormat::Ubnorm) {
        return false;
    }
    switch (static_cast<u32>(data_format)) {
    case static_cast<u32>(DataFormat::Format8):
    case static_cast<u32>(DataFormat::Format8_8):
    case static_cast<u32>(DataFormat::Format8_8_8_8):
    case static_cast<u32>(DataFormat::Format5_6_5):
    case static_cast<u32>(DataFormat::Format1_5_5_5):
    case static_cast<u32>(DataFormat::Format5_5_5_1):
    case static_cast<u32>(DataFormat::Format4_4_4_4):
    case static_cast<u32>(DataFormat::FormatBc1):
    case static_cast<u32>(DataFormat::FormatBc2):
    case static_cast<u32>(DataFormat::FormatBc3):
    case static_cast<u32>(DataFormat::FormatBc7):
    case 57:
    case 58:
        return true;
    default:
        return false;
    }
}

/// The selectors of a descriptor as shuffle indices over ((0.0, 1.0, 0.0, 0.0), value).
std::array<u32, 4> ReadShuffle(const AmdGpu::CompMapping& map) {
    return {static_cast<u32>(map.r), static_cast<u32>(map.g), static_cast<u32>(map.b),
            static_cast<u32>(map.a)};
}

/// The inverse: memory component k takes the value component that selects it, else 0.0.
std::array<u32, 4> WriteShuffle(const AmdGpu::CompMapping& map) {
    const std::array<u32, 4> read = ReadShuffle(map);
    std::array<u32, 4> write{};
    // Example: read indices {6,5,4,7}. For k=0 the selector equal to 4 sits at position 2, so
    // write[0]=6; every memory component gets its value this way.
    for (u32 k = 0; k < 4; ++k) {
        write[k] = 0;
        for (u32 position = 0; position < 4; ++position) {
            // When two positions select the same memory component, the break keeps the first. A
            // component that no position selects stays at index 0, which picks the constant 0.0.
            if (read[position] == 4 + k) {
                write[k] = 4 + position;
                break;
            }
        }
    }
    return write;
}

// An empty value becomes a default U32, so an absent LOD or sample index reaches ImageRead as no
// operand rather than as zero.
U32 Optional(const Value& value) {
    return value.IsEmpty() ? U32{} : U32{value};
}

Value Shuffle(IREmitter& ir, const Value& value, const std::array<u32, 4>& indices) {
    // Indices 0 to 3 pick from these constants (index 1 gives 1.0, the others 0.0), and indices 4
    // to 7 pick components of value.
    const Value constants =
        ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
    return ir.CompositeShuffle(constants, value, indices[0], indices[1], indices[2], indices[3]);
}

} // namespace

Value FixCubeCoords(IREmitter& ir, const AmdGpu::Image& descriptor, const Value& x, const Value& y,
                    const Value& face) {
    // A non-cube descriptor passes x, y and face through unchanged as a three-component vector.
    if (static_cast<ImageType>(descriptor.type) != ImageType::Cube) {
        return ir.CompositeConstruct(x, y, face);
    }
    const F32 x_shifted{ir.FPSub(F32{x}, ir.Imm32(1.0f))};
    const F32 y_shifted{ir.FPSub(F32{y}, ir.Imm32(1.0f))};
    const F32 cube_index{ir.FPFloor(F32{ir.FPDiv(F32{face}, ir.Imm32(8.0f))})};
    // layer = face - 2*floor(face/8). Face 3 stays 3, and face 10 gives floor(1.25)=1 and 10-2=8.
    const F32 layer{ir.FPFma(cube_index, ir.Imm32(-2.0f), F32{face})};
    return ir.CompositeConstruct(x_shifted, y_shifted, layer);
}

namespace {

// Reads the operands in a fixed order through the cursor n: packed offsets, bias, depth reference,
// derivatives, coordinates, then LOD or clamp. Each present operand takes the next address
// component, so reordering these blocks would shift every later operand.
void PatchImageSampleArgs(Inst& inst, Info& info, const ImageResource& image,
                          const AmdGpu::Image& descriptor) {
    // The low 16 bits of the handle pick the image and the high 16 bits pick the sampler.
    const u32 slots = inst.Arg(0).U32();
    const AmdGpu::Sampler sampler = info.samplers[slots >> 16].GetSharp(info);
    TextureInstInfo flags{static_cast<u32>(inst.RawFlags())};
    const ImageType view = ViewType(static_cast<ImageType>(descriptor.type), image.is_array);
    IREmitter ir{inst};

    // Components 0 to 11 are the four lanes of the composites in arguments 2, 3 and 4 (index 6 is
    // lane 2 of Arg(3)), and component 12 is Arg(5) itself.
    const auto component = [&](u32 index) -> F32 {
        if (index > 12) {
            Refuse(inst, "address component past the last register");
        }
        if (index == 12) {
            return F32{inst.Arg(5)};
        }
        const Value group = inst.Arg(2 + index / 4);
        if (group.IsImmediate()) {
            Refuse(inst, "address registers are not a composite");
        }
        return F32{group.Inst()->Arg(index % 4)};
    };
    u32 n = 0;

    // Offsets: signed 6-bit fields at bits 0, 8 and 16 of the first register.
    Value offsets;
    if (flags.offset_operand) {
        u32 count;
        switch (view) {
        case ImageType::Color2D:
        case ImageType::Color2DArray:
        case ImageType::Color2DMsaa:
            count = 2;
            break;
        case ImageType::Color3D:
            count = 3;
            break;
        case ImageType::Color1D:
        case ImageType::Color1DArray:
            count = 1;
            break;
        default:
            Refuse(inst, "offsets on this image type");
        }
        const Value packed = component(0);
        Value fields[3];
        for (u32 i = 0; i < count; ++i) {
            if (packed.IsImmediate()) {
                const u32 bits = std::bit_cast<u32>(packed.F32());
                // Shifting the 6-bit field at bit 8*i to the top and then arithmetic-shifting down
                // by 26 sign-extends it. For i=1 and bits 0x3F00, the shift left by 18 gives
                // 0xFC000000, and >>26 gives -1.
                const s32 field = static_cast<s32>(bits << (26 - 8 * i)) >> 26;
                fields[i] = ir.Imm32(field);
            } else {
                // A dynamic offset register must come from a U32-to-F32 bit cast, so the fields
                // can be taken from the original integer with a signed BitFieldExtract.
                if (packed.Inst()->GetOpcode() != Opcode::BitCastF32U32) {
                    Refuse(inst, "offset register is not a bit cast");
                }
                const U32 word{packed.Inst()->Arg(0)};
                fields[i] = ir.BitFieldExtract(word, ir.Imm32(8 * i), ir.Imm32(6u), true);
            }
        }
        offsets = count == 1   ? fields[0]
                  : count == 2 ? ir.CompositeConstruct(fields[0], fields[1])
                               : ir.CompositeConstruct(fields[0], fields[1], fields[2]);
        // All offsets share the single register 0, so the cursor moves past it once, however many
        // fields were read.
        n = 1;
    }
    F32 bias;
    if (flags.bias_operand) {
        bias = component(n++);
    }
    F32 reference;
    if (flags.depth_compare) {
        reference = component(n++);
    }
    Value ddx;
    Value ddy;
    if (flags.gradient_operands) {
        switch (view) {
        case ImageType::Color2D:
        case ImageType::Color2DArray:
        case ImageType::Color2DMsaa:
            ddx = ir.CompositeConstruct(component(n), component(n + 1));
            ddy = ir.CompositeConstruct(component(n + 2), component(n + 3));
            n += 4;
            break;
        case ImageType::Color3D:
            ddx = ir.CompositeConstruct(component(n), component(n + 1), component(n + 2));
            ddy = ir.CompositeConstruct(component(n + 3), component(n + 4), component(n + 5));
            n += 6;
            break;
        case ImageType::Color1D:
        case ImageType::Color1DArray:
            ddx = component(n);
            ddy = component(n + 1);
            n += 2;
            break;
        default:
            Refuse(inst, "derivatives on this image type");
        }
    }

    const bool msaa = view == ImageType::Color2DMsaa || view == ImageType::Color2DMsaaArray;
    bool unnormalized;
    bool query;
    // A sampler that forces unnormalized coordinates overrides the instruction flag. The size is
    // then needed only for non-MSAA views, because MSAA reads take the unnormalized value directly
    // as a texel index.
    if (sampler.force_unnormalized) {
        unnormalized = true;
        query = !msaa;
    } else {
        unnormalized = flags.unnormalized;
        // The size is queried only when exactly one of the two applies: unnormalized coordinates
        // need dividing, and normalized MSAA coordinates need scaling to texels.
        query = unnormalized != msaa;
    }
    const Value handle = inst.Arg(0);
    Value size;
    if (query) {
        size = ir.ImageQueryDimension(handle, ir.Imm32(0u), ir.Imm1(false), flags);
    }
    // Example with width 256: an unnormalized x=64 becomes 64/256 = 0.25. On an MSAA view 128
    // wide, a normalized 0.5 becomes uint(0.5*128) = 64.
    const auto coordinate = [&](u32 index, u32 axis) -> Value {
        const F32 c = component(index);
        if (msaa && unnormalized) {
            return ir.ConvertFToU(32, c);
        }
        const auto extent = [&] {
            return F32{ir.ConvertUToF(32, 32, ir.CompositeExtract(size, axis))};
        };
        if (msaa) {
            return ir.ConvertFToU(32, F32{ir.FPMul(c, extent())});
        }
        if (unnormalized) {
            return ir.FPDiv(c, extent());
        }
        return c;
    };
    Value coords;
    switch (view) {
    case ImageType::Color1D:
        coords = coordinate(n, 0);
        n += 1;
        break;
    case ImageType::Color3D:
        coords =
            ir.CompositeConstruct(coordinate(n, 0), coordinate(n + 1, 1), coordinate(n + 2, 2));
        n += 3;
        break;
    // This case also covers cube descriptors, which ViewType turns into Color2DArray. The layer or
    // face component goes through component, not coordinate, so it is never scaled by an extent.
    case ImageType::Color2DArray:
        coords =
            FixCubeCoords(ir, descriptor, coordinate(n, 0), coordinate(n + 1, 1), component(n + 2));
        n += 3;
        break;
    case ImageType::Color2D:
    case ImageType::Color1DArray:
    case ImageType::Color2DMsaa:
        coords = ir.CompositeConstruct(coordinate(n, 0), coordinate(n + 1, 1));
        n += 2;
        break;
    // Color2DMsaaArray and the remaining types are refused here even when no earlier operand
    // checked the type.
    default:
        Refuse(inst, "sampling of this image type");
    }

    F32 lod;
    bool explicit_lod = false;
    if (flags.lod_operand) {
        if (flags.clamp_operand) {
            Refuse(inst, "LOD together with a LOD clamp");
        }
        lod = component(n++);
        explicit_lod = true;
    } else if (flags.level_zero) {
        lod = ir.Imm32(0.0f);
        explicit_lod = true;
    }
    F32 lod_clamp;
    if (flags.clamp_operand) {
        // The clamp is the last operand, so n is not advanced after it.
        lod_clamp = component(n);
    }

    Value result;
    // The branches are tried in priority order. MSAA views become a texel fetch of mip 0 and
    // ignore offsets, bias and LOD; bias is used only by the implicit-LOD samples.
    if (msaa) {
        result = ir.ImageRead(handle, coords, U32{}, ir.Imm32(0u), flags);
    } else if (flags.gather) {
        result = flags.depth_compare ? ir.ImageGatherDref(handle, coords, offsets, reference, flags)
                                     : ir.ImageGather(handle, coords, offsets, flags);
    } else if (flags.gradient_operands) {
        result = ir.ImageGradient(handle, coords, ddx, ddy, offsets, lod_clamp, flags);
    } else if (flags.depth_compare) {
        result =
            explicit_lod
                ? ir.ImageSampleDrefExplicitLod(handle, coords, reference, lod, offsets, flags)
                : ir.ImageSampleDrefImplicitLod(handle, coords, reference, bias, offsets, flags);
    } else {
        result = explicit_lod ? ir.ImageSampleExplicitLod(handle, coords, lod, offsets, flags)
                              : ir.ImageSampleImplicitLod(handle, coords, bias, offsets, flags);
    }
    const auto num_format = static_cast<NumberFormat>(descriptor.num_format);
    const auto data_format = static_cast<DataFormat>(descriptor.data_format);
    result = IR::ApplyReadNumberConversionVec4(
        ir, result, CheckedNumberConversion(num_format, data_format, false));
    // Degamma runs after the format's own number conversion and only when the sampler asks for it.
    if (sampler.force_degamma && NeedsDegamma(num_format, data_format)) {
        result = ApplyForceDegamma(ir, result);
    }
    inst.ReplaceUsesWith(result);
}

} // namespace

AmdGpu::NumberConversion CheckedNumberConversion(NumberFormat num_format, DataFormat data_format,
                                                 bool write) {
    // SnormNz is accepted only with the 8- and 16-bit-per-component formats listed; any other data
    // format refuses the shader.
    if (num_format == NumberFormat::SnormNz) {
        switch (data_format) {
        case DataFormat::Format8:
        case DataFormat::Format8_8:
        case DataFormat::Format8_8_8_8:
        case DataFormat::Format16:
        case DataFormat::Format16_16:
        case DataFormat::Format16_16_16_16:
            break;
        default:
            throw ShaderRefused(fmt::format("no number conversion for SnormNz data format {}",
                                            static_cast<u32>(data_format)));
        }
    }
    const AmdGpu::NumberConversion conversion =
        AmdGpu::MapNumberConversion(num_format, data_format);
    // Writes to a format that maps to SrgbToLinear are refused, while reads of the same format are
    // allowed.
    if (write && conversion == AmdGpu::NumberConversion::SrgbToLinear) {
        throw ShaderRefused(
            fmt::format("write to an sRGB-converted format {}", static_cast<u32>(data_format)));
    }
    return conversion;
}

void PatchImageArgs(Inst& inst, Info& info) {
    const Opcode op = inst.GetOpcode();
    // Dimension queries keep their arguments as they are; every other image opcode has its image
    // slot in the low 16 bits of argument 0.
    if (op == Opcode::ImageQueryDimensions) {
        return;
    }
    const u32 slots = inst.Arg(0).U32();
    const ImageResource& image = info.images[slots & 0xFFFF];
    const AmdGpu::Image descriptor = image.GetSharp(info);
    if (op == Opcode::ImageSampleRaw) {
        PatchImageSampleArgs(inst, info, image, descriptor);
        return;
    }
    TextureInstInfo flags{static_cast<u32>(inst.RawFlags())};
    const Value group = inst.Arg(1);
    if (group.IsImmediate()) {
        Refuse(inst, "coordinates are not a composite");
    }
    // Components past the producer's argument count read as 0u, so a short coordinate composite
    // gets a zero LOD or sample index instead of failing.
    const auto c = [&](u32 i) -> Value {
        const Inst* const producer = group.Inst();
        return i < producer->NumArgs() ? producer->Arg(i) : Value{0u};
    };
    IREmitter ir{inst};
    const auto type = static_cast<ImageType>(descriptor.type);
    const bool is_array = image.is_array;
    Value coords;
    Value extra;
    bool msaa = false;
    Value sample;
    switch (type) {
    // Cube coordinates stay as three raw components with the LOD or sample index after them;
    // FixCubeCoords is not applied on this path.
    case ImageType::Cube:
        coords = ir.CompositeConstruct(c(0), c(1), c(2));
        extra = c(3);
        break;
    case ImageType::Color1D:
        coords = c(0);
        extra = c(1);
        break;
    case ImageType::Color1DArray:
        if (is_array) {
            coords = ir.CompositeConstruct(c(0), c(1));
            extra = c(2);
        } else {
            coords = c(0);
            extra = c(1);
        }
        break;
    case ImageType::Color2D:
        coords = ir.CompositeConstruct(c(0), c(1));
        extra = c(2);
        break;
    case ImageType::Color2DArray:
        if (is_array) {
            coords = ir.CompositeConstruct(c(0), c(1), c(2));
            extra = c(3);
        } else {
            coords = ir.CompositeConstruct(c(0), c(1));
            extra = c(2);
        }
        break;
    case ImageType::Color3D:
        coords = ir.CompositeConstruct(c(0), c(1), c(2));
        extra = c(3);
        break;
    case ImageType::Color2DMsaaArray:
        if (is_array) {
            if (flags.lod_operand) {
                Refuse(inst, "mip level on a multisampled array");
            }
            coords = ir.CompositeConstruct(c(0), c(1), c(2));
            extra = c(3);
            msaa = true;
            break;
        }
        // A non-array Color2DMsaaArray resource is handled like Color2DMsaa.
        [[fallthrough]];
    case ImageType::Color2DMsaa:
        coords = ir.CompositeConstruct(c(0), c(1));
        msaa = true;
        if (!flags.lod_operand) {
            extra = c(2);
            break;
        }
        // A mip operand on an MSAA image is tolerated only as an immediate zero, and the sample
        // index then moves from c(2) to c(3).
        if (!c(2).IsImmediate() || c(2).RawU32() != 0) {
            Refuse(inst, "Encountered a _mip instruction with MSAA image, and mipid is non-zero");
        }
        LOG_WARNING("Render.Recompiler",
                    "Encountered a _mip instruction with MSAA image, and mipid is 0, skipping LoD");
        extra = c(3);
        flags.lod_operand = 0;
        // The cleared LOD flag is written back to the instruction, so later stages see no LOD
        // operand either.
        inst.SetFlags(flags.raw);
        break;
    default:
        Refuse(inst, fmt::format("Unknown image type {}", static_cast<u32>(type)));
    }
    Value lod;
    // The LOD is also dropped when the image's mip_mode is 2 or the image is multisampled, so it
    // reaches the instruction as an empty value.
    if (flags.lod_operand && image.mip_mode != 2 && !msaa) {
        lod = extra;
    }
    if (msaa) {
        sample = extra;
    }
    // This is computed before any argument is changed, so a refused write leaves the instruction
    // as it was.
    const auto conversion = CheckedNumberConversion(
        static_cast<NumberFormat>(descriptor.num_format),
        static_cast<DataFormat>(descriptor.data_format), op == Opcode::ImageWrite);
    const AmdGpu::CompMapping map = descriptor.DstSelect();
    if (op == Opcode::ImageRead) {
        Value result = ir.ImageRead(inst.Arg(0), coords, Optional(lod), Optional(sample), flags);
        // The descriptor's swizzle is applied only to images that are also written; the number
        // conversion runs after the swizzle.
        if (image.is_written) {
            result = Shuffle(ir, result, ReadShuffle(map));
        }
        result = IR::ApplyReadNumberConversionVec4(ir, result, conversion);
        inst.ReplaceUsesWith(result);
        return;
    }
    // Opcodes other than read and write only get their coordinates repacked. A write also takes
    // the LOD and sample, and its value is swizzled back into memory order before the write
    // conversion.
    inst.SetArg(1, coords);
    if (op == Opcode::ImageWrite) {
        inst.SetArg(2, lod);
        inst.SetArg(3, sample);
        const Value value = Shuffle(ir, inst.Arg(4), WriteShuffle(map));
        inst.SetArg(4, IR::ApplyWriteNumberConversionVec4(ir, value, conversion));
    }
}

} // namespace Shader::Optimization
