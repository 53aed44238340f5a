#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Frame interpolation, pass 5: for each middle field cell and each of the two fields, whether the
// surface that the field puts there is visible in the current frame (at the pixel minus half
// the vector) and in the previous frame (plus half the vector). A frame does not show it when
// its depth there is clearly nearer than the surface (something covers it) or the position is
// outside the frame. Output: (game current, game previous, flow current, flow previous).
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_game_vectors;
layout(set = 0, binding = 2) uniform texture2D r_flow_vectors;
layout(set = 0, binding = 3) uniform texture2D r_dilated_depth;
layout(set = 0, binding = 4) uniform texture2D r_previous_depth;
layout(set = 0, binding = 5, rgba8) uniform writeonly image2D rw_disocclusion_mask;

const float kMargin = 0.01;

bool Inside(vec2 pos) {
    return all(greaterThanEqual(pos, vec2(0.0))) && all(lessThan(pos, vec2(iDisplaySize)));
}

float NearnessAt(vec2 display_pos, bool previous) {
    const ivec2 r = FgRenderPixel(ivec2(floor(display_pos)));
    const float d = previous ? texelFetch(r_previous_depth, r, 0).r : texelFetch(r_dilated_depth, r, 0).r;
    return FgNearness(d);
}

vec2 Visible(vec4 e, vec2 centre) {
    if (e.w <= 0.0) {
        return vec2(0.0);
    }
    const vec2 current = centre - 0.5 * e.xy;
    const vec2 previous = centre + 0.5 * e.xy;
    float cur = 0.0;
    float prev = 0.0;
    if (Inside(current)) {
        cur = NearnessAt(current, false) > e.z + kMargin ? 0.0 : 1.0;
    }
    if (Inside(previous) && uHasPrevious != 0u) {
        prev = NearnessAt(previous, true) > e.z + kMargin ? 0.0 : 1.0;
    }
    return vec2(cur, prev);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, FgFieldSize()))) {
        return;
    }
    const vec2 centre = FgCellCentre(p);
    const vec2 game = Visible(texelFetch(r_game_vectors, p, 0), centre);
    const vec2 flow = Visible(texelFetch(r_flow_vectors, p, 0), centre);
    imageStore(rw_disocclusion_mask, p, vec4(game, flow));
}
