#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Frame interpolation, pass 2 (first of the preparation): keeps the previous frame's dilated
// depth before this frame's preparation overwrites it; the disocclusion test reads it.
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_dilated_depth;
layout(set = 0, binding = 2, r32f) uniform writeonly image2D rw_previous_depth;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, iRenderSize))) {
        return;
    }
    imageStore(rw_previous_depth, p, vec4(texelFetch(r_dilated_depth, p, 0).r));
}
