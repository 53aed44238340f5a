#version 450
layout(location = 0) in vec4 in_attr;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = in_attr;
}
