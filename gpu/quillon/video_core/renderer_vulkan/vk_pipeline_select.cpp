// Pipeline selection: the graphics key from the registers, the choice of shader stages and the
// lookup of their programs, the per-stage run-time facts, the compute key and the check of draws
// prepared ahead.

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include <xxhash.h>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/motion_vectors.h"
#include "video_core/amdgpu/pipeline_regs.h"
#include "video_core/amdgpu/shader_binary_info.h"
#include "video_core/amdgpu/target_regs.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace Reg = AmdGpu::Reg;

namespace {

// Keeps the low 40 bits of a shader code address once the register pair is shifted into bytes.
constexpr u64 Mask40 = (u64{1} << 40) - 1;
constexpr u32 RectList = 17;
constexpr u32 QuadList = 19;

/// First character of a switch is '1' (read once by each caller).
bool SwitchOn(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable, an empty value or any other first character reads as off.
    return value != nullptr && value[0] == '1';
}

u64 StageCodeAddress(const AmdGpu::Regs& regs, u32 hw_stage) {
    const u32 lo = Reg::ShaderPgmLo(hw_stage);
    // The lo and hi registers form one value that counts 256-byte units, so it is shifted left by
    // 8. For example, lo 0x1000 and hi 0 give 0x100000, which is then cut to 40 bits.
    return ((u64{regs[lo]} | (u64{regs[lo + Reg::PgmHiOffset]} << 32)) << 8) & Mask40;
}

AmdGpu::ColorBuffer ReadColorBuffer(const AmdGpu::Regs& regs, u32 n) {
    return AmdGpu::ColorBuffer::Read(regs, n);
}

/// Canonical number format of a colour or vertex format pair as the key stores it.
u32 KeyNumberFormat(u32 number_format, u32 data_format) {
    // Number format 2 becomes 4 and 3 becomes 5. Format 0 becomes 4 only with data format 4, 11,
    // 13 or 14, and stays 0 otherwise. Format 7 becomes 4 only with data format 1. Any other
    // format passes through unchanged. For example, (0, 11) gives 4 and (0, 12) gives 0.
    switch (number_format) {
    case 2:
        return 4;
    case 3:
        return 5;
    case 0:
        return (data_format == 4 || data_format == 11 || data_format == 13 || data_format == 14)
                   ? 4
                   : 0;
    case 7:
        return data_format == 1 ? 4 : 7;
    default:
        return number_format;
    }
}

/// The key's format word of colour buffer n (bits 17 and up for the min/max mark).
u32 ColorFormatWord(const AmdGpu::Regs& regs, u32 n) {
    // The info register holds the data format in bits 2-6, the number type in bits 8-10 and the
    // blend-bypass bit in bit 16.
    const u32 info = regs[Reg::CbColor0Base + Reg::CbColorStride * n + Reg::CbColorInfoOffset];
    u32 data_format = (info >> 2) & 0x1F;
    // Folds data formats 7 to 6, 8 to 9 and 18 to 17, so each pair produces the same key word.
    // Vertex attributes get the same first two folds.
    if (data_format == 7) {
        data_format = 6;
    } else if (data_format == 8) {
        data_format = 9;
    } else if (data_format == 18) {
        data_format = 17;
    }
    u32 number_type = (info >> 8) & 7;
    // Number type 6 is renumbered to 9 before it is made canonical.
    if (number_type == 6) {
        number_type = 9;
    }
    const u32 number_format = KeyNumberFormat(number_type, data_format);
    const u32 conversion = static_cast<u32>(
        AmdGpu::MapNumberConversion(static_cast<AmdGpu::NumberFormat>(number_format),
                                    static_cast<AmdGpu::DataFormat>(data_format)));
    const u32 export_format = (regs[Reg::SpiShaderColFormat] >> (4 * n)) & 0xF;
    const u32 blend = regs[Reg::CbBlend0Control + n];
    const bool bypass = (info >> 16) & 1;
    // The mark needs all of these: blending enabled (bit 30), a colour source factor of 2 (bits
    // 0-4), a combine field of 2 or 3 (bits 5-7 with the low bit ignored), a destination factor of
    // 8 (bits 8-12), and no bypass.
    const bool min_max_emulation = ((blend >> 30) & 1) && (blend & 0x1F) == 2 &&
                                   (((blend >> 5) & 7) & 6) == 2 && ((blend >> 8) & 0x1F) == 8 &&
                                   !bypass;
    // Word layout: data format from bit 0, number format in bits 6-9, conversion in bits 10-12,
    // export format in bits 13-16, and the min/max mark in bit 17. The key's DataFormat and
    // NumberFormat read it back with this layout.
    return data_format | (number_format << 6) | ((conversion & 7) << 10) | (export_format << 13) |
           (min_max_emulation ? GraphicsPipelineKey::MinMaxEmulationBit : 0);
}

bool IsColorBufferBound(const AmdGpu::Regs& regs, u32 n) {
    const u32 base = regs[Reg::CbColor0Base + Reg::CbColorStride * n];
    const u32 info = regs[Reg::CbColor0Base + Reg::CbColorStride * n + Reg::CbColorInfoOffset];
    const u32 mask = (regs[Reg::CbTargetMask] >> (4 * n)) & 0xF;
    // A buffer counts as bound only when all three hold: a non-zero base, a non-zero data format,
    // and a non-zero 4-bit target mask.
    return base != 0 && ((info >> 2) & 0x1F) != 0 && mask != 0;
}

} // namespace

