#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Frame interpolation, passes 3 and 4: scatter of a motion field to the middle of the two frames.
// Every field cell of the current frame moves half its vector towards its previous position;
// the packed entry (nearness, component) is kept by atomic maximum, so where two surfaces land
// on one pixel the nearer one wins. Pass 3 reads the game's dilated motion vectors (render
// size), pass 4 the optical flow (8 x 8 blocks at display size).
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_dilated_depth;
#ifdef OPTICAL_FLOW
layout(set = 0, binding = 2) uniform itexture2D r_optical_flow;
layout(set = 0, binding = 3, r32ui) uniform uimage2D rw_flow_field_x;
layout(set = 0, binding = 4, r32ui) uniform uimage2D rw_flow_field_y;
#define FIELD_X rw_flow_field_x
#define FIELD_Y rw_flow_field_y
#else
layout(set = 0, binding = 2) uniform texture2D r_dilated_motion_vectors;
layout(set = 0, binding = 3, r32ui) uniform uimage2D rw_game_field_x;
layout(set = 0, binding = 4, r32ui) uniform uimage2D rw_game_field_y;
#define FIELD_X rw_game_field_x
#define FIELD_Y rw_game_field_y
#endif

void main() {
    const ivec2 cell = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = FgFieldSize();
    if (any(greaterThanEqual(cell, size))) {
        return;
    }
    const vec2 centre = FgCellCentre(cell);
    const ivec2 d = min(ivec2(centre), iDisplaySize - 1);
    const ivec2 r = FgRenderPixel(d);
#ifdef OPTICAL_FLOW
    const ivec2 blocks = textureSize(r_optical_flow, 0);
    const vec2 v = vec2(texelFetch(r_optical_flow, min(d / FG_BLOCK, blocks - 1), 0).xy);
#else
    const vec2 v = texelFetch(r_dilated_motion_vectors, r, 0).xy * vec2(iDisplaySize) /
                   vec2(iRenderSize);
#endif
    const float nearness = FgNearness(texelFetch(r_dilated_depth, r, 0).r);
    const vec2 target = centre + 0.5 * v;
    if (any(lessThan(target, vec2(0.0))) || any(greaterThanEqual(target, vec2(iDisplaySize)))) {
        return;
    }
    const ivec2 middle = min(ivec2(floor(target / float(FG_FIELD_SCALE))), size - 1);
    imageAtomicMax(FIELD_X, middle, FgPack(nearness, v.x));
    imageAtomicMax(FIELD_Y, middle, FgPack(nearness, v.y));
}
