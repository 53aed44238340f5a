#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Frame interpolation, pass 6: the frame in the middle of the previous and the current frame.
// For each pixel of the interpolation rectangle, each field (game motion, optical flow) offers a
// vector; the current frame is sampled half the vector back and the previous frame half the
// vector forward. The field whose two samples agree best wins (the game's vectors when both
// agree about as well). Where both frames show the surface and agree, they are blended; where
// they disagree, the frame that depth shows the surface in is taken, else the nearer real frame
// (the current one at the midpoint). After a scene change or a reset the current frame is
// written as it is. Pixels with no usable sample get alpha 0 for the inpainting passes.
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_current_interpolation_source;
layout(set = 0, binding = 2) uniform texture2D r_previous_interpolation_source;
layout(set = 0, binding = 3) uniform texture2D r_game_vectors;
layout(set = 0, binding = 4) uniform texture2D r_flow_vectors;
layout(set = 0, binding = 5) uniform texture2D r_disocclusion_mask;
layout(set = 0, binding = 6) uniform utexture2D r_scene_change;
layout(set = 0, binding = 7) uniform sampler s_LinearClamp;
layout(set = 0, binding = 8, rgba8) uniform writeonly image2D rw_output;

const float kAgree = 0.08;

vec3 Sample(bool previous, vec2 pos) {
    const vec2 uv = pos / vec2(iDisplaySize);
    return previous ? textureLod(sampler2D(r_previous_interpolation_source, s_LinearClamp), uv, 0.0).rgb
                    : textureLod(sampler2D(r_current_interpolation_source, s_LinearClamp), uv, 0.0).rgb;
}

bool Inside(vec2 pos) {
    return all(greaterThanEqual(pos, vec2(0.0))) && all(lessThanEqual(pos, vec2(iDisplaySize)));
}

float Difference(vec3 a, vec3 b) {
    const vec3 d = abs(a - b);
    return max(d.r, max(d.g, d.b));
}

struct Candidate {
    vec3 current;
    vec3 previous;
    bool has_current;
    bool has_previous;
    bool shows_current;
    bool shows_previous;
    float error;
};

Candidate Evaluate(vec4 field, vec2 visible, vec2 centre) {
    Candidate c;
    const vec2 cur_pos = centre - 0.5 * field.xy;
    const vec2 prev_pos = centre + 0.5 * field.xy;
    c.has_current = field.w > 0.0 && Inside(cur_pos);
    c.has_previous = field.w > 0.0 && Inside(prev_pos);
    c.shows_current = c.has_current && visible.x > 0.5;
    c.shows_previous = c.has_previous && visible.y > 0.5;
    c.current = c.has_current ? Sample(false, cur_pos) : vec3(0.0);
    c.previous = c.has_previous ? Sample(true, prev_pos) : vec3(0.0);
    c.error = (c.has_current && c.has_previous) ? Difference(c.current, c.previous) : 1.0e3;
    return c;
}

vec4 Resolve(Candidate c) {
    if (c.has_current && c.has_previous) {
        if (c.error <= kAgree) {
            return vec4(0.5 * (c.current + c.previous), 1.0);
        }
        if (c.shows_previous && !c.shows_current) {
            return vec4(c.previous, 1.0);
        }
        return vec4(c.current, 1.0);
    }
    if (c.has_current) {
        return vec4(c.current, 1.0);
    }
    if (c.has_previous) {
        return vec4(c.previous, 1.0);
    }
    return vec4(0.0);
}

// The interpolated colour of pixel `p` (one store per pixel in main: each store is a full pass
// over the lanes on CPU drivers, taken or not).
vec4 Interpolated(ivec2 p) {
    const vec2 centre = vec2(p) + 0.5;
    const bool cut = texelFetch(r_scene_change, ivec2(0, 0), 0).r != 0u;
    if (uReset != 0u || uHasPrevious == 0u || cut) {
        return vec4(texelFetch(r_current_interpolation_source, p, 0).rgb, 1.0);
    }
    const ivec2 cell = FgFieldCell(p);
    const vec4 mask = texelFetch(r_disocclusion_mask, cell, 0);
    vec4 game_field = texelFetch(r_game_vectors, cell, 0);
    const vec4 flow_field = texelFetch(r_flow_vectors, cell, 0);
    vec2 game_visible = mask.xy;
    if (game_field.w <= 0.0 && flow_field.w <= 0.0) {
        // Neither field reaches this pixel: both frames at this position, both showing it. The
        // flow then offers nothing, so this candidate decides alone.
        game_field = vec4(0.0, 0.0, 0.0, 1.0);
        game_visible = vec2(1.0);
    }
    const Candidate game = Evaluate(game_field, game_visible, centre);
    if (game.error <= 0.02) {
        // The optical flow cannot beat the game's vectors here: skip its samples.
        return Resolve(game);
    }
    const Candidate flow = Evaluate(flow_field, mask.zw, centre);
    // The game's vectors are exact where they exist; the optical flow wins only where it makes
    // the two frames agree clearly better.
    const bool use_flow = flow.error + 0.02 < game.error;
    const vec4 result = Resolve(use_flow ? flow : game);
    return result.a == 0.0 ? Resolve(use_flow ? game : flow) : result;
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy) + iRect.xy;
    if (any(greaterThanEqual(p, iRect.xy + iRect.zw)) || any(greaterThanEqual(p, iDisplaySize))) {
        return;
    }
    imageStore(rw_output, p, Interpolated(p));
}
