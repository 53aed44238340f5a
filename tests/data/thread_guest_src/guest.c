/* A freestanding guest that runs threads with their own static TLS and a fiber.
 * Every thread reaches its thread pointer with the console's load from GS offset
 * 0 (rewritten by the host to its TLS slot), checks the TLS image it was given,
 * writes its own words and reads them back after the others ran. The main thread
 * then runs a fiber twice. The result is the exit status: 42 when every check
 * passed, else the number of the first failed check. */

typedef unsigned long u64;
typedef unsigned int u32;
typedef unsigned char u8;

extern void exit(int status) __attribute__((noreturn));
extern u32 scePthreadCreate(void** thread, void* attr, void* (*entry)(void*), void* argument,
                            const char* name);
extern u32 scePthreadJoin(void* thread, void** value);
extern void* scePthreadSelf(void);
extern u32 scePthreadYield(void);
extern void scePthreadExit(void* value) __attribute__((noreturn));
extern u32 sceFiberInitialize(void* fiber, const char* name,
                              void (*entry)(u64 argument_on_initialize, u64 argument_on_run),
                              u64 argument, void* context, u64 context_size, void* option,
                              u32 build_version);
extern u32 sceFiberRun(void* fiber, u64 argument_on_run, u64* argument_on_return);
extern u32 sceFiberReturnToThread(u64 argument_on_return, u64* argument_on_run);
extern u32 sceFiberFinalize(void* fiber);

#define TLS_TOTAL 64
#define THREADS 4

/* The static TLS image: 16 initialised bytes, the rest of the 64-byte area is zero. */
__attribute__((used, aligned(16))) const u8 guest_tls_image[16] = {
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};

static int failed;

static void check(int ok, int code) {
    if (!ok && !failed) {
        failed = code;
    }
}

static u64 thread_pointer(void) {
    u64 tp;
    __asm__ volatile("movq %%gs:0, %%rax" : "=a"(tp));
    return tp;
}

static u8* tls_area(void) {
    return (u8*)(thread_pointer() - TLS_TOTAL);
}

/* Checks the image and the zero tail; returns 0 when both hold. */
static int tls_fresh(const u8* area) {
    for (int i = 0; i < 16; ++i) {
        if (area[i] != guest_tls_image[i]) {
            return 1;
        }
    }
    for (int i = 16; i < TLS_TOTAL; ++i) {
        if (area[i] != 0) {
            return 2;
        }
    }
    return 0;
}

static void* thread_entry(void* argument) {
    u64 id = (u64)argument;
    u64 tp = thread_pointer();
    if (*(u64*)tp != tp) {
        return (void*)0x100;
    }
    u8* area = tls_area();
    if (tls_fresh(area) != 0) {
        return (void*)0x200;
    }
    u64* word = (u64*)(area + 32);
    *word = 0xABC00 + id;
    area[0] = (u8)id;
    for (int i = 0; i < 50; ++i) {
        scePthreadYield();
    }
    if (*word != 0xABC00 + id || tls_area()[0] != (u8)id || thread_pointer() != tp) {
        return (void*)0x300;
    }
    if (id == 3) {
        scePthreadExit((void*)(0x1000 + id));
    }
    return (void*)(0x1000 + id);
}

static u64 fiber_object[16] __attribute__((aligned(16)));
static u8 fiber_stack[64 * 1024] __attribute__((aligned(16)));
static u64 fiber_seen[4];

static void fiber_entry(u64 init, u64 run) {
    fiber_seen[0] = init;
    fiber_seen[1] = run;
    /* The fiber runs on the thread: same thread pointer, same TLS. */
    fiber_seen[2] = *(u64*)(tls_area() + 40);
    u64 next = 0;
    sceFiberReturnToThread(run + 1, &next);
    fiber_seen[3] = next;
    for (;;) {
        sceFiberReturnToThread(next * 2, &next);
    }
}

__attribute__((section(".text.entry"), used)) void _start(void* arguments, void (*exit_fn)(void)) {
    (void)arguments;
    (void)exit_fn;
    u8* area = tls_area();
    check(tls_fresh(area) == 0, 1);
    *(u64*)(area + 40) = 0x5EED;

    void* threads[THREADS];
    for (u64 i = 0; i < THREADS; ++i) {
        check(scePthreadCreate(&threads[i], 0, thread_entry, (void*)i, "tls-worker") == 0, 2);
    }
    for (u64 i = 0; i < THREADS; ++i) {
        void* value = 0;
        check(scePthreadJoin(threads[i], &value) == 0, 3);
        check(value == (void*)(0x1000 + i), 4 + (int)i);
    }
    /* The main thread's block is untouched by the workers. */
    check(area[0] == 0x10, 8);
    check(*(u64*)(area + 32) == 0, 9);
    /* The main thread is host-owned: joining it gives "no such thread". */
    check(scePthreadJoin(scePthreadSelf(), 0) == 0x80020003u, 10);

    check(sceFiberInitialize(fiber_object, "guest-fiber", fiber_entry, 7, fiber_stack,
                             sizeof(fiber_stack), 0, 0x3500000) == 0,
          11);
    u64 back = 0;
    check(sceFiberRun(fiber_object, 20, &back) == 0, 12);
    check(back == 21, 13);
    check(fiber_seen[0] == 7 && fiber_seen[1] == 20 && fiber_seen[2] == 0x5EED, 14);
    check(sceFiberRun(fiber_object, 30, &back) == 0, 15);
    check(back == 60 && fiber_seen[3] == 30, 16);
    check(sceFiberFinalize(fiber_object) == 0, 17);

    exit(failed ? failed : 42);
}

/* A linked module with nothing to initialise. */
__attribute__((section(".kv8mod.text"), used)) int kv8mod_init(u64 a, u64 b, u64 c) {
    (void)a;
    (void)b;
    (void)c;
    return 0;
}