// Fills up to three 4-entry slots from the output-control word c and returns how many it filled,
// so the array of 3 always fits. Bit 21 enables the slot of single-value outputs. Bits 22 and 23
// each enable one 4-component vector slot. Filled slots are packed from slots[0] with no gaps.
u32 MapOutputs(std::array<Shader::OutputMap, 3>& slots, u32 c) {
    using Shader::Output;
    u32 used = 0;
    const auto bit = [c](u32 b) { return ((c >> b) & 1) != 0; };
    if (bit(21)) {
        Shader::OutputMap& slot = slots[used++];
        slot[0] = bit(16) ? Output::PointSize : Output::None;
        // Bit 17 wins over bit 25 for entry 1. In the next entry, bit 20 wins over bit 18.
        slot[1] = bit(17) ? Output::EdgeFlag : (bit(25) ? Output::GsCutFlag : Output::None);
        slot[2] = bit(20) ? Output::KillFlag : (bit(18) ? Output::RenderTargetIndex : Output::None);
        slot[3] = bit(19) ? Output::ViewportIndex : Output::None;
    }
    for (u32 vector = 0; vector < 2; ++vector) {
        if (!bit(22 + vector)) {
            continue;
        }
        Shader::OutputMap& slot = slots[used++];
        for (u32 k = 0; k < 4; ++k) {
            const u32 d = 4 * vector + k;
            // For component d, bit d gives output 15+d and bit 8+d gives output 7+d, with the
            // first taking priority. For example, vector 1, k 2 gives d 6: bit 6 yields output 21,
            // otherwise bit 14 yields output 13.
            slot[k] = bit(d)       ? static_cast<Output>(15 + d)
                      : bit(8 + d) ? static_cast<Output>(7 + d)
                                   : Output::None;
        }
    }
    return used;
}

// d is a size in bytes. The default rule accepts sizes up to 16384 that are either at least 640,
// or between 144 and 639 with remainder 0 or 16 mod 48. Rule g accepts sizes up to 16384 except
// 864 that are either at least 640, or between 96 and 639 and a multiple of 48. For example, 160
// (remainder 16) passes only the default rule, and 96 passes only rule g.
bool ClassifyMotionBuffer(u64 d, bool rule_g) {
    if (rule_g) {
        return d <= 16384 && d != 864 && (d >= 640 || (d >= 96 && d <= 639 && d % 48 == 0));
    }
    return d <= 16384 && (d >= 640 || (d >= 144 && d <= 639 && (d % 48 == 0 || d % 48 == 16)));
}

// ---- Runtime info ------------------------------------------------------------------------------

