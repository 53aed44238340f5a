// Image sampling, gathering, fetching, storage reads and writes, and queries. The handle names
// the image record in bits 0-15 and the sampler in bits 16-31.

#include <boost/container/static_vector.hpp>

#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/frontend/fatal.h"
#include "shader_recompiler/ir/inst_info.h"

namespace Shader::Backend::SPIRV {

namespace {

/// The image operands of one instruction, added in increasing mask-bit order.
class ImageOperands {
public:
    // Emits SPIR-V for image sampling, gathering, fetching, storage reads and writes, and size and
    // level queries. Each emitter first finds the image record with Texture and collects its
    // optional image operands in an ImageOperands, where each Add ORs one bit into the mask and
    // appends the matching Ids. It then loads the image, or joins it with its sampler through
    // SampledImage, and issues one image instruction with that mask and list. Integer-format
    // results are bitcast to float vectors by ResultToFloat, and integer texels are bitcast back
    // before a write. Images bound with one view per mip level are loaded through LoadImage or
    // LoadLevel, which index the array of views.
    void Add(spv::ImageOperandsMask bit, Id value) {
        mask = static_cast<spv::ImageOperandsMask>(static_cast<u32>(mask) | static_cast<u32>(bit));
        operands.push_back(value);
    }
    // Two-Id operands such as Grad set one mask bit and append both Ids in order, here the x
    // derivatives then the y derivatives.
    void Add(spv::ImageOperandsMask bit, Id value1, Id value2) {
        Add(bit, value1);
        operands.push_back(value2);
    }

    // An empty offset adds nothing. An immediate, or a vector built only from immediates, becomes
    // ConstOffset. Anything else becomes a runtime Offset when the instruction allows it, and is
    // otherwise dropped with a warning.
    void AddOffset(EmitContext& ctx, const IR::Value& offset, bool runtime_offset_allowed) {
        if (offset.IsEmpty()) {
            return;
        }
        if (offset.IsImmediate()) {
            // The raw bits are read as signed, so 0xFFFFFFFF becomes an offset of -1.
            const s32 value = static_cast<s32>(offset.RawU32());
            Add(spv::ImageOperandsMask::ConstOffset, ctx.ConstS32(value));
            return;
        }
        IR::Inst* const inst = offset.InstRecursive();
        // Only a two- or three-component construct with all-immediate arguments folds to a
        // constant vector. Other opcodes fall through to the runtime path.
        if (inst->AreAllArgsImmediates()) {
            switch (inst->GetOpcode()) {
            case IR::Opcode::CompositeConstructU32x2:
            case IR::Opcode::CompositeConstructU32x3: {
                // A capacity of three covers the largest construct handled here.
                boost::container::static_vector<s32, 3> values;
                for (size_t i = 0; i < inst->NumArgs(); ++i) {
                    values.push_back(static_cast<s32>(inst->Arg(i).RawU32()));
                }
                Add(spv::ImageOperandsMask::ConstOffset,
                    ctx.ConstS32x(std::span<const s32>(values.data(), values.size())));
                return;
            }
            default:
                break;
            }
        }
        if (runtime_offset_allowed) {
            const Id id = ctx.Def(offset);
            // A null Id from Def adds no operand and leaves the mask unchanged.
            if (id) {
                Add(spv::ImageOperandsMask::Offset, id);
            }
        } else {
            LOG_WARNING("Render.Vulkan",
                        "Runtime offset provided to unsupported image sample instruction");
        }
    }

