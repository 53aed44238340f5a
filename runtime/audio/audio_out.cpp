/*
 * Runs the console's audio output ports: open checks frame count, rate, format and port type,
 * takes the first free slot in that type's slot range and attaches either an SDL queued device or
 * the silent timer sink. Each output mixes the caller's buffer through the port's volumes and
 * channel order into the port's scratch buffer, blocks the caller against a per-port deadline, and
 * queues the result on the device. table_lock guards slot allocation and the global init, backend
 * and speaker state, while each port's own mutex guards its fields. Open and close take table_lock
 * before the port mutex. sceAudioOutInit must succeed before any open.
 */
#include "runtime/audio/audio_out.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <SDL2/SDL.h>
#include <emmintrin.h>

#include "runtime/common/resolver_table.h"
#include "runtime/compat/compat.h"

namespace runtime::audio {

namespace {

// The counts in kPortTypes add up to this: 8+1+4+4+4+2+2 = 25.
constexpr int kPortCount = 25;
// kSilence has the same size, so a silence lead-in never needs more than one array.
constexpr std::size_t kMixBytes = 65536; // 2048 frames x 8 channels x 4 bytes

// All codes are negative as int32, while handles and sample counts are not, so callers can tell
// failure by sign.
constexpr std::int32_t kErrNotOpened = static_cast<std::int32_t>(0x80260001u);
constexpr std::int32_t kErrInvalidPort = static_cast<std::int32_t>(0x80260003u);
constexpr std::int32_t kErrInvalidPointer = static_cast<std::int32_t>(0x80260004u);
constexpr std::int32_t kErrPortFull = static_cast<std::int32_t>(0x80260005u);
constexpr std::int32_t kErrInvalidSize = static_cast<std::int32_t>(0x80260006u);
constexpr std::int32_t kErrInvalidFormat = static_cast<std::int32_t>(0x80260007u);
constexpr std::int32_t kErrInvalidRate = static_cast<std::int32_t>(0x80260008u);
constexpr std::int32_t kErrInvalidVolume = static_cast<std::int32_t>(0x80260009u);
constexpr std::int32_t kErrInvalidType = static_cast<std::int32_t>(0x8026000Au);
constexpr std::int32_t kErrAlreadyInit = static_cast<std::int32_t>(0x8026000Eu);
constexpr std::int32_t kErrNotInit = static_cast<std::int32_t>(0x8026000Fu);

// Channels by data format, and the destination of each source channel for the
// 8-channel formats that are not in standard order.
constexpr int kFormatChannels[8] = {1, 2, 8, 1, 2, 8, 8, 8};
// Example: source channel 4 is written to slot 6 and source 6 to slot 4, so the pairs 4-5 and 6-7
// trade places.
constexpr int kRemap[8] = {0, 1, 2, 3, 6, 7, 4, 5};
// All-zero bytes are silence for both 16-bit and float samples, so one array serves both kinds of
// port.
const std::uint8_t kSilence[kMixBytes] = {};

// Each port type owns the contiguous slots [first, first + count), and the ranges below cover
// 0..24 with no overlap.
struct PortType {
    int type;
    int first;
    int count;
};
constexpr PortType kPortTypes[] = {
    {0, 0, 8}, {1, 8, 1}, {2, 9, 4}, {3, 13, 4}, {4, 17, 4}, {126, 21, 2}, {127, 23, 2},
};

struct AudioPort {
    int in_use = 0;
    int type = 0;
    int channels = 0;
    int is_float = 0;
    int frames = 0;
    int bytes_per_sample = 0;
    // Set only for formats 6 and 7; the other 8-channel formats go through kRemap.
    int standard_order = 0;
    // 32768 is unity gain, set for every channel at open.
    int volume[8] = {};
    SDL_AudioDeviceID device = 0; // 0: the timer sink
    // Pacing-clock time in nanoseconds before which the next paced output may not return; 0 means
    // not yet started.
    std::uint64_t deadline = 0;
    // Nanoseconds added to the deadline after each queued buffer, chosen again every 32 buffers
    // from the device queue depth.
    std::int64_t drift = 0;
    int window_min_queued = 0;
    int window_buffers = 0;
    std::uint64_t last_output_us = 0;
    std::mutex mutex;
    std::FILE* dump = nullptr;
    int stats = 0;
    std::uint64_t stats_start = 0;
    std::uint64_t stats_prev = 0;
    std::uint64_t stats_max_gap = 0;
    std::uint32_t stats_starved = 0;
    std::uint32_t stats_buffers = 0;
    // Sentinel larger than any real queue size, so the first measured value always replaces it.
    int stats_min_queued = 0x40000000;
    std::unique_ptr<std::uint8_t[]> mix; // kMixBytes, allocated at open
};

// Guards in_use, initialized, sdl_ready and speaker_count.
std::mutex table_lock;
AudioPort ports[kPortCount];
bool initialized = false;
// -1 means not yet decided, 0 means the timer sink, 1 means SDL audio is up.
int sdl_ready = -1;
// -1 until SpeakerCount first computes it; after that it is cached.
int speaker_count = -1;
std::atomic<std::size_t> ports_opened{0};
std::atomic<std::size_t> buffers_out{0};

std::uint64_t HostNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// Held as atomics so tests can swap the clock while other threads read it, without taking a lock.
std::atomic<std::uint64_t (*)()> clock_now{&HostNowNs};
std::atomic<void (*)(std::uint64_t)> clock_sleep{&compat_sleep_ns};

std::uint64_t Now() {
    return clock_now.load(std::memory_order_relaxed)();
}

// Linear scan over the seven entries; null means the type is not supported.
const PortType* FindType(int type) {
    for (const PortType& t : kPortTypes) {
        if (t.type == type) {
            return &t;
        }
    }
    return nullptr;
}

// Handles are 0x20000000 + (type << 16) + slot, so bits 24-29 must read 0x20. For example, type 1
// in slot 8 gives 0x20010008. The type byte is not checked here; LockPort compares it with the
// port.
bool ValidHandle(std::int32_t handle) {
    const auto h = static_cast<std::uint32_t>(handle);
    return ((h >> 24) & 0x3F) == 0x20 && (h & 0xFF) < kPortCount;
}

// Decides once whether SDL audio is used. Called with table_lock held.
void DecideBackend() {
    // Runs at most once until ResetForTest puts sdl_ready back to -1.
    if (sdl_ready != -1) {
        return;
    }
    // VT_AUDIO=none forces the timer sink; any other value, or no value, tries SDL.
    const char* mode = std::getenv("VT_AUDIO");
    if (mode != nullptr && std::strcmp(mode, "none") == 0) {
        sdl_ready = 0;
    } else {
        sdl_ready = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0 ? 1 : 0;
    }
    const char* driver = sdl_ready == 1 ? SDL_GetCurrentAudioDriver() : nullptr;
    std::printf("Runtime: audio backend %s\n", driver != nullptr ? driver : "timer (silent)");
}

// Callers hold table_lock, which guards the cached value and DecideBackend.
int SpeakerCount() {
    if (speaker_count >= 0) {
        return speaker_count;
    }
    int found = 0;
    const char* forced = std::getenv("VT_AUDIO_CHANNELS");
    // atoi yields 0 for a missing or non-numeric value, and 0 falls through to asking the device.
    const int forced_count = forced != nullptr ? std::atoi(forced) : 0;
    if (forced_count != 0) {
        found = forced_count;
    } else {
        DecideBackend();
        if (sdl_ready == 1) {
            SDL_AudioSpec audio_spec{};
            char* name = nullptr;
            if (SDL_GetDefaultAudioInfo(&name, &audio_spec, 0) == 0) {
                found = audio_spec.channels;
            }
            SDL_free(name);
        }
    }
    // Rounds down to a layout the game can be told about: 0 or 4 give 2, 6 or 7 give 6, and 8 or
    // more give 8. A failed device query leaves found at 0, which gives 2.
    speaker_count = found < 6 ? 2 : (found < 8 ? 6 : 8);
    std::printf("Runtime: audio output reports %d speaker channels to the game (device has %d)\n",
                speaker_count, found);
    return speaker_count;
}

// Callers hold the port mutex. The mix buffer stays allocated so the next open of this slot reuses
// it.
void ClosePort(AudioPort& port) {
    if (port.device != 0) {
        SDL_CloseAudioDevice(port.device);
        port.device = 0;
    }
    if (port.dump != nullptr) {
        std::fclose(port.dump);
        port.dump = nullptr;
    }
    port.in_use = 0;
}

// Mixes one buffer with the port's volumes and channel order into port.mix.
void Mix(AudioPort& port, const void* samples, std::size_t bytes) {
    const int channels = port.channels;
    const bool remap = channels == 8 && !port.standard_order;
    // A remapped port never takes the memcpy path, even at unity volume, because its channels must
    // still move.
    bool unity = !remap;
    for (int j = 0; j < channels && unity; ++j) {
        unity = port.volume[j] == 32768;
    }
    if (unity) {
        std::memcpy(port.mix.get(), samples, bytes);
        return;
    }
    float gain[8];
    int destination[8];
    for (int j = 0; j < channels; ++j) {
        // Example: a volume of 16384 gives a gain of 0.5.
        gain[j] = static_cast<float>(port.volume[j]) / 32768.0f;
        destination[j] = remap ? kRemap[j] : j;
    }
    const int frames = port.frames;
    if (!remap) {
        // Channels 1, 2 or 8 divide 8, and a buffer holds a multiple of 256 frames: the
        // gains repeat every 8 samples, which lets the loop run on whole vectors.
        float pattern[8];
        // Example: for stereo with gains g0 and g1 the pattern is g0 g1 g0 g1 g0 g1 g0 g1, and for
        // mono it is g0 eight times. total = frames * channels is then a multiple of 8.
        for (int k = 0; k < 8; ++k) {
            pattern[k] = gain[k % channels];
        }
        const std::size_t total = static_cast<std::size_t>(frames) * channels;
        const __m128 gain_lo = _mm_loadu_ps(pattern);
        const __m128 gain_hi = _mm_loadu_ps(pattern + 4);
        if (port.is_float) {
            const auto* in = static_cast<const float*>(samples);
            auto* out = reinterpret_cast<float*>(port.mix.get());
            for (std::size_t i = 0; i < total; i += 8) {
                _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(in + i), gain_lo));
                _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_loadu_ps(in + i + 4), gain_hi));
            }
        } else {
            // Each sample to float, scaled, truncated back: what the scalar form does; the
            // products never leave the 16-bit range (gains are at most 1), so the
            // saturating pack changes nothing.
            const auto* in = static_cast<const std::int16_t*>(samples);
            auto* out = reinterpret_cast<std::int16_t*>(port.mix.get());
            for (std::size_t i = 0; i < total; i += 8) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
                // Unpacking v with itself puts each sample in the high half of a 32-bit lane, and
                // the arithmetic shift by 16 sign-extends it.
                const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
                const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
                // The truncating conversion rounds toward zero, as the static_cast in the remap
                // loop does, so both paths give the same samples.
                const __m128i a = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(lo), gain_lo));
                const __m128i b = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(hi), gain_hi));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(a, b));
            }
        }
        return;
    }
    // For remapped 8-channel ports, each frame is scattered sample by sample to its kRemap slot.
    if (port.is_float) {
        const auto* in = static_cast<const float*>(samples);
        auto* out = reinterpret_cast<float*>(port.mix.get());
        for (int i = 0; i < frames; ++i) {
            const float* src = in + static_cast<std::size_t>(i) * channels;
            float* dst = out + static_cast<std::size_t>(i) * channels;
            for (int j = 0; j < channels; ++j) {
                dst[destination[j]] = src[j] * gain[j];
            }
        }
    } else {
        const auto* in = static_cast<const std::int16_t*>(samples);
        auto* out = reinterpret_cast<std::int16_t*>(port.mix.get());
        for (int i = 0; i < frames; ++i) {
            const std::int16_t* src = in + static_cast<std::size_t>(i) * channels;
            std::int16_t* dst = out + static_cast<std::size_t>(i) * channels;
            for (int j = 0; j < channels; ++j) {
                dst[destination[j]] =
                    static_cast<std::int16_t>(static_cast<float>(src[j]) * gain[j]);
            }
        }
    }
}

