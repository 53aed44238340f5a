/*
 * Models an NGS2-style mixer in which a system owns a linked list of racks and each rack owns a
 * fixed array of voices. Every live record's address sits in a registry, so entry points can check
 * the handles they receive. sceNgs2VoiceControl applies chained parameter records that set ports,
 * matrices, events, waveform setup and queued blocks. Each sceNgs2SystemRender call makes one
 * grain: sampler voices read and resample their blocks, routing into mixing voices that run in
 * dependency order, and then a mastering voice is written to the output buffers. Lookups hold the
 * registry lock shared, while creation and destruction hold it exclusively.
 */
#include "runtime/audio/ngs2.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/audio/atrac9.h"
#include "runtime/common/resolver_table.h"
#include "runtime/services/services.h"

namespace runtime::ngs2 {

namespace {

constexpr std::int32_t kErrNullPointer = static_cast<std::int32_t>(0x804A0053u);
constexpr std::int32_t kErrBlocks = static_cast<std::int32_t>(0x804A0151u);
constexpr std::int32_t kErrPortIndex = static_cast<std::int32_t>(0x804A0200u);
constexpr std::int32_t kErrBufferInfo = static_cast<std::int32_t>(0x804A0206u);
constexpr std::int32_t kErrNotSystem = static_cast<std::int32_t>(0x804A0230u);
constexpr std::int32_t kErrRackId = static_cast<std::int32_t>(0x804A0260u);
constexpr std::int32_t kErrNotRack = static_cast<std::int32_t>(0x804A0261u);
constexpr std::int32_t kErrNotVoice = static_cast<std::int32_t>(0x804A0300u);
constexpr std::int32_t kErrVoiceIndex = static_cast<std::int32_t>(0x804A0302u);
constexpr std::int32_t kErrEvent = static_cast<std::int32_t>(0x804A0303u);

constexpr std::uint32_t kTagSystem = 0x53324E47; // "GN2S"
constexpr std::uint32_t kTagRack = 0x52324E47;   // "GN2R"
constexpr std::uint32_t kTagVoice = 0x56324E47;  // "GN2V"

constexpr std::uint32_t kRackSampler = 0x1000;
constexpr std::uint32_t kRackSubmixer = 0x2000;
constexpr std::uint32_t kRackReverb = 0x2001;
constexpr std::uint32_t kRackMastering = 0x3000;

constexpr std::uint32_t kFlagInUse = 1;
constexpr std::uint32_t kFlagPlaying = 2;
constexpr std::uint32_t kFlagPaused = 4;
constexpr std::uint32_t kFlagStopping = 8;

constexpr int kMaxGrain = 1024;
constexpr int kMaxBlocks = 64;
constexpr std::uint32_t kFadeSamples = 480;
constexpr std::uint32_t kNoMatrix = 0xFFFFFFFFu;
constexpr std::uint64_t kBufferSize = 0x4000;

struct Rack;
struct System;

// One output send of a voice. Route adds the voice's output into destination's input, scaled by
// volume and, when matrix names a usable matrix, by its gains. delay and input_index are only
// stored and reported back by sceNgs2VoiceGetPortInfo.
struct Port {
    std::uint32_t matrix = kNoMatrix;
    float volume = 1.0f;
    std::uint32_t delay = 0;
    std::uint32_t input_index = 0;
    struct Voice* destination = nullptr;
};

// One queued region of size bytes at data + offset. skip frames are passed over at its start, a
// nonzero samples caps the frames read, repeat counts extra plays, and user is reported while the
// block plays.
struct Block {
    std::uint64_t data = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t repeat = 0;
    std::uint32_t skip = 0;
    std::uint32_t samples = 0;
    std::uint32_t reserved = 0;
    std::uint64_t user = 0;
};

struct Voice {
    std::uint32_t tag = kTagVoice;
    std::uint32_t index = 0;
    Rack* rack = nullptr;
    std::uint32_t flags = 0;
    std::uint32_t channels = 1;
    Port ports[8];
    // Gains are laid out per destination channel: entry s + c * source_channels scales source
    // channel s into destination channel c. levels holds how many entries of each matrix are
    // filled.
    float matrix[4][64] = {};
    std::uint32_t levels[4] = {};
    // in is a mixing voice's input, cleared each grain and summed into by Route. out is this
    // grain's output, read by Route and WriteBuffer. Both are indexed [channel][frame].
    float in[8][kMaxGrain];
    float out[8][kMaxGrain];
    bool processed = false;
    bool waiting = false; // mixing voices: a sounding, unprocessed voice feeds it
    // Sampler setup.
    std::uint32_t waveform_type = 0;
    // With pitch and the system rate, this sets the resampler's step per output frame.
    std::uint32_t rate = 48000;
    std::uint8_t at9_config[4] = {};
    void* at9 = nullptr;
    Atrac9CodecInfo at9_info{};
    float pitch = 1.0f;
    // Block queue.
    Block queue[kMaxBlocks];
    std::uint32_t queued = 0;
    // Extra plays of queue[0] already finished. read_position counts frames read from the current
    // play.
    std::uint32_t repeats_done = 0;
    double read_position = 0.0;
    std::uint64_t samples_played = 0;
    // Sum of the sizes of blocks fully played, including all repeats. sceNgs2VoiceGetState reports
    // it.
    std::uint64_t finished_bytes = 0;
    std::uint64_t current_user = 0;
    std::uint64_t current_address = 0;
    // ATRAC9 decoding.
    std::uint32_t at9_offset = 0;
    std::uint32_t at9_frames = 0;
    std::uint32_t at9_skipped = 0;
    std::int16_t at9_pcm[kAtrac9MaxFrameSamples] = {};
    std::uint32_t at9_frame_samples = 0;
    std::uint32_t at9_read = 0;
    // Resampler.
    float current[8] = {};
    float next[8] = {};
    double position = 0.0;
    bool started = false;
    bool ended = false;
    // fade counts frames left in the stop ramp. stream marks a voice given appended blocks while
    // playing. starve counts grains rendered with nothing to play.
    std::uint32_t fade = 0;
    bool stream = false;
    std::uint32_t starve = 0;
};

// Voices are built once in sceNgs2RackCreate and the vector is never resized, so voice_count
// equals voices.size() and voice addresses stay valid for the registry and for ports. id decides
// the rack's role: only kRackSampler voices read blocks, and every other id renders as a mixing
// rack.
struct Rack {
    std::uint32_t tag = kTagRack;
    std::uint32_t id = 0;
    System* system = nullptr;
    std::uint8_t buffer_info[64] = {};
    std::uint32_t voice_count = 0;
    std::vector<std::unique_ptr<Voice>> voices;
    Rack* next = nullptr;
    // Set for a submixer named "DuckingTrig". Its voices output silence and route nothing.
    bool ducking = false;
    char name[16] = {};
};

// grain is frames per render, at most kMaxGrain. racks is also the render order. mutex serializes
// rendering with voice control and rack list changes.
struct System {
    std::uint32_t tag = kTagSystem;
    std::uint8_t buffer_info[64] = {};
    std::uint32_t grain = 256;
    std::uint32_t rate = 48000;
    std::mutex mutex;
    Rack* racks = nullptr;
    std::uint64_t renders = 0;
    char name[16] = {};
};

enum class Kind { System, Rack, Voice };

// Every live record, by address. Entry points hold it shared while they use a
// record; creation and destruction hold it exclusively.
std::shared_mutex registry_lock;
std::unordered_map<const void*, Kind> registry;

std::atomic<std::size_t> systems_created{0};
std::atomic<std::size_t> racks_created{0};
std::atomic<std::size_t> voice_events{0};
std::atomic<std::size_t> blocks_queued{0};
std::atomic<std::size_t> blocks_played{0};
std::atomic<std::size_t> renders{0};
std::atomic<std::size_t> voices_mixed{0};
std::atomic<std::size_t> decode_errors{0};

std::atomic<int (*)()> save_probe{&runtime_save_in_progress};

// Going through memcpy lets game records be read at any offset without alignment or aliasing
// concerns.
template <typename T>
T Load(const void* p, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(p) + offset, sizeof(T));
    return value;
}

template <typename T>
void Store(void* p, std::size_t offset, T value) {
    std::memcpy(static_cast<std::uint8_t*>(p) + offset, &value, sizeof(T));
}

// Returns the handle as T only when it is registered with the expected kind. The caller must hold
// registry_lock.
template <typename T>
T* Find(const void* handle, Kind kind) {
    const auto it = registry.find(handle);
    if (it == registry.end() || it->second != kind) {
        return nullptr;
    }
    return static_cast<T*>(const_cast<void*>(handle));
}

const char* TraceVariable() {
    // The environment is read once, on first use, so later changes have no effect.
    static const char* value = std::getenv("VT_NGS2_TRACE");
    return value;
}

const char* EventsVariable() {
    static const char* value = std::getenv("VT_NGS2_EVENTS");
    return value;
}

// The name is the 15 bytes at offset 8 of the option record and is always terminated. With no
// option it is empty.
void CopyName(char (&name)[16], const void* option) {
    std::memset(name, 0, sizeof(name));
    if (option != nullptr) {
        std::memcpy(name, static_cast<const std::uint8_t*>(option) + 8, 15);
        name[15] = '\0';
    }
}

bool NameIs(const Rack* rack, const char* name) {
    return std::strncmp(rack->name, name, sizeof(rack->name)) == 0;
}

// ---- voice state ----

void ResetAtrac9(Voice& v) {
    // Dropping the handle makes the next Fetch create and initialise a new decoder, so the block
    // decodes from its first frame.
    Atrac9ReleaseHandle(v.at9);
    v.at9 = nullptr;
    v.at9_offset = 0;
    v.at9_frames = 0;
    v.at9_skipped = 0;
    v.at9_frame_samples = 0;
    v.at9_read = 0;
}

void ResetResampler(Voice& v) {
    std::fill(std::begin(v.current), std::end(v.current), 0.0f);
    std::fill(std::begin(v.next), std::end(v.next), 0.0f);
    v.position = 0.0;
    v.started = false;
    v.ended = false;
}

// Clears the queue and all playback state (kill), keeping the flags.
void ClearPlayback(Voice& v) {
    v.queued = 0;
    v.repeats_done = 0;
    v.read_position = 0.0;
    v.samples_played = 0;
    v.finished_bytes = 0;
    v.current_user = 0;
    v.current_address = 0;
    ResetAtrac9(v);
    ResetResampler(v);
    v.fade = 0;
    v.stream = false;
    v.starve = 0;
}

// Shifts the remaining blocks down so queue[0] is always the block playing.
void PopBlock(Voice& v) {
    if (v.queued == 0) {
        return;
    }
    std::move(v.queue + 1, v.queue + v.queued, v.queue);
    --v.queued;
}

// The end of the first block: replay it while repeats remain, else drop it.
void EndBlock(Voice& v) {
    Block& b = v.queue[0];
    if (v.repeats_done < b.repeat) {
        ++v.repeats_done;
    } else {
        v.finished_bytes += b.size;
        v.repeats_done = 0;
        PopBlock(v);
        blocks_played.fetch_add(1, std::memory_order_relaxed);
    }
    // Both branches restart at the block's start with a fresh decoder. A repeat therefore passes
    // over skip again and replays from the first frame.
    v.read_position = 0.0;
    ResetAtrac9(v);
}

// 0x12/0x13 are 16-bit and 0x14/0x15 are 24-bit, little then big endian. 0x18 is a float in host
// byte order and 0x19 is the same with its bytes reversed. The 24-bit cases sign-extend by XOR and
// subtract, so 0xFFFFFF becomes -1. Fetch calls this only for types PcmBytes knows, so the default
// case only sees 0x19.
float ReadPcm(const std::uint8_t* p, std::uint32_t type) {
    switch (type) {
    case 0x12:
        return static_cast<float>(static_cast<std::int16_t>(p[0] | (p[1] << 8))) / 32768.0f;
    case 0x13:
        return static_cast<float>(static_cast<std::int16_t>(p[1] | (p[0] << 8))) / 32768.0f;
    case 0x14: {
        std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
        v = (v ^ 0x800000) - 0x800000;
        return static_cast<float>(v) / 8388608.0f;
    }
    case 0x15: {
        std::int32_t v = p[2] | (p[1] << 8) | (p[0] << 16);
        v = (v ^ 0x800000) - 0x800000;
        return static_cast<float>(v) / 8388608.0f;
    }
    case 0x18:
        return Load<float>(p, 0);
    default: { // 0x19
        const std::uint8_t swapped[4] = {p[3], p[2], p[1], p[0]};
        return Load<float>(swapped, 0);
    }
    }
}

int PcmBytes(std::uint32_t type) {
    switch (type) {
    case 0x12:
    case 0x13:
        return 2;
    case 0x14:
    case 0x15:
        return 3;
    case 0x18:
    case 0x19:
        return 4;
    default:
        return 0;
    }
}

// Produces the next sample frame of a sampler voice; false when its queue runs out.
bool Fetch(Voice& v, float frame[8]) {
    // Each pass works on queue[0]. When it ends, EndBlock repeats or pops it and the loop tries
    // the next block, so one call can pass over several exhausted or empty blocks.
    while (v.queued > 0) {
        Block& b = v.queue[0];
        v.current_user = b.user;
        v.current_address = b.data + b.offset;
        const auto* data = reinterpret_cast<const std::uint8_t*>(v.current_address);
        const std::uint64_t p = static_cast<std::uint64_t>(v.read_position);
        bool ended = b.samples != 0 && p >= b.samples;
        if (!ended) {
            const int bytes = PcmBytes(v.waveform_type);
            if (bytes != 0) {
                const std::uint64_t c = v.channels;
                if (data == nullptr ||
                    static_cast<std::uint64_t>(bytes) * c * (b.skip + p + 1) > b.size) {
                    ended = true;
                } else {
                    const std::uint8_t* at = data + (b.skip + p) * c * bytes;
                    for (std::uint32_t k = 0; k < 8; ++k) {
                        // Channels beyond the voice's count read as silence.
                        frame[k] = k < c ? ReadPcm(at + k * bytes, v.waveform_type) : 0.0f;
                    }
                    v.read_position += 1.0;
                    ++v.samples_played;
                    return true;
                }
            } else if (v.waveform_type == 0x40) {
                while (!ended) {
                    // Once the decoded frame is used up, the next one is decoded. The decoder is
                    // created from at9_config on first use in each play of a block.
                    if (v.at9_read >= v.at9_frame_samples) {
                        if (v.at9 == nullptr) {
                            v.at9 = Atrac9GetHandle();
                            if (v.at9 == nullptr || Atrac9InitDecoder(v.at9, v.at9_config) != 0) {
                                decode_errors.fetch_add(1, std::memory_order_relaxed);
                                ResetAtrac9(v);
                                ended = true;
                                break;
                            }
                            Atrac9GetCodecInfo(v.at9, &v.at9_info);
                        }
                        if (data == nullptr || v.at9_offset >= b.size) {
                            ended = true;
                            break;
                        }
                        int used = 0;
                        if (Atrac9Decode(v.at9, data + v.at9_offset, b.size - v.at9_offset,
                                         v.at9_pcm, &used) != 0) {
                            decode_errors.fetch_add(1, std::memory_order_relaxed);
                            ended = true;
                            break;
                        }
                        v.at9_offset += static_cast<std::uint32_t>(used);
                        // After the last frame of a superframe the offset rounds up to the next
                        // superframe boundary. With superframeSize 256, offset 250 becomes 256.
                        if (++v.at9_frames >=
                            static_cast<std::uint32_t>(v.at9_info.framesInSuperframe)) {
                            const auto sf = static_cast<std::uint32_t>(v.at9_info.superframeSize);
                            v.at9_offset = (v.at9_offset + sf - 1) / sf * sf;
                            v.at9_frames = 0;
                        }
                        v.at9_frame_samples = static_cast<std::uint32_t>(v.at9_info.frameSamples);
                        v.at9_read = 0;
                    }
                    // Here skip counts decoded sample frames rather than bytes, dropped from the
                    // front of each play.
                    if (v.at9_skipped < b.skip) {
                        ++v.at9_skipped;
                        ++v.at9_read;
                        continue;
                    }
                    const auto ch = static_cast<std::uint32_t>(v.at9_info.channels);
                    for (std::uint32_t k = 0; k < 8; ++k) {
                        // The channel layout comes from the stream's codec info, not from the
                        // voice's channel setting.
                        frame[k] =
                            k < ch ? static_cast<float>(v.at9_pcm[v.at9_read * ch + k]) / 32768.0f
                                   : 0.0f;
                    }
                    ++v.at9_read;
                    v.read_position += 1.0;
                    ++v.samples_played;
                    return true;
                }
            } else {
                // Any other waveform type ends every block at once, so the queue drains with
                // nothing played.
                ended = true;
            }
        }
        EndBlock(v);
    }
    return false;
}

// ---- parameters ----

struct TracePair {
    // Counts traces printed for one rack id and parameter id pair.
    std::uint32_t rack;
    std::uint32_t id;
    std::uint32_t printed;
};
std::mutex trace_lock;
std::vector<TracePair> trace_pairs;
std::atomic<bool> unknown_reported{false};

void TraceParameter(const Voice& v, const std::uint8_t* param, std::uint32_t id,
                    std::uint16_t size) {
    if (TraceVariable() == nullptr) {
        return;
    }
    const Rack* rack = v.rack;
    // A pair prints at most 40 times on the "Stream" rack and 3 times elsewhere. Once 256 pairs
    // are tracked, new pairs print nothing.
    const std::uint32_t limit = NameIs(rack, "Stream") ? 40 : 3;
    {
        std::lock_guard guard(trace_lock);
        TracePair* pair = nullptr;
        for (TracePair& p : trace_pairs) {
            if (p.rack == rack->id && p.id == id) {
                pair = &p;
                break;
            }
        }
        if (pair == nullptr) {
            if (trace_pairs.size() >= 256) {
                return;
            }
            trace_pairs.push_back({rack->id, id, 0});
            pair = &trace_pairs.back();
        }
        if (pair->printed >= limit) {
            return;
        }
        ++pair->printed;
    }
    std::printf("Ngs2 trace: rack %#x \"%s\" voice %u param %#x size %u:", rack->id, rack->name,
                v.index, id, size);
    // Dumps the payload words after the 8-byte record header, up to 64 bytes.
    for (std::uint32_t at = 8; at + 4 <= size && at + 4 <= 72; at += 4) {
        std::printf(" %08x", Load<std::uint32_t>(param, at));
    }
    if (id == 1) {
        const std::uint32_t count = std::min<std::uint32_t>(Load<std::uint32_t>(param, 12), 64);
        const auto* levels = reinterpret_cast<const float*>(Load<std::uint64_t>(param, 16));
        if (levels != nullptr) {
            std::printf("  levels:");
            for (std::uint32_t i = 0; i < count; ++i) {
                std::printf(" %.2f", static_cast<double>(levels[i]));
            }
        }
    }
    std::printf("\n");
}

// Event 0 starts playing from the start of the kept queue. Event 1 fades out a playing sampler
// voice over kFadeSamples frames and otherwise acts like 2 and 3, which clear the flags and all
// playback. Event 4 pauses only a playing voice, and event 5 clears the pause. Events above 5
// return kErrEvent.
std::int32_t ApplyEvent(Voice& v, std::uint32_t event) {
    if (event > 5) {
        return kErrEvent;
    }
    voice_events.fetch_add(1, std::memory_order_relaxed);
    const bool sampler = v.rack->id == kRackSampler;
    switch (event) {
    case 0: {
        v.flags = kFlagInUse | kFlagPlaying;
        const std::uint32_t queued = v.queued;
        // The queue is saved because ClearPlayback empties it. The blocks survive while position,
        // decoder and resampler restart.
        Block saved[kMaxBlocks];
        std::copy(v.queue, v.queue + queued, saved);
        ClearPlayback(v);
        std::copy(saved, saved + queued, v.queue);
        v.queued = queued;
        break;
    }
    case 1:
        if (sampler && (v.flags & kFlagPlaying) != 0) {
            v.flags |= kFlagStopping;
            v.fade = kFadeSamples;
            break;
        }
        [[fallthrough]];
    case 2:
    case 3:
        v.flags = 0;
        ClearPlayback(v);
        break;
    case 4:
        if ((v.flags & kFlagPlaying) != 0) {
            v.flags |= kFlagPaused;
        }
        break;
    case 5:
        v.flags &= ~kFlagPaused;
        break;
    }
    return 0;
}

// The word is normally split most significant byte first. If its low byte is 0xFE and its top byte
// is not, it was read straight from memory on a little-endian host and is copied back as it lies.
// Memory bytes FE 12 34 56 read as 0x563412FE come back as FE 12 34 56, the same bytes 0xFE123456
// splits into.
std::uint8_t* ConfigBytes(std::uint32_t word, std::uint8_t out[4]) {
    out[0] = static_cast<std::uint8_t>(word >> 24);
    out[1] = static_cast<std::uint8_t>(word >> 16);
    out[2] = static_cast<std::uint8_t>(word >> 8);
    out[3] = static_cast<std::uint8_t>(word);
    if ((word & 0xFF) == 0xFE && (word >> 24) != 0xFE) {
        std::memcpy(out, &word, 4); // given in memory order
    }
    return out;
}

// Each record has a 16-bit size at byte 0, a 16-bit offset to the next record at byte 2, a 32-bit
// id at byte 4 and its payload from byte 8. Unknown ids are accepted with no effect.
std::int32_t ApplyParameter(Voice& v, const std::uint8_t* param) {
    const std::uint16_t size = Load<std::uint16_t>(param, 0);
    const std::uint32_t id = Load<std::uint32_t>(param, 4);
    TraceParameter(v, param, id, size);
    switch (id) {
    case 1: {
        const std::uint32_t matrix = Load<std::uint32_t>(param, 8);
        const std::uint32_t count = std::min<std::uint32_t>(Load<std::uint32_t>(param, 12), 64);
        const auto* levels = reinterpret_cast<const float*>(Load<std::uint64_t>(param, 16));
        if (matrix >= 4) {
            return 0; // no such matrix: nothing to store
        }
        if (levels == nullptr && count != 0) {
            return kErrNullPointer;
        }
        // count is capped at 64, the length of one matrix row, so the copy stays in bounds.
        for (std::uint32_t i = 0; i < count; ++i) {
            v.matrix[matrix][i] = levels[i];
        }
        v.levels[matrix] = count;
        return 0;
    }
    case 2:
    case 3:
    case 4:
    case 5: {
        const std::uint32_t port = Load<std::uint32_t>(param, 8);
        if (port >= 8) {
            return kErrPortIndex;
        }
        Port& p = v.ports[port];
        if (id == 2) {
            p.volume = Load<float>(param, 12);
        } else if (id == 3) {
            p.matrix = Load<std::uint32_t>(param, 12);
        } else if (id == 4) {
            p.delay = Load<std::uint32_t>(param, 12);
        } else {
            p.input_index = Load<std::uint32_t>(param, 12);
            const void* target = reinterpret_cast<const void*>(Load<std::uint64_t>(param, 16));
            // An address that is not a registered voice leaves the port unconnected. Route
            // therefore only follows registered voices, and UnlinkPortsInto can clear them on
            // destruction.
            p.destination = Find<Voice>(target, Kind::Voice);
        }
        return 0;
    }
    case 6:
        return ApplyEvent(v, Load<std::uint32_t>(param, 8));
    case 0x10000000: {
        // Waveform setup. Channels outside 1 to 8 become 1 and rate 0 becomes the system rate.
        // Playback restarts, but the flags are kept, so a playing voice keeps playing.
        v.waveform_type = Load<std::uint32_t>(param, 8);
        const std::uint32_t channels = Load<std::uint32_t>(param, 12);
        v.channels = channels >= 1 && channels <= 8 ? channels : 1;
        const std::uint32_t rate = Load<std::uint32_t>(param, 16);
        v.rate = rate != 0 ? rate : v.rack->system->rate;
        ConfigBytes(Load<std::uint32_t>(param, 20), v.at9_config);
        const std::uint32_t flags = v.flags;
        ClearPlayback(v);
        v.flags = flags;
        return 0;
    }
    case 0x10000001: {
        // All blocks share one base address. Each 32-byte block record holds offset, size, repeat,
        // skip, samples, reserved and user at offsets 0, 4, 8, 12, 16, 20 and 24.
        const std::uint64_t data = Load<std::uint64_t>(param, 8);
        const std::uint32_t flags = Load<std::uint32_t>(param, 16);
        const std::uint32_t count = Load<std::uint32_t>(param, 20);
        const auto* blocks = reinterpret_cast<const std::uint8_t*>(Load<std::uint64_t>(param, 24));
        if (blocks == nullptr && count != 0) {
            return kErrBlocks;
        }
        // Without flag bit 0 the queue is replaced. With it, blocks are appended, and a voice
        // already playing is marked as streaming, which changes how RenderSampler ends it.
        const bool append = (flags & 1) != 0;
        if (!append) {
            const std::uint32_t kept = v.flags;
            ClearPlayback(v);
            v.flags = kept;
        } else if ((v.flags & kFlagPlaying) != 0) {
            v.stream = true;
        }
        std::uint32_t added = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            // Past 64 blocks the call fails, but blocks added so far stay queued.
            if (v.queued >= kMaxBlocks) {
                return kErrBlocks;
            }
            const std::uint8_t* g = blocks + 32 * static_cast<std::size_t>(i);
            Block& b = v.queue[v.queued++];
            b.data = data;
            b.offset = Load<std::uint32_t>(g, 0);
            b.size = Load<std::uint32_t>(g, 4);
            b.repeat = Load<std::uint32_t>(g, 8);
            b.skip = Load<std::uint32_t>(g, 12);
            b.samples = Load<std::uint32_t>(g, 16);
            b.reserved = Load<std::uint32_t>(g, 20);
            b.user = Load<std::uint64_t>(g, 24);
            ++added;
            blocks_queued.fetch_add(1, std::memory_order_relaxed);
        }
        // A voice that ran dry is re-primed, so the resampler reads the new blocks from their
        // first frame.
        if (added != 0 && v.ended) {
            v.started = false;
            v.ended = false;
        }
        if (EventsVariable() != nullptr && v.rack->id == kRackSampler &&
            (v.flags & kFlagPlaying) == 0) {
            std::printf("Ngs2 event: \"%s\" voice %u: %u blocks %s while not playing (flags %#x)\n",
                        v.rack->name, v.index, count, append ? "appended" : "set", v.flags);
        }
        return 0;
    }
    case 0x10000004:
        if (v.queued > 0) {
            // Limits the current block's repeats to those already done, so it is dropped when its
            // current play ends.
            v.queue[0].repeat = v.repeats_done;
        }
        return 0;
    case 0x10000005: {
        const float ratio = Load<float>(param, 8);
        // Zero, negative and NaN ratios are ignored.
        if (ratio > 0.0f) {
            v.pitch = ratio;
        }
        return 0;
    }
    case 0x20000000:
    case 0x20010000:
    case 0x30000000:
    case 0x40020000: {
        // Setup records of these mixing kinds set only the channel count.
        const std::uint32_t channels = Load<std::uint32_t>(param, 8);
        if (channels >= 1 && channels <= 8) {
            v.channels = channels;
        }
        return 0;
    }
    default:
        // Only the first unknown id is printed, once per process.
        if (!unknown_reported.exchange(true)) {
            std::printf("Runtime: Ngs2 parameters without effect yet (first: %#x)\n", id);
        }
        return 0;
    }
}

