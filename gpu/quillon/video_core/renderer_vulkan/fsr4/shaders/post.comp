#version 450
// Post-pass: per output pixel, the current frame reconstructed from the jittered render samples
// around it (Gaussian weights by distance in output pixels), the reprojected history clamped to
// the render neighbourhood's bounds, and their blend by weight; writes the new history (weight
// in alpha), the output and the recurrent state.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 16, local_size_y = 16) in;

#include "fsr4_constants.glsl"

#ifdef R411
layout(set = 0, binding = 0) uniform texture2D r_input_color;
layout(set = 0, binding = 1) uniform texture2D r_auto_exposure_texture;
layout(set = 0, binding = 2) uniform texture2D r_reprojected_color;
layout(set = 0, binding = 3, rgba16f) uniform writeonly image2D rw_history_color;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D rw_mlsr_output_color;
layout(set = 0, binding = 5, rgba8) uniform writeonly image2D rw_recurrent_0;
layout(set = 0, binding = 6, std430) buffer ScratchBlock { uint words[]; } ScratchBuffer;
#define COLOR r_input_color
#define EXPOSURE r_auto_exposure_texture
#define REPROJECTED r_reprojected_color
#define HISTORY_OUT rw_history_color
#define OUTPUT rw_mlsr_output_color
#define RECURRENT rw_recurrent_0
#define SCRATCH ScratchBuffer.words
#else
layout(set = 0, binding = 3) uniform texture2D r_color;
layout(set = 0, binding = 6) uniform texture2D r_exposure;
layout(set = 0, binding = 9) uniform texture2D r_reprojected;
layout(set = 0, binding = 22, rgba16f) uniform writeonly image2D rw_history;
layout(set = 0, binding = 23, rgba16f) uniform writeonly image2D rw_output;
layout(set = 0, binding = 27, rgba8) uniform writeonly image2D rw_recurrent;
layout(set = 0, binding = 32, std430) buffer ScratchBlock { uint words[]; } scratch;
#define COLOR r_color
#define EXPOSURE r_exposure
#define REPROJECTED r_reprojected
#define HISTORY_OUT rw_history
#define OUTPUT rw_output
#define RECURRENT rw_recurrent
#define SCRATCH scratch.words
#endif

#include "fsr4_common.glsl"

#ifdef R411
const int kPixels = 2; // 32 x 32 output pixels per work group
#else
const int kPixels = 1;
#endif

void Resolve(ivec2 o, ivec2 out_size) {
    const ivec2 render = ivec2(RENDER_WIDTH, RENDER_HEIGHT);
    const float kernel = uintBitsToFloat(SCRATCH[2]);
    const float scale = texelFetch(EXPOSURE, ivec2(0), 0).r / PRE_EXPOSURE;
    const vec2 uv = (vec2(o) + 0.5) / vec2(out_size);
    const vec2 rpos = uv * vec2(render);
    const vec2 to_output = vec2(out_size) / vec2(render);
    const ivec2 base = ivec2(floor(rpos + JITTER - 0.5));
    vec3 sum = vec3(0.0);
    float weight = 0.0;
    for (int y = 0; y <= 1; ++y) {
        for (int x = 0; x <= 1; ++x) {
            const ivec2 p = base + ivec2(x, y);
            if (any(lessThan(p, ivec2(0))) || any(greaterThanEqual(p, render))) {
                continue;
            }
            vec3 c = texelFetch(COLOR, p, 0).rgb * scale;
            if (!IsFinite(c)) {
                continue;
            }
            c = Tonemap(max(c, vec3(0.0)));
            const vec2 d = ((vec2(p) + 0.5 - JITTER) - rpos) * to_output;
            const float w = exp(-kernel * dot(d, d));
            sum += c * w;
            weight += w;
        }
    }
    const vec3 current = weight > 0.0 ? sum / weight : vec3(0.0);
    vec4 history = RESET != 0u ? vec4(0.0) : texelFetch(REPROJECTED, o, 0);
    float history_weight = history.a;
    if (history_weight > 0.0) {
        const ivec2 rp = clamp(ivec2(rpos), ivec2(0), render - 1);
        const uint b = SCRATCH[kHeaderWords + uint(render.x * render.y) + uint(rp.y * render.x + rp.x)];
        const vec3 lo = Unpack565(b & 0xFFFFu);
        const vec3 hi = Unpack565(b >> 16);
        const vec3 clamped = clamp(history.rgb, lo, max(lo, hi));
        // History that had to move far loses confidence.
        const float moved_by = length(clamped - history.rgb) / max(dot(hi - lo, vec3(1.0 / 3.0)) + 0.05, 0.05);
        history_weight *= clamp(1.0 - 0.5 * moved_by, 0.1, 1.0);
        history.rgb = clamped;
    }
    const float total = history_weight + weight;
    vec3 result = total > 0.0 ? (history.rgb * history_weight + current * weight) / total : current;
    float stored = min(total, uintBitsToFloat(SCRATCH[3]));
    if (!IsFinite(result) || isnan(stored)) {
        result = vec3(0.0);
        stored = 0.0;
    }
    if (o == ivec2(0)) {
        SCRATCH[7] = floatBitsToUint(scale); // the exposure this history was resolved under
    }
    imageStore(HISTORY_OUT, o, vec4(result, stored));
    const vec3 shown = InverseTonemap(result) / scale;
    imageStore(OUTPUT, o, vec4(IsFinite(shown) ? shown : vec3(0.0), 1.0));
    imageStore(RECURRENT, o, vec4(stored / 16.0, 0.0, 0.0, 1.0));
}

void main() {
    const ivec2 out_size = imageSize(OUTPUT);
    for (int y = 0; y < kPixels; ++y) {
        for (int x = 0; x < kPixels; ++x) {
            const ivec2 o = ivec2(gl_WorkGroupID.xy) * 16 * kPixels +
                            ivec2(gl_LocalInvocationID.xy) + ivec2(x, y) * 16;
            if (all(lessThan(o, out_size))) {
                Resolve(o, out_size);
            }
        }
    }
}
