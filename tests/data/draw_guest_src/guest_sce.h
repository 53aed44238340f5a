/* What the bundled drawing guests share: the fixed-width types, the console structures and
 * system calls they use, the command-packet opcodes, the helpers that check calls and write
 * register packets and texture descriptors, and the frame loop's set-up and flip: direct memory,
 * the video-out port with its two display buffers, and the submit-flip-wait of each frame. Each
 * guest includes this once, before its own declarations. */

#ifndef KV8_GUEST_SCE_H
#define KV8_GUEST_SCE_H

#include "guest_regs.h"

typedef unsigned long u64;
typedef long s64;
typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef unsigned char u8;

struct BufferAttribute {
    u32 pixel_format, tiling_mode, aspect_ratio, width, height, pitch, option, reserved0;
    u64 reserved1;
};
struct FlipStatus {
    u64 count, process_time, tsc;
    s64 flip_arg;
    u64 submit_tsc, reserved0;
    s32 gc_queue_num, flip_pending_num, current_buffer;
    u32 reserved1;
};
struct KernelEvent {
    u64 ident;
    short filter;
    unsigned short flags;
    u32 fflags;
    u64 data;
    void* udata;
};

extern void exit(int status) __attribute__((noreturn));
extern s32 sceKernelAllocateDirectMemory(s64 start, s64 end, u64 length, u64 alignment, s32 type,
                                         s64* offset);
extern s32 sceKernelMapDirectMemory(void** address, u64 length, s32 protection, s32 flags,
                                    s64 offset, u64 alignment);
extern s32 sceKernelCreateEqueue(void** queue, const char* name);
extern s32 sceKernelWaitEqueue(void* queue, struct KernelEvent* events, s32 max, s32* count,
                               u32* timeout_us);
extern s32 sceVideoOutOpen(s32 user, s32 bus, s32 index, const void* param);
extern void sceVideoOutSetBufferAttribute(struct BufferAttribute* attribute, u32 pixel_format,
                                          u32 tiling_mode, u32 aspect_ratio, u32 width, u32 height,
                                          u32 pitch);
extern s32 sceVideoOutRegisterBuffers(s32 handle, s32 start, void* const* addresses, s32 count,
                                      const struct BufferAttribute* attribute);
extern s32 sceVideoOutAddFlipEvent(void* queue, s32 handle, void* udata);
extern s32 sceVideoOutGetFlipStatus(s32 handle, struct FlipStatus* status);
extern s32 sceVideoOutClose(s32 handle);
extern u32 sceGnmDrawInitDefaultHardwareState350(u32* cmd, u32 size);
extern s32 sceGnmSetVsShader(u32* cmd, u32 size, const u32* vs_regs, u32 modifier);
extern s32 sceGnmSetPsShader350(u32* cmd, u32 size, const u32* ps_regs);
extern s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* const* dcbs, const u32* dcb_sizes,
                                             u32* const* ccbs, const u32* ccb_sizes, u32 handle,
                                             u32 buffer, u32 flip_mode, s64 flip_arg);
extern s32 sceGnmSubmitDone(void);

#define PM4_NOP 0x10u
#define PM4_SET_CONTEXT_REG 0x69u
#define PM4_SET_SH_REG 0x76u
#define PM4_SET_UCONFIG_REG 0x79u

static int failed;

static void check(int ok, int code) {
    if (!ok && !failed) {
        failed = code;
    }
}

static u32 as_word(float f) {
    union {
        float f;
        u32 u;
    } v;
    v.f = f;
    return v.u;
}

static u32 header(u32 opcode, u32 payload) {
    return 0xC0000000u | ((payload - 1u) << 16) | (opcode << 8);
}

/* One register packet of `count` values. */
static u32* set_regs(u32* p, u32 opcode, u32 offset, const u32* values, u32 count) {
    *p++ = header(opcode, count + 1u);
    *p++ = offset;
    for (u32 i = 0; i < count; ++i) {
        *p++ = values[i];
    }
    return p;
}

static u32* ctx1(u32* p, u32 offset, u32 value) {
    return set_regs(p, PM4_SET_CONTEXT_REG, offset, &value, 1);
}

/* The screen, window and viewport scissors of a width x height target, and a viewport of
 * vw x vh pixels at the origin whose depth is z * z_scale + z_offset. */
static u32* screen_state(u32* p, u32 width, u32 height, u32 vw, u32 vh, float z_scale,
                         float z_offset) {
    const u32 screen[2] = {0u, (height << 16) | width};
    p = set_regs(p, PM4_SET_CONTEXT_REG, PA_SC_SCREEN_SCISSOR_TL, screen, 2);
    const u32 window[3] = {0u, 0x80000000u, (height << 16) | width};
    p = set_regs(p, PM4_SET_CONTEXT_REG, PA_SC_WINDOW_OFFSET, window, 3);
    const u32 generic[2] = {0x80000000u, (height << 16) | width};
    p = set_regs(p, PM4_SET_CONTEXT_REG, PA_SC_GENERIC_SCISSOR_TL, generic, 2);
    p = set_regs(p, PM4_SET_CONTEXT_REG, PA_SC_VPORT_SCISSOR_0_TL, generic, 2);
    const u32 depth_range[2] = {as_word(0.0f), as_word(1.0f)};
    p = set_regs(p, PM4_SET_CONTEXT_REG, PA_SC_VPORT_ZMIN_0, depth_range, 2);
    const u32 viewport[6] = {as_word(vw / 2.0f), as_word(vw / 2.0f), as_word(-(vh / 2.0f)),
                             as_word(vh / 2.0f), as_word(z_scale),   as_word(z_offset)};
    return set_regs(p, PM4_SET_CONTEXT_REG, PA_CL_VPORT_XSCALE, viewport, 6);
}

