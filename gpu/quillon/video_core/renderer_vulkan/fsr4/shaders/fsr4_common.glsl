// Shared by the FSR 4 passes of both asset sets. Colour is handled in a tonemapped space
// (c / (1 + max channel)), so that bright pixels do not dominate the blends.
//
// The scratch buffer starts with a 16-word header the pre-pass writes each frame: render width
// and height, then the filter parameters as float bits (sample kernel sharpness, largest history
// weight, largest history weight under motion, bounds padding); word 7 holds the exposure scale
// the last post-pass resolved under. After the header lie two planes
// of one word per render pixel: the tonemapped colour (RGBA8) and its neighbourhood bounds
// (lower and upper RGB565, rounded outwards).

const uint kHeaderWords = 16u;

vec3 Tonemap(vec3 c) {
    return c / (1.0 + max(max(c.r, c.g), c.b));
}

vec3 InverseTonemap(vec3 c) {
    return c / max(1.0 / 65504.0, 1.0 - max(max(c.r, c.g), c.b));
}

bool IsFinite(vec3 v) {
    return !any(isnan(v)) && !any(isinf(v));
}

uint PackLow565(vec3 c) {
    const uvec3 q = uvec3(floor(clamp(c, 0.0, 1.0) * vec3(31.0, 63.0, 31.0)));
    return q.r | (q.g << 5) | (q.b << 11);
}

uint PackHigh565(vec3 c) {
    const uvec3 q = uvec3(ceil(clamp(c, 0.0, 1.0) * vec3(31.0, 63.0, 31.0)));
    return q.r | (q.g << 5) | (q.b << 11);
}

vec3 Unpack565(uint v) {
    return vec3(float(v & 31u) / 31.0, float((v >> 5) & 63u) / 63.0, float((v >> 11) & 31u) / 31.0);
}

// The history weight a pixel may keep: less where the picture moves (every reprojection
// resamples the history once more).
float HistoryCap(float max_weight, float moving_max_weight, float moved_pixels) {
    return mix(max_weight, moving_max_weight, clamp(moved_pixels, 0.0, 1.0));
}
