#version 450
// Reflection fixture: every binding class, a sampler named Point, out-of-order binding numbers.
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 7, std140) uniform Constants { vec4 scale; } cbFixture;
layout(set = 0, binding = 2, std430) readonly buffer ReadData { uint values[]; } r_values;
layout(set = 0, binding = 3, std430) buffer WrittenData { uint values[]; } rw_values;
layout(set = 0, binding = 4) uniform sampler s_PointClamp;
layout(set = 0, binding = 5) uniform sampler s_LinearClamp;
layout(set = 0, binding = 0) uniform texture2D r_input;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D rw_output;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const vec4 a = textureLod(sampler2D(r_input, s_PointClamp), vec2(p) / 64.0, 0.0);
    const vec4 b = textureLod(sampler2D(r_input, s_LinearClamp), vec2(p) / 64.0, 0.0);
    rw_values.values[p.x] = r_values.values[p.y] + uint(texelFetch(r_input, p, 0).x);
    imageStore(rw_output, p, (a + b) * cbFixture.scale);
}
