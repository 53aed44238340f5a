#version 450
// Replay fixtures: CASE 1 binds a resource no replay knows ("r_mystery"); CASE 2 declares two
// variables at one binding number, the second of them unknown (only the first is bound).
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8) in;
#if CASE == 1
layout(set = 0, binding = 0) uniform texture2D r_mystery;
#else
layout(set = 0, binding = 0) uniform texture2D r_input_color;
layout(set = 0, binding = 0) uniform texture2D r_mystery;
#endif
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D rw_mlsr_output_color;
void main() {
#if CASE == 1
    const vec4 c = texelFetch(r_mystery, ivec2(0), 0);
#else
    const vec4 c = texelFetch(r_input_color, ivec2(0), 0) + texelFetch(r_mystery, ivec2(0), 0);
#endif
    imageStore(rw_mlsr_output_color, ivec2(gl_GlobalInvocationID.xy), c);
}
