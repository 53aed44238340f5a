#version 450
// Copies a single-sampled image; every sample of the target gets the texel.
#extension GL_EXT_samplerless_texture_functions : require

layout(location = 0) out vec4 out_color;

layout(set = 0, binding = 0) uniform texture2D in_tex;

void main() {
    out_color = texelFetch(in_tex, ivec2(gl_FragCoord.xy), 0);
}
