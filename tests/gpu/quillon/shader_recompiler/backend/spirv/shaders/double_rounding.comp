#version 450
// The driver's own double-precision RoundEven and Trunc (GLSL.std.450), under the same float
// controls as the backend's modules (signed zeros, infinities and NaNs preserved in 64-bit
// floats): the numeric tests tell from it where the driver itself departs from the CPU model.
#extension GL_EXT_spirv_intrinsics : require
spirv_execution_mode(4461, 64); // SignedZeroInfNanPreserve, 64-bit floats
spirv_instruction(extensions = ["SPV_KHR_float_controls"], capabilities = [4466],
                  set = "GLSL.std.450", id = 2)
double RoundEven(double x);
spirv_instruction(set = "GLSL.std.450", id = 3) double Trunc(double x);

layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer In { uvec2 values[]; } src;
layout(std430, binding = 1) writeonly buffer Out { uvec4 results[]; } dst;

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const double x = packDouble2x32(src.values[i]);
    dst.results[i] = uvec4(unpackDouble2x32(RoundEven(x)), unpackDouble2x32(Trunc(x)));
}
