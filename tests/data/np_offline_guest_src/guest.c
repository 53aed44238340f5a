/* A freestanding guest that plays offline the way a game does: across the NP libraries it
 * creates what it needs and takes each id it was given to the calls that use it, and every
 * answer must be the one a console that is not connected and not signed in gives (ids from
 * each library, the signed-out and not-connected codes, never "not found" or "not
 * initialized" for an id it was just handed). The NP id comparisons follow the online id as a
 * string, then the option and reserved bytes. Some answers depend on the SDK version the
 * game was built with: the guest reads it from its own process parameters, where each of its
 * boot files carries another. The result is the exit status: 42 when every check held, else
 * the number of the first failed check. The test starts the host with online play off. */

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long u64;
typedef long s64;

extern void exit(int status) __attribute__((noreturn));
extern int sceKernelUsleep(u32 microseconds);
extern int sceHttpInit(int net_pool, int ssl_context, u64 pool_size);

extern int sceNpCreateAsyncRequest(const void* param);
extern int sceNpCreateRequest(void);
extern int sceNpCheckNpAvailabilityA(int request, int user);
extern int sceNpWaitAsync(int request, int* result);
extern int sceNpPollAsync(int request, int* result);
extern int sceNpDeleteRequest(int request);
extern int sceNpGetState(int user, u32* state);
extern int sceNpGetNpId(int user, void* np_id);
extern int sceNpCmpNpId(const void* a, const void* b);
extern int sceNpCmpOnlineId(const void* a, const void* b);

extern int sceNpAuthCreateAsyncRequest(const void* param);
extern int sceNpAuthCreateRequest(void);
extern int sceNpAuthGetAuthorizationCodeA(int request, const void* param, void* code, int* issuer);
extern int sceNpAuthGetIdToken(int request, const void* param, void* token);
extern int sceNpAuthWaitAsync(int request, int* result);
extern int sceNpAuthDeleteRequest(int request);

typedef void (*request_callback)(u16 context, u32 request, u16 event, int error, const void* data,
                                 void* arg);
extern int sceNpMatching2Initialize(const void* param);
extern int sceNpMatching2CreateContextA(const void* param, u16* context);
extern int sceNpMatching2ContextStart(u16 context, u64 timeout);
extern int sceNpMatching2GetServerId(u16 context, u16* server);
extern int sceNpMatching2GetRoomDataInternal(u16 context, const void* request, const void* option,
                                             u32* request_id);
extern int sceNpMatching2DestroyContext(u16 context);
extern int sceNpMatching2Terminate(void);

typedef void (*signaling_handler)(u32 context, u32 connection, int event, int error, void* arg);
extern int sceNpSignalingInitialize(s64 pool, int priority, int affinity, s64 stack);
extern int sceNpSignalingCreateContextA(int user, signaling_handler handler, void* arg,
                                        int* context);
extern int sceNpSignalingCreateContext(const void* np_id, signaling_handler handler, void* arg,
                                       int* context);
extern int sceNpSignalingGetConnectionStatus(int context, int connection, int* status, u32* addr,
                                             u16* port);
extern int sceNpSignalingDeleteContext(int context);
extern int sceNpSignalingTerminate(void);

extern int sceNpScoreCreateNpTitleCtx(u32 service_label, const void* np_id);
extern int sceNpScoreCreateRequest(int title_context);
extern int sceNpScoreGetBoardInfo(int request, u32 board, void* board_info, void* option);
extern int sceNpScoreDeleteRequest(int request);
extern int sceNpScoreDeleteNpTitleCtx(int title_context);

extern int sceNpWebApiInitialize(int http_context, u64 pool_size);
extern int sceNpWebApiCreateContextA(int library_context, int user);
extern int sceNpWebApiCreateRequest(int user_context, const char* api_group, const char* path,
                                    int method, const void* content, s64* request);
extern int sceNpWebApiSendRequest(s64 request, const void* data, u64 size);
extern int sceNpWebApiDeleteRequest(s64 request);
extern int sceNpWebApiDeleteContext(int user_context);
extern int sceNpWebApiTerminate(int library_context);

