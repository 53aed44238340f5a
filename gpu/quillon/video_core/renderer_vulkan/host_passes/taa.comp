#version 450
// Temporal anti-aliasing at the scene's own size. Each pixel takes the current frame's colour at
// its jittered sample position, reprojects the previous frame's resolved picture through the
// motion vectors (pixels, from the current to the previous position), keeps only history texels
// that show the same surface (their stored depth against the depth this surface had in the
// previous frame), limits the history to the colour range of the current neighbourhood and
// blends. The history image keeps the resolved colour (rgb) and the surface depth (a).

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D color_tex;
layout(set = 0, binding = 1) uniform sampler2D depth_tex;
layout(set = 0, binding = 2) uniform sampler2D motion_tex;
layout(set = 0, binding = 3) uniform sampler2D history_tex;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D result_img;
layout(set = 0, binding = 5, rgba32f) uniform writeonly image2D next_history;
layout(set = 0, binding = 6, rgba16f) uniform writeonly image2D diagnostic_img;
layout(set = 0, binding = 7) uniform sampler2D hair_tex;

layout(push_constant) uniform Params {
    vec2 jitter;
    uint reset_history;
    uint pad; // bits 0-7 diagnostic level, bits 8+ variant bits
    vec4 proj;
    vec4 prev_proj;
    vec4 previous_z;
} params;

ivec2 size;

const uint kTonemapBlend = 1u;
const uint kYCoCgClip = 2u;
const uint kVarianceBox = 4u;
const uint kGaussianCurrent = 8u;
const uint kNoNearerHistory = 16u;
const uint kSharpCurrent = 32u;
const uint kCatmullRom = 64u;

bool Finite(vec3 c) {
    return !any(isnan(c)) && !any(isinf(c));
}

vec3 Clean(vec3 c) {
    return Finite(c) ? c : vec3(0.0);
}

float Luma(vec3 c) {
    return dot(c, vec3(0.2126, 0.7152, 0.0722));
}

vec3 Tonemap(vec3 c) {
    c = max(c, vec3(0.0));
    return c / (1.0 + Luma(c));
}

vec3 Untonemap(vec3 c) {
    return c / max(1.0 - Luma(c), 0.0001);
}

vec3 ToYCoCg(vec3 c) {
    return vec3(dot(c, vec3(0.25, 0.5, 0.25)), dot(c, vec3(0.5, 0.0, -0.5)),
                dot(c, vec3(-0.25, 0.5, -0.25)));
}

vec3 FromYCoCg(vec3 c) {
    return vec3(c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z);
}

ivec2 ClampPos(ivec2 p) {
    return clamp(p, ivec2(0), size - 1);
}

vec3 ColorAt(ivec2 p) {
    return Clean(texelFetch(color_tex, ClampPos(p), 0).rgb);
}

float DepthAt(ivec2 p) {
    return texelFetch(depth_tex, ClampPos(p), 0).r;
}

vec3 FetchLinear(vec2 x) {
    const vec2 base = floor(x);
    const vec2 f = x - base;
    const ivec2 b = ivec2(base);
    const vec3 c00 = ColorAt(b);
    const vec3 c10 = ColorAt(b + ivec2(1, 0));
    const vec3 c01 = ColorAt(b + ivec2(0, 1));
    const vec3 c11 = ColorAt(b + ivec2(1, 1));
    return mix(mix(c00, c10, f.x), mix(c01, c11, f.x), f.y);
}

float DepthSlope(float depth, ivec2 source, ivec2 axis) {
    const float left = depth - DepthAt(source - axis);
    const float right = DepthAt(source + axis) - depth;
    const float slope = abs(left) < abs(right) ? left : right;
    return abs(slope) <= max(2e-7, abs(params.proj.z - depth) * 0.1) ? slope : 0.0;
}

float ExpectedPreviousDepth(float depth, vec2 current_pos) {
    if (depth >= 1.0) {
        return 1.0;
    }
    const vec2 uv = (current_pos + 0.5 - params.jitter) / vec2(size);
    const vec2 ndc = vec2(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y);
    const float z = params.proj.w / min(depth - params.proj.z, -0.0);
    const float prev_z = dot(params.previous_z,
                             vec4(ndc.x * z / params.proj.x, ndc.y * z / params.proj.y, z, 1.0));
    if (prev_z <= 0.0) {
        return -1.0;
    }
    return params.prev_proj.z + params.prev_proj.w / prev_z;
}

