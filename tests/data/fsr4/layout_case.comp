#version 450
// Binding-check fixtures, one per CASE: 1 storage image at binding 5, 2 sampled image at
// binding 5, 3 storage image at binding 32, 4 a binding in set 1, 5 two variables at binding 5,
// 6 a combined image-sampler, 7 a storage buffer at binding 0.
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 1) in;
#if CASE != 7
layout(set = 0, binding = 21, rgba16f) uniform writeonly image2D rw_out;
#endif
#if CASE == 1
layout(set = 0, binding = 5, rgba16f) uniform readonly image2D r_in;
vec4 Read() { return imageLoad(r_in, ivec2(0)); }
#elif CASE == 2
layout(set = 0, binding = 5) uniform texture2D r_in;
vec4 Read() { return texelFetch(r_in, ivec2(0), 0); }
#elif CASE == 3
layout(set = 0, binding = 32, rgba16f) uniform readonly image2D r_in;
vec4 Read() { return imageLoad(r_in, ivec2(0)); }
#elif CASE == 4
layout(set = 1, binding = 5) uniform texture2D r_in;
vec4 Read() { return texelFetch(r_in, ivec2(0), 0); }
#elif CASE == 5
layout(set = 0, binding = 5) uniform texture2D r_in;
layout(set = 0, binding = 5) uniform texture2D r_other;
vec4 Read() { return texelFetch(r_in, ivec2(0), 0) + texelFetch(r_other, ivec2(0), 0); }
#elif CASE == 6
layout(set = 0, binding = 5) uniform sampler2D r_in;
vec4 Read() { return textureLod(r_in, vec2(0.5), 0.0); }
#elif CASE == 7
layout(set = 0, binding = 0, std430) readonly buffer In { vec4 v[]; } r_in;
layout(set = 0, binding = 2, std430) writeonly buffer Out { vec4 v[]; } r_out;
#endif
void main() {
#if CASE == 7
    r_out.v[0] = r_in.v[0];
#else
    imageStore(rw_out, ivec2(0), Read());
#endif
}