#define SIGNED_OUT ((int)0x80550006)
#define USER_NOT_FOUND ((int)0x80550007)
#define INVALID_ARGUMENT ((int)0x80550003)
#define ID_MISMATCH ((int)0x80550609)
#define NOT_CONNECTED ((int)0x804101e2)
#define WEB_API_OFFLINE ((int)0x80552907)
#define SCORE_INSUFFICIENT_ARGUMENT ((int)0x8055070C)

/* The process parameters (64 bytes), with the SDK version the game was built with 16 bytes
 * in: np_sdk_version, which the build writes into each boot file. */
__asm__(".section .rodata.np_procparam,\"a\",@progbits\n"
        ".balign 16\n"
        ".globl np_procparam\n"
        ".hidden np_procparam\n"
        "np_procparam:\n"
        ".long 64, 0, 0, 0\n"
        ".globl np_sdk_version\n"
        ".hidden np_sdk_version\n"
        ".type np_sdk_version, @object\n"
        ".size np_sdk_version, 4\n"
        "np_sdk_version:\n"
        ".long 0\n"
        ".zero 44\n"
        ".previous\n");
extern const volatile u32 np_sdk_version __attribute__((visibility("hidden")));

/* The linked module that process parameters come with; it has nothing to start. */
__attribute__((section(".kv8mod.text"), used)) int kv8mod_init(u64 a, u64 b, u64 c) {
    (void)a;
    (void)b;
    (void)c;
    return 0;
}

static int failed;

static void check(int ok, int code) {
    if (!ok && !failed) {
        failed = code;
    }
}

/* Records the game fills; static, so they start zeroed without a library call. */
static u64 async_param[3];     /* size 24 */
static u64 auth_code_param[4]; /* size 32; user at 8; two pointers */
static u64 id_token_param[5];  /* size 40; online id pointer; three pointers */
static u8 auth_code[136];
static u8 id_token[4104];
static u64 matching2_init[5];      /* size 40 at offset 32 */
static u64 matching2_context_a[2]; /* user, label; size 16 */
static u64 room_request[1];        /* room id */
static void* request_option[2];    /* callback, argument */
static u8 my_np_id[36];
static u8 np_id_a[36];
static u8 np_id_b[36];

static volatile int heard;
static volatile u32 heard_request;
static volatile u16 heard_event;
static volatile int heard_error = -1;
static volatile const void* heard_data = (const void*)1;

static void on_request(u16 context, u32 request, u16 event, int error, const void* data,
                       void* arg) {
    (void)context;
    if (arg == &heard) {
        heard_request = request;
        heard_event = event;
        heard_error = error;
        heard_data = data;
        heard = heard + 1;
    }
}

static void on_signaling(u32 context, u32 connection, int event, int error, void* arg) {
    (void)context;
    (void)connection;
    (void)event;
    (void)error;
    (void)arg;
}

static void set_np_id(u8* id, const char* online, u8 option0, u8 reserved7) {
    for (int i = 0; i < 36; ++i) {
        id[i] = 0;
    }
    for (int i = 0; i < 16 && online[i] != 0; ++i) {
        id[i] = (u8)online[i];
    }
    id[20] = option0;
    id[24] = 'p';
    id[25] = 's';
    id[26] = '4';
    id[35] = reserved7;
}

static void np_manager(void) {
    async_param[0] = 24;
    const int request = sceNpCreateAsyncRequest(async_param);
    check(request >= 0x20000001 && request <= 0x20000020, 1);
    /* Signed out: the asynchronous check succeeds and its result is signed out. */
    check(sceNpCheckNpAvailabilityA(request, 1) == 0, 2);
    int result = 0;
    check(sceNpWaitAsync(request, &result) == 0 && result == SIGNED_OUT, 3);
    result = 0;
    check(sceNpPollAsync(request, &result) == 0 && result == SIGNED_OUT, 4);
    check(sceNpDeleteRequest(request) == 0, 5);
    const int sync = sceNpCreateRequest();
    check(sync >= 0x20000001 && sync <= 0x20000020, 6);
    check(sceNpCheckNpAvailabilityA(sync, 1) == SIGNED_OUT, 7);
    check(sceNpDeleteRequest(sync) == 0, 8);
    u32 state = 0;
    check(sceNpGetState(1, &state) == 0 && state == 1, 9);
    u8 np_id[36];
    check(sceNpGetNpId(1, np_id) == SIGNED_OUT, 10);
}

