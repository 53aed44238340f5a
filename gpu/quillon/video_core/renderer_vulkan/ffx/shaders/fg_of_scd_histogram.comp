#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Optical flow, pass 2: the luminance histogram of the current frame at a coarse level, for the
// scene-change test.
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_luma;
layout(set = 0, binding = 2, r32ui) uniform uimage2D rw_histogram;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, iLevelSize))) {
        return;
    }
    const float l = clamp(texelFetch(r_luma, p, 0).r, 0.0, 1.0);
    const int bin = min(int(l * float(FG_HISTOGRAM_BINS)), FG_HISTOGRAM_BINS - 1);
    imageAtomicAdd(rw_histogram, ivec2(bin, 0), 1u);
}
