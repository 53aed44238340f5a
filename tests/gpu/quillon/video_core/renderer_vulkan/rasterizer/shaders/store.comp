#version 450
// A dispatch that writes the first word of its one storage buffer.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) buffer Words {
    uint words[];
};
void main() {
    if (gl_GlobalInvocationID.x == 0) {
        words[0] = 0xC0DEu;
    }
}