const Shader::RuntimeInfo& PipelineCache::BuildRuntimeInfo(PipelineSelection& sel,
                                                           Shader::HwStage stage,
                                                           Shader::SwStage logical_stage) {
    using Shader::HwStage;
    using Shader::SwStage;
    // The result is the slot for logical_stage inside sel.runtime_infos, not a copy. A later call
    // for the same logical stage overwrites it.
    const AmdGpu::Regs& r = *sel.regs;
    Shader::RuntimeInfo& info = sel.runtime_infos[static_cast<u32>(logical_stage)];
    // Cleared in place (as RuntimeInfo{logical_stage, stage}, without a temporary to copy).
    std::memset(static_cast<void*>(&info), 0, sizeof(info));
    info.stage = logical_stage;
    info.hw_stage = stage;

    const u32 hw = static_cast<u32>(stage);
    u32 rsrc1;
    u32 rsrc2;
    // Compute takes its resource words from the compute program. Each graphics stage takes them
    // from its own register block at ShaderPgmLo(hw).
    if (stage == HwStage::Compute) {
        rsrc1 = Compute().regs[Reg::ComputePgmRsrc1];
        rsrc2 = Compute().regs[Reg::ComputePgmRsrc2];
    } else {
        rsrc1 = r[Reg::ShaderPgmLo(hw) + Reg::PgmRsrc1Offset];
        rsrc2 = r[Reg::ShaderPgmLo(hw) + Reg::PgmRsrc2Offset];
    }
    // rsrc1 holds the round modes in bits 12-15 and the denorm modes in bits 16-19, two bits for
    // each precision group.
    info.fp_denorm_mode32 = (rsrc1 >> 16) & 3;
    info.fp_denorm_mode16_64 = (rsrc1 >> 18) & 3;
    info.fp_round_mode32 = (rsrc1 >> 12) & 3;
    info.fp_round_mode16_64 = (rsrc1 >> 14) & 3;
    info.user_sgpr_count = (rsrc2 >> 1) & 0x1F;
    if (stage == HwStage::Compute) {
        info.input_vgpr_count = 0;
        info.allocated_vgprs = ((rsrc1 & 0x3F) * 4) & 0xFF;
    } else {
        info.input_vgpr_count = (rsrc1 >> 24) & 3;
        // Graphics stages count registers as (field + 1) * 4: a field of 7 gives 32.
        info.allocated_vgprs = ((rsrc1 & 0x3F) + 1) * 4;
    }

    const u32 prim_type = r[Reg::VgtPrimitiveType];
    const u32 tf_param = r[Reg::VgtTfParam];
    const u32 clip_cntl = r[Reg::PaClClipCntl];
    switch (logical_stage) {
    case SwStage::TessellationControl: {
        auto& hs = info.sw.hs_info;
        // The LS/HS config holds the input control points in bits 8-13 and the output control
        // points in bits 14-19. RefreshGraphicsKey reads the same bits 8-13 for
        // patch_control_points.
        const u32 ls_hs = r[Reg::VgtLsHsConfig];
        hs.input_control_points = (ls_hs >> 8) & 0x3F;
        hs.output_control_points = (ls_hs >> 14) & 0x3F;
        hs.tess_type = tf_param & 3;
        // The offchip flag is always read from hardware stage 4's rsrc2 bit 7, whatever `stage`
        // is.
        hs.offchip_lds_enabled = (r[Reg::ShaderPgmLo(4) + Reg::PgmRsrc2Offset] >> 7) & 1;
        break;
    }
    case SwStage::TessellationEval: {
        auto& ds = info.sw.ds_info;
        ds.tess_type = tf_param & 3;
        ds.topology = (tf_param >> 5) & 7;
        ds.partitioning = (tf_param >> 2) & 7;
        break;
    }
    case SwStage::Vertex: {
        auto& vs = info.sw.vs_info;
        vs.step_rate_0 = r[Reg::VgtInstanceStepRate0];
        vs.step_rate_1 = r[Reg::VgtInstanceStepRate1];
        // The indirect-parameter positions are cut to 16 bits.
        vs.base_vertex_sh_offset = static_cast<u16>(sel.indirect_params.base_vertex_pos);
        vs.base_instance_sh_offset = static_cast<u16>(sel.indirect_params.start_instance_pos);
        vs.tess_emulated_primitive = prim_type == RectList || prim_type == QuadList;
        break;
    }
    default:
        break;
    }

    switch (stage) {
    case HwStage::Vertex: {
        auto& vs = info.hw.vs_info;
        vs.num_outputs = MapOutputs(vs.outputs, r[Reg::PaClVsOutCntl]);
        // Depth-range emulation applies only when the device lacks depth_clip_control and
        // clip-control bit 19 is clear.
        vs.emulate_depth_negative_one_to_one =
            !caps.depth_clip_control && ((clip_cntl >> 19) & 1) == 0;
        // Clipping is off when clip-control bit 16 is set or the primitive is a rect list.
        vs.clip_disable = ((clip_cntl >> 16) & 1) != 0 || prim_type == RectList;
        vs.clip_plane_mask = clip_cntl & 0x3F;
        vs.object_motion = sel.motion_selected;
        break;
    }
    case HwStage::Geometry: {
        auto& gs = info.hw.gs_info;
        gs.num_outputs = MapOutputs(gs.outputs, r[Reg::PaClVsOutCntl]);
        const u32 instance_cnt = r[Reg::VgtGsInstanceCnt];
        // The 6-bit count in bits 2-7 is used only when bits 0-1 are non-zero and the count itself
        // is non-zero. Otherwise there is one invocation. For example, 0x0D gives enable bits 1
        // and count 3, so 3 invocations.
        gs.num_invocations = ((instance_cnt & 3) != 0 && ((instance_cnt >> 2) & 0x3F) != 0)
                                 ? (instance_cnt >> 2) & 0x3F
                                 : 1;
        gs.output_vertices = r[Reg::VgtGsMaxVertOut] & 0x7FF;
        gs.in_vertex_data_size = r[Reg::VgtEsgsRingItemsize];
        gs.out_vertex_data_size = r[Reg::VgtGsVertItemsize];
        // With stage configuration 0xAD, the geometry input comes from the tessellator's topology
        // field (bits 5-7) instead of VgtPrimitiveType. Topology values 0 to 3 are mapped, and any
        // other value stops execution.
        if (r[Reg::VgtShaderStagesEn] == 0xAD) {
            switch ((tf_param >> 5) & 7) {
            case 0:
                gs.gs_input_primitive = 1;
                break;
            case 1:
                gs.gs_input_primitive = 2;
                break;
            case 2:
            case 3:
                gs.gs_input_primitive = 4;
                break;
            default:
                UNREACHABLE();
            }
        } else {
            gs.gs_input_primitive = prim_type;
        }
        const AmdGpu::GsOutPrimitiveType out_prim{r[Reg::VgtGsOutPrimType]};
        for (u32 s = 0; s < 4; ++s) {
            gs.out_primitive[s] = out_prim.GetPrimitiveType(s);
        }
        gs.mode = r[Reg::VgtGsMode] & 7;
        // The copy program is read from hardware stage 1's code address. Its address, length and
        // hash go into the runtime facts, and its code is dumped.
        const u64 copy_address = StageCodeAddress(r, 1);
        const auto* copy_code = reinterpret_cast<const u32*>(copy_address);
        const AmdGpu::BinaryInfo copy_info = AmdGpu::SearchBinaryInfoBacked(copy_code);
        gs.vs_copy = copy_address;
        gs.vs_copy_size = copy_info.NumWords();
        gs.vs_copy_hash = copy_info.shader_hash;
        DumpShader({copy_code, copy_info.NumWords()}, copy_info.shader_hash, 1, 0, "copy.bin");
        break;
    }
    case HwStage::Export:
        info.hw.es_info.vertex_data_size = r[Reg::VgtEsgsRingItemsize];
        break;
    case HwStage::Local: {
        // ls_stride comes from the hull stage's constant buffer, so it is filled only when
        // sel.infos already holds a hull info. Otherwise it keeps the zero from the clear above.
        const Shader::Info* hull = sel.infos[static_cast<u32>(SwStage::TessellationControl)];
        if (hull != nullptr) {
            Shader::TessellationDataConstantBuffer consts;
            hull->ReadTessConstantBuffer(consts);
            info.hw.ls_info.ls_stride = consts.ls_stride;
        }
        break;
    }
    case HwStage::Compute: {
        auto& cs = info.hw.cs_info;
        const AmdGpu::ComputeProgram& cp = Compute();
        // Shared memory is the 9-bit field at bit 15 times 512 bytes: a field of 4 gives 2048.
        cs.shared_memory_size = ((rsrc2 >> 15) & 0x1FF) * 512;
        for (u32 i = 0; i < 3; ++i) {
            cs.workgroup_size[i] = cp.regs[Reg::ComputeNumThreadX + i] & 0xFFFF;
            // Bits 7, 8 and 9 of rsrc2 enable the group id for x, y and z.
            cs.tgid_enable[i] = static_cast<u8>((rsrc2 >> (7 + i)) & 1);
        }
        break;
    }
    case HwStage::Fragment: {
        auto& fs = info.hw.fs_info;
        fs.ps_input_ena = r[Reg::SpiPsInputEna];
        fs.ps_input_addr = r[Reg::SpiPsInputAddr];
        fs.num_inputs = r[Reg::SpiPsInControl] & 0x3F;
        // The input count field can reach 63, but only 32 input controls are read.
        const u32 inputs = std::min<u32>(fs.num_inputs, 32);
        for (u32 n = 0; n < inputs; ++n) {
            const u32 cntl = r[Reg::SpiPsInputCntl0 + n];
            fs.ps_inputs[n] = Shader::PsInput{
                .param_index = static_cast<u8>(cntl & 0x1F),
                .use_default = static_cast<u8>((cntl >> 5) & 1),
                .flat = static_cast<u8>((cntl >> 10) & 1),
                .default_value = static_cast<u8>((cntl >> 8) & 3),
            };
        }
        // These are the colour buffers already in the key. RefreshGraphicsKey fills them before it
        // looks up stages, and leaves them zero when it skips the colour pass.
        fs.color_buffers = sel.key.color_buffers;
        fs.z_export_format = r[Reg::SpiShaderZFormat];
        // The sample count is used only when bit 14 is set in both the enabled and the addressed
        // inputs. It is then 1 << (AA config bits 0-2): a field of 2 gives 4.
        const bool coverage = ((fs.ps_input_ena & fs.ps_input_addr) >> 14) & 1;
        fs.num_samples = coverage ? static_cast<u8>(1u << (r[Reg::PaScAaConfig] & 7)) : 1;
        const u32 db_shader = r[Reg::DbShaderControl];
        // Flag bit 0 comes from control bit 0, bit 1 from control bit 1 or bit 2, bit 2 from
        // control bit 8, and bit 3 from control bit 7.
        fs.export_flags =
            static_cast<u8>((db_shader & 1) | (((db_shader >> 1) | (db_shader >> 2)) & 1) << 1 |
                            ((db_shader >> 8) & 1) << 2 | ((db_shader >> 7) & 1) << 3);
        fs.front_face_all_bits = (r[Reg::SpiBarycCntl] >> 24) & 1;
        const u32 blend = r[Reg::CbBlend0Control];
        bool dual_source = false;
        // Only colour buffer 0's blend word is checked, and only when blending is enabled (bit
        // 30). Its colour factors sit in bits 0-4 and 8-12. The alpha factors in bits 16-20 and
        // 24-28 count only when bit 29 is set.
        if ((blend >> 30) & 1) {
            dual_source = LiverpoolToVK::IsDualSourceBlendFactor((blend >> 8) & 0x1F) ||
                          LiverpoolToVK::IsDualSourceBlendFactor(blend & 0x1F);
            if ((blend >> 29) & 1) {
                dual_source = dual_source ||
                              LiverpoolToVK::IsDualSourceBlendFactor((blend >> 24) & 0x1F) ||
                              LiverpoolToVK::IsDualSourceBlendFactor((blend >> 16) & 0x1F);
            }
        }
        fs.dual_source_blending = dual_source;
        const u32 stages_en = r[Reg::VgtShaderStagesEn];
        // u means a clip plane is enabled, c means one of the low 8 output-control bits is set, g
        // is the geometry-stage bit, l means stage bits 0-1 are set, and n means an NVIDIA driver.
        // Every branch gives either false or n, so emulation is on only with n. It is off when: g
        // is set without c; g and l are both set with c; neither u nor c is set; or l is set with
        // c but not u.
        const bool u = (clip_cntl & 0x3F) != 0;
        const bool c = (r[Reg::PaClVsOutCntl] & 0xFF) != 0;
        const bool g = (stages_en >> 5) & 1;
        const bool l = (stages_en & 3) != 0;
        const bool n = profile.driver_is_nvidia;
        bool emulation;
        if (u && !c) {
            emulation = g ? false : n;
        } else if (u && c) {
            emulation = (g && l) ? false : n;
        } else if (!u && !c) {
            emulation = false;
        } else {
            emulation = l ? false : n;
        }
        fs.clip_distance_emulation = emulation;
        // The motion variant (1) takes priority over the hair variant (2).
        fs.variant = sel.motion_selected ? 1 : (sel.hair_mask ? 2 : 0);
        break;
    }
    default:
        break;
    }
    return info;
}

