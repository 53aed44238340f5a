/*
 * Builds a StageSpecialization, a key of descriptor facts for one shader stage, and compares two
 * such keys. The constructor reads each vertex attribute, buffer, image, FMask and sampler
 * descriptor through the shader's Info and keeps a selection of their fields. It also copies the
 * RuntimeInfo so the tessellation constant-buffer words can be written into it. operator== then
 * walks the parts in a fixed order and returns false at the first difference.
 */
#include "shader_recompiler/specialization.h"

#include <cstdlib>
#include <cstring>

#include "shader_recompiler/frontend/fatal.h"

namespace Shader {

namespace {

// The environment variable is read once, on the first call, and cached in a function-local static;
// only a value whose first character is '1' turns it on.
bool ForceDegammaAll() {
    static const bool value = [] {
        const char* env = std::getenv("VT_FORCE_DEGAMMA_ALL");
        return env != nullptr && env[0] == '1';
    }();
    return value;
}

void StoreMapping(u8 (&out)[4], AmdGpu::CompMapping m) {
    out[0] = static_cast<u8>(m.r);
    out[1] = static_cast<u8>(m.g);
    out[2] = static_cast<u8>(m.b);
    out[3] = static_cast<u8>(m.a);
}

// Sorts a vertex attribute's number format into class 0, 1 or 2. Number formats not listed fall to
// class 1, and for unorm and float the class also depends on the data format.
u8 NumClass(u32 num_format, u32 data_format) {
    switch (num_format) {
    case 0: // unorm
        return (data_format == 4 || data_format == 11 || data_format == 13 || data_format == 14)
                   ? 2
                   : 0;
    case 1: // snorm
        return 0;
    case 2: // uscaled
    case 4: // uint
        return 2;
    case 7: // float
        return data_format == 1 ? 2 : 0;
    default:
        return 1;
    }
}

} // namespace

// Returns true only when the number format is 0 or 10 and the data format is one of the listed
// values. The image path calls this only when neither the environment override nor the
// number-format-9 rule has already decided.
bool ForceDegammaApplies(u32 num_format, u32 data_format) {
    if (num_format != 0 && num_format != 10) {
        return false;
    }
    switch (data_format) {
    case 1:
    case 3:
    case 10:
    case 16:
    case 17:
    case 18:
    case 19:
    case 35:
    case 36:
    case 37:
    case 41:
    case 57:
    case 58:
        return true;
    default:
        return false;
    }
}

void StageSpecialization::SetBound(u32 index) {
    // Indices must be below MaxStageResources; a larger one is reported through SHADER_ASSERT_FAIL
    // before the bitset is touched.
    if (index >= MaxStageResources) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nbitset set argument out of range");
    }
    bound_mask.set(index);
}

