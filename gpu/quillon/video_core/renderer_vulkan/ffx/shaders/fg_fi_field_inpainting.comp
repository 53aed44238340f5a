#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Frame interpolation, pass 9: unpacks both scattered fields into vectors and fills their holes.
// A middle pixel that no pixel landed on (a surface uncovered between the frames, or the gaps of
// a diverging field) takes the farthest vector found on rings of growing radius up to 4 cells
// (8 pixels): what appears from behind an object is background.
// Output per field: (vector x, vector y, nearness, 1 when a vector was found). With the vectors,
// the disocclusion mask of both fields (as pass 5 computes it from the stored vectors).
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform utexture2D r_game_field_x;
layout(set = 0, binding = 2) uniform utexture2D r_game_field_y;
layout(set = 0, binding = 3) uniform utexture2D r_flow_field_x;
layout(set = 0, binding = 4) uniform utexture2D r_flow_field_y;
layout(set = 0, binding = 5, rgba16f) uniform writeonly image2D rw_game_vectors;
layout(set = 0, binding = 6, rgba16f) uniform writeonly image2D rw_flow_vectors;
layout(set = 0, binding = 7) uniform texture2D r_dilated_depth;
layout(set = 0, binding = 8) uniform texture2D r_previous_depth;
layout(set = 0, binding = 9, rgba8) uniform writeonly image2D rw_disocclusion_mask;

#include "fg_visibility.glsl"

// The entry as the 16-bit float field stores it.
vec4 Stored(vec4 e) {
    return vec4(unpackHalf2x16(packHalf2x16(e.xy)), unpackHalf2x16(packHalf2x16(e.zw)));
}

vec4 Entry(uint x, uint y) {
    return vec4(FgUnpackComponent(x), FgUnpackComponent(y), FgUnpackNearness(x), 1.0);
}

uint FieldX(ivec2 p, bool flow) {
    return flow ? texelFetch(r_flow_field_x, p, 0).r : texelFetch(r_game_field_x, p, 0).r;
}

uint FieldY(ivec2 p, bool flow) {
    return flow ? texelFetch(r_flow_field_y, p, 0).r : texelFetch(r_game_field_y, p, 0).r;
}

// The nearness key sits in the high bits of both components, so the farthest neighbour is found
// from the x entries alone; only the chosen cell's y entry is read.
vec4 Fill(ivec2 p, bool flow) {
    const uint x = FieldX(p, flow);
    if (x != 0u) {
        return Entry(x, FieldY(p, flow));
    }
    const ivec2 size = FgFieldSize();
    for (int radius = 1; radius <= 4; radius *= 2) {
        uint farthest = 0u;
        uint farthest_key = 0x10000u; // above every key
        ivec2 found = ivec2(-1);
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const ivec2 q = p + ivec2(dx, dy) * radius;
                if ((dx == 0 && dy == 0) || any(lessThan(q, ivec2(0))) ||
                    any(greaterThanEqual(q, size))) {
                    continue;
                }
                const uint qx = FieldX(q, flow);
                // Smaller key: farther surface; the first of equal keys stays.
                if (qx != 0u && (qx >> 16) < farthest_key) {
                    farthest = qx;
                    farthest_key = qx >> 16;
                    found = q;
                }
            }
        }
        if (found.x >= 0) {
            return Entry(farthest, FieldY(found, flow));
        }
    }
    return vec4(0.0);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, FgFieldSize()))) {
        return;
    }
    const vec4 game = Stored(Fill(p, false));
    const vec4 flow = Stored(Fill(p, true));
    imageStore(rw_game_vectors, p, game);
    imageStore(rw_flow_vectors, p, flow);
    const vec2 centre = FgCellCentre(p);
    imageStore(rw_disocclusion_mask, p, vec4(FgVisible(game, centre), FgVisible(flow, centre)));
}
