/* A freestanding guest that signs in the way a game does: it registers a state callback,
 * checks callbacks once (the host signed the user in during start-up, so the callback
 * hears user 1 signed in), then reads its NP id and state. The result is the exit
 * status: 42 when every call answered as expected, else the number of the first failed
 * check. Then it records a score (its provisional rank comes back in tmpRank) and reads
 * a range of the board synchronously (the result is the number of records filled). The
 * test starts the host with online play on against a scripted server. */

typedef unsigned int u32;

extern void exit(int status) __attribute__((noreturn));
extern int sceNpRegisterStateCallbackA(void (*callback)(int, u32, void*), void* userdata);
extern int sceNpCheckCallback(void);
extern int sceNpGetNpId(int user, void* np_id);
extern int sceNpGetState(int user, u32* state);
extern int sceNpScoreCreateNpTitleCtxA(u32 service_label, int user);
extern int sceNpScoreCreateRequest(int title_ctx);
extern int sceNpScoreRecordScore(int req, u32 board, long score, const void* comment,
                                 const void* game_info, u32* tmp_rank, const void* compare_date,
                                 void* option);
extern int sceNpScoreGetRankingByRange(int req, u32 board, u32 start, void* ranks,
                                       unsigned long ranks_size, void* comments,
                                       unsigned long comments_size, void* infos,
                                       unsigned long infos_size, unsigned long count,
                                       unsigned long* last_sort_date, u32* total, void* option);

/* One score record as the library fills it (128 bytes). */
struct rank_data {
    char online_id[16];
    unsigned char rest_of_id[20];
    unsigned char reserved[52];
    int pc_id;
    u32 ordinal_rank;
    u32 rank;
    u32 best_rank;
    int game_data_flag;
    unsigned char reserved2[4];
    long score;
    unsigned long record_tick;
};

static struct rank_data ranks[3];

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

    const int ctx = sceNpScoreCreateNpTitleCtxA(0, 1);
    check(ctx > 0, 8);
    const int record = sceNpScoreCreateRequest(ctx);
    check(record > 0, 9);
    u32 tmp_rank = 0;
    check(sceNpScoreRecordScore(record, 3, 4321, 0, 0, &tmp_rank, 0, 0) == 0, 10);
    check(tmp_rank == 7, 11);
    const int query = sceNpScoreCreateRequest(ctx);
    unsigned long sort_date = 0;
    u32 total = 0;
    check(sceNpScoreGetRankingByRange(query, 3, 1, ranks, sizeof(ranks), 0, 0, 0, 0, 3, &sort_date,
                                      &total, 0) == 2,
          12);
    check(total == 2 && ranks[0].online_id[0] == 'a' && ranks[0].rank == 1 &&
              ranks[0].score == 4321 && ranks[1].online_id[0] == 'b' && ranks[1].rank == 2 &&
              ranks[2].rank == 0,
          13);
    exit(failed ? failed : 42);
}
