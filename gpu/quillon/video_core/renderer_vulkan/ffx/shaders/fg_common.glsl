// Shared declarations of the frame-generation passes (optical flow and frame interpolation): the
// constant buffer every pass binds at binding 0 and small helpers. Workgroups are 8 x 8 unless a
// pass says otherwise.
//
// Conventions: a motion vector points from a pixel's position in the current frame to its
// position in the previous frame. Optical-flow vectors are whole pixels of the level they were
// found at. "Nearness" is larger for nearer surfaces; 0 means no surface.

layout(set = 0, binding = 0, std140) uniform FrameGenConstants {
    ivec2 iDisplaySize;
    ivec2 iRenderSize;
    ivec2 iLevelSize;    // optical flow: size of the level read
    ivec2 iLevelSizeOut; // optical flow: size of the level (or block grid) written
    vec2 fMotionVectorScale;
    vec2 fJitter;
    ivec4 iRect; // interpolation rectangle: left, top, width, height
    vec2 fLuminanceRange;
    uint uTransferFunction; // 0 sRGB, 1 PQ, 2 scRGB
    uint uReset;
    uint uFlags;       // FG_FLAG_*
    uint uHasPrevious; // the previous frame's data is valid
    uint uLevel;
    uint uSearchRadius;
    float fCameraNear;
    float fCameraFar;
    float fFrameTime;
    float fPad;
} cbFrameGen;

#define iDisplaySize cbFrameGen.iDisplaySize
#define iRenderSize cbFrameGen.iRenderSize
#define iLevelSize cbFrameGen.iLevelSize
#define iLevelSizeOut cbFrameGen.iLevelSizeOut
#define fMotionVectorScale cbFrameGen.fMotionVectorScale
#define fJitter cbFrameGen.fJitter
#define iRect cbFrameGen.iRect
#define fLuminanceRange cbFrameGen.fLuminanceRange
#define uTransferFunction cbFrameGen.uTransferFunction
#define uReset cbFrameGen.uReset
#define uFlags cbFrameGen.uFlags
#define uHasPrevious cbFrameGen.uHasPrevious
#define uLevel cbFrameGen.uLevel
#define uSearchRadius cbFrameGen.uSearchRadius

const uint FG_FLAG_DEPTH_INVERTED = 1u;
const uint FG_FLAG_SCENE_CHANGE_FROM_RESIDUAL = 2u;
const uint FG_FLAG_INPAINTING_FILL = 4u; // inpainting pyramid: the upward (fill) sweep

// Block size of the optical flow, in pixels of every level.
const int FG_BLOCK = 8;
// Histogram bins of the scene-change test.
const int FG_HISTOGRAM_BINS = 64;

bool FgFinite(float v) {
    return !isnan(v) && !isinf(v);
}

float FgLuma(vec3 c) {
    return dot(c, vec3(0.2126, 0.7152, 0.0722));
}

// Nearness of a device depth value in [0, 1].
float FgNearness(float depth) {
    if (!FgFinite(depth)) {
        return 0.0;
    }
    const float d = clamp(depth, 0.0, 1.0);
    return (uFlags & FG_FLAG_DEPTH_INVERTED) != 0u ? d : 1.0 - d;
}

// Packed vector-field entry: nearness key in the high 16 bits (1..65535), one component in
// eighths of a pixel (biased by 32768) in the low 16 bits. The larger entry is the nearer
// surface, so atomic maximum keeps what is in front.
uint FgPack(float nearness, float component) {
    const uint key = 1u + uint(clamp(nearness, 0.0, 1.0) * 65534.0);
    const int q = clamp(int(round(component * 8.0)), -32768, 32767);
    return (key << 16) | uint(q + 32768);
}
float FgUnpackComponent(uint packed) {
    return float(int(packed & 0xFFFFu) - 32768) / 8.0;
}
float FgUnpackNearness(uint packed) {
    return packed == 0u ? 0.0 : float((packed >> 16) - 1u) / 65534.0;
}

// The motion fields of the interpolation (scattered vectors, filled vectors, disocclusion) are
// kept at half the display size: one field cell covers 2 x 2 display pixels.
const int FG_FIELD_SCALE = 2;
ivec2 FgFieldSize() {
    return (iDisplaySize + FG_FIELD_SCALE - 1) / FG_FIELD_SCALE;
}
// Field cell of a display pixel, and the display position of a cell's centre.
ivec2 FgFieldCell(ivec2 display) {
    return min(display / FG_FIELD_SCALE, FgFieldSize() - 1);
}
vec2 FgCellCentre(ivec2 cell) {
    return vec2(cell * FG_FIELD_SCALE) + 0.5 * float(FG_FIELD_SCALE);
}

// Render pixel of a display pixel.
ivec2 FgRenderPixel(ivec2 display) {
    return clamp(ivec2((vec2(display) + 0.5) * vec2(iRenderSize) / vec2(iDisplaySize)), ivec2(0),
                 iRenderSize - 1);
}
