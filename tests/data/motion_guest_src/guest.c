/* A freestanding guest whose frames are shaped like a game's for per-object motion (the "motion"
 * guest). Like the game-shaped guest it opens the video-out port, registers two linear 1920x1080
 * display buffers in direct memory, builds one command buffer per frame with the graphics
 * driver's exports, submits it with a flip and waits for the flip event. Each frame has three
 * passes:
 * - the scene pass, at SCENE_W x SCENE_H into three 8_8_8_8 render targets and a 32-bit float
 *   depth target, as a game's G-buffer pass: three objects drawn with 12 indices each (two quads
 *   side by side), the vertex shader calling a fetch shader over a vertex-buffer table that
 *   never changes, and multiplying the position by the object's clip matrix from its own
 *   144-byte constant buffer. The background (far) and a static object keep their constants;
 *   the moving object's constants move it MOVE_X, MOVE_Y pixels per frame. The first object's
 *   matrix is the camera's own;
 * - the UI start: a small quad drawn with a full-screen (1920x1080) viewport into the scene's
 *   first render target alone, without depth;
 * - the display pass: a full-screen quad into the display buffer.
 *
 * The result is the exit status: 42 when every call answered as expected, else the number of
 * the first failed check. The test reads the host's per-object motion image of a late frame and
 * compares it with numpy; the constants below are repeated there. */

#include "guest_sce.h"
#include "shaders.h"

extern s32 sceGnmDrawIndex(u32* cmd, u32 size, u32 index_count, const void* indices, u32 flags,
                           u32 type);

#define WIDTH 1920u
#define HEIGHT 1080u
/* The scene's render size. */
#define SCENE_W 640u
#define SCENE_H 360u
/* The number of frames (set in the image by mkboot.py). */
__attribute__((visibility("default"))) volatile u32 frame_count = 34;

/* Direct memory layout. */
#define DISPLAY_BYTES 0x800000u
#define SCENE_OFFSET 0x1000000u
#define SCENE_BYTES 0x100000u /* one 640x360 32-bit target, rounded up */
#define SHADER_OFFSET 0x1400000u
#define INDEX_OFFSET 0x1404000u
#define CONSTANT_OFFSET 0x1405000u
#define TABLE_OFFSET 0x1406000u
#define VERTEX_OFFSET 0x1408000u
#define DCB_OFFSET 0x1410000u
#define DCB_BYTES 0x2000u
#define MEMORY_BYTES 0x1500000u

/* The objects: background, static, moving; their rectangles in scene pixels at frame 0
 * (x0, y0, x1, y1), view depths and colours. The moving one moves MOVE_X right and MOVE_Y down
 * per frame. */
#define OBJECTS 3u
#define MOVING 2u
#define MOVE_X 8
#define MOVE_Y 4
static const s32 kRects[OBJECTS][4] = {{0, 0, 640, 360}, {440, 200, 560, 300}, {40, 40, 120, 100}};
static const float kViewDepth[OBJECTS] = {4.0f, 2.0f, 2.0f};
static const u32 kColours[OBJECTS] = {0xFF403020u, 0xFF20C040u, 0xFF2040E0u};
/* Vertices per object: three columns by two rows. */
#define OBJECT_VERTICES 6u
/* The camera: rows (1, 0, 0, 0), (0, 2, 0, 0), (0, 0, 1, NEAR_TERM), (0, 0, 1, 0); device depth
 * 1 + NEAR_TERM / view depth. */
#define NEAR_TERM (-0.5f)

#define PM4_INDEX_TYPE 0x2Au

/* DB_DEPTH_CONTROL: depth test and write, compare always or less; off. */
#define DEPTH_ALWAYS ((1u << 1) | (1u << 2) | (7u << 4))
#define DEPTH_LESS ((1u << 1) | (1u << 2) | (1u << 4))
#define DEPTH_OFF 0u

#define PRIM_TRIANGLE_LIST 4u