    // Starts empty, and each Add ORs in one bit.
    spv::ImageOperandsMask mask{};
    // At most four Ids fit. Grad plus an offset is the most any emitter in this file adds, and it
    // uses three.
    boost::container::static_vector<Id, 4> operands;
};

const EmitContext::TextureDefinition& Texture(EmitContext& ctx, u32 handle) {
    // The low 16 bits index ctx.images. An index past the end fails an assertion instead of
    // reading out of range.
    const u32 index = handle & 0xFFFF;
    if (index >= ctx.images.size()) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nimage handle {} of {}", index, ctx.images.size());
    }
    return ctx.images[index];
}

Id LoadImage(EmitContext& ctx, const EmitContext::TextureDefinition& texture) {
    // For a per-level binding the variable is an array of views, so an access chain picks element
    // 0 before the load.
    if (texture.is_mip_storage) {
        // A per-level binding samples and reads its first level.
        return ctx.OpLoad(texture.image_type,
                          ctx.OpAccessChain(texture.pointer_type, texture.id, ctx.u32_zero_value));
    }
    return ctx.OpLoad(texture.image_type, texture.id);
}

/// The view of one level of an image bound with one view per level.
Id LoadLevel(EmitContext& ctx, const EmitContext::TextureDefinition& texture, Id level) {
    // The level Id indexes the array of views directly. This needs a record with is_mip_storage
    // set and a level within the array.
    return ctx.OpLoad(texture.image_type,
                      ctx.OpAccessChain(texture.pointer_type, texture.id, level));
}

Id SampledImage(EmitContext& ctx, u32 handle) {
    const auto& texture = Texture(ctx, handle);
    // The sampler index comes from the handle's high 16 bits and is range-checked against
    // ctx.samplers, like the image index.
    const u32 sampler_index = handle >> 16;
    if (sampler_index >= ctx.samplers.size()) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nsampler handle {} of {}", sampler_index,
                           ctx.samplers.size());
    }
    const Id image = LoadImage(ctx, texture);
    const Id sampler = ctx.OpLoad(ctx.sampler_type, ctx.samplers[sampler_index]);
    // The combined image-sampler has type texture.sampled_type. Each call loads a new image and
    // sampler.
    return ctx.OpSampledImage(texture.sampled_type, image, sampler);
}

Id ResultToFloat(EmitContext& ctx, const EmitContext::TextureDefinition& texture, Id result,
                 u32 count) {
    // Integer-format images return integer vectors. The bitcast keeps the bits and gives the IR
    // the float vector it works with, and count picks the scalar or vec4 type.
    return texture.is_integer ? ctx.OpBitcast(ctx.F32[count], result) : result;
}

} // namespace

void EmitImageHandle(EmitContext&) {
    SHADER_UNREACHABLE("Unreachable code!\nImageHandle reached the backend");
}

void EmitImageSampleRaw(EmitContext&) {
    SHADER_UNREACHABLE("Unreachable code!\nImageSampleRaw reached the backend");
}

Id EmitImageSampleImplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id bias,
                              const IR::Value& offset) {
    const auto& texture = Texture(ctx, handle);
    ImageOperands operands;
    // A null bias Id means no Bias operand.
    if (bias) {
        operands.Add(spv::ImageOperandsMask::Bias, bias);
    }
    // Sampling refuses runtime offsets, so only constant offsets reach this instruction.
    operands.AddOffset(ctx, offset, false);
    const Id sampled = SampledImage(ctx, handle);
    const Id result = ctx.Op(
        spv::Op::OpImageSampleImplicitLod, (*texture.data_types)[4], sampled, coords, operands.mask,
        std::span<const Id>(operands.operands.data(), operands.operands.size()));
    return ResultToFloat(ctx, texture, result, 4);
}

