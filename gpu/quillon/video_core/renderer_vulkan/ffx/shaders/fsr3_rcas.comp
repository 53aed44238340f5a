#version 450
#extension GL_EXT_samplerless_texture_functions : require
// RCAS: robust contrast-adaptive sharpening of the new history into the output. Each pixel moves
// away from the mean of its four neighbours by a negative lobe whose strength follows the
// sharpness and shrinks where the neighbourhood has little headroom; the result stays within the
// range of the pixel and its neighbours. Works in the history's (tonemapped) space and writes the
// output in the caller's pre-exposed space.

#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
#include "fsr3_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_rcas_input;
layout(set = 0, binding = 2) uniform texture2D r_input_exposure;
layout(set = 0, binding = 3) uniform texture2D r_auto_exposure;
layout(set = 0, binding = 4) uniform writeonly image2D rw_upscaled_output;

vec3 Tap(ivec2 p) {
    return texelFetch(r_rcas_input, clamp(p, ivec2(0), iUpscaleSize - 1), 0).rgb;
}

const float kLobeLimit = 0.25 - 1.0 / 16.0;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, iUpscaleSize))) {
        return;
    }
    const vec3 e = Tap(p);
    const vec3 n = Tap(p + ivec2(0, -1));
    const vec3 w = Tap(p + ivec2(-1, 0));
    const vec3 r = Tap(p + ivec2(1, 0));
    const vec3 s = Tap(p + ivec2(0, 1));
    const vec3 mn = min(min(min(n, w), min(r, s)), e);
    const vec3 mx = max(max(max(n, w), max(r, s)), e);
    const float top = (uFlags & FLAG_HDR) != 0u ? 1.0 : max(max(mx.r, mx.g), max(mx.b, 1.0));
    const vec3 down = mn / max(4.0 * mx, vec3(1.0e-6));
    const vec3 up = (top - mx) / min(4.0 * mn - 4.0 * top, vec3(-1.0e-6));
    const vec3 lobe3 = max(-down, up);
    const float lobe = max(-kLobeLimit, min(max(lobe3.r, max(lobe3.g, lobe3.b)), 0.0)) *
                       clamp(fSharpness, 0.0, 1.0);
    vec3 result = (lobe * (n + w + r + s) + e) / (4.0 * lobe + 1.0);
    result = clamp(result, mn, mx);
    float exposure = 1.0;
    if (uExposureSource == 1u) {
        exposure = texelFetch(r_input_exposure, ivec2(0), 0).r;
    } else if (uExposureSource == 2u) {
        exposure = texelFetch(r_auto_exposure, ivec2(0), 0).r;
    }
    exposure = IsFinite(exposure) && exposure > 0.0 ? exposure : 1.0;
    const vec3 shown = InverseTonemap(result) * fPreExposure / exposure;
    imageStore(rw_upscaled_output, p, vec4(IsFinite(shown) ? shown : vec3(0.0), 1.0));
}
