#pragma once

// The console's NGS2 sound library as a software mixer: the game creates a system,
// racks of voices (sampler racks that play waveform blocks, submixer and mastering
// racks that sum), wires voices together through eight output ports each, feeds
// sampler voices with blocks of PCM or ATRAC9 data, and asks the system to render
// one grain of samples into its own buffers. Everything runs on the calling thread
// under the system's mutex.
//
// Handles given to the game are the addresses of the host's records (each begins
// with its tag), but an address the game hands back is used only after it was
// found in the registry of live records.

#include <cstdint>

namespace runtime::ngs2 {

/// One render buffer description (24 bytes).
struct RenderBufferInfo {
    std::uint64_t address;
    std::uint64_t size;
    std::uint32_t waveform_type; // 0x18: 32-bit float, else signed 16-bit
    std::uint32_t channels;
};
static_assert(sizeof(RenderBufferInfo) == 24);

std::int32_t sceNgs2SystemQueryBufferSize(const void* option, void* buffer_info);
std::int32_t sceNgs2SystemCreate(const void* option, const void* buffer_info, void** handle);
std::int32_t sceNgs2SystemDestroy(void* handle, void* buffer_info);
std::int32_t sceNgs2SystemRender(void* handle, const RenderBufferInfo* buffers,
                                 std::uint32_t count);
std::int32_t sceNgs2RackQueryBufferSize(std::uint32_t rack_id, const void* option,
                                        void* buffer_info);
std::int32_t sceNgs2RackCreate(void* system, std::uint32_t rack_id, const void* option,
                               const void* buffer_info, void** handle);
std::int32_t sceNgs2RackDestroy(void* rack, void* buffer_info);
std::int32_t sceNgs2RackGetVoiceHandle(void* rack, std::uint32_t index, void** voice);
std::int32_t sceNgs2VoiceControl(void* voice, const void* parameters);
std::int32_t sceNgs2VoiceGetState(void* voice, void* state, std::uint32_t size);
std::int32_t sceNgs2VoiceGetStateFlags(void* voice, std::uint32_t* flags);
std::int32_t sceNgs2VoiceGetPortInfo(void* voice, std::uint32_t port, void* info,
                                     std::uint32_t size);
std::int32_t sceNgs2VoiceGetMatrixInfo(void* voice, std::uint32_t matrix, void* info,
                                       std::uint32_t size);

/// Test support: what reports a save in progress (default runtime_save_in_progress).
void SetSaveProbeForTest(int (*probe)());

} // namespace runtime::ngs2

/// The entry point for a canonical import name, or null.
void* runtime_ngs2_resolve(const char* canonical_name);
/// The counter line printed at exit.
void runtime_ngs2_report();
