#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Accumulate: per output pixel, gathers the jittered render samples around its position with a
// narrow Gaussian (about a third of an output pixel), reprojects the history along the dilated
// motion (Catmull-Rom), clips it to the statistics of the local render samples, and blends the
// two by their weights.
// The history keeps colour in exposure-normalised (and, for high dynamic range, tonemapped)
// space with the accumulated sample weight in alpha. Non-finite samples carry no weight, and a
// non-finite result is never stored.
// With SHARPEN the output is left to the sharpening pass, which reads the new history.

#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
#include "fsr3_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_input_color_jittered;
layout(set = 0, binding = 2) uniform texture2D r_input_exposure;
layout(set = 0, binding = 3) uniform texture2D r_auto_exposure;
layout(set = 0, binding = 4) uniform texture2D r_dilated_motion_vectors;
layout(set = 0, binding = 5) uniform texture2D r_reactivity;
layout(set = 0, binding = 6) uniform texture2D r_luma_instability;
layout(set = 0, binding = 7) uniform texture2D r_history;
layout(set = 0, binding = 8, rgba16f) uniform writeonly image2D rw_history;
#ifndef SHARPEN
layout(set = 0, binding = 9) uniform writeonly image2D rw_upscaled_output;
#endif
layout(set = 0, binding = 10) uniform sampler s_LinearClamp;

// Largest accumulated weight: about this many fully weighted samples are remembered.
const float kMaxWeight = 10.0;
const float kMovingMaxWeight = 3.0;

float Exposure() {
    float e = 1.0;
    if (uExposureSource == 1u) {
        e = texelFetch(r_input_exposure, ivec2(0), 0).r;
    } else if (uExposureSource == 2u) {
        e = texelFetch(r_auto_exposure, ivec2(0), 0).r;
    }
    return IsFinite(e) && e > 0.0 ? e : 1.0;
}

// Catmull-Rom through five bilinear taps (the four corner taps, whose weights are tiny, are
// left out and the rest renormalised). The accumulated weight does not ring: it is the smallest
// of the four nearest texels.
vec4 SampleHistory(vec2 pos) {
    const vec2 size = vec2(textureSize(r_history, 0));
    const vec2 centre = floor(pos - 0.5) + 0.5;
    const vec2 f = pos - centre;
    const vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    const vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    const vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    const vec2 w3 = f * f * (-0.5 + 0.5 * f);
    const vec2 w12 = w1 + w2;
    const vec2 t0 = (centre - 1.0) / size;
    const vec2 t12 = (centre + w2 / w12) / size;
    const vec2 t3 = (centre + 2.0) / size;
    const float a = w12.x * w0.y, b = w0.x * w12.y, c = w12.x * w12.y, d = w3.x * w12.y,
                e = w12.x * w3.y;
    vec3 sum = textureLod(sampler2D(r_history, s_LinearClamp), vec2(t12.x, t0.y), 0.0).rgb * a;
    sum += textureLod(sampler2D(r_history, s_LinearClamp), vec2(t0.x, t12.y), 0.0).rgb * b;
    sum += textureLod(sampler2D(r_history, s_LinearClamp), t12, 0.0).rgb * c;
    sum += textureLod(sampler2D(r_history, s_LinearClamp), vec2(t3.x, t12.y), 0.0).rgb * d;
    sum += textureLod(sampler2D(r_history, s_LinearClamp), vec2(t12.x, t3.y), 0.0).rgb * e;
    const vec4 weights = textureGather(sampler2D(r_history, s_LinearClamp), (centre + 0.5) / size, 3);
    const float weight = min(min(weights.x, weights.y), min(weights.z, weights.w));
    return vec4(sum / (a + b + c + d + e), weight);
}

