#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Frame interpolation, pass 10: a picture of what the interpolation sees, in place of the
// interpolated frame: the game's vectors in the left half, the optical flow in the right half
// (red and green around grey, 64 pixels to full scale), blue where the current frame does not
// show the surface; white over everything after a scene change.
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_game_vectors;
layout(set = 0, binding = 2) uniform texture2D r_flow_vectors;
layout(set = 0, binding = 3) uniform texture2D r_disocclusion_mask;
layout(set = 0, binding = 4) uniform utexture2D r_scene_change;
layout(set = 0, binding = 5, rgba8) uniform writeonly image2D rw_output;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy) + iRect.xy;
    if (any(greaterThanEqual(p, iRect.xy + iRect.zw)) || any(greaterThanEqual(p, iDisplaySize))) {
        return;
    }
    const bool flow = p.x >= iDisplaySize.x / 2;
    const ivec2 cell = FgFieldCell(p);
    const vec4 v = flow ? texelFetch(r_flow_vectors, cell, 0) : texelFetch(r_game_vectors, cell, 0);
    const vec4 mask = texelFetch(r_disocclusion_mask, cell, 0);
    const float hidden = flow ? 1.0 - mask.z : 1.0 - mask.x;
    vec3 c = vec3(clamp(0.5 + v.xy / 128.0, 0.0, 1.0), hidden);
    if (texelFetch(r_scene_change, ivec2(0, 0), 0).r != 0u) {
        c = vec3(1.0);
    }
    imageStore(rw_output, p, vec4(c, 1.0));
}
