#version 450
// The last step of a frame: encodes the sampled picture for display with the game's gamma, or
// writes it unchanged (HDR output, an sRGB picture whose decoding the standard encoding would
// undo, or a frame whose sRGB view's store does the standard encoding in fixed function).
//
// What to do is chosen per pipeline, not per pixel: a software rasterizer runs both sides of
// a branch on a push constant for every pixel, and each side costs three powers.

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

layout(set = 0, binding = 0) uniform sampler2D texSampler;

/// False: write the sampled colour as it is (after decoding, when asked).
layout(constant_id = 0) const bool kEncode = true;
/// Decode the sampled sRGB colour before encoding.
layout(constant_id = 1) const bool kDecodeInput = false;

layout(push_constant) uniform settings {
    float gamma;
} pp;

float Decode(float x) {
    return x < 0.04045 ? x / 12.92 : pow(max(x + 0.055, 0.0) / 1.055, 2.4);
}

float Encode(float x) {
    return x < 0.0031308 ? x * 12.92 / pp.gamma : 1.055 * pow(x, 1.0 / (3.4 - pp.gamma)) - 0.055;
}

void main() {
    const vec4 c = texture(texSampler, uv);
    vec3 rgb = c.rgb;
    if (kDecodeInput) {
        rgb = vec3(Decode(rgb.r), Decode(rgb.g), Decode(rgb.b));
    }
    if (kEncode) {
        rgb = vec3(Encode(rgb.r), Encode(rgb.g), Encode(rgb.b));
    }
    color = vec4(rgb, c.a);
}
