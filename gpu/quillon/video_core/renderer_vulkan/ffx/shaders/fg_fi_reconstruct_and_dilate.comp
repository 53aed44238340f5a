#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Frame interpolation, pass 0: per render pixel, the nearest depth of the 3 x 3 neighbourhood and
// the motion vector of that nearest pixel (render pixels, after the motion-vector scale), so
// that edges of foreground objects carry their own motion; and the nearest depth scattered to
// the previous frame's position of each pixel (packed nearness, atomic maximum). The previous
// frame's dilated depth at the pixel is kept first, for the disocclusion test.
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_input_depth;
layout(set = 0, binding = 2) uniform texture2D r_input_motion_vectors;
layout(set = 0, binding = 3, r32f) uniform image2D rw_dilated_depth;
layout(set = 0, binding = 4, rg16f) uniform writeonly image2D rw_dilated_motion_vectors;
layout(set = 0, binding = 5, r32ui) uniform uimage2D rw_reconstructed_previous_nearest_depth;
layout(set = 0, binding = 6, r32f) uniform writeonly image2D rw_previous_depth;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, iRenderSize))) {
        return;
    }
    ivec2 nearest = p;
    float nearest_nearness = -1.0;
    float nearest_depth = 0.0;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            const ivec2 q = clamp(p + ivec2(x, y), ivec2(0), iRenderSize - 1);
            const float d = texelFetch(r_input_depth, q, 0).r;
            const float n = FgNearness(d);
            if (n > nearest_nearness) {
                nearest_nearness = n;
                nearest_depth = FgFinite(d) ? d : 0.0;
                nearest = q;
            }
        }
    }
    vec2 mv = texelFetch(r_input_motion_vectors, nearest, 0).xy * fMotionVectorScale;
    if (!FgFinite(mv.x) || !FgFinite(mv.y)) {
        mv = vec2(0.0);
    }
    if (uHasPrevious != 0u) {
        imageStore(rw_previous_depth, p, vec4(imageLoad(rw_dilated_depth, p).r));
    }
    imageStore(rw_dilated_depth, p, vec4(nearest_depth));
    imageStore(rw_dilated_motion_vectors, p, vec4(mv, 0.0, 0.0));
    const ivec2 previous = ivec2(floor(vec2(p) + 0.5 + mv));
    if (all(greaterThanEqual(previous, ivec2(0))) && all(lessThan(previous, iRenderSize))) {
        imageAtomicMax(rw_reconstructed_previous_nearest_depth, previous,
                       FgPack(nearest_nearness, 0.0) & 0xFFFF0000u);
    }
}
