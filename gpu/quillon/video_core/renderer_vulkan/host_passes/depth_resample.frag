#version 450
// Copies depth between sizes: the nearest source texel at the fragment centre.
#extension GL_EXT_samplerless_texture_functions : require

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(location = 0) in vec2 uv;

layout(set = 0, binding = 0) uniform texture2D src_depth;

void main() {
    const ivec2 size = textureSize(src_depth, 0);
    const ivec2 coord = min(ivec2(uv * vec2(size)), size - 1);
    gl_FragDepth = texelFetch(src_depth, coord, 0).r;
}
