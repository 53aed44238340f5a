#version 450
// Turns a single-sampled colour texel whose channels hold per-sample depths into the samples of
// a multisampled depth target: sample s gets channel s. Reading the sample index runs the shader
// once per sample.
#extension GL_EXT_samplerless_texture_functions : require

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(location = 0) in vec2 uv;

layout(set = 0, binding = 0) uniform texture2D color;

void main() {
    const ivec2 coord = ivec2(uv * vec2(textureSize(color, 0)));
    const vec4 texel = texelFetch(color, coord, 0);
    gl_FragDepth = texel[gl_SampleID];
}