Id EmitImageSampleExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod,
                              const IR::Value& offset) {
    const auto& texture = Texture(ctx, handle);
    ImageOperands operands;
    // Explicit-LOD sampling always needs a Lod operand, so level 0.0 is used when none is given.
    operands.Add(spv::ImageOperandsMask::Lod, lod ? lod : ctx.f32_zero_value);
    operands.AddOffset(ctx, offset, false);
    const Id sampled = SampledImage(ctx, handle);
    const Id result = ctx.Op(
        spv::Op::OpImageSampleExplicitLod, (*texture.data_types)[4], sampled, coords, operands.mask,
        std::span<const Id>(operands.operands.data(), operands.operands.size()));
    return ResultToFloat(ctx, texture, result, 4);
}

Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id dref,
                                  Id bias, const IR::Value& offset) {
    const auto& texture = Texture(ctx, handle);
    ImageOperands operands;
    if (bias) {
        operands.Add(spv::ImageOperandsMask::Bias, bias);
    }
    operands.AddOffset(ctx, offset, false);
    const Id sampled = SampledImage(ctx, handle);
    // A depth comparison yields one float (data_types index 1), so the result is widened to a vec4
    // with zeros in y, z and w.
    Id result = ctx.Op(spv::Op::OpImageSampleDrefImplicitLod, (*texture.data_types)[1], sampled,
                       coords, dref, operands.mask,
                       std::span<const Id>(operands.operands.data(), operands.operands.size()));
    result = ResultToFloat(ctx, texture, result, 1);
    return ctx.OpCompositeConstruct(ctx.F32[4], result, ctx.f32_zero_value, ctx.f32_zero_value,
                                    ctx.f32_zero_value);
}

Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id dref,
                                  Id lod, const IR::Value& offset) {
    const auto& texture = Texture(ctx, handle);
    ImageOperands operands;
    operands.Add(spv::ImageOperandsMask::Lod, lod ? lod : ctx.f32_zero_value);
    operands.AddOffset(ctx, offset, false);
    const Id sampled = SampledImage(ctx, handle);
    Id result = ctx.Op(spv::Op::OpImageSampleDrefExplicitLod, (*texture.data_types)[1], sampled,
                       coords, dref, operands.mask,
                       std::span<const Id>(operands.operands.data(), operands.operands.size()));
    result = ResultToFloat(ctx, texture, result, 1);
    return ctx.OpCompositeConstruct(ctx.F32[4], result, ctx.f32_zero_value, ctx.f32_zero_value,
                                    ctx.f32_zero_value);
}

Id EmitImageGather(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,
                   const IR::Value& offset) {
    const auto& texture = Texture(ctx, handle);
    // The IR instruction's raw flags carry the gather channel, which becomes the component operand
    // selecting the channel gathered from each texel.
    const IR::TextureInstInfo info{static_cast<u32>(inst->RawFlags())};
    ImageOperands operands;
    // Gathers accept a runtime offset, unlike the sample emitters.
    operands.AddOffset(ctx, offset, true);
    const Id sampled = SampledImage(ctx, handle);
    const Id component = ctx.ConstU32(static_cast<u32>(info.gather_channel));
    const Id result = ctx.Op(
        spv::Op::OpImageGather, (*texture.data_types)[4], sampled, coords, component, operands.mask,
        std::span<const Id>(operands.operands.data(), operands.operands.size()));
    return ResultToFloat(ctx, texture, result, 4);
}

Id EmitImageGatherDref(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, const IR::Value& offset,
                       Id dref) {
    const auto& texture = Texture(ctx, handle);
    ImageOperands operands;
    operands.AddOffset(ctx, offset, true);
    const Id sampled = SampledImage(ctx, handle);
    const Id result = ctx.Op(
        spv::Op::OpImageDrefGather, (*texture.data_types)[4], sampled, coords, dref, operands.mask,
        std::span<const Id>(operands.operands.data(), operands.operands.size()));
    return ResultToFloat(ctx, texture, result, 4);
}

