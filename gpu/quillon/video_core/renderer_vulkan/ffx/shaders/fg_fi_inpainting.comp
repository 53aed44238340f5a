#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Frame interpolation, pass 8: fills the holes of the interpolated frame (alpha 0) from the finest
// level of the filled inpainting pyramid (pass 7: every texel of it holds colour, taken from the
// coarser levels where the level itself had none), and makes every pixel of the rectangle
// opaque.
layout(local_size_x = 8, local_size_y = 8) in;
#include "fg_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_inpainting_pyramid_1;
layout(set = 0, binding = 5) uniform sampler s_LinearClamp;
layout(set = 0, binding = 6, rgba8) uniform image2D rw_output;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy) + iRect.xy;
    if (any(greaterThanEqual(p, iRect.xy + iRect.zw)) || any(greaterThanEqual(p, iDisplaySize))) {
        return;
    }
    const vec4 c = imageLoad(rw_output, p);
    if (c.a < 0.5) {
        const vec2 uv = (vec2(p) + 0.5) / vec2(iDisplaySize);
        const vec3 fill = textureLod(sampler2D(r_inpainting_pyramid_1, s_LinearClamp), uv, 0.0).rgb;
        imageStore(rw_output, p, vec4(fill, 1.0));
    }
}
