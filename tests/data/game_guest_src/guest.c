/* A freestanding guest that draws the way a game's renderer does (the "game-shaped" guest). Like
 * the triangle guest it opens the video-out port, registers two linear 1920x1080 display buffers
 * in direct memory and builds one command buffer per frame with the graphics driver's exports,
 * submits it with a flip and waits for the flip event. What it draws goes the way a game's draws
 * go:
 * - the vertex shader calls a fetch shader (s_swappc_b64) that loads the vertex-buffer
 *   descriptors from a table that user data points to, fetches the position with
 *   buffer_load_format (three floats, stride 12) and the colour with tbuffer_load_format in the
 *   load's own format (8_8_8_8 unorm over a descriptor that says 32-bit float, stride 4), and adds
 *   the base vertex from user data with v_add_i32;
 * - indexed draws: 16-bit and 32-bit index buffers, a triangle strip with a restart index, an
 *   instanced draw (the vertex shader moves each instance by the instance index);
 * - a pixel shader that samples a texture whose T# and S# it loads from a resource table that
 *   user data points to; the textured quad is drawn twice, first under a depth test that
 *   passes nothing, so that its visible draw, like a game's later draws of a texture, finds
 *   the texture already in use in the frame;
 * - a 32-bit float depth target: the background writes its depth, later quads are depth-tested
 *   (one in front of an earlier quad, one behind it), and one quad is alpha-blended;
 * - the fetch shader is rewritten in place (same address) twice: from frame ALT_FRAME on it
 *   takes its colours from a second colour buffer, from frame RG_FRAME on its typed load reads
 *   them as two components (8_8 unorm) instead of four.
 * - in frame COPY_FRAME, after its draws, a compute dispatch of a copy-shaped shader from the
 *   other display buffer (the frame before) into this one. The shader writes the complement of
 *   each colour, but the host recognises the shape and copies the image instead: that frame
 *   shows the frame before as it was;
 * - in frame CLEAR_FRAME, after its draws, a compute dispatch of a clear-shaped shader over the
 *   depth target, then one over the display buffer. The shader writes the complement of the
 *   clear value. The host must leave the first to the shader (a depth image is never cleared as
 *   a colour image), so the depth becomes 1 - the value's first component; the second it
 *   carries out as an image clear with the value. A quad drawn after them, depth-tested against
 *   what the shader wrote, shows the depth; the rest of the frame is the clear colour. Then a
 *   dispatch of the copy-shaped shader from the texture into the display buffer's first pixels,
 *   which the host must run as written (the two images differ in size): they show the
 *   complement of the texture's texels, in memory order;
 * - in frame META_FRAME, after its draws, a fast clear the way a game makes one: the colour
 *   target gets a CMASK surface with fast clears enabled (the first pass over it clears the
 *   target to the clear colour of its registers), then a compute shader rewrites the CMASK
 *   surface (the host skips it and leaves the clear to the target's next pass), and two
 *   shaders over the same surface that the host must run as written (one with a 32-bit XOR,
 *   one that reads the surface); a quad is drawn after each, so the frame shows which passes
 *   cleared.
 * Everything moves with the frame, so every frame differs from the one before.
 *
 * With `movie` set (the movie variant), the guest first decodes a small movie picture (64x32,
 * H.264, carried in the image) with the video decoder library into a frame buffer in direct
 * memory, draws every frame into the first display buffer and at the end of every frame runs
 * the game's video-output conversion shader: it writes the picture's luma as grey into the
 * top-left corner of the display buffer (a storage image), at the picture's size. A host that
 * scales the video output for the game's resolution stretches it over the whole display
 * buffer.
 *
 * With `bad_buffers` set (the bad_buffers variant), the guest names buffers outside its memory
 * as a faulty game may: it asks for a compute queue on a ring at address 0 (which must be
 * refused) and every frame's draw buffer first calls an indirect buffer at address 0 (which the
 * host must skip, drawing the frame as without it).
 *
 * The result is the exit status: 42 when every call answered as expected, else the number of
 * the first failed check. The test draws the same frames independently (numpy) and compares
 * them with the frames the host dumped; the constants below are repeated there. */

#include "guest_sce.h"
#include "shaders.h"

extern s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, void* ring_base, u32 ring_dwords,
                                 u32* read_pointer);
extern s32 sceGnmDrawIndex(u32* cmd, u32 size, u32 index_count, const void* indices, u32 flags,
                           u32 type);
extern s32 sceGnmSetCsShader(u32* cmd, u32 size, const u32* cs_regs);
extern s32 sceGnmDispatchDirect(u32* cmd, u32 size, u32 groups_x, u32 groups_y, u32 groups_z,
                                u32 flags);