/* Buffer descriptor (V#): base, stride, records, data format, number format, selectors. */
static void make_vsharp(u32* sharp, u64 address, u32 stride, u32 records, u32 dfmt, u32 nfmt,
                        u32 sel_w) {
    sharp[0] = (u32)address;
    sharp[1] = (u32)((address >> 32) & 0xFFFFu) | (stride << 16);
    sharp[2] = records;
    sharp[3] = 4u | (5u << 3) | (6u << 6) | (sel_w << 9) | (nfmt << 12) | (dfmt << 15);
}

/* Colour target n: a linear width x height 8_8_8_8 unorm surface at `address`, or none (0). */
static u32* color_target(u32* p, u32 n, u64 address, u32 width, u32 height) {
    const u32 regs[6] = {
        (u32)(address >> 8),             /* BASE */
        width / 8u - 1u,                 /* PITCH: tile max */
        width * height / 64u - 1u,       /* SLICE: tile max */
        0u,                              /* VIEW */
        address != 0 ? (0xAu << 2) : 0u, /* INFO: 8_8_8_8, unorm, standard swap */
        8u,                              /* ATTRIB: linear aligned tile mode */
    };
    return set_regs(p, PM4_SET_CONTEXT_REG, CB_COLOR0_BASE + n * CB_COLOR_STRIDE, regs, 6);
}

/* The fixed-function state every pass shares. */
static u32* common_state(u32* p) {
    p = ctx1(p, PA_CL_VTE_CNTL, 0x3Fu | (1u << 10));
    p = ctx1(p, PA_CL_CLIP_CNTL, 1u << 19);
    p = ctx1(p, PA_SU_SC_MODE_CNTL, 0u);
    p = ctx1(p, CB_COLOR_CONTROL, (1u << 4) | (0xCCu << 16));
    p = ctx1(p, CB_BLEND0_CONTROL, 0u);
    p = ctx1(p, PA_SC_MODE_CNTL_0, 0u);
    p = ctx1(p, PA_SC_AA_CONFIG, 0u);
    const u32 aa_mask[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    p = set_regs(p, PM4_SET_CONTEXT_REG, PA_SC_AA_MASK, aa_mask, 2);
    p = ctx1(p, SPI_PS_INPUT_CNTL_0, 0u);
    const u32 type = PRIM_TRIANGLE_LIST;
    return set_regs(p, PM4_SET_UCONFIG_REG, VGT_PRIMITIVE_TYPE, &type, 1);
}

/* The depth target: 32-bit float, width x height, no stencil, no HTILE; or none (address 0). */
static u32* depth_target(u32* p, u64 address, u32 width, u32 height) {
    const u32 depth[6] = {address != 0 ? 3u : 0u, 0u, (u32)(address >> 8), 0u,
                          (u32)(address >> 8),    0u};
    p = set_regs(p, PM4_SET_CONTEXT_REG, DB_Z_INFO, depth, 6);
    const u32 depth_size[2] = {(width / 8u - 1u) | ((height / 8u - 1u) << 11),
                               width * height / 64u - 1u};
    p = set_regs(p, PM4_SET_CONTEXT_REG, DB_DEPTH_SIZE, depth_size, 2);
    return ctx1(p, DB_DEPTH_VIEW, 0u);
}

/* One indexed draw with 16-bit indices. */
static u32* draw_indexed(u32* p, u32 count, const void* indices) {
    p = packet1(p, PM4_INDEX_TYPE, 0u);
    check(sceGnmDrawIndex(p, 10, count, indices, 0, 0u) == 0, 20);
    return p + 10;
}

/* The vertex shader's user data: the fetch shader, the vertex-buffer table, the base vertex and,
 * for the scene's objects, the constant buffer's V#. */
static u32* vs_user_data(u32* p, const u32* fetch, const u32* table, u32 base_vertex,
                         const u32* constants) {
    u32 words[12] = {(u32)(u64)fetch,
                     (u32)((u64)fetch >> 32),
                     (u32)(u64)table,
                     (u32)((u64)table >> 32),
                     base_vertex,
                     0u,
                     0u,
                     0u,
                     0u,
                     0u,
                     0u,
                     0u};
    if (constants != 0) {
        for (u32 i = 0; i < 4; ++i) {
            words[8 + i] = constants[i];
        }
    }
    return set_regs(p, PM4_SET_SH_REG, SPI_SHADER_USER_DATA_VS_0, words, constants ? 12 : 5);
}

/* The clip matrix of object `o` at frame `frame` into its 144-byte constant buffer (floats 4-19,
 * by columns; the rest 0): the camera's, translated for the moving object. */
static void object_constants(float* f, u32 o, u32 frame) {
    float rows[4][4] = {
        {1.0f, 0.0f, 0.0f, 0.0f},
        {0.0f, 2.0f, 0.0f, 0.0f},
        {0.0f, 0.0f, 1.0f, NEAR_TERM},
        {0.0f, 0.0f, 1.0f, 0.0f},
    };
    if (o == MOVING) {
        /* A move of d pixels is d / 320 in x and -d / 180 in y on the device, times the
         * object's clip w (its view depth 2). */
        rows[0][3] = (float)(MOVE_X * (s32)frame) / 160.0f;
        rows[1][3] = -(float)(MOVE_Y * (s32)frame) / 90.0f;
    }
    for (u32 i = 0; i < 36; ++i) {
        f[i] = 0.0f;
    }
    for (u32 i = 0; i < 4; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            f[4 + 4 * j + i] = rows[i][j];
        }
    }
}

