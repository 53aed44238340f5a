#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Optical flow, pass 1: one level of the luminance pyramid, the mean of 2 x 2 texels of the
// level below (dispatched once per level).
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_luma_finer;
layout(set = 0, binding = 2, r16f) uniform writeonly image2D rw_luma_coarser;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, iLevelSizeOut))) {
        return;
    }
    float sum = 0.0;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            sum += texelFetch(r_luma_finer, min(p * 2 + ivec2(x, y), iLevelSize - 1), 0).r;
        }
    }
    imageStore(rw_luma_coarser, p, vec4(sum * 0.25));
}
