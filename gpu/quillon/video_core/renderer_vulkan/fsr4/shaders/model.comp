#version 450
// Model pass PASS (BLOCK_X x BLOCK_Y render pixels per invocation). Pass 1 builds each render pixel's
// neighbourhood bounds from the tonemapped colour plane: the lowest and highest colour among the
// 3x3 neighbours the initializer's 8-bit kernel weights select, widened by the initializer's
// expansion (in 1/64 of the range) and the header's padding. The other passes refine nothing
// unless the initializer's control word for them is set (then they widen the bounds by it).
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 64) in;

#ifdef R411
layout(set = 0, binding = 0, std430) buffer ScratchBlock { uint words[]; } ScratchBuffer;
layout(set = 0, binding = 1, std430) readonly buffer InitializerBlock { uint words[]; } InitializerBuffer;
#define SCRATCH_IN ScratchBuffer.words
#define SCRATCH_OUT ScratchBuffer.words
#define INIT InitializerBuffer.words
#else
layout(set = 0, binding = 0, std430) readonly buffer ScratchIn { uint words[]; } scratch_in;
layout(set = 0, binding = 1, std430) readonly buffer Initializer { uint words[]; } initializer;
layout(set = 0, binding = 2, std430) buffer ScratchOut { uint words[]; } scratch_out;
#define SCRATCH_IN scratch_in.words
#define SCRATCH_OUT scratch_out.words
#define INIT initializer.words
#endif

#include "fsr4_common.glsl"

// The initializer: word 0 the format tag, words 1 to 3 the 3x3 kernel weights (int8, row by
// row) and the expansion (int8, byte 9); word 16 + n the control word of pass n.
int InitByte(uint index) {
    return bitfieldExtract(int(INIT[1u + index / 4u]), int(8u * (index % 4u)), 8);
}

void main() {
    const uint w = SCRATCH_IN[0];
    const uint h = SCRATCH_IN[1];
    const uvec2 first = gl_GlobalInvocationID.xy * uvec2(BLOCK_X, BLOCK_Y);
    if (w == 0u || h == 0u || first.x >= w || first.y >= h) {
        return;
    }
    const uint plane = w * h;
    const uint color_base = kHeaderWords;
    const uint bounds_base = kHeaderWords + plane;
#if PASS == 1
    const float pad = uintBitsToFloat(SCRATCH_IN[5]);
    const float expansion = float(InitByte(9u)) / 64.0;
    for (uint by = 0u; by < uint(BLOCK_Y); ++by) {
        for (uint bx = 0u; bx < uint(BLOCK_X); ++bx) {
            const uvec2 p = first + uvec2(bx, by);
            if (p.x >= w || p.y >= h) {
                continue;
            }
            vec3 lo = vec3(1.0);
            vec3 hi = vec3(0.0);
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    if (InitByte(uint((dy + 1) * 3 + (dx + 1))) <= 0) {
                        continue;
                    }
                    const ivec2 q = clamp(ivec2(p) + ivec2(dx, dy), ivec2(0), ivec2(w, h) - 1);
                    const vec3 c = unpackUnorm4x8(SCRATCH_IN[color_base + uint(q.y) * w + uint(q.x)]).rgb;
                    lo = min(lo, c);
                    hi = max(hi, c);
                }
            }
            const vec3 grow = (hi - lo) * expansion + pad;
            SCRATCH_OUT[bounds_base + p.y * w + p.x] =
                PackLow565(lo - grow) | (PackHigh565(hi + grow) << 16);
        }
    }
#else
    const uint control = INIT[16u + uint(PASS)];
    if (control == 0u) {
        return;
    }
    // A set control word widens the bounds by control / 255 of the full range.
    const float grow = float(control & 255u) / 255.0;
    for (uint by = 0u; by < uint(BLOCK_Y); ++by) {
        for (uint bx = 0u; bx < uint(BLOCK_X); ++bx) {
            const uvec2 p = first + uvec2(bx, by);
            if (p.x >= w || p.y >= h) {
                continue;
            }
            const uint b = SCRATCH_IN[bounds_base + p.y * w + p.x];
            SCRATCH_OUT[bounds_base + p.y * w + p.x] =
                PackLow565(Unpack565(b & 0xFFFFu) - grow) | (PackHigh565(Unpack565(b >> 16) + grow) << 16);
        }
    }
#endif
}
