// Records in the shader's Info what the final program uses: attribute components, user data,
// shared-memory widths, patch components, capability-relevant operations, and the buffers the
// backend must provide (flat buffer, page table and fault buffer).

#include <boost/container/throw_exception.hpp>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

/// Appends a buffer record; a full list raises the container's out-of-capacity exception, which
/// ends the translation of this shader.
void AppendBuffer(Info& info, const BufferResource& buffer) {
    if (!info.buffers.try_push_back(buffer)) {
        boost::container::throw_bad_alloc();
    }
}

// Only the usage type, the buffer kind and the written flag are filled in; every other field keeps
// its default value.
BufferResource SpecialBuffer(Type used_types, BufferType type, bool written) {
    BufferResource buffer{};
    buffer.used_types = used_types;
    buffer.buffer_type = type;
    buffer.is_written = written;
    return buffer;
}

// Patches 0 to 5 never set a bit here. From 6 onward, each run of four patch values shares one
// bit, so patches 6 to 9 set bit 0 and patch 13 sets bit (13-6)/4 = 1. Bit positions wrap after
// 32.
void MarkPatch(Info& info, u64 patch) {
    if (patch >= 6) {
        info.patch_mask |= 1u << (((patch - 6) / 4) % 32);
    }
}

// Each case only sets flags or ORs bits into the Info and never clears them, so visiting the
// instructions in any order, or more than once, gives the same result.
void Visit(Info& info, const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::Discard:
    case Opcode::DiscardCond:
        info.has_discard = true;
        break;
    case Opcode::ReadConst:
        // The flat buffer is appended only at the first constant read, so a program with many
        // reads still gets a single record.
        if (!info.has_readconst) {
            AppendBuffer(info, SpecialBuffer(Type::U32, BufferType::Flatbuf, false));
            info.has_readconst = true;
        }
        // Raw flags of zero mark a read that the resource-table walker did not flatten, as the
        // warning after the walk describes. Such a read turns on direct memory access and sets
        // both readconst type bits.
        if (static_cast<u32>(inst.RawFlags()) == 0) {
            info.readconst_types |= 3;
            info.dma_enabled = true;
        }
        break;
    // shared_types collects the IR type bit of every shared-access width, so a program that uses
    // both 16- and 32-bit accesses ends with both bits set.
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        info.shared_types |= static_cast<u32>(Type::U16);
        break;
    case Opcode::LoadSharedU32:
    case Opcode::WriteSharedU32:
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicISub32:
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicUMin32:
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicUMax32:
    case Opcode::SharedAtomicInc32:
    case Opcode::SharedAtomicDec32:
    case Opcode::SharedAtomicAnd32:
    case Opcode::SharedAtomicOr32:
    case Opcode::SharedAtomicXor32:
    case Opcode::SharedAtomicCmpSwap32:
        info.shared_types |= static_cast<u32>(Type::U32);
        break;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        info.shared_types |= static_cast<u32>(Type::U64);
        break;
    // 64-bit shared atomics also need the 64-bit shared width, so they set the U64 bit as well as
    // their own flag.
    case Opcode::SharedAtomicIAdd64:
    case Opcode::SharedAtomicISub64:
    case Opcode::SharedAtomicSMin64:
    case Opcode::SharedAtomicUMin64:
    case Opcode::SharedAtomicSMax64:
    case Opcode::SharedAtomicUMax64:
    case Opcode::SharedAtomicInc64:
    case Opcode::SharedAtomicDec64:
    case Opcode::SharedAtomicAnd64:
    case Opcode::SharedAtomicOr64:
    case Opcode::SharedAtomicXor64:
    case Opcode::SharedAtomicCmpSwap64:
        info.uses_shared_int64_atomics = true;
        info.shared_types |= static_cast<u32>(Type::U64);
        break;
    case Opcode::GetUserData:
        // Each scalar register read as user data sets one bit. The register number is taken modulo
        // 32 to stay inside the 32-bit mask.
        info.ud_mask |= 1u << (static_cast<u32>(inst.Arg(0).ScalarReg()) % 32);
        break;
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU1:
    case Opcode::GetAttributeU32: {
        // Attributes past the end of the loads array are skipped. The component is argument 1 and
        // sets one of eight bits, so component 2 sets 0b100.
        const auto attr = static_cast<size_t>(inst.Arg(0).Attribute());
        if (attr < info.loads.size()) {
            info.loads[attr] |= static_cast<u8>(1u << (inst.Arg(1).U32() % 8));
        }
        break;
    }
    case Opcode::SetAttribute: {
        const auto attr = static_cast<size_t>(inst.Arg(0).Attribute());
        if (attr < info.stores.size()) {
            // For SetAttribute the component is argument 2, because argument 1 is the value.
            info.stores[attr] |= static_cast<u8>(1u << (inst.Arg(2).U32() % 8));
        }
        break;
    }
    case Opcode::GetPatch:
        MarkPatch(info, static_cast<u64>(inst.Arg(0).Patch()));
        break;
    case Opcode::SetPatch: {
        const u64 patch = static_cast<u64>(inst.Arg(0).Patch());
        // Patches 0 to 3 and 4 to 5 are recorded as the outer and inner tessellation-level flags
        // rather than in patch_mask. A GetPatch on them records nothing.
        if (patch <= 3) {
            info.stores_tess_level_outer = true;
        } else if (patch <= 5) {
            info.stores_tess_level_inner = true;
        } else {
            MarkPatch(info, patch);
        }
        break;
    }
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        info.uses_buffer_int64_atomics = true;
        break;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        info.uses_buffer_atomic_float_min_max = true;
        break;
    case Opcode::ImageAtomicFMax32:
    case Opcode::ImageAtomicFMin32:
        info.uses_image_atomic_float_min_max = true;
        break;
    case Opcode::BitCastU16F16:
    case Opcode::BitCastF16U16:
    case Opcode::ConvertF16F32:
    case Opcode::ConvertF32F16:
        info.uses_fp16 = true;
        break;
    case Opcode::PackDouble2x32:
    case Opcode::UnpackDouble2x32:
        info.uses_fp64 = true;
        break;
    case Opcode::PackUfloat10_11_11:
        info.uses_pack_10_11_11 = true;
        break;
    case Opcode::UnpackUfloat10_11_11:
        info.uses_unpack_10_11_11 = true;
        break;
    case Opcode::BitwiseXor32:
        info.has_bitwise_xor = true;
        break;
    case Opcode::ImageGather:
    case Opcode::ImageGatherDref:
        info.has_image_gather = true;
        break;
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
        info.has_image_query = true;
        break;
    case Opcode::ImageWrite:
        info.uses_image_writes = true;
        break;
    case Opcode::QuadBroadcast:
        info.uses_group_quad = true;
        break;
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
        info.uses_group_shuffle = true;
        break;
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
    case Opcode::WriteLane:
        info.uses_group_ballot = true;
        break;
    case Opcode::Ballot:
    case Opcode::BallotFindLsb:
    case Opcode::InverseBallot:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        info.uses_group_ballot = true;
        info.uses_lane_ops = true;
        break;
    case Opcode::LaneId:
        info.uses_lane_ops = true;
        break;
    case Opcode::Memtime:
        info.uses_shader_clock = true;
        break;
    default:
        break;
    }
}

} // namespace

