// The contrast-adaptive sharpening filter shared by the presenter's sharpen pass and the
// upscaler's: each pixel moves away from the mean of its four neighbours by a negative lobe whose
// strength is the sharpness, reduced where the neighbourhood already has little headroom in
// [0, 1], and the result stays within the range of the pixel and its neighbours. With
// `denoise` the lobe is also scaled down where the centre differs from its neighbours like
// isolated noise (luma of the centre against the mean of the four, relative to their range).

// The largest lobe magnitude: at 0.25 the centre weight would vanish.
const float kRcasLobeLimit = 0.25 - 1.0 / 16.0;

float RcasLuma(vec3 c) {
    return c.b * 0.5 + (c.r * 0.5 + c.g);
}

vec3 RcasFilter(vec3 e, vec3 n, vec3 w, vec3 r, vec3 s, float sharpness, bool denoise) {
    const vec3 mn = min(min(min(n, w), min(r, s)), e);
    const vec3 mx = max(max(max(n, w), max(r, s)), e);
    // Headroom: how far the neighbourhood may be pushed down and up before leaving [0, 1].
    const vec3 down = mn / max(4.0 * mx, vec3(1.0e-6));
    const vec3 up = (1.0 - mx) / min(4.0 * mn - 4.0, vec3(-1.0e-6));
    const vec3 lobe3 = max(-down, up);
    float lobe = max(-kRcasLobeLimit, min(max(lobe3.r, max(lobe3.g, lobe3.b)), 0.0)) * sharpness;
    if (denoise) {
        const float le = RcasLuma(e);
        const float ln = RcasLuma(n);
        const float lw = RcasLuma(w);
        const float lr = RcasLuma(r);
        const float ls = RcasLuma(s);
        const float range = max(max(max(ln, lw), max(lr, ls)), le) -
                            min(min(min(ln, lw), min(lr, ls)), le);
        float noise = abs(0.25 * (ln + lw + lr + ls) - le) / max(range, 1.0e-6);
        noise = clamp(noise, 0.0, 1.0);
        lobe *= 1.0 - 0.5 * noise;
    }
    const vec3 result = (lobe * (n + w + r + s) + e) / (4.0 * lobe + 1.0);
    return clamp(result, mn, mx);
}
