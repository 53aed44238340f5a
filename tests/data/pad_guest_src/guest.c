/* A freestanding guest that reads the pad the way a game does, once a frame, until the
 * cross button shows, then checks the rest of the state a test's virtual controller
 * holds (cross and d-pad up pressed, left stick fully left, left stick Y fully down).
 * The result is the exit status: 42 when everything held, else the number of the first
 * failed check. */

typedef unsigned long u64;
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

extern void exit(int status) __attribute__((noreturn));
extern int scePadInit(void);
extern int scePadOpen(int user, int type, int index, const void* parameter);
extern int scePadReadState(int handle, void* state);
extern int scePadRead(int handle, void* states, int count);
extern int scePadGetControllerInformation(int handle, void* info);
extern int scePadClose(int handle);

struct PadState {
    u32 buttons;
    u8 lx, ly, rx, ry, l2, r2;
    u8 pad0[2];
    float orientation[4];
    float motion[6];
    u8 touch_count;
    u8 pad1[23];
    u8 connected;
    u8 pad2[3];
    u64 timestamp;
    u8 pad3[16];
    u8 connected_count;
    u8 pad4[15];
};

static struct PadState state;
static struct PadState states[4];
static u8 info[28];
static int failed;

static void check(int ok, int code) {
    if (!ok && !failed) {
        failed = code;
    }
}

__attribute__((section(".text.entry"), used)) void _start(void* arguments, void (*exit_fn)(void)) {
    (void)arguments;
    (void)exit_fn;
    check(scePadOpen(1, 0, 0, 0) == (int)0x80920005, 1);
    check(scePadInit() == 0, 2);
    int handle = scePadOpen(1, 0, 0, 0);
    check(handle == 1, 3);
    check(scePadOpen(1, 0, 0, 0) == (int)0x80920004, 4);
    int frames = 0;
    do {
        check(scePadReadState(handle, &state) == 0, 5);
        ++frames;
    } while ((state.buttons & 0x4000) == 0 && frames < 200);
    check((state.buttons & 0x4000) != 0, 6);
    check(state.buttons == (0x4000 | 0x10), 7);
    check(state.lx == 0 && state.ly == 255 && state.rx == 128 && state.ry == 128, 8);
    check(state.connected == 1 && state.connected_count == 1, 9);
    check(state.orientation[3] == 1.0f, 10);
    check(scePadRead(handle, states, 0) == (int)0x80920001, 11);
    check(scePadRead(handle, states, 4) == 1 && states[0].buttons == state.buttons, 12);
    check(scePadGetControllerInformation(handle, info) == 0 && info[4] == 0x80 && info[5] == 7, 13);
    check(scePadReadState(2, &state) == (int)0x80920003, 14);
    check(scePadClose(handle) == 0, 15);
    exit(failed ? failed : 42);
}
