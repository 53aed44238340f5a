#version 450
// Auto exposure (single-pass downsampler): every work group averages the log luminance of its
// 64 x 64 render pixels into the level-5 image; the last group to finish (by the global atomic
// counter) averages those and writes the exposure (texel 0) and the average log luminance
// (texel 1), then resets the counter.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 16, local_size_y = 16) in;

#ifdef R411
layout(set = 0, binding = 0) uniform texture2D r_input_color;
layout(set = 0, binding = 1, r32ui) uniform coherent uimage2D rw_spd_global_atomic;
layout(set = 0, binding = 2, r32f) uniform coherent image2D rw_autoexp_mip_5;
layout(set = 0, binding = 3, r32f) uniform coherent image2D rw_auto_exposure_texture;
layout(set = 0, binding = 4, std140) uniform SpdBlock {
    uint mips;
    uint work_groups;
    uvec2 pad0;
    vec2 inv_render;
    float pre_exposure;
    float pad1;
} AutoExposureSPDConstants;
#define COLOR r_input_color
#define COUNTER rw_spd_global_atomic
#define MIP5 rw_autoexp_mip_5
#define EXPOSURE rw_auto_exposure_texture
#define SPD AutoExposureSPDConstants
#else
layout(set = 0, binding = 0) uniform texture2D r_color;
layout(set = 0, binding = 21, r32ui) uniform coherent uimage2D rw_counter;
layout(set = 0, binding = 22, r32f) uniform coherent image2D rw_mip5;
layout(set = 0, binding = 23, r32f) uniform coherent image2D rw_exposure;
layout(set = 0, binding = 43, std140) uniform SpdBlock {
    uint mips;
    uint work_groups;
    uvec2 pad0;
    vec2 inv_render;
    float pre_exposure;
    float pad1;
} spd_constants;
#define COLOR r_color
#define COUNTER rw_counter
#define MIP5 rw_mip5
#define EXPOSURE rw_exposure
#define SPD spd_constants
#endif

shared float partial[256];
shared float counts[256];
shared bool last_group;

void main() {
    const ivec2 render = ivec2(round(1.0 / SPD.inv_render));
    const ivec2 tile = ivec2(gl_WorkGroupID.xy) * 64 + ivec2(gl_LocalInvocationID.xy) * 4;
    float sum = 0.0;
    float count = 0.0;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const ivec2 p = tile + ivec2(x, y);
            if (all(lessThan(p, render))) {
                const vec3 c = max(texelFetch(COLOR, p, 0).rgb / max(SPD.pre_exposure, 1.0e-6), vec3(0.0));
                sum += log(max(dot(c, vec3(0.2126, 0.7152, 0.0722)), 1.0e-4));
                count += 1.0;
            }
        }
    }
    const uint i = gl_LocalInvocationIndex;
    partial[i] = sum;
    counts[i] = count;
    barrier();
    for (uint stride = 128u; stride > 0u; stride >>= 1u) {
        if (i < stride) {
            partial[i] += partial[i + stride];
            counts[i] += counts[i + stride];
        }
        barrier();
    }
    if (i == 0u) {
        // The mean over the group's pixels inside the render size.
        imageStore(MIP5, ivec2(gl_WorkGroupID.xy), vec4(partial[0] / max(counts[0], 1.0)));
        memoryBarrierImage();
        const uint done = imageAtomicAdd(COUNTER, ivec2(0), 1u);
        last_group = done + 1u == SPD.work_groups;
    }
    barrier();
    if (!last_group || i != 0u) {
        return;
    }
    memoryBarrierImage();
    const uvec2 groups = gl_NumWorkGroups.xy;
    float total = 0.0;
    for (uint y = 0u; y < groups.y; ++y) {
        for (uint x = 0u; x < groups.x; ++x) {
            total += imageLoad(MIP5, ivec2(x, y)).r;
        }
    }
    const float average = total / float(max(groups.x * groups.y, 1u));
    const float exposure = clamp(0.18 / exp(average), 1.0 / 64.0, 64.0);
    imageStore(EXPOSURE, ivec2(0, 0), vec4(exposure));
    imageStore(EXPOSURE, ivec2(1, 0), vec4(average));
    imageAtomicExchange(COUNTER, ivec2(0), 0u);
}