// ---- rendering ----

bool Sounding(const Voice& v) {
    return (v.flags & kFlagPlaying) != 0 && (v.flags & kFlagPaused) == 0;
}

// Each port mixes in one of three ways. A matrix is used when it has at least one gain per source
// channel. Otherwise mono is duplicated to two destination channels, or channels are copied
// one-to-one up to the smaller count. For a stereo source with 4 gains into 6 channels, columns =
// min(6, 4 / 2) = 2.
void Route(Voice& v, std::uint32_t grain) {
    const std::uint32_t s_count = std::min<std::uint32_t>(v.channels, 8);
    for (const Port& port : v.ports) {
        Voice* d = port.destination;
        if (d == nullptr || d == &v || port.volume == 0.0f) {
            continue;
        }
        const std::uint32_t d_count = std::min<std::uint32_t>(d->channels, 8);
        const float volume = port.volume;
        if (port.matrix < 4 && v.levels[port.matrix] >= s_count) {
            const std::uint32_t columns = std::min(d_count, v.levels[port.matrix] / s_count);
            for (std::uint32_t s = 0; s < s_count; ++s) {
                for (std::uint32_t c = 0; c < columns; ++c) {
                    const float gain = v.matrix[port.matrix][s + c * s_count] * volume;
                    if (gain != 0.0f) {
                        for (std::uint32_t i = 0; i < grain; ++i) {
                            d->in[c][i] += v.out[s][i] * gain;
                        }
                    }
                }
            }
        } else if (s_count == 1 && d_count >= 2) {
            for (std::uint32_t i = 0; i < grain; ++i) {
                const float x = v.out[0][i] * volume;
                d->in[0][i] += x;
                d->in[1][i] += x;
            }
        } else {
            for (std::uint32_t c = 0; c < std::min(s_count, d_count); ++c) {
                for (std::uint32_t i = 0; i < grain; ++i) {
                    d->in[c][i] += v.out[c][i] * volume;
                }
            }
        }
    }
}