// Gathers timing for five-second windows of the pacing clock. The expected count 240000 / frames
// is 5 s * 48000 / frames; for example, 256 frames gives 937.
void Statistics(AudioPort& port, int slot, std::uint64_t now) {
    // The first buffer after open or a report only starts the window, so no gap is measured
    // against a stale time.
    if (port.stats_buffers == 0 && port.stats_start == 0) {
        port.stats_start = now;
        port.stats_min_queued = 0x40000000;
    } else if (port.stats_prev != 0 && now - port.stats_prev > port.stats_max_gap) {
        port.stats_max_gap = now - port.stats_prev;
    }
    port.stats_prev = now;
    ++port.stats_buffers;
    // Queue depth is known only for SDL devices; timer-sink ports report the sentinel and no
    // starvation.
    if (port.device != 0) {
        const int queued = static_cast<int>(SDL_GetQueuedAudioSize(port.device));
        if (queued < port.stats_min_queued) {
            port.stats_min_queued = queued;
        }
        if (queued == 0) {
            ++port.stats_starved;
        }
    }
    if (now - port.stats_start >= 5000000000ull) {
        std::printf("Audio stats port %d: %u buffers/5s (expected %u), max gap %.2f ms, min queued "
                    "%d bytes, starved %u\n",
                    slot, port.stats_buffers, 240000u / static_cast<unsigned>(port.frames),
                    static_cast<double>(port.stats_max_gap) / 1e6, port.stats_min_queued,
                    port.stats_starved);
        port.stats_start = now;
        port.stats_max_gap = 0;
        port.stats_starved = 0;
        port.stats_buffers = 0;
        port.stats_min_queued = 0x40000000;
    }
}

