#pragma once

// The console's audio job manager (AJM): the game builds batches of jobs in its own
// memory with the builder calls, starts a batch and later waits for it. Each job
// addresses a codec instance: control jobs reset or (re)initialise it and pass
// stream parameters, run jobs decode. ATRAC9 and MP3 instances decode (through
// FFmpeg); asking for any other codec stops the host. A batch runs completely and
// synchronously inside sceAjmBatchStartBuffer; waiting only hands back its slot.

#include <cstddef>
#include <cstdint>

#include "runtime/audio/mp3.h"

namespace runtime::ajm {

/// One entry of the split-buffer builder's arrays.
struct AjmBuffer {
    std::uint64_t address;
    std::uint64_t size;
};

/// The batch error record written when a batch is malformed.
struct AjmBatchError {
    std::int32_t error_code;
    std::uint32_t reserved0;
    std::uint64_t job_address;
    std::uint32_t job_offset;
    std::uint32_t reserved1;
    std::uint64_t reserved2;
};
static_assert(sizeof(AjmBatchError) == 32);

std::int32_t sceAjmInitialize(std::int64_t reserved, std::uint32_t* context);
std::int32_t sceAjmFinalize(std::uint32_t context);
std::int32_t sceAjmModuleRegister(std::uint32_t context, std::uint32_t codec,
                                  std::int64_t reserved);
std::int32_t sceAjmModuleUnregister(std::uint32_t context, std::uint32_t codec);
std::int32_t sceAjmInstanceCreate(std::uint32_t context, std::uint32_t codec, std::uint64_t flags,
                                  std::uint32_t* instance);
std::int32_t sceAjmInstanceDestroy(std::uint32_t context, std::uint32_t instance);
std::uint32_t sceAjmInstanceCodecType(std::uint32_t instance);
void* sceAjmBatchJobControlBufferRa(void* buffer, std::uint32_t instance, std::uint64_t flags,
                                    const void* sideband_input, std::size_t sideband_input_size,
                                    void* sideband_output, std::size_t sideband_output_size,
                                    void* return_address);
void* sceAjmBatchJobRunBufferRa(void* buffer, std::uint32_t instance, std::uint64_t flags,
                                const void* input, std::size_t input_size, void* output,
                                std::size_t output_size, void* sideband_output,
                                std::size_t sideband_output_size, void* return_address);
void* sceAjmBatchJobRunSplitBufferRa(void* buffer, std::uint32_t instance, std::uint64_t flags,
                                     const AjmBuffer* inputs, std::uint64_t input_count,
                                     const AjmBuffer* outputs, std::uint64_t output_count,
                                     void* sideband_output, std::size_t sideband_output_size,
                                     void* return_address);
void* sceAjmBatchJobInlineBuffer(void* buffer, const void* data, std::size_t size,
                                 const void** data_address);
std::int32_t sceAjmBatchStartBuffer(std::uint32_t context, const void* batch,
                                    std::uint32_t batch_size, std::int32_t priority,
                                    AjmBatchError* error, std::uint32_t* batch_id);
std::int32_t sceAjmBatchWait(std::uint32_t context, std::uint32_t batch, std::uint32_t timeout,
                             AjmBatchError* error);
std::int32_t sceAjmBatchCancel(std::uint32_t context, std::uint32_t batch);
std::int32_t sceAjmBatchErrorDump();
std::int32_t sceAjmMemoryRegister(std::uint32_t context, void* address, std::uint64_t pages);
std::int32_t sceAjmDecMp3ParseFrame(const std::uint8_t* stream, std::uint32_t stream_size,
                                    std::int32_t parse, runtime::audio::Mp3FrameInfo* frame);

/// Test support: finalises every context and frees every batch slot.
void ResetForTest();

} // namespace runtime::ajm

/// The entry point for a canonical import name, or null.
void* runtime_ajm_resolve(const char* canonical_name);
/// "Runtime: Ajm batches=%zu, jobs=%zu, ATRAC9 frames decoded=%zu\n".
void runtime_ajm_report();