static void copy_words(u32* dst, const u32* src, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        dst[i] = src[i];
    }
}

static u32* packet1(u32* p, u32 opcode, u32 value) {
    *p++ = header(opcode, 1);
    *p++ = value;
    return p;
}

/* Texture descriptor (T#) of a linear aligned 2D width x height 8_8_8_8 unorm texture at
 * `address` whose pitch is its width. */
static void make_tsharp(u32 sharp[8], u64 address, u32 width, u32 height) {
    sharp[0] = (u32)(address >> 8);
    sharp[1] = (u32)((address >> 40) & 0xFFu) | (0xAu << 20);
    sharp[2] = (width - 1u) | ((height - 1u) << 14);
    sharp[3] = 4u | (5u << 3) | (6u << 6) | (7u << 9) | (8u << 20) | (9u << 28);
    sharp[4] = (width - 1u) << 13;
    sharp[5] = 0u;
    sharp[6] = 0u;
    sharp[7] = 0u;
}

/* Sampler descriptor (S#): point sampling clamped to the edge. */
static void make_point_sampler(u32 sharp[4]) {
    sharp[0] = 2u | (2u << 3) | (2u << 6);
    sharp[1] = 0u;
    sharp[2] = 0u;
    sharp[3] = 0u;
}

/* Allocates and maps `bytes` of direct memory that the CPU and the GPU read and write (checks 1
 * to 3); exits with the failed check's number when it gets none. Shader addresses are 40 bits
 * wide, so the mapping must lie below 2^40. */
static unsigned char* map_direct_memory(u64 bytes) {
    s64 offset = -1;
    check(sceKernelAllocateDirectMemory(0, 0x100000000l, bytes, 0x10000, 3, &offset) == 0, 1);
    void* base = 0;
    check(sceKernelMapDirectMemory(&base, bytes, 0x33, 0, offset, 0x10000) == 0, 2);
    if (failed) {
        exit(failed);
    }
    check(((u64)base >> 40) == 0, 3);
    return (unsigned char*)base;
}

/* The video-out port, the queue its flip events arrive on and its two display buffers. */
struct Display {
    s32 handle;
    void* queue;
    void* buffers[2];
};

/* Opens the video-out port, adds its flip event to a new queue and registers the two display
 * buffers `first` and `second`: linear width x height A8B8G8R8 sRGB (checks 4 to 7). */
static void open_display(struct Display* display, void* first, void* second, u32 width,
                         u32 height) {
    display->handle = sceVideoOutOpen(255, 0, 0, 0);
    check(display->handle > 0, 4);
    display->queue = 0;
    check(sceKernelCreateEqueue(&display->queue, "flip") == 0, 5);
    check(sceVideoOutAddFlipEvent(display->queue, display->handle, 0) == 0, 6);
    struct BufferAttribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, 0x80002200u, 1, 0, width, height, width);
    display->buffers[0] = first;
    display->buffers[1] = second;
    check(sceVideoOutRegisterBuffers(display->handle, 0, display->buffers, 2, &attribute) >= 0, 7);
}

/* Ends the command buffer `dcb` (written up to `p`, at most `dcb_bytes` long) with the
 * prepare-flip packet, submits it with a flip of display buffer `buffer` whose argument is
 * `frame`, waits for the flip event and checks the flip's status and the submit's end (checks 13
 * to 17 and 19). Returns the flip's process time. */
static u64 submit_and_flip(const struct Display* display, u32* dcb, u32* p, u32 dcb_bytes,
                           u32 buffer, u32 frame) {
    /* The prepare-flip packet: a 64-dword NOP the driver turns into the flip request. */
    p[0] = header(PM4_NOP, 63);
    p[1] = 0x68750777u;
    for (u32 i = 2; i < 64; ++i) {
        p[i] = 0;
    }
    p += 64;
    check((u32)((unsigned char*)p - (unsigned char*)dcb) <= dcb_bytes, 19);
    u32* const dcbs[1] = {dcb};
    const u32 sizes[1] = {(u32)((p - dcb) * 4)};
    check(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, (u32)display->handle, buffer, 1,
                                            (s64)frame) == 0,
          13);
    struct KernelEvent event;
    s32 count = 0;
    u32 timeout = 5000000;
    check(sceKernelWaitEqueue(display->queue, &event, 1, &count, &timeout) == 0 && count == 1, 14);
    struct FlipStatus status;
    check(sceVideoOutGetFlipStatus(display->handle, &status) == 0, 15);
    check(status.flip_arg == (s64)frame && status.current_buffer == (s32)buffer, 16);
    check(sceGnmSubmitDone() == 0, 17);
    return status.process_time;
}

/* Closes the video-out port (check 18) and exits: 42 when every check held, else the first
 * failed check's number. */
static void close_display_and_exit(const struct Display* display) __attribute__((noreturn));
static void close_display_and_exit(const struct Display* display) {
    check(sceVideoOutClose(display->handle) == 0, 18);
    exit(failed ? failed : 42);
}

#endif
