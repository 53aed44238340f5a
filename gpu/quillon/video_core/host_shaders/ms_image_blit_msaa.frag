#version 450
// Copies a multisampled image sample by sample.
#extension GL_EXT_samplerless_texture_functions : require

layout(location = 0) out vec4 out_color;

layout(set = 0, binding = 0) uniform texture2DMS in_tex;

void main() {
    out_color = texelFetch(in_tex, ivec2(gl_FragCoord.xy), gl_SampleID);
}