// Looks a handle up under table_lock and returns its port locked, or an error.
std::int32_t LockPort(std::int32_t handle, AudioPort** out, std::unique_lock<std::mutex>* lock) {
    if (!ValidHandle(handle)) {
        return kErrInvalidPort;
    }
    const int slot = handle & 0xFF;
    // The type byte from bits 16-23, compared with the port's current type below.
    const int type = (handle >> 16) & 0xFF;
    AudioPort& port = ports[slot];
    {
        std::lock_guard table(table_lock);
        if (!port.in_use) {
            return kErrNotOpened;
        }
    }
    *lock = std::unique_lock(port.mutex);
    // Closed (or reopened for another type) between the two locks.
    if (!port.in_use || port.type != type) {
        lock->unlock();
        return kErrNotOpened;
    }
    *out = &port;
    return 0;
}

// With null samples nothing is mixed, paced or queued; only last_output_us moves and the call
// returns 0. With pace false the caller is not made to wait.
std::int32_t OutputPort(std::int32_t handle, const void* samples, bool pace) {
    AudioPort* port = nullptr;
    std::unique_lock<std::mutex> lock;
    if (const std::int32_t error = LockPort(handle, &port, &lock)) {
        return error;
    }
    const int slot = handle & 0xFF;
    // On success the result is the number of sample values, frames * channels.
    const std::int32_t values = port->frames * port->channels;
    if (samples != nullptr) {
        const std::size_t bytes =
            static_cast<std::size_t>(values) * static_cast<std::size_t>(port->bytes_per_sample);
        // One buffer's duration at 48 kHz: 256 frames gives 5,333,333 ns. The correction is 1/32
        // of that (256 frames gives 166,666 ns).
        const std::uint64_t period =
            static_cast<std::uint64_t>(port->frames) * 1000000000ull / 48000ull;
        const std::uint64_t correction =
            static_cast<std::uint64_t>(port->frames) * 1000000000ull / 1536000ull;
        Mix(*port, samples, bytes);
        if (port->dump != nullptr) {
            std::fwrite(port->mix.get(), 1, bytes, port->dump);
        }
        if (port->stats) {
            Statistics(*port, slot, Now());
        }
        if (pace) {
            std::uint64_t now = Now();
            // When the caller is more than 8 periods late, the deadline restarts from now.
            // Otherwise every later call would find itself behind and return at once until it
            // caught up.
            if (port->deadline == 0 || port->deadline + 8 * period < now) {
                port->deadline = now;
            } else {
                auto* sleep = clock_sleep.load(std::memory_order_relaxed);
                // Loops because a sleep can end before the deadline.
                while (now < port->deadline) {
                    sleep(port->deadline - now);
                    now = Now();
                }
            }
            // The next paced call can return no earlier than one period after this deadline.
            port->deadline += period;
        }
        if (port->device != 0) {
            int queued = static_cast<int>(SDL_GetQueuedAudioSize(port->device));
            // When the device holds less than one buffer, one buffer of silence goes in first so
            // playback does not run dry. The queue is then counted as that silence plus this
            // buffer.
            if (queued < static_cast<int>(bytes)) {
                SDL_QueueAudio(port->device, kSilence, static_cast<Uint32>(bytes));
                queued = static_cast<int>(2 * bytes);
            }
            if (port->window_buffers == 0 || queued < port->window_min_queued) {
                port->window_min_queued = queued;
            }
            // Every 32 buffers, the smallest queue depth seen decides the drift. Above 4 buffers
            // the deadline is stretched so the queue drains; below 2 it is shortened; otherwise
            // there is no drift. Example: stereo s16 at 256 frames is 1024 bytes, so a minimum
            // above 4096 bytes adds 166,666 ns per buffer.
            if (++port->window_buffers >= 32) {
                const auto b = static_cast<int>(bytes);
                if (port->window_min_queued > 4 * b) {
                    port->drift = static_cast<std::int64_t>(correction);
                } else if (port->window_min_queued < 2 * b) {
                    port->drift = -static_cast<std::int64_t>(correction);
                } else {
                    port->drift = 0;
                }
                port->window_buffers = 0;
            }
            // Applied once per queued buffer until the next 32-buffer decision.
            port->deadline += static_cast<std::uint64_t>(port->drift);
            SDL_QueueAudio(port->device, port->mix.get(), static_cast<Uint32>(bytes));
        }
        // Counts buffers with samples on both sinks, for runtime_audio_report.
        buffers_out.fetch_add(1, std::memory_order_relaxed);
    }
    // Microseconds on the pacing clock, read back by sceAudioOutGetLastOutputTime.
    port->last_output_us = Now() / 1000;
    return samples != nullptr ? values : 0;
}

} // namespace

