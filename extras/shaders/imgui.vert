#version 450
// The menu's ImGui vertices: position in pixels, texture coordinates, colour.
layout(location = 0) in vec2 in_pos;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_color;
layout(push_constant) uniform Transform {
    vec2 scale;
    vec2 translate;
} pc;
layout(location = 0) out vec4 out_color;
layout(location = 1) out vec2 out_uv;
void main() {
    out_color = in_color;
    out_uv = in_uv;
    gl_Position = vec4(in_pos * pc.scale + pc.translate, 0.0, 1.0);
}
