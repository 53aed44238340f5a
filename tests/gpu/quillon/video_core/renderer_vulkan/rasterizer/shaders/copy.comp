#version 450
// A dispatch that copies its first storage buffer into its second, word for word.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) readonly buffer Source {
    uint source[];
};
layout(set = 0, binding = 1, std430) buffer Destination {
    uint destination[];
};
void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i < source.length() && i < destination.length()) {
        destination[i] = source[i];
    }
}
