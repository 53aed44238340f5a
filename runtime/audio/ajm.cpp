/*
 * Emulates an audio job manager in which up to eight contexts each hold codec registrations and a
 * fixed table of MP3 or ATRAC9 decoder instances. Callers build a batch as a byte stream with the
 * sceAjmBatchJob* writers, and sceAjmBatchStartBuffer then walks it, parses each job with
 * ParseJobBody and runs it at once through RunJob. RunJob applies the sideband input settings,
 * joins the input buffers, and has Decode pull frames through DecodeFrame and Emit into the output
 * buffers before it writes the result and sideband records. Most entry points hold one global
 * mutex over contexts, instances and batch slots, and sceAjmBatchWait only frees a slot because
 * the work is already done.
 */
#include "runtime/audio/ajm.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "runtime/audio/atrac9.h"
#include "runtime/common/resolver_table.h"
#include "runtime/common/stop.h"

namespace runtime::ajm {

namespace {

using runtime::audio::Mp3Decoder;
using runtime::audio::Mp3FrameInfo;

// Error codes returned by the public functions; each bit pattern has its top bit set, so every
// code is negative as an int32.
constexpr std::int32_t kErrInvalidContext = static_cast<std::int32_t>(0x80930002u);
constexpr std::int32_t kErrInvalidInstance = static_cast<std::int32_t>(0x80930003u);
constexpr std::int32_t kErrInvalidBatch = static_cast<std::int32_t>(0x80930004u);
constexpr std::int32_t kErrInvalidParameter = static_cast<std::int32_t>(0x80930005u);
constexpr std::int32_t kErrOutOfResources = static_cast<std::int32_t>(0x80930007u);
constexpr std::int32_t kErrCodecRegistered = static_cast<std::int32_t>(0x80930009u);
constexpr std::int32_t kErrCodecNotRegistered = static_cast<std::int32_t>(0x8093000Au);
constexpr std::int32_t kErrWrongRevision = static_cast<std::int32_t>(0x8093000Bu);
constexpr std::int32_t kErrMalformedBatch = static_cast<std::int32_t>(0x80930011u);
constexpr std::int32_t kErrBatchFailed = static_cast<std::int32_t>(0x80930017u);

// Codec ids double as indices into Context::registered; kCodecCount bounds every codec argument
// check.
constexpr std::uint32_t kCodecMp3 = 0;
constexpr std::uint32_t kCodecAtrac9 = 1;
constexpr std::uint32_t kCodecCount = 24;
// Instance id that RunJob answers by zeroing the sideband output instead of decoding anything.
constexpr std::uint32_t kStatisticsInstance = 0x80000;

// Context ids run 1..8 and map to contexts[0..7] through FindContext.
constexpr int kContexts = 8;
// Instance indices are the low 14 bits of an instance id (0x3FFF), so 16384 slots exist; slot 0 is
// never handed out.
constexpr int kInstances = 16384;
constexpr int kBatches = 256;
// Caps the input runs and output runs of one job; ParseJobBody rejects a body with more.
constexpr int kMaxRunBuffers = 16;

// Result bits of a job.
constexpr std::uint32_t kResultNotInitialized = 0x1;
// Result bits go into the first word of the job's sideband output; TraceJob treats PartialInput
// and NotEnoughRoom as routine.
constexpr std::uint32_t kResultInvalidParameter = 0x4;
constexpr std::uint32_t kResultPartialInput = 0x8;
constexpr std::uint32_t kResultNotEnoughRoom = 0x10;
constexpr std::uint32_t kResultCodecError = 0x40000000;
constexpr std::uint32_t kResultFatal = 0x80000000;

// Job flag bits.
constexpr std::uint64_t kFlagCodecInfo = 1ull << 11;
// Bits 45 and up come from the upper flags word, which a flags item carries in the bits above its
// 6-bit ident.
constexpr std::uint64_t kFlagMultipleFrames = 1ull << 12;
constexpr std::uint64_t kFlagReset = 1ull << 13;
constexpr std::uint64_t kFlagInitialize = 1ull << 14;
constexpr std::uint64_t kFlagResample = 1ull << 15;
constexpr std::uint64_t kFlagGapless = 1ull << 45;
constexpr std::uint64_t kFlagFormat = 1ull << 46;
constexpr std::uint64_t kFlagStream = 1ull << 47;

// Batch item idents.
constexpr std::uint32_t kItemJob = 0;
// Idents are the low 6 bits of an item's first word; flags items are 8 bytes and all other job
// items are 16 bytes.
constexpr std::uint32_t kItemInputRun = 1;
constexpr std::uint32_t kItemInputControl = 2;
constexpr std::uint32_t kItemControlFlags = 3;
constexpr std::uint32_t kItemRunFlags = 4;
constexpr std::uint32_t kItemReturnAddress = 6;
constexpr std::uint32_t kItemInline = 7;
constexpr std::uint32_t kItemOutputRun = 17;
constexpr std::uint32_t kItemOutputControl = 18;

// Samples (all channels) of the largest frame: 256 x 8 for ATRAC9, 1152 x 2 for MP3.
constexpr int kAtrac9FrameLimit = 2048;
// These limits size the pcm and conversion buffers; Decode refuses any frame whose samples times
// channels exceed the codec's limit.
constexpr int kMp3FrameLimit = 2304;

// Indexed by channel count in the format sideband record; counts outside 1..8 are written as 0.
constexpr std::uint32_t kChannelMasks[9] = {0, 4, 3, 0, 0x33, 0, 0x60F, 0, 0x63F};

// One decoder slot; creation and destruction overwrite it with Instance{}, so every field starts
// from its default.
struct Instance {
    int in_use = 0;
    int codec = 0;
    int output_format = 0; // 0 s16, 1 s32, 2 float
    // Set from creation flag bit 10; when on, Decode restarts the gapless counters once
    // remaining_total reaches zero.
    int gapless_loop = 0;
    std::uint32_t codec_flags = 0; // bit 0 RIFF header, bit 8 non-interleaved output
    void* at9 = nullptr;
    // Four configuration bytes for the ATRAC9 decoder, taken from a RIFF fmt chunk or an
    // initialize sideband record.
    std::uint8_t config[4] = {};
    int initialized = 0;
    Atrac9CodecInfo info{};
    std::uint32_t mp3_bit_rate = 0;
    // ATRAC9: bytes still unread in the current superframe; MP3: the size of the current frame,
    // set by NextMp3Frame.
    int bytes_left = 0; // in the current superframe
    int frames_in_superframe = 0;
    // Configured gapless sample total and leading skip; the remaining_* pair counts them down and
    // RestartGapless restores them.
    std::uint32_t gapless_total = 0;
    std::uint16_t gapless_skip = 0;
    std::uint32_t remaining_total = 0;
    std::uint16_t remaining_skip = 0;
    // Decoded samples per channel that were not emitted (skipped, trimmed or cut off), kept as 16
    // bits so it wraps.
    std::uint16_t skipped = 0;
    // Samples per channel emitted since the last gapless restart or RIFF header, reported in the
    // stream sideband record.
    std::uint64_t total_decoded = 0;
    std::unique_ptr<Mp3Decoder> mp3;