vec3 ClipToBox(vec3 history, vec3 lo, vec3 hi) {
    const vec3 m = (hi + lo) * 0.5;
    const vec3 e = max((hi - lo) * 0.5, vec3(1e-5));
    const vec3 o = history - m;
    const vec3 u = abs(o / e);
    const float largest = max(u.x, max(u.y, u.z));
    return largest > 1.0 ? m + o / largest : history;
}

void main() {
    size = imageSize(result_img);
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, size))) {
        return;
    }
    const uint diag = params.pad & 0xFFu;
    const uint variant = params.pad >> 8;
    const bool sharp_current = (variant & kSharpCurrent) != 0u;
    const bool gaussian = (variant & kGaussianCurrent) != 0u;
    const bool ycocg = (variant & kYCoCgClip) != 0u;
    const vec2 current_pos = vec2(p) + params.jitter;
    const ivec2 color_source =
        sharp_current ? p : ClampPos(ivec2(floor(current_pos + 0.5)));

    vec3 rgb_lo = vec3(1e30);
    vec3 rgb_hi = vec3(-1e30);
    vec3 lo = vec3(1e30);
    vec3 hi = vec3(-1e30);
    vec3 moment1 = vec3(0.0);
    vec3 moment2 = vec3(0.0);
    vec3 filtered = vec3(0.0);
    float filter_weight = 0.0;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            const ivec2 q = color_source + ivec2(x, y);
            const vec3 c = ColorAt(q);
            rgb_lo = min(rgb_lo, c);
            rgb_hi = max(rgb_hi, c);
            // The filtered colour and the YCoCg box only where a variant reads them.
            if (gaussian || ycocg) {
                const vec3 t = Tonemap(c);
                if (gaussian) {
                    const vec2 d = vec2(q) - current_pos;
                    const float w = exp(-2.29 * dot(d, d));
                    filtered += t * w;
                    filter_weight += w;
                }
                if (ycocg) {
                    const vec3 s = ToYCoCg(t);
                    moment1 += s;
                    moment2 += s * s;
                    lo = min(lo, s);
                    hi = max(hi, s);
                }
            }
        }
    }
    vec3 current;
    if (gaussian) {
        current = Untonemap(filtered / filter_weight);
    } else if (sharp_current) {
        current = Clean(texelFetch(color_tex, p, 0).rgb);
    } else {
        current = FetchLinear(current_pos);
    }
    rgb_lo = min(rgb_lo, current);
    rgb_hi = max(rgb_hi, current);
    if (ycocg) {
        const vec3 current_s = ToYCoCg(Tonemap(current));
        lo = min(lo, current_s);
        hi = max(hi, current_s);
    }

    float depth = DepthAt(color_source);
    ivec2 source = color_source;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            const ivec2 q = color_source + ivec2(x, y);
            const float d = DepthAt(q);
            if (d < depth) {
                depth = d;
                source = ClampPos(q);
            }
        }
    }
    if (depth < 1.0) {
        const vec2 slope = vec2(DepthSlope(depth, source, ivec2(1, 0)),
                                DepthSlope(depth, source, ivec2(0, 1)));
        depth = clamp(depth + dot(current_pos - vec2(source), slope), 0.0, 0.9999999);
    }

    vec3 result = current;
    float history_weight = 0.0;
    vec3 clipped = current;
    vec3 direct = current;
    float displacement = 0.0;
    if (params.reset_history == 0u) {
        const vec2 motion = texelFetch(motion_tex, source, 0).xy;
        const vec2 previous_pos = vec2(p) + motion;
        if (diag != 0u) {
            direct = texelFetch(history_tex, p, 0).rgb;
            displacement = length(previous_pos - vec2(p));
        }
        const bool finite = !any(isnan(motion)) && !any(isinf(motion));
        if (finite && all(greaterThanEqual(previous_pos, vec2(0.0))) &&
            all(lessThanEqual(previous_pos, vec2(size - 1)))) {
            const float expected_depth = ExpectedPreviousDepth(depth, current_pos);
            const vec2 fl = floor(motion);
            const ivec2 base = p + ivec2(fl);
            const vec2 fraction = motion - fl;
            const float threshold = max(2e-7, abs(params.prev_proj.z - expected_depth) * 0.02);
            vec3 history_rgb = vec3(0.0);
            float coverage = 0.0;
            for (int y = 0; y <= 1; ++y) {
                for (int x = 0; x <= 1; ++x) {
                    const float w = (x == 0 ? 1.0 - fraction.x : fraction.x) *
                                    (y == 0 ? 1.0 - fraction.y : fraction.y);
                    const vec4 tap = texelFetch(history_tex, ClampPos(base + ivec2(x, y)), 0);
                    bool same = depth >= 1.0 ? tap.a >= 1.0
                                             : (tap.a < 1.0 &&
                                                abs(tap.a - expected_depth) <= threshold);
                    if (!same && (variant & kNoNearerHistory) == 0u && length(motion) < 1.0 &&
                        tap.a < expected_depth && expected_depth < 1.0) {
                        same = true;
                    }
                    if (same && Finite(tap.rgb)) {
                        history_rgb += tap.rgb * w;
                        coverage += w;
                    }
                }
            }
            if ((variant & kCatmullRom) != 0u && coverage > 0.999) {
                const vec2 t = fraction;
                const vec2 w0 = t * (-0.5 + t * (1.0 - 0.5 * t));
                const vec2 w1 = 1.0 + t * t * (-2.5 + 1.5 * t);
                const vec2 w2 = t * (0.5 + t * (2.0 - 1.5 * t));
                const vec2 w3 = t * t * (-0.5 + 0.5 * t);
                const vec2 wts[4] = vec2[4](w0, w1, w2, w3);
                vec3 sum = vec3(0.0);
                float wsum = 0.0;
                bool bad = false;
                for (int y = -1; y <= 2; ++y) {
                    for (int x = -1; x <= 2; ++x) {
                        if ((x == -1 || x == 2) && (y == -1 || y == 2)) {
                            continue;
                        }
                        const vec3 tap = texelFetch(history_tex, ClampPos(base + ivec2(x, y)), 0).rgb;
                        bad = bad || !Finite(tap);
                        const float w = wts[x + 1].x * wts[y + 1].y;
                        sum += tap * w;
                        wsum += w;
                    }
                }
                if (!bad && wsum > 0.0001) {
                    history_rgb = sum / wsum * coverage;
                }
            }
            if (expected_depth >= 0.0 && coverage > 0.01) {
                const vec3 sample_rgb = history_rgb / coverage;
                const float moving = clamp(length(motion) / 8.0, 0.0, 1.0);
                if ((variant & kYCoCgClip) != 0u) {
                    vec3 box_lo = lo;
                    vec3 box_hi = hi;
                    if ((variant & kVarianceBox) != 0u) {
                        const vec3 mean = moment1 / 9.0;
                        const vec3 sigma = sqrt(max(moment2 / 9.0 - mean * mean, vec3(0.0)));
                        const float gamma = mix(1.25, 0.9, moving);
                        box_lo = max(lo, mean - gamma * sigma);
                        box_hi = min(hi, mean + gamma * sigma);
                    }
                    clipped = Untonemap(
                        FromYCoCg(ClipToBox(ToYCoCg(Tonemap(sample_rgb)), box_lo, box_hi)));
                } else {
                    clipped = clamp(sample_rgb, rgb_lo, rgb_hi);
                }
                float hair = 0.0;
                for (int y = -1; y <= 1; ++y) {
                    for (int x = -1; x <= 1; ++x) {
                        hair = max(hair, texelFetch(hair_tex, ClampPos(p + ivec2(x, y)), 0).r);
                    }
                }
                const float weight = mix(0.98, 0.85, moving) * coverage * (1.0 - hair);
                if ((variant & kTonemapBlend) != 0u) {
                    result = Untonemap(mix(Tonemap(current), Tonemap(clipped), weight));
                } else {
                    result = mix(current, clipped, weight);
                }
                history_weight = weight;
            }
        }
    }
    vec3 shown = result;
    if (diag == 2u) {
        shown = current;
    } else if (diag == 3u) {
        shown = clipped;
    }
    imageStore(result_img, p, vec4(shown, diag != 0u ? history_weight : 1.0));
    imageStore(next_history, p, vec4(result, depth));
    if (diag != 0u) {
        imageStore(diagnostic_img, p,
                   vec4(diag == 2u ? direct : clipped, diag == 2u ? displacement : history_weight));
    }
}
