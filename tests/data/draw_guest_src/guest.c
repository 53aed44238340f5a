/* A freestanding guest that draws the way a game does: it opens the video-out port, registers
 * two linear 1920x1080 display buffers in direct memory, and for each of its frames builds a
 * command buffer with the graphics driver's exports (default hardware state, its own render
 * target, viewport and scissor registers, vertex and pixel shaders, a vertex buffer through a
 * V# in user data, two auto-indexed draws, the prepare-flip packet), submits it with a flip and
 * waits for the flip event. The first draw covers the screen in the frame's clear colour; the
 * second is a triangle with red, green and blue corners that moves right by MOVE pixels each
 * frame. The shaders are GCN code assembled at build time (shaders.h).
 *
 * The scaled variant (`scaled_ui`) draws as the game does with a reduced render size: the
 * scene into its own 960x540 target, then a user interface laid out for 1920x1080 (a line one
 * pixel high) over it, then the display pass, which samples that target into the display
 * buffer with a third shader.
 *
 * The result is the exit status: 42 when every call answered as expected, else the number of
 * the first failed check. The test rasterises the same frames independently and compares
 * them with the frames the host dumped; the constants below are repeated there. */

#include "guest_sce.h"
#include "shaders.h"

extern s32 sceGnmDrawIndexAuto(u32* cmd, u32 size, u32 index_count, u32 flags);

#define WIDTH 1920u
#define HEIGHT 1080u
/* The number of frames (set in the image by mkboot.py; the window variant runs longer). The
 * symbol is visible so that mkboot.py can find it. */
__attribute__((visibility("default"))) volatile u32 frame_count = 8;
/* Non-zero: the scaled variant (also set by mkboot.py). */
__attribute__((visibility("default"))) volatile u32 scaled_ui = 0;
/* Non-zero: the guest also stops once this many microseconds of process time have passed
 * since its first flip (set by mkboot.py; the statistics variant draws for a given time
 * however fast the machine draws). */
__attribute__((visibility("default"))) volatile u32 run_us = 0;
#define MOVE 80.0f
/* The scaled variant's scene target and its user interface's line (screen pixels of the
 * 1920x1080 layout: rows LINE_Y to LINE_Y + 1, columns LINE_X0 to LINE_X1). */
#define SCENE_WIDTH 960u
#define SCENE_HEIGHT 540u
#define LINE_Y 700.0f
#define LINE_X0 100.0f
#define LINE_X1 1820.0f

/* Direct memory layout. */
#define DISPLAY_BYTES 0x800000u
#define SHADER_OFFSET 0x1000000u
#define VERTEX_OFFSET 0x1001000u
#define DCB_OFFSET 0x1010000u
#define DCB_BYTES 0x4000u
#define SCENE_OFFSET 0x1100000u
#define MEMORY_BYTES 0x1400000u

/* The frame's clear colour and triangle, in screen pixels (y down) and linear colours. */
static void frame_clear(u32 frame, float rgba[4]) {
    rgba[0] = (float)(20u + 30u * frame) / 255.0f;
    rgba[1] = (float)(200u - 20u * frame) / 255.0f;
    rgba[2] = (float)(60u + 25u * frame) / 255.0f;
    rgba[3] = 1.0f;
}

static const float kTriangle[3][2] = {
    {400.0625f, 200.3125f}, {1300.5625f, 420.8125f}, {700.1875f, 900.4375f}};
static const float kColours[3][4] = {
    {1.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 1.0f, 1.0f}};

static void put_vertex(float* v, float ndc_x, float ndc_y, const float* colour) {
    v[0] = ndc_x;
    v[1] = ndc_y;
    v[2] = 0.5f;
    v[3] = 1.0f;
    for (u32 i = 0; i < 4; ++i) {
        v[4 + i] = colour[i];
    }
}

/* Vertex buffer V#: base, stride 32, `records` records, four 32-bit floats. */
static void make_vsharp(u32 sharp[4], u64 address, u32 records) {
    sharp[0] = (u32)address;
    sharp[1] = (u32)((address >> 32) & 0xFFFFu) | (32u << 16);
    sharp[2] = records;
    sharp[3] = 4u | (5u << 3) | (6u << 6) | (7u << 9) | (7u << 12) | (14u << 15);
}

/* The render target (width x height at `address`), viewport, scissors and fixed-function
 * state of a pass. */