// Succeeds once; later calls fail until ResetForTest clears the flag.
std::int32_t sceAudioOutInit() {
    std::lock_guard lock(table_lock);
    if (initialized) {
        return kErrAlreadyInit;
    }
    initialized = true;
    return 0;
}

std::int32_t sceAudioOutOpen(std::int32_t user_id, std::int32_t type, std::int32_t index,
                             std::uint32_t frames, std::uint32_t rate, std::uint32_t param) {
    {
        std::lock_guard lock(table_lock);
        if (!initialized) {
            return kErrNotInit;
        }
    }
    // Example: 1024 frames passes, while 1000 fails the multiple-of-256 rule.
    if (frames < 256 || frames > 2048 || frames % 256 != 0) {
        return kErrInvalidSize;
    }
    if (rate != 48000) {
        return kErrInvalidRate;
    }
    // The low byte of param selects the format. Formats 0-2 are s16 with 1, 2 or 8 channels, 3-5
    // are the float versions, and 6 and 7 are 8-channel s16 and float in standard order.
    const int format = static_cast<int>(param & 0xFF);
    if (format > 7) {
        return kErrInvalidFormat;
    }
    const PortType* range = FindType(type);
    if (range == nullptr) {
        return kErrInvalidType;
    }
    // Held from the slot search through setup, so two opens cannot claim the same free slot. The
    // port mutex is taken too, so a LockPort that already passed its in_use check waits for a
    // fully set-up port.
    std::unique_lock lock(table_lock);
    int slot = -1;
    for (int i = range->first; i < range->first + range->count; ++i) {
        if (!ports[i].in_use) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        return kErrPortFull;
    }
    AudioPort& port = ports[slot];
    std::lock_guard port_lock(port.mutex);
    port.in_use = 1;
    port.type = type;
    port.channels = kFormatChannels[format];
    port.is_float = (format == 3 || format == 4 || format == 5 || format == 7) ? 1 : 0;
    port.frames = static_cast<int>(frames);
    port.bytes_per_sample = port.is_float ? 4 : 2;
    port.standard_order = (format == 6 || format == 7) ? 1 : 0;
    for (int& v : port.volume) {
        v = 32768;
    }
    port.device = 0;
    port.deadline = 0;
    port.drift = 0;
    port.window_min_queued = 0;
    port.window_buffers = 0;
    port.last_output_us = 0;
    port.dump = nullptr;
    port.stats_start = port.stats_prev = port.stats_max_gap = 0;
    port.stats_starved = port.stats_buffers = 0;
    port.stats_min_queued = 0x40000000;
    // Allocated once per slot and kept after close.
    if (!port.mix) {
        port.mix = std::make_unique<std::uint8_t[]>(kMixBytes);
    }
    DecideBackend();
    if (sdl_ready == 1) {
        SDL_AudioSpec want{};
        want.freq = 48000;
        want.format = port.is_float ? AUDIO_F32LSB : AUDIO_S16LSB;
        want.channels = static_cast<Uint8>(port.channels);
        want.samples = 1024;
        SDL_AudioSpec have{};
        // No format changes are allowed, so SDL converts to the hardware's own format and the
        // returned spec can be ignored. A failed open leaves device at 0, which is the timer sink.
        port.device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (port.device != 0) {
            SDL_PauseAudioDevice(port.device, 0);
        } else {
            std::fprintf(stderr,
                         "Runtime: SDL audio stream failed (%s); port %d uses the timer sink\n",
                         SDL_GetError(), slot);
        }
    }
    port.stats = std::getenv("VT_AUDIO_STATS") != nullptr ? 1 : 0;
    // Example: VT_AUDIO_DUMP=/tmp/a for stereo s16 in slot 1 writes raw mixed samples to
    // /tmp/a.port1.2ch.s16. If fopen fails, dump stays null and nothing is written.
    if (const char* dump = std::getenv("VT_AUDIO_DUMP")) {
        char name[1024];
        std::snprintf(name, sizeof(name), "%s.port%d.%dch.%s", dump, slot, port.channels,
                      port.is_float ? "f32" : "s16");
        port.dump = std::fopen(name, "wb");
    }
    ports_opened.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    std::printf("Runtime: audio port %d opened (type %d, %d ch, %s, %u frames)\n", slot, type,
                port.channels, port.is_float ? "float" : "s16", frames);
    // Example: type 2 in slot 9 gives 0x20020009.
    return slot + (type << 16) + 0x20000000;
}

