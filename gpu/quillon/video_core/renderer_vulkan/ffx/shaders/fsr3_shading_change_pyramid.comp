#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Shading-change pyramid: the next level of the shading change, each texel the largest change of
// its 2 x 2 block, so that the reactivity sees a change a little beyond its own pixel.

#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
#include "fsr3_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_shading_change;
layout(set = 0, binding = 2, r16f) uniform writeonly image2D rw_shading_change_half;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 half_size = (iRenderSize + 1) / 2;
    if (any(greaterThanEqual(p, half_size))) {
        return;
    }
    float m = 0.0;
    for (int i = 0; i < 4; ++i) {
        const ivec2 q = min(p * 2 + ivec2(i & 1, i >> 1), iRenderSize - 1);
        m = max(m, texelFetch(r_shading_change, q, 0).r);
    }
    imageStore(rw_shading_change_half, p, vec4(m));
}