    // Called before an instance is overwritten with Instance{}, since that assignment would drop
    // the raw at9 handle without releasing it.
    void Release() {
        Atrac9ReleaseHandle(at9);
        at9 = nullptr;
        mp3.reset();
    }
};

// The instance table is resized to kInstances when the context is created, so an index from an id
// selects its slot directly.
struct Context {
    bool registered[kCodecCount] = {};
    std::vector<Instance> instances;
};

// A slot is marked in use by sceAjmBatchStartBuffer and cleared by sceAjmBatchWait; its 1-based
// position is the batch id.
struct BatchSlot {
    int in_use = 0;
    int context = 0;
    int error = 0;
};

// Guards contexts, their instances and the batch slots; the statistics counters below are atomics
// and need no lock.
std::mutex lock;
std::unique_ptr<Context> contexts[kContexts];
BatchSlot batches[kBatches];
std::atomic<std::size_t> batches_run{0};
std::atomic<std::size_t> jobs_run{0};
std::atomic<std::size_t> frames_decoded{0};

// Tracing.
int trace_left = -1;
int unusual_left = 300;
// Per-instance-index job and frame counts for the periodic report; indices above 63 share bucket
// 63.
std::atomic<std::uint32_t> jobs_by[64];
std::atomic<std::uint32_t> frames_by[64];
// Monotonic second of the last periodic report; 0 means no job has been traced yet.
std::atomic<std::uint64_t> last_report{0};

template <typename T>
T Load(const std::uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

template <typename T>
void Store(std::uint8_t* p, T value) {
    std::memcpy(p, &value, sizeof(T));
}

// The environment is read once and cached in a function-local static, so later changes to the
// variable go unseen.
const char* TraceVariable() {
    static const char* value = std::getenv("VT_AUDIO_TRACE");
    return value;
}

// Allows a detailed trace line only when the variable starts with '1', and at most 400 such lines
// over the life of the process.
bool TraceLine() {
    const char* v = TraceVariable();
    if (v == nullptr || v[0] != '1') {
        return false;
    }
    if (trace_left < 0) {
        trace_left = 400;
    }
    if (trace_left == 0) {
        return false;
    }
    --trace_left;
    return true;
}

// Whole seconds are enough here, since they only space the 10-second job reports.
std::uint64_t MonotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec);
}

// Forwards the formatted message to runtime_stop_va, which is declared here never to return.
[[noreturn]] void Stop(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    runtime_stop_va(code, format, args);
}

// Ids are 1-based: id 3 gives contexts[2]; id 0, ids above 8 and finalized slots all give null.
Context* FindContext(std::uint32_t id) {
    if (id < 1 || id > kContexts) {
        return nullptr;
    }
    return contexts[id - 1].get();
}

// (Re)initialises an ATRAC9 instance's decoder from its configuration data.
void ResetAtrac9(Instance& inst) {
    Atrac9ReleaseHandle(inst.at9);
    inst.at9 = Atrac9GetHandle();
    inst.initialized = inst.at9 != nullptr && Atrac9InitDecoder(inst.at9, inst.config) == 0;
    if (inst.initialized) {
        Atrac9GetCodecInfo(inst.at9, &inst.info);
    }
    inst.frames_in_superframe = 0;
    inst.bytes_left = inst.info.superframeSize;
    if (TraceLine()) {
        std::printf("Audio trace: ATRAC9 init %s: %d ch, %d Hz, frame %d samples, %d "
                    "frames/superframe, superframe %d bytes, format %d, flags %#x\n",
                    inst.initialized ? "ok" : "FAILED", inst.info.channels, inst.info.samplingRate,
                    inst.info.frameSamples, inst.info.framesInSuperframe, inst.info.superframeSize,
                    inst.output_format, inst.codec_flags);
    }
}

// (Re)initialises the decoder: ATRAC9 from the configuration data, MP3 from nothing.
void ResetDecoder(Instance& inst) {
    if (inst.codec == static_cast<int>(kCodecAtrac9)) {
        ResetAtrac9(inst);
        return;
    }
    if (!inst.mp3) {
        inst.mp3 = std::make_unique<Mp3Decoder>();
    }
    inst.initialized = inst.mp3->Open();
    inst.mp3->Reset();
    inst.frames_in_superframe = 0;
    inst.bytes_left = 0;
}

// Restores the countdowns from the configured gapless values; used by the reset flag and when a
// looping stream wraps.
void RestartGapless(Instance& inst) {
    inst.total_decoded = 0;
    inst.remaining_total = inst.gapless_total;
    inst.remaining_skip = inst.gapless_skip;
    inst.skipped = 0;
}

// Two bytes for s16; s32 and float both take four.
int SampleSize(const Instance& inst) {
    return inst.output_format == 0 ? 2 : 4;
}

// The output run buffers of a job, filled in order.
struct Output {
    runtime::ajm::AjmBuffer buffers[kMaxRunBuffers];
    int count = 0;
    int index = 0;
    std::uint64_t offset = 0;
    std::uint64_t room = 0; // total
    std::uint64_t left = 0; // room left

    // A zero-size buffer (from a null address) gives n = 0 and is stepped over at once. Example:
    // buffers of 6 and 10 bytes and a write of 8 put 6 in the first and 2 in the second, leaving
    // index 1, offset 2.
    void Write(const std::uint8_t* data, std::uint64_t size) {
        while (size > 0 && index < count) {
            const AjmBuffer& b = buffers[index];
            const std::uint64_t n = std::min(size, b.size - offset);
            std::memcpy(reinterpret_cast<std::uint8_t*>(b.address) + offset, data, n);
            data += n;
            size -= n;
            offset += n;
            left -= n;
            if (offset == b.size) {
                ++index;
                offset = 0;
            }
        }
    }
};

// Converts k sample frames (starting at frame first of pcm) to the output format and order.
void Emit(const Instance& inst, const std::int16_t* pcm, int first, int k, int channels,
          Output& out) {
    std::uint8_t converted[kMp3FrameLimit * 4];
    const int size = SampleSize(inst);
    const bool planar = (inst.codec_flags & 0x100) != 0;
    for (int i = 0; i < k; ++i) {
        for (int c = 0; c < channels; ++c) {
            const std::int16_t s = pcm[static_cast<std::size_t>(first + i) * channels + c];
            const int at = planar ? c * k + i : i * channels + c;
            std::uint8_t* dst = converted + static_cast<std::size_t>(at) * size;
            switch (inst.output_format) {
            case 0:
                Store<std::int16_t>(dst, s);
                break;
            case 1:
                // s32 moves the 16-bit sample into the high half; the shift is done on the
                // unsigned value so negative samples shift without trouble.
                Store<std::int32_t>(
                    dst, static_cast<std::int32_t>(
                             static_cast<std::uint32_t>(static_cast<std::int32_t>(s)) << 16));
                break;
            default:
                // Dividing by 32768 maps -32768 to exactly -1.0.
                Store<float>(dst, static_cast<float>(s) / 32768.0f);
                break;
            }
        }
    }
    out.Write(converted, static_cast<std::uint64_t>(k) * channels * size);
}

// Parses a RIFF header at the start of the input (codec flag bit 0).
void ParseRiff(Instance& inst, const std::uint8_t*& in, std::uint64_t& in_left) {
    std::uint64_t start = 12;
    if (in_left >= 20) {
        std::uint64_t pos = 12;
        while (pos + 8 <= in_left) {
            const std::uint8_t* chunk = in + pos;
            const std::uint64_t size = Load<std::uint32_t>(chunk + 4);
            if (std::memcmp(chunk, "data", 4) == 0) {
                pos += 8;
                break;
            }
            // The ATRAC9 configuration sits at byte 52 of the chunk, that is 44 bytes into its
            // payload; the decoder is reset either way so MP3 is reopened too.
            if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 52 && pos + 8 + size <= in_left) {
                if (inst.codec == static_cast<int>(kCodecAtrac9)) {
                    std::memcpy(inst.config, chunk + 52, 4);
                }
                ResetDecoder(inst);
            } else if (std::memcmp(chunk, "fact", 4) == 0 && size >= 12 &&
                       pos + 8 + size <= in_left) {
                // The fact payload holds the gapless total at its start and the leading skip 4
                // bytes in; both countdowns restart from them.
                inst.gapless_total = Load<std::uint32_t>(chunk + 8);
                inst.gapless_skip = Load<std::uint16_t>(chunk + 12);
                inst.remaining_total = inst.gapless_total;
                inst.remaining_skip = inst.gapless_skip;
                inst.skipped = 0;
            }
            pos += 8 + size;
        }
        start = pos;
    }
    // With no data chunk the walk can pass the end, so the clamp makes the whole input count as
    // header; inputs under 20 bytes lose only the first 12.
    start = std::min(start, in_left);
    in += start;
    in_left -= start;
    inst.total_decoded = 0;
}