// ---- Stages ------------------------------------------------------------------------------------

std::optional<StageProgram> PipelineCache::LookupStage(PipelineSelection& sel,
                                                       Shader::HwStage stage,
                                                       Shader::SwStage logical_stage,
                                                       Shader::Backend::Bindings& bindings) {
    const AmdGpu::Regs& r = *sel.regs;
    const u32 hw = static_cast<u32>(stage);
    const u32 l = static_cast<u32>(logical_stage);
    const AmdGpu::ShaderStageEnable enable{r[Reg::VgtShaderStagesEn]};
    const u64 address = StageCodeAddress(r, hw);
    // A disabled stage or a zero code address leaves the stage absent, with a zero hash and no
    // info. Its module slot is left as it was.
    if (!enable.IsStageEnabled(hw) || address == 0) {
        sel.key.stage_hashes[l] = 0;
        sel.infos[l] = nullptr;
        return std::nullopt;
    }
    const auto* code = reinterpret_cast<const u32*>(address);
    const AmdGpu::BinaryInfo binary = AmdGpu::SearchBinaryInfoBacked(code);
    // The user data is a view into the live register array, taken at this stage's user-data
    // offset.
    const u32 user_data = Reg::ShaderPgmLo(hw) + Reg::UserDataOffset;
    const ShaderParams params{
        .user_data = std::span<const u32>{&r.reg_array[user_data], Shader::NumUserDataRegs},
        .code = std::span<const u32>{code, binary.NumWords()},
        .hash = binary.shader_hash,
    };
    StageProgram result = GetProgram(sel, stage, logical_stage, params, bindings);
    sel.infos[l] = result.info;
    sel.modules[l] = result.module;
    sel.key.stage_hashes[l] = result.perm_hash;
    if (result.fetch_shader != nullptr) {
        // The fetch shader is copied into sel's own optional unless result already points at that
        // copy. sel.fetch_shader then always points at sel's copy. When more than one stage has a
        // fetch shader, the last one looked up is kept.
        if (!sel.fetch_data || &*sel.fetch_data != result.fetch_shader) {
            sel.fetch_data = *result.fetch_shader;
        }
        sel.fetch_shader = &*sel.fetch_data;
    }
    return result;
}

