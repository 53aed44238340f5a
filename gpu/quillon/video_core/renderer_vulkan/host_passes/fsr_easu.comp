#version 450
// Edge-adaptive upscale: every output pixel is a weighted sum of the twelve input texels around
// its source position, with a smooth kernel stretched along the local edge (and kept narrow
// across it), then limited to the range of the four nearest texels so that it never rings.
// Each workgroup of 64 invocations writes one 16 x 16 block; each invocation four pixels.

layout(local_size_x = 64) in;

layout(set = 0, binding = 0) uniform texture2D InputTexture;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D OutputTexture;
layout(set = 0, binding = 2) uniform sampler InputSampler;

layout(push_constant) uniform Constants {
    uvec4 Const0; // scale x, scale y, offset x, offset y (output pixel to input position)
    uvec4 Const1; // 1 / input width, 1 / input height, 1 / input width, -1 / input height
    uvec4 Const2;
    uvec4 Const3;
    uvec4 Sample; // x = 1: square the colour before the store
} c;

ivec2 in_size;

vec3 Tap(ivec2 p) {
    p = clamp(p, ivec2(0), in_size - 1);
    return texelFetch(sampler2D(InputTexture, InputSampler), p, 0).rgb;
}

float Luma(vec3 v) {
    return dot(v, vec3(0.25, 0.5, 0.25));
}

// Kernel on the squared distance: one at the tap, falling smoothly to zero at one texel, so a
// source position on a texel reproduces it; stretched along edges it reaches further.
float Kernel(float d2) {
    const float x = max(1.0 - d2, 0.0);
    return x * x;
}

void Filter(ivec2 ip) {
    const vec2 scale = uintBitsToFloat(c.Const0.xy);
    const vec2 offset = uintBitsToFloat(c.Const0.zw);
    const vec2 pp = vec2(ip) * scale + offset;
    const vec2 fp = floor(pp);
    const vec2 f = pp - fp;
    const ivec2 base = ivec2(fp);

    // The four nearest texels decide the edge direction and the clamp range.
    const vec3 a = Tap(base);
    const vec3 b = Tap(base + ivec2(1, 0));
    const vec3 d = Tap(base + ivec2(0, 1));
    const vec3 e = Tap(base + ivec2(1, 1));
    const float la = Luma(a), lb = Luma(b), ld = Luma(d), le = Luma(e);
    vec2 grad = vec2((lb - la) * (1.0 - f.y) + (le - ld) * f.y,
                     (ld - la) * (1.0 - f.x) + (le - lb) * f.x);
    const float len2 = dot(grad, grad);
    vec2 dir = len2 > 1.0e-12 ? grad * inversesqrt(len2) : vec2(1.0, 0.0);
    const float range = max(max(la, lb), max(ld, le)) - min(min(la, lb), min(ld, le));
    const float edge = clamp(sqrt(len2) / max(range, 1.0e-6), 0.0, 1.0) * float(len2 > 1.0e-12);
    // Across the edge the kernel keeps its width; along it, it widens with the edge strength.
    const float along = 1.0 / (1.0 + edge);

    vec3 sum = vec3(0.0);
    float weights = 0.0;
    for (int y = -1; y <= 2; ++y) {
        for (int x = -1; x <= 2; ++x) {
            if ((x == -1 || x == 2) && (y == -1 || y == 2)) {
                continue; // the twelve-tap footprint has no corners
            }
            const vec2 delta = vec2(x, y) - f;
            const float across_d = dot(delta, dir);
            const float along_d = dot(delta, vec2(-dir.y, dir.x)) * along;
            const float w = Kernel(across_d * across_d + along_d * along_d);
            sum += Tap(base + ivec2(x, y)) * w;
            weights += w;
        }
    }
    vec3 result = weights > 1.0e-6 ? sum / weights : mix(mix(a, b, f.x), mix(d, e, f.x), f.y);
    result = clamp(result, min(min(a, b), min(d, e)), max(max(a, b), max(d, e)));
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
            Filter(ip);
        }
    }
}
