// Movies played to their end through the movie player's guest-facing exports, bound by
// NID from the HLE symbol table as a game binds them: clips made here with ffmpeg
// (H.264 with AAC, 720 wide, HEVC, 1920x1080), NV12 pictures against ffmpeg's own
// decode, sound against ffmpeg's, buffers, skipping, looping, pausing, and damaged
// files.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_state.h"
#include "core/libraries/avplayer/skip_startup.h"
#include "core/libraries/videodec/vt_movie.h"
#include "core/loader/symbols_resolver.h"
#include "runtime/fs/fs.h"
#include "tests/gpu/quillon/core/libraries/media_clips.h"

namespace {

using namespace Libraries::AvPlayer;
using namespace std::chrono_literals;

// ---- the exports, bound by NID ----

struct Exports {
    // Function pointers with the signatures the guest calls, filled by Bind from the symbol table;
    // an entry is nullptr when its lookup failed.
    AvPlayer* (*Init)(const AvPlayerInitData*);
    s32 (*AddSource)(AvPlayer*, const char*);
    s32 (*Close)(AvPlayer*);
    u64 (*CurrentTime)(AvPlayer*);
    bool (*GetAudioData)(AvPlayer*, AvPlayerFrameInfo*);
    bool (*GetVideoDataEx)(AvPlayer*, AvPlayerFrameInfoEx*);
    bool (*IsActive)(AvPlayer*);
    s32 (*Pause)(AvPlayer*);
    s32 (*Resume)(AvPlayer*);
    s32 (*SetAvSyncMode)(AvPlayer*, u32);
    s32 (*SetLooping)(AvPlayer*, bool);
    s32 (*Stop)(AvPlayer*);
};

// Looks up an export by NID and accepts it only if it is registered under libSceAvPlayer.
// Otherwise it records a non-fatal failure and returns nullptr.
template <typename F>
F Bind(const char* nid) {
    const Core::Loader::Symbol* s = Core::Loader::g_symbols.FindByNid(nid);
    if (s == nullptr || s->library != "libSceAvPlayer") {
        ADD_FAILURE() << "no libSceAvPlayer export " << nid;
        return nullptr;
    }
    // The symbol's address is reinterpreted as F; the caller picks F to match the export.
    return reinterpret_cast<F>(s->address);
}

const Exports& Api() {
    // Built once, on first use, by a function-local static. Registering the library fills
    // g_symbols before any lookup, and all later tests share the bound table.
    static const Exports api = [] {
        RegisterLib(&Core::Loader::g_symbols);
        Exports e{};
        e.Init = Bind<decltype(e.Init)>("aS66RI0gGgo");
        e.AddSource = Bind<decltype(e.AddSource)>("KMcEa+rHsIo");
        e.Close = Bind<decltype(e.Close)>("NkJwDzKmIlw");
        e.CurrentTime = Bind<decltype(e.CurrentTime)>("wwM99gjFf1Y");
        e.GetAudioData = Bind<decltype(e.GetAudioData)>("Wnp1OVcrZgk");
        e.GetVideoDataEx = Bind<decltype(e.GetVideoDataEx)>("JdksQu8pNdQ");
        e.IsActive = Bind<decltype(e.IsActive)>("UbQoYawOsfY");
        e.Pause = Bind<decltype(e.Pause)>("9y5v+fGN4Wk");
        e.Resume = Bind<decltype(e.Resume)>("w5moABNwnRY");
        e.SetAvSyncMode = Bind<decltype(e.SetAvSyncMode)>("k-q+xOxdc3E");
        e.SetLooping = Bind<decltype(e.SetLooping)>("OVths0xGfho");
        e.Stop = Bind<decltype(e.Stop)>("ZC17w3vB5Lo");
        return e;
    }();
    return api;
}

// ---- the clips ----

std::string MainClip() { // H.264 with B-frames and stereo AAC, one second
    // Two B-frames make decode order differ from display order, which the timestamp check in
    // MoviePlaysToItsEnd covers; the sound is 48 kHz stereo.
    return media_test::Clip(
        "av_main.mp4",
        "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000:duration=1",
        "-c:v libx264 -preset veryfast -bf 2 -pix_fmt yuv420p -c:a aac -b:a 96k "
        "-ac 2 -shortest");
}
std::string WideClip() { // 720 wide, no sound
    // 0.4 s at 25 pictures a second is ten pictures.
    return media_test::Clip("av_720.mp4", "-f lavfi -i testsrc=size=720x480:rate=25:duration=0.4",
                            "-c:v libx264 -preset ultrafast -pix_fmt yuv420p");
}
std::string HevcClip() {
    // 360 rows are not a multiple of 16, and the decoded frames report height 368 with crop_bottom
    // 8; the sound is mono at 44100 Hz.
    return media_test::Clip(
        "av_hevc.mp4",
        "-f lavfi -i testsrc2=size=640x360:rate=25:duration=0.4 -f lavfi -i "
        "sine=frequency=660:sample_rate=44100:duration=0.4",
        "-c:v libx265 -preset ultrafast -x265-params log-level=error -tag:v hvc1 "
        "-pix_fmt yuv420p -c:a aac -ac 1 -shortest");
}
// 0.12 s at 25 a second gives three pictures, and the 1080 rows come back as 1088 with crop_bottom
// 8.
std::string FullHdClip() {
    return media_test::Clip("av_1080.mp4",
                            "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=0.12",
                            "-c:v libx264 -preset ultrafast -pix_fmt yuv420p");
}

// ---- the game ----

struct Game {
    // Guards every field below; the callbacks lock it, and so do Count and Ids, because the test
    // reads these fields while playback is under way.
    std::mutex mutex;
    // Every allocation still outstanding, by address, with its size; it must be empty after Close.
    std::map<void*, u32> live;
    // Sizes of texture allocations (picture buffers) in order, and a count of plain ones, the
    // sound buffers in MoviePlaysToItsEnd.
    std::vector<u32> texture_sizes;
    int plain_allocations = 0;
    // The movie's bytes, served by Read and Size when file callbacks are used.
    std::vector<u8> file;
    // Each event's id, paired with the u32 the data points to for WarningId events and 0
    // otherwise.
    std::vector<std::pair<s32, u32>> events;