/* The video decoder library's records (thisSize first). */
struct DecoderConfig {
    u64 size;
    u32 resource_type;
    u32 codec; /* 1: H.264 */
    u32 profile;
    u32 max_level;
    s32 max_width;
    s32 max_height;
    u8 rest[40];
};
struct DecoderMemory {
    u64 size;
    u64 cpu_size;
    u64 cpu;
    u64 gpu_size;
    u64 gpu;
    u64 cpu_gpu_size;
    u64 cpu_gpu;
    u64 max_frame_buffer_size;
    u32 frame_buffer_alignment;
    u32 reserved;
};
struct DecoderInput {
    u64 size;
    u64 au;
    u64 au_size;
    u64 pts;
    u64 dts;
    u64 attached;
};
struct DecoderFrameBuffer {
    u64 size;
    u64 address;
    u64 bytes;
    u8 accepted;
    u8 reserved[7];
};
struct DecoderOutput {
    u64 size;
    u8 valid;
    u8 error_frame;
    u8 pictures;
    u8 reserved0;
    u32 codec;
    u32 width;
    u32 pitch;
    u32 height;
    u32 reserved1;
    u64 address;
    u64 bytes;
    u32 format;
    u32 pitch_bytes;
};
extern s32 sceVideodec2QueryDecoderMemoryInfo(const struct DecoderConfig* config,
                                              struct DecoderMemory* memory);
extern s32 sceVideodec2CreateDecoder(const struct DecoderConfig* config,
                                     const struct DecoderMemory* memory, void** decoder);
extern s32 sceVideodec2Decode(void* decoder, const struct DecoderInput* input,
                              struct DecoderFrameBuffer* frame_buffer,
                              struct DecoderOutput* output);
extern s32 sceVideodec2Flush(void* decoder, struct DecoderFrameBuffer* frame_buffer,
                             struct DecoderOutput* output);

#define WIDTH 1920u
#define HEIGHT 1080u
/* The number of frames (set in the image by mkboot.py). */
__attribute__((visibility("default"))) volatile u32 frame_count = 8;
/* Non-zero: decode the movie picture and show it through the video-output conversion shader
 * (set in the image by mkboot.py). */
__attribute__((visibility("default"))) volatile u32 movie = 0;
/* Non-zero: name buffers outside the guest's memory (set in the image by mkboot.py). */
__attribute__((visibility("default"))) volatile u32 bad_buffers = 0;
/* The movie picture's size. */
#define MOVIE_WIDTH 64u
#define MOVIE_HEIGHT 32u
/* The frames from which the fetch shader takes its colours from the second colour buffer, and
 * reads them in the 8_8 format. */
#define ALT_FRAME 2u
#define RG_FRAME 4u
/* The frame whose display buffer the copy shader fills with the frame before. */
#define COPY_FRAME 3u
/* The frame whose display buffer the clear shader covers after the draws, and its colour. */
#define CLEAR_FRAME 5u
static const float kClear[4] = {51.0f / 255.0f, 102.0f / 255.0f, 204.0f / 255.0f, 1.0f};
/* The frame with the fast clear of the colour target, and the target's clear colour (8-bit
 * RGBA, as the clear word holds it). */
#define META_FRAME 1u
#define FAST_CLEAR_WORD (90u | (30u << 8) | (140u << 16) | (255u << 24))
/* Pixels the moving quads move right per frame. */
#define MOVE 40

/* Direct memory layout. */
#define DISPLAY_BYTES 0x800000u
#define SHADER_OFFSET 0x1000000u
#define INDEX_OFFSET 0x1004000u
#define TABLE_OFFSET 0x1005000u
#define CMASK_OFFSET 0x1006000u
#define TEXTURE_OFFSET 0x1008000u
#define VERTEX_OFFSET 0x1010000u
#define VERTEX_SLOT_BYTES 0x800u
#define DCB_OFFSET 0x1020000u
#define DCB_BYTES 0x4000u
#define DEPTH_OFFSET 0x1100000u
#define MOVIE_OFFSET 0x1900000u
#define MEMORY_BYTES 0x1A00000u

/* The texture: TEX x TEX texels, 8_8_8_8 unorm, linear. */
#define TEX 64u

#define PM4_INDEX_TYPE 0x2Au
#define PM4_NUM_INSTANCES 0x2Fu

/* DB_DEPTH_CONTROL: depth test and write, compare never, always or less. */
#define DEPTH_NEVER ((1u << 1) | (1u << 2))
#define DEPTH_ALWAYS ((1u << 1) | (1u << 2) | (7u << 4))
#define DEPTH_LESS ((1u << 1) | (1u << 2) | (1u << 4))
/* CB_BLEND0_CONTROL: source alpha, one minus source alpha, added; enabled. */
#define BLEND_ALPHA (4u | (5u << 8) | (1u << 30))

#define PRIM_TRIANGLE_LIST 4u
#define PRIM_TRIANGLE_STRIP 6u

/* The quads of a frame, in screen pixels (x0, y0, x1, y1) of the 1920x1080 screen, and their
 * colours (8-bit RGBA); `phase` is the frame number modulo 8. Quad 5 is the textured one: its
 * colours are its texture coordinates (0 or 255 in x and y). */
