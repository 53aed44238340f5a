#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Frame generation's UI compose: wherever the real frame differs from its picture before the UI
// by more than one and a half 8-bit steps in some channel (the UI, and what it covers), the
// generated frame takes the real frame's pixel; elsewhere it keeps the interpolated scene.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0, rgba8) uniform writeonly image2D generated_img;
layout(set = 0, binding = 1) uniform texture2D color_tex;
layout(set = 0, binding = 2) uniform texture2D hudless_tex;

layout(push_constant) uniform Constants {
    ivec2 size;
};

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= size.x || p.y >= size.y) {
        return;
    }
    const vec3 c = texelFetch(color_tex, p, 0).rgb;
    const vec3 h = texelFetch(hudless_tex, p, 0).rgb;
    const vec3 d = abs(c - h);
    if (max(d.r, max(d.g, d.b)) > 0.0058823530562222) {
        imageStore(generated_img, p, vec4(c, 1.0));
    }
}
