#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Frame interpolation, pass 5: for each middle field cell and each of the two fields, whether the
// surface that the field puts there is visible in the current frame and in the previous frame
// (fg_visibility.glsl). Output: (game current, game previous, flow current, flow previous). The
// field fill (pass 9) writes the same mask with its vectors; this pass serves hosts that
// dispatch the two apart.
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_game_vectors;
layout(set = 0, binding = 2) uniform texture2D r_flow_vectors;
layout(set = 0, binding = 3) uniform texture2D r_dilated_depth;
layout(set = 0, binding = 4) uniform texture2D r_previous_depth;
layout(set = 0, binding = 5, rgba8) uniform writeonly image2D rw_disocclusion_mask;

#include "fg_visibility.glsl"

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, FgFieldSize()))) {
        return;
    }
    const vec2 centre = FgCellCentre(p);
    const vec2 game = FgVisible(texelFetch(r_game_vectors, p, 0), centre);
    const vec2 flow = FgVisible(texelFetch(r_flow_vectors, p, 0), centre);
    imageStore(rw_disocclusion_mask, p, vec4(game, flow));
}
