#version 450
// Corner positions and one attribute per vertex, from the push constants.
layout(push_constant) uniform Corners {
    vec4 pos[4];
    vec4 attr[4];
} corners;
layout(location = 0) out vec4 out_attr;
layout(location = 1) out vec4 out_clip;
void main() {
    gl_Position = corners.pos[gl_VertexIndex];
    out_attr = corners.attr[gl_VertexIndex];
    // Clip distances for the discard shader: x of the attribute minus 24.
    out_clip = vec4(corners.attr[gl_VertexIndex].x - 24.0, 1.0, 1.0, 1.0);
}