// The items of one job as ParseJobBody collects them; a body without a flags item is rejected.
struct JobItems {
    AjmBuffer inputs[kMaxRunBuffers];
    int input_count = 0;
    Output output;
    const std::uint8_t* sideband_in = nullptr;
    std::uint64_t sideband_in_size = 0;
    std::uint8_t* sideband_out = nullptr;
    std::uint64_t sideband_out_size = 0;
    bool has_flags = false;
    std::uint64_t flags = 0;
};

// A job's outcome: result bits, the codec's internal code, the frames counted, and input bytes for
// the stream sideband record.
struct JobResult {
    std::uint32_t result = 0;
    std::int32_t internal = 0;
    std::uint32_t frames = 0;
    std::uint64_t input_total = 0;
    std::uint64_t input_left = 0;
};

// One frame's decode into pcm; returns the samples per channel or 0 with the job's
// result set. Advances the input by the bytes used.
int DecodeFrame(Instance& inst, const std::uint8_t*& in, std::uint64_t& in_left, std::int16_t* pcm,
                JobResult& r) {
    if (inst.codec == static_cast<int>(kCodecAtrac9)) {
        int used = 0;
        const int rc = Atrac9Decode(inst.at9, in, in_left, pcm, &used);
        if (rc != 0) {
            r.result = kResultFatal | kResultCodecError;
            r.internal = rc;
            return 0;
        }
        in += used;
        in_left -= static_cast<std::uint64_t>(used);
        inst.bytes_left -= used;
        frames_decoded.fetch_add(1, std::memory_order_relaxed);
        return inst.info.frameSamples;
    }
    int channels = 0;
    const int samples = inst.mp3->Decode(in, static_cast<std::size_t>(inst.bytes_left), pcm,
                                         kMp3FrameLimit, &channels);
    if (samples < 0 || channels != inst.info.channels) {
        r.result = kResultFatal | kResultCodecError;
        r.internal = samples < 0 ? samples : -1;
        return 0;
    }
    in += inst.bytes_left;
    in_left -= static_cast<std::uint64_t>(inst.bytes_left);
    inst.bytes_left = 0;
    frames_decoded.fetch_add(1, std::memory_order_relaxed);
    return samples;
}

// The MP3 frame at the input becomes the instance's current "superframe" of one frame.
bool NextMp3Frame(Instance& inst, const std::uint8_t* in, std::uint64_t in_left, JobResult& r) {
    if (in_left < 4) {
        r.result |= kResultPartialInput;
        return false;
    }
    Mp3FrameInfo header{};
    if (!runtime::audio::Mp3ParseFrame(in, static_cast<std::size_t>(in_left), false, &header)) {
        r.result = kResultFatal | kResultCodecError;
        r.internal = kErrInvalidParameter;
        return false;
    }
    inst.info.channels = static_cast<int>(header.channels);
    inst.info.samplingRate = static_cast<int>(header.sample_rate);
    inst.info.frameSamples = static_cast<int>(header.samples_per_channel);
    inst.info.framesInSuperframe = 1;
    inst.info.superframeSize = static_cast<int>(header.frame_size);
    inst.mp3_bit_rate = header.bit_rate;
    inst.bytes_left = static_cast<int>(header.frame_size);
    return true;
}

