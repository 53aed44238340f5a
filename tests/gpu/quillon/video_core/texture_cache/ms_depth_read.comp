#version 450
// Test helper: writes every sample of a multisampled depth image to a buffer,
// out[(y * width + x) * samples + s].
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2DMS depth;
layout(set = 0, binding = 1, std430) buffer Out {
    float values[];
};

void main() {
    const ivec2 size = textureSize(depth);
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= size.x || p.y >= size.y) {
        return;
    }
    const int samples = textureSamples(depth);
    for (int s = 0; s < samples; ++s) {
        values[(p.y * size.x + p.x) * samples + s] = texelFetch(depth, p, s).r;
    }
}