void EndVoice(Voice& v, bool stream_rack) {
    if (TraceVariable() != nullptr && !NameIs(v.rack, "Sfx")) {
        std::printf("Ngs2 trace: %s voice %u ended (%llu samples played, %u blocks left, %s)\n",
                    v.rack->name, v.index, static_cast<unsigned long long>(v.samples_played),
                    v.queued, v.stream || stream_rack ? "stream" : "one-shot");
    }
    v.flags = 0;
    ClearPlayback(v);
}

void RenderSampler(System& sys, Voice& v) {
    const std::uint32_t grain = sys.grain;
    voices_mixed.fetch_add(1, std::memory_order_relaxed);
    // Priming reads two frames. If even the first is missing, both stay silent and the voice is
    // marked ended.
    if (!v.started) {
        if (!Fetch(v, v.current)) {
            v.ended = true;
            std::fill(std::begin(v.current), std::end(v.current), 0.0f);
            std::fill(std::begin(v.next), std::end(v.next), 0.0f);
        } else if (!Fetch(v, v.next)) {
            v.ended = true;
            std::fill(std::begin(v.next), std::end(v.next), 0.0f);
        }
        v.position = 0.0;
        v.started = true;
    }
    const std::uint32_t channels = std::min<std::uint32_t>(v.channels, 8);
    // Source frames per output frame. A 44100 Hz source at system rate 48000 and pitch 1 steps
    // 0.91875, and pitch 2 doubles that.
    const double step =
        static_cast<double>(v.rate) * static_cast<double>(v.pitch) / static_cast<double>(sys.rate);
    for (std::uint32_t i = 0; i < grain; ++i) {
        float factor = 1.0f;
        // A stop ramps the factor linearly from 480/480 down to 1/480, then holds zero until the
        // voice ends below.
        if (v.fade > 0) {
            factor = static_cast<float>(v.fade) / static_cast<float>(kFadeSamples);
            --v.fade;
        } else if ((v.flags & kFlagStopping) != 0) {
            factor = 0.0f;
        }
        const auto pos = static_cast<float>(v.position);
        for (std::uint32_t k = 0; k < channels; ++k) {
            v.out[k][i] = (v.current[k] + (v.next[k] - v.current[k]) * pos) * factor;
        }
        v.position += step;
        // A step above 1 can consume several source frames per output frame. Once ended, next
        // stays silent.
        while (v.position >= 1.0) {
            v.position -= 1.0;
            std::copy(std::begin(v.next), std::end(v.next), v.current);
            if (!v.ended && !Fetch(v, v.next)) {
                v.ended = true;
                std::fill(std::begin(v.next), std::end(v.next), 0.0f);
            }
        }
    }
    for (std::uint32_t k = channels; k < 8; ++k) {
        std::fill(v.out[k], v.out[k] + grain, 0.0f);
    }
    // Ending.
    bool end_now = false;
    bool starved = false;
    const bool stream_rack = NameIs(v.rack, "Stream");
    // A finished stop fade always ends the voice.
    if ((v.flags & kFlagStopping) != 0 && v.fade == 0) {
        end_now = true;
    } else if (!v.ended || v.queued > 0) {
        v.starve = 0;
    } else if (stream_rack) {
        v.starve = 0;
        ResetResampler(v);
    } else if (v.stream && save_probe.load()() != 0) {
        v.starve = 0;
        ResetResampler(v);
    } else if (!v.stream && v.samples_played > 0) {
        end_now = true;
    } else {
        starved = true;
    }
    if (starved) {
        ++v.starve;
        // About two seconds of grains. At 48000 Hz with grain 256 that is 2 * 48000 / 256 = 375
        // grains.
        const std::uint64_t limit = 2ull * sys.rate / std::max<std::uint32_t>(grain, 1);
        if (v.starve >= limit) {
            end_now = true;
        } else {
            ResetResampler(v);
        }
    }
    if (end_now) {
        if (EventsVariable() != nullptr && !((v.flags & kFlagStopping) != 0 && v.fade == 0)) {
            std::printf("Ngs2 event: \"%s\" voice %u ended (%s)\n", v.rack->name, v.index,
                        v.starve == 0 ? "out of blocks" : "starved 2 s");
        }
        EndVoice(v, stream_rack);
    }
    // Route runs even after EndVoice, which leaves out intact, so the final grain and its fade
    // tail are still mixed.
    Route(v, grain);
}

