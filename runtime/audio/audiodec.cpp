/*
 * Runs a pool of 64 ATRAC9 decoders behind one mutex. Create reads a parameter block, starts a
 * codec handle from its 4 configuration bytes and returns the slot index as the handle. Decode
 * reads input and output descriptors from a control block, decodes whole frames while the output
 * has room, converts them to float if asked, and skips the padding at the end of each superframe.
 * It then writes the bytes consumed and produced back into the descriptors. Clearing the context
 * rebuilds the codec from the stored configuration, and the counters feed runtime_audiodec_report.
 */
#include "runtime/audio/audiodec.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/audio/atrac9.h"
#include "runtime/common/resolver_table.h"

namespace runtime::audiodec {

namespace {

constexpr std::int32_t kErrArgument = static_cast<std::int32_t>(0x807F0001u);
constexpr std::int32_t kErrCodec = static_cast<std::int32_t>(0x807F0002u);
constexpr std::int32_t kErrNoDecoder = static_cast<std::int32_t>(0x807F0003u);
constexpr std::int32_t kErrHandle = static_cast<std::int32_t>(0x807F0004u);
constexpr std::int32_t kErrDecode = static_cast<std::int32_t>(0x807F0007u);

constexpr std::uint32_t kCodecAtrac9 = 1;
constexpr int kDecoders = 64;

struct Decoder {
    int in_use = 0;
    void* handle = nullptr;
    Atrac9CodecInfo info{};
    // Read from offset 4 of the caller's parameter block.
    std::uint32_t word_size = 0; // 2: 32-bit float output, else signed 16-bit
    // Read from offset 8 of the parameter block and kept so sceAudiodecClearContext can start the
    // codec again.
    std::uint8_t config[4] = {};
    // Superframe progress is kept in the decoder, so a superframe may span several decode calls.
    std::uint32_t frames_in_superframe = 0;
    std::uint32_t superframe_consumed = 0;
};

std::mutex lock;
Decoder decoders[kDecoders];
std::atomic<std::size_t> created{0};
std::atomic<std::size_t> superframes{0};
std::atomic<std::size_t> failures{0};
bool creation_logged = false;
// Limits the refusal messages to the first 8.
std::atomic<int> refusals_logged{0};

template <typename T>
T Load(const void* p, std::size_t offset = 0) {
    T value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(p) + offset, sizeof(T));
    return value;
}

template <typename T>
void Store(void* p, std::size_t offset, T value) {
    std::memcpy(static_cast<std::uint8_t*>(p) + offset, &value, sizeof(T));
}

void Refused(std::int32_t code, std::uint32_t input, std::uint32_t output, std::uint32_t frame) {
    if (refusals_logged.fetch_add(1) < 8) {
        std::fprintf(stderr,
                     "Runtime: Audiodec decode refused (%#x): %u input bytes, %u output bytes "
                     "free, frame needs %u\n",
                     static_cast<unsigned>(code), input, output, frame);
    }
}

// The record's first 32-bit word is its size, with 0 treated as 36. Each of the six values goes at
// offset 4 + 4i only if the size covers all four of its bytes. Example: a size of 16 writes
// offsets 4, 8 and 12 but not 16; a size of 36 writes all six.
void FillStreamInfo(void* record, const Atrac9CodecInfo& info) {
    std::uint32_t size = Load<std::uint32_t>(record);
    if (size == 0) {
        size = 36;
    }
    const std::uint32_t values[6] = {
        static_cast<std::uint32_t>(info.channels),
        static_cast<std::uint32_t>(info.samplingRate),
        static_cast<std::uint32_t>(info.superframeSize),
        static_cast<std::uint32_t>(info.framesInSuperframe),
        static_cast<std::uint32_t>(info.framesInSuperframe * info.frameSamples),
        static_cast<std::uint32_t>(info.frameSamples),
    };
    for (int i = 0; i < 6; ++i) {
        const std::uint32_t offset = 4 + 4 * static_cast<std::uint32_t>(i);
        if (size > offset + 3) {
            Store<std::uint32_t>(record, offset, values[i]);
        }
    }
}

// Checks both range and in_use; callers hold lock.
bool ValidHandle(std::int32_t handle) {
    return handle >= 0 && handle < kDecoders && decoders[handle].in_use;
}

} // namespace

std::int32_t sceAudiodecInitLibrary(std::uint32_t codec) {
    return codec == kCodecAtrac9 ? 0 : kErrCodec;
}

std::int32_t sceAudiodecTermLibrary(std::uint32_t codec) {
    return 0;
}

