#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Debug view: the output split into four quadrants showing the dilated motion (scaled, as
// colour), the dilated depth, the reactivity (red: reactive, green: disocclusion) and the
// history's accumulated weight.

#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
#include "fsr3_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_dilated_motion_vectors;
layout(set = 0, binding = 2) uniform texture2D r_dilated_depth;
layout(set = 0, binding = 3) uniform texture2D r_reactivity;
layout(set = 0, binding = 4) uniform texture2D r_history;
layout(set = 0, binding = 5) uniform writeonly image2D rw_upscaled_output;

void main() {
    const ivec2 o = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(o, iUpscaleSize))) {
        return;
    }
    const ivec2 half_size = max(iUpscaleSize / 2, ivec2(1));
    const ivec2 q = o / half_size;
    const vec2 local = (vec2(o - q * half_size) + 0.5) / vec2(half_size);
    const ivec2 rp = clamp(ivec2(local * vec2(iRenderSize)), ivec2(0), iRenderSize - 1);
    vec3 c;
    if (q == ivec2(0, 0)) {
        c = vec3(0.5 + 8.0 * texelFetch(r_dilated_motion_vectors, rp, 0).xy, 0.5);
    } else if (q == ivec2(1, 0)) {
        c = vec3(Nearness(texelFetch(r_dilated_depth, rp, 0).r));
    } else if (q == ivec2(0, 1)) {
        c = vec3(texelFetch(r_reactivity, rp, 0).xy, 0.0);
    } else {
        const ivec2 hp = clamp(ivec2(local * vec2(iUpscaleSize)), ivec2(0), iUpscaleSize - 1);
        c = vec3(texelFetch(r_history, hp, 0).a / 10.0);
    }
    imageStore(rw_upscaled_output, o, vec4(clamp(c, 0.0, 1.0), 1.0));
}
