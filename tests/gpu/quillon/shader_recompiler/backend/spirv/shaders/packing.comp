#version 450
// The packing operations as GLSL writes them, the reference for the backend's packers.
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer In { uint words[]; } src;
layout(std430, binding = 1) writeonly buffer Out { uint words[]; } dst;

const uint kIn = 5;
const uint kOut = 52;

uint o = 0;
void Put(uint base, uint value) { dst.words[base + o++] = value; }
void PutF(uint base, float value) { Put(base, floatBitsToUint(value)); }
void PutI(uint base, int value) { Put(base, uint(value)); }

uint Insert4(uvec4 v, uint s0, uint s1, uint s2, uint n0, uint n1, uint n2) {
    uint r = bitfieldInsert(v.x, v.y, int(s0), int(n0));
    r = bitfieldInsert(r, v.z, int(s1), int(n1));
    return bitfieldInsert(r, v.w, int(s2), int(n2));
}

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint b = i * kOut;
    const vec4 f = vec4(uintBitsToFloat(src.words[i * kIn]), uintBitsToFloat(src.words[i * kIn + 1]),
                        uintBitsToFloat(src.words[i * kIn + 2]), uintBitsToFloat(src.words[i * kIn + 3]));
    const uint u = src.words[i * kIn + 4];
    const uvec4 n = uvec4(u, u * 3u, u ^ 0xABCDu, u >> 5);
    Put(b, packUnorm2x16(f.xy));
    Put(b, packSnorm2x16(f.xy));
    Put(b, packHalf2x16(f.xy));
    Put(b, packUnorm4x8(f));
    Put(b, packSnorm4x8(f));
    Put(b, bitfieldInsert(n.x, n.y, 16, 16));
    Put(b, Insert4(n, 8, 16, 24, 8, 8, 8));
    Put(b, Insert4(n, 10, 20, 30, 10, 10, 2));
    Put(b, Insert4(uvec4(roundEven(clamp(f, 0.0, 1.0) * vec4(1023, 1023, 1023, 3))),
                   10, 20, 30, 10, 10, 2));
    Put(b, Insert4(uvec4(ivec4(roundEven(clamp(f, -1.0, 1.0) * vec4(511, 511, 511, 1)))),
                   10, 20, 30, 10, 10, 2));
    vec2 v2 = unpackUnorm2x16(u); PutF(b, v2.x); PutF(b, v2.y);
    v2 = unpackSnorm2x16(u); PutF(b, v2.x); PutF(b, v2.y);
    v2 = unpackHalf2x16(u); PutF(b, v2.x); PutF(b, v2.y);
    vec4 v4 = unpackUnorm4x8(u); PutF(b, v4.x); PutF(b, v4.y); PutF(b, v4.z); PutF(b, v4.w);
    v4 = unpackSnorm4x8(u); PutF(b, v4.x); PutF(b, v4.y); PutF(b, v4.z); PutF(b, v4.w);
    Put(b, bitfieldExtract(u, 0, 16)); Put(b, bitfieldExtract(u, 16, 16));
    PutI(b, bitfieldExtract(int(u), 0, 16)); PutI(b, bitfieldExtract(int(u), 16, 16));
    for (int k = 0; k < 4; ++k) { Put(b, bitfieldExtract(u, k * 8, 8)); }
    for (int k = 0; k < 4; ++k) { PutI(b, bitfieldExtract(int(u), k * 8, 8)); }
    const uvec4 fu = uvec4(bitfieldExtract(u, 0, 10), bitfieldExtract(u, 10, 10),
                           bitfieldExtract(u, 20, 10), bitfieldExtract(u, 30, 2));
    const ivec4 fs = ivec4(bitfieldExtract(int(u), 0, 10), bitfieldExtract(int(u), 10, 10),
                           bitfieldExtract(int(u), 20, 10), bitfieldExtract(int(u), 30, 2));
    v4 = vec4(fu) / vec4(1023, 1023, 1023, 3);
    PutF(b, v4.x); PutF(b, v4.y); PutF(b, v4.z); PutF(b, v4.w);
    v4 = max(vec4(fs) / vec4(511, 511, 511, 1), vec4(-1.0));
    PutF(b, v4.x); PutF(b, v4.y); PutF(b, v4.z); PutF(b, v4.w);
    for (int k = 0; k < 4; ++k) { Put(b, fu[k]); }
    for (int k = 0; k < 4; ++k) { PutI(b, fs[k]); }
}