// control holds the parameter pointer at offset 0 and an optional stream-info record pointer at
// offset 8. On success the slot index is the handle.
std::int32_t sceAudiodecCreateDecoder(void* control, std::uint32_t codec) {
    if (control == nullptr) {
        return kErrArgument;
    }
    void* param = reinterpret_cast<void*>(Load<std::uint64_t>(control, 0));
    void* info_record = reinterpret_cast<void*>(Load<std::uint64_t>(control, 8));
    if (param == nullptr) {
        return kErrArgument;
    }
    if (codec != kCodecAtrac9) {
        std::fprintf(stderr, "Runtime: Audiodec codec %u is not implemented (ATRAC9 only)\n",
                     codec);
        return kErrCodec;
    }
    std::lock_guard guard(lock);
    int slot = -1;
    for (int i = 0; i < kDecoders; ++i) {
        if (!decoders[i].in_use) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        return kErrNoDecoder;
    }
    Decoder& d = decoders[slot];
    d = Decoder{};
    d.word_size = Load<std::uint32_t>(param, 4);
    std::memcpy(d.config, static_cast<const std::uint8_t*>(param) + 8, 4);
    d.handle = Atrac9GetHandle();
    // On failure the slot is reset to empty, so it is never left half in use.
    if (d.handle == nullptr || Atrac9InitDecoder(d.handle, d.config) != 0) {
        Atrac9ReleaseHandle(d.handle);
        d = Decoder{};
        return kErrArgument;
    }
    Atrac9GetCodecInfo(d.handle, &d.info);
    d.in_use = 1;
    created.fetch_add(1, std::memory_order_relaxed);
    if (info_record != nullptr) {
        FillStreamInfo(info_record, d.info);
    }
    // Only the first decoder created after start or ResetForTest is logged.
    if (!creation_logged) {
        creation_logged = true;
        std::printf("Runtime: Audiodec ATRAC9 decoders (first: %d Hz, %d channels, %d-sample "
                    "frames, %d per %d-byte superframe, word size %u)\n",
                    d.info.samplingRate, d.info.channels, d.info.frameSamples,
                    d.info.framesInSuperframe, d.info.superframeSize, d.word_size);
    }
    return slot;
}

std::int32_t sceAudiodecDeleteDecoder(std::int32_t handle) {
    std::lock_guard guard(lock);
    if (!ValidHandle(handle)) {
        return kErrHandle;
    }
    Atrac9ReleaseHandle(decoders[handle].handle);
    decoders[handle] = Decoder{};
    return 0;
}