    // Alignment below 16 is raised to 16, and the size is rounded up to a multiple of 256: 100
    // becomes 256, while 115200 stays 115200. Only the requested bytes are filled with 0xAB, the
    // value BytesBeyondThePictureAreLeftAlone looks for in the padding columns.
    static void* Allocate(void* object, u32 alignment, u32 size, bool texture) {
        auto* g = static_cast<Game*>(object);
        void* p = std::aligned_alloc(alignment < 16 ? 16 : alignment, (size + 255) / 256 * 256);
        std::memset(p, 0xAB, size);
        std::lock_guard lock(g->mutex);
        g->live[p] = size;
        if (texture) {
            g->texture_sizes.push_back(size);
        } else {
            ++g->plain_allocations;
        }
        return p;
    }
    static void* AllocatePlain(void* o, u32 a, u32 s) {
        return Allocate(o, a, s, false);
    }
    static void* AllocateTexture(void* o, u32 a, u32 s) {
        return Allocate(o, a, s, true);
    }
    // Each freed address must still be live, so freeing twice or freeing an unknown address fails
    // the expectation.
    static void Free(void* object, void* memory) {
        auto* g = static_cast<Game*>(object);
        std::lock_guard lock(g->mutex);
        EXPECT_EQ(g->live.erase(memory), 1u);
        std::free(memory);
    }
    // The data is read as a u32 only for warnings; other events store 0.
    static void Event(void* object, s32 id, s32 value, void* data) {
        auto* g = static_cast<Game*>(object);
        std::lock_guard lock(g->mutex);
        g->events.emplace_back(id,
                               id == WarningId && data != nullptr ? *static_cast<u32*>(data) : 0);
    }
    // Open ignores the path and always succeeds, so whatever name AddSource gets, Read serves
    // game.file.
    static s32 Open(void*, const char*) {
        return 1;
    }
    static s32 CloseFile(void*) {
        return 0;
    }
    // Returns the bytes copied: 0 at or past the end, and a short count for the last chunk. With a
    // 1000-byte file, length 400 at position 800 copies 200.
    static s32 Read(void* o, u8* buffer, u64 position, u32 length) {
        auto* g = static_cast<Game*>(o);
        if (position >= g->file.size()) {
            return 0;
        }
        const u64 n = std::min<u64>(length, g->file.size() - position);
        std::memcpy(buffer, g->file.data() + position, n);
        return static_cast<s32>(n);
    }
    static u64 Size(void* o) {
        return static_cast<Game*>(o)->file.size();
    }
    int Count(s32 id) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& e : events) {
            n += e.first == id;
        }
        return n;
    }
    std::vector<s32> Ids() {
        std::lock_guard lock(mutex);
        std::vector<s32> ids;
        for (const auto& e : events) {
            ids.push_back(e.first);
        }
        return ids;
    }
    // Routes the player's memory (plain and texture allocations, both freed through Free) and its
    // events to this Game, and its file access too when file_callbacks is set. Without file
    // callbacks the path is opened through the guest file system. With auto_start set, playback
    // begins after AddSource with no further call, and buffers is the picture-buffer count the
    // player then clamps.
    AvPlayerInitData Data(bool file_callbacks, s32 buffers = 4) {
        AvPlayerInitData d{};
        d.memory_replacement = {this, &AllocatePlain, &Free, &AllocateTexture, &Free};
        if (file_callbacks) {
            d.file_replacement = {this, &Open, &CloseFile, &Read, &Size};
        }
        d.event_replacement = {this, &Event};
        d.auto_start = 1;
        d.num_output_video_framebuffers = buffers;
        return d;
    }
};

