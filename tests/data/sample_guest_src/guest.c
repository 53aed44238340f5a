/* A small freestanding guest program. It runs natively inside the host, calls
 * kernel and C-library imports, registers exit handlers and exits with 42.
 * A failed check calls kv8_check_failed(code), an import nothing resolves, so the
 * host stops with code 20 and prints the code as the caller's first argument.
 * sample_mode (set in the image by mkboot.py) selects other behaviours; the main
 * boot file (mode 6) also runs the content, user, file, save and trophy checks, and
 * modes 7 and 8 write save files through several descriptors and end without closing
 * the last one (7 through exit, 8 through a restart). Mode 10 is in the middle of
 * rewriting its saves when it says so on standard output, and waits for the player to
 * end the host; modes 11 to 15 save as games do while the player ends the host. */

typedef unsigned long u64;
typedef unsigned int u32;
typedef unsigned long size_t;

extern void _init_env(void);
extern int atexit(void (*function)(void));
extern int __cxa_atexit(void (*function)(void*), void* argument, void* owner);
extern void exit(int status) __attribute__((noreturn));
extern void _exit(int status) __attribute__((noreturn));
extern void __cxa_finalize(void* owner);
extern int __cxa_guard_acquire(u64* guard);
extern void __cxa_guard_release(u64* guard);
extern void __cxa_guard_abort(u64* guard);
extern void __stack_chk_fail(void) __attribute__((noreturn));
extern u64 __stack_chk_guard;
extern void* memset(void* d, int v, size_t n);
extern void* memcpy(void* d, const void* s, size_t n);
extern void* memmove(void* d, const void* s, size_t n);
extern int memcmp(const void* a, const void* b, size_t n);
extern size_t strlen(const char* s);
extern void* __tls_get_addr(const u64* index);
extern void* sceKernelGetProcParam(void);
extern void _sceKernelRtldSetApplicationHeapAPI(void* table);
extern void kv8_check_failed(u64 code) __attribute__((noreturn));
extern u64 kv8_unbound_data;
extern u64 kv8_module_answer(void);
extern int sceSysmoduleLoadModule(u32 id);
extern int sceAppContentInitialize(const void* init, void* boot);
extern int sceAppContentAppParamGetInt(u32 id, int* value);
extern int sceUserServiceGetInitialUser(int* user);
extern int sceUserServiceGetUserName(int user, char* buffer, size_t size);
extern int sceKernelOpen(const char* path, int flags, int mode);
extern long sceKernelWrite(int fd, const void* buffer, size_t size);
extern long sceKernelRead(int fd, void* buffer, size_t size);
extern int sceKernelClose(int fd);
extern int sceKernelStat(const char* path, void* record);
extern int sceKernelFstat(int fd, void* record);
extern long sceKernelGetdents(int fd, void* buffer, size_t size);
extern long sceKernelLseek(int fd, long offset, int whence);
extern int sceKernelFtruncate(int fd, long size);
extern int sceKernelFsync(int fd);
extern int sceKernelRename(const char* from, const char* to);
extern int sceSystemServiceLoadExec(const char* path, char* const* arguments);
extern int sceKernelUsleep(u32 microseconds);
extern int scePthreadMutexInit(u64* mutex, const u64* attr, const char* name);
extern int scePthreadMutexLock(u64* mutex);
extern int scePthreadMutexUnlock(u64* mutex);
extern int scePthreadMutexDestroy(u64* mutex);
extern int sceSaveDataInitialize3(const void* parameters);
extern int sceSaveDataMount2(const void* request, void* result);
extern int sceSaveDataUmount(const void* mount_point);
extern int sceSaveDataSetupSaveDataMemory(int user, size_t size, const void* parameters);
extern int sceSaveDataSetSaveDataMemory(int user, const void* buffer, size_t size, long offset);
extern int sceSaveDataGetSaveDataMemory(int user, void* buffer, size_t size, long offset);
extern int sceNpTrophyCreateContext(int* context, int user, u32 service_label, u64 options);
extern int sceNpTrophyRegisterContext(int context, int handle, u64 options);
extern int sceNpTrophyUnlockTrophy(int context, int handle, int id, int* platinum);

volatile u64 sample_mode = 0;