// Decodes one frame, or keeps going while the multiple-frames flag is set. The checks come in a
// fixed order: loop restart, RIFF header, initialization, MP3 header, output room, input size;
// only then is a frame decoded.
void Decode(Instance& inst, const std::uint8_t* in, std::uint64_t in_left, std::uint64_t flags,
            Output& out, JobResult& r) {
    std::int16_t pcm[kMp3FrameLimit];
    const bool at9 = inst.codec == static_cast<int>(kCodecAtrac9);
    do {
        if (inst.gapless_loop && inst.gapless_total != 0 && inst.remaining_total == 0) {
            RestartGapless(inst);
        }
        if ((inst.codec_flags & 1) != 0 && in_left >= 4 && std::memcmp(in, "RIFF", 4) == 0) {
            ParseRiff(inst, in, in_left);
        }
        if (!inst.initialized) {
            r.result |= kResultNotInitialized;
            break;
        }
        if (!at9 && !NextMp3Frame(inst, in, in_left, r)) {
            break;
        }
        const int channels = inst.info.channels;
        const int size = SampleSize(inst);
        const bool bounded = inst.gapless_total != 0;
        const int per_frame = inst.info.frameSamples;
        // Example: 1024 samples per frame with 300 still to skip wants 724; with 500 left of the
        // gapless total this drops to 500, which at 2 channels of s16 needs 2000 bytes of room.
        int wanted = std::max(0, per_frame - static_cast<int>(inst.remaining_skip));
        if (bounded) {
            wanted = static_cast<int>(
                std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), inst.remaining_total));
        }
        // A finished bounded stream ends the job after earlier frames; as the first frame it skips
        // the room check and decodes a frame that emits nothing.
        if (bounded && inst.remaining_total == 0 && r.frames > 0) {
            break;
        }
        if (!(bounded && inst.remaining_total == 0)) {
            const std::uint64_t need = static_cast<std::uint64_t>(wanted) * channels * size;
            if (out.left < need) {
                // Too little room is an error only for the job's first frame; after that the job
                // just ends with what already fit.
                if (r.frames == 0) {
                    r.result |= kResultNotEnoughRoom;
                }
                break;
            }
        }
        // The input must hold the rest of the ATRAC9 superframe or the whole MP3 frame; result
        // bits set earlier, such as a bad sideband parameter, also stop the job here.
        if (in_left < static_cast<std::uint64_t>(std::max(0, inst.bytes_left))) {
            r.result |= kResultPartialInput;
        }
        if (r.result != 0) {
            break;
        }
        // Guards the fixed pcm and conversion buffers; the refused frame still counts in r.frames.
        if (per_frame * channels > (at9 ? kAtrac9FrameLimit : kMp3FrameLimit)) {
            r.result = kResultFatal | kResultCodecError;
            r.internal = 0;
            ++r.frames;
            break;
        }
        const int decoded = DecodeFrame(inst, in, in_left, pcm, r);
        if (r.result != 0) {
            ++r.frames;
            break;
        }
        // Skip samples come off the front of the frame. Example: 1152 decoded with 300 to skip
        // gives n = 300 and k = 852; 500 left of the total cuts k to 500, and skipped grows by
        // 652.
        const int n = std::min<int>(inst.remaining_skip, decoded);
        inst.remaining_skip = static_cast<std::uint16_t>(inst.remaining_skip - n);
        std::uint64_t k = static_cast<std::uint64_t>(decoded - n);
        if (bounded) {
            k = std::min<std::uint64_t>(k, inst.remaining_total);
        }
        // Also caps k at the whole sample frames that fit in the output left.
        k = std::min<std::uint64_t>(k, out.left / (static_cast<std::uint64_t>(channels) * size));
        Emit(inst, pcm, n, static_cast<int>(k), channels, out);
        inst.skipped = static_cast<std::uint16_t>(inst.skipped + (decoded - static_cast<int>(k)));
        if (bounded) {
            inst.remaining_total -= static_cast<std::uint32_t>(k);
        }
        ++inst.frames_in_superframe;
        auto skip_padding = [&] {
            const std::uint64_t pad = std::min<std::uint64_t>(
                static_cast<std::uint64_t>(std::max(0, inst.bytes_left)), in_left);
            in += pad;
            in_left -= pad;
            inst.bytes_left = inst.info.superframeSize;
            inst.frames_in_superframe = 0;
        };
        // After the last frame of a superframe, leftover padding bytes are skipped and bytes_left
        // is reloaded. For MP3, bytes_left is already 0, so nothing is skipped and NextMp3Frame
        // overwrites the reload.
        if (inst.frames_in_superframe >= inst.info.framesInSuperframe) {
            skip_padding();
        } else if (bounded && inst.remaining_total == 0) {
            // The stream ends inside this superframe: its further frames are dropped.
            while (inst.frames_in_superframe < inst.info.framesInSuperframe && in_left > 0) {
                // Remaining frames are decoded into pcm and thrown away, so the input position and
                // decoder state reach the superframe's end.
                JobResult ignored;
                DecodeFrame(inst, in, in_left, pcm, ignored);
                if (ignored.result != 0) {
                    break;
                }
                ++inst.frames_in_superframe;
            }
            skip_padding();
        }
        inst.total_decoded += k;
        ++r.frames;
    } while ((flags & kFlagMultipleFrames) != 0);
    // input_left is recorded on every exit path, including the early breaks.
    r.input_left = in_left;
}

// Sideband input records come in fixed order: format (24 bytes, skipped), gapless (8), resample
// (8, skipped), initialize (first 4 bytes used). Each is read only when its flag is set and enough
// bytes remain.
void ReadSidebandInput(Instance& inst, const JobItems& job, JobResult& r) {
    if (job.sideband_in == nullptr || job.sideband_in_size == 0) {
        return;
    }
    const std::uint8_t* p = job.sideband_in;
    std::uint64_t left = job.sideband_in_size;
    if ((job.flags & kFlagFormat) != 0 && left >= 24) {
        p += 24;
        left -= 24;
    }
    if ((job.flags & kFlagGapless) != 0 && left >= 8) {
        const std::uint32_t total = Load<std::uint32_t>(p);
        const std::uint16_t skip = Load<std::uint16_t>(p + 4);
        const bool both_zero = total == 0 && skip == 0;
        // A zero total with a nonzero skip keeps the current total, while both zero clears both.
        // Example: total 1000 with 400 remaining has consumed 600, so a new total of 800 leaves
        // 200, and a new total of 500 is an invalid parameter and changes nothing.
        if (total != 0 || both_zero) {
            const std::uint32_t consumed = inst.gapless_total - inst.remaining_total;
            if (total < consumed) {
                r.result |= kResultInvalidParameter;
            } else {
                inst.gapless_total = total;
                inst.remaining_total = total - consumed;
            }
        }
        if (skip != 0 || both_zero) {
            const std::uint16_t consumed =
                static_cast<std::uint16_t>(inst.gapless_skip - inst.remaining_skip);
            if (skip < consumed) {
                r.result |= kResultInvalidParameter;
            } else {
                inst.gapless_skip = skip;
                inst.remaining_skip = static_cast<std::uint16_t>(skip - consumed);
            }
        }
        p += 8;
        left -= 8;
    }
    if ((job.flags & kFlagResample) != 0 && left >= 8) {
        p += 8;
        left -= 8;
    }
    // Unlike the RIFF path, a new configuration here reinitializes the decoder even if the
    // instance was not yet initialized.
    if ((job.flags & kFlagInitialize) != 0 && left >= 8) {
        std::memcpy(inst.config, p, 4);
        ResetDecoder(inst);
    }
}

// Appends records after the 8-byte result in fixed order: stream, format, gapless, multiple
// frames, codec info. A record that does not fit is left out without moving pos, so a later,
// smaller record may still be written.
void WriteSidebandOutput(const Instance& inst, const JobItems& job, const JobResult& r,
                         std::uint8_t* sb, std::uint64_t size, std::uint64_t pos) {
    auto room = [&](std::uint64_t n) { return sb != nullptr && pos + n <= size; };
    if ((job.flags & kFlagStream) != 0 && room(16)) {
        // Stream record: input bytes consumed and output bytes written, both cut to 32 bits, then
        // total samples emitted.
        Store<std::int32_t>(sb + pos, static_cast<std::int32_t>(r.input_total - r.input_left));
        Store<std::int32_t>(sb + pos + 4,
                            static_cast<std::int32_t>(job.output.room - job.output.left));
        Store<std::uint64_t>(sb + pos + 8, inst.total_decoded);
        pos += 16;
    }
    if ((job.flags & kFlagFormat) != 0 && room(24)) {
        const Atrac9CodecInfo& info = inst.info;
        const int channels = info.channels;
        std::uint32_t bit_rate = 0;
        if (inst.codec == static_cast<int>(kCodecMp3)) {
            bit_rate = inst.mp3_bit_rate;
        } else if (info.framesInSuperframe != 0 && info.frameSamples != 0) {
            // Bit rate is superframe bytes times 8 times the sample rate over samples per
            // superframe; 256 bytes at 48000 Hz with 4 frames of 256 samples gives
            // 256*48000*8/1024 = 96000.
            bit_rate = static_cast<std::uint32_t>(
                static_cast<std::uint64_t>(info.superframeSize) * info.samplingRate * 8 /
                (static_cast<std::uint64_t>(info.framesInSuperframe) * info.frameSamples));
        }
        Store<std::uint32_t>(sb + pos, static_cast<std::uint32_t>(channels));
        Store<std::uint32_t>(sb + pos + 4,
                             channels >= 1 && channels <= 8 ? kChannelMasks[channels] : 0);
        Store<std::uint32_t>(sb + pos + 8, static_cast<std::uint32_t>(info.samplingRate));
        Store<std::uint32_t>(sb + pos + 12, static_cast<std::uint32_t>(inst.output_format));
        Store<std::uint32_t>(sb + pos + 16, bit_rate);
        Store<std::uint32_t>(sb + pos + 20, 0);
        pos += 24;
    }
    if ((job.flags & kFlagGapless) != 0 && room(8)) {
        Store<std::uint32_t>(sb + pos, inst.remaining_total);
        Store<std::uint16_t>(sb + pos + 4, inst.remaining_skip);
        Store<std::uint16_t>(sb + pos + 6, inst.skipped);
        pos += 8;
    }
    if ((job.flags & kFlagMultipleFrames) != 0 && room(8)) {
        Store<std::uint32_t>(sb + pos, r.frames);
        Store<std::uint32_t>(sb + pos + 4, 0);
        pos += 8;
    }
    // Codec info record: superframe size, frames per superframe, bytes left in the current
    // superframe (never negative), samples per frame.
    if ((job.flags & kFlagCodecInfo) != 0 && room(16)) {
        Store<std::uint32_t>(sb + pos, static_cast<std::uint32_t>(inst.info.superframeSize));
        Store<std::uint32_t>(sb + pos + 4,
                             static_cast<std::uint32_t>(inst.info.framesInSuperframe));
        Store<std::uint32_t>(sb + pos + 8,
                             static_cast<std::uint32_t>(std::max(0, inst.bytes_left)));
        Store<std::uint32_t>(sb + pos + 12, static_cast<std::uint32_t>(inst.info.frameSamples));
    }
}