// The lock order matches open: table_lock, then the port mutex, which waits for any output running
// on the port. Only the slot byte is used, so the type in the handle is not compared.
std::int32_t sceAudioOutClose(std::int32_t handle) {
    if (!ValidHandle(handle)) {
        return kErrInvalidPort;
    }
    AudioPort& port = ports[handle & 0xFF];
    std::lock_guard lock(table_lock);
    if (!port.in_use) {
        return kErrNotOpened;
    }
    std::lock_guard port_lock(port.mutex);
    ClosePort(port);
    return 0;
}

std::int32_t sceAudioOutOutput(std::int32_t handle, const void* samples) {
    return OutputPort(handle, samples, true);
}

// Entries are 16-byte records, each with a 32-bit handle at offset 0 and a 64-bit sample pointer
// at offset 8. Only the first entry is paced, so one call waits one period for all its ports. The
// loop stops at the first error, and otherwise the result is the last port's sample count.
std::int32_t sceAudioOutOutputs(const void* entries, std::uint32_t count) {
    if (entries == nullptr) {
        return kErrInvalidPointer;
    }
    // A count of 0 or above 25 is reported with kErrPortFull.
    if (count < 1 || count > kPortCount) {
        return kErrPortFull;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(entries);
    std::int32_t result = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::int32_t handle;
        std::uint64_t pointer;
        std::memcpy(&handle, bytes + 16 * i, sizeof(handle));
        std::memcpy(&pointer, bytes + 16 * i + 8, sizeof(pointer));
        result = OutputPort(handle, reinterpret_cast<const void*>(pointer), i == 0);
        if (result < 0) {
            return result;
        }
    }
    return result;
}