void main() {
    const ivec2 o = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(o, iUpscaleSize))) {
        return;
    }
    const vec2 uv = (vec2(o) + 0.5) / vec2(iUpscaleSize);
    const vec2 rpos = uv * vec2(iRenderSize); // in render pixels
    const vec2 to_output = vec2(iUpscaleSize) / vec2(iRenderSize);
    // The four render samples around the output pixel (samples further out would weigh less
    // than e^-16).
    const ivec2 base = ivec2(floor(rpos + fJitter - 0.5));
    const float scale = Exposure() / fPreExposure;

    vec3 sum = vec3(0.0);
    float weight = 0.0;
    vec3 m1 = vec3(0.0);
    vec3 m2 = vec3(0.0);
    vec3 lo = vec3(1.0e9);
    vec3 hi = vec3(-1.0e9);
    float count = 0.0;
    for (int y = 0; y <= 1; ++y) {
        for (int x = 0; x <= 1; ++x) {
            const ivec2 p = base + ivec2(x, y);
            if (any(lessThan(p, ivec2(0))) || any(greaterThanEqual(p, iRenderSize))) {
                continue;
            }
            vec3 c = texelFetch(r_input_color_jittered, p, 0).rgb * scale;
            if (!IsFinite(c)) {
                continue;
            }
            c = Tonemap(max(c, vec3(0.0)));
            // Where this sample was taken, in output pixels from the output pixel's centre.
            const vec2 d = ((vec2(p) + 0.5 - fJitter) - rpos) * to_output;
            const float w = exp(-4.0 * dot(d, d));
            sum += c * w;
            weight += w;
            m1 += c;
            m2 += c * c;
            lo = min(lo, c);
            hi = max(hi, c);
            count += 1.0;
        }
    }
    const vec3 current = weight > 0.0 ? sum / weight : vec3(0.0);

    const ivec2 rp = clamp(ivec2(rpos), ivec2(0), iRenderSize - 1);
    const vec2 motion = texelFetch(r_dilated_motion_vectors, rp, 0).xy;
    const vec3 reactivity = texelFetch(r_reactivity, rp, 0).xyz;
    const float instability = texelFetch(r_luma_instability, rp, 0).r;
    const vec2 prev = uv + motion;

    vec3 history = vec3(0.0);
    float history_weight = 0.0;
    if (uReset == 0u && IsFinite(prev) && all(greaterThanEqual(prev, vec2(0.0))) &&
        all(lessThanEqual(prev, vec2(1.0)))) {
        const vec4 h = SampleHistory(prev * vec2(iUpscaleSize));
        if (IsFinite(h.rgb) && IsFinite(h.a)) {
            history = max(h.rgb, vec3(0.0));
            history_weight = clamp(h.a, 0.0, kMaxWeight);
        }
        if (count > 0.0) {
            // Clip to the local statistics (a little wider where the detail flickers under
            // jitter). Where the motion is locally uniform and nothing was disoccluded, the
            // reprojection is trusted and the clip is relaxed: thin detail that no current
            // sample hits is then kept instead of being clipped away.
            const vec3 mean = m1 / count;
            const vec3 sigma = sqrt(max(m2 / count - mean * mean, vec3(0.0)));
            const float gamma = 1.25 + 2.0 * instability;
            const vec3 box_lo = max(lo, mean - gamma * sigma) - 0.01;
            const vec3 box_hi = min(hi, mean + gamma * sigma) + 0.01;
            const vec3 clipped = clamp(history, min(box_lo, box_hi), max(box_lo, box_hi));
            const float divergence = reactivity.z;
            const float trust = clamp(1.0 - 2.0 * divergence, 0.0, 1.0) * (1.0 - reactivity.y);
            const vec3 kept = mix(clipped, history, trust);
            // History that had to move far loses confidence.
            const float moved_by = length(kept - history) / max(Luma(hi - lo) + 0.05, 0.05);
            history_weight *= clamp(1.0 - 0.5 * moved_by, 0.1, 1.0);
            history = kept;
        } else {
            history_weight = min(history_weight, 1.0);
        }
        history_weight *= (1.0 - reactivity.x) * (1.0 - reactivity.y);
    } else {
        history_weight = 0.0;
    }

    const float total = history_weight + weight;
    vec3 result = total > 0.0 ? (history * history_weight + current * weight) / total : current;
    // Every frame of motion resamples the history once more, which softens it a little: moving
    // pixels remember fewer frames.
    const float moved = length(motion * vec2(iUpscaleSize));
    const float cap = mix(kMaxWeight, kMovingMaxWeight, clamp(moved, 0.0, 1.0));
    float stored_weight = min(total, cap);
    if (!IsFinite(result) || !IsFinite(stored_weight)) {
        result = vec3(0.0);
        stored_weight = 0.0;
    }
    imageStore(rw_history, o, vec4(result, stored_weight));
#ifndef SHARPEN
    const vec3 shown = InverseTonemap(result) / scale;
    imageStore(rw_upscaled_output, o, vec4(IsFinite(shown) ? shown : vec3(0.0), 1.0));
#endif
}
