#version 450
// Sharpen (RCAS) of the post-pass's output into the final output.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 16, local_size_y = 16) in;

#ifdef R411
layout(set = 0, binding = 0) uniform texture2D r_rcas_input;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D rw_rcas_output;
layout(set = 0, binding = 2, std140) uniform RcasBlock {
    float factor;
    uint factor_half;
    uvec2 pad0;
    float pre_exposure;
    uint pad1, pad2, pad3;
} cbRCAS;
#define INPUT r_rcas_input
#define OUTPUT rw_rcas_output
#define FACTOR cbRCAS.factor
#else
layout(set = 0, binding = 18) uniform texture2D r_sharpen_input;
layout(set = 0, binding = 32, rgba16f) uniform writeonly image2D rw_output;
layout(set = 0, binding = 43, std140) uniform RcasBlock {
    float factor;
    uint factor_half;
    uvec2 pad0;
    float pre_exposure;
    uint pad1, pad2, pad3;
} rcas_constants;
#define INPUT r_sharpen_input
#define OUTPUT rw_output
#define FACTOR rcas_constants.factor
#endif

#include "fsr4_common.glsl"
#include "rcas_filter.glsl"

vec3 Load(ivec2 p, ivec2 size) {
    const vec3 c = texelFetch(INPUT, clamp(p, ivec2(0), size - 1), 0).rgb;
    return Tonemap(max(IsFinite(c) ? c : vec3(0.0), vec3(0.0)));
}

void main() {
    const ivec2 o = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(OUTPUT);
    if (any(greaterThanEqual(o, size))) {
        return;
    }
    const vec3 e = Load(o, size);
    const vec3 result = RcasFilter(e, Load(o + ivec2(0, -1), size), Load(o + ivec2(-1, 0), size),
                                   Load(o + ivec2(1, 0), size), Load(o + ivec2(0, 1), size),
                                   clamp(FACTOR, 0.0, 1.0), false);
    imageStore(OUTPUT, o, vec4(InverseTonemap(result), 1.0));
}
