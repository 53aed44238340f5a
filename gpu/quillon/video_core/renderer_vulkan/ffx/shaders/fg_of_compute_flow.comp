#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Optical flow, pass 4: block matching at one pyramid level. Each invocation takes one 8 x 8
// block of the current luminance and searches the previous luminance around the prior vector
// (the coarser level's result, scaled) within the search radius, by the sum of absolute
// differences; ties go to the vector nearest the prior. At level 0 the residual of every block,
// and its difference without motion, are summed for the scene-change test.
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_current_luma;
layout(set = 0, binding = 2) uniform texture2D r_previous_luma;
layout(set = 0, binding = 3) uniform itexture2D r_prior_flow;
layout(set = 0, binding = 4, rg16i) uniform writeonly iimage2D rw_optical_flow;
layout(set = 0, binding = 5, r32ui) uniform uimage2D rw_scd_accumulator;

// Sum of absolute differences over half the block's pixels (a checkerboard), scaled to the
// whole block.
float Sad(ivec2 origin, ivec2 v, float limit) {
    float sum = 0.0;
    for (int y = 0; y < FG_BLOCK; ++y) {
        for (int x = y & 1; x < FG_BLOCK; x += 2) {
            const ivec2 q = min(origin + ivec2(x, y), iLevelSize - 1);
            const float a = texelFetch(r_current_luma, q, 0).r;
            const float b = texelFetch(r_previous_luma, clamp(q + v, ivec2(0), iLevelSize - 1), 0).r;
            sum += 2.0 * abs(a - b);
        }
        if (sum > limit) {
            return sum;
        }
    }
    return sum;
}

void main() {
    const ivec2 block = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(block, iLevelSizeOut))) {
        return;
    }
    const ivec2 origin = block * FG_BLOCK;
    const ivec2 prior = uHasPrevious != 0u ? texelFetch(r_prior_flow, block, 0).xy : ivec2(0);
    const int radius = int(uSearchRadius);
    ivec2 best = prior;
    float best_sad = 1.0e30;
    int best_distance = 1 << 30;
    if (uHasPrevious != 0u) {
        for (int dy = -radius; dy <= radius; ++dy) {
            for (int dx = -radius; dx <= radius; ++dx) {
                const ivec2 v = prior + ivec2(dx, dy);
                const float sad = Sad(origin, v, best_sad + 1.0e-4);
                const int distance = dx * dx + dy * dy;
                if (sad < best_sad - 1.0e-4 ||
                    (abs(sad - best_sad) <= 1.0e-4 && distance < best_distance)) {
                    best = v;
                    best_sad = sad;
                    best_distance = distance;
                }
            }
        }
        // The zero vector is always a candidate (static content under a moving prior).
        const float still = Sad(origin, ivec2(0), best_sad);
        if (still < best_sad - 1.0e-4) {
            best = ivec2(0);
            best_sad = still;
        }
    }
    imageStore(rw_optical_flow, block, ivec4(best, 0, 0));
    if (uLevel == 0u && uHasPrevious != 0u) {
        const ivec2 inside = min(origin + FG_BLOCK, iLevelSize) - origin;
        const uint pixels = uint(max(inside.x * inside.y, 0));
        const float per_pixel = best_sad / float(FG_BLOCK * FG_BLOCK);
        imageAtomicAdd(rw_scd_accumulator, ivec2(0, 0), uint(per_pixel * 1024.0 * float(pixels)));
        imageAtomicAdd(rw_scd_accumulator, ivec2(1, 0), pixels);
        const float unmoved = Sad(origin, ivec2(0), 1.0e30) / float(FG_BLOCK * FG_BLOCK);
        imageAtomicAdd(rw_scd_accumulator, ivec2(2, 0), uint(unmoved * 1024.0 * float(pixels)));
    }
}