bool PipelineCache::RefreshGraphicsStages(PipelineSelection& sel) {
    const AmdGpu::Regs& r = *sel.regs;
    // Everything is reset first, so stages not looked up in this pass read as absent and no fetch
    // shader carries over from the previous call.
    sel.fetch_data.reset();
    sel.fetch_shader = nullptr;
    sel.infos.fill(nullptr);
    sel.modules.fill(VK_NULL_HANDLE);
    sel.key.stage_hashes.fill(0);
    Shader::Backend::Bindings bindings{};
    // A selection without a worker runs on the GPU thread. Only there does a missing module reject
    // the draw.
    const bool gpu_thread = sel.worker == nullptr;
    // A stage that is not set up, or whose program the translator refused on the GPU thread,
    // rejects the draw. Preparation notes its own failures in its record.
    const auto lookup = [&](Shader::HwStage stage, Shader::SwStage logical) {
        const std::optional<StageProgram> result = LookupStage(sel, stage, logical, bindings);
        return result.has_value() && (!gpu_thread || result->module);
    };
    using Shader::HwStage;
    using Shader::SwStage;

    {
        const std::optional<StageProgram> fs =
            LookupStage(sel, HwStage::Fragment, SwStage::Fragment, bindings);
        if (gpu_thread && fs.has_value() && !fs->module) {
            return false;
        }
        // The fragment stage is looked up first because the key's mrt_mask and attachment count
        // below come from its info (infos[0]).
        if (!fs.has_value()) {
            // Without a pixel shader the fragment facts still decide the discard stage: build
            // them for this draw rather than keep an earlier draw's.
            BuildRuntimeInfo(sel, HwStage::Fragment, SwStage::Fragment);
        }
    }
    const Shader::Info* fs_info = sel.infos[0];
    sel.key.mrt_mask = fs_info != nullptr ? fs_info->mrt_mask : 0;
    // The attachment count reaches the highest written target: mask 0b0101 gives 3.
    sel.key.num_color_attachments = static_cast<u32>(std::bit_width(sel.key.mrt_mask));

    const u32 stages_en = r[Reg::VgtShaderStagesEn];
    // Rejects on-chip geometry (mode bits 21-22) or any stream-out configuration. Each switch case
    // passes its own static flag, so each warns at most once per process.
    const auto geometry_features_unsupported = [&](std::atomic<bool>& once) {
        const bool on_chip = ((r[Reg::VgtGsMode] >> 21) & 3) != 0;
        if (on_chip || r[Reg::VgtStrmoutConfig] != 0) {
            if (!once.exchange(true)) {
                LOG_WARNING("Render.Vulkan", "Geometry shader features unsupported (on-chip GS or "
                                             "stream-out), skipping these draws");
            }
            return true;
        }
        return false;
    };
    // Vertex only is 0x00. Configuration 0x45 needs tessellation support, 0xB0 needs geometry
    // support, and 0xAD needs both. Any other value rejects the draw.
    switch (stages_en) {
    case 0x00:
        // A draw needs a vertex stage: without one there is no pipeline to build.
        if (!lookup(HwStage::Vertex, SwStage::Vertex)) {
            return false;
        }
        break;
    case 0x45:
        if (!caps.tessellation) {
            return false;
        }
        // Hull is looked up before Local, so sel.infos already holds the hull info that
        // BuildRuntimeInfo's Local case reads for ls_stride.
        if (!lookup(HwStage::Hull, SwStage::TessellationControl) ||
            !lookup(HwStage::Vertex, SwStage::TessellationEval) ||
            !lookup(HwStage::Local, SwStage::Vertex)) {
            return false;
        }
        break;
    case 0xAD: {
        if (!caps.tessellation) {
            return false;
        }
        if (!caps.geometry) {
            LOG_WARNING("Render.Vulkan", "Geometry shader stage unsupported, skipping");
            return false;
        }
        static std::atomic<bool> warned{false};
        if (geometry_features_unsupported(warned)) {
            return false;
        }
        if (!lookup(HwStage::Hull, SwStage::TessellationControl) ||
            !lookup(HwStage::Export, SwStage::TessellationEval) ||
            !lookup(HwStage::Local, SwStage::Vertex) ||
            !lookup(HwStage::Geometry, SwStage::Geometry)) {
            return false;
        }
        break;
    }
    case 0xB0: {
        if (!caps.geometry) {
            LOG_WARNING("Render.Vulkan", "Geometry shader stage unsupported, skipping");
            return false;
        }
        static std::atomic<bool> warned{false};
        if (geometry_features_unsupported(warned)) {
            return false;
        }
        if (!lookup(HwStage::Export, SwStage::Vertex) ||
            !lookup(HwStage::Geometry, SwStage::Geometry)) {
            return false;
        }
        break;
    }
    default:
        LOG_WARNING("Render.Vulkan", "unimplemented shader stage {}", stages_en);
        return false;
    }

    const Shader::Info* vs_info = sel.infos[3];
    // Vertex formats go into the key only when the device lacks dynamic vertex input. Attributes
    // fill consecutive slots in fetch order, up to 32.
    if (vs_info != nullptr && sel.fetch_data && !caps.vertex_input_dynamic) {
        u32 i = 0;
        for (const auto& attrib : sel.fetch_data->attributes) {
            ASSERT_MSG(i < 32, "Vertex attribute binding count exceeded limit: {} >= {}", i, 32);
            const AmdGpu::Buffer buffer = attrib.GetSharp(*vs_info);
            const u32 word3 = buffer.Word(3);
            // Buffer word 3 holds the data format in bits 15-18 and the number format in bits
            // 12-14. Both get the same folding and canonical mapping as colour formats.
            u32 data_format = (word3 >> 15) & 0xF;
            if (data_format == 7) {
                data_format = 6;
            } else if (data_format == 8) {
                data_format = 9;
            }
            const u32 number_format = KeyNumberFormat((word3 >> 12) & 7, data_format);
            sel.key.vertex_formats[i] = static_cast<u32>(
                LiverpoolToVK::SurfaceFormat(static_cast<AmdGpu::DataFormat>(data_format),
                                             static_cast<AmdGpu::NumberFormat>(number_format)));
            ++i;
        }
    }
    return true;
}