StageSpecialization::StageSpecialization(const Info& info_, RuntimeInfo runtime_info_,
                                         const Profile& profile, Backend::Bindings start_,
                                         std::optional<Gcn::FetchShaderData> fetch_data)
    : info{&info_}, runtime_info{runtime_info_},
      fetch_shader_data{std::move(fetch_data)}, start{start_} {
    (void)profile;
    if (info_.l_stage == SwStage::Vertex && fetch_shader_data) {
        for (const auto& attrib : fetch_shader_data->attributes) {
            // The entry is added before the empty-descriptor check, so vs_attribs stays
            // index-aligned with the attributes; an attribute whose descriptor has zero records
            // keeps its default values.
            VsAttribSpecialization& item = vs_attribs.emplace_back();
            const AmdGpu::Buffer desc = attrib.GetSharp(info_);
            if (desc.num_records == 0) {
                continue;
            }
            // index_vgpr 0 gives step rate 0, values 1 and 2 take the two step-rate registers, and
            // any other value gives 1.
            switch (attrib.index_vgpr) {
            case 0:
                item.step_rate = 0;
                break;
            case 1:
                item.step_rate = runtime_info.sw.vs_info.step_rate_0;
                break;
            case 2:
                item.step_rate = runtime_info.sw.vs_info.step_rate_1;
                break;
            default:
                item.step_rate = 1;
                break;
            }
            item.num_class = NumClass(desc.num_format, desc.data_format);
            StoreMapping(item.dst_select, desc.DstSelect());
        }
    }

    // One counter is handed to the buffer, image and FMask passes, in that order.
    u32 binding = 0;
    ForEachSharp<BufferSpecialization>(
        binding, buffers, info_.buffers,
        [&](BufferSpecialization& item, const BufferResource& resource) {
            const AmdGpu::Buffer desc = resource.GetSharp(info_);
            // A descriptor with no records makes the callback return false instead of filling the
            // entry.
            if (desc.num_records == 0) {
                return false;
            }
            item.stride = desc.stride;
            item.is_formatted = resource.is_formatted;
            item.swizzle_enable = desc.swizzle_enable;
            // The format fields and destination selectors are filled only for formatted buffers,
            // and index_stride and element_size only when swizzling is on. operator== compares
            // each group under the same condition.
            if (resource.is_formatted) {
                const auto data_format = desc.GetDataFmt();
                item.data_format = static_cast<u32>(AmdGpu::CanonicalDataFormat(data_format));
                item.num_format = static_cast<u32>(
                    AmdGpu::CanonicalNumberFormat(desc.GetNumberFmt(), data_format));
                StoreMapping(item.dst_select, desc.DstSelect());
                item.num_conversion =
                    static_cast<u32>(AmdGpu::MapNumberConversion(desc.GetNumberFmt(), data_format));
            }
            if (desc.swizzle_enable) {
                item.index_stride = desc.index_stride;
                item.element_size = desc.element_size;
            }
            return true;
        });

    ForEachSharp<ImageSpecialization>(
        binding, images, info_.images,
        [&](ImageSpecialization& item, const ImageResource& resource) {
            const AmdGpu::Image desc = resource.GetSharp(info_);
            if (desc.base_address == 0) {
                return false;
            }
            const u64 raw_type = desc.type;
            u64 type = raw_type;
            // A cube is keyed as a 2D array, and a non-array use drops the array form: for
            // example, a Color2DArray image read without is_array becomes Color2D. is_cube still
            // records the raw type.
            if (raw_type == static_cast<u64>(AmdGpu::ImageType::Cube)) {
                type = static_cast<u64>(AmdGpu::ImageType::Color2DArray);
            } else if (!resource.is_array) {
                switch (static_cast<AmdGpu::ImageType>(raw_type)) {
                case AmdGpu::ImageType::Color1DArray:
                    type = static_cast<u64>(AmdGpu::ImageType::Color1D);
                    break;
                case AmdGpu::ImageType::Color2DArray:
                    type = static_cast<u64>(AmdGpu::ImageType::Color2D);
                    break;
                case AmdGpu::ImageType::Color2DMsaaArray:
                    type = static_cast<u64>(AmdGpu::ImageType::Color2DMsaa);
                    break;
                default:
                    break;
                }
            }
            item.type = type;
            const u32 num_format = static_cast<u32>(desc.num_format);
            const u32 data_format = static_cast<u32>(desc.data_format);
            const auto effective = desc.GetNumberFmt();
            item.is_integer =
                effective == AmdGpu::NumberFormat::Uint || effective == AmdGpu::NumberFormat::Sint;
            item.is_storage = resource.is_written ? 1 : 0;
            item.is_cube = raw_type == static_cast<u64>(AmdGpu::ImageType::Cube);
            // Storage images record their destination selectors and sampled images record the sRGB
            // flag; the other field keeps its constructed value.
            if (item.is_storage) {
                StoreMapping(item.dst_select, desc.DstSelect());
            } else {
                item.is_srgb = effective == AmdGpu::NumberFormat::Srgb;
            }
            item.num_conversion = static_cast<u32>(
                AmdGpu::MapNumberConversion(desc.GetRawNumberFmt(), desc.GetDataFmt()));
            // Number format 9 disables degamma unless the data format is 38 to 40. Otherwise the
            // environment override wins, and after it the format table decides.
            if (num_format == 9 && !(data_format >= 38 && data_format <= 40)) {
                item.force_degamma = false;
            } else if (ForceDegammaAll()) {
                item.force_degamma = true;
            } else {
                item.force_degamma = ForceDegammaApplies(num_format, data_format);
            }
            // Only mip_mode 1 counts levels: base 2 and last 5 give 4 mips, and a last level below
            // the base gives 1.
            if (resource.mip_mode == 1) {
                const u32 base = static_cast<u32>(desc.base_level);
                const u32 last = static_cast<u32>(desc.last_level);
                item.num_mips = last >= base ? last - base + 1 : 1;
            } else {
                item.num_mips = 1;
            }
            return true;
        });

    const UserDataSource src = info_.GetUserDataSource();
    ForEachSharp<FMaskSpecialization>(
        binding, fmasks, info_.fmasks,
        [&](FMaskSpecialization& item, const FMaskResource& resource) {
            const std::size_t first = resource.first_word;
            // The descriptor needs four words inside the flat buffer: first 10 with a 13-word
            // buffer is rejected, since 10 + 4 > 13.
            if (resource.first_word == UnlocatedWord || first + 4 > src.flat_buf.size()) {
                return false;
            }
            const u32 w0 = src.flat_buf[first];
            const u32 w1 = src.flat_buf[first + 1];
            const u32 w2 = src.flat_buf[first + 2];
            // A zero first word together with zero low 6 bits in the second word is treated as no
            // FMask.
            if (w0 == 0 && (w1 & 0x3F) == 0) {
                return false;
            }
            // Width and height are two 14-bit fields of the third word: w2 = (1080 << 14) | 1920
            // gives width 1920 and height 1080.
            item.width = w2 & 0x3FFF;
            item.height = (w2 >> 14) & 0x3FFF;
            return true;
        });

    for (const auto& resource : info_.samplers) {
        // As with the attributes, the entry is added first, so an all-zero sampler keeps its
        // position with bits 0.
        SamplerSpecialization& item = samplers.emplace_back();
        const AmdGpu::Sampler desc = resource.GetSharp(info_);
        if (desc == AmdGpu::Sampler::FromWords(0, 0, 0, 0)) {
            continue;
        }
        // Bit 0 records force_unnormalized and bit 1 records force_degamma.
        item.bits =
            static_cast<u8>((desc.force_unnormalized ? 1 : 0) | (desc.force_degamma ? 2 : 0));
    }

    // The tessellation words come from the constant buffer, not from registers. They are written
    // into this object's own copy of RuntimeInfo, so the caller's copy is unchanged and operator==
    // compares them.
    if (info_.l_stage == SwStage::TessellationControl ||
        info_.l_stage == SwStage::TessellationEval) {
        TessellationDataConstantBuffer consts{};
        info_.ReadTessConstantBuffer(consts);
        if (runtime_info.stage == SwStage::TessellationEval) {
            runtime_info.sw.ds_info.hs_output_cp_stride = consts.hs_cp_stride;
        } else if (runtime_info.stage == SwStage::TessellationControl) {
            runtime_info.sw.hs_info.hs_output_cp_stride = consts.hs_cp_stride;
            runtime_info.sw.hs_info.ls_stride = consts.ls_stride;
            runtime_info.sw.hs_info.hs_output_base = consts.hs_output_base;
        }
    }
}