void CollectShaderInfoPass(Program& program, const Profile& profile) {
    (void)profile;
    Info& info = program.info;
    // Block order does not matter because Visit only accumulates; profile is not used.
    for (Block* const block : program.post_order_blocks) {
        for (const Inst& inst : *block) {
            Visit(info, inst);
        }
    }
    const bool dma = EmulatorSettingsImpl::IsDirectMemoryAccessEnabled();
    // The warning only reports the case: dma_enabled, already set in Visit, is left on whatever
    // the setting says.
    if (!dma && info.dma_enabled) {
        // A constant read that the resource-table walker did not give a flat-buffer word has no
        // other way to reach its memory: without direct access it would read the flat buffer's
        // first word. Direct access stays on for it, whatever the switch says.
        LOG_WARNING("Render", "Shader {:#x} reads constants the walker did not flatten",
                    info.pgm_hash);
    }
    // A nonzero dma_start in the resource-table info, together with any constant read, also turns
    // on direct memory access.
    if (info.srt_info.dma_start != 0 && info.has_readconst) {
        info.dma_enabled = true;
    }
    // The page table and fault buffer go after every buffer record added so far, and both are
    // marked as written. Either append throws if the list is already full.
    if (info.dma_enabled) {
        AppendBuffer(info, SpecialBuffer(Type::U64, BufferType::PageTable, true));
        AppendBuffer(info, SpecialBuffer(Type::U32, BufferType::FaultBuffer, true));
        LOG_INFO("Render", "Enabling DMA for shader {:#x}", info.pgm_hash);
    }
}

} // namespace Shader::Optimization