// Any value of the variable enables the unusual-result lines and the counters; per-job detail
// lines also need a leading '1' and trace budget. The first traced job only stores the time, and
// later the thread whose compare-exchange wins prints and zeroes the counters at most once every
// 10 seconds.
void TraceJob(const Instance& inst, std::uint32_t index, const JobItems& job, const JobResult& r) {
    const char* v = TraceVariable();
    if (v == nullptr) {
        return;
    }
    const auto flags = static_cast<unsigned long long>(job.flags);
    if (TraceLine()) {
        std::printf("Audio trace: Ajm job instance %u flags %#llx -> result %#x internal %d; input "
                    "%llu/%llu used, output %llu/%llu written, frames %u\n",
                    index, flags, r.result, r.internal,
                    static_cast<unsigned long long>(r.input_total - r.input_left),
                    static_cast<unsigned long long>(r.input_total),
                    static_cast<unsigned long long>(job.output.room - job.output.left),
                    static_cast<unsigned long long>(job.output.room), r.frames);
    }
    if ((r.result & ~(kResultPartialInput | kResultNotEnoughRoom)) != 0 && unusual_left > 0) {
        --unusual_left;
        std::printf("Audio: Ajm job instance %u flags %#llx -> result %#x internal %d, input %llu, "
                    "frames %u, initialized %d\n",
                    index, flags, r.result, r.internal,
                    static_cast<unsigned long long>(r.input_total), r.frames, inst.initialized);
    }
    const std::uint32_t slot = std::min<std::uint32_t>(index, 63);
    jobs_by[slot].fetch_add(1, std::memory_order_relaxed);
    frames_by[slot].fetch_add(r.frames, std::memory_order_relaxed);
    const std::uint64_t now = MonotonicSeconds();
    std::uint64_t last = last_report.load();
    if (last == 0) {
        last_report.compare_exchange_strong(last, now);
        return;
    }
    if (now >= last + 10 && last_report.compare_exchange_strong(last, now)) {
        std::printf("Audio: Ajm jobs/frames per instance (10 s):");
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t jobs = jobs_by[i].exchange(0);
            const std::uint32_t frames = frames_by[i].exchange(0);
            if (jobs != 0) {
                std::printf(" #%d %u/%u", i, jobs, frames);
            }
        }
        std::printf("\n");
    }
}

// The 8-byte result header is zeroed first so every early return leaves a defined result. Only the
// low 14 bits choose the instance, and the codec bits of the id are ignored.
void RunJob(Context& ctx, std::uint32_t instance_id, JobItems& job) {
    jobs_run.fetch_add(1, std::memory_order_relaxed);
    std::uint8_t* sb = job.sideband_out_size != 0 ? job.sideband_out : nullptr;
    const std::uint64_t sb_size = sb != nullptr ? job.sideband_out_size : 0;
    const bool has_result = sb != nullptr && sb_size >= 8;
    if (has_result) {
        std::memset(sb, 0, 8);
    }
    const std::uint64_t records = has_result ? 8 : 0;
    if (instance_id == kStatisticsInstance) {
        if (sb != nullptr) {
            std::memset(sb + records, 0, sb_size - records);
        }
        return;
    }
    const std::uint32_t index = instance_id & 0x3FFF;
    // An unknown or free instance gets a fixed failure word in place of a decode.
    if (index == 0 || !ctx.instances[index].in_use) {
        if (has_result) {
            Store<std::uint32_t>(sb, 0x80000004u);
        }
        return;
    }
    Instance& inst = ctx.instances[index];
    JobResult r;
    // Reset restarts the gapless counters and reinitializes only an already initialized decoder,
    // so an ATRAC9 instance with no configuration stays uninitialized.
    if ((job.flags & kFlagReset) != 0) {
        RestartGapless(inst);
        if (inst.initialized) {
            ResetDecoder(inst);
        }
    }
    ReadSidebandInput(inst, job, r);
    const std::uint8_t* in = nullptr;
    std::vector<std::uint8_t> joined;
    std::uint64_t in_size = 0;
    // One input run is used in place; a null address counts as empty. Several runs are copied into
    // one vector with null-address runs left out, so frames may span runs.
    if (job.input_count == 1) {
        in = reinterpret_cast<const std::uint8_t*>(job.inputs[0].address);
        in_size = in != nullptr ? job.inputs[0].size : 0;
    } else if (job.input_count > 1) {
        for (int i = 0; i < job.input_count; ++i) {
            if (job.inputs[i].address != 0) {
                in_size += job.inputs[i].size;
            }
        }
        joined.resize(static_cast<std::size_t>(in_size));
        std::uint64_t at = 0;
        for (int i = 0; i < job.input_count; ++i) {
            if (job.inputs[i].address != 0 && job.inputs[i].size != 0) {
                std::memcpy(joined.data() + at,
                            reinterpret_cast<const void*>(job.inputs[i].address),
                            static_cast<std::size_t>(job.inputs[i].size));
                at += job.inputs[i].size;
            }
        }
        in = joined.data();
    }
    r.input_total = in_size;
    r.input_left = in_size;
    // A job with no input, such as a control job, only applies its sideband settings and writes
    // its records.
    if (in_size != 0) {
        Decode(inst, in, in_size, job.flags, job.output, r);
    }
    TraceJob(inst, index, job, r);
    if (has_result) {
        Store<std::uint32_t>(sb, r.result);
        Store<std::int32_t>(sb + 4, r.internal);
    }
    WriteSidebandOutput(inst, job, r, sb, sb_size, records);
}

