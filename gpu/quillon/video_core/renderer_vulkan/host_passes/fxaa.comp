#version 450
// FXAA 3.11, quality variant, in place on an 8-bit picture: `src` is a copy of the target taken
// before this pass, `dst` the target. Pixels of low local contrast are kept; on an edge the pass
// finds its direction from the second differences of luma, walks along it in both directions
// until the luma gradient ends, and resamples the pixel across the edge by the part of the span
// it lies in (or by the subpixel amount, whichever is larger).

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D src;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D dst;

layout(push_constant) uniform Params {
    float subpix;
    float edge_thr;
    float edge_thr_min;
} params;

ivec2 size;

float Luma(vec3 c) {
    return dot(c, vec3(0.299, 0.587, 0.114));
}

vec4 Texel(ivec2 p) {
    return texelFetch(src, clamp(p, ivec2(0), size - 1), 0);
}

float LumaAt(ivec2 p) {
    return Luma(Texel(p).rgb);
}

float LumaSample(vec2 uv) {
    return Luma(textureLod(src, uv, 0.0).rgb);
}

const int kSteps = 12;
const float kStep[kSteps] = float[kSteps](1.0, 1.0, 1.0, 1.0, 1.0, 1.5, 2.0, 2.0, 2.0, 2.0, 4.0,
                                          8.0);

void main() {
    size = textureSize(src, 0);
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= size.x || p.y >= size.y) {
        return;
    }
    const vec2 rcp_size = 1.0 / vec2(size);
    vec2 pos = (vec2(p) + 0.5) * rcp_size;
    const vec4 centre = Texel(p);
    const float luma_m = Luma(centre.rgb);
    float luma_n = LumaAt(p + ivec2(0, -1));
    float luma_s = LumaAt(p + ivec2(0, 1));
    const float luma_w = LumaAt(p + ivec2(-1, 0));
    const float luma_e = LumaAt(p + ivec2(1, 0));
    const float range_max = max(max(max(luma_n, luma_s), max(luma_w, luma_e)), luma_m);
    const float range_min = min(min(min(luma_n, luma_s), min(luma_w, luma_e)), luma_m);
    const float range = range_max - range_min;
    if (range < max(params.edge_thr_min, range_max * params.edge_thr)) {
        imageStore(dst, p, centre);
        return;
    }
    const float luma_nw = LumaAt(p + ivec2(-1, -1));
    const float luma_ne = LumaAt(p + ivec2(1, -1));
    const float luma_sw = LumaAt(p + ivec2(-1, 1));
    const float luma_se = LumaAt(p + ivec2(1, 1));

    // Edge direction from the second differences: the centre row and column count twice.
    const float edge_horz = abs(luma_nw - 2.0 * luma_w + luma_sw) +
                            2.0 * abs(luma_n - 2.0 * luma_m + luma_s) +
                            abs(luma_ne - 2.0 * luma_e + luma_se);
    const float edge_vert = abs(luma_nw - 2.0 * luma_n + luma_ne) +
                            2.0 * abs(luma_w - 2.0 * luma_m + luma_e) +
                            abs(luma_sw - 2.0 * luma_s + luma_se);
    const bool horz_span = edge_horz >= edge_vert;

    // Subpixel amount: the low-pass of the eight neighbours (1/12 weighting) against the centre.
    const float lowpass = (2.0 * (luma_n + luma_s + luma_w + luma_e) +
                           (luma_nw + luma_ne + luma_sw + luma_se)) / 12.0;
    const float subpix_c = clamp(abs(lowpass - luma_m) / range, 0.0, 1.0);
    const float subpix_f = (-2.0 * subpix_c + 3.0) * subpix_c * subpix_c;
    const float subpix_h = subpix_f * subpix_f * params.subpix;

    if (!horz_span) {
        luma_n = luma_w;
        luma_s = luma_e;
    }
    float length_sign = horz_span ? rcp_size.y : rcp_size.x;
    const float gradient_n = luma_n - luma_m;
    const float gradient_s = luma_s - luma_m;
    const bool pair_n = abs(gradient_n) >= abs(gradient_s);
    const float gradient = max(abs(gradient_n), abs(gradient_s));
    if (pair_n) {
        length_sign = -length_sign;
    }
    const float luma_pair = (pair_n ? luma_n : luma_s) + luma_m;

    vec2 pos_b = pos;
    vec2 off = horz_span ? vec2(rcp_size.x, 0.0) : vec2(0.0, rcp_size.y);
    if (horz_span) {
        pos_b.y += length_sign * 0.5;
    } else {
        pos_b.x += length_sign * 0.5;
    }
    const float gradient_scaled = gradient * 0.25;
    const float luma_mm = luma_m - luma_pair * 0.5;
    const bool luma_m_below = luma_mm < 0.0;

    vec2 pos_n = pos_b - off * kStep[0];
    vec2 pos_p = pos_b + off * kStep[0];
    float end_n = LumaSample(pos_n) - luma_pair * 0.5;
    float end_p = LumaSample(pos_p) - luma_pair * 0.5;
    bool done_n = abs(end_n) >= gradient_scaled;
    bool done_p = abs(end_p) >= gradient_scaled;
    for (int i = 1; i < kSteps && !(done_n && done_p); ++i) {
        if (!done_n) {
            pos_n -= off * kStep[i];
            end_n = LumaSample(pos_n) - luma_pair * 0.5;
            done_n = abs(end_n) >= gradient_scaled;
        }
        if (!done_p) {
            pos_p += off * kStep[i];
            end_p = LumaSample(pos_p) - luma_pair * 0.5;
            done_p = abs(end_p) >= gradient_scaled;
        }
    }
    const float dst_n = horz_span ? pos.x - pos_n.x : pos.y - pos_n.y;
    const float dst_p = horz_span ? pos_p.x - pos.x : pos_p.y - pos.y;
    const bool direction_n = dst_n < dst_p;
    const float dist = min(dst_n, dst_p);
    const bool good_span = direction_n ? ((end_n < 0.0) != luma_m_below)
                                       : ((end_p < 0.0) != luma_m_below);
    const float pixel_offset = good_span ? 0.5 - dist / (dst_n + dst_p) : 0.0;
    const float final_offset = max(pixel_offset, subpix_h);
    if (horz_span) {
        pos.y += final_offset * length_sign;
    } else {
        pos.x += final_offset * length_sign;
    }
    imageStore(dst, p, vec4(textureLod(src, pos, 0.0).rgb, centre.a));
}
