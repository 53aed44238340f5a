#version 450
// The reactive mask: pixels whose colour changed strongly, relative to their brightness, between
// the opaque scene and the finished scene (after transparent draws) are marked reactive.

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D opaque;
layout(set = 0, binding = 1, rgba16f) uniform readonly image2D scene;
layout(set = 0, binding = 2) uniform writeonly image2D reactive;

layout(push_constant) uniform Params {
    float scale;
    float max_value;
    float threshold;
} params;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(scene)))) {
        return;
    }
    const vec3 before = max(imageLoad(opaque, p).rgb, vec3(0.0));
    const vec3 after = max(imageLoad(scene, p).rgb, vec3(0.0));
    const vec3 diff = abs(after - before);
    const float peak = max(max(max(after.r, after.g), max(after.b, before.r)),
                           max(before.g, before.b));
    const float change = max(diff.r, max(diff.g, diff.b)) / max(peak, 0.001);
    const float value = change * params.scale;
    imageStore(reactive, p, vec4(value < params.threshold ? 0.0 : min(value, params.max_value)));
}
