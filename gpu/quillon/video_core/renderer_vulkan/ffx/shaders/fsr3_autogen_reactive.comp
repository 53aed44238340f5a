#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Reactive-mask generation: from the opaque-only colour and the final colour of a frame, the
// largest per-channel change (after the tonemap), scaled and capped, is written as the reactive
// mask. Constants: x = scale, y = threshold, z = cap (in the fReactive vector).

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0, std140) uniform GenerateReactiveConstants {
    vec4 fReactive;
    ivec4 iSize;
} cbGenerateReactive;
#define fReactive cbGenerateReactive.fReactive
#define iSize cbGenerateReactive.iSize
layout(set = 0, binding = 1) uniform texture2D r_input_opaque_only;
layout(set = 0, binding = 2) uniform texture2D r_input_color_jittered;
layout(set = 0, binding = 3, r8) uniform writeonly image2D rw_output_autoreactive;

vec3 Tm(vec3 c) {
    return c / (1.0 + max(max(c.r, c.g), c.b));
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, iSize.xy))) {
        return;
    }
    const vec3 opaque = Tm(max(texelFetch(r_input_opaque_only, p, 0).rgb, vec3(0.0)));
    const vec3 color = Tm(max(texelFetch(r_input_color_jittered, p, 0).rgb, vec3(0.0)));
    const vec3 d = abs(color - opaque);
    float r = max(max(d.r, d.g), d.b) * fReactive.x;
    r = r < fReactive.y ? 0.0 : min(r, fReactive.z);
    imageStore(rw_output_autoreactive, p, vec4(isnan(r) ? 0.0 : r));
}