bool StageSpecialization::operator==(const StageSpecialization& other) const {
    // A key without an Info never equals anything, itself included.
    if (info == nullptr) {
        return false;
    }
    if (vs_attribs.size() != other.vs_attribs.size()) {
        return false;
    }
    for (std::size_t i = 0; i < vs_attribs.size(); ++i) {
        const auto& a = vs_attribs[i];
        const auto& b = other.vs_attribs[i];
        if (a.step_rate != b.step_rate || a.num_class != b.num_class ||
            std::memcmp(a.dst_select, b.dst_select, sizeof(a.dst_select)) != 0) {
            return false;
        }
    }
    if (!(runtime_info == other.runtime_info)) {
        return false;
    }
    if (fetch_shader_data.has_value() != other.fetch_shader_data.has_value()) {
        return false;
    }
    if (fetch_shader_data) {
        const auto& a = *fetch_shader_data;
        const auto& b = *other.fetch_shader_data;
        if (a.attributes.size() != b.attributes.size() ||
            a.base_vertex_sgpr != b.base_vertex_sgpr ||
            a.base_instance_sgpr != b.base_instance_sgpr) {
            return false;
        }
        for (std::size_t i = 0; i < a.attributes.size(); ++i) {
            const auto& x = a.attributes[i];
            const auto& y = b.attributes[i];
            if (x.slot != y.slot || x.first_vgpr != y.first_vgpr ||
                x.component_count != y.component_count || x.sgpr_base != y.sgpr_base ||
                x.dword_offset != y.dword_offset || x.index_vgpr != y.index_vgpr ||
                x.buffer_offset != y.buffer_offset || x.dfmt != y.dfmt || x.nfmt != y.nfmt) {
                // A typed load's format and a load's offset are compiled into the shader (the
                // conversion, the selectors, the vertex input's format): a fetch shader
                // rewritten in place with another format needs another pipeline.
                return false;
            }
        }
    }
    if (fmasks.size() != other.fmasks.size()) {
        return false;
    }
    for (std::size_t i = 0; i < fmasks.size(); ++i) {
        if (fmasks[i].width != other.fmasks[i].width ||
            fmasks[i].height != other.fmasks[i].height) {
            return false;
        }
    }
    // When neither key marks any resource as bound, the comparison ends here, and start, buffers,
    // images and samplers are not compared.
    if (bound_mask.none() && other.bound_mask.none()) {
        return true;
    }
    if (!(start == other.start)) {
        return false;
    }
    // Keys of one shader have lists of equal lengths; keys that do not are never equal.
    if (buffers.size() != other.buffers.size() || images.size() != other.images.size() ||
        samplers.size() != other.samplers.size()) {
        return false;
    }
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        // Only entries that the other key marks as bound are compared; buffer i uses bit i.
        if (i >= MaxStageResources || !other.bound_mask.test(i)) {
            continue;
        }
        const auto& a = buffers[i];
        const auto& b = other.buffers[i];
        if (a.stride != b.stride || a.is_formatted != b.is_formatted ||
            a.swizzle_enable != b.swizzle_enable) {
            return false;
        }
        if (a.is_formatted && (a.data_format != b.data_format || a.num_format != b.num_format ||
                               std::memcmp(a.dst_select, b.dst_select, sizeof(a.dst_select)) != 0 ||
                               a.num_conversion != b.num_conversion)) {
            return false;
        }
        if (a.swizzle_enable &&
            (a.index_stride != b.index_stride || a.element_size != b.element_size)) {
            return false;
        }
    }
    for (std::size_t j = 0; j < images.size(); ++j) {
        // Images use the bits after the buffers: with 3 buffers, image 0 uses bit 3.
        const std::size_t bit = buffers.size() + j;
        if (bit >= MaxStageResources || !other.bound_mask.test(bit)) {
            continue;
        }
        if (!(images[j] == other.images[j])) {
            return false;
        }
    }
    // Samplers are compared whether or not they are bound.
    for (std::size_t i = 0; i < samplers.size(); ++i) {
        if (samplers[i].bits != other.samplers[i].bits) {
            return false;
        }
    }
    return true;
}

} // namespace Shader
