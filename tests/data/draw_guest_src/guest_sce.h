/* What the bundled drawing guests share: the fixed-width types, the console structures and
 * system calls they use, the command-packet opcodes, and the helpers that check calls and write
 * register packets. Each guest includes this once, before its own declarations. */

#ifndef KV8_GUEST_SCE_H
#define KV8_GUEST_SCE_H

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

static void copy_words(u32* dst, const u32* src, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        dst[i] = src[i];
    }
}

#endif
