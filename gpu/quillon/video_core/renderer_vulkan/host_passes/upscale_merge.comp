#version 450
// Writes the upscaled picture back into the game's scene colour, keeping the scene's alpha. The
// debug modes show the reactive mask (1), the motion vectors with object pixels (2) or the hair
// mask (3) over a darkened picture.

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D upscaled;
layout(set = 0, binding = 1, rgba16f) uniform image2D scene;
layout(set = 0, binding = 2, r8) uniform readonly image2D reactive;
layout(set = 0, binding = 3) uniform sampler2D motion;
layout(set = 0, binding = 4) uniform sampler2D objects;
layout(set = 0, binding = 5) uniform sampler2D hair;

layout(push_constant) uniform Params {
    uint mode;
} params;

ivec2 Scaled(ivec2 p, ivec2 from, ivec2 to) {
    return min(p * to / from, to - 1);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(scene);
    if (any(greaterThanEqual(p, size))) {
        return;
    }
    const vec4 s0 = imageLoad(scene, p);
    vec3 color = imageLoad(upscaled, p).rgb;
    if (params.mode == 1u) {
        const ivec2 rs = imageSize(reactive);
        const float m = imageLoad(reactive, Scaled(p, size, rs)).r;
        color = mix(color * 0.25, vec3(4.0, 0.0, 0.0), m);
    } else if (params.mode == 2u) {
        const ivec2 ms = textureSize(motion, 0);
        const ivec2 q = Scaled(p, size, ms);
        const vec2 mv = texelFetch(motion, q, 0).xy;
        const bool object = textureSize(objects, 0) == ms && texelFetch(objects, q, 0).z > 0.99;
        const float luma = dot(min(color, vec3(1.0)), vec3(0.3, 0.6, 0.1));
        color = luma * 0.3 + vec3(clamp(abs(mv.x) / 8.0, 0.0, 1.0),
                                  clamp(abs(mv.y) / 8.0, 0.0, 1.0), object ? 0.6 : 0.0);
    } else if (params.mode == 3u) {
        const ivec2 hs = textureSize(hair, 0);
        const float m = texelFetch(hair, Scaled(p, size, hs), 0).r;
        color = mix(color * 0.25, vec3(0.0, 4.0, 0.0), m);
    }
    imageStore(scene, p, vec4(color, s0.a));
}