// ---- Graphics key ------------------------------------------------------------------------------

bool PipelineCache::RefreshGraphicsKey(PipelineSelection& sel) {
    const AmdGpu::Regs& r = *sel.regs;
    GraphicsPipelineKey& key = sel.key;
    // Starts from a zeroed key, so nothing from the previous draw survives. Every later step only
    // sets fields.
    key = GraphicsPipelineKey{};

    const u32 z_info = r[Reg::DbZInfo];
    // The depth format counts only when a depth read base is set. Otherwise it is 0, which also
    // counts as unbound below.
    const u32 depth_format = (r[Reg::DbZReadBase] != 0 && (z_info & 3) != 0) ? (z_info & 3) : 0;
    const bool stencil = (r[Reg::DbStencilInfo] & 1) != 0 && r[Reg::DbStencilReadBase] != 0;
    // Depth clamp is enabled when override bit 16 is clear.
    const bool depth_clamp = ((r[Reg::DbRenderOverride] >> 16) & 1) == 0;
    key.depth_state = depth_format | (u32{stencil} << 2) | (u32{depth_clamp} << 3);

    const u32 prim_type = r[Reg::VgtPrimitiveType] & 0x1F;
    const u32 su_mode = r[Reg::PaSuScModeCntl];
    // Bits 5-6 give the polygon mode only when bits 3-4 are non-zero. Otherwise the mode is 2.
    const u32 polygon_mode = ((su_mode >> 3) & 3) != 0 ? (su_mode >> 5) & 3 : 2;
    const u32 clip_cntl = r[Reg::PaClClipCntl];
    const bool clip_space = (clip_cntl >> 19) & 1;
    const bool provoking_last = (su_mode >> 19) & 1;
    // Depth clip is on only when clip-control bits 26 and 27 are both clear.
    const bool depth_clip = ((clip_cntl >> 26) & 1) == 0 && ((clip_cntl >> 27) & 1) == 0;
    key.raster_state = prim_type | (polygon_mode << 5) | (u32{clip_space} << 7) |
                       (u32{provoking_last} << 8) | (u32{depth_clip} << 9);
    const u32 stages_en = r[Reg::VgtShaderStagesEn];
    // Patch control points are kept only when stage bit 2 is set. Otherwise they stay zero, so the
    // key does not vary on them.
    key.patch_control_points = (stages_en & 4) != 0 ? (r[Reg::VgtLsHsConfig] >> 8) & 0x3F : 0;
    const u32 color_control = r[Reg::CbColorControl];
    key.logic_op = (color_control >> 16) & 0xFF;
    key.cb_shader_mask = r[Reg::CbShaderMask];
    const bool depth_bound = depth_format != 0 || stencil;
    // The depth sample count is 1 << (z_info bits 2-3) when depth or stencil is bound, and 1
    // otherwise. A field of 2 gives 4. num_samples starts from this value and the colour pass can
    // only raise it.
    const u8 depth_samples = depth_bound ? static_cast<u8>(1u << ((z_info >> 2) & 3)) : 1;
    key.depth_samples = depth_samples;
    key.num_samples = depth_samples;

    // The variant flags are cleared before any stage lookup, so the runtime facts start without a
    // variant.
    sel.motion_selected = false;
    sel.hair_mask = false;
    // With colour-control bits 4-6 zero, the colour buffers, blend, write masks and colour samples
    // stay zero, and only the stages are chosen.
    if (((color_control >> 4) & 7) == 0) {
        return RefreshGraphicsStages(sel);
    }

    // Variant candidates: a G-buffer pass over single-sampled depth with colour buffer 7 free.
    u32 bound = 0;
    for (u32 n = 0; n < 8; ++n) {
        bound += IsColorBufferBound(r, n) ? 1 : 0;
    }
    const u32 cb7_base = r[Reg::CbColor0Base + Reg::CbColorStride * 7];
    const u32 cb7_info = r[Reg::CbColor0Base + Reg::CbColorStride * 7 + Reg::CbColorInfoOffset];
    const bool cb7_set_up = cb7_base != 0 && ((cb7_info >> 2) & 0x1F) != 0;
    // Both candidates also need a bound depth format with single sampling, no rect list, and
    // clip-control bit 16 clear.
    const bool candidate = bound >= 3 && !cb7_set_up && r[Reg::DbZReadBase] != 0 &&
                           depth_format != 0 && ((z_info >> 2) & 3) == 0 && prim_type != RectList &&
                           ((clip_cntl >> 16) & 1) == 0;
    const bool motion_candidate =
        candidate && Shader::MotionVectors::positions_address.load() != 0 && stages_en == 0;
    const bool hair_candidate =
        candidate && Shader::MotionVectors::mask_enabled.load() && stages_en == 0xAD;

    // Colour formats are written before the first stage lookup, because the fragment runtime facts
    // copy key.color_buffers.
    for (u32 n = 0; n < 8; ++n) {
        if (IsColorBufferBound(r, n)) {
            key.color_buffers[n].format = ColorFormatWord(r, n);
            key.color_buffers[n].swizzle = ReadColorBuffer(r, n).Swizzle();
        }
    }
    if (!RefreshGraphicsStages(sel)) {
        return false;
    }

    if (motion_candidate) {
        // These environment switches are read once per process: rule g is chosen when
        // VT_MOTION_RULE starts with 'g'.
        static const bool rule_g = [] {
            const char* value = std::getenv("VT_MOTION_RULE");
            return value != nullptr && value[0] == 'g';
        }();
        static const bool select_log = SwitchOn("VT_MOTION_SELECT_LOG");
        static const bool select_all = SwitchOn("VT_OBJECT_MOTION_ALL");
        bool selected = select_all;
        const Shader::Info* vs = sel.infos[3];
        if (vs != nullptr) {
            std::string text;
            for (const Shader::BufferResource& resource : vs->buffers) {
                const AmdGpu::Buffer desc = resource.GetSharp(*vs);
                const u32 stride = static_cast<u32>(desc.stride);
                if (select_log) {
                    // The log shows each buffer's byte size and stride, with the stride raised to
                    // 1 only for the size shown.
                    text += fmt::format(" {}/{}", u64{std::max<u32>(stride, 1)} * desc.num_records,
                                        stride);
                }
                // A vertex buffer selects the variant when word 3 bits 30-31 are zero, the stride
                // is 16, and num_records * 16 bytes passes the classifier. For example, 40 records
                // give 640 bytes, which passes under either rule.
                if ((desc.Word(3) >> 30) == 0 && stride == 16 &&
                    ClassifyMotionBuffer(u64{desc.num_records} * 16, rule_g)) {
                    selected = true;
                }
            }
            if (select_log) {
                static std::mutex log_mutex;
                static std::unordered_set<u64> logged;
                // The log key mixes the hash of the buffer text with the vertex program hash, so
                // each combination prints once.
                const u64 log_key = XXH3_64bits(text.data(), text.size()) ^ vs->pgm_hash;
                std::scoped_lock lock{log_mutex};
                if (logged.insert(log_key).second) {
                    std::printf("Motion select: vs %016llx %s, buffers (size/stride):%s\n",
                                static_cast<unsigned long long>(vs->pgm_hash),
                                selected ? "ON " : "off", text.c_str());
                }
            }
        }
        if (selected) {
            sel.motion_selected = true;
            // The stages are looked up again with the flag set, because the runtime facts read
            // motion_selected (object_motion and the fragment variant).
            if (!RefreshGraphicsStages(sel)) {
                return false;
            }
        }
    }
    if (hair_candidate) {
        sel.hair_mask = true;
        if (const Shader::Info* fs = sel.infos[0]) {
            static std::mutex log_mutex;
            static std::unordered_set<u64> logged;
            std::scoped_lock lock{log_mutex};
            if (logged.insert(fs->pgm_hash).second) {
                std::printf("Hair mask: tessellation/geometry G-buffer pipeline, ps %016llx\n",
                            static_cast<unsigned long long>(fs->pgm_hash));
            }
        }
        // Looked up again, because the fragment variant reads hair_mask.
        if (!RefreshGraphicsStages(sel)) {
            return false;
        }
    }

    // Second colour pass: what the fragment shader writes.
    bool processed = false;
    bool all_equal = true;
    u8 first_count = 0;
    // The loop stops at the highest attachment the shader writes, even when later buffers are
    // bound.
    for (u32 n = 0; n < key.num_color_attachments && n < 8; ++n) {
        if (!IsColorBufferBound(r, n)) {
            continue;
        }
        const u32 base = Reg::CbColor0Base + Reg::CbColorStride * n;
        // A bound buffer the shader does not write loses its format in the key, but its sample
        // count is still recorded below.
        if (((key.mrt_mask >> n) & 1) == 0) {
            key.color_buffers[n] = Shader::ColorBufferInfo{};
        } else {
            const u32 blend = r[Reg::CbBlend0Control + n];
            const bool bypass = (r[base + Reg::CbColorInfoOffset] >> 16) & 1;
            // The blend word is kept only when blending is enabled and the buffer does not bypass
            // blending. Otherwise it is 0.
            key.blend_controls[n] = ((blend >> 30) & 1) != 0 && !bypass ? blend : 0;
            const u32 target_mask = (r[Reg::CbTargetMask] >> (4 * n)) & 0xF;
            const u32 swizzle = key.color_buffers[n].swizzle.Packed();
            u32 write_mask = 0;
            for (u32 c = 0; c < 4; ++c) {
                if ((target_mask >> c) & 1) {
                    const u32 s = (swizzle >> (8 * c)) & 0xFF;
                    // For each enabled target channel c, swizzle byte s sets bit s-4 when s is at
                    // least 4, and bit c otherwise. For example, target mask 0x1 with byte 0 equal
                    // to 6 gives write mask 0x4.
                    write_mask |= 1u << (s >= 4 ? s - 4 : c);
                }
            }
            key.write_masks[n] = write_mask;
        }
        // The colour sample count is 1 << (attribute bits 15-16).
        const u8 count = static_cast<u8>(1u << ((r[base + Reg::CbColorAttribOffset] >> 15) & 3));
        key.color_samples[n] = count;
        key.num_samples = std::max(key.num_samples, count);
        // all_equal stays true only while every processed buffer has the first buffer's sample
        // count.
        if (processed && count != first_count) {
            all_equal = false;
        }
        first_count = processed ? first_count : count;
        processed = true;
    }

    if (sel.motion_selected || sel.hair_mask) {
        key.motion_variant = sel.motion_selected ? 1 : 2;
        key.mrt_mask |= 1u << 7;
        // The variant claims attachment 7 whatever the shader writes. The format word keeps its
        // bits from 10 up and replaces only the data and number format bits.
        key.num_color_attachments = 8;
        u32& word = key.color_buffers[7].format;
        word = (word & ~0x3FFu) | 0x1CEu; // four 32-bit floats
        key.color_buffers[7].swizzle =
            AmdGpu::CompMapping{AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                                AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Alpha};
        key.write_masks[7] = 0xF;
        key.color_samples[7] = 1;
    }

    // Without mixed-sample support, mismatched counts fall back to the depth count. With depth
    // bound, equal colour counts that differ from depth need either extension, and unequal colour
    // counts need the AMD one. Without depth, unequal colour counts need the AMD one. For example,
    // depth 1 with colours all at 4 and no extension resets everything to 1.
    if (processed) {
        const bool amd_mixed = caps.amd_mixed_samples;
        const bool nv_mixed = caps.nv_mixed_samples;
        bool reset = false;
        if (depth_bound) {
            if (all_equal) {
                reset = first_count != key.depth_samples && !nv_mixed && !amd_mixed;
            } else {
                reset = !amd_mixed;
            }
        } else {
            reset = !all_equal && !amd_mixed;
        }
        if (reset) {
            for (u32 n = 0; n < 8; ++n) {
                // Only slots with a recorded count are rewritten: the processed buffers, plus
                // attachment 7 in a variant.
                if (key.color_samples[n] != 0) {
                    key.color_samples[n] = key.depth_samples;
                }
            }
            key.num_samples = key.depth_samples;
        }
    }
    return true;
}