// Everything Poll gathered: each picture's info and its bytes without padding, and all sound as
// interleaved 16-bit samples with the last channel count and rate seen.
struct Played {
    std::vector<AvPlayerFrameInfoEx> infos;
    std::vector<std::vector<u8>> pictures;
    std::vector<s16> audio;
    int audio_channels = 0;
    u32 audio_rate = 0;
};

// Polls sound and pictures as a game would until the predicate holds (or the limit).
Played Poll(AvPlayer* player, const std::function<bool(const Played&)>& done,
            std::chrono::milliseconds limit = 20000ms) {
    Played p;
    const auto& api = Api();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each round drains every sound frame available, takes at most one picture, then sleeps 1 ms,
    // so sound is fetched promptly while pictures arrive one per round.
    while (!done(p) && std::chrono::steady_clock::now() < deadline) {
        AvPlayerFrameInfo audio{};
        while (api.GetAudioData(player, &audio)) {
            u16 channels;
            u32 rate;
            u32 size;
            // The details block is read by offset: channel count as u16 at 0, sample rate at 4 and
            // byte size at 8; memcpy avoids unaligned reads.
            std::memcpy(&channels, audio.details, 2);
            std::memcpy(&rate, audio.details + 4, 4);
            std::memcpy(&size, audio.details + 8, 4);
            p.audio_channels = channels;
            p.audio_rate = rate;
            const auto* samples = reinterpret_cast<const s16*>(audio.data);
            // size is in bytes, so size / 2 s16 samples are appended.
            p.audio.insert(p.audio.end(), samples, samples + size / 2);
        }
        AvPlayerFrameInfoEx video{};
        if (api.GetVideoDataEx(player, &video)) {
            // The visible area is pitch minus crop_right by height minus crop_bottom, e.g. 768 -
            // 48 = 720 wide and 368 - 8 = 360 high; ComparePictures requires each stored picture
            // to be width * height * 3 / 2 bytes.
            const u32 width = video.pitch - video.crop_right;
            const u32 height = video.height - video.crop_bottom;
            p.pictures.push_back(
                media_test::Unpitch(video.data, width, height, video.pitch, video.height));
            p.infos.push_back(video);
        }
        std::this_thread::sleep_for(1ms);
    }
    return p;
}
// Overload for end conditions that do not need the gathered data.
Played Poll(AvPlayer* player, const std::function<bool()>& done,
            std::chrono::milliseconds limit = 20000ms) {
    return Poll(
        player, [&](const Played&) { return done(); }, limit);
}

// The reference is ffmpeg's NV12 decode of the whole clip, cut into frames of width * height * 3 /
// 2 bytes (115200 for 320x240). The player must deliver exactly as many pictures, each above 50 dB
// PSNR against its counterpart, so small coding differences pass but wrong or missing pictures do
// not.
void ComparePictures(const std::string& clip, const Played& p, u32 width, u32 height) {
    const std::vector<u8> reference = media_test::ReferenceNv12(clip);
    const std::size_t frame = std::size_t{width} * height * 3 / 2;
    ASSERT_EQ(reference.size() % frame, 0u);
    ASSERT_EQ(p.pictures.size(), reference.size() / frame);
    for (std::size_t i = 0; i < p.pictures.size(); ++i) {
        ASSERT_EQ(p.pictures[i].size(), frame);
        EXPECT_GT(media_test::Psnr(p.pictures[i].data(), reference.data() + i * frame, frame), 50.0)
            << "picture " << i;
    }
}

