#pragma once

#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

/// The sRGB decoding curve on one value (a NaN takes the linear branch).
[[nodiscard]] F32 ApplyGammaToLinear(IREmitter& ir, const F32& x);

/// Turns a value as the host read it into the value the shader expects from a resource whose
/// number format the host reads differently (the read direction of `conversion`).
[[nodiscard]] F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value,
                                            AmdGpu::NumberConversion conversion);

/// The same on each component of a four-component float vector; the vector itself when there is
/// nothing to convert.
[[nodiscard]] Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value,
                                                  AmdGpu::NumberConversion conversion);

/// Turns a value the shader writes into the bits the host stores for a resource whose number
/// format it reads differently (the write direction of `conversion`).
[[nodiscard]] F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value,
                                             AmdGpu::NumberConversion conversion);

/// The same on each component of a four-component float vector.
[[nodiscard]] Value ApplyWriteNumberConversionVec4(IREmitter& ir, const Value& value,
                                                   AmdGpu::NumberConversion conversion);

} // namespace Shader::IR