// Bit i of mask selects channel i, and bits above 7 are ignored. volumes is read only at selected
// indices. Values are checked only against the unity cap of 32768. Channels updated before a
// failing one keep their new values.
std::int32_t sceAudioOutSetVolume(std::int32_t handle, std::int32_t mask,
                                  const std::int32_t* volumes) {
    if (!ValidHandle(handle)) {
        return kErrInvalidPort;
    }
    AudioPort* port = nullptr;
    std::unique_lock<std::mutex> lock;
    if (const std::int32_t error = LockPort(handle, &port, &lock)) {
        return error;
    }
    if (volumes == nullptr) {
        return kErrInvalidPointer;
    }
    for (int i = 0; i < 8; ++i) {
        if ((mask >> i) & 1) {
            if (volumes[i] > 32768) {
                return kErrInvalidVolume;
            }
            port->volume[i] = volumes[i];
        }
    }
    return 0;
}

// Fills a 32-byte record: a 16-bit kind at offset 0, a channel count at byte 2 and a 16-bit volume
// at offset 4, with the rest zero.
std::int32_t sceAudioOutGetPortState(std::int32_t handle, void* state) {
    AudioPort* port = nullptr;
    std::unique_lock<std::mutex> lock;
    if (const std::int32_t error = LockPort(handle, &port, &lock)) {
        return error;
    }
    if (state == nullptr) {
        return kErrInvalidPointer;
    }
    std::uint16_t kind = 1;
    std::uint8_t channels = 0;
    std::int16_t volume = 0;
    switch (port->type) {
    case 2:
    case 3:
        kind = 0x40;
        channels = 1;
        break;
    case 4:
        kind = 4;
        channels = 1;
        volume = 127;
        break;
    default: {
        const int own = port->channels;
        // The port mutex is released before table_lock is taken. Open and close take these locks
        // in the other order, so holding both here could deadlock.
        lock.unlock();
        int count = own;
        if (own >= 3) {
            std::lock_guard table(table_lock);
            // For ports of 3 or more channels, the game is told the speaker layout rather than the
            // port's own count.
            count = SpeakerCount();
        }
        channels = static_cast<std::uint8_t>(count);
        break;
    }
    }
    auto* out = static_cast<std::uint8_t*>(state);
    std::memset(out, 0, 32);
    std::memcpy(out, &kind, sizeof(kind));
    out[2] = channels;
    std::memcpy(out + 4, &volume, sizeof(volume));
    return 0;
}

