#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Frame interpolation, pass 8: fills the holes of the interpolated frame (alpha 0) from the finest
// pyramid level that has colour there, and makes every pixel of the rectangle opaque.
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_inpainting_pyramid_1;
layout(set = 0, binding = 2) uniform texture2D r_inpainting_pyramid_2;
layout(set = 0, binding = 3) uniform texture2D r_inpainting_pyramid_3;
layout(set = 0, binding = 4) uniform texture2D r_inpainting_pyramid_4;
layout(set = 0, binding = 5) uniform sampler s_LinearClamp;
layout(set = 0, binding = 6, rgba8) uniform image2D rw_output;

vec4 Level(int i, vec2 uv) {
    switch (i) {
    case 0:
        return textureLod(sampler2D(r_inpainting_pyramid_1, s_LinearClamp), uv, 0.0);
    case 1:
        return textureLod(sampler2D(r_inpainting_pyramid_2, s_LinearClamp), uv, 0.0);
    case 2:
        return textureLod(sampler2D(r_inpainting_pyramid_3, s_LinearClamp), uv, 0.0);
    default:
        return textureLod(sampler2D(r_inpainting_pyramid_4, s_LinearClamp), uv, 0.0);
    }
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy) + iRect.xy;
    if (any(greaterThanEqual(p, iRect.xy + iRect.zw)) || any(greaterThanEqual(p, iDisplaySize))) {
        return;
    }
    vec4 c = imageLoad(rw_output, p);
    if (c.a < 0.5) {
        const vec2 uv = (vec2(p) + 0.5) / vec2(iDisplaySize);
        vec3 fill = vec3(0.0);
        for (int i = 0; i < 4; ++i) {
            const vec4 l = Level(i, uv);
            if (l.a > 0.0) {
                fill = l.rgb;
                break;
            }
        }
        c.rgb = fill;
    }
    imageStore(rw_output, p, vec4(c.rgb, 1.0));
}
