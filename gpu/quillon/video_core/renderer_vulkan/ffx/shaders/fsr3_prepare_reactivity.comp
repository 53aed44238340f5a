#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Prepare reactivity: per render pixel, how much the history may be trusted. x: the caller's
// reactive mask, the transparency-and-composition mask and a strong shading change; y:
// disocclusion, where the current surface lies clearly behind what the previous frame showed at
// the same place (compared in metres); z: the spread of the motion around the pixel.

#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
#include "fsr3_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_dilated_depth;
layout(set = 0, binding = 2) uniform utexture2D r_reconstructed_previous_nearest_depth;
layout(set = 0, binding = 3) uniform texture2D r_dilated_motion_vectors;
layout(set = 0, binding = 4) uniform texture2D r_reactive_mask;
layout(set = 0, binding = 5) uniform texture2D r_transparency_and_composition_mask;
layout(set = 0, binding = 6) uniform texture2D r_shading_change_half;
layout(set = 0, binding = 7, rgba16f) uniform writeonly image2D rw_reactivity;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, iRenderSize))) {
        return;
    }
    float reactive = 0.0;
    if (uHasReactive != 0u) {
        reactive = clamp(texelFetch(r_reactive_mask, p, 0).r, 0.0, 1.0);
    }
    if (uHasTransparency != 0u) {
        reactive = max(reactive, 0.5 * clamp(texelFetch(r_transparency_and_composition_mask, p, 0).r, 0.0, 1.0));
    }
    const float change = texelFetch(r_shading_change_half, p / 2, 0).r;
    reactive = max(reactive, smoothstep(0.5, 1.0, change));
    if (!IsFinite(reactive)) {
        reactive = 1.0;
    }

    float disocclusion = 0.0;
    const vec2 motion = texelFetch(r_dilated_motion_vectors, p, 0).xy;
    const vec2 uv = (vec2(p) + 0.5) / vec2(iRenderSize);
    const vec2 prev = uv + motion;
    if (uReset != 0u || any(lessThan(prev, vec2(0.0))) || any(greaterThan(prev, vec2(1.0)))) {
        disocclusion = 1.0;
    } else {
        // The nearest previous depth around the reprojected position.
        const ivec2 q = ivec2(floor(prev * vec2(iRenderSize) - 0.5));
        float prev_near = 0.0;
        for (int i = 0; i < 4; ++i) {
            const ivec2 t = clamp(q + ivec2(i & 1, i >> 1), ivec2(0), iRenderSize - 1);
            prev_near = max(prev_near, uintBitsToFloat(texelFetch(r_reconstructed_previous_nearest_depth, t, 0).r));
        }
        const bool inverted = (uFlags & FLAG_DEPTH_INVERTED) != 0u;
        const float prev_depth = inverted ? prev_near : 1.0 - prev_near;
        const float depth = texelFetch(r_dilated_depth, p, 0).r;
        const float now_m = LinearDepthMeters(depth);
        const float prev_m = LinearDepthMeters(prev_depth);
        // A surface that is now clearly farther than the nearest thing that was there before
        // was hidden in the previous frame. Tolerance: a few pixels' footprint in metres.
        const float footprint = 2.0 * fTanHalfFov * now_m / float(iRenderSize.y);
        const float tolerance = max(0.01 * now_m, 4.0 * footprint);
        disocclusion = smoothstep(tolerance, 2.0 * tolerance, now_m - prev_m);
        if (prev_near == 0.0) {
            disocclusion = 0.0; // nothing was scattered there: keep the history
        }
    }
    // z: how much the motion differs around this pixel, in output pixels (where it is uniform the
    // accumulation trusts its reprojection).
    float divergence = 0.0;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            const ivec2 q = clamp(p + ivec2(x, y), ivec2(0), iRenderSize - 1);
            const vec2 other = texelFetch(r_dilated_motion_vectors, q, 0).xy;
            divergence = max(divergence, length((other - motion) * vec2(iUpscaleSize)));
        }
    }
    imageStore(rw_reactivity, p, vec4(reactive, disocclusion, min(divergence, 60000.0), 0.0));
}