/* The process parameters: SDK version at offset 16. */
__attribute__((used, aligned(16))) const u32 sample_procparam[16] = {64, 0, 0, 0, 0x05508001};

/* A pointer table that is relocated and then read-only. */
static void check(int ok, u64 code);
__attribute__((used)) void* const ro_table[2] = {(void*)&check, (void*)sample_procparam};

static void* ro_entry(int i) {
    return *(void* const volatile*)&ro_table[i];
}

static u64 order[8];
static int order_count;
static u64 heap_table[4];
static u64 guard_word;
static char big_a[8192];
static char big_b[8192];

static void check(int ok, u64 code) {
    if (!ok) {
        kv8_check_failed(code);
    }
}

static void note(u64 id) {
    if (order_count < 8) {
        order[order_count++] = id;
    }
}

static void handler_last(void) {
    /* Registered first, so it runs last: the others ran newest first, and the one
     * registered during exit ran right after its registrar. */
    static const u64 expected[3] = {3, 2, 4};
    check(order_count == 3 && memcmp(order, expected, sizeof(expected)) == 0, 0xA7E0 + order_count);
}

static void handler_late(void) {
    note(4);
}

static void handler_two(void) {
    note(2);
    check(atexit(handler_late) == 0, 0xA7E2);
}

static void handler_three(void* argument) {
    note((u64)argument);
}

__attribute__((section(".kv8mod.text"))) int kv8mod_init(u64 a, u64 b, u64 c) {
    return sample_mode == 5 ? 7 : (int)(a | b | c);
}

__attribute__((section(".kv8mod.text"))) u64 kv8mod_answer(void) {
    return 0x5EED;
}

__attribute__((aligned(16))) const char kv8mod_tls_image[16] = "module tls data";

static void run_checks(u64* args, void (*exit_callback)(void)) {
    check(args[0] == 1, 1);
    const char* path = (const char*)args[1];
    check(strlen(path) == 15 && memcmp(path, "/app0/eboot.bin", 16) == 0, 2);
    check(args[2] == 0, 3);

    check(__stack_chk_guard != 0 && (__stack_chk_guard & 0xFF) == 0, 4);
    check(ro_entry(0) == (void*)&check && ro_entry(1) == (void*)sample_procparam, 5);

    memset(big_a, 0x5A, sizeof(big_a));
    memcpy(big_b, big_a, sizeof(big_b));
    check(big_b[0] == 0x5A && big_b[8191] == 0x5A, 6);
    memmove(big_b + 1, big_b, 100);
    big_b[0] = 1;
    check(memcmp(big_a, big_b, sizeof(big_a)) < 0 || big_b[0] == 1, 7);
    check(memcmp(big_a + 1, big_b + 1, 100) == 0, 8);

    check(__cxa_guard_acquire(&guard_word) == 1, 9);
    __cxa_guard_release(&guard_word);
    check(__cxa_guard_acquire(&guard_word) == 0, 10);

    _sceKernelRtldSetApplicationHeapAPI(heap_table);
    exit_callback();

    check(atexit((void (*)(void))0) == -1, 11);
    check(atexit(handler_last) == 0, 12);
    check(atexit(handler_two) == 0, 13);
    check(__cxa_atexit(handler_three, (void*)3, (void*)0) == 0, 14);
}

