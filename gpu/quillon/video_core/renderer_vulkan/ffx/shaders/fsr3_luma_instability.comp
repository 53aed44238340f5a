#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Luma instability: per render pixel, a running measure of how much the luminance flickers from
// frame to frame where the shading itself did not change (thin detail under jitter), blended
// over time. The accumulation widens its clamp where detail is unstable instead of rejecting it.

#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
#include "fsr3_common.glsl"

layout(set = 0, binding = 1) uniform texture2D r_current_luma;
layout(set = 0, binding = 2) uniform texture2D r_previous_luma;
layout(set = 0, binding = 3) uniform texture2D r_previous_luma_instability;
layout(set = 0, binding = 4) uniform texture2D r_dilated_motion_vectors;
layout(set = 0, binding = 5) uniform sampler s_LinearClamp;
layout(set = 0, binding = 6, r16f) uniform writeonly image2D rw_luma_instability;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, iRenderSize))) {
        return;
    }
    const vec2 uv = (vec2(p) + 0.5) / vec2(iRenderSize);
    const vec2 prev = uv + texelFetch(r_dilated_motion_vectors, p, 0).xy;
    float value = 0.0;
    if (uReset == 0u && all(greaterThanEqual(prev, vec2(0.0))) && all(lessThanEqual(prev, vec2(1.0)))) {
        const vec2 scale = vec2(iPreviousRenderSize) / vec2(iMaxRenderSize);
        const float before = textureLod(sampler2D(r_previous_luma, s_LinearClamp), prev * scale, 0.0).r;
        const float now = texelFetch(r_current_luma, p, 0).r;
        const float delta = abs(now - before) / max(max(now, before), 1.0e-3);
        const float old = textureLod(sampler2D(r_previous_luma_instability, s_LinearClamp), prev * scale, 0.0).r;
        // About a quarter of a second of memory, whatever the frame rate.
        const float keep = exp(-max(fFrameTime, 0.1) / 250.0);
        value = IsFinite(delta) && IsFinite(old) ? mix(delta, old, keep) : 0.0;
    }
    imageStore(rw_luma_instability, p, vec4(clamp(value, 0.0, 1.0)));
}
