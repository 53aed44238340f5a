// The disocclusion test of the frame-interpolation passes that include it, after declaring
// `r_dilated_depth` (this frame's dilated depth) and `r_previous_depth` (the previous frame's):
// whether the surface that a field entry puts at a middle position is visible in the current
// frame (at the position minus half the vector) and in the previous frame (plus half the
// vector). A frame does not show it when its depth there is clearly nearer than the surface
// (something covers it) or the position is outside the frame.

const float kVisibilityMargin = 0.01;

bool FgInsideDisplay(vec2 pos) {
    return all(greaterThanEqual(pos, vec2(0.0))) && all(lessThan(pos, vec2(iDisplaySize)));
}

float FgNearnessAt(vec2 display_pos, bool previous) {
    const ivec2 r = FgRenderPixel(ivec2(floor(display_pos)));
    const float d = previous ? texelFetch(r_previous_depth, r, 0).r : texelFetch(r_dilated_depth, r, 0).r;
    return FgNearness(d);
}

// (current, previous) for entry `e` (vector x, vector y, nearness, valid) at `centre`.
vec2 FgVisible(vec4 e, vec2 centre) {
    if (e.w <= 0.0) {
        return vec2(0.0);
    }
    const vec2 current = centre - 0.5 * e.xy;
    const vec2 previous = centre + 0.5 * e.xy;
    float cur = 0.0;
    float prev = 0.0;
    if (FgInsideDisplay(current)) {
        cur = FgNearnessAt(current, false) > e.z + kVisibilityMargin ? 0.0 : 1.0;
    }
    if (FgInsideDisplay(previous) && uHasPrevious != 0u) {
        prev = FgNearnessAt(previous, true) > e.z + kVisibilityMargin ? 0.0 : 1.0;
    }
    return vec2(cur, prev);
}