/* Content parameters, the user, a file, a save and a trophy, as a game's start-up would. */
static void run_service_checks(void) {
    check(sceSysmoduleLoadModule(0xB4) == 0, 0x400);
    static const char init_parameter[32] = {0};
    static char boot_parameter[40];
    check(sceAppContentInitialize(init_parameter, boot_parameter) == 0, 0x401);
    int value = -1;
    check(sceAppContentAppParamGetInt(0, &value) == 0 && value == 1, 0x402);

    int user = 0;
    check(sceUserServiceGetInitialUser(&user) == 0 && user == 1, 0x410);
    char name[32];
    check(sceUserServiceGetUserName(user, name, sizeof(name)) == 0 && strlen(name) > 0, 0x411);

    /* /data is the user folder's data folder. */
    static const char text[] = "written by the sample guest";
    int fd = sceKernelOpen("/data/sample.txt", 0x1 | 0x200 | 0x400, 0666);
    check(fd >= 0, 0x420);
    check(sceKernelWrite(fd, text, sizeof(text)) == (long)sizeof(text), 0x421);
    check(sceKernelClose(fd) == 0, 0x422);
    char back[64];
    fd = sceKernelOpen("/data/sample.txt", 0, 0);
    check(fd >= 0, 0x423);
    check(sceKernelRead(fd, back, sizeof(back)) == (long)sizeof(text), 0x424);
    check(memcmp(back, text, sizeof(text)) == 0, 0x425);
    check(sceKernelClose(fd) == 0, 0x426);
    check(sceKernelOpen("/app0/../../etc/passwd", 0, 0) < 0, 0x427);
    u64 stat_record[15];
    memset(stat_record, 0, sizeof(stat_record));
    check(sceKernelStat("/data/sample.txt", stat_record) == 0 && stat_record[9] == sizeof(text),
          0x428);
    check(sceKernelUsleep(10) == 0, 0x429);

    /* A kernel mutex, made, taken, given back and destroyed. */
    u64 mutex = 0;
    check(scePthreadMutexInit(&mutex, 0, "sample") == 0, 0x450);
    check(scePthreadMutexLock(&mutex) == 0, 0x451);
    check(scePthreadMutexUnlock(&mutex) == 0, 0x452);
    check(scePthreadMutexDestroy(&mutex) == 0 && mutex == 2, 0x453);

    /* A save: mount (creating it), write a file into it, unmount. */
    check(sceSaveDataInitialize3(0) == 0, 0x430);
    static const char save_name[] = "SAVE0000";
    u64 request[8];
    memset(request, 0, sizeof(request));
    *(int*)&request[0] = user;
    request[1] = (u64)save_name;
    *(u32*)&request[3] = 2 | 4; /* read-write, create */
    char result[64];
    memset(result, 0, sizeof(result));
    check(sceSaveDataMount2(request, result) == 0, 0x431);
    char path[64];
    size_t n = strlen(result);
    memcpy(path, result, n);
    memcpy(path + n, "/progress.bin", 14);
    fd = sceKernelOpen(path, 0x1 | 0x200 | 0x400, 0666);
    check(fd >= 0, 0x432);
    check(sceKernelWrite(fd, text, 8) == 8, 0x433);
    check(sceKernelClose(fd) == 0, 0x434);
    check(sceSaveDataUmount(result) == 0, 0x435);

    /* The save data memory: a small write in the middle, read back. */
    check(sceSaveDataSetupSaveDataMemory(user, 65536, 0) == 0, 0x436);
    check(sceSaveDataSetSaveDataMemory(user, text, 8, 1000) == 0, 0x437);
    char memory[8];
    check(sceSaveDataGetSaveDataMemory(user, memory, 8, 1000) == 0 && memcmp(memory, text, 8) == 0,
          0x438);

    /* A trophy becomes an achievement. */
    int context = 0;
    check(sceNpTrophyCreateContext(&context, user, 0, 0) == 0, 0x440);
    check(sceNpTrophyRegisterContext(context, 0, 0) == 0, 0x441);
    int platinum = 0;
    check(sceNpTrophyUnlockTrophy(context, 0, 1, &platinum) == 0, 0x442);
}

/* The path of a file in a mounted save: mount point, '/', name. */
static const char* save_path(char* out, const char* mount_point, const char* name) {
    size_t n = strlen(mount_point);
    memcpy(out, mount_point, n);
    out[n] = '/';
    memcpy(out + n + 1, name, strlen(name) + 1);
    return out;
}

/* Whether a listing of the folder has the name, and no name with ".kv8w" in it. */
static int listing_has(const char* folder, const char* wanted) {
    int fd = sceKernelOpen(folder, 0x20000, 0);
    check(fd >= 0, 0x520);
    static unsigned char buffer[4096];
    int found = 0;
    long n;
    while ((n = sceKernelGetdents(fd, buffer, sizeof(buffer))) > 0) {
        for (long off = 0; off < n; off += *(unsigned short*)(buffer + off + 4)) {
            const char* name = (const char*)buffer + off + 8;
            size_t len = buffer[off + 7];
            found |= len == strlen(wanted) && memcmp(name, wanted, len) == 0;
            for (size_t i = 0; i + 5 <= len; ++i) {
                check(memcmp(name + i, ".kv8w", 5) != 0, 0x521);
            }
        }
    }
    check(n == 0 && sceKernelClose(fd) == 0, 0x522);
    return found;
}

