#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Frame interpolation, pass 7: one level of the inpainting pyramid, dispatched once per level in
// two sweeps. Down: the alpha-weighted mean of 2 x 2 texels of the level below (the interpolated
// frame for the first level), so that a hole finds the colour around it at a coarser level;
// alpha carries the share of valid texels. Up (FG_FLAG_INPAINTING_FILL): a level's texels without
// any valid texel take the colour of the already filled coarser level there, so that the finest
// level alone holds the fill of every hole.
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_inpainting_finer;
layout(set = 0, binding = 2, rgba16f) uniform image2D rw_inpainting_coarser;
layout(set = 0, binding = 3) uniform sampler s_LinearClamp;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, iLevelSizeOut))) {
        return;
    }
    if ((uFlags & FG_FLAG_INPAINTING_FILL) != 0u) {
        // Up: `r_inpainting_finer` is the coarser level here, `rw_inpainting_coarser` the level
        // being filled (iLevelSizeOut).
        const vec4 c = imageLoad(rw_inpainting_coarser, p);
        if (c.a <= 0.0) {
            const vec2 uv = (vec2(p) + 0.5) / vec2(iLevelSizeOut);
            const vec3 fill = textureLod(sampler2D(r_inpainting_finer, s_LinearClamp), uv, 0.0).rgb;
            imageStore(rw_inpainting_coarser, p, vec4(fill, 0.0));
        }
        return;
    }
    vec3 sum = vec3(0.0);
    float weight = 0.0;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            const vec4 c = texelFetch(r_inpainting_finer, min(p * 2 + ivec2(x, y), iLevelSize - 1), 0);
            sum += c.rgb * c.a;
            weight += c.a;
        }
    }
    imageStore(rw_inpainting_coarser, p, weight > 0.0 ? vec4(sum / weight, weight * 0.25) : vec4(0.0));
}
