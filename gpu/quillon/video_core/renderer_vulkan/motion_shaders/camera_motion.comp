#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require

// The camera motion-vector pass: per pixel, where the surface under it was in the previous
// frame (in pixels), from the scene depth and the current and previous camera; object motion
// replaces it where an object moved on its own; strand-hair pixels mark the hair mask.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform texture2D depth_tex;
layout(binding = 1, rg16f) uniform writeonly image2D motion_img;
layout(binding = 2) uniform texture2D object_tex;
layout(binding = 5, r8) uniform writeonly image2D hair_img;

#include "motion_common.glsl"

void main() {
    ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (pixel.x >= int(size.x) || pixel.y >= int(size.y)) {
        return;
    }
    float depth = texelFetch(depth_tex, pixel, 0).x;
    Reprojection r = Reproject(pixel, depth);
    vec2 result = r.motion;
    float hair = 0.0;
    if (mode <= 1u && (NonFinite(result.x) || NonFinite(result.y))) {
        // A camera that yields no finite motion must not reach the upscalers' history.
        result = vec2(0.0);
    }
    if (mode == 2u) {
        float view_z = prev_proj.y / (depth - prev_proj.x);
        vec4 view_pos = vec4(view_z * (proj.x * r.uv.x + proj.z), view_z * (proj.y * r.uv.y + proj.w),
                             view_z, 1.0);
        vec3 clip = vec3(dot(reproject[0], view_pos), dot(reproject[1], view_pos),
                         dot(reproject[2], view_pos));
        vec2 previous_uv = vec2(0.5 * clip.x / clip.z + 0.5, 0.5 - 0.5 * clip.y / clip.z);
        result = (previous_uv - r.uv) * size;
        if (NonFinite(result.x) || NonFinite(result.y)) {
            result = vec2(0.0);
        }
    } else if (mode == 3u) {
        result = vec2(0.0);
    } else if (mode == 1u) {
        vec4 object_motion = texelFetch(object_tex, pixel, 0);
        float P_z = (gpu_camera & 1u) != 0u ? cam[((gpu_camera & 2u) != 0u ? 8 : 0) + 6].z : proj.z;
        float depth_threshold = max(2e-7, (P_z - depth) * 0.01);
        bool same_surface = abs(object_motion.w - depth) < depth_threshold;
        if (object_motion.z > 1.5) {
            hair = same_surface ? hair_strength : 0.0;
        } else if (object_motion.z > 0.99 && same_surface && !NonFinite(object_motion.x) &&
                   !NonFinite(object_motion.y)) {
            result = object_motion.xy;
        }
    }
    imageStore(motion_img, pixel, vec4(result, 0.0, 0.0));
    imageStore(hair_img, pixel, vec4(hair));
}
