#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Shading change: per render pixel, how much the exposed luminance changed against the previous
// frame's luminance at the reprojected position, relative to the brighter of the two (0 on
// reset and where the reprojection leaves the screen).

#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
#include "fsr3_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_current_luma;
layout(set = 0, binding = 2) uniform texture2D r_previous_luma;
layout(set = 0, binding = 3) uniform texture2D r_dilated_motion_vectors;
layout(set = 0, binding = 4) uniform sampler s_LinearClamp;
layout(set = 0, binding = 5, r16f) uniform writeonly image2D rw_shading_change;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, iRenderSize))) {
        return;
    }
    const vec2 uv = (vec2(p) + 0.5) / vec2(iRenderSize);
    const vec2 prev = uv + texelFetch(r_dilated_motion_vectors, p, 0).xy;
    float change = 0.0;
    if (uReset == 0u && all(greaterThanEqual(prev, vec2(0.0))) && all(lessThanEqual(prev, vec2(1.0)))) {
        // The previous frame's luminance was kept at its own render size.
        const vec2 scale = vec2(iPreviousRenderSize) / vec2(iMaxRenderSize);
        // Means over the 3 x 3 neighbourhood, so that thin detail moving under the jitter does
        // not count as a change of shading.
        const vec2 texel = 1.0 / vec2(iMaxRenderSize);
        float before = 0.0;
        float now = 0.0;
        for (int y = -1; y <= 1; ++y) {
            for (int x = -1; x <= 1; ++x) {
                before += textureLod(sampler2D(r_previous_luma, s_LinearClamp),
                                     prev * scale + vec2(x, y) * texel, 0.0).r;
                now += texelFetch(r_current_luma, clamp(p + ivec2(x, y), ivec2(0), iRenderSize - 1), 0).r;
            }
        }
        before /= 9.0;
        now /= 9.0;
        change = abs(now - before) / max(max(now, before), 1.0e-3);
    }
    imageStore(rw_shading_change, p, vec4(change));
}
