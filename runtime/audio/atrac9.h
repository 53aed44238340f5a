#pragma once

// ATRAC9 decoding with the calls the audio libraries are written against
// (Atrac9GetHandle, Atrac9InitDecoder, Atrac9GetCodecInfo, Atrac9Decode,
// Atrac9ReleaseHandle), carried out by FFmpeg's atrac9 decoder.
//
// A stream is a sequence of superframes of a fixed size, each holding one, two or
// four frames of 64, 128 or 256 samples per channel. FFmpeg decodes only whole
// superframes, so the first Atrac9Decode of a superframe decodes all of it and the
// following calls hand out its remaining frames. The bytes each call reports as used
// split the superframe evenly between its frames (the last frame takes the
// remainder), so a caller that advances its input by the bytes used and stops after
// the superframe's last frame consumes exactly one superframe, and a caller that
// stops in the middle of a superframe continues with the right frame next time.

#include <cstddef>
#include <cstdint>

/// What a configuration word says about a stream.
struct Atrac9CodecInfo {
    int channels;
    int channelConfigIndex;
    int samplingRate;
    int superframeSize;     // bytes
    int framesInSuperframe; // 1, 2 or 4
    int frameSamples;       // samples per channel in one frame
    int wlength;            // bits per output sample (16)
    std::uint8_t configData[4];
};

/// Results other than 0 (all negative).
enum : int {
    kAtrac9ErrorBadConfig = static_cast<int>(0x81000001u),      // unusable configuration word
    kAtrac9ErrorNotInitialized = static_cast<int>(0x81000002u), // no configuration yet
    kAtrac9ErrorShortInput = static_cast<int>(0x81000003u),     // less than one superframe given
    kAtrac9ErrorDecode = static_cast<int>(0x81000004u),         // the superframe did not decode
    kAtrac9ErrorNoMemory = static_cast<int>(0x81000005u),
};

/// The most samples (all channels) one frame can hold.
constexpr int kAtrac9MaxFrameSamples = 256 * 8;

/// Reads a configuration word (4 bytes, the first 0xFE); false when it is not usable.
bool Atrac9ParseConfig(const std::uint8_t* config, Atrac9CodecInfo* info);

/// A new decoder without a configuration; null when out of memory.
void* Atrac9GetHandle();
/// Frees a decoder (null is ignored).
void Atrac9ReleaseHandle(void* handle);
/// Configures (or reconfigures) the decoder from a 4-byte configuration word; 0 on success.
int Atrac9InitDecoder(void* handle, const std::uint8_t* config);
/// The configured stream's facts; 0 on success.
int Atrac9GetCodecInfo(void* handle, Atrac9CodecInfo* info);
/// Decodes the next frame into pcm (frameSamples x channels signed 16-bit samples,
/// interleaved). audio points at the rest of the current superframe, available is how
/// many bytes may be read there: the first frame of a superframe needs the whole
/// superframe. On success *bytes_used receives the frame's share of the superframe.
int Atrac9Decode(void* handle, const std::uint8_t* audio, std::size_t available, std::int16_t* pcm,
                 int* bytes_used);
/// Which frame of the current superframe the next Atrac9Decode returns (0 = a new one).
int Atrac9FrameIndex(void* handle);