void RenderGrain(System& sys) {
    const std::uint32_t grain = sys.grain;
    for (Rack* r = sys.racks; r != nullptr; r = r->next) {
        for (auto& v : r->voices) {
            v->processed = false;
            // Sampler voices never read in, so only mixing voices have it cleared.
            if (r->id != kRackSampler) {
                for (auto& channel : v->in) {
                    std::fill(channel, channel + grain, 0.0f);
                }
            }
        }
    }
    for (Rack* r = sys.racks; r != nullptr; r = r->next) {
        if (r->id != kRackSampler) {
            continue;
        }
        for (auto& v : r->voices) {
            // Every sampler is marked processed, sounding or not, so samplers never make a mixing
            // voice wait.
            v->processed = true;
            if (Sounding(*v)) {
                RenderSampler(sys, *v);
            }
        }
    }
    // Mixing racks in dependency order: a voice waits while a sounding, unprocessed voice
    // feeds it. Voices that feed each other would wait for ever, so a pass that processes
    // nothing while voices remain is followed by the last pass, in which no voice waits.
    bool last_pass = false;
    // At most eight passes. If voices are still waiting on the seventh pass, the eighth is forced
    // to be the last.
    for (int pass = 0; pass < 8; ++pass) {
        last_pass = last_pass || pass == 7;
        for (Rack* r = sys.racks; r != nullptr; r = r->next) {
            if (r->id != kRackSampler) {
                for (auto& v : r->voices) {
                    v->waiting = false;
                }
            }
        }
        // Waiting is recomputed each pass, only from sounding mixing voices still unprocessed.
        // Ports into sampler voices do not count.
        if (!last_pass) {
            for (Rack* r = sys.racks; r != nullptr; r = r->next) {
                if (r->id == kRackSampler) {
                    continue;
                }
                for (auto& u : r->voices) {
                    if (u->processed || !Sounding(*u)) {
                        continue;
                    }
                    for (const Port& port : u->ports) {
                        Voice* d = port.destination;
                        if (d != nullptr && d != u.get() && d->rack->id != kRackSampler) {
                            d->waiting = true;
                        }
                    }
                }
            }
        }
        bool any = false;
        bool left = false;
        for (Rack* r = sys.racks; r != nullptr; r = r->next) {
            if (r->id == kRackSampler) {
                continue;
            }
            for (auto& v : r->voices) {
                if (v->processed) {
                    continue;
                }
                if (v->waiting) {
                    left = true;
                    continue;
                }
                v->processed = true;
                any = true;
                // Silent voices write zeros and route nothing, but they still count as processed
                // so their destinations can proceed.
                const bool silent = !Sounding(*v) || r->id == kRackReverb || r->ducking;
                const std::uint32_t channels = std::min<std::uint32_t>(v->channels, 8);
                for (std::uint32_t c = 0; c < 8; ++c) {
                    if (!silent && c < channels) {
                        std::copy(v->in[c], v->in[c] + grain, v->out[c]);
                    } else {
                        std::fill(v->out[c], v->out[c] + grain, 0.0f);
                    }
                }
                // Mastering voices keep their output for WriteBuffer instead of routing it onward.
                if (!silent && r->id != kRackMastering) {
                    Route(*v, grain);
                }
            }
        }
        if (!left) {
            break;
        }
        if (!any) {
            last_pass = true;
        }
    }
}

