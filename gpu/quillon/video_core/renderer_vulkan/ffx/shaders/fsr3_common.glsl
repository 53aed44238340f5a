// Shared declarations of the upscaler's passes: the constant buffer that every pass binds at
// binding 0, colour and depth helpers. Workgroups are 8 x 8 and no pass depends on the
// subgroup size.

// The constant buffer is named cbFSR3Upscaler; its members are used by their own names.
layout(set = 0, binding = 0, std140) uniform FSR3UpscalerConstants {
    ivec2 iRenderSize;
    ivec2 iUpscaleSize;
    ivec2 iMaxRenderSize;
    ivec2 iPreviousRenderSize;
    vec2 fJitter;
    vec2 fPreviousJitter;
    vec2 fMotionVectorScale; // to render pixels (or output pixels with display-size motion)
    vec2 fDownscaleFactor;   // render size / output size
    float fCameraNear;
    float fCameraFar;
    float fTanHalfFov;
    float fViewSpaceToMeters;
    float fPreExposure;
    float fPreviousPreExposure;
    float fFrameTime;
    float fSharpness;
    uint uFlags;
    uint uReset;
    uint uFrameIndex;
    uint uExposureSource; // 0 none (1.0), 1 caller's image, 2 automatic
    uint uHasReactive;
    uint uHasTransparency;
    uint uPad0;
    uint uPad1;
} cbFSR3Upscaler;
#define iRenderSize cbFSR3Upscaler.iRenderSize
#define iUpscaleSize cbFSR3Upscaler.iUpscaleSize
#define iMaxRenderSize cbFSR3Upscaler.iMaxRenderSize
#define iPreviousRenderSize cbFSR3Upscaler.iPreviousRenderSize
#define fJitter cbFSR3Upscaler.fJitter
#define fPreviousJitter cbFSR3Upscaler.fPreviousJitter
#define fMotionVectorScale cbFSR3Upscaler.fMotionVectorScale
#define fDownscaleFactor cbFSR3Upscaler.fDownscaleFactor
#define fCameraNear cbFSR3Upscaler.fCameraNear
#define fCameraFar cbFSR3Upscaler.fCameraFar
#define fTanHalfFov cbFSR3Upscaler.fTanHalfFov
#define fViewSpaceToMeters cbFSR3Upscaler.fViewSpaceToMeters
#define fPreExposure cbFSR3Upscaler.fPreExposure
#define fPreviousPreExposure cbFSR3Upscaler.fPreviousPreExposure
#define fFrameTime cbFSR3Upscaler.fFrameTime
#define fSharpness cbFSR3Upscaler.fSharpness
#define uFlags cbFSR3Upscaler.uFlags
#define uReset cbFSR3Upscaler.uReset
#define uFrameIndex cbFSR3Upscaler.uFrameIndex
#define uExposureSource cbFSR3Upscaler.uExposureSource
#define uHasReactive cbFSR3Upscaler.uHasReactive
#define uHasTransparency cbFSR3Upscaler.uHasTransparency
#define uPad0 cbFSR3Upscaler.uPad0
#define uPad1 cbFSR3Upscaler.uPad1

const uint FLAG_HDR = 1u;
const uint FLAG_DISPLAY_MOTION = 2u;
const uint FLAG_JITTER_CANCELLATION = 4u;
const uint FLAG_DEPTH_INVERTED = 8u;
const uint FLAG_DEPTH_INFINITE = 16u;
const uint FLAG_AUTO_EXPOSURE = 32u;

bool IsFinite(float v) {
    return !isnan(v) && !isinf(v);
}
bool IsFinite(vec2 v) {
    return IsFinite(v.x) && IsFinite(v.y);
}
bool IsFinite(vec3 v) {
    return IsFinite(v.x) && IsFinite(v.y) && IsFinite(v.z);
}

float Luma(vec3 c) {
    return dot(c, vec3(0.2126, 0.7152, 0.0722));
}

// Depth as "nearness": larger is nearer, whatever the depth convention; 0 is the far plane.
float Nearness(float depth) {
    if (!IsFinite(depth)) {
        return 0.0;
    }
    depth = clamp(depth, 0.0, 1.0);
    return (uFlags & FLAG_DEPTH_INVERTED) != 0u ? depth : 1.0 - depth;
}

// View-space distance of a device depth, in metres.
float LinearDepthMeters(float depth) {
    const float n = max(fCameraNear, 1.0e-6);
    const float f = max(fCameraFar, n * 1.0001);
    const bool inverted = (uFlags & FLAG_DEPTH_INVERTED) != 0u;
    const bool infinite = (uFlags & FLAG_DEPTH_INFINITE) != 0u;
    const float d = clamp(depth, 0.0, 1.0);
    float z;
    if (infinite) {
        z = inverted ? n / max(d, 1.0e-7) : n / max(1.0 - d, 1.0e-7);
    } else {
        z = inverted ? n * f / max(n + d * (f - n), 1.0e-7) : n * f / max(f - d * (f - n), 1.0e-7);
    }
    return z * fViewSpaceToMeters;
}

// Reversible tonemap of high-dynamic-range colour, so that bright samples do not dominate.
vec3 Tonemap(vec3 c) {
    return (uFlags & FLAG_HDR) != 0u ? c / (1.0 + max(max(c.r, c.g), c.b)) : c;
}
vec3 InverseTonemap(vec3 c) {
    return (uFlags & FLAG_HDR) != 0u ? c / max(1.0 - max(max(c.r, c.g), c.b), 1.0 / 65504.0) : c;
}

// Motion from a dilated-motion texel to previous-frame UV offset is stored directly in UV.
const vec2 INVALID_MOTION = vec2(8.0);
