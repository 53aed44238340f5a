#version 450
// Copies depth between sizes and one stencil bit per draw: fragments whose nearest source
// texel lacks the bit write nothing. With bit 0 only depth is written.
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_EXT_demote_to_helper_invocation : require

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(location = 0) in vec2 uv;

layout(set = 0, binding = 0) uniform texture2D src_depth;
layout(set = 0, binding = 1) uniform utexture2D src_stencil;

layout(push_constant) uniform StencilBit {
    uint bit;
};

void main() {
    const ivec2 size = textureSize(src_depth, 0);
    const ivec2 coord = min(ivec2(uv * vec2(size)), size - 1);
    if (bit != 0u && (texelFetch(src_stencil, coord, 0).r & bit) == 0u) {
        demote;
    }
    gl_FragDepth = texelFetch(src_depth, coord, 0).r;
}
