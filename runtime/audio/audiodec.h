#pragma once

// The console's stand-alone audio decoder library, for ATRAC9: the game creates a
// decoder with a 4-byte codec configuration and hands it access units, receiving
// 16-bit or float PCM.

#include <cstdint>

namespace runtime::audiodec {

std::int32_t sceAudiodecInitLibrary(std::uint32_t codec);
std::int32_t sceAudiodecTermLibrary(std::uint32_t codec);
std::int32_t sceAudiodecCreateDecoder(void* control, std::uint32_t codec);
std::int32_t sceAudiodecDeleteDecoder(std::int32_t handle);
std::int32_t sceAudiodecDecode(std::int32_t handle, void* control);
std::int32_t sceAudiodecClearContext(std::int32_t handle);

/// Test support: deletes every decoder.
void ResetForTest();

} // namespace runtime::audiodec

/// The entry point for a canonical import name, or null.
void* runtime_audiodec_resolve(const char* canonical_name);
/// "Runtime: Audiodec decoders created=%zu, ATRAC9 superframes=%zu, decode errors=%zu\n".
void runtime_audiodec_report();