class AvPlayerPlay : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts with no skip variables and an empty skip list, so whether a movie is
        // skipped does not depend on the tests run before it.
        unsetenv("VT_SKIP_INTRO");
        unsetenv("VT_SKIP_MOVIES");
        ResetSkipListForTest();
        root = media_test::TempDir() + "/fs";
        // Gives the guest file system a temporary root: /app0 maps to root/app0, where tests copy
        // clips to be opened without file callbacks.
        media_test::Run("mkdir -p " + root + "/app0/movie " + root + "/user");
        runtime_file_configure((root + "/app0").c_str(), (root + "/user").c_str());
    }
    void TearDown() override {
        // Every buffer the player allocated through the fixture's Game must have been freed by
        // Close.
        EXPECT_TRUE(game.live.empty()) << "buffers left after the player closed";
    }
    std::string root;
    Game game;
};

// The main case: a movie with sound plays to its end, paced by the sound the game
// fetches; every picture and all the sound arrive, StateStop comes once.
TEST_F(AvPlayerPlay, MoviePlaysToItsEnd) {
    const auto& api = Api();
    const std::string clip = MainClip();
    game.file = media_test::ReadFile(clip);
    ASSERT_FALSE(game.file.empty());
    const AvPlayerInitData data = game.Data(true);
    AvPlayer* player = api.Init(&data);
    ASSERT_NE(player, nullptr);
    // The name is not opened here; the file callbacks serve game.file whatever the path.
    ASSERT_EQ(api.AddSource(player, "/app0/movie/main.mp4"), 0);
    const Played p = Poll(player, [&] { return game.Count(StateStop) > 0; });
    EXPECT_EQ(game.Count(StateStop), 1);
    const std::vector<s32> ids = game.Ids();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), StatePlay);
    EXPECT_EQ(ids.back(), StateStop);
    EXPECT_EQ(game.Count(WarningId), 0);
    EXPECT_FALSE(api.IsActive(player));
    ComparePictures(clip, p, 320, 240);
    for (std::size_t i = 0; i < p.infos.size(); ++i) {
        const AvPlayerFrameInfoEx& f = p.infos[i];
        EXPECT_EQ(f.width, 320u);
        EXPECT_EQ(f.height, 240u);
        EXPECT_EQ(f.pitch, 320u);
        EXPECT_EQ(f.crop_right, 0u);
        EXPECT_EQ(f.luma_bit_depth, 8);
        // At 25 pictures a second each timestamp is i * 40 ms, so pictures come out in display
        // order despite the B-frames.
        EXPECT_EQ(f.timestamp, i * 40); // 25 pictures a second, in order
    }
    // The sound: what ffmpeg decodes from the clip, as interleaved 16-bit stereo.
    EXPECT_EQ(p.audio_channels, 2);
    EXPECT_EQ(p.audio_rate, 48000u);
    media_test::Run("ffmpeg -hide_banner -loglevel error -y -i " + clip +
                    " -map 0:a -f s16le -acodec pcm_s16le " + clip + ".pcm");
    const std::vector<u8> reference = media_test::ReadFile(clip + ".pcm");
    // p.audio counts s16 samples and the reference counts bytes, hence * 2; the sound must match
    // ffmpeg's decode exactly.
    ASSERT_EQ(p.audio.size() * 2, reference.size());
    EXPECT_EQ(std::memcmp(p.audio.data(), reference.data(), reference.size()), 0);
    // The time stays at the movie's end; a stop now sends StateStop again.
    EXPECT_EQ(api.CurrentTime(player), 1000u);
    EXPECT_EQ(api.Stop(player), 0);
    EXPECT_EQ(game.Count(StateStop), 2);
    // Buffers: four pictures (textures) and eight sound buffers.
    EXPECT_EQ(game.texture_sizes, std::vector<u32>(4, 320 * 240 * 3 / 2));
    EXPECT_EQ(game.plain_allocations, 8);
    EXPECT_EQ(api.Close(player), 0);
}

