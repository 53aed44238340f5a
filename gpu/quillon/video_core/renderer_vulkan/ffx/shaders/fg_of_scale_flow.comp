#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Optical flow, pass 6: the prior of the next finer level: each finer block takes the vector of
// the coarser block that covers it, doubled.
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform itexture2D r_coarse_flow;
layout(set = 0, binding = 2, rg16i) uniform writeonly iimage2D rw_prior_flow;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, iLevelSizeOut))) {
        return;
    }
    const ivec2 v = texelFetch(r_coarse_flow, min(p / 2, iLevelSize - 1), 0).xy;
    imageStore(rw_prior_flow, p, ivec4(v * 2, 0, 0));
}
