#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Optical flow, pass 0: the luminance of the interpolation source at half the display size (the
// mean of 2 x 2 pixels), normalised to [0, 1] over the frame's luminance range for PQ and scRGB
// sources.
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_input_color;
layout(set = 0, binding = 2, r16f) uniform writeonly image2D rw_luma;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, iLevelSizeOut))) {
        return;
    }
    vec3 c = vec3(0.0);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            c += texelFetch(r_input_color, min(p * 2 + ivec2(x, y), iLevelSize - 1), 0).rgb;
        }
    }
    c *= 0.25;
    float l = FgLuma(c);
    if (uTransferFunction != 0u) {
        const float lo = fLuminanceRange.x;
        const float hi = max(fLuminanceRange.y, lo + 1.0e-6);
        l = sqrt(clamp((l - lo) / (hi - lo), 0.0, 1.0));
    }
    imageStore(rw_luma, p, vec4(FgFinite(l) ? l : 0.0));
}
