#version 450
// Pre-pass: per output pixel, the history reprojected along the motion vectors (its weight in
// alpha, 0 where the history is unusable); per render pixel, the tonemapped colour for the
// model passes; and the scratch header.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 16, local_size_y = 16) in;

#include "fsr4_constants.glsl"

#ifdef R411
layout(set = 0, binding = 0) uniform texture2D r_history_color;
layout(set = 0, binding = 1) uniform texture2D r_velocity;
layout(set = 0, binding = 2) uniform texture2D r_input_color;
layout(set = 0, binding = 3) uniform texture2D r_auto_exposure_texture;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D rw_reprojected_color;
layout(set = 0, binding = 5, std430) buffer ScratchBlock { uint words[]; } ScratchBuffer;
#define HISTORY r_history_color
#define MOTION r_velocity
#define COLOR r_input_color
#define EXPOSURE r_auto_exposure_texture
#define REPROJECTED rw_reprojected_color
#define SCRATCH ScratchBuffer.words
const vec4 kParams = vec4(4.0, 10.0, 3.0, 0.02);
#define PARAMS kParams
#else
layout(set = 0, binding = 0) uniform texture2D r_history;
layout(set = 0, binding = 1) uniform texture2D r_motion;
layout(set = 0, binding = 3) uniform texture2D r_color;
layout(set = 0, binding = 6) uniform texture2D r_exposure;
layout(set = 0, binding = 24, rgba16f) uniform writeonly image2D rw_reprojected;
layout(set = 0, binding = 32, std430) buffer ScratchBlock { uint words[]; } scratch;
layout(set = 0, binding = 34, std140) uniform PrePassWeights { vec4 w[64]; } weights;
#define HISTORY r_history
#define MOTION r_motion
#define COLOR r_color
#define EXPOSURE r_exposure
#define REPROJECTED rw_reprojected
#define SCRATCH scratch.words
#define PARAMS weights.w[0]
#endif

#include "fsr4_common.glsl"

// The history at a position in output pixels: Catmull-Rom over the 4 x 4 texels around it
// (sharper than bilinear, so that detail survives many reprojections), colour not below zero;
// its weight is the lowest of the four nearest texels'.
vec4 SampleHistory(vec2 pos, ivec2 size) {
    const vec2 base = floor(pos - 0.5);
    const vec2 f = pos - 0.5 - base;
    const vec2 w[4] = vec2[4](f * (-0.5 + f * (1.0 - 0.5 * f)), 1.0 + f * f * (-2.5 + 1.5 * f),
                              f * (0.5 + f * (2.0 - 1.5 * f)), f * f * (-0.5 + 0.5 * f));
    vec3 sum = vec3(0.0);
    float weight = 1.0e9;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const ivec2 p = clamp(ivec2(base) + ivec2(x - 1, y - 1), ivec2(0), size - 1);
            const vec4 h = texelFetch(HISTORY, p, 0);
            sum += h.rgb * (w[x].x * w[y].y);
            if (x >= 1 && x <= 2 && y >= 1 && y <= 2) {
                weight = min(weight, h.a);
            }
        }
    }
    return vec4(max(sum, vec3(0.0)), weight);
}

void main() {
    const ivec2 o = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 out_size = imageSize(REPROJECTED);
    const ivec2 render = ivec2(RENDER_WIDTH, RENDER_HEIGHT);
    const vec4 params = PARAMS;
    if (o == ivec2(0)) {
        SCRATCH[0] = uint(render.x);
        SCRATCH[1] = uint(render.y);
        SCRATCH[2] = floatBitsToUint(params.x);
        SCRATCH[3] = floatBitsToUint(params.y);
        SCRATCH[4] = floatBitsToUint(params.z);
        SCRATCH[5] = floatBitsToUint(params.w);
    }
    const float scale = texelFetch(EXPOSURE, ivec2(0), 0).r / PRE_EXPOSURE;
    if (all(lessThan(o, render))) {
        vec3 c = texelFetch(COLOR, o, 0).rgb * scale;
        c = IsFinite(c) ? Tonemap(max(c, vec3(0.0))) : vec3(0.0);
        SCRATCH[kHeaderWords + uint(o.y * render.x + o.x)] = packUnorm4x8(vec4(c, 1.0));
    }
    if (any(greaterThanEqual(o, out_size))) {
        return;
    }
    const vec2 uv = (vec2(o) + 0.5) / vec2(out_size);
    const ivec2 rp = clamp(ivec2(uv * vec2(render)), ivec2(0), render - 1);
    const vec2 motion = texelFetch(MOTION, rp, 0).xy * MOTION_SCALE;
    const vec2 prev = uv + motion;
    vec4 result = vec4(0.0);
    if (RESET == 0u && IsFinite(vec3(prev, 0.0)) && all(greaterThanEqual(prev, vec2(0.0))) &&
        all(lessThanEqual(prev, vec2(1.0)))) {
        const vec4 h = SampleHistory(prev * vec2(out_size), out_size);
        if (IsFinite(h.rgb) && !isnan(h.a) && !isinf(h.a)) {
            const float moved = length(motion * vec2(out_size));
            // The history was resolved under the previous frame's exposure (header word 7,
            // written by the previous post-pass; 0 before the first): carry it over to this one.
            const float previous = uintBitsToFloat(SCRATCH[7]);
            vec3 carried = max(h.rgb, vec3(0.0));
            if (previous > 0.0 && previous != scale) {
                carried = Tonemap(InverseTonemap(carried) * (scale / previous));
            }
            result = vec4(carried,
                          min(clamp(h.a, 0.0, params.y), HistoryCap(params.y, params.z, moved)));
        }
    }
    imageStore(REPROJECTED, o, result);
}