Id EmitImageGradient(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id derivatives_dx,
                     Id derivatives_dy, const IR::Value& offset, const IR::Value&) {
    const auto& texture = Texture(ctx, handle);
    ImageOperands operands;
    // Grad is used only when both derivatives exist. Otherwise the sample falls back to an
    // explicit level 0.
    if (derivatives_dx && derivatives_dy) {
        operands.Add(spv::ImageOperandsMask::Grad, derivatives_dx, derivatives_dy);
    } else {
        operands.Add(spv::ImageOperandsMask::Lod, ctx.f32_zero_value);
    }
    operands.AddOffset(ctx, offset, false);
    const Id sampled = SampledImage(ctx, handle);
    const Id result = ctx.Op(
        spv::Op::OpImageSampleExplicitLod, (*texture.data_types)[4], sampled, coords, operands.mask,
        std::span<const Id>(operands.operands.data(), operands.operands.size()));
    return ResultToFloat(ctx, texture, result, 4);
}

Id EmitImageQueryDimensions(EmitContext& ctx, IR::Inst*, u32 handle, Id lod, bool has_mips) {
    const auto& texture = Texture(ctx, handle);
    const Id image = LoadImage(ctx, texture);
    const Id zero = ctx.u32_zero_value;
    // The level count is 0 for storage images and for queries made without mips.
    // OpImageQueryLevels is issued only for sampled images that have mips.
    const Id levels =
        has_mips && !texture.is_storage ? ctx.OpImageQueryLevels(ctx.U32[1], image) : zero;
    // size(n) returns a scalar for n = 1 and an n-vector otherwise. Storage images are queried
    // without a level, and sampled ones at lod, or at level 0 when lod is null.
    const auto size = [&](u32 count) {
        const Id type = count == 1 ? ctx.U32[1] : ctx.U32[count];
        if (texture.is_storage) {
            return ctx.OpImageQuerySize(type, image);
        }
        return ctx.OpImageQuerySizeLod(type, image, lod ? lod : zero);
    };
    const auto extract = [&](Id vector, u32 index) {
        return ctx.OpCompositeExtract(ctx.U32[1], vector, index);
    };
    // Every listed view type yields a uvec4 of width, height, depth or layer count, and levels,
    // with unused slots set to 0. A 2D array of 256x128 with 6 layers and 9 levels gives (256,
    // 128, 6, 9).
    switch (texture.view_type) {
    case AmdGpu::ImageType::Color1D:
        return ctx.OpCompositeConstruct(ctx.U32[4], size(1), zero, zero, levels);
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Color1DArray: {
        const Id s = size(2);
        return ctx.OpCompositeConstruct(ctx.U32[4], extract(s, 0), extract(s, 1), zero, levels);
    }
    case AmdGpu::ImageType::Color3D:
    case AmdGpu::ImageType::Color2DArray: {
        const Id s = size(3);
        return ctx.OpCompositeConstruct(ctx.U32[4], extract(s, 0), extract(s, 1), extract(s, 2),
                                        levels);
    }
    case AmdGpu::ImageType::Color2DMsaa: {
        // Multisampled images are queried with OpImageQuerySize, without a level, rather than
        // through size().
        const Id s = ctx.OpImageQuerySize(ctx.U32[2], image);
        return ctx.OpCompositeConstruct(ctx.U32[4], extract(s, 0), extract(s, 1), zero, levels);
    }
    // Any view type not listed above is a fatal error.
    default:
        SHADER_UNREACHABLE("Unreachable code!\nImageQueryDimensions of view type {}",
                           static_cast<u32>(texture.view_type));
    }
}

Id EmitImageQueryLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords) {
    const Id sampled = SampledImage(ctx, handle);
    // Returns a vec2 holding the mipmap level that would be accessed and the computed LOD, using
    // the combined image and sampler.
    return ctx.OpImageQueryLod(ctx.F32[2], sampled, coords);
}

