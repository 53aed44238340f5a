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
layout(set = 0, binding = 6) uniform sampler s_linear_clamp;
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
layout(set = 0, binding = 35) uniform sampler s_linear_clamp;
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
        const vec4 h = textureLod(sampler2D(HISTORY, s_linear_clamp), prev, 0.0);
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