// ---- Compute key -------------------------------------------------------------------------------

bool PipelineCache::RefreshComputeKey() {
    const AmdGpu::ComputeProgram& cp = Compute();
    // The code address is built as in StageCodeAddress, but from the compute program's registers.
    const u64 address =
        ((u64{cp.regs[Reg::ComputePgmLo]} | (u64{cp.regs[Reg::ComputePgmLo + 1]} << 32)) << 8) &
        Mask40;
    const auto* code = reinterpret_cast<const u32*>(address);
    const AmdGpu::BinaryInfo binary = AmdGpu::SearchBinaryInfoBacked(code);
    const ShaderParams params{
        .user_data = std::span<const u32>{&cp.regs[Reg::ComputeUserData0], Shader::NumUserDataRegs},
        .code = std::span<const u32>{code, binary.NumWords()},
        .hash = binary.shader_hash,
    };
    Shader::Backend::Bindings bindings{};
    const StageProgram result =
        GetProgram(selection, Shader::HwStage::Compute, Shader::SwStage::Compute, params, bindings);
    // The compute program takes slot 0 of the shared selection. Its permutation hash alone becomes
    // compute_key. This path always reports success.
    selection.infos[0] = result.info;
    selection.modules[0] = result.module;
    if (result.fetch_shader != nullptr) {
        selection.fetch_data = *result.fetch_shader;
    }
    compute_key = result.perm_hash;
    return true;
}

