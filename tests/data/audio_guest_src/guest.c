/* A freestanding guest that plays a tone through an audio output port: 32 buffers of
 * 256 stereo frames, the right channel at half volume, then 96 buffers (half a second)
 * of silence while the device drains, then it closes the port. SDL's disk driver sleeps
 * a fixed time per buffer, so on a loaded machine it falls behind the port's pace, and
 * closing the port drops what is still queued: the tail is long enough to cover that.
 * The result is the exit status: 42 when every call answered as expected, else the
 * number of the first failed check. The test compares what the device received with
 * the tone. */

typedef unsigned long u64;
typedef unsigned int u32;

extern void exit(int status) __attribute__((noreturn));
extern int sceAudioOutInit(void);
extern int sceAudioOutOpen(int user, int type, int index, u32 frames, u32 rate, u32 param);
extern int sceAudioOutSetVolume(int handle, int mask, const int* volumes);
extern int sceAudioOutOutput(int handle, const void* samples);
extern int sceAudioOutGetLastOutputTime(int handle, u64* time_us);
extern int sceAudioOutClose(int handle);

#define FRAMES 256
#define TONE_BUFFERS 32
#define TAIL_BUFFERS 96

static short buffer[FRAMES * 2];
static short silence[FRAMES * 2];
static const int volumes[8] = {32768, 16384, 0, 0, 0, 0, 0, 0};
static int failed;

static void check(int ok, int code) {
    if (!ok && !failed) {
        failed = code;
    }
}

/* A saw-like tone whose samples are never 0 (odd values from -9999 to 9999). */
static short tone(u32 i) {
    int v = (int)((i * 331u) % 20001u) - 10000;
    return (short)(v | 1);
}

__attribute__((section(".text.entry"), used)) void _start(void* arguments, void (*exit_fn)(void)) {
    (void)arguments;
    (void)exit_fn;
    check(sceAudioOutInit() == 0, 1);
    int port = sceAudioOutOpen(0, 0, 0, FRAMES, 48000, 1);
    check(port == 0x20000000, 2);
    check(sceAudioOutSetVolume(port, 3, volumes) == 0, 3);
    u64 previous = 0;
    for (u32 b = 0; b < TONE_BUFFERS; ++b) {
        for (u32 f = 0; f < FRAMES; ++f) {
            short s = tone(b * FRAMES + f);
            buffer[2 * f] = s;
            buffer[2 * f + 1] = (short)-s;
        }
        check(sceAudioOutOutput(port, buffer) == FRAMES * 2, 4);
        u64 now = 0;
        check(sceAudioOutGetLastOutputTime(port, &now) == 0 && now >= previous, 5);
        previous = now;
    }
    for (u32 b = 0; b < TAIL_BUFFERS; ++b) {
        check(sceAudioOutOutput(port, silence) == FRAMES * 2, 6);
    }
    check(sceAudioOutClose(port) == 0, 7);
    exit(failed ? failed : 42);
}