// Opened through the guest file system (no file callbacks), 720 wide: pitch 768, crop
// right 48, the bytes beyond the picture in each row left alone; without sound the
// pictures follow the wall clock.
TEST_F(AvPlayerPlay, HostPathAndSevenHundredTwentyWide) {
    const auto& api = Api();
    // Copied into the guest /app0, so AddSource opens it by guest path through the file system.
    media_test::Run("cp " + WideClip() + " " + root + "/app0/movie/wide.mp4");
    const AvPlayerInitData data = game.Data(false);
    AvPlayer* player = api.Init(&data);
    ASSERT_EQ(api.AddSource(player, "/app0/movie/wide.mp4"), 0);
    const auto start = std::chrono::steady_clock::now();
    const Played p = Poll(player, [&] { return game.Count(StateStop) > 0; });
    // Ten pictures with timestamps 40 ms apart cannot all come out in under 300 ms if they follow
    // the clock.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms); // 10 pictures, 25 a second
    ComparePictures(WideClip(), p, 720, 480);
    for (const AvPlayerFrameInfoEx& f : p.infos) {
        // The graphics side finds the picture through VtMovie.
        const int slot = VtMovie::FindSlot(reinterpret_cast<u64>(f.data));
        ASSERT_GE(slot, 0);
        EXPECT_EQ(VtMovie::frame_width[slot].load(), 720u);
        EXPECT_EQ(VtMovie::frame_height[slot].load(), 480u);
        EXPECT_EQ(f.pitch, 768u);
        EXPECT_EQ(f.crop_right, 48u);
        EXPECT_EQ(f.width, 720u);
        EXPECT_EQ(f.height, 480u);
    }
    EXPECT_TRUE(p.audio.empty());
    EXPECT_EQ(api.Close(player), 0);
}

TEST_F(AvPlayerPlay, BytesBeyondThePictureAreLeftAlone) {
    const auto& api = Api();
    game.file = media_test::ReadFile(WideClip());
    const AvPlayerInitData data = game.Data(true);
    AvPlayer* player = api.Init(&data);
    api.SetAvSyncMode(player, 1);
    ASSERT_EQ(api.AddSource(player, "/app0/movie/wide.mp4"), 0);
    int checked = 0;
    Poll(player, [&] {
        AvPlayerFrameInfoEx f{};
        if (api.GetVideoDataEx(player, &f)) {
            // 480 luma rows plus 240 interleaved chroma rows, each 768 bytes wide; columns 720 to
            // 767 were filled with 0xAB by Allocate and must still hold it.
            for (u32 row = 0; row < 480 + 240; ++row) {
                for (u32 x = 720; x < 768; ++x) {
                    EXPECT_EQ(f.data[row * 768 + x], 0xAB) << row << " " << x;
                }
            }
            ++checked;
        }
        // Stops after four pictures or at the movie's end, whichever comes first; fewer than four
        // fails below.
        return checked >= 4 || game.Count(StateStop) > 0;
    });
    EXPECT_GE(checked, 4);
    EXPECT_EQ(api.Close(player), 0);
}

TEST_F(AvPlayerPlay, HevcWithMonoSound) {
    const auto& api = Api();
    game.file = media_test::ReadFile(HevcClip());
    const AvPlayerInitData data = game.Data(true);
    AvPlayer* player = api.Init(&data);
    ASSERT_EQ(api.AddSource(player, "/app0/movie/hevc.mp4"), 0);
    const Played p = Poll(player, [&] { return game.Count(StateStop) > 0; });
    ComparePictures(HevcClip(), p, 640, 360);
    for (const AvPlayerFrameInfoEx& f : p.infos) {
        EXPECT_EQ(f.height, 368u);
        EXPECT_EQ(f.crop_bottom, 8u);
    }
    EXPECT_EQ(p.audio_channels, 1);
    EXPECT_EQ(p.audio_rate, 44100u);
    EXPECT_FALSE(p.audio.empty());
    EXPECT_EQ(api.Close(player), 0);
}