std::int32_t sceAudiodecDecode(std::int32_t handle, void* control) {
    std::lock_guard guard(lock);
    if (!ValidHandle(handle)) {
        return kErrHandle;
    }
    if (control == nullptr) {
        return kErrArgument;
    }
    // The control block points to the input descriptor at offset 16 and the output descriptor at
    // offset 24. Each has a data pointer at offset 8 and a byte count at offset 16.
    void* au = reinterpret_cast<void*>(Load<std::uint64_t>(control, 16));
    void* pcm = reinterpret_cast<void*>(Load<std::uint64_t>(control, 24));
    if (au == nullptr || pcm == nullptr) {
        return kErrArgument;
    }
    Decoder& d = decoders[handle];
    const auto* input = reinterpret_cast<const std::uint8_t*>(Load<std::uint64_t>(au, 8));
    auto* output = reinterpret_cast<std::uint8_t*>(Load<std::uint64_t>(pcm, 8));
    const std::uint32_t input_bytes = Load<std::uint32_t>(au, 16);
    const std::uint32_t output_free = Load<std::uint32_t>(pcm, 16);
    // Both counts are zeroed before any check, so every early return reports nothing consumed and
    // nothing produced.
    Store<std::uint32_t>(au, 16, 0);
    Store<std::uint32_t>(pcm, 16, 0);
    const bool as_float = d.word_size == 2;
    const std::uint32_t values = static_cast<std::uint32_t>(d.info.frameSamples) *
                                 static_cast<std::uint32_t>(d.info.channels);
    // Example: 256-sample stereo frames with float output give 512 values and 2048 bytes.
    const std::uint32_t frame_bytes = values * (as_float ? 4 : 2);
    if (input == nullptr || output == nullptr) {
        Refused(kErrArgument, input_bytes, output_free, frame_bytes);
        return kErrArgument;
    }
    // Empty input, or room for less than one frame, returns success with both counts left at 0.
    if (input_bytes == 0 || output_free < frame_bytes) {
        return 0;
    }
    // Guards the stack buffer below, which holds one decoded frame.
    if (values > static_cast<std::uint32_t>(kAtrac9MaxFrameSamples)) {
        return kErrDecode;
    }
    std::int16_t samples[kAtrac9MaxFrameSamples];
    std::uint32_t consumed = 0;
    std::uint32_t produced = 0;
    // Decodes whole frames only, while another frame fits in the output and input remains.
    // Example: 8192 free bytes at 2048 bytes per frame allow up to 4 frames.
    while (produced + frame_bytes <= output_free && consumed < input_bytes) {
        int used = 0;
        const std::uint32_t available = input_bytes - consumed;
        const int rc = Atrac9Decode(d.handle, input + consumed, available, samples, &used);
        if (rc != 0 || used <= 0 || static_cast<std::uint32_t>(used) > available) {
            // A failure after at least one frame ends the call with a success and the partial
            // counts.
            if (produced == 0) {
                failures.fetch_add(1, std::memory_order_relaxed);
                Refused(kErrDecode, input_bytes, output_free, frame_bytes);
                return kErrDecode;
            }
            break;
        }
        if (as_float) {
            for (std::uint32_t i = 0; i < values; ++i) {
                // Scales to [-1, 1): 16384 becomes 0.5 and -32768 becomes -1.0.
                Store<float>(output, produced + 4 * i, static_cast<float>(samples[i]) / 32768.0f);
            }
        } else {
            std::memcpy(output + produced, samples, frame_bytes);
        }
        produced += frame_bytes;
        consumed += static_cast<std::uint32_t>(used);
        d.superframe_consumed += static_cast<std::uint32_t>(used);
        // After the superframe's last frame, the bytes the decoder did not read up to
        // superframeSize are skipped as padding. The skip is limited to what remains of this
        // call's input.
        if (++d.frames_in_superframe >= static_cast<std::uint32_t>(d.info.framesInSuperframe)) {
            const std::uint32_t size = static_cast<std::uint32_t>(d.info.superframeSize);
            const std::uint32_t padding =
                d.superframe_consumed < size ? size - d.superframe_consumed : 0;
            consumed += std::min(padding, input_bytes - consumed);
            d.frames_in_superframe = 0;
            d.superframe_consumed = 0;
            superframes.fetch_add(1, std::memory_order_relaxed);
        }
    }
    Store<std::uint32_t>(au, 16, consumed);
    Store<std::uint32_t>(pcm, 16, produced);
    return 0;
}

// Gets a new codec handle and restarts superframe tracking. If the handle cannot be started, an
// error is returned but the slot stays in use.
std::int32_t sceAudiodecClearContext(std::int32_t handle) {
    std::lock_guard guard(lock);
    if (!ValidHandle(handle)) {
        return kErrHandle;
    }
    Decoder& d = decoders[handle];
    Atrac9ReleaseHandle(d.handle);
    d.handle = Atrac9GetHandle();
    d.frames_in_superframe = 0;
    d.superframe_consumed = 0;
    if (d.handle == nullptr || Atrac9InitDecoder(d.handle, d.config) != 0) {
        return kErrDecode;
    }
    return 0;
}

// Releases the handle in every slot, used or not, and allows the creation log again.
void ResetForTest() {
    std::lock_guard guard(lock);
    for (Decoder& d : decoders) {
        Atrac9ReleaseHandle(d.handle);
        d = Decoder{};
    }
    creation_logged = false;
}

namespace {

#define E(name, fn)                                                                                \
    { name, reinterpret_cast<void*>(&fn) }

// Maps each import name to its entry point for runtime_audiodec_resolve.
const RuntimeEntry kAudiodecExports[] = {
    E("sceAudiodecInitLibrary", sceAudiodecInitLibrary),
    E("sceAudiodecTermLibrary", sceAudiodecTermLibrary),
    E("sceAudiodecCreateDecoder", sceAudiodecCreateDecoder),
    E("sceAudiodecDeleteDecoder", sceAudiodecDeleteDecoder),
    E("sceAudiodecDecode", sceAudiodecDecode),
    E("sceAudiodecClearContext", sceAudiodecClearContext),
};

#undef E

} // namespace

} // namespace runtime::audiodec

// Normalises the import name with runtime_symbol_or_name before searching the export table.
void* runtime_audiodec_resolve(const char* canonical_name) {
    if (canonical_name == nullptr) {
        return nullptr;
    }
    return runtime_find_entry(runtime::audiodec::kAudiodecExports,
                              runtime_symbol_or_name(canonical_name));
}

void runtime_audiodec_report() {
    std::printf(
        "Runtime: Audiodec decoders created=%zu, ATRAC9 superframes=%zu, decode errors=%zu\n",
        runtime::audiodec::created.load(), runtime::audiodec::superframes.load(),
        runtime::audiodec::failures.load());
}
