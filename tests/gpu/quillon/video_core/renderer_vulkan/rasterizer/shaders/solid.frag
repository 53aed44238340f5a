#version 450
// One colour whose channels are exact in 8-bit unorm: (51, 102, 153, 255).
layout(location = 0) out vec4 color;
void main() {
    color = vec4(0.2, 0.4, 0.6, 1.0);
}