#define QUADS 14u
#define TEXTURED 5u
/* The quad drawn after the compute clears of CLEAR_FRAME, and the first of the four drawn in
 * META_FRAME (after the target's first pass, after the skipped metadata shader and after each
 * of the two that run). */
#define CLEAR_WITNESS 9u
#define META_QUADS 10u
/* The quads' depths (normalised device coordinates). */
static const float kDepth[QUADS] = {0.9f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.3f,
                                    0.7f, 0.2f, 0.5f, 0.1f, 0.1f, 0.1f, 0.1f};

static void frame_quads(u32 phase, s32 rects[QUADS][4], u32 colours[QUADS][4][4], int alt) {
    const s32 m = MOVE * (s32)phase;
    const s32 r[QUADS][4] = {
        {0, 0, 1920, 1080},                                         /* background, 16-bit indices */
        {100 + m, 100, 400 + m, 300},                               /* 32-bit indices */
        {100 + m, 400, 300 + m, 600},                               /* strip, before the restart */
        {350 + m, 400, 550 + m, 600},                               /* strip, after the restart */
        {100 + m, 700, 300 + m, 850},                               /* instanced (3 instances) */
        {1300, 100 + 20 * (s32)phase, 1428, 228 + 20 * (s32)phase}, /* textured */
        {300 + m, 200, 500 + m, 350},                               /* in front of quad 1 */
        {50 + m, 250, 200 + m, 380},                                /* behind quad 1 */
        {350 + m, 250, 650 + m, 450},                               /* blended */
        {250 + m, 150, 700 + m, 500},                               /* clear witness */
        {1500, 100, 1800, 400},       /* first pass over the fast-cleared target */
        {100 + m, 100, 500 + m, 400}, /* after the skipped metadata shader */
        {600 + m, 300, 900 + m, 700}, /* after the XOR shader */
        {1000, 700, 1400, 1000},      /* after the shader that reads the surface */
    };
    const u32 c[QUADS][4] = {
        {30u + 10u * phase, 40u, 70u, 255u},
        {220u, 40u, 40u, 255u},
        {40u, 200u, 60u, 255u},
        {230u, 210u, 50u, 255u},
        {50u, 90u, 230u, 255u},
        {0u, 0u, 0u, 0u},
        {240u, 240u, 240u, 255u},
        {120u, 60u, 160u, 255u},
        {20u, 220u, 220u, 128u},
        {200u, 120u, 30u, 255u},
        {250u, 130u, 0u, 255u},
        {0u, 160u, 90u, 255u},
        {160u, 0u, 200u, 255u},
        {255u, 255u, 0u, 255u},
    };
    for (u32 q = 0; q < QUADS; ++q) {
        for (u32 i = 0; i < 4; ++i) {
            rects[q][i] = r[q][i];
        }
        for (u32 v = 0; v < 4; ++v) {
            for (u32 i = 0; i < 4; ++i) {
                u32 value;
                if (q == TEXTURED) {
                    /* Texture coordinates: vertices top-left, top-right, bottom-left,
                     * bottom-right. */
                    value = i == 0   ? ((v & 1u) ? 255u : 0u)
                            : i == 1 ? ((v & 2u) ? 255u : 0u)
                            : i == 2 ? 0u
                                     : 255u;
                } else {
                    value = c[q][i];
                    /* The second colour buffer holds the complementary colours. */
                    if (alt && i < 3) {
                        value = 255u - value;
                    }
                }
                colours[q][v][i] = value;
            }
        }
    }
}

/* Buffer descriptor (V#): base, stride, records, data format, number format, selectors. */
static void make_vsharp(u32* sharp, u64 address, u32 stride, u32 records, u32 dfmt, u32 nfmt,
                        u32 sel_w) {
    sharp[0] = (u32)address;
    sharp[1] = (u32)((address >> 32) & 0xFFFFu) | (stride << 16);
    sharp[2] = records;
    sharp[3] = 4u | (5u << 3) | (6u << 6) | (sel_w << 9) | (nfmt << 12) | (dfmt << 15);
}

/* Colour target 0: the display buffer at `address`; with a CMASK surface (`cmask` non-zero)
 * fast clears are enabled and the clear colour is FAST_CLEAR_WORD. */
static u32* color_target(u32* p, u64 address, u64 cmask) {
    /* 8_8_8_8, unorm, standard swap; fast clears with a CMASK surface. */
    const u32 info = (0xAu << 2) | (cmask != 0 ? 1u << 13 : 0u);
    const u32 clear_word = cmask != 0 ? FAST_CLEAR_WORD : 0u;
    const u32 color0[13] = {
        (u32)(address >> 8),       /* CB_COLOR0_BASE */
        WIDTH / 8u - 1u,           /* PITCH: tile max */
        WIDTH * HEIGHT / 64u - 1u, /* SLICE: tile max */
        0u,                        /* VIEW */
        info,                      /* INFO */
        8u,                        /* ATTRIB: linear aligned tile mode */
        0u,                        /* DCC control */
        (u32)(cmask >> 8),         /* CMASK */
        0u,                        /* CMASK slice */
        0u,                        /* FMASK */
        0u,                        /* FMASK slice */
        clear_word,                /* CLEAR_WORD0 */
        0u,                        /* CLEAR_WORD1 */
    };
    p = set_regs(p, PM4_SET_CONTEXT_REG, CB_COLOR0_BASE, color0, 13);
    /* The size hint the driver's render-target setup leaves after the registers. */
    *p++ = header(PM4_NOP, 1);
    *p++ = WIDTH | (HEIGHT << 16);
    return p;
}

