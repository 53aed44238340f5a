#version 450
#extension GL_GOOGLE_include_directive : require
// Sharpening of an upscaled or anti-aliased picture in linear HDR: the contrast-adaptive filter
// runs on the colours divided by the brightest channel of the neighbourhood (at least 1), with
// its noise-removal term, and the amount mixes between the input and the filtered colour (above 1
// it pushes beyond the filter). Built twice: for a 16-bit float and for an 8-bit unorm result.

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0, rgba32f) uniform readonly image2D resolved_img;
#ifdef SHARPEN_LDR
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D result_img;
#else
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D result_img;
#endif

layout(push_constant) uniform Params {
    float strength;
} params;

#include "rcas_filter.glsl"

ivec2 size;

vec3 LoadColor(ivec2 p) {
    return max(imageLoad(resolved_img, clamp(p, ivec2(0), size - 1)).rgb, vec3(0.0));
}

void main() {
    size = imageSize(result_img);
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, size))) {
        return;
    }
    const float amount = clamp(params.strength, 0.0, 2.0);
    const vec3 center = LoadColor(p);
    if (amount == 0.0) {
        imageStore(result_img, p, vec4(center, 1.0));
        return;
    }
    const vec3 n = LoadColor(p + ivec2(0, -1));
    const vec3 w = LoadColor(p + ivec2(-1, 0));
    const vec3 r = LoadColor(p + ivec2(1, 0));
    const vec3 s = LoadColor(p + ivec2(0, 1));
    const vec3 peak = max(max(max(n, w), max(r, s)), center);
    const vec3 low = min(min(min(n, w), min(r, s)), center);
    const float color_scale = max(1.0, max(peak.r, max(peak.g, peak.b)));
    if (all(lessThanEqual(peak - low, vec3(1e-6 * color_scale)))) {
        imageStore(result_img, p, vec4(center, 1.0));
        return;
    }
    const float sharpness = exp2(-2.0 * (1.0 - min(amount, 1.0)));
    const float k = 1.0 / color_scale;
    const vec3 sharpened = RcasFilter(center * k, n * k, w * k, r * k, s * k, sharpness, true);
    const vec3 result = clamp(mix(center, sharpened * color_scale, amount), vec3(0.0),
                              vec3(color_scale));
    imageStore(result_img, p, vec4(result, 1.0));
}