// Picks the first sounding mastering voice with exactly the buffer's channel count. Failing that,
// a buffer of two or more channels takes the sounding mastering voice with the most channels, and
// mono gets none.
Voice* ChooseMaster(System& sys, std::uint32_t channels) {
    for (Rack* r = sys.racks; r != nullptr; r = r->next) {
        if (r->id != kRackMastering) {
            continue;
        }
        for (auto& v : r->voices) {
            if (Sounding(*v) && v->channels == channels) {
                return v.get();
            }
        }
    }
    if (channels < 2) {
        return nullptr;
    }
    Voice* best = nullptr;
    for (Rack* r = sys.racks; r != nullptr; r = r->next) {
        if (r->id != kRackMastering) {
            continue;
        }
        for (auto& v : r->voices) {
            if (Sounding(*v) && (best == nullptr || v->channels > best->channels)) {
                best = v.get();
            }
        }
    }
    return best;
}

void WriteBuffer(System& sys, const RenderBufferInfo& info) {
    auto* out = reinterpret_cast<std::uint8_t*>(info.address);
    if (out == nullptr || info.channels == 0) {
        return;
    }
    const bool as_float = info.waveform_type == 0x18;
    const std::uint64_t bytes = as_float ? 4 : 2;
    // For example, 4096 bytes of stereo 16-bit data gives 1024 frames. Frames past the grain and
    // channels the voice lacks are written as zero.
    const std::uint64_t frames = info.size / (static_cast<std::uint64_t>(info.channels) * bytes);
    if (frames == 0) {
        return;
    }
    const Voice* v = ChooseMaster(sys, info.channels);
    const std::uint32_t voice_channels = v != nullptr ? std::min<std::uint32_t>(v->channels, 8) : 0;
    for (std::uint64_t i = 0; i < frames; ++i) {
        for (std::uint32_t k = 0; k < info.channels; ++k) {
            float value = 0.0f;
            if (v != nullptr && i < sys.grain && k < voice_channels) {
                value = std::clamp(v->out[k][i], -1.0f, 1.0f);
            }
            std::uint8_t* at = out + (i * info.channels + k) * bytes;
            if (as_float) {
                Store<float>(at, 0, value);
            } else {
                // Clamped to [-1, 1], then scaled by 32767 and rounded.
                Store<std::int16_t>(at, 0,
                                    static_cast<std::int16_t>(std::lrintf(value * 32767.0f)));
            }
        }
    }
}