// Reads the items of one job body; false when the body is malformed.
bool ParseJobBody(const std::uint8_t* body, std::uint64_t size, JobItems& job) {
    std::uint64_t pos = 0;
    while (pos < size) {
        if (size - pos < 8) {
            return false;
        }
        const std::uint32_t word = Load<std::uint32_t>(body + pos);
        const std::uint32_t ident = word & 0x3F;
        const std::uint64_t item = (ident == kItemControlFlags || ident == kItemRunFlags) ? 8 : 16;
        if (size - pos < item) {
            return false;
        }
        const std::uint8_t* p = body + pos;
        const std::uint32_t item_size = Load<std::uint32_t>(p + 4);
        switch (ident) {
        case kItemInputRun:
            if (job.input_count == kMaxRunBuffers) {
                return false;
            }
            job.inputs[job.input_count++] = {Load<std::uint64_t>(p + 8), item_size};
            break;
        case kItemOutputRun: {
            if (job.output.count == kMaxRunBuffers) {
                return false;
            }
            const std::uint64_t address = Load<std::uint64_t>(p + 8);
            // An output run with a null address gets size 0, so Output::Write steps over it.
            const std::uint64_t usable = address != 0 ? item_size : 0;
            job.output.buffers[job.output.count++] = {address, usable};
            job.output.room += usable;
            break;
        }
        case kItemInputControl:
            job.sideband_in = reinterpret_cast<const std::uint8_t*>(Load<std::uint64_t>(p + 8));
            job.sideband_in_size = item_size;
            break;
        case kItemOutputControl:
            job.sideband_out = reinterpret_cast<std::uint8_t*>(Load<std::uint64_t>(p + 8));
            job.sideband_out_size = item_size;
            break;
        case kItemControlFlags:
        case kItemRunFlags:
            job.flags = (static_cast<std::uint64_t>(word >> 6) << 32) | item_size;
            job.has_flags = true;
            break;
        case kItemReturnAddress:
            break;
        default:
            return false;
        }
        pos += item;
    }
    // Null sideband pointers force their sizes to 0, so later code only tests the sizes.
    if (job.sideband_in == nullptr) {
        job.sideband_in_size = 0;
    }
    if (job.sideband_out == nullptr) {
        job.sideband_out_size = 0;
    }
    job.output.left = job.output.room;
    return job.has_flags;
}

// Writes a 16-byte item: ident and payload word, size word, 8-byte address.
std::uint8_t* WriteItem(std::uint8_t* p, std::uint32_t ident, std::uint32_t payload,
                        std::uint32_t size, std::uint64_t address) {
    Store<std::uint32_t>(p, ident | (payload << 6));
    Store<std::uint32_t>(p + 4, size);
    Store<std::uint64_t>(p + 8, address);
    return p + 16;
}

// Inverse of ParseJobBody's flags decoding: the low 32 bits go in the size word and bits 32..51 in
// the payload.
std::uint8_t* WriteFlags(std::uint8_t* p, std::uint32_t ident, std::uint64_t flags) {
    Store<std::uint32_t>(p, ident | (static_cast<std::uint32_t>((flags >> 32) & 0xFFFFF) << 6));
    Store<std::uint32_t>(p + 4, static_cast<std::uint32_t>(flags));
    return p + 8;
}

// The job header's size word counts the whole body, including the 16-byte return-address item when
// one is written; the instance is kept to 20 bits so RunJob reads it back as word >> 6.
std::uint8_t* WriteJobHeader(std::uint8_t* p, std::uint32_t instance, std::uint32_t body,
                             void* return_address) {
    if (return_address != nullptr) {
        body += 16;
    }
    Store<std::uint32_t>(p, kItemJob | ((instance & 0xFFFFF) << 6));
    Store<std::uint32_t>(p + 4, body);
    p += 8;
    if (return_address != nullptr) {
        p = WriteItem(p, kItemReturnAddress, 0, 0, reinterpret_cast<std::uint64_t>(return_address));
    }
    return p;
}

} // namespace

// Takes the first free context slot and returns its 1-based id; both allocations are checked, so a
// failure gives out-of-resources and leaves the slot empty.
std::int32_t sceAjmInitialize(std::int64_t reserved, std::uint32_t* context) {
    if (reserved != 0 || context == nullptr) {
        return kErrInvalidParameter;
    }
    std::lock_guard guard(lock);
    for (int i = 0; i < kContexts; ++i) {
        if (!contexts[i]) {
            auto ctx = std::unique_ptr<Context>(new (std::nothrow) Context());
            if (!ctx) {
                return kErrOutOfResources;
            }
            try {
                ctx->instances.resize(kInstances);
            } catch (const std::bad_alloc&) {
                return kErrOutOfResources;
            }
            contexts[i] = std::move(ctx);
            *context = static_cast<std::uint32_t>(i + 1);
            std::printf("Runtime: Ajm context initialized (ATRAC9 via LibAtrac9)\n");
            return 0;
        }
    }
    return kErrOutOfResources;
}

// Every instance's decoders are released before the context is dropped, since dropping it would
// not release the ATRAC9 handles.
std::int32_t sceAjmFinalize(std::uint32_t context) {
    std::lock_guard guard(lock);
    Context* ctx = FindContext(context);
    if (ctx == nullptr) {
        return kErrInvalidContext;
    }
    for (Instance& inst : ctx->instances) {
        inst.Release();
    }
    contexts[context - 1].reset();
    return 0;
}

// Registration is a per-context flag; registering a codec twice is an error, as is unregistering
// one that is not registered.
std::int32_t sceAjmModuleRegister(std::uint32_t context, std::uint32_t codec,
                                  std::int64_t reserved) {
    if (codec >= kCodecCount || reserved != 0) {
        return kErrInvalidParameter;
    }
    std::lock_guard guard(lock);
    Context* ctx = FindContext(context);
    if (ctx == nullptr) {
        return kErrInvalidContext;
    }
    if (ctx->registered[codec]) {
        return kErrCodecRegistered;
    }
    ctx->registered[codec] = true;
    return 0;
}

std::int32_t sceAjmModuleUnregister(std::uint32_t context, std::uint32_t codec) {
    if (codec >= kCodecCount) {
        return kErrInvalidParameter;
    }
    std::lock_guard guard(lock);
    Context* ctx = FindContext(context);
    if (ctx == nullptr) {
        return kErrInvalidContext;
    }
    if (!ctx->registered[codec]) {
        return kErrCodecNotRegistered;
    }
    ctx->registered[codec] = false;
    return 0;
}

