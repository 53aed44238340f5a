#version 450
#extension GL_GOOGLE_include_directive : require
// Contrast-adaptive sharpening at the same size: each pixel moves away from the mean of its
// four neighbours by a negative lobe whose strength is the sharpness, reduced where the
// neighbourhood already has little headroom, and the result stays within the range of the
// pixel and its neighbours. Each workgroup of 64 invocations writes one 16 x 16 block.

layout(local_size_x = 64) in;

layout(set = 0, binding = 0) uniform texture2D InputTexture;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D OutputTexture;
layout(set = 0, binding = 2) uniform sampler InputSampler;

layout(push_constant) uniform Constants {
    uvec4 Const0; // x = sharpness (float bits), y = sharpness as two halves
    uvec4 Const1;
    uvec4 Const2;
    uvec4 Const3;
    uvec4 Sample; // x = 1: square the colour before the store
} c;

ivec2 in_size;

#include "rcas_filter.glsl"

vec3 Tap(ivec2 p) {
    p = clamp(p, ivec2(0), in_size - 1);
    return texelFetch(sampler2D(InputTexture, InputSampler), p, 0).rgb;
}

void Sharpen(ivec2 ip) {
    const float sharpness = uintBitsToFloat(c.Const0.x);
    vec3 result = RcasFilter(Tap(ip), Tap(ip + ivec2(0, -1)), Tap(ip + ivec2(-1, 0)),
                             Tap(ip + ivec2(1, 0)), Tap(ip + ivec2(0, 1)), sharpness, false);
    if (c.Sample.x == 1u) {
        result *= result;
    }
    imageStore(OutputTexture, ip, vec4(result, 1.0));
}

void main() {
    in_size = textureSize(sampler2D(InputTexture, InputSampler), 0);
    const ivec2 out_size = imageSize(OutputTexture);
    const ivec2 block = ivec2(gl_WorkGroupID.xy) * 16;
    const ivec2 lane = ivec2(gl_LocalInvocationIndex % 8u, gl_LocalInvocationIndex / 8u);
    for (int i = 0; i < 4; ++i) {
        const ivec2 ip = block + lane + ivec2(i & 1, i >> 1) * 8;
        if (all(lessThan(ip, out_size))) {
            Sharpen(ip);
        }
    }
}
