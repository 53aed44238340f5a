#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Optical flow, pass 5: a 3 x 3 median of the block vectors (per component), which removes the
// odd block that matched noise or a repeated pattern.
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform itexture2D r_optical_flow;
layout(set = 0, binding = 2, rg16i) uniform writeonly iimage2D rw_filtered_flow;

int Median9(int v[9]) {
    for (int i = 0; i < 5; ++i) {
        for (int j = i + 1; j < 9; ++j) {
            if (v[j] < v[i]) {
                const int t = v[i];
                v[i] = v[j];
                v[j] = t;
            }
        }
    }
    return v[4];
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, iLevelSizeOut))) {
        return;
    }
    int xs[9];
    int ys[9];
    int n = 0;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            const ivec2 v = texelFetch(r_optical_flow, clamp(p + ivec2(x, y), ivec2(0), iLevelSizeOut - 1), 0).xy;
            xs[n] = v.x;
            ys[n] = v.y;
            ++n;
        }
    }
    imageStore(rw_filtered_flow, p, ivec4(Median9(xs), Median9(ys), 0, 0));
}
