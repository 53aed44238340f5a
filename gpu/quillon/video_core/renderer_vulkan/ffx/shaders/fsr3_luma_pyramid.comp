#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Luma pyramid: reduces the current luminance to its log-average in one workgroup (a tree in
// shared memory, independent of the subgroup size) and derives the automatic exposure that maps
// the average to middle grey.

#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 16, local_size_y = 16) in;
#include "fsr3_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_current_luma;
layout(set = 0, binding = 2, r32f) uniform writeonly image2D rw_auto_exposure;

shared float partial[256];

void main() {
    const uint lane = gl_LocalInvocationIndex;
    float sum = 0.0;
    const int count = iRenderSize.x * iRenderSize.y;
    for (int i = int(lane); i < count; i += 256) {
        const ivec2 p = ivec2(i % iRenderSize.x, i / iRenderSize.x);
        sum += log(max(texelFetch(r_current_luma, p, 0).r, 1.0e-4));
    }
    partial[lane] = sum;
    barrier();
    for (uint stride = 128u; stride > 0u; stride >>= 1u) {
        if (lane < stride) {
            partial[lane] += partial[lane + stride];
        }
        barrier();
    }
    if (lane == 0u) {
        const float average = exp(partial[0] / float(max(count, 1)));
        imageStore(rw_auto_exposure, ivec2(0), vec4(clamp(0.18 / max(average, 1.0e-4), 1.0e-3, 1.0e3)));
    }
}