__attribute__((section(".text.entry"), used)) void _start(void* arguments, void (*exit_fn)(void)) {
    (void)arguments;
    (void)exit_fn;
    unsigned char* memory = map_direct_memory(MEMORY_BYTES);
    struct Display video;
    open_display(&video, memory, memory + DISPLAY_BYTES, WIDTH, HEIGHT);

    /* The scene's render targets (three colour, one depth). */
    const u64 scene[4] = {(u64)(memory + SCENE_OFFSET), (u64)(memory + SCENE_OFFSET + SCENE_BYTES),
                          (u64)(memory + SCENE_OFFSET + 2 * SCENE_BYTES),
                          (u64)(memory + SCENE_OFFSET + 3 * SCENE_BYTES)};

    u32* vs = (u32*)(memory + SHADER_OFFSET);
    u32* ps = (u32*)(memory + SHADER_OFFSET + 0x200);
    u32* ui_vs = (u32*)(memory + SHADER_OFFSET + 0x300);
    u32* ui_ps = (u32*)(memory + SHADER_OFFSET + 0x400);
    u32* fetch = (u32*)(memory + SHADER_OFFSET + 0x500);
    copy_words(vs, vs_code, VS_CODE_WORDS);
    copy_words(ps, ps_code, PS_CODE_WORDS);
    copy_words(ui_vs, ui_vs_code, UI_VS_CODE_WORDS);
    copy_words(ui_ps, ui_ps_code, UI_PS_CODE_WORDS);
    copy_words(fetch, fetch_code, FETCH_CODE_WORDS);
    /* PGM_LO, PGM_HI, RSRC1 (16 VGPRs, 48 SGPRs), RSRC2 (12 user SGPRs), VS_OUT_CONFIG (one
     * parameter), POS_FORMAT (four components), CL_VS_OUT_CNTL. */
    const u32 vs_regs[7] = {
        (u32)((u64)vs >> 8), 0u, 0x000C0000u | 3u | (5u << 6), 12u << 1, 0u, 4u, 0u};
    /* The UI's and display pass's vertex shader (the game-shaped guest's): 5 user SGPRs, the
     * instance index in v3. */
    const u32 ui_vs_regs[7] = {
        (u32)((u64)ui_vs >> 8), 0u, 0x000C0000u | 3u | (2u << 6) | (3u << 24), 5u << 1, 0u, 4u, 0u};
    /* PGM_LO, PGM_HI, RSRC1 (8 VGPRs, 16 SGPRs), RSRC2, Z_FORMAT, COL_FORMAT (32_ABGR for
     * three targets), INPUT_ENA and INPUT_ADDR (perspective centre), PS_IN_CONTROL (one input),
     * BARYC_CNTL, DB_SHADER_CONTROL, CB_SHADER_MASK. */
    const u32 ps_regs[12] = {
        (u32)((u64)ps >> 8), 0u, 0x000C0041u, 0u, 0u, 0x999u, 2u, 2u, 1u, 0u, 0u, 0xFFFu};
    const u32 ui_ps_regs[12] = {
        (u32)((u64)ui_ps >> 8), 0u, 0x000C0041u, 0u, 0u, 9u, 2u, 2u, 1u, 0u, 0u, 0xFu};

    /* Index buffers: an object as two quads side by side (vertices 0 1 2 over 3 4 5), and a
     * quad (vertices 0 1 over 2 3). */
    u16* object_indices = (u16*)(memory + INDEX_OFFSET);
    static const u16 kObject[12] = {0, 1, 3, 3, 1, 4, 1, 2, 4, 4, 2, 5};
    for (u32 i = 0; i < 12; ++i) {
        object_indices[i] = kObject[i];
    }
    u16* quad_indices = (u16*)(memory + INDEX_OFFSET + 0x100);
    static const u16 kQuad[6] = {0, 1, 2, 2, 1, 3};
    for (u32 i = 0; i < 6; ++i) {
        quad_indices[i] = kQuad[i];
    }

    /* The objects' vertices (positions: three floats, stride 12; colours: four bytes, stride 4)
     * in view space at frame 0, and their vertex-buffer table: the same memory and descriptors
     * in every frame. */
    float* positions = (float*)(memory + VERTEX_OFFSET);
    u32* colours = (u32*)(memory + VERTEX_OFFSET + 0x400);
    for (u32 o = 0; o < OBJECTS; ++o) {
        const float z = kViewDepth[o];
        for (u32 v = 0; v < OBJECT_VERTICES; ++v) {
            const s32 column = (s32)(v % 3u);
            const s32 px = kRects[o][0] + (kRects[o][2] - kRects[o][0]) * column / 2;
            const s32 py = v < 3u ? kRects[o][1] : kRects[o][3];
            float* pos = positions + (o * OBJECT_VERTICES + v) * 3u;
            /* Device x = x / z, device y = 2 y / z. */
            pos[0] = ((float)px / 320.0f - 1.0f) * z;
            pos[1] = (1.0f - (float)py / 180.0f) * z * 0.5f;
            pos[2] = z;
            colours[o * OBJECT_VERTICES + v] = kColours[o];
        }
    }
    u32* table = (u32*)(memory + TABLE_OFFSET);
    make_vsharp(table + 0, (u64)positions, 12u, OBJECTS * OBJECT_VERTICES, 13u, 7u, 5u);
    make_vsharp(table + 4, (u64)colours, 4u, OBJECTS * OBJECT_VERTICES, 4u, 7u, 7u);

    /* The UI quad (device coordinates under the 1920x1080 viewport) and the display pass's
     * full-screen quad, with their own table. */
    float* flat_positions = (float*)(memory + VERTEX_OFFSET + 0x800);
    u32* flat_colours = (u32*)(memory + VERTEX_OFFSET + 0xA00);
    static const float kFlat[2][4] = {{-0.98f, 0.45f, -0.8f, 0.37f}, {-1.0f, 1.0f, 1.0f, -1.0f}};
    static const u32 kFlatColours[2] = {0xFF00FFFFu, 0xFF202020u};
    for (u32 q = 0; q < 2; ++q) {
        for (u32 v = 0; v < 4; ++v) {
            float* pos = flat_positions + (q * 4u + v) * 3u;
            pos[0] = (v & 1u) ? kFlat[q][2] : kFlat[q][0];
            pos[1] = (v & 2u) ? kFlat[q][3] : kFlat[q][1];
            pos[2] = 0.5f;
            flat_colours[q * 4u + v] = kFlatColours[q];
        }
    }
    u32* flat_table = (u32*)(memory + TABLE_OFFSET + 0x100);
    make_vsharp(flat_table + 0, (u64)flat_positions, 12u, 8u, 13u, 7u, 5u);
    make_vsharp(flat_table + 4, (u64)flat_colours, 4u, 8u, 4u, 7u, 7u);

    /* The objects' constant buffers (144 bytes: nine 16-byte records) and their V#s. */
    float* constants[OBJECTS];
    u32 constant_sharps[OBJECTS][4];
    for (u32 o = 0; o < OBJECTS; ++o) {
        constants[o] = (float*)(memory + CONSTANT_OFFSET + o * 0x100u);
        make_vsharp(constant_sharps[o], (u64)constants[o], 16u, 9u, 14u, 7u, 7u);
    }

    for (u32 frame = 0; frame < frame_count && !failed; ++frame) {
        const u32 buffer = frame & 1u;
        const u64 display = (u64)video.buffers[buffer];
        for (u32 o = 0; o < OBJECTS; ++o) {
            object_constants(constants[o], o, frame);
        }

        u32* const dcb = (u32*)(memory + DCB_OFFSET + buffer * DCB_BYTES);
        u32* p = dcb;
        const u32 init = sceGnmDrawInitDefaultHardwareState350(p, 256);
        check(init == 256, 10);
        p += init;
        p = common_state(p);

        /* The scene pass. */
        for (u32 n = 0; n < 3; ++n) {
            p = color_target(p, n, scene[n], SCENE_W, SCENE_H);
        }
        p = ctx1(p, CB_TARGET_MASK, 0xFFFu);
        p = screen_state(p, SCENE_W, SCENE_H, SCENE_W, SCENE_H, 1.0f, 0.0f);
        p = depth_target(p, scene[3], SCENE_W, SCENE_H);
        check(sceGnmSetVsShader(p, 29, vs_regs, 0) == 0, 11);
        p += 29;
        check(sceGnmSetPsShader350(p, 40, ps_regs) == 0, 12);
        p += 40;
        for (u32 o = 0; o < OBJECTS; ++o) {
            /* The background writes the depth everywhere; the objects are depth-tested. */
            p = ctx1(p, DB_DEPTH_CONTROL, o == 0 ? DEPTH_ALWAYS : DEPTH_LESS);
            p = vs_user_data(p, fetch, table, o * OBJECT_VERTICES, constant_sharps[o]);
            p = draw_indexed(p, 12, object_indices);
        }

        /* The UI start: the first render target alone, no depth, a full-screen viewport. */
        p = color_target(p, 1, 0, SCENE_W, SCENE_H);
        p = color_target(p, 2, 0, SCENE_W, SCENE_H);
        p = ctx1(p, CB_TARGET_MASK, 0xFu);
        p = depth_target(p, 0, SCENE_W, SCENE_H);
        p = ctx1(p, DB_DEPTH_CONTROL, DEPTH_OFF);
        p = screen_state(p, SCENE_W, SCENE_H, WIDTH, HEIGHT, 1.0f, 0.0f);
        check(sceGnmSetVsShader(p, 29, ui_vs_regs, 0) == 0, 11);
        p += 29;
        check(sceGnmSetPsShader350(p, 40, ui_ps_regs) == 0, 12);
        p += 40;
        p = vs_user_data(p, fetch, flat_table, 0, 0);
        p = draw_indexed(p, 6, quad_indices);

        /* The display pass. */
        p = color_target(p, 0, display, WIDTH, HEIGHT);
        p = screen_state(p, WIDTH, HEIGHT, WIDTH, HEIGHT, 1.0f, 0.0f);
        p = vs_user_data(p, fetch, flat_table, 4, 0);
        p = draw_indexed(p, 6, quad_indices);

        submit_and_flip(&video, dcb, p, DCB_BYTES, buffer, frame);
    }
    close_display_and_exit(&video);
}
