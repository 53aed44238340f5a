#version 450
// Reflection fixture: two variables with one binding number.
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform texture2D r_input;
layout(set = 0, binding = 0, rgba8) uniform writeonly image2D rw_output;
void main() {
    imageStore(rw_output, ivec2(0), texelFetch(r_input, ivec2(0), 0));
}