/* Mounts the initial user's save of that name read-write, creating it when missing. */
static void mount_save(const char* save_name, char mount_point[64]) {
    int user = 0;
    check(sceUserServiceGetInitialUser(&user) == 0, 0x500);
    check(sceSaveDataInitialize3(0) == 0, 0x501);
    u64 request[8];
    memset(request, 0, sizeof(request));
    *(int*)&request[0] = user;
    request[1] = (u64)save_name;
    *(u32*)&request[3] = 2 | 4;
    memset(mount_point, 0, 64);
    check(sceSaveDataMount2(request, mount_point) == 0, 0x502);
}

/* Save files as a game writes them: a file read by a second descriptor and listed while
 * it is being created, two read-write descriptors of which one writes, and a file written
 * and never closed before the game ends. */
static void run_save_file_checks(int restart) {
    char mount_point[64];
    mount_save("SAVE0001", mount_point);
    char a[64], b[64];
    save_path(a, mount_point, "a.bin");
    save_path(b, mount_point, "b.bin");
    char back[16];
    u64 record[15];

    int w = sceKernelOpen(a, 0x1 | 0x200 | 0x400, 0666);
    check(w >= 0, 0x503);
    check(sceKernelWrite(w, "first", 5) == 5, 0x504);
    int r = sceKernelOpen(a, 0, 0);
    check(r >= 0, 0x505);
    check(sceKernelRead(r, back, sizeof(back)) == 5 && memcmp(back, "first", 5) == 0, 0x506);
    check(sceKernelStat(a, record) == 0 && record[9] == 5, 0x507);
    check(listing_has(mount_point, "a.bin"), 0x508);
    check(sceKernelClose(r) == 0 && sceKernelClose(w) == 0, 0x509);

    int first = sceKernelOpen(a, 0x2, 0);
    int second = sceKernelOpen(a, 0x2, 0);
    check(first >= 0 && second >= 0, 0x50A);
    check(sceKernelWrite(second, "second", 6) == 6, 0x50B);
    check(sceKernelClose(second) == 0, 0x50C);
    check(sceKernelRead(first, back, sizeof(back)) == 6 && memcmp(back, "second", 6) == 0, 0x50D);
    check(sceKernelFstat(first, record) == 0 && record[9] == 6, 0x50E);
    check(sceKernelClose(first) == 0, 0x50F);

    w = sceKernelOpen(b, 0x1 | 0x200 | 0x400, 0666);
    check(w >= 0, 0x510);
    check(sceKernelWrite(w, "kept at exit", 12) == 12, 0x511);
    check(listing_has(mount_point, "b.bin"), 0x512);
    if (restart) {
        sceSystemServiceLoadExec("/app0/eboot.bin", 0);
        check(0, 0x513); /* the restart ends the host */
    }
}

/* Writes a whole file and closes it. */
static void write_file(const char* path, const char* text) {
    int fd = sceKernelOpen(path, 0x1 | 0x200 | 0x400, 0666);
    check(fd >= 0, 0x530);
    check(sceKernelWrite(fd, text, strlen(text)) == (long)strlen(text), 0x531);
    check(sceKernelClose(fd) == 0, 0x532);
}

/* Three saves, then three rewrites in progress when the player ends the host: cut.bin cut
 * and never finished, inplace.bin changed in place and never closed, slow.bin cut and
 * finished half a second later. The game never ends by itself. */