// Drops every port of any live voice that leads into one of the doomed voices.
// Called with the registry held exclusively.
void UnlinkPortsInto(const std::vector<const Voice*>& doomed) {
    if (doomed.empty()) {
        return;
    }
    // The address range test rejects most ports before the linear search.
    const Voice* lo = *std::min_element(doomed.begin(), doomed.end());
    const Voice* hi = *std::max_element(doomed.begin(), doomed.end());
    for (const auto& [address, kind] : registry) {
        if (kind != Kind::Voice) {
            continue;
        }
        auto* v = static_cast<Voice*>(const_cast<void*>(address));
        for (Port& p : v->ports) {
            if (p.destination != nullptr && p.destination >= lo && p.destination <= hi &&
                std::find(doomed.begin(), doomed.end(), p.destination) != doomed.end()) {
                p.destination = nullptr;
            }
        }
    }
}

// Unregisters and frees a rack (its system's list is updated by the caller).
void FreeRack(Rack* rack, std::vector<const Voice*>& doomed) {
    // Voices leave the registry and are collected for UnlinkPortsInto. The caller deletes the rack
    // object afterwards.
    for (auto& v : rack->voices) {
        registry.erase(v.get());
        doomed.push_back(v.get());
        ResetAtrac9(*v);
    }
    registry.erase(rack);
}

std::int32_t QueryBufferSize(void* buffer_info) {
    if (buffer_info == nullptr) {
        return kErrNullPointer;
    }
    // Systems and racks report the same 64-byte record: zeroed, with the size at offset 8.
    std::memset(buffer_info, 0, 64);
    Store<std::uint64_t>(buffer_info, 8, kBufferSize);
    return 0;
}

} // namespace

std::int32_t sceNgs2SystemQueryBufferSize(const void* option, void* buffer_info) {
    return QueryBufferSize(buffer_info);
}