// Checks run in order: arguments, revision bits (low 3 of flags), codec support, context,
// registration. An unsupported codec stops the runtime while the lock is held. The first free
// index from 1 is taken: output format from bits 7..9, loop from bit 10, codec flags from the
// upper 32 bits.
std::int32_t sceAjmInstanceCreate(std::uint32_t context, std::uint32_t codec, std::uint64_t flags,
                                  std::uint32_t* instance) {
    std::int32_t result = 0;
    std::uint32_t id = 0;
    {
        std::lock_guard guard(lock);
        if (codec >= kCodecCount || instance == nullptr) {
            result = kErrInvalidParameter;
        } else if ((flags & 7) == 0) {
            result = kErrWrongRevision;
        } else if (codec != kCodecAtrac9 && codec != kCodecMp3) {
            Stop(21, "STOP: Ajm codec %u (0=MP3, 2=AAC) is not implemented\n", codec);
        } else if (Context* ctx = FindContext(context); ctx == nullptr) {
            result = kErrInvalidContext;
        } else if (!ctx->registered[codec]) {
            result = kErrCodecNotRegistered;
        } else {
            result = kErrOutOfResources;
            for (int i = 1; i < kInstances; ++i) {
                Instance& inst = ctx->instances[i];
                if (inst.in_use) {
                    continue;
                }
                const int format = static_cast<int>((flags >> 7) & 7);
                // The format is checked only once a free slot is found, so a full table reports
                // out-of-resources even for a bad format.
                if (format >= 3) {
                    result = kErrInvalidParameter;
                    break;
                }
                inst = Instance{};
                inst.in_use = 1;
                inst.codec = static_cast<int>(codec);
                inst.output_format = format;
                inst.gapless_loop = static_cast<int>((flags >> 10) & 1);
                inst.codec_flags = static_cast<std::uint32_t>(flags >> 32);
                if (codec == kCodecMp3) {
                    // MP3 needs no configuration: its decoder is ready at once.
                    ResetDecoder(inst);
                }
                // The id packs the codec above the 14-bit index: index 5 of ATRAC9 gives 5 | 1<<14
                // = 0x4005.
                id = static_cast<std::uint32_t>(i) | (codec << 14);
                *instance = id;
                result = 0;
                break;
            }
        }
        if (TraceLine()) {
            std::printf("Audio trace: Ajm instance create codec %u flags %#llx\n", codec,
                        static_cast<unsigned long long>(flags));
        }
    }
    // A summary line is printed after the lock is released whenever the variable is set to any
    // value.
    if (TraceVariable() != nullptr) {
        std::printf("Audio: Ajm instance create codec %u flags %#llx -> %s %#x\n", codec,
                    static_cast<unsigned long long>(flags), result == 0 ? "instance" : "error",
                    result == 0 ? id : static_cast<std::uint32_t>(result));
    }
    return result;
}

// Only the low 14 bits choose the slot; the decoders are released before the slot is reset.
std::int32_t sceAjmInstanceDestroy(std::uint32_t context, std::uint32_t instance) {
    std::lock_guard guard(lock);
    Context* ctx = FindContext(context);
    if (ctx == nullptr) {
        return kErrInvalidContext;
    }
    const std::uint32_t index = instance & 0x3FFF;
    if (index == 0 || !ctx->instances[index].in_use) {
        return kErrInvalidInstance;
    }
    ctx->instances[index].Release();
    ctx->instances[index] = Instance{};
    return 0;
}

// Reads the codec back out of an id: bits 14..18, so 0x4005 gives 1.
std::uint32_t sceAjmInstanceCodecType(std::uint32_t instance) {
    return (instance >> 14) & 0x1F;
}

// Writes a control job whose body is input control, flags and output control (16+8+16 = 40 bytes),
// with the flags masked by instance kind. It returns the byte after the job so writer calls can be
// chained.
void* sceAjmBatchJobControlBufferRa(void* buffer, std::uint32_t instance, std::uint64_t flags,
                                    const void* sideband_input, std::size_t sideband_input_size,
                                    void* sideband_output, std::size_t sideband_output_size,
                                    void* return_address) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t mask = instance == kStatisticsInstance ? 0xC0018007ull : 0x60000000E7FFull;
    p = WriteJobHeader(p, instance, 40, return_address);
    p = WriteItem(p, kItemInputControl, 0, static_cast<std::uint32_t>(sideband_input_size),
                  reinterpret_cast<std::uint64_t>(sideband_input));
    p = WriteFlags(p, kItemControlFlags, flags & mask);
    p = WriteItem(p, kItemOutputControl, 0, static_cast<std::uint32_t>(sideband_output_size),
                  reinterpret_cast<std::uint64_t>(sideband_output));
    return p;
}

// Writes a run job: input run, flags, output run and output control, 16+8+16+16 = 56 bytes of
// body.
void* sceAjmBatchJobRunBufferRa(void* buffer, std::uint32_t instance, std::uint64_t flags,
                                const void* input, std::size_t input_size, void* output,
                                std::size_t output_size, void* sideband_output,
                                std::size_t sideband_output_size, void* return_address) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    p = WriteJobHeader(p, instance, 56, return_address);
    p = WriteItem(p, kItemInputRun, 0, static_cast<std::uint32_t>(input_size),
                  reinterpret_cast<std::uint64_t>(input));
    p = WriteFlags(p, kItemRunFlags, flags & 0xE00000001FFFull);
    p = WriteItem(p, kItemOutputRun, 0, static_cast<std::uint32_t>(output_size),
                  reinterpret_cast<std::uint64_t>(output));
    p = WriteItem(p, kItemOutputControl, 0, static_cast<std::uint32_t>(sideband_output_size),
                  reinterpret_cast<std::uint64_t>(sideband_output));
    return p;
}

void* sceAjmBatchJobRunSplitBufferRa(void* buffer, std::uint32_t instance, std::uint64_t flags,
                                     const AjmBuffer* inputs, std::uint64_t input_count,
                                     const AjmBuffer* outputs, std::uint64_t output_count,
                                     void* sideband_output, std::size_t sideband_output_size,
                                     void* return_address) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    // Body size: 16 per input, 8 for flags, 16 per output, 16 for the sideband; 2 inputs and 1
    // output give 72. ParseJobBody later rejects more than 16 runs of either kind.
    const auto body = static_cast<std::uint32_t>(16 * input_count + 8 + 16 * output_count + 16);
    p = WriteJobHeader(p, instance, body, return_address);
    for (std::uint64_t i = 0; i < input_count; ++i) {
        p = WriteItem(p, kItemInputRun, 0, static_cast<std::uint32_t>(inputs[i].size),
                      inputs[i].address);
    }
    p = WriteFlags(p, kItemRunFlags, flags & 0xE00000001FFFull);
    for (std::uint64_t i = 0; i < output_count; ++i) {
        p = WriteItem(p, kItemOutputRun, 0, static_cast<std::uint32_t>(outputs[i].size),
                      outputs[i].address);
    }
    p = WriteItem(p, kItemOutputControl, 0, static_cast<std::uint32_t>(sideband_output_size),
                  reinterpret_cast<std::uint64_t>(sideband_output));
    return p;
}

// Inline data is padded to a multiple of 8 and skipped whole by the batch walk; size 13 pads to 16
// and returns p+24. The padding bytes are not written, and data_address points into the batch
// itself.
void* sceAjmBatchJobInlineBuffer(void* buffer, const void* data, std::size_t size,
                                 const void** data_address) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    const std::size_t padded = (size + 7) & ~std::size_t{7};
    Store<std::uint32_t>(p, kItemInline);
    Store<std::uint32_t>(p + 4, static_cast<std::uint32_t>(padded));
    if (size != 0) {
        std::memcpy(p + 8, data, size);
    }
    if (data_address != nullptr) {
        *data_address = p + 8;
    }
    return p + 8 + padded;
}