static u32* target_state(u32* p, u64 address, u32 width, u32 height) {
    const u32 color0[11] = {
        (u32)(address >> 8),       /* CB_COLOR0_BASE */
        width / 8u - 1u,           /* PITCH: tile max */
        width * height / 64u - 1u, /* SLICE: tile max */
        0u,                        /* VIEW */
        (0xAu << 2),               /* INFO: 8_8_8_8, unorm, standard swap */
        8u,                        /* ATTRIB: linear aligned tile mode */
        0u,
        0u,
        0u,
        0u,
        0u, /* DCC, CMASK, CMASK slice, FMASK, FMASK slice */
    };
    p = set_regs(p, PM4_SET_CONTEXT_REG, CB_COLOR0_BASE, color0, 11);
    /* The size hint the driver's render-target setup leaves after the registers. */
    *p++ = header(PM4_NOP, 1);
    *p++ = width | (height << 16);
    p = ctx1(p, CB_TARGET_MASK, 0xFu);
    p = screen_state(p, width, height, width, height, 0.5f, 0.5f);
    p = ctx1(p, PA_CL_VTE_CNTL, 0x3Fu | (1u << 10));
    p = ctx1(p, PA_CL_CLIP_CNTL, 1u << 19);
    p = ctx1(p, PA_SU_SC_MODE_CNTL, 0u);
    p = ctx1(p, CB_COLOR_CONTROL, (1u << 4) | (0xCCu << 16));
    p = ctx1(p, CB_BLEND0_CONTROL, 0u);
    p = ctx1(p, DB_DEPTH_CONTROL, 0u);
    const u32 no_depth[2] = {0u, 0u};
    p = set_regs(p, PM4_SET_CONTEXT_REG, DB_Z_INFO, no_depth, 2);
    p = ctx1(p, PA_SC_MODE_CNTL_0, 0u);
    p = ctx1(p, PA_SC_AA_CONFIG, 0u);
    const u32 aa_mask[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    p = set_regs(p, PM4_SET_CONTEXT_REG, PA_SC_AA_MASK, aa_mask, 2);
    p = ctx1(p, SPI_PS_INPUT_CNTL_0, 0u);
    const u32 triangles = 4u;
    p = set_regs(p, PM4_SET_UCONFIG_REG, VGT_PRIMITIVE_TYPE, &triangles, 1);
    return p;
}

/* One draw of `count` vertices from the buffer at `vertices`. */
static u32* draw_n(u32* p, u64 vertices, u32 count) {
    u32 sharp[4];
    make_vsharp(sharp, vertices, count);
    p = set_regs(p, PM4_SET_SH_REG, SPI_SHADER_USER_DATA_VS_0, sharp, 4);
    check(sceGnmDrawIndexAuto(p, 7, count, 0) == 0, 20);
    return p + 7;
}

static u32* draw(u32* p, u64 vertices) {
    return draw_n(p, vertices, 3);
}

/* The scaled variant's texture (T#, 960x540 8_8_8_8 unorm, linear aligned, 2D) and point
 * sampler clamped to the edge (S#), as the copy shader's user data. */
static void make_copy_sharps(u32 sharps[12], u64 address) {
    make_tsharp(sharps, address, SCENE_WIDTH, SCENE_HEIGHT);
    make_point_sampler(sharps + 8);
}

/* A screen rectangle of the 1920x1080 layout as two triangles (six vertices). */
static void put_rect(float* v, float x0, float y0, float x1, float y1, const float* colour) {
    const float l = (x0 - WIDTH / 2.0f) / (WIDTH / 2.0f);
    const float r = (x1 - WIDTH / 2.0f) / (WIDTH / 2.0f);
    const float t = (HEIGHT / 2.0f - y0) / (HEIGHT / 2.0f);
    const float b = (HEIGHT / 2.0f - y1) / (HEIGHT / 2.0f);
    put_vertex(v + 0, l, t, colour);
    put_vertex(v + 8, r, t, colour);
    put_vertex(v + 16, l, b, colour);
    put_vertex(v + 24, r, t, colour);
    put_vertex(v + 32, r, b, colour);
    put_vertex(v + 40, l, b, colour);
}

__attribute__((section(".text.entry"), used)) void _start(void* arguments, void (*exit_fn)(void)) {
    (void)arguments;
    (void)exit_fn;
    unsigned char* memory = map_direct_memory(MEMORY_BYTES);
    struct Display video;
    open_display(&video, memory, memory + DISPLAY_BYTES, WIDTH, HEIGHT);

    u32* vs = (u32*)(memory + SHADER_OFFSET);
    u32* ps = (u32*)(memory + SHADER_OFFSET + 0x100);
    copy_words(vs, vs_code, VS_CODE_WORDS);
    copy_words(ps, ps_code, PS_CODE_WORDS);
    /* PGM_LO, PGM_HI, RSRC1 (12 VGPRs, 16 SGPRs), RSRC2 (4 user SGPRs), VS_OUT_CONFIG (one
     * parameter), POS_FORMAT (four components), CL_VS_OUT_CNTL. */
    const u32 vs_regs[7] = {(u32)((u64)vs >> 8), 0u, 0x000C0042u, 4u << 1, 0u, 4u, 0u};
    /* PGM_LO, PGM_HI, RSRC1 (8 VGPRs, 16 SGPRs), RSRC2, Z_FORMAT, COL_FORMAT (32_ABGR),
     * INPUT_ENA and INPUT_ADDR (perspective centre), PS_IN_CONTROL (one input), BARYC_CNTL,
     * DB_SHADER_CONTROL, CB_SHADER_MASK. */
    const u32 ps_regs[12] = {
        (u32)((u64)ps >> 8), 0u, 0x000C0041u, 0u, 0u, 9u, 2u, 2u, 1u, 0u, 0u, 0xFu};
    /* The copy shader: 12 user SGPRs (its T# and S#). */
    u32* ps_copy = (u32*)(memory + SHADER_OFFSET + 0x200);
    copy_words(ps_copy, ps_copy_code, PS_COPY_CODE_WORDS);
    const u32 ps_copy_regs[12] = {
        (u32)((u64)ps_copy >> 8), 0u, 0x000C0041u, 12u << 1, 0u, 9u, 2u, 2u, 1u, 0u, 0u, 0xFu};
    const u64 scene = (u64)(memory + SCENE_OFFSET);

    u64 first_flip_us = 0;
    for (u32 frame = 0; frame < frame_count && !failed; ++frame) {
        const u32 buffer = frame & 1u;
        const u64 display = (u64)video.buffers[buffer];
        const u32 slot = frame % 64u;
        float* vertices = (float*)(memory + VERTEX_OFFSET + slot * (scaled_ui ? 0x200u : 0x100u));
        float clear[4];
        /* The picture repeats every 8 frames. */
        const u32 phase = frame % 8u;
        frame_clear(phase, clear);
        put_vertex(vertices + 0, -1.0f, -1.0f, clear);
        put_vertex(vertices + 8, 3.0f, -1.0f, clear);
        put_vertex(vertices + 16, -1.0f, 3.0f, clear);
        float* triangle = vertices + 24;
        for (u32 i = 0; i < 3; ++i) {
            const float x = kTriangle[i][0] + MOVE * (float)phase;
            const float y = kTriangle[i][1];
            put_vertex(triangle + 8 * i, (x - WIDTH / 2.0f) / (WIDTH / 2.0f),
                       (HEIGHT / 2.0f - y) / (HEIGHT / 2.0f), kColours[i]);
        }

        u32* const dcb = (u32*)(memory + DCB_OFFSET + buffer * DCB_BYTES);
        u32* p = dcb;
        const u32 init = sceGnmDrawInitDefaultHardwareState350(p, 256);
        check(init == 256, 10);
        p += init;
        if (scaled_ui) {
            p = target_state(p, scene, SCENE_WIDTH, SCENE_HEIGHT);
        } else {
            p = target_state(p, display, WIDTH, HEIGHT);
        }
        check(sceGnmSetVsShader(p, 29, vs_regs, 0) == 0, 11);
        p += 29;
        check(sceGnmSetPsShader350(p, 40, ps_regs) == 0, 12);
        p += 40;
        p = draw(p, (u64)vertices);
        p = draw(p, (u64)triangle);
        if (scaled_ui) {
            /* The user interface, laid out for 1920x1080 over the scene's target. */
            static const float kWhite[4] = {1.0f, 1.0f, 1.0f, 1.0f};
            float* line = vertices + 48;
            put_rect(line, LINE_X0, LINE_Y, LINE_X1, LINE_Y + 1.0f, kWhite);
            p = screen_state(p, WIDTH, HEIGHT, WIDTH, HEIGHT, 0.5f, 0.5f);
            p = draw_n(p, (u64)line, 6);
            /* The display pass: the scene's target sampled into the display buffer by a
             * screen-covering triangle whose colour carries the texture coordinate. */
            float* copy = vertices + 96;
            const float uv0[4] = {0.0f, 1.0f, 0.0f, 1.0f};
            const float uv1[4] = {2.0f, 1.0f, 0.0f, 1.0f};
            const float uv2[4] = {0.0f, -1.0f, 0.0f, 1.0f};
            put_vertex(copy + 0, -1.0f, -1.0f, uv0);
            put_vertex(copy + 8, 3.0f, -1.0f, uv1);
            put_vertex(copy + 16, -1.0f, 3.0f, uv2);
            p = target_state(p, display, WIDTH, HEIGHT);
            check(sceGnmSetPsShader350(p, 40, ps_copy_regs) == 0, 12);
            p += 40;
            u32 sharps[12];
            make_copy_sharps(sharps, scene);
            p = set_regs(p, PM4_SET_SH_REG, SPI_SHADER_USER_DATA_PS_0, sharps, 12);
            p = draw(p, (u64)copy);
        }
        const u64 flip_us = submit_and_flip(&video, dcb, p, DCB_BYTES, buffer, frame);
        if (frame == 0) {
            first_flip_us = flip_us;
        } else if (run_us != 0 && flip_us - first_flip_us >= run_us) {
            break;
        }
    }
    close_display_and_exit(&video);
}
