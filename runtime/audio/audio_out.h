#pragma once

// The console's audio output ports: the game opens up to 25 ports, pushes one
// buffer of interleaved samples per call and relies on the call to block so that
// it produces sound at the real rate. Each port plays through its own SDL audio
// device on the default playback device at 48000 Hz (SDL2's queued audio stands in
// for SDL3's streams), or, when SDL audio is off or a device cannot be opened,
// through a silent timer sink that keeps the same pacing.

#include <cstddef>
#include <cstdint>

namespace runtime::audio {

// The eight entry points (console calling convention; negative results are errors).
std::int32_t sceAudioOutInit();
std::int32_t sceAudioOutOpen(std::int32_t user_id, std::int32_t type, std::int32_t index,
                             std::uint32_t frames, std::uint32_t rate, std::uint32_t param);
std::int32_t sceAudioOutClose(std::int32_t handle);
std::int32_t sceAudioOutOutput(std::int32_t handle, const void* samples);
std::int32_t sceAudioOutOutputs(const void* entries, std::uint32_t count);
std::int32_t sceAudioOutSetVolume(std::int32_t handle, std::int32_t mask,
                                  const std::int32_t* volumes);
std::int32_t sceAudioOutGetPortState(std::int32_t handle, void* state);
std::int32_t sceAudioOutGetLastOutputTime(std::int32_t handle, std::uint64_t* time_us);

// ---- test support ----

/// The pacing clock: monotonic nanoseconds and a sleep. Null functions restore the host's.
void SetClockForTest(std::uint64_t (*now_ns)(), void (*sleep_ns)(std::uint64_t));
/// Closes every port and forgets the initialisation, the backend decision and the
/// speaker count, so that the next open decides again (SDL's audio is shut down).
void ResetForTest();
/// Bytes queued on the port's device (0 for the timer sink or a bad handle).
std::uint32_t QueuedBytesForTest(std::int32_t handle);
/// Whether the port plays through an SDL device (false: timer sink or bad handle).
bool HasDeviceForTest(std::int32_t handle);

} // namespace runtime::audio

/// The entry point for a canonical import name, or null.
void* runtime_audio_resolve(const char* canonical_name);
/// "Runtime: audio ports opened=%zu, buffers output=%zu\n".
void runtime_audio_report();