static void np_auth(void) {
    async_param[0] = 24;
    const int request = sceNpAuthCreateAsyncRequest(async_param);
    check(request >= 0x10000001 && request <= 0x10000010, 11);
    auth_code_param[0] = 32;
    auth_code_param[1] = 1; /* user 1 */
    auth_code_param[2] = (u64) "client";
    auth_code_param[3] = (u64) "scope";
    int issuer = -1;
    check(sceNpAuthGetAuthorizationCodeA(request, auth_code_param, auth_code, &issuer) == 0, 12);
    int result = 0;
    check(sceNpAuthWaitAsync(request, &result) == 0 && result == SIGNED_OUT, 13);
    check(sceNpAuthDeleteRequest(request) == 0, 14);
    /* The online-id form refuses at once, and the request stays usable. */
    const int sync = sceNpAuthCreateRequest();
    check(sync >= 0x10000001 && sync <= 0x10000010, 15);
    set_np_id(my_np_id, "someone", 0, 0);
    id_token_param[0] = 40;
    id_token_param[1] = (u64)my_np_id;
    id_token_param[2] = (u64) "client";
    id_token_param[3] = (u64) "secret";
    id_token_param[4] = (u64) "scope";
    check(sceNpAuthGetIdToken(sync, id_token_param, id_token) == USER_NOT_FOUND, 16);
    check(sceNpAuthDeleteRequest(sync) == 0, 17);
}

static void matching2(void) {
    matching2_init[4] = 40;
    check(sceNpMatching2Initialize(matching2_init) == 0, 20);
    matching2_context_a[0] = 1;  /* user 1, service label 0 */
    matching2_context_a[1] = 16; /* size */
    u16 context = 0;
    check(sceNpMatching2CreateContextA(matching2_context_a, &context) == 0 && context >= 1 &&
              context <= 10,
          21);
    /* The connection attempt fails as not connected. */
    check(sceNpMatching2ContextStart(context, 10000000) == NOT_CONNECTED, 22);
    u16 server = 0;
    check(sceNpMatching2GetServerId(context, &server) == 0 && server == 1, 23);
    /* A request answered locally: its id at once, then its callback. */
    room_request[0] = 7;
    request_option[0] = (void*)on_request;
    request_option[1] = (void*)&heard;
    u32 request = 0;
    check(sceNpMatching2GetRoomDataInternal(context, room_request, request_option, &request) == 0 &&
              request != 0,
          24);
    for (int i = 0; i < 500 && heard == 0; ++i) {
        sceKernelUsleep(10000);
    }
    check(heard == 1 && heard_request == request && heard_event == 0x010A && heard_error == 0 &&
              heard_data == 0,
          25);
    check(sceNpMatching2DestroyContext(context) == 0, 26);
    check(sceNpMatching2Terminate() == 0, 27);
}

static void signaling(void) {
    check(sceNpSignalingInitialize(0, 0, 0, 0) == 0, 30);
    int context = -1;
    /* A context for a user takes the user's NP id: signed out. */
    check(sceNpSignalingCreateContextA(1, on_signaling, 0, &context) == SIGNED_OUT && context == -1,
          31);
    /* A context for a given NP id is made. */
    set_np_id(my_np_id, "player-1", 0, 0);
    check(sceNpSignalingCreateContext(my_np_id, on_signaling, 0, &context) == 0 && context > 0, 32);
    int status = -1;
    u32 addr = 0;
    u16 port = 0;
    check(sceNpSignalingGetConnectionStatus(context, 1, &status, &addr, &port) == 0 && status == 0,
          33);
    check(sceNpSignalingDeleteContext(context) == 0, 34);
    check(sceNpSignalingTerminate() == 0, 35);
}