TEST_F(AvPlayerPlay, FullHdBuffersAndCrop) {
    const auto& api = Api();
    game.file = media_test::ReadFile(FullHdClip());
    const AvPlayerInitData data = game.Data(true, 1); // fewer than two: two buffers
    AvPlayer* player = api.Init(&data);
    api.SetAvSyncMode(player, 1);
    ASSERT_EQ(api.AddSource(player, "/app0/movie/hd.mp4"), 0);
    const Played p = Poll(player, [&] { return game.Count(StateStop) > 0; });
    // Two picture buffers of 1920 * 1088 * 3 / 2 = 3133440 bytes: sized for the coded 1088 rows,
    // not the visible 1080.
    EXPECT_EQ(game.texture_sizes, std::vector<u32>(2, 3133440));
    // 0.12 s at 25 a second is three pictures.
    ASSERT_EQ(p.infos.size(), 3u);
    for (const AvPlayerFrameInfoEx& f : p.infos) {
        EXPECT_EQ(f.width, 1920u);
        EXPECT_EQ(f.height, 1088u);
        EXPECT_EQ(f.pitch, 1920u);
        EXPECT_EQ(f.crop_bottom, 8u);
    }
    ComparePictures(FullHdClip(), p, 1920, 1080);
    EXPECT_EQ(api.Close(player), 0);
}