// Runs every job synchronously under the lock. The batch length must be a multiple of 8, inline
// items are skipped by their size, and each job needs a nonzero size that fits. A malformed item
// fills the error record (code, item address at 8, offset at 16) and returns at once; jobs before
// it have already run and no slot is taken.
std::int32_t sceAjmBatchStartBuffer(std::uint32_t context, const void* batch,
                                    std::uint32_t batch_size, std::int32_t priority,
                                    AjmBatchError* error, std::uint32_t* batch_id) {
    if (batch_size % 8 != 0) {
        return kErrMalformedBatch;
    }
    if (batch == nullptr && batch_size != 0) {
        return kErrInvalidParameter;
    }
    std::lock_guard guard(lock);
    Context* ctx = FindContext(context);
    if (ctx == nullptr) {
        return kErrInvalidContext;
    }
    // A free slot is found before any job runs but is marked in use only after every job
    // succeeded; an empty batch still takes one.
    int slot = -1;
    for (int i = 0; i < kBatches; ++i) {
        if (!batches[i].in_use) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        return kErrOutOfResources;
    }
    const auto* base = static_cast<const std::uint8_t*>(batch);
    std::uint64_t offset = 0;
    auto malformed = [&](std::uint64_t at) {
        if (error != nullptr) {
            auto* e = reinterpret_cast<std::uint8_t*>(error);
            std::memset(e, 0, sizeof(AjmBatchError));
            Store<std::int32_t>(e, kErrMalformedBatch);
            Store<std::uint64_t>(e + 8, reinterpret_cast<std::uint64_t>(base + at));
            Store<std::uint32_t>(e + 16, static_cast<std::uint32_t>(at));
        }
        return kErrMalformedBatch;
    };
    while (offset < batch_size) {
        if (batch_size - offset < 8) {
            return malformed(offset);
        }
        const std::uint32_t word = Load<std::uint32_t>(base + offset);
        const std::uint32_t ident = word & 0x3F;
        const std::uint64_t size = Load<std::uint32_t>(base + offset + 4);
        if (ident == kItemInline) {
            if (size > batch_size - offset - 8) {
                return malformed(offset);
            }
            offset += 8 + size;
            continue;
        }
        if (ident != kItemJob || size == 0 || size > batch_size - offset - 8) {
            return malformed(offset);
        }
        JobItems job;
        if (!ParseJobBody(base + offset + 8, size, job)) {
            return malformed(offset);
        }
        RunJob(*ctx, word >> 6, job);
        offset += 8 + size;
    }
    batches[slot] = {1, static_cast<int>(context), 0};
    batches_run.fetch_add(1, std::memory_order_relaxed);
    if (batch_id != nullptr) {
        *batch_id = static_cast<std::uint32_t>(slot + 1);
    }
    return 0;
}

// The jobs finished inside sceAjmBatchStartBuffer, so waiting only checks the id, frees the slot
// and reports the stored error.
std::int32_t sceAjmBatchWait(std::uint32_t context, std::uint32_t batch, std::uint32_t timeout,
                             AjmBatchError* error) {
    std::lock_guard guard(lock);
    if (FindContext(context) == nullptr) {
        return kErrInvalidContext;
    }
    if (batch < 1 || batch > kBatches || !batches[batch - 1].in_use) {
        return kErrInvalidBatch;
    }
    const bool failed = batches[batch - 1].error != 0;
    batches[batch - 1] = {};
    return failed ? kErrBatchFailed : 0;
}

// Only validates the context and batch id, because a started batch has already finished.
std::int32_t sceAjmBatchCancel(std::uint32_t context, std::uint32_t batch) {
    std::lock_guard guard(lock);
    if (FindContext(context) == nullptr) {
        return kErrInvalidContext;
    }
    if (batch < 1 || batch > kBatches || !batches[batch - 1].in_use) {
        return kErrInvalidBatch;
    }
    return 0;
}

std::int32_t sceAjmBatchErrorDump() {
    return 0;
}

// Only checks that the context exists.
std::int32_t sceAjmMemoryRegister(std::uint32_t context, void* address, std::uint64_t pages) {
    std::lock_guard guard(lock);
    return FindContext(context) != nullptr ? 0 : kErrInvalidContext;
}

// The caller's record is written only after a successful parse, so it is untouched on failure.
std::int32_t sceAjmDecMp3ParseFrame(const std::uint8_t* stream, std::uint32_t stream_size,
                                    std::int32_t parse, runtime::audio::Mp3FrameInfo* frame) {
    // A null stream or frame record is a bad parameter, never a read or write through it.
    if (stream == nullptr || frame == nullptr) {
        return kErrInvalidParameter;
    }
    Mp3FrameInfo info{};
    if (!runtime::audio::Mp3ParseFrame(stream, stream_size, parse != 0, &info)) {
        return kErrInvalidParameter;
    }
    std::memcpy(frame, &info, sizeof(info));
    return 0;
}

// Releases every decoder, drops all contexts and frees all batch slots; the counters and trace
// state are kept.
void ResetForTest() {
    std::lock_guard guard(lock);
    for (auto& ctx : contexts) {
        if (ctx) {
            for (Instance& inst : ctx->instances) {
                inst.Release();
            }
            ctx.reset();
        }
    }
    for (BatchSlot& b : batches) {
        b = {};
    }
}

namespace {

// Pairs an exported name with its function's address as void*.
#define E(name, fn)                                                                                \
    { name, reinterpret_cast<void*>(&fn) }

// The export table searched by runtime_ajm_resolve.
const RuntimeEntry kAjmExports[] = {
    E("sceAjmInitialize", sceAjmInitialize),
    E("sceAjmFinalize", sceAjmFinalize),
    E("sceAjmModuleRegister", sceAjmModuleRegister),
    E("sceAjmModuleUnregister", sceAjmModuleUnregister),
    E("sceAjmInstanceCreate", sceAjmInstanceCreate),
    E("sceAjmInstanceDestroy", sceAjmInstanceDestroy),
    E("sceAjmInstanceCodecType", sceAjmInstanceCodecType),
    E("sceAjmBatchJobControlBufferRa", sceAjmBatchJobControlBufferRa),
    E("sceAjmBatchJobRunBufferRa", sceAjmBatchJobRunBufferRa),
    E("sceAjmBatchJobRunSplitBufferRa", sceAjmBatchJobRunSplitBufferRa),
    E("sceAjmBatchJobInlineBuffer", sceAjmBatchJobInlineBuffer),
    E("sceAjmBatchStartBuffer", sceAjmBatchStartBuffer),
    E("sceAjmBatchWait", sceAjmBatchWait),
    E("sceAjmBatchCancel", sceAjmBatchCancel),
    E("sceAjmBatchErrorDump", sceAjmBatchErrorDump),
    E("sceAjmMemoryRegister", sceAjmMemoryRegister),
    E("sceAjmDecMp3ParseFrame", sceAjmDecMp3ParseFrame),
};

#undef E

} // namespace

} // namespace runtime::ajm

// A null name gives null; otherwise the name goes through runtime_symbol_or_name and is looked up
// in the export table.
void* runtime_ajm_resolve(const char* canonical_name) {
    if (canonical_name == nullptr) {
        return nullptr;
    }
    return runtime_find_entry(runtime::ajm::kAjmExports, runtime_symbol_or_name(canonical_name));
}

// Prints the totals of the batch, job and frame counters.
void runtime_ajm_report() {
    std::printf("Runtime: Ajm batches=%zu, jobs=%zu, ATRAC9 frames decoded=%zu\n",
                runtime::ajm::batches_run.load(), runtime::ajm::jobs_run.load(),
                runtime::ajm::frames_decoded.load());
}