std::int32_t sceNgs2SystemCreate(const void* option, const void* buffer_info, void** handle) {
    if (handle == nullptr) {
        return kErrNullPointer;
    }
    // A zero first 8-byte field in buffer_info is rejected.
    if (buffer_info == nullptr || Load<std::uint64_t>(buffer_info, 0) == 0) {
        return kErrBufferInfo;
    }
    auto* sys = new (std::nothrow) System();
    if (sys == nullptr) {
        return kErrBufferInfo;
    }
    std::memcpy(sys->buffer_info, buffer_info, 64);
    CopyName(sys->name, option);
    if (option != nullptr) {
        // grain is read at option offset 32 and rate at offset 36. Zero keeps each default, and
        // grain is capped at kMaxGrain so it fits the voice buffers.
        const std::uint32_t grain = Load<std::uint32_t>(option, 32);
        const std::uint32_t rate = Load<std::uint32_t>(option, 36);
        if (grain != 0) {
            sys->grain = std::min<std::uint32_t>(grain, kMaxGrain);
        }
        if (rate != 0) {
            sys->rate = rate;
        }
    }
    {
        std::unique_lock guard(registry_lock);
        registry[sys] = Kind::System;
    }
    systems_created.fetch_add(1, std::memory_order_relaxed);
    std::printf("Runtime: Ngs2 system \"%s\": %u samples per grain, %u Hz\n", sys->name, sys->grain,
                sys->rate);
    *handle = sys;
    return 0;
}

std::int32_t sceNgs2SystemDestroy(void* handle, void* buffer_info) {
    // The exclusive lock means no entry point is using the system's records while they are freed.
    std::unique_lock guard(registry_lock);
    System* sys = Find<System>(handle, Kind::System);
    if (sys == nullptr) {
        return kErrNotSystem;
    }
    std::vector<const Voice*> doomed;
    std::vector<Rack*> racks;
    {
        std::lock_guard lock(sys->mutex);
        for (Rack* r = sys->racks; r != nullptr; r = r->next) {
            racks.push_back(r);
            FreeRack(r, doomed);
        }
        sys->racks = nullptr;
    }
    // The registry spans all systems, so ports elsewhere that lead into these voices are cleared
    // too.
    UnlinkPortsInto(doomed);
    registry.erase(sys);
    if (buffer_info != nullptr) {
        std::memcpy(buffer_info, sys->buffer_info, 64);
    }
    for (Rack* r : racks) {
        delete r;
    }
    delete sys;
    return 0;
}

std::int32_t sceNgs2SystemRender(void* handle, const RenderBufferInfo* buffers,
                                 std::uint32_t count) {
    std::shared_lock guard(registry_lock);
    System* sys = Find<System>(handle, Kind::System);
    if (sys == nullptr) {
        return kErrNotSystem;
    }
    if (count != 0 && buffers == nullptr) {
        return kErrBufferInfo;
    }
    // Buffers are traced only on the process's first render.
    static std::atomic<bool> first_render{true};
    if (first_render.exchange(false) && TraceVariable() != nullptr) {
        for (std::uint32_t i = 0; i < count; ++i) {
            std::printf(
                "Ngs2 trace: render buffer %u: %llu bytes, waveform type %#x, %u channels\n", i,
                static_cast<unsigned long long>(buffers[i].size), buffers[i].waveform_type,
                buffers[i].channels);
        }
    }
    // The registry stays shared-locked through rendering, so no record can be destroyed mid-grain.
    std::lock_guard lock(sys->mutex);
    RenderGrain(*sys);
    for (std::uint32_t i = 0; i < count; ++i) {
        WriteBuffer(*sys, buffers[i]);
    }
    ++sys->renders;
    renders.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

std::int32_t sceNgs2RackQueryBufferSize(std::uint32_t rack_id, const void* option,
                                        void* buffer_info) {
    return QueryBufferSize(buffer_info);
}

std::int32_t sceNgs2RackCreate(void* system, std::uint32_t rack_id, const void* option,
                               const void* buffer_info, void** handle) {
    std::unique_lock guard(registry_lock);
    System* sys = Find<System>(system, Kind::System);
    if (sys == nullptr) {
        return kErrNotSystem;
    }
    // Any id in range is accepted. Ids other than kRackSampler render as mixing racks.
    if (rack_id < 0x1000 || rack_id > 0x4FFF) {
        return kErrRackId;
    }
    if (handle == nullptr) {
        return kErrNullPointer;
    }
    if (buffer_info == nullptr || Load<std::uint64_t>(buffer_info, 0) == 0) {
        return kErrBufferInfo;
    }
    // The voice count comes from option offset 32, with 1 used when it is zero or absent.
    std::uint32_t count = option != nullptr ? Load<std::uint32_t>(option, 32) : 0;
    if (count == 0) {
        count = 1;
    }
    std::unique_ptr<Rack> rack(new (std::nothrow) Rack());
    if (!rack) {
        return kErrBufferInfo;
    }
    rack->id = rack_id;
    rack->system = sys;
    std::memcpy(rack->buffer_info, buffer_info, 64);
    CopyName(rack->name, option);
    rack->ducking = rack_id == kRackSubmixer && NameIs(rack.get(), "DuckingTrig");
    // On allocation failure, rack and the voices built so far are freed by their unique_ptrs.
    try {
        rack->voices.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            auto v = std::make_unique<Voice>();
            v->index = i;
            v->rack = rack.get();
            // Sampler voices default to mono and all others to stereo.
            v->channels = rack_id == kRackSampler ? 1 : 2;
            v->rate = sys->rate;
            rack->voices.push_back(std::move(v));
        }
    } catch (const std::bad_alloc&) {
        return kErrBufferInfo;
    }
    rack->voice_count = count;
    Rack* r = rack.release();
    registry[r] = Kind::Rack;
    for (auto& v : r->voices) {
        registry[v.get()] = Kind::Voice;
    }
    {
        std::lock_guard lock(sys->mutex);
        // Appended at the tail, so racks render in creation order.
        Rack** tail = &sys->racks;
        while (*tail != nullptr) {
            tail = &(*tail)->next;
        }
        *tail = r;
    }
    racks_created.fetch_add(1, std::memory_order_relaxed);
    std::printf("Runtime: Ngs2 rack %#x \"%s\": %u voices (voice 0 handle %p)\n", rack_id, r->name,
                count, static_cast<void*>(r->voices[0].get()));
    *handle = r;
    return 0;
}

std::int32_t sceNgs2RackDestroy(void* handle, void* buffer_info) {
    std::unique_lock guard(registry_lock);
    Rack* rack = Find<Rack>(handle, Kind::Rack);
    if (rack == nullptr) {
        return kErrNotRack;
    }
    System* sys = rack->system;
    std::vector<const Voice*> doomed;
    {
        std::lock_guard lock(sys->mutex);
        for (Rack** link = &sys->racks; *link != nullptr; link = &(*link)->next) {
            if (*link == rack) {
                *link = rack->next;
                break;
            }
        }
        FreeRack(rack, doomed);
        // Done under the system mutex as well as the exclusive registry lock, so no render sees a
        // half-removed rack.
        UnlinkPortsInto(doomed);
    }
    if (buffer_info != nullptr) {
        std::memcpy(buffer_info, rack->buffer_info, 64);
    }
    delete rack;
    return 0;
}

