#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require

// The camera debug overlay, drawn straight into the display image: motion vectors blended over
// the picture (view 0), depth bands (1), view-depth bands (2), the previous frame reprojected
// into this one (3) and the reprojection error (4).

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform texture2D depth_tex;
layout(binding = 1, rgba8) uniform image2D color_img;
layout(binding = 2, std430) readonly buffer PrevFrame {
    uint prev_frame[];
};
layout(binding = 3, std430) writeonly buffer NextFrame {
    uint next_frame[];
};

#include "motion_common.glsl"

void main() {
    ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (pixel.x >= int(size.x) || pixel.y >= int(size.y)) {
        return;
    }
    float depth = texelFetch(depth_tex, pixel, 0).x;
    Reprojection r = Reproject(pixel, depth);
    vec4 current = imageLoad(color_img, pixel);
    int width = int(size.x);
    next_frame[pixel.y * width + pixel.x] = packUnorm4x8(current);
    if (mode == 3u || mode == 4u) {
        ivec2 prev_pixel = ivec2(floor(r.uv * size + r.motion + previous_jitter - jitter));
        vec4 prev = vec4(0.0, 0.0, 0.0, 1.0);
        if (prev_pixel.x >= 0 && prev_pixel.y >= 0 && prev_pixel.x < width &&
            prev_pixel.y < int(size.y)) {
            prev = unpackUnorm4x8(prev_frame[prev_pixel.y * width + prev_pixel.x]);
        }
        vec3 out_color = mode == 3u ? prev.rgb : abs(prev.rgb - current.rgb) * 4.0;
        imageStore(color_img, pixel, vec4(out_color, current.a));
    } else if (mode == 1u) {
        imageStore(color_img, pixel, vec4(fract(depth * 4.0), depth, depth < 0.0 ? 1.0 : 0.0, 1.0));
    } else if (mode == 2u) {
        float v = r.z / 50.0;
        imageStore(color_img, pixel, vec4(fract(v * 4.0), v, v < 0.0 ? 1.0 : 0.0, 1.0));
    } else {
        vec3 mv_color = r.sky ? vec3(0.0, 0.0, 0.3)
                              : vec3(0.5 + r.motion.x / 128.0, 0.5 + r.motion.y / 128.0, 0.5);
        imageStore(color_img, pixel, vec4(mix(current.rgb, mv_color, 0.75), current.a));
    }
}
