#version 450
// The last step of a frame: encodes the sampled picture for display with the game's gamma,
// or passes it through unchanged for HDR output. The linear-output variant writes through an
// sRGB view of the frame, whose store does the standard encoding (gamma 1) in fixed function.

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

layout(set = 0, binding = 0) uniform sampler2D texSampler;

layout(constant_id = 0) const bool kLinearOutput = false;

layout(push_constant) uniform settings {
    float gamma;
    uint hdr;
    uint srgb_input;
} pp;

float Decode(float x) {
    return x < 0.04045 ? x / 12.92 : pow(max(x + 0.055, 0.0) / 1.055, 2.4);
}

float Encode(float x) {
    return x < 0.0031308 ? x * 12.92 / pp.gamma : 1.055 * pow(x, 1.0 / (3.4 - pp.gamma)) - 0.055;
}

void main() {
    const vec4 c = texture(texSampler, uv);
    // The linear-output variant is only used for SDR output.
    if (!kLinearOutput && pp.hdr != 0u) {
        color = c;
        return;
    }
    vec3 rgb = c.rgb;
    if (pp.srgb_input != 0u) {
        rgb = vec3(Decode(rgb.r), Decode(rgb.g), Decode(rgb.b));
    }
    if (kLinearOutput) {
        color = vec4(rgb, c.a);
        return;
    }
    color = vec4(Encode(rgb.r), Encode(rgb.g), Encode(rgb.b), c.a);
}