Id EmitImageRead(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, Id ms) {
    const auto& texture = Texture(ctx, handle);
    // An image bound with one view per level reads the named level through its view, at the
    // view's level 0.
    const bool level_view = lod && texture.is_mip_storage && !ctx.profile.has_image_load_store_lod;
    const Id image = level_view ? LoadLevel(ctx, texture, lod) : LoadImage(ctx, texture);
    if (level_view) {
        // Once the view is chosen, lod becomes the zero Id. In the storage branch that Id is
        // non-null, but it adds no Lod operand and raises no warning, because this case arises
        // only without level support.
        lod = ctx.u32_zero_value;
    }
    ImageOperands operands;
    Id result;
    if (texture.is_storage) {
        if (lod && ctx.profile.has_image_load_store_lod) {
            operands.Add(spv::ImageOperandsMask::Lod, lod);
        } else if (lod && !level_view) {
            LOG_WARNING("Render.Recompiler",
                        "Storage image read at a level without per-level views reads the bound "
                        "level");
        }
        result =
            ctx.Op(spv::Op::OpImageRead, (*texture.data_types)[4], image, coords, operands.mask,
                   std::span<const Id>(operands.operands.data(), operands.operands.size()));
    } else {
        if (texture.view_type == AmdGpu::ImageType::Color2DMsaa) {
            if (ms) {
                // The sample index is reduced modulo the image's sample count, so sample 5 of a
                // 4-sample image reads sample 1.
                const Id samples = ctx.OpImageQuerySamples(ctx.U32[1], image);
                operands.Add(spv::ImageOperandsMask::Sample, ctx.OpUMod(ctx.U32[1], ms, samples));
            }
        } else {
            if (ms) {
                // A sample index on a fetch from a non-multisampled image is logged and not passed
                // on.
                LOG_ERROR("Render.Recompiler", "image is not MS but ms operand is provided");
            }
            // A fetch from a non-multisampled image always carries a Lod operand, level 0 when
            // none is given. Multisampled fetches carry none.
            operands.Add(spv::ImageOperandsMask::Lod, lod ? lod : ctx.u32_zero_value);
        }
        result =
            ctx.Op(spv::Op::OpImageFetch, (*texture.data_types)[4], image, coords, operands.mask,
                   std::span<const Id>(operands.operands.data(), operands.operands.size()));
    }
    return ResultToFloat(ctx, texture, result, 4);
}

void EmitImageWrite(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, Id ms, Id color) {
    const auto& texture = Texture(ctx, handle);
    ImageOperands operands;
    Id image;
    // There are three cases. With native level support the level goes in a Lod operand. With
    // per-level views, the view for that level is written instead. Otherwise the level is not
    // applied and the bound image is written.
    if (lod && ctx.profile.has_image_load_store_lod) {
        operands.Add(spv::ImageOperandsMask::Lod, lod);
        image = LoadImage(ctx, texture);
    } else if (lod && texture.is_mip_storage) {
        LOG_WARNING("Render", "Fallback for ImageWrite with LOD");
        image = LoadLevel(ctx, texture, lod);
    } else {
        image = LoadImage(ctx, texture);
    }
    if (ms) {
        // Sample comes after Lod in mask-bit order, so adding it second keeps the operand list
        // aligned with the mask.
        operands.Add(spv::ImageOperandsMask::Sample, ms);
    }
    // Integer-format images receive the IR's float texel bitcast to their integer vector type, the
    // reverse of ResultToFloat.
    const Id texel = texture.is_integer ? ctx.OpBitcast((*texture.data_types)[4], color) : color;
    ctx.OpImageWrite(image, coords, texel, operands.mask,
                     std::span<const Id>(operands.operands.data(), operands.operands.size()));
}

Id EmitCubeFaceIndex(EmitContext& ctx, IR::Inst*, Id cube_coords) {
    // Face selection relies on the GCN shader extension. Without the profile flag this is a fatal
    // error, and no emulation is emitted.
    if (!ctx.profile.has_native_cube_math) {
        SHADER_UNREACHABLE("Unreachable code!\nCubeFaceIndex without VK_AMD_gcn_shader");
    }
    return ctx.GcnShader(ctx.F32[1], 1u /*CubeFaceIndexAMD*/, cube_coords);
}

} // namespace Shader::Backend::SPIRV