/* The render target (the display buffer at `address`), viewport, scissors and fixed-function
 * state. */
static u32* target_state(u32* p, u64 address, u64 depth_address) {
    p = color_target(p, address, 0);
    p = ctx1(p, CB_TARGET_MASK, 0xFu);
    p = screen_state(p, WIDTH, HEIGHT, WIDTH, HEIGHT, 0.5f, 0.5f);
    p = ctx1(p, PA_CL_VTE_CNTL, 0x3Fu | (1u << 10));
    p = ctx1(p, PA_CL_CLIP_CNTL, 1u << 19);
    p = ctx1(p, PA_SU_SC_MODE_CNTL, 0u);
    p = ctx1(p, CB_COLOR_CONTROL, (1u << 4) | (0xCCu << 16));
    p = ctx1(p, CB_BLEND0_CONTROL, 0u);
    /* The depth target: 32-bit float, WIDTH x HEIGHT, no stencil, no HTILE. */
    const u32 depth[6] = {3u, 0u, (u32)(depth_address >> 8), 0u, (u32)(depth_address >> 8), 0u};
    p = set_regs(p, PM4_SET_CONTEXT_REG, DB_Z_INFO, depth, 6);
    const u32 depth_size[2] = {(WIDTH / 8u - 1u) | ((HEIGHT / 8u - 1u) << 11),
                               WIDTH * HEIGHT / 64u - 1u};
    p = set_regs(p, PM4_SET_CONTEXT_REG, DB_DEPTH_SIZE, depth_size, 2);
    p = ctx1(p, DB_DEPTH_VIEW, 0u);
    p = ctx1(p, DB_DEPTH_CONTROL, DEPTH_ALWAYS);
    p = ctx1(p, PA_SC_MODE_CNTL_0, 0u);
    p = ctx1(p, PA_SC_AA_CONFIG, 0u);
    const u32 aa_mask[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    p = set_regs(p, PM4_SET_CONTEXT_REG, PA_SC_AA_MASK, aa_mask, 2);
    p = ctx1(p, SPI_PS_INPUT_CNTL_0, 0u);
    p = ctx1(p, VGT_MULTI_PRIM_IB_RESET_INDX, 0xFFFFu);
    return p;
}

static u32* primitive(u32* p, u32 type) {
    return set_regs(p, PM4_SET_UCONFIG_REG, VGT_PRIMITIVE_TYPE, &type, 1);
}

/* The vertex shader's user data: the fetch shader, the vertex-buffer table, the base vertex. */
static u32* vs_user_data(u32* p, const u32* fetch, const u32* table, u32 base_vertex) {
    const u32 words[5] = {(u32)(u64)fetch, (u32)((u64)fetch >> 32), (u32)(u64)table,
                          (u32)((u64)table >> 32), base_vertex};
    return set_regs(p, PM4_SET_SH_REG, SPI_SHADER_USER_DATA_VS_0, words, 5);
}

/* One indexed draw: index size (0 16-bit, 1 32-bit), count and indices. */
static u32* draw_indexed(u32* p, u32 index_size, u32 count, const void* indices) {
    p = packet1(p, PM4_INDEX_TYPE, index_size);
    check(sceGnmDrawIndex(p, 10, count, indices, 0, index_size) == 0, 20);
    return p + 10;
}

/* A compute dispatch of groups_x x groups_y groups of the shader whose registers are `regs`,
 * with `count` words of user data. */
static u32* dispatch2(u32* p, const u32* regs, const u32* user, u32 count, u32 groups_x,
                      u32 groups_y) {
    check(sceGnmSetCsShader(p, 25, regs) == 0, 21);
    p += 25;
    p = set_regs(p, PM4_SET_SH_REG, COMPUTE_USER_DATA_0, user, count);
    check(sceGnmDispatchDirect(p, 9, groups_x, groups_y, 1, 0) == 0, 22);
    return p + 9;
}

/* A compute dispatch of `groups` groups with eight words of user data (two V#s). */
static u32* dispatch(u32* p, const u32* regs, const u32* sharps, u32 groups) {
    return dispatch2(p, regs, sharps, 8, groups, 1);
}

/* Decodes the movie picture into the frame buffer at `frame_buffer` (`bytes` long); returns the
 * luma plane's pitch in bytes, 0 on failure. */
static u32 decode_movie(unsigned char* frame_buffer, u64 bytes) {
    struct DecoderConfig config = {0};
    config.size = sizeof(config);
    config.codec = 1;
    config.max_width = (s32)MOVIE_WIDTH;
    config.max_height = (s32)MOVIE_HEIGHT;
    struct DecoderMemory memory = {0};
    memory.size = sizeof(memory);
    check(sceVideodec2QueryDecoderMemoryInfo(&config, &memory) == 0, 30);
    check(memory.max_frame_buffer_size <= bytes, 31);
    void* decoder = 0;
    check(sceVideodec2CreateDecoder(&config, &memory, &decoder) == 0, 32);
    if (failed) {
        return 0;
    }
    const struct DecoderInput input = {
        sizeof(input), (u64)movie_stream, MOVIE_STREAM_BYTES, 0, 0, 0};
    struct DecoderFrameBuffer target = {sizeof(target), (u64)frame_buffer, bytes, 0, {0}};
    struct DecoderOutput output = {0};
    output.size = sizeof(output);
    check(sceVideodec2Decode(decoder, &input, &target, &output) == 0, 33);
    if (output.pictures == 0) {
        check(sceVideodec2Flush(decoder, &target, &output) == 0, 34);
    }
    check(output.pictures == 1 && output.address == (u64)frame_buffer, 35);
    check(output.pitch >= MOVIE_WIDTH && output.height >= MOVIE_HEIGHT, 36);
    return failed ? 0 : output.pitch;
}

/* The texture's texel at (x, y). */
static u32 texel(u32 x, u32 y) {
    const u32 r = x * 4u;
    const u32 g = y * 4u;
    const u32 b = (((x >> 3) ^ (y >> 3)) & 1u) ? 255u : 0u;
    return r | (g << 8) | (b << 16) | (255u << 24);
}

__attribute__((section(".text.entry"), used)) void _start(void* arguments, void (*exit_fn)(void)) {
    (void)arguments;
    (void)exit_fn;
    unsigned char* memory = map_direct_memory(MEMORY_BYTES);
    struct Display video;
    open_display(&video, memory, memory + DISPLAY_BYTES, WIDTH, HEIGHT);

    u32* vs = (u32*)(memory + SHADER_OFFSET);
    u32* ps = (u32*)(memory + SHADER_OFFSET + 0x100);
    u32* ps_tex = (u32*)(memory + SHADER_OFFSET + 0x200);
    u32* fetch = (u32*)(memory + SHADER_OFFSET + 0x300);
    copy_words(vs, vs_code, VS_CODE_WORDS);
    copy_words(ps, ps_code, PS_CODE_WORDS);
    copy_words(ps_tex, ps_tex_code, PS_TEX_CODE_WORDS);
    copy_words(fetch, fetch_code, FETCH_CODE_WORDS);
    u32* cs_clear = (u32*)(memory + SHADER_OFFSET + 0x400);
    copy_words(cs_clear, cs_clear_code, CS_CLEAR_CODE_WORDS);
    /* PGM_LO, PGM_HI, RSRC1 (8 VGPRs, 16 SGPRs), RSRC2 (8 user SGPRs, the group's x in the next
     * one), NUM_THREAD_X, Y, Z (64 threads). */
    const u32 cs_regs[7] = {
        (u32)((u64)cs_clear >> 8), 0u, 0x000C0041u, (8u << 1) | (1u << 7), 64u, 1u, 1u};
    u32* cs_copy = (u32*)(memory + SHADER_OFFSET + 0x500);
    copy_words(cs_copy, cs_copy_code, CS_COPY_CODE_WORDS);
    const u32 cs_copy_regs[7] = {
        (u32)((u64)cs_copy >> 8), 0u, 0x000C0041u, (8u << 1) | (1u << 7), 64u, 1u, 1u};
    /* The three shaders over the CMASK surface: the one the host skips, the one with a XOR and
     * the one that reads the surface. */
    u32* cs_meta = (u32*)(memory + SHADER_OFFSET + 0x600);
    u32* cs_meta_xor = (u32*)(memory + SHADER_OFFSET + 0x700);
    u32* cs_meta_read = (u32*)(memory + SHADER_OFFSET + 0x800);
    copy_words(cs_meta, cs_meta_code, CS_META_CODE_WORDS);
    copy_words(cs_meta_xor, cs_meta_xor_code, CS_META_XOR_CODE_WORDS);
    copy_words(cs_meta_read, cs_meta_read_code, CS_META_READ_CODE_WORDS);
    u32 cs_meta_regs[3][7];
    const u32* const metas[3] = {cs_meta, cs_meta_xor, cs_meta_read};
    for (u32 i = 0; i < 3; ++i) {
        for (u32 k = 0; k < 7; ++k) {
            cs_meta_regs[i][k] = cs_copy_regs[k];
        }
        cs_meta_regs[i][0] = (u32)((u64)metas[i] >> 8);
    }
    /* The CMASK surface of the fast-cleared target: 64 dwords, one group's worth. */
    const u64 cmask = (u64)(memory + CMASK_OFFSET);
    /* The video-output conversion shader: 8x8 threads a group, 13 user SGPRs (the luma plane's
     * V#, the output's T#, the pitch), then the group's x and y. */
    u32* cs_video = (u32*)(memory + SHADER_OFFSET + 0x900);
    copy_words(cs_video, cs_video_code, CS_VIDEO_CODE_WORDS);
    const u32 cs_video_regs[7] = {(u32)((u64)cs_video >> 8),
                                  0u,
                                  0x000C0082u,
                                  (13u << 1) | (1u << 7) | (1u << 8) | (1u << 11),
                                  8u,
                                  8u,
                                  1u};
    unsigned char* const movie_frame = memory + MOVIE_OFFSET;
    const u32 movie_pitch = movie ? decode_movie(movie_frame, MEMORY_BYTES - MOVIE_OFFSET) : 0u;
    if (failed) {
        exit(failed);
    }
    /* The clear value: four floats. */
    float* clear_value = (float*)(memory + TABLE_OFFSET + 0x100);
    for (u32 i = 0; i < 4; ++i) {
        clear_value[i] = kClear[i];
    }
    /* PGM_LO, PGM_HI, RSRC1 (16 VGPRs, 24 SGPRs, the instance index in v3), RSRC2 (5 user
     * SGPRs), VS_OUT_CONFIG (one parameter), POS_FORMAT (four components), CL_VS_OUT_CNTL. */
    const u32 vs_regs[7] = {
        (u32)((u64)vs >> 8), 0u, 0x000C0000u | 3u | (2u << 6) | (3u << 24), 5u << 1, 0u, 4u, 0u};
    /* PGM_LO, PGM_HI, RSRC1 (8 VGPRs, 16 SGPRs), RSRC2, Z_FORMAT, COL_FORMAT (32_ABGR),
     * INPUT_ENA and INPUT_ADDR (perspective centre), PS_IN_CONTROL (one input), BARYC_CNTL,
     * DB_SHADER_CONTROL, CB_SHADER_MASK. */
    const u32 ps_regs[12] = {
        (u32)((u64)ps >> 8), 0u, 0x000C0041u, 0u, 0u, 9u, 2u, 2u, 1u, 0u, 0u, 0xFu};
    /* The textured pixel shader: two user SGPRs (the resource table's address). */
    const u32 ps_tex_regs[12] = {
        (u32)((u64)ps_tex >> 8), 0u, 0x000C0041u, 2u << 1, 0u, 9u, 2u, 2u, 1u, 0u, 0u, 0xFu};

    /* Index buffers: a quad as two triangles (16-bit and 32-bit), and two quads as strips with
     * a restart index between them. */
    u16* quad16 = (u16*)(memory + INDEX_OFFSET);
    u32* quad32 = (u32*)(memory + INDEX_OFFSET + 0x100);
    u16* strips16 = (u16*)(memory + INDEX_OFFSET + 0x200);
    static const u32 kQuad[6] = {0, 1, 2, 2, 1, 3};
    for (u32 i = 0; i < 6; ++i) {
        quad16[i] = (u16)kQuad[i];
        quad32[i] = kQuad[i];
    }
    static const u16 kStrips[9] = {0, 1, 2, 3, 0xFFFF, 4, 5, 6, 7};
    for (u32 i = 0; i < 9; ++i) {
        strips16[i] = kStrips[i];
    }

    /* The texture and the resource table of the textured pixel shader: T# (64x64 8_8_8_8
     * unorm, linear aligned, 2D) and a point sampler clamped to the edge (S#). */
    u32* texture = (u32*)(memory + TEXTURE_OFFSET);
    for (u32 y = 0; y < TEX; ++y) {
        for (u32 x = 0; x < TEX; ++x) {
            texture[y * TEX + x] = texel(x, y);
        }
    }
    u32* resources = (u32*)(memory + TABLE_OFFSET);
    make_tsharp(resources, (u64)texture, TEX, TEX);
    make_point_sampler(resources + 8);

    for (u32 frame = 0; frame < frame_count && !failed; ++frame) {
        /* The movie variant shows every frame in the first display buffer, as a movie player
         * that waits for each flip may: the buffer's image then stays the one the video-out
         * registration made, whatever the texture cache collects between frames. */
        const u32 buffer = movie ? 0u : frame & 1u;
        const u64 display = (u64)video.buffers[buffer];
        const u32 phase = frame % 8u;
        /* The fetch shader changes in place: the same address, other code. */
        if (frame == ALT_FRAME) {
            copy_words(fetch, fetch_alt_code, FETCH_ALT_CODE_WORDS);
        } else if (frame == RG_FRAME) {
            copy_words(fetch, fetch_rg_code, FETCH_RG_CODE_WORDS);
        }

        /* This frame's vertex data: positions (three floats, stride 12), colours and the second
         * colour buffer (four bytes, stride 4), and the vertex-buffer table with their three
         * descriptors. */
        unsigned char* slot = memory + VERTEX_OFFSET + (frame % 16u) * VERTEX_SLOT_BYTES;
        float* positions = (float*)slot;
        u8* colours = slot + 0x300;
        u8* alt_colours = slot + 0x400;
        u32* table = (u32*)(slot + 0x500);
        s32 rects[QUADS][4];
        u32 quad_colours[QUADS][4][4];
        u32 alt_quad_colours[QUADS][4][4];
        frame_quads(phase, rects, quad_colours, 0);
        frame_quads(phase, rects, alt_quad_colours, 1);
        for (u32 q = 0; q < QUADS; ++q) {
            for (u32 v = 0; v < 4; ++v) {
                const s32 x = (v & 1u) ? rects[q][2] : rects[q][0];
                const s32 y = (v & 2u) ? rects[q][3] : rects[q][1];
                float* pos = positions + (q * 4u + v) * 3u;
                pos[0] = ((float)x - WIDTH / 2.0f) / (WIDTH / 2.0f);
                pos[1] = (HEIGHT / 2.0f - (float)y) / (HEIGHT / 2.0f);
                pos[2] = kDepth[q];
                for (u32 i = 0; i < 4; ++i) {
                    colours[(q * 4u + v) * 4u + i] = (u8)quad_colours[q][v][i];
                    alt_colours[(q * 4u + v) * 4u + i] = (u8)alt_quad_colours[q][v][i];
                }
            }
        }
        /* 32_32_32 float, the fourth component one; the colours' descriptors say 32-bit float,
         * which the fetch shader's typed load overrides. */
        make_vsharp(table + 0, (u64)positions, 12u, QUADS * 4u, 13u, 7u, 5u);
        make_vsharp(table + 4, (u64)colours, 4u, QUADS * 4u, 4u, 7u, 7u);
        make_vsharp(table + 8, (u64)alt_colours, 4u, QUADS * 4u, 4u, 7u, 7u);

        u32* const dcb = (u32*)(memory + DCB_OFFSET + buffer * DCB_BYTES);
        u32* p = dcb;
        const u32 init = sceGnmDrawInitDefaultHardwareState350(p, 256);
        check(init == 256, 10);
        p += init;
        if (bad_buffers) {
            /* A call of 16 dwords at address 0. */
            *p++ = header(0x3Fu, 3u);
            *p++ = 0u;
            *p++ = 0u;
            *p++ = 16u;
        }
        p = target_state(p, display, (u64)(memory + DEPTH_OFFSET));
        check(sceGnmSetVsShader(p, 29, vs_regs, 0) == 0, 11);
        p += 29;
        check(sceGnmSetPsShader350(p, 40, ps_regs) == 0, 12);
        p += 40;
        p = primitive(p, PRIM_TRIANGLE_LIST);
        /* The background: 16-bit indices, base vertex 0; it writes the depth everywhere, and
         * every later draw is depth-tested. */
        p = vs_user_data(p, fetch, table, 0);
        p = draw_indexed(p, 0, 6, quad16);
        p = ctx1(p, DB_DEPTH_CONTROL, DEPTH_LESS);
        /* Quad 1: 32-bit indices, base vertex 4. */
        p = vs_user_data(p, fetch, table, 4);
        p = draw_indexed(p, 1, 6, quad32);
        /* Quads 2 and 3: one strip draw, restarted between them. */
        p = ctx1(p, VGT_MULTI_PRIM_IB_RESET_EN, 1u);
        p = primitive(p, PRIM_TRIANGLE_STRIP);
        p = vs_user_data(p, fetch, table, 8);
        p = draw_indexed(p, 0, 9, strips16);
        p = ctx1(p, VGT_MULTI_PRIM_IB_RESET_EN, 0u);
        p = primitive(p, PRIM_TRIANGLE_LIST);
        /* Quad 4: three instances. */
        p = packet1(p, PM4_NUM_INSTANCES, 3u);
        p = vs_user_data(p, fetch, table, 16);
        p = draw_indexed(p, 0, 6, quad16);
        p = packet1(p, PM4_NUM_INSTANCES, 1u);
        /* Quad 6 in front of quad 1 (32-bit indices), quad 7 behind it, quad 8 blended. */
        p = vs_user_data(p, fetch, table, 24);
        p = draw_indexed(p, 1, 6, quad32);
        p = vs_user_data(p, fetch, table, 28);
        p = draw_indexed(p, 0, 6, quad16);
        p = ctx1(p, CB_BLEND0_CONTROL, BLEND_ALPHA);
        p = vs_user_data(p, fetch, table, 32);
        p = draw_indexed(p, 0, 6, quad16);
        p = ctx1(p, CB_BLEND0_CONTROL, 0u);
        /* Quad 5: textured through the resource table. */
        check(sceGnmSetPsShader350(p, 40, ps_tex_regs) == 0, 12);
        p += 40;
        const u32 resource_pointer[2] = {(u32)(u64)resources, (u32)((u64)resources >> 32)};
        p = set_regs(p, PM4_SET_SH_REG, SPI_SHADER_USER_DATA_PS_0, resource_pointer, 2);
        p = vs_user_data(p, fetch, table, 20);
        p = ctx1(p, DB_DEPTH_CONTROL, DEPTH_NEVER);
        p = draw_indexed(p, 0, 6, quad16);
        p = ctx1(p, DB_DEPTH_CONTROL, DEPTH_LESS);
        p = draw_indexed(p, 0, 6, quad16);

        if (frame == COPY_FRAME) {
            u32 sharps[8];
            make_vsharp(sharps, (u64)video.buffers[buffer ^ 1u], 4u, WIDTH * HEIGHT, 10u, 0u, 7u);
            make_vsharp(sharps + 4, display, 4u, WIDTH * HEIGHT, 10u, 0u, 7u);
            /* 64 elements of 4 bytes per group. */
            p = dispatch(p, cs_copy_regs, sharps, WIDTH * HEIGHT / 64u);
        }
        if (frame == CLEAR_FRAME) {
            /* 128 elements of 4 bytes per group. */
            const u32 groups = WIDTH * HEIGHT / 128u;
            u32 sharps[8];
            make_vsharp(sharps, (u64)clear_value, 0u, 16u, 4u, 7u, 7u);
            /* The depth target as 32-bit floats: a depth image is never cleared as a colour
             * image, so this one runs as written. */
            make_vsharp(sharps + 4, (u64)(memory + DEPTH_OFFSET), 4u, WIDTH * HEIGHT, 4u, 7u, 7u);
            p = dispatch(p, cs_regs, sharps, groups);
            /* The display buffer as 8_8_8_8 unorm. */
            make_vsharp(sharps + 4, display, 4u, WIDTH * HEIGHT, 10u, 0u, 7u);
            p = dispatch(p, cs_regs, sharps, groups);
            /* The witness quad, depth-tested (less) against the depth the shader wrote. */
            check(sceGnmSetPsShader350(p, 40, ps_regs) == 0, 12);
            p += 40;
            p = vs_user_data(p, fetch, table, CLEAR_WITNESS * 4u);
            p = draw_indexed(p, 0, 6, quad16);
            /* The copy shader from the texture into the display buffer's first TEX * TEX pixels:
             * a copy between images of different sizes is no image copy, so this one runs as
             * written and leaves the complement of the texture there. */
            make_vsharp(sharps, (u64)texture, 4u, TEX * TEX, 10u, 0u, 7u);
            make_vsharp(sharps + 4, display, 4u, TEX * TEX, 10u, 0u, 7u);
            p = dispatch(p, cs_copy_regs, sharps, TEX * TEX / 64u);
        }
        if (frame == META_FRAME) {
            u32 sharps[8];
            make_vsharp(sharps, cmask, 4u, 64u, 4u, 4u, 4u);
            make_vsharp(sharps + 4, cmask, 4u, 64u, 4u, 4u, 4u);
            check(sceGnmSetPsShader350(p, 40, ps_regs) == 0, 12);
            p += 40;
            /* Before the target has a CMASK surface nothing tracks it: this one runs. */
            p = dispatch(p, cs_meta_regs[0], sharps, 1);
            /* The target's first pass with the CMASK surface clears it (fast clear pending). */
            p = color_target(p, display, cmask);
            for (u32 i = 0; i < 4; ++i) {
                if (i > 0) {
                    p = dispatch(p, cs_meta_regs[i - 1u], sharps, 1);
                }
                p = vs_user_data(p, fetch, table, (META_QUADS + i) * 4u);
                p = draw_indexed(p, 0, 6, quad16);
            }
        }
        if (movie) {
            /* The luma plane (bytes, untyped), the display buffer as a 2D storage image
             * (8_8_8_8 unorm, linear aligned), the plane's pitch. */
            u32 user[13];
            make_vsharp(user, (u64)movie_frame, 0u, movie_pitch * MOVIE_HEIGHT, 4u, 4u, 4u);
            make_tsharp(user + 4, display, WIDTH, HEIGHT);
            user[12] = movie_pitch;
            p = dispatch2(p, cs_video_regs, user, 13, MOVIE_WIDTH / 8u, MOVIE_HEIGHT / 8u);
        }
        submit_and_flip(&video, dcb, p, DCB_BYTES, buffer, frame);
    }
    if (bad_buffers) {
        /* The ring base error of the graphics driver (after the frames, whose null indirect
         * buffers come first). */
        u32* read_pointer = (u32*)(memory + TABLE_OFFSET + 0x200);
        check(sceGnmMapComputeQueue(0, 0, (void*)0, 1024, read_pointer) == (s32)0x80D17003, 37);
    }
    close_display_and_exit(&video);
}