// ---- Prepared draws ----------------------------------------------------------------------------

GraphicsPipeline* PipelineCache::TryPreparedPipeline(const PreparedDraw& prepared) {
    // A mismatched register hash rejects before any program is inspected.
    if (!prepared.Matches(liverpool->RegisterHash())) {
        return nullptr;
    }
    // Both switches are read once per process.
    static const bool early_tables = SwitchOn("VT_EARLY_TABLES");
    static const bool dma_tables = SwitchOn("VT_DMA_TABLES");
    const AmdGpu::Regs& r = liverpool->Registers();
    for (u32 i = 0; i < std::min<u32>(prepared.num_stages, 6); ++i) {
        const PreparedStage& stage = prepared.stages[i];
        // A stage index above 5 or a zero code address rejects the prepared draw.
        if (stage.stage > 5) {
            return nullptr;
        }
        const u64 address = StageCodeAddress(r, stage.stage);
        if (address == 0) {
            return nullptr;
        }
        const AmdGpu::BinaryInfo binary =
            AmdGpu::SearchBinaryInfoBacked(reinterpret_cast<const u32*>(address));
        // The code now at the address must hash the same as when the draw was prepared.
        if (binary.shader_hash != stage.shader_hash) {
            return nullptr;
        }
        auto* program = static_cast<Program*>(const_cast<void*>(stage.program));
        Shader::Info& info = program->info;
        // The cached program's info is updated in place from the current registers before the
        // comparisons below.
        info.user_data =
            std::span<const u32>{&r.reg_array[Reg::ShaderPgmLo(stage.stage) + Reg::UserDataOffset],
                                 Shader::NumUserDataRegs};
        info.pgm_base = address;
        info.RefreshFlatBuf();
        // The program base and the user-data length must both match what was recorded.
        if (address != stage.base_address || info.flat_buf.size() != stage.num_user_data) {
            return nullptr;
        }
        if (std::memcmp(info.flat_buf.data(), stage.user_data,
                        info.flat_buf.size() * sizeof(u32)) != 0) {
            // Differing user data rejects, unless early tables are on and DMA tables are off. In
            // that case the prepared words are used, except at gpu_written_words positions, which
            // keep the current values. Positions past the end are ignored.
            if (!early_tables || dma_tables) {
                return nullptr;
            }
            std::vector<u32> current = info.flat_buf;
            std::memcpy(info.flat_buf.data(), stage.user_data, info.flat_buf.size() * sizeof(u32));
            for (const u32 position : info.gpu_written_words) {
                if (position < current.size()) {
                    info.flat_buf[position] = current[position];
                }
            }
            VtStats::early_tables.fetch_add(1, std::memory_order_relaxed);
        }
    }
    GraphicsPipelineKey key;
    // The key is rebuilt bytewise from the prepared bytes. A key with no built pipeline yields
    // nullptr.
    std::memcpy(&key, prepared.key.data(), sizeof(key));
    const auto it = graphics_pipelines.find(key);
    return it == graphics_pipelines.end() ? nullptr : it->second.get();
}

} // namespace Vulkan