static void web_api(void) {
    const int http = sceHttpInit(0, 0, 0x10000);
    check(http > 0, 60);
    const int library = sceNpWebApiInitialize(http, 0x20000);
    check(library >= 1 && library <= 0x7fff, 61);
    const int user = sceNpWebApiCreateContextA(library, 1);
    check(user > 0 && (user >> 16) == library, 62);
    s64 request = 0;
    check(sceNpWebApiCreateRequest(user, "sessionInvitation", "/v1/users/me/invitations", 0, 0,
                                   &request) == 0 &&
              (int)(request >> 32) == user,
          63);
    /* Sending needs the network. */
    check(sceNpWebApiSendRequest(request, 0, 0) == WEB_API_OFFLINE, 64);
    check(sceNpWebApiDeleteRequest(request) == 0, 65);
    check(sceNpWebApiDeleteContext(user) == 0, 66);
    check(sceNpWebApiTerminate(library) == 0, 67);
}

/* The answers that follow the game's SDK version: from 9.00 on user -1 is an invalid
 * argument for the manager's state and NP id (before, the state of nobody and "not found"),
 * and from 2.50 on the board query needs its record (before, a null record does nothing). */
static void sdk_gates(void) {
    const u32 sdk = np_sdk_version;
    u32 state = 7;
    const int got_state = sceNpGetState(-1, &state);
    if (sdk >= 0x9000000) {
        check(got_state == INVALID_ARGUMENT && state == 7, 80);
    } else {
        check(got_state == 0 && state == 1, 80);
    }
    u8 np_id[36];
    check(sceNpGetNpId(-1, np_id) == (sdk >= 0x9000000 ? INVALID_ARGUMENT : USER_NOT_FOUND), 81);
    set_np_id(my_np_id, "player-1", 0, 0);
    const int title = sceNpScoreCreateNpTitleCtx(0, my_np_id);
    check(title > 0, 82);
    const int request = sceNpScoreCreateRequest(title);
    check(request > 0, 83);
    check(sceNpScoreGetBoardInfo(request, 1, 0, 0) ==
              (sdk >= 0x2500000 ? SCORE_INSUFFICIENT_ARGUMENT : 0),
          84);
    check(sceNpScoreDeleteRequest(request) == 0, 85);
    check(sceNpScoreDeleteNpTitleCtx(title) == 0, 86);
}

static void comparisons(void) {
    /* Equal up to a NUL both hold: what follows never counts. */
    set_np_id(np_id_a, "abc", 'o', 0);
    set_np_id(np_id_b, "abc", 'o', 0);
    np_id_b[10] = 'x';
    np_id_b[16] = 'y';
    check(sceNpCmpNpId(np_id_a, np_id_b) == 0, 70);
    check(sceNpCmpOnlineId(np_id_a, np_id_b) == 0, 71);
    /* Case matters. */
    set_np_id(np_id_b, "ABC", 'o', 0);
    check(sceNpCmpNpId(np_id_a, np_id_b) == ID_MISMATCH, 72);
    check(sceNpCmpOnlineId(np_id_a, np_id_b) == ID_MISMATCH, 73);
    /* The option and reserved bytes count for NP ids only. */
    set_np_id(np_id_b, "abc", 'p', 0);
    check(sceNpCmpNpId(np_id_a, np_id_b) == ID_MISMATCH, 74);
    check(sceNpCmpOnlineId(np_id_a, np_id_b) == 0, 75);
    set_np_id(np_id_b, "abc", 'o', 1);
    check(sceNpCmpNpId(np_id_a, np_id_b) == ID_MISMATCH, 76);
    check(sceNpCmpNpId(np_id_a, 0) == INVALID_ARGUMENT, 77);
}

__attribute__((section(".text.entry"), used)) void _start(void* arguments, void (*exit_fn)(void)) {
    (void)arguments;
    (void)exit_fn;
    np_manager();
    np_auth();
    matching2();
    signaling();
    web_api();
    sdk_gates();
    comparisons();
    exit(failed ? failed : 42);
}