std::int32_t sceNgs2RackGetVoiceHandle(void* handle, std::uint32_t index, void** voice) {
    std::shared_lock guard(registry_lock);
    Rack* rack = Find<Rack>(handle, Kind::Rack);
    if (rack == nullptr) {
        return kErrNotRack;
    }
    if (index >= rack->voice_count) {
        return kErrVoiceIndex;
    }
    if (voice == nullptr) {
        return kErrNullPointer;
    }
    *voice = rack->voices[index].get();
    return 0;
}

std::int32_t sceNgs2VoiceControl(void* handle, const void* parameters) {
    std::shared_lock guard(registry_lock);
    Voice* v = Find<Voice>(handle, Kind::Voice);
    if (v == nullptr) {
        return kErrNotVoice;
    }
    if (parameters == nullptr) {
        return kErrNullPointer;
    }
    std::lock_guard lock(v->rack->system->mutex);
    const auto* p = static_cast<const std::uint8_t*>(parameters);
    for (;;) {
        // Records apply in order, and the first error returns with the earlier records already
        // applied. The next offset is relative and signed, and zero ends the chain.
        if (const std::int32_t error = ApplyParameter(*v, p)) {
            return error;
        }
        const std::int16_t next = Load<std::int16_t>(p, 2);
        if (next == 0) {
            return 0;
        }
        p += next;
    }
}

std::int32_t sceNgs2VoiceGetState(void* handle, void* state, std::uint32_t size) {
    std::shared_lock guard(registry_lock);
    Voice* v = Find<Voice>(handle, Kind::Voice);
    if (v == nullptr) {
        return kErrNotVoice;
    }
    if (state == nullptr) {
        return kErrNullPointer;
    }
    std::uint8_t record[48] = {};
    {
        std::lock_guard lock(v->rack->system->mutex);
        // Layout: flags at 0, 1.0 or 0.0 at 4, samples played at 16, finished bytes at 24, current
        // user at 32 and current address at 40. Bytes 8 to 15 stay zero, and at most 48 bytes are
        // copied.
        const bool any = v->flags != 0;
        Store<std::uint32_t>(record, 0, v->flags);
        Store<float>(record, 4, any ? 1.0f : 0.0f);
        Store<std::uint64_t>(record, 16, v->samples_played);
        Store<std::uint64_t>(record, 24, v->finished_bytes);
        Store<std::uint64_t>(record, 32, any ? v->current_user : 0);
        Store<std::uint64_t>(record, 40, v->current_address);
    }
    std::memcpy(state, record, std::min<std::uint32_t>(size, sizeof(record)));
    return 0;
}

std::int32_t sceNgs2VoiceGetStateFlags(void* handle, std::uint32_t* flags) {
    std::shared_lock guard(registry_lock);
    Voice* v = Find<Voice>(handle, Kind::Voice);
    if (v == nullptr) {
        return kErrNotVoice;
    }
    if (flags == nullptr) {
        return kErrNullPointer;
    }
    *flags = v->flags;
    return 0;
}

std::int32_t sceNgs2VoiceGetPortInfo(void* handle, std::uint32_t port, void* info,
                                     std::uint32_t size) {
    std::shared_lock guard(registry_lock);
    Voice* v = Find<Voice>(handle, Kind::Voice);
    if (v == nullptr) {
        return kErrNotVoice;
    }
    if (port >= 8) {
        return kErrPortIndex;
    }
    if (info == nullptr) {
        return kErrNullPointer;
    }
    const Port& p = v->ports[port];
    std::uint8_t record[24] = {};
    Store<std::uint32_t>(record, 0, p.matrix);
    Store<float>(record, 4, p.volume);
    Store<std::uint32_t>(record, 8, p.delay);
    Store<std::uint32_t>(record, 12, p.input_index);
    Store<std::uint64_t>(record, 16, reinterpret_cast<std::uint64_t>(p.destination));
    std::memcpy(info, record, std::min<std::uint32_t>(size, sizeof(record)));
    return 0;
}

std::int32_t sceNgs2VoiceGetMatrixInfo(void* handle, std::uint32_t matrix, void* info,
                                       std::uint32_t size) {
    std::shared_lock guard(registry_lock);
    Voice* v = Find<Voice>(handle, Kind::Voice);
    if (v == nullptr) {
        return kErrNotVoice;
    }
    if (info == nullptr) {
        return kErrNullPointer;
    }
    // All size bytes are zeroed. The count and as many gains as fit are then written, so size 20
    // holds the count and four gains.
    std::memset(info, 0, size);
    if (size >= 4 && matrix < 4) {
        Store<std::uint32_t>(info, 0, v->levels[matrix]);
        const std::uint32_t fit = std::min<std::uint32_t>(v->levels[matrix], (size - 4) / 4);
        for (std::uint32_t i = 0; i < fit; ++i) {
            Store<float>(info, 4 + 4 * i, v->matrix[matrix][i]);
        }
    }
    return 0;
}

void SetSaveProbeForTest(int (*probe)()) {
    // Null restores the default probe.
    save_probe.store(probe != nullptr ? probe : &runtime_save_in_progress);
}

namespace {

#define E(name, fn)                                                                                \
    { name, reinterpret_cast<void*>(&fn) }

const RuntimeEntry kNgs2Exports[] = {
    E("sceNgs2SystemQueryBufferSize", sceNgs2SystemQueryBufferSize),
    E("sceNgs2SystemCreate", sceNgs2SystemCreate),
    E("sceNgs2SystemDestroy", sceNgs2SystemDestroy),
    E("sceNgs2SystemRender", sceNgs2SystemRender),
    E("sceNgs2RackQueryBufferSize", sceNgs2RackQueryBufferSize),
    E("sceNgs2RackCreate", sceNgs2RackCreate),
    E("sceNgs2RackDestroy", sceNgs2RackDestroy),
    E("sceNgs2RackGetVoiceHandle", sceNgs2RackGetVoiceHandle),
    E("sceNgs2VoiceControl", sceNgs2VoiceControl),
    E("sceNgs2VoiceGetState", sceNgs2VoiceGetState),
    E("sceNgs2VoiceGetStateFlags", sceNgs2VoiceGetStateFlags),
    E("sceNgs2VoiceGetPortInfo", sceNgs2VoiceGetPortInfo),
    E("sceNgs2VoiceGetMatrixInfo", sceNgs2VoiceGetMatrixInfo),
};

#undef E

} // namespace

} // namespace runtime::ngs2

void* runtime_ngs2_resolve(const char* canonical_name) {
    // A null name resolves to null.
    if (canonical_name == nullptr) {
        return nullptr;
    }
    return runtime_find_entry(runtime::ngs2::kNgs2Exports, runtime_symbol_or_name(canonical_name));
}

void runtime_ngs2_report() {
    using namespace runtime::ngs2;
    // The counters are process-wide totals across all systems, including destroyed ones.
    std::printf("Runtime: Ngs2 systems=%zu, racks=%zu, voice events=%zu, blocks queued=%zu, "
                "played=%zu, renders=%zu, sampler voice grains=%zu, decode errors=%zu\n",
                systems_created.load(), racks_created.load(), voice_events.load(),
                blocks_queued.load(), blocks_played.load(), renders.load(), voices_mixed.load(),
                decode_errors.load());
}
