#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Prepare inputs: per render pixel, the nearest depth of the 3 x 3 neighbourhood (dilated
// depth), the motion of that nearest pixel in UV units with jitter cancelled where asked
// (dilated motion), the exposed luminance of the colour, and the current depth scattered to
// where it was in the previous frame (reconstructed previous nearest depth, kept as the largest
// nearness per pixel). Non-finite depth counts as the far plane, non-finite motion as motion
// that leaves the screen, so neither can reach the history.

#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
#include "fsr3_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_input_depth;
layout(set = 0, binding = 2) uniform texture2D r_input_motion_vectors;
layout(set = 0, binding = 3) uniform texture2D r_input_color_jittered;
layout(set = 0, binding = 4) uniform texture2D r_input_exposure;
layout(set = 0, binding = 5, r32f) uniform writeonly image2D rw_dilated_depth;
layout(set = 0, binding = 6, rg16f) uniform writeonly image2D rw_dilated_motion_vectors;
layout(set = 0, binding = 7, r32ui) uniform uimage2D rw_reconstructed_previous_nearest_depth;
layout(set = 0, binding = 8, r16f) uniform writeonly image2D rw_current_luma;

vec2 MotionUv(ivec2 p) {
    vec2 mv = texelFetch(r_input_motion_vectors, p, 0).xy;
    if (!IsFinite(mv)) {
        return INVALID_MOTION;
    }
    mv *= fMotionVectorScale;
    const vec2 size = (uFlags & FLAG_DISPLAY_MOTION) != 0u ? vec2(iUpscaleSize) : vec2(iRenderSize);
    vec2 uv = mv / size;
    if ((uFlags & FLAG_JITTER_CANCELLATION) != 0u) {
        uv -= (fPreviousJitter - fJitter) / vec2(iRenderSize);
    }
    return IsFinite(uv) ? uv : INVALID_MOTION;
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, iRenderSize))) {
        return;
    }
    ivec2 nearest = p;
    float best = -1.0;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            const ivec2 q = clamp(p + ivec2(x, y), ivec2(0), iRenderSize - 1);
            const float n = Nearness(texelFetch(r_input_depth, q, 0).r);
            if (n > best) {
                best = n;
                nearest = q;
            }
        }
    }
    const float depth = (uFlags & FLAG_DEPTH_INVERTED) != 0u ? best : 1.0 - best;
    const vec2 motion = MotionUv(nearest);
    imageStore(rw_dilated_depth, p, vec4(depth));
    imageStore(rw_dilated_motion_vectors, p, vec4(motion, 0.0, 0.0));

    vec3 color = texelFetch(r_input_color_jittered, p, 0).rgb;
    const float exposure = uExposureSource == 1u ? texelFetch(r_input_exposure, ivec2(0), 0).r : 1.0;
    color *= (IsFinite(exposure) && exposure > 0.0 ? exposure : 1.0) / fPreExposure;
    const float luma = IsFinite(color) ? max(Luma(color), 0.0) : 0.0;
    imageStore(rw_current_luma, p, vec4(min(luma, 65000.0)));

    // Scatter this pixel's own depth to its previous position.
    if (all(lessThan(abs(motion), vec2(2.0)))) {
        const vec2 prev = (vec2(p) + 0.5) + motion * vec2(iRenderSize);
        const ivec2 q = ivec2(floor(prev - 0.5));
        const uint key = floatBitsToUint(Nearness(texelFetch(r_input_depth, p, 0).r));
        for (int i = 0; i < 4; ++i) {
            const ivec2 t = q + ivec2(i & 1, i >> 1);
            if (all(greaterThanEqual(t, ivec2(0))) && all(lessThan(t, iRenderSize))) {
                imageAtomicMax(rw_reconstructed_previous_nearest_depth, t, key);
            }
        }
    }
}
