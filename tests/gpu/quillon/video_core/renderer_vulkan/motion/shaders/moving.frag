#version 450

// The moving triangle's colour and its screen-space motion (previous minus current position in
// pixels, whether a previous position was found, and the depth), as motion pipelines write it
// into colour attachment 7.

layout(push_constant) uniform PushData {
    float xoffset;
    float yoffset;
    float xscale;
    float yscale;
};

layout(location = 30) in vec4 motion_cur;
layout(location = 31) in vec4 motion_prev;

layout(location = 0) out vec4 color;
layout(location = 7) out vec4 motion_vector;

void main() {
    color = vec4(0.2, 0.4, 0.6, 1.0);
    bool valid = motion_prev.w > 1e-5 && motion_cur.w > 1e-5;
    vec2 delta = (motion_prev.xy / motion_prev.w - motion_cur.xy / motion_cur.w) *
                 vec2(xscale, yscale);
    motion_vector = vec4(valid ? delta : vec2(0.0), valid ? motion_prev.z : 0.0, gl_FragCoord.z);
}
