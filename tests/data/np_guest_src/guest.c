/* A freestanding guest that signs in the way a game does: it registers a state callback,
 * checks callbacks once (the host signed the user in during start-up, so the callback
 * hears user 1 signed in), then reads its NP id and state. The result is the exit
 * status: 42 when every call answered as expected, else the number of the first failed
 * check. The test starts the host with online play on against a scripted server. */

typedef unsigned int u32;

extern void exit(int status) __attribute__((noreturn));
extern int sceNpRegisterStateCallbackA(void (*callback)(int, u32, void*), void* userdata);
extern int sceNpCheckCallback(void);
extern int sceNpGetNpId(int user, void* np_id);
extern int sceNpGetState(int user, u32* state);

static int calls;
static int heard_user = -1;
static u32 heard_state;
static int failed;

static void check(int ok, int code) {
    if (!ok && !failed) {
        failed = code;
    }
}

static void on_state(int user, u32 state, void* userdata) {
    if (userdata == &calls) {
        heard_user = user;
        heard_state = state;
        ++calls;
    }
}

__attribute__((section(".text.entry"), used)) void _start(void* arguments, void (*exit_fn)(void)) {
    (void)arguments;
    (void)exit_fn;
    check(sceNpRegisterStateCallbackA(on_state, &calls) == 1, 1);
    check(sceNpCheckCallback() == 0, 2);
    check(calls == 1 && heard_user == 1 && heard_state == 2, 3);
    check(sceNpCheckCallback() == 0 && calls == 1, 4); /* delivered once */
    unsigned char np_id[36];
    for (int i = 0; i < 36; ++i) {
        np_id[i] = 0xff;
    }
    check(sceNpGetNpId(1, np_id) == 0, 5);
    check(np_id[0] == 'a' && np_id[1] == 'l' && np_id[2] == 'i' && np_id[3] == 'c' &&
              np_id[4] == 'e' && np_id[5] == 0 && np_id[16] == 0 && np_id[35] == 0,
          6);
    u32 state = 0;
    check(sceNpGetState(1, &state) == 0 && state == 2, 7);
    exit(failed ? failed : 42);
}
