#version 450
// Reflection fixture: a binding in descriptor set 1.
layout(local_size_x = 1) in;
layout(set = 1, binding = 0, rgba8) uniform writeonly image2D rw_output;
void main() {
    imageStore(rw_output, ivec2(0), vec4(1.0));
}