std::int32_t sceAudioOutGetLastOutputTime(std::int32_t handle, std::uint64_t* time_us) {
    AudioPort* port = nullptr;
    std::unique_lock<std::mutex> lock;
    if (const std::int32_t error = LockPort(handle, &port, &lock)) {
        return error;
    }
    if (time_us == nullptr) {
        return kErrInvalidPointer;
    }
    *time_us = port->last_output_us;
    return 0;
}

namespace {

#define E(name, fn)                                                                                \
    { name, reinterpret_cast<void*>(&fn) }

// Maps each import name to its entry point for runtime_audio_resolve.
const RuntimeEntry kAudioExports[] = {
    E("sceAudioOutInit", sceAudioOutInit),
    E("sceAudioOutOpen", sceAudioOutOpen),
    E("sceAudioOutClose", sceAudioOutClose),
    E("sceAudioOutOutput", sceAudioOutOutput),
    E("sceAudioOutOutputs", sceAudioOutOutputs),
    E("sceAudioOutSetVolume", sceAudioOutSetVolume),
    E("sceAudioOutGetPortState", sceAudioOutGetPortState),
    E("sceAudioOutGetLastOutputTime", sceAudioOutGetLastOutputTime),
};

#undef E

} // namespace

void SetClockForTest(std::uint64_t (*now_ns)(), void (*sleep_ns)(std::uint64_t)) {
    clock_now.store(now_ns != nullptr ? now_ns : &HostNowNs);
    clock_sleep.store(sleep_ns != nullptr ? sleep_ns : &compat_sleep_ns);
}

// Takes table_lock, then each port mutex, the same order as open and close.
void ResetForTest() {
    std::lock_guard lock(table_lock);
    for (AudioPort& port : ports) {
        std::lock_guard port_lock(port.mutex);
        if (port.in_use) {
            ClosePort(port);
        }
    }
    if (sdl_ready == 1) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    sdl_ready = -1;
    speaker_count = -1;
    initialized = false;
}

std::uint32_t QueuedBytesForTest(std::int32_t handle) {
    AudioPort* port = nullptr;
    std::unique_lock<std::mutex> lock;
    if (LockPort(handle, &port, &lock) != 0 || port->device == 0) {
        return 0;
    }
    return SDL_GetQueuedAudioSize(port->device);
}

bool HasDeviceForTest(std::int32_t handle) {
    AudioPort* port = nullptr;
    std::unique_lock<std::mutex> lock;
    return LockPort(handle, &port, &lock) == 0 && port->device != 0;
}

} // namespace runtime::audio

// Normalises the import name with runtime_symbol_or_name before searching the export table.
void* runtime_audio_resolve(const char* canonical_name) {
    if (canonical_name == nullptr) {
        return nullptr;
    }
    return runtime_find_entry(runtime::audio::kAudioExports,
                              runtime_symbol_or_name(canonical_name));
}

// Prints the totals kept by sceAudioOutOpen and OutputPort.
void runtime_audio_report() {
    std::printf("Runtime: audio ports opened=%zu, buffers output=%zu\n",
                runtime::audio::ports_opened.load(), runtime::audio::buffers_out.load());
}