static void run_mid_save(void) {
    char mount_point[64];
    mount_save("SAVE0002", mount_point);
    char cut[64], inplace[64], slow[64];
    save_path(cut, mount_point, "cut.bin");
    save_path(inplace, mount_point, "inplace.bin");
    save_path(slow, mount_point, "slow.bin");
    write_file(cut, "whole old save");
    write_file(inplace, "0123456789");
    write_file(slow, "slow old");

    int a = sceKernelOpen(cut, 0x1 | 0x400, 0);
    check(a >= 0 && sceKernelWrite(a, "new!", 4) == 4, 0x543);
    int b = sceKernelOpen(inplace, 0x2, 0);
    check(b >= 0 && sceKernelWrite(b, "AB", 2) == 2, 0x544);
    int c = sceKernelOpen(slow, 0x1 | 0x400, 0);
    check(c >= 0 && sceKernelWrite(c, "slow ", 5) == 5, 0x545);
    static const char said[] = "sample guest: mid-save\n";
    sceKernelWrite(1, said, sizeof(said) - 1);
    sceKernelUsleep(500000);
    check(sceKernelWrite(c, "new", 3) == 3 && sceKernelClose(c) == 0, 0x546);
    for (;;) {
        sceKernelUsleep(100000);
    }
}

/* A game that keeps one read-write descriptor of its save for the whole session and rewrites
 * the save at each checkpoint (cut, back to the start, the whole save written) without
 * syncing or closing it, and keeps its settings file open after syncing it. The game never
 * ends by itself. */
static void run_checkpoints(void) {
    char mount_point[64];
    mount_save("SAVE0003", mount_point);
    char session[64], settings[64];
    save_path(session, mount_point, "session.bin");
    save_path(settings, mount_point, "settings.bin");
    int s = sceKernelOpen(session, 0x2 | 0x200, 0666);
    check(s >= 0, 0x550);
    static const char* const checkpoints[] = {"checkpoint 1", "checkpoint 2", "checkpoint 3"};
    for (int i = 0; i < 3; ++i) {
        const long n = (long)strlen(checkpoints[i]);
        check(sceKernelFtruncate(s, 0) == 0, 0x551);
        check(sceKernelLseek(s, 0, 0) == 0, 0x552);
        check(sceKernelWrite(s, checkpoints[i], n) == n, 0x553);
        sceKernelUsleep(20000);
    }
    int t = sceKernelOpen(settings, 0x2 | 0x200, 0666);
    check(t >= 0 && sceKernelWrite(t, "volume 7", 8) == 8 && sceKernelFsync(t) == 0, 0x554);
    static const char said[] = "sample guest: checkpoints done\n";
    sceKernelWrite(1, said, sizeof(said) - 1);
    for (;;) {
        sceKernelUsleep(100000);
    }
}

/* A checkpoint finished long before the player ends the host; another save being written when
 * the end begins, for which the end gives the game time; and, while the end waits, the game's
 * next checkpoint begun in the first save (cut, back to the start, four bytes written). The
 * test quits 2.5 s after the first checkpoint. The game never ends by itself. */
static void run_checkpoint_during_quit(void) {
    char mount_point[64];
    mount_save("SAVE0004", mount_point);
    char session[64], other[64];
    save_path(session, mount_point, "session.bin");
    save_path(other, mount_point, "other.bin");
    int s = sceKernelOpen(session, 0x2 | 0x200, 0666);
    check(s >= 0, 0x560);
    check(sceKernelFtruncate(s, 0) == 0 && sceKernelLseek(s, 0, 0) == 0 &&
              sceKernelWrite(s, "checkpoint 1", 12) == 12,
          0x561);
    static const char said[] = "sample guest: checkpoint 1 done\n";
    sceKernelWrite(1, said, sizeof(said) - 1);
    sceKernelUsleep(2000000);
    /* From 2 s to 3 s: the other save, written a byte at a time. */
    int o = sceKernelOpen(other, 0x1 | 0x200 | 0x400, 0666);
    check(o >= 0, 0x562);
    for (int i = 0; i < 10; ++i) {
        check(sceKernelWrite(o, "o", 1) == 1, 0x563);
        sceKernelUsleep(100000);
    }
    /* At 3 s, while the end waits: the next checkpoint begins. */
    check(sceKernelFtruncate(s, 0) == 0 && sceKernelLseek(s, 0, 0) == 0 &&
              sceKernelWrite(s, "chec", 4) == 4,
          0x564);
    static const char begun[] = "sample guest: checkpoint 2 begun\n";
    sceKernelWrite(1, begun, sizeof(begun) - 1);
    for (;;) {
        sceKernelUsleep(100000);
    }
}

