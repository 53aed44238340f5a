// The camera reprojection shared by the motion pass and its debug overlay: the push constants,
// the GPU camera buffer and the per-pixel motion of a surface from the current to the previous
// frame, in pixels.

layout(push_constant) uniform Constants {
    vec4 reproject[3];
    vec4 proj;
    vec4 prev_proj;
    vec2 size;
    vec2 jitter;
    vec2 previous_jitter;
    uint mode;
    uint gpu_camera;
    float hair_strength;
};

layout(binding = 4, std430) readonly buffer GpuCamera {
    vec4 cam[16];
};

bool NonFinite(float v) {
    return (floatBitsToUint(v) & 0x7F800000u) == 0x7F800000u;
}

struct Reprojection {
    vec2 uv;
    vec2 scene_uv;
    bool sky;
    float z;
    vec2 motion;
};

/// Steps shared by both shaders: the camera (from the constants or the GPU buffer), the pixel's
/// view position from its depth, and where it was in the previous frame.
Reprojection Reproject(ivec2 pixel, float depth) {
    vec4 rep[3] = reproject;
    vec4 P = proj;
    vec4 PP = prev_proj;
    if ((gpu_camera & 1u) != 0u) {
        int c = (gpu_camera & 2u) != 0u ? 8 : 0;
        int p = 8 - c;
        vec3 t = vec3(cam[c].w, cam[c + 1].w, cam[c + 2].w);
        for (int i = 0; i < 3; ++i) {
            vec3 row = vec3(dot(cam[p + i].xyz, cam[c].xyz), dot(cam[p + i].xyz, cam[c + 1].xyz),
                            dot(cam[p + i].xyz, cam[c + 2].xyz));
            rep[i] = vec4(row, cam[p + i].w - dot(row, t));
        }
        P = vec4(cam[c + 4].x, cam[c + 5].y, cam[c + 6].z, cam[c + 6].w);
        PP = vec4(cam[p + 4].x, cam[p + 5].y, cam[p + 6].z, cam[p + 6].w);
    }
    Reprojection r;
    r.uv = (vec2(pixel) + 0.5) / size;
    r.scene_uv = r.uv - jitter / size;
    vec2 ndc = vec2(2.0 * r.scene_uv.x - 1.0, 1.0 - 2.0 * r.scene_uv.y);
    r.sky = depth >= 1.0;
    float denom = min(depth - P.z, -1e-8);
    r.z = r.sky ? 1.0 : P.w / denom;
    vec4 view = vec4(ndc.x * r.z / P.x, ndc.y * r.z / P.y, r.z, r.sky ? 0.0 : 1.0);
    vec3 prev_view = vec3(dot(rep[0], view), dot(rep[1], view), dot(rep[2], view));
    vec2 prev_ndc = vec2(prev_view.x * PP.x, prev_view.y * PP.y) / max(prev_view.z, 1e-4);
    vec2 prev_uv = vec2(0.5 * prev_ndc.x + 0.5, 0.5 - 0.5 * prev_ndc.y);
    r.motion = (prev_uv - r.scene_uv) * size;
    return r;
}
