#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Optical flow, pass 3: the scene-change decision. A cut is the histogram of this frame differing
// from the previous one by more than a third of its mass, or the block matching failing to
// explain the change: a motion-compensated residual (summed by the flow pass) above 4% of the
// luminance range and above half the difference without motion. Writes the decision into texel
// 0 of the scene-change output (1 cut, 0 none), the histogram distance in millionths into texel
// 1 and the residual in millionths into texel 2; keeps this histogram for the next frame.
layout(local_size_x = 64) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform utexture2D r_histogram;
layout(set = 0, binding = 2) uniform utexture2D r_scd_accumulator;
layout(set = 0, binding = 3, r32ui) uniform uimage2D rw_previous_histogram;
layout(set = 0, binding = 4, r32ui) uniform writeonly uimage2D rw_scd_output;

shared float s_diff[64];
shared float s_total[64];

void main() {
    const int i = int(gl_LocalInvocationID.x);
    const uint now = texelFetch(r_histogram, ivec2(i, 0), 0).r;
    const uint before = imageLoad(rw_previous_histogram, ivec2(i, 0)).r;
    s_diff[i] = abs(float(now) - float(before));
    s_total[i] = float(now);
    barrier();
    imageStore(rw_previous_histogram, ivec2(i, 0), uvec4(now));
    for (int stride = 32; stride > 0; stride >>= 1) {
        if (i < stride) {
            s_diff[i] += s_diff[i + stride];
            s_total[i] += s_total[i + stride];
        }
        barrier();
    }
    if (i == 0) {
        const float divergence = s_diff[0] / max(2.0 * s_total[0], 1.0);
        const uvec2 acc = uvec2(texelFetch(r_scd_accumulator, ivec2(0, 0), 0).r,
                                texelFetch(r_scd_accumulator, ivec2(1, 0), 0).r);
        // The accumulator holds the sum of per-pixel residuals in 1/1024 luma and the pixels.
        const float residual = float(acc.x) / 1024.0 / max(float(acc.y), 1.0);
        const float unmoved =
            float(texelFetch(r_scd_accumulator, ivec2(2, 0), 0).r) / 1024.0 / max(float(acc.y), 1.0);
        const bool valid = uHasPrevious != 0u && uReset == 0u;
        const bool cut = valid && (divergence > 0.33 ||
                                   ((uFlags & FG_FLAG_SCENE_CHANGE_FROM_RESIDUAL) != 0u &&
                                    residual > 0.04 && residual > 0.5 * unmoved));
        imageStore(rw_scd_output, ivec2(0, 0), uvec4(cut ? 1u : 0u));
        imageStore(rw_scd_output, ivec2(1, 0), uvec4(uint(clamp(divergence, 0.0, 1.0) * 1.0e6)));
        imageStore(rw_scd_output, ivec2(2, 0), uvec4(uint(clamp(residual, 0.0, 1.0) * 1.0e6)));
    }
}