/* A save written in steps, as games write their saves: the new save into SAVE.NEW (twenty
 * writes, 50 ms apart), closed, 5 ms later renamed over SAVE.DAT and the folder synced; then (mode
 * 14) the save's second file B.DAT rewritten (five writes, 10 ms apart) and closed. Mode 15 instead
 * rewrites B.DAT without end (a byte every 10 ms). The test closes the window once the guest
 * says it began. The game never ends by itself. */
static void run_save_in_steps(void) {
    char mount_point[64];
    mount_save("SAVE0005", mount_point);
    char dat[64], next[64], b[64];
    save_path(dat, mount_point, "SAVE.DAT");
    save_path(next, mount_point, "SAVE.NEW");
    save_path(b, mount_point, "B.DAT");
    write_file(dat, "old save");
    write_file(b, "old b");
    static const char said[] = "sample guest: saving\n";
    sceKernelWrite(1, said, sizeof(said) - 1);
    if (sample_mode == 15) {
        int fd = sceKernelOpen(b, 0x1 | 0x400, 0);
        check(fd >= 0, 0x570);
        for (;;) {
            check(sceKernelWrite(fd, "b", 1) == 1, 0x571);
            sceKernelUsleep(10000);
        }
    }
    static const char text[] = "new save in 20 parts";
    int fd = sceKernelOpen(next, 0x1 | 0x200 | 0x400, 0666);
    check(fd >= 0, 0x572);
    for (int i = 0; i < 20; ++i) {
        check(sceKernelWrite(fd, text + i, 1) == 1, 0x573);
        sceKernelUsleep(50000);
    }
    check(sceKernelClose(fd) == 0, 0x574);
    sceKernelUsleep(5000);
    check(sceKernelRename(next, dat) == 0, 0x575);
    /* The rename made durable: the save folder's fsync. */
    int folder = sceKernelOpen(mount_point, 0x20000, 0);
    check(folder >= 0 && sceKernelFsync(folder) == 0 && sceKernelClose(folder) == 0, 0x579);
    if (sample_mode == 14) {
        fd = sceKernelOpen(b, 0x1 | 0x400, 0);
        check(fd >= 0, 0x576);
        for (int i = 0; i < 5; ++i) {
            check(sceKernelWrite(fd, "new b" + i, 1) == 1, 0x577);
            sceKernelUsleep(10000);
        }
        check(sceKernelClose(fd) == 0, 0x578);
    }
    static const char saved[] = "sample guest: saved\n";
    sceKernelWrite(1, saved, sizeof(saved) - 1);
    for (;;) {
        sceKernelUsleep(100000);
    }
}

static void run_module_checks(void) {
    check(sceKernelGetProcParam() == (void*)sample_procparam, 0x100);
    check(kv8_module_answer() == 0x5EED, 0x101);
    static const u64 index_a[2] = {2, 7};
    static const u64 index_b[2] = {2, 40};
    const char* p = (const char*)__tls_get_addr(index_a);
    check(memcmp(p, "tls data", 9) == 0, 0x102);
    check(*(const char*)__tls_get_addr(index_b) == 0, 0x103);
}

__attribute__((section(".text.entry"), no_stack_protector)) void
_start(u64* args, void (*exit_callback)(void)) {
    _init_env();
    switch (sample_mode) {
    case 1: /* write into a read-only segment after relocation */
        *(void* volatile*)&ro_table[0] = 0;
        break;
    case 2:
        __stack_chk_fail();
    case 3: /* read a data import nothing resolved */
        check(kv8_unbound_data == 0, 0x300);
        break;
    case 4:
    case 5:
        run_module_checks();
        break;
    case 6:
        run_service_checks();
        break;
    case 7:
    case 8:
    case 9:
        run_save_file_checks(sample_mode == 8);
        if (sample_mode == 9) {
            _exit(42); /* no exit handlers, no close */
        }
        break;
    case 10:
        run_mid_save();
        break;
    case 11:
        run_checkpoints();
        break;
    case 12:
        run_checkpoint_during_quit();
        break;
    case 13:
    case 14:
    case 15:
        run_save_in_steps();
        break;
    default:
        break;
    }
    run_checks(args, exit_callback);
    exit(42);
}
