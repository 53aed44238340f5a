#version 450
// The reference of the upscaler benchmark: a bilinear copy of the render-size colour into the
// output, one invocation per output pixel.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D u_color;
layout(set = 0, binding = 1) uniform writeonly image2D u_output;
void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(u_output);
    if (any(greaterThanEqual(p, size))) {
        return;
    }
    imageStore(u_output, p, textureLod(u_color, (vec2(p) + 0.5) / vec2(size), 0.0));
}