TEST_F(AvPlayerPlay, BufferCountsAreClamped) {
    const auto& api = Api();
    const std::vector<u8> file = media_test::ReadFile(MainClip());
    // Asking for 0 gives 2 picture and 4 sound buffers, and asking for 40 gives 16 and 32. Sound
    // buffers are twice the picture buffers, as in the main case (4 and 8), and
    // FullHdBuffersAndCrop shows 1 also becomes 2.
    for (const auto& [asked, video, audio] : {std::tuple{0, 2, 4}, std::tuple{40, 16, 32}}) {
        Game g;
        g.file = file;
        const AvPlayerInitData data = g.Data(true, asked);
        AvPlayer* player = api.Init(&data);
        ASSERT_EQ(api.AddSource(player, "/app0/movie/main.mp4"), 0);
        // Allocation is checked once StatePlay has arrived, waiting up to 400 * 5 ms = 2 s.
        for (int i = 0; i < 400 && g.Count(StatePlay) == 0; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        {
            std::lock_guard lock(g.mutex);
            EXPECT_EQ(static_cast<int>(g.texture_sizes.size()), video);
            EXPECT_EQ(g.plain_allocations, audio);
        }
        EXPECT_EQ(api.Close(player), 0);
        // Each local Game is checked right after its own Close, since TearDown only looks at the
        // fixture's.
        EXPECT_TRUE(g.live.empty());
    }
}

TEST_F(AvPlayerPlay, StartupMovieIsSkippedOnce) {
    const auto& api = Api();
    // Copied as 001.mp4 under /app0/movie, which AddSource reports as a start-up movie.
    media_test::Run("cp " + MainClip() + " " + root + "/app0/movie/001.mp4");
    for (int round = 0; round < 2; ++round) {
        Game g;
        const AvPlayerInitData data = g.Data(false);
        AvPlayer* player = api.Init(&data);
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(api.AddSource(player, "/app0/movie/001.mp4"), 0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const Played p = Poll(player, [&] { return g.Count(StateStop) > 0; });
        // The first open is skipped, with only StatePlay then StateStop and no pictures or sound.
        // The second open of the same path plays all 25 pictures, so the skip happens once.
        if (round == 0) {
            EXPECT_NE(out.find("AvPlayer: skipping start-up movie /app0/movie/001.mp4"),
                      std::string::npos);
            EXPECT_TRUE(p.pictures.empty());
            EXPECT_TRUE(p.audio.empty());
            EXPECT_EQ(g.Ids(), (std::vector<s32>{StatePlay, StateStop}));
        } else {
            EXPECT_EQ(p.pictures.size(), 25u); // the second opening plays
        }
        EXPECT_EQ(api.Close(player), 0);
        EXPECT_TRUE(g.live.empty());
    }
}

TEST_F(AvPlayerPlay, LoopingMovieKeepsPlaying) {
    const auto& api = Api();
    game.file = media_test::ReadFile(WideClip());
    const AvPlayerInitData data = game.Data(true);
    AvPlayer* player = api.Init(&data);
    api.SetAvSyncMode(player, 1);
    ASSERT_EQ(api.AddSource(player, "/app0/movie/loop.mp4"), 0);
    // Looping set after AddSource still takes effect. Each wrap sends a WarningId event carrying
    // kWarningLoopingBack, and StateStop never comes.
    ASSERT_EQ(api.SetLooping(player, true), 0);
    // Well past the movie's duration (0.4 s) and the second of grace after it, and three
    // passes of ten pictures with their loops (a busy machine may decode them later than the
    // clock says).
    const auto start = std::chrono::steady_clock::now();
    const Played p = Poll(player, [&](const Played& so_far) {
        return so_far.pictures.size() >= 30 && game.Count(WarningId) >= 3 &&
               std::chrono::steady_clock::now() - start >= 1800ms;
    });
    EXPECT_GE(game.Count(WarningId), 3);
    {
        std::lock_guard lock(game.mutex);
        for (const auto& e : game.events) {
            if (e.first == WarningId) {
                EXPECT_EQ(e.second, kWarningLoopingBack);
            }
        }
    }
    EXPECT_GE(p.pictures.size(), 30u); // three passes of ten pictures
    EXPECT_EQ(game.Count(StateStop), 0);
    // Still active after three passes, because a looping movie does not end.
    EXPECT_TRUE(api.IsActive(player));
    EXPECT_EQ(api.Close(player), 0);
}

TEST_F(AvPlayerPlay, PauseFreezesTheClock) {
    const auto& api = Api();
    game.file = media_test::ReadFile(MainClip());
    const AvPlayerInitData data = game.Data(true);
    AvPlayer* player = api.Init(&data);
    ASSERT_EQ(api.AddSource(player, "/app0/movie/main.mp4"), 0);
    int fetched = 0;
    // Waits, up to about 4 s, for five sound fetches so playback is under way before pausing.
    for (int i = 0; i < 4000 && fetched < 5; ++i) {
        AvPlayerFrameInfo a{};
        if (api.GetAudioData(player, &a)) {
            ++fetched;
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(fetched, 5);
    ASSERT_EQ(api.Pause(player), 0);
    const u64 frozen = api.CurrentTime(player);
    std::this_thread::sleep_for(60ms);
    // While paused the time holds still over 60 ms and no picture is handed out.
    EXPECT_EQ(api.CurrentTime(player), frozen);
    AvPlayerFrameInfoEx video{};
    EXPECT_FALSE(api.GetVideoDataEx(player, &video));
    ASSERT_EQ(api.Resume(player), 0);
    std::this_thread::sleep_for(30ms);
    const u64 later = api.CurrentTime(player);
    // The clock resumes from where it froze: 30 ms later it is at or past the frozen time and
    // under 200 ms beyond it, allowing for scheduling.
    EXPECT_GE(later, frozen);
    EXPECT_LT(later, frozen + 200);
    EXPECT_EQ(api.Close(player), 0);
}

// Damaged and truncated files end the movie (or refuse to open) without a crash.
TEST_F(AvPlayerPlay, DamagedFilesEndCleanly) {
    const auto& api = Api();
    const std::vector<u8> good = media_test::ReadFile(MainClip());
    std::vector<std::vector<u8>> damaged;
    // Four damaged inputs: the first 60% of the file, the file with 4096 bytes from a third of the
    // way in overwritten by a pattern, only the first 100 bytes, and 5000 bytes of 0x47.
    damaged.emplace_back(good.begin(), good.begin() + static_cast<long>(good.size() * 6 / 10));
    std::vector<u8> corrupt = good;
    for (std::size_t i = corrupt.size() / 3; i < corrupt.size() / 3 + 4096; ++i) {
        corrupt[i] = static_cast<u8>(i * 131);
    }
    damaged.push_back(corrupt);
    damaged.emplace_back(good.begin(), good.begin() + 100);
    damaged.emplace_back(std::vector<u8>(5000, 0x47));
    for (const std::vector<u8>& file : damaged) {
        Game g;
        g.file = file;
        const AvPlayerInitData data = g.Data(true);
        AvPlayer* player = api.Init(&data);
        api.SetAvSyncMode(player, 1);
        // AddSource may refuse a file. When it accepts one, the movie must end within the poll
        // limit by StateStop, by a warning, or by going inactive after StatePlay.
        if (api.AddSource(player, "/app0/movie/bad.mp4") == 0) {
            bool ended = false;
            Poll(player, [&] {
                ended = g.Count(StateStop) > 0 || g.Count(WarningId) > 0 ||
                        (g.Count(StatePlay) > 0 && !api.IsActive(player));
                return ended;
            });
            EXPECT_TRUE(ended) << file.size();
        }
        // Close is called whether or not the source opened, and must free every buffer either way.
        EXPECT_EQ(api.Close(player), 0);
        EXPECT_TRUE(g.live.empty());
    }
}

} // namespace
