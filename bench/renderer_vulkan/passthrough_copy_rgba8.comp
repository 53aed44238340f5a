#version 450
// The reference of the frame-generation benchmark: one 8-bit texel read and written per pixel.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, rgba8) uniform readonly image2D src;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D dst;
void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (all(lessThan(p, imageSize(dst)))) {
        imageStore(dst, p, imageLoad(src, p));
    }
}
