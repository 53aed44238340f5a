#version 450
#extension GL_GOOGLE_include_directive : require
// Frame interpolation, pass 1: clears the reconstructed previous depth (render size) and the
// four packed vector fields (field size) that the scatter passes fill.
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1, r32ui) uniform writeonly uimage2D rw_reconstructed_previous_nearest_depth;
layout(set = 0, binding = 2, r32ui) uniform writeonly uimage2D rw_game_field_x;
layout(set = 0, binding = 3, r32ui) uniform writeonly uimage2D rw_game_field_y;
layout(set = 0, binding = 4, r32ui) uniform writeonly uimage2D rw_flow_field_x;
layout(set = 0, binding = 5, r32ui) uniform writeonly uimage2D rw_flow_field_y;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (all(lessThan(p, iRenderSize))) {
        imageStore(rw_reconstructed_previous_nearest_depth, p, uvec4(0u));
    }
    if (all(lessThan(p, FgFieldSize()))) {
        imageStore(rw_game_field_x, p, uvec4(0u));
        imageStore(rw_game_field_y, p, uvec4(0u));
        imageStore(rw_flow_field_x, p, uvec4(0u));
        imageStore(rw_flow_field_y, p, uvec4(0u));
    }
}
