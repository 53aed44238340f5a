#pragma once

#include <tuple>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/pixel_format.h"

namespace AmdGpu {
struct Buffer;
}

namespace Shader {
struct Info;
struct Profile;
} // namespace Shader

namespace Shader::IR {
class IREmitter;
}

namespace Shader::Optimization {

/// The words of one descriptor as found in the IR, with a recognised edit undone.
struct SharpReference {
    IR::Value dwords[8]{};
    u32 num_dwords{};
    u8 pattern{SharpPatternNone};
    u32 pattern_imm{};
    /// The extra word of the anisotropy-at-level-0 sampler pattern.
    IR::Value pattern_value{};

    void Append(const IR::Value& value);
};

/// One instruction that uses a buffer, an image (with its sampler) or the global data share.
struct ResourceDiscovery {
    IR::Inst* inst{};
    SharpReference sharp;
    SharpReference sampler_sharp;
};

using DiscoveredResources = boost::container::small_vector<ResourceDiscovery, 32>;

/// Bit 24 of a ReadConstBuffer's flags: the read fetches descriptor words.
constexpr u64 SharpSourceFlag = u64{1} << 24;

[[nodiscard]] bool IsBufferInstruction(const IR::Inst& inst);
[[nodiscard]] bool IsDataRingInstruction(const IR::Inst& inst);
[[nodiscard]] bool IsImageInstruction(const IR::Inst& inst);

/// Finds every resource-using instruction of the program in block and instruction order, and
/// marks the constant-buffer reads that fetch descriptor words. A descriptor word that comes from
/// no sharp source refuses the shader.
[[nodiscard]] DiscoveredResources ResourceDiscoverPass(IR::Program& program,
                                                       const Profile& profile);

/// Turns the discovered resources into the Info's resource lists (slots in record order) and
/// rewrites the instructions to name their slots: buffer addresses in the units of the access,
/// image operands unpacked (PatchImageArgs), global-data-share accesses on one buffer slot. A
/// full list raises the container's out-of-capacity exception; a shape it cannot rewrite refuses
/// the shader.
void ResourcePatchingPass(Info& info, const DiscoveredResources& resources, const Profile& profile);

/// Where a descriptor word is read at draw time: the user-data register of `GetUserData`, the
/// flat-buffer word recorded on a flattened constant read; 0xFFFF (with a warning) otherwise.
[[nodiscard]] u16 SharpLocationFromSource(const IR::Inst* source);

/// Operand `index` (0 element index, 1 offset register, 2 scalar offset) of the composite that
/// forms a front-end buffer address.
[[nodiscard]] IR::Value GetBufferAddressComponent(const IR::Inst* inst, u32 index);

/// The address of a buffer access in the units of the access (bytes for byte-addressed
/// accesses), from the front end's address composite and the descriptor.
[[nodiscard]] IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const IR::Inst& inst,
                                             const Info& info, const AmdGpu::Buffer& buffer,
                                             u32 stride);

/// The number conversion of a descriptor's formats; a combination with no conversion (SnormNz
/// on a format that is neither 8 nor 16 bits wide, or an sRGB conversion on a write) refuses
/// the shader instead of stopping.
[[nodiscard]] AmdGpu::NumberConversion CheckedNumberConversion(AmdGpu::NumberFormat num_format,
                                                               AmdGpu::DataFormat data_format,
                                                               bool write);

/// Unpacks the operands of an image instruction whose slot is set (sampling opcode choice, cube
/// coordinates, unnormalized coordinates, swizzles and number conversions).
void PatchImageArgs(IR::Inst& inst, Info& info);

// The pattern tests, on descriptor words: the word(s) to record and whether the edit matched.
[[nodiscard]] std::tuple<IR::Value, u32, bool> CheckStridePatchPattern(const IR::Value& w);
[[nodiscard]] std::tuple<IR::Value, bool> CheckInlineCbufPattern(const IR::Value& w);
[[nodiscard]] std::tuple<IR::Value, IR::Value, bool> CheckCubeTo2DArrayPattern(const IR::Value& w3,
                                                                               const IR::Value& w4);
[[nodiscard]] std::tuple<IR::Value, IR::Value, bool>
CheckDisableAnisoLod0Pattern(const IR::Value& w);
[[nodiscard]] std::tuple<IR::Value, bool> CheckForceClampToWrapPattern(const IR::Value& w);
[[nodiscard]] std::tuple<IR::Value, bool> CheckForceClampToLastTexelPattern(const IR::Value& w);
[[nodiscard]] std::tuple<IR::Value, bool>
CheckClearAnisoRatioAndThresholdPattern(const IR::Value& w);

} // namespace Shader::Optimization
